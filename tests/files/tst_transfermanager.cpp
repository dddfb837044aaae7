// SPDX-License-Identifier: LGPL-2.1-or-later
// The transfer manager and its jobs without a server: what the manager writes for offers,
// answers and in-band data, how it answers a peer's requests, and what a hostile peer's IQs do.
#include "korvibytestreamiq.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvilogrecorder.h"
#include "korvisentlog.h"
#include "korvisocks.h"
#include "korvitestsupport.h"
#include "korvitransferjob_p.h"
#include "korvitransfermanager.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using KorviTest::SentLog;
using KorviTest::xmlToDom;

namespace {

// Both addresses carry a resource; sendFile() gives no job for an address without one. Where a
// SOCKS5 destination name is computed, the sender comes before the receiver, so the outgoing tests
// hash OwnJid first and PeerJid second.
const auto OwnJid = u"me@example.org/desk"_s;
const auto PeerJid = u"peer@example.net/phone"_s;
// The two namespaces have a double role: they are the option values of the stream-method field in
// an offer or answer, and the namespace of the elements that later open and carry the stream.
const auto IbbNs = u"http://jabber.org/protocol/ibb"_s;
const auto BytestreamsNs = u"http://jabber.org/protocol/bytestreams"_s;

// Each method becomes one option of the form, in list order. The file attributes go into the
// element as written, so a test can leave out the size or add a hash. The default announces 10
// bytes, the size incomingOffer() expects back from the job.
QString offerXml(const QString &id, const QString &sid, const QStringList &methods,
                 const QString &fileAttributes = u"name='a.txt' size='10'"_s)
{
    QString options;
    for (const auto &method : methods) {
        options += u"<option><value>%1</value></option>"_s.arg(method);
    }
    // All six values go in through one arg() call, which replaces the markers in a single pass. A
    // percent sign inside a value, such as the file attributes, is therefore not taken for a
    // further marker.
    return u"<iq type='set' from='%1' to='%2' id='%3'>"
           "<si xmlns='http://jabber.org/protocol/si' id='%4' "
           "profile='http://jabber.org/protocol/si/profile/file-transfer'>"
           "<file xmlns='http://jabber.org/protocol/si/profile/file-transfer' %5/>"
           "<feature xmlns='http://jabber.org/protocol/feature-neg'>"
           "<x xmlns='jabber:x:data' type='form'><field var='stream-method' type='list-single'>"
           "%6</field></x></feature></si></iq>"_s.arg(PeerJid, OwnJid, id, sid, fileAttributes,
                                                     options);
}

// The peer's answer to an outgoing offer: it takes the method.
QString methodChoice(const QDomElement &offer, const QString &method)
{
    // An IQ answer is matched to its request by id, so the id is copied from the offer at hand.
    // The submitted form holds one value instead of the options, the method the peer settled on.
    return u"<iq type='result' from='%1' id='%2'><si xmlns='http://jabber.org/protocol/si'>"
           "<feature xmlns='http://jabber.org/protocol/feature-neg'><x xmlns='jabber:x:data' "
           "type='submit'><field var='stream-method'><value>%3</value></field></x></feature>"
           "</si></iq>"_s.arg(PeerJid, offer.attribute(u"id"_s), method);
}

// Reads the first child of the error element, so the condition has to stand before any text
// element. Without an error the chain runs on null elements and gives an empty string, so a
// comparison fails instead of crashing.
QString errorCondition(const QDomElement &iq)
{
    const auto error = iq.firstChildElement(u"error"_s);
    return error.firstChildElement().tagName();
}

// A missing layer yields a null element, whose children are null too, so a stanza without the form
// gives an empty list. The form's order is kept, and comparing the lists therefore checks it as
// well.
QStringList optionValues(const QDomElement &iq)
{
    QStringList values;
    auto field = iq.firstChildElement(u"si"_s)
                     .firstChildElement(u"feature"_s)
                     .firstChildElement(u"x"_s)
                     .firstChildElement(u"field"_s);
    for (auto option = field.firstChildElement(u"option"_s); !option.isNull();
         option = option.nextSiblingElement(u"option"_s)) {
        values.append(option.firstChildElement(u"value"_s).text());
    }
    return values;
}

// A device that takes no write, as a full disk does.
class FailingDevice : public QIODevice
{
public:
    // Opened for writing here, because accept() refuses a device that cannot be written to. The
    // job has to start normally, so that the failure comes with the first block and not with the
    // acceptance.
    FailingDevice() { open(QIODevice::WriteOnly); }

protected:
    // The base class requires a definition; since the device is opened for writing alone,
    // QIODevice::read() fails before it gets here.
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64) override
    {
        setErrorString(u"No space left on device"_s);
        return -1;
    }
};

// A loopback port whose accept queue is full: a further connect stays pending, unanswered.
class CloggedListener
{
public:
    // Binds a listener that nobody accepts from, then connects to it until one attempt hangs. If a
    // system call fails, or all eight attempts connect, m_clogged stays false and port() reports
    // 0.
    CloggedListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed structure leaves the port at 0, which asks the kernel for a free one;
        // getsockname() below reads back which one it gave.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The order matters: listen() needs the bound address, and the port is known once bind()
        // has chosen it. The backlog of 0 asks for the smallest accept queue, so a few connections
        // fill it.
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(m_fd, 0) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            return;
        }
        m_port = ntohs(address.sin_port);
        // Fill the queue until a connect no longer completes.
        for (int i = 0; i < 8; ++i) {
            // The sockets, the pending one included, are kept in m_fillers, so that none of them
            // hangs up while a test relies on the full queue.
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, m_port);
            // A loopback connect normally completes at once, so 300 ms without completion is taken
            // to mean that the queue is full.
            const bool connected = socket->waitForConnected(300);
            m_fillers.push_back(std::move(socket));
            if (!connected) {
                m_clogged = true;
                return;
            }
        }
    }
    // The descriptor closes before the fillers, since members are destroyed after the destructor's
    // body. If socket() failed, m_fd is -1 and close() merely returns an error.
    ~CloggedListener() { ::close(m_fd); }

    // Zero means that the queue could not be filled; a caller has to check for it and skip, as
    // connecting to the port would then prove nothing about a pending connection.
    quint16 port() const { return m_clogged ? m_port : 0; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    bool m_clogged = false;
    std::vector<std::unique_ptr<QTcpSocket>> m_fillers;
};

// Deletes a job or the manager (as an application does, through the client) from a signal, at
// its nth emission.
class Deleter : public QObject
{
    Q_OBJECT

public:
    // These are guarded pointers, so they turn null when the object goes, whoever deletes it. The
    // test reads them afterwards to learn whether the deletion took place.
    QPointer<KorviTransferJob> job;
    QPointer<KorviTransferManager> manager;
    KorviClient *client = nullptr;
    bool deleteManager = false;
    // Counts down to the emission that deletes. With 3, the first call leaves 2, the second leaves
    // 1, and the third reaches 0 and acts.
    int remaining = 1;
    bool fired = false;

public Q_SLOTS:
    // Runs inside the emission it is connected to, so the sender is destroyed while its own code
    // is still on the call stack. The code after the emit must then touch no member, which is what
    // deletedFromItsSignals() exercises.
    void fire()
    {
        if (fired || --remaining > 0) {
            return;
        }
        // Set before the deletion, so that a signal emitted while the object is being torn down
        // cannot start a second one.
        fired = true;
        if (deleteManager) {
            // The client holds the manager, so the removal goes through it; deleting the manager
            // directly would leave the client with a stale extension.
            client->removeExtension(manager);
        } else {
            delete job.data();
        }
    }
};

} // namespace

// Qt Test calls init() and cleanup() around every row of every test, so each row gets a new
// client, manager and log. A slot ending in _data supplies the rows for the test of the same name.
// The helpers play the peer: they feed stanzas to the manager and take its output from the log, in
// the order it was written.
class tst_TransferManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void features();
    void offerNeedsFullJid();
    void offerForm_data();
    void offerForm();
    void incomingOffer_data();
    void incomingOffer();
    void offerWithoutListener();
    void acceptAndAbort();
    void acceptIntoMissingFile();
    void fileNameIsOneComponent();
    void outgoingInBand();
    void outgoingInBandErrors_data();
    void outgoingInBandErrors();
    void incomingInBandNeedsConsent();
    void incomingInBandBlocks();
    void incomingInBandSizes_data();
    void incomingInBandSizes();
    void proxyOnlyWithoutProxy();
    void receivedFileIsComplete_data();
    void receivedFileIsComplete();
    void outgoingInBandSizes_data();
    void outgoingInBandSizes();
    void outgoingFromProcess();
    void repeatedStreamId();
    void streamHostOffer();
    void peerGaveUpOnStreamHosts_data();
    void peerGaveUpOnStreamHosts();
    void offeredStreamHosts_data();
    void offeredStreamHosts();
    void offeredStreamHostsAreBounded();
    void proxyConnectionTimesOut();
    void receiverWritesIntoOneWayStream();
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();
    void streamHostsForOtherStream();
    void ownServerConnections();
    void streamHash();
    void abortTwice();
    void senderWaitsForReceiversEnd_data();
    void senderWaitsForReceiversEnd();
    void silentPeer_data();
    void silentPeer();
    void receivedIntoPath_data();
    void receivedIntoPath();
    void devicesClosedDuringTransfer_data();
    void devicesClosedDuringTransfer();

private:
    // The job of an incoming offer, not yet accepted; null when the manager offered none.
    KorviTransferJob *offeredJob(const QString &id, const QString &sid, const QStringList &methods,
                                 const QString &fileAttributes = u"name='a.txt' size='10'"_s);
    // An incoming offer accepted into a buffer; the answer is taken from the log.
    KorviTransferJob *acceptedOffer(const QString &sid, const QString &method,
                                    const QString &fileAttributes = u"name='a.txt' size='10'"_s);
    // An outgoing offer of the data, whose offer is taken from the log.
    KorviTransferJob *offerData(const QByteArray &data, const KorviTransferFileInfo &info = {});
    // The peer's answer to an outgoing offer: it takes the method.
    void chooseMethod(const QDomElement &offer, const QString &method);
    // An outgoing offer of "abc" through the configured proxy "proxy.example.org" only, which
    // names its stream hosts (`hostsXml`) when asked; the stream-host offer to the peer is in
    // m_offer.
    KorviTransferJob *offerThroughProxy(const QString &hostsXml);
    // Acknowledges the in-band IQs of an outgoing job until its close: the payloads sent.
    QByteArray acknowledgeInBand(KorviTransferJob *job, QDomElement request);
    // An outgoing SOCKS5 offer of the data whose receiver (returned) connected to the own server
    // and was named in the answer: the job is transferring. Null when this host has no address
    // to offer.
    std::unique_ptr<KorviSocksClient> sendToOwnServer(KorviTransferJob *&job, const QByteArray &data,
                                                      const KorviTransferFileInfo &info);
    // An in-band block of the peer's stream `sid`, answered: the answer's type or condition.
    QString receiveBlock(const QString &sid, int sequence, const QByteArray &payload);
    // Requires that the manager claims the stanza. A failed check returns from this helper alone:
    // it is recorded, but the calling test runs on. Stanzas that the manager may leave unclaimed
    // go to handleStanza() directly instead.
    void receive(const QString &xml) { QVERIFY(m_manager->handleStanza(xmlToDom(xml))); }

    std::unique_ptr<KorviClient> m_client;
    // A plain pointer to an object the client holds: it is valid until the client goes or the
    // extension is removed. The test that removes it sets this to null.
    KorviTransferManager *m_manager = nullptr;
    // Built on the client, so cleanup() drops it before the client.
    std::unique_ptr<SentLog> m_log;
    QBuffer m_sink;
    // QBuffer::setBuffer() keeps a pointer to the array and copies nothing, so the bytes have to
    // live as long as m_source reads them; a local array in offerData() would be gone on return.
    QByteArray m_sourceData;
    QBuffer m_source;
    // Holds the last request the peer has to answer: first the file offer from offerData(), and
    // after offerThroughProxy() the stream-host offer. A test that still needs the earlier one
    // must copy it.
    QDomElement m_offer;
};

// Builds a client with this one manager, so that the log shows nothing from others. The own
// address is set before any offer, as it becomes part of the SOCKS5 destination hash.
void tst_TransferManager::init()
{
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_client->setLogger(nullptr);
    m_client->configuration().setJid(OwnJid);
    m_manager = new KorviTransferManager;
    QVERIFY(m_client->addExtension(m_manager));
    m_log = std::make_unique<SentLog>(*m_client);
    // QBuffer refuses setData() while it is open, so this relies on cleanup() having closed the
    // sink. Otherwise the bytes of the previous row would remain.
    m_sink.setData(QByteArray());
    m_sink.open(QIODevice::ReadWrite);
}

// The client goes before the devices close, and the jobs go with its manager. In the other order a
// job still running at the end of a test would see its source or sink close under it.
void tst_TransferManager::cleanup()
{
    m_log.reset();
    m_client.reset();
    m_sink.close();
    m_source.close();
    m_offer = {};
}

