// SPDX-License-Identifier: LGPL-2.1-or-later
// ICE: the STUN codec on a connectivity check (encode with MESSAGE-INTEGRITY and FINGERPRINT,
// then decode and verify) beside libnice's STUN codec doing the same; then the time from
// connectToHost() to connected() for two Korvi agents, beside two aioice agents in the same run:
// with host candidates on one address, and (as root) through the relay of the namespace network
// where the hosts cannot reach each other, both agents relay-only (Korvi's binds no host socket,
// so its only candidates are its relayed ones; aioice's has the relay transport policy). The
// rounds alternate which side goes first; the selected pairs are printed with the figures.
#include "korvibenchice.h"
#include "korvibenchtiming.h"
#include "korviice_p.h"
#include "korviicecomponent.h"
#include "korviiceconnection.h"
#include "korvipythonpeer.h"
#include "korvirelaynetwork.h"
#include "korvistunmessage.h"
#include "korvitestwait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <vector>

extern "C" {
#include <stun/stunagent.h>
}

using namespace Qt::Literals::StringLiterals;

namespace {

const QByteArray Key = "peer-password-of-22-ch";
const QByteArray TieBreaker = QByteArray::fromHex("0102030405060708");

void BM_KorviCheck(benchmark::State &state)
{
    KorviStunMessage request;
    request.setType(KorviStunMessage::Binding);
    request.setId(QByteArray::fromHex("0102030405060708090a0b0c"));
    request.setUsername(u"abcd:wxyz"_s);
    request.setPriority(0x6EFFFFFF);
    request.iceControlling = TieBreaker;
    request.useCandidate = true;
    for (auto _ : state) {
        const auto datagram = request.encode(Key, true);
        KorviStunMessage decoded;
        if (!decoded.decode(datagram, Key) || !decoded.isIntegrityVerified()) {
            state.SkipWithError("the check does not verify");
        }
        benchmark::DoNotOptimize(decoded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KorviCheck);

bool validater(StunAgent *, StunMessage *, uint8_t *, uint16_t, uint8_t **password,
               size_t *passwordLength, void *)
{
    *password = reinterpret_cast<uint8_t *>(const_cast<char *>(Key.constData()));
    *passwordLength = size_t(Key.size());
    return true;
}

void BM_LibniceCheck(benchmark::State &state)
{
    const auto flags = StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS
                                           | STUN_AGENT_USAGE_USE_FINGERPRINT);
    StunAgent sender;
    StunAgent receiver;
    stun_agent_init(&sender, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389, flags);
    stun_agent_init(&receiver, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389, flags);
    uint8_t buffer[1280];
    for (auto _ : state) {
        StunMessage message;
        stun_agent_init_request(&sender, &message, buffer, sizeof buffer, STUN_BINDING);
        stun_message_append_string(&message, STUN_ATTRIBUTE_USERNAME, "abcd:wxyz");
        stun_message_append32(&message, STUN_ATTRIBUTE_PRIORITY, 0x6EFFFFFF);
        stun_message_append64(&message, STUN_ATTRIBUTE_ICE_CONTROLLING, 0x0102030405060708ULL);
        stun_message_append_flag(&message, STUN_ATTRIBUTE_USE_CANDIDATE);
        const auto length = stun_agent_finish_message(
            &sender, &message, reinterpret_cast<const uint8_t *>(Key.constData()),
            size_t(Key.size()));
        StunMessage decoded;
        const auto status
            = stun_agent_validate(&receiver, &decoded, buffer, length, validater, nullptr);
        if (status != STUN_VALIDATION_SUCCESS) {
            state.SkipWithError(qPrintable(
                u"the check does not verify (%1, %2 bytes)"_s.arg(int(status)).arg(length)));
        }
        benchmark::DoNotOptimize(decoded);
        // The sender keeps the ids of requests waiting for an answer, a few hundred at most.
        StunTransactionId id;
        stun_message_id(&message, id);
        stun_agent_forget_transaction(&sender, id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibniceCheck);

using KorviBench::median;

// One connection: its time and the types of the pairs selected on each side, "local/remote" per
// component ("relay/relay, relay/relay").
struct Connect
{
    double ms = -1;
    QString firstPairs;
    QString secondPairs;
};

// The figures of one row: the connection times and every distinct set of selected pairs.
struct Row
{
    std::vector<double> ms;
    std::set<QString> pairs;
    int failures = 0;

    void add(const Connect &connect)
    {
        if (connect.ms < 0) {
            ++failures;
            return;
        }
        ms.push_back(connect.ms);
        pairs.insert(connect.firstPairs + u" | "_s + connect.secondPairs);
    }
    QString pairText() const
    {
        QStringList texts(pairs.cbegin(), pairs.cend());
        return texts.join(u"; "_s);
    }
};

using Runner = std::function<void(const std::function<void()> &)>;

QString pairsOf(KorviIceConnection &connection)
{
    return KorviBench::selectedPairTypes(connection.component(1)) + u", "_s
        + KorviBench::selectedPairTypes(connection.component(2));
}

// Milliseconds from connectToHost() to both agents connected, and the selected pairs; -1 ms when
// they did not connect.
Connect korviConnect(const Runner &inA, const Runner &inB, const QList<QHostAddress> &addressesA,
                     const QList<QHostAddress> &addressesB, const Korvi::TurnServer *relay)
{
    KorviIceConnection first;
    KorviIceConnection second;
    for (auto *connection : {&first, &second}) {
        connection->addComponent(1);
        connection->addComponent(2);
        if (relay) {
            connection->setTurnServer(*relay);
        }
    }
    first.setIceControlling(true);
    first.setRemoteUser(second.localUser());
    first.setRemotePassword(second.localPassword());
    second.setRemoteUser(first.localUser());
    second.setRemotePassword(first.localPassword());
    inA([&] { first.bind(addressesA); });
    inB([&] { second.bind(addressesB); });
    const auto complete = [](KorviIceConnection &c) {
        return c.gatheringState() == KorviIceConnection::CompleteGatheringState;
    };
    if (!KorviTest::waitUntil([&] { return complete(first) && complete(second); }, 10000)) {
        return {};
    }
    for (const auto &candidate : first.localCandidates()) {
        second.addRemoteCandidate(candidate);
    }
    for (const auto &candidate : second.localCandidates()) {
        first.addRemoteCandidate(candidate);
    }
    QElapsedTimer clock;
    clock.start();
    first.connectToHost();
    second.connectToHost();
    if (!KorviTest::waitUntil([&] { return first.isConnected() && second.isConnected(); }, 20000)) {
        return {};
    }
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    return {ms, pairsOf(first), pairsOf(second)};
}

// The selected pairs that an aioice agent reported with "connected".
QString aioicePairs(const QJsonObject &connected)
{
    const auto pairs = connected[u"pairs"].toObject();
    QStringList texts;
    for (const auto *component : {"1", "2"}) {
        const auto pair = pairs[QLatin1StringView(component)].toArray();
        texts.append(pair.size() == 2 ? pair[0].toString() + u'/' + pair[1].toString() : u"?"_s);
    }
    return texts.join(u", "_s);
}

// The same for two aioice agents: the larger of their times from connect() to connected.
Connect aioiceConnect(const KorviTest::NetworkNamespace *inA,
                      const KorviTest::NetworkNamespace *inB, const QStringList &arguments)
{
    KorviTest::PythonPeer first;
    KorviTest::PythonPeer second;
    first.networkNamespace = inA;
    second.networkNamespace = inB;
    const auto script = QStringLiteral(KORVI_TEST_DATA_DIR "/ice/aioice_agent.py");
    if (!first.start(script, QStringList {u"--controlling"_s, u"1"_s} + arguments)
        || !second.start(script, QStringList {u"--controlling"_s, u"0"_s} + arguments)) {
        return {};
    }
    const auto firstLocal = first.waitFor(u"local"_s, 30000);
    const auto secondLocal = second.waitFor(u"local"_s, 30000);
    if (firstLocal.isEmpty() || secondLocal.isEmpty()) {
        return {};
    }
    const auto remote = [](const QJsonObject &local) {
        return QJsonObject {{u"command"_s, u"remote"_s},
                            {u"username"_s, local[u"username"]},
                            {u"password"_s, local[u"password"]},
                            {u"candidates"_s, local[u"candidates"]}};
    };
    first.send(remote(secondLocal));
    second.send(remote(firstLocal));
    const auto a = first.waitFor(u"connected"_s, 30000);
    const auto b = second.waitFor(u"connected"_s, 30000);
    if (a.isEmpty() || b.isEmpty()) {
        return {};
    }
    return {std::max(a[u"ms"].toDouble(), b[u"ms"].toDouble()), aioicePairs(a), aioicePairs(b)};
}

// The row's medians, its selected pairs (Korvi's first agent | second agent, then aioice's) and
// any failed rounds.
void printRow(const char *name, const Row &korvi, const Row &aioice, const char *target)
{
    std::printf("%-44s %10.1f %10.1f %8.2f   (target %s)\n", name, median(korvi.ms),
                median(aioice.ms), median(aioice.ms) > 0 ? median(korvi.ms) / median(aioice.ms) : 0,
                target);
    std::printf("    selected pairs (component 1, 2; controlling | controlled): Korvi %s; "
                "aioice %s\n",
                qPrintable(korvi.pairText()), qPrintable(aioice.pairText()));
    if (korvi.failures > 0 || aioice.failures > 0) {
        std::printf("    rounds that did not connect: Korvi %d, aioice %d\n", korvi.failures,
                    aioice.failures);
    }
}

void printFigures()
{
    constexpr int Rounds = 7;
    const Runner here = [](const std::function<void()> &function) { function(); };
    QList<QHostAddress> hostAddresses;
    for (const auto &address : KorviIceComponent::discoverAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            hostAddresses = {address};
            break;
        }
    }
    std::printf("\nTime from connectToHost to connected, median of %d interleaved rounds (load "
                "average before: %s)\n",
                Rounds, KorviBench::loadAverage().c_str());
    std::printf("%-44s %10s %10s %8s\n", "", "Korvi ms", "aioice ms", "ratio");
    if (!hostAddresses.isEmpty()) {
        Row korvi;
        Row aioice;
        for (int round = 0; round < Rounds; ++round) {
            KorviBench::inTurn(
                round,
                [&] { korvi.add(korviConnect(here, here, hostAddresses, hostAddresses, nullptr)); },
                [&] { aioice.add(aioiceConnect(nullptr, nullptr, {})); });
        }
        printRow("host candidates on one address", korvi, aioice, "<= 1000");
    }
    if (KorviTest::RelayNetwork::isPossible()) {
        KorviTest::RelayNetwork network;
        if (!network.start()) {
            std::printf("relay network: %s\n", qPrintable(network.errorString()));
            return;
        }
        const auto &turn = network.turnServer();
        const Korvi::TurnServer relay {turn.address(), turn.port(), turn.options().user,
                                       turn.options().password};
        const Runner inA = [&](const std::function<void()> &f) { network.a().run(f); };
        const Runner inB = [&](const std::function<void()> &f) { network.b().run(f); };
        // Both agents relay-only, so that each gathers and checks the same pairs: Korvi's binds
        // no host socket (its components then have their relayed candidates alone), aioice's
        // takes the relay transport policy.
        const QStringList relayArguments {
            u"--turn"_s,     u"198.51.100.1:3478"_s,  u"--user"_s,      turn.options().user,
            u"--password"_s, turn.options().password, u"--relay-only"_s};
        Row korvi;
        Row aioice;
        for (int round = 0; round < Rounds; ++round) {
            KorviBench::inTurn(
                round, [&] { korvi.add(korviConnect(inA, inB, {}, {}, &relay)); },
                [&] { aioice.add(aioiceConnect(&network.a(), &network.b(), relayArguments)); });
        }
        printRow("relay-only through the relay (namespaces)", korvi, aioice, "<= 3000");
    }
    std::printf("load average after: %s\n", KorviBench::loadAverage().c_str());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printFigures();
    return 0;
}
