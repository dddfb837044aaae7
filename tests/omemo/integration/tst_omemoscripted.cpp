// SPDX-License-Identifier: LGPL-2.1-or-later
// The OMEMO manager on a session with the scripted server.
#include "korviomemoiq.h"
#include "omemofixtures.h"
#include "korviomemotestdevice.h"
#include "korvisendstanzaparams.h"
#include <QXmlStreamWriter>
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korvimessage.h"
#include "korviomemoitems.h"
#include "korviomemolibholder_p.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemomemorystorage.h"
#include "korvipubsubmanager.h"
#include "korviscriptedpep.h"
#include "korviscriptedserver.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"
#include "korvitrustmanager.h"
#include "korvitrustmemorystorage.h"
#include "korvixmlwriter_p.h"

#include <curve.h>
#include <session_pre_key.h>

#include <QSignalSpy>
#include <QTest>

#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {

// Records the calls that reach the manager through the interfaces the client and the PubSub
// manager find by casting their extensions, across the two libraries.
class ProbeManager : public KorviOmemoManager
{
public:
    using KorviOmemoManager::KorviOmemoManager;

    // Counts the call before passing it on, so a message is counted even when the base class
    // leaves it unhandled. The base class's answer is returned unchanged, because a different
    // value could alter what the client does with the message.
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

    // Starts at zero with each new ProbeManager, and init() makes a new one for each test, so
    // counts never carry over.
    int messages = 0;
    QStringList events;
};


// Builds the list item by plain text insertion, so IDs and labels must not contain characters that
// need escaping in XML. An empty label leaves the attribute out instead of writing an empty one:
// {{99, "Phone"}, {5, ""}} gives one device element with a label and one without. The default item
// ID is the one the singleton node uses, and tests pass another ID to make a node inconsistent.
QString deviceListItemXml(const QList<std::pair<uint32_t, QString>> &devices,
                          const QString &id = u"current"_s)
{
    QString xml = u"<item id='%1'><devices xmlns='urn:xmpp:omemo:2'>"_s.arg(id);
    for (const auto &[deviceId, label] : devices) {
        // The ID and the label need two arg() calls, since the form of arg() with several
        // arguments takes strings only and the ID is a number.
        xml += label.isEmpty() ? u"<device id='%1'/>"_s.arg(deviceId)
                               : u"<device id='%1' label='%2'/>"_s.arg(deviceId).arg(label);
    }
    return xml + u"</devices></item>"_s;
}

// The device IDs and labels of the list item last published to the account's devices node.
QStringList publishedDeviceList(const KorviTest::ScriptedPep &pep)
{
    // Reads the list back from the scripted service and parses it with the library's own item
    // class, so a test compares what was published and not what the manager holds in memory. A
    // node that does not exist and a node without items both give an empty list.
    const auto items
        = pep.items.value(KorviTest::ScriptedPep::key(ScriptedServer::bareJid(), Devices));
    // last() below must not be called on an empty list.
    if (items.isEmpty()) {
        return {};
    }
    KorviOmemoDeviceListItem item;
    item.parse(KorviTest::xmlToDom(items.last()));
    QStringList devices;
    for (const auto &device : item.deviceList()) {
        // The slash stays when there is no label, so device 32 without a label reads "32/" in the
        // expected values.
        devices.append(QString::number(device.id()) + u'/' + device.label());
    }
    return devices;
}

// The envelopes of an element as "jid/device ID", with "+" for a key exchange, sorted.
QStringList envelopesOf(const KorviOmemoElement &element)
{
    // Goes through the serialized XML instead of the element's accessors, so the result is what a
    // receiver would see. Returns an empty list when the element has no header or no keys, since
    // the loops then start on a null element.
    QString xml;
    QXmlStreamWriter writer(&xml);
    element.toXml(&writer);
    const auto header = KorviTest::xmlToDom(xml).firstChildElement(u"header"_s);
    QStringList envelopes;
    // The outer loop takes one keys element per JID, the inner one a key element per device of
    // that JID.
    for (auto keys = header.firstChildElement(u"keys"_s); !keys.isNull();
         keys = keys.nextSiblingElement(u"keys"_s)) {
        for (auto key = keys.firstChildElement(u"key"_s); !key.isNull();
             key = key.nextSiblingElement(u"key"_s)) {
            envelopes.append(keys.attribute(u"jid"_s) + u'/' + key.attribute(u"rid"_s)
                             + (key.attribute(u"kex"_s) == u"true" ? u"+"_s : QString()));
        }
    }
    // The sort makes comparisons independent of the order in which the devices were encrypted for.
    // It is a text sort, so "/10" comes before "/7".
    envelopes.sort();
    return envelopes;
}

// The number of envelopes per JID as "jid:count", sorted.
QStringList envelopeCounts(const KorviOmemoElement &element)
{
    // A QMap iterates in the order of its keys, which is what makes the returned list sorted
    // without a separate step.
    QMap<QString, int> counts;
    for (const auto &envelope : envelopesOf(element)) {
        // The part before the first slash is the bare JID, so the device ID and the plus of a key
        // exchange do not split the count.
        ++counts[envelope.section(u'/', 0, 0)];
    }
    QStringList described;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        described.append(it.key().section(u'@', 0, 0) + u':' + QString::number(it.value()));
    }
    return described;
}

} // namespace

// QTest::addColumn() and QFETCH pass values through QVariant, so the type of the service's
// scripted answers has to be a metatype. The macro must stand at global scope and before the first
// use below.
Q_DECLARE_METATYPE(Decide)

class tst_OmemoScripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init() before and cleanup() after each test function, and again for each data
    // row. A slot whose name ends in _data fills the table for the test of the same name and is
    // not run as a test itself.
    void init();
    void cleanup();
    void foundThroughTheClientsInterfaces();
    void publication_data();
    void publication();
    void deviceIdDraws();
    void setUpAdoptsOtherOwnDevices();
    void labelChange();
    void labelChangeBeforeStartUp();
    void preKeyReplacement();
    void signedPreKeyRenewal();
    void signedPreKeyRenewalAcrossRestarts();
    void loadRestoresTheBundle();
    void staleDevices();
    void resetDuringKeyMaintenance();
    void resets_data();
    void resets();
    void resetAllFailure();
    void deleteNode_data();
    void deleteNode();
    void noKeyMaterialInTheLog();
    void deviceListRequests_data();
    void deviceListRequests();
    void subscriptions();
    void strangerSubscriptionsBound();
    void removeContactDevices();
    void ownNodeRepair_data();
    void ownNodeRepair();
    void bundleRequests_data();
    void bundleRequests();
    void encryptionCounting_data();
    void encryptionCounting();
    void encryptedForEveryDevice();
    void devicesPerJidBound();
    void envelopePaths_data();
    void envelopePaths();
    void concurrentStanzasAt105();
    void sessionBuilding_data();
    void sessionBuilding();
    void unverifiedBundle();
    void failedLibraryStartUp();
    void encryptionErrors_data();
    void encryptionErrors();
    void iqEncryption();
    void buildMissingSessions();
    void automaticSessionBuilding();
    void deviceListNotifications_data();
    void deviceListNotifications();
    void encryptedOnlyOnceStored();

private:
    // Takes finished XML and sends it unchecked as UTF-8 to the sessions of the server that init()
    // started. Tests with a fixture of their own do not go through this server.
    void send(const QString &xml) { m_server->sendToSessions(xml.toUtf8()); }

    std::unique_ptr<ScriptedServer> m_server;
    // The storages are declared before the client, so they are destroyed after it and the managers
    // never hold a pointer to a storage that is gone. They live as long as the test object and are
    // not emptied by init().
    KorviTrustMemoryStorage m_trustStorage;
    KorviOmemoMemoryStorage m_omemoStorage;
    std::unique_ptr<KorviClient> m_client;
    // A plain pointer to the manager that was handed to the client with addExtension(). Use it
    // only between init() and cleanup(), since cleanup() drops that client.
    ProbeManager *m_manager = nullptr;
};

void tst_OmemoScripted::init()
{
    m_server = std::make_unique<ScriptedServer>(ScriptedServer::Options {});
    QVERIFY(m_server->listen());
    // Starting without the default managers means that the set of extensions is exactly the three
    // added below, so the casts under test cannot find some other extension.
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_client->addExtension(new KorviTrustManager(&m_trustStorage));
    m_client->addExtension(new KorviPubSubManager);
    m_manager = new ProbeManager(&m_omemoStorage);
    m_client->addExtension(m_manager);
    // Adding the manager as an extension lets it receive, while this call makes it the one that
    // sendSensitive() asks to encrypt. The last part of foundThroughTheClientsInterfaces() depends
    // on it.
    m_client->setEncryptionExtension(m_manager);
    QVERIFY(KorviTest::connectClient(*m_client, m_server->clientConfiguration(), TimeoutMs));
}

void tst_OmemoScripted::cleanup()
{
    // The client goes first, so its connection is closed from its own side while the server is
    // still there.
    m_client.reset();
    m_server.reset();
}

// A missing export of a type the casts need shows here as a call that never arrives.
void tst_OmemoScripted::foundThroughTheClientsInterfaces()
{
    QSignalSpy received(m_client.get(), &KorviClient::messageReceived);
    send(u"<message from='juliet@capulet.example/balcony' to='%1' type='chat' id='m1'>"
         "<body>fallback</body><encrypted xmlns='urn:xmpp:omemo:2'><header sid='7'/>"
         "<payload>cGF5bG9hZA==</payload></encrypted></message>"_s.arg(ScriptedServer::bareJid()));
    // The count of exactly one also shows that the message is not reported a second time by the
    // manager.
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
    QCOMPARE(m_manager->events, QStringList {u"juliet@capulet.example urn:xmpp:omemo:2:devices"_s});

    // Sensitive sending goes through the manager, which refuses before start-up.
    KorviMessage message(QString(), u"juliet@capulet.example"_s, u"secret"_s, {});
    // The message is refused before anything is sent. Had it been sent, std::get would throw
    // because the result held a success instead of an error, and the test would fail there.
    const auto sent = KorviTest::resultOf(m_client->sendSensitive(std::move(message)));
    QVERIFY(sent.wait(TimeoutMs));
    QCOMPARE(std::get<KorviError>(*sent).description,
             u"OMEMO manager must be initialized before encrypting: load() or setUp() the own device first"_s);
}

void tst_OmemoScripted::publication_data()
{
    // The first four columns script the service, the others say what set-up must do with it. A
    // request reads as kind, node and options: "publish bundles open/1000" carries an access model
    // and a maximum number of items, "open/-" an access model without a maximum, and "plain"
    // neither. The expected requests are compared in full and in order, so a superfluous request
    // fails a row as much as a lacking one.
    QTest::addColumn<QStringList>("features");
    QTest::addColumn<QStringList>("nodes");
    QTest::addColumn<bool>("pepIdentity");
    QTest::addColumn<Decide>("decide");
    QTest::addColumn<QStringList>("expectedRequests");
    QTest::addColumn<bool>("published");
    QTest::addColumn<QStringList>("expectedWarnings");
    QTest::addColumn<QString>("expectedDebug");

    const QStringList all {Publish,     PublishOptions, AutoCreate,   CreateAndConfigure,
                           CreateNodes, ConfigNode,     ConfigNodeMax};
    const auto jid = ScriptedServer::bareJid();
    // Makes a service that answers one kind of request on one node with not-acceptable and lets
    // the rest pass. An empty maxItems matches whatever the options hold; {"max", "1000", "100"}
    // refuses those three values and lets 10 through. The inner lambda copies its values because
    // it runs long after this function has returned.
    const auto refuse
        = [](const QString &kind, const QString &node, const QStringList &maxItems = {}) {
              return Decide([=](const KorviTest::ScriptedPep::Request &request) {
                  const bool matches = request.kind == kind && request.node == node
                      && (maxItems.isEmpty()
                          || maxItems.contains(request.options.value(u"pubsub#max_items"_s)));
                  return matches ? u"not-acceptable"_s : QString();
              });
          };
    // Refuses the bundle only while it comes with publish options, whatever the options say. A
    // plain publication passes, which leads set-up through its whole ladder of maximums and then
    // to the way without options.
    const auto refuseWithOptions = Decide([](const KorviTest::ScriptedPep::Request &request) {
        return request.kind == u"publish" && request.node == Bundles && request.hasPublishOptions
            ? u"not-acceptable"_s
            : QString();
    });
    // Fragments of the debug message that names the features the service lacks. Each stands for
    // another point at which no way to publish was left, and publication() looks for the fragment
    // within the messages.
    const QString d1 = u"for all publish options, also not"_s;
    const QString d2 = u"for all publish options and also not '"_s + ConfigNode;
    const QString d3 = u"does not support features '"_s + AutoCreate;
    const QString d4 = u"does not support features '"_s + PublishOptions;
    const QString bundleFailed = u"Device bundle could not be published"_s;
    const QString elementFailed = u"Device element could not be published"_s;
    const QString summary = u"Device bundle and device list could not be published"_s;

    // The own device list is fetched only because its node exists. The next row has no nodes and
    // goes from the bundle straight to publishing the list.
    QTest::newRow("publish options, both nodes exist")
        << all << QStringList {Bundles, Devices} << true << Decide()
        << QStringList {u"features "_s, u"nodes "_s, u"publish bundles open/max"_s,
                        u"items devices"_s, u"publish devices open/-"_s}
        << true << QStringList() << QString();
    QTest::newRow("publish options, automatic creation")
        << QStringList {Publish, PublishOptions, AutoCreate} << QStringList() << true << Decide()
        << QStringList {u"features "_s, u"nodes "_s, u"publish bundles open/max"_s,
                        u"publish devices open/-"_s}
        << true << QStringList() << QString();
    // The maximum is lowered step by step, max, 1000, 100, 10, and the first accepted value ends
    // the ladder. The expected warning holds %1 because the item ID is the device ID, which is
    // drawn anew in each run and filled in by publication().
    QTest::newRow("max items refused down to 10")
        << QStringList {Publish, PublishOptions, AutoCreate} << QStringList() << true
        << refuse(u"publish"_s, Bundles, {u"max"_s, u"1000"_s, u"100"_s})
        << QStringList {u"features "_s,
                        u"nodes "_s,
                        u"publish bundles open/max"_s,
                        u"publish bundles open/1000"_s,
                        u"publish bundles open/100"_s,
                        u"publish bundles open/10"_s,
                        u"publish devices open/-"_s}
        << true
        << QStringList {u"Item with ID '%1' could not be published to node '"_s + Bundles
                        + u"' of JID '"_s + jid + u"': Error('', type=2, condition=8)"_s}
        << QString();
    // When even 10 is refused, the options themselves are taken to be the problem: the node is
    // configured by a request of its own and the bundle follows without options. The devices node
    // keeps its options, since only the bundle's are refused.
    QTest::newRow("publish options refused, node configured and published plainly")
        << QStringList {Publish, PublishOptions, AutoCreate, ConfigNodeMax} << QStringList {Bundles}
        << true << refuseWithOptions
        << QStringList {u"features "_s,
                        u"nodes "_s,
                        u"publish bundles open/max"_s,
                        u"publish bundles open/1000"_s,
                        u"publish bundles open/100"_s,
                        u"publish bundles open/10"_s,
                        u"configure bundles open/max"_s,
                        u"publish bundles plain"_s,
                        u"publish devices open/-"_s}
        << true << QStringList() << QString();
    // The same refusals as above, but without a feature for configuring the node. Set-up then
    // gives up, and the device list is not published either, so contacts do not learn of a device
    // whose bundle they could not fetch.
    QTest::newRow("publish options refused without a way to publish plainly")
        << QStringList {Publish, PublishOptions, AutoCreate} << QStringList() << true
        << refuseWithOptions
        << QStringList {u"features "_s,
                        u"nodes "_s,
                        u"publish bundles open/max"_s,
                        u"publish bundles open/1000"_s,
                        u"publish bundles open/100"_s,
                        u"publish bundles open/10"_s}
        << false << QStringList {bundleFailed} << d1;
    // Without automatic creation the missing node is created before the ladder starts. With no
    // configuration feature the created node remains as it is, and the refused options end the
    // set-up.
    QTest::newRow("publish options, created node refuses them, no configuration")
        << QStringList {Publish, PublishOptions, CreateNodes} << QStringList() << true
        << refuseWithOptions
        << QStringList {u"features "_s,
                        u"nodes "_s,
                        u"create bundles plain"_s,
                        u"publish bundles open/max"_s,
                        u"publish bundles open/1000"_s,
                        u"publish bundles open/100"_s,
                        u"publish bundles open/10"_s}
        << false << QStringList {bundleFailed} << d2;
    // Here the node can be configured, but the service does not announce the value max for that,
    // so the configuration carries 1000. The publish options before it still begin with max.
    QTest::newRow("publish options, created node refuses them, configured")
        << QStringList {Publish, PublishOptions, CreateNodes, ConfigNode} << QStringList() << true
        << refuseWithOptions
        << QStringList {u"features "_s,
                        u"nodes "_s,
                        u"create bundles plain"_s,
                        u"publish bundles open/max"_s,
                        u"publish bundles open/1000"_s,
                        u"publish bundles open/100"_s,
                        u"publish bundles open/10"_s,
                        u"configure bundles open/1000"_s,
                        u"publish bundles plain"_s,
                        u"create devices plain"_s,
                        u"publish devices open/-"_s}
        << true << QStringList() << QString();
    // Known features and nodes are enough to see that no publication can succeed, so none is
    // tried.
    QTest::newRow("publish options, nodes absent, no creation")
        << QStringList {Publish, PublishOptions} << QStringList() << true << Decide()
        << QStringList {u"features "_s, u"nodes "_s} << false << QStringList {bundleFailed} << d3;
    // Without publish options the order is create if absent, configure, then publish plainly. The
    // bundles node is there already and is therefore only configured.
    QTest::newRow("no publish options, bundles node present, config-node-max")
        << QStringList {Publish, CreateNodes, ConfigNodeMax} << QStringList {Bundles} << true
        << Decide()
        << QStringList {u"features "_s,
                        u"nodes "_s,
                        u"configure bundles open/max"_s,
                        u"publish bundles plain"_s,
                        u"create devices plain"_s,
                        u"configure devices open/-"_s,
                        u"publish devices plain"_s}
        << true << QStringList() << QString();
    // The ladder applies to configuring as well. It starts at 1000 because max is not announced,
    // 1000 is refused, and 100 is accepted.
    QTest::newRow("no publish options, bundles node present, ladder")
        << QStringList {Publish, CreateNodes} << QStringList {Bundles} << true
        << refuse(u"configure"_s, Bundles, {u"1000"_s})
        << QStringList {u"features "_s,
                        u"nodes "_s,
                        u"configure bundles open/1000"_s,
                        u"configure bundles open/100"_s,
                        u"publish bundles plain"_s,
                        u"create devices plain"_s,
                        u"configure devices open/-"_s,
                        u"publish devices plain"_s}
        << true << QStringList() << QString();
    // With this feature creation and configuration travel in one request, so no configure request
    // may follow.
    QTest::newRow("no publish options, create and configure")
        << QStringList {Publish, CreateAndConfigure} << QStringList() << true << Decide()
        << QStringList {u"features "_s,
                        u"nodes "_s,
                        u"create bundles open/1000"_s,
                        u"publish bundles plain"_s,
                        u"create devices open/-"_s,
                        u"publish devices plain"_s}
        << true << QStringList() << QString();
    QTest::newRow("no publish options, no way to the node")
        << QStringList {Publish} << QStringList() << true << Decide()
        << QStringList {u"features "_s, u"nodes "_s} << false << QStringList {bundleFailed} << d4;
    // The bundle is on the service by now, but set-up still counts as failed, because contacts
    // find a device through the list.
    QTest::newRow("bundle published, device element refused")
        << QStringList {Publish, PublishOptions, AutoCreate} << QStringList() << true
        << refuse(u"publish"_s, Devices)
        << QStringList {u"features "_s, u"nodes "_s, u"publish bundles open/max"_s,
                        u"publish devices open/-"_s}
        << false << QStringList {elementFailed} << d1;
    // Set-up stops when the existing list cannot be read. Publishing a list made without it would
    // replace the entries of the account's other devices.
    QTest::newRow("own device list cannot be fetched")
        << all << QStringList {Bundles, Devices} << true
        << Decide([](const KorviTest::ScriptedPep::Request &request) {
               return request.kind == u"items" ? u"forbidden"_s : QString();
           })
        << QStringList {u"features "_s, u"nodes "_s, u"publish bundles open/max"_s,
                        u"items devices"_s}
        << false
        << QStringList {u"Device list for JID '"_s + jid
                            + u"' could not be retrieved and thus not updated: Error('', "
                              "type=0, condition=3)"_s,
                        elementFailed}
        << QString();
    // publication() recognizes this row by the words "without its item" in its name, so renaming
    // the row changes what it tests.
    QTest::newRow("own device list node without its item")
        << all << QStringList {Bundles, Devices} << true << Decide()
        << QStringList {u"features "_s, u"nodes "_s, u"publish bundles open/max"_s,
                        u"items devices"_s}
        << false
        << QStringList {u"Device list for JID '"_s + jid
                            + u"' could not be retrieved and thus not updated: No such item has "
                              "been found."_s,
                        elementFailed}
        << QString();
    // The publish feature is needed by each of the ways above, so its absence ends set-up after
    // the first request.
    QTest::newRow("no publish feature")
        << QStringList {PublishOptions, AutoCreate} << QStringList() << true << Decide()
        << QStringList {u"features "_s} << false
        << QStringList {u"Publishing (multiple) items to PEP node '"_s + jid
                            + u"' is not supported"_s,
                        summary}
        << QString();
    QTest::newRow("features cannot be retrieved")
        << all << QStringList() << true
        << Decide([](const KorviTest::ScriptedPep::Request &request) {
               return request.kind == u"features" ? u"service-unavailable"_s : QString();
           })
        << QStringList {u"features "_s} << false
        << QStringList {u"Features of PEP service '"_s + jid
                            + u"' could not be retrieved: Error('', type=0, condition=18)"_s,
                        summary}
        << QString();
    // The features are complete, but the service does not identify itself as PEP, and that alone
    // is enough to stop. Only the summary is expected as a warning.
    QTest::newRow("no PEP service")
        << all << QStringList() << false << Decide() << QStringList {u"features "_s} << false
        << QStringList {summary} << QString();
    QTest::newRow("nodes cannot be fetched")
        << all << QStringList() << true
        << Decide([](const KorviTest::ScriptedPep::Request &request) {
               return request.kind == u"nodes" ? u"forbidden"_s : QString();
           })
        << QStringList {u"features "_s, u"nodes "_s} << false
        << QStringList {u"Nodes of JID '"_s + jid + u"' could not be fetched to check if nodes '"_s
                            + Bundles + u"' and '"_s + Devices
                            + u"' exist: Error('', type=0, condition=3)"_s,
                        summary}
        << QString();
}

