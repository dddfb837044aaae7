// SPDX-License-Identifier: LGPL-2.1-or-later
// Stream-initiation file transfer through ejabberd: Korvi to Korvi in-band and through the
// account's own mod_proxy65 (which names its stream host "proxy.localhost/<resource>" on
// loopback), and slixmpp to Korvi through that proxy. Korvi receives into a file, which must be
// whole when the job reports its end.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviejabberdserver.h"
#include "korvipythonpeer.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"
#include "korvitransfermanager.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Bound in milliseconds, 120 seconds, for connecting a client and for a whole transfer.
constexpr int TimeoutMs = 120'000;

} // namespace

// Qt Test runs initTestCase() once, then transfer() once for each row of transfer_data(). The rows
// share the running server and the directory; clients, jobs and the log are locals of transfer(),
// so no session carries over from one row to the next.
class tst_TransferEjabberd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void transfer_data();
    void transfer();

private:
    KorviTest::EjabberdServer m_server;
    // Holds the sent and received files of all rows and is deleted with its contents when the test
    // object is destroyed.
    QTemporaryDir m_dir;
};

// A failed check here makes Qt Test leave out the transfer rows. The proxy and both accounts are
// in place before the server starts.
void tst_TransferEjabberd::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_server.addProxy65();
    QVERIFY2(m_server.registerUser(u"alice"_s, u"secret-alice"_s), qPrintable(m_server.errorString()));
    QVERIFY2(m_server.registerUser(u"bob"_s, u"secret-bob"_s), qPrintable(m_server.errorString()));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_TransferEjabberd::transfer_data()
{
    QTest::addColumn<bool>("fromSlixmpp");
    // The method travels as an int, so the rows cast the enum: Qt Test requires the streamed value
    // to have exactly the column's type.
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("size");

    QTest::newRow("korvi to korvi, in-band")
        << false << int(KorviTransferJob::InBandMethod) << 80'000;
    // An odd size cannot be a multiple of an even block size, so the last block of this transfer
    // is a partial one.
    QTest::newRow("korvi to korvi, own proxy")
        << false << int(KorviTransferJob::SocksMethod) << 300'001;
    QTest::newRow("slixmpp to korvi, own proxy")
        << true << int(KorviTransferJob::SocksMethod) << 250'000;
}

