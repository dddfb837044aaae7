// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvioutgoingserver.h"

#include "korvidialback.h"
#include "korvidialbackkey_p.h"
#include "korvilifeguard_p.h"
#include "korvilogger.h"
#include "korviserverstream_p.h"
#include "korvistreamelements_p.h"
#include "korvistreamfeatures.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QDnsLookup>
#include <QDomElement>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <utility>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Limits one step, not the whole negotiation. The timer starts when this side sends its header and
// again when the peer's header arrives, so a peer can use nearly 5 seconds for each, and both
// steps repeat on the new stream after TLS. The total is bounded by the separate deadline timer.
constexpr int DialbackTimeoutMs = 5000;
constexpr quint16 DefaultServerPort = 5269;
constexpr QStringView SrvPrefix = u"_xmpp-server._tcp.";

} // namespace

// Drives one outgoing stream from socket, DNS and timer signals. connectToHost() starts the SRV
// lookup, its result opens the connection, and each started stream sends a header, waits for
// features, upgrades to TLS if it can and then sends one dialback request. Data from queueData()
// waits in dataQueue until the answer "valid", then moves to inFlight until the connection has
// taken it. Failures go through fail() or onSocketEnded(), which settle the open tasks. Their
// continuations and the signal slots may delete the stream, so a LifeGuard is checked before
// members are used again.
class KorviOutgoingServerPrivate
{
public:
    struct Queued
    {
        QByteArray data;
        KorviPromise<Korvi::SendResult> promise;
    };
    // Data written to the connection, not yet taken by it: the count of bytes written up to its
    // end.
    struct InFlight
    {
        qint64 end;
        KorviPromise<Korvi::SendResult> promise;
    };

    KorviOutgoingServerPrivate(KorviOutgoingServer *q, const QString &domain);

    void log(KorviLogger::MessageType type, const QString &text);
    bool isEncrypted() const;

    void onDnsLookupFinished();
    void handleStart();
    void handleStream(const StreamOpen &header);
    void handleStanza(const QDomElement &element);
    void handleFeatures(const QDomElement &element);
    void handleDialback(const QDomElement &element);
    void onDialbackTimeout();
    void onDeadline();
    void sendDialback();
    void becomeReady();
    // Writes through the socket and counts what was written.
    bool send(const QByteArray &data);
    // Writes ready data, whose task finishes once the connection has taken it.
    KorviTask<Korvi::SendResult> write(const QByteArray &data,
                                       KorviPromise<Korvi::SendResult> promise = {});
    // Finishes the tasks of the data the connection has taken.
    void settleInFlight();
    // False when a task's continuation deleted the stream.
    bool failQueue(const QString &description);
    bool fail(const QString &warning);
    void onSslErrors(const QList<QSslError> &errors);
    void onSocketEnded(const QString &description);

    KorviOutgoingServer *q;
    XmppSocket socket;
    QList<Queued> dataQueue;
    // Sum of the sizes in dataQueue, which queueData() checks against the send limit. It must
    // return to 0 wherever the queue is emptied, or later data would be refused for bytes that no
    // longer wait.
    qint64 queuedBytes = 0;
    // Sorted by rising end, because entries are appended as writtenBytes grows. settleInFlight()
    // relies on this to stop at the first entry not yet taken.
    QList<InFlight> inFlight;
    // Bytes written to the connection.
    qint64 writtenBytes = 0;
    StreamLimits limits;
    QDnsLookup dns;
    QString localDomain;
    // Also selects the purpose of the stream: a non-empty secret means delivery, an empty one
    // leaves verification with verifyId and verifyKey.
    QByteArray secret;
    QString remoteDomain;
    QString verifyId;
    QString verifyKey;
    QTimer *dialbackTimer;
    // From connectToHost() until the stream is ready or its verification answered.
    QTimer *deadline;
    int deadlineSecs = KorviOutgoingServer::DefaultDialbackTimeout;
    bool timedOut = false;
    // The id of the peer's current stream header; the delivery key is derived from it.
    QString remoteStreamId;
    bool ready = false;
    bool unencryptedAllowed = false;
    // The state of the current stream (a new one starts after TLS).
    bool headerReceived = false;
    bool tlsRequested = false;
    // Allows one request for each stream header, and marks that an answer may now be accepted.
    bool dialbackSent = false;
    // The stream has failed or ended: data queued now would wait for nothing.
    bool ended = false;
};

