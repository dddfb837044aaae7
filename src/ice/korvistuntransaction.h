// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviloggable.h"
#include "korvistunmessage.h"

#include <functional>

class QTimer;

// Carries one STUN request until its answer arrives or it times out. It does not touch the
// network: the owner gives it a function that puts a message on the wire and one called when the
// transaction ends, and passes it the responses whose transaction id matches.
//
// The request is sent on the next pass of the event loop, then again after 500 ms, doubling the
// wait each time: 7 sends in all. Without an answer the transaction ends 63.5 s after it was made,
// with a response of type 0x0110, errorCode 0 and the phrase "Request timed out".
class KORVICORE_EXPORT KorviStunTransaction : public KorviLoggable
{
    Q_OBJECT

public:
    KorviStunTransaction(const KorviStunMessage &request,
                         std::function<void(const KorviStunMessage &)> send,
                         std::function<void(KorviStunTransaction *)> finished,
                         QObject *parent = nullptr);
    ~KorviStunTransaction() override;

    KorviStunMessage request() const;
    // The answer, or the time-out result, once the transaction has finished.
    KorviStunMessage response() const;

Q_SIGNALS:
    void finished();
    void writeStun(const KorviStunMessage &request);

public Q_SLOTS:
    // A success or error response ends the transaction; requests and indications are ignored.
    // The caller has matched the transaction id.
    void readStun(const KorviStunMessage &response);
    void retry();
    // Sends the request once more at once, keeping the schedule of retransmissions: for a check
    // that the peer's own check suggests will now get through. Once per transaction, and only
    // after the first send.
    void resendNow();

private:
    KorviStunMessage m_request;
    KorviStunMessage m_response;
    QTimer *m_retryTimer;
    int m_tries = 0;
    bool m_finished = false;
    bool m_resent = false;
};
