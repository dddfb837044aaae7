// SPDX-License-Identifier: LGPL-2.1-or-later
// The own device on the own PEP service: the single requests (publish, create, configure,
// retract, delete), the publication of the own bundle and device list with whatever the service
// supports, and the own device list (adoption of the account's other devices, label change,
// withdrawal).
#include "korviomemoconstants_p.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"

#include "korviclient.h"
#include "korvilifeguard_p.h"
#include "korvipubsubmanager.h"
#include "korvipubsubnodeconfig.h"
#include "korvistanza.h"

#include <functional>

using namespace Korvi::Omemo::Private;
using namespace Qt::Literals::StringLiterals;
using Korvi::Private::LifeGuard;

namespace {

// These feature names are matched as whole strings against the service's answer in
// publishOmemoData(), and logUnsupportedFeatures() prints some of them, so a changed character
// silently switches a publication to another fallback.
constexpr QStringView PublishFeature = u"http://jabber.org/protocol/pubsub#publish";
constexpr QStringView PublishOptionsFeature = u"http://jabber.org/protocol/pubsub#publish-options";
constexpr QStringView AutoCreateFeature = u"http://jabber.org/protocol/pubsub#auto-create";
constexpr QStringView CreateAndConfigureFeature
    = u"http://jabber.org/protocol/pubsub#create-and-configure";
constexpr QStringView CreateNodesFeature = u"http://jabber.org/protocol/pubsub#create-nodes";
constexpr QStringView ConfigNodeFeature = u"http://jabber.org/protocol/pubsub#config-node";
// Decides in withLargestItemLimit() whether a create or configure request asks for "max" items or
// goes down the ladder. Publish options do not look at it: publishDeviceBundleItemWithOptions()
// finds out by trying.
constexpr QStringView ConfigNodeMaxFeature = u"http://jabber.org/protocol/pubsub#config-node-max";

// The numbers of bundle items tried when the service refuses "max", in this order.
constexpr std::array<quint64, 3> MaxItemsLadder = {1000, 100, 10};

// One template serves both uses of the settings, as publish options sent along with an item and as
// the configuration in a create or configure request, so a node gets the same access model and
// item limit whichever way the publication takes.
template<typename Config> Config nodeSettings(KorviPubSubNodeConfig::ItemLimit maxItems)
{
    Config config;
    config.setAccessModel(KorviPubSubNodeConfig::AccessModel::Open);
    config.setMaxItems(maxItems);
    return config;
}

// The node names are constants held as views, while the requests and their failure messages work
// with QString; the copy made here also owns its characters across a wait.
QString text(QStringView view)
{
    return view.toString();
}

// An error that holds no stanza error, such as a request that ended without an answer, gives false
// here. Type and condition must both match, because deleteNode() takes a true result as proof that
// the node is gone.
bool isItemNotFound(const KorviError &error)
{
    const auto stanzaError = error.value<KorviStanza::Error>();
    return stanzaError && stanzaError->type() == KorviStanza::Error::Cancel
        && stanzaError->condition() == KorviStanza::Error::ItemNotFound;
}

// One step of a publication: a request on the own PEP service, true when it succeeded.
using PublicationStep = std::function<KorviTask<bool>()>;

// What the service offers for a publication to one node.
struct PublicationFeatures
{
    // Comes from the node list fetched once at the start of publishOmemoData(). It is not updated
    // when a step creates the node, so after a creation it still says false.
    bool isNodeExistent;
    bool arePublishOptionsSupported;
    bool isAutomaticCreationSupported;
    bool isCreationSupported;
    bool isConfigurationSupported;
};

// The steps of a publication to one node, from which its fallbacks are made.
struct PublicationSteps
{
    // The result does not tell why a publication failed: refused options and any other error both
    // give false and lead to the next fallback.
    PublicationStep publishItemWithOptions;
    // Not a single request but a chain of its own, run by publishWithoutOptions(), which may
    // create or configure the node before it publishes.
    PublicationStep publishWithoutOptions;
    PublicationStep createNode;
    PublicationStep configureNodeAndPublish;
};

// Publishes with publish options where the service takes them (creating the node first when it
// neither exists nor is created on publication), and falls back to configuring the node before
// publishing; the debug message of a failed fallback names the missing features.
KorviTask<bool> publishWithFallbacks(KorviOmemoManagerPrivate *d, PublicationFeatures features,
                                     PublicationSteps steps)
{
    using Fallback = KorviOmemoManagerPrivate::PublicationFallback;
    // Example: options are supported, the node is missing, and the service creates nodes on
    // request but not automatically. Then the steps run as createNode, publishItemWithOptions and,
    // if that fails and configuration is supported, configureNodeAndPublish. With an existing node
    // the first branch is taken and createNode is not called directly.
    if (features.arePublishOptionsSupported) {
        if (features.isNodeExistent || features.isAutomaticCreationSupported) {
            auto task1 = steps.publishItemWithOptions();
            task1.withContext(d->q);
            if (co_await task1) {
                co_return true;
            }
            // Reached when the service advertises publish options but the publication with them
            // did not succeed, for example because it refuses one of the settings.
            auto task2 = steps.publishWithoutOptions();
            task2.withContext(d->q);
            const bool published = co_await task2;
            if (!published) {
                d->logUnsupportedFeatures(Fallback::WithoutOptions);
            }
            co_return published;
        }
        // The service does not create the node on publication, so it has to exist before an item
        // is sent to it.
        if (features.isCreationSupported) {
            auto task3 = steps.createNode();
            task3.withContext(d->q);
            // Without the node no later step could succeed. The reason has already been logged by
            // the request itself, so no feature message is added.
            if (!co_await task3) {
                co_return false;
            }
            auto task4 = steps.publishItemWithOptions();
            task4.withContext(d->q);
            if (co_await task4) {
                co_return true;
            }
            // The node exists by now, so the general fallback without options is not used here: it
            // would work with the outdated "does not exist" flag and try to create the node a
            // second time, which a service answers with a conflict.
            if (features.isConfigurationSupported) {
                auto task5 = steps.configureNodeAndPublish();
                task5.withContext(d->q);
                co_return co_await task5;
            }
            d->logUnsupportedFeatures(Fallback::ConfigurationAfterCreation);
            co_return false;
        }
        // The node is missing and can be created neither by a publication nor by a request, so
        // nothing is sent at all.
        d->logUnsupportedFeatures(Fallback::Creation);
        co_return false;
    }
    // Without publish options the settings have to reach the node through its creation or
    // configuration, which this step arranges before the item is published.
    auto task6 = steps.publishWithoutOptions();
    task6.withContext(d->q);
    const bool published = co_await task6;
    if (!published) {
        d->logUnsupportedFeatures(Fallback::NoOptions);
    }
    co_return published;
}

// What the service offers for a publication to one node without publish options.
struct WithoutOptionsFeatures
{
    bool isNodeExistent;
    bool isCreationAndConfigurationSupported;
    bool isCreationSupported;
    bool isConfigurationSupported;
};

// The steps differ in what they leave to do. configureNodeAndPublish ends with the item published,
// while createAndConfigureNode and createNode only prepare the node, so publishWithoutOptions()
// pairs them with a step that publishes.
struct WithoutOptionsSteps
{
    PublicationStep configureNodeAndPublish;
    PublicationStep createAndConfigureNode;
    PublicationStep publishItem;
    PublicationStep createNode;
};

// Runs `second` when `first` succeeded.
KorviTask<bool> inSequence(KorviOmemoManagerPrivate *d, PublicationStep first,
                           PublicationStep second)
{
    // Both steps are parameters by value and thus live in the coroutine's frame until it ends;
    // references to the caller's temporaries would dangle after the first wait.
    auto task1 = first();
    task1.withContext(d->q);
    if (!co_await task1) {
        co_return false;
    }
    // The second step is called only now, so an item it builds reflects the state after the first
    // request was answered, not the state when the sequence was put together.
    auto task2 = second();
    task2.withContext(d->q);
    co_return co_await task2;
}

// Configures an existing node and publishes, or creates the configured node (in one request
// where the service takes that) and publishes.
KorviTask<bool> publishWithoutOptions(KorviOmemoManagerPrivate *d, WithoutOptionsFeatures features,
                                      WithoutOptionsSteps steps)
{
    // The order of the branches matters: an existing node is configured in place, the single
    // create-and-configure request comes next, and separate creation and configuration come last.
    // The first branch that applies is final; if its requests fail, the later ones are not tried.
    if (features.isNodeExistent && features.isConfigurationSupported) {
        auto task1 = steps.configureNodeAndPublish();
        task1.withContext(d->q);
        co_return co_await task1;
    }
    if (features.isCreationAndConfigurationSupported) {
        auto task2 = inSequence(d, steps.createAndConfigureNode, steps.publishItem);
        task2.withContext(d->q);
        co_return co_await task2;
    }
    if (features.isCreationSupported && features.isConfigurationSupported) {
        auto task3 = inSequence(d, steps.createNode, steps.configureNodeAndPublish);
        task3.withContext(d->q);
        co_return co_await task3;
    }
    // No combination of the offered features gets the settings onto the node, so no request is
    // sent and the caller logs the missing features.
    co_return false;
}

// A node request with "max" items where the service takes it; else with the numbers of the
// ladder until one is taken.
KorviTask<bool>
withLargestItemLimit(KorviOmemoManagerPrivate *d, bool isConfigNodeMaxSupported,
                     std::function<KorviTask<bool>(KorviPubSubNodeConfig::ItemLimit)> request)
{
    // A service that advertises "max" is asked once; if that request fails, the ladder is not
    // tried.
    if (isConfigNodeMaxSupported) {
        auto task1 = request(KorviPubSubNodeConfig::Max());
        task1.withContext(d->q);
        co_return co_await task1;
    }
    // Example: 1000 is refused and 100 is taken, so the loop ends with true and 10 is not sent.
    // Any failure moves on to the next number, not just a refused limit, so a general error costs
    // three requests, each with its own warning.
    for (const auto maxItems : MaxItemsLadder) {
        auto task2 = request(maxItems);
        task2.withContext(d->q);
        if (co_await task2) {
            co_return true;
        }
    }
    co_return false;
}

} // namespace

