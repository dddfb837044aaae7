// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisocks.h"

#include "korvilifeguard_p.h"
#include "korvisocks_p.h"

#include <QTcpServer>
#include <QTimer>

using namespace Korvi::Private;

namespace {

// Runs both ends of the SOCKS5 handshake without blocking. The read functions examine a peeked
// buffer and return whether the message is incomplete, invalid or complete, with the length to
// consume and, on the server's side, the answer to send. The client and the server call them from
// their slotReadyRead(), choosing the function by a step counter, and take bytes from the socket
// only once a message is whole, so fragments wait there for the next readyRead. A timer bounds
// each handshake and fail() ends a bad one; success is reported by a signal, after which the
// socket belongs to its user.
constexpr char SocksVersion = 0x05;
constexpr char NoAuthentication = 0x00;
constexpr char ConnectCommand = 0x01;
constexpr char Succeeded = 0x00;
constexpr char DomainName = 0x03;

constexpr int HandshakeTimeoutMs = 10'000;
constexpr qsizetype MaximumHandshakes = 16;

// The address after the three leading bytes of a request or reply: type (read as a name whatever
// it says), length, host bytes, port.
SocksRead readAddress(QByteArrayView buffer)
{
    SocksRead read;
    // The length byte sits at index 4, so it takes five bytes to know how long the message is.
    if (buffer.size() < 5) {
        return read;
    }
    const auto hostLength = qsizetype(quint8(buffer[4]));
    // A 40-byte host gives 5 + 40 + 2 = 47 bytes.
    const auto length = 5 + hostLength + 2;
    if (buffer.size() < length) {
        return read;
    }
    read.outcome = SocksRead::Complete;
    read.length = length;
    read.host = buffer.sliced(5, hostLength).toByteArray();
    // The port is in network byte order: 0x1F 0x90 gives 8080. Without the casts a byte from 0x80
    // up would be negative where char is signed, and its sign bits would spoil the result.
    read.port = quint16(quint8(buffer[5 + hostLength]) << 8 | quint8(buffer[6 + hostLength]));
    return read;
}

SocksRead invalid(const char *warning)
{
    SocksRead read;
    read.outcome = SocksRead::Invalid;
    read.warning = warning;
    return read;
}

} // namespace

namespace Korvi::Private {

// Checks each byte as soon as it is there, so a wrong version is rejected after one byte instead
// of waiting for the rest.
SocksRead readSocksGreeting(QByteArrayView buffer)
{
    if (buffer.size() >= 1 && buffer[0] != SocksVersion) {
        return invalid("KorviSocksServer received invalid handshake");
    }
    if (buffer.size() >= 2 && buffer[1] == 0) {
        return invalid("KorviSocksServer received invalid handshake");
    }
    if (buffer.size() < 2) {
        return {};
    }
    // The second byte counts the methods offered: 05 02 00 02 has two and is 4 bytes long.
    const auto length = 2 + qsizetype(quint8(buffer[1]));
    if (buffer.size() < length) {
        return {};
    }
    // The client waits for the method selection before it sends anything else.
    if (buffer.size() > length) {
        return invalid("KorviSocksServer received invalid handshake");
    }
    SocksRead read;
    read.outcome = SocksRead::Complete;
    read.length = length;
    if (buffer.sliced(2).contains(NoAuthentication)) {
        read.answer = QByteArray("\x05\x00", 2);
    } else {
        // 0xFF tells the client that no offered method is acceptable. The outcome stays Complete
        // with a warning set, so that the server sends this answer before it fails the connection.
        read.answer = QByteArray("\x05\xff", 2);
        read.warning = "KorviSocksServer received bad authentication method";
    }
    return read;
}

SocksRead readSocksRequest(QByteArrayView buffer)
{
    static constexpr char expected[] = {SocksVersion, ConnectCommand, 0x00};
    // Compares only the bytes that have arrived, so a partial request passes while it still fits.
    for (qsizetype i = 0; i < std::min<qsizetype>(buffer.size(), 3); ++i) {
        if (buffer[i] != expected[i]) {
            return invalid("KorviSocksServer received an invalid command");
        }
    }
    auto read = readAddress(buffer);
    if (read.outcome == SocksRead::Complete) {
        // The client has to wait for the reply before it sends data, so extra bytes break the
        // protocol.
        if (buffer.size() > read.length) {
            return invalid("KorviSocksServer received an invalid command");
        }
        // The reply repeats the requested host and port; the server holds it back until its
        // newConnection() slots have returned.
        read.answer = socksMessage(Succeeded, read.host, read.port);
    }
    return read;
}

SocksRead readSocksMethodSelection(QByteArrayView buffer)
{
    // The explicit length is needed because the text contains a zero byte. The prefix test lets an
    // empty buffer or a lone 05 wait for more, while 05 FF fails at once.
    const QByteArrayView expected("\x05\x00", 2);
    if (buffer.size() > 2 || !expected.startsWith(buffer)) {
        return invalid("KorviSocksClient received an invalid response during handshake");
    }
    SocksRead read;
    if (buffer.size() == 2) {
        read.outcome = SocksRead::Complete;
        read.length = 2;
    }
    return read;
}

SocksRead readSocksReply(QByteArrayView buffer)
{
    // The second byte is the reply code; only 0, success, passes, so a refusal ends the handshake
    // here.
    const QByteArrayView expected("\x05\x00\x00", 3);
    if (!expected.startsWith(buffer.first(std::min<qsizetype>(buffer.size(), 3)))) {
        return invalid("KorviSocksClient received an invalid response to CONNECT command");
    }
    // Bytes after the reply belong to the bytestream and stay in the socket.
    return readAddress(buffer);
}

// Requests and replies share this layout; the second byte is the command in one and the reply code
// in the other.
QByteArray socksMessage(char command, const QByteArray &host, quint16 port)
{
    QByteArray message;
    // 7 is the four leading bytes, the length byte and the two port bytes.
    message.reserve(7 + host.size());
    message.append(SocksVersion);
    message.append(command);
    message.append(char(0x00));
    message.append(DomainName);
    // The length byte counts modulo 256 and exactly that many bytes follow.
    const auto hostBytes = host.first(host.size() % 256);
    message.append(char(hostBytes.size()));
    message.append(hostBytes);
    message.append(char(port >> 8));
    message.append(char(port & 0xFF));
    return message;
}

} // namespace Korvi::Private

