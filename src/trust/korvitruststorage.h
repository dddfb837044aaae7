// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvitask.h"
#include "korvitrustlevel.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QString>

// Storage of trust data for end-to-end encryption, kept separately per encryption protocol (named
// by its namespace, e.g. "urn:xmpp:omemo:2"): the trust level of every known key (identified by
// its owner's bare JID and a key id), the account's own key id and the security policy.
//
// Applications implement it to keep the data where they want; the library reaches it only through
// KorviTrustManager. Encryptions, JIDs and key ids are compared exactly. Every operation returns a
// task that may finish at once or later and reports no failure. Implementations derive from this
// class virtually, so that one object can also implement storages that extend it.
class KORVICORE_EXPORT KorviTrustStorage
{
public:
    // The keys whose trust level a call changed: encryption -> (key owner JID -> key id). Empty
    // when nothing changed.
    using ModifiedKeys = QHash<QString, QMultiHash<QString, QByteArray>>;

    virtual ~KorviTrustStorage() = default;

    // Sets the security policy of the encryption, replacing a stored one.
    virtual KorviTask<void> setSecurityPolicy(const QString &encryption,
                                              Korvi::TrustSecurityPolicy securityPolicy)
        = 0;
    // Removes the stored security policy of the encryption.
    virtual KorviTask<void> resetSecurityPolicy(const QString &encryption) = 0;
    // The stored security policy, NoPolicy when none is stored.
    virtual KorviTask<Korvi::TrustSecurityPolicy> securityPolicy(const QString &encryption) = 0;

    // Sets the id of the account's own key, replacing a stored one.
    virtual KorviTask<void> setOwnKey(const QString &encryption, const QByteArray &keyId) = 0;
    // Removes the id of the account's own key.
    virtual KorviTask<void> resetOwnKey(const QString &encryption) = 0;
    // The id of the account's own key, empty when none is stored.
    virtual KorviTask<QByteArray> ownKey(const QString &encryption) = 0;

    // Stores keys of an owner with a trust level. Callers pass keys that are not stored yet.
    virtual KorviTask<void> addKeys(const QString &encryption, const QString &keyOwnerJid,
                                    const QList<QByteArray> &keyIds, Korvi::TrustLevel trustLevel)
        = 0;
    // Removes the keys with these ids, whoever owns them.
    virtual KorviTask<void> removeKeys(const QString &encryption, const QList<QByteArray> &keyIds)
        = 0;
    // Removes all keys of an owner.
    virtual KorviTask<void> removeKeys(const QString &encryption, const QString &keyOwnerJid) = 0;
    // Removes all keys of the encryption; the security policy and the own key id stay.
    virtual KorviTask<void> removeKeys(const QString &encryption) = 0;

    // The keys whose trust level is in the set (all keys for an empty set), grouped by level and
    // then by owner JID. Levels without keys have no entry.
    virtual KorviTask<QHash<Korvi::TrustLevel, QMultiHash<QString, QByteArray>>>
    keys(const QString &encryption, Korvi::TrustLevels trustLevels) = 0;
    // For each listed owner with at least one matching key: key id -> trust level of the owner's
    // keys whose level is in the set (all of the owner's keys for an empty set).
    virtual KorviTask<QHash<QString, QHash<QByteArray, Korvi::TrustLevel>>>
    keys(const QString &encryption, const QList<QString> &keyOwnerJids,
         Korvi::TrustLevels trustLevels)
        = 0;
    // Whether at least one key of the owner has a level in the set; false for an empty set.
    virtual KorviTask<bool> hasKey(const QString &encryption, const QString &keyOwnerJid,
                                   Korvi::TrustLevels trustLevels)
        = 0;

    // Gives the keys (owner JID -> key id) the trust level, storing keys that are not stored yet.
    // The result lists the keys that changed or were added.
    virtual KorviTask<ModifiedKeys> setTrustLevel(const QString &encryption,
                                                  const QMultiHash<QString, QByteArray> &keyIds,
                                                  Korvi::TrustLevel trustLevel)
        = 0;
    // Moves every key of the listed owners that has the old level to the new level. The result
    // lists exactly those keys.
    virtual KorviTask<ModifiedKeys>
    setTrustLevel(const QString &encryption, const QList<QString> &keyOwnerJids,
                  Korvi::TrustLevel oldTrustLevel, Korvi::TrustLevel newTrustLevel)
        = 0;
    // The trust level of a key, Undecided when it is not stored.
    virtual KorviTask<Korvi::TrustLevel>
    trustLevel(const QString &encryption, const QString &keyOwnerJid, const QByteArray &keyId) = 0;

    // Removes all data of the encryption: security policy, own key id and keys.
    virtual KorviTask<void> resetAll(const QString &encryption) = 0;
};
