// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvidescriptorsocket_p.h"

#include "korvilifeguard_p.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <QSslSocket>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <limits>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef Q_OS_UNIX
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace Korvi::Private {

namespace {

// One read hands at most this much to the stream; a connection that sends without pause gets its
// next turn from the event loop, after the other connections.
constexpr int ReadChunk = 16 * 1024;
// With 16384 bytes a read, one turn hands over at most 4 * 16384 = 65536 bytes. A read interrupted
// by a signal uses up one of the four as well.
constexpr int ReadsPerTurn = 4;
// Sent bytes are dropped from the front of the pending buffer once this many have gone.
constexpr qsizetype CompactThreshold = 64 * 1024;

SSL *ssl(void *handle)
{
    return static_cast<SSL *>(handle);
}

// One buffer per thread serves all its connections, so an idle one holds none. The next read on
// the thread overwrites it, which is why callers copy the bytes into a QByteArray before reporting
// them: a receiver may cause another read.
char *readBuffer()
{
    thread_local std::array<char, ReadChunk> buffer;
    return buffer.data();
}

// The certificate and key are what a lookup compares. The weak pointer keeps the cache from
// prolonging the life of a context that no connection uses any more.
struct ContextEntry
{
    QSslCertificate certificate;
    QSslKey key;
    std::weak_ptr<ServerTlsContext> context;
};

// Each thread has its own list, so lookups need no lock; the same material used on two threads
// gives two contexts.
std::vector<ContextEntry> &contextCache()
{
    thread_local std::vector<ContextEntry> cache;
    return cache;
}

// Carries Qt's certificate and key over to OpenSSL by way of DER and PEM. The caller owns the
// result, which is null when a step up to the key check fails, for example for a key that has no
// PEM form.
SSL_CTX *makeContext(const QSslCertificate &certificate, const QSslKey &key)
{
    const auto der = certificate.toDer();
    const auto pem = key.toPem();
    if (der.isEmpty() || pem.isEmpty()) {
        return nullptr;
    }
    // d2i_X509() moves the pointer it is given past the bytes it parsed, so it gets one of its
    // own.
    const auto *derData = reinterpret_cast<const unsigned char *>(der.constData());
    X509 *x509 = d2i_X509(nullptr, &derData, long(der.size()));
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY *pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);

    SSL_CTX *context = x509 && pkey ? SSL_CTX_new(TLS_server_method()) : nullptr;
    // The chain stops at the first failure, so nothing is called on a null context. The last check
    // compares the key with the certificate: a pair that does not match is refused here and not in
    // the first handshake.
    bool usable = context && SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1
        && SSL_CTX_use_certificate(context, x509) == 1 && SSL_CTX_use_PrivateKey(context, pkey) == 1
        && SSL_CTX_check_private_key(context) == 1;
    // The context holds its own references to both, so the local ones are released on success and
    // on failure alike. The free functions accept null.
    X509_free(x509);
    EVP_PKEY_free(pkey);
    // OpenSSL's error queue belongs to the thread; an entry left here could be taken for the
    // failure of some later connection.
    ERR_clear_error();
    if (!usable) {
        SSL_CTX_free(context);
        return nullptr;
    }
    // Record buffers are freed whenever they run empty, which is what keeps an idle connection
    // small; writes may be partial and may resume from a buffer that has moved.
    SSL_CTX_set_mode(context,
                     SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE
                         | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Without renegotiation a connection has one handshake, which fits the one-way step from
    // Handshaking to Encrypted. For the cipher, the server's order counts and not the client's.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Of the TLS 1.3 suites, ChaCha20-Poly1305 keeps the smallest state per connection (about
    // 850 bytes in each direction against 960 for AES-256-GCM); clients without it get AES-GCM.
    SSL_CTX_set_ciphersuites(context,
                             "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:"
                             "TLS_AES_256_GCM_SHA384");
    // A server-side session cache would grow with every login; resumption still works with
    // tickets, which the server does not store.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    return context;
}

#ifdef Q_OS_UNIX
// OpenSSL's socket BIO writes with write(), which raises SIGPIPE once the peer has reset the
// connection, and that ends a server that does not ignore the signal. Writes go through send()
// without the signal instead; everything else is the socket BIO's own.
int sendWithoutSignal(BIO *bio, const char *data, int size)
{
    int descriptor = -1;
    BIO_get_fd(bio, &descriptor);
    // failTls() reads errno to explain a failed system call, so a value left by earlier code must
    // not survive into this write.
    errno = 0;
    const auto count = ::send(descriptor, data, size_t(std::max(size, 0)), MSG_NOSIGNAL);
    // The retry flag is what makes SSL_get_error() answer SSL_ERROR_WANT_WRITE. Without it a full
    // send buffer would look like a broken connection; a flag left from an earlier write is
    // cleared first.
    BIO_clear_retry_flags(bio);
    if (count <= 0 && BIO_sock_should_retry(int(count))) {
        BIO_set_retry_write(bio);
    }
    return int(count);
}

// Made on first use and kept for the life of the process. If creation fails the null is kept too,
// and startServerEncryption() then ends the connection with an error.
BIO_METHOD *socketMethod()
{
    static BIO_METHOD *const method = [] {
        const BIO_METHOD *socket = BIO_s_socket();
        BIO_METHOD *result = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket");
        if (result) {
            BIO_meth_set_write(result, sendWithoutSignal);
            BIO_meth_set_read(result, BIO_meth_get_read(socket));
            BIO_meth_set_ctrl(result, BIO_meth_get_ctrl(socket));
            BIO_meth_set_create(result, BIO_meth_get_create(socket));
            BIO_meth_set_destroy(result, BIO_meth_get_destroy(socket));
        }
        return result;
    }();
    return method;
}
#endif

// Maps errno values to Qt's socket errors. Whatever has no entry becomes UnknownSocketError, and
// the error text still tells such cases apart.
QAbstractSocket::SocketError socketError(int error)
{
#ifdef Q_OS_UNIX
    switch (error) {
    case ECONNRESET:
    case EPIPE:
        return QAbstractSocket::RemoteHostClosedError;
    case ETIMEDOUT:
        return QAbstractSocket::SocketTimeoutError;
    case ENETDOWN:
    case ENETUNREACH:
        return QAbstractSocket::NetworkError;
    default:
        break;
    }
#else
    Q_UNUSED(error)
#endif
    return QAbstractSocket::UnknownSocketError;
}

// Timers take milliseconds as an int: longer times wait as long as one can.
int timerInterval(std::chrono::milliseconds interval)
{
    // A negative time gives 0, and 3000000000 ms gives 2147483647 ms, about 24.8 days.
    // timerEvent() compares the time that has really passed and starts the timer again for the
    // rest, so a shortened wait does not end a connection early.
    return int(std::clamp<qint64>(interval.count(), 0, std::numeric_limits<int>::max()));
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

const QString RemoteClosedText = u"The remote host closed the connection"_s;

} // namespace

// ServerTlsContext

ServerTlsContext::ServerTlsContext(void *context)
    : m_context(context)
{ }

// SSL_CTX is reference-counted and each SSL made from it holds a reference, so this gives up one
// share and does not pull the context from under a running connection.
ServerTlsContext::~ServerTlsContext()
{
    SSL_CTX_free(static_cast<SSL_CTX *>(m_context));
}

// Connections with an equal certificate and key share one context. Expired entries are swept out
// first, so replaced keys do not pile up. A failure gives null and is not remembered: the next
// call tries again.
std::shared_ptr<ServerTlsContext> ServerTlsContext::forMaterial(const QSslCertificate &certificate,
                                                                const QSslKey &key)
{
    auto &cache = contextCache();
    std::erase_if(cache, [](const ContextEntry &entry) { return entry.context.expired(); });
    for (const auto &entry : cache) {
        if (entry.certificate == certificate && entry.key == key) {
            // The last owner may be released on another thread after the sweep; lock() then gives
            // null and a new context is made below.
            if (auto context = entry.context.lock()) {
                return context;
            }
        }
    }
    auto *native = makeContext(certificate, key);
    if (!native) {
        return {};
    }
    std::shared_ptr<ServerTlsContext> context(new ServerTlsContext(native));
    cache.push_back({certificate, key, context});
    return context;
}

// DescriptorSocket

DescriptorSocket::DescriptorSocket(qintptr descriptor, QObject *parent)
    : QObject(parent)
    , m_descriptor(descriptor)
{
#ifdef Q_OS_UNIX
    // The read and send loops rely on EAGAIN to tell them when to stop. On a blocking descriptor
    // they would hold up the event loop, and every other connection with it.
    const int flags = ::fcntl(int(descriptor), F_GETFL);
    if (flags >= 0) {
        ::fcntl(int(descriptor), F_SETFL, flags | O_NONBLOCK);
    }
    sockaddr_storage address {};
    socklen_t length = sizeof(address);
    // Asked once, while the peer is still connected: getpeername() fails after the connection is
    // gone, and the error texts name the peer.
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        m_peerAddress = QHostAddress(reinterpret_cast<const sockaddr *>(&address));
        if (address.ss_family == AF_INET) {
            // Ports arrive in network byte order: the bytes 0x14 0x66 become 20 * 256 + 102 =
            // 5222.
            m_peerPort = ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
        } else if (address.ss_family == AF_INET6) {
            m_peerPort = ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port);
        }
    }
#endif
    // Only reading is watched from the start. An idle connection is nearly always writable, so a
    // write notifier would fire without end; updateWriteNotifier() makes one when a write has to
    // wait.
    m_readNotifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &DescriptorSocket::onReadable);
}

