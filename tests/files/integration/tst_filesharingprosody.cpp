// SPDX-License-Identifier: LGPL-2.1-or-later
// Stateless file sharing against Prosody's http_file_share: a share made through the HTTP
// provider whose hashes are those of sha256sum and b2sum and whose download is Verified; the
// encrypted round trip, whose stored file openssl decrypts to the original; a server that sends
// more than the share announces, and one that stalls (the HTTPS sink of the tests); an upload
// log without key or IV; downloads that end badly: a server that closes early without a length
// (also with a SHA-1 in the share, which is not checked), a full disk and a small tmpfs (where
// the test can mount one); and the hashing engine over 1 GiB beside openssl and b2sum. Uploads
// and downloads trust the server's test CA only through the client's configuration.
#include "korviclient.h"
#include "korviencryptedfilesharingprovider.h"
#include "korviencryptedfilesource.h"
#include "korvifilesharingmanager.h"
#include "korvihashing_p.h"
#include "korvihttpfilesharingprovider.h"
#include "korvihttpfilesource.h"
#include "korvihttpuploadmanager.h"
#include "korviprivatenetwork.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Bounds each single wait in this file, whether for a transfer or an external tool. Two tests need
// other limits: the stall test measures its own time, and the hashing of 1 GiB passes a longer
// limit itself.
constexpr int TimeoutMs = 120'000;

// Repeatable test data without a random source. The byte at i is the low eight bits of i * 131 + i
// / 4093: index 1 gives 131, index 2 gives 262 & 0xff = 6. The division moves the sequence on by
// one every 4093 bytes, so the content is not one 256-byte run repeated: index 4093 gives 120
// where the product alone would give 119.
QByteArray pattern(qint64 size)
{
    // The loop writes every byte, so nothing uninitialized is returned; a size of 0 gives an empty
    // array.
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        data[i] = char((i * 131 + i / 4093) & 0xff);
    }
    return data;
}

// The first word a tool prints, or "<failed>".
QString run(const QString &program, const QStringList &arguments, const QString &inputFile = {},
            const QString &outputFile = {})
{
    QProcess process;
    if (!inputFile.isEmpty()) {
        process.setStandardInputFile(inputFile);
    }
    if (!outputFile.isEmpty()) {
        process.setStandardOutputFile(outputFile);
    }
    process.start(program, arguments);
    // A program that could not be started ends up here too, since waitForFinished() is then false.
    // The text returned cannot equal a hex digest, so a comparison with a missing tool fails
    // instead of passing by chance.
    if (!process.waitForFinished(TimeoutMs) || process.exitCode() != 0) {
        qWarning() << program << "failed:" << process.readAllStandardError();
        return u"<failed>"_s;
    }
    // The checksum tools print the digest, a space and then the path. Cutting at the first space
    // keeps the digest alone even for a path with spaces, and trimmed() drops the line end. A tool
    // that succeeds silently gives an empty string, which fetch() takes as its sign of success.
    return QString::fromLatin1(process.readAllStandardOutput()).section(u' ', 0, 0).trimmed();
}

QString hexOf(const KorviFileShare &share, Korvi::HashAlgorithm algorithm)
{
    const auto hashes = share.metadata().hashes();
    for (const auto &hash : hashes) {
        if (hash.algorithm() == algorithm) {
            return QString::fromLatin1(hash.hash().toHex());
        }
    }
    // A share without this algorithm gives an empty string, so the comparison with a tool's digest
    // fails and shows the hash as missing.
    return {};
}

} // namespace

// One server and one logged-in client serve all tests, which Qt Test runs in the order of the
// slots below. What a test changes in the shared manager or log therefore reaches the tests after
// it, and has to be put back or cleared. The targets of the tests have different names in m_dir,
// so no test finds the file of another.
class tst_FileSharingProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void plainShare();
    void encryptedShare();
    void moreThanAnnounced();
    void stalledDownload();
    void downloadEndsBadly_data();
    void downloadEndsBadly();
    void hashingOneGibibyte();

