// SPDX-License-Identifier: LGPL-2.1-or-later
// The task-based MUC manager against the scripted server. Self-ping: the server answers every ping
// of a joined room as the test plans: each class of answer, the retries with their growing
// deadlines, and an answer that arrives for a session that has ended meanwhile; the manager's
// clock is the test's, so that the deadlines can be checked to the millisecond. Carbons: a copy of
// a room's group chat message that another resource received changes nothing.
#include "korvicarbonmanagerv2.h"
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korvimucmanagerv2.h"
#include "korvimucmanagerv2_p.h"
#include "korviscriptedserver.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using Korvi::Private::MucRoomData;

namespace {

// Runs the MUC manager on a connected client but skips the real join: enterSilentRoom() writes the
// joined state straight into the manager's private room data. A ping leaves once replanSelfPing()
// finds the room silent for long enough by m_now. The server's hook records it in m_pings and
// either answers with the next entry of m_answers or puts its id in m_held. The tests then read
// the room data, the timer interval and the signals. Script the answers before the ping goes out,
// and move m_now before replanning, since the deadline is computed from it.
constexpr int TimeoutMs = 15'000;

QString roomJid()
{
    return u"room@muc.example.org"_s;
}

// The answer to a ping: a result, or an error of that condition.
QByteArray pingAnswer(const QString &id, const QString &condition)
{
    // The sender in both forms is the address that enterSilentRoom() makes the client ping, the
    // room plus the nickname "hag". Change them together, as an IQ answer has to come from the
    // address that was asked.
    if (condition.isEmpty()) {
        return u"<iq type='result' id='%1' from='room@muc.example.org/hag'/>"_s.arg(id).toUtf8();
    }
    return u"<iq type='error' id='%1' from='room@muc.example.org/hag'><ping xmlns='urn:xmpp:ping'/>"
           "<error type='cancel'><%2 xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s
               .arg(id, condition)
               .toUtf8();
}

// Gives a task's result as one comparable text, so that a failed comparison shows what happened.
// The finished() check has to come first: an unfinished result holds no value to look into.
QString errorText(const auto &result)
{
    if (!result.finished()) {
        return u"<pending>"_s;
    }
    const auto *error = std::get_if<KorviError>(&*result);
    return error ? error->description : u"<success>"_s;
}

} // namespace

class tst_MucManagerV2Scripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void answers_data();
    void answers();
    void retriesGrow();
    void answerForAnEarlierSession();
    void carbonCopyChangesNothing();
    void unansweredPings();
    void deletedFromSelfPing_data();
    void deletedFromSelfPing();
    void streamEnd_data();
    void streamEnd();
    void destroyNoticeWithout110();

private:
    std::shared_ptr<MucRoomData> enterSilentRoom();
    // Lets the self-ping timer fire now and waits for the ping's answer to be handled.
    bool pingNow(MucRoomData &room);

    // The server's hook and the manager's clock both capture this test object and read the members
    // below, so cleanup() ends client and server while those members still exist.
    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<KorviClient> m_client;
    // Plain pointers that init() sets anew for each test. Nothing here deletes the manager; it
    // goes with the client or with removeExtension(), and d must not be used after that either.
    KorviMucManagerV2 *m_manager = nullptr;
    KorviMucManagerV2Private *d = nullptr;
    // Moves only when a test adds to it, however long the test really waits.
    KorviMucManagerV2Private::Clock::time_point m_now;
    // Conditions of the next answers ("" for a result); a ping beyond them is held.
    QStringList m_answers;
    // Ids of the unanswered pings, oldest first, so that a test can answer them late.
    QList<QString> m_held;
    // Holds answered and held pings alike; pingNow() notices a new ping by the growing size.
    QList<QDomElement> m_pings;
};

