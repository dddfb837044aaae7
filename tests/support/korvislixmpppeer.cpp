// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvislixmpppeer.h"

#include "korvitestwait.h"

#include <QJsonDocument>

#include <csignal>
#include <sys/prctl.h>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

namespace {

// Runs a Python script as a child process and turns its output lines into a queue of JSON events.
// Data arrives through the QProcess signals connected in the constructor: readEvents() fills
// m_events and m_log, and error output goes to m_errors. take() removes events from the queue,
// while m_log keeps them for output().
constexpr int StartTimeoutMs = 10'000;
constexpr int StopTimeoutMs = 5'000;

// Runs in the child between fork and exec. The setting survives exec, so the interpreter gets
// SIGTERM when the thread that started it ends, even if the destructor never ran.
void dieWithParent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

} // namespace

SlixmppPeer::SlixmppPeer(QObject *parent)
    : QObject(parent)
{
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &SlixmppPeer::readEvents);
    connect(&m_process, &QProcess::readyReadStandardError, this,
            [this] { m_errors += m_process.readAllStandardError(); });
}

SlixmppPeer::~SlixmppPeer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(StopTimeoutMs);
    }
}

bool SlixmppPeer::start(const QString &script, const QStringList &arguments)
{
    m_process.setProgram(QString::fromLatin1(DebianPython));
    m_process.setArguments(QStringList {script} + arguments);
    m_process.setChildProcessModifier(dieWithParent);
    m_process.start();
    return m_process.waitForStarted(StartTimeoutMs);
}

void SlixmppPeer::send(const QJsonObject &command)
{
    m_process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
}

void SlixmppPeer::readEvents()
{
    // A line whose newline has not come yet stays in the process's buffer for a later call.
    while (m_process.canReadLine()) {
        const auto line = m_process.readLine();
        const auto object = QJsonDocument::fromJson(line).object();
        // A line that is not a JSON object, or is an empty one, goes to neither list.
        if (!object.isEmpty()) {
            m_events.append(object);
            m_log.append(QString::fromUtf8(line.trimmed()));
        }
    }
}

QJsonObject SlixmppPeer::take(const QString &event, int timeoutMs,
                              const std::function<bool(const QJsonObject &)> &accept)
{
    QJsonObject found;
    const auto lookUp = [&] {
        for (qsizetype i = 0; i < m_events.size(); ++i) {
            const auto &object = m_events.at(i);
            if (object[u"event"].toString() == event && (!accept || accept(object))) {
                found = m_events.takeAt(i);
                return true;
            }
        }
        return false;
    };
    // The wait also stops when the process ends, with nothing found; found.isEmpty() tells that
    // from a match.
    const bool ended = !waitUntil([&] { return lookUp() || m_process.state() == QProcess::NotRunning; },
                                  timeoutMs)
        || found.isEmpty();
    if (ended) {
        // What the process printed before it ended.
        m_process.waitForReadyRead(0);
        readEvents();
        lookUp();
    }
    return found;
}

bool SlixmppPeer::waitForFinished(int timeoutMs)
{
    const bool finished = waitUntil(
        [this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
    readEvents();
    return finished && m_process.exitStatus() == QProcess::NormalExit
        && m_process.exitCode() == 0;
}

QString SlixmppPeer::output() const
{
    // The errors come last, so right() cuts the oldest events first when the text is longer than
    // 3000 characters.
    return (m_log.join(u'\n') + u'\n' + QString::fromUtf8(m_errors)).right(3000);
}

} // namespace KorviTest
