// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvistalledpeer.h"

#include <QUuid>

namespace KorviTest {

namespace {

// What one connection has got to.
enum class Stage { Header, StartTls, EncryptedHeader, Dialback, Stalled };

// Each socket carries its own stage and collected bytes as dynamic properties, so connections do
// not mix and the state goes when the socket does.
constexpr const char *StageProperty = "korviStalledPeerStage";
constexpr const char *BufferProperty = "korviStalledPeerBuffer";
// What the connection takes once it has stopped reading: the plain socket's buffer stays full.
constexpr qint64 StalledReadBuffer = 4096;

} // namespace

StalledPeer::StalledPeer(const QString &domain, const QSslCertificate &certificate,
                         const QSslKey &key, QObject *parent)
    : QTcpServer(parent)
    , m_domain(domain)
    , m_certificate(certificate)
    , m_key(key)
{ }

// The stream element is left open, as the stream goes on after it. Each call makes a new id, so
// the headers before and after TLS differ.
QByteArray StalledPeer::header() const
{
    return "<?xml version='1.0'?><stream:stream xmlns='jabber:server' "
           "xmlns:db='jabber:server:dialback' xmlns:stream='http://etherx.jabber.org/streams' "
           "from='"
        + m_domain.toUtf8() + "' id='" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8()
        + "' version='1.0'>";
}

// Overridden so that the descriptor becomes a QSslSocket, which can change to TLS later. A
// connection counts only once the socket has taken its descriptor.
void StalledPeer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    ++m_connections;
    socket->setLocalCertificate(m_certificate);
    socket->setPrivateKey(m_key);
    socket->setProperty(StageProperty, int(Stage::Header));
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QSslSocket::encrypted, this,
            [socket] { socket->setProperty(StageProperty, int(Stage::EncryptedHeader)); });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
}

void StalledPeer::onReadyRead(QSslSocket *socket)
{
    const auto stage = Stage(socket->property(StageProperty).toInt());
    if (stage == Stage::Stalled) {
        return;
    }
    // One element may arrive in several reads, so the bytes of a stage are joined before matching.
    auto buffer = socket->property(BufferProperty).toByteArray() + socket->readAll();
    // Emptying the buffer keeps a handled request from matching again in the next stage; the line
    // after the switch stores it.
    const auto next = [&](Stage to) {
        buffer.clear();
        socket->setProperty(StageProperty, int(to));
    };
    switch (stage) {
    case Stage::Header:
        if (buffer.contains("<stream:stream") && buffer.endsWith('>')) {
            next(Stage::StartTls);
            socket->write(header()
                          + "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'>"
                            "<required/></starttls></stream:features>");
        }
        break;
    case Stage::StartTls:
        if (buffer.contains("<starttls")) {
            next(Stage::StartTls);
            // This answer must be written before encryption starts, as the client expects it in
            // plain text. The stage stays at StartTls until encrypted() moves it on.
            socket->write("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
            socket->startServerEncryption();
        }
        break;
    case Stage::EncryptedHeader:
        if (buffer.contains("<stream:stream") && buffer.endsWith('>')) {
            next(Stage::Dialback);
            socket->write(header() + "<stream:features/>");
        }
        break;
    case Stage::Dialback:
        if (const auto end = buffer.indexOf("</db:result>"); end >= 0) {
            // The answer goes to the domain the request came from.
            const auto request = buffer.left(end);
            const auto from = request.indexOf("from=");
            const auto quote = from >= 0 ? request.at(from + 5) : '\'';
            // The value starts after "from=" and its quote. With "from='a.b'" at index 10, the
            // quote is at 15, the value starts at 16, the closing quote is at 19, and the length
            // is 19 - 10 - 6 = 3.
            const auto value = request.mid(from + 6, request.indexOf(quote, from + 6) - from - 6);
            next(Stage::Stalled);
            ++m_accepted;
            socket->write("<db:result from='" + m_domain.toUtf8() + "' to='" + value
                          + "' type='valid'/>");
            // By default the read buffer has no limit, and the socket would go on taking data into
            // memory although onReadyRead() no longer reads it.
            socket->setReadBufferSize(StalledReadBuffer);
        }
        break;
    case Stage::Stalled:
        break;
    }
    socket->setProperty(BufferProperty, buffer);
}

} // namespace KorviTest
