// SPDX-License-Identifier: LGPL-2.1-or-later
// The OMEMO module against the test Prosody, with an independent OMEMO 2 client (python-omemo
// with twomemo over slixmpp, tests/data/omemo/omemo_peer.py) as the other side.
#include "korvicarbonmanagerv2.h"
#include "korviclient.h"
#include "korviclientextension_p.h"
#include "korvidiscoverymanager.h"
#include "korvielement.h"
#include "korvimammanager.h"
#include "korvimessage.h"
#include "korvimucmanagerv2.h"
#include "korvimucroomv2.h"
#include "korviomemoitems.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemomemorystorage.h"
#include "korviomemotestdevice.h"
#include "korvipresence.h"
#include "korviprosodyserver.h"
#include "korvipubsubmanager.h"
#include "korvipythonpeer.h"
#include "korvirawsession.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"
#include "korvitrustmanager.h"
#include "korvitrustmemorystorage.h"
#include "korviutils.h"

#include <QJsonArray>
#include <QXmlStreamWriter>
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
                             (type == KorviLogger::WarningMessage           ? warnings
                                  : type == KorviLogger::InformationMessage ? information
                                                                            : debugs)
                                 .append(text);
                         });
        QObject::connect(&client, &KorviLoggable::logMessage,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             if (type == KorviLogger::SentMessage
                                 || type == KorviLogger::ReceivedMessage) {
                                 streamLog.append(text);
                             }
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

    // Connects, sets up a new own device and trusts the first key of each contact.
    bool start(const QString &label)
    {
        if (!connect() || !wait(manager->setUp(label))) {
            return false;
        }
        finish(manager->setSecurityPolicy(Korvi::TrustSecurityPolicy::AuthenticatedOnlyAfterFirst));
        return true;
    }

    template<typename T> T wait(KorviTask<T> task)
    {
        const auto result = KorviTest::resultOf(std::move(task));
        [&] { QVERIFY(result.wait(TimeoutMs)); }();
        // Moved out: some results hold the only owner of a stanza.
        return result.finished() ? std::move(**result.value) : T();
    }

    static KorviTask<void> awaitVoid(KorviTask<void> task, std::shared_ptr<bool> done)
    {
        co_await std::move(task);
        *done = true;
    }
    void finish(KorviTask<void> task)
    {
        auto done = std::make_shared<bool>(false);
        awaitVoid(std::move(task), done);
        [&] { QVERIFY(KorviTest::waitUntil([&] { return *done; }, TimeoutMs)); }();
    }

    QString bareJid() const { return configuration.jidBare(); }
    uint32_t deviceId() const { return d->ownDevice.id; }

    KorviConfiguration configuration;
    // Before the client: its destruction may still log.
    QStringList warnings;
    QStringList debugs;
    QStringList information;
    QStringList streamLog;
    QList<KorviMessage> messages;
    KorviTrustMemoryStorage trustStorage;
    KorviOmemoMemoryStorage omemoStorage;
    KorviClient client {KorviClient::NoManagers};
    KorviPubSubManager *pubSub = nullptr;
    KorviOmemoManager *manager = new KorviOmemoManager(&omemoStorage);
    KorviOmemoManagerPrivate *d = KorviOmemoManagerPrivate::get(manager);
};

const auto EchoNs = u"urn:korvi:test:echo"_s;

// Answers requests of its namespace with their payload, in the form they came in; records the
// metadata of each.
class Echo : public KorviClientExtension
{
public:
    bool handleStanza(const QDomElement &element,
                      const std::optional<KorviE2eeMetadata> &e2eeMetadata) override
    {
        const auto [isRequest, tag, ns] = Korvi::Private::checkIsIqRequest(element);
        if (!isRequest || ns != EchoNs) {
            return false;
        }
        metadata.append(e2eeMetadata);
        KorviIq answer(KorviIq::Result);
        if (element.firstChildElement().text() == u"fehler") {
            answer.setType(KorviIq::Error);
            answer.setError(KorviStanza::Error(KorviStanza::Error::Cancel,
                                               KorviStanza::Error::ItemNotFound, u"nicht da"_s));
        } else {
            answer.setExtensions({KorviElement(element.firstChildElement())});
        }
        Korvi::Private::sendIqReply(client(), element.attribute(u"id"_s),
                                    element.attribute(u"from"_s), e2eeMetadata, std::move(answer));
        return true;
    }
    QList<std::optional<KorviE2eeMetadata>> metadata;
};

KorviIq echoRequest(const QString &to, const QString &text)
{
    KorviIq iq;
    iq.setTo(to);
    KorviElement payload;
    payload.setTagName(u"echo"_s);
    payload.setAttribute(u"xmlns"_s, EchoNs);
    payload.setValue(text);
    iq.setExtensions({payload});
    return iq;
}

// The first received message with this body.
const KorviMessage *messageWithBody(const QList<KorviMessage> &messages, const QString &body)
{
    for (const auto &message : messages) {
        if (message.body() == body) {
            return &message;
        }
    }
    return nullptr;
}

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
    void contactDeviceLists();
    void brokenOwnDeviceList();
    void forgedDeviceListEvents();
    void sendingToAnIndependentClient();
    void receivingFromAnIndependentClient();
    void twoKorviClients();
    void archivedMessages();
    void strangerNamingAnotherAccount();
    void offlineMessageKeepsTheServersDelay();
    void contactBundlesAndLists();
    void groupChatInARoom();
    void hostileServerOfTheFederation();

private:
    bool startPeer(KorviTest::PythonPeer &peer, const QString &user, const QString &label = {},
                   const QString &resource = u"peer"_s);
    QStringList omemoNodes(OmemoClient &client);

    KorviTest::ProsodyServer m_server;
};

