// SPDX-License-Identifier: LGPL-2.1-or-later
// The roster manager against a real Prosody (mod_roster with roster versioning, presence
// subscriptions) with slixmpp as the other sessions and contacts: versioned synchronisation from
// the storage, pushes caused by another session of the account, a roster set from another
// account that must not be applied, and the presences of a contact with several resources.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korvimovedmanager.h"
#include "korvipresence.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvirostermanager.h"
#include "korvirostermemorystorage.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <sys/resource.h>

using namespace Qt::Literals::StringLiterals;
using Item = KorviRosterIq::Item;

namespace {

// Limit in milliseconds for the waits in this file that name it. largeRosters() passes its own 120
// s for the load itself.
constexpr int TimeoutMs = 20'000;

// A client with a roster manager and the stanzas it wrote and read.
struct RosterClient
{
    // The roster manager takes the client's address, which works because `client` is declared
    // before `roster` and is therefore constructed first. The password follows the rule "secret-"
    // plus user name, which initTestCase() uses when it registers the accounts. The lambdas below
    // capture `this`, so the object has to stay where it was constructed.
    RosterClient(const KorviTest::ProsodyServer &server, const QString &user,
                 const QString &resource = u"korvi"_s)
        : client(KorviClient::NoManagers)
        , roster(new KorviRosterManager(&client))
    {
        client.addExtension(roster);
        config = server.clientConfiguration(user, u"secret-"_s + user);
        config.setResource(resource);
        QObject::connect(&client, &KorviLoggable::logMessage, &client,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             // Stanzas only: stream headers are no documents of their own.
                             if (!text.startsWith(u"<iq") && !text.startsWith(u"<presence")) {
                                 // Messages are dropped here as well, so `sent` and `received`
                                 // hold nothing but iq and presence stanzas.
                                 return;
                             }
                             if (type == KorviLogger::SentMessage) {
                                 // Appending keeps the order of writing, on which
                                 // lastRosterExchange() relies when it looks for the latest
                                 // request from the back.
                                 sent.append(KorviTest::xmlToDom(text));
                             } else if (type == KorviLogger::ReceivedMessage) {
                                 received.append(KorviTest::xmlToDom(text));
                             }
                         });
        // A counter and not a flag, so that connect() can tell the roster of a new session from
        // one that an earlier session received.
        QObject::connect(roster, &KorviRosterManager::rosterReceived, &client,
                         [this] { ++rosters; });
    }

    // Connects and waits for the roster of the new session.
    bool connect()
    {
        // Taken before connecting, because the roster may arrive while connectClient() is still
        // running. Read afterwards, the count could already include it and the wait below would be
        // for a roster that never comes. In a second session `before` is 1 and the wait ends at 2.
        const int before = rosters;
        QStringList errors;
        if (!KorviTest::connectClient(client, config, TimeoutMs, &errors)) {
            qWarning() << "Not connected:" << errors;
            return false;
        }
        return KorviTest::waitUntil([&] { return rosters > before; }, TimeoutMs);
    }
    bool disconnect()
    {
        bool ended = false;
        // Ends the connection below when this function returns. Without it, a later disconnect
        // would run the lambda with a reference to a dead `ended`.
        QObject context;
        // Connected before the disconnect is requested, so that a signal emitted during that very
        // call is not missed.
        QObject::connect(&client, &KorviClient::disconnected, &context, [&] { ended = true; });
        client.disconnectFromServer();
        return KorviTest::waitUntil([&] { return ended; }, TimeoutMs);
    }

    // The last roster request written, and the answer to it.
    std::pair<QDomElement, QDomElement> lastRosterExchange() const
    {
        // Goes backwards to the newest roster request of type get, then looks for the iq with the
        // same id among the received stanzas. Roster edits are of type set and are skipped.
        // Without any request both elements of the pair are null.
        for (auto it = sent.crbegin(); it != sent.crend(); ++it) {
            if (it->tagName() == u"iq" && it->attribute(u"type"_s) == u"get"
                && KorviRosterIq::isRosterIq(*it)) {
                const auto id = it->attribute(u"id"_s);
                for (const auto &answer : received) {
                    if (answer.tagName() == u"iq" && answer.attribute(u"id"_s) == id) {
                        return {*it, answer};
                    }
                }
                // The request was written but no answer to it has been read yet: the second
                // element is null.
                return {*it, {}};
            }
        }
        return {};
    }

