// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvixmlwriter_p.h"

#include <QLoggingCategory>
#include <QXmlStreamReader>

#include <algorithm>
#include <array>
#include <atomic>
#include <type_traits>

Q_LOGGING_CATEGORY(KORVI_XML_WRITER, "korvi.xml.writer")

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

QString xmlWriterString(QAnyStringView view)
{
    return view.visit([](auto text) {
        if constexpr (std::is_same_v<decltype(text), QStringView>) {
            // The stream writer copies names and values into its own storage, so no copy of the
            // characters is needed.
            return QString::fromRawData(text.data(), text.size());
        } else {
            return text.toString();
        }
    });
}

namespace {

constexpr QStringView XmlNamespace = u"http://www.w3.org/XML/1998/namespace";
constexpr QStringView XmlnsNamespace = u"http://www.w3.org/2000/xmlns/";

bool readerTakesElement(const QString &document)
{
    QXmlStreamReader reader(document);
    while (!reader.atEnd()) {
        reader.readNext();
    }
    return !reader.hasError();
}

// Beyond ASCII, names follow the rule by which the stream reader checks element names: the name
// characters of XML 1.0's fourth edition, which expat applies to every name. The newer rule's
// additions (U+3400, U+08A0, U+2070, characters beyond the Basic Multilingual Plane) would end
// the stream of an expat-based recipient. The tables are large and the reader has them, so each
// character is asked of the reader once and the answer kept: bit 1 for a start character, 2 for
// a following one, 4 once known.
enum : quint8 { StartBit = 1, FollowBit = 2, KnownBit = 4 };

quint8 nameClassBeyondAscii(char16_t c)
{
    static std::array<std::atomic<quint8>, 0x10000> classes {};
    auto &slot = classes[c];
    auto value = slot.load(std::memory_order_relaxed);
    if (value != 0) {
        return value;
    }
    value = KnownBit;
    if (!QChar::isSurrogate(c)) {
        const QChar character(c);
        if (readerTakesElement(u"<"_s + character + u"/>"_s)) {
            value |= StartBit | FollowBit;
        } else if (readerTakesElement(u"<a"_s + character + u"/>"_s)) {
            value |= FollowBit;
        }
    }
    slot.store(value, std::memory_order_relaxed);
    return value;
}

constexpr bool isAsciiNameStartCharacter(char32_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
}

constexpr bool isAsciiNameCharacter(char32_t c)
{
    return isAsciiNameStartCharacter(c) || c == u'-' || c == u'.' || (c >= u'0' && c <= u'9');
}

bool isNameStartCharacter(char32_t c)
{
    if (c < 0x80) {
        return isAsciiNameStartCharacter(c);
    }
    return c <= 0xFFFF && (nameClassBeyondAscii(char16_t(c)) & StartBit) != 0;
}

bool isNameCharacter(char32_t c)
{
    if (c < 0x80) {
        return isAsciiNameCharacter(c);
    }
    return c <= 0xFFFF && (nameClassBeyondAscii(char16_t(c)) & FollowBit) != 0;
}

// Checks a qualified name one character at a time: NCName, or NCName ":" NCName.
class QualifiedNameCheck
{
public:
    void add(char32_t c)
    {
        if (c == u':') {
            m_valid = m_valid && !m_atPartStart && !m_seenColon;
            m_seenColon = true;
            m_atPartStart = true;
            return;
        }
        m_valid = m_valid && (m_atPartStart ? isNameStartCharacter(c) : isNameCharacter(c));
        m_atPartStart = false;
    }
    // Empty names and names ending in a colon fail too.
    bool valid() const { return m_valid && !m_atPartStart; }

private:
    bool m_valid = true;
    bool m_atPartStart = true;
    bool m_seenColon = false;
};

// The classes of the ASCII characters in names, looked up instead of tested one range at a time:
// nearly every name is ASCII.
enum NameClass : quint8 { NotInNames = 0, NameStart = 1, NamePart = 2 };
constexpr auto AsciiNameClasses = [] {
    std::array<quint8, 128> classes {};
    for (char32_t c = 0; c < 128; ++c) {
        classes[c] = (isAsciiNameStartCharacter(c) ? NameStart | NamePart : 0)
            | (isAsciiNameCharacter(c) ? NamePart : 0);
    }
    return classes;
}();

// 1 for a qualified name, 0 for none, -1 when a character is not ASCII (to be checked in full).
template<typename Char> int checkAsciiQualifiedName(const Char *chars, qsizetype size)
{
    bool atPartStart = true;
    bool seenColon = false;
    for (qsizetype i = 0; i < size; ++i) {
        const auto c = static_cast<std::make_unsigned_t<Char>>(chars[i]);
        if (c >= 0x80) {
            return -1;
        }
        if (c == u':') {
            if (atPartStart || seenColon) {
                return 0;
            }
            seenColon = true;
            atPartStart = true;
            continue;
        }
        if (!(AsciiNameClasses[c] & (atPartStart ? NameStart : NamePart))) {
            return 0;
        }
        atPartStart = false;
    }
    return atPartStart ? 0 : 1;
}

bool isQualifiedName(QStringView name)
{
    if (const int ascii = checkAsciiQualifiedName(name.utf16(), name.size()); ascii >= 0) {
        return ascii == 1;
    }
    QualifiedNameCheck check;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < name.size()
            && QChar::isLowSurrogate(name[i + 1].unicode())) {
            check.add(QChar::surrogateToUcs4(c, name[++i].unicode()));
        } else {
            // A lone surrogate is no name character.
            check.add(c);
        }
    }
    return check.valid();
}

