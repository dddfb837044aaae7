// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvifilesharingmanager.h"

#include "korvibitsofbinarycontentid.h"
#include "korvidownloadtarget_p.h"
#include "korviencryptedfilesource.h"
#include "korvifileaccess_p.h"
#include "korvihashing_p.h"
#include "korvihttpfilesource.h"
#include "korvilifeguard_p.h"
#include "korvipartfile_p.h"
#include "korvithumbnail.h"
#include "korviutils_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureInterface>
#include <QFutureWatcher>
#include <QPointer>
#include <QSaveFile>
#include <QTimer>

#include <unordered_map>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using namespace Korvi::Private;

namespace {

using MetadataFuture = QFuture<std::shared_ptr<KorviFileSharingManager::MetadataGeneratorResult>>;

// The generator used when the application sets none. It returns a future that has already finished
// and holds an empty result, not a default-constructed future: metadataArrived() takes a future
// without a result for a cancellation, so every upload without a generator would end as cancelled.
// The device it is given is closed and freed when the call returns.
MetadataFuture emptyMetadata(std::unique_ptr<QIODevice>)
{
    QFutureInterface<std::shared_ptr<KorviFileSharingManager::MetadataGeneratorResult>> interface;
    interface.reportStarted();
    interface.reportResult(std::make_shared<KorviFileSharingManager::MetadataGeneratorResult>());
    interface.reportFinished();
    return interface.future();
}

// Runs `then` with the future's result on the manager's thread once it is there; `then` gets
// nothing when the future ended without one (it was cancelled). The watcher is the manager's
// child and goes with it.
template<typename T, typename Then>
void whenFinished(QObject *manager, QFuture<T> future, Then then)
{
    // The connection is made before setFuture(), because a future that has already finished would
    // otherwise report its end before anything listens.
    auto *watcher = new QFutureWatcher<T>(manager);
    QObject::connect(watcher, &QFutureWatcherBase::finished, manager, [watcher, then]() mutable {
        // The future is copied out and the watcher scheduled for deletion before `then` runs.
        // `then` may emit finished(), and a slot of that signal may delete the manager together
        // with the watcher, so the watcher is not touched afterwards. deleteLater() is used
        // because this code runs inside the watcher's own signal.
        const auto future = watcher->future();
        watcher->deleteLater();
        // result() needs a result to be there; a cancelled future may have none, and that case
        // goes to `then` as an empty optional.
        if (future.resultCount() > 0) {
            then(std::optional<T>(future.result()));
        } else {
            then(std::optional<T>());
        }
    });
    watcher->setFuture(std::move(future));
}

// The largest transfer that the share's size allows for the source: the plain size for an HTTP
// source, the cipher text's for an encrypted one.
std::optional<quint64> transferLimit(const KorviFileShare &share, const std::any &source)
{
    // A share that names no size gives no limit, and the progress check then lets any amount
    // through.
    const auto size = share.metadata().size();
    if (!size) {
        return std::nullopt;
    }
    // The pointer form of any_cast yields null for another source type instead of throwing, so
    // such sources fall through to the plain size below.
    if (const auto *encrypted = std::any_cast<KorviEncryptedFileSource>(&source)) {
        switch (encrypted->cipher()) {
        case Korvi::Cipher::Aes256CbcPkcs7:
            // The padding always adds 1 to 16 bytes, so a full block is added even when the size
            // is already a multiple of 16: 100 bytes become 100 / 16 * 16 + 16 = 112, and 96 bytes
            // also become 112.
            return *size / 16 * 16 + 16;
        case Korvi::Cipher::Aes128GcmNoPad:
        case Korvi::Cipher::Aes256GcmNoPad:
            // GCM keeps the length of the plain text and appends a 16 byte tag: 100 bytes become
            // 116.
            return *size + 16;
        }
    }
    return *size;
}

} // namespace

// Collects the parts of an upload's result. The provider, the metadata generator and the hashing
// run side by side, but their results are taken in one after the other: first the provider's
// source, then the metadata, then the hashes. The last step, or the first one that fails, calls
// reportFinished(); result() puts the share together from these fields.
class KorviFileUploadPrivate
{
public:
    std::shared_ptr<KorviFileSharingProvider::Upload> providerUpload;
    MetadataFuture metadataFuture;
    QFuture<std::shared_ptr<HashingResult>> hashFuture;
    std::optional<KorviError> error;
    KorviFileMetadata metadata;
    KorviBitsOfBinaryDataList thumbnailData;
    std::any source;
    // Both counters hold what the provider last reported, so they count what it transfers, which
    // need not equal the size of the local file.
    quint64 bytesTransferred = 0;
    quint64 bytesTotal = 0;
    bool finished = false;
    bool cancelled = false;
    // The provider has called its completion function.
    bool providerReported = false;
};