KorviOutgoingServerPrivate::KorviOutgoingServerPrivate(KorviOutgoingServer *q,
                                                       const QString &domain)
    : q(q)
    , socket(q)
    , localDomain(domain)
    , dialbackTimer(new QTimer(q))
    , deadline(new QTimer(q))
{
    dialbackTimer->setInterval(DialbackTimeoutMs);
    dialbackTimer->setSingleShot(true);
    // Has no interval here, since the duration comes from deadlineSecs at each start.
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, q, [this] { onDeadline(); });

    QObject::connect(&socket, &XmppSocket::started, q, [this] { handleStart(); });
    QObject::connect(&socket, &XmppSocket::stanzaReceived, q,
                     [this](const QDomElement &element) { handleStanza(element); });
    QObject::connect(&socket, &XmppSocket::streamReceived, q,
                     [this](const StreamOpen &header) { handleStream(header); });
    QObject::connect(&socket, &XmppSocket::streamClosed, q,
                     [this] { socket.disconnectFromHost(); });
    QObject::connect(&socket, &XmppSocket::disconnected, q, [this] {
        log(KorviLogger::DebugMessage, u"Socket disconnected"_s);
        onSocketEnded(
            u"The connection to %1 ended before the stream was ready"_s.arg(remoteDomain));
    });
    QObject::connect(&socket, &XmppSocket::errorOccurred, q,
                     [this](const QString &text, XmppSocket::ErrorCondition condition) {
                         // Cut off for the send limits: the remote server did not take the data
                         // in time.
                         const auto *error = std::get_if<QAbstractSocket::SocketError>(&condition);
                         // get_if() yields null when the condition holds another kind of error.
                         // The flag is set before onSocketEnded(), so that task continuations and
                         // slots of disconnected() already see it through hasTimedOut().
                         if (error
                             && (*error == QAbstractSocket::SocketResourceError
                                 || *error == QAbstractSocket::SocketTimeoutError)) {
                             timedOut = true;
                         }
                         onSocketEnded(u"The stream to %1 failed: %2"_s.arg(remoteDomain, text));
                     });
    QObject::connect(&socket, &XmppSocket::sslErrorsOccurred, q,
                     [this](const QList<QSslError> &errors) { onSslErrors(errors); });
    QObject::connect(&socket, &XmppSocket::bytesSent, q, [this] { settleInFlight(); });
    QObject::connect(&dns, &QDnsLookup::finished, q, [this] { onDnsLookupFinished(); });
    // The small element limit applies from the start, and becomeReady() raises it once the remote
    // server has accepted this domain.
    socket.setMaximumElementSize(limits.maximumUnauthenticatedElementSize);
    socket.setElementTimeout(limits.elementTimeout);
    socket.setSendQueueLimit(limits.sendQueueLimit);
    socket.setSendTimeout(limits.sendTimeout);
    QObject::connect(dialbackTimer, &QTimer::timeout, q, [this] { onDialbackTimeout(); });
}

void KorviOutgoingServerPrivate::log(KorviLogger::MessageType type, const QString &text)
{
    Q_EMIT q->logMessage(type, text);
}

bool KorviOutgoingServerPrivate::isEncrypted() const
{
    // False as well when there is no internal socket, and during the handshake, so callers treat a
    // half-finished upgrade as unencrypted.
    const auto *ssl = socket.internalSocket();
    return ssl && ssl->isEncrypted();
}

