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
    std::map<quint64, PostponedKey> bySequence;
    // Sender key -> (owner JID, key id) -> sequence number.
    QHash<QByteArray, QHash<OwnedKey, quint64>> bySender;
    // Key id -> sequence numbers of the decisions about it.
    QHash<QByteArray, QSet<quint64>> byKeyId;
    quint64 nextSequence = 0;

    void add(const QByteArray &sender, const QString &owner, const QByteArray &keyId, bool trusted)
    {
        auto &sent = bySender[sender];
        if (const auto held = sent.constFind({owner, keyId}); held != sent.cend()) {
            bySequence.at(*held).trusted = trusted;
            return;
        }
        if (sent.size() >= KorviAtmTrustMemoryStorage::MaximumDecisionsPerSender) {
            // The sender's oldest decision makes room.
            const auto oldest = *std::min_element(sent.cbegin(), sent.cend());
            erase(oldest);
        }
        const auto sequence = nextSequence++;
        bySender[sender].insert({owner, keyId}, sequence);
        byKeyId[keyId].insert(sequence);
        bySequence.emplace(sequence, PostponedKey {keyId, owner, sender, trusted});
    }

    void erase(quint64 sequence)
    {
        const auto found = bySequence.find(sequence);
        if (found == bySequence.end()) {
            return;
        }
        const auto &key = found->second;
        if (const auto sent = bySender.find(key.senderKeyId); sent != bySender.end()) {
            sent->remove({key.keyOwnerJid, key.keyId});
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
    QHash<QString, PostponedTable> postponedKeysByEncryption;

    PostponedTable *table(const QString &encryption)
    {
        const auto it = postponedKeysByEncryption.find(encryption);
        return it == postponedKeysByEncryption.end() ? nullptr : &*it;
    }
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
        if (!keys) {
            keys = &d->postponedKeysByEncryption[encryption];
        }
        const auto owner = keyOwner.jid();
        // Distrust after trust: a key named both ways ends as a decision to distrust.
        for (const auto &keyId : trusted) {
            keys->add(senderKeyId, owner, keyId, true);
        }
        for (const auto &keyId : distrusted) {
            keys->add(senderKeyId, owner, keyId, false);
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
    KorviTrustMemoryStorage::resetAll(encryption);
    d->postponedKeysByEncryption.remove(encryption);
    return finishedTask();
}
