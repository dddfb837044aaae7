// SPDX-License-Identifier: LGPL-2.1-or-later
// Message carbons against Prosody's mod_carbons: switched on inside Bind 2 on a SASL 2 stream
// (and with a request of its own on a stream without SASL 2); the copies of what a slixmpp
// resource of the same account sends and receives; a contact's forged copy refused.

#include "korvicarbonmanagerv2.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvimessage.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Upper limit in milliseconds for connecting and for waitForBody(). Reaching it means failure, so
// it does not slow a passing run.
constexpr int TimeoutMs = 20'000;

// A session of Alice's account that records its messages and its stream log. Tests read the
// messages to see which copies were delivered, and the sent XML to see how carbons were asked for.
// The handlers capture this, so the object must not move.
struct Client
{
    // The carbons manager is added before the connection is made, since with SASL 2 its request
    // has to travel inside the bind. The sasl2 flag selects which of the two ways of enabling is
    // exercised.
    explicit Client(const KorviTest::ProsodyServer &server, const QString &resource, bool sasl2)
        : client(KorviClient::NoManagers)
        , carbons(new KorviCarbonManagerV2)
    {
        client.addExtension(carbons);
        configuration = server.clientConfiguration(u"alice"_s, u"secret-alice"_s);
        configuration.setResource(resource);
        // mod_sasl2 of this Prosody only works on streams without TLS.
        configuration.setStreamSecurityMode(KorviConfiguration::NoTls);
        configuration.setUseSasl2Authentication(sasl2);
        QObject::connect(&client, &KorviClient::messageReceived, &client,
                         [this](const KorviMessage &message) { messages.append(message); });
        // Sent XML is kept apart from all other log text, so a search for a request in sent cannot
        // match something the server wrote.
        QObject::connect(&client, &KorviLoggable::logMessage, &client,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             (type == KorviLogger::SentMessage ? sent : log).append(text);
                         });
    }

    // The first received message with this body, once it arrives.
    std::optional<KorviMessage> waitForBody(const QString &body)
    {
        // Stays empty when the time runs out, which callers test for; the result of the wait
        // itself is therefore not needed.
        std::optional<KorviMessage> found;
        (void)KorviTest::waitUntil(
            [&] {
                // The whole list is searched on each poll, so a message that came before the call
                // is found too. Each body must be unique within a test, or an earlier message
                // would match.
                for (const auto &message : std::as_const(messages)) {
                    if (message.body() == body) {
                        found = message;
                        return true;
                    }
                }
                return false;
            },
            TimeoutMs);
        return found;
    }

    KorviClient client;
    KorviCarbonManagerV2 *carbons;
    KorviConfiguration configuration;
    QList<KorviMessage> messages;
    QStringList sent;
    QStringList log;
};

} // namespace

// The server is shared by both test functions, and each one makes its own Client with a different
// resource. The first test adds two slixmpp peers to create traffic that the Korvi session sees
// only as copies.
class tst_CarbonsProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void copiesOfAnotherResource();
    void enableRequestWithoutSasl2();

private:
    std::unique_ptr<KorviTest::PythonPeer> startPeer(const QString &jid);

    KorviTest::ProsodyServer m_server;
};

