// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviomemocryptoprovider_p.h"

#include "korviomemomanager.h"
#include "korviomemomanager_p.h"

#include "korvicrypto_p.h"
#include "korviutils_p.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <limits>
#include <memory>

using namespace Korvi::Private;
using Korvi::Private::Crypto::SecureByteArray;

namespace Korvi::Omemo::Private {

namespace {

constexpr int Sha256Size = 32;
constexpr int Sha512Size = 64;

// The algorithms are fetched once: fetching by name takes a lock and a lookup that would cost more
// than hashing the few bytes libomemo-c hands over. Only read after they are made.
struct Algorithms
{
    Algorithms()
    {
        sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
        if (EVP_MAC *mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr)) {
            hmacTemplate = EVP_MAC_CTX_new(mac);
            EVP_MAC_free(mac);
            char digestName[] = "SHA256";
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                OSSL_PARAM_construct_end(),
            };
            if (hmacTemplate && EVP_MAC_CTX_set_params(hmacTemplate, params) != 1) {
                EVP_MAC_CTX_free(hmacTemplate);
                hmacTemplate = nullptr;
            }
        }
    }

    // An HMAC-SHA-256 context without key, duplicated for every computation.
    EVP_MAC_CTX *hmacTemplate = nullptr;
    EVP_MD *sha512 = nullptr;
};

const Algorithms &algorithms()
{
    static const Algorithms instance;
    return instance;
}

// A SHA-512 context and whether its result was taken.
struct Sha512Context
{
    EVP_MD_CTX *context = nullptr;
    bool finished = false;
};

constexpr std::size_t MaximumPooledContexts = 4;

// OpenSSL reads a null pointer as "no key" even with a length of zero.
const unsigned char *keyBytes(const uint8_t *key)
{
    static const unsigned char empty = 0;
    return key ? key : &empty;
}

void warn(void *userData, const QString &text)
{
    static_cast<KorviOmemoManagerPrivate *>(userData)->warning(text);
}

// A copy of libomemo-c's bytes that is wiped when it goes.
SecureByteArray secureCopy(const uint8_t *data, size_t length)
{
    if (length > size_t(std::numeric_limits<qsizetype>::max())) {
        return {};
    }
    return SecureByteArray(reinterpret_cast<const char *>(data), qsizetype(length));
}

int processAes(Crypto::Direction direction, signal_buffer **output, int cipher, const uint8_t *key,
               size_t keyLength, const uint8_t *iv, size_t ivLength, const uint8_t *input,
               size_t inputLength, void *userData)
{
    if (cipher != SG_CIPHER_AES_CTR_NOPADDING && cipher != SG_CIPHER_AES_CBC_PKCS5) {
        return -2;
    }
    const auto keyCopy = secureCopy(key, keyLength);
    const auto ivCopy = secureCopy(iv, ivLength);
    const auto inputCopy = secureCopy(input, inputLength);

    SecureByteArray result;
    if (cipher == SG_CIPHER_AES_CTR_NOPADDING) {
        result = SecureByteArray(
            Crypto::aesCtrProcess(inputCopy.byteArray(), keyCopy.byteArray(), ivCopy.byteArray()));
    } else if (direction == Crypto::Direction::Encrypt) {
        result = SecureByteArray(
            Crypto::aesCbcEncrypt(inputCopy.byteArray(), keyCopy.byteArray(), ivCopy.byteArray()));
    } else {
        result = SecureByteArray(
            Crypto::aesCbcDecrypt(inputCopy.byteArray(), keyCopy.byteArray(), ivCopy.byteArray()));
    }
    // The AES functions give a null array for every failure (an empty one is a success).
    if (result.byteArray().isNull()) {
        return -3;
    }

    *output = signal_buffer_create(reinterpret_cast<const uint8_t *>(result.constData()),
                                   size_t(result.size()));
    if (!*output) {
        warn(userData,
             direction == Crypto::Direction::Encrypt
                 ? QStringLiteral("Encrypted data could not be loaded")
                 : QStringLiteral("Decrypted data could not be loaded"));
        return -4;
    }
    return 0;
}

} // namespace

signal_crypto_provider createCryptoProvider(KorviOmemoManagerPrivate *d)
{
    signal_crypto_provider provider {};
    provider.random_func = randomFunc;
    provider.hmac_sha256_init_func = hmacSha256InitFunc;
    provider.hmac_sha256_update_func = hmacSha256UpdateFunc;
    provider.hmac_sha256_final_func = hmacSha256FinalFunc;
    provider.hmac_sha256_cleanup_func = hmacSha256CleanupFunc;
    provider.sha512_digest_init_func = sha512DigestInitFunc;
    provider.sha512_digest_update_func = sha512DigestUpdateFunc;
    provider.sha512_digest_final_func = sha512DigestFinalFunc;
    provider.sha512_digest_cleanup_func = sha512DigestCleanupFunc;
    provider.encrypt_func = encryptFunc;
    provider.decrypt_func = decryptFunc;
    provider.user_data = d;
    return provider;
}

int randomFunc(uint8_t *data, size_t length, void *)
{
    while (length > 0) {
        const auto chunk = quint32(std::min<size_t>(length, std::numeric_limits<quint32>::max()));
        generateRandomBytes(data, chunk);
        data += chunk;
        length -= chunk;
    }
    return 0;
}

