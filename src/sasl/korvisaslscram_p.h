// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvisaslclient_p.h"

// SCRAM (RFC 5802, RFC 7677) without channel binding. Verifies the server's signature before the
// attempt may count as successful.
class KORVICORE_EXPORT KorviSaslClientScram : public KorviSaslClient
{
    Q_OBJECT
public:
    // Server iteration counts outside this range are refused: a hostile server could otherwise
    // keep the client busy in the key derivation for as long as it likes.
    static constexpr int MinimumIterations = 1;
    static constexpr int MaximumIterations = 1000000;

    explicit KorviSaslClientScram(Korvi::Private::SaslScramMechanism::Algorithm algorithm,
                                  QObject *parent = nullptr);
    ~KorviSaslClientScram() override;

    void setCredentials(const Korvi::Private::CredentialData &credentials) override;
    Korvi::Private::SaslMechanism mechanism() const override;
    std::optional<QByteArray> respond(const QByteArray &challenge) override;
    bool hasServerProof() const override;
    bool isServerVerified() const override;

    // Replaces the client nonce drawn at construction; known-answer tests use it.
    void setClientNonce(const QByteArray &nonce);

    // The user name as the client-first message carries it: "=" as "=3D", "," as "=2C".
    static QByteArray escapeUsername(const QString &username);

private:
    std::optional<QByteArray> respondToServerFirst(const QByteArray &serverFirst);
    bool verifyServerFinal(const QByteArray &serverFinal) const;

    Korvi::Private::SaslScramMechanism::Algorithm m_algorithm;
    QCryptographicHash::Algorithm m_hash;
    int m_step = 0;
    QString m_password;
    int m_dkLen;
    QByteArray m_gs2Header;
    QByteArray m_clientFirstMessageBare;
    QByteArray m_serverSignature;
    QByteArray m_nonce;
    bool m_verified = false;
};
