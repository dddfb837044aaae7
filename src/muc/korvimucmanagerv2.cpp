// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucmanagerv2.h"

#include "korvic2sstreammanager_p.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviiq_p.h"
#include "korvilifeguard_p.h"
#include "korvimuc_p.h"
#include "korvimucmanagerv2_p.h"
#include "korvioutgoingclient.h"
#include "korviping_p.h"
#include "korviutils.h"
#include "korvivcardiq.h"

#include <QCryptographicHash>
#include <QUuid>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using namespace Korvi::Private;

namespace {

constexpr QStringView RoomInfoFormType = u"http://jabber.org/protocol/muc#roominfo";
constexpr QStringView OccupantIdFeature = u"urn:xmpp:occupant-id:0";
constexpr QStringView VCardFeature = u"vcard-temp";

KorviError plainError(const QString &description)
{
    return KorviError {description, {}};
}

// Finishes each promise with the error (a copy per promise).
template<typename Promise> void failAll(std::vector<Promise> &promises, const QString &description)
{
    for (auto &promise : promises) {
        promise.finish(plainError(description));
    }
}

// Fails what a session end left waiting. Touches nothing but the promises: the first waiting
// caller may delete the manager.
void failLeftovers(MucRoomData::Leftovers &leftovers, const QString &description,
                   const QString &configDescription)
{
    failAll(leftovers.rooms, description);
    failAll(leftovers.operations, description);
    failAll(leftovers.configRequests, configDescription);
}

void failLeftovers(MucRoomData::Leftovers &leftovers)
{
    failLeftovers(leftovers, u"The room session ended."_s,
                  u"The room session ended before the configuration request completed."_s);
}

void appendLeftovers(MucRoomData::Leftovers &to, MucRoomData::Leftovers &&from)
{
    std::move(from.rooms.begin(), from.rooms.end(), std::back_inserter(to.rooms));
    std::move(from.operations.begin(), from.operations.end(), std::back_inserter(to.operations));
    std::move(from.configRequests.begin(), from.configRequests.end(),
              std::back_inserter(to.configRequests));
}

QString notRegistered()
{
    return u"The MUC manager is not registered with a client."_s;
}

// The error of a join presence that the client could not even send, as it is logged out.
std::optional<KorviError> notSent(KorviTask<Korvi::SendResult> &sent)
{
    if (!sent.await_ready()) {
        return std::nullopt;
    }
    auto result = sent.await_resume();
    auto *error = std::get_if<KorviError>(&result);
    if (!error || error->value<Korvi::SendError>() != Korvi::SendError::Disconnected) {
        return std::nullopt;
    }
    return std::move(*error);
}

} // namespace

QString KorviMucManagerV2Private::roomKey(const QString &jid)
{
    return comparableJid(jid);
}

KorviMucManagerV2Private::KorviMucManagerV2Private(KorviMucManagerV2 *q)
    : q(q)
{
    selfPingTimer.setSingleShot(true);
    QObject::connect(&selfPingTimer, &QTimer::timeout, q, [this] { onSelfPingTimer(); });
}

KorviDiscoveryManager *KorviMucManagerV2Private::discoveryManager() const
{
    auto *client = q->client();
    if (!client) {
        qFatal("MucManagerV2: Not registered.");
    }
    auto *disco = client->findExtension<KorviDiscoveryManager>();
    if (!disco) {
        qFatal("MucManagerV2: Missing required DiscoveryManager.");
    }
    return disco;
}

// Registry

std::shared_ptr<MucRoomData> KorviMucManagerV2Private::trackRoom(const QString &jid)
{
    const auto key = roomKey(jid);
    if (auto it = rooms.find(key); it != rooms.end()) {
        return it->second;
    }
    std::shared_ptr<MucRoomData> room;
    if (auto it = endedRooms.find(key); it != endedRooms.end()) {
        room = it->second.lock();
        endedRooms.erase(it);
    }
    if (room) {
        // The handles that are still held show the new session.
        room->participants.clear();
        room->selfParticipant = nullptr;
    } else {
        room = std::make_shared<MucRoomData>();
        room->manager = q;
        room->jid = jid;
    }
    room->session = ++lastSession;
    room->participantLimitWarned = false;
    rooms.emplace(key, room);
    return room;
}

std::shared_ptr<MucRoomData> KorviMucManagerV2Private::findRoomData(const QString &jid)
{
    const auto key = roomKey(jid);
    if (auto it = rooms.find(key); it != rooms.end()) {
        return it->second;
    }
    if (auto it = endedRooms.find(key); it != endedRooms.end()) {
        if (auto room = it->second.lock()) {
            return room;
        }
        endedRooms.erase(it);
    }
    return nullptr;
}

MucRoomData *KorviMucManagerV2Private::trackedRoom(const QString &jid) const
{
    return heldRoom(jid).get();
}

std::shared_ptr<MucRoomData> KorviMucManagerV2Private::heldRoom(const QString &jid) const
{
    const auto it = rooms.find(roomKey(jid));
    return it == rooms.end() ? nullptr : it->second;
}

MucRoomData::Leftovers KorviMucManagerV2Private::takeSession(const QString &jid)
{
    auto it = rooms.find(roomKey(jid));
    if (it == rooms.end()) {
        return {};
    }
    // `jid` may be the key that is erased next.
    const QString key = it->first;
    const auto room = std::move(it->second);
    rooms.erase(it);

    // Observers see the reset only when the registry knows the session has ended; they may
    // delete the manager.
    const LifeGuard alive(q);
    Qt::beginPropertyUpdateGroup();
    auto leftovers = room->resetSession();
    endedRooms.insert_or_assign(key, room);
    Qt::endPropertyUpdateGroup();
    if (!alive) {
        return leftovers;
    }
    if (endedRooms.size() > MaximumEndedRooms) {
        pruneEndedRooms();
    }
    replanSelfPing();
    return leftovers;
}

void KorviMucManagerV2Private::endSession(const QString &jid)
{
    // Nothing waits for ever: what the ending event did not answer fails.
    auto leftovers = takeSession(jid);
    failLeftovers(leftovers);
}

void KorviMucManagerV2Private::pruneEndedRooms()
{
    std::erase_if(endedRooms, [](const auto &entry) { return entry.second.expired(); });
}

void KorviMucManagerV2Private::failJoin(const QString &jid, KorviError &&error)
{
    auto *room = trackedRoom(jid);
    if (!room) {
        return;
    }
    std::optional<KorviPromise<MucRoomResult>> promise;
    if (room->pendingJoin) {
        promise = std::exchange(room->pendingJoin, std::nullopt);
    } else if (room->pendingCreation) {
        promise = std::exchange(room->pendingCreation, std::nullopt);
    }
    auto leftovers = takeSession(jid);
    if (promise) {
        promise->finish(std::move(error));
    }
    failLeftovers(leftovers);
}

