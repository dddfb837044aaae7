// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>

namespace KorviTest {

// One client connection of a load driver, driven by the bytes it receives: stream header,
// STARTTLS, SASL PLAIN, stream restart, resource binding and an initial presence, without any
// library code on the client side. Matching is by substrings, which is all a driver needs from
// servers it knows (korvi-server, Prosody). Many of them run on one thread.
//
//     KorviTest::LoadClient client(tls, {u"alice"_s, u"secret"_s});
//     QObject::connect(&client, &KorviTest::LoadClient::finished, ...);
//     client.start(QHostAddress::LocalHost, port);
class LoadClient : public QObject
{
    Q_OBJECT

public:
    enum Stage { Connecting, Features, Tls, Auth, Restart, Bind, Ready, Failed };
    Q_ENUM(Stage)

    struct Plan
    {
        QString user;
        QString password;
        QString domain = QStringLiteral("localhost");
        QString resource = QStringLiteral("r");
        // A pause between the server's "proceed" and the TLS handshake.
        int pauseBeforeHandshakeMs = 0;
        // The stage after which the client stops and reports finished(): Tls (the encrypted
        // stream's features have come), Restart (authenticated) or Ready (bound).
        Stage goal = Ready;
        // Whether the connection is closed once the goal is reached.
        bool closeAtGoal = false;
        // The address the connection comes from; the system's choice when null.
        QHostAddress localAddress {};
    };

    LoadClient(const QSslConfiguration &tls, Plan plan, QObject *parent = nullptr);

    void start(const QHostAddress &address, quint16 port);
    // Writes raw bytes; for the stanzas of a driver once the client is ready.
    void send(const QByteArray &data);
    void close();

    Stage stage() const { return m_stage; }
    // Whether the connection is still open (the server may have closed it after the goal).
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    // The bound full JID, once ready.
    QString jid() const { return m_jid; }
    // Milliseconds from start() to finished(), and from the SASL request to its answer (-1
    // without one).
    qint64 elapsedMs() const { return m_elapsedMs; }
    qint64 authenticationMs() const { return m_authenticationMs; }

Q_SIGNALS:
    // The goal was reached (ok) or the server refused, failed or closed first; a refused
    // binding leaves the connection open.
    void finished(bool ok);
    // What arrives once the client is ready.
    void received(const QByteArray &data);

private:
    void openStream();
    void onReadyRead();
    void reach(bool ok);

    QSslSocket m_socket;
    Plan m_plan;
    QByteArray m_buffer;
    QString m_jid;
    QElapsedTimer m_timer;
    qint64 m_elapsedMs = -1;
    qint64 m_authStart = -1;
    qint64 m_authenticationMs = -1;
    Stage m_stage = Connecting;
    bool m_bindSent = false;
    bool m_reported = false;
};

} // namespace KorviTest
