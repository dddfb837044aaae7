// SPDX-License-Identifier: LGPL-2.1-or-later
// The task-based MUC manager's cost per incoming stanza of a joined room: the registry lookup of
// the room, its last activity and the re-planning of the self-ping timer, with 1, 100 and 1000
// joined rooms, beside a bare hash lookup of the room JID in the same run. The passes are
// interleaved round by round and timed in processor time; the load average is printed with the
// figures. Target: the cost per stanza at 1000 rooms at most 3 times the cost at 1 room.
//
// Joining a large room: a join replayed from a stream in the shapes Prosody sends (the occupants'
// presences, the own one, 1000 history messages, the subject), from the bytes to the finished
// joinRoom task. bench/slixmpp_session.py --muc-join runs it beside slixmpp's xep_0045 plugin
// joining the same replay, at 500 and 5000 occupants:
//   bench_muc --write-join=FILE --occupants=N   (writes the stream)
//   bench_muc --join-pass=FILE                  (one join; prints occupants, processor seconds
//                                                and the growth of the resident memory in bytes)
#include "korvibenchsession.h"
#include "korvibenchtiming.h"
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korvimucmanagerv2.h"
#include "korvimucmanagerv2_p.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>

#include <cstdio>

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

constexpr qsizetype Chunk = 1500;
constexpr int HistoryMessages = 1000;
const QString JoinRoom = u"large@conference.localhost"_s;

QByteArray occupantId(QRandomGenerator &random)
{
    QByteArray id(32, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32 *>(id.data()), 8);
    return id.toBase64();
}

// The stream of a join of a room with `occupants` occupants, the user last, in the shapes of the
// recorded Prosody session (tests/data/muc/prosody-session.xml).
QByteArray joinStream(int occupants)
{
    QRandomGenerator random(20241227);
    const QByteArray room = JoinRoom.toUtf8();
    QByteArray bytes;
    for (int i = 1; i < occupants; ++i) {
        bytes += "<presence to='alice@localhost/korvi' xml:lang='en' from='" + room + "/occupant"
            + QByteArray::number(i)
            + "'><x xmlns='vcard-temp:x:update'><photo/></x><occupant-id "
              "xmlns='urn:xmpp:occupant-id:0' id='"
            + occupantId(random)
            + "'/><x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='none' "
              "role='participant'/></x></presence>";
    }
    bytes += "<presence to='alice@localhost/korvi' xml:lang='en' from='" + room
        + "/alice'><x xmlns='vcard-temp:x:update'><photo/></x><occupant-id "
          "xmlns='urn:xmpp:occupant-id:0' id='"
        + occupantId(random)
        + "'/><x xmlns='http://jabber.org/protocol/muc#user'><item jid='alice@localhost/korvi' "
          "affiliation='none' role='participant'/><status code='110'/></x></presence>";
    for (int i = 0; i < HistoryMessages; ++i) {
        const auto sender = QByteArray::number(1 + random.bounded(std::max(1, occupants - 1)));
        bytes += "<message id='h" + QByteArray::number(i)
            + "' type='groupchat' xml:lang='en' to='alice@localhost/korvi' from='" + room
            + "/occupant" + sender + "'><body>History message " + QByteArray::number(i)
            + " of the room</body><occupant-id xmlns='urn:xmpp:occupant-id:0' id='"
            + occupantId(random)
            + "'/><delay stamp='2026-12-27T09:08:20Z' xmlns='urn:xmpp:delay' from='" + room
            + "'/><stanza-id by='" + room + "' xmlns='urn:xmpp:sid:0' id='s" + QByteArray::number(i)
            + "'/></message>";
    }
    bytes += "<message type='groupchat' to='alice@localhost/korvi' from='" + room
        + "'><subject>A large room</subject></message>";
    return bytes;
}

int writeJoin(const QString &path, int occupants)
{
    QFile file(path);
    const auto bytes = KorviBench::StreamHeader + joinStream(occupants);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    return 0;
}

qint64 residentBytes()
{
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const auto &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
        }
    }
    return 0;
}

KorviTask<void> awaitJoin(KorviTask<KorviMucManagerV2::RoomResult> task, bool *joined)
{
    const auto result = co_await task;
    *joined = std::holds_alternative<KorviMucRoomV2>(result);
}

int joinPass(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return 1;
    }
    auto bytes = file.readAll();
    bytes.remove(0, KorviBench::StreamHeader.size());

    KorviClient client(KorviClient::NoManagers);
    client.addExtension(new KorviDiscoveryManager);
    auto *manager = new KorviMucManagerV2;
    client.addExtension(manager);
    bool joined = false;
    const auto before = residentBytes();
    const double seconds = KorviBench::cpuTimed([&] {
        awaitJoin(manager->joinRoom(JoinRoom, u"alice"_s), &joined);
        KorviBench::socketPass(bytes, Chunk, [&](const QDomElement &element) {
            // As the client hands them on: presences as its signal, messages to the handlers.
            if (element.tagName() == u"presence") {
                KorviPresence presence;
                presence.parse(element);
                Q_EMIT client.presenceReceived(presence);
            } else if (element.tagName() == u"message") {
                KorviMessage message;
                message.parse(element, Korvi::AllParts);
                manager->handleMessage(message);
            }
        });
    });
    const auto grown = residentBytes() - before;
    const auto room = manager->findRoom(JoinRoom);
    if (!joined || !room) {
        std::fprintf(stderr, "the join did not complete\n");
        return 1;
    }
    std::printf("%lld %.6f %lld\n", static_cast<long long>(room->participants().size()), seconds,
                static_cast<long long>(grown));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int occupants = 5000;
    QString writePath;
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument.startsWith("--occupants=")) {
            occupants = argument.mid(12).toInt();
        } else if (argument.startsWith("--write-join=")) {
            writePath = QFile::decodeName(argument.mid(13));
        } else if (argument.startsWith("--join-pass=")) {
            return joinPass(QFile::decodeName(argument.mid(12)));
        }
    }
    if (!writePath.isEmpty()) {
        return writeJoin(writePath, occupants);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
