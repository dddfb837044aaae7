// SPDX-License-Identifier: LGPL-2.1-or-later
// Message archive management against a real Prosody (mod_mam, mod_muc_mam) with slixmpp peers:
// the own archive paged to its end with filters, the same archive read by slixmpp's xep_0313, a
// room's archive, and a slixmpp peer playing an archive while another account forges results
// with the valid query id.

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvimammanager.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::waitUntil;

namespace {

// Milliseconds allowed for one wait, not for a whole test: walk() spends it anew on each page, so
// three slow pages may take up to a minute.
constexpr int TimeoutMs = 20'000;

// The domain has to match the "conference" component that initTestCase() adds. The room comes into
// being when bob joins it in roomArchive().
const QString Room = u"history@conference.localhost"_s;

using Page = KorviMamManager::RetrievedMessages;

// Keeps the order and adds one entry per message, even for an empty body, so comparing the result
// checks order and number as well as text.
QStringList bodiesOf(const QList<KorviMessage> &messages)
{
    QStringList bodies;
    for (const auto &message : messages) {
        bodies.append(message.body());
    }
    return bodies;
}

} // namespace

// The tests share one server and one logged-in alice, set up once before the first test. What she
// receives and what the server archives carries over from test to test, so each test uses message
// bodies of its own.
class tst_MamProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void ownArchivePagedToItsEnd();
    void roomArchive();
    void forgedResultsAreDropped();

private:
    std::unique_ptr<KorviTest::PythonPeer> startPeer(const QString &jid,
                                                     const QString &plugins = {});
    // Sends the messages through `peer` to alice and waits until she has them all.
    bool sendToAlice(KorviTest::PythonPeer &peer, const QStringList &bodies);
    // Walks the pages of the own archive's messages with `with` from `start` on.
    std::optional<std::pair<QStringList, int>> walk(const QString &to, const QString &with,
                                                    const QDateTime &start, int max);

    // Declared before m_alice, so that it is destroyed after her if cleanupTestCase() has not
    // already taken both down.
    KorviTest::ProsodyServer m_server;
    std::unique_ptr<KorviClient> m_alice;
    KorviMamManager *m_mam = nullptr;
    // Bodies of the messages alice's client reported live, in order of arrival. It is never
    // cleared, so a body awaited here has to be new, or the wait would end at once on an old
    // message.
    QStringList m_received;
};

void tst_MamProsody::initTestCase()
{
    // The passwords follow the pattern "secret-" plus user name, because startPeer() rebuilds them
    // from the JID. An account that breaks the pattern could not log in through it.
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    m_server.enableModule(u"mam"_s);
    // The room archive is a module of the component, not of the host. Without room locking a new
    // room is open at once; otherwise bob would have to submit its configuration before others
    // could use it.
    m_server.addComponent(u"conference"_s, u"muc"_s,
                          u"modules_enabled = { \"muc_mam\" }\nmuc_room_locking = false"_s);
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));

    m_alice = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_mam = new KorviMamManager;
    m_alice->addExtension(m_mam);
    // Connected before the login, so that no message arriving right after it is missed.
    connect(m_alice.get(), &KorviClient::messageReceived, this,
            [this](const KorviMessage &message) { m_received.append(message.body()); });
    auto config = m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s);
    // A fixed resource keeps this session apart from the slixmpp one that later logs in to the
    // same account as "alice@localhost/slix".
    config.setResource(u"mam"_s);
    QStringList errors;
    QVERIFY2(KorviTest::connectClient(*m_alice, config, TimeoutMs, &errors),
             qPrintable(errors.join(u'\n')));
}

void tst_MamProsody::cleanupTestCase()
{
    // The client goes first, while the server is still running, so it does not see its connection
    // cut.
    m_alice.reset();
    m_server.stop();
}

// For "bob@localhost/slix" the user is "bob" and the password "secret-bob". Returns a peer only
// once it has reported "ready"; if the start or the login fails, the peer's output is logged and
// the result is null, which callers have to check.
std::unique_ptr<KorviTest::PythonPeer> tst_MamProsody::startPeer(const QString &jid,
                                                                 const QString &plugins)
{
    auto peer = std::make_unique<KorviTest::PythonPeer>();
    const auto user = jid.section(u'@', 0, 0);
    if (!m_server.startSlixmppPeer(*peer, jid, u"secret-"_s + user, {plugins})
        || peer->take(u"ready"_s).isEmpty()) {
        qWarning() << "slixmpp did not log in:" << peer->output();
        return nullptr;
    }
    return peer;
}