// Set-up publishes the own bundle, then the own device list, each in the way the service's
// features allow.
void tst_OmemoScripted::publication()
{
    QFETCH(QStringList, features);
    QFETCH(QStringList, nodes);
    QFETCH(bool, pepIdentity);
    QFETCH(Decide, decide);
    QFETCH(QStringList, expectedRequests);
    QFETCH(bool, published);
    QFETCH(QStringList, expectedWarnings);
    QFETCH(QString, expectedDebug);

    // The service is scripted before connect(), so that it already gives its final answers when
    // set-up asks for the features.
    PepFixture f;
    f.pep.features = features;
    f.pep.nodes = nodes;
    f.pep.hasPepIdentity = pepIdentity;
    f.pep.decide = decide;
    // An existing own device list names one other device, except where the row says otherwise.
    const bool withoutItem = QByteArray(QTest::currentDataTag()).contains("without its item");
    // Putting an item under the key is what gives the node its content; the entry in the list of
    // nodes alone leaves it empty, which is the case the excluded row is about.
    if (nodes.contains(Devices) && !withoutItem) {
        f.pep.items[KorviTest::ScriptedPep::key(ScriptedServer::bareJid(), Devices)]
            = {deviceListItemXml({{99, u"Phone"_s}})};
    }
    QVERIFY(f.connect());
    QSignalSpy added(f.manager, &KorviOmemoManager::deviceAdded);

    QCOMPARE(f.wait(f.manager->setUp(u"A"_s)), published);
    QCOMPARE(f.d->isStarted, published);
    QCOMPARE(f.publicationRequests(), expectedRequests);
    const auto ownId = QString::number(f.d->ownDevice.id);
    // Each expected warning has to be among those logged, others may be there too. A text without
    // %1 is left as it is by arg().
    for (const auto &expected : std::as_const(expectedWarnings)) {
        QVERIFY2(f.warnings.contains(expected.arg(ownId)),
                 qPrintable(f.warnings.join(u'\n') + u"\nlacks: "_s + expected.arg(ownId)));
    }
    // The reason is to be logged once for the whole set-up and not once for each way that was
    // ruled out.
    if (!expectedDebug.isEmpty()) {
        QCOMPARE(
            std::count_if(f.debugs.cbegin(), f.debugs.cend(),
                          [&](const QString &text) { return text.contains(u"PEP service '"_s); }),
            1);
        QVERIFY2(std::any_of(f.debugs.cbegin(), f.debugs.cend(),
                             [&](const QString &text) { return text.contains(expectedDebug); }),
                 qPrintable(f.debugs.join(u'\n')));
    }
    // The devices node is never given a maximum number of items.
    for (const auto &request : std::as_const(f.pep.requests)) {
        if (request.node == Devices) {
            QVERIFY(!request.options.contains(u"pubsub#max_items"_s));
        }
    }
    if (published) {
        // The own device first, with its label, then the adopted ones.
        auto expectedList = QStringList {ownId + u"/A"_s};
        // Of the rows that succeed, the one with an existing devices node adopts device 99 from
        // it, so exactly one deviceAdded is due there.
        if (nodes.contains(Devices)) {
            expectedList.append(u"99/Phone"_s);
            QCOMPARE(added.size(), 1);
        }
        QCOMPARE(publishedDeviceList(f.pep), expectedList);
        // The stored own device is the published one.
        const auto stored = f.wait(f.omemoStorage.allData());
        // The optional has to be checked before the lines below read through it.
        QVERIFY(stored.ownDevice);
        QCOMPARE(stored.ownDevice->id, f.d->ownDevice.id);
        QCOMPARE(stored.ownDevice->label, u"A"_s);
    }
}

void tst_OmemoScripted::deviceIdDraws()
{
    // The bundles node lists every ID but one of the 16 380 that can be drawn: no listed ID is
    // taken, however many draws that needs.
    {
        PepFixture f;
        QList<QString> items;
        // The list names 16 379 IDs and leaves out 4711. Drawing that one is a matter of chance,
        // so the test cannot demand success.
        for (uint32_t id = 1; id <= 16380; ++id) {
            if (id != 4711) {
                items.append(u"<item id='%1'/>"_s.arg(id));
            }
        }
        f.pep.items[KorviTest::ScriptedPep::key(ScriptedServer::bareJid(), Bundles)] = items;
        f.pep.nodes = {Bundles};
        QVERIFY(f.connect());
        // Both outcomes are legal, and the two checks below tie each to its evidence: a success
        // must have found 4711, a failure must have logged its warning.
        const bool drawn = f.wait(f.d->generateDeviceId());
        // Either the one free ID was found or the draws gave up, never a used one.
        QVERIFY(!drawn || f.d->ownDevice.id == 4711);
        QVERIFY(drawn || f.warnings.contains(u"Device ID could not be generated"_s));
    }
    // No bundles node: one draw, no comparison.
    {
        PepFixture f;
        QVERIFY(f.connect());
        QVERIFY(f.wait(f.d->generateDeviceId()));
        // Both ends of the range can be drawn. Zero is excluded because it is the value the own
        // device has after a reset.
        QVERIFY(f.d->ownDevice.id >= 1 && f.d->ownDevice.id <= 16380);
        QVERIFY(f.warnings.isEmpty());
    }
    // Another refusal ends the set-up with the warning; no answer at all (not connected) ends it
    // without one.
    {
        PepFixture f;
        f.pep.decide = [](const KorviTest::ScriptedPep::Request &request) {
            return request.kind == u"item-ids" ? u"forbidden"_s : QString();
        };
        QVERIFY(f.connect());
        QVERIFY(!f.wait(f.manager->setUp(u"A"_s)));
        // The comparison covers the whole list, so set-up may not add a second warning about the
        // same failure.
        QCOMPARE(f.warnings,
                 QStringList {u"Existing / Published device IDs could not be retrieved: "
                              "Error('', type=0, condition=3)"_s});
    }
    {
        PepFixture f;
        // The server listens but the client never connects. The test is that set-up still finishes
        // with false, where a task left waiting for an answer would run into the time limit.
        QVERIFY(f.server.listen());
        QVERIFY(!f.wait(f.manager->setUp(u"A"_s)));
        QVERIFY(f.warnings.isEmpty());
        QVERIFY(!f.d->isStarted);
    }
}

// The account's other devices in the list already on the service are adopted one after the
// other, the own entry skipped, and published again with the own device.
void tst_OmemoScripted::setUpAdoptsOtherOwnDevices()
{
    PepFixture f;
    f.pep.nodes = {Bundles, Devices};
    // Device 32 has no label on purpose, to see that an absent label survives being stored and
    // published again.
    QList<std::pair<uint32_t, QString>> listed {
        {31, u"Phone"_s}, {32, QString()}, {33, u"Tablet"_s}};
    f.pep.items[KorviTest::ScriptedPep::key(ScriptedServer::bareJid(), Devices)]
        = {deviceListItemXml(listed)};
    QVERIFY(f.connect());
    QSignalSpy added(f.manager, &KorviOmemoManager::deviceAdded);
    QVERIFY(f.wait(f.manager->setUp(u"Laptop"_s)));

    // The signal is to come once per device and in the order of the list, which is why this list
    // is compared unsorted.
    QStringList adopted;
    for (const auto &arguments : std::as_const(added)) {
        QCOMPARE(arguments.at(0).toString(), ScriptedServer::bareJid());
        adopted.append(QString::number(arguments.at(1).value<uint32_t>()));
    }
    QCOMPARE(adopted, (QStringList {u"31"_s, u"32"_s, u"33"_s}));
    const auto stored = f.wait(f.omemoStorage.allData()).devices.value(ScriptedServer::bareJid());
    QCOMPARE(stored.size(), 3);
    QCOMPARE(stored.value(31).label, u"Phone"_s);
    // The own device has a fixed place at the front. The order of the others is left open, so they
    // are sorted before the comparison.
    auto published = publishedDeviceList(f.pep);
    QCOMPARE(published.takeFirst(), QString::number(f.d->ownDevice.id) + u"/Laptop"_s);
    published.sort();
    QCOMPARE(published, (QStringList {u"31/Phone"_s, u"32/"_s, u"33/Tablet"_s}));

    // A list longer than the maximum is cut, the own entry counting.
    PepFixture capped;
    capped.pep.nodes = {Bundles, Devices};
    // The limit must be set before set-up, because the cut happens while the list is being
    // adopted. Of the devices 31, 32 and 33 two remain, and the warning tells how to raise the
    // limit.
    capped.manager->setMaximumDevicesPerJid(2);
    capped.pep.items[KorviTest::ScriptedPep::key(ScriptedServer::bareJid(), Devices)]
        = {deviceListItemXml(listed)};
    QVERIFY(capped.connect());
    QVERIFY(capped.wait(capped.manager->setUp(u"Laptop"_s)));
    QCOMPARE(capped.d->devices.value(ScriptedServer::bareJid()).size(), 2);
    QVERIFY(capped.warnings.contains(
        u"Received own OMEMO device list could not be stored locally completely because the "
        "devices are more than the maximum of manageable devices 2 - Use "
        "'KorviOmemoManager::setMaximumDevicesPerJid()' to increase the maximum"_s));
}

void tst_OmemoScripted::labelChange()
{
    PepFixture f;
    QVERIFY(f.connect());
    QVERIFY(f.wait(f.manager->setUp(u"A"_s)));
    // The index operators create the entries, so the two devices exist in memory without having
    // been announced by a list. Device 56 has a removal date and thus counts as withdrawn.
    f.d->devices[ScriptedServer::bareJid()][55].label = u"Other"_s;
    f.d->devices[ScriptedServer::bareJid()][56].removalDate = QDateTime::currentDateTimeUtc();

    QVERIFY(f.wait(f.manager->changeDeviceLabel(u"B"_s)));
    QCOMPARE(f.manager->ownDevice().label(), u"B"_s);
    QCOMPARE(f.wait(f.omemoStorage.allData()).ownDevice->label, u"B"_s);
    // Withdrawn devices are not listed again.
    QCOMPARE(publishedDeviceList(f.pep),
             (QStringList {QString::number(f.d->ownDevice.id) + u"/B"_s, u"55/Other"_s}));
    // An empty label leaves the attribute out.
    QVERIFY(f.wait(f.manager->changeDeviceLabel(QString())));
    QCOMPARE(publishedDeviceList(f.pep).first(), QString::number(f.d->ownDevice.id) + u'/');

    // Refused publication: false, the label stays.
    f.pep.decide = [](const KorviTest::ScriptedPep::Request &request) {
        return request.kind == u"publish" ? u"forbidden"_s : QString();
    };
    QVERIFY(!f.wait(f.manager->changeDeviceLabel(u"C"_s)));
    // The failure shows in the return value only. The own device already carries the new label C
    // and keeps it although the service refused the list.
    QCOMPARE(f.manager->ownDevice().label(), u"C"_s);

    // Not logged in: false at once, nothing changes.
    f.client.disconnectFromServer();
    // The logout has to have taken effect, or the next call would still find an authenticated
    // client and take the path of the refused publication.
    QVERIFY(KorviTest::waitUntil([&] { return !f.client.isAuthenticated(); }, TimeoutMs));
    f.warnings.clear();
    QVERIFY(!f.wait(f.manager->changeDeviceLabel(u"D"_s)));
    // Without a login the check comes before the assignment, so the label is still C and not D.
    QCOMPARE(f.manager->ownDevice().label(), u"C"_s);
    QCOMPARE(
        f.warnings,
        QStringList {u"Device label could not be changed because the user is not logged in"_s});
}

