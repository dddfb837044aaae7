// SPDX-License-Identifier: LGPL-2.1-or-later
// The entity services against a real Prosody: a Korvi client asks Prosody for its time, version
// and external services (STUN and TURN with time-limited credentials, kept out of the log) with
// its managers, pings it, reads its contact addresses and enables and disables push notifications
// with cloud_notify; slixmpp asks the Korvi client for its version and time; a raw session sends it
// requests it refuses and answers it never asked for.

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvicontactaddresses.h"
#include "korvidiscoinfo.h"
#include "korvielement.h"
#include "korvientitytimemanager.h"
#include "korviexternalservicediscoveryiq.h"
#include "korviexternalservicediscoverymanager.h"
#include "korviiq_p.h"
#include "korvipingiq.h"
#include "korviprosodyserver.h"
#include "korvipushenableiq.h"
#include "korvipythonpeer.h"
#include "korvirawsession.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"
#include "korviutils.h"
#include "korviversionmanager.h"

#include <QMessageAuthenticationCode>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Limit for one wait, not for a whole test. Waits return as soon as their condition holds, so the
// twenty seconds are spent only when something fails to arrive.
constexpr int TimeoutMs = 20'000;
// Shared by both sides of the TURN check: it goes into Prosody's configuration and is the key when
// the test recomputes the password. It passes through Latin-1 on its way there, so it has to stay
// within that character set for the two to agree.
const auto TurnSecret = "korvi-turn-secret"_ba;

// Gives failure messages the text of an element. The caller takes constData() of the temporary
// inside the same expression, before the bytes are freed.
QByteArray elementXml(const QDomElement &element)
{
    return serializeXml(KorviElement(element));
}

// Bridges a coroutine result to the linear style of a test. The optional is empty until keep()
// stores the answer, so an empty slot means that nothing has come yet, while an error is a stored
// value like any other.
template<typename T> struct Result
{
    // Shared with the coroutine. A failed check returns from the test at once and destroys this
    // object, and a late answer must still find a live slot to write to.
    std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
    bool wait() const
    {
        return KorviTest::waitUntil([this] { return value->has_value(); }, TimeoutMs);
    }
    // Valid only after wait() has returned true; before that it would dereference an empty
    // optional, which is undefined behaviour.
    T &operator*() const { return **value; }
};

// Both parameters are taken by value so that they live in the coroutine's frame. References would
// dangle as soon as resultOf() returns, while the answer is still on its way.
template<typename T> KorviTask<void> keep(KorviTask<T> task, std::shared_ptr<std::optional<T>> out)
{
    *out = co_await task;
}

template<typename T> Result<T> resultOf(KorviTask<T> task)
{
    Result<T> result;
    // The task that keep() returns is dropped here, so the tests count on the coroutine running on
    // without it. If the answer is already there, the slot may be filled before this call returns.
    keep(std::move(task), result.value);
    return result;
}

// Takes a variant of any success type, as long as KorviError is among its alternatives. With a
// success inside it gives an empty string, so it can be used as a message without checking first.
QString errorText(const auto &result)
{
    const auto *error = std::get_if<KorviError>(&result);
    return error ? error->description : QString();
}

} // namespace

// Qt Test runs the slots in declaration order between initTestCase() and cleanupTestCase(), and
// runs no test function if the first of these fails. All tests share one server and Juliet's one
// connected client, so a test must leave her online. The log grows across tests, and the client
// name set in slixmppAsksKorvi() stays for those after it.
class tst_EntityProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void serverTime();
    void serverVersion();
    void ping();
    void externalServices();
    void contactAddresses();
    void pushEnableAndDisable();
    void slixmppAsksKorvi();
    void requestsRefusedAndAnswersIgnored();
    void servicesOfAPeer();

private:
    // Declared before the client, so that members destroyed in reverse order take the client down
    // while the server object still exists.
    KorviTest::ProsodyServer m_server;
    std::unique_ptr<KorviClient> m_client;
    KorviExternalServiceDiscoveryManager *m_services = nullptr;
    // The text of each log message since before the login. It explains failures and is also
    // evidence: externalServices() searches it for credentials.
    QStringList m_log;
};

