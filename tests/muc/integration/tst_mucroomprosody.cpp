// SPDX-License-Identifier: LGPL-2.1-or-later
// The signal-based MUC room against the test Prosody and its "muc" component, with slixmpp
// occupants: joining a password-protected room, the signals of arrivals, changes and nickname
// changes, the allowed actions as the owner changes Alice's affiliation and role, the room name,
// messages, subjects and invitations as slixmpp receives them, a private message with a subject,
// kicking and banning done by the real room, the permission lists and the configuration form and
// their refusal to an occupant who is no admin, being kicked, banned and disconnected, and a room
// named in another spelling than the server's.
#include "korvidiscoverymanager.h"
#include "korvimessage.h"
#include "korvimucfixtures.h"
#include "korvimucmanager.h"
#include "korvimucroom.h"
#include "korvimucroomconfig.h"
#include "korvimucroomlog.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvirecordingclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::waitUntil;

namespace {

constexpr int TimeoutMs = 20'000;
const auto Password = u"c4uldr0n"_s;

struct MucClient : KorviTest::RecordingClient
{
    MucClient(const KorviTest::ProsodyServer &server, const QString &user, const QString &resource)
        : RecordingClient(server, user, resource)
        , manager(new KorviMucManager)
    {
        client.addExtension(new KorviDiscoveryManager);
        client.addExtension(manager);
    }

    // What the client wrote, as XML, that contains `text`.
    QStringList written(const QString &text) const { return log.filter(text); }

    KorviMucManager *manager;
};

} // namespace

class tst_MucRoomProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void occupants();
    void moderation();
    void permissionsAndConfiguration();
    void removedFromTheRoom_data();
    void removedFromTheRoom();
    void roomInAnotherSpelling();
    void refusedRequests();

private:
    static QStringList removal() { return {u"removed /alice"_s, u"participants"_s}; }
    // Bob creates the password-protected room `name` and Alice joins it as "alice"; Alice's room
    // and its signal log are then ready, the log emptied.
    bool enterRoom(const QString &name);
    // Bob, the room's owner, sends the admin items to the room; true when the room accepted.
    bool bobAdmin(const QString &items);
    QJsonObject bobReceives(const QString &event, const QString &text);

    KorviTest::ProsodyServer m_server;
    std::unique_ptr<MucClient> m_alice;
    std::unique_ptr<KorviTest::PythonPeer> m_bob;
    KorviMucRoom *m_room = nullptr;
    std::unique_ptr<KorviTest::MucRoomLog> m_signals;
};

