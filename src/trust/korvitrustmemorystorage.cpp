// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvitrustmemorystorage.h"

#include "korvitrusttasks_p.h"

#include <QMap>
#include <QSet>

#include <algorithm>
#include <functional>
#include <map>

using Korvi::Private::finishedTask;
using Korvi::Private::makeReadyTask;

namespace {

// The owner and the id are repeated here so that a walk over bySequence can report a key, or find
// its entry in byOwner, without a reverse lookup. Once a key is stored, just its level may change:
// byOwner is indexed by the other two fields.
struct StoredKey
{
    QByteArray keyId;
    QString keyOwnerJid;
    Korvi::TrustLevel trustLevel;
};

// The keys of one encryption. Each key is held once, in the order of its addition (a larger
// sequence number is more recent), and found through its owner and id without a walk.
struct KeyTable
{
    // Where a key sits in bySequence; the nodes of a map stay where they are until erased.
    struct Slot
    {
        // Kept beside the pointer because erasing from bySequence needs the number, and keysOf()
        // sorts by it.
        quint64 sequence;
        // Points into the map node and dangles once that node is erased, so the two containers
        // must be changed together.
        StoredKey *key;
    };

    // Owns the keys. The numbers ascend in the order of addition, so walking backwards visits the
    // newest key first.
    std::map<quint64, StoredKey> bySequence;
    // Owner JID -> key id -> the key's place in bySequence.
    QHash<QString, QHash<QByteArray, Slot>> byOwner;
    // Counts up with each addition and is not lowered by removals, so no two keys of a table share
    // a number.
    quint64 nextSequence = 0;

    // The pointer lets a caller change the level in place, which leaves the key's position in the
    // order untouched. It is null when the owner or the id is unknown, and a miss creates no entry
    // for the owner.
    StoredKey *find(const QString &owner, const QByteArray &keyId)
    {
        const auto owned = byOwner.constFind(owner);
        if (owned == byOwner.cend()) {
            return nullptr;
        }
        const auto slot = owned->constFind(keyId);
        return slot == owned->cend() ? nullptr : slot->key;
    }

    // Stores the key ahead of all others; a key held already moves there with the new level.
    void add(const QString &owner, const QByteArray &keyId, Korvi::TrustLevel level)
    {
        // Creates the owner's hash at its first key. The insertion at the end fills it, so no
        // empty hash stays behind.
        auto &owned = byOwner[owner];
        if (const auto held = owned.constFind(keyId); held != owned.cend()) {
            // The old node must go before its slot is overwritten, as the slot holds the number
            // needed to erase it. With the keys a, b, c at 0, 1, 2, adding a again erases 0 and
            // stores it at 3, so the order from the newest is a, c, b. The arguments must
            // therefore not refer to fields of the held key itself.
            bySequence.erase(held->sequence);
        }
        const auto sequence = nextSequence++;
        // The number is fresh, so emplace() always inserts, and the address of the new node can be
        // taken at once.
        auto *key = &bySequence.emplace(sequence, StoredKey {keyId, owner, level}).first->second;
        owned.insert(keyId, Slot {sequence, key});
    }

    // Removes every key for which `matches` holds.
    template<typename Predicate> void removeIf(Predicate matches)
    {
        for (auto it = bySequence.begin(); it != bySequence.end();) {
            if (matches(it->second)) {
                // The index is updated while the node still exists, because the owner and the id
                // are read from it. The lookup needs no test for a miss: each key in bySequence
                // has an entry here.
                const auto owned = byOwner.find(it->second.keyOwnerJid);
                owned->remove(it->second.keyId);
                if (owned->isEmpty()) {
                    // Keeps the rule that an owner listed in byOwner has at least one key.
                    byOwner.erase(owned);
                }
                // Erasing invalidates the iterator, so the walk goes on from the successor that
                // erase() returns.
                it = bySequence.erase(it);
            } else {
                ++it;
            }
        }
    }

