// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvihttpuploadmanager.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korvifileaccess_p.h"
#include "korvilifeguard_p.h"
#include "korvihttpuploadservices_p.h"
#include "korviutils_p.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProperty>
#include <QSslConfiguration>
#include <QTimer>

#include <cstring>
#include <map>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Qt's HTTP thread pulls the body from the thread of the request in pieces of 16 KiB, one piece
// in flight, and asks a file for its size (a stat) at every piece. This device reads its source
// in large blocks and keeps the size it had at the start, so that each piece is a copy from
// memory and the next one is asked for sooner.
class ReadAheadDevice : public QIODevice
{
public:
    static constexpr qint64 BlockSize = 1024 * 1024;

    explicit ReadAheadDevice(std::unique_ptr<QIODevice> source)
        : source(std::move(source))
        , start(this->source->pos())
        , total(std::max<qint64>(this->source->size() - start, 0))
    {
        // Owned here alone, as the reply owned it before.
        this->source->setParent(nullptr);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return total; }
    bool seek(qint64 position) override
    {
        if (!QIODevice::seek(position) || !source->seek(start + position)) {
            return false;
        }
        block.clear();
        offset = 0;
        return true;
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (offset == block.size()) {
            block.resize(BlockSize);
            const auto read = source->read(block.data(), BlockSize);
            if (read < 0) {
                block.clear();
                setErrorString(source->errorString());
                return -1;
            }
            block.truncate(read);
            offset = 0;
            if (read == 0) {
                // A source that ends early ends the body here, as it did when read directly.
                total = pos();
                return 0;
            }
        }
        const auto count = std::min<qint64>(maxSize, block.size() - offset);
        std::memcpy(data, block.constData() + offset, size_t(count));
        offset += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    std::unique_ptr<QIODevice> source;
    qint64 start;
    qint64 total;
    QByteArray block;
    qsizetype offset = 0;
};

} // namespace

std::optional<quint64>
Korvi::Private::uploadSizeLimit(const std::optional<KorviDataForm> &uploadForm)
{
    if (!uploadForm) {
        return std::nullopt;
    }
    const auto value = uploadForm->fieldValue(u"max-file-size");
    if (!value) {
        return std::nullopt;
    }
    return parseInt<quint64>(value->toString());
}

QList<KorviHttpUploadService>
Korvi::Private::httpUploadServices(const QList<KorviDiscoService> &services)
{
    QList<KorviHttpUploadService> uploadServices;
    for (const auto &service : services) {
        KorviHttpUploadService uploadService;
        uploadService.setJid(service.jid);
        uploadService.setSizeLimit(uploadSizeLimit(service.info.dataForm(HttpUploadNs)));
        uploadServices.append(uploadService);
    }
    return uploadServices;
}

std::optional<KorviError> Korvi::Private::slotRequestRefusal(bool hasService,
                                                             const KorviClient *client)
{
    if (!hasService) {
        return KorviError {u"Couldn't request upload slot: No service found."_s, {}};
    }
    if (!client) {
        return KorviError {u"The upload manager is not registered with a client."_s,
                           Korvi::SendError::Disconnected};
    }
    return std::nullopt;
}

KorviHttpUploadRequestIq Korvi::Private::slotRequest(const QString &serviceJid,
                                                     const QString &fileName, qint64 fileSize,
                                                     const QMimeType &mimeType)
{
    KorviHttpUploadRequestIq request;
    request.setTo(serviceJid);
    request.setFileName(fileName);
    request.setSize(fileSize);
    request.setContentType(mimeType);
    return request;
}

KorviTask<std::variant<KorviHttpUploadSlotIq, KorviError>>
Korvi::Private::sendSlotRequest(KorviClient *client, KorviHttpUploadRequestIq request)
{
    auto response = co_await client->sendIq(std::move(request));
    if (auto *error = std::get_if<KorviError>(&response)) {
        co_return std::move(*error);
    }
    KorviHttpUploadSlotIq slot;
    slot.parse(std::get<QDomElement>(response));
    co_return slot;
}

class KorviHttpUploadServicePrivate : public QSharedData
{
public:
    QString jid;
    std::optional<quint64> sizeLimit;
};

KorviHttpUploadService::KorviHttpUploadService()
    : d(new KorviHttpUploadServicePrivate)
{ }

