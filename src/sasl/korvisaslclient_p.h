// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvicredentialdata_p.h"
#include "korviloggable.h"
#include "korvisasl_p.h"

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

// Client side of one SASL mechanism. An object serves one authentication attempt: it is fed the
// server's challenges one by one and answers each, or gives no value when the exchange cannot go
// on. It knows nothing of XML or Base64.
class KORVICORE_EXPORT KorviSaslClient : public KorviLoggable
{
    Q_OBJECT
public:
    // The object for a mechanism, parented to parent (whose log then receives its messages).
    static std::unique_ptr<KorviSaslClient> create(const Korvi::Private::SaslMechanism &mechanism,
                                                   QObject *parent = nullptr);

    ~KorviSaslClient() override;

    QString host() const { return m_host; }
    void setHost(const QString &host) { m_host = host; }
    QString serviceType() const { return m_serviceType; }
    void setServiceType(const QString &serviceType) { m_serviceType = serviceType; }
    QString username() const { return m_username; }
    void setUsername(const QString &username) { m_username = username; }

    // Copies the credential values the mechanism uses.
    virtual void setCredentials(const Korvi::Private::CredentialData &credentials) = 0;
    virtual Korvi::Private::SaslMechanism mechanism() const = 0;
    // The answer to a challenge (an empty one for the initial response), or no value on failure.
    // An empty answer is a valid answer.
    virtual std::optional<QByteArray> respond(const QByteArray &challenge) = 0;
    // Whether the server proves that it knows the credentials too (SCRAM, DIGEST-MD5, HT-*). A
    // success of such a mechanism counts only once the proof has been checked, so that a server
    // (or anyone on the path) cannot fake a login by skipping or forging it.
    virtual bool hasServerProof() const;
    // The server's proof arrived, in a challenge or as the data of the success given to
    // respond(), and matched.
    virtual bool isServerVerified() const;

protected:
    explicit KorviSaslClient(QObject *parent);
    // Logs the text as a warning.
    void warning(const QString &text);

private:
    QString m_host;
    QString m_serviceType;
    QString m_username;
};

// X-OAUTH2: user name and Google access token in the form of PLAIN.
class KORVICORE_EXPORT KorviSaslClientGoogle : public KorviSaslClient
{
    Q_OBJECT
public:
    explicit KorviSaslClientGoogle(QObject *parent = nullptr);
    void setCredentials(const Korvi::Private::CredentialData &credentials) override;
    Korvi::Private::SaslMechanism mechanism() const override;
    std::optional<QByteArray> respond(const QByteArray &challenge) override;

private:
    QString m_accessToken;
    bool m_done = false;
};

// X-MESSENGER-OAUTH2: the raw bytes of the Base64-held Windows Live access token.
class KORVICORE_EXPORT KorviSaslClientWindowsLive : public KorviSaslClient
{
    Q_OBJECT
public:
    explicit KorviSaslClientWindowsLive(QObject *parent = nullptr);
    void setCredentials(const Korvi::Private::CredentialData &credentials) override;
    Korvi::Private::SaslMechanism mechanism() const override;
    std::optional<QByteArray> respond(const QByteArray &challenge) override;

private:
    QString m_accessToken;
    bool m_done = false;
};

// X-FACEBOOK-PLATFORM: answers the server's method and nonce with the access token and app id.
class KORVICORE_EXPORT KorviSaslClientFacebook : public KorviSaslClient
{
    Q_OBJECT
public:
    explicit KorviSaslClientFacebook(QObject *parent = nullptr);
    void setCredentials(const Korvi::Private::CredentialData &credentials) override;
    Korvi::Private::SaslMechanism mechanism() const override;
    std::optional<QByteArray> respond(const QByteArray &challenge) override;

private:
    QString m_accessToken;
    QString m_appId;
    int m_step = 0;
};

// ANONYMOUS (RFC 4505): an empty initial response.
class KORVICORE_EXPORT KorviSaslClientAnonymous : public KorviSaslClient
{
    Q_OBJECT
public:
    explicit KorviSaslClientAnonymous(QObject *parent = nullptr);
    void setCredentials(const Korvi::Private::CredentialData &credentials) override;
    Korvi::Private::SaslMechanism mechanism() const override;
    std::optional<QByteArray> respond(const QByteArray &challenge) override;

private:
    bool m_done = false;
};

// PLAIN (RFC 4616) without authorisation identity.
class KORVICORE_EXPORT KorviSaslClientPlain : public KorviSaslClient
{
    Q_OBJECT
public:
    explicit KorviSaslClientPlain(QObject *parent = nullptr);
    void setCredentials(const Korvi::Private::CredentialData &credentials) override;
    Korvi::Private::SaslMechanism mechanism() const override;
    std::optional<QByteArray> respond(const QByteArray &challenge) override;

private:
    QString m_password;
    bool m_done = false;
};

// HT-* (XEP-0484): proves possession of a stored FAST token without channel binding, and checks
// the server's proof of the same token, which comes as the data of its success.
class KORVICORE_EXPORT KorviSaslClientHt : public KorviSaslClient
{
    Q_OBJECT
public:
    KorviSaslClientHt(Korvi::Private::SaslHtMechanism mechanism, QObject *parent = nullptr);
    void setCredentials(const Korvi::Private::CredentialData &credentials) override;
    Korvi::Private::SaslMechanism mechanism() const override;
    std::optional<QByteArray> respond(const QByteArray &challenge) override;
    bool hasServerProof() const override;
    bool isServerVerified() const override;

private:
    QByteArray proof(const QByteArray &text) const;

    Korvi::Private::SaslHtMechanism m_mechanism;
    std::optional<Korvi::Private::HtToken> m_token;
    // 0: the initial response; 1: the server's proof; 2: done.
    int m_step = 0;
    bool m_verified = false;
};
