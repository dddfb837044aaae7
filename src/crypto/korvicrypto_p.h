// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvicipher.h"
#include "korviglobal.h"

#include <QByteArray>

#include <array>
#include <memory>

struct evp_cipher_ctx_st;

// Symmetric cryptography over OpenSSL's libcrypto: byte array in, byte array out.
//
// No function throws or logs. A failure (a key or initialisation vector of the wrong length, a
// failing cipher step, a GCM tag that does not verify, a wrong CBC padding) gives a null
// QByteArray. A successful call always gives a non-null array, even when it is empty (for example
// the decryption of an empty plain text), so callers can tell the two apart with isNull().
namespace Korvi::Private::Crypto {

// Length of the authentication tag that GCM encryption appends and GCM decryption expects.
constexpr qsizetype GcmTagSize = 16;

enum class Direction {
    Encrypt = 0,
    Decrypt = 1,
};

// A byte array for keys and derived secrets that wipes its bytes before it lets go of them.
//
// It is implicitly shared like QByteArray. Wiping never touches bytes that another QByteArray still
// shares: the array is made its own first, then its own copy is overwritten.
class KORVICORE_EXPORT SecureByteArray
{
public:
    SecureByteArray() = default;
    // An array of the given size, filled with zero bytes.
    explicit SecureByteArray(qsizetype size);
    // Shares the data of the given array.
    explicit SecureByteArray(const QByteArray &data);
    // Copies the given bytes.
    SecureByteArray(const char *data, qsizetype size);
    SecureByteArray(const SecureByteArray &other);
    SecureByteArray(SecureByteArray &&other) noexcept;
    ~SecureByteArray();

    SecureByteArray &operator=(const SecureByteArray &other);
    // The other array is left holding this array's wiped bytes.
    SecureByteArray &operator=(SecureByteArray &&other) noexcept;

    // Shrinking wipes the bytes that are cut off; growing adds zero bytes without leaving an
    // unwiped copy of the old bytes behind.
    void resize(qsizetype size);
    // Overwrites every byte with zero; the size stays.
    void cleanse();
    void append(const SecureByteArray &other);

    qsizetype size() const { return m_data.size(); }
    bool isEmpty() const { return m_data.isEmpty(); }
    const char *constData() const { return m_data.constData(); }
    // Writable access; makes the data this array's own.
    char *data() { return m_data.data(); }
    // The underlying array, for slicing; copies taken from it are not wiped.
    const QByteArray &byteArray() const { return m_data; }

    bool operator==(const SecureByteArray &other) const { return m_data == other.m_data; }

private:
    void wipe();

    QByteArray m_data;
};

// AES-GCM with a 16-byte (AES-128) or 32-byte (AES-256) key and an initialisation vector of at
// least one byte. The result is the ciphertext followed by the 16-byte authentication tag.
KORVICORE_EXPORT QByteArray aesGcmEncrypt(const QByteArray &data, const QByteArray &key,
                                          const QByteArray &iv);
// Splits off and verifies the trailing 16-byte tag; null when it does not verify.
KORVICORE_EXPORT QByteArray aesGcmDecrypt(const QByteArray &data, const QByteArray &key,
                                          const QByteArray &iv);

// AES-CBC with PKCS#7 padding; AES-128, -192 or -256 by a key of 16, 24 or 32 bytes. The first 16
// bytes of the initialisation vector are used; a shorter one is refused.
KORVICORE_EXPORT QByteArray aesCbcEncrypt(const QByteArray &data, const QByteArray &key,
                                          const QByteArray &iv);
// Null on a wrong padding too.
KORVICORE_EXPORT QByteArray aesCbcDecrypt(const QByteArray &data, const QByteArray &key,
                                          const QByteArray &iv);
// AES-CTR, keys and initialisation vectors as for CBC; the same call encrypts and decrypts.
KORVICORE_EXPORT QByteArray aesCtrProcess(const QByteArray &data, const QByteArray &key,
                                          const QByteArray &iv);

// HKDF (RFC 5869) with SHA-256; exactly length bytes, or an empty array when length is not positive
// or larger than HKDF allows (255 * 32).
KORVICORE_EXPORT SecureByteArray hkdfSha256(const QByteArray &key, const QByteArray &salt,
                                            const QByteArray &info, int length);
// The 32-byte HMAC-SHA-256 of data.
KORVICORE_EXPORT QByteArray hmacSha256(const QByteArray &key, const QByteArray &data);
// False when the sizes differ; otherwise compares in a time that depends only on the size.
KORVICORE_EXPORT bool constTimeEqual(const QByteArray &a, const QByteArray &b);
// Bytes from OpenSSL's cryptographic generator; empty when count is not positive or the generator
// fails.
KORVICORE_EXPORT QByteArray randomBytes(int count);

// A streaming AES context for one of the ciphers of Korvi::Cipher.
//
// The key must have exactly the cipher's key length; CBC needs an initialisation vector of at least
// 16 bytes (the first 16 are used), GCM one of at least one byte. Otherwise, or when OpenSSL fails,
// the context is invalid: update() and finalize() then give null arrays.
//
// For GCM, finalize() of an encrypting context returns the 16-byte tag; a decrypting context holds
// back the last 16 bytes it was given as the tag and verifies them in finalize(). Plain text that
// update() released before is not authenticated until finalize() has succeeded.
class KORVICORE_EXPORT CipherContext
{
public:
    CipherContext(Korvi::Cipher cipher, Direction direction, const QByteArray &key,
                  const QByteArray &iv);
    ~CipherContext();
    CipherContext(const CipherContext &) = delete;
    CipherContext &operator=(const CipherContext &) = delete;

    bool isValid() const;
    Korvi::Cipher cipher() const { return m_cipher; }
    Direction direction() const { return m_direction; }

    // Output for the given input so far; empty (not null) when it is all kept back.
    QByteArray update(const QByteArray &data);
    QByteArray update(const char *data, qsizetype size);
    // The same into a buffer of the caller, which must hold size + 16 bytes; returns the number of
    // bytes written, or -1. An encrypting context may write over its input (output == data): GCM
    // always, CBC while every call so far has passed whole 16-byte blocks.
    qsizetype update(const char *data, qsizetype size, char *output);
    // The last output: the last padded block (CBC encryption), the rest of the plain text (CBC
    // decryption), the tag (GCM encryption) or nothing (GCM decryption). Null on a wrong padding, a
    // tag that does not verify, or when called a second time.
    QByteArray finalize();

    // Whether length is the key length of this context's cipher; false for an invalid context.
    bool validKeyLength(int length) const;

    // The key length of a cipher in bytes.
    static int keyLength(Korvi::Cipher cipher);

private:
    struct ContextDeleter
    {
        void operator()(evp_cipher_ctx_st *context) const;
    };

    std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> m_context;
    Korvi::Cipher m_cipher;
    Direction m_direction;
    bool m_finalized = false;
    // GCM decryption: the last bytes seen, which may be the tag.
    std::array<char, GcmTagSize> m_heldBack {};
    qsizetype m_heldBackSize = 0;
};

} // namespace Korvi::Private::Crypto
