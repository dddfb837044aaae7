// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipingmanager_p.h"

#include "korviconfiguration.h"
#include "korvioutgoingclient.h"
#include "korvipacket.h"
#include "korvipingiq.h"
#include "korvistreammanagement_p.h"

namespace Korvi::Private {

PingManager::PingManager(KorviOutgoingClient *client)
    : m_client(client)
    , m_pingTimer(new QTimer(client))
    , m_timeoutTimer(new QTimer(client))
{
    m_timeoutTimer->setSingleShot(true);
    QObject::connect(m_pingTimer, &QTimer::timeout, client, [this] { sendPing(); });
    QObject::connect(m_timeoutTimer, &QTimer::timeout, client,
                     [client] { client->throwKeepAliveError(); });
}

void PingManager::onConnected()
{
    const auto interval = m_client->configuration().keepAliveInterval();
    if (interval > 0) {
        m_pingTimer->start(interval * 1000);
    }
}

void PingManager::onDisconnected()
{
    m_pingTimer->stop();
    m_timeoutTimer->stop();
}

void PingManager::sendPing()
{
    auto &acks = m_client->streamAckManager();
    if (acks.isEnabled()) {
        acks.sendAcknowledgementRequest();
    } else {
        // Not tracked: only the arrival of something counts, the answer itself is not needed.
        KorviPingIq ping;
        ping.setTo(m_client->configuration().domain());
        acks.send(KorviPacket(ping, KorviPromise<Korvi::SendResult>()));
    }
    const auto timeout = m_client->configuration().keepAliveTimeout();
    // Armed by the first unanswered probe and not restarted by later ones, so that a dead
    // connection is found even when the timeout is not shorter than the interval.
    if (timeout > 0 && !m_timeoutTimer->isActive()) {
        m_timeoutTimer->start(timeout * 1000);
    }
}

} // namespace Korvi::Private
