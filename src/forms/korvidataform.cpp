// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvidataform.h"

#include "korvidataform_p.h"
#include "korvidataformbase.h"
#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QMimeDatabase>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

// Holds data forms (XEP-0004) as value types, reads them from DOM and writes them as XML.
// KorviDataForm::parse() reads the head of a form and passes each field element to
// Field::fromDom(); toXml() goes the same way back through Field::toXml(), in list order. The
// tables map enum values to their names on the wire. Each class keeps its state in shared data, so
// a copy is cheap and the first change detaches it. A field keeps its value and also the value
// texts it was read from; those texts are what is written until setType() or setValue() drops
// them.
template<> struct Korvi::Private::EnumTable<KorviDataForm::Type>
{
    static constexpr auto rows = enumRows<KorviDataForm::Type>({
        {KorviDataForm::None, u""},
        {KorviDataForm::Form, u"form"},
        {KorviDataForm::Submit, u"submit"},
        {KorviDataForm::Cancel, u"cancel"},
        {KorviDataForm::Result, u"result"},
    });
};

// TextSingle is also the type that fromDom() falls back to when the name is missing or unknown.
template<> struct Korvi::Private::EnumTable<KorviDataForm::Field::Type>
{
    static constexpr auto rows = enumRows<KorviDataForm::Field::Type>({
        {KorviDataForm::Field::Boolean, u"boolean"},
        {KorviDataForm::Field::Fixed, u"fixed"},
        {KorviDataForm::Field::Hidden, u"hidden"},
        {KorviDataForm::Field::JidMulti, u"jid-multi"},
        {KorviDataForm::Field::JidSingle, u"jid-single"},
        {KorviDataForm::Field::ListMulti, u"list-multi"},
        {KorviDataForm::Field::ListSingle, u"list-single"},
        {KorviDataForm::Field::TextMulti, u"text-multi"},
        {KorviDataForm::Field::TextPrivate, u"text-private"},
        {KorviDataForm::Field::TextSingle, u"text-single"},
    });
};

namespace {

using Korvi::Private::enumFromString;
using Korvi::Private::enumToString;

constexpr QStringView dataFormsNs = u"jabber:x:data";
constexpr QStringView mediaElementNs = u"urn:xmpp:media-element";

// Decides between the two shapes of a value: a list with an entry for each "value" element, or a
// single value taken from the first one.
bool isMultiValued(KorviDataForm::Field::Type type)
{
    return type == KorviDataForm::Field::JidMulti || type == KorviDataForm::Field::ListMulti
        || type == KorviDataForm::Field::TextMulti;
}

// The value of a single-valued field of the type whose (first) "value" holds the text.
QVariant singleValue(KorviDataForm::Field::Type type, const QString &text)
{
    if (type == KorviDataForm::Field::Boolean) {
        // Text that parseBoolean() does not take for a boolean reads as false, so the value of a
        // Boolean field that was read is always a bool.
        return Korvi::Private::parseBoolean(text).value_or(false);
    }
    return text;
}

// Options are read and written for the list types only. Those set on a field of another type stay
// in memory but never reach the XML.
bool hasOptions(KorviDataForm::Field::Type type)
{
    return type == KorviDataForm::Field::ListMulti || type == KorviDataForm::Field::ListSingle;
}

} // namespace

// MediaSource

class KorviDataFormMediaSourcePrivate : public QSharedData
{
public:
    QUrl uri;
    // Invalid when the MIME database does not know the type. Its name is then empty, and toXml()
    // leaves the "type" attribute out.
    QMimeType contentType;
};

KorviDataForm::MediaSource::MediaSource()
    : d(new KorviDataFormMediaSourcePrivate)
{ }

KorviDataForm::MediaSource::MediaSource(const QUrl &uri, const QMimeType &contentType)
    : d(new KorviDataFormMediaSourcePrivate)
{
    d->uri = uri;
    d->contentType = contentType;
}

KorviDataForm::MediaSource::MediaSource(const MediaSource &) = default;
// A moved-from object has lost its shared data and may only be assigned to or destroyed; its
// getters would dereference null. The same holds for the other classes here.
KorviDataForm::MediaSource::MediaSource(MediaSource &&) noexcept = default;
KorviDataForm::MediaSource::~MediaSource() = default;
KorviDataForm::MediaSource &KorviDataForm::MediaSource::operator=(const MediaSource &) = default;
KorviDataForm::MediaSource &
KorviDataForm::MediaSource::operator=(MediaSource &&) noexcept = default;

