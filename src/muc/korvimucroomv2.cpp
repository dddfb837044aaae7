// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucroomv2.h"

#include "korviclient.h"
#include "korviiq_p.h"
#include "korvimuc_p.h"
#include "korvimucmanagerv2.h"
#include "korvimucmanagerv2_p.h"
#include "korvimucroomdata_p.h"
#include "korviutils.h"
#include "korvivcardiq.h"

#include <QPointer>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Turns calls on a room handle into stanzas sent through the manager's client, and offers the
// room's state as bindable properties. The handle holds only a shared pointer to the room data, so
// its copies see the same properties, pending promises and timers. Operations first resolve the
// manager's private object, then check the room state where they depend on it, and report a failed
// check through a task that is already finished. Sending a message, changing the nickname and
// leaving store a promise and a timer in the room data; other operations return the client's task
// or wrap it in a coroutine that converts the answer or reports success to the manager.
KorviMucRoomV2::KorviMucRoomV2(std::shared_ptr<MucRoomData> data)
    : d(std::move(data))
{ }

QString KorviMucRoomV2::jid() const
{
    return d->jid;
}

KorviMucManagerV2 *KorviMucRoomV2::manager() const
{
    return d->manager;
}

QList<KorviMucParticipant> KorviMucRoomV2::participants() const
{
    QList<KorviMucParticipant> participants;
    // The cast converts to the signed size type that QList uses; reserving first avoids
    // reallocation while the handles are appended.
    participants.reserve(qsizetype(d->participants.size()));
    for (const auto &[nickname, participant] : d->participants) {
        participants.append(MucHandleAccess::participant(participant));
    }
    return participants;
}

std::optional<KorviMucParticipant> KorviMucRoomV2::selfParticipant() const
{
    // Reading through value() registers the dependency when this runs inside a binding. The
    // pointer is read once, so the test and the handle refer to the same occupant.
    if (auto participant = d->selfParticipant.value()) {
        return MucHandleAccess::participant(std::move(participant));
    }
    return std::nullopt;
}

// A QBindable refers to the property without owning it. The room data must therefore stay alive,
// through a handle or the manager, while the bindable is in use; this holds for the other bindable
// getters too.
QBindable<QString> KorviMucRoomV2::subject() const
{
    return readOnlyBindable(d->subject);
}

QBindable<QString> KorviMucRoomV2::nickname() const
{
    return readOnlyBindable(d->nickname);
}

QBindable<bool> KorviMucRoomV2::joined() const
{
    return readOnlyBindable(d->joined);
}

QBindable<bool> KorviMucRoomV2::canSendMessages() const
{
    return readOnlyBindable(d->canSendMessages);
}

QBindable<bool> KorviMucRoomV2::canChangeSubject() const
{
    return readOnlyBindable(d->canChangeSubject);
}

QBindable<bool> KorviMucRoomV2::canSetRoles() const
{
    return readOnlyBindable(d->canSetRoles);
}

QBindable<bool> KorviMucRoomV2::canSetAffiliations() const
{
    return readOnlyBindable(d->canSetAffiliations);
}

QBindable<bool> KorviMucRoomV2::canConfigureRoom() const
{
    return readOnlyBindable(d->canConfigureRoom);
}

QBindable<bool> KorviMucRoomV2::isNonAnonymous() const
{
    return readOnlyBindable(d->isNonAnonymous);
}

QBindable<bool> KorviMucRoomV2::isPublic() const
{
    return readOnlyBindable(d->isPublic);
}

QBindable<bool> KorviMucRoomV2::isMembersOnly() const
{
    return readOnlyBindable(d->isMembersOnly);
}

QBindable<bool> KorviMucRoomV2::isModerated() const
{
    return readOnlyBindable(d->isModerated);
}

QBindable<bool> KorviMucRoomV2::isPersistent() const
{
    return readOnlyBindable(d->isPersistent);
}

QBindable<bool> KorviMucRoomV2::isPasswordProtected() const
{
    return readOnlyBindable(d->isPasswordProtected);
}

