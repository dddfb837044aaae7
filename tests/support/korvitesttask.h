// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvitask.h"
#include "korvitestwait.h"

#include <functional>
#include <memory>
#include <optional>

namespace KorviTest {

// The result of a task, kept when it arrives (at once for a task that is already finished):
//
//     const auto result = KorviTest::resultOf(client.sendIq(std::move(iq)));
//     QVERIFY(result.wait(10'000));
//     const auto &element = std::get<QDomElement>(*result);
template<typename T> struct TaskResult
{
    std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();

    bool finished() const { return value->has_value(); }
    // Runs the event loop until the result is there.
    bool wait(int timeoutMs) const
    {
        return waitUntil([this] { return finished(); }, timeoutMs);
    }
    const T &operator*() const { return **value; }
};

namespace Detail {
template<typename T>
KorviTask<void> keepResult(KorviTask<T> task, std::shared_ptr<std::optional<T>> out)
{
    *out = co_await task;
}
} // namespace Detail

template<typename T> TaskResult<T> resultOf(KorviTask<T> task)
{
    TaskResult<T> result;
    Detail::keepResult(std::move(task), result.value);
    return result;
}

namespace Detail {
template<typename T> KorviTask<void> callWhenFinished(KorviTask<T> task, std::function<void()> callback)
{
    co_await task;
    callback();
}
} // namespace Detail

// Calls `callback` when the task finishes (at once for a finished task), as the continuation of
// an application's coroutine would run: e.g. to delete the object that finished it.
template<typename T> void whenFinished(KorviTask<T> task, std::function<void()> callback)
{
    Detail::callWhenFinished(std::move(task), std::move(callback));
}

} // namespace KorviTest
