// SPDX-License-Identifier: LGPL-2.1-or-later
// The benchmarks against the test Prosody: its accounts (the password of each is "secret-" and
// its name), clients logged in to them, the files' byte pattern and the throughput counters
// beside a baseline.
#pragma once

#include "korvibenchtiming.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviprosodyserver.h"
#include "korvitestwait.h"

#include <QByteArray>
#include <QString>

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <vector>

namespace KorviBench {

// Registers the users and starts the server; a failure ends the benchmark.
inline void startProsody(KorviTest::ProsodyServer &prosody, std::initializer_list<QString> users)
{
    for (const auto &user : users) {
        if (!prosody.registerUser(user, QStringLiteral("secret-") + user)) {
            qFatal("%s", qPrintable(prosody.errorString()));
        }
    }
    if (!prosody.start()) {
        qFatal("%s", qPrintable(prosody.errorString()));
    }
}

// Logs the client in as the user with the resource; false when it is not connected in 30 s.
inline bool connectAs(KorviClient &client, const KorviTest::ProsodyServer &prosody,
                      const QString &user, const QString &resource)
{
    auto configuration = prosody.clientConfiguration(user, QStringLiteral("secret-") + user);
    configuration.setResource(resource);
    client.connectToServer(configuration);
    return KorviTest::waitUntil([&] { return client.isConnected(); }, 30'000);
}

// `size` bytes of the pattern the transferred and uploaded files are made of.
inline QByteArray patternBlock(qsizetype size)
{
    QByteArray block(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        block[i] = char((i * 131 + 7) & 0xff);
    }
    return block;
}

// "korvi_MBps" and the baseline's counter (10^6 bytes per second of the median times), their
// "ratio" and the "load" of the last minute.
inline void setRateCounters(benchmark::State &state, qint64 size, const std::vector<double> &korvi,
                            const std::vector<double> &baseline, const char *baselineCounter)
{
    const double korviRate = double(size) / median(korvi) / 1e6;
    const double baselineRate = double(size) / median(baseline) / 1e6;
    state.counters["korvi_MBps"] = korviRate;
    state.counters[baselineCounter] = baselineRate;
    state.counters["ratio"] = korviRate / baselineRate;
    state.counters["load"] = loadAverageOfOneMinute();
}

} // namespace KorviBench
