// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipubsubmetadata.h"

#include "korvipubsubform_p.h"
#include "korviutils.h"

using namespace Korvi::Private;

// Keeps the descriptive values of a pubsub node in typed members and converts them to and from a
// data form. The Options table ties each member to a form var and a field type, and both
// directions run through it: parseField() gives an incoming field to readFormField(), and
// serializeForm() gives the members to writeFormFields(). A new value needs a member here and a
// row in that table, or the conversion passes over it. The members sit in a block shared between
// copies; a setter called on a shared object first gives that object a block of its own.
class KorviPubSubMetadataPrivate : public QSharedData
{
public:
    QStringList contactJids;
    // A new object has a null date, since that is what QDateTime's default constructor makes.
    QDateTime creationDate;
    QString creatorJid;
    QString description;
    QString language;
    // The enum belongs to the node configuration, so a model read here can be passed to
    // KorviPubSubNodeConfig::setAccessModel() without conversion.
    std::optional<KorviPubSubNodeConfig::AccessModel> accessModel;
    std::optional<KorviPubSubNodeConfig::PublishModel> publishModel;
    // Optional, so that a reported count of 0 stays different from no count at all.
    std::optional<quint64> numberOfSubscribers;
    QStringList ownerJids;
    QStringList publisherJids;
    QString title;
    QString type;
    // Starts as Unset, because a default-constructed std::variant holds its first alternative.
    // Reordering the alternatives of ItemLimit would change what a new object holds.
    KorviPubSubMetadata::ItemLimit maxItems;
};

namespace {

// formType() returns this type, so values read from a form of the other type are under this one
// when they are written again.
constexpr QStringView MetadataFormType = u"http://jabber.org/protocol/pubsub#metadata";
// The type that XEP-0060 itself names, which services send.
constexpr QStringView MetaDataFormType = u"http://jabber.org/protocol/pubsub#meta-data";

using Data = KorviPubSubMetadataPrivate;
using Field = KorviDataForm::Field;

void readCreationDate(Data &data, const QVariant &value)
{
    data.creationDate = KorviUtils::datetimeFromString(value.toString());
}

// Text that is neither a number nor "max" keeps what was there.
void readMaxItems(Data &data, const QVariant &value)
{
    // "20" gives the number 20 and "max" gives Max; other text gives no limit, so the assignment
    // is skipped. The template arguments make the result use the marker types of this class, from
    // which its ItemLimit is built.
    if (const auto limit
        = readItemLimit<KorviPubSubMetadata::Unset, KorviPubSubMetadata::Max>(value)) {
        data.maxItems = *limit;
    }
}

// The values in the order in which they are written.
constexpr auto Options = std::to_array<PubSubFormOption<Data>>({
    formOption<&Data::contactJids, Field::JidMulti>(u"pubsub#contact"),
    formOption<&Data::creationDate, Field::TextSingle>(u"pubsub#creation_date", readCreationDate),
    formOption<&Data::creatorJid, Field::JidSingle>(u"pubsub#creator"),
    formOption<&Data::description, Field::TextSingle>(u"pubsub#description"),
    formOption<&Data::language, Field::TextSingle>(u"pubsub#language"),
    formOption<&Data::accessModel, Field::ListSingle>(u"pubsub#access_model"),
    formOption<&Data::publishModel, Field::ListSingle>(u"pubsub#publish_model"),
    formOption<&Data::numberOfSubscribers, Field::TextSingle>(u"pubsub#num_subscribers"),
    formOption<&Data::ownerJids, Field::JidMulti>(u"pubsub#owner"),
    formOption<&Data::publisherJids, Field::JidMulti>(u"pubsub#publisher"),
    formOption<&Data::title, Field::TextSingle>(u"pubsub#title"),
    formOption<&Data::type, Field::TextSingle>(u"pubsub#type"),
    formOption<&Data::maxItems, Field::TextSingle>(u"pubsub#max_items", readMaxItems),
});

} // namespace

KorviPubSubMetadata::KorviPubSubMetadata()
    : d(new KorviPubSubMetadataPrivate)
{ }

