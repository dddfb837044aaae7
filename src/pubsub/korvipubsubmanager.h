// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclient.h"
#include "korviclientextension.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korvierror.h"
#include "korviglobal.h"
#include "korvipubsubaffiliation.h"
#include "korvipubsubbaseitem.h"
#include "korvipubsubiqbase.h"
#include "korvipubsubnodeconfig.h"
#include "korvipubsubsubscribeoptions.h"
#include "korvipubsubsubscription.h"
#include "korviresultset.h"
#include "korvitask.h"

#include <QDomElement>
#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <variant>

// Publish-subscribe (XEP-0060) towards pubsub services and towards PEP, the service at every
// account's bare JID (XEP-0163): services, nodes, items, subscriptions, affiliations, options and
// node configuration, each operation one request whose task finishes with the value or the
// error. Incoming event notifications are offered to the client's extensions that implement
// KorviPubSubEventHandler.
//
// The manager keeps no state between calls. Operations need the manager to be registered with a
// client (they fail with an error otherwise); feature, node and item-id lists also need a
// KorviDiscoveryManager on that client and come from its caches when they hold the entry. A
// pending operation does not depend on the manager: it still finishes when the manager goes.
class KORVICORE_EXPORT KorviPubSubManager : public KorviClientExtension
{
    Q_OBJECT

public:
    // Which identity (category "pubsub") requestFeatures() accepts; any other value accepts none.
    enum ServiceType : int {
        // Type "service" or "pep".
        ServiceOrPep,
        // Type "service".
        PlainService,
        // Type "pep".
        PepService,
    };

    // Item ids with a fixed meaning; any other value stands for no id.
    enum StandardItemId : int {
        // "current", the only item of a singleton node.
        Current,
    };

    // requestFeatures(): the entity has no pubsub identity of the wanted type.
    struct InvalidServiceType
    { };

    // The items of a typed items request, in document order, with the result-set reply that
    // came with them.
    template<typename T> struct Items
    {
        QList<T> items;
        std::optional<KorviResultSetReply> continuation;
    };

    using FeaturesResult = std::variant<QList<QString>, InvalidServiceType, KorviError>;
    using NodesResult = std::variant<QList<QString>, KorviError>;
    using InstantNodeResult = std::variant<QString, KorviError>;
    using PublishItemResult = std::variant<QString, KorviError>;
    using PublishItemsResult = std::variant<QList<QString>, KorviError>;
    using SubscriptionsResult = std::variant<QList<KorviPubSubSubscription>, KorviError>;
    using AffiliationsResult = std::variant<QList<KorviPubSubAffiliation>, KorviError>;
    using OptionsResult = std::variant<KorviPubSubSubscribeOptions, KorviError>;
    using NodeConfigResult = std::variant<KorviPubSubNodeConfig, KorviError>;
    template<typename T> using ItemsResult = std::variant<Items<T>, KorviError>;
    template<typename T> using ItemResult = std::variant<T, KorviError>;

    KorviPubSubManager();
    ~KorviPubSubManager() override;

    // "http://jabber.org/protocol/pubsub#rsm"
    QList<QString> discoveryFeatures() const override;
    // Offers event notifications (messages with an "event" in
    // "http://jabber.org/protocol/pubsub#event") to the event handlers; true when one took it.
    bool handleStanza(const QDomElement &stanza) override;
    using KorviClientExtension::handleStanza;

    // "current" for Current; a null string for any other value.
    static QString standardItemIdToString(StandardItemId itemId);

    // Services and nodes

    // The features of the entity's disco#info when one of its identities is a pubsub service of
    // the given type; InvalidServiceType when none is.
    KorviTask<FeaturesResult> requestFeatures(const QString &serviceJid,
                                              ServiceType serviceType = ServiceOrPep);
    // The names of the service's nodes (disco#items), sorted and without duplicates. Fresh asks
    // the service even when the discovery cache holds its answer.
    KorviTask<NodesResult>
    requestNodes(const QString &serviceJid,
                 KorviDiscoveryManager::CachePolicy cachePolicy = KorviDiscoveryManager::UseCache);
    KorviTask<Korvi::EmptyResult> createNode(const QString &serviceJid, const QString &nodeName);
    KorviTask<Korvi::EmptyResult> createNode(const QString &serviceJid, const QString &nodeName,
                                             const KorviPubSubNodeConfig &config);
    // A node named by the service: its name. An answer that names no node is an error.
    KorviTask<InstantNodeResult> createInstantNode(const QString &serviceJid);
    KorviTask<InstantNodeResult> createInstantNode(const QString &serviceJid,
                                                   const KorviPubSubNodeConfig &config);
    KorviTask<Korvi::EmptyResult> deleteNode(const QString &serviceJid, const QString &nodeName);

    // Items

