// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviatmtrustmemorystorage.h"

#include "korvitrusttasks_p.h"

#include <QSet>

#include <algorithm>
#include <functional>
#include <map>

using Korvi::Private::finishedTask;
using Korvi::Private::makeReadyTask;

namespace {

// Keeps postponed trust decisions in memory, with one table per encryption. A table holds its
// decisions in a map ordered by sequence number, and two hashes lead into that map by sender key
// and by key id; single additions and removals go through the table's add and erase, which change
// all three together. One counter numbers the decisions of all tables, so ages can be compared
// across encryptions when room has to be made. The storage methods find the table, work on it and
// drop tables left empty. Nothing here locks, so calls on one object must not overlap between
// threads.
struct PostponedKey
{
    QByteArray keyId;
    QString keyOwnerJid;
    QByteArray senderKeyId;
    bool trusted;
};

using OwnedKey = std::pair<QString, QByteArray>;

// The postponed decisions of one encryption, in the order of their addition (a larger sequence
// number is more recent), found by sender and by key id without a walk.
struct PostponedTable
{
    // The decisions themselves; the two hashes below hold only sequence numbers. A number found in
    // either hash must exist here, as at() throws otherwise. Being ordered, begin() is the oldest
    // decision of the table.
    std::map<quint64, PostponedKey> bySequence;
    // Sender key -> (owner JID, key id) -> sequence number.
    QHash<QByteArray, QHash<OwnedKey, quint64>> bySender;
    // Key id -> sequence numbers of the decisions about it.
    QHash<QByteArray, QSet<quint64>> byKeyId;
    // Whether the decision is held already; it then takes the new direction.
    bool update(const QByteArray &sender, const QString &owner, const QByteArray &keyId,
                bool trusted)
    {
        const auto sent = bySender.constFind(sender);
        if (sent == bySender.cend()) {
            return false;
        }
        const auto held = sent->constFind({owner, keyId});
        if (held == sent->cend()) {
            return false;
        }
        // The decision keeps its sequence number, so a change of direction does not make it
        // younger: number 5, turned from trust to distrust, is still dropped before number 6.
        bySequence.at(*held).trusted = trusted;
        return true;
    }

    // Makes room for one more decision of the sender: its oldest goes when it holds the most a
    // sender may hold. Whether room was made.
    bool makeRoomFor(const QByteArray &sender)
    {
        const auto sent = bySender.constFind(sender);
        if (sent == bySender.cend()
            || sent->size() < KorviAtmTrustMemoryStorage::MaximumDecisionsPerSender) {
            return false;
        }
        // The hash has no order by age, so the smallest of the sender's numbers is searched for.
        // erase() changes this very hash, so the iterator must not be used afterwards.
        erase(*std::min_element(sent->cbegin(), sent->cend()));
        return true;
    }

    // A new decision, with a sequence number larger than any given before.
    void add(const QByteArray &sender, const QString &owner, const QByteArray &keyId, bool trusted,
             quint64 sequence)
    {
        // Expects that update() has found no such decision. Inserting a pair held already would
        // overwrite its number here and leave the old decision in the other two containers.
        bySender[sender].insert({owner, keyId}, sequence);
        byKeyId[keyId].insert(sequence);
        bySequence.emplace(sequence, PostponedKey {keyId, owner, sender, trusted});
    }

    // Takes the number by value because callers pass elements of the containers it changes. An
    // unknown number changes nothing.
    void erase(quint64 sequence)
    {
        const auto found = bySequence.find(sequence);
        if (found == bySequence.end()) {
            return;
        }
        // A reference into the map entry, which is why the entry itself is erased last, after both
        // hashes have been cleaned with its sender, owner and key id.
        const auto &key = found->second;
        if (const auto sent = bySender.find(key.senderKeyId); sent != bySender.end()) {
            sent->remove({key.keyOwnerJid, key.keyId});
            // A sender without decisions loses its entry, so the hash does not keep growing with
            // senders that were dealt with long ago.
            if (sent->isEmpty()) {
                bySender.erase(sent);
            }
        }
        if (const auto about = byKeyId.find(key.keyId); about != byKeyId.end()) {
            about->remove(sequence);
            if (about->isEmpty()) {
                byKeyId.erase(about);
            }
        }
        bySequence.erase(found);
    }