// Before load() or setUp() a label change touches neither the stored own device nor the
// account's device list; a stored own device without its keys is not loaded.
void tst_OmemoScripted::labelChangeBeforeStartUp()
{
    // Declared outside the block so that it outlives the first fixture. Ending the block and
    // making a new fixture on the same storage plays a restart of the application.
    KorviOmemoMemoryStorage storage;
    {
        PepFixture first(&storage);
        QVERIFY(first.connect());
        QVERIFY(first.wait(first.manager->setUp(u"A"_s)));
    }
    PepFixture f(&storage);
    QVERIFY(f.connect());
    const auto stored = *f.wait(storage.allData()).ownDevice;
    // The account is connected here, so the refusal can only come from the own device not being
    // loaded.
    QVERIFY(!f.wait(f.manager->changeDeviceLabel(u"B"_s)));
    QVERIFY2(f.warnings.contains(u"Device label could not be changed because the own device is "
                                 "not loaded or set up yet: call load() or setUp() first"_s),
             qPrintable(f.warnings.join(u'\n')));
    QVERIFY(f.pep.requestsOf(u"publish"_s).isEmpty());
    const auto after = *f.wait(storage.allData()).ownDevice;
    QCOMPARE(after.id, stored.id);
    QCOMPARE(after.label, u"A"_s);
    QCOMPARE(after.privateIdentityKey, stored.privateIdentityKey);
    // The refused change must not stand in the way of loading afterwards, and the loaded device
    // still has the label and the identity key of the first run.
    QVERIFY(f.wait(f.manager->load()));
    QCOMPARE(f.manager->ownDevice().label(), u"A"_s);
    QCOMPARE(f.manager->ownDevice().keyId(), stored.publicIdentityKey);

    // Only the private half is cleared. The ID and the public key are still stored, but without
    // the private key the device could not take part in a session, so load() refuses it and takes
    // over no key.
    auto keyless = stored;
    keyless.privateIdentityKey.clear();
    QVERIFY(f.finish(storage.setOwnDevice(keyless)));
    PepFixture g(&storage);
    QVERIFY(g.connect());
    QVERIFY(!g.wait(g.manager->load()));
    QVERIFY(g.manager->ownDevice().keyId().isEmpty());
    QVERIFY2(g.warnings.contains(u"Device could not be loaded because the stored own device has "
                                 "no ID or no identity key pair: set up a new one with setUp()"_s),
             qPrintable(g.warnings.join(u'\n')));
}

// A consumed pre key is replaced at once; the bundle is published by one publication at a time.
void tst_OmemoScripted::preKeyReplacement()
{
    PepFixture f;
    QVERIFY(f.connect());
    QVERIFY(f.wait(f.manager->setUp(u"A"_s)));
    // Counts publications of the bundle alone, so a device list published in between does not
    // disturb the figures.
    const auto publications = [&] {
        int count = 0;
        for (const auto &request : std::as_const(f.pep.requests)) {
            count += request.kind == u"publish" && request.node == Bundles ? 1 : 0;
        }
        return count;
    };
    const int before = publications();

    // Consuming pre key 7 removes it and adds the next unused ID. Set-up made 1 to 100, so the new
    // one is 101 and the total stays at 100.
    QVERIFY(f.d->renewPreKeyPairs(7));
    QVERIFY(KorviTest::waitUntil([&] { return publications() == before + 1; }, TimeoutMs));
    auto ids = f.d->preKeyPairs.keys();
    std::sort(ids.begin(), ids.end());
    QList<uint32_t> expected;
    for (uint32_t id = 1; id <= 101; ++id) {
        if (id != 7) {
            expected.append(id);
        }
    }
    QCOMPARE(ids, expected);
    // The latest ID is stored along with the keys. Were it lost in a restart, numbering could
    // start again at an ID that an older copy of the bundle still names.
    QCOMPARE(f.d->ownDevice.latestPreKeyId, 101u);
    QCOMPARE(f.wait(f.omemoStorage.allData()).ownDevice->latestPreKeyId, 101u);

    // 50 consumed within one publication: at most two publications, the last one without any
    // of them.
    for (uint32_t id = 10; id < 60; ++id) {
        QVERIFY(f.d->renewPreKeyPairs(id));
    }
    QVERIFY(KorviTest::waitUntil([&] { return !f.d->isPublishingDeviceBundle; }, TimeoutMs));
    // One publication belongs to pre key 7, at most two to the fifty calls: the one under way and
    // one more that takes in whatever changed meanwhile.
    QVERIFY(publications() <= before + 3);
    const auto bundleItems
        = f.pep.items.value(KorviTest::ScriptedPep::key(ScriptedServer::bareJid(), Bundles));
    KorviOmemoDeviceBundleItem item;
    item.parse(KorviTest::xmlToDom(bundleItems.last()));
    const auto published = item.deviceBundle().publicPreKeys();
    // The size shows that the replacements arrived together with the removals, and 151 below that
    // the last of them is included.
    QCOMPARE(published.size(), 100);
    for (uint32_t id = 10; id < 60; ++id) {
        QVERIFY(!published.contains(id));
    }
    QVERIFY(published.contains(151));
}

void tst_OmemoScripted::signedPreKeyRenewal()
{
    PepFixture f;
    QVERIFY(f.connect());
    QVERIFY(f.wait(f.manager->setUp(u"A"_s)));
    // Device list publications are counted too, so the checks compare with a value taken just
    // before and not with a fixed number.
    const auto bundlePublications = [&] { return f.pep.requestsOf(u"publish"_s).size(); };
    // Moves the creation date into the past instead of waiting. It changes the pair in memory and
    // not in the storage, which is enough because the renewal decides by the loaded pairs.
    const auto age = [&](uint32_t id, qint64 seconds) {
        f.d->signedPreKeyPairs[id].creationDate
            = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - seconds, Qt::UTC);
    };

    // 28 days exactly: kept, nothing published.
    int published = bundlePublications();
    // 28 days are 28 * 86 400 = 2 419 200 seconds. The pair is renewed only when it is older than
    // that, so the exact value still counts as fresh.
    age(1, 2'419'200);
    f.d->renewSignedPreKeyPairs();
    QCOMPARE(f.d->signedPreKeyPairs.keys(), QList<uint32_t> {1});
    QCOMPARE(bundlePublications(), published);

    // One second more: a new pair with the next ID is made and published once; the old one stays
    // for key exchanges built from the old bundle.
    age(1, 2'419'201);
    f.d->renewSignedPreKeyPairs();
    QVERIFY(KorviTest::waitUntil([&] { return bundlePublications() == published + 1; }, TimeoutMs));
    QVERIFY(KorviTest::waitUntil([&] { return !f.d->isPublishingDeviceBundle; }, TimeoutMs));
    auto ids = f.d->signedPreKeyPairs.keys();
    std::sort(ids.begin(), ids.end());
    QCOMPARE(ids, (QList<uint32_t> {1, 2}));
    QCOMPARE(f.d->ownDevice.latestSignedPreKeyId, 2u);
    // The bundle offers the new pair alone, while both private halves remain in memory and in the
    // storage.
    QCOMPARE(f.d->deviceBundle.signedPublicPreKeyId(), 2u);
    QCOMPARE(f.wait(f.omemoStorage.allData()).signedPreKeyPairs.size(), 2);

    // A week after the replacement the old pair goes.
    age(2, 6 * 24 * 3600);
    f.d->renewSignedPreKeyPairs();
    QCOMPARE(f.d->signedPreKeyPairs.size(), 2);
    age(2, 7 * 24 * 3600);
    f.d->renewSignedPreKeyPairs();
    QCOMPARE(f.d->signedPreKeyPairs.keys(), QList<uint32_t> {2});
    QCOMPARE(f.wait(f.omemoStorage.allData()).signedPreKeyPairs.keys(), QList<uint32_t> {2});

    // A renewal whose publication fails keeps the old pair, also a week later.
    f.pep.decide = [](const KorviTest::ScriptedPep::Request &request) {
        return request.kind == u"publish" ? u"forbidden"_s : QString();
    };
    published = bundlePublications();
    // Pair 2 is now old enough to be replaced by pair 3, but the service refuses the bundle that
    // would announce it.
    age(2, 2'419'201);
    f.d->renewSignedPreKeyPairs();
    QVERIFY(KorviTest::waitUntil([&] { return bundlePublications() == published + 1; }, TimeoutMs));
    QVERIFY(KorviTest::waitUntil([&] { return !f.d->isPublishingDeviceBundle; }, TimeoutMs));
    QVERIFY(f.warnings.contains(u"Own device bundle item could not be published during renewal of "
                                "signed pre key pairs"_s));
    // Eight days would be enough to drop pair 2 if pair 3 had been published. The bundle on the
    // service still names pair 2, so contacts go on starting sessions with it, and its private
    // half has to stay.
    age(3, 8 * 24 * 3600);
    f.d->renewSignedPreKeyPairs();
    ids = f.d->signedPreKeyPairs.keys();
    std::sort(ids.begin(), ids.end());
    QCOMPARE(ids, (QList<uint32_t> {2, 3}));
}

// A client that restarts more often than daily: a renewal at load before connecting is
// published in the next session, and the replaced pair goes a week after the renewal.
void tst_OmemoScripted::signedPreKeyRenewalAcrossRestarts()
{
    KorviOmemoMemoryStorage storage;
    // Ages a pair in the storage itself, since between the blocks there is no manager that holds
    // it in memory. It reads the pair, changes the date and writes it back under the same ID.
    const auto age = [&](uint32_t id, qint64 seconds) {
        auto pairs = KorviTest::resultOf(storage.allData());
        QVERIFY(pairs.wait(TimeoutMs));
        auto pair = (**pairs.value).signedPreKeyPairs.value(id);
        // value() returns a default pair for an unknown ID. Writing that back would store a pair
        // without keys, so the helper stops first.
        QVERIFY(!pair.data.isEmpty());
        pair.creationDate
            = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - seconds, Qt::UTC);
        storage.addSignedPreKeyPair(id, pair);
    };
    const auto storedIds = [&] {
        auto result = KorviTest::resultOf(storage.allData());
        // QVERIFY contains a return without a value and cannot be used directly in a lambda that
        // returns the IDs. Inside this inner lambda it still marks the test as failed.
        [&] { QVERIFY(result.wait(TimeoutMs)); }();
        auto ids = (**result.value).signedPreKeyPairs.keys();
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    const auto publishedSignedPreKey = [](const KorviTest::ScriptedPep &pep) {
        const auto items
            = pep.items.value(KorviTest::ScriptedPep::key(ScriptedServer::bareJid(), Bundles));
        if (items.isEmpty()) {
            // Zero stands for a service without a bundle. The suffix is needed so that both return
            // statements give the same type.
            return 0u;
        }
        KorviOmemoDeviceBundleItem item;
        item.parse(KorviTest::xmlToDom(items.last()));
        return item.deviceBundle().signedPublicPreKeyId();
    };
    {
        PepFixture first(&storage);
        QVERIFY(first.connect());
        QVERIFY(first.wait(first.manager->setUp(u"A"_s)));
    }
    // One day past the 28 days, so the next load finds the pair due for renewal.
    age(1, 29 * 24 * 3600);

    // Loaded before connecting: renewed, its publication fails; the session publishes it.
    {
        PepFixture f(&storage);
        // Loading succeeds without a connection and already makes and stores pair 2. Only its
        // publication has to wait for the login.
        QVERIFY(f.wait(f.manager->load()));
        QCOMPARE(f.d->ownDevice.latestSignedPreKeyId, 2u);
        QCOMPARE(storedIds(), (QList<uint32_t> {1, 2}));
        QVERIFY(f.connect());
        // The fixture brings a service without any bundle, so seeing ID 2 there proves that this
        // session published it after connecting.
        QVERIFY2(KorviTest::waitUntil([&] { return publishedSignedPreKey(f.pep) == 2; },
                                      TimeoutMs),
                 qPrintable(f.warnings.join(u'\n')));
    }

    // Six days later the old pair is kept, a week later it goes, also on a restart.
    age(2, 6 * 24 * 3600);
    {
        PepFixture f(&storage);
        QVERIFY(f.connect());
        QVERIFY(f.wait(f.manager->load()));
        // The check of the stored pairs waits until the publication after loading is over, so that
        // a removal tied to it would already have happened.
        QVERIFY(KorviTest::waitUntil([&] { return !f.d->isPublishingDeviceBundle; }, TimeoutMs));
        QCOMPARE(storedIds(), (QList<uint32_t> {1, 2}));
    }
    age(2, 7 * 24 * 3600);
    {
        PepFixture f(&storage);
        QVERIFY(f.connect());
        QVERIFY(f.wait(f.manager->load()));
        // The pair is dropped at load and not by a daily timer, which a client that restarts often
        // might never reach.
        QVERIFY(KorviTest::waitUntil([&] { return f.d->signedPreKeyPairs.size() == 1; },
                                     TimeoutMs));
        QCOMPARE(f.d->signedPreKeyPairs.keys(), QList<uint32_t> {2});
        QCOMPARE(storedIds(), QList<uint32_t> {2});
        QCOMPARE(publishedSignedPreKey(f.pep), 2u);
    }
}

// A restarted module publishes the same bundle as before.
void tst_OmemoScripted::loadRestoresTheBundle()
{
    PepFixture first;
    QVERIFY(first.connect());
    QVERIFY(first.wait(first.manager->setUp(u"A"_s)));
    // Compares the serialized item, so the keys, their IDs, the signature and the item ID are
    // covered at once.
    const auto before = Korvi::Private::serializeXml(first.d->deviceBundleItem());

    // Runs on the storage inside the first fixture, which therefore has to stay alive until the
    // end of this test.
    PepFixture f(&first.omemoStorage);
    auto *manager = f.manager;
    QVERIFY(f.connect());
    QVERIFY(f.wait(manager->load()));
    QVERIFY(f.d->isStarted);
    QCOMPARE(Korvi::Private::serializeXml(f.d->deviceBundleItem()), before);
    QCOMPARE(manager->ownDevice().label(), u"A"_s);
    // Loading again does not read the storage.
    QVERIFY(f.wait(manager->load()));

    // Nothing stored: false, with the debug message; a device without signed pre keys: false.
    PepFixture empty;
    // A fixture made without a storage argument uses its own empty one. Having nothing stored is
    // the normal first start, so it is told by a debug message and not by a warning.
    QVERIFY(!empty.wait(empty.manager->load()));
    QVERIFY(empty.debugs.contains(u"Device could not be loaded because it is not stored"_s));
    QCOMPARE(empty.manager->ownDevice().label(), u"Korvi"_s);
    // This device has an ID and both halves of the identity key, so it passes the check for those
    // and fails one step later, at the signed pre keys. The label below shows that the device was
    // taken over by then, while the manager stays unstarted.
    PepFixture partial;
    KorviOmemoStorage::OwnDevice device;
    device.id = 5;
    device.label = u"Half"_s;
    device.privateIdentityKey = "private"_ba;
    device.publicIdentityKey = "public"_ba;
    partial.omemoStorage.setOwnDevice(device);
    QVERIFY(!partial.wait(partial.manager->load()));
    QVERIFY(
        partial.warnings.contains(u"Signed pre keys could not be loaded because none is stored"_s));
    QCOMPARE(partial.manager->ownDevice().label(), u"Half"_s);
    QVERIFY(!partial.d->isStarted);
}

