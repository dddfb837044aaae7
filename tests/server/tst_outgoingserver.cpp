// SPDX-License-Identifier: LGPL-2.1-or-later
// The originating side of server-to-server streams against scripted receiving servers, in a
// network of the test's own with names and SRV records: the lookup, the header, STARTTLS, the
// dialback request with its key, the answers, the queue, the 5-second feature timer and the
// verification stream.

#include "korvidialback.h"
#include "korvidialbackkey_p.h"
#include "korvidialbackserver.h"
#include "korvioutgoingserver.h"
#include "korviprivatenetwork.h"
#include "korvirawsession.h"
#include "korvistreamelements_p.h"
#include "korvitestcertificates.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;
using KorviTest::RawListener;
using KorviTest::RawSession;

namespace {

// Limit in milliseconds for things that are expected to happen. Where something must not happen,
// the tests wait out SilenceMs in full instead or look once with a limit of 0.
constexpr int TimeoutMs = 10'000;
// Long enough for an answer that would come at all on loopback.
constexpr int SilenceMs = 300;
const auto KorviDomain = u"korvi.test"_s;
const auto PeerDomain = u"peer.test"_s;
// A loopback address. Both listeners bind to it and differ only in their port, so the port that
// gets the connection tells which way the lookup went.
const auto PeerAddress = u"127.0.0.3"_s;
// Outgoing gives this to the stream, and the tests pass the same value to dialbackKey() to compute
// the key they expect.
const auto Secret = "our secret"_ba;

// The id given here is the stream id that goes into the dialback key. A test that checks the key
// has to pass the same id to dialbackKey().
QByteArray peerHeader(const QString &id)
{
    return KorviTest::serverStreamHeader(PeerDomain, {}, id);
}

// The plain variant is an empty element: it does not advertise dialback, and the stream is still
// expected to send its request after it.
QByteArray features(bool starttls)
{
    return starttls ? "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'>"
                      "<required/></starttls></stream:features>"
                    : "<stream:features/>";
}

// Builds a predicate for RawSession::waitFor(). The id is captured by value because the callers
// pass a temporary. Only the local name and the id are compared, not the namespace.
auto messageWithId(const QString &id)
{
    return [id](const QDomElement &element) {
        return element.localName() == u"message" && element.attribute(u"id"_s) == id;
    };
}

// False while the task is still pending as well as after a failure, so a test that means "not
// finished yet" has to look at has_value() itself.
bool succeeded(const std::shared_ptr<std::optional<Korvi::SendResult>> &result)
{
    return result->has_value() && std::holds_alternative<Korvi::SendSuccess>(**result);
}

// Returns the description only for a finished task that failed with SendError::Disconnected.
// Pending, successful and otherwise failed tasks all give an empty string, so
// `!failure(x).isEmpty()` checks three things at once: the task is done, it failed as
// disconnected, and it says why.
QString failure(const std::shared_ptr<std::optional<Korvi::SendResult>> &result)
{
    if (!result->has_value()) {
        return {};
    }
    const auto *error = std::get_if<KorviError>(&**result);
    return error && error->value<Korvi::SendError>() == Korvi::SendError::Disconnected
        ? error->description
        : QString();
}

// An outgoing stream of the Korvi domain with what it emitted.
struct Outgoing
{
    // The lambdas below capture `this`, so an Outgoing has to stay where it was constructed. The
    // tests keep it as a local variable and pass it by reference.
    explicit Outgoing(bool plainAllowed = true)
    {
        // Every stream starts with a secret and so can send a key. Tests that want none replace it
        // with an empty one before they connect.
        stream->setDialbackSecret(Secret);
        stream->setUnencryptedStreamAllowed(plainAllowed);
        // Entries are stored as "<type number>: <text>". hasLog() and hasLogStarting() build the
        // same form, so the three have to change together.
        QObject::connect(stream.get(), &KorviLoggable::logMessage,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             log.append(QString::number(int(type)) + u": "_s + text);
                         });
        QObject::connect(stream.get(), &KorviOutgoingServer::connected, [this] { ++connected; });
        QObject::connect(stream.get(), &KorviOutgoingServer::disconnected,
                         [this] { ++disconnected; });
        QObject::connect(stream.get(), &KorviOutgoingServer::dialbackResponseReceived,
                         [this](const KorviDialback &response) { responses.append(response); });
    }

