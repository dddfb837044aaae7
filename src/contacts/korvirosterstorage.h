// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvirosteriq.h"
#include "korvitask.h"

#include <QString>

#include <vector>

// Where the roster manager keeps its copy of the roster and the roster version that belongs to
// it, so that a new session can show the contacts before the server answers and ask the server
// only for changes (roster versioning). Applications implement it for persistent storage; the
// manager uses KorviRosterMemoryStorage when none is set.
//
// The manager calls a storage on the client's thread only, and a storage must finish its tasks
// on that thread. Every write carries the version that the manager holds once the write is done.
class KORVICORE_EXPORT KorviRosterStorage
{
public:
    // The stored roster.
    struct RosterCache
    {
        // Empty when no version is known.
        QString version;
        // In storage order.
        std::vector<KorviRosterIq::Item> items;
    };

    virtual ~KorviRosterStorage();

    // The stored version and items. Called at the start of every synchronisation; when items
    // share a bare JID, the later one wins.
    virtual KorviTask<RosterCache> load() = 0;
    // Replaces everything with the server's full roster, in the server's order.
    virtual KorviTask<void> replaceAll(const QString &version,
                                       const std::vector<KorviRosterIq::Item> &items) = 0;
    // Adds the item or replaces the one with the same bare JID (exact comparison).
    virtual KorviTask<void> upsertItem(const QString &version,
                                       const KorviRosterIq::Item &item) = 0;
    // Removes the item with that bare JID (exact comparison).
    virtual KorviTask<void> removeItem(const QString &version, const QString &bareJid) = 0;
    // Forgets the version and all items.
    virtual KorviTask<void> clear() = 0;
};
