// SPDX-License-Identifier: LGPL-2.1-or-later
// The signal-based MUC manager and room in a client that is not connected: the signal order of
// the room's states as presences of the room arrive, the allowed actions, the subject, the
// stanzas the room writes (read from the socket's log), the permission lists, the answers to the
// configuration request, the room JID in the server's spelling, and the manager's registry and
// invitations.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korvimessage.h"
#include "korvimucmanager.h"
#include "korvimucroom.h"
#include "korvimucroomlog.h"
#include "korvioutgoingclient.h"
#include "korvisentlog.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using KorviTest::xmlToDom;
using Actions = KorviMucRoom::Actions;

Q_DECLARE_METATYPE(KorviMucRoom::Actions)
Q_DECLARE_METATYPE(std::optional<KorviStanza::Error::Condition>)

namespace {

const auto Own = u"juliet@capulet.example/balcony"_s;
// The spelling the application hands to addRoom(). Signals and getters of the room are expected in
// exactly this lower-case form, even when the stanzas come from another spelling of the same JID.
const auto Room = u"lab@conference.example"_s;

// Builds a received presence from XML. The tests emit the client's presenceReceived() with the
// result, so the manager and the room see it as if it had come from a stream, without a socket.
KorviPresence presence(const QString &xml)
{
    KorviPresence presence;
    presence.parse(xmlToDom(xml));
    return presence;
}

// A presence of the room (in the given spelling) for the occupant `nick`, with a MUC item and
// status codes.
KorviPresence occupant(const QString &nick, const QString &type = {}, const QString &item = {},
                       const QList<int> &codes = {}, const QString &room = Room)
{
    // One status element for each code, in list order: {303, 110} gives <status
    // code='303'/><status code='110'/>, and an empty list gives nothing.
    QString statuses;
    for (const int code : codes) {
        statuses += u"<status code='%1'/>"_s.arg(code);
    }
    // The item text goes into the tag as it is, without escaping. A caller can therefore close the
    // item and open a new one: the "kicked" row ends its text with "</item><item", so the actor
    // and the reason become children of the first item, and an empty second item takes the closing
    // "/>" of the template.
    return presence(
        u"<presence xmlns='jabber:client' from='%1/%2' %3><x "
        "xmlns='http://jabber.org/protocol/muc#user'><item %4/>%5</x></presence>"_s.arg(
            room, nick, type.isEmpty() ? QString() : u"type='%1'"_s.arg(type), item, statuses));
}

// The room's JID as a server may spell it.
const auto Spelled = u"LAB@Conference.Example"_s;

// The carbon flag is not part of the XML given here, so it is set on the parsed message. The
// invitation rows use it to tell a carbon copy from a message sent to this client directly.
KorviMessage message(const QString &xml, bool carbon = false)
{
    KorviMessage message;
    message.parse(xmlToDom(xml));
    message.setCarbonForwarded(carbon);
    return message;
}

} // namespace

// Qt Test runs init() and cleanup() around every data row, so rows share no client, room or log.
// Stanzas come in through the client's signals, or through answerRequest() for answers to
// requests; what the room does is then read from two logs, m_signals for the order of its signals
// and m_sent for what it wrote.
class tst_MucRoom : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void joinAndLeave_data();
    void joinAndLeave();
    void nickNameChange();
    void allowedActions_data();
    void allowedActions();
    void ignoredPresences();
    void subject();
    void written_data();
    void written();
    void permissions();
    void managerRegistry();
    void configurationAnswers_data();
    void configurationAnswers();
    void invitations_data();
    void invitations();
    void roomJidInAnyCase();
    void deletedFromSignals_data();
    void deletedFromSignals();

private:
    // The room joined as "juliet" with the given MUC item, and the signal log emptied.
    void joinRoom(const QString &item = u"affiliation='member' role='participant'"_s);
    // Requests stay waiting for their answers (as with stream management) instead of failing
    // to be written.
    void keepRequests() { m_client->stream()->enableStreamManagement(true); }
    // The answer of `type` to a written request, from `from`, with the payload (XML).
    void answerRequest(const QDomElement &request, const QString &type, const QString &payload,
                       const QString &from = Room)
    {
        // The answer repeats the id of the request that was read from the log, and it carries a
        // sender, since both decide whether the waiting request takes it. configurationAnswers()
        // passes another room as the sender and expects the request to go on waiting until its
        // deadline.
        m_client->stream()->handleIqResponse(
            xmlToDom(u"<iq xmlns='jabber:client' type='%1' id='%2' from='%3' to='%4'>%5</iq>"_s.arg(
                type, request.attribute(u"id"_s), from, Own, payload)));
    }

    std::unique_ptr<KorviClient> m_client;
    std::unique_ptr<KorviTest::SentLog> m_sent;
    // Not owned here: the client owns the manager once it is added, and the manager's rooms go
    // with it. A test that deletes one of them sets the pointers to null itself.
    KorviMucManager *m_manager = nullptr;
    KorviMucRoom *m_room = nullptr;
    std::unique_ptr<KorviTest::MucRoomLog> m_signals;
};

// The order matters: the manager has to be an extension of the client before it gets a room, and
// the room has to exist before its signals can be logged. The own JID is set first, as the room
// later compares senders with it.
void tst_MucRoom::init()
{
    // The client starts without managers, so the tests decide which ones take part. The rows about
    // the room's name add a discovery manager of their own.
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_client->configuration().setJid(Own);
    m_manager = new KorviMucManager;
    QVERIFY(m_client->addExtension(m_manager));
    m_sent = std::make_unique<KorviTest::SentLog>(*m_client);
    m_room = m_manager->addRoom(Room);
    m_signals = std::make_unique<KorviTest::MucRoomLog>(m_room);
}

// The two logs are built on the room and on the client, so they go first; the client then takes
// the manager and the room with it. After deletedFromSignals() the signal log is empty already,
// and resetting it again does nothing.
void tst_MucRoom::cleanup()
{
    m_signals.reset();
    m_sent.reset();
    m_client.reset();
}

// Joins without calling join(): the room counts as joined once a presence arrives for the nickname
// it was given, so the nickname has to be set before the presence. The logs are emptied at the
// end, so that a test sees just what follows the join. The default item, a member and participant,
// allows no actions.
void tst_MucRoom::joinRoom(const QString &item)
{
    m_room->setNickName(u"juliet"_s);
    Q_EMIT m_client->presenceReceived(occupant(u"juliet"_s, {}, item));
    QVERIFY(m_room->isJoined());
    m_signals->take();
    m_sent->sent.clear();
}

