// SPDX-License-Identifier: LGPL-2.1-or-later
// Attention through a real Prosody with slixmpp's xep_0224: slixmpp's buzzes reported and
// rate-limited within a short window, Korvi's buzz raising slixmpp's attention event, and a buzz
// kept in offline storage arriving late and being ignored, and buzzes from contacts in the roster
// reported as trusted.

#include "korviattentionmanager.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvirostermanager.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::waitUntil;

namespace {

// Upper limit in milliseconds for connecting and for the polled waits. A wait ends as soon as its
// condition holds, so a large value costs time only when something fails.
constexpr int TimeoutMs = 20'000;

// One Korvi user with a roster and an attention manager, recording what arrives. The member order
// matters: the managers are created before the two spies, which attach to attention in the
// initializer list. The object must stay at one address, because the message handler captures
// this.
struct Client
{
    // The limits passed to the attention manager are three buzzes within 200 ms, and the counts in
    // slixmppBuzzesRateLimited rest on them. Both managers are added before connect() is called,
    // so they are in place when the session starts.
    Client(const KorviTest::ProsodyServer &server, const QString &user)
        : client(KorviClient::NoManagers)
        , roster(new KorviRosterManager(&client))
        , attention(new KorviAttentionManager(3, QTime(0, 0, 0, 200)))
        , requested(attention, &KorviAttentionManager::attentionRequested)
        , limited(attention, &KorviAttentionManager::attentionRequestRateLimited)
    {
        config = server.clientConfiguration(user, u"secret-"_s + user);
        config.setResource(u"buzz"_s);
        client.addExtension(roster);
        client.addExtension(attention);
        QObject::connect(&client, &KorviClient::messageReceived, &client,
                         [this](const KorviMessage &message) { received.append(message); });
    }

    bool connect() { return KorviTest::connectClient(client, config, TimeoutMs, &errors); }

    KorviClient client;
    KorviRosterManager *roster;
    KorviAttentionManager *attention;
    KorviConfiguration config;
    QSignalSpy requested;
    QSignalSpy limited;
    // Messages as the client reports them, including buzzes for which the attention manager emits
    // nothing. offlineBuzzIgnored needs this to tell an ignored buzz from one that never came.
    QList<KorviMessage> received;
    QStringList errors;
};

} // namespace

// The server runs for the whole class, while Alice and Bob are connected anew by init() for each
// test function and taken down by cleanup(). Signal counts therefore start at zero in each test,
// but what the server stores, such as a roster, carries over to the next.
class tst_AttentionProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void slixmppBuzzesRateLimited();
    void korviBuzzReachesSlixmpp();
    void offlineBuzzIgnored();
    void contactsAreTrusted();

private:
    KorviTest::ProsodyServer m_server;
    std::unique_ptr<KorviTest::PythonPeer> m_bob;
    QString m_bobJid;
    std::unique_ptr<Client> m_alice;
};

