// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvierror.h"
#include "korviglobal.h"
#include "korvimixconfigitem.h"
#include "korvimixinfoitem.h"
#include "korvimixinvitation.h"
#include "korvimixparticipantitem.h"
#include "korvipubsubeventhandler.h"
#include "korvitask.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <chrono>
#include <memory>
#include <variant>

class KorviMixIq;
class KorviMixManagerPrivate;

// Mediated Information eXchange (XEP-0369, with XEP-0405 and XEP-0407): the MIX services of the
// own server, whether the server lets the account take part in channels and archives their
// messages, the administration of channels (create, list, describe, configure, delete), taking
// part in channels (join, nickname, subscriptions, invitations, leave), their participants and
// access lists, and the channels' notifications as signals.
//
// Needs a KorviDiscoveryManager and a KorviPubSubManager added to the client before it; with a
// KorviAccountMigrationManager (and the client's KorviRosterManager) added before it, the joined
// channels with the own nicknames go into account exports and are joined again on import. The
// operations fail at once with an error naming what is missing when the manager is not
// registered with a client or the client lacks one of them. Each operation sends one request and
// finishes with the answer turned into a value, or with the error of the request unchanged; it
// emits no signal, and the manager only notes the channel it names (see the notifications). A
// pending operation does not depend on the manager: it finishes with its answer also when the
// manager is gone by then.
//
// The manager, or the client with it, may be deleted from any of its signals; a notification of
// several items then reports none after the slot that deleted it.
class KORVICORE_EXPORT KorviMixManager : public KorviClientExtension, public KorviPubSubEventHandler
{
    Q_OBJECT
    Q_PROPERTY(Support participantSupport READ participantSupport NOTIFY
                   participantSupportChanged)
    Q_PROPERTY(Support messageArchivingSupport READ messageArchivingSupport NOTIFY
                   messageArchivingSupportChanged)
    Q_PROPERTY(QList<KorviMixManager::Service> services READ services NOTIFY servicesChanged)

public:
    // What the own server announces.
    enum class Support {
        // Not known yet: not asked, a new session is being examined, or the question failed.
        Unknown,
        Unsupported,
        Supported,
    };
    Q_ENUM(Support)

    // One MIX service of the own server.
    struct Service
    {
        QString jid;
        // "urn:xmpp:mix:core:1#searchable"
        bool channelsSearchable = false;
        // "urn:xmpp:mix:core:1#create-channel"
        bool channelCreationAllowed = false;

        bool operator==(const Service &other) const = default;
    };

    // The own participation in a channel, as the channel confirmed a join.
    struct Participation
    {
        // The stable id the channel gave the account; the roster's channel annotation and the
        // participants node name it too.
        QString participantId;
        QString nickname;
        // The nodes the account is subscribed to now (the channel may grant fewer than asked).
        KorviMixConfigItem::Nodes subscriptions;
    };

    // A subscription change as the channel made it.
    struct Subscription
    {
        KorviMixConfigItem::Nodes additions;
        KorviMixConfigItem::Nodes removals;
    };

    template<typename T> using Result = std::variant<T, KorviError>;

    KorviMixManager();
    ~KorviMixManager() override;

    // "urn:xmpp:mix:core:1"
    QList<QString> discoveryFeatures() const override;

    // Whether the own server lets the account join channels through it ("urn:xmpp:mix:pam:2").
    // Asked at the start of every session that is not resumed (Unknown until the answer).
    Support participantSupport() const;
    // Whether the own server archives the messages of joined channels
    // ("urn:xmpp:mix:pam:2#archive"), asked together with participantSupport().
    Support messageArchivingSupport() const;
    // The MIX services of the own server ("conference"/"mix" with "urn:xmpp:mix:core:1"), as the
    // discovery manager finds them at every new session: empty until then, and emptied and
    // filled again at each new session.
    QList<Service> services() const;

    // Channel administration

    // Creates a channel on the service, with the given id or, for an empty one, an id the
    // service chooses: the new channel's JID.
    KorviTask<Result<QString>> createChannel(const QString &serviceJid, const QString &channelId);
    // The JIDs of the service's channels (its disco#items, cached), in the service's order.
    KorviTask<Result<QList<QString>>> requestChannelJids(const QString &serviceJid);
    // The nodes the channel has (its disco#items of the node "mix", cached).
    KorviTask<Result<KorviMixConfigItem::Nodes>> requestChannelNodes(const QString &channelJid);
    // The channel's configuration: the first item of its configuration node.
    KorviTask<Result<KorviMixConfigItem>> requestChannelConfiguration(const QString &channelJid);
    // Replaces the configuration: publishes the item as a submitted form.
    KorviTask<Result<Korvi::Success>> updateChannelConfiguration(const QString &channelJid,
                                                                 KorviMixConfigItem configuration);
    // The channel's information: the first item of its information node.
    KorviTask<Result<KorviMixInfoItem>> requestChannelInformation(const QString &channelJid);
    // Replaces the information: publishes the item as a submitted form.
    KorviTask<Result<Korvi::Success>> updateChannelInformation(const QString &channelJid,
                                                               KorviMixInfoItem information);
    // Destroys the channel at its service (the JID's domain), naming it by its local part; a JID
    // without local part fails without sending anything.
    KorviTask<Result<Korvi::Success>> deleteChannel(const QString &channelJid);

    // Taking part in channels. Joining and leaving go through the own server (the account's bare
    // JID), the other requests straight to the channel.

