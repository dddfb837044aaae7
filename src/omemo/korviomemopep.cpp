// SPDX-License-Identifier: LGPL-2.1-or-later
// The own device on the own PEP service: the single requests (publish, create, configure,
// retract, delete), the publication of the own bundle and device list with whatever the service
// supports, and the own device list (adoption of the account's other devices, label change,
// withdrawal).
#include "korviomemoconstants_p.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"

#include "korviclient.h"
#include "korvipubsubmanager.h"
#include "korvipubsubnodeconfig.h"
#include "korvistanza.h"

using namespace Korvi::Omemo::Private;
using namespace Qt::Literals::StringLiterals;

namespace {

constexpr QStringView PublishFeature = u"http://jabber.org/protocol/pubsub#publish";
constexpr QStringView PublishOptionsFeature = u"http://jabber.org/protocol/pubsub#publish-options";
constexpr QStringView AutoCreateFeature = u"http://jabber.org/protocol/pubsub#auto-create";
constexpr QStringView CreateAndConfigureFeature
    = u"http://jabber.org/protocol/pubsub#create-and-configure";
constexpr QStringView CreateNodesFeature = u"http://jabber.org/protocol/pubsub#create-nodes";
constexpr QStringView ConfigNodeFeature = u"http://jabber.org/protocol/pubsub#config-node";
constexpr QStringView ConfigNodeMaxFeature = u"http://jabber.org/protocol/pubsub#config-node-max";

// The numbers of bundle items tried when the service refuses "max", in this order.
constexpr std::array<quint64, 3> MaxItemsLadder = {1000, 100, 10};

template<typename Config> Config nodeSettings(KorviPubSubNodeConfig::ItemLimit maxItems)
{
    Config config;
    config.setAccessModel(KorviPubSubNodeConfig::AccessModel::Open);
    config.setMaxItems(maxItems);
    return config;
}

QString text(QStringView view)
{
    return view.toString();
}

bool isItemNotFound(const KorviError &error)
{
    const auto stanzaError = error.value<KorviStanza::Error>();
    return stanzaError && stanzaError->type() == KorviStanza::Error::Cancel
        && stanzaError->condition() == KorviStanza::Error::ItemNotFound;
}

} // namespace

// Single requests on the own PEP service

KorviOmemoDeviceBundleItem KorviOmemoManagerPrivate::deviceBundleItem() const
{
    KorviOmemoDeviceBundleItem item;
    item.setId(QString::number(ownDevice.id));
    item.setDeviceBundle(deviceBundle);
    return item;
}

KorviTask<bool> KorviOmemoManagerPrivate::awaitPublishRequest(
    KorviTask<KorviPubSubManager::PublishItemResult> request, QString failureText)
{
    request.withContext(q);
    const auto result = co_await request;
    if (const auto *error = std::get_if<KorviError>(&result)) {
        warning(failureText + u": "_s + errorToString(*error));
        co_return false;
    }
    co_return true;
}

KorviTask<bool> KorviOmemoManagerPrivate::awaitNodeRequest(KorviTask<Korvi::EmptyResult> request,
                                                           QString failureText)
{
    request.withContext(q);
    const auto result = co_await request;
    if (const auto *error = std::get_if<KorviError>(&result)) {
        warning(failureText + u": "_s + errorToString(*error));
        co_return false;
    }
    co_return true;
}

QString KorviOmemoManagerPrivate::publicationFailureText(const QString &node,
                                                         const QString &itemId) const
{
    return u"Item with ID '"_s + itemId + u"' could not be published to node '"_s + node
        + u"' of JID '"_s + ownBareJid() + u'\'';
}

KorviTask<bool> KorviOmemoManagerPrivate::publishItem(const QString &node,
                                                      const KorviOmemoDeviceBundleItem &item)
{
    return awaitPublishRequest(pubSubManager->publishItem(ownBareJid(), node, item),
                               publicationFailureText(node, item.id()));
}