void tst_MucRoom::joinAndLeave_data()
{
    QTest::addColumn<KorviPresence>("ending");
    QTest::addColumn<QStringList>("expected");

    // The end shared by most rows, once the own occupant is gone: the remaining occupant is
    // removed, the allowed actions fall from 15 to 0, and left() comes before isJoinedChanged().
    const QStringList departure {u"removed /romeo"_s, u"participants"_s, u"actions 0"_s,
                                 u"left"_s, u"isJoinedChanged"_s};
    QTest::newRow("left") << occupant(u"juliet"_s, u"unavailable"_s,
                                      u"affiliation='owner' role='none'"_s)
                          << QStringList {u"removed /juliet"_s, u"participants"_s} + departure;
    // The occupants keep the application's spelling.
    QTest::newRow("left, told in the room's own spelling")
        << occupant(u"juliet"_s, u"unavailable"_s, u"affiliation='owner' role='none'"_s, {},
                    Spelled)
        << QStringList {u"removed /juliet"_s, u"participants"_s} + departure;
    // kicked() is expected after the own occupant is removed and before the others are, with the
    // actor's JID and the reason taken from the item. A slot of kicked() therefore still finds the
    // other occupants in the room.
    QTest::newRow("kicked")
        << occupant(u"juliet"_s, u"unavailable"_s,
                    u"affiliation='owner' role='none'><actor jid='tybalt@capulet.example'/>"
                    "<reason>Out</reason></item><item"_s,
                    {307})
        << QStringList {u"removed /juliet"_s, u"participants"_s,
                        u"kicked tybalt@capulet.example Out"_s}
            + departure;
    // Status code 301 brings no signal of its own: the expected list is the same as for leaving by
    // choice, unlike 307 above.
    QTest::newRow("banned") << occupant(u"juliet"_s, u"unavailable"_s,
                                        u"affiliation='outcast' role='none'"_s, {301})
                            << QStringList {u"removed /juliet"_s, u"participants"_s} + departure;
    // An error presence with the MUC element, arriving while joined. No occupant is removed and
    // the allowed actions stay, so the shared departure list is not used.
    QTest::newRow("refused")
        << presence(u"<presence xmlns='jabber:client' from='%1/juliet' type='error'>"
                    "<x xmlns='http://jabber.org/protocol/muc'/><error type='auth'>"
                    "<not-authorized xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
                    "</presence>"_s.arg(Room))
        << QStringList {u"error"_s, u"left"_s, u"isJoinedChanged"_s};
    // A default presence has no sender, and joinAndLeave() takes that as the mark to emit
    // disconnected() instead. Both occupants are then removed before a single
    // participantsChanged(), while the rows above get one after the own occupant and another after
    // romeo.
    QTest::newRow("disconnected") << KorviPresence()
                                  << QStringList {u"removed /juliet"_s} + departure;
}

void tst_MucRoom::joinAndLeave()
{
    QFETCH(KorviPresence, ending);
    QFETCH(QStringList, expected);

    // Joining: the own occupant's first presence.
    QVERIFY(!m_room->join());
    // The refused join() before this emitted nothing, as the log holds just the nickname change.
    // While not joined, a new nickname takes effect at once; nickNameChange() shows the other
    // case.
    m_room->setNickName(u"juliet"_s);
    QCOMPARE(m_signals->take(), QStringList {u"nick juliet"_s});
    // The other occupant comes first, as he is added without making the room joined. Only juliet's
    // presence brings joined(), and the allowed actions are announced before she is added, so a
    // slot of participantAdded() already finds them up to date.
    Q_EMIT m_client->presenceReceived(occupant(u"romeo"_s, {}, u"role='participant'"_s));
    Q_EMIT m_client->presenceReceived(
        occupant(u"juliet"_s, {}, u"affiliation='owner' role='moderator'"_s));
    QCOMPARE(m_signals->take(),
             (QStringList {u"added /romeo"_s, u"participants"_s, u"actions 15"_s,
                           u"added /juliet"_s, u"participants"_s, u"joined"_s,
                           u"isJoinedChanged"_s}));
    QVERIFY(m_room->isJoined());
    QVERIFY(!m_room->join());
    // A repeated presence of the own occupant is a plain change: no second joined(), and no
    // allowed actions signal, as they are still 15.
    Q_EMIT m_client->presenceReceived(
        occupant(u"juliet"_s, {}, u"affiliation='owner' role='moderator'"_s));
    QCOMPARE(m_signals->take(), QStringList {u"changed /juliet"_s});

    // The row "disconnected" is the one whose presence has an empty sender.
    if (ending.from().isEmpty()) {
        Q_EMIT m_client->disconnected();
    } else {
        Q_EMIT m_client->presenceReceived(ending);
    }
    QCOMPARE(m_signals->take(), expected);
    // After the error presence both occupants are still listed and isJoined() stays true; after
    // every other ending it is false.
    QCOMPARE(m_room->isJoined(), ending.type() == KorviPresence::Error);
}

void tst_MucRoom::nickNameChange()
{
    joinRoom();
    // Asked for while joined: the nickname changes when the room confirms it.
    m_room->setNickName(u"jules"_s);
    QCOMPARE(m_room->nickName(), u"juliet"_s);
    QCOMPARE(m_sent->take().attribute(u"to"_s), Room + u"/jules"_s);
    // Code 303 with the new nick in the item makes this unavailable presence a renaming: the old
    // occupant is removed and the nickname changes, but left() is not emitted. The nickname has to
    // change here, because the next presence, from jules, is recognised as the own one by it.
    Q_EMIT m_client->presenceReceived(occupant(
        u"juliet"_s, u"unavailable"_s, u"affiliation='member' role='participant' nick='jules'"_s,
        {303}));
    Q_EMIT m_client->presenceReceived(
        occupant(u"jules"_s, {}, u"affiliation='member' role='participant'"_s));
    // The new occupant is announced like a first join, with joined() and isJoinedChanged() again.
    // There is no "actions" entry, as a member and participant has 0 before and after.
    QCOMPARE(m_signals->take(),
             (QStringList {u"removed /juliet"_s, u"participants"_s, u"nick jules"_s,
                           u"added /jules"_s, u"participants"_s, u"joined"_s,
                           u"isJoinedChanged"_s}));
    QCOMPARE(m_room->participants(), QStringList {Room + u"/jules"_s});
}

