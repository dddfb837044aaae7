// SPDX-License-Identifier: LGPL-2.1-or-later
// The merge of received device lists into the known devices, the PubSub event hook that feeds
// it, and the devices view with its trust levels.
#include "korviclient.h"
#include "korviomemoitems.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemomemorystorage.h"
#include "korvipubsubmanager.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitrustmanager.h"
#include "korvitrustmemorystorage.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

const auto Juliet = u"juliet@capulet.example"_s;
// Has to equal the user and domain that Fixture configures, since a list from this JID is handled
// as the account's own.
const auto Own = u"romeo@montague.example"_s;
constexpr uint32_t OwnDeviceId = 1000;

using Entries = QList<std::pair<uint32_t, QString>>;
using Devices = QHash<uint32_t, KorviOmemoStorage::Device>;

// Keeps the entries in order and with their duplicates, because some rows depend on which of two
// equal IDs comes last.
KorviOmemoDeviceListItem listItem(const Entries &entries, const QString &id = u"current"_s)
{
    KorviOmemoDeviceList list;
    for (const auto &[deviceId, label] : entries) {
        KorviOmemoDeviceElement element;
        element.setId(deviceId);
        element.setLabel(label);
        list.append(element);
    }
    KorviOmemoDeviceListItem item;
    item.setId(id);
    item.setDeviceList(list);
    return item;
}

// Without a date the device counts as being on the list; a removal date marks one that a received
// list did not name.
KorviOmemoStorage::Device device(const QString &label, const QDateTime &removalDate = {})
{
    KorviOmemoStorage::Device device;
    device.label = label;
    device.removalDate = removalDate;
    return device;
}

// A started manager on a client that is not connected: publications fail at once.
struct Fixture
{
    Fixture()
    {
        client.configuration().setUser(u"romeo"_s);
        client.configuration().setDomain(u"montague.example"_s);
        // The trust and PubSub managers are added first, so they are already with the client when
        // the OMEMO manager joins it.
        client.addExtension(new KorviTrustManager(&trustStorage));
        client.addExtension(new KorviPubSubManager);
        client.addExtension(manager);
        // The state that a connected start would bring about is set by hand: an own device with ID
        // and label, and the started flag.
        d->ownDevice.id = OwnDeviceId;
        d->ownDevice.label = u"Own"_s;
        d->isStarted = true;
        // The lambda writes to this fixture's own list, so a Fixture has to stay where it was
        // built.
        QObject::connect(manager, &KorviOmemoManager::logMessage,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             if (type == KorviLogger::WarningMessage) {
                                 warnings.append(text);
                             }
                         });
    }

    // Reads the storage and not the manager's table, so a test can compare the two. A JID that was
    // never written gives an empty hash.
    Devices stored(const QString &jid)
    {
        return KorviTest::resultOf(omemoStorage.allData()).value->value().devices.value(jid);
    }

    // Members are destroyed in reverse order, so the warnings and both storages outlive the client
    // and the managers that use them.
    QStringList warnings;
    KorviTrustMemoryStorage trustStorage;
    KorviOmemoMemoryStorage omemoStorage;
    KorviClient client {KorviClient::NoManagers};
    // The client owns the manager once it is added. If a test removes the extension, this pointer
    // and d are left dangling.
    KorviOmemoManager *manager = new KorviOmemoManager(&omemoStorage);
    KorviOmemoManagerPrivate *d = KorviOmemoManagerPrivate::get(manager);
};

// The device ID is the second argument of these signals. The IDs come in the order of emission, so
// callers sort them where that order is not fixed.
QStringList signalled(const QSignalSpy &spy)
{
    QStringList devices;
    for (const auto &arguments : spy) {
        devices.append(QString::number(arguments.at(1).value<uint32_t>()));
    }
    return devices;
}

QString eventMessage(const QString &from, const QString &event)
{
    // The two-argument arg() fills both places in one pass, so a percent sign inside the event XML
    // is not taken for another placeholder.
    return u"<message xmlns='jabber:client' from='%1' to='romeo@montague.example/orchard'>"
           "<event xmlns='http://jabber.org/protocol/pubsub#event'>%2</event></message>"_s.arg(
               from, event);
}