bool tst_MamProsody::sendToAlice(KorviTest::PythonPeer &peer, const QStringList &bodies)
{
    for (const auto &body : bodies) {
        peer.send({{u"do"_s, u"message"_s}, {u"to"_s, u"alice@localhost"_s}, {u"body"_s, body}});
    }
    // Waits for presence only, not for order or number. Order is checked later against the
    // archive.
    return waitUntil(
        [&] {
            return std::all_of(bodies.cbegin(), bodies.cend(),
                               [&](const QString &body) { return m_received.contains(body); });
        },
        TimeoutMs);
}

// Returns the bodies of all pages and the number of pages. The result is empty if a query fails or
// times out, if a page before the last is not exactly full, or if no page among the first 19 is
// complete.
std::optional<std::pair<QStringList, int>>
tst_MamProsody::walk(const QString &to, const QString &with, const QDateTime &start, int max)
{
    QStringList bodies;
    KorviResultSetQuery rsm;
    rsm.setMax(max);
    for (int pages = 1; pages < 20; ++pages) {
        const auto result
            = KorviTest::resultOf(m_mam->retrieveMessages(to, {}, with, start, {}, rsm));
        // The wait has to come first: the result may be read only once the task has finished.
        if (!result.wait(TimeoutMs) || !std::holds_alternative<Page>(*result)) {
            return std::nullopt;
        }
        const auto &page = std::get<Page>(*result);
        bodies += bodiesOf(page.messages);
        // Checked before the page size, since the last page may be short: seven messages with a
        // maximum of three come as 3, 3 and 1.
        if (page.result.complete()) {
            return std::pair {bodies, pages};
        }
        if (page.messages.size() != max) {
            return std::nullopt;
        }
        // The next page starts after the last id of this one. The maximum stays set in the same
        // object, and the filters are passed again unchanged.
        rsm.setAfter(page.result.resultSetReply().last());
    }
    return std::nullopt;
}

void tst_MamProsody::ownArchivePagedToItsEnd()
{
    auto bob = startPeer(u"bob@localhost/slix"_s);
    auto carol = startPeer(u"carol@localhost/slix"_s);
    QVERIFY(bob && carol);
    // Archive times have whole seconds.
    const auto before = QDateTime::currentDateTimeUtc().addSecs(-2);
    QStringList expected;
    // Seven is no multiple of the page size three used below, so the walk has to end on a partly
    // filled page.
    for (int i = 0; i < 7; ++i) {
        expected.append(u"bob %1"_s.arg(i));
    }
    QVERIFY(sendToAlice(*bob, expected));
    QVERIFY(sendToAlice(*carol, {u"carol 0"_s}));

    // Three pages of three, the last one complete; "with" leaves carol out.
    const auto walked = walk({}, u"bob@localhost"_s, before, 3);
    QVERIFY(walked);
    QCOMPARE(walked->first, expected);
    QCOMPARE(walked->second, 3);

    // The first page in detail: who sent it, when, and the page's paging reply.
    KorviResultSetQuery rsm;
    rsm.setMax(3);
    const auto first
        = KorviTest::resultOf(m_mam->retrieveMessages({}, {}, u"bob@localhost"_s, before, {}, rsm));
    QVERIFY(first.wait(TimeoutMs));
    // Throws if the task ended with an error instead of a page.
    const auto &page = std::get<Page>(*first);
    QVERIFY(!page.result.complete());
    // The count covers everything that matches the filter, seven, and not the three messages on
    // this page.
    QCOMPARE(page.result.resultSetReply().count(), 7);
    QCOMPARE(page.messages.at(0).from(), u"bob@localhost/slix"_s);
    QVERIFY(page.messages.at(0).stamp().isValid());
    // The two seconds taken off "before" make this hold: a message sent at 10:00:05.9 may be
    // stamped 10:00:05, which is still later than 10:00:03.9.
    QVERIFY(page.messages.at(0).stamp() >= before);

    // An end before the messages: an empty, complete page.
    const auto none
        = KorviTest::resultOf(m_mam->retrieveMessages({}, {}, {}, {}, before.addSecs(-60)));
    QVERIFY(none.wait(TimeoutMs));
    QVERIFY(std::get<Page>(*none).messages.isEmpty());
    QVERIFY(std::get<Page>(*none).result.complete());

    // The signal form delivers the same messages; Prosody's results carry no "from".
    QSignalSpy archived(m_mam, &KorviMamManager::archivedMessageReceived);
    // The spies have to exist before the query is sent, or early signals would go uncounted.
    QSignalSpy results(m_mam, &KorviMamManager::resultsRecieved);
    QSignalSpy failed(m_mam, &KorviMamManager::retrievalFailed);
    const auto queryId = m_mam->retrieveArchivedMessages({}, {}, u"bob@localhost"_s, before);
    // The closing signal is awaited first; after it the archived messages are expected to be all
    // there. No paging is asked for, so one answer has to bring all seven.
    QVERIFY(waitUntil([&] { return results.size() == 1; }, TimeoutMs));
    QCOMPARE(results.at(0).at(0).toString(), queryId);
    QVERIFY(results.at(0).at(2).toBool());
    QStringList signalled;
    // The const view keeps the loop from detaching the spy's list.
    for (const auto &arguments : std::as_const(archived)) {
        QCOMPARE(arguments.at(0).toString(), queryId);
        signalled.append(arguments.at(1).value<KorviMessage>().body());
    }
    QCOMPARE(signalled, expected);
    QCOMPARE(failed.size(), 0);

    // slixmpp reads the same archive alike.
    auto slixAlice = startPeer(u"alice@localhost/slix"_s, u"xep_0313"_s);
    QVERIFY(slixAlice);
    // With a maximum of three and seven bodies expected, the peer has to follow the pages by
    // itself.
    slixAlice->send({{u"do"_s, u"mam"_s}, {u"with"_s, u"bob@localhost"_s}, {u"max"_s, 3}});
    const auto mam = slixAlice->take(u"mam"_s);
    QVERIFY2(!mam.isEmpty(), qPrintable(slixAlice->output()));
    QStringList slixBodies;
    for (const auto &body : mam[u"bodies"].toArray()) {
        slixBodies.append(body.toString());
    }
    QCOMPARE(slixBodies, expected);

    // A query the archive refuses fails the task.
    const auto refused = KorviTest::resultOf(m_mam->retrieveMessages(u"bob@localhost"_s));
    QVERIFY(refused.wait(TimeoutMs));
    // A refusal finishes the task as well, so wait() returns true and only the variant tells an
    // error from a page.
    QVERIFY(std::holds_alternative<KorviError>(*refused));

    for (auto *peer : {bob.get(), carol.get(), slixAlice.get()}) {
        peer->send({{u"do"_s, u"quit"_s}});
        QVERIFY(peer->waitForFinished());
    }
}

