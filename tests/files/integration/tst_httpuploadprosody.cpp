// SPDX-License-Identifier: LGPL-2.1-or-later
// HTTP file upload against Prosody's http_file_share component on its HTTPS port: discovery of
// the service and its size limit, uploads of a file and of a sequential device that curl then
// fetches unchanged, the service's refusals, an http:// service refused without a PUT,
// cancellation in both stages, the progress reports, and a log without the slot's token. The
// uploads trust the server's test CA through the client's configuration only (an application's
// own network access manager keeps its own TLS settings); an upload right after login waits for
// the discovery; the manager and an upload can be deleted from each of their signals.
#include "korviclient.h"
#include "korvihttpuploadmanager.h"
#include "korviprosodyserver.h"
#include "korvitestclient.h"
#include "korvitesttask.h"
#include "korvitestwait.h"
#include "korviuploadrequestmanager.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QMimeDatabase>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Support = KorviHttpUploadManager::Support;

namespace {

// Applies to each wait by itself. Uploader waits twice, for the login and for the discovery, so
// making one can take up to two minutes before it gives up.
constexpr int TimeoutMs = 60'000;
// 268435456 bytes. The server is configured with it, discovery() expects to read it back, and
// refusals() asks for more than it. The uploads in this file stay below, the largest having 64
// MiB.
constexpr quint64 SizeLimit = 256 * 1024 * 1024;

// The byte at i is the low eight bits of i * 131 + i / 4096. Since 4096 * 131 is a multiple of
// 256, each 4096-byte block starts one higher than the block before: index 0 gives 0, index 4096
// gives 1. Blocks that are lost or swapped within a mebibyte therefore change the digest; after
// 256 blocks the pattern repeats.
QByteArray pattern(qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        data[i] = char((i * 131 + i / 4096) & 0xff);
    }
    return data;
}

// A client of the server with the upload manager, connected and with the services examined.
struct Uploader
{
    // Does all its work in the constructor, where QVERIFY cannot be used as it returns from the
    // function. The outcome is kept in connected, which each test checks before it goes on.
    explicit Uploader(const KorviTest::ProsodyServer &server)
        : manager(new KorviHttpUploadManager)
    {
        // Added before the connection is made, so the manager is there when the login triggers the
        // discovery.
        client.addExtension(manager);
        QObject::connect(&client, &KorviLoggable::logMessage, &client,
                         [this](KorviLogger::MessageType, const QString &text) { log.append(text); });
        // The second wait is skipped if the login fails. It ends on either answer, Supported or
        // Unsupported, so a client of a server without the component counts as connected too.
        connected = KorviTest::connectClient(
                        client, server.clientConfiguration(u"alice"_s, u"secret-alice"_s), TimeoutMs)
            && KorviTest::waitUntil([this] { return manager->support() != Support::Unknown; },
                                    TimeoutMs);
    }

    KorviClient client;
    // Belongs to the client once added as an extension: removing it there deletes it, as
    // deletedFromItsSignals() shows.
    KorviHttpUploadManager *manager;
    QStringList log;
    bool connected = false;
};

// Everything an upload reported.
struct Watched
{
    // The lambdas below keep the address of this object, so it must stay where it was made. That
    // is why upload(), which creates it in one of two branches, holds it through a unique_ptr.
    explicit Watched(std::shared_ptr<KorviHttpUpload> upload)
        : upload(std::move(upload))
    {
        // Written with this-> because the parameter hides the member of the same name and has
        // already been moved from; using it would dereference a null pointer.
        QObject::connect(this->upload.get(), &KorviHttpUpload::progressChanged, this->upload.get(),
                         [this] {
                             // Both numbers are read while the signal is being delivered, so the
                             // list is the history as a listener would see it.
                             progress.append({this->upload->bytesSent(), this->upload->bytesTotal()});
                         });
        // Counted rather than noted as a flag, so that a second finished signal is noticed.
        QObject::connect(this->upload.get(), &KorviHttpUpload::finished, this->upload.get(),
                         [this](const KorviHttpUpload::Result &) { ++finishes; });
    }
    bool wait() const
    {
        // True once the upload has ended in whatever way; false only when the time runs out.
        return KorviTest::waitUntil([this] { return upload->isFinished(); }, TimeoutMs);
    }
    QString error() const
    {
        const auto result = upload->result();
        // The result is empty until the upload has finished. An unfinished, a successful and a
        // cancelled upload all give an empty text here, so this serves for messages and for
        // comparing an expected error, not as proof of success.
        const auto *failure = result ? std::get_if<KorviError>(&*result) : nullptr;
        return failure ? failure->description : QString();
    }

