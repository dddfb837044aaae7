// SPDX-License-Identifier: LGPL-2.1-or-later
// Stream-initiation file transfer throughput, each beside its baseline in the same run, rounds
// interleaved (the side that starts alternating), medians of 3, Korvi to Korvi through the test
// Prosody:
// - over the sender's own SOCKS5 server to this host's own address (the traffic stays in the
//   kernel like loopback), beside a bare pair of QTcpSockets moving the same bytes in the same
//   event loop (the physical limit); 1 GiB; target ratio >= 0.8;
// - through Prosody's proxy65, beside slixmpp to slixmpp through the same proxy; target >= 0.9;
// - in-band with 4096-byte blocks, beside slixmpp to slixmpp; target >= 0.8;
// and the growth of the resident set during a 1 GiB transfer over the own server (target less
// than 16 MiB). The sender's progress() is connected to a counting slot throughout. The receiving
// client runs on a thread of its own, as slixmpp's receiver runs in a process of its own; the bare
// socket pair shares one thread.
//
// Counters: "korvi_MBps", "baseline_MBps" (10^6 bytes per second, wall time), "ratio",
// "progress_per_s" (Korvi's progress signals per second), "peak_extra_MiB", "load" (the load
// average when the benchmark ends).
#include "korvibenchmemory.h"
#include "korvibenchprosody.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvihostaddresses_p.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvitestwait.h"
#include "korvitransfermanager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr int TimeoutMs = 900'000;

// `size` bytes of a pattern, made as they are read.
class Generator : public QIODevice
{
public:
    explicit Generator(qint64 size)
        : m_size(size)
        , m_block(KorviBench::patternBlock(64 * 1024))
    {
        open(QIODevice::ReadOnly);
    }
    qint64 size() const override { return m_size; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const auto count = std::min(maxSize, m_size - pos());
        for (qint64 done = 0; done < count;) {
            const auto offset = (pos() + done) % m_block.size();
            const auto piece = std::min(count - done, qint64(m_block.size()) - offset);
            memcpy(data + done, m_block.constData() + offset, size_t(piece));
            done += piece;
        }
        return std::max<qint64>(count, 0);
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 m_size;
    QByteArray m_block;
};

// Counts what is written and keeps nothing.
class Sink : public QIODevice
{
public:
    Sink() { open(QIODevice::WriteOnly); }
    qint64 written = 0;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 size) override
    {
        written += size;
        return size;
    }
};