KorviTask<bool> KorviOmemoManagerPrivate::publishItem(const QString &node,
                                                      const KorviOmemoDeviceBundleItem &item,
                                                      const KorviPubSubPublishOptions &options)
{
    return awaitPublishRequest(pubSubManager->publishItem(ownBareJid(), node, item, options),
                               publicationFailureText(node, item.id()));
}

KorviTask<bool> KorviOmemoManagerPrivate::publishItem(const QString &node,
                                                      const KorviOmemoDeviceListItem &item)
{
    return awaitPublishRequest(pubSubManager->publishItem(ownBareJid(), node, item),
                               publicationFailureText(node, item.id()));
}

KorviTask<bool> KorviOmemoManagerPrivate::publishItem(const QString &node,
                                                      const KorviOmemoDeviceListItem &item,
                                                      const KorviPubSubPublishOptions &options)
{
    return awaitPublishRequest(pubSubManager->publishItem(ownBareJid(), node, item, options),
                               publicationFailureText(node, item.id()));
}

KorviTask<bool> KorviOmemoManagerPrivate::createNode(const QString &node)
{
    return awaitNodeRequest(pubSubManager->createNode(ownBareJid(), node),
                            u"Node '"_s + node + u"' of JID '"_s + ownBareJid()
                                + u"' could not be created"_s);
}

KorviTask<bool> KorviOmemoManagerPrivate::createNode(const QString &node,
                                                     const KorviPubSubNodeConfig &config)
{
    return awaitNodeRequest(pubSubManager->createNode(ownBareJid(), node, config),
                            u"Node '"_s + node + u"' of JID '"_s + ownBareJid()
                                + u"' could not be created"_s);
}

KorviTask<bool> KorviOmemoManagerPrivate::configureNode(const QString &node,
                                                        const KorviPubSubNodeConfig &config)
{
    return awaitNodeRequest(pubSubManager->configureNode(ownBareJid(), node, config),
                            u"Node '"_s + node + u"' of JID '"_s + ownBareJid()
                                + u"' could not be configured"_s);
}

KorviTask<bool> KorviOmemoManagerPrivate::retractItem(const QString &node, uint32_t itemId)
{
    const auto id = QString::number(itemId);
    return awaitNodeRequest(pubSubManager->retractItem(ownBareJid(), node, id, false),
                            u"Item '"_s + id + u"' of node '"_s + node + u"' and JID '"_s
                                + ownBareJid() + u"' could not be retracted"_s);
}

KorviTask<bool> KorviOmemoManagerPrivate::deleteNode(QString node)
{
    auto task1 = pubSubManager->deleteNode(ownBareJid(), node);
    task1.withContext(q);
    const auto result = co_await task1;
    const auto *error = std::get_if<KorviError>(&result);
    if (!error || isItemNotFound(*error)) {
        co_return true;
    }
    // Also an error that came without an answer: the node may still be there.
    warning(u"Node '"_s + node + u"' of JID '"_s + ownBareJid() + u"' could not be deleted: "_s
            + errorToString(*error));
    co_return false;
}

KorviTask<bool> KorviOmemoManagerPrivate::publishDeviceBundleItem()
{
    return publishItem(text(DeviceBundlesNode), deviceBundleItem());
}

KorviTask<bool> KorviOmemoManagerPrivate::deleteDeviceBundle()
{
    if (!listedOtherOwnDevices().isEmpty()) {
        return retractItem(text(DeviceBundlesNode), ownDevice.id);
    }
    return deleteNode(text(DeviceBundlesNode));
}

// Publication of the own bundle and device list