    // The ids of the node's items (the names of its disco#items), in answer order.
    KorviTask<NodesResult>
    requestItemIds(const QString &serviceJid, const QString &nodeName,
                   KorviDiscoveryManager::CachePolicy cachePolicy = KorviDiscoveryManager::UseCache);
    // The request for the items with these ids, or for all items when the list is empty.
    static Korvi::Private::PubSubIq<> requestItemsIq(const QString &serviceJid,
                                                     const QString &nodeName,
                                                     const QList<QString> &itemIds);

    // All items of the node.
    template<typename T>
    KorviTask<ItemsResult<T>> requestItems(const QString &serviceJid, const QString &nodeName)
    {
        return requestItems<T>(serviceJid, nodeName, QList<QString>());
    }
    // The items with these ids (all items for an empty list).
    template<typename T>
    KorviTask<ItemsResult<T>> requestItems(const QString &serviceJid, const QString &nodeName,
                                           const QList<QString> &itemIds)
    {
        return readItems<T>(sendRequest(requestItemsIq(serviceJid, nodeName, itemIds)));
    }
    // The item with this id; "No such item has been found." when the answer holds none.
    template<typename T>
    KorviTask<ItemResult<T>> requestItem(const QString &serviceJid, const QString &nodeName,
                                         const QString &itemId)
    {
        return readFirstItem<T>(sendRequest(requestItemsIq(serviceJid, nodeName, {itemId})));
    }
    template<typename T>
    KorviTask<ItemResult<T>> requestItem(const QString &serviceJid, const QString &nodeName,
                                         StandardItemId itemId)
    {
        return requestItem<T>(serviceJid, nodeName, standardItemIdToString(itemId));
    }

    // Publishes the caller's request after making it a set with a publish query: the id of the
    // first item of the answer, a null string when it holds none.
    KorviTask<PublishItemResult> publishItem(Korvi::Private::PubSubIqBase &&request);
    // The same; the ids of all items of the answer.
    KorviTask<PublishItemsResult> publishItems(Korvi::Private::PubSubIqBase &&request);
    template<typename T>
    KorviTask<PublishItemResult> publishItem(const QString &serviceJid, const QString &nodeName,
                                             const T &item)
    {
        return publishItem(publishRequest(serviceJid, nodeName, item));
    }
    // With publish options as preconditions.
    template<typename T>
    KorviTask<PublishItemResult> publishItem(const QString &serviceJid, const QString &nodeName,
                                             const T &item,
                                             const KorviPubSubPublishOptions &publishOptions)
    {
        auto request = publishRequest(serviceJid, nodeName, item);
        request.setDataForm(publishOptions.toDataForm());
        return publishItem(std::move(request));
    }

    KorviTask<Korvi::EmptyResult> retractItem(const QString &serviceJid, const QString &nodeName,
                                              const QString &itemId, bool notify = false);
    KorviTask<Korvi::EmptyResult> retractItem(const QString &serviceJid, const QString &nodeName,
                                              StandardItemId itemId, bool notify = false);
    // Removes every item of the node.
    KorviTask<Korvi::EmptyResult> purgeItems(const QString &serviceJid, const QString &nodeName);

    // Subscriptions and affiliations

    // The own subscriptions at the service, or at one node of it.
    KorviTask<SubscriptionsResult> requestSubscriptions(const QString &serviceJid);
    KorviTask<SubscriptionsResult> requestSubscriptions(const QString &serviceJid,
                                                        const QString &nodeName);
    // The affiliations of all entities with the node, as its owner sees them.
    KorviTask<AffiliationsResult> requestNodeAffiliations(const QString &serviceJid,
                                                          const QString &nodeName);
    // The own affiliations at the service, or with one node of it.
    KorviTask<AffiliationsResult> requestAffiliations(const QString &serviceJid);
    KorviTask<AffiliationsResult> requestAffiliations(const QString &serviceJid,
                                                      const QString &nodeName);
    KorviTask<Korvi::EmptyResult> subscribeToNode(const QString &serviceJid,
                                                  const QString &nodeName,
                                                  const QString &subscriberJid);
    KorviTask<Korvi::EmptyResult> unsubscribeFromNode(const QString &serviceJid,
                                                      const QString &nodeName,
                                                      const QString &subscriberJid);

    // Subscribe options, of the own bare JID unless a subscriber is given. A missing or unusable
    // form is the error "Server returned invalid data form.".
    KorviTask<OptionsResult> requestSubscribeOptions(const QString &serviceJid,
                                                     const QString &nodeName);
    KorviTask<OptionsResult> requestSubscribeOptions(const QString &serviceJid,
                                                     const QString &nodeName,
                                                     const QString &subscriberJid);
    KorviTask<Korvi::EmptyResult> setSubscribeOptions(const QString &serviceJid,
                                                      const QString &nodeName,
                                                      const KorviPubSubSubscribeOptions &options);
    KorviTask<Korvi::EmptyResult> setSubscribeOptions(const QString &serviceJid,
                                                      const QString &nodeName,
                                                      const KorviPubSubSubscribeOptions &options,
                                                      const QString &subscriberJid);

