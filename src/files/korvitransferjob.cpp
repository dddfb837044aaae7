// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvitransferjob.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvilifeguard_p.h"
#include "korviorderlyclose_p.h"
#include "korvipartfile_p.h"
#include "korvisocks.h"
#include "korvitransferjob_p.h"
#include "korviutils.h"

#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QProcess>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using namespace Korvi::Private;

namespace Korvi::Private {

// Runs one SOCKS5 bytestream file transfer up to its final signals. The incoming job tries the
// offered stream hosts one after another, tells the peer which one worked, stores the data and
// checks it; the outgoing job connects to the proxy, asks for activation and feeds the socket as
// it drains. Both end in terminate, which enters FinishedState at once and leaves the signals to a
// queued finishTermination. The hash below names the stream to the SOCKS5 server: both ends must
// join session id, requester and target in this order, or their connections do not match.
QString streamHash(const QString &sid, const QString &requesterJid, const QString &targetJid)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData((sid + requesterJid + targetJid).toUtf8());
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace Korvi::Private

namespace {

QString hostText(const KorviByteStreamIq::StreamHost &host)
{
    return u"%1 (%2 %3)"_s.arg(host.jid(), host.host(), QString::number(host.port()));
}

// Whether the stream host is one that the client learned from its own server's proxy itself,
// whatever resource the offer gives its JID.
bool isOwnProxy(const KorviByteStreamIq::StreamHost &host,
                const QList<KorviByteStreamIq::StreamHost> &ownProxies)
{
    // Only the bare JID is compared, while address text and port must be equal too. A peer that
    // merely names the proxy's JID with another address therefore does not gain the exception for
    // loopback.
    const auto bareJid = KorviUtils::jidToBareJid(host.jid());
    return std::any_of(ownProxies.cbegin(), ownProxies.cend(), [&](const auto &proxy) {
        return !proxy.host().isEmpty() && KorviUtils::jidToBareJid(proxy.jid()) == bareJid
            && proxy.host() == host.host() && proxy.port() == host.port();
    });
}

// Why an address of a stream host offered by a peer is not connected to, or nothing when it may
// be. The target connects wherever the offer points, so an offer must not aim it at the host's own
// services or its local network; only the own server's proxy may sit on loopback.
std::optional<QString> addressRefusal(QHostAddress address, bool ownProxy)
{
    bool isIpv4 = false;
    const auto ipv4 = address.toIPv4Address(&isIpv4);
    if (isIpv4 && address.protocol() == QAbstractSocket::IPv6Protocol) {
        address = QHostAddress(ipv4);
    }
    if (address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::AnyIPv6)) {
        return u"an unspecified address"_s;
    }
    if (address.isMulticast() || address.isBroadcast()) {
        return u"a multicast or broadcast address"_s;
    }
    // The one check that the own proxy is excused from; the refusals above hold for it as well.
    if ((address.isLoopback() || address.isLinkLocal()) && !ownProxy) {
        return u"a loopback or link-local address of a host that is not the own server's proxy"_s;
    }
    return std::nullopt;
}

// Why a stream host is not tried at all. A host name is resolved first and each of its addresses
// is checked then.
std::optional<QString> refusal(const KorviByteStreamIq::StreamHost &host, bool ownProxy)
{
    if (host.port() == 0) {
        return u"port 0"_s;
    }
    if (host.host().isEmpty()) {
        return u"no address"_s;
    }
    QHostAddress address;
    // Fails for a host name, which is no refusal: tryNextStreamHost checks the addresses after the
    // lookup.
    if (!address.setAddress(host.host())) {
        return std::nullopt;
    }
    return addressRefusal(address, ownProxy);
}

// Keeps fractions for the log: 1500 ms gives "1.5" and 30000 ms gives "30".
QString seconds(std::chrono::milliseconds duration)
{
    return QString::number(std::chrono::duration<double>(duration).count());
}

} // namespace

KorviTransferJobPrivate::KorviTransferJobPrivate(KorviTransferJob *q)
    : q(q)
{ }

KorviTransferJobPrivate::~KorviTransferJobPrivate() = default;

