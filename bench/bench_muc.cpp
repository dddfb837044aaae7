// SPDX-License-Identifier: LGPL-2.1-or-later
// The task-based MUC manager's cost per incoming stanza of a joined room: the registry lookup of
// the room, its last activity and the re-planning of the self-ping timer, with 1, 100 and 1000
// joined rooms, beside a bare hash lookup of the room JID in the same run. The passes are
// interleaved round by round and timed in processor time; the load average is printed with the
// figures.
//
// Target: the cost per stanza at 1000 rooms at most 3 times the cost at 1 room.
#include "korvibenchsession.h"
#include "korvibenchtiming.h"
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korvimucmanagerv2.h"
#include "korvimucmanagerv2_p.h"

#include <QCoreApplication>
#include <QFile>

#include <benchmark/benchmark.h>

#include <unordered_map>

namespace {

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::MucRoomData;

constexpr int StanzasPerPass = 100'000;
constexpr int Rounds = 15;

QString roomJid(int i)
{
    return u"room%1@conference.example.org"_s.arg(i);
}

// A client whose manager holds `count` joined rooms.
struct Rooms
{
    explicit Rooms(int count)
        : client(KorviClient::NoManagers)
    {
        client.addExtension(new KorviDiscoveryManager);
        manager = new KorviMucManagerV2;
        client.addExtension(manager);
        d = KorviMucManagerV2Private::get(manager);
        for (int i = 0; i < count; ++i) {
            auto room = d->trackRoom(roomJid(i));
            room->state = MucRoomData::Joined;
            room->nickname = u"bench"_s;
            room->lastActivity = d->now();
            jids.append(roomJid(i));
        }
        d->replanSelfPing();
    }

    KorviClient client;
    KorviMucManagerV2 *manager = nullptr;
    KorviMucManagerV2Private *d = nullptr;
    QList<QString> jids;
};

// Stanzas from the rooms in turn, so that the room defining the earliest deadline is among them.
double managerPass(Rooms &rooms)
{
    return KorviBench::cpuTimed([&] {
        const auto count = rooms.jids.size();
        for (int i = 0; i < StanzasPerPass; ++i) {
            benchmark::DoNotOptimize(rooms.d->roomOfIncoming(rooms.jids.at(i % count)));
        }
    });
}

double bareLookupPass(const std::unordered_map<QString, int> &table, const QList<QString> &jids)
{
    return KorviBench::cpuTimed([&] {
        const auto count = jids.size();
        for (int i = 0; i < StanzasPerPass; ++i) {
            benchmark::DoNotOptimize(table.find(jids.at(i % count)));
        }
    });
}

QString loadAverage()
{
    QFile file(u"/proc/loadavg"_s);
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(u' ', 0, 2)
                                          : u"?"_s;
}

void BM_RoomStanza(benchmark::State &state)
{
    Rooms one(1);
    Rooms hundred(100);
    Rooms thousand(1000);
    std::unordered_map<QString, int> table;
    for (int i = 0; i < 1000; ++i) {
        table.emplace(roomJid(i), i);
    }
    std::vector<double> t1, t100, t1000, bare;
    for (auto _ : state) {
        for (int round = 0; round < Rounds; ++round) {
            t1.push_back(managerPass(one));
            t100.push_back(managerPass(hundred));
            t1000.push_back(managerPass(thousand));
            bare.push_back(bareLookupPass(table, thousand.jids));
        }
    }
    const auto perStanza = [](const std::vector<double> &times) {
        return KorviBench::median(times) / StanzasPerPass * 1e9;
    };
    state.counters["ns/stanza 1 room"] = perStanza(t1);
    state.counters["ns/stanza 100 rooms"] = perStanza(t100);
    state.counters["ns/stanza 1000 rooms"] = perStanza(t1000);
    state.counters["ns/bare lookup"] = perStanza(bare);
    state.counters["1000/1 (target <= 3)"] = perStanza(t1000) / perStanza(t1);
    state.SetLabel((u"load average "_s + loadAverage()).toStdString());
}
BENCHMARK(BM_RoomStanza)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return KorviBench::runBenchmarks(argc, argv);
}
