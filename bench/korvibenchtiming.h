// SPDX-License-Identifier: LGPL-2.1-or-later
// Timing for ratio benchmarks on a busy machine: passes are timed in processor time (of this
// thread, or of the child processes a pass runs), which waiting for a processor does not count,
// as `openssl speed` does; the rounds of the passes being compared are interleaved and their
// medians taken.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <vector>

namespace KorviBench {

inline double threadCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The user and system time that getrusage() gives for `who`.
inline double usageCpuSeconds(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    const auto seconds
        = [](const timeval &time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double childrenCpuSeconds()
{
    return usageCpuSeconds(RUSAGE_CHILDREN);
}

// The processor time of this process, all its threads together.
inline double processCpuSeconds()
{
    return usageCpuSeconds(RUSAGE_SELF);
}

// The processor time of this thread for the pass.
template<typename Pass> double cpuTimed(Pass &&pass)
{
    const double start = threadCpuSeconds();
    pass();
    return threadCpuSeconds() - start;
}

// The processor time of the child processes that the pass ran and waited for.
template<typename Pass> double childCpuTimed(Pass &&pass)
{
    const double start = childrenCpuSeconds();
    pass();
    return childrenCpuSeconds() - start;
}

inline double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    // An even count has two middle values: their mean.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The load average of the last 1, 5 and 15 minutes ("1.20 3.45 6.78"), to print beside figures
// taken on a shared machine.
inline std::string loadAverage()
{
    double load[3] {};
    if (getloadavg(load, 3) != 3) {
        return "?";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

// Both sides of a round, `first` first in even rounds and `second` first in odd ones, so that
// neither side always runs on the machine the other one left.
template<typename First, typename Second> void inTurn(int round, First &&first, Second &&second)
{
    if (round % 2 == 0) {
        first();
        second();
    } else {
        second();
        first();
    }
}

// The load average of the last minute, as a benchmark counter; -1 when the system does not say.
inline double loadAverageOfOneMinute()
{
    double load = 0;
    return getloadavg(&load, 1) == 1 ? load : -1;
}

} // namespace KorviBench
