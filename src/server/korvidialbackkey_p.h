// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Dialback keys as XEP-0185 recommends them: the originating server derives the key of each
// stream from a secret of its own, and recomputes it when the receiving server asks, so that a key
// is worth nothing for another stream, another pair of domains or another server.

#include "korviglobal.h"

#include <QByteArray>
#include <QString>

class KorviDialback;

namespace Korvi::Private {

// A fresh random server secret (32 bytes from the system's cryptographic generator).
KORVICORE_EXPORT QByteArray generateDialbackSecret();

// The key for one stream: the hexadecimal HMAC-SHA-256, keyed with the hexadecimal SHA-256 of the
// secret, of the receiving domain, the originating domain and the receiving server's stream id,
// separated by single spaces. Empty for an empty secret.
KORVICORE_EXPORT QString dialbackKey(const QByteArray &secret, const QString &receivingDomain,
                                     const QString &originatingDomain, const QString &streamId);

// Whether the key is the one the secret gives for these values, compared in constant time. An
// empty secret or key is never valid.
KORVICORE_EXPORT bool isValidDialbackKey(const QByteArray &secret, const QString &key,
                                         const QString &receivingDomain,
                                         const QString &originatingDomain, const QString &streamId);

// The authoritative server's answer to a verify request (its "to" is this server's domain, its
// "from" the receiving server's): a verify element with the request's id, from and to swapped, and
// the type "valid" when the request's key is the one the secret gives, else "invalid".
KORVICORE_EXPORT KorviDialback answerDialbackVerify(const KorviDialback &request,
                                                    const QByteArray &secret);

} // namespace Korvi::Private
