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
class KORVICORE_EXPORT KorviSslServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit KorviSslServer(QObject *parent = nullptr);
    ~KorviSslServer() override;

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
    std::unique_ptr<KorviSslServerPrivate> d;
};
