// SPDX-License-Identifier: LGPL-2.1-or-later
// An encrypted call whose peer is aioice: it answers ICE and keeps consent, but never speaks
// DTLS. The call must not stay up without media.
#include "korvicall.h"
#include "korvicall_p.h"
#include "korvicallmanager.h"
#include "korvicallmanager_p.h"
#include "korvicallstream.h"
#include "korvicallstream_p.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviicecomponent.h"
#include "korviiceconnection.h"
#include "korvipythonpeer.h"
#include "korvisentlog.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <gst/gst.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// The test's client takes Own as its JID, and the call is made towards Peer. The session-accept
// below has to use the same pair, and the same sid "s1", to belong to that call.
const auto Own = u"juliet@capulet.example/balcony"_s;
const auto Peer = u"romeo@montague.example/orchard"_s;

// The session-accept of a peer with the given ICE agent and a fingerprint of its own.
QDomElement sessionAccept(const QJsonObject &agent, const QString &setup)
{
    QString candidates;
    for (const auto &value : agent[u"candidates"].toArray()) {
        const auto candidate = value.toObject();
        // The id is built from the length of the text collected so far, not from a counter. It is
        // "c0" for the first candidate and grows with each one, so no two ids are equal.
        candidates += u"<candidate component='%1' foundation='%2' generation='0' id='c%3' ip='%4' "
                      "port='%5' priority='%6' protocol='udp' type='%7'/>"_s
                          .arg(candidate[u"component"].toInt())
                          .arg(candidate[u"foundation"].toString())
                          .arg(candidates.size())
                          .arg(candidate[u"host"].toString())
                          .arg(candidate[u"port"].toInt())
                          .arg(candidate[u"priority"].toInteger())
                          .arg(candidate[u"type"].toString());
    }
    // 32 bytes are the length of a SHA-256 digest, written as "42:42:...:42". It needs only the
    // right form: the peer never presents a certificate to compare it with.
    const auto fingerprint = QString::fromLatin1(QByteArray(32, '\x42').toHex(':').toUpper());
    // The arguments go in through a single arg() call, which replaces them in one pass. A percent
    // sign followed by a digit in the agent's password or in the candidates is therefore not taken
    // for another place marker. %1 is used twice, as sender and as responder.
    return KorviTest::xmlToDom(
        u"<iq xmlns='jabber:client' type='set' id='a1' from='%1' to='%2'>"
        "<jingle xmlns='urn:xmpp:jingle:1' action='session-accept' sid='s1' responder='%1'>"
        "<content creator='initiator' name='microphone' senders='both'>"
        "<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'>"
        "<payload-type id='111' name='opus' clockrate='48000' channels='2'/></description>"
        "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' ufrag='%3' pwd='%4'>"
        "<fingerprint xmlns='urn:xmpp:jingle:apps:dtls:0' hash='sha-256' setup='%5'>%6</fingerprint>"
        "%7</transport></content></jingle></iq>"_s
            .arg(Peer, Own, agent[u"username"].toString(), agent[u"password"].toString(), setup,
                 fingerprint, candidates));
}

} // namespace

class tst_CallDtls : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void handshakeNeverCompletes_data();
    void handshakeNeverCompletes();
};

void tst_CallDtls::initTestCase()
{
    // GStreamer must be initialised before anything else uses it; no command line options are
    // passed on.
    gst_init(nullptr, nullptr);
}

void tst_CallDtls::handshakeNeverCompletes_data()
{
    QTest::addColumn<QString>("peerSetup");
    // As server the call waits for a ClientHello that never comes; as client its own go
    // unanswered.
    QTest::newRow("waiting as DTLS server") << u"active"_s;
    // The column holds the peer's role and the call takes the opposite one. With "active" the peer
    // would open the handshake, so the call waits; with "passive" the call has to open it.
    QTest::newRow("greeting as DTLS client") << u"passive"_s;
}