// The manager emits fileReceived while it handles the stanza, so the pointer is set by the time
// receive() returns. The connection also matters in itself: without a listener the manager refuses
// the offer, as offerWithoutListener() shows.
KorviTransferJob *tst_TransferManager::offeredJob(const QString &id, const QString &sid,
                                                  const QStringList &methods,
                                                  const QString &fileAttributes)
{
    KorviTransferJob *job = nullptr;
    auto connection = connect(m_manager, &KorviTransferManager::fileReceived, this,
                              [&job](KorviTransferJob *offered) { job = offered; });
    receive(offerXml(id, sid, methods, fileAttributes));
    // The lambda refers to a local variable. If it stayed connected, the next offer in the same
    // test would write through a dead reference.
    disconnect(connection);
    return job;
}

// The answer to the offer is discarded, so the next take() gives the reaction to whatever the test
// sends next. Jobs accepted this way within one test share m_sink.
KorviTransferJob *tst_TransferManager::acceptedOffer(const QString &sid, const QString &method,
                                                     const QString &fileAttributes)
{
    auto *job = offeredJob(u"offer-"_s + sid, sid, {method}, fileAttributes);
    if (job) {
        job->accept(&m_sink);
        m_log->takeAll();
    }
    return job;
}

// Works while m_source is closed, because setBuffer() is ignored on an open buffer; in practice
// that allows one call per test. The stream id is fixed to sid-1, which the peer's stanzas and the
// hashes repeat.
KorviTransferJob *tst_TransferManager::offerData(const QByteArray &data,
                                                 const KorviTransferFileInfo &info)
{
    m_sourceData = data;
    m_source.setBuffer(&m_sourceData);
    m_source.open(QIODevice::ReadOnly);
    auto *job = m_manager->sendFile(PeerJid, &m_source, info, u"sid-1"_s);
    m_offer = m_log->take();
    return job;
}

// When this returns, the job has left the offer state. For in-band the log then holds the open
// request, for SOCKS5 the stream-host offer or, with a proxy set, first the query to the proxy.
void tst_TransferManager::chooseMethod(const QDomElement &offer, const QString &method)
{
    receive(methodChoice(offer, method));
}

// The whole list is compared, so an additional, missing or reordered feature fails as well.
void tst_TransferManager::features()
{
    QCOMPARE(m_manager->discoveryFeatures(),
             (QList<QString> {IbbNs, BytestreamsNs, u"http://jabber.org/protocol/si"_s,
                              u"http://jabber.org/protocol/si/profile/file-transfer"_s}));
}

// The refusal is a null return with nothing written, so a caller has to check the pointer before
// connecting to the job.
void tst_TransferManager::offerNeedsFullJid()
{
    QBuffer data;
    data.open(QIODevice::ReadOnly);
    QVERIFY(!m_manager->sendFile(u"peer@example.net"_s, &data, {}));
    QVERIFY(m_log->sent.isEmpty());
}

void tst_TransferManager::offerForm_data()
{
    QTest::addColumn<KorviTransferJob::Methods>("methods");
    QTest::addColumn<QStringList>("options");
    // The expected list fixes the order too: the in-band option stands before SOCKS5.
    QTest::newRow("both") << KorviTransferJob::Methods(KorviTransferJob::AnyMethod)
                          << QStringList {IbbNs, BytestreamsNs};
    QTest::newRow("socks5") << KorviTransferJob::Methods(KorviTransferJob::SocksMethod)
                            << QStringList {BytestreamsNs};
    QTest::newRow("in-band") << KorviTransferJob::Methods(KorviTransferJob::InBandMethod)
                             << QStringList {IbbNs};
}

// Uses the overload that takes a path. That one fills in the name, the size and the MD5 digest
// from the file itself, whereas a job given a device announces what the caller put into the file
// information.
void tst_TransferManager::offerForm()
{
    QFETCH(KorviTransferJob::Methods, methods);
    QFETCH(QStringList, options);
    m_manager->setSupportedMethods(methods);
    QTemporaryDir dir;
    const auto path = dir.filePath(u"notes.txt"_s);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("0123456789");
    // Closing writes out QFile's buffer. Without it the job might find an empty file, and the
    // announced size and hash would not match the ten bytes.
    file.close();

    QSignalSpy started(m_manager, &KorviTransferManager::jobStarted);
    auto *job = m_manager->sendFile(PeerJid, path, u"some notes"_s);
    QVERIFY(job);
    // For an outgoing job the signal comes from within sendFile(), so a slot sees the job before
    // the caller has its pointer.
    QCOMPARE(started.size(), 1);
    // The job stays in this state until the peer answers the offer; starting a job does not mean
    // that a stream exists.
    QCOMPARE(job->state(), KorviTransferJob::OfferState);
    const auto iq = m_log->take();
    QCOMPARE(iq.attribute(u"type"_s), u"set"_s);
    QCOMPARE(iq.attribute(u"to"_s), PeerJid);
    const auto si = iq.firstChildElement(u"si"_s);
    // No stream id was passed, so the manager made one up; the offer has to carry the same id that
    // the job reports.
    QCOMPARE(si.attribute(u"id"_s), job->sid());
    const auto fileElement = si.firstChildElement(u"file"_s);
    QCOMPARE(fileElement.attribute(u"name"_s), u"notes.txt"_s);
    QCOMPARE(fileElement.attribute(u"size"_s), u"10"_s);
    QCOMPARE(fileElement.attribute(u"hash"_s),
             QString::fromLatin1(
                 QCryptographicHash::hash("0123456789", QCryptographicHash::Md5).toHex()));
    QCOMPARE(fileElement.firstChildElement(u"desc"_s).text(), u"some notes"_s);
    QCOMPARE(optionValues(iq), options);
    QCOMPARE(job->localFileUrl(), QUrl::fromLocalFile(path));
}

void tst_TransferManager::incomingOffer_data()
{
    QTest::addColumn<KorviTransferJob::Methods>("supported");
    QTest::addColumn<QStringList>("offered");
    // The method the job should end up with. NoMethod means that no job appears and the offer is
    // refused.
    QTest::addColumn<int>("method");
    // SOCKS5 wins when both sides know both methods, even though the peer lists in-band first.
    QTest::newRow("both offered") << KorviTransferJob::Methods(KorviTransferJob::AnyMethod)
                                  << QStringList {IbbNs, BytestreamsNs}
                                  << int(KorviTransferJob::SocksMethod);
    QTest::newRow("in-band only") << KorviTransferJob::Methods(KorviTransferJob::AnyMethod)
                                  << QStringList {IbbNs} << int(KorviTransferJob::InBandMethod);
    QTest::newRow("in-band not supported")
        << KorviTransferJob::Methods(KorviTransferJob::SocksMethod) << QStringList {IbbNs}
        << int(KorviTransferJob::NoMethod);
    QTest::newRow("unknown method") << KorviTransferJob::Methods(KorviTransferJob::AnyMethod)
                                    << QStringList {u"urn:other"_s}
                                    << int(KorviTransferJob::NoMethod);
}

// The method is settled when the offer arrives, before the user decides: the greatest common
// choice of what the peer offers and what the manager supports, with SOCKS5 preferred.
void tst_TransferManager::incomingOffer()
{
    QFETCH(KorviTransferJob::Methods, supported);
    QFETCH(QStringList, offered);
    QFETCH(int, method);
    m_manager->setSupportedMethods(supported);
    QSignalSpy received(m_manager, &KorviTransferManager::fileReceived);
    receive(offerXml(u"o1"_s, u"s1"_s, offered));
    // Without a common method the application hears nothing of the offer. The peer gets
    // bad-request together with the numeric code 400, under the id of its own request.
    if (method == KorviTransferJob::NoMethod) {
        QCOMPARE(received.size(), 0);
        const auto reply = m_log->take();
        QCOMPARE(reply.attribute(u"type"_s), u"error"_s);
        QCOMPARE(reply.attribute(u"id"_s), u"o1"_s);
        QCOMPARE(errorCondition(reply), u"bad-request"_s);
        QCOMPARE(reply.firstChildElement(u"error"_s).attribute(u"code"_s), u"400"_s);
        return;
    }
    QCOMPARE(received.size(), 1);
    auto *job = received.first().first().value<KorviTransferJob *>();
    // Already readable in the offer state, so an application can look at the method before it
    // accepts.
    QCOMPARE(int(job->method()), method);
    QCOMPARE(job->direction(), KorviTransferJob::IncomingDirection);
    QCOMPARE(job->state(), KorviTransferJob::OfferState);
    QCOMPARE(job->jid(), PeerJid);
    QCOMPARE(job->sid(), u"s1"_s);
    QCOMPARE(job->fileSize(), 10);
    // Nothing is answered before the user decides.
    QVERIFY(m_log->sent.isEmpty());
}

// With nothing connected to fileReceived nobody could ever accept, so the manager refuses at once
// instead of leaving the peer waiting. The job made for the offer is gone again without a turn of
// the event loop.
void tst_TransferManager::offerWithoutListener()
{
    receive(offerXml(u"o1"_s, u"s1"_s, {IbbNs}));
    const auto reply = m_log->take();
    QCOMPARE(errorCondition(reply), u"forbidden"_s);
    QCOMPARE(reply.firstChildElement(u"error"_s).attribute(u"code"_s), u"403"_s);
    QVERIFY(m_manager->findChildren<KorviTransferJob *>().isEmpty());
}

// Follows two offers side by side, one accepted and one refused, and then a third that is accepted
// with an unusable device. The stream ids differ, since an unfinished job's id may not be offered
// again.
void tst_TransferManager::acceptAndAbort()
{
    QList<KorviTransferJob *> jobs;
    connect(m_manager, &KorviTransferManager::fileReceived, this,
            [&jobs](KorviTransferJob *job) { jobs.append(job); });
    QSignalSpy started(m_manager, &KorviTransferManager::jobStarted);
    receive(offerXml(u"o1"_s, u"s1"_s, {IbbNs, BytestreamsNs}));
    receive(offerXml(u"o2"_s, u"s2"_s, {IbbNs}));
    QCOMPARE(jobs.size(), 2);

    jobs[0]->accept(&m_sink);
    const auto answer = m_log->take();
    QCOMPARE(answer.attribute(u"type"_s), u"result"_s);
    QCOMPARE(answer.attribute(u"id"_s), u"o1"_s);
    const auto form = answer.firstChildElement(u"si"_s)
                          .firstChildElement(u"feature"_s)
                          .firstChildElement(u"x"_s);
    QCOMPARE(form.attribute(u"type"_s), u"submit"_s);
    QCOMPARE(form.firstChildElement(u"field"_s).attribute(u"var"_s), u"stream-method"_s);
    // The peer listed both methods, and the answer names the one the manager picked.
    QCOMPARE(form.firstChildElement(u"field"_s).firstChildElement(u"value"_s).text(),
             BytestreamsNs);
    // Two offers have come in, yet the signal fired once: an incoming job counts as started when
    // it is accepted, not when it is offered.
    QCOMPARE(started.size(), 1);
    QCOMPARE(jobs[0]->state(), KorviTransferJob::StartState);

    QSignalSpy finished(jobs[1], &KorviTransferJob::finished);
    QSignalSpy managerFinished(m_manager, &KorviTransferManager::jobFinished);
    // Aborting a job that was not accepted is the way to decline: it sends the error answer that
    // the open offer still needs.
    jobs[1]->abort();
    // QSignalSpy::wait() looks for an emission during the wait, so this also shows that finished
    // comes from the event loop and not from inside abort(). A caller may still connect to it
    // after the call.
    QVERIFY(finished.wait());
    const auto refusal = m_log->take();
    QCOMPARE(refusal.attribute(u"type"_s), u"error"_s);
    QCOMPARE(refusal.attribute(u"id"_s), u"o2"_s);
    QCOMPARE(errorCondition(refusal), u"forbidden"_s);
    QCOMPARE(refusal.firstChildElement(u"error"_s).attribute(u"code"_s), u"403"_s);
    QCOMPARE(jobs[1]->error(), KorviTransferJob::AbortError);
    QCOMPARE(managerFinished.size(), 1);

    // A read-only device is no sink.
    KorviTransferJob *third = nullptr;
    connect(m_manager, &KorviTransferManager::fileReceived, this,
            [&third](KorviTransferJob *job) { third = job; });
    receive(offerXml(u"o3"_s, u"s3"_s, {IbbNs}));
    QBuffer readOnly;
    readOnly.open(QIODevice::ReadOnly);
    third->accept(&readOnly);
    // The peer sees the same answer as for a refusal by the user, and the job's error is set
    // before the event loop runs.
    QCOMPARE(errorCondition(m_log->take()), u"forbidden"_s);
    QCOMPARE(third->error(), KorviTransferJob::AbortError);
}