bool isQualifiedName(QLatin1StringView name)
{
    if (const int ascii = checkAsciiQualifiedName(name.data(), name.size()); ascii >= 0) {
        return ascii == 1;
    }
    QualifiedNameCheck check;
    for (const char c : name) {
        check.add(static_cast<unsigned char>(c));
    }
    return check.valid();
}

bool isXmlCharacter(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF)
        || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Length of the valid prefix: characters XML 1.0 allows, surrogates only in pairs.
qsizetype validXmlPrefix(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // Nearly all text: no control character and below the surrogates.
        if (c >= 0x20 && c < 0xD800) {
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < text.size()
            && QChar::isLowSurrogate(text[i + 1].unicode())) {
            ++i;
        } else if (QChar::isSurrogate(c) || !isXmlCharacter(c)) {
            return i;
        }
    }
    return text.size();
}

} // namespace

QString xmlWriterText(QAnyStringView view)
{
    QString text = xmlWriterString(view);
    auto valid = validXmlPrefix(text);
    if (valid == text.size()) {
        return text;
    }
    // The stream writer would drop such characters and, for a lone surrogate, write broken
    // markup that ends the whole stream. Leave them out here instead.
    QString cleaned;
    cleaned.reserve(text.size());
    QStringView rest(text);
    while (!rest.isEmpty()) {
        cleaned.append(rest.left(valid));
        rest = rest.mid(valid + 1);
        valid = validXmlPrefix(rest);
    }
    return cleaned;
}

bool isXmlName(QAnyStringView name)
{
    return name.visit([](auto view) {
        if constexpr (std::is_same_v<decltype(view), QUtf8StringView>) {
            if (const int ascii = checkAsciiQualifiedName(view.data(), view.size()); ascii >= 0) {
                return ascii == 1;
            }
            return isQualifiedName(QStringView(view.toString()));
        } else {
            return isQualifiedName(view);
        }
    });
}

bool isXmlNameStartCharacter(char16_t c)
{
    return isNameStartCharacter(c);
}

bool isXmlNameCharacter(char16_t c)
{
    return isNameCharacter(c);
}

bool canBeDefaultNamespace(QAnyStringView uri)
{
    // The lengths first: this runs for nearly every element written.
    return !(uri.size() == XmlNamespace.size() && uri == XmlNamespace)
        && !(uri.size() == XmlnsNamespace.size() && uri == XmlnsNamespace);
}

QString formatXmlDateTime(const QDateTime &dateTime)
{
    // Local time is written without an offset, which a reader takes as its own local time; the
    // instant survives only in UTC. Values with an offset or a time zone keep it.
    const auto value = dateTime.timeSpec() == Qt::LocalTime ? dateTime.toUTC() : dateTime;
    return value.toString(value.time().msec() == 0 ? Qt::ISODate : Qt::ISODateWithMs);
}