KorviFileUpload::KorviFileUpload()
    : d(std::make_unique<KorviFileUploadPrivate>())
{ }

KorviFileUpload::~KorviFileUpload() = default;

float KorviFileUpload::progress() const
{
    return calculateProgress(qint64(d->bytesTransferred), qint64(d->bytesTotal));
}

quint64 KorviFileUpload::bytesTransferred() const
{
    return d->bytesTransferred;
}

quint64 KorviFileUpload::bytesTotal() const
{
    return d->bytesTotal;
}

bool KorviFileUpload::isFinished() const
{
    return d->finished;
}

KorviFileUpload::Result KorviFileUpload::result() const
{
    // The error is looked at before the cancellation because both can be set: the manager's
    // destructor stores its error and then calls cancel(), which sets `cancelled` as well. The
    // caller gets the error in that case.
    if (d->error) {
        return *d->error;
    }
    if (d->cancelled) {
        return Korvi::Cancelled();
    }
    // A new share is built on each call from what has been gathered so far. Before the upload has
    // finished this would be an Uploaded with parts missing, so isFinished() has to be checked
    // first.
    KorviFileShare share;
    share.setMetadata(d->metadata);
    share.addSource(d->source);
    return Uploaded {share, d->thumbnailData};
}

// Only asks for the end; finished() follows from whoever is still working. While the provider
// runs, that is its completion report; after that, it is the watcher on the metadata or hash
// future, which finds the cancelled future ended. Once the upload has finished, its result no
// longer changes.
void KorviFileUpload::cancel()
{
    // A part that completed before the cancellation but has not been taken in yet (hashes
    // reported by a pool thread) does not turn the upload into a success.
    if (!d->finished) {
        d->cancelled = true;
    }
    // The provider may report, and so release its handle, inside cancel().
    if (const auto handle = d->providerUpload) {
        handle->cancel();
    }
    // Before the upload has started these are default-constructed futures, which count as
    // cancelled already, so the calls have no effect on them.
    d->metadataFuture.cancel();
    d->hashFuture.cancel();
}

// Callers store the error, the cancellation or the last part of the metadata first, since slots of
// finished() read result() at once. Further calls do nothing, which lets several paths end the
// same upload without emitting the signal twice.
void KorviFileUpload::reportFinished()
{
    if (!d->finished) {
        d->finished = true;
        Q_EMIT finished();
    }
}

// State of a download from the provider's start to the settled file. The bytes go through a
// DownloadTarget into `output`, which stays owned here so that it can be closed, committed or
// taken back once the outcome is known. Every ending goes through
// KorviFileDownload::reportFinished(), which calls settleOutput() before it emits the signal.
class KorviFileDownloadPrivate
{
public:
    // Ends the transfer with `reason` (unless it has ended): the provider is cancelled and its
    // report becomes `reason`. With `now`, a provider that does not report on cancellation
    // still leaves the download finished.
    void abort(KorviFileDownload *q, KorviError reason, bool now);
    // Takes back what this download added to the target file.
    void discardWritten() const;
    // Ends the writing once the provider reported success: the failure when the output did not
    // take every byte, or when they are fewer than the share announces.
    std::optional<KorviError> finishOutput();
    // Lets the output go once the result is known: a part file or QSaveFile takes its place, or
    // what was written is taken back. A commit that fails turns the result into an error.
    void settleOutput(KorviFileDownload::Result &result);

    std::shared_ptr<KorviFileSharingProvider::Download> providerDownload;
    QFuture<std::shared_ptr<HashVerificationResult>> verificationFuture;
    QList<KorviHash> expectedHashes;
    // Holds a Downloaded value from the start, so result() looks like a success while the download
    // still runs. Only isFinished() tells the two apart.
    KorviFileDownload::Result result = KorviFileDownload::Downloaded {};
    quint64 bytesTransferred = 0;
    quint64 bytesTotal = 0;
    bool finished = false;
    bool providerReported = false;
    // The file of a QFile target and its size when the download began: a download that does
    // not end well removes what it added, and the file only when it began empty.
    QString fileName;
    // Stays 0 for a download into a path, where the file written to is the part file and
    // discardWritten() is not used.
    qint64 initialSize = 0;
    // Largest number of bytes the chosen source may transfer, in the provider's count; for an
    // encrypted source it is larger than expectedSize, which counts the bytes written to the
    // output.
    std::optional<quint64> limit;
    // The application's output (or the part file's), kept until the result is known; the
    // provider writes into it through a DownloadTarget.
    std::unique_ptr<QIODevice> output;
    std::unique_ptr<PartFile> partFile;
    std::shared_ptr<DownloadRecord> record = std::make_shared<DownloadRecord>();
    std::optional<quint64> expectedSize;
    // Why the manager ended the transfer (too large, stalled, the manager destroyed).
    std::optional<KorviError> failure;
    // Restarted by every progress report of the provider.
    QTimer *stallTimer = nullptr;
};

