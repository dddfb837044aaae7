// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvifuzz.h"

#include "korvirpcmarshaller.h"
#include "korviserverstream_p.h"
#include "korvixmppsocket_p.h"

#include <QCoreApplication>
#include <QDomAttr>
#include <QDomNamedNodeMap>

#include <expat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::XmppSocket;

namespace KorviFuzz {

// The root element stays open here, so whatever follows is read as its children. Both readers get
// this same text ahead of the body, and the Expat side subtracts its length from the offsets it
// reports.
const QByteArray StreamHeader = QByteArrayLiteral(
    "<?xml version='1.0'?><stream:stream from='example.org' id='s1' version='1.0' "
    "xml:lang='en' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>");

namespace {

// Expat puts this character between namespace URI and local name, and qualifiedName() does the
// same for the DOM, so names from both sides compare as plain strings. XML 1.0 does not allow
// U+0001 in a document, so it cannot clash with a URI or a name.
constexpr char NamespaceSeparator = '\x01';
constexpr QStringView StreamsNamespace = u"http://etherx.jabber.org/streams";
constexpr QStringView XmlNamespace = u"http://www.w3.org/XML/1998/namespace";

void discardMessage(QtMsgType, const QMessageLogContext &, const QString &) { }

// Percent-encoded UTF-8: no character of the canonical syntax can appear in a value.
QString encoded(const QString &text)
{
    // Letters, digits and "-", ".", "_", "~" stay as they are; a space becomes %20 and a quote
    // %22. Spaces, "=", "<", ">" and quotes in a canonical string therefore come from the syntax
    // alone.
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

QString qualifiedName(const QString &namespaceUri, const QString &localName)
{
    return namespaceUri.isEmpty() ? localName
                                  : namespaceUri + QLatin1Char(NamespaceSeparator) + localName;
}

// Expects attributes that have already been through canonicalAttribute(). The list is taken by
// value and sorted, because the DOM keeps no particular order while Expat reports document order.
QString canonicalStartTag(const QString &name, QStringList attributes)
{
    std::sort(attributes.begin(), attributes.end());
    QString text = u'<' + encoded(name);
    for (const auto &attribute : std::as_const(attributes)) {
        text += u' ' + attribute;
    }
    return text + u'>';
}

QString canonicalAttribute(const QString &name, const QString &value)
{
    return encoded(name) + u'=' + encoded(value);
}

QString canonicalText(const QString &text)
{
    // Empty text gives nothing at all, so an element with an empty text node equals one without
    // any.
    return text.isEmpty() ? QString() : u'"' + encoded(text) + u'"';
}

constexpr QStringView CanonicalEndTag = u"</>";

// The namespace of a prefix as declared on the element or its ancestors, or in the stream
// header.
std::optional<QString> resolvePrefix(const QDomElement &element, const QString &prefix)
{
    // This prefix is bound by the XML namespace rules and needs no declaration, so the search
    // through the ancestors would miss it.
    if (prefix == u"xml") {
        return XmlNamespace.toString();
    }
    const auto declaration = u"xmlns:"_s + prefix;
    // The walk goes from the inside out, so the nearest declaration wins. Above the topmost
    // element toElement() returns a null element, which ends the loop.
    for (auto e = element; !e.isNull(); e = e.parentNode().toElement()) {
        if (e.hasAttribute(declaration)) {
            return e.attribute(declaration);
        }
    }
    // Tried after the ancestors, so that an element that binds this prefix to another namespace
    // takes precedence over the stream header.
    if (prefix == u"stream") {
        return StreamsNamespace.toString();
    }
    return std::nullopt;
}

// The DOM may hold an attribute with its namespace resolved or just under its prefixed name; both
// must end up as the name Expat reports. For instance "xml:lang" without a namespace URI has its
// colon at index 3, so "xml" is resolved and "lang" is appended after the separator.
QString canonicalAttributeName(const QDomElement &element, const QDomAttr &attribute)
{
    if (!attribute.namespaceURI().isEmpty()) {
        const auto local
            = attribute.localName().isEmpty() ? attribute.name() : attribute.localName();
        return qualifiedName(attribute.namespaceURI(), local);
    }
    const auto name = attribute.name();
    const auto colon = name.indexOf(u':');
    // An attribute without a prefix is in no namespace; the default namespace applies to elements,
    // not to attributes.
    if (colon < 0) {
        return name;
    }
    if (const auto uri = resolvePrefix(element, name.left(colon))) {
        return qualifiedName(*uri, name.mid(colon + 1));
    }
    // No XML name starts with "?", so an unresolved prefix cannot be mistaken for a name that
    // Expat accepted.
    return u"?"_s + name;
}

// Appends the element and its subtree in document order. Text is collected until the next child
// element or the end, so adjacent text and CDATA nodes count as one run, as do pieces with a
// comment between them.
void appendCanonical(const QDomElement &element, QString &out)
{
    const auto local = element.localName().isEmpty() ? element.tagName() : element.localName();
    QStringList attributes;
    const auto map = element.attributes();
    for (int i = 0; i < map.count(); ++i) {
        const auto attribute = map.item(i).toAttr();
        const auto name = attribute.name();
        // The namespace is already part of every canonical name, so the declarations are left out.
        // Trees that differ only in prefixes or in where they declare them come out equal.
        if (name == u"xmlns" || name.startsWith(u"xmlns:")) {
            continue;
        }
        attributes.append(
            canonicalAttribute(canonicalAttributeName(element, attribute), attribute.value()));
    }
    out += canonicalStartTag(qualifiedName(element.namespaceURI(), local), attributes);
    QString text;
    for (auto node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isText() || node.isCDATASection()) {
            text += node.nodeValue();
        } else if (node.isElement()) {
            out += canonicalText(text);
            text.clear();
            appendCanonical(node.toElement(), out);
        }
    }
    out += canonicalText(text);
    out += CanonicalEndTag;
}

// Expat's view of a stream: the root is the stream element, its children are the units.
struct ExpatReader
{
    // An element whose end tag has not been seen. The first string is finished canonical output,
    // the second the raw characters since the last tag. Expat may deliver one run of text in
    // several calls, and encoding them one by one would put quotes around each piece.
    struct Open
    {
        QString text;
        QString pendingText;
    };

