// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Writing XML: the thin writer every element class writes through, descriptor-based value writers
// and the serialiser that turns one element into the bytes sent on the stream.
//
// Element writers describe an element as nested descriptors that only hold views and references,
// so that writing copies no strings:
//
//     void Foo::toXml(Korvi::Private::XmlWriter &w) const
//     {
//         using namespace Korvi::Private;
//         w.write(Element {
//             XmlTag,                                   // or: u"foo", u"urn:example:foo"
//             Attribute { u"id", id },                  // always written
//             OptionalAttribute { u"name", name },      // left out when empty / unset
//             BoolAttribute { u"active", active, false },
//             TextElement { u"body", body },
//             OptionalTextElement { u"subject", subject },
//             SingleAttributeElement { u"feature", u"var", feature },
//             Base64Element { u"data", bytes },
//             OptionalContent { type == Set, Element { u"item", u"urn:example:item" } },
//             items,                                    // a list of objects with toXml()
//         });
//     }
//
// `Element { u"item", {}, ... }` (an empty namespace) writes a child that inherits its parent's
// namespace. Descriptors refer to the values they write: build them inside the write() call.
// Text and attribute values lose characters that XML cannot carry (control characters, unpaired
// surrogates), and carriage returns in text are written as references, which readers keep; write
// text through XmlWriter rather than the bare QXmlStreamWriter to get this.
// Namespace URIs are escaped like values (QXmlStreamWriter's own namespace declarations are
// not), and names that are not XML names are refused: never declare a namespace or write a name
// that came from outside through the bare QXmlStreamWriter.
//
// Anything that has `toXml(Korvi::Private::XmlWriter &)` or `toXml(QXmlStreamWriter *)` can be
// written with `write`, as can std::optional of it (nothing when unset) and ranges of it.

#include "korvienums_p.h"
#include "korviglobal.h"
#include "korviutils_p.h"
#include "korvixmltag.h"

#include <QAnyStringView>
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QXmlStreamWriter>

#include <concepts>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Korvi::Private {

class XmlWriter;

// A QString over the view's characters: no copy for UTF-16 views (u"" literals, QString,
// QStringView); Latin-1 and UTF-8 views are converted. Only for handing over to QXmlStreamWriter,
// which copies what it keeps.
KORVICORE_EXPORT QString xmlWriterString(QAnyStringView view);
// As xmlWriterString, for text and attribute values: characters that XML does not allow (control
// characters, U+FFFE/U+FFFF, unpaired surrogates) are left out.
KORVICORE_EXPORT QString xmlWriterText(QAnyStringView view);

// Whether `name` can be written as the name of an element or attribute: an XML name with at most
// one colon, neither first nor last (a qualified name of XML namespaces). Names follow XML 1.0's
// fourth edition, as expat and the stream reader read them: the fifth edition's additions
// (U+3400, U+08A0, U+2070, characters beyond the Basic Multilingual Plane) would end the stream
// of an expat-based recipient, so no writer writes them.
KORVICORE_EXPORT bool isXmlName(QAnyStringView name);
// The characters of such names, the colon not among them.
KORVICORE_EXPORT bool isXmlNameStartCharacter(char16_t c);
KORVICORE_EXPORT bool isXmlNameCharacter(char16_t c);
// Whether `uri` can be declared as a default namespace: any URI but those of "xml" and "xmlns".
KORVICORE_EXPORT bool canBeDefaultNamespace(QAnyStringView uri);

// ISO 8601 text of a date-time in its own offset ("Z" for UTC): with milliseconds only when they
// are not zero. Local time, which has no offset to write, is converted to UTC.
KORVICORE_EXPORT QString formatXmlDateTime(const QDateTime &dateTime);

template<typename T>
concept XmlWriterWritable = requires(const T &t, XmlWriter &w)
{
    t.toXml(w);
};
template<typename T>
concept StreamWriterWritable = requires(const T &t, QXmlStreamWriter *w)
{
    t.toXml(w);
};
template<typename T>
concept XmlDescriptor = requires(const T &t, XmlWriter &w)
{
    t.writeTo(w);
};

template<typename T> struct IsOptional : std::false_type
{ };
template<typename T> struct IsOptional<std::optional<T>> : std::true_type
{ };