// The receiving client on a thread of its own, as a second application would be.
class Receiver : public QObject
{
public:
    // `proxyJid` is the server's proxy, which a receiver trusts on loopback once it has named
    // its address to the receiver itself (asked when the session starts).
    void setup(const KorviConfiguration &configuration, const QString &proxyJid)
    {
        client = std::make_unique<KorviClient>();
        manager = new KorviTransferManager;
        manager->setProxy(proxyJid);
        client->addExtension(manager);
        client->connectToServer(configuration);
        connected = KorviTest::waitUntil([this] { return client->isConnected(); }, 30'000);
        jid = client->configuration().jid();
    }
    // Accepts the next offer into a counting sink.
    void arm(KorviTransferJob::Methods methods)
    {
        finished = false;
        manager->setSupportedMethods(methods);
        sink = std::make_unique<Sink>();
        QObject::connect(
            manager, &KorviTransferManager::fileReceived, manager,
            [this](KorviTransferJob *job) {
                QObject::connect(job, &KorviTransferJob::finished, job, [this, job] {
                    error = int(job->error());
                    written = sink->written;
                    finished = true;
                    job->deleteLater();
                });
                job->accept(sink.get());
            },
            Qt::SingleShotConnection);
    }
    void shutdown() { client.reset(); }

    std::unique_ptr<KorviClient> client;
    KorviTransferManager *manager = nullptr;
    std::unique_ptr<Sink> sink;
    bool connected = false;
    QString jid;
    std::atomic<bool> finished = false;
    std::atomic<int> error = 0;
    std::atomic<qint64> written = 0;
};

struct Environment
{
    KorviTest::ProsodyServer prosody;
    std::unique_ptr<KorviClient> sender;
    QThread receiverThread;
    // On the main thread (beside the bare pair), and on a thread of its own (beside slixmpp).
    Receiver *localReceiver = nullptr;
    Receiver *threadedReceiver = nullptr;
    KorviTransferManager *sending = nullptr;
    KorviTest::PythonPeer slixSender;
    KorviTest::PythonPeer slixReceiver;
    QString slixReceiverJid;
};

Environment *environment = nullptr;

template<typename Function> void call(Receiver *receiver, Function function)
{
    if (receiver->thread() == QThread::currentThread()) {
        function();
    } else {
        QMetaObject::invokeMethod(receiver, function, Qt::BlockingQueuedConnection);
    }
}

struct KorviRun
{
    double seconds = 0;
    qint64 progressSignals = 0;
};

// One Korvi to Korvi transfer of `size` bytes with the given method and proxy settings.
KorviRun korviTransfer(qint64 size, KorviTransferJob::Methods methods, bool proxy, bool threaded)
{
    auto &env = *environment;
    auto *receiver = threaded ? env.threadedReceiver : env.localReceiver;
    env.sending->setSupportedMethods(methods);
    env.sending->setProxy(proxy ? env.prosody.proxy65Jid() : QString());
    env.sending->setProxyOnly(proxy);
    call(receiver, [&] { receiver->arm(methods); });
    Generator source(size);
    KorviTransferFileInfo info;
    info.setName(u"bench.bin"_s);
    info.setSize(size);
    KorviRun run;
    QElapsedTimer timer;
    timer.start();
    auto *outgoing = env.sending->sendFile(receiver->jid, &source, info);
    QObject::connect(outgoing, &KorviTransferJob::progress, outgoing,
                     [&run](qint64, qint64) { ++run.progressSignals; });
    const auto finished = [](KorviTransferJob *job) {
        return job->state() == KorviTransferJob::FinishedState;
    };
    if (!KorviTest::waitUntil([&] { return finished(outgoing) && receiver->finished; },
                              TimeoutMs)) {
        qFatal("The Korvi transfer did not finish");
    }
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    if (outgoing->error() != KorviTransferJob::NoError || receiver->error != 0
        || receiver->written != size) {
        qFatal("The Korvi transfer failed: %d %d, %lld bytes", int(outgoing->error()),
               int(receiver->error), qint64(receiver->written));
    }
    delete outgoing;
    return run;
}

// The same bytes over a bare pair of sockets to the same address, in this event loop.
double bareTransfer(qint64 size, const QHostAddress &address)
{
    QTcpServer server;
    if (!server.listen(address)) {
        qFatal("The bare listener did not listen");
    }
    QTcpSocket sender;
    QTcpSocket *receiver = nullptr;
    qint64 received = 0;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        receiver = server.nextPendingConnection();
        QObject::connect(receiver, &QTcpSocket::readyRead, receiver, [&] {
            received += receiver->readAll().size();
        });
    });
    Generator source(size);
    QByteArray block(16384, Qt::Uninitialized);
    const auto fill = [&] {
        while (sender.bytesToWrite() <= 2 * block.size() && !source.atEnd()) {
            const auto read = source.read(block.data(), block.size());
            sender.write(block.constData(), read);
        }
    };
    QElapsedTimer timer;
    timer.start();
    QObject::connect(&sender, &QTcpSocket::connected, &sender, fill);
    QObject::connect(&sender, &QTcpSocket::bytesWritten, &sender, fill);
    sender.connectToHost(address, server.serverPort());
    if (!KorviTest::waitUntil([&] { return received >= size; }, TimeoutMs)) {
        qFatal("The bare transfer did not finish");
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

// slixmpp to slixmpp, timed from the offer to the received data.
double slixmppTransfer(qint64 size, const QString &method)
{
    auto &env = *environment;
    env.slixReceiver.events.clear();
    env.slixSender.events.clear();
    env.slixReceiver.send({{u"do"_s, u"receive"_s}, {u"method"_s, method}});
    if (env.slixReceiver.take(u"armed"_s).isEmpty()) {
        qFatal("The slixmpp receiver is not armed");
    }
    QElapsedTimer timer;
    timer.start();
    env.slixSender.send({{u"do"_s, u"send"_s}, {u"to"_s, env.slixReceiverJid}, {u"method"_s, method},
                         {u"size"_s, size}, {u"proxy"_s, env.prosody.proxy65Jid()}});
    const auto received = env.slixReceiver.take(u"received"_s, TimeoutMs);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (received.isEmpty() || received[u"size"].toInteger() != size) {
        qFatal("The slixmpp transfer failed: %s %s", qPrintable(env.slixSender.output().right(2000)),
               qPrintable(env.slixReceiver.output().right(2000)));
    }
    return seconds;
}

double loadAverage()
{
    QFile file(u"/proc/loadavg"_s);
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').value(0).toDouble() : -1;
}

void report(benchmark::State &state, qint64 size, const std::vector<double> &korvi,
            const std::vector<double> &baseline, qint64 progressSignals, double korviSeconds)
{
    KorviBench::setRateCounters(state, size, korvi, baseline, "baseline_MBps");
    state.counters["progress_per_s"] = double(progressSignals) / korviSeconds;
    state.counters["load"] = loadAverage();
}

void run(benchmark::State &state, KorviTransferJob::Methods methods, bool proxy, bool threaded,
         const std::function<double(qint64)> &baseline)
{
    const qint64 size = state.range(0) * MiB;
    std::vector<double> korvi;
    std::vector<double> other;
    qint64 progressSignals = 0;
    double seconds = 0;
    int round = 0;
    for (auto _ : state) {
        KorviBench::inTurn(
            round++,
            [&] {
                const auto korviRun = korviTransfer(size, methods, proxy, threaded);
                korvi.push_back(korviRun.seconds);
                progressSignals += korviRun.progressSignals;
                seconds += korviRun.seconds;
            },
            [&] { other.push_back(baseline(size)); });
        state.SetIterationTime(korvi.back());
    }
    report(state, size, korvi, other, progressSignals, seconds);
}

void ownServer(benchmark::State &state)
{
    const auto addresses = Korvi::Private::discoverHostAddresses();
    if (addresses.isEmpty()) {
        state.SkipWithError("This host has no address to offer");
        return;
    }
    run(state, KorviTransferJob::SocksMethod, false, false,
        [&](qint64 size) { return bareTransfer(size, addresses.first()); });
}

void proxy65(benchmark::State &state)
{
    run(state, KorviTransferJob::SocksMethod, true, true,
        [](qint64 size) { return slixmppTransfer(size, u"socks5"_s); });
}

void inBand(benchmark::State &state)
{
    run(state, KorviTransferJob::InBandMethod, false, true,
        [](qint64 size) { return slixmppTransfer(size, u"ibb"_s); });
}

void memoryOfLargeTransfer(benchmark::State &state)
{
    const qint64 size = state.range(0) * MiB;
    if (Korvi::Private::discoverHostAddresses().isEmpty()) {
        state.SkipWithError("This host has no address to offer");
        return;
    }
    for (auto _ : state) {
        KorviBench::PeakMemory peak;
        const auto korviRun = korviTransfer(size, KorviTransferJob::SocksMethod, false, false);
        state.SetIterationTime(korviRun.seconds);
        state.counters["peak_extra_MiB"] = peak.extraMiB();
        state.counters["korvi_MBps"] = double(size) / korviRun.seconds / 1e6;
        state.counters["load"] = loadAverage();
    }
}

} // namespace