// The numbers are flags put together from affiliation and role. An owner gives 7, an admin 5 and a
// moderator 9, and both parts are combined with a bitwise or: 7 | 9 = 15 for an owner who
// moderates, 5 | 9 = 13 for an admin who does. A participant or visitor role adds nothing.
void tst_MucRoom::allowedActions_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<int>("actions");

    QTest::newRow("owner and moderator") << u"affiliation='owner' role='moderator'"_s << 15;
    QTest::newRow("owner") << u"affiliation='owner' role='participant'"_s << 7;
    QTest::newRow("admin and moderator") << u"affiliation='admin' role='moderator'"_s << 13;
    QTest::newRow("admin") << u"affiliation='admin' role='visitor'"_s << 5;
    QTest::newRow("moderator") << u"affiliation='member' role='moderator'"_s << 9;
    QTest::newRow("member") << u"affiliation='member' role='participant'"_s << 0;
    // Words that are neither a known affiliation nor a known role grant nothing, so a server with
    // unknown values cannot widen what the user may do.
    QTest::newRow("unknown words") << u"affiliation='king' role='jester'"_s << 0;
}

void tst_MucRoom::allowedActions()
{
    QFETCH(QString, item);
    QFETCH(int, actions);

    // Starting from all the actions makes each row but the first a real change. In the first, 15
    // stays 15, and just the change of the occupant is signalled; in the others, the new actions
    // are announced before it.
    joinRoom(u"affiliation='owner' role='moderator'"_s);
    QCOMPARE(int(m_room->allowedActions()), 15);
    Q_EMIT m_client->presenceReceived(occupant(u"juliet"_s, {}, item));
    QCOMPARE(int(m_room->allowedActions()), actions);
    const QStringList changed = actions == 15 ? QStringList()
                                              : QStringList {u"actions %1"_s.arg(actions)};
    QCOMPARE(m_signals->take(), changed + QStringList {u"changed /juliet"_s});
}

void tst_MucRoom::ignoredPresences()
{
    joinRoom();
    // Three presences that must leave no trace: one of another room, one of an occupant leaving
    // who was not there, and an error without the MUC element. That element is what sets the last
    // one apart from the "refused" row of joinAndLeave(), where an error does end in left().
    Q_EMIT m_client->presenceReceived(
        presence(u"<presence xmlns='jabber:client' from='other@conference.example/romeo'/>"_s));
    Q_EMIT m_client->presenceReceived(occupant(u"ghost"_s, u"unavailable"_s));
    Q_EMIT m_client->presenceReceived(presence(
        u"<presence xmlns='jabber:client' from='%1/x' type='error'/>"_s.arg(Room)));
    QVERIFY(m_signals->take().isEmpty());
    // For an unknown occupant the room gives back an unavailable presence whose sender is the
    // string it was asked for, here the bare word "ghost" and not an occupant JID. Callers can
    // thus read the type without checking first whether the occupant exists.
    QCOMPARE(m_room->participantPresence(u"ghost"_s).type(), KorviPresence::Unavailable);
    QCOMPARE(m_room->participantPresence(u"ghost"_s).from(), u"ghost"_s);
    QVERIFY(m_room->participantFullJid(u"ghost"_s).isEmpty());

    // The real JID comes from the item's jid attribute, and it is looked up by the occupant's JID
    // in the room, not by the nickname alone.
    Q_EMIT m_client->presenceReceived(
        occupant(u"romeo"_s, {}, u"role='participant' jid='romeo@montague.example/orchard'"_s));
    QCOMPARE(m_room->participantFullJid(Room + u"/romeo"_s), u"romeo@montague.example/orchard"_s);

    // The own account's presence is passed on to the room.
    Q_EMIT m_client->presenceReceived(
        presence(u"<presence xmlns='jabber:client' from='%1'><show>away</show></presence>"_s.arg(
            Own)));
    // When the own account's presence changes while the room is joined, the room writes one to its
    // own occupant JID, so the other occupants learn of it.
    QCOMPARE(m_sent->take().attribute(u"to"_s), Room + u"/juliet"_s);
}

void tst_MucRoom::subject()
{
    // The two spies count different things: each message of the room is passed on, whatever its
    // type, but just some of them change the subject.
    QSignalSpy changed(m_room, &KorviMucRoom::subjectChanged);
    QSignalSpy messages(m_room, &KorviMucRoom::messageReceived);
    const auto from = [](const QString &sender, const QString &type, const QString &content) {
        return message(u"<message xmlns='jabber:client' from='%1' type='%2'>%3</message>"_s.arg(
            sender, type, content));
    };
    Q_EMIT m_client->messageReceived(
        from(Room, u"groupchat"_s, u"<subject>Fencing</subject>"_s));
    // A groupchat message sets the subject even if it has a body and comes from an occupant
    // instead of the room itself.
    Q_EMIT m_client->messageReceived(from(Room + u"/tybalt"_s, u"groupchat"_s,
                                          u"<subject>Duels</subject><body>x</body>"_s));
    QCOMPARE(m_room->subject(), u"Duels"_s);
    // A private message or an error of an occupant does not set the room's subject.
    Q_EMIT m_client->messageReceived(
        from(Room + u"/tybalt"_s, u"chat"_s, u"<subject>Forged</subject><body>psst</body>"_s));
    Q_EMIT m_client->messageReceived(from(Room, u"error"_s, u"<subject>Bounced</subject>"_s));
    // An empty subject element is passed on as a message too, but it leaves "Duels" in place.
    Q_EMIT m_client->messageReceived(from(Room, u"groupchat"_s, u"<subject/>"_s));
    Q_EMIT m_client->messageReceived(from(u"other@conference.example"_s, u"groupchat"_s,
                                          u"<subject>Elsewhere</subject>"_s));
    QCOMPARE(m_room->subject(), u"Duels"_s);
    // The changes are "Fencing" and "Duels". The five messages are these two, the private one, the
    // error and the one with the empty subject; the message of the other room reaches neither spy.
    QCOMPARE(changed.size(), 2);
    QCOMPARE(messages.size(), 5);
}