// The path overload has to open a file first. When that fails, the job cannot go on, so the offer
// is answered with a refusal and the job ends as aborted.
void tst_TransferManager::acceptIntoMissingFile()
{
    auto *job = offeredJob(u"o1"_s, u"s1"_s, {IbbNs});
    KorviTest::LogRecorder log(m_manager);
    // The name error belongs to both a getter and a signal; qOverload picks the signal by its
    // argument type.
    QSignalSpy errors(job, qOverload<KorviTransferJob::Error>(&KorviTransferJob::error));
    job->accept(u"/nonexistent-directory/file"_s);
    QVERIFY(errors.wait());
    QCOMPARE(errors.first().first().value<KorviTransferJob::Error>(),
             KorviTransferJob::AbortError);
    QCOMPARE(log.warnings, QStringList {u"Could not write to /nonexistent-directory/file"_s});
    QCOMPARE(errorCondition(m_log->take()), u"forbidden"_s);
    // accept() after the end does nothing.
    job->accept(&m_sink);
    QCOMPARE(job->state(), KorviTransferJob::FinishedState);
}

// Of ../../etc/x just the part after the last slash remains, so an application that joins the name
// to a download folder stays in that folder.
void tst_TransferManager::fileNameIsOneComponent()
{
    auto *job = acceptedOffer(u"s1"_s, IbbNs, u"name='../../etc/x' size='1'"_s);
    QVERIFY(job);
    QCOMPARE(job->fileName(), u"x"_s);
}

// Plays the whole in-band exchange by hand: the open, three blocks and the close, each sent after
// the previous request was acknowledged. At no point is more than one request waiting for its
// answer.
void tst_TransferManager::outgoingInBand()
{
    QByteArray data(10000, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i) {
        data[i] = char(i * 7);
    }
    KorviTransferFileInfo info;
    info.setName(u"data.bin"_s);
    info.setSize(data.size());
    auto *job = offerData(data, info);
    QSignalSpy progress(job, &KorviTransferJob::progress);
    QSignalSpy finished(job, &KorviTransferJob::finished);

    chooseMethod(m_offer, IbbNs);
    QCOMPARE(job->method(), KorviTransferJob::InBandMethod);
    QCOMPARE(job->state(), KorviTransferJob::StartState);
    // Choosing the method makes the job ask for a stream at once; data follows when the peer has
    // accepted the open.
    auto request = m_log->take();
    auto open = request.firstChildElement(u"open"_s);
    QCOMPARE(open.namespaceURI(), IbbNs);
    QCOMPARE(open.attribute(u"sid"_s), u"sid-1"_s);
    QCOMPARE(open.attribute(u"block-size"_s), u"4096"_s);

    QByteArray sent;
    // 10000 bytes in blocks of 4096 make two full blocks and a rest of 1808.
    const QList<int> sizes {4096, 4096, 1808};
    for (int sequence = 0; sequence < sizes.size(); ++sequence) {
        // The first round acknowledges the open and brings block 0; each later round acknowledges
        // a block and brings the next. The sequence number starts at 0 and counts blocks, not
        // bytes.
        receive(u"<iq type='result' from='%1' id='%2'/>"_s.arg(PeerJid,
                                                               request.attribute(u"id"_s)));
        request = m_log->take();
        const auto block = request.firstChildElement(u"data"_s);
        QCOMPARE(block.attribute(u"seq"_s), QString::number(sequence));
        const auto payload = QByteArray::fromBase64(block.text().toLatin1());
        QCOMPARE(payload.size(), sizes[sequence]);
        sent += payload;
        QCOMPARE(job->state(), KorviTransferJob::TransferState);
    }
    QCOMPARE(sent, data);
    // The last block is not acknowledged yet, and progress already reports all 10000 bytes. It
    // counts what was handed over, one signal per block, not what the peer has confirmed.
    QCOMPARE(progress.size(), 3);
    QCOMPARE(progress.last().first().toLongLong(), 10000);

    // This acknowledges the last block, and the job answers with the close.
    receive(u"<iq type='result' from='%1' id='%2'/>"_s.arg(PeerJid, request.attribute(u"id"_s)));
    const auto close = m_log->take();
    QCOMPARE(close.firstChildElement(u"close"_s).attribute(u"sid"_s), u"sid-1"_s);
    // Done without waiting for the close's answer.
    QVERIFY(finished.wait());
    QCOMPARE(job->error(), KorviTransferJob::NoError);
    // A finished job reports no speed, whatever it reached while it ran.
    QCOMPARE(job->speed(), 0);
    // An answer from someone else with the same id changes nothing.
    QVERIFY(!m_manager->handleStanza(xmlToDom(
        u"<iq type='result' from='other@example.net/x' id='%1'/>"_s.arg(close.attribute(u"id"_s)))));
}

void tst_TransferManager::outgoingInBandErrors_data()
{
    // How many requests the peer accepts before it sends the error: with 0 the open is refused,
    // with 1 the open succeeds and the first data block is refused.
    QTest::addColumn<int>("answered");
    QTest::newRow("open refused") << 0;
    QTest::newRow("data refused") << 1;
}

void tst_TransferManager::outgoingInBandErrors()
{
    QFETCH(int, answered);
    // 5000 bytes need two blocks, of 4096 and 904 bytes. When the first is refused, there is still
    // data left that must not be sent.
    auto *job = offerData(QByteArray(5000, 'x'));
    chooseMethod(m_offer, IbbNs);
    auto request = m_log->take();
    for (int i = 0; i < answered; ++i) {
        receive(u"<iq type='result' from='%1' id='%2'/>"_s.arg(PeerJid,
                                                               request.attribute(u"id"_s)));
        request = m_log->take();
    }
    QSignalSpy finished(job, &KorviTransferJob::finished);
    // The error carries the request's payload back, as servers and clients often do.
    receive(u"<iq type='error' from='%1' id='%2'><open xmlns='%3' sid='sid-1' block-size='4096'/>"
            "<error type='cancel'><not-acceptable "
            "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s.arg(
                PeerJid, request.attribute(u"id"_s), IbbNs));
    // The stream is closed towards the peer even if its open was refused. The returned open
    // element must not be mistaken for a request by the peer to open a stream; the IQ type
    // decides.
    QCOMPARE(m_log->take().firstChildElement(u"close"_s).attribute(u"sid"_s), u"sid-1"_s);
    QVERIFY(finished.wait());
    QCOMPARE(job->error(), KorviTransferJob::ProtocolError);
}

// Shows the two conditions an in-band stream needs: the user has accepted the job, and the sender
// is the one who offered it.
void tst_TransferManager::incomingInBandNeedsConsent()
{
    auto *job = offeredJob(u"o1"_s, u"s1"_s, {IbbNs});
    QVERIFY(job);
    // Before the user's decision: no stream, and its data goes nowhere.
    receive(u"<iq type='set' from='%1' id='open1'><open xmlns='%2' sid='s1' block-size='4096'/>"
            "</iq>"_s.arg(PeerJid, IbbNs));
    // The two refusals differ. An open for a known but undecided offer is not-acceptable, while
    // data without an open stream is item-not-found. Neither ends the job, which the user may
    // still accept.
    QCOMPARE(errorCondition(m_log->take()), u"not-acceptable"_s);
    receive(u"<iq type='set' from='%1' id='d1'><data xmlns='%2' sid='s1' seq='0'>AAAA</data>"
            "</iq>"_s.arg(PeerJid, IbbNs));
    QCOMPARE(errorCondition(m_log->take()), u"item-not-found"_s);
    QCOMPARE(job->state(), KorviTransferJob::OfferState);

    // Another sender cannot open the peer's stream.
    job->accept(&m_sink);
    m_log->takeAll();
    receive(u"<iq type='set' from='mallory@example.net/x' id='open2'><open xmlns='%1' sid='s1' "
            "block-size='4096'/></iq>"_s.arg(IbbNs));
    // Jobs are looked up by sender and stream id together, so for another sender this stream does
    // not exist. The real peer can still open it, as the job remains in its start state.
    QCOMPARE(errorCondition(m_log->take()), u"item-not-found"_s);
    QCOMPARE(job->state(), KorviTransferJob::StartState);
    QVERIFY(m_sink.data().isEmpty());
}

// Goes through block size negotiation, the sequence check and the close, for a file whose size was
// announced as 0. That stands for an unknown size: eight bytes arrive and the job still ends
// without an error.
void tst_TransferManager::incomingInBandBlocks()
{
    auto *job = acceptedOffer(u"s1"_s, IbbNs, u"name='a' size='0'"_s);
    QVERIFY(job);
    // One byte above the limit of 4096. The refusal leaves the job in place, so the peer can ask
    // again with a smaller block size, as the next request does.
    receive(u"<iq type='set' from='%1' id='open0'><open xmlns='%2' sid='s1' block-size='4097'/>"
            "</iq>"_s.arg(PeerJid, IbbNs));
    QCOMPARE(errorCondition(m_log->take()), u"resource-constraint"_s);
    receive(u"<iq type='set' from='%1' id='open1'><open xmlns='%2' sid='s1' block-size='4096'/>"
            "</iq>"_s.arg(PeerJid, IbbNs));
    QCOMPARE(m_log->take().attribute(u"type"_s), u"result"_s);
    QCOMPARE(job->state(), KorviTransferJob::TransferState);

    // Sends a block with any sequence number, so that the test can repeat one, and returns the
    // manager's answer.
    const auto data = [&](int sequence, const QByteArray &payload) {
        receive(u"<iq type='set' from='%1' id='d%2'><data xmlns='%3' sid='s1' seq='%2'>%4</data>"
                "</iq>"_s.arg(PeerJid, QString::number(sequence), IbbNs,
                              QString::fromLatin1(payload.toBase64())));
        return m_log->take();
    };
    QCOMPARE(data(0, "ab").attribute(u"type"_s), u"result"_s);
    QCOMPARE(data(1, "cd").attribute(u"type"_s), u"result"_s);
    QCOMPARE(data(2, "ef").attribute(u"type"_s), u"result"_s);
    // Number 3 is expected after 0, 1 and 2, so a repeated 1 is refused. The refusal neither ends
    // the stream nor moves the counter, and its payload is not written a second time: the next
    // block is accepted as 3.
    QCOMPARE(errorCondition(data(1, "cd")), u"unexpected-request"_s);
    QCOMPARE(data(3, "gh").attribute(u"type"_s), u"result"_s);
    QCOMPARE(m_sink.data(), "abcdefgh");

    QSignalSpy finished(job, &KorviTransferJob::finished);
    receive(u"<iq type='set' from='%1' id='c1'><close xmlns='%2' sid='s1'/></iq>"_s.arg(PeerJid,
                                                                                        IbbNs));
    // The close is answered before the job reports its end.
    QCOMPARE(m_log->take().attribute(u"type"_s), u"result"_s);
    QVERIFY(finished.wait());
    QCOMPARE(job->error(), KorviTransferJob::NoError);
    QCOMPARE(m_sink.data(), "abcdefgh");
}

void tst_TransferManager::incomingInBandSizes_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArrayList>("blocks");
    // What the last block gets back: result, or the condition of the error.
    QTest::addColumn<QString>("lastAnswer");
    QTest::addColumn<bool>("close");
    QTest::addColumn<int>("error");

    const auto md5 = [](const QByteArray &data) {
        return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
    };
    // Each of the two blocks has three bytes, which matches the size of 6, and the hash is that of
    // the joined bytes.
    QTest::newRow("complete") << u"size='6' hash='%1'"_s.arg(md5("abcdef"))
                              << QByteArrayList {"abc", "def"} << u"result"_s << true
                              << int(KorviTransferJob::NoError);
    // Both blocks are accepted, as a file that is one byte short can be recognised only when the
    // peer closes the stream.
    QTest::newRow("short") << u"size='7'"_s << QByteArrayList {"abc", "def"} << u"result"_s
                           << true << int(KorviTransferJob::FileCorruptError);
    // The size is right and one letter of the hashed text differs, so the digest alone decides.
    QTest::newRow("hash differs") << u"size='6' hash='%1'"_s.arg(md5("abcdeg"))
                                  << QByteArrayList {"abc", "def"} << u"result"_s << true
                                  << int(KorviTransferJob::FileCorruptError);
    // More than announced ends the job at once, before the close.
    QTest::newRow("more than announced")
        << u"size='4'"_s << QByteArrayList {"abc", "def"} << u"not-acceptable"_s << false
        << int(KorviTransferJob::FileCorruptError);
    // The stream is opened with a block size of 16, so 17 bytes are one too many. The size of 0
    // switches off the check against the announced size and leaves just this limit.
    QTest::newRow("block above the block size")
        << u"size='0'"_s << QByteArrayList {QByteArray(17, 'x')} << u"not-acceptable"_s << false
        << int(KorviTransferJob::ProtocolError);
}

