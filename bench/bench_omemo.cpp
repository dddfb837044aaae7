// SPDX-License-Identifier: LGPL-2.1-or-later
// The OMEMO module beside the libraries under it.
//
// The crypto provider that libomemo-c runs on: HMAC-SHA-256 and SHA-512 calls per second through
// the provider's callbacks (initialisation, the data, the result in a libomemo-c buffer, clean-up)
// beside the same calls made directly with OpenSSL, rounds interleaved in processor time; the
// counter "provider/openssl" is the ratio of the medians (target: at least 0.9). The inputs are
// of the sizes libomemo-c hashes: a 32-byte key over 64 bytes (its key derivations), and 96
// bytes for SHA-512 (its signatures).
//
// The keys of a set-up (identity key pair, signed pre key pair, 100 pre key pairs, serialized,
// with the bundle's public forms): the module's generation, which also stores them in a memory
// storage, beside the same libomemo-c calls on a context with a minimal crypto provider written
// directly over OpenSSL. Counters: milliseconds per set-up of each and "module/raw" (target at
// most 1.2, and under 100 ms).
//
// The merge of received device lists: 100 JIDs with 200 known devices each get a list of 200
// entries (half of them new), all merged in milliseconds of processor time (target under 50 ms);
// and a hostile own list of 1 000, 10 000 and 100 000 entries with the cap raised that far: the
// time per ten times the entries.
#include "korvibenchtiming.h"
#include "korviclient.h"
#include "korviomemocryptoprovider_p.h"
#include "korviomemoitems.h"
#include "korviomemolibholder_p.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemomemorystorage.h"
#include "korvipubsubmanager.h"
#include "korvitrustmanager.h"
#include "korvitrustmemorystorage.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QRecursiveMutex>

#include <benchmark/benchmark.h>

#include <curve.h>
#include <key_helper.h>
#include <ratchet.h>
#include <session_pre_key.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <string>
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

// A crypto provider written directly over OpenSSL, as an application without the module would.
namespace Raw {

int random(uint8_t *data, size_t length, void *)
{
    return RAND_bytes(data, int(length)) == 1 ? 0 : -1;
}

int hmacInit(void **context, const uint8_t *key, size_t keyLength, void *)
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    static const unsigned char empty = 0;
    EVP_MAC_init(ctx, key ? key : &empty, keyLength, params);
    *context = ctx;
    return 0;
}

int hmacUpdate(void *context, const uint8_t *data, size_t length, void *)
{
    return EVP_MAC_update(static_cast<EVP_MAC_CTX *>(context), data, length) == 1 ? 0 : -1;
}

int hmacFinal(void *context, signal_buffer **output, void *)
{
    unsigned char result[32];
    size_t length = 0;
    EVP_MAC_final(static_cast<EVP_MAC_CTX *>(context), result, &length, sizeof result);
    *output = signal_buffer_create(result, length);
    return 0;
}

void hmacCleanup(void *context, void *)
{
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX *>(context));
}

int shaInit(void **context, void *)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
    *context = ctx;
    return 0;
}

int shaUpdate(void *context, const uint8_t *data, size_t length, void *)
{
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(context), data, length) == 1 ? 0 : -1;
}

int shaFinal(void *context, signal_buffer **output, void *)
{
    unsigned char result[64];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(context), result, &length);
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(context), EVP_sha512(), nullptr);
    *output = signal_buffer_create(result, length);
    return 0;
}

void shaCleanup(void *context, void *)
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(context));
}

int aes(bool encrypt, signal_buffer **output, int cipher, const uint8_t *key, size_t keyLength,
        const uint8_t *iv, size_t, const uint8_t *input, size_t inputLength)
{
    const EVP_CIPHER *type = nullptr;
    if (cipher == SG_CIPHER_AES_CBC_PKCS5) {
        type = keyLength == 16 ? EVP_aes_128_cbc()
            : keyLength == 24  ? EVP_aes_192_cbc()
                               : EVP_aes_256_cbc();
    } else {
        type = keyLength == 16 ? EVP_aes_128_ctr()
            : keyLength == 24  ? EVP_aes_192_ctr()
                               : EVP_aes_256_ctr();
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out(inputLength + 32);
    int written = 0;
    int final = 0;
    EVP_CipherInit_ex(ctx, type, nullptr, key, iv, encrypt ? 1 : 0);
    EVP_CipherUpdate(ctx, out.data(), &written, input, int(inputLength));
    const bool ok = EVP_CipherFinal_ex(ctx, out.data() + written, &final) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        return -3;
    }
    *output = signal_buffer_create(out.data(), size_t(written + final));
    return 0;
}