    XML_Parser parser = nullptr;
    ExpatResult result;
    // The innermost element is last. The stream root is not pushed, so the vector is empty between
    // units, and flushText() must not be called then.
    std::vector<Open> open;
    qint64 childBegin = 0;
    // Counts the stream root, so a unit starts at 2. The depth kept for a unit is one less: in
    // <a><b/></a> the counter reaches 3 and childDepth becomes 2.
    int depth = 0;
    int childDepth = 0;
    int childAttributes = 0;
    int childDeclarations = 0;
    // Includes the two declarations of the stream header, so it is at least 2 inside a unit.
    int declarationsInScope = 0;
    int pendingDeclarations = 0;

    void flushText()
    {
        auto &top = open.back();
        top.text += canonicalText(top.pendingText);
        top.pendingText.clear();
    }

    static void onStart(void *data, const XML_Char *name, const XML_Char **attributes)
    {
        auto *self = static_cast<ExpatReader *>(data);
        ++self->depth;
        if (self->depth == 1) {
            return;
        }
        if (self->depth == 2) {
            // At this point Expat's byte index is the "<" of the start tag. It still counts the
            // stream header, which expatReadStream() takes off at the end.
            self->childBegin = XML_GetCurrentByteIndex(self->parser);
            self->childDepth = 0;
            self->childAttributes = 0;
            self->childDeclarations = 0;
        }
        self->childDepth = std::max(self->childDepth, self->depth - 1);
        int attributeCount = self->pendingDeclarations;
        // Expat passes a null-terminated array in which names and values alternate, hence the step
        // of two.
        for (int i = 0; attributes[i]; i += 2) {
            ++attributeCount;
        }
        self->pendingDeclarations = 0;
        self->childAttributes = std::max(self->childAttributes, attributeCount);
        self->childDeclarations = std::max(self->childDeclarations, self->declarationsInScope);
        // The parent's text before this child has to be written out first; otherwise it would end
        // up behind the child in the canonical string.
        if (!self->open.empty()) {
            self->flushText();
        }
        QStringList attributeTexts;
        for (int i = 0; attributes[i]; i += 2) {
            attributeTexts.append(canonicalAttribute(QString::fromUtf8(attributes[i]),
                                                     QString::fromUtf8(attributes[i + 1])));
        }
        self->open.push_back({canonicalStartTag(QString::fromUtf8(name), attributeTexts), {}});
    }

