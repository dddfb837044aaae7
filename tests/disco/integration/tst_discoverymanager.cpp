// SPDX-License-Identifier: LGPL-2.1-or-later
// The discovery manager of a real client against Prosody with a MUC, a file sharing and a
// publish-subscribe component: service watches, shared and cached queries, the answers the client
// gives about itself, and entity capabilities checked by slixmpp and of slixmpp.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korvipresence.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvirawsession.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int TimeoutMs = 20'000;

// Sent stanzas of a client, from its log.
struct SentLog
{
    // Counting begins with the construction, so the tests make the log before they connect. The
    // client is also the connection's context, so the connection ends with it.
    explicit SentLog(KorviClient &client)
    {
        QObject::connect(&client, &KorviLoggable::logMessage, &client,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             if (type == KorviLogger::SentMessage) {
                                 sent.append(text);
                             }
                         });
    }
    // Counts stanzas, not occurrences: a stanza with the needle in it twice adds 1.
    int count(QStringView needle) const
    {
        return int(std::count_if(sent.begin(), sent.end(),
                                 [&](const QString &text) { return text.contains(needle); }));
    }
    QStringList sent;
};

// Turns a task into a plain value: a small coroutine awaits it and stores the value while
// waitUntil() waits for it to appear. Returns nullopt if the time runs out, so callers check the
// optional before the variant inside it.
template<typename T> std::optional<T> awaitResult(KorviTask<T> task)
{
    std::optional<T> result;
    // The lambda captures nothing: the closure is gone after this statement, while the coroutine
    // may still be suspended. The task parameter lives on in the coroutine's frame, and the result
    // is reached by reference.
    [](KorviTask<T> task, std::optional<T> &out) -> KorviTask<void> {
        out = co_await task;
    }(std::move(task), result);
    if (!KorviTest::waitUntil([&] { return result.has_value(); }, TimeoutMs)) {
        return std::nullopt;
    }
    return result;
}

QStringList jids(const QList<KorviDiscoService> &services)
{
    QStringList list;
    for (const auto &service : services) {
        list.append(service.jid);
    }
    // Sorted so that comparisons don't depend on the order in which services were found.
    list.sort();
    return list;
}

} // namespace

class tst_DiscoveryManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void serviceWatches();
    void sharedAndCachedQueries();
    void answersAboutItself_data();
    void answersAboutItself();
    void capabilitiesBothWays();

private:
    bool connectClient(KorviClient &client, const QString &user);

    KorviTest::ProsodyServer m_server;
};