QUrl KorviDataForm::MediaSource::uri() const
{
    return d->uri;
}

void KorviDataForm::MediaSource::setUri(const QUrl &uri)
{
    d->uri = uri;
}

QMimeType KorviDataForm::MediaSource::contentType() const
{
    return d->contentType;
}

void KorviDataForm::MediaSource::setContentType(const QMimeType &contentType)
{
    d->contentType = contentType;
}

bool KorviDataForm::MediaSource::operator==(const MediaSource &other) const
{
    // Copies that still share their data are equal without a look at the members.
    return d == other.d || (d->uri == other.d->uri && d->contentType == other.d->contentType);
}

// Media

class KorviDataFormMediaPrivate : public QSharedData
{
public:
    // -1 stands for a size that was not given, for the width as for the height.
    int width = -1;
    int height = -1;
    // Pairs of content type name and URI, in this order.
    QList<std::pair<QString, QString>> uris;
};

KorviDataForm::Media::Media()
    : d(new KorviDataFormMediaPrivate)
{ }

KorviDataForm::Media::Media(const Media &) = default;
KorviDataForm::Media::Media(Media &&) noexcept = default;
KorviDataForm::Media::~Media() = default;
KorviDataForm::Media &KorviDataForm::Media::operator=(const Media &) = default;
KorviDataForm::Media &KorviDataForm::Media::operator=(Media &&) noexcept = default;

int KorviDataForm::Media::width() const
{
    return d->width;
}

void KorviDataForm::Media::setWidth(int width)
{
    d->width = width;
}

int KorviDataForm::Media::height() const
{
    return d->height;
}

void KorviDataForm::Media::setHeight(int height)
{
    d->height = height;
}

QList<std::pair<QString, QString>> KorviDataForm::Media::uris() const
{
    return d->uris;
}

void KorviDataForm::Media::setUris(const QList<std::pair<QString, QString>> &uris)
{
    d->uris = uris;
}

bool KorviDataForm::Media::isNull() const
{
    // Only the URIs count: a width and height without any URI are still null, just as toXml()
    // writes no "media" element without sources.
    return d->uris.isEmpty();
}

// Field

class KorviDataFormFieldPrivate : public QSharedData
{
public:
    KorviDataForm::Field::Type type = KorviDataForm::Field::TextSingle;
    QString key;
    QString label;
    QString description;
    bool required = false;
    // After fromDom() this is a bool for Boolean, a QStringList for the multi-valued types and a
    // QString for the rest. setValue() and the constructor store whatever they are given, without
    // checking it against the type.
    QVariant value;
    // Pairs of label and value, in this order.
    QList<std::pair<QString, QString>> options;
    QSize mediaSize {-1, -1};
    QList<KorviDataForm::MediaSource> mediaSources;
    // The texts of the "value" elements as read, written back in place of the value's; dropped
    // when the type or value changes, so that they never disagree with the value.
    std::optional<QStringList> readValueTexts;

    // The texts toXml() writes as "value" elements.
    QStringList writtenValueTexts() const
    {
        // A Boolean is always written, so a field created without a value gives "false".
        if (type == KorviDataForm::Field::Boolean) {
            return {value.toBool() ? u"true"_s : u"false"_s};
        }
        if (isMultiValued(type)) {
            // An empty list gives no element. A plain QString in a multi-valued field gives one,
            // as QVariant converts it to a list with one entry.
            return value.toStringList();
        }
        // An empty single text gives no element here. A field that was read with an empty "value"
        // keeps it nevertheless, through readValueTexts.
        if (auto text = value.toString(); !text.isEmpty()) {
            return {std::move(text)};
        }
        return {};
    }

    // An empty list of read texts differs from none. A Boolean field read without a "value" has
    // the value false and an empty list, so it is written without one again; after setValue(false)
    // the list is gone and "false" is written.
    static QStringList valueTexts(const KorviDataForm::Field &field)
    {
        const auto &d = *field.d;
        return d.readValueTexts ? *d.readValueTexts : d.writtenValueTexts();
    }
};