// Single requests on the own PEP service

KorviOmemoDeviceBundleItem KorviOmemoManagerPrivate::deviceBundleItem() const
{
    // The bundles node holds one item per device, with the device ID in decimal as item ID.
    // Publishing again under the same ID replaces the own item and leaves those of the other
    // devices alone; retractItem() forms the same ID to remove it.
    KorviOmemoDeviceBundleItem item;
    item.setId(QString::number(ownDevice.id));
    item.setDeviceBundle(deviceBundle);
    return item;
}

// Turns the result of a publication into the plain true or false that the steps work with. The
// error is logged here and then dropped, so callers cannot tell causes apart. The failure text is
// taken by value because it is used after the wait.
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

// Counterpart of awaitPublishRequest() for node requests and retractions, whose success carries no
// value. Here each error is a failure; deleteNode() does its own waiting because it must let "item
// not found" pass as success.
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

// Callers build this text together with the request, before its outcome is known, so it names the
// JID as it was when the request was made.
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

// A service may treat publish options as preconditions and refuse the item when an existing node
// is configured differently. That is why callers fall back to configuring the node and publishing
// with the overload without options.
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

// The node gets the service's default settings. They are brought in line afterwards, either by
// publish options or by a configure request, so this step alone does not finish a publication.
KorviTask<bool> KorviOmemoManagerPrivate::createNode(const QString &node)
{
    return awaitNodeRequest(pubSubManager->createNode(ownBareJid(), node),
                            u"Node '"_s + node + u"' of JID '"_s + ownBareJid()
                                + u"' could not be created"_s);
}

