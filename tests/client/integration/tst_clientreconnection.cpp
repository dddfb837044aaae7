// SPDX-License-Identifier: LGPL-2.1-or-later
// A client that loses its connection, against a real Prosody (smacks, ping, csi_simple, carbons)
// reached through a relay that the test breaks: a cut connection is resumed with nothing lost or
// repeated in either direction, a pending request answered afterwards and the contacts' presences
// kept, also over a hundred random cuts; a dead route is found by the keep-alive and resumed,
// again and again with messages in flight both ways; a server restart ends in a new session after
// the reconnection delays, with what the old server had already handled sent once and a request
// it never saw carried out and answered; the client state is brought to the server on new and
// resumed sessions; carbons asked for inside Bind 2 bring the copy of another resource's message.
// Against the scripted server: which ends of a stream by the server bring the client back, and a
// resumption location that only an earlier session named. Against ejabberd: its "ejabberdctl
// stop" (a system-shutdown stream error), after which the client comes back.
#include "korvic2sstreammanager_p.h"
#include "korviclient.h"
#include "korviclient_p.h"
#include "korviclientextension.h"
#include "korviclientrecorder.h"
#include "korvicsimanager_p.h"
#include "korviejabberdserver.h"
#include "korviiq.h"
#include "korvimessage.h"
#include "korvioutgoingclient.h"
#include "korvipresence.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvirecordingclient.h"
#include "korvirostermanager.h"
#include "korviscriptedserver.h"
#include "korvistreammanagement_p.h"
#include "korvitcprelay.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QDomDocument>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <QTextStream>

using namespace Qt::Literals::StringLiterals;
using Client = KorviTest::RecordingClient;
using KorviTest::resultOf;
using KorviTest::TcpRelay;

namespace {

constexpr int TimeoutMs = 20'000;
const auto HoldNs = u"urn:korvi:test:hold"_s;
const auto CarbonsNs = u"urn:xmpp:carbons:2"_s;

// Keeps the XML of every presence and message the client receives, without taking them.
class Watcher : public KorviClientExtension
{
    Q_OBJECT
public:
    bool handleStanza(const QDomElement &element, const std::optional<KorviE2eeMetadata> &) override
    {
        if (element.tagName() == u"presence" || element.tagName() == u"message") {
            QString xml;
            QTextStream stream(&xml);
            element.save(stream, 0);
            stanzas.append(KorviTest::xmlToDom(xml));
        }
        return false;
    }
    QList<QDomElement> stanzas;
};

KorviClientPrivate *privateOf(KorviClient &client)
{
    return KorviClientPrivate::get(&client);
}

// The delay of the reconnection table for the attempts made so far.
int tableDelay(int attempts)
{
    return attempts < 5 ? 10'000 : attempts < 10 ? 20'000 : attempts < 15 ? 40'000 : 60'000;
}

// Lets a scheduled reconnection happen now instead of after its delay, which it returns (-1
// when none is scheduled). The attempt still runs from the client's own timer.
int hurryReconnection(KorviClient &client, int afterMs = 0)
{
    auto *timer = privateOf(client)->reconnectTimer;
    if (!timer->isActive()) {
        return -1;
    }
    const int delay = timer->interval();
    timer->start(afterMs);
    return delay;
}

// Puts the relay in front of the server and lets the client connect through it.
bool throughRelay(Client &client, TcpRelay &relay, const KorviTest::ProsodyServer &server)
{
    if (relay.port() == 0 && !relay.listen(QHostAddress(server.host()), server.c2sPort())) {
        return false;
    }
    client.config.setHost(relay.host());
    client.config.setPort(relay.port());
    return true;
}

KorviIq holdRequest(const QString &to)
{
    KorviIq iq;
    iq.setTo(to);
    iq.setId(u"held-1"_s);
    KorviElement payload;
    payload.setTagName(u"hold"_s);
    payload.setAttribute(u"xmlns"_s, HoldNs);
    iq.setExtensions({payload});
    return iq;
}

// How often each body arrived.
QHash<QString, int> bodyCounts(const QList<KorviMessage> &messages)
{
    QHash<QString, int> counts;
    for (const auto &message : messages) {
        ++counts[message.body()];
    }
    return counts;
}

bool acknowledged(const KorviTest::TaskResult<Korvi::SendResult> &result)
{
    if (!result.finished()) {
        return false;
    }
    const auto *success = std::get_if<Korvi::SendSuccess>(&*result);
    return success && success->acknowledged;
}

QDomElement findStanza(const QList<QDomElement> &stanzas, const QString &tag, const QString &child,
                       const QString &text)
{
    for (const auto &stanza : stanzas) {
        if (stanza.tagName() == tag && stanza.firstChildElement(child).text() == text) {
            return stanza;
        }
    }
    return {};
}

} // namespace

class tst_ClientReconnection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void cutAndResume();
    void soak();
    void pingTimeout();
    void serverRestart_data();
    void serverRestart();
    void clientStateAcrossSessions();
    void inlineCarbons();
    void serverEndsStream_data();
    void serverEndsStream();
    void staleResumptionLocation();
    void ejabberdStops();

private:
    bool startSlixmpp(const KorviTest::ProsodyServer &server, const QString &resource,
                      bool plain = false);
    // How the server treats Alice, seen from a headline of Bob's, then a chat message: it holds
    // back unimportant stanzas for an inactive client (until an important one such as a message
    // with a body flushes them) on the connection where the client said so, and it asks an
    // inactive client for acknowledgements only after many stanzas, an active one after each.
    struct ServerView
    {
        bool holdsBack = false;
        bool requestsAcks = false;
        // Both messages arrived in the end.
        bool delivered = false;
    };
    ServerView probeClientState(Client &alice, Watcher &watcher, Client &bob);

    KorviTest::ProsodyServer m_server;
    std::unique_ptr<KorviTest::PythonPeer> m_carol;
    QString m_carolJid;
    int m_probes = 0;
};