// The writer element structs write to: a non-owning pointer to a QXmlStreamWriter. Cheap to copy;
// converts implicitly from the QXmlStreamWriter pointer that public classes' toXml() get.
class KORVICORE_EXPORT XmlWriter
{
public:
    XmlWriter(QXmlStreamWriter *writer)
        : m_writer(writer)
    { }

    // The wrapped stream writer, for plain operations.
    QXmlStreamWriter *writer() const { return m_writer; }

    // Start tag followed by the default-namespace declaration of `xmlns` (also when a parent
    // declares the same namespace); the element stays open. An empty `xmlns` declares nothing.
    // Returns false and writes nothing when the name is not an XML name or the namespace cannot
    // be a default namespace (see writeDefaultNamespace); the caller then writes no end tag.
    bool writeStartElement(QAnyStringView name, QAnyStringView xmlns);
    // Start tag without namespace declaration (the element inherits its parent's namespace);
    // refused as above.
    bool writeStartElement(QAnyStringView name);
    // Empty element carrying the default-namespace declaration of `xmlns`. This and the other
    // writers of whole elements below write nothing for a name or namespace refused as above.
    void writeEmptyElement(QAnyStringView name, QAnyStringView xmlns);
    // The element holding `text`, or an empty element for empty text; no namespace declaration.
    void writeTextOrEmptyElement(QAnyStringView name, QAnyStringView text);
    // As above, with the default-namespace declaration of `xmlns`.
    void writeTextOrEmptyElement(QAnyStringView name, QAnyStringView xmlns, QAnyStringView text);
    // Empty element with exactly one attribute, written also when `value` is empty.
    void writeSingleAttributeElement(QAnyStringView name, QAnyStringView attribute,
                                     QAnyStringView value);
    // Attribute of the open element; always written, unless its name is not an XML name. An
    // attribute named "xmlns" or "xmlns:prefix" is a namespace declaration and gets the checks of
    // writeDefaultNamespace and writeNamespace.
    void writeAttribute(QAnyStringView name, QAnyStringView value);
    // Default-namespace declaration of the open element, the URI escaped; an empty URI declares
    // that the element is in no namespace. Refused (false, nothing written) for the "xml" and
    // "xmlns" namespaces, which cannot be a default namespace.
    bool writeDefaultNamespace(QAnyStringView xmlns);
    // Declaration of `prefix` for the namespace `xmlns`, the URI escaped. Refused (false, nothing
    // written) for a prefix that is not an XML name without colon, for the prefix "xmlns", for an
    // empty URI (a prefix cannot be undeclared), and for binding "xml" or its namespace, or the
    // "xmlns" namespace, other than to each other.
    bool writeNamespace(QAnyStringView prefix, QAnyStringView xmlns);
    // Character data of the open element (escaped by the stream writer). A carriage return is
    // written as "&#13;", as every text writer here does: a reader would take a literal one for
    // a line feed. Write character data through these, never through the bare
    // QXmlStreamWriter.
    void writeCharacters(QAnyStringView text);
    // The text as CDATA sections (for white space that readers would drop as layout), carriage
    // returns between them as "&#13;".
    void writeCdata(QAnyStringView text);
    // Ends the innermost open element.
    void writeEndElement() { m_writer->writeEndElement(); }

    // Writes each descriptor, element object, optional or range in order.
    template<typename... Items> void write(const Items &...items) { (writeItem(items), ...); }

private:
    template<typename T> void writeItem(const T &item);

    QXmlStreamWriter *m_writer;
};

namespace Detail {

// Decimal text of an integer into a stack buffer; no allocation.
struct NumberText
{
    char16_t buffer[24];
    qsizetype size = 0;

