// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviudptransport.h"

#include "korviice_p.h"
#include "korviutils.h"

#include <QUdpSocket>

using namespace Qt::Literals::StringLiterals;

KorviUdpTransport::KorviUdpTransport(QUdpSocket *socket, QObject *parent)
    : KorviIceTransport(parent)
    , m_socket(socket)
{
    connect(m_socket, &QUdpSocket::readyRead, this, &KorviUdpTransport::readyRead);
}

KorviUdpTransport::~KorviUdpTransport() = default;

KorviJingleCandidate KorviUdpTransport::localCandidate(int component) const
{
    auto host = m_socket->localAddress();
    if (host.protocol() == QAbstractSocket::IPv6Protocol && !host.isLinkLocal()) {
        host.setScopeId({});
    }
    KorviJingleCandidate candidate;
    candidate.setComponent(component);
    candidate.setHost(host);
    candidate.setId(KorviUtils::generateStanzaHash(10));
    candidate.setPort(m_socket->localPort());
    candidate.setProtocol(u"udp"_s);
    candidate.setType(KorviJingleCandidate::Host);
    candidate.setPriority(Korvi::Private::candidatePriority(KorviJingleCandidate::Host, component));
    candidate.setFoundation(
        Korvi::Private::computeFoundation(KorviJingleCandidate::Host, u"udp"_s, host));
    return candidate;
}

qint64 KorviUdpTransport::writeDatagram(const QByteArray &data, const QHostAddress &host,
                                        quint16 port)
{
    // A closed socket would be bound anew on some port by Qt: nothing goes out after closing.
    // Nothing empty either: that is what a STUN message that cannot be encoded turns into.
    if (m_socket->state() != QAbstractSocket::BoundState || data.isEmpty()) {
        return -1;
    }
    auto destination = host;
    if (destination.protocol() == QAbstractSocket::IPv6Protocol && destination.isLinkLocal()) {
        destination.setScopeId(m_socket->localAddress().scopeId());
    }
    return m_socket->writeDatagram(data, destination, port);
}

void KorviUdpTransport::disconnectFromHost()
{
    m_socket->close();
}

void KorviUdpTransport::readyRead()
{
    while (m_socket->hasPendingDatagrams()) {
        const auto size = m_socket->pendingDatagramSize();
        if (size < 0) {
            break;
        }
        QByteArray buffer(size, Qt::Uninitialized);
        QHostAddress host;
        quint16 port = 0;
        const auto read = m_socket->readDatagram(buffer.data(), buffer.size(), &host, &port);
        if (read < 0) {
            break;
        }
        buffer.resize(read);
        Q_EMIT datagramReceived(buffer, host, port);
    }
}
