// SPDX-License-Identifier: LGPL-2.1-or-later
// The socket that the server's client streams move to once a listener's QSslSocket hands its
// connection over: plain and TLS traffic against a Qt client over loopback, STARTTLS, failed
// handshakes, connections cut inside a record, back-pressure, the ways of closing, deleting the
// socket from its own signals, and the TLS contexts shared per certificate and key.
#include "korvidescriptorsocket_p.h"
#include "korvisslserver.h"
#include "korvitcprelay.h"
#include "korvitestcertificates.h"
#include "korvitestwait.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QMetaEnum>
#include <QPointer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>

#include <csignal>

#include <pthread.h>
#include <sys/socket.h>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::DescriptorSocket;
using Korvi::Private::ServerTlsContext;
using KorviTest::waitUntil;

namespace {

constexpr int TimeoutMs = 10'000;
constexpr qint64 LargeSize = 8 * 1024 * 1024;

// Bytes that differ everywhere, so that a lost, doubled or moved block shows in the checksum.
QByteArray payload(qsizetype size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 state = seed;
    for (auto &byte : data) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    return data;
}

QByteArray checksum(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QString errorName(QAbstractSocket::SocketError error)
{
    return QString::fromLatin1(
        QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error));
}

// The peer's socket goes away with a reset instead of an orderly close.
void resetOnClose(QAbstractSocket &socket)
{
    const linger option {1, 0};
    ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &option, sizeof(option));
}

// Holds SIGPIPE back for its lifetime and tells whether one was raised: a server that does not
// ignore the signal would have ended there.
class PipeSignalWatch
{
public:
    PipeSignalWatch()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~PipeSignalWatch()
    {
        raised();
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }

    // Takes a raised signal away.
    bool raised()
    {
        sigset_t pending;
        sigpending(&pending);
        if (!sigismember(&pending, SIGPIPE)) {
            return false;
        }
        int signal = 0;
        sigwait(&m_pipe, &signal);
        return true;
    }

private:
    sigset_t m_pipe;
    sigset_t m_previous;
};

// Lets pending notifications run, so that a signal emitted twice would show.
void settle()
{
    QTest::qWait(30);
}

// A listener on loopback whose accepted connection is taken over, and a Qt client at the other
// end. Everything the server side reports is logged in order.
class Link
{
public:
    explicit Link(const KorviTest::TestCertificates *tls = nullptr)
    {
        if (tls) {
            listener.setLocalCertificate(tls->certificate());
            listener.setPrivateKey(tls->privateKey());
            client.setSslConfiguration(tls->clientConfiguration());
            client.setPeerVerifyName(u"localhost"_s);
        }
        QObject::connect(&listener, &KorviSslServer::newConnection, &listener,
                         [this](QSslSocket *socket) { accepted.reset(socket); });
        QObject::connect(&client, &QIODevice::readyRead, &client, [this] {
            if (clientReads) {
                clientReceived += client.readAll();
            }
        });
        QObject::connect(&client, &QSslSocket::sslErrors, &client,
                         [this](const QList<QSslError> &errors) { clientSslErrors += errors; });
    }

    ~Link() { delete server.data(); }

    // Connects the client, through the relay when there is one, and waits for the listener to
    // hand over the connection.
    bool connect(KorviTest::TcpRelay *relay = nullptr)
    {
        if (!listener.listen(QHostAddress::LocalHost, 0)) {
            return false;
        }
        if (relay) {
            if (!relay->listen(QHostAddress::LocalHost, listener.serverPort())) {
                return false;
            }
            client.connectToHost(u"127.0.0.1"_s, relay->port());
        } else {
            client.connectToHost(u"127.0.0.1"_s, listener.serverPort());
        }
        return waitUntil(
            [this] { return accepted && client.state() == QAbstractSocket::ConnectedState; },
            TimeoutMs);
    }