    std::shared_ptr<KorviHttpUpload> upload;
    QList<std::pair<quint64, quint64>> progress;
    int finishes = 0;
};

KorviStanza::Error stanzaErrorOf(const KorviHttpUploadManager::SlotResult &result)
{
    // A granted slot, or an error without a stanza error inside, gives a default-made error. The
    // checks on its condition then fail with a readable comparison instead of throwing.
    const auto *error = std::get_if<KorviError>(&result);
    return error ? error->value<KorviStanza::Error>().value_or(KorviStanza::Error())
                 : KorviStanza::Error();
}

} // namespace

// The tests share one server but make their own clients, so logs and managers start fresh each
// time. The server's log, in contrast, grows from test to test; a test that needs a request to be
// absent from it, such as insecureService(), starts a server of its own.
class tst_HttpUploadProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void discovery();
    void upload_data();
    void upload();
    void refusals();
    void insecureService();
    void cancelDuringSlotRequest();
    void cancelDuringPut();
    void uploadRightAfterLogin();
    void ownNetworkManagerKeepsItsTls();
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();
    void olderManager();

private:
    QByteArray fetch(const QUrl &url);

    KorviTest::ProsodyServer m_server;
    QTemporaryDir m_dir;
};

void tst_HttpUploadProsody::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The limit goes into the server's configuration before it starts, and comes back to the
    // clients through discovery.
    m_server.addHttpFileShare(SizeLimit);
    QVERIFY2(m_server.registerUser(u"alice"_s, u"secret-alice"_s), qPrintable(m_server.errorString()));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

