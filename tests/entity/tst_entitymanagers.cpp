// SPDX-License-Identifier: LGPL-2.1-or-later
// The managers of the entity services inside a client that is not connected: what they answer to
// requests (read from what the client tries to write, which its socket logs), which stanzas they
// take, and how their own requests fail without a connection.

#include "korviclient.h"
#include "korvientitytimemanager.h"
#include "korviexternalservicediscoverymanager.h"
#include "korvisentlog.h"
#include "korvitestsupport.h"
#include "korviutils.h"
#include "korviversionmanager.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::SentLog;
using KorviTest::xmlToDom;

namespace {

QString request(const QString &type, const QString &payload, const QString &id = u"q1"_s)
{
    return u"<iq xmlns='jabber:client' type='%1' id='%2' from='romeo@montague.lit/orchard' "
           "to='juliet@capulet.lit/balcony'>%3</iq>"_s.arg(type, id, payload);
}

// What a manager answers with when there is no application object.
struct Defaults
{
    QString name;
    QString version;
    QString os;
} WithoutApplication;

constexpr auto VersionQuery = "<query xmlns='jabber:iq:version'/>";
constexpr auto TimeQuery = "<time xmlns='urn:xmpp:time'/>";

} // namespace

// Qt Test runs each private slot as a test, except init() and cleanup(), which it calls around
// every test and every data row, and the _data() slots, which supply the rows. So each row starts
// with a new client, new managers and a new log.
class tst_EntityManagers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void defaultManagers();
    void versionDefaults();
    void versionAnswer();
    void setRequestsRefused_data();
    void setRequestsRefused();
    void timeAnswer_data();
    void timeAnswer();
    void stanzasNotTaken_data();
    void stanzasNotTaken();
    void requestsWithoutConnection();
    void features();

private:
    std::unique_ptr<KorviClient> m_client;
    // The fixture never deletes the two managers itself; init() replaces both pointers before each
    // run.
    KorviVersionManager *m_version = nullptr;
    KorviEntityTimeManager *m_time = nullptr;
    // Built on *m_client, so it is declared after the client and is destroyed before it.
    std::unique_ptr<SentLog> m_log;
};

void tst_EntityManagers::init()
{
    // Starts without the default managers, so the two added below are the only ones in the client
    // and the tests can reach them through the member pointers.
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_client->setLogger(nullptr);
    m_version = new KorviVersionManager;
    m_time = new KorviEntityTimeManager;
    // A failed check in init() makes Qt Test skip the test function, so no test runs with a
    // manager that was not added.
    QVERIFY(m_client->addExtension(m_version));
    QVERIFY(m_client->addExtension(m_time));
    m_log = std::make_unique<SentLog>(*m_client);
}

void tst_EntityManagers::cleanup()
{
    // The log goes first because it was built on the client that the next line destroys.
    m_log.reset();
    m_client.reset();
    // Name and version are process-wide and would outlast versionDefaults(), which sets both. An
    // empty name makes Qt fall back to the name of the executable, and versionAnswer() compares
    // with whatever applicationName() then returns.
    QCoreApplication::setApplicationName({});
    QCoreApplication::setApplicationVersion({});
}

void tst_EntityManagers::defaultManagers()
{
    KorviClient client;
    // Kept in a local variable so that both searches give iterators into the same list; the order
    // check below could not compare them otherwise.
    const auto extensions = client.extensions();
    const auto version = std::find_if(extensions.begin(), extensions.end(), [](auto *extension) {
        return qobject_cast<KorviVersionManager *>(extension);
    });
    const auto time = std::find_if(extensions.begin(), extensions.end(), [](auto *extension) {
        return qobject_cast<KorviEntityTimeManager *>(extension);
    });
    // These two checks leave the function on failure, so an end iterator is never dereferenced
    // further down.
    QVERIFY(version != extensions.end());
    QVERIFY(time != extensions.end());
    // The version manager comes before the entity time manager.
    QVERIFY(version < time);
    QCOMPARE(client.versionManager(), *version);
    QVERIFY(!KorviClient(KorviClient::NoManagers).versionManager());
}