    // Moves the accepted connection to a DescriptorSocket, once the accepted socket holds the
    // client's `early` bytes; `later` is sent after them and still waits in the kernel.
    bool takeOver(const QByteArray &early = {}, const QByteArray &later = {})
    {
        if (!early.isEmpty()) {
            client.write(early);
            if (!waitUntil([this, &early] { return accepted->bytesAvailable() >= early.size(); },
                           TimeoutMs)) {
                return false;
            }
        }
        if (!later.isEmpty()) {
            client.write(later);
            client.flush();
        }
        server = DescriptorSocket::takeOver(accepted.get());
        if (!server) {
            return false;
        }
        QObject::connect(server, &DescriptorSocket::dataReceived, server,
                         [this](const QByteArray &data) {
                             serverReceived += data;
                             if (events.isEmpty() || events.constLast() != u"data"_s) {
                                 events.append(u"data"_s);
                             }
                             if (onData) {
                                 onData();
                             }
                         });
        QObject::connect(server, &DescriptorSocket::encrypted, server,
                         [this] { events.append(u"encrypted"_s); });
        QObject::connect(
            server, &DescriptorSocket::errorOccurred, server,
            [this](QAbstractSocket::SocketError error) { events.append(errorName(error)); });
        QObject::connect(server, &DescriptorSocket::disconnected, server,
                         [this] { events.append(u"disconnected"_s); });
        return true;
    }

    bool open(const QByteArray &early = {}, const QByteArray &later = {})
    {
        return connect() && takeOver(early, later);
    }

    // TLS from the first byte on, as after a STARTTLS exchange that both sides have read.
    bool encrypt()
    {
        server->startServerEncryption();
        client.startClientEncryption();
        return waitUntil([this] { return client.isEncrypted() && events.contains(u"encrypted"_s); },
                         TimeoutMs);
    }

    bool serverClosed() const { return events.contains(u"disconnected"_s); }

    KorviSslServer listener;
    QSslSocket client;
    std::unique_ptr<QSslSocket> accepted;
    QPointer<DescriptorSocket> server;
    QStringList events;
    QByteArray serverReceived;
    QByteArray clientReceived;
    QList<QSslError> clientSslErrors;
    bool clientReads = true;
    // Runs inside dataReceived(), after the bytes were logged.
    std::function<void()> onData;
};

} // namespace

class tst_DescriptorSocket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void plainExchange_data();
    void plainExchange();
    void startTls_data();
    void startTls();
    void failedHandshake_data();
    void failedHandshake();
    void cutInsideRecord_data();
    void cutInsideRecord();
    void largeWrites_data();
    void largeWrites();
    void slowReaderCutOff_data();
    void slowReaderCutOff();
    void closing_data();
    void closing();
    void deleteFromSlot_data();
    void deleteFromSlot();
    void sharedContext();

private:
    QTemporaryDir m_dir;
    KorviTest::TestCertificates m_certificates;
    KorviTest::TestCertificates m_otherCertificates;
};

void tst_DescriptorSocket::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(m_certificates.create(m_dir.filePath(u"main"_s)),
             qPrintable(m_certificates.errorString()));
    QVERIFY2(m_otherCertificates.create(m_dir.filePath(u"other"_s)),
             qPrintable(m_otherCertificates.errorString()));
}

