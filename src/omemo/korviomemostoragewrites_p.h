// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemoglobal.h"

#include "korvitask.h"

#include <QtGlobal>

#include <map>
#include <memory>
#include <set>

namespace Korvi::Omemo::Private {

// The writes to the OMEMO storage that have been started and have not finished yet. Several
// writes start inside libomemo-c's callbacks, which cannot wait; what must not happen before they
// are stored (reporting a stanza decrypted, sending one encrypted with a new ratchet step,
// publishing a bundle) waits for applied() instead. A storage that finishes its tasks at once
// costs nothing: its writes are never kept, and applied() is finished at once.
class KORVIOMEMO_EXPORT StorageWrites
{
public:
    StorageWrites();
    ~StorageWrites();

    StorageWrites(const StorageWrites &) = delete;
    StorageWrites &operator=(const StorageWrites &) = delete;

    // Keeps the write until its task finishes (or its storage drops it unfinished).
    void add(KorviTask<void> write);
    // Finishes once every write added before the call has finished; at once when none is
    // pending. Writes added later are not waited for.
    KorviTask<void> applied();
    // Writes added and not finished yet.
    qsizetype pendingCount() const;

    struct State
    {
        void complete(quint64 write);

        quint64 lastWrite = 0;
        std::set<quint64> pending;
        // By the last write each waiter waits for.
        std::multimap<quint64, KorviPromise<void>> waiters;
    };

private:
    // Shared with the watchers of the pending writes, which may outlive the manager.
    std::shared_ptr<State> m_state;
};

} // namespace Korvi::Omemo::Private
