// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvihttpfilesharingprovider.h"

#include "korvidownloadtarget_p.h"
#include "korvifilemetadata.h"
#include "korvihttpfilesource.h"
#include "korvihttpuploadmanager.h"
#include "korvihttpuploadservices_p.h"
#include "korviutils.h"

#include <QMimeDatabase>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

using namespace Qt::Literals::StringLiterals;

// Moves shared files over HTTP: a download streams a GET reply into the device the caller gives,
// and an upload is handed to the upload manager and its result translated. downloadFile checks the
// source, the URL scheme and the needed manager before it sends a request; after that, handlers on
// the reply share one state object, which reports the outcome once. uploadFile wraps the manager's
// upload in a handle and forwards its signals. A refusal made here goes through the callback
// before the call returns an empty pointer.
class KorviHttpFileSharingProviderPrivate
{
public:
    // Transfers that need one that is gone fail.
    QPointer<KorviHttpUploadManager> uploadManager;
    QPointer<QNetworkAccessManager> networkManager;
    // True when the application passed a manager. It is kept apart from the pointer because a
    // destroyed manager leaves the QPointer null, which would otherwise look like none given and
    // send downloads through the upload manager.
    bool ownNetworkManager = false;
};

namespace {

// Shared by the reply's handlers and the caller's handle. The handlers hold it as long as the
// reply exists, so a caller that drops the handle does not stop the download.
struct DownloadState : KorviFileSharingProvider::Download
{
    std::unique_ptr<QIODevice> target;
    std::function<void(KorviFileSharingProvider::DownloadResult)> reportFinished;
    std::optional<KorviError> error;
    QNetworkReply *reply = nullptr;
    // The bytes the target took.
    qint64 received = 0;
    // Set by report before the callback runs; from then on the handlers report nothing more and
    // cancel leaves the reply alone.
    bool finished = false;
    bool cancelled = false;

    void cancel() override
    {
        // After report the reply is due for deletion and the pointer may dangle, so a late cancel
        // must not touch it.
        if (!cancelled && !finished) {
            cancelled = true;
            reply->abort();
        }
    }

    void report(KorviFileSharingProvider::DownloadResult result)
    {
        // A file holds everything only once it is flushed and closed without error.
        if (target && target->isOpen()) {
            // An error or a cancellation keeps its own result; a failed close replaces only a
            // success.
            if (auto failure = Korvi::Private::closeTarget(*target);
                failure && std::holds_alternative<Korvi::Success>(result)) {
                result = std::move(*failure);
            }
        }
        finished = true;
        // Deletion is deferred, since report runs inside a signal of this very reply.
        reply->deleteLater();
        reportFinished(std::move(result));
    }

    // Why a reply that ended without a network error is no download of the whole file: a status
    // other than 2xx, or fewer (or more) bytes than its length says.
    std::optional<KorviError> incomplete() const
    {
        const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A reply without an HTTP status passes this test, as 200 to 299 do, while 304, for
        // example, ends as an error.
        if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
            return KorviError {u"The server answered the download with %1 %2."_s.arg(
                                   status.toString(),
                                   reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute)
                                       .toString()),
                               {}};
        }
        // A compressed body, which Qt unpacks, has another length than the bytes it gives.
        const auto encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
        const auto length = reply->header(QNetworkRequest::ContentLengthHeader);
        // With a length of 1000 and 900 bytes written, the error says 900 of 1000. Without a
        // length there is nothing to compare, and the download counts as complete.
        if (length.isValid() && (encoding.isEmpty() || encoding == "identity")
            && length.toLongLong() != received) {
            return KorviError {u"The download ended after %1 of %2 bytes."_s.arg(
                                   QString::number(received), length.toString()),
                               {}};
        }
        return std::nullopt;
    }
};

struct UploadState : KorviFileSharingProvider::Upload
{
    std::shared_ptr<KorviHttpUpload> upload;

    void cancel() override { upload->cancel(); }
};

// The URL is wrapped in the source type that downloadFile expects, so an upload's result can serve
// as a download's source. What is neither a URL nor a cancellation must be an error, as std::get
// throws otherwise.
KorviFileSharingProvider::UploadResult toUploadResult(const KorviHttpUpload::Result &result)
{
    if (const auto *url = std::get_if<QUrl>(&result)) {
        return std::any(KorviHttpFileSource(*url));
    }
    if (std::holds_alternative<Korvi::Cancelled>(result)) {
        return Korvi::Cancelled();
    }
    return std::get<KorviError>(result);
}

} // namespace

KorviHttpFileSharingProvider::KorviHttpFileSharingProvider(KorviHttpUploadManager *uploadManager,
                                                           QNetworkAccessManager *networkManager)
    : d(std::make_unique<KorviHttpFileSharingProviderPrivate>(KorviHttpFileSharingProviderPrivate {
        uploadManager, networkManager, networkManager != nullptr}))
{ }

// Defaulted here, where the private class is complete, as the unique_ptr needs to delete it.
KorviHttpFileSharingProvider::~KorviHttpFileSharingProvider() = default;

