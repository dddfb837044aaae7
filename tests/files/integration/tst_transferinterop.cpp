// SPDX-License-Identifier: LGPL-2.1-or-later
// Stream-initiation file transfer with slixmpp through Prosody: each way over in-band
// bytestreams and over SOCKS5 through Prosody's proxy65, also between resources outside
// Latin-1 (the stream hash is taken over UTF-8). What arrives must hash as what was sent: also
// when Korvi sends from a process that writes in bursts (of unknown size), and when it receives
// into a file, which must be whole when the job reports its end.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"
#include "korvitransfermanager.h"
#include "korviutils.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Bound in milliseconds, 120 seconds, for connecting and for the longer waits on jobs and peer
// events.
constexpr int TimeoutMs = 120'000;

} // namespace

// The server and the directory are shared by all rows of transfer() and by hostilePeer(). Each run
// starts its own slixmpp process as bob and its own Korvi client as alice, and ends the process
// with a quit command.
class tst_TransferInterop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void transfer_data();
    void transfer();
    void hostilePeer();

private:
    KorviTest::ProsodyServer m_server;
    QTemporaryDir m_dir;
};

// Runs once before the tests; if a check fails here, Qt Test runs none of them.
void tst_TransferInterop::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_server.addProxy65();
    m_server.setLogLevel(u"info"_s);
    QVERIFY2(m_server.registerUser(u"alice"_s, u"secret-alice"_s), qPrintable(m_server.errorString()));
    QVERIFY2(m_server.registerUser(u"bob"_s, u"secret-bob"_s), qPrintable(m_server.errorString()));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

// The rows cross direction and method, then vary one thing at a time: resources, sizes and Korvi's
// device. The order of the streamed values must follow the order of the columns.
void tst_TransferInterop::transfer_data()
{
    QTest::addColumn<bool>("korviSends");
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("korviResource");
    QTest::addColumn<QString>("peerResource");
    // Korvi's side: "file" (sending a path, receiving into a path), "buffer", or "process" (a
    // source that writes in bursts, of unknown size).
    QTest::addColumn<QString>("device");

    const auto latin = u"desk"_s;
    const auto peer = u"phone"_s;
    QTest::newRow("korvi to slixmpp, in-band")
        << true << u"ibb"_s << 200'000 << latin << peer << u"file"_s;
    QTest::newRow("korvi to slixmpp, proxy")
        << true << u"socks5"_s << 4'000'000 << latin << peer << u"file"_s;
    QTest::newRow("slixmpp to korvi, in-band")
        << false << u"ibb"_s << 200'000 << latin << peer << u"buffer"_s;
    QTest::newRow("slixmpp to korvi, proxy")
        << false << u"socks5"_s << 4'000'000 << latin << peer << u"buffer"_s;
    // Only proxy rows use such resources, since the SOCKS5 stream hash covers both full JIDs. The
    // omega takes two bytes in UTF-8 and the last character three, and Latin-1 has neither, so
    // ends that encode differently would ask the proxy for different streams.
    QTest::newRow("korvi to slixmpp, proxy, beyond latin-1")
        << true << u"socks5"_s << 100'000 << u"\u03a9mega-\u5ba2"_s << u"\u03a8-bob"_s
        << u"file"_s;
    QTest::newRow("slixmpp to korvi, proxy, beyond latin-1")
        << false << u"socks5"_s << 100'000 << u"\u03a9mega-\u5ba2"_s << u"\u03a8-bob"_s
        << u"buffer"_s;
    // Sizes that are no multiple of the block sizes.
    QTest::newRow("slixmpp to korvi, in-band, into a file")
        << false << u"ibb"_s << 204'803 << latin << peer << u"file"_s;
    QTest::newRow("slixmpp to korvi, proxy, into a file")
        << false << u"socks5"_s << 201'611 << latin << peer << u"file"_s;
    // 150'001 divided by 3 leaves a remainder of 1, so the last burst is one byte longer than the
    // other two.
    QTest::newRow("korvi to slixmpp, in-band, from a process")
        << true << u"ibb"_s << 150'001 << latin << peer << u"process"_s;
    QTest::newRow("korvi to slixmpp, proxy, from a process")
        << true << u"socks5"_s << 1'500'001 << latin << peer << u"process"_s;
}

