// SPDX-License-Identifier: LGPL-2.1-or-later
// The entity service elements against a real Prosody: its time and version answers, its contact
// addresses, STUN and TURN entries with time-limited credentials from external service discovery
// (kept out of the log), and push notifications enabled and disabled with cloud_notify.

#include "korvicontactaddresses.h"
#include "korvidiscoinfo.h"
#include "korvielement.h"
#include "korvientitytimeiq.h"
#include "korviexternalservicediscoveryiq.h"
#include "korviiq_p.h"
#include "korviprosodyserver.h"
#include "korvipushenableiq.h"
#include "korvirawsession.h"
#include "korvitestsupport.h"
#include "korviversioniq.h"

#include <QMessageAuthenticationCode>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

QByteArray elementXml(const QDomElement &element)
{
    return serializeXml(KorviElement(element));
}

const auto TurnSecret = "korvi-turn-secret"_ba;

} // namespace

class tst_EntityProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void serverTime();
    void serverVersion();
    void contactAddresses();
    void externalServices();
    void pushEnableAndDisable();

private:
    KorviTest::ProsodyServer m_server;
    std::unique_ptr<KorviTest::RawSession> m_session;
};

void tst_EntityProsody::initTestCase()
{
    m_server.enableModule(u"server_contact_info"_s);
    m_server.enableModule(u"external_services"_s);
    m_server.enableModule(u"cloud_notify"_s);
    m_server.addHostConfig(
        u"contact_info = { abuse = { \"mailto:abuse@localhost\", \"xmpp:abuse@localhost\" }, "
        "security = { \"https://localhost/security\" } }"_s);
    m_server.addHostConfig(
        u"external_services = {\n"
        "  { type = \"stun\", transport = \"udp\", host = \"127.0.0.1\", port = 3478 },\n"
        "  { type = \"turn\", transport = \"udp\", host = \"127.0.0.1\", port = 3478,\n"
        "    secret = \"%1\", ttl = 600 },\n"
        "}"_s.arg(QString::fromLatin1(TurnSecret)));
    QVERIFY2(m_server.registerUser(u"alice"_s, u"wonderland"_s),
             qPrintable(m_server.errorString()));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    m_session = std::make_unique<KorviTest::RawSession>(m_server);
    QVERIFY2(m_session->login(u"alice"_s, u"wonderland"_s, u"entity"_s),
             qPrintable(m_session->errorString()));
}

void tst_EntityProsody::cleanupTestCase()
{
    m_session.reset();
    m_server.stop();
}

void tst_EntityProsody::serverTime()
{
    KorviEntityTimeIq request;
    request.setTo(m_server.domain());
    const auto before = QDateTime::currentDateTimeUtc();
    const auto answer = m_session->request(serializeXml(request), request.id());
    QVERIFY2(KorviEntityTimeIq::isEntityTimeIq(answer), elementXml(answer).constData());
    KorviEntityTimeIq time;
    time.parse(answer);
    QCOMPARE(time.type(), KorviIq::Result);
    QCOMPARE(time.from(), m_server.domain());
    QVERIFY2(time.utc().isValid(), elementXml(answer).constData());
    QCOMPARE(time.utc().timeSpec(), Qt::UTC);
    // Prosody writes whole seconds.
    QVERIFY(time.utc() >= before.addSecs(-1));
    QVERIFY(time.utc() <= QDateTime::currentDateTimeUtc().addSecs(1));
    QVERIFY(std::abs(time.tzo()) <= 14 * 3600);
}

void tst_EntityProsody::serverVersion()
{
    KorviVersionIq request;
    request.setTo(m_server.domain());
    const auto answer = m_session->request(serializeXml(request), request.id());
    QVERIFY2(KorviVersionIq::isVersionIq(answer), elementXml(answer).constData());
    KorviVersionIq version;
    version.parse(answer);
    QCOMPARE(version.type(), KorviIq::Result);
    QCOMPARE(version.name(), u"Prosody"_s);
    QVERIFY2(version.version().startsWith(u"0."_s), qPrintable(version.version()));
}

void tst_EntityProsody::contactAddresses()
{
    const auto answer
        = m_session->request(serializeXml(CompatIq<KorviDiscoInfo>(Iq<IqType::Get, KorviDiscoInfo> {
                                 u"contact1"_s, {}, m_server.domain(), {}, {}})),
                             u"contact1"_s);
    auto response = readIqResponse<KorviDiscoInfo>(answer);
    QVERIFY2(std::holds_alternative<KorviDiscoInfo>(response), elementXml(answer).constData());
    const auto form
        = std::get<KorviDiscoInfo>(response).dataForm(u"http://jabber.org/network/serverinfo");
    QVERIFY2(form, elementXml(answer).constData());
    const auto addresses = KorviContactAddresses::fromDataForm(*form);
    QVERIFY(addresses);
    QCOMPARE(addresses->abuseAddresses(),
             QStringList({u"mailto:abuse@localhost"_s, u"xmpp:abuse@localhost"_s}));
    QCOMPARE(addresses->securityAddresses(), QStringList({u"https://localhost/security"_s}));
    QVERIFY(addresses->adminAddresses().isEmpty());
    QVERIFY(addresses->unknownFields().isEmpty());
}