void tst_MucRoomProsody::initTestCase()
{
    m_server.addMucComponent();
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_MucRoomProsody::init()
{
    m_alice = std::make_unique<MucClient>(m_server, u"alice"_s, u"desk"_s);
    QVERIFY2(m_alice->connect() && m_alice->settle(), qPrintable(m_alice->describe()));
    m_bob = std::make_unique<KorviTest::PythonPeer>();
    QVERIFY(m_server.startSlixmppPeer(*m_bob, u"bob@localhost/slix"_s, u"secret-bob"_s));
    QVERIFY2(!m_bob->take(u"ready"_s).isEmpty(), qPrintable(m_bob->output()));
}

void tst_MucRoomProsody::cleanup()
{
    m_signals.reset();
    m_room = nullptr;
    if (m_bob) {
        m_bob->send({{u"do"_s, u"quit"_s}});
        (void)m_bob->waitForFinished();
    }
    m_bob.reset();
    if (m_alice && m_alice->client.isConnected()) {
        const int ends = m_alice->ends;
        m_alice->client.disconnectFromServer();
        (void)waitUntil([&] { return m_alice->ends > ends; }, TimeoutMs);
    }
    m_alice.reset();
}

bool tst_MucRoomProsody::enterRoom(const QString &name)
{
    const auto roomJid = name + u'@' + m_server.mucService();
    KorviMucRoomConfig config;
    config.setName(u"Lab room "_s + name);
    config.setPasswordProtected(true);
    config.setPassword(Password);
    config.setWhoCanDiscoverJids(KorviMucRoomConfig::WhoCanDiscoverJids::Anyone);
    config.setCanOccupantsChangeSubject(true);
    if (!KorviTest::peerCreateRoom(*m_bob, roomJid, u"bob"_s, config)) {
        qWarning() << m_bob->output();
        return false;
    }
    m_room = m_alice->manager->addRoom(roomJid);
    m_signals = std::make_unique<KorviTest::MucRoomLog>(m_room);
    m_room->setNickName(u"alice"_s);
    m_room->setPassword(Password);
    // Joined, and the room name read from its service discovery information.
    if (!m_room->join()
        || !waitUntil([&] { return m_room->isJoined() && !m_room->name().isEmpty(); },
                      TimeoutMs)) {
        qWarning() << m_alice->describe();
        return false;
    }
    const auto joining = m_signals->take();
    const QStringList expected {u"nick alice"_s,    u"added /bob"_s,    u"participants"_s,
                                u"added /alice"_s,
                                u"participants"_s, u"joined"_s,          u"isJoinedChanged"_s,
                                u"name Lab room "_s + name};
    if (joining != expected) {
        qWarning() << "joining:" << joining;
        return false;
    }
    return true;
}

bool tst_MucRoomProsody::bobAdmin(const QString &items)
{
    const auto id = u"admin-"_s + QString::number(m_bob->events.size());
    m_bob->send({{u"do"_s, u"iq"_s},
                 {u"to"_s, m_room->jid()},
                 {u"type"_s, u"set"_s},
                 {u"id"_s, id},
                 {u"payload"_s,
                  u"<query xmlns='http://jabber.org/protocol/muc#admin'>%1</query>"_s.arg(items)}});
    const auto reply = m_bob->take(u"reply"_s, TimeoutMs,
                                   [&](const QJsonObject &event) { return event[u"id"] == id; });
    if (reply[u"type"].toString() != u"result") {
        qWarning() << reply;
        return false;
    }
    return true;
}

QJsonObject tst_MucRoomProsody::bobReceives(const QString &event, const QString &text)
{
    return m_bob->take(event, TimeoutMs, [&](const QJsonObject &object) {
        return object[u"xml"].toString().contains(text);
    });
}

void tst_MucRoomProsody::occupants()
{
    QVERIFY(enterRoom(u"occupants"_s));
    QCOMPARE(m_room->participants(),
             (QStringList {m_room->jid() + u"/alice"_s, m_room->jid() + u"/bob"_s}));
    QCOMPARE(m_room->participantFullJid(m_room->jid() + u"/bob"_s), u"bob@localhost/slix"_s);
    QCOMPARE(m_room->name(), u"Lab room occupants"_s);

    // A second occupant arrives and changes its status.
    KorviTest::PythonPeer carol;
    QVERIFY(m_server.startSlixmppPeer(carol, u"carol@localhost/slix"_s, u"secret-carol"_s));
    QVERIFY(!carol.take(u"ready"_s).isEmpty());
    QVERIFY(!KorviTest::peerJoinRoom(carol, m_room->jid(), u"carol"_s,
                                     u"<password>%1</password>"_s.arg(Password))
                 .isEmpty());
    carol.send({{u"do"_s, u"raw"_s},
                {u"xml"_s,
                 u"<presence to='%1/carol'><show>away</show></presence>"_s.arg(m_room->jid())}});
    QVERIFY(waitUntil([&] { return m_signals->entries.contains(u"changed /carol"_s); },
                      TimeoutMs));
    QCOMPARE(m_signals->take(),
             (QStringList {u"added /carol"_s, u"participants"_s, u"changed /carol"_s}));

    // Alice's nickname change: the room confirms it, and Alice is joined again under the new name.
    m_room->setNickName(u"alicia"_s);
    QCOMPARE(m_room->nickName(), u"alice"_s);
    QVERIFY(waitUntil([&] { return m_room->nickName() == u"alicia" && m_room->isJoined(); },
                      TimeoutMs));
    QCOMPARE(m_room->nickName(), u"alicia"_s);
    QCOMPARE(m_signals->take(),
             (QStringList {u"removed /alice"_s, u"participants"_s, u"nick alicia"_s,
                           u"added /alicia"_s, u"participants"_s, u"joined"_s,
                           u"isJoinedChanged"_s}));

    // Messages, the subject and an invitation, as slixmpp receives them.
    QVERIFY(m_room->sendMessage(u"Hello lab"_s));
    QVERIFY(!bobReceives(u"message"_s, u"Hello lab"_s).isEmpty());
    m_room->setSubject(u"Potions"_s);
    QVERIFY(!bobReceives(u"payload"_s, u"<subject>Potions</subject>"_s).isEmpty());
    QVERIFY(waitUntil([&] { return m_room->subject() == u"Potions"; }, TimeoutMs));
    QVERIFY(m_room->sendInvitation(u"carol@localhost/slix"_s, u"Come in"_s));
    const auto invitation = carol.take(u"payload"_s, TimeoutMs, [](const QJsonObject &event) {
        return event[u"xml"].toString().contains(u"jabber:x:conference"_s);
    });
    QVERIFY2(invitation[u"xml"].toString().contains(m_room->jid()), qPrintable(carol.output()));
    QCOMPARE(invitation[u"type"].toString(), u"normal"_s);

    // A private message of an occupant with a subject reaches the room's messages, not its
    // subject.
    QSignalSpy messages(m_room, &KorviMucRoom::messageReceived);
    carol.send({{u"do"_s, u"raw"_s},
                {u"xml"_s,
                 u"<message to='%1/alicia' type='chat'><subject>Forged</subject><body>psst</body>"
                 "</message>"_s.arg(m_room->jid())}});
    QVERIFY(waitUntil([&] { return !messages.isEmpty(); }, TimeoutMs));
    QCOMPARE(messages[0][0].value<KorviMessage>().body(), u"psst"_s);
    QCOMPARE(m_room->subject(), u"Potions"_s);

    carol.send({{u"do"_s, u"quit"_s}});
    QVERIFY(carol.waitForFinished());
}

void tst_MucRoomProsody::moderation()
{
    QVERIFY(enterRoom(u"moderation"_s));
    QCOMPARE(int(m_room->allowedActions()), 0);

    // Owner and moderator, then owner alone, then member.
    QVERIFY(bobAdmin(u"<item affiliation='owner' jid='alice@localhost'/>"_s));
    QVERIFY(waitUntil([&] { return int(m_room->allowedActions()) == 15; }, TimeoutMs));
    QVERIFY(bobAdmin(u"<item nick='alice' role='participant'/>"_s));
    QVERIFY(waitUntil([&] { return int(m_room->allowedActions()) == 7; }, TimeoutMs));
    QVERIFY(bobAdmin(u"<item affiliation='admin' jid='alice@localhost'/>"_s));
    QVERIFY(waitUntil([&] { return int(m_room->allowedActions()) != 7; }, TimeoutMs));
    const int admin = int(m_room->allowedActions());
    QVERIFY2(admin == 5 || admin == 13, qPrintable(QString::number(admin)));
    QVERIFY(bobAdmin(u"<item affiliation='member' jid='alice@localhost'/>"_s));
    QVERIFY(waitUntil([&] { return int(m_room->allowedActions()) != admin; }, TimeoutMs));
    QCOMPARE(int(m_room->allowedActions()), 0);

    // As an owner again, Alice kicks and bans Carol through the real room.
    QVERIFY(bobAdmin(u"<item affiliation='owner' jid='alice@localhost'/>"_s));
    QVERIFY(waitUntil([&] { return int(m_room->allowedActions()) == 15; }, TimeoutMs));
    KorviTest::PythonPeer carol;
    QVERIFY(m_server.startSlixmppPeer(carol, u"carol@localhost/slix"_s, u"secret-carol"_s));
    QVERIFY(!carol.take(u"ready"_s).isEmpty());
    const auto password = u"<password>%1</password>"_s.arg(Password);
    QVERIFY(!KorviTest::peerJoinRoom(carol, m_room->jid(), u"carol"_s, password).isEmpty());
    const auto carolJid = m_room->jid() + u"/carol"_s;
    QVERIFY(waitUntil([&] { return m_room->participants().contains(carolJid); }, TimeoutMs));
    QVERIFY(m_room->kick(carolJid, u"Enough"_s));
    const auto kicked = carol.take(u"presence"_s, TimeoutMs, [&](const QJsonObject &event) {
        return event[u"from"].toString() == carolJid
            && KorviTest::hasStatusCode(event[u"xml"].toString(), 307);
    });
    QVERIFY2(kicked[u"xml"].toString().contains(u"Enough"_s), qPrintable(carol.output()));
    QVERIFY(waitUntil([&] { return !m_room->participants().contains(carolJid); }, TimeoutMs));

    QVERIFY(!KorviTest::peerJoinRoom(carol, m_room->jid(), u"carol"_s, password).isEmpty());
    QVERIFY(waitUntil([&] { return m_room->participants().contains(carolJid); }, TimeoutMs));
    QVERIFY(m_room->ban(u"carol@localhost"_s, u"For good"_s));
    QVERIFY(!carol.take(u"presence"_s, TimeoutMs, [&](const QJsonObject &event) {
                      return event[u"from"].toString() == carolJid
                          && KorviTest::hasStatusCode(event[u"xml"].toString(), 301);
                  })
                 .isEmpty());
    const auto refused = KorviTest::peerJoinRoom(carol, m_room->jid(), u"carol"_s, password);
    QCOMPARE(refused[u"type"].toString(), u"error"_s);

    carol.send({{u"do"_s, u"quit"_s}});
    QVERIFY(carol.waitForFinished());
}

void tst_MucRoomProsody::permissionsAndConfiguration()
{
    QVERIFY(enterRoom(u"permissions"_s));
    // One item per request: Prosody takes only the first of several.
    for (const auto &item : {u"<item affiliation='owner' jid='alice@localhost'/>"_s,
                             u"<item affiliation='admin' jid='dave@localhost'/>"_s,
                             u"<item affiliation='member' jid='erin@localhost'/>"_s,
                             u"<item affiliation='outcast' jid='mallory@localhost'/>"_s}) {
        QVERIFY(bobAdmin(item));
    }
    QVERIFY(waitUntil([&] { return int(m_room->allowedActions()) == 15; }, TimeoutMs));

    // Four lists asked for, one signal with all of them, sorted by JID.
    QSignalSpy permissions(m_room, &KorviMucRoom::permissionsReceived);
    QVERIFY(m_room->requestPermissions());
    QVERIFY(waitUntil([&] { return !permissions.isEmpty(); }, TimeoutMs));
    QTest::qWait(200);
    QCOMPARE(permissions.size(), 1);
    QStringList lists;
    for (const auto &item : permissions[0][0].value<QList<KorviMucItem>>()) {
        lists.append(u"%1 %2"_s.arg(item.jid()).arg(int(item.affiliation())));
    }
    QVERIFY2(lists.size() == 5, qPrintable(m_alice->received.filter(u"muc#admin"_s).join(u'\n')));
    QCOMPARE(lists,
             (QStringList {u"alice@localhost 5"_s, u"bob@localhost 5"_s, u"dave@localhost 4"_s,
                           u"erin@localhost 3"_s, u"mallory@localhost 1"_s}));

    // Only the differences go out: Erin becomes an admin, Mallory is left out (affiliation
    // none); the others stay as they are.
    auto items = permissions[0][0].value<QList<KorviMucItem>>();
    items.removeIf([](const KorviMucItem &item) { return item.jid() == u"mallory@localhost"; });
    for (auto &item : items) {
        if (item.jid() == u"erin@localhost") {
            item.setAffiliation(KorviMucItem::Affiliation::Admin);
        }
    }
    const auto before = m_alice->written(u"muc#admin"_s).size();
    QVERIFY(m_room->setPermissions(items));
    const auto sets = m_alice->written(u"muc#admin"_s).mid(before);
    QCOMPARE(sets.size(), 1);
    const auto query = KorviTest::xmlToDom(sets[0]).firstChildElement();
    QCOMPARE(KorviTest::canonicalXml(query),
             KorviTest::canonicalXml(KorviTest::xmlToDom(
                 u"<query xmlns='http://jabber.org/protocol/muc#admin'><item affiliation='admin' "
                 "jid='erin@localhost'/><item affiliation='none' jid='mallory@localhost'/>"
                 "</query>"_s)));
    // Prosody applies the first item of a request (so Mallory stays an outcast here).
    QVERIFY(m_room->requestPermissions());
    QVERIFY(waitUntil([&] { return permissions.size() == 2; }, TimeoutMs));
    lists.clear();
    for (const auto &item : permissions[1][0].value<QList<KorviMucItem>>()) {
        lists.append(u"%1 %2"_s.arg(item.jid()).arg(int(item.affiliation())));
    }
    QVERIFY2(lists.contains(u"erin@localhost 4"_s), qPrintable(lists.join(u", "_s)));

    // Prosody's form, changed and sent back.
    QSignalSpy configuration(m_room, &KorviMucRoom::configurationReceived);
    QVERIFY(m_room->requestConfiguration());
    QVERIFY(waitUntil([&] { return !configuration.isEmpty(); }, TimeoutMs));
    auto form = configuration[0][0].value<KorviDataForm>();
    QCOMPARE(form.formType(), u"http://jabber.org/protocol/muc#roomconfig"_s);
    KorviMucRoomConfig config;
    config.parseForm(form);
    QCOMPARE(config.name(), u"Lab room permissions"_s);
    config.setName(u"Renamed"_s);
    auto submit = config.toDataForm();
    submit.setType(KorviDataForm::Submit);
    const auto iqs = m_alice->iqs.size();
    QVERIFY(m_room->setConfiguration(submit));
    // The room's empty result is nobody's answer here: the client reports it.
    QVERIFY(waitUntil([&] { return m_alice->iqs.size() > iqs; }, TimeoutMs));
    QCOMPARE(m_alice->iqs.last().type(), KorviIq::Result);
    QSignalSpy again(m_room, &KorviMucRoom::configurationReceived);
    QVERIFY(m_room->requestConfiguration());
    QVERIFY(waitUntil([&] { return !again.isEmpty(); }, TimeoutMs));
    KorviMucRoomConfig renamed;
    renamed.parseForm(again[0][0].value<KorviDataForm>());
    QCOMPARE(renamed.name(), u"Renamed"_s);
}

void tst_MucRoomProsody::removedFromTheRoom_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QStringList>("expected");

    const auto removal = tst_MucRoomProsody::removal();
    const QStringList rest {u"removed /bob"_s, u"participants"_s, u"left"_s,
                            u"isJoinedChanged"_s};
    QTest::newRow("kicked") << u"kick"_s
                            << removal + QStringList {u"kicked  Out you go"_s} + rest;
    QTest::newRow("banned") << u"ban"_s << removal + rest;
    QTest::newRow("left") << u"leave"_s << removal + rest;
    // Without the room's answer to the presence of logging out: every occupant at once.
    QTest::newRow("disconnected") << u"disconnect"_s
                                  << QStringList {u"removed /alice"_s, u"removed /bob"_s,
                                                  u"participants"_s, u"left"_s,
                                                  u"isJoinedChanged"_s};
}