    // Compares whole entries: a text with anything added or cut off is not found.
    bool hasLog(KorviLogger::MessageType type, const QString &text) const
    {
        return log.contains(QString::number(int(type)) + u": "_s + text);
    }
    // For messages whose end is not fixed, such as the lookup warning, where the reason follows
    // "failed: ".
    bool hasLogStarting(KorviLogger::MessageType type, const QString &text) const
    {
        const auto prefix = QString::number(int(type)) + u": "_s + text;
        return std::any_of(log.begin(), log.end(),
                           [&](const QString &line) { return line.startsWith(prefix); });
    }

    // Held by pointer so that a test can delete the stream alone and still read the log, the
    // counters and its queued results afterwards.
    std::unique_ptr<KorviOutgoingServer> stream
        = std::make_unique<KorviOutgoingServer>(KorviDomain);
    QStringList log;
    // A counter and not a flag, so that delivery() can check that sending more data later does not
    // emit the signal a second time.
    int connected = 0;
    int disconnected = 0;
    QList<KorviDialback> responses;
};

} // namespace

// The network and the certificates are made once for the whole run, while the listeners are new
// for each row. A test therefore builds its own Outgoing, connects it to a listener and plays the
// peer by hand. Whatever shapes the stream (secret, CA certificates, verification, timeout, queued
// data) is set before the connection is made.
class tst_OutgoingServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void lookup_data();
    void lookup();
    void delivery_data();
    void delivery();
    void featureTimer_data();
    void featureTimer();
    void answers_data();
    void answers();
    void plaintextAfterProceedIgnored();
    void untrustedCertificate();
    void verification();
    void nothingToSend();
    void deletedStreamFailsQueue();
    void deletedFromQueuedDataTask_data();
    void deletedFromQueuedDataTask();
    void unansweredDialbackGivesUp_data();
    void unansweredDialbackGivesUp();

private:
    // Connects the stream to the peer domain and takes the peer's side up to the peer's first
    // header: the returned session has answered with a header of its own and features.
    RawSession *acceptPeer(Outgoing &outgoing, bool starttls, const QString &id = u"s1"_s);
    // From the peer's features on: the dialback request of a plain stream.
    QDomElement awaitRequest(RawSession *peer, KorviDialback::Command command);

    KorviTest::PrivateNetwork m_network;
    // Holds the generated certificate files. It is declared before m_certificates and so is
    // destroyed after it.
    QTemporaryDir m_dir;
    KorviTest::TestCertificates m_certificates;
    // Listens on 5269, the port used when a domain has no SRV record. All tests but some rows of
    // lookup() talk to this one.
    std::unique_ptr<RawListener> m_peer;
    // Listens on 5270, the port the SRV records point to. Only lookup() expects a connection here;
    // in its "down" row a connection would be a failure.
    std::unique_ptr<RawListener> m_srvPeer;
};

// Qt Test runs this once before all tests, and a failure here skips them. The certificate is
// issued for the peer's domain, the name the stream connects to in the TLS tests.
void tst_OutgoingServer::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(m_certificates.create(m_dir.path(), {PeerDomain}),
             qPrintable(m_certificates.errorString()));
    // peer.test has an address but no SRV record, which forces the fallback to 5269. srv.test and
    // down.test have SRV records but no address of their own, so they can be reached only through
    // their targets.
    KORVI_START_PRIVATE_NETWORK(m_network,
                                {{KorviDomain, u"127.0.0.2"_s}, {PeerDomain, PeerAddress}},
                                {{u"_xmpp-server._tcp.srv.test"_s, PeerDomain, 5270, 0},
                                 // The first target has nobody listening; the second would.
                                 {u"_xmpp-server._tcp.down.test"_s, PeerDomain, 5271, 0},
                                 {u"_xmpp-server._tcp.down.test"_s, PeerDomain, 5270, 10}});
}

// Qt Test calls this before each row of a data-driven test too. With new listeners, session 0 is
// always the connection of the current row and not one left from the row before.
void tst_OutgoingServer::init()
{
    m_peer = std::make_unique<RawListener>();
    m_srvPeer = std::make_unique<RawListener>();
    QVERIFY(m_peer->listenOn(PeerAddress, 5269));
    QVERIFY(m_srvPeer->listenOn(PeerAddress, 5270));
}

// The ports have to be free again before the next init() binds them.
void tst_OutgoingServer::cleanup()
{
    m_peer.reset();
    m_srvPeer.reset();
}

