// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvirosterstorage.h"

#include <memory>

class KorviRosterMemoryStoragePrivate;

// A roster storage that keeps the roster in memory for the lifetime of the object: across the
// reconnections of one client, not across runs of the process. Its tasks are finished when they
// are returned.
class KORVICORE_EXPORT KorviRosterMemoryStorage : public KorviRosterStorage
{
public:
    // Empty: no version, no items.
    KorviRosterMemoryStorage();
    ~KorviRosterMemoryStorage() override;

    KorviRosterMemoryStorage(const KorviRosterMemoryStorage &) = delete;
    KorviRosterMemoryStorage &operator=(const KorviRosterMemoryStorage &) = delete;

    KorviTask<RosterCache> load() override;
    KorviTask<void> replaceAll(const QString &version,
                               const std::vector<KorviRosterIq::Item> &items) override;
    // Removes every stored item of the bare JID and appends the new one at the end.
    KorviTask<void> upsertItem(const QString &version, const KorviRosterIq::Item &item) override;
    // Removes every stored item of the bare JID; the version is stored also when none was there.
    KorviTask<void> removeItem(const QString &version, const QString &bareJid) override;
    KorviTask<void> clear() override;

private:
    std::unique_ptr<KorviRosterMemoryStoragePrivate> d;
};