void tst_CallDtls::handshakeNeverCompletes()
{
    QFETCH(QString, peerSetup);
    // aioice offers host candidates on every interface but loopback, as the call does.
    const auto addresses = KorviIceComponent::discoverAddresses();
    // Without such an address the two sides would have no IPv4 path to meet on, so the test is
    // skipped, not failed.
    if (std::none_of(addresses.cbegin(), addresses.cend(), [](const auto &address) {
            return address.protocol() == QAbstractSocket::IPv4Protocol;
        })) {
        QSKIP("This host has no IPv4 address other than loopback");
    }
    KorviClient client(KorviClient::NoManagers);
    client.configuration().setJid(Own);
    auto *manager = new KorviCallManager;
    client.addExtension(manager);
    KorviTest::SentLog sent(client);
    auto *managerPrivate = KorviCallManagerPrivate::get(manager);
    if (!managerPrivate->supportsDtls) {
        QSKIP("GStreamer's DTLS elements are not installed");
    }
    // Shortened before the call exists, so that the handshake gives up after 1.5 s, well within
    // the 10 s allowed for the call to end.
    managerPrivate->dtlsHandshakeTimeout = std::chrono::milliseconds(1500);

    // The call is built by hand and registered with the manager, in place of going through
    // manager->call(). Registering it lets the injected session-accept be matched to it, and the
    // flags set below put it in the state of an encrypted call whose offer has gone out.
    auto call = std::make_unique<KorviCall>(Peer, u"s1"_s, KorviCall::OutgoingDirection, manager);
    managerPrivate->addCall(call.get());
    auto *d = KorviCallPrivate::get(call.get());
    d->useDtls = true;
    auto *stream = d->createStream(u"audio"_s, u"initiator"_s, u"microphone"_s);
    QVERIFY(stream);
    d->signalled = true;
    auto *connection = KorviCallStreamPrivate::get(stream)->connection;
    QSignalSpy iceConnected(connection, &KorviIceConnection::connected);
    // The local candidates are handed to aioice in one message below, so gathering has to be
    // complete first; a candidate found later would never reach the peer.
    QVERIFY(KorviTest::waitUntil(
        [&] { return connection->gatheringState() == KorviIceConnection::CompleteGatheringState; },
        10000));

    KorviTest::PythonPeer aioice;
    // ICE needs one controlling and one controlled side. The call is the initiator, so the agent
    // is started as the controlled one.
    QVERIFY(aioice.start(KorviTest::dataPath(u"ice/aioice_agent.py"_s), {u"--controlling"_s, u"0"_s}));
    const auto agent = aioice.waitFor(u"local"_s, 30000);
    QVERIFY2(!agent.isEmpty(), qPrintable(aioice.output()));
    QJsonArray candidates;
    // The priority goes through quint32 before it is widened, so a value with the top bit set
    // stays positive in the JSON; -1 would become 4294967295.
    for (const auto &candidate : connection->localCandidates()) {
        candidates.append(QJsonObject {{u"component"_s, candidate.component()},
                                       {u"foundation"_s, candidate.foundation()},
                                       {u"host"_s, candidate.host().toString()},
                                       {u"port"_s, candidate.port()},
                                       {u"priority"_s, qint64(quint32(candidate.priority()))},
                                       {u"protocol"_s, candidate.protocol()},
                                       {u"type"_s, u"host"_s}});
    }
    aioice.send({{u"command"_s, u"remote"_s},
                 {u"username"_s, connection->localUser()},
                 {u"password"_s, connection->localPassword()},
                 {u"candidates"_s, candidates}});
    // Drops what was sent so far, so the search for a session-terminate below sees only stanzas
    // that follow the session-accept.
    sent.takeAll();
    client.injectIq(sessionAccept(agent, peerSetup), std::nullopt);
    // The accept alone makes the call active, before ICE or DTLS has finished. That is why a peer
    // that stays silent on DTLS needs a limit of its own.
    QCOMPARE(call->state(), KorviCall::ActiveState);

    QVERIFY2(KorviTest::waitUntil([&] { return !iceConnected.isEmpty(); }, 15000),
             qPrintable(aioice.output()));
    // ICE holds (aioice answers consent checks): only the handshake's limit ends the call.
    QVERIFY(KorviTest::waitUntil([&] { return call->state() != KorviCall::ActiveState; }, 10000));
    QVERIFY(call->error());
    // The text tells the handshake's limit apart from other ways for the call to end, such as a
    // lost ICE connection.
    QCOMPARE(call->error()->description, u"The DTLS handshake did not complete in time."_s);
    QString reason;
    // Takes the name of the first element inside the reason. If no session-terminate was sent, the
    // string stays empty and the comparison below fails.
    for (const auto &element : sent.takeAll()) {
        const auto jingle = element.firstChildElement(u"jingle"_s);
        if (jingle.attribute(u"action"_s) == u"session-terminate") {
            reason = jingle.firstChildElement(u"reason"_s).firstChildElement().tagName();
        }
    }
    QCOMPARE(reason, u"failed-transport"_s);
    // Its sockets take nothing more.
    QVERIFY(!connection->component(1)->isConnected());
    // The agent outlives the call, so it is told to close and given up to 5 s to exit.
    aioice.send({{u"command"_s, u"close"_s}});
    aioice.waitForFinished(5000);
}

QTEST_GUILESS_MAIN(tst_CallDtls)
#include "tst_calldtls.moc"
