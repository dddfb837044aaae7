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
#include "korvibenchmemory.h"
#include "korvibenchprosody.h"
#include "korvibenchtiming.h"
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korvimessage.h"
#include "korviomemocryptoprovider_p.h"
#include "korviomemoelement.h"
#include "korviomemoitems.h"
#include "korviomemolibholder_p.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemomemorystorage.h"
#include "korviomemotestdevice.h"
#include "korviprosodyserver.h"
#include "korvipubsubmanager.h"
#include "korvitestwait.h"
#include "korvitrustmanager.h"
#include "korvitrustmemorystorage.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QElapsedTimer>
#include <QDomDocument>
#include <QRandomGenerator>
#include <QRecursiveMutex>
#include <QXmlStreamWriter>

#include <benchmark/benchmark.h>

#include <curve.h>
#include <key_helper.h>
#include <ratchet.h>
#include <session_pre_key.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Korvi::Omemo::Private;
using KorviBench::cpuTimed;
using KorviBench::inTurn;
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


// Encryption and sessions.

const Korvi::TrustLevels AcceptedLevels = Korvi::TrustLevel::AutomaticallyTrusted
    | Korvi::TrustLevel::ManuallyTrusted | Korvi::TrustLevel::Authenticated;

// Runs the event loop until the task has finished (most finish before they return); nothing when
// it has not within a minute.
template<typename T> std::optional<T> finished(KorviTask<T> task)
{
    auto slot = KorviTest::collect(std::move(task));
    if (!slot->has_value()) {
        (void)KorviTest::waitUntil([&] { return slot->has_value(); }, 60'000);
    }
    return std::move(*slot);
}

void finished(KorviTask<void> task)
{
    auto done = std::make_shared<bool>(false);
    [](KorviTask<void> task, std::shared_ptr<bool> done) -> KorviTask<void> {
        co_await std::move(task);
        *done = true;
    }(std::move(task), done);
    if (!*done) {
        (void)KorviTest::waitUntil([&] { return *done; }, 60'000);
    }
}

// Devices of contacts made directly with libomemo-c on the raw provider, with their bundles.
struct Recipients
{
    explicit Recipients(int count, uint32_t preKeyCount, uint32_t firstDeviceId = 1000)
    {
        for (int i = 0; i < count; ++i) {
            devices.push_back(std::make_unique<KorviTest::OmemoTestDevice>(
                raw.context, firstDeviceId + uint32_t(i), preKeyCount));
            bundles.push_back(devices.back()->bundle());
        }
    }

    uint32_t deviceId(int index) const { return devices.at(size_t(index))->deviceId(); }

    Raw::Context raw;
    std::vector<std::unique_ptr<KorviTest::OmemoTestDevice>> devices;
    std::vector<KorviOmemoDeviceBundle> bundles;
};

// A pre key of the bundle, drawn as a sender draws it.
uint32_t drawPreKey(const KorviOmemoDeviceBundle &bundle)
{
    const auto ids = bundle.publicPreKeys().keys();
    return ids.at(QRandomGenerator::global()->bounded(int(ids.size())));
}

QString contactJid(int group)
{
    return QStringLiteral("contact%1@capulet.example").arg(group);
}

// The module as a sender: a registered manager with its own keys, started.
struct Sender : RegisteredModule
{
    Sender()
    {
        Korvi::Omemo::Private::RefHolder<ratchet_identity_key_pair> identity;
        d->generateIdentityKeyPair(identity.ptrRef());
        d->generateSignedPreKeyPair(identity.get(), 1);
        d->generatePreKeyPairs(1);
        d->isStarted = true;
    }

    // Makes the device known with its key, as a device list and the first bundle leave it.
    void addDevice(const QString &jid, uint32_t deviceId, const KorviOmemoDeviceBundle &bundle)
    {
        auto &device = d->devices[jid][deviceId];
        device.keyId = bundle.publicIdentityKey();
        storage.addDevice(jid, deviceId, device);
    }

    bool buildSession(const QString &jid, uint32_t deviceId, const KorviOmemoDeviceBundle &bundle)
    {
        const auto name = jid.toUtf8();
        const signal_protocol_address address {name.constData(), size_t(name.size()),
                                               int32_t(deviceId)};
        return d->buildSessionFromBundle(address, bundle);
    }

    // The stanzas since the last answer, which the module counts up to its limit.
    void resetCounters()
    {
        for (auto &jidDevices : d->devices) {
            for (auto &device : jidDevices) {
                device.unansweredSentCount = 0;
            }
        }
    }
};

// Trusts the keys of the recipients at the module (stored before anything is measured).
void trustAll(Sender &sender, const Recipients &recipients, const std::vector<QString> &jids)
{
    QMultiHash<QString, QByteArray> keys;
    for (size_t i = 0; i < jids.size(); ++i) {
        keys.insert(jids[i], recipients.bundles[i].publicIdentityKey());
    }
    finished(sender.manager->setTrustLevel(keys, Korvi::TrustLevel::ManuallyTrusted));
}

// The payload cipher written directly over OpenSSL: HKDF-SHA-256 to 80 bytes, AES-256-CBC and
// the HMAC-SHA-256 tag truncated to 16 bytes; the key and tag (48 bytes) go to `keyMaterial`.
QByteArray rawPayload(const QByteArray &plainText, QByteArray &keyMaterial)
{
    static EVP_KDF *hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    unsigned char key[32];
    RAND_bytes(key, sizeof key);
    unsigned char derived[80];
    unsigned char salt[32] = {};
    char digest[] = "SHA256";
    char info[] = "OMEMO Payload";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key, sizeof key),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof salt),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
        OSSL_PARAM_construct_end(),
    };
    EVP_KDF_CTX *kdf = EVP_KDF_CTX_new(hkdf);
    EVP_KDF_derive(kdf, derived, sizeof derived, params);
    EVP_KDF_CTX_free(kdf);

    QByteArray cipherText(plainText.size() + 16, Qt::Uninitialized);
    int written = 0;
    int final = 0;
    EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, derived, derived + 64);
    EVP_EncryptUpdate(cipher, reinterpret_cast<unsigned char *>(cipherText.data()), &written,
                      bytes(plainText), int(plainText.size()));
    EVP_EncryptFinal_ex(cipher, reinterpret_cast<unsigned char *>(cipherText.data()) + written,
                        &final);
    EVP_CIPHER_CTX_free(cipher);
    cipherText.resize(written + final);

    unsigned char tag[32];
    size_t tagLength = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, derived + 32, 32, bytes(cipherText),
              size_t(cipherText.size()), tag, sizeof tag, &tagLength);
    keyMaterial = QByteArray(reinterpret_cast<const char *>(key), sizeof key)
        + QByteArray(reinterpret_cast<const char *>(tag), 16);
    return cipherText;
}

