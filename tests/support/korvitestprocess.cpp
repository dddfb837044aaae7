// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvitestprocess.h"

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

namespace {

// Starts external tools for tests and bounds how long they may run, turning each way to fail into
// a text for the caller.
constexpr int KillTimeoutMs = 5'000;

} // namespace

void dieWithParent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

bool runTool(const QString &program, const QStringList &arguments, int timeoutMs,
             QString &errorString)
{
    QProcess process;
    // Puts stderr into the same output, so the failure text below includes the tool's error
    // messages.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setChildProcessModifier(dieWithParent);
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs)) {
        errorString = u"Could not run %1: %2"_s.arg(program, process.errorString());
        return false;
    }
    // The limit applies anew here, so starting and finishing may together take twice timeoutMs.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(KillTimeoutMs);
        errorString = u"%1 did not finish in time"_s.arg(program);
        return false;
    }
    // The exit code means something only after a normal exit, so a crash is checked for first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        errorString = u"%1 %2 failed: %3"_s.arg(program, arguments.value(0),
                                                QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

} // namespace KorviTest
