// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvitransferjob.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvisocks.h"
#include "korvitransferjob_p.h"

#include <QFile>
#include <QHostAddress>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace Korvi::Private {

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

// Why a stream host offered by a peer is not tried, or nothing when it may be. The target
// connects wherever the offer points, so an offer must not aim it at the host's own services or
// its local network; a proxy of the own server may sit on loopback.
std::optional<QString> refusal(const KorviByteStreamIq::StreamHost &host, const QString &domain)
{
    if (host.port() == 0) {
        return u"port 0"_s;
    }
    if (host.host().isEmpty()) {
        return u"no address"_s;
    }
    QHostAddress address;
    if (!address.setAddress(host.host())) {
        // A host name; it is resolved when connecting.
        return std::nullopt;
    }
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
    const bool ownServer = !domain.isEmpty()
        && (host.jid() == domain || host.jid().endsWith(u'.' + domain));
    if ((address.isLoopback() || address.isLinkLocal()) && !ownServer) {
        return u"a loopback or link-local address of a host that is not the own server's"_s;
    }
    return std::nullopt;
}

} // namespace

KorviTransferJob::KorviTransferJob(const QString &jid, Direction direction, KorviClient *client,
                                   QObject *parent)
    : KorviLoggable(parent)
    , d(std::make_unique<KorviTransferJobPrivate>())
{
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
    if (d->direction != IncomingDirection || d->state != OfferState || d->device) {
        return;
    }
    auto *file = new QFile(filePath, this);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        Q_EMIT logMessage(KorviLogger::WarningMessage, u"Could not write to %1"_s.arg(filePath));
        delete file;
        terminate(AbortError);
        return;
    }
    d->device = file;
    setLocalFileUrl(QUrl::fromLocalFile(filePath));
    setState(StartState);
}

void KorviTransferJob::accept(QIODevice *output)
{
    if (d->direction != IncomingDirection || d->state != OfferState || d->device) {
        return;
    }
    d->device = output;
    setState(StartState);
}

void KorviTransferJob::terminate(Error error)
{
    if (d->state == FinishedState) {
        return;
    }
    d->error = error;
    d->state = FinishedState;
    if (d->device && d->ownsDevice) {
        d->device->close();
    }
    if (d->socket) {
        d->socket->disconnect(this);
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
        timer->stop();
    }
    QMetaObject::invokeMethod(this, &KorviTransferJob::finishTermination, Qt::QueuedConnection);
}

void KorviTransferJob::finishTermination()
{
    Q_EMIT stateChanged(d->state);
    if (d->error != NoError) {
        Q_EMIT error(d->error);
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
    Q_EMIT stateChanged(state);
}

KorviTransferIncomingJob::KorviTransferIncomingJob(const QString &jid, KorviClient *client,
                                                   QObject *parent)
    : KorviTransferJob(jid, IncomingDirection, client, parent)
{ }

bool KorviTransferIncomingJob::useStreamHosts(const KorviByteStreamIq &offer)
{
    if (m_hostsReceived) {
        return false;
    }
    m_hostsReceived = true;
    const auto domain = d->client ? d->client->configuration().domain() : QString();
    const auto hosts = offer.streamHosts();
    if (hosts.size() > MaximumTriedStreamHosts) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"Trying only the first %1 of %2 offered stream hosts"_s.arg(
                              QString::number(MaximumTriedStreamHosts),
                              QString::number(hosts.size())));
    }
    m_remainingHosts.clear();
    for (const auto &host : hosts.first(std::min(hosts.size(), MaximumTriedStreamHosts))) {
        if (const auto reason = refusal(host, domain)) {
            Q_EMIT logMessage(KorviLogger::WarningMessage,
                              u"Skipping streamhost %1: %2"_s.arg(hostText(host), *reason));
            continue;
        }
        m_remainingHosts.append(host);
    }
    m_hostsOfferId = offer.id();
    m_hostsOfferFrom = offer.from();
    tryNextStreamHost();
    return true;
}