// Feeds the blocks in order and closes the stream where the row asks for it. The rows without a
// close have to end through the offending block itself.
void tst_TransferManager::incomingInBandSizes()
{
    QFETCH(QString, file);
    QFETCH(QByteArrayList, blocks);
    QFETCH(QString, lastAnswer);
    QFETCH(bool, close);
    QFETCH(int, error);
    auto *job = acceptedOffer(u"s1"_s, IbbNs, u"name='a' "_s + file);
    QVERIFY(job);
    receive(u"<iq type='set' from='%1' id='open1'><open xmlns='%2' sid='s1' block-size='16'/>"
            "</iq>"_s.arg(PeerJid, IbbNs));
    m_log->takeAll();
    QSignalSpy finished(job, &KorviTransferJob::finished);
    QString answer;
    for (int i = 0; i < blocks.size(); ++i) {
        receive(u"<iq type='set' from='%1' id='d%2'><data xmlns='%3' sid='s1' seq='%2'>%4</data>"
                "</iq>"_s.arg(PeerJid, QString::number(i), IbbNs,
                              QString::fromLatin1(blocks[i].toBase64())));
        const auto reply = m_log->take();
        // Reduces an answer to one word, so that a row can name either outcome.
        answer = reply.attribute(u"type"_s) == u"result" ? u"result"_s : errorCondition(reply);
    }
    QCOMPARE(answer, lastAnswer);
    if (close) {
        receive(u"<iq type='set' from='%1' id='c1'><close xmlns='%2' sid='s1'/></iq>"_s.arg(
            PeerJid, IbbNs));
    }
    QVERIFY(finished.wait());
    QCOMPARE(int(job->error()), error);
    // The good rows write 6 bytes. The bound also shows that the block of 17 was refused as a
    // whole and not written first.
    QVERIFY(m_sink.data().size() <= 6);
}

// The proxy-only setting forbids offering the own server, and no proxy is configured, so there is
// no stream host to name. The job ends instead of sending the peer an empty offer.
void tst_TransferManager::proxyOnlyWithoutProxy()
{
    m_manager->setProxyOnly(true);
    auto *job = offerData("abc");
    KorviTest::LogRecorder log(m_manager);
    QSignalSpy finished(job, &KorviTransferJob::finished);
    chooseMethod(m_offer, BytestreamsNs);
    QVERIFY(finished.wait());
    QCOMPARE(job->error(), KorviTransferJob::ProtocolError);
    QCOMPARE(log.warnings, QStringList {u"Could not determine local stream hosts"_s});
    QVERIFY(m_log->sent.isEmpty());
}

// Takes an outgoing SOCKS5 job up to the point where the peer has its stream-host offer. The proxy
// settings remain on the manager, and so does the address it learned; some tests delete the job at
// once and need no more than that.
KorviTransferJob *tst_TransferManager::offerThroughProxy(const QString &hostsXml)
{
    m_manager->setProxy(u"proxy.example.org"_s);
    // Keeps the own server out of the offer, so that the hosts in it are the proxy's alone and do
    // not depend on the network of the machine.
    m_manager->setProxyOnly(true);
    auto *job = offerData("abc");
    chooseMethod(m_offer, BytestreamsNs);
    const auto query = m_log->take();
    // QCOMPARE returns without a value when it fails, which does not compile in a function that
    // returns a pointer. The lambda gives it a void function to leave; a failure is recorded and
    // the helper goes on.
    [&] {
        QCOMPARE(query.attribute(u"to"_s), u"proxy.example.org"_s);
        QCOMPARE(query.attribute(u"type"_s), u"get"_s);
    }();
    receive(u"<iq type='result' from='proxy.example.org' id='%1'><query xmlns='%2'>%3</query>"
            "</iq>"_s.arg(query.attribute(u"id"_s), BytestreamsNs, hostsXml));
    // From here on m_offer is the request to which the peer answers with the host it used.
    m_offer = m_log->take();
    return job;
}

// Answers each request and collects its payload until the close appears, which is left unanswered.
// The open has no data element, so it adds nothing to the result.
QByteArray tst_TransferManager::acknowledgeInBand(KorviTransferJob *job, QDomElement request)
{
    // Acknowledging can bring the job to its end, after which the application may delete it; the
    // guard tells that apart from a job that is merely waiting for its source.
    QPointer guard(job);
    QByteArray sent;
    while (!request.isNull() && request.firstChildElement(u"close"_s).isNull()) {
        sent += QByteArray::fromBase64(request.firstChildElement(u"data"_s).text().toLatin1());
        receive(u"<iq type='result' from='%1' id='%2'/>"_s.arg(PeerJid,
                                                               request.attribute(u"id"_s)));
        // A sequential source may send its next block later.
        if (!QTest::qWaitFor([this, &guard] { return !m_log->sent.isEmpty() || !guard
                                                   || guard->state()
                                                       == KorviTransferJob::FinishedState; },
                             10000)) {
            // Nothing came for ten seconds from a job that has not ended. Returning what was
            // collected lets the caller's comparison fail, where another round would hang.
            return sent;
        }
        // An empty log here means that the job ended or is gone without sending a close; the null
        // element ends the loop.
        request = m_log->sent.isEmpty() ? QDomElement() : m_log->take();
    }
    return sent;
}

void tst_TransferManager::receivedFileIsComplete_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArrayList>("blocks");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<int>("error");

    // 4096, 4096 and 1808 bytes, 10000 together.
    const QByteArrayList blocks {QByteArray(4096, 'a'), QByteArray(4096, 'b'),
                                 QByteArray(1808, 'c')};
    QTest::newRow("into a file") << u"file"_s << blocks
                                 << QStringList {u"result"_s, u"result"_s, u"result"_s}
                                 << int(KorviTransferJob::NoError);
    // The file takes the blocks into its buffer; the flush at the end fails.
    QTest::newRow("into a full disk") << u"/dev/full"_s << blocks
                                      << QStringList {u"result"_s, u"result"_s, u"result"_s}
                                      << int(KorviTransferJob::FileAccessError);
    // The first block already ends the job here, so there is one answer and no second block.
    QTest::newRow("into a device that takes no write")
        << u"failing"_s << blocks << QStringList {u"resource-constraint"_s}
        << int(KorviTransferJob::FileAccessError);
}

// Checks the receiving end with three kinds of target. What counts is the view from a slot of
// finished: by then the data must be on disk, or the error must be set.
void tst_TransferManager::receivedFileIsComplete()
{
    QFETCH(QString, target);
    QFETCH(QByteArrayList, blocks);
    QFETCH(QStringList, answers);
    QFETCH(int, error);
    const auto data = blocks.join();
    QTemporaryDir dir;
    // The full-disk row names a device node of the system and uses it as it is; the temporary
    // folder serves the plain file. For the failing device the path is not used.
    const auto path = target == u"file" ? dir.filePath(u"received.bin"_s) : target;
    auto *job = offeredJob(u"o1"_s, u"s1"_s, {IbbNs},
                           u"name='received.bin' size='%1'"_s.arg(data.size()));
    QVERIFY(job);
    FailingDevice failing;
    if (target == u"failing") {
        job->accept(&failing);
    } else {
        job->accept(path);
    }
    m_log->takeAll();
    // What the application sees in its slot: the whole file on disk, or an error.
    QByteArray onDisk;
    // Minus one means that the slot has not run yet, so that the wait below can tell this from
    // NoError.
    int reported = -1;
    // The file is read inside the slot. If the job emitted the signal before flushing, the content
    // seen here would be short even though it became complete a moment later.
    connect(job, &KorviTransferJob::finished, this, [&] {
        reported = job->error();
        QFile file(path);
        if (target == u"file" && file.open(QIODevice::ReadOnly)) {
            onDisk = file.readAll();
        }
    });
    receive(u"<iq type='set' from='%1' id='open'><open xmlns='%2' sid='s1' block-size='4096'/>"
            "</iq>"_s.arg(PeerJid, IbbNs));
    QCOMPARE(m_log->take().attribute(u"type"_s), u"result"_s);
    QStringList received;
    // Stops as soon as the job leaves the transfer state, so the number of answers also shows at
    // which block it gave up.
    for (int i = 0; i < blocks.size() && job->state() == KorviTransferJob::TransferState; ++i) {
        receive(u"<iq type='set' from='%1' id='d%2'><data xmlns='%3' sid='s1' seq='%2'>%4</data>"
                "</iq>"_s.arg(PeerJid, QString::number(i), IbbNs,
                              QString::fromLatin1(blocks[i].toBase64())));
        const auto reply = m_log->take();
        received.append(reply.attribute(u"type"_s) == u"result" ? u"result"_s
                                                                 : errorCondition(reply));
    }
    QCOMPARE(received, answers);
    // A job that has already failed has no stream left to close.
    if (job->state() != KorviTransferJob::FinishedState) {
        receive(u"<iq type='set' from='%1' id='c'><close xmlns='%2' sid='s1'/></iq>"_s.arg(PeerJid,
                                                                                          IbbNs));
    }
    QTRY_VERIFY(reported >= 0);
    QCOMPARE(reported, error);
    if (target == u"file") {
        QCOMPARE(onDisk.size(), data.size());
        QVERIFY(onDisk == data);
    }
}

void tst_TransferManager::outgoingInBandSizes_data()
{
    QTest::addColumn<int>("available");
    QTest::addColumn<int>("announced");
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("error");
    QTest::newRow("as announced") << 10000 << 10000 << 10000 << int(KorviTransferJob::NoError);
    // The announced size is a promise to the peer, so the job stops after 5000 bytes, a block of
    // 4096 and one of 904, and this counts as success.
    QTest::newRow("file grew") << 10000 << 5000 << 5000 << int(KorviTransferJob::NoError);
    // The source ends 5000 bytes early. What there is has been sent, but the job reports that its
    // file fell short.
    QTest::newRow("file shrank") << 5000 << 10000 << 5000
                                 << int(KorviTransferJob::FileAccessError);
    // No block is sent at all, and the job fails because ten bytes were announced.
    QTest::newRow("empty source") << 0 << 10 << 0 << int(KorviTransferJob::FileAccessError);
    // With no size to hold to, the source is read to its end: 4096, 4096 and 808 bytes.
    QTest::newRow("unknown size") << 9000 << 0 << 9000 << int(KorviTransferJob::NoError);
}

// Compares how many bytes the receiver got with how the sender judges its own job, for a source
// that is longer or shorter than announced.
void tst_TransferManager::outgoingInBandSizes()
{
    QFETCH(int, available);
    QFETCH(int, announced);
    QFETCH(int, sent);
    QFETCH(int, error);
    KorviTransferFileInfo info;
    info.setSize(announced);
    auto *job = offerData(QByteArray(available, 'x'), info);
    QSignalSpy finished(job, &KorviTransferJob::finished);
    chooseMethod(m_offer, IbbNs);
    QCOMPARE(acknowledgeInBand(job, m_log->take()).size(), sent);
    QVERIFY(finished.wait());
    QCOMPARE(int(job->error()), error);
}

void tst_TransferManager::outgoingFromProcess()
{
    // A source that writes in bursts: between them it has nothing to read, but has not ended.
    QProcess source;
    // Three bursts with pauses of 0.4 seconds. If the job took an empty read for the end of the
    // source, it would close after the first three letters.
    source.start(u"sh"_s, {u"-c"_s, u"printf abc; sleep 0.4; printf def; sleep 0.4; printf ghi"_s});
    QVERIFY(source.waitForStarted());
    auto *job = m_manager->sendFile(PeerJid, &source, {}, u"sid-1"_s);
    QVERIFY(job);
    QSignalSpy finished(job, &KorviTransferJob::finished);
    chooseMethod(m_log->take(), IbbNs);
    // The helper waits for each late block, so the pauses are bridged there, and the joined
    // payload has to be complete whatever the block boundaries were.
    QCOMPARE(acknowledgeInBand(job, m_log->take()), "abcdefghi");
    QVERIFY(finished.wait());
    QCOMPARE(job->error(), KorviTransferJob::NoError);
    // Collects the child process; a QProcess destroyed while its program still runs kills it.
    source.waitForFinished();
}

// A stream id has to lead to exactly one live job, since the peer's stanzas carry nothing else but
// the sender to find it by.
void tst_TransferManager::repeatedStreamId()
{
    auto *first = acceptedOffer(u"s1"_s, IbbNs);
    QVERIFY(first);
    // An unfinished job's stream id is not given twice.
    QSignalSpy offers(m_manager, &KorviTransferManager::fileReceived);
    // The IQ id is new and just the stream id repeats, so the refusal rests on the stream id.
    receive(offerXml(u"again"_s, u"s1"_s, {IbbNs}));
    QCOMPARE(errorCondition(m_log->take()), u"resource-constraint"_s);
    QVERIFY(offers.isEmpty());
    QSignalSpy finished(first, &KorviTransferJob::finished);
    first->abort();
    QVERIFY(finished.wait());

    // Once it has finished, the id may come again, and the new job gets its stream.
    auto *second = acceptedOffer(u"s1"_s, IbbNs);
    QVERIFY(second);
    // The finished job is still there as an object. The open that follows must therefore pass over
    // it and reach the new job with the same id.
    QVERIFY(second != first);
    receive(u"<iq type='set' from='%1' id='open'><open xmlns='%2' sid='s1' block-size='4096'/>"
            "</iq>"_s.arg(PeerJid, IbbNs));
    QCOMPARE(m_log->take().attribute(u"type"_s), u"result"_s);
    QCOMPARE(second->state(), KorviTransferJob::TransferState);
    QCOMPARE(first->state(), KorviTransferJob::FinishedState);
}

