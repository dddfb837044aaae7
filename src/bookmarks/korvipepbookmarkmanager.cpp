// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipepbookmarkmanager.h"

#include "korvibookmarks2conferenceitem_p.h"
#include "korviclient.h"
#include "korvilifeguard_p.h"
#include "korvipubsubevent.h"
#include "korvipubsubmanager.h"
#include "korvipubsubnodeconfig.h"
#include "korvistanza.h"
#include "korviutils_p.h"

#include <QHash>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::Bookmarks2ConferenceItem;
using Korvi::Private::LifeGuard;
using EventType = KorviPubSubEventBase::EventType;

namespace {

// Keeps a local copy of the account's bookmark list in step with the server's node. The whole list
// is fetched when a new session starts; after that it follows two paths, the answers to the own
// publish and retract requests and the notifications the server pushes. A change made here is
// recorded before its request is sent, so that the first of the two to arrive applies it and the
// other is recognised and dropped. While the list is unknown, neither path touches it. Signals go
// out after the list has been updated, so a slot reads the new state.
const auto BookmarksNode = u"urn:xmpp:bookmarks:1"_s;

// The node holds one item per room. It therefore has to persist its items and keep as many as the
// server permits: with a low limit, storing a new room would push out an older one. The last item
// need not be pushed at login, because onConnected fetches the whole list.
KorviPubSubPublishOptions publishOptions()
{
    KorviPubSubPublishOptions options;
    options.setPersistItems(true);
    options.setMaxItems(KorviPubSubNodeConfig::Max());
    options.setSendLastItem(KorviPubSubNodeConfig::SendLastItemType::Never);
    options.setAccessModel(KorviPubSubNodeConfig::AccessModel::Allowlist);
    return options;
}

// The JID serves as the item id, so publishing a room that already has a bookmark replaces its
// item on the server instead of adding a second one.
Bookmarks2ConferenceItem itemOf(const KorviMucBookmark &bookmark)
{
    Bookmarks2ConferenceItem item;
    item.setId(bookmark.jid());
    // The values are matched by position, so their order must follow the order of the members in
    // the conference type.
    item.conference = {bookmark.autojoin(), bookmark.name(), bookmark.nick(), bookmark.password(),
                       bookmark.extraElements()};
    return item;
}

// The inverse of itemOf: the item id becomes the room's JID. The conference data is moved out, so
// a caller hands over an item it no longer needs.
KorviMucBookmark bookmarkOf(Bookmarks2ConferenceItem &&item)
{
    return KorviMucBookmark(item.id(), std::move(item.conference));
}

// An account that never stored a bookmark has no node yet: its list is known and empty.
bool isMissingNode(const KorviError &error)
{
    // An error that carries no stanza error is not an answer about the node, so it counts as a
    // real failure.
    const auto stanzaError = error.value<KorviStanza::Error>();
    return stanzaError && stanzaError->condition() == KorviStanza::Error::ItemNotFound;
}

// Whether a notified bookmark is the one we published (other clients may change it meanwhile).
bool sameContent(const KorviMucBookmark &a, const KorviMucBookmark &b)
{
    // The extra elements take no part in the comparison; a difference in them alone still counts
    // as the own bookmark.
    return a.jid() == b.jid() && a.autojoin() == b.autojoin() && a.name() == b.name()
        && a.nick() == b.nick() && a.password() == b.password();
}

} // namespace

// Holds the list and the record of own changes under way. applyPublished and applyRetracted
// dereference the list without a check, so their callers first make sure that it is known.
class KorviPepBookmarkManagerPrivate
{
public:
    // A change this manager asked for. Its answer and its notification may come in either order;
    // whichever comes first applies it, the other is then passed over.
    struct OwnChange
    {
        // Finds the record again after the request's suspension; an iterator would not do, since
        // other changes may be added or erased meanwhile.
        quint64 id;
        // For a retraction only the JID of the bookmark is filled in.
        bool retraction;
        KorviMucBookmark bookmark;
        // The answer came first and applied the change; its notification is still to come.
        bool applied = false;
        // The notification came first and applied the change; the answer is still to come.
        bool notified = false;
    };

