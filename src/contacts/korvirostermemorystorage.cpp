// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvirostermemorystorage.h"

#include <algorithm>

using Item = KorviRosterIq::Item;

// Holds one roster version and a list of items in memory behind the storage interface. Each write
// sets the version together with the items and completes before its task is returned, so a later
// load() sees both.
class KorviRosterMemoryStoragePrivate
{
public:
    QString version;
    std::vector<Item> items;

    void erase(const QString &bareJid)
    {
        std::erase_if(items, [&](const Item &item) { return item.bareJid() == bareJid; });
    }
};

namespace {

// Builds a finished task without a value; load() uses makeReadyTask() for its result.
KorviTask<void> finished()
{
    KorviPromise<void> promise;
    auto task = promise.task();
    promise.finish();
    return task;
}

} // namespace

KorviRosterMemoryStorage::KorviRosterMemoryStorage()
    : d(std::make_unique<KorviRosterMemoryStoragePrivate>())
{ }

KorviRosterMemoryStorage::~KorviRosterMemoryStorage() = default;

KorviTask<KorviRosterStorage::RosterCache> KorviRosterMemoryStorage::load()
{
    // Hands out copies, so later writes do not alter a roster already loaded.
    return Korvi::Private::makeReadyTask(RosterCache {d->version, d->items});
}

KorviTask<void> KorviRosterMemoryStorage::replaceAll(const QString &version,
                                                     const std::vector<Item> &items)
{
    d->version = version;
    d->items = items;
    return finished();
}

KorviTask<void> KorviRosterMemoryStorage::upsertItem(const QString &version, const Item &item)
{
    d->version = version;
    // Erasing has to come first: after the append it would remove the new item as well.
    d->erase(item.bareJid());
    d->items.push_back(item);
    return finished();
}

KorviTask<void> KorviRosterMemoryStorage::removeItem(const QString &version,
                                                     const QString &bareJid)
{
    d->version = version;
    d->erase(bareJid);
    return finished();
}

KorviTask<void> KorviRosterMemoryStorage::clear()
{
    d->version = QString();
    d->items.clear();
    return finished();
}
