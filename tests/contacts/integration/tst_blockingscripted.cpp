// SPDX-License-Identifier: LGPL-2.1-or-later
// The blocking manager on a session with the scripted server, which answers its requests and
// pushes to it on demand: shared and repeated fetches, fetches started from a fetch's own
// continuation, the pushes the manager takes or refuses by sender and state, and what new and
// resumed sessions do to the list.

#include "korviblockingmanager.h"
#include "korviclient.h"
#include "korvioutgoingclient.h"
#include "korviscriptedserver.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// An upper limit and not a delay: the waits below end as soon as their condition holds, so a
// passing run doesn't spend this time.
constexpr int TimeoutMs = 15'000;
using Result = KorviBlockingManager::BlocklistResult;

// Runs `then` with the task's result when it arrives.
template<typename Then> KorviTask<void> whenDone(KorviTask<Result> task, Then then)
{
    // The task and the callback are parameters, so they live in the coroutine frame across the
    // suspension. What the callback captured by reference does not: a test must wait for the
    // callback before its locals go out of scope. Callers here drop the returned task and rely on
    // the coroutine running on without it.
    auto result = co_await task;
    then(std::move(result));
}

// A failed fetch becomes the one-entry list "<error>". Comparisons then fail with a readable
// value, and an error can't pass for an empty blocklist.
QList<QString> entriesOf(const Result &result)
{
    const auto *list = std::get_if<KorviBlocklist>(&result);
    return list ? list->entries() : QList<QString> {u"<error>"_s};
}

} // namespace

// Two directions of traffic are tested. A fetch goes from the manager through the client to the
// answer callback set in init(), which reads m_fail and m_entries when the request arrives. A push
// goes out through sendToSessions(), and the client's reply is looked up by id among the stanzas
// the server recorded. Server, client and manager are new for each test function and each data
// row, so request counts start from zero.
class tst_BlockingScripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each row of a data-driven one.
    void init();
    void cleanup();
    void fetchesShareOneRequest();
    void failedFetchReachesEveryCaller();
    void fetchFromTheContinuation_data();
    void fetchFromTheContinuation();
    void pushes_data();
    void pushes();
    void blockPushSortsAndMerges();
    void unblockPushes();
    void sessionsAndTheList();

private:
    // Changes only the answers to requests that have yet to arrive, because the server callback
    // reads both members per request. It also ends a failure set up earlier through m_fail.
    void answerFetches(const QList<QString> &entries) { m_entries = entries; m_fail = false; }
    bool connectClient();
    bool subscribe(const QList<QString> &entries);
    // The client's answer to the request with this id, once it arrives.
    QDomElement replyTo(const QString &id);
    // Counts over the whole test, not since the last call. Only the first child's tag is looked
    // at, so the client's replies to block and unblock pushes don't count as fetches.
    QList<QDomElement> fetchRequests() const;

    // Declared before the client, so that even without cleanup() the client would be destroyed
    // first, while its server still exists.
    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<KorviClient> m_client;
    // Handed to the client in init() and never deleted here, so it may be used only while m_client
    // lives.
    KorviBlockingManager *m_manager = nullptr;
    QList<QString> m_entries;
    bool m_fail = false;
    // Fetch ids held back instead of answered.
    bool m_hold = false;
    QList<QString> m_held;
};

void tst_BlockingScripted::init()
{
    // One test object serves all functions and rows, so answers set up by the previous test would
    // otherwise leak into this one.
    m_entries.clear();
    m_fail = false;
    m_hold = false;
    m_held.clear();
    ScriptedServer::Options options;
    // Captures this rather than copies of the members, so a test can change the answer between two
    // fetches without touching the server.
    options.answer = [this](const QDomElement &stanza) -> QByteArray {
        const auto child = stanza.firstChildElement();
        // The client's replies to pushes are iq stanzas too, but carry no blocklist element. They
        // get an empty return here, which means no scripted answer.
        if (stanza.tagName() != u"iq" || child.tagName() != u"blocklist") {
            return {};
        }
        // An IQ response is matched to its request by id, so both the error and the result have to
        // repeat it.
        const auto id = stanza.attribute(u"id"_s);
        if (m_hold) {
            m_held.append(id);
            return {};
        }
        // failedFetchReachesEveryCaller() checks the condition and the text of this error, so a
        // change to either belongs in both places.
        if (m_fail) {
            return u"<iq type='error' id='%1'><blocklist xmlns='urn:xmpp:blocking'/>"
                   "<error type='wait'><resource-constraint "
                   "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/><text "
                   "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>Busy</text></error></iq>"_s
                .arg(id)
                .toUtf8();
        }
        QString items;
        // Entries are sent in the order given and with their duplicates. The tests for merging and
        // unblocking rely on that: a@x, b@x, a@x arrives as three items.
        for (const auto &jid : std::as_const(m_entries)) {
            items += u"<item jid='%1'/>"_s.arg(jid);
        }
        return u"<iq type='result' id='%1'><blocklist xmlns='urn:xmpp:blocking'>%2</blocklist></iq>"_s
            .arg(id, items)
            .toUtf8();
    };
    m_server = std::make_unique<ScriptedServer>(options);
    QVERIFY(m_server->listen());
    // Without the default managers, the blocking manager added below is the client's only
    // extension, and no other manager's requests mix with the recorded stanzas.
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_manager = new KorviBlockingManager;
    QVERIFY(m_client->addExtension(m_manager));
    QVERIFY(connectClient());
}