KorviTask<bool> KorviOmemoManagerPrivate::publishOmemoData()
{
    const auto jid = ownBareJid();
    const QString summary = QStringLiteral("Device bundle and device list could not be published");

    auto task2 = pubSubManager->requestFeatures(jid, KorviPubSubManager::PepService);
    task2.withContext(q);
    const auto features = co_await task2;
    if (const auto *error = std::get_if<KorviError>(&features)) {
        warning(u"Features of PEP service '"_s + jid + u"' could not be retrieved: "_s
                + errorToString(*error));
        warning(summary);
        co_return false;
    }
    if (std::holds_alternative<KorviPubSubManager::InvalidServiceType>(features)) {
        warning(u"Features of PEP service '"_s + jid + u"' could not be retrieved: "_s
                + u"The JID offers no PEP service"_s);
        warning(summary);
        co_return false;
    }
    const auto &featureList = std::get<QList<QString>>(features);
    if (!featureList.contains(PublishFeature)) {
        warning(u"Publishing (multiple) items to PEP node '"_s + jid + u"' is not supported"_s);
        warning(summary);
        co_return false;
    }

    // Asked anew: a reset or another device may have changed the nodes since the last answer.
    auto task3 = pubSubManager->requestNodes(jid, KorviDiscoveryManager::Fresh);
    task3.withContext(q);
    const auto nodes = co_await task3;
    if (const auto *error = std::get_if<KorviError>(&nodes)) {
        warning(u"Nodes of JID '"_s + jid + u"' could not be fetched to check if nodes '"_s
                + DeviceBundlesNode.toString() + u"' and '"_s + DeviceListNode.toString()
                + u"' exist: "_s + errorToString(*error));
        warning(summary);
        co_return false;
    }
    const auto &nodeList = std::get<QList<QString>>(nodes);

    const bool isDeviceBundlesNodeExistent = nodeList.contains(DeviceBundlesNode);
    const bool isDeviceListNodeExistent = nodeList.contains(DeviceListNode);
    const bool arePublishOptionsSupported = featureList.contains(PublishOptionsFeature);
    const bool isAutomaticCreationSupported = featureList.contains(AutoCreateFeature);
    const bool isCreationAndConfigurationSupported
        = featureList.contains(CreateAndConfigureFeature);
    const bool isCreationSupported = featureList.contains(CreateNodesFeature);
    const bool isConfigurationSupported = featureList.contains(ConfigNodeFeature);
    const bool isConfigNodeMaxSupported = featureList.contains(ConfigNodeMaxFeature);

    auto task4 = publishDeviceBundle(isDeviceBundlesNodeExistent, arePublishOptionsSupported,
                                     isAutomaticCreationSupported,
                                     isCreationAndConfigurationSupported, isCreationSupported,
                                     isConfigurationSupported, isConfigNodeMaxSupported);
    task4.withContext(q);
    if (!co_await task4) {
        warning(QStringLiteral("Device bundle could not be published"));
        co_return false;
    }
    auto task5 = publishDeviceElement(
        isDeviceListNodeExistent, arePublishOptionsSupported, isAutomaticCreationSupported,
        isCreationAndConfigurationSupported, isCreationSupported, isConfigurationSupported);
    task5.withContext(q);
    if (!co_await task5) {
        warning(QStringLiteral("Device element could not be published"));
        co_return false;
    }
    co_return true;
}

void KorviOmemoManagerPrivate::logUnsupportedFeatures(PublicationFallback fallback) const
{
    const auto jid = ownBareJid();
    switch (fallback) {
    case PublicationFallback::WithoutOptions:
        debug(u"PEP service '"_s + jid + u"' does not support feature '"_s
              + PublishOptionsFeature.toString() + u"' for all publish options, also not '"_s
              + CreateAndConfigureFeature.toString() + u"', '"_s + CreateNodesFeature.toString()
              + u"', '"_s + ConfigNodeFeature.toString() + u"' and the node does not exist"_s);
        break;
    case PublicationFallback::ConfigurationAfterCreation:
        debug(u"PEP service '"_s + jid + u"' does not support feature '"_s
              + PublishOptionsFeature.toString() + u"' for all publish options and also not '"_s
              + ConfigNodeFeature.toString() + u'\'');
        break;
    case PublicationFallback::Creation:
        debug(u"PEP service '"_s + jid + u"' does not support features '"_s
              + AutoCreateFeature.toString() + u"', '"_s + CreateNodesFeature.toString()
              + u"' and the node does not exist"_s);
        break;
    case PublicationFallback::NoOptions:
        debug(u"PEP service '"_s + jid + u"' does not support features '"_s
              + PublishOptionsFeature.toString() + u"', '"_s + CreateAndConfigureFeature.toString()
              + u"', '"_s + CreateNodesFeature.toString() + u"', '"_s + ConfigNodeFeature.toString()
              + u"' and the node does not exist"_s);
        break;
    }
}

