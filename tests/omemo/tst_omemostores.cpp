// SPDX-License-Identifier: LGPL-2.1-or-later
// The stores through which libomemo-c reaches the own keys and the sessions, driven by
// libomemo-c itself: a test device builds a session with the manager's own device and sends it
// a key exchange, which libomemo-c decrypts on the manager's store context.
#include "korviclient.h"
#include "korvifreedbytes.h"
#include "korviomemoconstants_p.h"
#include "korviomemolibholder_p.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemomemorystorage.h"
#include "korviomemostores_p.h"
#include "korviomemotestdevice.h"
#include "korvipubsubmanager.h"
#include "korvitesttask.h"
#include "korvitrustmanager.h"
#include "korvitrustmemorystorage.h"

#include <protocol.h>
#include <session_cipher.h>

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Omemo::Private;

namespace {

const auto OwnJid = u"alice@example.org"_s;
const auto ContactJid = u"bob@example.org"_s;

// A storage that records the writes it gets, on top of the memory storage.
class RecordingStorage : public KorviOmemoMemoryStorage
{
public:
    KorviTask<void> addPreKeyPairs(const QHash<uint32_t, QByteArray> &pairs) override
    {
        writes.append(u"addPreKeyPairs "_s + QString::number(pairs.size()));
        return KorviOmemoMemoryStorage::addPreKeyPairs(pairs);
    }
    KorviTask<void> removePreKeyPair(uint32_t id) override
    {
        writes.append(u"removePreKeyPair "_s + QString::number(id));
        return KorviOmemoMemoryStorage::removePreKeyPair(id);
    }
    KorviTask<void> addDevice(const QString &jid, uint32_t id, const Device &device) override
    {
        writes.append(u"addDevice "_s + jid + u' ' + QString::number(id));
        return KorviOmemoMemoryStorage::addDevice(jid, id, device);
    }

    QStringList writes;
};

struct Fixture
{
    Fixture()
    {
        client.configuration().setUser(u"alice"_s);
        client.configuration().setDomain(u"example.org"_s);
        client.addExtension(new KorviTrustManager(&trustStorage));
        client.addExtension(new KorviPubSubManager);
        client.addExtension(manager);
    }

    // The own device without PEP: its keys, as the set-up makes them.
    bool makeOwnDevice(uint32_t preKeys = 10)
    {
        d->ownDevice.id = 4242;
        RefHolder<ratchet_identity_key_pair> identityKeyPair;
        return d->generateIdentityKeyPair(identityKeyPair.ptrRef())
            && d->generateSignedPreKeyPair(identityKeyPair.get(), 1)
            && d->generatePreKeyPairs(preKeys);
    }

    // A key exchange from a test device to the own device, decrypted on the manager's stores.
    int receiveKeyExchange(KorviTest::OmemoTestDevice &sender, uint32_t preKeyId,
                           QByteArray *plaintext,
                           KorviTest::OmemoTestDevice::Message *sent = nullptr)
    {
        const int built = sender.buildSession(OwnJid, d->ownDevice.id, d->deviceBundle, preKeyId);
        if (built < 0) {
            return built;
        }
        const auto message = sender.encrypt(OwnJid, d->ownDevice.id, "key material"_ba);
        if (sent) {
            *sent = message;
        }
        return decrypt(sender.deviceId(), message, plaintext);
    }

    int decrypt(uint32_t senderDeviceId, const KorviTest::OmemoTestDevice::Message &message,
                QByteArray *plaintext)
    {
        int result = 0;
        *plaintext = KorviTest::decryptEnvelope(d->storeContext, d->globalContext, ContactJid,
                                                senderDeviceId, message, &result);
        return result;
    }

    KorviTrustMemoryStorage trustStorage;
    RecordingStorage storage;
    KorviClient client {KorviClient::NoManagers};
    KorviOmemoManager *manager = new KorviOmemoManager(&storage);
    KorviOmemoManagerPrivate *d = KorviOmemoManagerPrivate::get(manager);
};

KorviOmemoStorage::Device withSession(const QByteArray &session, int sent = 0)
{
    KorviOmemoStorage::Device device;
    device.session = session;
    device.unansweredSentCount = sent;
    return device;
}

signal_protocol_address addressOf(const QByteArray &name, uint32_t deviceId)
{
    return {name.constData(), size_t(name.size()), int32_t(deviceId)};
}

} // namespace

