// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipubsubmanager.h"

#include "korviclient_p.h"
#include "korvidiscoverymanager.h"
#include "korvidom_p.h"
#include "korvilifeguard_p.h"
#include "korvipubsub_p.h"
#include "korvipubsubeventhandler.h"


#include <algorithm>

using namespace Qt::StringLiterals;
using Korvi::Private::makeReadyTask;
using Korvi::Private::PubSubIq;
using QueryType = Korvi::Private::PubSubIqBase::QueryType;

namespace {

// Turns publish-subscribe operations into IQs and their answers into typed results, and offers
// incoming event messages to the client's event handlers. Operations that yield only success or an
// error go through sendGeneric(); those that read a value from the answer go through sendRequest()
// and then readAnswer(). Features, node names and item ids come from the client's discovery
// manager instead and pass through featuresOf() or namesOf(). Without a client, an operation that
// would send something returns a finished task holding an error, so callers handle that case like
// a failed request.
KorviError notRegisteredError()
{
    return KorviError {u"The manager is not registered with a client."_s, {}};
}

KorviError noDiscoveryManagerError()
{
    return KorviError {u"The client has no service discovery manager."_s, {}};
}

KorviError invalidFormError()
{
    return KorviError {u"Server returned invalid data form."_s, {}};
}

// A request of the given kind to the service; everything else at its default.
PubSubIq<> pubSubRequest(KorviIq::Type type, QueryType queryType, const QString &serviceJid,
                         const QString &nodeName = {},
                         const std::optional<KorviDataForm> &form = std::nullopt)
{
    // A new IQ is a "get" with an items query, so both the type and the query type have to be set
    // for the other operations.
    PubSubIq<> request;
    request.setType(type);
    request.setQueryType(queryType);
    request.setTo(serviceJid);
    request.setQueryNode(nodeName);
    request.setDataForm(form);
    return request;
}

// The answer of a parsed request read as a PubSub IQ and turned into the operation's value. The
// coroutines below take everything by value: they outlive the caller's arguments and the manager.
template<typename Value, typename Read>
KorviTask<std::variant<Value, KorviError>> readAnswer(KorviTask<Korvi::IqResult> request, Read read)
{
    // The readers passed in below capture nothing. A reader that captured the manager could run
    // after the manager is gone, because the answer may arrive at any later time.
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        // An error ends the operation here and reaches the caller unchanged; the reader is not
        // called.
        co_return std::move(*error);
    }
    PubSubIq<> answer;
    // The base item class is enough here, since the readers take no more than ids from items. An
    // answer with an unknown query changes nothing in the new IQ, so readers must cope with empty
    // lists, an empty node name or no form.
    answer.parse(std::get<QDomElement>(result));
    co_return read(answer);
}

// Decides whether a "pubsub" identity of this type counts as the kind of service asked for. A
// value outside the enum accepts no type.
bool acceptsIdentityType(KorviPubSubManager::ServiceType serviceType, const QString &type)
{
    switch (serviceType) {
    case KorviPubSubManager::ServiceOrPep:
        return type == u"service" || type == u"pep";
    case KorviPubSubManager::PlainService:
        return type == u"service";
    case KorviPubSubManager::PepService:
        return type == u"pep";
    }
    return false;
}

// Returns the features only if the entity is the wanted kind of service. For example, an entity
// whose one "pubsub" identity has type "pep" gives its features for ServiceOrPep and PepService,
// but InvalidServiceType for PlainService.
KorviTask<KorviPubSubManager::FeaturesResult>
featuresOf(KorviTask<KorviDiscoveryManager::InfoResult> request,
           KorviPubSubManager::ServiceType serviceType)
{
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    const auto &info = std::get<KorviDiscoInfo>(result);
    const auto identities = info.identities();
    // An entity can have several identities, such as an account that also offers a personal
    // service, so one match is enough. With no identities the result is false.
    const bool isService = std::any_of(identities.begin(), identities.end(), [&](const auto &id) {
        return id.category() == u"pubsub" && acceptsIdentityType(serviceType, id.type());
    });
    if (!isService) {
        // The request itself succeeded, so the wrong kind of service is reported as an outcome of
        // its own and not as a KorviError.
        co_return KorviPubSubManager::InvalidServiceType();
    }
    co_return info.features();
}