void tst_BlockingScripted::cleanup()
{
    // The client goes first, while the server it is connected to still exists. From here until the
    // next init(), m_manager points to a deleted object.
    m_client.reset();
    m_server.reset();
}

bool tst_BlockingScripted::connectClient()
{
    return KorviTest::connectClient(*m_client, m_server->clientConfiguration(), TimeoutMs);
}

bool tst_BlockingScripted::subscribe(const QList<QString> &entries)
{
    // The answer has to be in place before the fetch is started.
    answerFetches(entries);
    const auto result = KorviTest::resultOf(m_manager->fetchBlocklist());
    // The wait comes first because the result may be read only once it is there. The comparison
    // respects order: after a fetch the manager has to give c@x, a@x back as c@x, a@x, unsorted.
    return result.wait(TimeoutMs) && entriesOf(*result) == entries && m_manager->isSubscribed();
}

QDomElement tst_BlockingScripted::replyTo(const QString &id)
{
    // Stays null when the wait times out. Callers either check isNull() or compare an attribute,
    // which is empty on a null element and so fails the comparison.
    QDomElement reply;
    (void)KorviTest::waitUntil(
        [&] {
            for (const auto &xml : std::as_const(m_server->stanzas)) {
                const auto element = KorviTest::xmlToDom(xml);
                // The type is left out on purpose of the match: a result and an error both count
                // as the reply, and the caller tells them apart. The first match wins, so each
                // push in a test needs an id of its own.
                if (element.tagName() == u"iq" && element.attribute(u"id"_s) == id) {
                    reply = element;
                    return true;
                }
            }
            return false;
        },
        TimeoutMs);
    return reply;
}

QList<QDomElement> tst_BlockingScripted::fetchRequests() const
{
    QList<QDomElement> requests;
    for (const auto &xml : std::as_const(m_server->stanzas)) {
        const auto element = KorviTest::xmlToDom(xml);
        if (element.firstChildElement().tagName() == u"blocklist") {
            requests.append(element);
        }
    }
    return requests;
}

void tst_BlockingScripted::fetchesShareOneRequest()
{
    QSignalSpy subscribed(m_manager, &KorviBlockingManager::subscribedChanged);
    answerFetches({u"a@x"_s, u"b@x"_s});
    QList<int> order;
    QList<Result> results;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop variable is gone when the callback runs,
        // while the two lists outlive the wait below.
        whenDone(m_manager->fetchBlocklist(), [&, i](Result &&result) {
            order.append(i);
            results.append(std::move(result));
        });
    }
    // No event loop has run since the calls, so the answer can't have arrived. The subscription
    // starts with the answer and not with the request.
    QVERIFY(!m_manager->isSubscribed());
    QVERIFY(KorviTest::waitUntil([&] { return order.size() == 2; }, TimeoutMs));
    // Callers are answered in the order in which they asked.
    QCOMPARE(order, (QList<int> {0, 1}));
    QCOMPARE(entriesOf(results[0]), (QList<QString> {u"a@x"_s, u"b@x"_s}));
    QCOMPARE(entriesOf(results[1]), entriesOf(results[0]));
    // Two calls were made while no list was held, yet one request went out: the second call joined
    // the first one's request.
    QCOMPARE(fetchRequests().size(), 1);
    const auto request = fetchRequests().first();
    QCOMPARE(request.attribute(u"type"_s), u"get"_s);
    // An IQ without "to" is handled by the server on behalf of the sender's own account, which is
    // whose blocklist is wanted.
    QVERIFY(!request.hasAttribute(u"to"_s));
    QCOMPARE(request.firstChildElement().namespaceURI(), u"urn:xmpp:blocking"_s);
    QCOMPARE(subscribed.size(), 1);
    QVERIFY(m_manager->isSubscribed());

    // Subscribed: answered at once from the held list, nothing sent.
    const auto again = KorviTest::resultOf(m_manager->fetchBlocklist());
    // Checked without running the event loop first, so this passes only if the result was ready
    // when the call returned.
    QVERIFY(again.finished());
    QCOMPARE(entriesOf(*again), (QList<QString> {u"a@x"_s, u"b@x"_s}));
    // The absence of a request can't be waited for, so a stray one gets 50 ms to reach the server
    // before the count is taken again.
    QTest::qWait(50);
    QCOMPARE(fetchRequests().size(), 1);
}

