// SPDX-License-Identifier: LGPL-2.1-or-later
// The server with real clients: slixmpp peers log in over STARTTLS and exchange messages,
// presences and IQs through KorviServer, with bare and full JIDs and two resources of one account;
// a second bind of the same full JID replaces the first stream. A static plug-in compiled into
// this test adds two extensions, which see every stanza in priority order; one answers pings to
// the server's domain.

// The plug-in below is linked in statically, as an application would link its own.
#define QT_STATICPLUGIN

#include "korviiq.h"
#include "korvipingiq.h"
#include "korvipythonpeer.h"
#include "korviserver.h"
#include "korviserverextension.h"
#include "korviserverplugin.h"
#include "korvitestcertificates.h"
#include "korvitestserver.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QDomElement>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::PythonPeer;
using KorviTest::TestServer;

namespace {

constexpr int TimeoutMs = 30'000;
const auto Password = u"pass word"_s;

// The ids of the stanzas the extensions were offered, in order, as "name:id".
QStringList &journal()
{
    static QStringList entries;
    return entries;
}

// Sees everything first and takes nothing.
class WatchExtension : public KorviServerExtension
{
    Q_OBJECT
    Q_CLASSINFO("ExtensionName", "watch")

public:
    int extensionPriority() const override { return 20; }
    bool handleStanza(const QDomElement &stanza) override
    {
        journal().append(u"watch:"_s + stanza.attribute(u"id"_s));
        return false;
    }
};

// Answers XEP-0199 pings to the server's domain.
class PingExtension : public KorviServerExtension
{
    Q_OBJECT
    Q_CLASSINFO("ExtensionName", "ping")

public:
    int extensionPriority() const override { return 1; }
    bool handleStanza(const QDomElement &stanza) override
    {
        journal().append(u"ping:"_s + stanza.attribute(u"id"_s));
        if (stanza.tagName() != u"iq" || stanza.attribute(u"to"_s) != server()->domain()
            || !KorviPingIq::isPingIq(stanza)) {
            return false;
        }
        KorviIq pong(KorviIq::Result);
        pong.setId(stanza.attribute(u"id"_s));
        pong.setFrom(server()->domain());
        pong.setTo(stanza.attribute(u"from"_s));
        server()->sendPacket(pong);
        return true;
    }
};

class TestServerPlugin : public KorviServerPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KorviServerPluginInterface_iid)
    Q_INTERFACES(KorviServerPluginInterface)

public:
    KorviServerExtension *createExtension(const QString &key) override
    {
        if (key == u"ping") {
            return new PingExtension;
        }
        if (key == u"watch") {
            return new WatchExtension;
        }
        return nullptr;
    }
    // Key order is not priority order; the key without extension adds nothing.
    QStringList extensionKeys() const override { return {u"ping"_s, u"none"_s, u"watch"_s}; }
};

} // namespace

Q_IMPORT_PLUGIN(TestServerPlugin)

class tst_ServerSlixmpp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void pluginExtensions();
    void messagesAndPresences();
    void namesExpatRefusesEndOnlyTheSender();
    void twoResources();
    void conflictingBind();
    void pingThroughTheExtension();

private:
    // A server with alice and bob; a slixmpp peer logged in as the JID, ready.
    bool startServer(TestServer &server);
    std::unique_ptr<PythonPeer> startPeer(const TestServer &server, const QString &jid);

    QTemporaryDir m_dir;
    KorviTest::TestCertificates m_certificates;
};

void tst_ServerSlixmpp::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(m_certificates.create(m_dir.path()), qPrintable(m_certificates.errorString()));
}

bool tst_ServerSlixmpp::startServer(TestServer &server)
{
    server.checker.addAccount(u"alice"_s, Password);
    server.checker.addAccount(u"bob"_s, Password);
    return server.listen(m_certificates);
}

std::unique_ptr<PythonPeer> tst_ServerSlixmpp::startPeer(const TestServer &server,
                                                         const QString &jid)
{
    auto peer = std::make_unique<PythonPeer>();
    if (!peer->start(KorviTest::dataPath(u"client/slixmpp_peer.py"_s),
                     {server.address.toString(), QString::number(server.clientPort()), jid,
                      Password, m_certificates.caCertificatePath()})) {
        return nullptr;
    }
    const auto ready = peer->take(u"ready"_s, TimeoutMs);
    if (ready[u"jid"].toString() != jid) {
        qWarning().noquote() << "slixmpp did not log in as" << jid << peer->output();
        return nullptr;
    }
    return peer;
}

void tst_ServerSlixmpp::pluginExtensions()
{
    KorviServer server;
    const auto extensions = server.extensions();
    QCOMPARE(extensions.size(), 2);
    QCOMPARE(extensions.at(0)->extensionName(), u"watch"_s);
    QCOMPARE(extensions.at(1)->extensionName(), u"ping"_s);
    QCOMPARE(extensions.at(1)->server(), &server);
    // Created once per server.
    QCOMPARE(server.extensions(), extensions);
}