// Here the own server may be offered along with the proxy. The proxy is asked for its address
// first, and the offer to the peer waits for that answer.
void tst_TransferManager::streamHostOffer()
{
    m_manager->setProxy(u"proxy.example.org"_s);
    auto *job = offerData("abc");
    chooseMethod(m_offer, BytestreamsNs);
    const auto query = m_log->take();
    QCOMPARE(query.attribute(u"to"_s), u"proxy.example.org"_s);
    QCOMPARE(query.attribute(u"type"_s), u"get"_s);
    // A failed address query still names the proxy, with no address.
    receive(u"<iq type='error' from='proxy.example.org' id='%1'><error type='cancel'>"
            "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s.arg(
                query.attribute(u"id"_s)));
    const auto hostsOffer = m_log->take();
    QCOMPARE(hostsOffer.attribute(u"to"_s), PeerJid);
    KorviByteStreamIq parsed;
    parsed.parse(hostsOffer);
    QCOMPARE(parsed.sid(), u"sid-1"_s);
    const auto hosts = parsed.streamHosts();
    QVERIFY(!hosts.isEmpty());
    // The proxy comes after the own server's addresses. With an empty host and port 0 it gives the
    // peer nothing but a name.
    QCOMPARE(hosts.last().jid(), u"proxy.example.org"_s);
    QCOMPARE(hosts.last().host(), QString());
    QCOMPARE(hosts.last().port(), 0);
    auto *server = m_manager->findChild<KorviSocksServer *>();
    // All entries but the last belong to the own server: one per address of this machine, all with
    // the same port. On a machine without a usable address there are none, and the server does not
    // listen either.
    for (const auto &host : hosts.first(hosts.size() - 1)) {
        QCOMPARE(host.jid(), OwnJid);
        QCOMPARE(host.port(), server->serverPort());
    }
    // The own server listens while the offer names it and waits, and no longer.
    QCOMPARE(server->isListening(), hosts.size() > 1);
    QSignalSpy finished(job, &KorviTransferJob::finished);
    job->abort();
    QVERIFY(finished.wait());
    // The server stops as soon as no job needs it, so an aborted job leaves no open port behind.
    QVERIFY(!server->isListening());
    // Aborting a SOCKS5 job sends nothing.
    QVERIFY(m_log->sent.isEmpty());
}

void tst_TransferManager::peerGaveUpOnStreamHosts_data()
{
    // The error is the same in both rows. Whether the peer returns the query element with it
    // decides if the job ends as a protocol error or as aborted.
    QTest::addColumn<QString>("payload");
    QTest::addColumn<int>("error");
    QTest::newRow("query payload")
        << u"<query xmlns='http://jabber.org/protocol/bytestreams'/>"_s
        << int(KorviTransferJob::ProtocolError);
    QTest::newRow("no payload") << QString() << int(KorviTransferJob::AbortError);
}

void tst_TransferManager::peerGaveUpOnStreamHosts()
{
    QFETCH(QString, payload);
    QFETCH(int, error);
    auto *job = offerThroughProxy(
        u"<streamhost jid='proxy.example.org' host='192.0.2.7' port='7777'/>"_s);
    // A copy, because m_offer now holds the stream-host offer whose id the error has to carry.
    const auto request = m_offer;
    KorviByteStreamIq parsed;
    parsed.parse(request);
    QCOMPARE(parsed.streamHosts().size(), 1);
    // The address the proxy gave reaches the peer unchanged.
    QCOMPARE(parsed.streamHosts().first().host(), u"192.0.2.7"_s);
    QCOMPARE(parsed.streamHosts().first().port(), 7777);

    QSignalSpy finished(job, &KorviTransferJob::finished);
    receive(u"<iq type='error' from='%1' id='%2'>%3<error type='cancel' code='404'>"
            "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s.arg(
                PeerJid, request.attribute(u"id"_s), payload));
    QVERIFY(finished.wait());
    QCOMPARE(int(job->error()), error);
}

void tst_TransferManager::offeredStreamHosts_data()
{
    QTest::addColumn<QString>("hosts");
    // Whether the manager has first learned the own proxy's address, through an earlier outgoing
    // job.
    QTest::addColumn<bool>("learned");
    // How many hosts the job passes over with a warning. In the first row that is all seven: three
    // forms of loopback, a link-local address, port 0, the unspecified address and a multicast
    // group.
    QTest::addColumn<int>("skipped");
    QTest::addColumn<bool>("connects");

    // %1 the peer, %2 a port on this host's loopback.
    QTest::newRow("loopback and unusable addresses")
        << u"<streamhost jid='%1' host='127.0.0.1' port='%2'/>"
           "<streamhost jid='%1' host='::1' port='%2'/>"
           "<streamhost jid='%1' host='::ffff:127.0.0.1' port='%2'/>"
           "<streamhost jid='%1' host='fe80::1' port='%2'/>"
           "<streamhost jid='%1' host='192.0.2.1' port='0'/>"
           "<streamhost jid='%1' host='0.0.0.0' port='%2'/>"
           "<streamhost jid='%1' host='224.0.0.1' port='%2'/>"_s
        << false << 7 << false;
    // A name is not taken at face value: localhost leads to loopback and is skipped like the
    // address itself.
    QTest::newRow("host name of loopback")
        << u"<streamhost jid='%1' host='localhost' port='%2'/>"_s << false << 1 << false;
    // The jid is the contact's word, not the own server's.
    QTest::newRow("own domain claimed")
        << u"<streamhost jid='example.org' host='127.0.0.1' port='%2'/>"
           "<streamhost jid='proxy.example.org' host='127.0.0.1' port='%2'/>"_s
        << false << 2 << false;
    // The learned proxy is node-1 and the offer says node-2. The resource does not count: the same
    // domain at the address the proxy itself gave may be contacted, even on loopback.
    QTest::newRow("own proxy, other resource")
        << u"<streamhost jid='proxy.example.org/node-2' host='127.0.0.1' port='%2'/>"_s << true
        << 0 << true;
    QTest::newRow("own proxy's name at another address")
        << u"<streamhost jid='proxy.example.org' host='localhost' port='%2'/>"_s << true << 1
        << false;
}

// Decides for each offered address whether the job may connect to it. The job fails in all rows,
// so the difference lies in the log and in the number of connections that the local service
// counts.
void tst_TransferManager::offeredStreamHosts()
{
    QFETCH(QString, hosts);
    QFETCH(bool, learned);
    QFETCH(int, skipped);
    QFETCH(bool, connects);
    // A loopback service a contact would like to reach; it hangs up on what connects.
    QTcpServer service;
    QVERIFY(service.listen(QHostAddress::LocalHost));
    int connections = 0;
    connect(&service, &QTcpServer::newConnection, this, [&] {
        // One signal can stand for several waiting connections, so all of them are taken.
        while (auto *socket = service.nextPendingConnection()) {
            ++connections;
            socket->abort();
            socket->deleteLater();
        }
    });
    if (learned) {
        // This job serves to teach the manager the proxy's address and port and is deleted at
        // once. The knowledge stays with the manager.
        delete offerThroughProxy(
            u"<streamhost jid='proxy.example.org/node-1' host='127.0.0.1' port='%1'/>"_s.arg(
                service.serverPort()));
    }
    auto *job = acceptedOffer(u"s1"_s, BytestreamsNs);
    QVERIFY(job);
    KorviTest::LogRecorder log(job);
    QSignalSpy finished(job, &KorviTransferJob::finished);
    // Uses replace() because some rows have no first marker. The arg() function numbers the
    // markers it finds, so in such a row the peer's address would land where the port belongs.
    const auto offered = QString(hosts).replace(u"%1"_s, PeerJid).replace(
        u"%2"_s, QString::number(service.serverPort()));
    receive(u"<iq type='set' from='%1' id='hosts'><query xmlns='%2' sid='s1'>%3</query></iq>"_s.arg(
        PeerJid, BytestreamsNs, offered));
    QVERIFY(finished.wait(15000));
    // The service hangs up before any SOCKS5 greeting, so even the row that connects ends without
    // a stream.
    QCOMPARE(job->error(), KorviTransferJob::ProtocolError);
    QCOMPARE(log.warnings.filter(u"Skipping streamhost"_s).size(), skipped);
    QCOMPARE(log.all.filter(u"Connecting to streamhost"_s).size(), connects ? 1 : 0);
    QCOMPARE(connections, connects ? 1 : 0);
    // One answer covers the whole list, sent when no host is left: item-not-found with code 404,
    // under the id of the peer's request and with the query element returned.
    const auto reply = m_log->take();
    QCOMPARE(reply.attribute(u"type"_s), u"error"_s);
    QCOMPARE(reply.attribute(u"id"_s), u"hosts"_s);
    QCOMPARE(errorCondition(reply), u"item-not-found"_s);
    QCOMPARE(reply.firstChildElement(u"error"_s).attribute(u"code"_s), u"404"_s);
    QCOMPARE(reply.firstChildElement(u"query"_s).namespaceURI(), BytestreamsNs);
}

// Limits the work that one offer can cause. Each host in the list may be contacted, because it is
// the proxy learned just before, so the number of attempts is the only limit at work.
void tst_TransferManager::offeredStreamHostsAreBounded()
{
    // Nothing listens on port 1: each attempt fails at once.
    delete offerThroughProxy(u"<streamhost jid='proxy.example.org' host='127.0.0.1' port='1'/>"_s);
    auto *job = acceptedOffer(u"s1"_s, BytestreamsNs);
    QVERIFY(job);
    KorviTest::LogRecorder log(job);
    QSignalSpy finished(job, &KorviTransferJob::finished);
    QString hosts;
    for (int i = 0; i < 20; ++i) {
        // All entries are the same, and repeats are not merged.
        hosts += u"<streamhost jid='proxy.example.org' host='127.0.0.1' port='1'/>"_s;
    }
    receive(u"<iq type='set' from='%1' id='hosts'><query xmlns='%2' sid='s1'>%3</query></iq>"_s
                .arg(PeerJid, BytestreamsNs, hosts));
    QVERIFY(finished.wait(30000));
    // Eight of the twenty hosts are tried. After the eighth failure the job gives up, and the peer
    // is told that no host worked.
    QCOMPARE(log.all.filter(u"Connecting to streamhost"_s).size(), 8);
    QCOMPARE(errorCondition(m_log->take()), u"item-not-found"_s);
    // A second offer for the same stream is not taken.
    receive(u"<iq type='set' from='%1' id='again'><query xmlns='%2' sid='s1'>%3</query></iq>"_s
                .arg(PeerJid, BytestreamsNs, hosts));
    QCOMPARE(errorCondition(m_log->take()), u"not-acceptable"_s);
}

// When the peer names the proxy as the host it used, the sender has to connect to that proxy as
// well. This covers a connection that neither succeeds nor fails by itself.
void tst_TransferManager::proxyConnectionTimesOut()
{
    CloggedListener listener;
    if (!listener.port()) {
        QSKIP("The loopback accept queue did not fill");
    }
    // The proxy's address is the clogged port, and the sender stays away from it until the peer
    // has answered.
    auto *job = offerThroughProxy(
        u"<streamhost jid='proxy.example.org' host='127.0.0.1' port='%1'/>"_s.arg(listener.port()));
    const auto request = m_offer;
    QSignalSpy finished(job, &KorviTransferJob::finished);
    QElapsedTimer timer;
    timer.start();
    // The target chose the proxy; the connection to it never completes.
    receive(u"<iq type='result' from='%1' id='%2'><query xmlns='%3' sid='sid-1'>"
            "<streamhost-used jid='proxy.example.org'/></query></iq>"_s.arg(
                PeerJid, request.attribute(u"id"_s), BytestreamsNs));
    auto *socket = m_manager->findChild<KorviSocksClient *>();
    QVERIFY(socket);
    // Shows that the setup holds: had the connection completed or been refused, the rest would
    // measure something else.
    QCOMPARE(socket->state(), QAbstractSocket::ConnectingState);
    QVERIFY(finished.wait(20000));
    QCOMPARE(job->error(), KorviTransferJob::ProtocolError);
    // The job has to give up by its own limit. The wait above allows 20 seconds, so a job that
    // takes between 15 and 20 fails here with its time printed.
    QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
}

