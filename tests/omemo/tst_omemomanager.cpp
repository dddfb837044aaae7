// SPDX-License-Identifier: LGPL-2.1-or-later
// The OMEMO manager as a client extension: registration with the managers it needs, its answers
// before the own device exists, its settings and its reaction to trust changes.
#include "korviclient.h"
#include "korvimessage.h"
#include "korviomemoiq.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemomemorystorage.h"
#include "korvipubsubmanager.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitrustmanager.h"
#include "korvitrustmemorystorage.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

using ModifiedKeys = QHash<QString, QMultiHash<QString, QByteArray>>;
using Devices = QHash<QString, QHash<uint32_t, KorviOmemoStorage::Device>>;

namespace {

// The test starts its own binary with this argument and main() compares it with argv[1], so both
// sides must use the same constant.
constexpr auto DeathOption = "--register-without-pubsub";

// Registers and unregisters without deleting the manager, as moving it between clients does.
class MovableManager : public KorviOmemoManager
{
public:
    using KorviOmemoManager::KorviOmemoManager;
    using KorviOmemoManager::setClient;
};

// The storages come before the client and the managers because the managers take their addresses
// while the members are initialized. Members are destroyed in reverse order, so both storages are
// still there while the client is torn down.
struct Fixture
{
    // The order is part of the test setup: the OMEMO manager goes last, since adding it to a
    // client without the PubSub manager ends the program. The member initializers have already
    // run, so the three pointers are valid here.
    Fixture()
    {
        client.addExtension(trustManager);
        client.addExtension(new KorviPubSubManager);
        client.addExtension(manager);
    }

    KorviTrustMemoryStorage trustStorage;
    KorviOmemoMemoryStorage omemoStorage;
    KorviClient client {KorviClient::NoManagers};
    KorviTrustManager *trustManager = new KorviTrustManager(&trustStorage);
    MovableManager *manager = new MovableManager(&omemoStorage);
    // Gives the tests direct access to the internal state, to fill the device map without any
    // network traffic and to read the initialization flag. It must stay below the manager it is
    // taken from.
    KorviOmemoManagerPrivate *d = KorviOmemoManagerPrivate::get(manager);
};

// The label, session and the rest keep their defaults, because the trust tests tell devices apart
// by JID, device ID and key ID alone.
KorviOmemoStorage::Device deviceWithKey(const QByteArray &keyId)
{
    KorviOmemoStorage::Device device;
    device.keyId = keyId;
    return device;
}

QString errorText(const KorviError &error)
{
    return error.description;
}

} // namespace

// The alias is needed here: the commas in the full template type would be split into several macro
// arguments. QTest uses the registration to carry the type in a data column.
Q_DECLARE_METATYPE(ModifiedKeys)

class tst_OmemoManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void registrationWithoutPubSubManagerStops();
    void reregistrationConnectsOnce();
    // QTest pairs this slot with trustChanges() by the "_data" suffix and runs the test once for
    // each row. Renaming only one of the two breaks the link.
    void trustChanges_data();
    void trustChanges();
    void trustForwards();
    void freshManager();
    void settingsClampNegativeMaximums();
    void isEncrypted_data();
    void isEncrypted();
    void beforeStartUp();
};

