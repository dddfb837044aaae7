// SPDX-License-Identifier: LGPL-2.1-or-later
// Fixtures of the OMEMO tests on the scripted server: a set-up manager on a client whose PEP
// service the test plays, and devices of other accounts made with libomemo-c.
#pragma once

#include "korvicarbonmanagerv2.h"
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korvimessage.h"
#include "korviomemoelement.h"
#include "korviomemoitems.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemomemorystorage.h"
#include "korviomemotestdevice.h"
#include "korvipubsubmanager.h"
#include "korvirostermanager.h"
#include "korviscriptedpep.h"
#include "korviscriptedserver.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"
#include "korvitrustmanager.h"
#include "korvitrustmemorystorage.h"
#include "korviutils.h"

#include <QMap>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QXmlStreamWriter>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int TimeoutMs = 15'000;

const auto Bundles = u"urn:xmpp:omemo:2:bundles"_s;
const auto Devices = u"urn:xmpp:omemo:2:devices"_s;
const auto Publish = u"http://jabber.org/protocol/pubsub#publish"_s;
const auto PublishOptions = u"http://jabber.org/protocol/pubsub#publish-options"_s;
const auto AutoCreate = u"http://jabber.org/protocol/pubsub#auto-create"_s;
const auto CreateAndConfigure = u"http://jabber.org/protocol/pubsub#create-and-configure"_s;
const auto CreateNodes = u"http://jabber.org/protocol/pubsub#create-nodes"_s;
const auto ConfigNode = u"http://jabber.org/protocol/pubsub#config-node"_s;
const auto ConfigNodeMax = u"http://jabber.org/protocol/pubsub#config-node-max"_s;

using Decide = std::function<QString(const KorviTest::ScriptedPep::Request &)>;

// A request as the tables below name it: kind, node ("bundles" or "devices") and the access
// model and maximum items of its options ("-" for a field not sent), "plain" without a form.
QString describe(const KorviTest::ScriptedPep::Request &request)
{
    auto text = request.kind + u' ' + request.node.section(u':', -1);
    if (request.kind == u"publish" || request.kind == u"create" || request.kind == u"configure") {
        if (request.options.isEmpty()) {
            text += u" plain"_s;
        } else {
            text += u' ' + request.options.value(u"pubsub#access_model"_s, u"-"_s) + u'/'
                + request.options.value(u"pubsub#max_items"_s, u"-"_s);
        }
    }
    return text;
}

