// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviencryptedfilesharingprovider.h"

#include "korviencryptedfilesource.h"
#include "korviencryption_p.h"
#include "korvifilemetadata.h"
#include "korvifilesharingmanager.h"
#include "korvihttpfilesource.h"
#include "korviutils.h"

#include <QMimeDatabase>
#include <QPointer>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private::Encryption;

// Puts encryption between the application's files and another provider that does the transfer. A
// download wraps the target in a decrypting device and hands it to the provider the manager finds
// for the HTTP source; an upload wraps the data in an encrypting device and hands it to the fixed
// base provider. On the way back the callbacks change the result: a download succeeds only if the
// decryption did too, and an upload's HTTP source is returned together with its cipher, key and
// vector.
class KorviEncryptedFileSharingProviderPrivate
{
public:
    // Downloads fail once it is gone.
    QPointer<KorviFileSharingManager> manager;
    // Serves uploads only and must be set for them. Downloads ask the manager instead, as the
    // source decides which provider fits.
    std::shared_ptr<KorviFileSharingProvider> uploadBaseProvider;
};

namespace {

// Key, vector, encrypting device and the reported source all take the cipher from here; they must
// agree or the receiver cannot decrypt.
constexpr auto UploadCipher = Korvi::Cipher::Aes256CbcPkcs7;

// The key and initialisation vector the decryption takes from a received source, or nothing
// when they do not fit the cipher. A CBC vector longer than a block is cut to one.
std::optional<std::pair<QByteArray, QByteArray>> usableKeys(const KorviEncryptedFileSource &source)
{
    const auto &key = source.key();
    const auto &iv = source.iv();
    switch (source.cipher()) {
    case Korvi::Cipher::Aes128GcmNoPad:
        // GCM accepts a vector of any length except zero, so it is passed on uncut.
        if (key.size() == 16 && !iv.isEmpty()) {
            return std::make_pair(key, iv);
        }
        break;
    case Korvi::Cipher::Aes256GcmNoPad:
        if (key.size() == 32 && !iv.isEmpty()) {
            return std::make_pair(key, iv);
        }
        break;
    case Korvi::Cipher::Aes256CbcPkcs7:
        // A vector of 20 bytes is used up to its 16th, one of 12 is refused. The key is never cut:
        // 33 bytes are as wrong as 31.
        if (key.size() == 32 && iv.size() >= 16) {
            return std::make_pair(key, iv.left(16));
        }
        break;
    }
    return std::nullopt;
}

// The verdict on the whole cipher text.
struct DecryptionVerdict
{
    // Tells a decryption that failed from one that never came to its end; the other two fields
    // mean something only once this is true.
    bool recorded = false;
    bool decrypted = false;
    QString error;
};

// Records the verdict when it is closed or destroyed: a provider may release its target before
// it reports, so the report cannot count on the device.
class VerdictDecryptionDevice : public DecryptionDevice
{
public:
    VerdictDecryptionDevice(std::unique_ptr<QIODevice> output, Korvi::Cipher cipher,
                            const QByteArray &key, const QByteArray &iv,
                            std::shared_ptr<DecryptionVerdict> verdict)
        : DecryptionDevice(std::move(output), cipher, key, iv)
        , m_verdict(std::move(verdict))
    { }
    // The base destructor can no longer reach this override, so the closing has to happen here,
    // while m_verdict still exists.
    ~VerdictDecryptionDevice() override { close(); }

    void close() override
    {
        // The first verdict stands. The finish callback may close the device before its destructor
        // does, and the second call must not judge again.
        if (m_verdict->recorded) {
            DecryptionDevice::close();
            return;
        }
        // The last block with its padding goes out, then the output is closed: both count.
        m_verdict->recorded = true;
        DecryptionDevice::close();
        m_verdict->decrypted = finish();
        // Copied out of the device, which may be gone by the time the report needs the text.
        m_verdict->error = errorString();
    }

private:
    std::shared_ptr<DecryptionVerdict> m_verdict;
};

} // namespace

KorviEncryptedFileSharingProvider::KorviEncryptedFileSharingProvider(
    KorviFileSharingManager *manager, std::shared_ptr<KorviFileSharingProvider> uploadBaseProvider)
    : d(std::make_unique<KorviEncryptedFileSharingProviderPrivate>(
        KorviEncryptedFileSharingProviderPrivate {manager, std::move(uploadBaseProvider)}))
{ }

KorviEncryptedFileSharingProvider::~KorviEncryptedFileSharingProvider() = default;

