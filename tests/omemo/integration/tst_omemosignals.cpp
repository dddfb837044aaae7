// SPDX-License-Identifier: LGPL-2.1-or-later
// An application deletes the OMEMO manager, or the whole client, from any of the manager's
// signals: nothing of either is touched afterwards (run under ASan).
#include "omemofixtures.h"

#include "korvisignaldeleter.h"

#include <QTest>

#include <functional>

namespace {

using Scenario = std::function<void(DecryptionFixture &)>;

// The id and label pairs become the entries of one list, in the order given. The `{}` labels in
// the callers arrive here as null strings.
KorviOmemoDeviceListItem listOf(const QList<std::pair<uint32_t, QString>> &devices)
{
    KorviOmemoDeviceList list;
    for (const auto &[id, label] : devices) {
        KorviOmemoDeviceElement element;
        element.setId(id);
        element.setLabel(label);
        list.append(element);
    }
    KorviOmemoDeviceListItem item;
    item.setId(u"current"_s);
    item.setDeviceList(list);
    return item;
}

// Wraps the serialised item in a pubsub event as if the contact's bare JID had sent it. All three
// values go into one `arg()` call, which fills the markers in a single pass, so a `%1` inside the
// XML would not be taken for a marker.
QString eventOf(const QString &jid, const KorviOmemoDeviceListItem &item)
{
    QString xml;
    QXmlStreamWriter writer(&xml);
    item.toXml(&writer);
    return u"<message xmlns='jabber:client' from='%1' to='%2/korvi'><event "
           "xmlns='http://jabber.org/protocol/pubsub#event'><items "
           "node='urn:xmpp:omemo:2:devices'>%3</items></event></message>"_s.arg(jid, OwnJid, xml);
}

// Two devices of Juliet whose keys the manager knows.
void twoKnownDevices(DecryptionFixture &f)
{
    for (const uint32_t id : {1, 2}) {
        KorviOmemoStorage::Device device;
        // Id 1 gives 32 bytes of '1' and id 2 gives 32 bytes of '2'. The setTrustLevel scenario
        // names the same keys, so both places must change together.
        device.keyId = QByteArray(32, char('0' + id));
        f.d->devices[Juliet].insert(id, device);
    }
}

} // namespace

// Lets a scenario be stored in a test data column and fetched again. The macro specialises a
// template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Scenario)

class tst_OmemoSignals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs this slot with the test by its `_data` suffix and calls it first to fill the
    // table.
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();
};