// Node names of a service's items, or item ids (the names) of a node's items.
enum class ItemsList { NodeNames, ItemIds };

// Collects names from a discovery answer in one of two ways. Nodes "b", "a", an empty one and "b"
// become "a", "b" in NodeNames mode; item names "b", "a", "b" stay as they are in ItemIds mode.
KorviTask<KorviPubSubManager::NodesResult>
namesOf(KorviTask<KorviDiscoveryManager::ItemsResult> request, ItemsList list)
{
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    QList<QString> names;
    for (const auto &item : std::get<QList<KorviDiscoItem>>(result)) {
        if (list == ItemsList::ItemIds) {
            // Taken even when empty, so the list has one entry for each item of the answer.
            names.append(item.name());
        } else if (!item.node().isEmpty()) {
            names.append(item.node());
        }
    }
    // Item ids keep the order in which the service sent them; only node names are sorted and made
    // unique.
    if (list == ItemsList::NodeNames) {
        std::sort(names.begin(), names.end());
        // std::unique() drops only equal neighbours, so the sort has to come first.
        names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    co_return names;
}

} // namespace

KorviPubSubManager::KorviPubSubManager() = default;
KorviPubSubManager::~KorviPubSubManager() = default;

QList<QString> KorviPubSubManager::discoveryFeatures() const
{
    return {u"http://jabber.org/protocol/pubsub#rsm"_s};
}

// Offers a message with an event element to the client's extensions in list order and stops at the
// first one that handles it. The result is false when the stanza is no such message or no handler
// took it.
bool KorviPubSubManager::handleStanza(const QDomElement &stanza)
{
    if (stanza.tagName() != u"message") {
        return false;
    }
    const auto event
        = Korvi::Private::firstChildElement(stanza, u"event", Korvi::Private::PubSubEventNamespace);
    if (event.isNull() || !client()) {
        return false;
    }
    auto service = stanza.attribute(u"from"_s);
    // In XMPP a stanza without "from" comes from the user's own account, so the event belongs to
    // the service at the own bare JID.
    if (service.isEmpty()) {
        service = ownBareJid();
    }
    // The first child is taken whatever its name, because the kind of event decides which element
    // carries the node. Without a child or the attribute the name is empty, and the event is still
    // offered.
    const auto nodeName = event.firstChildElement().attribute(u"node"_s);
    // By index through the live list: a handler may remove extensions (this manager among
    // them), and a removed one is deleted at once.
    const Korvi::Private::LifeGuard alive(this);
    auto *client = this->client();
    const auto &extensions = KorviClientPrivate::get(client)->extensions;
    for (qsizetype i = 0; i < extensions.size(); ++i) {
        // An extension takes part by also being a KorviPubSubEventHandler; for the others the cast
        // gives null and they are passed over.
        auto *handler = dynamic_cast<KorviPubSubEventHandler *>(extensions.at(i));
        if (handler && handler->handlePubSubEvent(stanza, service, nodeName)) {
            // Returns before the guard is asked, which is fine because no member is used after
            // this point.
            return true;
        }
        if (!alive) {
            // Gone with the event handled as far as it went; nothing else may run here.
            return true;
        }
    }
    return false;
}

// Gives the fixed id used for the item of a node that holds just one; a value outside the enum
// gives a null string.
QString KorviPubSubManager::standardItemIdToString(StandardItemId itemId)
{
    switch (itemId) {
    case Current:
        return u"current"_s;
    }
    return {};
}

// Serves as the sender of events without "from" and as the default subscriber. It is empty without
// a client, but then sendRequest() or sendGeneric() stops the request before it is sent.
QString KorviPubSubManager::ownBareJid() const
{
    return client() ? client()->configuration().jidBare() : QString();
}

