// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

namespace KorviTest {

class NetworkNamespace;

// A peer written in Python, run with Debian's /usr/bin/python3 (which has python3-slixmpp): the
// script reports what happens as one JSON object per line on its standard output, each with an
// "event" member. The event loop keeps running while a test waits, so the script can talk to a
// server of the test process.
class PythonPeer
{
public:
    static constexpr int DefaultTimeoutMs = 20'000;

    ~PythonPeer();

    bool start(const QString &script, const QStringList &arguments);
    // Writes a command as one JSON line on the script's standard input.
    void send(const QJsonObject &command);
    // The first event of this kind, waiting for it; empty after the time-out or the script's end.
    QJsonObject waitFor(const QString &event, int timeoutMs = DefaultTimeoutMs);
    // The same for the first event of this kind that `accept` (when given) approves, which is
    // taken out of the events, so that the next call waits for a later one.
    QJsonObject take(const QString &event, int timeoutMs = DefaultTimeoutMs,
                     const std::function<bool(const QJsonObject &)> &accept = {});
    // Waits for the script to end, running the event loop.
    bool waitForFinished(int timeoutMs = DefaultTimeoutMs);
    // The events and the standard error so far, for failure messages.
    QString output() const;

    // Where the script runs when set before start(); the test's own network otherwise.
    const NetworkNamespace *networkNamespace = nullptr;
    QProcess process;
    QList<QJsonObject> events;
    QByteArray errors;
};

} // namespace KorviTest