    KorviPepBookmarkManager *q;
    // No value means unknown, which is different from a known list without entries.
    std::optional<QList<KorviMucBookmark>> bookmarks;
    // A record leaves when the second of its two messages arrives, when the request fails, or when
    // the answer finds the list unknown. Records already applied by their answer are also cleared
    // when a new session starts.
    QList<OwnChange> ownChanges;
    quint64 nextChangeId = 0;

    KorviPubSubManager *pubSubManager() const;
    quint64 addOwnChange(bool retraction, const KorviMucBookmark &bookmark);
    void answerArrived(quint64 changeId, bool succeeded);
    bool passOverNotified(bool retraction, const KorviMucBookmark &bookmark);
    void applyPublished(const QList<KorviMucBookmark> &published);
    QList<QString> applyRetracted(const QList<QString> &jids);
};

// qFatal ends the process, so the returned pointer is not null and the callers use it unchecked.
KorviPubSubManager *KorviPepBookmarkManagerPrivate::pubSubManager() const
{
    auto *client = q->client();
    if (!client) {
        qFatal("PepBookmarkManager: Not registered.");
    }
    auto *manager = client->findExtension<KorviPubSubManager>();
    if (!manager) {
        qFatal("PepBookmarkManager: Missing required PubSubManager.");
    }
    return manager;
}

// Has to run before the request is sent, so that a notification overtaking the answer already
// finds the record. The id goes back to answerArrived.
quint64 KorviPepBookmarkManagerPrivate::addOwnChange(bool retraction,
                                                     const KorviMucBookmark &bookmark)
{
    const auto id = nextChangeId++;
    ownChanges.append({id, retraction, bookmark});
    return id;
}

void KorviPepBookmarkManagerPrivate::answerArrived(quint64 changeId, bool succeeded)
{
    const auto it
        = std::find_if(ownChanges.begin(), ownChanges.end(),
                       [changeId](const OwnChange &change) { return change.id == changeId; });
    if (it == ownChanges.end()) {
        return;
    }
    // Three cases leave nothing to apply: the request failed, the notification has already applied
    // the change, or the list is unknown and a later fetch has to fill it.
    if (!succeeded || it->notified || !bookmarks) {
        ownChanges.erase(it);
        return;
    }
    it->applied = true;
    // A copy, because the signals below run application code. A slot that starts another change
    // appends to ownChanges, which can invalidate the iterator.
    const auto change = *it;
    if (change.retraction) {
        const auto removed = applyRetracted({change.bookmark.jid()});
        if (!removed.isEmpty()) {
            Q_EMIT q->bookmarksRemoved(removed);
        }
    } else {
        applyPublished({change.bookmark});
    }
}

// True means the item is already in the list and must be dropped. Answer first: the record is
// marked applied, and the notification erases it here and returns true. Notification first: the
// record is marked notified and false is returned, so the caller applies the item and the later
// answer only erases the record.
bool KorviPepBookmarkManagerPrivate::passOverNotified(bool retraction,
                                                      const KorviMucBookmark &bookmark)
{
    const auto it = std::find_if(ownChanges.begin(), ownChanges.end(), [&](const OwnChange &own) {
        // Records that already had their notification are skipped. With two equal changes under
        // way, the first notification marks the first record and the second one falls to the
        // second record.
        return own.retraction == retraction && !own.notified
            && (retraction ? own.bookmark.jid() == bookmark.jid()
                           : sameContent(own.bookmark, bookmark));
    });
    if (it == ownChanges.end()) {
        return false;
    }
    if (it->applied) {
        ownChanges.erase(it);
        return true;
    }
    it->notified = true;
    return false;
}

// Events and lists can be as long as a stanza allows: entries are found through an index, not
// by a search per item.
void KorviPepBookmarkManagerPrivate::applyPublished(const QList<KorviMucBookmark> &published)
{
    auto &list = *bookmarks;
    QHash<QString, qsizetype> positions;
    positions.reserve(list.size());
    for (qsizetype i = 0; i < list.size(); ++i) {
        // The first entry of a JID is the one that changes.
        if (!positions.contains(list[i].jid())) {
            positions.insert(list[i].jid(), i);
        }
    }
    QList<KorviPepBookmarkManager::BookmarkChange> changes;
    QList<KorviMucBookmark> added;
    for (const auto &bookmark : published) {
        if (const auto position = positions.constFind(bookmark.jid());
            position != positions.cend()) {
            // The old entry is copied into the change before the next line overwrites it.
            changes.append({list.at(*position), bookmark});
            list[*position] = bookmark;
        } else {
            // The size before appending is the index the new entry will get. With three entries
            // the new JID gets position 3, so a repetition of it in the same batch replaces that
            // entry and is reported as a change.
            positions.insert(bookmark.jid(), list.size());
            list.append(bookmark);
            added.append(bookmark);
        }
    }
    if (!changes.isEmpty()) {
        // A slot may delete the manager and this object with it; q must not be read after that.
        const LifeGuard alive(q);
        Q_EMIT q->bookmarksChanged(changes);
        if (!alive) {
            return;
        }
    }
    if (!added.isEmpty()) {
        Q_EMIT q->bookmarksAdded(added);
    }
}

