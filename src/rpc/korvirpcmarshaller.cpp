// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvirpcmarshaller.h"

#include "korvidom_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDateTime>
#include <QDomElement>

#include <algorithm>
#include <limits>
#include <utility>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::XmlWriter;

namespace {

// Reading recurses once per level; a peer's payload must not decide how deep.
constexpr int MaximumDepth = 32;

// The std::cmp functions compare by mathematical value. With a plain comparison the lower limit
// would be converted to unsigned, and 5u >= -2147483648 would be false.
template<typename T> bool fitsInt32(T value)
{
    return std::cmp_greater_equal(value, std::numeric_limits<qint32>::min())
        && std::cmp_less_equal(value, std::numeric_limits<qint32>::max());
}

// The smaller type is used whenever the number allows it: 2147483647 goes out as "i4", 2147483648
// as "i8".
void writeInteger(XmlWriter w, const QVariant &value, bool fits)
{
    w.writeTextOrEmptyElement(fits ? u"i4" : u"i8", value.toString());
}

// True for empty text too, so an empty string is also written as CDATA. QChar::isSpace() covers
// Unicode spaces, unlike isXmlSpace() below.
bool isBlank(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); });
}

// White space only as CDATA, which survives readers that drop blank text.
void writeString(XmlWriter w, const QString &value)
{
    // Converted before the test, so that isBlank() judges the text that is really written.
    const auto text = Korvi::Private::xmlWriterText(value);
    w.writeStartElement(u"string");
    if (isBlank(text)) {
        w.writeCdata(text);
    } else {
        w.writeCharacters(text);
    }
    w.writeEndElement();
}

// Only the four characters XML treats as white space: a no-break space in a payload is content,
// not indentation.
bool isXmlSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

// Indentation between elements of a pretty-printed payload.
bool isLayoutText(const QDomNode &node)
{
    if (!node.isText() && !node.isCDATASection()) {
        return false;
    }
    const auto text = node.nodeValue();
    return std::all_of(text.cbegin(), text.cend(), isXmlSpace);
}

// The first element named `tagName` below `root` in document order, without recursion.
QDomElement firstDescendantElement(const QDomElement &root, QStringView tagName)
{
    // Lets readStruct() pass a node that is not an element: the search then finds nothing.
    if (root.isNull()) {
        return {};
    }
    QDomNode node = root.firstChild();
    while (!node.isNull()) {
        if (node.isElement() && node.toElement().tagName() == tagName) {
            return node.toElement();
        }
        // Children come before siblings, which gives document order; `root` itself is never
        // compared with the name.
        if (node.hasChildNodes()) {
            node = node.firstChild();
            continue;
        }
        // Climbs until a node has a next sibling. Arriving at `root` means its subtree is used up,
        // and stopping there keeps the search from running on into the siblings of `root`.
        while (node.nextSibling().isNull()) {
            node = node.parentNode();
            if (node == root) {
                return {};
            }
        }
        node = node.nextSibling();
    }
    return {};
}

// XML-RPC's own form, the one its readers take: the date without dashes, whole seconds, no zone.
// Korvi writes UTC.
constexpr QStringView XmlRpcDateTimeFormat = u"yyyyMMdd'T'HH:mm:ss";

QString writtenDateTime(const QDateTime &dateTime)
{
    if (!dateTime.isValid()) {
        return {};
    }
    // Converted before formatting because the text carries no zone: 14:30 at UTC+2 is written as
    // 12:30. Milliseconds are lost.
    return dateTime.toUTC().toString(XmlRpcDateTimeFormat);
}

QString writtenDate(const QDate &date)
{
    if (!date.isValid()) {
        return {};
    }
    // A date has no zone, so nothing is converted: 1 May 2024 becomes "20240501T00:00:00". It
    // reads back as a QDateTime at midnight UTC, not as a QDate.
    return date.toString(u"yyyyMMdd") + u"T00:00:00"_s;
}

