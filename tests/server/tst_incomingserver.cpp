// SPDX-License-Identifier: LGPL-2.1-or-later
// The receiving side of server-to-server streams in a network of the test's own: a scripted
// originating server connects to the Korvi domain on 127.0.0.2, and scripted authoritative
// servers of the claimed domains answer the verification streams. Headers and features, STARTTLS,
// dialback requests and their checks, the verification answers, the addressing of stanzas (no
// relay), verify requests, and recorded peer streams.

#include "korvidialback.h"
#include "korvidialbackkey_p.h"
#include "korvidialbackserver.h"
#include "korviprivatenetwork.h"
#include "korvirawsession.h"
#include "korvistreamelements_p.h"
#include "korvistrictxml.h"
#include "korvitestcertificates.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;
using KorviTest::DialbackServer;
using KorviTest::isStreamError;
using KorviTest::RawListener;
using KorviTest::RawSession;
using KorviTest::streamErrorCondition;

namespace {

// Upper bound for waits on something that has to happen. A passing test ends such a wait as soon
// as the event comes, so the long value costs time only when a test fails.
constexpr int TimeoutMs = 10'000;
// Long enough for an answer that would come at all on loopback.
constexpr int SilenceMs = 300;
// Each domain has a loopback address of its own. That lets Korvi and both authoritative servers
// listen on port 5269 at the same time, and shows by the listener reached which domain Korvi
// asked.
const auto KorviDomain = u"korvi.test"_s;
const auto KorviAddress = u"127.0.0.2"_s;
const auto PeerDomain = u"peer.test"_s;
const auto PeerAddress = u"127.0.0.3"_s;
const auto OtherDomain = u"other.test"_s;
const auto OtherAddress = u"127.0.0.4"_s;

// The stream id is left empty here, because the receiving side assigns it. The tests read it later
// from peer->streamId() and need it for each verify answer.
QByteArray originatingHeader()
{
    return KorviTest::serverStreamHeader(PeerDomain, KorviDomain, {});
}

// Header and empty features go out together. Features without STARTTLS let Korvi send its verify
// request at once, which suits a plain verification stream or one that already runs over TLS.
QByteArray authoritativeHeader(const QString &domain)
{
    return KorviTest::serverStreamHeader(domain, {}, u"authority-1"_s) + "<stream:features/>";
}

// Domain and key are put into the XML without escaping, so callers must pass text free of markup
// characters and quotes.
QByteArray resultRequest(const QString &from, const QString &key)
{
    return "<db:result from='" + from.toUtf8() + "' to='korvi.test'>" + key.toUtf8()
        + "</db:result>";
}

const auto isResult = KorviTest::isDialbackElement(KorviDialback::Result);
const auto isVerify = KorviTest::isDialbackElement(KorviDialback::Verify);

// How the Korvi side names the peer in its log texts.
QString describe(RawSession &peer)
{
    // The peer's local end is the remote end seen by Korvi. A closed socket no longer reports its
    // port, so tests that expect a log text after a disconnect call this while the connection is
    // still up.
    const auto *socket = peer.socket().internalSocket();
    return socket->localAddress().toString() + u' ' + QString::number(socket->localPort());
}

bool offersTls(const QDomElement &features)
{
    // Only the tag name is compared, not the namespace.
    return !features.firstChildElement(u"starttls"_s).isNull();
}

bool requiresTls(const QDomElement &features)
{
    // Without a starttls child the second lookup runs on a null element and gives null again, so
    // features that offer no TLS count as not requiring it.
    return !features.firstChildElement(u"starttls"_s).firstChildElement(u"required"_s).isNull();
}

} // namespace

// Each data row gets a new Korvi server and new authoritative listeners, while the network and the
// certificates are made once and shared. Tests talk to Korvi through the raw peer session and
// compare that with the record Korvi's side keeps of the same stream.
class tst_IncomingServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void header_data();
    void header();
    void invalidRequests_data();
    void invalidRequests();
    void verification_data();
    void verification();
    void ignoredVerifyAnswers_data();
    void ignoredVerifyAnswers();
    void secondDomain();
    void stanzas_data();
    void stanzas();
    void verifyRequests_data();
    void verifyRequests();
    void plainDialbackRefused_data();
    void plainDialbackRefused();
    void startTls();
    void recordedStreams_data();
    void recordedStreams();
    void verificationDeadline_data();
    void verificationDeadline();
    void errorBeforeHeader();

