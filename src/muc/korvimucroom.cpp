// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucroom.h"
#include "korvimucroom_p.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korviiq_p.h"
#include "korvilifeguard_p.h"
#include "korvimessage.h"
#include "korvimuc.h"
#include "korvimuc_p.h"
#include "korvimuciq.h"
#include "korviutils.h"

#include <vector>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::comparableJid;
using Korvi::Private::korviErrorToStanzaError;
using Korvi::Private::LifeGuard;

namespace {

// Keeps one chat room in step with three client signals: presences build the occupant map, group
// chat messages carry the subject, and a disconnect ends the session. Being joined is no separate
// flag: it is read from whether the map holds the room JID plus the own nickname, so map and
// nickname must change together. Operations mainly write stanzas; state moves when the room's
// reply arrives through those signals or resumes a waiting coroutine. Where more work follows a
// signal, a LifeGuard is tested first, because a slot may delete the room and its private object
// with it.
KorviMucRoom::Actions actionsOf(const Korvi::Muc::Item &item)
{
    using Korvi::Muc::Affiliation;
    KorviMucRoom::Actions actions = KorviMucRoom::NoAction;
    if (item.role == Korvi::Muc::Role::Moderator) {
        actions |= KorviMucRoom::SubjectAction | KorviMucRoom::KickAction;
    }
    // Role and affiliation are judged separately and their flags add up: a moderator who is also
    // an owner gets 1 + 8 from the role and 1 + 2 + 4 from the affiliation, together 15 because
    // the shared subject bit counts once. An admin who is no moderator gets 1 + 4 = 5, without the
    // kick.
    if (item.affiliation == Affiliation::Owner) {
        actions |= KorviMucRoom::SubjectAction | KorviMucRoom::ConfigurationAction
            | KorviMucRoom::PermissionsAction;
    } else if (item.affiliation == Affiliation::Admin) {
        actions |= KorviMucRoom::SubjectAction | KorviMucRoom::PermissionsAction;
    }
    return actions;
}

// Whether the request failed before it was written (logged out, the socket closed): nothing
// will answer it.
bool notWritten(KorviTask<Korvi::IqResult> &request)
{
    // Only a finished request has a result to inspect; one still pending counts as written.
    if (!request.await_ready()) {
        return false;
    }
    const auto &result = request.await_resume();
    const auto *error = std::get_if<KorviError>(&result);
    // An error of another kind counts as written, so that the coroutine awaiting the request
    // reports it.
    return error && error->value<Korvi::SendError>();
}

} // namespace


void KorviMucRoomPrivate::setAllowedActions(KorviMucRoom::Actions actions)
{
    // The comparison keeps a repeated own presence with the same rights from announcing anything.
    // The signal comes last because a slot may delete the room, so callers test their own guard
    // before going on.
    if (actions != allowedActions) {
        allowedActions = actions;
        Q_EMIT q->allowedActionsChanged(actions);
    }
}

bool KorviMucRoomPrivate::removeAllParticipants()
{
    const LifeGuard alive(q);
    // The keys are copied and the map emptied before the first signal: a slot that asks isJoined()
    // or participants() already sees the empty room, and one that changes the map cannot upset the
    // loop.
    const auto removed = participants.keys();
    participants.clear();
    for (const auto &occupant : removed) {
        Q_EMIT q->participantRemoved(occupant);
        if (!alive) {
            return false;
        }
    }
    Q_EMIT q->participantsChanged();
    return alive.alive();
}

// The occupants go first, so that isJoined() is false by the time left() and isJoinedChanged() are
// emitted. The caller decides beforehand whether to announce, since the emptied map no longer
// tells if there was a session.
bool KorviMucRoomPrivate::endSession(bool announce)
{
    // The application may delete the room from any of these signals.
    const LifeGuard alive(q);
    if (!removeAllParticipants()) {
        return false;
    }
    setAllowedActions(KorviMucRoom::NoAction);
    if (!alive) {
        return false;
    }
    if (!announce) {
        return true;
    }
    Q_EMIT q->left();
    if (!alive) {
        return false;
    }
    Q_EMIT q->isJoinedChanged();
    return alive.alive();
}

bool KorviMucRoomPrivate::isRoom(const QString &jid) const
{
    // Reducing the JID to its bare form lets the room itself and its occupants match alike.
    return comparableJid(KorviUtils::jidToBareJid(jid)) == key;
}

