// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvierror.h"
#include "korvimuc.h"
#include "korvimucparticipant.h"
#include "korvimucroomv2.h"
#include "korvitask.h"

#include <QBindable>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

class KorviMucManagerV2Private;

namespace Korvi::Muc {

// Why an occupant left a room, or why the user was removed from one.
enum class LeaveReason {
    // The occupant left on its own.
    Left,
    // Status 307.
    Kicked,
    // Status 301.
    Banned,
    // Status 321: removed because of an affiliation change.
    AffiliationChanged,
    // Status 322: removed because the room became members-only.
    MembersOnly,
    // The room was destroyed.
    RoomDestroyed,
    // Status 332: the service shut down.
    ServiceShutdown,
    // Status 333: a technical error in the service.
    TechnicalError,
    // The self-ping found that the user is no longer an occupant.
    SelfPingFailed,
};

} // namespace Korvi::Muc

Q_DECLARE_METATYPE(Korvi::Muc::LeaveReason)

// Multi-user chat (XEP-0045) in the task-based style: every room operation returns a KorviTask,
// and the state of a room is a set of bindable values on KorviMucRoomV2 handles.
//
// The manager finds the MUC services of the own server (mucServices()), keeps one state record
// per room session with the room's service discovery information, and pings the own occupant of a
// joined room that has been silent for selfPingSilenceThreshold() (XEP-0410), so that a room that
// lost the user is noticed. When the connection is lost and the session is not resumed, every room
// session ends and every waiting room task fails with "Disconnected from server.".
//
// Add it to the client after the KorviDiscoveryManager, which it requires; it is not one of the
// client's default managers. Rooms are keyed by their JID exactly as the application gives it,
// without normalisation: use the room JID as the server spells it.
class KORVICORE_EXPORT KorviMucManagerV2 : public KorviClientExtension
{
    Q_OBJECT

public:
    KorviMucManagerV2();
    ~KorviMucManagerV2() override;

    // "http://jabber.org/protocol/muc"
    QList<QString> discoveryFeatures() const override;

    // The JIDs of the own server's MUC services, as the discovery manager finds them.
    QBindable<QList<QString>> mucServices() const;
    // True once the server's services have been examined.
    QBindable<bool> mucServicesLoaded() const;

    // The silence after which a joined room is self-pinged; 5 minutes by default, 0 switches the
    // self-ping off.
    std::chrono::milliseconds selfPingSilenceThreshold() const;
    void setSelfPingSilenceThreshold(std::chrono::milliseconds threshold);

    // A handle on the room with this JID (the spelling the session was started with): a tracked
    // room, or one whose session has ended while the application still holds a handle on it.
    std::optional<KorviMucRoomV2> findRoom(const QString &jid);

Q_SIGNALS:
    // The room removed the user, or the self-ping found the user gone; `destroy` tells of a
    // destruction with its reason and alternate venue.
    void removedFromRoom(const QString &roomJid, Korvi::Muc::LeaveReason reason,
                         const std::optional<Korvi::Muc::Destroy> &destroy);

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    std::unique_ptr<KorviMucManagerV2Private> d;

    friend class KorviMucManagerV2Private;
};