// Gives nullptr if no connection or no header comes in time. QVERIFY cannot be used here because
// it returns without a value, so each caller checks the pointer. Since this function also
// connects, everything that configures the stream has to come before the call.
RawSession *tst_OutgoingServer::acceptPeer(Outgoing &outgoing, bool starttls, const QString &id)
{
    outgoing.stream->connectToHost(PeerDomain);
    auto *peer = m_peer->waitForSession(0, TimeoutMs);
    if (!peer || !peer->waitForHeader(1, TimeoutMs)) {
        return nullptr;
    }
    // Header and features go out in one write, so the feature timer plays no part in the tests
    // that use this helper.
    peer->send(peerHeader(id) + features(starttls));
    return peer;
}

// Result is the request that carries the stream's own key, Verify the one that asks about somebody
// else's. The element is null if the request does not come in time, which the callers check with
// isNull().
QDomElement tst_OutgoingServer::awaitRequest(RawSession *peer, KorviDialback::Command command)
{
    return peer->waitFor(KorviTest::isDialbackElement(command), TimeoutMs);
}

void tst_OutgoingServer::lookup_data()
{
    QTest::addColumn<QString>("domain");
    // The port that gets the connection; 0: none does.
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("lookupFails");

    QTest::newRow("SRV record") << u"srv.test"_s << 5270 << false;
    QTest::newRow("no SRV record: the domain on 5269") << PeerDomain << 5269 << true;
    // The port of the first target, 5271, has no listener. Port 5270 of the second has one, so a
    // stream that went on to it would be seen.
    QTest::newRow("first SRV target down, the next is not tried") << u"down.test"_s << 0 << false;
}

void tst_OutgoingServer::lookup()
{
    QFETCH(QString, domain);
    QFETCH(int, port);
    QFETCH(bool, lookupFails);

    Outgoing outgoing;
    const auto queued = KorviTest::collect(outgoing.stream->queueData("<message id='q'/>"));
    outgoing.stream->connectToHost(domain);
    // Stays the domain that was asked for, even where an SRV record leads to another host name.
    QCOMPARE(outgoing.stream->remoteDomain(), domain);
    if (port == 0) {
        QVERIFY(KorviTest::waitUntil([&] { return outgoing.disconnected > 0; }, TimeoutMs));
        QVERIFY(!failure(queued).isEmpty());
        // An attempt on the second target could start after the stream has reported its end, so
        // the listeners are checked only after a pause.
        QTest::qWait(SilenceMs);
        QVERIFY(m_srvPeer->sessions().isEmpty());
        QVERIFY(m_peer->sessions().isEmpty());
        return;
    }
    // A session on the listener of the expected port is the proof of the route taken.
    auto *peer = (port == 5270 ? m_srvPeer : m_peer)->waitForSession(0, TimeoutMs);
    QVERIFY(peer);
    QVERIFY(peer->waitForHeader(1, TimeoutMs));
    // The header names both domains and declares the dialback prefix (the key it sends later
    // parses only with it).
    QCOMPARE(peer->header().from, KorviDomain);
    QCOMPARE(peer->header().to, domain);
    QCOMPARE(peer->header().version, u"1.0"_s);
    QCOMPARE(peer->header().xmlns, u"jabber:server"_s);
    // Compared in both directions: the warning has to be there when no SRV record exists and must
    // be absent when one was found.
    QCOMPARE(outgoing.hasLogStarting(KorviLogger::WarningMessage,
                                     u"Lookup for domain _xmpp-server._tcp."_s + domain
                                         + u" failed: "_s),
             lookupFails);
    // The peer calls itself peer.test in the srv.test row as well. That row asks only that a
    // dialback request follows, not what is in it.
    peer->send(peerHeader(u"s1"_s) + features(false));
    QVERIFY(!awaitRequest(peer, KorviDialback::Result).isNull());
}

void tst_OutgoingServer::delivery_data()
{
    QTest::addColumn<bool>("starttls");
    QTest::addColumn<bool>("plainAllowed");
    // Whether the key is sent at all.
    QTest::addColumn<bool>("sendsKey");

    QTest::newRow("plain stream allowed") << false << true << true;
    QTest::newRow("STARTTLS") << true << false << true;
    QTest::newRow("STARTTLS also when plain is allowed") << true << true << true;
    // The only row in which both ways are closed: the peer offers no TLS and the stream may not go
    // on without it.
    QTest::newRow("no STARTTLS while TLS is required") << false << false << false;
}