void tst_OmemoProsody::initTestCase()
{
    m_server.addCertificateName(u"simple.localhost"_s);
    m_server.addVirtualHost(
        u"simple.localhost"_s,
        u"modules_disabled = { \"pep\" }\nmodules_enabled = { \"pep_simple\" }"_s);
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s, u"erin"_s, u"frank"_s, u"grace"_s, u"henry"_s, u"iris"_s,
                            u"jack"_s, u"kate"_s, u"leo"_s, u"mia"_s, u"nora"_s, u"olga"_s, u"pat"_s, u"quinn"_s, u"rita"_s, u"sam"_s, u"tom"_s, u"uma"_s, u"vera"_s}) {
        QVERIFY2(m_server.registerUser(user, password(user)), qPrintable(m_server.errorString()));
    }
    m_server.enableModule(u"mam"_s);
    // Rooms open at once, and show their occupants' accounts.
    m_server.addMucComponent(
        {}, u"    muc_room_locking = false\n    muc_room_default_public_jids = true\n"_s);
    // A server of the federation that stamps any JID of its domain.
    m_server.addExternalComponent(u"evil"_s, u"hostile"_s);
    for (const auto &user : {u"wanda"_s, u"xena"_s, u"yuri"_s}) {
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
                                 const QString &label, const QString &resource)
{
    QStringList arguments {m_server.host(), QString::number(m_server.c2sPort()),
                           user + u'@' + m_server.domain() + u'/' + resource, password(user),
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
    const auto nodes
        = client.wait(client.pubSub->requestNodes(client.bareJid(), KorviDiscoveryManager::Fresh));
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
    bob.send({{u"do"_s, u"omemo-bundle"_s},
              {u"jid"_s, alice.bareJid()},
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
    QCOMPARE(
        devices.value(u"devices"_s).toObject().value(QString::number(alice.deviceId())).toString(),
        u"A"_s);

    // The peer's first message to the account carries a key exchange for the own device.
    bob.send({{u"do"_s, u"omemo-send"_s}, {u"to"_s, alice.bareJid()}, {u"body"_s, u"Hi"_s}});
    const auto sent = bob.take(u"omemo-sent"_s, TimeoutMs);
    QVERIFY2(sent.value(u"errors"_s).toArray().isEmpty(), qPrintable(bob.output()));
    // The own device's keys decrypt it: it is delivered decrypted.
    QVERIFY2(KorviTest::waitUntil(
                 [&] {
                     return std::any_of(alice.messages.cbegin(), alice.messages.cend(),
                                        [](const KorviMessage &m) { return m.body() == u"Hi"; });
                 },
                 TimeoutMs),
             qPrintable(alice.warnings.join(u'\n')));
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
    QVERIFY2(
        std::any_of(
            dave.debugs.cbegin(), dave.debugs.cend(),
            [](const QString &text) {
                return text.contains(
                    u"does not support features 'http://jabber.org/protocol/pubsub#publish-options'"_s);
            }),
        qPrintable(dave.debugs.join(u'\n')));
    QVERIFY(dave.warnings.contains(u"Device bundle could not be published"_s));
    // The device is stored all the same, for a later load.
    QVERIFY(dave.wait(dave.omemoStorage.allData()).ownDevice);
}

// The device lists of another account, fetched and followed, with the independent client as
// that account.
void tst_OmemoProsody::contactDeviceLists()
{
    KorviTest::PythonPeer first;
    QVERIFY2(startPeer(first, u"frank"_s, u"Phone"_s, u"phone"_s), qPrintable(first.output()));
    const auto firstReady = first.events.first();
    const auto firstId = uint32_t(first.waitFor(u"omemo-ready"_s).value(u"deviceId"_s).toInteger());
    const auto frank = u"frank@localhost"_s;

    OmemoClient alice(m_server, u"erin"_s, u"laptop"_s);
    QVERIFY(alice.connect());
    QSignalSpy added(alice.manager, &KorviOmemoManager::deviceAdded);
    QSignalSpy changed(alice.manager, &KorviOmemoManager::deviceChanged);
    auto results = alice.wait(alice.manager->requestDeviceLists({frank}));
    QVERIFY(std::holds_alternative<Korvi::Success>(results.first().result));
    QCOMPARE(added.size(), 1);
    QCOMPARE(added.first().at(1).value<uint32_t>(), firstId);
    QCOMPARE(alice.d->devices.value(frank).value(firstId).label, u"Phone"_s);
    Q_UNUSED(firstReady);

    // Subscribed, a second device of the account shows up through the notification.
    results = alice.wait(alice.manager->subscribeToDeviceLists({frank}));
    QVERIFY(std::holds_alternative<Korvi::Success>(results.first().result));
    {
        KorviTest::PythonPeer second;
        QVERIFY2(startPeer(second, u"frank"_s, u"Second"_s, u"second"_s),
                 qPrintable(second.output()));
        const auto secondId
            = uint32_t(second.waitFor(u"omemo-ready"_s).value(u"deviceId"_s).toInteger());
        QVERIFY(KorviTest::waitUntil(
            [&] { return alice.d->devices.value(frank).contains(secondId); }, TimeoutMs));
        QVERIFY(KorviTest::waitUntil([&] { return added.size() == 2; }, TimeoutMs));
        QCOMPARE(added.last().at(1).value<uint32_t>(), secondId);
        second.send({{u"do"_s, u"quit"_s}});
        QVERIFY(second.waitForFinished());

        // A label change.
        first.send({{u"do"_s, u"omemo-label"_s}, {u"label"_s, u"Old phone"_s}});
        QVERIFY(!first.take(u"labelled"_s, TimeoutMs).isEmpty());
        QVERIFY(KorviTest::waitUntil([&] { return !changed.isEmpty(); }, TimeoutMs));
        QCOMPARE(alice.d->devices.value(frank).value(firstId).label, u"Old phone"_s);

        // The second device drops out of the list: it is marked, and a second such list does not
        // move the mark.
        const auto onlyFirst = u"<devices xmlns='urn:xmpp:omemo:2'><device id='%1' label='Old "
                               "phone'/></devices>"_s.arg(firstId);
        first.send({{u"do"_s, u"publish"_s},
                    {u"service"_s, frank},
                    {u"node"_s, u"urn:xmpp:omemo:2:devices"_s},
                    {u"id"_s, u"current"_s},
                    {u"payload"_s, onlyFirst}});
        QVERIFY(!first.take(u"published"_s, TimeoutMs).isEmpty());
        QVERIFY(KorviTest::waitUntil(
            [&] { return !alice.d->devices.value(frank).value(secondId).removalDate.isNull(); },
            TimeoutMs));
        const auto marked = alice.d->devices.value(frank).value(secondId).removalDate;
        QTest::qWait(1100);
        first.send({{u"do"_s, u"publish"_s},
                    {u"service"_s, frank},
                    {u"node"_s, u"urn:xmpp:omemo:2:devices"_s},
                    {u"id"_s, u"current"_s},
                    {u"payload"_s, onlyFirst}});
        QVERIFY(!first.take(u"published"_s, TimeoutMs).isEmpty());
        QTest::qWait(500);
        QCOMPARE(alice.d->devices.value(frank).value(secondId).removalDate, marked);
        QVERIFY(alice.d->devices.value(frank).value(firstId).removalDate.isNull());
    }

    // The bundle twomemo wrote.
    const auto bundle = alice.wait(alice.d->requestDeviceBundle(frank, firstId));
    QVERIFY(bundle);
    first.send({{u"do"_s, u"omemo-bundle"_s}, {u"jid"_s, frank}, {u"deviceId"_s, qint64(firstId)}});
    const auto twomemoReading = first.take(u"bundle"_s, TimeoutMs);
    QCOMPARE(bundle->publicIdentityKey(),
             QByteArray::fromBase64(twomemoReading.value(u"ik"_s).toString().toLatin1()));
    QCOMPARE(qint64(bundle->signedPublicPreKeyId()), twomemoReading.value(u"spkId"_s).toInteger());
    QCOMPARE(bundle->publicPreKeys().size(), twomemoReading.value(u"preKeys"_s).toInt());
    QVERIFY(!bundle->publicPreKeys().isEmpty());

    // Removing the contact ends the subscription and forgets the devices and their keys.
    const auto subscriptionsQuery = u"<pubsub xmlns='http://jabber.org/protocol/pubsub#owner'>"
                                    "<subscriptions node='urn:xmpp:omemo:2:devices'/></pubsub>"_s;
    const auto subscribers = [&] {
        first.send({{u"do"_s, u"iq"_s}, {u"type"_s, u"get"_s}, {u"payload"_s, subscriptionsQuery}});
        return first.take(u"reply"_s, TimeoutMs).value(u"xml"_s).toString();
    };
    QVERIFY2(subscribers().contains(alice.configuration.jid()), qPrintable(first.output()));
    alice.trustStorage.addKeys(u"urn:xmpp:omemo:2"_s, frank, {"frank-key"_ba},
                               Korvi::TrustLevel::Authenticated);
    QVERIFY(std::holds_alternative<Korvi::Success>(
        alice.wait(alice.manager->removeContactDevices(frank))));
    QVERIFY(!alice.d->devices.contains(frank));
    QVERIFY(!subscribers().contains(alice.configuration.jid()));
    QVERIFY(alice.wait(alice.trustStorage.keys(u"urn:xmpp:omemo:2"_s, {frank}, {})).isEmpty());

    // Subscribed again, the deletion of the account's node marks its devices.
    alice.wait(alice.manager->subscribeToDeviceLists({frank}));
    QVERIFY(alice.d->devices.value(frank).value(firstId).removalDate.isNull());
    first.send({{u"do"_s, u"iq"_s},
                {u"type"_s, u"set"_s},
                {u"payload"_s,
                 u"<pubsub xmlns='http://jabber.org/protocol/pubsub#owner'>"
                 "<delete node='urn:xmpp:omemo:2:devices'/></pubsub>"_s}});
    QVERIFY(KorviTest::waitUntil(
        [&] { return !alice.d->devices.value(frank).value(firstId).removalDate.isNull(); },
        TimeoutMs));
    QVERIFY(alice.d->devices.value(frank).contains(firstId));
}

// Another client of the own account breaks the own device list: the node is deleted and the own
// device published again; also when that client deleted the node itself.
void tst_OmemoProsody::brokenOwnDeviceList()
{
    OmemoClient grace(m_server, u"grace"_s, u"laptop"_s);
    QVERIFY(grace.connect());
    QVERIFY(grace.wait(grace.manager->setUp(u"Laptop"_s)));
    const auto ownEntry = QString::number(grace.deviceId());

    KorviTest::PythonPeer other;
    QVERIFY(m_server.startSlixmppPeer(other, u"grace@localhost/tool"_s, password(u"grace"_s),
                                      {u"xep_0060"_s}));
    QVERIFY(!other.waitFor(u"ready"_s, TimeoutMs).isEmpty());
    const auto listOnService = [&] {
        other.send({{u"do"_s, u"iq"_s},
                    {u"type"_s, u"get"_s},
                    {u"payload"_s,
                     u"<pubsub xmlns='http://jabber.org/protocol/pubsub'><items "
                     "node='urn:xmpp:omemo:2:devices'/></pubsub>"_s}});
        return other.take(u"reply"_s, TimeoutMs).value(u"xml"_s).toString();
    };
    const auto repaired = [&] {
        const auto xml = listOnService();
        return xml.contains(u"id=\"current\""_s) && xml.contains(u"id=\"%1\""_s.arg(ownEntry));
    };

    other.send(
        {{u"do"_s, u"publish"_s},
         {u"service"_s, u"grace@localhost"_s},
         {u"node"_s, u"urn:xmpp:omemo:2:devices"_s},
         {u"id"_s, u"broken"_s},
         {u"payload"_s, u"<devices xmlns='urn:xmpp:omemo:2'><device id='77'/></devices>"_s}});
    QVERIFY(!other.take(u"published"_s, TimeoutMs).isEmpty());
    QVERIFY2(KorviTest::waitUntil(repaired, TimeoutMs), qPrintable(grace.warnings.join(u'\n')));
    QVERIFY(!listOnService().contains(u"broken"_s));

    other.send({{u"do"_s, u"iq"_s},
                {u"type"_s, u"set"_s},
                {u"payload"_s,
                 u"<pubsub xmlns='http://jabber.org/protocol/pubsub#owner'>"
                 "<delete node='urn:xmpp:omemo:2:devices'/></pubsub>"_s}});
    QVERIFY(!other.take(u"reply"_s, TimeoutMs).isEmpty());
    QVERIFY2(KorviTest::waitUntil(repaired, TimeoutMs), qPrintable(grace.warnings.join(u'\n')));
}

// A device list "event" sent by a client from its full JID is no notification: nothing of it is
// merged, neither for another account nor for a second resource of a contact.
void tst_OmemoProsody::forgedDeviceListEvents()
{
    OmemoClient erin(m_server, u"erin"_s, u"tablet"_s);
    QVERIFY(erin.connect());
    KorviTest::PythonPeer forger;
    QVERIFY(m_server.startSlixmppPeer(forger, u"carol@localhost/forge"_s, password(u"carol"_s)));
    QVERIFY(!forger.waitFor(u"ready"_s, TimeoutMs).isEmpty());
    const auto forged = u"<message to='%1'><event xmlns='http://jabber.org/protocol/pubsub#event'>"
                        "<items node='urn:xmpp:omemo:2:devices'><item id='current'><devices "
                        "xmlns='urn:xmpp:omemo:2'><device id='666'/></devices></item></items>"
                        "</event></message>"_s;
    forger.send({{u"do"_s, u"raw"_s}, {u"xml"_s, forged.arg(erin.configuration.jid())}});
    forger.send({{u"do"_s, u"raw"_s}, {u"xml"_s, forged.arg(erin.bareJid())}});
    QVERIFY(KorviTest::waitUntil([&] { return erin.messages.size() >= 2; }, TimeoutMs));
    for (auto it = erin.d->devices.cbegin(); it != erin.d->devices.cend(); ++it) {
        QVERIFY2(!it->contains(666), qPrintable(it.key()));
    }
}


// Korvi encrypts for the independent client, which decrypts and checks the SCE affixes; a
// distrusted key gets nothing, and the security policy decides what a new key becomes.
void tst_OmemoProsody::sendingToAnIndependentClient()
{
    KorviTest::PythonPeer peer;
    QVERIFY2(startPeer(peer, u"henry"_s), qPrintable(peer.output()));
    const auto henry = u"henry@localhost"_s;
    const auto peerId = uint32_t(peer.waitFor(u"omemo-ready"_s).value(u"deviceId"_s).toInteger());

    OmemoClient korvi(m_server, u"iris"_s, u"laptop"_s);
    QVERIFY(korvi.start(u"K"_s));
    QVERIFY(std::holds_alternative<Korvi::Success>(
        korvi.wait(korvi.manager->requestDeviceLists({henry})).first().result));
    korvi.debugs.clear();

    const auto text = u"Grüße <b>&amp;</b> \"✓\" ' ]]>"_s;
    KorviMessage message;
    message.setTo(henry);
    message.setType(KorviMessage::Chat);
    message.setBody(text);
    auto sent = korvi.wait(korvi.client.sendSensitive(std::move(message)));
    QVERIFY2(std::holds_alternative<Korvi::SendSuccess>(sent),
             qPrintable(korvi.warnings.join(u'\n')));
    auto received = peer.take(u"omemo-message"_s, TimeoutMs);
    QVERIFY2(!received.isEmpty(), qPrintable(peer.output()));
    QCOMPARE(received.value(u"body"_s).toString(), text);
    const auto affixes = received.value(u"affixes"_s).toObject();
    QCOMPARE(affixes.value(u"from"_s).toString(), korvi.bareJid());
    QCOMPARE(affixes.value(u"to"_s).toString(), henry);
    QVERIFY(!affixes.value(u"time"_s).toString().isEmpty());
    QCOMPARE(received.value(u"fallback"_s).toString(),
             u"This message is encrypted with OMEMO 2 but could not be decrypted"_s);
    QCOMPARE(uint32_t(received.value(u"senderDeviceId"_s).toInteger()), korvi.deviceId());
    const auto peerKey = korvi.d->devices.value(henry).value(peerId).keyId;
    QCOMPARE(korvi.wait(korvi.manager->trustLevel(henry, peerKey)),
             Korvi::TrustLevel::AutomaticallyTrusted);

    // A chat state alone: the OMEMO element, no fallback body.
    KorviMessage state;
    state.setTo(henry);
    state.setType(KorviMessage::Chat);
    state.setState(KorviMessage::Composing);
    sent = korvi.wait(korvi.client.sendSensitive(std::move(state)));
    QVERIFY(std::holds_alternative<Korvi::SendSuccess>(sent));
    received = peer.take(u"omemo-message"_s, TimeoutMs);
    QVERIFY2(!received.isEmpty(), qPrintable(peer.output()));
    QVERIFY(received.value(u"fallback"_s).isNull()
            || received.value(u"fallback"_s).toString().isEmpty());
    QVERIFY(received.value(u"content"_s).toString().contains(u"composing"_s));

    // Neither the plain text nor key material reaches any log.
    for (const auto &line : std::as_const(korvi.debugs) + korvi.warnings + korvi.streamLog) {
        QVERIFY2(!line.contains(u"Grüße"_s) && !line.contains(u"&amp;lt;b"_s), qPrintable(line));
    }
    QVERIFY(!korvi.streamLog.isEmpty());

    // The peer's answer arrives decrypted through the message hook, with its metadata.
    peer.send({{u"do"_s, u"omemo-send"_s}, {u"to"_s, korvi.bareJid()}, {u"body"_s, u"Antwort"_s}});
    QVERIFY(!peer.take(u"omemo-sent"_s, TimeoutMs).isEmpty());
    const auto answer = [&] {
        return std::find_if(korvi.messages.cbegin(), korvi.messages.cend(),
                            [](const KorviMessage &m) { return m.body() == u"Antwort"; });
    };
    QVERIFY2(KorviTest::waitUntil([&] { return answer() != korvi.messages.cend(); }, TimeoutMs),
             qPrintable(korvi.warnings.join(u'\n')));
    QVERIFY(!answer()->omemoElement());
    QVERIFY(answer()->e2eeMetadata());
    QCOMPARE(answer()->e2eeMetadata()->senderKey(), peerKey);
    QCOMPARE(answer()->e2eeMetadata()->encryption(), Korvi::EncryptionMethod::Omemo2);
    QVERIFY(answer()->e2eeMetadata()->sceTimestamp().isValid());
    QVERIFY(answer()->fallbackMarkers().isEmpty());

    // A distrusted key: nothing is sent.
    korvi.debugs.clear();
    korvi.finish(korvi.manager->setTrustLevel({{henry, peerKey}},
                                                   Korvi::TrustLevel::ManuallyDistrusted));
    KorviMessage refused;
    refused.setTo(henry);
    refused.setBody(u"secret"_s);
    sent = korvi.wait(korvi.client.sendSensitive(std::move(refused)));
    const auto *error = std::get_if<KorviError>(&sent);
    QVERIFY(error);
    QCOMPARE(error->description,
             u"OMEMO element could not be created: the device of henry@localhost is distrusted "
             "(trust its keys with KorviOmemoManager::setTrustLevel())"_s);
    QCOMPARE(error->value<Korvi::SendError>(), Korvi::SendError::EncryptionError);
    QVERIFY(korvi.debugs.contains(u"OMEMO envelope could not be created for JID '"_s + henry
                                  + u"' and device ID '"_s + QString::number(peerId)
                                  + u"' because the device's key has an unaccepted trust level "
                                    "'4'"_s));
    QVERIFY(peer.take(u"omemo-message"_s, 2'000).isEmpty());

    // Without a security policy a new key is distrusted and gets no session.
    OmemoClient cautious(m_server, u"iris"_s, u"phone"_s);
    QVERIFY(cautious.connect());
    QVERIFY(cautious.wait(cautious.manager->setUp(u"C"_s)));
    QVERIFY(std::holds_alternative<Korvi::Success>(
        cautious.wait(cautious.manager->requestDeviceLists({henry})).first().result));
    KorviMessage unsent;
    unsent.setTo(henry);
    unsent.setBody(u"secret"_s);
    sent = cautious.wait(cautious.client.sendSensitive(std::move(unsent)));
    QVERIFY(std::holds_alternative<KorviError>(sent));
    QCOMPARE(std::get<KorviError>(sent).description,
             u"OMEMO element could not be created: the device of henry@localhost is distrusted "
             "(policy NoPolicy: new keys are distrusted until KorviOmemoManager::setTrustLevel() "
             "trusts them or KorviOmemoManager::setSecurityPolicy() sets another policy)"_s);
    QCOMPARE(cautious.wait(cautious.manager->trustLevel(henry, peerKey)),
             Korvi::TrustLevel::AutomaticallyDistrusted);
    QVERIFY(cautious.d->devices.value(henry).value(peerId).session.isEmpty());
    peer.send({{u"do"_s, u"quit"_s}});
    QVERIFY(peer.waitForFinished());
}

// The independent client sends first: its key exchange is decrypted and delivered with its
// metadata and answered; every 54th stanza without an answer is answered with an empty message;
// a distrusted key's messages arrive only in their public form.
void tst_OmemoProsody::receivingFromAnIndependentClient()
{
    KorviTest::PythonPeer peer;
    QVERIFY2(startPeer(peer, u"jack"_s), qPrintable(peer.output()));
    const auto jack = u"jack@localhost"_s;
    const auto peerId = uint32_t(peer.waitFor(u"omemo-ready"_s).value(u"deviceId"_s).toInteger());
    peer.send({{u"do"_s, u"omemo-bundle"_s}, {u"jid"_s, jack}, {u"deviceId"_s, qint64(peerId)}});
    const auto peerKey = QByteArray::fromBase64(
        peer.take(u"bundle"_s, TimeoutMs).value(u"ik"_s).toString().toLatin1());
    QVERIFY(!peerKey.isEmpty());

    OmemoClient korvi(m_server, u"kate"_s, u"laptop"_s);
    QVERIFY(korvi.start(u"K"_s));
    const auto emptyMessages = [&] {
        return std::count_if(peer.events.cbegin(), peer.events.cend(), [](const QJsonObject &e) {
            return e.value(u"event"_s).toString() == u"omemo-message" && e.value(u"empty"_s).toBool();
        });
    };

    peer.send({{u"do"_s, u"omemo-refresh"_s}, {u"jid"_s, korvi.bareJid()}});
    QVERIFY(!peer.take(u"devices"_s, TimeoutMs).isEmpty());

    // The peer's key exchange, delivered decrypted with its metadata.
    peer.send({{u"do"_s, u"omemo-send"_s}, {u"to"_s, korvi.bareJid()}, {u"body"_s, u"Erste"_s}});
    QVERIFY2(KorviTest::waitUntil([&] { return messageWithBody(korvi.messages, u"Erste"_s); },
                                  TimeoutMs),
             qPrintable(korvi.warnings.join(u'\n') + peer.output()));
    const auto first = *messageWithBody(korvi.messages, u"Erste"_s);
    QVERIFY(!first.omemoElement());
    QVERIFY(first.e2eeFallbackBody().isEmpty());
    QVERIFY(first.fallbackMarkers().isEmpty());
    QCOMPARE(first.e2eeMetadata()->encryption(), Korvi::EncryptionMethod::Omemo2);
    QCOMPARE(first.e2eeMetadata()->senderKey(), peerKey);
    QVERIFY(qAbs(first.e2eeMetadata()->sceTimestamp().secsTo(QDateTime::currentDateTimeUtc()))
            < 120);
    // The key got its decision before the message was delivered.
    QCOMPARE(korvi.wait(korvi.manager->trustLevel(jack, peerKey)),
             Korvi::TrustLevel::AutomaticallyTrusted);
    // The key exchange is answered with an empty message, which completes the peer's session.
    QVERIFY2(KorviTest::waitUntil([&] { return emptyMessages() == 1; }, TimeoutMs),
             qPrintable(peer.output()));

    // The answer decrypts at the peer with correct affixes.
    KorviMessage answer;
    answer.setTo(jack);
    answer.setType(KorviMessage::Chat);
    answer.setBody(u"Zweite"_s);
    QVERIFY(std::holds_alternative<Korvi::SendSuccess>(
        korvi.wait(korvi.client.sendSensitive(std::move(answer)))));
    const auto received = peer.take(u"omemo-message"_s, TimeoutMs, [](const QJsonObject &e) {
        return e.value(u"body"_s).toString() == u"Zweite";
    });
    QVERIFY2(!received.isEmpty(), qPrintable(peer.output()));
    QCOMPARE(received.value(u"affixes"_s).toObject().value(u"from"_s).toString(),
             korvi.bareJid());
    QCOMPARE(received.value(u"affixes"_s).toObject().value(u"to"_s).toString(), jack);

    // 60 messages without an answer: the 54th is answered with an empty message.
    for (int i = 1; i <= 60; ++i) {
        const auto body = u"Nummer %1"_s.arg(i);
        peer.send({{u"do"_s, u"omemo-send"_s}, {u"to"_s, korvi.bareJid()}, {u"body"_s, body}});
        QVERIFY2(KorviTest::waitUntil([&] { return messageWithBody(korvi.messages, body); },
                                      TimeoutMs),
                 qPrintable(korvi.warnings.join(u'\n')));
        if (i == 53) {
            QCOMPARE(korvi.d->devices.value(jack).value(peerId).unansweredReceivedCount, 53);
            QCOMPARE(emptyMessages(), 1);
        }
    }
    QVERIFY2(KorviTest::waitUntil([&] { return emptyMessages() == 2; }, TimeoutMs),
             qPrintable(peer.output()));
    QCOMPARE(korvi.d->devices.value(jack).value(peerId).unansweredReceivedCount, 6);
    QCOMPARE(emptyMessages(), 2);
    QVERIFY2(korvi.warnings.isEmpty(), qPrintable(korvi.warnings.join(u'\n')));

    // A distrusted key: the message arrives only as it came, with its fallback body.
    korvi.finish(korvi.manager->setTrustLevel({{jack, peerKey}},
                                              Korvi::TrustLevel::ManuallyDistrusted));
    korvi.messages.clear();
    peer.send({{u"do"_s, u"omemo-send"_s}, {u"to"_s, korvi.bareJid()}, {u"body"_s, u"Geheim"_s}});
    QVERIFY(KorviTest::waitUntil([&] { return !korvi.messages.isEmpty(); }, TimeoutMs));
    const auto refused = korvi.messages.first();
    QVERIFY(refused.omemoElement());
    QVERIFY(refused.body().isEmpty());
    QVERIFY(!refused.e2eeMetadata());
    QCOMPARE(refused.e2eeFallbackBody(), u"This message is encrypted with OMEMO 2"_s);
    QVERIFY(korvi.warnings.contains(u"Stanza from JID 'jack@localhost' and device ID '%1' is not "
                                    "delivered because its key is distrusted"_s.arg(peerId)));
    for (const auto &line : std::as_const(korvi.debugs) + korvi.warnings) {
        QVERIFY2(!line.contains(u"Geheim"_s), qPrintable(line));
    }
    peer.send({{u"do"_s, u"quit"_s}});
    QVERIFY(peer.waitForFinished());
}

// Two Korvi clients of two accounts, and two devices of one of them with carbons: messages and
// encrypted IQ requests both ways; a request that cannot be decrypted is answered with
// not-acceptable.
void tst_OmemoProsody::twoKorviClients()
{
    OmemoClient laptop(m_server, u"leo"_s, u"laptop"_s);
    OmemoClient phone(m_server, u"leo"_s, u"phone"_s);
    OmemoClient mia(m_server, u"mia"_s, u"desk"_s);
    phone.client.addExtension(new KorviCarbonManagerV2);
    auto *echo = new Echo;
    mia.client.addExtension(echo);
    for (auto *side : {&laptop, &phone, &mia}) {
        QVERIFY(side->start(side->configuration.resource()));
    }
    const auto leo = laptop.bareJid();
    const auto miaJid = mia.bareJid();
    // Each knows the other account's devices and the own account's other device.
    QVERIFY(std::holds_alternative<Korvi::Success>(
        laptop.wait(laptop.manager->subscribeToDeviceLists({miaJid})).first().result));
    QVERIFY(std::holds_alternative<Korvi::Success>(
        mia.wait(mia.manager->subscribeToDeviceLists({leo})).first().result));
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return laptop.d->devices.value(leo).contains(phone.deviceId())
                && mia.d->devices.value(leo).size() == 2;
        },
        TimeoutMs));

    // Leo's laptop to Mia: she reads it, his phone reads the carbon copy.
    KorviMessage message;
    message.setTo(miaJid);
    message.setType(KorviMessage::Chat);
    message.setBody(u"Hallo Mia"_s);
    QVERIFY2(std::holds_alternative<Korvi::SendSuccess>(
                 laptop.wait(laptop.client.sendSensitive(std::move(message)))),
             qPrintable(laptop.warnings.join(u'\n')));
    QVERIFY2(KorviTest::waitUntil(
                 [&] {
                     return messageWithBody(mia.messages, u"Hallo Mia"_s)
                         && messageWithBody(phone.messages, u"Hallo Mia"_s);
                 },
                 TimeoutMs),
             qPrintable(mia.warnings.join(u'\n') + phone.warnings.join(u'\n')));
    const auto laptopKey = laptop.manager->ownDevice().keyId();
    for (auto *side : {&mia, &phone}) {
        const auto *copy = messageWithBody(side->messages, u"Hallo Mia"_s);
        QCOMPARE(copy->e2eeMetadata()->senderKey(), laptopKey);
        QVERIFY(copy->e2eeFallbackBody().isEmpty());
        QVERIFY(!copy->omemoElement());
    }
    QVERIFY(messageWithBody(phone.messages, u"Hallo Mia"_s)->isCarbonForwarded());

    // Mia's answer to the laptop reaches the phone as a received carbon copy.
    KorviMessage reply;
    reply.setTo(laptop.client.configuration().jid());
    reply.setType(KorviMessage::Chat);
    reply.setBody(u"Hallo Leo"_s);
    QVERIFY(std::holds_alternative<Korvi::SendSuccess>(
        mia.wait(mia.client.sendSensitive(std::move(reply)))));
    QVERIFY2(KorviTest::waitUntil(
                 [&] {
                     return messageWithBody(laptop.messages, u"Hallo Leo"_s)
                         && messageWithBody(phone.messages, u"Hallo Leo"_s);
                 },
                 TimeoutMs),
             qPrintable(laptop.warnings.join(u'\n') + phone.warnings.join(u'\n')));
    QCOMPARE(messageWithBody(phone.messages, u"Hallo Leo"_s)->e2eeMetadata()->senderKey(),
             mia.manager->ownDevice().keyId());

    // An encrypted request, answered encrypted.
    const auto answered = laptop.wait(laptop.client.sendSensitiveIq(
        echoRequest(mia.client.configuration().jid(), u"verschlüsselt"_s)));
    const auto *element = std::get_if<QDomElement>(&answered);
    QVERIFY2(element, qPrintable(laptop.warnings.join(u'\n') + mia.warnings.join(u'\n')));
    QCOMPARE(element->attribute(u"type"_s), u"result"_s);
    QCOMPARE(element->firstChildElement(u"echo"_s).text(), u"verschlüsselt"_s);
    QCOMPARE(echo->metadata.size(), 1);
    QCOMPARE(echo->metadata.first()->senderKey(), laptopKey);

    // An encrypted error answer carries its error inside the envelope.
    const auto failed = laptop.wait(laptop.client.sendSensitiveIq(
        echoRequest(mia.client.configuration().jid(), u"fehler"_s)));
    const auto *encryptedError = std::get_if<KorviError>(&failed);
    QVERIFY(encryptedError);
    const auto openedError = encryptedError->value<KorviStanza::Error>();
    QVERIFY2(openedError, qPrintable(encryptedError->description));
    QCOMPARE(openedError->type(), KorviStanza::Error::Cancel);
    QCOMPARE(openedError->condition(), KorviStanza::Error::ItemNotFound);
    QCOMPARE(openedError->text(), u"nicht da"_s);
    QCOMPARE(echo->metadata.size(), 2);

    // Mia has lost her session with the laptop: the next request cannot be decrypted, and her
    // answer in the clear is refused, as anyone could have sent it.
    mia.d->devices[leo][laptop.deviceId()].session.clear();
    const auto refused = laptop.wait(laptop.client.sendSensitiveIq(
        echoRequest(mia.client.configuration().jid(), u"verloren"_s)));
    const auto *error = std::get_if<KorviError>(&refused);
    QVERIFY(error);
    QCOMPARE(error->description, u"The response to an encrypted IQ request was not encrypted."_s);
    QCOMPARE(error->value<Korvi::SendError>(), Korvi::SendError::EncryptionError);
    QCOMPARE(echo->metadata.size(), 2);
    QVERIFY(mia.warnings.contains(u"Could not decrypt incoming OMEMO IQ."_s));
    // Mia built a new session, announced by an empty message: the next request gets through.
    QVERIFY(KorviTest::waitUntil(
        [&] { return !mia.d->devices.value(leo).value(laptop.deviceId()).session.isEmpty(); },
        TimeoutMs));
}

// A message that a device of the account missed is decrypted when the device reads it from the
// archive.
void tst_OmemoProsody::archivedMessages()
{
    OmemoClient phone(m_server, u"olga"_s, u"phone"_s);
    auto *mam = new KorviMamManager;
    phone.client.addExtension(mam);
    QVERIFY(phone.start(u"Phone"_s));
    // The account stays online on another resource without OMEMO, so the message is not kept
    // for the phone.
    OmemoClient desk(m_server, u"olga"_s, u"desk"_s);
    QVERIFY(desk.connect());
    phone.client.disconnectFromServer();
    QVERIFY(KorviTest::waitUntil([&] { return !phone.client.isConnected(); }, TimeoutMs));

    OmemoClient nora(m_server, u"nora"_s, u"laptop"_s);
    QVERIFY(nora.start(u"N"_s));
    QVERIFY(std::holds_alternative<Korvi::Success>(
        nora.wait(nora.manager->requestDeviceLists({phone.bareJid()})).first().result));
    const auto before = QDateTime::currentDateTimeUtc().addSecs(-5);
    KorviMessage message;
    message.setTo(phone.bareJid());
    message.setType(KorviMessage::Chat);
    message.setBody(u"Archiviert"_s);
    QVERIFY2(std::holds_alternative<Korvi::SendSuccess>(
                 nora.wait(nora.client.sendSensitive(std::move(message)))),
             qPrintable(nora.warnings.join(u'\n')));
    // The desk has it only in its public form.
    QVERIFY(KorviTest::waitUntil([&] { return !desk.messages.isEmpty(); }, TimeoutMs));
    QVERIFY(desk.messages.first().omemoElement());

    QVERIFY(phone.connect());
    const auto retrieved =
        phone.wait(mam->retrieveMessages({}, {}, nora.bareJid(), before));
    const auto *page = std::get_if<KorviMamManager::RetrievedMessages>(&retrieved);
    QVERIFY(page);
    QCOMPARE(page->messages.size(), 1);
    const auto &archived = page->messages.first();
    QVERIFY2(!archived.omemoElement(), qPrintable(phone.warnings.join(u'\n')));
    QCOMPARE(archived.body(), u"Archiviert"_s);
    QVERIFY(archived.e2eeFallbackBody().isEmpty());
    QCOMPARE(archived.e2eeMetadata()->senderKey(), nora.manager->ownDevice().keyId());
    QVERIFY(archived.stamp().isValid());
}

// A stranger cannot steer the module: a stanza that does not decrypt subscribes to nothing; a
// chat message that names another account as its MIX participant files nothing under that
// account and is delivered as the sender's, whose device list is then subscribed to.
void tst_OmemoProsody::strangerNamingAnotherAccount()
{
    KorviTest::PythonPeer peer;
    QVERIFY2(startPeer(peer, u"pat"_s), qPrintable(peer.output()));
    const auto pat = u"pat@localhost"_s;
    const auto rita = u"rita@localhost"_s;
    const auto peerId = uint32_t(peer.waitFor(u"omemo-ready"_s).value(u"deviceId"_s).toInteger());
    OmemoClient korvi(m_server, u"quinn"_s, u"laptop"_s);
    QVERIFY(korvi.start(u"K"_s));
    const auto subscriptionsTo = [&](const QString &jid) {
        return std::count_if(korvi.streamLog.cbegin(), korvi.streamLog.cend(),
                             [&](const QString &line) {
                                 return line.contains(u"<subscribe"_s)
                                     && (line.contains(u"to=\"%1\""_s.arg(jid))
                                         || line.contains(u"to='%1'"_s.arg(jid)));
                             });
    };

    peer.send({{u"do"_s, u"raw"_s},
               {u"xml"_s,
                u"<message xmlns='jabber:client' to='%1' type='chat' id='forged'><encrypted "
                "xmlns='urn:xmpp:omemo:2'><header sid='4711'><keys jid='%2'><key rid='%3'>"
                "AAAA</key></keys></header><payload>AAAA</payload></encrypted></message>"_s
                    .arg(korvi.configuration.jid(), korvi.bareJid())
                    .arg(korvi.deviceId())}});
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return std::any_of(korvi.messages.cbegin(), korvi.messages.cend(),
                               [](const KorviMessage &m) { return m.id() == u"forged"; });
        },
        TimeoutMs));
    QCOMPARE(subscriptionsTo(pat), 0);

    peer.send({{u"do"_s, u"omemo-refresh"_s}, {u"jid"_s, korvi.bareJid()}});
    QVERIFY(!peer.take(u"devices"_s, TimeoutMs).isEmpty());
    peer.send({{u"do"_s, u"omemo-send"_s},
               {u"to"_s, korvi.bareJid()},
               {u"body"_s, u"Ich bin Rita"_s},
               {u"mixJid"_s, rita}});
    QVERIFY2(KorviTest::waitUntil([&] { return messageWithBody(korvi.messages, u"Ich bin Rita"_s); },
                                  TimeoutMs),
             qPrintable(korvi.warnings.join(u'\n') + peer.output()));
    const auto message = *messageWithBody(korvi.messages, u"Ich bin Rita"_s);
    QCOMPARE(KorviUtils::jidToBareJid(message.from()), pat);
    QVERIFY(korvi.d->devices.value(rita).isEmpty());
    QVERIFY(korvi.d->devices.value(pat).contains(peerId));
    QVERIFY(korvi.wait(korvi.manager->keys({rita})).isEmpty());
    QVERIFY(!korvi.wait(korvi.manager->keys({pat})).value(pat).isEmpty());
    QVERIFY(KorviTest::waitUntil([&] { return subscriptionsTo(pat) == 1; }, TimeoutMs));
    QCOMPARE(subscriptionsTo(rita), 0);
    peer.send({{u"do"_s, u"quit"_s}});
    QVERIFY(peer.waitForFinished());
}

