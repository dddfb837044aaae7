// SPDX-License-Identifier: LGPL-2.1-or-later
// The media path of a call: one live Opus stream (2.5 ms frames, 400 packets a second) with
// DTLS-SRTP from one pipeline to another through the call streams (app sink, queued hand-over to
// the client's thread, ICE component, UDP, app source), beside the same two pipelines joined by
// plain udpsink/udpsrc with dtlssrtpenc/dtlssrtpdec and no ICE, in the same process and run, and
// beside bare pipelines that also do the rest of a call stream's work: the codec bins' queues and
// RTCP over DTLS-SRTP on a second pair of ports.
// Printed: decoded packets per second at the receiver and the process's CPU time per packet.
// The call streams run twice: with both ends on one client thread, as a single test process has
// them, and with the receiving end on a client thread of its own, as two applications have them
// (there the sender's client thread is not woken anyway by what it receives).
//
// For a heap profiler, one side alone: `--side call`, `--side threads`, `--side bare` or
// `--side like`, with `--seconds N` and `--rounds N`; the packets decoded are printed, so that two
// runs of different lengths give the allocations per packet (valgrind --tool=dhat), and the
// median CPU time per packet.
#include "korvibenchmedia.h"
#include "korvibenchtiming.h"
#include "korvicallstream.h"
#include "korvicallstream_p.h"
#include "korviiceconnection.h"
#include "korvitestwait.h"
#include "korviturnserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gst/app/gstappsink.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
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

// Both ends of a call, the receiving one on a client thread of its own when `ownThread` is set.
Figure callStreams(bool ownThread)
{
    std::atomic_int decoded = 0;
    std::atomic_int unused = 0;
    QThread thread;
    QObject context;
    if (ownThread) {
        context.moveToThread(&thread);
        thread.start();
    }
    // The receiver's objects live on its thread: everything done with them runs there.
    const auto onReceiver = [&](const std::function<void()> &work) {
        if (ownThread) {
            QMetaObject::invokeMethod(&context, work, Qt::BlockingQueuedConnection);
        } else {
            work();
        }
    };
    CallSide sender(true, &unused);
    std::unique_ptr<CallSide> receiver;
    onReceiver([&] { receiver = std::make_unique<CallSide>(false, &decoded); });
    auto *a = sender.d->connection;
    auto *b = receiver->d->connection;
    QString user;
    QString password;
    onReceiver([&] {
        receiver->d->expectedPeerCertificateDigest = sender.d->ownCertificateDigest;
        receiver->d->dtlsPeerSetup = KorviCallStreamPrivate::Actpass;
        receiver->d->enableDtlsClientMode();
        b->setRemoteUser(a->localUser());
        b->setRemotePassword(a->localPassword());
        user = b->localUser();
        password = b->localPassword();
    });
    sender.d->expectedPeerCertificateDigest = receiver->d->ownCertificateDigest;
    sender.d->dtlsPeerSetup = KorviCallStreamPrivate::Active;
    sender.d->addEncoder(Opus);
    a->setIceControlling(true);
    a->setRemoteUser(user);
    a->setRemotePassword(password);
    a->bind({QHostAddress(QHostAddress::LocalHost)});
    QList<KorviJingleCandidate> receiverCandidates;
    onReceiver([&] {
        b->bind({QHostAddress(QHostAddress::LocalHost)});
        receiverCandidates = b->localCandidates();
    });
    for (const auto &candidate : std::as_const(receiverCandidates)) {
        a->addRemoteCandidate(candidate);
    }
    const auto senderCandidates = a->localCandidates();
    onReceiver([&] {
        for (const auto &candidate : senderCandidates) {
            b->addRemoteCandidate(candidate);
        }
    });
    a->connectToHost();
    onReceiver([&] { b->connectToHost(); });
    const auto figure = measure(decoded);
    onReceiver([&] { receiver.reset(); });
    thread.quit();
    thread.wait();
    return figure;
}