// The helpers nest: listItemXml() makes the items, this wraps them in a node, and eventMessage()
// adds the event and the sender. None of them escapes its arguments, which are XML already.
QString itemsEvent(const QString &items, const QString &node = u"urn:xmpp:omemo:2:devices"_s)
{
    return u"<items node='%1'>%2</items>"_s.arg(node, items);
}

QString listItemXml(const QString &id, const QString &devices)
{
    return u"<item id='%1'><devices xmlns='urn:xmpp:omemo:2'>%2</devices></item>"_s.arg(id,
                                                                                        devices);
}

} // namespace

// QtTest carries the columns as QVariant, so both types need this before addColumn() and QFETCH
// use them. The aliases keep the template commas out of the macro's argument.
Q_DECLARE_METATYPE(Entries)
Q_DECLARE_METATYPE(Devices)

class tst_OmemoDeviceLists : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs a function once for each row of its _data function. Every test builds its own
    // Fixture, so no device or warning passes from one row to the next.
    void merge_data();
    void merge();
    void removalDateIsNotMoved();
    void deletionFromDeviceRemoved();
    void ownList_data();
    void ownList();
    void events_data();
    void events();
    void devicesView();
};

void tst_OmemoDeviceLists::merge_data()
{
    // The known devices are put into the manager's table only, never into the storage. The storage
    // starts empty, and the "written" column therefore shows exactly what this merge saved.
    QTest::addColumn<Devices>("known");
    QTest::addColumn<Entries>("list");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QStringList>("changed");
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<bool>("capWarning");

    const auto removed = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    // expected: "id/label/listed" with listed "+" (no removal date) or "-"
    QTest::newRow("equal list") << Devices {{1, device(u"Phone"_s)}, {2, device({})}}
                                << Entries {{1, u"Phone"_s}, {2, {}}} << 200
                                << QStringList {u"1/Phone/+"_s, u"2//+"_s} << QStringList()
                                << QStringList() << QStringList() << false;
    // A new label is both signalled and saved, unlike the equal list above, which causes neither.
    QTest::newRow("label change") << Devices {{1, device(u"Phone"_s)}}
                                  << Entries {{1, u"Old phone"_s}} << 200
                                  << QStringList {u"1/Old phone/+"_s} << QStringList()
                                  << QStringList {u"1"_s} << QStringList {u"1"_s} << false;
    // Returning to the list clears the removal date. That has to be saved, but it is neither an
    // added nor a changed device, so no signal is expected.
    QTest::newRow("device back on the list")
        << Devices {{1, device(u"Phone"_s, removed)}} << Entries {{1, u"Phone"_s}} << 200
        << QStringList {u"1/Phone/+"_s} << QStringList() << QStringList() << QStringList {u"1"_s}
        << false;
    // Device 1 is kept and only gets a removal date, which is saved without a signal. Devices 2
    // and 3 are new, so they are signalled and saved.
    QTest::newRow("new and missing devices")
        << Devices {{1, device(u"Phone"_s)}} << Entries {{2, u"Laptop"_s}, {3, {}}} << 200
        << QStringList {u"1/Phone/-"_s, u"2/Laptop/+"_s, u"3//+"_s} << QStringList {u"2"_s, u"3"_s}
        << QStringList() << QStringList {u"1"_s, u"2"_s, u"3"_s} << false;
    // The last entry wins, so the label is "Second", yet the device is announced only once.
    QTest::newRow("duplicate IDs merge once")
        << Devices() << Entries {{5, u"First"_s}, {5, u"Second"_s}} << 200
        << QStringList {u"5/Second/+"_s} << QStringList {u"5"_s} << QStringList()
        << QStringList {u"5"_s} << false;
    // The entry with ID 0 is skipped without ending the merge, so device 7 after it is still
    // added.
    QTest::newRow("ID 0 is no device")
        << Devices() << Entries {{0, u"Unreadable"_s}, {7, {}}} << 200 << QStringList {u"7//+"_s}
        << QStringList {u"7"_s} << QStringList() << QStringList {u"7"_s} << false;
    // With no room at all even the known device is dropped, although the list names it, and the
    // warning is logged.
    QTest::newRow("maximum 0 keeps no device")
        << Devices {{1, device(u"Phone"_s)}} << Entries {{1, u"Phone"_s}} << 0 << QStringList()
        << QStringList() << QStringList() << QStringList() << true;

    Entries longList;
    // The IDs run from 1 to 201, one more than the maximum. Only the last one is known beforehand,
    // so it is the listed device that does not fit.
    for (uint32_t id = 1; id <= 201; ++id) {
        longList.append(std::pair<uint32_t, QString>(id, QString()));
    }
    // The empty "expected", "added" and "written" columns are not compared for this row, as
    // merge() has its own branch for it. The "changed" and "capWarning" columns still count.
    QTest::newRow("201 entries with the default maximum")
        << Devices {{201, device({})}} << longList << 200 << QStringList() << QStringList()
        << QStringList() << QStringList() << true;
}