// Creates the single-shot timer on first use and returns the same one afterwards, so the reason of
// the first call stays. The caller's pointer is assigned before the lambda copies it. The "%1" is
// filled at expiry with the interval then in force. As a child of the job, the timer is found and
// stopped by terminate.
QTimer *KorviTransferJobPrivate::timer(QTimer *&timer, const QString &reason)
{
    if (!timer) {
        timer = new QTimer(q);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, q, [this, timer, reason] {
            Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                                 reason.arg(seconds(timer->intervalAsDuration())));
            q->terminate(KorviTransferJob::TimeoutError);
        });
    }
    return timer;
}

// Swaps the stall limit for the request limit, since no data can move while an answer is
// outstanding. The id stays pending even when the configured limit is 0 or less; then neither
// timer runs until answerArrived.
void KorviTransferJobPrivate::awaitAnswer(const QString &id)
{
    pendingIqId = id;
    if (stallTimer) {
        stallTimer->stop();
    }
    const auto deadline = client ? client->configuration().iqRequestTimeout() : 0ms;
    if (state == KorviTransferJob::FinishedState || deadline <= 0ms) {
        if (requestTimer) {
            requestTimer->stop();
        }
        return;
    }
    timer(requestTimer, u"The peer did not answer within %1 seconds"_s)->start(deadline);
}

// The id has to be cleared before moved(), which does nothing while a request is pending.
void KorviTransferJobPrivate::answerArrived()
{
    pendingIqId.clear();
    if (requestTimer) {
        requestTimer->stop();
    }
    moved();
}

// Restarts the stall limit from zero. It counts only in StartState and TransferState, so an offer
// that waits for the user's decision never runs into it, and a limit of 0 or less switches it off.
void KorviTransferJobPrivate::moved()
{
    const bool running
        = state == KorviTransferJob::StartState || state == KorviTransferJob::TransferState;
    if (!running || !pendingIqId.isEmpty() || stallTimeout <= 0ms) {
        return;
    }
    timer(stallTimer, u"The transfer made no progress for %1 seconds"_s)->start(stallTimeout);
}

KorviTransferJob::KorviTransferJob(const QString &jid, Direction direction, KorviClient *client,
                                   QObject *parent)
    : KorviLoggable(parent)
    , d(std::make_unique<KorviTransferJobPrivate>(this))
{
    // May be null; the code below tests it before using it.
    d->client = client;
    d->direction = direction;
    d->jid = jid;
}

KorviTransferJob::~KorviTransferJob() = default;

KorviTransferJob::Direction KorviTransferJob::direction() const
{
    return d->direction;
}

KorviTransferJob::Error KorviTransferJob::error() const
{
    return d->error;
}

QString KorviTransferJob::jid() const
{
    return d->jid;
}

QUrl KorviTransferJob::localFileUrl() const
{
    return d->localFileUrl;
}

void KorviTransferJob::setLocalFileUrl(const QUrl &localFileUrl)
{
    if (localFileUrl != d->localFileUrl) {
        d->localFileUrl = localFileUrl;
        Q_EMIT localFileUrlChanged(localFileUrl);
    }
}

KorviTransferJob::Method KorviTransferJob::method() const
{
    return d->method;
}

QString KorviTransferJob::sid() const
{
    return d->sid;
}

KorviTransferJob::State KorviTransferJob::state() const
{
    return d->state;
}

KorviTransferFileInfo KorviTransferJob::fileInfo() const
{
    return d->fileInfo;
}

QDateTime KorviTransferJob::fileDate() const
{
    return d->fileInfo.date();
}

QByteArray KorviTransferJob::fileHash() const
{
    return d->fileInfo.hash();
}

QString KorviTransferJob::fileName() const
{
    return d->fileInfo.name();
}

qint64 KorviTransferJob::fileSize() const
{
    return d->fileInfo.size();
}

// The average since TransferState was entered, not a momentary rate: 5000 bytes after 2000 ms give
// 2500 bytes per second. The test for elapsed time avoids a division by zero in the first
// millisecond.
qint64 KorviTransferJob::speed() const
{
    if (d->state != TransferState || !d->transferTimer.isValid()) {
        return 0;
    }
    const auto elapsed = d->transferTimer.elapsed();
    return elapsed > 0 ? qint64(double(d->done) * 1000.0 / double(elapsed)) : 0;
}

void KorviTransferJob::abort()
{
    terminate(AbortError);
}

