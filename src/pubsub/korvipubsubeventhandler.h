// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviextension.h"
#include "korviglobal.h"

class QDomElement;
class QString;

// Implemented by client extensions that want publish-subscribe event notifications. The
// KorviPubSubManager of the same client offers each notification to its handlers in registration
// order; the handler checks the service and the node and parses the message itself
// (KorviPubSubEvent<T>). An implementer derives from KorviClientExtension first.
class KORVICORE_EXPORT KorviPubSubEventHandler : public KorviExtension
{
public:
    // `element` is the whole "message" element; `pubSubService` its sender (the own bare JID
    // when it has no "from"); `nodeName` the "node" of the event's first child element, empty
    // when there is none. True takes the notification: no later handler sees it.
    virtual bool handlePubSubEvent(const QDomElement &element, const QString &pubSubService,
                                   const QString &nodeName)
        = 0;

protected:
    // Handlers are never deleted through this interface.
    ~KorviPubSubEventHandler() = default;
};