void tst_EntityProsody::externalServices()
{
    KorviExternalServiceDiscoveryIq request;
    request.setTo(m_server.domain());
    const auto before = QDateTime::currentDateTimeUtc();
    const auto answer = m_session->request(serializeXml(request), request.id());
    QVERIFY2(KorviExternalServiceDiscoveryIq::isExternalServiceDiscoveryIq(answer),
             elementXml(answer).constData());
    KorviExternalServiceDiscoveryIq iq;
    iq.parse(answer);
    const auto services = iq.externalServices();
    QCOMPARE(services.size(), 2);

    const auto &stun = services[0];
    QCOMPARE(stun.type(), u"stun"_s);
    QCOMPARE(stun.host(), u"127.0.0.1"_s);
    QCOMPARE(stun.port(), std::optional<quint16>(3478));
    QCOMPARE(stun.transport(), std::optional(KorviExternalService::Transport::Udp));
    QVERIFY(!stun.username() && !stun.password() && !stun.restricted());

    // TURN credentials as the TURN REST scheme gives them: the expiry as user name, its HMAC with
    // the shared secret as password, valid for the configured ten minutes.
    const auto &turn = services[1];
    QCOMPARE(turn.type(), u"turn"_s);
    QCOMPARE(turn.restricted(), std::optional(true));
    QVERIFY(turn.username() && turn.password() && turn.expires());
    QVERIFY(turn.expires()->isValid());
    QVERIFY(*turn.expires() >= before.addSecs(599));
    QVERIFY(*turn.expires() <= QDateTime::currentDateTimeUtc().addSecs(601));
    QCOMPARE(turn.username()->toLongLong(), turn.expires()->toSecsSinceEpoch());
    QCOMPARE(
        *turn.password(),
        QString::fromLatin1(QMessageAuthenticationCode::hash(turn.username()->toUtf8(), TurnSecret,
                                                             QCryptographicHash::Sha1)
                                .toBase64()));

    // The session's transcript is what the socket logs: the credentials are not in it.
    const auto transcript = m_session->errorString();
    QVERIFY2(transcript.contains(u"urn:xmpp:extdisco:2"_s), qPrintable(transcript));
    QVERIFY2(!transcript.contains(*turn.password()), qPrintable(transcript));
    QVERIFY2(!transcript.contains(*turn.username()), qPrintable(transcript));
    QVERIFY2(transcript.contains(u"password=\"[hidden]\""_s)
                 || transcript.contains(u"password='[hidden]'"_s),
             qPrintable(transcript));
}

void tst_EntityProsody::pushEnableAndDisable()
{
    KorviDataForm options(KorviDataForm::Submit);
    options.appendField(
        KorviDataForm::Field(KorviDataForm::Field::Hidden, u"FORM_TYPE"_s,
                             u"http://jabber.org/protocol/pubsub#publish-options"_s));
    options.appendField(
        KorviDataForm::Field(KorviDataForm::Field::TextSingle, u"secret"_s, u"push-secret"_s));

    KorviPushEnableIq enable;
    enable.setType(KorviIq::Set);
    enable.setMode(KorviPushEnableIq::Enable);
    enable.setJid(u"push.localhost"_s);
    enable.setNode(u"yxs32uqsflafdk3iuqo"_s);
    enable.setDataForm(options);
    auto answer = m_session->request(serializeXml(enable), enable.id());
    QVERIFY2(answer.attribute(u"type"_s) == u"result", elementXml(answer).constData());

    KorviPushEnableIq disable;
    disable.setType(KorviIq::Set);
    disable.setJid(u"push.localhost"_s);
    disable.setNode(u"yxs32uqsflafdk3iuqo"_s);
    answer = m_session->request(serializeXml(disable), disable.id());
    QVERIFY2(answer.attribute(u"type"_s) == u"result", elementXml(answer).constData());

    // The answers come from cloud_notify itself, which announces push on the account.
    const auto info
        = m_session->request(serializeXml(CompatIq<KorviDiscoInfo>(Iq<IqType::Get, KorviDiscoInfo> {
                                 u"push-info"_s, {}, u"alice@localhost"_s, {}, {}})),
                             u"push-info"_s);
    const auto features = readIqResponse<KorviDiscoInfo>(info);
    QVERIFY2(std::holds_alternative<KorviDiscoInfo>(features), elementXml(info).constData());
    QVERIFY(std::get<KorviDiscoInfo>(features).features().contains(u"urn:xmpp:push:0"_s));
}

QTEST_GUILESS_MAIN(tst_EntityProsody)
#include "tst_entityprosody.moc"