void KorviOutgoingServerPrivate::onDnsLookupFinished()
{
    QString host = remoteDomain;
    quint16 port = DefaultServerPort;
    const auto records = dns.serviceRecords();
    // A successful lookup without records takes the same fallback as a failed one: for
    // example.org, the host example.org on port 5269. Otherwise only the first record is tried,
    // which Qt has already ordered by priority and weight.
    if (dns.error() == QDnsLookup::NoError && !records.isEmpty()) {
        host = records.first().target();
        port = records.first().port();
    } else {
        log(KorviLogger::WarningMessage,
            u"Lookup for domain %1 failed: %2"_s.arg(dns.name(), dns.errorString()));
    }
    // The certificate must name the domain, wherever the record points.
    socket.internalSocket()->setPeerVerifyName(remoteDomain);
    socket.connectToHost(ServerAddress {ServerAddress::Tcp, host, port});
}

void KorviOutgoingServerPrivate::handleStart()
{
    // Everything learned on the previous stream is dropped, above all the stream id: a key derived
    // from the id sent before TLS would not match the new stream.
    headerReceived = false;
    tlsRequested = false;
    dialbackSent = false;
    remoteStreamId.clear();
    send(serializeXml(ServerStreamOpen {localDomain, remoteDomain, {}}));
    // A peer that stays silent gets as long for its header as for its features.
    dialbackTimer->start();
}

// The new header brings the id that the delivery key depends on, so a request may be sent again.
// The restarted timer now waits for the features.
void KorviOutgoingServerPrivate::handleStream(const StreamOpen &header)
{
    headerReceived = true;
    remoteStreamId = header.id;
    dialbackSent = false;
    dialbackTimer->start();
}

void KorviOutgoingServerPrivate::handleStanza(const QDomElement &element)
{
    if (element.isNull()) {
        return;
    }
    if (KorviStreamFeatures::isStreamFeatures(element)) {
        handleFeatures(element);
    } else if (StarttlsProceed::fromDom(element)) {
        // The go-ahead counts only as the answer to a STARTTLS request on a stream still in the
        // clear. An unrequested or repeated one is dropped instead of starting a second handshake.
        if (!tlsRequested || isEncrypted()) {
            return;
        }
        log(KorviLogger::DebugMessage, u"Starting encryption"_s);
        // Whatever came in the clear after the go-ahead must not pass for encrypted data.
        socket.resetStream();
        socket.internalSocket()->startClientEncryption();
    } else if (KorviDialback::isDialback(element)) {
        handleDialback(element);
    }
}

void KorviOutgoingServerPrivate::handleFeatures(const QDomElement &element)
{
    KorviStreamFeatures features;
    features.parse(element);
    if (!isEncrypted()) {
        const auto tls = features.tlsMode();
        // Without SSL support a stream that requires TLS cannot go on. If TLS is merely optional,
        // control falls through to sendDialback(), which then decides whether an unencrypted
        // stream is allowed.
        if (!QSslSocket::supportsSsl() && tls == KorviStreamFeatures::Required) {
            fail(u"Disconnecting as TLS is required, but SSL support is not available"_s);
            return;
        }
        // TLS is used even when the peer only offers it. The dialback timer keeps running from the
        // peer's header, so it also covers the go-ahead and the handshake; onDialbackTimeout()
        // recognises this case by tlsRequested.
        if (QSslSocket::supportsSsl() && tls != KorviStreamFeatures::Disabled) {
            tlsRequested = true;
            send(serializeXml(StarttlsRequest {}));
            return;
        }
    }
    // Stopped because the features have arrived, and the wait for the dialback answer is left to
    // the deadline timer.
    dialbackTimer->stop();
    sendDialback();
}

