// SPDX-License-Identifier: LGPL-2.1-or-later
// The server's part in dialback against a scripted peer server, in a network of the test's own:
// a stanza to the peer's domain opens one outgoing stream (reused for the next stanza), and the
// server vouches for the key of that stream when the peer asks over a stream of its own: "valid"
// for the right key, "invalid" for another, no answer about a domain it has no stream to. The
// server and its server streams may be deleted from the streams' signals.

#include "korvidialback.h"
#include "korvidialbackserver.h"
#include "korviincomingserver.h"
#include "korvimessage.h"
#include "korviprivatenetwork.h"
#include "korvioutgoingserver.h"
#include "korvirawsession.h"
#include "korviserver.h"
#include "korvisignaldeleter.h"
#include "korvitestcertificates.h"
#include "korvitestserver.h"
#include "korvitestwait.h"

#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::RawListener;
using KorviTest::RawSession;
using KorviTest::TestServer;

namespace {

constexpr int TimeoutMs = 10'000;
constexpr int SilenceMs = 300;
const auto KorviDomain = u"korvi.test"_s;
const auto KorviAddress = u"127.0.0.2"_s;
const auto PeerDomain = u"peer.test"_s;
const auto PeerAddress = u"127.0.0.3"_s;

} // namespace

class tst_ServerDialback : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void verifyAnswers_data();
    void verifyAnswers();
    void undeliveredStanzasAnswered_data();
    void undeliveredStanzasAnswered();
    void peerThatStopsReading_data();
    void peerThatStopsReading();
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();

private:
    KorviTest::PrivateNetwork m_network;
    QTemporaryDir m_dir;
    KorviTest::TestCertificates m_certificates;
};

void tst_ServerDialback::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(m_certificates.create(m_dir.path(), {KorviDomain}),
             qPrintable(m_certificates.errorString()));
    KORVI_START_PRIVATE_NETWORK(m_network, {{KorviDomain, KorviAddress}, {PeerDomain, PeerAddress}},
                                {});
}

void tst_ServerDialback::verifyAnswers_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("rightKey");
    // The answer's type; empty when none comes.
    QTest::addColumn<QString>("type");

    QTest::newRow("right key") << PeerDomain << true << u"valid"_s;
    QTest::newRow("wrong key") << PeerDomain << false << u"invalid"_s;
    QTest::newRow("domain without outgoing stream") << u"other.test"_s << true << QString();
}

void tst_ServerDialback::verifyAnswers()
{
    QFETCH(QString, from);
    QFETCH(bool, rightKey);
    QFETCH(QString, type);

    TestServer korvi(KorviDomain);
    korvi.server.setUnencryptedServerStreamsAllowed(true);
    QVERIFY(korvi.server.listenForServers(QHostAddress(KorviAddress), 5269));
    RawListener peer;
    QVERIFY(peer.listenOn(PeerAddress, 5269));

    // Two stanzas for the peer: one stream, which presents its key.
    QVERIFY(
        korvi.server.sendPacket(KorviMessage(u"alice@korvi.test"_s, u"bob@peer.test"_s, u"1"_s)));
    QVERIFY(
        korvi.server.sendPacket(KorviMessage(u"alice@korvi.test"_s, u"bob@peer.test"_s, u"2"_s)));
    QCOMPARE(korvi.gauges.value(u"outgoing-server.count"_s), 1.0);
    auto *incoming = peer.waitForSession(0, TimeoutMs);
    QVERIFY(incoming);
    QVERIFY(incoming->waitForHeader(1, TimeoutMs));
    incoming->send(KorviTest::serverStreamHeader(PeerDomain, KorviDomain, u"peer-stream"_s)
                   + "<stream:features/>");
    const auto result = KorviTest::parseDialback(
        incoming->waitFor(KorviTest::isDialbackElement(KorviDialback::Result), TimeoutMs));
    QCOMPARE(result.from(), KorviDomain);
    QVERIFY(!result.key().isEmpty());

    // The peer asks the Korvi domain's server whether the key is genuine.
    RawSession asking(RawSession::Target {KorviAddress,
                                          5269,
                                          KorviDomain,
                                          {},
                                          false,
                                          KorviTest::serverStreamHeader(from, KorviDomain, {})});
    QVERIFY2(asking.connectToServer(TimeoutMs), qPrintable(asking.errorString()));
    asking.send(u"<db:verify from='%1' to='korvi.test' id='peer-stream'>%2</db:verify>"_s
                    .arg(from, rightKey ? result.key() : u"0123456789abcdef"_s)
                    .toUtf8());
    const auto answer = asking.waitFor(KorviTest::isDialbackElement(KorviDialback::Verify),
                                       type.isEmpty() ? SilenceMs : TimeoutMs);
    if (type.isEmpty()) {
        QVERIFY(answer.isNull());
        return;
    }
    QVERIFY2(!answer.isNull(), qPrintable(asking.errorString()));
    const auto verify = KorviTest::parseDialback(answer);
    QCOMPARE(verify.type(), type);
    QCOMPARE(verify.id(), u"peer-stream"_s);
    QCOMPARE(verify.from(), KorviDomain);
    QCOMPARE(verify.to(), PeerDomain);
    QVERIFY(verify.key().isEmpty());
}