void tst_EntityProsody::initTestCase()
{
    // Modules, host settings and users are all given before start(), so the server has them from
    // its first moment.
    m_server.enableModule(u"server_contact_info"_s);
    m_server.enableModule(u"external_services"_s);
    m_server.enableModule(u"cloud_notify"_s);
    m_server.addHostConfig(
        u"contact_info = { abuse = { \"mailto:abuse@localhost\", \"xmpp:abuse@localhost\" }, "
        "security = { \"https://localhost/security\" } }"_s);
    // The STUN entry has no secret and is expected without credentials. The TURN entry has one,
    // and its ttl of 600 seconds is what the expiry bounds in externalServices() are built on.
    // That test also takes the entries by position, so the order here matters.
    m_server.addHostConfig(
        u"external_services = {\n"
        "  { type = \"stun\", transport = \"udp\", host = \"127.0.0.1\", port = 3478 },\n"
        "  { type = \"turn\", transport = \"udp\", host = \"127.0.0.1\", port = 3478,\n"
        "    secret = \"%1\", ttl = 600 },\n"
        "}"_s.arg(QString::fromLatin1(TurnSecret)));
    // Each password is "secret-" followed by the user name, as in "secret-romeo". The logins
    // further down spell these out and must match.
    for (const auto &user : {u"juliet"_s, u"romeo"_s, u"nurse"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));

    // Juliet's client has the default managers, among them the version and entity time ones.
    m_client = std::make_unique<KorviClient>(KorviClient::DefaultManagers);
    // Added by hand, whereas the version and time managers must already be there as defaults. The
    // pointer is kept because the later tests send their requests through it.
    m_services = new KorviExternalServiceDiscoveryManager;
    QVERIFY(m_client->addExtension(m_services));
    QVERIFY(m_client->findExtension<KorviVersionManager>());
    QVERIFY(m_client->findExtension<KorviEntityTimeManager>());
    // Connected before the login, so that a failed connection can be explained from the log. With
    // this object as context the connection ends when the test object goes away.
    connect(m_client.get(), &KorviLoggable::logMessage, this,
            [this](KorviLogger::MessageType, const QString &text) { m_log.append(text); });
    auto configuration = m_server.clientConfiguration(u"juliet"_s, u"secret-juliet"_s);
    // A fixed resource gives Juliet a full JID. Peers need it, because a server answers requests
    // to a bare JID itself on behalf of the account instead of passing them to the client.
    configuration.setResource(u"balcony"_s);
    // The spy exists before connecting starts, so the signal can't be missed. The wait then looks
    // at the count, which also holds if the signal came before the wait began.
    QSignalSpy connected(m_client.get(), &KorviClient::connected);
    m_client->connectToServer(configuration);
    QVERIFY2(KorviTest::waitUntil([&] { return connected.size() > 0; }, TimeoutMs),
             qPrintable(m_log.join(u'\n').right(2000)));
}

void tst_EntityProsody::cleanupTestCase()
{
    // The client goes first, while its server is still running. This slot also runs after a failed
    // initTestCase(), when the pointer may be null, which reset() accepts.
    m_client.reset();
    m_server.stop();
}

