// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvixmlwriter_p.h"

#include <QLoggingCategory>

#include <algorithm>
#include <array>
#include <type_traits>

Q_LOGGING_CATEGORY(KORVI_XML_WRITER, "korvi.xml.writer")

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

constexpr bool isNameStartCharacter(char32_t c)
{
    if (c < 0x80) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
    }
    return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF)
        || (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || c == 0x200C || c == 0x200D
        || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF)
        || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF)
        || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

constexpr bool isNameCharacter(char32_t c)
{
    if (c < 0x80) {
        return isNameStartCharacter(c) || c == u'-' || c == u'.' || (c >= u'0' && c <= u'9');
    }
    return isNameStartCharacter(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || c == 0x203F
        || c == 0x2040;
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
        classes[c] = (isNameStartCharacter(c) ? NameStart | NamePart : 0)
            | (isNameCharacter(c) ? NamePart : 0);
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
    } else {
        m_writer->writeTextElement(xmlWriterString(name), xmlWriterText(text));
    }
}

void XmlWriter::writeTextOrEmptyElement(QAnyStringView name, QAnyStringView xmlns,
                                        QAnyStringView text)
{
    if (!writeStartElement(name, xmlns)) {
        return;
    }
    if (!text.isEmpty()) {
        m_writer->writeCharacters(xmlWriterText(text));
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
    m_writer->writeCharacters(xmlWriterText(text));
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
