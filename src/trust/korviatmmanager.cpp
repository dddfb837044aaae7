// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviatmmanager.h"

#include "korvicarbonmanager.h"
#include "korvicarbonmanagerv2.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvimessage.h"
#include "korvisendstanzaparams.h"
#include "korvitrusttasks_p.h"
#include "korviutils.h"
#include "korviutils_p.h"

#include <QMap>
#include <QSet>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using Korvi::TrustLevel;

namespace {

// Turns trust statements about encryption keys into stored trust levels and spreads the user's own
// decisions as trust messages. Local decisions enter through decideForOwner(), which compares them
// with a snapshot of the storage, sends messages and changes levels. Received messages enter
// through handle(), which filters them by sender and either applies them or stores them under the
// sender's key until that key is authenticated. Both paths meet in decide(), which changes the
// levels and pulls in stored statements as their senders become authenticated. The shared state is
// the trust storage, so the order of sending and deciding determines which keys count as
// authenticated for a message.
constexpr QStringView AtmUsage = u"urn:xmpp:atm:1";

using KeyIds = QMultiHash<QString, QByteArray>;

// Repeats the owner for each key id, the form that decide() works on. An empty list gives an empty
// hash, which decide() skips, and a key id listed twice stays in twice.
KeyIds keyIdsOf(const QString &owner, const QList<QByteArray> &keyIds)
{
    KeyIds keys;
    for (const auto &keyId : keyIds) {
        keys.insert(owner, keyId);
    }
    return keys;
}

// The namespace of a method, from the table that messages use for their encryption hint; empty
// for no encryption, an unknown one and values outside the enumeration.
QString encryptionNamespace(Korvi::EncryptionMethod method)
{
    if (method <= Korvi::UnknownEncryption || method > Korvi::Omemo2) {
        return {};
    }
    KorviMessage message;
    message.setEncryptionMethod(method);
    return message.encryptionMethodNs();
}

KorviTrustMessageKeyOwner keyOwner(const QString &jid, const QList<QByteArray> &trusted,
                                   const QList<QByteArray> &distrusted)
{
    KorviTrustMessageKeyOwner owner;
    owner.setJid(jid);
    owner.setTrustedKeys(trusted);
    owner.setDistrustedKeys(distrusted);
    return owner;
}

// False for an owner with two empty lists, so that decideForOwner() doesn't send a message about
// the own account that states nothing.
bool hasKeys(const KorviTrustMessageKeyOwner &owner)
{
    return !owner.trustedKeys().isEmpty() || !owner.distrustedKeys().isEmpty();
}

// The authenticated and the distrusted keys of one owner in a snapshot of the storage, each list
// sorted, so that the same decisions always give the same trust messages.
struct OwnerKeys
{
    // The owner's JID as stored; the lowest spelling when the storage holds several.
    QString jid;
    QList<QByteArray> authenticated;
    QList<QByteArray> distrusted;
};

// The owners of a snapshot by their comparable JID (Korvi::Private::comparableJid()): in a
// stable order, and with the keys stored under any spelling of one JID together.
QMap<QString, OwnerKeys> ownersOf(const KeyIds &authenticated, const KeyIds &distrusted)
{
    QMap<QString, OwnerKeys> owners;
    // `list` selects the member to fill, so one lambda serves both snapshots and an owner found in
    // only one of them still gets an entry, with the other list empty.
    const auto add = [&owners](const KeyIds &keys, QList<QByteArray> OwnerKeys::*list) {
        for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
            auto &owner = owners[Korvi::Private::comparableJid(it.key())];
            // A null JID marks an entry just created by operator[]. Afterwards a smaller spelling
            // replaces a larger one, so the result doesn't depend on the hash's iteration order:
            // of two spellings starting with "B" and "b", the one with "B" stays.
            if (owner.jid.isNull() || it.key() < owner.jid) {
                owner.jid = it.key();
            }
            (owner.*list).append(it.value());
        }
    };
    add(authenticated, &OwnerKeys::authenticated);
    add(distrusted, &OwnerKeys::distrusted);
    for (auto &owner : owners) {
        for (auto *list : {&owner.authenticated, &owner.distrusted}) {
            std::sort(list->begin(), list->end());
            // std::unique() drops only adjacent repeats, hence the sort before it. A key stored
            // under two spellings of one JID then counts once: k2, k1, k1 becomes k1, k2.
            list->erase(std::unique(list->begin(), list->end()), list->end());
        }
    }
    return owners;
}

