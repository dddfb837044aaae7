// SPDX-License-Identifier: LGPL-2.1-or-later
// CPU time per call-second of an audio call (Opus with 40 ms frames both ways, RTP and RTCP on
// two components, DTLS-SRTP on each) carried through the TURN relay of the namespace network,
// where the two ends cannot reach each other: two Korvi clients (alice in namespace a, bob in b,
// each on a thread of its own; ICE with STUN and TURN from Prosody's turn_external and coturn in
// t), beside two bare GStreamer pipelines with rtpbin and dtlssrtpenc/dtlssrtpdec over
// nicesink/nicesrc, whose libnice agents sit in the same namespaces and use the same coturn for
// STUN and TURN. The sides take turns over the rounds; each round prints the pairs the ends
// selected, and the medians come with the load average. Needs root.

// GIO names a member "signals", which Qt defines as a keyword: libnice's headers come first.
#include <nice/agent.h>

#include "korvibenchice.h"
#include "korvibenchmedia.h"
#include "korvibenchtiming.h"
#include "korvicallparty.h"
#include "korvicallstream_p.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gst/gst.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int RunMs = 10'000;
constexpr int Rounds = 4;
constexpr int TimeoutMs = 30'000;

using KorviBench::median;
using KorviBench::processCpuSeconds;

struct Figure
{
    double cpuPerCallSecond = -1;
    // Decoded buffers per second at the first and the second end.
    double firstRate = 0;
    double secondRate = 0;
    // The pairs each end selected, "local/remote" for component 1 and 2.
    QString firstPairs;
    QString secondPairs;
};

// The process's CPU and both ends' decoded buffers over RunMs, once both decode.
Figure measure(std::atomic_int &first, std::atomic_int &second)
{
    if (!KorviTest::waitUntil([&] { return first > 0 && second > 0; }, TimeoutMs)) {
        std::printf("no media (decoded %d and %d)\n", first.load(), second.load());
        return {};
    }
    const int firstStart = first;
    const int secondStart = second;
    const double cpuStart = processCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    (void)KorviTest::waitUntil([] { return false; }, RunMs);
    const double seconds = double(clock.elapsed()) / 1000.0;
    Figure figure;
    figure.cpuPerCallSecond = (processCpuSeconds() - cpuStart) / seconds;
    figure.firstRate = (first - firstStart) / seconds;
    figure.secondRate = (second - secondStart) / seconds;
    return figure;
}

QString korviPairs(KorviCall *call)
{
    auto *stream = call ? call->audioStream() : nullptr;
    auto *connection = stream ? KorviCallStreamPrivate::get(stream)->connection : nullptr;
    if (!connection) {
        return u"none"_s;
    }
    return KorviBench::selectedPairTypes(connection->component(1)) + u", "_s
        + KorviBench::selectedPairTypes(connection->component(2));
}

// A call from alice to bob between new clients, accepted at once.
Figure callRound(KorviTest::RelayedCallNetwork &setup)
{
    if (!setup.connectClients()) {
        std::printf("%s\n", qPrintable(setup.errorString));
        return {};
    }
    auto &alice = *setup.alice;
    auto &bob = *setup.bob;
    bob.runThere([&] {
        QObject::connect(bob.manager, &KorviCallManager::callReceived, bob.manager,
                         [&](std::unique_ptr<KorviCall> &call) {
                             bob.takeCall(call);
                             bob.call->accept();
                         });
    });
    alice.runThere([&] {
        alice.call = alice.manager->call(setup.bobJid, KorviCallManager::Audio);
        QObject::connect(alice.call.get(), &KorviCall::streamCreated, alice.call.get(),
                         [&](KorviCallStream *) { alice.attach(); });
    });
    auto figure = measure(alice.decoded, bob.decoded);
    alice.runThere([&] { figure.firstPairs = korviPairs(alice.call.get()); });
    bob.runThere([&] { figure.secondPairs = korviPairs(bob.call.get()); });
    setup.endCall();
    return figure;
}

// The main loop of the libnice agents, on a thread of its own.
class NiceLoop
{
public:
    NiceLoop()
        : m_context(g_main_context_new())
        , m_loop(g_main_loop_new(m_context, FALSE))
        , m_thread(g_thread_new("bare-ice", &NiceLoop::run, m_loop))
    { }
    ~NiceLoop()
    {
        g_main_loop_quit(m_loop);
        g_thread_join(m_thread);
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }
    NiceLoop(const NiceLoop &) = delete;
    NiceLoop &operator=(const NiceLoop &) = delete;