KorviPubSubMetadata::KorviPubSubMetadata(const KorviPubSubMetadata &) = default;
// Moving leaves the source with a null d, so afterwards it may be destroyed or assigned to, but
// its getters and setters must not be called.
KorviPubSubMetadata::KorviPubSubMetadata(KorviPubSubMetadata &&) noexcept = default;
// Defaulted here and not in the header, where the private class is only forward-declared:
// QSharedDataPointer needs the complete type to delete the block.
KorviPubSubMetadata::~KorviPubSubMetadata() = default;
KorviPubSubMetadata &KorviPubSubMetadata::operator=(const KorviPubSubMetadata &) = default;
KorviPubSubMetadata &KorviPubSubMetadata::operator=(KorviPubSubMetadata &&) noexcept = default;

std::optional<KorviPubSubMetadata> KorviPubSubMetadata::fromDataForm(const KorviDataForm &form)
{
    // The type decides, not the fields: a node configuration form gives std::nullopt although it
    // shares vars such as "pubsub#title".
    if (const auto type = form.formType(); type != MetadataFormType && type != MetaDataFormType) {
        return std::nullopt;
    }
    KorviPubSubMetadata metadata;
    // Values that the form lacks keep their initial state, so a form of the right type without
    // known fields still gives an object.
    KorviDataFormBase::fromDataForm(form, metadata);
    return metadata;
}

QStringList KorviPubSubMetadata::contactJids() const
{
    return d->contactJids;
}

void KorviPubSubMetadata::setContactJids(const QStringList &contactJids)
{
    d->contactJids = contactJids;
}

QDateTime KorviPubSubMetadata::creationDate() const
{
    return d->creationDate;
}

void KorviPubSubMetadata::setCreationDate(const QDateTime &creationDate)
{
    d->creationDate = creationDate;
}

QString KorviPubSubMetadata::creatorJid() const
{
    return d->creatorJid;
}

void KorviPubSubMetadata::setCreatorJid(const QString &creatorJid)
{
    d->creatorJid = creatorJid;
}

QString KorviPubSubMetadata::description() const
{
    return d->description;
}

void KorviPubSubMetadata::setDescription(const QString &description)
{
    d->description = description;
}

QString KorviPubSubMetadata::language() const
{
    return d->language;
}

void KorviPubSubMetadata::setLanguage(const QString &language)
{
    d->language = language;
}

std::optional<KorviPubSubNodeConfig::AccessModel> KorviPubSubMetadata::accessModel() const
{
    return d->accessModel;
}

void KorviPubSubMetadata::setAccessModel(
    std::optional<KorviPubSubNodeConfig::AccessModel> accessModel)
{
    d->accessModel = accessModel;
}

std::optional<KorviPubSubNodeConfig::PublishModel> KorviPubSubMetadata::publishModel() const
{
    return d->publishModel;
}

void KorviPubSubMetadata::setPublishModel(
    std::optional<KorviPubSubNodeConfig::PublishModel> publishModel)
{
    d->publishModel = publishModel;
}

std::optional<quint64> KorviPubSubMetadata::numberOfSubscribers() const
{
    return d->numberOfSubscribers;
}

void KorviPubSubMetadata::setNumberOfSubscribers(const std::optional<quint64> &numberOfSubscribers)
{
    d->numberOfSubscribers = numberOfSubscribers;
}

QStringList KorviPubSubMetadata::ownerJids() const
{
    return d->ownerJids;
}

void KorviPubSubMetadata::setOwnerJids(const QStringList &ownerJids)
{
    d->ownerJids = ownerJids;
}

QStringList KorviPubSubMetadata::publisherJids() const
{
    return d->publisherJids;
}

void KorviPubSubMetadata::setPublisherJids(const QStringList &publisherJids)
{
    d->publisherJids = publisherJids;
}

QString KorviPubSubMetadata::title() const
{
    return d->title;
}

void KorviPubSubMetadata::setTitle(const QString &title)
{
    d->title = title;
}

QString KorviPubSubMetadata::type() const
{
    return d->type;
}

void KorviPubSubMetadata::setType(const QString &type)
{
    d->type = type;
}

KorviPubSubMetadata::ItemLimit KorviPubSubMetadata::maxItems() const
{
    return d->maxItems;
}

void KorviPubSubMetadata::setMaxItems(ItemLimit maxItems)
{
    d->maxItems = maxItems;
}

QString KorviPubSubMetadata::formType() const
{
    return MetadataFormType.toString();
}

// Access through the non-const d separates shared data even when the field turns out to be
// unknown.
bool KorviPubSubMetadata::parseField(const KorviDataForm::Field &field)
{
    return readFormField(Options, *d, field);
}

void KorviPubSubMetadata::serializeForm(KorviDataForm &form) const
{
    writeFormFields(Options, *d, form);
}
