// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviusertunemanager.h"

#include "korviclient.h"
#include "korvipepitem_p.h"
#include "korvipubsubmanager.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Connects the tune node to the shared PEP helpers and adds no logic of its own. Discovery,
// requests, publishing and event matching use the same node constant, so they cannot drift apart.
// Each request or publication looks up the PubSub manager at the time of the call and returns the
// helper's task.
constexpr QStringView Node = u"http://jabber.org/protocol/tune";

} // namespace

KorviUserTuneManager::KorviUserTuneManager() = default;
KorviUserTuneManager::~KorviUserTuneManager() = default;

QList<QString> KorviUserTuneManager::discoveryFeatures() const
{
    return {Node.toString(), Node.toString() + u"+notify"_s};
}

auto KorviUserTuneManager::request(const QString &jid) -> KorviTask<GetResult>
{
    // Item selects the class that the payload is parsed into and has to match the item alternative
    // of GetResult.
    return Korvi::Private::requestPepItem<Item>(Korvi::Private::findPubSubManager(client()), jid,
                                                Node.toString());
}

auto KorviUserTuneManager::publish(const KorviTuneItem &item) -> KorviTask<PublishResult>
{
    return Korvi::Private::publishPepItem(Korvi::Private::findPubSubManager(client()),
                                          Node.toString(), item);
}

bool KorviUserTuneManager::handlePubSubEvent(const QDomElement &element,
                                             const QString &pubSubService, const QString &nodeName)
{
    // Node is what the event's node name is matched with; the helper's result is returned
    // unchanged.
    return Korvi::Private::handlePepItemEvent(element, pubSubService, nodeName, Node, this,
                                              &KorviUserTuneManager::itemReceived);
}