// The key owners of a received trust message in the form they are used in: bare JIDs, no empty
// key ids, no owner without a JID.
QList<KorviTrustMessageKeyOwner> usableKeyOwners(const KorviTrustMessageElement &element)
{
    QList<KorviTrustMessageKeyOwner> owners;
    // Takes the list by value because it removes entries in place; the received element stays as
    // it was.
    const auto nonEmpty = [](QList<QByteArray> keyIds) {
        keyIds.removeIf([](const QByteArray &keyId) { return keyId.isEmpty(); });
        return keyIds;
    };
    const auto received = element.keyOwners();
    for (const auto &owner : received) {
        const auto jid = KorviUtils::jidToBareJid(owner.jid());
        // Skips just this owner; the others in the message are still used. An owner whose key
        // lists end up empty is kept, and adds nothing to the later decision.
        if (jid.isEmpty()) {
            continue;
        }
        owners.append(keyOwner(jid, nonEmpty(owner.trustedKeys()), nonEmpty(owner.distrustedKeys())));
    }
    return owners;
}

} // namespace

// Holds the logic and state behind KorviAtmManager, whose public methods mostly forward here. Both
// pointers are plain references to objects that this class doesn't delete.
class KorviAtmManagerPrivate
{
public:
    explicit KorviAtmManagerPrivate(KorviAtmManager *manager, KorviAtmTrustStorage *storage)
        : q(manager)
        , storage(storage)
    { }

    // One decision step not yet finished: its keys to authenticate are done when `authenticated`
    // is set, its keys to distrust are left.
    struct Step
    {
        // Key ids by owner JID. One step can cover several owners, as a message from an own
        // endpoint may name many.
        KeyIds authenticate;
        KeyIds distrust;
        bool authenticated = false;
    };

    // Appending moves the step into the list, whereas a braced list initialization would copy it.
    static QList<Step> stepsOf(Step step)
    {
        QList<Step> steps;
        steps.append(std::move(step));
        return steps;
    }

    // The coroutines of this class take their arguments by value: a reference could dangle once
    // the coroutine has suspended and the caller has returned, while parameters taken by value
    // live in the coroutine frame.
    KorviTask<void> decide(QString encryption, QList<Step> steps);
    // The decisions postponed under the sender keys, taken out of the storage.
    KorviTask<Step> takePostponed(QString encryption, QList<QByteArray> senderKeyIds);
    KorviTask<void> postponed(QString encryption, QList<QByteArray> senderKeyIds);
    KorviTask<void> handle(QString from, std::optional<KorviE2eeMetadata> metadata,
                           KorviTrustMessageElement element);
    KorviTask<void> decideForOwner(QString encryption, QString keyOwnerJid,
                                   QList<QByteArray> keyIdsForAuthentication,
                                   QList<QByteArray> keyIdsForDistrusting);
    void send(const QString &encryption, const QList<KorviTrustMessageKeyOwner> &keyOwners,
              const QString &recipientJid);
    KorviTask<void> reportSending(KorviTask<Korvi::SendResult> sending, QString recipientJid);
    bool carbonsActive() const;

    void warn(const QString &text) { Q_EMIT q->logMessage(KorviLogger::WarningMessage, text); }

    KorviAtmManager *q;
    KorviAtmTrustStorage *storage;
    QMetaObject::Connection messageConnection;
};

