// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidiscoverymanager.h"
#include "korvimuc_p.h"
#include "korvimucmanagerv2.h"
#include "korvimucroomdata_p.h"

#include <QProperty>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

class KORVICORE_EXPORT KorviMucManagerV2Private
{
public:
    using Clock = std::chrono::steady_clock;
    using RoomData = Korvi::Private::MucRoomData;

    explicit KorviMucManagerV2Private(KorviMucManagerV2 *q);

    static KorviMucManagerV2Private *get(KorviMucManagerV2 *manager) { return manager->d.get(); }

    // The room registry. Room JIDs are compared without regard to case, as servers do; the key
    // of a room is its comparableJid().
    static QString roomKey(const QString &jid);
    QList<QString> roomKeys() const;
    std::shared_ptr<RoomData> trackRoom(const QString &jid);
    // A tracked room, else the live state of an ended session, else null.
    std::shared_ptr<RoomData> findRoomData(const QString &jid);
    // A tracked room or null.
    RoomData *trackedRoom(const QString &jid) const;
    std::shared_ptr<RoomData> heldRoom(const QString &jid) const;
    // Ends the session of the room: the registry forgets it, its observers see the reset and the
    // self-ping is planned anew. Returns the promises still waiting, for the caller to fail last:
    // the observers may have deleted the manager already, and each waiting caller may.
    RoomData::Leftovers takeSession(const QString &jid);
    // takeSession(), then fails what waits; nothing of the manager is touched after it.
    void endSession(const QString &jid);
    // Finishes the join or creation with the error and ends the session; nothing of the manager
    // is touched after it.
    void failJoin(const QString &jid, KorviError &&error);
    void pruneEndedRooms();

    // Connection hooks.
    void onConnected();
    void onDisconnected();
    void handleConnectionLoss();
    // The manager goes away: every session ends and every waiting task fails.
    void shutDown();

    // Operation timeouts; each looks the room up again.
    void onJoinTimeout(const QString &jid);
    void onLeaveTimeout(const QString &jid);
    void onNicknameChangeTimeout(const QString &jid);
    void onMessageTimeout(const QString &jid, const QString &originId);
    // Connects the timer's timeout to `handler` with the manager as context and starts it with
    // the operation timeout.
    template<typename Handler> void startOperationTimer(QTimer &timer, Handler handler)
    {
        QObject::connect(&timer, &QTimer::timeout, q, std::move(handler));
        timer.start(operationTimeout);
    }

    // Joining and the presences of tracked rooms.
    KorviTask<Korvi::Private::MucRoomResult>
    joinRoom(const QString &jid, const QString &nickname,
             const std::optional<Korvi::Muc::HistoryOptions> &history, const QString &password);
    void startJoinTimer(RoomData &room, const QString &jid);
    // Why no session can start now (the manager is going, or not registered), if so.
    std::optional<KorviError> unusable() const;
    // Sends the presence of a join or creation and starts its timer; a client that is logged out
    // fails it at once.
    void sendJoinPresence(RoomData &room, const QString &jid, KorviPresence &&presence);

    // Creating rooms.
    KorviTask<std::variant<QString, KorviError>> requestUniqueRoomName(QString service);
    KorviTask<Korvi::Private::MucRoomResult> createRoomAtJid(const QString &jid,
                                                             const QString &nickname);
    // Finishes the creation of a room that confirmed it (state Creating) once its configuration
    // form is there.
    KorviTask<void> completeCreation(QString jid);
    void handlePresence(const KorviPresence &presence);
    void handleRoomPresence(const QString &roomJid, const std::shared_ptr<RoomData> &room,
                            KorviPresence presence);
    void handleJoiningPresence(const QString &roomJid, const std::shared_ptr<RoomData> &room,
                               const KorviPresence &presence);
    // False when the session has ended or a slot deleted the manager.
    bool handleSessionPresence(const QString &roomJid, const std::shared_ptr<RoomData> &room,
                               const KorviPresence &presence);
    static Korvi::Muc::LeaveReason leaveReason(const KorviPresence &presence);
    // Whether another occupant may be recorded: the room is a peer, its table has a bound
    // (warned about once per session).
    static bool hasRoomForOccupant(RoomData &room);
    // A refusal of the join, typed like the room's own stanza errors.
    static KorviError roomError(KorviStanza::Error::Condition condition, const QString &text);
    // Fails a join the room may already have seated the user for, and leaves the room under
    // every nickname the join went by (the requested one, the reflected one, `alsoNickname`).
    void failJoinAndLeave(const QString &jid, KorviError &&error, const QString &alsoNickname = {});
    void sendUnavailable(const QString &occupantJid);

