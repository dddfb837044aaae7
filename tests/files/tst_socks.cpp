// SPDX-License-Identifier: LGPL-2.1-or-later
// The SOCKS5 client and server over loopback against raw sockets: the handshake's messages in
// one piece and split at every byte, the refusals, the time-out and the bound on handshakes.
#include "korvisocks.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// The lengths of these messages are given because they contain zero bytes, at which a QByteArray
// built from a plain C string would stop.
const QByteArray Greeting("\x05\x01\x00", 3);
const QByteArray Selection("\x05\x00", 2);
// The literal is broken before "abc" because a hex escape takes in every hex digit that follows,
// and a, b and c are hex digits. The length is five bytes, three of name and two of port, which
// makes 10.
const QByteArray AbcRequest("\x05\x01\x00\x03\x03" "abc" "\x00\x00", 10);
// Repeats the request's name and port. It differs from the request in the second byte, which is 0
// here for success.
const QByteArray AbcReply("\x05\x00\x00\x03\x03" "abc" "\x00\x00", 10);

// Writes the pieces one by one, each in its own segment, and lets the peer read each.
void writePieces(QTcpSocket &socket, const QList<QByteArray> &pieces)
{
    for (const auto &piece : pieces) {
        socket.write(piece);
        socket.flush();
        // Runs the event loop. Both ends live in this thread, so without it the peer would not
        // read a piece before the next one is written.
        QTest::qWait(15);
    }
}

// A position at or beyond either end gives the message unsplit, so no empty piece is produced. For
// the three-byte greeting, position 1 gives pieces of 1 and 2 bytes.
QList<QByteArray> splitAt(const QByteArray &message, qsizetype position)
{
    if (position <= 0 || position >= message.size()) {
        return {message};
    }
    return {message.first(position), message.sliced(position)};
}

} // namespace

class tst_Socks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void serverHandshake_data();
    void serverHandshake();
    void serverSplitAtEveryByte();
    void serverIdleTimeout();
    void serverHandshakeBound();
    void serverListen();
    void clientHandshake_data();
    void clientHandshake();
    void clientSplitAtEveryByte();
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();

private:
    // Made anew for every test row. One test destroys it from inside its own signal, so it can be
    // null by the time cleanup() runs.
    std::unique_ptr<KorviSocksServer> m_server;
};

// Port 0 lets the system choose a free port, which the tests read back with serverPort(). No fixed
// port can then clash with another program.
void tst_Socks::init()
{
    m_server = std::make_unique<KorviSocksServer>();
    QVERIFY(m_server->listen(0));
}

void tst_Socks::cleanup()
{
    m_server.reset();
}

// The expected column is everything the server sends during the connection. The host column is the
// name that newConnection reports, and it stays empty where the server closes the connection.
void tst_Socks::serverHandshake_data()
{
    QTest::addColumn<QList<QByteArray>>("sent");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<QString>("host");

    QTest::newRow("valid") << QList<QByteArray> {Greeting, AbcRequest} << Selection + AbcReply
                           << false << u"abc"_s;
    // Two methods are offered and the acceptable one is second, so the server has to look through
    // the whole list and not just at its first entry.
    QTest::newRow("two methods, 0 second")
        << QList<QByteArray> {QByteArray("\x05\x02\x02\x00", 4), AbcRequest}
        << Selection + AbcReply << false << u"abc"_s;
    // The refusal is sent before the connection is closed, so the client still receives its two
    // bytes.
    QTest::newRow("no acceptable method") << QList<QByteArray> {QByteArray("\x05\x01\x02", 3)}
                                          << QByteArray("\x05\xff", 2) << true << QString();
    // A wrong version gets no answer at all, just the end of the connection.
    QTest::newRow("wrong version") << QList<QByteArray> {QByteArray("\x04\x01\x00", 3)}
                                   << QByteArray() << true << QString();
    // The client has to wait for the selection before it sends its request. With both in one piece
    // the server closes without sending even the selection.
    QTest::newRow("bytes after the greeting")
        << QList<QByteArray> {Greeting + AbcRequest} << QByteArray() << true << QString();
    // The greeting was fine and has been answered, so the selection arrives. The command byte 2 is
    // then refused without a reply.
    QTest::newRow("BIND") << QList<QByteArray> {Greeting, QByteArray("\x05\x02\x00\x03\x03" "abc" "\x00\x00", 10)}
                          << Selection << true << QString();
    // Every address type is read as a name: the byte after the type is its length.
    QTest::newRow("IPv4 address type")
        << QList<QByteArray> {Greeting, QByteArray("\x05\x01\x00\x01\x02" "xy" "\x12\x34", 9)}
        << Selection + QByteArray("\x05\x00\x00\x03\x02" "xy" "\x12\x34", 9) << false
        << u"xy"_s;
    // The length counts bytes and not characters: the single letter takes two bytes in UTF-8, so
    // the length byte is 2.
    QTest::newRow("UTF-8 host")
        << QList<QByteArray> {Greeting, QByteArray("\x05\x01\x00\x03\x02\xce\xa9\x00\x00", 9)}
        << Selection + QByteArray("\x05\x00\x00\x03\x02\xce\xa9\x00\x00", 9) << false
        << u"\u03a9"_s;
}