void tst_EntityProsody::serverTime()
{
    auto *manager = m_client->findExtension<KorviEntityTimeManager>();
    // A second of slack, because the answer may be cut to whole seconds. Asked at 12:00:00.700, an
    // answer of 12:00:00 is earlier than the request, but still later than 11:59:59.700.
    const auto before = QDateTime::currentDateTimeUtc().addSecs(-1);
    auto result = resultOf(manager->requestEntityTime(m_server.domain()));
    QVERIFY(result.wait());
    QVERIFY2(std::holds_alternative<KorviEntityTimeIq>(*result), qPrintable(errorText(*result)));
    const auto &time = std::get<KorviEntityTimeIq>(*result);
    QCOMPARE(time.type(), KorviIq::Result);
    QCOMPARE(time.from(), m_server.domain());
    QVERIFY(time.utc().isValid());
    QCOMPARE(time.utc().timeSpec(), Qt::UTC);
    QVERIFY(time.utc() >= before);
    QVERIFY(time.utc() <= QDateTime::currentDateTimeUtc().addSecs(1));
    // The offset is in seconds. Fourteen hours, 50400 seconds, is the largest offset in use in the
    // world, and the check allows it on both sides of UTC.
    QVERIFY(std::abs(time.tzo()) <= 14 * 3600);

    // The older request reports its answer through the signal, once.
    QSignalSpy received(manager, &KorviEntityTimeManager::timeReceived);
    // Returns the id of the request rather than a task. The id is the only link to the answer, so
    // it is compared with that of the IQ the signal carries.
    const auto id = manager->requestTime(m_server.domain());
    QVERIFY(!id.isEmpty());
    QVERIFY(received.wait(TimeoutMs));
    const auto answer = received.first().first().value<KorviEntityTimeIq>();
    QCOMPARE(answer.id(), id);
    QCOMPARE(answer.from(), m_server.domain());
    QVERIFY(answer.utc().isValid());
    // Leaves time for a second signal from the same answer to show up, for instance if both ways
    // of asking reported it. Without the pause the count would be read too early to notice.
    QTest::qWait(100);
    QCOMPARE(received.size(), 1);

    // An entity that does not exist: the error answer is the result.
    auto missing = resultOf(manager->requestEntityTime(u"nobody@localhost/none"_s));
    QVERIFY(missing.wait());
    QVERIFY(std::holds_alternative<KorviError>(*missing));
    // Tells an error sent by the other side from a local failure such as a lost connection, which
    // would also be a KorviError.
    QVERIFY(std::get<KorviError>(*missing).isStanzaError());
}

void tst_EntityProsody::serverVersion()
{
    auto *manager = m_client->findExtension<KorviVersionManager>();
    QSignalSpy received(manager, &KorviVersionManager::versionReceived);
    const auto id = manager->requestVersion(m_server.domain());
    QVERIFY(!id.isEmpty());
    QVERIFY(received.wait(TimeoutMs));
    const auto version = received.first().first().value<KorviVersionIq>();
    QCOMPARE(version.id(), id);
    QCOMPARE(version.type(), KorviIq::Result);
    QCOMPARE(version.from(), m_server.domain());
    QCOMPARE(version.name(), u"Prosody"_s);
    // Only the leading "0." is required, so the test isn't tied to one release, but a server whose
    // version string starts otherwise fails here.
    QVERIFY2(version.version().startsWith(u"0."_s), qPrintable(version.version()));

    // An error answer gives no signal.
    received.clear();
    // The returned id shows that the request went out; otherwise the silence checked next would
    // prove nothing.
    QVERIFY(!manager->requestVersion(u"nobody@localhost/none"_s).isEmpty());
    // Success here means waiting in vain, so this line costs a full second on each good run.
    QVERIFY(!received.wait(1000));
}

void tst_EntityProsody::ping()
{
    KorviPingIq ping;
    ping.setTo(m_server.domain());
    // sendIq() resolves to the raw answer element instead of a typed IQ, which is why the type
    // attribute is read from the DOM below.
    auto result = resultOf(m_client->sendIq(std::move(ping)));
    QVERIFY(result.wait());
    QVERIFY2(std::holds_alternative<QDomElement>(*result), qPrintable(errorText(*result)));
    QCOMPARE(std::get<QDomElement>(*result).attribute(u"type"_s), u"result"_s);
}

