// SPDX-License-Identifier: LGPL-2.1-or-later
// The in-memory OMEMO storage: sequences of writes and what allData() then holds.
#include "korvifreedbytes.h"
#include "korviomemomemorystorage.h"

#include <QRandomGenerator>
#include <QTest>

#include <functional>
#include <memory>

using namespace Qt::Literals::StringLiterals;

using Data = KorviOmemoStorage::OmemoData;
using Writes = std::function<void(KorviOmemoStorage &)>;
using Check = std::function<void(const Data &)>;

using Storing = std::function<void(KorviOmemoStorage &, const QByteArray &secret)>;
using Release = std::function<void(std::unique_ptr<KorviOmemoMemoryStorage> &)>;

// QTest keeps column values as QVariant, so the function types need to be known to the meta type
// system before rows can carry them.
Q_DECLARE_METATYPE(Writes)
Q_DECLARE_METATYPE(Check)
Q_DECLARE_METATYPE(Storing)
Q_DECLARE_METATYPE(Release)

namespace {

// Only the ID and label vary between the calls. The keys and counters are fixed, so a check can
// name the expected values without repeating the setup.
KorviOmemoStorage::OwnDevice ownDevice(uint32_t id, const QString &label)
{
    KorviOmemoStorage::OwnDevice device;
    device.id = id;
    device.label = label;
    device.privateIdentityKey = "private"_ba;
    device.publicIdentityKey = "public"_ba;
    device.latestSignedPreKeyId = 3;
    device.latestPreKeyId = 101;
    return device;
}

// The key ID and session are built from the label: "second" gives "second-key" and
// "second-session". A check can therefore tell which of two records was kept, and whether all of
// its fields came along.
KorviOmemoStorage::Device device(const QString &label, int sent = 0)
{
    KorviOmemoStorage::Device device;
    device.label = label;
    device.keyId = label.toUtf8() + "-key";
    device.session = label.toUtf8() + "-session";
    device.unansweredSentCount = sent;
    device.removalDate = QDateTime(QDate(2024, 2, 29), QTime(12, 0), Qt::UTC);
    return device;
}

// QVERIFY returns without a value when it fails, which wouldn't compile in a function returning
// data. The lambda around it gives the macro a void function to leave.
Data allData(KorviOmemoStorage &storage)
{
    auto task = storage.allData();
    // The memory storage finishes every task before returning it.
    [&] { QVERIFY(task.await_ready()); }();
    return task.await_resume();
}

// Also used after removals, so a storage that has been emptied must look exactly like a new one.
// An entry for a JID with no devices left would fail the last line.
void checkEmpty(const Data &data)
{
    QVERIFY(!data.ownDevice);
    QVERIFY(data.signedPreKeyPairs.isEmpty());
    QVERIFY(data.preKeyPairs.isEmpty());
    QVERIFY(data.devices.isEmpty());
}

} // namespace

class tst_OmemoStorage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writes_data();
    void writes();
    void tasksAreFinished();
    void releasedSecretsAreWiped_data();
    void releasedSecretsAreWiped();
};