// The manager stops the program when the PubSub manager is missing, even with a trust manager:
// this runs in a child process, the test binary itself with the death option.
void tst_OmemoManager::registrationWithoutPubSubManagerStops()
{
    // The fatal message ends the whole process, so it can't be checked from within the test run
    // itself.
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(DeathOption)});
    QVERIFY(child.waitForFinished(60'000));
    // If registration went through, the child would reach "return 0" in main() and exit normally,
    // which fails here.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    // A crash alone proves little, as the child could die for another reason. The text ties it to
    // the missing manager.
    QVERIFY2(child.readAllStandardError().contains(
                 "KorviPubSubManager is not available, it must be added to the client before "
                 "adding KorviOmemoManager"),
             "the fatal message names the PubSub manager");
}

void tst_OmemoManager::reregistrationConnectsOnce()
{
    Fixture f;
    // The spy is in place before the manager is moved, so it counts each emission from here on.
    // With the fixture's own registration, the manager is registered three times and unregistered
    // twice.
    QSignalSpy changed(f.manager, &KorviOmemoManager::trustLevelsChanged);
    // Taken off the client and added again, twice.
    for (int i = 0; i < 2; ++i) {
        // Unregistering has to undo the connections to the trust manager. If they were left
        // behind, the one change below would arrive three times instead of once.
        f.manager->setClient(nullptr);
        f.manager->setClient(&f.client);
    }
    QMultiHash<QString, QByteArray> keys;
    keys.insert(u"juliet@capulet.example"_s, "key"_ba);
    // The change is made on the trust manager, not on the OMEMO manager, so the signal can only
    // arrive through the connection between them.
    QVERIFY(f.trustManager
                ->setTrustLevel(u"urn:xmpp:omemo:2"_s, keys, Korvi::TrustLevel::ManuallyTrusted)
                .await_ready());
    QCOMPARE(changed.size(), 1);
    // The first call takes the first emission, the second its first argument. The extra
    // parentheses keep the comma of the template arguments from splitting the macro call.
    QCOMPARE((changed.first().first().value<QMultiHash<QString, QByteArray>>()), keys);

    // While unregistered, changes are not followed.
    f.manager->setClient(nullptr);
    // The level differs from the one set before, so this is a real change and not a repeated
    // value. The count staying at 1 therefore shows that the connection is gone.
    f.trustManager->setTrustLevel(u"urn:xmpp:omemo:2"_s, keys, Korvi::TrustLevel::Authenticated);
    QCOMPARE(changed.size(), 1);
}

// Each row gives the trust manager's signal argument, whether the OMEMO manager passes it on, and
// the devices reported as changed, written as "JID/device ID" in sorted order.
void tst_OmemoManager::trustChanges_data()
{
    QTest::addColumn<ModifiedKeys>("modifiedKeys");
    QTest::addColumn<bool>("trustSignal");
    QTest::addColumn<QStringList>("changedDevices");

    const auto omemo = u"urn:xmpp:omemo:2"_s;
    // These two keys match device 2 of Juliet and device 7 of Romeo in the map that trustChanges()
    // sets up.
    QMultiHash<QString, QByteArray> knownKeys;
    knownKeys.insert(u"juliet@capulet.example"_s, "juliet-laptop"_ba);
    knownKeys.insert(u"romeo@montague.example"_s, "romeo-phone"_ba);
    QMultiHash<QString, QByteArray> unknownKeys;
    unknownKeys.insert(u"juliet@capulet.example"_s, "unknown"_ba);
    // The key ID exists, but under Juliet's JID and not the nurse's. A lookup by key ID alone
    // would wrongly report Juliet's device 2.
    unknownKeys.insert(u"nurse@capulet.example"_s, "juliet-laptop"_ba);

    // The keys are those of known devices, so only the encryption namespace can keep them from
    // being reported.
    QTest::newRow("other encryptions only")
        << ModifiedKeys {{u"eu.siacs.conversations.axolotl"_s, knownKeys}} << false
        << QStringList();
    // An entry for the namespace is present but holds no keys, which must count as no change.
    QTest::newRow("empty OMEMO entry") << ModifiedKeys {{omemo, {}}} << false << QStringList();
    QTest::newRow("nothing at all") << ModifiedKeys() << false << QStringList();
    // The trust signal is still expected, as it reports changed keys whether or not a device with
    // them is known.
    QTest::newRow("keys no known device has")
        << ModifiedKeys {{omemo, unknownKeys}} << true << QStringList();
    // The entry of the other encryption travels in the same emission and must neither reach the
    // forwarded signal nor add devices.
    QTest::newRow("keys of known devices")
        << ModifiedKeys {{omemo, knownKeys}, {u"urn:example:other"_s, unknownKeys}} << true
        << QStringList {u"juliet@capulet.example/2"_s, u"romeo@montague.example/7"_s};
}

void tst_OmemoManager::trustChanges()
{
    QFETCH(ModifiedKeys, modifiedKeys);
    QFETCH(bool, trustSignal);
    QFETCH(QStringList, changedDevices);

    Fixture f;
    // Device 3 has no key ID, as a device may be known before its key is. It must not be matched
    // by any of the rows.
    f.d->devices = Devices {
        {u"juliet@capulet.example"_s,
         {{1, deviceWithKey("juliet-phone"_ba)},
          {2, deviceWithKey("juliet-laptop"_ba)},
          {3, deviceWithKey({})}}},
        {u"romeo@montague.example"_s, {{7, deviceWithKey("romeo-phone"_ba)}}},
    };
    QSignalSpy trustChanged(f.manager, &KorviOmemoManager::trustLevelsChanged);
    QSignalSpy deviceChanged(f.manager, &KorviOmemoManager::deviceChanged);

    // Emitting the signal directly leaves the trust storage untouched, so only the reaction to it
    // is tested. The checks follow without an event loop, so they rely on the slots running during
    // the emission.
    Q_EMIT f.trustManager->trustLevelsChanged(modifiedKeys);

    QCOMPARE(trustChanged.size(), trustSignal ? 1 : 0);
    if (trustSignal) {
        // Only the part for OMEMO is forwarded, without the outer map from encryption to keys.
        QCOMPARE((trustChanged.first().first().value<QMultiHash<QString, QByteArray>>()),
                 modifiedKeys.value(u"urn:xmpp:omemo:2"_s));
    }
    // The devices sit in hashes, whose iteration order isn't fixed. Sorting the collected strings
    // makes the comparison independent of it.
    QStringList devices;
    for (const auto &arguments : std::as_const(deviceChanged)) {
        devices.append(arguments.at(0).toString() + u'/'
                       + QString::number(arguments.at(1).value<uint32_t>()));
    }
    devices.sort();
    QCOMPARE(devices, changedDevices);
}

// The trust operations go to the trust manager under "urn:xmpp:omemo:2" and nowhere else.
void tst_OmemoManager::trustForwards()
{
    Fixture f;
    const auto owner = u"juliet@capulet.example"_s;
    QMultiHash<QString, QByteArray> keys;
    keys.insert(owner, "key"_ba);
    // Written to the storage directly under the OMEMO namespace, so ownKey() returns it only if
    // the manager asks for that same namespace.
    f.trustStorage.setOwnKey(u"urn:xmpp:omemo:2"_s, "own"_ba);
    // The same owner and key get a level under another encryption. It must not show up in any of
    // the answers below.
    f.trustStorage.setTrustLevel(u"urn:example:other"_s, keys, Korvi::TrustLevel::Authenticated);

    QCOMPARE(*KorviTest::resultOf(f.manager->ownKey()), "own"_ba);
    // The memory storage finishes at once: the tasks need not be awaited.
    f.manager->setSecurityPolicy(Korvi::TrustSecurityPolicy::AuthenticatedOnlyAfterFirst);
    // The policy is read from the storage first, to prove the namespace it was stored under, and
    // then through the manager, to prove the way back.
    QCOMPARE(*KorviTest::resultOf(f.trustStorage.securityPolicy(u"urn:xmpp:omemo:2"_s)),
             Korvi::TrustSecurityPolicy::AuthenticatedOnlyAfterFirst);
    QCOMPARE(*KorviTest::resultOf(f.manager->securityPolicy()),
             Korvi::TrustSecurityPolicy::AuthenticatedOnlyAfterFirst);

    // Undecided, although the same key is authenticated for the other encryption.
    QCOMPARE(*KorviTest::resultOf(f.manager->trustLevel(owner, "key"_ba)),
             Korvi::TrustLevel::Undecided);
    QSignalSpy changed(f.manager, &KorviOmemoManager::trustLevelsChanged);
    f.manager->setTrustLevel(keys, Korvi::TrustLevel::ManuallyDistrusted);
    // The manager's own change comes back as its signal, just like a change made on the trust
    // manager.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(*KorviTest::resultOf(f.manager->trustLevel(owner, "key"_ba)),
             Korvi::TrustLevel::ManuallyDistrusted);

    // This overload groups by level, then by owner. A size of 1 means that the other encryption's
    // authenticated key isn't included.
    const auto byLevel
        = *KorviTest::resultOf(f.manager->keys(Korvi::TrustLevel::ManuallyDistrusted));
    QCOMPARE(byLevel.size(), 1);
    QCOMPARE(byLevel.value(Korvi::TrustLevel::ManuallyDistrusted).value(owner), "key"_ba);
    // This overload groups by owner, then maps each key to its level.
    const auto byOwner = *KorviTest::resultOf(f.manager->keys({owner}));
    QCOMPARE(
        byOwner.value(owner),
        (QHash<QByteArray, Korvi::TrustLevel> {{"key"_ba, Korvi::TrustLevel::ManuallyDistrusted}}));
}

