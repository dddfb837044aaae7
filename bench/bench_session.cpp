// SPDX-License-Identifier: LGPL-2.1-or-later
// Bytes to typed stanzas on a client's session: the recorded stanzas of tests/data (messages with
// their payloads, presences, IQ results) mixed in the proportions of a session and repeated to
// 32 MiB, fed to the XMPP socket in chunks of 1500 bytes; each stanza the stream reader gives is
// parsed into a KorviMessage, KorviPresence or KorviIq. Beside it, in the same run and with the
// rounds interleaved so that a busy machine slows all alike, the socket's stream reader alone
// (bytes to one DOM element per stanza) and a bare QXmlStreamReader pass over the same bytes, the
// practical limit. The passes are timed in processor time, each round starting with another pass,
// and a first warm-up round is not counted; the counters are medians in stanzas/s, and the median
// and spread (largest minus smallest) of the ratios of each round.
//
// bench/slixmpp_session.py compares the typed pass with slixmpp over the same bytes; it uses
//   bench_session --write-session=FILE   (writes the stream, header first, and exits)
//   bench_session --typed-pass=FILE      (one typed pass over that stream; prints
//                                         "<stanzas> <processor seconds>")
// and --dom-pass=FILE and --bare-pass=FILE do the same for the stream reader alone and for the
// bare QXmlStreamReader pass, for profiling.
#include "korvibenchsession.h"
#include "korvibenchtiming.h"
#include "korviiq.h"
#include "korvimessage.h"
#include "korvipresence.h"
#include "korvixmppsocket_p.h"

#include <QFile>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace KorviBench;
using KorviBench::cpuTimed;
using KorviBench::median;

constexpr qsizetype SessionSize = 32 * 1024 * 1024;
constexpr qsizetype Chunk = 1500;

const Session &session()
{
    static const Session s = recordedSessionMix(SessionSize);
    return s;
}

template<typename Stanza> void parseAs(const QDomElement &element)
{
    Stanza stanza;
    stanza.parse(element);
    benchmark::DoNotOptimize(stanza);
}

void parseTyped(const QDomElement &element)
{
    const QString tag = element.tagName();
    if (tag == u"message") {
        parseAs<KorviMessage>(element);
    } else if (tag == u"presence") {
        parseAs<KorviPresence>(element);
    } else if (tag == u"iq") {
        parseAs<KorviIq>(element);
    }
}

// One pass of the socket's stream reader over the stanzas (the stream header first), each parsed
// into its type when `typed`. Returns the number of stanzas received.
qint64 streamReaderPass(const QByteArray &stanzas, bool typed)
{
    return socketPass(stanzas, Chunk, [typed](const QDomElement &element) {
        if (typed) {
            parseTyped(element);
        }
    });
}

void BM_TypedSession(benchmark::State &state)
{
    const auto &s = session();
    std::vector<double> bare, dom, typed;
    bool complete = true;
    const std::array<std::function<void()>, 3> passes = {
        [&] { complete = bareReaderPass(s.bytes, Chunk) && complete; },
        [&] { complete = streamReaderPass(s.bytes, false) == s.stanzas && complete; },
        [&] { complete = streamReaderPass(s.bytes, true) == s.stanzas && complete; },
    };
    int round = 0;
    for (auto _ : state) {
        // Each round starts with another pass, so that none always runs on a cold or warm cache.
        std::array<double, 3> times {};
        for (int k = 0; k < 3; ++k) {
            const auto which = size_t((round + k) % 3);
            times[which] = cpuTimed(passes[which]);
        }
        // The first round warms up caches and allocators; it is not counted.
        if (round++ == 0) {
            continue;
        }
        bare.push_back(times[0]);
        dom.push_back(times[1]);
        typed.push_back(times[2]);
    }
    if (!complete || bare.empty()) {
        state.SkipWithError("a pass did not read every stanza");
        return;
    }
    const auto rate = [&](const std::vector<double> &times) { return s.stanzas / median(times); };
    // The ratio of each round (the passes of one round saw the same load), its median and spread.
    const auto ratios = [](const std::vector<double> &over, const std::vector<double> &under) {
        std::vector<double> list;
        for (size_t i = 0; i < over.size(); ++i) {
            list.push_back(under[i] / over[i]);
        }
        return list;
    };
    const auto domRatios = ratios(dom, bare);
    const auto typedRatios = ratios(typed, bare);
    const auto spread = [](const std::vector<double> &list) {
        const auto [smallest, largest] = std::minmax_element(list.begin(), list.end());
        return *largest - *smallest;
    };
    state.counters["MB"] = double(s.bytes.size()) / 1e6;
    state.counters["stanzas"] = s.stanzas;
    state.counters["bare stanzas/s"] = rate(bare);
    state.counters["dom stanzas/s"] = rate(dom);
    state.counters["typed stanzas/s"] = rate(typed);
    state.counters["dom/bare"] = median(domRatios);
    state.counters["dom/bare spread"] = spread(domRatios);
    state.counters["typed/bare"] = median(typedRatios);
    state.counters["typed/bare spread"] = spread(typedRatios);
    state.SetLabel("load " + loadAverage());
}
// One warm-up round and seven counted ones.
BENCHMARK(BM_TypedSession)->Iterations(8)->Unit(benchmark::kMillisecond);

int writeSession(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(StreamHeader) != StreamHeader.size()
        || file.write(session().bytes) != session().bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    return 0;
}

enum class Pass { Bare, Dom, Typed };

int singlePass(const QString &path, Pass pass)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return 1;
    }
    QByteArray bytes = file.readAll();
    if (!bytes.startsWith(StreamHeader)) {
        std::fprintf(stderr, "%s does not start with the stream header\n", qPrintable(path));
        return 1;
    }
    bytes.remove(0, StreamHeader.size());
    qint64 stanzas = 0;
    const double seconds = cpuTimed([&] {
        if (pass == Pass::Bare) {
            bareReaderPass(bytes, Chunk, &stanzas);
        } else {
            stanzas = streamReaderPass(bytes, pass == Pass::Typed);
        }
    });
    std::printf("%lld %.6f\n", static_cast<long long>(stanzas), seconds);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument.startsWith("--write-session=")) {
            QCoreApplication app(argc, argv);
            return writeSession(QFile::decodeName(argument.mid(16)));
        }
        const std::pair<const char *, Pass> passes[] = {{"--typed-pass=", Pass::Typed},
                                                        {"--dom-pass=", Pass::Dom},
                                                        {"--bare-pass=", Pass::Bare}};
        for (const auto &[option, pass] : passes) {
            if (argument.startsWith(option)) {
                QCoreApplication app(argc, argv);
                return singlePass(QFile::decodeName(argument.mid(qsizetype(strlen(option)))), pass);
            }
        }
    }
    return KorviBench::runBenchmarks(argc, argv);
}