// Connection

void KorviMucManagerV2Private::onConnected()
{
    if (q->client()->streamManagementState() != KorviClient::StreamManagementResumed) {
        handleConnectionLoss();
    }
}

void KorviMucManagerV2Private::onDisconnected()
{
    // A session the server keeps for a resumption goes on: the next connected() decides. A clean
    // logout, a stream error or a stream the server closed cannot be resumed.
    auto *client = q->client();
    if (!client || !client->stream()->c2sStreamManager().canResume) {
        handleConnectionLoss();
    }
}

QList<QString> KorviMucManagerV2Private::roomKeys() const
{
    QList<QString> keys;
    keys.reserve(qsizetype(rooms.size()));
    for (const auto &[key, room] : rooms) {
        keys.append(key);
    }
    return keys;
}

void KorviMucManagerV2Private::handleConnectionLoss()
{
    // By a copy of the keys: the observers of each reset may change the registry, or delete the
    // manager.
    const LifeGuard alive(q);
    MucRoomData::Leftovers waiting;
    for (const auto &key : roomKeys()) {
        if (!alive) {
            break;
        }
        appendLeftovers(waiting, takeSession(key));
    }
    if (alive) {
        selfPingTimer.stop();
    }
    const auto text = u"Disconnected from server."_s;
    failLeftovers(waiting, text, text);
}

void KorviMucManagerV2Private::shutDown()
{
    // Observers of the resets below may try to start new sessions.
    shuttingDown = true;
    selfPingTimer.stop();
    MucRoomData::Leftovers waiting;
    // By a copy of the keys: the observers of each reset run while the registry is walked.
    for (const auto &key : roomKeys()) {
        const auto it = rooms.find(key);
        if (it == rooms.end()) {
            continue;
        }
        const auto room = it->second;
        Qt::beginPropertyUpdateGroup();
        auto taken = room->resetSession();
        Qt::endPropertyUpdateGroup();
        appendLeftovers(waiting, std::move(taken));
    }
    // Handles that outlive the manager can tell, before any waiting caller runs.
    for (auto &[jid, room] : rooms) {
        room->manager = nullptr;
    }
    for (auto &[jid, ended] : endedRooms) {
        if (const auto room = ended.lock()) {
            room->manager = nullptr;
        }
    }
    rooms.clear();
    endedRooms.clear();
    const auto text = u"The MUC manager no longer exists."_s;
    failLeftovers(waiting, text, text);
}

// Operation timeouts