KorviHttpUploadService::KorviHttpUploadService(const KorviHttpUploadService &) = default;
KorviHttpUploadService::KorviHttpUploadService(KorviHttpUploadService &&) noexcept = default;
KorviHttpUploadService::~KorviHttpUploadService() = default;
KorviHttpUploadService &KorviHttpUploadService::operator=(const KorviHttpUploadService &) = default;
KorviHttpUploadService &KorviHttpUploadService::operator=(KorviHttpUploadService &&) noexcept
    = default;

QString KorviHttpUploadService::jid() const
{
    return d->jid;
}

void KorviHttpUploadService::setJid(const QString &jid)
{
    d->jid = jid;
}

std::optional<quint64> KorviHttpUploadService::sizeLimit() const
{
    return d->sizeLimit;
}

void KorviHttpUploadService::setSizeLimit(std::optional<quint64> sizeLimit)
{
    d->sizeLimit = sizeLimit;
}

bool KorviHttpUploadService::operator==(const KorviHttpUploadService &other) const
{
    return d->jid == other.d->jid && d->sizeLimit == other.d->sizeLimit;
}

class KorviHttpUploadPrivate
{
public:
    explicit KorviHttpUploadPrivate(KorviHttpUpload *q)
        : q(q)
    { }

    KorviHttpUpload::Result currentResult() const
    {
        if (error) {
            return *error;
        }
        if (cancelled) {
            return Korvi::Cancelled();
        }
        return getUrl;
    }

    // Finishes once; later calls do nothing.
    void reportFinished()
    {
        if (finished) {
            return;
        }
        finished = true;
        Q_EMIT q->finished(currentResult());
    }
    void fail(KorviError &&failure)
    {
        if (!finished) {
            error = std::move(failure);
            reportFinished();
        }
    }
    // Stores the figures and tells when they changed.
    void setProgress(quint64 sent, quint64 total)
    {
        if (sent != bytesSent || total != bytesTotal) {
            bytesSent = sent;
            bytesTotal = total;
            Q_EMIT q->progressChanged();
        }
    }

    QUrl getUrl;
    std::optional<KorviError> error;
    // Set when the stall limit aborts the PUT: the abort's error then reads as this.
    std::optional<KorviError> stalled;
    quint64 bytesSent = 0;
    quint64 bytesTotal = 0;
    QPointer<QNetworkReply> reply;
    bool finished = false;
    bool cancelled = false;
    KorviHttpUpload *q;
};

KorviHttpUpload::KorviHttpUpload()
    : d(std::make_unique<KorviHttpUploadPrivate>(this))
{ }

KorviHttpUpload::~KorviHttpUpload() = default;

float KorviHttpUpload::progress() const
{
    return Korvi::Private::calculateProgress(qint64(d->bytesSent), qint64(d->bytesTotal));
}

quint64 KorviHttpUpload::bytesSent() const
{
    return d->bytesSent;
}

quint64 KorviHttpUpload::bytesTotal() const
{
    return d->bytesTotal;
}

void KorviHttpUpload::cancel()
{
    d->cancelled = true;
    if (d->reply) {
        d->reply->abort();
    }
}

bool KorviHttpUpload::isFinished() const
{
    return d->finished;
}

std::optional<KorviHttpUpload::Result> KorviHttpUpload::result() const
{
    if (!d->finished) {
        return std::nullopt;
    }
    return d->currentResult();
}

class KorviHttpUploadManagerPrivate
{
public:
    explicit KorviHttpUploadManagerPrivate(KorviHttpUploadManager *q, QNetworkAccessManager *netManager)
        : q(q)
        , netManager(netManager)
    { }

    KorviTask<void> upload(KorviTask<KorviHttpUploadManager::SlotResult> slotTask,
                           std::shared_ptr<KorviHttpUpload> upload, std::unique_ptr<QIODevice> data,
                           QMimeType mimeType, quint64 size);
    void startPut(const std::shared_ptr<KorviHttpUpload> &upload, const KorviHttpUploadSlotIq &slot,
                  std::unique_ptr<QIODevice> data, const QMimeType &mimeType, quint64 size);
    void forget(const std::shared_ptr<KorviHttpUpload> &upload) { running.removeOne(upload); }
    KorviTask<KorviHttpUploadManager::SlotResult> requestSlot(const QString &fileName,
                                                              qint64 fileSize,
                                                              const QMimeType &mimeType,
                                                              const QString &uploadServiceJid);
    // Waits until the support is known, the wait limit passed or the manager goes; true when
    // the manager is still there.
    KorviTask<bool> discovery();
    void endDiscoveryWaits();

