// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucmanager.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvimessage.h"
#include "korvimuc.h"
#include "korvimuc_p.h"
#include "korvimucroom.h"
#include "korviutils.h"

#include <QMap>
#include <QPointer>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::comparableJid;

class KorviMucManagerPrivate
{
public:
    // Keyed by the comparable form of the room JID (Korvi::Private::comparableJid()): servers
    // tell rooms apart without regard to the letter case of the local part and the domain. The
    // rooms are the manager's children; a room deleted earlier leaves the map.
    QMap<QString, KorviMucRoom *> rooms;
};

KorviMucManager::KorviMucManager()
    : d(std::make_unique<KorviMucManagerPrivate>())
{ }

KorviMucManager::~KorviMucManager()
{
    // The rooms are deleted as children after this; they must not reach the map any more.
    for (auto *room : std::as_const(d->rooms)) {
        disconnect(room, &QObject::destroyed, this, &KorviMucManager::_q_roomDestroyed);
    }
}

KorviMucRoom *KorviMucManager::addRoom(const QString &roomJid)
{
    const auto key = comparableJid(roomJid);
    if (auto *room = d->rooms.value(key)) {
        return room;
    }
    QPointer<KorviMucRoom> room = new KorviMucRoom(client(), roomJid, this);
    d->rooms.insert(key, room);
    connect(room, &QObject::destroyed, this, &KorviMucManager::_q_roomDestroyed);
    // A slot may delete the room, or the manager and its rooms with it.
    Q_EMIT roomAdded(room);
    return room;
}

QList<KorviMucRoom *> KorviMucManager::rooms() const
{
    return d->rooms.values();
}

QList<QString> KorviMucManager::discoveryFeatures() const
{
    return {
        u"http://jabber.org/protocol/muc"_s,
        u"http://jabber.org/protocol/muc#admin"_s,
        u"http://jabber.org/protocol/muc#owner"_s,
        u"http://jabber.org/protocol/muc#user"_s,
        u"jabber:x:conference"_s,
    };
}

void KorviMucManager::onRegistered(KorviClient *client)
{
    connect(client, &KorviClient::messageReceived, this, &KorviMucManager::_q_messageReceived);
}

void KorviMucManager::onUnregistered(KorviClient *client)
{
    disconnect(client, &KorviClient::messageReceived, this, &KorviMucManager::_q_messageReceived);
}

void KorviMucManager::_q_messageReceived(const KorviMessage &message)
{
    if (message.type() != KorviMessage::Normal) {
        return;
    }
    const auto invitation = message.mucDirectInvitation();
    if (!invitation || invitation->jid.isEmpty()) {
        return;
    }
    // What another device of this account sent is not an invitation to this one.
    if (message.isCarbonForwarded() && client()
        && Korvi::Private::isSameJid(KorviUtils::jidToBareJid(message.from()),
                                     client()->configuration().jidBare())) {
        return;
    }
    if (const auto *room = d->rooms.value(comparableJid(invitation->jid));
        room && room->isJoined()) {
        return;
    }
    Q_EMIT invitationReceived(invitation->jid, message.from(), invitation->reason);
}

void KorviMucManager::_q_roomDestroyed(QObject *object)
{
    for (auto it = d->rooms.begin(); it != d->rooms.end(); ++it) {
        if (it.value() == object) {
            d->rooms.erase(it);
            return;
        }
    }
}