// Gives code outside the class the same texts that toXml() writes.
QStringList Korvi::Private::dataFormFieldValueTexts(const KorviDataForm::Field &field)
{
    return KorviDataFormFieldPrivate::valueTexts(field);
}

// The read texts stay unset, so a field built here is written from its value.
KorviDataForm::Field::Field(Type type, const QString &key, const QVariant &value, bool required,
                            const QString &label, const QString &description,
                            const QList<std::pair<QString, QString>> &options)
    : d(new KorviDataFormFieldPrivate)
{
    d->type = type;
    d->key = key;
    d->value = value;
    d->required = required;
    d->label = label;
    d->description = description;
    d->options = options;
}

KorviDataForm::Field::Field(const Field &) = default;
KorviDataForm::Field::Field(Field &&) noexcept = default;
KorviDataForm::Field::~Field() = default;
KorviDataForm::Field &KorviDataForm::Field::operator=(const Field &) = default;
KorviDataForm::Field &KorviDataForm::Field::operator=(Field &&) noexcept = default;

KorviDataForm::Field::Type KorviDataForm::Field::type() const
{
    return d->type;
}

void KorviDataForm::Field::setType(Type type)
{
    // The value is kept and not converted. A TextSingle field with "yes" that becomes Boolean
    // still holds the string, and is written as "true" because QVariant counts it as true.
    d->type = type;
    d->readValueTexts.reset();
}

QString KorviDataForm::Field::key() const
{
    return d->key;
}

void KorviDataForm::Field::setKey(const QString &key)
{
    d->key = key;
}

QString KorviDataForm::Field::label() const
{
    return d->label;
}

void KorviDataForm::Field::setLabel(const QString &label)
{
    d->label = label;
}

QString KorviDataForm::Field::description() const
{
    return d->description;
}

void KorviDataForm::Field::setDescription(const QString &description)
{
    d->description = description;
}

bool KorviDataForm::Field::isRequired() const
{
    return d->required;
}

void KorviDataForm::Field::setRequired(bool required)
{
    d->required = required;
}

QVariant KorviDataForm::Field::value() const
{
    return d->value;
}

void KorviDataForm::Field::setValue(const QVariant &value)
{
    d->value = value;
    d->readValueTexts.reset();
}

QList<std::pair<QString, QString>> KorviDataForm::Field::options() const
{
    return d->options;
}

void KorviDataForm::Field::setOptions(const QList<std::pair<QString, QString>> &options)
{
    d->options = options;
}

QSize KorviDataForm::Field::mediaSize() const
{
    return d->mediaSize;
}

QSize &KorviDataForm::Field::mediaSize()
{
    // The arrow on a non-const field detaches, even if the caller only reads. The reference must
    // not outlive the field or be used after the field was copied: the copy shares the data, and a
    // write through the reference would change both. This also goes for mediaSources() and
    // KorviDataForm::fields().
    return d->mediaSize;
}

void KorviDataForm::Field::setMediaSize(const QSize &size)
{
    d->mediaSize = size;
}

QList<KorviDataForm::MediaSource> KorviDataForm::Field::mediaSources() const
{
    return d->mediaSources;
}

QList<KorviDataForm::MediaSource> &KorviDataForm::Field::mediaSources()
{
    return d->mediaSources;
}

void KorviDataForm::Field::setMediaSources(const QList<MediaSource> &sources)
{
    d->mediaSources = sources;
}

// Builds a separate object from the size and the sources, so changes to it reach the field only
// through setMedia().
KorviDataForm::Media KorviDataForm::Field::media() const
{
    Media media;
    media.setWidth(d->mediaSize.width());
    media.setHeight(d->mediaSize.height());

    QList<std::pair<QString, QString>> uris;
    uris.reserve(d->mediaSources.size());
    for (const auto &source : std::as_const(d->mediaSources)) {
        // This is the readable form of the URI, whose escapes can differ from the fully encoded
        // one that toXml() writes.
        uris.append({source.contentType().name(), source.uri().toString()});
    }
    media.setUris(uris);
    return media;
}