private:
    QString writeFile(const QString &name, const QByteArray &data);
    std::shared_ptr<KorviFileUpload> upload(const QString &path,
                                            std::shared_ptr<KorviFileSharingProvider> provider);
    std::shared_ptr<KorviFileDownload> download(const KorviFileShare &share, const QString &target);
    std::optional<KorviFileShare> sinkShare(KorviTest::PythonPeer &sink, const QString &name,
                                            const QByteArray &data, QJsonObject serve);
    QString fetch(const QUrl &url, const QString &target);

    QTemporaryDir m_dir;
    KorviTest::ProsodyServer m_server;
    std::unique_ptr<KorviClient> m_client;
    // Handed to the client with addExtension() and not deleted here. The pointer is not cleared by
    // cleanupTestCase(), so nothing may use it after the client is gone.
    KorviFileSharingManager *m_manager = nullptr;
    // Used twice: directly for plain shares, and by m_encrypted to carry its cipher text.
    std::shared_ptr<KorviHttpFileSharingProvider> m_http;
    std::shared_ptr<KorviEncryptedFileSharingProvider> m_encrypted;
    // The client's log messages as text, filled by the lambda in initTestCase(). It is declared
    // after m_client and is therefore destroyed before it.
    QStringList m_log;
};

void tst_FileSharingProsody::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The upload component and the account are set up before the server starts; the client logs in
    // with the same name and password further down.
    m_server.addHttpFileShare();
    QVERIFY(m_server.registerUser(u"alice"_s, u"secret-alice"_s));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));

    m_client = std::make_unique<KorviClient>();
    auto *uploads = new KorviHttpUploadManager;
    // Both extensions are added before the login, so they are in place when the client connects
    // and the upload service is looked for.
    m_client->addExtension(uploads);
    m_manager = new KorviFileSharingManager;
    m_client->addExtension(m_manager);
    // The upload manager's network access: it trusts what the client's connection trusts.
    m_http = std::make_shared<KorviHttpFileSharingProvider>(uploads, nullptr);
    m_encrypted = std::make_shared<KorviEncryptedFileSharingProvider>(m_manager, m_http);
    // An upload is given its provider, a download is given only the share. Registering a provider
    // for each source type is what lets downloadFile() find one for the sources it meets.
    m_manager->registerProvider<KorviHttpFileSource>(m_http);
    m_manager->registerProvider<KorviEncryptedFileSource>(m_encrypted);
    // With the client as context object the connection ends with the client.
    QObject::connect(m_client.get(), &KorviLoggable::logMessage, m_client.get(),
                     [this](KorviLogger::MessageType, const QString &text) { m_log.append(text); });
    QVERIFY(KorviTest::connectClient(
        *m_client, m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s), TimeoutMs));
    // Login alone is not enough: the upload service is discovered afterwards. Waiting here keeps a
    // failed discovery from showing up as a failed upload in every test.
    QVERIFY(KorviTest::waitUntil(
        [&] { return uploads->support() == KorviHttpUploadManager::Support::Supported; }, TimeoutMs));
}

void tst_FileSharingProsody::cleanupTestCase()
{
    // Done while the other members still exist. Left to the destructor, m_log would be destroyed
    // first, and a message logged by the client on its way down would be appended to a dead list.
    m_client.reset();
}

QString tst_FileSharingProsody::writeFile(const QString &name, const QByteArray &data)
{
    // A file of the same name is replaced, because WriteOnly truncates. The local QFile closes on
    // return, so the caller gets a path whose data has left Qt's buffer and can be read by another
    // process.
    const auto path = m_dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(data);
    return path;
}

std::shared_ptr<KorviFileUpload>
tst_FileSharingProsody::upload(const QString &path, std::shared_ptr<KorviFileSharingProvider> provider)
{
    auto upload = m_manager->uploadFile(std::move(provider), path);
    // Finished includes failed: the caller has to look at result(). A null pointer means only that
    // the upload did not end in time.
    if (!KorviTest::waitUntil([&] { return upload->isFinished(); }, TimeoutMs)) {
        return {};
    }
    return upload;
}

std::shared_ptr<KorviFileDownload> tst_FileSharingProsody::download(const KorviFileShare &share,
                                                                    const QString &target)
{
    auto file = std::make_unique<QFile>(target);
    // Opening creates the target, empty, before the first byte arrives. Tests that later find no
    // file there have thus seen it removed, not merely never created. The manager then takes over
    // the open file.
    file->open(QIODevice::WriteOnly);
    auto download = m_manager->downloadFile(share, std::move(file));
    if (!KorviTest::waitUntil([&] { return download->isFinished(); }, TimeoutMs)) {
        return {};
    }
    return download;
}

