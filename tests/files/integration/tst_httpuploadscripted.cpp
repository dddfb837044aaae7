// SPDX-License-Identifier: LGPL-2.1-or-later
// HTTP upload with receivedSlots that Prosody never gives, from the scripted server, and a small
// HTTPS sink (tests/data/files/https_sink.py) as the upload service's HTTP side: a header value
// that tries to add a header, a slot with an http:// GET URL, the upload manager destroyed while
// the slot is requested, a PUT that the sink never reads, and what the HTTP file sharing provider
// asks for when the metadata names nothing; for the older upload request manager, answers forged
// by another entity with the request's id, an insecure slot and an error answer. The sink's
// certificate is trusted through the client's configuration only.
#include "korviclient.h"
#include "korvifilemetadata.h"
#include "korvihttpfilesharingprovider.h"
#include "korvihttpfilesource.h"
#include "korvihttpuploadmanager.h"
#include "korvipythonpeer.h"
#include "korviscriptedserver.h"
#include "korvitestcertificates.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"
#include "korviuploadrequestmanager.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Bounds each wait for the network. It has to stay above the limits that tests check themselves,
// such as the 15,000 ms in stalledPut(), so that a slow end fails at that check and not in the
// wait before it.
constexpr int TimeoutMs = 20'000;
// One address for three uses: the item that discovery names, the recipient of the slot requests
// and the sender of the genuine answers. The older manager takes an answer from this sender and
// not from another, so these must stay equal.
const auto Service = u"upload.example.org"_s;

// Builds the result IQ for a slot request. The texts go in unescaped: headers is raw XML that
// lands inside the put element, and a URL must not hold a quote or a bare ampersand.
QString slotAnswer(const QString &id, const QString &from, const QString &put, const QString &get,
                   const QString &headers = {})
{
    // arg() with several strings replaces the places in one pass, so a percent sign in a URL is
    // not taken for another place. The numbers count, not the order in the text: %5, the headers,
    // stands before %4, the GET URL.
    return u"<iq type='result' id='%1' from='%2'><slot xmlns='urn:xmpp:http:upload:0'>"
           "<put url='%3'>%5</put><get url='%4'/></slot></iq>"_s.arg(id, from, put, get, headers);
}

// Returns a device that stands at position 0 and holds the bytes itself, so the caller's array
// need not outlive the upload. The caller hands the ownership on to uploadFile().
std::unique_ptr<QBuffer> openBuffer(const QByteArray &data)
{
    auto buffer = std::make_unique<QBuffer>();
    // This has to come before open(), as QBuffer ignores setData() while it is open.
    buffer->setData(data);
    buffer->open(QIODevice::ReadOnly);
    return buffer;
}

} // namespace

// Qt Test runs initTestCase() once, then init() and cleanup() around each test function, and again
// for each data row. Server and client are therefore new in every run, while the sink process
// serves them all. Its event list can still hold events of earlier tests, so a check that
// something did not arrive has to go by the path.
class tst_HttpUploadScripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void injectedHeader();
    void bodyFromDevice_data();
    void bodyFromDevice();
    void putAnswers_data();
    void putAnswers();
    void insecureGetUrl();
    void managerDestroyedDuringSlotRequest();
    void stalledPut();
    void providerUploadDefaults();
    void discoveryWaitIsBounded();
    void olderManagerTakesOnlyItsAnswers();
    void olderManagerRefusals();
    void olderManagerEveryRequestEnds_data();
    void olderManagerEveryRequestEnds();
    void olderManagerDeletedFromItsSignals_data();
    void olderManagerDeletedFromItsSignals();

private:
    QString sinkUrl(const QString &path) const
    {
        return u"https://localhost:%1%2"_s.arg(m_sinkPort).arg(path);
    }
    // The scripted server's, trusting the sink's CA.
    KorviConfiguration configuration() const
    {
        // This is a copy, which a test may change further before it connects, as
        // discoveryWaitIsBounded() does with the IQ timeout. It needs the server that init() made.
        auto configuration = m_server->clientConfiguration();
        configuration.setCaCertificates(m_certificates.caCertificates());
        return configuration;
    }

    // Members are destroyed in reverse order, so the directory with the certificate and key goes
    // after the sink that was started with their paths.
    QTemporaryDir m_dir;
    KorviTest::TestCertificates m_certificates;
    KorviTest::PythonPeer m_sink;
    int m_sinkPort = 0;
    std::unique_ptr<ScriptedServer> m_server;
    // Declared after the server and so destroyed before it, the same order that cleanup() keeps.
    std::unique_ptr<KorviClient> m_client;
    // How the server answers a slot request: the bytes for its id (none: no answer).
    std::function<QString(const QDomElement &request)> m_answer;
    // When false, discovery queries are left unanswered, so the client does not learn of the
    // upload service.
    bool m_answerDiscovery = true;
};

