// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

namespace KorviTest {

// Debian's interpreter, which holds python3-slixmpp (the first python3 on PATH may not).
inline constexpr auto DebianPython = "/usr/bin/python3";

// A slixmpp script in a child process of Debian's python3 (which holds python3-slixmpp), for a
// real second client beside Korvi. The script prints one JSON object per line, each with an
// "event" member; commands go to it as JSON lines on its standard input.
//
//     KorviTest::SlixmppPeer bob;
//     QVERIFY(bob.start(KorviTest::dataPath(u"client/slixmpp_peer.py"_s), arguments));
//     QVERIFY2(!bob.take(u"ready"_s).isEmpty(), qPrintable(bob.output()));
//     bob.send({{u"do"_s, u"message"_s}, {u"to"_s, aliceJid}, {u"body"_s, u"hi"_s}});
//
// Every wait runs the event loop and is bounded; the process is killed when the peer goes.
class SlixmppPeer : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultTimeoutMs = 20'000;

    explicit SlixmppPeer(QObject *parent = nullptr);
    ~SlixmppPeer() override;

    bool start(const QString &script, const QStringList &arguments);
    // Writes the command as one JSON line.
    void send(const QJsonObject &command);

    // Takes the first event of this kind that `accept` (when given) approves out of the queue,
    // waiting for it; empty when none came in time or the process ended before.
    QJsonObject take(const QString &event, int timeoutMs = DefaultTimeoutMs,
                     const std::function<bool(const QJsonObject &)> &accept = {});
    // Events not taken yet, in the order they came.
    QList<QJsonObject> events() const { return m_events; }

    bool waitForFinished(int timeoutMs = DefaultTimeoutMs);
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

    // Every event and the error output, for failure messages.
    QString output() const;

private:
    void readEvents();

    QProcess m_process;
    QList<QJsonObject> m_events;
    QStringList m_log;
    QByteArray m_errors;
};

} // namespace KorviTest
