// SPDX-License-Identifier: LGPL-2.1-or-later
// The memory trust storages and the trust manager.
#include "korviatmtrustmemorystorage.h"
#include "korviclient.h"
#include "korvitrustmanager.h"
#include "korvitrustmemorystorage.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

using namespace Qt::Literals::StringLiterals;
using Korvi::TrustLevel;
using Korvi::TrustSecurityPolicy;
using ModifiedKeys = KorviTrustStorage::ModifiedKeys;
using KeysByLevel = QHash<TrustLevel, QMultiHash<QString, QByteArray>>;
using KeysByOwner = QHash<QString, QHash<QByteArray, TrustLevel>>;

namespace {

const auto Omemo = u"urn:xmpp:omemo:2"_s;
// A second encryption protocol, used to check that data stored for one never shows up in, or is
// removed with, the other.
const auto Other = u"urn:korvi:test:other"_s;
const auto Alice = u"alice@example.org"_s;
const auto Bob = u"bob@example.org"_s;

// A storage whose tasks finish only when flush() is called, as a database behind a thread would
// answer: the data is the memory storage's, changed at the call, the answer comes later.
class DelayedStorage : public KorviTrustStorage
{
public:
    // Finishes every task handed out so far, in call order.
    void flush()
    {
        // Each entry is taken out of the list before it runs. Finishing a task resumes its waiter,
        // which may call the storage again and append to the list; such new tasks are finished by
        // the same flush().
        while (!m_pending.isEmpty()) {
            m_pending.takeFirst()();
        }
    }
    // Lets a test check how many operations have reached the storage and are still unanswered.
    qsizetype pending() const { return m_pending.size(); }

    KorviTask<void> setSecurityPolicy(const QString &e, TrustSecurityPolicy p) override
    {
        // The pattern of all the overrides: the memory storage carries out the operation right
        // now, and later() holds back only the answer. A following call therefore already sees the
        // change, even before flush().
        return later(m_memory.setSecurityPolicy(e, p));
    }
    KorviTask<void> resetSecurityPolicy(const QString &e) override
    {
        return later(m_memory.resetSecurityPolicy(e));
    }
    KorviTask<TrustSecurityPolicy> securityPolicy(const QString &e) override
    {
        return later(m_memory.securityPolicy(e));
    }
    KorviTask<void> setOwnKey(const QString &e, const QByteArray &k) override
    {
        return later(m_memory.setOwnKey(e, k));
    }
    KorviTask<void> resetOwnKey(const QString &e) override { return later(m_memory.resetOwnKey(e)); }
    KorviTask<QByteArray> ownKey(const QString &e) override { return later(m_memory.ownKey(e)); }
    KorviTask<void> addKeys(const QString &e, const QString &o, const QList<QByteArray> &k,
                            TrustLevel l) override
    {
        return later(m_memory.addKeys(e, o, k, l));
    }
    KorviTask<void> removeKeys(const QString &e, const QList<QByteArray> &k) override
    {
        return later(m_memory.removeKeys(e, k));
    }
    KorviTask<void> removeKeys(const QString &e, const QString &o) override
    {
        return later(m_memory.removeKeys(e, o));
    }
    KorviTask<void> removeKeys(const QString &e) override { return later(m_memory.removeKeys(e)); }
    KorviTask<KeysByLevel> keys(const QString &e, Korvi::TrustLevels l) override
    {
        return later(m_memory.keys(e, l));
    }
    KorviTask<KeysByOwner> keys(const QString &e, const QList<QString> &o,
                                Korvi::TrustLevels l) override
    {
        return later(m_memory.keys(e, o, l));
    }
    KorviTask<bool> hasKey(const QString &e, const QString &o, Korvi::TrustLevels l) override
    {
        return later(m_memory.hasKey(e, o, l));
    }
    KorviTask<ModifiedKeys> setTrustLevel(const QString &e, const QMultiHash<QString, QByteArray> &k,
                                          TrustLevel l) override
    {
        return later(m_memory.setTrustLevel(e, k, l));
    }
    KorviTask<ModifiedKeys> setTrustLevel(const QString &e, const QList<QString> &o, TrustLevel a,
                                          TrustLevel b) override
    {
        return later(m_memory.setTrustLevel(e, o, a, b));
    }
    KorviTask<TrustLevel> trustLevel(const QString &e, const QString &o, const QByteArray &k) override
    {
        return later(m_memory.trustLevel(e, o, k));
    }
    KorviTask<void> resetAll(const QString &e) override { return later(m_memory.resetAll(e)); }

private:
    template<typename T> KorviTask<T> later(KorviTask<T> ready)
    {
        // The result is taken directly with await_resume() below, which is allowed only on a
        // finished task. The memory storage finishes its tasks before returning them.
        Q_ASSERT(ready.await_ready());
        KorviPromise<T> promise;
        // The task is taken before the promise is copied into the callback. Finishing that copy
        // completes this task, as the copies refer to the same state.
        auto task = promise.task();
        // A void promise is finished without an argument, so the two cases need different code and
        // not just a different value.
        if constexpr (std::is_void_v<T>) {
            m_pending.append([promise]() mutable { promise.finish(); });
        } else {
            // The value is captured at the time of the call, so the answer describes the storage
            // as it was then, even if later calls change it before flush(). The lambda is mutable
            // because the value is moved out; each callback runs once.
            m_pending.append([promise, value = ready.await_resume()]() mutable {
                promise.finish(std::move(value));
            });
        }
        return task;
    }

