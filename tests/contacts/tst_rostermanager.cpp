// SPDX-License-Identifier: LGPL-2.1-or-later
// The roster storage and the roster manager inside a client that is not connected: what the
// memory storage keeps, which roster pushes are applied and what they write to the storage and
// emit, the roster sets the editing operations write (read from what the client tries to write,
// which its socket logs), the presence map and the subscription presences.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvipresence.h"
#include "korvirostermanager.h"
#include "korvirostermemorystorage.h"
#include "korvisentlog.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::SentLog;
using KorviTest::xmlToDom;
using Item = KorviRosterIq::Item;

namespace {

// Drives a roster manager by handing it stanzas and emitting the client's own signals, then checks
// what comes out: its signals, the calls that reach its storage and the stanzas it tries to send.
// init() builds a fresh client, manager and recording storage, and cleanup() takes them down
// again. The call list and the sent log grow during a test, so a check on them usually follows a
// clear() or takeAll() that drops what the preparation left there. The tests of the plain memory
// storage and of the default manager work on objects of their own.
const auto OwnBareJid = u"juliet@capulet.lit"_s;

// Without a name the item carries a null one, which describe() prints as the bare JID alone.
Item item(const QString &bareJid, const QString &name = {})
{
    Item item;
    item.setBareJid(bareJid);
    item.setName(name);
    return item;
}

// "jid" or "jid:name" for each item, in order.
QStringList describe(const std::vector<Item> &items)
{
    QStringList out;
    for (const auto &item : items) {
        // Null and empty names print alike, so a comparison through describe() can't tell them
        // apart.
        out.append(item.name().isEmpty() ? item.bareJid() : item.bareJid() + u':' + item.name());
    }
    return out;
}

// Goes through the virtual load(), so a RecordingStorage passed here adds another "load" to its
// call list and obeys holdLoad. An unfinished load gives a warning and an empty cache, because the
// result may be dereferenced only once it is finished.
KorviRosterStorage::RosterCache loaded(KorviRosterStorage &storage)
{
    const auto result = KorviTest::resultOf(storage.load());
    // The memory storage finishes before it returns.
    if (!result.finished()) {
        qWarning("load() did not finish at once");
        return {};
    }
    return *result;
}

// A memory storage that also records the writes, and can hold back load() until release().
class RecordingStorage : public KorviRosterMemoryStorage
{
public:
    // The list is borrowed and has to outlive the storage. The fixture passes the address of
    // m_calls, which still exists when cleanup() destroys the client.
    explicit RecordingStorage(QStringList *calls)
        : calls(calls)
    { }

    // The call is recorded whether it is held back or not. While holdLoad is set, the returned
    // task stays pending until the promise in pendingLoad is finished, and a second held load
    // would replace the promise of the first.
    KorviTask<RosterCache> load() override
    {
        calls->append(u"load"_s);
        if (!holdLoad) {
            return KorviRosterMemoryStorage::load();
        }
        pendingLoad = std::make_unique<KorviPromise<RosterCache>>();
        return pendingLoad->task();
    }
    // Needs a held load, and holdLoad must be false by now: the cast to the base class doesn't
    // bypass the virtual load(), so with the flag still set loaded() would meet another pending
    // task and deliver an empty cache. The items are read here and not when load() was called, so
    // writes made in between are part of the answer.
    void release()
    {
        // Moving the promise to a local empties the member before the waiting code resumes and
        // keeps the promise alive until finish() returns.
        auto promise = std::move(pendingLoad);
        promise->finish(loaded(*static_cast<KorviRosterMemoryStorage *>(this)));
    }
    KorviTask<void> replaceAll(const QString &version, const std::vector<Item> &items) override
    {
        // Both arguments go into one arg() call, which replaces the markers in a single pass, so a
        // percent sign in a version or name is not taken for a marker. Items a@x and b@x:Bob with
        // version v7 give "replaceAll v7 a@x,b@x:Bob".
        calls->append(u"replaceAll %1 %2"_s.arg(version, describe(items).join(u',')));
        return KorviRosterMemoryStorage::replaceAll(version, items);
    }
    KorviTask<void> upsertItem(const QString &version, const Item &item) override
    {
        // Only the JID is recorded, so the call list shows that an item was written but not its
        // name or groups.
        calls->append(u"upsert %1 %2"_s.arg(version, item.bareJid()));
        return KorviRosterMemoryStorage::upsertItem(version, item);
    }
    KorviTask<void> removeItem(const QString &version, const QString &bareJid) override
    {
        calls->append(u"remove %1 %2"_s.arg(version, bareJid));
        return KorviRosterMemoryStorage::removeItem(version, bareJid);
    }
    KorviTask<void> clear() override
    {
        calls->append(u"clear"_s);
        return KorviRosterMemoryStorage::clear();
    }