void tst_OmemoDeviceLists::merge()
{
    QFETCH(Devices, known);
    QFETCH(Entries, list);
    QFETCH(int, maximum);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, added);
    QFETCH(QStringList, changed);
    QFETCH(QStringList, written);
    QFETCH(bool, capWarning);

    Fixture f;
    f.manager->setMaximumDevicesPerJid(maximum);
    f.d->devices.insert(Juliet, known);
    QSignalSpy addedSpy(f.manager, &KorviOmemoManager::deviceAdded);
    QSignalSpy changedSpy(f.manager, &KorviOmemoManager::deviceChanged);

    // The merge takes effect before this call returns, so the table, the signals and the storage
    // are read right after it without an event loop.
    f.d->updateDevices(Juliet, listItem(list));

    const auto held = f.d->devices.value(Juliet);
    // The branch is chosen by the row's name, so renaming the row means changing this test as
    // well.
    if (QString::fromLatin1(QTest::currentDataTag()).startsWith(u"201"_s)) {
        // The 201st entry is not merged: its stored device, missing from the list now, makes
        // room for the listed ones.
        QCOMPARE(held.size(), 200);
        QVERIFY(!held.contains(201));
        QVERIFY(held.value(200).removalDate.isNull());
        // Devices 1 to 200 are all new to the table, so each is announced. The known device 201 is
        // not among them.
        QCOMPARE(addedSpy.size(), 200);
        QVERIFY(!f.stored(Juliet).contains(201));
    } else {
        QStringList state;
        for (auto it = held.cbegin(); it != held.cend(); ++it) {
            // Builds the notation of the "expected" column: device 1 labelled Phone with a removal
            // date becomes "1/Phone/-". QHash has no fixed order, hence the sorting below.
            state.append(QString::number(it.key()) + u'/' + it->label + u'/'
                         + (it->removalDate.isNull() ? u'+' : u'-'));
        }
        state.sort();
        QCOMPARE(state, expected);
        auto addedIds = signalled(addedSpy);
        addedIds.sort();
        QCOMPARE(addedIds, added);
        // What was written is what is held.
        const auto stored = f.stored(Juliet);
        QStringList writtenIds;
        for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
            writtenIds.append(QString::number(it.key()));
            QCOMPARE(it->label, held.value(it.key()).label);
            // Only the presence of a date is compared, not its value.
            QCOMPARE(it->removalDate.isNull(), held.value(it.key()).removalDate.isNull());
        }
        writtenIds.sort();
        QCOMPARE(writtenIds, written);
    }
    QCOMPARE(signalled(changedSpy), changed);
    // The whole text has to match, including the maximum in it, so rewording the warning in the
    // manager breaks this check.
    QCOMPARE(f.warnings.contains(
                 u"Received OMEMO device list of JID 'juliet@capulet.example' could not be stored "
                 "locally completely because the devices are more than the maximum of manageable "
                 "devices %1 - Use 'KorviOmemoManager::setMaximumDevicesPerJid()' to increase the "
                 "maximum"_s.arg(maximum)),
             capWarning);
}