    KorviTrustMemoryStorage m_memory;
    // Kept in call order, which flush() relies on to answer first come, first served.
    QList<std::function<void()>> m_pending;
};

// A storage under test, and how to get the answers of its tasks.
struct Subject
{
    KorviTrustStorage *storage = nullptr;
    // Does nothing by default, which suits storages that answer at once. For a DelayedStorage it
    // must be set, or get() and run() end the program.
    std::function<void()> flush = [] { };

    template<typename T> T get(KorviTask<T> task)
    {
        // An optional shows whether the coroutine got as far as storing a result, which a
        // default-constructed T could not.
        std::optional<T> value;
        // The coroutine takes everything as parameters and captures nothing. Parameters live in
        // the coroutine's frame, whereas captures would live in the lambda object, a temporary
        // that is gone after this statement while the coroutine may still be suspended.
        auto waiter = [](KorviTask<T> task, std::optional<T> &out) -> KorviTask<void> {
            out = co_await task;
        }(std::move(task), value);
        // With an immediate storage the value is already there; with a delayed one the coroutine
        // is suspended until this call finishes its task.
        flush();
        if (!value) {
            // There is no T to return without an answer, so the run is aborted.
            qFatal("A storage task did not finish");
        }
        return std::move(*value);
    }
    // The same procedure as get() for tasks without a result, with a flag in place of the
    // optional.
    void run(KorviTask<void> task)
    {
        bool done = false;
        auto waiter = [](KorviTask<void> task, bool &out) -> KorviTask<void> {
            co_await task;
            out = true;
        }(std::move(task), done);
        flush();
        if (!done) {
            qFatal("A storage task did not finish");
        }
    }

    // Shorthands for the scenarios.
    TrustLevel level(const QString &owner, const QByteArray &key, const QString &encryption = Omemo)
    {
        // A key that was never stored reads as Undecided, so scenarios use this to check for
        // absence too.
        return get(storage->trustLevel(encryption, owner, key));
    }
    void add(const QString &owner, const QList<QByteArray> &keys, TrustLevel level,
             const QString &encryption = Omemo)
    {
        run(storage->addKeys(encryption, owner, keys, level));
    }
};

QMultiHash<QString, QByteArray> keyIds(std::initializer_list<std::pair<QString, QByteArray>> pairs)
{
    QMultiHash<QString, QByteArray> keys;
    for (const auto &[owner, key] : pairs) {
        // insert() on a multi-hash adds and does not replace, so {Alice, "a1"}, {Alice, "a2"}
        // gives two entries for Alice.
        keys.insert(owner, key);
    }
    return keys;
}

ModifiedKeys modified(const QString &encryption,
                      std::initializer_list<std::pair<QString, QByteArray>> pairs)
{
    ModifiedKeys result;
    // The encryption's entry is created even if no pairs are given. That is not equal to
    // ModifiedKeys(), so tests for "nothing changed" compare with ModifiedKeys() and not with this
    // helper.
    result.insert(encryption, keyIds(pairs));
    return result;
}

// Multi-hashes compared as sets of pairs, whatever the order of values per key.
QList<std::pair<QString, QByteArray>> pairsOf(const QMultiHash<QString, QByteArray> &keys)
{
    QList<std::pair<QString, QByteArray>> pairs;
    for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
        pairs.append({it.key(), it.value()});
    }
    // Hash iteration order is arbitrary, hence the sort. Duplicate pairs are kept, so a key
    // reported twice does not equal one reported once.
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

bool sameKeys(const ModifiedKeys &a, const ModifiedKeys &b)
{
    // The sets of encryptions are compared first. The loop below walks only through a, and without
    // this check an extra encryption in b would go unnoticed.
    if (QSet(a.keyBegin(), a.keyEnd()) != QSet(b.keyBegin(), b.keyEnd())) {
        return false;
    }
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        if (pairsOf(it.value()) != pairsOf(b.value(it.key()))) {
            return false;
        }
    }
    return true;
}