void tst_OmemoManager::freshManager()
{
    Fixture f;
    // The flag is already set once the manager is registered. It says nothing about an own device:
    // in the same state beforeStartUp() still gets its errors.
    QVERIFY(f.d->isInitialized);
    // The "+notify" suffix announces interest in a PubSub node, so that the server sends
    // notifications when a contact's device list changes.
    QCOMPARE(f.manager->discoveryFeatures(), QList<QString> {u"urn:xmpp:omemo:2:devices+notify"_s});
    QCOMPARE(f.manager->ownDevice().label(), u"Korvi"_s);
    QVERIFY(f.manager->ownDevice().keyId().isEmpty());
    QCOMPARE(f.manager->maximumDevicesPerJid(), 200);
    QCOMPARE(f.manager->maximumDevicesPerStanza(), 1000);
    // The default flags are compared as a plain number, so a change to the set or to the values of
    // the enumerators is noticed here.
    QCOMPARE(int(f.manager->acceptedSessionBuildingTrustLevels()), 56);
    QVERIFY(!f.manager->isNewDeviceAutoSessionBuildingEnabled());
    // MovableManager has no Q_OBJECT macro, so its meta object is that of the base class.
    QCOMPARE(QString::fromLatin1(f.manager->metaObject()->className()), u"KorviOmemoManager"_s);
    QCOMPARE(f.client.findExtension<KorviOmemoManager>(), f.manager);

    f.manager->setAcceptedSessionBuildingTrustLevels(Korvi::TrustLevel::Authenticated);
    f.manager->setNewDeviceAutoSessionBuildingEnabled(true);
    // The new value replaces the default set instead of being added to it.
    QCOMPARE(f.manager->acceptedSessionBuildingTrustLevels(),
             Korvi::TrustLevels(Korvi::TrustLevel::Authenticated));
    QVERIFY(f.manager->isNewDeviceAutoSessionBuildingEnabled());
}