void KorviMucManagerV2Private::onJoinTimeout(const QString &jid)
{
    const auto *room = trackedRoom(jid);
    if (!room) {
        return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(operationTimeout);
    auto error = plainError(u"Joining room timed out after %1 seconds."_s.arg(seconds.count()));
    // The room may have seated the user already, even when its answer never came (or came under
    // another spelling): leave it instead of staying as a ghost. A room being created stays
    // locked for everybody else until the user leaves it.
    failJoinAndLeave(jid, std::move(error));
}

void KorviMucManagerV2Private::onLeaveTimeout(const QString &jid)
{
    auto *room = trackedRoom(jid);
    if (!room) {
        return;
    }
    auto promise = std::exchange(room->pendingLeave, std::nullopt);
    auto leftovers = takeSession(jid);
    if (promise) {
        promise->finish(plainError(u"Leaving room timed out."_s));
    }
    failLeftovers(leftovers);
}

void KorviMucManagerV2Private::onNicknameChangeTimeout(const QString &jid)
{
    auto *room = trackedRoom(jid);
    if (!room || !room->pendingNicknameChange) {
        return;
    }
    auto promise = std::exchange(room->pendingNicknameChange, std::nullopt);
    room->nicknameChangeTimer.reset();
    replanSelfPing();
    promise->finish(plainError(u"Changing nickname timed out."_s));
}

void KorviMucManagerV2Private::onMessageTimeout(const QString &jid, const QString &originId)
{
    auto *room = trackedRoom(jid);
    if (!room) {
        return;
    }
    auto it = room->pendingMessages.find(originId);
    if (it == room->pendingMessages.end()) {
        return;
    }
    auto promise = std::move(it->second.promise);
    room->pendingMessages.erase(it);
    promise.finish(plainError(u"Sending message timed out."_s));
}

// Joining and the presences of tracked rooms

KorviTask<MucRoomResult>
KorviMucManagerV2Private::joinRoom(const QString &jid, const QString &nickname,
                                   const std::optional<Korvi::Muc::HistoryOptions> &history,
                                   const QString &password)
{
    if (auto error = unusable()) {
        return makeReadyTask(MucRoomResult(std::move(*error)));
    }
    if (nickname.isEmpty()) {
        return makeReadyTask(MucRoomResult(plainError(u"Nickname must not be empty."_s)));
    }
    if (const auto tracked = heldRoom(jid)) {
        if (tracked->state == MucRoomData::Joined) {
            return makeReadyTask(MucRoomResult(MucHandleAccess::room(tracked)));
        }
        return makeReadyTask(MucRoomResult(plainError(u"Room join already in progress."_s)));
    }
    const auto room = trackRoom(jid);
    room->state = MucRoomData::Joining;
    room->nickname = nickname;
    room->requestedNickname = nickname;
    room->joinOccupantIds.clear();
    // A join that asks for a number of messages gets at most that many; others the last 1000.
    room->historyLimit = history && history->maxStanzas && *history->maxStanzas >= 0
        ? qsizetype(*history->maxStanzas)
        : MucRoomData::DefaultHistoryLimit;
    requestRoomInfo(jid);

    auto &promise = room->pendingJoin.emplace();
    auto task = promise.task();

    KorviPresence presence;
    presence.setTo(jid + u'/' + nickname);
    presence.setMucSupported(true);
    presence.setMucHistory(history);
    presence.setMucPassword(password);
    sendJoinPresence(*room, jid, std::move(presence));
    return task;
}

void KorviMucManagerV2Private::sendJoinPresence(MucRoomData &room, const QString &jid,
                                                KorviPresence &&presence)
{
    auto sent = q->client()->send(std::move(presence));
    // Logged out: nothing went to the room, so nothing is waited for.
    if (auto error = notSent(sent)) {
        failJoin(jid, std::move(*error));
        return;
    }
    startJoinTimer(room, jid);
}

std::optional<KorviError> KorviMucManagerV2Private::unusable() const
{
    if (shuttingDown) {
        return plainError(u"The MUC manager no longer exists."_s);
    }
    if (!q->client()) {
        return plainError(notRegistered());
    }
    return std::nullopt;
}

void KorviMucManagerV2Private::startJoinTimer(MucRoomData &room, const QString &jid)
{
    room.joinTimer = makeMucTimer();
    startOperationTimer(*room.joinTimer, [this, jid] { onJoinTimeout(jid); });
}

// Creating rooms

KorviTask<std::variant<QString, KorviError>>
KorviMucManagerV2Private::requestUniqueRoomName(QString service)
{
    using Result = std::variant<QString, KorviError>;
    if (!q->client()) {
        co_return Result(plainError(notRegistered()));
    }
    // Nothing of the manager is touched after the answer: the task finishes also without it.
    // (The task is named: GCC 12 mishandles temporaries of an awaited expression.)
    auto task = q->client()->sendIq(CompatIq<MucUniqueQuery>(
        Iq<IqType::Get, MucUniqueQuery> {Korvi::generateSequentialStanzaId(), {}, service, {}, {}}));
    auto answer = co_await task;
    auto response = convertIqResponse<QString, MucUniqueQuery>(
        std::move(answer), [](MucUniqueQuery &&query) { return std::move(query.name); });
    if (auto *name = std::get_if<QString>(&response)) {
        if (name->isEmpty()) {
            co_return Result(plainError(u"MUC service did not return a unique room name."_s));
        }
        co_return Result(*name + u'@' + service);
    }
    co_return Result(std::get<KorviError>(std::move(response)));
}

KorviTask<MucRoomResult> KorviMucManagerV2Private::createRoomAtJid(const QString &jid,
                                                                   const QString &nickname)
{
    if (auto error = unusable()) {
        return makeReadyTask(MucRoomResult(std::move(*error)));
    }
    if (nickname.isEmpty()) {
        return makeReadyTask(MucRoomResult(plainError(u"Nickname must not be empty."_s)));
    }
    if (heldRoom(jid)) {
        return makeReadyTask(MucRoomResult(
            plainError(u"Room is already tracked (join or create already in progress)."_s)));
    }
    const auto room = trackRoom(jid);
    room->state = MucRoomData::Joining;
    room->nickname = nickname;
    room->requestedNickname = nickname;
    room->joinOccupantIds.clear();
    // The room does not exist yet: its information is fetched once it is configured.
    auto &promise = room->pendingCreation.emplace();
    auto task = promise.task();

    KorviPresence presence;
    presence.setTo(jid + u'/' + nickname);
    presence.setMucSupported(true);
    sendJoinPresence(*room, jid, std::move(presence));
    return task;
}

KorviTask<void> KorviMucManagerV2Private::completeCreation(QString jid)
{
    const auto session = trackedRoom(jid)->session;
    auto task = requestOwnerConfig(jid);
    task.withContext(q);
    auto result = co_await task;

    // The join timer may have ended the creation meanwhile (and a new session may have begun).
    const auto room = heldRoom(jid);
    if (!room || room->session != session || room->state != MucRoomData::Creating) {
        co_return;
    }
    if (auto *error = std::get_if<KorviError>(&result)) {
        // The room stays locked for everybody else: the user leaves it.
        failJoinAndLeave(jid, std::move(*error));
        co_return;
    }
    room->joinTimer.reset();
    // The form itself is the application's to fetch (KorviMucRoomV2::requestRoomConfig()).
    if (auto promise = std::exchange(room->pendingCreation, std::nullopt)) {
        promise->finish(MucRoomResult(MucHandleAccess::room(room)));
    }
}

void KorviMucManagerV2Private::onRoomConfigured(const QString &jid, quint64 session)
{
    const auto room = heldRoom(jid);
    if (!room || room->session != session || room->state != MucRoomData::Creating) {
        return;
    }
    room->state = MucRoomData::Joined;
    room->lastActivity = now();
    room->joinTimer.reset();
    // Configured through findRoom()'s handle before the creation task had its form.
    auto creation = std::exchange(room->pendingCreation, std::nullopt);
    const LifeGuard alive(q);
    room->joined = true;
    if (alive) {
        replanSelfPing();
        requestRoomInfo(jid);
    }
    if (creation) {
        creation->finish(MucRoomResult(MucHandleAccess::room(room)));
    }
}

void KorviMucManagerV2Private::onRoomAbandoned(const QString &jid, quint64 session,
                                               MucRoomData::State expected)
{
    const auto *room = trackedRoom(jid);
    if (!room || room->session != session || room->state != expected) {
        return;
    }
    if (expected == MucRoomData::Creating) {
        // A service may keep the cancelled room while its creator is in it (Prosody does): the
        // user leaves, which lets it go.
        sendUnavailable(jid + u'/' + room->nickname.value());
    }
    endSession(jid);
}

void KorviMucManagerV2Private::sendUnavailable(const QString &occupantJid)
{
    KorviPresence presence(KorviPresence::Unavailable);
    presence.setTo(occupantJid);
    q->client()->send(std::move(presence));
}

void KorviMucManagerV2Private::failJoinAndLeave(const QString &jid, KorviError &&error,
                                                const QString &alsoNickname)
{
    const auto *room = trackedRoom(jid);
    if (!room) {
        return;
    }
    // No ghost stays behind: the room may count the user as an occupant already.
    QList<QString> nicknames;
    for (const auto &nickname : {room->requestedNickname, room->nickname.value(), alsoNickname}) {
        if (!nickname.isEmpty() && !nicknames.contains(nickname)) {
            nicknames.append(nickname);
        }
    }
    for (const auto &nickname : std::as_const(nicknames)) {
        sendUnavailable(jid + u'/' + nickname);
    }
    failJoin(jid, std::move(error));
}

void KorviMucManagerV2Private::handlePresence(const KorviPresence &presence)
{
    // Held: the handling may end the session. The room's spelling of its JID may differ from
    // the application's; the signals name the room as the application does.
    const auto room = heldRoom(KorviUtils::jidToBareJid(presence.from()));
    if (!room) {
        return;
    }
    handleRoomPresence(room->jid, room, presence);
}

void KorviMucManagerV2Private::handleRoomPresence(const QString &roomJid,
                                                  const std::shared_ptr<MucRoomData> &room,
                                                  KorviPresence presence)
{
    if (room->state == MucRoomData::Joined) {
        room->lastActivity = now();
        replanSelfPingAfterActivity();
    }
    // The room's own presences (mod_vcard_muc announces the room's avatar so) are no occupant's.
    if (KorviUtils::jidToResource(presence.from()).isEmpty()
        && presence.type() != KorviPresence::Error) {
        return;
    }
    // The occupant id stays as received: the occupant record shows it only once the room is
    // known to give occupant ids.
    switch (room->state) {
    case MucRoomData::Joining:
        handleJoiningPresence(roomJid, room, presence);
        break;
    case MucRoomData::Joined:
    case MucRoomData::OwnPresenceReceived:
    case MucRoomData::Creating:
        if (!handleSessionPresence(roomJid, room, presence)) {
            return;
        }
        // The room's anonymity changed.
        if (const auto codes = presence.mucStatusCodes(); codes.contains(172)) {
            room->isNonAnonymous = true;
        } else if (codes.contains(173)) {
            room->isNonAnonymous = false;
        }
        break;
    case MucRoomData::NotJoined:
        break;
    }
}

void KorviMucManagerV2Private::handleJoiningPresence(const QString &roomJid,
                                                     const std::shared_ptr<MucRoomData> &room,
                                                     const KorviPresence &presence)
{
    if (presence.type() == KorviPresence::Error) {
        const auto error = presence.error();
        failJoin(roomJid, KorviError {u"Cannot join MUC: "_s + error.text(), error});
        return;
    }
    const LifeGuard alive(q);
    if (presence.type() != KorviPresence::Available) {
        return;
    }
    const auto nickname = KorviUtils::jidToResource(presence.from());
    const auto codes = presence.mucStatusCodes();
    const bool own = codes.contains(110);
    const auto ownNickname = own ? nickname : QString();

    // Both checks are lookups, so that a room of thousands joins in linear time.
    if (room->participants.contains(nickname)) {
        failJoinAndLeave(roomJid, plainError(u"MUC reported two presences for the same nickname"_s),
                         ownNickname);
        return;
    }
    if (!own && !hasRoomForOccupant(*room)) {
        return;
    }
    const auto occupantId = presence.mucOccupantId();
    if (!occupantId.isEmpty() && room->occupantIds->supported != false) {
        if (!room->joinOccupantIds.insert(occupantId).second) {
            failJoinAndLeave(roomJid,
                             plainError(u"MUC reported two presences for the same occupant ID"_s),
                             ownNickname);
            return;
        }
    }
    auto participant = std::make_shared<MucParticipantData>(presence, room->occupantIds);
    const auto inserted = room->participants.emplace(nickname, participant).second;
    Q_ASSERT(inserted);
    Q_UNUSED(inserted)
    if (!own) {
        // Occupants present before the user are recorded silently.
        return;
    }

    // Observers of the own occupant and of the nickname may delete the manager.
    room->selfParticipant = participant;
    if (!alive) {
        return;
    }
    if (room->nickname.value() != nickname) {
        if (!codes.contains(210)) {
            failJoinAndLeave(roomJid,
                             plainError(u"MUC modified nickname without sending status 210."_s),
                             nickname);
            return;
        }
        room->nickname = nickname;
        if (!alive) {
            return;
        }
    }
    const bool creating = room->pendingCreation.has_value();
    if (codes.contains(201)) {
        if (creating) {
            // Created by this request: locked until configured. The join timer runs on until
            // the configuration form has come.
            room->state = MucRoomData::Creating;
            completeCreation(roomJid);
            return;
        }
        // A plain join created the room: nobody asked for it, so it is cancelled.
        MucOwnerQuery cancel;
        cancel.form = KorviDataForm(KorviDataForm::Cancel);
        sendOwnerQuery(roomJid, std::move(cancel));
        failJoinAndLeave(roomJid,
                         roomError(KorviStanza::Error::ItemNotFound, u"Room does not exist."_s),
                         nickname);
        return;
    }
    if (creating) {
        failJoinAndLeave(roomJid, roomError(KorviStanza::Error::Conflict, u"Room already exists."_s),
                         nickname);
        return;
    }
    // The join now waits for the room's subject.
    room->state = MucRoomData::OwnPresenceReceived;
}

bool KorviMucManagerV2Private::handleSessionPresence(const QString &roomJid,
                                                     const std::shared_ptr<MucRoomData> &room,
                                                     const KorviPresence &presence)
{
    const auto nickname = KorviUtils::jidToResource(presence.from());
    const auto codes = presence.mucStatusCodes();
    switch (presence.type()) {
    case KorviPresence::Unavailable:
        if (codes.contains(303)) {
            const auto newNickname = presence.mucParticipantItem().nick;
            if (newNickname.isEmpty()) {
                return true;
            }
            if (codes.contains(110)) {
                const LifeGuard alive(q);
                room->nickname = newNickname;
                if (!alive) {
                    return false;
                }
                if (room->pendingNicknameChange) {
                    auto promise = std::exchange(room->pendingNicknameChange, std::nullopt);
                    room->nicknameChangeTimer.reset();
                    replanSelfPing();
                    promise->finish(Korvi::EmptyResult(Korvi::Success()));
                    if (!alive) {
                        return false;
                    }
                }
            }
            if (auto node = room->participants.extract(nickname)) {
                auto renamed = presence;
                renamed.setFrom(roomJid + u'/' + newNickname);
                node.mapped()->presence = renamed;
                node.key() = newNickname;
                // An occupant already known under the new nickname is replaced.
                room->participants.erase(newNickname);
                room->participants.insert(std::move(node));
            }
            return true;
        }
        // The own occupant: marked by 110, or (ejabberd tells of a destruction without it) the
        // own nickname with a removal.
        if (const auto reason = leaveReason(presence);
            codes.contains(110)
            || (reason != Korvi::Muc::LeaveReason::Left && nickname == room->nickname.value())) {
            auto leave = std::exchange(room->pendingLeave, std::nullopt);
            // The leave is confirmed, whatever the slots do.
            const auto confirmLeave = [&leave] {
                if (leave) {
                    leave->finish(Korvi::EmptyResult(Korvi::Success()));
                }
            };
            const LifeGuard alive(q);
            if (reason != Korvi::Muc::LeaveReason::Left) {
                // Still tracked and unchanged while the slots run.
                Q_EMIT q->removedFromRoom(roomJid, reason, presence.mucDestroy());
                if (!alive) {
                    confirmLeave();
                    return false;
                }
            }
            MucRoomData::Leftovers leftovers;
            if (trackedRoom(roomJid) == room.get()) {
                leftovers = takeSession(roomJid);
            }
            // Nothing of the manager is touched from here on.
            confirmLeave();
            failLeftovers(leftovers);
            return false;
        }
        if (const auto it = room->participants.find(nickname); it != room->participants.end()) {
            const auto participant = it->second;
            const LifeGuard alive(q);
            Q_EMIT q->participantLeft(roomJid, MucHandleAccess::participant(participant),
                                      leaveReason(presence));
            if (!alive) {
                return false;
            }
            // A slot may have changed the table.
            if (const auto again = room->participants.find(nickname);
                again != room->participants.end() && again->second == participant) {
                room->participants.erase(again);
            }
        }
        return true;
    case KorviPresence::Available:
        if (const auto it = room->participants.find(nickname); it != room->participants.end()) {
            it->second->presence = presence;
            return true;
        }
        if (hasRoomForOccupant(*room)) {
            auto participant = std::make_shared<MucParticipantData>(presence, room->occupantIds);
            room->participants.emplace(nickname, participant);
            const LifeGuard alive(q);
            Q_EMIT q->participantJoined(roomJid, MucHandleAccess::participant(participant));
            if (!alive) {
                return false;
            }
        }
        return true;
    case KorviPresence::Error: {
        const auto error = stanzaErrorToKorviError(presence.error());
        // The waiting caller resumes on the spot and may delete the manager.
        const LifeGuard alive(q);
        if (room->pendingLeave) {
            auto promise = std::exchange(room->pendingLeave, std::nullopt);
            room->leaveTimer.reset();
            promise->finish(Korvi::EmptyResult(KorviError(error)));
        } else if (room->pendingNicknameChange) {
            auto promise = std::exchange(room->pendingNicknameChange, std::nullopt);
            room->nicknameChangeTimer.reset();
            replanSelfPing();
            promise->finish(Korvi::EmptyResult(KorviError(error)));
        }
        return alive && trackedRoom(roomJid) == room.get();
    }
    default:
        return true;
    }
}

Korvi::Muc::LeaveReason KorviMucManagerV2Private::leaveReason(const KorviPresence &presence)
{
    using Korvi::Muc::LeaveReason;
    if (presence.mucDestroy()) {
        return LeaveReason::RoomDestroyed;
    }
    static constexpr std::pair<int, LeaveReason> removals[] = {
        {301, LeaveReason::Banned},
        {307, LeaveReason::Kicked},
        {321, LeaveReason::AffiliationChanged},
        {322, LeaveReason::MembersOnly},
        {332, LeaveReason::ServiceShutdown},
        {333, LeaveReason::TechnicalError},
    };
    const auto codes = presence.mucStatusCodes();
    for (const auto &[code, reason] : removals) {
        if (codes.contains(code)) {
            return reason;
        }
    }
    return LeaveReason::Left;
}

bool KorviMucManagerV2Private::hasRoomForOccupant(MucRoomData &room)
{
    if (qsizetype(room.participants.size()) < MucMaximumOccupants) {
        return true;
    }
    if (!room.participantLimitWarned) {
        room.participantLimitWarned = true;
        qWarning("KorviMucManagerV2: the room %s announces more than %lld occupants; the others are "
                 "not followed",
                 qUtf8Printable(room.jid), qlonglong(MucMaximumOccupants));
    }
    return false;
}

KorviError KorviMucManagerV2Private::roomError(KorviStanza::Error::Condition condition,
                                               const QString &text)
{
    return KorviError {text, KorviStanza::Error(KorviStanza::Error::Cancel, condition, text)};
}

// Messages of tracked rooms and invitations

bool KorviMucManagerV2Private::handleMessage(const KorviMessage &message)
{
    const auto type = message.type();
    if (type != KorviMessage::Error && type != KorviMessage::Normal
        && type != KorviMessage::GroupChat) {
        return false;
    }
    const auto from = message.from();
    const auto roomJid = KorviUtils::jidToBareJid(from);
    // Notices of a room come from the room itself, never from one of its occupants.
    const bool fromRoom = !from.isEmpty() && from == roomJid;
    // A copy of what another resource of the account sent or received changes no room state; what
    // the account sent itself is no invitation for it.
    const bool carbon = message.isCarbonForwarded();
    const bool sentCarbon = carbon && isSameJid(roomJid, q->client()->configuration().jidBare());

    if (type == KorviMessage::Normal && !sentCarbon) {
        // A room's mediated invitation comes first: Prosody adds a direct invitation to it for
        // older clients, which would lose the room's password.
        if (const auto query = message.mucUserQuery();
            fromRoom && query && query->invite && !query->invite->from.isEmpty()) {
            Q_EMIT q->invitationReceived(roomJid, *query->invite, query->password);
            return true;
        }
        if (const auto invitation = message.mucDirectInvitation();
            invitation && !invitation->jid.isEmpty()) {
            Q_EMIT q->directInvitationReceived(*invitation, from, message);
            return true;
        }
    }
    if (carbon) {
        return false;
    }
    // Held: a slot or a continuation may end the session.
    const auto room = heldRoom(roomJid);
    if (!room) {
        return false;
    }
    auto copy = message;
    if (room->occupantIds->supported != true && !copy.mucOccupantId().isEmpty()) {
        copy.setMucOccupantId({});
    }

    switch (type) {
    case KorviMessage::GroupChat:
        if (room->state == MucRoomData::Joined) {
            room->lastActivity = now();
            replanSelfPingAfterActivity();
            const LifeGuard alive(q);
            const bool announcedSubject = copy.hasSubject() && copy.body().isEmpty();
            auto record = copy.originId().isEmpty()
                ? decltype(room->pendingMessages)::node_type()
                : room->pendingMessages.extract(copy.originId());
            // Prosody does not reflect a subject change: it announces the new subject from the
            // user's occupant, without the request's ids.
            if (!record && announcedSubject
                && KorviUtils::jidToResource(from) == room->nickname.value()) {
                record = takeSubjectChange(*room, copy.subject());
            }
            if (record) {
                record.mapped().promise.finish(Korvi::EmptyResult(Korvi::Success()));
                if (!alive) {
                    return true;
                }
            }
            if (announcedSubject) {
                room->subject = copy.subject();
                if (!alive) {
                    return true;
                }
            }
            if (const auto query = copy.mucUserQuery();
                fromRoom && query && query->statusCodes.contains(104)) {
                requestRoomInfo(room->jid);
                if (room->watchRoomConfig) {
                    fetchRoomConfig(room->jid);
                }
            }
            Q_EMIT q->messageReceived(room->jid, copy);
            return true;
        }
        if (room->state == MucRoomData::OwnPresenceReceived) {
            if (!copy.body().isEmpty()) {
                // The history comes before the subject; a room that sends more than was asked
                // for (or than the default) loses its oldest messages.
                if (room->historyLimit > 0) {
                    if (room->history.size() >= room->historyLimit) {
                        room->history.removeFirst();
                    }
                    room->history.append(copy);
                }
            } else if (copy.hasSubject()) {
                completeJoin(room->jid, room, copy.subject());
            }
            return true;
        }
        if (room->state == MucRoomData::Creating && copy.body().isEmpty() && copy.hasSubject()) {
            // The (empty) subject a new room announces right after creating it.
            room->subject = copy.subject();
            return true;
        }
        return false;
    case KorviMessage::Normal:
        if (room->state != MucRoomData::Joined || !fromRoom) {
            return false;
        }
        if (const auto request = copy.mucVoiceRequest()) {
            Q_EMIT q->voiceRequestReceived(room->jid, *request);
            return true;
        }
        if (const auto query = copy.mucUserQuery();
            query && query->decline && !query->decline->from.isEmpty()) {
            Q_EMIT q->invitationDeclined(room->jid, *query->decline);
            return true;
        }
        return false;
    default: {
        // The room's refusal of a sent message: Prosody copies only the id into its error.
        auto key = copy.originId();
        if (key.isEmpty()) {
            key = copy.id();
        }
        auto record = key.isEmpty() ? decltype(room->pendingMessages)::node_type()
                                    : room->pendingMessages.extract(key);
        if (!record) {
            return false;
        }
        record.mapped().promise.finish(Korvi::EmptyResult(stanzaErrorToKorviError(copy.error())));
        return true;
    }
    }
}

KorviMucManagerV2Private::PendingMessageNode
KorviMucManagerV2Private::takeSubjectChange(RoomData &room, const QString &subject)
{
    auto &pending = room.pendingMessages;
    // Those asking for this subject first, then the earlier.
    const auto rank = [&subject](const MucPendingMessage &change) {
        return std::pair(*change.subject != subject, change.subjectOrder);
    };
    auto chosen = pending.end();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->second.subject
            && (chosen == pending.end() || rank(it->second) < rank(chosen->second))) {
            chosen = it;
        }
    }
    return chosen == pending.end() ? PendingMessageNode() : pending.extract(chosen);
}