// For requests whose answer is read afterwards. The finished task lets readAnswer() pass on the
// missing client like any other error.
KorviTask<Korvi::IqResult> KorviPubSubManager::sendRequest(KorviIq &&request)
{
    if (!client()) {
        return makeReadyTask(Korvi::IqResult(notRegisteredError()));
    }
    return client()->sendIq(std::move(request));
}

KorviError KorviPubSubManager::noSuchItemError()
{
    return KorviError {u"No such item has been found."_s, {}};
}

namespace {

// For requests where success carries no value. The client is a parameter because this function is
// no member; callers pass client(), which may be null.
KorviTask<Korvi::EmptyResult> sendGeneric(KorviClient *client, KorviIq &&request)
{
    if (!client) {
        return makeReadyTask(Korvi::EmptyResult(notRegisteredError()));
    }
    return client->sendGenericIq(std::move(request));
}

} // namespace

// Services and nodes

KorviTask<KorviPubSubManager::FeaturesResult>
KorviPubSubManager::requestFeatures(const QString &serviceJid, ServiceType serviceType)
{
    auto *disco = client() ? client()->findExtension<KorviDiscoveryManager>() : nullptr;
    if (!disco) {
        // Tells the two causes of a missing discovery manager apart: no client at all, or a client
        // without that extension.
        return makeReadyTask(
            FeaturesResult(client() ? noDiscoveryManagerError() : notRegisteredError()));
    }
    // The empty node asks about the service itself. The cache may answer here, while the requests
    // for nodes and item ids leave that choice to the caller.
    return featuresOf(disco->info(serviceJid, {}, KorviDiscoveryManager::UseCache), serviceType);
}

KorviTask<KorviPubSubManager::NodesResult>
KorviPubSubManager::requestNodes(const QString &serviceJid,
                                 KorviDiscoveryManager::CachePolicy cachePolicy)
{
    auto *disco = client() ? client()->findExtension<KorviDiscoveryManager>() : nullptr;
    if (!disco) {
        return makeReadyTask(
            NodesResult(client() ? noDiscoveryManagerError() : notRegisteredError()));
    }
    // Asked without a node, the service lists its nodes as discovery items, and the node attribute
    // of each is the name wanted.
    return namesOf(disco->items(serviceJid, {}, cachePolicy), ItemsList::NodeNames);
}

KorviTask<Korvi::EmptyResult> KorviPubSubManager::createNode(const QString &serviceJid,
                                                             const QString &nodeName)
{
    return sendGeneric(client(),
                       pubSubRequest(KorviIq::Set, QueryType::Create, serviceJid, nodeName));
}

KorviTask<Korvi::EmptyResult> KorviPubSubManager::createNode(const QString &serviceJid,
                                                             const QString &nodeName,
                                                             const KorviPubSubNodeConfig &config)
{
    // The form is written as a submit form, because the request is a "set".
    return sendGeneric(client(),
                       pubSubRequest(KorviIq::Set, QueryType::Create, serviceJid, nodeName,
                                     KorviDataForm(config)));
}

KorviTask<KorviPubSubManager::InstantNodeResult>
KorviPubSubManager::createInstantNode(const QString &serviceJid)
{
    return createInstantNodeWith(serviceJid, std::nullopt);
}

KorviTask<KorviPubSubManager::InstantNodeResult>
KorviPubSubManager::createInstantNode(const QString &serviceJid,
                                      const KorviPubSubNodeConfig &config)
{
    return createInstantNodeWith(serviceJid, KorviDataForm(config));
}

KorviTask<KorviPubSubManager::InstantNodeResult>
KorviPubSubManager::createInstantNodeWith(const QString &serviceJid,
                                          const std::optional<KorviDataForm> &config)
{
    // Leaving the node name empty is what asks the service to make one up.
    auto request = pubSubRequest(KorviIq::Set, QueryType::Create, serviceJid, {}, config);
    // A success without a name would leave the caller with a node it cannot address.
    return readAnswer<QString>(
        sendRequest(std::move(request)), [](const PubSubIq<> &answer) -> InstantNodeResult {
            // The return type of this reader is spelled out because its branches return different
            // types, an error and a string.
            if (answer.queryNode().isEmpty()) {
                return KorviError {u"The service did not name the created node."_s, {}};
            }
            return answer.queryNode();
        });
}

