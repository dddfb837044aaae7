// SPDX-License-Identifier: LGPL-2.1-or-later
// The own device: loading and set-up with its keys, their upkeep (pre key replacement, signed
// pre key renewal, removal of stale devices) and the resets.
#include "korviomemoconstants_p.h"
#include "korviomemolibholder_p.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemowipe_p.h"

#include "korviclient.h"
#include "korvilifeguard_p.h"
#include "korvipubsubmanager.h"
#include "korvistanza.h"
#include "korvitrustmanager.h"

#include <curve.h>
#include <key_helper.h>
#include <ratchet.h>
#include <session_pre_key.h>

#include <limits>

using namespace Korvi::Omemo::Private;
using namespace Qt::Literals::StringLiterals;
using Korvi::Private::LifeGuard;
using Korvi::Private::Crypto::SecureByteArray;

namespace {

// Creates or restores the own device, keeps its keys fresh and withdraws it again. Both load() and
// setUp() end with the same state in memory: the own device, its key pairs, the public bundle made
// from them and isStarted. Key changes go to memory and the bundle at once and to the storage
// through storageWrites, and a bundle is published only after those writes are applied. Bundle
// publications run one at a time, and a generation counter stops them when a reset clears the
// state. Signals may run slots that delete the manager, hence the LifeGuard checks after calls
// that can emit.
constexpr int PeriodicTaskIntervalMs = 24 * 60 * 60 * 1000;
// A signed pre key pair is renewed when it is older than 28 days.
constexpr qint64 SignedPreKeyRenewalSeconds = 28 * 24 * 60 * 60;
// A replaced signed pre key pair is kept this long for key exchanges built from the old bundle.
constexpr qint64 ReplacedSignedPreKeyKeepSeconds = 7 * 24 * 60 * 60;
// A device missing from its owner's device list is forgotten after 84 days.
constexpr qint64 StaleDeviceSeconds = 84 * 24 * 60 * 60;
// The supply stays at this size because renewPreKeyPairs() makes one new pair for each one it
// removes.
constexpr uint32_t SetUpPreKeyCount = 100;
// Device IDs drawn before giving up on finding one the account does not use yet.
constexpr int MaximumDeviceIdDraws = 1000;
// IDs stay within the positive range of a signed 32-bit integer, up to 2147483647, and then start
// again at 1.
constexpr uint32_t LargestKeyId = std::numeric_limits<int32_t>::max();

// Lends the array's memory to the C library without copying. The pointer is valid only while the
// array lives and is not changed.
const uint8_t *bytes(const QByteArray &data)
{
    return reinterpret_cast<const uint8_t *>(data.constData());
}

// True only for a stanza error of type cancel with the condition item-not-found. Callers read it
// as an empty result, not as a failure: nothing has been published there yet. Errors that are no
// stanza errors give false.
bool isItemNotFound(const KorviError &error)
{
    const auto stanzaError = error.value<KorviStanza::Error>();
    return stanzaError && stanzaError->type() == KorviStanza::Error::Cancel
        && stanzaError->condition() == KorviStanza::Error::ItemNotFound;
}

} // namespace

bool KorviOmemoManagerPrivate::checkManagers() const
{
    // Both managers are used without a further check by the code behind load() and setUp(), so
    // those two stop here if either is missing.
    if (!trustManager || !pubSubManager) {
        warning(QStringLiteral("KorviOmemoManager must be added to a client with a "
                               "KorviTrustManager and a KorviPubSubManager first"));
        return false;
    }
    return true;
}

// Loading and set-up