// The peer starts first, as its full JID is the address Korvi sends to. The method is set through
// the peer in both directions: it is told what to receive with or what to send with, while Korvi's
// manager keeps its supported methods unrestricted.
void tst_TransferInterop::transfer()
{
    QFETCH(bool, korviSends);
    QFETCH(QString, method);
    QFETCH(int, size);
    QFETCH(QString, korviResource);
    QFETCH(QString, peerResource);
    QFETCH(QString, device);

    KorviTest::PythonPeer peer;
    QVERIFY(peer.start(KorviTest::dataPath(u"files/si_transfer_peer.py"_s),
                       {m_server.host(), QString::number(m_server.c2sPort()),
                        u"bob@localhost/"_s + peerResource, u"secret-bob"_s,
                        m_server.caCertificatePath()}));
    const auto ready = peer.waitFor(u"ready"_s);
    QVERIFY2(!ready.isEmpty(), qPrintable(peer.output()));
    // The address comes from the peer's own report of its session, not from the JID that was asked
    // for.
    const auto peerJid = ready.value(u"jid"_s).toString();

    KorviClient client;
    auto *manager = new KorviTransferManager;
    client.addExtension(manager);
    // Set in all rows, the in-band ones included, so the manager's setup does not differ between
    // the methods.
    manager->setProxy(m_server.proxy65Jid());
    manager->setProxyOnly(true);
    QStringList log;
    QObject::connect(&client, &KorviLoggable::logMessage, &client,
                     [&log](KorviLogger::MessageType, const QString &text) { log.append(text); });
    auto configuration = m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s);
    configuration.setResource(korviResource);
    QVERIFY(KorviTest::connectClient(client, configuration, TimeoutMs));
    // Makes sure that the session really has the requested resource; otherwise the rows beyond
    // Latin-1 could pass with a plain one.
    QCOMPARE(KorviUtils::jidToResource(client.configuration().jid()), korviResource);

    // Lives outside the lambda because failure() returns a pointer into it. The pointer is valid
    // until the next call replaces the bytes.
    QByteArray details;
    const auto failure = [&] {
        details = (peer.output().right(3000) + u"\n--\n"_s + log.join(u'\n').right(3000)).toUtf8();
        return details.constData();
    };
    const auto data = KorviTest::patternData(size);
    if (korviSends) {
        peer.send({{u"do"_s, u"receive"_s}, {u"method"_s, method}});
        // The offer must not go out before the peer has confirmed that it is prepared to receive.
        QVERIFY(!peer.waitFor(u"armed"_s).isEmpty());
        const auto path = m_dir.filePath(u"sent.bin"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data);
        // Flushes the data to disk before the shell or the job opens the file by its path.
        file.close();
        // Declared in this scope so that the device outlives the waits below, during which the job
        // reads from it.
        QProcess source;
        KorviTransferJob *job = nullptr;
        if (device == u"process") {
            // Three bursts with pauses in which the process has nothing to read.
            const auto third = QString::number(size / 3);
            // The path follows the script and so becomes $0, which spares quoting it inside the
            // script. tail -c +N counts from 1, hence the + 1 in both offsets. A single arg() call
            // fills all the places marked %1.
            source.start(u"sh"_s, {u"-c"_s,
                                   u"head -c %1 \"$0\"; sleep 0.5; tail -c +$((%1 + 1)) \"$0\" | "
                                   "head -c %1; sleep 0.5; tail -c +$((2 * %1 + 1)) \"$0\""_s.arg(
                                       third),
                                   path});
            QVERIFY(source.waitForStarted());
            // Only the name is set. A process is a sequential device whose length is unknown in
            // advance, so the offer is expected to carry size 0.
            KorviTransferFileInfo info;
            info.setName(u"sent.bin"_s);
            job = manager->sendFile(peerJid, &source, info);
        } else {
            job = manager->sendFile(peerJid, path);
        }
        QVERIFY(job);
        const auto offer = peer.waitFor(u"offer"_s, TimeoutMs);
        QCOMPARE(offer.value(u"name"_s).toString(), u"sent.bin"_s);
        // toInt() also gives 0 for a missing value, so an offer without a size passes for the
        // process rows.
        QCOMPARE(offer.value(u"size"_s).toInt(), device == u"process" ? 0 : size);
        const auto received = peer.waitFor(u"received"_s, TimeoutMs);
        // The job's state and error go in front of the logs, to show how far Korvi's side had come
        // when the peer reported nothing.
        QVERIFY2(!received.isEmpty(),
                 (u"job state %1 error %2\n"_s.arg(int(job->state())).arg(int(job->error()))
                  + QString::fromUtf8(failure()))
                     .toUtf8()
                     .constData());
        QCOMPARE(received.value(u"size"_s).toInt(), size);
        QCOMPARE(received.value(u"sha256"_s).toString(), KorviTest::sha256Hex(data));
        // The peer's report tells only about its own end; Korvi's job reaches its final state
        // separately and is waited for here.
        QVERIFY2(KorviTest::waitUntil(
                     [job] { return job->state() == KorviTransferJob::FinishedState; }, TimeoutMs),
                 failure());
        QCOMPARE(job->error(), KorviTransferJob::NoError);
        QCOMPARE(int(job->method()), int(method == u"ibb" ? KorviTransferJob::InBandMethod
                                                         : KorviTransferJob::SocksMethod));
    } else {
        // Takes the data in the buffer rows and stays empty in the file rows.
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        const auto path = m_dir.filePath(u"received.bin"_s);
        // What the file holds when the job reports its end.
        QByteArray inFinished;
        // Set after job, since the handler that sets it is connected to that job.
        bool reported = false;
        KorviTransferJob *job = nullptr;
        QList<qint64> progress;
        QObject::connect(manager, &KorviTransferManager::fileReceived, manager,
                         [&](KorviTransferJob *offered) {
                             job = offered;
                             // Both connections are made before accept() starts the transfer, so
                             // neither early progress nor an early end is missed.
                             QObject::connect(job, &KorviTransferJob::progress, job,
                                              [&progress](qint64 done, qint64) {
                                                  progress.append(done);
                                              });
                             QObject::connect(job, &KorviTransferJob::finished, job, [&] {
                                 reported = true;
                                 QFile file(path);
                                 // Reading here, inside the signal, is what tests that the file is
                                 // whole at that moment. If it cannot be opened, the result stays
                                 // empty and the size check fails.
                                 if (file.open(QIODevice::ReadOnly)) {
                                     inFinished = file.readAll();
                                 }
                             });
                             if (device == u"file") {
                                 job->accept(path);
                             } else {
                                 job->accept(&sink);
                             }
                         });
        peer.send({{u"do"_s, u"send"_s}, {u"to"_s, client.configuration().jid()},
                   {u"method"_s, method}, {u"size"_s, size}, {u"proxy"_s, m_server.proxy65Jid()}});
        // The event carries the hash of the data the peer sent, used below as the expected value.
        const auto sent = peer.waitFor(u"sent"_s, TimeoutMs);
        QVERIFY2(!sent.isEmpty(), failure());
        // The offer must have reached the handler by now; the lines below use the job without a
        // further test.
        QVERIFY(job);
        QVERIFY2(KorviTest::waitUntil([&reported] { return reported; }, TimeoutMs), failure());
        QVERIFY2(job->error() == KorviTransferJob::NoError, failure());
        const auto received = device == u"file" ? inFinished : sink.data();
        QCOMPARE(received.size(), size);
        QCOMPARE(KorviTest::sha256Hex(received), sent.value(u"sha256"_s).toString());
        // The send command gives no file name, so this one comes from the peer's offer.
        QCOMPARE(job->fileName(), u"data.bin"_s);
        QVERIFY(!progress.isEmpty());
        // The last report must be the full byte count, so progress that stops short of the end
        // fails even when the data is right.
        QCOMPARE(progress.last(), size);
    }
    peer.send({{u"do"_s, u"quit"_s}});
    peer.waitForFinished();
}