    // Closes the innermost element and either hands its text to the parent or, for a unit, records
    // the result. The depth is lowered first, so 0 means the stream's own end tag, for which
    // nothing is on the stack.
    static void onEnd(void *data, const XML_Char *)
    {
        auto *self = static_cast<ExpatReader *>(data);
        --self->depth;
        if (self->depth == 0) {
            return;
        }
        self->flushText();
        auto finished = std::move(self->open.back());
        self->open.pop_back();
        finished.text += CanonicalEndTag;
        if (self->open.empty()) {
            // The index points at the start of the current event and the count is its length, so
            // the sum is the offset just past the end tag.
            const qint64 end
                = XML_GetCurrentByteIndex(self->parser) + XML_GetCurrentByteCount(self->parser);
            self->result.elements.append(ExpatElement {std::move(finished.text), self->childBegin,
                                                       end, self->childDepth, self->childAttributes,
                                                       self->childDeclarations});
        } else {
            // The parent's own text was flushed when this child began, so appending here keeps
            // document order.
            self->open.back().text += finished.text;
        }
    }

    static void onDeclarationStart(void *data, const XML_Char *, const XML_Char *)
    {
        auto *self = static_cast<ExpatReader *>(data);
        ++self->pendingDeclarations;
        ++self->declarationsInScope;
    }

    static void onDeclarationEnd(void *data, const XML_Char *)
    {
        --static_cast<ExpatReader *>(data)->declarationsInScope;
    }