QBindable<std::optional<KorviMucRoomInfo>> KorviMucRoomV2::roomInfo() const
{
    return readOnlyBindable(d->roomInfo);
}

QBindable<QString> KorviMucRoomV2::description() const
{
    return readOnlyBindable(d->description);
}

QBindable<QString> KorviMucRoomV2::language() const
{
    return readOnlyBindable(d->language);
}

QBindable<QList<QString>> KorviMucRoomV2::contactJids() const
{
    return readOnlyBindable(d->contactJids);
}

QBindable<QList<QString>> KorviMucRoomV2::avatarHashes() const
{
    return readOnlyBindable(d->avatarHashes);
}

QBindable<std::optional<Korvi::Muc::Avatar>> KorviMucRoomV2::avatar() const
{
    return readOnlyBindable(d->avatar);
}

QBindable<std::optional<KorviMucRoomConfig>> KorviMucRoomV2::roomConfig() const
{
    return readOnlyBindable(d->roomConfig);
}

// Switches and operations

namespace {

// For failures detected on this side rather than reported by the room: the second member stays
// empty and only the text explains what happened.
KorviError plainError(const QString &description)
{
    return KorviError {description, {}};
}

// Callers name the result type because it cannot be deduced from the text. It must be
// constructible from KorviError, as the result variants here are. The task is ready at once, so a
// local failure reaches the caller the same way as a late one.
template<typename T> KorviTask<T> failed(const QString &description)
{
    return makeReadyTask(T(plainError(description)));
}

} // namespace

// Meaningful only after managerPrivate() has returned null: if the manager still exists then, the
// client must be what is missing.
QString KorviMucRoomV2::managerMissing() const
{
    return d->manager ? u"The MUC manager is not registered with a client."_s
                      : u"The MUC manager no longer exists."_s;
}

KorviMucManagerV2Private *KorviMucRoomV2::managerPrivate() const
{
    auto *manager = d->manager.data();
    // Null covers both a destroyed manager and one without a client. A caller that got a pointer
    // can therefore use manager->q->client() straight away without testing it again.
    return manager && manager->client() ? KorviMucManagerV2Private::get(manager) : nullptr;
}

bool KorviMucRoomV2::isWatchingRoomConfig() const
{
    return d->watchRoomConfig;
}

void KorviMucRoomV2::setWatchRoomConfig(bool watch)
{
    if (!watch) {
        // A running fetch still stores what it brings.
        d->watchRoomConfig = false;
        return;
    }
    // Switching on a watch that is already on starts no second fetch.
    if (d->watchRoomConfig) {
        return;
    }
    d->watchRoomConfig = true;
    // The tracked object is compared with this handle's own data, not just looked up by JID. If
    // the room is not tracked, the flag stays set but nothing is requested now.
    if (auto *manager = managerPrivate(); manager && manager->trackedRoom(d->jid) == d.get()) {
        manager->fetchRoomConfig(d->jid);
    }
}

bool KorviMucRoomV2::isWatchingAvatar() const
{
    return d->watchAvatar;
}

void KorviMucRoomV2::setWatchAvatar(bool watch)
{
    if (!watch) {
        d->watchAvatar = false;
        return;
    }
    if (d->watchAvatar) {
        return;
    }
    // Taken before the flag changes, so the decision below rests on what was known when the watch
    // was switched on. A fetch starts here only if the information is known, no fetch is running
    // and the avatar is outdated. Turning the watch off and on again with an up-to-date avatar
    // thus requests nothing.
    const bool infoKnown = d->roomInfo.value().has_value();
    d->watchAvatar = true;
    // Otherwise the room information, or the end of the running fetch, brings the avatar.
    if (infoKnown && !d->avatarFetchInFlight && d->avatarOutdated) {
        if (auto *manager = managerPrivate()) {
            manager->fetchAvatar(d->jid);
        }
    }
}

