// SPDX-License-Identifier: LGPL-2.1-or-later
// HTTP upload and file sharing throughput beside curl, in the same run, in 4 rounds among which
// the side that starts moves on, medians: (a) 16 MiB to the test Prosody's http_file_share
// component (a few MB/s here, larger files only make the row last minutes; it takes the body
// faster from a sender that waits for its "100 Continue", as curl does and Qt cannot: curl
// without "Expect" is as slow as Qt) and (b) 100 MiB to the small HTTPS sink of the tests (tests/data/files/https_sink.py),
// which reads the body in 1 MiB pieces and answers 201; HTTP/1.1 over TLS 1.3 for every side.
// Beside Korvi and curl, a bare QNetworkAccessManager PUT of the open file and of its bytes in
// memory. Korvi gets its slots for the sink from a second client of the same server that
// answers slot requests with the sink's URLs; curl and the bare PUTs go to a slot of the same
// service with its header. And the growth of the resident set while Korvi uploads 1 GiB to the
// sink.
//
// File sharing: the download and decryption of a 100 MiB encrypted share (AES-256-CBC) served by
// the sink, into a file, beside curl fetching the same cipher text (target: ratio >= 0.8); and
// the growth of the resident set while the file sharing manager shares a 1 GiB file through the
// encrypted provider to the sink (hashing, encryption and PUT at once; target < 32 MiB).
//
// Counters: "korvi_MBps", "curl_MBps" (10^6 bytes per second, wall time), "ratio" (Korvi / curl,
// of the medians), "peak_extra_MiB". Targets: ratio >= 0.8 to the sink, >= 0.9 to Prosody; less
// than 32 MiB of growth for 1 GiB.
#include "korvibenchmemory.h"
#include "korvibenchprosody.h"
#include "korviclient.h"
#include "korviclientextension.h"
#include "korviconfiguration.h"
#include "korviencryptedfilesharingprovider.h"
#include "korviencryptedfilesource.h"
#include "korviencryption_p.h"
#include "korvifilesharingmanager.h"
#include "korvihttpfilesharingprovider.h"
#include "korvihttpfilesource.h"
#include "korvihttpuploadmanager.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvitestwait.h"

#include <QCoreApplication>
#include <QDomElement>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr int TimeoutMs = 600'000;

// Answers slot requests with URLs of the sink.
class SinkSlots : public KorviClientExtension
{
public:
    bool handleStanza(const QDomElement &element) override
    {
        if (element.tagName() != u"iq" || element.attribute(u"type"_s) != u"get"
            || !KorviHttpUploadRequestIq::isHttpUploadRequestIq(element)) {
            return false;
        }
        KorviHttpUploadSlotIq slot;
        slot.setType(KorviIq::Result);
        slot.setId(element.attribute(u"id"_s));
        slot.setTo(element.attribute(u"from"_s));
        const auto path = u"/upload/%1"_s.arg(++count);
        slot.setPutUrl(QUrl(base + path));
        slot.setGetUrl(QUrl(base + path));
        slot.setPutHeaders({{u"Authorization"_s, u"Bearer sink"_s}});
        client()->send(std::move(slot));
        return true;
    }

    QString base;
    int count = 0;
};

// The encrypted provider's base in the benchmark: uploads through the upload manager to the
// sink's slot service, which the HTTP provider (taking the server's first service) cannot name.
class SinkProvider : public KorviFileSharingProvider
{
public:
    struct Handle : Upload, Download
    {
        void cancel() override { }
    };
    std::shared_ptr<Download> downloadFile(const std::any &, std::unique_ptr<QIODevice>,
                                           std::function<void(quint64, quint64)>,
                                           std::function<void(DownloadResult)> reportFinished) override
    {
        reportFinished(KorviError {u"Not here."_s, {}});
        return {};
    }
    std::shared_ptr<Upload> uploadFile(std::unique_ptr<QIODevice> data, const KorviFileMetadata &info,
                                       std::function<void(quint64, quint64)>,
                                       std::function<void(UploadResult)> reportFinished) override;