void tst_ClientReconnection::initTestCase()
{
    // A short grace after the server flushes the held stanzas of an inactive client, so that
    // the probes of the client state follow each other quickly.
    m_server.addGlobalConfig(u"csi_resume_inactive_delay = 0.1"_s);
    // Room for what the soak sends to a client that is away for a while between its cuts.
    m_server.addGlobalConfig(u"smacks_max_queue_size = 5000"_s);
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user), qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));

    // Alice and Bob share their presences.
    KorviClient alice;
    KorviClient bob;
    for (auto *client : {&alice, &bob}) {
        auto *roster = client->rosterManager();
        connect(roster, &KorviRosterManager::subscriptionRequestReceived, roster,
                [roster](const QString &bareJid) { roster->acceptSubscription(bareJid); });
    }
    QVERIFY(KorviTest::connectClient(alice, m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s), TimeoutMs));
    QVERIFY(KorviTest::connectClient(bob, m_server.clientConfiguration(u"bob"_s, u"secret-bob"_s), TimeoutMs));
    QVERIFY(alice.rosterManager()->subscribe(u"bob@localhost"_s));
    QVERIFY(bob.rosterManager()->subscribe(u"alice@localhost"_s));
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return alice.rosterManager()->getRosterEntry(u"bob@localhost"_s).subscriptionType() == KorviRosterIq::Item::Both
                && bob.rosterManager()->getRosterEntry(u"alice@localhost"_s).subscriptionType() == KorviRosterIq::Item::Both;
        },
        TimeoutMs));
    for (auto *client : {&alice, &bob}) {
        QSignalSpy ended(client, &KorviClient::disconnected);
        client->disconnectFromServer();
        QVERIFY(ended.wait(TimeoutMs));
    }
}

void tst_ClientReconnection::cleanupTestCase()
{
    m_server.stop();
}

void tst_ClientReconnection::cleanup()
{
    if (m_carol) {
        m_carol->send({{u"do"_s, u"quit"_s}});
        QVERIFY2(m_carol->waitForFinished(), qPrintable(m_carol->output()));
        m_carol.reset();
    }
}

bool tst_ClientReconnection::startSlixmpp(const KorviTest::ProsodyServer &server,
                                          const QString &resource, bool plain)
{
    m_carol = std::make_unique<KorviTest::PythonPeer>();
    if (!server.startSlixmppPeer(*m_carol, u"carol@localhost/"_s + resource, u"secret-carol"_s,
                                 plain ? QStringList {u"plain"_s} : QStringList())) {
        return false;
    }
    m_carolJid = m_carol->take(u"ready"_s)[u"jid"].toString();
    return !m_carolJid.isEmpty();
}

tst_ClientReconnection::ServerView tst_ClientReconnection::probeClientState(Client &alice,
                                                                              Watcher &watcher,
                                                                              Client &bob)
{
    // Past the grace that follows a flush caused by the client's own traffic.
    QTest::qWait(400);
    const auto tag = u"probe %1"_s.arg(++m_probes);
    const auto acks = [&] { return alice.log.filter(u"<a xmlns=\"urn:xmpp:sm:3\""_s).size(); };
    const auto arrived = [&](const QString &body) {
        return !findStanza(watcher.stanzas, u"message"_s, u"body"_s, body).isNull();
    };
    const auto acksBefore = acks();
    KorviMessage headline({}, alice.jid(), tag + u" headline"_s);
    headline.setType(KorviMessage::Headline);
    bob.client.send(std::move(headline));
    QTest::qWait(400);
    ServerView view;
    view.holdsBack = !arrived(tag + u" headline"_s);
    view.requestsAcks = acks() > acksBefore;
    // A message with a body flushes what was held.
    bob.client.send(KorviMessage({}, alice.jid(), tag));
    view.delivered = KorviTest::waitUntil([&] { return arrived(tag) && arrived(tag + u" headline"_s); }, 3000);
    return view;
}

