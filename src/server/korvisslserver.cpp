// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisslserver.h"

#include "korvilifeguard_p.h"

#include <QSocketNotifier>
#include <QSslConfiguration>
#include <QSslSocket>

#include <memory>
#include <optional>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

using Korvi::Private::LifeGuard;

class KorviSslServerPrivate
{
public:
    QList<QSslCertificate> caCertificates;
    QSslCertificate localCertificate;
    QSslKey privateKey;
    // Watches the listening socket in place of QTcpServer; null while not listening.
    std::unique_ptr<QSocketNotifier> notifier;
    bool paused = false;
    // The last failed accept since listen().
    std::optional<QAbstractSocket::SocketError> acceptError;
    QString acceptErrorString;
};

KorviSslServer::KorviSslServer(QObject *parent)
    : QTcpServer(parent)
    , d(std::make_unique<KorviSslServerPrivate>())
{
    // Qt's backlog of 50 overflows when many clients connect at once (a restart with thousands of
    // clients reconnecting): the kernel then drops their SYNs, and each waits a second to retry.
    setListenBacklogSize(SOMAXCONN);
}

KorviSslServer::~KorviSslServer()
{
    // Before QTcpServer closes the socket that it watches.
    d->notifier.reset();
}

bool KorviSslServer::listen(const QHostAddress &address, quint16 port)
{
    d->notifier.reset();
    d->acceptError.reset();
    d->acceptErrorString.clear();
    if (!QTcpServer::listen(address, port)) {
        return false;
    }
#ifdef Q_OS_LINUX
    // QTcpServer's own watch stays off; this one reads errors as they are.
    QTcpServer::pauseAccepting();
    d->notifier = std::make_unique<QSocketNotifier>(socketDescriptor(), QSocketNotifier::Read);
    d->notifier->setEnabled(!d->paused);
    connect(d->notifier.get(), &QSocketNotifier::activated, this, [this] { acceptAll(); });
#endif
    return true;
}

void KorviSslServer::close()
{
    d->notifier.reset();
    QTcpServer::close();
}

void KorviSslServer::pauseAccepting()
{
    setAccepting(false);
}

void KorviSslServer::resumeAccepting()
{
    setAccepting(true);
}

void KorviSslServer::setAccepting(bool accepting)
{
    d->paused = !accepting;
    if (d->notifier) {
        d->notifier->setEnabled(accepting);
    } else if (accepting) {
        QTcpServer::resumeAccepting();
    } else {
        QTcpServer::pauseAccepting();
    }
}

QAbstractSocket::SocketError KorviSslServer::serverError() const
{
    return d->acceptError.value_or(QTcpServer::serverError());
}

QString KorviSslServer::errorString() const
{
    return d->acceptError ? d->acceptErrorString : QTcpServer::errorString();
}

void KorviSslServer::acceptAll()
{
#ifdef Q_OS_LINUX
    const LifeGuard alive(this);
    while (d->notifier && d->notifier->isEnabled()) {
        const int descriptor = ::accept4(int(d->notifier->socket()), nullptr, nullptr,
                                         SOCK_CLOEXEC);
        if (descriptor >= 0) {
            incomingConnection(descriptor);
            if (!alive) {
                return;
            }
            continue;
        }
        const int error = errno;
        switch (error) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
            return;
        // A connection that failed while it waited (its peer gave up, the network went away)
        // is gone; the next one may be fine.
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case ENETUNREACH:
            continue;
        default:
            break;
        }
        // No descriptor or memory for it, or refused: the connections wait in the system's queue
        // until the owner resumes.
        d->acceptError = error == EACCES || error == EPERM
            ? QAbstractSocket::SocketAccessError
            : (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM
                   ? QAbstractSocket::SocketResourceError
                   : QAbstractSocket::UnknownSocketError);
        d->acceptErrorString = QString::fromLocal8Bit(std::strerror(error));
        pauseAccepting();
        Q_EMIT acceptError(*d->acceptError);
        return;
    }
#endif
}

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
