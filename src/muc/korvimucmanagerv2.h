// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvierror.h"
#include "korvimessage.h"
#include "korvimessagehandler.h"
#include "korvimuc.h"
#include "korvimucparticipant.h"
#include "korvimucroomv2.h"
#include "korvimucvoicerequest.h"
#include "korvitask.h"

#include <QBindable>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

class KorviMucManagerV2Private;

namespace Korvi::Muc {

// Why an occupant left a room, or why the user was removed from one.
enum class LeaveReason {
    // The occupant left on its own.
    Left,
    // Status 307.
    Kicked,
    // Status 301.
    Banned,
    // Status 321: removed because of an affiliation change.
    AffiliationChanged,
    // Status 322: removed because the room became members-only.
    MembersOnly,
    // The room was destroyed.
    RoomDestroyed,
    // Status 332: the service shut down.
    ServiceShutdown,
    // Status 333: a technical error in the service.
    TechnicalError,
    // The self-ping found that the user is no longer an occupant.
    SelfPingFailed,
};

} // namespace Korvi::Muc

Q_DECLARE_METATYPE(Korvi::Muc::LeaveReason)

// Multi-user chat (XEP-0045) in the task-based style: every room operation returns a KorviTask,
// and the state of a room is a set of bindable values on KorviMucRoomV2 handles.
//
// The manager finds the MUC services of the own server (mucServices()), joins rooms (joinRoom()),
// keeps one state record per room session, follows the presences and messages of the rooms it
// tracks and their service discovery information, and pings the own occupant of a
// joined room that has been silent for selfPingSilenceThreshold() (XEP-0410), so that a room that
// lost the user is noticed: a ping unanswered for 30 s counts as failed, and when the pings keep
// failing the room is given up with removedFromRoom(SelfPingFailed). When the connection ends and
// the session cannot be resumed (a logout, a stream error, a stream the server closed, a lost
// connection without stream management or whose resumption the server refused), every room
// session ends and every waiting room task fails with "Disconnected from server.".
//
// Add it to the client after the KorviDiscoveryManager, which it requires; it is not one of the
// client's default managers. Until it is added, its operations fail with "The MUC manager is not
// registered with a client.". Room JIDs are compared without regard to case, as servers compare
// them; signals and handles name a room as the application spelled it when it joined.
class KORVICORE_EXPORT KorviMucManagerV2 : public KorviClientExtension, public KorviMessageHandler
{
    Q_OBJECT

public:
    KorviMucManagerV2();
    ~KorviMucManagerV2() override;

    // "http://jabber.org/protocol/muc"
    QList<QString> discoveryFeatures() const override;

    // The JIDs of the own server's MUC services, as the discovery manager finds them.
    QBindable<QList<QString>> mucServices() const;
    // True once the server's services have been examined.
    QBindable<bool> mucServicesLoaded() const;

    // The silence after which a joined room is self-pinged; 5 minutes by default, 0 switches the
    // self-ping off.
    std::chrono::milliseconds selfPingSilenceThreshold() const;
    void setSelfPingSilenceThreshold(std::chrono::milliseconds threshold);

    using RoomResult = std::variant<KorviMucRoomV2, KorviError>;

    // Joins the room `jid` (its bare JID, in any case) as `nickname`, with an optional history
    // request and the room password. Finishes with the handle once the room has sent its
    // occupants, its history (also reported through roomHistoryReceived()) and its subject; a
    // room that is already joined is returned at once. Fails with the room's refusal ("Cannot
    // join MUC: " and the room's KorviStanza::Error), on a room that had to be created by the join
    // ("Room does not exist.", carrying a KorviStanza::Error of condition item-not-found; the
    // creation is cancelled), after 30 s, or when the connection is lost; at once with the
    // client's "Not connected" while it is logged out. A join that fails after the presence went
    // out leaves the room again, so that the user is not left seated in it.
    KorviTask<RoomResult> joinRoom(const QString &jid, const QString &nickname);
    KorviTask<RoomResult> joinRoom(const QString &jid, const QString &nickname,
                                   std::optional<Korvi::Muc::HistoryOptions> history,
                                   const QString &password);