void tst_OmemoSignals::deletedFromItsSignals_data()
{
    QTest::addColumn<QString>("signal");
    QTest::addColumn<bool>("client");
    QTest::addColumn<Scenario>("scenario");

    // In each scenario the call expected to raise the signal comes last, because the manager or
    // the client may already be gone when it returns. Anything added after that call must not
    // touch the fixture.
    const auto setTrustLevel = Scenario([](DecryptionFixture &f) {
        twoKnownDevices(f);
        f.manager->setTrustLevel({{Juliet, QByteArray(32, '1')}, {Juliet, QByteArray(32, '2')}},
                                 Korvi::TrustLevel::ManuallyTrusted);
    });
    const auto firstMessageReceived = Scenario([](DecryptionFixture &f) {
        auto &device = f.contact(7);
        f.deliver(f.seal(device, Sealed {}));
    });
    const auto firstMessageSent = Scenario([](DecryptionFixture &f) {
        f.addDevice(Juliet, 7);
        f.addDevice(Juliet, 8);
        KorviMessage message;
        message.setTo(Juliet);
        message.setBody(u"Hallo"_s);
        f.client.sendSensitive(std::move(message));
    });
    const auto missingSessions = Scenario([](DecryptionFixture &f) {
        f.addDevice(Juliet, 7);
        f.addDevice(Juliet, 8);
        f.manager->buildMissingSessions({Juliet});
    });
    const auto newDevicesListed = Scenario([](DecryptionFixture &f) {
        f.d->manuallySubscribedJids.append(Juliet);
        f.deliver(eventOf(Juliet, listOf({{1, {}}, {2, {}}})).toUtf8());
    });
    // The devices are known under the same ids but without labels, so the event brings "Phone" and
    // "Tablet" as changes to existing devices, not as new ones.
    const auto labelsChanged = Scenario([](DecryptionFixture &f) {
        twoKnownDevices(f);
        f.d->manuallySubscribedJids.append(Juliet);
        f.deliver(eventOf(Juliet, listOf({{1, u"Phone"_s}, {2, u"Tablet"_s}})).toUtf8());
    });
    // Devices that left the list beyond the bound are forgotten, the oldest first.
    const auto leftDevicesForgotten = Scenario([](DecryptionFixture &f) {
        for (const uint32_t id : {1, 2}) {
            KorviOmemoStorage::Device device;
            // Device 1 left one day ago and device 2 two days ago, so 2 is the older. The cast
            // comes before the minus sign because negating the unsigned id would wrap: 1 would
            // become 4294967295 days ahead.
            device.removalDate = QDateTime::currentDateTimeUtc().addDays(-int(id));
            f.d->devices[Juliet].insert(id, device);
        }
        f.d->manuallySubscribedJids.append(Juliet);
        // The bound is lowered before the event comes in. Devices 3 and 4 from the list already
        // make up the two allowed, with 1 and 2 on top of them.
        f.manager->setMaximumDevicesPerJid(2);
        f.deliver(eventOf(Juliet, listOf({{3, {}}, {4, {}}})).toUtf8());
    });
    const auto contactRemoved = Scenario([](DecryptionFixture &f) {
        twoKnownDevices(f);
        f.manager->removeContactDevices(Juliet);
    });
    const auto reset = Scenario([](DecryptionFixture &f) { f.manager->resetAll(); });

    // Every pair of signal and scenario is run twice, giving names such as "deviceAdded, a device
    // list, client deleted".
    for (const bool client : {false, true}) {
        const auto deleted = client ? u", client deleted"_s : u", manager deleted"_s;
        const auto row = [&](const QString &name) { return (name + deleted).toUtf8(); };
        // The values must follow the order of the columns: signal, client, scenario. The temporary
        // byte array behind `constData()` lives until the end of the statement.
        QTest::newRow(row(u"trustLevelsChanged, setTrustLevel"_s).constData())
            << u"trustLevelsChanged"_s << client << setTrustLevel;
        QTest::newRow(row(u"deviceChanged, setTrustLevel"_s).constData())
            << u"deviceChanged"_s << client << setTrustLevel;
        QTest::newRow(row(u"trustLevelsChanged, a new contact's first message"_s).constData())
            << u"trustLevelsChanged"_s << client << firstMessageReceived;
        QTest::newRow(row(u"deviceChanged, a new contact's first message"_s).constData())
            << u"deviceChanged"_s << client << firstMessageReceived;
        QTest::newRow(row(u"trustLevelsChanged, the first message sent to one"_s).constData())
            << u"trustLevelsChanged"_s << client << firstMessageSent;
        QTest::newRow(row(u"deviceChanged, the first message sent to one"_s).constData())
            << u"deviceChanged"_s << client << firstMessageSent;
        QTest::newRow(row(u"deviceChanged, missing sessions built"_s).constData())
            << u"deviceChanged"_s << client << missingSessions;
        QTest::newRow(row(u"deviceChanged, labels in a device list"_s).constData())
            << u"deviceChanged"_s << client << labelsChanged;
        QTest::newRow(row(u"deviceAdded, a device list"_s).constData())
            << u"deviceAdded"_s << client << newDevicesListed;
        QTest::newRow(row(u"deviceRemoved, a device list beyond the bound"_s).constData())
            << u"deviceRemoved"_s << client << leftDevicesForgotten;
        QTest::newRow(row(u"devicesRemoved, removeContactDevices"_s).constData())
            << u"devicesRemoved"_s << client << contactRemoved;
        QTest::newRow(row(u"allDevicesRemoved, resetAll"_s).constData())
            << u"allDevicesRemoved"_s << client << reset;
    }
}

void tst_OmemoSignals::deletedFromItsSignals()
{
    QFETCH(QString, signal);
    QFETCH(bool, client);
    QFETCH(Scenario, scenario);

    DecryptionFixture f;
    QVERIFY(f.start());
    // Becomes null by itself when the manager is destroyed, which is how the wait below notices
    // the deletion.
    QPointer<KorviOmemoManager> manager = f.manager;
    KorviTest::SignalDeleter deleter;
    // The lambda refers to locals of this function, so the deleter is declared after them and
    // destroyed before them.
    deleter.deletion = [&] {
        if (client) {
            // The manager has to go with its client, since the wait below is for the manager in
            // both cases.
            delete f.ownedClient.data();
        } else {
            // As an application that gives up OMEMO does.
            f.client.setEncryptionExtension(nullptr);
            f.client.removeExtension(manager.data());
        }
    };
    // Connected after `start()` and before the scenario, so signals raised during the start do not
    // trigger the deletion.
    QVERIFY(deleter.connectTo(f.manager, signal));
    scenario(f);
    // The signal may come during the scenario or only later from the event loop, so the test
    // waits. On a timeout the collected warnings are printed.
    QVERIFY2(KorviTest::waitUntil([&] { return !manager; }, TimeoutMs),
             qPrintable(f.warnings.join(u'\n')));
    QVERIFY(deleter.deleted);
    // Deleting only the manager must leave the client alive.
    QCOMPARE(bool(f.ownedClient), !client);
    // What was on its way finds nothing of what was deleted.
    QTest::qWait(200);
}

// The waits need an event loop but no GUI, so a core application is enough.
QTEST_GUILESS_MAIN(tst_OmemoSignals)
#include "tst_omemosignals.moc"
