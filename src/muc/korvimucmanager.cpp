// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucmanager.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvimessage.h"
#include "korvimuc.h"
#include "korvimuciq.h"
#include "korvimucroom.h"
#include "korvimucroom_p.h"
#include "korviutils.h"

#include <QDomElement>
#include <QMap>
#include <QPointer>

using namespace Qt::Literals::StringLiterals;

class KorviMucManagerPrivate
{
public:
    // Keyed by the room JID as given to addRoom(). The rooms are the manager's children; a room
    // deleted earlier leaves the map.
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
    if (auto *room = d->rooms.value(roomJid)) {
        return room;
    }
    QPointer<KorviMucRoom> room = new KorviMucRoom(client(), roomJid, this);
    d->rooms.insert(roomJid, room);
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

bool KorviMucManager::handleStanza(const QDomElement &element)
{
    if (element.tagName() != u"iq") {
        return false;
    }
    if (KorviMucAdminIq::isMucAdminIq(element)) {
        KorviMucAdminIq iq;
        iq.parse(element);
        auto *room = d->rooms.value(iq.from());
        if (!room || iq.type() != KorviIq::Result) {
            return false;
        }
        // Only answers to the room's own requests count.
        if (!room->d->permissionsQueue.remove(iq.id())) {
            return false;
        }
        const auto items = iq.items();
        for (const auto &item : items) {
            if (!room->d->permissions.contains(item.jid())) {
                room->d->permissions.insert(item.jid(), item);
            }
        }
        if (room->d->permissionsQueue.isEmpty()) {
            Q_EMIT room->permissionsReceived(room->d->permissions.values());
        }
        return true;
    }
    if (KorviMucOwnerIq::isMucOwnerIq(element)) {
        KorviMucOwnerIq iq;
        iq.parse(element);
        auto *room = d->rooms.value(iq.from());
        // Only the room sends from the room's JID, so its form is taken without a request id.
        if (!room || iq.type() != KorviIq::Result || iq.form().isNull()) {
            return false;
        }
        Q_EMIT room->configurationReceived(iq.form());
        return true;
    }
    return false;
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
        && KorviUtils::jidToBareJid(message.from()) == client()->configuration().jidBare()) {
        return;
    }
    if (const auto *room = d->rooms.value(invitation->jid); room && room->isJoined()) {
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
