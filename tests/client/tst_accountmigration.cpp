// SPDX-License-Identifier: LGPL-2.1-or-later
// The account migration manager with fake contributors whose results the test delivers: the
// collected data, the first error winning, registrations, copies, a manager that goes away while
// contributors run, and an export on another thread.

#include "korviaccountmigrationmanager.h"
#include "korviclient.h"
#include "korviconfiguration.h"

#include <QDomDocument>
#include <QTest>
#include <QThread>
#include <QXmlStreamWriter>

#include <deque>

using namespace Qt::Literals::StringLiterals;

namespace {

// A payload that differs from its siblings only in type. Contributors, export values and lookups
// are keyed by typeid(Data<Kind>), so each Kind stands for one kind of account data. Kinds 1 to 3
// have contributors in the tests; 7, 8 and 9 are used as values that nobody imports.
template<int Kind> struct Data
{
    QString text;
};

using ExportResult = std::variant<std::any, KorviError>;
using ImportResult = std::variant<Korvi::Success, KorviError>;

// A contributor of Data<Kind> whose exports and imports finish when the test says so, or at once
// when `immediate` is set.
template<int Kind> struct Contributor
{
    // Read at each export call, so a test may change it between two exports and so change how the
    // next one ends.
    std::optional<std::variant<Data<Kind>, KorviError>> immediate;
    // Promises stay where they are while the test holds them.
    std::deque<KorviPromise<std::variant<Data<Kind>, KorviError>>> exports;
    // One promise per import call, in call order: imports[1] belongs to the second import that
    // reached this contributor.
    std::deque<KorviPromise<ImportResult>> imports;
    QList<QString> imported;
    // Also counts calls answered from `immediate`, which leave no entry in `exports`.
    int exportCalls = 0;

    // Both callbacks capture `this`, so the contributor must stay at its address and outlive every
    // export or import that may call it.
    void registerWith(KorviAccountMigrationManager &manager)
    {
        manager.registerExportData<Data<Kind>>(
            [this](Data<Kind> data) {
                // Recorded before the next line overwrites the text, so `imported` shows what the
                // manager passed in.
                imported.append(data.text);
                // The parameter is this callback's own value; importUsesCopies() checks that the
                // change does not show in the data given to importData().
                data.text = u"changed by the importer"_s;
                // The new promise stays in the deque and only its task goes to the manager, so the
                // import is pending until the test finishes that entry.
                return imports.emplace_back().task();
            },
            [this]() {
                ++exportCalls;
                if (immediate) {
                    return Korvi::Private::makeReadyTask(*immediate);
                }
                return exports.emplace_back().task();
            });
    }
};

// Three contributors registered with the manager.
struct Contributors
{
    // The members are already constructed when the body runs, so the callbacks get the addresses
    // of the final objects. Tests unpack this struct with `auto &[...]`, which names these same
    // members and makes no copies that the manager would not know.
    explicit Contributors(KorviAccountMigrationManager &manager)
    {
        one.registerWith(manager);
        two.registerWith(manager);
        three.registerWith(manager);
    }

    Contributor<1> one;
    Contributor<2> two;
    Contributor<3> three;
};

// Gives nullopt when the data has no value of this type, so a comparison with an expected text
// fails instead of reading past the end. The any_cast throws std::bad_any_cast if the entry holds
// another type than its key says.
template<int Kind> std::optional<QString> textOf(const KorviExportData &data)
{
    const auto it = data.extensions().find(typeid(Data<Kind>));
    if (it == data.extensions().end()) {
        return std::nullopt;
    }
    return std::any_cast<const Data<Kind> &>(it->second).text;
}

// The result of a task once it finished; the task is awaited by a coroutine that stores it.
template<typename T> struct Outcome
{
    // Empty until the awaited task has delivered; dereference it only after `resumed` was seen to
    // be true.
    std::optional<T> result;
    // Kept apart from `result` so that a test can set it back to false and notice a second
    // resumption.
    bool resumed = false;

    // The tests drop the returned task and rely on the body running at once up to co_await; with a
    // finished task it runs to the end before watch() returns. It writes through `this`, so the
    // Outcome must still exist when the task finishes.
    KorviTask<void> watch(KorviTask<T> task)
    {
        result = co_await task;
        resumed = true;
    }
};

// Returns a plain KorviError, which converts to the result variants of both exports and imports.
KorviError error(const QString &text)
{
    return KorviError {text, {}};
}

// Wraps exactly Data<1>, the type that textOf<1>() and serializeData1() cast back to. It has no
// failing case: an element without text gives an empty string.
std::variant<std::any, KorviError> parseData1(const QDomElement &element)
{
    return std::any(Data<1> {element.text()});
}

// The element name and namespace must stay equal to those passed to registerExtensionInternal() in
// exportOnAnotherThread(), where the written XML is read back.
void serializeData1(const std::any &value, QXmlStreamWriter &writer)
{
    writer.writeTextElement(u"urn:korvi:test:migration"_s, u"data1"_s,
                            std::any_cast<const Data<1> &>(value).text);
}

} // namespace