void KorviTransferIncomingJob::tryNextStreamHost()
{
    if (d->state == FinishedState) {
        return;
    }
    if (m_remainingHosts.isEmpty()) {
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
    Q_EMIT logMessage(KorviLogger::InformationMessage,
                      u"Connecting to streamhost: %1"_s.arg(hostText(m_currentHost)));
    const auto ownJid = d->client ? d->client->configuration().jid() : QString();
    const auto hash = streamHash(d->sid, d->jid, ownJid);

    m_currentClient = new KorviSocksClient(m_currentHost.host(), m_currentHost.port(), this);
    connect(m_currentClient, &QTcpSocket::disconnected, this,
            &KorviTransferIncomingJob::candidateDisconnected);
    connect(m_currentClient, &QAbstractSocket::errorOccurred, this,
            &KorviTransferIncomingJob::candidateDisconnected);
    connect(m_currentClient, &KorviSocksClient::ready, this,
            &KorviTransferIncomingJob::candidateReady);
    m_connectTimer = new QTimer(this);
    m_connectTimer->setSingleShot(true);
    m_connectTimer->setInterval(StreamHostTimeoutMs);
    connect(m_connectTimer, &QTimer::timeout, this,
            &KorviTransferIncomingJob::candidateDisconnected);
    m_connectTimer->start();
    m_currentClient->connectToHost(hash, 0);
}

void KorviTransferIncomingJob::candidateDisconnected()
{
    if (!m_currentClient) {
        return;
    }
    Q_EMIT logMessage(KorviLogger::WarningMessage,
                      u"Failed to connect to streamhost: %1"_s.arg(hostText(m_currentHost)));
    m_currentClient->disconnect(this);
    m_currentClient->abort();
    m_currentClient->deleteLater();
    m_currentClient = nullptr;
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
    setState(TransferState);
    m_currentClient->disconnect(this);
    d->socket = m_currentClient;
    m_currentClient = nullptr;
    m_connectTimer->deleteLater();
    m_connectTimer = nullptr;
    connect(d->socket, &QTcpSocket::readyRead, this, &KorviTransferIncomingJob::receiveData);
    connect(d->socket, &QTcpSocket::disconnected, this, &KorviTransferIncomingJob::disconnected);

    KorviByteStreamIq response;
    response.setType(KorviIq::Result);
    response.setId(m_hostsOfferId);
    response.setTo(m_hostsOfferFrom);
    response.setSid(d->sid);
    response.setStreamHostUsed(m_currentHost.jid());
    if (d->client) {
        d->client->send(std::move(response));
    }
    receiveData();
}

void KorviTransferIncomingJob::receiveData()
{
    if (d->state != TransferState || !d->socket) {
        return;
    }
    while (d->state == TransferState && d->socket && d->socket->bytesAvailable() > 0) {
        storeData(d->socket->read(d->blockSize * 4));
    }
    if (d->state == TransferState && d->fileInfo.size() > 0 && d->done >= d->fileInfo.size()) {
        verifyAndFinish();
    }
}

bool KorviTransferIncomingJob::storeData(const QByteArray &data)
{
    if (d->state == FinishedState || !d->device || !d->device->isWritable()) {
        return false;
    }
    const auto size = d->fileInfo.size();
    if (size > 0 && d->done + data.size() > size) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"Received more data than the announced %1 bytes"_s.arg(size));
        terminate(FileCorruptError);
        return false;
    }
    const auto written = d->device->write(data);
    if (written < 0) {
        return false;
    }
    d->done += written;
    if (!d->fileInfo.hash().isEmpty()) {
        d->dataHash.addData(data);
    }
    Q_EMIT progress(d->done, size);
    return true;
}

void KorviTransferIncomingJob::disconnected()
{
    if (d->state != FinishedState) {
        verifyAndFinish();
    }
}

