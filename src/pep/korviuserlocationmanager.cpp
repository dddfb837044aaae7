// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviuserlocationmanager.h"

#include "korviclient.h"
#include "korvipepitem_p.h"
#include "korvipubsubmanager.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Connects the geolocation node to the shared PEP helpers, which do the requesting, publishing and
// event handling. The node name is the single key for all of it: it is the announced feature, the
// node that is read and written, and the name that incoming events are compared with. request()
// and publish() look up the PubSub manager anew and pass the helper's task straight on.
constexpr QStringView Node = u"http://jabber.org/protocol/geoloc";

} // namespace

KorviUserLocationManager::KorviUserLocationManager() = default;
KorviUserLocationManager::~KorviUserLocationManager() = default;

QList<QString> KorviUserLocationManager::discoveryFeatures() const
{
    return {Node.toString(), Node.toString() + u"+notify"_s};
}

auto KorviUserLocationManager::request(const QString &jid) -> KorviTask<GetResult>
{
    return Korvi::Private::requestPepItem<Item>(Korvi::Private::findPubSubManager(client()), jid,
                                                Node.toString());
}

auto KorviUserLocationManager::publish(const KorviGeolocItem &item) -> KorviTask<PublishResult>
{
    return Korvi::Private::publishPepItem(Korvi::Private::findPubSubManager(client()),
                                          Node.toString(), item);
}

bool KorviUserLocationManager::handlePubSubEvent(const QDomElement &element,
                                                 const QString &pubSubService,
                                                 const QString &nodeName)
{
    // The helper gets this object and the signal to report through, so the signal's parameters
    // must stay in step with the item type.
    return Korvi::Private::handlePepItemEvent(element, pubSubService, nodeName, Node, this,
                                              &KorviUserLocationManager::itemReceived);
}