void tst_BlockingScripted::failedFetchReachesEveryCaller()
{
    QSignalSpy subscribed(m_manager, &KorviBlockingManager::subscribedChanged);
    // Set directly, since answerFetches() would clear it again.
    m_fail = true;
    const auto first = KorviTest::resultOf(m_manager->fetchBlocklist());
    const auto second = KorviTest::resultOf(m_manager->fetchBlocklist());
    QVERIFY(first.wait(TimeoutMs));
    // Not waited for: one answer completes both callers, so the second has to be done by the time
    // the wait for the first returns.
    QVERIFY(second.finished());
    for (const auto *result : {&*first, &*second}) {
        const auto *error = std::get_if<KorviError>(result);
        QVERIFY(error);
        QCOMPARE(error->description, u"Busy"_s);
        QCOMPARE(error->value<KorviStanza::Error>()->condition(),
                 KorviStanza::Error::ResourceConstraint);
    }
    QVERIFY(!m_manager->isSubscribed());
    // The manager was not subscribed before the failure and is not after it, so there is no change
    // to signal.
    QCOMPARE(subscribed.size(), 0);

    // The next call asks again.
    QVERIFY(subscribe({u"c@x"_s}));
    // One request shared by the two failed calls and one from subscribe(). A count of 3 would mean
    // the second call had sent its own, a count of 1 that the failure had been kept as an answer.
    QCOMPARE(fetchRequests().size(), 2);
}

void tst_BlockingScripted::fetchFromTheContinuation_data()
{
    QTest::addColumn<bool>("firstFails");
    QTest::newRow("after a failure: a new request") << true;
    QTest::newRow("after a success: the held list") << false;
}

void tst_BlockingScripted::fetchFromTheContinuation()
{
    QFETCH(bool, firstFails);
    m_fail = firstFails;
    m_entries = {u"a@x"_s};
    std::optional<Result> inner;
    std::optional<Result> second;
    // The nested fetch starts while the manager is handing out the first answer and a second
    // caller of that request is registered too. Handing out results therefore has to cope with a
    // new call coming in from one of the callbacks.
    whenDone(m_manager->fetchBlocklist(), [&](Result &&) {
        // The answer has been seen; the next one succeeds.
        m_fail = false;
        whenDone(m_manager->fetchBlocklist(), [&](Result &&result) { inner = std::move(result); });
    });
    // Called before the event loop runs, so it still joins the first request.
    whenDone(m_manager->fetchBlocklist(), [&](Result &&result) { second = std::move(result); });
    QVERIFY(KorviTest::waitUntil([&] { return inner && second; }, TimeoutMs));
    QCOMPARE(entriesOf(*inner), (QList<QString> {u"a@x"_s}));
    // The second caller of the first request got that request's answer, not the inner one's.
    QCOMPARE(std::holds_alternative<KorviError>(*second), firstFails);
    // After a failure nothing is held and the nested call has to ask again, which makes 2. After a
    // success it is answered from the held list, which leaves 1.
    QCOMPARE(fetchRequests().size(), firstFails ? 2 : 1);
    QVERIFY(m_manager->isSubscribed());
}

