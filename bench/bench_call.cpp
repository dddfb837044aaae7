// SPDX-License-Identifier: LGPL-2.1-or-later
// CPU time per call-second of an audio call between two Korvi clients in one process (Opus with
// 40 ms frames both ways, DTLS-SRTP over ICE, STUN and TURN from Prosody's turn_external and
// coturn on loopback), beside the same media carried by two bare GStreamer pipelines with rtpbin
// and DTLS-SRTP over udpsink/udpsrc directly, interleaved in one run. The load average is
// printed with the figures; the machine may be shared.
#include "korvibenchmedia.h"
#include "korvibenchtiming.h"
#include "korvicall.h"
#include "korvicallmanager.h"
#include "korvicallstream.h"
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korvipresence.h"
#include "korviprosodyserver.h"
#include "korvitestwait.h"
#include "korviturnserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gst/gst.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int RunMs = 10'000;
constexpr int Rounds = 3;
constexpr int TimeoutMs = 30'000;

using KorviBench::median;
using KorviBench::processCpuSeconds;

// The application's side of a call: a tone into the send pad, a counter behind the receive pad.
void attach(KorviCall *call, std::atomic_int *decoded)
{
    KorviBench::sendTone(call->audioStream(), call->pipeline());
    KorviBench::countReceived(call->audioStream(), call->pipeline(), decoded);
}

struct Figure
{
    double cpuPerCallSecond = 0;
    double buffersPerSecond = 0;
};

Figure measure(std::atomic_int &a, std::atomic_int &b)
{
    if (!KorviTest::waitUntil([&] { return a > 0 && b > 0; }, TimeoutMs)) {
        std::printf("no media\n");
        return {};
    }
    const int start = a;
    const double cpuStart = processCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    (void)KorviTest::waitUntil([] { return false; }, RunMs);
    const double seconds = double(clock.elapsed()) / 1000.0;
    return {(processCpuSeconds() - cpuStart) / seconds, (a - start) / seconds};
}

struct Party
{
    Party()
        : client(KorviClient::NoManagers)
    {
        client.addExtension(new KorviDiscoveryManager);
        manager = new KorviCallManager;
        client.addExtension(manager);
    }
    bool connect(const KorviConfiguration &configuration)
    {
        bool connected = false;
        QObject::connect(&client, &KorviClient::connected, &client, [&] { connected = true; });
        client.connectToServer(configuration);
        return KorviTest::waitUntil([&] { return connected; }, TimeoutMs);
    }
    KorviClient client;
    KorviCallManager *manager;
};

Figure callRound(const KorviTest::ProsodyServer &prosody)
{
    std::atomic_int aliceDecoded = 0;
    std::atomic_int bobDecoded = 0;
    Party alice;
    Party bob;
    if (!alice.connect(prosody.clientConfiguration(u"alice"_s, u"alice-password"_s))
        || !bob.connect(prosody.clientConfiguration(u"bob"_s, u"bob-password"_s))) {
        std::printf("could not connect\n");
        return {};
    }
    std::unique_ptr<KorviCall> bobCall;
    QObject::connect(bob.manager, &KorviCallManager::callReceived, bob.manager,
                     [&](std::unique_ptr<KorviCall> &call) {
                         bobCall = std::move(call);
                         attach(bobCall.get(), &bobDecoded);
                         bobCall->accept();
                     });
    auto call = alice.manager->call(bob.client.configuration().jid(), KorviCallManager::Audio);
    QObject::connect(call.get(), &KorviCall::streamCreated, call.get(),
                     [&](KorviCallStream *) { attach(call.get(), &aliceDecoded); });
    const auto figure = measure(bobDecoded, aliceDecoded);
    call->hangUp();
    (void)KorviTest::waitUntil([&] { return bobCall && bobCall->state() == KorviCall::FinishedState; }, 5000);
    bobCall.reset();
    call.reset();
    return figure;
}