// A message that the server held while the account was offline is delivered decrypted with the
// server's delay.
void tst_OmemoProsody::offlineMessageKeepsTheServersDelay()
{
    KorviTest::PythonPeer peer;
    QVERIFY2(startPeer(peer, u"tom"_s), qPrintable(peer.output()));
    OmemoClient korvi(m_server, u"sam"_s, u"laptop"_s);
    QVERIFY(korvi.start(u"K"_s));
    peer.send({{u"do"_s, u"omemo-refresh"_s}, {u"jid"_s, korvi.bareJid()}});
    QVERIFY(!peer.take(u"devices"_s, TimeoutMs).isEmpty());
    korvi.client.disconnectFromServer();
    QVERIFY(KorviTest::waitUntil([&] { return !korvi.client.isConnected(); }, TimeoutMs));

    const auto before = QDateTime::currentDateTimeUtc().addSecs(-2);
    peer.send({{u"do"_s, u"omemo-send"_s}, {u"to"_s, korvi.bareJid()}, {u"body"_s, u"Gehalten"_s}});
    QVERIFY(!peer.take(u"omemo-sent"_s, TimeoutMs).isEmpty());
    QTest::qWait(1500);
    QVERIFY(korvi.connect());
    QVERIFY2(KorviTest::waitUntil([&] { return messageWithBody(korvi.messages, u"Gehalten"_s); },
                                  TimeoutMs),
             qPrintable(korvi.warnings.join(u'\n') + peer.output()));
    const auto held = *messageWithBody(korvi.messages, u"Gehalten"_s);
    QVERIFY(held.e2eeMetadata());
    QVERIFY(held.stamp().isValid());
    QVERIFY(held.stamp() >= before);
    QVERIFY(held.stamp() < QDateTime::currentDateTimeUtc().addSecs(-1));
    peer.send({{u"do"_s, u"quit"_s}});
    QVERIFY(peer.waitForFinished());
}