QByteArray tst_HttpUploadProsody::fetch(const QUrl &url)
{
    // One fixed name, overwritten by each call; only the digest leaves this function.
    const auto target = m_dir.filePath(u"fetched"_s);
    QProcess curl;
    curl.start(u"curl"_s, {u"--silent"_s, u"--fail"_s, u"--cacert"_s, m_server.caCertificatePath(),
                           u"--show-error"_s, u"--output"_s, target, QString::fromUtf8(url.toEncoded())});
    // On failure the result is empty, which cannot equal a 32-byte SHA-256 digest, so the callers
    // need no separate check. With --fail an error page is not taken for the file.
    if (!curl.waitForFinished(TimeoutMs) || curl.exitCode() != 0) {
        qWarning() << "curl failed:" << curl.readAllStandardError();
        return {};
    }
    QFile file(target);
    file.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

void tst_HttpUploadProsody::discovery()
{
    Uploader uploader(m_server);
    QVERIFY2(uploader.connected, qPrintable(uploader.log.join(u'\n').right(2000)));
    QCOMPARE(uploader.manager->support(), Support::Supported);
    const auto services = uploader.manager->services();
    QCOMPARE(services.size(), 1);
    QCOMPARE(services.first().jid(), m_server.httpFileShareJid());
    // Compared as an optional, so a service that announces no limit fails here as well as one with
    // a different number.
    QCOMPARE(services.first().sizeLimit(), std::optional<quint64>(SizeLimit));

    // A server without the component.
    KorviTest::ProsodyServer bare;
    QVERIFY(bare.registerUser(u"alice"_s, u"secret-alice"_s));
    QVERIFY2(bare.start(), qPrintable(bare.errorString()));
    Uploader without(bare);
    QVERIFY(without.connected);
    // Unsupported, not Unknown: the manager has finished looking and found nothing.
    QCOMPARE(without.manager->support(), Support::Unsupported);
    QVERIFY(without.manager->services().isEmpty());
}

void tst_HttpUploadProsody::upload_data()
{
    QTest::addColumn<bool>("sequential");
    QTest::newRow("file") << false;
    QTest::newRow("sequential device of known size") << true;
}

void tst_HttpUploadProsody::upload()
{
    QFETCH(bool, sequential);
    constexpr qint64 Size = 5 * 1024 * 1024;
    const auto data = pattern(Size);
    Uploader uploader(m_server);
    QVERIFY(uploader.connected);

    const auto path = m_dir.filePath(u"five megabytes.bin"_s);
    // Written for both rows: one uploads it by its path, the other lets cat read it.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
    // Closed so that the buffered bytes are on disk before cat or the manager opens the file.
    file.close();
    std::unique_ptr<Watched> watched;
    if (sequential) {
        // A pipe: the bytes come as they are read, and its size is known only to the caller.
        auto pipe = std::make_unique<QProcess>();
        pipe->start(u"cat"_s, {path}, QIODevice::ReadOnly);
        QVERIFY(pipe->waitForStarted());
        // Confirms what the row is about. A sequential device cannot tell its size, so it is
        // passed as the last argument below; the slot has to be requested for a known number of
        // bytes before the data is sent.
        QVERIFY(pipe->isSequential());
        watched = std::make_unique<Watched>(uploader.manager->uploadFile(
            std::move(pipe), u"stream.bin"_s,
            QMimeDatabase().mimeTypeForName(u"application/x-korvi-test"_s), Size));
    } else {
        watched = std::make_unique<Watched>(uploader.manager->uploadFile(QFileInfo(path)));
    }
    QVERIFY(watched->wait());
    QCOMPARE(watched->finishes, 1);
    const auto result = watched->upload->result();
    // Points into result, which therefore has to stay in scope as long as url is used.
    const auto *url = std::get_if<QUrl>(&*result);
    QVERIFY2(url, qPrintable(watched->error()));
    QCOMPARE(url->scheme(), u"https"_s);
    QVERIFY2(url->path().startsWith(u"/file_share/"_s), qPrintable(url->toString()));
    // curl fetches the file independently of the library, and the digest is compared with that of
    // the data in memory.
    QCOMPARE(fetch(*url), QCryptographicHash::hash(data, QCryptographicHash::Sha256));
    // Prosody logs the requests it serves: the check of the insecure service relies on it.
    QVERIFY2(m_server.logText().contains(u"PUT /file_share"_s), qPrintable(m_server.logText().right(3000)));

    // Progress rises to the whole size, each report a change.
    QVERIFY(!watched->progress.isEmpty());
    // The last report has to be the full 5242880 of 5242880 bytes; a listener that stops at the
    // last signal must not be left below the total.
    QCOMPARE(watched->progress.last(), std::make_pair(quint64(Size), quint64(Size)));
    QCOMPARE(watched->upload->progress(), 1.0f);
    // Neighbouring reports must differ as a pair, and the bytes sent must not fall. Equal bytes
    // sent are allowed when the total is what changed.
    for (qsizetype i = 1; i < watched->progress.size(); ++i) {
        QVERIFY(watched->progress[i] != watched->progress[i - 1]);
        QVERIFY(watched->progress[i].first >= watched->progress[i - 1].first);
    }

    // The slot's token came, and the log does not show it.
    const auto log = uploader.log.join(u'\n');
    // The header's name must be in the log, in either style of quotes. Without that, a missing
    // "Bearer" would prove nothing, since the slot might not have been logged at all.
    QVERIFY(log.contains(u"name=\"Authorization\""_s) || log.contains(u"name='Authorization'"_s));
    QVERIFY2(!log.contains(u"Bearer"_s), qPrintable(log.right(2000)));
}

void tst_HttpUploadProsody::refusals()
{
    Uploader uploader(m_server);
    QVERIFY(uploader.connected);
    const auto type = QMimeDatabase().mimeTypeForName(u"text/plain"_s);

    // 300000000 is above the limit of 268435456. Only a slot is asked for, so the size is a mere
    // number and no such data is needed.
    const auto tooLarge = KorviTest::resultOf(uploader.manager->requestSlot(u"big.bin"_s, 300'000'000, type));
    QVERIFY(tooLarge.wait(TimeoutMs));
    const auto error = stanzaErrorOf(*tooLarge);
    QVERIFY2(error.fileTooLarge(), qPrintable(error.text()));
    // The refusal itself carries the limit, so a caller can name it to the user without looking at
    // the discovered services.
    QCOMPARE(error.maxFileSize(), qint64(SizeLimit));
    QCOMPARE(error.condition(), KorviStanza::Error::NotAcceptable);

    // The service judges the name.
    const auto badName = KorviTest::resultOf(uploader.manager->requestSlot(u"../../x/y.txt"_s, 10, type));
    QVERIFY(badName.wait(TimeoutMs));
    // The announced 10 bytes are far below the limit, so it is the name that was refused, and with
    // a different condition than the size above.
    QCOMPARE(stanzaErrorOf(*badName).condition(), KorviStanza::Error::BadRequest);
}

void tst_HttpUploadProsody::insecureService()
{
    KorviTest::ProsodyServer server;
    server.addHttpFileShare(SizeLimit, true);
    QVERIFY(server.registerUser(u"alice"_s, u"secret-alice"_s));
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    Uploader uploader(server);
    QVERIFY(uploader.connected);
    // Discovery does not object to the service; the address is seen, and refused, only once a slot
    // has been given.
    QCOMPARE(uploader.manager->support(), Support::Supported);

    // A QBuffer knows its size, so none is passed with it, unlike the pipe in upload().
    auto device = std::make_unique<QBuffer>();
    device->setData("plain text");
    device->open(QIODevice::ReadOnly);
    Watched watched(uploader.manager->uploadFile(std::move(device), u"a.txt"_s,
                                                 QMimeDatabase().mimeTypeForName(u"text/plain"_s)));
    QVERIFY(watched.wait());
    QCOMPARE(watched.error(),
             u"The server replied with an insecure non-https url. This is forbidden by XEP-0363."_s);
    // The slot was given, and nothing was sent to its URL, which Prosody serves itself.
    const auto slot = KorviTest::resultOf(uploader.manager->requestSlot(
        u"b.txt"_s, 10, QMimeDatabase().mimeTypeForName(u"text/plain"_s)));
    QVERIFY(slot.wait(TimeoutMs));
    // The slot points at this very server's port. A PUT to it would have been logged here, which
    // is what gives the next line its meaning.
    QCOMPARE(std::get<KorviHttpUploadSlotIq>(*slot).putUrl().port(), server.httpPort());
    QVERIFY2(!server.logText().contains(u"PUT /file_share"_s), qPrintable(server.logText().right(3000)));
}

void tst_HttpUploadProsody::cancelDuringSlotRequest()
{
    Uploader uploader(m_server);
    QVERIFY(uploader.connected);
    auto device = std::make_unique<QBuffer>();
    device->setData("some text");
    device->open(QIODevice::ReadOnly);
    Watched watched(uploader.manager->uploadFile(std::move(device), u"a.txt"_s,
                                                 QMimeDatabase().mimeTypeForName(u"text/plain"_s)));
    // No event loop has run since uploadFile(), so the answer to the slot request cannot have been
    // handled yet.
    watched.upload->cancel();
    // cancel() does not finish the upload on the spot; the end comes later, from the event loop. A
    // caller must be ready for finished after cancel() has returned.
    QVERIFY(!watched.upload->isFinished());
    QVERIFY(watched.wait());
    // Cancelled before the transfer, the result is the plain Cancelled value. Cancelled during the
    // PUT it is a network error, as the next test shows.
    QVERIFY(std::holds_alternative<Korvi::Cancelled>(*watched.upload->result()));
    QCOMPARE(watched.finishes, 1);
}

void tst_HttpUploadProsody::cancelDuringPut()
{
    Uploader uploader(m_server);
    QVERIFY(uploader.connected);
    auto device = std::make_unique<QBuffer>();
    // Large enough that the transfer is still under way when the first progress is seen, and below
    // the server's limit, so the slot is granted.
    device->setData(pattern(64 * 1024 * 1024));
    device->open(QIODevice::ReadOnly);
    Watched watched(uploader.manager->uploadFile(std::move(device), u"big.bin"_s,
                                                 QMimeDatabase().mimeTypeForName(u"text/plain"_s)));
    // Bytes sent mean that the slot has been given and the PUT has begun, which is the stage to be
    // cancelled here.
    QVERIFY(KorviTest::waitUntil([&] { return watched.upload->bytesSent() > 0; }, TimeoutMs));
    watched.upload->cancel();
    QVERIFY(watched.wait());
    const auto error = std::get<KorviError>(*watched.upload->result());
    // The cancellation arrives as the network error inside a KorviError, not as Korvi::Cancelled.
    // Code that treats cancelled uploads differently has to look at both.
    QCOMPARE(error.value<QNetworkReply::NetworkError>(), QNetworkReply::OperationCanceledError);
    QCOMPARE(watched.finishes, 1);
}

void tst_HttpUploadProsody::uploadRightAfterLogin()
{
    KorviClient client;
    auto *manager = new KorviHttpUploadManager;
    client.addExtension(manager);
    std::shared_ptr<KorviHttpUpload> upload;
    // Optional so that a handler that never ran is not mistaken for one that saw Unknown.
    std::optional<Support> supportAtStart;
    // The handler runs while connectClient() is still waiting, at the earliest moment an
    // application could start an upload.
    connect(&client, &KorviClient::connected, this, [&] {
        supportAtStart = manager->support();
        auto device = std::make_unique<QBuffer>();
        device->setData("written at once");
        device->open(QIODevice::ReadOnly);
        upload = manager->uploadFile(std::move(device), u"early.txt"_s,
                                     QMimeDatabase().mimeTypeForName(u"text/plain"_s));
    });
    QVERIFY(KorviTest::connectClient(
        client, m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s), TimeoutMs));
    // Set in the handler above, so this also shows that connected was emitted. It has to come
    // before the pointer is used in the wait below.
    QVERIFY(upload);
    // The services were not examined yet: the slot request waited for them.
    QVERIFY(supportAtStart == Support::Unknown);
    QVERIFY(KorviTest::waitUntil([&] { return upload->isFinished(); }, TimeoutMs));
    const auto result = *upload->result();
    const auto *url = std::get_if<QUrl>(&result);
    const auto *error = std::get_if<KorviError>(&result);
    // Three outcomes are possible: an address, an error or a cancellation. With neither of the
    // first two, the message names the third.
    QVERIFY2(url, qPrintable(error ? error->description : u"cancelled"_s));
    QCOMPARE(fetch(*url), QCryptographicHash::hash("written at once", QCryptographicHash::Sha256));
}

