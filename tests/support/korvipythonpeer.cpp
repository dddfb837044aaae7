// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipythonpeer.h"

#include "korvirelaynetwork.h"
#include "korvitestprocess.h"
#include "korvitestwait.h"

#include <QJsonDocument>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

// Runs a Python script as a child process and turns its standard output into a list of JSON events
// that tests can wait on. start() connects the handlers that fill events and errors, so it has to
// come first; waitFor() and take() then search that list until a match, the time-out or the
// script's end, and send() writes commands the other way. A script still running at destruction is
// killed and given up to 5 seconds to end.
PythonPeer::~PythonPeer()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool PythonPeer::start(const QString &script, const QStringList &arguments)
{
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
        while (process.canReadLine()) {
            const auto object = QJsonDocument::fromJson(process.readLine()).object();
            // Blank lines and output that is not a JSON object parse to an empty object and are
            // dropped, so take() can use an empty result to mean "nothing found".
            if (!object.isEmpty()) {
                events.append(object);
            }
        }
    });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [this] { errors += process.readAllStandardError(); });
    process.setProgram(u"/usr/bin/python3"_s);
    process.setArguments(QStringList {script} + arguments);
    if (networkNamespace) {
        networkNamespace->startInside(process);
    } else {
        process.setChildProcessModifier(dieWithParent);
    }
    process.start();
    return process.waitForStarted(5000);
}

// Leaves the event in the list, so a second call for the same kind returns the same one at once;
// take() is the variant that moves on.
QJsonObject PythonPeer::waitFor(const QString &event, int timeoutMs)
{
    QJsonObject found;
    const bool arrived = waitUntil(
        [&] {
            for (const auto &object : std::as_const(events)) {
                if (object[u"event"].toString() == event) {
                    found = object;
                    return true;
                }
            }
            return process.state() == QProcess::NotRunning;
        },
        timeoutMs);
    return arrived ? found : QJsonObject();
}

void PythonPeer::send(const QJsonObject &command)
{
    process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
}

QJsonObject PythonPeer::take(const QString &event, int timeoutMs,
                             const std::function<bool(const QJsonObject &)> &accept)
{
    QJsonObject found;
    const auto lookUp = [&] {
        for (qsizetype i = 0; i < events.size(); ++i) {
            const auto &object = events.at(i);
            if (object[u"event"].toString() == event && (!accept || accept(object))) {
                found = events.takeAt(i);
                return true;
            }
        }
        return false;
    };
    if (!waitUntil([&] { return lookUp() || process.state() == QProcess::NotRunning; },
                   timeoutMs)
        || found.isEmpty()) {
        // What the script printed just before it ended.
        process.waitForReadyRead(0);
        // The wait may have ended on the process state before the last output was read, so the
        // list is searched once more.
        lookUp();
    }
    return found;
}

bool PythonPeer::waitForFinished(int timeoutMs)
{
    return waitUntil([this] { return process.state() == QProcess::NotRunning; }, timeoutMs);
}

// Events already removed by take() no longer appear here.
QString PythonPeer::output() const
{
    QStringList lines;
    for (const auto &object : events) {
        lines.append(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    }
    return lines.join(u'\n') + u'\n' + QString::fromUtf8(errors);
}

} // namespace KorviTest
