// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvistreamelements_p.h"

#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QXmlStreamReader>

using namespace Qt::Literals::StringLiterals;

// Converts the stream-level elements between XML and plain records. The header goes through a
// streaming reader and writer because its element stays open, while the other readers take a
// finished DOM element, check its tag and namespace first, and return nothing, or a KorviError for
// stream errors, on a mismatch. The table below serves both directions of the stream error names,
// so reading and writing agree. The redirect condition is handled beside it because it carries a
// host and a port.
template<> struct Korvi::Private::EnumTable<Korvi::StreamError>
{
    using E = Korvi::StreamError;
    // A condition without a row could not be recognised when read. "see-other-host" has none,
    // which sends it to its own branch in StreamErrorElement::fromDom().
    static constexpr auto rows = enumRows<E>({
        {E::BadFormat, u"bad-format"},
        {E::BadNamespacePrefix, u"bad-namespace-prefix"},
        {E::Conflict, u"conflict"},
        {E::ConnectionTimeout, u"connection-timeout"},
        {E::HostGone, u"host-gone"},
        {E::HostUnknown, u"host-unknown"},
        {E::ImproperAddressing, u"improper-addressing"},
        {E::InternalServerError, u"internal-server-error"},
        {E::InvalidFrom, u"invalid-from"},
        {E::InvalidId, u"invalid-id"},
        {E::InvalidNamespace, u"invalid-namespace"},
        {E::InvalidXml, u"invalid-xml"},
        {E::NotAuthorized, u"not-authorized"},
        {E::NotWellFormed, u"not-well-formed"},
        {E::PolicyViolation, u"policy-violation"},
        {E::RemoteConnectionFailed, u"remote-connection-failed"},
        {E::Reset, u"reset"},
        {E::ResourceConstraint, u"resource-constraint"},
        {E::RestrictedXml, u"restricted-xml"},
        {E::SystemShutdown, u"system-shutdown"},
        {E::UndefinedCondition, u"undefined-condition"},
        {E::UnsupportedEncoding, u"unsupported-encoding"},
        {E::UnsupportedFeature, u"unsupported-feature"},
        {E::UnsupportedStanzaType, u"unsupported-stanza-type"},
        {E::UnsupportedVersion, u"unsupported-version"},
    });
};

namespace Korvi::Private {

namespace {

// Stands in when the port parsed from a redirect lies outside 1 to 65535.
constexpr quint16 DefaultClientPort = 5222;

// Both parts must match exactly, including case. A null element has an empty tag and namespace, so
// it matches none of the names used here.
bool isElement(const QDomElement &element, QStringView tag, QStringView xmlns)
{
    return element.tagName() == tag && element.namespaceURI() == xmlns;
}

} // namespace

StreamOpen StreamOpen::fromXml(QXmlStreamReader &reader)
{
    StreamOpen header;
    const auto attributes = reader.attributes();
    for (const auto &attribute : attributes) {
        const auto ns = attribute.namespaceUri();
        const auto name = attribute.name();
        // Plain attributes have no namespace; a prefixed one such as "x:id" is therefore not
        // mistaken for the stream id. Unknown attributes are skipped, and missing ones leave their
        // field empty.
        if (ns.isEmpty()) {
            if (name == u"to") {
                header.to = attribute.value().toString();
            } else if (name == u"from") {
                header.from = attribute.value().toString();
            } else if (name == u"id") {
                header.id = attribute.value().toString();
            } else if (name == u"version") {
                header.version = attribute.value().toString();
            }
        } else if (ns == ns_xml && name == u"lang") {
            header.xmlLang = attribute.value().toString();
        }
    }
    // The reader reports namespace declarations apart from the attributes. The one with an empty
    // prefix is the default namespace; "xmlns:stream" has a prefix and is passed over.
    const auto declarations = reader.namespaceDeclarations();
    for (const auto &declaration : declarations) {
        if (declaration.prefix().isEmpty()) {
            header.xmlns = declaration.namespaceUri().toString();
        }
    }
    return header;
}

void StreamOpen::toXml(XmlWriter &writer) const
{
    auto *w = writer.writer();
    w->writeStartDocument();
    // The prefix is part of the literal name, and its namespace is declared by writeNamespace()
    // further down, within the same start tag.
    w->writeStartElement(u"stream:stream"_s);
    // Attributes and namespaces must all be written before the writeCharacters() call below, which
    // ends the start tag.
    writeOptionalAttribute(writer, u"from", from);
    writeOptionalAttribute(writer, u"to", to);
    writeOptionalAttribute(writer, u"id", id);
    writeOptionalAttribute(writer, u"version", version);
    writeOptionalAttribute(writer, u"xml:lang", xmlLang);
    // Through the escaping writer: the default namespace may echo what a peer sent.
    writer.writeDefaultNamespace(xmlns);
    writer.writeNamespace(u"stream", ns_stream);
    // Closes the start tag; the element itself stays open for the rest of the stream.
    w->writeCharacters(QString());
}

std::optional<StarttlsRequest> StarttlsRequest::fromDom(const QDomElement &element)
{
    if (isElement(element, u"starttls", ns_tls)) {
        return StarttlsRequest {};
    }
    return {};
}

void StarttlsRequest::toXml(XmlWriter &writer) const
{
    writer.writeEmptyElement(u"starttls", ns_tls);
}

std::optional<StarttlsProceed> StarttlsProceed::fromDom(const QDomElement &element)
{
    if (isElement(element, u"proceed", ns_tls)) {
        return StarttlsProceed {};
    }
    return {};
}

void StarttlsProceed::toXml(XmlWriter &writer) const
{
    writer.writeEmptyElement(u"proceed", ns_tls);
}

std::optional<BindElement> BindElement::fromDom(const QDomElement &element)
{
    if (!isElement(element, u"bind", ns_bind)) {
        return {};
    }
    // A missing child yields an empty string, not a failure: a client request usually has no jid,
    // and a server's answer no resource. The children are looked up by name alone, in any
    // namespace.
    return BindElement {
        firstChildElement(element, u"jid").text(),
        firstChildElement(element, u"resource").text(),
    };
}

// With both fields empty this is a bare "bind" element, by which a client leaves the choice of
// resource to the server.
void BindElement::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"bind", ns_bind);
    writeOptionalTextElement(writer, u"jid", jid);
    writeOptionalTextElement(writer, u"resource", resource);
    writer.writeEndElement();
}

