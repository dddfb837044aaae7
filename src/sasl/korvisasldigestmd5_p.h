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

    // Reads comma-separated key=value pairs, values bare or quoted. Never fails: whatever cannot
    // be read ends the map.
    static Message parseMessage(const QByteArray &text);
    // Writes the pairs in key order, quoting (and escaping) a value only when it needs it.
    static QByteArray serializeMessage(const Message &message);
    // 32 lower-case hex characters of the response digest. The method is "AUTHENTICATE" for the
    // client's response and empty for the server's "rspauth"; secret is the binary
    // MD5(user:realm:password).
    static QByteArray calculateDigest(const QByteArray &method, const QByteArray &digestUri,
                                      const QByteArray &secret, const QByteArray &nonce,
                                      const QByteArray &cnonce, const QByteArray &nc);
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
