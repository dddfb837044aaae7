// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataformbase.h"

#include <QSharedDataPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <variant>

class KorviPubSubNodeConfigPrivate;

// The configuration of a publish-subscribe node (XEP-0060, FORM_TYPE
// "http://jabber.org/protocol/pubsub#node_config") as typed options. Every option is unset until
// set, and only set options are written, so a partial configuration leaves the rest to the
// service. Fields of other vars are kept in unknownFields() and never written back.
class KORVICORE_EXPORT KorviPubSubNodeConfig : public KorviExtensibleDataFormBase
{
public:
    // Who may subscribe and retrieve items ("pubsub#access_model").
    enum class AccessModel : std::uint8_t {
        Open,
        Presence,
        Roster,
        Authorize,
        // "whitelist"
        Allowlist,
    };

    // Who may publish ("pubsub#publish_model").
    enum class PublishModel : std::uint8_t {
        Publishers,
        Subscribers,
        Open,
    };

    // Who may associate child nodes with a collection ("pubsub#children_association_policy").
    enum class ChildAssociationPolicy : std::uint8_t {
        All,
        Owners,
        // "whitelist"
        Allowlist,
    };

    // To whom replies to items go ("pubsub#itemreply").
    enum class ItemPublisher : std::uint8_t {
        Owner,
        Publisher,
    };

    enum class NodeType : std::uint8_t {
        Leaf,
        Collection,
    };

    // The message type of notifications ("pubsub#notification_type").
    enum class NotificationType : std::uint8_t {
        Normal,
        Headline,
    };

    // When the last item is sent to a subscriber ("pubsub#send_last_published_item").
    enum class SendLastItemType : std::uint8_t {
        Never,
        OnSub,
        OnSubAndPresence,
    };

    // The maximum number of items: not sent, a number, or the service's maximum ("max").
    struct Unset
    {
        bool operator==(const Unset &) const = default;
    };
    struct Max
    {
        bool operator==(const Max &) const = default;
    };
    using ItemLimit = std::variant<Unset, quint64, Max>;

    KorviPubSubNodeConfig();
    KorviPubSubNodeConfig(const KorviPubSubNodeConfig &);
    KorviPubSubNodeConfig(KorviPubSubNodeConfig &&) noexcept;
    ~KorviPubSubNodeConfig() override;
    KorviPubSubNodeConfig &operator=(const KorviPubSubNodeConfig &);
    KorviPubSubNodeConfig &operator=(KorviPubSubNodeConfig &&) noexcept;

    // A configuration read from the form when its FORM_TYPE is exactly
    // "http://jabber.org/protocol/pubsub#node_config"; nothing otherwise.
    static std::optional<KorviPubSubNodeConfig> fromDataForm(const KorviDataForm &form);

    std::optional<AccessModel> accessModel() const;
    void setAccessModel(std::optional<AccessModel> accessModel);

    // The XSL transformation of payloads into message bodies ("pubsub#body_xslt").
    QString bodyXslt() const;
    void setBodyXslt(const QString &bodyXslt);

    std::optional<ChildAssociationPolicy> childAssociationPolicy() const;
    void setChildAssociationPolicy(std::optional<ChildAssociationPolicy> policy);

    // Who may associate child nodes when the policy is the allowlist.
    QStringList childAssociationAllowlist() const;
    void setChildAssociationAllowlist(const QStringList &jids);

    // The child nodes of a collection ("pubsub#children").
    QStringList childNodes() const;
    void setChildNodes(const QStringList &childNodes);

    // The largest number of child nodes ("pubsub#children_max").
    std::optional<quint32> childNodesMax() const;
    void setChildNodesMax(std::optional<quint32> childNodesMax);

    // The collections the node belongs to ("pubsub#collection").
    QStringList collections() const;
    void setCollections(const QStringList &collections);

    // Whom to contact about the node ("pubsub#contact").
    QStringList contactJids() const;
    void setContactJids(const QStringList &contactJids);

    // The XSL transformation of payloads into data forms ("pubsub#dataform_xslt").
    QString dataFormXslt() const;
    void setDataFormXslt(const QString &dataFormXslt);

    // Whether notifications are sent ("pubsub#deliver_notifications").
    std::optional<bool> notificationsEnabled() const;
    void setNotificationsEnabled(std::optional<bool> enabled);

