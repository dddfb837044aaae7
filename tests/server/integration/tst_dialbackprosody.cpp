// SPDX-License-Identifier: LGPL-2.1-or-later
// Server-to-server streams with Prosody as the peer, in a network of the test's own: the Korvi
// domain on 127.0.0.2 (found without SRV record, on port 5269), Prosody's on 127.0.0.3 (found
// through its SRV record). Messages go both ways with dialback in both directions, first over
// plain streams that the test settings allow, then over TLS with the test CA; a forged key for
// the Korvi domain is refused.

#include "korvidialbackserver.h"
#include "korviprivatenetwork.h"
#include "korviprosodyserver.h"
#include "korvirawsession.h"
#include "korvistreamelements_p.h"
#include "korvitestwait.h"

#include <QSslSocket>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::DialbackServer;
using KorviTest::ProsodyServer;
using KorviTest::RawSession;

namespace {

constexpr int TimeoutMs = 30'000;
const auto KorviDomain = u"korvi.test"_s;
const auto KorviAddress = u"127.0.0.2"_s;
const auto ProsodyDomain = u"prosody.test"_s;
const auto ProsodyAddress = u"127.0.0.3"_s;
constexpr quint16 ProsodyS2sPort = 5270;
const auto Bob = u"bob"_s;
const auto BobPassword = u"hunter2"_s;

QString diagnostics(const ProsodyServer &prosody, const DialbackServer &korvi)
{
    QString text = u"\n--- Korvi streams ---\n"_s;
    for (const auto &record : korvi.records()) {
        text += record->log.join(u'\n') + u"\n--\n"_s;
    }
    if (const auto outgoing = korvi.outgoing(ProsodyDomain)) {
        text += u"--- Korvi to Prosody ---\n"_s + outgoing->log.join(u'\n');
    }
    return text + u"\n--- Prosody ---\n"_s + prosody.logText().right(12'000);
}

} // namespace

class tst_DialbackProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void bothDirections_data();
    void bothDirections();
    void forgedKeyRefused();

private:
    bool startProsody(ProsodyServer &prosody, bool tls);
    void startKorvi(DialbackServer &korvi, const ProsodyServer &prosody, bool tls);

    KorviTest::PrivateNetwork m_network;
};

void tst_DialbackProsody::initTestCase()
{
    KORVI_START_PRIVATE_NETWORK(
        m_network, {{KorviDomain, KorviAddress}, {ProsodyDomain, ProsodyAddress}},
        {{u"_xmpp-server._tcp."_s + ProsodyDomain, ProsodyDomain, ProsodyS2sPort, 0}});
}

bool tst_DialbackProsody::startProsody(ProsodyServer &prosody, bool tls)
{
    prosody.setHost(ProsodyAddress);
    prosody.setDomain(ProsodyDomain);
    prosody.setS2sPort(ProsodyS2sPort);
    prosody.addCertificateName(KorviDomain);
    prosody.enableModule(u"dialback"_s);
    if (tls) {
        prosody.addGlobalConfig(u"s2s_require_encryption = true"_s);
    } else {
        // No STARTTLS anywhere: the streams stay plain.
        prosody.disableModule(u"tls"_s);
        prosody.setRequireEncryption(false);
        prosody.addGlobalConfig(u"s2s_require_encryption = false"_s);
    }
    return prosody.registerUser(Bob, BobPassword) && prosody.start();
}

void tst_DialbackProsody::startKorvi(DialbackServer &korvi, const ProsodyServer &prosody, bool tls)
{
    if (tls) {
        korvi.setTls(prosody.certificates().certificate(), prosody.certificates().privateKey());
        korvi.setCaCertificates(prosody.caCertificates());
    } else {
        korvi.setUnencryptedStreamAllowed(true);
    }
    QVERIFY2(korvi.listenOn(KorviAddress, 5269), qPrintable(korvi.errorString()));
}

void tst_DialbackProsody::bothDirections_data()
{
    QTest::addColumn<bool>("tls");

    QTest::newRow("plain streams allowed") << false;
    QTest::newRow("TLS with the test CA") << true;
}