// Each component name becomes the first part of an address the tests expect, for example upload in
// upload.localhost. Each password is secret- followed by the user's name, which connectClient()
// relies on.
void tst_DiscoveryManager::initTestCase()
{
    m_server.addComponent(u"conference"_s, u"muc"_s);
    m_server.addComponent(u"upload"_s, u"http_file_share"_s);
    m_server.addComponent(u"pubsub"_s, u"pubsub"_s);
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_DiscoveryManager::cleanupTestCase()
{
    m_server.stop();
}

// Starts a session and waits until connected() has been emitted; false if that takes longer than
// TimeoutMs.
bool tst_DiscoveryManager::connectClient(KorviClient &client, const QString &user)
{
    bool connected = false;
    const auto connection =
        connect(&client, &KorviClient::connected, this, [&] { connected = true; });
    client.connectToServer(m_server.clientConfiguration(user, u"secret-"_s + user));
    const bool ok = KorviTest::waitUntil([&] { return connected; }, TimeoutMs);
    // The slot refers to the local flag, so the connection must not outlive this call.
    disconnect(connection);
    return ok;
}

void tst_DiscoveryManager::serviceWatches()
{
    KorviClient client;
    SentLog log(client);
    auto *disco = client.findExtension<KorviDiscoveryManager>();
    QVERIFY(disco);
    auto rooms = disco->discoverServices(Korvi::Disco::Category::Conference,
                                         Korvi::Disco::Type::Text);
    auto files = disco->discoverServices(u"store"_s, u"file"_s, {u"urn:xmpp:http:upload:0"_s});
    auto pubsub = disco->discoverServices(u"pubsub"_s, u"service"_s);
    // An empty type and a feature that no service here has: this watch must still become loaded,
    // with an empty list.
    auto none = disco->discoverServices(u"conference"_s, {}, {u"urn:example:nobody"_s});
    QVERIFY(!rooms.loaded().value());

    QVERIFY(connectClient(client, u"alice"_s));
    // The fourth watch is left out of the wait and checked after it: it has to be loaded by the
    // time the other three are.
    QVERIFY(KorviTest::waitUntil([&] { return rooms.loaded().value() && files.loaded().value()
                                                   && pubsub.loaded().value(); },
                                 TimeoutMs));
    QCOMPARE(jids(rooms.services().value()), QStringList {u"conference.localhost"_s});
    QCOMPARE(jids(files.services().value()), QStringList {u"upload.localhost"_s});
    QCOMPARE(jids(pubsub.services().value()), QStringList {u"pubsub.localhost"_s});
    QVERIFY(none.loaded().value());
    QVERIFY(none.services().value().isEmpty());

    // One items query for the server, one info query per item, shared by all watches.
    const auto items = log.count(u"http://jabber.org/protocol/disco#items");
    // The needle runs to the end of an empty element, so a query with anything after its
    // namespace, such as a node, is not counted.
    const auto infos = log.count(u"http://jabber.org/protocol/disco#info\"/>");
    QCOMPARE(items, 1);
    // The three components must each be asked, and one further query is allowed. On failure the
    // last 900 characters of the log are shown.
    QVERIFY2(infos >= 3 && infos <= 4, qPrintable(log.sent.join(u'\n').right(900)));

    // A watch made now is filled at once, without a request.
    const auto before = log.sent.size();
    auto late = disco->discoverServices(u"conference"_s, u"text"_s);
    QVERIFY(late.loaded().value());
    QCOMPARE(jids(late.services().value()), QStringList {u"conference.localhost"_s});
    QCOMPARE(log.sent.size(), before);
    client.disconnectFromServer();
}

void tst_DiscoveryManager::sharedAndCachedQueries()
{
    KorviClient client;
    SentLog log(client);
    auto *disco = client.findExtension<KorviDiscoveryManager>();
    QVERIFY(connectClient(client, u"bob"_s));
    const auto server = m_server.domain();
    // Connecting may already have sent disco#info stanzas, so the counts below are differences
    // from this one.
    const auto start = log.count(u"disco#info");

    // Two callers, one request; both get the answer.
    std::optional<KorviDiscoveryManager::InfoResult> first;
    std::optional<KorviDiscoveryManager::InfoResult> second;
    // Both info() calls are arguments, so both are made before the coroutine awaits either. Fresh
    // passes by the cache but still joins a request that is under way: the count rises by 1, not
    // 2.
    [](KorviTask<KorviDiscoveryManager::InfoResult> a, KorviTask<KorviDiscoveryManager::InfoResult> b,
       std::optional<KorviDiscoveryManager::InfoResult> &outA,
       std::optional<KorviDiscoveryManager::InfoResult> &outB) -> KorviTask<void> {
        outA = co_await a;
        outB = co_await b;
    }(disco->info(server, {}, KorviDiscoveryManager::Fresh),
      disco->info(server, {}, KorviDiscoveryManager::Fresh), first, second);
    QVERIFY(KorviTest::waitUntil([&] { return first && second; }, TimeoutMs));
    QCOMPARE(log.count(u"disco#info") - start, 1);
    QVERIFY(std::holds_alternative<KorviDiscoInfo>(*first));
    QCOMPARE(std::get<KorviDiscoInfo>(*first).features(),
             std::get<KorviDiscoInfo>(*second).features());

    // From the cache: finished at once, nothing sent; Fresh asks again.
    auto cached = disco->info(server);
    // await_ready() is true when the task has finished already, so the answer came without a round
    // trip.
    QVERIFY(cached.await_ready());
    QCOMPARE(log.count(u"disco#info") - start, 1);
    QVERIFY(awaitResult(disco->info(server, {}, KorviDiscoveryManager::Fresh)));
    QCOMPARE(log.count(u"disco#info") - start, 2);

    // Errors are not cached: each call asks again and gets the stanza error.
    const auto room = u"nosuchroom@conference.localhost"_s;
    // The log is searched for the room's address, and the total must equal the calls made so far:
    // 1 after the first, 2 after the second.
    for (int i = 1; i <= 2; ++i) {
        const auto result = awaitResult(disco->info(room));
        QVERIFY(result);
        const auto *error = std::get_if<KorviError>(&*result);
        QVERIFY(error);
        // The stanza error inside tells the server's own answer from other failures.
        QVERIFY(error->value<KorviStanza::Error>());
        QCOMPARE(log.count(room), i);
    }

    // An empty result is cached: the pubsub service has no nodes.
    const auto emptyItems = awaitResult(disco->items(u"pubsub.localhost"_s));
    QVERIFY(emptyItems && std::holds_alternative<QList<KorviDiscoItem>>(*emptyItems));
    QVERIFY(std::get<QList<KorviDiscoItem>>(*emptyItems).isEmpty());
    // If an empty list were taken for a missing entry, this call would have to ask again and would
    // not be ready.
    QVERIFY(disco->items(u"pubsub.localhost"_s).await_ready());
    client.disconnectFromServer();
}

void tst_DiscoveryManager::answersAboutItself_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("type");
    // Text that has to occur in the serialized answer, not the whole answer.
    QTest::addColumn<QString>("expected");

    const auto info = u"http://jabber.org/protocol/disco#info"_s;
    const auto items = u"http://jabber.org/protocol/disco#items"_s;
    QTest::newRow("info without node") << u"<query xmlns='%1'/>"_s.arg(info) << u"result"_s
                                       << u"category=\"client\""_s;
    QTest::newRow("info at the capabilities node")
        << u"<query xmlns='%1' node='org.korvi.caps#abc='/>"_s.arg(info) << u"result"_s
        << u"node=\"org.korvi.caps#abc=\""_s;
    // The node is matched by its beginning: org.korvi.capsule gets a result like
    // org.korvi.caps#abc= does, and the answer repeats the node asked for.
    QTest::newRow("info at a node beginning like it")
        << u"<query xmlns='%1' node='org.korvi.capsule'/>"_s.arg(info) << u"result"_s
        << u"node=\"org.korvi.capsule\""_s;
    QTest::newRow("info at another node") << u"<query xmlns='%1' node='other'/>"_s.arg(info)
                                          << u"error"_s << u"Unknown node."_s;
    QTest::newRow("items without node") << u"<query xmlns='%1'/>"_s.arg(items) << u"result"_s
                                        << u"disco#items\"/>"_s;
    QTest::newRow("items at another node") << u"<query xmlns='%1' node='other'/>"_s.arg(items)
                                           << u"error"_s << u"item-not-found"_s;
}

