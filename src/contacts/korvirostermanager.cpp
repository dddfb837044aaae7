// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvirostermanager.h"

#include "korvic2sstreammanager_p.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviiq.h"
#include "korvilifeguard_p.h"
#include "korvimovedmanager.h"
#include "korvioutgoingclient.h"
#include "korvirosteraccountdata_p.h"
#include "korvirostermemorystorage.h"
#include "korviutils.h"
#include "korviutils_p.h"

#include <QDomElement>

using Item = KorviRosterIq::Item;
using Korvi::Private::comparableJid;
using Korvi::Private::isSameJid;
using Korvi::Private::LifeGuard;
using Korvi::Private::makeReadyTask;

// Keeps the contact list and the last presences of an account and turns roster and subscription
// traffic into signals. On a new session the stored roster is loaded first and supplies the
// version for the server request, whose answer may replace it. After that, pushes reach
// applyPush() through handleStanza(). The editing methods only send roster sets and leave
// `entries` alone, so an edit shows up when the server pushes it back. The synchronisation, the
// pushes and the getters share the maps, the version and the storage in this private class. Slots
// may delete the manager, so code that goes on after a signal checks a LifeGuard first.
class KorviRosterManagerPrivate
{
public:
    explicit KorviRosterManagerPrivate(KorviRosterManager *q, KorviClient *client)
        : q(q)
        , client(client)
    { }

    // Creates the fallback on first use, so after setStorage() with a null pointer the next
    // operation gets a fresh memory storage. The pointer stays owned here and dangles once
    // setStorage() replaces the storage.
    KorviRosterStorage *ensureStorage()
    {
        if (!storage) {
            storage = std::make_unique<KorviRosterMemoryStorage>();
        }
        return storage.get();
    }

    // A template because the stored roster comes as a std::vector and the server's in the
    // container its IQ returns. Items whose bare JIDs compare equal share a key, and insert()
    // overwrites: of two items for one contact the later one stays.
    template<typename Items> void replaceEntries(const Items &items)
    {
        entries.clear();
        for (const auto &item : items) {
            entries.insert(comparableJid(item.bareJid()), item);
        }
    }

    // A roster IQ of type set holding one item.
    static KorviRosterIq rosterSet(const Item &item)
    {
        KorviRosterIq iq;
        iq.setType(KorviIq::Set);
        iq.addItem(item);
        return iq;
    }
    static Item newItem(const QString &bareJid, const QString &name, const QSet<QString> &groups)
    {
        Item item;
        item.setBareJid(bareJid);
        item.setName(name);
        item.setGroups(groups);
        return item;
    }
    // A roster set has no delete operation of its own: the contact is named and its subscription
    // set to "remove". Name and groups play no part.
    static Item removal(const QString &bareJid)
    {
        Item item;
        item.setBareJid(bareJid);
        item.setSubscriptionType(Item::Remove);
        return item;
    }
    // The entry to send back changed; a pending "ask" is the server's to set.
    std::optional<Item> editableEntry(const QString &bareJid) const
    {
        const auto found = entries.constFind(comparableJid(bareJid));
        if (found == entries.cend()) {
            return std::nullopt;
        }
        // A copy, so that the edit stays out of `entries` until the server confirms it with a
        // push.
        auto item = *found;
        item.setSubscriptionStatus({});
        return item;
    }

    // Uses `to` as given. subscribe() and unsubscribe() strip the resource before calling; the
    // answers to a request do not.
    bool sendPresence(KorviPresence::Type type, const QString &to, const QString &reason)
    {
        KorviPresence presence(type);
        presence.setTo(to);
        presence.setStatusText(reason);
        return client->sendPacket(presence);
    }
    // Strips the resource itself, unlike sendPresence(), so callers may pass a full JID.
    KorviTask<Korvi::SendResult> sendSensitivePresence(KorviPresence::Type type,
                                                       const QString &bareJid,
                                                       const QString &reason)
    {
        KorviPresence presence(type);
        presence.setTo(KorviUtils::jidToBareJid(bareJid));
        presence.setStatusText(reason);
        return client->sendSensitive(std::move(presence));
    }