void KorviOutgoingServerPrivate::handleDialback(const QDomElement &element)
{
    KorviDialback dialback;
    dialback.parse(element);
    // Answers come only to requests of this stream, and a result answer only from the domain
    // the request went to.
    const bool expected = dialbackSent
        && (dialback.command() == KorviDialback::Result ? !secret.isEmpty() : secret.isEmpty());
    if (!expected || dialback.from().isEmpty() || dialback.to() != localDomain
        || dialback.type().isEmpty()
        || (dialback.command() == KorviDialback::Result && dialback.from() != remoteDomain)) {
        log(KorviLogger::WarningMessage, u"Invalid dialback response received"_s);
        return;
    }
    // The verification is complete whatever the answer says, so the deadline stops and the type is
    // left to the receiver to judge. The signal comes last because a slot may delete the stream.
    if (dialback.command() == KorviDialback::Verify) {
        deadline->stop();
        Q_EMIT q->dialbackResponseReceived(dialback);
        return;
    }
    if (dialback.type() == u"valid") {
        becomeReady();
        return;
    }
    fail(u"Dialback of %1 to %2 failed: its server answered '%3'"_s.arg(localDomain, remoteDomain,
                                                                        dialback.type()));
}

// Fires when a step took longer than DialbackTimeoutMs, and tells the steps apart by the flags.
// The header is checked first because nothing else can be expected without it.
void KorviOutgoingServerPrivate::onDialbackTimeout()
{
    if (!headerReceived) {
        fail(u"No stream header from %1 in time"_s.arg(remoteDomain));
    } else if (tlsRequested && !isEncrypted()) {
        fail(u"TLS negotiation with %1 did not finish in time"_s.arg(remoteDomain));
    } else {
        // A peer that sends no features (an old server) gets the request anyway.
        sendDialback();
    }
}

void KorviOutgoingServerPrivate::onDeadline()
{
    // A timeout already waiting in the event loop must not fail a stream that has become ready or
    // has ended in the meantime.
    if (ready || ended) {
        return;
    }
    timedOut = true;
    dns.abort();
    // A stream still looking up or connecting reports no end of its own.
    const bool connected = socket.isConnected();
    if (!fail(u"The server of %1 did not accept the stream within %2 seconds"_s.arg(
            remoteDomain, QString::number(deadlineSecs)))) {
        return;
    }
    if (!connected) {
        Q_EMIT q->disconnected();
    }
}

void KorviOutgoingServerPrivate::sendDialback()
{
    const bool delivery = !secret.isEmpty();
    const bool verification = !verifyId.isEmpty() && !verifyKey.isEmpty();
    // Features may arrive after the timeout has already sent the request, or arrive twice; the
    // request still goes out once. A stream with neither a secret nor a complete id and key pair
    // sends nothing.
    if (dialbackSent || (!delivery && !verification)) {
        return;
    }
    // Checked before any key is derived or written, so neither kind of key leaves in the clear
    // unless that was explicitly allowed.
    if (!isEncrypted() && !unencryptedAllowed) {
        fail(u"Disconnecting from %1 as TLS is required, but the stream is not encrypted"_s.arg(
            remoteDomain));
        return;
    }
    KorviDialback dialback;
    dialback.setFrom(localDomain);
    dialback.setTo(remoteDomain);
    // Delivery wins when both purposes are set, which matches the choice handleDialback() makes
    // when the answer arrives.
    if (delivery) {
        if (remoteStreamId.isEmpty()) {
            fail(u"No stream id from %1 to derive a dialback key from"_s.arg(remoteDomain));
            return;
        }
        log(KorviLogger::DebugMessage, u"Sending dialback result to %1"_s.arg(remoteDomain));
        dialback.setCommand(KorviDialback::Result);
        dialback.setKey(dialbackKey(secret, remoteDomain, localDomain, remoteStreamId));
    } else {
        log(KorviLogger::DebugMessage, u"Sending dialback verify to %1"_s.arg(remoteDomain));
        dialback.setCommand(KorviDialback::Verify);
        dialback.setId(verifyId);
        dialback.setKey(verifyKey);
    }
    dialbackSent = true;
    q->sendPacket(dialback);
}