// Closes without reporting: neither the receiver nor the signals hear of a destroyed socket.
DescriptorSocket::~DescriptorSocket()
{
    closeDescriptor();
}

// Moves a live connection out of a QSslSocket, whose object stays with the caller. Everything that
// can be refused is checked before the socket is changed, so after a null result it can still be
// used as before. Unsent bytes and a running TLS session could not be carried over, hence the
// conditions.
DescriptorSocket *DescriptorSocket::takeOver(QSslSocket *socket, QObject *parent)
{
#ifdef Q_OS_UNIX
    if (!socket || socket->state() != QAbstractSocket::ConnectedState
        || socket->mode() != QSslSocket::UnencryptedMode || socket->bytesToWrite() > 0
        || socket->socketDescriptor() < 0) {
        return nullptr;
    }
    std::shared_ptr<ServerTlsContext> context;
    const auto certificate = socket->localCertificate();
    const auto key = socket->privateKey();
    if (!certificate.isNull() && !key.isNull()) {
        context = ServerTlsContext::forMaterial(certificate, key);
        if (!context) {
            // Material that only Qt can use: the connection stays with the socket.
            return nullptr;
        }
    }
    // The duplicate refers to the same connection under another number, so abort() below closes
    // Qt's number and the connection lives on.
    const int descriptor = ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) {
        return nullptr;
    }
    // Qt has already taken these bytes from the kernel; they have to be fetched before abort()
    // discards them.
    const auto received = socket->readAll();
    // The socket must not report the closing of its own descriptor to anyone.
    const bool blocked = socket->blockSignals(true);
    socket->abort();
    socket->blockSignals(blocked);
    auto *result = new DescriptorSocket(descriptor, parent);
    result->setTlsContext(std::move(context));
    if (!received.isEmpty()) {
        // Delivery waits for the event loop, which gives the caller time to set a receiver.
        // Reading stays off until then, so newer bytes cannot overtake these.
        result->m_unread = received;
        result->m_readNotifier->setEnabled(false);
        QMetaObject::invokeMethod(result, &DescriptorSocket::deliverUnread, Qt::QueuedConnection);
    }
    return result;