    // Joins the channel under the nickname, subscribing to the nodes.
    KorviTask<Result<Participation>> joinChannel(const QString &channelJid, const QString &nickname,
                                                 KorviMixConfigItem::Nodes nodes);
    // Joins the channel the invitation names, presenting the invitation when it has a token.
    KorviTask<Result<Participation>> joinChannel(const KorviMixInvitation &invitation,
                                                 const QString &nickname,
                                                 KorviMixConfigItem::Nodes nodes);
    // Changes the own nickname: the nickname the channel assigned.
    KorviTask<Result<QString>> updateNickname(const QString &channelJid, const QString &nickname);
    // Subscribes to and unsubscribes from nodes: what the channel did.
    KorviTask<Result<Subscription>> updateSubscriptions(const QString &channelJid,
                                                        KorviMixConfigItem::Nodes additions,
                                                        KorviMixConfigItem::Nodes removals);
    // Asks the channel for an invitation of another user, to be sent to them.
    KorviTask<Result<KorviMixInvitation>> requestInvitation(const QString &channelJid,
                                                           const QString &inviteeJid);
    KorviTask<Result<Korvi::Success>> leaveChannel(const QString &channelJid);

    // The channel's participants (one request; further result pages are not fetched).
    KorviTask<Result<QList<KorviMixParticipantItem>>> requestParticipants(const QString &channelJid);

    // Access lists: the JIDs allowed into the channel and those banned from it. Adding or
    // removing a JID that is empty or does not read as a JID fails without sending anything.
    KorviTask<Result<QList<QString>>> requestAllowedJids(const QString &channelJid);
    KorviTask<Result<Korvi::Success>> allowJid(const QString &channelJid, const QString &jid);
    KorviTask<Result<Korvi::Success>> disallowJid(const QString &channelJid, const QString &jid);
    // Empties the allowed list.
    KorviTask<Result<Korvi::Success>> disallowAllJids(const QString &channelJid);
    KorviTask<Result<QList<QString>>> requestBannedJids(const QString &channelJid);
    KorviTask<Result<Korvi::Success>> banJid(const QString &channelJid, const QString &jid);
    KorviTask<Result<Korvi::Success>> unbanJid(const QString &channelJid, const QString &jid);
    // Empties the banned list.
    KorviTask<Result<Korvi::Success>> unbanAllJids(const QString &channelJid);

    // How long an account import waits for each join (30 s by default); a channel that does
    // not answer in time is reported through KorviAccountMigrationManager::errorOccurred and the
    // import goes on.
    std::chrono::milliseconds importJoinTimeout() const;
    void setImportJoinTimeout(std::chrono::milliseconds timeout);

    // Takes the notifications of a channel's configuration, information, allowed, banned and
    // participants nodes, sent from the bare JID of a channel the manager knows, and emits the
    // signals below.
    bool handlePubSubEvent(const QDomElement &element, const QString &pubSubService,
                           const QString &nodeName) override;

Q_SIGNALS:
    void participantSupportChanged();
    void messageArchivingSupportChanged();
    void servicesChanged();

    // Channel notifications. `channelJid` is the entity that sent the notification (a channel's
    // bare JID). They are taken only from channels the manager knows: those in the roster as MIX
    // channels, and those an operation of this manager named (joined, being joined, asked
    // about). Notifications of nodes of the same names from any other JID, a contact's PEP
    // for one, are left to other handlers.
    //
    // The configuration node published a new configuration.
    void channelConfigurationUpdated(const QString &channelJid,
                                     const KorviMixConfigItem &configuration);
    // The information node published new information.
    void channelInformationUpdated(const QString &channelJid, const KorviMixInfoItem &information);
    // A JID was added to the allowed list.
    void jidAllowed(const QString &channelJid, const QString &jid);
    // The allowed list was deleted: everybody is allowed.
    void allJidsAllowed(const QString &channelJid);
    // A JID was removed from the allowed list.
    void jidDisallowed(const QString &channelJid, const QString &jid);
    // The allowed list was emptied: nobody is allowed.
    void allJidsDisallowed(const QString &channelJid);
    // A JID was added to the banned list.
    void jidBanned(const QString &channelJid, const QString &jid);
    // A JID was removed from the banned list.
    void jidUnbanned(const QString &channelJid, const QString &jid);
    // The banned list was emptied or deleted.
    void allJidsUnbanned(const QString &channelJid);
    // A participant joined or changed, for instance its nickname.
    void participantReceived(const QString &channelJid, const KorviMixParticipantItem &participant);
    // The participant with this id left.
    void participantLeft(const QString &channelJid, const QString &participantId);
    // The participants node was emptied or deleted: the channel is gone.
    void channelDeleted(const QString &channelJid);

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    // The join request through the own server.
    KorviMixIq prepareJoinIq(const QString &channelJid, const QString &nickname,
                             KorviMixConfigItem::Nodes nodes) const;
    KorviTask<Result<Participation>> joinChannel(KorviMixIq &&iq);
    // The ids of the node's items, and the publication of one item without payload.
    KorviTask<Result<QList<QString>>> requestJids(const QString &channelJid, const QString &node);
    KorviTask<Result<Korvi::Success>> addJidToNode(const QString &channelJid, const QString &node,
                                                   const QString &jid);

    friend class KorviMixManagerPrivate;
    std::unique_ptr<KorviMixManagerPrivate> d;
};

Q_DECLARE_METATYPE(KorviMixManager::Service)
