// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipubsubnodeconfig.h"

#include "korvipubsubform_p.h"

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Stores the settings of a pubsub node as typed values, most of which can be absent, and converts
// them to and from a data form. The EnumTable specialisations pair enumerators with their form
// text, the Options table ties each member to a var and a field type, and parseField() and
// serializeForm() run the common form helpers over that table. Getters and setters work on the
// members alone, in a block that copies share until one of them is changed. The specialisations
// must stand before the table, since C++ wants them declared before the first use that would
// instantiate the template.
template<> struct Korvi::Private::EnumTable<KorviPubSubNodeConfig::ChildAssociationPolicy>
{
    using E = KorviPubSubNodeConfig::ChildAssociationPolicy;
    // The text for Allowlist is "whitelist", the word XEP-0060 puts on the wire. Changing it to
    // match the enumerator would break the exchange with services.
    static constexpr auto rows = enumRows<E>({
        {E::All, u"all"},
        {E::Owners, u"owners"},
        {E::Allowlist, u"whitelist"},
    });
};

// The values of "pubsub#itemreply", held in notificationItemPublisher. The word is "owner" here
// but "owners" in the association policy, so the two tables cannot share a row.
template<> struct Korvi::Private::EnumTable<KorviPubSubNodeConfig::ItemPublisher>
{
    using E = KorviPubSubNodeConfig::ItemPublisher;
    static constexpr auto rows = enumRows<E>({
        {E::Owner, u"owner"},
        {E::Publisher, u"publisher"},
    });
};

// A leaf node holds published items, while a collection node groups other nodes.
template<> struct Korvi::Private::EnumTable<KorviPubSubNodeConfig::NodeType>
{
    using E = KorviPubSubNodeConfig::NodeType;
    static constexpr auto rows = enumRows<E>({
        {E::Leaf, u"leaf"},
        {E::Collection, u"collection"},
    });
};

// The words are XMPP message types: they choose the type of the messages that carry the event
// notifications.
template<> struct Korvi::Private::EnumTable<KorviPubSubNodeConfig::NotificationType>
{
    using E = KorviPubSubNodeConfig::NotificationType;
    static constexpr auto rows = enumRows<E>({
        {E::Normal, u"normal"},
        {E::Headline, u"headline"},
    });
};

// Never is a value of its own and has the text "never". A sendLastItem without a value is
// something else: it expresses no wish about the last item.
template<> struct Korvi::Private::EnumTable<KorviPubSubNodeConfig::SendLastItemType>
{
    using E = KorviPubSubNodeConfig::SendLastItemType;
    static constexpr auto rows = enumRows<E>({
        {E::Never, u"never"},
        {E::OnSub, u"on_sub"},
        {E::OnSubAndPresence, u"on_sub_and_presence"},
    });
};