void tst_EntityManagers::versionDefaults()
{
    // Without an application (made before it, in main()), the library's name and version; no
    // operating system.
    QCOMPARE(WithoutApplication.name, u"Based on Korvi"_s);
    QVERIFY(WithoutApplication.os.isEmpty());
    QCOMPARE(
        WithoutApplication.version,
        u"%1.%2.%3"_s.arg(KORVI_VERSION_MAJOR).arg(KORVI_VERSION_MINOR).arg(KORVI_VERSION_PATCH));

    // Both values are set before the manager is created, the reverse of main(), where the manager
    // exists before there is any application object.
    QCoreApplication::setApplicationName(u"Nurse"_s);
    QCoreApplication::setApplicationVersion(u"2.4"_s);
    KorviVersionManager named;
    QCOMPARE(named.clientName(), u"Nurse"_s);
    QCOMPARE(named.clientVersion(), u"2.4"_s);
}

void tst_EntityManagers::versionAnswer()
{
    // Goes through findExtension() instead of m_version, so this also shows that the client finds
    // the manager by its type.
    QVERIFY(m_client->findExtension<KorviVersionManager>()->handleStanza(
        xmlToDom(request(u"get"_s, QString::fromLatin1(VersionQuery)))));
    auto answer = m_log->take();
    QCOMPARE(answer.attribute(u"type"_s), u"result"_s);
    QCOMPARE(answer.attribute(u"id"_s), u"q1"_s);
    QCOMPARE(answer.attribute(u"to"_s), u"romeo@montague.lit/orchard"_s);
    auto query = answer.firstChildElement();
    QCOMPARE(query.namespaceURI(), u"jabber:iq:version"_s);
    // No operating system has been set, so the answer has no os element at all, not an empty one.
    QCOMPARE(KorviTest::childTagNames(query), QStringList({u"name"_s, u"version"_s}));
    QCOMPARE(query.firstChildElement(u"name"_s).text(), QCoreApplication::applicationName());

    // What the application sets is answered; an empty value is left out; the order is name, os,
    // version.
    m_version->setClientName(u"Nurse"_s);
    m_version->setClientOs(u"Verona OS"_s);
    QVERIFY(
        m_version->handleStanza(xmlToDom(request(u"get"_s, QString::fromLatin1(VersionQuery)))));
    query = m_log->take().firstChildElement();
    QCOMPARE(KorviTest::childTagNames(query), QStringList({u"name"_s, u"os"_s, u"version"_s}));
    QCOMPARE(query.firstChildElement(u"os"_s).text(), u"Verona OS"_s);
    // Name and os keep the values set above, so clearing the version alone must reduce the three
    // elements to name and os.
    m_version->setClientVersion({});
    QVERIFY(
        m_version->handleStanza(xmlToDom(request(u"get"_s, QString::fromLatin1(VersionQuery)))));
    QCOMPARE(KorviTest::childTagNames(m_log->take().firstChildElement()),
             QStringList({u"name"_s, u"os"_s}));
}

void tst_EntityManagers::setRequestsRefused_data()
{
    // Each payload carries values that differ from the real ones, so a manager that stored them
    // would be noticed.
    QTest::addColumn<QString>("payload");
    QTest::newRow("version")
        << u"<query xmlns='jabber:iq:version'><name>Evil</name><os>Forged</os></query>"_s;
    QTest::newRow("time")
        << u"<time xmlns='urn:xmpp:time'><tzo>Z</tzo><utc>2000-01-01T00:00:00Z</utc></time>"_s;
}

void tst_EntityManagers::setRequestsRefused()
{
    QFETCH(QString, payload);
    const auto element = xmlToDom(request(u"set"_s, payload, u"s1"_s));
    // The time manager sees the element only if the version manager has declined it, so at most
    // one of them takes the request.
    QVERIFY(m_version->handleStanza(element) || m_time->handleStanza(element));
    const auto answer = m_log->take();
    QCOMPARE(answer.attribute(u"type"_s), u"error"_s);
    QCOMPARE(answer.attribute(u"id"_s), u"s1"_s);
    QCOMPARE(answer.attribute(u"to"_s), u"romeo@montague.lit/orchard"_s);
    // Parsing the answer back gives typed access to the error's type, condition and text.
    KorviIq iq;
    iq.parse(answer);
    QCOMPARE(iq.error().type(), KorviStanza::Error::Cancel);
    QCOMPARE(iq.error().condition(), KorviStanza::Error::BadRequest);
    QCOMPARE(iq.error().text(), u"Only IQ requests of type 'get' allowed."_s);
    // The answer carries no payload, and the request changed nothing.
    QCOMPARE(KorviTest::childTagNames(answer), QStringList({u"error"_s}));
    QCOMPARE(m_version->clientName(), QCoreApplication::applicationName());
    QVERIFY(m_version->clientOs().isEmpty());
}