class tst_OmemoStores : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void ownDeviceKeyForms();
    void keyExchangeThroughTheStores();
    void changedIdentityKeyIsRefused();
    void preKeys();
    void subDeviceSessions();
    void sessions();
    void releasedKeysAreWiped_data();
    void releasedKeysAreWiped();
};

// What the set-up's key generation gives, in the forms the bundle carries.
void tst_OmemoStores::ownDeviceKeyForms()
{
    Fixture f;
    QVERIFY(f.makeOwnDevice(100));
    const auto bundle = f.d->deviceBundle;
    QCOMPARE(bundle.publicIdentityKey().size(), 32);
    QCOMPARE(bundle.publicIdentityKey(), f.d->ownDevice.publicIdentityKey);
    QCOMPARE(bundle.signedPublicPreKey().size(), 32);
    QCOMPARE(bundle.signedPublicPreKeyId(), 1u);
    QCOMPARE(bundle.signedPublicPreKeySignature().size(), 64);
    QCOMPARE(bundle.publicPreKeys().size(), 100);
    for (const auto &key : bundle.publicPreKeys()) {
        QCOMPARE(key.size(), 32);
    }
    QCOMPARE(f.d->ownDevice.latestPreKeyId, 100u);
    QCOMPARE(f.d->ownDevice.latestSignedPreKeyId, 1u);
    auto ids = f.d->preKeyPairs.keys();
    std::sort(ids.begin(), ids.end());
    QCOMPARE(ids.first(), 1u);
    QCOMPARE(ids.last(), 100u);
    // The trust manager knows the own key.
    QCOMPARE(*KorviTest::resultOf(f.manager->ownKey()), bundle.publicIdentityKey());
    // The private key is not the public one in another form.
    QVERIFY(!f.d->ownDevice.privateIdentityKey.isEmpty());
    QVERIFY(!f.d->ownDevice.privateIdentityKey.contains(bundle.publicIdentityKey()));

    for (int i = 0; i < 20; ++i) {
        const auto id = f.d->drawDeviceId();
        QVERIFY(id);
        QVERIFY(*id >= 1 && *id <= 16380);
    }
}

// libomemo-c builds the receiving side of a session on the stores: it loads the own identity
// and the keys, consumes the pre key (which is replaced at once) and stores the session.
void tst_OmemoStores::keyExchangeThroughTheStores()
{
    Fixture f;
    QVERIFY(f.makeOwnDevice());
    KorviOmemoManager other(&f.storage);
    KorviTest::OmemoTestDevice sender(KorviOmemoManagerPrivate::get(&other)->globalContext, 77);
    f.storage.writes.clear();

    QByteArray plaintext;
    KorviTest::OmemoTestDevice::Message keyExchange;
    QCOMPARE(f.receiveKeyExchange(sender, 7, &plaintext, &keyExchange), 0);
    QVERIFY(keyExchange.isKeyExchange);
    QCOMPARE(plaintext, "key material"_ba);

    // The consumed pre key is gone everywhere and replaced by one with the next ID.
    QVERIFY(!f.d->preKeyPairs.contains(7));
    QVERIFY(!f.d->deviceBundle.publicPreKeys().contains(7));
    QVERIFY(f.d->preKeyPairs.contains(11));
    QVERIFY(f.d->deviceBundle.publicPreKeys().contains(11));
    QCOMPARE(f.d->preKeyPairs.size(), 10);
    QCOMPARE(f.d->ownDevice.latestPreKeyId, 11u);
    const auto stored = *KorviTest::resultOf(f.storage.allData());
    QVERIFY(!stored.preKeyPairs.contains(7));
    QVERIFY(stored.preKeyPairs.contains(11));
    QVERIFY(f.storage.writes.contains(u"removePreKeyPair 7"_s));
    QVERIFY(f.storage.writes.contains(u"addPreKeyPairs 1"_s));

    // The session of a device never seen before: a record with only the session.
    QVERIFY(f.storage.writes.contains(u"addDevice bob@example.org 77"_s));
    const auto device = f.d->devices.value(ContactJid).value(77);
    QVERIFY(!device.session.isEmpty());
    QVERIFY(device.label.isEmpty());
    QVERIFY(device.keyId.isEmpty());
    QCOMPARE(device.unansweredSentCount, 0);
    QVERIFY(device.removalDate.isNull());
    QCOMPARE(stored.devices.value(ContactJid).value(77).session, device.session);

    // The same key exchange once more is refused.
    QByteArray replayed;
    QCOMPARE(f.decrypt(77, keyExchange, &replayed), SG_ERR_DUPLICATE_MESSAGE);
    QVERIFY(replayed.isEmpty());
    // The sender's next message still carries the key exchange (it has not heard back) and
    // decrypts in the session made by the first.
    const auto next = sender.encrypt(OwnJid, f.d->ownDevice.id, "again"_ba);
    QVERIFY(next.isKeyExchange);
    QByteArray answered;
    QCOMPARE(f.decrypt(77, next, &answered), 0);
    QCOMPARE(answered, "again"_ba);

    // Another device that still uses the old bundle names the consumed pre key.
    KorviTest::OmemoTestDevice late(KorviOmemoManagerPrivate::get(&other)->globalContext, 78);
    KorviOmemoDeviceBundle oldBundle = f.d->deviceBundle;
    oldBundle.addPublicPreKey(7, sender.bundle().publicPreKeys().value(1));
    QVERIFY(late.buildSession(OwnJid, f.d->ownDevice.id, oldBundle, 7) >= 0);
    QByteArray lost;
    QCOMPARE(f.decrypt(78, late.encrypt(OwnJid, f.d->ownDevice.id, "late"_ba), &lost),
             SG_ERR_INVALID_KEY_ID);
}