void KorviTransferJob::accept(const QString &filePath)
{
    // Ignored unless an incoming offer is still open. The device test also catches a second accept
    // from a slot of localFileUrlChanged, when the state has not changed yet.
    if (d->direction != IncomingDirection || d->state != OfferState || d->device) {
        return;
    }
    // Written beside the path and moved there once complete.
    auto partFile = std::make_unique<PartFile>(filePath);
    auto file = partFile->open();
    if (!file) {
        Q_EMIT logMessage(KorviLogger::WarningMessage, u"Could not write to %1"_s.arg(filePath));
        // Neither the device nor the part file is stored in the job yet, so terminate has nothing
        // to close or discard here.
        terminate(AbortError);
        return;
    }
    // The job's own file: flushed and closed when the job ends, before finished() reports it.
    file->setParent(this);
    // From here the parent deletes the file; ownsDevice records that the job may also close it,
    // unlike a device passed in by the application.
    d->device = file.release();
    d->ownsDevice = true;
    d->partFile = std::move(partFile);
    // A slot of localFileUrlChanged may delete the job, so members are touched again only after
    // this check.
    const LifeGuard alive(this);
    setLocalFileUrl(QUrl::fromLocalFile(filePath));
    if (!alive) {
        return;
    }
    setState(StartState);
}

void KorviTransferJob::accept(QIODevice *output)
{
    if (d->direction != IncomingDirection || d->state != OfferState || d->device) {
        return;
    }
    // The device stays the caller's: ownsDevice remains false and the job never closes it. It must
    // be open for writing when data arrives, otherwise targetLost ends the job.
    d->device = output;
    setState(StartState);
}

// The single way to end a job. The first call wins and later ones return, so an error raised
// during the cleanup cannot replace the first reason. Signals are left to finishTermination
// through the event loop, because callers are often inside a socket or device signal.
void KorviTransferJob::terminate(Error error)
{
    if (d->state == FinishedState) {
        return;
    }
    d->error = error;
    // Set before anything is closed: closing can emit signals whose handlers check for
    // FinishedState.
    d->state = FinishedState;
    // Closed before the part file is discarded or reported, so that the job no longer holds it
    // open.
    if (d->device && d->ownsDevice) {
        d->device->close();
    }
    // A received file that did not end well leaves nothing at its path.
    if (d->partFile && error != NoError) {
        d->partFile->discard();
    }
    if (d->closing) {
        // Disconnected first, so that a late result of the closing phase does not call terminate
        // again.
        d->closing->disconnect(this);
        d->closing->deleteLater();
    }
    if (d->socket) {
        d->socket->disconnect(this);
        // Hands over what is still buffered as far as the system takes it at once; nothing waits
        // for the rest.
        d->socket->flush();
        d->socket->close();
        d->socket->deleteLater();
    }
    // Attempts at stream hosts end with the job.
    const auto clients = findChildren<KorviSocksClient *>(Qt::FindDirectChildrenOnly);
    for (auto *client : clients) {
        client->disconnect(this);
        client->abort();
        client->deleteLater();
    }
    const auto timers = findChildren<QTimer *>(Qt::FindDirectChildrenOnly);
    for (auto *timer : timers) {
        // Stops the request and stall timers as well as the limit of a stream host attempt, since
        // they are direct children of the job.
        timer->stop();
    }
    QMetaObject::invokeMethod(this, &KorviTransferJob::finishTermination, Qt::QueuedConnection);
}

void KorviTransferJob::finishTermination()
{
    // The application may delete the job from any of these slots.
    const LifeGuard alive(this);
    // The order is stateChanged, then error if there was one, then finished; a listener of
    // finished can rely on the other two having come before.
    Q_EMIT stateChanged(d->state);
    if (!alive) {
        return;
    }
    if (d->error != NoError) {
        Q_EMIT error(d->error);
        if (!alive) {
            return;
        }
    }
    Q_EMIT finished();
}

void KorviTransferJob::setState(State state)
{
    if (d->state == state) {
        return;
    }
    d->state = state;
    if (state == TransferState) {
        d->transferTimer.start();
    }
    // Done before the signal because a slot may delete the job; nothing after the emit touches a
    // member. Callers that go on afterwards need their own LifeGuard.
    d->moved();
    Q_EMIT stateChanged(state);
}

KorviTransferIncomingJob::KorviTransferIncomingJob(const QString &jid, KorviClient *client,
                                                   QObject *parent)
    : KorviTransferJob(jid, IncomingDirection, client, parent)
{ }