    ~RosterClient()
    {
        // Closed properly, so that the server does not keep the session for resumption.
        if (client.isConnected()) {
            (void)disconnect();
        }
    }

    QString bareJid() const { return config.jidBare(); }
    // Asked of the client itself, while bareJid() reads the configuration this struct passes to
    // connectClient().
    QString fullJid() const { return client.configuration().jid(); }

    KorviClient client;
    KorviRosterManager *roster;
    KorviConfiguration config;
    int rosters = 0;
    QList<QDomElement> sent;
    QList<QDomElement> received;
};

// Until the spy has seen `count` signals.
bool spied(const QSignalSpy &spy, int count)
{
    // The count runs from the creation or last clear() of the spy, and more signals than asked for
    // satisfy it too. A test that waits for a second change on the same spy therefore passes 2,
    // not 1.
    return KorviTest::waitUntil([&] { return spy.size() >= count; }, TimeoutMs);
}

// Has slixmpp send a roster set with the items (to the own account without `to`) and returns
// the type of the answer and its error condition.
std::pair<QString, QString> sendRosterSet(KorviTest::PythonPeer &peer, const QString &items,
                                          const QString &to = {})
{
    // The items go into the query as raw XML, without escaping, so callers pass well-formed
    // `<item/>` elements.
    QJsonObject command {{u"do"_s, u"iq"_s},
                         {u"type"_s, u"set"_s},
                         {u"payload"_s, u"<query xmlns='jabber:iq:roster'>%1</query>"_s.arg(items)}};
    if (!to.isEmpty()) {
        command.insert(u"to"_s, to);
    }
    peer.send(command);
    // A successful answer carries no condition, and a missing JSON value converts to an empty
    // string. If no reply came and the object is empty, the type is empty too, and a caller's
    // comparison with "result" or "error" fails.
    const auto reply = peer.take(u"reply"_s);
    return {reply[u"type"_s].toString(), reply[u"condition"_s].toString()};
}

// CPU time of this thread (the client's), in milliseconds.
double threadCpuMs()
{
    // User and system time are added up: 1 s and 200 000 µs of user time with 50 000 µs of system
    // time give 1250 ms. Only the difference of two calls on the same thread is meaningful, and
    // RUSAGE_THREAD exists on Linux only.
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// The roster store of Prosody's internal storage with `count` contacts.
QString storedRoster(int count)
{
    // The entry under the key `false` is not a contact: it holds the roster's version and the
    // pending requests. With a count of 0 it is the only entry.
    QString lua = u"{ [false] = { version = 1; pending = {}; };\n"_s;
    for (int i = 0; i < count; ++i) {
        lua += u"[\"contact%1@example.org\"] = { subscription = \"both\"; "
               "name = \"Contact %1\"; groups = { [\"Group %2\"] = true; }; };\n"_s.arg(
                   QString::number(i), QString::number(i % 50));
    }
    return lua + u'}';
}

} // namespace

// Runs all tests against one server that is started once. Each test logs in with accounts no other
// test uses, so a roster left behind by one does not show up in another. The slixmpp peers, in
// contrast, live for a single test: startSlixmpp() adds them and cleanup() ends them.
class tst_RosterProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void versionedSync();
    void cacheThenSync();
    void pushesFromAnotherSession();
    void rosterSetFromAnotherAccount();
    void presencesOfSeveralResources();
    void movingNotAnnounced();
    void largeRosters_data();
    void largeRosters();

private:
    KorviTest::PythonPeer *startSlixmpp(const QString &jid);

    KorviTest::ProsodyServer m_server;
    // Owns the peers. They are held by pointer, so the addresses that startSlixmpp() returned stay
    // valid when the vector grows, as when a test starts a second peer and goes on using the
    // first.
    std::vector<std::unique_ptr<KorviTest::PythonPeer>> m_peers;
};