KorviTask<bool> KorviOmemoManagerPrivate::publishDeviceBundle(
    bool isDeviceBundlesNodeExistent, bool arePublishOptionsSupported,
    bool isAutomaticCreationSupported, bool isCreationAndConfigurationSupported,
    bool isCreationSupported, bool isConfigurationSupported, bool isConfigNodeMaxSupported)
{
    if (arePublishOptionsSupported) {
        if (isDeviceBundlesNodeExistent || isAutomaticCreationSupported) {
            auto task6 = publishDeviceBundleItemWithOptions();
            task6.withContext(q);
            if (co_await task6) {
                co_return true;
            }
            auto task7 = publishDeviceBundleWithoutOptions(
                isDeviceBundlesNodeExistent, isCreationAndConfigurationSupported,
                isCreationSupported, true, isConfigNodeMaxSupported);
            task7.withContext(q);
            const bool published = co_await task7;
            if (!published) {
                logUnsupportedFeatures(PublicationFallback::WithoutOptions);
            }
            co_return published;
        }
        if (isCreationSupported) {
            auto task8 = createDeviceBundlesNode();
            task8.withContext(q);
            if (!co_await task8) {
                co_return false;
            }
            auto task9 = publishDeviceBundleItemWithOptions();
            task9.withContext(q);
            if (co_await task9) {
                co_return true;
            }
            if (isConfigurationSupported) {
                auto task10 = configureNodeAndPublishDeviceBundle(isConfigNodeMaxSupported);
                task10.withContext(q);
                co_return co_await task10;
            }
            logUnsupportedFeatures(PublicationFallback::ConfigurationAfterCreation);
            co_return false;
        }
        logUnsupportedFeatures(PublicationFallback::Creation);
        co_return false;
    }
    auto task11 = publishDeviceBundleWithoutOptions(
        isDeviceBundlesNodeExistent, isCreationAndConfigurationSupported, isCreationSupported, true,
        isConfigNodeMaxSupported);
    task11.withContext(q);
    const bool published = co_await task11;
    if (!published) {
        logUnsupportedFeatures(PublicationFallback::NoOptions);
    }
    co_return published;
}

KorviTask<bool> KorviOmemoManagerPrivate::publishDeviceElement(
    bool isDeviceListNodeExistent, bool arePublishOptionsSupported,
    bool isAutomaticCreationSupported, bool isCreationAndConfigurationSupported,
    bool isCreationSupported, bool isConfigurationSupported)
{
    auto task12 = updateOwnDevicesLocally(isDeviceListNodeExistent);
    task12.withContext(q);
    if (!co_await task12) {
        co_return false;
    }
    if (arePublishOptionsSupported) {
        if (isDeviceListNodeExistent || isAutomaticCreationSupported) {
            auto task13 = publishDeviceListItemWithOptions();
            task13.withContext(q);
            if (co_await task13) {
                co_return true;
            }
            auto task14 = publishDeviceListWithoutOptions(isDeviceListNodeExistent,
                                                          isCreationAndConfigurationSupported,
                                                          isCreationSupported, true);
            task14.withContext(q);
            const bool published = co_await task14;
            if (!published) {
                logUnsupportedFeatures(PublicationFallback::WithoutOptions);
            }
            co_return published;
        }
        if (isCreationSupported) {
            auto task15 = createDeviceListNode();
            task15.withContext(q);
            if (!co_await task15) {
                co_return false;
            }
            auto task16 = publishDeviceListItemWithOptions();
            task16.withContext(q);
            if (co_await task16) {
                co_return true;
            }
            if (isConfigurationSupported) {
                auto task17 = configureNodeAndPublishDeviceList();
                task17.withContext(q);
                co_return co_await task17;
            }
            logUnsupportedFeatures(PublicationFallback::ConfigurationAfterCreation);
            co_return false;
        }
        logUnsupportedFeatures(PublicationFallback::Creation);
        co_return false;
    }
    auto task18 = publishDeviceListWithoutOptions(
        isDeviceListNodeExistent, isCreationAndConfigurationSupported, isCreationSupported, true);
    task18.withContext(q);
    const bool published = co_await task18;
    if (!published) {
        logUnsupportedFeatures(PublicationFallback::NoOptions);
    }
    co_return published;
}