using Scenario = std::function<void(Subject &)>;

} // namespace

// Allows a std::function to be a column of test data and to be read with QFETCH. The macro has to
// stand outside any namespace, which is why it comes after the anonymous one.
Q_DECLARE_METATYPE(Scenario)

class tst_TrustManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void storage_data();
    void storage();

    void signalWithMemoryStorage();
    void signalWithDelayedStorage();
    void operationsWithoutSignal();
    void managerDestroyed();
    void foundAmongExtensions();
};

void tst_TrustManager::storage_data()
{
    // The scenario itself is the test data: each is a function that sees only the Subject, so the
    // same checks run against every storage.
    QTest::addColumn<Scenario>("scenario");

    QList<std::pair<const char *, Scenario>> scenarios;
    scenarios.append({"fresh storage", [](Subject &s) {
        QCOMPARE(s.get(s.storage->securityPolicy(Omemo)), TrustSecurityPolicy::NoPolicy);
        QCOMPARE(s.get(s.storage->ownKey(Omemo)), QByteArray());
        // An empty level mask means all levels in keys(), so this asks for everything and must
        // find nothing.
        QCOMPARE(s.get(s.storage->keys(Omemo, {})), KeysByLevel());
        QCOMPARE(s.get(s.storage->keys(Omemo, {Alice}, {})), KeysByOwner());
        QCOMPARE(s.get(s.storage->hasKey(Omemo, Alice, TrustLevel::Authenticated)), false);
        QCOMPARE(s.level(Alice, "k"), TrustLevel::Undecided);
    }});
    scenarios.append({"policy and own key are replaced and reset", [](Subject &s) {
        s.run(s.storage->setSecurityPolicy(Omemo, TrustSecurityPolicy::AuthenticatedOnlyAfterFirst));
        s.run(s.storage->setOwnKey(Omemo, "own 1"));
        // Replaces the first own key, as there is one per encryption.
        s.run(s.storage->setOwnKey(Omemo, "own 2"));
        QCOMPARE(s.get(s.storage->securityPolicy(Omemo)),
                 TrustSecurityPolicy::AuthenticatedOnlyAfterFirst);
        QCOMPARE(s.get(s.storage->ownKey(Omemo)), "own 2"_ba);
        // Exact comparison of encryptions.
        QCOMPARE(s.get(s.storage->securityPolicy(Omemo.toUpper())), TrustSecurityPolicy::NoPolicy);
        QCOMPARE(s.get(s.storage->ownKey(Omemo.toUpper())), QByteArray());
        s.run(s.storage->resetSecurityPolicy(Omemo));
        s.run(s.storage->resetOwnKey(Omemo));
        QCOMPARE(s.get(s.storage->securityPolicy(Omemo)), TrustSecurityPolicy::NoPolicy);
        QCOMPARE(s.get(s.storage->ownKey(Omemo)), QByteArray());
    }});
    scenarios.append({"keys by levels and by owners", [](Subject &s) {
        s.add(Alice, {"a1", "a2"}, TrustLevel::Authenticated);
        s.add(Alice, {"a3"}, TrustLevel::AutomaticallyTrusted);
        s.add(Bob, {"b1"}, TrustLevel::ManuallyDistrusted);
        // Stored under the other encryption with a level that is also used here, so a mix-up would
        // show as an additional authenticated key of Bob.
        s.add(Bob, {"b2"}, TrustLevel::Authenticated, Other);

        const auto all = s.get(s.storage->keys(Omemo, {}));
        // Three groups for four keys: a1 and a2 share Authenticated, and a3 and b1 have a level
        // each. Levels without keys get no group.
        QCOMPARE(all.size(), 3);
        QCOMPARE(pairsOf(all.value(TrustLevel::Authenticated)),
                 pairsOf(keyIds({{Alice, "a1"}, {Alice, "a2"}})));
        QCOMPARE(pairsOf(all.value(TrustLevel::AutomaticallyTrusted)), pairsOf(keyIds({{Alice, "a3"}})));
        QCOMPARE(pairsOf(all.value(TrustLevel::ManuallyDistrusted)), pairsOf(keyIds({{Bob, "b1"}})));

        const auto announced = s.get(
            s.storage->keys(Omemo, TrustLevel::Authenticated | TrustLevel::ManuallyDistrusted));
        QCOMPARE(announced.size(), 2);
        QVERIFY(!announced.contains(TrustLevel::AutomaticallyTrusted));

        // An empty owner list means no owners, in contrast to an empty level mask, which means all
        // levels.
        QCOMPARE(s.get(s.storage->keys(Omemo, {}, {})), KeysByOwner());
        const auto byOwner = s.get(s.storage->keys(Omemo, {Alice, Bob, u"carol@example.org"_s},
                                                   TrustLevel::Authenticated));
        KeysByOwner expected;
        expected[Alice] = {{"a1", TrustLevel::Authenticated}, {"a2", TrustLevel::Authenticated}};
        // Only Alice appears. Bob's one key in this encryption is ManuallyDistrusted and carol has
        // none, and owners without a matching key are left out and not listed with an empty hash.
        QCOMPARE(byOwner, expected);
        QCOMPARE(s.get(s.storage->keys(Omemo, {Bob}, {})).value(Bob),
                 (QHash<QByteArray, TrustLevel> {{"b1", TrustLevel::ManuallyDistrusted}}));
        // JIDs are compared exactly.
        QCOMPARE(s.get(s.storage->keys(Omemo, {Alice.toUpper()}, {})), KeysByOwner());
        QCOMPARE(s.level(Alice.toUpper(), "a1"), TrustLevel::Undecided);
    }});
    scenarios.append({"hasKey", [](Subject &s) {
        s.add(Alice, {"a1"}, TrustLevel::AutomaticallyTrusted);
        // One matching level in the mask is enough.
        QVERIFY(s.get(s.storage->hasKey(Omemo, Alice,
                                         TrustLevel::AutomaticallyTrusted | TrustLevel::Authenticated)));
        QVERIFY(!s.get(s.storage->hasKey(Omemo, Alice, TrustLevel::Authenticated)));
        // Here an empty mask matches nothing, although the same mask selects every level in
        // keys(). Callers can't carry the meaning over from one to the other.
        QVERIFY(!s.get(s.storage->hasKey(Omemo, Alice, {})));
        QVERIFY(!s.get(s.storage->hasKey(Other, Alice, TrustLevel::AutomaticallyTrusted)));
    }});
    scenarios.append({"setTrustLevel of keys adds, changes and reports", [](Subject &s) {
        s.add(Alice, {"a1"}, TrustLevel::AutomaticallyTrusted);
        s.add(Alice, {"a2"}, TrustLevel::Authenticated);
        const auto first = s.get(s.storage->setTrustLevel(
            Omemo, keyIds({{Alice, "a1"}, {Alice, "a2"}, {Bob, "b1"}}), TrustLevel::Authenticated));
        // a1 was raised and b1 was unknown and is added at the new level, so both are reported. a2
        // was Authenticated before and is left out.
        QVERIFY(sameKeys(first, modified(Omemo, {{Alice, "a1"}, {Bob, "b1"}})));
        QCOMPARE(s.level(Bob, "b1"), TrustLevel::Authenticated);
        QCOMPARE(s.level(Alice, "a1"), TrustLevel::Authenticated);
        // Nothing changes: an empty hash, not an empty entry.
        const auto second = s.get(s.storage->setTrustLevel(
            Omemo, keyIds({{Alice, "a1"}, {Bob, "b1"}}), TrustLevel::Authenticated));
        QCOMPARE(second, ModifiedKeys());
        // An empty set of keys is valid input and changes nothing.
        QCOMPARE(s.get(s.storage->setTrustLevel(Omemo, {}, TrustLevel::Authenticated)),
                 ModifiedKeys());
    }});
    scenarios.append({"setTrustLevel of owners moves one level", [](Subject &s) {
        s.add(Alice, {"a1", "a2"}, TrustLevel::AutomaticallyTrusted);
        s.add(Alice, {"a3"}, TrustLevel::ManuallyTrusted);
        s.add(Bob, {"b1"}, TrustLevel::AutomaticallyTrusted);
        // The second owner has no keys. It must neither fail the call nor appear in the report.
        const auto moved = s.get(s.storage->setTrustLevel(Omemo, {Alice, u"nobody@x"_s},
                                                          TrustLevel::AutomaticallyTrusted,
                                                          TrustLevel::AutomaticallyDistrusted));
        QVERIFY(sameKeys(moved, modified(Omemo, {{Alice, "a1"}, {Alice, "a2"}})));
        QCOMPARE(s.level(Alice, "a1"), TrustLevel::AutomaticallyDistrusted);
        // Its level is not the old level given, so it stays although its owner is named.
        QCOMPARE(s.level(Alice, "a3"), TrustLevel::ManuallyTrusted);
        QCOMPARE(s.level(Bob, "b1"), TrustLevel::AutomaticallyTrusted);
        QCOMPARE(s.level(u"nobody@x"_s, "a1"), TrustLevel::Undecided);
        // Equal old and new level: every key at that level is reported, none changes.
        const auto same = s.get(s.storage->setTrustLevel(Omemo, {Alice, Alice},
                                                         TrustLevel::AutomaticallyDistrusted,
                                                         TrustLevel::AutomaticallyDistrusted));
        // Alice is named twice in the call, yet each of her keys may be reported only once;
        // sameKeys() would notice a repeated pair.
        QVERIFY(sameKeys(same, modified(Omemo, {{Alice, "a1"}, {Alice, "a2"}})));
        // Bob is known, but his key is AutomaticallyTrusted and not at the old level asked for, so
        // the report is empty.
        QCOMPARE(s.get(s.storage->setTrustLevel(Omemo, {Bob}, TrustLevel::Authenticated,
                                                TrustLevel::ManuallyDistrusted)),
                 ModifiedKeys());
    }});
    scenarios.append({"removals", [](Subject &s) {
        // The same id is stored for two owners here, and below for a second encryption, to mark
        // out how far each kind of removal reaches.
        s.add(Alice, {"shared", "a1"}, TrustLevel::Authenticated);
        s.add(Bob, {"shared", "b1"}, TrustLevel::AutomaticallyTrusted);
        s.add(Bob, {"shared"}, TrustLevel::Authenticated, Other);
        s.run(s.storage->setSecurityPolicy(Omemo, TrustSecurityPolicy::AuthenticatedOnlyAfterFirst));
        s.run(s.storage->setOwnKey(Omemo, "own"));

        // By id: for every owner, in this encryption only.
        s.run(s.storage->removeKeys(Omemo, QList<QByteArray> {"shared"}));
        QCOMPARE(s.level(Alice, "shared"), TrustLevel::Undecided);
        QCOMPARE(s.level(Bob, "shared"), TrustLevel::Undecided);
        QCOMPARE(s.level(Alice, "a1"), TrustLevel::Authenticated);
        // Same owner and same id as the key just removed; only the encryption differs.
        QCOMPARE(s.level(Bob, "shared", Other), TrustLevel::Authenticated);

        // By owner.
        s.run(s.storage->removeKeys(Omemo, Bob));
        QCOMPARE(s.level(Bob, "b1"), TrustLevel::Undecided);
        // Checked in addition to the level, because a key left behind as Undecided and a removed
        // one look the same to level().
        QVERIFY(!s.get(s.storage->hasKey(Omemo, Bob, TrustLevel::AutomaticallyTrusted)));
        QCOMPARE(s.level(Alice, "a1"), TrustLevel::Authenticated);

        // All keys: policy and own key stay.
        s.add(Bob, {"b2"}, TrustLevel::Authenticated);
        s.run(s.storage->removeKeys(Omemo));
        QCOMPARE(s.get(s.storage->keys(Omemo, {})), KeysByLevel());
        QCOMPARE(s.get(s.storage->ownKey(Omemo)), "own"_ba);
        QCOMPARE(s.get(s.storage->securityPolicy(Omemo)),
                 TrustSecurityPolicy::AuthenticatedOnlyAfterFirst);
        QCOMPARE(s.level(Bob, "shared", Other), TrustLevel::Authenticated);
    }});
    scenarios.append({"a re-added key is held once", [](Subject &s) {
        s.add(Alice, {"a1"}, TrustLevel::AutomaticallyTrusted);
        s.add(Alice, {"a1"}, TrustLevel::AutomaticallyDistrusted);
        QCOMPARE(s.level(Alice, "a1"), TrustLevel::AutomaticallyDistrusted);
        const auto all = s.get(s.storage->keys(Omemo, {}));
        // Would be 2 if the entry at the first level had been left behind when the key was added
        // again.
        QCOMPARE(all.size(), 1);
        QCOMPARE(pairsOf(all.value(TrustLevel::AutomaticallyDistrusted)), pairsOf(keyIds({{Alice, "a1"}})));
        QCOMPARE(s.get(s.storage->keys(Omemo, {Alice}, {})).value(Alice),
                 (QHash<QByteArray, TrustLevel> {{"a1", TrustLevel::AutomaticallyDistrusted}}));
        // The same id of another owner is another key.
        s.add(Bob, {"a1"}, TrustLevel::Authenticated);
        // Bob's key has the same id but another owner, so adding it at Authenticated must not
        // change Alice's level.
        QCOMPARE(s.level(Alice, "a1"), TrustLevel::AutomaticallyDistrusted);
        s.run(s.storage->removeKeys(Omemo, Bob));
        QCOMPARE(s.level(Alice, "a1"), TrustLevel::AutomaticallyDistrusted);
        // Removal by id reaches Alice's key, which removing Bob's keys had left alone. The list
        // type is written out to select the overload that takes ids.
        s.run(s.storage->removeKeys(Omemo, QList<QByteArray> {"a1"}));
        QCOMPARE(s.get(s.storage->keys(Omemo, {})), KeysByLevel());
    }});
    scenarios.append({"resetAll touches one encryption", [](Subject &s) {
        // Both encryptions get the same contents, so after the reset the second one shows exactly
        // what the first has lost.
        for (const auto &encryption : {Omemo, Other}) {
            s.run(s.storage->setSecurityPolicy(encryption,
                                               TrustSecurityPolicy::AuthenticatedOnlyAfterFirst));
            s.run(s.storage->setOwnKey(encryption, "own"));
            s.add(Alice, {"a1"}, TrustLevel::Authenticated, encryption);
        }
        s.run(s.storage->resetAll(Omemo));
        QCOMPARE(s.get(s.storage->securityPolicy(Omemo)), TrustSecurityPolicy::NoPolicy);
        QCOMPARE(s.get(s.storage->ownKey(Omemo)), QByteArray());
        QCOMPARE(s.level(Alice, "a1"), TrustLevel::Undecided);
        QCOMPARE(s.get(s.storage->securityPolicy(Other)),
                 TrustSecurityPolicy::AuthenticatedOnlyAfterFirst);
        QCOMPARE(s.get(s.storage->ownKey(Other)), "own"_ba);
        QCOMPARE(s.level(Alice, "a1", Other), TrustLevel::Authenticated);
    }});

    // Each of the nine scenarios becomes three rows, 27 in all. The prefix of a row's name is more
    // than a label: storage() picks the implementation by it, so the two have to be changed
    // together.
    for (const auto &[name, scenario] : std::as_const(scenarios)) {
        QTest::addRow("memory: %s", name) << scenario;
        QTest::addRow("automatic-trust memory: %s", name) << scenario;
        QTest::addRow("delayed: %s", name) << scenario;
    }
}