// Everything is configured before start(). Carbons is merely checked to be among the default
// modules, while SASL 2 and its Bind 2 part are switched on here. Encryption is not required
// because the clients connect without TLS.
void tst_CarbonsProsody::initTestCase()
{
    QVERIFY(KorviTest::ProsodyServer::defaultModules().contains(u"carbons"_s));
    m_server.setRequireEncryption(false);
    m_server.enableModule(u"sasl2"_s);
    m_server.enableModule(u"sasl2_bind2"_s);
    for (const auto &user : {u"alice"_s, u"bob"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_CarbonsProsody::cleanupTestCase()
{
    m_server.stop();
}

// Returns a peer that is already online, or null after printing its output. The password comes
// from the part before the @: alice@localhost/phone gives secret-alice, as registered in
// initTestCase().
std::unique_ptr<KorviTest::PythonPeer> tst_CarbonsProsody::startPeer(const QString &jid)
{
    auto peer = std::make_unique<KorviTest::PythonPeer>();
    const auto password = u"secret-"_s + jid.section(u'@', 0, 0);
    // The ready event is awaited only if the start succeeded. Without that wait a test could write
    // to a resource that is not online yet.
    if (!m_server.startSlixmppPeer(*peer, jid, password, {u"--plain"_s})
        || peer->take(u"ready"_s).isEmpty()) {
        qWarning() << peer->output();
        return {};
    }
    return peer;
}

// The desk session is under observation; the phone, a second resource of the same account, and Bob
// talk to each other. Since neither of their first two messages is addressed to the desk, they can
// reach it only as carbon copies.
void tst_CarbonsProsody::copiesOfAnotherResource()
{
    Client alice(m_server, u"desk"_s, true);
    QVERIFY2(KorviTest::connectClient(alice.client, alice.configuration, TimeoutMs),
             qPrintable(alice.log.join(u'\n').right(1500)));
    // On from the start, asked for inside Bind 2: no request of its own.
    QVERIFY(alice.carbons->enabled().value());
    // The carbons namespace must appear in the same sent text as the bind element; the next check
    // makes sure that no iq carried it as well.
    QVERIFY(alice.sent.filter(u"<bind xmlns=\"urn:xmpp:bind:0\""_s).first().contains(
        u"urn:xmpp:carbons:2"_s));
    QVERIFY(alice.sent.filter(u"<iq"_s).filter(u"urn:xmpp:carbons:2"_s).isEmpty());

    auto phone = startPeer(u"alice@localhost/phone"_s);
    QVERIFY(phone);
    auto bob = startPeer(u"bob@localhost/home"_s);
    QVERIFY(bob);

    // The phone writes to Bob: a sent copy.
    phone->send({{u"do"_s, u"message"_s}, {u"to"_s, u"bob@localhost"_s}, {u"body"_s, u"from the phone"_s}});
    const auto sentCopy = alice.waitForBody(u"from the phone"_s);
    QVERIFY2(sentCopy, qPrintable(alice.log.join(u'\n').right(1500)));
    QVERIFY(sentCopy->isCarbonForwarded());
    // The addresses are those of the inner, forwarded message. The wrapper around it comes from
    // the server and would show other ones.
    QCOMPARE(sentCopy->from(), u"alice@localhost/phone"_s);
    QCOMPARE(sentCopy->to(), u"bob@localhost"_s);

    // Bob writes to the phone: a received copy.
    bob->send({{u"do"_s, u"message"_s},
               {u"to"_s, u"alice@localhost/phone"_s},
               {u"body"_s, u"to the phone"_s}});
    const auto receivedCopy = alice.waitForBody(u"to the phone"_s);
    QVERIFY(receivedCopy);
    QVERIFY(receivedCopy->isCarbonForwarded());
    QCOMPARE(receivedCopy->from(), u"bob@localhost/home"_s);
    QCOMPARE(receivedCopy->to(), u"alice@localhost/phone"_s);

    // Bob forges a copy of a message "from" Alice's phone: dropped and logged.
    bob->send({{u"do"_s, u"message"_s},
               {u"to"_s, alice.client.configuration().jid()},
               {u"body"_s, u"outer"_s},
               {u"payload"_s,
                u"<received xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:xmpp:forward:0'>"
                "<message xmlns='jabber:client' from='alice@localhost/phone' "
                "to='carol@localhost' type='chat'><body>forged</body></message></forwarded>"
                "</received>"_s}});
    // An ordinary message sent after the forged one on the same stream. Once it has arrived, the
    // forged one has been dealt with, so the absence checked below is not just a matter of timing.
    bob->send({{u"do"_s, u"message"_s},
               {u"to"_s, alice.client.configuration().jid()},
               {u"body"_s, u"after the forgery"_s}});
    const auto after = alice.waitForBody(u"after the forgery"_s);
    QVERIFY(after);
    QVERIFY(!after->isCarbonForwarded());
    // Both the inner and the outer body must be missing: the message is discarded as a whole, not
    // delivered with its payload removed.
    for (const auto &message : std::as_const(alice.messages)) {
        QVERIFY(message.body() != u"forged" && message.body() != u"outer");
    }
    QCOMPARE(alice.log.filter(u"Received carbon copy from attacker or buggy client "
                              "'bob@localhost/home' trying to use CVE-2017-5603."_s)
                 .size(),
             1);

    // Ends both Python processes and waits for them, so that neither is still running when its
    // owner is destroyed.
    for (auto *peer : {phone.get(), bob.get()}) {
        peer->send({{u"do"_s, u"quit"_s}});
        QVERIFY(peer->waitForFinished());
    }
    alice.client.disconnectFromServer();
}

// Without SASL 2 there is no Bind 2 to carry the request. The manager sends an iq after the
// session has started, so its state turns true later and has to be waited for, unlike in the test
// above.
void tst_CarbonsProsody::enableRequestWithoutSasl2()
{
    Client alice(m_server, u"laptop"_s, false);
    QVERIFY2(KorviTest::connectClient(alice.client, alice.configuration, TimeoutMs),
             qPrintable(alice.log.join(u'\n').right(1500)));
    QVERIFY(KorviTest::waitUntil([&] { return alice.carbons->enabled().value(); }, TimeoutMs));
    // Exactly one request, where the SASL 2 session sends none.
    QCOMPARE(alice.sent.filter(u"<iq"_s).filter(u"urn:xmpp:carbons:2"_s).size(), 1);
    QVERIFY(alice.log.contains(u"Message Carbons enabled."_s));
    alice.client.disconnectFromServer();
}

// The tests need an event loop but no windows, so a core application is enough.
QTEST_GUILESS_MAIN(tst_CarbonsProsody)
#include "tst_carbonsprosody.moc"