    QStringList *calls;
    bool holdLoad = false;
    // Set only while a held load waits. pushWhileLoading() also moves it out directly, to finish
    // the load after the storage is gone.
    std::unique_ptr<KorviPromise<RosterCache>> pendingLoad;
};

// Builds a roster push with the fixed id "push1", which pushSenders() looks for in the reply. A
// null sender leaves the attribute out while an empty one writes from='', so the two cases stay
// distinct. The texts are inserted without escaping and must already be valid XML that doesn't
// break the single quotes.
QString push(const QString &from, const QString &items, const QString &version = u"v2"_s,
             const QString &type = u"set"_s)
{
    const auto fromAttribute = from.isNull() ? QString() : u" from='%1'"_s.arg(from);
    return u"<iq xmlns='jabber:client' type='%1' id='push1'%2>"
           "<query xmlns='jabber:iq:roster' ver='%3'>%4</query></iq>"_s.arg(type, fromAttribute,
                                                                            version, items);
}

// Both parameters are taken by value because a coroutine keeps its own copies of those while it is
// suspended; references could dangle once the caller moves on. The flag is shared so that the test
// can still read it after the coroutine has been dropped, in which case it stays false.
KorviTask<void> markDone(KorviTask<void> task, std::shared_ptr<bool> done)
{
    co_await task;
    *done = true;
}

} // namespace

// Qt Test calls the private slots by name. One ending in _data supplies the rows for the function
// without that ending, and init() and cleanup() run around each row, so rows don't see each
// other's roster.
class tst_RosterManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void memoryStorage_data();
    void memoryStorage();
    void defaultManager();
    void pushSenders_data();
    void pushSenders();
    void pushItems();
    void lookupsInAnySpelling();
    void pushWhileLoading();
    void cacheWithoutConnection();
    void sessionStart_data();
    void sessionStart();
    void editing();
    void presences();
    void subscriptionRequests_data();
    void subscriptionRequests();
    void subscriptionPresences();

private:
    std::unique_ptr<KorviClient> m_client;
    // This pointer and m_storage own nothing: the manager is handed to the client and the storage
    // to the manager. Both dangle once the client is reset or the extension is removed, until the
    // next init() sets them again.
    KorviRosterManager *m_roster = nullptr;
    RecordingStorage *m_storage = nullptr;
    QStringList m_calls;
    std::unique_ptr<SentLog> m_log;
};

void tst_RosterManager::init()
{
    // Without the default managers the client has no roster manager of its own, so the one added
    // below is the only one to answer.
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_client->setLogger(nullptr);
    // The account has to be known before any push arrives, since a push is accepted or refused by
    // comparing its sender with this JID.
    m_client->configuration().setJid(OwnBareJid + u"/balcony"_s);
    m_roster = new KorviRosterManager(m_client.get());
    QVERIFY(m_client->addExtension(m_roster));
    auto storage = std::make_unique<RecordingStorage>(&m_calls);
    // Taken before the move, which leaves the unique_ptr null.
    m_storage = storage.get();
    m_roster->setStorage(std::move(storage));
    // The list belongs to the fixture and survives from one test to the next, so it is emptied
    // here along with anything setStorage() may have caused.
    m_calls.clear();
    m_log = std::make_unique<SentLog>(*m_client);
}

void tst_RosterManager::cleanup()
{
    // The log was built on a reference to the client, so it goes first.
    m_log.reset();
    m_client.reset();
}

void tst_RosterManager::memoryStorage_data()
{
    // Each step: "replace VERSION JID[:NAME],...", "upsert VERSION JID[:NAME]",
    // "remove VERSION JID" or "clear"; the result is what load() returns afterwards.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QStringList>("items");

    // The expected version is a null string, not merely an empty one, and memoryStorage() checks
    // that difference. The same holds after "clear".
    QTest::newRow("new storage") << QStringList() << QString() << QStringList();
    QTest::newRow("replace keeps order")
        << QStringList {u"replace 7 c@x,a@x,b@x"_s} << u"7"_s
        << QStringList {u"c@x"_s, u"a@x"_s, u"b@x"_s};
    // An upsert drops the stored items with that JID and appends the new one: a, b, c becomes b, c
    // and then b, c, a:Alice.
    QTest::newRow("upsert of a stored JID moves it to the end")
        << QStringList {u"replace 1 a@x,b@x,c@x"_s, u"upsert 2 a@x:Alice"_s} << u"2"_s
        << QStringList {u"b@x"_s, u"c@x"_s, u"a@x:Alice"_s};
    // replaceAll() keeps duplicates as they come, so the list is a:One, b, a:Two. The upsert takes
    // out both entries for a@x before it appends its own.
    QTest::newRow("upsert after duplicates leaves one")
        << QStringList {u"replace 1 a@x:One,b@x,a@x:Two"_s, u"upsert 2 a@x:Three"_s} << u"2"_s
        << QStringList {u"b@x"_s, u"a@x:Three"_s};
    QTest::newRow("remove of an unknown JID changes only the version")
        << QStringList {u"replace 1 a@x"_s, u"remove 5 z@x"_s} << u"5"_s
        << QStringList {u"a@x"_s};
    QTest::newRow("remove takes every duplicate")
        << QStringList {u"replace 1 a@x:One,b@x,a@x:Two"_s, u"remove 3 a@x"_s} << u"3"_s
        << QStringList {u"b@x"_s};
    // The JIDs are compared exactly here, so A@X matches neither a@x nor A@x: both stay and only
    // the version moves to 3. Lookups in the manager do ignore the case.
    QTest::newRow("letter case makes different items")
        << QStringList {u"upsert 1 a@x"_s, u"upsert 2 A@x"_s, u"remove 3 A@X"_s} << u"3"_s
        << QStringList {u"a@x"_s, u"A@x"_s};
    QTest::newRow("clear")
        << QStringList {u"replace 1 a@x"_s, u"upsert 2 b@x"_s, u"clear"_s} << QString()
        << QStringList();
    // The space at the end of "replace 9 " is needed: it makes the split yield a third, empty
    // word, and without it words[2] would be out of range.
    QTest::newRow("replace with nothing") << QStringList {u"replace 1 a@x"_s, u"replace 9 "_s}
                                          << u"9"_s << QStringList();
}