void tst_HttpUploadScripted::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(m_certificates.create(m_dir.path()), qPrintable(m_certificates.errorString()));
    QVERIFY(m_sink.start(KorviTest::dataPath(u"files/https_sink.py"_s),
                         {m_certificates.certificatePath(), m_certificates.keyPath()}));
    // The port is known from this event alone. Without the wait m_sinkPort would stay 0 and every
    // URL from sinkUrl() would be useless.
    const auto listening = m_sink.waitFor(u"listening"_s);
    QVERIFY2(!listening.isEmpty(), qPrintable(m_sink.output()));
    m_sinkPort = listening[u"port"].toInt();
}

void tst_HttpUploadScripted::init()
{
    // The function of the test before may hold references to that test's local variables, which no
    // longer exist. Tests that set none get a server that is silent on slot requests.
    m_answer = {};
    m_answerDiscovery = true;
    ScriptedServer::Options options;
    // The function reads m_answer and m_answerDiscovery when a stanza arrives, not when it is
    // made. That is why a test can set them after init(), and even after the client has connected.
    // Empty bytes mean that nothing is sent back.
    options.answer = [this](const QDomElement &stanza) -> QByteArray {
        if (stanza.tagName() != u"iq") {
            return {};
        }
        // The server names one upload service (unless told not to answer).
        const auto query = stanza.firstChildElement(u"query"_s);
        const auto id = stanza.attribute(u"id"_s);
        // Without discovery this is an empty string, which equals neither namespace below. The
        // query then falls through to the upload check, is no upload request and gets no answer.
        const auto discovery = m_answerDiscovery ? query.namespaceURI() : QString();
        // An items query is answered in the name of whichever address was asked, and lists the
        // service as its one item.
        if (discovery == u"http://jabber.org/protocol/disco#items") {
            return u"<iq type='result' id='%1' from='%2'><query xmlns='%3'><item jid='%4'/></query></iq>"_s
                .arg(id, stanza.attribute(u"to"_s), query.namespaceURI(), Service)
                .toUtf8();
        }
        // The service alone describes itself here. An info query to another address falls through
        // and gets nothing from this function.
        if (discovery == u"http://jabber.org/protocol/disco#info"
            && stanza.attribute(u"to"_s) == Service) {
            return u"<iq type='result' id='%1' from='%2'><query xmlns='%3'>"
                   "<identity category='store' type='file'/><feature var='urn:xmpp:http:upload:0'/>"
                   "</query></iq>"_s.arg(id, Service, query.namespaceURI())
                       .toUtf8();
        }
        // An upload request without m_answer stays pending, which
        // managerDestroyedDuringSlotRequest() relies on.
        if (!KorviHttpUploadRequestIq::isHttpUploadRequestIq(stanza) || !m_answer) {
            return {};
        }
        return m_answer(stanza).toUtf8();
    };
    m_server = std::make_unique<ScriptedServer>(options);
    QVERIFY(m_server->listen());
    m_client = std::make_unique<KorviClient>();
}

void tst_HttpUploadScripted::cleanup()
{
    // The client goes first, while the server that it is connected to still exists. It also takes
    // the extensions that the test added with it. A test may have reset it already, which does no
    // harm.
    m_client.reset();
    m_server.reset();
}

void tst_HttpUploadScripted::injectedHeader()
{
    // The test does not delete the manager: it belongs to the client once added, and
    // removeExtension() deletes it, as olderManagerDeletedFromItsSignals() checks.
    auto *manager = new KorviHttpUploadManager;
    m_client->addExtension(manager);
    QVERIFY(KorviTest::connectClient(*m_client, configuration(), TimeoutMs));
    m_answer = [this](const QDomElement &request) {
        // The line break is written as character references. The XML parser turns them into a real
        // CR and LF in the header's value, while a literal CR LF would be normalised to a single
        // LF.
        return slotAnswer(request.attribute(u"id"_s), Service, sinkUrl(u"/put/injected.txt"_s),
                          sinkUrl(u"/get/injected.txt"_s),
                          u"<header name='Authorization'>Bearer t0ken&#13;&#10;X-Injected: 1</header>"
                          "<header name='X-Other'>2</header>"_s);
    };
    const QByteArray data = "the file's bytes";
    const auto upload = manager->uploadFile(openBuffer(data), u"injected.txt"_s,
                                            QMimeDatabase().mimeTypeForName(u"text/plain"_s),
                                            data.size(), Service);
    QVERIFY(KorviTest::waitUntil([&] { return upload->isFinished(); }, TimeoutMs));
    // A finished upload holds either a URL or an error, and std::get throws for the other one. The
    // URL is the slot's GET URL, the one to share, and not the address of the PUT.
    QCOMPARE(std::get<QUrl>(*upload->result()), QUrl(sinkUrl(u"/get/injected.txt"_s)));

    const auto put = m_sink.take(u"put"_s);
    QVERIFY2(!put.isEmpty(), qPrintable(m_sink.output()));
    const auto headers = put[u"headers"].toObject();
    // The CR and LF are dropped and the rest is joined: "Bearer t0ken" and "X-Injected: 1" become
    // one value. The header itself is still sent, and no second header comes of it.
    QCOMPARE(headers[u"Authorization"].toString(), u"Bearer t0kenX-Injected: 1"_s);
    QVERIFY(!headers.contains(u"X-Injected"_s));
    // The value "2" is harmless, so it is the name that keeps this header out of the PUT.
    QVERIFY(!headers.contains(u"X-Other"_s));
    QCOMPARE(headers[u"Content-Length"].toString(), QString::number(data.size()));
    QCOMPARE(put[u"sha256"].toString(),
             QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()));
}

