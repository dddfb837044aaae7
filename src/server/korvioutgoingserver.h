// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvierror.h"
#include "korviglobal.h"
#include "korviloggable.h"
#include "korvitask.h"

#include <memory>

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

class KorviDialback;
class KorviNonza;
class KorviOutgoingServerPrivate;

// The originating side of a server-to-server stream. It finds the remote domain's server through
// the "_xmpp-server._tcp." SRV record (else the domain itself on port 5269), opens the stream,
// negotiates STARTTLS and proves its own domain with server dialback. It serves two purposes:
//
// - Delivery: given the server's dialback secret, it sends a "db:result" request whose key is
//   derived from the secret, the two domains and the remote stream id; once the remote server
//   answers "valid", it writes the queued data and everything queued afterwards. Any other answer,
//   and the end of the connection before that, fails the queued data.
// - Verification: given a stream id and a key with setVerify(), it asks the remote domain's server
//   with a "db:verify" request whether the key is genuine and reports the answer with
//   dialbackResponseReceived().
//
// TLS is required: without it the stream sends no key and closes, unless
// setUnencryptedStreamAllowed() says otherwise. The peer's certificate must be valid for the
// remote domain.
//
// A remote server that does not take what is written to it is cut off once more than
// sendQueueLimit() waits for it or nothing has been taken for sendTimeout(); the data it did not
// take then fails. Until it has accepted this domain its elements are small
// (maximumUnverifiedElementSize()), and every element must be complete within elementTimeout().
class KORVICORE_EXPORT KorviOutgoingServer : public KorviLoggable
{
    Q_OBJECT

public:
    static constexpr int DefaultDialbackTimeout = 90;

    // A stream from this server's domain; nothing happens until connectToHost().
    KorviOutgoingServer(const QString &domain, QObject *parent = nullptr);
    ~KorviOutgoingServer() override;

    // True while the socket is connected and the remote server has accepted this domain.
    bool isConnected() const;

    // The secret the delivery key is derived from (the server's; not logged).
    void setDialbackSecret(const QByteArray &secret);
    // Makes this a verification stream for the key a peer presented on the stream with this id.
    void setVerify(const QString &id, const QString &key);
    // The domain connected to; empty before connectToHost().
    QString remoteDomain() const;

    // Seconds from connectToHost() within which the remote server must accept this domain (or
    // answer the verification), else the stream is given up: queued data fails with
    // Korvi::SendError::Disconnected and the stream closes. 0 waits for ever; default 90.
    void setDialbackTimeout(int secs);
    int dialbackTimeout() const;
    // The stream was given up because that time passed, or because the remote server took
    // nothing, or too little, of what was written to it (the send limits below).
    bool hasTimedOut() const;

    // The bytes that may wait for the remote server (default 1 MiB), queued until the stream is
    // ready or written and not yet taken by the connection, and the seconds that written bytes
    // may go without any of them being taken (default 180). Data queued beyond the limit before
    // the stream is ready fails at once; a ready stream past either limit is closed.
    void setSendQueueLimit(qint64 bytes);
    qint64 sendQueueLimit() const;
    void setSendTimeout(int secs);
    int sendTimeout() const;
    // The largest element the remote server may send, in characters, before it has accepted this
    // domain (default 8 000) and after (default 1 048 576), and the seconds within which an
    // element must be complete once begun (default 60; 0: no limit). Past them the stream ends
    // with "policy-violation".
    void setMaximumUnverifiedElementSize(qint64 size);
    qint64 maximumUnverifiedElementSize() const;
    void setMaximumElementSize(qint64 size);
    qint64 maximumElementSize() const;
    void setElementTimeout(int secs);
    int elementTimeout() const;

    // Whether dialback may run on a stream without TLS (off by default; for tests).
    bool isUnencryptedStreamAllowed() const;
    void setUnencryptedStreamAllowed(bool allowed);

    // The certificates trusted for the peer's certificate; by default the system's. Set them
    // before connectToHost().
    QList<QSslCertificate> caCertificates() const;
    void setCaCertificates(const QList<QSslCertificate> &certificates);

    // Writes the packet, or raw bytes, whether or not the stream is ready; true when all bytes
    // were handed to the connection.
    bool sendPacket(const KorviNonza &packet);
    bool sendData(const QByteArray &data);
    // Closes the stream: the closing tag when connected, then the connection ends.
    void disconnectFromHost();

    // Writes the data once the stream is ready, at once when it is. The task finishes when the
    // connection has taken the data, or with an error when the stream fails, is refused, cut off
    // for its send limits or deleted first.
    KorviTask<Korvi::SendResult> queueData(const QByteArray &data);

public Q_SLOTS:
    // Looks up the domain's server and connects to it.
    void connectToHost(const QString &domain);

Q_SIGNALS:
    // The remote server has accepted this domain; queued data has been written.
    void connected();
    // The connection failed or ended (may come twice for one failure). The server deletes the
    // stream later (deleteLater()). Applications may delete the stream, or its server, from a slot
    // of this or any other of its signals, and from the continuation of a task of queueData().
    void disconnected();
    // The answer to this verification stream's "db:verify" request.
    void dialbackResponseReceived(const KorviDialback &response);

private:
    friend class KorviOutgoingServerPrivate;
    std::unique_ptr<KorviOutgoingServerPrivate> d;
};
