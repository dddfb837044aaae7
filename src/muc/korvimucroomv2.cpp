// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucroomv2.h"

#include "korviclient.h"
#include "korvimucmanagerv2.h"
#include "korvimucmanagerv2_p.h"
#include "korvimucroomdata_p.h"
#include "korviutils.h"
#include "korvivcardiq.h"

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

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
    participants.reserve(qsizetype(d->participants.size()));
    for (const auto &[nickname, participant] : d->participants) {
        participants.append(MucHandleAccess::participant(participant));
    }
    return participants;
}

std::optional<KorviMucParticipant> KorviMucRoomV2::selfParticipant() const
{
    if (auto participant = d->selfParticipant.value()) {
        return MucHandleAccess::participant(std::move(participant));
    }
    return std::nullopt;
}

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

KorviError plainError(const QString &description)
{
    return KorviError {description, {}};
}

template<typename T> KorviTask<T> failed(const QString &description)
{
    return makeReadyTask(T(plainError(description)));
}

} // namespace

QString KorviMucRoomV2::managerMissing() const
{
    return d->manager ? u"The MUC manager is not registered with a client."_s
                      : u"The MUC manager no longer exists."_s;
}

KorviMucManagerV2Private *KorviMucRoomV2::managerPrivate() const
{
    auto *manager = d->manager.data();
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
    if (d->watchRoomConfig) {
        return;
    }
    d->watchRoomConfig = true;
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
    message.setTo(d->jid);
    message.setType(KorviMessage::GroupChat);
    if (message.originId().isEmpty()) {
        message.setOriginId(KorviUtils::generateStanzaUuid());
    }
    const auto originId = message.originId();
    if (d->pendingMessages.contains(originId)) {
        return failed<Korvi::EmptyResult>(u"A message with this origin-id is already pending."_s);
    }
    // A room's error reply may carry only the id: it finds the record all the same.
    message.setId(originId);
    auto &record = d->pendingMessages[originId];
    auto task = record.promise.task();
    record.timer = makeMucTimer();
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
    message.setTo(d->jid + u'/' + participant.nickname().value());
    message.setType(KorviMessage::Chat);
    return manager->q->client()->send(std::move(message));
}

KorviTask<Korvi::EmptyResult> KorviMucRoomV2::setSubject(const QString &subject)
{
    KorviMessage message;
    message.setSubject(subject);
    return sendMessage(std::move(message));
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
    auto superseded = std::exchange(d->pendingNicknameChange, std::nullopt);
    d->nicknameChangeTimer.reset();
    auto &promise = d->pendingNicknameChange.emplace();
    auto task = promise.task();

    KorviPresence presence;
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
    presence.setTo(d->jid + u'/' + d->nickname.value());
    return manager->q->client()->send(std::move(presence));
}

KorviTask<Korvi::EmptyResult> KorviMucRoomV2::leave()
{
    auto *manager = managerPrivate();
    if (!manager) {
        return failed<Korvi::EmptyResult>(managerMissing());
    }
    if (manager->trackedRoom(d->jid) != d.get()) {
        return failed<Korvi::EmptyResult>(u"Room is not joined."_s);
    }
    if (d->pendingLeave) {
        return failed<Korvi::EmptyResult>(u"Already leaving the room."_s);
    }
    KorviPresence presence(KorviPresence::Unavailable);
    presence.setTo(d->jid + u'/' + d->nickname.value());
    auto sent = manager->q->client()->send(std::move(presence));
    if (sent.await_ready()) {
        if (auto result = sent.await_resume(); std::holds_alternative<KorviError>(result)) {
            // Not even written: the room stays tracked.
            return makeReadyTask(Korvi::EmptyResult(std::get<KorviError>(std::move(result))));
        }
    }
    auto &promise = d->pendingLeave.emplace();
    auto task = promise.task();
    d->leaveTimer = makeMucTimer();
    manager->startOperationTimer(*d->leaveTimer,
                                 [manager, jid = d->jid] { manager->onLeaveTimeout(jid); });
    return task;
}