KorviSocksClient::KorviSocksClient(const QString &proxyHost, quint16 proxyPort, QObject *parent)
    : QTcpSocket(parent)
    , m_proxyHost(proxyHost)
    , m_proxyPort(proxyPort)
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setInterval(HandshakeTimeoutMs);
    connect(m_timer, &QTimer::timeout, this, [this] {
        qWarning("KorviSocksClient: the SOCKS5 handshake timed out");
        fail(nullptr);
    });
    connect(this, &QTcpSocket::connected, this, &KorviSocksClient::slotConnected,
            Qt::SingleShotConnection);
    connect(this, &QTcpSocket::readyRead, this, &KorviSocksClient::slotReadyRead);
}

KorviSocksClient::~KorviSocksClient() = default;

void KorviSocksClient::connectToHost(const QString &hostName, quint16 hostPort, OpenMode mode,
                                     NetworkLayerProtocol protocol)
{
    // These go into the CONNECT request later; the TCP connection itself is made to the proxy.
    m_hostName = hostName;
    m_hostPort = hostPort;
    m_timer->start();
    // The qualified call reaches the base class; unqualified it would enter this override again.
    QTcpSocket::connectToHost(m_proxyHost, m_proxyPort, mode, protocol);
}

void KorviSocksClient::slotConnected()
{
    m_step = 0;
    // Version 5, one method offered, no authentication.
    write(QByteArray("\x05\x01\x00", 3));
}

void KorviSocksClient::slotReadyRead()
{
    if (m_step > 1) {
        return;
    }
    // Peeking leaves an incomplete message in the socket, to be read again in full when more
    // arrives.
    const auto buffer = peek(MaximumSocksMessage + 1);
    const auto read = m_step == 0 ? readSocksMethodSelection(buffer) : readSocksReply(buffer);
    if (read.outcome == SocksRead::Invalid) {
        fail(read.warning);
        return;
    }
    if (read.outcome == SocksRead::NeedMore) {
        return;
    }
    // Removes just the message, so data that follows the CONNECT reply stays for the user.
    skip(read.length);
    if (m_step == 0) {
        m_step = 1;
        write(socksMessage(ConnectCommand, m_hostName.toLatin1(), m_hostPort));
        return;
    }
    m_step = 2;
    m_timer->stop();
    // From here on the incoming data is the user's. Bytes that came with the reply are already
    // buffered, so a slot on ready() should check bytesAvailable() and not count on another
    // readyRead.
    disconnect(this, &QTcpSocket::readyRead, this, &KorviSocksClient::slotReadyRead);
    Q_EMIT ready();
}

void KorviSocksClient::fail(const char *warning)
{
    if (warning) {
        qWarning("%s", warning);
    }
    // Set before abort(), whose signals run user code, so that slotReadyRead() ignores whatever
    // still arrives.
    m_step = 3;
    m_timer->stop();
    // close() leaves a pending connect pending and silent; abort() ends it. A socket that never
    // connected emits no disconnected(), so its user hears of the end through errorOccurred().
    const bool wasConnected = state() == QAbstractSocket::ConnectedState;
    abort();
    if (!wasConnected) {
        setSocketError(QAbstractSocket::SocketTimeoutError);
        setErrorString(QStringLiteral("The SOCKS5 handshake timed out"));
        Q_EMIT errorOccurred(QAbstractSocket::SocketTimeoutError);
    }
}