// What the raw side keeps of a device's envelope.
struct RawEnvelope
{
    uint32_t deviceId;
    bool isKeyExchange;
    QByteArray data;
};

// One stanza the raw way: one payload, then the key material for every device through the
// sessions of the minimal store.
void rawStanza(KorviTest::OmemoTestDevice &sender, const QString &jid,
               const std::vector<uint32_t> &deviceIds, const QByteArray &envelope)
{
    QByteArray keyMaterial;
    const auto payload = rawPayload(envelope, keyMaterial);
    std::vector<RawEnvelope> envelopes;
    envelopes.reserve(deviceIds.size());
    for (const auto deviceId : deviceIds) {
        auto message = sender.encrypt(jid, deviceId, keyMaterial);
        envelopes.push_back({deviceId, message.isKeyExchange, std::move(message.data)});
    }
    benchmark::DoNotOptimize(payload);
    benchmark::DoNotOptimize(envelopes);
}

KorviMessage chatMessage(const QString &to)
{
    KorviMessage message;
    message.setTo(to + QStringLiteral("/balcony"));
    message.setType(KorviMessage::Chat);
    message.setBody(QStringLiteral("Good night, good night! Parting is such sweet sorrow, that I "
                                   "shall say good night till it be morrow."));
    return message;
}

QByteArray serialized(const KorviMessage &message)
{
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    message.toXml(&writer);
    return bytes;
}

// encryptStanza per recipient device beside the raw loop, at 1, 10, 100 and 1 000 devices of one
// contact with sessions (the key exchange still pending, as before the first answer). Each pass
// encrypts stanzas for about 1 000 envelopes; counters are µs per device of each side and the
// ratios; the stanza of 1 000 devices in bytes; the payload cipher per stanza of each side.
void encryptionPerDevice(benchmark::State &state)
{
    const std::array<int, 4> sizes {1, 10, 100, 1000};
    const int total = 1111;
    Recipients recipients(total, 5);
    Sender module;
    KorviTest::OmemoTestDevice raw(recipients.raw.context, 1, 1);
    std::array<std::vector<uint32_t>, 4> deviceIds;
    std::vector<QString> jids;
    int index = 0;
    for (size_t group = 0; group < sizes.size(); ++group) {
        const auto jid = contactJid(sizes[group]);
        for (int i = 0; i < sizes[group]; ++i, ++index) {
            const auto &bundle = recipients.bundles[size_t(index)];
            const auto deviceId = recipients.deviceId(index);
            module.addDevice(jid, deviceId, bundle);
            if (!module.buildSession(jid, deviceId, bundle)
                || raw.buildSession(jid, deviceId, bundle, drawPreKey(bundle)) < 0) {
                state.SkipWithError("sessions could not be built");
                return;
            }
            deviceIds[group].push_back(deviceId);
            jids.push_back(jid);
        }
    }
    trustAll(module, recipients, jids);

    std::array<std::vector<double>, 4> moduleRounds, rawRounds;
    std::vector<double> modulePayload, rawPayloads;
    int round = 0;
    for (auto _ : state) {
        for (size_t group = 0; group < sizes.size(); ++group) {
            const int size = sizes[group];
            const auto jid = contactJid(size);
            const auto message = chatMessage(jid);
            const QList<QString> recipientJids {jid};
            const int stanzas = std::clamp(1000 / size, 1, 100);
            const auto moduleSide = [&] {
                module.resetCounters();
                moduleRounds[group].push_back(cpuTimed([&] {
                    for (int i = 0; i < stanzas; ++i) {
                        auto element = finished(
                            module.d->encryptStanza(message, recipientJids, AcceptedLevels));
                        if (!element || !*element
                            || (*element)->searchEnvelope(jid, deviceIds[group].back())
                                == std::nullopt) {
                            state.SkipWithError("the stanza was not encrypted for every device");
                        }
                    }
                }) / (stanzas * size));
            };
            // The raw side makes its SCE envelope per stanza too, as encryptStanza does.
            const auto rawSide = [&] {
                rawRounds[group].push_back(cpuTimed([&] {
                    for (int i = 0; i < stanzas; ++i) {
                        rawStanza(raw, jid, deviceIds[group], module.d->createSceEnvelope(message));
                    }
                }) / (stanzas * size));
            };
            inTurn(round, moduleSide, rawSide);
        }
        const auto envelope = module.d->createSceEnvelope(chatMessage(contactJid(1)));
        inTurn(
            round,
            [&] {
                modulePayload.push_back(cpuTimed([&] {
                    for (int i = 0; i < 1000; ++i) {
                        benchmark::DoNotOptimize(module.d->encryptPayload(envelope));
                    }
                }) / 1000);
            },
            [&] {
                rawPayloads.push_back(cpuTimed([&] {
                    for (int i = 0; i < 1000; ++i) {
                        QByteArray keyMaterial;
                        benchmark::DoNotOptimize(rawPayload(envelope, keyMaterial));
                    }
                }) / 1000);
            });
        ++round;
    }
    for (size_t group = 0; group < sizes.size(); ++group) {
        const auto size = std::to_string(sizes[group]);
        const double moduleUs = median(moduleRounds[group]) * 1e6;
        const double rawUs = median(rawRounds[group]) * 1e6;
        state.counters[size + " module us"] = moduleUs;
        state.counters[size + " raw us"] = rawUs;
        state.counters[size + " module/raw"] = moduleUs / rawUs;
    }
    state.counters["payload module us"] = median(modulePayload) * 1e6;
    state.counters["payload raw us"] = median(rawPayloads) * 1e6;

    // The whole message as it goes out, for 1 000 devices (the own account has no others).
    module.resetCounters();
    auto result = finished(module.manager->encryptMessage(chatMessage(contactJid(1000)), {}));
    if (auto *message = result ? std::get_if<std::unique_ptr<KorviMessage>>(&*result) : nullptr) {
        const auto stanza = serialized(**message);
        state.counters["1000 stanza bytes"] = double(stanza.size());
        state.counters["1000 envelopes"] = double(stanza.count(" rid="));
    }
    loadAverage(state);
}