// The stream runs one way, from sender to receiver, yet the socket carries both directions. The
// sender has to keep reading what comes back and drop it: if it stored the bytes, its buffer would
// grow, and if it left them unread, the receiver's writes would stall.
void tst_TransferManager::receiverWritesIntoOneWayStream()
{
    // A sender whose source has nothing yet, and a receiver that writes 256 MiB back.
    QProcess source;
    // A process that writes nothing keeps the job in its transfer state for the whole test.
    source.start(u"sleep"_s, {u"60"_s});
    QVERIFY(source.waitForStarted());
    auto *job = m_manager->sendFile(PeerJid, &source, {}, u"sid-1"_s);
    QVERIFY(job);
    chooseMethod(m_log->take(), BytestreamsNs);
    auto *server = m_manager->findChild<KorviSocksServer *>();
    if (!server->isListening()) {
        source.kill();
        source.waitForFinished();
        QSKIP("This host has no address to offer");
    }
    const auto request = m_log->take();
    // The receiver connects over loopback, whichever address was offered, and finds the server
    // there.
    KorviSocksClient target(u"127.0.0.1"_s, server->serverPort());
    QSignalSpy ready(&target, &KorviSocksClient::ready);
    // For a bytestream the SOCKS5 destination is no real host: the name is the hash of stream id,
    // sender and receiver, and the port is 0.
    target.connectToHost(Korvi::Private::streamHash(u"sid-1"_s, OwnJid, PeerJid), 0);
    QVERIFY(ready.wait());
    receive(u"<iq type='result' from='%1' id='%2'><query xmlns='%3' sid='sid-1'>"
            "<streamhost-used jid='%4'/></query></iq>"_s.arg(PeerJid, request.attribute(u"id"_s),
                                                              BytestreamsNs, OwnJid));
    QCOMPARE(job->state(), KorviTransferJob::TransferState);
    // The connection now belongs to the job, which is why it is looked up among the job's children
    // and not the manager's.
    auto *socket = job->findChild<QTcpSocket *>();
    QVERIFY(socket);

    // Takes the resident set from the VmRSS entry of the process status: the label of six
    // characters is cut off, and the first word of the rest is the number. Returns 0 where the
    // file or the entry does not exist.
    const auto residentKiB = [] {
        QFile status(u"/proc/self/status"_s);
        if (status.open(QIODevice::ReadOnly)) {
            for (const auto &line : status.readAll().split('\n')) {
                if (line.startsWith("VmRSS:")) {
                    return line.mid(6).trimmed().split(' ').first().toLongLong();
                }
            }
        }
        return qint64(0);
    };
    const auto before = residentKiB();
    // One MiB, written 256 times.
    const QByteArray chunk(1 << 20, 'x');
    qint64 largest = 0;
    for (int i = 0; i < 256; ++i) {
        target.write(chunk);
        // Waits until the chunk has left the receiver before writing the next one, and notes how
        // much lies unread at the sender meanwhile. If the sender stopped reading, this would run
        // into its ten seconds.
        QVERIFY(QTest::qWaitFor(
            [&] {
                largest = std::max(largest, socket->bytesAvailable());
                return target.bytesToWrite() == 0;
            },
            10000));
    }
    // The last chunk may have left the receiver without having reached the sender yet.
    QTest::qWait(100);
    largest = std::max(largest, socket->bytesAvailable());
    qInfo("256 MiB written back: the sender buffered at most %lld bytes; resident set %lld KiB "
          "before, %lld KiB after",
          largest, before, residentKiB());
    // Less than one MiB may pile up, out of 256. The resident set is printed for the reader and
    // not compared.
    QVERIFY2(largest < (1 << 20), qPrintable(QString::number(largest)));
    QCOMPARE(job->state(), KorviTransferJob::TransferState);
    source.kill();
    source.waitForFinished();
}

// A stream-host offer is accepted if sender, stream id and method all fit one job. Two jobs exist,
// and each case differs from a match in one of the three.
void tst_TransferManager::streamHostsForOtherStream()
{
    QVERIFY(acceptedOffer(u"s1"_s, BytestreamsNs));
    QVERIFY(acceptedOffer(u"s2"_s, IbbNs));
    const auto hosts = u"<streamhost jid='proxy.example.org' host='192.0.2.1' port='7777'/>"_s;
    // An unknown stream, a stream of another method, another sender.
    for (const auto &[from, sid] : QList<std::pair<QString, QString>> {
             {PeerJid, u"unknown"_s}, {PeerJid, u"s2"_s}, {u"mallory@example.net/x"_s, u"s1"_s}}) {
        receive(u"<iq type='set' from='%1' id='hosts'><query xmlns='%2' sid='%3'>%4</query></iq>"_s
                    .arg(from, BytestreamsNs, sid, hosts));
        const auto reply = m_log->take();
        QCOMPARE(errorCondition(reply), u"not-acceptable"_s);
        // All three cases get the same condition and code, so the answer does not tell the asker
        // which part was wrong.
        QCOMPARE(reply.firstChildElement(u"error"_s).attribute(u"code"_s), u"406"_s);
    }
}

// The own server accepts connections from the network and has to sort them by the destination they
// ask for. Two wrong ones come first, so that the right one also proves that they did not use up
// the offer.
void tst_TransferManager::ownServerConnections()
{
    // A job that offered the own server and waits for the peer's connection.
    const QByteArray data("hello");
    KorviTransferFileInfo info;
    info.setSize(data.size());
    auto *job = offerData(data, info);
    chooseMethod(m_offer, BytestreamsNs);
    auto *server = m_manager->findChild<KorviSocksServer *>();
    if (!server->isListening()) {
        QSKIP("This host has no address to offer");
    }
    const auto request = m_log->take();
    const auto hash = Korvi::Private::streamHash(u"sid-1"_s, OwnJid, PeerJid);

    // Returns when the handshake has succeeded or the server has hung up, so the outcome is
    // settled and the caller just looks at the state.
    const auto connectWith = [&](const QString &hostName, quint16 port) {
        auto socket = std::make_unique<KorviSocksClient>(u"127.0.0.1"_s, server->serverPort());
        QSignalSpy ready(socket.get(), &KorviSocksClient::ready);
        QSignalSpy disconnected(socket.get(), &QTcpSocket::disconnected);
        socket->connectToHost(hostName, port);
        // The outer lambda returns a socket, while a failing QTRY_VERIFY returns nothing, hence
        // the void lambda around it.
        [&] { QTRY_VERIFY(!ready.isEmpty() || !disconnected.isEmpty()); }();
        return socket;
    };
    // The right name on another port, and an unknown name, are closed.
    auto wrongPort = connectWith(hash, 1);
    QTRY_COMPARE(wrongPort->state(), QAbstractSocket::UnconnectedState);
    auto unknown = connectWith(u"0000"_s, 0);
    QTRY_COMPARE(unknown->state(), QAbstractSocket::UnconnectedState);

    auto target = connectWith(hash, 0);
    QCOMPARE(target->state(), QAbstractSocket::ConnectedState);
    // The job has its receiver, so the server takes no more connections, even before the peer has
    // confirmed the host.
    QTRY_VERIFY(!server->isListening());

    QSignalSpy finished(job, &KorviTransferJob::finished);
    // No data flows on the mere connection. The sender starts when the peer's answer names the own
    // server as the host used.
    receive(u"<iq type='result' from='%1' id='%2'><query xmlns='%3' sid='sid-1'>"
            "<streamhost-used jid='%4'/></query></iq>"_s.arg(PeerJid, request.attribute(u"id"_s),
                                                              BytestreamsNs, OwnJid));
    QByteArray received;
    // The condition is evaluated repeatedly and adds what has arrived each time, so the five bytes
    // may come in pieces. A job that ends early stops the wait as well.
    QTRY_VERIFY((received += target->readAll()).size() >= 5 || !finished.isEmpty());
    QCOMPARE(received, data);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(job->error(), KorviTransferJob::NoError);
}

// The characters outside ASCII make the encoding count: U+03A9 takes two bytes in UTF-8 and U+4E2D
// three, so another encoding would give another digest. The result is written as 40 lower-case
// hexadecimal digits.
void tst_TransferManager::streamHash()
{
    // SHA-1 over the UTF-8 bytes, as XEP-0065 asks and slixmpp computes it.
    QCOMPARE(Korvi::Private::streamHash(u"sid"_s, u"a@example.org/\u03a9"_s,
                                        u"b@example.org/\u4e2d"_s),
             u"95fa34ea348da866d6900043028e1ea9171de7ac"_s);
}

// The second abort() finds a finished job and does nothing: the state changes once, and one
// finished signal follows from the event loop.
void tst_TransferManager::abortTwice()
{
    auto *job = offerData("abc");
    QSignalSpy finished(job, &KorviTransferJob::finished);
    QSignalSpy states(job, &KorviTransferJob::stateChanged);
    job->abort();
    job->abort();
    QVERIFY(finished.wait());
    // Leaves time for a second signal, in case one was queued, before they are counted.
    QTest::qWait(10);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(states.size(), 1);
    QCOMPARE(job->speed(), 0);
    // The peer's late answer to the offer finds nothing.
    m_log->takeAll();
    // Deleting a job directly is allowed, and the manager drops it at once.
    delete job;
    QVERIFY(m_manager->findChildren<KorviTransferJob *>().isEmpty());
}

void tst_TransferManager::deletedFromItsSignals_data()
{
    QTest::addColumn<bool>("incoming");
    QTest::addColumn<bool>("managerSignal");
    QTest::addColumn<QByteArray>("signal");
    // Which emission deletes. A job that runs through changes its state three times: 1 is the
    // start, 2 the transfer and 3 the end.
    QTest::addColumn<int>("emission");

    // The signals are kept as SIGNAL() strings, so that one table can name signals of the job and
    // of the manager and the test can connect them by text.
    const struct
    {
        const char *name;
        bool incoming;
        bool managerSignal;
        const char *signal;
        int emission;
    } rows[] = {
        {"offer received", true, true, SIGNAL(fileReceived(KorviTransferJob *)), 1},
        {"incoming job started", true, true, SIGNAL(jobStarted(KorviTransferJob *)), 1},
        {"accepted into a file", true, false, SIGNAL(localFileUrlChanged(QUrl)), 1},
        {"incoming start", true, false, SIGNAL(stateChanged(KorviTransferJob::State)), 1},
        {"incoming transfer", true, false, SIGNAL(stateChanged(KorviTransferJob::State)), 2},
        {"incoming progress", true, false, SIGNAL(progress(qint64, qint64)), 1},
        {"incoming end", true, false, SIGNAL(stateChanged(KorviTransferJob::State)), 3},
        {"incoming error", true, false, SIGNAL(error(KorviTransferJob::Error)), 1},
        {"incoming finished", true, false, SIGNAL(finished()), 1},
        {"incoming job finished", true, true, SIGNAL(jobFinished(KorviTransferJob *)), 1},
        {"outgoing job started", false, true, SIGNAL(jobStarted(KorviTransferJob *)), 1},
        {"outgoing start", false, false, SIGNAL(stateChanged(KorviTransferJob::State)), 1},
        {"outgoing transfer", false, false, SIGNAL(stateChanged(KorviTransferJob::State)), 2},
        {"outgoing progress", false, false, SIGNAL(progress(qint64, qint64)), 1},
        {"outgoing end", false, false, SIGNAL(stateChanged(KorviTransferJob::State)), 3},
        {"outgoing error", false, false, SIGNAL(error(KorviTransferJob::Error)), 1},
        {"outgoing finished", false, false, SIGNAL(finished()), 1},
        {"outgoing job finished", false, true, SIGNAL(jobFinished(KorviTransferJob *)), 1},
    };
    for (const auto &row : rows) {
        for (const bool manager : {false, true}) {
            // The tag is read back by the test: whether it ends in manager selects what gets
            // deleted. Rewording it changes the behaviour of the rows.
            QTest::addRow("%s, deleting the %s", row.name, manager ? "manager" : "job")
                << row.incoming << row.managerSignal << QByteArray(row.signal) << row.emission;
        }
    }
}

// Plays a complete transfer in either direction while the deleter waits for its signal. The script
// carries on after the deletion, so the manager also has to cope with stanzas for a job that no
// longer exists.
void tst_TransferManager::deletedFromItsSignals()
{
    QFETCH(bool, incoming);
    QFETCH(bool, managerSignal);
    QFETCH(QByteArray, signal);
    QFETCH(int, emission);
    const bool deleteManager = QByteArray(QTest::currentDataTag()).endsWith("manager");

    Deleter deleter;
    deleter.manager = m_manager;
    deleter.client = m_client.get();
    deleter.deleteManager = deleteManager;
    deleter.remaining = emission;
    // Connected first, so that the deleter knows the job when the same signal fires.
    const auto track = [&](KorviTransferJob *job) {
        deleter.job = job;
        // A job's signal can be connected once the job is known. A manager's signal is connected
        // below, a single time, since the manager is there from the start.
        if (!managerSignal) {
            QVERIFY(connect(job, signal.constData(), &deleter, SLOT(fire())));
        }
    };
    connect(m_manager, &KorviTransferManager::fileReceived, this, track);
    connect(m_manager, &KorviTransferManager::jobStarted, this, [&](KorviTransferJob *job) {
        // An incoming job was already tracked at its offer. Tracking it again on its start would
        // connect the slot twice, and every emission would count double.
        if (!deleter.job) {
            track(job);
        }
    });
    if (managerSignal) {
        QVERIFY(connect(m_manager, signal.constData(), &deleter, SLOT(fire())));
    }
    QPointer<KorviTransferManager> manager(m_manager);
    // Unlike receive(), this demands no result, as a stanza for a deleted job may go unclaimed.
    // The guarded pointer is asked first, because m_manager itself keeps its old value when the
    // manager is deleted.
    const auto step = [&](const QString &xml) {
        if (manager) {
            m_manager->handleStanza(xmlToDom(xml));
        }
    };
    QTemporaryDir dir;

    if (incoming) {
        // Announced 7, 6 arrive: the end is an error.
        step(offerXml(u"o1"_s, u"s1"_s, {IbbNs}, u"name='a' size='7'"_s));
        // The job may already be gone, deleted from fileReceived.
        if (deleter.job) {
            // Accepting into a path and not into a device is what makes localFileUrlChanged fire.
            deleter.job->accept(dir.filePath(u"a"_s));
        }
        step(u"<iq type='set' from='%1' id='open'><open xmlns='%2' sid='s1' block-size='16'/>"
             "</iq>"_s.arg(PeerJid, IbbNs));
        step(u"<iq type='set' from='%1' id='d0'><data xmlns='%2' sid='s1' seq='0'>YWJj</data>"
             "</iq>"_s.arg(PeerJid, IbbNs));
        step(u"<iq type='set' from='%1' id='d1'><data xmlns='%2' sid='s1' seq='1'>ZGVm</data>"
             "</iq>"_s.arg(PeerJid, IbbNs));
        step(u"<iq type='set' from='%1' id='c'><close xmlns='%2' sid='s1'/></iq>"_s.arg(PeerJid,
                                                                                       IbbNs));
    } else {
        m_sourceData = QByteArray(5000, 'x');
        m_source.setBuffer(&m_sourceData);
        m_source.open(QIODevice::ReadOnly);
        KorviTransferFileInfo info;
        // Announced one byte more when the error is awaited: the source ends short.
        info.setSize(m_sourceData.size() + (signal.contains("error") ? 1 : 0));
        m_log->takeAll();
        QPointer<KorviTransferJob> job = m_manager->sendFile(PeerJid, &m_source, info, u"sid-1"_s);
        const auto offer = m_log->takeAll();
        // A deletion during jobStarted can leave no offer to answer.
        if (!offer.isEmpty()) {
            step(methodChoice(offer.last(), IbbNs));
        }
        // Acknowledges whatever the job asks until it is gone or done.
        for (int i = 0; i < 10 && manager && job; ++i) {
            // The 5000 bytes need the open, two blocks and the close, so ten rounds are more than
            // enough, and the limit keeps the loop finite.
            const auto sent = m_log->takeAll();
            if (sent.isEmpty()) {
                break;
            }
            step(u"<iq type='result' from='%1' id='%2'/>"_s.arg(PeerJid,
                                                                sent.last().attribute(u"id"_s)));
        }
    }
    QTRY_VERIFY(deleter.fired);
    if (deleteManager) {
        QVERIFY(!manager);
        // The object is gone, so the plain pointer must not be used again.
        m_manager = nullptr;
    } else {
        QVERIFY(!deleter.job);
        // No other job may have stayed behind either, such as a half-built one.
        QVERIFY(m_manager->findChildren<KorviTransferJob *>().isEmpty());
    }
    // Whatever was queued runs on nothing deleted.
    QTest::qWait(20);
}

