// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiq.h"
#include "korvimucitem.h"
#include "korvimucroom.h"
#include "korvipresence.h"
#include "korvitask.h"

#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>

class KorviClient;
class KorviDiscoveryManager;

// The state of a signal-based MUC room; KorviMucManager fills its permission cache.
class KorviMucRoomPrivate
{
public:
    explicit KorviMucRoomPrivate(KorviMucRoom *q)
        : q(q)
    { }

    QString ownJid() const { return jid + u'/' + nickName; }
    void setAllowedActions(KorviMucRoom::Actions actions);
    // Drops every occupant, as when the own occupant leaves or the connection ends. False when a
    // slot deleted the room.
    bool removeAllParticipants();
    // Drops every occupant and the allowed actions, then announces left() when `announce`. False
    // when a slot deleted the room.
    bool endSession(bool announce);
    KorviTask<void> requestName();
    // An admin query to the room with the items; whether it was written.
    bool sendAdminQuery(KorviIq::Type type, const QList<KorviMucItem> &items);

    KorviMucRoom *q;
    QPointer<KorviClient> client;
    QPointer<KorviDiscoveryManager> discoveryManager;
    KorviMucRoom::Actions allowedActions = KorviMucRoom::NoAction;
    QString jid;
    QString name;
    QMap<QString, KorviPresence> participants;
    QString password;
    // Filled by the answers to requestPermissions(), which KorviMucManager hands over.
    QMap<QString, KorviMucItem> permissions;
    QSet<QString> permissionsQueue;
    QString nickName;
    QString subject;
};