    bool isOwnAccount(const QString &from) const
    {
        return from.isEmpty() || isSameJid(from, client->configuration().jidBare());
    }
    void applyPush(const KorviRosterIq &push);
    void handleSubscriptionRequest(const QString &bareJid, const KorviPresence &presence);
    // Static: the manager may be gone by the time the account-moving manager has verified.
    static KorviTask<void> reportVerifiedRequest(KorviRosterManager *q,
                                                 KorviTask<KorviPresence> task, QString bareJid);

    // Not owned: the manager owns this object through its `d`.
    KorviRosterManager *q;
    KorviClient *client;
    // Both keyed by the comparable bare JID (comparableJid()): the application may name a
    // contact in another spelling than the server's.
    QMap<QString, Item> entries;
    // The inner key is the resource, empty for a presence sent from the bare JID. An inner map
    // that becomes empty is removed, so a contact listed here has at least one available resource.
    QMap<QString, QMap<QString, KorviPresence>> presences;
    // Reset when a synchronisation has loaded the stored roster and by clearCache(), but not by a
    // disconnect.
    bool isRosterReceived = false;
    // The version requestRoster() sends. It has to match `entries`: a version newer than the
    // contacts held would make the server leave out changes.
    QString rosterVersion;
    // Null until ensureStorage() is first called or the application sets one, so go through
    // ensureStorage() to use it.
    std::unique_ptr<KorviRosterStorage> storage;
};

KorviRosterManager::KorviRosterManager(KorviClient *client)
    : d(std::make_unique<KorviRosterManagerPrivate>(this, client))
{
    connect(client, &KorviClient::connected, this, &KorviRosterManager::_q_connected);
    connect(client, &KorviClient::disconnected, this, &KorviRosterManager::_q_disconnected);
    connect(client, &KorviClient::presenceReceived, this,
            &KorviRosterManager::_q_presenceReceived);
    Korvi::Private::registerRosterExportElement();
}

// Defaulted here because the private class is incomplete in the header and std::unique_ptr needs
// the full type to delete it.
KorviRosterManager::~KorviRosterManager() = default;

void KorviRosterManager::onRegistered(KorviClient *client)
{
    Korvi::Private::registerRosterMigration(this, client);
}

void KorviRosterManager::onUnregistered(KorviClient *client)
{
    Korvi::Private::unregisterRosterMigration(client);
}

KorviRosterStorage *KorviRosterManager::storage() const
{
    return d->ensureStorage();
}

void KorviRosterManager::setStorage(std::unique_ptr<KorviRosterStorage> storage)
{
    d->storage = std::move(storage);
}

// Synchronisation

KorviTask<void> KorviRosterManager::initRosterFromCacheAndSync()
{
    // The load has to come before the request, which reads the version stored here. With version
    // "v7" loaded, an answer without a query keeps the loaded contacts and "v7"; an answer with a
    // query and version "v9" replaces the contacts, rewrites the storage and then sets "v9".
    auto load = d->ensureStorage()->load();
    // Bound to the manager because the code after the wait uses `d`. The other waits in this
    // method are bound for the same reason.
    load.withContext(this);
    const auto cache = co_await load;
    d->replaceEntries(cache.items);
    d->rosterVersion = cache.version;
    d->isRosterReceived = false;

    // Offline use ends here: the stored contacts can be read, isRosterReceived() stays false and
    // no signal is emitted.
    if (!d->client->isAuthenticated()) {
        co_return;
    }

    auto request = requestRoster();
    request.withContext(this);
    auto result = co_await request;
    auto *answer = std::get_if<KorviRosterIq>(&result);
    // On an error the stored contacts and their version stay, and the next synchronisation can ask
    // again from there.
    if (!answer) {
        co_return;
    }
    if (answer->hasQuery()) {
        // The full roster; without a query the stored version is current.
        const auto items = answer->items();
        d->replaceEntries(items);
        const auto version = answer->version();
        auto write =
            d->ensureStorage()->replaceAll(version, std::vector<Item>(items.cbegin(), items.cend()));
        write.withContext(this);
        co_await write;
        d->rosterVersion = version;
    }
    // Set before the signal, so that a slot asking isRosterReceived() gets true.
    d->isRosterReceived = true;
    Q_EMIT rosterReceived();
}

