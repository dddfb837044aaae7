// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvitruststorage.h"

// The client extension through which the application and the encryption modules read and change
// the trust data of end-to-end encryption. Every operation goes to the storage given to the
// constructor; the manager adds the announcement of level changes (trustLevelsChanged). It speaks
// no protocol and handles no stanzas.
//
// Encryption modules find it among the client's extensions (KorviClient::findExtension), which
// also finds a KorviAtmManager, the trust manager with automatic trust management.
class KORVICORE_EXPORT KorviTrustManager : public KorviClientExtension
{
    Q_OBJECT

public:
    // `trustStorage` must not be null and must outlive the manager, which does not own it.
    explicit KorviTrustManager(KorviTrustStorage *trustStorage);
    // Leaves the storage alone.
    ~KorviTrustManager() override;

    // These return the storage's task of the same operation (KorviTrustStorage documents them).
    KorviTask<void> setSecurityPolicy(const QString &encryption,
                                      Korvi::TrustSecurityPolicy securityPolicy);
    KorviTask<void> resetSecurityPolicy(const QString &encryption);
    KorviTask<Korvi::TrustSecurityPolicy> securityPolicy(const QString &encryption);

    KorviTask<void> setOwnKey(const QString &encryption, const QByteArray &keyId);
    KorviTask<void> resetOwnKey(const QString &encryption);
    KorviTask<QByteArray> ownKey(const QString &encryption);

    // Adding and removing keys emits no signal.
    KorviTask<void> addKeys(const QString &encryption, const QString &keyOwnerJid,
                            const QList<QByteArray> &keyIds, Korvi::TrustLevel trustLevel);
    KorviTask<void> removeKeys(const QString &encryption, const QList<QByteArray> &keyIds);
    KorviTask<void> removeKeys(const QString &encryption, const QString &keyOwnerJid);
    KorviTask<void> removeKeys(const QString &encryption);

    KorviTask<QHash<Korvi::TrustLevel, QMultiHash<QString, QByteArray>>>
    keys(const QString &encryption, Korvi::TrustLevels trustLevels);
    KorviTask<QHash<QString, QHash<QByteArray, Korvi::TrustLevel>>>
    keys(const QString &encryption, const QList<QString> &keyOwnerJids,
         Korvi::TrustLevels trustLevels);
    KorviTask<bool> hasKey(const QString &encryption, const QString &keyOwnerJid,
                           Korvi::TrustLevels trustLevels);

    // Gives the keys (owner JID -> key id) the level, storing those not stored yet. When the
    // storage has finished, trustLevelsChanged is emitted with the keys that changed (also when
    // none did), then the task finishes. With a storage that finishes at once, both happen before
    // the call returns.
    KorviTask<void> setTrustLevel(const QString &encryption,
                                  const QMultiHash<QString, QByteArray> &keyIds,
                                  Korvi::TrustLevel trustLevel);
    // Moves every key of the owners at the old level to the new level, then announces them as
    // above.
    KorviTask<void> setTrustLevel(const QString &encryption, const QList<QString> &keyOwnerJids,
                                  Korvi::TrustLevel oldTrustLevel, Korvi::TrustLevel newTrustLevel);
    KorviTask<Korvi::TrustLevel> trustLevel(const QString &encryption, const QString &keyOwnerJid,
                                            const QByteArray &keyId);

    // Removes all data of the encryption; emits no signal.
    KorviTask<void> resetAll(const QString &encryption);

Q_SIGNALS:
    // The keys whose level a setTrustLevel() call changed or that it added: encryption -> (owner
    // JID -> key id); empty when the call changed nothing.
    void trustLevelsChanged(const QHash<QString, QMultiHash<QString, QByteArray>> &modifiedKeys);

protected:
    // The storage every operation goes to; set once, not owned.
    KorviTrustStorage *const trustStorage;
};