void tst_EntityManagers::timeAnswer_data()
{
    // Zones use the POSIX form, whose sign counts hours west of UTC, the opposite of the tzo text.
    // "EET-2" is therefore +02:00, or 2 * 3600 = 7200 seconds, and "NST3:30" is -03:30, or -(3 *
    // 3600 + 30 * 60) = -12600.
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("tzo");
    QTest::addColumn<int>("offset");

    QTest::newRow("two hours east") << "EET-2"_ba << u"+02:00"_s << 7200;
    // A zero offset is written as "Z", not as "+00:00".
    QTest::newRow("UTC") << "UTC0"_ba << u"Z"_s << 0;
    QTest::newRow("three and a half hours west") << "NST3:30"_ba << u"-03:30"_s << -12600;
}

void tst_EntityManagers::timeAnswer()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, tzo);
    QFETCH(int, offset);

    const auto previousZone = qgetenv("TZ");
    KorviTest::useLocalTimeZone(zone.constData());
    // Together with the second reading below, this brackets both answers, so the reported time can
    // be checked without a fixed clock.
    const auto before = QDateTime::currentDateTimeUtc();
    const bool taken
        = m_time->handleStanza(xmlToDom(request(u"get"_s, QString::fromLatin1(TimeQuery))));
    // The same request as a direct call, which returns the typed IQ with the offset in seconds
    // instead of XML. It must run while the test zone is still in force.
    const auto direct = m_time->handleIq(KorviEntityTimeIq());
    const auto after = QDateTime::currentDateTimeUtc();
    // Restored before the first check, because a failing check returns at once and would leave the
    // test zone set for later tests.
    KorviTest::useLocalTimeZone(previousZone.constData());
    QVERIFY(taken);

    const auto answer = m_log->take();
    QCOMPARE(answer.attribute(u"type"_s), u"result"_s);
    QCOMPARE(answer.attribute(u"id"_s), u"q1"_s);
    QCOMPARE(answer.attribute(u"to"_s), u"romeo@montague.lit/orchard"_s);
    const auto time = answer.firstChildElement(u"time"_s);
    QCOMPARE(time.namespaceURI(), u"urn:xmpp:time"_s);
    QCOMPARE(time.firstChildElement(u"tzo"_s).text(), tzo);
    const auto utcText = time.firstChildElement(u"utc"_s).text();
    QVERIFY2(utcText.endsWith(u'Z'), qPrintable(utcText));
    const auto utc = KorviUtils::datetimeFromString(utcText);
    // This holds only if the text keeps its milliseconds: with a start at 12:00:00.250, a time cut
    // to 12:00:00 would lie before it.
    QVERIFY(utc >= before && utc <= after);
    // Milliseconds only when there are some.
    QCOMPARE(utcText.contains(u'.'), utc.time().msec() != 0);

    // Checked first because std::get throws if the variant holds another alternative.
    QVERIFY(std::holds_alternative<KorviEntityTimeIq>(direct));
    QCOMPARE(std::get<KorviEntityTimeIq>(direct).tzo(), offset);
    QCOMPARE(std::get<KorviEntityTimeIq>(direct).type(), KorviIq::Result);
}