void tst_HttpUploadProsody::ownNetworkManagerKeepsItsTls()
{
    // Qt's default TLS configuration does not know the test CA.
    QNetworkAccessManager network;
    KorviClient client;
    // Given a network manager, the upload manager uses it as it is. network is declared before the
    // client and so is destroyed after it, and after the extension that holds its pointer.
    auto *manager = new KorviHttpUploadManager(&network);
    client.addExtension(manager);
    // The login works because the client's configuration trusts the test CA. Only the HTTPS
    // transfer goes through the other manager, so the failure below is that of the PUT and not of
    // the connection.
    QVERIFY(KorviTest::connectClient(
        client, m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s), TimeoutMs));
    auto device = std::make_unique<QBuffer>();
    device->setData("text");
    device->open(QIODevice::ReadOnly);
    // Started without waiting for the discovery, since the slot request waits for it by itself.
    Watched watched(manager->uploadFile(std::move(device), u"own.txt"_s,
                                        QMimeDatabase().mimeTypeForName(u"text/plain"_s)));
    QVERIFY(watched.wait());
    const auto error = std::get<KorviError>(*watched.upload->result());
    // The slot was obtained, and the handshake with the upload server is what failed.
    QCOMPARE(error.value<QNetworkReply::NetworkError>(), QNetworkReply::SslHandshakeFailedError);
}