// The receiver connects first in all rows, because both kinds of sender address the full JID that
// its session was given. The two branches then only differ in who sends and where the expected
// hash comes from.
void tst_TransferEjabberd::transfer()
{
    QFETCH(bool, fromSlixmpp);
    QFETCH(int, method);
    QFETCH(int, size);

    // Bob receives; he knows his server's proxy as Alice does.
    KorviClient receiver;
    auto *receiving = new KorviTransferManager;
    receiver.addExtension(receiving);
    receiving->setProxy(m_server.proxy65Jid());
    // In the rows between two Korvi clients both write into this log. It serves the failure
    // messages and also the check for the stream host at the end.
    QStringList log;
    bool proxyAnswered = false;
    // Connected before the client connects, so an answer that arrives during the login is noticed
    // too.
    QObject::connect(&receiver, &KorviLoggable::logMessage, &receiver,
                     [&](KorviLogger::MessageType type, const QString &text) {
                         // XML allows either quote, so both spellings are looked for. The closing
                         // quote is part of the pattern, so a sender such as
                         // proxy.localhost/<resource> does not match, only the bare domain.
                         if (type == KorviLogger::ReceivedMessage
                             && (text.contains(u"from='proxy.localhost'"_s)
                                 || text.contains(u"from=\"proxy.localhost\""_s))) {
                             proxyAnswered = true;
                         }
                         log.append(text);
                     });
    QVERIFY(KorviTest::connectClient(
        receiver, m_server.clientConfiguration(u"bob"_s, u"secret-bob"_s), TimeoutMs));
    if (method == KorviTransferJob::SocksMethod) {
        // Bob's manager asks his proxy for its address when the session starts; the offer of
        // that address is trusted once the answer is in (a failure shows in the transfer).
        (void)KorviTest::waitUntil([&] { return proxyAnswered; }, 10'000);
    }

    // The row's tag is part of the name, so a file left by an earlier row cannot be taken for this
    // one's.
    const auto path =
        m_dir.filePath(u"received-%1.bin"_s.arg(QString::fromUtf8(QTest::currentDataTag())));
    // Filled inside the finished handler and not after the wait, so data written later than the
    // signal would be missing here and fail the size check. It also stays empty if the file cannot
    // be opened.
    QByteArray inFinished;
    bool reported = false;
    KorviTransferJob *incoming = nullptr;
    QObject::connect(receiving, &KorviTransferManager::fileReceived, receiving,
                     [&](KorviTransferJob *job) {
                         incoming = job;
                         // The handler is connected before accept(), so the end is seen even if
                         // the job finishes early.
                         QObject::connect(job, &KorviTransferJob::finished, job, [&] {
                             reported = true;
                             QFile file(path);
                             if (file.open(QIODevice::ReadOnly)) {
                                 inFinished = file.readAll();
                             }
                         });
                         job->accept(path);
                     });
    // Builds the text at the time of the call from the last 4000 characters of the log, where the
    // end of the transfer stands.
    const auto details = [&] { return log.join(u'\n').right(4000).toUtf8(); };

    QString expectedHash;
    // Declared outside the branches because sender and peer must live until the wait below is
    // over. In the slixmpp row this client stays unconnected; in the others the peer is not
    // started.
    KorviClient sender;
    KorviTest::PythonPeer peer;
    // Stays null when slixmpp sends; the later checks use that to leave out the sending job.
    KorviTransferJob *outgoing = nullptr;
    if (fromSlixmpp) {
        QVERIFY(peer.start(KorviTest::dataPath(u"files/si_transfer_peer.py"_s),
                           {m_server.host(), QString::number(m_server.c2sPort()),
                            u"alice@localhost/phone"_s, u"secret-alice"_s,
                            m_server.caCertificatePath()}));
        // The command to send may only follow the peer's ready event. An empty object means that
        // the event did not come.
        QVERIFY2(!peer.waitFor(u"ready"_s).isEmpty(), qPrintable(peer.output()));
        peer.send({{u"do"_s, u"send"_s}, {u"to"_s, receiver.configuration().jid()},
                   {u"method"_s, u"socks5"_s}, {u"size"_s, size},
                   {u"proxy"_s, m_server.proxy65Jid()}});
        const auto sent = peer.waitFor(u"sent"_s, TimeoutMs);
        QVERIFY2(!sent.isEmpty(), qPrintable(peer.output() + QString::fromUtf8(details())));
        // The peer reports the hash of what it sent, so the comparison does not depend on data
        // made in this process.
        expectedHash = sent.value(u"sha256"_s).toString();
    } else {
        auto *sending = new KorviTransferManager;
        sender.addExtension(sending);
        sending->setProxy(m_server.proxy65Jid());
        sending->setProxyOnly(true);
        // Limits the sender to the row's method, so that the method compared at the end is the one
        // this row is meant to exercise.
        sending->setSupportedMethods(KorviTransferJob::Method(method));
        QObject::connect(&sender, &KorviLoggable::logMessage, &sender,
                         [&log](KorviLogger::MessageType, const QString &text) { log.append(text); });
        QVERIFY(KorviTest::connectClient(
            sender, m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s), TimeoutMs));
        const auto data = KorviTest::patternData(size);
        expectedHash = KorviTest::sha256Hex(data);
        const auto source = m_dir.filePath(u"sent.bin"_s);
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data);
        // Closing flushes QFile's buffer; sendFile() gets only the path and could otherwise find a
        // shorter file.
        file.close();
        outgoing = sending->sendFile(receiver.configuration().jid(), source);
        QVERIFY(outgoing);
    }
    // The two ends finish independently, so both are waited for. Once reported is true, incoming
    // is set as well, which makes its use below valid.
    QVERIFY2(KorviTest::waitUntil(
                 [&] {
                     return reported
                         && (!outgoing || outgoing->state() == KorviTransferJob::FinishedState);
                 },
                 TimeoutMs),
             details().constData());
    // A finished job may still have failed, so the error is checked apart from the state.
    QVERIFY2(incoming->error() == KorviTransferJob::NoError, details().constData());
    QCOMPARE(int(incoming->method()), method);
    if (outgoing) {
        QVERIFY2(outgoing->error() == KorviTransferJob::NoError, details().constData());
    }
    // The size goes first: for a truncated file it tells how much arrived, which a differing hash
    // does not.
    QCOMPARE(inFinished.size(), size);
    QCOMPARE(KorviTest::sha256Hex(inFinished), expectedHash);
    if (method == KorviTransferJob::SocksMethod) {
        // Through the proxy on loopback, named with a resource by ejabberd.
        QVERIFY2(!log.filter(u"Connected to streamhost: proxy.localhost"_s).isEmpty(),
                 details().constData());
    }
    if (fromSlixmpp) {
        peer.send({{u"do"_s, u"quit"_s}});
        peer.waitForFinished();
    }
}

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_TransferEjabberd)
#include "tst_transferejabberd.moc"
