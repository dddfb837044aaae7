// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The shared state records of the task-based MUC API: one per room, one per occupant. The
// manager's registry and the handles (KorviMucRoomV2, KorviMucParticipant) hold them through
// shared pointers; the manager writes them, the application reads them through the handles.

#include "korvierror.h"
#include "korvimessage.h"
#include "korvimucroomv2.h"
#include "korvipresence.h"
#include "korvitask.h"

#include <QList>
#include <QPointer>
#include <QProperty>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

class KorviMucManagerV2;

namespace Korvi::Private {

// Releases an operation timer: stopped and cut from its receivers first, so that a timer that is
// on its way out never fires into a later session of the same room, then deleted by the event
// loop (it may be the sender of the signal being delivered).
struct KORVICORE_EXPORT MucTimerRelease
{
    void operator()(QTimer *timer) const;
};
using MucTimer = std::unique_ptr<QTimer, MucTimerRelease>;

// A single-shot timer without parent, not yet started.
KORVICORE_EXPORT MucTimer makeMucTimer();

using MucRoomResult = std::variant<KorviMucRoomV2, KorviError>;
using MucRoomConfigResult = std::variant<KorviMucRoomConfig, KorviError>;

// A group chat message sent with KorviMucRoomV2::sendMessage() that waits for the room's
// reflection; the record owns its timer.
struct MucPendingMessage
{
    KorviPromise<Korvi::EmptyResult> promise;
    MucTimer timer;
    // For a subject change (KorviMucRoomV2::setSubject()): the subject asked for, and the order
    // of the request among the room's subject changes. A room may announce the new subject with
    // a message of its own from the user's occupant instead of reflecting the request.
    std::optional<QString> subject;
    quint64 subjectOrder = 0;
};

// Whether a room's occupant ids (XEP-0421) may be shown: unknown until the room's service
// discovery information says; once shown, an id stays shown.
struct MucOccupantIds
{
    std::optional<bool> supported;
};

// One occupant of a room, created from its first presence. nickname, jid, role and affiliation
// are bound to the latest presence.
struct KORVICORE_EXPORT MucParticipantData
{
    explicit MucParticipantData(const KorviPresence &presence,
                                std::shared_ptr<const MucOccupantIds> occupantIds = {});

    MucParticipantData(const MucParticipantData &) = delete;
    MucParticipantData &operator=(const MucParticipantData &) = delete;

    // Installs the bindings of nickname, jid, role and affiliation on `presence`.
    void setBindings();

    QProperty<QString> nickname;
    QProperty<QString> jid;
    // The occupant id of the first presence, as received; never updated. Shown only once the room
    // is known to support occupant ids.
    QString occupantId;
    std::shared_ptr<const MucOccupantIds> occupantIds;
    QProperty<Korvi::Muc::Role> role;
    QProperty<Korvi::Muc::Affiliation> affiliation;
    QProperty<KorviPresence> presence;
};

// One room. Members that derive from others (the room information's texts and lists, and the
// permissions of the own role and affiliation) are bindings installed by the constructor.
struct KORVICORE_EXPORT MucRoomData
{
    enum State : int32_t {
        // No room session: never joined, or the session ended.
        NotJoined,
        // The join presence is out; the room has not reflected the own presence yet.
        Joining,
        // The own presence came back; the join waits for the subject.
        OwnPresenceReceived,
        // This client created the room (status 201); it stays locked until configured.
        Creating,
        Joined,
    };

    // What a session end takes out of the record: the promises nobody has answered yet.
    struct Leftovers
    {
        std::vector<KorviPromise<MucRoomResult>> rooms;
        std::vector<KorviPromise<Korvi::EmptyResult>> operations;
        std::vector<KorviPromise<MucRoomConfigResult>> configRequests;
    };

    // The history kept while joining when the join asked for no limit.
    static constexpr qsizetype DefaultHistoryLimit = 1000;

    MucRoomData();
    ~MucRoomData();

    MucRoomData(const MucRoomData &) = delete;
    MucRoomData &operator=(const MucRoomData &) = delete;

    // Resets the record for the end of its session and hands out the promises still held.
    // Observers of the properties run when the reset is complete.
    Leftovers resetSession();
    // The promises of the join, creation, leave, nickname change and messages, in that order
    // (each slot emptied); the configuration requests stay.
    Leftovers takeOperationPromises();

