// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QDomElement>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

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
    };

    // The server's direct TLS port.
    explicit RawSession(const ProsodyServer &server, QObject *parent = nullptr);
    explicit RawSession(const Target &target, QObject *parent = nullptr);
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
    // connectToServer(), authenticate() and bind().
    bool login(const QString &user, const QString &password, const QString &resource,
               int timeoutMs = DefaultTimeoutMs);
    // Sends the closing tag and closes the connection.
    void disconnectFromServer();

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
    void record(const QString &direction, const QString &xml);

    Target m_target;
    Korvi::Private::XmppSocket m_socket;
    QList<QDomElement> m_received;
    QDomElement m_features;
    QString m_streamId;
    QString m_jid;
    QStringList m_errors;
    QString m_transcript;
    int m_started = 0;
    int m_headers = 0;
};

} // namespace KorviTest