// An OMEMO manager on a client of the scripted server whose PEP service the test plays.
struct PepFixture
{
    explicit PepFixture(KorviOmemoStorage *sharedStorage = nullptr)
        : server(ScriptedServer::Options {})
        , pep(ScriptedServer::bareJid())
        , manager(new KorviOmemoManager(sharedStorage ? sharedStorage : &omemoStorage))
        , d(KorviOmemoManagerPrivate::get(manager))
    {
        server.options.answer = [this](const QDomElement &stanza) { return pep.answer(stanza); };
        pep.features = {Publish,     PublishOptions, AutoCreate,   CreateAndConfigure,
                        CreateNodes, ConfigNode,     ConfigNodeMax};
        client.addExtension(new KorviDiscoveryManager);
        client.addExtension(trustManager);
        client.addExtension(new KorviPubSubManager);
        client.addExtension(manager);
        QObject::connect(manager, &KorviOmemoManager::logMessage,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             (type == KorviLogger::WarningMessage           ? warnings
                                  : type == KorviLogger::InformationMessage ? information
                                                                            : debugs)
                                 .append(text);
                         });
    }
    ~PepFixture() { delete ownedClient.data(); }
    PepFixture(const PepFixture &) = delete;
    PepFixture &operator=(const PepFixture &) = delete;

    bool connect()
    {
        if (!server.listen()) {
            return false;
        }
        auto configuration = server.clientConfiguration();
        if (configure) {
            configure(configuration);
        }
        return KorviTest::connectClient(client, configuration, TimeoutMs);
    }
    // Changes the account's configuration before connect().
    std::function<void(KorviConfiguration &)> configure;

    // The requests after the set-up's look at the bundles node, as the tables describe them.
    QStringList publicationRequests() const
    {
        QStringList described;
        for (const auto &request : pep.requests) {
            if (request.kind != u"item-ids") {
                described.append(describe(request));
            }
        }
        return described;
    }

    static KorviTask<void> awaitVoid(KorviTask<void> task, std::shared_ptr<bool> done)
    {
        co_await std::move(task);
        *done = true;
    }
    bool finish(KorviTask<void> task)
    {
        auto done = std::make_shared<bool>(false);
        awaitVoid(std::move(task), done);
        return KorviTest::waitUntil([&] { return *done; }, TimeoutMs);
    }

    template<typename T> T wait(KorviTask<T> task)
    {
        const auto result = KorviTest::resultOf(std::move(task));
        [&] { QVERIFY(result.wait(TimeoutMs)); }();
        // Moved out: some results hold the only owner of a stanza.
        return result.finished() ? std::move(**result.value) : T();
    }

    ScriptedServer server;
    KorviTest::ScriptedPep pep;
    // Before the client: its destruction may still log.
    QStringList warnings;
    QStringList debugs;
    QStringList information;
    KorviTrustMemoryStorage trustStorage;
    KorviOmemoMemoryStorage omemoStorage;
    // On the heap, so that a test may delete it from a slot (the fixture deletes it otherwise).
    QPointer<KorviClient> ownedClient = new KorviClient(KorviClient::NoManagers);
    KorviClient &client = *ownedClient;
    KorviTrustManager *trustManager = new KorviTrustManager(&trustStorage);
    KorviOmemoManager *manager;
    KorviOmemoManagerPrivate *d;
};

// Encryption: contacts' devices made with libomemo-c, whose bundles the scripted service holds.

const auto Juliet = u"juliet@capulet.example"_s;
const auto Nurse = u"nurse@capulet.example"_s;

QString bundleItemXml(uint32_t deviceId, const KorviOmemoDeviceBundle &bundle)
{
    KorviOmemoDeviceBundleItem item;
    item.setId(QString::number(deviceId));
    item.setDeviceBundle(bundle);
    QString xml;
    QXmlStreamWriter writer(&xml);
    item.toXml(&writer);
    return xml;
}

// A set-up manager and devices of other accounts (and of its own), made with libomemo-c on the
// manager's global context.
struct EncryptionFixture : PepFixture
{
    using PepFixture::PepFixture;

    bool start(Korvi::TrustSecurityPolicy policy
               = Korvi::TrustSecurityPolicy::AuthenticatedOnlyAfterFirst)
    {
        if (!connect() || !wait(manager->setUp(u"A"_s))) {
            return false;
        }
        finish(manager->setSecurityPolicy(policy));
        return true;
    }

    // Adds the device, publishes its bundle and makes it known without key.
    KorviTest::OmemoTestDevice &addDevice(const QString &jid, uint32_t deviceId)
    {
        peers.push_back(std::make_unique<KorviTest::OmemoTestDevice>(d->globalContext, deviceId));
        auto &peer = *peers.back();
        publishBundle(jid, deviceId, peer.bundle());
        d->devices[jid].insert(deviceId, KorviOmemoStorage::Device());
        return peer;
    }

    void publishBundle(const QString &jid, uint32_t deviceId, const KorviOmemoDeviceBundle &bundle)
    {
        pep.items[KorviTest::ScriptedPep::key(jid, Bundles)].append(
            bundleItemXml(deviceId, bundle));
    }

    KorviTest::OmemoTestDevice *peer(uint32_t deviceId)
    {
        for (auto &peer : peers) {
            if (peer->deviceId() == deviceId) {
                return peer.get();
            }
        }
        return nullptr;
    }

    std::optional<KorviOmemoElement> encryptFor(const QList<QString> &jids,
                                                Korvi::TrustLevels levels = {})
    {
        KorviMessage message;
        message.setTo(jids.value(0));
        message.setBody(u"Hello"_s);
        if (!levels) {
            levels = Korvi::TrustLevel::AutomaticallyTrusted | Korvi::TrustLevel::ManuallyTrusted
                | Korvi::TrustLevel::Authenticated;
        }
        return wait(d->encryptStanza(message, jids, levels));
    }

