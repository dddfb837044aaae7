// SPDX-License-Identifier: LGPL-2.1-or-later
// The hashing engine of file sharing: SHA-256 and BLAKE2b-256 of a 1 GiB file in the page cache
// through Korvi::Private::calculateHashes, beside `openssl dgst -sha256` and `b2sum -l 256` of the
// same file, rounds interleaved (the side that starts alternating), medians of 3 (wall time).
// Both digests run in parallel, so the engine should approach the slower tool. Target: >= 0.9 x the slower of the two.
//
// Counters: "korvi_GBps", "openssl_GBps", "b2sum_GBps", "ratio" (Korvi / the slower tool), "load"
// (the load average of the last minute when the benchmark ends).
#include "korvibenchtiming.h"
#include "korvihashing_p.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 Size = qint64(1) << 30;

QString prepareFile(const QTemporaryDir &dir)
{
    const auto path = dir.filePath(u"one-gibibyte"_s);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i) {
        block[i] = char((i * 131 + 7) & 0xff);
    }
    for (qint64 written = 0; written < Size; written += block.size()) {
        file.write(block);
    }
    return path;
}

double korvi(const QString &path)
{
    auto file = std::make_unique<QFile>(path);
    file->open(QIODevice::ReadOnly);
    QElapsedTimer timer;
    timer.start();
    auto future = Korvi::Private::calculateHashes(
        std::move(file), {Korvi::HashAlgorithm::Sha256, Korvi::HashAlgorithm::Blake2b_256});
    // Asleep until the result is there: a polling loop would take a core from the engine.
    QEventLoop loop;
    QFutureWatcher<std::shared_ptr<Korvi::Private::HashingResult>> watcher;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished()) {
        loop.exec();
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!std::holds_alternative<std::vector<KorviHash>>(future.result()->result)) {
        qFatal("Hashing failed");
    }
    return seconds;
}

double tool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    if (!process.waitForFinished(600'000) || process.exitCode() != 0) {
        qFatal("%s failed", qPrintable(program));
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

double median(std::vector<double> values)
{
    return KorviBench::median(std::move(values));
}

void hashesOfOneGibibyte(benchmark::State &state)
{
    QTemporaryDir dir;
    const auto path = prepareFile(dir);
    // Into the page cache.
    tool(u"cat"_s, {path});
    std::vector<double> ours, openssl, b2sum;
    int round = 0;
    for (auto _ : state) {
        KorviBench::inTurn(
            round++, [&] { ours.push_back(korvi(path)); },
            [&] {
                openssl.push_back(tool(u"openssl"_s, {u"dgst"_s, u"-sha256"_s, path}));
                b2sum.push_back(tool(u"b2sum"_s, {u"-l"_s, u"256"_s, path}));
            });
        state.SetIterationTime(ours.back());
    }
    const double gb = double(Size) / 1e9;
    const double oursRate = gb / median(ours);
    const double opensslRate = gb / median(openssl);
    const double b2sumRate = gb / median(b2sum);
    state.counters["korvi_GBps"] = oursRate;
    state.counters["openssl_GBps"] = opensslRate;
    state.counters["b2sum_GBps"] = b2sumRate;
    state.counters["ratio"] = oursRate / std::min(opensslRate, b2sumRate);
    state.counters["load"] = KorviBench::loadAverageOfOneMinute();
}

} // namespace

BENCHMARK(hashesOfOneGibibyte)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