// ISO 8601, with or without the dashes of the date; a time without zone is UTC.
QDateTime readDateTime(const QString &text)
{
    // The size is tested first, so that index 8 exists. In "2024-05-01T12:30:00" that character is
    // a digit, so the dashed form is passed on as it is.
    const bool compactDate = text.size() > 8 && text[8] == u'T'
        && std::all_of(text.cbegin(), text.cbegin() + 8, [](QChar c) { return c.isDigit(); });
    // Puts the dashes in for Qt::ISODate: "20240501T12:30:00" is cut into "2024", "05", "01" and
    // "T12:30:00" and becomes "2024-05-01T12:30:00".
    const auto dateTime = QDateTime::fromString(compactDate ? text.left(4) + u'-' + text.mid(4, 2)
                                                        + u'-' + text.mid(6, 2) + text.mid(8)
                                                            : text,
                                                Qt::ISODate);
    // Qt reads a text without zone as local time. The same date and clock time are relabelled as
    // UTC, not converted, so the result does not depend on this machine's zone.
    if (dateTime.isValid() && dateTime.timeSpec() == Qt::LocalTime) {
        return QDateTime(dateTime.date(), dateTime.time(), Qt::UTC);
    }
    return dateTime;
}

// Gives nothing for malformed text, which differs from empty text: that decodes to an empty array.
// "QUI=" decodes to "AB", while "QUI" fails the length test.
std::optional<QByteArray> readBase64(const QString &text)
{
    auto encoded = text.toLatin1();
    // Base64 of MIME and of many XML-RPC writers is broken into lines.
    encoded.removeIf([](char c) { return isXmlSpace(QLatin1Char(c)); });
    // Padded, as RFC 4648 asks; Qt would decode a truncated text without complaint.
    if (encoded.size() % 4 != 0) {
        return std::nullopt;
    }
    // Without the abort option Qt would skip invalid characters and return altered data.
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    return std::move(decoded.decoded);
}

// Declared ahead because arrays and structs read their members through it while it calls them.
QVariant readValue(const QDomElement &element, QStringList &errors, int depth);

QVariantList readArray(const QDomElement &array, QStringList &errors, int depth)
{
    using namespace Korvi::Private;
    QVariantList list;
    const auto data = firstChildElement(array, u"data");
    // Takes child elements of any name; one that is not a "value" is reported by readValue().
    // Without "data" the list is empty and no error is added.
    for (auto child = firstChildElement(data); !child.isNull(); child = nextSiblingElement(child)) {
        if (!errors.isEmpty()) {
            break;
        }
        list.append(readValue(child, errors, depth + 1));
    }
    return list;
}

QVariantMap readStruct(const QDomElement &structElement, QStringList &errors, int depth)
{
    QVariantMap map;
    // Walks all nodes, not just elements, so that stray text between members ends in an error
    // instead of being passed over.
    for (auto node = structElement.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (!errors.isEmpty()) {
            break;
        }
        if (isLayoutText(node)) {
            continue;
        }
        // A node that is not an element has neither name nor value.
        const auto member = node.toElement();
        const auto name = firstDescendantElement(member, u"name");
        auto value = readValue(firstDescendantElement(member, u"value"), errors, depth + 1);
        // A repeated name replaces the earlier value.
        map.insert(name.text(), std::move(value));
    }
    return map;
}

QVariant readValue(const QDomElement &element, QStringList &errors, int depth)
{
    // Also catches a null element, whose tag name is empty, so a missing "value" is reported here
    // for params and struct members alike.
    if (element.tagName().toLower() != u"value") {
        errors.append(u"Bad param value"_s);
        return {};
    }
    // The outermost value has depth 1 and each array or struct adds one, so a number inside 31
    // nested arrays is at depth 32 and still reads; one more array is refused.
    if (depth > MaximumDepth) {
        errors.append(u"Values nest deeper than %1 levels"_s.arg(MaximumDepth));
        return {};
    }

    auto node = element.firstChild();
    while (!node.isNull() && isLayoutText(node)) {
        node = node.nextSibling();
    }
    // A value without a type element is a string. The text is taken from the whole element, so
    // white space skipped above is still part of it.
    if (!node.isElement()) {
        return element.text();
    }

    const auto typeElement = node.toElement();
    const auto type = typeElement.tagName().toLower();
    if (type == u"array") {
        return readArray(typeElement, errors, depth);
    }
    if (type == u"struct") {
        return readStruct(typeElement, errors, depth);
    }
    // An invalid variant is the proper result here, and failures return the same, so callers can
    // tell the two apart only by `errors`.
    if (type == u"nil") {
        return {};
    }

    const auto text = typeElement.text();
    if (type == u"string") {
        return text;
    }
    // The element name fixes the type of the variant, however small the number: int here,
    // qlonglong for "i8". The RPC manager compares argument types with those of the method.
    if (type == u"i4" || type == u"int") {
        if (const auto value = Korvi::Private::parseInt<int>(text)) {
            return *value;
        }
        errors.append(u"I was looking for an integer but data was courupt"_s);
        return {};
    }
    if (type == u"i8") {
        if (const auto value = Korvi::Private::parseInt<qlonglong>(text)) {
            return *value;
        }
        errors.append(u"I was looking for an integer but data was courupt"_s);
        return {};
    }
    if (type == u"double") {
        if (const auto value = Korvi::Private::parseFloat<double>(text)) {
            return *value;
        }
        errors.append(u"I was looking for an double but data was corrupt"_s);
        return {};
    }
    if (type == u"boolean") {
        return text == u"1" || text.compare(u"true", Qt::CaseInsensitive) == 0;
    }
    if (type == u"datetime" || type == u"datetime.iso8601") {
        return readDateTime(text);
    }
    if (type == u"base64") {
        if (auto value = readBase64(text)) {
            return *value;
        }
        errors.append(u"I was looking for base64 but data was corrupt"_s);
        return {};
    }
    errors.append(u"Cannot handle type %1"_s.arg(type));
    return {};
}

} // namespace