KorviTask<KorviRosterManager::RosterResult> KorviRosterManager::requestRoster()
{
    KorviRosterIq iq;
    iq.setType(KorviIq::Get);
    iq.setFrom(d->client->configuration().jid());
    // Always with "ver", empty when no version is known, to ask for versioning.
    iq.setVersion(d->rosterVersion);
    iq.setMixAnnotate(true);
    // Not bound to the manager: nothing here touches it after sending.
    auto task = d->client->sendIq(std::move(iq));
    auto result = co_await task;
    // The error becomes the other alternative of RosterResult. Past this point the result holds
    // the element, so std::get below cannot throw.
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    KorviRosterIq answer;
    answer.parse(std::get<QDomElement>(result));
    co_return answer;
}

bool KorviRosterManager::isRosterReceived() const
{
    return d->isRosterReceived;
}

KorviTask<void> KorviRosterManager::clearCache()
{
    // The state in memory goes before the storage is awaited. No itemRemoved() or
    // presenceChanged() is emitted, so a view of the roster has to refresh itself.
    d->entries.clear();
    d->presences.clear();
    d->isRosterReceived = false;
    d->rosterVersion = QString();
    auto task = d->ensureStorage()->clear();
    task.withContext(this);
    co_await task;
}

QStringList KorviRosterManager::getRosterBareJids() const
{
    QStringList bareJids;
    bareJids.reserve(d->entries.size());
    // The map is ordered by the comparable JID, which sets the order of the result; the strings
    // returned are the spellings held in the items.
    for (const auto &item : std::as_const(d->entries)) {
        bareJids.append(item.bareJid());
    }
    return bareJids;
}

KorviRosterIq::Item KorviRosterManager::getRosterEntry(const QString &bareJid) const
{
    return d->entries.value(comparableJid(bareJid));
}

// Pushes

bool KorviRosterManager::handleStanza(const QDomElement &element)
{
    // Returning false leaves the stanza to the client. This covers other elements, other IQs and
    // roster IQs from a foreign sender.
    if (element.tagName() != u"iq" || !KorviRosterIq::isRosterIq(element)
        || !d->isOwnAccount(element.attribute(QStringLiteral("from")))) {
        return false;
    }
    KorviRosterIq iq;
    iq.parse(element);
    switch (iq.type()) {
    case KorviIq::Set:
        d->applyPush(iq);
        return true;
    case KorviIq::Get:
        // Not a push: the client answers it with an error.
        return false;
    case KorviIq::Result:
    case KorviIq::Error:
        // Consumed without being applied. The answer that changes the roster is the one
        // requestRoster() gets from its own task.
        return true;
    }
    return false;
}

void KorviRosterManagerPrivate::applyPush(const KorviRosterIq &push)
{
    // The acknowledgement repeats the id of the push so that the server can match it. It goes out
    // before any signal, so a slot that deletes the manager cannot prevent it.
    KorviIq answer(KorviIq::Result);
    answer.setId(push.id());
    client->send(std::move(answer));

    const auto version = push.version();
    const auto items = push.items();
    // A slot may delete the manager at any item: the version is the push's from the start.
    rosterVersion = version;
    // Tells whether the manager still exists. A slot that deletes it destroys this object too, so
    // after each signal the guard is checked before a member is touched.
    const LifeGuard alive(q);
    for (const auto &item : items) {
        const auto bareJid = item.bareJid();
        const auto key = comparableJid(bareJid);
        // The storage writes are not awaited: the roster and the signals change at once.
        if (item.subscriptionType() == Item::Remove) {
            // Removing a contact that is not held writes nothing to the storage and emits nothing.
            if (entries.remove(key) > 0) {
                ensureStorage()->removeItem(version, bareJid);
                Q_EMIT q->itemRemoved(bareJid);
                if (!alive) {
                    return;
                }
            }
            continue;
        }
        // Has to be read before the insert, after which the key is always present and a new
        // contact would be reported as changed. The signal comes last, so a slot calling
        // getRosterEntry() sees the new item.
        const bool known = entries.contains(key);
        entries.insert(key, item);
        ensureStorage()->upsertItem(version, item);
        if (known) {
            Q_EMIT q->itemChanged(bareJid);
        } else {
            Q_EMIT q->itemAdded(bareJid);
        }
        if (!alive) {
            return;
        }
    }
}