void KorviMucManagerV2Private::completeJoin(const QString &roomJid,
                                            const std::shared_ptr<MucRoomData> &room,
                                            const QString &subject)
{
    room->state = MucRoomData::Joined;
    room->joinTimer.reset();
    room->lastActivity = now();
    auto history = std::exchange(room->history, {});
    auto promise = std::exchange(room->pendingJoin, std::nullopt);
    // Observers, the history's slots and the waiting caller may delete the manager: the join
    // finishes all the same.
    const auto finishJoin = [&promise](MucRoomResult &&result) {
        if (promise) {
            promise->finish(std::move(result));
        }
    };
    const auto managerGone
        = [] { return MucRoomResult(plainError(u"The MUC manager no longer exists."_s)); };
    const LifeGuard alive(q);
    Qt::beginPropertyUpdateGroup();
    room->subject = subject;
    room->joined = true;
    Qt::endPropertyUpdateGroup();
    if (!alive) {
        finishJoin(managerGone());
        return;
    }
    replanSelfPing();
    if (!history.isEmpty()) {
        Q_EMIT q->roomHistoryReceived(roomJid, history);
        if (!alive) {
            finishJoin(managerGone());
            return;
        }
    }
    finishJoin(MucRoomResult(MucHandleAccess::room(room)));
}

