// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvitask.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

#include <memory>
#include <optional>

namespace KorviTest {

// Runs the event loop until `condition` holds or `timeoutMs` passed; returns the condition.
// Unlike QTest::qWaitFor it does not sleep between rounds, so traffic that needs many event-loop
// rounds (a stream arriving byte by byte) is not slowed down; and it blocks while nothing happens
// instead of spinning, so that waiting costs no processor time. A timer wakes it every 50 ms to
// look at the condition and the deadline.
template<typename Condition> [[nodiscard]] bool waitUntil(Condition condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.start(std::clamp(timeoutMs, 1, 50));
    while (!condition()) {
        if (deadline.hasExpired()) {
            return condition();
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

namespace Detail {

template<typename T>
KorviTask<void> storeResult(KorviTask<T> task, std::shared_ptr<std::optional<T>> slot)
{
    *slot = co_await std::move(task);
}

} // namespace Detail

// The slot that the task's result lands in once it arrives; it stays empty while the task is
// pending (and for ever when nothing finishes it).
template<typename T> std::shared_ptr<std::optional<T>> collect(KorviTask<T> task)
{
    auto slot = std::make_shared<std::optional<T>>();
    Detail::storeResult(std::move(task), slot);
    return slot;
}

} // namespace KorviTest