    void removeOwner(const QString &owner)
    {
        const auto owned = byOwner.constFind(owner);
        if (owned == byOwner.cend()) {
            return;
        }
        // The nodes go first, since the slots with their numbers are destroyed together with the
        // owner's entry.
        for (const auto &slot : *owned) {
            bySequence.erase(slot.sequence);
        }
        byOwner.erase(owned);
    }

    // The keys of an owner, most recently added first.
    QList<StoredKey *> keysOf(const QString &owner)
    {
        QList<StoredKey *> keys;
        const auto owned = byOwner.constFind(owner);
        if (owned == byOwner.cend()) {
            return keys;
        }
        // A hash has no usable order, so the slots are copied out and sorted by descending number:
        // keys stored at 4, 9 and 6 come out as 9, 6, 4. The pointers stay valid until one of the
        // keys is removed or added again.
        QList<Slot> places = owned->values();
        std::sort(places.begin(), places.end(),
                  [](const Slot &a, const Slot &b) { return a.sequence > b.sequence; });
        keys.reserve(places.size());
        for (const auto &slot : places) {
            keys.append(slot.key);
        }
        return keys;
    }
};

// The empty set matches every level.
bool matches(Korvi::TrustLevels levels, Korvi::TrustLevel level)
{
    // A set without bits converts to false. For the set AutomaticallyTrusted and Authenticated (8
    // | 32 = 40), a key at 8 matches and a key at 16 does not.
    return !levels || levels.testFlag(level);
}

} // namespace

class KorviTrustMemoryStoragePrivate
{
public:
    QMap<QString, Korvi::TrustSecurityPolicy> policyByEncryption;
    QMap<QString, QByteArray> ownKeyByEncryption;
    // A table may be moved, which keeps its map nodes, but must not be copied: the slots of a copy
    // would still point to the keys of the source.
    QHash<QString, KeyTable> keysByEncryption;

    // The encryption's keys, or null when it holds none.
    KeyTable *table(const QString &encryption)
    {
        // Uses find() rather than operator[], so asking about an unknown encryption creates no
        // table. The returned pointer must not be kept across an insertion into or a removal from
        // the outer hash, which can move or destroy the tables.
        const auto it = keysByEncryption.find(encryption);
        return it == keysByEncryption.end() ? nullptr : &*it;
    }
    // Drops a table that became empty, so that encryptions without keys leave nothing behind.
    void prune(const QString &encryption)
    {
        if (const auto *keys = table(encryption); keys && keys->bySequence.empty()) {
            // Destroys the table, so a caller must be done with its pointer from table() before it
            // prunes.
            keysByEncryption.remove(encryption);
        }
    }
};

KorviTrustMemoryStorage::KorviTrustMemoryStorage()
    : d(std::make_unique<KorviTrustMemoryStoragePrivate>())
{ }

// Defined here because std::unique_ptr needs the complete private class to delete it, and the
// header just declares that class.
KorviTrustMemoryStorage::~KorviTrustMemoryStorage() = default;

KorviTask<void> KorviTrustMemoryStorage::setSecurityPolicy(const QString &encryption,
                                                           Korvi::TrustSecurityPolicy securityPolicy)
{
    d->policyByEncryption.insert(encryption, securityPolicy);
    return finishedTask();
}

KorviTask<void> KorviTrustMemoryStorage::resetSecurityPolicy(const QString &encryption)
{
    d->policyByEncryption.remove(encryption);
    return finishedTask();
}

KorviTask<Korvi::TrustSecurityPolicy>
KorviTrustMemoryStorage::securityPolicy(const QString &encryption)
{
    // An encryption without a stored policy reads the same as one set to NoPolicy.
    return makeReadyTask(d->policyByEncryption.value(encryption, Korvi::TrustSecurityPolicy::NoPolicy));
}

KorviTask<void> KorviTrustMemoryStorage::setOwnKey(const QString &encryption,
                                                   const QByteArray &keyId)
{
    d->ownKeyByEncryption.insert(encryption, keyId);
    return finishedTask();
}

KorviTask<void> KorviTrustMemoryStorage::resetOwnKey(const QString &encryption)
{
    d->ownKeyByEncryption.remove(encryption);
    return finishedTask();
}

