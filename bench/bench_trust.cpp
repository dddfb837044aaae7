// SPDX-License-Identifier: LGPL-2.1-or-later
// Trust storage lookups and the application of postponed trust decisions.
//
// trustLevel: 1000 lookups of held keys in a memory storage of 100 keys and of 10 000 keys (10
// keys per owner), side by side: an index keeps the time per lookup flat (target: the large
// storage within 2 x the small one). Counter "ns_per_lookup".
//
// postponedChain: makePostponedTrustDecisions over a chain of 10 000 postponed statements (key
// k0 vouches for k1, k1 for k2, ...), run on a thread whose stack is painted beforehand, so that
// the deepest stack use of the run can be read off afterwards. Counter "peak_stack_KiB".

#include "korviatmmanager.h"
#include "korviatmtrustmemorystorage.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

const auto Omemo = u"urn:xmpp:omemo:2"_s;

QString ownerOf(qsizetype index)
{
    return u"contact%1@example.org"_s.arg(index);
}

void trustLevel(benchmark::State &state)
{
    const auto keyCount = state.range(0);
    constexpr qsizetype KeysPerOwner = 10;
    constexpr qsizetype Lookups = 1000;
    KorviTrustMemoryStorage storage;
    for (qsizetype owner = 0; owner < keyCount / KeysPerOwner; ++owner) {
        QList<QByteArray> keys;
        for (qsizetype key = 0; key < KeysPerOwner; ++key) {
            keys.append("key-" + QByteArray::number(owner) + '-' + QByteArray::number(key));
        }
        storage.addKeys(Omemo, ownerOf(owner), keys, Korvi::TrustLevel::AutomaticallyTrusted);
    }
    // The same spread of owners and keys in both sizes: every tenth owner's keys, cycled.
    QList<std::pair<QString, QByteArray>> probes;
    for (qsizetype i = 0; i < Lookups; ++i) {
        const auto owner = (i * 7) % (keyCount / KeysPerOwner);
        const auto key = i % KeysPerOwner;
        probes.append({ownerOf(owner), "key-" + QByteArray::number(owner) + '-' + QByteArray::number(key)});
    }
    for (auto _ : state) {
        for (const auto &[owner, key] : probes) {
            auto level = storage.trustLevel(Omemo, owner, key).await_resume();
            benchmark::DoNotOptimize(level);
        }
    }
    state.counters["ns_per_lookup"] = benchmark::Counter(
        double(state.iterations()) * Lookups,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

constexpr int ChainLinks = 10'000;
constexpr size_t ThreadStackSize = 8 * 1024 * 1024;
constexpr unsigned char Paint = 0xa5;

struct ChainRun
{
    double seconds = 0;
    bool allAuthenticated = false;
};

void *runChain(void *argument)
{
    auto *run = static_cast<ChainRun *>(argument);
    KorviAtmTrustMemoryStorage storage;
    for (int i = 0; i < ChainLinks; ++i) {
        KorviTrustMessageKeyOwner owner;
        owner.setJid(u"alice@example.org"_s);
        owner.setTrustedKeys({"k" + QByteArray::number(i + 1)});
        storage.addKeysForPostponedTrustDecisions(Omemo, "k" + QByteArray::number(i), {owner});
    }
    storage.addKeys(Omemo, u"alice@example.org"_s, {"k0"}, Korvi::TrustLevel::Authenticated);
    KorviAtmManager manager(&storage);
    timespec start {};
    timespec end {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    manager.makePostponedTrustDecisions(Omemo, {"k0"});
    clock_gettime(CLOCK_MONOTONIC, &end);
    run->seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    run->allAuthenticated
        = storage.trustLevel(Omemo, u"alice@example.org"_s, "k" + QByteArray::number(ChainLinks))
              .await_resume()
        == Korvi::TrustLevel::Authenticated;
    return nullptr;
}

void postponedChain(benchmark::State &state)
{
    size_t peakStack = 0;
    double seconds = 0;
    for (auto _ : state) {
        void *stack = mmap(nullptr, ThreadStackSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED) {
            state.SkipWithError("no stack");
            return;
        }
        std::memset(stack, Paint, ThreadStackSize);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstack(&attributes, stack, ThreadStackSize);
        ChainRun run;
        pthread_t thread;
        pthread_create(&thread, &attributes, runChain, &run);
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attributes);
        // The stack grows down: the lowest byte that is no longer painted marks the deepest use.
        const auto *bytes = static_cast<const unsigned char *>(stack);
        size_t untouched = 0;
        while (untouched < ThreadStackSize && bytes[untouched] == Paint) {
            ++untouched;
        }
        peakStack = std::max(peakStack, ThreadStackSize - untouched);
        munmap(stack, ThreadStackSize);
        if (!run.allAuthenticated) {
            state.SkipWithError("the chain was not applied to its end");
            return;
        }
        seconds += run.seconds;
        state.SetIterationTime(run.seconds);
    }
    state.counters["peak_stack_KiB"] = double(peakStack) / 1024.0;
    state.counters["ms_per_chain"] = seconds * 1000.0 / double(state.iterations());
}

} // namespace

BENCHMARK(trustLevel)->ArgName("keys")->Arg(100)->Arg(10'000);
BENCHMARK(postponedChain)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