std::shared_ptr<KorviFileSharingProvider::Download>
KorviHttpFileSharingProvider::downloadFile(const std::any &source, std::unique_ptr<QIODevice> target,
                                           std::function<void(quint64, quint64)> reportProgress,
                                           std::function<void(DownloadResult)> reportFinished)
{
    // The pointer form gives null instead of throwing and matches the exact type only: a bare QUrl
    // is refused.
    const auto *httpSource = std::any_cast<KorviHttpFileSource>(&source);
    if (!httpSource) {
        reportFinished(KorviError {
            u"KorviHttpFileSharingProvider::downloadFile can only handle KorviHttpFileSource."_s, {}});
        return {};
    }
    // Anything but the web would let a remote share read local data (file:, qrc:) into the target.
    const auto url = httpSource->url();
    const auto scheme = url.scheme().toLower();
    // An empty URL, as a source element without a target gives, has no scheme and is refused here
    // too.
    if (scheme != u"https" && scheme != u"http") {
        reportFinished(KorviError {u"Unsupported URL scheme: %1"_s.arg(url.scheme()), {}});
        return {};
    }

    // Only the manager that would serve this download is checked: with one from the application,
    // the upload manager may be null.
    if (d->ownNetworkManager ? !d->networkManager : !d->uploadManager) {
        reportFinished(KorviError {d->ownNetworkManager
                                       ? u"The network access manager of the provider is gone."_s
                                       : u"The HTTP upload manager of the provider is gone."_s,
                                   {}});
        return {};
    }

    auto state = std::make_shared<DownloadState>();
    state->target = std::move(target);
    state->reportFinished = std::move(reportFinished);
    // Without a network access manager of the application, the upload manager's, which trusts
    // what the client trusts.
    auto *reply = d->ownNetworkManager
        ? d->networkManager->get(QNetworkRequest(url))
        : Korvi::Private::HttpUploadAccess::networkManager(d->uploadManager)
              ->get(Korvi::Private::HttpUploadAccess::request(d->uploadManager, url));
    state->reply = reply;

    // Writes each piece as it comes. A short write keeps the device's error for the finished
    // handler and counts what was taken: of 4096 bytes with 1000 written, received grows by 1000,
    // and a result of -1 adds nothing.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [state] {
        const auto data = state->reply->readAll();
        const auto written = state->target->write(data);
        if (written != data.size()) {
            state->error = KorviError::fromIoDevice(*state->target);
        }
        state->received += std::max<qint64>(written, 0);
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [state, reportProgress](qint64 received, qint64 total) {
                         if (!state->finished) {
                             reportProgress(quint64(received), quint64(total));
                         }
                     });
    // Qt emits this before finished, so a network failure is reported here and the finished
    // handler then returns early.
    QObject::connect(reply, &QNetworkReply::errorOccurred, reply, [state] {
        if (!state->finished) {
            state->report(KorviError::fromNetworkReply(*state->reply));
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [state] {
        if (state->finished) {
            return;
        }
        // A failed write comes first: it also leaves received short of the length, and incomplete
        // would then blame the transfer instead of the target.
        if (state->error) {
            state->report(*state->error);
        } else if (state->cancelled) {
            state->report(Korvi::Cancelled());
        } else if (auto incomplete = state->incomplete()) {
            state->report(std::move(*incomplete));
        } else {
            state->report(Korvi::Success());
        }
    });
    return state;
}

std::shared_ptr<KorviFileSharingProvider::Upload>
KorviHttpFileSharingProvider::uploadFile(std::unique_ptr<QIODevice> data, const KorviFileMetadata &info,
                                         std::function<void(quint64, quint64)> reportProgress,
                                         std::function<void(UploadResult)> reportFinished)
{
    if (!d->uploadManager) {
        reportFinished(KorviError {u"The HTTP upload manager of the provider is gone."_s, {}});
        return {};
    }
    auto state = std::make_shared<UploadState>();
    // An empty name would name a directory of the service.
    const auto filename = info.filename().value_or(QString());
    const auto name = filename.isEmpty() ? KorviUtils::generateStanzaHash(10) : filename;
    const auto mediaType = info.mediaType().value_or(
        QMimeDatabase().mimeTypeForName(u"application/octet-stream"_s));
    // With -1 the upload manager takes the size from the device, which fails for a sequential one.
    const auto size = info.size() ? qint64(*info.size()) : qint64(-1);

    state->upload = d->uploadManager->uploadFile(std::move(data), name, mediaType, size);
    auto *upload = state->upload.get();
    // An upload can fail within the call, for example when the device is not open. Its finished
    // signal has then passed before a handler could be connected, so the result is read directly.
    if (upload->isFinished()) {
        reportFinished(toUploadResult(*upload->result()));
        return state;
    }
    // This connection holds the state and the state holds the upload, a cycle that keeps both
    // alive even if the caller drops the handle. Resetting through the extra pointer breaks it
    // once the result is reported; the lambda's own captures are const and could not be reset.
    QObject::connect(upload, &KorviHttpUpload::finished, upload,
                     [keep = std::make_shared<std::shared_ptr<UploadState>>(state),
                      reportFinished](const KorviHttpUpload::Result &result) {
                         reportFinished(toUploadResult(result));
                         keep->reset();
                     });
    // A strong reference here would form a second cycle that nothing breaks.
    const std::weak_ptr<UploadState> weak = state;
    QObject::connect(upload, &KorviHttpUpload::progressChanged, upload, [weak, reportProgress] {
        if (const auto state = weak.lock()) {
            reportProgress(state->upload->bytesSent(), state->upload->bytesTotal());
        }
    });
    return state;
}