void tst_TrustManager::storage()
{
    QFETCH(Scenario, scenario);
    const bool delayed = QByteArray(QTest::currentDataTag()).startsWith("delayed");
    std::unique_ptr<KorviTrustStorage> storage;
    Subject subject;
    if (delayed) {
        // The concrete pointer is kept for the callback because flush() is not part of the storage
        // interface; the unique_ptr owns the object.
        auto *delayedStorage = new DelayedStorage;
        storage.reset(delayedStorage);
        subject.flush = [delayedStorage] { delayedStorage->flush(); };
    } else if (QByteArray(QTest::currentDataTag()).startsWith("automatic-trust")) {
        // Through the trust storage interface of the combined object.
        storage = std::make_unique<KorviAtmTrustMemoryStorage>();
    } else {
        // The fallback for rows named "memory: ..."; a new prefix without a branch of its own
        // would end up here as well.
        storage = std::make_unique<KorviTrustMemoryStorage>();
    }
    subject.storage = storage.get();
    // Kept as the last statement, since a failing QCOMPARE inside a scenario returns only from the
    // scenario and not from this function.
    scenario(subject);
}

void tst_TrustManager::signalWithMemoryStorage()
{
    KorviTrustMemoryStorage storage;
    KorviTrustManager manager(&storage);
    QList<ModifiedKeys> signalled;
    // Sender and receiver live in the same thread, so the lambda runs during the emission and the
    // list is up to date as soon as setTrustLevel() returns.
    connect(&manager, &KorviTrustManager::trustLevelsChanged, this,
            [&](const ModifiedKeys &keys) { signalled.append(keys); });

    // A key that was not stored: announced and stored, before the call returns.
    auto task = manager.setTrustLevel(Omemo, keyIds({{Alice, "a1"}}), TrustLevel::ManuallyTrusted);
    QVERIFY(task.await_ready());
    QCOMPARE(signalled.size(), 1);
    QCOMPARE(signalled.first(), modified(Omemo, {{Alice, "a1"}}));
    // await_resume() without co_await is fine here, as the memory storage's tasks are finished on
    // return.
    QCOMPARE(storage.trustLevel(Omemo, Alice, "a1").await_resume(), TrustLevel::ManuallyTrusted);

    // Nothing changes: the signal still comes, with an empty hash.
    QVERIFY(manager.setTrustLevel(Omemo, keyIds({{Alice, "a1"}}), TrustLevel::ManuallyTrusted)
                .await_ready());
    QCOMPARE(signalled.size(), 2);
    // An empty hash and not an entry for Omemo without keys. Receivers get the storage's report as
    // it is and have to cope with an empty one.
    QCOMPARE(signalled.last(), ModifiedKeys());

    // The overload for owners, which moves a1 from its old level to Authenticated and announces it
    // in the same way.
    QVERIFY(manager.setTrustLevel(Omemo, {Alice}, TrustLevel::ManuallyTrusted,
                                  TrustLevel::Authenticated)
                .await_ready());
    QCOMPARE(signalled.size(), 3);
    QCOMPARE(signalled.last(), modified(Omemo, {{Alice, "a1"}}));
}