void KorviFileDownloadPrivate::abort(KorviFileDownload *q, KorviError reason, bool now)
{
    // The first reason wins. A stall that is noticed after the transfer was found too large, for
    // example, does not replace that error.
    if (finished || failure) {
        return;
    }
    // Stored before the provider is cancelled, because the provider may report from inside
    // cancel(), and providerDownloadFinished() then has to find the reason instead of passing on a
    // plain cancellation. The local copy of the handle below keeps it alive while that report
    // resets the member.
    failure = std::move(reason);
    if (stallTimer) {
        stallTimer->stop();
    }
    // The provider reports at once or later; its report becomes the failure.
    if (auto handle = providerDownload) {
        handle->cancel();
    }
    verificationFuture.cancel();
    // Checked again, since the provider's report during cancel() may already have finished the
    // download.
    if (now && !finished) {
        q->reportFinished(*failure);
    }
}

std::optional<KorviError> KorviFileDownloadPrivate::finishOutput()
{
    // Closing comes before the checks because buffered bytes may only fail to be written at this
    // point. An error recorded earlier by a write is kept, as it is the first cause.
    if (output && output->isOpen()) {
        if (auto error = closeTarget(*output); error && !record->failure) {
            record->failure = std::move(error);
        }
    }
    if (record->failure) {
        return record->failure;
    }
    // The count is of bytes written to the output, after any decryption, so it compares with the
    // plain size. With 1000 bytes announced and 900 written, the download fails although the
    // provider reported success; more than 1000 fails too.
    if (expectedSize && record->written != *expectedSize) {
        return KorviError {u"The download ended after %1 of the announced %2 bytes."_s.arg(
                               QString::number(record->written), QString::number(*expectedSize)),
                           {}};
    }
    return std::nullopt;
}

void KorviFileDownloadPrivate::settleOutput(KorviFileDownload::Result &result)
{
    auto *saveFile = qobject_cast<QSaveFile *>(output.get());
    // The commit comes first and may turn `result` into an error; the second check then sees the
    // changed result and cleans up just as for any other failure. Merging the two into an if/else
    // would leave a failed commit without its cleanup.
    if (std::holds_alternative<KorviFileDownload::Downloaded>(result)) {
        if (partFile && !partFile->commit()) {
            result = KorviError {partFile->errorString(), {}};
        } else if (saveFile && !saveFile->commit()) {
            result = KorviError::fromFileDevice(*saveFile);
        }
    }
    // Reached for errors and cancellations alike. `output` is null when the download was refused
    // before it started, so each step tests for what it needs. The output is closed before the
    // file is removed or cut back, so that no buffered data is written after that.
    if (!std::holds_alternative<KorviFileDownload::Downloaded>(result)) {
        if (saveFile) {
            saveFile->cancelWriting();
        } else if (output && output->isOpen()) {
            output->close();
        }
        if (partFile) {
            partFile->discard();
        } else {
            discardWritten();
        }
    }
    // Releases the file before finished() is emitted, so a slot can open, move or delete it
    // without this handle in the way.
    output.reset();
}

void KorviFileDownloadPrivate::discardWritten() const
{
    // Empty for targets that are not a QFile, such as a buffer; what they received stays in them.
    if (fileName.isEmpty()) {
        return;
    }
    const auto size = QFileInfo(fileName).size();
    // Nothing was added, so the file is left alone, and an empty file that was there before is not
    // removed.
    if (size <= initialSize) {
        return;
    }
    if (initialSize == 0) {
        QFile::remove(fileName);
    } else {
        // A file of 500 bytes that grew to 800 is cut back to 500. This relies on the new bytes
        // having been written after the old ones.
        QFile::resize(fileName, initialSize);
    }
}

KorviFileDownload::KorviFileDownload()
    : d(std::make_unique<KorviFileDownloadPrivate>())
{ }

KorviFileDownload::~KorviFileDownload() = default;