void tst_RosterManager::memoryStorage()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, version);
    QFETCH(QStringList, items);

    const auto parseItem = [](const QString &text) {
        const auto parts = text.split(u':');
        // value(1) gives a null name when the text has no colon, where at(1) would be out of
        // range.
        return item(parts.at(0), parts.value(1));
    };
    KorviRosterMemoryStorage storage;
    for (const auto &step : std::as_const(steps)) {
        const auto words = step.split(u' ');
        // The optional gives the branches one variable to put their task in, so the check that it
        // is finished stands in a single place below.
        std::optional<KorviTask<void>> task;
        if (words[0] == u"replace") {
            std::vector<Item> list;
            // Skipping empty parts turns an empty word into an empty list instead of one item
            // without a JID.
            for (const auto &text : words[2].split(u',', Qt::SkipEmptyParts)) {
                list.push_back(parseItem(text));
            }
            task = storage.replaceAll(words[1], list);
        } else if (words[0] == u"upsert") {
            task = storage.upsertItem(words[1], parseItem(words[2]));
        } else if (words[0] == u"remove") {
            task = storage.removeItem(words[1], words[2]);
        } else {
            // Every step that starts with another word ends up here, so a misspelt one clears the
            // storage.
            task = storage.clear();
        }
        // Each write must be complete when the call returns, because the next step and the final
        // load() follow without waiting.
        QVERIFY(task->await_ready());
    }
    const auto cache = loaded(storage);
    QCOMPARE(cache.version, version);
    // QString compares null and empty as equal, so the comparison above can't tell a version that
    // was never set from an empty one.
    QCOMPARE(cache.version.isNull(), version.isNull());
    QCOMPARE(describe(cache.items), items);
}

void tst_RosterManager::defaultManager()
{
    KorviClient client;
    auto *roster = client.rosterManager();
    QVERIFY(roster);
    // The first of the default managers.
    QCOMPARE(client.extensions().constFirst(), roster);
    QVERIFY(!KorviClient(KorviClient::NoManagers).rosterManager());

    // Without a storage of its own the manager makes a memory storage, and keeps it.
    KorviRosterManager manager(&client);
    auto *storage = manager.storage();
    QVERIFY(dynamic_cast<KorviRosterMemoryStorage *>(storage));
    QCOMPARE(manager.storage(), storage);
}

void tst_RosterManager::pushSenders_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("applied");

    // The null string makes push() leave the attribute out; the next row sends from='' instead.
    // Both count as coming from the account's own server.
    QTest::newRow("no from") << QString() << true;
    QTest::newRow("empty from") << u""_s << true;
    QTest::newRow("own bare JID") << OwnBareJid << true;
    // Only the server speaks for the account's roster: another session of it does not.
    QTest::newRow("own full JID") << OwnBareJid + u"/balcony"_s << false;
    QTest::newRow("other resource of the account") << OwnBareJid + u"/garden"_s << false;
    QTest::newRow("another account") << u"mallory@evil.example"_s << false;
    QTest::newRow("another account's full JID") << u"mallory@evil.example/r"_s << false;
    QTest::newRow("own domain") << u"capulet.lit"_s << false;
    // The server's spelling of the account.
    QTest::newRow("other letter case") << u"Juliet@Capulet.lit"_s << true;
}