void KorviOutgoingServerPrivate::becomeReady()
{
    // A repeated "valid" would otherwise emit connected() a second time.
    if (ready) {
        return;
    }
    log(KorviLogger::InformationMessage,
        u"Outgoing server stream to %1 is ready"_s.arg(remoteDomain));
    ready = true;
    deadline->stop();
    // The remote server has accepted this domain: its elements may be as large as a client's.
    socket.setMaximumElementSize(limits.maximumElementSize);
    // Written in order; a task fails here only when its write did, the others finish once the
    // connection has taken them.
    const LifeGuard alive(q);
    // Moved to a local list because finishing a failed write can run a continuation that queues
    // more data or deletes the stream, either of which would disturb a loop over the member.
    auto queue = std::exchange(dataQueue, {});
    queuedBytes = 0;
    for (auto &entry : queue) {
        write(entry.data, std::move(entry.promise));
        if (!alive) {
            return;
        }
    }
    Q_EMIT q->connected();
}

bool KorviOutgoingServerPrivate::send(const QByteArray &data)
{
    // A failed write is not counted. Stream headers, packets and raw data all pass through here,
    // because bytesToWrite() includes them too; leaving them out would make settleInFlight()
    // finish tasks later than it should.
    if (!socket.sendData(data)) {
        return false;
    }
    writtenBytes += data.size();
    return true;
}

KorviTask<Korvi::SendResult>
KorviOutgoingServerPrivate::write(const QByteArray &data, KorviPromise<Korvi::SendResult> promise)
{
    // Fetched first, since the promise is finished or moved away below.
    auto task = promise.task();
    if (!send(data)) {
        // A stream cut off for its send limits reports its end from the event loop.
        timedOut = timedOut || socket.sendLimitReached();
        promise.finish(KorviError {u"Could not write to the stream to %1"_s.arg(remoteDomain),
                                   Korvi::SendError::SocketWriteError});
        return task;
    }
    // The end includes this data. If 400 bytes were written before and this piece has 300, its end
    // is 700 and its task waits until 700 bytes have been taken.
    inFlight.append({writtenBytes, std::move(promise)});
    return task;
}

void KorviOutgoingServerPrivate::settleInFlight()
{
    // What the connection has taken; bytes still waiting are counted after encryption, which
    // makes them seem a little more than they are, never less.
    const auto taken = writtenBytes - socket.bytesToWrite();
    const LifeGuard alive(q);
    // With 1000 bytes written and 300 still waiting, 700 are taken: entries ending at 400 and 700
    // finish, one ending at 1000 stays.
    while (!inFlight.isEmpty() && inFlight.constFirst().end <= taken) {
        // The entry leaves the list before its promise finishes, because the continuation may
        // write more data, which appends to the same list, or delete the stream.
        auto promise = std::move(inFlight.first().promise);
        inFlight.removeFirst();
        promise.finish(Korvi::SendSuccess {});
        if (!alive) {
            return;
        }
    }
}

bool KorviOutgoingServerPrivate::failQueue(const QString &description)
{
    // Taken first: a finished task may queue more, which then finds the stream ended.
    auto written = std::exchange(inFlight, {});
    auto queue = std::exchange(dataQueue, {});
    queuedBytes = 0;
    // A continuation may delete this stream: the rest still fails, from the local lists alone.
    const LifeGuard alive(q);
    // Written data fails before queued data, so tasks finish in the order in which their data was
    // handed over.
    for (auto &entry : written) {
        entry.promise.finish(KorviError {description, Korvi::SendError::Disconnected});
    }
    for (auto &entry : queue) {
        entry.promise.finish(KorviError {description, Korvi::SendError::Disconnected});
    }
    return alive.alive();
}

// Gives the stream up: marks it ended, fails the open tasks, then closes the socket. The mark
// comes first so that a continuation calling queueData() is refused at once. False means the
// stream was deleted on the way, and the caller must return without using a member.
bool KorviOutgoingServerPrivate::fail(const QString &warning)
{
    log(KorviLogger::WarningMessage, warning);
    ended = true;
    if (!failQueue(warning)) {
        return false;
    }
    const LifeGuard alive(q);
    socket.disconnectFromHost();
    return alive.alive();
}