// Takes one offer per job and returns false for a further one. True only says that the offer was
// taken: if no host is usable, the peer already has its error answer and the job has ended.
bool KorviTransferIncomingJob::useStreamHosts(const KorviByteStreamIq &offer,
                                              const QList<KorviByteStreamIq::StreamHost> &ownProxies)
{
    if (m_hostsReceived) {
        return false;
    }
    m_hostsReceived = true;
    m_ownProxies = ownProxies;
    const auto hosts = offer.streamHosts();
    if (hosts.size() > MaximumTriedStreamHosts) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"Trying only the first %1 of %2 offered stream hosts"_s.arg(
                              QString::number(MaximumTriedStreamHosts),
                              QString::number(hosts.size())));
    }
    m_remainingHosts.clear();
    // The limit applies before the refusals. If it were 3 and the second host were refused, two
    // hosts would be tried and the fourth would not move up.
    for (const auto &host : hosts.first(std::min(hosts.size(), MaximumTriedStreamHosts))) {
        if (const auto reason = refusal(host, isOwnProxy(host, m_ownProxies))) {
            Q_EMIT logMessage(KorviLogger::WarningMessage,
                              u"Skipping streamhost %1: %2"_s.arg(hostText(host), *reason));
            continue;
        }
        m_remainingHosts.append(host);
    }
    // Kept because the answer, success or error, goes out much later, when the offer itself is
    // gone.
    m_hostsOfferId = offer.id();
    m_hostsOfferFrom = offer.from();
    tryNextStreamHost();
    return true;
}

// Starts one attempt. An attempt is open exactly as long as m_connectTimer is set, and whoever
// ends it clears the timer before the next call.
void KorviTransferIncomingJob::tryNextStreamHost()
{
    if (d->state == FinishedState) {
        return;
    }
    if (m_remainingHosts.isEmpty()) {
        // The offer still needs an answer when no host worked: item-not-found tells the peer that
        // none could be reached.
        KorviByteStreamIq response;
        response.setType(KorviIq::Error);
        response.setId(m_hostsOfferId);
        response.setTo(m_hostsOfferFrom);
        KorviStanza::Error error(KorviStanza::Error::Cancel, KorviStanza::Error::ItemNotFound);
        error.setCode(404);
        response.setError(error);
        if (d->client) {
            d->client->send(std::move(response));
        }
        terminate(ProtocolError);
        return;
    }
    m_currentHost = m_remainingHosts.takeFirst();
    d->moved();
    // The attempt's limit covers resolving a host name too.
    m_connectTimer = new QTimer(this);
    m_connectTimer->setSingleShot(true);
    m_connectTimer->setInterval(StreamHostTimeoutMs);
    connect(m_connectTimer, &QTimer::timeout, this,
            &KorviTransferIncomingJob::candidateDisconnected);
    m_connectTimer->start();

    if (!QHostAddress(m_currentHost.host()).isNull()) {
        connectToStreamHost(m_currentHost.host());
        return;
    }
    // Connected by the address checked here, so that a second lookup cannot answer otherwise.
    m_lookupId = QHostInfo::lookupHost(m_currentHost.host(), this, [this](const QHostInfo &info) {
        // No longer a running lookup, so candidateDisconnected must not try to abort it.
        m_lookupId = -1;
        if (d->state == FinishedState || !m_connectTimer) {
            return;
        }
        const bool ownProxy = isOwnProxy(m_currentHost, m_ownProxies);
        // Stays in place only when the address list is empty, as the loop overwrites it with the
        // result of each check.
        std::optional<QString> reason = u"the name does not resolve"_s;
        const auto addresses = info.addresses();
        for (const auto &address : addresses) {
            reason = addressRefusal(address, ownProxy);
            if (reason) {
                reason = u"%1 resolves to %2"_s.arg(m_currentHost.host(), *reason);
                break;
            }
        }
        if (reason) {
            Q_EMIT logMessage(KorviLogger::WarningMessage,
                              u"Skipping streamhost %1: %2"_s.arg(hostText(m_currentHost), *reason));
            m_connectTimer->deleteLater();
            m_connectTimer = nullptr;
            tryNextStreamHost();
            return;
        }
        // The list is not empty here, or the initial reason would have led to the skip above.
        connectToStreamHost(addresses.first().toString());
    });
}

