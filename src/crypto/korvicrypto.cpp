// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvicrypto_p.h"

#include "korvidigest_p.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace Korvi::Private::Crypto {

namespace {

// Provides AES encryption and decryption, HKDF and HMAC with SHA-256, random bytes and a byte
// array that wipes itself, built on OpenSSL. The one-shot functions set up a context, run the data
// through cipherUpdate() and finish within one call. CipherContext spreads the same steps over
// time: construct, check isValid(), call update() as often as needed, then finalize() once. In the
// cipher functions a null array means failure, while a valid empty result is empty but not null.
// Plain text that update() returns in GCM decryption counts as authenticated only once finalize()
// has succeeded.
constexpr qsizetype AesBlockSize = 16;
// OpenSSL takes lengths as int; longer inputs go through in slices of this size.
constexpr qsizetype MaxUpdateSlice = qsizetype(1) << 30;

// Lets a unique_ptr release the context on each early return; OpenSSL clears the key material in
// it as it frees it.
struct EvpCipherContextDeleter
{
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using EvpCipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherContextDeleter>;

struct EvpKdfContextDeleter
{
    void operator()(EVP_KDF_CTX *context) const { EVP_KDF_CTX_free(context); }
};
using EvpKdfContextPtr = std::unique_ptr<EVP_KDF_CTX, EvpKdfContextDeleter>;

const unsigned char *bytes(const QByteArray &array)
{
    return reinterpret_cast<const unsigned char *>(array.constData());
}

unsigned char *bytes(char *data)
{
    return reinterpret_cast<unsigned char *>(data);
}

// A successful result is never null, so that callers can tell an empty result from a failure.
QByteArray succeeded(QByteArray result)
{
    if (result.isNull()) {
        // An empty literal with length 0 gives an array whose isEmpty() is true and whose isNull()
        // is false.
        return QByteArray("", 0);
    }
    return result;
}

// Runs input through the cipher in slices that fit OpenSSL's int lengths. The output buffer must
// hold size plus one block.
bool cipherUpdate(EVP_CIPHER_CTX *context, const char *input, qsizetype size, char *output,
                  qsizetype &produced)
{
    // Set before the loop, so that empty input succeeds with a count of 0.
    produced = 0;
    while (size > 0) {
        // A slice of 2^30 bytes plus a block carried over from before still fits the int that
        // receives the output length.
        const int slice = int(std::min(size, MaxUpdateSlice));
        int written = 0;
        if (EVP_CipherUpdate(context, bytes(output + produced), &written,
                             reinterpret_cast<const unsigned char *>(input), slice)
            != 1) {
            return false;
        }
        // Output can lag behind input: in CBC encryption 20 bytes yield 16, and the other 4 wait
        // in the context for the next call or the final step.
        produced += written;
        input += slice;
        size -= slice;
    }
    return true;
}

const EVP_CIPHER *gcmCipherForKey(qsizetype keySize)
{
    // Only 16 and 32 byte keys are taken for GCM. A null result makes makeGcmContext() fail, so
    // callers need no size check of their own.
    switch (keySize) {
    case 16:
        return EVP_aes_128_gcm();
    case 32:
        return EVP_aes_256_gcm();
    default:
        return nullptr;
    }
}

// Creates a GCM context with the given key and vector; the vector may have any positive length.
EvpCipherContextPtr makeGcmContext(const EVP_CIPHER *cipher, int encrypt, const QByteArray &key,
                                   const QByteArray &iv)
{
    if (!cipher || iv.isEmpty() || iv.size() > INT_MAX) {
        return {};
    }
    EvpCipherContextPtr context(EVP_CIPHER_CTX_new());
    // The order matters: the cipher is chosen first, then the vector's length, and only then are
    // key and vector loaded. Loading the vector earlier would read it with GCM's default length of
    // 12 bytes. The key's size is not checked here, so the caller must pass a cipher that fits it.
    if (!context
        || EVP_CipherInit_ex(context.get(), cipher, nullptr, nullptr, nullptr, encrypt) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) != 1
        || EVP_CipherInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(iv), encrypt)
            != 1) {
        return {};
    }
    return context;
}

