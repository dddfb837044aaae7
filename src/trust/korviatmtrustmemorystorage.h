// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviatmtruststorage.h"
#include "korvitrustmemorystorage.h"

#include <memory>

class KorviAtmTrustMemoryStoragePrivate;

// An automatic-trust storage that keeps everything in memory for the lifetime of the object: the
// trust data of KorviTrustMemoryStorage and the postponed trust decisions. Every task is finished
// when it is returned.
//
// Within one encryption a decision about a key (key id, owner JID) is held once per sender key.
// Each sender key holds at most MaximumDecisionsPerSender decisions and the storage at most
// MaximumDecisions in all: beyond that the sender's oldest ones, then the oldest of all, are
// dropped, so that neither one device nor many can grow the storage without bound.
class KORVICORE_EXPORT KorviAtmTrustMemoryStorage : virtual public KorviAtmTrustStorage,
                                                    public KorviTrustMemoryStorage
{
public:
    static constexpr qsizetype MaximumDecisionsPerSender = 1000;
    static constexpr qsizetype MaximumDecisions = 10'000;

    // Empty.
    KorviAtmTrustMemoryStorage();
    ~KorviAtmTrustMemoryStorage() override;

    KorviAtmTrustMemoryStorage(const KorviAtmTrustMemoryStorage &) = delete;
    KorviAtmTrustMemoryStorage &operator=(const KorviAtmTrustMemoryStorage &) = delete;

    KorviTask<void>
    addKeysForPostponedTrustDecisions(const QString &encryption, const QByteArray &senderKeyId,
                                      const QList<KorviTrustMessageKeyOwner> &keyOwners) override;
    KorviTask<void>
    removeKeysForPostponedTrustDecisions(const QString &encryption,
                                         const QList<QByteArray> &keyIdsForAuthentication,
                                         const QList<QByteArray> &keyIdsForDistrusting) override;
    KorviTask<void> removeKeysForPostponedTrustDecisions(const QString &encryption,
                                                         const QList<QByteArray> &senderKeyIds) override;
    KorviTask<void> removeKeysForPostponedTrustDecisions(const QString &encryption) override;
    KorviTask<QHash<bool, QMultiHash<QString, QByteArray>>>
    keysForPostponedTrustDecisions(const QString &encryption,
                                   const QList<QByteArray> &senderKeyIds) override;

    // The trust data and the postponed decisions of the encryption.
    KorviTask<void> resetAll(const QString &encryption) override;

private:
    std::unique_ptr<KorviAtmTrustMemoryStoragePrivate> d;
};
