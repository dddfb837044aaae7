// SPDX-License-Identifier: LGPL-2.1-or-later
// The media path of a call: one live Opus stream (2.5 ms frames, 400 packets a second) with
// DTLS-SRTP from one pipeline to another through the call streams (app sink, queued hand-over to
// the client's thread, ICE component, UDP, app source), beside the same two pipelines joined by
// plain udpsink/udpsrc with dtlssrtpenc/dtlssrtpdec and no ICE, in the same process and run.
// Printed: decoded packets per second at the receiver and the process's CPU time per packet.
//
// For a heap profiler, one side alone: `--side call` or `--side bare`, with `--seconds N` and
// `--rounds N`; the packets decoded are printed, so that two runs of different lengths give the
// allocations per packet (valgrind --tool=dhat).
#include "korvibenchmedia.h"
#include "korvibenchtiming.h"
#include "korvicallstream.h"
#include "korvicallstream_p.h"
#include "korviiceconnection.h"
#include "korvitestwait.h"
#include "korviturnserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gst/app/gstappsink.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

int RunMs = 8000;
int Rounds = 3;

const CodecDescription Opus {111,
                             u"opus"_s,
                             2,
                             48000,
                             QLatin1StringView("rtpopuspay"),
                             QLatin1StringView("rtpopusdepay"),
                             QLatin1StringView("opusenc"),
                             QLatin1StringView("opusdec"),
                             {{QLatin1StringView("frame-size"), 2}}};

using KorviBench::median;
using KorviBench::processCpuSeconds;