KorviTask<bool> KorviOmemoManagerPrivate::load()
{
    // Loading twice is harmless: a started device is kept and the storage is not read again.
    if (isStarted) {
        co_return true;
    }
    if (!isInitialized) {
        warning(QStringLiteral("OMEMO library could not be initialized"));
        co_return false;
    }
    if (!checkManagers()) {
        co_return false;
    }
    auto task1 = storage->allData();
    task1.withContext(q);
    auto data = co_await task1;
    // Expected on a first run, so it is only a debug message. The caller gets false and can go on
    // with setUp().
    if (!data.ownDevice) {
        debug(QStringLiteral("Device could not be loaded because it is not stored"));
        co_return false;
    }
    // A record without its keys is no device to start with: it would publish and answer with
    // empty keys.
    if (data.ownDevice->id == 0 || data.ownDevice->privateIdentityKey.isEmpty()
        || data.ownDevice->publicIdentityKey.isEmpty()) {
        wipeBytes(data.ownDevice->privateIdentityKey);
        warning(QStringLiteral("Device could not be loaded because the stored own device has no "
                               "ID or no identity key pair: set up a new one with setUp()"));
        co_return false;
    }
    // The key held so far is wiped before the assignment drops it. From here on ownDevice is
    // already the stored one, even if a later step fails; isStarted is what tells whether loading
    // succeeded.
    wipeBytes(ownDevice.privateIdentityKey);
    ownDevice = *data.ownDevice;
    wipeBytes(data.ownDevice->privateIdentityKey);

    if (data.signedPreKeyPairs.isEmpty()) {
        warning(QStringLiteral("Signed pre keys could not be loaded because none is stored"));
        co_return false;
    }
    signedPreKeyPairs.clear();
    // Each pair is moved into a SecureByteArray, and the plain table is cleared right after the
    // loop so that the unprotected copies do not live until the coroutine ends.
    for (auto it = data.signedPreKeyPairs.cbegin(); it != data.signedPreKeyPairs.cend(); ++it) {
        signedPreKeyPairs.insert(it.key(), {it->creationDate, SecureByteArray(it->data)});
    }
    data.signedPreKeyPairs.clear();

    if (data.preKeyPairs.isEmpty()) {
        warning(QStringLiteral("Pre keys could not be loaded because none is stored"));
        co_return false;
    }
    preKeyPairs.clear();
    for (auto it = data.preKeyPairs.cbegin(); it != data.preKeyPairs.cend(); ++it) {
        preKeyPairs.insert(it.key(), SecureByteArray(it.value()));
    }
    data.preKeyPairs.clear();
    // The sessions of the current devices are wiped before the stored table replaces them, as the
    // assignment alone would just release their memory.
    wipeSessions();
    devices = std::move(data.devices);

    if (!restoreDeviceBundle()) {
        co_return false;
    }
    // Has to come before the renewal below, which returns at once while the module is not started.
    isStarted = true;
    // Replaced pairs go a week after the bundle with their successor is published; whether the
    // last run published it is not stored, so this session publishes it once.
    isDeviceBundlePublicationOutstanding = signedPreKeyPairs.size() > 1;
    // The daily timer first fires a day after construction: a client that restarts daily would
    // never renew otherwise.
    renewSignedPreKeyPairs();
    // The renewal above may already have begun a publication, and then no second one is needed.
    // Without a logged-in client the outstanding flag stays set and onSessionStarted() publishes
    // later.
    if (isDeviceBundlePublicationOutstanding && !isPublishingDeviceBundle && q->client()
        && q->client()->isAuthenticated()) {
        publishDeviceBundleSoon(
            QStringLiteral("Own device bundle item could not be published after loading"));
    }
    // Removing stale devices emits deviceRemoved(), and a slot may delete the manager. No member
    // may be touched after that unless the guard still holds.
    const LifeGuard alive(q);
    removeStaleDevices();
    if (!alive) {
        co_return false;
    }
    co_return true;
}

bool KorviOmemoManagerPrivate::restoreDeviceBundle()
{
    // The bundle itself is not stored; it is rebuilt from the key pairs. It is put together in a
    // local object and assigned at the end, so a key that cannot be read leaves the current bundle
    // as it was.
    KorviOmemoDeviceBundle bundle;
    bundle.setPublicIdentityKey(ownDevice.publicIdentityKey);

    // The signed pre key offered is the one ownDevice names as latest. Older pairs may still be
    // stored for late key exchanges and must not be offered.
    auto latest = signedPreKeyPairs.constFind(ownDevice.latestSignedPreKeyId);
    if (latest == signedPreKeyPairs.cend()) {
        // The newest one stands in for a latest ID that is not stored.
        for (auto it = signedPreKeyPairs.cbegin(); it != signedPreKeyPairs.cend(); ++it) {
            if (latest == signedPreKeyPairs.cend() || it->creationDate > latest->creationDate) {
                latest = it;
            }
        }
    }
    // The check for the end comes first because latest must not be dereferenced when there is no
    // pair at all.
    RefHolder<session_signed_pre_key> signedPreKey;
    if (latest == signedPreKeyPairs.cend()
        || session_signed_pre_key_deserialize(signedPreKey.ptrRef(),
                                              bytes(latest->data.byteArray()),
                                              size_t(latest->data.size()), globalContext)
            < 0) {
        warning(QStringLiteral("Signed pre key pair could not be deserialized"));
        return false;
    }
    setSignedPreKeyOfBundle(bundle, signedPreKey.get());

    for (auto it = preKeyPairs.cbegin(); it != preKeyPairs.cend(); ++it) {
        RefHolder<session_pre_key> preKey;
        if (session_pre_key_deserialize(preKey.ptrRef(), bytes(it->byteArray()), size_t(it->size()),
                                        globalContext)
            < 0) {
            warning(QStringLiteral("Pre key pair could not be deserialized"));
            return false;
        }
        // Pre keys are offered in Montgomery form, unlike the identity key, which is kept and
        // offered in Edwards form. Mixing the two would give contacts unusable keys.
        BufferHolder publicKey(ec_public_key_get_mont(
            ec_key_pair_get_public(session_pre_key_get_key_pair(preKey.get()))));
        bundle.addPublicPreKey(session_pre_key_get_id(preKey.get()), bufferBytes(publicKey.get()));
    }
    deviceBundle = bundle;
    return true;
}

// Shared by restoring and generating, so both fill the bundle alike. ID, public key and signature
// belong together and have to change together: a signature next to another key would not verify.
void KorviOmemoManagerPrivate::setSignedPreKeyOfBundle(KorviOmemoDeviceBundle &bundle,
                                                       const session_signed_pre_key *signedPreKey)
{
    BufferHolder publicKey(ec_public_key_get_mont(
        ec_key_pair_get_public(session_signed_pre_key_get_key_pair(signedPreKey))));
    bundle.setSignedPublicPreKeyId(session_signed_pre_key_get_id(signedPreKey));
    bundle.setSignedPublicPreKey(bufferBytes(publicKey.get()));
    bundle.setSignedPublicPreKeySignature(QByteArray(
        reinterpret_cast<const char *>(session_signed_pre_key_get_signature_omemo(signedPreKey)),
        qsizetype(session_signed_pre_key_get_signature_omemo_len(signedPreKey))));
}