// A key exchange that names another identity key than the one known for the device is refused
// by libomemo-c, and nothing changes.
void tst_OmemoStores::changedIdentityKeyIsRefused()
{
    Fixture f;
    QVERIFY(f.makeOwnDevice());
    KorviOmemoManager other(&f.storage);
    auto *otherContext = KorviOmemoManagerPrivate::get(&other)->globalContext;
    KorviTest::OmemoTestDevice impostor(otherContext, 77);
    KorviTest::OmemoTestDevice genuine(otherContext, 78);
    f.d->devices[ContactJid][77].keyId = genuine.publicIdentityKey();

    QSignalSpy logged(f.manager, &KorviOmemoManager::logMessage);
    QByteArray plaintext;
    QCOMPARE(f.receiveKeyExchange(impostor, 3, &plaintext), SG_ERR_UNTRUSTED_IDENTITY);
    QVERIFY(f.d->devices.value(ContactJid).value(77).session.isEmpty());
    QCOMPARE(f.d->devices.value(ContactJid).value(77).keyId, genuine.publicIdentityKey());
    QVERIFY(f.d->preKeyPairs.contains(3));

    // The known key is accepted.
    f.d->devices[ContactJid][78].keyId = genuine.publicIdentityKey();
    QCOMPARE(f.receiveKeyExchange(genuine, 4, &plaintext), 0);

    // The identity check answers directly as well: Montgomery form against the Ed25519 form.
    RefHolder<ec_public_key> key;
    const auto ed = genuine.publicIdentityKey();
    QVERIFY(curve_decode_point_ed(key.ptrRef(), reinterpret_cast<const uint8_t *>(ed.constData()),
                                  size_t(ed.size()), f.d->globalContext)
            >= 0);
    BufferHolder serialized;
    QVERIFY(ec_public_key_serialize(serialized.ptrRef(), key.get()) >= 0);
    auto name = ContactJid.toUtf8();
    auto genuineAddress = addressOf(name, 78);
    auto impostorAddress = addressOf(name, 77);
    auto unknownAddress = addressOf(name, 79);
    QCOMPARE(isTrustedIdentity(&genuineAddress, signal_buffer_data(serialized.get()),
                               signal_buffer_len(serialized.get()), f.manager),
             1);
    QCOMPARE(isTrustedIdentity(&impostorAddress, signal_buffer_data(serialized.get()),
                               signal_buffer_len(serialized.get()), f.manager),
             1);
    f.d->devices[ContactJid][77].keyId = impostor.publicIdentityKey();
    QCOMPARE(isTrustedIdentity(&impostorAddress, signal_buffer_data(serialized.get()),
                               signal_buffer_len(serialized.get()), f.manager),
             0);
    QCOMPARE(isTrustedIdentity(&unknownAddress, signal_buffer_data(serialized.get()),
                               signal_buffer_len(serialized.get()), f.manager),
             1);
    QVERIFY(!f.d->devices.value(ContactJid).contains(79));
    Q_UNUSED(logged);
}