    GMainContext *context() const { return m_context; }

private:
    static gpointer run(gpointer loop)
    {
        g_main_loop_run(static_cast<GMainLoop *>(loop));
        return nullptr;
    }

    GMainContext *m_context;
    GMainLoop *m_loop;
    GThread *m_thread;
};

// One end of the bare call's transport: a libnice agent with two components, its sockets in a
// namespace of the relay network, with coturn for STUN and TURN as Korvi's clients have it.
class NiceEnd
{
public:
    NiceEnd(const NiceLoop &loop, bool controlling)
        : agent(nice_agent_new_full(loop.context(), NICE_COMPATIBILITY_RFC5245,
                                    NICE_AGENT_OPTION_CONSENT_FRESHNESS))
    {
        g_object_set(agent, "controlling-mode", controlling, "ice-tcp", FALSE, "upnp", FALSE,
                     "stun-server", KorviTest::RelayNetwork::RelayAddress, "stun-server-port",
                     guint(KorviTest::RelayNetwork::RelayPort), nullptr);
        stream = nice_agent_add_stream(agent, 2);
        g_signal_connect(agent, "candidate-gathering-done",
                         G_CALLBACK(+[](NiceAgent *, guint, gpointer end) {
                             static_cast<NiceEnd *>(end)->gathered = true;
                         }),
                         this);
        g_signal_connect(
            agent, "component-state-changed",
            G_CALLBACK(+[](NiceAgent *, guint, guint component, guint state, gpointer data) {
                auto *end = static_cast<NiceEnd *>(data);
                const int bit = 1 << component;
                if (state == NICE_COMPONENT_STATE_READY) {
                    end->ready |= bit;
                } else if (state == NICE_COMPONENT_STATE_FAILED) {
                    end->failed = true;
                }
            }),
            this);
    }
    ~NiceEnd()
    {
        g_signal_handlers_disconnect_by_data(agent, this);
        // Releases the TURN allocations first, as an application closing its agent would.
        // The flag is shared with the callback, which may come after the wait gave up.
        auto closed = std::make_shared<std::atomic_bool>(false);
        nice_agent_close_async(
            agent,
            +[](GObject *, GAsyncResult *, gpointer data) {
                const std::unique_ptr<std::shared_ptr<std::atomic_bool>> done(
                    static_cast<std::shared_ptr<std::atomic_bool> *>(data));
                **done = true;
            },
            new std::shared_ptr<std::atomic_bool>(closed));
        (void)KorviTest::waitUntil([&] { return closed->load(); }, 5000);
        g_object_unref(agent);
    }
    NiceEnd(const NiceEnd &) = delete;
    NiceEnd &operator=(const NiceEnd &) = delete;

    // Gathers in `space`: the agent's sockets are made there. Until nicesrc takes them, the
    // components' datagrams are read on the loop (libnice reads the STUN and TURN answers and
    // the checks only for a receiver) and dropped.
    bool gather(const KorviTest::NetworkNamespace &space, const std::pair<QString, QString> &turn,
                const NiceLoop &loop)
    {
        for (guint component = 1; component <= 2; ++component) {
            nice_agent_attach_recv(
                agent, stream, component, loop.context(),
                +[](NiceAgent *, guint, guint, guint, gchar *, gpointer) {}, nullptr);
            nice_agent_set_relay_info(
                agent, stream, component, KorviTest::RelayNetwork::RelayAddress,
                KorviTest::RelayNetwork::RelayPort, turn.first.toUtf8().constData(),
                turn.second.toUtf8().constData(), NICE_RELAY_TYPE_TURN_UDP);
        }
        return space.run([this] { return nice_agent_gather_candidates(agent, stream); });
    }

    // Gives `peer` this end's credentials and candidates.
    void announceTo(NiceEnd &peer) const
    {
        gchar *user = nullptr;
        gchar *password = nullptr;
        nice_agent_get_local_credentials(agent, stream, &user, &password);
        nice_agent_set_remote_credentials(peer.agent, peer.stream, user, password);
        g_free(user);
        g_free(password);
        for (guint component = 1; component <= 2; ++component) {
            GSList *candidates = nice_agent_get_local_candidates(agent, stream, component);
            nice_agent_set_remote_candidates(peer.agent, peer.stream, component, candidates);
            g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
        }
    }

    bool isReady() const { return ready == 0b110; }