KorviTask<Korvi::EmptyResult> KorviMucRoomV2::setAvatar(std::optional<Korvi::Muc::Avatar> avatar)
{
    auto *manager = managerPrivate();
    if (!manager) {
        return failed<Korvi::EmptyResult>(managerMissing());
    }
    // The room state is not checked, so the request also goes out for a room that is not joined.
    // The stored avatar is not touched here either.
    KorviVCardIq iq(d->jid);
    iq.setType(KorviIq::Set);
    // An empty vCard removes the avatar.
    if (avatar) {
        iq.setPhotoType(avatar->contentType);
        iq.setPhoto(avatar->data);
    }
    return manager->q->client()->sendGenericIq(std::move(iq));
}

KorviTask<Korvi::EmptyResult> KorviMucRoomV2::sendMessage(KorviMessage message)
{
    auto *manager = managerPrivate();
    if (!manager) {
        return failed<Korvi::EmptyResult>(managerMissing());
    }
    if (d->state != MucRoomData::Joined) {
        return failed<Korvi::EmptyResult>(u"Room is not joined."_s);
    }
    // The recipient and type set by the caller are overwritten, so a message prepared for another
    // address still goes to this room.
    message.setTo(d->jid);
    message.setType(KorviMessage::GroupChat);
    if (message.originId().isEmpty()) {
        message.setOriginId(KorviUtils::generateStanzaUuid());
    }
    const auto originId = message.originId();
    // This must come before the map access below: operator[] would return the existing record, and
    // its timer would be replaced while the first sender is still waiting.
    if (d->pendingMessages.contains(originId)) {
        return failed<Korvi::EmptyResult>(u"A message with this origin-id is already pending."_s);
    }
    // A room's error reply may carry only the id: it finds the record all the same.
    message.setId(originId);
    // The record, its task and its timer are set up before the message is sent, so the pending
    // entry already exists whatever the send sets off.
    auto &record = d->pendingMessages[originId];
    auto task = record.promise.task();
    record.timer = makeMucTimer();
    // The callback carries the JID and origin-id by value and not a reference to the record, which
    // may have been removed from the map by the time the timer fires.
    manager->startOperationTimer(*record.timer, [manager, jid = d->jid, originId] {
        manager->onMessageTimeout(jid, originId);
    });
    // A failed write shows as the time-out or the connection loss.
    manager->q->client()->send(std::move(message));
    return task;
}

KorviTask<Korvi::SendResult>
KorviMucRoomV2::sendPrivateMessage(const KorviMucParticipant &participant, KorviMessage message)
{
    auto *manager = managerPrivate();
    if (!manager) {
        return failed<Korvi::SendResult>(managerMissing());
    }
    if (d->state != MucRoomData::Joined) {
        return failed<Korvi::SendResult>(u"Room is not joined."_s);
    }
    // An occupant is addressed as the room JID plus "/" and the nickname, for example "/anna"
    // after the room's JID. The nickname is read at call time, so an earlier rename is taken into
    // account.
    message.setTo(d->jid + u'/' + participant.nickname().value());
    message.setType(KorviMessage::Chat);
    return manager->q->client()->send(std::move(message));
}

KorviTask<Korvi::EmptyResult> KorviMucRoomV2::setSubject(const QString &subject)
{
    // A room announces nothing when the subject does not change (Prosody does so).
    if (managerPrivate() && d->state == MucRoomData::Joined && d->subject.value() == subject) {
        // Reached only with a usable manager and a joined room. Otherwise even an unchanged
        // subject falls through to sendMessage(), which then returns the fitting error instead of
        // success.
        return makeReadyTask(Korvi::EmptyResult(Korvi::Success()));
    }
    KorviMessage message;
    message.setSubject(subject);
    // Generated here instead of leaving it to sendMessage(), because the id is needed afterwards
    // to find the pending record.
    const auto originId = KorviUtils::generateStanzaUuid();
    message.setOriginId(originId);
    auto task = sendMessage(std::move(message));
    // There is no record if sendMessage() refused the message, and the returned task then already
    // holds the error.
    if (const auto it = d->pendingMessages.find(originId); it != d->pendingMessages.end()) {
        it->second.subject = subject;
        // Numbers the subject changes in the order they were requested: with the counter at 4, two
        // changes in a row get 5 and 6, so the newer one can be told from the older.
        it->second.subjectOrder = ++d->lastSubjectChange;
    }
    return task;
}