// One end of the bare call: sends a tone and decodes what arrives, DTLS-SRTP over one UDP pair.
QString barePipeline(quint16 localPort, quint16 remotePort, const char *id, bool client)
{
    return QStringLiteral(
               "rtpbin name=rtpbin dtlssrtpenc name=enc connection-id=%3 is-client=%4 ! "
               "udpsink host=127.0.0.1 port=%2 sync=false async=false "
               "audiotestsrc is-live=true ! audioconvert ! audioresample ! "
               "opusenc frame-size=40 inband-fec=true ! rtpopuspay pt=111 ! rtpbin.send_rtp_sink_0 "
               "rtpbin.send_rtp_src_0 ! enc.rtp_sink_0 "
               "udpsrc port=%1 ! dtlssrtpdec name=dec connection-id=%3 "
               "dec.rtp_src ! application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,"
               "payload=111 ! rtpbin.recv_rtp_sink_0 "
               "rtpbin. ! rtpopusdepay ! opusdec ! fakesink name=counter "
               "dec.rtcp_src ! fakesink async=false")
        .arg(localPort)
        .arg(remotePort)
        .arg(QLatin1StringView(id), client ? u"true"_s : u"false"_s);
}

Figure bareRound()
{
    std::atomic_int aDecoded = 0;
    std::atomic_int bDecoded = 0;
    const auto aPort = KorviTest::freeUdpPort();
    const auto bPort = KorviTest::freeUdpPort();
    GstElement *a = nullptr;
    GstElement *b = nullptr;
    if (!KorviBench::launchBarePipelines(barePipeline(aPort, bPort, "bare-a", false),
                                         barePipeline(bPort, aPort, "bare-b", true), &a, &b)) {
        return {};
    }
    KorviBench::countBuffersOf(a, "counter", &aDecoded);
    KorviBench::countBuffersOf(b, "counter", &bDecoded);
    KorviBench::playPipelines({a, b});
    const auto figure = measure(bDecoded, aDecoded);
    KorviBench::stopPipelines({a, b});
    return figure;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    gst_init(&argc, &argv);

    const QString secret = u"korvi-bench-secret"_s;
    KorviTest::TurnServer turn;
    KorviTest::TurnServer::Options turnOptions;
    turnOptions.authSecret = secret;
    if (!turn.start(turnOptions)) {
        std::printf("coturn: %s\n", qPrintable(turn.errorString()));
        return 1;
    }
    KorviTest::ProsodyServer prosody;
    prosody.setLogLevel(u"info"_s);
    prosody.enableModule(u"turn_external"_s);
    prosody.addGlobalConfig(u"turn_external_secret = \"%1\"\nturn_external_host = \"127.0.0.1\"\n"
                            "turn_external_port = %2\nturn_external_ttl = 600\n"_s.arg(secret)
                                .arg(turn.port()));
    if (!prosody.registerUser(u"alice"_s, u"alice-password"_s)
        || !prosody.registerUser(u"bob"_s, u"bob-password"_s) || !prosody.start()) {
        std::printf("prosody: %s\n", qPrintable(prosody.errorString()));
        return 1;
    }

    std::vector<double> callCpu, callRate, bareCpu, bareRate;
    for (int round = 0; round < Rounds; ++round) {
        const auto korvi = callRound(prosody);
        const auto bare = bareRound();
        callCpu.push_back(korvi.cpuPerCallSecond);
        callRate.push_back(korvi.buffersPerSecond);
        bareCpu.push_back(bare.cpuPerCallSecond);
        bareRate.push_back(bare.buffersPerSecond);
    }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("An audio call, Opus 40 ms frames both ways with DTLS-SRTP, medians of %d "
                "interleaved rounds of %d s (load average %.2f %.2f %.2f)\n",
                Rounds, RunMs / 1000, load[0], load[1], load[2]);
    std::printf("%-52s %18s %14s\n", "", "CPU ms/call-second", "decoded/s");
    std::printf("%-52s %18.1f %14.1f\n", "two Korvi clients (ICE, TURN/STUN from the server)",
                median(callCpu) * 1000, median(callRate));
    std::printf("%-52s %18.1f %14.1f\n", "two bare pipelines (rtpbin, udpsink/udpsrc)",
                median(bareCpu) * 1000, median(bareRate));
    const double ratio = median(bareCpu) > 0 ? median(callCpu) / median(bareCpu) : 0;
    std::printf("CPU, Korvi call / bare pipelines: %.2f (target <= 1.5)\n", ratio);
    return 0;
}