    // "component type address:port" of every local candidate, to tell why the agents did not
    // connect.
    QString candidates() const
    {
        QStringList texts;
        for (guint component = 1; component <= 2; ++component) {
            GSList *candidates = nice_agent_get_local_candidates(agent, stream, component);
            for (GSList *item = candidates; item; item = item->next) {
                auto *candidate = static_cast<NiceCandidate *>(item->data);
                gchar address[NICE_ADDRESS_STRING_LEN];
                nice_address_to_string(&candidate->addr, address);
                texts.append(u"%1 %2 %3:%4"_s.arg(component)
                                 .arg(typeName(candidate->type))
                                 .arg(QLatin1StringView(address))
                                 .arg(nice_address_get_port(&candidate->addr)));
            }
            g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
        }
        return texts.join(u", "_s);
    }

    // "local/remote" for component 1 and 2.
    QString pairs() const
    {
        QStringList texts;
        for (guint component = 1; component <= 2; ++component) {
            NiceCandidate *local = nullptr;
            NiceCandidate *remote = nullptr;
            if (!nice_agent_get_selected_pair(agent, stream, component, &local, &remote)) {
                texts.append(u"none"_s);
                continue;
            }
            texts.append(typeName(local->type) + u'/' + typeName(remote->type));
        }
        return texts.join(u", "_s);
    }

    NiceAgent *agent;
    guint stream = 0;
    std::atomic_bool gathered = false;
    std::atomic_int ready = 0;
    std::atomic_bool failed = false;

private:
    static QString typeName(NiceCandidateType type)
    {
        switch (type) {
        case NICE_CANDIDATE_TYPE_HOST:
            return u"host"_s;
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
            return u"srflx"_s;
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
            return u"prflx"_s;
        case NICE_CANDIDATE_TYPE_RELAYED:
            return u"relay"_s;
        }
        return u"?"_s;
    }
};

// One end of the bare call: a tone out and a decoder in, RTP on component 1 and RTCP on
// component 2 of its agent, each with DTLS-SRTP of its own, as a Korvi call stream has them.
QString barePipeline(const char *id, bool client)
{
    return QStringLiteral(
               "rtpbin name=rtpbin "
               "audiotestsrc is-live=true ! audioconvert ! audioresample ! "
               "opusenc frame-size=40 inband-fec=true ! rtpopuspay pt=111 ! rtpbin.send_rtp_sink_0 "
               "rtpbin.send_rtp_src_0 ! rtpenc.rtp_sink_0 "
               "dtlssrtpenc name=rtpenc connection-id=%1-rtp is-client=%2 ! "
               "nicesink name=rtpsink sync=false async=false "
               "rtpbin.send_rtcp_src_0 ! rtcpenc.rtcp_sink_0 "
               "dtlssrtpenc name=rtcpenc connection-id=%1-rtcp is-client=%2 ! "
               "nicesink name=rtcpsink sync=false async=false "
               "nicesrc name=rtpsrc ! dtlssrtpdec name=rtpdec connection-id=%1-rtp "
               "rtpdec.rtp_src ! application/x-rtp,media=audio,clock-rate=48000,"
               "encoding-name=OPUS,payload=111 ! rtpbin.recv_rtp_sink_0 "
               "rtpdec.rtcp_src ! fakesink async=false "
               "nicesrc name=rtcpsrc ! dtlssrtpdec name=rtcpdec connection-id=%1-rtcp "
               "rtcpdec.rtcp_src ! rtpbin.recv_rtcp_sink_0 "
               "rtcpdec.rtp_src ! fakesink async=false "
               "rtpbin. ! rtpopusdepay ! opusdec ! fakesink name=counter")
        .arg(QLatin1StringView(id), client ? u"true"_s : u"false"_s);
}

// Hands the agent's components to the pipeline's nicesink and nicesrc elements.
void useAgent(GstElement *pipeline, const NiceEnd &end)
{
    for (const auto &[name, component] : {std::pair {"rtpsink", 1}, std::pair {"rtcpsink", 2},
                                          std::pair {"rtpsrc", 1}, std::pair {"rtcpsrc", 2}}) {
        GstElement *element = gst_bin_get_by_name(GST_BIN(pipeline), name);
        g_object_set(element, "agent", end.agent, "stream", end.stream, "component",
                     guint(component), nullptr);
        gst_object_unref(element);
    }
}