void tst_DiscoveryManager::answersAboutItself()
{
    QFETCH(QString, query);
    QFETCH(QString, type);
    QFETCH(QString, expected);

    KorviClient client;
    QVERIFY(connectClient(client, u"carol"_s));
    const auto carol = client.configuration().jid();

    // The question comes from a second account over a raw session, so the answer passes through
    // the server and is read as plain XML.
    KorviTest::RawSession asker(m_server);
    QVERIFY2(asker.login(u"bob"_s, u"secret-bob"_s, u"asker"_s), qPrintable(asker.errorString()));
    const auto id = u"q1"_s;
    const auto answer = asker.request(
        u"<iq type='get' id='%1' to='%2'>%3</iq>"_s.arg(id, carol, query).toUtf8(), id);
    QVERIFY2(!answer.isNull(), qPrintable(asker.errorString()));
    QCOMPARE(answer.attribute(u"type"_s), type);
    QString xml;
    QTextStream stream(&xml);
    // An indent of -1 adds no whitespace, so the expected text is matched against compact XML.
    answer.save(stream, -1);
    QVERIFY2(xml.contains(expected), qPrintable(xml));
    asker.disconnectFromServer();
    client.disconnectFromServer();
}

void tst_DiscoveryManager::capabilitiesBothWays()
{
    KorviClient client;
    auto *disco = client.findExtension<KorviDiscoveryManager>();
    QList<KorviPresence> presences;
    // Connected before the session starts, so that early presences are collected too.
    connect(&client, &KorviClient::presenceReceived, this,
            [&](const KorviPresence &presence) { presences.append(presence); });
    QVERIFY(connectClient(client, u"alice"_s));
    // Computed locally from the client's own information. The peer is given the node with this
    // value after a #, and the value it reports back must be equal.
    const auto ver = disco->buildClientInfo().calculateEntityCapabilitiesHash().toBase64();

    KorviTest::PythonPeer bob;
    QVERIFY(bob.start(KorviTest::dataPath(u"disco/slixmpp_caps_peer.py"_s),
                      {m_server.host(), QString::number(m_server.c2sPort()),
                       u"bob@localhost/slix"_s, u"secret-bob"_s, m_server.caCertificatePath(),
                       client.configuration().jid(),
                       disco->clientCapabilitiesNode() + u'#' + QString::fromLatin1(ver)}));
    // slixmpp asks Korvi at its capabilities node and gets the answer the value was made from.
    const auto caps = bob.take(u"caps"_s);
    QVERIFY2(!caps.isEmpty(), qPrintable(bob.output()));
    QCOMPARE(caps.value(u"ver").toString(), QString::fromLatin1(ver));

    // Korvi checks what slixmpp announced.
    QVERIFY(KorviTest::waitUntil(
        [&] { return std::any_of(presences.begin(), presences.end(), [](const auto &p) {
                  return !p.capabilityVer().isEmpty();
              }); },
        TimeoutMs));
    // Presences without a capability value are passed over; after the wait above, find_if is sure
    // to find one.
    const auto presence = *std::find_if(presences.begin(), presences.end(),
                                        [](const auto &p) { return !p.capabilityVer().isEmpty(); });
    // The node asked for is the announced node, a # and the value in base64, the form in which a
    // capabilities query names one version.
    const auto result = awaitResult(disco->info(
        presence.from(), presence.capabilityNode() + u'#'
            + QString::fromLatin1(presence.capabilityVer().toBase64())));
    QVERIFY(result && std::holds_alternative<KorviDiscoInfo>(*result));
    const auto verification =
        std::get<KorviDiscoInfo>(*result).verifyEntityCapabilities(presence.capabilityVer());
    QVERIFY(std::holds_alternative<Korvi::Success>(verification));
    // Besides the verdict above, the hash computed anew must equal the announced bytes.
    QCOMPARE(std::get<KorviDiscoInfo>(*result).calculateEntityCapabilitiesHash(),
             presence.capabilityVer());
    client.disconnectFromServer();
}

QTEST_GUILESS_MAIN(tst_DiscoveryManager)
#include "tst_discoverymanager.moc"