// Each id removes the first entry with that JID that an earlier id did not remove.
QList<QString> KorviPepBookmarkManagerPrivate::applyRetracted(const QList<QString> &jids)
{
    auto &list = *bookmarks;
    // Entries are counted because a list may hold a JID more than once. For the list A, B, A and
    // the ids A, A, A, C, two entries of A go and the result is A, A; the third A and the unknown
    // C are ignored.
    QHash<QString, qsizetype> present;
    for (const auto &bookmark : std::as_const(list)) {
        ++present[bookmark.jid()];
    }
    QHash<QString, qsizetype> toRemove;
    QList<QString> removed;
    for (const auto &jid : jids) {
        if (auto count = present.find(jid); count != present.end() && *count > 0) {
            --*count;
            ++toRemove[jid];
            removed.append(jid);
        }
    }
    if (!removed.isEmpty()) {
        // The entries are visited from the front, so the counts are used up by the first entries
        // of each JID and later ones stay.
        list.removeIf([&toRemove](const KorviMucBookmark &bookmark) {
            const auto count = toRemove.find(bookmark.jid());
            if (count == toRemove.end() || *count == 0) {
                return false;
            }
            --*count;
            return true;
        });
    }
    return removed;
}

// Registering the types lets the signals carry their arguments through queued connections.
KorviPepBookmarkManager::KorviPepBookmarkManager()
    : d(std::make_unique<KorviPepBookmarkManagerPrivate>())
{
    d->q = this;
    qRegisterMetaType<KorviMucBookmark>("KorviMucBookmark");
    qRegisterMetaType<QList<KorviMucBookmark>>();
    qRegisterMetaType<BookmarkChange>("KorviPepBookmarkManager::BookmarkChange");
    qRegisterMetaType<QList<BookmarkChange>>();
}

KorviPepBookmarkManager::~KorviPepBookmarkManager() = default;

const std::optional<QList<KorviMucBookmark>> &KorviPepBookmarkManager::bookmarks() const
{
    return d->bookmarks;
}

KorviTask<KorviPepBookmarkManager::Result>
KorviPepBookmarkManager::setBookmark(KorviMucBookmark &&bookmark)
{
    // Taken before the first suspension: the argument does not outlive it.
    const KorviMucBookmark own = std::move(bookmark);
    auto *pubSub = d->pubSubManager();
    // Recorded before the request goes out, since the notification may arrive while this coroutine
    // is suspended.
    const auto changeId = d->addOwnChange(false, own);
    auto result
        = co_await pubSub->publishItem(QString(), BookmarksNode, itemOf(own), publishOptions())
              .withContext(this);
    if (auto *error = std::get_if<KorviError>(&result)) {
        d->answerArrived(changeId, false);
        co_return std::move(*error);
    }
    d->answerArrived(changeId, true);
    co_return Korvi::Success();
}

KorviTask<KorviPepBookmarkManager::Result>
KorviPepBookmarkManager::removeBookmark(const QString &jid)
{
    // A bookmark with just the JID is enough, as retractions are matched by JID. It lives in the
    // coroutine frame, whereas the reference parameter may not outlive a suspension.
    KorviMucBookmark removed;
    removed.setJid(jid);
    auto *pubSub = d->pubSubManager();
    const auto changeId = d->addOwnChange(true, removed);
    auto result
        = co_await pubSub->retractAccountItem(BookmarksNode, removed.jid(), true).withContext(this);
    if (auto *error = std::get_if<KorviError>(&result)) {
        d->answerArrived(changeId, false);
        co_return std::move(*error);
    }
    d->answerArrived(changeId, true);
    co_return Korvi::Success();
}