// A slot of deviceRemoved may delete the manager while a list drops the devices beyond the
// maximum.
void tst_OmemoDeviceLists::deletionFromDeviceRemoved()
{
    Fixture f;
    f.manager->setMaximumDevicesPerJid(2);
    f.d->updateDevices(Juliet, listItem({{1, {}}, {2, {}}}));
    QPointer<KorviOmemoManager> manager(f.manager);
    int removed = 0;
    // The lambda refers only to locals of this test, which are still there after it has deleted
    // the manager that is emitting the signal.
    QObject::connect(f.manager, &KorviOmemoManager::deviceRemoved, f.manager, [&] {
        ++removed;
        // Removing an extension deletes it.
        f.client.removeExtension(f.manager);
    });
    // Two places are taken by devices 1 and 2, and the list names 3 and 4. Both old devices would
    // have to go, so there is a second removal that must not happen.
    f.d->updateDevices(Juliet, listItem({{3, {}}, {4, {}}}));
    QVERIFY(!manager);
    // A count of 1 shows that the loop stopped after the first signal. Going on would use a
    // private object that is already deleted.
    QCOMPARE(removed, 1);

    // And while stale devices are forgotten.
    Fixture g;
    KorviOmemoStorage::Device stale;
    // At 85 days the mark is old enough for the device to be forgotten. Two such devices are
    // needed, so that the loop would have a second one to go on to.
    stale.removalDate = QDateTime::currentDateTimeUtc().addDays(-85);
    g.d->devices[Juliet].insert(1, stale);
    g.d->devices[Juliet].insert(2, stale);
    QPointer<KorviOmemoManager> other(g.manager);
    removed = 0;
    QObject::connect(g.manager, &KorviOmemoManager::deviceRemoved, g.manager, [&] {
        ++removed;
        g.client.removeExtension(g.manager);
    });
    g.d->removeStaleDevices();
    QVERIFY(!other);
    QCOMPARE(removed, 1);
}

// A device missing from several lists keeps the date it was first found missing.
void tst_OmemoDeviceLists::removalDateIsNotMoved()
{
    Fixture f;
    f.d->updateDevices(Juliet, listItem({{1, {}}, {2, {}}}));
    f.d->updateDevices(Juliet, listItem({{1, {}}}));
    // A copy of the date set by the second list, where device 2 was missing for the first time.
    const auto first = f.d->devices.value(Juliet).value(2).removalDate;
    QVERIFY(!first.isNull());
    // More than a second passes, so a date that was set anew would differ even if only whole
    // seconds were kept.
    QTest::qWait(1100);
    f.d->updateDevices(Juliet, listItem({{1, {}}}));
    QCOMPARE(f.d->devices.value(Juliet).value(2).removalDate, first);
    // An irregular node marks only what is not marked yet.
    f.d->handleIrregularDeviceListItems(Juliet);
    QCOMPARE(f.d->devices.value(Juliet).value(2).removalDate, first);
    // Device 1 was still listed until now, so the irregular node gives it its first date. Both
    // devices stay in the table: marking does not remove them.
    QVERIFY(!f.d->devices.value(Juliet).value(1).removalDate.isNull());
    QCOMPARE(f.d->devices.value(Juliet).size(), 2);
}

void tst_OmemoDeviceLists::ownList_data()
{
    QTest::addColumn<Entries>("list");
    // True where the received list misrepresents the own device or names an ID twice, so that the
    // manager has to publish a corrected one.
    QTest::addColumn<bool>("republished");
    QTest::addColumn<QStringList>("others");

    QTest::newRow("own device and another")
        << Entries {{OwnDeviceId, u"Own"_s}, {2, u"Tablet"_s}} << false << QStringList {u"2"_s};
    QTest::newRow("own device missing")
        << Entries {{2, u"Tablet"_s}} << true << QStringList {u"2"_s};
    QTest::newRow("own device with another label")
        << Entries {{OwnDeviceId, u"Renamed"_s}, {2, {}}} << true << QStringList {u"2"_s};
    // The own entry is right here; the repeated ID 2 alone calls for the correction. The other
    // device is still held once.
    QTest::newRow("an ID twice") << Entries {{OwnDeviceId, u"Own"_s}, {2, {}}, {2, u"Again"_s}}
                                 << true << QStringList {u"2"_s};
}

// The own device is never merged; a list that does not show it as it is gets corrected.
void tst_OmemoDeviceLists::ownList()
{
    QFETCH(Entries, list);
    QFETCH(bool, republished);
    QFETCH(QStringList, others);

    Fixture f;
    f.d->updateDevices(Own, listItem(list));
    QStringList held;
    // keys() returns a list of its own, which the loop keeps alive. The temporary hash from
    // value() is gone by the time the loop body runs.
    for (const auto id : f.d->devices.value(Own).keys()) {
        held.append(QString::number(id));
    }
    QCOMPARE(held, others);
    QVERIFY(!f.d->devices.value(Own).contains(OwnDeviceId));
    // Not connected: the correction is attempted and fails.
    const auto correction
        = u"Own device list item could not be published in order to correct the PEP service's one"_s;
    // The wait gives the failing publication time to log its warning. Rows that expect no
    // correction meet the condition at once and do not wait.
    QVERIFY(KorviTest::waitUntil([&] { return f.warnings.contains(correction) || !republished; },
                                 5000));
    QCOMPARE(f.warnings.contains(correction), republished);
}