QString tst_FileSharingProsody::fetch(const QUrl &url, const QString &target)
{
    // curl writes the body to the target and prints nothing on standard output, so an empty string
    // from run() is success and anything else is a failure. With --fail an HTTP error status
    // counts as a failure too, instead of leaving an error page in the target. The caller gets the
    // target's path, or an empty string.
    return run(u"curl"_s, {u"--silent"_s, u"--show-error"_s, u"--fail"_s, u"--cacert"_s,
                           m_server.caCertificatePath(), u"--output"_s, target,
                           QString::fromUtf8(url.toEncoded())}) == QString()
        ? target
        : QString();
}

void tst_FileSharingProsody::plainShare()
{
    const auto data = pattern(3 * 1024 * 1024);
    // The spaces in the name take the file through URL encoding on upload and through the cutting
    // of the tools' output.
    const auto path = writeFile(u"three megabytes.bin"_s, data);
    const auto uploaded = upload(path, m_http);
    QVERIFY(uploaded);
    // Kept in a local variable because std::get_if returns a pointer into it; result must not
    // outlive it.
    const auto uploadResult = uploaded->result();
    const auto *result = std::get_if<KorviFileUpload::Uploaded>(&uploadResult);
    // The message may be evaluated even when the check passes, and std::get<KorviError> would
    // throw on a successful upload. The conditional asks for the error only when there is one.
    QVERIFY2(result, qPrintable(result ? QString() : std::get<KorviError>(uploadResult).description));
    const auto share = result->fileShare;
    QCOMPARE(hexOf(share, Korvi::HashAlgorithm::Sha256), run(u"sha256sum"_s, {path}));
    // The -l option counts bits: 256 gives the 32-byte digest that Blake2b_256 stands for, while
    // b2sum alone prints 512 bits.
    QCOMPARE(hexOf(share, Korvi::HashAlgorithm::Blake2b_256), run(u"b2sum"_s, {u"-l"_s, u"256"_s, path}));
    QCOMPARE(share.httpSources().size(), 1);
    QCOMPARE(share.httpSources().first().url().scheme(), u"https"_s);

    const auto target = m_dir.filePath(u"plain download"_s);
    const auto downloaded = download(share, target);
    QVERIFY(downloaded);
    const auto downloadResult = downloaded->result();
    const auto *done = std::get_if<KorviFileDownload::Downloaded>(&downloadResult);
    QVERIFY(done);
    QCOMPARE(done->hashVerification, KorviFileDownload::Verified);
    QFile file(target);
    file.open(QIODevice::ReadOnly);
    // Compares with the bytes in memory, so the result does not rest on the library's own hashing,
    // which reported Verified above.
    QVERIFY(file.readAll() == data);
}

void tst_FileSharingProsody::encryptedShare()
{
    // Five bytes more than a multiple of the 16-byte cipher block, so the last block is partly
    // data and partly padding.
    const auto data = pattern(1024 * 1024 + 5);
    const auto path = writeFile(u"secret.bin"_s, data);
    // Drops the messages of login and earlier tests, so that the search below covers this upload.
    m_log.clear();
    const auto uploaded = upload(path, m_encrypted);
    QVERIFY(uploaded);
    const auto uploadResult = uploaded->result();
    const auto *result = std::get_if<KorviFileUpload::Uploaded>(&uploadResult);
    QVERIFY2(result, qPrintable(result ? QString() : std::get<KorviError>(uploadResult).description));
    const auto source = result->fileShare.encryptedSources().first();
    // Neither key nor vector went anywhere near the log.
    const auto log = m_log.join(u'\n');
    // Both spellings are searched for, because raw key bytes would hardly appear in a text log as
    // they are. toHex() gives lower-case digits, and the search is case-sensitive.
    for (const auto &secret : {source.key(), source.iv()}) {
        QVERIFY(!log.contains(QString::fromLatin1(secret.toBase64())));
        QVERIFY(!log.contains(QString::fromLatin1(secret.toHex())));
    }

    // What the server stores is cipher text of the padded length, which openssl decrypts.
    const auto stored = fetch(source.httpSources().first().url(), m_dir.filePath(u"stored"_s));
    QVERIFY(!stored.isEmpty());
    // The padding adds 1 to 16 bytes, a whole block when the data already ends on a block
    // boundary. Here 1048581 / 16 * 16 + 16 = 1048576 + 16 = 1048592, which is 11 bytes of
    // padding.
    QCOMPARE(QFileInfo(stored).size(), data.size() / 16 * 16 + 16);
    const auto decrypted = m_dir.filePath(u"openssl output"_s);
    // -K and -iv take the raw key and vector in hex, so openssl derives nothing from a passphrase.
    // It also strips the padding. The return value is not needed: after a failure the output is
    // missing or differs, and the checks below catch both.
    run(u"openssl"_s,
        {u"enc"_s, u"-d"_s, u"-aes-256-cbc"_s, u"-K"_s, QString::fromLatin1(source.key().toHex()),
         u"-iv"_s, QString::fromLatin1(source.iv().toHex()), u"-in"_s, stored, u"-out"_s, decrypted});
    QFile file(decrypted);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == data);

    // The same share once more through the library, which has to find the encrypted source's
    // provider, fetch the cipher text and decrypt it. std::get throws if the download ended in an
    // error.
    const auto downloaded = download(result->fileShare, m_dir.filePath(u"decrypted"_s));
    QVERIFY(downloaded);
    QCOMPARE(std::get<KorviFileDownload::Downloaded>(downloaded->result()).hashVerification,
             KorviFileDownload::Verified);
}

