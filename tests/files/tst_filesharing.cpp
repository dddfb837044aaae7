// SPDX-License-Identifier: LGPL-2.1-or-later
// Stateless file sharing without a server: the hashing engine's inline and background paths and
// the verification of downloads; the file sharing manager with providers of the test that keep
// their files in memory (a failed download takes back only its own bytes, transfers end when the
// manager goes, and the manager and transfers can be deleted from every signal); the encrypted
// provider over such a base provider, also one that releases its target before it reports; the
// HTTP provider's refusal of other URL schemes, its network errors and cancellation against a
// listener that never answers; and the client's refusal to send an encrypted share in the clear.
#include "korviclient.h"
#include "korviencryptedfilesharingprovider.h"
#include "korviencryptedfilesource.h"
#include "korviencryption_p.h"
#include "korvifakeencryption.h"
#include "korvifilemetadata.h"
#include "korvifilesharingmanager.h"
#include "korvihashing_p.h"
#include "korvihttpfilesharingprovider.h"
#include "korvihttpfilesource.h"
#include "korvihttpuploadmanager.h"
#include "korvimessage.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFutureInterface>
#include <QMimeDatabase>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>

#include <unordered_map>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;
using Korvi::HashAlgorithm;
using KorviTest::FakeEncryption;

namespace {

// Upper bound for a single wait, in milliseconds. Several tests hash inputs of 64 MiB, and
// managerDestroyed() uploads such a file completely before its real test begins, so that work has
// to fit in here too.
constexpr int TimeoutMs = 30'000;

// Byte i is (i * 131 + i / 997) mod 256, so indexes 0, 1 and 2 give 0, 131 and 6. Without the
// second term the sequence would repeat every 256 bytes; i / 997 shifts it by one every 997 bytes,
// so that pieces swapped or read twice change the hash. The same size gives the same bytes, and
// tests rely on that when they call it twice.
QByteArray pattern(qint64 size)
{
    // The fill can be skipped because the loop writes every index from 0 to size - 1; for size 0
    // it does not run at all.
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        data[i] = char((i * 131 + i / 997) & 0xff);
    }
    return data;
}

// WriteOnly truncates, so a name used again in the shared directory starts from scratch. The local
// QFile is destroyed on return, which flushes and closes it: the caller can open the path at once
// and sees all the bytes.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &data)
{
    const auto path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(data);
    return path;
}

// With plain WriteOnly the file exists and is empty as soon as this returns, before any transfer
// starts. Tests that need the previous content to survive the opening must add Append.
std::unique_ptr<QFile> openFile(const QString &path, QIODevice::OpenMode mode = QIODevice::ReadOnly)
{
    auto file = std::make_unique<QFile>(path);
    file->open(mode);
    return file;
}

// The value is the raw digest and not its hexadecimal form. Nothing is checked here, so tests can
// also pass an empty value or one of the wrong length.
KorviHash hashOf(HashAlgorithm algorithm, const QByteArray &value)
{
    KorviHash hash;
    hash.setAlgorithm(algorithm);
    hash.setHash(value);
    return hash;
}

// Runs until the future is finished and returns its result, or null after the timeout. A cancelled
// future can finish without a result, and result() must not be called on one of those, hence the
// check of resultCount().
template<typename T> std::shared_ptr<T> waitFor(QFuture<std::shared_ptr<T>> future)
{
    if (!KorviTest::waitUntil([&] { return future.isFinished(); }, TimeoutMs)
        || future.resultCount() == 0) {
        return {};
    }
    return future.result();
}

// Keeps what it is given in memory under a running number, and serves it back: a stand-in for
// an upload service and its HTTP side. It works inside the call, or from the event loop
// (`deferred`), or never reports (`hanging`: it reports only when cancelled).
class MemoryProvider : public KorviFileSharingProvider
{
public:
    // Both downloadFile() and uploadFile() return this one type. onCancel is set in hanging mode
    // only; in the other modes cancel() just raises the flag, and deferred work still runs and
    // reports.
    struct Handle : Download, Upload
    {
        void cancel() override
        {
            cancelled = true;
            // The callback is moved out before it runs, so a second cancel() reports nothing, also
            // when it comes from inside the report. The local also keeps the closure alive if the
            // report drops this handle.
            if (auto report = std::exchange(onCancel, {})) {
                report();
            }
        }
        bool cancelled = false;
        std::function<void()> onCancel;
    };

    // A source that is not an HTTP source, or whose URL was not stored, gives empty data and no
    // error: whether the download succeeds depends on failDownloads alone.
    // failedDownloadTakesBackItsBytes() uses an unknown URL to get a failure with nothing written.
    std::shared_ptr<KorviFileSharingProvider::Download>
    downloadFile(const std::any &source, std::unique_ptr<QIODevice> target,
                 std::function<void(quint64, quint64)> reportProgress,
                 std::function<void(DownloadResult)> reportFinished) override
    {
        ++downloads;
        auto handle = std::make_shared<Handle>();
        const auto *http = std::any_cast<KorviHttpFileSource>(&source);
        const auto data = http ? stored.value(http->url().toString()) : QByteArray();
        // With 50000 bytes stored and missingBytes at 10000, the first 40000 are sent, followed by
        // extraBytes. The lower bound of 0 matters because first() must not get a negative length.
        // This is computed when the download is requested, while failDownloads and releaseTargets
        // are read only when the work runs. The target moves into a shared_ptr because the closure
        // is copied for the timer, which a unique_ptr would not allow.
        auto work = [this, sent = data.first(std::max<qsizetype>(data.size() - missingBytes, 0)) + extraBytes,
                     target = std::shared_ptr<QIODevice>(std::move(target)), reportProgress,
                     reportFinished]() mutable {
            // Progress names the full size before anything is written, so whatever the callback
            // deletes goes while the write, the close and the final report are still to come.
            reportProgress(quint64(sent.size()), quint64(sent.size()));
            target->write(sent);
            // The close has to come before the report: a decrypting target writes its last block
            // only when it is closed, and the receiver of the report expects a complete file.
            target->close();
            // The closure that runs holds the last reference to the target by now, so the reset
            // really destroys the device.
            if (releaseTargets) {
                target.reset();
            }
            reportFinished(failDownloads ? DownloadResult(KorviError {u"Broken."_s, {}})
                                         : DownloadResult(Korvi::Success()));
        };
        // In this mode the work never runs. It is destroyed when the call returns, and the target
        // with it, so only the finish callback survives, inside the handle. Hanging takes
        // precedence over deferred.
        if (hanging) {
            handle->onCancel = [reportFinished] { reportFinished(Korvi::Cancelled()); };
        } else if (deferred) {
            // The wrapper is mutable because the work itself is: it may reset the target it
            // captured.
            QTimer::singleShot(0, &context, [work]() mutable { work(); });
        } else {
            work();
        }
        return handle;
    }

    std::shared_ptr<KorviFileSharingProvider::Upload>
    uploadFile(std::unique_ptr<QIODevice> data, const KorviFileMetadata &info,
               std::function<void(quint64, quint64)> reportProgress,
               std::function<void(UploadResult)> reportFinished) override
    {
        // Recorded before the mode is looked at, so the metadata of an upload that fails or hangs
        // is kept as well.
        lastMetadata = info;
        auto handle = std::make_shared<Handle>();
        auto work = [this, data = std::shared_ptr<QIODevice>(std::move(data)), reportProgress,
                     reportFinished] {
            const auto bytes = data->readAll();
            reportProgress(quint64(bytes.size()), quint64(bytes.size()));
            // A refused upload has its data read and its progress reported, but it neither stores
            // anything nor takes a number.
            if (failUploads) {
                reportFinished(KorviError {u"Upload refused."_s, {}});
                return;
            }
            const auto url = u"https://files.example/%1"_s.arg(++count);
            stored.insert(url, bytes);
            reportFinished(std::any(KorviHttpFileSource(QUrl(url))));
        };
        if (hanging) {
            handle->onCancel = [reportFinished] { reportFinished(Korvi::Cancelled()); };
        } else if (deferred) {
            QTimer::singleShot(0, &context, work);
        } else {
            work();
            // After a failure inside the call there is nothing left to cancel, so no handle is
            // returned. The report has already been made at this point. Downloads differ: they
            // return a handle even then.
            if (failUploads) {
                return {};
            }
        }
        return handle;
    }