void tst_MucManagerV2Scripted::init()
{
    m_answers.clear();
    m_held.clear();
    m_pings.clear();
    ScriptedServer::Options options;
    options.answer = [this](const QDomElement &stanza) -> QByteArray {
        // Anything but an IQ whose first child is a ping gets an empty return here and is not
        // recorded, so the traffic of connecting does not disturb the counts.
        if (stanza.tagName() != u"iq" || stanza.firstChildElement().tagName() != u"ping") {
            return {};
        }
        m_pings.append(stanza);
        const auto id = stanza.attribute(u"id"_s);
        // With no scripted answer left, the ping stays open until the test answers it by id or the
        // manager's operationTimeout passes.
        if (m_answers.isEmpty()) {
            m_held.append(id);
            return {};
        }
        return pingAnswer(id, m_answers.takeFirst());
    };
    m_server = std::make_unique<ScriptedServer>(options);
    QVERIFY(m_server->listen());
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_client->addExtension(new KorviDiscoveryManager);
    m_manager = new KorviMucManagerV2;
    m_client->addExtension(m_manager);
    d = KorviMucManagerV2Private::get(m_manager);
    // The start lies far above the clock's zero, so that subtracting the silence threshold in
    // enterSilentRoom() still gives a positive time.
    m_now = KorviMucManagerV2Private::Clock::time_point(1000h);
    // Set before connecting, so that the session runs on the test's time from its beginning.
    d->clock = [this] { return m_now; };
    QVERIFY(KorviTest::connectClient(*m_client, m_server->clientConfiguration(), TimeoutMs));
}

void tst_MucManagerV2Scripted::cleanup()
{
    // The client goes first, while its server still exists.
    m_client.reset();
    m_server.reset();
}

// Puts the room in the state of a finished join without any presence exchange. The last activity
// lies exactly one threshold back, so a ping is due at once; tests that want no ping set
// lastActivity to m_now afterwards. The returned pointer keeps the data readable after the manager
// has dropped the room.
std::shared_ptr<MucRoomData> tst_MucManagerV2Scripted::enterSilentRoom()
{
    auto room = d->trackRoom(roomJid());
    room->state = MucRoomData::Joined;
    room->joined = true;
    room->nickname = u"hag"_s;
    room->lastActivity = m_now - m_manager->selfPingSilenceThreshold();
    return room;
}

bool tst_MucManagerV2Scripted::pingNow(MucRoomData &room)
{
    const auto pings = m_pings.size();
    d->replanSelfPing();
    // Both conditions are needed: right after replanning the ping may not have left yet, and
    // selfPingInFlight would still be false. For a held ping the flag falls only when
    // operationTimeout gives it up.
    return KorviTest::waitUntil([&] { return m_pings.size() > pings && !room.selfPingInFlight; },
                                TimeoutMs);
}

void tst_MucManagerV2Scripted::answers_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("result") << QString() << u"joined"_s;
    // The room, or the own client, answered in the occupant's name.
    QTest::newRow("feature-not-implemented") << u"feature-not-implemented"_s << u"joined"_s;
    QTest::newRow("service-unavailable") << u"service-unavailable"_s << u"joined"_s;
    // XEP-0410: joined under another nickname.
    QTest::newRow("item-not-found") << u"item-not-found"_s << u"joined"_s;
    // The room's server could not be reached, which says nothing about the occupant, so the
    // session is kept and asked about again.
    QTest::newRow("remote-server-not-found") << u"remote-server-not-found"_s << u"retry"_s;
    QTest::newRow("remote-server-timeout") << u"remote-server-timeout"_s << u"retry"_s;
    QTest::newRow("not-acceptable") << u"not-acceptable"_s << u"removed"_s;
    QTest::newRow("forbidden") << u"forbidden"_s << u"removed"_s;
    QTest::newRow("undefined-condition") << u"undefined-condition"_s << u"removed"_s;
}