// A share of `data`, its size announced, served by the HTTPS sink with the serve command's
// further members; nothing when the sink does not start.
std::optional<KorviFileShare> tst_FileSharingProsody::sinkShare(KorviTest::PythonPeer &sink,
                                                                const QString &name,
                                                                const QByteArray &data,
                                                                QJsonObject serve)
{
    // The sink uses the certificate and key of the Prosody server, so the client's existing trust
    // covers it as well.
    if (!sink.start(
            KorviTest::dataPath(u"files/https_sink.py"_s),
            {m_server.certificates().certificatePath(), m_server.certificates().keyPath()})) {
        return std::nullopt;
    }
    // The event carries the port the sink listens on, which the share's URL needs below.
    const auto listening = sink.waitFor(u"listening"_s);
    if (listening.isEmpty()) {
        return std::nullopt;
    }
    // serve is a copy, so adding these members leaves the caller's object alone. The members
    // already in it are what make the sink misbehave.
    serve[u"do"_s] = u"serve"_s;
    serve[u"path"_s] = u"/"_s + name;
    serve[u"file"_s] = writeFile(name, data);
    sink.send(serve);
    // The share is handed out only after the sink has confirmed the command; a download started
    // earlier could ask for a path the sink does not yet know.
    if (sink.waitFor(u"serving"_s).isEmpty()) {
        return std::nullopt;
    }
    KorviFileMetadata metadata;
    // The true size of the data, whatever the sink goes on to send. No hashes are set, so a
    // failure in these tests comes from the length, the connection or the target, not from a
    // mismatch.
    metadata.setSize(quint64(data.size()));
    KorviFileShare share;
    share.setMetadata(metadata);
    share.setHttpSources({KorviHttpFileSource(
        QUrl(u"https://localhost:%1/%2"_s.arg(listening[u"port"].toInt()).arg(name)))});
    return share;
}