    // The text is not null-terminated, so the length must be passed on. Characters between units
    // have no open element and are dropped.
    static void onCharacters(void *data, const XML_Char *text, int length)
    {
        auto *self = static_cast<ExpatReader *>(data);
        if (!self->open.empty()) {
            self->open.back().pendingText += QString::fromUtf8(text, length);
        }
    }
};

} // namespace

// To be called before anything that needs an application object. QCoreApplication keeps a
// reference to argc, so the integer has to outlive it. The handler comes first so that messages
// from the constructor are dropped too.
void initialize(int *argc, char ***argv)
{
    qInstallMessageHandler(discardMessage);
    static QCoreApplication application(*argc, *argv);
}

// Feeds the header and then the body to a socket and records what its signals report. Without
// chunks the body goes in as one piece; otherwise the sizes are used in turn. With sizes 1 and 3,
// ten bytes arrive as 1, 3, 1, 3, 1, 1. At least one size must be above zero, or the loop makes no
// progress.
StreamResult readStream(const QByteArray &body, const std::vector<size_t> &chunks,
                        const StreamLimits &limits)
{
    StreamResult result;
    XmppSocket socket(nullptr, nullptr);
    if (limits.maximumElementSize) {
        socket.setMaximumElementSize(*limits.maximumElementSize);
    }
    if (limits.maximumDepth) {
        socket.setMaximumDepth(*limits.maximumDepth);
    }
    socket.setReleaseIdleReader(limits.releaseIdleReader);
    socket.setKeepUnitText(limits.route);
    QObject::connect(&socket, &XmppSocket::stanzaReceived, &socket,
                     [&result, &socket, &limits](const QDomElement &element) {
                         if (element.isNull()) {
                             return;
                         }
                         result.elements.append(element);
                         // Serializes the element with and without its source text; the two must
                         // agree. An empty entry stands for agreement, a differing result is kept
                         // for the caller. Both lists get one entry per element, so their indexes
                         // match those of the elements.
                         if (limits.route) {
                             result.texts.append(socket.reportedUnitText().toString());
                             const auto fromText = Korvi::Private::serializeRoutedElement(
                                 element, socket.reportedUnitText());
                             result.routed.append(
                                 fromText == Korvi::Private::serializeRoutedElement(element)
                                     ? QByteArray()
                                     : fromText);
                         }
                     });
    QObject::connect(&socket, &XmppSocket::streamClosed, &socket,
                     [&result] { result.closed = true; });
    QObject::connect(&socket, &XmppSocket::errorOccurred, &socket,
                     [&result](const QString &text, XmppSocket::ErrorCondition condition) {
                         result.error = true;
                         result.errorText = text;
                         // The condition is a variant; errors of another kind set the flag and the
                         // text but leave this field alone.
                         if (const auto *streamError
                             = std::get_if<Korvi::StreamError>(&condition)) {
                             result.condition = *streamError;
                         }
                     });

    qsizetype position = 0;
    size_t next = 0;
    const auto feed = [&] {
        qsizetype size = body.size() - position;
        if (!chunks.empty()) {
            size = std::min<qsizetype>(size, qsizetype(chunks[next++ % chunks.size()]));
        }
        const auto piece = body.mid(position, size);
        // Must move before the data is handed over: with feedFromSlots a slot calls feed() again
        // from inside processReceivedData(), and would otherwise send the same bytes twice.
        position += size;
        socket.processReceivedData(piece);
    };
    // Feeds the next piece while the socket is still handling the current one. Qt runs slots in
    // the order of connection, so the element is recorded above before more data goes in. The
    // connected copy refers to variables of the whole function, not of this block.
    if (limits.feedFromSlots) {
        const auto fromSlot = [&] {
            if (position < body.size() && !result.error) {
                feed();
            }
        };
        QObject::connect(&socket, &XmppSocket::stanzaReceived, &socket, fromSlot);
        QObject::connect(&socket, &XmppSocket::streamReceived, &socket, fromSlot);
    }

    socket.processReceivedData(StreamHeader);
    // With feedFromSlots part or all of the body may already have been used by the slots; the loop
    // feeds the rest. After an error nothing more is sent.
    while (position < body.size() && !result.error) {
        feed();
    }
    return result;
}

// Reads the same stream with Expat for comparison. With closeStream the end tag is added and the
// input is declared final, so an unfinished element is an error; without it, a body that stops
// midway is not. Elements completed before an error stay in the result.
ExpatResult expatReadStream(const QByteArray &body, bool closeStream)
{
    ExpatReader reader;
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreateNS("UTF-8", NamespaceSeparator), &XML_ParserFree);
    reader.parser = parser.get();
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(parser.get(), &ExpatReader::onStart, &ExpatReader::onEnd);
    XML_SetCharacterDataHandler(parser.get(), &ExpatReader::onCharacters);
    XML_SetNamespaceDeclHandler(parser.get(), &ExpatReader::onDeclarationStart,
                                &ExpatReader::onDeclarationEnd);

    const QByteArray text = StreamHeader + body
        + (closeStream ? QByteArrayLiteral("</stream:stream>") : QByteArray());
    if (XML_Parse(parser.get(), text.constData(), int(text.size()), closeStream)
        == XML_STATUS_ERROR) {
        reader.result.error = true;
        // This position counts from the start of the stream header, unlike the element offsets,
        // which are made relative to the body below.
        reader.result.errorText = QString::fromUtf8(XML_ErrorString(XML_GetErrorCode(parser.get())))
            + u" at byte "_s + QString::number(XML_GetCurrentByteIndex(parser.get()));
    }
    // Offsets relative to the body.
    for (auto &element : reader.result.elements) {
        element.begin -= StreamHeader.size();
        element.end -= StreamHeader.size();
    }
    return reader.result;
}

