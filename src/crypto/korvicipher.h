// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

namespace Korvi {

// Symmetric ciphers for encrypted files and streams. The GCM ciphers carry their 16-byte
// authentication tag after the ciphertext.
enum class Cipher {
    Aes128GcmNoPad = 0, // AES-128 in GCM mode, 16-byte key
    Aes256GcmNoPad = 1, // AES-256 in GCM mode, 32-byte key
    Aes256CbcPkcs7 = 2, // AES-256 in CBC mode with PKCS#7 padding, 32-byte key, 16-byte IV
};

} // namespace Korvi