void tst_MucManagerV2Scripted::answers()
{
    QFETCH(QString, condition);
    QFETCH(QString, outcome);

    QSignalSpy removed(m_manager, &KorviMucManagerV2::removedFromRoom);
    const auto room = enterSilentRoom();
    // Two failures already counted make both outcomes visible: an answer that means joined must
    // bring the count back to 0, and one more failure must raise it to 3.
    room->selfPingRetries = 2;
    m_answers = QStringList {condition};
    QVERIFY(pingNow(*room));

    // The ping goes to the own occupant.
    const auto ping = m_pings.last();
    QCOMPARE(ping.attribute(u"to"_s), u"room@muc.example.org/hag"_s);
    QCOMPARE(ping.attribute(u"type"_s), u"get"_s);
    QCOMPARE(ping.firstChildElement().namespaceURI(), u"urn:xmpp:ping"_s);
    QVERIFY(ping.attribute(u"id"_s).startsWith(u"kv"_s));

    if (outcome == u"removed") {
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.first().at(0).toString(), roomJid());
        QCOMPARE(removed.first().at(1).value<Korvi::Muc::LeaveReason>(),
                 Korvi::Muc::LeaveReason::SelfPingFailed);
        // No destruction was announced, so the signal carries an empty Destroy.
        QVERIFY(!removed.first().at(2).value<std::optional<Korvi::Muc::Destroy>>());
        QVERIFY(!d->trackedRoom(roomJid()));
        QCOMPARE(room->state, MucRoomData::NotJoined);
        QVERIFY(!room->joined.value());
        return;
    }
    QCOMPARE(removed.size(), 0);
    QVERIFY(d->trackedRoom(roomJid()));
    if (outcome == u"joined") {
        QCOMPARE(room->selfPingRetries, 0);
        // The answer counts as activity. It started at m_now minus the threshold, so equality
        // shows that it was moved, and the next ping is a full 300 s away.
        QCOMPARE(room->lastActivity, m_now);
        QCOMPARE(d->selfPingTimer.interval(), 300'000);
    } else {
        // The third retry in a row: the next ping in 120 s.
        QCOMPARE(room->selfPingRetries, 3);
        // The retry is planned by shifting lastActivity: with a threshold of 300 s it is set to
        // m_now - 180 s, which makes the next ping due at m_now + 120 s.
        QCOMPARE(room->lastActivity + m_manager->selfPingSilenceThreshold(), m_now + 120s);
        QCOMPARE(d->selfPingTimer.interval(), 120'000);
    }
}

void tst_MucManagerV2Scripted::retriesGrow()
{
    QSignalSpy removed(m_manager, &KorviMucManagerV2::removedFromRoom);
    const auto room = enterSilentRoom();
    m_answers = QStringList {u"remote-server-timeout"_s, u"remote-server-not-found"_s,
                             u"remote-server-timeout"_s, u"remote-server-timeout"_s};
    // Each failure doubles the wait. One millisecond before the deadline, replanning must leave
    // exactly 1 ms on the timer; no events run before the clock takes that last step, so the ping
    // leaves in the next pingNow().
    for (const auto delay : {30s, 60s, 120s}) {
        QVERIFY(pingNow(*room));
        QCOMPARE(std::chrono::milliseconds(d->selfPingTimer.interval()), delay);
        // Nothing is sent before the deadline.
        m_now += delay - 1ms;
        d->replanSelfPing();
        QCOMPARE(d->selfPingTimer.interval(), 1);
        m_now += 1ms;
    }
    // The fourth: counted as joined, the next ping after the full threshold.
    QVERIFY(pingNow(*room));
    // An unreachable server does not end the session even at the fourth failure, unlike four pings
    // without any answer in unansweredPings().
    QCOMPARE(room->selfPingRetries, 0);
    QCOMPARE(d->selfPingTimer.interval(), 300'000);
    QCOMPARE(m_pings.size(), 4);
    QCOMPARE(removed.size(), 0);
}

void tst_MucManagerV2Scripted::answerForAnEarlierSession()
{
    QSignalSpy removed(m_manager, &KorviMucManagerV2::removedFromRoom);
    const auto room = enterSilentRoom();
    d->replanSelfPing();
    // m_answers is empty, so the ping is held and stays in flight while the session changes.
    QVERIFY(KorviTest::waitUntil([&] { return !m_held.isEmpty(); }, TimeoutMs));
    QVERIFY(room->selfPingInFlight);

    // The user is kicked and joins again before the answer comes.
    d->endSession(roomJid());
    const auto again = enterSilentRoom();
    // The test still holds the data, and the new session reuses the same object. The late answer
    // therefore finds a living room and has to be told apart by its session.
    QCOMPARE(again.get(), room.get());
    again->lastActivity = m_now;
    QStringList received;
    connect(m_client.get(), &KorviLoggable::logMessage, this,
            [&received](KorviLogger::MessageType type, const QString &text) {
                if (type == KorviLogger::ReceivedMessage) {
                    received.append(text);
                }
            });
    const auto id = m_held.takeFirst();
    m_server->sendToSessions(pingAnswer(id, u"not-acceptable"_s));
    // Shows that the late answer has reached the client; without this the checks below could pass
    // merely because it had not arrived. The short wait after it leaves time for a wrong reaction.
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return std::any_of(received.cbegin(), received.cend(),
                               [&](const QString &text) { return text.contains(id); });
        },
        TimeoutMs));
    QTest::qWait(50);
    QCOMPARE(removed.size(), 0);
    QVERIFY(d->trackedRoom(roomJid()));
    QCOMPARE(again->lastActivity, m_now);
    QVERIFY(!again->selfPingInFlight);
}

