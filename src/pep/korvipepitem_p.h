// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// What the PEP features that keep one current item per node (user location, user tune) share:
// the item check of their item classes, fetching the item a user published, and turning a
// notification of their node into their item signal.

#include "korviclient.h"
#include "korvierror.h"
#include "korvipubsubbaseitem.h"
#include "korvipubsubevent.h"
#include "korvipubsubmanager.h"
#include "korvitask.h"

#include <QDomElement>
#include <QPointer>
#include <QStringView>

#include <variant>

namespace Korvi::Private {

// True for an "item" that has no child element or whose first child element is `tag` in `xmlns`.
bool isPepItem(const QDomElement &element, QStringView tag, QStringView xmlns);

// The client's PubSub manager; null without a client or without one.
KorviPubSubManager *findPubSubManager(KorviClient *client);

KorviError noPubSubManagerError();
KorviError noPublishedItemsError();

// The first item of the node at `jid`; "User has no published items." when it holds none. The
// answer is not bound to the calling manager: it finishes even when that manager is gone.
template<typename T>
KorviTask<std::variant<T, KorviError>> requestPepItem(KorviPubSubManager *pubSub, QString jid,
                                                      QString node)
{
    if (!pubSub) {
        co_return noPubSubManagerError();
    }
    auto result = co_await pubSub->requestItems<T>(jid, node);
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    auto &items = std::get<KorviPubSubManager::Items<T>>(result).items;
    if (items.isEmpty()) {
        co_return noPublishedItemsError();
    }
    co_return std::move(items.first());
}

// Publishes the item as the own account's current item of the node.
template<typename T>
KorviTask<KorviPubSubManager::PublishItemResult> publishPepItem(KorviPubSubManager *pubSub,
                                                                const QString &node, const T &item)
{
    if (!pubSub) {
        return makeReadyTask(KorviPubSubManager::PublishItemResult(noPubSubManagerError()));
    }
    return pubSub->publishAccountItem(node, item);
}

// Takes a notification of `ownNode` whose items all pass T::isItem(): published items signal
// the first of them, a retraction or an items event without items signals an empty item. Other
// nodes, other payloads and other event types are left to the next handler (false).
template<typename T, typename Manager>
bool handlePepItemEvent(const QDomElement &element, const QString &pubSubService,
                        const QString &nodeName, QStringView ownNode, Manager *manager,
                        void (Manager::*itemReceived)(const QString &, const T &))
{
    if (nodeName != ownNode || !KorviPubSubEvent<T>::isPubSubEvent(element)) {
        return false;
    }
    KorviPubSubEvent<T> event(KorviPubSubEventBase::EventType::Items, {});
    event.parse(element);
    switch (event.eventType()) {
    case KorviPubSubEventBase::EventType::Items: {
        const auto items = event.items();
        Q_EMIT(manager->*itemReceived)(pubSubService, items.isEmpty() ? T() : items.first());
        return true;
    }
    case KorviPubSubEventBase::EventType::Retract:
        Q_EMIT(manager->*itemReceived)(pubSubService, T());
        return true;
    default:
        return false;
    }
}

} // namespace Korvi::Private