void tst_HttpUploadScripted::bodyFromDevice_data()
{
    // The column types have to match those in QFETCH exactly, hence the qint64 casts in the rows.
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("position");
    QTest::newRow("small") << qint64(17) << qint64(0);
    QTest::newRow("several blocks") << qint64(3 * 1024 * 1024 + 123) << qint64(0);
    // The body starts where the device stands.
    QTest::newRow("from the position") << qint64(2 * 1024 * 1024 + 5) << qint64(1024 * 1024 - 7);
}

// The body arrives whole and in order however it is read ahead.
void tst_HttpUploadScripted::bodyFromDevice()
{
    QFETCH(qint64, size);
    QFETCH(qint64, position);
    auto *manager = new KorviHttpUploadManager;
    m_client->addExtension(manager);
    QVERIFY(KorviTest::connectClient(*m_client, configuration(), TimeoutMs));
    m_answer = [this](const QDomElement &request) {
        return slotAnswer(request.attribute(u"id"_s), Service, sinkUrl(u"/put/body.bin"_s),
                          sinkUrl(u"/get/body.bin"_s));
    };
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        // The factor 7 alone would repeat every 256 bytes, and swapped blocks would give the same
        // hash. The term i / 251 breaks that: byte 0 is 0, while byte 1048576 is 4177 & 0xff = 81.
        // A lost, doubled or misplaced block therefore shows in the SHA-256.
        data[i] = char((i * 7 + i / 251) & 0xff);
    }
    auto file = std::make_unique<QTemporaryFile>();
    QVERIFY(file->open());
    QCOMPARE(file->write(data), size);
    // Writing has left the device at its end. Without the seek there would be nothing to read.
    QVERIFY(file->seek(position));
    const auto type = QMimeDatabase().mimeTypeForName(u"application/octet-stream"_s);
    // The size is that of the rest of the device, not of the whole file. In the last row this is
    // 2097157 - 1048569 = 1048588 bytes.
    const auto upload
        = manager->uploadFile(std::move(file), u"body.bin"_s, type, size - position, Service);
    QVERIFY(KorviTest::waitUntil([&] { return upload->isFinished(); }, TimeoutMs));
    QVERIFY(std::holds_alternative<QUrl>(*upload->result()));
    // bytesSent() counts the bytes of the body, without the HTTP headers, and starts from 0
    // whatever the device's position was.
    QCOMPARE(upload->bytesSent(), quint64(size - position));

    const auto put = m_sink.take(u"put"_s);
    QVERIFY2(!put.isEmpty(), qPrintable(m_sink.output()));
    QCOMPARE(put[u"length"].toInteger(), size - position);
    // The hash covers the data from the position on, so a body that began at the start of the file
    // would fail here even if its length were right.
    QCOMPARE(put[u"sha256"].toString(),
             QString::fromLatin1(
                 QCryptographicHash::hash(data.mid(position), QCryptographicHash::Sha256).toHex()));
}

void tst_HttpUploadScripted::putAnswers_data()
{
    // An empty error text marks the rows in which the upload has to succeed.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::newRow("201 Created") << 201 << QString();
    QTest::newRow("200 OK") << 200 << QString();
    // A redirect is not followed: the body and the slot's headers stay with the service.
    QTest::newRow("302 Found") << 302 << u"The upload service answered 302 Found."_s;
    // By the HTTP standard a 303 sends the client to the target with a GET and a 307 has it repeat
    // the PUT with the body. Both have to end as errors here, with status and reason phrase in the
    // text.
    QTest::newRow("303 See Other") << 303 << u"The upload service answered 303 See Other."_s;
    QTest::newRow("307 Temporary Redirect")
        << 307 << u"The upload service answered 307 Temporary Redirect."_s;
    QTest::newRow("304 Not Modified") << 304 << u"The upload service answered 304 Not Modified."_s;
}