Figure bareRound(KorviTest::RelayedCallNetwork &setup)
{
    auto &network = setup.network;
    const auto credential = network.turnServer().credential();
    NiceLoop loop;
    Figure figure;
    {
        NiceEnd a(loop, true);
        NiceEnd b(loop, false);
        if (!a.gather(network.a(), credential, loop) || !b.gather(network.b(), credential, loop)
            || !KorviTest::waitUntil([&] { return a.gathered && b.gathered; }, TimeoutMs)) {
            std::printf("the bare agents did not gather\n");
            return {};
        }
        a.announceTo(b);
        b.announceTo(a);
        if (!KorviTest::waitUntil(
                [&] { return (a.isReady() && b.isReady()) || a.failed || b.failed; }, TimeoutMs)
            || !a.isReady() || !b.isReady()) {
            std::printf("the bare agents did not connect (a: %s; b: %s)\n",
                        qPrintable(a.candidates()), qPrintable(b.candidates()));
            return {};
        }
        std::atomic_int aDecoded = 0;
        std::atomic_int bDecoded = 0;
        GstElement *first = nullptr;
        GstElement *second = nullptr;
        if (!KorviBench::launchBarePipelines(barePipeline("bare-a", false),
                                             barePipeline("bare-b", true), &first, &second)) {
            return {};
        }
        useAgent(first, a);
        useAgent(second, b);
        KorviBench::countBuffersOf(first, "counter", &aDecoded);
        KorviBench::countBuffersOf(second, "counter", &bDecoded);
        KorviBench::playPipelines({first, second});
        figure = measure(aDecoded, bDecoded);
        figure.firstPairs = a.pairs();
        figure.secondPairs = b.pairs();
        KorviBench::stopPipelines({first, second});
    }
    return figure;
}

struct Side
{
    std::vector<double> cpu;
    std::vector<double> firstRate;
    std::vector<double> secondRate;
    int failures = 0;

    void add(const Figure &figure)
    {
        if (figure.cpuPerCallSecond < 0) {
            ++failures;
            return;
        }
        cpu.push_back(figure.cpuPerCallSecond);
        firstRate.push_back(figure.firstRate);
        secondRate.push_back(figure.secondRate);
    }
};

void printRound(int round, const char *side, const Figure &figure)
{
    std::printf("round %d %-6s CPU %6.1f ms/s, decoded/s %5.1f and %5.1f, pairs a: %s | b: %s "
                "(load %s)\n",
                round + 1, side, figure.cpuPerCallSecond * 1000, figure.firstRate,
                figure.secondRate, qPrintable(figure.firstPairs), qPrintable(figure.secondPairs),
                KorviBench::loadAverage().c_str());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    gst_init(&argc, &argv);
    if (!KorviTest::RelayNetwork::isPossible()) {
        std::printf("skipped: the namespace network needs root\n");
        return 0;
    }
    KorviTest::RelayedCallNetwork setup;
    if (!setup.start()) {
        std::printf("set-up failed: %s\n", qPrintable(setup.errorString));
        return 1;
    }
    const auto loadBefore = KorviBench::loadAverage();
    Side korvi;
    Side bare;
    std::vector<double> ratios;
    for (int round = 0; round < Rounds; ++round) {
        Figure korviFigure;
        Figure bareFigure;
        KorviBench::inTurn(
            round, [&] { korviFigure = callRound(setup); }, [&] { bareFigure = bareRound(setup); });
        printRound(round, "Korvi", korviFigure);
        printRound(round, "bare", bareFigure);
        korvi.add(korviFigure);
        bare.add(bareFigure);
        if (korviFigure.cpuPerCallSecond > 0 && bareFigure.cpuPerCallSecond > 0) {
            ratios.push_back(korviFigure.cpuPerCallSecond / bareFigure.cpuPerCallSecond);
        }
    }
    std::printf("\nAn audio call through the TURN relay, Opus 40 ms frames both ways with "
                "DTLS-SRTP, medians of %d interleaved rounds of %d s (load average before %s, "
                "after %s)\n",
                Rounds, RunMs / 1000, loadBefore.c_str(), KorviBench::loadAverage().c_str());
    std::printf("%-58s %18s %18s\n", "", "CPU ms/call-second", "decoded/s a, b");
    std::printf("%-58s %18.1f %9.1f %8.1f\n", "two Korvi clients (ICE, STUN/TURN from the server)",
                median(korvi.cpu) * 1000, median(korvi.firstRate), median(korvi.secondRate));
    std::printf("%-58s %18.1f %9.1f %8.1f\n", "two bare pipelines (rtpbin, nicesink/nicesrc)",
                median(bare.cpu) * 1000, median(bare.firstRate), median(bare.secondRate));
    const double ratio = median(bare.cpu) > 0 ? median(korvi.cpu) / median(bare.cpu) : 0;
    std::printf("CPU, Korvi call / bare pipelines: %.2f of the medians, %.2f median of the "
                "rounds' ratios (target <= 1.5)\n",
                ratio, median(ratios));
    if (korvi.failures > 0 || bare.failures > 0) {
        std::printf("rounds without media: Korvi %d, bare %d\n", korvi.failures, bare.failures);
        return 1;
    }
    return 0;
}
