// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviserverstream_p.h"

#include "korvimarkupscanner_p.h"
#include "korvistreamelements_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QHostAddress>
#include <QSslSocket>

#include <algorithm>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

namespace {

// The longest domain part of a JID, in bytes of UTF-8 (RFC 7622).
constexpr qsizetype MaximumDomainSize = 1023;

// Writes a DOM stanza without the stream's namespace on the top element; a child declares its
// namespace only where it differs from its parent's. Iterative, as injected elements may be
// nested deeply.
void writeRoutedElement(XmlWriter &writer, const QDomElement &top)
{
    struct Frame
    {
        QString xmlns;
        QDomNode next;
    };
    std::vector<Frame> stack;

    const auto open = [&](const QDomElement &element) {
        // An element of a DOM built without namespaces (a null namespace) is in its parent's; one
        // read in no namespace has an empty one.
        const auto own = element.namespaceURI();
        const auto inherited = stack.empty() ? QString() : stack.back().xmlns;
        const auto xmlns = own.isNull() ? inherited : own;
        const bool omitted = stack.empty()
            ? (xmlns == u"jabber:client" || xmlns == u"jabber:server")
            : xmlns == inherited;
        // Names by the rule that expat-based recipients apply, which is older than the writer's.
        const bool started = isStrictXmlName(element.tagName())
            && (xmlns.isEmpty() || omitted ? writer.writeStartElement(element.tagName())
                                           : writer.writeStartElement(element.tagName(), xmlns));
        if (!started) {
            // Not writable: left out with its children, which keeps the output well-formed.
            return;
        }
        const bool undeclared = xmlns.isEmpty() && !inherited.isEmpty();
        if (undeclared) {
            // Undeclared, a child in no namespace would take on its parent's.
            writer.writer()->writeAttribute(u"xmlns"_s, QString());
        }
        // Declared above from the element's namespace, a declaration among the attributes (of a
        // DOM built without namespaces) would be a second one.
        const bool declared = undeclared || !(xmlns.isEmpty() || omitted);
        const auto attributes = element.attributes();
        for (int i = 0; i < attributes.count(); ++i) {
            const auto attribute = attributes.item(i).toAttr();
            if (!isStrictXmlName(attribute.name()) || (declared && attribute.name() == u"xmlns")) {
                continue;
            }
            if (attribute.prefix().isEmpty() || attribute.namespaceURI().isEmpty()) {
                writer.writeAttribute(attribute.name(), attribute.value());
            } else if (isXmlName(attribute.localName())) {
                // The stream writer declares the prefix where no ancestor written here did.
                writer.writer()->writeAttribute(attribute.namespaceURI(), attribute.localName(),
                                                xmlWriterText(attribute.value()));
            }
        }
        stack.push_back({xmlns, element.firstChild()});
    };

    open(top);
    while (!stack.empty()) {
        auto &frame = stack.back();
        if (frame.next.isNull()) {
            writer.writeEndElement();
            stack.pop_back();
            continue;
        }
        const auto node = frame.next;
        frame.next = node.nextSibling();
        if (node.isElement()) {
            open(node.toElement());
        } else if (node.isText() || node.isCDATASection()) {
            writer.writeCharacters(node.nodeValue());
        }
    }
}

bool isXmlSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

void appendEscapedAttribute(QString &out, QStringView name, QStringView value)
{
    out.append(u' ');
    out.append(name);
    out.append(u"=\"");
    for (const QChar c : value) {
        switch (c.unicode()) {
        case u'&':
            out.append(u"&amp;");
            break;
        case u'<':
            out.append(u"&lt;");
            break;
        case u'>':
            out.append(u"&gt;");
            break;
        case u'"':
            out.append(u"&quot;");
            break;
        // A recipient's parser turns raw white space in a value into spaces: a resource such as
        // "x\ty" would read as another one.
        case u'\t':
            out.append(u"&#9;");
            break;
        case u'\n':
            out.append(u"&#10;");
            break;
        case u'\r':
            out.append(u"&#13;");
            break;
        default:
            out.append(c);
        }
    }
    out.append(u'"');
}

// An attribute value as the reader reads it: character references and the predefined entities
// resolved (the text is well-formed, so nothing else can stand there).
QString decodedValue(QStringView value)
{
    if (!value.contains(u'&')) {
        return value.toString();
    }
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const auto end = value[i] == u'&' ? value.indexOf(u';', i) : -1;
        if (end < 0) {
            out.append(value[i]);
            continue;
        }
        const auto name = value.sliced(i + 1, end - i - 1);
        i = end;
        if (name.startsWith(u'#')) {
            bool ok = false;
            const auto code = name.startsWith(u"#x") ? name.sliced(2).toUInt(&ok, 16)
                                                     : name.sliced(1).toUInt(&ok, 10);
            const char32_t character = ok ? char32_t(code) : 0xfffd;
            out.append(QString::fromUcs4(&character, 1));
        } else if (name == u"amp") {
            out.append(u'&');
        } else if (name == u"lt") {
            out.append(u'<');
        } else if (name == u"gt") {
            out.append(u'>');
        } else if (name == u"quot") {
            out.append(u'"');
        } else if (name == u"apos") {
            out.append(u'\'');
        }
    }
    return out;
}

bool isStreamNamespace(QStringView value)
{
    const auto decoded = decodedValue(value);
    return decoded == u"jabber:client" || decoded == u"jabber:server";
}

