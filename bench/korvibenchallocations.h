// SPDX-License-Identifier: LGPL-2.1-or-later
// Heap allocation counting for the benchmarks: operator new and (outside sanitizer builds, which
// own malloc) malloc, calloc and realloc are replaced by counting versions, and AllocationCounter
// reports the counts per iteration. The replacements are definitions, so include this header in
// exactly one source file of a benchmark executable.
#pragma once

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <new>

namespace KorviBench {

inline std::atomic<long long> newCount = 0;
inline std::atomic<long long> mallocCount = 0;

// Reports "malloc/iter" (every malloc, calloc and realloc, operator new included; not in sanitizer
// builds) and, with NewAndMalloc, "new/iter" (operator new alone) for the benchmark's lifetime.
struct AllocationCounter
{
    enum Counts { MallocOnly, NewAndMalloc };

    explicit AllocationCounter(benchmark::State &state, Counts counts = MallocOnly)
        : state(state)
        , counts(counts)
    { }
    ~AllocationCounter()
    {
        const auto perIteration = benchmark::Counter::kAvgIterations;
        if (counts == NewAndMalloc) {
            state.counters["new/iter"] = benchmark::Counter(double(newCount - news), perIteration);
        }
#if !defined(__SANITIZE_ADDRESS__)
        state.counters["malloc/iter"]
            = benchmark::Counter(double(mallocCount - mallocs), perIteration);
#endif
    }

    benchmark::State &state;
    Counts counts;
    long long news = newCount;
    long long mallocs = mallocCount;
};

} // namespace KorviBench

void *operator new(std::size_t size)
{
    KorviBench::newCount.fetch_add(1, std::memory_order_relaxed);
    if (void *pointer = std::malloc(size ? size : 1)) {
        return pointer;
    }
    throw std::bad_alloc();
}

void *operator new[](std::size_t size)
{
    return operator new(size);
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    KorviBench::newCount.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}

void operator delete(void *pointer) noexcept
{
    std::free(pointer);
}

void operator delete[](void *pointer) noexcept
{
    std::free(pointer);
}

void operator delete(void *pointer, std::size_t) noexcept
{
    std::free(pointer);
}

void operator delete[](void *pointer, std::size_t) noexcept
{
    std::free(pointer);
}

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);

void *malloc(std::size_t size)
{
    KorviBench::mallocCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size)
{
    KorviBench::mallocCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size)
{
    KorviBench::mallocCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
}
#endif