// Looks for a valid multi-byte character inside a tag but outside quotes. <é/> gives true, while
// <a b='é'>é</a> gives false, as both of its characters stand in a value or in text.
bool hasNamesBeyondAscii(const QByteArray &xml)
{
    bool inTag = false;
    char quote = 0;
    for (qsizetype i = 0; i < xml.size(); ++i) {
        const char c = xml.at(i);
        if (quote) {
            // Just the quote character that opened the value closes it, so the apostrophe in
            // "it's" or a ">" inside a value changes nothing.
            quote = c == quote ? 0 : quote;
        } else if (c == '<') {
            inTag = true;
        } else if (c == '>') {
            inTag = false;
        } else if (inTag && (c == '"' || c == '\'')) {
            quote = c;
        } else if (inTag && uchar(c) >= 0xc0) {
            // A character, unless the bytes are not UTF-8: every reader refuses those alike.
            const qsizetype length = uchar(c) >= 0xf0 ? 4 : uchar(c) >= 0xe0 ? 3 : 2;
            // Near the end of the input mid() returns fewer bytes than asked for; the cut-off
            // sequence is then invalid and is passed over.
            if (QUtf8StringView(xml.mid(i, length)).isValidUtf8()) {
                return true;
            }
        }
    }
    return false;
}

// Follows the name rules of XML 1.0, colon included: "a1" and "a:b" pass, "1a" and the empty
// string do not.
bool isXmlName(QStringView name)
{
    const auto isStart = [](char32_t c) {
        return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
            || (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xf6) || (c >= 0xf8 && c <= 0x2ff)
            || (c >= 0x370 && c <= 0x37d) || (c >= 0x37f && c <= 0x1fff) || c == 0x200c
            || c == 0x200d || (c >= 0x2070 && c <= 0x218f) || (c >= 0x2c00 && c <= 0x2fef)
            || (c >= 0x3001 && c <= 0xd7ff) || (c >= 0xf900 && c <= 0xfdcf)
            || (c >= 0xfdf0 && c <= 0xfffd) || (c >= 0x10000 && c <= 0xeffff);
    };
    const auto isChar = [&](char32_t c) {
        return isStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xb7
            || (c >= 0x300 && c <= 0x36f) || c == 0x203f || c == 0x2040;
    };
    // The ranges go beyond U+FFFF, so surrogate pairs have to be joined into one character before
    // the tests.
    const auto characters = name.toUcs4();
    if (characters.isEmpty() || !isStart(characters.first())) {
        return false;
    }
    return std::all_of(characters.cbegin() + 1, characters.cend(), isChar);
}

// Gives the form that ExpatElement::canonical has, so the two can be compared directly. <a
// xmlns='u'>x<b/></a> becomes <u%01a>"x"<u%01b></></>.
QString canonical(const QDomElement &element)
{
    QString out;
    appendCanonical(element, out);
    return out;
}

namespace {
// Kept for fail(), which is called from deep inside the checks and has no other way to reach the
// input.
QByteArray currentInput;
}

int run(const uint8_t *data, size_t size, void (*test)(const QByteArray &input))
{
    currentInput = QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
    test(currentInput);
    return 0;
}

// Does not return: callers go on to dereference optionals and take first elements on the strength
// of the check before it. Ending in abort() is what makes the fuzzer see a finding.
void fail(const char *what, const QString &detail)
{
    std::fprintf(stderr, "\n==== korvi fuzz finding: %s\n", what);
    // Printable ASCII as it is, every other byte escaped.
    QByteArray printable;
    for (const char c : std::as_const(currentInput)) {
        // The backslash is escaped as well, so every \x in the output is an escape; a tab is
        // printed as \x09. NUL bytes are escaped too, which lets %s print the whole input.
        if ((c >= 0x20 && c < 0x7f && c != '\\') || c == '\n') {
            printable += c;
        } else {
            printable += "\\x" + QByteArray::number(uchar(c), 16).rightJustified(2, '0');
        }
    }
    std::fprintf(stderr, "---- input (%lld bytes):\n%s\n", qlonglong(currentInput.size()),
                 printable.constData());
    if (!detail.isEmpty()) {
        std::fprintf(stderr, "---- detail:\n%s\n", detail.toUtf8().constData());
    }
    std::fflush(stderr);
    std::abort();
}

