// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvierror.h"
#include "korvipubsubeventhandler.h"
#include "korvitask.h"
#include "korvituneitem.h"

#include <QString>

#include <variant>

// User tune (XEP-0118) over PEP: announces interest in the contacts' tunes, fetches the
// tune a user published, publishes the own one and signals incoming tune notifications.
// Needs a KorviPubSubManager on the same client (looked up at each call); keeps no state.
class KORVICORE_EXPORT KorviUserTuneManager : public KorviClientExtension,
                                              public KorviPubSubEventHandler
{
    Q_OBJECT

public:
    using Item = KorviTuneItem;
    using GetResult = std::variant<KorviTuneItem, KorviError>;
    using PublishResult = std::variant<QString, KorviError>;

    KorviUserTuneManager();
    ~KorviUserTuneManager() override;

    // "http://jabber.org/protocol/tune" and "http://jabber.org/protocol/tune+notify", so
    // that the server sends the contacts' tune notifications.
    QList<QString> discoveryFeatures() const override;

    // The tune the JID published (the own bare JID for the own tune); "User has no
    // published items." when there is none. Finishes even when the manager is gone meanwhile.
    KorviTask<GetResult> request(const QString &jid);
    // Publishes the item as the own tune: the id the service gave the item.
    KorviTask<PublishResult> publish(const KorviTuneItem &item);

    // Takes tune notifications: published items and retractions of the tune node.
    bool handlePubSubEvent(const QDomElement &element, const QString &pubSubService,
                           const QString &nodeName) override;

Q_SIGNALS:
    // A contact's (or the own) tune changed: `jid` is the publishing service, the item is
    // the new tune, or an empty item when it was retracted.
    void itemReceived(const QString &jid, const KorviTuneItem &item);
};