    // Keyed by the URL as QUrl::toString() gives it. Tests may insert entries themselves to serve
    // bytes that were never uploaded.
    QHash<QString, QByteArray> stored;
    KorviFileMetadata lastMetadata;
    QByteArray extraBytes;
    // Served fewer than stored, as a server that closes early does.
    qsizetype missingBytes = 0;
    // The flags may be changed between transfers. Tests usually upload with the defaults first and
    // then set what the download should suffer from.
    bool failUploads = false;
    bool failDownloads = false;
    bool deferred = false;
    bool hanging = false;
    // Destroys a download's target before it reports.
    bool releaseTargets = false;
    // Number of successful uploads and source of the URLs. It is still 0 after an upload that was
    // never handed to the provider or that the provider refused.
    int count = 0;
    int downloads = 0;
    // Deferred work goes with the provider.
    QObject context;
};

// A random-access device that counts what is read from it and tells when it is destroyed.
class CountingBuffer : public QBuffer
{
public:
    // The hashing engine takes ownership of the device, so the test cannot ask the device anything
    // later. The counter and the flag are therefore shared with the test, and they are atomic
    // because hashing may read, and let the device go, on another thread.
    CountingBuffer(QByteArray data, std::shared_ptr<std::atomic<qint64>> read,
                   std::shared_ptr<std::atomic<bool>> destroyed)
        : m_read(std::move(read))
        , m_destroyed(std::move(destroyed))
    {
        // QBuffer accepts new data only while it is closed, so the content is set before the
        // opening. The device must arrive open, as calculateHashes() refuses a closed one.
        setData(data);
        open(QIODevice::ReadOnly);
    }
    ~CountingBuffer() override { *m_destroyed = true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const auto count = QBuffer::readData(data, maxSize);
        // A negative return value stands for an error or the end and must not lower the total.
        if (count > 0) {
            *m_read += count;
        }
        return count;
    }

private:
    std::shared_ptr<std::atomic<qint64>> m_read;
    std::shared_ptr<std::atomic<bool>> m_destroyed;
};

// A client with a file sharing manager and two providers. Both providers end in the same
// MemoryProvider: plain files are stored there directly, encrypted ones after passing the
// encrypted provider. The tests reach into that memory to see what a storage would see and to make
// transfers fail.
struct Sharing
{
    Sharing()
    {
        // The client takes ownership in addExtension(). The raw pointer is dangling once a test
        // has called removeExtension(), so such tests must not use it again.
        manager = new KorviFileSharingManager;
        client.addExtension(manager);
        memory = std::make_shared<MemoryProvider>();
        // The template argument ties a provider to a source type, and the manager picks the
        // provider of a download by the type of the share's source.
        manager->registerProvider<KorviHttpFileSource>(memory);
        encrypted = std::make_shared<KorviEncryptedFileSharingProvider>(manager, memory);
        manager->registerProvider<KorviEncryptedFileSource>(encrypted);
        // The manager is also the context object, so the connection ends with it. Only warnings
        // are kept; download() looks among them for the one about devices that cannot be verified.
        QObject::connect(manager, &KorviLoggable::logMessage, manager,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             if (type == KorviLogger::WarningMessage) {
                                 warnings.append(text);
                             }
                         });
    }

    // Without a provider the file goes to the memory in the clear. The result is null only on a
    // timeout: an upload that finished with an error is returned like a successful one, and the
    // caller has to look at its result.
    std::shared_ptr<KorviFileUpload> upload(const QString &path,
                                            std::shared_ptr<KorviFileSharingProvider> provider = {})
    {
        auto upload = manager->uploadFile(provider ? provider : memory, path, u"A file"_s);
        if (!KorviTest::waitUntil([&] { return upload->isFinished(); }, TimeoutMs)) {
            return {};
        }
        return upload;
    }
    // The target can be an open device or a path. With a path the manager opens the file itself
    // and so also decides what becomes of a file that is already there. As with upload(), null
    // means a timeout and not a failure.
    template<typename Target>
    std::shared_ptr<KorviFileDownload> download(const KorviFileShare &share, Target target)
    {
        auto download = manager->downloadFile(share, std::move(target));
        if (!KorviTest::waitUntil([&] { return download->isFinished(); }, TimeoutMs)) {
            return {};
        }
        return download;
    }

    // Declared first and thus destroyed last, so the providers' references held here are released
    // before the client takes down the manager.
    KorviClient client {KorviClient::NoManagers};
    KorviFileSharingManager *manager;
    std::shared_ptr<MemoryProvider> memory;
    std::shared_ptr<KorviEncryptedFileSharingProvider> encrypted;
    QStringList warnings;
};

// The text is empty for every result that is not an error. An empty string alone therefore does
// not prove that a download succeeded, which is why tests also look at the alternative or at the
// file.
QString errorOf(const KorviFileDownload::Result &result)
{
    const auto *error = std::get_if<KorviError>(&result);
    return error ? error->description : QString();
}

// Only for a finished, successful upload: std::get throws on any other alternative, and the
// pointer is used without a check.
KorviFileShare shareOf(const std::shared_ptr<KorviFileUpload> &upload)
{
    return std::get<KorviFileUpload::Uploaded>(upload->result()).fileShare;
}

} // namespace

// Slots ending in _data supply the rows for the slot of the same name. The tests share nothing but
// the temporary directory, and each one that needs a manager builds its own. File names are reused
// between rows, so a test that cares about an existing file has to write or remove it first.
class tst_FileSharing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // When this check fails, Qt Test does not run the test functions, which could not write their
    // files anyway.
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void hashing_data();
    void hashing();
    void hashingRefusals();
    void hashingCancelled();
    void verification_data();
    void verification();

    void upload();
    void uploadFailures();
    void thumbnails();
    void download_data();
    void download();
    void downloadChoosesAndRefuses();

    void failedDownloadTakesBackItsBytes_data();
    void failedDownloadTakesBackItsBytes();
    void downloadEndsWell_data();
    void downloadEndsWell();
    void encryptedProviderIntoFullDisk();
    void managerDestroyed_data();
    void managerDestroyed();
    void deletedFromSignals_data();
    void deletedFromSignals();

    void encryptedRoundTrip();
    void encryptedHostileSources_data();
    void encryptedHostileSources();
    void encryptedTargetReleasedBeforeReport();
    void httpProviderSchemes();
    void httpProviderErrorsAndCancel();
    void providerHelpersGone_data();
    void providerHelpersGone();
    void encryptedShareNotSentInTheClear();

private:
    QTemporaryDir m_dir;
};

// 16384 and 16385 bytes sit on the two sides of the limit up to which the hashing is done inside
// the call. The last row, 2 MiB + 12345 = 2109497 bytes, is odd and so cannot end on the boundary
// of an even-sized piece.
void tst_FileSharing::hashing_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("atOnce");
    QTest::newRow("empty") << qint64(0) << true;
    QTest::newRow("at the inline limit") << qint64(16384) << true;
    QTest::newRow("above the inline limit") << qint64(16385) << false;
    QTest::newRow("one piece of 600 KiB") << qint64(600 * 1024) << false;
    QTest::newRow("1 MiB") << qint64(1024 * 1024) << false;
    QTest::newRow("four chunks") << qint64(2 * 1024 * 1024) << false;
    QTest::newRow("odd size") << qint64(2 * 1024 * 1024 + 12345) << false;
}

void tst_FileSharing::hashing()
{
    QFETCH(qint64, size);
    QFETCH(bool, atOnce);
    const auto data = pattern(size);
    const auto path = writeFile(m_dir, u"hash-%1"_s.arg(size), data);
    // Whether the future is finished has to be checked straight after the call: once waitFor() has
    // returned, it is finished in every row, and the inline and background paths could no longer
    // be told apart.
    auto future = calculateHashes(openFile(path), {HashAlgorithm::Sha256, HashAlgorithm::Blake2b_256});
    // Two algorithms over 16384 bytes make 32768: still inline.
    QCOMPARE(future.isFinished(), atOnce);
    const auto result = waitFor(future);
    QVERIFY(result);
    const auto &hashes = std::get<std::vector<KorviHash>>(result->result);
    QCOMPARE(hashes.size(), std::size_t(2));
    // The hashes come back in the order in which the algorithms were asked for. The expected
    // values are computed over the whole input in one go, so a piece lost or taken twice on the
    // way shows up here.
    QCOMPARE(hashes[0].algorithm(), HashAlgorithm::Sha256);
    QCOMPARE(hashes[0].hash(), QCryptographicHash::hash(data, QCryptographicHash::Sha256));
    QCOMPARE(hashes[1].algorithm(), HashAlgorithm::Blake2b_256);
    QCOMPARE(hashes[1].hash(), QCryptographicHash::hash(data, QCryptographicHash::Blake2b_256));
    // The device is handed back together with the hashes, so the caller can go on using it.
    QVERIFY(result->data);
}