KorviTask<bool> KorviOmemoManagerPrivate::setUp(QString deviceLabel)
{
    if (!isInitialized) {
        warning(QStringLiteral("OMEMO library could not be initialized"));
        co_return false;
    }
    if (!checkManagers()) {
        co_return false;
    }
    // Stanzas are not handled while the own device is replaced; the module is started again
    // when the new device is published.
    isStarted = false;
    // The ID is settled before any key is made, since a failed query then ends the set-up without
    // new keys.
    auto task2 = generateDeviceId();
    task2.withContext(q);
    if (!co_await task2) {
        co_return false;
    }
    {
        // The identity key pair exists only here; afterwards its two serialized halves are kept.
        RefHolder<ratchet_identity_key_pair> identityKeyPair;
        // Starts from an empty bundle; otherwise public pre keys of an earlier device would still
        // be offered next to the new ones.
        deviceBundle = KorviOmemoDeviceBundle();
        // The order matters: the signed pre key is signed with the identity key pair made just
        // before it. The first failure ends the chain and nothing is published.
        if (!generateIdentityKeyPair(identityKeyPair.ptrRef())
            || !generateSignedPreKeyPair(identityKeyPair.get(), nextSignedPreKeyId(false))
            || !generatePreKeyPairs(SetUpPreKeyCount)) {
            co_return false;
        }
    }
    // The own device is stored only now because the steps above have filled in its ID, its
    // identity keys and the latest key IDs. Stored earlier, it would lack them after a restart.
    ownDevice.label = deviceLabel;
    storageWrites.add(storage->setOwnDevice(ownDevice));
    // Nothing is published before the keys it offers are stored.
    auto task3 = storageWrites.applied();
    task3.withContext(q);
    co_await task3;
    const LifeGuard alive(q);
    auto task4 = publishOmemoData();
    if (!alive) {
        co_return false;
    }
    task4.withContext(q);
    const auto published = co_await task4;
    // Remembering which signed pre key is public lets removeReplacedSignedPreKeyPairs() drop older
    // pairs later on.
    if (published) {
        publishedSignedPreKeyId = ownDevice.latestSignedPreKeyId;
    }
    // A device that could not be published does not count as started, although its keys are
    // already stored.
    isStarted = published;
    co_return published;
}

KorviTask<bool> KorviOmemoManagerPrivate::generateDeviceId()
{
    // The item IDs of the bundles node are the device IDs in use, so this one query tells which
    // numbers are taken. Only the IDs are requested, not the bundles.
    auto task5 = pubSubManager->requestItemIds(ownBareJid(), DeviceBundlesNode.toString(),
                                               KorviDiscoveryManager::Fresh);
    task5.withContext(q);
    const auto result = co_await task5;
    std::optional<uint32_t> id;
    if (const auto *ids = std::get_if<QList<QString>>(&result)) {
        id = drawUnusedDeviceId(*ids);
    } else {
        const auto &error = std::get<KorviError>(result);
        // Without the node no bundle has been published yet, so no ID is taken and the first one
        // drawn will do. Other errors stop the set-up, since an ID that another device uses could
        // not be ruled out.
        if (isItemNotFound(error)) {
            id = drawDeviceId();
        } else if (error.isStanzaError()) {
            warning(u"Existing / Published device IDs could not be retrieved: "_s
                    + errorToString(error));
            co_return false;
        } else {
            co_return false;
        }
    }
    if (!id) {
        co_return false;
    }
    ownDevice.id = *id;
    co_return true;
}

std::optional<uint32_t> KorviOmemoManagerPrivate::drawDeviceId()
{
    uint32_t id = 0;
    // The 0 selects the library's small range, 1 to 16380. A drawn ID is therefore never 0, which
    // other code here uses to recognise a missing device.
    if (signal_protocol_key_helper_generate_registration_id(&id, 0, globalContext) < 0) {
        warning(QStringLiteral("Device ID could not be generated"));
        return std::nullopt;
    }
    return id;
}

std::optional<uint32_t>
KorviOmemoManagerPrivate::drawUnusedDeviceId(const QList<QString> &existingIds)
{
    // The range of registration IDs is small (16 380): a service that lists all of them must not
    // keep the thread drawing for ever.
    for (int draw = 0; draw < MaximumDeviceIdDraws; ++draw) {
        // A failing generator ends the search at once, while an ID in use just costs one draw.
        // Item IDs are text, so the number is compared in decimal: with "17" listed, a draw of 17
        // is thrown away and the next one is tried.
        const auto id = drawDeviceId();
        if (!id) {
            return std::nullopt;
        }
        if (!existingIds.contains(QString::number(*id))) {
            return id;
        }
    }
    warning(QStringLiteral("Device ID could not be generated"));
    return std::nullopt;
}