void tst_BlockingScripted::pushes_data()
{
    // An empty condition means that the push is accepted; otherwise it names the expected stanza
    // error. A null "from" leaves the attribute out of the push.
    QTest::addColumn<bool>("subscribed");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("condition");

    const auto own = ScriptedServer::bareJid();
    QTest::newRow("no from") << true << QString() << QString();
    QTest::newRow("own bare JID") << true << own << QString();
    // The account's pushes are taken from its bare JID only, so even another resource of the same
    // account is refused.
    QTest::newRow("own full JID") << true << own + u"/laptop.1"_s << u"forbidden"_s;
    QTest::newRow("own bare JID in other case") << true << u"Alice@Example.org"_s << QString();
    QTest::newRow("another account") << true << u"mallory@example.org"_s << u"forbidden"_s;
    QTest::newRow("the server's domain") << true << u"example.org"_s << u"forbidden"_s;
    // The sender is acceptable here, but there is no list to apply the push to. The next row
    // differs only in its sender and expects "forbidden", which shows that the sender is judged
    // before the state.
    QTest::newRow("not subscribed, no from") << false << QString() << u"unexpected-request"_s;
    QTest::newRow("not subscribed, other") << false << u"mallory@example.org"_s << u"forbidden"_s;
}

void tst_BlockingScripted::pushes()
{
    QFETCH(bool, subscribed);
    QFETCH(QString, from);
    QFETCH(QString, condition);

    if (subscribed) {
        QVERIFY(subscribe({u"a@x"_s}));
    }
    QSignalSpy blocked(m_manager, &KorviBlockingManager::blocked);
    QSignalSpy unblocked(m_manager, &KorviBlockingManager::unblocked);
    // Tests for null and not for empty, to match the rows that pass a default-constructed QString.
    const auto fromAttribute = from.isNull() ? QString() : u" from='%1'"_s.arg(from);
    m_server->sendToSessions(u"<iq type='set' id='push1'%1><block xmlns='urn:xmpp:blocking'>"
                            "<item jid='m@x'/></block></iq>"_s.arg(fromAttribute)
                                .toUtf8());
    // Together the two pushes turn the list a@x into a@x, m@x and then into m@x. If both are
    // refused it stays a@x, so the final list tells the cases apart.
    m_server->sendToSessions(u"<iq type='set' id='push2'%1><unblock xmlns='urn:xmpp:blocking'>"
                            "<item jid='a@x'/></unblock></iq>"_s.arg(fromAttribute)
                                .toUtf8());
    for (const auto &id : {u"push1"_s, u"push2"_s}) {
        const auto reply = replyTo(id);
        QVERIFY2(!reply.isNull(), qPrintable(m_server->stanzas.join(u'\n')));
        if (condition.isEmpty()) {
            QCOMPARE(reply.attribute(u"type"_s), u"result"_s);
            QVERIFY(reply.firstChildElement().isNull());
        } else {
            QCOMPARE(reply.attribute(u"type"_s), u"error"_s);
            const auto error = reply.firstChildElement(u"error"_s);
            QCOMPARE(error.firstChildElement().tagName(), condition);
            QCOMPARE(error.attribute(u"type"_s),
                     condition == u"forbidden" ? u"cancel"_s : u"wait"_s);
        }
        // For a push without "from" both sides are empty: the reply must then carry no "to".
        QCOMPARE(reply.attribute(u"to"_s), from);
    }
    const bool accepted = condition.isEmpty();
    QCOMPARE(blocked.size(), accepted ? 1 : 0);
    QCOMPARE(unblocked.size(), accepted ? 1 : 0);
    QCOMPARE(m_manager->isSubscribed(), subscribed);
    // Skipped when not subscribed, since a fetch would then send a request and subscribe. When
    // subscribed, the result can be read without a wait.
    if (subscribed) {
        const auto list = KorviTest::resultOf(m_manager->fetchBlocklist());
        QCOMPARE(entriesOf(*list),
                 accepted ? QList<QString> {u"m@x"_s} : QList<QString> {u"a@x"_s});
    }
}

void tst_BlockingScripted::blockPushSortsAndMerges()
{
    // The list starts as c@x, a@x, out of order, so that the sorted result below is the push's
    // doing.
    QVERIFY(subscribe({u"c@x"_s, u"a@x"_s}));
    QSignalSpy blocked(m_manager, &KorviBlockingManager::blocked);
    m_server->sendToSessions("<iq type='set' id='b1'><block xmlns='urn:xmpp:blocking'>"
                            "<item jid='b@x'/><item jid='a@x'/></block></iq>");
    // The manager replies to a push after its signal, so once the reply is here the spy can be
    // read.
    QVERIFY(!replyTo(u"b1"_s).isNull());
    QCOMPARE(blocked.size(), 1);
    // The signal carries the addresses as pushed, in their order and including a@x, which was
    // already blocked. Only the list is sorted and free of the duplicate.
    QCOMPARE(blocked.first().first().value<QList<QString>>(),
             (QList<QString> {u"b@x"_s, u"a@x"_s}));
    const auto list = KorviTest::resultOf(m_manager->fetchBlocklist());
    QCOMPARE(entriesOf(*list), (QList<QString> {u"a@x"_s, u"b@x"_s, u"c@x"_s}));
}