KorviTask<Korvi::EmptyResult> KorviMucRoomV2::setNickname(const QString &nickname)
{
    auto *manager = managerPrivate();
    if (!manager) {
        return failed<Korvi::EmptyResult>(managerMissing());
    }
    if (d->state != MucRoomData::Joined) {
        return failed<Korvi::EmptyResult>(u"Room is not joined."_s);
    }
    if (nickname.isEmpty()) {
        return failed<Korvi::EmptyResult>(u"Nickname must not be empty."_s);
    }
    // The older promise is taken out now but finished only at the end. Finishing it can resume its
    // waiter, which may call back into this room; by then the new promise, presence and timer are
    // all in place.
    auto superseded = std::exchange(d->pendingNicknameChange, std::nullopt);
    // The timeout callback knows only the room JID, not which change it belongs to. An old timer
    // left running could therefore time out the new change.
    d->nicknameChangeTimer.reset();
    auto &promise = d->pendingNicknameChange.emplace();
    auto task = promise.task();

    KorviPresence presence;
    // A nickname change is requested by sending presence to the room JID with the new nickname as
    // its resource. nickname() is not changed here.
    presence.setTo(d->jid + u'/' + nickname);
    manager->q->client()->send(std::move(presence));
    d->nicknameChangeTimer = makeMucTimer();
    manager->startOperationTimer(*d->nicknameChangeTimer, [manager, jid = d->jid] {
        manager->onNicknameChangeTimeout(jid);
    });
    // A room whose nickname is changing is not self-pinged.
    manager->replanSelfPing();
    if (superseded) {
        superseded->finish(
            Korvi::EmptyResult(plainError(u"Superseded by a new nickname change request."_s)));
    }
    return task;
}

KorviTask<Korvi::SendResult> KorviMucRoomV2::setPresence(KorviPresence presence)
{
    auto *manager = managerPrivate();
    if (!manager) {
        return failed<Korvi::SendResult>(managerMissing());
    }
    if (d->state != MucRoomData::Joined) {
        return failed<Korvi::SendResult>(u"Room is not joined."_s);
    }
    // The current nickname is used because the room would take presence sent to a different one as
    // a request to change it.
    presence.setTo(d->jid + u'/' + d->nickname.value());
    return manager->q->client()->send(std::move(presence));
}

KorviTask<Korvi::EmptyResult> KorviMucRoomV2::leave()
{
    auto *manager = managerPrivate();
    if (!manager) {
        return failed<Korvi::EmptyResult>(managerMissing());
    }
    // Tests whether the room is tracked instead of whether it is joined, so that a join or
    // creation still in progress can be left as well.
    if (manager->trackedRoom(d->jid) != d.get()) {
        return failed<Korvi::EmptyResult>(u"Room is not joined."_s);
    }
    if (d->pendingLeave) {
        return failed<Korvi::EmptyResult>(u"Already leaving the room."_s);
    }
    KorviPresence presence(KorviPresence::Unavailable);
    presence.setTo(d->jid + u'/' + d->nickname.value());
    auto sent = manager->q->client()->send(std::move(presence));
    // Only a send that has already finished is examined. If it failed, the error is returned with
    // no pending leave, so leave() can be called again. If it is still running, its result is not
    // awaited and the timer below bounds the wait.
    if (sent.await_ready()) {
        if (auto result = sent.await_resume(); std::holds_alternative<KorviError>(result)) {
            // Not even written: the room stays tracked.
            return makeReadyTask(Korvi::EmptyResult(std::get<KorviError>(std::move(result))));
        }
    }
    // Set only after the send attempt, since a stored promise makes further leave() calls fail
    // with "Already leaving the room.".
    auto &promise = d->pendingLeave.emplace();
    auto task = promise.task();
    d->leaveTimer = makeMucTimer();
    manager->startOperationTimer(*d->leaveTimer,
                                 [manager, jid = d->jid] { manager->onLeaveTimeout(jid); });
    return task;
}