    int bundleRequests() const
    {
        int count = 0;
        for (const auto &request : pep.requestsOf(u"items"_s)) {
            count += request.node == Bundles;
        }
        return count;
    }

    uint32_t deviceId() const { return d->ownDevice.id; }

    std::vector<std::unique_ptr<KorviTest::OmemoTestDevice>> peers;
};

// Decryption: stanzas built by hand on a libomemo-c session, so that every field can be wrong,
// reach the manager's hooks through the client.

const auto Room = u"tavern@chat.example"_s;
const auto OwnJid = ScriptedServer::bareJid();

// One stanza of a device made with libomemo-c: its fields as a faithful sender sets them, each
// of which a row may change.
struct Sealed
{
    // "chat", "groupchat" or "iq" (a "get" request)
    QString kind = u"chat"_s;
    QString from = Juliet + u"/balcony"_s;
    QString to = OwnJid;
    QString id = u"s1"_s;
    QString fromAffix = Juliet;
    QString toAffix = OwnJid;
    QString content = u"<body xmlns='jabber:client'>Hello</body>"_s;
    // The decrypted payload as it stands, instead of an SCE envelope of the fields above.
    std::optional<QByteArray> payload;
    // The address of the envelope; the own device by default.
    QString envelopeJid = OwnJid;
    std::optional<uint32_t> envelopeDeviceId;
    // Elements beside the encrypted one, in the clear.
    QString publicPart;
    // The message arrives as the server's carbon copy of a message sent by another own device.
    bool sentCarbon = false;
    // The bare 'from' is a MIX channel in the roster.
    bool joinedChannel = false;
    // The last byte of the envelope's data is changed.
    bool corruptEnvelope = false;
    // The own pre key the device's session was built with is gone before the stanza arrives.
    bool preKeyGone = false;
};

inline QString mixParticipant(const QString &jid)
{
    return u"<mix xmlns='urn:xmpp:mix:core:1'><jid>%1</jid><nick>J</nick></mix>"_s.arg(jid);
}

using Change = std::function<void(Sealed &)>;

struct DecryptionFixture : EncryptionFixture
{
    explicit DecryptionFixture(KorviOmemoStorage *sharedStorage = nullptr)
        : EncryptionFixture(sharedStorage)
    {
        client.addExtension(new KorviCarbonManagerV2);
        client.addExtension(new KorviRosterManager(&client));
        client.setEncryptionExtension(manager);
        // The senders publish device lists that name none of the devices of the tests.
        for (const auto &jid : {Juliet, Room}) {
            pep.items[KorviTest::ScriptedPep::key(jid, Devices)].append(
                u"<item id='current'><devices xmlns='urn:xmpp:omemo:2'/></item>"_s);
        }
        QObject::connect(&client, &KorviClient::messageReceived,
                         [this](const KorviMessage &message) { received.append(message); });
    }

    // A device with a session to the own device, built from the own bundle as it
    // is published now (with one of its pre keys that is still unused).
    KorviTest::OmemoTestDevice &contact(uint32_t deviceId)
    {
        peers.push_back(std::make_unique<KorviTest::OmemoTestDevice>(d->globalContext, deviceId));
        auto &device = *peers.back();
        const auto preKeyIds = d->deviceBundle.publicPreKeys().keys();
        [&] {
            QVERIFY(!preKeyIds.isEmpty());
            QCOMPARE(
                device.buildSession(OwnJid, d->ownDevice.id, d->deviceBundle, preKeyIds.first()),
                0);
        }();
        return device;
    }

