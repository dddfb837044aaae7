// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>

class KorviPasswordReply;

namespace Korvi::Private {

// The password checks of a server's client streams, taken in turn: at most `concurrency` run in
// the application's checker at once, and of those waiting the next comes from the address with
// the fewest checks running, among equals from the one served least recently, so that guesses
// from one place hold up a login from another only until a place frees. What waits is bounded per
// address and in all: a check beyond its address's bound is refused at once, and when all places
// are taken a newcomer takes the place of the latest check of the address with the most waiting
// (which is refused), unless its own address has as many.
class KORVICORE_EXPORT PasswordCheckQueue : public QObject
{
    Q_OBJECT

public:
    explicit PasswordCheckQueue(QObject *parent = nullptr);

    int concurrency() const { return m_concurrency; }
    void setConcurrency(int count);
    int maximumWaitingPerAddress() const { return m_maximumPerAddress; }
    void setMaximumWaitingPerAddress(int count);
    int maximumWaiting() const { return m_maximumWaiting; }
    void setMaximumWaiting(int count);

    // Queues a check of `owner` from the peer address; `start` is called when its turn comes (at
    // once when a place is free) and hands the checker's reply to watch(), `refuse` when it loses
    // its place to a newcomer. False, with nothing queued, when the check cannot wait.
    bool enqueue(const QObject *owner, const QString &address, std::function<void()> start,
                 std::function<void()> refuse);
    // Drops the waiting checks of the owner: its exchange was abandoned or its stream closed.
    void cancel(const QObject *owner);
    // A started check holds its place until its reply is deleted.
    void watch(KorviPasswordReply *reply);

    int running() const { return m_running; }
    qsizetype waiting() const { return m_waiting; }

private:
    struct Entry
    {
        const QObject *owner;
        std::function<void()> start;
        std::function<void()> refuse;
    };

    void startNext();
    void enqueueEntry(const QString &address, Entry &&entry);
    void start(const QString &address, const std::function<void()> &start);
    void forgetIdle(const QString &address);

    int m_concurrency;
    int m_maximumPerAddress = 128;
    int m_maximumWaiting = 1024;
    int m_running = 0;
    qsizetype m_waiting = 0;
    // The waiting checks by address, and the addresses in the order their turns come.
    QHash<QString, std::deque<Entry>> m_byAddress;
    std::deque<QString> m_turns;
    // Per address with checks running or waiting: how many run, and the number of the last
    // start (0: none yet), so that turns go to the address served least recently.
    struct Turns
    {
        int running = 0;
        quint64 lastStart = 0;
    };
    QHash<QString, Turns> m_served;
    quint64 m_starts = 0;
    // The address of the check being started, for watch().
    QString m_startingAddress;
    bool m_starting = false;
};

} // namespace Korvi::Private