// The decision steps, run depth first as nested calls would run them: a step authenticates its
// keys, then the decisions postponed under those keys run as a step of their own (and so on down
// the chain), and only then does the step distrust its keys. The steps wait in a list instead of
// on the stack, so that a chain of any length runs in constant stack depth; each sender key's
// postponed decisions are fetched once per run, so that a cycle of statements ends.
KorviTask<void> KorviAtmManagerPrivate::decide(QString encryption, QList<Step> steps)
{
    auto *manager = q;
    QSet<QByteArray> fetchedSenders;
    while (!steps.isEmpty()) {
        // The reference survives the awaits below because `steps` belongs to this coroutine and
        // nothing is added to it before the append at the end of this branch.
        auto &step = steps.last();
        if (!step.authenticated) {
            // Set before any work, so that the next time this step is on top of the list, the loop
            // goes on to its distrust part instead of authenticating again.
            step.authenticated = true;
            if (step.authenticate.isEmpty()) {
                continue;
            }
            const auto authenticate = step.authenticate;
            // Must come before the policy check below. If an owner has K1 and K2 automatically
            // trusted and K1 is authenticated, K1 has already left that level when the remaining
            // ones are demoted, so only K2 becomes automatically distrusted.
            co_await manager->setTrustLevel(encryption, authenticate, TrustLevel::Authenticated)
                .withContext(manager);
            const auto policy = co_await manager->securityPolicy(encryption).withContext(manager);
            if (policy == Korvi::TrustSecurityPolicy::AuthenticatedOnlyAfterFirst) {
                co_await manager
                    ->setTrustLevel(encryption, authenticate.uniqueKeys(),
                                    TrustLevel::AutomaticallyTrusted,
                                    TrustLevel::AutomaticallyDistrusted)
                    .withContext(manager);
            }
            // The authenticated keys are now looked up as senders of earlier statements. Suppose A
            // vouched for B and B for A: authenticating A fetches B, authenticating B fetches A,
            // and the second step for A finds its key in `fetchedSenders`, fetches nothing and
            // lets the list run empty.
            QList<QByteArray> senders;
            for (const auto &keyId : authenticate) {
                if (!fetchedSenders.contains(keyId)) {
                    fetchedSenders.insert(keyId);
                    senders.append(keyId);
                }
            }
            if (senders.isEmpty()) {
                continue;
            }
            auto next = co_await takePostponed(encryption, std::move(senders)).withContext(manager);
            if (!next.authenticate.isEmpty() || !next.distrust.isEmpty()) {
                // `step` may dangle from here on: the list grows.
                steps.append(std::move(next));
            }
            continue;
        }
        // Moved out before removeLast() destroys the step that `step` refers to. As this part runs
        // after the authentication, a key id named in both sets of a step ends up manually
        // distrusted.
        const auto distrust = std::move(step.distrust);
        steps.removeLast();
        if (distrust.isEmpty()) {
            continue;
        }
        co_await manager->setTrustLevel(encryption, distrust, TrustLevel::ManuallyDistrusted)
            .withContext(manager);
        // What a distrusted key said no longer counts.
        co_await storage->removeKeysForPostponedTrustDecisions(encryption, distrust.values())
            .withContext(manager);
    }
}

KorviTask<KorviAtmManagerPrivate::Step>
KorviAtmManagerPrivate::takePostponed(QString encryption, QList<QByteArray> senderKeyIds)
{
    auto *manager = q;
    // The result is keyed by the kind of decision: true for keys to authenticate, false for keys
    // to distrust. A missing entry gives an empty hash.
    auto decisions = co_await storage->keysForPostponedTrustDecisions(encryption, senderKeyIds)
                         .withContext(manager);
    Step step {decisions.value(true), decisions.value(false)};
    // Removes the fetched decisions by the key ids they are about, not by the sender keys. They
    // leave the storage before decide() applies them, so they exist only in the returned step from
    // here on.
    co_await storage
        ->removeKeysForPostponedTrustDecisions(encryption, step.authenticate.values(),
                                               step.distrust.values())
        .withContext(manager);
    co_return step;
}