#else
    Q_UNUSED(socket)
    Q_UNUSED(parent)
    return nullptr;
#endif
}

void DescriptorSocket::setTlsContext(std::shared_ptr<ServerTlsContext> context)
{
    m_context = std::move(context);
}

bool DescriptorSocket::canStartServerEncryption() const
{
    return m_context && m_state == State::Plain && isConnected();
}

// Takes the connection from Plain through WaitingToHandshake and Handshaking towards Encrypted,
// skipping the wait when nothing is pending. Outside Plain, or without a context, the call does
// nothing. A failure may be reported before it returns, so the caller must expect a closed socket
// afterwards.
void DescriptorSocket::startServerEncryption()
{
    if (!canStartServerEncryption()) {
        return;
    }
    m_ssl = SSL_new(static_cast<SSL_CTX *>(m_context->nativeHandle()));
#ifdef Q_OS_UNIX
    BIO *bio = m_ssl && socketMethod() ? BIO_new(socketMethod()) : nullptr;
#else
    BIO *bio = m_ssl ? BIO_new(BIO_s_socket()) : nullptr;
#endif
    // Reached when either the SSL object or the BIO could not be made; fail() frees the SSL object
    // if there is one.
    if (!bio) {
        fail(QAbstractSocket::SslInternalError, tlsErrorText(u"TLS could not be started"_s));
        return;
    }
    // BIO_NOCLOSE leaves closing the descriptor to closeDescriptor(). The BIO itself passes to the
    // SSL object in the next call and is freed with it.
    BIO_set_fd(bio, int(m_descriptor), BIO_NOCLOSE);
    SSL_set_bio(ssl(m_ssl), bio, bio);
    SSL_set_accept_state(ssl(m_ssl));
    // Whatever arrives from now on belongs to the handshake, which begins once the plain bytes
    // written before it (the STARTTLS answer) have gone out.
    m_state = State::WaitingToHandshake;
    // Marks how much of the buffer must leave unencrypted. With 50 bytes waiting now and 200
    // written during the wait, the first 50 go out plain and the 200 stay until TLS is up.
    m_clearBytes = bytesToWrite();
    if (m_clearBytes > 0) {
        m_readNotifier->setEnabled(false);
        flushPending();
        return;
    }
    m_state = State::Handshaking;
    m_readNotifier->setEnabled(true);
    continueHandshake();
}