namespace {

const QString &xmlnsName()
{
    static const QString name = QStringLiteral("xmlns");
    return name;
}

bool canBindPrefix(QStringView prefix, QStringView uri)
{
    if (!isXmlName(prefix) || prefix.contains(u':') || prefix == u"xmlns" || uri.isEmpty()
        || uri == XmlnsNamespace) {
        return false;
    }
    // "xml" is bound to its namespace from the start and may only be declared as such.
    return (prefix == u"xml") == (uri == XmlNamespace);
}

// Whether QXmlStreamWriter changes the text when it escapes it as an attribute value.
bool needsEscaping(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        switch (c.unicode()) {
        case u'<':
        case u'>':
        case u'&':
        case u'"':
        case u'\t':
        case u'\n':
        case u'\r':
            return true;
        default:
            return false;
        }
    });
}

// The default-namespace declaration of the open start tag. QXmlStreamWriter's own declaration
// does not escape, so it only takes URIs that need no escaping; it saves the copy that escaping
// makes, and namespaces are declared on nearly every element.
void declareDefaultNamespace(QXmlStreamWriter *writer, const QString &uri)
{
    if (needsEscaping(uri)) {
        writer->writeAttribute(xmlnsName(), uri);
    } else {
        writer->writeDefaultNamespace(uri);
    }
}

// Character data, or CDATA sections, with every carriage return as a character reference: a
// reader takes a literal one, and CR LF, for a line feed (XML 1.0, section 2.11), in a CDATA
// section too. Empty text is still written, as it closes a pending start tag.
void writeTextKeepingReturns(QXmlStreamWriter *writer, const QString &text, bool cdata)
{
    const auto write = [&](const QString &piece) {
        if (cdata) {
            writer->writeCDATA(piece);
        } else {
            writer->writeCharacters(piece);
        }
    };
    qsizetype cr = text.indexOf(u'\r');
    if (cr < 0) {
        write(text);
        return;
    }
    static const QString reference = u"#13"_s;
    qsizetype start = 0;
    for (; cr >= 0; cr = text.indexOf(u'\r', start)) {
        if (cr > start) {
            write(text.sliced(start, cr - start));
        }
        writer->writeEntityReference(reference);
        start = cr + 1;
    }
    if (start < text.size()) {
        write(text.sliced(start));
    }
}

bool checkName(QAnyStringView name, const char *what)
{
    if (isXmlName(name)) {
        return true;
    }
    qCWarning(KORVI_XML_WRITER, "Not writing the %s \"%ls\": it is not an XML name.", what,
              qUtf16Printable(xmlWriterString(name)));
    return false;
}

void refuseDefaultNamespace(QStringView uri)
{
    qCWarning(KORVI_XML_WRITER, "Not declaring \"%ls\" as the default namespace.",
              qUtf16Printable(uri.toString()));
}

void refusePrefix(QStringView prefix, QStringView uri)
{
    qCWarning(KORVI_XML_WRITER, "Not declaring the namespace \"%ls\" for the prefix \"%ls\".",
              qUtf16Printable(uri.toString()), qUtf16Printable(prefix.toString()));
}

// Start tag, open (`empty` false) or of an empty element that takes attributes until the next
// token, with the default-namespace declaration of `xmlns` unless it is empty.
bool openElement(QXmlStreamWriter *writer, QAnyStringView name, QAnyStringView xmlns, bool empty)
{
    if (!checkName(name, "element")) {
        return false;
    }
    QString uri;
    if (!xmlns.isEmpty()) {
        uri = xmlWriterText(xmlns);
        if (!canBeDefaultNamespace(uri)) {
            refuseDefaultNamespace(uri);
            return false;
        }
    }
    if (empty) {
        writer->writeEmptyElement(xmlWriterString(name));
    } else {
        writer->writeStartElement(xmlWriterString(name));
    }
    if (!xmlns.isEmpty()) {
        declareDefaultNamespace(writer, uri);
    }
    return true;
}

} // namespace

bool XmlWriter::writeStartElement(QAnyStringView name, QAnyStringView xmlns)
{
    return openElement(m_writer, name, xmlns, false);
}

bool XmlWriter::writeStartElement(QAnyStringView name)
{
    return openElement(m_writer, name, {}, false);
}

void XmlWriter::writeEmptyElement(QAnyStringView name, QAnyStringView xmlns)
{
    openElement(m_writer, name, xmlns, true);
}