void tst_ServerDialback::undeliveredStanzasAnswered_data()
{
    // "silent": the peer's server takes the stream and never answers the dialback request;
    // "absent": nobody listens there.
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("condition");

    QTest::newRow("dialback never answered") << u"silent"_s << u"remote-server-timeout"_s;
    QTest::newRow("nobody listens") << u"absent"_s << u"remote-server-not-found"_s;
}

// What was queued for a domain that never took it comes back to its senders as an error, once:
// errors and IQ results are not answered.
void tst_ServerDialback::undeliveredStanzasAnswered()
{
    QFETCH(QString, peer);
    QFETCH(QString, condition);

    TestServer korvi(KorviDomain);
    korvi.server.setUnencryptedServerStreamsAllowed(true);
    QCOMPARE(korvi.server.dialbackTimeout(), 90);
    korvi.server.setDialbackTimeout(2);
    korvi.checker.addAccount(u"alice"_s, u"secret"_s);
    QVERIFY(korvi.listen(m_certificates, QHostAddress(KorviAddress)));
    QVERIFY(korvi.server.listenForServers(QHostAddress(KorviAddress), 5269));
    RawListener listener;
    if (peer == u"silent") {
        QVERIFY(listener.listenOn(PeerAddress, 5269));
    }
    QString error;
    auto alice = korvi.login(u"alice"_s, u"secret"_s, u"desk"_s, &error);
    QVERIFY2(alice, qPrintable(error));

    alice->send("<message to='bob@peer.test' id='m1' type='chat'><body>hi</body></message>"
                "<iq to='bob@peer.test' id='q1' type='get'><query xmlns='jabber:iq:version'/></iq>"
                "<iq to='bob@peer.test' id='r1' type='result'/>"
                "<message to='bob@peer.test' id='e1' type='error'/>");
    if (peer == u"silent") {
        auto *incoming = listener.waitForSession(0, TimeoutMs);
        QVERIFY(incoming);
        QVERIFY(incoming->waitForHeader(1, TimeoutMs));
        incoming->send(KorviTest::serverStreamHeader(PeerDomain, KorviDomain, u"peer-stream"_s)
                       + "<stream:features/>");
        QVERIFY(!incoming->waitFor(KorviTest::isDialbackElement(KorviDialback::Result), TimeoutMs)
                     .isNull());
    }
    for (const auto &id : {u"m1"_s, u"q1"_s}) {
        const auto answer = alice->waitFor(
            [&](const QDomElement &element) { return element.attribute(u"id"_s) == id; },
            TimeoutMs);
        QVERIFY2(!answer.isNull(), qPrintable(alice->errorString()));
        QCOMPARE(answer.attribute(u"type"_s), u"error"_s);
        QCOMPARE(answer.attribute(u"from"_s), u"bob@peer.test"_s);
        QCOMPARE(answer.attribute(u"to"_s), alice->jid());
        const auto stanzaError = answer.firstChildElement(u"error"_s);
        QCOMPARE(stanzaError.firstChildElement().localName(), condition);
        QCOMPARE(stanzaError.attribute(u"type"_s),
                 condition == u"remote-server-timeout" ? u"wait"_s : u"cancel"_s);
    }
    QVERIFY(alice->waitFor([](const QDomElement &element) {
                     const auto id = element.attribute(u"id"_s);
                     return id == u"r1" || id == u"e1";
                 },
                 SilenceMs)
                .isNull());
    QVERIFY(KorviTest::waitUntil(
        [&] { return korvi.gauges.value(u"outgoing-server.count"_s) == 0.0; }, TimeoutMs));
}