// Only a 2xx answer means that the service stored the file.
void tst_HttpUploadScripted::putAnswers()
{
    QFETCH(int, status);
    QFETCH(QString, error);
    auto *manager = new KorviHttpUploadManager;
    m_client->addExtension(manager);
    QVERIFY(KorviTest::connectClient(*m_client, configuration(), TimeoutMs));
    // The path tells the sink which status to answer with: the row for 302 uses
    // "/status/302/answer.bin".
    const auto path = u"/status/%1/answer.bin"_s.arg(status);
    m_answer = [&](const QDomElement &request) {
        return slotAnswer(request.attribute(u"id"_s), Service, sinkUrl(path),
                          sinkUrl(u"/get/answer.bin"_s));
    };
    // The size 12 is the length of "twelve bytes" and must be changed together with it.
    const auto upload = manager->uploadFile(openBuffer("twelve bytes"), u"answer.bin"_s,
                                            QMimeDatabase().mimeTypeForName(u"text/plain"_s), 12,
                                            Service);
    QVERIFY(KorviTest::waitUntil([&] { return upload->isFinished(); }, TimeoutMs));
    const auto put = m_sink.take(u"put"_s);
    QVERIFY2(!put.isEmpty(), qPrintable(m_sink.output()));
    QCOMPARE(put[u"path"].toString(), path);
    if (error.isEmpty()) {
        QCOMPARE(std::get<QUrl>(*upload->result()), QUrl(sinkUrl(u"/get/answer.bin"_s)));
        return;
    }
    // The result is copied into a variable because failure points into it.
    const auto result = *upload->result();
    const auto *failure = std::get_if<KorviError>(&result);
    QVERIFY2(failure, "the upload was reported as done");
    QCOMPARE(failure->description, error);
    // The redirect's target was not asked.
    QTest::qWait(100);
    // The wait above gives a wrongly followed redirect time to reach the sink. Events of each kind
    // are searched, as the redirected request need not be a PUT. std::as_const keeps the loop from
    // detaching the list.
    for (const auto &event : std::as_const(m_sink.events)) {
        QVERIFY(!event[u"path"].toString().startsWith(u"/ok/"_s));
    }
}

void tst_HttpUploadScripted::insecureGetUrl()
{
    auto *manager = new KorviHttpUploadManager;
    m_client->addExtension(manager);
    QVERIFY(KorviTest::connectClient(*m_client, configuration(), TimeoutMs));
    m_answer = [this](const QDomElement &request) {
        // The PUT URL is a proper https one. The slot has to be refused for its GET URL alone,
        // before the body is sent. olderManagerRefusals() has the opposite case.
        return slotAnswer(request.attribute(u"id"_s), Service, sinkUrl(u"/put/insecure.txt"_s),
                          u"http://localhost:%1/get/insecure.txt"_s.arg(m_sinkPort));
    };
    const auto upload = manager->uploadFile(openBuffer("x"), u"insecure.txt"_s,
                                            QMimeDatabase().mimeTypeForName(u"text/plain"_s), 1,
                                            Service);
    QVERIFY(KorviTest::waitUntil([&] { return upload->isFinished(); }, TimeoutMs));
    QCOMPARE(std::get<KorviError>(*upload->result()).description,
             u"The server replied with an insecure non-https url. This is forbidden by XEP-0363."_s);
    // Nothing reached the sink.
    QTest::qWait(200);
    // The sink's list is shared with the other tests, so it is searched for this path and not
    // expected to be empty.
    for (const auto &event : std::as_const(m_sink.events)) {
        QVERIFY(event[u"path"].toString() != u"/put/insecure.txt"_s);
    }
}

void tst_HttpUploadScripted::managerDestroyedDuringSlotRequest()
{
    auto *manager = new KorviHttpUploadManager;
    m_client->addExtension(manager);
    QVERIFY(KorviTest::connectClient(*m_client, configuration(), TimeoutMs));
    // The server never answers.
    const auto upload = manager->uploadFile(openBuffer("x"), u"pending.txt"_s,
                                            QMimeDatabase().mimeTypeForName(u"text/plain"_s), 1,
                                            Service);
    // The spy can be connected after uploadFile() because no slot has been answered, so the upload
    // cannot have finished yet. The test holds the upload object itself, which is why it can still
    // be used after the manager is gone.
    QSignalSpy finished(upload.get(), &KorviHttpUpload::finished);
    // Waits until the request has reached the server, recognised by the file name in its XML.
    // Otherwise the manager might be removed before anything was sent, which is another case.
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return std::any_of(m_server->stanzas.cbegin(), m_server->stanzas.cend(),
                               [](const QString &xml) { return xml.contains(u"pending.txt"_s); });
        },
        TimeoutMs));
    QVERIFY(!upload->isFinished());
    m_client->removeExtension(manager);
    // No event loop runs between the removal and this check: the upload has to finish within
    // removeExtension().
    QVERIFY(upload->isFinished());
    QCOMPARE(std::get<KorviError>(*upload->result()).description, u"The upload manager was destroyed."_s);
    QCOMPARE(finished.size(), 1);
    // The stream's end later cancels the request; nothing more is reported.
    m_client.reset();
    QCOMPARE(finished.size(), 1);
}