// Moderation and affiliations

namespace {

// Builds a request addressed to the room with a newly generated stanza id; whether it is a get or
// a set is fixed at compile time. The two empty members stay unset, and CompatIq wraps the result
// in the form that the client's send functions are given here.
template<IqType Type, typename Payload>
CompatIq<Payload> roomIq(const QString &jid, Payload payload)
{
    return CompatIq<Payload>(
        Iq<Type, Payload> {Korvi::generateSequentialStanzaId(), {}, jid, {}, std::move(payload)});
}

KorviTask<std::variant<QList<Korvi::Muc::Item>, KorviError>>
awaitAffiliationList(KorviTask<Korvi::IqResult> request)
{
    auto answer = co_await request;
    // The template arguments name the result and the payload to parse. The callback receives the
    // parsed query and moves the items out unchanged.
    co_return convertIqResponse<QList<Korvi::Muc::Item>, MucAdminQuery>(
        std::move(answer), [](MucAdminQuery &&query) { return std::move(query.items); });
}

KorviTask<std::variant<KorviDataForm, KorviError>>
awaitRegistrationForm(KorviTask<Korvi::IqResult> request)
{
    using Result = std::variant<KorviDataForm, KorviError>;
    auto answer = co_await request;
    // Converted to the whole query first and not directly to the form, because an answer without a
    // form is well-formed but must still become an error below.
    auto response = convertIqResponse<MucRegisterQuery, MucRegisterQuery>(
        std::move(answer), [](MucRegisterQuery &&query) { return std::move(query); });
    if (auto *error = std::get_if<KorviError>(&response)) {
        co_return Result(std::move(*error));
    }
    auto &query = std::get<MucRegisterQuery>(response);
    if (!query.form) {
        co_return Result(plainError(u"Server did not return a registration form."_s));
    }
    co_return Result(std::move(*query.form));
}

KorviTask<std::variant<QString, KorviError>>
awaitReservedNickname(KorviTask<KorviDiscoveryManager::InfoResult> request)
{
    using Result = std::variant<QString, KorviError>;
    auto answer = co_await request;
    if (auto *error = std::get_if<KorviError>(&answer)) {
        co_return Result(std::move(*error));
    }
    // The first conference identity names the nickname, even with an empty name.
    for (const auto &identity : std::get<KorviDiscoInfo>(answer).identities()) {
        if (identity.category() == u"conference") {
            co_return Result(identity.name());
        }
    }
    // No conference identity means that no nickname is reserved, which is a success with an empty
    // string. An error is returned only if the discovery request itself failed. With a first
    // conference identity named "" and a second named "anna", the loop also returns the empty
    // name.
    co_return Result(QString());
}

} // namespace

KorviTask<Korvi::EmptyResult> KorviMucRoomV2::setRole(const KorviMucParticipant &participant,
                                                      Korvi::Muc::Role role, const QString &reason)
{
    // The occupant is identified by nickname alone; the item's JID and affiliation are left as
    // they are by default.
    Korvi::Muc::Item item;
    item.nick = participant.nickname().value();
    item.role = role;
    item.reason = reason;
    return setRoles({item});
}

KorviTask<Korvi::EmptyResult> KorviMucRoomV2::setRoles(const QList<Korvi::Muc::Item> &items)
{
    auto *manager = managerPrivate();
    if (!manager) {
        return failed<Korvi::EmptyResult>(managerMissing());
    }
    // Sends one request however many items there are, and an empty list is sent too. The
    // affiliation setters also end up here.
    return manager->q->client()->sendGenericIq(
        roomIq<IqType::Set>(d->jid, MucAdminQuery {items}));
}