// Accounts are registered before the server starts. The password pattern, "secret-" plus the user
// name, has to match the one in Client and the literal used for Bob in init().
void tst_AttentionProsody::initTestCase()
{
    for (const auto &user : {u"alice"_s, u"bob"_s, u"dave"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

// Alice connects first, then the Python peer logs in as Bob with the attention plugin loaded.
// Waiting for the peer's ready event ensures that Bob is online before a test sends him commands
// or buzzes him.
void tst_AttentionProsody::init()
{
    m_alice = std::make_unique<Client>(m_server, u"alice"_s);
    QVERIFY2(m_alice->connect(), qPrintable(m_alice->errors.join(u'\n')));
    m_bob = std::make_unique<KorviTest::PythonPeer>();
    QVERIFY(m_server.startSlixmppPeer(*m_bob, u"bob@localhost/slix"_s, u"secret-bob"_s,
                                      {u"xep_0224"_s}));
    // The full address reported by the peer, used as the target of Alice's buzz and compared with
    // the sender of Bob's. An empty value means the ready event did not arrive.
    m_bobJid = m_bob->take(u"ready"_s)[u"jid"].toString();
    QVERIFY2(!m_bobJid.isEmpty(), qPrintable(m_bob->output()));
}

void tst_AttentionProsody::cleanup()
{
    // The peer is null when init() gave up before creating it, for example because Alice could not
    // connect.
    if (m_bob) {
        m_bob->send({{u"do"_s, u"quit"_s}});
        QVERIFY2(m_bob->waitForFinished(), qPrintable(m_bob->output()));
        m_bob.reset();
    }
    m_alice.reset();
}

void tst_AttentionProsody::cleanupTestCase()
{
    m_server.stop();
}

// Bob sends four buzzes in a burst. With a limit of three in 200 ms, buzzes one to three raise
// attentionRequested and the fourth raises attentionRequestRateLimited.
void tst_AttentionProsody::slixmppBuzzesRateLimited()
{
    const auto alice = m_alice->client.configuration().jid();
    m_bob->send(
        {{u"do"_s, u"attention"_s}, {u"to"_s, alice}, {u"body"_s, u"Buzz!"_s}, {u"count"_s, 4}});
    // Waits for the sum of both signals, so that a wrong split, such as 4 and 0, fails at the
    // comparisons below with its numbers and not as a timeout.
    QVERIFY2(waitUntil([&] { return m_alice->requested.size() + m_alice->limited.size() == 4; },
                       TimeoutMs),
             qPrintable(m_bob->output()));
    QCOMPARE(m_alice->requested.size(), 3);
    QCOMPARE(m_alice->limited.size(), 1);
    // The first index picks the emission and the second the signal argument: 0 is the message, 1
    // tells whether the sender is trusted.
    const auto first = m_alice->requested.at(0).at(0).value<KorviMessage>();
    QCOMPARE(first.from(), m_bobJid);
    QCOMPARE(first.body(), u"Buzz!"_s);
    // Not in the roster: not trusted.
    QCOMPARE(m_alice->requested.at(0).at(1).toBool(), false);

    // Once the window has passed, bob is heard again.
    QTest::qWait(300);
    // Without a count one buzz is sent, so the total goes from 3 to 4. The 300 ms pause is longer
    // than the 200 ms window, and the limited count must stay at 1.
    m_bob->send({{u"do"_s, u"attention"_s}, {u"to"_s, alice}, {u"body"_s, u"Again"_s}});
    QVERIFY(waitUntil([&] { return m_alice->requested.size() == 4; }, TimeoutMs));
    QCOMPARE(m_alice->limited.size(), 1);
}

void tst_AttentionProsody::korviBuzzReachesSlixmpp()
{
    // The returned id is that of the sent message; an empty one means that sending failed. Finding
    // the same id in slixmpp's event ties that event to this request.
    const auto id = m_alice->attention->requestAttention(m_bobJid, u"Look here"_s);
    QVERIFY(!id.isEmpty());
    const auto event = m_bob->take(u"attention"_s);
    QVERIFY2(!event.isEmpty(), qPrintable(m_bob->output()));
    QCOMPARE(event[u"id"].toString(), id);
    QCOMPARE(event[u"body"].toString(), u"Look here"_s);
    QCOMPARE(event[u"from"].toString(), m_alice->client.configuration().jid());
}

void tst_AttentionProsody::offlineBuzzIgnored()
{
    // Dave is offline: the server keeps the buzz and delivers it, stamped, when he comes.
    m_bob->send({{u"do"_s, u"raw"_s},
                 {u"xml"_s,
                  u"<message to='dave@localhost' type='chat'><body>offline buzz</body>"
                  "<attention xmlns='urn:xmpp:attention:0'/></message>"_s}});
    // Bob's own echo request tells that the server has handled his buzz.
    m_bob->send({{u"do"_s, u"iq"_s},
                 {u"to"_s, u"localhost"_s},
                 {u"type"_s, u"get"_s},
                 {u"payload"_s, u"<ping xmlns='urn:xmpp:ping'/>"_s}});
    // Dave must not log in before this reply. Otherwise the buzz could reach him live, without a
    // stamp, and would be reported.
    QVERIFY(!m_bob->take(u"reply"_s).isEmpty());

    Client dave(m_server, u"dave"_s);
    QVERIFY2(dave.connect(), qPrintable(dave.errors.join(u'\n')));
    QVERIFY(waitUntil([&] { return !dave.received.isEmpty(); }, TimeoutMs));
    QCOMPARE(dave.received.at(0).body(), u"offline buzz"_s);
    QVERIFY(dave.received.at(0).isAttentionRequested());
    QVERIFY(dave.received.at(0).stamp().isValid());
    // Neither signal may fire: a delayed buzz is not reported, and it is not counted as
    // rate-limited either.
    QCOMPARE(dave.requested.size(), 0);
    QCOMPARE(dave.limited.size(), 0);

    // A live buzz is heard.
    m_bob->send({{u"do"_s, u"attention"_s}, {u"to"_s, dave.client.configuration().jid()}});
    // Shows that the zero counts above come from the delay and not from a manager that hears
    // nothing.
    QVERIFY(waitUntil([&] { return dave.requested.size() == 1; }, TimeoutMs));
}

// The same kind of buzz that is untrusted in slixmppBuzzesRateLimited becomes trusted once the
// sender's bare address is in Alice's roster, although the buzz itself comes from Bob's full
// address.
void tst_AttentionProsody::contactsAreTrusted()
{
    const auto alice = m_alice->client.configuration().jid();
    const auto added = KorviTest::resultOf(m_alice->roster->addRosterItem(u"bob@localhost"_s));
    QVERIFY(added.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<Korvi::Success>(*added));
    // The server's answer to the request and the update of the local roster are separate events,
    // so the test also waits for the contact to show up before Bob buzzes.
    QVERIFY(
        waitUntil([&] { return m_alice->roster->getRosterBareJids().contains(u"bob@localhost"_s); },
                  TimeoutMs));
    m_bob->send({{u"do"_s, u"attention"_s}, {u"to"_s, alice}});
    QVERIFY(waitUntil([&] { return m_alice->requested.size() == 1; }, TimeoutMs));
    QCOMPARE(m_alice->requested.at(0).at(1).toBool(), true);

    // The roster is kept by the server, which outlives this test. Left in place, Bob would be
    // trusted in a later test that expects a stranger.
    const auto removed = KorviTest::resultOf(m_alice->roster->removeRosterItem(u"bob@localhost"_s));
    QVERIFY(removed.wait(TimeoutMs));
}

QTEST_GUILESS_MAIN(tst_AttentionProsody)
#include "tst_attentionprosody.moc"
