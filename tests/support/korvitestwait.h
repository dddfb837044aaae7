// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

namespace KorviTest {

// Runs the event loop until `condition` holds or `timeoutMs` passed; returns the condition.
// Unlike QTest::qWaitFor it does not sleep between rounds, so traffic that needs many event-loop
// rounds (a stream arriving byte by byte) is not slowed down.
template<typename Condition> [[nodiscard]] bool waitUntil(Condition condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        const auto remaining = deadline.remainingTime();
        if (remaining <= 0) {
            return condition();
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents,
                                        int(std::min<qint64>(remaining, 50)));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

} // namespace KorviTest