private:
    // A Korvi server for the domain on its address, port 5269.
    void startKorvi(bool plainAllowed, bool certificate = false);
    // The originating server's session, connected and answered with header and features.
    std::unique_ptr<RawSession> openPeer();
    // Sends a result request for the domain and takes the authoritative side of the verification
    // up to the verify request, which it checks; returns the authoritative session.
    RawSession *awaitVerification(RawSession &peer, RawListener &authority, const QString &domain,
                                  int index = 0);
    // The whole verification of the domain, answered "valid".
    bool verify(RawSession &peer, RawListener &authority, const QString &domain, int index = 0);

    KorviTest::PrivateNetwork m_network;
    // Holds the certificate files. It is declared before m_certificates and so destroyed after it.
    QTemporaryDir m_dir;
    KorviTest::TestCertificates m_certificates;
    // Empty until a test calls startKorvi(), because the TLS settings differ from test to test.
    std::unique_ptr<DialbackServer> m_korvi;
    // Listens in every test, even where no verification may start, so that an empty session list
    // proves Korvi did not connect to the domain.
    std::unique_ptr<RawListener> m_peerAuthority;
    std::unique_ptr<RawListener> m_otherAuthority;
};

// A failure here keeps the test functions from running, since they all depend on the name mapping
// set up below.
void tst_IncomingServer::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // One certificate is made for both names, because startTls() uses it for Korvi's own server
    // and for the authoritative server of peer.test. No test uses TLS for other.test.
    QVERIFY2(m_certificates.create(m_dir.path(), {KorviDomain, PeerDomain}),
             qPrintable(m_certificates.errorString()));
    KORVI_START_PRIVATE_NETWORK(
        m_network,
        {{KorviDomain, KorviAddress}, {PeerDomain, PeerAddress}, {OtherDomain, OtherAddress}}, {});
}

// Both listeners are bound before the test starts its Korvi server, so a verification stream finds
// its target however early Korvi opens it.
void tst_IncomingServer::init()
{
    m_peerAuthority = std::make_unique<RawListener>();
    m_otherAuthority = std::make_unique<RawListener>();
    QVERIFY(m_peerAuthority->listenOn(PeerAddress, 5269));
    QVERIFY(m_otherAuthority->listenOn(OtherAddress, 5269));
}

// Korvi goes first, so its verification streams end before the listeners they are connected to.
// All three must be gone before the next row, which binds the same addresses and port 5269 again.
void tst_IncomingServer::cleanup()
{
    m_korvi.reset();
    m_peerAuthority.reset();
    m_otherAuthority.reset();
}

void tst_IncomingServer::startKorvi(bool plainAllowed, bool certificate)
{
    // The server is configured fully before it listens, so the first incoming stream already sees
    // the final TLS settings.
    m_korvi = std::make_unique<DialbackServer>(KorviDomain);
    m_korvi->setUnencryptedStreamAllowed(plainAllowed);
    // Without a certificate Korvi cannot offer STARTTLS. Combined with plainAllowed false this
    // leaves a peer no way to use dialback, a case plainDialbackRefused() relies on.
    if (certificate) {
        m_korvi->setTls(m_certificates.certificate(), m_certificates.privateKey());
        m_korvi->setCaCertificates(m_certificates.caCertificates());
    }
    // A failed check returns from this helper only, not from the calling test. The test then goes
    // on and stops where openPeer() gives it no session.
    QVERIFY(m_korvi->listenOn(KorviAddress, 5269));
}

// Returns null when the connection, header or features do not come in time, so callers check the
// pointer before they use it.
std::unique_ptr<RawSession> tst_IncomingServer::openPeer()
{
    auto peer = std::make_unique<RawSession>(
        RawSession::Target {KorviAddress, 5269, KorviDomain, m_certificates.clientConfiguration(),
                            false, originatingHeader()});
    // QVERIFY does a plain return and cannot stand in a function with a return value. The reason
    // is therefore written as a warning, and the caller's own check fails the test.
    if (!peer->connectToServer(TimeoutMs)) {
        qWarning().noquote() << peer->errorString();
        return {};
    }
    return peer;
}

// The index is the position of the connection among those the authority has accepted, 0 for the
// first. On a timeout or a mismatch the result is null. The verify request is left unanswered, so
// the caller decides between a valid, an invalid, a wrong or no answer.
RawSession *tst_IncomingServer::awaitVerification(RawSession &peer, RawListener &authority,
                                                  const QString &domain, int index)
{
    // The key is derived from the domain, for example "key-of-peer.test", so a key mixed up
    // between two domains would show. Korvi cannot judge it and has to pass it on unchanged.
    const auto key = u"key-of-"_s + domain;
    peer.send(resultRequest(domain, key));
    auto *session = authority.waitForSession(index, TimeoutMs);
    if (!session || !session->waitForHeader(1, TimeoutMs)) {
        return nullptr;
    }
    // On the verification stream the roles are turned round: Korvi is the initiating side and
    // addresses the domain that the peer claims.
    if (session->header().from != KorviDomain || session->header().to != domain) {
        qWarning() << "unexpected verification header";
        return nullptr;
    }
    session->send(authoritativeHeader(domain));
    const auto request = KorviTest::parseDialback(session->waitFor(isVerify, TimeoutMs));
    // The id must be that of the peer's stream to Korvi, not "authority-1", which names the
    // verification stream itself. The authoritative server needs the former to compute the key it
    // compares.
    if (request.id() != peer.streamId() || request.from() != KorviDomain || request.to() != domain
        || request.key() != key) {
        qWarning() << "unexpected verify request" << request.id() << request.from() << request.to()
                   << request.key();
        return nullptr;
    }
    return session;
}