float KorviFileDownload::progress() const
{
    // The cast turns the largest quint64, which stands for an unknown total, into -1.
    return calculateProgress(qint64(d->bytesTransferred), qint64(d->bytesTotal));
}

quint64 KorviFileDownload::bytesTransferred() const
{
    return d->bytesTransferred;
}

quint64 KorviFileDownload::bytesTotal() const
{
    return d->bytesTotal;
}

bool KorviFileDownload::isFinished() const
{
    return d->finished;
}

KorviFileDownload::Result KorviFileDownload::result() const
{
    return d->result;
}

// Sets no result itself. During the transfer the provider's report ends the download; during the
// hash check the cancelled future does, through the watcher set up in providerDownloadFinished().
// The copy of the handle keeps it alive if the provider reports inside cancel() and the member is
// reset.
void KorviFileDownload::cancel()
{
    if (const auto handle = d->providerDownload) {
        handle->cancel();
    }
    d->verificationFuture.cancel();
}

void KorviFileDownload::reportProgress(quint64 transferred, quint64 total)
{
    d->bytesTransferred = transferred;
    d->bytesTotal = total;
    Q_EMIT progressChanged();
}

// The single exit of a download; only the first call counts. The file is settled before the state
// is stored, because a failed commit still changes the result, and the signal comes last so that
// slots see the final result and the file in its place.
void KorviFileDownload::reportFinished(Result result)
{
    if (d->finished) {
        return;
    }
    // Nothing is left where a good file is expected.
    d->settleOutput(result);
    if (d->stallTimer) {
        d->stallTimer->stop();
    }
    d->finished = true;
    d->result = std::move(result);
    Q_EMIT finished();
}

// Holds the providers by source type, the settings and the running transfers, and carries each
// transfer from the provider's report to its end. An upload passes through
// providerUploadFinished(), metadataArrived() and hashesArrived() in this order; a download goes
// from startDownload() to providerDownloadFinished() and, for a file, on to the hash check.
class KorviFileSharingManagerPrivate
{
public:
    explicit KorviFileSharingManagerPrivate(KorviFileSharingManager *q)
        : q(q)
    { }

    void providerUploadFinished(const std::shared_ptr<KorviFileUpload> &upload,
                                KorviFileSharingProvider::UploadResult result);
    void metadataArrived(const std::shared_ptr<KorviFileUpload> &upload,
                         std::optional<std::shared_ptr<KorviFileSharingManager::MetadataGeneratorResult>> metadata);
    void hashesArrived(const std::shared_ptr<KorviFileUpload> &upload,
                       std::optional<std::shared_ptr<HashingResult>> hashes);
    void providerDownloadFinished(const std::shared_ptr<KorviFileDownload> &download,
                                  KorviFileSharingProvider::DownloadResult result);
    // Hands the output to the provider of the share's first source that has one.
    void startDownload(const std::shared_ptr<KorviFileDownload> &download,
                       const KorviFileShare &fileShare, std::unique_ptr<QIODevice> output);

    // Keeps the transfer for the manager's destruction; drops those that are gone or finished,
    // so that the lists hold no more than the application runs at once.
    template<typename Transfer>
    static void track(std::vector<std::weak_ptr<Transfer>> &list,
                      const std::shared_ptr<Transfer> &transfer)
    {
        // Weak entries leave the lifetime to the application and to the callbacks, which hold
        // shared pointers while a provider works. Cleaning up on each addition is enough to keep
        // the list short, and needs no hook at the end of a transfer.
        std::erase_if(list, [](const std::weak_ptr<Transfer> &entry) {
            const auto running = entry.lock();
            return !running || running->isFinished();
        });
        list.push_back(transfer);
    }

    KorviFileSharingManager *q;
    KorviFileSharingManager::MetadataGenerator metadataGenerator = emptyMetadata;
    std::unordered_map<std::type_index, std::shared_ptr<KorviFileSharingProvider>> providers;
    std::chrono::milliseconds stallTimeout = 30s;
    std::vector<std::weak_ptr<KorviFileUpload>> uploads;
    std::vector<std::weak_ptr<KorviFileDownload>> downloads;
    // Set by the destructor: reports that arrive from then on end their transfer with an error.
    bool destroying = false;
};

namespace {

KorviError managerDestroyed()
{
    return KorviError {u"The file sharing manager was destroyed."_s, {}};
}

} // namespace