KorviTask<Korvi::EmptyResult> KorviPubSubManager::deleteNode(const QString &serviceJid,
                                                             const QString &nodeName)
{
    // Removes the node itself; purgeItems() removes its items and keeps the node.
    return sendGeneric(client(),
                       pubSubRequest(KorviIq::Set, QueryType::Delete, serviceJid, nodeName));
}

// Items

KorviTask<KorviPubSubManager::NodesResult>
KorviPubSubManager::requestItemIds(const QString &serviceJid, const QString &nodeName,
                                   KorviDiscoveryManager::CachePolicy cachePolicy)
{
    auto *disco = client() ? client()->findExtension<KorviDiscoveryManager>() : nullptr;
    if (!disco) {
        return makeReadyTask(
            NodesResult(client() ? noDiscoveryManagerError() : notRegisteredError()));
    }
    // Asked with a node, the service lists that node's items, and the name of each is the item id.
    return namesOf(disco->items(serviceJid, nodeName, cachePolicy), ItemsList::ItemIds);
}

// Only builds the request; sending it and reading the answer is up to the caller, who knows the
// item class. With no ids the request names no item and so asks for the node's items in general.
PubSubIq<> KorviPubSubManager::requestItemsIq(const QString &serviceJid, const QString &nodeName,
                                              const QList<QString> &itemIds)
{
    auto request = pubSubRequest(KorviIq::Get, QueryType::Items, serviceJid, nodeName);
    QList<KorviPubSubBaseItem> items;
    items.reserve(itemIds.size());
    for (const auto &id : itemIds) {
        items.append(KorviPubSubBaseItem(id));
    }
    request.setItems(items);
    return request;
}

// The caller fills in the service, the node and the items. Taking the base class lets one function
// send items of any class, since the IQ writes them through the virtual serializeItems().
KorviTask<KorviPubSubManager::PublishItemResult>
KorviPubSubManager::publishItem(Korvi::Private::PubSubIqBase &&request)
{
    // Both types are set here, so whatever the caller left in them, including the default "get"
    // with an items query, does not matter.
    request.setType(KorviIq::Set);
    request.setQueryType(QueryType::Publish);
    return readAnswer<QString>(sendRequest(std::move(request)), [](const PubSubIq<> &answer) {
        const auto items = answer.items();
        // An answer that names no item still counts as success and gives an empty id; first() must
        // not be called on an empty list.
        return items.isEmpty() ? QString() : items.first().id();
    });
}

KorviTask<KorviPubSubManager::PublishItemsResult>
KorviPubSubManager::publishItems(Korvi::Private::PubSubIqBase &&request)
{
    request.setType(KorviIq::Set);
    request.setQueryType(QueryType::Publish);
    return readAnswer<QList<QString>>(sendRequest(std::move(request)),
                                      [](const PubSubIq<> &answer) {
                                          // The ids come from the answer alone, in its order, and
                                          // are not matched with the items sent. The list is empty
                                          // if the service names none.
                                          QList<QString> ids;
                                          for (const auto &item : answer.items()) {
                                              ids.append(item.id());
                                          }
                                          return ids;
                                      });
}

KorviTask<Korvi::EmptyResult> KorviPubSubManager::retractItem(const QString &serviceJid,
                                                              const QString &nodeName,
                                                              const QString &itemId, bool notify)
{
    auto request = pubSubRequest(KorviIq::Set, QueryType::Retract, serviceJid, nodeName);
    // Retracting needs only the id, so the item has no payload.
    request.setItems({KorviPubSubBaseItem(itemId)});
    request.setRetractNotify(notify);
    return sendGeneric(client(), std::move(request));
}