// Queues the data behind what already waits. True means accepted and not sent; a later failure is
// reported through the receiver and the signals.
bool DescriptorSocket::write(const QByteArray &data)
{
    if (!isConnected()) {
        return false;
    }
    if (data.isEmpty()) {
        return true;
    }
    // A peer that takes nothing while the server routes to it: refused before the buffer grows.
    if (m_connectionFull && m_sendQueueLimit > 0
        && bytesToWrite() + data.size() > m_sendQueueLimit) {
        // With a limit of 1000 and 900 bytes waiting, another 150 would make 1050, so the
        // connection ends. The report is queued so that the caller is not re-entered from inside
        // its own write().
        failLater(QAbstractSocket::SocketResourceError, queueFullText());
        return false;
    }
    if (bytesToWrite() == 0) {
        // An empty buffer takes over the caller's QByteArray, which shares its data instead of
        // copying it.
        m_pending = data;
        m_pendingOffset = 0;
    } else {
        m_pending.append(data);
    }
    // Stanzas routed to one connection in one pass of the event loop leave in one record and one
    // system call.
    if (!m_flushQueued) {
        m_flushQueued = true;
        QMetaObject::invokeMethod(this, &DescriptorSocket::flushQueued, Qt::QueuedConnection);
    }
    return true;
}

void DescriptorSocket::flushQueued()
{
    m_flushQueued = false;
    // The connection may have ended between the queueing of this call and its delivery.
    if (m_descriptor >= 0) {
        flushPending();
    }
}

// Lets pending bytes out first: flushPending() calls finishClosing() once the buffer is empty, if
// need be in a later turn through onWritable(). Before TLS is up the pending bytes are dropped and
// the connection closes at once. Repeated calls do nothing.
void DescriptorSocket::disconnectFromHost()
{
    if (m_descriptor < 0 || m_closing) {
        return;
    }
    m_closing = true;
    if (bytesToWrite() == 0 || m_state == State::Handshaking
        || m_state == State::WaitingToHandshake) {
        finishClosing();
        return;
    }
    flushPending();
}

// Drops unsent bytes and reports the end without an error. On a closed socket it does nothing, so
// the end is not reported twice.
void DescriptorSocket::abort()
{
    if (m_descriptor < 0) {
        return;
    }
    closeDescriptor();
    reportDisconnected();
}

void DescriptorSocket::deliverUnread()
{
    // The member is emptied before the report, so the bytes are handed over once whatever the
    // receiver does.
    const auto data = std::exchange(m_unread, QByteArray());
    if (m_descriptor < 0 || data.isEmpty()) {
        return;
    }
    const LifeGuard alive(this);
    reportData(data);
    // A receiver that started TLS has left the notifier as that phase needs it, and switching it
    // on here would disturb the wait for the plain bytes to leave.
    if (alive && m_descriptor >= 0 && m_state == State::Plain) {
        m_readNotifier->setEnabled(true);
    }
}