// Follows queued data to the peer. Two messages are queued before connecting, to show that the
// whole queue is held back until the peer's "valid" and then sent, or failed as a whole if the
// stream cannot go on.
void tst_OutgoingServer::delivery()
{
    QFETCH(bool, starttls);
    QFETCH(bool, plainAllowed);
    QFETCH(bool, sendsKey);

    Outgoing outgoing(plainAllowed);
    // Without this the peer's certificate would be rejected, as in untrustedCertificate(), which
    // leaves this call out.
    outgoing.stream->setCaCertificates(m_certificates.caCertificates());
    const auto first = KorviTest::collect(outgoing.stream->queueData("<message id='q1'/>"));
    const auto second = KorviTest::collect(outgoing.stream->queueData("<message id='q2'/>"));
    auto *peer = acceptPeer(outgoing, starttls);
    QVERIFY(peer);

    QString streamId = u"s1"_s;
    if (starttls) {
        QVERIFY2(peer->acceptTls(m_certificates.certificate(), m_certificates.privateKey()),
                 qPrintable(peer->errorString()));
        // Nothing of dialback went out in the clear.
        QVERIFY(peer->waitFor(KorviDialback::isDialback, 0).isNull());
        // The stream starts over once TLS is up: a second header, answered with a new id. The key
        // is then expected over "s2"; one computed over "s1" would fail the comparison below.
        QVERIFY(peer->waitForHeader(2, TimeoutMs));
        streamId = u"s2"_s;
        peer->send(peerHeader(streamId) + features(false));
    }

    if (!sendsKey) {
        QVERIFY(KorviTest::waitUntil([&] { return outgoing.disconnected > 0; }, TimeoutMs));
        QVERIFY(peer->waitFor(KorviDialback::isDialback, 0).isNull());
        QVERIFY(failure(first).contains(u"TLS is required"_s));
        QVERIFY(failure(second).contains(u"TLS is required"_s));
        // The stream has ended, so new data is refused rather than queued. The result is read
        // without waiting, which means the task has to be finished when queueData() returns.
        QVERIFY(!failure(KorviTest::collect(outgoing.stream->queueData("<message/>"))).isEmpty());
        return;
    }

    const auto request = KorviTest::parseDialback(awaitRequest(peer, KorviDialback::Result));
    QCOMPARE(request.from(), KorviDomain);
    QCOMPARE(request.to(), PeerDomain);
    // A type would make this an answer instead of a request, and the id belongs to verify
    // requests.
    QVERIFY(request.id().isEmpty());
    QVERIFY(request.type().isEmpty());
    // The key of this stream: another stream id would give another one.
    QCOMPARE(request.key(), dialbackKey(Secret, PeerDomain, KorviDomain, streamId));
    QVERIFY(isValidDialbackKey(Secret, request.key(), PeerDomain, KorviDomain, streamId));
    // Sending the key is not enough: until the peer answers, the queue stays pending and the
    // stream does not count as connected.
    QVERIFY(!first->has_value());
    QVERIFY(!outgoing.stream->isConnected());

    peer->send("<db:result from='peer.test' to='korvi.test' type='valid'/>");
    QVERIFY(!peer->waitFor(messageWithId(u"q1"_s), TimeoutMs).isNull());
    QVERIFY(!peer->waitFor(messageWithId(u"q2"_s), TimeoutMs).isNull());
    QVERIFY(KorviTest::waitUntil([&] { return succeeded(first) && succeeded(second); }, TimeoutMs));
    QVERIFY(outgoing.stream->isConnected());
    QCOMPARE(outgoing.connected, 1);
    QVERIFY(outgoing.hasLog(KorviLogger::InformationMessage,
                            u"Outgoing server stream to peer.test is ready"_s));

    // Written at once from now on; done once the connection has taken it.
    const auto third = KorviTest::collect(outgoing.stream->queueData("<message id='q3'/>"));
    QVERIFY(!peer->waitFor(messageWithId(u"q3"_s), TimeoutMs).isNull());
    QVERIFY(KorviTest::waitUntil([&] { return succeeded(third); }, TimeoutMs));
    QCOMPARE(outgoing.connected, 1);
}

void tst_OutgoingServer::featureTimer_data()
{
    QTest::addColumn<bool>("header");
    QTest::addColumn<bool>("plainAllowed");
    QTest::addColumn<bool>("sendsKey");

    // Stands for a peer that sends a header but never any features. The stream goes on with
    // dialback when the timer fires, provided it may do so unencrypted.
    QTest::newRow("header without features") << true << true << true;
    QTest::newRow("header without features while TLS is required") << true << false << false;
    // Plain is allowed here, but without the peer's header there is no stream id to compute a key
    // over, so the stream can only give up.
    QTest::newRow("nothing at all") << false << true << false;
}