void tst_RosterProsody::initTestCase()
{
    // RosterClient and startSlixmpp() derive the password from the user name in the same way. A
    // change here has to be made there too.
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s, u"dave"_s, u"erin"_s,
                             u"frank"_s, u"mallory"_s,
                             u"grace"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    m_server.setLogLevel(u"info"_s);
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_RosterProsody::cleanupTestCase()
{
    m_server.stop();
}

// Qt Test calls this after every test function and every data row, also after a failed one. Each
// peer is asked to quit and waited for before its object goes; pointers from startSlixmpp() must
// not be used after that.
void tst_RosterProsody::cleanup()
{
    for (auto &peer : m_peers) {
        peer->send({{u"do"_s, u"quit"_s}});
        QVERIFY2(peer->waitForFinished(), qPrintable(peer->output()));
    }
    m_peers.clear();
}

KorviTest::PythonPeer *tst_RosterProsody::startSlixmpp(const QString &jid)
{
    auto peer = std::make_unique<KorviTest::PythonPeer>();
    // The part before the @ is the account: "carol@localhost/slix" gives "carol".
    const auto user = jid.section(u'@', 0, 0);
    // The peer counts as started only once it has reported "ready"; that event is waited for only
    // if the launch succeeded. On failure the peer is destroyed on return and never enters
    // m_peers, and the caller has to check for null.
    if (!m_server.startSlixmppPeer(*peer, jid, u"secret-"_s + user)
        || peer->take(u"ready"_s).isEmpty()) {
        qWarning() << "slixmpp did not start:" << peer->output();
        return nullptr;
    }
    m_peers.push_back(std::move(peer));
    return m_peers.back().get();
}

void tst_RosterProsody::versionedSync()
{
    RosterClient alice(m_server, u"alice"_s);
    // A first session: the full roster, asked for with an empty version.
    QVERIFY(alice.connect());
    auto [request, answer] = alice.lastRosterExchange();
    QCOMPARE(request.attribute(u"from"_s), alice.fullJid());
    const auto query = request.firstChildElement();
    // Presence and emptiness are checked separately, because attribute() returns an empty string
    // for a missing attribute too. The difference matters in the protocol: an empty `ver` says
    // that the client supports versioning but has no roster cached, while a missing one asks for
    // no versioning at all.
    QVERIFY(query.hasAttribute(u"ver"_s));
    QVERIFY(query.attribute(u"ver"_s).isEmpty());
    QCOMPARE(query.firstChildElement(u"annotate"_s).namespaceURI(), u"urn:xmpp:mix:roster:0"_s);
    QVERIFY(!answer.firstChildElement(u"query"_s).isNull());
    QVERIFY(alice.roster->isRosterReceived());

    // An edit comes back as a push.
    QSignalSpy added(alice.roster, &KorviRosterManager::itemAdded);
    const auto edit = KorviTest::resultOf(
        alice.roster->addRosterItem(u"romeo@localhost"_s, u"Romeo"_s, {u"Friends"_s}));
    QVERIFY(edit.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<Korvi::Success>(*edit));
    // The finished task covers the answer to the request; the entry itself arrives with the push,
    // which is a stanza of its own and needs its own wait.
    QVERIFY(spied(added, 1));
    QCOMPARE(alice.roster->getRosterEntry(u"romeo@localhost"_s).groups(),
             QSet<QString> {u"Friends"_s});
    // Dereferenced without a wait, so this relies on the storage in use finishing load() at once.
    const auto stored = *KorviTest::resultOf(alice.roster->storage()->load());
    QVERIFY(!stored.version.isEmpty());
    QCOMPARE(stored.items.size(), size_t(1));

    // A new session with the stored version: Prosody's version is current, it answers without a
    // query, and the roster stays.
    QVERIFY(alice.disconnect());
    QVERIFY(alice.roster->isRosterReceived());
    // Stanzas and signals of the first session are discarded, so that the exchange found below is
    // the second session's and `added` shows whether the reconnect reported the contact anew.
    alice.sent.clear();
    alice.received.clear();
    added.clear();
    QVERIFY(alice.connect());
    std::tie(request, answer) = alice.lastRosterExchange();
    QCOMPARE(request.firstChildElement().attribute(u"ver"_s), stored.version);
    QCOMPARE(answer.attribute(u"type"_s), u"result"_s);
    // connect() has already seen rosterReceived for this session, so the manager emits it for an
    // answer without a query as well.
    QVERIFY(answer.firstChildElement().isNull());
    QCOMPARE(alice.roster->getRosterBareJids(), QStringList {u"romeo@localhost"_s});
    QVERIFY(added.isEmpty());

    // Renaming and regrouping keep the other fields; removing ends in a push too.
    QSignalSpy changed(alice.roster, &KorviRosterManager::itemChanged);
    const auto rename =
        KorviTest::resultOf(alice.roster->renameRosterItem(u"romeo@localhost"_s, u"R."_s));
    QVERIFY(rename.wait(TimeoutMs));
    QVERIFY(spied(changed, 1));
    const auto regroup = KorviTest::resultOf(
        alice.roster->updateRosterGroups(u"romeo@localhost"_s, {u"Verona"_s, u"Exile"_s}));
    QVERIFY(regroup.wait(TimeoutMs));
    QVERIFY(spied(changed, 2));
    // Shows both edits at once: the regrouping left the new name alone, and the new groups
    // replaced "Friends" instead of joining it.
    const auto romeo = alice.roster->getRosterEntry(u"romeo@localhost"_s);
    QCOMPARE(romeo.name(), u"R."_s);
    QCOMPARE(romeo.groups(), QSet<QString>({u"Verona"_s, u"Exile"_s}));
    QSignalSpy removed(alice.roster, &KorviRosterManager::itemRemoved);
    const auto removal = KorviTest::resultOf(alice.roster->removeRosterItem(u"romeo@localhost"_s));
    QVERIFY(removal.wait(TimeoutMs));
    QVERIFY(spied(removed, 1));
    QVERIFY(alice.roster->getRosterBareJids().isEmpty());

    // After clearing the cache the next session asks for everything again.
    const auto cleared = std::make_shared<bool>(false);
    // The task and the flag are passed as parameters because a coroutine keeps its parameters in
    // its own frame. Captures would belong to the lambda object, which is gone at the end of this
    // statement even if the coroutine is still suspended.
    [](KorviTask<void> task, std::shared_ptr<bool> done) -> KorviTask<void> {
        co_await task;
        *done = true;
    }(alice.roster->clearCache(), cleared);
    // Checked without running the event loop: clearing this storage has to be complete when the
    // call returns.
    QVERIFY(*cleared);
    QVERIFY(alice.disconnect());
    QVERIFY(alice.connect());
    std::tie(request, answer) = alice.lastRosterExchange();
    QVERIFY(request.firstChildElement().attribute(u"ver"_s).isEmpty());
    QVERIFY(!answer.firstChildElement(u"query"_s).isNull());
}

void tst_RosterProsody::cacheThenSync()
{
    // Bob's stored roster is out of date: the server roster changed in between.
    RosterClient bob(m_server, u"bob"_s);
    // This session puts Juliet into the server's roster. The cache built below knows only Ghost,
    // so the contact that is listed later tells which source the roster came from.
    QVERIFY(bob.connect());
    const auto add =
        KorviTest::resultOf(bob.roster->addRosterItem(u"juliet@localhost"_s, u"Juliet"_s, {}));
    QVERIFY(add.wait(TimeoutMs));
    QVERIFY(KorviTest::waitUntil(
        [&] { return bob.roster->getRosterBareJids().contains(u"juliet@localhost"_s); },
        TimeoutMs));
    QVERIFY(bob.disconnect());

    auto storage = std::make_unique<KorviRosterMemoryStorage>();
    Item ghost;
    ghost.setBareJid(u"ghost@localhost"_s);
    ghost.setName(u"Ghost"_s);
    // Prosody's versions are counters: this one it never gave.
    storage->replaceAll(u"stale"_s, {ghost});
    // The manager takes over the storage below; this pointer is kept to look into it after the
    // synchronisation, while `later` is still alive.
    auto *stale = storage.get();

    RosterClient later(m_server, u"bob"_s, u"later"_s);
    later.roster->setStorage(std::move(storage));
    // Before connecting, the stored roster is all there is.
    const auto loaded = std::make_shared<bool>(false);
    [](KorviTask<void> task, std::shared_ptr<bool> done) -> KorviTask<void> {
        co_await task;
        *done = true;
    }(later.roster->initRosterFromCacheAndSync(), loaded);
    QVERIFY(*loaded);
    QCOMPARE(later.roster->getRosterBareJids(), QStringList {u"ghost@localhost"_s});
    // Entries from the cache do not count as a received roster; only the server's answer does.
    QVERIFY(!later.roster->isRosterReceived());

    QVERIFY(later.connect());
    QCOMPARE(later.lastRosterExchange().first.firstChildElement().attribute(u"ver"_s), u"stale"_s);
    // Ghost is gone: a full roster from the server replaces the cached one and is not merged into
    // it.
    QCOMPARE(later.roster->getRosterBareJids(), QStringList {u"juliet@localhost"_s});
    QCOMPARE(later.roster->getRosterEntry(u"juliet@localhost"_s).name(), u"Juliet"_s);
    const auto cache = *KorviTest::resultOf(stale->load());
    QCOMPARE(cache.items.size(), size_t(1));
    QCOMPARE(cache.items.front().bareJid(), u"juliet@localhost"_s);
    QVERIFY(!cache.version.isEmpty());
    QVERIFY(cache.version != u"stale"_s);
}

void tst_RosterProsody::pushesFromAnotherSession()
{
    RosterClient carol(m_server, u"carol"_s);
    QVERIFY(carol.connect());
    auto *other = startSlixmpp(u"carol@localhost/slix"_s);
    QVERIFY(other);

    QSignalSpy added(carol.roster, &KorviRosterManager::itemAdded);
    QSignalSpy removed(carol.roster, &KorviRosterManager::itemRemoved);
    QCOMPARE(sendRosterSet(*other, u"<item jid='tybalt@localhost' name='Tybalt'>"
                                   "<group>Foes</group></item>"_s)
                 .first,
             u"result"_s);
    QVERIFY(spied(added, 1));
    QCOMPARE(added.at(0).at(0).toString(), u"tybalt@localhost"_s);
    const auto tybalt = carol.roster->getRosterEntry(u"tybalt@localhost"_s);
    QCOMPARE(tybalt.name(), u"Tybalt"_s);
    QCOMPARE(tybalt.groups(), QSet<QString> {u"Foes"_s});
    // The push was answered.
    const auto push = std::find_if(carol.received.cbegin(), carol.received.cend(),
                                   [](const QDomElement &element) {
                                       // The answer to Carol's own roster request is of type
                                       // result, so type set with a roster query singles out the
                                       // push.
                                       return element.attribute(u"type"_s) == u"set"
                                           && KorviRosterIq::isRosterIq(element);
                                   });
    QVERIFY(push != carol.received.cend());
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return std::any_of(carol.sent.cbegin(), carol.sent.cend(), [&](const auto &element) {
                return element.attribute(u"type"_s) == u"result"
                    && element.attribute(u"id"_s) == push->attribute(u"id"_s);
            });
        },
        TimeoutMs));
    // The storage followed, with the push's version.
    const auto cache = *KorviTest::resultOf(carol.roster->storage()->load());
    QCOMPARE(cache.version, push->firstChildElement().attribute(u"ver"_s));

    QCOMPARE(sendRosterSet(*other, u"<item jid='tybalt@localhost' subscription='remove'/>"_s).first,
             u"result"_s);
    QVERIFY(spied(removed, 1));
    QVERIFY(carol.roster->getRosterBareJids().isEmpty());
}