void tst_DescriptorSocket::plainExchange_data()
{
    QTest::addColumn<QByteArray>("early");
    QTest::addColumn<QByteArray>("later");
    QTest::addColumn<bool>("peerCloses");

    QTest::newRow("nothing before the takeover") << QByteArray() << QByteArray() << false;
    QTest::newRow("bytes held by the accepted socket")
        << "<stream:stream>"_ba << QByteArray() << false;
    QTest::newRow("bytes held and more in the kernel")
        << "<stream:stream>"_ba << payload(100'000, 1) << false;
    QTest::newRow("bytes held, then the peer closed")
        << "<stream:stream>"_ba << QByteArray() << true;
}

void tst_DescriptorSocket::plainExchange()
{
    QFETCH(QByteArray, early);
    QFETCH(QByteArray, later);
    QFETCH(bool, peerCloses);

    Link link;
    QVERIFY(link.connect());
    const auto clientPort = link.client.localPort();
    if (peerCloses) {
        // The end of the stream waits in the kernel, behind the bytes the accepted socket holds.
        link.client.write(early);
        QVERIFY(
            waitUntil([&] { return link.accepted->bytesAvailable() == early.size(); }, TimeoutMs));
        link.client.disconnectFromHost();
        QVERIFY(link.takeOver());
    } else {
        QVERIFY(link.takeOver(early, later));
    }
    // Nothing is reported from inside takeOver(): the caller connects to the signals first.
    QVERIFY(link.events.isEmpty());
    QVERIFY(link.server->isConnected());
    QCOMPARE(link.server->peerAddress(), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(link.server->peerPort(), clientPort);
    // Without certificate and key there is no TLS to start.
    QVERIFY(!link.server->canStartServerEncryption());

    if (peerCloses) {
        QVERIFY(waitUntil([&] { return link.serverClosed(); }, TimeoutMs));
        QCOMPARE(link.serverReceived, early);
        QCOMPARE(link.events,
                 QStringList({u"data"_s, u"RemoteHostClosedError"_s, u"disconnected"_s}));
        QVERIFY(!link.server->isConnected());
        QVERIFY(!link.server->write("late"_ba));
        return;
    }

    const QByteArray expected = early + later;
    QVERIFY(waitUntil([&] { return link.serverReceived.size() >= expected.size(); }, TimeoutMs));
    QCOMPARE(checksum(link.serverReceived), checksum(expected));

    const auto up = payload(300'000, 2);
    const auto down = payload(300'000, 3);
    link.client.write(up);
    QVERIFY(link.server->write(down));
    QVERIFY(waitUntil(
        [&] {
            return link.serverReceived.size() >= expected.size() + up.size()
                && link.clientReceived.size() >= down.size();
        },
        TimeoutMs));
    QCOMPARE(checksum(link.serverReceived), checksum(expected + up));
    QCOMPARE(checksum(link.clientReceived), checksum(down));
    QCOMPARE(link.server->bytesToWrite(), 0);
    settle();
    QCOMPARE(link.events, QStringList {u"data"_s});
}

void tst_DescriptorSocket::startTls_data()
{
    QTest::addColumn<bool>("requestBeforeTakeover");
    QTest::addColumn<bool>("answerSentFirst");

    // The answer still queued when TLS starts is what a stream does: it answers and starts TLS
    // in one go, and the answer must leave in the clear before the handshake.
    QTest::newRow("answer queued") << false << false;
    QTest::newRow("answer queued, request held before the takeover") << true << false;
    QTest::newRow("answer sent before TLS starts") << false << true;
}

void tst_DescriptorSocket::startTls()
{
    QFETCH(bool, requestBeforeTakeover);
    QFETCH(bool, answerSentFirst);
    const QByteArray request = "<starttls/>";
    const QByteArray answer = "<proceed/>";
    const QByteArray first = "first encrypted";

    Link link(&m_certificates);
    QVERIFY(link.connect());
    QVERIFY(link.takeOver(requestBeforeTakeover ? request : QByteArray()));
    QVERIFY(link.server->canStartServerEncryption());
    if (!answerSentFirst) {
        link.onData = [&] {
            if (link.serverReceived == request && link.server->canStartServerEncryption()) {
                link.server->write(answer);
                link.server->startServerEncryption();
                // Written before the handshake, it must still go inside TLS.
                link.server->write(first);
            }
        };
    }
    if (!requestBeforeTakeover) {
        link.client.write(request);
    }
    QVERIFY(waitUntil([&] { return link.serverReceived == request; }, TimeoutMs));
    if (answerSentFirst) {
        link.server->write(answer);
        QVERIFY(waitUntil([&] { return link.server->bytesToWrite() == 0; }, TimeoutMs));
        link.server->startServerEncryption();
        link.server->write(first);
    }
    QVERIFY(!link.server->canStartServerEncryption());

    // The answer arrives in the clear and alone; the client starts TLS after reading it.
    QVERIFY(waitUntil([&] { return link.clientReceived.size() >= answer.size(); }, TimeoutMs));
    QCOMPARE(link.clientReceived, answer);
    link.clientReceived.clear();
    link.client.startClientEncryption();
    // Sent right behind the client's last handshake message.
    const auto up = payload(200'000, 4);
    link.client.write(up);
    QVERIFY(
        waitUntil([&] { return link.client.isEncrypted() && link.events.contains(u"encrypted"_s); },
                  TimeoutMs));
    // The client verified the server's certificate against the test CA alone.
    QVERIFY2(link.clientSslErrors.isEmpty(),
             qPrintable(link.clientSslErrors.value(0).errorString()));
    QCOMPARE(link.client.peerCertificate(), m_certificates.certificate());
    QVERIFY(link.server->isEncrypted());

    const auto down = payload(200'000, 5);
    QVERIFY(link.server->write(down));
    QVERIFY(waitUntil(
        [&] {
            return link.serverReceived.size() >= request.size() + up.size()
                && link.clientReceived.size() >= first.size() + down.size();
        },
        TimeoutMs));
    QCOMPARE(checksum(link.serverReceived), checksum(request + up));
    QCOMPARE(checksum(link.clientReceived), checksum(first + down));

    // The client's close_notify ends the stream.
    link.client.disconnectFromHost();
    QVERIFY(waitUntil([&] { return link.serverClosed(); }, TimeoutMs));
    settle();
    QCOMPARE(link.events,
             QStringList({u"data"_s, u"encrypted"_s, u"data"_s, u"RemoteHostClosedError"_s,
                          u"disconnected"_s}));
}

void tst_DescriptorSocket::failedHandshake_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("oldClient");
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QString>("error");

    // The start of a ClientHello: a handshake record of 512 bytes of which only a few come.
    const QByteArray partialHello = QByteArray::fromHex("160301020001000200fc0303");
    QTest::newRow("garbage instead of a ClientHello")
        << "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"_ba << false << false
        << u"SslHandshakeFailedError"_s;
    QTest::newRow("client only speaks TLS 1.1")
        << QByteArray() << true << false << u"SslHandshakeFailedError"_s;
    QTest::newRow("peer closes before its ClientHello")
        << QByteArray() << false << false << u"RemoteHostClosedError"_s;
    QTest::newRow("peer closes inside its ClientHello")
        << partialHello << false << false << u"RemoteHostClosedError"_s;
    QTest::newRow("peer resets inside its ClientHello")
        << partialHello << false << true << u"RemoteHostClosedError"_s;
}

void tst_DescriptorSocket::failedHandshake()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, oldClient);
    QFETCH(bool, reset);
    QFETCH(QString, error);

    PipeSignalWatch pipeSignal;
    Link link(&m_certificates);
    if (oldClient) {
        auto configuration = link.client.sslConfiguration();
        // Qt's own floor of TLS 1.2 would stop the client before it sends anything.
        configuration.setProtocol(QSsl::AnyProtocol);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        configuration.setBackendConfigurationOption("MinProtocol", u"TLSv1"_s);
        configuration.setBackendConfigurationOption("MaxProtocol", u"TLSv1.1"_s);
        configuration.setBackendConfigurationOption("CipherString", u"DEFAULT:@SECLEVEL=0"_s);
        link.client.setSslConfiguration(configuration);
    }
    QVERIFY(link.open());
    link.server->startServerEncryption();
    if (oldClient) {
        link.client.startClientEncryption();
    } else {
        link.client.write(sent);
        link.client.flush();
        if (reset) {
            resetOnClose(link.client);
            link.client.abort();
        } else if (!sent.startsWith("GET")) {
            link.client.disconnectFromHost();
        }
    }
    QVERIFY(waitUntil([&] { return link.serverClosed(); }, TimeoutMs));
    settle();
    QCOMPARE(link.events, QStringList({error, u"disconnected"_s}));
    QVERIFY(!pipeSignal.raised());
    QVERIFY(!link.server->isConnected());
    QVERIFY(!link.server->isEncrypted());
    QVERIFY(!link.server->errorString().isEmpty());
    if (oldClient) {
        // Refused for its version, not for anything on the client's side.
        QVERIFY2(link.server->errorString().contains(u"protocol"_s),
                 qPrintable(link.server->errorString()));
        QVERIFY(!link.client.isEncrypted());
    }
}

void tst_DescriptorSocket::cutInsideRecord_data()
{
    QTest::addColumn<qint64>("forwarded");

    QTest::newRow("between records, no close_notify") << qint64(0);
    QTest::newRow("inside the record header") << qint64(3);
    QTest::newRow("inside the record body") << qint64(200);
}

void tst_DescriptorSocket::cutInsideRecord()
{
    QFETCH(qint64, forwarded);

    PipeSignalWatch pipeSignal;
    KorviTest::TcpRelay relay;
    Link link(&m_certificates);
    QVERIFY(link.connect(&relay));
    QVERIFY(link.takeOver());
    QVERIFY(link.encrypt());
    link.client.write("whole");
    QVERIFY(waitUntil([&] { return link.serverReceived == "whole"; }, TimeoutMs));

    // One record of about 1 KiB, of which the server gets only the first bytes, then the end of
    // the connection.
    relay.cutAfter(KorviTest::TcpRelay::ToServer, forwarded);
    link.client.write(payload(1000, 6));
    QVERIFY(waitUntil([&] { return link.serverClosed(); }, TimeoutMs));
    settle();
    QCOMPARE(link.serverReceived, "whole"_ba);
    QCOMPARE(
        link.events,
        QStringList({u"encrypted"_s, u"data"_s, u"RemoteHostClosedError"_s, u"disconnected"_s}));
    QVERIFY(!pipeSignal.raised());
}

void tst_DescriptorSocket::largeWrites_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("pieces");

    QTest::newRow("plain, one write") << false << 1;
    QTest::newRow("plain, many small writes") << false << 8192;
    QTest::newRow("tls, one write") << true << 1;
    QTest::newRow("tls, many small writes") << true << 8192;
}

void tst_DescriptorSocket::largeWrites()
{
    QFETCH(bool, tls);
    QFETCH(int, pieces);

    Link link(tls ? &m_certificates : nullptr);
    // The client reads nothing for now: the kernel's buffers fill and the server must hold the
    // rest.
    link.client.setReadBufferSize(64 * 1024);
    link.clientReads = false;
    QVERIFY(link.open());
    if (tls) {
        QVERIFY(link.encrypt());
    }

    const auto down = payload(LargeSize, 7);
    const auto up = payload(2 * 1024 * 1024, 8);
    const qsizetype pieceSize = down.size() / pieces;
    for (int i = 0; i < pieces; ++i) {
        QVERIFY(link.server->write(down.mid(i * pieceSize, pieceSize)));
    }
    // Nothing leaves before the event loop runs: the pieces go out together.
    QCOMPARE(link.server->bytesToWrite(), down.size());

    // While its own writes are stuck, the server still reads.
    link.client.write(up);
    QVERIFY(waitUntil([&] { return link.serverReceived.size() >= up.size(); }, TimeoutMs));
    QCOMPARE(checksum(link.serverReceived), checksum(up));
    QVERIFY(link.server->bytesToWrite() > 0);
    QVERIFY(link.server->bytesToWrite() < down.size());

    link.clientReads = true;
    link.client.setReadBufferSize(0);
    link.clientReceived += link.client.readAll();
    QVERIFY(waitUntil([&] { return link.clientReceived.size() >= down.size(); }, TimeoutMs));
    QCOMPARE(link.clientReceived.size(), down.size());
    QCOMPARE(checksum(link.clientReceived), checksum(down));
    QCOMPARE(link.server->bytesToWrite(), 0);
    QVERIFY(link.server->isConnected());
    settle();
    QCOMPARE(
        link.events,
        QStringList(tls ? QStringList({u"encrypted"_s, u"data"_s}) : QStringList({u"data"_s})));
}

void tst_DescriptorSocket::slowReaderCutOff_data()
{
    QTest::addColumn<bool>("tls");
    // The limit of waiting bytes; 0: none.
    QTest::addColumn<qint64>("limit");
    // Seconds without progress; 0: none.
    QTest::addColumn<int>("timeout");
    // The client takes everything after this many milliseconds; -1: never.
    QTest::addColumn<int>("readsAfterMs");
    // The error that ends the connection; empty: it stays.
    QTest::addColumn<QString>("error");

    for (const bool tls : {false, true}) {
        const QByteArray suffix = tls ? ", tls" : ", plain";
        QTest::newRow("queue beyond the limit" + suffix)
            << tls << qint64(256 * 1024) << 0 << -1 << u"SocketResourceError"_s;
        QTest::newRow("no progress for the time-out" + suffix)
            << tls << qint64(0) << 1 << -1 << u"SocketTimeoutError"_s;
        // A reader that is slow but takes its bytes in time keeps the connection.
        QTest::newRow("reader in time" + suffix) << tls << qint64(0) << 2 << 500 << QString();
    }
    QTest::newRow("no limits") << false << qint64(0) << 0 << 1500 << QString();
}

// A peer that does not read must not make the server hold ever more bytes for it: once what
// waits passes the limit, or nothing is taken for the time-out, the connection is closed.
void tst_DescriptorSocket::slowReaderCutOff()
{
    QFETCH(bool, tls);
    QFETCH(qint64, limit);
    QFETCH(int, timeout);
    QFETCH(int, readsAfterMs);
    QFETCH(QString, error);

    Link link(tls ? &m_certificates : nullptr);
    link.client.setReadBufferSize(16 * 1024);
    link.clientReads = false;
    QVERIFY(link.open());
    if (tls) {
        QVERIFY(link.encrypt());
    }
    link.server->setSendQueueLimit(limit);
    link.server->setSendTimeout(std::chrono::seconds(timeout));

    // Routed data keeps coming, as to a client that others write to.
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 written = 0;
    bool refused = false;
    const auto chunk = payload(64 * 1024, 3);
    while (elapsed.elapsed() < 3000 && !link.serverClosed()) {
        if (link.server && link.server->isConnected()) {
            if (written < 8 * 1024 * 1024) {
                refused = !link.server->write(chunk) || refused;
                written += chunk.size();
            }
        }
        if (readsAfterMs >= 0 && elapsed.elapsed() >= readsAfterMs && !link.clientReads) {
            link.clientReads = true;
            link.client.setReadBufferSize(0);
            link.clientReceived += link.client.readAll();
        }
        QTest::qWait(20);
    }
    if (error.isEmpty()) {
        QVERIFY(!link.serverClosed());
        QVERIFY(link.server->isConnected());
        QVERIFY(waitUntil([&] { return link.server->bytesToWrite() == 0; }, TimeoutMs));
        QVERIFY(waitUntil([&] { return link.clientReceived.size() == written; }, TimeoutMs));
        return;
    }
    QVERIFY2(link.events.contains(error), qPrintable(link.events.join(u' ')));
    QVERIFY(link.serverClosed());
    QVERIFY(!link.server->isConnected());
    QCOMPARE(link.server->bytesToWrite(), 0);
    QVERIFY2(link.server->errorString().contains(u"127.0.0.1"_s),
             qPrintable(link.server->errorString()));
    if (limit > 0) {
        // Refused before the buffer passed the limit by more than one write.
        QVERIFY(refused || link.server->errorString().contains(QString::number(limit)));
    }
    QVERIFY(!link.server->write(chunk));
}

namespace {

enum class Closing {
    Disconnect,
    Abort,
    DisconnectThenAbort,
    DisconnectThenPeerResets,
    // The reset is already there when the closing flush writes.
    PeerResetsThenDisconnect,
    // The peer closed in order and answers what still comes with a reset: the writes after it
    // must fail, not raise SIGPIPE.
    PeerClosesThenWrite,
};

} // namespace

void tst_DescriptorSocket::closing_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<qint64>("pending");
    QTest::addColumn<int>("closing");
    QTest::addColumn<bool>("allArrive");
    QTest::addColumn<QStringList>("events");

    const QStringList closed {u"disconnected"_s};
    const QStringList reset {u"RemoteHostClosedError"_s, u"disconnected"_s};
    for (const bool tls : {false, true}) {
        const char *kind = tls ? "tls" : "plain";
        const auto row = [kind](const char *name) -> QTestData & {
            return QTest::addRow("%s, %s", kind, name);
        };
        row("disconnect, nothing pending")
            << tls << qint64(0) << int(Closing::Disconnect) << true << closed;
        row("disconnect, bytes pending")
            << tls << LargeSize << int(Closing::Disconnect) << true << closed;
        row("abort, bytes pending") << tls << LargeSize << int(Closing::Abort) << false << closed;
        row("disconnect, then abort")
            << tls << LargeSize << int(Closing::DisconnectThenAbort) << false << closed;
        row("disconnect, then the peer resets")
            << tls << LargeSize << int(Closing::DisconnectThenPeerResets) << false << reset;
        row("peer reset, then disconnect")
            << tls << LargeSize << int(Closing::PeerResetsThenDisconnect) << false << reset;
        row("peer closed, then a write and disconnect")
            << tls << qint64(0) << int(Closing::PeerClosesThenWrite) << false << reset;
    }
}

void tst_DescriptorSocket::closing()
{
    QFETCH(bool, tls);
    QFETCH(qint64, pending);
    QFETCH(int, closing);
    QFETCH(bool, allArrive);
    QFETCH(QStringList, events);

    PipeSignalWatch pipeSignal;
    Link link(tls ? &m_certificates : nullptr);
    link.client.setReadBufferSize(64 * 1024);
    link.clientReads = false;
    QVERIFY(link.open());
    if (tls) {
        QVERIFY(link.encrypt());
        link.events.clear();
    }
    const auto down = payload(pending, 9);
    QVERIFY(link.server->write(down));
    if (pending > 0) {
        // Stuck in the server until the client reads.
        QVERIFY(waitUntil(
            [&] {
                return link.server->bytesToWrite() > 0 && link.server->bytesToWrite() < pending;
            },
            TimeoutMs));
        settle();
        QVERIFY(link.server->bytesToWrite() > 0);
    }

    switch (Closing(closing)) {
    case Closing::Disconnect:
        link.server->disconnectFromHost();
        break;
    case Closing::Abort:
        link.server->abort();
        QCOMPARE(link.server->bytesToWrite(), 0);
        break;
    case Closing::DisconnectThenAbort:
        link.server->disconnectFromHost();
        settle();
        link.server->abort();
        break;
    case Closing::DisconnectThenPeerResets:
        link.server->disconnectFromHost();
        settle();
        resetOnClose(link.client);
        link.client.abort();
        break;
    case Closing::PeerResetsThenDisconnect:
        resetOnClose(link.client);
        link.client.abort();
        // Loopback has delivered the reset by then; the server has not looked yet.
        QThread::msleep(20);
        link.server->disconnectFromHost();
        QCOMPARE(link.events, events);
        break;
    case Closing::PeerClosesThenWrite:
        // The client has taken in all there was, so it closes with a FIN, not a reset.
        settle();
        link.client.abort();
        QThread::msleep(20);
        QVERIFY(link.server->write(payload(1024 * 1024, 16)));
        link.server->disconnectFromHost();
        QCOMPARE(link.events, events);
        break;
    }
    QVERIFY(!link.server->isConnected());
    QVERIFY(!link.server->write("too late"_ba));
    if (pending > 0 && Closing(closing) == Closing::Disconnect) {
        // Closed for writing, but the pending bytes still go out.
        QVERIFY(!link.serverClosed());
    }

    if (link.client.state() != QAbstractSocket::UnconnectedState) {
        link.clientReads = true;
        link.client.setReadBufferSize(0);
        link.clientReceived += link.client.readAll();
        QVERIFY(waitUntil([&] { return link.client.state() == QAbstractSocket::UnconnectedState; },
                          TimeoutMs));
        if (allArrive) {
            QCOMPARE(link.clientReceived.size(), down.size());
            QCOMPARE(checksum(link.clientReceived), checksum(down));
        } else {
            QVERIFY(link.clientReceived.size() < down.size());
        }
    }
    QVERIFY(waitUntil([&] { return link.serverClosed(); }, TimeoutMs));
    QCOMPARE(link.server->bytesToWrite(), 0);
    // Closing again changes nothing.
    link.server->disconnectFromHost();
    link.server->abort();
    settle();
    QCOMPARE(link.events, events);
    QVERIFY(!pipeSignal.raised());
}

namespace {

enum class Scenario {
    EarlyBytes,
    PlainBurst,
    EncryptedBurst,
    Handshake,
    PeerClosesPlain,
    PeerClosesEncrypted,
    DisconnectPending,
    DisconnectIdle,
    Abort,
    BadHandshake,
};

} // namespace

void tst_DescriptorSocket::deleteFromSlot_data()
{
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<int>("scenario");

    const QByteArray data = "dataReceived";
    const QByteArray gone = "disconnected";
    const QByteArray error = "errorOccurred";
    const QByteArray encrypted = "encrypted";
    QTest::newRow("dataReceived, bytes held before the takeover")
        << data << int(Scenario::EarlyBytes);
    QTest::newRow("dataReceived, plain burst") << data << int(Scenario::PlainBurst);
    QTest::newRow("dataReceived, encrypted burst") << data << int(Scenario::EncryptedBurst);
    QTest::newRow("encrypted, bytes queued behind the handshake")
        << encrypted << int(Scenario::Handshake);
    QTest::newRow("errorOccurred, peer closed") << error << int(Scenario::PeerClosesPlain);
    QTest::newRow("errorOccurred, bad handshake") << error << int(Scenario::BadHandshake);
    QTest::newRow("disconnected, peer closed") << gone << int(Scenario::PeerClosesPlain);
    QTest::newRow("disconnected, peer closed an encrypted stream")
        << gone << int(Scenario::PeerClosesEncrypted);
    QTest::newRow("disconnected, disconnect after draining")
        << gone << int(Scenario::DisconnectPending);
    QTest::newRow("disconnected, disconnect at once") << gone << int(Scenario::DisconnectIdle);
    QTest::newRow("disconnected, abort") << gone << int(Scenario::Abort);
}

void tst_DescriptorSocket::deleteFromSlot()
{
    QFETCH(QByteArray, signal);
    QFETCH(int, scenario);
    const auto kind = Scenario(scenario);
    const bool tls = kind == Scenario::EncryptedBurst || kind == Scenario::Handshake
        || kind == Scenario::PeerClosesEncrypted || kind == Scenario::BadHandshake;

    Link link(tls ? &m_certificates : nullptr);
    QVERIFY(link.connect());
    QVERIFY(link.takeOver(kind == Scenario::EarlyBytes ? "<stream:stream>"_ba : QByteArray(),
                          kind == Scenario::EarlyBytes ? payload(50'000, 10) : QByteArray()));
    auto *server = link.server.data();
    const auto remove = [server] { delete server; };
    if (signal == "dataReceived") {
        QObject::connect(server, &DescriptorSocket::dataReceived, server, remove);
    } else if (signal == "encrypted") {
        QObject::connect(server, &DescriptorSocket::encrypted, server, remove);
    } else if (signal == "errorOccurred") {
        QObject::connect(server, &DescriptorSocket::errorOccurred, server, remove);
    } else {
        QObject::connect(server, &DescriptorSocket::disconnected, server, remove);
    }

    switch (kind) {
    case Scenario::EarlyBytes:
        break;
    case Scenario::PlainBurst:
        link.client.write(payload(200'000, 11));
        break;
    case Scenario::EncryptedBurst:
        QVERIFY(link.encrypt());
        link.client.write(payload(200'000, 12));
        break;
    case Scenario::Handshake:
        link.server->startServerEncryption();
        link.server->write(payload(100'000, 13));
        link.client.startClientEncryption();
        break;
    case Scenario::PeerClosesPlain:
        link.client.disconnectFromHost();
        break;
    case Scenario::PeerClosesEncrypted:
        QVERIFY(link.encrypt());
        link.client.disconnectFromHost();
        break;
    case Scenario::DisconnectPending:
        link.server->write(payload(LargeSize, 14));
        QVERIFY(waitUntil([&] { return link.server->bytesToWrite() < LargeSize; }, TimeoutMs));
        link.server->disconnectFromHost();
        break;
    case Scenario::DisconnectIdle:
        link.server->disconnectFromHost();
        break;
    case Scenario::Abort:
        link.server->write(payload(LargeSize, 15));
        link.server->abort();
        break;
    case Scenario::BadHandshake:
        link.server->startServerEncryption();
        link.client.write("garbage, not a ClientHello");
        break;
    }
    QVERIFY(waitUntil([&] { return link.server.isNull(); }, TimeoutMs));
    // Whatever was still queued for the socket must not reach it now.
    settle();
}

void tst_DescriptorSocket::sharedContext()
{
    const auto certificate = m_certificates.certificate();
    const auto key = m_certificates.privateKey();
    auto context = ServerTlsContext::forMaterial(certificate, key);
    QVERIFY(context);
    QVERIFY(context->nativeHandle());
    // Equal material from another copy finds the same context.
    const auto certificateCopy = QSslCertificate(certificate.toPem());
    const auto keyCopy = QSslKey(key.toPem(), QSsl::Ec);
    QCOMPARE(ServerTlsContext::forMaterial(certificateCopy, keyCopy), context);

    auto other = ServerTlsContext::forMaterial(m_otherCertificates.certificate(),
                                               m_otherCertificates.privateKey());
    QVERIFY(other);
    QVERIFY(other != context);
    QVERIFY(other->nativeHandle() != context->nativeHandle());

    // A key that does not belong to the certificate, or no material at all.
    QVERIFY(!ServerTlsContext::forMaterial(certificate, m_otherCertificates.privateKey()));
    QVERIFY(!ServerTlsContext::forMaterial(QSslCertificate(), QSslKey()));

    // Once no one holds it, the context goes, and the next request makes a new one.
    std::weak_ptr<ServerTlsContext> released = context;
    context.reset();
    QVERIFY(released.expired());
    context = ServerTlsContext::forMaterial(certificate, key);
    QVERIFY(context);
    QCOMPARE(ServerTlsContext::forMaterial(certificate, key), context);

    // A socket taken over with that material starts TLS on the shared context.
    Link link(&m_certificates);
    QVERIFY(link.open());
    QVERIFY(link.encrypt());
    QCOMPARE(link.client.peerCertificate(), certificate);
}

QTEST_GUILESS_MAIN(tst_DescriptorSocket)
#include "tst_descriptorsocket.moc"
