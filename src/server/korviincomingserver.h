// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korviloggable.h"

#include <memory>

#include <QByteArray>
#include <QString>

class QDomElement;
class QSslSocket;
class QTimerEvent;
class KorviDialback;
class KorviIncomingServerPrivate;
class KorviNonza;

// The receiving side of a server-to-server stream. It answers the peer's stream headers, offers
// STARTTLS, and plays the receiving server's part of server dialback: for each "db:result"
// request it asks the claimed domain's own server over a verification stream of its own
// (KorviOutgoingServer) whether the key is genuine, and answers the peer with the outcome.
// "db:verify" requests, which arrive when this server is asked about keys it gave out, are
// handed to the owner with dialbackRequestReceived().
//
// It relays nothing on its own: a stanza passes (elementReceived()) only when its "to" is in the
// domain served here and its "from" in a domain verified on this stream. Anything else ends the
// stream with "host-unknown" or "improper-addressing".
//
// TLS is required: on a stream without it dialback requests end the stream with
// "policy-violation", unless setUnencryptedStreamAllowed() says otherwise. Verification streams
// trust the CA certificates of the accepted socket's TLS configuration and inherit the setting.
//
// A stream on which no domain has been verified within verificationTimeout() of the accept ends
// with "connection-timeout". Until then its elements are small (maximumUnverifiedElementSize());
// every element must be complete within elementTimeout() of its start, and a peer that does not
// take what is sent to it is cut off once its queue is full or stalls (sendQueueLimit(),
// sendTimeout()). An unencrypted accepted socket gives its connection to a lighter transport of
// the stream's own, as KorviIncomingClient's does.
class KORVICORE_EXPORT KorviIncomingServer : public KorviLoggable
{
    Q_OBJECT

public:
    static constexpr int DefaultVerificationTimeout = 60;

    // Takes over the accepted, connected socket; STARTTLS is offered when it carries a local
    // certificate and private key. Nothing is sent until the peer sends its stream header.
    KorviIncomingServer(QSslSocket *socket, const QString &domain, QObject *parent = nullptr);
    ~KorviIncomingServer() override;

    // True while the socket is connected and at least one domain has been verified.
    bool isConnected() const;
    // The id of the stream header last sent to the peer (a new one for every stream).
    QString localStreamId() const;

    // Seconds from the accept within which a domain must be verified; 0 switches the deadline
    // off. Default: 60.
    void setVerificationTimeout(int secs);
    int verificationTimeout() const;

    // The largest element, in characters, before a domain is verified (default 8 000) and after
    // (default 1 048 576); a larger one ends the stream with "policy-violation".
    void setMaximumUnverifiedElementSize(qint64 size);
    qint64 maximumUnverifiedElementSize() const;
    void setMaximumElementSize(qint64 size);
    qint64 maximumElementSize() const;
    // Seconds within which an element must be complete once it has begun, else the stream ends
    // with "policy-violation"; 0 switches the deadline off. Default: 60.
    void setElementTimeout(int secs);
    int elementTimeout() const;
    // The bytes that may wait for the peer beyond what the connection holds (default 1 MiB), and
    // the seconds that waiting bytes may go without any of them being taken (default 180). A
    // peer past either is disconnected.
    void setSendQueueLimit(qint64 bytes);
    qint64 sendQueueLimit() const;
    void setSendTimeout(int secs);
    int sendTimeout() const;

    // Whether dialback may run on a stream without TLS (off by default; for tests).
    bool isUnencryptedStreamAllowed() const;
    void setUnencryptedStreamAllowed(bool allowed);

    // Writes the packet to the peer; true when all bytes were handed to the connection. The
    // owner answers verify requests with it.
    bool sendPacket(const KorviNonza &packet);
    // Closes the stream: the closing tag is written, then the connection ends.
    void disconnectFromHost();

    // The answer that one of this stream's verification streams received; other senders and
    // answers that do not belong to this stream are ignored.
    void slotDialbackResponseReceived(const KorviDialback &dialback);

public Q_SLOTS:
    // Writes raw bytes to the peer; true when all of them were handed to the connection.
    bool sendData(const QByteArray &data);

Q_SIGNALS:
    // The first domain has been verified on this stream.
    void connected();
    // The connection has ended. The server deletes the stream later (deleteLater()).
    // Applications may delete the stream, or its server, from a slot of this or any other of its
    // signals.
    void disconnected();
    // A verify request about a key of this server, to be answered on this stream.
    void dialbackRequestReceived(const KorviDialback &request);
    // A stanza from a verified domain to the domain served here, unchanged.
    void elementReceived(const QDomElement &element);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    friend class KorviIncomingServerPrivate;
    std::unique_ptr<KorviIncomingServerPrivate> d;
};