void tst_HttpUploadScripted::stalledPut()
{
    auto *manager = new KorviHttpUploadManager;
    m_client->addExtension(manager);
    // Checks the default before it is changed. With 30 seconds the stall would outlast TimeoutMs.
    QCOMPARE(manager->stallTimeout(), std::chrono::milliseconds(30'000));
    manager->setStallTimeout(std::chrono::milliseconds(1500));
    QVERIFY(KorviTest::connectClient(*m_client, configuration(), TimeoutMs));
    m_answer = [this](const QDomElement &request) {
        return slotAnswer(request.attribute(u"id"_s), Service, sinkUrl(u"/stall/put.bin"_s),
                          sinkUrl(u"/get/put.bin"_s));
    };
    // More than the socket buffers take: the PUT stops when the sink stops reading.
    QByteArray data(32 * 1024 * 1024, 'p');
    QElapsedTimer elapsed;
    elapsed.start();
    const auto upload = manager->uploadFile(openBuffer(data), u"put.bin"_s,
                                            QMimeDatabase().mimeTypeForName(u"text/plain"_s),
                                            data.size(), Service);
    QVERIFY(KorviTest::waitUntil([&] { return upload->isFinished(); }, TimeoutMs));
    // The time includes connecting, asking for the slot and filling the socket buffers, so the
    // bound lies far above the 1.5 seconds, yet below TimeoutMs.
    QVERIFY(elapsed.elapsed() < 15'000);
    QVERIFY2(!m_sink.take(u"stalled"_s).isEmpty(), qPrintable(m_sink.output()));
    const auto error = std::get<KorviError>(*upload->result());
    // The text gives the timeout that was set, in seconds: 1500 ms become 1.5.
    QCOMPARE(error.description, u"The upload made no progress for 1.5 seconds."_s);
    // The error also carries a type, by which a caller can tell a stall from other failures
    // without reading the text.
    QVERIFY(error.value<Korvi::TimeoutError>());
    // Fewer than the 33554432 bytes were sent, so the upload did stop in the middle of the body.
    QVERIFY(upload->bytesSent() < quint64(data.size()));
}

void tst_HttpUploadScripted::providerUploadDefaults()
{
    auto *manager = new KorviHttpUploadManager;
    m_client->addExtension(manager);
    QVERIFY(KorviTest::connectClient(*m_client, configuration(), TimeoutMs));
    QDomElement request;
    m_answer = [&](const QDomElement &received) {
        // Keeps a deep copy of the request inside the IQ, so that its attributes can be checked
        // after the answer was given.
        request = received.firstChildElement().cloneNode(true).toElement();
        return slotAnswer(received.attribute(u"id"_s), Service, sinkUrl(u"/put/default"_s),
                          sinkUrl(u"/get/default"_s));
    };
    KorviHttpFileSharingProvider provider(manager, nullptr);
    const QByteArray data = "twelve bytes";
    std::optional<KorviFileSharingProvider::UploadResult> result;
    // The callbacks refer to local variables, so the test has to wait for the result before it
    // returns. The empty metadata leaves name, type and size for the provider to fill in.
    provider.uploadFile(
        openBuffer(data), KorviFileMetadata(), [](quint64, quint64) {},
        [&](KorviFileSharingProvider::UploadResult r) { result = std::move(r); });
    QVERIFY(KorviTest::waitUntil([&] { return result.has_value(); }, TimeoutMs));
    // A random name of ten letters and digits, the general media type, the device's size.
    QVERIFY(QRegularExpression(u"^[A-Za-z0-9]{10}$"_s)
                .match(request.attribute(u"filename"_s))
                .hasMatch());
    QCOMPARE(request.attribute(u"content-type"_s), u"application/octet-stream"_s);
    QCOMPARE(request.attribute(u"size"_s), QString::number(data.size()));
    // On success the provider's result is a std::any that holds the source to share, otherwise an
    // error. The any_cast below throws if it holds a type other than KorviHttpFileSource.
    const auto *source = std::get_if<std::any>(&*result);
    QVERIFY(source);
    QCOMPARE(std::any_cast<KorviHttpFileSource>(*source).url(), QUrl(sinkUrl(u"/get/default"_s)));
    const auto put = m_sink.take(u"put"_s);
    QCOMPARE(put[u"length"].toInt(), data.size());

    // A sequential device of unknown size is refused before uploadFile() returns.
    class Sequential : public QBuffer
    {
    public:
        // This makes the buffer count as a device that is read as a stream, whose end is not known
        // beforehand. The plain buffer above was accepted with the same empty metadata.
        bool isSequential() const override { return true; }
    };
    auto sequential = std::make_unique<Sequential>();
    sequential->open(QIODevice::ReadOnly);
    std::optional<KorviFileSharingProvider::UploadResult> refused;
    provider.uploadFile(
        std::move(sequential), KorviFileMetadata(), [](quint64, quint64) {},
        [&](KorviFileSharingProvider::UploadResult r) { refused = std::move(r); });
    QVERIFY(refused);
    QCOMPARE(std::get<KorviError>(*refused).description,
             u"File size MUST be set for sequential devices."_s);
}

void tst_HttpUploadScripted::discoveryWaitIsBounded()
{
    // The server never tells its services: the request waits, as long as an IQ does at most.
    m_answerDiscovery = false;
    auto *manager = new KorviHttpUploadManager;
    m_client->addExtension(manager);
    auto config = configuration();
    // Short enough for the test, and the only limit it sets: the wait for discovery has to follow
    // this value.
    config.setIqRequestTimeout(std::chrono::milliseconds(1500));
    QVERIFY(KorviTest::connectClient(*m_client, config, TimeoutMs));
    // Connected but without an answer to discovery, the manager says neither that uploads are
    // supported nor that they are not.
    QCOMPARE(manager->support(), KorviHttpUploadManager::Support::Unknown);
    QElapsedTimer elapsed;
    elapsed.start();
    // No service is passed, so the manager depends on discovery to find one.
    const auto slot = KorviTest::resultOf(
        manager->requestSlot(u"a.txt"_s, 3, QMimeDatabase().mimeTypeForName(u"text/plain"_s)));
    // The request must not fail at once while support is still unknown, as a service could yet
    // turn up.
    QVERIFY(!slot.finished());
    QVERIFY(slot.wait(TimeoutMs));
    QVERIFY(elapsed.elapsed() < 10'000);
    QCOMPARE(std::get<KorviError>(*slot).description,
             u"Couldn't request upload slot: No service found."_s);
}

void tst_HttpUploadScripted::olderManagerTakesOnlyItsAnswers()
{
    auto *manager = new KorviUploadRequestManager;
    m_client->addExtension(manager);
    QVERIFY(KorviTest::connectClient(*m_client, configuration(), TimeoutMs));
    QList<KorviHttpUploadSlotIq> receivedSlots;
    connect(manager, &KorviUploadRequestManager::slotReceived, this,
            [&](const KorviHttpUploadSlotIq &slot) { receivedSlots.append(slot); });
    QSignalSpy failed(manager, &KorviUploadRequestManager::requestFailed);

    // Another entity answers first with the request's id: as a result, and as a request of the
    // same shape; then the service itself.
    m_answer = [this](const QDomElement &request) {
        const auto id = request.attribute(u"id"_s);
        const auto mallory = u"mallory@example.org/x"_s;
        // The four stanzas go out as one string, so the client gets them in this order. The third
        // alone is to be taken: the first two have the right id but the wrong sender, and the
        // fourth comes after the id was used up.
        return slotAnswer(id, mallory, u"https://evil.example/put"_s, u"https://evil.example/get"_s)
            + u"<iq type='set' id='%1' from='%2'><slot xmlns='urn:xmpp:http:upload:0'>"
              "<put url='https://evil.example/put'/><get url='https://evil.example/get'/></slot>"
              "</iq>"_s.arg(id, mallory)
            + slotAnswer(id, Service, sinkUrl(u"/put/real"_s), sinkUrl(u"/get/real"_s))
            // A second answer from the service itself is not taken either: the id is spent.
            + slotAnswer(id, Service, u"https://u.example/again"_s, u"https://u.example/again"_s);
    };
    const auto id = manager->requestUploadSlot(u"real.txt"_s, 10,
                                               QMimeDatabase().mimeTypeForName(u"text/plain"_s),
                                               Service);
    QVERIFY(!id.isEmpty());
    QVERIFY(KorviTest::waitUntil([&] { return !receivedSlots.isEmpty(); }, TimeoutMs));
    // The forged request gets the client's error answer.
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return std::any_of(m_server->stanzas.cbegin(), m_server->stanzas.cend(),
                               [&](const QString &xml) {
                                   // The client's own request carries the same id and is among the
                                   // stanzas too. The type tells the error answer from it, so the
                                   // XML is parsed and not just searched for the id.
                                   const auto element = KorviTest::xmlToDom(xml);
                                   return element.attribute(u"type"_s) == u"error"
                                       && element.attribute(u"id"_s) == id;
                               });
        },
        TimeoutMs));
    // Counted after the second wait, not as soon as the first slot came, so that the other stanzas
    // had time to do harm.
    QCOMPARE(receivedSlots.size(), 1);
    QCOMPARE(receivedSlots.first().id(), id);
    QCOMPARE(receivedSlots.first().getUrl(), QUrl(sinkUrl(u"/get/real"_s)));
    QCOMPARE(failed.size(), 0);
}

void tst_HttpUploadScripted::olderManagerRefusals()
{
    auto *manager = new KorviUploadRequestManager;
    m_client->addExtension(manager);
    QVERIFY(KorviTest::connectClient(*m_client, configuration(), TimeoutMs));
    QSignalSpy receivedSlots(manager, &KorviUploadRequestManager::slotReceived);
    QList<KorviHttpUploadRequestIq> failures;
    connect(manager, &KorviUploadRequestManager::requestFailed, this,
            [&](const KorviHttpUploadRequestIq &request) { failures.append(request); });
    QStringList warnings;
    // Connected before the request is made, as the warning is logged while the answer is handled.
    connect(manager, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType type, const QString &text) {
                if (type == KorviLogger::WarningMessage) {
                    warnings.append(text);
                }
            });
    const auto type = QMimeDatabase().mimeTypeForName(u"text/plain"_s);

    m_answer = [](const QDomElement &request) {
        const auto id = request.attribute(u"id"_s);
        // The file name chooses the answer, so one function serves the three requests of this
        // test. Any name but insecure.txt gets the error.
        if (request.firstChildElement().attribute(u"filename"_s) == u"insecure.txt") {
            return slotAnswer(id, Service, u"http://u.example/put"_s, u"https://u.example/get"_s);
        }
        // The error answer repeats the request and adds the service's limit. 268435456 bytes are
        // 256 MiB, and the 300000000 asked for are more than that.
        return u"<iq type='error' id='%1' from='%2'><request xmlns='urn:xmpp:http:upload:0' "
               "filename='big.bin' size='300000000'/><error type='modify'><not-acceptable "
               "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/><text "
               "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>File too large</text><file-too-large "
               "xmlns='urn:xmpp:http:upload:0'><max-file-size>268435456</max-file-size>"
               "</file-too-large></error></iq>"_s.arg(id, Service);
    };
    const auto insecureId = manager->requestUploadSlot(u"insecure.txt"_s, 1, type, Service);
    QVERIFY(!insecureId.isEmpty());
    QVERIFY(KorviTest::waitUntil([&] { return !failures.isEmpty(); }, TimeoutMs));
    QVERIFY(warnings.first().contains(u"insecure"_s));
    QCOMPARE(receivedSlots.size(), 0);
    // Refused, and the request says why.
    QCOMPARE(failures.size(), 1);
    QCOMPARE(failures.first().id(), insecureId);
    QCOMPARE(failures.first().fileName(), u"insecure.txt"_s);
    // The service sent a result, not an error. The condition and the text come from the client,
    // which turns the refused slot into a failed request.
    QCOMPARE(failures.first().error().condition(), KorviStanza::Error::NotAcceptable);
    QVERIFY(failures.first().error().text().contains(u"insecure"_s));
    // The task form refuses it too.
    const auto insecure = KorviTest::resultOf(manager->requestSlot(u"insecure.txt"_s, 1, type, Service));
    QVERIFY(insecure.wait(TimeoutMs));
    QVERIFY(std::get<KorviError>(*insecure).description.contains(u"insecure"_s));

    const auto id = manager->requestUploadSlot(u"big.bin"_s, 300'000'000, type, Service);
    // The first refusal made one failure and this one makes the second. The count would be 2 too
    // early if the task form above also emitted requestFailed, so the id is compared as well.
    QVERIFY(KorviTest::waitUntil([&] { return failures.size() == 2; }, TimeoutMs));
    QCOMPARE(failures.last().id(), id);
    QVERIFY(failures.last().error().fileTooLarge());
    QCOMPARE(failures.last().error().maxFileSize(), qint64(268435456));
}

