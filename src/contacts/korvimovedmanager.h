// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvierror.h"
#include "korvipresence.h"
#include "korvitask.h"

#include <QString>

#include <memory>
#include <variant>

class KorviMovedManagerPrivate;

// Account moving (XEP-0283, "urn:xmpp:moved:1"): taking the contacts from an old account to a
// new one. Logged into the old account, publishStatement() names the new account in the old
// account's PEP; logged into the new account, notifyContact() asks each contact for a
// subscription that carries the old JID; a contact's roster manager hands such requests to
// processSubscriptionRequest(), which keeps the old JID only when the old account's statement
// names the sender.
//
// Needs a KorviPubSubManager (statements), a KorviRosterManager (requests) and, for the server
// check, a KorviDiscoveryManager on the same client.
class KORVICORE_EXPORT KorviMovedManager : public KorviClientExtension
{
    Q_OBJECT
    Q_PROPERTY(bool supportedByServer READ supportedByServer NOTIFY supportedByServerChanged)

public:
    using Result = std::variant<Korvi::Success, KorviError>;

    KorviMovedManager();
    ~KorviMovedManager() override;

    // "urn:xmpp:moved:1"
    QList<QString> discoveryFeatures() const override;

    // Whether the own server announces "urn:xmpp:moved:1"; checked at the start of every session
    // that is not resumed. Only informs the application: no operation here consults it.
    bool supportedByServer() const;

    // The coroutines take their arguments by value: they outlive the caller's temporaries.
    //
    // Publishes the statement that the account moved to `newBareJid`, readable by anybody (the
    // node's access model is "open"), so that every contact can verify it.
    KorviTask<Result> publishStatement(QString newBareJid);
    // Success when the statement of the old account names `newBareJid` (exact comparison), or the
    // old account is gone with a redirection to it.
    KorviTask<Result> verifyStatement(QString oldBareJid, QString newBareJid);
    // Asks the bare form of `contactJid` for a subscription on behalf of the account that moved
    // from `oldBareJid`; end-to-end encrypted where possible when `sensitive`.
    KorviTask<Korvi::SendResult> notifyContact(const QString &contactJid, const QString &oldBareJid,
                                               bool sensitive, const QString &reason = {});
    // The request with its old JID kept only when the old JID is a contact that was subscribed to
    // the own presence (subscription "from" or "both") and its statement names the sender; a
    // failed verification is logged. Never fails.
    KorviTask<KorviPresence> processSubscriptionRequest(KorviPresence presence);

    // Forgets the server check.
    void resetCachedData();

Q_SIGNALS:
    void supportedByServerChanged();

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    void setSupportedByServer(bool supported);
    KorviTask<void> checkServerSupport();

    std::unique_ptr<KorviMovedManagerPrivate> d;
};
