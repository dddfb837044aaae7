// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipingmanager_p.h"

#include "korviconfiguration.h"
#include "korvioutgoingclient.h"
#include "korvipacket.h"
#include "korvistreammanagement_p.h"
#include "korviutils.h"
#include "korvixmlwriter_p.h"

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
        const auto domain = m_client->configuration().domain();
        const auto id = KorviUtils::generateStanzaUuid();
        const auto ping = serializeXmlWith(std::function<void(XmlWriter &)>([&](XmlWriter &w) {
            w.writeStartElement(u"iq");
            w.writeAttribute(u"id", id);
            w.writeAttribute(u"to", domain);
            w.writeAttribute(u"type", u"get");
            w.writeEmptyElement(u"ping", u"urn:xmpp:ping");
            w.writeEndElement();
        }));
        acks.send(KorviPacket(ping, true, KorviPromise<Korvi::SendResult>()));
    }
    const auto timeout = m_client->configuration().keepAliveTimeout();
    if (timeout > 0) {
        m_timeoutTimer->start(timeout * 1000);
    }
}

} // namespace Korvi::Private
