// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisasldigestmd5_p.h"

#include "korviutils_p.h"

#include <QCryptographicHash>
#include <QtDebug>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Implements the text format, the digest arithmetic and the client steps of DIGEST-MD5. The client
// first gives an empty answer, then parses the server's challenge, derives a secret from the
// credentials and sends a digest over both nonces. Last it computes the digest expected from the
// server and compares it with the one received. The nonces, the count and the secret are kept
// between these steps because both digests depend on them. User name, password, host and service
// type must be set before the challenge is answered, and host and service type must not change
// until the server's digest is checked.
constexpr qsizetype NonceSize = 32;

// The separators of RFC 2616; a value holding one must be quoted.
constexpr QByteArrayView separators("()<>@,;:\\\"/[]?={} \t");

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A bare value is an RFC 2616 token: US-ASCII without separators and control characters. Any
// other byte, such as one of a UTF-8 user name, needs quotes; peers stop reading a bare value
// there.
bool needsQuoting(char c)
{
    const auto byte = uchar(c);
    return byte < 0x20 || byte >= 0x7f || separators.contains(c);
}

// ISO 8859-1 when every character fits, else UTF-8 (RFC 2831, 2.1.2.1).
QByteArray credentialBytes(const QString &text)
{
    // The choice is made for the whole text: "é" alone becomes the single byte E9, but next to a
    // "€" (U+20AC) both are written in UTF-8.
    const bool latin1
        = std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() <= 0xff; });
    return latin1 ? text.toLatin1() : text.toUtf8();
}

QByteArray md5(const QByteArray &data)
{
    // Gives the 16 raw bytes; callers that need text add toHex().
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

} // namespace

// Reads key=value pairs and stops at the first place it cannot read, returning the pairs found so
// far. For nonce="x", qop=auth the closing quote is at 8 and the comma at 9, so the next key
// starts at 10 and trimming removes its leading space.
KorviSaslDigestMd5::Message KorviSaslDigestMd5::parseMessage(const QByteArray &text)
{
    Message message;
    qsizetype pos = 0;

    while (pos < text.size()) {
        const auto equals = text.indexOf('=', pos);
        if (equals < 0) {
            break;
        }
        const auto key = text.mid(pos, equals - pos).trimmed();

        // The text ends right after "=", so the value is empty. This must be handled before the
        // next byte is looked at, since there is none.
        if (equals + 1 == text.size()) {
            message.insert(key, QByteArray());
            break;
        }

        if (text.at(equals + 1) == '"') {
            // A backslash takes the next byte literally (the quoted-pair of RFC 2616), so the
            // value ends at the first quote that no backslash escapes: "bob\\" is bob\.
            QByteArray value;
            qsizetype close = -1;
            for (auto i = equals + 2; i < text.size(); ++i) {
                const char c = text.at(i);
                if (c == '"') {
                    close = i;
                    break;
                }
                // Moves on to the escaped byte, which is appended below even if it is a quote. A
                // backslash at the very end leaves close at -1, so the value counts as unfinished.
                if (c == '\\' && ++i == text.size()) {
                    break;
                }
                value.append(text.at(i));
            }
            if (close < 0) {
                qWarning("Unfinished quoted string");
                break;
            }
            message.insert(key, value);

            // Past the quote and the comma that follows it (with optional white space before).
            pos = close + 1;
            while (pos < text.size() && isWhiteSpace(text.at(pos))) {
                ++pos;
            }
            if (pos < text.size() && text.at(pos) == ',') {
                ++pos;
            }
        } else {
            // A bare value runs to the next comma or the end and is not trimmed. At the end, pos
            // becomes one more than the size, which ends the loop.
            auto comma = text.indexOf(',', equals + 1);
            if (comma < 0) {
                comma = text.size();
            }
            message.insert(key, text.mid(equals + 1, comma - equals - 1));
            pos = comma + 1;
        }
    }
    return message;
}

QByteArray KorviSaslDigestMd5::serializeMessage(const Message &message)
{
    QByteArray text;
    for (auto it = message.cbegin(); it != message.cend(); ++it) {
        if (!text.isEmpty()) {
            text.append(',');
        }
        text.append(it.key());
        text.append('=');

        const auto &value = it.value();
        // Base64 nonces holding "/" or "=" and the digest URI with its "/" get quotes; an empty
        // value has no byte to test and is written bare.
        const bool needsQuotes = std::any_of(value.cbegin(), value.cend(), needsQuoting);
        if (needsQuotes) {
            auto escaped = value;
            // Backslashes must be doubled first. In the other order the backslash added before a
            // quote would be doubled too, and the quote would end the value early.
            escaped.replace("\\", "\\\\");
            escaped.replace("\"", "\\\"");
            text.append('"');
            text.append(escaped);
            text.append('"');
        } else {
            text.append(value);
        }
    }
    return text;
}

QByteArray KorviSaslDigestMd5::calculateDigest(const QByteArray &method,
                                               const QByteArray &digestUri,
                                               const QByteArray &secret, const QByteArray &nonce,
                                               const QByteArray &cnonce, const QByteArray &nc)
{
    // The secret enters as raw bytes, while the two hashes below enter the final digest as
    // lower-case hex.
    const QByteArray a1 = secret + ':' + nonce + ':' + cnonce;
    const QByteArray a2 = method + ':' + digestUri;
    const QByteArray ha1 = md5(a1).toHex();
    const QByteArray ha2 = md5(a2).toHex();

    // The quality of protection is fixed to "auth" here, so it has to agree with the "qop" value
    // that respond() sends.
    const QByteArray kd = ha1 + ':' + nonce + ':' + nc + ':' + cnonce + ":auth:" + ha2;
    return md5(kd).toHex();
}