// A new setting takes a member here and a row in Options. Without the row its accessors would
// work, but the value would take no part in reading or writing forms. The order of the members is
// free, because the order of the written fields comes from the table. In a new object the
// optionals have no value and the strings and lists are empty.
class KorviPubSubNodeConfigPrivate : public QSharedData
{
public:
    std::optional<KorviPubSubNodeConfig::AccessModel> accessModel;
    // By XEP-0060 this is the URL of an XSL transformation that makes a message body from the
    // payload, not the stylesheet itself. The same goes for dataFormXslt, whose transformation
    // makes a data form.
    QString bodyXslt;
    std::optional<KorviPubSubNodeConfig::ChildAssociationPolicy> childAssociationPolicy;
    // Written as a text-multi field, while contactJids becomes jid-multi. Both are plain string
    // lists here, so the table row alone decides the field type.
    QStringList childAssociationAllowlist;
    QStringList childNodes;
    // Limits how many child nodes there may be, whereas childNodes names them.
    std::optional<quint32> childNodesMax;
    // The collections this node belongs to, the opposite direction of childNodes.
    QStringList collections;
    QStringList contactJids;
    QString dataFormXslt;
    // The optional switches have three states: no value, false and true. With a plain bool, a
    // setting nobody touched would look the same as one switched off.
    std::optional<bool> notificationsEnabled;
    // Concerns the payload inside the notifications; whether notifications are sent at all is
    // notificationsEnabled.
    std::optional<bool> includePayloads;
    QString description;
    // Counted in seconds, as XEP-0060 defines "pubsub#item_expire".
    std::optional<quint32> itemExpiry;
    std::optional<KorviPubSubNodeConfig::ItemPublisher> notificationItemPublisher;
    QString language;
    // Holds a limit variant instead of an optional number, because "max" is also a valid answer.
    // The table row names no reader of its own, unlike the one for the same var in the meta-data.
    KorviPubSubNodeConfig::ItemLimit maxItems;
    // Counted in bytes, as XEP-0060 defines "pubsub#max_payload_size".
    std::optional<quint32> maxPayloadSize;
    std::optional<KorviPubSubNodeConfig::NodeType> nodeType;
    std::optional<KorviPubSubNodeConfig::NotificationType> notificationType;
    // This switch and the next three cover events other than a newly published item: a changed
    // configuration, a deleted node, retracted items and changes among the subscribers.
    std::optional<bool> configNotificationsEnabled;
    std::optional<bool> deleteNotificationsEnabled;
    std::optional<bool> retractNotificationsEnabled;
    std::optional<bool> subNotificationsEnabled;
    std::optional<bool> persistItems;
    // When true, notifications go to available users only.
    std::optional<bool> presenceBasedNotifications;
    std::optional<KorviPubSubNodeConfig::PublishModel> publishModel;
    // Ties the stored items to the publisher's presence: they are purged when the publisher goes
    // offline.
    std::optional<bool> purgeWhenOffline;
    // Names roster groups, not JIDs. They matter to a node whose access model is based on the
    // roster.
    QStringList allowedRosterGroups;
    std::optional<KorviPubSubNodeConfig::SendLastItemType> sendLastItem;
    // Makes subscriptions depend on the subscriber's presence; allowSubscriptions decides whether
    // there can be any.
    std::optional<bool> temporarySubscriptions;
    std::optional<bool> allowSubscriptions;
    QString title;
    QString payloadType;
};

namespace {

// Both the type that formType() returns and the only one that fromDataForm() accepts.
constexpr QStringView NodeConfigFormType = u"http://jabber.org/protocol/pubsub#node_config";
// XEP-0060 tells preconditions of a publish request from a node configuration by this type,
// although both use the same vars.
constexpr QStringView PublishOptionsFormType = u"http://jabber.org/protocol/pubsub#publish-options";

using Data = KorviPubSubNodeConfigPrivate;
using Field = KorviDataForm::Field;

// The options in the order in which they are written.
constexpr auto Options = std::to_array<PubSubFormOption<Data>>({
    formOption<&Data::accessModel, Field::ListSingle>(u"pubsub#access_model"),
    formOption<&Data::bodyXslt, Field::TextSingle>(u"pubsub#body_xslt"),
    formOption<&Data::childAssociationPolicy, Field::ListSingle>(
        u"pubsub#children_association_policy"),
    formOption<&Data::childAssociationAllowlist, Field::TextMulti>(
        u"pubsub#children_association_whitelist"),
    formOption<&Data::childNodes, Field::TextMulti>(u"pubsub#children"),
    formOption<&Data::childNodesMax, Field::TextSingle>(u"pubsub#children_max"),
    formOption<&Data::collections, Field::TextMulti>(u"pubsub#collection"),
    formOption<&Data::contactJids, Field::JidMulti>(u"pubsub#contact"),
    formOption<&Data::dataFormXslt, Field::TextSingle>(u"pubsub#dataform_xslt"),
    formOption<&Data::notificationsEnabled, Field::Boolean>(u"pubsub#deliver_notifications"),
    formOption<&Data::includePayloads, Field::Boolean>(u"pubsub#deliver_payloads"),
    formOption<&Data::description, Field::TextSingle>(u"pubsub#description"),
    formOption<&Data::itemExpiry, Field::TextSingle>(u"pubsub#item_expire"),
    formOption<&Data::notificationItemPublisher, Field::ListSingle>(u"pubsub#itemreply"),
    formOption<&Data::language, Field::TextSingle>(u"pubsub#language"),
    formOption<&Data::maxItems, Field::TextSingle>(u"pubsub#max_items"),
    formOption<&Data::maxPayloadSize, Field::TextSingle>(u"pubsub#max_payload_size"),
    formOption<&Data::nodeType, Field::ListSingle>(u"pubsub#node_type"),
    formOption<&Data::notificationType, Field::ListSingle>(u"pubsub#notification_type"),
    formOption<&Data::configNotificationsEnabled, Field::Boolean>(u"pubsub#notify_config"),
    formOption<&Data::deleteNotificationsEnabled, Field::Boolean>(u"pubsub#notify_delete"),
    formOption<&Data::retractNotificationsEnabled, Field::Boolean>(u"pubsub#notify_retract"),
    formOption<&Data::subNotificationsEnabled, Field::Boolean>(u"pubsub#notify_sub"),
    formOption<&Data::persistItems, Field::Boolean>(u"pubsub#persist_items"),
    formOption<&Data::presenceBasedNotifications, Field::Boolean>(
        u"pubsub#presence_based_delivery"),
    formOption<&Data::publishModel, Field::ListSingle>(u"pubsub#publish_model"),
    formOption<&Data::purgeWhenOffline, Field::Boolean>(u"pubsub#purge_offline"),
    formOption<&Data::allowedRosterGroups, Field::ListMulti>(u"pubsub#roster_groups_allowed"),
    formOption<&Data::sendLastItem, Field::ListSingle>(u"pubsub#send_last_published_item"),
    formOption<&Data::temporarySubscriptions, Field::Boolean>(u"pubsub#tempsub"),
    formOption<&Data::allowSubscriptions, Field::Boolean>(u"pubsub#subscribe"),
    formOption<&Data::title, Field::TextSingle>(u"pubsub#title"),
    formOption<&Data::payloadType, Field::TextSingle>(u"pubsub#type"),
});

} // namespace

