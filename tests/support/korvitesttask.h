// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvitask.h"
#include "korvitestwait.h"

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

} // namespace KorviTest