void tst_RosterManager::pushSenders()
{
    QFETCH(QString, from);
    QFETCH(bool, applied);

    QSignalSpy added(m_roster, &KorviRosterManager::itemAdded);
    const auto element = xmlToDom(push(from, u"<item jid='romeo@montague.lit'/>"_s));
    // The return value tells whether the manager took the stanza. A refused push must leave no
    // trace in the signals, the roster, the storage or the log.
    QCOMPARE(m_roster->handleStanza(element), applied);
    QCOMPARE(added.size(), applied ? 1 : 0);
    QCOMPARE(m_roster->getRosterBareJids(),
             applied ? QStringList {u"romeo@montague.lit"_s} : QStringList());
    const auto sent = m_log->takeAll();
    if (!applied) {
        // Left to the client, which answers requests nobody takes with an error.
        QVERIFY(sent.isEmpty());
        QVERIFY(m_calls.isEmpty());
        return;
    }
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].tagName(), u"iq"_s);
    QCOMPARE(sent[0].attribute(u"type"_s), u"result"_s);
    QCOMPARE(sent[0].attribute(u"id"_s), u"push1"_s);
    // A reply without "to" goes back to the user's own server, where the push came from.
    QVERIFY(!sent[0].hasAttribute(u"to"_s));
    QCOMPARE(m_calls, QStringList {u"upsert v2 romeo@montague.lit"_s});
}

void tst_RosterManager::pushItems()
{
    QSignalSpy added(m_roster, &KorviRosterManager::itemAdded);
    QSignalSpy changed(m_roster, &KorviRosterManager::itemChanged);
    QSignalSpy removed(m_roster, &KorviRosterManager::itemRemoved);
    // Two separate spies can't show which signal came first, so both signals also append to this
    // one list.
    QStringList order;
    connect(m_roster, &KorviRosterManager::itemAdded, this,
            [&](const QString &jid) { order.append(u"added "_s + jid); });
    connect(m_roster, &KorviRosterManager::itemRemoved, this,
            [&](const QString &jid) { order.append(u"removed "_s + jid); });

    QVERIFY(m_roster->handleStanza(xmlToDom(push(
        {}, u"<item jid='romeo@montague.lit' name='Romeo' subscription='both'><group>Friends</group>"
            "</item>"_s,
        u"v1"_s))));
    QCOMPARE(m_roster->getRosterEntry(u"romeo@montague.lit"_s).name(), u"Romeo"_s);

    // One new, one removed, in item order, each written with the push's version.
    order.clear();
    m_calls.clear();
    QVERIFY(m_roster->handleStanza(xmlToDom(
        push({}, u"<item jid='nurse@capulet.lit'/><item jid='romeo@montague.lit' "
                 "subscription='remove'/>"_s))));
    QCOMPARE(order, QStringList({u"added nurse@capulet.lit"_s, u"removed romeo@montague.lit"_s}));
    QCOMPARE(m_calls, QStringList({u"upsert v2 nurse@capulet.lit"_s,
                                   u"remove v2 romeo@montague.lit"_s}));
    QCOMPARE(m_roster->getRosterBareJids(), QStringList {u"nurse@capulet.lit"_s});
    // An unknown contact gives an item with an empty bare JID, which is how a caller recognises
    // it.
    QVERIFY(m_roster->getRosterEntry(u"romeo@montague.lit"_s).bareJid().isEmpty());

    // Removing an unknown contact emits nothing and writes nothing.
    m_calls.clear();
    removed.clear();
    // As nothing is written, version v3 doesn't reach the storage either; it stays at v2 until the
    // next push that changes something.
    QVERIFY(m_roster->handleStanza(
        xmlToDom(push({}, u"<item jid='tybalt@capulet.lit' subscription='remove'/>"_s,
                      u"v3"_s))));
    QVERIFY(removed.isEmpty());
    QVERIFY(m_calls.isEmpty());

    // A push for a known contact replaces the whole item.
    QVERIFY(m_roster->handleStanza(xmlToDom(
        push({}, u"<item jid='nurse@capulet.lit' name='Nurse' subscription='to' ask='subscribe'>"
                 "<group>Staff</group></item>"_s,
             u"v4"_s))));
    changed.clear();
    QVERIFY(m_roster->handleStanza(
        xmlToDom(push({}, u"<item jid='nurse@capulet.lit' subscription='both'/>"_s, u"v5"_s))));
    QCOMPARE(changed.size(), 1);
    const auto nurse = m_roster->getRosterEntry(u"nurse@capulet.lit"_s);
    QVERIFY(nurse.name().isEmpty());
    QVERIFY(nurse.groups().isEmpty());
    QVERIFY(nurse.subscriptionStatus().isEmpty());
    QCOMPARE(nurse.subscriptionType(), Item::Both);

    // A result or an error from the own account is taken and has no effect; a get is not a push.
    m_calls.clear();
    // Removes the replies to the earlier pushes, so that the empty log below speaks only for the
    // three stanzas that follow.
    m_log->takeAll();
    QVERIFY(m_roster->handleStanza(xmlToDom(
        push({}, u"<item jid='paris@verona.lit'/>"_s, u"v9"_s, u"result"_s))));
    QVERIFY(m_roster->handleStanza(xmlToDom(
        push({}, u"<item jid='paris@verona.lit'/>"_s, u"v9"_s, u"error"_s))));
    QVERIFY(!m_roster->handleStanza(xmlToDom(push({}, {}, u"v9"_s, u"get"_s))));
    QVERIFY(m_calls.isEmpty());
    QVERIFY(m_log->takeAll().isEmpty());
    QCOMPARE(m_roster->getRosterBareJids(), QStringList {u"nurse@capulet.lit"_s});

    // Other stanzas are not for the roster.
    QVERIFY(!m_roster->handleStanza(
        xmlToDom(u"<iq xmlns='jabber:client' type='set' id='x'><query xmlns='jabber:iq:other'/>"
                 "</iq>"_s)));
    // The roster query alone is not enough: inside a message it is not taken.
    QVERIFY(!m_roster->handleStanza(xmlToDom(
        u"<message xmlns='jabber:client'><query xmlns='jabber:iq:roster'/></message>"_s)));

    // The memory storage behind it holds what the pushes left, with the last version.
    const auto cache = loaded(*m_storage);
    // The last push that was applied had v5. The v9 of the result and the error must not appear,
    // or the stored version would claim changes that the items don't hold.
    QCOMPARE(cache.version, u"v5"_s);
    QCOMPARE(describe(cache.items), QStringList {u"nurse@capulet.lit"_s});
}