// Whether the text may declare a stream namespace: every "xmlns" followed by '=' and a quoted
// value that reads as one counts, wherever it stands (a declaration in a value or in character
// data only makes the caller take the slower way).
bool mayDeclareStreamNamespace(QStringView text)
{
    for (auto at = text.indexOf(u"xmlns"); at >= 0; at = text.indexOf(u"xmlns", at + 5)) {
        auto i = at + 5;
        if (i < text.size() && text[i] == u':') {
            while (i < text.size() && !isXmlSpace(text[i]) && text[i] != u'=') {
                ++i;
            }
        }
        while (i < text.size() && isXmlSpace(text[i])) {
            ++i;
        }
        if (i >= text.size() || text[i] != u'=') {
            continue;
        }
        ++i;
        while (i < text.size() && isXmlSpace(text[i])) {
            ++i;
        }
        if (i >= text.size() || (text[i] != u'"' && text[i] != u'\'')) {
            continue;
        }
        const auto end = text.indexOf(text[i], i + 1);
        if (end < 0) {
            return true;
        }
        if (isStreamNamespace(text.sliced(i + 1, end - i - 1))) {
            return true;
        }
    }
    return false;
}

// The received text of a well-formed element (the reader took it) with its "from" replaced and
// the declaration of the stream's default namespace dropped from the start tag; null when the
// text is not in the form this expects.
QString rewriteReceivedElement(QStringView text, QStringView from)
{
    if (!text.startsWith(u'<')) {
        return {};
    }
    qsizetype i = 1;
    const auto size = text.size();
    const auto skipSpace = [&] {
        while (i < size && isXmlSpace(text[i])) {
            ++i;
        }
    };
    while (i < size && !isXmlSpace(text[i]) && text[i] != u'>' && text[i] != u'/') {
        ++i;
    }
    const auto name = text.sliced(1, i - 1);
    if (name.isEmpty() || name.contains(u':')) {
        return {};
    }
    QString out;
    out.reserve(size + from.size() + 16);
    out.append(u'<');
    out.append(name);
    bool fromWritten = false;
    for (;;) {
        skipSpace();
        if (i >= size) {
            return {};
        }
        if (text[i] == u'>' || text[i] == u'/') {
            break;
        }
        const auto nameStart = i;
        while (i < size && !isXmlSpace(text[i]) && text[i] != u'=') {
            ++i;
        }
        const auto attribute = text.sliced(nameStart, i - nameStart);
        skipSpace();
        if (i >= size || text[i] != u'=') {
            return {};
        }
        ++i;
        skipSpace();
        if (i >= size || (text[i] != u'"' && text[i] != u'\'')) {
            return {};
        }
        const auto valueEnd = text.indexOf(text[i], i + 1);
        if (valueEnd < 0) {
            return {};
        }
        const auto quoted = text.sliced(i, valueEnd + 1 - i);
        i = valueEnd + 1;
        if (attribute == u"from") {
            appendEscapedAttribute(out, u"from", from);
            fromWritten = true;
        } else if (attribute.startsWith(u"xmlns:")
                   && isStreamNamespace(quoted.sliced(1, quoted.size() - 2))) {
            // A prefix for the stream's namespace keeps it on any other stream.
            return {};
        } else if (attribute != u"xmlns") {
            out.append(u' ');
            out.append(attribute);
            out.append(u'=');
            out.append(quoted);
        }
    }
    if (!fromWritten && !from.isEmpty()) {
        appendEscapedAttribute(out, u"from", from);
    }
    const auto rest = text.sliced(i);
    // A descendant that declares the stream's namespace, in whatever spelling, would keep it on
    // any other stream.
    if (mayDeclareStreamNamespace(rest)) {
        return {};
    }
    out.append(rest);
    return out;
}

} // namespace

void ServerStreamOpen::toXml(XmlWriter &writer) const
{
    auto *w = writer.writer();
    w->writeStartDocument();
    w->writeStartElement(u"stream:stream"_s);
    w->writeDefaultNamespace(ns_server.toString());
    w->writeNamespace(ns_dialback.toString(), u"db"_s);
    w->writeNamespace(ns_stream.toString(), u"stream"_s);
    writer.write(OptionalAttribute {u"id", id});
    writer.writeAttribute(u"version", u"1.0");
    writer.write(OptionalAttribute {u"from", from}, OptionalAttribute {u"to", to});
    // Closes the start tag; the element itself stays open for the rest of the stream.
    w->writeCharacters(QString());
}

bool isDialbackDomain(const QString &domain)
{
    if (domain.isEmpty() || domain.toUtf8().size() > MaximumDomainSize) {
        return false;
    }
    return std::none_of(domain.begin(), domain.end(), [](QChar c) {
        return c == u'@' || c == u'/' || c.isSpace() || c.category() == QChar::Other_Control;
    });
}

QByteArray serializeRoutedElement(const QDomElement &element, QStringView received)
{
    if (!received.isNull() && element.prefix().isEmpty()
        && element.namespaceURI() == u"jabber:client") {
        if (const auto text = rewriteReceivedElement(received, element.attribute(u"from"_s));
            !text.isNull()) {
            return text.toUtf8();
        }
    }
    return serializeRoutedElement(element);
}

QByteArray serializeRoutedElement(const QDomElement &element)
{
    return serializeXmlWith(std::function<void(XmlWriter &)>(
        [&element](XmlWriter &w) { writeRoutedElement(w, element); }));
}

} // namespace Korvi::Private