// Tells the receiver first, then emits the signal. The receiver may delete this socket, and the
// guard then keeps the signal from being emitted on a dead object. type_identity_t keeps the
// arguments out of type deduction, so Args comes from the two member pointers alone.
template<typename... Args>
void DescriptorSocket::report(void (DescriptorSocketReceiver::*call)(Args...),
                              void (DescriptorSocket::*signal)(Args...),
                              std::type_identity_t<Args>... args)
{
    if (m_receiver) {
        const LifeGuard alive(this);
        (m_receiver->*call)(args...);
        if (!alive) {
            return;
        }
    }
    (this->*signal)(args...);
}

void DescriptorSocket::reportData(const QByteArray &data)
{
    report(&DescriptorSocketReceiver::descriptorDataReceived, &DescriptorSocket::dataReceived,
           data);
}

void DescriptorSocket::reportEncrypted()
{
    report(&DescriptorSocketReceiver::descriptorEncrypted, &DescriptorSocket::encrypted);
}

void DescriptorSocket::reportError(QAbstractSocket::SocketError error)
{
    report(&DescriptorSocketReceiver::descriptorErrorOccurred, &DescriptorSocket::errorOccurred,
           error);
}

void DescriptorSocket::reportDisconnected()
{
    report(&DescriptorSocketReceiver::descriptorDisconnected, &DescriptorSocket::disconnected);
}

// Serves the read notifier and also the call that readEncrypted() queues for itself; the state
// decides who gets the bytes.
void DescriptorSocket::onReadable()
{
    // A call queued before the connection ended.
    if (m_descriptor < 0) {
        return;
    }
    switch (m_state) {
    case State::Plain:
        readPlain();
        break;
    case State::WaitingToHandshake:
        // Not read until the handshake begins.
        m_readNotifier->setEnabled(false);
        break;
    case State::Handshaking:
        continueHandshake();
        break;
    case State::Encrypted: {
        const LifeGuard alive(this);
        // An SSL_write() that had to wait for input is repeated before reading goes on, since this
        // input may be what it waited for.
        if (m_writeWaitsForRead) {
            m_writeWaitsForRead = false;
            if (!flushPending() || !alive) {
                return;
            }
        }
        readEncrypted();
        break;
    }
    }
}

void DescriptorSocket::onWritable()
{
    const LifeGuard alive(this);
    if (m_state == State::Handshaking) {
        continueHandshake();
        return;
    }
    // An SSL_read() that had to wait for room to send is repeated first. The flag is cleared
    // beforehand because the read may set it again.
    if (m_readWaitsForWrite) {
        m_readWaitsForWrite = false;
        readEncrypted();
        if (!alive || m_descriptor < 0) {
            return;
        }
    }
    flushPending();
}

void DescriptorSocket::readPlain()
{
#ifdef Q_OS_UNIX
    const LifeGuard alive(this);
    // Stopping with bytes left in the kernel loses nothing: the notifier fires again as long as
    // the descriptor is readable.
    for (int turn = 0; turn < ReadsPerTurn; ++turn) {
        const auto count = ::recv(int(m_descriptor), readBuffer(), ReadChunk, 0);
        if (count > 0) {
            reportData(QByteArray(readBuffer(), count));
            // The receiver may have closed the connection or started TLS.
            if (!alive || m_descriptor < 0 || m_state != State::Plain) {
                return;
            }
            continue;
        }
        // Zero means the peer has ended its side in good order. The connection is closed as a
        // whole, with whatever still waited to be sent.
        if (count == 0) {
            fail(QAbstractSocket::RemoteHostClosedError, RemoteClosedText);
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // Copied at once, as the calls that follow may change errno.
            const int error = errno;
            fail(socketError(error), errnoText(error));
        }
        return;
    }
#endif
}