QString KorviMucRoomPrivate::occupantJid(const QString &from) const
{
    const auto nickname = KorviUtils::jidToResource(from);
    // Only the bare part is replaced; the nickname is kept letter for letter. A room created as
    // Lounge that answers as lounge for Ann gives the Lounge spelling followed by /Ann, which
    // keeps the map keys comparable with ownJid().
    return nickname.isEmpty() ? jid : jid + u'/' + nickname;
}

// Runs once for each list of a series, and the runs share the cache, the counter and the refusal.
// The request is taken by value so that it lives in the coroutine's frame while suspended.
KorviTask<void> KorviMucRoomPrivate::awaitPermissions(quint64 series,
                                                      KorviTask<Korvi::IqResult> request)
{
    // Dropped when the room goes first.
    request.withContext(q);
    const auto answer = co_await request;
    if (series != permissionsSeries) {
        // A newer request took over; it answers.
        co_return;
    }
    if (const auto *error = std::get_if<KorviError>(&answer)) {
        // The first refusal is kept and later ones are dropped, so four refused lists give one
        // error() rather than four.
        if (!permissionsRefusal) {
            permissionsRefusal = korviErrorToStanzaError(*error);
        }
    } else {
        KorviMucAdminIq iq;
        iq.parse(std::get<QDomElement>(answer));
        const auto items = iq.items();
        for (const auto &item : items) {
            // A JID in two lists keeps the item of the answer that came first.
            if (const auto key = comparableJid(item.jid()); !permissions.contains(key)) {
                permissions.insert(key, item);
            }
        }
    }
    // Answers and refusals both count down from 4: at 3, 2 and 1 the run ends here, and only the
    // one that reaches 0 reports.
    if (--permissionsWaiting > 0) {
        co_return;
    }
    // Every request is answered: with the lists the room gave, after its refusal of the others.
    if (auto refusal = std::exchange(permissionsRefusal, std::nullopt)) {
        const LifeGuard alive(q);
        Q_EMIT q->error(*refusal);
        if (!alive) {
            co_return;
        }
    }
    // The map's key order is what sorts the list. The cache stays filled, as setPermissions()
    // compares against it.
    Q_EMIT q->permissionsReceived(permissions.values());
}

KorviTask<void> KorviMucRoomPrivate::awaitConfiguration(KorviTask<Korvi::IqResult> request)
{
    request.withContext(q);
    const auto answer = co_await request;
    if (const auto *error = std::get_if<KorviError>(&answer)) {
        Q_EMIT q->error(korviErrorToStanzaError(*error));
        co_return;
    }
    KorviMucOwnerIq iq;
    iq.parse(std::get<QDomElement>(answer));
    // An answer without a form is still a successful IQ, so it is turned into an error here;
    // otherwise the application would wait for a signal that never comes.
    if (iq.form().isNull()) {
        Q_EMIT q->error(KorviStanza::Error(KorviStanza::Error::Cancel,
                                           KorviStanza::Error::UndefinedCondition,
                                           u"The room sent no configuration form."_s));
        co_return;
    }
    Q_EMIT q->configurationReceived(iq.form());
}

bool KorviMucRoomPrivate::sendAdminQuery(KorviIq::Type type, const QList<KorviMucItem> &items)
{
    // The pointer is a QPointer: null when the room was made without a client, and also once the
    // client has been destroyed.
    if (!client) {
        return false;
    }
    KorviMucAdminIq iq;
    iq.setType(type);
    iq.setTo(jid);
    iq.setItems(items);
    return client->sendPacket(iq);
}

KorviTask<void> KorviMucRoomPrivate::requestName()
{
    auto task = discoveryManager->info(jid, {}, KorviDiscoveryManager::UseCache);
    // Dropped when the room goes first.
    task.withContext(q);
    const auto result = co_await task;
    const auto *info = std::get_if<KorviDiscoInfo>(&result);
    // A failed lookup leaves the earlier name in place.
    if (!info) {
        co_return;
    }
    QString roomName;
    const auto identities = info->identities();
    for (const auto &identity : identities) {
        // The first conference identity decides, even if its name is empty. When there is none,
        // the empty roomName replaces a name known before.
        if (identity.category() == u"conference") {
            roomName = identity.name();
            break;
        }
    }
    if (roomName != name) {
        name = roomName;
        Q_EMIT q->nameChanged(name);
    }
}

