// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvifilesharingprovider.h"

#include <memory>

class KorviEncryptedFileSharingProviderPrivate;
class KorviFileSharingManager;

// The file sharing provider for KorviEncryptedFileSource sources (XEP-0448). It encrypts what it
// uploads with AES-256-CBC under a fresh key and initialisation vector while a base provider
// (normally the HTTP provider) uploads the cipher text under a random name, and decrypts what it
// downloads through the provider that the manager has for the inner HTTP source.
//
// A share with such a source carries the key: send it end-to-end encrypted only. A source whose
// key or initialisation vector does not fit its cipher, or that names no HTTP source, fails
// without a request; a cipher text that does not decrypt (a wrong key, padding or GCM tag) fails
// the download.
class KORVICORE_EXPORT KorviEncryptedFileSharingProvider : public KorviFileSharingProvider
{
public:
    // The manager is not owned; downloads fail once it is destroyed.
    KorviEncryptedFileSharingProvider(KorviFileSharingManager *manager,
                                      std::shared_ptr<KorviFileSharingProvider> uploadBaseProvider);
    ~KorviEncryptedFileSharingProvider() override;

    std::shared_ptr<Download> downloadFile(const std::any &source, std::unique_ptr<QIODevice> target,
                                           std::function<void(quint64, quint64)> reportProgress,
                                           std::function<void(DownloadResult)> reportFinished) override;
    // The metadata is not used: the storage service sees neither name nor type of the file.
    std::shared_ptr<Upload> uploadFile(std::unique_ptr<QIODevice> data, const KorviFileMetadata &info,
                                       std::function<void(quint64, quint64)> reportProgress,
                                       std::function<void(UploadResult)> reportFinished) override;

private:
    std::unique_ptr<KorviEncryptedFileSharingProviderPrivate> d;
};