void tst_TrustManager::signalWithDelayedStorage()
{
    DelayedStorage storage;
    KorviTrustManager manager(&storage);
    QStringList events;
    connect(&manager, &KorviTrustManager::trustLevelsChanged, this,
            [&](const ModifiedKeys &keys) {
                // Logs the number of changed keys together with the completions below, so one list
                // shows how signals and resumed callers interleave.
                events.append(u"signal %1"_s.arg(keys.value(Omemo).size()));
            });
    // This coroutine lambda does have a capture, so the named object watch has to stay alive until
    // both tasks are through. As a local of the test, it does.
    auto watch = [&](KorviTask<void> task, QString name) -> KorviTask<void> {
        co_await task;
        events.append(name);
    };

    auto first = watch(manager.setTrustLevel(Omemo, keyIds({{Alice, "a1"}, {Bob, "b1"}}),
                                             TrustLevel::Authenticated),
                       u"first done"_s);
    auto second = watch(manager.setTrustLevel(Omemo, {Alice}, TrustLevel::Authenticated,
                                              TrustLevel::ManuallyDistrusted),
                        u"second done"_s);
    // The storage has not answered: nothing is announced, nothing is finished.
    QCOMPARE(events, QStringList());
    // One waiting storage call for each of the two manager operations.
    QCOMPARE(storage.pending(), 2);
    storage.flush();
    // For each operation the signal precedes the caller's continuation, so code after co_await can
    // rely on receivers having been told. The first change covers a1 and b1, hence 2; the second
    // moves only Alice's key, hence 1. It finds that key because the storage changed its data at
    // the call.
    QCOMPARE(events, QStringList({u"signal 2"_s, u"first done"_s, u"signal 1"_s, u"second done"_s}));
}