void KorviTransferIncomingJob::connectToStreamHost(const QString &address)
{
    Q_EMIT logMessage(KorviLogger::InformationMessage,
                      u"Connecting to streamhost: %1"_s.arg(hostText(m_currentHost)));
    const auto ownJid = d->client ? d->client->configuration().jid() : QString();
    // For an incoming file the peer is the requester and this client the target, so the peer's JID
    // comes first.
    const auto hash = streamHash(d->sid, d->jid, ownJid);

    m_currentClient = new KorviSocksClient(address, m_currentHost.port(), this);
    // One failure can emit both this signal and errorOccurred. They share a slot, which ignores
    // the second because the timer is gone by then.
    connect(m_currentClient, &QTcpSocket::disconnected, this,
            &KorviTransferIncomingJob::candidateDisconnected);
    connect(m_currentClient, &QAbstractSocket::errorOccurred, this,
            &KorviTransferIncomingJob::candidateDisconnected);
    connect(m_currentClient, &KorviSocksClient::ready, this,
            &KorviTransferIncomingJob::candidateReady);
    // The hash stands where SOCKS5 expects the destination host, with port 0; the server matches
    // the two ends by it and resolves nothing.
    m_currentClient->connectToHost(hash, 0);
}

// Ends the current attempt after a timeout, an error or a close. A timeout can fall into the
// lookup, before a client exists, so lookup and client are cleaned up separately.
void KorviTransferIncomingJob::candidateDisconnected()
{
    if (!m_connectTimer) {
        return;
    }
    Q_EMIT logMessage(KorviLogger::WarningMessage,
                      u"Failed to connect to streamhost: %1"_s.arg(hostText(m_currentHost)));
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    if (m_currentClient) {
        // Before abort(), which can emit disconnected and would enter this slot again.
        m_currentClient->disconnect(this);
        m_currentClient->abort();
        m_currentClient->deleteLater();
        m_currentClient = nullptr;
    }
    m_connectTimer->deleteLater();
    m_connectTimer = nullptr;
    // Not from inside the socket's own signal.
    QMetaObject::invokeMethod(this, &KorviTransferIncomingJob::tryNextStreamHost,
                              Qt::QueuedConnection);
}

void KorviTransferIncomingJob::candidateReady()
{
    if (!m_currentClient) {
        return;
    }
    Q_EMIT logMessage(KorviLogger::InformationMessage,
                      u"Connected to streamhost: %1"_s.arg(hostText(m_currentHost)));
    // Drops the failure handlers of the attempt: from now on a close means the end of the data,
    // not a host to give up.
    m_currentClient->disconnect(this);
    d->socket = m_currentClient;
    m_currentClient = nullptr;
    // The limit covers the connection only; the stall timer watches the transfer.
    m_connectTimer->deleteLater();
    m_connectTimer = nullptr;
    connect(d->socket, &QTcpSocket::readyRead, this, &KorviTransferIncomingJob::receiveData);
    connect(d->socket, &QTcpSocket::disconnected, this, &KorviTransferIncomingJob::disconnected);

    KorviByteStreamIq response;
    response.setType(KorviIq::Result);
    response.setId(m_hostsOfferId);
    response.setTo(m_hostsOfferFrom);
    response.setSid(d->sid);
    // Names the host that worked, so that the peer knows which one carries the stream.
    response.setStreamHostUsed(m_currentHost.jid());
    if (d->client) {
        d->client->send(std::move(response));
    }
    const LifeGuard alive(this);
    // Must come before receiveData, which reads nothing outside TransferState.
    setState(TransferState);
    if (!alive) {
        return;
    }
    // Data may have arrived right behind the handshake, before readyRead was connected; no new
    // signal would announce it.
    receiveData();
}

void KorviTransferIncomingJob::receiveData()
{
    while (d->state == TransferState && d->socket && d->socket->bytesAvailable() > 0) {
        // storeData emits progress and may lead to the job's deletion, so the loop condition must
        // not be evaluated again without this check.
        const LifeGuard alive(this);
        storeData(d->socket->read(d->blockSize * 4));
        if (!alive) {
            return;
        }
    }
    // With a known size the job ends here without waiting for the sender's close; with size 0 only
    // disconnected can end it.
    if (d->state == TransferState && d->fileInfo.size() > 0 && d->done >= d->fileInfo.size()) {
        verifyAndFinish();
    }
}