// The application may name a contact in another spelling than the server's: the local part and
// the domain in any letter case find the same entry and presences; what the roster tells keeps
// the server's spelling.
void tst_RosterManager::lookupsInAnySpelling()
{
    QVERIFY(m_roster->handleStanza(
        xmlToDom(push({}, u"<item jid='romeo@montague.lit' name='Romeo'/>"_s))));
    const auto spelt = u"Romeo@Montague.LIT"_s;
    QCOMPARE(m_roster->getRosterEntry(spelt).name(), u"Romeo"_s);
    QCOMPARE(m_roster->getRosterBareJids(), QStringList {u"romeo@montague.lit"_s});

    m_log->takeAll();
    // The set is written before the call returns, so the log can be read at once. The task's
    // outcome is not looked at here.
    const auto renaming = m_roster->renameRosterItem(spelt, u"R."_s);
    const auto sent = m_log->takeAll();
    QCOMPARE(sent.size(), 1);
    // The item sits two levels down, as iq, query, item.
    const auto renamed = sent.first().firstChildElement().firstChildElement(u"item"_s);
    QCOMPARE(renamed.attribute(u"jid"_s), u"romeo@montague.lit"_s);
    QCOMPARE(renamed.attribute(u"name"_s), u"R."_s);

    KorviPresence presence(KorviPresence::Available);
    presence.setFrom(u"romeo@montague.lit/phone"_s);
    // Emitting the client's signal by hand stands in for a presence from the server; the manager
    // listens to it.
    Q_EMIT m_client->presenceReceived(presence);
    QCOMPARE(m_roster->getResources(spelt), QStringList {u"phone"_s});
    QCOMPARE(m_roster->getAllPresencesForBareJid(spelt).size(), 1);
    QCOMPARE(m_roster->getPresence(spelt, u"phone"_s).type(), KorviPresence::Available);
    // The resource is not folded.
    QCOMPARE(m_roster->getPresence(spelt, u"Phone"_s).type(), KorviPresence::Unavailable);
}

void tst_RosterManager::pushWhileLoading()
{
    // The stored roster arrives after a push: it replaces the roster as a whole.
    std::vector<Item> stored {item(u"romeo@montague.lit"_s)};
    // The returned task can be ignored because the memory storage has done the write by the time
    // it returns.
    m_storage->replaceAll(u"v1"_s, stored);
    m_storage->holdLoad = true;
    auto done = std::make_shared<bool>(false);
    // The load is held, so the coroutine suspends here with the flag still false and the push
    // below arrives in between.
    markDone(m_roster->initRosterFromCacheAndSync(), done);
    QVERIFY(!*done);
    QVERIFY(m_roster->handleStanza(xmlToDom(push({}, u"<item jid='nurse@capulet.lit'/>"_s))));
    // Only the nurse so far. Her push has also been written to the storage, which now holds romeo
    // and nurse, so the load released below brings both and replacing the roster loses nothing.
    QCOMPARE(m_roster->getRosterBareJids().size(), 1);
    // Has to come before release(), which calls load() again to get the items.
    m_storage->holdLoad = false;
    m_storage->release();
    // Not authenticated: the load is all there is.
    QVERIFY(*done);
    QCOMPARE(m_roster->getRosterBareJids(), QStringList({u"nurse@capulet.lit"_s,
                                                         u"romeo@montague.lit"_s}));
    QVERIFY(!m_roster->isRosterReceived());

    // A manager destroyed while its load waits drops the synchronisation.
    m_storage->holdLoad = true;
    auto dropped = std::make_shared<bool>(false);
    markDone(m_roster->initRosterFromCacheAndSync(), dropped);
    // The promise lives inside the storage, which goes away with the manager. Moved to a local, it
    // survives and can be finished afterwards.
    auto pending = std::move(m_storage->pendingLoad);
    // Destroys the manager and its storage, so neither m_roster nor m_storage may be used in the
    // rest of this function.
    QVERIFY(m_client->removeExtension(m_roster));
    pending->finish(KorviRosterStorage::RosterCache {});
    // The load did finish, but the code that waited for it must not run on, since it would touch
    // the destroyed manager.
    QVERIFY(!*dropped);
}