// A contact's bundle replaced by one with another identity key pins nothing: the message fails,
// no key is kept, and once the genuine bundle is back the message reaches the device. However
// many device lists a contact publishes, its devices stay within maximumDevicesPerJid().
void tst_OmemoProsody::contactBundlesAndLists()
{
    KorviTest::PythonPeer peer;
    QVERIFY2(startPeer(peer, u"uma"_s), qPrintable(peer.output()));
    const auto uma = u"uma@localhost"_s;
    const auto peerId = uint32_t(peer.waitFor(u"omemo-ready"_s).value(u"deviceId"_s).toInteger());
    OmemoClient korvi(m_server, u"vera"_s, u"laptop"_s);
    QVERIFY(korvi.start(u"K"_s));
    QVERIFY(std::holds_alternative<Korvi::Success>(
        korvi.wait(korvi.manager->requestDeviceLists({uma})).first().result));

    const auto fetched = korvi.wait(korvi.pubSub->requestItems<KorviOmemoDeviceBundleItem>(
        uma, Bundles, {QString::number(peerId)}));
    const auto *items = std::get_if<KorviPubSubManager::Items<KorviOmemoDeviceBundleItem>>(&fetched);
    QVERIFY(items && items->items.size() == 1);
    const auto genuine = items->items.first().deviceBundle();
    const auto bundleXml = [](const KorviOmemoDeviceBundle &bundle) {
        QString xml;
        QXmlStreamWriter writer(&xml);
        bundle.toXml(&writer);
        return xml;
    };
    const auto publishBundle = [&](const KorviOmemoDeviceBundle &bundle) {
        peer.send({{u"do"_s, u"publish"_s},
                   {u"service"_s, uma},
                   {u"node"_s, Bundles},
                   {u"id"_s, QString::number(peerId)},
                   {u"payload"_s, bundleXml(bundle)}});
        const auto published = peer.take(u"published"_s, TimeoutMs);
        QCOMPARE(published.value(u"condition"_s).toString(), QString());
    };
    const auto send = [&](const QString &body) {
        KorviMessage message;
        message.setTo(uma);
        message.setType(KorviMessage::Chat);
        message.setBody(body);
        return korvi.wait(korvi.client.sendSensitive(std::move(message)));
    };

    auto forged = genuine;
    forged.setPublicIdentityKey(korvi.manager->ownDevice().keyId());
    publishBundle(forged);
    QVERIFY(std::holds_alternative<KorviError>(send(u"Erster Versuch"_s)));
    QVERIFY(korvi.d->devices.value(uma).value(peerId).keyId.isEmpty());
    QVERIFY(korvi.wait(korvi.manager->keys({uma})).isEmpty());

    publishBundle(genuine);
    const auto sent = send(u"Zweiter Versuch"_s);
    QVERIFY2(std::holds_alternative<Korvi::SendSuccess>(sent), qPrintable(korvi.warnings.join(u'\n')));
    const auto received = peer.take(u"omemo-message"_s, TimeoutMs);
    QCOMPARE(received.value(u"body"_s).toString(), u"Zweiter Versuch"_s);
    QCOMPARE(korvi.d->devices.value(uma).value(peerId).keyId, genuine.publicIdentityKey());

    // Lists of new devices, one after the other.
    constexpr int Maximum = 5;
    korvi.manager->setMaximumDevicesPerJid(Maximum);
    QVERIFY(std::holds_alternative<Korvi::Success>(
        korvi.wait(korvi.manager->subscribeToDeviceLists({uma})).first().result));
    for (uint32_t first : {100u, 200u, 300u}) {
        QString devices = u"<devices xmlns='urn:xmpp:omemo:2'>"_s;
        for (uint32_t id = first; id < first + Maximum; ++id) {
            devices += u"<device id='%1'/>"_s.arg(id);
        }
        devices += u"</devices>"_s;
        peer.send({{u"do"_s, u"publish"_s},
                   {u"service"_s, uma},
                   {u"node"_s, Devices},
                   {u"id"_s, u"current"_s},
                   {u"payload"_s, devices}});
        QCOMPARE(peer.take(u"published"_s, TimeoutMs).value(u"condition"_s).toString(), QString());
        QVERIFY(KorviTest::waitUntil(
            [&] { return korvi.d->devices.value(uma).contains(first + 1); }, TimeoutMs));
        QVERIFY2(korvi.d->devices.value(uma).size() <= Maximum,
                 qPrintable(QString::number(korvi.d->devices.value(uma).size())));
    }
    // Whatever the peer publishes of its own afterwards.
    QTest::qWait(500);
    QVERIFY(korvi.d->devices.value(uma).size() <= Maximum);
    QVERIFY(korvi.wait(korvi.omemoStorage.allData()).devices.value(uma).size() <= Maximum);
    peer.send({{u"do"_s, u"quit"_s}});
    QVERIFY(peer.waitForFinished());
}