KorviSocksServer::KorviSocksServer(QObject *parent)
    : QObject(parent)
    , m_anyServer(new QTcpServer(this))
    , m_ipv6Server(new QTcpServer(this))
{
    connect(m_anyServer, &QTcpServer::newConnection, this, &KorviSocksServer::slotNewConnection);
    connect(m_ipv6Server, &QTcpServer::newConnection, this, &KorviSocksServer::slotNewConnection);
}

KorviSocksServer::~KorviSocksServer() = default;

// The second listener takes its port from the first, so that with port 0 both end up on the number
// the system chose. Its own failure is ignored.
bool KorviSocksServer::listen(quint16 port)
{
    if (!m_anyServer->listen(QHostAddress::Any, port)) {
        return false;
    }
    // Where the any-address is not dual-stack, IPv6 needs a listener of its own.
    m_ipv6Server->listen(QHostAddress::AnyIPv6, m_anyServer->serverPort());
    return true;
}

bool KorviSocksServer::isListening() const
{
    return m_anyServer->isListening();
}

quint16 KorviSocksServer::serverPort() const
{
    return m_anyServer->isListening() ? m_anyServer->serverPort() : 0;
}

void KorviSocksServer::close()
{
    m_anyServer->close();
    m_ipv6Server->close();
}

void KorviSocksServer::slotNewConnection()
{
    // Both listeners share this slot, and the sender tells which one has connections waiting.
    auto *listener = qobject_cast<QTcpServer *>(sender());
    if (!listener) {
        return;
    }
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (auto *socket = listener->nextPendingConnection()) {
        // A pending socket is a child of its listener; the server becomes the parent, which
        // slotReadyRead() later compares to see whether someone took the socket over.
        socket->setParent(this);
        if (m_states.size() >= MaximumHandshakes) {
            qWarning("KorviSocksServer: too many SOCKS5 handshakes at once");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        Handshake handshake;
        // As a child of the socket the timer goes away with it when the handshake fails.
        handshake.timer = new QTimer(socket);
        handshake.timer->setSingleShot(true);
        connect(handshake.timer, &QTimer::timeout, this, [this, socket] {
            qWarning("KorviSocksServer: the SOCKS5 handshake timed out");
            fail(socket, nullptr);
        });
        handshake.timer->start(HandshakeTimeoutMs);
        m_states.insert(socket, handshake);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { slotReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (m_states.contains(socket)) {
                fail(socket, nullptr);
            }
        });
        // Data that arrived before the connections above were made may raise no further readyRead,
        // so it is handled now.
        if (socket->bytesAvailable() > 0) {
            // A handshake that completes here reports its connection, whose user may delete
            // the server.
            const Korvi::Private::LifeGuard alive(this);
            slotReadyRead(socket);
            if (!alive) {
                return;
            }
        }
    }
}

void KorviSocksServer::slotReadyRead(QTcpSocket *socket)
{
    const auto it = m_states.find(socket);
    if (it == m_states.end()) {
        return;
    }
    const auto buffer = socket->peek(MaximumSocksMessage + 1);
    const auto read = it->step == 0 ? readSocksGreeting(buffer) : readSocksRequest(buffer);
    if (read.outcome == SocksRead::Invalid) {
        fail(socket, read.warning);
        return;
    }
    if (read.outcome == SocksRead::NeedMore) {
        return;
    }
    socket->skip(read.length);
    if (it->step == 0) {
        socket->write(read.answer);
        if (read.warning) {
            // Pushes the refusal out now, since fail() closes the socket and schedules its
            // deletion.
            socket->flush();
            fail(socket, read.warning);
            return;
        }
        // Nothing is left unread here: the greeting reader rejects bytes after the greeting, so
        // the request comes with a later readyRead.
        it->step = 1;
        return;
    }

    // The handshake is over: the server no longer reads from the socket.
    delete it->timer;
    // The entry and the server's slots go before the signal: the user's slots may change m_states,
    // and a later disconnect must not lead to fail().
    m_states.erase(it);
    disconnect(socket, nullptr, this, nullptr);
    // The listener may delete the socket, or the server with its manager.
    const Korvi::Private::LifeGuard alive(this, socket);
    Q_EMIT newConnection(socket, QString::fromUtf8(read.host), read.port);
    if (!alive) {
        return;
    }
    // A slot turned the connection down by closing it, so no reply is sent. A socket with a new
    // parent is left to its owner.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        if (socket->parent() == this) {
            socket->deleteLater();
        }
        return;
    }
    socket->write(read.answer);
    if (socket->parent() == this) {
        // Nobody took the connection over: it is deleted with its end.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void KorviSocksServer::fail(QTcpSocket *socket, const char *warning)
{
    if (warning) {
        qWarning("%s", warning);
    }
    // Removed before close(), whose disconnected() would otherwise find the entry and enter fail()
    // again. The timer is not deleted here because its own timeout may be the caller.
    m_states.remove(socket);
    disconnect(socket, nullptr, this, nullptr);
    socket->disconnect(this);
    socket->close();
    // Deferred, because this may run inside one of the socket's own signals.
    socket->deleteLater();
}