QList<QString> KorviPepBookmarkManager::discoveryFeatures() const
{
    return {BookmarksNode + u"+notify"_s};
}

bool KorviPepBookmarkManager::handlePubSubEvent(const QDomElement &element,
                                                const QString &pubSubService,
                                                const QString &nodeName)
{
    // Without a known list there is nothing to merge an event into. The service must be the own
    // bare JID: a node of the same name on another account must not change this list.
    if (!d->bookmarks || !client()
        || !Korvi::Private::isSameJid(pubSubService, client()->configuration().jidBare())
        || nodeName != BookmarksNode) {
        return false;
    }
    KorviPubSubEvent<Bookmarks2ConferenceItem> event(EventType::Items, {});
    event.parse(element);
    switch (event.eventType()) {
    case EventType::Items: {
        QList<KorviMucBookmark> published;
        for (auto item : event.items()) {
            auto bookmark = bookmarkOf(std::move(item));
            if (!d->passOverNotified(false, bookmark)) {
                published.append(std::move(bookmark));
            }
        }
        // When each item was an own change already applied, the list passed here is empty and no
        // signal follows.
        d->applyPublished(published);
        break;
    }
    case EventType::Retract: {
        QList<QString> retracted;
        bool passedOver = false;
        for (const auto &jid : event.retractIds()) {
            KorviMucBookmark bookmark;
            bookmark.setJid(jid);
            if (d->passOverNotified(true, bookmark)) {
                passedOver = true;
            } else {
                retracted.append(jid);
            }
        }
        const auto removed = d->applyRetracted(retracted);
        // A retraction that was only our own, reported with its answer, is not reported again.
        if (!removed.isEmpty() || !passedOver) {
            Q_EMIT bookmarksRemoved(removed);
        }
        break;
    }
    // Afterwards the list is known to be empty; it does not become unknown.
    case EventType::Delete:
    case EventType::Purge:
        d->bookmarks = QList<KorviMucBookmark>();
        Q_EMIT bookmarksReset();
        break;
    // Neither touches the items, but the event still counts as handled.
    case EventType::Configuration:
    case EventType::Subscription:
        break;
    }
    return true;
}

void KorviPepBookmarkManager::onRegistered(KorviClient *client)
{
    connect(client, &KorviClient::connected, this, &KorviPepBookmarkManager::onConnected);
}

void KorviPepBookmarkManager::onUnregistered(KorviClient *client)
{
    disconnect(client, nullptr, this, nullptr);
}

void KorviPepBookmarkManager::onConnected()
{
    // A resumed stream continues the old session including its undelivered stanzas, so the list is
    // still current.
    if (client()->streamManagementState() == KorviClient::StreamManagementResumed) {
        return;
    }
    // Notifications of the previous session that never came will not come any more.
    d->ownChanges.removeIf(
        [](const KorviPepBookmarkManagerPrivate::OwnChange &change) { return change.applied; });

    // The manager is passed as a parameter, not captured. Parameters are copied into the coroutine
    // frame, while captures would live in the lambda object, which is gone once this statement
    // ends.
    [](KorviPepBookmarkManager *q) -> KorviTask<void> {
        auto result = co_await q->d->pubSubManager()
                          ->requestItems<Bookmarks2ConferenceItem>(QString(), BookmarksNode)
                          .withContext(q);
        // A missing node passes this check and leaves `fetched` empty below, which makes the list
        // known and empty.
        if (auto *error = std::get_if<KorviError>(&result); error && !isMissingNode(*error)) {
            Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                                 u"Could not fetch bookmarks: "_s + error->description);
            // The list of the previous session can no longer be relied on. The signal is sent only
            // if there was a list to lose.
            if (q->d->bookmarks) {
                q->d->bookmarks.reset();
                Q_EMIT q->bookmarksReset();
            }
            co_return;
        }
        QList<KorviMucBookmark> fetched;
        if (auto *answer
            = std::get_if<KorviPubSubManager::Items<Bookmarks2ConferenceItem>>(&result)) {
            for (auto &item : answer->items) {
                fetched.append(bookmarkOf(std::move(item)));
            }
        }
        q->d->bookmarks = std::move(fetched);
        Q_EMIT q->bookmarksReset();
    }(this);
}