void KorviOutgoingServerPrivate::onSslErrors(const QList<QSslError> &errors)
{
    log(KorviLogger::WarningMessage, u"SSL errors"_s);
    for (const auto &error : errors) {
        log(KorviLogger::WarningMessage, error.errorString());
    }
}

// Common end for a closed connection and a socket error. It may run twice for one failure; the
// second run finds both lists empty but still emits disconnected().
void KorviOutgoingServerPrivate::onSocketEnded(const QString &description)
{
    dialbackTimer->stop();
    deadline->stop();
    ended = true;
    if (!failQueue(description)) {
        return;
    }
    Q_EMIT q->disconnected();
}

// KorviOutgoingServer

KorviOutgoingServer::KorviOutgoingServer(const QString &domain, QObject *parent)
    : KorviLoggable(parent)
    , d(std::make_unique<KorviOutgoingServerPrivate>(this, domain))
{ }

KorviOutgoingServer::~KorviOutgoingServer()
{
    // Runs while the private object still exists, so that every task left open finishes with an
    // error instead of staying pending.
    d->failQueue(u"The stream to %1 was deleted before it was ready"_s.arg(d->remoteDomain));
}

bool KorviOutgoingServer::isConnected() const
{
    return d->socket.isConnected() && d->ready;
}

void KorviOutgoingServer::setDialbackSecret(const QByteArray &secret)
{
    // Needed before the request goes out, and to be left alone until the answer has come:
    // handleDialback() looks at the secret again to decide which kind of answer to accept.
    d->secret = secret;
}

void KorviOutgoingServer::setDialbackTimeout(int secs)
{
    // Negative values count as 0, which stops a running deadline. If none is running, the value is
    // used by the next connectToHost().
    d->deadlineSecs = std::max(secs, 0);
    if (d->deadline->isActive()) {
        d->deadline->stop();
        if (d->deadlineSecs > 0) {
            d->deadline->start(std::chrono::seconds(d->deadlineSecs));
        }
    }
}

int KorviOutgoingServer::dialbackTimeout() const
{
    return d->deadlineSecs;
}

bool KorviOutgoingServer::hasTimedOut() const
{
    return d->timedOut;
}

void KorviOutgoingServer::setVerify(const QString &id, const QString &key)
{
    // Both values must be non-empty and the dialback secret empty for the stream to send a
    // verification request.
    d->verifyId = id;
    d->verifyKey = key;
}

QString KorviOutgoingServer::remoteDomain() const
{
    return d->remoteDomain;
}

bool KorviOutgoingServer::isUnencryptedStreamAllowed() const
{
    return d->unencryptedAllowed;
}

void KorviOutgoingServer::setUnencryptedStreamAllowed(bool allowed)
{
    d->unencryptedAllowed = allowed;
}

QList<QSslCertificate> KorviOutgoingServer::caCertificates() const
{
    return d->socket.internalSocket()->sslConfiguration().caCertificates();
}

void KorviOutgoingServer::setCaCertificates(const QList<QSslCertificate> &certificates)
{
    auto *ssl = d->socket.internalSocket();
    // sslConfiguration() returns a copy, so the changed one has to be set again to take effect.
    auto configuration = ssl->sslConfiguration();
    configuration.setCaCertificates(certificates);
    ssl->setSslConfiguration(configuration);
}

bool KorviOutgoingServer::sendPacket(const KorviNonza &packet)
{
    return d->send(serializeXml(packet));
}

bool KorviOutgoingServer::sendData(const QByteArray &data)
{
    return d->send(data);
}

void KorviOutgoingServer::disconnectFromHost()
{
    // Does not settle open tasks itself; they fail in onSocketEnded() when the socket reports its
    // end.
    d->socket.disconnectFromHost();
}

