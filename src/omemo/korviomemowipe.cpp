// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviomemowipe_p.h"

#include <openssl/crypto.h>

namespace Korvi::Omemo::Private {

// Erases key material with OPENSSL_cleanse, which the optimizer cannot drop as it may a plain
// memset.
void wipeBytes(QByteArray &bytes)
{
    // On shared bytes, data() would detach and overwrite only a fresh copy.
    if (!bytes.isEmpty() && bytes.isDetached()) {
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    }
    bytes = QByteArray();
}

} // namespace Korvi::Omemo::Private