void tst_OmemoScripted::staleDevices()
{
    PepFixture f;
    QVERIFY(f.connect());
    QVERIFY(f.wait(f.manager->setUp(u"A"_s)));
    // Taken once, so that the two removal dates below differ by exactly one second.
    const auto now = QDateTime::currentSecsSinceEpoch();
    const auto removedAgo
        = [&](qint64 seconds) { return QDateTime::fromSecsSinceEpoch(now - seconds, Qt::UTC); };
    const auto juliet = u"juliet@capulet.example"_s;
    const auto nurse = u"nurse@capulet.example"_s;
    KorviOmemoStorage::Device kept;
    kept.keyId = "kept-key"_ba;
    // 84 days are 84 * 86 400 = 7 257 600 seconds. A device removed exactly that long ago is kept;
    // one second more makes it stale.
    kept.removalDate = removedAgo(7'257'600);
    KorviOmemoStorage::Device stale;
    stale.keyId = "stale-key"_ba;
    stale.removalDate = removedAgo(7'257'601);
    KorviOmemoStorage::Device copied = stale;
    copied.keyId = "copied-key"_ba;
    // Has no removal date, which means it is still in the owner's list. It must stay however long
    // it has been known.
    KorviOmemoStorage::Device listed;
    listed.keyId = "listed-key"_ba;
    f.d->devices[juliet] = {{1, kept}, {2, stale}, {3, copied}, {4, listed}};
    // The devices were written to memory only, so they are put into both storages here. Otherwise
    // the checks of the storages after the cleaning would pass without anything having been
    // erased.
    for (auto it = f.d->devices[juliet].cbegin(); it != f.d->devices[juliet].cend(); ++it) {
        f.omemoStorage.addDevice(juliet, it.key(), it.value());
        f.trustStorage.addKeys(u"urn:xmpp:omemo:2"_s, juliet, {it->keyId},
                               Korvi::TrustLevel::Authenticated);
    }
    // Another account holds the same key ID as one of the stale devices.
    f.trustStorage.addKeys(u"urn:xmpp:omemo:2"_s, nurse, {"copied-key"_ba},
                           Korvi::TrustLevel::Authenticated);
    QSignalSpy removed(f.manager, &KorviOmemoManager::deviceRemoved);

    f.d->removeStaleDevices();
    QCOMPARE(removed.size(), 2);
    auto remaining = f.d->devices.value(juliet).keys();
    std::sort(remaining.begin(), remaining.end());
    QCOMPARE(remaining, (QList<uint32_t> {1, 4}));
    QCOMPARE(f.wait(f.omemoStorage.allData()).devices.value(juliet).size(), 2);
    const auto level = [&](const QString &owner, const QByteArray &key) {
        return f.wait(f.trustStorage.trustLevel(u"urn:xmpp:omemo:2"_s, owner, key));
    };
    // Erasing the trust data can go on after removeStaleDevices() has returned, hence the waiting.
    QVERIFY(KorviTest::waitUntil(
        [&] { return level(juliet, "stale-key"_ba) == Korvi::TrustLevel::Undecided; }, TimeoutMs));
    QCOMPARE(level(juliet, "kept-key"_ba), Korvi::TrustLevel::Authenticated);
    // The other account's key is not erased through the stale device.
    QCOMPARE(level(nurse, "copied-key"_ba), Korvi::TrustLevel::Authenticated);
}

// A reset stops the bundle publications queued before it, and a slot of deviceRemoved may reset
// the manager while stale devices are removed.
void tst_OmemoScripted::resetDuringKeyMaintenance()
{
    PepFixture f;
    QVERIFY(f.connect());
    QVERIFY(f.wait(f.manager->setUp(u"A"_s)));
    const auto publications = f.pep.requestsOf(u"publish"_s).size();
    // The first call starts a publication, the second finds it under way and is only noted. The
    // pending flag proves that there is something for the reset to cancel.
    f.d->publishDeviceBundleSoon(u"first"_s);
    f.d->publishDeviceBundleSoon(u"second"_s);
    QVERIFY(f.d->isDeviceBundlePublicationPending);
    QVERIFY(f.finish(f.manager->resetOwnDeviceLocally()));
    QVERIFY(KorviTest::waitUntil(
        [&] { return f.pep.requestsOf(u"publish"_s).size() > publications; }, TimeoutMs));
    // Gives a publication that wrongly survived the reset the time to show up. The checks below
    // would otherwise pass simply by being early.
    QTest::qWait(300);
    for (const auto &request : f.pep.requestsOf(u"publish"_s)) {
        // After a reset the own device has the ID 0, so an item with that ID would be a bundle
        // built from emptied data.
        QVERIFY2(!request.itemIds.contains(u"0"_s), qPrintable(request.itemIds.join(u',')));
    }
    // The one additional request is the publication that had already begun when the reset came.
    QCOMPARE(f.pep.requestsOf(u"publish"_s).size(), publications + 1);

    QVERIFY(f.wait(f.manager->setUp(u"B"_s)));
    KorviOmemoStorage::Device stale;
    // 85 days lie beyond the 84 that a removed device is kept.
    stale.removalDate = QDateTime::currentDateTimeUtc().addDays(-85);
    for (const auto &jid : {Juliet, Nurse}) {
        f.d->devices[jid].insert(1, stale);
        f.d->devices[jid].insert(2, stale);
    }
    int removed = 0;
    // The slot resets the manager from within the signal, while removeStaleDevices() is still at
    // work. The reset empties the devices, so the removal must not go on through references or
    // iterators into them.
    QObject::connect(f.manager, &KorviOmemoManager::deviceRemoved, f.manager, [&] {
        if (++removed == 1) {
            f.manager->resetOwnDeviceLocally();
        }
    });
    f.d->removeStaleDevices();
    // Two JIDs with two stale devices make four signals. The three after the reset are still due,
    // because the devices were known when the removal began.
    QCOMPARE(removed, 4);
    QVERIFY(f.d->devices.isEmpty());
}

void tst_OmemoScripted::resets_data()
{
    QTest::addColumn<QString>("reset");
    QTest::addColumn<QString>("knownOtherDevice");
    QTest::addColumn<QString>("listOnService");
    QTest::addColumn<QStringList>("expectedRequests");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("allDevicesRemoved");

    // Another device remains, so the nodes are kept: the list is published without the own device
    // and only the own bundle is taken back.
    QTest::newRow("own device, another known")
        << u"own"_s << u"55"_s << QString()
        << QStringList {u"publish devices plain"_s, u"retract bundles"_s} << true << 1;
    // No other device is known locally, so the list on the service is read first. Device 55 is
    // found there, and deleting the nodes would have taken it away from the account.
    QTest::newRow("own device, another one only on the service")
        << u"own"_s << QString() << u"55"_s
        << QStringList {u"items devices"_s, u"publish devices plain"_s, u"retract bundles"_s}
        << true << 1;
    // The service confirms that no other device is left, so both nodes are deleted. The list goes
    // before the bundles, and contacts therefore do not find a listed device without a bundle.
    QTest::newRow("own device, the only one")
        << u"own"_s << QString() << QString()
        << QStringList {u"items devices"_s, u"delete devices"_s, u"delete bundles"_s} << true << 1;
    // Resets the account as a whole, without asking whether other devices exist. The signal is
    // expected twice here and once for the other resets.
    QTest::newRow("all") << u"all"_s << u"55"_s << QString()
                         << QStringList {u"delete devices"_s, u"delete bundles"_s} << true << 2;
    QTest::newRow("local") << u"local"_s << u"55"_s << QString() << QStringList() << true << 1;
}

void tst_OmemoScripted::resets()
{
    QFETCH(QString, reset);
    QFETCH(QString, knownOtherDevice);
    QFETCH(QString, listOnService);
    QFETCH(QStringList, expectedRequests);
    QFETCH(bool, result);
    QFETCH(int, allDevicesRemoved);

    PepFixture f;
    QVERIFY(f.connect());
    QVERIFY(f.wait(f.manager->setUp(u"A"_s)));
    const auto ownId = f.d->ownDevice.id;
    if (!knownOtherDevice.isEmpty()) {
        f.d->devices[ScriptedServer::bareJid()][knownOtherDevice.toUInt()].label = u"Other"_s;
    }
    const auto devicesKey = KorviTest::ScriptedPep::key(ScriptedServer::bareJid(), Devices);
    if (!listOnService.isEmpty()) {
        // The list on the service is extended behind the manager's back, as another client of the
        // account would do it.
        f.pep.items[devicesKey]
            = {deviceListItemXml({{ownId, u"A"_s}, {listOnService.toUInt(), {}}})};
    }
    f.trustStorage.addKeys(u"urn:xmpp:omemo:2"_s, u"juliet@capulet.example"_s, {"key"_ba},
                           Korvi::TrustLevel::Authenticated);
    // Requests of the set-up are left out by starting from this index.
    const auto requestsBefore = f.pep.requests.size();
    QSignalSpy removed(f.manager, &KorviOmemoManager::allDevicesRemoved);

    bool finished = true;
    if (reset == u"own") {
        finished = f.wait(f.manager->resetOwnDevice());
    } else if (reset == u"all") {
        finished = f.wait(f.manager->resetAll());
    } else {
        // The local reset reports no success or failure, so finish() is used and the result column
        // is not compared for it.
        QVERIFY(f.finish(f.manager->resetOwnDeviceLocally()));
    }
    Q_UNUSED(finished);
    QStringList requests;
    for (auto i = requestsBefore; i < f.pep.requests.size(); ++i) {
        requests.append(describe(f.pep.requests.at(i)));
    }
    QCOMPARE(requests, expectedRequests);
    QCOMPARE(removed.size(), allDevicesRemoved);
    if (reset != u"local") {
        QCOMPARE(finished, result);
    }
    if (requests.contains(u"publish devices plain"_s)) {
        // The label comes from wherever the device was found: "Other" from the local data, none
        // from the list on the service.
        QCOMPARE(publishedDeviceList(f.pep),
                 QStringList {u"55/"_s + (knownOtherDevice.isEmpty() ? QString() : u"Other"_s)});
        QCOMPARE(f.pep.requestsOf(u"retract"_s).last().itemIds,
                 QStringList {QString::number(ownId)});
        // The retraction has to go out without asking the service to notify subscribers. Leaving
        // the attribute out and setting it to "false" both count.
        QVERIFY(!f.pep.requestsOf(u"retract"_s)
                     .last()
                     .stanza.firstChildElement()
                     .firstChildElement()
                     .hasAttribute(u"notify"_s)
                || f.pep.requestsOf(u"retract"_s)
                        .last()
                        .stanza.firstChildElement()
                        .firstChildElement()
                        .attribute(u"notify"_s)
                    == u"false"_s);
    }
    // Afterwards nothing is left on this side.
    QVERIFY(!f.d->isStarted);
    QCOMPARE(f.d->ownDevice.id, 0u);
    QVERIFY(f.manager->ownDevice().label().isEmpty());
    QVERIFY(f.d->devices.isEmpty());
    // Juliet's key was stored only so that this can fail: the reset removes the trust data of
    // contacts too, not just the own keys.
    QVERIFY(f.wait(f.trustStorage.keys(u"urn:xmpp:omemo:2"_s, Korvi::TrustLevels())).isEmpty());
    // The stored own device is gone as well, so a later start cannot bring the old identity back.
    QVERIFY(!f.wait(f.manager->load()));
}

void tst_OmemoScripted::resetAllFailure()
{
    PepFixture f;
    QVERIFY(f.connect());
    QVERIFY(f.wait(f.manager->setUp(u"A"_s)));
    f.pep.decide = [](const KorviTest::ScriptedPep::Request &request) {
        return request.kind == u"delete" && request.node == Devices ? u"forbidden"_s : QString();
    };
    QSignalSpy removed(f.manager, &KorviOmemoManager::allDevicesRemoved);
    // The refused deletion of the devices node ends the reset on the service. Only one deletion
    // was sent, so the bundles node is still there. Locally one signal arrives, where the complete
    // reset gives two.
    QVERIFY(!f.wait(f.manager->resetAll()));
    QCOMPARE(removed.size(), 1);
    QCOMPARE(f.pep.requestsOf(u"delete"_s).size(), 1);
    QVERIFY(f.pep.nodes.contains(Bundles));
}

void tst_OmemoScripted::deleteNode_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("warnings");

    // The last column counts warnings. A node that is already absent gives the wanted state, so
    // item-not-found is a success without a warning, whereas other conditions mean that the node
    // may still exist.
    QTest::newRow("deleted") << QString() << true << true << 0;
    QTest::newRow("no such node") << u"item-not-found"_s << true << true << 0;
    QTest::newRow("forbidden") << u"forbidden"_s << true << false << 1;
    // Nothing was sent: the node may still be there.
    QTest::newRow("not connected") << QString() << false << false << 1;
}

void tst_OmemoScripted::deleteNode()
{
    QFETCH(QString, condition);
    QFETCH(bool, connected);
    QFETCH(bool, result);
    QFETCH(int, warnings);

    PepFixture f;
    f.pep.nodes = {Devices};
    // Answers whatever request arrives with the row's condition. An empty condition lets it pass.
    f.pep.decide = [condition](const KorviTest::ScriptedPep::Request &) { return condition; };
    if (connected) {
        QVERIFY(f.connect());
    }
    QCOMPARE(f.wait(f.d->deleteNode(Devices)), result);
    QCOMPARE(f.warnings.size(), warnings);
}

// Through a whole set-up, key replacement and reset, no private key shows in the log.
void tst_OmemoScripted::noKeyMaterialInTheLog()
{
    PepFixture f;
    KorviLogger logger;
    // Signal logging hands each line to the slot below. All message types are switched on because
    // sent and received stanzas are where a key would be most likely to appear.
    logger.setLoggingType(KorviLogger::SignalLogging);
    logger.setMessageTypes(KorviLogger::AnyMessage);
    QStringList lines;
    connect(&logger, &KorviLogger::message, this,
            [&](KorviLogger::MessageType, const QString &text) { lines.append(text); });
    f.client.setLogger(&logger);
    QVERIFY(f.connect());
    QVERIFY(f.wait(f.manager->setUp(u"A"_s)));

    // The private halves of the own keys, in the form libomemo-c serializes a private key.
    const auto privatePart = [&](ec_key_pair *pair) {
        Korvi::Omemo::Private::BufferHolder serialized;
        ec_private_key_serialize(serialized.ptrRef(), ec_key_pair_get_private(pair));
        return Korvi::Omemo::Private::bufferBytes(serialized.get());
    };
    QList<QByteArray> secrets {f.d->ownDevice.privateIdentityKey};
    for (const auto &pair : std::as_const(f.d->preKeyPairs)) {
        Korvi::Omemo::Private::RefHolder<session_pre_key> preKey;
        QVERIFY(session_pre_key_deserialize(preKey.ptrRef(),
                                            reinterpret_cast<const uint8_t *>(pair.constData()),
                                            size_t(pair.size()), f.d->globalContext)
                >= 0);
        secrets.append(privatePart(session_pre_key_get_key_pair(preKey.get())));
    }
    for (const auto &pair : std::as_const(f.d->signedPreKeyPairs)) {
        Korvi::Omemo::Private::RefHolder<session_signed_pre_key> signedPreKey;
        QVERIFY(session_signed_pre_key_deserialize(
                    signedPreKey.ptrRef(), reinterpret_cast<const uint8_t *>(pair.data.constData()),
                    size_t(pair.data.size()), f.d->globalContext)
                >= 0);
        secrets.append(privatePart(session_signed_pre_key_get_key_pair(signedPreKey.get())));
    }
    // One identity key, 100 pre keys and one signed pre key make 102. The number guards against a
    // loop that collected nothing.
    QCOMPARE(secrets.size(), 102);
    // Replacing a pre key and resetting add more steps to the log before it is searched.
    QVERIFY(f.d->renewPreKeyPairs(3));
    QVERIFY(KorviTest::waitUntil([&] { return !f.d->isPublishingDeviceBundle; }, TimeoutMs));
    QVERIFY(f.wait(f.manager->resetOwnDevice()));
    QVERIFY(!lines.isEmpty());
    const auto log = lines.join(u'\n');
    for (const auto &secret : std::as_const(secrets)) {
        // The cuts below rely on this length. A serialization with a prefix would shift them and
        // the search could miss the key.
        QCOMPARE(secret.size(), 32);
        // Any half of a key, in Base64 (from either end) or hex, would give it away.
        for (const auto &part : {secret.left(16), secret.right(16)}) {
            QVERIFY(!log.contains(QString::fromLatin1(part.toHex())));
        }
        // 20 Base64 characters hold 15 bytes, so they depend on the key alone and match also where
        // other data follows. They are found if the key begins at a three-byte boundary of the
        // encoded data.
        QVERIFY(!log.contains(QString::fromLatin1(secret.toBase64().left(20))));
        // 18 bytes become 24 characters without padding. This covers data that has something
        // before the key, as long as the key ends at a three-byte boundary.
        QVERIFY(!log.contains(QString::fromLatin1(secret.right(18).toBase64())));
    }
}

