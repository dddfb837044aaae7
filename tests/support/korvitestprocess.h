// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QString>
#include <QStringList>

namespace KorviTest {

// For QProcess::setChildProcessModifier: the child gets SIGTERM when the test process dies, so
// that no server or tool outlives a test executable that crashes or is killed.
void dieWithParent();

// Runs a command-line tool to its end. False, with `errorString` set, when it cannot start, does
// not finish within the time or exits with a failure.
bool runTool(const QString &program, const QStringList &arguments, int timeoutMs,
             QString &errorString);

} // namespace KorviTest