    template<std::integral T> explicit NumberText(T value)
    {
        char16_t reversed[24];
        qsizetype n = 0;
        const bool negative = value < 0;
        // Work in the unsigned type so that the most negative value does not overflow.
        using U = std::make_unsigned_t<T>;
        U magnitude = negative ? U(~U(value) + 1) : U(value);
        do {
            reversed[n++] = char16_t(u'0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative) {
            buffer[size++] = u'-';
        }
        while (n > 0) {
            buffer[size++] = reversed[--n];
        }
    }
    QStringView view() const { return QStringView(buffer, size); }
};

template<typename T>
concept StringLike = std::convertible_to<const T &, QAnyStringView> && !std::integral<T>;

// Writes one always-present attribute value of a supported type.
template<typename T> void writeAttributeValue(XmlWriter &w, QAnyStringView name, const T &value)
{
    if constexpr (std::same_as<T, bool>) {
        w.writeAttribute(name, serializeBoolean(value));
    } else if constexpr (std::integral<T>) {
        w.writeAttribute(name, NumberText(value).view());
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(HasEnumTable<T>, "the enum needs a Korvi::Private::EnumTable");
        w.writeAttribute(name, enumToString(value));
    } else if constexpr (std::same_as<T, QDateTime>) {
        w.writeAttribute(name, formatXmlDateTime(value));
    } else {
        static_assert(StringLike<T>, "unsupported attribute value type");
        w.writeAttribute(name, QAnyStringView(value));
    }
}

} // namespace Detail

// Attribute that is always written: a string, an integer (decimal), an enum with a table (its
// wire string), a bool ("true"/"false") or a QDateTime (formatXmlDateTime).
template<typename T> struct Attribute
{
    QAnyStringView name;
    const T &value;

    void writeTo(XmlWriter &w) const { Detail::writeAttributeValue(w, name, value); }
};
template<typename T> Attribute(QAnyStringView, const T &) -> Attribute<T>;

// Attribute that is left out when there is no value: an empty QString, an unset std::optional
// (an engaged empty string is written as an empty value) or an invalid QDateTime.
template<typename T> struct OptionalAttribute
{
    QAnyStringView name;
    const T &value;

    void writeTo(XmlWriter &w) const
    {
        if constexpr (IsOptional<T>::value) {
            if (value) {
                Detail::writeAttributeValue(w, name, *value);
            }
        } else if constexpr (std::same_as<T, QDateTime>) {
            if (value.isValid()) {
                w.writeAttribute(name, formatXmlDateTime(value));
            }
        } else {
            static_assert(Detail::StringLike<T>, "unsupported optional attribute type");
            if (!QAnyStringView(value).isEmpty()) {
                w.writeAttribute(name, QAnyStringView(value));
            }
        }
    }
};
template<typename T> OptionalAttribute(QAnyStringView, const T &) -> OptionalAttribute<T>;

// Date-time attribute that is always written (formatXmlDateTime).
struct DateTimeAttribute
{
    QAnyStringView name;
    const QDateTime &value;

    void writeTo(XmlWriter &w) const { w.writeAttribute(name, formatXmlDateTime(value)); }
};

// Boolean attribute written as "true"/"false" only when it differs from `defaultValue`.
struct BoolAttribute
{
    QAnyStringView name;
    bool value;
    bool defaultValue;

    void writeTo(XmlWriter &w) const
    {
        if (value != defaultValue) {
            w.writeAttribute(name, serializeBoolean(value));
        }
    }
};

// Child element holding the text, or an empty element for empty text (writeTextOrEmptyElement).
struct TextElement
{
    QAnyStringView name;
    QAnyStringView text;

    void writeTo(XmlWriter &w) const { w.writeTextOrEmptyElement(name, text); }
};

// Child element holding the text; nothing at all when the text is empty.
struct OptionalTextElement
{
    QAnyStringView name;
    QAnyStringView text;

    void writeTo(XmlWriter &w) const
    {
        if (!text.isEmpty()) {
            w.writeTextOrEmptyElement(name, text);
        }
    }
};

// Empty child element with one attribute (writeSingleAttributeElement).
struct SingleAttributeElement
{
    QAnyStringView name;
    QAnyStringView attribute;
    QAnyStringView value;

    void writeTo(XmlWriter &w) const { w.writeSingleAttributeElement(name, attribute, value); }
};

// Standard Base64 (with padding, no line breaks) as character data of the open element.
KORVICORE_EXPORT void writeBase64Text(XmlWriter w, const QByteArray &data);

// Child element holding the Base64 text of the bytes; empty bytes give an empty element.
KORVICORE_EXPORT void writeBase64Element(XmlWriter w, QAnyStringView name, const QByteArray &data);

struct Base64Text
{
    const QByteArray &data;

    void writeTo(XmlWriter &w) const { writeBase64Text(w, data); }
};

struct Base64Element
{
    QAnyStringView name;
    const QByteArray &data;