void tst_RosterProsody::rosterSetFromAnotherAccount()
{
    RosterClient dave(m_server, u"dave"_s);
    QVERIFY(dave.connect());
    auto *mallory = startSlixmpp(u"mallory@localhost/evil"_s);
    QVERIFY(mallory);

    QSignalSpy added(dave.roster, &KorviRosterManager::itemAdded);
    // Sent to the full JID, so that the server routes it to the client, which answers that
    // nobody took it.
    const auto reply =
        sendRosterSet(*mallory, u"<item jid='mallory@localhost' name='Friend'/>"_s, dave.fullJid());
    QCOMPARE(reply.first, u"error"_s);
    QCOMPARE(reply.second, u"feature-not-implemented"_s);
    // The error reply shows that the client has already dealt with the stanza, so these checks
    // cannot pass merely by running too early.
    QVERIFY(added.isEmpty());
    QVERIFY(dave.roster->getRosterBareJids().isEmpty());
}

void tst_RosterProsody::presencesOfSeveralResources()
{
    RosterClient erin(m_server, u"erin"_s);
    QVERIFY(erin.connect());
    auto *phone = startSlixmpp(u"frank@localhost/phone"_s);
    auto *desk = startSlixmpp(u"frank@localhost/desk"_s);
    QVERIFY(phone && desk);
    const auto frank = u"frank@localhost"_s;

    // slixmpp approves the subscription and asks for one back, which reaches the application.
    QSignalSpy requests(erin.roster, &KorviRosterManager::subscriptionRequestReceived);
    QVERIFY(erin.roster->subscribe(frank + u"/phone"_s, u"Hello"_s));
    QVERIFY(spied(requests, 1));
    // The request is reported with the bare JID, although the subscription was sent to the phone's
    // full JID.
    QCOMPARE(requests.at(0).at(0).toString(), frank);
    QCOMPARE(requests.at(0).at(1).value<KorviPresence>().type(), KorviPresence::Subscribe);

    // Both resources' presences arrive once the subscription stands.
    QVERIFY2(KorviTest::waitUntil(
                 [&] {
                     return erin.roster->getResources(frank)
                         == QStringList({u"desk"_s, u"phone"_s});
                 },
                 TimeoutMs),
             qPrintable(erin.roster->getResources(frank).join(u',')));
    // To means that Erin sees Frank's presence. Both is accepted as well, for the case that the
    // other direction already stands.
    QVERIFY(erin.roster->getRosterEntry(frank).subscriptionType() == Item::To
            || erin.roster->getRosterEntry(frank).subscriptionType() == Item::Both);

    QSignalSpy changed(erin.roster, &KorviRosterManager::presenceChanged);
    // The new priority serves as the marker that this presence has arrived, rather than an earlier
    // one from the same phone.
    phone->send({{u"do"_s, u"presence"_s}, {u"priority"_s, 5}, {u"status"_s, u"on the go"_s}});
    QVERIFY(KorviTest::waitUntil(
        [&] { return erin.roster->getPresence(frank, u"phone"_s).priority() == 5; }, TimeoutMs));
    QCOMPARE(erin.roster->getPresence(frank, u"phone"_s).statusText(), u"on the go"_s);
    // Other presences of the contact may come in between.
    QVERIFY(changed.contains(QVariantList({frank, u"phone"_s})));

    desk->send({{u"do"_s, u"presence"_s}, {u"type"_s, u"unavailable"_s}});
    QVERIFY(KorviTest::waitUntil(
        [&] { return erin.roster->getResources(frank) == QStringList {u"phone"_s}; }, TimeoutMs));
    // For a resource that is no longer listed, the manager answers with a presence of type
    // unavailable, and the list of all presences keeps the phone's alone.
    QCOMPARE(erin.roster->getPresence(frank, u"desk"_s).type(), KorviPresence::Unavailable);
    QCOMPARE(erin.roster->getAllPresencesForBareJid(frank).size(), 1);

    // Accepting the contact's request lets the contact see us.
    QVERIFY(erin.roster->acceptSubscription(frank));
    // The filter passes over other presences the phone receives, such as those of Frank's own
    // resources. An empty object means that none matched in time.
    QVERIFY(phone->take(u"presence"_s, TimeoutMs, [&](const QJsonObject &event) {
                      return event[u"from"_s].toString().startsWith(erin.bareJid())
                          && event[u"type"_s].toString() == u"available";
                  })
                .size()
            > 0);

    // The end of the session forgets all presences.
    QVERIFY(erin.disconnect());
    QVERIFY(erin.roster->getResources(frank).isEmpty());
}