// Each row gives an operation on the room, the value it returns and the stanza it tries to write.
// The result is false throughout, as nothing can be sent without a connection; what tells the rows
// apart is the stanza. An empty stanza means that the operation gives up before writing.
void tst_MucRoom::written_data()
{
    QTest::addColumn<std::function<bool(KorviMucRoom &)>>("operation");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("stanza");

    using Operation = std::function<bool(KorviMucRoom &)>;
    QTest::newRow("join with password")
        << Operation([](KorviMucRoom &room) {
               room.setNickName(u"juliet"_s);
               room.setPassword(u"secret"_s);
               return room.join();
           })
        << false
        // The password is written; the log that the test reads shows it masked.
        << u"<presence to='%1/juliet'><x xmlns='http://jabber.org/protocol/muc'>"
           "<password>[hidden]</password></x></presence>"_s.arg(Room);
    // No nickname is set in this row, so the occupant JID is the room's JID, a slash and nothing
    // after it.
    QTest::newRow("leave") << Operation([](KorviMucRoom &room) { return room.leave(u"Bye"_s); })
                           << false
                           << u"<presence to='%1/' type='unavailable'><status>Bye</status>"
                              "</presence>"_s.arg(Room);
    // The nick of the item is the resource of the given JID. A bare JID has none, so the attribute
    // is left out, but the request is still written.
    QTest::newRow("kick a bare JID")
        << Operation([](KorviMucRoom &room) { return room.kick(Room, u"No"_s); }) << false
        << u"<iq to='%1' type='set'><query xmlns='http://jabber.org/protocol/muc#admin'>"
           "<item role='none'><reason>No</reason></item></query></iq>"_s.arg(Room);
    // An empty reason leaves out the reason element instead of writing an empty one. The next row
    // shows the same for a ban.
    QTest::newRow("kick")
        << Operation([](KorviMucRoom &room) { return room.kick(Room + u"/tybalt"_s, {}); })
        << false
        << u"<iq to='%1' type='set'><query xmlns='http://jabber.org/protocol/muc#admin'>"
           "<item nick='tybalt' role='none'/></query></iq>"_s.arg(Room);
    QTest::newRow("ban")
        << Operation([](KorviMucRoom &room) { return room.ban(u"tybalt@capulet.example"_s, {}); })
        << false
        << u"<iq to='%1' type='set'><query xmlns='http://jabber.org/protocol/muc#admin'>"
           "<item affiliation='outcast' jid='tybalt@capulet.example'/></query></iq>"_s.arg(Room);
    // A ban is addressed to an account, not to an occupant, so a JID with a resource is turned
    // down with a warning. ignoreMessage() also demands that warning: the row fails if it does not
    // come.
    QTest::newRow("ban of a full JID refused")
        << Operation([](KorviMucRoom &room) {
               QTest::ignoreMessage(QtWarningMsg, "KorviMucRoom::ban expects a bare JID");
               return room.ban(u"tybalt@capulet.example/x"_s, {});
           })
        << false << QString();
    QTest::newRow("invitation")
        << Operation([](KorviMucRoom &room) {
               return room.sendInvitation(u"romeo@montague.example"_s, u"Come"_s);
           })
        << false
        << u"<message to='romeo@montague.example' type='normal'><x xmlns='jabber:x:conference' "
           "jid='%1' reason='Come'/></message>"_s.arg(Room);
    // setSubject() has no result that the row could compare, so the operation returns false to fit
    // the column. An empty subject is still written, as an empty element.
    QTest::newRow("subject")
        << Operation([](KorviMucRoom &room) {
               room.setSubject({});
               return false;
           })
        << false
        << u"<message to='%1' type='groupchat'><subject/></message>"_s.arg(Room);
    QTest::newRow("configuration request")
        << Operation([](KorviMucRoom &room) { return room.requestConfiguration(); }) << false
        << u"<iq to='%1' type='get'><query xmlns='http://jabber.org/protocol/muc#owner'/>"
           "</iq>"_s.arg(Room);
}

void tst_MucRoom::written()
{
    QFETCH(std::function<bool(KorviMucRoom &)>, operation);
    QFETCH(bool, result);
    QFETCH(QString, stanza);

    // Not connected: nothing is written, but the attempt is logged.
    KorviTest::writeWithoutSession(*m_client);
    QCOMPARE(operation(*m_room), result);
    // For the refused ban the log itself has to be empty; without this branch the test would
    // compare an element that does not exist.
    if (stanza.isEmpty()) {
        QVERIFY(m_sent->sent.isEmpty());
        return;
    }
    auto element = m_sent->take();
    const auto expected = xmlToDom(stanza);
    // Ids and languages are the client's business, and so is what its own presence carries
    // besides the join (capabilities).
    element.removeAttribute(u"id"_s);
    element.removeAttribute(u"xml:lang"_s);
    // Just the direct children with an unexpected tag name are dropped. A child that is missing,
    // or one with the right name and other content, still makes the comparison fail.
    const auto expectedChildren = KorviTest::childTagNames(expected);
    for (auto child = element.firstChildElement(); !child.isNull();) {
        // The next sibling is fetched before the child may be removed, as a removed node no longer
        // leads to its siblings.
        const auto next = child.nextSiblingElement();
        if (!expectedChildren.contains(child.tagName())) {
            element.removeChild(child);
        }
        child = next;
    }
    QCOMPARE(KorviTest::canonicalXml(element), KorviTest::canonicalXml(expected));
}

void tst_MucRoom::permissions()
{
    // Not connected: the first request is not written, so nothing is pending, and its answer is
    // not taken. (The series of answers is shown against a scripted room.)
    KorviTest::writeWithoutSession(*m_client);
    QSignalSpy received(m_room, &KorviMucRoom::permissionsReceived);
    QVERIFY(!m_room->requestPermissions());
    // The series begins with the owners' list, and the affiliation asked for is an attribute of
    // the item inside the query.
    const auto request = m_sent->take();
    QCOMPARE(request.firstChildElement().firstChildElement().attribute(u"affiliation"_s),
             u"owner"_s);
    // The id and the sender fit the request, but as the request failed at once nothing waits for
    // them. The manager then returns false, which leaves the stanza to others, and no permissions
    // are announced.
    QVERIFY(!m_manager->handleStanza(xmlToDom(
        u"<iq xmlns='jabber:client' from='%1' type='result' id='%2'><query "
        "xmlns='http://jabber.org/protocol/muc#admin'/></iq>"_s.arg(Room,
                                                                    request.attribute(u"id"_s)))));
    QVERIFY(received.isEmpty());
    // Nothing cached: nothing to change, nothing sent.
    QVERIFY(!m_room->setPermissions({}));
    QVERIFY(m_sent->sent.isEmpty());
}