namespace {

// A copy of the element below a parent of the wrapper's namespace, held by `holder`; the element
// itself without a wrapper.
QDomElement placedInWrapper(QDomDocument &holder, const QDomElement &element,
                            const std::optional<QString> &wrapperNamespace)
{
    if (!wrapperNamespace) {
        return element;
    }
    auto parent = holder.createElementNS(*wrapperNamespace, u"korvi-fuzz"_s);
    holder.appendChild(parent);
    // importNode() makes a deep copy that belongs to the holder, so the caller's tree stays where
    // it is.
    return parent.appendChild(holder.importNode(element, true)).toElement();
}

QByteArray inWrapper(const QByteArray &xml, const std::optional<QString> &wrapperNamespace)
{
    if (!wrapperNamespace) {
        return xml;
    }
    auto uri = wrapperNamespace->toUtf8();
    // The ampersand has to come first. If "<" were replaced before it, the resulting &lt; would
    // turn into &amp;lt;.
    uri.replace("&", "&amp;").replace("<", "&lt;").replace("\"", "&quot;");
    return "<korvi-fuzz xmlns=\"" + uri + "\">" + xml + "</korvi-fuzz>";
}

} // namespace

// Writes the element, reads the result with Expat and with the stream reader, compares the two,
// then writes what was read and compares again. A writer that refuses or writes nothing the first
// time ends the check quietly; a refusal the second time is a finding.
void checkRoundTrip(const char *what, const QDomElement &element, const WriteFunction &write,
                    const std::optional<QString> &wrapperNamespace)
{
    // Read the first time below a parent of the wrapper's namespace too, as it is read the
    // second time: where an element stands may change how it is written.
    QDomDocument holder;
    const auto first = write(placedInWrapper(holder, element, wrapperNamespace));
    // Nothing written: the writer has no value to write.
    if (!first || first->isEmpty()) {
        return;
    }
    // A lambda, so the canonical form and the text are put together just when a check fails.
    const auto detail = [&](const QString &extra) {
        return u"type: "_s + QString::fromUtf8(what) + u"\nread: "_s + canonical(element)
            + u"\nwritten: "_s + QString::fromUtf8(*first) + u'\n' + extra;
    };

    // The wrapper is written by the harness itself, not by the writer under test.
    const auto wrapped = [&](const QByteArray &xml) { return inWrapper(xml, wrapperNamespace); };
    const QByteArray text = wrapped(*first);
    if (first->contains('\r')) {
        fail("written XML holds a carriage return, which every reader takes for a line feed",
             detail({}));
    }

    const auto expat = expatReadStream(text, true);
    if (expat.error || expat.elements.size() != 1) {
        fail("written XML is not exactly one well-formed element",
             detail(u"expat: "_s + expat.errorText + u", elements: "_s
                    + QString::number(expat.elements.size())));
    }
    // What was written may nest a little deeper than what was read.
    const auto reread = readStream(text, {}, {qint64(1) << 30, 1 << 20});
    if (reread.error || reread.elements.size() != 1) {
        fail("stream reader does not read the written element back",
             detail(u"error: "_s + reread.errorText));
    }
    const auto rereadCanonical = canonical(reread.elements.first());
    if (rereadCanonical != expat.elements.first().canonical) {
        fail("stream reader and expat read the written element differently",
             detail(u"stream reader: "_s + rereadCanonical + u"\nexpat: "_s
                    + expat.elements.first().canonical));
    }
    auto written = reread.elements.first();
    // With a wrapper, the counts above see one element whatever stands inside it, so the content
    // is checked here: one child element and no text other than white space.
    if (wrapperNamespace) {
        const auto wrapper = written;
        written = wrapper.firstChildElement();
        bool hasText = false;
        for (auto node = wrapper.firstChild(); !node.isNull(); node = node.nextSibling()) {
            hasText = hasText
                || ((node.isText() || node.isCDATASection())
                    && !node.nodeValue().trimmed().isEmpty());
        }
        if (written.isNull() || !written.nextSiblingElement().isNull() || hasText) {
            fail("written XML is not exactly one element", detail({}));
        }
    }
    // The element is still below its wrapper, as it was for the first write.
    const auto second = write(written);
    if (!second) {
        fail("written element is refused when read again", detail({}));
    }
    // The same tree: attribute order and where namespaces are declared do not count (the DOM
    // keeps attributes in no particular order).
    if (*second != *first) {
        const auto secondExpat = expatReadStream(wrapped(*second), true);
        if (secondExpat.error || secondExpat.elements.size() != 1
            || secondExpat.elements.first().canonical != expat.elements.first().canonical) {
            fail("writing the element read back gives different XML",
                 detail(u"second: "_s + QString::fromUtf8(*second)));
        }
    }
}

