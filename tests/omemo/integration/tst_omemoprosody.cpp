// SPDX-License-Identifier: LGPL-2.1-or-later
// The OMEMO module against the test Prosody, with an independent OMEMO 2 client (python-omemo
// with twomemo over slixmpp, tests/data/omemo/omemo_peer.py) as the other side.
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korvimessage.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemomemorystorage.h"
#include "korviomemotestdevice.h"
#include "korviprosodyserver.h"
#include "korvipubsubmanager.h"
#include "korvipythonpeer.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"
#include "korvitrustmanager.h"
#include "korvitrustmemorystorage.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int TimeoutMs = 30'000;
const auto Bundles = u"urn:xmpp:omemo:2:bundles"_s;
const auto Devices = u"urn:xmpp:omemo:2:devices"_s;

QString password(const QString &user)
{
    return u"secret-"_s + user;
}

// A Korvi client of an account of the test server with the OMEMO manager and what it needs.
struct OmemoClient
{
    OmemoClient(const KorviTest::ProsodyServer &server, const QString &user,
                const QString &resource, const QString &host = {})
        : configuration(host.isEmpty() ? server.clientConfiguration(user, password(user))
                                       : server.clientConfiguration(user, password(user), host))
    {
        configuration.setResource(resource);
        client.addExtension(new KorviDiscoveryManager);
        client.addExtension(new KorviTrustManager(&trustStorage));
        pubSub = new KorviPubSubManager;
        client.addExtension(pubSub);
        client.addExtension(manager);
        client.setEncryptionExtension(manager);
        QObject::connect(manager, &KorviOmemoManager::logMessage,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             (type == KorviLogger::WarningMessage ? warnings : debugs).append(text);
                         });
        QObject::connect(&client, &KorviClient::messageReceived,
                         [this](const KorviMessage &message) { messages.append(message); });
    }

    bool connect()
    {
        QStringList errors;
        const bool connected = KorviTest::connectClient(client, configuration, TimeoutMs, &errors);
        if (!connected) {
            qWarning("%s", qPrintable(errors.join(u'\n')));
        }
        return connected;
    }

    template<typename T> T wait(KorviTask<T> task)
    {
        const auto result = KorviTest::resultOf(std::move(task));
        [&] { QVERIFY(result.wait(TimeoutMs)); }();
        return result.finished() ? *result : T();
    }

    QString bareJid() const { return configuration.jidBare(); }
    uint32_t deviceId() const { return d->ownDevice.id; }

    KorviConfiguration configuration;
    // Before the client: its destruction may still log.
    QStringList warnings;
    QStringList debugs;
    QList<KorviMessage> messages;
    KorviTrustMemoryStorage trustStorage;
    KorviOmemoMemoryStorage omemoStorage;
    KorviClient client {KorviClient::NoManagers};
    KorviPubSubManager *pubSub = nullptr;
    KorviOmemoManager *manager = new KorviOmemoManager(&omemoStorage);
    KorviOmemoManagerPrivate *d = KorviOmemoManagerPrivate::get(manager);
};

} // namespace

class tst_OmemoProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void setUpForAnIndependentClient();
    void secondOwnDevice();
    void serviceWithFewerFeatures();

private:
    bool startPeer(KorviTest::PythonPeer &peer, const QString &user, const QString &label = {});
    QStringList omemoNodes(OmemoClient &client);

    KorviTest::ProsodyServer m_server;
};

void tst_OmemoProsody::initTestCase()
{
    m_server.addCertificateName(u"simple.localhost"_s);
    m_server.addVirtualHost(u"simple.localhost"_s,
                            u"modules_disabled = { \"pep\" }\nmodules_enabled = { \"pep_simple\" }"_s);
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s}) {
        QVERIFY2(m_server.registerUser(user, password(user)), qPrintable(m_server.errorString()));
    }
    QVERIFY(m_server.registerUser(u"dave"_s, password(u"dave"_s), u"simple.localhost"_s));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_OmemoProsody::cleanupTestCase()
{
    m_server.stop();
}

