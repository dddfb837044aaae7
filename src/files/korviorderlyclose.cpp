// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviorderlyclose_p.h"

#include <QSocketNotifier>
#include <QTcpSocket>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#endif

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

namespace {

// Reads per wake-up, so that a receiver that writes without end cannot hold the event loop.
constexpr int ReadsPerWakeUp = 16;
constexpr size_t ReadSize = 64 * 1024;

} // namespace

OrderlyClose::OrderlyClose(QTcpSocket *socket, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
{
#ifdef Q_OS_UNIX
    // The socket object goes; the connection stays open on a descriptor of its own.
    m_descriptor = ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (m_descriptor >= 0) {
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
        m_socket = nullptr;
    }
#endif
}

OrderlyClose::~OrderlyClose()
{
#ifdef Q_OS_UNIX
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
    }
#endif
    if (m_socket) {
        m_socket->abort();
        m_socket->deleteLater();
    }
}

void OrderlyClose::start()
{
#ifdef Q_OS_UNIX
    if (m_descriptor >= 0) {
        ::shutdown(m_descriptor, SHUT_WR);
        m_notifier = new QSocketNotifier(m_descriptor, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &OrderlyClose::readEnd);
        return;
    }
#endif
    // Without a descriptor of its own the end cannot be told apart: the socket is closed after
    // its data and its disconnection counts as orderly.
    if (!m_socket) {
        QMetaObject::invokeMethod(
            this, [this] { end(false, u"The connection was lost"_s); }, Qt::QueuedConnection);
        return;
    }
    m_socket->disconnect();
    connect(m_socket, &QAbstractSocket::disconnected, this, [this] { end(true, {}); },
            Qt::QueuedConnection);
    m_socket->disconnectFromHost();
}

void OrderlyClose::readEnd()
{
#ifdef Q_OS_UNIX
    char buffer[ReadSize];
    for (int i = 0; i < ReadsPerWakeUp; ++i) {
        const auto read = ::recv(m_descriptor, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (read > 0) {
            continue;
        }
        if (read == 0) {
            // A receiver that shut its side down early closes in order too: every byte sent
            // must have been acknowledged then, all but the end of the data (one in the
            // sequence), else bytes were still on their way.
            if (const auto unacknowledged = unacknowledgedBytes(); unacknowledged > 1) {
                end(false, u"The receiver closed with %1 bytes not acknowledged"_s.arg(
                               unacknowledged - 1));
                return;
            }
            end(true, {});
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            end(false, QString::fromLocal8Bit(std::strerror(errno)));
        }
        return;
    }
#endif
}

qint64 OrderlyClose::unacknowledgedBytes() const
{
#ifdef Q_OS_LINUX
    int queued = 0;
    if (::ioctl(m_descriptor, SIOCOUTQ, &queued) == 0) {
        return queued;
    }
#endif
    return 0;
}

void OrderlyClose::end(bool inOrder, const QString &reason)
{
    if (m_notifier) {
        m_notifier->setEnabled(false);
    }
#ifdef Q_OS_UNIX
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
        m_descriptor = -1;
    }
#endif
    Q_EMIT ended(inOrder, reason);
}

} // namespace Korvi::Private