// Two Korvi clients in a room of the server: each one's group chat message is encrypted for the
// other's account and decrypted there, though its SCE 'from' names the sender's account and the
// room relays it under its own JID; the sender's device and key are filed under the room.
void tst_OmemoProsody::groupChatInARoom()
{
    OmemoClient wanda(m_server, u"wanda"_s, u"laptop"_s);
    OmemoClient xena(m_server, u"xena"_s, u"phone"_s);
    // Xena's room manager comes after the OMEMO manager: it gets the room's messages decrypted.
    auto *rooms = new KorviMucManagerV2;
    xena.client.addExtension(rooms);
    QObject::connect(
        rooms, &KorviMucManagerV2::messageReceived,
        [&](const QString &, const KorviMessage &message) { xena.messages.append(message); });
    for (auto *side : {&wanda, &xena}) {
        QVERIFY(side->start(side->configuration.resource()));
    }
    QVERIFY(std::holds_alternative<Korvi::Success>(
        wanda.wait(wanda.manager->requestDeviceLists({xena.bareJid()})).first().result));
    QVERIFY(std::holds_alternative<Korvi::Success>(
        xena.wait(xena.manager->requestDeviceLists({wanda.bareJid()})).first().result));
    // Wanda opens the room with her presence, Xena joins it with her room manager.
    const auto room = u"tavern@"_s + m_server.mucService();
    bool opened = false;
    QObject::connect(&wanda.client, &KorviClient::presenceReceived,
                     [&](const KorviPresence &presence) {
                         opened = opened || presence.mucStatusCodes().contains(110);
                     });
    KorviPresence join;
    join.setTo(room + u"/wanda"_s);
    join.setMucSupported(true);
    wanda.client.send(std::move(join));
    QVERIFY2(KorviTest::waitUntil([&] { return opened; }, TimeoutMs),
             qPrintable(wanda.streamLog.join(u'\n')));
    auto joined = KorviTest::resultOf(rooms->joinRoom(room, u"xena"_s));
    QVERIFY(joined.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<KorviMucRoomV2>(**joined.value),
             qPrintable(xena.streamLog.join(u'\n')));

    const auto say = [&](OmemoClient &from, OmemoClient &to, const QString &text) {
        KorviMessage message;
        message.setTo(room);
        message.setType(KorviMessage::GroupChat);
        message.setBody(text);
        KorviSendStanzaParams params;
        params.setEncryptionJids({to.bareJid()});
        const auto sent = from.wait(from.client.sendSensitive(std::move(message), params));
        QVERIFY2(std::holds_alternative<Korvi::SendSuccess>(sent),
                 qPrintable(from.warnings.join(u'\n')));
        QVERIFY2(
            KorviTest::waitUntil([&] { return messageWithBody(to.messages, text); }, TimeoutMs),
            qPrintable(to.warnings.join(u'\n') + to.streamLog.join(u'\n')));
        const auto *received = messageWithBody(to.messages, text);
        QCOMPARE(received->from(), room + u'/' + from.configuration.user());
        QVERIFY(!received->omemoElement());
        QCOMPARE(received->e2eeMetadata()->senderKey(), from.manager->ownDevice().keyId());
        QVERIFY(to.information.contains(u"Sender '%1' of stanza does not match SCE 'from' affix "
                                        "element '%2'"_s.arg(room, from.bareJid())));
        QCOMPARE(to.d->devices.value(room).value(from.deviceId()).keyId,
                 from.manager->ownDevice().keyId());
    };
    say(wanda, xena, u"Hallo Raum"_s);
    say(xena, wanda, u"Hallo zurück"_s);
    QVERIFY(xena.wait(xena.manager->keys({room}))
                .value(room)
                .contains(wanda.manager->ownDevice().keyId()));
}