void tst_MucRoomProsody::removedFromTheRoom()
{
    QFETCH(QString, how);
    QFETCH(QStringList, expected);

    QVERIFY(enterRoom(u"removal-"_s + how));
    if (how == u"kick") {
        QVERIFY(bobAdmin(u"<item nick='alice' role='none'><reason>Out you go</reason></item>"_s));
    } else if (how == u"ban") {
        QVERIFY(bobAdmin(u"<item affiliation='outcast' jid='alice@localhost'/>"_s));
    } else if (how == u"leave") {
        QVERIFY(m_room->leave(u"Bye"_s));
    } else {
        m_alice->client.disconnectFromServer();
    }
    QVERIFY(waitUntil([&] { return m_signals->entries.contains(u"left"_s); }, TimeoutMs));
    QTest::qWait(100);
    const auto entries = m_signals->take();
    // The room may still answer the presence of logging out before the stream ends.
    if (how == u"disconnect" && entries.size() == 6) {
        const auto answered = removal()
            + QStringList {u"removed /bob"_s, u"participants"_s, u"left"_s, u"isJoinedChanged"_s};
        QCOMPARE(entries, answered);
    } else {
        QCOMPARE(entries, expected);
    }
    QVERIFY(!m_room->isJoined());
    QVERIFY(m_room->participants().isEmpty());
}