void tst_EntityProsody::externalServices()
{
    const auto before = QDateTime::currentDateTimeUtc();
    auto result = resultOf(m_services->requestServices(m_server.domain(), {}));
    QVERIFY(result.wait());
    QVERIFY2((std::holds_alternative<QList<KorviExternalService>>(*result)),
             qPrintable(errorText(*result)));
    // A copy of the list, so the references to its entries taken below stay valid for the rest of
    // the test.
    const auto services = std::get<QList<KorviExternalService>>(*result);
    QCOMPARE(services.size(), 2);

    const auto &stun = services[0];
    QCOMPARE(stun.type(), u"stun"_s);
    QCOMPARE(stun.host(), u"127.0.0.1"_s);
    QCOMPARE(stun.port(), std::optional<quint16>(3478));
    QCOMPARE(stun.transport(), std::optional(KorviExternalService::Transport::Udp));
    // All three are unset, which is not the same as empty or false: the server sent no such
    // attributes.
    QVERIFY(!stun.username() && !stun.password() && !stun.restricted());

    // TURN credentials as the TURN REST scheme gives them: the expiry as user name, its HMAC with
    // the shared secret as password, valid for the configured ten minutes.
    const auto &turn = services[1];
    QCOMPARE(turn.type(), u"turn"_s);
    QCOMPARE(turn.restricted(), std::optional(true));
    QVERIFY(turn.username() && turn.password() && turn.expires());
    QVERIFY(turn.expires()->isValid());
    // The server adds 600 seconds to its own clock and may drop the fraction. With a start at
    // 12:00:00.700 the expiry can be 12:10:00, just under 600 seconds later, so 599 is the lower
    // bound and 601 the upper.
    QVERIFY(*turn.expires() >= before.addSecs(599));
    QVERIFY(*turn.expires() <= QDateTime::currentDateTimeUtc().addSecs(601));
    // toLongLong() gives 0 for text that isn't purely a number, so a user name with anything added
    // to the timestamp fails here as well.
    QCOMPARE(turn.username()->toLongLong(), turn.expires()->toSecsSinceEpoch());
    // Recomputed from the user name as received: HMAC-SHA1 over its UTF-8 bytes with the shared
    // secret as key, then Base64. A match shows that the client passed both values on unchanged.
    QCOMPARE(
        *turn.password(),
        QString::fromLatin1(QMessageAuthenticationCode::hash(turn.username()->toUtf8(), TurnSecret,
                                                             QCryptographicHash::Sha1)
                                .toBase64()));

    // The client's log holds the answer, without the credentials.
    const auto log = m_log.join(u'\n');
    // Comes first because it gives the checks after it their meaning: a log without the answer
    // would lack the credentials too.
    QVERIFY2(log.contains(u"urn:xmpp:extdisco:2"_s), qPrintable(log.right(2000)));
    QVERIFY2(!log.contains(*turn.password()), qPrintable(log.right(2000)));
    QVERIFY2(!log.contains(*turn.username()), qPrintable(log.right(2000)));
    // Either quote style will do, since the logged text may come from different XML writers. The
    // placeholder shows that the attribute was masked rather than the whole answer left out.
    QVERIFY2(log.contains(u"password=\"[hidden]\""_s) || log.contains(u"password='[hidden]'"_s),
             qPrintable(log.right(2000)));
}