    // Asks the MUC service `service` for the name of a room that does not exist yet (XEP-0307)
    // and finishes with that room's JID (name@service). Fails with the service's error, or with
    // "MUC service did not return a unique room name." when its answer holds none.
    KorviTask<std::variant<QString, KorviError>> requestUniqueRoomName(QString service);
    // Creates the room `jid` and enters it as `nickname`. Finishes with the handle once the room
    // has confirmed the creation and sent its configuration form: the room is then locked (state
    // Creating, joined() false) until KorviMucRoomV2::setRoomConfig() unlocks it or
    // KorviMucRoomV2::cancelRoomCreation() abandons it. Fails with "Room already exists." (a
    // KorviStanza::Error of condition conflict) when the service entered the user into an
    // existing room (which is left again), with the room's refusal, when the room's
    // configuration form cannot be fetched, after 30 s (also when the form never comes: the
    // locked room is left), or when the connection is lost; at once while logged out.
    KorviTask<RoomResult> createRoomAtJid(const QString &jid, const QString &nickname);
    // Creates a room on `service` named `name` (used as given, even when empty), or with a name
    // from requestUniqueRoomName() when `name` holds no value; when the service cannot give one,
    // a random UUID is the name. Otherwise as createRoomAtJid().
    KorviTask<RoomResult> createRoom(QString service, QString nickname,
                                     std::optional<QString> name);

    // A handle on the room with this JID (in any case): a tracked room, or one whose session has
    // ended while the application still holds a handle on it.
    std::optional<KorviMucRoomV2> findRoom(const QString &jid);

    // Declines a mediated invitation through the room `to`; `decline.to` names the inviter.
    KorviTask<Korvi::SendResult> declineInvitation(const QString &to, Korvi::Muc::Decline decline);
    // Sends a direct invitation (XEP-0249) to the user `to` inside `message`, which keeps what the
    // caller put into it (a body, say).
    KorviTask<Korvi::SendResult> sendDirectInvitation(const QString &to,
                                                      Korvi::Muc::DirectInvitation invitation,
                                                      KorviMessage message);

    // Takes the group chat messages of tracked rooms, invitations and the rooms' own notices.
    bool handleMessage(const KorviMessage &message) override;

Q_SIGNALS:
    // An occupant entered a joined room (occupants present when joining are not reported).
    void participantJoined(const QString &roomJid, const KorviMucParticipant &participant);
    // Another occupant left or was removed.
    void participantLeft(const QString &roomJid, const KorviMucParticipant &participant,
                         Korvi::Muc::LeaveReason reason);
    // The room removed the user (a kick, a ban, a destruction: told by the own occupant's
    // unavailable presence, with or without status 110), or the self-ping found the user gone;
    // `destroy` tells of a destruction with its reason and alternate venue. The session has not
    // ended yet while the slots run; the manager may be deleted from them.
    void removedFromRoom(const QString &roomJid, Korvi::Muc::LeaveReason reason,
                         const std::optional<Korvi::Muc::Destroy> &destroy);
    // The history the room sent while it was being joined, in order of arrival, before the join
    // task finishes.
    void roomHistoryReceived(const QString &roomJid, const QList<KorviMessage> &messages);
    // Every group chat message of a joined room, reflections of the own messages included.
    void messageReceived(const QString &roomJid, const KorviMessage &message);
    // The room forwards a visitor's request for voice (answer it with
    // KorviMucRoomV2::answerVoiceRequest()).
    void voiceRequestReceived(const QString &roomJid, const KorviMucVoiceRequest &request);
    // A mediated invitation to the room, with the room's password if it gave one.
    void invitationReceived(const QString &roomJid, const Korvi::Muc::Invite &invite,
                            const QString &password);
    // An invitee declined a mediated invitation sent through the room.
    void invitationDeclined(const QString &roomJid, const Korvi::Muc::Decline &decline);
    // A direct invitation (XEP-0249) from `from` (a full JID), inside `message`.
    void directInvitationReceived(const Korvi::Muc::DirectInvitation &invitation,
                                  const QString &from, const KorviMessage &message);

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    std::unique_ptr<KorviMucManagerV2Private> d;

    friend class KorviMucManagerV2Private;
};
