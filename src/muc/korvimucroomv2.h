// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataform.h"
#include "korvierror.h"
#include "korvimessage.h"
#include "korvimuc.h"
#include "korvimucparticipant.h"
#include "korvimucroomconfig.h"
#include "korvimucroominfo.h"
#include "korvimucvoicerequest.h"
#include "korvipresence.h"
#include "korvitask.h"

#include <QBindable>
#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class KorviMucManagerV2;
class KorviMucManagerV2Private;

namespace Korvi::Private {
struct MucRoomData;
} // namespace Korvi::Private

namespace Korvi::Muc {

// A room's avatar, as kept in the room's vCard. It has no equality: a property holding one
// notifies on every write.
struct KORVICORE_EXPORT Avatar
{
    // The MIME type, e.g. "image/png".
    QString contentType;
    QByteArray data;
};

} // namespace Korvi::Muc

// The application's handle to one group chat room that a KorviMucManagerV2 tracks or tracked.
// Copies share the room's state with each other and with the manager, so a change shows in every
// copy at once. The state is offered as bindable values that follow the room's presences,
// messages and service discovery information.
//
// When the room session ends (the join failed, the room was left, the user was removed, the
// connection was lost) the handle shows the room as not joined, with its last subject, occupants
// and room information; a later join of the same room JID through the manager reuses the state,
// and every handle still held shows the new session.
//
// Handles come only from the manager: the results of its join and creation tasks and
// KorviMucManagerV2::findRoom(). There is no public constructor.
class KORVICORE_EXPORT KorviMucRoomV2
{
public:
    // The room JID, spelled as the application gave it to the manager when it first joined or
    // created the room (room JIDs are compared without regard to case).
    QString jid() const;
    // The manager that created the state; null once it is gone.
    KorviMucManagerV2 *manager() const;

    // The subject last announced by the room.
    QBindable<QString> subject() const;
    // The own nickname in the room.
    QBindable<QString> nickname() const;
    // True while the room is joined.
    QBindable<bool> joined() const;
    // One handle per occupant known (the own one included), in no particular order. A snapshot:
    // reading it does not make a binding depend on the occupants.
    QList<KorviMucParticipant> participants() const;
    // The own occupant: empty until the room has reflected the own presence, and again after the
    // session has ended. Reading it inside a binding makes the binding depend on it.
    std::optional<KorviMucParticipant> selfParticipant() const;

    // What the own role and affiliation allow: sending messages (participant or moderator),
    // changing the subject (moderator, or participant when the room lets occupants do it),
    // changing roles (moderator), changing affiliations (admin or owner) and configuring the room
    // (owner). All false while there is no own occupant. The room decides in the end: operations
    // are never refused locally.
    QBindable<bool> canSendMessages() const;
    QBindable<bool> canChangeSubject() const;
    QBindable<bool> canSetRoles() const;
    QBindable<bool> canSetAffiliations() const;
    QBindable<bool> canConfigureRoom() const;

    // The room's features from its service discovery information ("muc_nonanonymous",
    // "muc_public", "muc_membersonly", "muc_moderated", "muc_persistent",
    // "muc_passwordprotected"). isNonAnonymous also follows the status codes 172 and 173;
    // isPublic is true until the first information arrives.
    QBindable<bool> isNonAnonymous() const;
    QBindable<bool> isPublic() const;
    QBindable<bool> isMembersOnly() const;
    QBindable<bool> isModerated() const;
    QBindable<bool> isPersistent() const;
    QBindable<bool> isPasswordProtected() const;

    // The room information form of the room's service discovery information; empty until known.
    QBindable<std::optional<KorviMucRoomInfo>> roomInfo() const;
    // Taken from the room information; empty while it is not known.
    QBindable<QString> description() const;
    QBindable<QString> language() const;
    QBindable<QList<QString>> contactJids() const;
    QBindable<QList<QString>> avatarHashes() const;

    // The room avatar that was fetched; empty when none is known.
    QBindable<std::optional<Korvi::Muc::Avatar>> avatar() const;
    // The room configuration while it is watched.
    QBindable<std::optional<KorviMucRoomConfig>> roomConfig() const;

    // Watching the configuration: fetched now (for a room the manager tracks) and again whenever
    // the room announces a change. Turning it off keeps the last value.
    bool isWatchingRoomConfig() const;
    void setWatchRoomConfig(bool watch);
    // Watching the avatar: fetched from the room's vCard whenever the room's avatar hashes change,
    // and kept only when it matches one of them. Turning it off keeps the last value.
    bool isWatchingAvatar() const;
    void setWatchAvatar(bool watch);
    // Publishes a new room avatar in the room's vCard, or removes it (no value). The room decides
    // whether the user may; avatar() follows the room's own announcements.
    KorviTask<Korvi::EmptyResult> setAvatar(std::optional<Korvi::Muc::Avatar> avatar);