// Fills the caller's key pair, which is needed to sign the first signed pre key, and keeps both
// halves in serialized form in ownDevice. The caller's holder releases the key pair.
bool KorviOmemoManagerPrivate::generateIdentityKeyPair(ratchet_identity_key_pair **identityKeyPair)
{
    if (signal_protocol_key_helper_generate_identity_key_pair(identityKeyPair, globalContext) < 0) {
        warning(QStringLiteral("Identity key pair could not be generated"));
        return false;
    }
    // The serialized private key is held in the buffer type for secrets, here and in the functions
    // below; public keys use the plain BufferHolder.
    SecretBufferHolder privateKey;
    if (ec_private_key_serialize(privateKey.ptrRef(),
                                 ratchet_identity_key_pair_get_private(*identityKeyPair))
        < 0) {
        warning(QStringLiteral("Private identity key could not be serialized"));
        return false;
    }
    wipeBytes(ownDevice.privateIdentityKey);
    ownDevice.privateIdentityKey = bufferBytes(privateKey.get());

    // The Edwards form is what deserializePublicIdentityKey() expects when the key pair is rebuilt
    // later. The same bytes go into the bundle, into ownDevice and to the trust manager, so that
    // all three name the same key.
    BufferHolder publicKey(
        ec_public_key_get_ed(ratchet_identity_key_pair_get_public(*identityKeyPair)));
    const auto publicIdentityKey = bufferBytes(publicKey.get());
    deviceBundle.setPublicIdentityKey(publicIdentityKey);
    ownDevice.publicIdentityKey = publicIdentityKey;
    trustManager->setOwnKey(OmemoNamespace.toString(), publicIdentityKey);
    return true;
}

// The first set-up starts at 1; otherwise the ID after the latest one is taken, so 7 is followed
// by 8 and 2147483647 by 1. A renewal counts on even when no pair is left in the table, so the ID
// of the lost pair is not used again right away.
uint32_t KorviOmemoManagerPrivate::nextSignedPreKeyId(bool isRenewal) const
{
    if (!isRenewal && signedPreKeyPairs.isEmpty()) {
        return 1;
    }
    const auto latest = ownDevice.latestSignedPreKeyId;
    return latest >= LargestKeyId ? 1 : latest + 1;
}

// Makes one pair, signs it with the identity key and enters it in memory, in the storage queue and
// in the bundle. The new latest ID is set only in memory: the caller has to store ownDevice
// afterwards, as setUp() and renewSignedPreKeyPairs() do.
bool KorviOmemoManagerPrivate::generateSignedPreKeyPair(
    const ratchet_identity_key_pair *identityKeyPair, uint32_t signedPreKeyId)
{
    RefHolder<session_signed_pre_key> signedPreKey;
    if (signal_protocol_key_helper_generate_signed_pre_key(
            signedPreKey.ptrRef(), identityKeyPair, signedPreKeyId,
            uint64_t(QDateTime::currentMSecsSinceEpoch()), globalContext)
        < 0) {
        warning(QStringLiteral("Signed pre key pair could not be generated"));
        return false;
    }
    SecretBufferHolder serialized;
    if (session_signed_pre_key_serialize(serialized.ptrRef(), signedPreKey.get()) < 0) {
        warning(QStringLiteral("Signed pre key pair could not be serialized"));
        return false;
    }
    // The creation date is stored with the pair because both the renewal after 28 days and the
    // removal of replaced pairs are reckoned from it.
    const SignedPreKeyPair pair {QDateTime::currentDateTimeUtc(),
                                 SecureByteArray(bufferBytes(serialized.get()))};
    signedPreKeyPairs.insert(signedPreKeyId, pair);
    storageWrites.add(
        storage->addSignedPreKeyPair(signedPreKeyId, {pair.creationDate, pair.data.byteArray()}));
    setSignedPreKeyOfBundle(deviceBundle, signedPreKey.get());
    ownDevice.latestSignedPreKeyId = signedPreKeyId;
    return true;
}

// Makes count pairs with consecutive IDs after the latest one and adds them to memory, storage
// queue and bundle. Like the signed variant it leaves storing ownDevice, with the new latest ID,
// to the caller.
bool KorviOmemoManagerPrivate::generatePreKeyPairs(uint32_t count)
{
    // A latest ID of 1 stands for a fresh start, so a set-up with 100 keys gives 1 to 100 and the
    // next single key gets 101. If the sum no longer fits a positive signed 32-bit integer, as
    // with 2147483600 + 100, counting begins at 1 again.
    const auto latest = ownDevice.latestPreKeyId;
    uint32_t start = latest == 1 ? 1 : latest + 1;
    if (int32_t(latest + count) < 0) {
        start = 1;
    }
    PreKeyListHolder list;
    if (signal_protocol_key_helper_generate_pre_keys(list.ptrRef(), start, count, globalContext)
        < 0) {
        warning(QStringLiteral("Pre key pairs could not be generated"));
        return false;
    }

    // Results are collected in local tables first. If the serialization of one key fails, neither
    // memory, storage nor bundle has taken over a part of the batch.
    QHash<uint32_t, SecureByteArray> pairs;
    QHash<uint32_t, QByteArray> publicKeys;
    uint32_t lastId = start + count - 1;
    for (auto *node = list.get(); node; node = signal_protocol_key_helper_key_list_next(node)) {
        auto *preKey = signal_protocol_key_helper_key_list_element(node);
        SecretBufferHolder serialized;
        if (session_pre_key_serialize(serialized.ptrRef(), preKey) < 0) {
            warning(QStringLiteral("Pre key pair could not be serialized"));
            return false;
        }
        const auto id = session_pre_key_get_id(preKey);
        pairs.insert(id, SecureByteArray(bufferBytes(serialized.get())));
        BufferHolder publicKey(
            ec_public_key_get_mont(ec_key_pair_get_public(session_pre_key_get_key_pair(preKey))));
        publicKeys.insert(id, bufferBytes(publicKey.get()));
        // Taken from the key itself, so the stored latest ID is that of the last key the library
        // made and not one merely computed here.
        lastId = id;
    }

    QHash<uint32_t, QByteArray> stored;
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it) {
        preKeyPairs.insert(it.key(), it.value());
        stored.insert(it.key(), it->byteArray());
        deviceBundle.addPublicPreKey(it.key(), publicKeys.value(it.key()));
    }
    storageWrites.add(storage->addPreKeyPairs(stored));
    ownDevice.latestPreKeyId = lastId;
    return true;
}

