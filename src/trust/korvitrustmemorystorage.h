// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvitruststorage.h"

#include <memory>

class KorviTrustMemoryStoragePrivate;

// A trust storage that keeps everything in memory for the lifetime of the object: the security
// policy, the own key id and the keys with their trust levels, per encryption. Every task is
// finished when it is returned.
//
// A key (encryption, owner JID, key id) is held at most once: adding a key that is already held
// sets its level. Walks over the keys visit the most recently added key first. Lookups of one key
// or of one owner's keys do not depend on the number of other keys held.
class KORVICORE_EXPORT KorviTrustMemoryStorage : virtual public KorviTrustStorage
{
public:
    // Empty: no policies, no own keys, no keys.
    KorviTrustMemoryStorage();
    ~KorviTrustMemoryStorage() override;

    KorviTrustMemoryStorage(const KorviTrustMemoryStorage &) = delete;
    KorviTrustMemoryStorage &operator=(const KorviTrustMemoryStorage &) = delete;

    KorviTask<void> setSecurityPolicy(const QString &encryption,
                                      Korvi::TrustSecurityPolicy securityPolicy) override;
    KorviTask<void> resetSecurityPolicy(const QString &encryption) override;
    KorviTask<Korvi::TrustSecurityPolicy> securityPolicy(const QString &encryption) override;

    KorviTask<void> setOwnKey(const QString &encryption, const QByteArray &keyId) override;
    KorviTask<void> resetOwnKey(const QString &encryption) override;
    KorviTask<QByteArray> ownKey(const QString &encryption) override;

    // A key that is already held takes the given level (and counts as added now).
    KorviTask<void> addKeys(const QString &encryption, const QString &keyOwnerJid,
                            const QList<QByteArray> &keyIds, Korvi::TrustLevel trustLevel) override;
    KorviTask<void> removeKeys(const QString &encryption, const QList<QByteArray> &keyIds) override;
    KorviTask<void> removeKeys(const QString &encryption, const QString &keyOwnerJid) override;
    KorviTask<void> removeKeys(const QString &encryption) override;

    KorviTask<QHash<Korvi::TrustLevel, QMultiHash<QString, QByteArray>>>
    keys(const QString &encryption, Korvi::TrustLevels trustLevels) override;
    KorviTask<QHash<QString, QHash<QByteArray, Korvi::TrustLevel>>>
    keys(const QString &encryption, const QList<QString> &keyOwnerJids,
         Korvi::TrustLevels trustLevels) override;
    KorviTask<bool> hasKey(const QString &encryption, const QString &keyOwnerJid,
                           Korvi::TrustLevels trustLevels) override;

    KorviTask<ModifiedKeys> setTrustLevel(const QString &encryption,
                                          const QMultiHash<QString, QByteArray> &keyIds,
                                          Korvi::TrustLevel trustLevel) override;
    KorviTask<ModifiedKeys> setTrustLevel(const QString &encryption,
                                          const QList<QString> &keyOwnerJids,
                                          Korvi::TrustLevel oldTrustLevel,
                                          Korvi::TrustLevel newTrustLevel) override;
    KorviTask<Korvi::TrustLevel> trustLevel(const QString &encryption, const QString &keyOwnerJid,
                                            const QByteArray &keyId) override;

    KorviTask<void> resetAll(const QString &encryption) override;

private:
    std::unique_ptr<KorviTrustMemoryStoragePrivate> d;
};