// Ends the job itself when the target is gone, closed or not writable, so a caller just returns on
// true.
bool KorviTransferIncomingJob::targetLost()
{
    if (d->device && d->device->isOpen() && d->device->isWritable()) {
        return false;
    }
    Q_EMIT logMessage(KorviLogger::WarningMessage,
                      u"The target device was closed before the end of the data"_s);
    terminate(FileAccessError);
    return true;
}

bool KorviTransferIncomingJob::storeData(const QByteArray &data)
{
    if (d->state == FinishedState || targetLost()) {
        return false;
    }
    const auto size = d->fileInfo.size();
    // Checked before writing. With 1000 bytes announced and 990 stored, a block of 20 would make
    // 1010, so the job fails and none of the 20 is written.
    if (size > 0 && d->done + data.size() > size) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"Received more data than the announced %1 bytes"_s.arg(size));
        terminate(FileCorruptError);
        return false;
    }
    const auto written = d->device->write(data);
    if (written != data.size()) {
        // A full disk or a closed device: what was received is not all in the target.
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"Could not write the received data: %1"_s.arg(d->device->errorString()));
        terminate(FileAccessError);
        return false;
    }
    d->done += written;
    if (!d->fileInfo.hash().isEmpty()) {
        // Fed block by block in order of arrival, so the digest is ready at the end without
        // reading the file again.
        d->dataHash.addData(data);
    }
    d->moved();
    Q_EMIT progress(d->done, size);
    return true;
}

void KorviTransferIncomingJob::disconnected()
{
    // What arrived before the close is still in the socket.
    const LifeGuard alive(this);
    receiveData();
    if (!alive) {
        return;
    }
    if (d->state != FinishedState) {
        // For an unknown size the close is the normal end; for a known one it comes too early
        // here, and the size check reports that.
        verifyAndFinish();
    }
}

// The checks run from cheap to final: size, digest, target, flush and close, then commit. A
// failure on the way calls terminate with an error, which discards the part file, so unchecked
// data does not appear under the accepted path.
void KorviTransferIncomingJob::verifyAndFinish()
{
    if (d->state == FinishedState) {
        return;
    }
    const auto size = d->fileInfo.size();
    if (size > 0 && d->done != size) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"Received %1 of the announced %2 bytes"_s.arg(
                              QString::number(d->done), QString::number(size)));
        terminate(FileCorruptError);
        return;
    }
    if (!d->fileInfo.hash().isEmpty() && d->dataHash.result() != d->fileInfo.hash()) {
        terminate(FileCorruptError);
        return;
    }
    if (targetLost()) {
        return;
    }
    // Complete only once everything is in the target.
    if (auto *file = qobject_cast<QFileDevice *>(d->device.data())) {
        bool stored = file->flush();
        // Closing writes out what is left and can fail as well, so the error is read after it. A
        // file of the application is flushed but left open.
        if (stored && d->ownsDevice) {
            file->close();
            stored = file->error() == QFileDevice::NoError;
        }
        if (!stored) {
            Q_EMIT logMessage(KorviLogger::WarningMessage,
                              u"Could not write the received data: %1"_s.arg(file->errorString()));
            terminate(FileAccessError);
            return;
        }
    }
    // Follows the close, so that the finished file takes its place with its full content.
    if (d->partFile && !d->partFile->commit()) {
        Q_EMIT logMessage(KorviLogger::WarningMessage, d->partFile->errorString());
        terminate(FileAccessError);
        return;
    }
    terminate(NoError);
}

KorviTransferOutgoingJob::KorviTransferOutgoingJob(const QString &jid, KorviClient *client,
                                                   QObject *parent)
    : KorviTransferJob(jid, OutgoingDirection, client, parent)
{ }

// Uses the mirrored order of the incoming side: this client is the requester and the peer the
// target. The socket is stored before it connects, so terminate can close it at any stage.
void KorviTransferOutgoingJob::openProxyConnection()
{
    const auto &proxy = d->proxyStreamHost;
    Q_EMIT logMessage(KorviLogger::InformationMessage,
                      u"Connecting to proxy: %1"_s.arg(hostText(proxy)));
    const auto ownJid = d->client ? d->client->configuration().jid() : QString();
    // The SOCKS5 client's handshake limit covers the connection to the proxy too.
    auto *socksClient = new KorviSocksClient(proxy.host(), proxy.port(), this);
    connect(socksClient, &QTcpSocket::disconnected, this, &KorviTransferOutgoingJob::disconnected);
    connect(socksClient, &QAbstractSocket::errorOccurred, this,
            &KorviTransferOutgoingJob::disconnected);
    connect(socksClient, &KorviSocksClient::ready, this, &KorviTransferOutgoingJob::proxyReady);
    d->socket = socksClient;
    socksClient->connectToHost(streamHash(d->sid, ownJid, d->jid), 0);
}