// A row carries two functions: the writes to apply and the check on the resulting data. writes()
// creates a new storage for each row, so rows don't depend on each other or on their order.
void tst_OmemoStorage::writes_data()
{
    QTest::addColumn<Writes>("writes");
    QTest::addColumn<Check>("check");

    QTest::newRow("fresh storage") << Writes([](KorviOmemoStorage &) {}) << Check(checkEmpty);

    QTest::newRow("own device set, replaced and cleared") << Writes([](KorviOmemoStorage &s) {
        s.setOwnDevice(ownDevice(1, u"first"_s));
        s.setOwnDevice(ownDevice(2, u"second"_s));
    }) << Check([](const Data &data) {
        QVERIFY(data.ownDevice);
        QCOMPARE(data.ownDevice->id, 2u);
        QCOMPARE(data.ownDevice->label, u"second"_s);
        QCOMPARE(data.ownDevice->privateIdentityKey, "private"_ba);
        QCOMPARE(data.ownDevice->latestSignedPreKeyId, 3u);
        QCOMPARE(data.ownDevice->latestPreKeyId, 101u);
    });
    // An empty optional removes the device as a whole, with nothing left of its keys or label.
    QTest::newRow("own device removed") << Writes([](KorviOmemoStorage &s) {
        s.setOwnDevice(ownDevice(1, u"first"_s));
        s.setOwnDevice(std::nullopt);
    }) << Check(checkEmpty);

    // Adding merges into the existing table. IDs 1 and 2 stay, 4 and 5 are new, and for the shared
    // ID 3 the later "b3" replaces "a3".
    QTest::newRow("pre key pairs added twice with an overlap") << Writes([](KorviOmemoStorage &s) {
        s.addPreKeyPairs({{1, "a1"_ba}, {2, "a2"_ba}, {3, "a3"_ba}});
        s.addPreKeyPairs({{3, "b3"_ba}, {4, "b4"_ba}, {5, "b5"_ba}});
    }) << Check([](const Data &data) {
        const QHash<uint32_t, QByteArray> expected {
            {1, "a1"_ba}, {2, "a2"_ba}, {3, "b3"_ba}, {4, "b4"_ba}, {5, "b5"_ba}};
        QCOMPARE(data.preKeyPairs, expected);
    });
    // Removing ID 7, which was never added, must neither fail nor disturb the pair with ID 2.
    QTest::newRow("pre key pair removed, unknown one ignored") << Writes([](KorviOmemoStorage &s) {
        s.addPreKeyPairs({{1, "a1"_ba}, {2, "a2"_ba}});
        s.removePreKeyPair(1);
        s.removePreKeyPair(7);
    }) << Check([](const Data &data) {
        QCOMPARE(data.preKeyPairs, (QHash<uint32_t, QByteArray> {{2, "a2"_ba}}));
    });

    // ID 1 is written again with a date one day later, so both the data and the creation date of 2
    // January must come from the second write. With ID 2 removed and the unknown ID 9 ignored, one
    // pair is left.
    QTest::newRow("signed pre key pairs replaced and removed") << Writes([](KorviOmemoStorage &s) {
        const auto date = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
        s.addSignedPreKeyPair(1, {date, "one"_ba});
        s.addSignedPreKeyPair(2, {date, "two"_ba});
        s.addSignedPreKeyPair(1, {date.addDays(1), "one again"_ba});
        s.removeSignedPreKeyPair(2);
        s.removeSignedPreKeyPair(9);
    }) << Check([](const Data &data) {
        QCOMPARE(data.signedPreKeyPairs.size(), 1);
        QCOMPARE(data.signedPreKeyPairs.value(1).data, "one again"_ba);
        QCOMPARE(data.signedPreKeyPairs.value(1).creationDate.date(), QDate(2024, 1, 2));
    });

    // The second record replaces the first completely. No field of the first may survive, and the
    // sent count goes from 0 to 5.
    QTest::newRow("device added twice keeps the second record") << Writes([](KorviOmemoStorage &s) {
        s.addDevice(u"juliet@capulet.example"_s, 7, device(u"first"_s));
        s.addDevice(u"juliet@capulet.example"_s, 7, device(u"second"_s, 5));
    }) << Check([](const Data &data) {
        QCOMPARE(data.devices.size(), 1);
        const auto stored = data.devices.value(u"juliet@capulet.example"_s);
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.value(7).label, u"second"_s);
        QCOMPARE(stored.value(7).keyId, "second-key"_ba);
        QCOMPARE(stored.value(7).session, "second-session"_ba);
        QCOMPARE(stored.value(7).unansweredSentCount, 5);
        QCOMPARE(stored.value(7).removalDate, QDateTime(QDate(2024, 2, 29), QTime(12, 0), Qt::UTC));
    });
    // The outer map must lose the JID together with its last device, or the check for an empty
    // storage fails.
    QTest::newRow("removing the last device drops the JID") << Writes([](KorviOmemoStorage &s) {
        s.addDevice(u"juliet@capulet.example"_s, 7, device(u"phone"_s));
        s.removeDevice(u"juliet@capulet.example"_s, 7);
    }) << Check(checkEmpty);
    // Covers three misses: an unknown JID, a known JID with an unknown device ID, and the removal
    // of all devices of an unknown JID.
    QTest::newRow("removing unknown devices changes nothing") << Writes([](KorviOmemoStorage &s) {
        s.addDevice(u"juliet@capulet.example"_s, 7, device(u"phone"_s));
        s.removeDevice(u"romeo@montague.example"_s, 7);
        s.removeDevice(u"juliet@capulet.example"_s, 8);
        s.removeDevices(u"romeo@montague.example"_s);
    }) << Check([](const Data &data) {
        // A size of 1 also shows that looking up Romeo's JID didn't create an empty entry for it,
        // as the non-const operator[] of QHash would.
        QCOMPARE(data.devices.size(), 1);
        QCOMPARE(data.devices.value(u"juliet@capulet.example"_s).keys(), QList<uint32_t> {7});
    });
    // Device ID 7 is used under both JIDs, because the IDs are only unique within one JID. Romeo's
    // device must survive although its ID was removed for Juliet.
    QTest::newRow("removeDevices takes one JID only") << Writes([](KorviOmemoStorage &s) {
        s.addDevice(u"juliet@capulet.example"_s, 7, device(u"phone"_s));
        s.addDevice(u"juliet@capulet.example"_s, 8, device(u"laptop"_s));
        s.addDevice(u"romeo@montague.example"_s, 7, device(u"phone"_s));
        s.removeDevices(u"juliet@capulet.example"_s);
    }) << Check([](const Data &data) {
        QCOMPARE(data.devices.keys(), QList<QString> {u"romeo@montague.example"_s});
    });
    // The storage compares JIDs as plain strings and doesn't normalize them, so callers must pass
    // the same spelling each time. The removal uses a third spelling and hits neither record.
    QTest::newRow("JIDs differing in case are different") << Writes([](KorviOmemoStorage &s) {
        s.addDevice(u"juliet@capulet.example"_s, 7, device(u"lower"_s));
        s.addDevice(u"Juliet@Capulet.example"_s, 7, device(u"upper"_s));
        s.removeDevice(u"JULIET@CAPULET.EXAMPLE"_s, 7);
    }) << Check([](const Data &data) {
        QCOMPARE(data.devices.size(), 2);
        QCOMPARE(data.devices.value(u"juliet@capulet.example"_s).value(7).label, u"lower"_s);
        QCOMPARE(data.devices.value(u"Juliet@Capulet.example"_s).value(7).label, u"upper"_s);
    });

    // Fills all four parts of the data before the reset, so that a part missed by resetAll() is
    // noticed.
    QTest::newRow("reset leaves a fresh storage") << Writes([](KorviOmemoStorage &s) {
        s.setOwnDevice(ownDevice(1, u"first"_s));
        s.addPreKeyPairs({{1, "a1"_ba}});
        s.addSignedPreKeyPair(1, {QDateTime::currentDateTimeUtc(), "one"_ba});
        s.addDevice(u"juliet@capulet.example"_s, 7, device(u"phone"_s));
        s.resetAll();
    }) << Check(checkEmpty);
    // The reset empties the storage but doesn't close it. Only what was written afterwards is
    // found.
    QTest::newRow("writes after a reset are kept") << Writes([](KorviOmemoStorage &s) {
        s.addPreKeyPairs({{1, "a1"_ba}});
        s.resetAll();
        s.addPreKeyPairs({{2, "a2"_ba}});
    }) << Check([](const Data &data) {
        QCOMPARE(data.preKeyPairs, (QHash<uint32_t, QByteArray> {{2, "a2"_ba}}));
    });
}