// Sessions with 100 devices from their bundles (100 pre keys each), each round with a fresh
// sender on both sides: the module's session building beside libomemo-c's session builder on the
// minimal store.
void sessionSetUp(benchmark::State &state)
{
    constexpr int Devices = 100;
    Recipients recipients(Devices, 100);
    const auto jid = contactJid(Devices);
    std::vector<double> module, direct;
    for (auto _ : state) {
        Sender sender;
        KorviTest::OmemoTestDevice raw(recipients.raw.context, 1, 1);
        bool built = true;
        module.push_back(cpuTimed([&] {
            for (int i = 0; i < Devices; ++i) {
                sender.addDevice(jid, recipients.deviceId(i), recipients.bundles[size_t(i)]);
                built = sender.buildSession(jid, recipients.deviceId(i),
                                            recipients.bundles[size_t(i)])
                    && built;
            }
        }));
        direct.push_back(cpuTimed([&] {
            for (int i = 0; i < Devices; ++i) {
                const auto &bundle = recipients.bundles[size_t(i)];
                built = raw.buildSession(jid, recipients.deviceId(i), bundle, drawPreKey(bundle))
                        >= 0
                    && built;
            }
        }));
        if (!built) {
            state.SkipWithError("sessions could not be built");
            return;
        }
    }
    const double moduleMs = median(module) * 1000;
    const double rawMs = median(direct) * 1000;
    state.counters["module ms"] = moduleMs;
    state.counters["raw ms"] = rawMs;
    state.counters["module/raw"] = moduleMs / rawMs;
    loadAverage(state);
}

double residentMiB()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    return double(KorviBench::statusField("VmRSS")) / double(1024 * 1024);
}

// The resident memory that 1 000 devices with sessions (after the first message to them) add to
// a started module with its memory storage, beside the same sessions held as records by the raw
// side; the recipients' keys and their trust levels are in place before.
void sessionMemory(benchmark::State &state)
{
    constexpr int Devices = 1000;
    Recipients recipients(Devices, 5);
    const auto jid = contactJid(Devices);
    std::vector<double> module, direct, moduleRecords, rawRecords;
    for (auto _ : state) {
        {
            Sender sender;
            trustAll(sender, recipients, std::vector<QString>(Devices, jid));
            const double before = residentMiB();
            for (int i = 0; i < Devices; ++i) {
                sender.addDevice(jid, recipients.deviceId(i), recipients.bundles[size_t(i)]);
                sender.buildSession(jid, recipients.deviceId(i), recipients.bundles[size_t(i)]);
            }
            (void)finished(sender.d->encryptStanza(chatMessage(jid), {jid}, AcceptedLevels));
            module.push_back(residentMiB() - before);
            qsizetype bytes = 0;
            for (const auto &device : std::as_const(sender.d->devices[jid])) {
                bytes += device.session.size();
            }
            moduleRecords.push_back(double(bytes) / Devices);
        }
        {
            auto raw = std::make_unique<KorviTest::OmemoTestDevice>(recipients.raw.context, 1, 1);
            const double before = residentMiB();
            std::vector<uint32_t> ids;
            for (int i = 0; i < Devices; ++i) {
                const auto &bundle = recipients.bundles[size_t(i)];
                raw->buildSession(jid, recipients.deviceId(i), bundle, drawPreKey(bundle));
                ids.push_back(recipients.deviceId(i));
            }
            rawStanza(*raw, jid, ids, QByteArray(400, 'x'));
            direct.push_back(residentMiB() - before);
            qsizetype bytes = 0;
            for (const auto &record : std::as_const(raw->sessions)) {
                bytes += record.size();
            }
            rawRecords.push_back(double(bytes) / Devices);
        }
    }
    state.counters["module MiB"] = median(module);
    state.counters["raw MiB"] = median(direct);
    state.counters["module record bytes"] = median(moduleRecords);
    state.counters["raw record bytes"] = median(rawRecords);
    loadAverage(state);
}


