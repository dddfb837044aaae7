// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"

class KorviMessage;

// Message carbons (XEP-0280), switched by the application: while carbons are on, the server
// copies the messages that the account's other resources send and receive to this client, and
// the copies arrive through messageReceived() and messageSent() instead of the client's own
// message signal. Carbons stay on across new sessions until they are switched off.
class KORVICORE_EXPORT KorviCarbonManager : public KorviClientExtension
{
    Q_OBJECT

public:
    KorviCarbonManager();
    ~KorviCarbonManager() override;

    // The state last set; while on, every new (not resumed) session asks the server again.
    bool carbonsEnabled() const;
    // Asks the server to switch carbons on or off when the value changes and a client is set.
    // The server's answer is not awaited.
    void setCarbonsEnabled(bool enabled);

    // "urn:xmpp:carbons:2"
    QList<QString> discoveryFeatures() const override;
    using KorviClientExtension::handleStanza;
    // Takes carbon copies. A copy that does not come from the own bare JID is forged: it is
    // logged and dropped.
    bool handleStanza(const QDomElement &element) override;

Q_SIGNALS:
    // A copy of a message another resource of the account received.
    void messageReceived(const KorviMessage &message);
    // A copy of a message another resource of the account sent.
    void messageSent(const KorviMessage &message);

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    void sendRequest();
    void onConnected();

    bool m_carbonsRequested = false;
};
