// SPDX-License-Identifier: LGPL-2.1-or-later
// Korvi to Korvi over the sender's own SOCKS5 server, in a network of the test's own: the host's
// only reachable address is a test address on a veth pair (loopback is never offered), the server
// is Prosody on loopback. Files of a known size and of unknown size (0) arrive whole, and the own
// SOCKS5 server stops listening once the receiver has connected.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvihostaddresses_p.h"
#include "korviprivatenetwork.h"
#include "korviprosodyserver.h"
#include "korvisocks.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"
#include "korvitransfermanager.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QProcess>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Bound in milliseconds, 120 seconds, for connecting and for a whole transfer.
constexpr int TimeoutMs = 120'000;
const auto TestAddress = u"192.0.2.1"_s;

// Runs the ip tool and waits up to 10 seconds. A tool that cannot start, takes too long or exits
// with a code other than 0 gives false, and error then holds the arguments and the output. On
// success error is left alone.
bool run(const QStringList &arguments, QString &error)
{
    QProcess process;
    // Puts the tool's error output into what readAll() returns, so the message tells why it
    // failed.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(u"ip"_s, arguments);
    if (!process.waitForFinished(10'000) || process.exitCode() != 0) {
        error = u"ip %1: %2"_s.arg(arguments.join(u' '), QString::fromUtf8(process.readAll()));
        return false;
    }
    return true;
}

} // namespace

// Both rows run in one network with one server. Members are destroyed in reverse order, so the
// server goes before the network it runs in.
class tst_TransferOwnServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void transfer_data();
    void transfer();

private:
    KorviTest::PrivateNetwork m_network;
    KorviTest::ProsodyServer m_server;
};

// The order matters: the private network comes first, then the veth pair with its address, and the
// server last, so that the links are changed only inside the test's own network.
void tst_TransferOwnServer::initTestCase()
{
    KORVI_START_PRIVATE_NETWORK(m_network, {}, {});
    QString error;
    // The names live in the test's own namespace.
    QVERIFY2(run({u"link"_s, u"add"_s, u"kv0"_s, u"type"_s, u"veth"_s, u"peer"_s, u"name"_s,
                  u"kv1"_s},
                 error),
             qPrintable(error));
    QVERIFY2(run({u"address"_s, u"add"_s, TestAddress + u"/24"_s, u"dev"_s, u"kv0"_s}, error),
             qPrintable(error));
    QVERIFY2(run({u"link"_s, u"set"_s, u"kv0"_s, u"up"_s}, error), qPrintable(error));
    // A veth end has a carrier only while its other end is up too, so kv1 is raised although it
    // has no address.
    QVERIFY2(run({u"link"_s, u"set"_s, u"kv1"_s, u"up"_s}, error), qPrintable(error));
    // The address may take a moment to become usable after the link is up, so the host's address
    // discovery is polled until it lists it.
    QVERIFY(KorviTest::waitUntil(
        [] {
            const auto addresses = Korvi::Private::discoverHostAddresses();
            return addresses.contains(QHostAddress(TestAddress));
        },
        10'000));
    QVERIFY2(m_server.registerUser(u"alice"_s, u"secret-alice"_s), qPrintable(m_server.errorString()));
    QVERIFY2(m_server.registerUser(u"bob"_s, u"secret-bob"_s), qPrintable(m_server.errorString()));
    m_server.setLogLevel(u"info"_s);
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

// The second row leaves size and hash out of the offer, so the receiver must find the end of the
// data without knowing its length.
void tst_TransferOwnServer::transfer_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("announced");
    QTest::newRow("known size") << 8'000'000 << true;
    QTest::newRow("unknown size") << 3'000'000 << false;
}

void tst_TransferOwnServer::transfer()
{
    QFETCH(int, size);
    QFETCH(bool, announced);

    KorviClient sender;
    auto *sending = new KorviTransferManager;
    sender.addExtension(sending);
    KorviClient receiver;
    auto *receiving = new KorviTransferManager;
    receiver.addExtension(receiving);
    QStringList log;
    // One log for both clients: the count of connected stream hosts below therefore covers both
    // sides.
    for (auto *client : {&sender, &receiver}) {
        QObject::connect(client, &KorviLoggable::logMessage, client,
                         [&log](KorviLogger::MessageType, const QString &text) { log.append(text); });
    }
    auto configuration = m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s);
    QVERIFY(KorviTest::connectClient(sender, configuration, TimeoutMs));
    QVERIFY(KorviTest::connectClient(
        receiver, m_server.clientConfiguration(u"bob"_s, u"secret-bob"_s), TimeoutMs));

    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    KorviTransferJob *incoming = nullptr;
    QObject::connect(receiving, &KorviTransferManager::fileReceived, receiving,
                     [&](KorviTransferJob *job) {
                         incoming = job;
                         job->accept(&sink);
                     });

    // The buffer reads straight from this array, so it must stay alive and unchanged until the
    // transfer is over; it is then compared with what arrived.
    auto data = KorviTest::patternData(size);
    QBuffer source(&data);
    source.open(QIODevice::ReadOnly);
    KorviTransferFileInfo info;
    info.setName(u"data.bin"_s);
    if (announced) {
        info.setSize(size);
        // Stream-initiation file transfer carries an MD5 hash in its offer.
        info.setHash(QCryptographicHash::hash(data, QCryptographicHash::Md5));
    }
    qint64 progressSignals = 0;
    auto *outgoing = sending->sendFile(receiver.configuration().jid(), &source, info);
    QVERIFY(outgoing);
    QObject::connect(outgoing, &KorviTransferJob::progress, outgoing,
                     [&progressSignals](qint64, qint64) { ++progressSignals; });
    // Looked up before the transfer runs and kept for the last check, which asks whether it still
    // listens.
    auto *server = sending->findChild<KorviSocksServer *>();
    // A null job counts as unfinished, because incoming is null until the offer reaches the
    // receiver.
    const auto finished = [](KorviTransferJob *job) {
        return job && job->state() == KorviTransferJob::FinishedState;
    };
    QVERIFY2(KorviTest::waitUntil([&] { return finished(outgoing) && finished(incoming); },
                                  TimeoutMs),
             qPrintable(log.join(u'\n').right(4000)));
    QVERIFY2(outgoing->error() == KorviTransferJob::NoError, qPrintable(log.join(u'\n').right(4000)));
    QCOMPARE(incoming->error(), KorviTransferJob::NoError);
    QCOMPARE(incoming->method(), KorviTransferJob::SocksMethod);
    QCOMPARE(sink.data().size(), size);
    // Compares all the bytes, but a failure reports only that they differ.
    QVERIFY(sink.data() == data);
    QVERIFY(progressSignals > 0);
    // The receiver reached the sender's own server on the test address.
    const auto connected = log.filter(u"Connected to streamhost: "_s);
    // Exactly one connection: the receiver reached one host and did not go on to another.
    QCOMPARE(connected.size(), 1);
    QVERIFY2(connected.first().startsWith(u"Connected to streamhost: %1 (%2 "_s.arg(
                 sender.configuration().jid(), TestAddress)),
             qPrintable(connected.first()));
    QVERIFY(!server->isListening());
}

KORVI_TEST_MAIN_IN_PRIVATE_NETWORK(tst_TransferOwnServer)
#include "tst_transferownserver.moc"