BENCHMARK(ownServer)->ArgName("MiB")->Arg(1024)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(proxy65)->ArgName("MiB")->Arg(256)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(inBand)->ArgName("MiB")->Arg(4)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(memoryOfLargeTransfer)->ArgName("MiB")->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Environment env;
    environment = &env;
    env.prosody.setLogLevel(u"info"_s);
    env.prosody.addProxy65();
    KorviBench::startProsody(env.prosody, {u"alice"_s, u"bob"_s, u"carol"_s, u"dave"_s});
    env.sender = std::make_unique<KorviClient>();
    env.sending = new KorviTransferManager;
    env.sender->addExtension(env.sending);
    env.localReceiver = new Receiver;
    env.threadedReceiver = new Receiver;
    env.threadedReceiver->moveToThread(&env.receiverThread);
    env.receiverThread.start();
    for (auto *receiver : {env.localReceiver, env.threadedReceiver}) {
        auto configuration = env.prosody.clientConfiguration(u"bob"_s, u"secret-bob"_s);
        configuration.setResource(receiver == env.localReceiver ? u"local"_s : u"threaded"_s);
        call(receiver, [&] { receiver->setup(configuration, env.prosody.proxy65Jid()); });
    }
    if (!KorviBench::connectAs(*env.sender, env.prosody, u"alice"_s, u"bench"_s)
        || !env.localReceiver->connected
        || !env.threadedReceiver->connected) {
        qFatal("The clients did not connect");
    }
    const auto script = QStringLiteral(KORVI_TEST_DATA_DIR "/files/si_transfer_peer.py");
    const auto startPeer = [&](KorviTest::PythonPeer &peer, const QString &user) {
        if (!peer.start(script, {env.prosody.host(), QString::number(env.prosody.c2sPort()),
                                 user + u"@localhost/bench"_s, u"secret-"_s + user,
                                 env.prosody.caCertificatePath()})) {
            qFatal("slixmpp did not start");
        }
        const auto ready = peer.waitFor(u"ready"_s, 30'000);
        if (ready.isEmpty()) {
            qFatal("slixmpp did not log in: %s", qPrintable(peer.output()));
        }
        return ready[u"jid"].toString();
    };
    startPeer(env.slixSender, u"carol"_s);
    env.slixReceiverJid = startPeer(env.slixReceiver, u"dave"_s);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto *receiver : {env.localReceiver, env.threadedReceiver}) {
        call(receiver, [receiver] { receiver->shutdown(); });
    }
    env.receiverThread.quit();
    env.receiverThread.wait();
    delete env.localReceiver;
    delete env.threadedReceiver;
    for (auto *peer : {&env.slixSender, &env.slixReceiver}) {
        peer->send({{u"do"_s, u"quit"_s}});
        peer->waitForFinished();
    }
    return 0;
}