void tst_OmemoStores::preKeys()
{
    Fixture f;
    QVERIFY(f.makeOwnDevice());
    QSignalSpy logged(f.manager, &KorviOmemoManager::logMessage);
    signal_buffer *record = nullptr;
    QCOMPARE(loadPreKey(&record, 999, f.manager), SG_ERR_INVALID_KEY_ID);
    f.d->preKeyPairs.insert(998, {});
    QCOMPARE(loadPreKey(&record, 998, f.manager), SG_ERR_INVALID_KEY_ID);
    QVERIFY(!record);
    QCOMPARE(loadSignedPreKey(&record, 5, f.manager), SG_ERR_INVALID_KEY_ID);
    QCOMPARE(containsPreKey(999, f.manager), 0);
    QCOMPARE(containsPreKey(1, f.manager), 1);
    QCOMPARE(containsSignedPreKey(1, f.manager), 1);
    QCOMPARE(loadPreKey(&record, 1, f.manager), 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(signal_buffer_data(record)),
                        qsizetype(signal_buffer_len(record))),
             f.d->preKeyPairs.value(1).byteArray());
    signal_buffer_bzero_free(record);

    // A pre key that is not held is removed everywhere all the same, and a new one is made.
    f.d->preKeyPairs.remove(998);
    f.storage.writes.clear();
    QCOMPARE(removePreKey(500, f.manager), 0);
    QCOMPARE(f.storage.writes.first(), u"removePreKeyPair 500"_s);
    QCOMPARE(f.d->preKeyPairs.size(), 11);
    QVERIFY(f.d->preKeyPairs.contains(11));
    // Loading and the lookups logged nothing.
    QVERIFY(std::none_of(logged.cbegin(), logged.cend(), [](const QList<QVariant> &arguments) {
        return arguments.at(1).toString().contains(u"could not be loaded"_s);
    }));
}

void tst_OmemoStores::subDeviceSessions()
{
    Fixture f;
    f.d->devices[ContactJid]
        = {{1, withSession({})}, {2, withSession("s2"_ba, 106)}, {3, withSession("s3"_ba, 105)}};
    const auto name = ContactJid.toUtf8();
    signal_int_list *list = nullptr;
    QCOMPARE(getSubDeviceSessionsFunc(&list, name.constData(), size_t(name.size()), f.manager), 1);
    QCOMPARE(signal_int_list_size(list), 1u);
    QCOMPARE(signal_int_list_at(list, 0), 3);
    signal_int_list_free(list);

    const auto unknown = "nobody@example.org"_ba;
    QCOMPARE(
        getSubDeviceSessionsFunc(&list, unknown.constData(), size_t(unknown.size()), f.manager), 0);
    signal_int_list_free(list);
    QVERIFY(!f.d->devices.contains(u"nobody@example.org"_s));
}

