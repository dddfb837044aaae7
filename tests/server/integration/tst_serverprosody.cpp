// SPDX-License-Identifier: LGPL-2.1-or-later
// KorviServer and Prosody as server-to-server peers, in a network of the test's own: the Korvi
// domain on 127.0.0.2 (found without SRV record, on port 5269), Prosody's on 127.0.0.3 (found
// through its SRV record). A client of each server writes to the other: the Korvi server opens a
// stream to Prosody on demand and vouches for its dialback key when Prosody asks, and verifies
// Prosody's key in turn; an IQ to a bare Korvi JID comes back answered for the account. First
// over plain streams that the server's setting allows, then over TLS with the test CA.

#include "korviprivatenetwork.h"
#include "korviprosodyserver.h"
#include "korvirawsession.h"
#include "korvitestserver.h"
#include "korvitestwait.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::ProsodyServer;
using KorviTest::RawSession;
using KorviTest::TestServer;

namespace {

constexpr int TimeoutMs = 30'000;
const auto KorviDomain = u"korvi.test"_s;
const auto KorviAddress = u"127.0.0.2"_s;
const auto ProsodyDomain = u"prosody.test"_s;
const auto ProsodyAddress = u"127.0.0.3"_s;
constexpr quint16 ProsodyS2sPort = 5270;
const auto Alice = u"alice"_s;
const auto AlicePassword = u"secret"_s;
const auto Bob = u"bob"_s;
const auto BobPassword = u"hunter2"_s;

QString diagnostics(const ProsodyServer &prosody, const TestServer &korvi)
{
    return u"\n--- Korvi ---\n"_s + korvi.log.join(u'\n') + u"\n--- Prosody ---\n"_s
        + prosody.logText().right(12'000);
}

std::function<bool(const QDomElement &)> withId(const QString &id)
{
    return [id](const QDomElement &element) { return element.attribute(u"id"_s) == id; };
}

} // namespace

class tst_ServerProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void bothDirections_data();
    void bothDirections();

private:
    KorviTest::PrivateNetwork m_network;
};

void tst_ServerProsody::initTestCase()
{
    KORVI_START_PRIVATE_NETWORK(
        m_network, {{KorviDomain, KorviAddress}, {ProsodyDomain, ProsodyAddress}},
        {{u"_xmpp-server._tcp."_s + ProsodyDomain, ProsodyDomain, ProsodyS2sPort, 0}});
}

void tst_ServerProsody::bothDirections_data()
{
    QTest::addColumn<bool>("tls");

    QTest::newRow("plain streams allowed") << false;
    QTest::newRow("TLS with the test CA") << true;
}