void tst_MucRoomProsody::roomInAnotherSpelling()
{
    // Alice names the room with capitals; Prosody answers in its own spelling.
    const auto roomJid = u"spelled@"_s + m_server.mucService();
    QVERIFY2(KorviTest::peerCreateRoom(*m_bob, roomJid, u"bob"_s), qPrintable(m_bob->output()));
    m_room = m_alice->manager->addRoom(u"Spelled@"_s + m_server.mucService().toUpper());
    m_signals = std::make_unique<KorviTest::MucRoomLog>(m_room);
    m_room->setNickName(u"alice"_s);
    QVERIFY(m_room->join());
    QVERIFY2(waitUntil([&] { return m_room->isJoined(); }, TimeoutMs),
             qPrintable(m_alice->describe()));
    QCOMPARE(m_room->participants(),
             (QStringList {m_room->jid() + u"/alice"_s, m_room->jid() + u"/bob"_s}));
    const auto joining = m_signals->take();
    QVERIFY2(joining.contains(u"added /bob"_s) && joining.contains(u"added /alice"_s)
                 && joining.contains(u"joined"_s),
             qPrintable(joining.join(u", "_s)));

    // The room's subject and messages reach the room.
    QSignalSpy messages(m_room, &KorviMucRoom::messageReceived);
    m_bob->send({{u"do"_s, u"raw"_s},
                 {u"xml"_s,
                  u"<message to='%1' type='groupchat'><subject>Brewing</subject></message>"_s.arg(
                      roomJid)}});
    QVERIFY(waitUntil([&] { return m_room->subject() == u"Brewing"; }, TimeoutMs));
    QVERIFY(!messages.isEmpty());

    // The room as the server spells it is the same room.
    QCOMPARE(m_alice->manager->addRoom(roomJid), m_room);

    QVERIFY(m_room->leave());
    QVERIFY(waitUntil([&] { return m_signals->entries.contains(u"left"_s); }, TimeoutMs));
    QVERIFY(m_room->participants().isEmpty());
}