// Creates and configures in one request, so the node does not exist with the service's default
// settings in between. It is used where the service offers create-and-configure.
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
    // Has to be the same decimal text that deviceBundleItem() sets as item ID, or the retraction
    // would miss the item.
    const auto id = QString::number(itemId);
    return awaitNodeRequest(pubSubManager->retractItem(ownBareJid(), node, id, false),
                            u"Item '"_s + id + u"' of node '"_s + node + u"' and JID '"_s
                                + ownBareJid() + u"' could not be retracted"_s);
}

// The node name is taken by value because the warning after the wait still needs it.
KorviTask<bool> KorviOmemoManagerPrivate::deleteNode(QString node)
{
    auto task1 = pubSubManager->deleteNode(ownBareJid(), node);
    task1.withContext(q);
    const auto result = co_await task1;
    const auto *error = std::get_if<KorviError>(&result);
    // A node that does not exist is the wanted outcome, so deleting twice, or deleting what was
    // never published, also gives true.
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

// The bundles of all own devices share one node. Example: the own ID is 5 and device 9 is still
// listed, so just item "5" is retracted; deleting the node would take the bundle of device 9 with
// it. With no other listed device the whole node goes.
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
    // The order is features, nodes, bundle, device list. The bundle comes before the list so that
    // the device is not announced while its bundle is missing. A failure ends the run at that
    // point and nothing is rolled back: when the list fails, the bundle stays published.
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
    // The answer is an error, this marker or the feature list. Both other cases must be ruled out
    // before the std::get below, which throws if the list is not what the variant holds.
    if (std::holds_alternative<KorviPubSubManager::InvalidServiceType>(features)) {
        warning(u"Features of PEP service '"_s + jid + u"' could not be retrieved: "_s
                + u"The JID offers no PEP service"_s);
        warning(summary);
        co_return false;
    }
    // A reference into the local result, which stays in the coroutine's frame, so it remains valid
    // across the waits that follow.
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

    // From here on the flags are a snapshot passed down by value; neither publication asks the
    // service for its features or nodes again.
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
    // Publishing the device element can adopt other devices and emit deviceAdded() before the call
    // returns. A handler may destroy the manager, and then neither q nor a member may be touched,
    // hence the check before the task gets its context.
    const LifeGuard alive(q);
    auto task5 = publishDeviceElement(
        isDeviceListNodeExistent, arePublishOptionsSupported, isAutomaticCreationSupported,
        isCreationAndConfigurationSupported, isCreationSupported, isConfigurationSupported);
    if (!alive) {
        co_return false;
    }
    task5.withContext(q);
    if (!co_await task5) {
        warning(QStringLiteral("Device element could not be published"));
        co_return false;
    }
    co_return true;
}