    // Removes the decisions in one direction about the keys.
    void removeAbout(const QList<QByteArray> &keyIds, bool trusted)
    {
        for (const auto &keyId : keyIds) {
            const auto about = byKeyId.constFind(keyId);
            if (about == byKeyId.cend()) {
                continue;
            }
            // The numbers are collected first because erase() removes them from the set being
            // walked, and removes the set itself with its last number.
            QList<quint64> matching;
            for (const auto sequence : *about) {
                if (bySequence.at(sequence).trusted == trusted) {
                    matching.append(sequence);
                }
            }
            for (const auto sequence : std::as_const(matching)) {
                erase(sequence);
            }
        }
    }
};

} // namespace

class KorviAtmTrustMemoryStoragePrivate
{
public:
    // Pointers to these tables are held across calls, and adding or removing an encryption can
    // move the tables. While such a pointer is in use, only the contents of tables may change.
    QHash<QString, PostponedTable> postponedKeysByEncryption;
    // Shared by the tables, so that the oldest decision of all is the one with the smallest.
    quint64 nextSequence = 0;

    qsizetype decisionCount() const
    {
        qsizetype count = 0;
        for (const auto &keys : postponedKeysByEncryption) {
            count += qsizetype(keys.bySequence.size());
        }
        return count;
    }

    // Adds a decision or turns the one already held, keeping both limits. The order matters: an
    // update needs no room, so it must come first or it would push out another decision for
    // nothing.
    void add(PostponedTable &keys, const QByteArray &sender, const QString &owner,
             const QByteArray &keyId, bool trusted)
    {
        if (keys.update(sender, owner, keyId, trusted)) {
            return;
        }
        // When the sender's own oldest decision went, the total has already fallen by one and the
        // overall limit needs no check. With 10000 held, a sender with 1000 loses its own oldest,
        // leaving 9999 before the addition; a sender with 3 makes the oldest decision of all go
        // instead.
        if (!keys.makeRoomFor(sender)
            && decisionCount() >= KorviAtmTrustMemoryStorage::MaximumDecisions) {
            // The oldest decision of all makes room; empty tables stay until the end of the
            // call, as the caller holds one.
            PostponedTable *oldest = nullptr;
            for (auto &table : postponedKeysByEncryption) {
                // The caller's table may have just been created and still be empty, and begin() of
                // an empty map must not be read. Comparing the first number of each table is
                // enough, as that is its smallest.
                if (!table.bySequence.empty()
                    && (!oldest
                        || table.bySequence.begin()->first < oldest->bySequence.begin()->first)) {
                    oldest = &table;
                }
            }
            if (oldest) {
                oldest->erase(oldest->bySequence.begin()->first);
            }
        }
        keys.add(sender, owner, keyId, trusted, nextSequence++);
    }

    // Null when the encryption has no table. Unlike operator[], the lookup creates none, so
    // queries and removals leave no empty tables behind.
    PostponedTable *table(const QString &encryption)
    {
        const auto it = postponedKeysByEncryption.find(encryption);
        return it == postponedKeysByEncryption.end() ? nullptr : &*it;
    }
    // Invalidates pointers to tables when it removes one, so it belongs after their last use.
    void prune(const QString &encryption)
    {
        if (const auto *keys = table(encryption); keys && keys->bySequence.empty()) {
            postponedKeysByEncryption.remove(encryption);
        }
    }
};

KorviAtmTrustMemoryStorage::KorviAtmTrustMemoryStorage()
    : d(std::make_unique<KorviAtmTrustMemoryStoragePrivate>())
{ }

KorviAtmTrustMemoryStorage::~KorviAtmTrustMemoryStorage() = default;

