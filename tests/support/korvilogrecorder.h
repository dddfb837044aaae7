// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviloggable.h"

#include <QStringList>

namespace KorviTest {

// The log messages of a loggable (and of its loggable children, which forward theirs): all of
// them, and the warnings apart.
struct LogRecorder
{
    explicit LogRecorder(KorviLoggable *loggable)
    {
        QObject::connect(loggable, &KorviLoggable::logMessage, loggable,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             if (type == KorviLogger::WarningMessage) {
                                 warnings.append(text);
                             }
                             all.append(text);
                         });
    }
    QStringList warnings;
    QStringList all;
};

} // namespace KorviTest