// The two modes without an authentication tag; Cbc pads its data, Ctr does not.
enum class BlockMode {
    Cbc,
    Ctr,
};

const EVP_CIPHER *blockCipherForKey(BlockMode mode, qsizetype keySize)
{
    // Unlike GCM above, these modes also take 24-byte keys. Other sizes give null, which keeps
    // OpenSSL from reading past a short key.
    switch (keySize) {
    case 16:
        return mode == BlockMode::Cbc ? EVP_aes_128_cbc() : EVP_aes_128_ctr();
    case 24:
        return mode == BlockMode::Cbc ? EVP_aes_192_cbc() : EVP_aes_192_ctr();
    case 32:
        return mode == BlockMode::Cbc ? EVP_aes_256_cbc() : EVP_aes_256_ctr();
    default:
        return nullptr;
    }
}

QByteArray blockCipherProcess(BlockMode mode, int encrypt, const QByteArray &data,
                              const QByteArray &key, const QByteArray &iv)
{
    const EVP_CIPHER *cipher = blockCipherForKey(mode, key.size());
    // OpenSSL reads a whole block of vector; longer vectors are cut to it.
    if (!cipher || iv.size() < AesBlockSize) {
        return {};
    }
    EvpCipherContextPtr context(EVP_CIPHER_CTX_new());
    // Padding is on for CBC, where data must fill whole blocks, and off for CTR, whose output is
    // as long as its input.
    if (!context
        || EVP_CipherInit_ex(context.get(), cipher, nullptr, bytes(key), bytes(iv), encrypt) != 1
        || EVP_CIPHER_CTX_set_padding(context.get(), mode == BlockMode::Cbc ? 1 : 0) != 1) {
        return {};
    }

    // The spare block takes the padding: 16 bytes of input encrypt to 32 in CBC mode.
    QByteArray output(data.size() + AesBlockSize, Qt::Uninitialized);
    qsizetype produced = 0;
    if (!cipherUpdate(context.get(), data.constData(), data.size(), output.data(), produced)) {
        return {};
    }
    int finalBytes = 0;
    // In CBC decryption this fails when the length is not a multiple of 16 or the padding is
    // malformed. The plain text already written is wiped before the buffer is freed.
    if (EVP_CipherFinal_ex(context.get(), bytes(output.data() + produced), &finalBytes) != 1) {
        OPENSSL_cleanse(output.data(), output.size());
        return {};
    }
    // Cuts the buffer from its upper bound to the bytes actually written.
    output.resize(produced + finalBytes);
    return succeeded(std::move(output));
}

} // namespace

//
// SecureByteArray
//

SecureByteArray::SecureByteArray(qsizetype size)
    : m_data(std::max<qsizetype>(size, 0), '\0')
{ }

// Shares the caller's buffer instead of copying it. The bytes are wiped here only if no other
// array still holds them by then.
SecureByteArray::SecureByteArray(const QByteArray &data)
    : m_data(data)
{ }

// Makes a copy, so wiping the source stays with the caller. A null pointer gives an empty array
// whatever the size. A negative size counts as 0, because QByteArray would otherwise measure the
// data up to a terminating zero.
SecureByteArray::SecureByteArray(const char *data, qsizetype size)
    : m_data(data, data ? std::max<qsizetype>(size, 0) : 0)
{ }

// Both objects then share one buffer, and the last of its owners to go wipes it.
SecureByteArray::SecureByteArray(const SecureByteArray &other) = default;

// Takes the buffer over, so the source's destructor finds nothing to wipe.
SecureByteArray::SecureByteArray(SecureByteArray &&other) noexcept
    : m_data(std::move(other.m_data))
{ }

SecureByteArray::~SecureByteArray()
{
    wipe();
}