void tst_OmemoDeviceLists::events_data()
{
    QTest::addColumn<QString>("message");
    // The manager subscribed to the list.
    QTest::addColumn<bool>("followed");
    // The value that the event hook has to return: whether it took the event as its own.
    QTest::addColumn<bool>("claimed");
    QTest::addColumn<QStringList>("known");
    // Whether the event itself marks the previously known device 9. Rows that merge a list have
    // false here although 9 gets a date there too; events() works that case out from the "known"
    // column.
    QTest::addColumn<bool>("marked");

    const auto list = listItemXml(u"current"_s, u"<device id='1'/><device id='2'/>"_s);
    QTest::newRow("items of a contact") << eventMessage(Juliet, itemsEvent(list)) << true << true
                                        << QStringList {u"1"_s, u"2"_s} << false;
    // A single item is merged whatever its ID is.
    QTest::newRow("one item of another ID is taken")
        << eventMessage(Juliet, itemsEvent(listItemXml(u"other"_s, u"<device id='3'/>"_s))) << true
        << true << QStringList {u"3"_s} << false;
    // With two items and none called "current" there is no telling which list holds, so neither is
    // merged and the known device is marked.
    QTest::newRow("several items without current")
        << eventMessage(Juliet,
                        itemsEvent(listItemXml(u"a"_s, u"<device id='3'/>"_s)
                                   + listItemXml(u"b"_s, u"<device id='4'/>"_s)))
        << true << true << QStringList {u"9"_s} << true;
    // The event is claimed but says nothing about the list, so the known device keeps its state.
    QTest::newRow("items event without items")
        << eventMessage(Juliet, itemsEvent({})) << true << true << QStringList {u"9"_s} << false;
    QTest::newRow("retraction") << eventMessage(Juliet, itemsEvent(u"<retract id='current'/>"_s))
                                << true << true << QStringList {u"9"_s} << true;
    QTest::newRow("deletion") << eventMessage(Juliet,
                                              u"<delete node='urn:xmpp:omemo:2:devices'/>"_s)
                              << true << true << QStringList {u"9"_s} << true;
    QTest::newRow("purge") << eventMessage(Juliet, u"<purge node='urn:xmpp:omemo:2:devices'/>"_s)
                           << true << true << QStringList {u"9"_s} << true;
    // The payload is the same device list, but the node decides: the event is not claimed and
    // nothing is merged.
    QTest::newRow("bundles node") << eventMessage(Juliet,
                                                  itemsEvent(list, u"urn:xmpp:omemo:2:bundles"_s))
                                  << true << false << QStringList {u"9"_s} << false;
    // Only the sender differs from the first row. The resource in the JID is enough to have the
    // event turned down.
    QTest::newRow("from a full JID") << eventMessage(Juliet + u"/balcony"_s, itemsEvent(list))
                                     << true << false << QStringList {u"9"_s} << false;
    QTest::newRow("payload of the older OMEMO")
        << eventMessage(Juliet,
                        itemsEvent(u"<item id='current'><list "
                                   "xmlns='eu.siacs.conversations.axolotl'/></item>"_s))
        << true << false << QStringList {u"9"_s} << false;
    // Taken and ignored: whatever JID sends it, it neither fills the table nor marks devices.
    QTest::newRow("items of a list not followed")
        << eventMessage(Juliet, itemsEvent(list)) << false << true << QStringList {u"9"_s} << false;
    QTest::newRow("deletion of a list not followed")
        << eventMessage(Juliet, u"<delete node='urn:xmpp:omemo:2:devices'/>"_s) << false << true
        << QStringList {u"9"_s} << false;
}

