// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviicetransport.h"

class QUdpSocket;

// An ICE transport over one bound UDP socket. The socket's parent is left as it is: the ICE
// component makes the socket its own child.
class KORVICORE_EXPORT KorviUdpTransport : public KorviIceTransport
{
    Q_OBJECT

public:
    KorviUdpTransport(QUdpSocket *socket, QObject *parent = nullptr);
    ~KorviUdpTransport() override;

    // The host candidate of the socket's address and port, with a fresh id on every call. An
    // IPv6 address outside fe80::/10 loses its scope id; link-local addresses keep it.
    KorviJingleCandidate localCandidate(int component) const override;
    // A link-local destination gets the scope id of the socket's address.
    qint64 writeDatagram(const QByteArray &data, const QHostAddress &host, quint16 port) override;
    QUdpSocket *socket() const { return m_socket; }

public Q_SLOTS:
    void disconnectFromHost() override;
    // Emits datagramReceived for every pending datagram, in arrival order.
    void readyRead();

private:
    QUdpSocket *m_socket;
};
