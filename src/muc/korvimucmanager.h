// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korviglobal.h"
#include "korvimucroom.h"

#include <QList>
#include <QString>

#include <memory>

class KorviMessage;
class KorviMucManagerPrivate;

// The older, signal-based multi-user chat API (XEP-0045): one KorviMucRoom per room the
// application asks for, the MUC service discovery features, and direct invitations (XEP-0249).
//
// The manager may be deleted from any of its signals and its rooms'.
//
// It shares nothing with KorviMucManagerV2. An application uses one MUC API per room: with both
// registered, the task-based manager consumes the group chat messages of its own rooms before the
// rooms of this manager see them.
class KORVICORE_EXPORT KorviMucManager : public KorviClientExtension
{
    Q_OBJECT
    Q_PROPERTY(QList<KorviMucRoom *> rooms READ rooms NOTIFY roomAdded)

public:
    KorviMucManager();
    // The rooms go with the manager; no presence is sent to them.
    ~KorviMucManager() override;

    // The room registered under `roomJid`, created (not joined) the first time. Servers tell
    // rooms apart without regard to the letter case of the local part and the domain, and so does
    // the manager: a JID that differs from a registered one only so gives that room, which keeps
    // the spelling it was first added with (its jid(), and the occupant JIDs of its signals).
    KorviMucRoom *addRoom(const QString &roomJid);
    // The rooms, sorted by room JID (in lower case). A room that is deleted leaves the list.
    QList<KorviMucRoom *> rooms() const;

    // The MUC features, the admin, owner and user namespaces and direct invitations.
    QList<QString> discoveryFeatures() const override;

Q_SIGNALS:
    // A direct invitation to `roomJid` from `inviter` (the sender, as the server stamped it) that
    // is not for a room this manager has joined. Invitations come from anyone: the application
    // decides whether to trust the inviter (for instance by its roster) before joining. Carbon
    // copies of invitations that another device of this account sent are not reported.
    void invitationReceived(const QString &roomJid, const QString &inviter, const QString &reason);
    void roomAdded(KorviMucRoom *room);

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private Q_SLOTS:
    void _q_messageReceived(const KorviMessage &message);
    void _q_roomDestroyed(QObject *object);

private:
    std::unique_ptr<KorviMucManagerPrivate> d;
};
