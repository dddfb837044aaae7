// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucroomdata_p.h"

#include "korviutils.h"

namespace Korvi::Private {

// Keeps the live state of a room and its occupants current and clears it when a session ends. Both
// records install property bindings on themselves, so writing an occupant's presence, the room
// information or the own occupant is enough to refresh what derives from them. The own role and
// affiliation flow from the latest presence through the own occupant's record into the room's
// permissions. At a session's end, resetSession() first collects the unanswered promises through
// takeOperationPromises(), then clears the state and releases the timers through this deleter.
void MucTimerRelease::operator()(QTimer *timer) const
{
    timer->stop();
    QObject::disconnect(timer, nullptr, nullptr, nullptr);
    timer->deleteLater();
}

MucTimer makeMucTimer()
{
    MucTimer timer(new QTimer);
    timer->setSingleShot(true);
    return timer;
}

MucParticipantData::MucParticipantData(const KorviPresence &presence,
                                       std::shared_ptr<const MucOccupantIds> occupantIds)
    : occupantId(presence.mucOccupantId())
    , occupantIds(std::move(occupantIds))
{
    setBindings();
    // The plain name is the parameter here, so the member needs this->; the write makes the
    // bindings installed above outdated.
    this->presence = presence;
}

void MucParticipantData::setBindings()
{
    nickname.setBinding([this] { return KorviUtils::jidToResource(presence.value().from()); });
    jid.setBinding([this] { return presence.value().mucParticipantItem().jid; });
    // A presence without a role reads as None, which grants none of the room's permissions.
    role.setBinding([this] {
        return presence.value().mucParticipantItem().role.value_or(Korvi::Muc::Role::None);
    });
    affiliation.setBinding([this] {
        return presence.value().mucParticipantItem().affiliation.value_or(
            Korvi::Muc::Affiliation::None);
    });
}

namespace {

// Reads two properties, so a binding that calls it runs again when the own occupant is replaced
// and when that occupant's role changes. Without an own occupant the result is empty and equals no
// role, so the permissions compared with it are false.
std::optional<Korvi::Muc::Role> ownRole(const QProperty<std::shared_ptr<MucParticipantData>> &self)
{
    if (const auto participant = self.value()) {
        return participant->role.value();
    }
    return std::nullopt;
}

std::optional<Korvi::Muc::Affiliation>
ownAffiliation(const QProperty<std::shared_ptr<MucParticipantData>> &self)
{
    if (const auto participant = self.value()) {
        return participant->affiliation.value();
    }
    return std::nullopt;
}

} // namespace

MucRoomData::MucRoomData()
{
    using Korvi::Muc::Affiliation;
    using Korvi::Muc::Role;

    subjectChangeable.setBinding([this] {
        const auto info = roomInfo.value();
        return info && info->subjectChangeable().value_or(false);
    });
    description.setBinding([this] {
        const auto info = roomInfo.value();
        return info ? info->description() : QString();
    });
    language.setBinding([this] {
        const auto info = roomInfo.value();
        return info ? info->language() : QString();
    });
    contactJids.setBinding([this] {
        const auto info = roomInfo.value();
        return info ? info->contactJids() : QList<QString>();
    });
    avatarHashes.setBinding([this] {
        const auto info = roomInfo.value();
        return info ? info->avatarHashes() : QList<QString>();
    });
    canSendMessages.setBinding([this] {
        const auto role = ownRole(selfParticipant);
        return role == Role::Participant || role == Role::Moderator;
    });
    // The policy is read only for a participant, and a binding depends just on what its last run
    // read. A policy change therefore does not rerun it for a moderator, but a demotion to
    // participant does and picks the policy up then.
    canChangeSubject.setBinding([this] {
        const auto role = ownRole(selfParticipant);
        // The room's subject policy matters only to participants.
        return role == Role::Moderator || (role == Role::Participant && subjectChangeable.value());
    });
    canSetRoles.setBinding([this] { return ownRole(selfParticipant) == Role::Moderator; });
    canSetAffiliations.setBinding([this] {
        const auto affiliation = ownAffiliation(selfParticipant);
        return affiliation == Affiliation::Admin || affiliation == Affiliation::Owner;
    });
    canConfigureRoom.setBinding(
        [this] { return ownAffiliation(selfParticipant) == Affiliation::Owner; });
}

MucRoomData::~MucRoomData() = default;

MucRoomData::Leftovers MucRoomData::takeOperationPromises()
{
    Leftovers leftovers;
    for (auto *slot : {&pendingJoin, &pendingCreation}) {
        if (*slot) {
            leftovers.rooms.push_back(std::move(**slot));
            // A moved-from optional still holds a value; without the reset a second call would
            // hand out an empty promise.
            slot->reset();
        }
    }
    for (auto *slot : {&pendingLeave, &pendingNicknameChange}) {
        if (*slot) {
            leftovers.operations.push_back(std::move(**slot));
            slot->reset();
        }
    }
    for (auto &[originId, message] : pendingMessages) {
        leftovers.operations.push_back(std::move(message.promise));
    }
    pendingMessages.clear();
    return leftovers;
}

// The counters session, lastSelfPing and lastSubjectChange are left alone, so numbers from the
// ended session are not handed out again.
MucRoomData::Leftovers MucRoomData::resetSession()
{
    auto leftovers = takeOperationPromises();
    leftovers.configRequests = std::exchange(pendingRoomConfigRequests, {});
    state = NotJoined;
    joined = false;
    selfParticipant = nullptr;
    history.clear();
    joinOccupantIds.clear();
    joinTimer.reset();
    leaveTimer.reset();
    nicknameChangeTimer.reset();
    roomConfigFetchInFlight = false;
    selfPingInFlight = false;
    selfPingTimer.reset();
    selfPingRetries = 0;
    lastActivity = {};
    return leftovers;
}

} // namespace Korvi::Private