KorviTask<Korvi::EmptyResult> KorviMucRoomV2::setAffiliation(const QString &jid,
                                                             Korvi::Muc::Affiliation affiliation,
                                                             const QString &reason)
{
    // The user is identified by JID instead of nickname, so the change can name someone who is not
    // in the room.
    Korvi::Muc::Item item;
    item.jid = jid;
    item.affiliation = affiliation;
    item.reason = reason;
    return setRoles({item});
}

KorviTask<Korvi::EmptyResult>
KorviMucRoomV2::setAffiliations(const QList<Korvi::Muc::Item> &items)
{
    // The same request: only the items differ.
    return setRoles(items);
}

KorviTask<std::variant<QList<Korvi::Muc::Item>, KorviError>>
KorviMucRoomV2::requestAffiliationList(Korvi::Muc::Affiliation affiliation)
{
    using Result = std::variant<QList<Korvi::Muc::Item>, KorviError>;
    auto *manager = managerPrivate();
    if (!manager) {
        return failed<Result>(managerMissing());
    }
    // In a get request, an item carrying only an affiliation selects which list the room returns.
    Korvi::Muc::Item item;
    item.affiliation = affiliation;
    return awaitAffiliationList(
        manager->q->client()->sendIq(roomIq<IqType::Get>(d->jid, MucAdminQuery {{item}})));
}

// Registration

KorviTask<std::variant<QString, KorviError>> KorviMucRoomV2::requestReservedNickname()
{
    auto *manager = managerPrivate();
    if (!manager) {
        return failed<std::variant<QString, KorviError>>(managerMissing());
    }
    // The reserved nickname is asked for through service discovery on a dedicated node of the
    // room, separate from the registration form. The room need not be joined.
    return awaitReservedNickname(manager->discoveryManager()->info(
        d->jid, u"x-roomuser-item"_s, KorviDiscoveryManager::Fresh));
}

KorviTask<std::variant<KorviDataForm, KorviError>> KorviMucRoomV2::requestRegistrationForm()
{
    auto *manager = managerPrivate();
    if (!manager) {
        return failed<std::variant<KorviDataForm, KorviError>>(managerMissing());
    }
    // An empty query sent as a get asks the room for its form.
    return awaitRegistrationForm(
        manager->q->client()->sendIq(roomIq<IqType::Get>(d->jid, MucRegisterQuery {})));
}

KorviTask<Korvi::EmptyResult> KorviMucRoomV2::submitRegistration(const KorviDataForm &form)
{
    auto *manager = managerPrivate();
    if (!manager) {
        return failed<Korvi::EmptyResult>(managerMissing());
    }
    MucRegisterQuery query;
    // The form's type is kept as given, unlike in setRoomConfig(), which sets it to Submit itself.
    query.form = form;
    return manager->q->client()->sendGenericIq(roomIq<IqType::Set>(d->jid, std::move(query)));
}

// Voice requests and invitations

KorviMucManagerV2Private *KorviMucRoomV2::joinedRoomManager(QString &error) const
{
    auto *manager = managerPrivate();
    if (!manager) {
        error = managerMissing();
        return nullptr;
    }
    // Both conditions must hold: the manager tracks exactly this data object, and the room is
    // joined. The error text is written only when null is returned.
    if (manager->trackedRoom(d->jid) != d.get() || d->state != MucRoomData::Joined) {
        error = u"Room is not joined."_s;
        return nullptr;
    }
    return manager;
}

KorviTask<Korvi::SendResult> KorviMucRoomV2::sendToRoom(KorviMessage message)
{
    QString error;
    auto *manager = joinedRoomManager(error);
    if (!manager) {
        return failed<Korvi::SendResult>(error);
    }
    message.setTo(d->jid);
    // Voice requests and invitations are meant for the room itself to process, so they are not
    // sent as groupchat messages, which are for all occupants.
    message.setType(KorviMessage::Normal);
    return manager->q->client()->send(std::move(message));
}