void tst_OmemoScripted::deviceListRequests_data()
{
    // In the items column a single "-" means that the node does not exist, while an empty list
    // means a node without items. The two give different errors.
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("known");

    const auto juliet = u"juliet@capulet.example"_s;
    // A node with one item is read whatever the item's ID is. As soon as there are several, the
    // one called "current" counts, and without it nothing is taken from the node.
    QTest::newRow("one item of any ID")
        << juliet << QStringList {deviceListItemXml({{1, u"Phone"_s}, {2, {}}, {3, {}}}, u"x"_s)}
        << QString() << QStringList {u"1"_s, u"2"_s, u"3"_s};
    QTest::newRow("several items, one current")
        << juliet
        << QStringList {deviceListItemXml({{1, {}}}, u"old"_s), deviceListItemXml({{2, {}}})}
        << QString() << QStringList {u"2"_s};
    QTest::newRow("several items, none current")
        << juliet
        << QStringList {deviceListItemXml({{1, {}}}, u"a"_s), deviceListItemXml({{2, {}}}, u"b"_s)}
        << u"Device list for JID 'juliet@capulet.example' could not be retrieved because the "
           "node does not contain an appropriate item"_s
        << QStringList();
    QTest::newRow("empty node")
        << juliet << QStringList()
        << u"Device list for JID 'juliet@capulet.example' could not be retrieved because the "
           "node does not contain any item"_s
        << QStringList();
    QTest::newRow("no node") << u"nobody@capulet.example"_s << QStringList {u"-"_s}
                             << u"Error('', type=0, condition=6)"_s << QStringList();
}

void tst_OmemoScripted::deviceListRequests()
{
    QFETCH(QString, jid);
    QFETCH(QStringList, items);
    QFETCH(QString, error);
    QFETCH(QStringList, known);

    PepFixture f;
    if (items != QStringList {u"-"_s}) {
        f.pep.items[KorviTest::ScriptedPep::key(jid, Devices)] = items;
    }
    QVERIFY(f.connect());
    QSignalSpy added(f.manager, &KorviOmemoManager::deviceAdded);
    const auto results = f.wait(f.manager->requestDeviceLists({jid}));
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.first().jid, jid);
    if (error.isEmpty()) {
        QVERIFY(std::holds_alternative<Korvi::Success>(results.first().result));
    } else {
        const auto *failure = std::get_if<KorviError>(&results.first().result);
        QVERIFY(failure);
        // An error from the service has an empty description and is recognized by its formatted
        // text, one found by the manager itself by its description.
        QVERIFY2(failure->description == error
                     || Korvi::Omemo::Private::errorToString(*failure) == error,
                 qPrintable(failure->description));
    }
    QStringList held;
    for (const auto id : f.d->devices.value(jid).keys()) {
        held.append(QString::number(id));
    }
    held.sort();
    QCOMPARE(held, known);
    // One signal for each device taken over, and none in the rows that end with an error.
    QCOMPARE(added.size(), known.size());
    // For this case the log and the result have different texts. The log names the missing ID
    // "current", the result stays general.
    if (QString::fromLatin1(QTest::currentDataTag()) == u"several items, none current") {
        QVERIFY(f.warnings.contains(
            u"Device list for JID 'juliet@capulet.example' could not be updated because the node "
            "contains more than one item but none with the singleton node's specific ID "
            "'current'"_s));
        // The description of the error is not logged.
        QVERIFY(!f.warnings.contains(error));
    } else if (!error.isEmpty() && items != QStringList {u"-"_s}) {
        QVERIFY(f.warnings.contains(error));
    }

    // A JID given twice is asked twice.
    const auto twice = f.wait(f.manager->requestDeviceLists({jid, jid}));
    QCOMPARE(twice.size(), 2);
    QVERIFY(f.wait(f.manager->requestDeviceLists({})).isEmpty());
}

void tst_OmemoScripted::subscriptions()
{
    PepFixture f;
    const auto juliet = u"juliet@capulet.example"_s;
    const auto nurse = u"nurse@capulet.example"_s;
    const auto tybalt = u"tybalt@capulet.example"_s;
    f.pep.items[KorviTest::ScriptedPep::key(juliet, Devices)] = {deviceListItemXml({{1, {}}})};
    f.pep.items[KorviTest::ScriptedPep::key(nurse, Devices)] = {deviceListItemXml({{2, {}}})};
    // Only the subscription to Tybalt's list is refused. The fixture is not set up with an own
    // device, as following lists does not need one.
    f.pep.decide = [&](const KorviTest::ScriptedPep::Request &request) {
        return request.kind == u"subscribe" && request.service == tybalt ? u"forbidden"_s
                                                                         : QString();
    };
    QVERIFY(f.connect());

    // Subscribed twice, listed once; the list is fetched each time. A refused subscription is
    // not listed.
    const auto results = f.wait(f.manager->subscribeToDeviceLists({juliet, juliet, tybalt, nurse}));
    QCOMPARE(results.size(), 4);
    QVERIFY(std::holds_alternative<Korvi::Success>(results.at(0).result));
    QVERIFY(std::holds_alternative<Korvi::Success>(results.at(1).result));
    QVERIFY(std::holds_alternative<KorviError>(results.at(2).result));
    QVERIFY(f.warnings.contains(u"Device list for JID 'tybalt@capulet.example' could not be "
                                "subscribed: Error('', type=0, condition=3)"_s));
    QCOMPARE(f.d->manuallySubscribedJids, (QList<QString> {juliet, nurse}));
    QVERIFY(f.d->devices.value(nurse).contains(2));
    const auto subscription = f.pep.requestsOf(u"subscribe"_s).first();
    QCOMPARE(subscription.stanza.firstChildElement().firstChildElement().attribute(u"jid"_s),
             f.client.configuration().jid());

    // Subscriptions in flight at once for one JID send one request.
    const auto before = f.pep.requestsOf(u"subscribe"_s).size();
    // Both calls are made before the first answer can come in. The second joins the request under
    // way and gets the same result, and the record of pending subscriptions has to be empty
    // afterwards.
    auto first = KorviTest::resultOf(f.d->subscribeToDeviceList(nurse));
    auto second = KorviTest::resultOf(f.d->subscribeToDeviceList(nurse));
    QVERIFY(first.wait(TimeoutMs));
    QVERIFY(second.wait(TimeoutMs));
    // The nurse is subscribed already, and still one request goes out: merging applies to calls
    // under way, not to finished ones.
    QCOMPARE(f.pep.requestsOf(u"subscribe"_s).size(), before + 1);
    QVERIFY(std::holds_alternative<Korvi::Success>(*second));
    QVERIFY(f.d->pendingSubscriptions.isEmpty());

    // All at once, each answer one result; refused unsubscriptions stay listed.
    f.pep.decide = [&](const KorviTest::ScriptedPep::Request &request) {
        return request.kind == u"unsubscribe" && request.service == nurse ? u"forbidden"_s
                                                                          : QString();
    };
    // Juliet's subscription ends, the nurse's is refused. Keeping the nurse in the list lets a
    // later call try again, as the one after the refusal is lifted does.
    const auto unsubscribed = f.wait(f.manager->unsubscribeFromDeviceLists());
    QCOMPARE(unsubscribed.size(), 2);
    QCOMPARE(f.d->manuallySubscribedJids, QList<QString> {nurse});
    QVERIFY(f.warnings.contains(u"Device list for JID 'nurse@capulet.example' could not be "
                                "unsubscribed: Error('', type=0, condition=3)"_s));
    f.pep.decide = {};
    QCOMPARE(f.wait(f.manager->unsubscribeFromDeviceLists()).size(), 1);
    QVERIFY(f.d->manuallySubscribedJids.isEmpty());
    QVERIFY(f.wait(f.manager->unsubscribeFromDeviceLists()).isEmpty());
}

// Senders outside the roster whose stanzas decrypted are subscribed to, each once, up to the
// bound; the own account and lists followed already cause none.
void tst_OmemoScripted::strangerSubscriptionsBound()
{
    EncryptionFixture f;
    QVERIFY(f.start());
    const auto maximum = KorviOmemoManagerPrivate::MaximumStrangerSubscriptions;
    const auto stranger = [](qsizetype i) { return u"stranger%1@example.org"_s.arg(i); };
    // The loop runs to and including the maximum, so there is one stranger too many. Each is given
    // twice, and the second call must neither send a request nor use up a place.
    for (qsizetype i = 0; i <= maximum; ++i) {
        f.d->subscribeAfterDecryption(stranger(i));
        f.d->subscribeAfterDecryption(stranger(i));
    }
    f.d->subscribeAfterDecryption(ScriptedServer::bareJid());
    // Marks Juliet's list as followed without sending anything, so the request count stays that of
    // the strangers.
    f.d->manuallySubscribedJids.append(Juliet);
    f.d->subscribeAfterDecryption(Juliet);
    // First waits for the expected number, then a little longer, so that a request beyond the
    // bound would be noticed.
    QTRY_COMPARE(f.pep.requestsOf(u"subscribe"_s).size(), maximum);
    QTest::qWait(100);
    QCOMPARE(f.pep.requestsOf(u"subscribe"_s).size(), maximum);
    QVERIFY2(f.warnings.contains(u"Device list of JID '"_s + stranger(maximum)
                                 + u"' is not subscribed to because the subscriptions to senders "
                                   "outside the roster are at their maximum 100"_s),
             qPrintable(f.warnings.join(u'\n')));
}

void tst_OmemoScripted::removeContactDevices()
{
    PepFixture f;
    const auto juliet = u"juliet@capulet.example"_s;
    QVERIFY(f.connect());
    // Puts the device into memory and the next lines into the two storages, since a removal has to
    // reach all three.
    f.d->devices[juliet][1].keyId = "key"_ba;
    f.omemoStorage.addDevice(juliet, 1, f.d->devices[juliet][1]);
    f.trustStorage.addKeys(u"urn:xmpp:omemo:2"_s, juliet, {"key"_ba},
                           Korvi::TrustLevel::Authenticated);
    QSignalSpy removed(f.manager, &KorviOmemoManager::devicesRemoved);

    // With the subscription still standing, notifications would bring the devices back. The
    // removal therefore begins with the unsubscription and changes nothing if that fails.
    f.pep.decide = [](const KorviTest::ScriptedPep::Request &request) {
        return request.kind == u"unsubscribe" ? u"forbidden"_s : QString();
    };
    QVERIFY(std::holds_alternative<KorviError>(f.wait(f.manager->removeContactDevices(juliet))));
    QVERIFY(f.warnings.contains(u"Contact 'juliet@capulet.example' could not be removed because "
                                "the device list subscription could not be removed"_s));
    QCOMPARE(removed.size(), 0);
    QVERIFY(f.d->devices.contains(juliet));

    f.pep.decide = {};
    QVERIFY(
        std::holds_alternative<Korvi::Success>(f.wait(f.manager->removeContactDevices(juliet))));
    QCOMPARE(removed.size(), 1);
    QVERIFY(!f.d->devices.contains(juliet));
    QVERIFY(f.wait(f.omemoStorage.allData()).devices.isEmpty());
    QCOMPARE(f.wait(f.trustStorage.trustLevel(u"urn:xmpp:omemo:2"_s, juliet, "key"_ba)),
             Korvi::TrustLevel::Undecided);
}

void tst_OmemoScripted::ownNodeRepair_data()
{
    QTest::addColumn<Decide>("decide");
    QTest::addColumn<QStringList>("expectedRequests");
    QTest::addColumn<QString>("warning");

    // The expected requests leave out the fetch that uncovers the problem. Deletion comes first
    // because publishing into the node would leave the stray items in place.
    QTest::newRow("deleted and published again")
        << Decide() << QStringList {u"delete devices"_s, u"publish devices open/-"_s} << QString();
    // Another own client deleted it already: the device element is published all the same.
    QTest::newRow("deleted by someone else")
        << Decide([](const KorviTest::ScriptedPep::Request &request) {
               return request.kind == u"delete" ? u"item-not-found"_s : QString();
           })
        << QStringList {u"delete devices"_s, u"publish devices open/-"_s} << QString();
    QTest::newRow("deletion refused")
        << Decide([](const KorviTest::ScriptedPep::Request &request) {
               return request.kind == u"delete" ? u"forbidden"_s : QString();
           })
        << QStringList {u"delete devices"_s}
        << u"Node 'urn:xmpp:omemo:2:devices' of JID 'alice@example.org' could not be deleted in "
           "order to recover from an inconsistent node: Error('', type=0, condition=3)"_s;
}

// An own node with items but none "current" is deleted and the own device published anew (the
// service's features come from the discovery cache).
void tst_OmemoScripted::ownNodeRepair()
{
    QFETCH(Decide, decide);
    QFETCH(QStringList, expectedRequests);
    QFETCH(QString, warning);

    PepFixture f;
    QVERIFY(f.connect());
    QVERIFY(f.wait(f.manager->setUp(u"A"_s)));
    const auto ownKey = KorviTest::ScriptedPep::key(ScriptedServer::bareJid(), Devices);
    f.pep.items[ownKey]
        = {deviceListItemXml({{5, {}}}, u"a"_s), deviceListItemXml({{6, {}}}, u"b"_s)};
    // Set only after the set-up, so that the refusals hit the repair and not the first
    // publication.
    f.pep.decide = decide;
    const auto before = f.pep.requests.size();

    const auto result = f.wait(f.manager->requestDeviceLists({ScriptedServer::bareJid()}));
    // The request itself still fails: the node held no usable list. The repair runs on behind it,
    // which is why the test waits for further requests.
    QVERIFY(std::holds_alternative<KorviError>(result.first().result));
    // The additional one is the items request, which comes before those of the repair and is
    // skipped in the list below.
    QVERIFY(KorviTest::waitUntil(
        [&] { return f.pep.requests.size() >= before + 1 + expectedRequests.size(); }, TimeoutMs));
    // Leaves time for surplus requests, for instance a publication after a refused deletion.
    QTest::qWait(200);
    QStringList requests;
    for (auto i = before + 1; i < f.pep.requests.size(); ++i) {
        requests.append(describe(f.pep.requests.at(i)));
    }
    QCOMPARE(requests, expectedRequests);
    if (warning.isEmpty()) {
        // Devices 5 and 6 from the stray items are not carried over into the new list.
        QCOMPARE(publishedDeviceList(f.pep),
                 QStringList {QString::number(f.d->ownDevice.id) + u"/A"_s});
    } else {
        QVERIFY2(f.warnings.contains(warning), qPrintable(f.warnings.join(u'\n')));
    }
}

void tst_OmemoScripted::bundleRequests_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("warning");

    // The ID 4294967295 used in the rows is the largest 32-bit value. It would turn negative or
    // overflow if it passed through a signed integer on its way into the item ID.
    const auto bundle = [](uint32_t id, const QString &ik) {
        return u"<item id='%1'><bundle xmlns='urn:xmpp:omemo:2'><ik>%2</ik></bundle></item>"_s
            .arg(id)
            .arg(ik);
    };
    const QString noItem = u"Device bundle for JID 'juliet@capulet.example' and device ID "
                           "'4294967295' could not be retrieved: No such item has been found."_s;
    QTest::newRow("requested item second")
        << QStringList {bundle(7, u"b3RoZXI="_s), bundle(4294967295u, u"cmlnaHQ="_s)} << true
        << QString();
    QTest::newRow("only another device's item")
        << QStringList {bundle(7, u"b3RoZXI="_s)} << false << noItem;
    QTest::newRow("empty node") << QStringList() << false << noItem;
    QTest::newRow("no node") << QStringList {u"-"_s} << false
                             << u"Device bundle for JID 'juliet@capulet.example' and device ID "
                                "'4294967295' could not be retrieved: Error('', type=0, "
                                "condition=6)"_s;
}

void tst_OmemoScripted::bundleRequests()
{
    QFETCH(QStringList, items);
    QFETCH(bool, found);
    QFETCH(QString, warning);

    PepFixture f;
    const auto juliet = u"juliet@capulet.example"_s;
    if (items != QStringList {u"-"_s}) {
        f.pep.items[KorviTest::ScriptedPep::key(juliet, Bundles)] = items;
    }
    // The service answers with every item, as a careless one might.
    f.pep.filtersItemIds = false;
    QVERIFY(f.connect());
    const auto bundle = f.wait(f.d->requestDeviceBundle(juliet, 4294967295u));
    QCOMPARE(bundle.has_value(), found);
    if (found) {
        QCOMPARE(bundle->publicIdentityKey(), "right"_ba);
    } else {
        QVERIFY2(f.warnings.contains(warning), qPrintable(f.warnings.join(u'\n')));
    }
    const auto request = f.pep.requestsOf(u"items"_s).last();
    // Although the service ignores it, the request must name the item, or a service would send the
    // bundles of all devices.
    QCOMPARE(request.itemIds, QStringList {u"4294967295"_s});
}