void KorviFileSharingManagerPrivate::providerUploadFinished(
    const std::shared_ptr<KorviFileUpload> &upload, KorviFileSharingProvider::UploadResult result)
{
    auto &u = *upload->d;
    // Tells uploadFile() not to store the handle when this report arrives while the provider's
    // uploadFile() is still running. Resetting the handle means that a later cancel() reaches only
    // the metadata and hash futures.
    u.providerReported = true;
    u.providerUpload.reset();
    if (upload->isFinished()) {
        return;
    }
    if (auto *error = std::get_if<KorviError>(&result)) {
        u.error = std::move(*error);
        upload->reportFinished();
        return;
    }
    if (std::holds_alternative<Korvi::Cancelled>(result)) {
        u.cancelled = true;
        upload->reportFinished();
        return;
    }
    u.source = std::get<std::any>(std::move(result));
    // The generator was started together with the provider and may be done long before; the
    // watcher reports a finished future just the same. The captured shared pointer keeps the
    // upload alive until then.
    whenFinished(q, u.metadataFuture, [this, upload](auto metadata) {
        metadataArrived(upload, std::move(metadata));
    });
}

void KorviFileSharingManagerPrivate::metadataArrived(
    const std::shared_ptr<KorviFileUpload> &upload,
    std::optional<std::shared_ptr<KorviFileSharingManager::MetadataGeneratorResult>> metadata)
{
    auto &u = *upload->d;
    // No result, or a null one from the generator, ends the upload as cancelled. A generator that
    // found nothing therefore has to return an empty result object.
    if (!metadata || !*metadata) {
        u.cancelled = true;
        upload->reportFinished();
        return;
    }
    const auto &generated = **metadata;
    if (generated.pixelSize) {
        u.metadata.setWidth(uint32_t(generated.pixelSize->width()));
        u.metadata.setHeight(uint32_t(generated.pixelSize->height()));
    }
    if (generated.length) {
        u.metadata.setLength(*generated.length);
    }
    if (!generated.thumbnails.isEmpty()) {
        QList<KorviThumbnail> thumbnails;
        for (const auto &generatedThumbnail : generated.thumbnails) {
            // The thumbnail in the metadata carries only a URI made from the content id of its
            // data. The data itself goes into thumbnailData, in the same order, so that the
            // application can send it along and the receiver can resolve the URI.
            auto data = KorviBitsOfBinaryData::fromByteArray(generatedThumbnail.data);
            data.setContentType(generatedThumbnail.mediaType);
            KorviThumbnail thumbnail;
            thumbnail.setHeight(generatedThumbnail.height);
            thumbnail.setWidth(generatedThumbnail.width);
            thumbnail.setMediaType(generatedThumbnail.mediaType);
            thumbnail.setUri(data.cid().toCidUrl());
            thumbnails.append(thumbnail);
            u.thumbnailData.append(data);
        }
        u.metadata.setThumbnails(thumbnails);
    }
    // The hashes are the last part to be waited for; hashesArrived() finishes the upload in every
    // case.
    whenFinished(q, u.hashFuture, [this, upload](auto hashes) { hashesArrived(upload, std::move(hashes)); });
}

void KorviFileSharingManagerPrivate::hashesArrived(const std::shared_ptr<KorviFileUpload> &upload,
                                                   std::optional<std::shared_ptr<HashingResult>> hashes)
{
    auto &u = *upload->d;
    if (!hashes || !*hashes) {
        u.cancelled = true;
    } else if (auto *digests = std::get_if<std::vector<KorviHash>>(&(*hashes)->result)) {
        u.metadata.setHashes(QList<KorviHash>(digests->cbegin(), digests->cend()));
    } else if (std::holds_alternative<Korvi::Cancelled>((*hashes)->result)) {
        u.cancelled = true;
    } else {
        // The only alternative left is an error; std::get would throw if another one were added to
        // the result type without a branch here.
        u.error = std::get<KorviError>((*hashes)->result);
    }
    upload->reportFinished();
}

