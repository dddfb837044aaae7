// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviomemostoragewrites_p.h"

#include "korvitrusttasks_p.h"

#include <limits>
#include <utility>
#include <vector>

namespace Korvi::Omemo::Private {

namespace {

// Counts the write as done when its watcher ends: when the write finishes, and also when the
// storage drops its task unfinished, which destroys the watcher.
struct Completion
{
    std::shared_ptr<StorageWrites::State> state;
    quint64 write;

    ~Completion() { state->complete(write); }
};

KorviTask<void> watch(KorviTask<void> write, std::shared_ptr<StorageWrites::State> state,
                      quint64 id)
{
    const Completion completion {std::move(state), id};
    co_await write;
}

} // namespace

void StorageWrites::State::complete(quint64 write)
{
    pending.erase(write);
    const auto oldest = pending.empty() ? std::numeric_limits<quint64>::max() : *pending.begin();
    // Taken out first: a resumed waiter may start writes and wait again.
    std::vector<KorviPromise<void>> released;
    const auto end = waiters.lower_bound(oldest);
    for (auto it = waiters.begin(); it != end;) {
        released.push_back(std::move(it->second));
        it = waiters.erase(it);
    }
    for (auto &promise : released) {
        promise.finish();
    }
}

StorageWrites::StorageWrites()
    : m_state(std::make_shared<State>())
{ }

StorageWrites::~StorageWrites() = default;

void StorageWrites::add(KorviTask<void> write)
{
    if (write.await_ready()) {
        return;
    }
    const auto id = ++m_state->lastWrite;
    m_state->pending.insert(id);
    watch(std::move(write), m_state, id);
}

KorviTask<void> StorageWrites::applied()
{
    if (m_state->pending.empty()) {
        return Korvi::Private::finishedTask();
    }
    KorviPromise<void> promise;
    auto task = promise.task();
    m_state->waiters.emplace(m_state->lastWrite, std::move(promise));
    return task;
}

qsizetype StorageWrites::pendingCount() const
{
    return qsizetype(m_state->pending.size());
}

} // namespace Korvi::Omemo::Private