void KorviDataForm::Field::setMedia(const Media &media)
{
    const QMimeDatabase database;
    const auto uris = media.uris();

    QList<MediaSource> sources;
    sources.reserve(uris.size());
    // A content type name unknown to the MIME database becomes an invalid type, and media() then
    // returns an empty name in its place.
    for (const auto &[contentType, uri] : uris) {
        sources.append(
            MediaSource(QUrl(uri, QUrl::TolerantMode), database.mimeTypeForName(contentType)));
    }
    // Size and sources are replaced together: media without a size resets an earlier one to -1.
    d->mediaSources = std::move(sources);
    d->mediaSize = QSize(media.width(), media.height());
}

// Always returns a field: an unknown type falls back to TextSingle, and missing attributes or
// children leave their members empty.
std::optional<KorviDataForm::Field> KorviDataForm::Field::fromDom(const QDomElement &element)
{
    using Korvi::Private::firstChildElement;
    using Korvi::Private::nextSiblingElement;

    Field field;
    auto &d = *field.d;

    // The type comes first, because it decides below how values are read and whether options are
    // read at all.
    d.type = enumFromString<Type>(element.attribute(u"type"_s)).value_or(TextSingle);
    d.label = element.attribute(u"label"_s);
    d.key = element.attribute(u"var"_s);

    QStringList valueTexts;
    for (auto value = firstChildElement(element, u"value", dataFormsNs); !value.isNull();
         value = nextSiblingElement(value, u"value", dataFormsNs)) {
        valueTexts.append(value.text());
    }

    // A single value is the first "value" child of any namespace; without one it is an empty
    // text, which is set (a typed form keeps it), not a null one.
    const auto text = firstChildElement(element, u"value").text();
    // With the values "a" and "b", a ListMulti field gets the list of both, while a ListSingle
    // field gets "a". Its read texts still hold both, so both are written back.
    d.value = isMultiValued(d.type) ? QVariant(valueTexts)
                                    : singleValue(d.type, text.isNull() ? u""_s : text);
    // Written back as read, unless they would read as another value (a first "value" child in
    // another namespace, which the texts leave out).
    if (isMultiValued(d.type)
        || singleValue(d.type, valueTexts.isEmpty() ? u""_s : valueTexts.first()) == d.value) {
        // Example of the other case: a foreign "value" with "x" comes before the form's own with
        // "y". The value is "x" but the texts hold "y", so they are not kept and "x" is written.
        d.readValueTexts = valueTexts;
    }

    // A "media" element without a "uri" leaves only the size in the field, and toXml() then writes
    // no "media" at all.
    if (const auto media = firstChildElement(element, u"media", mediaElementNs); !media.isNull()) {
        // A missing attribute gives -1 and one that is no number gives 0. toXml() writes neither.
        d.mediaSize = QSize(media.attribute(u"width"_s, u"-1"_s).toInt(),
                            media.attribute(u"height"_s, u"-1"_s).toInt());

        const QMimeDatabase database;
        for (auto uri = firstChildElement(media, u"uri", mediaElementNs); !uri.isNull();
             uri = nextSiblingElement(uri, u"uri", mediaElementNs)) {
            d.mediaSources.append(MediaSource(QUrl(uri.text(), QUrl::TolerantMode),
                                              database.mimeTypeForName(uri.attribute(u"type"_s))));
        }
    }

    if (hasOptions(d.type)) {
        QList<std::pair<QString, QString>> options;
        for (auto option = firstChildElement(element, u"option"); !option.isNull();
             option = nextSiblingElement(option, u"option")) {
            // An option without a label gets an empty one, which toXml() leaves out again.
            options.append(
                {option.attribute(u"label"_s), firstChildElement(option, u"value").text()});
        }
        d.options = std::move(options);
    }

    // XEP-0004 calls the element "desc"; "description" is still accepted when "desc" is missing.
    auto description = firstChildElement(element, u"desc");
    // Text read from "description" is written back as "desc".
    if (description.isNull()) {
        description = firstChildElement(element, u"description");
    }
    d.description = description.text();
    // Only the presence of the element counts, not its content.
    d.required = !firstChildElement(element, u"required").isNull();

    return field;
}