KorviTask<QByteArray> KorviTrustMemoryStorage::ownKey(const QString &encryption)
{
    // Without a stored own key the result is an empty byte array, not an error.
    return makeReadyTask(d->ownKeyByEncryption.value(encryption));
}

KorviTask<void> KorviTrustMemoryStorage::addKeys(const QString &encryption,
                                                 const QString &keyOwnerJid,
                                                 const QList<QByteArray> &keyIds,
                                                 Korvi::TrustLevel trustLevel)
{
    // An empty list must not reach operator[], which would leave a table without keys behind.
    if (!keyIds.isEmpty()) {
        auto &keys = d->keysByEncryption[encryption];
        // The list order becomes the order of addition, so the last id counts as the most recent.
        // An id listed twice is stored once, at its later position.
        for (const auto &keyId : keyIds) {
            keys.add(keyOwnerJid, keyId, trustLevel);
        }
    }
    return finishedTask();
}

KorviTask<void> KorviTrustMemoryStorage::removeKeys(const QString &encryption,
                                                    const QList<QByteArray> &keyIds)
{
    if (auto *keys = d->table(encryption); keys && !keyIds.isEmpty()) {
        // Ids are matched regardless of the owner, so the whole table is walked; the set makes the
        // test for each key one hash lookup instead of a scan of the list.
        const QSet<QByteArray> removed(keyIds.cbegin(), keyIds.cend());
        keys->removeIf([&](const StoredKey &key) { return removed.contains(key.keyId); });
        d->prune(encryption);
    }
    return finishedTask();
}

KorviTask<void> KorviTrustMemoryStorage::removeKeys(const QString &encryption,
                                                    const QString &keyOwnerJid)
{
    if (auto *keys = d->table(encryption)) {
        keys->removeOwner(keyOwnerJid);
        d->prune(encryption);
    }
    return finishedTask();
}

KorviTask<void> KorviTrustMemoryStorage::removeKeys(const QString &encryption)
{
    d->keysByEncryption.remove(encryption);
    return finishedTask();
}

KorviTask<QHash<Korvi::TrustLevel, QMultiHash<QString, QByteArray>>>
KorviTrustMemoryStorage::keys(const QString &encryption, Korvi::TrustLevels trustLevels)
{
    QHash<Korvi::TrustLevel, QMultiHash<QString, QByteArray>> result;
    if (auto *keys = d->table(encryption)) {
        for (auto it = keys->bySequence.crbegin(); it != keys->bySequence.crend(); ++it) {
            const auto &key = it->second;
            if (matches(trustLevels, key.trustLevel)) {
                // A level gets its entry with its first matching key, so levels without keys are
                // absent from the result.
                result[key.trustLevel].insert(key.keyOwnerJid, key.keyId);
            }
        }
    }
    return makeReadyTask(std::move(result));
}

KorviTask<QHash<QString, QHash<QByteArray, Korvi::TrustLevel>>>
KorviTrustMemoryStorage::keys(const QString &encryption, const QList<QString> &keyOwnerJids,
                              Korvi::TrustLevels trustLevels)
{
    QHash<QString, QHash<QByteArray, Korvi::TrustLevel>> result;
    if (auto *keys = d->table(encryption)) {
        for (const auto &owner : keyOwnerJids) {
            const auto owned = keys->byOwner.constFind(owner);
            if (owned == keys->byOwner.cend()) {
                continue;
            }
            QHash<QByteArray, Korvi::TrustLevel> levels;
            // The result is a hash, so the order of addition is of no use here and the owner's
            // index is read directly, without the sorting of keysOf().
            for (auto it = owned->cbegin(); it != owned->cend(); ++it) {
                const auto level = it->key->trustLevel;
                if (matches(trustLevels, level)) {
                    levels.insert(it.key(), level);
                }
            }
            // An owner appears only with at least one matching key. An owner listed twice yields
            // the same entry again, which replaces the first.
            if (!levels.isEmpty()) {
                result.insert(owner, std::move(levels));
            }
        }
    }
    return makeReadyTask(std::move(result));
}

