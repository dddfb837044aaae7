// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucmanagerv2.h"

#include "korviclient.h"
#include "korviiq_p.h"
#include "korvimuc_p.h"
#include "korvimucmanagerv2_p.h"
#include "korviping_p.h"
#include "korviutils.h"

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

} // namespace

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
    if (auto it = rooms.find(jid); it != rooms.end()) {
        return it->second;
    }
    std::shared_ptr<MucRoomData> room;
    if (auto it = endedRooms.find(jid); it != endedRooms.end()) {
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
    rooms.emplace(jid, room);
    return room;
}

std::shared_ptr<MucRoomData> KorviMucManagerV2Private::findRoomData(const QString &jid)
{
    if (auto it = rooms.find(jid); it != rooms.end()) {
        return it->second;
    }
    if (auto it = endedRooms.find(jid); it != endedRooms.end()) {
        if (auto room = it->second.lock()) {
            return room;
        }
        endedRooms.erase(it);
    }
    return nullptr;
}

MucRoomData *KorviMucManagerV2Private::trackedRoom(const QString &jid) const
{
    const auto it = rooms.find(jid);
    return it == rooms.end() ? nullptr : it->second.get();
}

void KorviMucManagerV2Private::endSession(const QString &jid)
{
    auto it = rooms.find(jid);
    if (it == rooms.end()) {
        return;
    }
    // `jid` may be the key that is erased next.
    const QString key = jid;
    const auto room = std::move(it->second);
    rooms.erase(it);

    // Observers see the reset only when the registry knows the session has ended.
    Qt::beginPropertyUpdateGroup();
    auto leftovers = room->resetSession();
    endedRooms.insert_or_assign(key, room);
    Qt::endPropertyUpdateGroup();
    if (endedRooms.size() > MaximumEndedRooms) {
        pruneEndedRooms();
    }

    // Nothing waits for ever: what the ending event did not answer fails.
    failAll(leftovers.configRequests,
            u"The room session ended before the configuration request completed."_s);
    failAll(leftovers.rooms, u"The room session ended."_s);
    failAll(leftovers.operations, u"The room session ended."_s);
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
    endSession(jid);
    replanSelfPing();
    if (promise) {
        promise->finish(std::move(error));
    }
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
    // With stream management the session may still be resumed: the next connected() decides.
    if (q->client()->streamManagementState() == KorviClient::StreamManagementOff) {
        handleConnectionLoss();
    }
}

void KorviMucManagerV2Private::handleConnectionLoss()
{
    MucRoomData::Leftovers waiting;
    for (auto &[jid, room] : rooms) {
        auto taken = room->takeOperationPromises();
        std::move(taken.rooms.begin(), taken.rooms.end(), std::back_inserter(waiting.rooms));
        std::move(taken.operations.begin(), taken.operations.end(),
                  std::back_inserter(waiting.operations));
        std::move(room->pendingRoomConfigRequests.begin(), room->pendingRoomConfigRequests.end(),
                  std::back_inserter(waiting.configRequests));
        room->pendingRoomConfigRequests.clear();
    }
    QList<QString> jids;
    jids.reserve(qsizetype(rooms.size()));
    for (const auto &[jid, room] : rooms) {
        jids.append(jid);
    }
    for (const auto &jid : std::as_const(jids)) {
        endSession(jid);
    }
    selfPingTimer.stop();

    const auto text = u"Disconnected from server."_s;
    failAll(waiting.rooms, text);
    failAll(waiting.operations, text);
    failAll(waiting.configRequests, text);
}

