// SPDX-License-Identifier: LGPL-2.1-or-later
// Calls between two Korvi clients in a network where only the TURN relay can carry the media:
// Prosody (with turn_external) and coturn in namespace t, alice in a, bob in b, which reach t but
// not each other. Each client runs on a thread of its own inside its namespace, since sockets
// belong to the namespace of the thread that makes them. A call answered at once, one answered
// late (nothing may reach the caller before), and one whose callee vanishes. Needs root; skips
// without.
#include "korvicall.h"
#include "korvicallmanager.h"
#include "korvicallstream.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korviprosodyserver.h"
#include "korvirelaynetwork.h"
#include "korvitestwait.h"
#include "korvicallparty.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QTest>
#include <QThread>

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int TimeoutMs = 30'000;

using Party = KorviTest::CallParty;

} // namespace

// The network, Prosody and alice and bob online, and what the tests watch.
struct RelayedCallSetup : KorviTest::RelayedCallNetwork
{
    // Set by bob's callReceived; bob accepts at once when told to.
    std::atomic_bool received = false;
    bool acceptAtOnce = true;
    std::optional<KorviError> aliceError;
};

// Starts the clients of `setup`, and returns from the test when that failed or was skipped.
#define START_CLIENTS(setup)                                                                       \
    startClients(setup);                                                                           \
    if (QTest::currentTestFailed() || !(setup).bob) {                                              \
        return;                                                                                    \
    }

class tst_CallsRelay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void callThroughTheRelay();
    void lateAccept_data();
    void lateAccept();
    void peerVanishes();
    void secondCallThroughTheRelay();

private:
    void startClients(RelayedCallSetup &setup);
    void placeCall(RelayedCallSetup &setup);
    void hangUp(RelayedCallSetup &setup);
};

void tst_CallsRelay::startClients(RelayedCallSetup &setup)
{
    gst_init(nullptr, nullptr);
    if (!KorviTest::RelayNetwork::isPossible()) {
        QSKIP("A network of namespaces needs root");
    }
    QVERIFY2(setup.start(), qPrintable(setup.errorString));
    auto &bob = *setup.bob;
    bob.runThere([&] {
        QObject::connect(bob.manager, &KorviCallManager::callReceived, bob.manager,
                         [&](std::unique_ptr<KorviCall> &call) {
                             bob.call = std::move(call);
                             bob.attach();
                             QObject::connect(bob.call.get(), &KorviCall::stateChanged, bob.call.get(),
                                              [&](KorviCall::State state) { bob.state = state; });
                             bob.state = bob.call->state();
                             setup.received = true;
                             if (setup.acceptAtOnce) {
                                 bob.call->accept();
                             }
                         });
    });
}

void tst_CallsRelay::placeCall(RelayedCallSetup &setup)
{
    auto &alice = *setup.alice;
    alice.runThere([&] {
        alice.call = alice.manager->call(setup.bobJid, KorviCallManager::Audio);
        QObject::connect(alice.call.get(), &KorviCall::streamCreated, alice.call.get(),
                         [&](KorviCallStream *) { alice.attach(); });
        QObject::connect(alice.call.get(), &KorviCall::stateChanged, alice.call.get(),
                         [&](KorviCall::State state) {
                             if (state == KorviCall::DisconnectingState
                                 || state == KorviCall::FinishedState) {
                                 setup.aliceError = alice.call->error();
                             }
                             alice.state = state;
                         });
        alice.state = alice.call->state();
    });
}

void tst_CallsRelay::hangUp(RelayedCallSetup &setup)
{
    auto &alice = *setup.alice;
    auto &bob = *setup.bob;
    alice.runThere([&] { alice.call->hangUp(); });
    QVERIFY(KorviTest::waitUntil([&] {
        return alice.state == KorviCall::FinishedState && bob.state == KorviCall::FinishedState;
    }, 5000));
}

void tst_CallsRelay::callThroughTheRelay()
{
    RelayedCallSetup setup;
    START_CLIENTS(setup);
    auto &alice = *setup.alice;
    auto &bob = *setup.bob;
    // The pairs ICE selects: only the relay's address can join a and b.
    QMutex selectedMutex;
    QStringList selected;
    alice.runThere([&] {
        QObject::connect(alice.manager, &KorviLoggable::logMessage, alice.manager,
                         [&](KorviLogger::MessageType, const QString &text) {
                             if (text.startsWith(u"ICE pair selected")) {
                                 QMutexLocker locker(&selectedMutex);
                                 selected.append(text);
                             }
                         });
    });
    QElapsedTimer clock;
    clock.start();
    placeCall(setup);
    QVERIFY2(KorviTest::waitUntil([&] { return bob.decoded > 0 && alice.decoded > 0; }, TimeoutMs),
             qPrintable(u"alice state %1, bob state %2"_s.arg(alice.state.load()).arg(bob.state.load())));
    const auto firstBuffer = clock.elapsed();
    QCOMPARE(alice.state.load(), int(KorviCall::ActiveState));
    bool encrypted = false;
    alice.runThere([&] { encrypted = alice.call->isEncrypted(); });
    QVERIFY(encrypted);
    {
        QMutexLocker locker(&selectedMutex);
        QVERIFY(!selected.isEmpty());
        for (const auto &text : std::as_const(selected)) {
            QVERIFY2(text.contains(QLatin1StringView(KorviTest::RelayNetwork::RelayAddress)), qPrintable(text));
        }
    }

    const int before = bob.decoded;
    QTest::qWait(5000);
    qInfo("through the relay: call to first decoded buffer at both %lld ms (target <= 5000); "
          "decoded buffers per second at bob %.1f (encoder: 25)",
          firstBuffer, (bob.decoded - before) / 5.0);
    QVERIFY(bob.decoded - before >= 100);
    hangUp(setup);
}