KorviTask<Korvi::EmptyResult> KorviPubSubManager::retractItem(const QString &serviceJid,
                                                              const QString &nodeName,
                                                              StandardItemId itemId, bool notify)
{
    // Passing Current, for example, retracts the item with the id "current".
    return retractItem(serviceJid, nodeName, standardItemIdToString(itemId), notify);
}

KorviTask<Korvi::EmptyResult> KorviPubSubManager::purgeItems(const QString &serviceJid,
                                                             const QString &nodeName)
{
    return sendGeneric(client(),
                       pubSubRequest(KorviIq::Set, QueryType::Purge, serviceJid, nodeName));
}

// Subscriptions and affiliations

KorviTask<KorviPubSubManager::SubscriptionsResult>
KorviPubSubManager::requestSubscriptions(const QString &serviceJid)
{
    // Without a node the query covers the user's subscriptions at all nodes of the service.
    return requestSubscriptions(serviceJid, QString());
}

KorviTask<KorviPubSubManager::SubscriptionsResult>
KorviPubSubManager::requestSubscriptions(const QString &serviceJid, const QString &nodeName)
{
    // This is the query outside the owner namespace: it returns the user's own subscriptions, not
    // those of everyone subscribed to the node.
    return readAnswer<QList<KorviPubSubSubscription>>(
        sendRequest(pubSubRequest(KorviIq::Get, QueryType::Subscriptions, serviceJid, nodeName)),
        [](const PubSubIq<> &answer) { return answer.subscriptions(); });
}

KorviTask<KorviPubSubManager::AffiliationsResult>
KorviPubSubManager::requestNodeAffiliations(const QString &serviceJid, const QString &nodeName)
{
    // The owner query lists the entities affiliated with the node, while requestAffiliations()
    // asks for the user's own affiliations.
    return requestAffiliationsOf(QueryType::OwnerAffiliations, serviceJid, nodeName);
}

KorviTask<KorviPubSubManager::AffiliationsResult>
KorviPubSubManager::requestAffiliations(const QString &serviceJid)
{
    return requestAffiliations(serviceJid, QString());
}

KorviTask<KorviPubSubManager::AffiliationsResult>
KorviPubSubManager::requestAffiliations(const QString &serviceJid, const QString &nodeName)
{
    return requestAffiliationsOf(QueryType::Affiliations, serviceJid, nodeName);
}

// Shared by both affiliation requests, which differ only in the query type. It has to be one of
// the two affiliation types, because the reader takes nothing but the affiliations.
KorviTask<KorviPubSubManager::AffiliationsResult>
KorviPubSubManager::requestAffiliationsOf(QueryType queryType, const QString &serviceJid,
                                          const QString &nodeName)
{
    return readAnswer<QList<KorviPubSubAffiliation>>(
        sendRequest(pubSubRequest(KorviIq::Get, queryType, serviceJid, nodeName)),
        [](const PubSubIq<> &answer) { return answer.affiliations(); });
}

KorviTask<Korvi::EmptyResult> KorviPubSubManager::subscribeToNode(const QString &serviceJid,
                                                                  const QString &nodeName,
                                                                  const QString &subscriberJid)
{
    auto request = pubSubRequest(KorviIq::Set, QueryType::Subscribe, serviceJid, nodeName);
    // The JID to subscribe goes into the query element and is separate from the sender of the IQ.
    // The caller learns only success or an error; a subscription state in the answer is not passed
    // on.
    request.setQueryJid(subscriberJid);
    return sendGeneric(client(), std::move(request));
}

KorviTask<Korvi::EmptyResult> KorviPubSubManager::unsubscribeFromNode(const QString &serviceJid,
                                                                      const QString &nodeName,
                                                                      const QString &subscriberJid)
{
    auto request = pubSubRequest(KorviIq::Set, QueryType::Unsubscribe, serviceJid, nodeName);
    // The subscription is identified by node and JID, so this has to be the JID that was
    // subscribed.
    request.setQueryJid(subscriberJid);
    return sendGeneric(client(), std::move(request));
}

