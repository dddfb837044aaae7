// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QDomElement>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

#include <functional>

namespace KorviTest {

class ProsodyServer;

// A bare client stream for integration tests until the full client exists: the library's
// XmppSocket over direct TLS to a ProsodyServer (or over TCP with STARTTLS to any target), SASL
// through the library's SASL manager and mechanisms, resource binding, and then raw elements in
// both directions.
//
//     KorviTest::RawSession session(server);
//     QVERIFY2(session.login(u"alice"_s, u"secret"_s, u"desk"_s),
//     qPrintable(session.errorString())); session.send(serializeXml(presence)); const auto reply =
//     session.waitFor([](const QDomElement &e) { return e.tagName() == u"presence"; });
//
// Every wait is bounded (timeoutMs); a stream or socket error ends all waits at once. Received
// elements queue up until a wait takes them.
//
// A RawSession can also stand on the receiving side, as a scripted peer: a RawListener hands out
// one for each accepted connection, which then answers with headers and elements of its own.
class RawSession : public QObject, public Korvi::Private::SendDataInterface
{
    Q_OBJECT

public:
    static constexpr int DefaultTimeoutMs = 15'000;

    // Where to connect, the domain to address and verify, and the TLS settings.
    struct Target
    {
        QString host;
        quint16 port = 0;
        QString domain;
        QSslConfiguration sslConfiguration;
        // TLS from the first byte; otherwise plain TCP, upgraded with startTls().
        bool directTls = true;
        // The stream header openStream() sends; empty for a client header to the domain.
        QByteArray header;
    };

    // The server's direct TLS port.
    explicit RawSession(const ProsodyServer &server, QObject *parent = nullptr);
    explicit RawSession(const Target &target, QObject *parent = nullptr);
    // The receiving side of an accepted, connected socket.
    explicit RawSession(QSslSocket *accepted, QObject *parent = nullptr);
    ~RawSession() override;

    // Connects, sends the stream header and waits for the server's features.
    bool connectToServer(int timeoutMs = DefaultTimeoutMs);
    // Connects without sending anything.
    bool connectOnly(int timeoutMs = DefaultTimeoutMs);
    // Sends a stream header and waits for the server's header and features.
    bool openStream(int timeoutMs = DefaultTimeoutMs);
    // STARTTLS, then a new stream over TLS up to its features. `trailing` goes out in the same
    // write after the request, in the clear, as a man in the middle could inject it.
    bool startTls(int timeoutMs = DefaultTimeoutMs, const QByteArray &trailing = {});
    // SASL login as user@domain with the strongest mechanism offered (the library's choice), then
    // a stream restart up to the new features.
    bool authenticate(const QString &user, const QString &password,
                      int timeoutMs = DefaultTimeoutMs);
    // Binds the resource (the server picks one for an empty resource); jid() is then the full JID.
    bool bind(const QString &resource, int timeoutMs = DefaultTimeoutMs);
    // Connects over plain TCP to a server's component port and authenticates as the external
    // component of the target's domain (XEP-0114) with the secret; afterwards stanzas may name any
    // JID of that domain as their sender.
    bool connectAsComponent(const QString &secret, int timeoutMs = DefaultTimeoutMs);
    // connectToServer(), authenticate() and bind().
    bool login(const QString &user, const QString &password, const QString &resource,
               int timeoutMs = DefaultTimeoutMs);
    // Sends the closing tag and closes the connection.
    void disconnectFromServer();

    // The receiving side: waits for the peer's header number `count` (counting from 1) of this
    // session, and answers a STARTTLS request by the TLS handshake with the given material.
    bool waitForHeader(int count, int timeoutMs = DefaultTimeoutMs);
    bool acceptTls(const QSslCertificate &certificate, const QSslKey &key,
                   int timeoutMs = DefaultTimeoutMs);
    // The peer's last stream header, and how many have arrived.
    Korvi::Private::StreamOpen header() const { return m_header; }
    int headerCount() const { return m_headers; }
    bool isConnected() const { return m_socket.isConnected(); }

    // The stream features last received.
    QDomElement features() const { return m_features; }
    // The id of the server's last stream header.
    QString streamId() const { return m_streamId; }
    // The bound full JID, empty before bind().
    QString jid() const { return m_jid; }
    bool hasError() const { return !m_errors.isEmpty(); }
    // Waits until the connection has ended.
    bool waitForDisconnected(int timeoutMs = DefaultTimeoutMs);

    bool send(const QByteArray &data);
    bool sendData(const QByteArray &data) override { return send(data); }
    // Sends one element object written by its toXml().
    template<typename T> bool sendElement(const T &element)
    {
        return send(Korvi::Private::serializeXml(element));
    }

    // Takes the oldest received element that satisfies the predicate, waiting for it when none has
    // arrived yet; a null element after the timeout or a stream error.
    QDomElement waitFor(const std::function<bool(const QDomElement &)> &predicate,
                        int timeoutMs = DefaultTimeoutMs);
    // The "result" or "error" IQ answering the request with this id.
    QDomElement waitForIqResponse(const QString &id, int timeoutMs = DefaultTimeoutMs);
    // Sends the IQ and waits for its answer.
    QDomElement request(const QByteArray &iq, const QString &id, int timeoutMs = DefaultTimeoutMs);

    // The errors so far followed by the traffic (credentials masked), for failure messages.
    QString errorString() const;

    Korvi::Private::XmppSocket &socket() { return m_socket; }

private:
    void connectSocket();
    void record(const QString &direction, const QString &xml);

    Target m_target;
    Korvi::Private::XmppSocket m_socket;
    QList<QDomElement> m_received;
    QDomElement m_features;
    Korvi::Private::StreamOpen m_header;
    QString m_streamId;
    QString m_jid;
    QStringList m_errors;
    QString m_transcript;
    int m_started = 0;
    int m_headers = 0;
};

// Whether the element is a stream error, and its condition ("host-unknown"; empty when it is no
// usable stream error).
bool isStreamError(const QDomElement &element);
QString streamErrorCondition(const QDomElement &element);

// Listens on one loopback address and port and hands each accepted connection over as the
// receiving side of a RawSession, owned by the listener.
class RawListener : public QTcpServer
{
    Q_OBJECT

public:
    explicit RawListener(QObject *parent = nullptr);

    bool listenOn(const QString &address, quint16 port);
    // The sessions in the order they were accepted.
    const QList<RawSession *> &sessions() const { return m_sessions; }
    // Waits for the n-th connection (counting from 0); null after the timeout.
    RawSession *waitForSession(int index, int timeoutMs = RawSession::DefaultTimeoutMs);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QList<RawSession *> m_sessions;
};

} // namespace KorviTest
