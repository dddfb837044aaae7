// SPDX-License-Identifier: LGPL-2.1-or-later
// Time from KorviCall::accept() to the first decoded buffer at the caller and at the callee, for
// an audio call between two Korvi clients that only the TURN relay can join (the namespace
// network of the tests: Prosody with turn_external and coturn in t, the clients in a and b): a
// call answered after 10 s of ringing beside one answered at once, interleaved in one run.
// Needs root.
#include "korvibenchtiming.h"
#include "korvicallparty.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

namespace {

// Each round makes one call of either kind, so a median rests on at most three times per end, and
// on fewer when calls fail.
constexpr int Rounds = 3;
constexpr int RingingMs = 10'000;
// Bounds each wait separately: a late call may use up to 30 s to be received, 10 s of ringing and
// 30 s until both ends decode.
constexpr int TimeoutMs = 30'000;

using KorviBench::median;

// Milliseconds since accept(). Both fields stay -1 unless both ends decoded, so testing `caller`
// alone tells a failed call.
struct Timing
{
    double caller = -1;
    double callee = -1;
};

// One call between new clients, answered after `ringingMs`; the times from accept() to the first
// decoded buffer.
Timing callRound(KorviTest::RelayedCallNetwork &setup, int ringingMs)
{
    // Nothing is connected yet at this point, so returning needs no clean-up; the -1 values make
    // main() count the call as failed.
    if (!setup.connectClients()) {
        std::printf("%s\n", qPrintable(setup.errorString));
        return {};
    }
    auto &alice = *setup.alice;
    auto &bob = *setup.bob;
    // Reset before the call is placed, so that the figures read below belong to this call.
    for (auto *party : {&alice, &bob}) {
        party->decoded = 0;
        party->firstDecoded = -1;
        party->state = -1;
    }
    // Set on bob's thread and read on this one, hence atomic. The handler below holds a reference
    // to this local, which is why the connection is kept and cut before returning.
    std::atomic_bool received = false;
    QMetaObject::Connection receiving;
    bob.runThere([&] {
        receiving = QObject::connect(bob.manager, &KorviCallManager::callReceived, bob.manager,
                         [&](std::unique_ptr<KorviCall> &call) {
                             bob.takeCall(call);
                             received = true;
                         });
    });
    alice.runThere([&] {
        alice.call = alice.manager->call(setup.bobJid, KorviCallManager::Audio);
        QObject::connect(alice.call.get(), &KorviCall::streamCreated, alice.call.get(),
                         [&](KorviCallStream *) { alice.attach(); });
        QObject::connect(alice.call.get(), &KorviCall::stateChanged, alice.call.get(),
                         [&](KorviCall::State state) { alice.state = state; });
    });
    Timing timing;
    // The inner wait has a condition that never holds, which makes it a plain pause of `ringingMs`
    // counted from the call's arrival at bob.
    if (KorviTest::waitUntil([&] { return received.load(); }, TimeoutMs)) {
        (void)KorviTest::waitUntil([] { return false; }, ringingMs);
        QElapsedTimer clock;
        bob.runThere([&] {
            // Started on bob's thread right before accept(), so that the switch to that thread is
            // not part of the measured time.
            clock.start();
            bob.call->accept();
        });
        if (KorviTest::waitUntil(
                [&] { return alice.firstDecodedAt(clock) >= 0 && bob.firstDecodedAt(clock) >= 0; },
                TimeoutMs)) {
            // Filled only when both ends have a time: a call heard at one end alone counts as
            // failed.
            timing = {double(alice.firstDecoded), double(bob.firstDecoded)};
        }
    }
    if (timing.caller < 0) {
        std::printf("no media after %d ms of ringing: call received %d, states %d and %d, "
                    "decoded %d and %d\n",
                    ringingMs, int(received.load()), alice.state.load(), bob.state.load(),
                    alice.decoded.load(), bob.decoded.load());
    }
    // Runs on bob's thread, where the handler runs too, so the two cannot overlap.
    bob.runThere([&] { QObject::disconnect(receiving); });
    setup.endCall();
    return timing;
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
    std::vector<double> lateCaller, lateCallee, atOnceCaller, atOnceCallee;
    int failures = 0;
    for (int round = 0; round < Rounds; ++round) {
        const auto atOnce = callRound(setup, 0);
        const auto late = callRound(setup, RingingMs);
        // Pairs each result with the two lists it belongs to.
        for (const auto &[timing, caller, callee] :
             {std::tuple {atOnce, &atOnceCaller, &atOnceCallee},
              std::tuple {late, &lateCaller, &lateCallee}}) {
            // Keeps -1 out of the medians, and the caller and callee lists equally long.
            if (timing.caller < 0) {
                ++failures;
                continue;
            }
            caller->push_back(timing.caller);
            callee->push_back(timing.callee);
        }
    }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("accept() to the first decoded buffer of an audio call through the TURN relay, "
                "medians of %d interleaved rounds (load average %.2f %.2f %.2f)\n",
                Rounds, load[0], load[1], load[2]);
    std::printf("%-40s %12s %12s\n", "", "caller ms", "callee ms");
    std::printf("%-40s %12.0f %12.0f\n", "accepted at once", median(atOnceCaller),
                median(atOnceCallee));
    std::printf("%-40s %12.0f %12.0f\n", "accepted after 10 s of ringing", median(lateCaller),
                median(lateCallee));
    // The slower end is chosen after taking medians: with 400 and 600 ms at once and 700 and 660
    // ms late, the ratio is 700 / 600, printed as 1.17.
    const double base = std::max(median(atOnceCaller), median(atOnceCallee));
    const double late = std::max(median(lateCaller), median(lateCallee));
    std::printf("slower side, late / at once: %.2f (target <= 1.5, and <= 2000 ms)\n",
                base > 0 ? late / base : 0);
    // Only missing media fails the run; the targets above are printed but do not affect the exit
    // code.
    if (failures > 0) {
        std::printf("%d calls without media\n", failures);
        return 1;
    }
    return 0;
}
