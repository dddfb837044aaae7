// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvierror.h"
#include "korvigeolocitem.h"
#include "korvipubsubeventhandler.h"
#include "korvitask.h"

#include <QString>

#include <variant>

// User location (XEP-0080) over PEP: announces interest in the contacts' locations, fetches the
// location a user published, publishes the own one and signals incoming location notifications.
// Needs a KorviPubSubManager on the same client (looked up at each call); keeps no state.
class KORVICORE_EXPORT KorviUserLocationManager : public KorviClientExtension,
                                                  public KorviPubSubEventHandler
{
    Q_OBJECT

public:
    using Item = KorviGeolocItem;
    using GetResult = std::variant<KorviGeolocItem, KorviError>;
    using PublishResult = std::variant<QString, KorviError>;

    KorviUserLocationManager();
    ~KorviUserLocationManager() override;

    // "http://jabber.org/protocol/geoloc" and "http://jabber.org/protocol/geoloc+notify", so
    // that the server sends the contacts' location notifications.
    QList<QString> discoveryFeatures() const override;

    // The location the JID published (the own bare JID for the own location); "User has no
    // published items." when there is none. Finishes even when the manager is gone meanwhile.
    KorviTask<GetResult> request(const QString &jid);
    // Publishes the item as the own location: the id the service gave the item.
    KorviTask<PublishResult> publish(const KorviGeolocItem &item);

    // Takes location notifications: published items and retractions of the location node.
    bool handlePubSubEvent(const QDomElement &element, const QString &pubSubService,
                           const QString &nodeName) override;

Q_SIGNALS:
    // A contact's (or the own) location changed: `jid` is the publishing service, the item is
    // the new location, or an empty item when it was retracted.
    void itemReceived(const QString &jid, const KorviGeolocItem &item);
};
