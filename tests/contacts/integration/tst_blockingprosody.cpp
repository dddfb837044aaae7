// SPDX-License-Identifier: LGPL-2.1-or-later
// Blocking against Prosody's mod_blocklist: the fetch, blocks and unblocks of the manager coming
// back as pushes, a block made by a slixmpp resource of the same account arriving as a push, a
// push forged by a contact refused, and unblocking everyone.

#include "korviblockingmanager.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int TimeoutMs = 20'000;

// An error becomes a list with its description as the only entry. A comparison with the expected
// entries then fails and prints the reason, and an error cannot pass for an empty blocklist,
// because the list has one element even if the description is empty.
QList<QString> entriesOf(const KorviBlockingManager::BlocklistResult &result)
{
    const auto *list = std::get_if<KorviBlocklist>(&result);
    return list ? list->entries() : QList<QString> {std::get<KorviError>(result).description};
}

// The wait comes first, so the result is not dereferenced after a timeout. Timeout and error both
// give false, without telling which it was.
bool succeeded(const KorviTest::TaskResult<Korvi::EmptyResult> &result)
{
    return result.wait(TimeoutMs) && std::holds_alternative<Korvi::Success>(*result);
}

} // namespace

class tst_BlockingProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void blockAndUnblock();

private:
    std::unique_ptr<KorviTest::PythonPeer> startPeer(const QString &jid);

    KorviTest::ProsodyServer m_server;
};

void tst_BlockingProsody::initTestCase()
{
    // Fails early with a clear cause if the server's default modules lack the one under test,
    // instead of in a later request.
    QVERIFY(KorviTest::ProsodyServer::defaultModules().contains(u"blocklist"_s));
    for (const auto &user : {u"alice"_s, u"bob"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_BlockingProsody::cleanupTestCase()
{
    m_server.stop();
}

// The password follows from the part before "@": "alice@localhost/phone" gives "alice" and so
// "secret-alice", matching initTestCase(). The peer is handed out only after it has reported
// "ready"; otherwise its output is logged and the result is null, which callers must check.
std::unique_ptr<KorviTest::PythonPeer> tst_BlockingProsody::startPeer(const QString &jid)
{
    auto peer = std::make_unique<KorviTest::PythonPeer>();
    const auto password = u"secret-"_s + jid.section(u'@', 0, 0);
    if (!m_server.startSlixmppPeer(*peer, jid, password) || peer->take(u"ready"_s).isEmpty()) {
        qWarning() << peer->output();
        return {};
    }
    return peer;
}

// One continuous scenario in which each step builds on the blocklist left by the one before. The
// spies are not cleared, so their counts add up: blocked goes to 1 and then 2, unblocked stays at
// 0 until the last step.
void tst_BlockingProsody::blockAndUnblock()
{
    KorviClient client(KorviClient::NoManagers);
    auto *manager = new KorviBlockingManager;
    QVERIFY(client.addExtension(manager));
    auto configuration = m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s);
    // Differs from the peer's "phone", so that both can be online as separate resources of alice.
    configuration.setResource(u"desk"_s);
    QVERIFY(KorviTest::connectClient(client, configuration, TimeoutMs));
    QSignalSpy blocked(manager, &KorviBlockingManager::blocked);
    QSignalSpy unblocked(manager, &KorviBlockingManager::unblocked);

    const auto fetched = KorviTest::resultOf(manager->fetchBlocklist());
    QVERIFY(fetched.wait(TimeoutMs));
    QCOMPARE(entriesOf(*fetched), QList<QString> {});
    QVERIFY(manager->isSubscribed());

    // The manager's own requests change the list only through the server's pushes.
    QVERIFY(succeeded(KorviTest::resultOf(
        manager->block({u"spam@localhost"_s, u"nuisance.example"_s}))));
    // Two addresses blocked in one request arrive as one push and thus one signal, so the count is
    // 1 and not 2.
    QVERIFY(KorviTest::waitUntil([&] { return blocked.size() == 1; }, TimeoutMs));
    // The expected entries are in alphabetical order, not in the order in which they were passed
    // to block().
    QCOMPARE(entriesOf(*KorviTest::resultOf(manager->fetchBlocklist())),
             (QList<QString> {u"nuisance.example"_s, u"spam@localhost"_s}));

    // Another resource of the account blocks: the server pushes it here too.
    auto phone = startPeer(u"alice@localhost/phone"_s);
    QVERIFY(phone);
    phone->send({{u"do"_s, u"iq"_s},
                 {u"to"_s, u"alice@localhost"_s},
                 {u"type"_s, u"set"_s},
                 {u"payload"_s,
                  u"<block xmlns='urn:xmpp:blocking'><item jid='troll@localhost'/></block>"_s}});
    QCOMPARE(phone->take(u"reply"_s)[u"type"].toString(), u"result"_s);
    QVERIFY(KorviTest::waitUntil([&] { return blocked.size() == 2; }, TimeoutMs));
    // The signal carries just the newly blocked address, while the fetch below returns all three
    // entries.
    QCOMPARE(blocked.last().first().value<QList<QString>>(),
             QList<QString> {u"troll@localhost"_s});
    const auto state = KorviTest::resultOf(manager->fetchBlocklist());
    QCOMPARE(entriesOf(*state), (QList<QString> {u"nuisance.example"_s, u"spam@localhost"_s,
                                                 u"troll@localhost"_s}));
    // The entry "nuisance.example" names a whole domain, so it also covers a full address there
    // that was not listed itself.
    QVERIFY(std::holds_alternative<KorviBlocklist::FullBlock>(
        std::get<KorviBlocklist>(*state).blockingState(u"x@nuisance.example/r"_s)));

    // A contact cannot push: refused as forbidden, nothing changes.
    auto bob = startPeer(u"bob@localhost/home"_s);
    QVERIFY(bob);
    // An unblock without items stands for unblocking everyone, so accepting it would clear the
    // whole list. It goes to the client's own address, so that the client has to refuse it.
    bob->send({{u"do"_s, u"iq"_s},
               {u"to"_s, client.configuration().jid()},
               {u"type"_s, u"set"_s},
               {u"payload"_s, u"<unblock xmlns='urn:xmpp:blocking'/>"_s}});
    const auto refused = bob->take(u"reply"_s);
    QCOMPARE(refused[u"type"].toString(), u"error"_s);
    QCOMPARE(refused[u"condition"].toString(), u"forbidden"_s);
    // Checked after Bob has his answer, when the client has already dealt with the request.
    QCOMPARE(unblocked.size(), 0);

    // An empty list unblocks everyone.
    QVERIFY(succeeded(KorviTest::resultOf(manager->unblock({}))));
    QVERIFY(KorviTest::waitUntil([&] { return unblocked.size() == 1; }, TimeoutMs));
    // The signal passes the empty list on as it is; it does not name the three addresses that were
    // unblocked.
    QVERIFY(unblocked.first().first().value<QList<QString>>().isEmpty());
    QVERIFY(manager->isSubscribed());
    QCOMPARE(entriesOf(*KorviTest::resultOf(manager->fetchBlocklist())), QList<QString> {});

    // Both peers are separate processes, so each is told to quit and awaited before the test ends.
    for (auto *peer : {phone.get(), bob.get()}) {
        peer->send({{u"do"_s, u"quit"_s}});
        QVERIFY(peer->waitForFinished());
    }
    client.disconnectFromServer();
}

QTEST_GUILESS_MAIN(tst_BlockingProsody)
#include "tst_blockingprosody.moc"
