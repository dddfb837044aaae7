// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvitrustmessageelement.h"
#include "korvitruststorage.h"

// The storage of automatic trust management (KorviAtmManager): the trust storage plus the keys
// of postponed trust decisions. A trust message whose sender key is not yet authenticated is not
// applied; each of its statements is kept as a decision to trust or to distrust one key (owner
// JID and key id), under the sender key, until that key is authenticated or distrusted.
//
// In an automatic-trust storage resetAll() also removes the encryption's postponed decisions.
// Implementations derive from KorviTrustStorage virtually, as this class does, so that one object
// implements both interfaces.
class KORVICORE_EXPORT KorviAtmTrustStorage : virtual public KorviTrustStorage
{
public:
    ~KorviAtmTrustStorage() override = default;

    // Keeps every trusted key of the owners as a decision to trust and every distrusted key as a
    // decision to distrust, made by the sender key. A decision already held for the same key,
    // owner and sender takes the new direction.
    virtual KorviTask<void>
    addKeysForPostponedTrustDecisions(const QString &encryption, const QByteArray &senderKeyId,
                                      const QList<KorviTrustMessageKeyOwner> &keyOwners)
        = 0;
    // Removes the decisions to trust a key of the first list and the decisions to distrust a key
    // of the second list, whoever made them and whoever owns the key.
    virtual KorviTask<void>
    removeKeysForPostponedTrustDecisions(const QString &encryption,
                                         const QList<QByteArray> &keyIdsForAuthentication,
                                         const QList<QByteArray> &keyIdsForDistrusting)
        = 0;
    // Removes every decision made by one of the sender keys.
    virtual KorviTask<void> removeKeysForPostponedTrustDecisions(const QString &encryption,
                                                                 const QList<QByteArray> &senderKeyIds)
        = 0;
    // Removes every postponed decision of the encryption.
    virtual KorviTask<void> removeKeysForPostponedTrustDecisions(const QString &encryption) = 0;
    // The decisions made by the sender keys (all decisions for an empty list): under true the
    // keys to trust, under false the keys to distrust, each as owner JID -> key id. A pair held
    // for several senders is listed once for each; a direction without keys has no entry.
    virtual KorviTask<QHash<bool, QMultiHash<QString, QByteArray>>>
    keysForPostponedTrustDecisions(const QString &encryption, const QList<QByteArray> &senderKeyIds)
        = 0;
};