void KorviFileSharingManagerPrivate::providerDownloadFinished(
    const std::shared_ptr<KorviFileDownload> &download, KorviFileSharingProvider::DownloadResult result)
{
    auto &state = *download->d;
    state.providerReported = true;
    state.providerDownload.reset();
    // The limit applies to the transfer alone. Checking the hash of a large file may take longer
    // than the timeout and reports no progress.
    if (state.stallTimer) {
        state.stallTimer->stop();
    }
    if (download->isFinished()) {
        return;
    }
    // A reason set by abort() comes before whatever the provider reports, which is usually just
    // the cancellation that abort() asked for, but may also be a success that was already on its
    // way.
    if (state.failure) {
        download->reportFinished(*state.failure);
        return;
    }
    if (auto *error = std::get_if<KorviError>(&result)) {
        download->reportFinished(std::move(*error));
        return;
    }
    if (std::holds_alternative<Korvi::Cancelled>(result)) {
        download->reportFinished(Korvi::Cancelled());
        return;
    }
    // Success is every byte in the output, as many as announced.
    if (auto failure = state.finishOutput()) {
        download->reportFinished(std::move(*failure));
        return;
    }
    // Also the case for a QSaveFile, which is not a QFile: it is committed without a hash check,
    // and the result says NoStrongHashes.
    if (state.fileName.isEmpty()) {
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"Can't verify hashes of other io devices than QFile!"_s);
        download->reportFinished(KorviFileDownload::Downloaded {KorviFileDownload::NoStrongHashes});
        return;
    }
    // The written file is opened again by name and read from its start. finishOutput() has closed
    // the output before, so all bytes are there. For a download into a path this is still the part
    // file, which takes the path's place only after the hash matched.
    auto file = std::make_unique<QFile>(state.fileName);
    if (!file->open(QIODevice::ReadOnly)) {
        download->reportFinished(openError(*file));
        return;
    }
    state.verificationFuture = verifyHashes(
        std::move(file),
        std::vector<KorviHash>(state.expectedHashes.cbegin(), state.expectedHashes.cend()));
    // The lambda holds the download, so it lives until the check is done even if the application
    // has let go of it.
    whenFinished(q, state.verificationFuture, [download](auto verification) {
        if (!verification || !*verification) {
            download->reportFinished(Korvi::Cancelled());
            return;
        }
        // The file is closed before it may be removed.
        (*verification)->data.reset();
        std::visit(
            [&](auto &&outcome) {
                using Outcome = std::decay_t<decltype(outcome)>;
                if constexpr (std::is_same_v<Outcome, HashVerificationResult::NoStrongHashes>) {
                    download->reportFinished(
                        KorviFileDownload::Downloaded {KorviFileDownload::NoStrongHashes});
                } else if constexpr (std::is_same_v<Outcome, HashVerificationResult::NotMatching>) {
                    // Being an error, this makes reportFinished() take the received file back
                    // instead of committing it.
                    download->reportFinished(KorviError {u"Checksum does not match"_s, {}});
                } else if constexpr (std::is_same_v<Outcome, HashVerificationResult::Verified>) {
                    download->reportFinished(KorviFileDownload::Downloaded {KorviFileDownload::Verified});
                } else if constexpr (std::is_same_v<Outcome, Korvi::Cancelled>) {
                    download->reportFinished(Korvi::Cancelled());
                } else {
                    download->reportFinished(outcome);
                }
            },
            (*verification)->result);
    });
}

KorviFileSharingManager::KorviFileSharingManager()
    : d(std::make_unique<KorviFileSharingManagerPrivate>(this))
{ }

KorviFileSharingManager::~KorviFileSharingManager()
{
    // Has to come first. Cancelling a provider may make it report at once, and the QPointer in its
    // callbacks is still set while this destructor runs; the flag is what keeps those reports away
    // from the normal path.
    d->destroying = true;
    // The watchers that would finish them go with the manager: each running transfer ends here,
    // its provider cancelled. Each is kept alive while it reports.
    for (const auto &entry : std::exchange(d->downloads, {})) {
        if (const auto download = entry.lock()) {
            download->d->abort(download.get(), managerDestroyed(), true);
        }
    }
    for (const auto &entry : std::exchange(d->uploads, {})) {
        if (const auto upload = entry.lock(); upload && !upload->isFinished()) {
            // The error is set before cancel(), which may finish the upload on the spot; the
            // reportFinished() below covers a provider that stays silent.
            upload->d->error = managerDestroyed();
            upload->cancel();
            upload->reportFinished();
        }
    }
}

std::chrono::milliseconds KorviFileSharingManager::stallTimeout() const
{
    return d->stallTimeout;
}

void KorviFileSharingManager::setStallTimeout(std::chrono::milliseconds timeout)
{
    d->stallTimeout = timeout;
}

void KorviFileSharingManager::setMetadataGenerator(MetadataGenerator &&generator)
{
    // An empty function is replaced here, so uploadFile() can call the generator without a check;
    // calling an empty std::function would throw.
    d->metadataGenerator = generator ? std::move(generator) : MetadataGenerator(emptyMetadata);
}

void KorviFileSharingManager::internalRegisterProvider(std::type_index sourceType,
                                                       std::shared_ptr<KorviFileSharingProvider> provider)
{
    d->providers.insert_or_assign(sourceType, std::move(provider));
}

