// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvistuntransaction.h"

#include "korviice_p.h"
#include "korvilifeguard_p.h"

#include <QTimer>

#include <atomic>

using namespace Qt::Literals::StringLiterals;

namespace {

// Runs the schedule of one STUN request on a single one-shot timer. Each timeout enters retry(),
// which emits writeStun() so that the owner sends the request, then arms the timer for the next
// round, until the tries are used up or readStun() takes a response. Both endings set m_finished
// and m_response before emitting finished(), so the callback can read the result and the end is
// reported once.
constexpr int MaxTries = 7;

// RTO (RFC 5389, 7.2.1): 500 ms unless a test shortens it.
std::atomic_int firstRetryMs = 500;

} // namespace

void Korvi::Private::setStunRetransmissionTimeout(std::chrono::milliseconds timeout)
{
    // The floor of 1 ms keeps the doubling in retry() working: from 0, every later wait would be 0
    // too.
    firstRetryMs = int(std::max<std::chrono::milliseconds::rep>(1, timeout.count()));
}

KorviStunTransaction::KorviStunTransaction(const KorviStunMessage &request,
                                           std::function<void(const KorviStunMessage &)> send,
                                           std::function<void(KorviStunTransaction *)> finished,
                                           QObject *parent)
    : KorviLoggable(parent)
    , m_request(request)
    , m_retryTimer(new QTimer(this))
{
    connect(this, &KorviStunTransaction::writeStun, this, std::move(send));
    connect(this, &KorviStunTransaction::finished, this,
            [this, finished = std::move(finished)] { finished(this); });
    m_retryTimer->setSingleShot(true);
    // The retransmission times are the protocol's: a coarse timer may fire 5 % early.
    m_retryTimer->setTimerType(Qt::PreciseTimer);
    connect(m_retryTimer, &QTimer::timeout, this, &KorviStunTransaction::retry);
    // The first send happens on the next pass of the event loop, never inside the constructor.
    m_retryTimer->start(0);
}

KorviStunTransaction::~KorviStunTransaction() = default;

KorviStunMessage KorviStunTransaction::request() const
{
    return m_request;
}

KorviStunMessage KorviStunTransaction::response() const
{
    return m_response;
}

void KorviStunTransaction::readStun(const KorviStunMessage &response)
{
    if (m_finished || !(response.messageClass() & KorviStunMessage::Response)) {
        return;
    }
    m_finished = true;
    m_response = response;
    m_retryTimer->stop();
    Q_EMIT finished();
}

void KorviStunTransaction::retry()
{
    // An answer handed in while writeStun() is being emitted stops the timer before retry() starts
    // it again; that last timeout ends here.
    if (m_finished) {
        return;
    }
    if (m_tries >= MaxTries) {
        m_finished = true;
        m_response = KorviStunMessage();
        m_response.setType(KorviStunMessage::Error);
        m_response.errorPhrase = u"Request timed out"_s;
        Q_EMIT finished();
        return;
    }
    const Korvi::Private::LifeGuard alive(this);
    Q_EMIT writeStun(m_request);
    if (!alive) {
        return;
    }
    // The first send needs its own case because the interval is still 0 from start(0). With 500 ms
    // the waits are 500, 1000, 2000 and so on, up to 32000 ms after the seventh send.
    m_retryTimer->start(m_tries == 0 ? firstRetryMs.load() : m_retryTimer->interval() * 2);
    ++m_tries;
}

void KorviStunTransaction::resendNow()
{
    if (m_finished || m_resent || m_tries == 0) {
        return;
    }
    m_resent = true;
    Q_EMIT writeStun(m_request);
}