void tst_RosterManager::cacheWithoutConnection()
{
    // Before connecting, the stored roster (the later duplicate wins) without any item signals.
    std::vector<Item> stored {item(u"romeo@montague.lit"_s, u"First"_s),
                              item(u"nurse@capulet.lit"_s),
                              item(u"romeo@montague.lit"_s, u"Second"_s)};
    m_storage->replaceAll(u"v7"_s, stored);
    // The replaceAll() above was recorded too; without this the check for a lone "load" would
    // fail.
    m_calls.clear();
    QSignalSpy added(m_roster, &KorviRosterManager::itemAdded);
    QSignalSpy received(m_roster, &KorviRosterManager::rosterReceived);
    auto done = std::make_shared<bool>(false);
    markDone(m_roster->initRosterFromCacheAndSync(), done);
    QVERIFY(*done);
    // One read and no write: taking over the stored roster doesn't store it again, even though the
    // duplicate was merged.
    QCOMPARE(m_calls, QStringList {u"load"_s});
    QCOMPARE(m_roster->getRosterBareJids(),
             QStringList({u"nurse@capulet.lit"_s, u"romeo@montague.lit"_s}));
    QCOMPARE(m_roster->getRosterEntry(u"romeo@montague.lit"_s).name(), u"Second"_s);
    QVERIFY(added.isEmpty());
    QVERIFY(received.isEmpty());
    QVERIFY(m_log->takeAll().isEmpty());

    // Clearing forgets roster and presences and clears the storage, without signals.
    Q_EMIT m_client->presenceReceived([] {
        KorviPresence presence;
        presence.setFrom(u"romeo@montague.lit/orchard"_s);
        return presence;
    }());
    // Makes sure there is a presence to forget, otherwise the empty list after clearing would
    // prove nothing.
    QCOMPARE(m_roster->getResources(u"romeo@montague.lit"_s).size(), 1);
    // The old flag is already true, so a new one is needed to see this task finish.
    done = std::make_shared<bool>(false);
    markDone(m_roster->clearCache(), done);
    QVERIFY(*done);
    QVERIFY(m_roster->getRosterBareJids().isEmpty());
    QVERIFY(m_roster->getResources(u"romeo@montague.lit"_s).isEmpty());
    // Checked before loaded() runs below, because that would put a "load" at the end of the list.
    QCOMPARE(m_calls.last(), u"clear"_s);
    QVERIFY(loaded(*m_storage).items.empty());
}

void tst_RosterManager::sessionStart_data()
{
    // The rows are shared, and they must provide the columns smEnabled, smResumed and newSession
    // that sessionStart() fetches.
    KorviTest::addSessionStartRows();
}

void tst_RosterManager::sessionStart()
{
    QFETCH(bool, smEnabled);
    QFETCH(bool, smResumed);
    QFETCH(bool, newSession);
    // Has to be set before connected() is emitted, as the manager decides in response to that
    // signal whether the session is new.
    KorviTest::setStreamManagement(*m_client, smEnabled, smResumed);
    QVERIFY(m_roster->handleStanza(xmlToDom(push({}, u"<item jid='romeo@montague.lit'/>"_s))));
    m_calls.clear();
    Q_EMIT m_client->connected();
    // A new session starts from the storage (and, authenticated, asks the server); a resumed one
    // keeps everything.
    QCOMPARE(m_calls, newSession ? QStringList {u"load"_s} : QStringList());
    // Holds in both cases, but for different reasons: a resumed session never dropped the contact,
    // and a new one reads it back from the storage, where the push had written it.
    QCOMPARE(m_roster->getRosterBareJids(), QStringList {u"romeo@montague.lit"_s});
}