// Bob fills the room while alice reads its archive without ever joining it.
void tst_MamProsody::roomArchive()
{
    auto bob = startPeer(u"bob@localhost/room"_s);
    QVERIFY(bob);
    bob->send({{u"do"_s, u"raw"_s},
               {u"xml"_s,
                u"<presence to='%1/bob'><x xmlns='http://jabber.org/protocol/muc'/>"
                "</presence>"_s.arg(Room)}});
    // The room's echo of bob's own presence shows that he is in. Messages sent before that could
    // be refused, as only occupants may speak.
    QVERIFY2(
        !bob->take(u"presence"_s, TimeoutMs,
                   [](const QJsonObject &e) { return e[u"from"].toString() == Room + u"/bob"_s; })
             .isEmpty(),
        qPrintable(bob->output()));
    QStringList expected;
    for (int i = 0; i < 3; ++i) {
        expected.append(u"room %1"_s.arg(i));
        bob->send({{u"do"_s, u"raw"_s},
                   {u"xml"_s,
                    u"<message to='%1' type='groupchat'><body>%2</body></message>"_s.arg(
                        Room, expected.last())}});
    }
    // The room sends messages back to their sender too. Once the last one has returned, the two
    // sent before it have been handled as well, and the archive can be read.
    QVERIFY(!bob->take(u"message"_s, TimeoutMs,
                       [](const QJsonObject &e) { return e[u"body"].toString() == u"room 2"; })
                 .isEmpty());

    // No "with" and no start, so nothing is filtered. Three messages in pages of two come as 2 and
    // 1, hence two pages.
    const auto walked = walk(Room, {}, {}, 2);
    QVERIFY(walked);
    QCOMPARE(walked->first, expected);
    QCOMPARE(walked->second, 2);

    bob->send({{u"do"_s, u"quit"_s}});
    QVERIFY(bob->waitForFinished());
}

