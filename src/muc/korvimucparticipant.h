// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvimuc.h"

#include <QBindable>
#include <QMetaType>
#include <QString>

#include <memory>

namespace Korvi::Private {
struct MucParticipantData;
struct MucHandleAccess;
} // namespace Korvi::Private

// The application's handle to one occupant of a room that KorviMucManagerV2 tracks. Copies share
// the occupant's state, which follows the occupant's presences while the occupant is in the room
// and keeps its last values once it has left (or the room session has ended).
//
// Handles come from KorviMucRoomV2::participants() and selfParticipant() and from the manager's
// occupant signals; there is no public constructor.
class KORVICORE_EXPORT KorviMucParticipant
{
public:
    // The occupant's nickname in the room.
    QBindable<QString> nickname() const;
    // The occupant's real JID; empty when the room does not reveal it.
    QBindable<QString> jid() const;
    QBindable<Korvi::Muc::Role> role() const;
    QBindable<Korvi::Muc::Affiliation> affiliation() const;
    // The occupant id (XEP-0421) announced when the occupant was first seen; empty when the room
    // gave none or does not support occupant ids.
    QString occupantId() const;

private:
    friend struct Korvi::Private::MucHandleAccess;

    explicit KorviMucParticipant(std::shared_ptr<Korvi::Private::MucParticipantData> data);

    std::shared_ptr<Korvi::Private::MucParticipantData> d;
};

Q_DECLARE_METATYPE(Korvi::Muc::Role)
Q_DECLARE_METATYPE(Korvi::Muc::Affiliation)
Q_DECLARE_METATYPE(KorviMucParticipant)