int encrypt(signal_buffer **output, int cipher, const uint8_t *key, size_t keyLength,
            const uint8_t *iv, size_t ivLength, const uint8_t *input, size_t inputLength, void *)
{
    return aes(true, output, cipher, key, keyLength, iv, ivLength, input, inputLength);
}

int decrypt(signal_buffer **output, int cipher, const uint8_t *key, size_t keyLength,
            const uint8_t *iv, size_t ivLength, const uint8_t *input, size_t inputLength, void *)
{
    return aes(false, output, cipher, key, keyLength, iv, ivLength, input, inputLength);
}

// A global context on this provider, with a recursive lock as libomemo-c requires.
struct Context
{
    Context()
    {
        signal_context_create(&context, this);
        signal_crypto_provider provider {random,      hmacInit, hmacUpdate, hmacFinal,
                                         hmacCleanup, shaInit,  shaUpdate,  shaFinal,
                                         shaCleanup,  encrypt,  decrypt,    this};
        signal_context_set_crypto_provider(context, &provider);
        signal_context_set_locking_functions(
            context, [](void *data) { static_cast<Context *>(data)->mutex.lock(); },
            [](void *data) { static_cast<Context *>(data)->mutex.unlock(); });
    }
    ~Context() { signal_context_destroy(context); }

    signal_context *context = nullptr;
    QRecursiveMutex mutex;
};

// The key generation of a set-up with libomemo-c's calls, keeping the serialized halves and the
// public forms, as the module does.
void generateKeys(signal_context *context)
{
    using namespace Korvi::Omemo::Private;
    RefHolder<ratchet_identity_key_pair> identity;
    signal_protocol_key_helper_generate_identity_key_pair(identity.ptrRef(), context);
    SecretBufferHolder privateKey;
    ec_private_key_serialize(privateKey.ptrRef(),
                             ratchet_identity_key_pair_get_private(identity.get()));
    BufferHolder publicKey(
        ec_public_key_get_ed(ratchet_identity_key_pair_get_public(identity.get())));
    benchmark::DoNotOptimize(bufferBytes(publicKey.get()));

    RefHolder<session_signed_pre_key> signedPreKey;
    signal_protocol_key_helper_generate_signed_pre_key(signedPreKey.ptrRef(), identity.get(), 1,
                                                       1700000000000, context);
    SecretBufferHolder signedRecord;
    session_signed_pre_key_serialize(signedRecord.ptrRef(), signedPreKey.get());
    BufferHolder signedPublic(ec_public_key_get_mont(
        ec_key_pair_get_public(session_signed_pre_key_get_key_pair(signedPreKey.get()))));
    QHash<uint32_t, QByteArray> records;
    QHash<uint32_t, QByteArray> publicKeys;
    PreKeyListHolder list;
    signal_protocol_key_helper_generate_pre_keys(list.ptrRef(), 1, 100, context);
    for (auto *node = list.get(); node; node = signal_protocol_key_helper_key_list_next(node)) {
        auto *preKey = signal_protocol_key_helper_key_list_element(node);
        SecretBufferHolder record;
        session_pre_key_serialize(record.ptrRef(), preKey);
        records.insert(session_pre_key_get_id(preKey), bufferBytes(record.get()));
        BufferHolder preKeyPublic(
            ec_public_key_get_mont(ec_key_pair_get_public(session_pre_key_get_key_pair(preKey))));
        publicKeys.insert(session_pre_key_get_id(preKey), bufferBytes(preKeyPublic.get()));
    }
    benchmark::DoNotOptimize(records);
    benchmark::DoNotOptimize(publicKeys);
}

} // namespace Raw