int hmacSha256InitFunc(void **context, const uint8_t *key, size_t keyLength, void *)
{
    const auto *hmacTemplate = algorithms().hmacTemplate;
    EVP_MAC_CTX *mac = hmacTemplate ? EVP_MAC_CTX_dup(hmacTemplate) : nullptr;
    if (!mac || EVP_MAC_init(mac, keyBytes(key), keyLength, nullptr) != 1) {
        EVP_MAC_CTX_free(mac);
        return -1;
    }
    *context = mac;
    return 0;
}

int hmacSha256UpdateFunc(void *context, const uint8_t *data, size_t length, void *)
{
    return EVP_MAC_update(static_cast<EVP_MAC_CTX *>(context), data, length) == 1 ? 0 : -1;
}

int hmacSha256FinalFunc(void *context, signal_buffer **output, void *userData)
{
    std::array<unsigned char, Sha256Size> result;
    size_t length = 0;
    const bool computed
        = EVP_MAC_final(static_cast<EVP_MAC_CTX *>(context), result.data(), &length, result.size())
            == 1
        && length == result.size();
    *output = computed ? signal_buffer_create(result.data(), result.size()) : nullptr;
    OPENSSL_cleanse(result.data(), result.size());
    if (!*output) {
        warn(userData, QStringLiteral("Message authentication code could not be loaded"));
        return -1;
    }
    return 0;
}

void hmacSha256CleanupFunc(void *context, void *)
{
    // Frees the key OpenSSL keeps after wiping it; a null context is ignored.
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX *>(context));
}

int sha512DigestInitFunc(void **context, void *userData)
{
    // Contexts are kept for the next digest: libomemo-c makes one per digest, and allocating
    // them would cost more than hashing what it hands over.
    auto &pool = static_cast<KorviOmemoManagerPrivate *>(userData)->sha512ContextPool;
    std::unique_ptr<Sha512Context> digest;
    if (!pool.empty()) {
        digest.reset(static_cast<Sha512Context *>(pool.back()));
        pool.pop_back();
    } else {
        digest = std::make_unique<Sha512Context>();
        digest->context = EVP_MD_CTX_new();
    }
    if (!digest->context || !algorithms().sha512
        || EVP_DigestInit_ex(digest->context, algorithms().sha512, nullptr) != 1) {
        EVP_MD_CTX_free(digest->context);
        return -1;
    }
    digest->finished = false;
    *context = digest.release();
    return 0;
}

int sha512DigestUpdateFunc(void *context, const uint8_t *data, size_t length, void *)
{
    auto *digest = static_cast<Sha512Context *>(context);
    // libomemo-c may go on with a context after its result (fingerprints hash in rounds): the
    // next data starts a new digest.
    if (digest->finished) {
        if (EVP_DigestInit_ex(digest->context, algorithms().sha512, nullptr) != 1) {
            return -1;
        }
        digest->finished = false;
    }
    return EVP_DigestUpdate(digest->context, data, length) == 1 ? 0 : -1;
}

int sha512DigestFinalFunc(void *context, signal_buffer **output, void *userData)
{
    auto *digest = static_cast<Sha512Context *>(context);
    std::array<unsigned char, Sha512Size> result;
    unsigned int length = 0;
    // A second result without data in between is the digest of nothing.
    bool computed = !digest->finished
        || EVP_DigestInit_ex(digest->context, algorithms().sha512, nullptr) == 1;
    computed = computed && EVP_DigestFinal_ex(digest->context, result.data(), &length) == 1
        && length == result.size();
    digest->finished = true;
    *output = computed ? signal_buffer_create(result.data(), result.size()) : nullptr;
    if (!*output) {
        warn(userData, QStringLiteral("Hash could not be loaded"));
        return -1;
    }
    return 0;
}

void sha512DigestCleanupFunc(void *context, void *userData)
{
    auto *digest = static_cast<Sha512Context *>(context);
    if (!digest) {
        return;
    }
    // Resetting frees (and wipes) the digest state; the empty context is kept for the next one.
    EVP_MD_CTX_reset(digest->context);
    auto &pool = static_cast<KorviOmemoManagerPrivate *>(userData)->sha512ContextPool;
    if (pool.size() < MaximumPooledContexts) {
        pool.push_back(digest);
    } else {
        releaseSha512Context(digest);
    }
}

void releaseSha512Context(void *context)
{
    auto *digest = static_cast<Sha512Context *>(context);
    EVP_MD_CTX_free(digest->context);
    delete digest;
}

int encryptFunc(signal_buffer **output, int cipher, const uint8_t *key, size_t keyLength,
                const uint8_t *iv, size_t ivLength, const uint8_t *plaintext,
                size_t plaintextLength, void *userData)
{
    return processAes(Crypto::Direction::Encrypt, output, cipher, key, keyLength, iv, ivLength,
                      plaintext, plaintextLength, userData);
}

int decryptFunc(signal_buffer **output, int cipher, const uint8_t *key, size_t keyLength,
                const uint8_t *iv, size_t ivLength, const uint8_t *ciphertext,
                size_t ciphertextLength, void *userData)
{
    return processAes(Crypto::Direction::Decrypt, output, cipher, key, keyLength, iv, ivLength,
                      ciphertext, ciphertextLength, userData);
}

} // namespace Korvi::Omemo::Private