// Returns only after the peer has received Korvi's result, so stanzas sent after a true return
// come from a domain that is already verified.
bool tst_IncomingServer::verify(RawSession &peer, RawListener &authority, const QString &domain,
                                int index)
{
    auto *session = awaitVerification(peer, authority, domain, index);
    if (!session) {
        return false;
    }
    // The answer repeats the id of the peer's stream and swaps the addresses of the request.
    // ignoredVerifyAnswers() shows that a deviation in id, sender or addressee leaves the
    // verification open.
    session->send("<db:verify id='" + peer.streamId().toUtf8() + "' from='" + domain.toUtf8()
                  + "' to='korvi.test' type='valid'/>");
    const auto answer = KorviTest::parseDialback(peer.waitFor(isResult, TimeoutMs));
    return answer.type() == u"valid" && answer.from() == KorviDomain && answer.to() == domain;
}

// STARTTLS is offered exactly when there is a certificate, and marked as required only if plain
// streams are also forbidden. The remaining combination, neither certificate nor plain streams, is
// covered by plainDialbackRefused().
void tst_IncomingServer::header_data()
{
    QTest::addColumn<bool>("certificate");
    QTest::addColumn<bool>("plainAllowed");
    QTest::addColumn<bool>("offered");
    QTest::addColumn<bool>("required");

    QTest::newRow("certificate, TLS required") << true << false << true << true;
    QTest::newRow("certificate, plain allowed") << true << true << true << false;
    QTest::newRow("no certificate") << false << true << false << false;
}

void tst_IncomingServer::header()
{
    QFETCH(bool, certificate);
    QFETCH(bool, plainAllowed);
    QFETCH(bool, offered);
    QFETCH(bool, required);

    startKorvi(plainAllowed, certificate);
    const auto peer = openPeer();
    QVERIFY(peer);
    QCOMPARE(peer->header().xmlns, u"jabber:server"_s);
    QCOMPARE(peer->header().version, u"1.0"_s);
    QCOMPARE(peer->streamId().size(), 36);
    const auto record = m_korvi->waitForRecord(0);
    // The id in the header the peer received must be the one Korvi keeps for the stream, since
    // verification and key checks are tied to it.
    QCOMPARE(record->stream->localStreamId(), peer->streamId());
    QCOMPARE(offersTls(peer->features()), offered);
    QCOMPARE(requiresTls(peer->features()), required);
    // The domain in this text is only what the peer claimed in its header; nothing has been
    // verified at this point.
    QVERIFY(record->hasLog(KorviLogger::InformationMessage,
                           u"Incoming server stream from peer.test on "_s + describe(*peer)));
}

// Each row spoils a request that would otherwise be acceptable, so that ignoring it can be put
// down to that one defect.
void tst_IncomingServer::invalidRequests_data()
{
    QTest::addColumn<QByteArray>("request");

    // A type turns the element into an answer. Korvi asked for none on this stream, and taking it
    // at its word would let a peer declare itself valid.
    QTest::newRow("with a type")
        << "<db:result type='valid' from='peer.test' to='korvi.test'>k</db:result>"_ba;
    QTest::newRow("without key") << "<db:result from='peer.test' to='korvi.test'/>"_ba;
    QTest::newRow("without from") << "<db:result to='korvi.test'>k</db:result>"_ba;
    QTest::newRow("to another domain")
        << "<db:result from='peer.test' to='other.test'>k</db:result>"_ba;
    // Dialback verifies domains, so an address with a local part is no valid sender.
    QTest::newRow("from a JID")
        << "<db:result from='mallory@peer.test' to='korvi.test'>k</db:result>"_ba;
    // Two names in one attribute must not be taken for either of them; the test watches the
    // authoritative servers of both.
    QTest::newRow("from with a space")
        << "<db:result from='peer.test other.test' to='korvi.test'>k</db:result>"_ba;
    QTest::newRow("verify without id or key") << "<db:verify from='peer.test' to='korvi.test'/>"_ba;
}

// An invalid request is logged and dropped, but the stream stays open. This differs from
// plainDialbackRefused(), where the request ends the stream.
void tst_IncomingServer::invalidRequests()
{
    QFETCH(QByteArray, request);

    startKorvi(true);
    const auto peer = openPeer();
    QVERIFY(peer);
    const auto record = m_korvi->waitForRecord(0);
    peer->send(request);
    const auto warning = u"Invalid dialback received on "_s + describe(*peer);
    // The warning proves that Korvi has handled the request. Only then does the silence below mean
    // that nothing follows from it, rather than that it has not been read yet.
    QVERIFY(KorviTest::waitUntil(
        [&] { return record->hasLog(KorviLogger::WarningMessage, warning); }, TimeoutMs));
    QTest::qWait(SilenceMs);
    QVERIFY(m_peerAuthority->sessions().isEmpty());
    QVERIFY(m_otherAuthority->sessions().isEmpty());
    QVERIFY(record->verifyRequests.isEmpty());
    // With a timeout of 0 only what has already arrived is looked at; the waiting was done by
    // qWait() above.
    QVERIFY(peer->waitFor(KorviDialback::isDialback, 0).isNull());
    QVERIFY(peer->isConnected());
}