    void writeTo(XmlWriter &w) const { writeBase64Element(w, name, data); }
};

// Element with its attributes and children: writeStartElement(tag, xmlns), the descriptors in
// order, end tag. With an empty xmlns the element inherits its parent's namespace.
template<typename... Children> struct Element
{
    Element(const KorviXmlTag &xmlTag, const Children &...children)
        : tag(xmlTag.tag)
        , xmlns(xmlTag.xmlns)
        , children(children...)
    { }
    Element(QAnyStringView tag, QAnyStringView xmlns, const Children &...children)
        : tag(tag)
        , xmlns(xmlns)
        , children(children...)
    { }

    void writeTo(XmlWriter &w) const
    {
        if (!(xmlns.isEmpty() ? w.writeStartElement(tag) : w.writeStartElement(tag, xmlns))) {
            return;
        }
        std::apply([&w](const auto &...child) { w.write(child...); }, children);
        w.writeEndElement();
    }

    QAnyStringView tag;
    QAnyStringView xmlns;
    std::tuple<Children...> children;
};
template<typename... Children>
Element(const KorviXmlTag &, const Children &...) -> Element<Children...>;
template<typename... Children>
Element(QAnyStringView, QAnyStringView, const Children &...) -> Element<Children...>;

// The descriptors only when `condition` is true.
template<typename... Children> struct OptionalContent
{
    OptionalContent(bool condition, const Children &...children)
        : condition(condition)
        , children(children...)
    { }

    void writeTo(XmlWriter &w) const
    {
        if (condition) {
            std::apply([&w](const auto &...child) { w.write(child...); }, children);
        }
    }

    bool condition;
    std::tuple<Children...> children;
};
template<typename... Children>
OptionalContent(bool, const Children &...) -> OptionalContent<Children...>;

template<typename T> void XmlWriter::writeItem(const T &item)
{
    if constexpr (XmlDescriptor<T>) {
        item.writeTo(*this);
    } else if constexpr (XmlWriterWritable<T>) {
        item.toXml(*this);
    } else if constexpr (StreamWriterWritable<T>) {
        item.toXml(m_writer);
    } else if constexpr (IsOptional<T>::value) {
        if (item) {
            writeItem(*item);
        }
    } else if constexpr (std::ranges::input_range<T>) {
        for (const auto &entry : item) {
            writeItem(entry);
        }
    } else {
        static_assert(XmlDescriptor<T>, "cannot write this type");
    }
}

// Writes the attribute only when the value is set: an empty QString, an unset std::optional (an
// engaged empty string is written empty) and an invalid QDateTime are left out.
template<typename T> void writeOptionalAttribute(XmlWriter w, QAnyStringView name, const T &value)
{
    OptionalAttribute<T> {name, value}.writeTo(w);
}

// Writes the date-time attribute always (formatXmlDateTime, an invalid value gives an empty text).
inline void writeDateTimeAttribute(XmlWriter w, QAnyStringView name, const QDateTime &value)
{
    DateTimeAttribute {name, value}.writeTo(w);
}

// Writes the element with the text; nothing when the text is empty.
inline void writeOptionalTextElement(XmlWriter w, QAnyStringView name, QAnyStringView text)
{
    OptionalTextElement {name, text}.writeTo(w);
}

// writeOptionalTextElement for several (tag, text) pairs, in the order given.
inline void
writeOptionalTextElements(XmlWriter w,
                          std::initializer_list<std::pair<QAnyStringView, QAnyStringView>> elements)
{
    for (const auto &[name, text] : elements) {
        writeOptionalTextElement(w, name, text);
    }
}

// The shared serialisers behind serializeXml: an empty byte array, a QXmlStreamWriter on it, the
// function run once. UTF-8, no XML declaration, no indentation, no trailing newline.
KORVICORE_EXPORT QByteArray serializeXmlWith(const std::function<void(XmlWriter &)> &write);
KORVICORE_EXPORT QByteArray serializeXmlWith(const std::function<void(QXmlStreamWriter *)> &write);

// The UTF-8 bytes of one element object, written by its toXml().
template<typename T>
requires XmlWriterWritable<T> || StreamWriterWritable<T> QByteArray serializeXml(const T &element)
{
    if constexpr (XmlWriterWritable<T>) {
        return serializeXmlWith(
            std::function<void(XmlWriter &)>([&element](XmlWriter &w) { element.toXml(w); }));
    } else {
        return serializeXmlWith(std::function<void(QXmlStreamWriter *)>(
            [&element](QXmlStreamWriter *w) { element.toXml(w); }));
    }
}

} // namespace Korvi::Private