    // Sends a group chat message (to the room, of type groupchat, with an origin-id, also as its
    // id) and finishes when the room reflects it, refuses it (the stanza error), after 30 s, or
    // when the connection is lost. Fails at once when the room is not joined, or when a message
    // with the same origin-id is still waiting.
    KorviTask<Korvi::EmptyResult> sendMessage(KorviMessage message);
    // Sends a private message (type chat) to the occupant's current nickname; the result of the
    // send.
    KorviTask<Korvi::SendResult> sendPrivateMessage(const KorviMucParticipant &participant,
                                                    KorviMessage message);
    // Sends a message with only the subject, as sendMessage(). Besides the reflection, the room's
    // announcement of a subject from the user's own occupant while the change waits confirms it
    // (rooms such as Prosody announce the change instead of reflecting the request); a subject
    // that is already the room's succeeds at once, sending nothing. subject() changes when the
    // room announces the subject.
    KorviTask<Korvi::EmptyResult> setSubject(const QString &subject);
    // Changes the own nickname; finishes when the room confirms it (nickname() follows), refuses
    // it (the stanza error, e.g. a conflict), after 30 s, or when a newer change supersedes it.
    KorviTask<Korvi::EmptyResult> setNickname(const QString &nickname);
    // Sends the presence (status, availability, extensions as built) to the own occupant.
    KorviTask<Korvi::SendResult> setPresence(KorviPresence presence);
    // Leaves the room; finishes when the room confirms it, refuses it, after 30 s (the session
    // ends anyway), or when the connection is lost. Also for a room whose join is running.
    KorviTask<Korvi::EmptyResult> leave();

    // Moderation and affiliations. Each sends one request to the room (muc#admin) and finishes
    // with the room's answer: success, or the room's refusal with the stanza error. Nothing is
    // checked locally, not even whether the room is joined; the occupants' roles and affiliations
    // change when the room announces them in presences.
    //
    // Gives the occupant (by its current nickname) the role, e.g. Visitor to take its voice or
    // None to kick it.
    KorviTask<Korvi::EmptyResult> setRole(const KorviMucParticipant &participant,
                                          Korvi::Muc::Role role, const QString &reason = {});
    // Sends the items as they are (nick with role, jid with affiliation), all in one request.
    KorviTask<Korvi::EmptyResult> setRoles(const QList<Korvi::Muc::Item> &items);
    // Gives the user (a bare JID) the affiliation, e.g. Outcast to ban it.
    KorviTask<Korvi::EmptyResult> setAffiliation(const QString &jid,
                                                 Korvi::Muc::Affiliation affiliation,
                                                 const QString &reason = {});
    KorviTask<Korvi::EmptyResult> setAffiliations(const QList<Korvi::Muc::Item> &items);
    // The users that hold the affiliation, with the items exactly as the room lists them: in its
    // order, unfiltered, with whatever jid, nick, role, reason and actor they carry.
    KorviTask<std::variant<QList<Korvi::Muc::Item>, KorviError>>
    requestAffiliationList(Korvi::Muc::Affiliation affiliation);

    // Registration with the room, joined or not. The nickname the room reserves for the user,
    // empty when it names none.
    KorviTask<std::variant<QString, KorviError>> requestReservedNickname();
    // The room's registration form as received; fails with the room's error (a room that does
    // not allow registration) or "Server did not return a registration form.".
    KorviTask<std::variant<KorviDataForm, KorviError>> requestRegistrationForm();
    // Submits the form exactly as given (set its type to Submit when filling in the room's form).
    KorviTask<Korvi::EmptyResult> submitRegistration(const KorviDataForm &form);

    // Messages to the moderators and to invitees through the joined room ("Room is not joined."
    // otherwise, also while the room is being created); each finishes when the message is sent.
    //
    // Asks the moderators for voice (the participant role).
    KorviTask<Korvi::SendResult> requestVoice();
    // Answers a voice request received through KorviMucManagerV2::voiceRequestReceived(): sends it
    // back, with all its fields, granting or refusing voice.
    KorviTask<Korvi::SendResult> answerVoiceRequest(const KorviMucVoiceRequest &request,
                                                    bool allow);
    // Invites a user through the room (a mediated invitation); fill `to` and, if wanted,
    // `reason`: the room names the inviter.
    KorviTask<Korvi::SendResult> inviteUser(Korvi::Muc::Invite invite);

    // The room configuration (owner only: the room refuses others). Allowed while the room is
    // being created and when it is joined ("Room is not in Creating or Joined state." otherwise).
    // With `watch` the configuration watch is switched on as well; a watched room answers from
    // roomConfig() when it holds the configuration, or with the fetch that is running. Fails with
    // the room's error or "Server returned an invalid or missing muc#roomconfig form.".
    KorviTask<std::variant<KorviMucRoomConfig, KorviError>> requestRoomConfig(bool watch = false);
    // Submits the configuration (the options that are set). A room that this client created
    // (state Creating) is unlocked by it: it is then joined, and its information is fetched.
    KorviTask<Korvi::EmptyResult> setRoomConfig(const KorviMucRoomConfig &config);
    // Abandons a room that this client created and has not configured yet: the room is gone and
    // the session ends ("Room is not in Creating state." for any other room).
    KorviTask<Korvi::EmptyResult> cancelRoomCreation();
    // Destroys the joined room, telling the occupants the reason and an alternate venue (both may
    // be empty); the session ends when the room confirms.
    KorviTask<Korvi::EmptyResult> destroyRoom(const QString &reason = {},
                                              const QString &alternateJid = {});

private:
    friend struct Korvi::Private::MucHandleAccess;

    explicit KorviMucRoomV2(std::shared_ptr<Korvi::Private::MucRoomData> data);
    // The manager's private object while the manager exists and is registered.
    KorviMucManagerV2Private *managerPrivate() const;
    QString managerMissing() const;
    // The manager while it tracks this room joined, else null with the error text.
    KorviMucManagerV2Private *joinedRoomManager(QString &error) const;
    // Sends the message (type normal) to the joined room.
    KorviTask<Korvi::SendResult> sendToRoom(KorviMessage message);

    std::shared_ptr<Korvi::Private::MucRoomData> d;
};

Q_DECLARE_METATYPE(KorviMucRoomV2)