// Decryption.

const QString ModuleJid = QStringLiteral("romeo@montague.example");

// The HKDF step of the payload cipher over OpenSSL: 80 bytes from the 32-byte key.
void rawPayloadKeys(const unsigned char *key, unsigned char *derived)
{
    static EVP_KDF *hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    unsigned char salt[32] = {};
    char digest[] = "SHA256";
    char info[] = "OMEMO Payload";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char *>(key),
                                          32),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof salt),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
        OSSL_PARAM_construct_end(),
    };
    EVP_KDF_CTX *kdf = EVP_KDF_CTX_new(hkdf);
    EVP_KDF_derive(kdf, derived, 80, params);
    EVP_KDF_CTX_free(kdf);
}

// The payload decrypted directly over OpenSSL (tag first); empty when the tag does not match.
QByteArray rawPayloadDecrypt(const QByteArray &keyMaterial, const QByteArray &cipherText)
{
    if (keyMaterial.size() != 48) {
        return {};
    }
    unsigned char derived[80];
    rawPayloadKeys(bytes(keyMaterial), derived);
    unsigned char tag[32];
    size_t tagLength = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, derived + 32, 32, bytes(cipherText),
              size_t(cipherText.size()), tag, sizeof tag, &tagLength);
    if (CRYPTO_memcmp(tag, bytes(keyMaterial) + 32, 16) != 0) {
        return {};
    }
    QByteArray plainText(cipherText.size() + 16, Qt::Uninitialized);
    int written = 0;
    int final = 0;
    EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, derived, derived + 64);
    EVP_DecryptUpdate(cipher, reinterpret_cast<unsigned char *>(plainText.data()), &written,
                      bytes(cipherText), int(cipherText.size()));
    const bool ok = EVP_DecryptFinal_ex(
                        cipher, reinterpret_cast<unsigned char *>(plainText.data()) + written,
                        &final)
        == 1;
    EVP_CIPHER_CTX_free(cipher);
    if (!ok) {
        return {};
    }
    plainText.resize(written + final);
    return plainText;
}

// The SCE envelope of a chat message from the contact to the module's account.
QByteArray contactEnvelope(const QString &from)
{
    return "<envelope xmlns='urn:xmpp:sce:1'><content><body xmlns='jabber:client'>Good night, "
           "good night! Parting is such sweet sorrow, that I shall say good night till it be "
           "morrow.</body></content><rpad>c29tZSBwYWRkaW5n</rpad><time stamp='"
        + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8() + "'/><to jid='"
        + ModuleJid.toUtf8() + "'/><from jid='" + from.toUtf8() + "'/></envelope>";
}

// One OMEMO 2 message as a contact's device sends it to a receiving device: the envelope of the
// key material and the payload.
struct Incoming
{
    KorviTest::OmemoTestDevice::Message envelope;
    QByteArray payload;
};

Incoming writeIncoming(KorviTest::OmemoTestDevice &sender, const QString &from,
                       const QString &to, uint32_t toDevice)
{
    QByteArray keyMaterial;
    Incoming incoming;
    incoming.payload = rawPayload(contactEnvelope(from), keyMaterial);
    incoming.envelope = sender.encrypt(to, toDevice, keyMaterial);
    return incoming;
}

// The message as the module's client receives it (its public part).
KorviMessage receivedMessage(const QString &from, uint32_t fromDevice, const Incoming &incoming)
{
    KorviOmemoEnvelope envelope;
    envelope.setRecipientDeviceId(1);
    envelope.setUsedForKeyExchange(incoming.envelope.isKeyExchange);
    envelope.setData(incoming.envelope.data);
    KorviOmemoElement element;
    element.setSenderDeviceId(fromDevice);
    element.setPayload(incoming.payload);
    element.addEnvelope(ModuleJid, envelope);
    KorviMessage message;
    message.setFrom(from + QStringLiteral("/balcony"));
    message.setTo(ModuleJid + QStringLiteral("/orchard"));
    message.setType(KorviMessage::Chat);
    message.setOmemoElement(element);
    return message;
}

// The raw receiver: the envelope through the minimal store's sessions, then the payload, then
// the SCE envelope parsed and checked as the module does (its sender and recipient, its time, the
// body of its content); the body, or nothing when a step fails.
QString rawReceive(KorviTest::OmemoTestDevice &receiver, const QString &from,
                   uint32_t fromDevice, const Incoming &incoming)
{
    int result = 0;
    const auto keyMaterial = receiver.decrypt(from, fromDevice, incoming.envelope, &result);
    if (result < 0) {
        return {};
    }
    const auto plainText = rawPayloadDecrypt(keyMaterial, incoming.payload);
    QDomDocument document;
    if (plainText.isEmpty() || !document.setContent(plainText, true)) {
        return {};
    }
    const auto envelope = document.documentElement();
    const auto child = [&](const char *name) {
        return envelope.firstChildElement(QString::fromLatin1(name));
    };
    const auto jid = QStringLiteral("jid");
    if (envelope.tagName() != u"envelope" || envelope.namespaceURI() != u"urn:xmpp:sce:1"
        || child("from").attribute(jid) != from || child("to").attribute(jid) != ModuleJid) {
        return {};
    }
    const auto stamp = child("time").attribute(QStringLiteral("stamp"));
    if (!QDateTime::fromString(stamp, Qt::ISODate).isValid()) {
        return {};
    }
    return child("content").firstChildElement(QStringLiteral("body")).text();
}

// Whether the module delivered the message with the contact's body.
bool delivered(const std::optional<KorviE2eeExtension::MessageDecryptResult> &result)
{
    const auto *message = result ? std::get_if<KorviMessage>(&*result) : nullptr;
    return message && message->body().startsWith(u"Good night");
}