void tst_HttpUploadScripted::olderManagerEveryRequestEnds_data()
{
    // The end column chooses what the test does. The conditions are stored as int, and the check
    // converts the received one in the same way.
    QTest::addColumn<QString>("end");
    QTest::addColumn<int>("condition");
    QTest::addColumn<QString>("text");
    QTest::newRow("no answer") << u"silence"_s << int(KorviStanza::Error::RemoteServerTimeout)
                               << u"IQ request timed out."_s;
    QTest::newRow("logged out") << u"logout"_s << int(KorviStanza::Error::RecipientUnavailable)
                                << u"IQ has been cancelled."_s;
}

// Each request gets exactly one answer signal, also without an answer.
void tst_HttpUploadScripted::olderManagerEveryRequestEnds()
{
    QFETCH(QString, end);
    QFETCH(int, condition);
    QFETCH(QString, text);
    using namespace std::chrono_literals;
    auto *manager = new KorviUploadRequestManager;
    m_client->addExtension(manager);
    auto config = configuration();
    // Applies to both rows. In the logout row the disconnection follows as soon as the request has
    // arrived, so it normally comes well before these 500 ms are over.
    config.setIqRequestTimeout(500ms);
    QVERIFY(KorviTest::connectClient(*m_client, config, TimeoutMs));
    QSignalSpy receivedSlots(manager, &KorviUploadRequestManager::slotReceived);
    QList<KorviHttpUploadRequestIq> failures;
    connect(manager, &KorviUploadRequestManager::requestFailed, this,
            [&](const KorviHttpUploadRequestIq &request) { failures.append(request); });
    QString answerLater;
    // Prepares the proper answer but returns an empty string, so the server stays silent. That
    // answerLater is no longer empty also tells the test that the request has arrived.
    m_answer = [&](const QDomElement &request) {
        answerLater = slotAnswer(request.attribute(u"id"_s), Service, sinkUrl(u"/put/late"_s),
                                 sinkUrl(u"/get/late"_s));
        return QString();
    };
    const auto id = manager->requestUploadSlot(u"late.txt"_s, 4,
                                               QMimeDatabase().mimeTypeForName(u"text/plain"_s),
                                               Service);
    QVERIFY(!id.isEmpty());
    QVERIFY(KorviTest::waitUntil([&] { return !answerLater.isEmpty(); }, TimeoutMs));
    if (end == u"logout") {
        m_client->disconnectFromServer();
    }
    QVERIFY(KorviTest::waitUntil([&] { return !failures.isEmpty(); }, TimeoutMs));
    QCOMPARE(failures.first().id(), id);
    // The failed request keeps its id, by which the application finds it, but its type is now
    // Error and it carries a condition, although no error stanza was received.
    QCOMPARE(failures.first().type(), KorviIq::Error);
    QCOMPARE(int(failures.first().error().condition()), condition);
    QCOMPARE(failures.first().error().text(), text);
    // The answer after the deadline changes nothing.
    if (end == u"silence") {
        // Sent in the silence row alone, since after the logout there is no session left to send
        // to. The id is right and the sender too: it is the deadline that makes the answer
        // worthless.
        m_server->sendToSessions(answerLater.toUtf8());
    }
    QTest::qWait(300);
    // Still a single failure and no slot: a request that has been reported as failed cannot
    // succeed afterwards.
    QCOMPARE(failures.size(), 1);
    QCOMPARE(receivedSlots.size(), 0);
}