void tst_MucRoom::managerRegistry()
{
    QSignalSpy added(m_manager, &KorviMucManager::roomAdded);
    // Adding a room that is there already gives the existing object and no roomAdded(), so a
    // caller may add without asking first. The count of 2 further down is for the kitchen and the
    // attic.
    QCOMPARE(m_manager->addRoom(Room), m_room);
    // The same room as servers see it; it keeps its first spelling.
    QCOMPARE(m_manager->addRoom(u"Lab@Conference.example"_s), m_room);
    QCOMPARE(m_room->jid(), Room);
    auto *upper = m_manager->addRoom(u"Kitchen@conference.example"_s);
    auto *first = m_manager->addRoom(u"attic@conference.example"_s);
    QCOMPARE(added.size(), 2);
    QCOMPARE(upper->jid(), u"Kitchen@conference.example"_s);
    // The rooms are ordered by JID without regard to letter case: attic, Kitchen, lab. In plain
    // character order the capital K would come before the small a.
    QCOMPARE(m_manager->rooms(), (QList<KorviMucRoom *> {first, upper, m_room}));
    // Deleting a room takes it out of the registry, so rooms() does not hand out a dangling
    // pointer, and the order of the others stays.
    delete first;
    QCOMPARE(m_manager->rooms(), (QList<KorviMucRoom *> {upper, m_room}));
    QCOMPARE(m_manager->discoveryFeatures(),
             (QList<QString> {u"http://jabber.org/protocol/muc"_s,
                              u"http://jabber.org/protocol/muc#admin"_s,
                              u"http://jabber.org/protocol/muc#owner"_s,
                              u"http://jabber.org/protocol/muc#user"_s,
                              u"jabber:x:conference"_s}));
}

void tst_MucRoom::configurationAnswers_data()
{
    using Condition = KorviStanza::Error::Condition;
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("from");
    // The condition of error(); none for configurationReceived().
    QTest::addColumn<std::optional<Condition>>("condition");

    // The smallest answer that counts as a configuration: a data form inside the owner query. Its
    // hidden FORM_TYPE field is what the test reads back through formType().
    const auto form
        = u"<query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' "
          "type='form'><field var='FORM_TYPE' type='hidden'><value>"
          "http://jabber.org/protocol/muc#roomconfig</value></field></x></query>"_s;
    const auto result = u"result"_s;
    QTest::newRow("the form") << result << form << Room << std::optional<Condition>();
    QTest::newRow("the form, from the room in its own spelling")
        << result << form << u"LAB@Conference.example"_s << std::optional<Condition>();
    // An answer of type result can still be a failure: without a form in the query, the room
    // reports an error with an undefined condition instead of an empty form.
    QTest::newRow("no form") << result << u"<query xmlns='http://jabber.org/protocol/muc#owner'/>"_s
                             << Room << std::optional(Condition::UndefinedCondition);
    QTest::newRow("refused")
        << u"error"_s
        << u"<error type='auth'><forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"_s
        << Room << std::optional(Condition::Forbidden);
    // Not the room's answer: the request waits on, until the deadline.
    QTest::newRow("from another room") << result << form << u"other@conference.example"_s
                                       << std::optional(Condition::RemoteServerTimeout);
    // An empty type tells configurationAnswers() to send no answer at all, so the request runs
    // into its deadline.
    QTest::newRow("unanswered") << QString() << QString() << Room
                                << std::optional(Condition::RemoteServerTimeout);
}

void tst_MucRoom::configurationAnswers()
{
    using Condition = KorviStanza::Error::Condition;
    QFETCH(QString, type);
    QFETCH(QString, answer);
    QFETCH(QString, from);
    QFETCH(std::optional<Condition>, condition);

    // Has to come before the request. Without it the request would fail at once for lack of a
    // connection, and there would be nothing to answer.
    keepRequests();
    // The short deadline keeps the two timeout rows quick, and it too is set before the request is
    // made. The wait of 5000 ms below is far longer, so a timeout always has room to be reported.
    m_client->configuration().setIqRequestTimeout(200ms);
    QSignalSpy configuration(m_room, &KorviMucRoom::configurationReceived);
    QSignalSpy errors(m_room, &KorviMucRoom::error);
    QVERIFY(m_room->requestConfiguration());
    const auto request = m_sent->take();
    QCOMPARE(request.attribute(u"to"_s), Room);
    if (!type.isEmpty()) {
        answerRequest(request, type, answer, from);
    }
    QVERIFY(KorviTest::waitUntil([&] { return configuration.size() + errors.size() > 0; }, 5000));
    // A little more time after the first signal, so that a second one, such as an error following
    // the configuration, would show up in the counts below.
    QTest::qWait(10);
    // Exactly one of the two signals is expected, and exactly once: the configuration if the row
    // has no condition, the error if it has one.
    QCOMPARE(configuration.size(), condition ? 0 : 1);
    QCOMPARE(errors.size(), condition ? 1 : 0);
    if (condition) {
        const auto error = errors[0][0].value<KorviStanza::Error>();
        QCOMPARE(error.condition(), *condition);
    } else {
        QCOMPARE(configuration[0][0].value<KorviDataForm>().formType(),
                 u"http://jabber.org/protocol/muc#roomconfig"_s);
    }
}

void tst_MucRoom::invitations_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("room");
    QTest::addColumn<bool>("carbon");
    QTest::addColumn<bool>("reported");

    QTest::newRow("normal") << u"normal"_s << u"attic@conference.example"_s << false << true;
    // Being in the manager's registry is not enough to silence an invitation; invitations() adds
    // this room without joining it. The next two rows show that being joined is.
    QTest::newRow("registered, not joined") << u"normal"_s << u"hall@conference.example"_s << false
                                            << true;
    QTest::newRow("joined room") << u"normal"_s << Room << false << false;
    QTest::newRow("joined room, in another spelling")
        << u"normal"_s << u"LAB@Conference.example"_s << false << false;
    // The same content in a chat message is not reported: the message type has to be normal.
    QTest::newRow("chat") << u"chat"_s << u"attic@conference.example"_s << false << false;
    QTest::newRow("received carbon copy") << u"normal"_s << u"attic@conference.example"_s << true
                                          << true;
    // An invitation that names no room gives the application nothing to join, so it is dropped.
    QTest::newRow("empty room JID") << u"normal"_s << QString() << false << false;
}

