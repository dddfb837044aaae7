// SPDX-License-Identifier: LGPL-2.1-or-later
// Logging in to a real Prosody on loopback: round trips from the stream header to the session
// (SASL 2 with Bind 2 against SASL, binding and stream management enabling), and sequential logins
// per second beside slixmpp logging in to the same server in the same run, with the client CPU time
// per login of each (this process's thread; the slixmpp process's own processor time).
//
// Prosody's SASL 2 module works on plain TCP only on this machine, so both negotiations run over
// plain TCP and the round trips are counted after the first stream header; the logins per second
// use STARTTLS and SCRAM-SHA-1 for both clients.
#include "korviconfiguration.h"
#include "korvioutgoingclient.h"
#include "korviprosodyserver.h"
#include "korvibenchtiming.h"
#include "korvistreammanagement_p.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

struct Servers
{
    KorviTest::ProsodyServer tls;
    KorviTest::ProsodyServer sasl2;
    bool ready = false;
};

Servers &servers()
{
    static auto *instance = [] {
        auto *s = new Servers;
        s->sasl2.setRequireEncryption(false);
        s->sasl2.enableModule(u"sasl2"_s);
        s->sasl2.enableModule(u"sasl2_bind2"_s);
        s->ready = true;
        for (auto *server : {&s->tls, &s->sasl2}) {
            s->ready = s->ready && server->registerUser(u"alice"_s, u"secret-alice"_s)
                && server->start();
        }
        return s;
    }();
    return *instance;
}

KorviConfiguration configuration(const KorviTest::ProsodyServer &server, bool plain)
{
    KorviConfiguration config;
    config.setUser(u"alice"_s);
    config.setDomain(server.domain());
    config.setPassword(u"secret-alice"_s);
    config.setHost(server.host());
    config.setPort(server.c2sPort());
    config.setCaCertificates(server.caCertificates());
    config.setStreamSecurityMode(plain ? KorviConfiguration::NoTls
                                       : KorviConfiguration::StartTlsRequired);
    config.setSaslAuthMechanism(u"SCRAM-SHA-1"_s);
    config.setKeepAliveInterval(0);
    return config;
}

// One login; counts the round trips after the first stream header up to connected(): every switch
// from sending to receiving. The logout after it (the closing tags, with stream management the
// server's last acknowledgement) is not part of the login.
struct Login
{
    bool connected = false;
    int roundTrips = 0;
};

// The round trips are counted from the log only when asked: a connected log slot makes the
// stream write out every element, which a login of an application without logger does not do.
Login login(const KorviConfiguration &config, bool countRoundTrips = false)
{
    Login result;
    KorviOutgoingClient client;
    client.configuration() = config;
    bool headerSent = false;
    bool waiting = false;
    if (countRoundTrips) {
        QObject::connect(&client, &KorviLoggable::logMessage, &client,
                         [&](KorviLogger::MessageType type, const QString &text) {
                             if (result.connected) {
                                 return;
                             }
                             if (type == KorviLogger::SentMessage) {
                                 if (text.contains(u"<stream:stream")) {
                                     headerSent = true;
                                 }
                                 waiting = headerSent;
                             } else if (type == KorviLogger::ReceivedMessage && waiting) {
                                 waiting = false;
                                 if (!text.contains(u"<stream:stream")) {
                                     ++result.roundTrips;
                                 }
                             }
                         });
    }
    QObject::connect(&client, &KorviOutgoingClient::connected, &client,
                     [&] { result.connected = true; });
    bool ended = false;
    QObject::connect(&client, &KorviOutgoingClient::disconnected, &client, [&] { ended = true; });
    // A real wait: the loop sleeps until the client has news, so that CPU time is work alone.
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&client, &KorviOutgoingClient::connected, &loop, &QEventLoop::quit);
    QObject::connect(&client, &KorviOutgoingClient::disconnected, &loop, &QEventLoop::quit);
    deadline.start(20'000);
    client.connectToHost();
    if (!result.connected && !ended) {
        loop.exec();
    }
    client.disconnectFromHost();
    if (!ended && deadline.isActive()) {
        loop.exec();
    }
    return result;
}

void roundTrips(benchmark::State &state, bool sasl2)
{
    auto &s = servers();
    if (!s.ready) {
        state.SkipWithError("Prosody did not start");
        return;
    }
    auto config = configuration(s.sasl2, true);
    config.setUseSasl2Authentication(sasl2);
    int trips = 0;
    for (auto _ : state) {
        const auto result = login(config, true);
        if (!result.connected) {
            state.SkipWithError("login failed");
            return;
        }
        trips = result.roundTrips;
    }
    state.counters["round_trips"] = trips;
}

void BM_RoundTripsSasl2Bind2(benchmark::State &state)
{
    roundTrips(state, true);
}

void BM_RoundTripsSaslBindSm(benchmark::State &state)
{
    roundTrips(state, false);
}

// Alternating rounds of 20 Korvi logins and 20 slixmpp logins, so that both see the same load.
void BM_LoginsPerSecondBesideSlixmpp(benchmark::State &state)
{
    auto &s = servers();
    if (!s.ready) {
        state.SkipWithError("Prosody did not start");
        return;
    }
    const auto config = configuration(s.tls, false);
    constexpr int PerRound = 20;
    double korviSeconds = 0;
    double korviCpuSeconds = 0;
    double slixmppSeconds = 0;
    double slixmppCpuSeconds = 0;
    int logins = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = KorviBench::threadCpuSeconds();
        for (int i = 0; i < PerRound; ++i) {
            if (!login(config).connected) {
                state.SkipWithError("login failed");
                return;
            }
        }
        korviCpuSeconds += KorviBench::threadCpuSeconds() - cpuBefore;
        korviSeconds += timer.nsecsElapsed() / 1e9;

        QProcess python;
        python.start(u"/usr/bin/python3"_s,
                     {QStringLiteral(KORVI_BENCH_SOURCE_DIR "/slixmpp_logins.py"), s.tls.host(),
                      QString::number(s.tls.c2sPort()), s.tls.directory() + u"/ca.crt"_s,
                      QString::number(PerRound)});
        if (!python.waitForFinished(120'000) || python.exitCode() != 0) {
            state.SkipWithError(python.readAllStandardError().constData());
            return;
        }
        const auto answer = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
        slixmppSeconds += answer.value(u"seconds").toDouble();
        slixmppCpuSeconds += answer.value(u"cpu_seconds").toDouble();
        logins += PerRound;
    }
    state.counters["korvi_logins_per_s"] = logins / korviSeconds;
    state.counters["slixmpp_logins_per_s"] = logins / slixmppSeconds;
    state.counters["korvi_over_slixmpp"] = slixmppSeconds / korviSeconds;
    // Client CPU per login, in milliseconds: what each client costs, apart from the server.
    state.counters["korvi_cpu_ms_per_login"] = 1000 * korviCpuSeconds / logins;
    state.counters["slixmpp_cpu_ms_per_login"] = 1000 * slixmppCpuSeconds / logins;
    state.SetLabel("load " + KorviBench::loadAverage());
}

} // namespace

BENCHMARK(BM_RoundTripsSasl2Bind2)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripsSaslBindSm)->Iterations(5)->Unit(benchmark::kMillisecond);
// 10 rounds of 20: 200 logins each.
BENCHMARK(BM_LoginsPerSecondBesideSlixmpp)->Iterations(10)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