// Entry point for sender keys whose authentication did not pass through decide(). The fetched
// decisions become the first step of a run, which then follows further senders by itself.
KorviTask<void> KorviAtmManagerPrivate::postponed(QString encryption, QList<QByteArray> senderKeyIds)
{
    auto *manager = q;
    auto step = co_await takePostponed(encryption, std::move(senderKeyIds)).withContext(manager);
    if (step.authenticate.isEmpty() && step.distrust.isEmpty()) {
        co_return;
    }
    co_await decide(std::move(encryption), stepsOf(std::move(step))).withContext(manager);
}

// Checks a received trust message in stages: purpose and origin, encryption, the owners the sender
// may speak for, size, and the level of the sender's key. Only a message from an authenticated key
// changes levels at once.
KorviTask<void> KorviAtmManagerPrivate::handle(QString from,
                                               std::optional<KorviE2eeMetadata> metadata,
                                               KorviTrustMessageElement element)
{
    auto *manager = q;
    auto *client = manager->client();
    if (!client || element.usage() != AtmUsage
        || Korvi::Private::isSameJid(from, client->configuration().jid())) {
        co_return;
    }
    const auto senderJid = KorviUtils::jidToBareJid(from);
    // An empty value is refused below as well, because encryptionNamespace() is also empty for an
    // unknown method and the two would otherwise match.
    const auto encryption = element.encryption();
    // Only what came end to end, through the encryption it speaks about, may change trust:
    // anything else could have been written by the server or by any unencrypted resource.
    if (!metadata || metadata->senderKey().isEmpty()
        || encryptionNamespace(metadata->encryption()) != encryption || encryption.isEmpty()) {
        warn(u"Ignored a trust message from '"_s + from
             + u"' that did not come end-to-end encrypted with the encryption it is about."_s);
        co_return;
    }
    const auto senderKey = metadata->senderKey();
    const auto ownJid = client->configuration().jidBare();
    // An own endpoint may make statements about any owner, a contact only about its own keys. If a
    // contact's message names that contact and a third person, the third person's keys are left
    // out of `considered`.
    const bool fromOwnEndpoint = Korvi::Private::isSameJid(senderJid, ownJid);

    QList<KorviTrustMessageKeyOwner> considered;
    qsizetype keyCount = 0;
    auto owners = usableKeyOwners(element);
    for (auto &owner : owners) {
        const bool aboutSender = Korvi::Private::isSameJid(owner.jid(), senderJid);
        if (fromOwnEndpoint || aboutSender) {
            if (aboutSender) {
                // The sender's keys are known under the JID its server stamped.
                owner.setJid(senderJid);
            }
            considered.append(owner);
            // Counts only what is left after filtering, so keys of owners the sender can't speak
            // for don't use up the limit. A key id listed twice counts twice.
            keyCount += owner.trustedKeys().size() + owner.distrustedKeys().size();
        }
    }
    // A message over the limit is dropped as a whole, before the storage is read or written; one
    // with exactly the maximum passes.
    if (keyCount > KorviAtmManager::MaximumKeysPerTrustMessage) {
        warn(u"Ignored a trust message from '"_s + from + u"' naming "_s + QString::number(keyCount)
             + u" keys, more than the maximum of "_s
             + QString::number(KorviAtmManager::MaximumKeysPerTrustMessage) + u"."_s);
        co_return;
    }

    const auto senderLevel = co_await manager->trustLevel(encryption, senderJid, senderKey)
                                 .withContext(manager);
    // Statements of a distrusted key are dropped, not postponed, so authenticating that key later
    // doesn't bring them back.
    if (senderLevel == TrustLevel::ManuallyDistrusted
        || senderLevel == TrustLevel::AutomaticallyDistrusted) {
        co_return;
    }

    if (senderLevel != TrustLevel::Authenticated) {
        // Keeps the statements under the sender's key. They take effect when decide()
        // authenticates that key and calls takePostponed(), or through
        // makePostponedTrustDecisions().
        co_await storage->addKeysForPostponedTrustDecisions(encryption, senderKey, considered)
            .withContext(manager);
        co_return;
    }
    // Merges the owners into a single step, so that the whole message is authenticated first and
    // distrusted afterwards, whatever order the owners came in.
    Step step;
    for (const auto &owner : std::as_const(considered)) {
        const auto trusted = owner.trustedKeys();
        for (const auto &keyId : trusted) {
            step.authenticate.insert(owner.jid(), keyId);
        }
        const auto distrusted = owner.distrustedKeys();
        for (const auto &keyId : distrusted) {
            step.distrust.insert(owner.jid(), keyId);
        }
    }
    if (step.authenticate.isEmpty() && step.distrust.isEmpty()) {
        co_return;
    }
    co_await decide(encryption, stepsOf(std::move(step))).withContext(manager);
}