    QPointer<KorviMucManagerV2> manager;
    QString jid;
    State state = NotJoined;
    QProperty<QString> subject;
    QProperty<QString> nickname;
    QProperty<bool> joined {false};
    QProperty<std::shared_ptr<MucParticipantData>> selfParticipant;
    // Keyed by nickname; the own occupant included. Emptied only when a new session starts. The
    // room's real state: as large as the room, up to MucMaximumOccupants; occupants beyond are
    // not recorded (the own one always is).
    std::unordered_map<QString, std::shared_ptr<MucParticipantData>> participants;
    // The bound was reached in this session and warned about.
    bool participantLimitWarned = false;
    // The occupant ids seen during the running join, for the duplicate check.
    std::unordered_set<QString> joinOccupantIds;
    // The nickname the running join asked for.
    QString requestedNickname;
    std::optional<KorviPromise<MucRoomResult>> pendingJoin;
    std::optional<KorviPromise<MucRoomResult>> pendingCreation;
    // History received while joining; the oldest messages go first beyond historyLimit.
    QList<KorviMessage> history;
    qsizetype historyLimit = DefaultHistoryLimit;
    MucTimer joinTimer;
    // Keyed by origin-id.
    std::unordered_map<QString, MucPendingMessage> pendingMessages;
    // Numbers the subject changes of the record, so that they are confirmed in order.
    quint64 lastSubjectChange = 0;
    std::optional<KorviPromise<Korvi::EmptyResult>> pendingNicknameChange;
    MucTimer nicknameChangeTimer;
    std::optional<KorviPromise<Korvi::EmptyResult>> pendingLeave;
    MucTimer leaveTimer;
    // The last sign of life of the room while joined, on the manager's clock.
    std::chrono::steady_clock::time_point lastActivity {};
    bool selfPingInFlight = false;
    int selfPingRetries = 0;
    // Numbers the self-pings, so that the answer to one given up is told apart.
    quint64 lastSelfPing = 0;
    // The limit of the running self-ping.
    MucTimer selfPingTimer;
    // Numbers the sessions of the record, so that an answer for an earlier session is told apart.
    quint64 session = 0;
    QProperty<bool> isNonAnonymous {false};
    QProperty<bool> isPublic {true};
    QProperty<bool> isMembersOnly {false};
    QProperty<bool> isModerated {false};
    QProperty<bool> isPersistent {false};
    QProperty<bool> isPasswordProtected {false};
    QProperty<std::optional<KorviMucRoomInfo>> roomInfo;
    QProperty<std::optional<KorviMucRoomConfig>> roomConfig;
    bool watchRoomConfig = false;
    bool roomConfigFetchInFlight = false;
    std::vector<KorviPromise<MucRoomConfigResult>> pendingRoomConfigRequests;
    QProperty<QList<QString>> avatarHashes;
    QProperty<std::optional<Korvi::Muc::Avatar>> avatar;
    bool supportsOccupantIds = false;
    std::shared_ptr<MucOccupantIds> occupantIds = std::make_shared<MucOccupantIds>();
    bool supportsVCard = false;
    bool watchAvatar = false;
    bool avatarFetchInFlight = false;
    bool avatarOutdated = true;
    QProperty<bool> subjectChangeable;
    QProperty<QString> description;
    QProperty<QString> language;
    QProperty<QList<QString>> contactJids;
    QProperty<bool> canSendMessages;
    QProperty<bool> canChangeSubject;
    QProperty<bool> canSetRoles;
    QProperty<bool> canSetAffiliations;
    QProperty<bool> canConfigureRoom;
};

// A view of the property for the handles: it can be read, observed and bound to, not written.
template<typename T> QBindable<T> readOnlyBindable(const QProperty<T> &property)
{
    return QBindable<T>(&property);
}

// Makes the handles, whose constructors are private.
struct MucHandleAccess
{
    static KorviMucRoomV2 room(std::shared_ptr<MucRoomData> data)
    {
        return KorviMucRoomV2(std::move(data));
    }
    static KorviMucParticipant participant(std::shared_ptr<MucParticipantData> data)
    {
        return KorviMucParticipant(std::move(data));
    }
    static const std::shared_ptr<MucRoomData> &data(const KorviMucRoomV2 &room) { return room.d; }
    static const std::shared_ptr<MucParticipantData> &data(const KorviMucParticipant &participant)
    {
        return participant.d;
    }
};

} // namespace Korvi::Private