// Refusals arrive as an error in the result and not as an empty or cancelled future, and the
// device still comes back with them.
void tst_FileSharing::hashingRefusals()
{
    const auto path = writeFile(m_dir, u"refusals"_s, "some bytes");

    // Created but never opened, which is what the first refusal is about.
    auto closed = std::make_unique<QFile>(path);
    auto result = waitFor(calculateHashes(std::move(closed), {HashAlgorithm::Sha256}));
    QCOMPARE(std::get<KorviError>(result->result).description, u"Input data is not opened for reading."_s);
    QVERIFY(result->data);

    // A process is a sequential device that is open for reading, so it passes the first check and
    // reaches the one for random access. It counts as open only once it has been started.
    auto sequential = std::make_unique<QProcess>();
    sequential->start(u"cat"_s, {path}, QIODevice::ReadOnly);
    QVERIFY(sequential->waitForStarted());
    result = waitFor(calculateHashes(std::move(sequential), {HashAlgorithm::Sha256}));
    QCOMPARE(std::get<KorviError>(result->result).description, u"Hashing needs a random-access device."_s);
    // The refused device comes back as a plain QIODevice. The process has to end before the next
    // assignment to result destroys it, because a QProcess destroyed while running prints a
    // warning and kills its child.
    static_cast<QProcess *>(result->data.get())->waitForFinished();

    result = waitFor(calculateHashes(openFile(path), {HashAlgorithm::Shake256}));
    QCOMPARE(std::get<KorviError>(result->result).description, u"Unsupported hash algorithm: shake256"_s);

    // No algorithm: an empty list, at once.
    auto none = calculateHashes(openFile(path), {});
    QVERIFY(none.isFinished());
    QVERIFY(std::get<std::vector<KorviHash>>(none.result()->result).empty());
}

void tst_FileSharing::hashingCancelled()
{
    // 64 MiB is enough for the calculation to be still under way when the cancellation comes. The
    // limit checked at the end is a quarter of that, 16 MiB.
    constexpr qint64 Size = 64 * 1024 * 1024;
    auto read = std::make_shared<std::atomic<qint64>>(0);
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto future = calculateHashes(std::make_unique<CountingBuffer>(pattern(Size), read, destroyed),
                                  {HashAlgorithm::Sha256, HashAlgorithm::Blake2b_256});
    // The future is cancelled right after the start. Being cancelled says nothing about the work
    // behind it, so the test waits for the device to be destroyed to know that the work has ended.
    future.cancel();
    // The calculation stops and lets the device go: the late report is dropped with it.
    QVERIFY(KorviTest::waitUntil([&] { return destroyed->load(); }, TimeoutMs));
    QVERIFY(future.isFinished());
    QCOMPARE(future.resultCount(), 0);
    // It read a few chunks at most, not the whole input.
    QVERIFY2(read->load() < Size / 4, qPrintable(QString::number(read->load())));
}

// The outcomes are 0 when there is no strong hash to check, 1 when the hash does not match and 2
// when it does.
void tst_FileSharing::verification_data()
{
    const auto data = QByteArray("the downloaded file");
    const auto sha256 = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    const auto blake = QCryptographicHash::hash(data, QCryptographicHash::Blake2b_256);
    QTest::addColumn<QList<KorviHash>>("hashes");
    QTest::addColumn<int>("outcome"); // index of the result's alternative
    // The SHA-1 value is wrong here, yet the outcome is 0 and not 1: weak hashes are not compared
    // at all.
    QTest::newRow("weak hashes only")
        << QList<KorviHash> {hashOf(HashAlgorithm::Md5, QCryptographicHash::hash(data, QCryptographicHash::Md5)),
                             hashOf(HashAlgorithm::Sha1, "x")}
        << 0;
    // A strong algorithm with an empty value counts as if the hash were not there, and not as a
    // mismatch.
    QTest::newRow("strong hash without value") << QList<KorviHash> {hashOf(HashAlgorithm::Sha256, {})} << 0;
    QTest::newRow("matching") << QList<KorviHash> {hashOf(HashAlgorithm::Sha256, sha256)} << 2;
    // The SHA-256 is right and the BLAKE2b-256 is wrong. A match of the weaker one must not hide
    // the mismatch, so the outcome is 1.
    QTest::newRow("the strongest decides")
        << QList<KorviHash> {hashOf(HashAlgorithm::Sha256, sha256), hashOf(HashAlgorithm::Blake2b_256, "wrong")}
        << 1;
    // Listed in the reverse order of the row before, so that the position in the list cannot be
    // what decides.
    QTest::newRow("both right") << QList<KorviHash> {hashOf(HashAlgorithm::Blake2b_256, blake),
                                                     hashOf(HashAlgorithm::Sha256, sha256)}
                                << 2;
}

void tst_FileSharing::verification()
{
    QFETCH(QList<KorviHash>, hashes);
    QFETCH(int, outcome);
    const auto path = writeFile(m_dir, u"verify"_s, "the downloaded file");
    const auto result = waitFor(
        verifyHashes(openFile(path), std::vector<KorviHash>(hashes.cbegin(), hashes.cend())));
    QVERIFY(result);
    QCOMPARE(int(result->result.index()), outcome);
    QVERIFY(result->data);
}

