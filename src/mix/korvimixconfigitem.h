// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataform.h"
#include "korviglobal.h"
#include "korvipubsubbaseitem.h"

#include <QDateTime>
#include <QFlags>
#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <optional>

class KorviMixConfigItemPrivate;

// The item of a MIX channel's configuration node, "urn:xmpp:mix:nodes:config" (XEP-0369): a data
// form of FORM_TYPE "urn:xmpp:mix:admin:0" naming the channel's owners and administrators, its
// end of life, the nodes it offers, which role may subscribe to or change each node, and a few
// policies. Unset roles and policies are not written.
//
// It also defines the channel nodes (Node) and the roles (Role) that all MIX classes use.
class KORVICORE_EXPORT KorviMixConfigItem : public KorviPubSubBaseItem
{
public:
    // The nodes of a channel, as flags. Each has a node name ("urn:xmpp:mix:nodes:messages" and
    // so on) used wherever a node is named on the wire.
    enum class Node {
        AllowedJids = 1,      // "urn:xmpp:mix:nodes:allowed"
        AvatarData = 2,       // "urn:xmpp:avatar:data"
        AvatarMetadata = 4,   // "urn:xmpp:avatar:metadata"
        BannedJids = 8,       // "urn:xmpp:mix:nodes:banned"
        Configuration = 16,   // "urn:xmpp:mix:nodes:config"
        Information = 32,     // "urn:xmpp:mix:nodes:info"
        JidMap = 64,          // "urn:xmpp:mix:nodes:jidmap"
        Messages = 128,       // "urn:xmpp:mix:nodes:messages"
        Participants = 256,   // "urn:xmpp:mix:nodes:participants"
        Presence = 512,       // "urn:xmpp:mix:nodes:presence"
    };
    Q_DECLARE_FLAGS(Nodes, Node)

    // Who may do something in a channel, with the form's wire values.
    enum class Role {
        Owner,         // "owners"
        Administrator, // "admins"
        Participant,   // "participants"
        Allowed,       // "allowed"
        Anyone,        // "anyone"
        Nobody,        // "nobody"
    };

    KorviMixConfigItem();
    KorviMixConfigItem(const KorviMixConfigItem &);
    KorviMixConfigItem(KorviMixConfigItem &&) noexcept;
    ~KorviMixConfigItem() override;
    KorviMixConfigItem &operator=(const KorviMixConfigItem &);
    KorviMixConfigItem &operator=(KorviMixConfigItem &&) noexcept;

    // The type of the data form itself. None (the default) writes no form at all: set Submit to
    // publish a new configuration.
    KorviDataForm::Type formType() const;
    void setFormType(KorviDataForm::Type formType);

    // "Last Change Made By". A null string is not written, an empty one is.
    QString lastEditorJid() const;
    void setLastEditorJid(const QString &lastEditorJid);

    // "Owner"
    QList<QString> ownerJids() const;
    void setOwnerJids(const QList<QString> &ownerJids);

    // "Administrator"
    QList<QString> administratorJids() const;
    void setAdministratorJids(const QList<QString> &administratorJids);

    // "End of Life": when the channel is deleted; written in UTC. Invalid for none.
    QDateTime channelDeletion() const;
    void setChannelDeletion(const QDateTime &channelDeletion);

    // "Nodes Present". Both avatar nodes are the one form value "avatar"; the configuration and
    // messages nodes have no value there and are not written.
    Nodes nodes() const;
    void setNodes(Nodes nodes);

    // "Messages Node Subscription"
    std::optional<Role> messagesSubscribeRole() const;
    void setMessagesSubscribeRole(std::optional<Role> role);
    // "Administrator Message Retraction Rights"
    std::optional<Role> messagesRetractRole() const;
    void setMessagesRetractRole(std::optional<Role> role);
    // "Presence Node Subscription"
    std::optional<Role> presenceSubscribeRole() const;
    void setPresenceSubscribeRole(std::optional<Role> role);
    // "Participants Node Subscription"
    std::optional<Role> participantsSubscribeRole() const;
    void setParticipantsSubscribeRole(std::optional<Role> role);
    // "Information Node Subscription"
    std::optional<Role> informationSubscribeRole() const;
    void setInformationSubscribeRole(std::optional<Role> role);
    // "Information Node Update Rights"
    std::optional<Role> informationUpdateRole() const;
    void setInformationUpdateRole(std::optional<Role> role);
    // "Allowed Node Subscription"
    std::optional<Role> allowedJidsSubscribeRole() const;
    void setAllowedJidsSubscribeRole(std::optional<Role> role);
    // "Banned Node Subscription"
    std::optional<Role> bannedJidsSubscribeRole() const;
    void setBannedJidsSubscribeRole(std::optional<Role> role);
    // "Configuration Node Access"
    std::optional<Role> configurationReadRole() const;
    void setConfigurationReadRole(std::optional<Role> role);
    // "Avatar Nodes Update Rights"
    std::optional<Role> avatarUpdateRole() const;
    void setAvatarUpdateRole(std::optional<Role> role);

    // "Mandatory Nicks"
    std::optional<bool> nicknameRequired() const;
    void setNicknameRequired(std::optional<bool> required);
    // "Participants Must Provide Presence"
    std::optional<bool> presenceRequired() const;
    void setPresenceRequired(std::optional<bool> required);
    // True when only participants may send presence to the channel. The form's field is "Open
    // Presence", which says the opposite: true there reads as false here, and the other way
    // round.
    std::optional<bool> onlyParticipantsPermittedToSubmitPresence() const;
    void setOnlyParticipantsPermittedToSubmitPresence(std::optional<bool> permitted);
    // "User Message Retraction"
    std::optional<bool> ownMessageRetractionPermitted() const;
    void setOwnMessageRetractionPermitted(std::optional<bool> permitted);
    // "Participation Addition by Invitation from Participant"
    std::optional<bool> invitationsPermitted() const;
    void setInvitationsPermitted(std::optional<bool> permitted);
    // "Private Messages"
    std::optional<bool> privateMessagesPermitted() const;
    void setPrivateMessagesPermitted(std::optional<bool> permitted);

    // True for an "item" without payload, or whose payload is a data form with the FORM_TYPE
    // "urn:xmpp:mix:admin:0".
    static bool isItem(const QDomElement &itemElement);

protected:
    // Reads the form (every field reset first); unknown fields and values are passed over.
    void parsePayload(const QDomElement &payloadElement) override;
    // Writes the form with the fields that have a value; nothing when formType() is None.
    void serializePayload(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviMixConfigItemPrivate> d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(KorviMixConfigItem::Nodes)