void tst_OutgoingServer::featureTimer()
{
    QFETCH(bool, header);
    QFETCH(bool, plainAllowed);
    QFETCH(bool, sendsKey);

    Outgoing outgoing(plainAllowed);
    const auto queued = KorviTest::collect(outgoing.stream->queueData("<message id='q'/>"));
    outgoing.stream->connectToHost(PeerDomain);
    auto *peer = m_peer->waitForSession(0, TimeoutMs);
    QVERIFY(peer);
    QVERIFY(peer->waitForHeader(1, TimeoutMs));
    // Started when the peer has seen the stream's header, which may be a little after the stream
    // started its own timer. The lower bound is therefore 4500 ms and not 5000. The upper limit of
    // 8000 ms leaves 3 seconds for a slow machine.
    QElapsedTimer elapsed;
    elapsed.start();
    if (header) {
        peer->send(peerHeader(u"old-1"_s));
    }

    if (sendsKey) {
        const auto request
            = peer->waitFor(KorviTest::isDialbackElement(KorviDialback::Result), 8000);
        QVERIFY(!request.isNull());
        QVERIFY2(elapsed.elapsed() >= 4500, qPrintable(QString::number(elapsed.elapsed())));
        // The key is computed over the id of the header that came, here "old-1", although no
        // features followed it.
        QCOMPARE(KorviTest::parseDialback(request).key(),
                 dialbackKey(Secret, PeerDomain, KorviDomain, u"old-1"_s));
        QVERIFY(!queued->has_value());
        return;
    }
    // Both remaining rows end alike: no key is sent, the stream disconnects after the timer, and
    // the queued message fails.
    QVERIFY(KorviTest::waitUntil([&] { return outgoing.disconnected > 0; }, 8000));
    QVERIFY2(elapsed.elapsed() >= 4500, qPrintable(QString::number(elapsed.elapsed())));
    QVERIFY(peer->waitFor(KorviDialback::isDialback, 0).isNull());
    QVERIFY(!failure(queued).isEmpty());
}

void tst_OutgoingServer::answers_data()
{
    QTest::addColumn<QByteArray>("answer");
    // "ready", "refused" (queue failed, stream closed) or "dropped" (warning, nothing changes).
    QTest::addColumn<QString>("outcome");

    QTest::newRow("valid") << "<db:result from='peer.test' to='korvi.test' type='valid'/>"_ba
                           << u"ready"_s;
    // An id in a result answer does no harm; from, to and type decide.
    QTest::newRow("valid with an id")
        << "<db:result id='s1' from='peer.test' to='korvi.test' type='valid'/>"_ba << u"ready"_s;
    QTest::newRow("invalid") << "<db:result from='peer.test' to='korvi.test' type='invalid'/>"_ba
                             << u"refused"_s;
    QTest::newRow("error") << "<db:result from='peer.test' to='korvi.test' type='error'>"
                              "<error type='cancel'><item-not-found "
                              "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></db:result>"_ba
                           << u"refused"_s;
    // From here on each row departs from the accepted answer in one respect: to, from, a missing
    // from, a missing type, and the command. An answer that does not fit must neither open the
    // stream nor close it.
    QTest::newRow("valid for another domain")
        << "<db:result from='peer.test' to='other.test' type='valid'/>"_ba << u"dropped"_s;
    QTest::newRow("valid from another domain")
        << "<db:result from='other.test' to='korvi.test' type='valid'/>"_ba << u"dropped"_s;
    QTest::newRow("valid without from")
        << "<db:result to='korvi.test' type='valid'/>"_ba << u"dropped"_s;
    QTest::newRow("without type") << "<db:result from='peer.test' to='korvi.test'/>"_ba
                                  << u"dropped"_s;
    QTest::newRow("verify answer on a delivery stream")
        << "<db:verify id='s1' from='peer.test' to='korvi.test' type='valid'/>"_ba << u"dropped"_s;
}