void tst_FileSharing::upload()
{
    Sharing sharing;
    const auto data = pattern(100'000);
    const auto path = writeFile(m_dir, u"upload.bin"_s, data);
    const auto upload = sharing.upload(path);
    QVERIFY(upload);
    // A copy, so that the metadata reference below stays valid whatever result() returns.
    const auto uploaded = std::get<KorviFileUpload::Uploaded>(upload->result());
    const auto &metadata = uploaded.fileShare.metadata();
    QCOMPARE(metadata.filename(), u"upload.bin"_s);
    QCOMPARE(metadata.size(), quint64(data.size()));
    QCOMPARE(metadata.description(), u"A file"_s);
    // SHA-256, then BLAKE2b-256, of the file.
    QCOMPARE(metadata.hashes().size(), 2);
    QCOMPARE(metadata.hashes()[0].algorithm(), HashAlgorithm::Sha256);
    QCOMPARE(metadata.hashes()[0].hash(), QCryptographicHash::hash(data, QCryptographicHash::Sha256));
    QCOMPARE(metadata.hashes()[1].algorithm(), HashAlgorithm::Blake2b_256);
    // The default generator finds nothing.
    QCOMPARE(metadata.width(), std::nullopt);
    QVERIFY(metadata.thumbnails().isEmpty());
    QVERIFY(uploaded.bitsOfBinaryData.isEmpty());
    QCOMPARE(uploaded.fileShare.httpSources().size(), 1);
    QCOMPARE(upload->progress(), 1.0f);
}

void tst_FileSharing::uploadFailures()
{
    Sharing sharing;
    // A path that does not exist: finished during the call, the provider never asked.
    auto missing = sharing.manager->uploadFile(sharing.memory, m_dir.filePath(u"nothing here"_s));
    QVERIFY(missing->isFinished());
    QVERIFY(std::get<KorviError>(missing->result()).isFileError());
    // The error names the file.
    QCOMPARE(std::get<KorviError>(missing->result()).description,
             u"Could not open %1: No such file or directory"_s.arg(m_dir.filePath(u"nothing here"_s)));
    QCOMPARE(sharing.memory->count, 0);

    auto noProvider = sharing.manager->uploadFile({}, writeFile(m_dir, u"p"_s, "x"));
    QVERIFY(noProvider->isFinished());
    QVERIFY(std::holds_alternative<KorviError>(noProvider->result()));

    // The provider's error holds, though hashing succeeds later.
    sharing.memory->failUploads = true;
    // 1 MiB is above the inline limit, so the hashing is still going on in the background when the
    // provider refuses inside the call.
    const auto refused = sharing.manager->uploadFile(sharing.memory, writeFile(m_dir, u"r"_s, pattern(1 << 20)));
    // Connected after the upload has finished, so the expected number of signals is 0. The spy is
    // there to catch a second report when the hashes arrive.
    QSignalSpy refusedFinished(refused.get(), &KorviFileUpload::finished);
    QVERIFY(refused->isFinished());
    QCOMPARE(std::get<KorviError>(refused->result()).description, u"Upload refused."_s);
    // Runs the event loop long enough for the background hashes to be delivered to the upload that
    // has already failed.
    QTest::qWait(100);
    QCOMPARE(refusedFinished.size(), 0);

    // Cancelled while the hashes are calculated, after the provider succeeded.
    sharing.memory->failUploads = false;
    // The memory provider succeeds inside the call, so with 64 MiB the hashing is the only part
    // left for cancel() to stop.
    const auto cancelled = sharing.manager->uploadFile(sharing.memory,
                                                       writeFile(m_dir, u"c"_s, pattern(64 << 20)));
    QSignalSpy cancelledFinished(cancelled.get(), &KorviFileUpload::finished);
    cancelled->cancel();
    QVERIFY(KorviTest::waitUntil([&] { return cancelled->isFinished(); }, TimeoutMs));
    QVERIFY(std::holds_alternative<Korvi::Cancelled>(cancelled->result()));
    QCOMPARE(cancelledFinished.size(), 1);

    // Cancelled when every part had completed (a small file is hashed at once) but the upload
    // had not taken them in yet.
    const auto late = sharing.manager->uploadFile(sharing.memory, writeFile(m_dir, u"l"_s, "late"));
    // The four bytes are hashed inline and stored inline, but the upload finishes only from the
    // event loop. That gap is what cancel() has to hit here.
    QVERIFY(!late->isFinished());
    late->cancel();
    QVERIFY(KorviTest::waitUntil([&] { return late->isFinished(); }, TimeoutMs));
    QVERIFY(std::holds_alternative<Korvi::Cancelled>(late->result()));
}

void tst_FileSharing::thumbnails()
{
    Sharing sharing;
    // The generator ignores the device it gets and returns a future that is already finished, so
    // the values are fixed and the file does not have to be a real picture.
    sharing.manager->setMetadataGenerator([](std::unique_ptr<QIODevice>) {
        auto result = std::make_shared<KorviFileSharingManager::MetadataGeneratorResult>();
        result->pixelSize = QSize(640, 480);
        result->length = 42;
        const auto png = QMimeDatabase().mimeTypeForName(u"image/png"_s);
        result->thumbnails = {{64, 48, "first thumbnail", png}, {32, 24, "second", png}};
        // A future made by hand needs its start, its result and its finish reported, in this
        // order; without the finish the upload would go on waiting for the metadata.
        QFutureInterface<std::shared_ptr<KorviFileSharingManager::MetadataGeneratorResult>> interface;
        interface.reportStarted();
        interface.reportResult(result);
        interface.reportFinished();
        return interface.future();
    });
    const auto upload = sharing.upload(writeFile(m_dir, u"picture.png"_s, "not really a picture"));
    QVERIFY(upload);
    const auto uploaded = std::get<KorviFileUpload::Uploaded>(upload->result());
    const auto &metadata = uploaded.fileShare.metadata();
    QCOMPARE(metadata.width(), 640u);
    QCOMPARE(metadata.height(), 480u);
    QCOMPARE(metadata.length(), 42u);
    QCOMPARE(metadata.thumbnails().size(), 2);
    QCOMPARE(uploaded.bitsOfBinaryData.size(), 2);
    QCOMPARE(metadata.thumbnails()[0].width(), 64u);
    QVERIFY(metadata.thumbnails()[0].uri().startsWith(u"cid:"_s));
    // A thumbnail carries only a cid: URL. The bytes travel beside the share as bits of binary,
    // and the entries of the two lists belong together by index.
    QCOMPARE(metadata.thumbnails()[0].uri(), uploaded.bitsOfBinaryData[0].cid().toCidUrl());
    QCOMPARE(uploaded.bitsOfBinaryData[1].data(), "second"_ba);

    // An empty generator restores the default.
    sharing.manager->setMetadataGenerator({});
    const auto plain = sharing.upload(writeFile(m_dir, u"plain"_s, "x"));
    QVERIFY(shareOf(plain).metadata().thumbnails().isEmpty());
}

// A verification of -1 means that the download fails and there is nothing to compare. fileKept
// tells whether a file is at the target path afterwards.
void tst_FileSharing::download_data()
{
    QTest::addColumn<QString>("hashes"); // "right", "wrong", "weak", "none"
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<bool>("providerFails");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("verification");
    QTest::addColumn<bool>("fileKept");

    QTest::newRow("verified") << u"right"_s << true << QByteArray() << false << QString()
                              << int(KorviFileDownload::Verified) << true;
    // The provider delivers the right bytes and only the announced hash is wrong. The file is
    // removed, so unverified data does not stay under the target name.
    QTest::newRow("checksum does not match")
        << u"wrong"_s << true << QByteArray() << false << u"Checksum does not match"_s << -1 << false;
    QTest::newRow("weak hashes") << u"weak"_s << true << QByteArray() << false << QString()
                                 << int(KorviFileDownload::NoStrongHashes) << true;
    // The hash in the share is right, but only files are verified: the result is NoStrongHashes,
    // together with a warning in the log. No file is created in this row, hence the false at the
    // end.
    QTest::newRow("into a buffer") << u"right"_s << false << QByteArray() << false << QString()
                                   << int(KorviFileDownload::NoStrongHashes) << false;
    QTest::newRow("provider fails")
        << u"right"_s << true << QByteArray() << true << u"Broken."_s << -1 << false;
    // The bytes beyond the announced size are refused before they reach the file: the empty
    // file stays as it was.
    QTest::newRow("more than announced") << u"none"_s << true << QByteArray("more") << false
                                         << u"The file is larger than announced."_s << -1 << true;
}

void tst_FileSharing::download()
{
    QFETCH(QString, hashes);
    QFETCH(bool, toFile);
    QFETCH(QByteArray, extra);
    QFETCH(bool, providerFails);
    QFETCH(QString, error);
    QFETCH(int, verification);
    QFETCH(bool, fileKept);

    Sharing sharing;
    const auto data = pattern(50'000);
    auto share = shareOf(sharing.upload(writeFile(m_dir, u"original"_s, data)));
    auto metadata = share.metadata();
    if (hashes == u"wrong") {
        // 32 bytes is the length of a real SHA-256, so the value can only fail in the comparison
        // and not for its size.
        metadata.setHashes({hashOf(HashAlgorithm::Sha256, QByteArray(32, 'x'))});
    } else if (hashes == u"weak") {
        metadata.setHashes({hashOf(HashAlgorithm::Sha1, QCryptographicHash::hash(data, QCryptographicHash::Sha1))});
    } else if (hashes == u"none") {
        metadata.setHashes({});
    }
    // The metadata above is a copy, and changing it has no effect on the share until it is set
    // back.
    share.setMetadata(metadata);
    sharing.memory->extraBytes = extra;
    sharing.memory->failDownloads = providerFails;

    const auto target = m_dir.filePath(u"downloaded"_s);
    // The rows share one directory. A file left by the row before would make the check for
    // existence below meaningless, above all for the buffer, which creates none.
    QFile::remove(target);
    std::unique_ptr<QIODevice> output;
    if (toFile) {
        output = openFile(target, QIODevice::WriteOnly);
    } else {
        output = std::make_unique<QBuffer>();
        output->open(QIODevice::WriteOnly);
    }
    const auto download = sharing.download(share, std::move(output));
    QVERIFY(download);
    QCOMPARE(errorOf(download->result()), error);
    if (verification >= 0) {
        QCOMPARE(int(std::get<KorviFileDownload::Downloaded>(download->result()).hashVerification),
                 verification);
    }
    QCOMPARE(QFile::exists(target), fileKept);
    if (fileKept) {
        QFile file(target);
        file.open(QIODevice::ReadOnly);
        // A file that is kept after an error must be empty, as it was after the opening; after a
        // success it holds the whole data.
        QCOMPARE(file.readAll(), error.isEmpty() ? data : QByteArray());
    }
    QCOMPARE(sharing.warnings.contains(u"Can't verify hashes of other io devices than QFile!"_s), !toFile);
}

void tst_FileSharing::downloadChoosesAndRefuses()
{
    Sharing sharing;
    const auto data = pattern(1000);
    const auto plain = shareOf(sharing.upload(writeFile(m_dir, u"plain"_s, data)));
    const auto encrypted = shareOf(sharing.upload(writeFile(m_dir, u"secret"_s, data), sharing.encrypted));
    // Both kinds of source, both providers: the HTTP source is taken.
    auto both = plain;
    both.setEncryptedSources(encrypted.encryptedSources());
    // The encrypted provider would also fetch through this memory, so a rise by exactly one shows
    // that a single source was fetched and the other left alone.
    const auto before = sharing.memory->downloads;
    auto download = sharing.download(both, openFile(m_dir.filePath(u"both"_s), QIODevice::WriteOnly));
    QVERIFY(std::holds_alternative<KorviFileDownload::Downloaded>(download->result()));
    QCOMPARE(sharing.memory->downloads, before + 1);

    // No provider for the only source, and no source at all.
    KorviFileSharingManager bare;
    download = bare.downloadFile(plain, openFile(m_dir.filePath(u"none"_s), QIODevice::WriteOnly));
    QCOMPARE(errorOf(download->result()), u"No provider for any source of the file."_s);
    download = sharing.manager->downloadFile(KorviFileShare(), std::make_unique<QBuffer>());
    QCOMPARE(errorOf(download->result()), u"No provider for any source of the file."_s);
    // A null target is refused during the call. The test asks only for some error text, not for a
    // certain one.
    download = sharing.manager->downloadFile(plain, std::unique_ptr<QIODevice>());
    QVERIFY(download->isFinished());
    QVERIFY(!errorOf(download->result()).isEmpty());

    // A second provider for a type replaces the first.
    auto other = std::make_shared<MemoryProvider>();
    sharing.manager->registerProvider<KorviHttpFileSource>(other);
    // The lookup goes by the type inside the std::any, so a default source without a URL is
    // enough. An empty std::any matches no type and gives null.
    QCOMPARE(sharing.manager->providerForSource(std::any(KorviHttpFileSource())), other);
    QCOMPARE(sharing.manager->providerForSource(std::any()), nullptr);
}

void tst_FileSharing::encryptedRoundTrip()
{
    Sharing sharing;
    const auto data = pattern(100);
    const auto upload = sharing.upload(writeFile(m_dir, u"secret name.txt"_s, data), sharing.encrypted);
    QVERIFY(upload);
    const auto share = shareOf(upload);
    // The storage sees neither the name nor the type, and the padded size.
    const auto stored = sharing.memory->lastMetadata;
    // AES works on blocks of 16 bytes. 100 bytes are six blocks and 4 bytes more, and PKCS#7 fills
    // the seventh block with 12 bytes, which makes 7 * 16 = 112.
    QCOMPARE(stored.size(), quint64(112));
    QCOMPARE(stored.filename()->size(), 10);
    QCOMPARE(stored.mediaType()->name(), u"application/octet-stream"_s);
    // Only one file has been stored so far, so the first entry of the map is this upload.
    QCOMPARE(sharing.memory->stored.cbegin().value().size(), 112);
    QVERIFY(!sharing.memory->stored.cbegin().value().contains(data.left(16)));

    QCOMPARE(share.encryptedSources().size(), 1);
    const auto source = share.encryptedSources().first();
    QCOMPARE(source.cipher(), Korvi::Cipher::Aes256CbcPkcs7);
    // AES-256 takes a key of 32 bytes, and CBC takes an initialization vector as long as one
    // block, 16 bytes.
    QCOMPARE(source.key().size(), 32);
    QCOMPARE(source.iv().size(), 16);
    QCOMPARE(source.httpSources().size(), 1);
    QVERIFY(source.hashes().isEmpty());
    // The plain file's hashes, in the share.
    QCOMPARE(share.metadata().hashes().first().hash(), QCryptographicHash::hash(data, QCryptographicHash::Sha256));

    const auto target = m_dir.filePath(u"decrypted"_s);
    const auto download = sharing.download(share, openFile(target, QIODevice::WriteOnly));
    // The hashes in the share are those of the plain file, so Verified means that the decrypted
    // output was checked and not the stored ciphertext.
    QCOMPARE(std::get<KorviFileDownload::Downloaded>(download->result()).hashVerification,
             KorviFileDownload::Verified);
    QFile file(target);
    file.open(QIODevice::ReadOnly);
    QCOMPARE(file.readAll(), data);

    // Another upload of the same file: another key, vector and name.
    const auto again = shareOf(sharing.upload(writeFile(m_dir, u"secret name.txt"_s, data), sharing.encrypted));
    QVERIFY(again.encryptedSources().first().key() != source.key());
    QVERIFY(again.encryptedSources().first().iv() != source.iv());
    QVERIFY(sharing.memory->lastMetadata.filename() != stored.filename());
}

void tst_FileSharing::encryptedHostileSources_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("error");
    QTest::newRow("the right key") << QString() << QString();
    QTest::newRow("wrong key") << u"key"_s << u"Decryption failed"_s;
    QTest::newRow("key of 31 bytes") << u"short key"_s
                                     << u"The encrypted source has an unusable key or initialization vector."_s;
    QTest::newRow("iv of 8 bytes") << u"short iv"_s
                                   << u"The encrypted source has an unusable key or initialization vector."_s;
    QTest::newRow("no http source") << u"no source"_s << u"The encrypted source names no HTTP source."_s;
}

void tst_FileSharing::encryptedHostileSources()
{
    QFETCH(QString, change);
    QFETCH(QString, error);
    Sharing sharing;
    // Fixed key and data, so that what the wrong key makes of the padding is the same each run.
    const auto data = pattern(1000);
    const QByteArray key(32, 'a');
    const QByteArray iv(16, 'b');
    const auto url = u"https://files.example/hostile"_s;
    // The ciphertext is put into the storage directly, without an upload, because an upload would
    // pick a random key and this test has to know it.
    sharing.memory->stored.insert(
        url, Encryption::process(data, Korvi::Cipher::Aes256CbcPkcs7, Encryption::Direction::Encrypt, key, iv));
    KorviEncryptedFileSource source;
    source.setCipher(Korvi::Cipher::Aes256CbcPkcs7);
    source.setKey(key);
    source.setIv(iv);
    source.setHttpSources({KorviHttpFileSource(QUrl(url))});
    if (change == u"key") {
        // With a wrong key the last block still ends in valid-looking padding in roughly one of
        // 256 cases, and then the decryption would not notice. The fixed input keeps this key
        // clear of that case.
        source.setKey(QByteArray(32, 'k'));
    } else if (change == u"short key") {
        source.setKey(key.left(31));
    } else if (change == u"short iv") {
        source.setIv(iv.left(8));
    } else if (change == u"no source") {
        source.setHttpSources({});
    }
    // No hashes: only the decryption can tell.
    KorviFileShare share;
    share.setEncryptedSources({source});

    const auto target = m_dir.filePath(u"hostile out"_s);
    const auto download = sharing.download(share, openFile(target, QIODevice::WriteOnly));
    QVERIFY(download);
    if (error.isEmpty()) {
        QVERIFY(std::holds_alternative<KorviFileDownload::Downloaded>(download->result()));
        QFile file(target);
        file.open(QIODevice::ReadOnly);
        QCOMPARE(file.readAll(), data);
        return;
    }
    // Only the beginning is compared, so the message may go on with details of the failure.
    QVERIFY2(errorOf(download->result()).startsWith(error),
             qPrintable(errorOf(download->result())));
    // Refused sources make no request, and leave the (empty) target as it was; what the wrong
    // key decrypted is removed.
    QCOMPARE(sharing.memory->downloads, change == u"key" ? 1 : 0);
    QCOMPARE(QFile::exists(target), change != u"key");
    // QFileInfo reports size 0 for a missing file too, so this one line covers both the removed
    // target and the untouched one.
    QCOMPARE(QFileInfo(target).size(), 0);
}

void tst_FileSharing::encryptedTargetReleasedBeforeReport()
{
    Sharing sharing;
    const auto data = pattern(5000);
    const auto share
        = shareOf(sharing.upload(writeFile(m_dir, u"released"_s, data), sharing.encrypted));
    // The base provider destroys the decrypting device before it reports: the verdict survives.
    sharing.memory->releaseTargets = true;
    const auto target = m_dir.filePath(u"released out"_s);
    const auto download = sharing.download(share, openFile(target, QIODevice::WriteOnly));
    QVERIFY(download);
    QCOMPARE(std::get<KorviFileDownload::Downloaded>(download->result()).hashVerification,
             KorviFileDownload::Verified);

    // And a wrong key is still caught.
    auto source = share.encryptedSources().first();
    source.setKey(QByteArray(32, 'k'));
    auto wrong = share;
    wrong.setEncryptedSources({source});
    // The opening truncates the file of the first download. The share still carries the right
    // hashes, yet the error has to be that of the decryption and not a checksum mismatch.
    const auto refused = sharing.download(wrong, openFile(target, QIODevice::WriteOnly));
    QVERIFY(refused);
    QVERIFY2(errorOf(refused->result()).startsWith(u"Decryption failed"_s),
             qPrintable(errorOf(refused->result())));
}

// The manager has to tell its own bytes from those that were there before. Only a file that was
// empty at the start and was written to is removed; in the other rows the file must be left
// exactly as it was before.
void tst_FileSharing::failedDownloadTakesBackItsBytes_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("writes");
    QTest::addColumn<bool>("kept");

    QTest::newRow("nothing written to a file with data")
        << QByteArray("kept data") << false << true;
    QTest::newRow("nothing written to an empty file") << QByteArray() << false << true;
    QTest::newRow("appended to a file with data") << QByteArray("kept data") << true << true;
    QTest::newRow("written to an empty file") << QByteArray() << true << false;
}