void XmlWriter::writeTextOrEmptyElement(QAnyStringView name, QAnyStringView text)
{
    if (!checkName(name, "element")) {
        return;
    }
    if (text.isEmpty()) {
        m_writer->writeEmptyElement(xmlWriterString(name));
        return;
    }
    auto cleaned = xmlWriterText(text);
    if (!cleaned.contains(u'\r')) {
        m_writer->writeTextElement(xmlWriterString(name), cleaned);
        return;
    }
    m_writer->writeStartElement(xmlWriterString(name));
    writeTextKeepingReturns(m_writer, cleaned, false);
    m_writer->writeEndElement();
}

void XmlWriter::writeTextOrEmptyElement(QAnyStringView name, QAnyStringView xmlns,
                                        QAnyStringView text)
{
    if (!writeStartElement(name, xmlns)) {
        return;
    }
    if (!text.isEmpty()) {
        writeTextKeepingReturns(m_writer, xmlWriterText(text), false);
    }
    m_writer->writeEndElement();
}

void XmlWriter::writeSingleAttributeElement(QAnyStringView name, QAnyStringView attribute,
                                            QAnyStringView value)
{
    if (!checkName(name, "element")) {
        return;
    }
    m_writer->writeEmptyElement(xmlWriterString(name));
    writeAttribute(attribute, value);
}

void XmlWriter::writeAttribute(QAnyStringView name, QAnyStringView value)
{
    const QString qualifiedName = xmlWriterString(name);
    constexpr QStringView xmlns = u"xmlns";
    if (qualifiedName.size() >= xmlns.size() && qualifiedName.front() == u'x'
        && QStringView(qualifiedName).first(xmlns.size()) == xmlns) {
        if (qualifiedName.size() == xmlns.size()) {
            writeDefaultNamespace(value);
            return;
        }
        if (qualifiedName.at(xmlns.size()) == u':') {
            writeNamespace(QStringView(qualifiedName).sliced(xmlns.size() + 1), value);
            return;
        }
    }
    if (checkName(qualifiedName, "attribute")) {
        m_writer->writeAttribute(qualifiedName, xmlWriterText(value));
    }
}

bool XmlWriter::writeDefaultNamespace(QAnyStringView xmlns)
{
    const QString uri = xmlWriterText(xmlns);
    if (!canBeDefaultNamespace(uri)) {
        refuseDefaultNamespace(uri);
        return false;
    }
    declareDefaultNamespace(m_writer, uri);
    return true;
}

bool XmlWriter::writeNamespace(QAnyStringView prefix, QAnyStringView xmlns)
{
    const QString prefixText = xmlWriterString(prefix);
    const QString uri = xmlWriterText(xmlns);
    if (!canBindPrefix(prefixText, uri)) {
        refusePrefix(prefixText, uri);
        return false;
    }
    m_writer->writeAttribute(xmlnsName() + u':' + prefixText, uri);
    return true;
}

void XmlWriter::writeCharacters(QAnyStringView text)
{
    writeTextKeepingReturns(m_writer, xmlWriterText(text), false);
}

void XmlWriter::writeCdata(QAnyStringView text)
{
    writeTextKeepingReturns(m_writer, xmlWriterText(text), true);
}

void writeBase64Text(XmlWriter w, const QByteArray &data)
{
    w.writeCharacters(QString::fromLatin1(data.toBase64()));
}

void writeBase64Element(XmlWriter w, QAnyStringView name, const QByteArray &data)
{
    w.writeTextOrEmptyElement(name, QString::fromLatin1(data.toBase64()));
}

namespace {

// The stream writer closes an empty element ("/>") only when the next token comes; empty
// character data is such a token and adds nothing else (writeEndDocument would add a newline).
void finishPendingElement(QXmlStreamWriter &stream)
{
    stream.writeCharacters(QString());
}

} // namespace

QByteArray serializeXmlWith(const std::function<void(XmlWriter &)> &write)
{
    QByteArray data;
    QXmlStreamWriter stream(&data);
    XmlWriter writer(&stream);
    write(writer);
    finishPendingElement(stream);
    return data;
}

QByteArray serializeXmlWith(const std::function<void(QXmlStreamWriter *)> &write)
{
    QByteArray data;
    QXmlStreamWriter stream(&data);
    write(&stream);
    finishPendingElement(stream);
    return data;
}

} // namespace Korvi::Private