void tst_OmemoManager::settingsClampNegativeMaximums()
{
    Fixture f;
    // Negative values become 0 instead of being refused or kept: -5 and -1 both read back as 0.
    // Zero itself and positive values are stored unchanged.
    f.manager->setMaximumDevicesPerJid(-5);
    f.manager->setMaximumDevicesPerStanza(-1);
    QCOMPARE(f.manager->maximumDevicesPerJid(), 0);
    QCOMPARE(f.manager->maximumDevicesPerStanza(), 0);
    f.manager->setMaximumDevicesPerJid(0);
    f.manager->setMaximumDevicesPerStanza(12);
    QCOMPARE(f.manager->maximumDevicesPerJid(), 0);
    QCOMPARE(f.manager->maximumDevicesPerStanza(), 12);
}

void tst_OmemoManager::isEncrypted_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("encrypted");

    QTest::newRow("OMEMO 2 child")
        << u"<message><body>b</body><encrypted xmlns='urn:xmpp:omemo:2'><header sid='1'/>"
           "</encrypted></message>"_s
        << true;
    QTest::newRow("older OMEMO") << u"<message><encrypted xmlns='eu.siacs.conversations.axolotl'/>"
                                    "</message>"_s
                                 << false;
    // Only a direct child of the message counts, so a search through all descendants would fail
    // this row.
    QTest::newRow("nested deeper")
        << u"<message><x><encrypted xmlns='urn:xmpp:omemo:2'/></x></message>"_s << false;
    QTest::newRow("plain") << u"<message><body>b</body></message>"_s << false;
}

void tst_OmemoManager::isEncrypted()
{
    QFETCH(QString, xml);
    QFETCH(bool, encrypted);

    Fixture f;
    const auto element = KorviTest::xmlToDom(xml);
    // The same XML is checked twice, as a DOM element and as a parsed message. The two overloads
    // have to agree for each row.
    QCOMPARE(f.manager->isEncrypted(element), encrypted);
    KorviMessage message;
    message.parse(element);
    QCOMPARE(f.manager->isEncrypted(message), encrypted);
}