void tst_FileSharing::failedDownloadTakesBackItsBytes()
{
    QFETCH(QByteArray, before);
    QFETCH(bool, writes);
    QFETCH(bool, kept);

    Sharing sharing;
    auto share = shareOf(sharing.upload(writeFile(m_dir, u"appended source"_s, pattern(3000))));
    // Nothing is stored under this URL, so the provider writes zero bytes and then fails.
    if (!writes) {
        share.setHttpSources({KorviHttpFileSource(QUrl(u"https://files.example/unknown"_s))});
    }
    sharing.memory->failDownloads = true;
    const auto target = writeFile(m_dir, u"appended"_s, before);
    // Append keeps the old content and starts the download at its end. In the row with data the
    // file grows from 9 to 3009 bytes, and the failure has to cut it back to 9.
    const auto download
        = sharing.download(share, openFile(target, QIODevice::WriteOnly | QIODevice::Append));
    QVERIFY(download);
    QCOMPARE(errorOf(download->result()), u"Broken."_s);
    QCOMPARE(QFile::exists(target), kept);
    if (kept) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
    }
}

void tst_FileSharing::downloadEndsWell_data()
{
    // "path", "file" (a QFile the test opens), "save file" (a QSaveFile), "/dev/full"
    QTest::addColumn<QString>("output");
    QTest::addColumn<QByteArray>("before");
    // "none", "short", "short, sha-1 only", "wrong hash", "no hashes"
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("error");
    // What is at the path afterwards; null: nothing.
    QTest::addColumn<QByteArray>("after");

    const auto data = pattern(50'000);
    // A default-constructed QByteArray is null. In the column before, null means that no file is
    // created; in the column after, it means that none may be there.
    const QByteArray old("the file that was here");
    const QByteArray none;
    // 50000 bytes are announced and the provider holds back 10000, so 40000 arrive.
    const auto shortError = u"The download ended after 40000 of the announced 50000 bytes."_s;
    // On Linux, writing to /dev/full fails with this error although the device can be opened,
    // which imitates a full disk without filling one.
    const auto fullError = u"Could not write to /dev/full: No space left on device"_s;

    QTest::newRow("into a path") << u"path"_s << none << u"none"_s << false << QString() << data;
    QTest::newRow("into a path over a file")
        << u"path"_s << old << u"none"_s << false << QString() << data;
    QTest::newRow("into a path over a file, encrypted")
        << u"path"_s << old << u"none"_s << true << QString() << data;
    // The old file survives the failure. With a path the previous content may be replaced only
    // once the download has been accepted, so the new data must not be written over it directly.
    QTest::newRow("into a path over a file, checksum does not match")
        << u"path"_s << old << u"wrong hash"_s << false << u"Checksum does not match"_s << old;
    QTest::newRow("into a path over a file, short")
        << u"path"_s << old << u"short"_s << false << shortError << old;
    QTest::newRow("into a path, short") << u"path"_s << none << u"short"_s << false << shortError
                                        << none;
    QTest::newRow("into a file, short") << u"file"_s << none << u"short"_s << false << shortError
                                        << none;
    // Weak hashes are not checked: the size alone tells.
    QTest::newRow("into a file, short, only a SHA-1 in the share")
        << u"file"_s << none << u"short, sha-1 only"_s << false << shortError << none;
    // QSaveFile puts its content in place on commit() and does not allow close(). The provider
    // closes the target it is given, so the manager cannot pass this device on as it is, and it
    // has to commit only after a success.
    QTest::newRow("into a QSaveFile over a file")
        << u"save file"_s << old << u"none"_s << false << QString() << data;
    QTest::newRow("into a QSaveFile over a file, short")
        << u"save file"_s << old << u"short"_s << false << shortError << old;
    // Without a strong hash nothing reads the file again: only the flush tells.
    QTest::newRow("into a full disk") << u"/dev/full"_s << none << u"no hashes"_s << false
                                      << fullError << none;
    QTest::newRow("into a full disk, encrypted")
        << u"/dev/full"_s << none << u"no hashes"_s << true << fullError << none;
}

void tst_FileSharing::downloadEndsWell()
{
    QFETCH(QString, output);
    QFETCH(QByteArray, before);
    QFETCH(QString, change);
    QFETCH(bool, encrypted);
    QFETCH(QString, error);
    QFETCH(QByteArray, after);

    Sharing sharing;
    const auto data = pattern(50'000);
    // The two pointers have different types and no common one, so one branch of the conditional is
    // converted to the base type explicitly.
    auto share = shareOf(sharing.upload(writeFile(m_dir, u"served"_s, data),
                                        encrypted ? std::shared_ptr<KorviFileSharingProvider>(sharing.encrypted)
                                                  : sharing.memory));
    auto metadata = share.metadata();
    if (change == u"wrong hash") {
        metadata.setHashes({hashOf(HashAlgorithm::Sha256, QByteArray(32, 'x'))});
    } else if (change == u"no hashes") {
        metadata.setHashes({});
    } else if (change == u"short, sha-1 only") {
        metadata.setHashes(
            {hashOf(HashAlgorithm::Sha1, QCryptographicHash::hash(data, QCryptographicHash::Sha1))});
    }
    share.setMetadata(metadata);
    // Matches both "short" and "short, sha-1 only". It is set after the upload, so the share
    // announces the full 50000 bytes.
    if (change.startsWith(u"short")) {
        sharing.memory->missingBytes = 10'000;
    }

    // A directory for this row alone, because the number of files in it is checked at the end and
    // m_dir is full of files from other tests.
    QTemporaryDir dir;
    const auto path = output == u"/dev/full" ? output : dir.filePath(u"downloaded"_s);
    // Asks for null and not for empty. The scope closes the file again before the download opens
    // the same path.
    if (!before.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(before);
    }
    std::shared_ptr<KorviFileDownload> download;
    if (output == u"path") {
        download = sharing.download(share, path);
    } else if (output == u"save file") {
        auto file = std::make_unique<QSaveFile>(path);
        QVERIFY(file->open(QIODevice::WriteOnly));
        download = sharing.download(share, std::unique_ptr<QIODevice>(std::move(file)));
    } else {
        download = sharing.download(share, openFile(path, QIODevice::WriteOnly));
    }
    QVERIFY(download);
    QCOMPARE(errorOf(download->result()), error);
    // A failed download removes its target, and a successful one may replace it. Neither may
    // happen to a device node: it must still exist and must not have turned into a regular file.
    if (output == u"/dev/full") {
        QVERIFY(QFileInfo(path).exists() && !QFileInfo(path).isFile());
        return;
    }
    QFile file(path);
    QCOMPARE(file.exists(), !after.isNull());
    if (!after.isNull()) {
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == after);
    }
    // No temporary file is left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).size(),
             after.isNull() ? 0 : 1);
}

