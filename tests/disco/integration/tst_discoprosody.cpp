// SPDX-License-Identifier: LGPL-2.1-or-later
// Service discovery, ping and the typed IQ helpers against a real Prosody: Korvi's requests are
// answered, its readers understand the answers, the verification value of Prosody's own
// disco#info answer is the one slixmpp computes, and the error answers that the unit tests read
// from tests/data/disco are still what Prosody sends.
//
// KORVI_RECORD_DISCO_FIXTURES=1 writes the answers anew into tests/data/disco, where the unit tests
// read the error answers and the fuzzing helper takes all of them as seeds.

#include "korvidiscoinfo.h"
#include "korvidiscoitems.h"
#include "korvidiscoveryiq.h"
#include "korvielement.h"
#include "korviiq_p.h"
#include "korvipingiq.h"
#include "korviprosodyserver.h"
#include "korvirawsession.h"
#include "korvitestsupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Used for the recorded fixtures, the input of the Python script and the messages of failed
// checks, so all three hold the answer in the same serialized form.
QByteArray elementXml(const QDomElement &element)
{
    return serializeXml(KorviElement(element));
}

// With KORVI_RECORD_DISCO_FIXTURES set, writes the answer into tests/data/disco; true then.
bool record(const QString &fixture, const QDomElement &answer)
{
    // Without the variable nothing is written and the caller goes on to its comparison. With it, a
    // file that can't be opened ends the run through qFatal, so an unwritable fixture is not
    // passed over.
    if (!qEnvironmentVariableIsSet("KORVI_RECORD_DISCO_FIXTURES")) {
        return false;
    }
    QFile file(KorviTest::dataPath(u"disco/"_s + fixture));
    if (!file.open(QIODevice::WriteOnly)) {
        qFatal("Cannot write %s", qPrintable(file.fileName()));
    }
    file.write(elementXml(answer) + '\n');
    return true;
}

// Wraps a payload in a get IQ and serializes it. Callers hand the same id to the session's
// request(), which needs it to pick out the answer.
template<typename P> QByteArray request(const QString &to, P payload, const QString &id)
{
    return serializeXml(CompatIq<P>(Iq<IqType::Get, P> {id, {}, to, {}, std::move(payload)}));
}

} // namespace

class tst_DiscoProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void serverInfo();
    void serverItems();
    void discoveryIq();
    void ping();
    void errorAnswers_data();
    void errorAnswers();

private:
    KorviTest::ProsodyServer m_server;
    // Exists only between the server's start and its stop: made after start() because the login
    // needs a running server, and reset before stop().
    std::unique_ptr<KorviTest::RawSession> m_session;
};

// Modules, contact addresses, the room component and the account are configured before start(),
// and the login comes last. The test functions share this one server and session, so their
// requests carry different ids, such as info1, items1 and info2.
void tst_DiscoProsody::initTestCase()
{
    m_server.enableModule(u"version"_s);
    m_server.enableModule(u"server_contact_info"_s);
    // serverInfo() expects the two admin addresses in this order in the server information form.
    m_server.addHostConfig(u"contact_info = { abuse = { \"mailto:abuse@localhost\" }, "
                           "admin = { \"xmpp:admin@localhost\", \"mailto:admin@localhost\" } }"_s);
    m_server.addComponent(u"rooms"_s, u"muc"_s);
    QVERIFY2(m_server.registerUser(u"alice"_s, u"wonderland"_s),
             qPrintable(m_server.errorString()));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    m_session = std::make_unique<KorviTest::RawSession>(m_server);
    QVERIFY2(m_session->login(u"alice"_s, u"wonderland"_s, u"disco"_s),
             qPrintable(m_session->errorString()));
}

void tst_DiscoProsody::cleanupTestCase()
{
    m_session.reset();
    m_server.stop();
}

