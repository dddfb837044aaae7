// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviloggable.h"

#include <memory>

#include <QByteArray>
#include <QString>

class KorviSaslServerPrivate;

// Server side of one SASL mechanism. The server creates one object per authentication attempt,
// feeds it the client's decoded initial response and each later response, and acts on the
// result of every step. The objects know nothing of XML, Base64 or how accounts are stored.
class KORVICORE_EXPORT KorviSaslServer : public KorviLoggable
{
    Q_OBJECT
public:
    enum StepResult {
        // Send the response bytes to the client as a challenge and wait for its answer.
        SendChallenge,
        Authenticated,
        Rejected,
        // The mechanism needs the caller's verdict or the account's credentials: PLAIN leaves
        // the check of username() and password() to the caller; DIGEST-MD5 asks for
        // setPasswordDigest() (or setPassword()) and the same data to be given to respond() again.
        NeedsCredentials,
    };

    // The object for "PLAIN", "DIGEST-MD5" or "ANONYMOUS" (exact names); null for any other.
    static std::unique_ptr<KorviSaslServer> create(const QString &mechanism,
                                                   QObject *parent = nullptr);

    ~KorviSaslServer() override;

    // The user name the client sent.
    QString username() const;
    void setUsername(const QString &username);

    // The password the client sent (PLAIN), or the stored password the caller supplies
    // (DIGEST-MD5).
    QString password() const;
    void setPassword(const QString &password);

    // The binary MD5 of user name, colon, realm, colon, password (DIGEST-MD5).
    QByteArray passwordDigest() const;
    void setPasswordDigest(const QByteArray &digest);

    // The server's domain. DIGEST-MD5 offers it as the realm and accepts only responses for it.
    QString realm() const;
    void setRealm(const QString &realm);

    virtual QString mechanism() const = 0;
    // One step of the exchange: `request` is what the client sent, `response` receives what to
    // send back.
    virtual StepResult respond(const QByteArray &request, QByteArray &response) = 0;

protected:
    explicit KorviSaslServer(QObject *parent);
    // Logs the text as a warning.
    void warning(const QString &text);

private:
    std::unique_ptr<KorviSaslServerPrivate> d;
};

// PLAIN (RFC 4616): hands the user name and password to the caller for checking.
class KORVICORE_EXPORT KorviSaslServerPlain : public KorviSaslServer
{
    Q_OBJECT
public:
    explicit KorviSaslServerPlain(QObject *parent = nullptr);
    ~KorviSaslServerPlain() override;

    QString mechanism() const override;
    StepResult respond(const QByteArray &request, QByteArray &response) override;

private:
    bool m_done = false;
};

// DIGEST-MD5 (RFC 2831) with quality of protection "auth". The nonce comes from the secure
// random source. A response counts only when it is for the nonce this object issued, nonce count
// 00000001, the realm and the digest URI "xmpp/" followed by the realm.
class KORVICORE_EXPORT KorviSaslServerDigestMd5 : public KorviSaslServer
{
    Q_OBJECT
public:
    explicit KorviSaslServerDigestMd5(QObject *parent = nullptr);
    ~KorviSaslServerDigestMd5() override;

    QString mechanism() const override;
    StepResult respond(const QByteArray &request, QByteArray &response) override;

    // The nonce of the challenge.
    QByteArray nonce() const { return m_nonce; }

private:
    StepResult checkResponse(const QByteArray &request, QByteArray &response);

    QByteArray m_cnonce;
    QByteArray m_nc;
    QByteArray m_nonce;
    QByteArray m_secret;
    int m_step = 0;
};

// ANONYMOUS (RFC 4505): accepts the first message, whatever it holds.
class KORVICORE_EXPORT KorviSaslServerAnonymous : public KorviSaslServer
{
    Q_OBJECT
public:
    explicit KorviSaslServerAnonymous(QObject *parent = nullptr);
    ~KorviSaslServerAnonymous() override;

    QString mechanism() const override;
    StepResult respond(const QByteArray &request, QByteArray &response) override;

private:
    bool m_done = false;
};