void tst_ServerDialback::peerThatStopsReading_data()
{
    QTest::addColumn<qint64>("queueLimit");
    QTest::addColumn<int>("sendTimeout");

    QTest::newRow("more waits than the queue limit") << qint64(256 * 1024) << 0;
    QTest::newRow("nothing taken within the send time-out") << qint64(0) << 1;
}

// A remote server that accepted the stream and then reads nothing is cut off at the limits of a
// client stream; what it did not take comes back to the senders as errors.
void tst_ServerDialback::peerThatStopsReading()
{
    QFETCH(qint64, queueLimit);
    QFETCH(int, sendTimeout);

    TestServer korvi(KorviDomain);
    korvi.server.setUnencryptedServerStreamsAllowed(true);
    QCOMPARE(korvi.server.sendQueueLimit(), 1024 * 1024);
    QCOMPARE(korvi.server.sendTimeout(), 180);
    korvi.server.setSendQueueLimit(queueLimit);
    korvi.server.setSendTimeout(sendTimeout);
    korvi.checker.addAccount(u"alice"_s, u"secret"_s);
    QVERIFY(korvi.listen(m_certificates, QHostAddress(KorviAddress)));
    QVERIFY(korvi.server.listenForServers(QHostAddress(KorviAddress), 5269));
    RawListener listener;
    QVERIFY(listener.listenOn(PeerAddress, 5269));
    QString error;
    auto alice = korvi.login(u"alice"_s, u"secret"_s, u"desk"_s, &error);
    QVERIFY2(alice, qPrintable(error));

    // The peer accepts the stream (without asking back: a scripted peer may) and takes the first
    // message.
    alice->send("<message to='bob@peer.test' id='first'><body>hi</body></message>");
    auto *peer = listener.waitForSession(0, TimeoutMs);
    QVERIFY(peer);
    QVERIFY(peer->waitForHeader(1, TimeoutMs));
    peer->send(KorviTest::serverStreamHeader(PeerDomain, KorviDomain, u"peer-stream"_s)
               + "<stream:features/>");
    QVERIFY(!peer->waitFor(KorviTest::isDialbackElement(KorviDialback::Result), TimeoutMs).isNull());
    peer->send("<db:result from='peer.test' to='korvi.test' type='valid'/>");
    QVERIFY(!peer->waitFor([](const QDomElement &e) { return e.attribute(u"id"_s) == u"first"; },
                           TimeoutMs)
                 .isNull());
    QCOMPARE(korvi.gauges.value(u"outgoing-server.count"_s), 1.0);

    // From now on it reads nothing: what the connection holds fills up, then what waits for it.
    auto *connection = peer->socket().internalSocket();
    connection->setReadBufferSize(64 * 1024);
    connection->blockSignals(true);
    const QByteArray body(64 * 1024, 'x');
    constexpr int Messages = 160;
    for (int i = 0; i < Messages; ++i) {
        alice->send("<message to='bob@peer.test' type='chat' id='m" + QByteArray::number(i)
                    + "'><body>" + body + "</body></message>");
    }
    QVERIFY(KorviTest::waitUntil(
        [&] { return korvi.gauges.value(u"outgoing-server.count"_s) == 0.0; }, 3 * TimeoutMs));
    const auto answer = alice->waitFor(
        [](const QDomElement &e) {
            return e.attribute(u"type"_s) == u"error" && e.attribute(u"id"_s).startsWith(u'm');
        },
        TimeoutMs);
    QVERIFY2(!answer.isNull(), qPrintable(alice->errorString()));
    QCOMPARE(answer.attribute(u"from"_s), u"bob@peer.test"_s);
    const auto stanzaError = answer.firstChildElement(u"error"_s);
    QCOMPARE(stanzaError.firstChildElement().localName(), u"remote-server-timeout"_s);
    QCOMPARE(stanzaError.attribute(u"type"_s), u"wait"_s);
    QVERIFY(alice->isConnected());
}