// The room configuration

KorviTask<KorviMucManagerV2Private::OwnerQueryResult>
KorviMucManagerV2Private::requestOwnerConfig(QString jid)
{
    // Nothing of the manager is touched after the answer: callers bind their own wait.
    auto task = q->client()->sendIq(CompatIq<MucOwnerQuery>(Iq<IqType::Get, MucOwnerQuery> {
        Korvi::generateSequentialStanzaId(), {}, jid, {}, MucOwnerQuery {}}));
    auto result = co_await task;
    co_return convertIqResponse<MucOwnerQuery, MucOwnerQuery>(
        std::move(result), [](MucOwnerQuery &&query) { return std::move(query); });
}

KorviTask<void> KorviMucManagerV2Private::fetchRoomConfig(QString jid)
{
    auto room = heldRoom(jid);
    if (!room) {
        co_return;
    }
    // Set also when a fetch runs already: each completion answers who waits then.
    room->roomConfigFetchInFlight = true;
    auto task = requestOwnerConfig(jid);
    task.withContext(q);
    auto result = co_await task;

    // Held: the observers of the configuration may delete the manager.
    room = heldRoom(jid);
    if (!room) {
        // Whoever waited was answered when the session ended.
        co_return;
    }
    room->roomConfigFetchInFlight = false;
    auto waiting = std::exchange(room->pendingRoomConfigRequests, {});
    if (const auto *error = std::get_if<KorviError>(&result)) {
        failAll(waiting, error->description);
        co_return;
    }
    const auto &query = std::get<MucOwnerQuery>(result);
    const auto config = query.form ? KorviMucRoomConfig::fromDataForm(*query.form) : std::nullopt;
    if (!config) {
        failAll(waiting, u"Server returned an invalid or missing muc#roomconfig form."_s);
        co_return;
    }
    room->roomConfig = config;
    for (auto &promise : waiting) {
        promise.finish(MucRoomConfigResult(*config));
    }
}