void tst_MucRoom::invitations()
{
    QFETCH(QString, type);
    QFETCH(QString, room);
    QFETCH(bool, carbon);
    QFETCH(bool, reported);

    // The two rooms differ in just one point: the hall is registered, and the room joined on the
    // next line is also joined.
    m_manager->addRoom(u"hall@conference.example"_s);
    joinRoom();
    QSignalSpy invited(m_manager, &KorviMucManager::invitationReceived);
    const auto invitation = [&](const QString &from) {
        return message(u"<message xmlns='jabber:client' from='%1' type='%2'><x "
                       "xmlns='jabber:x:conference' jid='%3' reason='Come'/></message>"_s.arg(
                           from, type, room),
                       carbon);
    };
    Q_EMIT m_client->messageReceived(invitation(u"romeo@montague.example/orchard"_s));
    QCOMPARE(invited.size(), reported ? 1 : 0);
    if (reported) {
        // The room's JID is reported as the message spells it, followed by the full JID of the
        // sender and the reason.
        QCOMPARE(invited[0][0].toString(), room);
        QCOMPARE(invited[0][1].toString(), u"romeo@montague.example/orchard"_s);
        QCOMPARE(invited[0][2].toString(), u"Come"_s);
    }
    // What another device of this account sent is never an invitation to this one, however the
    // server spells the account.
    const auto before = invited.size();
    Q_EMIT m_client->messageReceived(invitation(u"juliet@capulet.example/phone"_s));
    Q_EMIT m_client->messageReceived(invitation(u"Juliet@Capulet.example/phone"_s));
    // The sender's account and the carbon flag work together here. In the row "normal" the count
    // goes from 1 to 3, as both messages are reported; in the carbon row it stays at 1, as a copy
    // from the own account is left out, in either spelling. Rows that report nothing stay at 0.
    QCOMPARE(invited.size(), before + (reported && !carbon ? 2 : 0));
}

void tst_MucRoom::roomJidInAnyCase()
{
    // The room answers in its own spelling; the room's signals keep the application's.
    m_room->setNickName(u"juliet"_s);
    Q_EMIT m_client->presenceReceived(
        occupant(u"romeo"_s, {}, u"role='participant'"_s, {}, Spelled));
    Q_EMIT m_client->presenceReceived(
        occupant(u"juliet"_s, {}, u"affiliation='owner' role='moderator'"_s, {}, Spelled));
    QVERIFY(m_room->isJoined());
    QCOMPARE(int(m_room->allowedActions()), 15);
    // The occupants are sorted, and their JIDs are put together from the room's own spelling and
    // the nickname, not copied from the presence.
    QCOMPARE(m_room->participants(), (QStringList {Room + u"/juliet"_s, Room + u"/romeo"_s}));
    m_signals->take();
    // A nickname is another occupant in another letter case.
    Q_EMIT m_client->presenceReceived(
        occupant(u"Romeo"_s, {}, u"role='participant'"_s, {}, Spelled));
    QCOMPARE(m_signals->take(), (QStringList {u"added /Romeo"_s, u"participants"_s}));

    // The subject, and the own account's presence (which the room hears of) in the server's
    // spelling of the account.
    Q_EMIT m_client->messageReceived(message(
        u"<message xmlns='jabber:client' from='%1' type='groupchat'><subject>Fencing</subject>"
        "</message>"_s.arg(Spelled)));
    QCOMPARE(m_room->subject(), u"Fencing"_s);
    // Emptied so that the next take() gives the presence the room writes in answer to the
    // account's, and not an earlier stanza.
    m_sent->sent.clear();
    Q_EMIT m_client->presenceReceived(
        presence(u"<presence xmlns='jabber:client' from='Juliet@Capulet.example/balcony'/>"_s));
    QCOMPARE(m_sent->take().attribute(u"to"_s), Room + u"/juliet"_s);

    // The permission lists name a JID as the room does; changes compare JIDs as servers do.
    keepRequests();
    QSignalSpy permissions(m_room, &KorviMucRoom::permissionsReceived);
    QVERIFY(m_room->requestPermissions());
    // Every list is answered with the same item, and the sender is the room in the server's
    // spelling. permissionsReceived() comes once for the whole series, not once for each list.
    for (const auto &request : m_sent->takeAll()) {
        answerRequest(request, u"result"_s,
                      u"<query xmlns='http://jabber.org/protocol/muc#admin'><item "
                      "affiliation='member' jid='Romeo@Montague.example'/></query>"_s,
                      Spelled);
    }
    QCOMPARE(permissions.size(), 1);
    // The same account in lower case with the affiliation it has already. As the JIDs compare
    // equal, there is no change to send and setPermissions() returns false. Requests can wait for
    // answers at this point, so the false does not come from a failed write.
    KorviMucItem romeo;
    romeo.setJid(u"romeo@montague.example"_s);
    romeo.setAffiliation(KorviMucItem::Affiliation::Member);
    QVERIFY(!m_room->setPermissions({romeo}));
    QVERIFY(m_sent->sent.isEmpty());
}