KorviTask<bool> KorviOmemoManagerPrivate::publishDeviceBundleItemWithOptions()
{
    const auto node = text(DeviceBundlesNode);
    auto task19
        = publishItem(node, deviceBundleItem(),
                      nodeSettings<KorviPubSubPublishOptions>(KorviPubSubNodeConfig::Max()));
    task19.withContext(q);
    if (co_await task19) {
        co_return true;
    }
    for (const auto maxItems : MaxItemsLadder) {
        auto task20 = publishItem(node, deviceBundleItem(),
                                  nodeSettings<KorviPubSubPublishOptions>(maxItems));
        task20.withContext(q);
        // Built anew: the device and its bundle may have changed meanwhile.
        if (co_await task20) {
            co_return true;
        }
    }
    co_return false;
}

KorviTask<bool> KorviOmemoManagerPrivate::publishDeviceBundleWithoutOptions(
    bool isDeviceBundlesNodeExistent, bool isCreationAndConfigurationSupported,
    bool isCreationSupported, bool isConfigurationSupported, bool isConfigNodeMaxSupported)
{
    if (isDeviceBundlesNodeExistent && isConfigurationSupported) {
        auto task21 = configureNodeAndPublishDeviceBundle(isConfigNodeMaxSupported);
        task21.withContext(q);
        co_return co_await task21;
    }
    if (isCreationAndConfigurationSupported) {
        auto task22 = createAndConfigureDeviceBundlesNode(isConfigNodeMaxSupported);
        task22.withContext(q);
        if (!co_await task22) {
            co_return false;
        }
        auto task23 = publishDeviceBundleItem();
        task23.withContext(q);
        co_return co_await task23;
    }
    if (isCreationSupported && isConfigurationSupported) {
        auto task24 = createDeviceBundlesNode();
        task24.withContext(q);
        if (!co_await task24) {
            co_return false;
        }
        auto task25 = configureNodeAndPublishDeviceBundle(isConfigNodeMaxSupported);
        task25.withContext(q);
        co_return co_await task25;
    }
    co_return false;
}

KorviTask<bool>
KorviOmemoManagerPrivate::configureNodeAndPublishDeviceBundle(bool isConfigNodeMaxSupported)
{
    auto task26 = configureDeviceBundlesNode(isConfigNodeMaxSupported);
    task26.withContext(q);
    if (!co_await task26) {
        co_return false;
    }
    auto task27 = publishDeviceBundleItem();
    task27.withContext(q);
    co_return co_await task27;
}

KorviTask<bool>
KorviOmemoManagerPrivate::createAndConfigureDeviceBundlesNode(bool isConfigNodeMaxSupported)
{
    const auto node = text(DeviceBundlesNode);
    if (isConfigNodeMaxSupported) {
        auto task28
            = createNode(node, nodeSettings<KorviPubSubNodeConfig>(KorviPubSubNodeConfig::Max()));
        task28.withContext(q);
        co_return co_await task28;
    }
    for (const auto maxItems : MaxItemsLadder) {
        auto task29 = createNode(node, nodeSettings<KorviPubSubNodeConfig>(maxItems));
        task29.withContext(q);
        if (co_await task29) {
            co_return true;
        }
    }
    co_return false;
}