void tst_IncomingServer::verification_data()
{
    QTest::addColumn<QString>("type");

    QTest::newRow("valid") << u"valid"_s;
    QTest::newRow("invalid") << u"invalid"_s;
}

// Plays one verification to its end for each verdict. Both verdicts are passed to the peer; valid
// opens the stream for stanzas, invalid closes it.
void tst_IncomingServer::verification()
{
    QFETCH(QString, type);

    startKorvi(true);
    const auto peer = openPeer();
    QVERIFY(peer);
    const auto record = m_korvi->waitForRecord(0);
    // Taken now because the log check for the invalid verdict comes after the disconnect, when the
    // socket no longer knows its port.
    const auto peerName = describe(*peer);
    auto *authority = awaitVerification(*peer, *m_peerAuthority, PeerDomain);
    QVERIFY(authority);
    authority->send("<db:verify id='" + peer->streamId().toUtf8()
                    + "' from='peer.test' to='korvi.test' type='" + type.toUtf8() + "'/>");

    const auto answer = KorviTest::parseDialback(peer->waitFor(isResult, TimeoutMs));
    QCOMPARE(answer.type(), type);
    QCOMPARE(answer.from(), KorviDomain);
    QCOMPARE(answer.to(), PeerDomain);
    // Id and key belong to the exchange with the authoritative server and must not appear in the
    // result sent to the peer.
    QVERIFY(answer.id().isEmpty());
    QVERIFY(answer.key().isEmpty());
    // The verification stream has done its work.
    QVERIFY(authority->waitForDisconnected(TimeoutMs));

    if (type == u"valid") {
        // The stream reports itself connected on the first verified domain, not on the TCP
        // connection or the header.
        QCOMPARE(record->connectedCount, 1);
        QVERIFY(record->stream->isConnected());
        peer->send("<message from='alice@peer.test/desk' to='bob@korvi.test' id='m1'>"
                   "<body>hi</body></message>");
        QVERIFY(KorviTest::waitUntil([&] { return !record->elements.isEmpty(); }, TimeoutMs));
        const auto message = record->elements.constFirst();
        QCOMPARE(message.attribute(u"from"_s), u"alice@peer.test/desk"_s);
        QCOMPARE(message.firstChildElement(u"body"_s).text(), u"hi"_s);
    } else {
        QVERIFY(peer->waitForDisconnected(TimeoutMs));
        QCOMPARE(record->connectedCount, 0);
        QVERIFY(record->hasLog(KorviLogger::WarningMessage,
                               u"Failed to verify incoming domain 'peer.test' on "_s + peerName));
    }
}

void tst_IncomingServer::verificationDeadline_data()
{
    // "silent": header only; "pending": a result request whose verification is never answered;
    // "verified": verified in time.
    QTest::addColumn<QString>("peer");

    QTest::newRow("silent peer") << u"silent"_s;
    QTest::newRow("verification never answered") << u"pending"_s;
    QTest::newRow("verified in time") << u"verified"_s;
}

// A stream on which no domain is verified in time ends, whatever the peer keeps sending.
void tst_IncomingServer::verificationDeadline()
{
    QFETCH(QString, peer);

    startKorvi(true);
    const auto session = openPeer();
    QVERIFY(session);
    const auto record = m_korvi->waitForRecord(0);
    const auto peerName = describe(*session);
    // The default is checked first, since the next step replaces it with 2 seconds to keep the
    // test short.
    QCOMPARE(record->stream->verificationTimeout(),
             KorviIncomingServer::DefaultVerificationTimeout);
    record->stream->setVerificationTimeout(2);
    if (peer == u"pending") {
        // Stops after the verify request has reached the authority and never answers it, so a
        // verification that is under way does not hold off the deadline.
        QVERIFY(awaitVerification(*session, *m_peerAuthority, PeerDomain));
    } else if (peer == u"verified") {
        QVERIFY(verify(*session, *m_peerAuthority, PeerDomain));
    }
    QElapsedTimer elapsed;
    elapsed.start();
    QDomElement error;
    // The space sent about every 250 ms keeps the stream from being idle, so only a deadline that
    // ignores traffic can end it. With a limit of 2 seconds, 3500 ms leaves about 1.5 seconds of
    // margin. In the verified case the loop runs its whole length and must see no error.
    while (elapsed.elapsed() < 3500 && error.isNull()) {
        session->send(" ");
        error = session->waitFor(isStreamError, 250);
    }
    if (peer == u"verified") {
        QVERIFY(error.isNull());
        QVERIFY(record->stream->isConnected());
        return;
    }
    QCOMPARE(streamErrorCondition(error), u"connection-timeout"_s);
    QVERIFY(session->waitForDisconnected(TimeoutMs));
    QVERIFY(record->hasLog(KorviLogger::WarningMessage,
                           u"No domain verified within 2 seconds on "_s + peerName));
    if (peer == u"pending") {
        // The verification stream went with it.
        QVERIFY(m_peerAuthority->sessions().constFirst()->waitForDisconnected(TimeoutMs));
    }
}