void tst_ServerProsody::bothDirections()
{
    QFETCH(bool, tls);

    ProsodyServer prosody;
    prosody.setHost(ProsodyAddress);
    prosody.setDomain(ProsodyDomain);
    prosody.setS2sPort(ProsodyS2sPort);
    prosody.addCertificateName(KorviDomain);
    prosody.enableModule(u"dialback"_s);
    if (tls) {
        prosody.addGlobalConfig(u"s2s_require_encryption = true"_s);
    } else {
        prosody.disableModule(u"tls"_s);
        prosody.setRequireEncryption(false);
        prosody.addGlobalConfig(u"s2s_require_encryption = false"_s);
    }
    QVERIFY2(prosody.registerUser(Bob, BobPassword) && prosody.start(),
             qPrintable(prosody.errorString()));

    // The Korvi server presents a certificate of the same test CA, which it also trusts.
    TestServer korvi(KorviDomain);
    korvi.checker.addAccount(Alice, AlicePassword);
    korvi.server.addCaCertificates(prosody.caCertificatePath());
    korvi.server.setUnencryptedServerStreamsAllowed(!tls);
    QVERIFY(korvi.listen(prosody.certificates(), QHostAddress(KorviAddress)));
    QVERIFY(korvi.server.listenForServers(QHostAddress(KorviAddress), 5269));

    QString error;
    auto alice = korvi.login(Alice, AlicePassword, u"phone"_s, &error);
    QVERIFY2(alice, qPrintable(error));
    RawSession bob(RawSession::Target {prosody.host(),
                                       tls ? prosody.c2sDirectTlsPort() : prosody.c2sPort(),
                                       ProsodyDomain,
                                       prosody.sslConfiguration(),
                                       tls,
                                       {}});
    QVERIFY2(bob.login(Bob, BobPassword, u"desk"_s), qPrintable(bob.errorString()));
    bob.send("<presence/>");

    // Korvi to Prosody: the first stanza opens the stream, the second takes the same one.
    alice->send("<message to='bob@prosody.test/desk' id='k1' type='chat'>"
                "<body>Hello from Korvi</body></message>");
    alice->send("<message to='bob@prosody.test' id='k2' type='chat'><body>Again</body></message>");
    const auto message = bob.waitFor(withId(u"k1"_s), TimeoutMs);
    QVERIFY2(!message.isNull(), qPrintable(bob.errorString() + diagnostics(prosody, korvi)));
    QCOMPARE(message.attribute(u"from"_s), u"alice@korvi.test/phone"_s);
    QCOMPARE(message.firstChildElement(u"body"_s).text(), u"Hello from Korvi"_s);
    QVERIFY2(!bob.waitFor(withId(u"k2"_s), TimeoutMs).isNull(), qPrintable(bob.errorString()));
    QCOMPARE(korvi.gauges.value(u"outgoing-server.count"_s), 1.0);
    // Prosody asked about the key, and the server's answer let the stream in.
    QVERIFY2(std::any_of(korvi.log.begin(), korvi.log.end(),
                         [](const QString &line) {
                             return line.startsWith(
                                 u"1: Received a dialback verify from 'prosody.test'"_s);
                         }),
             qPrintable(diagnostics(prosody, korvi)));
    QCOMPARE(korvi.server.statistics().value(u"outgoing-servers"_s).toLongLong(), 1);

    // Prosody to Korvi, verified over a stream of Korvi's own through the SRV record.
    bob.send("<message to='alice@korvi.test' id='p1' type='chat'><body>Hello from Prosody</body>"
             "</message>");
    const auto received = alice->waitFor(withId(u"p1"_s), TimeoutMs);
    QVERIFY2(!received.isNull(), qPrintable(alice->errorString() + diagnostics(prosody, korvi)));
    QCOMPARE(received.attribute(u"from"_s), u"bob@prosody.test/desk"_s);
    QCOMPARE(received.firstChildElement(u"body"_s).text(), u"Hello from Prosody"_s);
    QVERIFY(korvi.gauges.value(u"incoming-server.count"_s) >= 1.0);

    // An IQ to the bare JID is answered for the account, back over the server-to-server streams.
    bob.send("<iq to='alice@korvi.test' id='v1' type='get'><query xmlns='jabber:iq:version'/>"
             "</iq>");
    const auto answer = bob.waitFor(withId(u"v1"_s), TimeoutMs);
    QVERIFY2(!answer.isNull(), qPrintable(bob.errorString() + diagnostics(prosody, korvi)));
    QCOMPARE(answer.attribute(u"type"_s), u"error"_s);
    QCOMPARE(answer.attribute(u"from"_s), u"alice@korvi.test"_s);
    QCOMPARE(answer.firstChildElement(u"error"_s).firstChildElement().localName(),
             u"service-unavailable"_s);
    QVERIFY(alice->waitFor(withId(u"v1"_s), 0).isNull());

    korvi.server.close();
    QVERIFY(KorviTest::waitUntil(
        [&] { return korvi.server.statistics().value(u"outgoing-servers"_s).toLongLong() == 0; },
        TimeoutMs));
}

KORVI_TEST_MAIN_IN_PRIVATE_NETWORK(tst_ServerProsody)
#include "tst_serverprosody.moc"
