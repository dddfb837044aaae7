// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// A connected TCP socket driven straight from its descriptor, with server-side TLS done by OpenSSL
// on the descriptor itself. It exists for the server's client streams: a QSslSocket keeps its
// buffer blocks (tens of kilobytes) and its own TLS context for the whole life of a connection,
// which dominates the cost of thousands of idle connections. This socket holds nothing between
// reads and writes: received bytes are handed on at once, unsent bytes are kept only until the
// kernel takes them, TLS records are buffered only while in flight, and all connections of one
// certificate and key share one TLS context.

#include "korviglobal.h"

#include <QAbstractSocket>
#include <QBasicTimer>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>

#include <chrono>
#include <memory>
#include <type_traits>

class QSocketNotifier;
class QSslSocket;

namespace Korvi::Private {

// The TLS context of a server certificate and its key, shared by every connection that uses them.
class KORVICORE_EXPORT ServerTlsContext
{
public:
    ~ServerTlsContext();

    // The context of this thread for the certificate and key, made when no connection holds one;
    // null when OpenSSL refuses the pair or the key cannot be exported (a key held by a token).
    // Only TLS 1.2 and later are accepted.
    static std::shared_ptr<ServerTlsContext> forMaterial(const QSslCertificate &certificate,
                                                         const QSslKey &key);

    void *nativeHandle() const { return m_context; }

private:
    explicit ServerTlsContext(void *context);

    void *m_context;
};

// What the owner of a descriptor socket is told, as direct calls: a server holds thousands of
// these sockets, and every signal connection costs memory per socket. The signals are emitted
// as well, after the call.
class KORVICORE_EXPORT DescriptorSocketReceiver
{
public:
    virtual void descriptorDataReceived(const QByteArray &data) = 0;
    virtual void descriptorEncrypted() = 0;
    virtual void descriptorErrorOccurred(QAbstractSocket::SocketError error) = 0;
    virtual void descriptorDisconnected() = 0;

protected:
    ~DescriptorSocketReceiver() = default;
};

class KORVICORE_EXPORT DescriptorSocket : public QObject
{
    Q_OBJECT

public:
    // Takes over a connected, non-blocking-capable TCP descriptor; it is closed with this object.
    DescriptorSocket(qintptr descriptor, QObject *parent = nullptr);
    ~DescriptorSocket() override;

    // Moves the connection of an unencrypted, connected socket here, with the certificate and key
    // it carries (when both are set and usable). Bytes the socket had already received are
    // reported by dataReceived() from the event loop, before anything read later. Null, with the
    // socket untouched, when the connection cannot be taken over; otherwise the socket is left
    // unconnected, without having signalled it.
    static DescriptorSocket *takeOver(QSslSocket *socket, QObject *parent = nullptr);

    bool isConnected() const { return m_descriptor >= 0 && !m_closing; }
    bool isEncrypted() const { return m_state == State::Encrypted; }
    QHostAddress peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    QString errorString() const { return m_errorString; }

    // Told of everything before the signals are emitted; it may delete the socket.
    void setReceiver(DescriptorSocketReceiver *receiver) { m_receiver = receiver; }

    // The context to start server-side TLS with; without one TLS cannot be started.
    void setTlsContext(std::shared_ptr<ServerTlsContext> context);
    bool canStartServerEncryption() const;
    // Starts the handshake once every byte written so far has been sent; encrypted() follows it.
    void startServerEncryption();

    // Queues the bytes; they are sent when control returns to the event loop, together with
    // whatever else was written until then, and kept until the connection takes them. False when
    // not connected.
    bool write(const QByteArray &data);
    // Bytes written but not yet taken by the connection.
    qint64 bytesToWrite() const { return m_pending.size() - m_pendingOffset; }
    // Closes once every written byte has been sent; disconnected() follows.
    void disconnectFromHost();
    // Closes at once, dropping unsent bytes; disconnected() follows when connected.
    void abort();

    // Bytes that may wait beyond what the connection has taken (0, the default: no limit). When
    // the connection takes no more and more than this waits, it is closed: errorOccurred() with
    // SocketResourceError, then disconnected(), both from the event loop.
    void setSendQueueLimit(qint64 bytes) { m_sendQueueLimit = std::max<qint64>(bytes, 0); }
    qint64 sendQueueLimit() const { return m_sendQueueLimit; }
    // How long waiting bytes may go without the connection taking any of them (0, the default:
    // for ever); then it is closed with SocketTimeoutError.
    void setSendTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds sendTimeout() const { return m_sendTimeout; }

protected:
    void timerEvent(QTimerEvent *event) override;

Q_SIGNALS:
    void dataReceived(const QByteArray &data);
    void encrypted();
    void errorOccurred(QAbstractSocket::SocketError error);
    void disconnected();

private:
    enum class State { Plain, WaitingToHandshake, Handshaking, Encrypted };

    void onReadable();
    // Tells the receiver, then emits the signal unless the receiver deleted this socket.
    template<typename... Args>
    void report(void (DescriptorSocketReceiver::*call)(Args...),
                void (DescriptorSocket::*signal)(Args...), std::type_identity_t<Args>... args);
    void reportData(const QByteArray &data);
    void reportEncrypted();
    void reportError(QAbstractSocket::SocketError error);
    void reportDisconnected();
    void deliverUnread();
    void onWritable();
    void readPlain();
    void readEncrypted();
    void continueHandshake();
    // Sends what is pending; false when the connection failed and was closed.
    bool flushPending();
    // The connection takes no more for now: the limits of what may wait apply. False when the
    // connection was closed for them.
    bool waitForConnection();
    void noteProgress();
    // Closes at once and reports the error from the event loop: for writes, whose callers do not
    // expect to be told of the end of the connection inside the call.
    void failLater(QAbstractSocket::SocketError error, const QString &text);
    void reportFailure(QAbstractSocket::SocketError error);
    QString peerText() const;
    QString queueFullText() const;
    void compactPending();
    void flushQueued();
    void updateWriteNotifier(bool wanted);
    // Records the error, closes and tells the owner.
    void fail(QAbstractSocket::SocketError error, const QString &text);
    // The same for a failed TLS call: `error` unless the peer closed or reset the connection.
    void failTls(int sslError, QAbstractSocket::SocketError error, const QString &prefix);
    void closeDescriptor();
    void finishClosing();
    QString tlsErrorText(const QString &prefix) const;

    qintptr m_descriptor = -1;
    DescriptorSocketReceiver *m_receiver = nullptr;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    std::shared_ptr<ServerTlsContext> m_context;
    void *m_ssl = nullptr;
    State m_state = State::Plain;
    // TLS wants the descriptor readable (or writable) before a write (or read) can go on.
    bool m_writeWaitsForRead = false;
    bool m_readWaitsForWrite = false;
    bool m_closing = false;
    bool m_flushQueued = false;
    QByteArray m_pending;
    // Taken over from an earlier socket, not yet reported.
    QByteArray m_unread;
    qsizetype m_pendingOffset = 0;
    // The first bytes of m_pending that go out in the clear before the handshake.
    qint64 m_clearBytes = 0;
    QHostAddress m_peerAddress;
    quint16 m_peerPort = 0;
    QString m_errorString;
    qint64 m_sendQueueLimit = 0;
    std::chrono::milliseconds m_sendTimeout {0};
    // Runs while bytes wait for the connection; the time of the last send that took some.
    QBasicTimer m_sendTimer;
    QElapsedTimer m_lastProgress;
    // The connection refused more (the write notifier waits for room).
    bool m_connectionFull = false;
};

} // namespace Korvi::Private