// Only explains a failure that the caller has already established; it does not influence the
// result. The switch has no default, so compilers that check enum switches can point out a
// fallback without a message.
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
    // This function returns as soon as the task exists, while the steps run later, so the lambdas
    // capture the flags by value. Both braced lists are filled by position: two swapped flags or
    // steps would still compile and send the publication down the wrong path.
    return publishWithFallbacks(
        this,
        {isDeviceBundlesNodeExistent, arePublishOptionsSupported, isAutomaticCreationSupported,
         isCreationSupported, isConfigurationSupported},
        {[this] { return publishDeviceBundleItemWithOptions(); },
         [=, this] {
             return publishDeviceBundleWithoutOptions(isDeviceBundlesNodeExistent,
                                                      isCreationAndConfigurationSupported,
                                                      isCreationSupported, true,
                                                      isConfigNodeMaxSupported);
         },
         [this] { return createDeviceBundlesNode(); },
         [=, this] { return configureNodeAndPublishDeviceBundle(isConfigNodeMaxSupported); }});
}

KorviTask<bool> KorviOmemoManagerPrivate::publishDeviceElement(
    bool isDeviceListNodeExistent, bool arePublishOptionsSupported,
    bool isAutomaticCreationSupported, bool isCreationAndConfigurationSupported,
    bool isCreationSupported, bool isConfigurationSupported)
{
    const LifeGuard alive(q);
    // The list is one item that each publication replaces as a whole. The other devices of the
    // account must therefore be in the local table first, or publishing would drop them from the
    // list.
    auto task12 = updateOwnDevicesLocally(isDeviceListNodeExistent);
    if (!alive) {
        co_return false;
    }
    task12.withContext(q);
    // If the existing list could not be read, publishing stops here instead of overwriting entries
    // that are not known locally.
    if (!co_await task12) {
        co_return false;
    }
    auto task13 = publishWithFallbacks(
        this,
        {isDeviceListNodeExistent, arePublishOptionsSupported, isAutomaticCreationSupported,
         isCreationSupported, isConfigurationSupported},
        {[this] { return publishDeviceListItemWithOptions(); },
         [=, this] {
             return publishDeviceListWithoutOptions(isDeviceListNodeExistent,
                                                    isCreationAndConfigurationSupported,
                                                    isCreationSupported, true);
         },
         [this] { return createDeviceListNode(); },
         [this] { return configureNodeAndPublishDeviceList(); }});
    task13.withContext(q);
    co_return co_await task13;
}