SecureByteArray &SecureByteArray::operator=(const SecureByteArray &other)
{
    // Without this test, assigning an object to itself would wipe its own content. Two objects
    // that merely share a buffer are no problem, since wipe() leaves shared bytes alone.
    if (this != &other) {
        wipe();
        m_data = other.m_data;
    }
    return *this;
}

SecureByteArray &SecureByteArray::operator=(SecureByteArray &&other) noexcept
{
    if (this != &other) {
        // Wiped before the swap, because the old buffer passes to the other object, which ends up
        // holding it.
        wipe();
        m_data.swap(other.m_data);
    }
    return *this;
}

// Overwrites the bytes when this array is their only owner. Bytes that another array still shares
// belong to it, and copying them only to wipe the copy would spread them further.
void SecureByteArray::wipe()
{
    // Ownership is tested before data() is called, since the non-const data() would itself detach
    // and copy a shared buffer.
    if (!m_data.isEmpty() && m_data.isDetached()) {
        OPENSSL_cleanse(m_data.data(), size_t(m_data.size()));
    }
}

// Unlike wipe(), always leaves this object holding zeros at its old size. A shared buffer is
// swapped for a fresh one, and its other owners keep their bytes.
void SecureByteArray::cleanse()
{
    if (m_data.isEmpty()) {
        return;
    }
    if (m_data.isDetached()) {
        OPENSSL_cleanse(m_data.data(), size_t(m_data.size()));
    } else {
        m_data = QByteArray(m_data.size(), '\0');
    }
}

void SecureByteArray::resize(qsizetype size)
{
    size = std::max<qsizetype>(size, 0);
    if (size == m_data.size()) {
        return;
    }
    if (size < m_data.size()) {
        if (m_data.isDetached()) {
            // Truncating keeps the allocation, so the cut-off tail is wiped first: going from 32
            // to 16 bytes clears 16 bytes from offset 16.
            OPENSSL_cleanse(m_data.data() + size, size_t(m_data.size() - size));
            m_data.truncate(size);
        } else {
            // The other owners need the full buffer, so only the part that is kept gets copied.
            m_data = QByteArray(m_data.constData(), size);
        }
        return;
    }
    // Growing into a fresh buffer, so that a reallocation never frees unwiped bytes.
    QByteArray grown(size, '\0');
    // Bytes beyond the old size stay zero.
    std::memcpy(grown.data(), m_data.constData(), size_t(m_data.size()));
    // Has to come before the swap; afterwards the old buffer would belong to a plain QByteArray,
    // which frees it without wiping.
    wipe();
    m_data.swap(grown);
}

void SecureByteArray::append(const SecureByteArray &other)
{
    if (other.isEmpty()) {
        return;
    }
    if (m_data.isEmpty()) {
        // Shares the other object's buffer, as the copy constructor does.
        m_data = other.m_data;
        return;
    }
    const qsizetype oldSize = m_data.size();
    // The joined copy is complete before anything is wiped, so appending an object to itself works
    // too.
    QByteArray joined(oldSize + other.size(), Qt::Uninitialized);
    std::memcpy(joined.data(), m_data.constData(), size_t(oldSize));
    std::memcpy(joined.data() + oldSize, other.constData(), size_t(other.size()));
    wipe();
    m_data.swap(joined);
}

//
// One-shot functions
//

QByteArray aesGcmEncrypt(const QByteArray &data, const QByteArray &key, const QByteArray &iv)
{
    auto context = makeGcmContext(gcmCipherForKey(key.size()), 1, key, iv);
    if (!context) {
        return {};
    }
    // Leaves room for the tag and for the spare block cipherUpdate() asks for. 100 bytes of data
    // end up as 116.
    QByteArray output(data.size() + GcmTagSize + AesBlockSize, Qt::Uninitialized);
    qsizetype produced = 0;
    if (!cipherUpdate(context.get(), data.constData(), data.size(), output.data(), produced)) {
        return {};
    }
    int finalBytes = 0;
    // The tag exists only after the final step, so it is fetched afterwards and written right
    // behind the cipher text.
    if (EVP_EncryptFinal_ex(context.get(), bytes(output.data() + produced), &finalBytes) != 1) {
        return {};
    }
    produced += finalBytes;
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(GcmTagSize),
                            output.data() + produced)
        != 1) {
        return {};
    }
    output.resize(produced + GcmTagSize);
    return succeeded(std::move(output));
}