// Qt Test calls init() and cleanup() around every test function and every data row, so
// registrations with m_manager do not carry over from one to the next.
class tst_AccountMigration : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void exportWithoutContributors();
    void importWithoutValues();
    void exportsInAnyOrder_data();
    void exportsInAnyOrder();
    void exportFailsAtTheFirstError();
    void exportsFinishedAtOnce();
    void importsFirstErrorWins();
    void importUsesCopies();
    void registrationsKeepTheFirst();
    void managerGoneWhileRunning();
    void exportOnAnotherThread();

private:
    KorviClient *m_client = nullptr;
    KorviAccountMigrationManager *m_manager = nullptr;
};

void tst_AccountMigration::init()
{
    m_client = new KorviClient(KorviClient::NoManagers);
    m_client->setLogger(nullptr);
    m_client->configuration().setJid(u"juliet@capulet.lit/balcony"_s);
    m_manager = new KorviAccountMigrationManager;
    QVERIFY(m_client->addExtension(m_manager));
}

void tst_AccountMigration::cleanup()
{
    // Only the client is deleted, as the manager was handed to it by addExtension(). A test that
    // removes the manager needs no other cleanup.
    delete m_client;
}

void tst_AccountMigration::exportWithoutContributors()
{
    Outcome<std::variant<KorviExportData, KorviError>> outcome;
    outcome.watch(m_manager->exportData());
    QVERIFY(outcome.resumed);
    const auto &data = std::get<KorviExportData>(*outcome.result);
    QCOMPARE(data.accountJid(), u"juliet@capulet.lit"_s);
    QVERIFY(data.extensions().empty());

    // Not registered: an error, not a crash.
    KorviAccountMigrationManager alone;
    Outcome<std::variant<KorviExportData, KorviError>> unregistered;
    unregistered.watch(alone.exportData());
    QVERIFY(unregistered.resumed);
    QVERIFY(std::holds_alternative<KorviError>(*unregistered.result));
}

void tst_AccountMigration::importWithoutValues()
{
    Contributor<1> one;
    one.registerWith(*m_manager);
    Outcome<ImportResult> outcome;
    // A contributor is registered but there is no value for it, so nothing is pending and the
    // import must end within this call.
    outcome.watch(m_manager->importData(KorviExportData()));
    QVERIFY(outcome.resumed);
    QVERIFY(std::holds_alternative<Korvi::Success>(*outcome.result));

    // Values nobody imports are passed over as if imported.
    KorviExportData data;
    data.setExtension(Data<7> {u"nobody's"_s});
    data.setExtension(Data<8> {u"nobody's either"_s});
    Outcome<ImportResult> unregistered;
    unregistered.watch(m_manager->importData(data));
    QVERIFY(unregistered.resumed);
    QVERIFY(std::holds_alternative<Korvi::Success>(*unregistered.result));
    // Covers both imports above: the importer of Kind 1 was called neither for empty data nor for
    // values of other kinds.
    QVERIFY(one.imported.isEmpty());
}

void tst_AccountMigration::exportsInAnyOrder_data()
{
    QTest::addColumn<QList<int>>("order");
    QTest::newRow("1 2 3") << QList<int> {1, 2, 3};
    QTest::newRow("3 1 2") << QList<int> {3, 1, 2};
    QTest::newRow("2 3 1") << QList<int> {2, 3, 1};
}

void tst_AccountMigration::exportsInAnyOrder()
{
    QFETCH(QList<int>, order);
    Contributors contributors(*m_manager);
    auto &[one, two, three] = contributors;

    Outcome<std::variant<KorviExportData, KorviError>> outcome;
    outcome.watch(m_manager->exportData());
    // Every contributor runs at once; none waits for another.
    QCOMPARE(one.exports.size() + two.exports.size() + three.exports.size(), 3);
    // The check at the top runs before each finish. With the order 3 1 2, the export must still be
    // pending after 3 and after 1, and only finishing 2 may complete it.
    for (int i = 0; i < order.size(); ++i) {
        QVERIFY(!outcome.resumed);
        switch (order[i]) {
        case 1:
            one.exports[0].finish(Data<1> {u"roster"_s});
            break;
        case 2:
            two.exports[0].finish(Data<2> {u"vcard"_s});
            break;
        case 3:
            three.exports[0].finish(Data<3> {u"channels"_s});
            break;
        }
    }
    QVERIFY(outcome.resumed);
    const auto &data = std::get<KorviExportData>(*outcome.result);
    QCOMPARE(data.accountJid(), u"juliet@capulet.lit"_s);
    QCOMPARE(data.extensions().size(), 3u);
    QCOMPARE(textOf<1>(data), std::optional(u"roster"_s));
    QCOMPARE(textOf<2>(data), std::optional(u"vcard"_s));
    QCOMPARE(textOf<3>(data), std::optional(u"channels"_s));
}