KorviTask<Korvi::EmptyResult> KorviMucManagerV2Private::sendOwnerQuery(const QString &jid,
                                                                       MucOwnerQuery query)
{
    return q->client()->sendGenericIq(CompatIq<MucOwnerQuery>(Iq<IqType::Set, MucOwnerQuery> {
        Korvi::generateSequentialStanzaId(), {}, jid, {}, std::move(query)}));
}

// The room avatar

KorviTask<void> KorviMucManagerV2Private::fetchAvatar(QString jid)
{
    auto room = heldRoom(jid);
    if (!room) {
        co_return;
    }
    // The photo must match what the room advertised when it was asked for.
    const auto hashes = room->avatarHashes.value();
    room->avatarOutdated = false;
    if (!room->supportsVCard || hashes.isEmpty()) {
        room->avatar = std::nullopt;
        co_return;
    }
    room->avatarFetchInFlight = true;
    auto task = q->client()->sendIq(KorviVCardIq(jid));
    task.withContext(q);
    const auto result = co_await task;

    // Held: the observers of the avatar may delete the manager.
    room = heldRoom(jid);
    if (!room) {
        co_return;
    }
    room->avatarFetchInFlight = false;
    if (room->avatarOutdated) {
        // The room advertised other hashes meanwhile: this photo is no longer the room's.
        if (room->watchAvatar) {
            fetchAvatar(jid);
        }
        co_return;
    }
    const auto *element = std::get_if<QDomElement>(&result);
    if (!element) {
        co_return;
    }
    KorviVCardIq vCard;
    vCard.parse(*element);
    const auto photo = vCard.photo();
    const auto digest
        = QString::fromLatin1(QCryptographicHash::hash(photo, QCryptographicHash::Sha1).toHex());
    if (!hashes.contains(digest)) {
        co_return;
    }
    if (photo.isEmpty()) {
        room->avatar = std::nullopt;
    } else {
        room->avatar = Korvi::Muc::Avatar {vCard.photoType(), photo};
    }
}

// Room information