QByteArray aesGcmDecrypt(const QByteArray &data, const QByteArray &key, const QByteArray &iv)
{
    // Input of exactly 16 bytes is allowed: it is a tag over empty data and decrypts to an empty,
    // non-null array.
    if (data.size() < GcmTagSize) {
        return {};
    }
    auto context = makeGcmContext(gcmCipherForKey(key.size()), 0, key, iv);
    if (!context) {
        return {};
    }
    const qsizetype cipherTextSize = data.size() - GcmTagSize;
    QByteArray output(cipherTextSize + AesBlockSize, Qt::Uninitialized);
    qsizetype produced = 0;
    if (!cipherUpdate(context.get(), data.constData(), cipherTextSize, output.data(), produced)) {
        return {};
    }
    // A copy, because OpenSSL's control call takes a non-const pointer. The tag must be set before
    // the final step, which compares it with the computed one.
    QByteArray tag = data.right(GcmTagSize);
    int finalBytes = 0;
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(GcmTagSize), tag.data()) != 1
        || EVP_DecryptFinal_ex(context.get(), bytes(output.data() + produced), &finalBytes) != 1) {
        // Never hand out plain text that failed authentication, not even in freed memory.
        OPENSSL_cleanse(output.data(), size_t(output.size()));
        return {};
    }
    output.resize(produced + finalBytes);
    return succeeded(std::move(output));
}

// The result is longer than the data by 1 to 16 bytes of padding, so empty data gives one block.
QByteArray aesCbcEncrypt(const QByteArray &data, const QByteArray &key, const QByteArray &iv)
{
    return blockCipherProcess(BlockMode::Cbc, 1, data, key, iv);
}

// Null stands for an unsuitable key or vector as well as for a wrong length or malformed padding.
QByteArray aesCbcDecrypt(const QByteArray &data, const QByteArray &key, const QByteArray &iv)
{
    return blockCipherProcess(BlockMode::Cbc, 0, data, key, iv);
}

// The output has the length of the data, with no padding and no tag.
QByteArray aesCtrProcess(const QByteArray &data, const QByteArray &key, const QByteArray &iv)
{
    // Counter mode is its own inverse.
    return blockCipherProcess(BlockMode::Ctr, 1, data, key, iv);
}

SecureByteArray hkdfSha256(const QByteArray &key, const QByteArray &salt, const QByteArray &info,
                           int length)
{
    if (length <= 0 || key.size() > INT_MAX || salt.size() > INT_MAX || info.size() > INT_MAX) {
        return {};
    }
    // Fetched once: looking the algorithm up in the providers costs more than the derivation of a
    // payload key itself. A fetched algorithm may be shared between threads.
    static EVP_KDF *const hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    // A failed fetch is remembered as well: the static stays null and later calls return an empty
    // array.
    if (!hkdf) {
        return {};
    }
    EvpKdfContextPtr context(EVP_KDF_CTX_new(hkdf));
    if (!context) {
        return {};
    }
    // OpenSSL's parameter constructors take non-const pointers, hence the local array and the cast
    // below. The length 0 passed with it makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    const auto octets = [](const QByteArray &array) {
        return const_cast<char *>(array.constData());
    };
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(key), size_t(key.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), size_t(salt.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), size_t(info.size())),
        OSSL_PARAM_construct_end(),
    };
    // Derives straight into a wiping array, so a failed attempt leaves no key bytes behind. HKDF
    // yields at most 255 digests, here 255 * 32 = 8160 bytes; a longer request fails and returns
    // an empty array.
    SecureByteArray output(length);
    if (EVP_KDF_derive(context.get(), bytes(output.data()), size_t(length), parameters) <= 0) {
        return {};
    }
    return output;
}