void tst_FileSharing::encryptedProviderIntoFullDisk()
{
    // The decryption writes its last block at the close: the full disk shows there.
    Sharing sharing;
    const auto data = pattern(1000);
    const auto share
        = shareOf(sharing.upload(writeFile(m_dir, u"full disk"_s, data), sharing.encrypted));
    std::optional<KorviFileSharingProvider::DownloadResult> result;
    // The provider is called without the manager, so that its own report is seen. The memory
    // provider works inside the call, so the result is there right afterwards and the references
    // in the callback are still valid.
    sharing.encrypted->downloadFile(
        std::any(share.encryptedSources().first()), openFile(u"/dev/full"_s, QIODevice::WriteOnly),
        [](quint64, quint64) {}, [&](KorviFileSharingProvider::DownloadResult r) { result = std::move(r); });
    QVERIFY(result);
    const auto *failure = std::get_if<KorviError>(&*result);
    QVERIFY(failure);
    // The bare text of the device. The manager's message for the same failure also names the path,
    // as the rows of downloadEndsWell() show.
    QCOMPARE(failure->description, u"No space left on device"_s);
}

// The stage says what is still running when the manager goes. "provider" is a provider that
// reports only when cancelled, "deaf provider" one that works later whatever happens, and "after
// provider" leaves only the hashing or the verification.
void tst_FileSharing::managerDestroyed_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<QString>("stage");

    QTest::newRow("download, provider running") << false << u"provider"_s;
    QTest::newRow("download, provider ignores the cancel") << false << u"deaf provider"_s;
    QTest::newRow("download, verifying") << false << u"after provider"_s;
    QTest::newRow("upload, provider running") << true << u"provider"_s;
    QTest::newRow("upload, hashing") << true << u"after provider"_s;
}

