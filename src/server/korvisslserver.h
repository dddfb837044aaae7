// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <memory>

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

class QSslSocket;
class KorviSslServerPrivate;

// A listener of the server: it hands every accepted connection over as a QSslSocket that carries
// the listener's certificate, private key and CA certificates, still unencrypted, so that the
// stream on top can start TLS when the peer asks for STARTTLS. Without both a certificate and a
// key the socket carries no TLS material and the stream cannot offer STARTTLS.
//
// Connections are reported only by newConnection(QSslSocket *); the queue of QTcpServer stays
// empty.
//
// The listener accepts connections itself: QTcpServer keeps the first error its socket met, so
// that once an accept had found the queue empty it took the lack of descriptors for a passing
// condition and tried again at once, for ever. Here an accept that fails for want of descriptors
// or memory (or is refused) pauses the listener and reports acceptError(), with serverError() and
// errorString() saying why, until resumeAccepting(); an empty queue or a connection that its peer
// gave up on are no error. Call listen(), close(), pauseAccepting() and resumeAccepting() on this
// class, not through QTcpServer.
class KORVICORE_EXPORT KorviSslServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit KorviSslServer(QObject *parent = nullptr);
    ~KorviSslServer() override;

    // Listens as QTcpServer does, accepting on its own.
    bool listen(const QHostAddress &address = QHostAddress::Any, quint16 port = 0);
    void close();
    // Stops and starts accepting; pending connections wait in the system's queue.
    void pauseAccepting();
    void resumeAccepting();
    // The error of the last failed accept since listen(), else QTcpServer's.
    QAbstractSocket::SocketError serverError() const;
    QString errorString() const;

    // Appended to the system's CA certificates of every socket accepted from now on.
    void addCaCertificates(const QList<QSslCertificate> &certificates);
    void setLocalCertificate(const QSslCertificate &certificate);
    void setPrivateKey(const QSslKey &key);

Q_SIGNALS:
    // One accepted connection; the receiver owns the socket.
    void newConnection(QSslSocket *socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void setAccepting(bool accepting);
    void acceptAll();

    std::unique_ptr<KorviSslServerPrivate> d;
};