QByteArray hmacSha256(const QByteArray &key, const QByteArray &data)
{
    return hmac(QCryptographicHash::Sha256, key, data);
}

bool constTimeEqual(const QByteArray &a, const QByteArray &b)
{
    // The length is compared openly. For equal lengths the time taken does not depend on where the
    // contents differ.
    if (a.size() != b.size()) {
        return false;
    }
    return CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

QByteArray randomBytes(int count)
{
    if (count <= 0) {
        return {};
    }
    QByteArray output(count, Qt::Uninitialized);
    // A failing generator gives a null array rather than uninitialised bytes, so callers have to
    // check the size.
    if (RAND_bytes(bytes(output.data()), count) != 1) {
        return {};
    }
    return output;
}

//
// CipherContext
//

void CipherContext::ContextDeleter::operator()(evp_cipher_ctx_st *context) const
{
    EVP_CIPHER_CTX_free(context);
}

// The constructor and validKeyLength() both rely on this, so a new cipher with a key other than 16
// bytes needs its own case.
int CipherContext::keyLength(Korvi::Cipher cipher)
{
    switch (cipher) {
    case Korvi::Cipher::Aes256GcmNoPad:
    case Korvi::Cipher::Aes256CbcPkcs7:
        return 32;
    case Korvi::Cipher::Aes128GcmNoPad:
        break;
    }
    return 16;
}

// A failure leaves m_context null instead of raising an error. isValid() is then false, and
// update() and finalize() refuse to work.
CipherContext::CipherContext(Korvi::Cipher cipher, Direction direction, const QByteArray &key,
                             const QByteArray &iv)
    : m_cipher(cipher)
    , m_direction(direction)
{
    // OpenSSL is given only a pointer to the key, so a shorter one would be read past its end.
    if (key.size() != keyLength(cipher)) {
        return;
    }
    const int encrypt = direction == Direction::Encrypt ? 1 : 0;
    if (cipher == Korvi::Cipher::Aes256CbcPkcs7) {
        // CBC uses the first 16 bytes of the vector. GCM, further down, takes the whole of it at
        // any positive length.
        if (iv.size() < AesBlockSize) {
            return;
        }
        EvpCipherContextPtr context(EVP_CIPHER_CTX_new());
        if (!context
            || EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv),
                                 encrypt)
                != 1
            || EVP_CIPHER_CTX_set_padding(context.get(), 1) != 1) {
            return;
        }
        // Handed over only when each step has succeeded, so a half-initialised context is never
        // kept.
        m_context.reset(context.release());
        return;
    }
    const EVP_CIPHER *gcm
        = cipher == Korvi::Cipher::Aes256GcmNoPad ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
    // If makeGcmContext() failed, release() gives null and the object stays invalid.
    m_context.reset(makeGcmContext(gcm, encrypt, key, iv).release());
}

CipherContext::~CipherContext() = default;

bool CipherContext::isValid() const
{
    return bool(m_context);
}

QByteArray CipherContext::update(const QByteArray &data)
{
    return update(data.constData(), data.size());
}

// An empty, non-null result is normal here: the cipher may still be holding back bytes. Only null
// means failure.
QByteArray CipherContext::update(const char *data, qsizetype size)
{
    if (!m_context || m_finalized || size < 0) {
        return {};
    }
    QByteArray output(size + AesBlockSize, Qt::Uninitialized);
    const qsizetype produced = update(data, size, output.data());
    if (produced < 0) {
        return {};
    }
    output.resize(produced);
    return succeeded(std::move(output));
}

