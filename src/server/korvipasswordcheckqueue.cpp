// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipasswordcheckqueue_p.h"

#include "korvilifeguard_p.h"
#include "korvipasswordchecker.h"

#include <QThread>

#include <algorithm>
#include <tuple>

namespace Korvi::Private {

PasswordCheckQueue::PasswordCheckQueue(QObject *parent)
    : QObject(parent)
    , m_concurrency(std::max(QThread::idealThreadCount(), 1))
{ }

void PasswordCheckQueue::setConcurrency(int count)
{
    m_concurrency = std::max(count, 1);
    startNext();
}

void PasswordCheckQueue::setMaximumWaitingPerAddress(int count)
{
    m_maximumPerAddress = std::max(count, 0);
}

void PasswordCheckQueue::setMaximumWaiting(int count)
{
    m_maximumWaiting = std::max(count, 0);
}

bool PasswordCheckQueue::enqueue(const QObject *owner, const QString &address,
                                 std::function<void()> start, std::function<void()> refuse)
{
    if (m_running < m_concurrency && m_waiting == 0) {
        this->start(address, start);
        return true;
    }
    const auto found = m_byAddress.constFind(address);
    const auto own = found == m_byAddress.cend() ? qsizetype(0) : qsizetype(found->size());
    if (own >= m_maximumPerAddress || m_maximumWaiting == 0) {
        return false;
    }
    if (m_waiting < m_maximumWaiting) {
        enqueueEntry(address, {owner, std::move(start), std::move(refuse)});
        return true;
    }
    // All places are taken: the address with the most waiting gives one up, so that guesses from
    // a few places cannot keep everybody else out.
    auto largest = m_byAddress.end();
    for (auto it = m_byAddress.begin(); it != m_byAddress.end(); ++it) {
        if (largest == m_byAddress.end() || it->size() > largest->size()) {
            largest = it;
        }
    }
    if (largest == m_byAddress.end() || qsizetype(largest->size()) <= own + 1) {
        return false;
    }
    auto evicted = std::move(largest->back());
    largest->pop_back();
    --m_waiting;
    enqueueEntry(address, {owner, std::move(start), std::move(refuse)});
    // Last: the refused stream closes, and its owner may react to that.
    evicted.refuse();
    return true;
}

void PasswordCheckQueue::enqueueEntry(const QString &address, Entry &&entry)
{
    auto &entries = m_byAddress[address];
    if (entries.empty()) {
        m_turns.push_back(address);
    }
    entries.push_back(std::move(entry));
    ++m_waiting;
}

void PasswordCheckQueue::cancel(const QObject *owner)
{
    for (auto it = m_byAddress.begin(); it != m_byAddress.end();) {
        auto &entries = it.value();
        const auto before = entries.size();
        std::erase_if(entries, [owner](const Entry &entry) { return entry.owner == owner; });
        m_waiting -= qsizetype(before - entries.size());
        if (entries.empty()) {
            const auto address = it.key();
            std::erase(m_turns, address);
            it = m_byAddress.erase(it);
            forgetIdle(address);
        } else {
            ++it;
        }
    }
}

void PasswordCheckQueue::start(const QString &address, const std::function<void()> &start)
{
    ++m_running;
    auto &served = m_served[address];
    ++served.running;
    served.lastStart = ++m_starts;
    m_startingAddress = address;
    start();
}

void PasswordCheckQueue::forgetIdle(const QString &address)
{
    if (const auto found = m_served.constFind(address);
        found != m_served.cend() && found->running <= 0 && !m_byAddress.contains(address)) {
        m_served.erase(found);
    }
}

void PasswordCheckQueue::watch(KorviPasswordReply *reply)
{
    // The place frees when the reply goes: after it finished and was read, or with an abandoned
    // exchange or a closed stream, whose check the checker may then drop.
    connect(reply, &QObject::destroyed, this, [this, address = m_startingAddress] {
        --m_running;
        if (const auto found = m_served.find(address); found != m_served.end()) {
            --found->running;
        }
        forgetIdle(address);
        startNext();
    });
}

void PasswordCheckQueue::startNext()
{
    // A check may finish (and free its place) while the next is started.
    if (m_starting) {
        return;
    }
    m_starting = true;
    // A checker is the application's code: it may take the server with it.
    const LifeGuard alive(this);
    while (m_running < m_concurrency && !m_turns.empty()) {
        const auto next = std::min_element(
            m_turns.begin(), m_turns.end(), [this](const QString &a, const QString &b) {
                const auto first = m_served.value(a);
                const auto second = m_served.value(b);
                return std::tie(first.running, first.lastStart)
                    < std::tie(second.running, second.lastStart);
            });
        const auto address = *next;
        m_turns.erase(next);
        auto found = m_byAddress.find(address);
        auto entry = std::move(found->front());
        found->pop_front();
        --m_waiting;
        if (found->empty()) {
            m_byAddress.erase(found);
        } else {
            // The address waits for its next turn behind the others.
            m_turns.push_back(address);
        }
        start(address, entry.start);
        if (!alive) {
            return;
        }
    }
    m_starting = false;
}

} // namespace Korvi::Private