void tst_HttpUploadProsody::deletedFromItsSignals_data()
{
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("deleted");
    // The manager's own two signals come with the discovery, before there is an upload, so only
    // the manager can be deleted from them. The loop below pairs each of the upload's two signals
    // with both objects, which makes six rows in all.
    QTest::newRow("servicesChanged, manager") << u"servicesChanged"_s << u"manager"_s;
    QTest::newRow("supportChanged, manager") << u"supportChanged"_s << u"manager"_s;
    for (const auto &signal : {u"progressChanged"_s, u"finished"_s}) {
        for (const auto &deleted : {u"manager"_s, u"upload"_s}) {
            QTest::addRow("%s, %s", qPrintable(signal), qPrintable(deleted)) << signal << deleted;
        }
    }
}

void tst_HttpUploadProsody::deletedFromItsSignals()
{
    QFETCH(QString, signal);
    QFETCH(QString, deleted);

    KorviClient client;
    auto *manager = new KorviHttpUploadManager;
    client.addExtension(manager);
    // Becomes null when the manager is destroyed, which the raw pointer would not show.
    const QPointer<KorviHttpUploadManager> guard = manager;
    std::shared_ptr<KorviHttpUpload> upload;
    bool done = false;
    const auto remove = [&] {
        // Signals such as progressChanged come more than once, and the deletion may set off
        // another. The flag is set before anything is deleted, so a second call returns without
        // touching the dangling manager pointer. It also tells the wait below that the signal
        // came.
        if (std::exchange(done, true)) {
            return;
        }
        if (deleted == u"manager") {
            client.removeExtension(manager);
        } else {
            // Drops the test's reference to the upload while the upload is still emitting its
            // signal, which is the hard case this row is for.
            upload.reset();
        }
    };
    // Connected before the login, because these signals are emitted as the discovery proceeds and
    // could be over once connectClient() returns.
    if (signal == u"servicesChanged") {
        connect(manager, &KorviHttpUploadManager::servicesChanged, this, remove);
    } else if (signal == u"supportChanged") {
        connect(manager, &KorviHttpUploadManager::supportChanged, this, remove);
    }
    QVERIFY(KorviTest::connectClient(
        client, m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s), TimeoutMs));
    if (signal == u"progressChanged" || signal == u"finished") {
        QVERIFY(KorviTest::waitUntil([&] { return manager->support() == Support::Supported; },
                                     TimeoutMs));
        auto device = std::make_unique<QBuffer>();
        device->setData(pattern(4 * 1024 * 1024));
        device->open(QIODevice::ReadOnly);
        upload = manager->uploadFile(std::move(device), u"deleted.bin"_s,
                                     QMimeDatabase().mimeTypeForName(u"text/plain"_s));
        // Connecting after uploadFile() has returned is early enough: the slot has to be requested
        // and answered first, and that needs the event loop.
        if (signal == u"progressChanged") {
            connect(upload.get(), &KorviHttpUpload::progressChanged, this, remove);
        } else {
            connect(upload.get(), &KorviHttpUpload::finished, this, remove);
        }
    }
    QVERIFY(KorviTest::waitUntil([&] { return done; }, TimeoutMs));
    // Whatever was running ends without touching what is gone.
    QTest::qWait(300);
    // Checks both directions: the manager is gone in its own rows and still there in those that
    // delete the upload. When the manager goes first, the test still holds the upload, so the
    // upload has to survive it.
    QCOMPARE(guard.isNull(), deleted == u"manager");
}