// Each row sends a single answer after the stream's request. The queued message shows the outcome:
// delivered, failed, or still waiting.
void tst_OutgoingServer::answers()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, outcome);

    Outgoing outgoing;
    const auto queued = KorviTest::collect(outgoing.stream->queueData("<message id='q'/>"));
    auto *peer = acceptPeer(outgoing, false);
    QVERIFY(peer);
    QVERIFY(!awaitRequest(peer, KorviDialback::Result).isNull());
    peer->send(answer);

    if (outcome == u"ready") {
        QVERIFY(!peer->waitFor(messageWithId(u"q"_s), TimeoutMs).isNull());
        QVERIFY(succeeded(queued));
        QCOMPARE(outgoing.connected, 1);
    } else if (outcome == u"refused") {
        QVERIFY(KorviTest::waitUntil([&] { return queued->has_value(); }, TimeoutMs));
        // The quoted answer in the description shows that the task failed because of the reply,
        // and not merely because the connection closed.
        QVERIFY2(failure(queued).contains(u"answered '"_s), qPrintable(failure(queued)));
        QVERIFY(peer->waitForDisconnected(TimeoutMs));
        QVERIFY(peer->waitFor(messageWithId(u"q"_s), 0).isNull());
        QCOMPARE(outgoing.connected, 0);
    } else {
        // The warning marks the point at which the stream has handled the answer. Without waiting
        // for it, the checks below could pass simply because nothing had been read yet.
        QVERIFY(KorviTest::waitUntil(
            [&] {
                return outgoing.hasLog(KorviLogger::WarningMessage,
                                       u"Invalid dialback response received"_s);
            },
            TimeoutMs));
        QTest::qWait(SilenceMs);
        QVERIFY(!queued->has_value());
        QVERIFY(!outgoing.stream->isConnected());
        // The connection stays open, so a proper answer could still follow.
        QVERIFY(peer->isConnected());
        QVERIFY(peer->waitFor(messageWithId(u"q"_s), 0).isNull());
    }
}

// A go-ahead followed in the same write by forged features and a forged "valid" answer in the
// clear: they are dropped with the rest of the plain text, and the key goes out over TLS only.
void tst_OutgoingServer::plaintextAfterProceedIgnored()
{
    Outgoing outgoing(false);
    outgoing.stream->setCaCertificates(m_certificates.caCertificates());
    const auto queued = KorviTest::collect(outgoing.stream->queueData("<message id='q'/>"));
    auto *peer = acceptPeer(outgoing, true);
    QVERIFY(peer);
    QVERIFY(
        !peer->waitFor([](const QDomElement &e) { return e.localName() == u"starttls"; }, TimeoutMs)
             .isNull());
    // One write, so that the forged elements reach the stream together with the go-ahead and ahead
    // of the handshake.
    peer->send("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/><stream:features/>"
               "<db:result from='peer.test' to='korvi.test' type='valid'/>");
    auto *ssl = peer->socket().internalSocket();
    // Pushes the plain bytes out before the socket turns to encryption; the forged part has to
    // travel in the clear for the test to mean anything.
    ssl->flush();
    ssl->setLocalCertificate(m_certificates.certificate());
    ssl->setPrivateKey(m_certificates.privateKey());
    ssl->startServerEncryption();
    // The second header comes after the handshake. Had the forged answer been accepted, the queue
    // would have been released by now.
    QVERIFY(peer->waitForHeader(2, TimeoutMs));
    QVERIFY(!queued->has_value());
    QCOMPARE(outgoing.connected, 0);
    // Only these features, sent over TLS, may lead to the request. The queue still waits after it
    // because the real answer has not been given.
    peer->send(peerHeader(u"s2"_s) + features(false));
    QVERIFY(!awaitRequest(peer, KorviDialback::Result).isNull());
    QVERIFY(!queued->has_value());
}

// The CA certificates are left unset on purpose, so the peer's certificate has no known issuer.
// The handshake has to fail on both sides, the queued message with it, and no key may be sent.
void tst_OutgoingServer::untrustedCertificate()
{
    Outgoing outgoing(false);
    const auto queued = KorviTest::collect(outgoing.stream->queueData("<message id='q'/>"));
    auto *peer = acceptPeer(outgoing, true);
    QVERIFY(peer);
    QVERIFY(!peer->acceptTls(m_certificates.certificate(), m_certificates.privateKey(), 3000));
    QVERIFY(KorviTest::waitUntil([&] { return outgoing.disconnected > 0; }, TimeoutMs));
    QVERIFY(outgoing.hasLog(KorviLogger::WarningMessage, u"SSL errors"_s));
    QVERIFY(!failure(queued).isEmpty());
    QVERIFY(peer->waitFor(KorviDialback::isDialback, 0).isNull());
}