void tst_EntityProsody::contactAddresses()
{
    // Of the addressing fields only the recipient, the server's domain, is set, and the payload is
    // an empty disco#info query.
    auto result = resultOf(m_client->sendIq(CompatIq<KorviDiscoInfo>(
        Iq<IqType::Get, KorviDiscoInfo> {{}, {}, m_server.domain(), {}, KorviDiscoInfo()})));
    QVERIFY(result.wait());
    QVERIFY2(std::holds_alternative<QDomElement>(*result), qPrintable(errorText(*result)));
    // Splits the raw answer into either the parsed payload or an error, so the next check also
    // covers an error answer.
    auto response = readIqResponse<KorviDiscoInfo>(std::get<QDomElement>(*result));
    QVERIFY(std::holds_alternative<KorviDiscoInfo>(response));
    const auto form
        = std::get<KorviDiscoInfo>(response).dataForm(u"http://jabber.org/network/serverinfo");
    QVERIFY(form);
    const auto addresses = KorviContactAddresses::fromDataForm(*form);
    QVERIFY(addresses);
    QCOMPARE(addresses->abuseAddresses(),
             QStringList({u"mailto:abuse@localhost"_s, u"xmpp:abuse@localhost"_s}));
    QCOMPARE(addresses->securityAddresses(), QStringList({u"https://localhost/security"_s}));
    // Kinds that the host settings leave out come back as empty lists. No unknown fields means
    // that the reader recognised everything in the server's form.
    QVERIFY(addresses->adminAddresses().isEmpty());
    QVERIFY(addresses->unknownFields().isEmpty());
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
    // The setup starts no push service under this name. Only the server's answer to the
    // registration is tested, not the delivery of a notification.
    enable.setJid(u"push.localhost"_s);
    enable.setNode(u"yxs32uqsflafdk3iuqo"_s);
    enable.setDataForm(options);
    auto enabled = resultOf(m_client->sendGenericIq(std::move(enable)));
    QVERIFY(enabled.wait());
    QVERIFY2(std::holds_alternative<Korvi::Success>(*enabled), qPrintable(errorText(*enabled)));

    // No mode is set, because a new IQ already disables. JID and node repeat those of the enable
    // request, so this names the same registration.
    KorviPushEnableIq disable;
    disable.setType(KorviIq::Set);
    disable.setJid(u"push.localhost"_s);
    disable.setNode(u"yxs32uqsflafdk3iuqo"_s);
    auto disabled = resultOf(m_client->sendGenericIq(std::move(disable)));
    QVERIFY(disabled.wait());
    QVERIFY2(std::holds_alternative<Korvi::Success>(*disabled), qPrintable(errorText(*disabled)));

    // The answers come from cloud_notify itself, which announces push on the account.
    auto info = resultOf(m_client->sendIq(CompatIq<KorviDiscoInfo>(Iq<IqType::Get, KorviDiscoInfo> {
        {}, {}, m_client->configuration().jidBare(), {}, KorviDiscoInfo()})));
    QVERIFY(info.wait());
    QVERIFY2(std::holds_alternative<QDomElement>(*info), qPrintable(errorText(*info)));
    const auto features = readIqResponse<KorviDiscoInfo>(std::get<QDomElement>(*info));
    QVERIFY(std::holds_alternative<KorviDiscoInfo>(features));
    QVERIFY(std::get<KorviDiscoInfo>(features).features().contains(u"urn:xmpp:push:0"_s));
}