void tst_EntityManagers::stanzasNotTaken_data()
{
    QTest::addColumn<QString>("xml");

    // Answers that no request of the managers asked for are left to the client, which reports
    // them as unclaimed IQs; a manager never reports them.
    QTest::newRow("version result")
        << request(u"result"_s, u"<query xmlns='jabber:iq:version'><name>Exodus</name></query>"_s);
    QTest::newRow("version error")
        << request(u"error"_s,
                   u"<query xmlns='jabber:iq:version'/><error type='cancel'>"
                   "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                   "</error>"_s);
    QTest::newRow("time result") << request(u"result"_s,
                                            u"<time xmlns='urn:xmpp:time'><tzo>Z</tzo>"
                                            "<utc>2006-12-19T17:58:35Z</utc></time>"_s);
    // The element name alone is not enough; the namespace has to match too.
    QTest::newRow("time in another namespace") << request(u"get"_s, u"<time xmlns='urn:other'/>"_s);
    // A request is judged by its first payload element, so a time element after a ping does not
    // count.
    QTest::newRow("time not first")
        << request(u"get"_s, u"<ping xmlns='urn:xmpp:ping'/><time xmlns='urn:xmpp:time'/>"_s);
    // Holds both payloads, so each manager meets its own query and must still decline, since the
    // stanza is not an IQ.
    QTest::newRow("message with a query")
        << u"<message><query xmlns='jabber:iq:version'/><time xmlns='urn:xmpp:time'/></message>"_s;
}

void tst_EntityManagers::stanzasNotTaken()
{
    QFETCH(QString, xml);
    // A spy records only what is emitted after its creation, so both are set up before the stanza
    // is handled.
    QSignalSpy versions(m_version, &KorviVersionManager::versionReceived);
    QSignalSpy times(m_time, &KorviEntityTimeManager::timeReceived);
    const auto element = xmlToDom(xml);
    QVERIFY(!m_version->handleStanza(element));
    QVERIFY(!m_time->handleStanza(element));
    QVERIFY(m_log->sent.isEmpty());
    QCOMPARE(versions.size(), 0);
    QCOMPARE(times.size(), 0);
}

void tst_EntityManagers::requestsWithoutConnection()
{
    QSignalSpy versions(m_version, &KorviVersionManager::versionReceived);
    QSignalSpy times(m_time, &KorviEntityTimeManager::timeReceived);
    // Without a connection no request goes out, and the returned string is empty.
    QVERIFY(m_version->requestVersion(u"juliet@capulet.lit/balcony"_s).isEmpty());
    QVERIFY(m_time->requestTime(u"juliet@capulet.lit/balcony"_s).isEmpty());
    QCOMPARE(versions.size(), 0);
    QCOMPARE(times.size(), 0);

    bool finished = false;
    // The coroutine is called at once and uses its captures through a temporary lambda, which is
    // gone after this statement. It therefore has to finish without suspending beyond it. The
    // check that follows, with no event loop in between, relies on the error being available
    // immediately.
    [&]() -> KorviTask<void> {
        auto result = co_await m_time->requestEntityTime(u"juliet@capulet.lit/balcony"_s);
        finished = std::holds_alternative<KorviError>(result);
    }();
    QVERIFY(finished);

    auto *services = new KorviExternalServiceDiscoveryManager;
    m_client->addExtension(services);
    // Reset so that the success of the previous request cannot satisfy the next check.
    finished = false;
    [&]() -> KorviTask<void> {
        auto result = co_await services->requestServices(u"capulet.lit"_s, {});
        finished = std::holds_alternative<KorviError>(result);
    }();
    QVERIFY(finished);

    // Without a client at all.
    KorviEntityTimeManager alone;
    QVERIFY(alone.requestTime(u"a@b"_s).isEmpty());
    finished = false;
    [&]() -> KorviTask<void> {
        auto result = co_await alone.requestEntityTime(u"a@b"_s);
        finished = std::holds_alternative<KorviError>(result);
    }();
    QVERIFY(finished);
}

void tst_EntityManagers::features()
{
    QCOMPARE(m_version->discoveryFeatures(), QList<QString>({u"jabber:iq:version"_s}));
    QCOMPARE(m_time->discoveryFeatures(), QList<QString>({u"urn:xmpp:time"_s}));
    // A temporary manager that belongs to no client is enough here, as the features can be asked
    // for without one.
    QCOMPARE(KorviExternalServiceDiscoveryManager().discoveryFeatures(),
             QList<QString>({u"urn:xmpp:extdisco:2"_s}));
    QVERIFY(m_version->discoveryIdentities().isEmpty());
}

int main(int argc, char *argv[])
{
    {
        // Created and destroyed inside this block, before the application object below exists. Its
        // values are copied out for versionDefaults(), which runs when there already is an
        // application and could not obtain them any more.
        KorviVersionManager manager;
        WithoutApplication = {manager.clientName(), manager.clientVersion(), manager.clientOs()};
    }
    QCoreApplication application(argc, argv);
    tst_EntityManagers test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_entitymanagers.moc"