void tst_RosterProsody::movingNotAnnounced()
{
    // This server does not announce account moving.
    RosterClient grace(m_server, u"grace"_s);
    auto *discovery = new KorviDiscoveryManager;
    auto *moved = new KorviMovedManager;
    grace.client.addExtension(discovery);
    grace.client.addExtension(moved);
    // Created before connecting, so that a change during the session's start would be recorded
    // too. With support false at the end, an empty spy shows that it did not flip in between.
    QSignalSpy changed(moved, &KorviMovedManager::supportedByServerChanged);
    QVERIFY(grace.connect());
    // The manager's check shares this request.
    const auto info = KorviTest::resultOf(discovery->info(m_server.domain()));
    QVERIFY(info.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<KorviDiscoInfo>(*info));
    QVERIFY(!moved->supportedByServer());
    QVERIFY(changed.isEmpty());
}

void tst_RosterProsody::largeRosters_data()
{
    QTest::addColumn<int>("contacts");
    // The client's element limit; 0 for the default.
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("loads");

    QTest::newRow("1 000 contacts, default limit") << 1'000 << qint64(0) << true;
    // About 1.1 million characters with their groups.
    QTest::newRow("10 000 contacts, limit raised") << 10'000 << qint64(8 * 1024 * 1024) << true;
    // At roughly 110 characters per contact this is about 2.2 million, over the default of 1 048
    // 576 and well under 8 388 608. The next row uses the same roster size, so the limit alone
    // decides the outcome.
    QTest::newRow("20 000 contacts, limit raised") << 20'000 << qint64(8 * 1024 * 1024) << true;
    QTest::newRow("20 000 contacts, default limit refuses them")
        << 20'000 << qint64(0) << false;
}