void tst_MucRoom::deletedFromSignals_data()
{
    // Connects `del` (which deletes the room, or the manager with its rooms) to the row's signal
    // and brings the events that emit it; `setUp` runs before the connection.
    using Steps = std::function<void(tst_MucRoom &)>;
    using Connect = std::function<void(tst_MucRoom &, const std::function<void()> &)>;
    QTest::addColumn<bool>("manager");
    QTest::addColumn<Steps>("setUp");
    QTest::addColumn<Connect>("connectDeletion");
    QTest::addColumn<Steps>("events");

    // The test object is the context of the connection, not the room, so the slot does not depend
    // on the object it deletes. The signal is a template parameter, as the signals of the room
    // have different signatures.
    const auto on = [](auto signal) {
        return Connect([signal](tst_MucRoom &t, const std::function<void()> &del) {
            QObject::connect(t.m_room, signal, &t, del);
        });
    };
    const Steps nothing = [](tst_MucRoom &) { };
    const Steps joined = [](tst_MucRoom &t) { t.joinRoom(); };
    // Two more occupants stay behind the own one, so that when juliet leaves, the room is deleted
    // while it still has occupants to remove and signals to emit.
    const Steps joinedWithOthers = [](tst_MucRoom &t) {
        t.joinRoom();
        Q_EMIT t.m_client->presenceReceived(occupant(u"romeo"_s, {}, u"role='participant'"_s));
        Q_EMIT t.m_client->presenceReceived(occupant(u"nurse"_s, {}, u"role='participant'"_s));
    };
    const auto receive = [](const KorviPresence &presence) {
        return Steps([presence](tst_MucRoom &t) { Q_EMIT t.m_client->presenceReceived(presence); });
    };
    // Unlike joinRoom(), this joins as an owner and moderator. The allowed actions go from 0 to
    // 15, so allowedActionsChanged() is emitted on joining, and again on leaving when these steps
    // are used as the setup.
    const Steps join = [](tst_MucRoom &t) {
        t.m_room->setNickName(u"juliet"_s);
        Q_EMIT t.m_client->presenceReceived(
            occupant(u"juliet"_s, {}, u"affiliation='owner' role='moderator'"_s));
    };
    const auto ownLeft = receive(occupant(u"juliet"_s, u"unavailable"_s, u"role='none'"_s));
    const auto kicked = receive(occupant(u"juliet"_s, u"unavailable"_s, u"role='none'"_s, {307}));
    const Steps disconnected = [](tst_MucRoom &t) { Q_EMIT t.m_client->disconnected(); };
    const auto mucError = receive(presence(
        u"<presence xmlns='jabber:client' from='%1/juliet' type='error'><x "
        "xmlns='http://jabber.org/protocol/muc'/><error type='cancel'><conflict "
        "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>"_s.arg(Room)));
    const Steps subject = [](tst_MucRoom &t) {
        Q_EMIT t.m_client->messageReceived(message(
            u"<message xmlns='jabber:client' from='%1' type='groupchat'><subject>New</subject>"
            "</message>"_s.arg(Room)));
    };
    // Requests are kept waiting here, as otherwise the request would fail at once and the answer
    // would find nothing. The room may be gone when answerRequest() returns, so it is the last
    // step.
    const auto ownerAnswer = [](const QString &type, const QString &payload) {
        return Steps([type, payload](tst_MucRoom &t) {
            t.keepRequests();
            QVERIFY(t.m_room->requestConfiguration());
            t.answerRequest(t.m_sent->take(), type, payload);
        });
    };
    const auto configuration = ownerAnswer(
        u"result"_s,
        u"<query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' "
        "type='form'><field var='FORM_TYPE' type='hidden'><value>"
        "http://jabber.org/protocol/muc#roomconfig</value></field></x></query>"_s);
    const auto forbidden = u"<error type='auth'><forbidden "
                           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"_s;
    // The four lists answered, the first (the owners) refused when `refused`.
    const auto permissions = [forbidden](bool refused) {
        return Steps([forbidden, refused](tst_MucRoom &t) {
            t.keepRequests();
            QVERIFY(t.m_room->requestPermissions());
            // Taken as a list of its own, so the loop can go on after the room is deleted in the
            // middle of it. The remaining answers then arrive for requests whose room no longer
            // exists, which must do no harm.
            const auto requests = t.m_sent->takeAll();
            QCOMPARE(requests.size(), 4);
            for (const auto &request : requests) {
                // Compares addresses, so the loop has to go by reference; a copy of the request
                // would not be the first element of the list.
                if (refused && &request == &requests.first()) {
                    t.answerRequest(request, u"error"_s, forbidden);
                    continue;
                }
                t.answerRequest(request, u"result"_s,
                                u"<query xmlns='http://jabber.org/protocol/muc#admin'><item "
                                "affiliation='member' jid='romeo@montague.example'/></query>"_s);
            }
        });
    };
    const Steps joinWithName = [](tst_MucRoom &t) {
        // A room that asks for its name: the discovery manager is there before it.
        t.m_client->addExtension(new KorviDiscoveryManager);
        // The room from init() was made before the discovery manager was there, so it is replaced
        // by a new one under the same JID. It has to be deleted first, as addRoom() would
        // otherwise give back the old one.
        delete t.m_room;
        t.m_room = t.m_manager->addRoom(Room);
        t.keepRequests();
        t.m_room->setNickName(u"juliet"_s);
        t.m_sent->sent.clear();
    };
    // Answers just the requests for disco#info and passes over whatever else was written, such as
    // presences. The name the room announces is that of the identity in the answer.
    const auto answerName = [](tst_MucRoom &t) {
        for (const auto &request : t.m_sent->takeAll()) {
            if (request.firstChildElement().namespaceURI()
                == u"http://jabber.org/protocol/disco#info") {
                t.answerRequest(request, u"result"_s,
                                u"<query xmlns='http://jabber.org/protocol/disco#info'><identity "
                                "category='conference' type='text' name='Crypt'/></query>"_s);
            }
        }
    };
    // The discovery manager knows the room's name before the join: it is announced at once.
    const Steps joinWithKnownName = [joinWithName, answerName](tst_MucRoom &t) {
        joinWithName(t);
        // This request is made by the test and not by the room. Its answer fills the cache of the
        // discovery manager, so in the row that uses these steps the name is announced from within
        // the handling of the own presence, without a further answer.
        t.m_client->findExtension<KorviDiscoveryManager>()->info(Room, {},
                                                                 KorviDiscoveryManager::UseCache);
        answerName(t);
    };
    // Here the order is the other one: the join makes the room ask, and the name comes with the
    // later answer.
    const Steps nameAnswered = [answerName](tst_MucRoom &t) {
        Q_EMIT t.m_client->presenceReceived(occupant(u"juliet"_s, {}, u"role='participant'"_s));
        answerName(t);
    };

    // The rows on joining cover the signals of one presence in turn, and in each the room is
    // deleted at another point of the same chain. Whatever the room still had to do after the
    // signal must not touch it any more.
    QTest::newRow("allowedActionsChanged: joining")
        << false << nothing << on(&KorviMucRoom::allowedActionsChanged) << join;
    QTest::newRow("participantAdded: joining")
        << false << nothing << on(&KorviMucRoom::participantAdded) << join;
    QTest::newRow("participantsChanged: joining")
        << false << nothing << on(&KorviMucRoom::participantsChanged) << join;
    QTest::newRow("joined") << false << nothing << on(&KorviMucRoom::joined) << join;
    QTest::newRow("isJoinedChanged: joining")
        << false << nothing << on(&KorviMucRoom::isJoinedChanged) << join;
    QTest::newRow("participantChanged")
        << false << joined << on(&KorviMucRoom::participantChanged)
        << receive(occupant(u"juliet"_s, {}, u"role='moderator'"_s));
    QTest::newRow("participantRemoved: another leaves")
        << false << joinedWithOthers << on(&KorviMucRoom::participantRemoved)
        << receive(occupant(u"romeo"_s, u"unavailable"_s, u"role='none'"_s));
    QTest::newRow("participantRemoved: the own occupant leaves")
        << false << joinedWithOthers << on(&KorviMucRoom::participantRemoved) << ownLeft;
    QTest::newRow("participantsChanged: the own occupant leaves")
        << false << joinedWithOthers << on(&KorviMucRoom::participantsChanged) << ownLeft;
    QTest::newRow("kicked") << false << joinedWithOthers << on(&KorviMucRoom::kicked) << kicked;
    QTest::newRow("left") << false << joinedWithOthers << on(&KorviMucRoom::left) << ownLeft;
    QTest::newRow("left: kicked") << false << joinedWithOthers << on(&KorviMucRoom::left)
                                  << kicked;
    QTest::newRow("allowedActionsChanged: left")
        << false << join << on(&KorviMucRoom::allowedActionsChanged) << ownLeft;
    QTest::newRow("isJoinedChanged: left")
        << false << joined << on(&KorviMucRoom::isJoinedChanged) << ownLeft;
    QTest::newRow("left: disconnected")
        << false << joinedWithOthers << on(&KorviMucRoom::left) << disconnected;
    QTest::newRow("participantRemoved: disconnected")
        << false << joinedWithOthers << on(&KorviMucRoom::participantRemoved) << disconnected;
    QTest::newRow("nickNameChanged")
        << false << joined << on(&KorviMucRoom::nickNameChanged)
        << receive(occupant(u"juliet"_s, u"unavailable"_s, u"nick='jules' role='participant'"_s,
                            {303, 110}));
    // The room is not joined in this row and the next. The refusal emits error() and then left(),
    // so the first row deletes the room between the two and the second after both.
    QTest::newRow("error") << false << nothing << on(&KorviMucRoom::error) << mucError;
    QTest::newRow("left: refused") << false << nothing << on(&KorviMucRoom::left) << mucError;
    QTest::newRow("subjectChanged") << false << joined << on(&KorviMucRoom::subjectChanged)
                                    << subject;
    QTest::newRow("messageReceived") << false << joined << on(&KorviMucRoom::messageReceived)
                                     << subject;
    QTest::newRow("configurationReceived")
        << false << nothing << on(&KorviMucRoom::configurationReceived) << configuration;
    QTest::newRow("error: configuration refused")
        << false << nothing << on(&KorviMucRoom::error) << ownerAnswer(u"error"_s, forbidden);
    QTest::newRow("permissionsReceived")
        << false << nothing << on(&KorviMucRoom::permissionsReceived) << permissions(false);
    // The refused list is the first of the four, so the room is deleted while three answers are
    // still to come. In the row after the next one it survives the error and is deleted when the
    // series ends.
    QTest::newRow("error: a permission list refused")
        << false << nothing << on(&KorviMucRoom::error) << permissions(true);
    QTest::newRow("permissionsReceived: after a refusal")
        << false << nothing << on(&KorviMucRoom::permissionsReceived) << permissions(true);
    QTest::newRow("nameChanged") << false << joinWithName << on(&KorviMucRoom::nameChanged)
                                 << nameAnswered;
    QTest::newRow("nameChanged: known already")
        << false << joinWithKnownName << on(&KorviMucRoom::nameChanged)
        << receive(occupant(u"juliet"_s, {}, u"role='participant'"_s));
    // The manager, and its rooms with it.
    QTest::newRow("manager from left()")
        << true << joinedWithOthers << on(&KorviMucRoom::left) << kicked;
    QTest::newRow("manager from joined()") << true << nothing << on(&KorviMucRoom::joined) << join;
    QTest::newRow("manager from error(): a permission list refused")
        << true << nothing << on(&KorviMucRoom::error) << permissions(true);
    // The manager is deleted while addRoom() is still running and has the new room in hand.
    // addRoom() then returns null instead of a pointer to a room that went with the manager.
    QTest::newRow("manager from roomAdded()")
        << true << nothing
        << Connect([](tst_MucRoom &t, const std::function<void()> &del) {
               QObject::connect(t.m_manager, &KorviMucManager::roomAdded, &t, del);
           })
        << Steps([](tst_MucRoom &t) { QVERIFY(!t.m_manager->addRoom(u"attic@conference.example"_s)); });
    // The attic is neither registered nor joined and the message is a normal one, so the
    // invitation is reported and the slot runs.
    QTest::newRow("manager from invitationReceived()")
        << true << nothing
        << Connect([](tst_MucRoom &t, const std::function<void()> &del) {
               QObject::connect(t.m_manager, &KorviMucManager::invitationReceived, &t, del);
           })
        << Steps([](tst_MucRoom &t) {
               Q_EMIT t.m_client->messageReceived(message(
                   u"<message xmlns='jabber:client' from='romeo@montague.example/x' "
                   "type='normal'><x xmlns='jabber:x:conference' jid='attic@conference.example'/>"
                   "</message>"_s));
           });
}