// Allocates the block at once, so that accessors can use d without a null check.
KorviPubSubNodeConfig::KorviPubSubNodeConfig()
    : d(new KorviPubSubNodeConfigPrivate)
{ }

KorviPubSubNodeConfig::KorviPubSubNodeConfig(const KorviPubSubNodeConfig &) = default;
// The source is left with a null d: it may be destroyed or assigned to, but its accessors must not
// be called before that.
KorviPubSubNodeConfig::KorviPubSubNodeConfig(KorviPubSubNodeConfig &&) noexcept = default;
// Defaulted in this file, where the private class is complete, because destroying d may delete the
// block.
KorviPubSubNodeConfig::~KorviPubSubNodeConfig() = default;
KorviPubSubNodeConfig &KorviPubSubNodeConfig::operator=(const KorviPubSubNodeConfig &) = default;
KorviPubSubNodeConfig &
KorviPubSubNodeConfig::operator=(KorviPubSubNodeConfig &&) noexcept = default;

std::optional<KorviPubSubNodeConfig> KorviPubSubNodeConfig::fromDataForm(const KorviDataForm &form)
{
    // A publish-options form is turned away as well, because its type differs. Callers can thus
    // tell a wrong form from a configuration with nothing set.
    if (form.formType() != NodeConfigFormType) {
        return std::nullopt;
    }
    KorviPubSubNodeConfig config;
    // Starts from an object without settings, so whatever the form does not mention stays unset.
    KorviDataFormBase::fromDataForm(form, config);
    return config;
}

std::optional<KorviPubSubNodeConfig::AccessModel> KorviPubSubNodeConfig::accessModel() const
{
    return d->accessModel;
}

// std::nullopt takes the setting back. If b is a copy of a, both use one block until
// b.setAccessModel() runs; b then gets its own copy of all members and a keeps its old model.
void KorviPubSubNodeConfig::setAccessModel(std::optional<AccessModel> accessModel)
{
    d->accessModel = accessModel;
}

QString KorviPubSubNodeConfig::bodyXslt() const
{
    return d->bodyXslt;
}

void KorviPubSubNodeConfig::setBodyXslt(const QString &bodyXslt)
{
    d->bodyXslt = bodyXslt;
}

std::optional<KorviPubSubNodeConfig::ChildAssociationPolicy>
KorviPubSubNodeConfig::childAssociationPolicy() const
{
    return d->childAssociationPolicy;
}

void KorviPubSubNodeConfig::setChildAssociationPolicy(std::optional<ChildAssociationPolicy> policy)
{
    d->childAssociationPolicy = policy;
}

// The list is returned by value, so changing it has no effect on the configuration until it is
// passed to the setter.
QStringList KorviPubSubNodeConfig::childAssociationAllowlist() const
{
    return d->childAssociationAllowlist;
}

void KorviPubSubNodeConfig::setChildAssociationAllowlist(const QStringList &jids)
{
    d->childAssociationAllowlist = jids;
}

QStringList KorviPubSubNodeConfig::childNodes() const
{
    return d->childNodes;
}

// Replaces the whole list. To add one node, fetch the list, append to it and set it again.
void KorviPubSubNodeConfig::setChildNodes(const QStringList &childNodes)
{
    d->childNodes = childNodes;
}