void KorviTransferIncomingJob::verifyAndFinish()
{
    const auto size = d->fileInfo.size();
    if (size > 0 && d->done != size) {
        terminate(FileCorruptError);
    } else if (!d->fileInfo.hash().isEmpty() && d->dataHash.result() != d->fileInfo.hash()) {
        terminate(FileCorruptError);
    } else {
        terminate(NoError);
    }
}

KorviTransferOutgoingJob::KorviTransferOutgoingJob(const QString &jid, KorviClient *client,
                                                   QObject *parent)
    : KorviTransferJob(jid, OutgoingDirection, client, parent)
{ }

void KorviTransferOutgoingJob::openProxyConnection()
{
    const auto &proxy = d->proxyStreamHost;
    Q_EMIT logMessage(KorviLogger::InformationMessage,
                      u"Connecting to proxy: %1"_s.arg(hostText(proxy)));
    const auto ownJid = d->client ? d->client->configuration().jid() : QString();
    auto *socksClient = new KorviSocksClient(proxy.host(), proxy.port(), this);
    connect(socksClient, &QTcpSocket::disconnected, this, &KorviTransferOutgoingJob::disconnected);
    connect(socksClient, &QAbstractSocket::errorOccurred, this,
            &KorviTransferOutgoingJob::disconnected);
    connect(socksClient, &KorviSocksClient::ready, this, &KorviTransferOutgoingJob::proxyReady);
    d->socket = socksClient;
    socksClient->connectToHost(streamHash(d->sid, ownJid, d->jid), 0);
}

void KorviTransferOutgoingJob::proxyReady()
{
    KorviByteStreamIq request;
    request.setType(KorviIq::Set);
    if (d->client) {
        request.setFrom(d->client->configuration().jid());
    }
    request.setTo(d->proxyStreamHost.jid());
    request.setSid(d->sid);
    request.setActivate(d->jid);
    d->pendingIqId = request.id();
    if (d->client) {
        d->client->send(std::move(request));
    }
}

void KorviTransferOutgoingJob::beginSending()
{
    if (d->state == FinishedState || !d->socket || !d->device) {
        return;
    }
    d->streamReady = true;
    setState(TransferState);
    connect(d->socket, &QTcpSocket::bytesWritten, this, &KorviTransferOutgoingJob::sendData);
    connect(d->device, &QIODevice::readyRead, this, &KorviTransferOutgoingJob::sendData);
    sendData();
}

bool KorviTransferOutgoingJob::deviceAtEnd() const
{
    return !d->device || !d->device->isOpen() || d->device->atEnd();
}

void KorviTransferOutgoingJob::sendData()
{
    if (d->state != TransferState || !d->socket || !d->device) {
        return;
    }
    const auto size = d->fileInfo.size();
    // At most two blocks wait unwritten in the socket, so a large file is never read at once.
    while (d->socket->bytesToWrite() <= 2 * qint64(d->blockSize)) {
        const bool complete = size > 0 ? d->done >= size : deviceAtEnd();
        if (complete) {
            if (d->socket->bytesToWrite() == 0) {
                terminate(NoError);
            }
            return;
        }
        QByteArray block(d->blockSize, Qt::Uninitialized);
        const auto read = d->device->read(block.data(), block.size());
        if (read < 0) {
            terminate(FileAccessError);
            return;
        }
        block.truncate(read);
        if (block.isEmpty()) {
            if (!d->device->isOpen() || (!d->device->isSequential() && d->device->atEnd())) {
                // A device that ends before the announced size.
                if (size > 0) {
                    terminate(FileAccessError);
                    return;
                }
                continue;
            }
            // A sequential device without data now; its readyRead comes back.
            return;
        }
        d->socket->write(block);
        d->done += block.size();
        Q_EMIT progress(d->done, size);
    }
}

void KorviTransferOutgoingJob::disconnected()
{
    if (d->state == FinishedState) {
        return;
    }
    const auto size = d->fileInfo.size();
    const bool complete = size > 0 ? d->done == size : deviceAtEnd();
    terminate(d->streamReady && complete ? NoError : ProtocolError);
}