std::shared_ptr<KorviFileSharingProvider>
KorviFileSharingManager::providerForSource(const std::any &source) const
{
    if (!source.has_value()) {
        return {};
    }
    const auto it = d->providers.find(std::type_index(source.type()));
    return it == d->providers.end() ? nullptr : it->second;
}

std::shared_ptr<KorviFileUpload>
KorviFileSharingManager::uploadFile(std::shared_ptr<KorviFileSharingProvider> provider,
                                    const QString &filePath, const std::optional<QString> &description)
{
    const QFileInfo info(filePath);
    auto metadata = KorviFileMetadata::fromFileInfo(info);
    metadata.setDescription(description);
    // Built with new because the constructor is private and open only to friends, which
    // std::make_shared is not.
    std::shared_ptr<KorviFileUpload> upload(new KorviFileUpload);
    upload->d->metadata = metadata;
    if (!provider) {
        upload->d->error = KorviError {u"No file sharing provider was given for the upload."_s, {}};
        // Nobody can be connected yet, so the signal goes unheard; the caller has to look at
        // isFinished() after uploadFile() returns. The same holds for a file that cannot be
        // opened.
        upload->reportFinished();
        return upload;
    }

    // The generator, the hashing and the provider read the file at the same time, perhaps on
    // different threads. Each gets a device of its own, as a shared one would have a single read
    // position.
    std::array<std::unique_ptr<QFile>, 3> files;
    for (auto &file : files) {
        file = std::make_unique<QFile>(info.absoluteFilePath());
        if (!file->open(QIODevice::ReadOnly)) {
            upload->d->error = openError(*file);
            upload->reportFinished();
        }
    }
    if (upload->isFinished()) {
        return upload;
    }

    // Both futures are in place before the provider is called, since it may report within the call
    // and providerUploadFinished() then waits on the metadata future right away.
    upload->d->metadataFuture = d->metadataGenerator(std::move(files[0]));
    upload->d->hashFuture = calculateHashes(
        std::move(files[1]), {Korvi::HashAlgorithm::Sha256, Korvi::HashAlgorithm::Blake2b_256});
    const QPointer<KorviFileSharingManager> manager = this;
    auto handle = provider->uploadFile(
        std::move(files[2]), upload->d->metadata,
        [upload](quint64 transferred, quint64 total) {
            upload->d->bytesTransferred = transferred;
            upload->d->bytesTotal = total;
            Q_EMIT upload->progressChanged();
        },
        [manager, upload](KorviFileSharingProvider::UploadResult result) {
            // The provider may outlive the manager. Without a manager there is nobody to collect
            // metadata and hashes, so even a successful transfer ends with an error.
            if (manager && !manager->d->destroying) {
                manager->d->providerUploadFinished(upload, std::move(result));
            } else if (!upload->isFinished()) {
                upload->d->providerReported = true;
                upload->d->providerUpload.reset();
                upload->d->error = managerDestroyed();
                upload->reportFinished();
            }
        });
    // If the provider has already reported, its handle is of no more use and is dropped here;
    // storing it would undo the reset made by that report.
    if (!upload->d->providerReported) {
        upload->d->providerUpload = std::move(handle);
    }
    if (!upload->isFinished()) {
        KorviFileSharingManagerPrivate::track(d->uploads, upload);
    }
    return upload;
}

std::shared_ptr<KorviFileDownload> KorviFileSharingManager::downloadFile(const KorviFileShare &fileShare,
                                                                         std::unique_ptr<QIODevice> output)
{
    std::shared_ptr<KorviFileDownload> download(new KorviFileDownload);
    if (!output) {
        download->reportFinished(KorviError {u"No output device was given for the download."_s, {}});
        return download;
    }
    // Name and size are taken before the first byte is written: the name leads to the hash check
    // and the cleanup, and the size is what the file is cut back to after a failure.
    if (auto *file = qobject_cast<QFile *>(output.get())) {
        download->d->fileName = file->fileName();
        download->d->initialSize = file->size();
    }
    d->startDownload(download, fileShare, std::move(output));
    return download;
}