void tst_ServerSlixmpp::messagesAndPresences()
{
    TestServer server;
    QVERIFY(startServer(server));
    auto alice = startPeer(server, u"alice@localhost/desk"_s);
    QVERIFY(alice);
    auto bob = startPeer(server, u"bob@localhost/laptop"_s);
    QVERIFY(bob);

    alice->send({{u"do"_s, u"message"_s}, {u"to"_s, u"bob@localhost"_s}, {u"body"_s, u"Hi Bob"_s}});
    const auto toBob = bob->take(u"message"_s, TimeoutMs);
    QVERIFY2(!toBob.isEmpty(), qPrintable(bob->output()));
    QCOMPARE(toBob[u"from"].toString(), u"alice@localhost/desk"_s);
    QCOMPARE(toBob[u"body"].toString(), u"Hi Bob"_s);

    bob->send({{u"do"_s, u"message"_s},
               {u"to"_s, u"alice@localhost/desk"_s},
               {u"body"_s, u"Hi Alice \u263a"_s}});
    const auto toAlice = alice->take(u"message"_s, TimeoutMs);
    QCOMPARE(toAlice[u"from"].toString(), u"bob@localhost/laptop"_s);
    QCOMPARE(toAlice[u"body"].toString(), u"Hi Alice \u263a"_s);

    // A directed presence; the broadcasts of logging in went nowhere.
    bob->send({{u"do"_s, u"presence"_s}, {u"to"_s, u"alice@localhost"_s}, {u"status"_s, u"here"_s}});
    const auto presence = alice->take(
        u"presence"_s, TimeoutMs,
        [](const QJsonObject &event) { return event[u"status"].toString() == u"here"; });
    QVERIFY2(!presence.isEmpty(), qPrintable(alice->output()));
    QCOMPARE(presence[u"from"].toString(), u"bob@localhost/laptop"_s);
    QCOMPARE(server.connectedJids.size(), 2);

    alice->send({{u"do"_s, u"quit"_s}});
    QVERIFY(alice->waitForFinished(TimeoutMs));
    QVERIFY(KorviTest::waitUntil(
        [&] { return server.disconnectedJids.contains(u"alice@localhost/desk"_s); }, TimeoutMs));
}

// An attribute name that the newer XML name rule allows and expat refuses would end an
// expat-based recipient's stream, and the next message with it: the sender's stream ends instead.
void tst_ServerSlixmpp::namesExpatRefusesEndOnlyTheSender()
{
    TestServer server;
    QVERIFY(startServer(server));
    auto bob = startPeer(server, u"bob@localhost/laptop"_s);
    QVERIFY(bob);
    QString error;
    auto mallory = server.login(u"alice"_s, Password, u"raw"_s, &error);
    QVERIFY2(mallory, qPrintable(error));
    auto alice = server.login(u"alice"_s, Password, u"desk"_s, &error);
    QVERIFY2(alice, qPrintable(error));

    // U+3400 in the name.
    mallory->send("<message to='bob@localhost/laptop' id='h1' type='chat'><body>first</body>"
                  "<x xmlns='urn:x' \xe3\x90\x80='1'/></message>");
    QVERIFY(mallory->waitForDisconnected(TimeoutMs));
    alice->send("<message to='bob@localhost/laptop' id='h2' type='chat'><body>second</body>"
                "</message>");
    const auto received = bob->take(u"message"_s, TimeoutMs);
    QVERIFY2(!received.isEmpty(), qPrintable(bob->output()));
    QCOMPARE(received[u"id"].toString(), u"h2"_s);
    QCOMPARE(received[u"body"].toString(), u"second"_s);
    QVERIFY(!server.disconnectedJids.contains(u"bob@localhost/laptop"_s));
}