KorviTask<bool> KorviOmemoManagerPrivate::configureDeviceBundlesNode(bool isConfigNodeMaxSupported)
{
    const auto node = text(DeviceBundlesNode);
    if (isConfigNodeMaxSupported) {
        auto task30 = configureNode(
            node, nodeSettings<KorviPubSubNodeConfig>(KorviPubSubNodeConfig::Max()));
        task30.withContext(q);
        co_return co_await task30;
    }
    for (const auto maxItems : MaxItemsLadder) {
        auto task31 = configureNode(node, nodeSettings<KorviPubSubNodeConfig>(maxItems));
        task31.withContext(q);
        if (co_await task31) {
            co_return true;
        }
    }
    co_return false;
}

KorviTask<bool> KorviOmemoManagerPrivate::createDeviceBundlesNode()
{
    return createNode(text(DeviceBundlesNode));
}

KorviTask<bool> KorviOmemoManagerPrivate::publishDeviceListItemWithOptions()
{
    return publishItem(text(DeviceListNode), deviceListItem(true),
                       nodeSettings<KorviPubSubPublishOptions>(KorviPubSubNodeConfig::Unset()));
}

KorviTask<bool> KorviOmemoManagerPrivate::publishDeviceListWithoutOptions(
    bool isDeviceListNodeExistent, bool isCreationAndConfigurationSupported,
    bool isCreationSupported, bool isConfigurationSupported)
{
    if (isDeviceListNodeExistent && isConfigurationSupported) {
        auto task32 = configureNodeAndPublishDeviceList();
        task32.withContext(q);
        co_return co_await task32;
    }
    if (isCreationAndConfigurationSupported) {
        auto task33 = createAndConfigureDeviceListNode();
        task33.withContext(q);
        if (!co_await task33) {
            co_return false;
        }
        auto task34 = publishDeviceListItem(true);
        task34.withContext(q);
        co_return co_await task34;
    }
    if (isCreationSupported && isConfigurationSupported) {
        auto task35 = createDeviceListNode();
        task35.withContext(q);
        if (!co_await task35) {
            co_return false;
        }
        auto task36 = configureNodeAndPublishDeviceList();
        task36.withContext(q);
        co_return co_await task36;
    }
    co_return false;
}

KorviTask<bool> KorviOmemoManagerPrivate::configureNodeAndPublishDeviceList()
{
    auto task37 = configureDeviceListNode();
    task37.withContext(q);
    if (!co_await task37) {
        co_return false;
    }
    auto task38 = publishDeviceListItem(true);
    task38.withContext(q);
    co_return co_await task38;
}

KorviTask<bool> KorviOmemoManagerPrivate::createAndConfigureDeviceListNode()
{
    return createNode(text(DeviceListNode),
                      nodeSettings<KorviPubSubNodeConfig>(KorviPubSubNodeConfig::Unset()));
}

KorviTask<bool> KorviOmemoManagerPrivate::configureDeviceListNode()
{
    return configureNode(text(DeviceListNode),
                         nodeSettings<KorviPubSubNodeConfig>(KorviPubSubNodeConfig::Unset()));
}

KorviTask<bool> KorviOmemoManagerPrivate::createDeviceListNode()
{
    return createNode(text(DeviceListNode));
}

// The own device list

QHash<uint32_t, KorviOmemoStorage::Device> KorviOmemoManagerPrivate::listedOtherOwnDevices() const
{
    auto others = devices.value(ownBareJid());
    others.removeIf([](const auto &entry) { return !entry.value().removalDate.isNull(); });
    return others;
}