void tst_HttpUploadScripted::olderManagerDeletedFromItsSignals_data()
{
    QTest::addColumn<QString>("signal");
    for (const auto &signal : {u"slotReceived"_s, u"requestFailed"_s, u"serviceFoundChanged"_s}) {
        QTest::newRow(qPrintable(signal)) << signal;
    }
}

// The application removes the manager (and so deletes it) from each of its signals.
void tst_HttpUploadScripted::olderManagerDeletedFromItsSignals()
{
    QFETCH(QString, signal);
    auto *manager = new KorviUploadRequestManager;
    // Becomes null when the manager is destroyed, while the raw pointer would dangle. After a
    // removal, questions about the manager have to go through this one.
    QPointer<KorviUploadRequestManager> alive(manager);
    bool removed = false;
    const auto remove = [&] {
        // The flag is set before the removal, so a signal that comes during it, or a second one
        // later, does not remove the manager again.
        if (!std::exchange(removed, true)) {
            m_client->removeExtension(manager);
        }
    };
    // All three connections are made before the manager is added, because serviceFoundChanged can
    // come while the client is still connecting.
    if (signal == u"slotReceived") {
        connect(manager, &KorviUploadRequestManager::slotReceived, this, remove);
    } else if (signal == u"requestFailed") {
        connect(manager, &KorviUploadRequestManager::requestFailed, this, remove);
    } else {
        connect(manager, &KorviUploadRequestManager::serviceFoundChanged, this, remove);
    }
    m_client->addExtension(manager);
    m_answer = [this, signal](const QDomElement &request) {
        const auto id = request.attribute(u"id"_s);
        if (signal == u"requestFailed") {
            return u"<iq type='error' id='%1' from='%2'><error type='cancel'><not-allowed "
                   "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s.arg(id, Service);
        }
        return slotAnswer(id, Service, sinkUrl(u"/put/x"_s), sinkUrl(u"/get/x"_s));
    };
    // In the serviceFoundChanged row the manager may already be deleted when this returns, so the
    // raw pointer is not used after it in that row.
    QVERIFY(KorviTest::connectClient(*m_client, configuration(), TimeoutMs));
    if (signal != u"serviceFoundChanged") {
        // Lets discovery finish first, so that the removal comes from the signal under test. The
        // check of alive keeps the condition from using a deleted manager and ends the wait early.
        // The next line then reports it.
        QVERIFY(KorviTest::waitUntil([&] { return !alive || alive->serviceFound(); }, TimeoutMs));
        QVERIFY(alive);
        // Two requests: the second answer finds the manager gone.
        const auto type = QMimeDatabase().mimeTypeForName(u"text/plain"_s);
        // Both requests are made without returning to the event loop in between, so no answer can
        // remove the manager before the second one.
        QVERIFY(!manager->requestUploadSlot(u"a.txt"_s, 1, type, Service).isEmpty());
        QVERIFY(!manager->requestUploadSlot(u"b.txt"_s, 1, type, Service).isEmpty());
    }
    QVERIFY(KorviTest::waitUntil([&] { return removed; }, TimeoutMs));
    // The removal deletes the manager at once and not by a later event, even though it is called
    // from the manager's own signal.
    QVERIFY(!alive);
    // Whatever is queued runs on nothing deleted.
    QTest::qWait(100);
}

// Runs the tests with a QCoreApplication, which gives the network code its event loop without
// needing a display. The moc output is included below because the class with Q_OBJECT is declared
// in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_HttpUploadScripted)
#include "tst_httpuploadscripted.moc"