void KorviMucManagerV2Private::shutDown()
{
    selfPingTimer.stop();
    MucRoomData::Leftovers waiting;
    for (auto &[jid, room] : rooms) {
        Qt::beginPropertyUpdateGroup();
        auto taken = room->resetSession();
        Qt::endPropertyUpdateGroup();
        std::move(taken.rooms.begin(), taken.rooms.end(), std::back_inserter(waiting.rooms));
        std::move(taken.operations.begin(), taken.operations.end(),
                  std::back_inserter(waiting.operations));
        std::move(taken.configRequests.begin(), taken.configRequests.end(),
                  std::back_inserter(waiting.configRequests));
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
    failAll(waiting.rooms, text);
    failAll(waiting.operations, text);
    failAll(waiting.configRequests, text);
}

// Operation timeouts

void KorviMucManagerV2Private::onJoinTimeout(const QString &jid)
{
    if (!trackedRoom(jid)) {
        return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(operationTimeout);
    failJoin(jid, plainError(u"Joining room timed out after %1 seconds."_s.arg(seconds.count())));
}

void KorviMucManagerV2Private::onLeaveTimeout(const QString &jid)
{
    auto *room = trackedRoom(jid);
    if (!room) {
        return;
    }
    auto promise = std::exchange(room->pendingLeave, std::nullopt);
    endSession(jid);
    replanSelfPing();
    if (promise) {
        promise->finish(plainError(u"Leaving room timed out."_s));
    }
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
    const auto it = rooms.find(jid);
    if (it == rooms.end()) {
        co_return;
    }
    if (const auto *info = std::get_if<KorviDiscoInfo>(&result)) {
        // Held: an observer may end the session while the values are applied.
        const auto room = it->second;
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
    room.supportsVCard = has(VCardFeature);
    room.isNonAnonymous = has(u"muc_nonanonymous");
    room.isPublic = has(u"muc_public");
    room.isMembersOnly = has(u"muc_membersonly");
    room.isModerated = has(u"muc_moderated");
    room.isPersistent = has(u"muc_persistent");
    room.isPasswordProtected = has(u"muc_passwordprotected");
    Qt::endPropertyUpdateGroup();

    if (room.avatarHashes.value() != hashesBefore) {
        room.avatarOutdated = true;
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
    for (const auto &[jid, room] : rooms) {
        if (isSelfPingEligible(*room) && current - room->lastActivity >= selfPingSilenceThreshold) {
            silent.append(jid);
        }
    }
    for (const auto &jid : std::as_const(silent)) {
        sendSelfPing(jid);
    }
    replanSelfPing();
}

KorviTask<void> KorviMucManagerV2Private::sendSelfPing(QString jid)
{
    auto *room = trackedRoom(jid);
    if (!room || !isSelfPingEligible(*room)) {
        co_return;
    }
    room->selfPingInFlight = true;
    const auto session = room->session;
    auto task = q->client()->sendGenericIq(CompatIq<Ping>(Iq<IqType::Get, Ping> {
        Korvi::generateSequentialStanzaId(), {}, jid + u'/' + room->nickname.value(), {}, {}}));
    task.withContext(q);
    const auto result = co_await task;

    room = trackedRoom(jid);
    // An answer for an earlier session of the JID tells nothing about this one.
    if (!room || room->session != session) {
        co_return;
    }
    room->selfPingInFlight = false;

    enum class Outcome { Joined, Retry, NotJoined };
    auto outcome = Outcome::Joined;
    if (const auto *error = std::get_if<KorviError>(&result)) {
        outcome = Outcome::Retry;
        if (const auto stanzaError = error->value<KorviStanza::Error>()) {
            switch (stanzaError->condition()) {
            case KorviStanza::Error::FeatureNotImplemented:
            case KorviStanza::Error::ItemNotFound:
            case KorviStanza::Error::ServiceUnavailable:
                // The room (or the own client) answered in the user's name.
                outcome = Outcome::Joined;
                break;
            case KorviStanza::Error::RemoteServerNotFound:
            case KorviStanza::Error::RemoteServerTimeout:
                outcome = Outcome::Retry;
                break;
            default:
                outcome = Outcome::NotJoined;
            }
        }
    }

    const auto current = now();
    if (outcome == Outcome::Retry) {
        const int retries = room->selfPingRetries++;
        if (retries > 2) {
            outcome = Outcome::Joined;
        } else {
            // The next ping of the room comes 30 s, 60 s, 120 s from now.
            room->lastActivity = current + 30s * (1 << retries) - selfPingSilenceThreshold;
        }
    }
    if (outcome == Outcome::Joined) {
        room->selfPingRetries = 0;
        room->lastActivity = current;
    } else if (outcome == Outcome::NotJoined) {
        Q_EMIT q->removedFromRoom(jid, Korvi::Muc::LeaveReason::SelfPingFailed, std::nullopt);
        if (const auto *still = trackedRoom(jid); still && still->session == session) {
            endSession(jid);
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
}

void KorviMucManagerV2::onUnregistered(KorviClient *client)
{
    d->mucServices = QList<QString>();
    d->mucServicesLoaded = false;
    d->servicesWatch.reset();
    disconnect(client, nullptr, this, nullptr);
}