// Each row differs from the correct answer in one point. The placeholder %1 stands for the id of
// the peer's stream, which is known only once the test has connected.
void tst_IncomingServer::ignoredVerifyAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");

    // Has no placeholder, so the replacement in the test leaves it as it is.
    QTest::newRow("another stream id")
        << "<db:verify id='other-stream' from='peer.test' to='korvi.test' type='valid'/>"_ba;
    QTest::newRow("from another domain")
        << "<db:verify id='%1' from='other.test' to='korvi.test' type='valid'/>"_ba;
    // Id, addresses and type are right, but a result element does not answer a verify request.
    QTest::newRow("a result answer instead")
        << "<db:result id='%1' from='peer.test' to='korvi.test' type='valid'/>"_ba;
    QTest::newRow("to another domain")
        << "<db:verify id='%1' from='peer.test' to='other.test' type='valid'/>"_ba;
}

void tst_IncomingServer::ignoredVerifyAnswers()
{
    QFETCH(QByteArray, answer);

    startKorvi(true);
    const auto peer = openPeer();
    QVERIFY(peer);
    const auto record = m_korvi->waitForRecord(0);
    auto *authority = awaitVerification(*peer, *m_peerAuthority, PeerDomain);
    QVERIFY(authority);
    authority->send(answer.replace("%1", peer->streamId().toUtf8()));
    QTest::qWait(SilenceMs);
    // A wrong answer must neither verify the domain nor fail it, so no result of either type may
    // have reached the peer.
    QVERIFY(peer->waitFor(isResult, 0).isNull());
    QCOMPARE(record->connectedCount, 0);
    QVERIFY(authority->isConnected());

    // The verification still waits for its answer.
    authority->send("<db:verify id='" + peer->streamId().toUtf8()
                    + "' from='peer.test' to='korvi.test' type='valid'/>");
    // The correct answer, sent on the same verification stream, still succeeds. The answers before
    // it were therefore skipped without using up the pending request.
    QCOMPARE(KorviTest::parseDialback(peer->waitFor(isResult, TimeoutMs)).type(), u"valid"_s);
    QCOMPARE(record->connectedCount, 1);
}

// One stream can carry several domains. Each is verified by its own authoritative server, but both
// verify requests name the id of the same peer stream.
void tst_IncomingServer::secondDomain()
{
    startKorvi(true);
    const auto peer = openPeer();
    QVERIFY(peer);
    const auto record = m_korvi->waitForRecord(0);
    QVERIFY(verify(*peer, *m_peerAuthority, PeerDomain));
    QVERIFY(verify(*peer, *m_otherAuthority, OtherDomain));
    // The second domain adds to the allowed senders but does not report the stream as connected
    // again.
    QCOMPARE(record->connectedCount, 1);

    peer->send("<message from='a@peer.test' to='b@korvi.test' id='m1'/>"
               "<message from='c@other.test' to='b@korvi.test' id='m2'/>");
    // Both messages are needed: the first shows that verifying other.test did not replace
    // peer.test, the second that other.test is accepted as well.
    QVERIFY(KorviTest::waitUntil([&] { return record->elements.size() == 2; }, TimeoutMs));
    QCOMPARE(record->elements.at(1).attribute(u"from"_s), u"c@other.test"_s);
}