void tst_ServerSlixmpp::twoResources()
{
    TestServer server;
    QVERIFY(startServer(server));
    auto desk = startPeer(server, u"alice@localhost/desk"_s);
    QVERIFY(desk);
    auto phone = startPeer(server, u"alice@localhost/phone"_s);
    QVERIFY(phone);
    auto bob = startPeer(server, u"bob@localhost/laptop"_s);
    QVERIFY(bob);

    // The bare JID reaches both resources, a full JID only its own.
    bob->send({{u"do"_s, u"message"_s}, {u"to"_s, u"alice@localhost"_s}, {u"body"_s, u"both"_s}});
    bob->send({{u"do"_s, u"message"_s}, {u"to"_s, u"alice@localhost/phone"_s}, {u"body"_s, u"one"_s}});
    QCOMPARE(desk->take(u"message"_s, TimeoutMs)[u"body"].toString(), u"both"_s);
    QCOMPARE(phone->take(u"message"_s, TimeoutMs)[u"body"].toString(), u"both"_s);
    QCOMPARE(phone->take(u"message"_s, TimeoutMs)[u"body"].toString(), u"one"_s);

    // An IQ to the bare JID is answered for the account and reaches no resource; one to a full
    // JID is that resource's to answer.
    bob->send({{u"do"_s, u"iq"_s},
               {u"to"_s, u"alice@localhost"_s},
               {u"type"_s, u"get"_s},
               {u"id"_s, u"bare"_s},
               {u"payload"_s, u"<echo xmlns='urn:korvi:test:echo'/>"_s}});
    const auto bare = bob->take(u"reply"_s, TimeoutMs);
    QCOMPARE(bare[u"type"].toString(), u"error"_s);
    QCOMPARE(bare[u"condition"].toString(), u"service-unavailable"_s);
    QVERIFY(bare[u"xml"].toString().contains(u"from=\"alice@localhost\""_s));
    bob->send({{u"do"_s, u"iq"_s},
               {u"to"_s, u"alice@localhost/desk"_s},
               {u"type"_s, u"get"_s},
               {u"id"_s, u"full"_s},
               {u"payload"_s, u"<echo xmlns='urn:korvi:test:echo'/>"_s}});
    const auto full = bob->take(u"reply"_s, TimeoutMs);
    QCOMPARE(full[u"type"].toString(), u"result"_s);
    QCOMPARE(desk->take(u"iq"_s, TimeoutMs)[u"id"].toString(), u"full"_s);
    QVERIFY(desk->take(u"iq"_s, 0).isEmpty());
    QVERIFY(phone->take(u"iq"_s, 0).isEmpty());
    // Nothing else arrived on the desk's resource in the meantime.
    QVERIFY(desk->take(u"message"_s, 0).isEmpty());
}

void tst_ServerSlixmpp::conflictingBind()
{
    TestServer server;
    QVERIFY(startServer(server));
    auto first = startPeer(server, u"alice@localhost/desk"_s);
    QVERIFY(first);
    auto second = startPeer(server, u"alice@localhost/desk"_s);
    QVERIFY(second);

    // The first client is thrown out with a conflict; the second keeps the JID.
    QVERIFY2(first->waitForFinished(TimeoutMs), qPrintable(first->output()));
    QVERIFY(KorviTest::waitUntil([&] { return server.disconnectedJids.size() == 1; }, TimeoutMs));
    QCOMPARE(server.disconnectedJids.constFirst(), u"alice@localhost/desk"_s);
    auto bob = startPeer(server, u"bob@localhost/laptop"_s);
    QVERIFY(bob);
    bob->send({{u"do"_s, u"message"_s}, {u"to"_s, u"alice@localhost/desk"_s}, {u"body"_s, u"you"_s}});
    QCOMPARE(second->take(u"message"_s, TimeoutMs)[u"body"].toString(), u"you"_s);
    QCOMPARE(server.server.statistics().value(u"incoming-clients"_s).toLongLong(), 2);
}

void tst_ServerSlixmpp::pingThroughTheExtension()
{
    TestServer server;
    QVERIFY(startServer(server));
    auto alice = startPeer(server, u"alice@localhost/desk"_s);
    QVERIFY(alice);
    // What the extensions saw of the requests below, leaving out the client's presences.
    const auto seen = [] {
        QStringList requests;
        for (const auto &entry : std::as_const(journal())) {
            if (entry.endsWith(u":p1") || entry.endsWith(u":q1")) {
                requests.append(entry);
            }
        }
        return requests;
    };

    alice->send({{u"do"_s, u"iq"_s},
                 {u"to"_s, u"localhost"_s},
                 {u"type"_s, u"get"_s},
                 {u"id"_s, u"p1"_s},
                 {u"payload"_s, u"<ping xmlns='urn:xmpp:ping'/>"_s}});
    const auto pong = alice->take(u"reply"_s, TimeoutMs);
    QVERIFY2(pong[u"type"].toString() == u"result", qPrintable(alice->output()));
    QVERIFY(pong[u"xml"].toString().contains(u"from=\"localhost\""_s));
    QCOMPARE(seen(), QStringList({u"watch:p1"_s, u"ping:p1"_s}));

    // What the extension does not take, the core answers.
    alice->send({{u"do"_s, u"iq"_s},
                 {u"to"_s, u"localhost"_s},
                 {u"type"_s, u"get"_s},
                 {u"id"_s, u"q1"_s},
                 {u"payload"_s, u"<query xmlns='urn:korvi:test:unknown'/>"_s}});
    const auto refused = alice->take(u"reply"_s, TimeoutMs);
    QCOMPARE(refused[u"condition"].toString(), u"feature-not-implemented"_s);
    QCOMPARE(seen().mid(2), QStringList({u"watch:q1"_s, u"ping:q1"_s}));
}

QTEST_GUILESS_MAIN(tst_ServerSlixmpp)
#include "tst_serverslixmpp.moc"
