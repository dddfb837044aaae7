// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvistuntransaction.h"

#include <QTimer>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int MaxTries = 7;
constexpr int FirstRetryMs = 500;

} // namespace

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
    Q_EMIT writeStun(m_request);
    m_retryTimer->start(m_tries == 0 ? FirstRetryMs : m_retryTimer->interval() * 2);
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
