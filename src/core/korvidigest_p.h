// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>

// Digests and HMAC (RFC 2104) over OpenSSL's libcrypto, which is many times faster than Qt's own
// implementations on bulk data (it uses the processor's SHA instructions). The results are those of
// QCryptographicHash and QMessageAuthenticationCode; an algorithm that OpenSSL lacks or refuses
// (MD4, the shortened BLAKE2 variants, MD5 under a FIPS configuration) goes through Qt instead.
namespace Korvi::Private {

KORVICORE_EXPORT QByteArray digest(QCryptographicHash::Algorithm algorithm, QByteArrayView data);
KORVICORE_EXPORT QByteArray hmac(QCryptographicHash::Algorithm algorithm, QByteArrayView key,
                                 QByteArrayView data);

} // namespace Korvi::Private