KorviTask<bool> KorviTrustMemoryStorage::hasKey(const QString &encryption,
                                                const QString &keyOwnerJid,
                                                Korvi::TrustLevels trustLevels)
{
    bool found = false;
    // An empty set of levels finds nothing here, whereas keys() takes it to mean every level.
    if (auto *keys = d->table(encryption); keys && trustLevels) {
        if (const auto owned = keys->byOwner.constFind(keyOwnerJid); owned != keys->byOwner.cend()) {
            found = std::any_of(owned->cbegin(), owned->cend(), [&](const KeyTable::Slot &slot) {
                return trustLevels.testFlag(slot.key->trustLevel);
            });
        }
    }
    return makeReadyTask(found);
}

KorviTask<KorviTrustStorage::ModifiedKeys>
KorviTrustMemoryStorage::setTrustLevel(const QString &encryption,
                                       const QMultiHash<QString, QByteArray> &keyIds,
                                       Korvi::TrustLevel trustLevel)
{
    QMultiHash<QString, QByteArray> modified;
    if (!keyIds.isEmpty()) {
        // The table can be created without pruning it later, since each pair of a non-empty
        // argument is stored when the loop is done.
        auto &keys = d->keysByEncryption[encryption];
        for (auto it = keyIds.cbegin(); it != keyIds.cend(); ++it) {
            if (auto *key = keys.find(it.key(), it.value())) {
                // A key already at the level is neither touched nor reported as modified.
                if (key->trustLevel == trustLevel) {
                    continue;
                }
                // Changed in place, so the key keeps its position in the order, unlike with
                // addKeys(), which moves it to the front.
                key->trustLevel = trustLevel;
            } else {
                keys.add(it.key(), it.value(), trustLevel);
            }
            modified.insert(it.key(), it.value());
        }
    }
    ModifiedKeys result;
    // When nothing changed, the result is an empty hash rather than an entry for the encryption
    // with no keys in it.
    if (!modified.isEmpty()) {
        result.insert(encryption, std::move(modified));
    }
    return makeReadyTask(std::move(result));
}

KorviTask<KorviTrustStorage::ModifiedKeys>
KorviTrustMemoryStorage::setTrustLevel(const QString &encryption,
                                       const QList<QString> &keyOwnerJids,
                                       Korvi::TrustLevel oldTrustLevel,
                                       Korvi::TrustLevel newTrustLevel)
{
    QMultiHash<QString, QByteArray> modified;
    if (auto *keys = d->table(encryption)) {
        // Each owner once, however often it is listed.
        const QSet<QString> owners(keyOwnerJids.cbegin(), keyOwnerJids.cend());
        for (const auto &owner : owners) {
            for (auto *key : keys->keysOf(owner)) {
                if (key->trustLevel == oldTrustLevel) {
                    // Neither index depends on the level, so writing through the pointer needs no
                    // further bookkeeping. Keys are not added here: unknown owners are passed
                    // over.
                    key->trustLevel = newTrustLevel;
                    modified.insert(owner, key->keyId);
                }
            }
        }
    }
    ModifiedKeys result;
    if (!modified.isEmpty()) {
        result.insert(encryption, std::move(modified));
    }
    return makeReadyTask(std::move(result));
}

KorviTask<Korvi::TrustLevel> KorviTrustMemoryStorage::trustLevel(const QString &encryption,
                                                                 const QString &keyOwnerJid,
                                                                 const QByteArray &keyId)
{
    // Stays the answer whether the encryption, the owner or the key id is unknown.
    auto level = Korvi::TrustLevel::Undecided;
    if (auto *keys = d->table(encryption)) {
        if (const auto *key = keys->find(keyOwnerJid, keyId)) {
            level = key->trustLevel;
        }
    }
    return makeReadyTask(level);
}

KorviTask<void> KorviTrustMemoryStorage::resetAll(const QString &encryption)
{
    // The three containers are independent of each other, so each has to be cleared for the
    // encryption to return to its initial state.
    d->policyByEncryption.remove(encryption);
    d->ownKeyByEncryption.remove(encryption);
    d->keysByEncryption.remove(encryption);
    return finishedTask();
}