void tst_RosterManager::editing()
{
    // The contact starts with a value in every field, so that the rename below shows which of them
    // are sent back.
    QVERIFY(m_roster->handleStanza(xmlToDom(push(
        {}, u"<item jid='nurse@capulet.lit' name='Nurse' subscription='from' ask='subscribe' "
            "approved='true'><group>Staff</group></item>"_s))));
    m_log->takeAll();

    // The older forms write the roster set at once (here the socket is closed, so they fail,
    // but the socket logs what they tried).
    const auto sentItem = [this]() {
        const auto sent = m_log->takeAll();
        if (sent.size() != 1 || sent[0].attribute(u"type"_s) != u"set"_s) {
            qWarning() << "Expected one roster set" << m_log->sent;
            return Item();
        }
        KorviRosterIq iq;
        iq.parse(sent[0]);
        return iq.items().value(0);
    };
    m_roster->addItem(u"romeo@montague.lit"_s, u"Romeo"_s, {u"Friends"_s});
    auto sent = sentItem();
    QCOMPARE(sent.bareJid(), u"romeo@montague.lit"_s);
    QCOMPARE(sent.name(), u"Romeo"_s);
    QCOMPARE(sent.groups(), QSet<QString> {u"Friends"_s});
    // Adding a contact states no subscription; that is requested by presence, as
    // subscriptionPresences() shows.
    QCOMPARE(sent.subscriptionType(), Item::NotSet);

    // Romeo is not in the roster, since no push has confirmed the add. Removal is sent regardless,
    // while renaming needs the stored item and refuses below.
    m_roster->removeItem(u"romeo@montague.lit"_s);
    sent = sentItem();
    QCOMPARE(sent.subscriptionType(), Item::Remove);

    // A rename keeps everything but the name and the pending "ask".
    m_roster->renameItem(u"nurse@capulet.lit"_s, u"Angelica"_s);
    sent = sentItem();
    QCOMPARE(sent.name(), u"Angelica"_s);
    QCOMPARE(sent.groups(), QSet<QString> {u"Staff"_s});
    QCOMPARE(sent.subscriptionType(), Item::From);
    QVERIFY(sent.isApproved());
    QVERIFY(sent.subscriptionStatus().isEmpty());
    // The roster changes with the server's push only.
    QCOMPARE(m_roster->getRosterEntry(u"nurse@capulet.lit"_s).name(), u"Nurse"_s);

    QVERIFY(!m_roster->renameItem(u"romeo@montague.lit"_s, u"Romeo"_s));
    QVERIFY(m_log->takeAll().isEmpty());

    // The task forms of an unknown contact fail at once and send nothing.
    const auto refused = [](KorviTask<Korvi::EmptyResult> task) {
        const auto result = KorviTest::resultOf(std::move(task));
        const auto *error = result.finished() ? std::get_if<KorviError>(&*result) : nullptr;
        return error && error->description == u"The roster doesn't contain this user."
            && !error->error.has_value();
    };
    QVERIFY(refused(m_roster->renameRosterItem(u"romeo@montague.lit"_s, u"R"_s)));
    QVERIFY(refused(m_roster->updateRosterGroups(u"romeo@montague.lit"_s, {u"G"_s})));
    QVERIFY(m_log->takeAll().isEmpty());
}

void tst_RosterManager::presences()
{
    QSignalSpy changed(m_roster, &KorviRosterManager::presenceChanged);
    const auto receive = [this](const QString &from, KorviPresence::Type type,
                                const QString &status = {}) {
        KorviPresence presence(type);
        presence.setFrom(from);
        presence.setStatusText(status);
        Q_EMIT m_client->presenceReceived(presence);
    };
    const auto romeo = u"romeo@montague.lit"_s;

    receive(romeo + u"/phone"_s, KorviPresence::Available, u"one"_s);
    QCOMPARE(m_roster->getResources(romeo), QStringList {u"phone"_s});
    receive(romeo + u"/phone"_s, KorviPresence::Available, u"two"_s);
    QCOMPARE(m_roster->getPresence(romeo, u"phone"_s).statusText(), u"two"_s);
    receive(romeo + u"/desk"_s, KorviPresence::Available);
    // Senders outside the roster, and bare JIDs (the empty resource), count the same.
    receive(romeo, KorviPresence::Available);
    // The resources come out sorted and not in order of arrival, with the empty resource of the
    // bare JID first.
    QCOMPARE(m_roster->getResources(romeo), QStringList({u""_s, u"desk"_s, u"phone"_s}));
    QCOMPARE(m_roster->getAllPresencesForBareJid(romeo).size(), 3);
    // One signal per presence, including the second one from the phone that only changed the
    // status text: phone, phone, desk, bare.
    QCOMPARE(changed.size(), 4);
    QCOMPARE(changed.at(0), QVariantList({romeo, u"phone"_s}));
    QCOMPARE(changed.at(3), QVariantList({romeo, u""_s}));

    // An error presence, subscription presences and a sender without address change nothing.
    changed.clear();
    receive(romeo + u"/phone"_s, KorviPresence::Error);
    receive(romeo + u"/phone"_s, KorviPresence::Subscribed);
    receive(romeo + u"/phone"_s, KorviPresence::Probe);
    receive({}, KorviPresence::Available);
    QVERIFY(changed.isEmpty());
    // The error came from the phone too, yet its earlier presence is still the valid one.
    QCOMPARE(m_roster->getPresence(romeo, u"phone"_s).type(), KorviPresence::Available);

    // Unavailable removes; also one that never was available is reported.
    receive(romeo + u"/phone"_s, KorviPresence::Unavailable);
    receive(romeo + u"/tablet"_s, KorviPresence::Unavailable);
    QCOMPARE(changed.size(), 2);
    QCOMPARE(changed.at(1), QVariantList({romeo, u"tablet"_s}));
    QCOMPARE(m_roster->getResources(romeo), QStringList({u""_s, u"desk"_s}));
    // A removed or unknown resource is answered with an unavailable presence, so callers need no
    // separate test for a missing one.
    QCOMPARE(m_roster->getPresence(romeo, u"phone"_s).type(), KorviPresence::Unavailable);
    QCOMPARE(m_roster->getPresence(u"nobody@x"_s, {}).type(), KorviPresence::Unavailable);

    // A disconnection forgets them all, silently; the roster stays.
    QVERIFY(m_roster->handleStanza(xmlToDom(push({}, u"<item jid='romeo@montague.lit'/>"_s))));
    changed.clear();
    Q_EMIT m_client->disconnected();
    QVERIFY(m_roster->getResources(romeo).isEmpty());
    QVERIFY(m_roster->getAllPresencesForBareJid(romeo).isEmpty());
    QVERIFY(changed.isEmpty());
    QCOMPARE(m_roster->getRosterBareJids(), QStringList {romeo});
}