// Every write's task is dropped at once, as the manager does with most of them: the writes are
// applied all the same, in call order.
void tst_OmemoStorage::writes()
{
    QFETCH(Writes, writes);
    QFETCH(Check, check);

    KorviOmemoMemoryStorage storage;
    writes(storage);
    check(allData(storage));
}

// The other tests rely on this: they drop the tasks of their writes and read the result straight
// away. A storage that finished its work later would need them to wait.
void tst_OmemoStorage::tasksAreFinished()
{
    KorviOmemoMemoryStorage storage;
    QVERIFY(storage.setOwnDevice(ownDevice(1, u"a"_s)).await_ready());
    QVERIFY(storage.addSignedPreKeyPair(1, {}).await_ready());
    QVERIFY(storage.removeSignedPreKeyPair(1).await_ready());
    QVERIFY(storage.addPreKeyPairs({{1, "a"_ba}}).await_ready());
    QVERIFY(storage.removePreKeyPair(1).await_ready());
    QVERIFY(storage.addDevice(u"a@b"_s, 1, {}).await_ready());
    QVERIFY(storage.removeDevice(u"a@b"_s, 1).await_ready());
    // The only device is already gone at this point, so this also covers a removal that finds
    // nothing to do.
    QVERIFY(storage.removeDevices(u"a@b"_s).await_ready());
    QVERIFY(storage.resetAll().await_ready());
    QVERIFY(storage.allData().await_ready());
}

