// SPDX-License-Identifier: LGPL-2.1-or-later
// The OMEMO manager on a session with the scripted server.
#include "korviclient.h"
#include "korvimessage.h"
#include "korviomemomanager.h"
#include "korviomemomemorystorage.h"
#include "korvipubsubmanager.h"
#include "korviscriptedserver.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"
#include "korvitrustmanager.h"
#include "korvitrustmemorystorage.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int TimeoutMs = 15'000;

// Records the calls that reach the manager through the interfaces the client and the PubSub
// manager find by casting their extensions, across the two libraries.
class ProbeManager : public KorviOmemoManager
{
public:
    using KorviOmemoManager::KorviOmemoManager;

    bool handleMessage(const KorviMessage &message) override
    {
        ++messages;
        return KorviOmemoManager::handleMessage(message);
    }
    bool handlePubSubEvent(const QDomElement &element, const QString &service,
                           const QString &node) override
    {
        events.append(service + u' ' + node);
        return KorviOmemoManager::handlePubSubEvent(element, service, node);
    }

    int messages = 0;
    QStringList events;
};

} // namespace

class tst_OmemoScripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void foundThroughTheClientsInterfaces();

private:
    void send(const QString &xml) { m_server->sendToSessions(xml.toUtf8()); }

    std::unique_ptr<ScriptedServer> m_server;
    KorviTrustMemoryStorage m_trustStorage;
    KorviOmemoMemoryStorage m_omemoStorage;
    std::unique_ptr<KorviClient> m_client;
    ProbeManager *m_manager = nullptr;
};

void tst_OmemoScripted::init()
{
    m_server = std::make_unique<ScriptedServer>(ScriptedServer::Options {});
    QVERIFY(m_server->listen());
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_client->addExtension(new KorviTrustManager(&m_trustStorage));
    m_client->addExtension(new KorviPubSubManager);
    m_manager = new ProbeManager(&m_omemoStorage);
    m_client->addExtension(m_manager);
    m_client->setEncryptionExtension(m_manager);
    QVERIFY(KorviTest::connectClient(*m_client, m_server->clientConfiguration(), TimeoutMs));
}

void tst_OmemoScripted::cleanup()
{
    m_client.reset();
    m_server.reset();
}

// A missing export of a type the casts need shows here as a call that never arrives.
void tst_OmemoScripted::foundThroughTheClientsInterfaces()
{
    QSignalSpy received(m_client.get(), &KorviClient::messageReceived);
    send(u"<message from='juliet@capulet.example/balcony' to='%1' type='chat' id='m1'>"
         "<body>fallback</body><encrypted xmlns='urn:xmpp:omemo:2'><header sid='7'/>"
         "<payload>cGF5bG9hZA==</payload></encrypted></message>"_s
             .arg(ScriptedServer::bareJid()));
    QVERIFY(KorviTest::waitUntil([&] { return received.size() == 1; }, TimeoutMs));
    QCOMPARE(m_manager->messages, 1);
    // Before start-up the message reaches the application as it came.
    QCOMPARE(received.first().first().value<KorviMessage>().id(), u"m1"_s);

    send(u"<message from='juliet@capulet.example' to='%1' id='e1'>"
         "<event xmlns='http://jabber.org/protocol/pubsub#event'>"
         "<items node='urn:xmpp:omemo:2:devices'><item id='current'>"
         "<devices xmlns='urn:xmpp:omemo:2'><device id='7'/></devices></item></items></event>"
         "</message>"_s.arg(ScriptedServer::bareJid()));
    QVERIFY(KorviTest::waitUntil([&] { return !m_manager->events.isEmpty(); }, TimeoutMs));
    QCOMPARE(m_manager->events,
             QStringList {u"juliet@capulet.example urn:xmpp:omemo:2:devices"_s});

    // Sensitive sending goes through the manager, which refuses before start-up.
    KorviMessage message(QString(), u"juliet@capulet.example"_s, u"secret"_s, {});
    const auto sent = KorviTest::resultOf(m_client->sendSensitive(std::move(message)));
    QVERIFY(sent.wait(TimeoutMs));
    QCOMPARE(std::get<KorviError>(*sent).description,
             u"OMEMO manager must be initialized before encrypting"_s);
}

QTEST_GUILESS_MAIN(tst_OmemoScripted)
#include "tst_omemoscripted.moc"