// Key maintenance

void KorviOmemoManagerPrivate::schedulePeriodicTasks()
{
    // Meant to be called once, as another call would connect the slots again and run each task
    // twice per timeout. The interval is 86,400,000 ms, which still fits an int.
    QObject::connect(signedPreKeyPairsRenewalTimer, &QTimer::timeout, q,
                     [this] { renewSignedPreKeyPairs(); });
    QObject::connect(deviceRemovalTimer, &QTimer::timeout, q, [this] { removeStaleDevices(); });
    signedPreKeyPairsRenewalTimer->start(PeriodicTaskIntervalMs);
    deviceRemovalTimer->start(PeriodicTaskIntervalMs);
}

// Runs daily and once from load(). It first drops replaced pairs that are no longer needed, then
// makes a new pair if the latest is too old.
void KorviOmemoManagerPrivate::renewSignedPreKeyPairs()
{
    if (!isStarted || !isInitialized) {
        return;
    }
    const auto now = QDateTime::currentSecsSinceEpoch();
    const auto latestId = ownDevice.latestSignedPreKeyId;
    const auto latest = signedPreKeyPairs.constFind(latestId);
    // The age is computed before the removal below, which may erase entries of the table and so
    // invalidate the iterator. No value means that the latest pair is missing, and that leads to a
    // renewal.
    const std::optional<qint64> latestAge = latest == signedPreKeyPairs.cend()
        ? std::nullopt
        : std::optional(now - latest->creationDate.toSecsSinceEpoch());

    removeReplacedSignedPreKeyPairs();

    // Exactly 28 days, 2,419,200 seconds, is still young enough; one second more leads to a
    // renewal.
    if (latestAge && *latestAge <= SignedPreKeyRenewalSeconds) {
        return;
    }
    // Only the two serialized halves are kept, so the identity key pair is rebuilt for the moment
    // it has to sign.
    RefHolder<ratchet_identity_key_pair> identityKeyPair;
    if (!deserializeIdentityKeyPair(identityKeyPair.ptrRef())
        || !generateSignedPreKeyPair(identityKeyPair.get(), nextSignedPreKeyId(true))) {
        return;
    }
    // Stores the new latest ID. Without it the next load would offer the old pair again.
    storageWrites.add(storage->setOwnDevice(ownDevice));
    publishDeviceBundleSoon(QStringLiteral(
        "Own device bundle item could not be published during renewal of signed pre key pairs"));
}

void KorviOmemoManagerPrivate::removeReplacedSignedPreKeyPairs()
{
    // Older pairs go only when the latest one is stored in memory, is known to be published and is
    // at least 7 days old. Until then contacts may still start sessions with the old bundle, and
    // those key exchanges need the old private key. With pairs 2 and 3, pair 2 is removed once 3
    // is public and 604,800 seconds old.
    const auto latestId = ownDevice.latestSignedPreKeyId;
    const auto latest = signedPreKeyPairs.constFind(latestId);
    if (latest == signedPreKeyPairs.cend() || publishedSignedPreKeyId != latestId
        || QDateTime::currentSecsSinceEpoch() - latest->creationDate.toSecsSinceEpoch()
            < ReplacedSignedPreKeyKeepSeconds) {
        return;
    }
    for (auto it = signedPreKeyPairs.begin(); it != signedPreKeyPairs.end();) {
        if (it.key() == latestId) {
            ++it;
            continue;
        }
        storageWrites.add(storage->removeSignedPreKeyPair(it.key()));
        // erase() returns the next entry, so the loop must not advance the iterator as well. The
        // key was read in the line before because the entry is gone afterwards.
        it = signedPreKeyPairs.erase(it);
    }
}

void KorviOmemoManagerPrivate::onSessionStarted()
{
    // The service may have changed between sessions.
    bundlePublishOptions = {};
    // What was learned about publish options in the last session is forgotten. The outstanding
    // flag is kept, so a bundle that failed to go out, or changed while offline, is tried again
    // here.
    deviceListPublishOptionsRefused = false;
    if (isStarted && isDeviceBundlePublicationOutstanding) {
        publishDeviceBundleSoon(QStringLiteral(
            "Own device bundle item could not be published at the start of a session"));
    }
}