KorviTask<KorviPubSubManager::OptionsResult>
KorviPubSubManager::requestSubscribeOptions(const QString &serviceJid, const QString &nodeName)
{
    // Assumes the subscription was made with the bare JID; for one made with a full JID, use the
    // overload that takes the subscriber.
    return requestSubscribeOptions(serviceJid, nodeName, ownBareJid());
}

KorviTask<KorviPubSubManager::OptionsResult>
KorviPubSubManager::requestSubscribeOptions(const QString &serviceJid, const QString &nodeName,
                                            const QString &subscriberJid)
{
    auto request = pubSubRequest(KorviIq::Get, QueryType::Options, serviceJid, nodeName);
    // Options belong to one subscription, so the request needs the JID as well as the node.
    request.setQueryJid(subscriberJid);
    return readAnswer<KorviPubSubSubscribeOptions>(
        sendRequest(std::move(request)), [](const PubSubIq<> &answer) -> OptionsResult {
            const auto form = answer.dataForm();
            // A missing form and a form that is not accepted as subscribe options give the same
            // error here.
            if (form) {
                if (auto options = KorviPubSubSubscribeOptions::fromDataForm(*form)) {
                    return std::move(*options);
                }
            }
            return invalidFormError();
        });
}

KorviTask<Korvi::EmptyResult>
KorviPubSubManager::setSubscribeOptions(const QString &serviceJid, const QString &nodeName,
                                        const KorviPubSubSubscribeOptions &options)
{
    return setSubscribeOptions(serviceJid, nodeName, options, ownBareJid());
}

KorviTask<Korvi::EmptyResult>
KorviPubSubManager::setSubscribeOptions(const QString &serviceJid, const QString &nodeName,
                                        const KorviPubSubSubscribeOptions &options,
                                        const QString &subscriberJid)
{
    // A "set" with the same query that requestSubscribeOptions() sends as a "get"; the form
    // carries the new options.
    auto request = pubSubRequest(KorviIq::Set, QueryType::Options, serviceJid, nodeName,
                                 KorviDataForm(options));
    request.setQueryJid(subscriberJid);
    return sendGeneric(client(), std::move(request));
}

// Node configuration

KorviTask<KorviPubSubManager::NodeConfigResult>
KorviPubSubManager::requestNodeConfiguration(const QString &serviceJid, const QString &nodeName)
{
    return readAnswer<KorviPubSubNodeConfig>(
        sendRequest(pubSubRequest(KorviIq::Get, QueryType::Configure, serviceJid, nodeName)),
        [](const PubSubIq<> &answer) -> NodeConfigResult {
            const auto form = answer.dataForm();
            // Unlike for subscribe options, a missing form has an error of its own, apart from a
            // form that cannot be read as a node configuration.
            if (!form) {
                return KorviError {u"Server returned no data form."_s, {}};
            }
            if (auto config = KorviPubSubNodeConfig::fromDataForm(*form)) {
                return std::move(*config);
            }
            return invalidFormError();
        });
}

KorviTask<Korvi::EmptyResult> KorviPubSubManager::configureNode(const QString &serviceJid,
                                                                const QString &nodeName,
                                                                const KorviPubSubNodeConfig &config)
{
    return sendGeneric(client(),
                       pubSubRequest(KorviIq::Set, QueryType::Configure, serviceJid, nodeName,
                                     KorviDataForm(config)));
}

KorviTask<Korvi::EmptyResult> KorviPubSubManager::cancelNodeConfiguration(const QString &serviceJid,
                                                                          const QString &nodeName)
{
    // A cancel form keeps its type when written, where other forms in a "set" become submit forms.
    // That type is all that sets this request apart from configureNode().
    return sendGeneric(client(),
                       pubSubRequest(KorviIq::Set, QueryType::Configure, serviceJid, nodeName,
                                     KorviDataForm(KorviDataForm::Cancel)));
}