KorviTask<void> KorviAtmTrustMemoryStorage::addKeysForPostponedTrustDecisions(
    const QString &encryption, const QByteArray &senderKeyId,
    const QList<KorviTrustMessageKeyOwner> &keyOwners)
{
    PostponedTable *keys = nullptr;
    for (const auto &keyOwner : keyOwners) {
        const auto trusted = keyOwner.trustedKeys();
        const auto distrusted = keyOwner.distrustedKeys();
        if (trusted.isEmpty() && distrusted.isEmpty()) {
            continue;
        }
        // The table is created with the first key to store, so owners without keys leave no empty
        // one. The pointer stays valid through the loop because nothing in it adds or removes an
        // encryption.
        if (!keys) {
            keys = &d->postponedKeysByEncryption[encryption];
        }
        const auto owner = keyOwner.jid();
        // Distrust after trust: a key named both ways ends as a decision to distrust.
        for (const auto &keyId : trusted) {
            d->add(*keys, senderKeyId, owner, keyId, true);
        }
        for (const auto &keyId : distrusted) {
            d->add(*keys, senderKeyId, owner, keyId, false);
        }
    }
    // Making room may have emptied tables of other encryptions. keys() returns a copy, so entries
    // can be removed during the walk. The current encryption needs no pruning: if it got a table,
    // the decision added last is still in it.
    for (const auto &other : d->postponedKeysByEncryption.keys()) {
        if (other != encryption) {
            d->prune(other);
        }
    }
    return finishedTask();
}

KorviTask<void> KorviAtmTrustMemoryStorage::removeKeysForPostponedTrustDecisions(
    const QString &encryption, const QList<QByteArray> &keyIdsForAuthentication,
    const QList<QByteArray> &keyIdsForDistrusting)
{
    if (auto *keys = d->table(encryption)) {
        keys->removeAbout(keyIdsForAuthentication, true);
        keys->removeAbout(keyIdsForDistrusting, false);
        d->prune(encryption);
    }
    return finishedTask();
}

KorviTask<void> KorviAtmTrustMemoryStorage::removeKeysForPostponedTrustDecisions(
    const QString &encryption, const QList<QByteArray> &senderKeyIds)
{
    if (auto *keys = d->table(encryption)) {
        for (const auto &sender : senderKeyIds) {
            const auto sent = keys->bySender.constFind(sender);
            if (sent == keys->bySender.cend()) {
                continue;
            }
            // A copy, because erase() takes entries out of this hash and drops the sender with its
            // last one. A sender listed twice is simply not found the second time.
            const auto sequences = sent->values();
            for (const auto sequence : sequences) {
                keys->erase(sequence);
            }
        }
        d->prune(encryption);
    }
    return finishedTask();
}

KorviTask<void>
KorviAtmTrustMemoryStorage::removeKeysForPostponedTrustDecisions(const QString &encryption)
{
    d->postponedKeysByEncryption.remove(encryption);
    return finishedTask();
}

KorviTask<QHash<bool, QMultiHash<QString, QByteArray>>>
KorviAtmTrustMemoryStorage::keysForPostponedTrustDecisions(const QString &encryption,
                                                           const QList<QByteArray> &senderKeyIds)
{
    QHash<bool, QMultiHash<QString, QByteArray>> result;
    auto *keys = d->table(encryption);
    if (!keys) {
        return makeReadyTask(std::move(result));
    }
    const auto addToResult = [&](const PostponedKey &key) {
        result[key.trusted].insert(key.keyOwnerJid, key.keyId);
    };
    if (senderKeyIds.isEmpty()) {
        for (auto it = keys->bySequence.crbegin(); it != keys->bySequence.crend(); ++it) {
            addToResult(it->second);
        }
        return makeReadyTask(std::move(result));
    }
    QList<quint64> sequences;
    // The set removes repeated sender keys, which would otherwise put the same decisions into the
    // result twice.
    const QSet<QByteArray> senders(senderKeyIds.cbegin(), senderKeyIds.cend());
    for (const auto &sender : senders) {
        if (const auto sent = keys->bySender.constFind(sender); sent != keys->bySender.cend()) {
            sequences.append(sent->values());
        }
    }
    // Most recent first, as a walk over all decisions would give them.
    std::sort(sequences.begin(), sequences.end(), std::greater<>());
    for (const auto sequence : std::as_const(sequences)) {
        addToResult(keys->bySequence.at(sequence));
    }
    return makeReadyTask(std::move(result));
}

KorviTask<void> KorviAtmTrustMemoryStorage::resetAll(const QString &encryption)
{
    // The task returned by the base class is not waited for; this relies on the trust data being
    // reset by the time the call returns.
    KorviTrustMemoryStorage::resetAll(encryption);
    d->postponedKeysByEncryption.remove(encryption);
    return finishedTask();
}