// A stanza is passed on only if its sender's domain is verified on this stream and its addressee
// belongs to the served domain. A bad sender gives improper-addressing, a foreign addressee
// host-unknown. Stanzas that are to pass need the id "s", which the test looks for.
void tst_IncomingServer::stanzas_data()
{
    QTest::addColumn<bool>("verified");
    QTest::addColumn<QByteArray>("stanza");
    // Empty when the stanza is passed on.
    QTest::addColumn<QString>("streamError");

    QTest::newRow("from a user of the verified domain")
        << true << "<message from='alice@peer.test/desk' to='bob@korvi.test' id='s'/>"_ba
        << QString();
    QTest::newRow("from the verified domain to the served domain")
        << true << "<iq from='peer.test' to='korvi.test' type='get' id='s'/>"_ba << QString();
    QTest::newRow("after white space")
        << true << " \n\t <presence from='alice@peer.test' to='bob@korvi.test' id='s'/>"_ba
        << QString();
    // The header already named peer.test, but that claim alone allows no stanza.
    QTest::newRow("before any verification")
        << false << "<message from='alice@peer.test' to='bob@korvi.test' id='s'/>"_ba
        << u"improper-addressing"_s;
    QTest::newRow("from an unverified domain")
        << true << "<message from='alice@other.test' to='bob@korvi.test' id='s'/>"_ba
        << u"improper-addressing"_s;
    QTest::newRow("to another domain")
        << true << "<message from='alice@peer.test' to='bob@other.test' id='s'/>"_ba
        << u"host-unknown"_s;
    // The served domain is matched exactly; a name that merely ends in korvi.test is as foreign as
    // any other.
    QTest::newRow("to a subdomain")
        << true << "<message from='alice@peer.test' to='room@muc.korvi.test' id='s'/>"_ba
        << u"host-unknown"_s;
    QTest::newRow("without from") << true << "<message to='bob@korvi.test' id='s'/>"_ba
                                  << u"improper-addressing"_s;
    QTest::newRow("without to") << true << "<message from='alice@peer.test' id='s'/>"_ba
                                << u"improper-addressing"_s;
    QTest::newRow("empty from") << true << "<message from='' to='bob@korvi.test' id='s'/>"_ba
                                << u"improper-addressing"_s;
    // This row and the four after it carry a verified sender and a served addressee, so addressing
    // cannot be the reason for the refusal. What is left is the kind of element or its namespace.
    QTest::newRow("STARTTLS answer")
        << true
        << "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls' from='alice@peer.test' "
           "to='bob@korvi.test'/>"_ba
        << u"unsupported-stanza-type"_s;
    QTest::newRow("stream management acknowledgement")
        << true
        << "<a xmlns='urn:xmpp:sm:3' h='4000000000' from='alice@peer.test' to='bob@korvi.test'/>"_ba
        << u"unsupported-stanza-type"_s;
    QTest::newRow("stream features")
        << true << "<stream:features from='alice@peer.test' to='bob@korvi.test'/>"_ba
        << u"unsupported-stanza-type"_s;
    QTest::newRow("unknown element of the stream's namespace")
        << true << "<bogus from='alice@peer.test' to='bob@korvi.test'/>"_ba
        << u"unsupported-stanza-type"_s;
    QTest::newRow("message of the client namespace")
        << true << "<message xmlns='jabber:client' from='alice@peer.test' to='bob@korvi.test'/>"_ba
        << u"unsupported-stanza-type"_s;
    // An unverified peer holds no more than an unauthenticated client.
    const QByteArray large = "<message from='alice@peer.test' to='bob@korvi.test' id='s'><body>"
        + QByteArray(11'000, 'a');
    // The element is never closed, so the error has to come from counting bytes as they arrive,
    // not from looking at a complete element. Its body alone has 11,000 bytes.
    QTest::newRow("before any verification, an unfinished element over the limit")
        << false << large << u"policy-violation"_s;
    // The same bytes, now closed, pass on a verified stream: verification must lift the limit to
    // more than this size.
    QTest::newRow("verified, an element over the limit before verification")
        << true << large + "</body></message>" << QString();
    // This one is refused on a verified stream too, so the nesting limit still holds after
    // verification.
    QTest::newRow("nested too deeply")
        << true
        << "<message from='alice@peer.test' to='bob@korvi.test' id='s'>"
            + KorviTest::deepXml(300).toUtf8() + "</message>"
        << u"policy-violation"_s;
}

void tst_IncomingServer::stanzas()
{
    QFETCH(bool, verified);
    QFETCH(QByteArray, stanza);
    QFETCH(QString, streamError);

    startKorvi(true);
    const auto peer = openPeer();
    QVERIFY(peer);
    const auto record = m_korvi->waitForRecord(0);
    if (verified) {
        QVERIFY(verify(*peer, *m_peerAuthority, PeerDomain));
    }
    peer->send(stanza);
    if (streamError.isEmpty()) {
        QVERIFY(KorviTest::waitUntil([&] { return !record->elements.isEmpty(); }, TimeoutMs));
        // The id shows that the element passed on is the one sent here and not something left from
        // the verification.
        QCOMPARE(record->elements.constFirst().attribute(u"id"_s), u"s"_s);
        QVERIFY(peer->isConnected());
        return;
    }
    // A refused stanza costs the peer the whole stream, not just the stanza.
    QCOMPARE(streamErrorCondition(peer->waitFor(isStreamError, TimeoutMs)), streamError);
    QVERIFY(peer->waitForDisconnected(TimeoutMs));
    // Checked after the disconnect, when nothing more can arrive on the stream.
    QVERIFY(record->elements.isEmpty());
}

// Here the roles are reversed: Korvi is the authoritative server, and peer.test asks whether a key
// presented to it in Korvi's name is genuine.
void tst_IncomingServer::verifyRequests_data()
{
    QTest::addColumn<bool>("rightKey");
    QTest::addColumn<QString>("streamId");
    QTest::addColumn<bool>("answering");
    // Empty for no answer.
    QTest::addColumn<QString>("type");

    QTest::newRow("the key of that stream") << true << u"their-stream"_s << true << u"valid"_s;
    QTest::newRow("a wrong key") << false << u"their-stream"_s << true << u"invalid"_s;
    QTest::newRow("not answered by the stream itself")
        << true << u"their-stream"_s << false << QString();
}

void tst_IncomingServer::verifyRequests()
{
    QFETCH(bool, rightKey);
    QFETCH(QString, streamId);
    QFETCH(bool, answering);
    QFETCH(QString, type);

    startKorvi(true);
    // Set before the peer connects, so that it applies to the stream from its start. With false
    // the request is recorded but no answer is sent.
    m_korvi->setAnsweringVerifications(answering);
    const auto peer = openPeer();
    QVERIFY(peer);
    const auto record = m_korvi->waitForRecord(0);
    // The key Korvi's stream to peer.test would have presented on a stream with this id.
    const auto key = rightKey ? dialbackKey(m_korvi->secret(), PeerDomain, KorviDomain, streamId)
                              : dialbackKey("another secret", PeerDomain, KorviDomain, streamId);
    peer->send("<db:verify id='" + streamId.toUtf8() + "' from='peer.test' to='korvi.test'>"
               + key.toUtf8() + "</db:verify>");
    QVERIFY(KorviTest::waitUntil([&] { return !record->verifyRequests.isEmpty(); }, TimeoutMs));
    // The key reaches the record unchanged, whether it is right or wrong.
    QCOMPARE(record->verifyRequests.constFirst().key(), key);
    if (type.isEmpty()) {
        QTest::qWait(SilenceMs);
        QVERIFY(peer->waitFor(isVerify, 0).isNull());
        return;
    }
    const auto answer = KorviTest::parseDialback(peer->waitFor(isVerify, TimeoutMs));
    QCOMPARE(answer.type(), type);
    // The answer names the stream that was asked about, "their-stream", and not the stream it
    // travels on.
    QCOMPARE(answer.id(), streamId);
    QCOMPARE(answer.from(), KorviDomain);
    QCOMPARE(answer.to(), PeerDomain);
    // A verify request verifies nothing on this stream.
    QCOMPARE(record->connectedCount, 0);
}

// The key in these requests does not matter, since they are refused before it is looked at.
void tst_IncomingServer::plainDialbackRefused_data()
{
    QTest::addColumn<bool>("certificate");
    QTest::addColumn<QByteArray>("request");

    const auto result = resultRequest(PeerDomain, u"k"_s);
    const auto verify = "<db:verify id='x' from='peer.test' to='korvi.test'>k</db:verify>"_ba;
    QTest::newRow("result, STARTTLS offered") << true << result;
    QTest::newRow("result, no certificate") << false << result;
    QTest::newRow("verify, STARTTLS offered") << true << verify;
}

void tst_IncomingServer::plainDialbackRefused()
{
    QFETCH(bool, certificate);
    QFETCH(QByteArray, request);

    // Plain streams are forbidden in each row. Offering STARTTLS does not help a peer that sends
    // its dialback request without using it.
    startKorvi(false, certificate);
    const auto peer = openPeer();
    QVERIFY(peer);
    const auto record = m_korvi->waitForRecord(0);
    peer->send(request);
    QCOMPARE(streamErrorCondition(peer->waitFor(isStreamError, TimeoutMs)), u"policy-violation"_s);
    QVERIFY(peer->waitForDisconnected(TimeoutMs));
    // Neither a verification stream nor a recorded verify request may come from the refused
    // element, so the refusal takes place before any of it is acted on.
    QVERIFY(m_peerAuthority->sessions().isEmpty());
    QVERIFY(record->verifyRequests.isEmpty());
}

void tst_IncomingServer::startTls()
{
    startKorvi(false, true);
    const auto peer = openPeer();
    QVERIFY(peer);
    const auto record = m_korvi->waitForRecord(0);
    // Kept for comparison, because the stream restarts after the TLS handshake and has to get a
    // new id.
    const auto plainId = peer->streamId();
    // A request injected in the clear behind the STARTTLS request is dropped.
    QVERIFY2(peer->startTls(TimeoutMs, resultRequest(PeerDomain, u"injected"_s)),
             qPrintable(peer->errorString()));
    QVERIFY(peer->streamId() != plainId);
    QCOMPARE(record->stream->localStreamId(), peer->streamId());
    // Offering STARTTLS again on an encrypted stream would invite a second negotiation.
    QVERIFY(!offersTls(peer->features()));
    QTest::qWait(SilenceMs);
    // Had the injected request survived the handshake, Korvi would have connected to the authority
    // of peer.test during the wait.
    QVERIFY(m_peerAuthority->sessions().isEmpty());

    // Over TLS the verification runs, on a verification stream that needs TLS as well.
    peer->send(resultRequest(PeerDomain, u"key-of-peer.test"_s));
    // The authoritative side is played by hand here, because awaitVerification() answers with
    // features that offer no STARTTLS.
    auto *authority = m_peerAuthority->waitForSession(0, TimeoutMs);
    QVERIFY(authority);
    QVERIFY(authority->waitForHeader(1, TimeoutMs));
    authority->send(KorviTest::serverStreamHeader(PeerDomain, {}, u"authority-1"_s)
                    + "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
                      "</stream:features>");
    // Korvi must not send the key in the clear, even though the authority is ready and its
    // features have arrived.
    QVERIFY(authority->waitFor(isVerify, SilenceMs).isNull());
    QVERIFY2(authority->acceptTls(m_certificates.certificate(), m_certificates.privateKey()),
             qPrintable(authority->errorString()));
    // Counts headers on this connection: the first came in the clear, the second opens the new
    // stream over TLS.
    QVERIFY(authority->waitForHeader(2, TimeoutMs));
    authority->send(authoritativeHeader(PeerDomain));
    const auto request = KorviTest::parseDialback(authority->waitFor(isVerify, TimeoutMs));
    // The id has to be the one given after the TLS restart; the id of the plain stream is no
    // longer valid for a key.
    QCOMPARE(request.id(), peer->streamId());
    QCOMPARE(request.key(), u"key-of-peer.test"_s);
    authority->send("<db:verify id='" + peer->streamId().toUtf8()
                    + "' from='peer.test' to='korvi.test' type='valid'/>");
    QCOMPARE(KorviTest::parseDialback(peer->waitFor(isResult, TimeoutMs)).type(), u"valid"_s);
    QCOMPARE(record->connectedCount, 1);
}

// The number is the exact count of verify requests Korvi has to record, and an empty stream error
// means that none may be sent.
void tst_IncomingServer::recordedStreams_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("verifyRequests");
    QTest::addColumn<QString>("streamError");

    QTest::newRow("invalid requests, then a stanza")
        << u"server-invalid-requests.xml"_s << 0 << u"improper-addressing"_s;
    QTest::newRow("verify requests") << u"server-verify-requests.xml"_s << 2 << QString();
    QTest::newRow("unbound prefix") << u"server-unbound-prefix.xml"_s << 0 << u"not-well-formed"_s;
    QTest::newRow("stanza to another domain")
        << u"server-foreign-stanza.xml"_s << 0 << u"host-unknown"_s;
}