std::optional<quint32> KorviPubSubNodeConfig::childNodesMax() const
{
    return d->childNodesMax;
}

void KorviPubSubNodeConfig::setChildNodesMax(std::optional<quint32> childNodesMax)
{
    d->childNodesMax = childNodesMax;
}

QStringList KorviPubSubNodeConfig::collections() const
{
    return d->collections;
}

void KorviPubSubNodeConfig::setCollections(const QStringList &collections)
{
    d->collections = collections;
}

QStringList KorviPubSubNodeConfig::contactJids() const
{
    return d->contactJids;
}

void KorviPubSubNodeConfig::setContactJids(const QStringList &contactJids)
{
    d->contactJids = contactJids;
}

QString KorviPubSubNodeConfig::dataFormXslt() const
{
    return d->dataFormXslt;
}

void KorviPubSubNodeConfig::setDataFormXslt(const QString &dataFormXslt)
{
    d->dataFormXslt = dataFormXslt;
}

std::optional<bool> KorviPubSubNodeConfig::notificationsEnabled() const
{
    return d->notificationsEnabled;
}

void KorviPubSubNodeConfig::setNotificationsEnabled(std::optional<bool> enabled)
{
    d->notificationsEnabled = enabled;
}

std::optional<bool> KorviPubSubNodeConfig::includePayloads() const
{
    return d->includePayloads;
}

void KorviPubSubNodeConfig::setIncludePayloads(std::optional<bool> includePayloads)
{
    d->includePayloads = includePayloads;
}

QString KorviPubSubNodeConfig::description() const
{
    return d->description;
}

void KorviPubSubNodeConfig::setDescription(const QString &description)
{
    d->description = description;
}

std::optional<quint32> KorviPubSubNodeConfig::itemExpiry() const
{
    return d->itemExpiry;
}

// A value of 0 is a setting like any other; only std::nullopt removes it.
void KorviPubSubNodeConfig::setItemExpiry(std::optional<quint32> itemExpiry)
{
    d->itemExpiry = itemExpiry;
}

std::optional<KorviPubSubNodeConfig::ItemPublisher>
KorviPubSubNodeConfig::notificationItemPublisher() const
{
    return d->notificationItemPublisher;
}

void KorviPubSubNodeConfig::setNotificationItemPublisher(std::optional<ItemPublisher> publisher)
{
    d->notificationItemPublisher = publisher;
}

QString KorviPubSubNodeConfig::language() const
{
    return d->language;
}

void KorviPubSubNodeConfig::setLanguage(const QString &language)
{
    d->language = language;
}

KorviPubSubNodeConfig::ItemLimit KorviPubSubNodeConfig::maxItems() const
{
    return d->maxItems;
}

// Stores the limit as given, without comparing it to other settings such as persistItems.
void KorviPubSubNodeConfig::setMaxItems(ItemLimit maxItems)
{
    d->maxItems = maxItems;
}

std::optional<quint32> KorviPubSubNodeConfig::maxPayloadSize() const
{
    return d->maxPayloadSize;
}

void KorviPubSubNodeConfig::setMaxPayloadSize(std::optional<quint32> maxPayloadSize)
{
    d->maxPayloadSize = maxPayloadSize;
}

std::optional<KorviPubSubNodeConfig::NodeType> KorviPubSubNodeConfig::nodeType() const
{
    return d->nodeType;
}

void KorviPubSubNodeConfig::setNodeType(std::optional<NodeType> nodeType)
{
    d->nodeType = nodeType;
}

std::optional<KorviPubSubNodeConfig::NotificationType>
KorviPubSubNodeConfig::notificationType() const
{
    return d->notificationType;
}

// The argument is optional as in the other enum setters, so what a getter returned can be passed
// straight back, including no value.
void KorviPubSubNodeConfig::setNotificationType(std::optional<NotificationType> notificationType)
{
    d->notificationType = notificationType;
}

std::optional<bool> KorviPubSubNodeConfig::configNotificationsEnabled() const
{
    return d->configNotificationsEnabled;
}

void KorviPubSubNodeConfig::setConfigNotificationsEnabled(std::optional<bool> enabled)
{
    d->configNotificationsEnabled = enabled;
}

std::optional<bool> KorviPubSubNodeConfig::deleteNotificationsEnabled() const
{
    return d->deleteNotificationsEnabled;
}

void KorviPubSubNodeConfig::setDeleteNotificationsEnabled(std::optional<bool> enabled)
{
    d->deleteNotificationsEnabled = enabled;
}