void tst_Socks::serverHandshake()
{
    QFETCH(QList<QByteArray>, sent);
    QFETCH(QByteArray, expected);
    QFETCH(bool, closed);
    QFETCH(QString, host);

    QSignalSpy connections(m_server.get(), &KorviSocksServer::newConnection);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_server->serverPort());
    QVERIFY(socket.waitForConnected(5000));
    QSignalSpy disconnected(&socket, &QTcpSocket::disconnected);
    writePieces(socket, sent);
    QByteArray received;
    // The macro evaluates its expression again on every try, so each try adds what has arrived
    // since the last one. Where nothing is expected it passes at once.
    QTRY_VERIFY((received += socket.readAll()).size() >= expected.size());
    if (closed) {
        QTRY_COMPARE(disconnected.size(), 1);
        // Picks up bytes that came after the loop above was satisfied, so that the final
        // comparison also catches a server that sends too much before closing.
        received += socket.readAll();
        QCOMPARE(connections.size(), 0);
    } else {
        // There is no waiting here: once the whole reply has arrived, the signal must already have
        // been sent.
        QCOMPARE(connections.size(), 1);
        QCOMPARE(connections.first().at(1).toString(), host);
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    }
    QCOMPARE(received, expected);
    // The count must return to 0 whether the handshake succeeded or was refused; otherwise
    // finished connections would use up the places for new ones.
    QTRY_COMPARE(m_server->pendingHandshakes(), 0);
}

void tst_Socks::serverSplitAtEveryByte()
{
    // One message is split and the other is sent whole. The greeting has 2 inner positions and the
    // request has 9, which makes 11 connections to the same server.
    for (const auto &[message, isGreeting] :
         QList<std::pair<QByteArray, bool>> {{Greeting, true}, {AbcRequest, false}}) {
        for (qsizetype position = 1; position < message.size(); ++position) {
            QSignalSpy connections(m_server.get(), &KorviSocksServer::newConnection);
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_server->serverPort());
            QVERIFY(socket.waitForConnected(5000));
            QList<QByteArray> pieces = isGreeting ? splitAt(Greeting, position)
                                                  : QList<QByteArray> {Greeting};
            writePieces(socket, pieces);
            // The request may not be sent before the selection is here, because bytes that follow
            // the greeting too early make the server close the connection.
            QTRY_COMPARE(socket.bytesAvailable(), 2);
            QCOMPARE(socket.readAll(), Selection);
            writePieces(socket, isGreeting ? QList<QByteArray> {AbcRequest}
                                           : splitAt(AbcRequest, position));
            QTRY_COMPARE(connections.size(), 1);
            QTRY_COMPARE(socket.bytesAvailable(), AbcReply.size());
            QCOMPARE(socket.readAll(), AbcReply);
            // What follows the handshake belongs to the socket's new user.
            auto *accepted = connections.first().first().value<QTcpSocket *>();
            socket.write("data");
            // The four bytes must still be unread in the accepted socket. If the server went on
            // reading after the handshake, they would be lost to the new user.
            QTRY_COMPARE(accepted->bytesAvailable(), 4);
        }
    }
}