KorviTask<bool> KorviOmemoManagerPrivate::publishDeviceBundleItemWithOptions()
{
    // The way the service took in this session is gone first; every attempt carries the whole
    // bundle, and a service that refuses the item limit refuses it each time.
    if (bundlePublishOptions.refused) {
        co_return false;
    }
    const auto node = text(DeviceBundlesNode);
    // Step 0 stands for "max", steps 1 to 3 for 1000, 100 and 10. The index is therefore step - 1,
    // and the loop below runs up to and including the size of the ladder.
    const auto limitOf = [](int step) -> KorviPubSubNodeConfig::ItemLimit {
        if (step == 0) {
            return KorviPubSubNodeConfig::Max();
        }
        return MaxItemsLadder.at(size_t(step - 1));
    };
    // Example: "max" and 1000 fail and 100 is taken, so takenStep becomes 2 and the next
    // publication starts with 100. If 100 and then 10 fail there, takenStep is cleared and the
    // publication after that starts again with "max".
    const int first = bundlePublishOptions.takenStep.value_or(0);
    for (int step = first; step <= int(MaxItemsLadder.size()); ++step) {
        // Built anew: the device and its bundle may have changed meanwhile.
        auto task19 = publishItem(node, deviceBundleItem(),
                                  nodeSettings<KorviPubSubPublishOptions>(limitOf(step)));
        task19.withContext(q);
        if (co_await task19) {
            bundlePublishOptions.takenStep = step;
            co_return true;
        }
    }
    // Options count as refused only after a pass over all steps from 0. A pass that started at a
    // remembered step has not tried the larger limits, so it just forgets that step.
    if (first == 0) {
        bundlePublishOptions.refused = true;
    }
    bundlePublishOptions.takenStep.reset();
    co_return false;
}

KorviTask<bool> KorviOmemoManagerPrivate::publishDeviceBundleWithoutOptions(
    bool isDeviceBundlesNodeExistent, bool isCreationAndConfigurationSupported,
    bool isCreationSupported, bool isConfigurationSupported, bool isConfigNodeMaxSupported)
{
    return publishWithoutOptions(
        this,
        {isDeviceBundlesNodeExistent, isCreationAndConfigurationSupported, isCreationSupported,
         isConfigurationSupported},
        {[=, this] { return configureNodeAndPublishDeviceBundle(isConfigNodeMaxSupported); },
         [=, this] { return createAndConfigureDeviceBundlesNode(isConfigNodeMaxSupported); },
         [this] { return publishDeviceBundleItem(); },
         [this] { return createDeviceBundlesNode(); }});
}

// The bundle is built and sent after the configuration has been accepted; if each limit fails, no
// item is published.
KorviTask<bool>
KorviOmemoManagerPrivate::configureNodeAndPublishDeviceBundle(bool isConfigNodeMaxSupported)
{
    return inSequence(
        this, [=, this] { return configureDeviceBundlesNode(isConfigNodeMaxSupported); },
        [this] { return publishDeviceBundleItem(); });
}

KorviTask<bool>
KorviOmemoManagerPrivate::createAndConfigureDeviceBundlesNode(bool isConfigNodeMaxSupported)
{
    // Each attempt is a complete create request with another limit. A failed one is taken to have
    // left no node behind, so the next can use the same name.
    return withLargestItemLimit(this, isConfigNodeMaxSupported,
                                [this](KorviPubSubNodeConfig::ItemLimit maxItems) {
                                    return createNode(text(DeviceBundlesNode),
                                                      nodeSettings<KorviPubSubNodeConfig>(maxItems));
                                });
}