// Plays two bare pipelines, the receiver's with a fake sink named "counter" after its decoder.
Figure runBarePipelines(const QString &sendDescription, const QString &receiveDescription)
{
    std::atomic_int decoded = 0;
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

Figure barePipelines()
{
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
    return runBarePipelines(sendDescription, receiveDescription);
}

// The bare pipelines doing what a call stream's pipeline does besides the transport: the codec
// bins' queues (before the encoder, after the decoder) and RTCP with DTLS-SRTP of its own on a
// second pair of ports, as the call's second component carries it.
Figure barePipelinesLikeACall()
{
    quint16 ports[4];
    for (auto &port : ports) {
        port = KorviTest::freeUdpPort();
    }
    // Receiver's RTP and RTCP ports, then the sender's.
    const auto sendDescription = QStringLiteral(
        "rtpbin name=rtpbin "
        "dtlssrtpenc name=enc connection-id=like-sender-rtp is-client=false ! "
        "udpsink host=127.0.0.1 port=%1 sync=false async=false "
        "dtlssrtpenc name=encc connection-id=like-sender-rtcp is-client=false ! "
        "udpsink host=127.0.0.1 port=%2 sync=false async=false "
        "audiotestsrc is-live=true ! audioconvert ! audioresample ! queue ! "
        "opusenc frame-size=2 ! rtpopuspay pt=111 ! rtpbin.send_rtp_sink_0 "
        "rtpbin.send_rtp_src_0 ! enc.rtp_sink_0 rtpbin.send_rtcp_src_0 ! encc.rtcp_sink_0 "
        "udpsrc port=%3 ! dtlssrtpdec name=dec connection-id=like-sender-rtp "
        "dec.rtp_src ! fakesink async=false dec.rtcp_src ! fakesink async=false "
        "udpsrc port=%4 ! dtlssrtpdec name=decc connection-id=like-sender-rtcp "
        "decc.rtp_src ! fakesink async=false decc.rtcp_src ! rtpbin.recv_rtcp_sink_0")
                                      .arg(ports[0])
                                      .arg(ports[1])
                                      .arg(ports[2])
                                      .arg(ports[3]);
    const auto receiveDescription = QStringLiteral(
        "rtpbin name=rtpbin "
        "udpsrc port=%1 ! dtlssrtpdec name=dec connection-id=like-receiver-rtp "
        "dec.rtp_src ! application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,"
        "payload=111 ! rtpbin.recv_rtp_sink_0 dec.rtcp_src ! fakesink async=false "
        "udpsrc port=%2 ! dtlssrtpdec name=decc connection-id=like-receiver-rtcp "
        "decc.rtp_src ! fakesink async=false decc.rtcp_src ! rtpbin.recv_rtcp_sink_0 "
        "rtpbin. ! rtpopusdepay ! opusdec ! queue ! fakesink name=counter signal-handoffs=true "
        "sync=false async=false "
        "dtlssrtpenc name=enc connection-id=like-receiver-rtp is-client=true ! udpsink "
        "host=127.0.0.1 port=%3 sync=false async=false "
        "dtlssrtpenc name=encc connection-id=like-receiver-rtcp is-client=true ! udpsink "
        "host=127.0.0.1 port=%4 sync=false async=false rtpbin.send_rtcp_src_0 ! encc.rtcp_sink_0")
                                         .arg(ports[0])
                                         .arg(ports[1])
                                         .arg(ports[2])
                                         .arg(ports[3]);
    return runBarePipelines(sendDescription, receiveDescription);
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
    const auto pass = [](const QString &side) {
        if (side == u"bare") {
            return barePipelines();
        }
        if (side == u"like") {
            return barePipelinesLikeACall();
        }
        return callStreams(side == u"threads");
    };
    if (const auto side = option(u"--side"_s); !side.isEmpty()) {
        int packets = 0;
        std::vector<double> cpu;
        for (int round = 0; round < Rounds; ++round) {
            const auto figure = pass(side);
            packets += figure.packets;
            cpu.push_back(figure.cpuMicrosecondsPerPacket);
        }
        std::printf("%s: %d packets decoded in %d rounds of %d s, median %.1f CPU µs/packet "
                    "(load average %s)\n",
                    qPrintable(side), packets, Rounds, RunMs / 1000, median(cpu),
                    KorviBench::loadAverage().c_str());
        return 0;
    }
    // The four in turn, in another order every round.
    constexpr int Sides = 4;
    const QString sides[Sides] = {u"call"_s, u"threads"_s, u"bare"_s, u"like"_s};
    std::vector<double> rate[Sides], cpu[Sides];
    for (int round = 0; round < Rounds; ++round) {
        for (int i = 0; i < Sides; ++i) {
            const int side = (round + i) % Sides;
            const auto figure = pass(sides[side]);
            rate[side].push_back(figure.packetsPerSecond);
            cpu[side].push_back(figure.cpuMicrosecondsPerPacket);
        }
    }
    std::printf("One live Opus stream with DTLS-SRTP, 2.5 ms frames, medians of %d interleaved "
                "rounds of %d s (load average %s)\n",
                Rounds, RunMs / 1000, KorviBench::loadAverage().c_str());
    const char *names[Sides] = {"call streams, both ends on one client thread",
                                "call streams, each end on its own thread",
                                "bare udpsink/udpsrc with dtlssrtpenc/dec",
                                "bare, with the call's queues and RTCP"};
    std::printf("%-46s %12s %16s %14s %18s\n", "", "packets/s", "CPU µs/packet", "bare / this",
                "bare like / this");
    const auto ratio = [&](int base, int side) {
        return median(cpu[side]) > 0 ? median(cpu[base]) / median(cpu[side]) : 0;
    };
    for (int side = 0; side < Sides; ++side) {
        std::printf("%-46s %12.1f %16.1f %14.2f %18.2f\n", names[side], median(rate[side]),
                    median(cpu[side]), ratio(2, side), ratio(3, side));
    }
    std::printf("rate per CPU, call streams / bare (target >= 0.8): the last two columns\n");
    return 0;
}
