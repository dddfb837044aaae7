// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QHash>
#include <QObject>
#include <QTcpSocket>

class QTcpServer;
class QTimer;

// The client side of the SOCKS5 handshake that SOCKS5 bytestreams (XEP-0065) use: it connects to
// a stream host (the peer's own SOCKS5 server or a proxy), offers no authentication, asks to
// CONNECT to the stream's hash as a domain name, and emits ready() when the stream host accepts.
// From then on it is a plain TCP socket that carries the data.
//
// Each message is read whole, also when it arrives in pieces; a malformed answer, or a handshake
// not complete within 10 seconds after connectToHost() (also a TCP connect still pending then),
// aborts the socket: its user sees disconnected(), or errorOccurred() with SocketTimeoutError
// when the connection was never established. Problems are written to Qt's warning log.
class KORVICORE_EXPORT KorviSocksClient : public QTcpSocket
{
    Q_OBJECT

public:
    KorviSocksClient(const QString &proxyHost, quint16 proxyPort, QObject *parent = nullptr);
    ~KorviSocksClient() override;

    // Connects to the stream host and runs the handshake for `hostName` and `hostPort` (the
    // stream hash and 0 for a bytestream). Overrides the socket's own, so that a connection
    // asked for through QAbstractSocket goes through the handshake too.
    void connectToHost(const QString &hostName, quint16 hostPort, OpenMode mode = ReadWrite,
                       NetworkLayerProtocol protocol = AnyIPProtocol) override;

Q_SIGNALS:
    // The stream host accepted the request; the socket now carries the bytestream.
    void ready();

private:
    void slotConnected();
    void slotReadyRead();
    void fail(const char *warning);

    QString m_proxyHost;
    quint16 m_proxyPort;
    QString m_hostName;
    quint16 m_hostPort = 0;
    // 0 waiting for the method selection, 1 for the CONNECT reply, 2 ready, 3 failed.
    int m_step = 0;
    QTimer *m_timer;
};

// The server side of the SOCKS5 handshake: a listener on one port for IPv4 and IPv6 that answers
// each connection's handshake without authentication, reads its CONNECT request and reports the
// socket with the requested host name and port through newConnection(). From then on the socket
// carries the data; it stays a child of the server until its user takes it over (setParent), and
// is deleted when it closes while still with the server.
//
// At most 16 connections may be in the handshake at once (further ones are closed at once), a
// handshake not complete within 10 seconds is closed, and every connection that fails is closed
// and deleted. Problems are written to Qt's warning log.
class KORVICORE_EXPORT KorviSocksServer : public QObject
{
    Q_OBJECT

public:
    explicit KorviSocksServer(QObject *parent = nullptr);
    ~KorviSocksServer() override;

    // Listens on the any-address (IPv4 and IPv6 where the system allows) and `port`, 0 letting
    // the system choose, and tries the IPv6 any-address on the same port too; returns whether
    // the first listener listens.
    bool listen(quint16 port = 0);
    bool isListening() const;
    // The listening port; 0 when not listening.
    quint16 serverPort() const;
    // Stops listening; connections already accepted go on.
    void close();

    // The connections in the handshake now.
    qsizetype pendingHandshakes() const { return m_states.size(); }

Q_SIGNALS:
    // A client completed CONNECT for `hostName` (the requested name decoded as UTF-8) and
    // `port`. The reply is written after the connected slots return; a slot that does not want
    // the connection closes the socket, and the server deletes it then.
    void newConnection(QTcpSocket *socket, const QString &hostName, quint16 port);

private:
    void slotNewConnection();
    void slotReadyRead(QTcpSocket *socket);
    void fail(QTcpSocket *socket, const char *warning);

    struct Handshake
    {
        // 0 waiting for the greeting, 1 for the CONNECT request.
        int step = 0;
        QTimer *timer = nullptr;
    };

    QTcpServer *m_anyServer;
    QTcpServer *m_ipv6Server;
    QHash<QTcpSocket *, Handshake> m_states;
};