void tst_HttpUploadProsody::olderManager()
{
    KorviClient client;
    auto *manager = new KorviUploadRequestManager;
    client.addExtension(manager);
    QList<KorviHttpUploadSlotIq> received;
    // This manager reports slots through a signal instead of a task, so they are collected here
    // and matched to the request by their id.
    connect(manager, &KorviUploadRequestManager::slotReceived, this,
            [&](const KorviHttpUploadSlotIq &slot) { received.append(slot); });
    QVERIFY(KorviTest::connectClient(
        client, m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s), TimeoutMs));
    // The service comes from the discovery manager's watch of the server.
    QVERIFY(KorviTest::waitUntil([&] { return manager->serviceFound(); }, TimeoutMs));
    QCOMPARE(manager->uploadServices().size(), 1);
    QCOMPARE(manager->uploadServices().first().jid(), m_server.httpFileShareJid());
    // Here the limit is a plain qint64, where the services of KorviHttpUploadManager give an
    // optional quint64.
    QCOMPARE(manager->uploadServices().first().sizeLimit(), qint64(SizeLimit));

    // Returns the id of the request it sent; the slot arrives later. The 42 bytes are only
    // announced, and nothing is uploaded in this test.
    const auto id = manager->requestUploadSlot(u"older.txt"_s, 42,
                                               QMimeDatabase().mimeTypeForName(u"text/plain"_s));
    QVERIFY(!id.isEmpty());
    QVERIFY(KorviTest::waitUntil([&] { return !received.isEmpty(); }, TimeoutMs));
    // The slot answers this request and no other.
    QCOMPARE(received.first().id(), id);
    QCOMPARE(received.first().putUrl().scheme(), u"https"_s);
    // The caller does the PUT itself with this manager, so the header with the slot's token has to
    // reach it.
    QVERIFY(received.first().putHeaders().contains(u"Authorization"_s));
}

QTEST_GUILESS_MAIN(tst_HttpUploadProsody)
#include "tst_httpuploadprosody.moc"
