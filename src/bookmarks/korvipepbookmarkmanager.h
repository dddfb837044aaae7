// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvierror.h"
#include "korvimucbookmark.h"
#include "korvipubsubeventhandler.h"
#include "korvitask.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <memory>
#include <optional>
#include <variant>

class KorviPepBookmarkManagerPrivate;

// The user's group chat bookmarks in the PEP node "urn:xmpp:bookmarks:1" (XEP-0402): fetched when
// a session starts (not after a stream resumption), kept current from the server's
// notifications and from the answers to the own changes, each change reported once by the
// signals below. Needs a KorviPubSubManager on the same client.
//
// Bookmarks are published with the access model "whitelist", so that the room passwords they hold
// stay private; a server that cannot keep that precondition refuses the publication, and the
// bookmark is then not stored rather than stored readable for others.
class KORVICORE_EXPORT KorviPepBookmarkManager : public KorviClientExtension,
                                                 public KorviPubSubEventHandler
{
    Q_OBJECT

public:
    // A bookmark replaced by a notification: the entry as it stood and its replacement.
    struct BookmarkChange
    {
        KorviMucBookmark oldBookmark;
        KorviMucBookmark newBookmark;
    };

    using Result = std::variant<Korvi::Success, KorviError>;

    KorviPepBookmarkManager();
    ~KorviPepBookmarkManager() override;

    // The bookmarks in the order of the server's list, later additions at the end; nothing while
    // the list is unknown (before the first fetch and after a failed one).
    const std::optional<QList<KorviMucBookmark>> &bookmarks() const;

    // Stores the bookmark, adding it or replacing the one with the same JID. The local list and
    // the signals follow when the server has confirmed the change (whichever of its answer and
    // its notification comes first); what other clients stored in a bookmark read from the list
    // is written back with it.
    KorviTask<Result> setBookmark(KorviMucBookmark &&bookmark);
    // Removes the bookmark of the room `jid` from the server.
    KorviTask<Result> removeBookmark(const QString &jid);

    // "urn:xmpp:bookmarks:1+notify": asks the server for the node's notifications.
    QList<QString> discoveryFeatures() const override;

    // Takes the notifications of the own account's bookmark node while the list is known.
    bool handlePubSubEvent(const QDomElement &element, const QString &pubSubService,
                           const QString &nodeName) override;

Q_SIGNALS:
    // The whole list was replaced (fetched, emptied by a purge or deletion) or became unknown.
    void bookmarksReset();
    // Bookmarks of rooms that were not in the list, appended to it.
    void bookmarksAdded(const QList<KorviMucBookmark> &newBookmarks);
    // Bookmarks that replaced entries with the same JID, in place.
    void bookmarksChanged(const QList<KorviPepBookmarkManager::BookmarkChange> &bookmarkUpdates);
    // JIDs of the entries removed by a retraction.
    void bookmarksRemoved(const QList<QString> &removedBookmarkJids);

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    void onConnected();

    friend class KorviPepBookmarkManagerPrivate;
    std::unique_ptr<KorviPepBookmarkManagerPrivate> d;
};

Q_DECLARE_METATYPE(KorviPepBookmarkManager::BookmarkChange)