void tst_TrustManager::operationsWithoutSignal()
{
    KorviTrustMemoryStorage storage;
    KorviTrustManager manager(&storage);
    QSignalSpy spy(&manager, &KorviTrustManager::trustLevelsChanged);

    // The forwarding operations reach the storage and announce nothing.
    QVERIFY(manager.addKeys(Omemo, Alice, {"a1", "a2"}, TrustLevel::AutomaticallyTrusted).await_ready());
    QVERIFY(manager.setSecurityPolicy(Omemo, TrustSecurityPolicy::AuthenticatedOnlyAfterFirst)
                .await_ready());
    QVERIFY(manager.setOwnKey(Omemo, "own").await_ready());
    QCOMPARE(manager.ownKey(Omemo).await_resume(), "own"_ba);
    QCOMPARE(manager.securityPolicy(Omemo).await_resume(),
             TrustSecurityPolicy::AuthenticatedOnlyAfterFirst);
    QVERIFY(manager.hasKey(Omemo, Alice, TrustLevel::AutomaticallyTrusted).await_resume());
    // The empty mask asks for all levels and returns both of Alice's keys. The next line groups by
    // level and gets 1, since both are AutomaticallyTrusted.
    QCOMPARE(manager.keys(Omemo, {Alice}, {}).await_resume().value(Alice).size(), 2);
    QCOMPARE(manager.keys(Omemo, {}).await_resume().size(), 1);
    QVERIFY(manager.removeKeys(Omemo, QList<QByteArray> {"a1"}).await_ready());
    // Only a1 was removed, and reading it through the manager gives Undecided, just as the storage
    // would.
    QCOMPARE(manager.trustLevel(Omemo, Alice, "a1").await_resume(), TrustLevel::Undecided);
    QVERIFY(manager.removeKeys(Omemo, Alice).await_ready());
    QVERIFY(manager.removeKeys(Omemo).await_ready());
    QVERIFY(manager.resetOwnKey(Omemo).await_ready());
    QVERIFY(manager.resetSecurityPolicy(Omemo).await_ready());
    QVERIFY(manager.resetAll(Omemo).await_ready());
    // Adding and removing keys changes what is trusted too, yet only setTrustLevel() emits the
    // signal. Code that depends on it is not told about these operations.
    QCOMPARE(spy.size(), 0);
}