void tst_MucRoomProsody::refusedRequests()
{
    QVERIFY(enterRoom(u"refusals"_s));
    // Alice is no admin: Prosody refuses her all four lists, and the room says so.
    QSignalSpy permissions(m_room, &KorviMucRoom::permissionsReceived);
    QSignalSpy errors(m_room, &KorviMucRoom::error);
    QVERIFY(m_room->requestPermissions());
    QVERIFY2(waitUntil([&] { return !permissions.isEmpty(); }, TimeoutMs),
             qPrintable(m_alice->received.filter(u"muc#admin"_s).join(u'\n')));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors[0][0].value<KorviStanza::Error>().condition(), KorviStanza::Error::Forbidden);
    QVERIFY(permissions[0][0].value<QList<KorviMucItem>>().isEmpty());
    // Nor may she read the configuration.
    QSignalSpy configuration(m_room, &KorviMucRoom::configurationReceived);
    QVERIFY(m_room->requestConfiguration());
    QVERIFY(waitUntil([&] { return errors.size() == 2; }, TimeoutMs));
    QCOMPARE(errors[1][0].value<KorviStanza::Error>().condition(), KorviStanza::Error::Forbidden);
    QCOMPARE(configuration.size(), 0);
    // Still joined: these refusals are no refused join.
    QVERIFY(m_room->isJoined());
}

QTEST_GUILESS_MAIN(tst_MucRoomProsody)
#include "tst_mucroomprosody.moc"
