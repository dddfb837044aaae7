// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"

#include <QBindable>

#include <memory>

class KorviCarbonManagerV2Private;

// Message carbons (XEP-0280), always on: every new session asks for them, inside resource
// binding when the server takes the request there (Bind 2), else with a request of its own, and
// a resumed session keeps what the previous one had. The copies that other resources of the
// account send and receive go the way of every received message (message handlers, then
// KorviClient::messageReceived), marked with KorviMessage::isCarbonForwarded().
class KORVICORE_EXPORT KorviCarbonManagerV2 : public KorviClientExtension
{
    Q_OBJECT

public:
    KorviCarbonManagerV2();
    ~KorviCarbonManagerV2() override;

    // Whether carbons are on for the current session; false while a new session's request is
    // outstanding and after it failed. Read-only.
    QBindable<bool> enabled() const;

    using KorviClientExtension::handleStanza;
    // Takes carbon copies. A copy that does not come from the own bare JID is forged: it is
    // logged and dropped.
    bool handleStanza(const QDomElement &element,
                      const std::optional<KorviE2eeMetadata> &e2eeMetadata) override;

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    void enableCarbons();

    std::unique_ptr<KorviCarbonManagerV2Private> d;
};