void tst_EntityProsody::slixmppAsksKorvi()
{
    // Changes the shared client for the rest of the run. The values are unlike any likely default,
    // so finding them in the answer proves that the setters took effect.
    auto *version = m_client->findExtension<KorviVersionManager>();
    version->setClientName(u"Capulet Chat"_s);
    version->setClientVersion(u"1.2.3"_s);

    KorviTest::PythonPeer romeo;
    // The script reads its arguments by position: host, port, its own JID and password, the CA
    // certificate and last the full JID of the client to ask.
    QVERIFY(romeo.start(KorviTest::dataPath(u"entity/query_with_slixmpp.py"_s),
                        {m_server.host(), QString::number(m_server.c2sPort()),
                         u"romeo@localhost/orchard"_s, u"secret-romeo"_s,
                         m_server.caCertificatePath(), m_client->configuration().jid()}));
    const auto before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const auto versionAnswer = romeo.take(u"version"_s, TimeoutMs);
    QVERIFY2(!versionAnswer.isEmpty(), qPrintable(romeo.output()));
    QCOMPARE(versionAnswer[u"name"].toString(), u"Capulet Chat"_s);
    QCOMPARE(versionAnswer[u"version"].toString(), u"1.2.3"_s);
    // The operating system is not told.
    QVERIFY2(versionAnswer[u"os"].toString().isEmpty(), qPrintable(romeo.output()));
    // The raw XML is searched too, because the parsed value would be empty both for a missing
    // element and for an empty one.
    QVERIFY(!versionAnswer[u"xml"].toString().contains(u"<os"_s));

    const auto timeAnswer = romeo.take(u"time"_s, TimeoutMs);
    QVERIFY2(!timeAnswer.isEmpty(), qPrintable(romeo.output()));
    QCOMPARE(timeAnswer[u"from"].toString(), m_client->configuration().jid());
    const auto utcText = timeAnswer[u"utc"].toString();
    QVERIFY2(utcText.endsWith(u'Z'), qPrintable(romeo.output()));
    const auto utc = QDateTime::fromString(utcText, Qt::ISODateWithMs);
    QVERIFY2(utc.isValid(), qPrintable(romeo.output()));
    QVERIFY(utc >= before);
    QVERIFY(utc <= QDateTime::currentDateTimeUtc().addSecs(1));
    // The client runs in this same process and so in the same time zone, which lets the expected
    // text be computed here instead of fixed.
    QCOMPARE(timeAnswer[u"tzo"].toString(),
             KorviUtils::timezoneOffsetToString(QDateTime::currentDateTime().offsetFromUtc()));
    // slixmpp's own reader fares with Korvi's answer as it does with Prosody's.
    const auto serverTime = romeo.take(u"time"_s, TimeoutMs);
    QCOMPARE(serverTime[u"from"].toString(), m_server.domain());
    // Only equality is required. Whether slixmpp can read the value at all is left open, as long
    // as both answers fare alike.
    QCOMPARE(timeAnswer[u"slixmpp_reads"].toBool(), serverTime[u"slixmpp_reads"].toBool());

    // A script that gives up early reports another reason or none, so this catches a partial run
    // even though the answers taken so far were good.
    const auto finished = romeo.take(u"finished"_s, TimeoutMs);
    QVERIFY2(finished[u"reason"].toString() == u"done", qPrintable(romeo.output()));
    QVERIFY2(romeo.waitForFinished(TimeoutMs), qPrintable(romeo.output()));
}

void tst_EntityProsody::requestsRefusedAndAnswersIgnored()
{
    // A raw session sends bytes as they are written here, so it can produce stanzas that Korvi's
    // own classes would not build.
    KorviTest::RawSession nurse(m_server);
    QVERIFY2(nurse.login(u"nurse"_s, u"secret-nurse"_s, u"chamber"_s),
             qPrintable(nurse.errorString()));
    const auto juliet = m_client->configuration().jid();

    // Setting Juliet's time or version is refused.
    for (const auto &payload :
         {u"<query xmlns='jabber:iq:version'><name>Forged</name></query>"_s,
          u"<time xmlns='urn:xmpp:time'><tzo>Z</tzo><utc>2000-01-01T00:00:00Z</utc></time>"_s}) {
        // A new id for each round, so that request() can't take the answer to the first payload
        // for that to the second.
        const auto id = KorviUtils::generateStanzaHash(8);
        const auto answer = nurse.request(
            u"<iq type='set' id='%1' to='%2'>%3</iq>"_s.arg(id, juliet, payload).toUtf8(), id);
        QVERIFY2(answer.attribute(u"type"_s) == u"error", elementXml(answer).constData());
        // Parsed as a plain IQ, which is enough to reach the error's condition and text without
        // knowing the payload.
        KorviIq iq;
        iq.parse(answer);
        QCOMPARE(iq.error().condition(), KorviStanza::Error::BadRequest);
        QCOMPARE(iq.error().text(), u"Only IQ requests of type 'get' allowed."_s);
    }

    // Answers Juliet never asked for reach no manager's signal; the client reports them.
    auto *version = m_client->findExtension<KorviVersionManager>();
    auto *time = m_client->findExtension<KorviEntityTimeManager>();
    QSignalSpy versions(version, &KorviVersionManager::versionReceived);
    QSignalSpy times(time, &KorviEntityTimeManager::timeReceived);
    // This spy makes the zero counts below meaningful: once both answers have arrived here, the
    // managers have had their chance to react. Waiting for silence alone could pass merely because
    // nothing had been delivered.
    QSignalSpy iqs(m_client.get(), &KorviClient::iqReceived);
    // The id belongs to no request of Juliet's, while the payload is a well-formed version answer.
    // Only the missing request sets it apart from a real one.
    nurse.send(u"<iq type='result' id='unasked-1' to='%1'><query xmlns='jabber:iq:version'>"
               "<name>Forged</name></query></iq>"_s.arg(juliet)
                   .toUtf8());
    nurse.send(u"<iq type='result' id='unasked-2' to='%1'><time xmlns='urn:xmpp:time'>"
               "<tzo>Z</tzo><utc>2000-01-01T00:00:00Z</utc></time></iq>"_s.arg(juliet)
                   .toUtf8());
    QVERIFY(KorviTest::waitUntil([&] { return iqs.size() >= 2; }, TimeoutMs));
    QCOMPARE(versions.size(), 0);
    QCOMPARE(times.size(), 0);
    nurse.disconnectFromServer();
}