void KorviDataForm::Field::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);

    // Written without a namespace of its own, so it has to be called inside the form's element, in
    // whose namespace fromDom() and parse() look for fields and values.
    writer->writeStartElement(u"field"_s);
    w.writeAttribute(u"type", enumToString(d->type));
    // An empty label or key is left out. Nothing is lost by that, since fromDom() reads a missing
    // attribute as empty.
    if (!d->label.isEmpty()) {
        w.writeAttribute(u"label", d->label);
    }
    if (!d->key.isEmpty()) {
        w.writeAttribute(u"var", d->key);
    }

    const auto values = KorviDataFormFieldPrivate::valueTexts(*this);
    for (const auto &value : values) {
        // Empty texts get an element too, so a list of "a", an empty text and "b" keeps its three
        // entries and their order.
        w.writeTextOrEmptyElement(u"value", value);
    }

    if (!d->mediaSources.isEmpty()) {
        w.writeStartElement(u"media", mediaElementNs);
        // Width and height are checked separately, so one can be written without the other; -1 and
        // 0 both count as not given.
        if (d->mediaSize.width() > 0) {
            w.writeAttribute(u"width", QString::number(d->mediaSize.width()));
        }
        if (d->mediaSize.height() > 0) {
            w.writeAttribute(u"height", QString::number(d->mediaSize.height()));
        }
        for (const auto &source : std::as_const(d->mediaSources)) {
            writer->writeStartElement(u"uri"_s);
            if (const auto name = source.contentType().name(); !name.isEmpty()) {
                w.writeAttribute(u"type", name);
            }
            // Fully encoded, so that a space in the path goes out as %20 and the text is a valid
            // URI.
            w.writeCharacters(source.uri().toString(QUrl::FullyEncoded));
            writer->writeEndElement();
        }
        writer->writeEndElement();
    }

    if (hasOptions(d->type)) {
        for (const auto &[label, value] : std::as_const(d->options)) {
            writer->writeStartElement(u"option"_s);
            if (!label.isEmpty()) {
                w.writeAttribute(u"label", label);
            }
            w.writeTextOrEmptyElement(u"value", value);
            writer->writeEndElement();
        }
    }

    if (!d->description.isEmpty()) {
        w.writeTextOrEmptyElement(u"desc", d->description);
    }
    if (d->required) {
        writer->writeEmptyElement(u"required"_s);
    }
    writer->writeEndElement();
}

// The read value texts are left out of the comparison. Two ListSingle fields read from "a" alone
// and from "a" and "b" are equal, although they are written differently. The order of options and
// media sources does count.
bool KorviDataForm::Field::operator==(const Field &other) const
{
    if (d == other.d) {
        return true;
    }
    return d->type == other.d->type && d->key == other.d->key && d->label == other.d->label
        && d->description == other.d->description && d->required == other.d->required
        && d->value == other.d->value && d->options == other.d->options
        && d->mediaSources == other.d->mediaSources && d->mediaSize == other.d->mediaSize;
}

// Form

class KorviDataFormPrivate : public QSharedData
{
public:
    // None marks a null form, which toXml() does not write.
    KorviDataForm::Type type = KorviDataForm::None;
    QString title;
    QString instructions;
    QList<KorviDataForm::Field> fields;
};

KorviDataForm::KorviDataForm(Type type, const QList<Field> &fields, const QString &title,
                             const QString &instructions)
    : d(new KorviDataFormPrivate)
{
    d->type = type;
    d->fields = fields;
    d->title = title;
    d->instructions = instructions;
}

// Takes the typed form's state as it is now; later changes to the typed form do not show here.
KorviDataForm::KorviDataForm(const KorviDataFormBase &typedForm)
    : KorviDataForm(typedForm.toDataForm())
{ }

KorviDataForm::KorviDataForm(const KorviDataForm &) = default;
KorviDataForm::KorviDataForm(KorviDataForm &&) noexcept = default;
KorviDataForm::~KorviDataForm() = default;
KorviDataForm &KorviDataForm::operator=(const KorviDataForm &) = default;
KorviDataForm &KorviDataForm::operator=(KorviDataForm &&) noexcept = default;

KorviDataForm::Type KorviDataForm::type() const
{
    return d->type;
}

void KorviDataForm::setType(Type type)
{
    d->type = type;
}

QString KorviDataForm::title() const
{
    return d->title;
}

void KorviDataForm::setTitle(const QString &title)
{
    d->title = title;
}

QString KorviDataForm::instructions() const
{
    return d->instructions;
}

void KorviDataForm::setInstructions(const QString &instructions)
{
    d->instructions = instructions;
}