KorviOmemoDeviceListItem listOf(uint32_t first, uint32_t count)
{
    KorviOmemoDeviceList list;
    for (uint32_t id = first; id < first + count; ++id) {
        KorviOmemoDeviceElement element;
        element.setId(id);
        element.setLabel(QStringLiteral("Device"));
        list.append(element);
    }
    KorviOmemoDeviceListItem item;
    item.setId(QStringLiteral("current"));
    item.setDeviceList(list);
    return item;
}

struct RegisteredModule
{
    RegisteredModule()
    {
        client.configuration().setJid(QStringLiteral("romeo@montague.example/orchard"));
        client.addExtension(new KorviTrustManager(&trustStorage));
        client.addExtension(new KorviPubSubManager);
        client.addExtension(manager);
        d->ownDevice.id = 1;
    }

    KorviTrustMemoryStorage trustStorage;
    KorviOmemoMemoryStorage storage;
    KorviClient client {KorviClient::NoManagers};
    KorviOmemoManager *manager = new KorviOmemoManager(&storage);
    KorviOmemoManagerPrivate *d = KorviOmemoManagerPrivate::get(manager);
};

void deviceListMerge(benchmark::State &state)
{
    std::vector<double> rounds;
    const auto known = listOf(1, 200);
    const auto received = listOf(101, 200);
    for (auto _ : state) {
        RegisteredModule module;
        for (int i = 0; i < 100; ++i) {
            module.d->updateDevices(QStringLiteral("contact%1@example.org").arg(i), known);
        }
        rounds.push_back(cpuTimed([&] {
            for (int i = 0; i < 100; ++i) {
                module.d->updateDevices(QStringLiteral("contact%1@example.org").arg(i), received);
            }
        }));
    }
    state.counters["merge ms"] = median(rounds) * 1000;
    loadAverage(state);
}

void hostileOwnList(benchmark::State &state)
{
    const std::array<uint32_t, 3> sizes {1'000, 10'000, 100'000};
    std::array<std::vector<double>, 3> rounds;
    for (auto _ : state) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            RegisteredModule module;
            module.manager->setMaximumDevicesPerJid(100'000);
            const auto list = listOf(2, sizes[i]);
            const auto own = module.d->ownBareJid();
            rounds[i].push_back(cpuTimed([&] { module.d->updateDevices(own, list); }));
        }
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        state.counters[std::to_string(sizes[i]) + " ms"] = median(rounds[i]) * 1000;
    }
    // Within the processor's caches the time grows with the list; beyond them each entry costs
    // the memory accesses of its table entries.
    state.counters["1000 to 10000"] = median(rounds[1]) / median(rounds[0]);
    state.counters["10000 to 100000"] = median(rounds[2]) / median(rounds[1]);
    loadAverage(state);
}

void setUpKeyGeneration(benchmark::State &state)
{
    Raw::Context raw;
    KorviTrustMemoryStorage trustStorage;
    std::vector<double> module, direct;
    for (auto _ : state) {
        // A fresh module each round, registered (the identity key goes to the trust manager).
        KorviOmemoMemoryStorage storage;
        KorviClient client(KorviClient::NoManagers);
        client.addExtension(new KorviTrustManager(&trustStorage));
        client.addExtension(new KorviPubSubManager);
        auto *manager = new KorviOmemoManager(&storage);
        client.addExtension(manager);
        auto *d = KorviOmemoManagerPrivate::get(manager);
        module.push_back(cpuTimed([&] {
            Korvi::Omemo::Private::RefHolder<ratchet_identity_key_pair> identity;
            d->generateIdentityKeyPair(identity.ptrRef());
            d->generateSignedPreKeyPair(identity.get(), 1);
            d->generatePreKeyPairs(100);
        }));
        direct.push_back(cpuTimed([&] { Raw::generateKeys(raw.context); }));
    }
    const double moduleMs = median(module) * 1000;
    const double rawMs = median(direct) * 1000;
    state.counters["module ms"] = moduleMs;
    state.counters["raw ms"] = rawMs;
    state.counters["module/raw"] = moduleMs / rawMs;
    loadAverage(state);
}

} // namespace

BENCHMARK(setUpKeyGeneration)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(deviceListMerge)->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(hostileOwnList)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(hmacSha256ThroughProvider)->Iterations(Rounds)->Unit(benchmark::kMillisecond);
BENCHMARK(sha512ThroughProvider)->Iterations(Rounds)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // The manager runs timers: it needs an application object.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