QString decryptionError(const std::optional<KorviE2eeExtension::MessageDecryptResult> &result)
{
    if (const auto *error = result ? std::get_if<KorviError>(&*result) : nullptr) {
        return error->description;
    }
    return QStringLiteral("no message was delivered");
}

// The module as a receiving device with 100 pre keys, whose contacts' devices are listed.
struct Receiver : Sender
{
    Receiver()
    {
        d->generatePreKeyPairs(99);
        finished(manager->setSecurityPolicy(Korvi::TrustSecurityPolicy::AuthenticatedOnlyAfterFirst));
    }
};

// Per stanza: the module's decryptMessage() beside the raw receiver of the same run, for ordinary
// messages (a session that both sides have used) and for key exchanges (each from a new device
// of a listed contact, with a one-time pre key of the receiver). Each round decrypts 50 ordinary
// messages and 20 key exchanges on each side; counters are µs per stanza and the ratios.
void decryptionPerStanza(benchmark::State &state)
{
    constexpr int Messages = 50;
    constexpr int KeyExchanges = 20;
    Raw::Context raw;
    const auto contact = QStringLiteral("juliet@capulet.example");
    Receiver module;
    KorviTest::OmemoTestDevice rawReceiver(raw.context, 2, 100);
    // A session with one contact device on each side, answered once, so that its messages are
    // ordinary ones.
    KorviTest::OmemoTestDevice toModule(raw.context, 7, 1);
    KorviTest::OmemoTestDevice toRaw(raw.context, 8, 1);
    module.d->devices[contact].insert(7, {});
    const auto moduleBundle = module.d->deviceBundle;
    if (toModule.buildSession(ModuleJid, 1, moduleBundle, drawPreKey(moduleBundle)) < 0
        || toRaw.buildSession(ModuleJid, 2, rawReceiver.bundle(), 1) < 0) {
        state.SkipWithError("sessions could not be built");
        return;
    }
    if (!delivered(finished(module.manager->decryptMessage(
            receivedMessage(contact, 7, writeIncoming(toModule, contact, ModuleJid, 1)))))
        || rawReceive(rawReceiver, contact, 8, writeIncoming(toRaw, contact, ModuleJid, 2))
               .isEmpty()) {
        state.SkipWithError("the first key exchange was not decrypted");
        return;
    }
    {
        const auto name = contact.toUtf8();
        const signal_protocol_address address {name.constData(), size_t(name.size()), 7};
        const auto answer = module.d->encryptEnvelopeData(
            &address, Korvi::Private::Crypto::SecureByteArray(QByteArray(32, '\0')));
        int moduleResult = -1;
        int rawResult = -1;
        if (answer) {
            toModule.decrypt(ModuleJid, 1, {0, answer->second, answer->first}, &moduleResult);
        }
        toRaw.decrypt(ModuleJid, 2, rawReceiver.encrypt(contact, 8, QByteArray(32, '\0')),
                      &rawResult);
        if (moduleResult < 0 || rawResult < 0) {
            state.SkipWithError("the answers were not decrypted");
            return;
        }
    }

    std::vector<double> moduleMessages, rawMessages, moduleKeyExchanges, rawKeyExchanges;
    int round = 0;
    for (auto _ : state) {
        // Ordinary messages.
        std::vector<KorviMessage> forModule;
        std::vector<Incoming> forRaw;
        for (int i = 0; i < Messages; ++i) {
            const auto incoming = writeIncoming(toModule, contact, ModuleJid, 1);
            if (incoming.envelope.isKeyExchange) {
                state.SkipWithError("the session still sends key exchanges");
                return;
            }
            forModule.push_back(receivedMessage(contact, 7, incoming));
            forRaw.push_back(writeIncoming(toRaw, contact, ModuleJid, 2));
        }
        // The module answers a device after some stanzas; the rounds measure decryption alone.
        for (auto &device : module.d->devices[contact]) {
            device.unansweredReceivedCount = 0;
        }
        bool ok = true;
        QString error;
        // Processor time of the module decrypting every stanza of forModule.
        const auto moduleDecryption = [&] {
            return cpuTimed([&] {
                for (auto &message : forModule) {
                    const auto result = finished(module.manager->decryptMessage(std::move(message)));
                    if (!delivered(result)) {
                        ok = false;
                        error = decryptionError(result);
                    }
                }
            });
        };
        inTurn(
            round, [&] { moduleMessages.push_back(moduleDecryption() / Messages); },
            [&] {
                rawMessages.push_back(cpuTimed([&] {
                    for (const auto &incoming : forRaw) {
                        ok = rawReceive(rawReceiver, contact, 8, incoming).startsWith(u"Good night")
                            && ok;
                    }
                }) / Messages);
            });

        // Key exchanges from new devices of another contact, one per pre key.
        const auto newContact = QStringLiteral("nurse%1@capulet.example").arg(round);
        KorviTest::OmemoTestDevice rawKeyReceiver(raw.context, 2, KeyExchanges);
        const auto bundle = module.d->deviceBundle;
        const auto preKeyIds = bundle.publicPreKeys().keys();
        std::vector<std::unique_ptr<KorviTest::OmemoTestDevice>> newDevices;
        forModule.clear();
        forRaw.clear();
        for (int i = 0; i < KeyExchanges; ++i) {
            const auto deviceId = uint32_t(100 + i);
            newDevices.push_back(
                std::make_unique<KorviTest::OmemoTestDevice>(raw.context, deviceId, 1));
            auto &device = *newDevices.back();
            module.d->devices[newContact].insert(deviceId, {});
            device.buildSession(ModuleJid, 1, bundle, preKeyIds.at(i));
            forModule.push_back(receivedMessage(
                newContact, deviceId, writeIncoming(device, newContact, ModuleJid, 1)));
            // The same device towards the raw receiver, from its own session.
            device.buildSession(ModuleJid, 2, rawKeyReceiver.bundle(), uint32_t(i + 1));
            forRaw.push_back(writeIncoming(device, newContact, ModuleJid, 2));
        }
        inTurn(
            round, [&] { moduleKeyExchanges.push_back(moduleDecryption() / KeyExchanges); },
            [&] {
                rawKeyExchanges.push_back(cpuTimed([&] {
                    for (int i = 0; i < KeyExchanges; ++i) {
                        ok = rawReceive(rawKeyReceiver, newContact, uint32_t(100 + i),
                                        forRaw[size_t(i)])
                                 .startsWith(u"Good night")
                            && ok;
                    }
                }) / KeyExchanges);
            });
        if (!ok) {
            state.SkipWithError(("a stanza was not decrypted: " + error.toStdString()).c_str());
            return;
        }
        ++round;
    }
    const double moduleUs = median(moduleMessages) * 1e6;
    const double rawUs = median(rawMessages) * 1e6;
    const double moduleKeyUs = median(moduleKeyExchanges) * 1e6;
    const double rawKeyUs = median(rawKeyExchanges) * 1e6;
    state.counters["message module us"] = moduleUs;
    state.counters["message raw us"] = rawUs;
    state.counters["message module/raw"] = moduleUs / rawUs;
    state.counters["key exchange module us"] = moduleKeyUs;
    state.counters["key exchange raw us"] = rawKeyUs;
    state.counters["key exchange module/raw"] = moduleKeyUs / rawKeyUs;
    loadAverage(state);
}