QList<KorviDataForm::Field> KorviDataForm::fields() const
{
    return d->fields;
}

QList<KorviDataForm::Field> &KorviDataForm::fields()
{
    return d->fields;
}

// Reads the fields without detaching. On a non-const form, fields() picks the overload that
// returns a writable reference and separates shared data first.
const QList<KorviDataForm::Field> &KorviDataForm::constFields() const
{
    return d->fields;
}

void KorviDataForm::setFields(const QList<Field> &fields)
{
    d->fields = fields;
}

void KorviDataForm::appendField(Field &&field)
{
    d->fields.append(std::move(field));
}

// Searches in list order, so the first of several fields with the same key wins. The result is a
// copy: to change a field in the form, go through fields().
std::optional<KorviDataForm::Field> KorviDataForm::field(QStringView key) const
{
    for (const auto &field : std::as_const(d->fields)) {
        if (field.key() == key) {
            return field;
        }
    }
    return {};
}

// No value means that there is no such field; a field that exists without a value gives an
// optional holding a null QVariant.
std::optional<QVariant> KorviDataForm::fieldValue(QStringView key) const
{
    if (const auto found = field(key)) {
        return found->value();
    }
    return {};
}

QString KorviDataForm::formType() const
{
    for (const auto &field : std::as_const(d->fields)) {
        // Only a hidden field counts. A FORM_TYPE field of another type, or one read without a
        // "type" attribute and thus TextSingle, is passed over.
        if (field.type() == Field::Hidden && field.key() == u"FORM_TYPE") {
            return field.value().toString();
        }
    }
    return {};
}

bool KorviDataForm::isNull() const
{
    // Decided by the type alone: a form of type None is null even when it has fields.
    return d->type == None;
}

// Replaces type, title and instructions but appends the fields to those already there, so it is
// for a fresh form, as parseDataForm() uses it.
void KorviDataForm::parse(const QDomElement &element)
{
    using Korvi::Private::firstChildElement;
    using Korvi::Private::nextSiblingElement;

    if (element.isNull()) {
        return;
    }

    const auto typeText = element.attribute(u"type"_s);
    const auto type = enumFromString<Type>(typeText);
    // Checked before anything is stored, so an unknown type leaves the form as it was.
    if (!type) {
        qWarning() << "Unknown form type" << typeText;
        return;
    }

    d->type = *type;
    d->title = firstChildElement(element, u"title").text();
    d->instructions = firstChildElement(element, u"instructions").text();

    for (auto fieldElement = firstChildElement(element, u"field", dataFormsNs);
         !fieldElement.isNull();
         fieldElement = nextSiblingElement(fieldElement, u"field", dataFormsNs)) {
        if (auto field = Field::fromDom(fieldElement)) {
            d->fields.append(std::move(*field));
        }
    }
}

void KorviDataForm::toXml(QXmlStreamWriter *writer) const
{
    // A null form writes nothing, not even an empty element, so callers need not check isNull()
    // first.
    if (d->type == None) {
        return;
    }

    Korvi::Private::XmlWriter w(writer);
    w.writeStartElement(XmlTag.tag, XmlTag.xmlns);
    w.writeAttribute(u"type", enumToString(d->type));
    if (!d->title.isEmpty()) {
        w.writeTextOrEmptyElement(u"title", d->title);
    }
    if (!d->instructions.isEmpty()) {
        w.writeTextOrEmptyElement(u"instructions", d->instructions);
    }
    for (const auto &field : std::as_const(d->fields)) {
        field.toXml(writer);
    }
    writer->writeEndElement();
}

// Always returns a form. It starts as type Form, and that is what remains, without fields, when
// the element is null or parse() does not know its type.
std::optional<KorviDataForm> Korvi::Private::parseDataForm(const QDomElement &element)
{
    KorviDataForm form(KorviDataForm::Form);
    form.parse(element);
    return form;
}

// Reads the first form child only. No value means that the parent has none, which differs from a
// form that is present but empty.
std::optional<KorviDataForm> Korvi::Private::parseDataFormChild(const QDomElement &parent)
{
    const auto element
        = firstChildElement(parent, KorviDataForm::XmlTag.tag, KorviDataForm::XmlTag.xmlns);
    if (element.isNull()) {
        return {};
    }
    return parseDataForm(element);
}