// Server streams kept in tests/data/server (also seeds for fuzzing), played line by line against
// a server that allows plain streams and has no peer to verify with.
void tst_IncomingServer::recordedStreams()
{
    QFETCH(QString, file);
    QFETCH(int, verifyRequests);
    QFETCH(QString, streamError);

    QFile input(KorviTest::dataPath(u"server/"_s + file));
    QVERIFY(input.open(QIODevice::ReadOnly));
    startKorvi(true);
    // The session gets no header of its own and is only connected, since the recorded file
    // supplies everything the peer sends.
    RawSession peer(RawSession::Target {KorviAddress, 5269, KorviDomain, {}, false, {}});
    QVERIFY(peer.connectOnly(TimeoutMs));
    const auto record = m_korvi->waitForRecord(0);
    // Splitting removes the line breaks, and empty lines are skipped, so Korvi receives the lines
    // joined without white space between them.
    for (const auto &line : input.readAll().split('\n')) {
        if (!line.isEmpty()) {
            peer.send(line);
        }
    }
    QVERIFY(KorviTest::waitUntil(
        [&] {
            // At least the expected number is enough to end the wait, and a row with a stream
            // error also waits for the disconnect. For a row with 0 requests the disconnect alone
            // decides. Surplus requests are caught after the pause by the exact comparison.
            return record->verifyRequests.size() >= verifyRequests
                && (streamError.isEmpty() || !peer.isConnected());
        },
        TimeoutMs));
    QTest::qWait(SilenceMs);
    QCOMPARE(record->verifyRequests.size(), verifyRequests);
    // By now the error has arrived if there is one, so nothing is waited for. Without an error the
    // condition has to be empty, like the value in the row.
    QCOMPARE(streamErrorCondition(peer.waitFor(isStreamError, 0)), streamError);
    QVERIFY(record->elements.isEmpty());
    QCOMPARE(record->connectedCount, 0);
}

// A peer that sends a dialback request before any header gets its stream error inside a stream
// this side opens for it, which a strict parser reads (RFC 6120 4.9.1.3).
void tst_IncomingServer::errorBeforeHeader()
{
    // Plain streams are allowed, so the error cannot come from the TLS requirement, which would
    // give policy-violation instead.
    startKorvi(true);
    // Without a header the prefix "db" is unbound.
    QCOMPARE(KorviTest::strictStreamErrorAnswer(KorviAddress, 5269,
                                                resultRequest(PeerDomain, u"key"_s)),
             u"not-well-formed"_s);
}

KORVI_TEST_MAIN_IN_PRIVATE_NETWORK(tst_IncomingServer)
#include "tst_incomingserver.moc"