KorviTask<bool> KorviOmemoManagerPrivate::updateOwnDevicesLocally(bool isDeviceListNodeExistent)
{
    if (!isDeviceListNodeExistent || !devices.value(ownBareJid()).isEmpty()) {
        co_return true;
    }
    const auto jid = ownBareJid();
    auto task39 = pubSubManager->requestItem<KorviOmemoDeviceListItem>(
        jid, text(DeviceListNode),
        KorviPubSubManager::standardItemIdToString(KorviPubSubManager::Current));
    task39.withContext(q);
    auto result = co_await task39;
    if (const auto *error = std::get_if<KorviError>(&result)) {
        warning(u"Device list for JID '"_s + jid
                + u"' could not be retrieved and thus not updated: "_s + errorToString(*error));
        co_return false;
    }
    auto entries = std::get<KorviOmemoDeviceListItem>(result).deviceList();
    if (entries.isEmpty()) {
        co_return true;
    }
    if (entries.size() > maximumDevicesPerJid) {
        warning(
            u"Received own OMEMO device list could not be stored locally completely because "_s
            "the devices are more than the maximum of manageable devices "
            + QString::number(maximumDevicesPerJid)
            + u" - Use 'KorviOmemoManager::setMaximumDevicesPerJid()' to increase the maximum"_s);
        entries.resize(maximumDevicesPerJid);
    }
    const auto ownId = ownDevice.id;
    entries.removeIf([ownId](const auto &entry) { return entry.id() == ownId || entry.id() == 0; });

    for (const auto &entry : std::as_const(entries)) {
        const auto deviceId = entry.id();
        // Looked up anew after every wait: a reset or an event may have changed the table.
        const auto ownJid = ownBareJid();
        auto &device = devices[ownJid][deviceId];
        device.label = entry.label();
        const auto record = device;
        auto task40 = storage->addDevice(ownJid, deviceId, record);
        task40.withContext(q);
        co_await task40;
        if (!findDevice(ownJid, deviceId)) {
            continue;
        }
        auto task41 = buildSessionForNewDevice(ownJid, deviceId);
        task41.withContext(q);
        co_await task41;
        if (!findDevice(ownJid, deviceId)) {
            continue;
        }
        Q_EMIT q->deviceAdded(ownJid, deviceId);
    }
    co_return true;
}

KorviOmemoDeviceListItem KorviOmemoManagerPrivate::deviceListItem(bool addOwnDevice) const
{
    KorviOmemoDeviceList list;
    if (addOwnDevice) {
        KorviOmemoDeviceElement own;
        own.setId(ownDevice.id);
        own.setLabel(ownDevice.label);
        list.append(own);
    }
    // Devices that left the list (another own device withdrew them) are not brought back.
    const auto others = listedOtherOwnDevices();
    for (auto it = others.cbegin(); it != others.cend(); ++it) {
        KorviOmemoDeviceElement element;
        element.setId(it.key());
        element.setLabel(it->label);
        list.append(element);
    }
    KorviOmemoDeviceListItem item;
    item.setId(KorviPubSubManager::standardItemIdToString(KorviPubSubManager::Current));
    item.setDeviceList(list);
    return item;
}

KorviTask<bool> KorviOmemoManagerPrivate::publishDeviceListItem(bool addOwnDevice)
{
    return publishItem(text(DeviceListNode), deviceListItem(addOwnDevice));
}

KorviTask<bool> KorviOmemoManagerPrivate::deleteDeviceElement()
{
    if (!listedOtherOwnDevices().isEmpty()) {
        return publishDeviceListItem(false);
    }
    return deleteNode(text(DeviceListNode));
}

KorviTask<bool> KorviOmemoManagerPrivate::changeDeviceLabel(QString deviceLabel)
{
    const auto *client = q->client();
    if (!client || !client->isAuthenticated()) {
        warning(
            QStringLiteral("Device label could not be changed because the user is not logged in"));
        co_return false;
    }
    ownDevice.label = deviceLabel;
    auto task42 = storage->setOwnDevice(ownDevice);
    task42.withContext(q);
    co_await task42;
    auto task43 = publishDeviceListItem(true);
    task43.withContext(q);
    co_return co_await task43;
}