// The event hook, as the PubSub manager calls it (the service is the message's "from").
void tst_OmemoDeviceLists::events()
{
    QFETCH(QString, message);
    QFETCH(bool, followed);
    QFETCH(bool, claimed);
    QFETCH(QStringList, known);
    QFETCH(bool, marked);

    Fixture f;
    // No list in the rows names device 9, so a merged list shows itself by marking it, and an
    // ignored event by leaving it as it was.
    f.d->devices[Juliet].insert(9, device({}));
    if (followed) {
        f.d->manuallySubscribedJids.append(Juliet);
    }
    const auto element = KorviTest::xmlToDom(message);
    const auto service = element.attribute(u"from"_s);
    // The first child is the event element and its first child is items, delete or purge. Each of
    // these carries the node attribute.
    const auto node = element.firstChildElement().firstChildElement().attribute(u"node"_s);
    QCOMPARE(f.manager->handlePubSubEvent(element, service, node), claimed);

    QStringList held;
    for (auto it = f.d->devices.value(Juliet).cbegin(); it != f.d->devices.value(Juliet).cend();
         ++it) {
        // Device 9 is left out when it has a removal date that the row does not announce. For the
        // first row this leaves 1 and 2. In a row that expects only 9, an unwanted mark leaves the
        // list empty and the comparison fails.
        if (it.key() != 9 || it->removalDate.isNull() || marked) {
            held.append(QString::number(it.key()));
        }
    }
    held.sort();
    if (known != QStringList {u"9"_s}) {
        // A merged list marks the device it does not name.
        QVERIFY(!f.d->devices.value(Juliet).value(9).removalDate.isNull());
        held.removeAll(u"9"_s);
    }
    QCOMPARE(held, known);
    // Device 9 has a date in just two cases: the event marked it, or a list was merged that does
    // not name it.
    QCOMPARE(!f.d->devices.value(Juliet).value(9).removalDate.isNull(),
             marked || known != QStringList {u"9"_s});
    // A sender with a resource must not get an entry of its own in the table.
    QVERIFY(!f.d->devices.contains(Juliet + u"/balcony"_s));
}

void tst_OmemoDeviceLists::devicesView()
{
    Fixture f;
    QVERIFY(KorviTest::resultOf(f.manager->devices()).value->value().isEmpty());
    KorviOmemoStorage::Device withKey = device(u"Phone"_s);
    withKey.keyId = "phone-key"_ba;
    KorviOmemoStorage::Device unknownKey = device(u"Laptop"_s);
    unknownKey.keyId = "laptop-key"_ba;
    // The three devices cover a key with a trust level, a key the trust storage does not know, and
    // no key at all.
    f.d->devices[Juliet] = {{1, withKey}, {2, unknownKey}, {3, device({})}};
    // A device with a removal date still belongs to the view, and so do the account's own other
    // devices.
    f.d->devices[Own] = {{4, device(u"Tablet"_s, QDateTime::currentDateTimeUtc())}};
    QMultiHash<QString, QByteArray> trusted;
    trusted.insert(Juliet, "phone-key"_ba);
    f.trustStorage.setTrustLevel(u"urn:xmpp:omemo:2"_s, trusted, Korvi::TrustLevel::Authenticated);

    const auto all = KorviTest::resultOf(f.manager->devices()).value->value();
    QCOMPARE(all.size(), 4);
    QStringList seen;
    for (const auto &device : all) {
        seen.append(device.jid() + u'|' + device.label() + u'|'
                    + QString::fromLatin1(device.keyId()) + u'|'
                    + QString::number(int(device.trustLevel())));
    }
    seen.sort();
    // The number at the end is the trust level: 32 for the key set to Authenticated above, and 1
    // both for the unknown key and for no key. The device without a label sorts after Phone
    // because '|' follows the letters.
    QCOMPARE(
        seen,
        (QStringList {u"juliet@capulet.example|Laptop|laptop-key|1"_s,
                      u"juliet@capulet.example|Phone|phone-key|32"_s,
                      u"juliet@capulet.example|||1"_s, u"romeo@montague.example|Tablet||1"_s}));
    // A JID without devices gives an empty result, not an error.
    QVERIFY(KorviTest::resultOf(f.manager->devices({u"nobody@example.org"_s}))
                .value->value()
                .isEmpty());
    const auto juliets = KorviTest::resultOf(f.manager->devices({Juliet})).value->value();
    QCOMPARE(juliets.size(), 3);
}

// The tests need no GUI, so this main function creates only a QCoreApplication. The .moc file
// below is included because the class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(tst_OmemoDeviceLists)
#include "tst_omemodevicelists.moc"
