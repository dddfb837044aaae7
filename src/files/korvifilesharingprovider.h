// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvierror.h"
#include "korviglobal.h"

#include <any>
#include <functional>
#include <memory>
#include <variant>

class QIODevice;
class KorviFileMetadata;

// A transport back-end of stateless file sharing: it moves the bytes of one kind of file source
// (KorviHttpFileSource, KorviEncryptedFileSource or an application's own). Sources are passed as
// std::any holding the source value.
//
// A provider calls the progress function any number of times and the completion function exactly
// once, both on the thread of the file sharing manager, possibly before the call returns. It
// closes a download's target before it reports, when the target is still open; it may also
// destroy the target before it reports, so nothing may rely on the target after the report
// (the encrypted provider takes its verdict from the closed or destroyed device). Cancelling a
// transfer makes the provider report, at once or later; the manager does not wait for a
// provider that stalls.
class KORVICORE_EXPORT KorviFileSharingProvider
{
public:
    // One running transfer; cancelling it ends it with a cancellation or an error.
    class KORVICORE_EXPORT Download
    {
    public:
        virtual ~Download() = default;
        virtual void cancel() = 0;
    };
    class KORVICORE_EXPORT Upload
    {
    public:
        virtual ~Upload() = default;
        virtual void cancel() = 0;
    };

    using DownloadResult = std::variant<Korvi::Success, Korvi::Cancelled, KorviError>;
    // The success value is the source to publish for the uploaded data.
    using UploadResult = std::variant<std::any, Korvi::Cancelled, KorviError>;

    virtual ~KorviFileSharingProvider() = default;

    // Downloads the source into the target, which is open for writing. The handle is empty when
    // the download ended before the call returned.
    virtual std::shared_ptr<Download>
    downloadFile(const std::any &source, std::unique_ptr<QIODevice> target,
                 std::function<void(quint64, quint64)> reportProgress,
                 std::function<void(DownloadResult)> reportFinished)
        = 0;
    // Uploads the data, which is open for reading; the metadata is read during the call only.
    virtual std::shared_ptr<Upload> uploadFile(std::unique_ptr<QIODevice> data,
                                               const KorviFileMetadata &info,
                                               std::function<void(quint64, quint64)> reportProgress,
                                               std::function<void(UploadResult)> reportFinished)
        = 0;
};
