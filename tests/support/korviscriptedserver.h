// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// A small XMPP server on loopback that speaks SASL 2 with inline Bind 2, inline stream
// management and FAST as a real server would, for what the test server's modules cannot do on
// this machine. It checks what it is sent: SCRAM-SHA-1 proofs, FAST token proofs of every HT-*
// mechanism without channel binding, resumption ids; and proves itself in return. Without Bind 2
// it offers resource binding and stream management after the SASL 2 success. Plain TCP, or direct
// TLS with test certificates; one account.

#include "korviconfiguration.h"
#include "korvisasl2_p.h"
#include "korvitestcertificates.h"
#include "korvixmppsocket_p.h"

#include <QDomElement>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <memory>

class QSslSocket;

// Hands accepted connections over as QSslSocket, which the stream layer works on.
class ScriptedTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    // Direct TLS with this material when set.
    const KorviTest::TestCertificates *certificates = nullptr;

Q_SIGNALS:
    void accepted(QSslSocket *socket);

protected:
    void incomingConnection(qintptr descriptor) override;
};

class ScriptedServer : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QList<QString> mechanisms {QStringLiteral("SCRAM-SHA-1")};
        QList<QString> fastMechanisms {QStringLiteral("HT-SHA-256-NONE"),
                                       QStringLiteral("HT-SHA-256-ENDP")};
        bool bind2 = true;
        // Bind 2 lists carbons among its inline features.
        bool carbonsInline = true;
        bool resumption = true;
        // Answer the first authenticate with a continue that asks for a second factor.
        bool demandTasks = false;
        // When set and not empty for a connection (numbered from 1), these bytes are sent instead
        // of the server's header and features: for servers that misbehave.
        std::function<QByteArray(int connection)> reply;
        // Announced as the resumption location when stream management is enabled.
        QString smLocation;
        // How the server proves at the success of a FAST token login that it knows the token.
        enum class TokenProof { Right, Wrong, Missing };
        TokenProof tokenProof = TokenProof::Right;
        // Bytes to send in answer to a stanza of a session (nothing when empty), for the requests
        // of managers; an answer that ends the stream ("</stream:stream>") closes the connection
        // after it.
        std::function<QByteArray(const QDomElement &stanza)> answer;
        // When set, every element before the authentication goes here instead of to SASL 2, and
        // what it returns is sent back: for other logins (the older non-SASL one).
        std::function<QByteArray(const QDomElement &element)> beforeAuthentication;
        // When set and true for an element the client sends, the server does not answer it and
        // keeps the connection open: a server that stops in the middle of the negotiation.
        std::function<bool(const QDomElement &element)> unanswered;
        // The authorization identifier the SASL 2 success names, given the right one.
        std::function<QString(const QString &jid)> authorizationIdentifier;
        // The JID the answer to a bind request names, given the right one.
        std::function<QString(const QString &jid)> boundJid;
        // The client's closing tag is answered with the server's, which ends the connection; when
        // false the server goes on as if it had not seen it.
        bool answerClose = true;
        // Direct TLS with this material (a certificate for domain()) instead of plain TCP.
        const KorviTest::TestCertificates *certificates = nullptr;
    };

    // A stream-management session the server keeps for resumption.
    struct SmSession
    {
        // Stanzas received from the client on the session.
        quint32 inbound = 0;
        QString resource;
    };

    explicit ScriptedServer(Options options, QObject *parent = nullptr);
    ~ScriptedServer() override;

    bool listen();
    quint16 port() const { return m_server.serverPort(); }

    static QString domain() { return QStringLiteral("example.org"); }
    static QString user() { return QStringLiteral("alice"); }
    static QString password() { return QStringLiteral("pencil"); }
    // The account's bare JID.
    static QString bareJid() { return user() + u'@' + domain(); }
    // A client configuration for the account on this server: plain TCP (direct TLS trusting the
    // test CA with certificates), no keep-alive pings.
    KorviConfiguration clientConfiguration() const;

    // Cuts every open connection without closing the streams.
    void dropConnections();
    // Writes `data` on every connection whose session stands, as if the server routed it there.
    void sendToSessions(const QByteArray &data);

    Options options;
    // The requests received, in order.
    QList<Korvi::Private::Sasl2::Authenticate> requests;
    // Tokens issued, by secret.
    QHash<QString, QString> tokens;
    QHash<QString, SmSession> smSessions;
    // Stanzas received once sessions stood, as XML.
    QList<QString> stanzas;
    // Resources bound with carbons enabled.
    QList<QString> carbonsEnabled;
    int connections = 0;
    // Whether acknowledgement requests are answered.
    bool acknowledge = true;

private:
    class Connection;

    void onAccepted(QSslSocket *socket);

    ScriptedTcpServer m_server;
    QList<QPointer<Connection>> m_connections;
    int m_resourceCounter = 0;
    int m_sessionCounter = 0;

    friend class Connection;
};