void tst_DialbackProsody::bothDirections()
{
    QFETCH(bool, tls);

    ProsodyServer prosody;
    QVERIFY2(startProsody(prosody, tls), qPrintable(prosody.errorString()));
    DialbackServer korvi(KorviDomain);
    startKorvi(korvi, prosody, tls);
    if (QTest::currentTestFailed()) {
        return;
    }

    RawSession bob(RawSession::Target {prosody.host(),
                                       tls ? prosody.c2sDirectTlsPort() : prosody.c2sPort(),
                                       ProsodyDomain,
                                       prosody.sslConfiguration(),
                                       tls,
                                       {}});
    QVERIFY2(bob.login(Bob, BobPassword, u"desk"_s), qPrintable(bob.errorString()));
    bob.send("<presence/>");

    // Korvi to Prosody: Prosody checks the key with the Korvi domain, which it finds without SRV
    // record on 127.0.0.2:5269.
    const auto sent
        = korvi.send(ProsodyDomain,
                     "<message from='alice@korvi.test/phone' to='bob@prosody.test/desk' "
                     "id='k1' type='chat'><body>Hello from Korvi</body></message>");
    const auto message = bob.waitFor(
        [](const QDomElement &element) {
            return element.localName() == u"message" && element.attribute(u"id"_s) == u"k1";
        },
        TimeoutMs);
    QVERIFY2(!message.isNull(), qPrintable(bob.errorString() + diagnostics(prosody, korvi)));
    QCOMPARE(message.attribute(u"from"_s), u"alice@korvi.test/phone"_s);
    QCOMPARE(message.firstChildElement(u"body"_s).text(), u"Hello from Korvi"_s);
    QVERIFY(KorviTest::waitUntil([&] { return sent->has_value(); }, TimeoutMs));
    QVERIFY(std::holds_alternative<Korvi::SendSuccess>(**sent));
    const auto outgoing = korvi.outgoing(ProsodyDomain);
    QCOMPARE(outgoing->connectedCount, 1);

    // Prosody to Korvi: Korvi checks Prosody's key with a verification stream through the SRV
    // record.
    bob.send("<message to='alice@korvi.test' id='p1' type='chat'><body>Hello from Prosody</body>"
             "</message>");
    const auto received = [&] {
        const auto elements = korvi.elements();
        const auto found = std::find_if(elements.begin(), elements.end(), [](const auto &e) {
            return e.attribute(u"id"_s) == u"p1";
        });
        return found == elements.end() ? QDomElement() : *found;
    };
    QVERIFY2(KorviTest::waitUntil([&] { return !received().isNull(); }, TimeoutMs),
             qPrintable(diagnostics(prosody, korvi)));
    const auto incoming = received();
    QCOMPARE(incoming.attribute(u"from"_s), u"bob@prosody.test/desk"_s);
    QCOMPARE(incoming.attribute(u"to"_s), u"alice@korvi.test"_s);
    QCOMPARE(incoming.firstChildElement(u"body"_s).text(), u"Hello from Prosody"_s);

    // Both checks ran: Prosody asked about Korvi's key, Korvi verified Prosody's domain over a
    // verification stream of its own; with TLS every one of these streams was encrypted first.
    qsizetype verifyRequests = 0;
    int verified = 0;
    bool verificationEncrypted = false;
    for (const auto &record : korvi.records()) {
        verifyRequests += record->verifyRequests.size();
        verified += record->connectedCount;
        for (const auto &request : std::as_const(record->verifyRequests)) {
            QCOMPARE(request.from(), ProsodyDomain);
        }
        if (record->connectedCount > 0 || !record->verifyRequests.isEmpty()) {
            // The accepted socket hands its connection to the stream's own transport, which
            // logs the end of its handshake.
            QCOMPARE(record->hasLog(KorviLogger::DebugMessage, u"Socket encrypted"_s), tls);
        }
        verificationEncrypted = verificationEncrypted
            || record->hasLog(KorviLogger::DebugMessage, u"Starting encryption"_s);
    }
    QVERIFY2(verifyRequests > 0, qPrintable(diagnostics(prosody, korvi)));
    QCOMPARE(verified, 1);
    QCOMPARE(verificationEncrypted, tls);
    QCOMPARE(outgoing->hasLog(KorviLogger::DebugMessage, u"Starting encryption"_s), tls);
}

void tst_DialbackProsody::forgedKeyRefused()
{
    ProsodyServer prosody;
    QVERIFY2(startProsody(prosody, false), qPrintable(prosody.errorString()));
    DialbackServer korvi(KorviDomain);
    startKorvi(korvi, prosody, false);
    if (QTest::currentTestFailed()) {
        return;
    }

    // An impostor claims the Korvi domain with a key that Korvi's secret did not give.
    RawSession impostor(
        RawSession::Target {ProsodyAddress,
                            ProsodyS2sPort,
                            ProsodyDomain,
                            {},
                            false,
                            KorviTest::serverStreamHeader(KorviDomain, ProsodyDomain, {})});
    QVERIFY2(impostor.connectToServer(TimeoutMs), qPrintable(impostor.errorString()));
    impostor.send("<db:result from='korvi.test' to='prosody.test'>"
                  "00000000000000000000000000000000000000000000000000000000000000</db:result>");
    const auto answer = impostor.waitFor(
        [](const QDomElement &element) { return element.localName() == u"result"; }, TimeoutMs);
    QVERIFY2(!answer.isNull(), qPrintable(impostor.errorString() + diagnostics(prosody, korvi)));
    QCOMPARE(answer.attribute(u"type"_s), u"invalid"_s);

    // Korvi was asked, and said no.
    QVERIFY(!korvi.records().isEmpty());
    QCOMPARE(korvi.records().constFirst()->verifyRequests.size(), 1);
}

KORVI_TEST_MAIN_IN_PRIVATE_NETWORK(tst_DialbackProsody)
#include "tst_dialbackprosody.moc"
