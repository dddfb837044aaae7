// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvicredentials.h"
#include "korviglobal.h"
#include "korvisasl2useragent.h"

#include <chrono>
#include <optional>

#include <QList>
#include <QNetworkProxy>
#include <QSharedDataPointer>
#include <QSslCertificate>
#include <QString>

class KorviConfigurationPrivate;

namespace Korvi::Private {
struct CredentialData;
}

// The settings of one account and its connection: who the account is, how to reach and secure
// the server, how to authenticate and how to keep the session alive. An application fills one
// and passes it to KorviClient::connectToServer().
//
// Copies share their data until one of them is changed.
class KORVICORE_EXPORT KorviConfiguration
{
public:
    // How the stream is secured with TLS.
    enum StreamSecurityMode : qint32 {
        // Upgrade with STARTTLS when the server offers it; otherwise go on in plain text.
        StartTlsWhenOffered,
        // Never upgrade the stream.
        NoTls,
        // Upgrade with STARTTLS; disconnect when the server does not offer it (the default).
        StartTlsRequired,
        // TLS from the first byte, with the configured host and port.
        DirectTls,
    };

    // The form of the password in non-SASL authentication, when the server offers both.
    enum NonSASLAuthMechanism : qint32 {
        PlainTextPassword,
        PasswordDigest,
    };

    KorviConfiguration();
    KorviConfiguration(const KorviConfiguration &);
    ~KorviConfiguration();
    KorviConfiguration &operator=(const KorviConfiguration &);

    // Server host; with a non-zero port it is used instead of looking up the domain's records.
    QString host() const;
    void setHost(const QString &host);

    // Server port used with host(); 5222 by default.
    int port() const;
    void setPort(int port);
    // The port when it lies in 0 to 65535, otherwise 0.
    quint16 port16() const;

    // Local part of the account JID; the authentication user name.
    QString user() const;
    void setUser(const QString &user);

    // Domain part of the account JID: the server's XMPP domain.
    QString domain() const;
    void setDomain(const QString &domain);

    // Resource requested at resource binding; "Korvi" by default. The server may bind another
    // one, which is stored here once the session stands. With SASL 2 and Bind 2 the resource is
    // not asked for at all: the server chooses it, from resourcePrefix() only.
    QString resource() const;
    void setResource(const QString &resource);

    // Tag of a SASL 2 Bind 2 request, from which the server forms the resource; the only part of
    // the resource that the client proposes with Bind 2.
    QString resourcePrefix() const;
    void setResourcePrefix(const QString &resourcePrefix);

    // Sets user, domain and, when the JID has one, resource.
    void setJid(const QString &jid);
    // user@domain/resource, or the domain alone without user.
    QString jid() const;
    // user@domain, or the domain alone without user.
    QString jidBare() const;

    // The password, FAST token and access tokens.
    KorviCredentials credentials() const;
    // Replaces all credentials (password and access tokens included).
    void setCredentials(const KorviCredentials &credentials);

    QString password() const;
    void setPassword(const QString &password);

    QString facebookAccessToken() const;
    void setFacebookAccessToken(const QString &accessToken);
    QString facebookAppId() const;
    void setFacebookAppId(const QString &appId);
    QString googleAccessToken() const;
    void setGoogleAccessToken(const QString &accessToken);
    // Held Base64-encoded.
    QString windowsLiveAccessToken() const;
    void setWindowsLiveAccessToken(const QString &accessToken);

    // Read access to the credentials, for the authentication code.
    const Korvi::Private::CredentialData &credentialData() const;
    // Write access to the credentials; detaches the configuration and its credentials first.
    Korvi::Private::CredentialData &credentialData();

    // Whether the roster manager approves every presence subscription request by itself and
    // subscribes back: anybody, strangers included, then sees the account's presence. False by
    // default.
    bool autoAcceptSubscriptions() const;
    void setAutoAcceptSubscriptions(bool accept);

    // Keep-alive period in seconds (60 by default); 0 or less disables the keep-alive.
    int keepAliveInterval() const;
    void setKeepAliveInterval(int secs);

    // Seconds allowed for the keep-alive answer (20 by default); 0 or less arms no timeout.
    int keepAliveTimeout() const;
    void setKeepAliveTimeout(int secs);

    // With stream management on, stanzas ask for their acknowledgement in bursts: a request goes
    // out with the stanza that makes `window` stanzas unrequested (5 by default; 1 asks after
    // every stanza), or when stanzas stay unrequested for the delay after the last one was
    // written (100 ms by default), and never while one is unanswered. A stanza's send finishes
    // when its acknowledgement arrives.
    int streamManagementRequestWindow() const;
    void setStreamManagementRequestWindow(int window);
    std::chrono::milliseconds streamManagementRequestDelay() const;
    void setStreamManagementRequestDelay(std::chrono::milliseconds delay);