// Through the test Prosody.

const QString BundlesNode = QStringLiteral("urn:xmpp:omemo:2:bundles");
constexpr int PeerTimeoutMs = 60'000;

constexpr int SenderAccounts = 20;

// Started by the first benchmark that needs it, stopped at the end of main().
std::unique_ptr<KorviTest::ProsodyServer> prosodyServer;
bool prosodyTried = false;

// The accounts' passwords as the benchmarks' Prosody helpers take them.
QString password(const QString &user)
{
    return QStringLiteral("secret-") + user;
}

// The accounts: "alice" and "bob", "contact", and "sender0" to "sender19", one per round, so that no round finds the
// devices of an earlier one in its own device list.
KorviTest::ProsodyServer *prosody()
{
    if (!prosodyTried) {
        prosodyTried = true;
        auto server = std::make_unique<KorviTest::ProsodyServer>();
        server->setLogLevel(QStringLiteral("info"));
        // PEP items in memory: Prosody's file store reads and parses a node's whole file for
        // every item request, which for 100 bundles of 100 pre keys costs Prosody about 0.25 s
        // of processor time per request.
        server->addHostConfig(QStringLiteral("storage = { pep_data = \"memory\" }"));
        QStringList users {QStringLiteral("contact"), QStringLiteral("alice"),
                           QStringLiteral("bob")};
        for (int i = 0; i < SenderAccounts; ++i) {
            users.append(QStringLiteral("sender%1").arg(i));
        }
        for (const auto &user : users) {
            if (!server->registerUser(user, password(user))) {
                qWarning("%s", qPrintable(server->errorString()));
                return nullptr;
            }
        }
        if (!server->start()) {
            qWarning("%s", qPrintable(server->errorString()));
            return nullptr;
        }
        prosodyServer = std::move(server);
    }
    return prosodyServer.get();
}

// The processor time so far of this process's child processes that run Prosody (Lua), from
// /proc: children that have not been waited for yet.
double prosodyCpuSeconds()
{
    double seconds = 0;
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const auto &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (!children.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const auto &pid : children.readAll().simplified().split(' ')) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(pid)));
            if (pid.isEmpty() || !stat.open(QIODevice::ReadOnly)) {
                continue;
            }
            const auto line = stat.readAll();
            if (!line.contains("(lua") && !line.contains("(prosody")) {
                continue;
            }
            // The fields after the command's closing parenthesis; utime and stime are the 14th
            // and 15th of the line.
            const auto fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
            seconds += (fields.value(11).toDouble() + fields.value(12).toDouble())
                / double(sysconf(_SC_CLK_TCK));
        }
    }
    return seconds;
}

// A Korvi client of an account of the test Prosody with the OMEMO manager and what it needs.
struct OmemoAccount
{
    OmemoAccount(const KorviTest::ProsodyServer &server, const QString &user)
        : server(server)
        , user(user)
    {
        client.addExtension(new KorviDiscoveryManager);
        client.addExtension(new KorviTrustManager(&trustStorage));
        client.addExtension(pubSub);
        client.addExtension(manager);
        client.setEncryptionExtension(manager);
    }

    // Connects and sets the device up (publishing its bundle and device list).
    bool start()
    {
        if (!KorviBench::connectAs(client, server, user, QStringLiteral("bench"))) {
            return false;
        }
        finished(manager->setSecurityPolicy(Korvi::TrustSecurityPolicy::AuthenticatedOnlyAfterFirst));
        const auto setUp = finished(manager->setUp(QStringLiteral("Bench")));
        return setUp && *setUp;
    }

    QString bareJid() const { return user + u'@' + server.domain(); }