// Applies a local decision about one owner's keys and tells the other endpoints. What changed is
// announced before decide() runs; the keys known so far go to newly authenticated endpoints after
// it.
KorviTask<void> KorviAtmManagerPrivate::decideForOwner(QString encryption, QString keyOwnerJid,
                                                       QList<QByteArray> keyIdsForAuthentication,
                                                       QList<QByteArray> keyIdsForDistrusting)
{
    auto *manager = q;
    const auto hasEmptyKey = [](const QList<QByteArray> &keyIds) {
        return std::any_of(keyIds.cbegin(), keyIds.cend(),
                           [](const QByteArray &keyId) { return keyId.isEmpty(); });
    };
    // One empty key id rejects the whole call, so a decision is never applied in part for this
    // reason. The returned task finishes normally and only the log tells of the refusal.
    if (keyOwnerJid.isEmpty() || hasEmptyKey(keyIdsForAuthentication)
        || hasEmptyKey(keyIdsForDistrusting)) {
        warn(u"Trust decisions need a key owner and key ids; nothing was changed."_s);
        co_return;
    }
    if (!manager->client()) {
        warn(u"Trust decisions need the manager to be registered with a client; nothing was changed."_s);
        co_return;
    }
    const auto ownJid = manager->client()->configuration().jidBare();

    // Taken before anything changes, so the lists below hold the state without the new decision.
    // Only explicit decisions are asked for; automatically assigned levels don't go into trust
    // messages.
    const auto snapshot = co_await manager
                              ->keys(encryption, TrustLevel::Authenticated | TrustLevel::ManuallyDistrusted)
                              .withContext(manager);
    auto owners = ownersOf(snapshot.value(TrustLevel::Authenticated),
                           snapshot.value(TrustLevel::ManuallyDistrusted));
    const auto ownKey = Korvi::Private::comparableJid(ownJid);
    // take() also removes the own account from `owners`, so the loops below run over contacts only
    // and the own keys can't be added twice.
    const auto ownKeys = owners.take(ownKey);
    const auto ownerKeys = Korvi::Private::isSameJid(keyOwnerJid, ownJid)
        ? ownKeys
        : owners.value(Korvi::Private::comparableJid(keyOwnerJid));

    // Only real changes are announced and applied. With A already authenticated and a request for
    // A and B, just B remains. A key that is now distrusted isn't in the authenticated list, so
    // authenticating it counts as a change.
    QList<QByteArray> changedAuthentications;
    for (const auto &keyId : std::as_const(keyIdsForAuthentication)) {
        if (!ownerKeys.authenticated.contains(keyId)) {
            changedAuthentications.append(keyId);
        }
    }
    QList<QByteArray> changedDistrusts;
    for (const auto &keyId : std::as_const(keyIdsForDistrusting)) {
        if (!ownerKeys.distrusted.contains(keyId)) {
            changedDistrusts.append(keyId);
        }
    }
    // Repeating a decision already stored ends here, without messages or writes.
    if (changedAuthentications.isEmpty() && changedDistrusts.isEmpty()) {
        co_return;
    }

    const auto changed = keyOwner(keyOwnerJid, changedAuthentications, changedDistrusts);
    Step step {keyIdsOf(keyOwnerJid, changedAuthentications), keyIdsOf(keyOwnerJid, changedDistrusts)};
    // Built from the snapshot, so it names the own keys decided earlier and not those in
    // `changed`.
    const auto own = keyOwner(ownJid, ownKeys.authenticated, ownKeys.distrusted);

    if (Korvi::Private::isSameJid(keyOwnerJid, ownJid)) {
        QList<QString> contacts;
        for (const auto &owner : std::as_const(owners)) {
            // sendTrustMessage() accepts only authenticated keys, so a contact without one has no
            // key that the message could go to.
            if (!owner.authenticated.isEmpty()) {
                contacts.append(owner.jid);
            }
        }
        for (const auto &contact : std::as_const(contacts)) {
            send(encryption, {changed}, contact);
        }
        // With carbons active, a message to a contact also reaches the own other endpoints as a
        // copy. A separate one is needed if carbons are off, or if there is no contact to write to
        // while an own authenticated key exists.
        if (!carbonsActive() || (contacts.isEmpty() && !ownKeys.authenticated.isEmpty())) {
            send(encryption, {changed}, ownJid);
        }

        co_await decide(encryption, stepsOf(std::move(step))).withContext(manager);

        // A newly authenticated own endpoint doesn't know the earlier decisions, so it gets them
        // now. This must follow decide(), since its key has to be authenticated to be accepted as
        // a recipient. Pure distrust adds no endpoint and sends nothing here.
        if (!changedAuthentications.isEmpty()) {
            QList<KorviTrustMessageKeyOwner> everything;
            for (const auto &owner : std::as_const(owners)) {
                everything.append(keyOwner(owner.jid, owner.authenticated, owner.distrusted));
            }
            if (hasKeys(own)) {
                everything.append(own);
            }
            if (!everything.isEmpty()) {
                send(encryption, everything, ownJid);
            }
        }
        co_return;
    }

    // The decision is about a contact, so the own endpoints learn of it, provided one of their
    // keys was already authenticated.
    if (!ownKeys.authenticated.isEmpty()) {
        send(encryption, {changed}, ownJid);
    }
    co_await decide(encryption, stepsOf(std::move(step))).withContext(manager);
    // Gives the contact's newly authenticated endpoint the own keys. If the own key A1 is
    // authenticated and the contact's key B is added, the own endpoints are told about B above and
    // the contact about A1 here, after B has become an accepted recipient.
    if (!changedAuthentications.isEmpty() && hasKeys(own)) {
        send(encryption, {own}, keyOwnerJid);
    }
}