// The caller gets the job through the reference in any case, and the receiver's socket as the
// result. The socket has to be kept alive, since destroying it ends the connection and with it the
// transfer.
std::unique_ptr<KorviSocksClient>
tst_TransferManager::sendToOwnServer(KorviTransferJob *&job, const QByteArray &data,
                                     const KorviTransferFileInfo &info)
{
    job = offerData(data, info);
    chooseMethod(m_offer, BytestreamsNs);
    auto *server = m_manager->findChild<KorviSocksServer *>();
    if (!server->isListening()) {
        return {};
    }
    const auto request = m_log->take();
    auto target = std::make_unique<KorviSocksClient>(u"127.0.0.1"_s, server->serverPort());
    QSignalSpy ready(target.get(), &KorviSocksClient::ready);
    // The receiver connects and completes the handshake before its answer names the host. The
    // sender then finds the connection waiting and can start to write at once.
    target->connectToHost(Korvi::Private::streamHash(u"sid-1"_s, OwnJid, PeerJid), 0);
    if (!ready.wait()) {
        return {};
    }
    receive(u"<iq type='result' from='%1' id='%2'><query xmlns='%3' sid='sid-1'>"
            "<streamhost-used jid='%4'/></query></iq>"_s.arg(PeerJid, request.attribute(u"id"_s),
                                                              BytestreamsNs, OwnJid));
    return target;
}

// The sequence number also forms the IQ id, through the same marker used twice. The answer is
// taken from the log, so each call leaves it ready for the next.
QString tst_TransferManager::receiveBlock(const QString &sid, int sequence, const QByteArray &payload)
{
    receive(u"<iq type='set' from='%1' id='d%2'><data xmlns='%3' sid='%4' seq='%2'>%5</data></iq>"_s
                .arg(PeerJid, QString::number(sequence), IbbNs, sid,
                     QString::fromLatin1(payload.toBase64())));
    const auto reply = m_log->take();
    return reply.attribute(u"type"_s) == u"result" ? u"result"_s : errorCondition(reply);
}

// The sender cannot know from its own writes whether the data arrived. The rows differ in how much
// the receiver takes and how it ends the connection, and success is expected where it read
// everything and then closed.
void tst_TransferManager::senderWaitsForReceiversEnd_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("announced");
    // How many bytes the receiver reads before it ends the connection; -1: all of them.
    QTest::addColumn<int>("read");
    // "close", "reset" (its kernel discards what it did not read), "half-close" (it shuts its
    // side down while it takes nothing more, and bytes are still on their way)
    QTest::addColumn<QString>("end");
    QTest::addColumn<int>("error");

    // That is 2,097,152 bytes. A receiver that reads 2,033,664 of them leaves 63,488 unread, a
    // little less than its read buffer of 64 KiB.
    const int twoMiB = 2 * 1024 * 1024;
    QTest::newRow("reads everything and closes")
        << twoMiB << true << -1 << u"close"_s << int(KorviTransferJob::NoError);
    QTest::newRow("unknown size, reads to the end and closes")
        << twoMiB << false << -1 << u"close"_s << int(KorviTransferJob::NoError);
    // The sender has read its whole source and handed it to the socket before this.
    QTest::newRow("resets after most of the stream")
        << twoMiB << true << 2'033'664 << u"reset"_s << int(KorviTransferJob::ProtocolError);
    QTest::newRow("unknown size, resets after most of the stream")
        << twoMiB << false << 2'033'664 << u"reset"_s << int(KorviTransferJob::ProtocolError);
    QTest::newRow("closes after a part")
        << twoMiB << true << 65'536 << u"close"_s << int(KorviTransferJob::ProtocolError);
    // Small enough, at 262,144 bytes, to fit completely into the send buffer of 1 MiB that the
    // test sets, so the sender can write everything although the receiver takes nothing.
    QTest::newRow("half-closes after a part") << 256 * 1024 << true << 0 << u"half-close"_s
                                              << int(KorviTransferJob::ProtocolError);
}