    // Node configuration

    // "Server returned no data form." without a form, "Server returned invalid data form." for
    // a form that is no node configuration.
    KorviTask<NodeConfigResult> requestNodeConfiguration(const QString &serviceJid,
                                                         const QString &nodeName);
    KorviTask<Korvi::EmptyResult> configureNode(const QString &serviceJid, const QString &nodeName,
                                                const KorviPubSubNodeConfig &config);
    // Ends a configuration started with requestNodeConfiguration() without changing it.
    KorviTask<Korvi::EmptyResult> cancelNodeConfiguration(const QString &serviceJid,
                                                          const QString &nodeName);

    // The same operations on the own account's PEP service (the own bare JID).

    KorviTask<FeaturesResult> requestAccountFeatures()
    {
        return requestFeatures(ownBareJid(), PepService);
    }
    KorviTask<NodesResult> requestAccountNodes() { return requestNodes(ownBareJid()); }
    KorviTask<Korvi::EmptyResult> createAccountNode(const QString &nodeName)
    {
        return createNode(ownBareJid(), nodeName);
    }
    KorviTask<Korvi::EmptyResult> createAccountNode(const QString &nodeName,
                                                    const KorviPubSubNodeConfig &config)
    {
        return createNode(ownBareJid(), nodeName, config);
    }
    KorviTask<Korvi::EmptyResult> deleteAccountNode(const QString &nodeName)
    {
        return deleteNode(ownBareJid(), nodeName);
    }
    KorviTask<NodesResult> requestAccountItemIds(const QString &nodeName)
    {
        return requestItemIds(ownBareJid(), nodeName);
    }
    template<typename T>
    KorviTask<ItemResult<T>> requestAccountItem(const QString &nodeName, StandardItemId itemId)
    {
        return requestItem<T>(ownBareJid(), nodeName, standardItemIdToString(itemId));
    }
    template<typename T>
    KorviTask<PublishItemResult> publishAccountItem(const QString &nodeName, const T &item)
    {
        return publishItem<T>(ownBareJid(), nodeName, item);
    }
    KorviTask<Korvi::EmptyResult> retractAccountItem(const QString &nodeName, const QString &itemId,
                                                     bool notify = false)
    {
        return retractItem(ownBareJid(), nodeName, itemId, notify);
    }
    KorviTask<Korvi::EmptyResult> configureAccountNode(const QString &nodeName,
                                                       const KorviPubSubNodeConfig &config)
    {
        return configureNode(ownBareJid(), nodeName, config);
    }

private:
    // The account's bare JID; empty while not registered.
    QString ownBareJid() const;
    // Sends through the client's IQ tracking; fails at once while not registered.
    KorviTask<Korvi::IqResult> sendRequest(KorviIq &&request);
    KorviTask<InstantNodeResult> createInstantNodeWith(const QString &serviceJid,
                                                       const std::optional<KorviDataForm> &config);
    KorviTask<AffiliationsResult>
    requestAffiliationsOf(Korvi::Private::PubSubIqBase::QueryType queryType,
                          const QString &serviceJid, const QString &nodeName);

    template<typename T>
    static Korvi::Private::PubSubIq<T> publishRequest(const QString &serviceJid,
                                                      const QString &nodeName, const T &item)
    {
        Korvi::Private::PubSubIq<T> request;
        request.setTo(serviceJid);
        request.setItems({item});
        request.setQueryNode(nodeName);
        return request;
    }

    // The answers of typed items requests. Static, so that nothing of the manager is touched
    // when the answer arrives.
    template<typename T>
    static KorviTask<ItemsResult<T>> readItems(KorviTask<Korvi::IqResult> request)
    {
        auto result = co_await request;
        if (auto *error = std::get_if<KorviError>(&result)) {
            co_return std::move(*error);
        }
        Korvi::Private::PubSubIq<T> answer;
        answer.parse(std::get<QDomElement>(result));
        co_return Items<T> {answer.items(), answer.itemsContinuation()};
    }
    template<typename T>
    static KorviTask<ItemResult<T>> readFirstItem(KorviTask<Korvi::IqResult> request)
    {
        auto result = co_await readItems<T>(std::move(request));
        if (auto *error = std::get_if<KorviError>(&result)) {
            co_return std::move(*error);
        }
        auto &items = std::get<Items<T>>(result).items;
        if (items.isEmpty()) {
            co_return noSuchItemError();
        }
        co_return std::move(items.first());
    }
    static KorviError noSuchItemError();
};