// The checks run before any transfer starts. A check that fails calls reportFinished at once,
// before this method returns, and gives back an empty pointer, so callers must be ready for both.
std::shared_ptr<KorviFileSharingProvider::Download> KorviEncryptedFileSharingProvider::downloadFile(
    const std::any &source, std::unique_ptr<QIODevice> target,
    std::function<void(quint64, quint64)> reportProgress, std::function<void(DownloadResult)> reportFinished)
{
    // The pointer form of any_cast gives null for another type instead of throwing.
    const auto *encrypted = std::any_cast<KorviEncryptedFileSource>(&source);
    if (!encrypted) {
        reportFinished(KorviError {
            u"KorviEncryptedFileSharingProvider::downloadFile can only handle KorviEncryptedFileSource sources"_s,
            {}});
        return {};
    }
    const auto keys = usableKeys(*encrypted);
    if (!keys) {
        reportFinished(
            KorviError {u"The encrypted source has an unusable key or initialization vector."_s, {}});
        return {};
    }
    if (encrypted->httpSources().isEmpty()) {
        reportFinished(KorviError {u"The encrypted source names no HTTP source."_s, {}});
        return {};
    }
    if (!d->manager) {
        reportFinished(KorviError {u"The file sharing manager of the provider is gone."_s, {}});
        return {};
    }
    // Only the first HTTP source is used; when it fails, the others are not tried.
    const std::any httpSource = encrypted->httpSources().first();
    auto provider = d->manager->providerForSource(httpSource);
    if (!provider) {
        reportFinished(KorviError {u"No basic file sharing provider available for encrypted file."_s, {}});
        return {};
    }
    // Writable as the target is.
    auto verdict = std::make_shared<DecryptionVerdict>();
    auto decryption = std::make_unique<VerdictDecryptionDevice>(
        std::move(target), encrypted->cipher(), keys->first, keys->second, verdict);
    // Taken before the device is moved away. The provider owns it from then on and may delete it
    // at any time, which turns this pointer null; the verdict lives on through its shared pointer.
    const QPointer<QIODevice> decryptionDevice = decryption.get();
    // Progress is passed through unchanged, so it shows what the inner provider counts, not the
    // decrypted bytes.
    return provider->downloadFile(
        httpSource, std::move(decryption), std::move(reportProgress),
        [decryptionDevice, verdict, reportFinished](DownloadResult result) {
            // A target still open is closed here; a released one has recorded its verdict.
            if (!verdict->recorded && decryptionDevice) {
                decryptionDevice->close();
            }
            // A complete transfer is not enough: with a wrong key or damaged cipher text the bytes
            // arrive but the file is unusable. Other results pass unchanged, so a broken
            // connection is not reported as the decryption error it causes.
            if (std::holds_alternative<Korvi::Success>(result) && !verdict->decrypted) {
                reportFinished(KorviError {
                    verdict->recorded ? verdict->error : u"The decryption was not finished."_s,
                    {}});
                return;
            }
            reportFinished(std::move(result));
        });
}

std::shared_ptr<KorviFileSharingProvider::Upload> KorviEncryptedFileSharingProvider::uploadFile(
    std::unique_ptr<QIODevice> data, const KorviFileMetadata &,
    std::function<void(quint64, quint64)> reportProgress, std::function<void(UploadResult)> reportFinished)
{
    // Key and vector are generated for each upload, so no two files are meant to share them.
    const auto key = generateKey(UploadCipher);
    const auto iv = generateInitializationVector(UploadCipher);
    // Readable as the data is.
    auto encryption = std::make_unique<EncryptionDevice>(std::move(data), UploadCipher, key, iv);

    // The caller's metadata is deliberately unused: the base provider sees a generated name and a
    // neutral media type instead of the real ones.
    KorviFileMetadata metadata;
    metadata.setFilename(KorviUtils::generateStanzaHash(10));
    metadata.setMediaType(QMimeDatabase().mimeTypeForName(u"application/octet-stream"_s));
    // The size of the cipher text, since that is what gets sent. The padding adds 1 to 16 bytes,
    // so 100 bytes become 112 and 96 become 112 as well. It must be read before the device is
    // moved below.
    metadata.setSize(quint64(encryption->size()));

    return d->uploadBaseProvider->uploadFile(
        std::move(encryption), metadata, std::move(reportProgress),
        [reportFinished, key, iv](UploadResult result) {
            auto *source = std::get_if<std::any>(&result);
            // Anything but a source, such as an error, goes to the caller as it is.
            if (!source) {
                reportFinished(std::move(result));
                return;
            }
            // The encrypted source can only list HTTP sources, so another kind from the base
            // provider ends the upload with an error.
            const auto *httpSource = std::any_cast<KorviHttpFileSource>(source);
            if (!httpSource) {
                reportFinished(KorviError {
                    u"The base provider of the encrypted upload reported no HTTP source."_s, {}});
                return;
            }
            KorviEncryptedFileSource encrypted;
            encrypted.setCipher(UploadCipher);
            encrypted.setKey(key);
            encrypted.setIv(iv);
            // The one place where the file was stored; downloadFile() starts from this entry.
            encrypted.setHttpSources({*httpSource});
            reportFinished(std::any(encrypted));
        });
}