void DescriptorSocket::readEncrypted()
{
    const LifeGuard alive(this);
    for (int turn = 0; turn < ReadsPerTurn; ++turn) {
        // SSL_get_error() also looks at the thread's error queue, which all connections of the
        // thread share. A leftover entry would turn a harmless WANT_READ into a failure.
        ERR_clear_error();
        const int count = SSL_read(ssl(m_ssl), readBuffer(), ReadChunk);
        if (count > 0) {
            reportData(QByteArray(readBuffer(), count));
            if (!alive || m_descriptor < 0) {
                return;
            }
            continue;
        }
        const int error = SSL_get_error(ssl(m_ssl), count);
        switch (error) {
        case SSL_ERROR_WANT_READ:
            return;
        case SSL_ERROR_WANT_WRITE:
            // TLS may have to send something of its own before it can read on. onWritable()
            // repeats the read when there is room.
            m_readWaitsForWrite = true;
            updateWriteNotifier(true);
            return;
        // The peer sent close_notify, the orderly end of a TLS connection.
        case SSL_ERROR_ZERO_RETURN:
            fail(QAbstractSocket::RemoteHostClosedError, RemoteClosedText);
            return;
        default:
            failTls(error, QAbstractSocket::SslInternalError, u"TLS error"_s);
            return;
        }
    }
    // Records already decrypted raise no notification of the descriptor: they get the next turn.
    if (SSL_pending(ssl(m_ssl)) > 0) {
        QMetaObject::invokeMethod(this, &DescriptorSocket::onReadable, Qt::QueuedConnection);
    }
}

// Resumes the handshake where the last call stopped, so it can be called for each notification.
// Once done, it reports encryption before anything else, then sends what was written meanwhile,
// then reads.
void DescriptorSocket::continueHandshake()
{
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl(m_ssl));
    if (result == 1) {
        m_state = State::Encrypted;
        updateWriteNotifier(false);
        const LifeGuard alive(this);
        reportEncrypted();
        if (!alive || m_descriptor < 0) {
            return;
        }
        // Data that came with the end of the handshake is already inside TLS.
        if (!flushPending() || !alive) {
            return;
        }
        readEncrypted();
        return;
    }
    const int error = SSL_get_error(ssl(m_ssl), result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        updateWriteNotifier(false);
        return;
    case SSL_ERROR_WANT_WRITE:
        updateWriteNotifier(true);
        return;
    default:
        failTls(error, QAbstractSocket::SslHandshakeFailedError, u"TLS handshake failed"_s);
        return;
    }
}

// Sends as much as the connection takes. True means the connection still stands, even with bytes
// left over; false means it has ended or the object is gone, so callers must not touch members
// after that.
bool DescriptorSocket::flushPending()
{
    const LifeGuard alive(this);
    while (bytesToWrite() > 0 && m_descriptor >= 0) {
        const char *data = m_pending.constData() + m_pendingOffset;
        if (m_state == State::Handshaking) {
            // Written once the handshake is over.
            return true;
        }
        if (m_state == State::Encrypted) {
            // SSL_write() takes its length as an int, so a larger buffer goes out over several
            // rounds.
            const int size = int(std::min<qint64>(bytesToWrite(), INT_MAX / 2));
            ERR_clear_error();
            const int count = SSL_write(ssl(m_ssl), data, size);
            if (count > 0) {
                m_pendingOffset += count;
                noteProgress();
                continue;
            }
            const int error = SSL_get_error(ssl(m_ssl), count);
            switch (error) {
            case SSL_ERROR_WANT_WRITE:
                // The offset stays put, so the next attempt offers the same bytes again, possibly
                // with more behind them, as OpenSSL requires of a repeated write.
                return waitForConnection();
            case SSL_ERROR_WANT_READ:
                m_writeWaitsForRead = true;
                return true;
            default:
                failTls(error, QAbstractSocket::SslInternalError, u"TLS error"_s);
                return false;
            }
        }
#ifdef Q_OS_UNIX
        // Plain bytes, or those before the handshake.
        const qint64 limit = m_state == State::WaitingToHandshake ? m_clearBytes : bytesToWrite();
        const auto count = ::send(int(m_descriptor), data, size_t(limit), MSG_NOSIGNAL);
        if (count > 0) {
            m_pendingOffset += count;
            noteProgress();
            if (m_state == State::WaitingToHandshake) {
                // If 30 of 50 plain bytes were taken, 20 remain and the next send is limited to
                // those. At 0 the handshake starts, and bytes behind the mark are left for
                // SSL_write().
                m_clearBytes -= count;
                if (m_clearBytes == 0) {
                    m_state = State::Handshaking;
                    m_readNotifier->setEnabled(true);
                    compactPending();
                    continueHandshake();
                    // continueHandshake() flushes the rest itself when it completes, so the loop
                    // must not go on here.
                    return alive && m_descriptor >= 0;
                }
            }
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            compactPending();
            return waitForConnection();
        }
        const int error = count < 0 ? errno : EPIPE;
        fail(socketError(error), errnoText(error));
        return false;
#endif
    }
    if (m_descriptor < 0) {
        return false;
    }
    compactPending();
    m_connectionFull = false;
    m_sendTimer.stop();
    // A read that waits for room to send still needs the notifier, even with nothing of our own
    // left to write.
    if (!m_readWaitsForWrite) {
        updateWriteNotifier(false);
    }
    if (m_closing && bytesToWrite() == 0) {
        finishClosing();
        return false;
    }
    return true;
}