KorviTask<bool> KorviOmemoManagerPrivate::configureDeviceBundlesNode(bool isConfigNodeMaxSupported)
{
    // Same limits and order as for the creation, applied to a node that is already there. The
    // first limit the service takes stays in force.
    return withLargestItemLimit(
        this, isConfigNodeMaxSupported, [this](KorviPubSubNodeConfig::ItemLimit maxItems) {
            return configureNode(text(DeviceBundlesNode),
                                 nodeSettings<KorviPubSubNodeConfig>(maxItems));
        });
}

KorviTask<bool> KorviOmemoManagerPrivate::createDeviceBundlesNode()
{
    return createNode(text(DeviceBundlesNode));
}

KorviTask<bool> KorviOmemoManagerPrivate::publishDeviceListItemWithOptions()
{
    // After one failed attempt the options are not tried again while this flag is set, and
    // publishWithFallbacks() goes straight to its next step.
    if (deviceListPublishOptionsRefused) {
        co_return false;
    }
    // One attempt is enough because there is no item limit to vary: the list is always published
    // under the same item ID, so a new one replaces the old one.
    auto publication
        = publishItem(text(DeviceListNode), deviceListItem(true),
                      nodeSettings<KorviPubSubPublishOptions>(KorviPubSubNodeConfig::Unset()));
    publication.withContext(q);
    const bool published = co_await publication;
    // Any failure sets the flag, not just an answer that rejects the options, since publishItem()
    // reports no cause.
    deviceListPublishOptionsRefused = !published;
    co_return published;
}

KorviTask<bool> KorviOmemoManagerPrivate::publishDeviceListWithoutOptions(
    bool isDeviceListNodeExistent, bool isCreationAndConfigurationSupported,
    bool isCreationSupported, bool isConfigurationSupported)
{
    return publishWithoutOptions(
        this,
        {isDeviceListNodeExistent, isCreationAndConfigurationSupported, isCreationSupported,
         isConfigurationSupported},
        {[this] { return configureNodeAndPublishDeviceList(); },
         [this] { return createAndConfigureDeviceListNode(); },
         [this] { return publishDeviceListItem(true); }, [this] { return createDeviceListNode(); }});
}

KorviTask<bool> KorviOmemoManagerPrivate::configureNodeAndPublishDeviceList()
{
    // The list item is built when the second step starts, so a device adopted or withdrawn while
    // the configuration was under way is already taken into account.
    return inSequence(
        this, [this] { return configureDeviceListNode(); },
        [this] { return publishDeviceListItem(true); });
}

KorviTask<bool> KorviOmemoManagerPrivate::createAndConfigureDeviceListNode()
{
    // The item limit is passed as unset, unlike for the bundles node, since this node needs room
    // for a single item.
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
    // value() returns a copy, so removing entries below leaves the table itself untouched. A
    // record with a removal date is kept there although the device has left the list. An unknown
    // JID gives an empty hash.
    auto others = devices.value(ownBareJid());
    others.removeIf([](const auto &entry) { return !entry.value().removalDate.isNull(); });
    return others;
}