// A verification stream asks the peer about a key that a third stream presented. The id and the
// key from setVerify() have to arrive unchanged, and from and to name the two domains of this
// stream.
void tst_OutgoingServer::verification()
{
    Outgoing outgoing;
    // With no secret of its own, the stream has only the values from setVerify() to send.
    outgoing.stream->setDialbackSecret({});
    outgoing.stream->setVerify(u"their-stream"_s, u"their-key"_s);
    auto *peer = acceptPeer(outgoing, false);
    QVERIFY(peer);

    const auto request = KorviTest::parseDialback(awaitRequest(peer, KorviDialback::Verify));
    QCOMPARE(request.id(), u"their-stream"_s);
    QCOMPARE(request.from(), KorviDomain);
    QCOMPARE(request.to(), PeerDomain);
    QCOMPARE(request.key(), u"their-key"_s);
    QVERIFY(request.type().isEmpty());

    // A result answer does not make a verification stream ready; the verify answer is reported.
    peer->send("<db:result from='peer.test' to='korvi.test' type='valid'/>"
               "<db:verify id='their-stream' from='peer.test' to='korvi.test' type='invalid'/>");
    // The result answer stands first in the same write, so it has been handled once the verify
    // answer is reported. A size of 1 then shows that it was not reported as well.
    QVERIFY(KorviTest::waitUntil([&] { return !outgoing.responses.isEmpty(); }, TimeoutMs));
    QCOMPARE(outgoing.responses.size(), 1);
    const auto response = outgoing.responses.constFirst();
    QCOMPARE(response.command(), KorviDialback::Verify);
    QCOMPARE(response.id(), u"their-stream"_s);
    QCOMPARE(response.from(), PeerDomain);
    QCOMPARE(response.type(), u"invalid"_s);
    QCOMPARE(outgoing.connected, 0);
    QVERIFY(!outgoing.stream->isConnected());
}

// With neither a secret nor a verification the stream has no request to make after the features.
// It stays open and silent instead of failing.
void tst_OutgoingServer::nothingToSend()
{
    Outgoing outgoing;
    outgoing.stream->setDialbackSecret({});
    auto *peer = acceptPeer(outgoing, false);
    QVERIFY(peer);
    QTest::qWait(SilenceMs);
    QVERIFY(peer->waitFor(KorviDialback::isDialback, 0).isNull());
    QVERIFY(peer->isConnected());
}

// Deletes the stream while the peer has not answered its header. The result is read right after
// reset(), with no event loop in between, so the destructor itself has to finish the task.
void tst_OutgoingServer::deletedStreamFailsQueue()
{
    Outgoing outgoing;
    const auto queued = KorviTest::collect(outgoing.stream->queueData("<message id='q'/>"));
    outgoing.stream->connectToHost(PeerDomain);
    QVERIFY(m_peer->waitForSession(0, TimeoutMs));
    outgoing.stream.reset();
    QVERIFY(!failure(queued).isEmpty());
}

void tst_OutgoingServer::deletedFromQueuedDataTask_data()
{
    // How the stream fails what it holds: "refused" (the peer answers the dialback request
    // "invalid"), "closed" (the peer closes before answering), "deadline" (nobody answers in
    // time), "written" (the data went out, then the peer closes before it took all).
    QTest::addColumn<QString>("end");

    QTest::newRow("dialback refused") << u"refused"_s;
    QTest::newRow("connection closed before the answer") << u"closed"_s;
    QTest::newRow("no answer in time") << u"deadline"_s;
    QTest::newRow("connection closed with data written") << u"written"_s;
}