void tst_ClientReconnection::cutAndResume()
{
    TcpRelay relay;
    Client alice(m_server, u"alice"_s, u"desk"_s);
    auto *roster = new KorviRosterManager(&alice.client);
    alice.client.addExtension(roster);
    QVERIFY(throughRelay(alice, relay, m_server));
    Client bob(m_server, u"bob"_s, u"laptop"_s);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY2(bob.connect(), qPrintable(bob.describe()));
    QVERIFY2(startSlixmpp(m_server, u"slix"_s), qPrintable(m_carol->output()));
    QCOMPARE(alice.client.streamManagementState(), KorviClient::StreamManagementEnabled);
    QVERIFY(KorviTest::waitUntil([&] { return roster->getResources(u"bob@localhost"_s).contains(u"laptop"_s); },
                                 TimeoutMs));
    const auto ownPresences = [&] {
        return std::count_if(alice.presences.cbegin(), alice.presences.cend(),
                             [&](const auto &presence) { return presence.from() == alice.jid(); });
    };
    QVERIFY(KorviTest::waitUntil([&] { return ownPresences() == 1; }, TimeoutMs));

    // A request that Carol holds, then a route that swallows everything: what both sides send
    // now is in flight when the connection breaks.
    const auto held = resultOf(alice.client.sendIq(holdRequest(m_carolJid)));
    QVERIFY2(!m_carol->take(u"iq"_s).isEmpty(), qPrintable(m_carol->output()));
    relay.setBlackHole(TcpRelay::Both);
    QList<KorviTest::TaskResult<Korvi::SendResult>> fromAlice;
    QList<KorviTest::TaskResult<Korvi::SendResult>> fromBob;
    for (int i = 1; i <= 3; ++i) {
        fromAlice.append(resultOf(alice.client.send(KorviMessage({}, bob.jid(), u"alice %1"_s.arg(i)))));
        fromBob.append(resultOf(bob.client.send(KorviMessage({}, alice.jid(), u"bob %1"_s.arg(i)))));
    }
    m_carol->send({{u"do"_s, u"answer"_s}, {u"id"_s, u"held-1"_s}});
    // The server has taken Bob's messages (and sent them into the void) once it acknowledged them.
    QVERIFY(KorviTest::waitUntil([&] { return std::all_of(fromBob.cbegin(), fromBob.cend(), acknowledged); },
                                 TimeoutMs));
    QTest::qWait(300);
    QVERIFY(alice.messages.isEmpty());
    QVERIFY(bob.messages.isEmpty());
    QVERIFY(!held.finished());

    // The cut: a socket error, the reconnection of the table, and a resumption.
    QSignalSpy kinds(&alice.client, &KorviClient::error);
    relay.setBlackHole(TcpRelay::None);
    relay.cutAll();
    QVERIFY(KorviTest::waitUntil([&] { return alice.ends == 1; }, TimeoutMs));
    QCOMPARE(kinds.size(), 1);
    QCOMPARE(kinds.first().first().value<KorviClient::Error>(), KorviClient::SocketError);
    QCOMPARE(hurryReconnection(alice.client), 10'000);
    QVERIFY2(KorviTest::waitUntil([&] { return alice.sessions == 2; }, TimeoutMs),
             qPrintable(alice.describe()));
    QCOMPARE(alice.client.streamManagementState(), KorviClient::StreamManagementResumed);
    QCOMPARE(relay.acceptedCount(), 2);

    // Everything arrives, the answer completes the request, and a last message each way shows
    // that nothing comes twice.
    QVERIFY2(held.wait(TimeoutMs), qPrintable(alice.describe()));
    QCOMPARE(std::get<QDomElement>(*held).attribute(u"from"_s), m_carolJid);
    QVERIFY(KorviTest::waitUntil([&] { return std::all_of(fromAlice.cbegin(), fromAlice.cend(), acknowledged); },
                                 TimeoutMs));
    alice.client.send(KorviMessage({}, bob.jid(), u"alice last"_s));
    bob.client.send(KorviMessage({}, alice.jid(), u"bob last"_s));
    QVERIFY(KorviTest::waitUntil([&] { return alice.messages.size() >= 4 && bob.messages.size() >= 4; },
                                 TimeoutMs));
    QTest::qWait(200);
    const auto atAlice = bodyCounts(alice.messages);
    const auto atBob = bodyCounts(bob.messages);
    for (const auto &body : {u"bob 1"_s, u"bob 2"_s, u"bob 3"_s, u"bob last"_s}) {
        QVERIFY2(atAlice.value(body) == 1, qPrintable(body));
    }
    for (const auto &body : {u"alice 1"_s, u"alice 2"_s, u"alice 3"_s, u"alice last"_s}) {
        QVERIFY2(atBob.value(body) == 1, qPrintable(body));
    }
    QCOMPARE(alice.messages.size(), 4);
    QCOMPARE(bob.messages.size(), 4);
    // A resumed session keeps its presence: none was sent again. The server does not send the
    // contacts' presences again either: they were kept.
    QCOMPARE(ownPresences(), 1);
    QCOMPARE(alice.errors.size(), 1);
    QCOMPARE(roster->getResources(u"bob@localhost"_s), QStringList {u"laptop"_s});

    // A session that can no longer be resumed forgets them.
    alice.client.disconnectFromServer();
    QVERIFY(KorviTest::waitUntil([&] { return alice.ends == 2; }, TimeoutMs));
    QVERIFY(roster->getResources(u"bob@localhost"_s).isEmpty());
}

void tst_ClientReconnection::soak()
{
    constexpr int Cuts = 100;
    TcpRelay relay;
    Client alice(m_server, u"alice"_s, u"soak"_s);
    QVERIFY(throughRelay(alice, relay, m_server));
    Client bob(m_server, u"bob"_s, u"soak"_s);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY2(bob.connect(), qPrintable(bob.describe()));

    const auto seed = QRandomGenerator::global()->generate();
    qInfo("Random seed %u", seed);
    QRandomGenerator random(seed);

    bool aliceLive = true;
    int newSessions = 0;
    connect(&alice.client, &KorviClient::connected, this, [&] {
        aliceLive = true;
        newSessions += alice.client.streamManagementState() != KorviClient::StreamManagementResumed;
    });
    connect(&alice.client, &KorviClient::disconnected, this, [&] { aliceLive = false; });
    // Every failure must be a socket error with the delay of the table; the test does not wait
    // that long but lets the timer fire within a few milliseconds.
    QStringList wrongDelays;
    QList<KorviClient::Error> kinds;
    connect(&alice.client, &KorviClient::error, this, [&](KorviClient::Error kind) {
        kinds.append(kind);
        const int attempts = privateOf(alice.client)->reconnectAttempts;
        const int delay = hurryReconnection(alice.client, int(random.bounded(20)));
        if (delay != tableDelay(attempts)) {
            wrongDelays.append(u"%1 after %2 attempts"_s.arg(delay).arg(attempts));
        }
    });

    // Both sides send all the time; Alice only while she has a session, as an application
    // that waits for it would.
    QList<KorviTest::TaskResult<Korvi::SendResult>> fromAlice;
    int sentByBob = 0;
    QTimer senders;
    connect(&senders, &QTimer::timeout, this, [&] {
        if (aliceLive) {
            fromAlice.append(resultOf(alice.client.send(
                KorviMessage({}, bob.jid(), u"a %1"_s.arg(fromAlice.size() + 1)))));
        }
        bob.client.send(KorviMessage({}, alice.jid(), u"b %1"_s.arg(++sentByBob)));
    });
    senders.start(8);

    // Cuts at random moments: half of them inside a session, with both directions in flight,
    // the others wherever they fall (during the negotiation, just after a resumption).
    QElapsedTimer clock;
    clock.start();
    int cuts = 0;
    while (cuts < Cuts) {
        if (random.bounded(2) == 0) {
            QVERIFY2(KorviTest::waitUntil([&] { return aliceLive; }, TimeoutMs), qPrintable(alice.describe()));
        }
        (void)KorviTest::waitUntil([] { return false; }, int(random.bounded(1, 120)));
        if (relay.openCount() > 0) {
            relay.cutAll();
            ++cuts;
        }
        QVERIFY2(clock.elapsed() < 45'000, qPrintable(alice.describe()));
    }
    senders.stop();

    QVERIFY2(KorviTest::waitUntil([&] { return aliceLive; }, TimeoutMs), qPrintable(alice.describe()));
    alice.client.send(KorviMessage({}, bob.jid(), u"a last"_s));
    bob.client.send(KorviMessage({}, alice.jid(), u"b last"_s));
    const auto arrived = [](const QList<KorviMessage> &messages, const QString &body) {
        return std::any_of(messages.cbegin(), messages.cend(),
                           [&](const KorviMessage &message) { return message.body() == body; });
    };
    QVERIFY2(KorviTest::waitUntil(
                 [&] { return arrived(alice.messages, u"b last"_s) && arrived(bob.messages, u"a last"_s); },
                 TimeoutMs),
             qPrintable(alice.describe()));
    QVERIFY(KorviTest::waitUntil([&] { return std::all_of(fromAlice.cbegin(), fromAlice.cend(), acknowledged); },
                                 TimeoutMs));
    qInfo("%d cuts, %d sessions, %lld messages from Alice, %d from Bob, %lld ms", cuts,
          alice.sessions, qlonglong(fromAlice.size()), sentByBob, qlonglong(clock.elapsed()));

    QVERIFY2(wrongDelays.isEmpty(), qPrintable(wrongDelays.join(u", "_s)));
    QVERIFY(std::all_of(kinds.cbegin(), kinds.cend(),
                        [](auto kind) { return kind == KorviClient::SocketError; }));
    // Every message exactly once, on both sides.
    const auto atAlice = bodyCounts(alice.messages);
    const auto atBob = bodyCounts(bob.messages);
    QCOMPARE(atAlice.size(), sentByBob + 1);
    QCOMPARE(atBob.size(), fromAlice.size() + 1);
    QCOMPARE(alice.messages.size(), sentByBob + 1);
    QCOMPARE(bob.messages.size(), fromAlice.size() + 1);
    for (int i = 1; i <= sentByBob; ++i) {
        QVERIFY2(atAlice.value(u"b %1"_s.arg(i)) == 1, qPrintable(u"b %1"_s.arg(i)));
    }
    for (qsizetype i = 1; i <= fromAlice.size(); ++i) {
        QVERIFY2(atBob.value(u"a %1"_s.arg(i)) == 1, qPrintable(u"a %1"_s.arg(i)));
    }
    // Every cut was survived by a resumption.
    QCOMPARE(newSessions, 0);
}

void tst_ClientReconnection::pingTimeout()
{
    // Again and again the route dies in the middle of a hundred messages each way, without a
    // word: only the keep-alive finds it, and the next connection resumes the session.
    constexpr int Rounds = 5;
    constexpr int Messages = 100;
    TcpRelay relay;
    Client alice(m_server, u"alice"_s, u"desk"_s);
    QVERIFY(throughRelay(alice, relay, m_server));
    alice.config.setKeepAliveInterval(1);
    alice.config.setKeepAliveTimeout(1);
    Client bob(m_server, u"bob"_s, u"laptop"_s);
    QList<int> delays;
    QList<KorviClient::Error> kinds;
    connect(&alice.client, &KorviClient::error, this, [&](KorviClient::Error kind) {
        kinds.append(kind);
        delays.append(privateOf(alice.client)->reconnectTimer->interval());
    });
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY2(bob.connect(), qPrintable(bob.describe()));
    QElapsedTimer clock;
    clock.start();

    QList<KorviTest::TaskResult<Korvi::SendResult>> fromAlice;
    int sentByBob = 0;
    for (int round = 0; round < Rounds; ++round) {
        for (int i = 0; i < Messages; ++i) {
            if (i == Messages / 2) {
                relay.setBlackHole(TcpRelay::Both);
            }
            fromAlice.append(resultOf(alice.client.send(
                KorviMessage({}, bob.jid(), u"a %1"_s.arg(fromAlice.size() + 1)))));
            bob.client.send(KorviMessage({}, alice.jid(), u"b %1"_s.arg(++sentByBob)));
        }
        QVERIFY2(KorviTest::waitUntil([&] { return alice.errors.size() == round + 1; }, 10'000),
                 qPrintable(alice.describe()));
        QCOMPARE(alice.errors.last().description, u"Ping timeout"_s);
        QVERIFY(alice.errors.last().value<Korvi::TimeoutError>().has_value());
        QCOMPARE(kinds.last(), KorviClient::KeepAliveError);
        QCOMPARE(delays.last(), 1000);
        // The route comes back before the reconnection a second later.
        relay.setBlackHole(TcpRelay::None);
        QVERIFY2(KorviTest::waitUntil([&] { return alice.sessions == round + 2; }, TimeoutMs),
                 qPrintable(alice.describe()));
        QCOMPARE(alice.client.streamManagementState(), KorviClient::StreamManagementResumed);
    }

    QVERIFY2(KorviTest::waitUntil(
                 [&] {
                     return alice.messages.size() >= sentByBob
                         && bob.messages.size() >= fromAlice.size();
                 },
                 TimeoutMs),
             qPrintable(alice.describe()));
    QVERIFY(KorviTest::waitUntil([&] { return std::all_of(fromAlice.cbegin(), fromAlice.cend(), acknowledged); },
                                 TimeoutMs));
    QTest::qWait(300);
    qInfo("%d dead routes, %lld messages from Alice, %d from Bob, %lld ms", Rounds,
          qlonglong(fromAlice.size()), sentByBob, qlonglong(clock.elapsed()));
    // Every message exactly once and in order, on both sides.
    QStringList atAlice;
    for (const auto &message : std::as_const(alice.messages)) {
        atAlice.append(message.body());
    }
    QStringList atBob;
    for (const auto &message : std::as_const(bob.messages)) {
        atBob.append(message.body());
    }
    QStringList expectedAtAlice;
    for (int i = 1; i <= sentByBob; ++i) {
        expectedAtAlice.append(u"b %1"_s.arg(i));
    }
    QStringList expectedAtBob;
    for (qsizetype i = 1; i <= fromAlice.size(); ++i) {
        expectedAtBob.append(u"a %1"_s.arg(i));
    }
    QCOMPARE(atAlice, expectedAtAlice);
    QCOMPARE(atBob, expectedAtBob);
    QCOMPARE(alice.errors.size(), Rounds);
    alice.client.disconnectFromServer();
    bob.client.disconnectFromServer();
}

void tst_ClientReconnection::serverRestart_data()
{
    QTest::addColumn<bool>("smacksAfterRestart");
    QTest::newRow("stream management after the restart") << true;
    QTest::newRow("no stream management after the restart") << false;
}

void tst_ClientReconnection::serverRestart()
{
    QFETCH(bool, smacksAfterRestart);

    KorviTest::ProsodyServer server;
    for (const auto &user : {u"alice"_s, u"bob"_s}) {
        QVERIFY2(server.registerUser(user, u"secret-"_s + user), qPrintable(server.errorString()));
    }
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    TcpRelay relay;
    Client alice(server, u"alice"_s, u"desk"_s);
    QVERIFY(throughRelay(alice, relay, server));
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QSignalSpy kinds(&alice.client, &KorviClient::error);

    // A message to Bob, who is offline, reaches the server, but its acknowledgement does not
    // reach Alice before the server goes down.
    relay.setBlackHole(TcpRelay::ToClient);
    KorviMessage before({}, u"bob@localhost"_s, u"Before the restart"_s);
    before.setId(u"before-restart"_s);
    const auto sent = resultOf(alice.client.send(std::move(before)));
    // The server's log shows the stanza's start tag when it has received it.
    QVERIFY2(KorviTest::waitUntil([&] { return server.logText().contains(u"id='before-restart'"_s); }, TimeoutMs),
             qPrintable(server.logText().right(2000)));
    // A request that the server never sees.
    relay.setBlackHole(TcpRelay::Both);
    KorviIq request;
    request.setTo(u"localhost"_s);
    request.setId(u"unseen-request"_s);
    KorviElement query;
    query.setTagName(u"query"_s);
    query.setAttribute(u"xmlns"_s, u"http://jabber.org/protocol/disco#info"_s);
    request.setExtensions({query});
    const auto answer = resultOf(alice.client.sendIq(std::move(request)));
    QTest::qWait(200);
    server.stop();

    // The server closes the connection without a stream error: a socket error, 10 s.
    QVERIFY2(KorviTest::waitUntil([&] { return alice.ends == 1; }, TimeoutMs), qPrintable(alice.describe()));
    QCOMPARE(kinds.size(), 1);
    QCOMPARE(kinds.first().first().value<KorviClient::Error>(), KorviClient::SocketError);
    QCOMPARE(hurryReconnection(alice.client), 10'000);
    // An attempt while the server is down fails and schedules the next one after 10 s.
    QVERIFY2(KorviTest::waitUntil([&] { return kinds.size() == 2; }, TimeoutMs), qPrintable(alice.describe()));
    QCOMPARE(kinds.last().first().value<KorviClient::Error>(), KorviClient::SocketError);
    QCOMPARE(privateOf(alice.client)->reconnectAttempts, 1);
    QCOMPARE(privateOf(alice.client)->reconnectTimer->interval(), 10'000);
    QVERIFY(!sent.finished());

    QVERIFY(!answer.finished());
    relay.setBlackHole(TcpRelay::None);
    if (!smacksAfterRestart) {
        server.disableModule(u"smacks"_s);
    }
    QVERIFY2(server.restart(), qPrintable(server.errorString()));
    QCOMPARE(hurryReconnection(alice.client), 10'000);
    QVERIFY2(KorviTest::waitUntil([&] { return alice.sessions == 2; }, TimeoutMs), qPrintable(alice.describe()));
    QCOMPARE(privateOf(alice.client)->reconnectAttempts, 0);
    QVERIFY(sent.wait(TimeoutMs));
    QVERIFY(answer.wait(TimeoutMs));
    if (smacksAfterRestart) {
        // The old session is gone; the server says how much of it it handled.
        QCOMPARE(alice.client.streamManagementState(), KorviClient::StreamManagementEnabled);
        QVERIFY(alice.log.contains(u"Stream resumption failed"_s));
        QVERIFY(acknowledged(sent));
        // The request was sent again on the new session: its task has the server's answer.
        const auto *response = std::get_if<QDomElement>(&*answer);
        QVERIFY2(response, response ? "" : qPrintable(std::get<KorviError>(*answer).description));
        QCOMPARE(response->attribute(u"type"_s), u"result"_s);
        QCOMPARE(response->attribute(u"id"_s), u"unseen-request"_s);
    } else {
        // Nothing will send it again: it fails instead of vanishing.
        QCOMPARE(alice.client.streamManagementState(), KorviClient::StreamManagementOff);
        QCOMPARE(std::get<KorviError>(*sent).description, u"Disconnected"_s);
        QCOMPARE(std::get<KorviError>(*answer).description, u"IQ has been cancelled."_s);
    }

    // Bob finds the message once in his offline store, before what Alice sent afterwards.
    const auto after = resultOf(alice.client.send(KorviMessage({}, u"bob@localhost"_s, u"After the restart"_s)));
    QVERIFY(KorviTest::waitUntil([&] { return after.finished(); }, TimeoutMs));
    QTest::qWait(200);
    Client bob(server, u"bob"_s, u"laptop"_s);
    QVERIFY2(bob.connect(), qPrintable(bob.describe()));
    QVERIFY2(KorviTest::waitUntil([&] { return bodyCounts(bob.messages).contains(u"After the restart"_s); },
                                  TimeoutMs),
             qPrintable(bob.describe()));
    QCOMPARE(bodyCounts(bob.messages).value(u"Before the restart"_s), 1);
    QCOMPARE(bob.messages.size(), 2);
    alice.client.disconnectFromServer();
    bob.client.disconnectFromServer();
}

void tst_ClientReconnection::clientStateAcrossSessions()
{
    TcpRelay relay;
    Client alice(m_server, u"alice"_s, u"desk"_s);
    QVERIFY(throughRelay(alice, relay, m_server));
    auto *watcher = new Watcher;
    alice.client.addExtension(watcher);
    Client bob(m_server, u"bob"_s, u"laptop"_s);
    QVERIFY2(bob.connect(), qPrintable(bob.describe()));
    QStringList sent;
    connect(&alice.client, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType type, const QString &text) {
                if (type == KorviLogger::SentMessage && text.contains(u"urn:xmpp:csi:0")) {
                    sent.append(text);
                }
            });
    const auto resume = [&] {
        const int sessions = alice.sessions;
        relay.cutAll();
        if (!KorviTest::waitUntil([&] { return hurryReconnection(alice.client) > 0; }, TimeoutMs)) {
            return false;
        }
        return KorviTest::waitUntil([&] { return alice.sessions > sessions; }, TimeoutMs)
            && alice.client.streamManagementState() == KorviClient::StreamManagementResumed;
    };

    // Inactive before the session: told once, after binding.
    alice.client.setActive(false);
    QVERIFY(sent.isEmpty());
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QCOMPARE(sent, QStringList({u"<inactive xmlns=\"urn:xmpp:csi:0\"/>"_s}));
    auto view = probeClientState(alice, *watcher, bob);
    QVERIFY(view.holdsBack);
    QVERIFY(!view.requestsAcks);

    // Active again while the connection is down: told once the session is resumed.
    relay.cutAll();
    QVERIFY(KorviTest::waitUntil([&] { return alice.ends == 1; }, TimeoutMs));
    alice.client.setActive(true);
    QVERIFY(alice.client.isActive());
    QVERIFY(hurryReconnection(alice.client) > 0);
    QVERIFY2(KorviTest::waitUntil([&] { return alice.sessions == 2; }, TimeoutMs), qPrintable(alice.describe()));
    QCOMPARE(alice.client.streamManagementState(), KorviClient::StreamManagementResumed);
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent.last(), u"<active xmlns=\"urn:xmpp:csi:0\"/>"_s);
    view = probeClientState(alice, *watcher, bob);
    QVERIFY(!view.holdsBack);
    QVERIFY(view.requestsAcks);

    // Inactive in the session, and the connection cut at once: the server may never have heard
    // it, so the resumed session tells it again.
    alice.client.setActive(false);
    QCOMPARE(sent.size(), 3);
    QVERIFY2(resume(), qPrintable(alice.describe()));
    QCOMPARE(sent.size(), 4);
    QCOMPARE(sent.last(), u"<inactive xmlns=\"urn:xmpp:csi:0\"/>"_s);
    // Prosody keeps the state of a resumed session, but its buffering stays with the old
    // connection: only the acknowledgement requests show the state.
    QVERIFY(!probeClientState(alice, *watcher, bob).requestsAcks);

    // Once the server has answered the request sent after the state, a resumption sends nothing.
    const auto &acks = alice.client.stream()->streamAckManager();
    QVERIFY(KorviTest::waitUntil([&] { return acks.acknowledgementsReceived() == acks.requestsSent(); },
                                 TimeoutMs));
    QVERIFY2(resume(), qPrintable(alice.describe()));
    QCOMPARE(sent.size(), 4);
    view = probeClientState(alice, *watcher, bob);
    QVERIFY(!view.requestsAcks);
    // Prosody 0.12 then pauses the writes of the resumed connection for the inactive client
    // without the buffer filter that would flush them for an important stanza: the probe's
    // message waits until the client becomes active.
    const int messages = alice.messages.size();
    alice.client.setActive(true);
    QCOMPARE(sent.size(), 5);
    QVERIFY(KorviTest::waitUntil([&] { return alice.messages.size() > messages || view.delivered; }, TimeoutMs));

    // A new session starts active on the server: the inactive state is told again.
    alice.client.setActive(false);
    QCOMPARE(sent.size(), 6);
    const int ends = alice.ends;
    alice.client.disconnectFromServer();
    QVERIFY(KorviTest::waitUntil([&] { return alice.ends > ends; }, TimeoutMs));
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QCOMPARE(alice.client.streamManagementState(), KorviClient::StreamManagementEnabled);
    QCOMPARE(sent.size(), 7);
    QCOMPARE(sent.last(), u"<inactive xmlns=\"urn:xmpp:csi:0\"/>"_s);
    view = probeClientState(alice, *watcher, bob);
    QVERIFY(view.holdsBack);
    QVERIFY(!view.requestsAcks);
    QVERIFY(view.delivered);
    alice.client.disconnectFromServer();
}

void tst_ClientReconnection::inlineCarbons()
{
    // Bind 2 needs SASL 2, which this Prosody offers only on streams without TLS.
    KorviTest::ProsodyServer server;
    server.setRequireEncryption(false);
    server.enableModule(u"sasl2"_s);
    server.enableModule(u"sasl2_bind2"_s);
    for (const auto &user : {u"carol"_s, u"bob"_s}) {
        QVERIFY2(server.registerUser(user, u"secret-"_s + user), qPrintable(server.errorString()));
    }
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    // Two resources of Carol's: one asks for carbons inside Bind 2, one does not.
    Client inlined(server, u"carol"_s, u"inlined"_s);
    Client plain(server, u"carol"_s, u"plain"_s);
    auto *inlinedWatcher = new Watcher;
    auto *plainWatcher = new Watcher;
    inlined.client.addExtension(inlinedWatcher);
    plain.client.addExtension(plainWatcher);
    for (auto *client : {&inlined, &plain}) {
        client->config.setStreamSecurityMode(KorviConfiguration::NoTls);
        client->config.setSaslAuthMechanism(u"SCRAM-SHA-1"_s);
    }
    inlined.client.stream()->carbonManager().enableWithBind2 = true;
    QVERIFY2(inlined.connect(), qPrintable(inlined.describe()));
    QVERIFY2(plain.connect(), qPrintable(plain.describe()));
    QVERIFY(inlined.client.stream()->carbonManager().requestedWithBind2);
    QVERIFY(inlined.client.stream()->carbonManager().enabledByBind2);
    QVERIFY(!plain.client.stream()->carbonManager().enabledByBind2);

    // Carol's third resource, slixmpp, writes to Bob, then to both others.
    QVERIFY2(startSlixmpp(server, u"slix"_s, true), qPrintable(m_carol->output()));
    m_carol->send({{u"do"_s, u"message"_s}, {u"to"_s, u"bob@localhost"_s}, {u"body"_s, u"Copied"_s}});
    for (auto *client : {&inlined, &plain}) {
        m_carol->send({{u"do"_s, u"message"_s}, {u"to"_s, client->jid()}, {u"body"_s, u"Last"_s}});
    }
    QVERIFY2(KorviTest::waitUntil(
                 [&] {
                     return bodyCounts(inlined.messages).contains(u"Last"_s)
                         && bodyCounts(plain.messages).contains(u"Last"_s);
                 },
                 TimeoutMs),
             qPrintable(m_carol->output()));

    const auto carbonOf = [](const Watcher &watcher) {
        for (const auto &stanza : watcher.stanzas) {
            const auto sentCopy = stanza.firstChildElement(u"sent"_s);
            if (sentCopy.namespaceURI() == CarbonsNs) {
                return sentCopy.firstChildElement(u"forwarded"_s)
                    .firstChildElement(u"message"_s)
                    .firstChildElement(u"body"_s)
                    .text();
            }
        }
        return QString();
    };
    QCOMPARE(carbonOf(*inlinedWatcher), u"Copied"_s);
    QVERIFY(carbonOf(*plainWatcher).isEmpty());
    inlined.client.disconnectFromServer();
    plain.client.disconnectFromServer();
}

void tst_ClientReconnection::serverEndsStream_data()
{
    QTest::addColumn<QByteArray>("end");
    QTest::addColumn<bool>("reconnects");
    QTest::addColumn<int>("kind");

    const auto streamError = [](const char *condition) {
        return QByteArray("<stream:error><") + condition
            + " xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error></stream:stream>";
    };
    // The server goes away for a while: back later, as after a broken connection.
    for (const auto *condition : {"system-shutdown", "connection-timeout", "reset",
                                  "internal-server-error", "remote-connection-failed"}) {
        QTest::newRow(condition) << streamError(condition) << true
                                 << int(KorviClient::XmppStreamError);
    }
    QTest::newRow("closed without a word") << QByteArray("</stream:stream>") << true
                                           << int(KorviClient::SocketError);
    // About the account, the address or the client's conduct: it would only come again.
    for (const auto *condition : {"conflict", "not-authorized", "policy-violation", "host-unknown"}) {
        QTest::newRow(condition) << streamError(condition) << false
                                 << int(KorviClient::XmppStreamError);
    }
    QTest::newRow("the application's own logout") << QByteArray() << false << -1;
}

void tst_ClientReconnection::serverEndsStream()
{
    QFETCH(QByteArray, end);
    QFETCH(bool, reconnects);
    QFETCH(int, kind);

    ScriptedServer::Options options;
    options.answer = [end](const QDomElement &stanza) {
        return stanza.firstChildElement(u"body"_s).text() == u"end it" ? end : QByteArray();
    };
    ScriptedServer server(options);
    QVERIFY(server.listen());
    KorviClient client(KorviClient::NoManagers);
    auto config = server.clientConfiguration();
    config.setAutoReconnectionEnabled(true);
    QList<KorviClient::Error> kinds;
    connect(&client, &KorviClient::error, this, [&](KorviClient::Error kind) { kinds.append(kind); });
    QSignalSpy connected(&client, &KorviClient::connected);
    QSignalSpy disconnected(&client, &KorviClient::disconnected);
    client.connectToServer(config, KorviPresence());
    QVERIFY(connected.wait(TimeoutMs));

    if (end.isEmpty()) {
        client.disconnectFromServer();
    } else {
        client.send(KorviMessage({}, u"example.org"_s, u"end it"_s));
    }
    QVERIFY(KorviTest::waitUntil([&] { return disconnected.size() == 1; }, TimeoutMs));
    QTest::qWait(100);
    auto *timer = privateOf(client)->reconnectTimer;
    if (kind < 0) {
        QVERIFY(kinds.isEmpty());
    } else {
        QCOMPARE(kinds, QList<KorviClient::Error> {KorviClient::Error(kind)});
    }
    QCOMPARE(timer->isActive(), reconnects);
    if (!reconnects) {
        return;
    }
    // With the delay of the table, into a new session: the old one was ended by the server.
    QCOMPARE(hurryReconnection(client), 10'000);
    QVERIFY(connected.wait(TimeoutMs));
    QCOMPARE(client.streamManagementState(), KorviClient::StreamManagementEnabled);
    QCOMPARE(server.connections, 2);
}

void tst_ClientReconnection::staleResumptionLocation()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    // Another node of the same server, as an earlier session named it.
    TcpRelay otherNode;
    QVERIFY(otherNode.listen(QHostAddress::LocalHost, server.port()));
    server.options.smLocation = u"127.0.0.1:%1"_s.arg(otherNode.port());
    KorviOutgoingClient client;
    KorviTest::ClientRecorder recorder(client);
    client.configuration() = server.clientConfiguration();
    client.connectToHost();
    QVERIFY2(recorder.waitForSession() && recorder.sessions.size() == 1, qPrintable(recorder.describe()));
    QCOMPARE(client.c2sStreamManager().resumePort, otherNode.port());

    // A new session, whose server names no location.
    client.disconnectFromHost();
    QVERIFY(recorder.waitForEnd());
    server.options.smLocation.clear();
    client.connectToHost();
    QVERIFY2(recorder.waitForSession(2) && recorder.sessions.size() == 2, qPrintable(recorder.describe()));
    QVERIFY(client.c2sStreamManager().resumeHost.isEmpty());

    // Its resumption goes where the client connects anyway.
    server.dropConnections();
    QVERIFY(recorder.waitForEnd(2));
    client.connectToHost();
    QVERIFY2(recorder.waitForSession(3) && recorder.sessions.size() == 3, qPrintable(recorder.describe()));
    QVERIFY(recorder.sessions.last().smResumed);
    QCOMPARE(otherNode.acceptedCount(), 0);
}

void tst_ClientReconnection::ejabberdStops()
{
    KorviTest::EjabberdServer server;
    QVERIFY2(server.registerUser(u"alice"_s, u"secret-alice"_s), qPrintable(server.errorString()));
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    KorviClient client(KorviClient::NoManagers);
    auto config = server.clientConfiguration(u"alice"_s, u"secret-alice"_s);
    config.setAutoReconnectionEnabled(true);
    QList<KorviError> errors;
    connect(&client, &KorviClient::errorOccurred, this, [&](const KorviError &error) { errors.append(error); });
    QSignalSpy connected(&client, &KorviClient::connected);
    QSignalSpy disconnected(&client, &KorviClient::disconnected);
    client.connectToServer(config, KorviPresence());
    QVERIFY2(connected.wait(TimeoutMs), qPrintable(server.logText().right(2000)));

    // The administrator stops the server: it says so, and the client comes back later.
    server.stop();
    QVERIFY(KorviTest::waitUntil([&] { return disconnected.size() == 1; }, TimeoutMs));
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().value<Korvi::StreamError>() == Korvi::StreamError::SystemShutdown,
             qPrintable(errors.first().description));
    auto *timer = privateOf(client)->reconnectTimer;
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 10'000);

    QVERIFY2(server.restart(), qPrintable(server.errorString()));
    QCOMPARE(hurryReconnection(client), 10'000);
    QVERIFY2(connected.wait(TimeoutMs), qPrintable(server.logText().right(2000)));
    QVERIFY(client.isConnected());
    client.disconnectFromServer();
}

QTEST_GUILESS_MAIN(tst_ClientReconnection)
#include "tst_clientreconnection.moc"