bool KorviOmemoManagerPrivate::deserializePrivateIdentityKey(ec_private_key **privateIdentityKey,
                                                             const QByteArray &serializedKey)
{
    // The decoded key is handed over through the first argument and belongs to the caller. It is
    // set only when true is returned.
    SecretBufferHolder buffer(bufferFrom(serializedKey));
    if (!buffer) {
        warning(QStringLiteral("Buffer for serialized private identity key could not be created"));
        return false;
    }
    if (curve_decode_private_point(privateIdentityKey, signal_buffer_data(buffer.get()),
                                   signal_buffer_len(buffer.get()), globalContext)
        < 0) {
        warning(QStringLiteral("Private identity key could not be deserialized"));
        return false;
    }
    return true;
}

bool KorviOmemoManagerPrivate::deserializePublicIdentityKey(ec_public_key **publicIdentityKey,
                                                            const QByteArray &serializedKey)
{
    BufferHolder buffer(bufferFrom(serializedKey));
    if (!buffer) {
        warning(QStringLiteral("Buffer for serialized public identity key could not be created"));
        return false;
    }
    // Reads the Edwards form that generateIdentityKeyPair() saved; the Montgomery decoder would
    // not give back the same key.
    if (curve_decode_point_ed(publicIdentityKey, signal_buffer_data(buffer.get()),
                              signal_buffer_len(buffer.get()), globalContext)
        < 0) {
        warning(QStringLiteral("Public identity key could not be deserialized"));
        return false;
    }
    return true;
}

bool KorviOmemoManagerPrivate::deserializeIdentityKeyPair(
    ratchet_identity_key_pair **identityKeyPair)
{
    // The new pair takes its own references to both keys, so the two holders may release theirs at
    // the end. The library expects the public key before the private one.
    RefHolder<ec_private_key> privateKey;
    RefHolder<ec_public_key> publicKey;
    if (!deserializePrivateIdentityKey(privateKey.ptrRef(), ownDevice.privateIdentityKey)
        || !deserializePublicIdentityKey(publicKey.ptrRef(), ownDevice.publicIdentityKey)) {
        return false;
    }
    if (ratchet_identity_key_pair_create(identityKeyPair, publicKey.get(), privateKey.get()) < 0) {
        warning(QStringLiteral("Identity key pair could not be deserialized"));
        return false;
    }
    return true;
}

// Called with the ID of a used pre key, which must not be offered or accepted again. It leaves
// memory, storage and bundle, and one new pair takes its place: if 42 is used and 100 was the
// latest, 101 is added and the count stays the same.
bool KorviOmemoManagerPrivate::renewPreKeyPairs(uint32_t keyId)
{
    preKeyPairs.remove(keyId);
    storageWrites.add(storage->removePreKeyPair(keyId));
    deviceBundle.removePublicPreKey(keyId);
    if (!generatePreKeyPairs(1)) {
        return false;
    }
    // Needed for the new latest pre key ID; otherwise a restart would hand out the same ID again.
    storageWrites.add(storage->setOwnDevice(ownDevice));
    publishDeviceBundleSoon(QStringLiteral(
        "Own device bundle item could not be published during renewal of pre key pairs"));
    return true;
}

// Asks for a publication without waiting for it. Requests made while one is running are merged:
// five renewals in that time lead to one further publication, and the last failure text given is
// the one used for it.
void KorviOmemoManagerPrivate::publishDeviceBundleSoon(const QString &failureText)
{
    bundlePublicationFailureText = failureText;
    // After a reset there is no device whose bundle could be published.
    if (!pubSubManager || ownDevice.id == 0) {
        return;
    }
    if (isPublishingDeviceBundle) {
        // Published once after the one in flight, with the bundle as it then is.
        isDeviceBundlePublicationPending = true;
        return;
    }
    runDeviceBundlePublications();
}

KorviTask<void> KorviOmemoManagerPrivate::runDeviceBundlePublications()
{
    // A reset raises the member, so a difference after an await means that this run belongs to a
    // device that is gone.
    const auto generation = bundlePublicationGeneration;
    isPublishingDeviceBundle = true;
    do {
        // Cleared before the first await, so that a request arriving at any later point of this
        // round sets it again and leads to another round.
        isDeviceBundlePublicationPending = false;
        // The bundle offers no key before it is stored.
        auto applied = storageWrites.applied();
        applied.withContext(q);
        co_await applied;
        // Leaves isPublishingDeviceBundle alone: clearLocalData() has already reset it, and a
        // newer run may have set it for itself.
        if (generation != bundlePublicationGeneration) {
            co_return;
        }
        // Text and key ID are copied before sending because a renewal may change both while the
        // request is under way.
        const auto failureText = bundlePublicationFailureText;
        const auto signedPreKeyId = deviceBundle.signedPublicPreKeyId();
        auto task6 = publishDeviceBundleItem();
        task6.withContext(q);
        const bool published = co_await task6;
        // A reset meanwhile stopped what was queued: nothing of the old device is published
        // after it.
        if (generation != bundlePublicationGeneration) {
            co_return;
        }
        if (published) {
            publishedSignedPreKeyId = signedPreKeyId;
            // If pair 4 was sent and 5 was made meanwhile, 4 is now the published one and the
            // publication stays outstanding. The renewal has also set the pending flag, so the
            // loop goes on with 5.
            isDeviceBundlePublicationOutstanding = signedPreKeyId != ownDevice.latestSignedPreKeyId;
            removeReplacedSignedPreKeyPairs();
        } else {
            // A failure does not repeat the loop by itself, which could go on endlessly against a
            // refusing service. The flag has it tried again at the next session start.
            isDeviceBundlePublicationOutstanding = true;
            warning(failureText);
        }
    } while (isDeviceBundlePublicationPending);
    isPublishingDeviceBundle = false;
}