    KorviHttpUploadManager *q;
    QNetworkAccessManager *netManager;
    bool ownsNetManager = false;
    // Reply handlers running now, shared with them: a manager deleted from a slot of one leaves
    // its own network access manager (and the reply in its signal) to the event loop.
    std::shared_ptr<int> handlersRunning = std::make_shared<int>(0);
    std::chrono::milliseconds stallTimeout = 30s;
    // Slot requests that wait for the discovery; each is the application's call, ended by the
    // support becoming known, its limit, or the manager's destruction.
    std::map<quint64, KorviPromise<bool>> discoveryWaits;
    quint64 lastDiscoveryWait = 0;
    bool destroying = false;
    // Counts registrations: a change signalled after the manager was unregistered is dropped.
    quint64 registration = 0;
    QProperty<KorviHttpUploadManager::Support> support {KorviHttpUploadManager::Support::Unknown};
    QProperty<QList<KorviHttpUploadService>> services;
    std::optional<KorviDiscoServicesWatch> watch;
    QPropertyNotifier servicesNotifier;
    QPropertyNotifier supportNotifier;
    // Uploads that have not finished, for the manager's destruction. An upload leaves the list
    // when it finishes, so the list holds no more than the application runs at once.
    QList<std::shared_ptr<KorviHttpUpload>> running;
};

KorviTask<void> KorviHttpUploadManagerPrivate::upload(
    KorviTask<KorviHttpUploadManager::SlotResult> slotTask, std::shared_ptr<KorviHttpUpload> upload,
    std::unique_ptr<QIODevice> data, QMimeType mimeType, quint64 size)
{
    slotTask.withContext(q);
    auto slotResult = co_await slotTask;
    // The manager is alive here: a destroyed one drops this coroutine (and the device with it),
    // after finishing the upload with an error itself.
    // The application may delete the manager from the upload's signal: forget it first.
    auto *self = this;
    if (upload->d->cancelled) {
        self->forget(upload);
        upload->d->reportFinished();
        co_return;
    }
    if (auto *error = std::get_if<KorviError>(&slotResult)) {
        self->forget(upload);
        upload->d->fail(std::move(*error));
        co_return;
    }
    const auto &slot = std::get<KorviHttpUploadSlotIq>(slotResult);
    if (slot.getUrl().scheme() != u"https" || slot.putUrl().scheme() != u"https") {
        self->forget(upload);
        upload->d->fail(KorviError {
            u"The server replied with an insecure non-https url. This is forbidden by XEP-0363."_s,
            {}});
        co_return;
    }
    self->startPut(upload, slot, std::move(data), mimeType, size);
}

