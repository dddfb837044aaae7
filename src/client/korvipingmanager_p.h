// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QTimer>

class KorviOutgoingClient;

namespace Korvi::Private {

// The keep-alive of an open session: a probe every keepAliveInterval seconds (an acknowledgement
// request with stream management, else a ping to the server) and "Ping timeout" when nothing at
// all arrives within keepAliveTimeout seconds of a probe.
class KORVICORE_EXPORT PingManager
{
public:
    explicit PingManager(KorviOutgoingClient *client);

    void sendPing();
    void onConnected();
    void onDisconnected();
    // Anything received proves the connection alive.
    void stopTimeout() { m_timeoutTimer->stop(); }

private:
    KorviOutgoingClient *m_client;
    QTimer *m_pingTimer;
    QTimer *m_timeoutTimer;
};

} // namespace Korvi::Private