void tst_AccountMigration::exportFailsAtTheFirstError()
{
    Contributors contributors(*m_manager);
    auto &[one, two, three] = contributors;

    Outcome<std::variant<KorviExportData, KorviError>> outcome;
    outcome.watch(m_manager->exportData());
    // One success out of three must not end the export.
    three.exports[0].finish(Data<3> {u"channels"_s});
    QVERIFY(!outcome.resumed);
    // The second to finish fails: that is the result, at that moment.
    one.exports[0].finish(error(u"roster unavailable"_s));
    QVERIFY(outcome.resumed);
    QCOMPARE(std::get<KorviError>(*outcome.result).description, u"roster unavailable"_s);
    // The third result, a success or another error, changes nothing.
    outcome.resumed = false;
    // Had this late error resumed the watcher again, `resumed` would be true once more.
    two.exports[0].finish(error(u"later error"_s));
    QVERIFY(!outcome.resumed);
}

void tst_AccountMigration::exportsFinishedAtOnce()
{
    Contributor<1> one;
    Contributor<2> two;
    one.immediate = Data<1> {u"at once"_s};
    two.immediate = Data<2> {u"also at once"_s};
    one.registerWith(*m_manager);
    two.registerWith(*m_manager);
    Outcome<std::variant<KorviExportData, KorviError>> outcome;
    outcome.watch(m_manager->exportData());
    QVERIFY(outcome.resumed);
    QCOMPARE(std::get<KorviExportData>(*outcome.result).extensions().size(), 2u);

    // A contributor failing at once does not keep the later ones from being called.
    two.immediate = error(u"at once"_s);
    // Has no immediate result, so its export stays open while the failure of `two` already decides
    // the outcome.
    Contributor<3> three;
    three.registerWith(*m_manager);
    Outcome<std::variant<KorviExportData, KorviError>> failed;
    failed.watch(m_manager->exportData());
    QVERIFY(failed.resumed);
    QCOMPARE(std::get<KorviError>(*failed.result).description, u"at once"_s);
    QCOMPARE(three.exportCalls, 1);
    // Finishing the leftover promise after the export has failed must do no harm.
    three.exports[0].finish(Data<3> {u"ignored"_s});
}

void tst_AccountMigration::importsFirstErrorWins()
{
    Contributors contributors(*m_manager);
    auto &[one, two, three] = contributors;

    KorviExportData data;
    data.setExtension(Data<1> {u"roster"_s});
    data.setExtension(Data<2> {u"vcard"_s});
    data.setExtension(Data<3> {u"channels"_s});
    // No importer exists for Kind 9; if the manager waited for it, the second import below could
    // never succeed.
    data.setExtension(Data<9> {u"unregistered"_s});
    Outcome<ImportResult> outcome;
    outcome.watch(m_manager->importData(data));
    QCOMPARE(one.imported, QList<QString>({u"roster"_s}));
    QCOMPARE(two.imported, QList<QString>({u"vcard"_s}));
    QCOMPARE(three.imported, QList<QString>({u"channels"_s}));

    two.imports[0].finish(Korvi::Success());
    QVERIFY(!outcome.resumed);
    three.imports[0].finish(error(u"first failure"_s));
    QVERIFY(outcome.resumed);
    // Comes after the outcome is settled; the description compared next must still be that of the
    // first failure.
    one.imports[0].finish(error(u"second failure"_s));
    QCOMPARE(std::get<KorviError>(*outcome.result).description, u"first failure"_s);

    // Without failures the import succeeds when the last one has finished.
    Outcome<ImportResult> succeeded;
    // The same data is imported again, so each contributor now holds a second promise, at index 1.
    succeeded.watch(m_manager->importData(data));
    one.imports[1].finish(Korvi::Success());
    three.imports[1].finish(Korvi::Success());
    QVERIFY(!succeeded.resumed);
    two.imports[1].finish(Korvi::Success());
    QVERIFY(succeeded.resumed);
    QVERIFY(std::holds_alternative<Korvi::Success>(*succeeded.result));
}

void tst_AccountMigration::importUsesCopies()
{
    Contributor<1> one;
    one.registerWith(*m_manager);
    KorviExportData data;
    data.setExtension(Data<1> {u"original"_s});
    Outcome<ImportResult> outcome;
    outcome.watch(m_manager->importData(data));
    one.imports[0].finish(Korvi::Success());
    QVERIFY(outcome.resumed);
    // The importer changed its copy only.
    QCOMPARE(textOf<1>(data), std::optional(u"original"_s));
}