    // Whether notifications carry the payload ("pubsub#deliver_payloads").
    std::optional<bool> includePayloads() const;
    void setIncludePayloads(std::optional<bool> includePayloads);

    QString description() const;
    void setDescription(const QString &description);

    // Seconds after which items expire ("pubsub#item_expire").
    std::optional<quint32> itemExpiry() const;
    void setItemExpiry(std::optional<quint32> itemExpiry);

    std::optional<ItemPublisher> notificationItemPublisher() const;
    void setNotificationItemPublisher(std::optional<ItemPublisher> publisher);

    QString language() const;
    void setLanguage(const QString &language);

    ItemLimit maxItems() const;
    void setMaxItems(ItemLimit maxItems);

    // The largest payload in bytes ("pubsub#max_payload_size").
    std::optional<quint32> maxPayloadSize() const;
    void setMaxPayloadSize(std::optional<quint32> maxPayloadSize);

    std::optional<NodeType> nodeType() const;
    void setNodeType(std::optional<NodeType> nodeType);

    std::optional<NotificationType> notificationType() const;
    void setNotificationType(std::optional<NotificationType> notificationType);

    // Whether subscribers hear of configuration changes ("pubsub#notify_config").
    std::optional<bool> configNotificationsEnabled() const;
    void setConfigNotificationsEnabled(std::optional<bool> enabled);

    // Whether subscribers hear of the node's deletion ("pubsub#notify_delete").
    std::optional<bool> deleteNotificationsEnabled() const;
    void setDeleteNotificationsEnabled(std::optional<bool> enabled);

    // Whether subscribers hear of retractions ("pubsub#notify_retract").
    std::optional<bool> retractNotificationsEnabled() const;
    void setRetractNotificationsEnabled(std::optional<bool> enabled);

    // Whether owners hear of new subscriptions ("pubsub#notify_sub").
    std::optional<bool> subNotificationsEnabled() const;
    void setSubNotificationsEnabled(std::optional<bool> enabled);

    // Whether items are stored ("pubsub#persist_items").
    std::optional<bool> persistItems() const;
    void setPersistItems(std::optional<bool> persistItems);

    // Whether notifications go only to available subscribers ("pubsub#presence_based_delivery").
    std::optional<bool> presenceBasedNotifications() const;
    void setPresenceBasedNotifications(std::optional<bool> presenceBased);

    std::optional<PublishModel> publishModel() const;
    void setPublishModel(std::optional<PublishModel> publishModel);

    // Whether items go when the publisher goes offline ("pubsub#purge_offline").
    std::optional<bool> purgeWhenOffline() const;
    void setPurgeWhenOffline(std::optional<bool> purgeWhenOffline);

    // The roster groups allowed with the roster access model ("pubsub#roster_groups_allowed").
    QStringList allowedRosterGroups() const;
    void setAllowedRosterGroups(const QStringList &groups);

    std::optional<SendLastItemType> sendLastItem() const;
    void setSendLastItem(std::optional<SendLastItemType> sendLastItem);

    // Whether subscriptions end with the subscriber's presence ("pubsub#tempsub").
    std::optional<bool> temporarySubscriptions() const;
    void setTemporarySubscriptions(std::optional<bool> temporarySubscriptions);

    // Whether subscriptions are allowed ("pubsub#subscribe").
    std::optional<bool> allowSubscriptions() const;
    void setAllowSubscriptions(std::optional<bool> allowSubscriptions);

    QString title() const;
    void setTitle(const QString &title);

    // The payload type, usually the payload's namespace ("pubsub#type").
    QString payloadType() const;
    void setPayloadType(const QString &payloadType);

    QString formType() const override;

protected:
    // Takes a field of a known var that is not hidden; its value replaces the option, and a
    // value that cannot be read clears it.
    bool parseField(const KorviDataForm::Field &field) override;
    // Appends the set options in their fixed order; never the unknown fields.
    void serializeForm(KorviDataForm &form) const override;

private:
    QSharedDataPointer<KorviPubSubNodeConfigPrivate> d;
};

// Publish options (XEP-0060, FORM_TYPE "http://jabber.org/protocol/pubsub#publish-options"):
// the options of a node configuration sent with a publication as its preconditions.
class KORVICORE_EXPORT KorviPubSubPublishOptions : public KorviPubSubNodeConfig
{
public:
    QString formType() const override;
};