// Writes one complete "value" element. Structs and arrays recurse on the same stream, so nested
// values land inside the elements still open.
void KorviRpcMarshaller::marshall(QXmlStreamWriter *writer, const QVariant &value)
{
    XmlWriter w(writer);
    w.writeStartElement(u"value");
    switch (value.typeId()) {
    case QMetaType::Bool:
        // XML-RPC knows only 0 and 1; readers refuse "true" and "false".
        w.writeTextOrEmptyElement(u"boolean", value.toBool() ? u"1" : u"0");
        break;
    case QMetaType::Int:
        writeInteger(w, value, true);
        break;
    case QMetaType::UInt:
        writeInteger(w, value, fitsInt32(value.toUInt()));
        break;
    case QMetaType::LongLong:
        // The width follows the number, not the C++ type: a qlonglong of 5 goes out as "i4" and
        // reads back as an int.
        writeInteger(w, value, fitsInt32(value.toLongLong()));
        break;
    case QMetaType::ULongLong:
        writeInteger(w, value, fitsInt32(value.toULongLong()));
        break;
    case QMetaType::Double:
        w.writeTextOrEmptyElement(u"double", value.toString());
        break;
    case QMetaType::QVariantMap: {
        w.writeStartElement(u"struct");
        const auto map = value.toMap();
        // QVariantMap iterates in key order, so members are written sorted by name.
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            w.writeStartElement(u"member");
            w.writeTextOrEmptyElement(u"name", it.key());
            marshall(writer, it.value());
            w.writeEndElement();
        }
        w.writeEndElement();
        break;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        w.writeStartElement(u"array");
        w.writeStartElement(u"data");
        // toList() turns a QStringList into variants holding strings, so both kinds share this
        // loop; either reads back as a QVariantList.
        const auto list = value.toList();
        for (const auto &element : list) {
            marshall(writer, element);
        }
        w.writeEndElement();
        w.writeEndElement();
        break;
    }
    case QMetaType::QByteArray:
        Korvi::Private::writeBase64Element(w, u"base64", value.toByteArray());
        break;
    case QMetaType::QDate:
        w.writeTextOrEmptyElement(u"dateTime.iso8601", writtenDate(value.toDate()));
        break;
    case QMetaType::QTime:
        w.writeTextOrEmptyElement(u"dateTime.iso8601", value.toTime().toString(Qt::ISODate));
        break;
    case QMetaType::QDateTime:
        w.writeTextOrEmptyElement(u"dateTime.iso8601", writtenDateTime(value.toDateTime()));
        break;
    default:
        // Strings arrive here, as does any type without a case above. An invalid variant becomes
        // "nil"; the null test comes first because a null variant of a convertible type would
        // otherwise be written as text.
        if (value.isNull()) {
            writer->writeEmptyElement(u"nil"_s);
        } else if (value.canConvert<QString>()) {
            writeString(w, value.toString());
        }
        break;
    }
    w.writeEndElement();
}

// `errors` must be empty on entry, or arrays and structs stop before their first member. The
// result counts only if it is still empty afterwards, because a container that failed part way is
// returned with what it had read.
QVariant KorviRpcMarshaller::demarshall(const QDomElement &element, QStringList &errors)
{
    return readValue(element, errors, 1);
}
