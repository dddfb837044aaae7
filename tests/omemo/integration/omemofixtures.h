// SPDX-License-Identifier: LGPL-2.1-or-later
// Fixtures of the OMEMO tests on the scripted server: a set-up manager on a client whose PEP
// service the test plays, and devices of other accounts made with libomemo-c.
#pragma once

#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korvimessage.h"
#include "korviomemoitems.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemomemorystorage.h"
#include "korviomemotestdevice.h"
#include "korvipubsubmanager.h"
#include "korviscriptedpep.h"
#include "korviscriptedserver.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"
#include "korvitrustmanager.h"
#include "korvitrustmemorystorage.h"

#include <QMap>
#include <QTest>
#include <QXmlStreamWriter>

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
                             (type == KorviLogger::WarningMessage ? warnings : debugs).append(text);
                         });
    }

    bool connect()
    {
        return server.listen()
            && KorviTest::connectClient(client, server.clientConfiguration(), TimeoutMs);
    }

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
    KorviTrustMemoryStorage trustStorage;
    KorviOmemoMemoryStorage omemoStorage;
    KorviClient client {KorviClient::NoManagers};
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


} // namespace