    // Messages of tracked rooms and invitations.
    bool handleMessage(const KorviMessage &message);
    using PendingMessageNode = decltype(RoomData::pendingMessages)::node_type;
    // The subject change that the room's announcement of `subject` from the user's occupant
    // confirms: the earliest asking for that subject, else the earliest of all (the room may
    // have written it its own way); empty when none is pending.
    static PendingMessageNode takeSubjectChange(RoomData &room, const QString &subject);
    void completeJoin(const QString &roomJid, const std::shared_ptr<RoomData> &room,
                      const QString &subject);

    // The room configuration.
    using OwnerQueryResult = std::variant<Korvi::Private::MucOwnerQuery, KorviError>;
    KorviTask<OwnerQueryResult> requestOwnerConfig(QString jid);
    KorviTask<void> fetchRoomConfig(QString jid);
    KorviTask<Korvi::EmptyResult> sendOwnerQuery(const QString &jid,
                                                 Korvi::Private::MucOwnerQuery query);

    // The room's owner query (configuration, cancelling a creation, destruction) succeeded:
    // the room of that session is unlocked, or its session ends.
    void onRoomConfigured(const QString &jid, quint64 session);
    void onRoomAbandoned(const QString &jid, quint64 session, RoomData::State expected);

    // The room avatar.
    KorviTask<void> fetchAvatar(QString jid);

    // Room information.
    KorviTask<void> requestRoomInfo(QString jid);
    void applyRoomInfo(RoomData &room, const KorviDiscoInfo &info);

    // Self-ping.
    Clock::time_point now() const { return clock(); }
    // The tracked room of an incoming stanza's bare sender, or null; a joined room's last
    // activity becomes now.
    RoomData *roomOfIncoming(const QString &bareJid);
    bool isSelfPingEligible(const RoomData &room) const;
    void replanSelfPing();
    // After a room showed a sign of life: its deadline can only move later, so a running timer
    // stays (it fires early at worst, and its round plans again).
    void replanSelfPingAfterActivity();
    void onSelfPingTimer();
    KorviTask<void> sendSelfPing(QString jid);
    enum class SelfPingOutcome { Joined, Retry, NotJoined, Unanswered };
    // The answer to the ping `ping` of that session, or its time-out (Unanswered).
    void onSelfPingResult(const QString &jid, quint64 session, quint64 ping,
                          SelfPingOutcome outcome);

    KorviDiscoveryManager *discoveryManager() const;

    KorviMucManagerV2 *q;
    // Keyed by roomKey(). Only the application adds rooms (by joining or creating them).
    std::unordered_map<QString, std::shared_ptr<RoomData>> rooms;
    // Ended sessions still held by a handle, keyed by roomKey(); pruned of expired entries once
    // there are more than MaximumEndedRooms.
    std::unordered_map<QString, std::weak_ptr<RoomData>> endedRooms;
    // The limit of joins, creations, leaves, nickname changes, sent messages and of the wait for
    // a self-ping's answer.
    std::chrono::milliseconds operationTimeout {30'000};
    std::optional<KorviDiscoServicesWatch> servicesWatch;
    QProperty<QList<QString>> mucServices;
    QProperty<bool> mucServicesLoaded {false};
    QTimer selfPingTimer;
    std::chrono::milliseconds selfPingSilenceThreshold {300'000};
    // The steady clock; tests move it.
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    quint64 lastSession = 0;
    // Set while the manager goes away.
    bool shuttingDown = false;

    static constexpr std::size_t MaximumEndedRooms = 32;
};