void tst_Socks::serverIdleTimeout()
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_server->serverPort());
    QVERIFY(socket.waitForConnected(5000));
    QSignalSpy disconnected(&socket, &QTcpSocket::disconnected);
    // Half a greeting, then nothing.
    writePieces(socket, {QByteArray("\x05\x02\x00", 3)});
    // The greeting announces two methods and brings one, so the server has to keep waiting for the
    // missing byte.
    QCOMPARE(m_server->pendingHandshakes(), 1);
    // The client does nothing more, so the server has to end the connection itself. The 15 seconds
    // are an upper limit for the test, not the server's own time-out.
    QVERIFY(disconnected.wait(15000));
    QCOMPARE(m_server->pendingHandshakes(), 0);
}

void tst_Socks::serverHandshakeBound()
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    // One more than the 16 handshakes the server allows at once.
    for (int i = 0; i < 17; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, m_server->serverPort());
        // This succeeds for the last socket too: the system completes the TCP connection before
        // the server decides whether to keep it.
        QVERIFY(socket->waitForConnected(5000));
        // The sockets are kept alive because destroying one would end its connection and free a
        // place, and the bound would not be reached.
        sockets.push_back(std::move(socket));
    }
    QTRY_COMPARE(m_server->pendingHandshakes(), 16);
    QTRY_COMPARE(sockets.back()->state(), QAbstractSocket::UnconnectedState);
    // The first sixteen go on.
    sockets.front()->write(Greeting);
    QTRY_COMPARE(sockets.front()->bytesAvailable(), 2);
    QCOMPARE(sockets.front()->state(), QAbstractSocket::ConnectedState);
}

void tst_Socks::serverListen()
{
    QVERIFY(m_server->isListening());
    QVERIFY(m_server->serverPort() != 0);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHostIPv6, m_server->serverPort());
    // A machine without IPv6 cannot connect here, and that is not counted as a failure. If the
    // connection is made, the server has to answer on it.
    if (socket.waitForConnected(5000)) {
        socket.write(Greeting);
        QTRY_COMPARE(socket.bytesAvailable(), 2);
    }
    m_server->close();
    QVERIFY(!m_server->isListening());
    // A closed server reports port 0, so the old number cannot be mistaken for one in use.
    QCOMPARE(m_server->serverPort(), 0);
}

// The reply column is empty in rows where the handshake ends at the selection, since the test
// returns before using it.
void tst_Socks::clientHandshake_data()
{
    QTest::addColumn<QByteArray>("selection");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ready");

    QTest::newRow("valid") << Selection << AbcReply << true;
    QTest::newRow("reply with data after it") << Selection << AbcReply + "data" << true;
    QTest::newRow("method refused") << QByteArray("\x05\xff", 2) << QByteArray() << false;
    // The first two bytes are a valid selection, but a third one follows at once. The client must
    // refuse the whole.
    QTest::newRow("selection with bytes after it")
        << Selection + QByteArray("\x05", 1) << QByteArray() << false;
    // Differs from the good reply in the second byte, where anything but 0 means failure.
    QTest::newRow("connect failed") << Selection << QByteArray("\x05\x01\x00\x03\x03" "abc" "\x00\x00", 10)
                                    << false;
}

void tst_Socks::clientHandshake()
{
    QFETCH(QByteArray, selection);
    QFETCH(QByteArray, reply);
    QFETCH(bool, ready);

    // A plain TCP server plays the proxy, so the test sees the client's raw bytes and decides what
    // to answer.
    QTcpServer host;
    QVERIFY(host.listen(QHostAddress::LocalHost));
    KorviSocksClient client(u"127.0.0.1"_s, host.serverPort());
    QSignalSpy readySpy(&client, &KorviSocksClient::ready);
    QSignalSpy disconnected(&client, &QTcpSocket::disconnected);
    // This is the target named in the request, not the address that is dialled; that one went to
    // the constructor. Port 0 accounts for the two zero bytes at the end of AbcRequest.
    client.connectToHost(u"abc"_s, 0);
    QVERIFY(host.waitForNewConnection(5000));
    std::unique_ptr<QTcpSocket> peer(host.nextPendingConnection());
    QTRY_COMPARE(peer->bytesAvailable(), 3);
    QCOMPARE(peer->readAll(), Greeting);
    writePieces(*peer, {selection});
    // Any selection but the exact one must lead to a disconnect without ready.
    if (selection != Selection) {
        QTRY_COMPARE(disconnected.size(), 1);
        QCOMPARE(readySpy.size(), 0);
        return;
    }
    QTRY_COMPARE(peer->bytesAvailable(), AbcRequest.size());
    QCOMPARE(peer->readAll(), AbcRequest);
    writePieces(*peer, {reply});
    if (!ready) {
        QTRY_COMPARE(disconnected.size(), 1);
        QCOMPARE(readySpy.size(), 0);
        return;
    }
    QTRY_COMPARE(readySpy.size(), 1);
    // Data that came with the reply is left to the socket's user.
    QCOMPARE(client.readAll(), reply.sliced(AbcReply.size()));
}