// Editing

KorviTask<Korvi::EmptyResult> KorviRosterManager::addRosterItem(const QString &bareJid,
                                                               const QString &name,
                                                               const QSet<QString> &groups)
{
    return d->client->sendGenericIq(d->rosterSet(d->newItem(bareJid, name, groups)));
}

// No lookup first, unlike renaming: a contact that is not in the roster is still sent, and the
// server decides the answer.
KorviTask<Korvi::EmptyResult> KorviRosterManager::removeRosterItem(const QString &bareJid)
{
    return d->client->sendGenericIq(d->rosterSet(d->removal(bareJid)));
}

namespace {

// An already finished task, so callers handle this failure the same way as one reported by the
// server, though no IQ was sent.
KorviTask<Korvi::EmptyResult> notInRoster()
{
    return makeReadyTask(Korvi::EmptyResult(KorviError {
        QStringLiteral("The roster doesn't contain this user."), {}}));
}

} // namespace

KorviTask<Korvi::EmptyResult> KorviRosterManager::renameRosterItem(const QString &bareJid,
                                                                  const QString &name)
{
    // A roster set replaces the contact's name and groups together, so the edit starts from the
    // stored item. Renaming a contact in the group "Friends" sends the new name along with
    // "Friends"; a fresh item would drop the group.
    auto item = d->editableEntry(bareJid);
    if (!item) {
        return notInRoster();
    }
    item->setName(name);
    return d->client->sendGenericIq(d->rosterSet(*item));
}

KorviTask<Korvi::EmptyResult> KorviRosterManager::updateRosterGroups(const QString &bareJid,
                                                                    const QSet<QString> &groups)
{
    auto item = d->editableEntry(bareJid);
    if (!item) {
        return notInRoster();
    }
    // The set given is the complete new one, not an addition: a contact in "Friends" updated with
    // "Work" ends up in "Work" alone, with its name kept.
    item->setGroups(groups);
    return d->client->sendGenericIq(d->rosterSet(*item));
}

// Sends the same item as addRosterItem(), but a refusal by the server is not reported to the
// caller.
bool KorviRosterManager::addItem(const QString &bareJid, const QString &name,
                                 const QSet<QString> &groups)
{
    return d->client->sendPacket(d->rosterSet(d->newItem(bareJid, name, groups)));
}

bool KorviRosterManager::removeItem(const QString &bareJid)
{
    return d->client->sendPacket(d->rosterSet(d->removal(bareJid)));
}

bool KorviRosterManager::renameItem(const QString &bareJid, const QString &name)
{
    auto item = d->editableEntry(bareJid);
    if (!item) {
        // False therefore has two meanings: the contact is unknown, or the packet was not written.
        return false;
    }
    item->setName(name);
    return d->client->sendPacket(d->rosterSet(*item));
}

// Presences and subscriptions

QStringList KorviRosterManager::getResources(const QString &bareJid) const
{
    // value() leaves the map as it is for an unknown contact, where operator[] would add an empty
    // entry even from this const method.
    return d->presences.value(comparableJid(bareJid)).keys();
}

QMap<QString, KorviPresence> KorviRosterManager::getAllPresencesForBareJid(const QString &bareJid) const
{
    return d->presences.value(comparableJid(bareJid));
}

KorviPresence KorviRosterManager::getPresence(const QString &bareJid,
                                              const QString &resource) const
{
    return d->presences.value(comparableJid(bareJid))
        .value(resource, KorviPresence(KorviPresence::Unavailable));
}

bool KorviRosterManager::acceptSubscription(const QString &bareJid, const QString &reason)
{
    return d->sendPresence(KorviPresence::Subscribed, bareJid, reason);
}

bool KorviRosterManager::refuseSubscription(const QString &bareJid, const QString &reason)
{
    return d->sendPresence(KorviPresence::Unsubscribed, bareJid, reason);
}

bool KorviRosterManager::subscribe(const QString &bareJid, const QString &reason)
{
    return d->sendPresence(KorviPresence::Subscribe, KorviUtils::jidToBareJid(bareJid), reason);
}

bool KorviRosterManager::unsubscribe(const QString &bareJid, const QString &reason)
{
    return d->sendPresence(KorviPresence::Unsubscribe, KorviUtils::jidToBareJid(bareJid), reason);
}

