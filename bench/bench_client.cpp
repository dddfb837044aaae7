// SPDX-License-Identifier: LGPL-2.1-or-later
// Messages per second from one KorviClient to another through a real Prosody on loopback: 10 000
// chat messages, each received and counted, with stream management on; beside two slixmpp
// clients sending the same messages through the same server in the same run
// (data/slixmpp_throughput.py). The time runs from the first send to the last message received;
// logging in is not counted. Both sides run their two clients in one process, so that:
//   - "messages/s" is the rate through the server, end to end;
//   - "client CPU us/message" is the processor time of the clients' process per message (sending
//     and receiving it), which shows what the library costs whatever the server can take.
// BM_Ratio reports Korvi's best figures against slixmpp's best. When the server runs at a full
// core, the end-to-end rates are the server's, not the clients'.
//
// The server runs with its log at "info", so that it does not write every stanza to disk.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvimessage.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvitestwait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int Messages = 10'000;
constexpr int LoginTimeoutMs = 30'000;
constexpr int RunTimeoutMs = 300'000;

KorviTest::ProsodyServer *server = nullptr;
double bestKorviRate = 0;
double bestSlixmppRate = 0;
double bestKorviCpu = 0;
double bestSlixmppCpu = 0;

// Processor time of this process, in seconds.
double processCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Keeps the smallest non-zero value.
void keepLeast(double &best, double value)
{
    best = best > 0 ? std::min(best, value) : value;
}

struct Account
{
    QString user;
    QString password;
};

const Account KorviSender {u"korvi-sender"_s, u"bench-korvi-sender"_s};
const Account KorviReceiver {u"korvi-receiver"_s, u"bench-korvi-receiver"_s};
const Account SlixmppSender {u"slixmpp-sender"_s, u"bench-slixmpp-sender"_s};
const Account SlixmppReceiver {u"slixmpp-receiver"_s, u"bench-slixmpp-receiver"_s};

bool logIn(KorviClient &client, const Account &account)
{
    auto config = server->clientConfiguration(account.user, account.password);
    config.setResource(u"bench"_s);
    client.connectToServer(config);
    return KorviTest::waitUntil([&] { return client.isConnected(); }, LoginTimeoutMs);
}

void BM_KorviMessages(benchmark::State &state)
{
    KorviClient sender(KorviClient::NoManagers);
    KorviClient receiver(KorviClient::NoManagers);
    if (!logIn(sender, KorviSender) || !logIn(receiver, KorviReceiver)) {
        state.SkipWithError("login failed");
        return;
    }
    if (sender.streamManagementState() != KorviClient::StreamManagementEnabled) {
        state.SkipWithError("stream management is off");
        return;
    }
    // The run goes on in an event loop as an application's does; the last message ends it.
    QEventLoop loop;
    int received = 0;
    QObject::connect(&receiver, &KorviClient::messageReceived, &receiver,
                     [&](const KorviMessage &message) {
                         received += !message.body().isEmpty();
                         if (received == Messages) {
                             loop.quit();
                         }
                     });
    const auto to = receiver.configuration().jid();

    for (auto _ : state) {
        received = 0;
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = processCpuSeconds();
        for (int i = 0; i < Messages; ++i) {
            sender.send(KorviMessage({}, to, u"Message %1 of the benchmark"_s.arg(i)));
        }
        QTimer::singleShot(RunTimeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
        if (received != Messages) {
            state.SkipWithError("not every message arrived");
            return;
        }
        const double seconds = timer.nsecsElapsed() / 1e9;
        const double cpu = processCpuSeconds() - cpuStart;
        state.SetIterationTime(seconds);
        bestKorviRate = std::max(bestKorviRate, Messages / seconds);
        keepLeast(bestKorviCpu, cpu * 1e6 / Messages);
        state.counters["client CPU us/message"] = cpu * 1e6 / Messages;
    }
    state.counters["messages/s"] =
        benchmark::Counter(double(Messages) * double(state.iterations()), benchmark::Counter::kIsRate);
    sender.disconnectFromServer();
    receiver.disconnectFromServer();
    if (!KorviTest::waitUntil([&] { return !sender.isConnected() && !receiver.isConnected(); },
                              LoginTimeoutMs)) {
        state.SkipWithError("logout did not finish");
    }
}

void BM_SlixmppMessages(benchmark::State &state)
{
    for (auto _ : state) {
        KorviTest::PythonPeer peer;
        const auto jid = [](const Account &account) {
            return account.user + u'@' + server->domain() + u"/bench"_s;
        };
        if (!peer.start(QStringLiteral(KORVI_BENCH_DATA_DIR "/slixmpp_throughput.py"),
                        {server->host(), QString::number(server->c2sPort()),
                         server->caCertificatePath(), jid(SlixmppSender), SlixmppSender.password,
                         jid(SlixmppReceiver), SlixmppReceiver.password,
                         QString::number(Messages)})) {
            state.SkipWithError("cannot start python3");
            return;
        }
        const auto done = peer.take(u"done"_s, RunTimeoutMs + LoginTimeoutMs);
        if (!done[u"seconds"].isDouble()) {
            state.SkipWithError(qPrintable(u"slixmpp did not finish: "_s + peer.output()));
            return;
        }
        const double seconds = done[u"seconds"].toDouble();
        const double cpu = done[u"cpu_seconds"].toDouble();
        state.SetIterationTime(seconds);
        bestSlixmppRate = std::max(bestSlixmppRate, Messages / seconds);
        keepLeast(bestSlixmppCpu, cpu * 1e6 / Messages);
        state.counters["client CPU us/message"] = cpu * 1e6 / Messages;
        peer.waitForFinished();
    }
    state.counters["messages/s"] =
        benchmark::Counter(double(Messages) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Runs after the two above.
void BM_Ratio(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(bestKorviRate);
    }
    state.counters["korvi/slixmpp messages/s"] =
        bestSlixmppRate > 0 ? bestKorviRate / bestSlixmppRate : 0;
    state.counters["slixmpp/korvi client CPU"] = bestKorviCpu > 0 ? bestSlixmppCpu / bestKorviCpu : 0;
    state.counters["korvi messages/s"] = bestKorviRate;
    state.counters["slixmpp messages/s"] = bestSlixmppRate;
}

BENCHMARK(BM_KorviMessages)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlixmppMessages)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    KorviTest::ProsodyServer prosody;
    prosody.setLogLevel(u"info"_s);
    for (const auto &account : {KorviSender, KorviReceiver, SlixmppSender, SlixmppReceiver}) {
        if (!prosody.registerUser(account.user, account.password)) {
            qFatal("%s", qPrintable(prosody.errorString()));
        }
    }
    if (!prosody.start()) {
        qFatal("%s", qPrintable(prosody.errorString()));
    }
    server = &prosody;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