void tst_MucManagerV2Scripted::carbonCopyChangesNothing()
{
    m_client->addExtension(new KorviCarbonManagerV2);
    const auto room = enterSilentRoom();
    room->lastActivity = m_now;
    room->subject = u"Spells"_s;
    QSignalSpy roomMessages(m_manager, &KorviMucManagerV2::messageReceived);
    QSignalSpy messages(m_client.get(), &KorviClient::messageReceived);
    // Time moves on after the last activity, so a copy wrongly counted as activity would show as a
    // change of 10 s.
    m_now += 10s;
    m_server->sendToSessions(
        "<message from='alice@example.org' type='chat'><received xmlns='urn:xmpp:carbons:2'>"
        "<forwarded xmlns='urn:xmpp:forward:0'><message xmlns='jabber:client' "
        "from='room@muc.example.org/crone' to='alice@example.org/other' type='groupchat' "
        "id='c1'><subject>Forged</subject><x xmlns='http://jabber.org/protocol/muc#user'>"
        "<status code='104'/></x></message></forwarded></received></message>");
    // The client's signal proves that the copy was processed, which gives the checks for unchanged
    // state their meaning.
    QVERIFY(KorviTest::waitUntil([&] { return !messages.isEmpty(); }, TimeoutMs));
    // The copy goes on to the application; the room's state does not move.
    QCOMPARE(roomMessages.size(), 0);
    QCOMPARE(room->subject.value(), u"Spells"_s);
    QCOMPARE(room->lastActivity, m_now - 10s);
    QVERIFY(messages.first().first().value<KorviMessage>().isCarbonForwarded());
}

void tst_MucManagerV2Scripted::unansweredPings()
{
    // Real time, unlike the deadlines, which follow m_now: each held ping is given up after 50 ms.
    d->operationTimeout = 50ms;
    QSignalSpy removed(m_manager, &KorviMucManagerV2::removedFromRoom);
    const auto room = enterSilentRoom();
    // Nothing answers: each ping is given up after the limit and tried again later.
    for (const auto delay : {30s, 60s, 120s}) {
        QVERIFY(pingNow(*room));
        QCOMPARE(std::chrono::milliseconds(d->selfPingTimer.interval()), delay);
        QVERIFY(d->trackedRoom(roomJid()));
        // Makes the next ping due, as lastActivity was shifted to end the silence exactly here.
        m_now += delay;
    }
    QCOMPARE(removed.size(), 0);
    // The fourth in a row: the user is taken as gone.
    QVERIFY(pingNow(*room));
    QCOMPARE(m_pings.size(), 4);
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().at(1).value<Korvi::Muc::LeaveReason>(),
             Korvi::Muc::LeaveReason::SelfPingFailed);
    QVERIFY(!d->trackedRoom(roomJid()));
    QVERIFY(!room->joined.value());

    // The answers that come late change nothing, also for a new session of the room.
    const auto again = enterSilentRoom();
    again->lastActivity = m_now;
    // All four held ids are answered with a condition that would remove the user if it were taken
    // for the new session.
    for (const auto &id : std::as_const(m_held)) {
        m_server->sendToSessions(pingAnswer(id, u"not-acceptable"_s));
    }
    QTest::qWait(200);
    QCOMPARE(removed.size(), 1);
    QVERIFY(d->trackedRoom(roomJid()));
    QCOMPARE(again->selfPingRetries, 0);
    QVERIFY(!again->selfPingInFlight);
}

void tst_MucManagerV2Scripted::deletedFromSelfPing_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("not joined any more") << u"not-acceptable"_s;
    // The last of the retries is not answered.
    QTest::newRow("unanswered") << QString();
}