bool tst_OmemoProsody::startPeer(KorviTest::PythonPeer &peer, const QString &user,
                                 const QString &label)
{
    QStringList arguments {m_server.host(), QString::number(m_server.c2sPort()),
                           user + u'@' + m_server.domain() + u"/peer"_s, password(user),
                           m_server.caCertificatePath()};
    if (!label.isEmpty()) {
        arguments.append(label);
    }
    if (!peer.start(KorviTest::dataPath(u"omemo/omemo_peer.py"_s), arguments)) {
        return false;
    }
    return !peer.waitFor(u"omemo-ready"_s, TimeoutMs).isEmpty();
}

QStringList tst_OmemoProsody::omemoNodes(OmemoClient &client)
{
    const auto nodes = client.wait(
        client.pubSub->requestNodes(client.bareJid(), KorviDiscoveryManager::Fresh));
    QStringList found;
    if (const auto *list = std::get_if<QList<QString>>(&nodes)) {
        for (const auto &node : *list) {
            if (node.startsWith(u"urn:xmpp:omemo:2"_s)) {
                found.append(node);
            }
        }
    }
    found.sort();
    return found;
}

// The set-up publishes with publish options; a client of another account reads both nodes,
// checks the bundle with twomemo's schema, builds a session from it and sends a key exchange,
// which the own device's keys decrypt.
void tst_OmemoProsody::setUpForAnIndependentClient()
{
    OmemoClient alice(m_server, u"alice"_s, u"laptop"_s);
    QVERIFY(alice.connect());
    QVERIFY(alice.wait(alice.manager->setUp(u"A"_s)));
    QVERIFY2(alice.warnings.isEmpty(), qPrintable(alice.warnings.join(u'\n')));
    QCOMPARE(omemoNodes(alice), (QStringList {Bundles, Devices}));

    KorviTest::PythonPeer bob;
    QVERIFY2(startPeer(bob, u"bob"_s), qPrintable(bob.output()));
    bob.send({{u"do"_s, u"omemo-bundle"_s}, {u"jid"_s, alice.bareJid()},
              {u"deviceId"_s, qint64(alice.deviceId())}});
    const auto bundle = bob.take(u"bundle"_s, TimeoutMs);
    QVERIFY2(!bundle.isEmpty(), qPrintable(bob.output()));
    QVERIFY2(bundle.value(u"error"_s).toString().isEmpty(),
             qPrintable(bundle.value(u"error"_s).toString()));
    QCOMPARE(bundle.value(u"preKeys"_s).toInt(), 100);
    QCOMPARE(bundle.value(u"spkId"_s).toInt(), 1);
    QCOMPARE(QByteArray::fromBase64(bundle.value(u"ik"_s).toString().toLatin1()),
             alice.manager->ownDevice().keyId());

    bob.send({{u"do"_s, u"omemo-refresh"_s}, {u"jid"_s, alice.bareJid()}});
    const auto devices = bob.take(u"devices"_s, TimeoutMs);
    QCOMPARE(devices.value(u"devices"_s).toObject().value(QString::number(alice.deviceId())).toString(),
             u"A"_s);

    // The peer's first message to the account carries a key exchange for the own device.
    bob.send({{u"do"_s, u"omemo-send"_s}, {u"to"_s, alice.bareJid()}, {u"body"_s, u"Hi"_s}});
    const auto sent = bob.take(u"omemo-sent"_s, TimeoutMs);
    QVERIFY2(sent.value(u"errors"_s).toArray().isEmpty(), qPrintable(bob.output()));
    const auto encrypted = [&] {
        return std::find_if(alice.messages.cbegin(), alice.messages.cend(),
                            [](const KorviMessage &message) { return message.omemoElement(); });
    };
    QVERIFY(KorviTest::waitUntil([&] { return encrypted() != alice.messages.cend(); }, TimeoutMs));
    const auto element = encrypted()->omemoElement();
    const auto envelope = element->searchEnvelope(alice.bareJid(), alice.deviceId());
    QVERIFY(envelope);
    QVERIFY(envelope->isUsedForKeyExchange());
    int result = -1;
    const auto keyMaterial = KorviTest::decryptEnvelope(
        alice.d->storeContext, alice.d->globalContext, u"bob@localhost"_s,
        element->senderDeviceId(), {0, true, envelope->data()}, &result);
    QCOMPARE(result, 0);
    // The payload key and its authentication tag.
    QCOMPARE(keyMaterial.size(), 48);
}