void tst_OmemoStores::sessions()
{
    Fixture f;
    f.d->devices[ContactJid] = {{1, withSession({})}, {2, withSession("s2"_ba)}};
    const auto name = ContactJid.toUtf8();
    const auto unknownName = "nobody@example.org"_ba;
    auto withoutSession = addressOf(name, 1);
    auto withSessionAddress = addressOf(name, 2);
    auto unknownDevice = addressOf(name, 9);
    auto unknownJid = addressOf(unknownName, 1);

    signal_buffer *record = nullptr;
    signal_buffer *userRecord = nullptr;
    QCOMPARE(loadSessionFunc(&record, &userRecord, &withoutSession, f.manager), 0);
    QCOMPARE(loadSessionFunc(&record, &userRecord, &unknownJid, f.manager), 0);
    QCOMPARE(loadSessionFunc(&record, &userRecord, &withSessionAddress, f.manager), 1);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(signal_buffer_data(record)),
                        qsizetype(signal_buffer_len(record))),
             "s2"_ba);
    QVERIFY(!userRecord);
    signal_buffer_free(record);
    QCOMPARE(containsSessionFunc(&withSessionAddress, f.manager), 1);
    QCOMPARE(containsSessionFunc(&withoutSession, f.manager), 0);
    QCOMPARE(containsSessionFunc(&unknownJid, f.manager), 0);

    // Deleting what does not exist writes nothing and adds no record.
    f.storage.writes.clear();
    QCOMPARE(deleteSessionFunc(&withoutSession, f.manager), 1);
    QCOMPARE(deleteSessionFunc(&unknownDevice, f.manager), 1);
    QCOMPARE(deleteSessionFunc(&unknownJid, f.manager), 1);
    QCOMPARE(deleteAllSessionsFunc(unknownName.constData(), size_t(unknownName.size()), f.manager),
             0);
    QVERIFY(f.storage.writes.isEmpty());
    QVERIFY(!f.d->devices.value(ContactJid).contains(9));
    QVERIFY(!f.d->devices.contains(u"nobody@example.org"_s));

    QCOMPARE(deleteSessionFunc(&withSessionAddress, f.manager), 1);
    QVERIFY(f.d->devices.value(ContactJid).value(2).session.isEmpty());
    QCOMPARE(f.storage.writes, QStringList {u"addDevice bob@example.org 2"_s});

    f.d->devices[ContactJid][1].session = "s1"_ba;
    f.d->devices[ContactJid][2].session = "s2"_ba;
    QCOMPARE(deleteAllSessionsFunc(name.constData(), size_t(name.size()), f.manager), 2);
    QCOMPARE(deleteAllSessionsFunc(name.constData(), size_t(name.size()), f.manager), 0);
}

Q_DECLARE_METATYPE(std::function<void(Fixture *&)>)

void tst_OmemoStores::releasedKeysAreWiped_data()
{
    using Release = std::function<void(Fixture *&)>;
    QTest::addColumn<QString>("key");
    QTest::addColumn<Release>("release");

    const auto consumed = Release([](Fixture *&f) { removePreKey(1, f->manager); });
    // Both memory storages finish at once: so does the reset.
    const auto reset = Release(
        [](Fixture *&f) { [&] { QVERIFY(f->manager->resetOwnDeviceLocally().await_ready()); }(); });
    const auto destroyed = Release([](Fixture *&f) {
        delete f;
        f = nullptr;
    });
    QTest::newRow("a pre key that libomemo-c consumed") << u"pre key"_s << consumed;
    QTest::newRow("pre key, a reset") << u"pre key"_s << reset;
    QTest::newRow("private identity key, a reset") << u"identity"_s << reset;
    QTest::newRow("signed pre key, a reset") << u"signed pre key"_s << reset;
    QTest::newRow("pre key, the manager and its storage destroyed") << u"pre key"_s << destroyed;
    QTest::newRow("private identity key, the manager and its storage destroyed")
        << u"identity"_s << destroyed;
}

// The own private keys are wiped where the module or its memory storage lets go of the last
// copy: a pre key that libomemo-c consumed, the keys of a reset, those of a manager that goes.
void tst_OmemoStores::releasedKeysAreWiped()
{
    using Release = std::function<void(Fixture *&)>;
    QFETCH(QString, key);
    QFETCH(Release, release);
    if (!KorviTest::FreedBytesWatch::isAvailable()) {
        QSKIP("Needs AddressSanitizer, which shows what is freed");
    }
    auto *f = new Fixture;
    QVERIFY(f->makeOwnDevice());
    QByteArray held;
    if (key == u"pre key") {
        held = f->d->preKeyPairs.value(1).byteArray();
    } else if (key == u"signed pre key") {
        held = f->d->signedPreKeyPairs.value(1).data.byteArray();
    } else {
        held = f->d->ownDevice.privateIdentityKey;
    }
    QVERIFY(!held.isEmpty());
    const QByteArray watched(held.constData(), held.size());
    held = QByteArray();
    KorviTest::FreedBytesWatch watch(watched);
    release(f);
    watch.stop();
    delete f;
    QVERIFY(!watch.seen());
}

QTEST_GUILESS_MAIN(tst_OmemoStores)
#include "tst_omemostores.moc"