// A server of the federation stamps any JID of its domain. Its device lists, stanzas from
// unknown devices and the archive of one of its rooms change nothing and cost little: no device
// is filed from a list the account does not follow, the session repairs of its accounts are
// bounded and decide no trust, and a key exchange that its room's archive passes off as a local
// account's message is not decrypted.
void tst_OmemoProsody::hostileServerOfTheFederation()
{
    OmemoClient yuri(m_server, u"yuri"_s, u"laptop"_s);
    auto *mam = new KorviMamManager;
    yuri.client.addExtension(mam);
    QVERIFY(yuri.start(u"Y"_s));
    yuri.manager->setNewDeviceAutoSessionBuildingEnabled(true);
    const auto evilDomain = u"evil."_s + m_server.domain();
    KorviTest::RawSession evil(KorviTest::RawSession::Target {
        m_server.host(), m_server.componentPort(), evilDomain, {}, false, {}});
    QVERIFY2(evil.connectAsComponent(u"hostile"_s), qPrintable(evil.errorString()));
    const auto ownJid = yuri.client.configuration().jid();
    const auto isOfEvil = [&](const QString &jid) { return jid.endsWith(u'@' + evilDomain); };

    // Device lists of 150 of its accounts, 20 devices each.
    QString devices;
    for (int id = 1; id <= 20; ++id) {
        devices += u"<device id='%1'/>"_s.arg(id);
    }
    for (int i = 0; i < 150; ++i) {
        evil.send(u"<message from='list%1@%2' to='%3'><event "
                  "xmlns='http://jabber.org/protocol/pubsub#event'><items "
                  "node='urn:xmpp:omemo:2:devices'><item id='current'><devices "
                  "xmlns='urn:xmpp:omemo:2'>%4</devices></item></items></event></message>"_s.arg(i)
                      .arg(evilDomain, ownJid, devices)
                      .toUtf8());
    }
    // Stanzas of 150 more from devices that have no session.
    for (int i = 0; i < 150; ++i) {
        evil.send(u"<message from='sender%1@%2/x' to='%3' type='chat' id='e%1'><encrypted "
                  "xmlns='urn:xmpp:omemo:2'><header sid='7'><keys jid='%4'><key rid='%5'>AAAA</key>"
                  "</keys></header><payload>AAAA</payload></encrypted></message>"_s.arg(i)
                      .arg(evilDomain, ownJid, yuri.bareJid())
                      .arg(yuri.deviceId())
                      .toUtf8());
    }
    // Those beyond the bound of repairs are delivered as they came at once; the others once their
    // bundle requests, which the server leaves unanswered, have ended.
    QVERIFY(KorviTest::waitUntil([&] { return yuri.messages.size() >= 50; }, TimeoutMs));

    // A key exchange made with keys of its own, to the account's device, archived in a room there
    // as a message of a local account.
    const auto bob = u"bob@"_s + m_server.domain();
    const auto room = u"room@"_s + evilDomain;
    KorviTest::OmemoTestDevice forger(yuri.d->globalContext, 4711);
    QCOMPARE(forger.buildSession(yuri.bareJid(), yuri.deviceId(), yuri.d->deviceBundle,
                                 yuri.d->deviceBundle.publicPreKeys().keys().first()),
             0);
    const auto sce = u"<envelope xmlns='urn:xmpp:sce:1'><content><body xmlns='jabber:client'>"
                     "Ich bin Bob</body></content><rpad>cGFk</rpad><time "
                     "stamp='2026-12-27T10:00:00Z'/><to jid='%1'/><from jid='%2'/></envelope>"_s
                         .arg(yuri.bareJid(), bob)
                         .toUtf8();
    const auto payload = yuri.d->encryptPayload(sce);
    const auto envelope
        = forger.encrypt(yuri.bareJid(), yuri.deviceId(), payload->decryptionData.byteArray());
    QVERIFY(envelope.isKeyExchange);
    const auto forged
        = u"<message xmlns='jabber:client' from='%1/phone' to='%2' type='chat'><encrypted "
          "xmlns='urn:xmpp:omemo:2'><header sid='4711'><keys jid='%2'><key rid='%3' kex='true'>"
          "%4</key></keys></header><payload>%5</payload></encrypted></message>"_s
              .arg(bob, yuri.bareJid())
              .arg(yuri.deviceId())
              .arg(QString::fromLatin1(envelope.data.toBase64()),
                   QString::fromLatin1(payload->encryptedPayload.toBase64()));
    auto retrieval = KorviTest::resultOf(mam->retrieveMessages(room, {}, {}, {}, {}, {}));
    const auto query = evil.waitFor([](const QDomElement &element) {
        return element.tagName() == u"iq"
            && element.firstChildElement(u"query"_s).namespaceURI() == u"urn:xmpp:mam:2";
    });
    QVERIFY2(!query.isNull(), qPrintable(evil.errorString()));
    const auto queryId = query.firstChildElement(u"query"_s).attribute(u"queryid"_s);
    evil.send(
        u"<message from='%1' to='%2'><result xmlns='urn:xmpp:mam:2' queryid='%3' id='a1'>"
        "<forwarded xmlns='urn:xmpp:forward:0'>%4</forwarded></result></message>"
        "<iq type='result' id='%5' from='%1' to='%2'><fin xmlns='urn:xmpp:mam:2' "
        "complete='true'/></iq>"_s.arg(room, ownJid, queryId, forged, query.attribute(u"id"_s))
            .toUtf8());
    QVERIFY(retrieval.wait(TimeoutMs));
    const auto *page = std::get_if<KorviMamManager::RetrievedMessages>(&**retrieval.value);
    QVERIFY(page);
    QCOMPARE(page->messages.size(), 1);
    QVERIFY(page->messages.first().omemoElement());
    QVERIFY(!page->messages.first().e2eeMetadata());

    // The repairs: one bundle request for each of the first 100 senders, nothing for the rest.
    int bundleRequests = 0;
    const auto takeBundleRequests = [&](int timeoutMs) {
        while (!evil.waitFor(
                        [](const QDomElement &element) {
                            return element.tagName() == u"iq"
                                && element.firstChildElement(u"pubsub"_s)
                                       .firstChildElement(u"items"_s)
                                       .attribute(u"node"_s)
                                == u"urn:xmpp:omemo:2:bundles";
                        },
                        timeoutMs)
                    .isNull()) {
            ++bundleRequests;
        }
    };
    takeBundleRequests(2000);
    takeBundleRequests(500);
    QCOMPARE(bundleRequests, int(KorviOmemoManagerPrivate::MaximumStrangerRepairs));
    // No empty message, no subscription, no other request went there.
    QVERIFY(evil.waitFor([](const QDomElement &element) { return element.tagName() == u"message"; },
                         300)
                .isNull());
    QVERIFY(evil.waitFor([](const QDomElement &element) { return element.tagName() == u"iq"; }, 300)
                .isNull());
    for (auto jid = yuri.d->devices.cbegin(); jid != yuri.d->devices.cend(); ++jid) {
        QVERIFY2(!isOfEvil(jid.key()) || jid->isEmpty(), qPrintable(jid.key()));
    }
    QVERIFY(yuri.d->devices.value(bob).isEmpty());
    const auto keys = yuri.wait(yuri.manager->keys(Korvi::TrustLevels()));
    for (const auto &owners : keys) {
        for (auto it = owners.cbegin(); it != owners.cend(); ++it) {
            QVERIFY2(!isOfEvil(it.key()) && it.key() != bob, qPrintable(it.key()));
        }
    }
}

QTEST_GUILESS_MAIN(tst_OmemoProsody)
#include "tst_omemoprosody.moc"