// The connection to the proxy stands, but the proxy passes data on only after activation. No file
// data is sent here; beginSending does that.
void KorviTransferOutgoingJob::proxyReady()
{
    discardIncoming();
    KorviByteStreamIq request;
    request.setType(KorviIq::Set);
    if (d->client) {
        request.setFrom(d->client->configuration().jid());
    }
    request.setTo(d->proxyStreamHost.jid());
    request.setSid(d->sid);
    request.setActivate(d->jid);
    // Before send, because the request is moved away there and its id could not be read any more.
    d->awaitAnswer(request.id());
    if (d->client) {
        d->client->send(std::move(request));
    }
}

void KorviTransferOutgoingJob::discardIncoming()
{
    if (!d->socket) {
        return;
    }
    // The bytestream carries data one way only; what the receiver writes would pile up unread.
    const auto discard = [socket = d->socket.data()] { socket->skip(socket->bytesAvailable()); };
    connect(d->socket, &QIODevice::readyRead, this, discard);
    // Drops what is buffered already; readyRead announces new bytes only.
    discard();
}

// Records how the source ends, for readBlock to judge later. The signals are not repeated, so this
// has to be connected before the source can finish or close.
void KorviTransferOutgoingJob::watchSource()
{
    if (!d->device) {
        return;
    }
    if (d->device->isSequential()) {
        connect(d->device, &QIODevice::readChannelFinished, this,
                [this] { d->sourceFinished = true; });
    }
    // Closing a process ends its output too: what counts is what came first.
    connect(d->device, &QIODevice::aboutToClose, this, [this] {
        if (!d->sourceFinished) {
            d->sourceClosedEarly = true;
        }
    });
}

void KorviTransferOutgoingJob::wakeOnSourceLoss(std::function<void()> wake)
{
    if (!d->device) {
        return;
    }
    // Queued: while aboutToClose() is emitted the device is still open.
    connect(d->device, &QIODevice::aboutToClose, this, wake, Qt::QueuedConnection);
    connect(d->device, &QObject::destroyed, this, wake, Qt::QueuedConnection);
}

// Sending is driven by signals: bytesWritten makes room in the socket, readyRead brings new source
// data, and the end or loss of the source wakes sendData once more.
void KorviTransferOutgoingJob::beginSending()
{
    if (d->state == FinishedState || !d->socket) {
        return;
    }
    connect(d->socket, &QTcpSocket::bytesWritten, this, &KorviTransferOutgoingJob::sendData);
    if (d->device) {
        connect(d->device, &QIODevice::readyRead, this, &KorviTransferOutgoingJob::sendData);
        // Queued, so that slots connected directly to the same signal, such as the one recording
        // sourceFinished, have run first.
        connect(d->device, &QIODevice::readChannelFinished, this,
                &KorviTransferOutgoingJob::sendData, Qt::QueuedConnection);
        wakeOnSourceLoss([this] { sendData(); });
    }
    const LifeGuard alive(this);
    setState(TransferState);
    if (!alive) {
        return;
    }
    // The first call has to be made by hand, as nothing has been written yet that could cause
    // bytesWritten.
    sendData();
}

bool KorviTransferOutgoingJob::sourceEnded() const
{
    const auto *device = d->device.data();
    if (!device || !device->isOpen()) {
        return true;
    }
    if (!device->isSequential()) {
        return device->atEnd();
    }
    // atEnd() of a process, socket or pipe only says that nothing is buffered now.
    if (device->bytesAvailable() > 0) {
        return false;
    }
    if (d->sourceFinished) {
        return true;
    }
    if (const auto *process = qobject_cast<const QProcess *>(device)) {
        return process->state() == QProcess::NotRunning;
    }
    if (const auto *socket = qobject_cast<const QAbstractSocket *>(device)) {
        return socket->state() == QAbstractSocket::UnconnectedState;
    }
    // Another kind of sequential device gives no sign here; it ends through readChannelFinished or
    // a read of -1.
    return false;
}

