// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The crypto provider through which libomemo-c reaches randomness, HMAC-SHA-256, SHA-512 and
// AES. Every callback gets the manager's private object as its user data.

#include "korviomemoglobal.h"

#include <signal_protocol.h>

class KorviOmemoManagerPrivate;

namespace Korvi::Omemo::Private {

// The table with every callback below and `d` as its user data.
KORVIOMEMO_EXPORT signal_crypto_provider createCryptoProvider(KorviOmemoManagerPrivate *d);

KORVIOMEMO_EXPORT int randomFunc(uint8_t *data, size_t length, void *userData);

KORVIOMEMO_EXPORT int hmacSha256InitFunc(void **context, const uint8_t *key, size_t keyLength,
                                         void *userData);
KORVIOMEMO_EXPORT int hmacSha256UpdateFunc(void *context, const uint8_t *data, size_t length,
                                           void *userData);
KORVIOMEMO_EXPORT int hmacSha256FinalFunc(void *context, signal_buffer **output, void *userData);
KORVIOMEMO_EXPORT void hmacSha256CleanupFunc(void *context, void *userData);

KORVIOMEMO_EXPORT int sha512DigestInitFunc(void **context, void *userData);
KORVIOMEMO_EXPORT int sha512DigestUpdateFunc(void *context, const uint8_t *data, size_t length,
                                             void *userData);
KORVIOMEMO_EXPORT int sha512DigestFinalFunc(void *context, signal_buffer **output, void *userData);
KORVIOMEMO_EXPORT void sha512DigestCleanupFunc(void *context, void *userData);
// Frees a SHA-512 context kept for reuse.
void releaseSha512Context(void *context);

// Cipher 1 (SG_CIPHER_AES_CTR_NOPADDING) or 2 (SG_CIPHER_AES_CBC_PKCS5); the key length chooses
// AES-128, -192 or -256. 0 on success, -2 for another cipher, -3 when the cipher fails (a wrong
// key or IV length, a wrong padding), -4 when no output buffer can be made.
KORVIOMEMO_EXPORT int encryptFunc(signal_buffer **output, int cipher, const uint8_t *key,
                                  size_t keyLength, const uint8_t *iv, size_t ivLength,
                                  const uint8_t *plaintext, size_t plaintextLength, void *userData);
KORVIOMEMO_EXPORT int decryptFunc(signal_buffer **output, int cipher, const uint8_t *key,
                                  size_t keyLength, const uint8_t *iv, size_t ivLength,
                                  const uint8_t *ciphertext, size_t ciphertextLength,
                                  void *userData);

} // namespace Korvi::Omemo::Private