    const KorviTest::ProsodyServer &server;
    QString user;
    KorviTrustMemoryStorage trustStorage;
    KorviOmemoMemoryStorage storage;
    KorviClient client {KorviClient::NoManagers};
    KorviPubSubManager *pubSub = new KorviPubSubManager;
    KorviOmemoManager *manager = new KorviOmemoManager(&storage);
    KorviOmemoManagerPrivate *d = KorviOmemoManagerPrivate::get(manager);
};

// The first message to 100 new devices of a contact, whose bundles (25 or 100 pre keys each, the
// argument) are on the contact's PEP service: from sendSensitive() until the message is sent, and until it reaches a
// second client of the contact, in wall-clock milliseconds, each round with a fresh sender that
// knows the devices from a device list. A round before the timed ones logs the stream and counts
// the bundle requests sent before the first answer ("bundle requests at once", target 100).
void firstMessageToNewDevices(benchmark::State &state)
{
    auto *server = prosody();
    if (!server) {
        state.SkipWithError("Prosody did not start");
        return;
    }
    constexpr int Devices = 100;
    // Other devices for each argument, so that no run finds the bundles of another.
    Recipients recipients(Devices, uint32_t(state.range(0)), uint32_t(1000 * state.range(0)));
    OmemoAccount contact(*server, QStringLiteral("contact"));
    if (!contact.start()) {
        state.SkipWithError("the contact could not be set up");
        return;
    }
    const auto contactJid = contact.bareJid();
    std::vector<std::shared_ptr<std::optional<KorviPubSubManager::PublishItemResult>>> published;
    for (int i = 0; i < Devices; ++i) {
        KorviOmemoDeviceBundleItem item;
        item.setId(QString::number(recipients.deviceId(i)));
        item.setDeviceBundle(recipients.bundles[size_t(i)]);
        published.push_back(
            KorviTest::collect(contact.pubSub->publishItem(contactJid, BundlesNode, item)));
    }
    const auto allPublished = [&] {
        return std::all_of(published.cbegin(), published.cend(),
                           [](const auto &result) { return result->has_value(); });
    };
    if (!KorviTest::waitUntil(allPublished, PeerTimeoutMs)
        || std::any_of(published.cbegin(), published.cend(), [](const auto &result) {
               return std::holds_alternative<KorviError>(**result);
           })) {
        state.SkipWithError("the bundles could not be published");
        return;
    }

    // A second client of the contact receives the messages (as their public part).
    KorviClient receiver(KorviClient::NoManagers);
    if (!KorviBench::connectAs(receiver, *server, QStringLiteral("contact"),
                               QStringLiteral("receiver"))) {
        state.SkipWithError("the receiver could not connect");
        return;
    }
    QElapsedTimer clock;
    qint64 receivedAt = -1;
    QObject::connect(&receiver, &KorviClient::messageReceived, &receiver,
                     [&](const KorviMessage &message) {
                         if (message.omemoElement()) {
                             receivedAt = clock.elapsed();
                         }
                     });

    // Each round takes the next sender account, across the runs of the benchmark.
    static int round = 0;
    int outstandingAtOnce = 0;
    std::vector<double> sent, received, senderCpu, serverCpu;
    const auto sendRound = [&](bool countRequests) {
        if (round == SenderAccounts) {
            return false;
        }
        OmemoAccount sender(*server, QStringLiteral("sender%1").arg(round++));
        if (!sender.start()) {
            return false;
        }
        for (int i = 0; i < Devices; ++i) {
            sender.d->devices[contactJid].insert(recipients.deviceId(i), {});
        }
        int requests = 0;
        bool answered = false;
        if (countRequests) {
            QObject::connect(&sender.client, &KorviLoggable::logMessage, &sender.client,
                             [&](KorviLogger::MessageType type, const QString &text) {
                                 if (answered || !text.contains(BundlesNode)) {
                                     return;
                                 }
                                 if (type == KorviLogger::SentMessage) {
                                     requests += int(text.count(u"<iq "));
                                 } else if (type == KorviLogger::ReceivedMessage) {
                                     answered = true;
                                 }
                             });
        }
        receivedAt = -1;
        qint64 sentAt = -1;
        double sentCpu = 0;
        const double startCpu = KorviBench::threadCpuSeconds();
        const double startProsodyCpu = prosodyCpuSeconds();
        clock.start();
        auto sending = KorviTest::collect(sender.client.sendSensitive(chatMessage(contactJid)));
        const bool done = KorviTest::waitUntil(
            [&] {
                if (sentAt < 0 && sending->has_value()) {
                    sentAt = clock.elapsed();
                    sentCpu = KorviBench::threadCpuSeconds() - startCpu;
                }
                return sentAt >= 0 && receivedAt >= 0;
            },
            PeerTimeoutMs);
        if (!done || std::holds_alternative<KorviError>(**sending)) {
            return false;
        }
        int sessions = 0;
        for (const auto &device : std::as_const(sender.d->devices[contactJid])) {
            sessions += !device.session.isEmpty();
        }
        if (sessions != Devices) {
            return false;
        }
        if (countRequests) {
            outstandingAtOnce = requests;
        } else {
            sent.push_back(double(sentAt));
            senderCpu.push_back(sentCpu * 1000);
            serverCpu.push_back((prosodyCpuSeconds() - startProsodyCpu) * 1000);
            received.push_back(double(receivedAt));
        }
        return true;
    };
    if (!sendRound(true)) {
        state.SkipWithError("the first message did not reach all devices");
        return;
    }
    for (auto _ : state) {
        if (!sendRound(false)) {
            state.SkipWithError("the first message did not reach all devices");
            return;
        }
    }
    state.counters["sent ms"] = median(sent);
    state.counters["received ms"] = median(received);
    state.counters["sender cpu ms"] = median(senderCpu);
    state.counters["prosody cpu ms"] = median(serverCpu);
    state.counters["bundle requests at once"] = outstandingAtOnce;
    loadAverage(state);
}


