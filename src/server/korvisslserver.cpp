// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisslserver.h"

#include <QSslConfiguration>
#include <QSslSocket>

#include <sys/socket.h>

class KorviSslServerPrivate
{
public:
    QList<QSslCertificate> caCertificates;
    QSslCertificate localCertificate;
    QSslKey privateKey;
};

KorviSslServer::KorviSslServer(QObject *parent)
    : QTcpServer(parent)
    , d(std::make_unique<KorviSslServerPrivate>())
{
    // Qt's backlog of 50 overflows when many clients connect at once (a restart with thousands of
    // clients reconnecting): the kernel then drops their SYNs, and each waits a second to retry.
    setListenBacklogSize(SOMAXCONN);
}

KorviSslServer::~KorviSslServer() = default;

void KorviSslServer::addCaCertificates(const QList<QSslCertificate> &certificates)
{
    d->caCertificates += certificates;
}

void KorviSslServer::setLocalCertificate(const QSslCertificate &certificate)
{
    d->localCertificate = certificate;
}

void KorviSslServer::setPrivateKey(const QSslKey &key)
{
    d->privateKey = key;
}

void KorviSslServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    if (!d->localCertificate.isNull() && !d->privateKey.isNull()) {
        auto configuration = socket->sslConfiguration();
        if (!d->caCertificates.isEmpty()) {
            configuration.setCaCertificates(configuration.caCertificates() + d->caCertificates);
        }
        // The protocol versions Qt deems secure, never the broken old ones.
        configuration.setProtocol(QSsl::SecureProtocols);
        configuration.setLocalCertificate(d->localCertificate);
        configuration.setPrivateKey(d->privateKey);
        socket->setSslConfiguration(configuration);
    }
    Q_EMIT newConnection(socket);
}