KorviTask<void> KorviMucManagerV2Private::requestRoomInfo(QString jid)
{
    auto *client = q->client();
    auto *disco = client ? client->findExtension<KorviDiscoveryManager>() : nullptr;
    if (!disco) {
        co_return;
    }
    auto task = disco->info(jid, {}, KorviDiscoveryManager::Fresh);
    task.withContext(q);
    const auto result = co_await task;
    // Held: an observer may end the session while the values are applied.
    const auto room = heldRoom(jid);
    if (!room) {
        co_return;
    }
    if (const auto *info = std::get_if<KorviDiscoInfo>(&result)) {
        applyRoomInfo(*room, *info);
    }
}

void KorviMucManagerV2Private::applyRoomInfo(MucRoomData &room, const KorviDiscoInfo &info)
{
    const auto hashesBefore = room.avatarHashes.value();
    std::optional<KorviMucRoomInfo> roomInfo;
    if (const auto form = info.dataForm(RoomInfoFormType)) {
        roomInfo = KorviMucRoomInfo::fromDataForm(*form);
    }
    const auto features = info.features();
    const auto has = [&features](QStringView feature) { return features.contains(feature); };

    // Observers run once every value is in place.
    Qt::beginPropertyUpdateGroup();
    room.roomInfo = std::move(roomInfo);
    room.supportsOccupantIds = has(OccupantIdFeature);
    // Occupant ids are shown from now on; once shown, they stay.
    if (room.supportsOccupantIds) {
        room.occupantIds->supported = true;
    } else if (room.occupantIds->supported != true) {
        room.occupantIds->supported = false;
    }
    room.supportsVCard = has(VCardFeature);
    room.isNonAnonymous = has(u"muc_nonanonymous");
    room.isPublic = has(u"muc_public");
    room.isMembersOnly = has(u"muc_membersonly");
    room.isModerated = has(u"muc_moderated");
    room.isPersistent = has(u"muc_persistent");
    room.isPasswordProtected = has(u"muc_passwordprotected");
    const LifeGuard alive(q);
    Qt::endPropertyUpdateGroup();
    if (!alive) {
        return;
    }

    if (room.avatarHashes.value() != hashesBefore) {
        room.avatarOutdated = true;
    }
    if (room.watchAvatar && !room.avatarFetchInFlight && room.avatarOutdated) {
        fetchAvatar(room.jid);
    }
}

// Self-ping

MucRoomData *KorviMucManagerV2Private::roomOfIncoming(const QString &bareJid)
{
    auto *room = trackedRoom(bareJid);
    if (room && room->state == MucRoomData::Joined) {
        room->lastActivity = now();
        replanSelfPingAfterActivity();
    }
    return room;
}

bool KorviMucManagerV2Private::isSelfPingEligible(const MucRoomData &room) const
{
    return room.state == MucRoomData::Joined && !room.selfPingInFlight
        && !room.pendingNicknameChange;
}

void KorviMucManagerV2Private::replanSelfPing()
{
    if (selfPingSilenceThreshold == 0ms) {
        selfPingTimer.stop();
        return;
    }
    const auto current = now();
    std::optional<Clock::time_point> earliest;
    for (const auto &[jid, room] : rooms) {
        if (isSelfPingEligible(*room)) {
            const auto deadline = room->lastActivity + selfPingSilenceThreshold;
            earliest = earliest ? std::min(*earliest, deadline) : deadline;
        }
    }
    if (!earliest) {
        selfPingTimer.stop();
        return;
    }
    const auto interval
        = std::chrono::duration_cast<std::chrono::milliseconds>(*earliest - current);
    selfPingTimer.start(std::max(interval, 0ms));
}

void KorviMucManagerV2Private::replanSelfPingAfterActivity()
{
    if (!selfPingTimer.isActive()) {
        replanSelfPing();
    }
}

void KorviMucManagerV2Private::onSelfPingTimer()
{
    if (selfPingSilenceThreshold == 0ms) {
        return;
    }
    const auto current = now();
    QList<QString> silent;
    for (const auto &[key, room] : rooms) {
        if (isSelfPingEligible(*room) && current - room->lastActivity >= selfPingSilenceThreshold) {
            silent.append(key);
        }
    }
    const LifeGuard alive(q);
    for (const auto &key : std::as_const(silent)) {
        sendSelfPing(key);
        if (!alive) {
            return;
        }
    }
    replanSelfPing();
}

KorviTask<void> KorviMucManagerV2Private::sendSelfPing(QString jid)
{
    auto *room = trackedRoom(jid);
    if (!room || !isSelfPingEligible(*room) || !q->client()) {
        co_return;
    }
    room->selfPingInFlight = true;
    const auto session = room->session;
    const auto ping = ++room->lastSelfPing;
    // Without an answer in time the ping counts as failed, and a late answer is dropped.
    room->selfPingTimer = makeMucTimer();
    startOperationTimer(*room->selfPingTimer, [this, jid, session, ping] {
        onSelfPingResult(jid, session, ping, SelfPingOutcome::Unanswered);
    });
    auto task = q->client()->sendGenericIq(CompatIq<Ping>(Iq<IqType::Get, Ping> {
        Korvi::generateSequentialStanzaId(), {}, jid + u'/' + room->nickname.value(), {}, {}}));
    task.withContext(q);
    const auto result = co_await task;

    auto outcome = SelfPingOutcome::Joined;
    if (const auto *error = std::get_if<KorviError>(&result)) {
        outcome = SelfPingOutcome::Retry;
        if (const auto stanzaError = error->value<KorviStanza::Error>()) {
            switch (stanzaError->condition()) {
            case KorviStanza::Error::FeatureNotImplemented:
            case KorviStanza::Error::ItemNotFound:
            case KorviStanza::Error::ServiceUnavailable:
                // The room (or the own client) answered in the user's name.
                outcome = SelfPingOutcome::Joined;
                break;
            case KorviStanza::Error::RemoteServerNotFound:
            case KorviStanza::Error::RemoteServerTimeout:
                outcome = SelfPingOutcome::Retry;
                break;
            default:
                outcome = SelfPingOutcome::NotJoined;
            }
        }
    }
    onSelfPingResult(jid, session, ping, outcome);
}