KorviMucRoom::KorviMucRoom(KorviClient *client, const QString &jid, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<KorviMucRoomPrivate>(this))
{
    d->client = client;
    d->jid = jid;
    d->key = comparableJid(jid);
    // Without a client nothing is connected, so the room can never become joined and its sending
    // operations do nothing or return false.
    if (client) {
        d->discoveryManager = client->findExtension<KorviDiscoveryManager>();
        connect(client, &KorviClient::disconnected, this, &KorviMucRoom::_q_disconnected);
        connect(client, &KorviClient::messageReceived, this, &KorviMucRoom::_q_messageReceived);
        connect(client, &KorviClient::presenceReceived, this, &KorviMucRoom::_q_presenceReceived);
    }
}

KorviMucRoom::~KorviMucRoom() = default;

KorviMucRoom::Actions KorviMucRoom::allowedActions() const
{
    return d->allowedActions;
}

bool KorviMucRoom::isJoined() const
{
    return d->participants.contains(d->ownJid());
}

QString KorviMucRoom::jid() const
{
    return d->jid;
}

QString KorviMucRoom::name() const
{
    return d->name;
}

QString KorviMucRoom::nickName() const
{
    return d->nickName;
}

void KorviMucRoom::setNickName(const QString &nickName)
{
    if (nickName == d->nickName) {
        return;
    }
    // The nickname is part of ownJid(): storing a new one while joined would make isJoined() false
    // at once, with the own occupant still in the map under the old name.
    if (!isJoined()) {
        d->nickName = nickName;
        Q_EMIT nickNameChanged(nickName);
        return;
    }
    // The room confirms the change with the own unavailable presence under the old nickname.
    if (d->client) {
        auto presence = d->client->clientPresence();
        presence.setTo(d->jid + u'/' + nickName);
        presence.setType(KorviPresence::Available);
        d->client->send(std::move(presence));
    }
}

QStringList KorviMucRoom::participants() const
{
    return d->participants.keys();
}

KorviPresence KorviMucRoom::participantPresence(const QString &jid) const
{
    if (const auto it = d->participants.constFind(jid); it != d->participants.cend()) {
        return *it;
    }
    KorviPresence presence;
    presence.setType(KorviPresence::Unavailable);
    presence.setFrom(jid);
    return presence;
}

QString KorviMucRoom::participantFullJid(const QString &jid) const
{
    if (const auto it = d->participants.constFind(jid); it != d->participants.cend()) {
        return it->mucParticipantItem().jid;
    }
    return {};
}

QString KorviMucRoom::password() const
{
    return d->password;
}

void KorviMucRoom::setPassword(const QString &password)
{
    d->password = password;
}

QString KorviMucRoom::subject() const
{
    return d->subject;
}

void KorviMucRoom::setSubject(const QString &subject)
{
    if (!d->client) {
        return;
    }
    KorviMessage message;
    message.setTo(d->jid);
    message.setType(KorviMessage::GroupChat);
    message.setSubject(subject);
    d->client->send(std::move(message));
}

bool KorviMucRoom::ban(const QString &jid, const QString &reason)
{
    if (!KorviUtils::jidToResource(jid).isEmpty()) {
        qWarning("KorviMucRoom::ban expects a bare JID");
        return false;
    }
    KorviMucItem item;
    item.setAffiliation(KorviMucItem::Affiliation::Outcast);
    item.setJid(jid);
    item.setReason(reason);
    return d->sendAdminQuery(KorviIq::Set, {item});
}

bool KorviMucRoom::join()
{
    // This catches a completed join only. Until the own presence comes back to
    // _q_presenceReceived(), isJoined() stays false and a second call sends the presence again.
    if (isJoined() || d->nickName.isEmpty() || !d->client) {
        return false;
    }
    auto presence = d->client->clientPresence();
    presence.setTo(d->ownJid());
    presence.setType(KorviPresence::Available);
    presence.setMucSupported(true);
    presence.setMucPassword(d->password);
    return d->client->sendPacket(presence);
}

bool KorviMucRoom::kick(const QString &jid, const QString &reason)
{
    // A kick takes away the role, found by nickname, and leaves the affiliation alone, so the
    // occupant may come back. ban() changes the affiliation of a real JID instead.
    KorviMucItem item;
    item.setNick(KorviUtils::jidToResource(jid));
    item.setRole(KorviMucItem::Role::None);
    item.setReason(reason);
    return d->sendAdminQuery(KorviIq::Set, {item});
}

// Nothing is cleared here: the occupants stay until the own unavailable presence returns and ends
// the session.
bool KorviMucRoom::leave(const QString &message)
{
    if (!d->client) {
        return false;
    }
    KorviPresence presence;
    presence.setTo(d->ownJid());
    presence.setType(KorviPresence::Unavailable);
    presence.setStatusText(message);
    return d->client->sendPacket(presence);
}

