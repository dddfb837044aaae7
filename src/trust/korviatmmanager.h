// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviatmtruststorage.h"
#include "korvierror.h"
#include "korvitrustmanager.h"
#include "korvitrustmessageelement.h"

#include <memory>

class KorviAtmManagerPrivate;
class KorviMessage;

// Automatic trust management (XEP-0450): a trust manager that tells the account's other devices
// and the contacts concerned about the keys the user authenticates or distrusts, with end-to-end
// encrypted trust messages (XEP-0434, usage "urn:xmpp:atm:1"), and that applies the trust
// messages it receives.
//
// A received statement counts only when the message was decrypted by the encryption it is about
// and its sender key is authenticated; a statement of a sender key that is not (yet)
// authenticated is kept in the storage and applied when that key is authenticated, and dropped
// when it is distrusted. The account's own devices may speak about any key owner, a contact only
// about its own keys. A statement of an authenticated own device overrides a manual decision.
//
// Add it to the client in place of a KorviTrustManager; encryption modules find it as one.
class KORVICORE_EXPORT KorviAtmManager : public KorviTrustManager
{
    Q_OBJECT

public:
    // A trust message naming more key ids than this over the key owners that count is dropped
    // as a whole.
    static constexpr qsizetype MaximumKeysPerTrustMessage = 1000;

    // `trustStorage` must not be null and must outlive the manager, which does not own it.
    explicit KorviAtmManager(KorviAtmTrustStorage *trustStorage);
    ~KorviAtmManager() override;

    // Authenticates and distrusts keys of one owner (a bare JID), stores the decisions and sends
    // the trust messages that tell the own devices and the contacts concerned. Keys that already
    // have the level are left out; when none is left, nothing is stored or sent. An empty owner
    // JID or an empty key id changes nothing. Needs the manager to be registered with a client;
    // a trust message that cannot be sent is logged as a warning, the decision is stored anyway.
    KorviTask<void> makeTrustDecisions(const QString &encryption, const QString &keyOwnerJid,
                                       const QList<QByteArray> &keyIdsForAuthentication,
                                       const QList<QByteArray> &keyIdsForDistrusting);
    // Every automatically trusted key of the owners becomes automatically distrusted. Sends
    // nothing.
    KorviTask<void> distrustAutomaticallyTrustedKeys(const QString &encryption,
                                                     const QList<QString> &keyOwnerJids);

    // Processes one received message: applies or postpones the statements of an automatic-trust
    // message, ignores every other message. The client's messageReceived signal is connected to
    // it while the manager is registered.
    KorviTask<void> handleMessage(const KorviMessage &message);

    // Applies the decisions postponed under the sender keys and removes them from the storage,
    // and so on for the keys those decisions authenticate, each decision once, however long the
    // chain.
    KorviTask<void> makePostponedTrustDecisions(const QString &encryption,
                                                const QList<QByteArray> &senderKeyIds);

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

    // The decision step: authenticates and distrusts the keys (owner JID -> key id) and applies
    // the decisions postponed under the keys it authenticates. Compares with no current level and
    // sends nothing.
    KorviTask<void> makeTrustDecisions(const QString &encryption,
                                       const QMultiHash<QString, QByteArray> &keyIdsForAuthentication,
                                       const QMultiHash<QString, QByteArray> &keyIdsForDistrusting);
    // Sends one trust message, encrypted for authenticated devices only.
    KorviTask<Korvi::SendResult> sendTrustMessage(const QString &encryption,
                                                  const QList<KorviTrustMessageKeyOwner> &keyOwners,
                                                  const QString &recipientJid);

private:
    friend class KorviAtmManagerPrivate;
    std::unique_ptr<KorviAtmManagerPrivate> d;
};