void tst_AccountMigration::registrationsKeepTheFirst()
{
    Contributor<1> first;
    Contributor<1> second;
    first.registerWith(*m_manager);
    second.registerWith(*m_manager);
    Outcome<std::variant<KorviExportData, KorviError>> outcome;
    outcome.watch(m_manager->exportData());
    QCOMPARE(first.exportCalls, 1);
    QCOMPARE(second.exportCalls, 0);
    // This alone must complete the export; a call to `second` would have left a promise open.
    first.exports[0].finish(Data<1> {u"first"_s});
    QVERIFY(outcome.resumed);

    // Unregistered, a type takes no part in exports and its values are passed over by imports.
    m_manager->unregisterMigrationDataInternal(typeid(Data<1>));
    // Data<2> was never registered in this test, so this also covers unregistering an unknown
    // type.
    m_manager->unregisterMigrationDataInternal(typeid(Data<2>));
    Outcome<std::variant<KorviExportData, KorviError>> empty;
    empty.watch(m_manager->exportData());
    QVERIFY(empty.resumed);
    QVERIFY(std::get<KorviExportData>(*empty.result).extensions().empty());
    KorviExportData data;
    data.setExtension(Data<1> {u"value"_s});
    Outcome<ImportResult> imported;
    imported.watch(m_manager->importData(data));
    QVERIFY(imported.resumed);
    QVERIFY(first.imported.isEmpty());
}

void tst_AccountMigration::managerGoneWhileRunning()
{
    Contributor<1> one;
    Contributor<2> two;
    one.registerWith(*m_manager);
    two.registerWith(*m_manager);
    Outcome<std::variant<KorviExportData, KorviError>> outcome;
    outcome.watch(m_manager->exportData());
    // Both exports are still open here, with their promises held by the contributors and not by
    // the manager.
    QVERIFY(m_client->removeExtension(m_manager));
    m_manager = nullptr;
    // The contributors finish after the manager is gone: nothing runs, nothing is finished.
    one.exports[0].finish(Data<1> {u"late"_s});
    // An error is the stronger check, since with a living manager a single one ends the export at
    // once.
    two.exports[0].finish(error(u"late"_s));
    QVERIFY(!outcome.resumed);
}

void tst_AccountMigration::exportOnAnotherThread()
{
    // The data type is registered here; a client on another thread exports and writes it.
    KorviExportData::registerExtensionInternal(typeid(Data<1>), parseData1, serializeData1,
                                               u"data1"_s, u"urn:korvi:test:migration"_s);
    // Written by the worker thread and read here only after wait() has returned true, which is
    // what makes sharing them without a lock correct.
    QByteArray xml;
    QString accountJid;
    std::unique_ptr<QThread> thread(QThread::create([&xml, &accountJid] {
        // Created inside the function so that the client and its manager belong to the worker
        // thread.
        KorviClient client(KorviClient::NoManagers);
        client.setLogger(nullptr);
        client.configuration().setJid(u"romeo@montague.lit"_s);
        auto *manager = new KorviAccountMigrationManager;
        client.addExtension(manager);
        Contributor<1> one;
        // Nobody finishes promises on this thread and it runs no event loop, so the export has to
        // complete at once; the dereference of outcome.result below depends on it.
        one.immediate = Data<1> {u"from the other thread"_s};
        one.registerWith(*manager);
        Outcome<std::variant<KorviExportData, KorviError>> outcome;
        outcome.watch(manager->exportData());
        // If the export gave an error, both strings stay empty and the comparison after wait()
        // reports it on the test's own thread.
        if (const auto *data = std::get_if<KorviExportData>(&*outcome.result)) {
            accountJid = data->accountJid();
            QXmlStreamWriter writer(&xml);
            data->toXml(&writer);
        }
    }));
    thread->start();
    QVERIFY(thread->wait(20000));
    QCOMPARE(accountJid, u"romeo@montague.lit"_s);
    QDomDocument document;
    // The second argument turns on namespace processing, without which the elements would carry no
    // namespace to be recognised by.
    QVERIFY(document.setContent(xml, true));
    const auto reread = KorviExportData::fromDom(document.documentElement());
    QVERIFY(std::holds_alternative<KorviExportData>(reread));
    // Closes the round trip: the text went through serializeData1() on the worker and comes back
    // through parseData1() on this thread.
    QCOMPARE(textOf<1>(std::get<KorviExportData>(reread)),
             std::optional(u"from the other thread"_s));
}

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(tst_AccountMigration)
#include "tst_accountmigration.moc"
