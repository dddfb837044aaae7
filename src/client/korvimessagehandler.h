// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviextension.h"
#include "korviglobal.h"

class KorviMessage;

// Implemented by client extensions that want the parsed messages no extension took as an element,
// and the messages injected with KorviClientExtension::injectMessage(). The client finds its
// handlers among its extensions and offers each message to them in registration order.
//
// A message marked KorviMessage::isCarbonForwarded() is a carbon copy of a message that another
// device of the account sent or received: a handler may read it, but never takes it as a message
// to this device (no receipts, markers or answers for it).
class KORVICORE_EXPORT KorviMessageHandler : public KorviExtension
{
public:
    // True when the message is consumed: no further handler sees it and it is not emitted as
    // KorviClient::messageReceived.
    virtual bool handleMessage(const KorviMessage &message) = 0;

protected:
    // Handlers are never deleted through this interface.
    ~KorviMessageHandler() = default;
};