KorviTask<Korvi::SendResult> KorviOutgoingServer::queueData(const QByteArray &data)
{
    if (d->ready && d->socket.isConnected()) {
        return d->write(data);
    }
    if (d->ended) {
        return makeReadyTask(Korvi::SendResult(KorviError {
            u"The stream to %1 has ended"_s.arg(d->remoteDomain), Korvi::SendError::Disconnected}));
    }
    const auto limit = d->limits.sendQueueLimit;
    // With a limit of 100 and 60 bytes queued, 40 more fit and 50 more are refused. An empty queue
    // takes one piece of whatever size, so a single piece above the limit can still be sent. A
    // limit of 0 switches the check off.
    if (limit > 0 && d->queuedBytes + data.size() > limit && !d->dataQueue.isEmpty()) {
        // The stream is not at fault while it waits for the remote server: only what does not
        // fit is refused.
        return makeReadyTask(Korvi::SendResult(KorviError {
            u"More than %1 bytes wait for the stream to %2"_s.arg(QString::number(limit),
                                                                  d->remoteDomain),
            Korvi::SendError::Disconnected}));
    }
    d->queuedBytes += data.size();
    d->dataQueue.append({data, {}});
    // The task belongs to the promise stored in the queue, which travels with the data through
    // becomeReady() and write(), so the caller's task stays valid across the change.
    return d->dataQueue.last().promise.task();
}

void KorviOutgoingServer::setSendQueueLimit(qint64 bytes)
{
    d->limits.sendQueueLimit = std::max<qint64>(bytes, 0);
    d->socket.setSendQueueLimit(d->limits.sendQueueLimit);
}

qint64 KorviOutgoingServer::sendQueueLimit() const
{
    return d->limits.sendQueueLimit;
}

void KorviOutgoingServer::setSendTimeout(int secs)
{
    d->limits.sendTimeout = std::max(secs, 0);
    d->socket.setSendTimeout(d->limits.sendTimeout);
}

int KorviOutgoingServer::sendTimeout() const
{
    return d->limits.sendTimeout;
}

void KorviOutgoingServer::setMaximumUnverifiedElementSize(qint64 size)
{
    d->limits.maximumUnauthenticatedElementSize = std::max<qint64>(size, 1);
    // Once the stream is ready the larger limit is in force, and passing this one on would shrink
    // it again.
    if (!d->ready) {
        d->socket.setMaximumElementSize(d->limits.maximumUnauthenticatedElementSize);
    }
}

qint64 KorviOutgoingServer::maximumUnverifiedElementSize() const
{
    return d->limits.maximumUnauthenticatedElementSize;
}

void KorviOutgoingServer::setMaximumElementSize(qint64 size)
{
    d->limits.maximumElementSize = std::max<qint64>(size, 1);
    // Before that the value is only stored, and becomeReady() applies it.
    if (d->ready) {
        d->socket.setMaximumElementSize(d->limits.maximumElementSize);
    }
}

qint64 KorviOutgoingServer::maximumElementSize() const
{
    return d->limits.maximumElementSize;
}

void KorviOutgoingServer::setElementTimeout(int secs)
{
    d->limits.elementTimeout = std::max(secs, 0);
    d->socket.setElementTimeout(d->limits.elementTimeout);
}

int KorviOutgoingServer::elementTimeout() const
{
    return d->limits.elementTimeout;
}

void KorviOutgoingServer::connectToHost(const QString &domain)
{
    // Set before the lookup, because the port fallback, the certificate name, the request and the
    // messages all read it.
    d->remoteDomain = domain;
    // Started before the lookup so that its duration counts too. A stream that is ready or has
    // ended has nothing left to wait for.
    if (d->deadlineSecs > 0 && !d->ready && !d->ended) {
        d->deadline->start(std::chrono::seconds(d->deadlineSecs));
    }
    d->log(KorviLogger::DebugMessage, u"Looking up server for domain %1"_s.arg(domain));
    // For example.org this asks for _xmpp-server._tcp.example.org. The lookup is asynchronous, and
    // onDnsLookupFinished() continues from its result.
    d->dns.setName(SrvPrefix.toString() + domain);
    d->dns.setType(QDnsLookup::SRV);
    d->dns.lookup();
}