KorviTask<Korvi::SendResult> KorviMucRoomV2::requestVoice()
{
    KorviMessage message;
    message.setMucVoiceRequest(KorviMucVoiceRequest());
    return sendToRoom(std::move(message));
}

KorviTask<Korvi::SendResult> KorviMucRoomV2::answerVoiceRequest(const KorviMucVoiceRequest &request,
                                                                bool allow)
{
    // The answer names the requested role, the requester's JID and nickname as received, and the
    // decision; fields of the room's form that the request does not know are not sent back.
    auto answer = request;
    // Works on a copy, so the caller's request stays unchanged and the decision is the only field
    // that is set.
    answer.setRequestAllow(allow);
    KorviMessage message;
    message.setMucVoiceRequest(answer);
    return sendToRoom(std::move(message));
}

KorviTask<Korvi::SendResult> KorviMucRoomV2::inviteUser(Korvi::Muc::Invite invite)
{
    Korvi::Muc::UserQuery query;
    query.invite = std::move(invite);
    KorviMessage message;
    message.setMucUserQuery(query);
    return sendToRoom(std::move(message));
}

// Configuration and destruction

namespace {

// The room's answer to a request of its own (not the watch's).
KorviTask<MucRoomConfigResult> awaitRoomConfig(std::shared_ptr<MucRoomData> room,
                                               KorviTask<KorviMucManagerV2Private::OwnerQueryResult> request)
{
    // The coroutine holds its own shared pointer to the room data, so the data survives the wait
    // even if every handle is dropped meanwhile.
    auto answer = co_await request;
    if (auto *error = std::get_if<KorviError>(&answer)) {
        co_return MucRoomConfigResult(std::move(*error));
    }
    const auto &query = std::get<MucOwnerQuery>(answer);
    // A missing form and one that fromDataForm() rejects both leave this empty and give the same
    // error. The configuration stored earlier is kept in that case.
    auto config = query.form ? KorviMucRoomConfig::fromDataForm(*query.form) : std::nullopt;
    if (!config) {
        co_return MucRoomConfigResult(
            plainError(u"Server returned an invalid or missing muc#roomconfig form."_s));
    }
    // Stored whether or not the configuration is watched, and before the task finishes, so
    // bindings are updated by the time the caller resumes. It is copied here because the next line
    // moves it away.
    room->roomConfig = *config;
    co_return MucRoomConfigResult(std::move(*config));
}

// Awaits an owner query; on success the manager (if still there) learns of it.
template<typename OnSuccess>
KorviTask<Korvi::EmptyResult> awaitOwnerQuery(QPointer<KorviMucManagerV2> manager,
                                              KorviTask<Korvi::EmptyResult> request,
                                              OnSuccess onSuccess)
{
    auto result = co_await request;
    // The manager may be destroyed during the wait, so the guarded pointer is tested only after
    // the answer has arrived. The callback runs before the result is passed on, so the caller
    // resumes after the manager has dealt with the success.
    if (std::holds_alternative<Korvi::Success>(result) && manager) {
        onSuccess(*KorviMucManagerV2Private::get(manager));
    }
    co_return result;
}

} // namespace

KorviTask<MucRoomConfigResult> KorviMucRoomV2::requestRoomConfig(bool watch)
{
    auto *manager = managerPrivate();
    if (!manager) {
        return failed<MucRoomConfigResult>(managerMissing());
    }
    if (d->state != MucRoomData::Creating && d->state != MucRoomData::Joined) {
        return failed<MucRoomConfigResult>(u"Room is not in Creating or Joined state."_s);
    }
    // The old value is kept because the flag may change just below. A call that switches the watch
    // on still asks the room, as a configuration stored earlier was not being kept up to date. A
    // later call finds the watch on and can use the stored one.
    const bool watching = d->watchRoomConfig;
    if (watch) {
        // From now on the room's change notices refresh the configuration.
        d->watchRoomConfig = true;
    }
    if (watching) {
        // Checked before the stored value, because a running fetch may be about to replace it. The
        // promise joins the list of waiters and no second request is sent.
        if (d->roomConfigFetchInFlight) {
            auto &promise = d->pendingRoomConfigRequests.emplace_back();
            return promise.task();
        }
        if (const auto config = d->roomConfig.value()) {
            return makeReadyTask(MucRoomConfigResult(*config));
        }
    }
    // Without an earlier watch, or when a watched room has neither a value nor a running fetch,
    // the call sends a request of its own.
    return awaitRoomConfig(d, manager->requestOwnerConfig(d->jid));
}

