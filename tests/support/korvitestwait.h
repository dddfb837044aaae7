// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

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

} // namespace KorviTest