void tst_MamProsody::forgedResultsAreDropped()
{
    // Carol plays an archive; bob, another account, forges results with the valid query id.
    auto carol = startPeer(u"carol@localhost/archive"_s, u"xep_0313"_s);
    auto bob = startPeer(u"bob@localhost/forger"_s);
    QVERIFY(carol && bob);
    const auto archive = u"carol@localhost/archive"_s;
    // The full JID, with the resource, since the server itself answers an IQ sent to a bare
    // account address instead of passing it on to the client.
    const auto alice = m_alice->configuration().jid();

    // Genuine and forged results are built alike and name the same inner sender, so only the
    // account that sends them tells them apart. The body goes in unescaped and also forms the
    // result id, so it has to be plain text.
    const auto result = [&](const QString &queryId, const QString &body) {
        return u"<message to='%1'><result xmlns='urn:xmpp:mam:2' queryid='%2' id='r-%3'>"
               "<forwarded xmlns='urn:xmpp:forward:0'><delay xmlns='urn:xmpp:delay' "
               "stamp='2024-03-01T10:00:00Z'/><message xmlns='jabber:client' "
               "from='juliet@capulet.lit/balcony' to='alice@localhost' type='chat'>"
               "<body>%3</body></message></forwarded></result></message>"_s.arg(alice, queryId,
                                                                                body);
    };
    // An IQ answer is matched by its id, so this takes the id of alice's request.
    const auto finAnswer = [&](const QString &id) {
        return u"<iq type='result' id='%1' to='%2'><fin xmlns='urn:xmpp:mam:2' complete='true'/>"
               "</iq>"_s.arg(id, alice);
    };
    // Forges a result and a final answer, and waits until alice has had them.
    const auto forge = [&](const QString &queryId, const QString &marker) {
        bob->send({{u"do"_s, u"raw"_s}, {u"xml"_s, result(queryId, u"forged history"_s)}});
        bob->send({{u"do"_s, u"raw"_s}, {u"xml"_s, finAnswer(queryId)}});
        // The marker goes last. Stanzas from one sender to one recipient arrive in order, so once
        // alice has it, both forgeries have reached her too.
        bob->send({{u"do"_s, u"message"_s}, {u"to"_s, alice}, {u"body"_s, marker}});
        return waitUntil([&] { return m_received.contains(marker); }, TimeoutMs);
    };
    const auto queryIdOf = [&](const QJsonObject &event) {
        return KorviTest::xmlToDom(event[u"xml"].toString())
            .firstChildElement(u"query"_s)
            .attribute(u"queryid"_s);
    };

    const auto task = KorviTest::resultOf(m_mam->retrieveMessages(archive));
    auto query = carol->take(u"iq"_s);
    QVERIFY2(!query.isEmpty(), qPrintable(carol->output()));
    auto queryId = queryIdOf(query);
    // This equality is what lets the test pass the query id to finAnswer() as the IQ id.
    QCOMPARE(queryId, query[u"id"].toString());
    QVERIFY(forge(queryId, u"forged once"_s));
    // The forged final answer carried the right id, yet must not have ended the task.
    QVERIFY(!task.finished());
    carol->send({{u"do"_s, u"raw"_s}, {u"xml"_s, result(queryId, u"genuine"_s)}});
    carol->send({{u"do"_s, u"raw"_s}, {u"xml"_s, finAnswer(queryId)}});
    QVERIFY(task.wait(TimeoutMs));
    const auto *page = std::get_if<Page>(&*task);
    QVERIFY(page);
    // Exactly one body: the forged result was not kept aside and added to the page later.
    QCOMPARE(bodiesOf(page->messages), QStringList {u"genuine"_s});

    QSignalSpy archived(m_mam, &KorviMamManager::archivedMessageReceived);
    QSignalSpy results(m_mam, &KorviMamManager::resultsRecieved);
    queryId = m_mam->retrieveArchivedMessages(archive);
    query = carol->take(u"iq"_s);
    QCOMPARE(queryIdOf(query), queryId);
    QVERIFY(forge(queryId, u"forged twice"_s));
    // The marker has already arrived, so zero here means dropped and not merely late.
    QCOMPARE(archived.size(), 0);
    QCOMPARE(results.size(), 0);
    carol->send({{u"do"_s, u"raw"_s}, {u"xml"_s, result(queryId, u"genuine"_s)}});
    carol->send({{u"do"_s, u"raw"_s}, {u"xml"_s, finAnswer(queryId)}});
    QVERIFY(waitUntil([&] { return results.size() == 1; }, TimeoutMs));
    QCOMPARE(archived.size(), 1);
    QCOMPARE(archived.at(0).at(1).value<KorviMessage>().body(), u"genuine"_s);

    for (auto *peer : {bob.get(), carol.get()}) {
        peer->send({{u"do"_s, u"quit"_s}});
        QVERIFY(peer->waitForFinished());
    }
}

// Runs the tests under a QCoreApplication: the network code gets its event loop, and no display is
// needed.
QTEST_GUILESS_MAIN(tst_MamProsody)
#include "tst_mamprosody.moc"
