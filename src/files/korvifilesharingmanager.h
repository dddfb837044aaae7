// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvibitsofbinarydata.h"
#include "korviclientextension.h"
#include "korvierror.h"
#include "korvifileshare.h"
#include "korvifilesharingprovider.h"

#include <QFuture>
#include <QMimeType>
#include <QObject>
#include <QSize>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <variant>

class QIODevice;
class KorviFileDownloadPrivate;
class KorviFileSharingManagerPrivate;
class KorviFileUploadPrivate;

// One upload of KorviFileSharingManager. `finished` is emitted once; an upload refused at once
// (the file cannot be read) is finished when uploadFile() returns.
class KORVICORE_EXPORT KorviFileUpload : public QObject
{
    Q_OBJECT
    Q_PROPERTY(float progress READ progress NOTIFY progressChanged)

public:
    // The share to send (metadata with hashes and thumbnails, and the source the provider
    // reported), and the data behind its thumbnails' "cid:" URIs (XEP-0231) to send along.
    struct Uploaded
    {
        KorviFileShare fileShare;
        KorviBitsOfBinaryDataList bitsOfBinaryData;
    };
    using Result = std::variant<Uploaded, Korvi::Cancelled, KorviError>;

    ~KorviFileUpload() override;

    float progress() const;
    quint64 bytesTransferred() const;
    quint64 bytesTotal() const;
    bool isFinished() const;
    // Meaningful once finished.
    Result result() const;
    void cancel();

Q_SIGNALS:
    void progressChanged();
    void finished();

private:
    KorviFileUpload();
    void reportFinished();

    friend class KorviFileSharingManager;
    friend class KorviFileSharingManagerPrivate;
    std::unique_ptr<KorviFileUploadPrivate> d;
};

// One download of KorviFileSharingManager. `finished` is emitted once.
class KORVICORE_EXPORT KorviFileDownload : public QObject
{
    Q_OBJECT
    Q_PROPERTY(float progress READ progress NOTIFY progressChanged)

public:
    enum HashVerification : uint32_t {
        // Nothing was checked: the share names no strong hash, or the target is not a file.
        NoStrongHashes,
        // The strongest hash of the share matched the received file.
        Verified,
    };
    struct Downloaded
    {
        HashVerification hashVerification = NoStrongHashes;
    };
    using Result = std::variant<Downloaded, Korvi::Cancelled, KorviError>;

    ~KorviFileDownload() override;

    float progress() const;
    quint64 bytesTransferred() const;
    quint64 bytesTotal() const;
    bool isFinished() const;
    Result result() const;
    void cancel();

Q_SIGNALS:
    void progressChanged();
    void finished();

private:
    KorviFileDownload();
    void reportProgress(quint64 transferred, quint64 total);
    void reportFinished(Result result);

    friend class KorviFileSharingManager;
    friend class KorviFileSharingManagerPrivate;
    friend class KorviFileDownloadPrivate;
    std::unique_ptr<KorviFileDownloadPrivate> d;
};

// Stateless file sharing (XEP-0447): turns a local file into a KorviFileShare (metadata, SHA-256
// and BLAKE2b-256 hashes, thumbnails from the application's generator, a source from the chosen
// provider) to attach to a message, and a received share back into a local file, accepted as
// Verified only after its strongest hash matched.
//
// A download succeeds only when every byte reached its output (written, flushed and closed
// without error) and, where the share's metadata names a size, exactly that many arrived; it is
// bounded by that size (a share without a size is not bounded). A download into a path is
// written beside it under a temporary name and takes the path's place only once it succeeded, so
// that a download that does not end well (a hash that does not match, an error, a cancellation,
// too many or too few bytes, no progress for stallTimeout()) leaves nothing behind and a file at
// the path as it was. A download into a QFile the application opened takes back what it wrote
// before it reports: a file that was empty when the download began is removed, a file that held
// data is cut back to its former size, and a file it wrote nothing to stays as it was; a
// QSaveFile is committed on success and discarded otherwise.
//
// The manager may be deleted at any time, also from a slot of a transfer's signal: transfers
// still running then finish with the error "The file sharing manager was destroyed.".
class KORVICORE_EXPORT KorviFileSharingManager : public KorviClientExtension
{
    Q_OBJECT

public:
    struct GeneratedThumbnail
    {
        uint32_t width = 0;
        uint32_t height = 0;
        QByteArray data;
        QMimeType mediaType;
    };
    // What a metadata generator found out about a file.
    struct MetadataGeneratorResult
    {
        std::optional<QSize> pixelSize;
        std::optional<quint32> length;
        QList<GeneratedThumbnail> thumbnails;
        // A device the generator hands back; released with the result.
        std::unique_ptr<QIODevice> returnedDevice;
    };
    using MetadataGenerator =
        std::function<QFuture<std::shared_ptr<MetadataGeneratorResult>>(std::unique_ptr<QIODevice>)>;

    KorviFileSharingManager();
    ~KorviFileSharingManager() override;

    // A download whose provider reports no progress for this long is cancelled and finishes with
    // an error (Korvi::TimeoutError). 30 s by default; 0 sets no limit. Applies to downloads
    // started afterwards; an upload's stall limit is its provider's (for HTTP, the upload
    // manager's).
    std::chrono::milliseconds stallTimeout() const;
    void setStallTimeout(std::chrono::milliseconds timeout);

    // Replaces the generator of pixel size, length and thumbnails. It gets its own read-only copy
    // of the file and may work on any thread. An empty function restores the default, which
    // finds nothing.
    void setMetadataGenerator(MetadataGenerator &&generator);

    // Registers the provider for sources of the type; a second one replaces the first.
    template<typename SourceType> void registerProvider(std::shared_ptr<KorviFileSharingProvider> provider)
    {
        internalRegisterProvider(std::type_index(typeid(SourceType)), std::move(provider));
    }
    void internalRegisterProvider(std::type_index sourceType,
                                  std::shared_ptr<KorviFileSharingProvider> provider);
    // The provider for the type held by the source; empty when there is none.
    std::shared_ptr<KorviFileSharingProvider> providerForSource(const std::any &source) const;

    // Uploads a local file through the provider (the encrypted provider makes it an encrypted
    // share). A file that cannot be read finishes the upload at once with an error naming it.
    std::shared_ptr<KorviFileUpload> uploadFile(std::shared_ptr<KorviFileSharingProvider> provider,
                                                const QString &filePath,
                                                const std::optional<QString> &description = {});
    // Downloads the share through the first source that has a provider (HTTP sources first) into
    // the output, which must be open for writing. A QFile output is checked against the share's
    // strongest hash once complete.
    std::shared_ptr<KorviFileDownload> downloadFile(const KorviFileShare &fileShare,
                                                    std::unique_ptr<QIODevice> output);
    // Downloads the share into the file at the path, which it replaces once the download
    // succeeded (and was verified, where the share names a strong hash).
    std::shared_ptr<KorviFileDownload> downloadFile(const KorviFileShare &fileShare,
                                                    const QString &filePath);

private:
    friend class KorviFileSharingManagerPrivate;
    std::unique_ptr<KorviFileSharingManagerPrivate> d;
};