void tst_CallsRelay::lateAccept_data()
{
    QTest::addColumn<int>("ringingMs");
    QTest::newRow("accepted at once") << 0;
    QTest::newRow("accepted after 10 s") << 10'000;
    // Beyond the 30 s that an ICE negotiation may take.
    QTest::newRow("accepted after 40 s") << 40'000;
}

void tst_CallsRelay::lateAccept()
{
    QFETCH(int, ringingMs);
    RelayedCallSetup setup;
    setup.acceptAtOnce = false;
    START_CLIENTS(setup);
    auto &alice = *setup.alice;
    auto &bob = *setup.bob;
    placeCall(setup);
    QVERIFY(KorviTest::waitUntil([&] { return setup.received.load(); }, TimeoutMs));

    if (ringingMs > 0) {
        // The answers to alice's own STUN and TURN requests come while she gathers; after that
        // only bob could send her anything, and he may not before he answers.
        constexpr int SettleMs = 2000;
        QTest::qWait(SettleMs);
        const auto before = setup.network.a().udpDatagramsReceived();
        QVERIFY(before >= 0);
        QTest::qWait(ringingMs - SettleMs);
        QCOMPARE(setup.network.a().udpDatagramsReceived() - before, qint64(0));
        QCOMPARE(alice.state.load(), int(KorviCall::ConnectingState));
        QCOMPARE(bob.state.load(), int(KorviCall::ConnectingState));
        QCOMPARE(alice.decoded.load(), 0);
    }

    QElapsedTimer clock;
    bob.runThere([&] {
        clock.start();
        bob.call->accept();
    });
    QVERIFY2(KorviTest::waitUntil([&] {
                 return alice.firstDecodedAt(clock) >= 0 && bob.firstDecodedAt(clock) >= 0;
             }, TimeoutMs),
             qPrintable(u"alice state %1, bob state %2"_s.arg(alice.state.load()).arg(bob.state.load())));
    qInfo("accepted after %d ms of ringing: first decoded buffer %lld ms after accept() at the "
          "caller, %lld ms at the callee (target <= 2000)",
          ringingMs, alice.firstDecoded, bob.firstDecoded);
    QVERIFY(alice.firstDecoded <= 2000);
    QVERIFY(bob.firstDecoded <= 2000);
    hangUp(setup);
}

void tst_CallsRelay::peerVanishes()
{
    RelayedCallSetup setup;
    START_CLIENTS(setup);
    auto &alice = *setup.alice;
    auto &bob = *setup.bob;
    placeCall(setup);
    QVERIFY(KorviTest::waitUntil([&] { return bob.decoded > 0 && alice.decoded > 0; }, TimeoutMs));
    // Longer than a consent check's interval: the call stands while the peer answers.
    QTest::qWait(7000);
    QCOMPARE(alice.state.load(), int(KorviCall::ActiveState));

    // bob goes without a session-terminate or an unavailable presence: to Prosody his stream
    // still stands.
    QVERIFY2(setup.network.setLinkUp(setup.network.b(), false),
             qPrintable(setup.network.errorString()));
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(KorviTest::waitUntil([&] { return alice.state != KorviCall::ActiveState; }, 40'000),
             qPrintable(u"alice state %1"_s.arg(alice.state.load())));
    const auto ended = clock.elapsed();
    qInfo("the call ended %lld ms after the callee vanished (target <= 35000)", ended);
    QVERIFY(ended <= 35'000);
    QVERIFY(ended >= 20'000);
    QVERIFY(setup.aliceError.has_value());
    QVERIFY2(setup.aliceError->description.contains(u"Connection lost"_s),
             qPrintable(setup.aliceError->description));
    // The session-terminate reaches no one: the call finishes by its own deadline.
    QVERIFY(KorviTest::waitUntil([&] { return alice.state == KorviCall::FinishedState; }, 10'000));
    const int decoded = alice.decoded;
    QTest::qWait(1000);
    QCOMPARE(alice.decoded.load(), decoded);
}

// A call after a finished and deleted one between the same two clients, through the relay,
// carries media both ways.
void tst_CallsRelay::secondCallThroughTheRelay()
{
    RelayedCallSetup setup;
    START_CLIENTS(setup);
    auto &alice = *setup.alice;
    auto &bob = *setup.bob;
    for (int round = 1; round <= 2; ++round) {
        alice.decoded = 0;
        bob.decoded = 0;
        // In the second round the peer's features and the relay's credentials are known, so
        // the call's set-up needs no round trip: its stream must still be announced after
        // call() returns, or alice attaches nothing.
        placeCall(setup);
        QVERIFY2(KorviTest::waitUntil([&] { return bob.decoded > 0 && alice.decoded > 0; }, TimeoutMs),
                 qPrintable(u"round %1: alice state %2 decoded %3, bob state %4 decoded %5"_s.arg(round)
                                .arg(alice.state.load())
                                .arg(alice.decoded.load())
                                .arg(bob.state.load())
                                .arg(bob.decoded.load())));
        hangUp(setup);
        alice.runThere([&] { alice.call.reset(); });
        bob.runThere([&] { bob.call.reset(); });
    }
}

QTEST_GUILESS_MAIN(tst_CallsRelay)
#include "tst_callsrelay.moc"