void CsiActive::toXml(XmlWriter &writer) const
{
    writer.writeEmptyElement(u"active", ns_csi);
}

void CsiInactive::toXml(XmlWriter &writer) const
{
    writer.writeEmptyElement(u"inactive", ns_csi);
}

QStringView StreamErrorElement::streamErrorToString(Korvi::StreamError condition)
{
    return enumToString(condition);
}

std::optional<Korvi::StreamError> StreamErrorElement::streamErrorFromString(QStringView name)
{
    return enumFromString<Korvi::StreamError>(name);
}

std::variant<StreamErrorElement, KorviError> StreamErrorElement::fromDom(const QDomElement &element)
{
    if (!isElement(element, u"error", ns_stream)) {
        return KorviError {u"Invalid dom element."_s, {}};
    }
    // Only the first child element is taken as the condition. If "text" came first, its namespace
    // would pass the next check but its name would match no condition, and the result would be the
    // last error below.
    const auto conditionElement = firstChildElement(element);
    // An error element without children ends here too, since a null element has an empty
    // namespace.
    if (conditionElement.namespaceURI() != ns_stream_errors) {
        return KorviError {u"Invalid xmlns on stream error condition."_s, {}};
    }

    StreamErrorElement result;
    const auto name = conditionElement.tagName();
    if (const auto condition = streamErrorFromString(name)) {
        result.condition = *condition;
    } else if (name == u"see-other-host") {
        const auto [host, port] = parseHostAddress(conditionElement.text());
        if (host.isEmpty()) {
            return KorviError {
                u"Stream error condition of <see-other-host/> requires valid redirection host."_s,
                {}};
        }
        // The range is tested before the cast, because quint16 would wrap 65536 to 0. A port of
        // 5223 is kept; 0 and 65536 both become 5222.
        result.condition
            = SeeOtherHost {host, port >= 1 && port <= 65535 ? quint16(port) : DefaultClientPort};
    } else {
        return KorviError {u"Stream error is missing valid error condition."_s, {}};
    }
    // The text is optional: without it the field stays empty and the error is still valid.
    result.text = firstChildElement(element, u"text", ns_stream_errors).text();
    return result;
}

// Writes the condition before the text, an order fromDom() depends on because it reads the
// condition from the first child.
void StreamErrorElement::toXml(XmlWriter &writer) const
{
    // The "stream" prefix is the one the stream header declared.
    writer.writer()->writeStartElement(u"stream:error"_s);
    if (const auto *error = std::get_if<Korvi::StreamError>(&condition)) {
        writer.writeEmptyElement(enumToString(*error), ns_stream_errors);
    } else {
        // The variant has just two alternatives, so the redirect must be the one held here.
        const auto &redirect = std::get<SeeOtherHost>(condition);
        // An IPv6 literal needs brackets, or its colons could not be told from the port's.
        const auto host
            = redirect.host.contains(u':') ? u'[' + redirect.host + u']' : redirect.host;
        // The port is written even when it is the default. Host "::1" with port 5222 becomes
        // "[::1]:5222", and "example.org" becomes "example.org:5222".
        writer.writeTextOrEmptyElement(u"see-other-host", ns_stream_errors,
                                       host + u':' + QString::number(redirect.port));
    }
    if (!text.isEmpty()) {
        writer.writeTextOrEmptyElement(u"text", ns_stream_errors, text);
    }
    writer.writeEndElement();
}

} // namespace Korvi::Private