// Messages one way between two Korvi clients of two accounts through the test Prosody, encrypted
// (sendSensitive(), decrypted by the receiver's manager) beside the same run unencrypted
// (send()), in alternating rounds after a first encrypted message that sets the session up:
// messages per second (wall clock, from the first send until the last message is delivered) of
// each and the ratio, with the processor time of this process per message. A round has 100
// messages, and the receiver answers once after each encrypted round: a device that has not
// answered 106 stanzas gets no more, and the empty messages that the receiver sends every 54
// stanzas do not count as answers.
void endToEndMessages(benchmark::State &state)
{
    constexpr int Messages = 100;
    auto *server = prosody();
    if (!server) {
        state.SkipWithError("Prosody did not start");
        return;
    }
    OmemoAccount sender(*server, QStringLiteral("alice"));
    OmemoAccount receiver(*server, QStringLiteral("bob"));
    if (!sender.start() || !receiver.start()) {
        state.SkipWithError("the accounts could not be set up");
        return;
    }
    // Each knows the other's device, as from the device lists.
    sender.d->devices[receiver.bareJid()].insert(receiver.d->ownDevice.id, {});
    receiver.d->devices[sender.bareJid()].insert(sender.d->ownDevice.id, {});
    int plain = 0;
    int decrypted = 0;
    QObject::connect(&receiver.client, &KorviClient::messageReceived, &receiver.client,
                     [&](const KorviMessage &message) {
                         if (!message.body().startsWith(u"Message ")) {
                             return;
                         }
                         if (message.omemoElement() || message.e2eeMetadata()) {
                             ++decrypted;
                         } else {
                             ++plain;
                         }
                     });
    const auto to = receiver.bareJid();
    const auto message = [&](int i) {
        KorviMessage message;
        message.setTo(to);
        message.setType(KorviMessage::Chat);
        message.setBody(QStringLiteral("Message %1 of the benchmark").arg(i));
        return message;
    };
    // The receiver answers, and the sender has decrypted the answer.
    const auto answer = [&] {
        KorviMessage reply;
        reply.setTo(sender.bareJid());
        reply.setType(KorviMessage::Chat);
        reply.setBody(QStringLiteral("Answer"));
        receiver.client.sendSensitive(std::move(reply));
        return KorviTest::waitUntil(
            [&] {
                const auto *device
                    = sender.d->findDevice(receiver.bareJid(), receiver.d->ownDevice.id);
                return device && device->unansweredSentCount == 0;
            },
            PeerTimeoutMs);
    };
    // The session, built from the receiver's bundle.
    auto first = KorviTest::collect(sender.client.sendSensitive(message(0)));
    if (!KorviTest::waitUntil([&] { return decrypted == 1; }, PeerTimeoutMs) || !answer()) {
        state.SkipWithError("the first encrypted message was not delivered decrypted");
        return;
    }

    std::vector<double> plainRates, encryptedRates, plainCpu, encryptedCpu;
    const auto run = [&](bool encrypted) {
        int &count = encrypted ? decrypted : plain;
        count = 0;
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = double(std::clock()) / CLOCKS_PER_SEC;
        for (int i = 0; i < Messages; ++i) {
            if (encrypted) {
                sender.client.sendSensitive(message(i));
            } else {
                sender.client.send(message(i));
            }
        }
        if (!KorviTest::waitUntil([&] { return count == Messages; }, PeerTimeoutMs)) {
            qWarning("%d of %d messages arrived (%s)", count, Messages,
                     encrypted ? "encrypted" : "plain");
            return false;
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        const double cpu = double(std::clock()) / CLOCKS_PER_SEC - cpuStart;
        (encrypted ? encryptedRates : plainRates).push_back(Messages / seconds);
        (encrypted ? encryptedCpu : plainCpu).push_back(cpu * 1e6 / Messages);
        return true;
    };
    for (auto _ : state) {
        if (!run(false) || !run(true)) {
            state.SkipWithError("not every message arrived");
            return;
        }
        if (!answer()) {
            state.SkipWithError("the answer was not decrypted");
            return;
        }
    }
    state.counters["plain messages/s"] = median(plainRates);
    state.counters["encrypted messages/s"] = median(encryptedRates);
    state.counters["encrypted/plain"] = median(encryptedRates) / median(plainRates);
    state.counters["plain cpu us/message"] = median(plainCpu);
    state.counters["encrypted cpu us/message"] = median(encryptedCpu);
    loadAverage(state);
}

} // namespace

BENCHMARK(setUpKeyGeneration)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(deviceListMerge)->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(hostileOwnList)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(hmacSha256ThroughProvider)->Iterations(Rounds)->Unit(benchmark::kMillisecond);
BENCHMARK(sha512ThroughProvider)->Iterations(Rounds)->Unit(benchmark::kMillisecond);
BENCHMARK(encryptionPerDevice)->Iterations(11)->Unit(benchmark::kMillisecond);
BENCHMARK(sessionSetUp)->Iterations(11)->Unit(benchmark::kMillisecond);
BENCHMARK(sessionMemory)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(decryptionPerStanza)->Iterations(11)->Unit(benchmark::kMillisecond);
BENCHMARK(firstMessageToNewDevices)->Arg(25)->Arg(100)->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(endToEndMessages)->Iterations(9)->Unit(benchmark::kMillisecond);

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
    prosodyServer.reset();
    return 0;
}