void tst_MucManagerV2Scripted::deletedFromSelfPing()
{
    QFETCH(QString, answer);

    d->operationTimeout = 50ms;
    const auto room = enterSilentRoom();
    // Three failures are already counted, so one more unanswered ping is the fourth and removes
    // the user.
    room->selfPingRetries = 3;
    if (!answer.isEmpty()) {
        m_answers = QStringList {answer};
    }
    QPointer<KorviMucManagerV2> manager = m_manager;
    // Destroys the manager from within its own signal, so the code that emits it must not touch
    // the manager afterwards.
    connect(m_manager, &KorviMucManagerV2::removedFromRoom, this,
            [&] { m_client->removeExtension(manager); });
    d->replanSelfPing();
    QVERIFY(KorviTest::waitUntil([&] { return !manager; }, TimeoutMs));
    // Both pointers now lead to a deleted object. The room data outlives it, because the test
    // shares its ownership.
    m_manager = nullptr;
    d = nullptr;
    QVERIFY(!room->joined.value());
    // What was on its way finds nothing of the manager.
    QTest::qWait(100);
}

void tst_MucManagerV2Scripted::streamEnd_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<bool>("ended");

    QTest::newRow("logout") << u"logout"_s << true;
    QTest::newRow("the server closes the stream") << u"close"_s << true;
    // The server keeps the session for a resumption.
    QTest::newRow("connection lost") << u"drop"_s << false;
}

void tst_MucManagerV2Scripted::streamEnd()
{
    QFETCH(QString, end);
    QFETCH(bool, ended);

    // The row with the lost connection depends on this: only a session that can be resumed may
    // keep its rooms.
    QCOMPARE(m_client->streamManagementState(), KorviClient::StreamManagementEnabled);
    const auto room = enterSilentRoom();
    room->lastActivity = m_now;
    const auto handle = Korvi::Private::MucHandleAccess::room(room);
    // A leave request that nobody answers. The end of the stream has to finish it with an error,
    // while a session awaiting resumption has to leave it pending.
    room->pendingLeave.emplace();
    const auto leave = KorviTest::resultOf(room->pendingLeave->task());
    QSignalSpy disconnected(m_client.get(), &KorviClient::disconnected);
    if (end == u"logout") {
        m_client->disconnectFromServer();
    } else if (end == u"close") {
        m_server->sendToSessions("</stream:stream>");
    } else {
        m_server->dropConnections();
    }
    QVERIFY(KorviTest::waitUntil([&] { return !disconnected.isEmpty(); }, TimeoutMs));
    QCOMPARE(handle.joined().value(), !ended);
    QCOMPARE(bool(d->trackedRoom(roomJid())), !ended);
    if (ended) {
        QCOMPARE(errorText(leave), u"Disconnected from server."_s);
    } else {
        QVERIFY(!leave.finished());
    }
}

void tst_MucManagerV2Scripted::destroyNoticeWithout110()
{
    const auto room = enterSilentRoom();
    room->lastActivity = m_now;
    const auto handle = Korvi::Private::MucHandleAccess::room(room);
    QSignalSpy removed(m_manager, &KorviMucManagerV2::removedFromRoom);
    // As ejabberd 23.01 tells the other occupants of a destruction.
    m_server->sendToSessions(
        "<presence from='room@muc.example.org' type='unavailable'/>"
        "<presence from='room@muc.example.org/hag' type='unavailable'><x "
        "xmlns='http://jabber.org/protocol/muc#user'><destroy><reason>Closed</reason></destroy>"
        "<item role='none' affiliation='none'/></x></presence>");
    // The notice carries no status 110, so the manager has to know its own occupant by the
    // nickname "hag" in the sender's address.
    QVERIFY(KorviTest::waitUntil([&] { return !removed.isEmpty(); }, TimeoutMs));
    QCOMPARE(removed.first().at(1).value<Korvi::Muc::LeaveReason>(),
             Korvi::Muc::LeaveReason::RoomDestroyed);
    QCOMPARE(removed.first().at(2).value<std::optional<Korvi::Muc::Destroy>>()->reason,
             u"Closed"_s);
    QVERIFY(!handle.joined().value());
    QVERIFY(!d->trackedRoom(roomJid()));
}

QTEST_GUILESS_MAIN(tst_MucManagerV2Scripted)
#include "tst_mucmanagerv2scripted.moc"
