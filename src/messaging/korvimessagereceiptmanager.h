// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvimessagehandler.h"

// Message delivery receipts (XEP-0184): answers the receipt requests of incoming messages and
// reports incoming receipts through messageDelivered(). Asking for receipts is up to the
// application (KorviMessage::setReceiptRequested()).
//
// A receipt tells its recipient that the user is online, so one is sent only to those entitled to
// the user's presence: contacts with a subscription "from" or "both" in the roster manager's
// roster, and the user's own account. Group chat messages and carbon copies (messages of the
// account's other devices) are never answered, and receipts inside carbon copies are left to the
// application.
class KORVICORE_EXPORT KorviMessageReceiptManager : public KorviClientExtension,
                                                   public KorviMessageHandler
{
    Q_OBJECT

public:
    KorviMessageReceiptManager();
    ~KorviMessageReceiptManager() override;

    // "urn:xmpp:receipts"
    QList<QString> discoveryFeatures() const override;
    // Consumes receipts; answers receipt requests, which go on to the application.
    bool handleMessage(const KorviMessage &message) override;

Q_SIGNALS:
    // A receipt from `jid` (as it was sent, a full JID as a rule) for the message with the id.
    // Receipts from the own account to itself are not reported.
    void messageDelivered(const QString &jid, const QString &id);
};
