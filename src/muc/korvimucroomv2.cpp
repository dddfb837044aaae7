// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucroomv2.h"

#include "korvimucmanagerv2.h"
#include "korvimucroomdata_p.h"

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