QByteArray KorviSaslDigestMd5::calculateSecret(const QString &username, const QByteArray &realm,
                                               const QString &password)
{
    // The realm is hashed as received; an empty one still keeps both colons, as in
    // "user::password".
    return md5(credentialBytes(username) + ':' + realm + ':' + credentialBytes(password));
}

QByteArray KorviSaslDigestMd5::generateNonce()
{
    // 32 random bytes become 44 characters of Base64.
    QByteArray bytes(NonceSize, Qt::Uninitialized);
    generateRandomBytes(reinterpret_cast<unsigned char *>(bytes.data()), bytes.size());
    return bytes.toBase64();
}

KorviSaslClientDigestMd5::KorviSaslClientDigestMd5(QObject *parent)
    : KorviSaslClient(parent)
    , m_cnonce(KorviSaslDigestMd5::generateNonce())
    , m_nc(QByteArrayLiteral("00000001"))
{ }

void KorviSaslClientDigestMd5::setCredentials(const CredentialData &credentials)
{
    m_password = credentials.password;
}

SaslMechanism KorviSaslClientDigestMd5::mechanism() const
{
    return SaslDigestMd5Mechanism {};
}

bool KorviSaslClientDigestMd5::hasServerProof() const
{
    return true;
}

bool KorviSaslClientDigestMd5::isServerVerified() const
{
    return m_step == 3;
}

// Must be called before the challenge is answered: the server's digest is later checked with the
// current value, which has to be the one sent.
void KorviSaslClientDigestMd5::setClientNonce(const QByteArray &nonce)
{
    m_cnonce = nonce;
}

// For example "xmpp/example.org" for service type "xmpp" and host "example.org".
QByteArray KorviSaslClientDigestMd5::digestUri() const
{
    return (serviceType() + u'/' + host()).toUtf8();
}

std::optional<QByteArray> KorviSaslClientDigestMd5::respond(const QByteArray &challenge)
{
    switch (m_step) {
    case 0:
        m_step = 1;
        return QByteArray();
    case 1: {
        const auto input = KorviSaslDigestMd5::parseMessage(challenge);
        if (!input.contains(QByteArrayLiteral("nonce"))) {
            warning(u"KorviSaslClientDigestMd5 : Invalid input on step 1"_s);
            return std::nullopt;
        }

        const QByteArray realm = input.value(QByteArrayLiteral("realm"));
        // White space around the list elements is allowed ("auth-int, auth").
        const QByteArray qop = input.value(QByteArrayLiteral("qop"), QByteArrayLiteral("auth"));
        // "auth-int, auth" splits into "auth-int" and " auth", and the second matches once
        // trimmed. A challenge without "qop" counts as offering "auth".
        const auto qopList = qop.split(',');
        const bool authOffered = std::any_of(qopList.cbegin(), qopList.cend(),
                                             [](const auto &q) { return q.trimmed() == "auth"; });
        if (!authOffered) {
            warning(u"KorviSaslClientDigestMd5 : Invalid quality of protection"_s);
            return std::nullopt;
        }

        m_nonce = input.value(QByteArrayLiteral("nonce"));
        m_secret = KorviSaslDigestMd5::calculateSecret(username(), realm, m_password);

        KorviSaslDigestMd5::Message output;
        // Sent in UTF-8 as the charset item says, although the secret may hash the Latin-1 form:
        // "jürgen" is 7 bytes here and 6 in the hash.
        output.insert(QByteArrayLiteral("username"), username().toUtf8());
        if (!realm.isEmpty()) {
            output.insert(QByteArrayLiteral("realm"), realm);
        }
        output.insert(QByteArrayLiteral("nonce"), m_nonce);
        output.insert(QByteArrayLiteral("qop"), QByteArrayLiteral("auth"));
        output.insert(QByteArrayLiteral("cnonce"), m_cnonce);
        output.insert(QByteArrayLiteral("nc"), m_nc);
        output.insert(QByteArrayLiteral("digest-uri"), digestUri());
        output.insert(QByteArrayLiteral("response"),
                      KorviSaslDigestMd5::calculateDigest(QByteArrayLiteral("AUTHENTICATE"),
                                                          digestUri(), m_secret, m_nonce, m_cnonce,
                                                          m_nc));
        output.insert(QByteArrayLiteral("charset"), QByteArrayLiteral("utf-8"));

        m_step = 2;
        return KorviSaslDigestMd5::serializeMessage(output);
    }
    case 2: {
        const auto input = KorviSaslDigestMd5::parseMessage(challenge);
        // The server's digest differs from the client's only in its empty method, which makes the
        // second hash cover ":" and the URI.
        const auto expected = KorviSaslDigestMd5::calculateDigest(
            QByteArray(), digestUri(), m_secret, m_nonce, m_cnonce, m_nc);
        if (input.contains(QByteArrayLiteral("rspauth"))
            && input.value(QByteArrayLiteral("rspauth")) == expected) {
            // The only place that reaches step 3, so isServerVerified() holds only after a match.
            // A mismatch leaves the step at 2.
            m_step = 3;
            return QByteArray();
        }
        warning(u"KorviSaslClientDigestMd5 : Invalid challenge on step 2"_s);
        return std::nullopt;
    }
    default:
        warning(u"KorviSaslClientDigestMd5 : Invalid step"_s);
        return std::nullopt;
    }
}