void KorviMucManagerV2Private::onSelfPingResult(const QString &jid, quint64 session, quint64 ping,
                                                SelfPingOutcome outcome)
{
    auto *room = trackedRoom(jid);
    // An answer for an earlier session of the JID, or for a ping given up, tells nothing.
    if (!room || room->session != session || room->lastSelfPing != ping
        || !room->selfPingInFlight) {
        return;
    }
    room->selfPingInFlight = false;
    room->selfPingTimer.reset();

    const auto current = now();
    if (outcome == SelfPingOutcome::Retry || outcome == SelfPingOutcome::Unanswered) {
        const int retries = room->selfPingRetries++;
        if (retries > 2) {
            // A room that keeps failing to say whether the user is in it: the service's error is
            // taken as a sign of life, silence is not.
            outcome = outcome == SelfPingOutcome::Retry ? SelfPingOutcome::Joined
                                                        : SelfPingOutcome::NotJoined;
        } else {
            // The next ping of the room comes 30 s, 60 s, 120 s from now.
            room->lastActivity = current + 30s * (1 << retries) - selfPingSilenceThreshold;
        }
    }
    if (outcome == SelfPingOutcome::Joined) {
        room->selfPingRetries = 0;
        room->lastActivity = current;
    } else if (outcome == SelfPingOutcome::NotJoined) {
        const LifeGuard alive(q);
        Q_EMIT q->removedFromRoom(room->jid, Korvi::Muc::LeaveReason::SelfPingFailed,
                                  std::nullopt);
        if (!alive) {
            return;
        }
        if (const auto *still = trackedRoom(jid); still && still->session == session) {
            endSession(jid);
            return;
        }
    }
    replanSelfPing();
}

// KorviMucManagerV2

KorviMucManagerV2::KorviMucManagerV2()
    : d(std::make_unique<KorviMucManagerV2Private>(this))
{ }

KorviMucManagerV2::~KorviMucManagerV2()
{
    d->shutDown();
}

QList<QString> KorviMucManagerV2::discoveryFeatures() const
{
    return {MucNamespace.toString()};
}

QBindable<QList<QString>> KorviMucManagerV2::mucServices() const
{
    return readOnlyBindable(d->mucServices);
}

QBindable<bool> KorviMucManagerV2::mucServicesLoaded() const
{
    return readOnlyBindable(d->mucServicesLoaded);
}

std::chrono::milliseconds KorviMucManagerV2::selfPingSilenceThreshold() const
{
    return d->selfPingSilenceThreshold;
}

void KorviMucManagerV2::setSelfPingSilenceThreshold(std::chrono::milliseconds threshold)
{
    d->selfPingSilenceThreshold = threshold;
    d->replanSelfPing();
}

KorviTask<KorviMucManagerV2::RoomResult> KorviMucManagerV2::joinRoom(const QString &jid,
                                                                     const QString &nickname)
{
    return d->joinRoom(jid, nickname, std::nullopt, {});
}

KorviTask<KorviMucManagerV2::RoomResult>
KorviMucManagerV2::joinRoom(const QString &jid, const QString &nickname,
                            std::optional<Korvi::Muc::HistoryOptions> history,
                            const QString &password)
{
    return d->joinRoom(jid, nickname, history, password);
}

KorviTask<std::variant<QString, KorviError>>
KorviMucManagerV2::requestUniqueRoomName(QString service)
{
    return d->requestUniqueRoomName(service);
}

KorviTask<KorviMucManagerV2::RoomResult> KorviMucManagerV2::createRoomAtJid(const QString &jid,
                                                                           const QString &nickname)
{
    return d->createRoomAtJid(jid, nickname);
}

namespace {

KorviTask<MucRoomResult> createRoomOn(QPointer<KorviMucManagerV2> manager, QString service,
                                      QString nickname, std::optional<QString> name)
{
    QString jid;
    if (name) {
        jid = *name + u'@' + service;
    } else {
        auto request = KorviMucManagerV2Private::get(manager)->requestUniqueRoomName(service);
        auto unique = co_await request;
        if (!manager) {
            co_return MucRoomResult(plainError(u"The MUC manager no longer exists."_s));
        }
        if (auto *uniqueJid = std::get_if<QString>(&unique)) {
            jid = std::move(*uniqueJid);
        } else {
            // A service without unique names still takes a name nobody else will choose.
            jid = QUuid::createUuid().toString(QUuid::WithoutBraces) + u'@' + service;
        }
    }
    auto creation = manager->createRoomAtJid(jid, nickname);
    co_return co_await creation;
}

} // namespace

KorviTask<KorviMucManagerV2::RoomResult>
KorviMucManagerV2::createRoom(QString service, QString nickname, std::optional<QString> name)
{
    return createRoomOn(this, std::move(service), std::move(nickname), std::move(name));
}

KorviTask<Korvi::SendResult> KorviMucManagerV2::declineInvitation(const QString &to,
                                                                  Korvi::Muc::Decline decline)
{
    KorviMessage message;
    message.setTo(to);
    message.setType(KorviMessage::Normal);
    Korvi::Muc::UserQuery query;
    query.decline = std::move(decline);
    message.setMucUserQuery(query);
    if (!client()) {
        return makeReadyTask(Korvi::SendResult(plainError(notRegistered())));
    }
    return client()->send(std::move(message));
}

KorviTask<Korvi::SendResult>
KorviMucManagerV2::sendDirectInvitation(const QString &to, Korvi::Muc::DirectInvitation invitation,
                                        KorviMessage message)
{
    message.setTo(to);
    message.setType(KorviMessage::Normal);
    message.setMucDirectInvitation(invitation);
    if (!client()) {
        return makeReadyTask(Korvi::SendResult(plainError(notRegistered())));
    }
    return client()->send(std::move(message));
}

bool KorviMucManagerV2::handleMessage(const KorviMessage &message)
{
    return d->handleMessage(message);
}

std::optional<KorviMucRoomV2> KorviMucManagerV2::findRoom(const QString &jid)
{
    if (auto room = d->findRoomData(jid)) {
        return MucHandleAccess::room(std::move(room));
    }
    return std::nullopt;
}

void KorviMucManagerV2::onRegistered(KorviClient *client)
{
    auto *disco = client->findExtension<KorviDiscoveryManager>();
    if (!disco) {
        // A programming error of the application, in every build.
        qFatal("MucManagerV2: Missing required DiscoveryManager.");
    }
    d->servicesWatch = disco->discoverServices(Korvi::Disco::Category::Conference,
                                               Korvi::Disco::Type::Text, {MucNamespace.toString()});
    const auto watch = *d->servicesWatch;
    d->mucServices.setBinding([watch] {
        QList<QString> jids;
        const auto services = watch.services().value();
        jids.reserve(services.size());
        for (const auto &service : services) {
            jids.append(service.jid);
        }
        return jids;
    });
    d->mucServicesLoaded.setBinding([watch] { return watch.loaded().value(); });

    connect(client, &KorviClient::connected, this, [this] { d->onConnected(); });
    connect(client, &KorviClient::disconnected, this, [this] { d->onDisconnected(); });
    connect(client, &KorviClient::presenceReceived, this,
            [this](const KorviPresence &presence) { d->handlePresence(presence); });
}

void KorviMucManagerV2::onUnregistered(KorviClient *client)
{
    d->mucServices = QList<QString>();
    d->mucServicesLoaded = false;
    d->servicesWatch.reset();
    disconnect(client, nullptr, this, nullptr);
}
