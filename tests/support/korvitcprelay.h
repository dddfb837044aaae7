// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <list>
#include <memory>

class QTcpServer;
class QTcpSocket;

namespace KorviTest {

// A TCP relay on loopback between a client under test and a real server: every connection
// accepted on port() is forwarded to the target, byte for byte, so that TLS still ends at the
// server and the client verifies the server's own certificate. The test breaks the network in
// between: cutAll() drops every connection at once (both ends see it closed), setBlackHole()
// silently discards what flows in one or both directions while the connections stay open, as a
// dead route does, and cutAfter() ends a connection part-way through what one side sends.
class TcpRelay
{
public:
    enum Direction {
        None = 0,
        ToServer = 1,
        ToClient = 2,
        Both = ToServer | ToClient,
    };

    TcpRelay();
    ~TcpRelay();

    TcpRelay(const TcpRelay &) = delete;
    TcpRelay &operator=(const TcpRelay &) = delete;

    // Listens on 127.0.0.1 on a free port and forwards to targetHost:targetPort.
    bool listen(const QHostAddress &targetHost, quint16 targetPort);
    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const;

    // Aborts every open connection, on both sides.
    void cutAll();
    // Data in the given directions is read and dropped from now on; None forwards again (what was
    // dropped stays lost).
    void setBlackHole(Direction directions) { m_blackHole = directions; }
    // Only `bytes` more are forwarded in the one direction (ToServer or ToClient), counted over
    // all connections; when the next data would pass that, what fits goes on, the receiving end
    // is closed in order after it and the sending end is aborted. The receiver thus sees the
    // stream end exactly there, say in the middle of a TLS record. Negative forwards all again.
    void cutAfter(Direction direction, qint64 bytes);

    // Connections accepted so far, and those open now.
    int acceptedCount() const { return m_accepted; }
    int openCount() const { return int(m_pairs.size()); }

private:
    struct Pair;

    void accept();
    void forward(Pair &pair, Direction direction);
    void close(Pair *pair);

    // Parent of every socket of the relay.
    std::unique_ptr<QObject> m_owner;
    std::unique_ptr<QTcpServer> m_server;
    QHostAddress m_targetHost;
    quint16 m_targetPort = 0;
    Direction m_blackHole = None;
    qint64 m_cutToServer = -1;
    qint64 m_cutToClient = -1;
    int m_accepted = 0;
    std::list<std::unique_ptr<Pair>> m_pairs;
};

} // namespace KorviTest