bool KorviMucRoom::requestConfiguration()
{
    if (!d->client) {
        return false;
    }
    KorviMucOwnerIq iq;
    iq.setTo(d->jid);
    auto request = d->client->sendIq(std::move(iq));
    // Checked before the coroutine takes the request over, so that a failed write shows in the
    // return value alone and not through error() as well.
    if (notWritten(request)) {
        return false;
    }
    d->awaitConfiguration(std::move(request));
    return true;
}

bool KorviMucRoom::requestPermissions()
{
    // The reset and the new series number come before the client check, so even a call that fails
    // silences the request before it. Until new answers arrive, the cache is empty.
    d->permissions.clear();
    d->permissionsRefusal.reset();
    d->permissionsWaiting = 0;
    const auto series = ++d->permissionsSeries;
    if (!d->client) {
        return false;
    }
    std::vector<KorviTask<Korvi::IqResult>> requests;
    for (const auto affiliation :
         {KorviMucItem::Affiliation::Owner, KorviMucItem::Affiliation::Admin,
          KorviMucItem::Affiliation::Member, KorviMucItem::Affiliation::Outcast}) {
        KorviMucItem item;
        item.setAffiliation(affiliation);
        KorviMucAdminIq iq;
        iq.setTo(d->jid);
        iq.setItems({item});
        auto request = d->client->sendIq(std::move(iq));
        // The series is abandoned: answers to what went out already change nothing.
        if (notWritten(request)) {
            return false;
        }
        requests.push_back(std::move(request));
    }
    // Counted before the first answer is taken: one may be in already.
    d->permissionsWaiting = int(requests.size());
    // The last answer reports, and may be in already.
    const LifeGuard alive(this);
    for (auto &request : requests) {
        d->awaitPermissions(series, std::move(request));
        // The requests were written, so the result is still true; no member may be touched any
        // more.
        if (!alive) {
            return true;
        }
    }
    return true;
}

bool KorviMucRoom::setConfiguration(const KorviDataForm &form)
{
    if (!d->client) {
        return false;
    }
    KorviMucOwnerIq iq;
    iq.setType(KorviIq::Set);
    iq.setTo(d->jid);
    iq.setForm(form);
    return d->client->sendPacket(iq);
}

// Sends only the difference from the cache. With A owner, B member and C member cached, the list A
// owner, B admin sends B as admin and C as none, and says nothing of A. Each listed JID is taken
// out of the cache, so what remains is what the list left out.
bool KorviMucRoom::setPermissions(const QList<KorviMucItem> &permissions)
{
    QList<KorviMucItem> changes;
    for (const auto &item : permissions) {
        const auto key = comparableJid(item.jid());
        const auto cached = d->permissions.value(key);
        if (cached.affiliation() != item.affiliation()) {
            changes.append(item);
        }
        d->permissions.remove(key);
    }
    // What the list leaves out loses its affiliation.
    for (const auto &cached : std::as_const(d->permissions)) {
        KorviMucItem removal;
        removal.setAffiliation(KorviMucItem::Affiliation::None);
        removal.setJid(cached.jid());
        changes.append(removal);
    }
    // One call uses the cache up; a further edit needs the lists from a new requestPermissions().
    d->permissions.clear();

    return !changes.isEmpty() && d->sendAdminQuery(KorviIq::Set, changes);
}

bool KorviMucRoom::sendInvitation(const QString &jid, const QString &reason)
{
    if (!d->client) {
        return false;
    }
    KorviMessage message;
    message.setTo(jid);
    message.setType(KorviMessage::Normal);
    message.setMucDirectInvitation(Korvi::Muc::DirectInvitation(d->jid, {}, reason));
    return d->client->sendPacket(message);
}

bool KorviMucRoom::sendMessage(const QString &text)
{
    if (!d->client) {
        return false;
    }
    KorviMessage message;
    message.setTo(d->jid);
    message.setType(KorviMessage::GroupChat);
    message.setBody(text);
    return d->client->sendPacket(message);
}

void KorviMucRoom::_q_disconnected()
{
    // The argument is evaluated before endSession() empties the map. If the connection drops in
    // the middle of a join, the occupants listed so far are removed without a left().
    d->endSession(isJoined());
}

void KorviMucRoom::_q_messageReceived(const KorviMessage &message)
{
    if (!d->isRoom(message.from())) {
        return;
    }
    // Only the room announces the subject: a private message of an occupant, or an error
    // bounce, must not change what the application shows as the room's subject.
    if (message.type() == KorviMessage::GroupChat && !message.subject().isEmpty()) {
        // Stored before the signal, so that subject() is current in the slots; messageReceived()
        // follows for the same message.
        d->subject = message.subject();
        const LifeGuard alive(this);
        Q_EMIT subjectChanged(d->subject);
        if (!alive) {
            return;
        }
    }
    Q_EMIT messageReceived(message);
}

