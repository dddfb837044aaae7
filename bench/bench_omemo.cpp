// SPDX-License-Identifier: LGPL-2.1-or-later
// The OMEMO module beside the libraries under it.
//
// The crypto provider that libomemo-c runs on: HMAC-SHA-256 and SHA-512 calls per second through
// the provider's callbacks (initialisation, the data, the result in a libomemo-c buffer, clean-up)
// beside the same calls made directly with OpenSSL, rounds interleaved in processor time; the
// counter "provider/openssl" is the ratio of the medians (target: at least 0.9). The inputs are
// of the sizes libomemo-c hashes: a 32-byte key over 64 bytes (its key derivations), and 96
// bytes for SHA-512 (its signatures).
#include "korvibenchtiming.h"
#include "korviomemocryptoprovider_p.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemomemorystorage.h"

#include <QByteArray>
#include <QFile>

#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <vector>

using namespace Korvi::Omemo::Private;
using KorviBench::cpuTimed;
using KorviBench::median;

namespace {

constexpr int CallsPerRound = 20'000;
constexpr int Rounds = 15;

struct Module
{
    KorviOmemoMemoryStorage storage;
    KorviOmemoManager manager {&storage};
    KorviOmemoManagerPrivate *d = KorviOmemoManagerPrivate::get(&manager);
};

const uint8_t *bytes(const QByteArray &data)
{
    return reinterpret_cast<const uint8_t *>(data.constData());
}

void loadAverage(benchmark::State &state)
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (file.open(QIODevice::ReadOnly)) {
        state.counters["load average"] = file.readAll().split(' ').value(0).toDouble();
    }
}

void reportRatio(benchmark::State &state, const std::vector<double> &provider,
                 const std::vector<double> &openssl)
{
    const double providerRate = CallsPerRound / median(provider);
    const double opensslRate = CallsPerRound / median(openssl);
    state.counters["provider calls/s"] = providerRate;
    state.counters["openssl calls/s"] = opensslRate;
    state.counters["provider/openssl"] = providerRate / opensslRate;
    loadAverage(state);
}

void hmacSha256ThroughProvider(benchmark::State &state)
{
    Module module;
    const QByteArray key(32, '\x42');
    const QByteArray data(64, '\x24');

    EVP_MAC *mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    EVP_MAC_CTX *opensslTemplate = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    EVP_MAC_CTX_set_params(opensslTemplate, params);

    std::vector<double> provider, openssl;
    for (auto _ : state) {
        provider.push_back(cpuTimed([&] {
            for (int i = 0; i < CallsPerRound; ++i) {
                void *context = nullptr;
                signal_buffer *output = nullptr;
                hmacSha256InitFunc(&context, bytes(key), size_t(key.size()), module.d);
                hmacSha256UpdateFunc(context, bytes(data), size_t(data.size()), module.d);
                hmacSha256FinalFunc(context, &output, module.d);
                hmacSha256CleanupFunc(context, module.d);
                benchmark::DoNotOptimize(output);
                signal_buffer_free(output);
            }
        }));
        openssl.push_back(cpuTimed([&] {
            for (int i = 0; i < CallsPerRound; ++i) {
                EVP_MAC_CTX *context = EVP_MAC_CTX_dup(opensslTemplate);
                std::array<unsigned char, 32> result;
                size_t length = 0;
                EVP_MAC_init(context, bytes(key), size_t(key.size()), nullptr);
                EVP_MAC_update(context, bytes(data), size_t(data.size()));
                EVP_MAC_final(context, result.data(), &length, result.size());
                benchmark::DoNotOptimize(result);
                EVP_MAC_CTX_free(context);
            }
        }));
    }
    EVP_MAC_CTX_free(opensslTemplate);
    EVP_MAC_free(mac);
    reportRatio(state, provider, openssl);
}

void sha512ThroughProvider(benchmark::State &state)
{
    Module module;
    const QByteArray data(96, '\x24');
    EVP_MD *sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);

    std::vector<double> provider, openssl;
    for (auto _ : state) {
        provider.push_back(cpuTimed([&] {
            for (int i = 0; i < CallsPerRound; ++i) {
                void *context = nullptr;
                signal_buffer *output = nullptr;
                sha512DigestInitFunc(&context, module.d);
                sha512DigestUpdateFunc(context, bytes(data), size_t(data.size()), module.d);
                sha512DigestFinalFunc(context, &output, module.d);
                sha512DigestCleanupFunc(context, module.d);
                benchmark::DoNotOptimize(output);
                signal_buffer_free(output);
            }
        }));
        openssl.push_back(cpuTimed([&] {
            for (int i = 0; i < CallsPerRound; ++i) {
                EVP_MD_CTX *context = EVP_MD_CTX_new();
                std::array<unsigned char, 64> result;
                unsigned int length = 0;
                EVP_DigestInit_ex(context, sha512, nullptr);
                EVP_DigestUpdate(context, data.constData(), size_t(data.size()));
                EVP_DigestFinal_ex(context, result.data(), &length);
                benchmark::DoNotOptimize(result);
                EVP_MD_CTX_free(context);
            }
        }));
    }
    EVP_MD_free(sha512);
    reportRatio(state, provider, openssl);
}

} // namespace

BENCHMARK(hmacSha256ThroughProvider)->Iterations(Rounds)->Unit(benchmark::kMillisecond);
BENCHMARK(sha512ThroughProvider)->Iterations(Rounds)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