void KorviHttpUploadManagerPrivate::startPut(const std::shared_ptr<KorviHttpUpload> &upload,
                                             const KorviHttpUploadSlotIq &slot,
                                             std::unique_ptr<QIODevice> data,
                                             const QMimeType &mimeType, quint64 size)
{
    upload->d->getUrl = slot.getUrl();

    auto request = Korvi::Private::HttpUploadAccess::request(q, slot.putUrl());
    if (mimeType.isValid()) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, mimeType.name());
    }
    // With the length known, Qt streams the device instead of reading it whole to measure it.
    request.setHeader(QNetworkRequest::ContentLengthHeader, size);
    // A redirect would take the body and the slot's headers elsewhere: it is an answer as any
    // other that is not 2xx.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    const auto headers = slot.putHeaders();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    }

    // Qt reads a buffer in place already.
    if (!data->isSequential() && !qobject_cast<QBuffer *>(data.get())) {
        data = std::make_unique<ReadAheadDevice>(std::move(data));
    }
    auto *reply = netManager->put(request, data.get());
    data.release()->setParent(reply);
    upload->d->reply = reply;

    // No progress either way for the stall limit ends the upload. The timer is the reply's.
    QTimer *stallTimer = nullptr;
    if (stallTimeout > 0ms) {
        stallTimer = new QTimer(reply);
        stallTimer->setSingleShot(true);
        stallTimer->setInterval(stallTimeout);
        const auto seconds = std::chrono::duration<double>(stallTimeout).count();
        QObject::connect(stallTimer, &QTimer::timeout, reply, [upload, reply, seconds] {
            if (!upload->d->finished) {
                upload->d->stalled
                    = KorviError {u"The upload made no progress for %1 seconds."_s.arg(seconds),
                                  Korvi::TimeoutError()};
                reply->abort();
            }
        });
        stallTimer->start();
    }

    // The handlers live with the reply, which may outlive the manager when the network access
    // manager is not its own: each keeps the upload alive until the reply is gone. The
    // application may delete the manager (and with it its own network access manager) from the
    // upload's signals: the manager is forgotten first and the reply guarded.
    const QPointer<KorviHttpUploadManager> manager = q;
    const auto forgetUpload = [manager, upload] {
        if (manager) {
            manager->d->forget(upload);
        }
    };
    const QPointer<QNetworkReply> guardedReply = reply;
    struct Running
    {
        explicit Running(std::shared_ptr<int> count)
            : count(std::move(count))
        {
            ++*this->count;
        }
        ~Running() { --*count; }
        std::shared_ptr<int> count;
    };
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [forgetUpload, upload, guardedReply, size, running = handlersRunning] {
                         const Running guard(running);
                         const auto error = guardedReply->error();
                         guardedReply->deleteLater();
                         if (error != QNetworkReply::NoError || upload->d->finished) {
                             return;
                         }
                         forgetUpload();
                         // Qt ends a PUT answered with a redirect or an informational status
                         // without an error: the service stored the file only when it says so.
                         const auto status
                             = guardedReply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                         if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
                             upload->d->fail(KorviError {
                                 u"The upload service answered %1 %2."_s.arg(
                                     status.toString(),
                                     guardedReply
                                         ->attribute(QNetworkRequest::HttpReasonPhraseAttribute)
                                         .toString()),
                                 {}});
                             return;
                         }
                         // The last progress report of Qt need not bring the final figures.
                         // The handler holds the upload: a slot may delete the manager only.
                         upload->d->setProgress(size, size);
                         upload->d->reportFinished();
                     });
    QObject::connect(reply, &QNetworkReply::errorOccurred, reply,
                     [forgetUpload, upload, guardedReply,
                      running = handlersRunning](QNetworkReply::NetworkError code) {
                         const Running guard(running);
                         guardedReply->deleteLater();
                         forgetUpload();
                         if (auto stalled = std::exchange(upload->d->stalled, std::nullopt)) {
                             upload->d->fail(std::move(*stalled));
                         } else {
                             upload->d->fail(KorviError {guardedReply->errorString(), code});
                         }
                     });
    const auto progressed = [stallTimer = QPointer<QTimer>(stallTimer)] {
        if (stallTimer) {
            stallTimer->start();
        }
    };
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, progressed);
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                     [upload, progressed, running = handlersRunning](qint64 sent, qint64 total) {
                         const Running guard(running);
                         progressed();
                         if (upload->d->finished || (total <= 0 && upload->d->bytesTotal != 0)) {
                             return;
                         }
                         upload->d->setProgress(quint64(std::max<qint64>(sent, 0)),
                                                quint64(std::max<qint64>(total, 0)));
                     });
}

KorviTask<KorviHttpUploadManager::SlotResult>
KorviHttpUploadManagerPrivate::requestSlot(const QString &fileName, qint64 fileSize,
                                           const QMimeType &mimeType,
                                           const QString &uploadServiceJid)
{
    using namespace Korvi::Private;
    const auto services = this->services.value();
    const bool hasService = !uploadServiceJid.isEmpty()
        || (support.value() == KorviHttpUploadManager::Support::Supported && !services.isEmpty());
    if (auto refusal = slotRequestRefusal(hasService, q->client())) {
        return makeReadyTask(KorviHttpUploadManager::SlotResult(std::move(*refusal)));
    }
    return sendSlotRequest(
        q->client(),
        slotRequest(uploadServiceJid.isEmpty() ? services.first().jid() : uploadServiceJid,
                    fileName, fileSize, mimeType));
}

KorviTask<bool> KorviHttpUploadManagerPrivate::discovery()
{
    const auto id = ++lastDiscoveryWait;
    auto task = discoveryWaits[id].task();
    // As long as the client waits for the answers of the discovery. The timer goes with the
    // manager, which ends every wait when it is destroyed.
    if (const auto limit = q->client()->configuration().iqRequestTimeout(); limit > 0ms) {
        QTimer::singleShot(limit, q, [this, id] {
            if (auto node = discoveryWaits.extract(id)) {
                node.mapped().finish(true);
            }
        });
    }
    return task;
}