void tst_FileSharing::managerDestroyed()
{
    QFETCH(bool, upload);
    QFETCH(QString, stage);

    Sharing sharing;
    // Large enough that hashing and verification are still running when the manager goes.
    const auto path = writeFile(m_dir, u"manager gone"_s, pattern(64 * 1024 * 1024));
    // This upload waits for its end, so it has to come before the provider is told to hang or to
    // defer its work.
    const auto share = upload ? KorviFileShare() : shareOf(sharing.upload(path));
    sharing.memory->hanging = stage == u"provider";
    sharing.memory->deferred = stage == u"deaf provider";
    std::shared_ptr<QObject> transfer;
    bool finished = false;
    // Reads the result after the manager has gone. The closure holds a reference to the transfer,
    // so the transfer outlives its manager.
    std::function<QString()> error;
    const auto target = m_dir.filePath(u"manager gone out"_s);
    if (upload) {
        auto running = sharing.manager->uploadFile(sharing.memory, path);
        error = [running] { return std::get<KorviError>(running->result()).description; };
        connect(running.get(), &KorviFileUpload::finished, this, [&] { finished = true; });
        transfer = running;
    } else {
        auto running = sharing.manager->downloadFile(share, openFile(target, QIODevice::WriteOnly));
        error = [running] { return errorOf(running->result()); };
        connect(running.get(), &KorviFileDownload::finished, this, [&] { finished = true; });
        transfer = running;
    }
    // Makes sure that the transfer is still running, so that the finish seen below is caused by
    // the end of the manager.
    QVERIFY(!finished);
    // Deleted with the client's extensions.
    sharing.client.removeExtension(sharing.manager);
    // No event loop runs between the removal and this check, so finished() has to be emitted while
    // the manager is being destroyed.
    QVERIFY(finished);
    // The hanging provider answers its cancellation with Cancelled, but the transfer must name the
    // real cause.
    QCOMPARE(error(), u"The file sharing manager was destroyed."_s);
    // A provider that reports later changes nothing. What the download wrote is gone (the one
    // that ignores the cancel writes into the file it holds after the end).
    QTest::qWait(50);
    if (!upload && stage != u"deaf provider") {
        QCOMPARE(QFileInfo(target).size(), 0);
    }
}

// Two directions, two signals and two objects to delete give eight rows.
void tst_FileSharing::deletedFromSignals_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("deleted");

    for (const bool upload : {false, true}) {
        for (const auto &signal : {u"progressChanged"_s, u"finished"_s}) {
            for (const auto &deleted : {u"manager"_s, u"transfer"_s}) {
                QTest::addRow("%s %s, %s deleted", upload ? "upload" : "download",
                              qPrintable(signal), qPrintable(deleted))
                    << upload << signal << deleted;
            }
        }
    }
}