// Returns the number of bytes written, or -1 on failure. The output buffer must hold size plus one
// block.
qsizetype CipherContext::update(const char *data, qsizetype size, char *output)
{
    if (!m_context || m_finalized || size < 0) {
        return -1;
    }

    // Only GCM decryption has a tag at the end of its input; the other cases pass data straight
    // on.
    const bool holdBackTag
        = m_cipher != Korvi::Cipher::Aes256CbcPkcs7 && m_direction == Direction::Decrypt;
    qsizetype produced = 0;
    if (!holdBackTag) {
        return cipherUpdate(m_context.get(), data, size, output, produced) ? produced : -1;
    }

    // The tag is the last 16 bytes of the stream, so the last 16 bytes seen so far are kept back
    // until more data shows that they are cipher text.
    const qsizetype total = m_heldBackSize + size;
    if (total <= GcmTagSize) {
        // Skips the copy for an empty call, whose data pointer may be null.
        if (size > 0) {
            std::memcpy(m_heldBack.data() + m_heldBackSize, data, size_t(size));
        }
        m_heldBackSize = total;
        return 0;
    }
    // With 10 bytes held and 20 arriving, the total is 30 and 14 are released: the 10 held ones
    // and 4 new ones. With 16 held and 5 arriving, 5 are released, all from the held ones.
    const qsizetype release = total - GcmTagSize;
    const qsizetype fromHeldBack = std::min(release, m_heldBackSize);
    const qsizetype fromData = release - fromHeldBack;

    qsizetype first = 0;
    qsizetype second = 0;
    // The held bytes came earlier in the stream, so they must be decrypted first.
    if (!cipherUpdate(m_context.get(), m_heldBack.data(), fromHeldBack, output, first)
        || !cipherUpdate(m_context.get(), data, fromData, output + first, second)) {
        return -1;
    }
    const qsizetype keptFromHeldBack = m_heldBackSize - fromHeldBack;
    // The ranges may overlap, hence memmove. In the second example 11 bytes move to the front and
    // the 5 new ones follow, which makes 16 again.
    std::memmove(m_heldBack.data(), m_heldBack.data() + fromHeldBack, size_t(keptFromHeldBack));
    std::memcpy(m_heldBack.data() + keptFromHeldBack, data + fromData, size_t(size - fromData));
    m_heldBackSize = GcmTagSize;
    return first + second;
}

QByteArray CipherContext::finalize()
{
    if (!m_context || m_finalized) {
        return {};
    }
    // Set before the work starts, so the context is used up even if the final step fails.
    m_finalized = true;

    QByteArray output(AesBlockSize, Qt::Uninitialized);
    int finalBytes = 0;
    if (m_cipher == Korvi::Cipher::Aes256CbcPkcs7) {
        // Encryption gets its last, padded block here; decryption checks the padding and removes
        // it.
        if (EVP_CipherFinal_ex(m_context.get(), bytes(output.data()), &finalBytes) != 1) {
            return {};
        }
        output.resize(finalBytes);
        return succeeded(std::move(output));
    }

    if (m_direction == Direction::Encrypt) {
        QByteArray tag(GcmTagSize, Qt::Uninitialized);
        if (EVP_EncryptFinal_ex(m_context.get(), bytes(output.data()), &finalBytes) != 1
            || EVP_CIPHER_CTX_ctrl(m_context.get(), EVP_CTRL_GCM_GET_TAG, int(GcmTagSize),
                                   tag.data())
                != 1) {
            return {};
        }
        // GCM produces no bytes in its final step; keep any for safety before the tag.
        output.resize(finalBytes);
        return output + tag;
    }

    // Fewer than 16 held bytes mean that the stream ended before a complete tag. On a null result
    // the caller must discard the plain text update() has already returned.
    if (m_heldBackSize != GcmTagSize
        || EVP_CIPHER_CTX_ctrl(m_context.get(), EVP_CTRL_GCM_SET_TAG, int(GcmTagSize),
                               m_heldBack.data())
            != 1
        || EVP_DecryptFinal_ex(m_context.get(), bytes(output.data()), &finalBytes) != 1) {
        return {};
    }
    output.resize(finalBytes);
    return succeeded(std::move(output));
}

bool CipherContext::validKeyLength(int length) const
{
    // False for a context that failed to initialise, whatever the length.
    return isValid() && length == keyLength(m_cipher);
}

} // namespace Korvi::Private::Crypto