std::optional<bool> KorviPubSubNodeConfig::retractNotificationsEnabled() const
{
    return d->retractNotificationsEnabled;
}

void KorviPubSubNodeConfig::setRetractNotificationsEnabled(std::optional<bool> enabled)
{
    d->retractNotificationsEnabled = enabled;
}

std::optional<bool> KorviPubSubNodeConfig::subNotificationsEnabled() const
{
    return d->subNotificationsEnabled;
}

void KorviPubSubNodeConfig::setSubNotificationsEnabled(std::optional<bool> enabled)
{
    d->subNotificationsEnabled = enabled;
}

std::optional<bool> KorviPubSubNodeConfig::persistItems() const
{
    return d->persistItems;
}

void KorviPubSubNodeConfig::setPersistItems(std::optional<bool> persistItems)
{
    d->persistItems = persistItems;
}

std::optional<bool> KorviPubSubNodeConfig::presenceBasedNotifications() const
{
    return d->presenceBasedNotifications;
}

void KorviPubSubNodeConfig::setPresenceBasedNotifications(std::optional<bool> presenceBased)
{
    d->presenceBasedNotifications = presenceBased;
}

std::optional<KorviPubSubNodeConfig::PublishModel> KorviPubSubNodeConfig::publishModel() const
{
    return d->publishModel;
}

void KorviPubSubNodeConfig::setPublishModel(std::optional<PublishModel> publishModel)
{
    d->publishModel = publishModel;
}

std::optional<bool> KorviPubSubNodeConfig::purgeWhenOffline() const
{
    return d->purgeWhenOffline;
}

void KorviPubSubNodeConfig::setPurgeWhenOffline(std::optional<bool> purgeWhenOffline)
{
    d->purgeWhenOffline = purgeWhenOffline;
}

QStringList KorviPubSubNodeConfig::allowedRosterGroups() const
{
    return d->allowedRosterGroups;
}

// Takes the place of all groups set before; an empty list leaves none.
void KorviPubSubNodeConfig::setAllowedRosterGroups(const QStringList &groups)
{
    d->allowedRosterGroups = groups;
}

std::optional<KorviPubSubNodeConfig::SendLastItemType> KorviPubSubNodeConfig::sendLastItem() const
{
    return d->sendLastItem;
}

void KorviPubSubNodeConfig::setSendLastItem(std::optional<SendLastItemType> sendLastItem)
{
    d->sendLastItem = sendLastItem;
}

std::optional<bool> KorviPubSubNodeConfig::temporarySubscriptions() const
{
    return d->temporarySubscriptions;
}

void KorviPubSubNodeConfig::setTemporarySubscriptions(std::optional<bool> temporarySubscriptions)
{
    d->temporarySubscriptions = temporarySubscriptions;
}

std::optional<bool> KorviPubSubNodeConfig::allowSubscriptions() const
{
    return d->allowSubscriptions;
}

void KorviPubSubNodeConfig::setAllowSubscriptions(std::optional<bool> allowSubscriptions)
{
    d->allowSubscriptions = allowSubscriptions;
}

// Strings have no separate absent state here: a title that was never set comes back as a null
// QString.
QString KorviPubSubNodeConfig::title() const
{
    return d->title;
}

void KorviPubSubNodeConfig::setTitle(const QString &title)
{
    d->title = title;
}

QString KorviPubSubNodeConfig::payloadType() const
{
    return d->payloadType;
}

void KorviPubSubNodeConfig::setPayloadType(const QString &payloadType)
{
    d->payloadType = payloadType;
}

QString KorviPubSubNodeConfig::formType() const
{
    return NodeConfigFormType.toString();
}

// Returns whether the field was taken. The non-const access to d copies a shared block before the
// field is looked at, so reading into one configuration leaves its copies alone.
bool KorviPubSubNodeConfig::parseField(const KorviDataForm::Field &field)
{
    return readFormField(Options, *d, field);
}

// The order of the setter calls does not matter: with a title set first and an access model
// second, "pubsub#access_model" is still written before "pubsub#title". Access to d is const here,
// so writing does not separate shared data.
void KorviPubSubNodeConfig::serializeForm(KorviDataForm &form) const
{
    writeFormFields(Options, *d, form);
}

// KorviPubSubManager::publishItem() puts the form of these options into the publish request. With
// the node configuration type it would not count as publish options there.
QString KorviPubSubPublishOptions::formType() const
{
    return PublishOptionsFormType.toString();
}