void KorviOmemoManagerPrivate::removeStaleDevices()
{
    const auto now = QDateTime::currentSecsSinceEpoch();
    // Collected first, then emitted: a slot may reset the manager or delete it.
    QList<std::pair<QString, uint32_t>> stale;
    for (auto jidDevices = devices.cbegin(); jidDevices != devices.cend(); ++jidDevices) {
        for (auto device = jidDevices->cbegin(); device != jidDevices->cend(); ++device) {
            // A null date marks a device that is still listed. Others are forgotten only after
            // more than 84 days, 7,257,600 seconds, so one that returns to the list earlier keeps
            // its session.
            if (!device->removalDate.isNull()
                && now - device->removalDate.toSecsSinceEpoch() > StaleDeviceSeconds) {
                stale.append({jidDevices.key(), device.key()});
            }
        }
    }
    // The tables are changed before the first signal, so slots see the devices already gone. The
    // loop below uses only the local list, which stays valid even if a slot empties the tables.
    forgetDevices(stale);
    const LifeGuard alive(q);
    for (const auto &[jid, deviceId] : std::as_const(stale)) {
        Q_EMIT q->deviceRemoved(jid, deviceId);
        if (!alive) {
            return;
        }
    }
}

// Removes the given devices from memory and storage without emitting anything; signals are left to
// the caller. Entries that are not known are skipped.
void KorviOmemoManagerPrivate::forgetDevices(const QList<std::pair<QString, uint32_t>> &forgotten)
{
    QList<std::pair<QString, QByteArray>> staleKeys;
    for (const auto &[jid, deviceId] : forgotten) {
        auto jidDevices = devices.find(jid);
        if (jidDevices == devices.end()) {
            continue;
        }
        auto device = jidDevices->find(deviceId);
        if (device == jidDevices->end()) {
            continue;
        }
        // The key ID is copied out before the entry is erased. Its trust data is handled after the
        // loop, when the table holds just the remaining devices.
        if (!device->keyId.isEmpty()) {
            staleKeys.append({jid, device->keyId});
        }
        wipeBytes(device->session);
        jidDevices->erase(device);
        storageWrites.add(storage->removeDevice(jid, deviceId));
    }
    if (!staleKeys.isEmpty() && trustManager) {
        removeStaleKeys(std::move(staleKeys));
    }
}

// Takes the list by value because the coroutine may still be waiting when forgetDevices() has
// returned and its own list is gone.
KorviTask<void>
KorviOmemoManagerPrivate::removeStaleKeys(QList<std::pair<QString, QByteArray>> staleKeys)
{
    const auto encryption = OmemoNamespace.toString();
    auto task7 = trustManager->keys(encryption, Korvi::TrustLevels());
    task7.withContext(q);
    const auto keys = co_await task7;
    QList<QByteArray> removable;
    for (const auto &staleKey : std::as_const(staleKeys)) {
        const auto &owner = staleKey.first;
        const auto &keyId = staleKey.second;
        // The trust storage removes a key ID for every owner: it is removed only when the stale
        // device's owner alone holds it, and no other device of the owner has it.
        bool heldByOthers = false;
        // In each of the tables, the owner is the key and the key ID the value. One other owner
        // with the same key ID is enough to keep it.
        for (const auto &owners : keys) {
            for (auto it = owners.cbegin(); it != owners.cend(); ++it) {
                heldByOthers = heldByOthers || (it.value() == keyId && it.key() != owner);
            }
        }
        // Looked up after the await, so a device that came back in the meantime counts. An owner
        // without devices gives an empty table, and the key is then not in use.
        const auto ownerDevices = devices.value(owner);
        const bool stillUsed
            = std::any_of(ownerDevices.cbegin(), ownerDevices.cend(),
                          [&](const auto &device) { return device.keyId == keyId; });
        // Two stale devices may share a key ID, which is then listed only once.
        if (!heldByOthers && !stillUsed && !removable.contains(keyId)) {
            removable.append(keyId);
        }
    }
    if (!removable.isEmpty() && trustManager) {
        auto task8 = trustManager->removeKeys(encryption, removable);
        task8.withContext(q);
        co_await task8;
    }
}

// Resets