// Each row combines a function that stores the secret with one that makes the storage give it up.
// The stored IDs and the released ones have to match, or the secret would simply stay in the
// storage and the row would prove nothing.
void tst_OmemoStorage::releasedSecretsAreWiped_data()
{
    QTest::addColumn<Storing>("storing");
    QTest::addColumn<Release>("release");

    const auto preKey = Storing([](KorviOmemoStorage &storage, const QByteArray &secret) {
        storage.addPreKeyPairs({{1, secret}});
    });
    // Puts another pair into the table first, so that the secret is replaced while a neighbour is
    // present. The plain variant covers a table holding only the secret.
    const auto secondPreKey = Storing([](KorviOmemoStorage &storage, const QByteArray &secret) {
        storage.addPreKeyPairs({{2, "other"_ba}});
        storage.addPreKeyPairs({{1, secret}});
    });
    const auto signedPreKey = Storing([](KorviOmemoStorage &storage, const QByteArray &secret) {
        storage.addSignedPreKeyPair(1, {QDateTime::currentDateTimeUtc(), secret});
    });
    // Only the private key is the secret. The other fields hold fixed values that the watch
    // doesn't look for.
    const auto ownDeviceKey = Storing([](KorviOmemoStorage &storage, const QByteArray &secret) {
        auto device = ownDevice(1, u"a"_s);
        device.privateIdentityKey = secret;
        storage.setOwnDevice(device);
    });
    const auto session = Storing([](KorviOmemoStorage &storage, const QByteArray &secret) {
        auto record = device(u"a"_s);
        record.session = secret;
        storage.addDevice(u"juliet@capulet.example"_s, 1, record);
    });
    // Turns a plain write into a release step. A release step gets the owning pointer instead of a
    // reference, because some rows destroy the storage itself. The write is captured by value, as
    // the returned function outlives this call.
    const auto release = [](std::function<void(KorviOmemoStorage &)> write) {
        return Release(
            [write](std::unique_ptr<KorviOmemoMemoryStorage> &storage) { write(*storage); });
    };
    // One entry for each place where the storage keeps secret bytes. A new kind of secret belongs
    // in this list, which then adds both rows of the loop below for it.
    const auto everything
        = QList<std::pair<const char *, Storing>> {{"pre key", preKey},
                                                   {"signed pre key", signedPreKey},
                                                   {"own device", ownDeviceKey},
                                                   {"session", session}};

    QTest::newRow("a consumed pre key pair")
        << preKey << release([](KorviOmemoStorage &s) { s.removePreKeyPair(1); });
    QTest::newRow("a pre key pair replaced, alone in the table")
        << preKey << release([](KorviOmemoStorage &s) {
               s.addPreKeyPairs({{1, "new"_ba}});
           });
    QTest::newRow("a pre key pair replaced, beside another")
        << secondPreKey << release([](KorviOmemoStorage &s) {
               s.addPreKeyPairs({{1, "new"_ba}});
           });
    QTest::newRow("a signed pre key pair removed")
        << signedPreKey << release([](KorviOmemoStorage &s) { s.removeSignedPreKeyPair(1); });
    QTest::newRow("a signed pre key pair replaced")
        << signedPreKey << release([](KorviOmemoStorage &s) {
               s.addSignedPreKeyPair(1, {QDateTime::currentDateTimeUtc(), "new"_ba});
           });
    // The new device brings its own fixed private key, so the secret of the old one has to go.
    QTest::newRow("the own device replaced")
        << ownDeviceKey << release([](KorviOmemoStorage &s) { s.setOwnDevice(ownDevice(2, {})); });
    QTest::newRow("the own device removed")
        << ownDeviceKey << release([](KorviOmemoStorage &s) { s.setOwnDevice(std::nullopt); });
    QTest::newRow("a session replaced") << session << release([](KorviOmemoStorage &s) {
        s.addDevice(u"juliet@capulet.example"_s, 1, device(u"b"_s));
    });
    QTest::newRow("a device removed")
        << session
        << release([](KorviOmemoStorage &s) { s.removeDevice(u"juliet@capulet.example"_s, 1); });
    // Removes the JID with all its devices in one step, a different path from removing a single
    // device.
    QTest::newRow("a contact's devices removed")
        << session
        << release([](KorviOmemoStorage &s) { s.removeDevices(u"juliet@capulet.example"_s); });
    // The four kinds and two ways of releasing give eight rows, named for example "pre key,
    // everything reset".
    for (const auto &[name, storing] : everything) {
        QTest::addRow("%s, everything reset", name)
            << storing << release([](KorviOmemoStorage &s) { s.resetAll(); });
        // This reset() belongs to the unique_ptr and deletes the storage, unlike resetAll() above,
        // which empties it and keeps the object.
        QTest::addRow("%s, the storage destroyed", name)
            << storing << Release([](std::unique_ptr<KorviOmemoMemoryStorage> &s) { s.reset(); });
    }
}