void KorviAtmManagerPrivate::send(const QString &encryption,
                                  const QList<KorviTrustMessageKeyOwner> &keyOwners,
                                  const QString &recipientJid)
{
    // Sending goes on in the background; only a failure is looked at.
    reportSending(q->sendTrustMessage(encryption, keyOwners, recipientJid), recipientJid);
}

// Owns the sending task through its by-value parameter, which keeps it alive in the coroutine
// frame until the result is there. The returned task can therefore be dropped, as send() does.
KorviTask<void> KorviAtmManagerPrivate::reportSending(KorviTask<Korvi::SendResult> sending,
                                                      QString recipientJid)
{
    auto *manager = q;
    sending.withContext(manager);
    const auto result = co_await sending;
    if (const auto *error = std::get_if<KorviError>(&result)) {
        Q_EMIT manager->logMessage(KorviLogger::WarningMessage,
                                   u"Could not send a trust message to '"_s + recipientJid
                                       + u"': "_s + error->description);
    }
}

bool KorviAtmManagerPrivate::carbonsActive() const
{
    auto *client = q->client();
    // If the newer manager is registered, its answer is final, even when it says no; the older one
    // is asked only in its absence.
    if (auto *carbons = client->findExtension<KorviCarbonManagerV2>()) {
        return carbons->enabled().value();
    }
    if (auto *carbons = client->findExtension<KorviCarbonManager>()) {
        return carbons->carbonsEnabled();
    }
    return false;
}

// The base class and the private class get the same storage, so levels set through the inherited
// methods and decisions postponed through `storage` end up in one place.
KorviAtmManager::KorviAtmManager(KorviAtmTrustStorage *trustStorage)
    : KorviTrustManager(trustStorage)
    , d(std::make_unique<KorviAtmManagerPrivate>(this, trustStorage))
{ }