// Before the own device is loaded or set up, nothing is decrypted or encrypted.
void tst_OmemoManager::beforeStartUp()
{
    Fixture f;
    QSignalSpy logged(f.manager, &KorviOmemoManager::logMessage);
    const auto iq = KorviTest::xmlToDom(
        u"<iq type='set' id='1' from='juliet@capulet.example/balcony'>"
        "<encrypted xmlns='urn:xmpp:omemo:2'><header sid='1'/></encrypted></iq>"_s);
    QVERIFY(!f.manager->handleStanza(iq));
    // Exactly one entry: the calls below must not add to it, which the second size check confirms.
    QCOMPARE(logged.size(), 1);
    QCOMPARE(logged.first().at(1).toString(),
             u"Couldn't decrypt incoming IQ because the manager isn't initialized yet."_s);
    // Neither messages nor IQs that are no OMEMO IQs are looked at.
    QVERIFY(!f.manager->handleStanza(
        KorviTest::xmlToDom(u"<message><encrypted xmlns='urn:xmpp:omemo:2'/></message>"_s)));
    // The OMEMO element is only the second child here, behind the query, so this doesn't count as
    // an OMEMO IQ and causes no log entry.
    QVERIFY(!f.manager->handleStanza(
        KorviTest::xmlToDom(u"<iq type='set' id='2'><query xmlns='jabber:iq:version'/>"
                            "<encrypted xmlns='urn:xmpp:omemo:2'/></iq>"_s)));
    QCOMPARE(logged.size(), 1);

    KorviMessage message;
    message.parse(KorviTest::xmlToDom(
        u"<message><encrypted xmlns='urn:xmpp:omemo:2'><header sid='1'/></encrypted></message>"_s));
    QVERIFY(!f.manager->handleMessage(message));

    // An empty message without any parameters is enough, since the missing own device is what gets
    // reported.
    const auto encrypted = KorviTest::resultOf(f.manager->encryptMessage(KorviMessage(), {}));
    QCOMPARE(errorText(std::get<KorviError>(*encrypted)),
             u"OMEMO manager must be initialized before encrypting: load() or setUp() the own device first"_s);
    // Besides the text, the error carries a typed value that callers can test without comparing
    // strings.
    QCOMPARE(std::get<KorviError>(*encrypted).value<Korvi::SendError>(),
             Korvi::SendError::EncryptionError);
    const auto encryptedIq = KorviTest::resultOf(f.manager->encryptIq(KorviIq(), {}));
    QCOMPARE(errorText(std::get<KorviError>(*encryptedIq)),
             u"OMEMO manager must be initialized before encrypting: load() or setUp() the own device first"_s);
    // Even a plain message gets the error.
    const auto decrypted = *KorviTest::resultOf(f.manager->decryptMessage(KorviMessage()));
    QCOMPARE(errorText(std::get<KorviError>(decrypted)),
             u"OMEMO manager must be initialized before decrypting: load() or setUp() the own device first"_s);
    const auto decryptedIq = *KorviTest::resultOf(f.manager->decryptIq(iq));
    QCOMPARE(errorText(std::get<KorviError>(decryptedIq)),
             u"OMEMO manager must be initialized before decrypting: load() or setUp() the own device first"_s);
    QCOMPARE(std::get<KorviError>(decryptedIq).value<Korvi::SendError>(),
             Korvi::SendError::EncryptionError);
}

int main(int argc, char *argv[])
{
    // Checked before QTest sees the arguments, because this option belongs to the test binary and
    // not to the framework.
    if (argc > 1 && qstrcmp(argv[1], DeathOption) == 0) {
        QCoreApplication app(argc, argv);
        KorviTrustMemoryStorage trustStorage;
        KorviOmemoMemoryStorage omemoStorage;
        KorviClient client(KorviClient::NoManagers);
        client.addExtension(new KorviTrustManager(&trustStorage));
        // With the trust manager present and the PubSub manager absent, the program is expected to
        // end inside this call. The return below is reached only if it doesn't.
        client.addExtension(new KorviOmemoManager(&omemoStorage));
        return 0;
    }
    QCoreApplication app(argc, argv);
    tst_OmemoManager test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_omemomanager.moc"
