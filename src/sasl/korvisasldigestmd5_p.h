// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvisaslclient_p.h"

#include <QByteArray>
#include <QMap>

// DIGEST-MD5 (RFC 2831, quality of protection "auth"): the message codec, the response digest and
// the client nonce, shared by the client and server sides.
class KORVICORE_EXPORT KorviSaslDigestMd5
{
public:
    using Message = QMap<QByteArray, QByteArray>;

    // Reads comma-separated key=value pairs, values bare or quoted; in a quoted value a backslash
    // takes the next byte literally. Never fails: whatever cannot be read ends the map.
    static Message parseMessage(const QByteArray &text);
    // Writes the pairs in key order, quoting (and escaping) a value only when it is no token: when
    // it holds a separator, a control character or a byte outside US-ASCII.
    static QByteArray serializeMessage(const Message &message);
    // 32 lower-case hex characters of the response digest. The method is "AUTHENTICATE" for the
    // client's response and empty for the server's "rspauth"; secret is the binary
    // MD5(user:realm:password).
    static QByteArray calculateDigest(const QByteArray &method, const QByteArray &digestUri,
                                      const QByteArray &secret, const QByteArray &nonce,
                                      const QByteArray &cnonce, const QByteArray &nc);
    // The binary MD5 of user name, colon, realm, colon, password, the secret of the digest. With
    // charset=utf-8 a user name or password that ISO 8859-1 can hold is hashed in ISO 8859-1 and
    // any other in UTF-8 (RFC 2831, 2.1.2.1); clients that leave the charset out and send UTF-8
    // hash the same way. The realm goes in as sent.
    static QByteArray calculateSecret(const QString &username, const QByteArray &realm,
                                      const QString &password);
    // 32 bytes from the secure random source, Base64-encoded (44 characters).
    static QByteArray generateNonce();
};

class KORVICORE_EXPORT KorviSaslClientDigestMd5 : public KorviSaslClient
{
    Q_OBJECT
public:
    explicit KorviSaslClientDigestMd5(QObject *parent = nullptr);
    void setCredentials(const Korvi::Private::CredentialData &credentials) override;
    Korvi::Private::SaslMechanism mechanism() const override;
    std::optional<QByteArray> respond(const QByteArray &challenge) override;
    bool hasServerProof() const override;
    // The server's "rspauth" has matched.
    bool isServerVerified() const override;
    // Replaces the client nonce drawn at construction; known-answer tests use it.
    void setClientNonce(const QByteArray &nonce);

private:
    QByteArray digestUri() const;

    QString m_password;
    QByteArray m_cnonce;
    QByteArray m_nc;
    QByteArray m_nonce;
    QByteArray m_secret;
    int m_step = 0;
};