// Reads written XML again and returns the element itself, taken out of the wrapper if there is
// one. Any failure to get exactly one element is reported under the caller's message.
QDomElement readBack(const char *what, const QByteArray &written,
                     const std::optional<QString> &wrapperNamespace)
{
    const auto reread = readStream(inWrapper(written, wrapperNamespace), {}, {qint64(1) << 30, 1 << 20});
    if (reread.error || reread.elements.size() != 1) {
        fail(what, u"not read back as one element: "_s + reread.errorText + u'\n'
                 + QString::fromUtf8(written));
    }
    auto element = reread.elements.first();
    if (wrapperNamespace) {
        element = element.firstChildElement();
        if (element.isNull() || !element.nextSiblingElement().isNull()) {
            fail(what, u"not one element: "_s + QString::fromUtf8(written));
        }
    }
    return element;
}

// The details are percent-encoded so that invisible differences show: a trailing space appears as
// %20. Qt compares a null and an empty string as equal, so that difference does not count.
void checkSameValue(const char *what, const QString &first, const QString &again)
{
    if (first != again) {
        fail(what, u"first: "_s + QString::fromLatin1(first.toUtf8().toPercentEncoding())
                 + u"\nagain: "_s + QString::fromLatin1(again.toUtf8().toPercentEncoding()));
    }
}

// Stricter than checkRoundTrip(), which runs first and accepts another attribute order; here the
// second output must match byte for byte.
void checkSameBytes(const char *what, const QDomElement &element, const WriteFunction &write,
                    const std::optional<QString> &wrapperNamespace)
{
    checkRoundTrip(what, element, write, wrapperNamespace);
    QDomDocument holder;
    const auto first = write(placedInWrapper(holder, element, wrapperNamespace));
    if (!first || first->isEmpty()) {
        return;
    }
    // Below the wrapper, as the first time.
    const auto second = write(readBack(what, *first, wrapperNamespace));
    if (!second || *second != *first) {
        fail(what, u"writing what was read back gives other bytes\nfirst: "_s
                 + QString::fromUtf8(*first) + u"\nagain: "_s
                 + (second ? QString::fromUtf8(*second) : u"(refused)"_s));
    }
}

// Visits matches in document order and does not look inside a match. The budget drops by one per
// match and belongs to the caller, so several calls can share one limit; at zero the search stops.
void forEachMatching(const QDomElement &root, const std::function<bool(const QDomElement &)> &matches,
                     int &budget, const std::function<void(const QDomElement &)> &visit)
{
    // An explicit stack: the stream reader delivers elements nested as deeply as it allows.
    std::vector<QDomElement> pending {root};
    while (!pending.empty() && budget > 0) {
        const auto element = pending.back();
        pending.pop_back();
        if (matches(element)) {
            --budget;
            visit(element);
            continue;
        }
        std::vector<QDomElement> children;
        for (auto child = element.firstChildElement(); !child.isNull();
             child = child.nextSiblingElement()) {
            children.push_back(child);
        }
        // Pushed in reverse because the stack is taken from the back: children a, b, c go in as c,
        // b, a, and a comes out first with its whole subtree before b.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
}

// Any error while reading counts as a refusal, even though a value is returned as well. Otherwise
// the round trip would be judged on a value that was not fully read.
std::optional<QByteArray> writeRpcValue(const QDomElement &element)
{
    QStringList errors;
    const auto value = KorviRpcMarshaller::demarshall(element, errors);
    if (!errors.isEmpty()) {
        return std::nullopt;
    }
    return Korvi::Private::serializeXmlWith(std::function<void(QXmlStreamWriter *)>(
        [&](QXmlStreamWriter *writer) { KorviRpcMarshaller::marshall(writer, value); }));
}

} // namespace KorviFuzz