void KorviHttpUploadManagerPrivate::endDiscoveryWaits()
{
    // A resumed request may start others, which wait anew only while the support is unknown.
    auto ended = std::exchange(discoveryWaits, {});
    const bool alive = !destroying;
    for (auto &[id, promise] : ended) {
        promise.finish(alive);
    }
}

KorviHttpUploadManager::KorviHttpUploadManager()
    : d(std::make_unique<KorviHttpUploadManagerPrivate>(this, new QNetworkAccessManager(this)))
{
    d->ownsNetManager = true;
}

KorviHttpUploadManager::KorviHttpUploadManager(QNetworkAccessManager *netManager)
    : d(std::make_unique<KorviHttpUploadManagerPrivate>(this, netManager))
{ }

KorviHttpUploadManager::~KorviHttpUploadManager()
{
    d->servicesNotifier = {};
    d->supportNotifier = {};
    d->destroying = true;
    d->endDiscoveryWaits();
    if (d->ownsNetManager && *d->handlersRunning > 0) {
        // Deleted from a slot of a reply's signal: that reply must outlive its signal.
        d->netManager->setParent(nullptr);
        d->netManager->deleteLater();
    }
    // Report first, so that the abort below (and any handler it triggers) finds them finished.
    const auto running = std::exchange(d->running, {});
    for (const auto &upload : running) {
        upload->d->fail(KorviError {u"The upload manager was destroyed."_s, {}});
    }
    for (const auto &upload : running) {
        if (auto reply = upload->d->reply) {
            reply->abort();
        }
    }
}

std::chrono::milliseconds KorviHttpUploadManager::stallTimeout() const
{
    return d->stallTimeout;
}

void KorviHttpUploadManager::setStallTimeout(std::chrono::milliseconds timeout)
{
    d->stallTimeout = timeout;
}

QNetworkRequest Korvi::Private::HttpUploadAccess::request(const KorviHttpUploadManager *manager,
                                                          const QUrl &url)
{
    QNetworkRequest request(url);
    // The application's own network access manager keeps its own TLS settings.
    if (manager->d->ownsNetManager && manager->client()) {
        if (const auto certificates = manager->client()->configuration().caCertificates();
            !certificates.isEmpty()) {
            auto tls = request.sslConfiguration();
            tls.setCaCertificates(certificates);
            request.setSslConfiguration(tls);
        }
    }
    return request;
}

QNetworkAccessManager *
Korvi::Private::HttpUploadAccess::networkManager(const KorviHttpUploadManager *manager)
{
    return manager->d->netManager;
}

QList<KorviHttpUploadService> KorviHttpUploadManager::services() const
{
    return d->services.value();
}

KorviHttpUploadManager::Support KorviHttpUploadManager::support() const
{
    return d->support.value();
}

std::shared_ptr<KorviHttpUpload> KorviHttpUploadManager::uploadFile(std::unique_ptr<QIODevice> data,
                                                                    const QString &filename,
                                                                    const QMimeType &mimeType,
                                                                    qint64 fileSize,
                                                                    const QString &uploadServiceJid)
{
    std::shared_ptr<KorviHttpUpload> upload(new KorviHttpUpload);
    if (!data || !data->isOpen()) {
        upload->d->fail(KorviError {u"Input data device MUST be open."_s, {}});
        return upload;
    }
    if (fileSize < 0) {
        if (data->isSequential()) {
            Q_EMIT logMessage(KorviLogger::WarningMessage,
                              u"No fileSize set and cannot determine size from IO device."_s);
            upload->d->fail(KorviError {u"File size MUST be set for sequential devices."_s, {}});
            return upload;
        }
        fileSize = data->size();
    }
    d->running.append(upload);
    d->upload(requestSlot(filename, fileSize, mimeType, uploadServiceJid), upload, std::move(data),
              mimeType, quint64(fileSize));
    return upload;
}