void tst_FileSharing::deletedFromSignals()
{
    QFETCH(bool, upload);
    QFETCH(QString, signal);
    QFETCH(QString, deleted);

    auto sharing = std::make_unique<Sharing>();
    const auto path = writeFile(m_dir, u"deleted"_s, pattern(100'000));
    const auto share = upload ? KorviFileShare() : shareOf(sharing->upload(path));
    // With deferred work the signals come from the event loop, after the connections below are
    // made. Otherwise they could be emitted during the call, when nobody is connected yet.
    sharing->memory->deferred = true;
    const QPointer<KorviFileSharingManager> manager = sharing->manager;
    std::shared_ptr<QObject> transfer;
    bool deletedOnce = false;
    // Runs inside the signal of the transfer, so the object that is emitting, or its manager, goes
    // away in the middle of its own code. progressChanged can come more than once, and only the
    // first call may delete.
    const auto remove = [&] {
        if (std::exchange(deletedOnce, true)) {
            return;
        }
        if (deleted == u"manager") {
            sharing->client.removeExtension(sharing->manager);
        } else {
            // The local called running is out of scope by the time a signal arrives, so this drops
            // the last reference that the test itself holds.
            transfer.reset();
        }
    };
    if (upload) {
        auto running = sharing->manager->uploadFile(sharing->memory, path);
        QObject::connect(running.get(),
                         signal == u"finished" ? &KorviFileUpload::finished
                                               : &KorviFileUpload::progressChanged,
                         this, remove);
        transfer = running;
    } else {
        auto running = sharing->manager->downloadFile(
            share, openFile(m_dir.filePath(u"deleted out"_s), QIODevice::WriteOnly));
        QObject::connect(running.get(),
                         signal == u"finished" ? &KorviFileDownload::finished
                                               : &KorviFileDownload::progressChanged,
                         this, remove);
        transfer = running;
    }
    QVERIFY(KorviTest::waitUntil([&] { return deletedOnce; }, TimeoutMs));
    // Gives late callbacks of the provider and the hashing the time to run into deleted objects,
    // if they still refer to them.
    QTest::qWait(50);
    // Deleting only the transfer must leave the manager alive. The QPointer becomes null when the
    // manager is destroyed.
    QCOMPARE(manager.isNull(), deleted == u"manager");
}

void tst_FileSharing::httpProviderSchemes()
{
    QNetworkAccessManager network;
    KorviHttpFileSharingProvider provider(nullptr, &network);
    // QNetworkAccessManager can serve file:, data: and qrc: URLs itself. A source with such a URL
    // would copy local content into the download, so the provider has to refuse it before it makes
    // a request.
    for (const auto &url : {u"file:///etc/passwd"_s, u"data:text/plain,hello"_s, u"qrc:/x"_s,
                            u"ftp://example.org/x"_s}) {
        std::optional<KorviFileSharingProvider::DownloadResult> result;
        auto buffer = std::make_unique<QBuffer>();
        buffer->open(QIODevice::WriteOnly);
        const auto handle = provider.downloadFile(
            std::any(KorviHttpFileSource(QUrl(url))), std::move(buffer), [](quint64, quint64) {},
            [&](KorviFileSharingProvider::DownloadResult r) { result = std::move(r); });
        // The refusal is reported inside the call, and since nothing was started no handle comes
        // back.
        QVERIFY(result);
        QVERIFY(!handle);
        QVERIFY2(std::get<KorviError>(*result).description.startsWith(u"Unsupported URL scheme: "_s),
                 qPrintable(url));
    }
}

void tst_FileSharing::providerHelpersGone_data()
{
    // Which provider, what it is asked to do, and the object that is destroyed first.
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("transfer");
    QTest::addColumn<QString>("error");

    QTest::newRow("HTTP download without its network access manager")
        << u"HTTP with network access manager"_s << u"download"_s
        << u"The network access manager of the provider is gone."_s;
    QTest::newRow("HTTP download without its upload manager")
        << u"HTTP"_s << u"download"_s << u"The HTTP upload manager of the provider is gone."_s;
    QTest::newRow("HTTP upload without its upload manager")
        << u"HTTP"_s << u"upload"_s << u"The HTTP upload manager of the provider is gone."_s;
    QTest::newRow("encrypted download without its file sharing manager")
        << u"encrypted"_s << u"download"_s
        << u"The file sharing manager of the provider is gone."_s;
}

// The objects a provider uses are not owned by it: one that the application destroyed fails the
// transfers that need it, instead of being used.
void tst_FileSharing::providerHelpersGone()
{
    QFETCH(QString, provider);
    QFETCH(QString, transfer);
    QFETCH(QString, error);

    std::shared_ptr<KorviFileSharingProvider> tested;
    std::any source = KorviHttpFileSource(QUrl(u"https://example.org/file"_s));
    if (provider == u"encrypted") {
        auto *manager = new KorviFileSharingManager;
        tested = std::make_shared<KorviEncryptedFileSharingProvider>(
            manager, std::make_shared<MemoryProvider>());
        // Deleted after the provider was built with it, so the provider has to notice by itself
        // that its pointer no longer leads anywhere.
        delete manager;
        KorviEncryptedFileSource encrypted;
        // Cipher, key, vector and HTTP source are all usable, so the missing manager is the only
        // reason left for a refusal.
        encrypted.setCipher(Korvi::Cipher::Aes256CbcPkcs7);
        encrypted.setKey(QByteArray(32, 'k'));
        encrypted.setIv(QByteArray(16, 'i'));
        encrypted.setHttpSources({std::any_cast<KorviHttpFileSource>(source)});
        source = encrypted;
    } else if (provider == u"HTTP") {
        auto *uploads = new KorviHttpUploadManager;
        // Without a network access manager of its own the provider depends on the upload manager
        // for downloads too, so both directions fail with the same message.
        tested = std::make_shared<KorviHttpFileSharingProvider>(uploads, nullptr);
        delete uploads;
    } else {
        auto *network = new QNetworkAccessManager;
        tested = std::make_shared<KorviHttpFileSharingProvider>(nullptr, network);
        delete network;
    }

    std::optional<QString> reported;
    // Generic, because download and upload results are different types. If nothing is reported the
    // optional stays empty, and a success gives "no error", so neither can pass for the expected
    // text.
    const auto report = [&reported](const auto &result) {
        const auto *failure = std::get_if<KorviError>(&result);
        reported = failure ? failure->description : u"no error"_s;
    };
    if (transfer == u"download") {
        auto buffer = std::make_unique<QBuffer>();
        buffer->open(QIODevice::WriteOnly);
        QVERIFY(!tested->downloadFile(
            source, std::move(buffer), [](quint64, quint64) {}, report));
    } else {
        auto data = std::make_unique<QBuffer>();
        data->setData("data");
        data->open(QIODevice::ReadOnly);
        QVERIFY(!tested->uploadFile(
            std::move(data), KorviFileMetadata(), [](quint64, quint64) {}, report));
    }
    QCOMPARE(reported, std::optional(error));
}

void tst_FileSharing::httpProviderErrorsAndCancel()
{
    QNetworkAccessManager network;
    KorviHttpFileSharingProvider provider(nullptr, &network);
    struct Reported
    {
        // A list and not a single value, so that a second report is seen instead of overwriting
        // the first.
        QList<KorviFileSharingProvider::DownloadResult> results;
        int progressAfterReport = 0;
    };
    // The callbacks refer to reported and device, so both have to outlive the transfer. The
    // QPointer becomes null when the provider destroys the buffer, which tells a destroyed target
    // from one that is still open.
    const auto start = [&](const QUrl &url, Reported &reported, QPointer<QIODevice> &device) {
        auto buffer = std::make_unique<QBuffer>();
        buffer->open(QIODevice::WriteOnly);
        device = buffer.get();
        return provider.downloadFile(
            std::any(KorviHttpFileSource(url)), std::move(buffer),
            [&reported](quint64, quint64) {
                // Adds the number of reports made so far. Before the report that is 0 and changes
                // nothing, so the sum stays 0 unless progress comes after the end.
                reported.progressAfterReport += reported.results.size();
            },
            [&reported, &device](KorviFileSharingProvider::DownloadResult result) {
                // The target is closed when the report comes.
                QVERIFY(!device || !device->isOpen());
                reported.results.append(std::move(result));
            });
    };
    const auto networkError = [](const KorviFileSharingProvider::DownloadResult &result) {
        const auto *error = std::get_if<KorviError>(&result);
        return error ? error->value<QNetworkReply::NetworkError>() : std::nullopt;
    };

    // Nobody listens: the network error, once.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const auto closedPort = closed.serverPort();
    closed.close();
    Reported refused;
    QPointer<QIODevice> refusedDevice;
    const auto refusedHandle
        = start(QUrl(u"http://127.0.0.1:%1/x"_s.arg(closedPort)), refused, refusedDevice);
    QVERIFY(refusedHandle);
    QVERIFY(KorviTest::waitUntil([&] { return !refused.results.isEmpty(); }, TimeoutMs));
    // Leaves time for a second report before the number is checked.
    QTest::qWait(50);
    QCOMPARE(refused.results.size(), 1);
    QCOMPARE(networkError(refused.results.first()), QNetworkReply::ConnectionRefusedError);
    // Cancelling after the end does nothing.
    refusedHandle->cancel();
    QCOMPARE(refused.results.size(), 1);

    // A listener that never answers: the cancellation is the abort's network error, once, also
    // when cancelled twice.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    Reported cancelled;
    QPointer<QIODevice> cancelledDevice;
    const auto handle = start(QUrl(u"http://127.0.0.1:%1/x"_s.arg(silent.serverPort())), cancelled,
                              cancelledDevice);
    QVERIFY(handle);
    // Waits until the connection has arrived at the listener, so that the cancellation meets a
    // request under way and not one that has yet to connect.
    QVERIFY(KorviTest::waitUntil([&] { return silent.hasPendingConnections(); }, TimeoutMs));
    QVERIFY(cancelled.results.isEmpty());
    handle->cancel();
    handle->cancel();
    QVERIFY(KorviTest::waitUntil([&] { return !cancelled.results.isEmpty(); }, TimeoutMs));
    QTest::qWait(50);
    QCOMPARE(cancelled.results.size(), 1);
    QCOMPARE(networkError(cancelled.results.first()), QNetworkReply::OperationCanceledError);
    QCOMPARE(cancelled.progressAfterReport, 0);
}

void tst_FileSharing::encryptedShareNotSentInTheClear()
{
    KorviClient client(KorviClient::NoManagers);
    // The client owns the extension after addExtension(), and it also has to be set as the
    // encryption extension to be used for sending.
    auto *encryption = new FakeEncryption;
    client.addExtension(encryption);
    client.setEncryptionExtension(encryption);
    // Neither a cipher nor an HTTP source is set. The mere presence of an encrypted source is
    // enough for the refusal, because the key in it would be readable in a plain message.
    KorviEncryptedFileSource source;
    source.setKey(QByteArray(32, 'k'));
    source.setIv(QByteArray(16, 'i'));
    KorviFileShare share;
    share.setEncryptedSources({source});
    KorviMessage message({}, u"bob@example.org"_s, u"A file"_s);
    message.setSharedFiles({share});

    // Sends a copy, so that the same message can be sent again below. The refusal needs no
    // connection and is there at once.
    const auto plain = KorviTest::resultOf(client.send(KorviMessage(message)));
    QVERIFY(plain.finished());
    const auto error = std::get<KorviError>(*plain);
    QCOMPARE(error.description, u"A file share with an encrypted source must be sent end-to-end encrypted."_s);
    QCOMPARE(error.value<Korvi::SendError>(), Korvi::SendError::EncryptionError);
    // The message was refused before the extension was asked, and not encrypted silently in place
    // of the plain sending.
    QVERIFY(encryption->encrypted.isEmpty());

    // Encrypted, it reaches the encryption extension (and fails here only for want of a stream).
    const auto sealed = KorviTest::resultOf(client.sendSensitive(KorviMessage(message)));
    QCOMPARE(encryption->encrypted.size(), 1);
    // The namespace of the encrypted source has to be in what the extension was given to encrypt,
    // which shows that the key travels inside the encrypted part.
    QVERIFY(encryption->encrypted.first().contains("urn:xmpp:esfs:0"));
}

// Runs the tests with a QCoreApplication, which gives the event loop that timers and network need
// but requires no display. The moc file is included below because the class with Q_OBJECT is
// declared in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_FileSharing)
#include "tst_filesharing.moc"