void tst_MucRoom::deletedFromSignals()
{
    using Steps = std::function<void(tst_MucRoom &)>;
    using Connect = std::function<void(tst_MucRoom &, const std::function<void()> &)>;
    QFETCH(bool, manager);
    QFETCH(Steps, setUp);
    QFETCH(Connect, connectDeletion);
    QFETCH(Steps, events);

    setUp(*this);
    // Dropped after the setup, not before, because joinRoom() reads this log. From here on the
    // room may be deleted at any signal, and the log must not be attached to it.
    m_signals.reset();
    QPointer<QObject> target = manager ? static_cast<QObject *>(m_manager) : m_room;
    // Watched apart from the target: when the target is the manager, this shows that its room was
    // deleted along with it.
    QPointer<KorviMucRoom> room = m_room;
    bool deleted = false;
    connectDeletion(*this, [&] {
        // A signal may come more than once during the events, and the second time there is nothing
        // left to delete.
        if (!target) {
            return;
        }
        deleted = true;
        if (manager) {
            // The manager belongs to the client, so it is removed through the client, which
            // deletes it and also forgets it as an extension. A room is simply deleted, and takes
            // itself out of the manager's registry.
            m_client->removeExtension(m_manager);
        } else {
            delete target.data();
        }
    });
    events(*this);
    QVERIFY(deleted);
    QVERIFY(!target);
    QVERIFY(!room);
    if (manager) {
        m_manager = nullptr;
    }
    // The room is gone in either case. The pointers are set to null so that nothing after this
    // uses a deleted object; init() fills them again for the next row.
    m_room = nullptr;
    // The client goes on.
    Q_EMIT m_client->presenceReceived(occupant(u"juliet"_s, {}, u"role='participant'"_s));
    // With the room or the manager gone, a presence for the room's JID and the end of the
    // connection must pass without reaching a deleted object.
    Q_EMIT m_client->disconnected();
}

// A main function without a GUI application is enough here. The application object is still needed
// for the event loop, which the waits and the request deadlines rely on.
QTEST_GUILESS_MAIN(tst_MucRoom)
#include "tst_mucroom.moc"
