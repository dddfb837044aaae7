// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvifilesharingprovider.h"

#include <memory>

class QNetworkAccessManager;
class KorviHttpFileSharingProviderPrivate;
class KorviHttpUploadManager;

// The file sharing provider for KorviHttpFileSource sources: downloads with an HTTP GET of the
// source's https (or http) URL, uploads through HTTP file upload (XEP-0363), the uploaded file's
// GET URL becoming the source. Register it with the file sharing manager under
// KorviHttpFileSource. Other URL schemes (file:, data:, ...) are refused without a request.
class KORVICORE_EXPORT KorviHttpFileSharingProvider : public KorviFileSharingProvider
{
public:
    // Neither is owned; a transfer that needs one that was destroyed fails, and both must outlive
    // the transfers they run. Without a network access manager, downloads go through the upload
    // manager's, with its TLS settings (the client's CA certificates, when the upload manager has
    // its own network access manager).
    KorviHttpFileSharingProvider(KorviHttpUploadManager *uploadManager,
                                 QNetworkAccessManager *networkManager);
    ~KorviHttpFileSharingProvider() override;

    std::shared_ptr<Download> downloadFile(const std::any &source, std::unique_ptr<QIODevice> target,
                                           std::function<void(quint64, quint64)> reportProgress,
                                           std::function<void(DownloadResult)> reportFinished) override;
    // An upload without a file name (unset or empty) is stored under ten random letters and
    // digits; without a media type as application/octet-stream.
    std::shared_ptr<Upload> uploadFile(std::unique_ptr<QIODevice> data, const KorviFileMetadata &info,
                                       std::function<void(quint64, quint64)> reportProgress,
                                       std::function<void(UploadResult)> reportFinished) override;

private:
    std::unique_ptr<KorviHttpFileSharingProviderPrivate> d;
};