KorviTask<bool> KorviOmemoManagerPrivate::updateOwnDevicesLocally(bool isDeviceListNodeExistent)
{
    // The list is fetched just for a device that knows no other own devices yet. Records with a
    // removal date count as known here, so a withdrawn device does not trigger a new adoption.
    // True means that there is nothing to adopt.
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
    // The cut is made before the own ID is filtered out, so the own device counts towards the
    // maximum. Example: with a maximum of 3, own ID 2 and the entries 1, 2, 3 and 4, the list is
    // cut to 1, 2 and 3, and devices 1 and 3 are adopted.
    if (entries.size() > maximumDevicesPerJid) {
        warning(
            u"Received own OMEMO device list could not be stored locally completely because "_s
            "the devices are more than the maximum of manageable devices "
            + QString::number(maximumDevicesPerJid)
            + u" - Use 'KorviOmemoManager::setMaximumDevicesPerJid()' to increase the maximum"_s);
        entries.resize(maximumDevicesPerJid);
    }
    const auto ownId = ownDevice.id;
    // The own device is kept in ownDevice and added separately by deviceListItem(), so adopting it
    // here would list it twice. ID 0 is what parseId() gives for text that is no valid ID.
    entries.removeIf([ownId](const auto &entry) { return entry.id() == ownId || entry.id() == 0; });

    for (const auto &entry : std::as_const(entries)) {
        const auto deviceId = entry.id();
        // Looked up anew after every wait: a reset or an event may have changed the table.
        const auto ownJid = ownBareJid();
        // Creates the record if there is none yet. The reference is good only until the next wait,
        // because a change of the table can move or remove the entry.
        auto &device = devices[ownJid][deviceId];
        device.label = entry.label();
        // The copy is handed to the storage instead of the reference into the table.
        const auto record = device;
        auto task40 = storage->addDevice(ownJid, deviceId, record);
        task40.withContext(q);
        co_await task40;
        // If the device disappeared during the wait, it gets no session and is not announced; the
        // loop goes on with the next entry.
        if (!findDevice(ownJid, deviceId)) {
            continue;
        }
        // Guards against the manager being destroyed while the call below runs, before there is a
        // task result to wait for.
        const LifeGuard alive(q);
        auto task41 = buildSessionForNewDevice(ownJid, deviceId);
        if (!alive) {
            co_return false;
        }
        task41.withContext(q);
        // The outcome is not looked at: a device whose session could not be built stays adopted
        // and is still announced.
        co_await task41;
        if (!findDevice(ownJid, deviceId)) {
            continue;
        }
        // Emitted after the record is stored and the session was attempted, so handlers find the
        // device in place. A handler may destroy the manager, so this is checked before the next
        // round touches any member.
        Q_EMIT q->deviceAdded(ownJid, deviceId);
        if (!alive) {
            co_return false;
        }
    }
    co_return true;
}

// Builds the complete list, as a publication replaces the previous one. Example: with own ID 5,
// device 9 listed and device 12 with a removal date, the result is 5 and 9, or just 9 when
// addOwnDevice is false. The others follow in hash order, which is not fixed.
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
    // The fixed item ID makes each publication replace the last one; updateOwnDevicesLocally()
    // requests the list under the same ID.
    item.setId(KorviPubSubManager::standardItemIdToString(KorviPubSubManager::Current));
    item.setDeviceList(list);
    return item;
}

KorviTask<bool> KorviOmemoManagerPrivate::publishDeviceListItem(bool addOwnDevice)
{
    return publishItem(text(DeviceListNode), deviceListItem(addOwnDevice));
}

// Withdraws the own device by publishing the list without it, so the other devices stay announced.
// With no other listed device the node is deleted instead of leaving an empty list, and a node
// that is already missing counts as success.
KorviTask<bool> KorviOmemoManagerPrivate::deleteDeviceElement()
{
    if (!listedOtherOwnDevices().isEmpty()) {
        return publishDeviceListItem(false);
    }
    return deleteNode(text(DeviceListNode));
}

KorviTask<bool> KorviOmemoManagerPrivate::changeDeviceLabel(QString deviceLabel)
{
    // Before the own device is there, its stored record and the account's list are left alone.
    if (!isStarted) {
        warning(QStringLiteral("Device label could not be changed because the own device is not "
                               "loaded or set up yet: call load() or setUp() first"));
        co_return false;
    }
    // Checked before anything is changed, so a refused call leaves the label in memory, in the
    // storage and in the published list as it was.
    const auto *client = q->client();
    if (!client || !client->isAuthenticated()) {
        warning(
            QStringLiteral("Device label could not be changed because the user is not logged in"));
        co_return false;
    }
    // The label is set and stored before it is published. If the publication fails, the result is
    // false, but the new label stays and goes out with the next published list.
    ownDevice.label = deviceLabel;
    auto task42 = storage->setOwnDevice(ownDevice);
    task42.withContext(q);
    co_await task42;
    // Sends the whole list again, as a label cannot be changed on its own. It uses neither publish
    // options nor a configure request, so the settings of the node are left to the earlier
    // publication.
    auto task43 = publishDeviceListItem(true);
    task43.withContext(q);
    co_return co_await task43;
}