void KorviOmemoManagerPrivate::clearLocalData()
{
    // Brings memory back to the state before set-up. The ID of the empty own device makes
    // publishDeviceBundleSoon() return without publishing.
    wipeBytes(ownDevice.privateIdentityKey);
    ownDevice = KorviOmemoStorage::OwnDevice();
    preKeyPairs.clear();
    signedPreKeyPairs.clear();
    deviceBundle = KorviOmemoDeviceBundle();
    wipeSessions();
    devices.clear();
    publishedSignedPreKeyId = 0;
    // Publications queued for the old device stop.
    ++bundlePublicationGeneration;
    // Reset here because a stopped run returns without touching these flags. Left set, the first
    // would keep a new device from ever publishing its bundle.
    isPublishingDeviceBundle = false;
    isDeviceBundlePublicationPending = false;
    isDeviceBundlePublicationOutstanding = false;
    // Emitted last, when everything is cleared, so that a slot sees the final state. A slot may
    // also delete the manager: nothing may follow that uses members.
    Q_EMIT q->allDevicesRemoved();
}

KorviTask<void> KorviOmemoManagerPrivate::resetOwnDeviceLocally()
{
    // Trust data and storage are cleared before memory. Stopping the module first keeps the daily
    // renewal from making new keys during the waits.
    isStarted = false;
    if (trustManager) {
        auto task9 = trustManager->resetAll(OmemoNamespace.toString());
        task9.withContext(q);
        co_await task9;
    }
    auto task10 = storage->resetAll();
    task10.withContext(q);
    co_await task10;
    clearLocalData();
}

// Takes this device off the service and then clears it locally. The result speaks only of the
// service: the local data is cleared even when the withdrawal fails or no PubSub manager is there.
KorviTask<bool> KorviOmemoManagerPrivate::resetOwnDevice()
{
    isStarted = false;
    bool removed = false;
    if (pubSubManager) {
        // Without a known other own device the list on the service decides whether the nodes go:
        // another device of the account may have published itself meanwhile.
        bool othersKnown = true;
        if (listedOtherOwnDevices().isEmpty()) {
            auto task11 = learnOtherOwnDevices();
            task11.withContext(q);
            othersKnown = co_await task11;
        }
        // If the list could not be read, nothing is withdrawn, since a node that other devices
        // still use might be deleted.
        if (othersKnown) {
            // The list entry goes before the bundle. The other way round, contacts would for a
            // time see a listed device whose keys they cannot fetch.
            auto task12 = deleteDeviceElement();
            task12.withContext(q);
            removed = co_await task12;
            if (removed) {
                auto task13 = deleteDeviceBundle();
                task13.withContext(q);
                removed = co_await task13;
            }
        }
    }
    const LifeGuard alive(q);
    auto task14 = resetOwnDeviceLocally();
    // The local reset can finish before the call returns, including a slot that deletes the
    // manager. The guard is therefore checked before q is used again.
    if (!alive) {
        co_return removed;
    }
    task14.withContext(q);
    co_await task14;
    co_return removed;
}

KorviTask<bool> KorviOmemoManagerPrivate::learnOtherOwnDevices()
{
    const auto jid = ownBareJid();
    auto task15 = pubSubManager->requestItem<KorviOmemoDeviceListItem>(
        jid, DeviceListNode.toString(),
        KorviPubSubManager::standardItemIdToString(KorviPubSubManager::Current));
    task15.withContext(q);
    auto result = co_await task15;
    // An absent list arrives in two forms: as item-not-found from the service, or as an answer
    // without the item, known by its text. Both mean success with nothing to learn; other errors
    // give false, and resetOwnDevice() then leaves the service untouched.
    if (const auto *error = std::get_if<KorviError>(&result)) {
        // No node, or a node without the item: no other device is listed.
        if (isItemNotFound(*error)
            || (!error->error.has_value()
                && error->description == QStringLiteral("No such item has been found."))) {
            co_return true;
        }
        warning(u"Device list for JID '"_s + jid + u"' could not be retrieved: "_s
                + errorToString(*error));
        co_return false;
    }
    // Taken in memory only, for the withdrawal; the local reset empties the table.
    const auto ownJid = ownBareJid();
    for (const auto &entry : std::get<KorviOmemoDeviceListItem>(result).deviceList()) {
        // This device is not one of the others, and ID 0 is no valid device. The empty removal
        // date set below marks the rest as currently listed.
        if (entry.id() != ownDevice.id && entry.id() != 0) {
            auto &device = devices[ownJid][entry.id()];
            device.label = entry.label();
            device.removalDate = QDateTime();
        }
    }
    co_return true;
}

// Unlike resetOwnDevice(), this deletes both nodes and with them the data of the account's other
// devices. The local data goes first, so false can also mean that only the nodes are left.
KorviTask<bool> KorviOmemoManagerPrivate::resetAll()
{
    isStarted = false;
    const LifeGuard alive(q);
    auto task16 = resetOwnDeviceLocally();
    if (!alive) {
        co_return false;
    }
    task16.withContext(q);
    co_await task16;
    if (!pubSubManager) {
        co_return false;
    }
    // The device list goes before the bundles, and a failure here keeps the bundles, so the
    // devices still listed do not lose their keys.
    auto task17 = deleteNode(DeviceListNode.toString());
    task17.withContext(q);
    if (!co_await task17) {
        co_return false;
    }
    auto task18 = deleteNode(DeviceBundlesNode.toString());
    task18.withContext(q);
    if (!co_await task18) {
        co_return false;
    }
    clearLocalData();
    co_return true;
}