void tst_FileSharingProsody::moreThanAnnounced()
{
    KorviTest::PythonPeer sink;
    // The share announces 200000 bytes, and the sink is told to add 5000000 to them.
    const auto share
        = sinkShare(sink, u"announced.bin"_s, pattern(200'000), {{u"extra"_s, 5'000'000}});
    QVERIFY2(share, qPrintable(sink.output()));
    const auto target = m_dir.filePath(u"too large"_s);
    const auto downloaded = download(*share, target);
    QVERIFY(downloaded);
    QCOMPARE(std::get<KorviError>(downloaded->result()).description,
             u"The file is larger than announced."_s);
    // download() had created this file, so its absence shows that the manager removed it.
    QVERIFY(!QFile::exists(target));
}

void tst_FileSharingProsody::stalledDownload()
{
    // 64 KiB of 1 MiB, then silence on an open connection.
    KorviTest::PythonPeer sink;
    const auto share
        = sinkShare(sink, u"stalling.bin"_s, pattern(1024 * 1024), {{u"stall_after"_s, 64 * 1024}});
    QVERIFY2(share, qPrintable(sink.output()));
    // Pins the default, which is also the value put back below. If the default changes, this line
    // fails before the restoring line can set a wrong one.
    QCOMPARE(m_manager->stallTimeout(), std::chrono::milliseconds(30'000));
    m_manager->setStallTimeout(std::chrono::milliseconds(1500));
    const auto target = m_dir.filePath(u"stalled"_s);
    QElapsedTimer elapsed;
    elapsed.start();
    const auto downloaded = download(*share, target);
    // Restored before the first check that can fail: a failing QVERIFY returns at once, and the
    // later tests would run with 1.5 seconds.
    m_manager->setStallTimeout(std::chrono::milliseconds(30'000));
    QVERIFY(downloaded);
    // Well above the 1.5 seconds set and below the default of 30, so it holds only if the new
    // timeout was the one in force.
    QVERIFY(elapsed.elapsed() < 20'000);
    // The sink reported that it reached its stall, so the timeout did not come from a connection
    // that never got that far.
    QVERIFY(!sink.take(u"stalled"_s).isEmpty());
    const auto error = std::get<KorviError>(downloaded->result());
    QCOMPARE(error.description, u"The download made no progress for 1.5 seconds."_s);
    // The error carries its type as well as its text, so a caller can tell a timeout without
    // comparing strings.
    QVERIFY(error.value<Korvi::TimeoutError>());
    // The partial file is gone (an empty one, with nothing written, would have stayed).
    QVERIFY(!QFile::exists(target));
}

void tst_FileSharingProsody::downloadEndsBadly_data()
{
    QTest::addColumn<int>("size");
    // Bytes after which the server closes, without a length; 0: all, with the length.
    QTest::addColumn<int>("closeAfter");
    QTest::addColumn<bool>("sha1");
    // "file" (opened by the test), "path" (over a file), "/dev/full", "tmpfs" (4 KiB free)
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("error");

    // The numbers repeat the size and closeAfter of the three rows that use this text and have to
    // change with them.
    const auto closedEarly = u"The download ended after 50000 of the announced 100000 bytes."_s;
    QTest::newRow("server closes early") << 100'000 << 50'000 << false << u"file"_s << closedEarly;
    QTest::newRow("server closes early, a SHA-1 in the share")
        << 100'000 << 50'000 << true << u"file"_s << closedEarly;
    QTest::newRow("server closes early, into a path over a file")
        << 100'000 << 50'000 << false << u"path"_s << closedEarly;
    // Every write to /dev/full fails with "no space left", so a small file that arrives complete
    // is enough.
    QTest::newRow("into a full disk") << 1000 << 0 << false << u"/dev/full"_s
                                      << u"Could not write to /dev/full: No space left on device"_s;
    // 6000 bytes are more than the 4096 left free but less than the 8192 of the whole file system,
    // so the write fails only because of the filler. The test puts the path in for %1, as it is
    // not known here.
    QTest::newRow("into a small tmpfs") << 6000 << 0 << false << u"tmpfs"_s
                                        << u"Could not write to %1: No space left on device"_s;
}

void tst_FileSharingProsody::downloadEndsBadly()
{
    QFETCH(int, size);
    QFETCH(int, closeAfter);
    QFETCH(bool, sha1);
    QFETCH(QString, target);
    QFETCH(QString, error);

    QTemporaryDir folder;
    QString mounted;
    // Declared after folder and mounted, so it runs before either is destroyed: the mount has to
    // be gone before QTemporaryDir removes its directory. It also runs when a check returns early,
    // and does nothing if no mount was made.
    const auto unmount = qScopeGuard([&] {
        if (!mounted.isEmpty()) {
            KorviTest::PrivateNetwork::unmount(mounted);
        }
    });
    auto path = folder.filePath(u"downloaded"_s);
    if (target == u"/dev/full") {
        path = target;
    } else if (target == u"tmpfs") {
        // Two pages, one of them taken.
        QString mountError;
        if (!KorviTest::PrivateNetwork::mountTmpfs(folder.path(), 8192, mountError)) {
            QSKIP(qPrintable(mountError));
        }
        // Set only once the mount has succeeded; on the way out through QSKIP the guard must find
        // it empty.
        mounted = folder.path();
        QFile filler(folder.filePath(u"filler"_s));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        QCOMPARE(filler.write(QByteArray(4096, 'f')), 4096);
        // QFile buffers what is written. Flushing makes a lack of space fail here, and makes sure
        // the page is really taken before the download starts.
        QVERIFY(filler.flush());
        error = error.arg(path);
    }
    const QByteArray before("the file that was here");
    if (target == u"path") {
        // The block closes the file, so its content is on disk before the manager is given the
        // path.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(before);
    }

    KorviTest::PythonPeer sink;
    QJsonObject serve;
    // Without this member the sink sends the whole file with its length, which the rows about a
    // full target need.
    if (closeAfter > 0) {
        serve[u"close_after"_s] = closeAfter;
    }
    const auto data = pattern(size);
    auto share = sinkShare(sink, u"ends-badly.bin"_s, data, serve);
    QVERIFY2(share, qPrintable(sink.output()));
    if (sha1) {
        KorviHash hash;
        // The digest is that of the complete data, while only half of it arrives. The metadata is
        // read, changed and set back so that the announced size stays in it.
        hash.setAlgorithm(Korvi::HashAlgorithm::Sha1);
        hash.setHash(QCryptographicHash::hash(data, QCryptographicHash::Sha1));
        auto metadata = share->metadata();
        metadata.setHashes({hash});
        share->setMetadata(metadata);
    }

    std::shared_ptr<KorviFileDownload> downloaded;
    if (target == u"path") {
        // The path goes to the manager itself. The helper download() would open it for writing and
        // so empty the old file before the manager had any part in it.
        downloaded = m_manager->downloadFile(*share, path);
        QVERIFY(KorviTest::waitUntil([&] { return downloaded->isFinished(); }, TimeoutMs));
    } else {
        downloaded = download(*share, path);
    }
    QVERIFY(downloaded);
    const auto result = downloaded->result();
    const auto *failure = std::get_if<KorviError>(&result);
    QVERIFY2(failure, "the download was reported as done");
    QCOMPARE(failure->description, error);
    if (target == u"/dev/full") {
        // The device must still be a device and not have been replaced by a regular file. The
        // checks below do not apply, since a device is not to be removed.
        QVERIFY(!QFileInfo(path).isFile());
        return;
    }
    // Nothing of it is left: the file the test opened is gone, a file at the path stays.
    QFile file(path);
    QCOMPARE(file.exists(), target == u"path");
    if (target == u"path") {
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
    }
    // Looks at the whole folder, hidden files included, so a temporary file left beside the target
    // would be found as well. Only what the test itself put there may remain.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
             target == u"tmpfs"  ? QStringList {u"filler"_s}
                 : target == u"path" ? QStringList {u"downloaded"_s}
                                     : QStringList());
}

void tst_FileSharingProsody::hashingOneGibibyte()
{
    const qint64 size = qint64(1) << 30;
    const auto path = m_dir.filePath(u"one gibibyte"_s);
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const auto block = pattern(1 << 20);
        // The size is a multiple of the block, so 1024 writes of 1 MiB end at exactly 1073741824
        // bytes.
        for (qint64 written = 0; written < size; written += block.size()) {
            file.write(block);
        }
    }
    auto file = std::make_unique<QFile>(path);
    QVERIFY(file->open(QIODevice::ReadOnly));
    // The results are read by index below, in the order the algorithms are named here: SHA-256
    // first, BLAKE2b second. The open file is handed over with its ownership.
    auto future = Korvi::Private::calculateHashes(
        std::move(file), {Korvi::HashAlgorithm::Sha256, Korvi::HashAlgorithm::Blake2b_256});
    QVERIFY(KorviTest::waitUntil([&] { return future.isFinished(); }, 600'000));
    const auto &hashes = std::get<std::vector<KorviHash>>(future.result()->result);
    // With -r openssl prints the digest first, as sha256sum does, so run() can cut it out the same
    // way.
    QCOMPARE(QString::fromLatin1(hashes[0].hash().toHex()),
             run(u"openssl"_s, {u"dgst"_s, u"-sha256"_s, u"-r"_s, path}));
    QCOMPARE(QString::fromLatin1(hashes[1].hash().toHex()), run(u"b2sum"_s, {u"-l"_s, u"256"_s, path}));
    // Frees the gibibyte now rather than when m_dir is destroyed.
    QFile::remove(path);
}

KORVI_TEST_MAIN_WITH_PRIVATE_MOUNTS(tst_FileSharingProsody)
#include "tst_filesharingprosody.moc"