    // How long an IQ request waits for its answer (60 s by default) before it fails with a
    // Korvi::TimeoutError; 0 or less waits without limit. Read when the request is sent.
    std::chrono::milliseconds iqRequestTimeout() const;
    void setIqRequestTimeout(std::chrono::milliseconds timeout);

    // How long a connection attempt may take until its session stands (60 s by default): the
    // address lookup, every address tried, the TLS handshake, authentication, binding or
    // resumption. An attempt without a session by then is closed and fails with a
    // QAbstractSocket::SocketTimeoutError detail, which automatic reconnection retries as it does
    // a lost connection; a session that it was to resume stays resumable. An extension that
    // negotiates the stream itself (registration on connect) stops it when it takes the stream
    // features over. 0 or less waits without limit. Read when the attempt starts.
    std::chrono::milliseconds connectionTimeout() const;
    void setConnectionTimeout(std::chrono::milliseconds timeout);

    // The largest element the server may send, in characters (1 048 576 by default); a larger
    // one ends the stream with a "policy-violation" error. A roster of more than about 11 000
    // contacts, or a large archive page, needs more.
    qint64 maximumElementSize() const;
    void setMaximumElementSize(qint64 size);

    // Whether the client reconnects after connection errors; true by default.
    bool autoReconnectionEnabled() const;
    void setAutoReconnectionEnabled(bool enabled);

    // Whether SASL 2 is used when the server offers it; true by default.
    bool useSasl2Authentication() const;
    void setUseSasl2Authentication(bool enabled);

    // Whether FAST tokens are requested and used with SASL 2 (needs a SASL 2 user agent); true
    // by default.
    bool useFastTokenAuthentication() const;
    void setUseFastTokenAuthentication(bool enabled);

    // Whether SASL is used when the server offers it; true by default.
    bool useSASLAuthentication() const;
    void setUseSASLAuthentication(bool enabled);

    // Whether non-SASL authentication (jabber:iq:auth) is used when offered; true by default.
    bool useNonSASLAuthentication() const;
    void setUseNonSASLAuthentication(bool enabled);

    // Whether certificate errors are ignored after they have been reported; false by default.
    bool ignoreSslErrors() const;
    void setIgnoreSslErrors(bool ignore);

    // The TLS policy; StartTlsRequired by default.
    StreamSecurityMode streamSecurityMode() const;
    void setStreamSecurityMode(StreamSecurityMode mode);

    // PasswordDigest by default.
    NonSASLAuthMechanism nonSASLAuthMechanism() const;
    void setNonSASLAuthMechanism(NonSASLAuthMechanism mechanism);

    // The SASL mechanism to prefer when the server offers it and it can be used. Naming
    // "ANONYMOUS" here is how an application asks for an anonymous login while it has
    // credentials.
    QString saslAuthMechanism() const;
    void setSaslAuthMechanism(const QString &mechanism);

    // SASL mechanism names that are never used; only "PLAIN" by default.
    QList<QString> disabledSaslMechanisms() const;
    void setDisabledSaslMechanisms(const QList<QString> &mechanisms);
    // Appends the name unless the list holds it already (case-sensitive).
    void addDisabledSaslMechanism(const QString &mechanism);

    // The user agent sent with SASL 2 authentication; none by default.
    std::optional<KorviSasl2UserAgent> sasl2UserAgent() const;
    void setSasl2UserAgent(const std::optional<KorviSasl2UserAgent> &userAgent);

    // The stream language: the configured one, else the one of the environment (LC_ALL,
    // LC_MESSAGES, LANG), else that of the system locale, as a BCP 47 name.
    QString locale() const;
    void setLocale(const QString &locale);

    // Proxy of the client socket.
    QNetworkProxy networkProxy() const;
    void setNetworkProxy(const QNetworkProxy &proxy);

    // The certificate authorities that the server's certificate is verified against. A list that
    // is not empty replaces the system's store, it does not add to it (a test CA, a private
    // server); empty (the default) means the system's store. To accept a certificate case by
    // case instead, handle KorviClient::sslErrors.
    QList<QSslCertificate> caCertificates() const;
    void setCaCertificates(const QList<QSslCertificate> &certificates);

private:
    QSharedDataPointer<KorviConfigurationPrivate> d;
};