void tst_TrustManager::managerDestroyed()
{
    // The storage outlives its manager with its data.
    KorviTrustMemoryStorage storage;
    {
        // The inner scope destroys this manager before the next one is created on the same
        // storage.
        KorviTrustManager manager(&storage);
        QVERIFY(manager.setTrustLevel(Omemo, keyIds({{Alice, "a1"}}), TrustLevel::Authenticated)
                    .await_ready());
    }
    KorviTrustManager successor(&storage);
    QCOMPARE(successor.trustLevel(Omemo, Alice, "a1").await_resume(), TrustLevel::Authenticated);

    // Destroyed while the storage works: no signal, and the waiting coroutine is dropped.
    DelayedStorage delayed;
    auto *manager = new KorviTrustManager(&delayed);
    QSignalSpy spy(manager, &KorviTrustManager::trustLevelsChanged);
    bool resumed = false;
    // Captures nothing and receives the flag by reference, so the suspended coroutine does not
    // depend on the temporary lambda.
    auto watcher = [](KorviTask<void> task, bool &resumed) -> KorviTask<void> {
        co_await task;
        resumed = true;
    }(manager->setTrustLevel(Omemo, keyIds({{Alice, "a1"}}), TrustLevel::Authenticated), resumed);
    // The order matters: the storage still holds an unfinished task when the manager goes, and
    // flush() then finishes that task with nobody left to handle it.
    delete manager;
    delayed.flush();
    QCOMPARE(spy.size(), 0);
    QVERIFY(!resumed);
    // The outer task stays unfinished for good. A caller waiting on a manager that is deleted is
    // not resumed, not even with a default value, so it can't count on code after its co_await.
    QVERIFY(!watcher.await_ready());
    // The change itself was the storage's and is kept.
    Subject subject {&delayed, [&] { delayed.flush(); }};
    // Reads the storage directly, with a flush callback because this one answers late.
    QCOMPARE(subject.level(Alice, "a1"), TrustLevel::Authenticated);
}

void tst_TrustManager::foundAmongExtensions()
{
    KorviTrustMemoryStorage storage;
    KorviClient client(KorviClient::NoManagers);
    // The QPointer turns null when the manager is deleted, which is how the end of the test
    // observes its lifetime.
    QPointer<KorviTrustManager> manager = new KorviTrustManager(&storage);
    QVERIFY(client.addExtension(manager));
    QCOMPARE(client.findExtension<KorviTrustManager>(), manager.data());
    QCOMPARE(QByteArray(manager->metaObject()->className()), "KorviTrustManager");
    // It takes no stanza and announces no feature.
    QVERIFY(manager->discoveryFeatures().isEmpty());
    // Removing the extension also deletes it, as the null pointer on the next line shows, so a
    // plain pointer to it would dangle from here on.
    QVERIFY(client.removeExtension(manager));
    QVERIFY(manager.isNull());
    // The storage is not deleted along with the manager and still answers; its owner is this
    // function.
    QCOMPARE(storage.trustLevel(Omemo, Alice, "x").await_resume(), TrustLevel::Undecided);
}

QTEST_GUILESS_MAIN(tst_TrustManager)
#include "tst_trustmanager.moc"
