// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvidialbackkey_p.h"

#include "korvicrypto_p.h"
#include "korvidialback.h"

#include <QCryptographicHash>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

namespace {

// Derives dialback keys and answers verify requests without storing any key: each check recomputes
// it from the secret and the stream's values. The secret must therefore stay the same from the
// sending of a key until its verification.
constexpr int SecretSize = 32;

} // namespace

QByteArray generateDialbackSecret()
{
    return Crypto::randomBytes(SecretSize);
}

QString dialbackKey(const QByteArray &secret, const QString &receivingDomain,
                    const QString &originatingDomain, const QString &streamId)
{
    if (secret.isEmpty()) {
        return {};
    }
    // The HMAC key is the digest's 64 hexadecimal characters as text; the 32 raw bytes would give
    // other keys.
    const auto hmacKey = QCryptographicHash::hash(secret, QCryptographicHash::Sha256).toHex();
    // Order and letter case count: "b.example a.example s1" gives another key than "a.example
    // b.example s1".
    const auto text = (receivingDomain + u' ' + originatingDomain + u' ' + streamId).toUtf8();
    return QString::fromLatin1(Crypto::hmacSha256(hmacKey, text).toHex());
}

bool isValidDialbackKey(const QByteArray &secret, const QString &key,
                        const QString &receivingDomain, const QString &originatingDomain,
                        const QString &streamId)
{
    // Without this, an empty secret would give an empty expected key, which an empty key would
    // match.
    if (secret.isEmpty() || key.isEmpty()) {
        return false;
    }
    const auto expected = dialbackKey(secret, receivingDomain, originatingDomain, streamId);
    return Crypto::constTimeEqual(expected.toUtf8(), key.toUtf8());
}

KorviDialback answerDialbackVerify(const KorviDialback &request, const QByteArray &secret)
{
    // The asker is the receiving server, so "from" goes in as the receiving domain.
    const bool valid
        = isValidDialbackKey(secret, request.key(), request.from(), request.to(), request.id());
    KorviDialback answer;
    answer.setCommand(KorviDialback::Verify);
    answer.setId(request.id());
    answer.setFrom(request.to());
    answer.setTo(request.from());
    answer.setType(valid ? u"valid"_s : u"invalid"_s);
    return answer;
}

} // namespace Korvi::Private
