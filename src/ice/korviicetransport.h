// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvijinglecandidate.h"
#include "korviloggable.h"

#include <QByteArray>
#include <QHostAddress>

// A way for an ICE component to send and receive datagrams: a bound UDP socket
// (KorviUdpTransport) or a relayed address on a TURN server (KorviTurnAllocation).
class KORVICORE_EXPORT KorviIceTransport : public KorviLoggable
{
    Q_OBJECT

public:
    explicit KorviIceTransport(QObject *parent = nullptr);
    ~KorviIceTransport() override;

    // The candidate this transport offers for the component.
    virtual KorviJingleCandidate localCandidate(int component) const = 0;
    // Sends one datagram; the number of bytes taken, or -1.
    virtual qint64 writeDatagram(const QByteArray &data, const QHostAddress &host,
                                 quint16 port) = 0;

public Q_SLOTS:
    // Releases the transport's network resources.
    virtual void disconnectFromHost() = 0;

Q_SIGNALS:
    // One datagram arrived from host:port.
    void datagramReceived(const QByteArray &data, const QHostAddress &host, quint16 port);
};