void KorviMucRoom::_q_presenceReceived(const KorviPresence &presence)
{
    const auto received = presence.from();
    // The room would otherwise see the presence the user announced before joining.
    if (d->client && isJoined()
        && Korvi::Private::isSameJid(received, d->client->configuration().jid())) {
        // This has to happen before the isRoom() test, because such a presence comes from the
        // user's own JID and not from the room.
        auto reflection = d->client->clientPresence();
        reflection.setTo(d->ownJid());
        d->client->send(std::move(reflection));
    }

    if (!d->isRoom(received)) {
        return;
    }
    // The room answers in its own spelling; the occupants are named in the application's.
    const auto from = d->occupantJid(received);
    // Taken once, before any signal: a slot may change the nickname, and the later comparisons
    // must still refer to the occupant this presence was for.
    const auto ownJid = d->ownJid();
    // The application may delete the room from any of its signals: nothing of it is touched
    // after one unless it still lives.
    const LifeGuard alive(this);

    switch (presence.type()) {
    case KorviPresence::Available: {
        // Read before insert(), after which every occupant would look known.
        const bool known = d->participants.contains(from);
        // The limit holds back new occupants only. Known ones are still updated, and the own
        // occupant is let in at any size, since isJoined() could not become true without it.
        if (!known && d->participants.size() >= Korvi::Private::MucMaximumOccupants
            && from != ownJid) {
            qWarning("KorviMucRoom: the room announces more occupants than can be followed");
            return;
        }
        d->participants.insert(from, presence);
        if (from == ownJid) {
            d->setAllowedActions(actionsOf(presence.mucParticipantItem()));
            if (!alive) {
                return;
            }
        }
        if (known) {
            Q_EMIT participantChanged(from);
            return;
        }
        Q_EMIT participantAdded(from);
        if (!alive) {
            return;
        }
        Q_EMIT participantsChanged();
        if (!alive) {
            return;
        }
        // Only the own occupant's arrival completes a join. It is in the map by now, so isJoined()
        // is true in the slots of joined().
        if (from != ownJid) {
            return;
        }
        if (d->discoveryManager) {
            // A name the discovery manager knows already is announced at once.
            d->requestName();
            if (!alive) {
                return;
            }
        }
        // Emitted here rather than through a connection, so that every slot of joined() runs
        // before the property change is announced.
        Q_EMIT joined();
        if (!alive) {
            return;
        }
        Q_EMIT isJoinedChanged();
        return;
    }
    case KorviPresence::Unavailable: {
        const auto it = d->participants.find(from);
        // An occupant that is not in the map is ignored, so a repeated unavailable presence does
        // not announce a departure twice.
        if (it == d->participants.end()) {
            return;
        }
        d->participants.erase(it);
        Q_EMIT participantRemoved(from);
        if (!alive) {
            return;
        }
        Q_EMIT participantsChanged();
        if (!alive) {
            return;
        }
        if (from != ownJid) {
            return;
        }
        const auto item = presence.mucParticipantItem();
        // This path skips endSession(), which keeps the other occupants and the allowed actions.
        // The new nickname must be stored before the next available presence, which is recognised
        // as the own one by ownJid().
        if (!item.nick.isEmpty() && item.nick != d->nickName) {
            // A nickname change: the own occupant comes back under the new name.
            d->nickName = item.nick;
            Q_EMIT nickNameChanged(d->nickName);
            return;
        }
        // Status code 307 is how XEP-0045 marks a kick. kicked() is emitted first, and left()
        // follows from endSession().
        if (presence.mucStatusCodes().contains(307)) {
            Q_EMIT kicked(item.actor, item.reason);
            if (!alive) {
                return;
            }
        }
        // Clears the remaining occupants. The argument is a plain true because the own entry was
        // erased above and isJoined() would already say false.
        d->endSession(true);
        return;
    }
    case KorviPresence::Error:
        // An error presence counts as a refused join only when it carries the MUC mark; others
        // from the room are ignored.
        if (presence.isMucSupported()) {
            Q_EMIT error(presence.error());
            if (!alive) {
                return;
            }
            Q_EMIT left();
            if (!alive) {
                return;
            }
            Q_EMIT isJoinedChanged();
        }
        return;
    default:
        return;
    }
}
