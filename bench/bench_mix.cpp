// SPDX-License-Identifier: LGPL-2.1-or-later
// The MIX share of an account export and import against ejabberd on loopback: 20 joined channels
// exported (one participant request per channel, all in flight at once) and imported (20 joins
// at once), each beside the round trip of a single join in the same run. Rounds alternate between
// the single join and the whole export or import, and the medians of the wall times are compared.
// Target: the export and the import take at most 3 single-join round trips each (one after the
// other they would take about 20; the same requests sent one after the other are timed beside
// them).
#include "korviaccountmigrationmanager.h"
#include "korviclient.h"
#include "korviejabberdserver.h"
#include "korvimixaccountdata_p.h"
#include "korvimixmanager.h"
#include "korvipubsubmanager.h"
#include "korvitestwait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using Node = KorviMixConfigItem::Node;

namespace {

constexpr int Channels = 20;
constexpr int TimeoutMs = 60'000;

// Runs the event loop until the task has finished; its result, or nothing after the time-out.
template<typename T> std::optional<T> await(KorviTask<T> task)
{
    auto slot = std::make_shared<std::optional<T>>();
    [](KorviTask<T> t, std::shared_ptr<std::optional<T>> out) -> KorviTask<void> {
        *out = co_await t;
    }(std::move(task), slot);
    (void)KorviTest::waitUntil([&] { return slot->has_value(); }, TimeoutMs);
    return *slot;
}

struct Account
{
    explicit Account(const KorviConfiguration &configuration)
    {
        client.addExtension(new KorviPubSubManager);
        migration = new KorviAccountMigrationManager;
        client.addExtension(migration);
        mix = new KorviMixManager;
        client.addExtension(mix);
        bool connected = false;
        QObject::connect(&client, &KorviClient::connected, &client, [&] { connected = true; });
        client.connectToServer(configuration);
        ready = KorviTest::waitUntil([&] { return connected; }, TimeoutMs);
    }

    KorviClient client;
    KorviAccountMigrationManager *migration = nullptr;
    KorviMixManager *mix = nullptr;
    bool ready = false;
};

struct Setup
{
    KorviTest::EjabberdServer server;
    std::unique_ptr<Account> alice;
    std::unique_ptr<Account> bob;
    KorviExportData exported;
    bool ready = false;
};

QString channelJid(const Setup &setup, int i)
{
    return u"bench%1@%2"_s.arg(i).arg(setup.server.mixDomain());
}

Setup &setup()
{
    static auto *instance = [] {
        auto *s = new Setup;
        s->server.registerUser(u"alice"_s, u"secret-alice"_s);
        s->server.registerUser(u"bob"_s, u"secret-bob"_s);
        if (!s->server.start()) {
            qWarning("%s", qPrintable(s->server.errorString()));
            return s;
        }
        s->alice = std::make_unique<Account>(
            s->server.clientConfiguration(u"alice"_s, u"secret-alice"_s));
        s->bob = std::make_unique<Account>(s->server.clientConfiguration(u"bob"_s, u"secret-bob"_s));
        if (!s->alice->ready || !s->bob->ready) {
            return s;
        }
        for (int i = 0; i < Channels; ++i) {
            const auto created = await(s->alice->mix->createChannel(
                s->server.mixDomain(), u"bench%1"_s.arg(i)));
            const auto joined = await(s->alice->mix->joinChannel(
                channelJid(*s, i), u"witch%1"_s.arg(i), Node::Messages | Node::Participants));
            if (!created || !joined
                || !std::holds_alternative<KorviMixManager::Participation>(*joined)) {
                return s;
            }
        }
        // The roster pushes of the joins have reached the roster manager.
        (void)KorviTest::waitUntil([] { return false; }, 500);
        s->ready = true;
        return s;
    }();
    return *instance;
}

// One single join, of a channel the account has joined already.
double singleJoinSeconds(Account &account, const QString &channel)
{
    QElapsedTimer timer;
    timer.start();
    const auto result = await(account.mix->joinChannel(channel, u"again"_s, Node::Messages));
    if (!result || !std::holds_alternative<KorviMixManager::Participation>(*result)) {
        return -1;
    }
    return timer.nsecsElapsed() / 1e9;
}

qsizetype channelsIn(const KorviExportData &data)
{
    const auto found = data.extensions().find(typeid(Korvi::Private::MixData));
    if (found == data.extensions().end()) {
        return -1;
    }
    return std::any_cast<const Korvi::Private::MixData &>(found->second).items.size();
}

QString loadAverage()
{
    QFile file(u"/proc/loadavg"_s);
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(u' ', 0, 2)
                                          : QString();
}

// The same requests as the export (participant lists) or the import (joins), one after the
// other.
double sequentialSeconds(const Setup &setup, Account &account, bool joins)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < Channels; ++i) {
        const auto channel = channelJid(setup, i);
        const bool answered = joins
            ? await(account.mix->joinChannel(channel, u"again"_s, Node::Messages)).has_value()
            : await(account.mix->requestParticipants(channel)).has_value();
        if (!answered) {
            return -1;
        }
    }
    return timer.nsecsElapsed() / 1e9;
}

void report(benchmark::State &state, const std::vector<double> &single,
            const std::vector<double> &whole, const std::vector<double> &sequential)
{
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double join = median(single);
    const double all = median(whole);
    state.counters["single_join_ms"] = join * 1e3;
    state.counters["channels_ms"] = all * 1e3;
    state.counters["ratio"] = all / join;
    state.counters["sequential_ms"] = median(sequential) * 1e3;
    state.counters["sequential_ratio"] = median(sequential) / join;
    state.SetLabel(u"load average %1"_s.arg(loadAverage()).toStdString());
}

// Rounds of a single join, the same requests one after the other, and `whole` (the export or
// the import, timed by the caller), interleaved; `whole` returns false when it did not do its
// work.
template<typename Whole>
void measure(benchmark::State &state, Account &account, bool joins, Whole whole)
{
    auto &s = setup();
    std::vector<double> single;
    std::vector<double> wholes;
    std::vector<double> sequential;
    for (auto _ : state) {
        single.push_back(singleJoinSeconds(account, channelJid(s, 0)));
        sequential.push_back(sequentialSeconds(s, account, joins));
        QElapsedTimer timer;
        timer.start();
        const bool done = whole();
        wholes.push_back(timer.nsecsElapsed() / 1e9);
        if (!done || single.back() < 0 || sequential.back() < 0) {
            state.SkipWithError("a request failed or did not finish");
            return;
        }
    }
    report(state, single, wholes, sequential);
}

void BM_ExportOf20Channels(benchmark::State &state)
{
    auto &s = setup();
    if (!s.ready) {
        state.SkipWithError("ejabberd and the channels are not ready");
        return;
    }
    measure(state, *s.alice, false, [&s] {
        const auto result = await(s.alice->migration->exportData());
        const auto *data = result ? std::get_if<KorviExportData>(&*result) : nullptr;
        if (!data || channelsIn(*data) != Channels) {
            return false;
        }
        s.exported = *data;
        return true;
    });
}

void BM_ImportOf20Channels(benchmark::State &state)
{
    auto &s = setup();
    if (!s.ready || s.exported.extensions().empty()) {
        state.SkipWithError("no export to import");
        return;
    }
    measure(state, *s.bob, true, [&s] {
        const auto result = await(s.bob->migration->importData(s.exported));
        return result && std::holds_alternative<Korvi::Success>(*result);
    });
}

} // namespace

BENCHMARK(BM_ExportOf20Channels)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportOf20Channels)->Iterations(15)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