    // The stanza as the server passes it on: the SCE envelope encrypted with the module's own
    // payload cipher, its key material with the device's session.
    QByteArray seal(KorviTest::OmemoTestDevice &device, const Sealed &s)
    {
        const auto sce = s.payload
            ? *s.payload
            : u"<envelope xmlns='urn:xmpp:sce:1'><content>%1</content><rpad>cGFk</rpad>"
              "<time stamp='2026-12-27T10:00:00Z'/><to jid='%2'/><from jid='%3'/></envelope>"_s
                  .arg(s.content, s.toAffix, s.fromAffix)
                  .toUtf8();
        const auto encrypted = d->encryptPayload(sce);
        auto envelope
            = device.encrypt(OwnJid, d->ownDevice.id, encrypted->decryptionData.byteArray());
        if (s.corruptEnvelope) {
            envelope.data.back() = char(envelope.data.back() ^ 0x01);
        }
        const auto encryptedElement
            = u"<encrypted xmlns='urn:xmpp:omemo:2'><header sid='%1'><keys jid='%2'>"
              "<key rid='%3'%4>%5</key></keys></header><payload>%6</payload></encrypted>"_s
                  .arg(device.deviceId())
                  .arg(s.envelopeJid)
                  .arg(s.envelopeDeviceId.value_or(d->ownDevice.id))
                  .arg(envelope.isKeyExchange ? u" kex='true'"_s : QString())
                  .arg(QString::fromLatin1(envelope.data.toBase64()),
                       QString::fromLatin1(encrypted->encryptedPayload.toBase64()));
        if (s.kind == u"iq") {
            return u"<iq xmlns='jabber:client' type='get' from='%1' to='%2' id='%3'>%4</iq>"_s
                .arg(s.from, s.to + u"/korvi"_s, s.id, encryptedElement)
                .toUtf8();
        }
        const auto message
            = u"<message xmlns='jabber:client' type='%1' from='%2' to='%3' id='%4'>%5%6"
              "</message>"_s.arg(s.kind, s.from, s.to, s.id, encryptedElement, s.publicPart);
        if (s.sentCarbon) {
            return u"<message xmlns='jabber:client' from='%1' to='%1/korvi' type='chat'>"
                   "<sent xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:xmpp:forward:0'>%2"
                   "</forwarded></sent></message>"_s.arg(OwnJid, message)
                       .toUtf8();
        }
        return message.toUtf8();
    }

    void deliver(const QByteArray &stanza) { server.sendToSessions(stanza); }

    // A roster push of the server adds the JID to the roster, as a contact or a joined MIX
    // channel; whether it arrived.
    bool addToRoster(const QString &jid, bool isMixChannel = false)
    {
        deliver(u"<iq xmlns='jabber:client' type='set' id='push-%1'><query "
                "xmlns='jabber:iq:roster'><item jid='%1' subscription='both'>%2</item></query>"
                "</iq>"_s
                    .arg(jid,
                         isMixChannel ? u"<channel xmlns='urn:xmpp:mix:roster:0' "
                                        "participant-id='p1'/>"_s
                                      : QString())
                    .toUtf8());
        const auto *roster = client.findExtension<KorviRosterManager>();
        return KorviTest::waitUntil(
            [&] {
                const auto entry = roster->getRosterEntry(jid);
                return !entry.bareJid().isEmpty() && entry.isMixChannel() == isMixChannel;
            },
            TimeoutMs);
    }

    // Whether the messages have arrived as messageReceived.
    bool waitForMessages(qsizetype count)
    {
        return KorviTest::waitUntil([&] { return received.size() >= count; }, TimeoutMs);
    }

    // The stanzas the client sent to the JID, parsed.
    QList<QDomElement> sentTo(const QString &jid) const
    {
        QList<QDomElement> sent;
        for (const auto &xml : server.stanzas) {
            const auto element = KorviTest::xmlToDom(xml);
            if (KorviUtils::jidToBareJid(element.attribute(u"to"_s)) == jid) {
                sent.append(element);
            }
        }
        return sent;
    }

