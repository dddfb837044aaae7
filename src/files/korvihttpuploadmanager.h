// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvierror.h"
#include "korvihttpuploadiq.h"
#include "korvitask.h"

#include <QList>
#include <QMimeType>
#include <QObject>
#include <QSharedDataPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

class QFileInfo;
class QIODevice;
class QNetworkAccessManager;
class KorviHttpUploadManagerPrivate;
class KorviHttpUploadPrivate;
class KorviHttpUploadServicePrivate;
namespace Korvi::Private {
struct HttpUploadAccess;
}

// An HTTP upload service (XEP-0363) of the own server.
class KORVICORE_EXPORT KorviHttpUploadService
{
public:
    KorviHttpUploadService();
    KorviHttpUploadService(const KorviHttpUploadService &);
    KorviHttpUploadService(KorviHttpUploadService &&) noexcept;
    ~KorviHttpUploadService();
    KorviHttpUploadService &operator=(const KorviHttpUploadService &);
    KorviHttpUploadService &operator=(KorviHttpUploadService &&) noexcept;

    // The address of the service.
    QString jid() const;
    void setJid(const QString &jid);

    // The largest file in bytes the service takes, when it announced one.
    std::optional<quint64> sizeLimit() const;
    void setSizeLimit(std::optional<quint64> sizeLimit);

    bool operator==(const KorviHttpUploadService &other) const;

private:
    QSharedDataPointer<KorviHttpUploadServicePrivate> d;
};

// One upload of KorviHttpUploadManager: its progress and, once finished, its outcome. `finished`
// is emitted exactly once; an upload refused at once is finished when uploadFile() returns (check
// isFinished() after the call).
class KORVICORE_EXPORT KorviHttpUpload : public QObject
{
    Q_OBJECT
    Q_PROPERTY(float progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(quint64 bytesSent READ bytesSent NOTIFY progressChanged)
    Q_PROPERTY(quint64 bytesTotal READ bytesTotal NOTIFY progressChanged)

public:
    // The GET URL of the uploaded file, a cancellation during the slot request, or the error (a
    // cancellation during the PUT is the network error of the abort).
    using Result = std::variant<QUrl, Korvi::Cancelled, KorviError>;

    ~KorviHttpUpload() override;

    // From 0 to 1; 1 once the PUT has succeeded.
    float progress() const;
    quint64 bytesSent() const;
    quint64 bytesTotal() const;

    // Stops the upload: while the slot is requested, it finishes as cancelled when the answer
    // arrives; while the file is sent, the request is aborted.
    void cancel();

    bool isFinished() const;
    // Nothing while the upload runs.
    std::optional<Result> result() const;

Q_SIGNALS:
    void progressChanged();
    void finished(const KorviHttpUpload::Result &result);

private:
    KorviHttpUpload();

    friend class KorviHttpUploadManager;
    friend class KorviHttpUploadManagerPrivate;
    std::unique_ptr<KorviHttpUploadPrivate> d;
};

// HTTP file upload (XEP-0363): finds the upload services of the own server, asks them for slots
// and uploads files with an HTTP PUT over https. The outcome of an upload is the GET URL under
// which the file can be shared.
//
// Add it to the client after a KorviDiscoveryManager. The PUT is streamed from the device: the
// whole file is never held in memory. With the manager's own network access manager, TLS
// certificates are checked against the CA certificates of the client's configuration when it
// names any (as the XMPP connection does), else against Qt's default TLS configuration; a
// network access manager of the application keeps its own TLS settings.
//
// The manager may be deleted at any time, also from a slot of its or an upload's signals.
class KORVICORE_EXPORT KorviHttpUploadManager : public KorviClientExtension
{
    Q_OBJECT
    Q_PROPERTY(QList<KorviHttpUploadService> services READ services NOTIFY servicesChanged)
    Q_PROPERTY(Support support READ support NOTIFY supportChanged)

public:
    enum class Support {
        // The server's services have not been examined yet, or the manager is not registered.
        Unknown,
        // None of the server's services is an upload service.
        Unsupported,
        // At least one upload service was found.
        Supported,
    };
    Q_ENUM(Support)

    using SlotResult = std::variant<KorviHttpUploadSlotIq, KorviError>;

    // With a network access manager of its own.
    KorviHttpUploadManager();
    // With the given network access manager, which must outlive the upload manager.
    explicit KorviHttpUploadManager(QNetworkAccessManager *netManager);
    // Uploads still running, and slot requests waiting for the discovery, finish with the
    // error "The upload manager was destroyed.".
    ~KorviHttpUploadManager() override;

    // A PUT that sends and receives nothing for this long is aborted, and the upload finishes
    // with an error (Korvi::TimeoutError). 30 s by default; 0 sets no limit. Applies to PUTs
    // started afterwards.
    std::chrono::milliseconds stallTimeout() const;
    void setStallTimeout(std::chrono::milliseconds timeout);

    // The upload services of the own server, in the order they were found. Readable in property
    // bindings.
    QList<KorviHttpUploadService> services() const;
    Support support() const;

    // Uploads the open device as `filename`. A negative size means the device's size, which
    // sequential devices cannot tell; an empty service means the first service found. The
    // device belongs to the upload from now on.
    std::shared_ptr<KorviHttpUpload> uploadFile(std::unique_ptr<QIODevice> data,
                                                const QString &filename, const QMimeType &mimeType,
                                                qint64 fileSize = -1,
                                                const QString &uploadServiceJid = {});
    // Uploads a local file, under its own name when `filename` is empty.
    std::shared_ptr<KorviHttpUpload> uploadFile(const QFileInfo &fileInfo,
                                                const QString &filename = {},
                                                const QString &uploadServiceJid = {});

    // Asks a service for a slot (the first service found when none is given). The slot is not
    // checked; the errors of the service (file too large, ...) are in the stanza error. Without
    // a service given, while the server's services are still being examined (support is
    // Unknown and the client connecting or connected, as right after login), the request waits
    // for them, at most the client's IQ deadline (KorviConfiguration::iqRequestTimeout()).
    KorviTask<SlotResult> requestSlot(const QString &fileName, qint64 fileSize,
                                      const QMimeType &mimeType,
                                      const QString &uploadServiceJid = {});
    // For a local file, under its own name.
    KorviTask<SlotResult> requestSlot(const QFileInfo &file, const QString &uploadServiceJid = {});
    // For a local file, under the given name (sent as it is, also when empty).
    KorviTask<SlotResult> requestSlot(const QFileInfo &file, const QString &customFileName,
                                      const QString &uploadServiceJid);

Q_SIGNALS:
    // Each change of services() or support() is signalled once, from the event loop right
    // after the change (not during the property update, so that a slot may delete the manager).
    void servicesChanged();
    void supportChanged();

protected:
    // Needs a KorviDiscoveryManager on the client: without one the program stops.
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    friend class KorviHttpUploadManagerPrivate;
    friend struct Korvi::Private::HttpUploadAccess;
    std::unique_ptr<KorviHttpUploadManagerPrivate> d;
};