void tst_OmemoScripted::encryptionCounting_data()
{
    // The numbers of devices are given per owner, and "unanswered" is set on each of them.
    // Expected envelopes are in the form of envelopeCounts(), and an empty list means that no
    // element is created.
    QTest::addColumn<int>("julietDevices");
    QTest::addColumn<int>("nurseDevices");
    QTest::addColumn<int>("ownDevices");
    QTest::addColumn<int>("unanswered");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<QStringList>("recipients");
    QTest::addColumn<QStringList>("envelopes");
    QTest::addColumn<QStringList>("expectedWarnings");

    const auto tooMany = [](int maximum) {
        return u"OMEMO payload could not be encrypted for all recipients because their devices "
               "are altogether more than the maximum of manageable devices "_s
            + QString::number(maximum)
            + u" - Use KorviOmemoManager::setMaximumDevicesPerStanza() to increase the maximum"_s;
    };
    const auto noDevices
        = u"OMEMO element could not be created because no recipient devices could be found"_s;
    const auto noAccepted = u"OMEMO element could not be created because no recipient devices "
                            "with keys having accepted trust levels could be found"_s;
    const auto own = ScriptedServer::bareJid();

    // Recipients are served in the order given: Juliet's three devices leave room for two of the
    // nurse's four. The message still goes out, with a warning that it does not reach all.
    QTest::newRow("3 + 4 devices, maximum 5")
        << 3 << 4 << 0 << 0 << 5 << QStringList {Juliet, Nurse}
        << QStringList {u"juliet:3"_s, u"nurse:2"_s} << QStringList {tooMany(5)};
    // Nothing fits, so two warnings follow: one for the limit and one for the element that could
    // not be made.
    QTest::newRow("maximum 0") << 3 << 0 << 0 << 0 << 0 << QStringList {Juliet} << QStringList()
                               << QStringList {tooMany(0), noDevices};
    // At 106 stanzas without an answer a device is skipped. When this leaves no device, the reason
    // is named instead of a trust problem.
    QTest::newRow("every device at 106")
        << 2 << 1 << 0 << 106 << 1000 << QStringList {Juliet, Nurse} << QStringList()
        << QStringList {u"OMEMO element could not be created because no recipient device "
                        "responded to 106 sent stanzas"_s};
    // The last count at which a device is still served. Encrypting raises it to 106, which
    // encryptionCounting() checks, so the next stanza skips it.
    QTest::newRow("105 is not skipped") << 1 << 0 << 0 << 105 << 1000 << QStringList {Juliet}
                                        << QStringList {u"juliet:1"_s} << QStringList();
    // The own devices could be encrypted for, but the contact would get nothing to read. Envelopes
    // for the sender alone do not make a message to someone else.
    QTest::newRow("own devices only, for a contact")
        << 0 << 0 << 2 << 0 << 1000 << QStringList {Juliet, own} << QStringList()
        << QStringList {noAccepted};
    // When the own account is the addressee, its devices count as recipients.
    QTest::newRow("own devices only, for the own account")
        << 0 << 0 << 2 << 0 << 1000 << QStringList {own} << QStringList {u"alice:2"_s}
        << QStringList();
    // The repeated JID must not double the envelopes, nor use up places within the limit twice.
    QTest::newRow("own JID given twice")
        << 0 << 0 << 2 << 0 << 1000 << QStringList {own, own} << QStringList {u"alice:2"_s}
        << QStringList();
    QTest::newRow("contact and own devices")
        << 1 << 0 << 2 << 0 << 1000 << QStringList {Juliet, own}
        << QStringList {u"alice:2"_s, u"juliet:1"_s} << QStringList();
    QTest::newRow("unknown recipient") << 0 << 0 << 0 << 0 << 1000
                                       << QStringList {u"nobody@capulet.example"_s}
                                       << QStringList() << QStringList {noDevices};
}

void tst_OmemoScripted::encryptionCounting()
{
    QFETCH(int, julietDevices);
    QFETCH(int, nurseDevices);
    QFETCH(int, ownDevices);
    QFETCH(int, unanswered);
    QFETCH(int, maximum);
    QFETCH(QStringList, recipients);
    QFETCH(QStringList, envelopes);
    QFETCH(QStringList, expectedWarnings);

    EncryptionFixture f;
    QVERIFY(f.start());
    const std::array<std::pair<QString, int>, 3> owners {
        {{Juliet, julietDevices}, {Nurse, nurseDevices}, {ScriptedServer::bareJid(), ownDevices}}};
    // IDs begin at 101 and run on across the owners, so no two test devices share one.
    uint32_t deviceId = 100;
    for (const auto &[jid, count] : owners) {
        for (int i = 0; i < count; ++i) {
            f.addDevice(jid, ++deviceId);
            f.d->devices[jid][deviceId].unansweredSentCount = unanswered;
        }
    }
    f.manager->setMaximumDevicesPerStanza(maximum);
    // Drops whatever was logged before, since the row's warnings are compared as a whole.
    f.warnings.clear();

    const auto element = f.encryptFor(recipients);
    QCOMPARE(element.has_value(), !envelopes.isEmpty());
    if (element) {
        QCOMPARE(envelopeCounts(*element), envelopes);
        QCOMPARE(element->senderDeviceId(), f.deviceId());
        QVERIFY(!element->payload().isEmpty());
    }
    QCOMPARE(f.warnings, expectedWarnings);
    if (unanswered == 105) {
        QCOMPARE(f.d->devices[Juliet].cbegin()->unansweredSentCount, 106);
    }
}

// Every envelope decrypts with the recipient's session to the key material of the payload.
void tst_OmemoScripted::encryptedForEveryDevice()
{
    EncryptionFixture f;
    QVERIFY(f.start());
    f.addDevice(Juliet, 7);
    f.addDevice(ScriptedServer::bareJid(), 8);
    QSignalSpy changed(f.manager, &KorviOmemoManager::deviceChanged);
    QSignalSpy trustChanged(f.manager, &KorviOmemoManager::trustLevelsChanged);

    KorviMessage message;
    // The message goes to one resource, but the envelopes are addressed to the bare JID. OMEMO
    // knows devices by account and device ID, not by resource.
    message.setTo(Juliet + u"/balcony"_s);
    message.setBody(u"Grüße <&>"_s);
    // Without parameters the manager chooses the recipients itself, the addressee and the own
    // account. That is how the sender's other devices can read the message too.
    auto result = f.wait(f.manager->encryptMessage(std::move(message), std::nullopt));
    auto *encrypted = std::get_if<std::unique_ptr<KorviMessage>>(&result);
    QVERIFY(encrypted);
    const auto element = (*encrypted)->omemoElement();
    QVERIFY(element);
    QCOMPARE(envelopesOf(*element),
             (QStringList {ScriptedServer::bareJid() + u"/8+"_s, Juliet + u"/7+"_s}));
    QCOMPARE((*encrypted)->encryptionMethod(), Korvi::EncryptionMethod::Omemo2);
    QCOMPARE((*encrypted)->e2eeFallbackBody(),
             u"This message is encrypted with OMEMO 2 but could not be decrypted"_s);
    QCOMPARE((*encrypted)->fallbackMarkers().size(), 1);
    // The message object keeps the plain body. What is shown to clients without OMEMO is the
    // separate fallback body, marked as such.
    QCOMPARE((*encrypted)->body(), u"Grüße <&>"_s);
    // Both new keys were decided, stored and announced.
    QCOMPARE(changed.size(), 2);
    QCOMPARE(trustChanged.size(), 2);
    QCOMPARE(f.wait(f.manager->trustLevel(Juliet, f.peer(7)->publicIdentityKey())),
             Korvi::TrustLevel::AutomaticallyTrusted);
    QCOMPARE(f.wait(f.omemoStorage.allData()).devices.value(Juliet).value(7).keyId,
             f.peer(7)->publicIdentityKey());

    for (const auto &[jid, deviceId] :
         {std::pair {Juliet, 7u}, std::pair {ScriptedServer::bareJid(), 8u}}) {
        const auto envelope = element->searchEnvelope(jid, deviceId);
        QVERIFY(envelope);
        int status = 0;
        // Decrypts as the device itself would, with its own keys and the envelope alone. The
        // envelope is flagged as a key exchange, since the device has no session yet.
        const auto keyMaterial = f.peer(deviceId)->decrypt(
            ScriptedServer::bareJid(), f.deviceId(), {0, true, envelope->data()}, &status);
        QCOMPARE(status, 0);
        // OMEMO 2 sends a 32-byte key followed by a 16-byte authentication tag in the envelope.
        QCOMPARE(keyMaterial.size(), 48);
        const auto envelopeXml = f.d->decryptPayload(
            Korvi::Private::Crypto::SecureByteArray(keyMaterial), element->payload());
        // In XML text the greater-than sign may be written as it is or escaped. Both are correct,
        // and the choice is left to the writer.
        QVERIFY(envelopeXml.contains("Grüße &lt;&amp;>"_ba) || envelopeXml.contains("Grüße &lt;&amp;&gt;"_ba));
        // The fallback text belongs outside of the encrypted part. Inside, it would be shown as
        // content after decryption.
        QVERIFY(!envelopeXml.contains("could not be decrypted"));
    }
    const auto record = f.d->devices.value(Juliet).value(7);
    QCOMPARE(record.unansweredSentCount, 1);
    QVERIFY(!record.session.isEmpty());

    // With the session in place no bundle is fetched again; the envelope stays a key exchange
    // until the device answers.
    const auto next = f.encryptFor({Juliet});
    QVERIFY(next);
    QCOMPARE(envelopesOf(*next), QStringList {Juliet + u"/7+"_s});
    // Two requests in total, one for each device in the first message. The second message used the
    // stored session.
    QCOMPARE(f.bundleRequests(), 2);

    // A message without body gets no fallback.
    KorviMessage chatState;
    chatState.setTo(Juliet);
    chatState.setState(KorviMessage::Composing);
    // Markers set by the caller would point into a body that is not there, so they have to be gone
    // after encryption.
    chatState.setFallbackMarkers({KorviFallback(u"urn:xmpp:reply:0"_s)});
    result = f.wait(f.manager->encryptMessage(std::move(chatState), std::nullopt));
    encrypted = std::get_if<std::unique_ptr<KorviMessage>>(&result);
    QVERIFY(encrypted);
    QVERIFY((*encrypted)->omemoElement());
    QVERIFY((*encrypted)->e2eeFallbackBody().isEmpty());
    QVERIFY((*encrypted)->fallbackMarkers().isEmpty());
    QCOMPARE((*encrypted)->encryptionMethod(), Korvi::EncryptionMethod::NoEncryption);
}