void tst_BlockingScripted::unblockPushes()
{
    QVERIFY(subscribe({u"a@x"_s, u"b@x"_s, u"a@x"_s}));
    QSignalSpy unblocked(m_manager, &KorviBlockingManager::unblocked);
    QSignalSpy subscribed(m_manager, &KorviBlockingManager::subscribedChanged);
    m_server->sendToSessions("<iq type='set' id='u1'><unblock xmlns='urn:xmpp:blocking'>"
                            "<item jid='a@x'/><item jid='z@x'/></unblock></iq>");
    QVERIFY(!replyTo(u"u1"_s).isNull());
    // Only the first copy goes; an address not listed changes nothing.
    QCOMPARE(entriesOf(*KorviTest::resultOf(m_manager->fetchBlocklist())),
             (QList<QString> {u"b@x"_s, u"a@x"_s}));
    // Taking the entry out of the spy leaves it empty, so the count of 1 further down belongs to
    // the second push alone. z@x is reported although it was never listed.
    QCOMPARE(unblocked.takeFirst().first().value<QList<QString>>(),
             (QList<QString> {u"a@x"_s, u"z@x"_s}));

    // In the blocking protocol an unblock without items lifts all blocks. The signal reports it as
    // an empty list, and the manager stays subscribed with nothing listed.
    m_server->sendToSessions("<iq type='set' id='u2'><unblock xmlns='urn:xmpp:blocking'/></iq>");
    QVERIFY(!replyTo(u"u2"_s).isNull());
    QCOMPARE(unblocked.size(), 1);
    QVERIFY(unblocked.first().first().value<QList<QString>>().isEmpty());
    QVERIFY(m_manager->isSubscribed());
    QCOMPARE(subscribed.size(), 0);
    QVERIFY(entriesOf(*KorviTest::resultOf(m_manager->fetchBlocklist())).isEmpty());
}

void tst_BlockingScripted::sessionsAndTheList()
{
    QVERIFY(subscribe({u"a@x"_s}));
    QSignalSpy subscribed(m_manager, &KorviBlockingManager::subscribedChanged);

    // Resumed: the server still pushes to this session, the list stays.
    m_server->dropConnections();
    // The client has to notice the loss before it is told to connect again.
    QVERIFY(KorviTest::waitUntil([&] { return !m_client->isConnected(); }, TimeoutMs));
    // Created after the first connection, so it counts reconnections only: 1 for the resumed
    // session, 2 once the new one stands.
    QSignalSpy connected(m_client.get(), &KorviClient::connected);
    m_client->stream()->connectToHost();
    QVERIFY(KorviTest::waitUntil([&] { return connected.size() == 1; }, TimeoutMs));
    // Makes sure the session really was resumed; otherwise the two checks below would be made on a
    // new session.
    QCOMPARE(m_client->streamManagementState(), KorviClient::StreamManagementResumed);
    QVERIFY(m_manager->isSubscribed());
    QCOMPARE(subscribed.size(), 0);

    // A new session: the server forgot the subscription, and so does the manager.
    m_server->dropConnections();
    QVERIFY(KorviTest::waitUntil([&] { return !m_client->isConnected(); }, TimeoutMs));
    // With its stored sessions gone the server can't resume this one, and the client has to start
    // anew. This belongs between the drop and the reconnection.
    m_server->smSessions.clear();
    m_client->stream()->connectToHost();
    QVERIFY(KorviTest::waitUntil([&] { return connected.size() == 2; }, TimeoutMs));
    QVERIFY(m_client->streamManagementState() != KorviClient::StreamManagementResumed);
    QVERIFY(!m_manager->isSubscribed());
    QCOMPARE(subscribed.size(), 1);
    m_server->sendToSessions("<iq type='set' id='late'><block xmlns='urn:xmpp:blocking'>"
                            "<item jid='b@x'/></block></iq>");
    // The push has no "from", so it is refused for want of a subscription and not for its sender.
    QCOMPARE(replyTo(u"late"_s).attribute(u"type"_s), u"error"_s);
}

// The client and server need an event loop but no GUI. The moc output is included below because
// the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(tst_BlockingScripted)
#include "tst_blockingscripted.moc"