// Defined here because the deletion through the unique_ptr needs the complete
// KorviAtmManagerPrivate.
KorviAtmManager::~KorviAtmManager() = default;

KorviTask<void> KorviAtmManager::makeTrustDecisions(const QString &encryption,
                                                    const QString &keyOwnerJid,
                                                    const QList<QByteArray> &keyIdsForAuthentication,
                                                    const QList<QByteArray> &keyIdsForDistrusting)
{
    return d->decideForOwner(encryption, keyOwnerJid, keyIdsForAuthentication, keyIdsForDistrusting);
}

// The same demotion that decide() makes under the AuthenticatedOnlyAfterFirst policy, here for
// owners chosen by the caller and without looking at the policy.
KorviTask<void> KorviAtmManager::distrustAutomaticallyTrustedKeys(const QString &encryption,
                                                                  const QList<QString> &keyOwnerJids)
{
    return setTrustLevel(encryption, keyOwnerJids, TrustLevel::AutomaticallyTrusted,
                         TrustLevel::AutomaticallyDistrusted);
}

// A message without a trust element gives a finished task, so callers can pass in whatever
// arrives.
KorviTask<void> KorviAtmManager::handleMessage(const KorviMessage &message)
{
    auto element = message.trustMessageElement();
    if (!element) {
        return Korvi::Private::finishedTask();
    }
    return d->handle(message.from(), message.e2eeMetadata(), std::move(*element));
}

KorviTask<void> KorviAtmManager::makePostponedTrustDecisions(const QString &encryption,
                                                             const QList<QByteArray> &senderKeyIds)
{
    return d->postponed(encryption, senderKeyIds);
}

void KorviAtmManager::onRegistered(KorviClient *client)
{
    // The task is dropped, so a message is handled in the background and a second one can arrive
    // while the first still waits for the storage. The connection is kept for onUnregistered() to
    // end exactly this one.
    d->messageConnection = connect(client, &KorviClient::messageReceived, this,
                                   [this](const KorviMessage &message) { handleMessage(message); });
}

void KorviAtmManager::onUnregistered(KorviClient *)
{
    disconnect(d->messageConnection);
}

// Unlike the overload for a single owner, this one only changes stored levels and follows
// postponed decisions: it sends no trust messages and doesn't filter out keys already at the
// wanted level.
KorviTask<void> KorviAtmManager::makeTrustDecisions(const QString &encryption,
                                                    const QMultiHash<QString, QByteArray> &keyIdsForAuthentication,
                                                    const QMultiHash<QString, QByteArray> &keyIdsForDistrusting)
{
    return d->decide(encryption, KorviAtmManagerPrivate::stepsOf({keyIdsForAuthentication,
                                                                 keyIdsForDistrusting}));
}

KorviTask<Korvi::SendResult>
KorviAtmManager::sendTrustMessage(const QString &encryption,
                                  const QList<KorviTrustMessageKeyOwner> &keyOwners,
                                  const QString &recipientJid)
{
    // Reports the missing client as a send error in a finished task instead of failing, so
    // reportSending() logs it like any other failure.
    if (!client()) {
        return Korvi::Private::makeReadyTask(Korvi::SendResult(
            KorviError {u"The trust manager is not registered with a client."_s,
                        Korvi::SendError::Disconnected}));
    }
    KorviTrustMessageElement element;
    element.setUsage(AtmUsage.toString());
    element.setEncryption(encryption);
    element.setKeyOwners(keyOwners);

    KorviMessage message;
    message.setTo(recipientJid);
    message.setTrustMessageElement(element);

    KorviSendStanzaParams params;
    // Restricts the recipient keys to authenticated ones. This is why decideForOwner() picks
    // contacts by their authenticated keys and waits for decide() before writing to a newly
    // authenticated endpoint.
    params.setAcceptedTrustLevels(TrustLevel::Authenticated);
    return client()->sendSensitive(std::move(message), params);
}