// The devices kept for one JID stay within maximumDevicesPerJid(), removed ones included (the
// oldest removed go first), and devices that left the list never take the places of listed ones
// in a stanza.
void tst_OmemoScripted::devicesPerJidBound()
{
    EncryptionFixture f;
    QVERIFY(f.start());
    f.manager->setMaximumDevicesPerJid(4);
    QSignalSpy removed(f.manager, &KorviOmemoManager::deviceRemoved);
    // Replaces Juliet's list on the service and fetches it, so the devices change in the way they
    // do in use. Devices not named any more are marked as removed.
    const auto list = [&](const QList<uint32_t> &ids) {
        QList<std::pair<uint32_t, QString>> entries;
        for (const auto id : ids) {
            entries.append({id, QString()});
        }
        f.pep.items[KorviTest::ScriptedPep::key(Juliet, Devices)] = {deviceListItemXml(entries)};
        QVERIFY(std::holds_alternative<Korvi::Success>(
            f.wait(f.manager->requestDeviceLists({Juliet})).first().result));
        // Lists of later removals carry later dates.
        QTest::qWait(10);
    };
    const auto known = [&] {
        auto ids = f.d->devices.value(Juliet).keys();
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    // With the second list, 1 to 4 are removed and 5 and 6 are new, which makes six. Two have to
    // go to get back to four, and 3 and 4 stay.
    list({1, 2, 3, 4});
    list({5, 6});
    QCOMPARE(known(), (QList<uint32_t> {3, 4, 5, 6}));
    // Three listed devices leave one place for a removed one. 3 and 4 were removed earlier and go
    // first, then one of 5 and 6, and 6 stays. Together with 1 and 2 that makes the five signals
    // checked below.
    list({7, 8, 9});
    QCOMPARE(known(), (QList<uint32_t> {6, 7, 8, 9}));
    QCOMPARE(removed.size(), 5);
    QTRY_COMPARE(f.wait(f.omemoStorage.allData()).devices.value(Juliet).size(), 4);

    // Four devices are known, three of them listed. Device 6 gets a bundle as well, so only its
    // removal, and not a missing bundle, can keep it out of the stanza.
    f.manager->setMaximumDevicesPerStanza(3);
    for (const uint32_t id : {6, 7, 8, 9}) {
        f.peers.push_back(std::make_unique<KorviTest::OmemoTestDevice>(f.d->globalContext, id));
        f.publishBundle(Juliet, id, f.peers.back()->bundle());
    }
    const auto element = f.encryptFor({Juliet});
    QVERIFY2(element, qPrintable(f.warnings.join(u'\n')));
    QCOMPARE(envelopesOf(*element),
             (QStringList {Juliet + u"/7+"_s, Juliet + u"/8+"_s, Juliet + u"/9+"_s}));
}

void tst_OmemoScripted::envelopePaths_data()
{
    // "none", "bundle's" (the key of the device's bundle) or "other"
    QTest::addColumn<QString>("storedKey");
    // 0: the trust data knows no level
    QTest::addColumn<int>("storedLevel");
    QTest::addColumn<bool>("noPolicy");
    QTest::addColumn<bool>("enveloped");
    // The number of bundle requests shows how far the manager got: zero means that the decision
    // fell before anything was fetched.
    QTest::addColumn<int>("bundleRequests");
    QTest::addColumn<QString>("debug");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<int>("trustChanges");

    const auto refused = u"OMEMO element could not be created because no recipient devices "
                         "with keys having accepted trust levels could be found"_s;
    // The level of a known key is looked up first. A refused key costs no request.
    QTest::newRow("known key refused")
        << u"bundle's"_s << int(Korvi::TrustLevel::ManuallyDistrusted) << false << false << 0
        << u"OMEMO envelope could not be created for JID 'juliet@capulet.example' and device ID "
           "'7' because the device's key has an unaccepted trust level '4'"_s
        << refused << 0;
    // The bundle is fetched because the known key is trusted, but it belongs to another key. Using
    // it would encrypt for an identity nobody has trusted.
    QTest::newRow("known key, bundle with another key")
        << u"other"_s << int(Korvi::TrustLevel::Authenticated) << false << false << 1 << QString()
        << u"OMEMO envelope could not be created for JID 'juliet@capulet.example' and device ID "
           "'7' because the bundle's identity key differs from the known key"_s
        << 0;
    QTest::newRow("known key, session built")
        << u"bundle's"_s << int(Korvi::TrustLevel::Authenticated) << false << true << 1
        << QString() << QString() << 0;
    // The key is new, so its level is decided when the bundle arrives, and that decision is
    // announced even though it keeps the device out.
    QTest::newRow("new key decided and refused")
        << u"none"_s << 0 << true << false << 1
        << u"Session could not be created for JID 'juliet@capulet.example' with device ID '7' "
           "because its key's trust level '2' is not accepted"_s
        << refused << 1;
    // The level was given to the key before the device's key was known. It holds, so the policy
    // makes no decision and no change of trust is announced, although the policy alone would
    // refuse the key.
    QTest::newRow("new key with a stored level")
        << u"none"_s << int(Korvi::TrustLevel::ManuallyTrusted) << true << true << 1 << QString()
        << QString() << 0;
}

void tst_OmemoScripted::envelopePaths()
{
    QFETCH(QString, storedKey);
    QFETCH(int, storedLevel);
    QFETCH(bool, noPolicy);
    QFETCH(bool, enveloped);
    QFETCH(int, bundleRequests);
    QFETCH(QString, debug);
    QFETCH(QString, warning);
    QFETCH(int, trustChanges);

    EncryptionFixture f;
    QVERIFY(f.start(noPolicy ? Korvi::TrustSecurityPolicy::NoPolicy
                             : Korvi::TrustSecurityPolicy::AuthenticatedOnlyAfterFirst));
    auto &peer = f.addDevice(Juliet, 7);
    // Has the length of a public key, so it differs from the bundle's key in its content and not
    // in its form.
    const auto otherKey = QByteArray(32, 'k');
    const auto key = storedKey == u"other" ? otherKey : peer.publicIdentityKey();
    if (storedKey != u"none") {
        f.d->devices[Juliet][7].keyId = key;
    }
    if (storedLevel) {
        f.finish(f.trustStorage.addKeys(u"urn:xmpp:omemo:2"_s, Juliet, {key},
                                        Korvi::TrustLevel(storedLevel)));
        if (storedKey == u"none") {
            // The level belongs to the key that the bundle brings.
            f.finish(f.trustStorage.addKeys(u"urn:xmpp:omemo:2"_s, Juliet,
                                            {peer.publicIdentityKey()},
                                            Korvi::TrustLevel(storedLevel)));
        }
    }
    QSignalSpy trustChanged(f.manager, &KorviOmemoManager::trustLevelsChanged);
    QSignalSpy changed(f.manager, &KorviOmemoManager::deviceChanged);
    f.warnings.clear();

    const auto element = f.encryptFor({Juliet});
    QCOMPARE(element.has_value(), enveloped);
    QCOMPARE(f.bundleRequests(), bundleRequests);
    if (!debug.isEmpty()) {
        QVERIFY2(f.debugs.contains(debug), qPrintable(f.debugs.join(u'\n')));
    }
    if (!warning.isEmpty()) {
        QVERIFY2(f.warnings.contains(warning), qPrintable(f.warnings.join(u'\n')));
    } else {
        QVERIFY2(f.warnings.isEmpty(), qPrintable(f.warnings.join(u'\n')));
    }
    QCOMPARE(trustChanged.size(), trustChanges);
    const auto record = f.d->devices.value(Juliet).value(7);
    // A known key is never replaced by the bundle's.
    QCOMPARE(record.keyId, storedKey == u"other" ? otherKey : peer.publicIdentityKey());
    // The signal tells of a key adopted for the device. That happens also if the key is then
    // refused, as in the row of the refused new key.
    QCOMPARE(changed.size(), storedKey == u"none" ? 1 : 0);
    QCOMPARE(!record.session.isEmpty(), enveloped);
    if (storedKey == u"none") {
        QTRY_COMPARE(f.wait(f.omemoStorage.allData()).devices.value(Juliet).value(7).keyId,
                     peer.publicIdentityKey());
    }
}

// Two stanzas encrypted at once for a device at 105 (both waiting for its bundle) leave it at
// 106.
void tst_OmemoScripted::concurrentStanzasAt105()
{
    EncryptionFixture f;
    QVERIFY(f.start());
    f.addDevice(Juliet, 7);
    f.d->devices[Juliet][7].unansweredSentCount = 105;
    KorviMessage message;
    message.setTo(Juliet);
    message.setBody(u"Hello"_s);
    const auto levels = Korvi::TrustLevels(Korvi::TrustLevel::AutomaticallyTrusted);
    // Both calls find the count at 105 and start before either has the bundle. Counting up twice
    // without looking again would end at 107.
    auto first = KorviTest::resultOf(f.d->encryptStanza(message, {Juliet}, levels));
    auto second = KorviTest::resultOf(f.d->encryptStanza(message, {Juliet}, levels));
    QVERIFY(first.wait(TimeoutMs));
    QVERIFY(second.wait(TimeoutMs));
    QVERIFY((*first).has_value());
    QVERIFY((*second).has_value());
    QCOMPARE(f.d->devices[Juliet][7].unansweredSentCount, 106);
    QCOMPARE(f.d->devices[Juliet][7].unansweredReceivedCount, 0);
    // The next stanza skips it.
    QVERIFY(!f.encryptFor({Juliet}));
}

void tst_OmemoScripted::sessionBuilding_data()
{
    // "one pre key", "no pre key", "empty signature", "tampered signature", "known other key"
    QTest::addColumn<QString>("bundleKind");
    QTest::addColumn<bool>("noPolicy");
    QTest::addColumn<bool>("built");
    // The warnings are compared as a whole and in order. They run from the step in the library
    // that failed to the message that names the JID and the device.
    QTest::addColumn<QStringList>("expectedWarnings");

    const auto notCreated
        = u"Session could not be created for JID 'juliet@capulet.example' and device ID '7'"_s;
    QTest::newRow("one pre key") << u"one pre key"_s << false << true << QStringList();
    const auto unverified = notCreated + u" because its bundle does not verify"_s;
    QTest::newRow("no pre key") << u"no pre key"_s << false << false
                                << QStringList {u"No public pre key could be found in device "
                                                "bundle"_s,
                                                unverified};
    // An absent signature is found while the bundle's data is read, a wrong one only when the
    // bundle is processed. That is why this row has other warnings than the next.
    QTest::newRow("empty signature")
        << u"empty signature"_s << false << false
        << QStringList {u"Session bundle data could not be deserialized"_s,
                        u"Session bundle could not be created"_s, unverified};
    QTest::newRow("tampered signature")
        << u"tampered signature"_s << false << false
        << QStringList {u"Session bundle could not be processed"_s, unverified};
    // The signature is genuine, but it was made with the peer's identity key and does not match
    // the one put in its place.
    QTest::newRow("identity key of another device")
        << u"other identity key"_s << false << false
        << QStringList {u"Session bundle could not be processed"_s, unverified};
    QTest::newRow("identity key differs from the known key")
        << u"known other key"_s << false << false
        << QStringList {notCreated + u" because the bundle's identity key differs from the known "
                                     "key"_s};
    QTest::newRow("new key without policy")
        << u"one pre key"_s << true << false
        << QStringList {u"Session could not be created for JID 'juliet@capulet.example' with "
                        "device ID '7' because its key's trust level '2' is not accepted"_s};
}

void tst_OmemoScripted::sessionBuilding()
{
    QFETCH(QString, bundleKind);
    QFETCH(bool, noPolicy);
    QFETCH(bool, built);
    QFETCH(QStringList, expectedWarnings);

    EncryptionFixture f;
    QVERIFY(f.start(noPolicy ? Korvi::TrustSecurityPolicy::NoPolicy
                             : Korvi::TrustSecurityPolicy::AuthenticatedOnlyAfterFirst));
    KorviTest::OmemoTestDevice peer(f.d->globalContext, 7, 3);
    auto bundle = peer.bundle();
    if (bundleKind == u"one pre key") {
        const auto keys = bundle.publicPreKeys();
        // Runs over the copy taken above, because removing keys changes the bundle's own map.
        // Leaving out the first entry keeps one pre key.
        for (auto it = std::next(keys.cbegin()); it != keys.cend(); ++it) {
            bundle.removePublicPreKey(it.key());
        }
    } else if (bundleKind == u"no pre key") {
        for (const auto id : bundle.publicPreKeys().keys()) {
            bundle.removePublicPreKey(id);
        }
    } else if (bundleKind == u"empty signature") {
        bundle.setSignedPublicPreKeySignature({});
    } else if (bundleKind == u"tampered signature") {
        auto signature = bundle.signedPublicPreKeySignature();
        // A single flipped bit leaves the length intact, so the signature is refused for its
        // content.
        signature[5] = char(signature[5] ^ 1);
        bundle.setSignedPublicPreKeySignature(signature);
        // libomemo-c refuses the signature itself.
        KorviTest::OmemoTestDevice other(f.d->globalContext, 9);
        QCOMPARE(other.buildSession(Juliet, 7, bundle, bundle.publicPreKeys().keys().first()),
                 -1002);
    } else if (bundleKind == u"other identity key") {
        KorviTest::OmemoTestDevice other(f.d->globalContext, 9);
        bundle.setPublicIdentityKey(other.publicIdentityKey());
    }
    f.publishBundle(Juliet, 7, bundle);
    KorviOmemoStorage::Device record;
    if (bundleKind == u"known other key") {
        record.keyId = QByteArray(32, 'k');
    }
    f.d->devices[Juliet].insert(7, record);
    f.warnings.clear();
    const auto sentBefore = f.server.stanzas.size();
    QSignalSpy changed(f.manager, &KorviOmemoManager::deviceChanged);
    QSignalSpy trustChanged(f.manager, &KorviOmemoManager::trustLevelsChanged);
    // Rows in which the bundle itself is sound. With the known other key the session fails all the
    // same, but for the mismatch and not for the signature.
    const bool verifies = bundleKind == u"one pre key" || bundleKind == u"known other key";

    QCOMPARE(f.wait(f.d->buildSessionForDevice(Juliet, 7)), built);
    QCOMPARE(f.warnings, expectedWarnings);
    const auto device = f.d->devices.value(Juliet).value(7);
    QCOMPARE(!device.session.isEmpty(), built);
    if (bundleKind == u"known other key") {
        // Nothing was written.
        QCOMPARE(device.keyId, QByteArray(32, 'k'));
        // The key from the bundle must not get a trust level either, as the device is known under
        // a different one.
        QCOMPARE(f.wait(f.manager->trustLevel(Juliet, peer.publicIdentityKey())),
                 Korvi::TrustLevel::Undecided);
        QVERIFY(!f.wait(f.omemoStorage.allData()).devices.value(Juliet).contains(7));
    } else if (!verifies) {
        // A bundle that does not verify leaves nothing behind: no key, no trust, no signal.
        QVERIFY(device.keyId.isEmpty());
        QCOMPARE(f.wait(f.manager->trustLevel(Juliet, bundle.publicIdentityKey())),
                 Korvi::TrustLevel::Undecided);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(trustChanged.size(), 0);
        QVERIFY(!f.wait(f.omemoStorage.allData()).devices.value(Juliet).contains(7));
    } else {
        QCOMPARE(device.keyId, peer.publicIdentityKey());
        // Without a policy the key is stored and distrusted, and no session is built. The user can
        // still trust it later, since the key is known by then.
        QCOMPARE(f.wait(f.manager->trustLevel(Juliet, peer.publicIdentityKey())),
                 noPolicy ? Korvi::TrustLevel::AutomaticallyDistrusted
                          : Korvi::TrustLevel::AutomaticallyTrusted);
    }
    if (built) {
        // The empty message: to the JID, the store hint, one key exchange envelope, no payload,
        // no body; the peer decrypts its 32 zero bytes.
        QVERIFY(KorviTest::waitUntil(
            [&] { return f.server.stanzas.size() > sentBefore; }, TimeoutMs));
        const auto stanza = KorviTest::xmlToDom(f.server.stanzas.last());
        QCOMPARE(stanza.tagName(), u"message"_s);
        QCOMPARE(stanza.attribute(u"to"_s), Juliet);
        QCOMPARE(stanza.attribute(u"type"_s), u"chat"_s);
        QVERIFY(stanza.firstChildElement(u"body"_s).isNull());
        // The store hint asks servers to keep the message for a device that is offline. Without a
        // body it might otherwise be dropped.
        QVERIFY(!stanza.firstChildElement(u"store"_s).isNull());
        KorviOmemoElement element;
        element.parse(stanza.firstChildElement(u"encrypted"_s));
        QVERIFY(element.payload().isEmpty());
        QCOMPARE(envelopesOf(element), QStringList {Juliet + u"/7+"_s});
        int status = 0;
        const auto zeros = peer.decrypt(ScriptedServer::bareJid(), f.deviceId(),
                                        {0, true, element.searchEnvelope(Juliet, 7)->data()},
                                        &status);
        QCOMPARE(status, 0);
        QCOMPARE(zeros, QByteArray(32, '\0'));
    }
}

// A bundle that does not verify (it names the identity key of another device) is not adopted:
// no key, no trust decision, no signal. Once the genuine bundle is back, stanzas reach the
// device.
void tst_OmemoScripted::unverifiedBundle()
{
    EncryptionFixture f;
    QVERIFY(f.start());
    KorviTest::OmemoTestDevice peer(f.d->globalContext, 7);
    KorviTest::OmemoTestDevice other(f.d->globalContext, 9);
    auto forged = peer.bundle();
    // The signed pre key keeps the signature of the first device, so it cannot be verified with
    // the identity key now named.
    forged.setPublicIdentityKey(other.publicIdentityKey());
    f.publishBundle(Juliet, 7, forged);
    f.d->devices[Juliet].insert(7, KorviOmemoStorage::Device());
    QSignalSpy changed(f.manager, &KorviOmemoManager::deviceChanged);
    QSignalSpy trustChanged(f.manager, &KorviOmemoManager::trustLevelsChanged);

    QVERIFY(!f.encryptFor({Juliet}));
    QVERIFY(f.d->devices.value(Juliet).value(7).keyId.isEmpty());
    QVERIFY(f.wait(f.manager->keys({Juliet})).isEmpty());
    QCOMPARE(changed.size(), 0);
    QCOMPARE(trustChanged.size(), 0);

    // The forged item has to go first, so that the node holds a single bundle for device 7.
    f.pep.items[KorviTest::ScriptedPep::key(Juliet, Bundles)].clear();
    f.publishBundle(Juliet, 7, peer.bundle());
    const auto element = f.encryptFor({Juliet});
    QVERIFY2(element, qPrintable(f.warnings.join(u'\n')));
    QCOMPARE(envelopesOf(*element), QStringList {Juliet + u"/7+"_s});
    // The failed attempt left no key behind. Had it stored the forged one, the genuine bundle
    // would now be refused as differing from the known key.
    QCOMPARE(f.d->devices.value(Juliet).value(7).keyId, peer.publicIdentityKey());
    QCOMPARE(f.wait(f.manager->trustLevel(Juliet, peer.publicIdentityKey())),
             Korvi::TrustLevel::AutomaticallyTrusted);
}

// After libomemo-c could not be set up, nothing calls into it: session building fails with a
// warning before a bundle is even fetched.
void tst_OmemoScripted::failedLibraryStartUp()
{
    EncryptionFixture f;
    QVERIFY(f.connect());
    KorviOmemoMemoryStorage otherStorage;
    // The peer needs a working library context, but the one of the manager under test is destroyed
    // below. This second manager lends its own, and it is declared before the peer so that it
    // outlives it.
    KorviOmemoManager other(&otherStorage);
    KorviTest::OmemoTestDevice peer(KorviOmemoManagerPrivate::get(&other)->globalContext, 7);
    f.publishBundle(Juliet, 7, peer.bundle());
    f.pep.items[KorviTest::ScriptedPep::key(Juliet, Devices)] = {deviceListItemXml({{7, {}}})};
    // As a failed start-up leaves the manager.
    signal_protocol_store_context_destroy(f.d->storeContext);
    f.d->storeContext = nullptr;
    signal_context_destroy(f.d->globalContext);
    f.d->globalContext = nullptr;
    f.d->isInitialized = false;
    f.manager->setNewDeviceAutoSessionBuildingEnabled(true);

    QVERIFY(!f.wait(f.manager->setUp()));
    QVERIFY(!f.wait(f.manager->load()));
    // Automatic session building for the new device of a list.
    QVERIFY(std::holds_alternative<Korvi::Success>(
        f.wait(f.manager->requestDeviceLists({Juliet})).first().result));
    QVERIFY(f.d->devices.value(Juliet).contains(7));
    QVERIFY(f.finish(f.manager->buildMissingSessions({Juliet})));
    QVERIFY(!f.wait(f.d->buildSessionForDevice(Juliet, 7)));
    // Covers the three attempts above, the automatic one, the one for missing sessions and the
    // direct one. Each has to stop before asking for a bundle it could not use.
    QCOMPARE(f.bundleRequests(), 0);
    QVERIFY(f.d->devices.value(Juliet).value(7).session.isEmpty());
    QVERIFY2(f.warnings.contains(u"Session could not be created for JID 'juliet@capulet.example' "
                                 "and device ID '7' because the OMEMO library could not be "
                                 "initialized"_s),
             qPrintable(f.warnings.join(u'\n')));
}

void tst_OmemoScripted::encryptionErrors_data()
{
    // Devices of Juliet with a published bundle, and one without.
    QTest::addColumn<int>("devices");
    QTest::addColumn<bool>("withoutBundle");
    QTest::addColumn<bool>("noPolicy");
    // Juliet has an authenticated key already.
    QTest::addColumn<bool>("authenticated");
    // The whole text is compared, as it is meant for the developer: it names the JID, the number
    // of devices, the policy and the call that helps.
    QTest::addColumn<QString>("error");

    const auto prefix = u"OMEMO element could not be created: "_s;
    QTest::newRow("no device known")
        << 0 << false << false << false
        << prefix
            + u"no device of juliet@capulet.example is known: request its device list "
              "(KorviOmemoManager::requestDeviceLists())"_s;
    QTest::newRow("new keys distrusted without a policy")
        << 2 << false << true << false
        << prefix
            + u"all 2 devices of juliet@capulet.example are distrusted (policy NoPolicy: new keys "
              "are distrusted until KorviOmemoManager::setTrustLevel() trusts them or "
              "KorviOmemoManager::setSecurityPolicy() sets another policy)"_s;
    QTest::newRow("new key of an owner with an authenticated key")
        << 1 << false << false << true
        << prefix
            + u"the device of juliet@capulet.example is distrusted (policy "
              "AuthenticatedOnlyAfterFirst: new keys of a JID with an authenticated key are "
              "distrusted until KorviOmemoManager::setTrustLevel() trusts them)"_s;
    QTest::newRow("no bundle")
        << 0 << true << false << false
        << prefix
            + u"the device of juliet@capulet.example is without a bundle that could be fetched "
              "and verified"_s;
}

// The error of a message that reaches no device names the recipient and the cause.
void tst_OmemoScripted::encryptionErrors()
{
    QFETCH(int, devices);
    QFETCH(bool, withoutBundle);
    QFETCH(bool, noPolicy);
    QFETCH(bool, authenticated);
    QFETCH(QString, error);

    EncryptionFixture f;
    QVERIFY(f.start(noPolicy ? Korvi::TrustSecurityPolicy::NoPolicy
                             : Korvi::TrustSecurityPolicy::AuthenticatedOnlyAfterFirst));
    if (authenticated) {
        // This key belongs to none of the devices added below. Its presence alone makes the policy
        // distrust further new keys of Juliet.
        f.finish(f.trustStorage.addKeys(u"urn:xmpp:omemo:2"_s, Juliet, {QByteArray(32, 'a')},
                                        Korvi::TrustLevel::Authenticated));
    }
    QList<KorviTest::OmemoTestDevice *> added;
    for (int i = 0; i < devices; ++i) {
        added.append(&f.addDevice(Juliet, uint32_t(7 + i)));
    }
    if (withoutBundle) {
        // The device is known, but its bundle was never published, so there is no key to judge and
        // the cause is the missing bundle.
        f.d->devices[Juliet].insert(20, KorviOmemoStorage::Device());
    }
    KorviMessage message;
    message.setTo(Juliet);
    message.setBody(u"Hello"_s);
    const auto levels = Korvi::TrustLevel::AutomaticallyTrusted
        | Korvi::TrustLevel::ManuallyTrusted | Korvi::TrustLevel::Authenticated;
    auto result = f.wait(f.d->encryptMessageForRecipients(message, {Juliet}, levels));
    const auto *failure = std::get_if<KorviError>(&result);
    QVERIFY(failure);
    QCOMPARE(failure->description, error);
    // Besides the text, the error carries a value that a caller can test without comparing
    // strings.
    QCOMPARE(failure->value<Korvi::SendError>(), Korvi::SendError::EncryptionError);
    // The decision for a new key follows the policy and the owner's authenticated key.
    for (auto *peer : std::as_const(added)) {
        QCOMPARE(f.wait(f.manager->trustLevel(Juliet, peer->publicIdentityKey())),
                 Korvi::TrustLevel::AutomaticallyDistrusted);
    }
}

// IQs are encrypted for the addressee only, and keep their own attributes outside.
void tst_OmemoScripted::iqEncryption()
{
    EncryptionFixture f;
    QVERIFY(f.start());
    f.addDevice(Juliet, 7);
    f.addDevice(ScriptedServer::bareJid(), 8);
    KorviIq iq(KorviIq::Set);
    iq.setId(u"iq-1"_s);
    iq.setTo(Juliet + u"/balcony"_s);
    iq.setLang(u"de"_s);
    iq.setExtensions({KorviElement(KorviTest::xmlToDom(u"<query xmlns='x:secret'/>"_s))});
    KorviSendStanzaParams params;
    // Names a further recipient on purpose. The nurse and the own device 8 must both be ignored,
    // since an IQ is answered by its addressee alone.
    params.setEncryptionJids({Nurse});
    auto result = f.wait(f.manager->encryptIq(std::move(iq), params));
    auto *encrypted = std::get_if<std::unique_ptr<KorviIq>>(&result);
    QVERIFY(encrypted);
    // The result is typed as a general IQ; the cast shows that it really is the one holding the
    // OMEMO element.
    auto *omemoIq = dynamic_cast<KorviOmemoIq *>(encrypted->get());
    QVERIFY(omemoIq);
    QCOMPARE(omemoIq->id(), u"iq-1"_s);
    QCOMPARE(omemoIq->type(), KorviIq::Set);
    QCOMPARE(omemoIq->to(), Juliet + u"/balcony"_s);
    QCOMPARE(omemoIq->lang(), u"de"_s);
    QCOMPARE(envelopesOf(omemoIq->omemoElement()), QStringList {Juliet + u"/7+"_s});
    QString xml;
    QXmlStreamWriter writer(&xml);
    omemoIq->toXml(&writer);
    // The payload must not show anywhere in the outer stanza. Its type, ID, addressee and language
    // stay readable, as servers and the answer depend on them.
    QVERIFY(!xml.contains(u"x:secret"_s));

    // Not before the own device is there.
    PepFixture unstarted;
    const auto refused = unstarted.wait(unstarted.manager->encryptIq(KorviIq(), std::nullopt));
    QCOMPARE(std::get<KorviError>(refused).description,
             u"OMEMO manager must be initialized before encrypting: load() or setUp() the own device first"_s);
}

// Sessions for the devices without one, within the maximum per stanza.
void tst_OmemoScripted::buildMissingSessions()
{
    EncryptionFixture f;
    QVERIFY(f.start());
    f.addDevice(Juliet, 7);
    f.addDevice(Juliet, 8);
    f.addDevice(Nurse, 9);
    // Three devices lack a session and two may be handled. The JIDs are taken in the order given,
    // so Juliet's devices 7 and 8 are served and the nurse's waits.
    f.manager->setMaximumDevicesPerStanza(2);
    f.warnings.clear();
    f.finish(f.manager->buildMissingSessions({Juliet, Nurse}));
    QCOMPARE(f.warnings,
             QStringList {u"Sessions could not be built for all JIDs because their devices are "
                          "altogether more than the maximum of manageable devices 2 - Use "
                          "KorviOmemoManager::setMaximumDevicesPerStanza() to increase the "
                          "maximum"_s});
    QVERIFY(!f.d->devices[Juliet][7].session.isEmpty());
    QVERIFY(!f.d->devices[Juliet][8].session.isEmpty());
    QVERIFY(f.d->devices[Nurse][9].session.isEmpty());

    f.manager->setMaximumDevicesPerStanza(3);
    f.warnings.clear();
    const auto requests = f.bundleRequests();
    f.finish(f.manager->buildMissingSessions({Juliet, Nurse}));
    QVERIFY(f.warnings.isEmpty());
    // Only the device without a session is asked for.
    QCOMPARE(f.bundleRequests(), requests + 1);
    QVERIFY(!f.d->devices[Nurse][9].session.isEmpty());
}

// Devices that are new in a list get sessions at once when asked to.
void tst_OmemoScripted::automaticSessionBuilding()
{
    EncryptionFixture f;
    QVERIFY(f.start());
    KorviTest::OmemoTestDevice peer(f.d->globalContext, 7);
    f.publishBundle(Juliet, 7, peer.bundle());
    f.manager->setNewDeviceAutoSessionBuildingEnabled(true);
    QSignalSpy added(f.manager, &KorviOmemoManager::deviceAdded);
    KorviOmemoDeviceListItem item;
    item.setId(u"current"_s);
    KorviOmemoDeviceElement element;
    element.setId(7);
    item.setDeviceList({element});
    // Called directly instead of through a notification, so the check below comes before the event
    // loop has run.
    f.d->updateDevices(Juliet, item);
    // Announced after the session attempt.
    QCOMPARE(added.size(), 0);
    // An application that reacts to the signal finds the session already in place.
    QVERIFY(KorviTest::waitUntil([&] { return added.size() == 1; }, TimeoutMs));
    QVERIFY(!f.d->devices[Juliet][7].session.isEmpty());
}

// The data table carries functions that prepare the fixture, and they pass through QVariant like
// the other columns.
Q_DECLARE_METATYPE(std::function<void(DecryptionFixture &)>)

void tst_OmemoScripted::deviceListNotifications_data()
{
    using Follow = std::function<void(DecryptionFixture &)>;
    QTest::addColumn<QString>("sender");
    // How the manager came to follow the sender's list, if at all.
    QTest::addColumn<Follow>("follow");
    QTest::addColumn<bool>("counted");

    const auto nurse = u"nurse@capulet.example"_s;
    QTest::newRow("the own account") << ScriptedServer::bareJid() << Follow([](auto &) {}) << true;
    // The lambdas copy the JID, because they run after this function has returned.
    QTest::newRow("a roster contact")
        << nurse << Follow([nurse](DecryptionFixture &f) { QVERIFY(f.addToRoster(nurse)); })
        << true;
    QTest::newRow("a JID subscribed to") << nurse << Follow([nurse](DecryptionFixture &f) {
        f.wait(f.manager->subscribeToDeviceLists({nurse}));
    }) << true;
    QTest::newRow("a JID whose list was requested")
        << nurse
        << Follow([nurse](DecryptionFixture &f) { f.wait(f.manager->requestDeviceLists({nurse})); })
        << true;
    // Decrypting a stranger's stanza makes the manager subscribe to the sender's list. The row
    // waits for that request, as the notification would otherwise come too early to count.
    QTest::newRow("a stranger whose stanza decrypted")
        << Juliet << Follow([](DecryptionFixture &f) {
               auto &device = f.contact(7);
               f.deliver(f.seal(device, Sealed {}));
               QVERIFY(f.waitForMessages(1));
               QVERIFY(KorviTest::waitUntil(
                   [&] { return !f.pep.requestsOf(u"subscribe"_s).isEmpty(); }, TimeoutMs));
           })
        << true;
    QTest::newRow("a stranger") << nurse << Follow([](auto &) {}) << false;
    // The request makes the list a followed one, and removing the contact has to end that again.
    QTest::newRow("a JID whose contact was removed")
        << nurse << Follow([nurse](DecryptionFixture &f) {
               f.wait(f.manager->requestDeviceLists({nurse}));
               f.wait(f.manager->removeContactDevices(nurse));
           })
        << false;
}

// Device list notifications count from the own account, roster contacts and the JIDs whose lists
// the manager subscribed to or requested; those of any other JID (which any server can send, in
// any number) change nothing and cost no bundle request, also with automatic session building.
void tst_OmemoScripted::deviceListNotifications()
{
    using Follow = std::function<void(DecryptionFixture &)>;
    QFETCH(QString, sender);
    QFETCH(Follow, follow);
    QFETCH(bool, counted);

    DecryptionFixture f;
    QVERIFY(f.start());
    follow(f);
    // Switched on after the preparation, so that devices found there cause no bundle requests.
    // From here on each accepted new device costs one, which is what makes the count telling.
    f.manager->setNewDeviceAutoSessionBuildingEnabled(true);
    const auto bundlesBefore = f.bundleRequests();
    QSignalSpy added(f.manager, &KorviOmemoManager::deviceAdded);
    QList<std::pair<uint32_t, QString>> listed {{401, {}}, {402, {}}, {403, {}}};
    if (sender == ScriptedServer::bareJid()) {
        // The account's own list contains this device too. It must not be announced or stored as
        // another device, so the expected number stays at three.
        listed.prepend({f.deviceId(), u"A"_s});
    }
    f.deliver(u"<message xmlns='jabber:client' from='%1' to='%2/korvi'><event "
              "xmlns='http://jabber.org/protocol/pubsub#event'><items "
              "node='urn:xmpp:omemo:2:devices'>%3</items></event></message>"_s
                  .arg(sender, ScriptedServer::bareJid(), deviceListItemXml(listed))
                  .toUtf8());
    if (counted) {
        QVERIFY2(KorviTest::waitUntil([&] { return added.size() == 3; }, TimeoutMs),
                 qPrintable(f.warnings.join(u'\n')));
        // No bundles are published for these devices, so the requests find nothing. What counts is
        // that one is made for each of them.
        QCOMPARE(f.bundleRequests() - bundlesBefore, 3);
        // Juliet's device 7 is known from the stanza delivered in her row and is subtracted.
        QCOMPARE(f.d->devices.value(sender).size() - (sender == Juliet ? 1 : 0), 3);
        return;
    }
    // There is no event to wait for when nothing is to happen, so the test allows a fixed time.
    QTest::qWait(300);
    QCOMPARE(added.size(), 0);
    QCOMPARE(f.bundleRequests(), bundlesBefore);
    QVERIFY(f.d->devices.value(sender).isEmpty());
    // The text names the nurse because she is the sender in each of the rows that are not counted.
    QVERIFY(f.debugs.contains(u"Device list notification of JID 'nurse@capulet.example' is "
                              "ignored because the list is neither the account's own, nor of a "
                              "roster contact, nor subscribed to or requested"_s));
}

namespace {

// Ends the process of the storage the moment the encryption has finished, before anything else
// runs.
KorviTask<void> crashWhenEncrypted(KorviTask<KorviE2eeExtension::MessageEncryptResult> encryption,
                                   LateStorage *storage, std::shared_ptr<QByteArray> envelope,
                                   uint32_t deviceId)
{
    // The coroutine goes on as soon as the encryption has its result. The parameters are taken by
    // value because it outlives the call that started it; the storage is a plain pointer and has
    // to live on.
    auto result = co_await encryption;
    // Comes before the result is read, so writes that are still waiting at this moment are lost.
    storage->crash();
    if (auto *message = std::get_if<std::unique_ptr<KorviMessage>>(&result)) {
        // If the encryption failed or made no envelope, the shared bytes stay empty, and the test
        // ends at the time limit of its wait.
        if (const auto found = (*message)->omemoElement()->searchEnvelope(Juliet, deviceId)) {
            *envelope = found->data();
        }
    }
}

} // namespace

// A stanza goes out only once the sessions' new steps it was encrypted with are stored: with a
// storage that writes late and loses what it has not written when the process ends at that
// moment, the session after a restart goes on from the last step sent, and the contact's device
// reads the next stanza (instead of refusing a message key it has seen).
void tst_OmemoScripted::encryptedOnlyOnceStored()
{
    // The contact's device outlives the managers: it runs on the context of one of its own.
    KorviOmemoMemoryStorage contextStorage;
    // Declared after its storage and before the peer, so that the context outlives the peer that
    // uses it.
    KorviOmemoManager contextOwner(&contextStorage);
    KorviTest::OmemoTestDevice peer(KorviOmemoManagerPrivate::get(&contextOwner)->globalContext, 7);
    LateStorage storage;
    const auto encrypt = [](EncryptionFixture &f) {
        KorviMessage message;
        message.setTo(Juliet);
        message.setBody(u"Hallo"_s);
        return f.manager->encryptMessage(std::move(message), std::nullopt);
    };
    const auto envelopeOf = [](const KorviE2eeExtension::MessageEncryptResult &result) {
        const auto *message = std::get_if<std::unique_ptr<KorviMessage>>(&result);
        return message ? (*message)->omemoElement()->searchEnvelope(Juliet, 7)
                       : std::optional<KorviOmemoEnvelope>();
    };
    // Decrypting moves the peer's session on, and a message key works once. The envelopes
    // therefore have to be passed in the order in which they were made, and none twice.
    const auto readable
        = [&](const QString &sender, uint32_t senderDevice, const KorviOmemoEnvelope &envelope) {
              int status = 0;
              peer.decrypt(sender, senderDevice,
                           {0, envelope.isUsedForKeyExchange(), envelope.data()}, &status);
              return status;
          };
    uint32_t ownDeviceId = 0;
    {
        EncryptionFixture f(&storage);
        QVERIFY(f.start());
        ownDeviceId = f.deviceId();
        f.publishBundle(Juliet, 7, peer.bundle());
        f.d->devices[Juliet].insert(7, KorviOmemoStorage::Device());
        const auto first = envelopeOf(f.wait(encrypt(f)));
        QVERIFY2(first, qPrintable(f.warnings.join(u'\n')));
        QCOMPARE(readable(ScriptedServer::bareJid(), ownDeviceId, *first), 0);
        // The writes of the first stanza have to be finished, so that the crash can only cost what
        // belongs to the second.
        QVERIFY(KorviTest::waitUntil([&] { return storage.pendingCount() == 0; }, TimeoutMs));

        auto second = std::make_shared<QByteArray>();
        // The returned task is not awaited. The envelope comes back through the shared bytes,
        // which stay valid whichever side finishes last.
        crashWhenEncrypted(encrypt(f), &storage, second, 7);
        QVERIFY(KorviTest::waitUntil([&] { return !second->isEmpty(); }, TimeoutMs));
        KorviOmemoEnvelope envelope;
        envelope.setData(*second);
        // Only the raw data was handed out. The flag is that of the first envelope, because the
        // contact has not answered and the session still sends key exchanges.
        envelope.setUsedForKeyExchange(first->isUsedForKeyExchange());
        QCOMPARE(readable(ScriptedServer::bareJid(), ownDeviceId, envelope), 0);
    }
    // Follows the end of the block, where the first manager was destroyed, and makes the storage
    // usable again with what had been written.
    storage.restart();
    EncryptionFixture f(&storage);
    // connect() and load() are used instead of start(), so the stored device and its sessions go
    // on and no new device is set up.
    QVERIFY(f.connect());
    QVERIFY(f.wait(f.manager->load()));
    // The trust data lives elsewhere; this one is new.
    f.finish(f.manager->setTrustLevel({{Juliet, peer.publicIdentityKey()}},
                                      Korvi::TrustLevel::ManuallyTrusted));
    f.publishBundle(Juliet, 7, peer.bundle());
    const auto third = envelopeOf(f.wait(encrypt(f)));
    QVERIFY2(third, qPrintable(f.warnings.join(u'\n')));
    // Had the step of the second stanza been lost, the restored session would encrypt the third
    // with the key already used for the second, and the peer would refuse it with a status other
    // than 0.
    QCOMPARE(readable(ScriptedServer::bareJid(), ownDeviceId, *third), 0);
}

// Runs the tests with a QCoreApplication, which gives the event loop for the sockets and needs no
// display. The moc file is included below because the class with Q_OBJECT is declared in this
// source file.
QTEST_GUILESS_MAIN(tst_OmemoScripted)
#include "tst_omemoscripted.moc"
