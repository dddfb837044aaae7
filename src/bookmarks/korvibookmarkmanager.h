// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvibookmarkset.h"
#include "korviclientextension.h"

#include <memory>

class KorviBookmarkManagerPrivate;

// The user's bookmarks in the own server's private XML storage (XEP-0048 in XEP-0049): fetched
// on every connection, stored as a whole on request, and reported through bookmarksReceived().
// Only answers from the own account that match a request sent are taken. A request ends as the
// client's tracked IQ requests do: unanswered after KorviConfiguration::iqRequestTimeout(), or
// with a session that cannot be resumed; it then changes nothing (a warning is logged for the
// deadline), and a late answer is not taken.
class KORVICORE_EXPORT KorviBookmarkManager : public KorviClientExtension
{
    Q_OBJECT

public:
    KorviBookmarkManager();
    ~KorviBookmarkManager() override;

    // The set was fetched from the server in this session.
    bool areBookmarksReceived() const;
    // The current set, as last fetched or stored; empty after a disconnection until fetched.
    KorviBookmarkSet bookmarks() const;
    // Stores the set in place of the stored one; true when the request was written. The set
    // becomes current, and is signalled, when the server confirms it; a later call replaces a
    // store still unanswered.
    bool setBookmarks(const KorviBookmarkSet &bookmarks);

    using KorviClientExtension::handleStanza;
    bool handleStanza(const QDomElement &element) override;

Q_SIGNALS:
    // The current set after a fetch or a store succeeded.
    void bookmarksReceived(const KorviBookmarkSet &bookmarks);

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private Q_SLOTS:
    void slotConnected();
    void slotDisconnected();

private:
    std::unique_ptr<KorviBookmarkManagerPrivate> d;
};