void tst_ServerDialback::deletedFromItsSignals_data()
{
    // "incoming": the stream the peer opens to the Korvi domain; "verification": the stream on
    // which the Korvi side asks the peer's server about the key presented there; "outgoing": the
    // stream the Korvi side opens to deliver to the peer's domain.
    QTest::addColumn<QString>("stream");
    QTest::addColumn<QString>("signal");
    // What ends the signal's way to the slot: "stream" (the stream alone), "server" (the
    // server, and its streams with it) or "both" (the stream first, then the server).
    QTest::addColumn<QString>("victim");
    // How the verification stream ends: "closed" by the authoritative server before it answers,
    // or "answered", when the receiving stream closes it itself.
    QTest::addColumn<QString>("end");

    const QList<std::tuple<const char *, const char *, const char *>> signals_ {
        {"incoming", "connected", ""},
        {"incoming", "disconnected", ""},
        {"incoming", "dialbackRequestReceived", ""},
        {"incoming", "elementReceived", ""},
        {"verification", "dialbackResponseReceived", ""},
        {"verification", "disconnected", "closed"},
        {"verification", "disconnected", "answered"},
        {"outgoing", "connected", ""},
        {"outgoing", "disconnected", ""},
    };
    for (const auto &[stream, signal, end] : signals_) {
        for (const auto *victim : {"stream", "server", "both"}) {
            QTest::addRow("%s %s%s%s, %s deleted", stream, signal, *end ? " " : "", end, victim)
                << QString::fromLatin1(stream) << QString::fromLatin1(signal)
                << QString::fromLatin1(victim) << QString::fromLatin1(end);
        }
    }
}