void tst_RosterManager::subscriptionRequests_data()
{
    QTest::addColumn<bool>("autoAccept");
    QTest::newRow("reported") << false;
    QTest::newRow("accepted automatically") << true;
}

void tst_RosterManager::subscriptionRequests()
{
    QFETCH(bool, autoAccept);
    m_client->configuration().setAutoAcceptSubscriptions(autoAccept);
    QStringList signalOrder;
    KorviPresence reported;
    connect(m_roster, &KorviRosterManager::subscriptionReceived, this,
            [&](const QString &jid) { signalOrder.append(u"received "_s + jid); });
    connect(m_roster, &KorviRosterManager::subscriptionRequestReceived, this,
            [&](const QString &jid, const KorviPresence &presence) {
                signalOrder.append(u"request "_s + jid);
                // Copied because the parameter is a reference to the presence of the signal, while
                // the checks run after it has returned.
                reported = presence;
            });

    // Sent from a full JID, so the bare JID in the signals and replies shows that the resource is
    // cut off.
    KorviPresence request(KorviPresence::Subscribe);
    request.setFrom(u"romeo@montague.lit/orchard"_s);
    request.setStatusText(u"It is I"_s);
    request.setOldJid(u"romeo@old.example"_s);
    Q_EMIT m_client->presenceReceived(request);

    const auto sent = m_log->takeAll();
    // Automatic acceptance replaces the signals: the request is granted first, then answered with
    // a request in the other direction.
    if (autoAccept) {
        QVERIFY(signalOrder.isEmpty());
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent[0].attribute(u"type"_s), u"subscribed"_s);
        QCOMPARE(sent[0].attribute(u"to"_s), u"romeo@montague.lit"_s);
        QCOMPARE(sent[1].attribute(u"type"_s), u"subscribe"_s);
        QCOMPARE(sent[1].attribute(u"to"_s), u"romeo@montague.lit"_s);
        return;
    }
    QVERIFY(sent.isEmpty());
    QCOMPARE(signalOrder,
             QStringList({u"received romeo@montague.lit"_s, u"request romeo@montague.lit"_s}));
    // The rest of the presence comes through unchanged; only the old JID is taken out.
    QCOMPARE(reported.statusText(), u"It is I"_s);
    // Without the account-moving manager to verify it, the old JID does not reach the
    // application.
    QVERIFY(reported.oldJid().isEmpty());
}

void tst_RosterManager::subscriptionPresences()
{
    struct Case
    {
        std::function<void()> call;
        QString type;
        QString to;
    };
    const auto full = u"romeo@montague.lit/orchard"_s;
    const auto bare = u"romeo@montague.lit"_s;
    // Accepting and refusing go to the JID exactly as given, resource included, while the
    // subscribe and unsubscribe forms cut it down to the bare JID. The automatic acceptance in
    // subscriptionRequests() also writes to the bare JID, but there the manager picks the address
    // itself.
    const QList<Case> cases {
        {[&] { m_roster->acceptSubscription(full, u"yes"_s); }, u"subscribed"_s, full},
        {[&] { m_roster->refuseSubscription(full); }, u"unsubscribed"_s, full},
        {[&] { m_roster->subscribe(full, u"yes"_s); }, u"subscribe"_s, bare},
        {[&] { m_roster->unsubscribe(full); }, u"unsubscribe"_s, bare},
        {[&] { m_roster->subscribeTo(full, u"yes"_s); }, u"subscribe"_s, bare},
        {[&] { m_roster->unsubscribeFrom(full, {}); }, u"unsubscribe"_s, bare},
    };
    for (const auto &testCase : cases) {
        testCase.call();
        // Taken after each call, so every case is checked against its own single presence.
        const auto sent = m_log->takeAll();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].tagName(), u"presence"_s);
        QCOMPARE(sent[0].attribute(u"type"_s), testCase.type);
        QCOMPARE(sent[0].attribute(u"to"_s), testCase.to);
    }
    // The slots are reachable through the meta-object system, with their default arguments.
    QVERIFY(QMetaObject::invokeMethod(m_roster, "subscribe", Q_ARG(QString, bare)));
    QCOMPARE(m_log->takeAll().size(), 1);
}

// Provides main(), which creates the application object and runs the test class. The include after
// it is needed because a class with Q_OBJECT defined in a .cpp file has its generated code
// compiled into that same file.
QTEST_MAIN(tst_RosterManager)
#include "tst_rostermanager.moc"