// Called when the kernel takes no more. write() applies the limit only to a connection already
// known to be full, so a buffer that outgrew it before the first refusal is caught here. A limit
// of 0 switches the check off.
bool DescriptorSocket::waitForConnection()
{
    m_connectionFull = true;
    updateWriteNotifier(true);
    if (m_sendQueueLimit > 0 && bytesToWrite() > m_sendQueueLimit) {
        fail(QAbstractSocket::SocketResourceError, queueFullText());
        return false;
    }
    // A timer that already runs is left alone: finding the connection full again is no progress
    // and must not prolong the wait.
    if (m_sendTimeout.count() > 0 && !m_sendTimer.isActive()) {
        m_lastProgress.start();
        m_sendTimer.start(timerInterval(m_sendTimeout), this);
    }
    return true;
}

// Restarts the clock but not the timer, which keeps successful sends cheap; timerEvent() works out
// the time that is left.
void DescriptorSocket::noteProgress()
{
    m_connectionFull = false;
    if (m_sendTimer.isActive()) {
        m_lastProgress.start();
    }
}

// Negative times count as 0, which switches the timeout off. For a connection that is stalled
// already, the new time is measured from this call.
void DescriptorSocket::setSendTimeout(std::chrono::milliseconds timeout)
{
    m_sendTimeout = std::max(timeout, std::chrono::milliseconds(0));
    m_sendTimer.stop();
    if (m_sendTimeout.count() > 0 && m_connectionFull && bytesToWrite() > 0) {
        m_lastProgress.start();
        m_sendTimer.start(timerInterval(m_sendTimeout), this);
    }
}

void DescriptorSocket::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_sendTimer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_sendTimer.stop();
    if (m_descriptor < 0 || bytesToWrite() == 0 || m_sendTimeout.count() == 0) {
        return;
    }
    // With a timeout of 30 s and the last progress 10 s after the start, the timer fires at 30 s,
    // finds 20 s of standstill and waits another 10 s.
    const std::chrono::milliseconds stalled(m_lastProgress.elapsed());
    if (stalled < m_sendTimeout) {
        m_sendTimer.start(timerInterval(m_sendTimeout - stalled), this);
        return;
    }
    fail(QAbstractSocket::SocketTimeoutError,
         u"Closed the connection to %1: nothing that waited to be sent was taken for %2 seconds"_s
             .arg(peerText(), QString::number(m_sendTimeout.count() / 1000.0)));
}

QString DescriptorSocket::peerText() const
{
    return m_peerAddress.toString() + u' ' + QString::number(m_peerPort);
}

QString DescriptorSocket::queueFullText() const
{
    return u"Closed the connection to %1: more than %2 bytes waited to be sent"_s.arg(
        peerText(), QString::number(m_sendQueueLimit));
}

// Closes at once, so that no later call can use the connection, but leaves the report to the event
// loop, unlike fail().
void DescriptorSocket::failLater(QAbstractSocket::SocketError error, const QString &text)
{
    if (m_descriptor < 0) {
        return;
    }
    m_errorString = text;
    closeDescriptor();
    // Naming this as the context drops the queued call if the socket is destroyed first.
    QMetaObject::invokeMethod(
        this, [this, error] { reportFailure(error); }, Qt::QueuedConnection);
}