std::shared_ptr<KorviHttpUpload> KorviHttpUploadManager::uploadFile(const QFileInfo &fileInfo,
                                                                    const QString &filename,
                                                                    const QString &uploadServiceJid)
{
    auto file = std::make_unique<QFile>(fileInfo.absoluteFilePath());
    if (!file->open(QIODevice::ReadOnly)) {
        std::shared_ptr<KorviHttpUpload> upload(new KorviHttpUpload);
        upload->d->fail(Korvi::Private::openError(*file));
        return upload;
    }
    const auto name = filename.isEmpty() ? fileInfo.fileName() : filename;
    const auto type = QMimeDatabase().mimeTypeForFile(fileInfo);
    return uploadFile(std::move(file), name, type, -1, uploadServiceJid);
}

KorviTask<KorviHttpUploadManager::SlotResult>
KorviHttpUploadManager::requestSlot(const QString &fileName, qint64 fileSize,
                                    const QMimeType &mimeType, const QString &uploadServiceJid)
{
    // A disconnected client examines nothing until it connects.
    if (!uploadServiceJid.isEmpty() || support() != Support::Unknown || !client()
        || client()->state() == KorviClient::DisconnectedState) {
        return d->requestSlot(fileName, fileSize, mimeType, uploadServiceJid);
    }
    // Right after login the server's services are still being examined.
    return [](QPointer<KorviHttpUploadManager> manager, KorviTask<bool> discovery, QString fileName,
              qint64 fileSize, QMimeType mimeType) -> KorviTask<SlotResult> {
        const bool alive = co_await discovery;
        if (!alive || !manager) {
            co_return KorviError {u"The upload manager was destroyed."_s, {}};
        }
        co_return co_await manager->d->requestSlot(fileName, fileSize, mimeType, {});
    }(this, d->discovery(), fileName, fileSize, mimeType);
}

KorviTask<KorviHttpUploadManager::SlotResult>
KorviHttpUploadManager::requestSlot(const QFileInfo &file, const QString &uploadServiceJid)
{
    return requestSlot(file, file.fileName(), uploadServiceJid);
}

KorviTask<KorviHttpUploadManager::SlotResult>
KorviHttpUploadManager::requestSlot(const QFileInfo &file, const QString &customFileName,
                                    const QString &uploadServiceJid)
{
    return requestSlot(customFileName, file.size(), QMimeDatabase().mimeTypeForFile(file),
                       uploadServiceJid);
}

void KorviHttpUploadManager::onRegistered(KorviClient *client)
{
    auto *discovery = client->findExtension<KorviDiscoveryManager>();
    if (!discovery) {
        qFatal("KorviHttpUploadManager: Missing required KorviDiscoveryManager: add one to the client before this manager.");
    }
    d->watch = discovery->discoverServices(u"store"_s, u"file"_s, {Korvi::Private::HttpUploadNs.toString()});
    d->services.setBinding([watch = *d->watch] {
        return Korvi::Private::httpUploadServices(watch.services().value());
    });
    d->support.setBinding([watch = *d->watch, this] {
        if (!watch.loaded().value()) {
            return Support::Unknown;
        }
        return d->services.value().isEmpty() ? Support::Unsupported : Support::Supported;
    });
    // The signals come from the event loop, once per change: a manager deleted from their slots
    // must not take its properties away while they notify, and the waiting slot requests go on
    // outside the notification too.
    const auto registration = ++d->registration;
    d->servicesNotifier = d->services.addNotifier([this, registration] {
        QMetaObject::invokeMethod(
            this,
            [this, registration] {
                if (d->registration == registration) {
                    Q_EMIT servicesChanged();
                }
            },
            Qt::QueuedConnection);
    });
    d->supportNotifier = d->support.addNotifier([this, registration] {
        QMetaObject::invokeMethod(
            this,
            [this, registration] {
                if (d->registration != registration) {
                    return;
                }
                // The waiting requests go on first: the application may delete the manager
                // from the signal, and from what a resumed request does.
                const Korvi::Private::LifeGuard alive(this);
                if (d->support.value() != Support::Unknown) {
                    d->endDiscoveryWaits();
                }
                if (!alive) {
                    return;
                }
                Q_EMIT supportChanged();
            },
            Qt::QueuedConnection);
    });
}

void KorviHttpUploadManager::onUnregistered(KorviClient *)
{
    ++d->registration;
    d->servicesNotifier = {};
    d->supportNotifier = {};
    d->services.setValue({});
    d->support.setValue(Support::Unknown);
    d->watch.reset();
    // Without a client they fail at once.
    d->endDiscoveryWaits();
}
