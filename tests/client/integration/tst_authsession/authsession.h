// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// A client stream reduced to its negotiation: it drives the socket and the authentication
// managers in the order the client connection does (header, features, SASL 2 with Bind 2 and
// FAST, or SASL followed by resource binding, then stream management), so that the managers run
// against real peers before the full client exists.

#include "korviconfiguration.h"
#include "korvisasl2manager_p.h"
#include "korvisaslmanager_p.h"
#include "korvistreammanagement_p.h"
#include "korvixmppsocket_p.h"

#include <QDomElement>
#include <QList>
#include <QSslConfiguration>
#include <QString>

#include <optional>

class AuthSession : public KorviLoggable
{
    Q_OBJECT
public:
    enum class Stage {
        Connecting,
        Authenticating,
        Binding,
        EnablingStreamManagement,
        Established,
        Failed,
    };

    struct Options
    {
        // Bind 2 request details, used when the server offers Bind 2.
        bool carbons = false;
        bool csiInactive = false;
        bool inlineStreamManagement = false;
        // Enable stream management with a separate "enable" once bound.
        bool streamManagementAfterBind = false;
        // Resume this session inline (SASL 2) when the server offers it.
        std::optional<Korvi::Private::SmResume> resume;
    };

    // The configuration, the FAST token manager and the stream-management queue belong to the
    // caller, which keeps them across sessions as the client does.
    AuthSession(KorviConfiguration &config, Korvi::Private::FastTokenManager &fast,
                Korvi::Private::StreamAckManager *acks, Options options);
    ~AuthSession() override;

    Korvi::Private::XmppSocket &socket() { return m_socket; }

    void connectToServer(const Korvi::Private::ServerAddress &address,
                         const QSslConfiguration &ssl = {}, const QString &peerName = {});
    // Until the session stands or failed.
    bool waitForSession(int timeoutMs);
    void disconnectFromServer();

    Stage stage = Stage::Connecting;
    // The connection ended after the session stood.
    bool connectionLost = false;
    // Why the session failed.
    QString error;
    std::optional<Korvi::AuthenticationError> authenticationError;

    bool sasl2Used = false;
    // The mechanism names of every auth or authenticate that was sent, in order.
    QList<QString> mechanismsSent;
    std::optional<Korvi::Private::Sasl2::Success> sasl2Success;
    QString jid;
    std::optional<Korvi::Private::SmEnabled> smEnabled;
    std::optional<Korvi::Private::SmResumed> smResumed;
    std::optional<Korvi::Private::SmFailed> smFailed;
    // What the authentication managers wrote.
    QList<QByteArray> sent;
    // Top-level elements received once the session stands.
    QList<QDomElement> received;
    // Everything logged by the stream, the socket and the mechanisms.
    QList<QString> log;

private:
    void onFeatures(const QDomElement &element);
    void onElement(const QDomElement &element);
    void sendHeader();
    KorviTask<void> authenticateSasl1(QList<QString> mechanisms);
    KorviTask<void> authenticateSasl2(Korvi::Private::Sasl2::StreamFeature feature);
    void startSasl2(const Korvi::Private::Sasl2::StreamFeature &feature);
    void bind();
    void established();
    void fail(const QString &text);

    // Records what the managers write before it goes to the socket.
    struct Sender : Korvi::Private::SendDataInterface
    {
        explicit Sender(AuthSession *session)
            : session(session)
        { }
        bool sendData(const QByteArray &data) override;
        AuthSession *session;
    };

    KorviConfiguration &m_config;
    Korvi::Private::FastTokenManager &m_fast;
    Korvi::Private::StreamAckManager *m_acks;
    Options m_options;
    Korvi::Private::XmppSocket m_socket;
    Sender m_sender;
    Korvi::Private::SaslManager m_sasl;
    Korvi::Private::Sasl2Manager m_sasl2;
    bool m_authenticated = false;
    bool m_inSasl1 = false;
    bool m_inSasl2 = false;
    QString m_bindId;
};
