// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvibookmarkmanager.h"

#include "korvic2sstreammanager_p.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvioutgoingclient.h"
#include "korviprivatestorageiq.h"
#include "korviutils_p.h"

#include <QDomElement>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;

// Keeps the account's last known bookmarks and matches incoming answers to the two requests that
// can be outstanding, one fetch and one store. Connecting sends a fetch, and setBookmarks sends a
// store and sets its bookmarks aside; handleStanza compares the id of an incoming IQ with both
// and, on a result, updates the current set and signals it. An empty id means that no such request
// is waiting, so an answer, a deadline or a lost session ends a request by clearing its id. Each
// of the two has its own single-shot timer.
class KorviBookmarkManagerPrivate
{
public:
    // The manager is still being constructed here, but its QObject base is complete, so it can
    // already own the timers and be the context of their connections.
    explicit KorviBookmarkManagerPrivate(KorviBookmarkManager *q)
        : q(q)
        , fetchDeadline(new QTimer(q))
        , storeDeadline(new QTimer(q))
    {
        for (auto *timer : {fetchDeadline, storeDeadline}) {
            timer->setSingleShot(true);
        }
        // Clearing the id is what ends the request: a late answer then matches nothing in
        // handleStanza.
        QObject::connect(fetchDeadline, &QTimer::timeout, q, [this] {
            fetchId.clear();
            warning(u"The bookmarks could not be fetched: no answer in time."_s);
        });
        QObject::connect(storeDeadline, &QTimer::timeout, q, [this] {
            pendingId.clear();
            warning(u"The bookmarks could not be stored: no answer in time."_s);
        });
    }

    // A request ends as the client's tracked ones do: after the configuration's IQ deadline.
    void startDeadline(QTimer *timer)
    {
        const auto timeout = q->client()->configuration().iqRequestTimeout();
        // Without a positive timeout the request waits with no limit. The timer must still be
        // stopped, as it may be running for an earlier request that this one replaces.
        if (timeout > std::chrono::milliseconds::zero()) {
            timer->start(timeout);
        } else {
            timer->stop();
        }
    }
    // The requests of a session that ended for good are not answered any more.
    void dropRequests()
    {
        fetchId.clear();
        pendingId.clear();
        fetchDeadline->stop();
        storeDeadline->stop();
    }
    void warning(const QString &text) { Q_EMIT q->logMessage(KorviLogger::WarningMessage, text); }

    KorviBookmarkManager *q;
    KorviBookmarkSet bookmarks;
    // The set of the last store written, and its id while unanswered.
    KorviBookmarkSet pendingBookmarks;
    QString pendingId;
    // Set by a successful fetch only; a confirmed store changes the current set but not this flag.
    bool bookmarksReceived = false;
    // The id of the last fetch while unanswered.
    QString fetchId;
    QTimer *fetchDeadline;
    QTimer *storeDeadline;
};

KorviBookmarkManager::KorviBookmarkManager()
    : d(std::make_unique<KorviBookmarkManagerPrivate>(this))
{
}

KorviBookmarkManager::~KorviBookmarkManager() = default;

bool KorviBookmarkManager::areBookmarksReceived() const
{
    return d->bookmarksReceived;
}

KorviBookmarkSet KorviBookmarkManager::bookmarks() const
{
    return d->bookmarks;
}

bool KorviBookmarkManager::setBookmarks(const KorviBookmarkSet &bookmarks)
{
    if (!client()) {
        return false;
    }
    KorviPrivateStorageIq iq;
    iq.setType(KorviIq::Set);
    iq.setBookmarks(bookmarks);
    // Nothing is recorded until the send succeeds, so after a failure an earlier unanswered store
    // keeps its id, set and deadline. After a success its id is overwritten and its answer no
    // longer matches.
    if (!client()->sendPacket(iq)) {
        return false;
    }
    d->pendingBookmarks = bookmarks;
    d->pendingId = iq.id();
    d->startDeadline(d->storeDeadline);
    return true;
}

bool KorviBookmarkManager::handleStanza(const QDomElement &element)
{
    if (!client() || element.tagName() != u"iq") {
        return false;
    }
    // Only the own account's storage answers; anyone else could plant bookmarks.
    const auto from = element.attribute(u"from"_s);
    // A missing sender counts as the own account, since a server may omit "from" when it answers
    // on the account's behalf.
    if (!from.isEmpty() && !Korvi::Private::isSameJid(from, client()->configuration().jidBare())) {
        return false;
    }
    const auto id = element.attribute(u"id"_s);
    const auto type = element.attribute(u"type"_s);
    // The empty id has to be refused here: an idle request has an empty id too, and an IQ without
    // one would be taken as its answer.
    if (id.isEmpty() || type == u"get" || type == u"set") {
        // Requests are not ours to answer: the client refuses them.
        return false;
    }
    if (id == d->fetchId) {
        // An error answer ends the fetch as well, but leaves the current set and the received flag
        // as they were.
        d->fetchId.clear();
        d->fetchDeadline->stop();
        if (type == u"result") {
            KorviPrivateStorageIq iq;
            iq.parse(element);
            d->bookmarks = iq.bookmarks();
            d->bookmarksReceived = true;
            Q_EMIT bookmarksReceived(d->bookmarks);
        }
        return true;
    }
    if (id == d->pendingId) {
        // Cleared before the signal below, so that a slot that calls setBookmarks() again does not
        // have its new id wiped.
        d->pendingId.clear();
        d->storeDeadline->stop();
        if (type == u"result") {
            // The set comes from the copy kept when the store was sent, not from the confirmation.
            d->bookmarks = d->pendingBookmarks;
            Q_EMIT bookmarksReceived(d->bookmarks);
        }
        return true;
    }
    return false;
}

void KorviBookmarkManager::onRegistered(KorviClient *client)
{
    connect(client, &KorviClient::connected, this, &KorviBookmarkManager::slotConnected);
    connect(client, &KorviClient::disconnected, this, &KorviBookmarkManager::slotDisconnected);
}

void KorviBookmarkManager::onUnregistered(KorviClient *client)
{
    disconnect(client, &KorviClient::connected, this, &KorviBookmarkManager::slotConnected);
    disconnect(client, &KorviClient::disconnected, this, &KorviBookmarkManager::slotDisconnected);
}

void KorviBookmarkManager::slotConnected()
{
    // After a resumption the server can still answer earlier requests, so a pending store stays
    // tracked. In a new session those answers will not come. A fetch is sent in both cases, and
    // its id replaces an older one.
    if (client()->streamManagementState() != KorviClient::StreamManagementResumed) {
        d->dropRequests();
    }
    KorviPrivateStorageIq iq;
    // Read before the IQ is moved into send().
    d->fetchId = iq.id();
    d->startDeadline(d->fetchDeadline);
    // The answer is recognised by its id in handleStanza.
    client()->send(std::move(iq));
}

void KorviBookmarkManager::slotDisconnected()
{
    // The set is emptied without a signal, even when the session can be resumed; the fetch on the
    // next connection fills it again. Ids and timers are kept for a resumable session only, so the
    // deadlines go on running while disconnected.
    d->bookmarks = KorviBookmarkSet();
    d->bookmarksReceived = false;
    if (!client()->stream()->c2sStreamManager().canResume) {
        d->dropRequests();
    }
}
