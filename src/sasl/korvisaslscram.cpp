// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisaslscram_p.h"

#include "korvisasldigestmd5_p.h"

#include <QMap>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Attributes of a server message: "a=value" parts split at commas, named by their first byte.
QMap<char, QByteArray> parseAttributes(const QByteArray &message)
{
    // A part such as "r=abc" is stored as 'r' with "abc". Only the first "=" separates, so Base64
    // padding stays in the value. Other parts are dropped, and of two parts with the same name the
    // last wins.
    QMap<char, QByteArray> attributes;
    const auto parts = message.split(',');
    for (const auto &part : parts) {
        if (part.size() >= 2 && part.at(1) == '=') {
            attributes.insert(part.at(0), part.mid(2));
        }
    }
    return attributes;
}

// Strict decoding: one invalid character gives nullopt instead of a shortened result. Empty text
// decodes to an empty array, so callers check for emptiness themselves.
std::optional<QByteArray> decodeBase64(const QByteArray &text)
{
    auto result = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!result) {
        return std::nullopt;
    }
    return std::move(result.decoded);
}

} // namespace

// Members are initialised in the order the class declares them: m_dkLen is computed from m_hash,
// so m_hash must stay declared before it.
KorviSaslClientScram::KorviSaslClientScram(SaslScramMechanism::Algorithm algorithm, QObject *parent)
    : KorviSaslClient(parent)
    , m_algorithm(algorithm)
    , m_hash(hashAlgorithm(algorithm))
    , m_dkLen(QCryptographicHash::hashLength(m_hash))
    , m_nonce(KorviSaslDigestMd5::generateNonce())
{ }

KorviSaslClientScram::~KorviSaslClientScram() = default;

// Must be called before the server's first message is answered, because the key derivation reads
// the password then.
void KorviSaslClientScram::setCredentials(const CredentialData &credentials)
{
    m_password = credentials.password;
}

SaslMechanism KorviSaslClientScram::mechanism() const
{
    return SaslScramMechanism {m_algorithm};
}

bool KorviSaslClientScram::hasServerProof() const
{
    return true;
}

bool KorviSaslClientScram::isServerVerified() const
{
    return m_verified;
}

// A comma separates attributes, so a raw one would cut the name short. For example, "a=b,c"
// becomes "a=3Db=2Cc".
QByteArray KorviSaslClientScram::escapeUsername(const QString &username)
{
    QByteArray escaped = username.toUtf8();
    // "=" first, so that the "=" of "=2C" is not escaped again.
    escaped.replace("=", "=3D");
    escaped.replace(",", "=2C");
    return escaped;
}

// m_step leads through the exchange: 0 sends the client-first message, 1 answers the server-first,
// 2 checks the server-final, 3 refuses everything. respondToServerFirst() moves on to step 2
// itself, and only when it has an answer.
std::optional<QByteArray> KorviSaslClientScram::respond(const QByteArray &challenge)
{
    switch (m_step) {
    case 0:
        m_gs2Header = QByteArrayLiteral("n,,");
        // Kept without the header because the signed text in respondToServerFirst() needs exactly
        // these bytes.
        m_clientFirstMessageBare = "n=" + escapeUsername(username()) + ",r=" + m_nonce;
        m_step = 1;
        return m_gs2Header + m_clientFirstMessageBare;
    case 1:
        return respondToServerFirst(challenge);
    case 2:
        // One server signature is checked, whatever the outcome.
        m_step = 3;
        m_verified = verifyServerFinal(challenge);
        if (m_verified) {
            // An empty answer means success with nothing left to say, unlike nullopt, which means
            // failure.
            return QByteArray();
        }
        return std::nullopt;
    default:
        warning(u"KorviSaslClientScram : Invalid step"_s);
        return std::nullopt;
    }
}

std::optional<QByteArray> KorviSaslClientScram::respondToServerFirst(const QByteArray &serverFirst)
{
    const auto attributes = parseAttributes(serverFirst);
    // An extension the server marks mandatory ("m") is one this client does not know: the
    // exchange must fail (RFC 5802, 5.1).
    if (attributes.contains('m')) {
        return std::nullopt;
    }
    const QByteArray serverNonce = attributes.value('r');
    const auto salt = decodeBase64(attributes.value('s'));
    bool isNumber = false;
    const int iterations = attributes.value('i').toInt(&isNumber);

    // A missing attribute reads as empty and fails here, as does a count too large for int. The
    // server's nonce must begin with ours, which ties its message to this attempt.
    if (!serverNonce.startsWith(m_nonce) || !salt || salt->isEmpty() || !isNumber
        || iterations < MinimumIterations) {
        return std::nullopt;
    }
    if (iterations > MaximumIterations) {
        warning(u"KorviSaslClientScram : Iteration count %1 exceeds the limit of %2"_s.arg(
            QString::number(iterations), QString::number(MaximumIterations)));
        return std::nullopt;
    }

    // "c" repeats the header of the first message in Base64: "n,," becomes "biws".
    const QByteArray clientFinalMessageWithoutProof
        = "c=" + m_gs2Header.toBase64() + ",r=" + serverNonce;

    // The costly step, with work proportional to the iteration count, so it comes after the limits
    // are checked. The result is as long as the hash, for example 32 bytes for SHA-256.
    const QByteArray saltedPassword = QPasswordDigestor::deriveKeyPbkdf2(
        m_hash, m_password.toUtf8(), *salt, iterations, quint64(m_dkLen));

    const QByteArray clientKey
        = QMessageAuthenticationCode::hash(QByteArrayLiteral("Client Key"), saltedPassword, m_hash);
    const QByteArray storedKey = QCryptographicHash::hash(clientKey, m_hash);

    // Both sides sign this text, so serverFirst goes in as received; rebuilding it from the parsed
    // attributes could change bytes and break both signatures.
    const QByteArray authMessage
        = m_clientFirstMessageBare + ',' + serverFirst + ',' + clientFinalMessageWithoutProof;

    const QByteArray clientSignature
        = QMessageAuthenticationCode::hash(authMessage, storedKey, m_hash);
    QByteArray clientProof = clientKey;
    // Both arrays have the length of the hash, so the index fits both. A server that knows
    // storedKey can undo the XOR and hash the result to check it.
    for (qsizetype i = 0; i < clientProof.size(); ++i) {
        clientProof[i] = char(clientProof.at(i) ^ clientSignature.at(i));
    }

    const QByteArray serverKey
        = QMessageAuthenticationCode::hash(QByteArrayLiteral("Server Key"), saltedPassword, m_hash);
    // Computed now, while the salted password is at hand, and kept for verifyServerFinal().
    m_serverSignature = QMessageAuthenticationCode::hash(authMessage, serverKey, m_hash);

    m_step = 2;
    return clientFinalMessageWithoutProof + ",p=" + clientProof.toBase64();
}

bool KorviSaslClientScram::verifyServerFinal(const QByteArray &serverFinal) const
{
    const auto attributes = parseAttributes(serverFinal);
    if (!attributes.contains('v')) {
        return false;
    }
    const auto signature = decodeBase64(attributes.value('v'));
    // The emptiness check keeps an empty "v=" from matching a signature that was never computed.
    return signature && !m_serverSignature.isEmpty() && *signature == m_serverSignature;
}

// Call it before the first respond(): the nonce goes into the first message and is compared with
// the server's reply.
void KorviSaslClientScram::setClientNonce(const QByteArray &nonce)
{
    m_nonce = nonce;
}