KorviTask<Korvi::SendResult> KorviRosterManager::subscribeTo(const QString &bareJid,
                                                             const QString &reason)
{
    return d->sendSensitivePresence(KorviPresence::Subscribe, bareJid, reason);
}

KorviTask<Korvi::SendResult> KorviRosterManager::unsubscribeFrom(const QString &bareJid,
                                                                 const QString &reason)
{
    return d->sendSensitivePresence(KorviPresence::Unsubscribe, bareJid, reason);
}

void KorviRosterManager::_q_connected()
{
    // A resumed stream kept the roster, its pushes and the presences, which the server does not
    // send again.
    if (d->client->streamManagementState() == KorviClient::StreamManagementResumed) {
        return;
    }
    // A new session: the server sends every presence anew.
    d->presences.clear();
    // The returned task is dropped and the synchronisation runs on by itself; rosterReceived()
    // tells of its success.
    initRosterFromCacheAndSync();
}

void KorviRosterManager::_q_disconnected()
{
    // While the session can still be resumed, the contacts are as they were.
    if (!d->client->stream()->c2sStreamManager().canResume) {
        // The contacts stay readable while offline. No presenceChanged() is emitted for the
        // presences dropped here.
        d->presences.clear();
    }
}

void KorviRosterManager::_q_presenceReceived(const KorviPresence &presence)
{
    const auto bareJid = KorviUtils::jidToBareJid(presence.from());
    // Without a sender there is no contact to file the presence under.
    if (bareJid.isEmpty()) {
        return;
    }
    const auto resource = KorviUtils::jidToResource(presence.from());
    switch (presence.type()) {
    case KorviPresence::Available:
        d->presences[comparableJid(bareJid)].insert(resource, presence);
        Q_EMIT presenceChanged(bareJid, resource);
        break;
    case KorviPresence::Unavailable:
        // find() avoids creating an entry for a sender with no stored presence. If "phone" and
        // "laptop" are stored, the first to leave removes only its resource and the second removes
        // the contact's entry too.
        if (auto found = d->presences.find(comparableJid(bareJid)); found != d->presences.end()) {
            found->remove(resource);
            if (found->isEmpty()) {
                d->presences.erase(found);
            }
        }
        // Emitted even when nothing was stored for the resource.
        Q_EMIT presenceChanged(bareJid, resource);
        break;
    case KorviPresence::Subscribe:
        d->handleSubscriptionRequest(bareJid, presence);
        break;
    default:
        break;
    }
}

void KorviRosterManagerPrivate::handleSubscriptionRequest(const QString &bareJid,
                                                          const KorviPresence &presence)
{
    // With automatic acceptance the request is approved and answered with a request in return, and
    // the application gets neither subscription signal.
    if (client->configuration().autoAcceptSubscriptions()) {
        q->acceptSubscription(bareJid);
        q->subscribe(bareJid);
        return;
    }
    // An old JID reaches the application only once it has been verified.
    if (auto *moved = client->findExtension<KorviMovedManager>();
        moved && !presence.oldJid().isEmpty()) {
        reportVerifiedRequest(q, moved->processSubscriptionRequest(presence), bareJid);
        return;
    }
    // Reached when there is no old JID or nobody to verify it, so the copy handed to the
    // application has the field cleared.
    auto request = presence;
    request.setOldJid({});
    const LifeGuard alive(q);
    Q_EMIT q->subscriptionReceived(bareJid);
    if (!alive) {
        return;
    }
    Q_EMIT q->subscriptionRequestReceived(bareJid, request);
}

KorviTask<void> KorviRosterManagerPrivate::reportVerifiedRequest(KorviRosterManager *q,
                                                                 KorviTask<KorviPresence> task,
                                                                 QString bareJid)
{
    // The verification may take time; binding the task to the manager keeps the code below from
    // using a deleted `q`. The task and the JID are taken by value because the caller's variables
    // are gone by then.
    task.withContext(q);
    const auto request = co_await task;
    const LifeGuard alive(q);
    Q_EMIT q->subscriptionReceived(bareJid);
    if (!alive) {
        co_return;
    }
    Q_EMIT q->subscriptionRequestReceived(bareJid, request);
}