void tst_DiscoProsody::serverInfo()
{
    const auto answer
        = m_session->request(request(m_server.domain(), KorviDiscoInfo(), u"info1"_s), u"info1"_s);
    auto response = readIqResponse<KorviDiscoInfo>(answer);
    QVERIFY2(std::holds_alternative<KorviDiscoInfo>(response), elementXml(answer).constData());
    const auto info = std::get<KorviDiscoInfo>(response);
    // Recorded after the type check, so an error answer does not replace the fixture.
    record(u"prosody-info.xml"_s, answer);

    QVERIFY(info.identities().contains(KorviDiscoIdentity(u"server"_s, u"im"_s, u"Prosody"_s)));
    QVERIFY(info.features().contains(u"http://jabber.org/protocol/disco#info"_s));
    QVERIFY(info.features().contains(u"urn:xmpp:ping"_s));
    const auto contact = info.dataForm(u"http://jabber.org/network/serverinfo");
    QVERIFY2(contact, elementXml(answer).constData());
    const auto admin = contact->fieldValue(u"admin-addresses");
    QVERIFY(admin);
    QCOMPARE(admin->toStringList(),
             QStringList({u"xmpp:admin@localhost"_s, u"mailto:admin@localhost"_s}));

    // Prosody's answer verifies against the value slixmpp computes from the same XML.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(u"answers.xml"_s));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The answer is given the name prosody, and the value is read from the script's JSON output
    // under the same name further down. Only the query element is put in, without the IQ around
    // it, because the hash is made from the query's contents.
    file.write("<answers xmlns='urn:korvi:test:answers'><answer name='prosody'>");
    file.write(elementXml(Korvi::Private::firstChildElement(answer, u"query")));
    file.write("</answer></answers>");
    // Closing flushes the file before the other process reads it.
    file.close();
    QProcess python;
    python.start(u"/usr/bin/python3"_s,
                 {KorviTest::dataPath(u"disco/caps_with_slixmpp.py"_s), file.fileName()});
    // The wait is limited to a minute. The exit code is read only once the process has ended, and
    // its error output becomes the failure message.
    QVERIFY(python.waitForFinished(60000));
    QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
    // Output that is not JSON or lacks the key gives an empty string, which the next check turns
    // into a failure.
    const auto ver = QJsonDocument::fromJson(python.readAllStandardOutput())
                         .object()
                         .value(u"prosody"_s)
                         .toString();
    QVERIFY(!ver.isEmpty());
    // The script's value is base64 text. The hash is encoded for this comparison, and the text is
    // decoded for verifyEntityCapabilities(), which takes the raw bytes.
    QCOMPARE(info.calculateEntityCapabilitiesHash().toBase64(), ver.toLatin1());
    QVERIFY(std::holds_alternative<Korvi::Success>(
        info.verifyEntityCapabilities(QByteArray::fromBase64(ver.toLatin1()))));
}

void tst_DiscoProsody::serverItems()
{
    const auto answer = m_session->request(
        request(m_server.domain(), KorviDiscoItems(), u"items1"_s), u"items1"_s);
    auto response = readIqResponse<KorviDiscoItems>(answer);
    QVERIFY2(std::holds_alternative<KorviDiscoItems>(response), elementXml(answer).constData());
    const auto items = std::get<KorviDiscoItems>(response).items();
    record(u"prosody-items.xml"_s, answer);
    QVERIFY2(items.contains(KorviDiscoItem(u"rooms.localhost"_s)), elementXml(answer).constData());

    // The room service found there answers as a conference service.
    const auto roomInfo = m_session->request(
        request(u"rooms.localhost"_s, KorviDiscoInfo(), u"info2"_s), u"info2"_s);
    const auto info = readIqResponse<KorviDiscoInfo>(roomInfo);
    QVERIFY2(std::holds_alternative<KorviDiscoInfo>(info), elementXml(roomInfo).constData());
    const auto identities = std::get<KorviDiscoInfo>(info).identities();
    // A service may list several identities, so one match is enough, but category and type must
    // both match in the same identity.
    QVERIFY(std::any_of(identities.begin(), identities.end(), [](const auto &identity) {
        return identity.category() == u"conference" && identity.type() == u"text";
    }));
}

void tst_DiscoProsody::discoveryIq()
{
    // The older IQ asks and reads both kinds of answer as well.
    KorviDiscoveryIq infoRequest;
    // No query type is set here; the InfoQuery in the answer shows what the default asks for.
    infoRequest.setTo(m_server.domain());
    const auto infoAnswer = m_session->request(serializeXml(infoRequest), infoRequest.id());
    QVERIFY(KorviDiscoveryIq::isDiscoveryIq(infoAnswer));
    KorviDiscoveryIq info;
    info.parse(infoAnswer);
    QCOMPARE(info.type(), KorviIq::Result);
    QCOMPARE(info.queryType(), KorviDiscoveryIq::InfoQuery);
    QVERIFY(info.features().contains(u"urn:xmpp:ping"_s));
    // The older and the newer class must compute the same hash from one and the same answer.
    QCOMPARE(info.verificationString(),
             std::get<KorviDiscoInfo>(readIqResponse<KorviDiscoInfo>(infoAnswer))
                 .calculateEntityCapabilitiesHash());

    KorviDiscoveryIq itemsRequest;
    itemsRequest.setQueryType(KorviDiscoveryIq::ItemsQuery);
    itemsRequest.setTo(m_server.domain());
    const auto itemsAnswer = m_session->request(serializeXml(itemsRequest), itemsRequest.id());
    KorviDiscoveryIq items;
    items.parse(itemsAnswer);
    QCOMPARE(items.type(), KorviIq::Result);
    QCOMPARE(items.queryType(), KorviDiscoveryIq::ItemsQuery);
    QVERIFY(items.items().contains(KorviDiscoItem(u"rooms.localhost"_s)));
}

void tst_DiscoProsody::ping()
{
    KorviPingIq ping;
    ping.setTo(m_server.domain());
    const auto answer = m_session->request(serializeXml(ping), ping.id());
    QCOMPARE(answer.attribute(u"type"_s), u"result"_s);
    // Nothing in a ping's answer needs reading, so the type and the id are what ties it to the
    // request.
    QCOMPARE(answer.attribute(u"id"_s), ping.id());
}