struct CallSide
{
    explicit CallSide(bool sends, std::atomic_int *decoded)
        : decoded(decoded)
    {
        pipeline = gst_pipeline_new(nullptr);
        rtpbin = gst_element_factory_make("rtpbin", nullptr);
        gst_bin_add(GST_BIN(pipeline), rtpbin);
        g_signal_connect(rtpbin, "request-pt-map",
                         G_CALLBACK(+[](GstElement *, guint, guint, gpointer) -> GstCaps * {
                             return gst_caps_from_string("application/x-rtp,media=audio,"
                                                         "clock-rate=48000,encoding-name=OPUS,"
                                                         "payload=111");
                         }),
                         nullptr);
        g_signal_connect(rtpbin, "pad-added",
                         G_CALLBACK(+[](GstElement *, GstPad *pad, gpointer data) {
                             gchar *name = gst_pad_get_name(pad);
                             if (g_str_has_prefix(name, "recv_rtp_src_1_")) {
                                 static_cast<CallSide *>(data)->d->addDecoder(pad, Opus);
                             }
                             g_free(name);
                         }),
                         this);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        stream = new KorviCallStream(pipeline, rtpbin, u"audio"_s, u"initiator"_s, u"voice"_s, 1,
                                     true);
        d = KorviCallStreamPrivate::get(stream);
        if (sends) {
            KorviBench::sendTone(stream, pipeline);
        }
        KorviBench::countReceived(stream, pipeline, decoded);
    }
    ~CallSide()
    {
        delete stream;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    std::atomic_int *decoded;
    GstElement *pipeline;
    GstElement *rtpbin;
    KorviCallStream *stream;
    KorviCallStreamPrivate *d;
};

// Decoded packets a second and CPU microseconds a packet, from the moment media flows.
struct Figure
{
    double packetsPerSecond = 0;
    double cpuMicrosecondsPerPacket = 0;
    int packets = 0;
};

Figure measure(std::atomic_int &decoded)
{
    if (!KorviTest::waitUntil([&] { return decoded > 0; }, 15000)) {
        return {};
    }
    const int start = decoded;
    const double cpuStart = processCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    (void)KorviTest::waitUntil([] { return false; }, RunMs);
    const int packets = decoded - start;
    const double cpu = processCpuSeconds() - cpuStart;
    return {packets * 1000.0 / double(clock.elapsed()), packets ? cpu * 1e6 / packets : 0,
            int(decoded)};
}

Figure callStreams()
{
    std::atomic_int decoded = 0;
    std::atomic_int unused = 0;
    CallSide sender(true, &unused);
    CallSide receiver(false, &decoded);
    sender.d->expectedPeerCertificateDigest = receiver.d->ownCertificateDigest;
    receiver.d->expectedPeerCertificateDigest = sender.d->ownCertificateDigest;
    sender.d->dtlsPeerSetup = KorviCallStreamPrivate::Active;
    receiver.d->dtlsPeerSetup = KorviCallStreamPrivate::Actpass;
    receiver.d->enableDtlsClientMode();
    sender.d->addEncoder(Opus);
    auto *a = sender.d->connection;
    auto *b = receiver.d->connection;
    a->setIceControlling(true);
    a->setRemoteUser(b->localUser());
    a->setRemotePassword(b->localPassword());
    b->setRemoteUser(a->localUser());
    b->setRemotePassword(a->localPassword());
    a->bind({QHostAddress(QHostAddress::LocalHost)});
    b->bind({QHostAddress(QHostAddress::LocalHost)});
    for (const auto &candidate : b->localCandidates()) {
        a->addRemoteCandidate(candidate);
    }
    for (const auto &candidate : a->localCandidates()) {
        b->addRemoteCandidate(candidate);
    }
    a->connectToHost();
    b->connectToHost();
    return measure(decoded);
}

Figure barePipelines()
{
    std::atomic_int decoded = 0;
    const auto senderPort = KorviTest::freeUdpPort();
    const auto receiverPort = KorviTest::freeUdpPort();
    const auto sendDescription = QStringLiteral(
        "rtpbin name=rtpbin dtlssrtpenc name=enc connection-id=bare-sender is-client=false ! "
        "udpsink host=127.0.0.1 port=%1 sync=false async=false "
        "audiotestsrc is-live=true ! audioconvert ! audioresample ! "
        "opusenc frame-size=2 ! rtpopuspay pt=111 ! rtpbin.send_rtp_sink_0 "
        "rtpbin.send_rtp_src_0 ! enc.rtp_sink_0 "
        "udpsrc port=%2 ! dtlssrtpdec name=dec connection-id=bare-sender "
        "dec.rtp_src ! fakesink async=false dec.rtcp_src ! fakesink async=false")
                                      .arg(receiverPort)
                                      .arg(senderPort);
    const auto receiveDescription = QStringLiteral(
        "rtpbin name=rtpbin udpsrc port=%1 ! dtlssrtpdec name=dec connection-id=bare-receiver "
        "dec.rtp_src ! application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,"
        "payload=111 ! rtpbin.recv_rtp_sink_0 rtpbin. ! rtpopusdepay ! opusdec ! fakesink "
        "name=counter signal-handoffs=true sync=false async=false dec.rtcp_src ! fakesink "
        "async=false dtlssrtpenc name=enc connection-id=bare-receiver is-client=true ! udpsink "
        "host=127.0.0.1 port=%2 sync=false async=false")
                                         .arg(receiverPort)
                                         .arg(senderPort);
    GstElement *sender = nullptr;
    GstElement *receiver = nullptr;
    if (!KorviBench::launchBarePipelines(sendDescription, receiveDescription, &sender, &receiver)) {
        return {};
    }
    KorviBench::countBuffersOf(receiver, "counter", &decoded);
    KorviBench::playPipelines({receiver, sender});
    const auto figure = measure(decoded);
    KorviBench::stopPipelines({sender, receiver});
    return figure;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    gst_init(&argc, &argv);
    const auto arguments = QCoreApplication::arguments();
    const auto option = [&](const QString &name) {
        const auto index = arguments.indexOf(name);
        return index >= 0 && index + 1 < arguments.size() ? arguments[index + 1] : QString();
    };
    if (const auto seconds = option(u"--seconds"_s); !seconds.isEmpty()) {
        RunMs = seconds.toInt() * 1000;
    }
    if (const auto rounds = option(u"--rounds"_s); !rounds.isEmpty()) {
        Rounds = rounds.toInt();
    }
    if (const auto side = option(u"--side"_s); !side.isEmpty()) {
        int packets = 0;
        for (int round = 0; round < Rounds; ++round) {
            packets += (side == u"bare" ? barePipelines() : callStreams()).packets;
        }
        std::printf("%s: %d packets decoded in %d rounds of %d s\n", qPrintable(side), packets,
                    Rounds, RunMs / 1000);
        return 0;
    }
    std::vector<double> korviRate, korviCpu, bareRate, bareCpu;
    for (int round = 0; round < Rounds; ++round) {
        const auto korvi = callStreams();
        const auto bare = barePipelines();
        korviRate.push_back(korvi.packetsPerSecond);
        korviCpu.push_back(korvi.cpuMicrosecondsPerPacket);
        bareRate.push_back(bare.packetsPerSecond);
        bareCpu.push_back(bare.cpuMicrosecondsPerPacket);
    }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("One live Opus stream with DTLS-SRTP, 2.5 ms frames, medians of %d interleaved "
                "rounds of %d s (load average %.2f %.2f %.2f)\n",
                Rounds, RunMs / 1000, load[0], load[1], load[2]);
    std::printf("%-44s %12s %16s\n", "", "packets/s", "CPU µs/packet");
    std::printf("%-44s %12.1f %16.1f\n", "call streams over ICE", median(korviRate),
                median(korviCpu));
    std::printf("%-44s %12.1f %16.1f\n", "bare udpsink/udpsrc with dtlssrtpenc/dec",
                median(bareRate), median(bareCpu));
    const double ratio = median(korviCpu) > 0 ? median(bareCpu) / median(korviCpu) : 0;
    std::printf("rate per CPU, call streams / bare: %.2f (target >= 0.8)\n", ratio);
    return 0;
}