// A roster beyond the default element limit ends the stream unless the application raised the
// limit; figures of the load are printed.
void tst_RosterProsody::largeRosters()
{
    QFETCH(int, contacts);
    QFETCH(qint64, limit);
    QFETCH(bool, loads);

    // Contacts and limit are both in the name, so each row has its own account: large20000x8388608
    // and large20000x0 share no stored roster.
    const auto user = u"large%1x%2"_s.arg(QString::number(contacts), QString::number(limit));
    QVERIFY2(m_server.registerUser(user, u"secret-"_s + user), qPrintable(m_server.errorString()));
    QVERIFY2(m_server.writeStore(user, u"roster"_s, storedRoster(contacts)),
             qPrintable(m_server.errorString()));

    KorviClient client(KorviClient::NoManagers);
    auto *roster = new KorviRosterManager(&client);
    client.addExtension(roster);
    auto config = m_server.clientConfiguration(user, u"secret-"_s + user);
    // Otherwise the client could connect again after the refused roster ended the stream, and the
    // checks would run against a further attempt.
    config.setAutoReconnectionEnabled(false);
    // The rows count on this default: the smallest roster has to fit into it and the refused one
    // must not. If the default changes, the rows need new figures.
    QCOMPARE(config.maximumElementSize(), qint64(1024 * 1024));
    if (limit > 0) {
        config.setMaximumElementSize(limit);
    }
    bool received = false;
    bool connected = false;
    QStringList errors;
    QElapsedTimer timer;
    double cpuAtConnect = 0;
    // The clocks start when the session is up, so connecting and logging in are not part of the
    // printed figures.
    QObject::connect(&client, &KorviClient::connected, &client, [&] {
        connected = true;
        timer.start();
        cpuAtConnect = threadCpuMs();
    });
    QObject::connect(roster, &KorviRosterManager::rosterReceived, &client, [&] { received = true; });
    QObject::connect(&client, &KorviClient::errorOccurred, &client,
                     [&](const KorviError &error) { errors.append(error.description); });
    client.connectToServer(config);
    // Ends on the roster or on the first error, whichever comes first, so the refused row does not
    // sit out the whole limit.
    QVERIFY(KorviTest::waitUntil([&] { return received || !errors.isEmpty(); }, 120'000));
    // Rules out that a failed login is taken for the refusal of the roster.
    QVERIFY(connected);
    if (!loads) {
        QVERIFY(!received);
        QVERIFY2(errors.join(u' ').contains(u"maximum size"_s), qPrintable(errors.join(u' ')));
        QCOMPARE(roster->getRosterBareJids().size(), 0);
        return;
    }
    QVERIFY2(received, qPrintable(errors.join(u' ')));
    // Both figures are read before the checks below, whose lookups would otherwise be counted as
    // loading time.
    const auto elapsed = timer.elapsed();
    const auto cpu = threadCpuMs() - cpuAtConnect;
    QCOMPARE(roster->getRosterBareJids().size(), contacts);
    const auto item = roster->getRosterEntry(u"contact%1@example.org"_s.arg(contacts - 1));
    QCOMPARE(item.name(), u"Contact %1"_s.arg(contacts - 1));
    qInfo("%d contacts: loaded in %lld ms, %.0f ms of client CPU", contacts, elapsed, cpu);
    client.disconnectFromServer();
}

QTEST_MAIN(tst_RosterProsody)
#include "tst_rosterprosody.moc"