void DescriptorSocket::reportFailure(QAbstractSocket::SocketError error)
{
    const LifeGuard alive(this);
    reportError(error);
    if (alive) {
        reportDisconnected();
    }
}

void DescriptorSocket::compactPending()
{
    if (bytesToWrite() == 0) {
        // Gives the block back: an idle connection keeps no buffer.
        m_pending = QByteArray();
        m_pendingOffset = 0;
    } else if (m_pendingOffset >= CompactThreshold) {
        // Removing bytes moves all that follow them. Waiting until 65536 are spent avoids that
        // move after each small send.
        m_pending.remove(0, m_pendingOffset);
        m_pendingOffset = 0;
    }
}

void DescriptorSocket::updateWriteNotifier(bool wanted)
{
    if (!m_writeNotifier) {
        if (!wanted || m_descriptor < 0) {
            return;
        }
        m_writeNotifier = new QSocketNotifier(m_descriptor, QSocketNotifier::Write, this);
        connect(m_writeNotifier, &QSocketNotifier::activated, this, &DescriptorSocket::onWritable);
    }
    m_writeNotifier->setEnabled(wanted);
}

// Ends the connection with an error, at most once, since a closed descriptor makes further calls
// return. Text and closed state are in place before the report, so a receiver finds both; the
// error comes before the disconnection.
void DescriptorSocket::fail(QAbstractSocket::SocketError error, const QString &text)
{
    if (m_descriptor < 0) {
        return;
    }
    m_errorString = text;
    closeDescriptor();
    const LifeGuard alive(this);
    reportError(error);
    if (alive) {
        reportDisconnected();
    }
}

void DescriptorSocket::failTls(int sslError, QAbstractSocket::SocketError error,
                               const QString &prefix)
{
    // A peer that closes or resets the connection, in a handshake or inside a record, is not a
    // TLS failure, whichever call noticed it.
    if (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        // No TLS error is queued here, so errno holds the cause; 0 means the stream just ended.
        const int code = errno;
        fail(code ? socketError(code) : QAbstractSocket::RemoteHostClosedError,
             code ? errnoText(code) : RemoteClosedText);
        return;
    }
    if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        fail(QAbstractSocket::RemoteHostClosedError, RemoteClosedText);
        return;
    }
    fail(error, tlsErrorText(prefix));
}

// The planned end: a disconnection is reported, but no error.
void DescriptorSocket::finishClosing()
{
    if (m_ssl && m_state == State::Encrypted) {
        // The close_notify alert, if the connection takes it; no answer is awaited.
        ERR_clear_error();
        SSL_shutdown(ssl(m_ssl));
    }
    closeDescriptor();
    reportDisconnected();
}

void DescriptorSocket::closeDescriptor()
{
    // Notifiers go before the descriptor is closed, because the system may give the same number to
    // a new connection and a live notifier would then watch a stranger.
    for (auto **notifier : {&m_readNotifier, &m_writeNotifier}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            // It may be the one whose signal is being delivered.
            (*notifier)->deleteLater();
            *notifier = nullptr;
        }
    }
    if (m_ssl) {
        SSL_free(ssl(m_ssl));
        m_ssl = nullptr;
        ERR_clear_error();
    }
#ifdef Q_OS_UNIX
    if (m_descriptor >= 0) {
        ::close(int(m_descriptor));
    }
#endif
    // The value -1 is what the other methods test, so calls still queued find the connection ended
    // and return. Nothing is reported here; that is up to the callers.
    m_descriptor = -1;
    m_pending = QByteArray();
    m_pendingOffset = 0;
    m_sendTimer.stop();
    m_connectionFull = false;
}

// Takes the oldest queued error, which is nearest to the cause, and empties the queue for the
// thread's next TLS call. With no error queued, the prefix stands alone.
QString DescriptorSocket::tlsErrorText(const QString &prefix) const
{
    const auto error = ERR_get_error();
    ERR_clear_error();
    if (error == 0) {
        return prefix;
    }
    std::array<char, 256> text {};
    ERR_error_string_n(error, text.data(), text.size());
    return prefix + u": "_s + QString::fromLatin1(text.data());
}

} // namespace Korvi::Private