void tst_Socks::clientSplitAtEveryByte()
{
    // The selection can be split in one place and the reply in nine, so ten handshakes are run,
    // each with its own host and client.
    for (const auto &[message, isSelection] :
         QList<std::pair<QByteArray, bool>> {{Selection, true}, {AbcReply, false}}) {
        for (qsizetype position = 1; position < message.size(); ++position) {
            QTcpServer host;
            QVERIFY(host.listen(QHostAddress::LocalHost));
            KorviSocksClient client(u"127.0.0.1"_s, host.serverPort());
            QSignalSpy ready(&client, &KorviSocksClient::ready);
            client.connectToHost(u"abc"_s, 0);
            QVERIFY(host.waitForNewConnection(5000));
            std::unique_ptr<QTcpSocket> peer(host.nextPendingConnection());
            QTRY_COMPARE(peer->bytesAvailable(), 3);
            peer->readAll();
            writePieces(*peer, isSelection ? splitAt(Selection, position) : QList {Selection});
            QTRY_COMPARE(peer->bytesAvailable(), AbcRequest.size());
            peer->readAll();
            writePieces(*peer, isSelection ? QList {AbcReply} : splitAt(AbcReply, position));
            QTRY_COMPARE(ready.size(), 1);
            // An incomplete message must make the client wait and not give up, so it is still
            // connected afterwards.
            QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
        }
    }
}

void tst_Socks::deletedFromItsSignals_data()
{
    QTest::addColumn<QString>("deleted");
    QTest::newRow("newConnection, the socket") << u"socket"_s;
    QTest::newRow("newConnection, the server") << u"server"_s;
    QTest::newRow("ready, the client") << u"client"_s;
}

// The user of a connection deletes the object from its signal, as a transfer job's manager may.
void tst_Socks::deletedFromItsSignals()
{
    QFETCH(QString, deleted);
    if (deleted == u"client") {
        QTcpServer host;
        QVERIFY(host.listen(QHostAddress::LocalHost));
        auto *client = new KorviSocksClient(u"127.0.0.1"_s, host.serverPort());
        // The QPointer becomes null when the client is destroyed, which lets the test see the
        // deletion without touching the object.
        QPointer<KorviSocksClient> alive(client);
        // The slot runs directly inside the emission, so the client is gone when control returns
        // to the code that emitted ready. That code may not touch its members after the signal.
        connect(client, &KorviSocksClient::ready, this, [client] { delete client; });
        client->connectToHost(u"abc"_s, 0);
        QVERIFY(host.waitForNewConnection(5000));
        std::unique_ptr<QTcpSocket> peer(host.nextPendingConnection());
        QTRY_COMPARE(peer->bytesAvailable(), 3);
        peer->readAll();
        writePieces(*peer, {Selection});
        QTRY_COMPARE(peer->bytesAvailable(), AbcRequest.size());
        peer->readAll();
        writePieces(*peer, {AbcReply});
        QTRY_VERIFY(!alive);
        return;
    }
    QPointer<QTcpSocket> accepted;
    bool fired = false;
    connect(m_server.get(), &KorviSocksServer::newConnection, this, [&](QTcpSocket *socket) {
        fired = true;
        // Stored before anything is deleted, so that the QPointer can follow the socket to its
        // end.
        accepted = socket;
        if (deleted == u"socket") {
            delete socket;
        } else {
            // Destroys the server while its own signal is still being delivered.
            m_server.reset();
        }
    });
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_server->serverPort());
    QVERIFY(socket.waitForConnected(5000));
    writePieces(socket, {Greeting, AbcRequest});
    QTRY_VERIFY(fired);
    // This holds in both rows, so destroying the server must also destroy the socket it has just
    // handed out.
    QVERIFY(!accepted);
    // The rest of the handshake runs on nothing deleted.
    QTest::qWait(20);
}

QTEST_GUILESS_MAIN(tst_Socks)
#include "tst_socks.moc"
