// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvierror.h"
#include "korviiq.h"
#include "korvimucitem.h"
#include "korvimucroom.h"
#include "korvipresence.h"
#include "korvistanza.h"
#include "korvitask.h"

#include <QMap>
#include <QPointer>
#include <QString>

#include <optional>

class KorviClient;
class KorviDiscoveryManager;

// The state of a signal-based MUC room.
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
    // Whether the stanza's sender is the room or one of its occupants, in whatever spelling.
    bool isRoom(const QString &jid) const;
    // An occupant JID of the room (its sender's) in the application's spelling of the room.
    QString occupantJid(const QString &from) const;
    // Adds the answer of one list of the series to the permission cache; the last answer of the
    // series reports. A newer series ends it silently.
    KorviTask<void> awaitPermissions(quint64 series, KorviTask<Korvi::IqResult> request);
    KorviTask<void> awaitConfiguration(KorviTask<Korvi::IqResult> request);
    // An admin query to the room with the items; whether it was written.
    bool sendAdminQuery(KorviIq::Type type, const QList<KorviMucItem> &items);

    KorviMucRoom *q;
    QPointer<KorviClient> client;
    QPointer<KorviDiscoveryManager> discoveryManager;
    KorviMucRoom::Actions allowedActions = KorviMucRoom::NoAction;
    QString jid;
    // The JID as rooms are told apart (Korvi::Private::comparableJid()).
    QString key;
    QString name;
    QMap<QString, KorviPresence> participants;
    QString password;
    // Filled by the answers to requestPermissions(); keyed by the comparable form of the items'
    // JIDs.
    QMap<QString, KorviMucItem> permissions;
    // Numbers the permission requests: only the latest reports, once its lists are answered.
    quint64 permissionsSeries = 0;
    int permissionsWaiting = 0;
    // The first refusal among its answers.
    std::optional<KorviStanza::Error> permissionsRefusal;
    QString nickName;
    QString subject;
};