void tst_DiscoProsody::errorAnswers_data()
{
    QTest::addColumn<QString>("fixture");
    // A stanza that must succeed before the request is sent; empty where the row needs no
    // preparation.
    QTest::addColumn<QByteArray>("setup");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("id");
    QTest::addColumn<KorviStanza::Error::Condition>("condition");

    // The domain does answer disco#info, as serverInfo() shows, so the error comes from the node
    // alone.
    KorviDiscoInfo unknownNode;
    unknownNode.setNode(u"urn:korvi:test:no-such-node"_s);
    QTest::newRow("item-not-found") << u"error-item-not-found.xml"_s << QByteArray()
                                    << request(m_server.domain(), unknownNode, u"err-node"_s)
                                    << u"err-node"_s << KorviStanza::Error::ItemNotFound;
    // A PEP node that keeps no items has none to give.
    QTest::newRow("feature-not-implemented")
        << u"error-feature-not-implemented.xml"_s
        << QByteArray("<iq type='set' id='volatile'>"
                      "<pubsub xmlns='http://jabber.org/protocol/pubsub'>"
                      "<create node='urn:korvi:test:volatile'/><configure>"
                      "<x xmlns='jabber:x:data' type='submit'>"
                      "<field var='FORM_TYPE' type='hidden'>"
                      "<value>http://jabber.org/protocol/pubsub#node_config</value></field>"
                      "<field var='pubsub#persist_items'><value>0</value></field>"
                      "</x></configure></pubsub></iq>")
        << QByteArray("<iq type='get' id='err-feature'>"
                      "<pubsub xmlns='http://jabber.org/protocol/pubsub'>"
                      "<items node='urn:korvi:test:volatile'/></pubsub></iq>")
        << u"err-feature"_s << KorviStanza::Error::FeatureNotImplemented;
    // A payload nobody serves, and an entity that does not exist.
    QTest::newRow("service-unavailable (payload)")
        << u"error-service-unavailable-payload.xml"_s << QByteArray()
        << QByteArray("<iq type='get' id='err-payload' to='localhost'>"
                      "<query xmlns='urn:korvi:test:unknown'/></iq>")
        << u"err-payload"_s << KorviStanza::Error::ServiceUnavailable;
    // initTestCase() registers alice only, so nobody is an account the server does not have.
    QTest::newRow("service-unavailable (entity)")
        << u"error-service-unavailable.xml"_s << QByteArray()
        << request(u"nobody@localhost"_s, KorviDiscoInfo(), u"err-service"_s) << u"err-service"_s
        << KorviStanza::Error::ServiceUnavailable;
}

void tst_DiscoProsody::errorAnswers()
{
    QFETCH(QString, fixture);
    QFETCH(QByteArray, setup);
    // This local hides the helper template request(), so the call below sends the row's bytes as
    // they are.
    QFETCH(QByteArray, request);
    QFETCH(QString, id);
    QFETCH(KorviStanza::Error::Condition, condition);

    if (!setup.isEmpty()) {
        // The setup stanza brings its own id, volatile in the row that has one, so no further
        // column is needed for it.
        const auto setupId = KorviTest::xmlToDom(QString::fromUtf8(setup)).attribute(u"id"_s);
        const auto answer = m_session->request(setup, setupId);
        QVERIFY2(answer.attribute(u"type"_s) == u"result", elementXml(answer).constData());
    }

    const auto answer = m_session->request(request, id);
    // A null element means that no answer came; this is told apart from a wrong answer before
    // anything is parsed.
    QVERIFY2(!answer.isNull(), qPrintable(m_session->errorString()));
    // A pubsub answer can be read as KorviDiscoInfo here because only the error alternative is
    // expected.
    const auto response = readIqResponse<KorviDiscoInfo>(answer);
    QVERIFY2(std::holds_alternative<KorviStanza::Error>(response), elementXml(answer).constData());
    const auto error = std::get<KorviStanza::Error>(response);
    QCOMPARE(error.condition(), condition);

    // A recording run ends here: comparing the answer with the file just written from it would
    // prove nothing.
    if (record(fixture, answer)) {
        return;
    }
    const auto path = KorviTest::dataPath(u"disco/"_s + fixture);
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    const auto recorded
        = readIqResponse<KorviDiscoInfo>(KorviTest::xmlToDom(QString::fromUtf8(file.readAll())));
    QVERIFY(std::holds_alternative<KorviStanza::Error>(recorded));
    const auto recordedError = std::get<KorviStanza::Error>(recorded);
    // Condition, type and text are compared instead of the XML, so ids or attribute order may
    // differ from the recorded answer.
    QCOMPARE(recordedError.condition(), error.condition());
    QCOMPARE(recordedError.type(), error.type());
    QCOMPARE(recordedError.text(), error.text());
}

QTEST_GUILESS_MAIN(tst_DiscoProsody)
#include "tst_discoprosody.moc"