    // Lets the device read the manager's empty answer to its key exchange, so that its next
    // stanzas are ordinary messages of the session.
    bool readAnswer(KorviTest::OmemoTestDevice &device, const QString &jid)
    {
        const auto answered = [&] {
            for (const auto &element : sentTo(jid)) {
                KorviOmemoElement omemo;
                omemo.parse(element.firstChildElement(u"encrypted"_s));
                if (const auto envelope = omemo.searchEnvelope(jid, device.deviceId())) {
                    int status = 0;
                    device.decrypt(OwnJid, d->ownDevice.id,
                                   {0, envelope->isUsedForKeyExchange(), envelope->data()},
                                   &status);
                    return status == 0;
                }
            }
            return false;
        };
        return KorviTest::waitUntil(answered, TimeoutMs);
    }

    QList<KorviMessage> received;
};

// A message as the client delivers it: decrypted or as it came.
inline bool isDecrypted(const KorviMessage &message)
{
    return !message.omemoElement() && message.e2eeMetadata().has_value();
}

// An OMEMO storage that applies each write late, in call order, as one that writes in the
// background does, and loses what it has not written when the process ends (crash()).
class LateStorage : public KorviOmemoStorage
{
public:
    explicit LateStorage(std::chrono::milliseconds delay = std::chrono::milliseconds(300))
        : m_delay(delay)
    { }

    KorviTask<OmemoData> allData() override { return written.allData(); }
    KorviTask<void> setOwnDevice(const std::optional<OwnDevice> &ownDevice) override
    {
        return later([this, ownDevice] { written.setOwnDevice(ownDevice); });
    }
    KorviTask<void> addSignedPreKeyPair(uint32_t keyId, const SignedPreKeyPair &keyPair) override
    {
        return later([this, keyId, keyPair] { written.addSignedPreKeyPair(keyId, keyPair); });
    }
    KorviTask<void> removeSignedPreKeyPair(uint32_t keyId) override
    {
        return later([this, keyId] { written.removeSignedPreKeyPair(keyId); });
    }
    KorviTask<void> addPreKeyPairs(const QHash<uint32_t, QByteArray> &keyPairs) override
    {
        return later([this, keyPairs] { written.addPreKeyPairs(keyPairs); });
    }
    KorviTask<void> removePreKeyPair(uint32_t keyId) override
    {
        return later([this, keyId] { written.removePreKeyPair(keyId); });
    }
    KorviTask<void> addDevice(const QString &jid, uint32_t deviceId, const Device &device) override
    {
        return later([this, jid, deviceId, device] { written.addDevice(jid, deviceId, device); });
    }
    KorviTask<void> removeDevice(const QString &jid, uint32_t deviceId) override
    {
        return later([this, jid, deviceId] { written.removeDevice(jid, deviceId); });
    }
    KorviTask<void> removeDevices(const QString &jid) override
    {
        return later([this, jid] { written.removeDevices(jid); });
    }
    KorviTask<void> resetAll() override
    {
        return later([this] { written.resetAll(); });
    }

    // The process ends: the writes not applied yet are lost, and so is every later one until
    // restart(). Their tasks never finish.
    void crash()
    {
        ++m_generation;
        m_crashed = true;
        while (!m_queue.empty()) {
            m_lost.push_back(std::move(m_queue.front().second));
            m_queue.pop_front();
        }
    }
    void restart() { m_crashed = false; }
    qsizetype pendingCount() const { return qsizetype(m_queue.size()); }

    // What is written.
    KorviOmemoMemoryStorage written;

private:
    KorviTask<void> later(std::function<void()> write)
    {
        KorviPromise<void> promise;
        auto task = promise.task();
        if (m_crashed) {
            m_lost.push_back(std::move(promise));
            return task;
        }
        m_queue.emplace_back(std::move(write), std::move(promise));
        QTimer::singleShot(m_delay, &m_context, [this, generation = m_generation] {
            if (generation != m_generation || m_queue.empty()) {
                return;
            }
            auto [write, promise] = std::move(m_queue.front());
            m_queue.pop_front();
            write();
            promise.finish();
        });
        return task;
    }

    std::chrono::milliseconds m_delay;
    QObject m_context;
    std::deque<std::pair<std::function<void()>, KorviPromise<void>>> m_queue;
    std::vector<KorviPromise<void>> m_lost;
    quint64 m_generation = 0;
    bool m_crashed = false;
};

} // namespace
