// SPDX-License-Identifier: LGPL-2.1-or-later
// The server's part in dialback against a scripted peer server, in a network of the test's own:
// a stanza to the peer's domain opens one outgoing stream (reused for the next stanza), and the
// server vouches for the key of that stream when the peer asks over a stream of its own: "valid"
// for the right key, "invalid" for another, no answer about a domain it has no stream to.

#include "korvidialback.h"
#include "korvidialbackserver.h"
#include "korvimessage.h"
#include "korviprivatenetwork.h"
#include "korvirawsession.h"
#include "korvitestcertificates.h"
#include "korvitestserver.h"
#include "korvitestwait.h"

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

KORVI_TEST_MAIN_IN_PRIVATE_NETWORK(tst_ServerDialback)
#include "tst_serverdialback.moc"