std::shared_ptr<KorviFileDownload> KorviFileSharingManager::downloadFile(const KorviFileShare &fileShare,
                                                                         const QString &filePath)
{
    std::shared_ptr<KorviFileDownload> download(new KorviFileDownload);
    auto partFile = std::make_unique<PartFile>(filePath);
    auto file = partFile->open();
    if (!file) {
        download->reportFinished(KorviError {u"Could not write to %1: %2"_s.arg(
                                                 QDir::toNativeSeparators(filePath),
                                                 partFile->errorString()),
                                             {}});
        return download;
    }
    // The name of the part file, not of the path asked for, because the hash check runs before the
    // part file takes its final place.
    download->d->fileName = file->fileName();
    download->d->partFile = std::move(partFile);
    d->startDownload(download, fileShare, std::move(file));
    return download;
}

void KorviFileSharingManagerPrivate::startDownload(const std::shared_ptr<KorviFileDownload> &download,
                                                   const KorviFileShare &fileShare,
                                                   std::unique_ptr<QIODevice> output)
{
    // Everything the callbacks read is set before a provider is called, as it may report progress
    // or its end within the call.
    download->d->expectedHashes = fileShare.metadata().hashes();
    download->d->expectedSize = fileShare.metadata().size();
    download->d->output = std::move(output);

    bool started = false;
    // Returning false moves on to the next source, true ends the search. One source is tried at
    // most: if its provider fails later, the download fails and no other source is used.
    fileShare.visitSources([&](const std::any &source) {
        auto provider = q->providerForSource(source);
        if (!provider) {
            return false;
        }
        started = true;
        download->d->limit = transferLimit(fileShare, source);
        if (stallTimeout > 0ms) {
            // Started before the provider is called, so a provider that never reports anything
            // runs into the limit as well. As a child of the download, the timer goes away with
            // it.
            auto *timer = new QTimer(download.get());
            timer->setSingleShot(true);
            timer->setInterval(stallTimeout);
            const auto seconds = std::chrono::duration<double>(stallTimeout).count();
            // The timer is the download's: the download is alive when it fires.
            QObject::connect(
                timer, &QTimer::timeout, download.get(),
                [state = download->d.get(), q = download.get(), seconds] {
                    state->abort(
                        q,
                        KorviError {u"The download made no progress for %1 seconds."_s.arg(seconds),
                                    Korvi::TimeoutError()},
                        true);
                });
            download->d->stallTimer = timer;
            timer->start();
        }
        const QPointer<KorviFileSharingManager> manager = q;
        auto handle = provider->downloadFile(
            source,
            std::make_unique<DownloadTarget>(download->d->output.get(), download->d->record,
                                             download->d->expectedSize),
            [download](quint64 transferred, quint64 total) {
                auto &state = *download->d;
                // Reports that come after the end, or after abort() while the provider is still
                // winding down, neither change the counters nor restart the timer.
                if (state.finished || state.failure) {
                    return;
                }
                if (state.stallTimer) {
                    // Starting a running timer begins its interval anew. Any report counts, even
                    // one with the same number of bytes.
                    state.stallTimer->start();
                }
                // An unknown total arrives as the largest number.
                const bool tooLarge = state.limit
                    && (transferred > *state.limit
                        || (total != quint64(-1) && total > *state.limit));
                // For 1000 announced bytes and a GCM source the limit is 1016. A total of 5000
                // ends the download on the first report, before the data has arrived; without a
                // known total it ends once more than 1016 bytes were transferred.
                if (tooLarge) {
                    // The provider is inside its report: it ends the transfer when it returns.
                    state.abort(download.get(),
                                KorviError {u"The file is larger than announced."_s, {}}, false);
                    return;
                }
                download->reportProgress(transferred, total);
            },
            [manager, download](KorviFileSharingProvider::DownloadResult result) {
                if (manager && !manager->d->destroying) {
                    manager->d->providerDownloadFinished(download, std::move(result));
                } else if (!download->isFinished()) {
                    download->d->providerReported = true;
                    download->d->providerDownload.reset();
                    // A reason found earlier, such as a file that is too large, is reported in
                    // preference to the manager's end.
                    download->reportFinished(download->d->failure.value_or(managerDestroyed()));
                }
            });
        if (!download->d->providerReported) {
            download->d->providerDownload = std::move(handle);
            // Too large already in a progress report during the call.
            if (download->d->failure && download->d->providerDownload) {
                // abort() found no handle to cancel at that time, because the provider's
                // downloadFile() had not returned it yet, so the cancellation is made up for here.
                download->d->providerDownload->cancel();
            }
        }
        if (!download->isFinished()) {
            track(downloads, download);
        }
        return true;
    });
    if (!started) {
        // The output was handed over before the search, so finishing here also discards the part
        // file or releases the application's device.
        download->reportFinished(KorviError {u"No provider for any source of the file."_s, {}});
    }
}
