// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvihttpuploadmanager.h"

#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korvihttpuploadservices_p.h"
#include "korviutils_p.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProperty>

using namespace Qt::Literals::StringLiterals;

std::optional<quint64> Korvi::Private::uploadSizeLimit(const std::optional<KorviDataForm> &uploadForm)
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
    void forget(const std::shared_ptr<KorviHttpUpload> &upload)
    {
        running.removeOne(upload);
    }

    KorviHttpUploadManager *q;
    QNetworkAccessManager *netManager;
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
    auto *self = this;
    if (upload->d->cancelled) {
        upload->d->reportFinished();
        self->forget(upload);
        co_return;
    }
    if (auto *error = std::get_if<KorviError>(&slotResult)) {
        upload->d->fail(std::move(*error));
        self->forget(upload);
        co_return;
    }
    const auto &slot = std::get<KorviHttpUploadSlotIq>(slotResult);
    if (slot.getUrl().scheme() != u"https" || slot.putUrl().scheme() != u"https") {
        upload->d->fail(KorviError {
            u"The server replied with an insecure non-https url. This is forbidden by XEP-0363."_s,
            {}});
        self->forget(upload);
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

    QNetworkRequest request(slot.putUrl());
    if (mimeType.isValid()) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, mimeType.name());
    }
    // With the length known, Qt streams the device instead of reading it whole to measure it.
    request.setHeader(QNetworkRequest::ContentLengthHeader, size);
    const auto headers = slot.putHeaders();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    }

    auto *reply = netManager->put(request, data.get());
    data.release()->setParent(reply);
    upload->d->reply = reply;

    // The handlers live with the reply, which may outlive the manager when the network access
    // manager is not its own: each keeps the upload alive until the reply is gone.
    const QPointer<KorviHttpUploadManager> manager = q;
    const auto forgetUpload = [manager, upload] {
        if (manager) {
            manager->d->forget(upload);
        }
    };
    QObject::connect(reply, &QNetworkReply::finished, reply, [forgetUpload, upload, reply, size] {
        if (reply->error() == QNetworkReply::NoError && !upload->d->finished) {
            // The last progress report of Qt need not bring the final figures.
            upload->d->setProgress(size, size);
            upload->d->reportFinished();
            forgetUpload();
        }
        reply->deleteLater();
    });
    QObject::connect(reply, &QNetworkReply::errorOccurred, reply,
                     [forgetUpload, upload, reply](QNetworkReply::NetworkError code) {
                         upload->d->fail(KorviError {reply->errorString(), code});
                         forgetUpload();
                         reply->deleteLater();
                     });
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                     [upload](qint64 sent, qint64 total) {
                         if (upload->d->finished || (total <= 0 && upload->d->bytesTotal != 0)) {
                             return;
                         }
                         upload->d->setProgress(quint64(std::max<qint64>(sent, 0)),
                                                quint64(std::max<qint64>(total, 0)));
                     });
}

KorviHttpUploadManager::KorviHttpUploadManager()
    : d(std::make_unique<KorviHttpUploadManagerPrivate>(this, new QNetworkAccessManager(this)))
{ }

KorviHttpUploadManager::KorviHttpUploadManager(QNetworkAccessManager *netManager)
    : d(std::make_unique<KorviHttpUploadManagerPrivate>(this, netManager))
{ }

KorviHttpUploadManager::~KorviHttpUploadManager()
{
    d->servicesNotifier = {};
    d->supportNotifier = {};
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
        upload->d->fail(KorviError::fromFileDevice(*file));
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
    using namespace Korvi::Private;
    const auto services = d->services.value();
    const bool hasService
        = !uploadServiceJid.isEmpty() || (support() == Support::Supported && !services.isEmpty());
    if (auto refusal = slotRequestRefusal(hasService, client())) {
        return makeReadyTask(SlotResult(std::move(*refusal)));
    }
    return sendSlotRequest(
        client(),
        slotRequest(uploadServiceJid.isEmpty() ? services.first().jid() : uploadServiceJid,
                    fileName, fileSize, mimeType));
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
    d->servicesNotifier = d->services.addNotifier([this] { Q_EMIT servicesChanged(); });
    d->supportNotifier = d->support.addNotifier([this] { Q_EMIT supportChanged(); });
}

void KorviHttpUploadManager::onUnregistered(KorviClient *)
{
    d->servicesNotifier = {};
    d->supportNotifier = {};
    d->services.setValue({});
    d->support.setValue(Support::Unknown);
    d->watch.reset();
}
