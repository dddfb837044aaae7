// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviudptransport.h"

#include "korviice_p.h"
#include "korvilifeguard_p.h"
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
    // One read per datagram into room for the largest, rather than a second call (and system
    // call) for its size first. What it holds is copied out before anything is emitted, so a
    // slot that reads again on this thread does no harm.
    constexpr qsizetype LargestDatagram = 65536;
    thread_local QByteArray room(LargestDatagram, Qt::Uninitialized);
    while (m_socket->hasPendingDatagrams()) {
        QHostAddress host;
        quint16 port = 0;
        const auto read = m_socket->readDatagram(room.data(), room.size(), &host, &port);
        if (read < 0) {
            break;
        }
        const Korvi::Private::LifeGuard alive(this);
        Q_EMIT datagramReceived(QByteArray(room.constData(), read), host, port);
        if (!alive) {
            return;
        }
    }
}