// Private keys and sessions are wiped where the memory storage lets go of its last copy.
void tst_OmemoStorage::releasedSecretsAreWiped()
{
    QFETCH(Storing, storing);
    QFETCH(Release, release);
    if (!KorviTest::FreedBytesWatch::isAvailable()) {
        QSKIP("Needs AddressSanitizer, which shows what is freed");
    }
    auto storage = std::make_unique<KorviOmemoMemoryStorage>();
    // Random bytes make it very unlikely that the same sequence turns up in unrelated freed
    // memory. The generator fills 32-bit words, so 48 bytes are 12 words. The size must stay a
    // multiple of 4, or the last bytes would remain uninitialized.
    QByteArray secret(48, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(secret.data()),
                                          secret.size() / 4);
    // This constructor copies the bytes. A plain assignment would share the buffer with the
    // secret, and the storage would then not hold the last reference to it.
    const QByteArray watched(secret.constData(), secret.size());
    storing(*storage, secret);
    // The storage holds the only copy now.
    secret = QByteArray();
    // Starts only after the test has dropped its own reference, and before the release, so that
    // just the memory freed by the storage's release step is observed.
    KorviTest::FreedBytesWatch watch(watched);
    release(storage);
    // Must happen before the function ends, since the watched copy still contains the bytes and is
    // itself freed then.
    watch.stop();
    QVERIFY(!watch.seen());
}

// The storage needs no GUI, so this main function creates only a QCoreApplication.
QTEST_GUILESS_MAIN(tst_OmemoStorage)
#include "tst_omemostorage.moc"