// The continuation of a task of queueData() may delete the stream: the other tasks still finish,
// with an error, and the stream touches nothing of itself afterwards (run under ASan).
void tst_OutgoingServer::deletedFromQueuedDataTask()
{
    QFETCH(QString, end);

    Outgoing outgoing;
    // Only the "deadline" row may end by the timeout, after 1 second. With 0 the other rows reach
    // the ending they script.
    outgoing.stream->setDialbackTimeout(end == u"deadline" ? 1 : 0);
    bool deleted = false;
    // Queued first, so that its continuation deletes the stream while the second task is still
    // unfinished. The lambda refers to local variables, which is fine as long as the test waits
    // for `deleted` before it returns.
    KorviTest::whenFinished(outgoing.stream->queueData("<message id='1'/>"), [&] {
        deleted = true;
        outgoing.stream.reset();
    });
    const auto second = KorviTest::collect(outgoing.stream->queueData("<message id='2'/>"));
    auto *peer = acceptPeer(outgoing, false);
    QVERIFY(peer);
    QVERIFY(!awaitRequest(peer, KorviDialback::Result).isNull());
    if (end == u"refused") {
        peer->send("<db:result from='peer.test' to='korvi.test' type='invalid'/>");
    } else if (end == u"closed") {
        peer->socket().disconnectFromHost();
    } else if (end == u"written") {
        // The peer takes nothing more once it has said yes: what is written waits.
        peer->socket().internalSocket()->setReadBufferSize(1);
        peer->send("<db:result from='peer.test' to='korvi.test' type='valid'/>");
        // Once the stream is connected the queue has been handed to the socket, so the abort below
        // hits data that is written but not yet taken.
        QVERIFY(KorviTest::waitUntil([&] { return outgoing.connected == 1; }, TimeoutMs));
        peer->socket().abort();
    }
    QVERIFY(KorviTest::waitUntil([&] { return deleted; }, TimeoutMs));
    QVERIFY(!outgoing.stream);
    // The second task has to fail although the stream that held it was deleted from within the
    // first one's continuation.
    QVERIFY2(!failure(second).isEmpty(), qPrintable(end));
    // Keeps the event loop running for a while, so that a late timer or socket event reaching for
    // the deleted stream would show up within this test.
    QTest::qWait(SilenceMs);
}

void tst_OutgoingServer::unansweredDialbackGivesUp_data()
{
    QTest::addColumn<bool>("verification");
    QTest::addColumn<bool>("answered");

    QTest::newRow("result request never answered") << false << false;
    QTest::newRow("verify request never answered") << true << false;
    // The counterpart of the first row: an answer has to stop the timer, or a working stream would
    // be cut off after 2 seconds.
    QTest::newRow("result request answered in time") << false << true;
}

// A peer that takes the dialback request and never answers: the stream gives up after its
// time, fails what was queued and ends, so that a verification frees its place.
void tst_OutgoingServer::unansweredDialbackGivesUp()
{
    QFETCH(bool, verification);
    QFETCH(bool, answered);

    Outgoing outgoing;
    QCOMPARE(outgoing.stream->dialbackTimeout(), KorviOutgoingServer::DefaultDialbackTimeout);
    // In seconds, short enough for a test. The same number appears in the log message and in the
    // error description checked below.
    outgoing.stream->setDialbackTimeout(2);
    if (verification) {
        outgoing.stream->setDialbackSecret({});
        outgoing.stream->setVerify(u"their-stream"_s, u"their-key"_s);
    }
    const auto queued = KorviTest::collect(outgoing.stream->queueData("<message id='q'/>"));
    auto *peer = acceptPeer(outgoing, false);
    QVERIFY(peer);
    QVERIFY(!awaitRequest(peer, verification ? KorviDialback::Verify : KorviDialback::Result)
                 .isNull());
    if (answered) {
        peer->send("<db:result from='peer.test' to='korvi.test' type='valid'/>");
        QVERIFY(!peer->waitFor(messageWithId(u"q"_s), TimeoutMs).isNull());
    }

    // Half a second more than the timeout. In the answered row a timer left running would have
    // ended the stream by now, so the checks below show that it was stopped.
    QTest::qWait(2500);
    if (answered) {
        QVERIFY(succeeded(queued));
        QVERIFY(outgoing.stream->isConnected());
        QVERIFY(!outgoing.stream->hasTimedOut());
        QCOMPARE(outgoing.disconnected, 0);
        return;
    }
    QVERIFY(KorviTest::waitUntil([&] { return outgoing.disconnected > 0; }, TimeoutMs));
    QVERIFY(outgoing.stream->hasTimedOut());
    QVERIFY(outgoing.hasLog(KorviLogger::WarningMessage,
                            u"The server of peer.test did not accept the stream within 2 seconds"_s));
    QVERIFY(peer->waitForDisconnected(TimeoutMs));
    // The description is checked for a delivery stream only, since queued data is not what a
    // verification stream is for.
    if (!verification) {
        QVERIFY(failure(queued).contains(u"within 2 seconds"_s));
    }
    QVERIFY(!failure(KorviTest::collect(outgoing.stream->queueData("<message/>"))).isEmpty());
}

// The macro supplies main(). The class with Q_OBJECT is defined in this source file and not in a
// header, so the moc output has to be included after it.
KORVI_TEST_MAIN_IN_PRIVATE_NETWORK(tst_OutgoingServer)
#include "tst_outgoingserver.moc"
