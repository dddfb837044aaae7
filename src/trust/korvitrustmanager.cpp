// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvitrustmanager.h"

namespace {

// Awaits the storage's change and announces it. The arguments have been handed to the storage
// before the first suspension, so nothing is held by reference across it.
KorviTask<void> announce(KorviTrustManager *manager, KorviTask<KorviTrustStorage::ModifiedKeys> change)
{
    // The raw manager pointer is used again after the await, so the manager is made the context of
    // the change before the coroutine can suspend on it.
    change.withContext(manager);
    const auto modifiedKeys = co_await change;
    // Emitted before the coroutine ends, so slots connected directly have run by the time a caller
    // that awaits the returned task continues.
    Q_EMIT manager->trustLevelsChanged(modifiedKeys);
}

} // namespace

KorviTrustManager::KorviTrustManager(KorviTrustStorage *trustStorage)
    : trustStorage(trustStorage)
{
    // Each operation below dereferences the pointer without another test, so a null storage is
    // stopped here, in builds where Q_ASSERT is active.
    Q_ASSERT(trustStorage);
}

KorviTrustManager::~KorviTrustManager() = default;

// Hands out the storage's own task instead of awaiting it, so no coroutine of the manager is
// involved. The manager applies the policy to no key and emits no signal.
KorviTask<void> KorviTrustManager::setSecurityPolicy(const QString &encryption,
                                                     Korvi::TrustSecurityPolicy securityPolicy)
{
    return trustStorage->setSecurityPolicy(encryption, securityPolicy);
}

KorviTask<void> KorviTrustManager::resetSecurityPolicy(const QString &encryption)
{
    return trustStorage->resetSecurityPolicy(encryption);
}

KorviTask<Korvi::TrustSecurityPolicy> KorviTrustManager::securityPolicy(const QString &encryption)
{
    return trustStorage->securityPolicy(encryption);
}

KorviTask<void> KorviTrustManager::setOwnKey(const QString &encryption, const QByteArray &keyId)
{
    return trustStorage->setOwnKey(encryption, keyId);
}

KorviTask<void> KorviTrustManager::resetOwnKey(const QString &encryption)
{
    return trustStorage->resetOwnKey(encryption);
}

KorviTask<QByteArray> KorviTrustManager::ownKey(const QString &encryption)
{
    return trustStorage->ownKey(encryption);
}

// The caller chooses the level; the security policy is not consulted here. Code that wants new
// keys to follow the policy has to read it with securityPolicy() first.
KorviTask<void> KorviTrustManager::addKeys(const QString &encryption, const QString &keyOwnerJid,
                                           const QList<QByteArray> &keyIds,
                                           Korvi::TrustLevel trustLevel)
{
    return trustStorage->addKeys(encryption, keyOwnerJid, keyIds, trustLevel);
}

KorviTask<void> KorviTrustManager::removeKeys(const QString &encryption,
                                              const QList<QByteArray> &keyIds)
{
    return trustStorage->removeKeys(encryption, keyIds);
}

KorviTask<void> KorviTrustManager::removeKeys(const QString &encryption, const QString &keyOwnerJid)
{
    return trustStorage->removeKeys(encryption, keyOwnerJid);
}

KorviTask<void> KorviTrustManager::removeKeys(const QString &encryption)
{
    return trustStorage->removeKeys(encryption);
}

KorviTask<QHash<Korvi::TrustLevel, QMultiHash<QString, QByteArray>>>
KorviTrustManager::keys(const QString &encryption, Korvi::TrustLevels trustLevels)
{
    return trustStorage->keys(encryption, trustLevels);
}

KorviTask<QHash<QString, QHash<QByteArray, Korvi::TrustLevel>>>
KorviTrustManager::keys(const QString &encryption, const QList<QString> &keyOwnerJids,
                        Korvi::TrustLevels trustLevels)
{
    return trustStorage->keys(encryption, keyOwnerJids, trustLevels);
}

KorviTask<bool> KorviTrustManager::hasKey(const QString &encryption, const QString &keyOwnerJid,
                                          Korvi::TrustLevels trustLevels)
{
    return trustStorage->hasKey(encryption, keyOwnerJid, trustLevels);
}

// The storage decides which keys count as changed, and announce() passes its answer on. With the
// memory storage, setting Authenticated on two keys of which one is already authenticated
// announces just the other one.
KorviTask<void> KorviTrustManager::setTrustLevel(const QString &encryption,
                                                 const QMultiHash<QString, QByteArray> &keyIds,
                                                 Korvi::TrustLevel trustLevel)
{
    return announce(this, trustStorage->setTrustLevel(encryption, keyIds, trustLevel));
}

// The old level acts as a filter. Moving AutomaticallyTrusted to AutomaticallyDistrusted for an
// owner with one automatically trusted and one authenticated key changes and announces the first
// key, while the authenticated one keeps its level.
KorviTask<void> KorviTrustManager::setTrustLevel(const QString &encryption,
                                                 const QList<QString> &keyOwnerJids,
                                                 Korvi::TrustLevel oldTrustLevel,
                                                 Korvi::TrustLevel newTrustLevel)
{
    return announce(this, trustStorage->setTrustLevel(encryption, keyOwnerJids, oldTrustLevel,
                                                      newTrustLevel));
}

KorviTask<Korvi::TrustLevel> KorviTrustManager::trustLevel(const QString &encryption,
                                                           const QString &keyOwnerJid,
                                                           const QByteArray &keyId)
{
    return trustStorage->trustLevel(encryption, keyOwnerJid, keyId);
}

// Listeners of trustLevelsChanged are not told that the levels they know are gone, so code that
// caches levels has to refresh them itself after a reset.
KorviTask<void> KorviTrustManager::resetAll(const QString &encryption)
{
    return trustStorage->resetAll(encryption);
}