// A second device of the account takes the first one over into its list; each is withdrawn or
// reset without taking the other out.
void tst_OmemoProsody::secondOwnDevice()
{
    OmemoClient first(m_server, u"carol"_s, u"phone"_s);
    QVERIFY(first.connect());
    QVERIFY(first.wait(first.manager->setUp(u"Phone"_s)));

    OmemoClient second(m_server, u"carol"_s, u"laptop"_s);
    QVERIFY(second.connect());
    QSignalSpy added(second.manager, &KorviOmemoManager::deviceAdded);
    QVERIFY(second.wait(second.manager->setUp(u"Laptop"_s)));
    QCOMPARE(added.size(), 1);
    QCOMPARE(added.first().at(1).value<uint32_t>(), first.deviceId());

    KorviTest::PythonPeer bob;
    QVERIFY2(startPeer(bob, u"bob"_s), qPrintable(bob.output()));
    const auto listed = [&]() {
        bob.send({{u"do"_s, u"omemo-refresh"_s}, {u"jid"_s, first.bareJid()}});
        return bob.take(u"devices"_s, TimeoutMs).value(u"devices"_s).toObject();
    };
    auto devices = listed();
    QCOMPARE(devices.value(QString::number(first.deviceId())).toString(), u"Phone"_s);
    QCOMPARE(devices.value(QString::number(second.deviceId())).toString(), u"Laptop"_s);

    // The label changes in the list, the other device staying in it.
    QVERIFY(second.wait(second.manager->changeDeviceLabel(u"New laptop"_s)));
    devices = listed();
    QCOMPARE(devices.value(QString::number(second.deviceId())).toString(), u"New laptop"_s);
    QCOMPARE(devices.value(QString::number(first.deviceId())).toString(), u"Phone"_s);

    // Resetting the second device leaves the first listed, and its bundle.
    QVERIFY(second.wait(second.manager->resetOwnDevice()));
    devices = listed();
    QVERIFY(devices.contains(QString::number(first.deviceId())));
    QVERIFY(!devices.contains(QString::number(second.deviceId())));
    QCOMPARE(omemoNodes(first), (QStringList {Bundles, Devices}));

    // Resetting everything removes both nodes.
    QVERIFY(first.wait(first.manager->resetAll()));
    QCOMPARE(omemoNodes(first), QStringList());

    first.client.disconnectFromServer();
    QVERIFY(KorviTest::waitUntil([&] { return !first.client.isAuthenticated(); }, TimeoutMs));
    QVERIFY(!first.wait(first.manager->changeDeviceLabel(u"Offline"_s)));
}

// Prosody's simple PEP offers neither publish options nor node creation or configuration: the
// set-up cannot make the nodes readable for everyone and reports that.
void tst_OmemoProsody::serviceWithFewerFeatures()
{
    OmemoClient dave(m_server, u"dave"_s, u"desk"_s, u"simple.localhost"_s);
    QVERIFY(dave.connect());
    QVERIFY(!dave.wait(dave.manager->setUp(u"Desk"_s)));
    QVERIFY(!dave.d->isStarted);
    QVERIFY2(std::any_of(dave.debugs.cbegin(), dave.debugs.cend(),
                         [](const QString &text) {
                             return text.contains(
                                 u"does not support features 'http://jabber.org/protocol/pubsub#publish-options'"_s);
                         }),
             qPrintable(dave.debugs.join(u'\n')));
    QVERIFY(dave.warnings.contains(u"Device bundle could not be published"_s));
    // The device is stored all the same, for a later load.
    QVERIFY(dave.wait(dave.omemoStorage.allData()).ownDevice);
}

QTEST_GUILESS_MAIN(tst_OmemoProsody)
#include "tst_omemoprosody.moc"