    KorviHttpUploadManager *manager = nullptr;
    QString service;
    std::shared_ptr<KorviHttpUpload> running;
};

struct Environment
{
    QTemporaryDir dir;
    KorviTest::ProsodyServer prosody;
    KorviTest::PythonPeer sink;
    QString sinkBase;
    std::unique_ptr<KorviClient> client;
    KorviHttpUploadManager *manager = nullptr;
    std::unique_ptr<KorviClient> service;
    QString serviceJid;
    KorviFileSharingManager *sharing = nullptr;
    QNetworkAccessManager network;
    // The bare uploads' own, keeping its connection between rounds as Korvi's manager does.
    QNetworkAccessManager bare;
};

Environment *environment = nullptr;

QString makeFile(const QString &name, qint64 size)
{
    const auto path = environment->dir.filePath(name);
    QFile file(path);
    if (!file.exists() || file.size() != size) {
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        const auto block = KorviBench::patternBlock(MiB);
        for (qint64 written = 0; written < size; written += MiB) {
            file.write(block.constData(), std::min(MiB, size - written));
        }
    }
    return path;
}

// Seconds for one Korvi upload of the file to the service (the first one found when empty).
double korviUpload(const QString &path, const QString &service)
{
    QElapsedTimer timer;
    timer.start();
    const auto upload = environment->manager->uploadFile(QFileInfo(path), {}, service);
    if (!KorviTest::waitUntil([&] { return upload->isFinished(); }, TimeoutMs)) {
        qFatal("The Korvi upload did not finish");
    }
    const auto result = upload->result();
    if (const auto *error = std::get_if<KorviError>(&*result)) {
        qFatal("The Korvi upload failed: %s", qPrintable(error->description));
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

// A fresh slot of the service for the file, for the sides other than Korvi.
KorviHttpUploadSlotIq freshSlot(const QString &path, const QString &service)
{
    const auto slot = KorviTest::collect(environment->manager->requestSlot(QFileInfo(path), service));
    if (!KorviTest::waitUntil([&] { return slot->has_value(); }, TimeoutMs)
        || !std::holds_alternative<KorviHttpUploadSlotIq>(**slot)) {
        qFatal("No slot for the baseline");
    }
    return std::get<KorviHttpUploadSlotIq>(**slot);
}

// Seconds for curl to PUT the file to a fresh slot of the service.
double curlUpload(const QString &path, const QString &service)
{
    const auto put = freshSlot(path, service);
    QStringList arguments {u"--silent"_s, u"--show-error"_s, u"--fail"_s, u"--output"_s,
                           u"/dev/null"_s, u"--cacert"_s, environment->prosody.caCertificatePath(),
                           u"--upload-file"_s, path};
    const auto headers = put.putHeaders();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        arguments += {u"--header"_s, it.key() + u": "_s + it.value()};
    }
    arguments.append(QString::fromUtf8(put.putUrl().toEncoded()));
    QProcess curl;
    QElapsedTimer timer;
    timer.start();
    curl.start(u"curl"_s, arguments);
    if (!curl.waitForFinished(TimeoutMs) || curl.exitCode() != 0) {
        qFatal("curl failed: %s", curl.readAllStandardError().constData());
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

std::shared_ptr<KorviFileSharingProvider::Upload>
SinkProvider::uploadFile(std::unique_ptr<QIODevice> data, const KorviFileMetadata &info,
                         std::function<void(quint64, quint64)>, std::function<void(UploadResult)> reportFinished)
{
    running = manager->uploadFile(std::move(data), *info.filename(), *info.mediaType(),
                                  qint64(*info.size()), service);
    QObject::connect(running.get(), &KorviHttpUpload::finished, running.get(),
                     [reportFinished](const KorviHttpUpload::Result &result) {
                         if (const auto *url = std::get_if<QUrl>(&result)) {
                             reportFinished(std::any(KorviHttpFileSource(*url)));
                         } else {
                             reportFinished(KorviError {u"Upload failed."_s, {}});
                         }
                     });
    return std::make_shared<Handle>();
}

// Seconds for the file sharing manager to download the share into a file.
double korviDownload(const KorviFileShare &share, const QString &target)
{
    auto file = std::make_unique<QFile>(target);
    file->open(QIODevice::WriteOnly);
    QElapsedTimer timer;
    timer.start();
    const auto download = environment->sharing->downloadFile(share, std::move(file));
    if (!KorviTest::waitUntil([&] { return download->isFinished(); }, TimeoutMs)) {
        qFatal("The Korvi download did not finish");
    }
    const auto result = download->result();
    if (const auto *error = std::get_if<KorviError>(&result)) {
        qFatal("The Korvi download failed: %s", qPrintable(error->description));
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

double curlDownload(const QUrl &url, const QString &target)
{
    QProcess curl;
    QElapsedTimer timer;
    timer.start();
    curl.start(u"curl"_s, {u"--silent"_s, u"--show-error"_s, u"--fail"_s, u"--cacert"_s,
                           environment->prosody.caCertificatePath(), u"--output"_s, target,
                           QString::fromUtf8(url.toEncoded())});
    if (!curl.waitForFinished(TimeoutMs) || curl.exitCode() != 0) {
        qFatal("curl failed: %s", curl.readAllStandardError().constData());
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

// Seconds for a bare network access manager to PUT the body (the open file, or the file's bytes
// read beforehand) to a fresh slot of the service: what an upload through Qt can reach, with a
// device and without.
double qnamUpload(const QString &path, const QString &service, QIODevice *file, const QByteArray *bytes)
{
    const auto put = freshSlot(path, service);
    QNetworkRequest request(put.putUrl());
    request.setHeader(QNetworkRequest::ContentLengthHeader, QFileInfo(path).size());
    const auto headers = put.putHeaders();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    }
    if (file) {
        file->seek(0);
    }
    QElapsedTimer timer;
    timer.start();
    auto *reply = file ? environment->bare.put(request, file) : environment->bare.put(request, *bytes);
    if (!KorviTest::waitUntil([&] { return reply->isFinished(); }, TimeoutMs)
        || reply->error() != QNetworkReply::NoError) {
        qFatal("The bare upload failed: %s", qPrintable(reply->errorString()));
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    delete reply;
    return seconds;
}

// Korvi beside curl, a bare network access manager with the open file as the body (a device, as
// Korvi's upload must give it: Qt pulls it from this thread piece by piece) and with the
// file's bytes in memory (read by Qt's HTTP thread in place: the ceiling of an upload through
// Qt). The side that starts moves on by one each round. Counters beyond those of the top: "qnam_device_MBps", "qnam_bytes_MBps", "korvi_per_qnam_device",
// "qnam_device_per_curl", "qnam_bytes_per_curl", and each side's processor time for one upload
// ("korvi_cpu_ms", "curl_cpu_ms", "qnam_device_cpu_ms", "qnam_bytes_cpu_ms": this process, all
// its threads, or curl's), which tells a sender that is the limit from one that waits. Qt's HTTP
// thread is that limit here (16 KiB TLS records, each with several event-loop wake-ups): with
// Qt's own event dispatcher in place of GLib's (QT_NO_GLIB=1, the application's choice) every Qt
// side runs faster.
void interleaved(benchmark::State &state, const QString &service)
{
    const qint64 size = state.range(0) * MiB;
    const auto path = makeFile(u"upload-%1.bin"_s.arg(state.range(0)), size);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("Cannot open the file");
    }
    const QByteArray bytes = file.readAll();
    // Each side's times and processor times (of this process, all its threads, or of curl).
    struct Side
    {
        std::function<double()> upload;
        double (*cpuSeconds)();
        std::vector<double> seconds;
        std::vector<double> cpu;
        double rate(qint64 size) const { return double(size) / KorviBench::median(seconds) / 1e6; }
    };
    std::array<Side, 4> sides {{
        {[&] { return korviUpload(path, service); }, KorviBench::processCpuSeconds, {}, {}},
        {[&] { return curlUpload(path, service); }, KorviBench::childrenCpuSeconds, {}, {}},
        {[&] { return qnamUpload(path, service, &file, nullptr); }, KorviBench::processCpuSeconds, {}, {}},
        {[&] { return qnamUpload(path, service, nullptr, &bytes); }, KorviBench::processCpuSeconds, {}, {}},
    }};
    auto &[korvi, curl, device, inMemory] = sides;
    int round = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < sides.size(); ++i) {
            auto &side = sides[(size_t(round) + i) % sides.size()];
            const double cpuBefore = side.cpuSeconds();
            side.seconds.push_back(side.upload());
            side.cpu.push_back(side.cpuSeconds() - cpuBefore);
        }
        ++round;
        state.SetIterationTime(korvi.seconds.back());
    }
    KorviBench::setRateCounters(state, size, korvi.seconds, curl.seconds, "curl_MBps");
    state.counters["qnam_device_MBps"] = device.rate(size);
    state.counters["qnam_bytes_MBps"] = inMemory.rate(size);
    state.counters["korvi_per_qnam_device"] = korvi.rate(size) / device.rate(size);
    state.counters["qnam_device_per_curl"] = device.rate(size) / curl.rate(size);
    state.counters["qnam_bytes_per_curl"] = inMemory.rate(size) / curl.rate(size);
    state.counters["korvi_cpu_ms"] = KorviBench::median(korvi.cpu) * 1e3;
    state.counters["curl_cpu_ms"] = KorviBench::median(curl.cpu) * 1e3;
    state.counters["qnam_device_cpu_ms"] = KorviBench::median(device.cpu) * 1e3;
    state.counters["qnam_bytes_cpu_ms"] = KorviBench::median(inMemory.cpu) * 1e3;
}

void uploadToProsody(benchmark::State &state)
{
    interleaved(state, environment->prosody.httpFileShareJid());
}

void uploadToSink(benchmark::State &state)
{
    interleaved(state, environment->serviceJid);
}

void memoryOfLargeUpload(benchmark::State &state)
{
    const qint64 size = state.range(0) * MiB;
    const auto path = makeFile(u"upload-%1.bin"_s.arg(state.range(0)), size);
    for (auto _ : state) {
        const KorviBench::PeakMemory peak;
        state.SetIterationTime(korviUpload(path, environment->serviceJid));
        state.counters["peak_extra_MiB"] = peak.extraMiB();
    }
}

void downloadAndDecrypt(benchmark::State &state)
{
    const qint64 size = state.range(0) * MiB;
    const auto plain = makeFile(u"upload-%1.bin"_s.arg(state.range(0)), size);
    const QByteArray key(32, 'k');
    const QByteArray iv(16, 'i');
    const auto cipherPath = environment->dir.filePath(u"cipher-%1.bin"_s.arg(state.range(0)));
    {
        Korvi::Private::Encryption::EncryptionDevice encryption(
            std::make_unique<QFile>(plain), Korvi::Cipher::Aes256CbcPkcs7, key, iv);
        encryption.open(QIODevice::ReadOnly);
        QFile out(cipherPath);
        out.open(QIODevice::WriteOnly);
        while (!encryption.atEnd()) {
            out.write(encryption.read(MiB));
        }
    }
    environment->sink.send({{u"do"_s, u"serve"_s}, {u"path"_s, u"/cipher"_s}, {u"file"_s, cipherPath}});
    // The sink reads its commands as they come; its answer is not kept (see main()).
    (void)KorviTest::waitUntil([] { return false; }, 500);
    const QUrl url(environment->sinkBase + u"/cipher"_s);
    KorviEncryptedFileSource source;
    source.setCipher(Korvi::Cipher::Aes256CbcPkcs7);
    source.setKey(key);
    source.setIv(iv);
    source.setHttpSources({KorviHttpFileSource(url)});
    KorviFileMetadata metadata;
    metadata.setSize(quint64(size));
    KorviFileShare share;
    share.setMetadata(metadata);
    share.setEncryptedSources({source});

    std::vector<double> korvi;
    std::vector<double> curl;
    const auto target = environment->dir.filePath(u"downloaded"_s);
    int round = 0;
    for (auto _ : state) {
        KorviBench::inTurn(
            round++, [&] { korvi.push_back(korviDownload(share, target)); },
            [&] { curl.push_back(curlDownload(url, target)); });
        state.SetIterationTime(korvi.back());
    }
    KorviBench::setRateCounters(state, size, korvi, curl, "curl_MBps");
}

void memoryOfLargeShare(benchmark::State &state)
{
    const qint64 size = state.range(0) * MiB;
    const auto path = makeFile(u"upload-%1.bin"_s.arg(state.range(0)), size);
    auto base = std::make_shared<SinkProvider>();
    base->manager = environment->manager;
    base->service = environment->serviceJid;
    auto encrypted = std::make_shared<KorviEncryptedFileSharingProvider>(environment->sharing, base);
    for (auto _ : state) {
        const KorviBench::PeakMemory peak;
        QElapsedTimer timer;
        timer.start();
        const auto upload = environment->sharing->uploadFile(encrypted, path);
        if (!KorviTest::waitUntil([&] { return upload->isFinished(); }, TimeoutMs)
            || !std::holds_alternative<KorviFileUpload::Uploaded>(upload->result())) {
            qFatal("Sharing the large file failed");
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        state.counters["peak_extra_MiB"] = peak.extraMiB();
    }
}

} // namespace

BENCHMARK(uploadToProsody)->ArgName("MiB")->Arg(16)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(uploadToSink)->ArgName("MiB")->Arg(100)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(memoryOfLargeUpload)->ArgName("MiB")->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(downloadAndDecrypt)->ArgName("MiB")->Arg(100)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(memoryOfLargeShare)->ArgName("MiB")->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Environment env;
    environment = &env;
    env.prosody.setLogLevel(u"info"_s);
    env.prosody.addHttpFileShare(256 * MiB);
    KorviBench::startProsody(env.prosody, {u"alice"_s, u"service"_s});
    auto ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(env.prosody.caCertificates());
    QSslConfiguration::setDefaultConfiguration(ssl);

    if (!env.sink.start(QStringLiteral(KORVI_TEST_DATA_DIR "/files/https_sink.py"),
                        {env.prosody.certificates().certificatePath(),
                         env.prosody.certificates().keyPath()})) {
        qFatal("The sink did not start");
    }
    const auto listening = env.sink.waitFor(u"listening"_s);
    if (listening.isEmpty()) {
        qFatal("The sink did not listen: %s", qPrintable(env.sink.output()));
    }
    env.sinkBase = u"https://localhost:%1"_s.arg(listening[u"port"].toInt());

    env.client = std::make_unique<KorviClient>();
    env.manager = new KorviHttpUploadManager;
    env.client->addExtension(env.manager);
    env.sharing = new KorviFileSharingManager;
    env.client->addExtension(env.sharing);
    auto http = std::make_shared<KorviHttpFileSharingProvider>(env.manager, &env.network);
    env.sharing->registerProvider<KorviHttpFileSource>(http);
    // Encrypted shares are fetched through their HTTP sources by the encrypted provider.
    auto encrypted = std::make_shared<KorviEncryptedFileSharingProvider>(env.sharing, http);
    env.sharing->registerProvider<KorviEncryptedFileSource>(encrypted);
    env.service = std::make_unique<KorviClient>(KorviClient::NoManagers);
    auto *sinkSlots = new SinkSlots;
    sinkSlots->base = env.sinkBase;
    env.service->addExtension(sinkSlots);
    if (!KorviBench::connectAs(*env.client, env.prosody, u"alice"_s, u"bench"_s)
        || !KorviBench::connectAs(*env.service, env.prosody, u"service"_s, u"slots"_s)
        || !KorviTest::waitUntil(
            [&] { return env.manager->support() == KorviHttpUploadManager::Support::Supported; },
            30'000)) {
        qFatal("The clients did not connect");
    }
    env.serviceJid = env.service->configuration().jid();
    // The sink's events are not needed; the peer keeps them all otherwise.
    QObject::connect(&env.sink.process, &QProcess::readyReadStandardOutput, &env.sink.process,
                     [&] { env.sink.events.clear(); });

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    env.client.reset();
    env.service.reset();
    return 0;
}