KorviTask<Korvi::EmptyResult> KorviMucRoomV2::setRoomConfig(const KorviMucRoomConfig &config)
{
    auto *manager = managerPrivate();
    if (!manager) {
        return failed<Korvi::EmptyResult>(managerMissing());
    }
    if (d->state != MucRoomData::Creating && d->state != MucRoomData::Joined) {
        return failed<Korvi::EmptyResult>(u"Room is not in Creating or Joined state."_s);
    }
    auto form = config.toDataForm();
    form.setType(KorviDataForm::Submit);
    MucOwnerQuery query;
    query.form = std::move(form);
    auto request = manager->sendOwnerQuery(d->jid, std::move(query));
    // In a joined room a new configuration does not alter the session, so the plain answer is
    // enough. Only a room still being created needs the manager to act on success.
    if (d->state != MucRoomData::Creating) {
        return request;
    }
    // The session is captured along with the JID because the answer may arrive after this session
    // has ended and the same room has been joined again; the manager can then tell which session
    // the success belongs to.
    return awaitOwnerQuery(manager->q, std::move(request),
                           [jid = d->jid, session = d->session](KorviMucManagerV2Private &manager) {
                               manager.onRoomConfigured(jid, session);
                           });
}

KorviTask<Korvi::EmptyResult> KorviMucRoomV2::cancelRoomCreation()
{
    auto *manager = managerPrivate();
    if (!manager) {
        return failed<Korvi::EmptyResult>(managerMissing());
    }
    if (d->state != MucRoomData::Creating) {
        return failed<Korvi::EmptyResult>(u"Room is not in Creating state."_s);
    }
    MucOwnerQuery query;
    // A form of type cancel without fields turns down the initial configuration, which tells the
    // room to discard what was being created.
    query.form = KorviDataForm(KorviDataForm::Cancel);
    // The manager is told only on success, so a refused cancellation leaves the room in Creating
    // and the call can be repeated. The callback passes the state the request was made in, as
    // destroyRoom() does with Joined.
    return awaitOwnerQuery(manager->q, manager->sendOwnerQuery(d->jid, std::move(query)),
                           [jid = d->jid, session = d->session](KorviMucManagerV2Private &manager) {
                               manager.onRoomAbandoned(jid, session, MucRoomData::Creating);
                           });
}

KorviTask<Korvi::EmptyResult> KorviMucRoomV2::destroyRoom(const QString &reason,
                                                          const QString &alternateJid)
{
    auto *manager = managerPrivate();
    if (!manager) {
        return failed<Korvi::EmptyResult>(managerMissing());
    }
    if (d->state != MucRoomData::Joined) {
        return failed<Korvi::EmptyResult>(u"Room is not joined."_s);
    }
    MucOwnerQuery query;
    // Written also when both are empty.
    query.destroy = Korvi::Muc::Destroy {alternateJid, reason};
    // Nothing changes locally when the request is sent. If the room refuses, for instance because
    // the user is not an owner, the error is returned and the session goes on.
    return awaitOwnerQuery(manager->q, manager->sendOwnerQuery(d->jid, std::move(query)),
                           [jid = d->jid, session = d->session](KorviMucManagerV2Private &manager) {
                               manager.onRoomAbandoned(jid, session, MucRoomData::Joined);
                           });
}