// An application may delete a server stream, or the server that owns it, from any signal of the
// stream; what the peers send afterwards finds nothing (run under ASan).
void tst_ServerDialback::deletedFromItsSignals()
{
    QFETCH(QString, stream);
    QFETCH(QString, signal);
    QFETCH(QString, victim);
    QFETCH(QString, end);

    QPointer<KorviServer> server = new KorviServer;
    server->setDomain(KorviDomain);
    server->setUnencryptedServerStreamsAllowed(true);
    QVERIFY(server->listenForServers(QHostAddress(KorviAddress), 5269));
    RawListener peerServer;
    QVERIFY(peerServer.listenOn(PeerAddress, 5269));

    QPointer<QObject> target;
    KorviTest::SignalDeleter deleter;
    deleter.deletion = [&] {
        if (victim != u"server") {
            delete target.data();
        }
        if (victim != u"stream") {
            delete server.data();
        }
    };
    const auto watch = [&](QObject *object) {
        target = object;
        return object && deleter.connectTo(object, signal);
    };
    const auto answerHeader = [](RawSession *session, const QString &id) {
        return session && session->waitForHeader(1, TimeoutMs)
            && session->send(KorviTest::serverStreamHeader(PeerDomain, KorviDomain, id)
                             + "<stream:features/>");
    };

    std::unique_ptr<RawSession> peer;
    if (stream == u"outgoing") {
        QVERIFY(server->sendPacket(
            KorviMessage(u"alice@korvi.test"_s, u"bob@peer.test"_s, u"first"_s)));
        QVERIFY(watch(server->findChild<KorviOutgoingServer *>(QString(), Qt::FindDirectChildrenOnly)));
        auto *delivery = peerServer.waitForSession(0, TimeoutMs);
        QVERIFY(answerHeader(delivery, u"peer-stream"_s));
        QVERIFY(!delivery->waitFor(KorviTest::isDialbackElement(KorviDialback::Result), TimeoutMs)
                     .isNull());
        if (signal == u"connected") {
            // Two more wait behind the first when the stream becomes ready.
            server->sendPacket(KorviMessage(u"alice@korvi.test"_s, u"bob@peer.test"_s, u"2"_s));
            delivery->send("<db:result from='peer.test' to='korvi.test' type='valid'/>");
        } else {
            delivery->socket().disconnectFromHost();
        }
    } else {
        peer = std::make_unique<RawSession>(
            RawSession::Target {KorviAddress, 5269, KorviDomain, {}, false,
                                KorviTest::serverStreamHeader(PeerDomain, KorviDomain, {})});
        QVERIFY2(peer->connectToServer(TimeoutMs), qPrintable(peer->errorString()));
        auto *incoming = server->findChild<KorviIncomingServer *>();
        QVERIFY(incoming);
        if (stream == u"incoming") {
            QVERIFY(watch(incoming));
        }
        if (signal == u"disconnected" && stream == u"incoming") {
            peer->disconnectFromServer();
        } else if (signal == u"dialbackRequestReceived") {
            // Two in one read: the second finds the deleted object.
            peer->send("<db:verify from='peer.test' to='korvi.test' id='a'>k1</db:verify>"
                       "<db:verify from='peer.test' to='korvi.test' id='b'>k2</db:verify>");
        } else {
            peer->send("<db:result from='peer.test' to='korvi.test'>key</db:result>");
            auto *authority = peerServer.waitForSession(0, TimeoutMs);
            QVERIFY(authority);
            QVERIFY(KorviTest::waitUntil(
                [&] { return incoming->findChild<KorviOutgoingServer *>() != nullptr; },
                TimeoutMs));
            if (stream == u"verification") {
                QVERIFY(watch(incoming->findChild<KorviOutgoingServer *>()));
            }
            QVERIFY(answerHeader(authority, u"authority-stream"_s));
            QVERIFY(!authority->waitFor(KorviTest::isDialbackElement(KorviDialback::Verify),
                                        TimeoutMs)
                         .isNull());
            if (end == u"closed") {
                authority->socket().disconnectFromHost();
            } else {
                authority->send("<db:verify from='peer.test' to='korvi.test' type='valid' id='"
                                + peer->streamId().toUtf8() + "'/>");
            }
            if (signal == u"elementReceived") {
                QVERIFY(!peer->waitFor(KorviTest::isDialbackElement(KorviDialback::Result),
                                       TimeoutMs)
                             .isNull());
                peer->send("<message from='alice@peer.test' to='bob@korvi.test' id='1'/>"
                           "<message from='alice@peer.test' to='bob@korvi.test' id='2'/>");
            }
        }
    }
    QVERIFY2(KorviTest::waitUntil([&] { return deleter.deleted; }, TimeoutMs),
             qPrintable(stream + u' ' + signal));
    QVERIFY(!target);
    QCOMPARE(!server, victim != u"stream");
    // Whatever the connections still report finds nothing.
    QTest::qWait(SilenceMs);
    delete server.data();
}

KORVI_TEST_MAIN_IN_PRIVATE_NETWORK(tst_ServerDialback)
#include "tst_serverdialback.moc"
