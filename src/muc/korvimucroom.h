// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataform.h"
#include "korviglobal.h"
#include "korvimucitem.h"
#include "korvipresence.h"
#include "korvistanza.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class KorviClient;
class KorviMessage;
class KorviMucManager;
class KorviMucRoomPrivate;

// One room of the older, signal-based multi-user chat API (XEP-0045). It joins and leaves the
// room with presences, sends group chat messages, subjects, invitations and moderation requests,
// and follows the room through every presence and message the client reports: the occupants with
// their last presence, the own nickname, the subject, the room name and what the own affiliation
// and role allow. Operations return whether the stanza was written; outcomes come back as
// presences, messages and, for the permission and configuration requests, the room's answers,
// which the client awaits for KorviConfiguration::iqRequestTimeout() at most. The room JID is
// matched as servers match it, without regard to the letter case of the local part and the
// domain: a room that answers in its own spelling is this room, and its signals name the room
// (and its occupants, room JID "/" nickname) in the spelling the room was created with.
//
// The room, or its manager with its rooms, may be deleted from any of the room's signals.
//
// Rooms normally come from KorviMucManager::addRoom(). An application uses one MUC API per room:
// with KorviMucManagerV2 registered as well, it consumes the group chat messages of its own rooms
// before this room sees them.
class KORVICORE_EXPORT KorviMucRoom : public QObject
{
    Q_OBJECT
    Q_PROPERTY(KorviMucRoom::Actions allowedActions READ allowedActions NOTIFY allowedActionsChanged)
    Q_PROPERTY(bool isJoined READ isJoined NOTIFY isJoinedChanged)
    Q_PROPERTY(QString jid READ jid CONSTANT)
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)
    Q_PROPERTY(QString nickName READ nickName WRITE setNickName NOTIFY nickNameChanged)
    Q_PROPERTY(QStringList participants READ participants NOTIFY participantsChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword)
    Q_PROPERTY(QString subject READ subject WRITE setSubject NOTIFY subjectChanged)

public:
    // What the own occupant may do in the room.
    enum Action {
        NoAction = 0,
        SubjectAction = 1,
        ConfigurationAction = 2,
        PermissionsAction = 4,
        KickAction = 8,
    };
    Q_DECLARE_FLAGS(Actions, Action)
    Q_FLAG(Actions)

    // A room for `client` (which must outlive it) with the bare room JID `jid`; not joined.
    KorviMucRoom(KorviClient *client, const QString &jid, QObject *parent = nullptr);
    // Sends nothing: leaving is the application's call.
    ~KorviMucRoom() override;

    // From the own affiliation and role: moderators may set the subject and kick; owners set the
    // subject, configure and change permissions; admins set the subject and change permissions.
    Actions allowedActions() const;
    // Whether the own occupant is in the room.
    bool isJoined() const;
    QString jid() const;
    // The room's name from its service discovery information; empty until it is known.
    QString name() const;

    // The own nickname. While not joined, setting it takes effect at once; while joined, it asks
    // the room for the change, and the nickname changes when the room confirms it.
    QString nickName() const;
    void setNickName(const QString &nickName);

    // The occupant JIDs (room JID, "/", nickname), sorted.
    QStringList participants() const;
    // The last presence of an occupant; an unavailable presence from `jid` for an unknown one.
    KorviPresence participantPresence(const QString &jid) const;
    // The real JID of an occupant, when the room disclosed it; empty otherwise.
    Q_INVOKABLE QString participantFullJid(const QString &jid) const;

    // The password sent with the next join.
    QString password() const;
    void setPassword(const QString &password);

    // The last subject the room announced in a group chat message.
    QString subject() const;
    // Asks the room to change the subject; subjectChanged() follows when the room announces it.
    void setSubject(const QString &subject);

Q_SIGNALS:
    void allowedActionsChanged(KorviMucRoom::Actions actions);
    // The room's configuration form, in answer to requestConfiguration().
    void configurationReceived(const KorviDataForm &configuration);
    // The room refused the join (then left() follows), the configuration request, or one or
    // more of the lists asked for by requestPermissions() (then permissionsReceived() follows
    // with the others). A request that the room left unanswered until the client's deadline
    // gives remote-server-timeout, one that ended with the stream undefined-condition, each with
    // the client's description as the text.
    void error(const KorviStanza::Error &error);
    void joined();
    // The own occupant was kicked by `jid` (the actor; empty when the room does not tell).
    void kicked(const QString &jid, const QString &reason);
    void isJoinedChanged();
    void left();
    // Every message from the room or one of its occupants (private messages and errors too).
    void messageReceived(const KorviMessage &message);
    void nameChanged(const QString &name);
    void nickNameChanged(const QString &nickName);
    void participantAdded(const QString &jid);
    void participantChanged(const QString &jid);
    void participantRemoved(const QString &jid);
    void participantsChanged();
    // The affiliation lists asked for by requestPermissions(), sorted by JID: once per request,
    // when every list has been answered; the lists the room refused are missing (error() told of
    // them).
    void permissionsReceived(const QList<KorviMucItem> &permissions);
    void subjectChanged(const QString &subject);

public Q_SLOTS:
    // Bans the bare JID `jid` (a JID with a resource is refused with a warning).
    bool ban(const QString &jid, const QString &reason);
    // Joins with the nickname and the password; false when joined already or without nickname.
    bool join();
    // Kicks the occupant JID `jid` (room JID, "/", nickname).
    bool kick(const QString &jid, const QString &reason);
    // Leaves the room (also when not joined).
    bool leave(const QString &message = QString());
    // Asks for the configuration form; configurationReceived() follows, or error() when the room
    // refuses (or sends no form) or does not answer in time. False, with no signal, when the
    // request could not be written.
    bool requestConfiguration();
    // Asks for the owner, admin, member and outcast lists; permissionsReceived() follows once all
    // four were answered, after one error() when the room refused any (a member that is not an
    // admin is refused all four). A new request replaces one still waiting, which then reports
    // nothing. True when all four requests were written; false, with no signal, otherwise.
    bool requestPermissions();
    bool setConfiguration(const KorviDataForm &form);
    // Changes the affiliations that differ from the lists last received, and takes away those of
    // the JIDs that `permissions` leaves out. False, sending nothing, when nothing changes.
    bool setPermissions(const QList<KorviMucItem> &permissions);
    // Invites `jid` with a direct invitation (XEP-0249).
    bool sendInvitation(const QString &jid, const QString &reason);
    bool sendMessage(const QString &text);

private Q_SLOTS:
    void _q_disconnected();
    void _q_messageReceived(const KorviMessage &message);
    void _q_presenceReceived(const KorviPresence &presence);

private:
    friend class KorviMucRoomPrivate;

    std::unique_ptr<KorviMucRoomPrivate> d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(KorviMucRoom::Actions)
