// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviserverstream_p.h"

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
        const auto xmlns = element.namespaceURI();
        const bool omitted = stack.empty()
            ? (xmlns == u"jabber:client" || xmlns == u"jabber:server")
            : xmlns == stack.back().xmlns;
        const bool started = xmlns.isEmpty() || omitted
            ? writer.writeStartElement(element.tagName())
            : writer.writeStartElement(element.tagName(), xmlns);
        if (!started) {
            // Not writable: left out with its children, which keeps the output well-formed.
            return;
        }
        const auto attributes = element.attributes();
        for (int i = 0; i < attributes.count(); ++i) {
            const auto attribute = attributes.item(i).toAttr();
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
        default:
            out.append(c);
        }
    }
    out.append(u'"');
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
    // A descendant that declares the stream's namespace would keep it on any other stream.
    if (rest.contains(u"jabber:client") || rest.contains(u"jabber:server")) {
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

QString normalizedJid(const QString &jid)
{
    const auto slash = jid.indexOf(u'/');
    const auto bareSize = slash < 0 ? jid.size() : slash;
    const auto bare = QStringView(jid).first(bareSize);
    const bool folded = std::all_of(bare.begin(), bare.end(), [](QChar c) {
        if (c.unicode() < 0x80) {
            return c.unicode() < u'A' || c.unicode() > u'Z';
        }
        // Surrogates fold only as pairs: those are rare enough to take the slow way.
        return !c.isSurrogate() && c.toCaseFolded() == c;
    });
    if (folded) {
        return jid;
    }
    auto normalized = bare.toString().toCaseFolded();
    normalized.append(QStringView(jid).sliced(bareSize));
    return normalized;
}

QByteArray serializeRoutedElement(const QDomElement &element)
{
    return serializeXmlWith(std::function<void(XmlWriter &)>(
        [&element](XmlWriter &w) { writeRoutedElement(w, element); }));
}

} // namespace Korvi::Private