KorviTransferOutgoingJob::Read KorviTransferOutgoingJob::readBlock(qint64 limit, QByteArray &block)
{
    const auto size = d->fileInfo.size();
    // The announced size ends the data even when the source holds more.
    if (size > 0 && d->done >= size) {
        return Read::End;
    }
    // The source running dry is a normal end for an unknown size, but a shortfall when a size was
    // announced.
    const auto ended = size > 0 ? Read::Short : Read::End;
    if (!d->device || !d->device->isOpen()) {
        // A sequential source may be closed after the end of its data; anything else was closed
        // (or deleted) by the application before the end.
        if (d->sourceFinished && !d->sourceClosedEarly) {
            return ended;
        }
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"The source device was closed after %1 bytes, before the end of its data"_s
                              .arg(d->done));
        return Read::Failed;
    }
    // Exactly the announced bytes, also from a file that grew.
    const auto wanted = size > 0 ? std::min(limit, size - d->done) : limit;
    // With 10000 bytes announced, 8192 sent and a limit of 4096, 1808 bytes are wanted.
    block.resize(wanted);
    const auto read = d->device->read(block.data(), wanted);
    if (read > 0) {
        block.truncate(read);
        return Read::Block;
    }
    block.clear();
    if (!d->device->isSequential()) {
        // A file has no "nothing yet": 0 bytes mean its end and a negative result is a read error.
        return read < 0 ? Read::Failed : ended;
    }
    // A sequential device reads -1 once its data has ended.
    return read < 0 || sourceEnded() ? ended : Read::Wait;
}

void KorviTransferOutgoingJob::sendData()
{
    if (d->state != TransferState || !d->socket) {
        return;
    }
    const auto size = d->fileInfo.size();
    // At most two blocks wait unwritten in the socket, so a large file is never read at once.
    while (d->socket->bytesToWrite() <= 2 * qint64(d->blockSize)) {
        QByteArray block;
        switch (readBlock(d->blockSize, block)) {
        case Read::Block: {
            d->socket->write(block);
            // Counts bytes handed to the socket, so progress runs ahead of what the receiver has.
            d->done += block.size();
            d->moved();
            const LifeGuard alive(this);
            Q_EMIT progress(d->done, size);
            if (!alive) {
                return;
            }
            // A slot of progress may have aborted the job without deleting it.
            if (d->state != TransferState || !d->socket) {
                return;
            }
            continue;
        }
        case Read::Wait:
            // Nothing to read yet; readyRead or the end of the channel calls this again.
            return;
        case Read::End:
            // Written into the socket is not received: the receiver's orderly close tells.
            if (d->socket->bytesToWrite() == 0) {
                // Reached with an empty socket buffer; until then bytesWritten keeps calling back
                // and readBlock keeps answering End.
                awaitReceiversClose();
            }
            return;
        case Read::Short:
            Q_EMIT logMessage(KorviLogger::WarningMessage,
                              u"The source ended after %1 of the announced %2 bytes"_s.arg(
                                  QString::number(d->done), QString::number(size)));
            terminate(FileAccessError);
            return;
        case Read::Failed:
            terminate(FileAccessError);
            return;
        }
    }
}

// All data has left the socket buffer, and the receiver's close decides the result. The state
// stays TransferState, so a running stall timer also limits this wait.
void KorviTransferOutgoingJob::awaitReceiversClose()
{
    auto *socket = d->socket.data();
    // The close is now expected and must not reach disconnected(), which would report a failure.
    socket->disconnect(this);
    d->socket = nullptr;
    if (d->device) {
        // The source has done its part; closing it from now on must not wake sendData.
        d->device->disconnect(this);
    }
    auto *closing = new OrderlyClose(socket, this);
    d->closing = closing;
    connect(closing, &OrderlyClose::ended, this, [this](bool inOrder, const QString &reason) {
        if (!inOrder) {
            Q_EMIT logMessage(KorviLogger::WarningMessage,
                              u"The receiver did not read the data to its end: %1"_s.arg(reason));
        }
        terminate(inOrder ? NoError : ProtocolError);
    });
    closing->start();
}

void KorviTransferOutgoingJob::disconnected()
{
    // Error and close can both arrive for one failure; the second finds the job finished.
    if (d->state == FinishedState) {
        return;
    }
    // Before everything was in the socket: the receiver cannot have it all.
    Q_EMIT logMessage(KorviLogger::WarningMessage,
                      u"The bytestream closed after %1 bytes were sent"_s.arg(d->done));
    terminate(ProtocolError);
}