// Lets the sender get rid of all its data first and ends the connection afterwards, so that the
// job is judged in the phase where it waits for the receiver's end.
void tst_TransferManager::senderWaitsForReceiversEnd()
{
    QFETCH(int, size);
    QFETCH(bool, announced);
    QFETCH(int, read);
    QFETCH(QString, end);
    QFETCH(int, error);
    const auto data = KorviTest::patternData(size);
    KorviTransferFileInfo info;
    if (announced) {
        info.setSize(data.size());
    }
    KorviTransferJob *job = nullptr;
    const auto target = sendToOwnServer(job, data, info);
    if (!target) {
        QSKIP("This host has no address to offer");
    }
    QCOMPARE(job->state(), KorviTransferJob::TransferState);
    QSignalSpy finished(job, &KorviTransferJob::finished);
    // The progress signal tells how much the job has passed on to its socket. Reaching the full
    // size means that the source is used up, not that the receiver has the data.
    qint64 handedOver = 0;
    connect(job, &KorviTransferJob::progress, this, [&](qint64 done, qint64) { handedOver = done; });

    QByteArray received;
    if (read < 0) {
        // A receiver reading all until the sender's end, which it answers with its close.
        connect(target.get(), &QIODevice::readyRead, this,
                [&] { received += target->readAll(); });
        // Bytes may have arrived before the connection above was made, and no further signal would
        // announce them.
        received += target->readAll();
    } else {
        // A reader that takes the data as it goes, so that the network holds the rest, and
        // that reads nothing until the sender read its whole source.
        target->setReadBufferSize(64 * 1024);
        if (end == u"half-close") {
            // The sender's side holds what the receiver does not take.
            auto *socket = job->findChild<QTcpSocket *>();
            QVERIFY(socket);
            const int buffer = 1024 * 1024;
            ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &buffer,
                         sizeof(buffer));
        }
        QVERIFY(QTest::qWaitFor([&] { return handedOver == data.size(); }, 10'000));
        QTest::qWait(50);
        while (received.size() < read) {
            // Data already buffered is used first; otherwise the loop waits up to five seconds.
            // Giving up leaves the count short, which the comparison after the loop reports.
            if (target->bytesAvailable() == 0 && !target->waitForReadyRead(5'000)) {
                break;
            }
            received += target->read(read - received.size());
        }
        QCOMPARE(received.size(), read);
        if (end == u"reset") {
            // Lingering switched on with a time of zero makes the close send a reset at once
            // instead of an orderly end.
            const linger immediately {1, 0};
            ::setsockopt(int(target->socketDescriptor()), SOL_SOCKET, SO_LINGER, &immediately,
                         sizeof(immediately));
            target->abort();
        } else if (end == u"half-close") {
            // Once the sender waits for the end, having written everything.
            QTRY_VERIFY(!job->findChild<QTcpSocket *>());
            // Everything is written and the job has given up its socket object, yet it is not
            // finished: it still waits for the receiver's end of the stream.
            QCOMPARE(finished.size(), 0);
            ::shutdown(int(target->socketDescriptor()), SHUT_WR);
        } else {
            target->close();
        }
    }
    // Exactly one finished signal, even where an error and the end of the connection come
    // together.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10'000);
    QCOMPARE(int(job->error()), error);
    if (error == KorviTransferJob::NoError) {
        QTRY_COMPARE(received.size(), data.size());
        QVERIFY(received == data);
    }
}

void tst_TransferManager::silentPeer_data()
{
    QTest::addColumn<QString>("scenario");
    // The state the job has to be in when the peer falls silent. It confirms that the scenario
    // reached the intended point before the waiting begins.
    QTest::addColumn<int>("waiting");

    QTest::newRow("offer unanswered") << u"offer"_s << int(KorviTransferJob::OfferState);
    QTest::newRow("in-band open unanswered") << u"open"_s << int(KorviTransferJob::StartState);
    QTest::newRow("in-band block unanswered") << u"block"_s << int(KorviTransferJob::TransferState);
    QTest::newRow("stream hosts unanswered") << u"hosts"_s << int(KorviTransferJob::StartState);
    QTest::newRow("receiver never reads or closes")
        << u"socks sender"_s << int(KorviTransferJob::TransferState);
    QTest::newRow("accepted, no stream follows")
        << u"accepted"_s << int(KorviTransferJob::StartState);
    QTest::newRow("in-band sender silent after a block")
        << u"in-band receiver"_s << int(KorviTransferJob::TransferState);
    QTest::newRow("SOCKS5 sender silent after the handshake")
        << u"socks receiver"_s << int(KorviTransferJob::TransferState);
}

// Brings a job to one of eight points and then does nothing. In each case the job has to end by
// itself with a timeout, tell the peer no more than needed, and ignore an answer that comes too
// late.
void tst_TransferManager::silentPeer()
{
    QFETCH(QString, scenario);
    QFETCH(int, waiting);
    using namespace std::chrono_literals;
    // Checks the default of 30 seconds before it is replaced.
    QCOMPARE(m_manager->stallTimeout(), 30'000ms);
    // An unanswered request and a stream without traffic have separate limits. Both are cut to 300
    // ms, since the scenarios cover both kinds of silence.
    m_client->configuration().setIqRequestTimeout(300ms);
    m_manager->setStallTimeout(300ms);

    KorviTransferJob *job = nullptr;
    std::unique_ptr<KorviSocksClient> target;
    // Plays the proxy for the last scenario: it completes the SOCKS5 handshake and then sends
    // nothing.
    KorviSocksServer streamHost;
    QList<QTcpSocket *> streamHostConnections;
    connect(&streamHost, &KorviSocksServer::newConnection, this,
            [&](QTcpSocket *socket) { streamHostConnections.append(socket); });
    // The id of the request left unanswered. It stays empty where the job waits for something
    // other than an IQ answer, and the check of the late answer is then left out.
    QString pending;
    if (scenario == u"offer") {
        job = offerData("abc");
        pending = m_offer.attribute(u"id"_s);
    } else if (scenario == u"open" || scenario == u"block") {
        job = offerData("abc");
        chooseMethod(m_offer, IbbNs);
        auto request = m_log->take();
        if (scenario == u"block") {
            // Accepting the open brings the first block, and that block is the request which gets
            // no answer.
            receive(u"<iq type='result' from='%1' id='%2'/>"_s.arg(PeerJid,
                                                                   request.attribute(u"id"_s)));
            request = m_log->take();
            QVERIFY(!request.firstChildElement(u"data"_s).isNull());
        }
        pending = request.attribute(u"id"_s);
    } else if (scenario == u"hosts") {
        job = offerData("abc");
        chooseMethod(m_offer, BytestreamsNs);
        if (!m_manager->findChild<KorviSocksServer *>()->isListening()) {
            QSKIP("This host has no address to offer");
        }
        pending = m_log->take().attribute(u"id"_s);
    } else if (scenario == u"socks sender") {
        target = sendToOwnServer(job, "abc", {});
        if (!target) {
            QSKIP("This host has no address to offer");
        }
        // It takes one byte and never reads on, so it never sees the end and never closes.
        target->setReadBufferSize(1);
    } else if (scenario == u"accepted") {
        job = acceptedOffer(u"s1"_s, IbbNs);
    } else if (scenario == u"in-band receiver") {
        job = acceptedOffer(u"s1"_s, IbbNs);
        receive(u"<iq type='set' from='%1' id='open'><open xmlns='%2' sid='s1' block-size='16'/>"
                "</iq>"_s.arg(PeerJid, IbbNs));
        m_log->takeAll();
        // Three of the ten announced bytes have arrived, so the job is in the middle of its
        // transfer and still expects more.
        QCOMPARE(receiveBlock(u"s1"_s, 0, "abc"), u"result"_s);
    } else {
        // The stream host is the proxy the own server named.
        QVERIFY(streamHost.listen(0));
        // Without this the job would skip the host, because it lies on loopback; the proxy's own
        // word makes the address permitted.
        delete offerThroughProxy(
            u"<streamhost jid='proxy.example.org' host='127.0.0.1' port='%1'/>"_s.arg(
                streamHost.serverPort()));
        job = acceptedOffer(u"s1"_s, BytestreamsNs);
        QSignalSpy states(job, &KorviTransferJob::stateChanged);
        receive(u"<iq type='set' from='%1' id='hosts'><query xmlns='%2' sid='s1'><streamhost "
                "jid='proxy.example.org' host='127.0.0.1' port='%3'/></query></iq>"_s.arg(
                    PeerJid, BytestreamsNs, QString::number(streamHost.serverPort())));
        // The connection and the handshake need the event loop, so the change to the transfer
        // state comes after receive() has returned.
        QVERIFY(states.wait());
        QCOMPARE(m_log->take().firstChildElement(u"query"_s)
                     .firstChildElement(u"streamhost-used"_s)
                     .attribute(u"jid"_s),
                 u"proxy.example.org"_s);
        QCOMPARE(streamHostConnections.size(), 1);
    }
    QVERIFY(job);
    QCOMPARE(int(job->state()), waiting);
    // Clears the log, so that everything found in it later was sent because of the timeout.
    m_log->takeAll();

    QSignalSpy finished(job, &KorviTransferJob::finished);
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(finished.wait(5'000));
    QCOMPARE(job->error(), KorviTransferJob::TimeoutError);
    // Ten times the limit that was set, which leaves room for a slow machine and still shows that
    // the default of 30 seconds was not used.
    QVERIFY2(elapsed.elapsed() < 3'000, qPrintable(QString::number(elapsed.elapsed())));
    // An in-band sender closes its stream; nothing else is sent.
    const auto sent = m_log->takeAll();
    // An outgoing offer that got no answer has no method yet, so it falls into the other branch,
    // where nothing may be sent.
    if (job->direction() == KorviTransferJob::OutgoingDirection
        && job->method() == KorviTransferJob::InBandMethod) {
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().firstChildElement(u"close"_s).attribute(u"sid"_s), u"sid-1"_s);
    } else {
        QVERIFY(sent.isEmpty());
    }
    // A late answer changes nothing.
    if (!pending.isEmpty()) {
        // Goes to the manager directly, since nobody waits for this answer any more and it may go
        // unclaimed.
        m_manager->handleStanza(
            xmlToDom(u"<iq type='result' from='%1' id='%2'/>"_s.arg(PeerJid, pending)));
        QTest::qWait(20);
        QCOMPARE(job->state(), KorviTransferJob::FinishedState);
        QCOMPARE(job->error(), KorviTransferJob::TimeoutError);
        QVERIFY(m_log->sent.isEmpty());
        QCOMPARE(finished.size(), 1);
    }
}

void tst_TransferManager::receivedIntoPath_data()
{
    // The content already at the path. A null array means that no file exists there, which is
    // different from an empty file.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArrayList>("blocks");
    QTest::addColumn<QByteArray>("announced");
    QTest::addColumn<int>("error");

    const QByteArray data = KorviTest::patternData(8192);
    const auto md5 = [](const QByteArray &bytes) {
        return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
    };
    // Two blocks of 4096 bytes, the block size that the stream is opened with.
    const QByteArrayList blocks {data.first(4096), data.sliced(4096)};
    // As long as the right data, so the size check passes and the digest has to find the
    // difference.
    const QByteArrayList wrong {QByteArray(4096, 'w'), QByteArray(4096, 'x')};
    const auto whole = "size='8192' hash='" + md5(data) + "'";
    const QByteArray old("the file that was here");

    QTest::newRow("complete") << QByteArray() << blocks << whole << int(KorviTransferJob::NoError);
    QTest::newRow("complete, over a file") << old << blocks << whole
                                           << int(KorviTransferJob::NoError);
    QTest::newRow("digest differs") << QByteArray() << wrong << whole
                                    << int(KorviTransferJob::FileCorruptError);
    QTest::newRow("digest differs, over a file")
        << old << wrong << whole << int(KorviTransferJob::FileCorruptError);
    // One block of 4096 bytes arrives where 10000 were announced.
    QTest::newRow("short") << QByteArray() << QByteArrayList {data.first(4096)}
                           << QByteArray("size='10000'") << int(KorviTransferJob::FileCorruptError);
    QTest::newRow("short, over a file") << old << QByteArrayList {data.first(4096)}
                                        << QByteArray("size='10000'")
                                        << int(KorviTransferJob::FileCorruptError);
}

// Follows the target path through the transfer. It changes in one step at the successful end;
// after an error it is as it was before, whether that was an old file or none, and no partial file
// remains beside it.
void tst_TransferManager::receivedIntoPath()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArrayList, blocks);
    QFETCH(QByteArray, announced);
    QFETCH(int, error);
    QTemporaryDir dir;
    const auto path = dir.filePath(u"received.bin"_s);
    // Gives no value when the file cannot be opened, so that a missing file and an empty one
    // compare as different.
    const auto content = [&]() -> std::optional<QByteArray> {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        return file.readAll();
    };
    if (!before.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file object closes at the end of this block, which writes the content out before the
        // job looks at the path.
        file.write(before);
    }
    const auto untouched = before.isNull() ? std::nullopt : std::optional(before);

    auto *job = offeredJob(u"o1"_s, u"s1"_s, {IbbNs},
                           u"name='received.bin' "_s + QString::fromLatin1(announced));
    QVERIFY(job);
    job->accept(path);
    QCOMPARE(job->localFileUrl(), QUrl::fromLocalFile(path));
    // Until the end, the path holds what it held.
    std::optional<QByteArray> atPathWhenDone;
    // Reads the path inside the slot: on success the finished file has to be in place by the time
    // the application hears of it.
    connect(job, &KorviTransferJob::finished, this, [&] { atPathWhenDone = content(); });
    receive(u"<iq type='set' from='%1' id='open'><open xmlns='%2' sid='s1' block-size='4096'/>"
            "</iq>"_s.arg(PeerJid, IbbNs));
    m_log->takeAll();
    for (int i = 0; i < blocks.size(); ++i) {
        QCOMPARE(receiveBlock(u"s1"_s, i, blocks[i]), u"result"_s);
        // Checked after each block: the blocks are accepted, but their bytes are kept somewhere
        // other than at the final path.
        QCOMPARE(content(), untouched);
    }
    receive(u"<iq type='set' from='%1' id='c'><close xmlns='%2' sid='s1'/></iq>"_s.arg(PeerJid,
                                                                                      IbbNs));
    QTRY_COMPARE(job->state(), KorviTransferJob::FinishedState);
    // The state changes before the signal is delivered, so a successful row has to wait for the
    // slot as well.
    QTRY_VERIFY(atPathWhenDone.has_value() || error != KorviTransferJob::NoError);
    QCOMPARE(int(job->error()), error);
    if (error == KorviTransferJob::NoError) {
        QCOMPARE(*atPathWhenDone, blocks.join());
    } else {
        QCOMPARE(content(), untouched);
    }
    // Nothing else is left in the folder.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).size(),
             QFile::exists(path) ? 1 : 0);
}

void tst_TransferManager::devicesClosedDuringTransfer_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("announced");
    // The device is either closed but still there, or deleted altogether; for the job the second
    // is the harder case, as its pointer must not be used any more.
    QTest::addColumn<QString>("loss");

    QTest::newRow("source closed, unknown size") << u"source"_s << false << u"close"_s;
    QTest::newRow("source closed, announced size") << u"source"_s << true << u"close"_s;
    QTest::newRow("source deleted") << u"source"_s << false << u"delete"_s;
    QTest::newRow("waiting source closed") << u"process"_s << false << u"close"_s;
    QTest::newRow("target closed") << u"target"_s << false << u"close"_s;
    QTest::newRow("target deleted") << u"target"_s << true << u"delete"_s;
}

// Takes a job's device away after the first block. A source that is closed or gone must not pass
// for one that has reached its end, even when the size is unknown and any end would look
// plausible.
void tst_TransferManager::devicesClosedDuringTransfer()
{
    QFETCH(QString, device);
    QFETCH(bool, announced);
    QFETCH(QString, loss);
    const auto data = KorviTest::patternData(10000);

    if (device == u"target") {
        // Held by a pointer, so that the test can destroy it in the middle of the transfer.
        auto sink = std::make_unique<QBuffer>();
        sink->open(QIODevice::WriteOnly);
        auto *job = offeredJob(u"o1"_s, u"s1"_s, {IbbNs},
                               announced ? u"name='a' size='10000'"_s : u"name='a'"_s);
        QVERIFY(job);
        job->accept(sink.get());
        receive(u"<iq type='set' from='%1' id='open'><open xmlns='%2' sid='s1' "
                "block-size='4096'/></iq>"_s.arg(PeerJid, IbbNs));
        m_log->takeAll();
        QSignalSpy finished(job, &KorviTransferJob::finished);
        QCOMPARE(receiveBlock(u"s1"_s, 0, data.first(4096)), u"result"_s);
        if (loss == u"close") {
            sink->close();
        } else {
            sink.reset();
        }
        // Any refusal will do here; what counts is that the peer is not told that a block was
        // stored which had nowhere to go.
        QVERIFY(receiveBlock(u"s1"_s, 1, data.sliced(4096, 4096)) != u"result"_s);
        QVERIFY(finished.wait());
        QCOMPARE(job->error(), KorviTransferJob::FileAccessError);
        return;
    }

    KorviTransferFileInfo info;
    if (announced) {
        info.setSize(data.size());
    }
    QProcess process;
    QIODevice *source = nullptr;
    std::unique_ptr<QBuffer> buffer;
    if (device == u"process") {
        // It writes one block, then waits.
        process.start(u"sh"_s, {u"-c"_s, u"head -c 100 /dev/zero; sleep 60"_s});
        QVERIFY(process.waitForStarted());
        source = &process;
    } else {
        buffer = std::make_unique<QBuffer>();
        buffer->setData(data);
        buffer->open(QIODevice::ReadOnly);
        source = buffer.get();
    }
    auto *job = m_manager->sendFile(PeerJid, source, info, u"sid-1"_s);
    QVERIFY(job);
    QSignalSpy finished(job, &KorviTransferJob::finished);
    chooseMethod(m_log->take(), IbbNs);
    // The open's answer brings the first block.
    receive(u"<iq type='result' from='%1' id='%2'/>"_s.arg(PeerJid, m_log->take().attribute(u"id"_s)));
    // A block read from the process may need the event loop first, while one from the buffer may
    // be there already.
    QVERIFY(QTest::qWaitFor([&] { return !m_log->sent.isEmpty(); }, 10'000));
    const auto block = m_log->take();
    QVERIFY(!block.firstChildElement(u"data"_s).isNull());
    if (device == u"process") {
        // Acknowledged: the job waits for more from the process.
        receive(u"<iq type='result' from='%1' id='%2'/>"_s.arg(PeerJid, block.attribute(u"id"_s)));
        QTest::qWait(50);
        // The process has nothing more to read at the moment. The job has to wait, and an early
        // close would show up here as a sent stanza.
        QVERIFY(m_log->sent.isEmpty());
        // Closing a QProcess also kills its program. No acknowledgement is outstanding, so the job
        // has to notice the loss by itself.
        process.close();
    } else {
        if (loss == u"close") {
            buffer->close();
        } else {
            buffer.reset();
        }
        // The acknowledgement makes the job reach for its next block, and that is when it meets
        // the missing device.
        receive(u"<iq type='result' from='%1' id='%2'/>"_s.arg(PeerJid, block.attribute(u"id"_s)));
    }
    QVERIFY(finished.wait());
    QCOMPARE(job->error(), KorviTransferJob::FileAccessError);
    // The receiver hears of the end.
    const auto sent = m_log->takeAll();
    // Exactly one stanza, the close of the stream, and no further data block.
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().firstChildElement(u"close"_s).attribute(u"sid"_s), u"sid-1"_s);
}

// Starts the tests with a QCoreApplication, which gives them the event loop they need and no
// display. The moc output is included below because the classes with Q_OBJECT are defined in this
// source file.
QTEST_GUILESS_MAIN(tst_TransferManager)
#include "tst_transfermanager.moc"
