// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korviloggable.h"

#include <functional>
#include <memory>

#include <QByteArray>
#include <QString>

class QDomElement;
class QSslSocket;
class QTimerEvent;
class KorviIncomingClientPrivate;
class KorviNonza;
class KorviPasswordChecker;
namespace Korvi::Private {
class PasswordCheckQueue;
}

// The server's side of one client-to-server stream. It answers the client's stream headers,
// announces the stream features, runs STARTTLS, authenticates the client with SASL or SASL 2
// through a password checker, binds a resource, answers the legacy session request, and passes
// on every stanza the client sends once it has checked the sender and filled in missing
// addresses (an IQ always carries the full JID, so that its answer can come back). A stanza
// before a resource is bound ends the stream with "not-authorized". It knows nothing of routing:
// its owner reads elementReceived() and writes to the client with sendData().
//
// Authentication needs an encrypted stream: on a plain one the features require STARTTLS (when
// the socket has a certificate and key) and offer no mechanism, unless
// setUnencryptedAuthenticationAllowed() says otherwise. A stream authenticates once.
//
// What an unknown peer may cost is bounded: until it has bound a resource, elements are small
// (maximumUnauthenticatedElementSize()) and the stream ends when it has not authenticated and
// bound within authenticationTimeout() of the accept; three failed attempts end it with
// "policy-violation". Every element must be complete within elementTimeout() of its start. A
// client that does not take what is sent to it is cut off once its queue is full or stalls
// (sendQueueLimit(), sendTimeout()). Bound resources are resourceparts of RFC 7622 (the PRECIS
// OpaqueString profile, at most 1 023 bytes): a bind request for another is refused with
// "bad-request", and a Bind 2 tag that cannot stand in one is left out of the resource.
class KORVICORE_EXPORT KorviIncomingClient : public KorviLoggable
{
    Q_OBJECT

public:
    static constexpr int DefaultAuthenticationTimeout = 60;

    // Takes over the accepted, connected socket; STARTTLS is offered when it carries a local
    // certificate and private key. Nothing is sent until the client sends its stream header.
    // An unencrypted socket whose key can be exported gives its connection (and any bytes it
    // already holds) to a lighter transport of the stream's own and is deleted later, so the
    // pointer must not be used once control returns to the event loop.
    KorviIncomingClient(QSslSocket *socket, const QString &domain, QObject *parent = nullptr);
    ~KorviIncomingClient() override;

    // True while the socket is connected and a resource is bound.
    bool isConnected() const;
    // Empty before authentication, the bare JID after it, the full JID once a resource is bound.
    QString jid() const;

    // Writes the packet to the client; true when all bytes were handed to the connection.
    bool sendPacket(const KorviNonza &packet);
    // Closes the stream: the closing tag is written, then the connection ends.
    void disconnectFromHost();

    // Closes the stream with a "connection-timeout" stream error when nothing has arrived for
    // that many seconds; 0 (the default) switches the time-out off.
    void setInactivityTimeout(int secs);

    // Seconds from the accept within which the client must authenticate and bind a resource,
    // else the stream ends with "connection-timeout"; 0 switches the deadline off. Default: 60.
    void setAuthenticationTimeout(int secs);
    int authenticationTimeout() const;

    // The largest element, in characters, before a resource is bound (default 8 000) and after
    // (default 1 048 576); a larger one ends the stream with "policy-violation".
    void setMaximumUnauthenticatedElementSize(qint64 size);
    qint64 maximumUnauthenticatedElementSize() const;
    void setMaximumElementSize(qint64 size);
    qint64 maximumElementSize() const;

    // Seconds within which an element must be complete once it has begun, else the stream ends
    // with "policy-violation", however slowly its bytes keep coming; 0 switches the deadline
    // off. Default: 60.
    void setElementTimeout(int secs);
    int elementTimeout() const;

    // The bytes that may wait for the client beyond what the connection holds (default 1 MiB),
    // and the seconds that waiting bytes may go without any of them being taken (default 180).
    // A client past either is disconnected, and what is routed to it afterwards is not delivered.
    // The limits apply once the connection runs on the stream's own transport, which is the case
    // for every unencrypted accepted socket whose key can be exported.
    void setSendQueueLimit(qint64 bytes);
    qint64 sendQueueLimit() const;
    void setSendTimeout(int secs);
    int sendTimeout() const;

    // The application's account check; not owned, must outlive this object. Without one no client
    // can authenticate.
    void setPasswordChecker(KorviPasswordChecker *checker);

    // Whether clients may authenticate on an unencrypted stream (off by default; for tests).
    bool isUnencryptedAuthenticationAllowed() const;
    void setUnencryptedAuthenticationAllowed(bool allowed);

public Q_SLOTS:
    // Writes raw bytes to the client; true when all of them were handed to the connection.
    bool sendData(const QByteArray &data);

Q_SIGNALS:
    // A stanza of the client, with its "from" and "to" filled in.
    void elementReceived(const QDomElement &element);
    // A resource has been bound (also each time it is bound again).
    void connected();
    // The connection has ended; after an inactivity time-out this comes once more, shortly after.
    // The server deletes the stream later (deleteLater()). Applications may delete the stream, or
    // its server, from a slot of this or any other of its signals.
    void disconnected();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    friend class KorviIncomingClientPrivate;
    friend class KorviServerPrivate;
    // The bytes with which the server passes on an element of this stream: from its received
    // text while elementReceived() reports it unchanged, else written from the DOM.
    QByteArray routedBytes(const QDomElement &element) const;
    // Asked before a resource is bound, with the full JID it would give.
    void setSessionAdmission(std::function<bool(const QString &fullJid)> admit);
    // Where password checks wait for their turn; without one they go to the checker at once.
    void setPasswordCheckQueue(Korvi::Private::PasswordCheckQueue *queue);

    std::unique_ptr<KorviIncomingClientPrivate> d;
};