// A contact that sends raw IQs: in-band data before the user's consent, a path as the file name,
// and stream hosts aimed at this host's loopback or at port 0.
void tst_TransferInterop::hostilePeer()
{
    KorviTest::PythonPeer peer;
    QVERIFY(peer.start(KorviTest::dataPath(u"files/si_transfer_peer.py"_s),
                       {m_server.host(), QString::number(m_server.c2sPort()),
                        u"bob@localhost/hostile"_s, u"secret-bob"_s, m_server.caCertificatePath()}));
    QVERIFY2(!peer.waitFor(u"ready"_s).isEmpty(), qPrintable(peer.output()));

    KorviClient client;
    // No proxy and no choice of method is set, so the manager meets these requests with its
    // defaults.
    auto *manager = new KorviTransferManager;
    client.addExtension(manager);
    QStringList log;
    QObject::connect(&client, &KorviLoggable::logMessage, &client,
                     [&log](KorviLogger::MessageType, const QString &text) { log.append(text); });
    QVERIFY(KorviTest::connectClient(
        client, m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s), TimeoutMs));
    // The raw IQs need the full JID: the server answers an IQ to a bare JID itself and does not
    // pass it to the client.
    const auto ownJid = client.configuration().jid();
    // Set by each incoming offer and put back to null before the second one, so that the wait
    // there cannot be satisfied by the first job.
    KorviTransferJob *job = nullptr;
    QObject::connect(manager, &KorviTransferManager::fileReceived, manager,
                     [&job](KorviTransferJob *offered) { job = offered; });

    // All three values are filled in by one arg() call, so a percent sign inside the payload is
    // not taken for a placeholder.
    const auto iq = [&](const QString &id, const QString &payload) {
        peer.send({{u"do"_s, u"iq"_s},
                   {u"xml"_s, u"<iq xmlns='jabber:client' type='set' to='%1' id='%2'>%3</iq>"_s.arg(
                                 ownJid, id, payload)}});
    };
    // Picks the reply by its id, not by arrival. The reply to offer1 is read last, after those to
    // open and data, because the offer stays unanswered until the job is aborted.
    const auto reply = [&](const QString &id) {
        return peer.take(u"reply"_s, TimeoutMs,
                         [&id](const QJsonObject &event) { return event[u"id"].toString() == id; });
    };
    // Only the IQ id, the stream id and the offered methods vary. The name with its parent
    // directories and the size of 10 are the same in both offers.
    const auto offer = [&](const QString &id, const QString &sid, const QString &options) {
        iq(id, u"<si xmlns='http://jabber.org/protocol/si' id='%1' "
               "profile='http://jabber.org/protocol/si/profile/file-transfer'>"
               "<file xmlns='http://jabber.org/protocol/si/profile/file-transfer' "
               "name='../../etc/x' size='10'/><feature xmlns='http://jabber.org/protocol/feature-neg'>"
               "<x xmlns='jabber:x:data' type='form'><field var='stream-method' type='list-single'>"
               "%2</field></x></feature></si>"_s.arg(sid, options));
    };
    const auto option = u"<option><value>%1</value></option>"_s;
    // In-band data before the user accepted.
    offer(u"offer1"_s, u"h1"_s, option.arg(u"http://jabber.org/protocol/ibb"_s));
    QVERIFY(KorviTest::waitUntil([&job] { return job != nullptr; }, TimeoutMs));
    // Of the offered path ../../etc/x only the last part may remain as the file name.
    QCOMPARE(job->fileName(), u"x"_s);
    // The stream id belongs to a pending offer, yet accept() has not been called, so opening the
    // stream must be refused.
    iq(u"open"_s, u"<open xmlns='http://jabber.org/protocol/ibb' sid='h1' block-size='4096'/>"_s);
    QCOMPARE(reply(u"open"_s)[u"condition"].toString(), u"not-acceptable"_s);
    // The payload is valid base64 and the sequence starts at 0, so the refusal comes from there
    // being no open stream h1.
    iq(u"data"_s, u"<data xmlns='http://jabber.org/protocol/ibb' sid='h1' seq='0'>AAAA</data>"_s);
    QCOMPARE(reply(u"data"_s)[u"condition"].toString(), u"item-not-found"_s);
    // Aborting before accepting declines the offer, and only this sends the reply to offer1.
    job->abort();
    QCOMPARE(reply(u"offer1"_s)[u"condition"].toString(), u"forbidden"_s);

    // Stream hosts aimed at this host.
    job = nullptr;
    // In-band is listed first, but the job is expected to settle on SOCKS5, which the stream hosts
    // below need.
    offer(u"offer2"_s, u"h2"_s,
          option.arg(u"http://jabber.org/protocol/ibb"_s)
              + option.arg(u"http://jabber.org/protocol/bytestreams"_s));
    QVERIFY(KorviTest::waitUntil([&job] { return job != nullptr; }, TimeoutMs));
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    job->accept(&sink);
    QCOMPARE(reply(u"offer2"_s)[u"type"].toString(), u"result"_s);
    QCOMPARE(job->method(), KorviTransferJob::SocksMethod);

    // Each host has one reason to be left out. The first is a loopback address with the port of
    // the running server; the second has an address from the documentation range, so its port 0 is
    // what rules it out.
    iq(u"hosts"_s,
       u"<query xmlns='http://jabber.org/protocol/bytestreams' sid='h2'>"
       "<streamhost jid='bob@localhost/hostile' host='127.0.0.1' port='%1'/>"
       "<streamhost jid='bob@localhost/hostile' host='192.0.2.5' port='0'/></query>"_s.arg(
           m_server.c2sPort()));
    const auto refused = reply(u"hosts"_s);
    // In SOCKS5 bytestreams this condition tells the sender that none of its hosts could be used.
    QCOMPARE(refused[u"condition"].toString(), u"item-not-found"_s);
    QVERIFY(KorviTest::waitUntil(
        [job] { return job->state() == KorviTransferJob::FinishedState; }, TimeoutMs));
    QCOMPARE(job->error(), KorviTransferJob::ProtocolError);
    // Two skipped hosts and no attempt to connect show that both were ruled out beforehand, not
    // tried without success.
    QCOMPARE(log.filter(u"Skipping streamhost"_s).size(), 2);
    QVERIFY(log.filter(u"Connecting to streamhost"_s).isEmpty());
    QVERIFY(sink.data().isEmpty());
    peer.send({{u"do"_s, u"quit"_s}});
    peer.waitForFinished();
}

QTEST_GUILESS_MAIN(tst_TransferInterop)
#include "tst_transferinterop.moc"