void tst_EntityProsody::servicesOfAPeer()
{
    KorviTest::RawSession nurse(m_server);
    QVERIFY2(nurse.login(u"nurse"_s, u"secret-nurse"_s, u"services"_s),
             qPrintable(nurse.errorString()));
    // Picks the request out of whatever else the session receives. Type "get" is required so that
    // an answer with the same payload isn't mistaken for it.
    const auto isServicesRequest = [](const QDomElement &element) {
        return element.tagName() == u"iq" && element.attribute(u"type"_s) == u"get"
            && KorviExternalServiceDiscoveryIq::isExternalServiceDiscoveryIq(element);
    };

    // An answer without services is an empty list, with or without the payload.
    for (const auto &payload : {u"<services xmlns='urn:xmpp:extdisco:2'/>"_s, QString()}) {
        // Only starts the request. Waiting for the result here would block, since the answer is
        // written further down by this same function.
        auto result = resultOf(m_services->requestServices(nurse.jid(), {}));
        const auto request = nurse.waitFor(isServicesRequest);
        QVERIFY2(!request.isNull(), qPrintable(nurse.errorString()));
        // Steps from the IQ to its "services" element and finds nothing inside: a request for all
        // services has no children.
        QVERIFY(request.firstChildElement().firstChildElement().isNull());
        // Both the id and the sender's address are taken from the request, so that the client can
        // match the answer to what it asked.
        nurse.send(u"<iq type='result' id='%1' to='%2'>%3</iq>"_s
                       .arg(request.attribute(u"id"_s), request.attribute(u"from"_s), payload)
                       .toUtf8());
        QVERIFY(result.wait());
        QVERIFY2((std::holds_alternative<QList<KorviExternalService>>(*result)),
                 qPrintable(errorText(*result)));
        QVERIFY(std::get<QList<KorviExternalService>>(*result).isEmpty());
    }

    // An error answer is the stanza error the client read from it.
    auto refused = resultOf(m_services->requestServices(nurse.jid(), {}));
    const auto request = nurse.waitFor(isServicesRequest);
    QVERIFY2(!request.isNull(), qPrintable(nurse.errorString()));
    nurse.send(u"<iq type='error' id='%1' to='%2'><error type='auth'>"
               "<forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s
                   .arg(request.attribute(u"id"_s), request.attribute(u"from"_s))
                   .toUtf8());
    QVERIFY(refused.wait());
    QVERIFY(std::holds_alternative<KorviError>(*refused));
    // The KorviError can carry different kinds of cause, and value() gives an empty optional if
    // the cause isn't a stanza error. That is checked before the condition is read.
    const auto stanzaError = std::get<KorviError>(*refused).value<KorviStanza::Error>();
    QVERIFY(stanzaError);
    QCOMPARE(stanzaError->condition(), KorviStanza::Error::Forbidden);
    nurse.disconnectFromServer();
}

// Runs with an event loop but without a GUI application, so the test needs no display.
QTEST_GUILESS_MAIN(tst_EntityProsody)
#include "tst_entityprosody.moc"
