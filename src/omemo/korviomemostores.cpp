// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviomemostores_p.h"

#include "korviomemolibholder_p.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemowipe_p.h"

#include <curve.h>

using Korvi::Private::Crypto::SecureByteArray;

namespace Korvi::Omemo::Private {

namespace {

// Connects libomemo-c's store callbacks to the keys and sessions the manager holds in memory.
// initStores() fills the callback tables and registers them in a fresh store context; libomemo-c
// then calls the functions here, and privateOf() turns their user data back into the manager's
// private object. Lookups are answered from memory without waiting for the storage. A change made
// here goes to memory first and its storage write is then handed to storageWrites, so the next
// callback sees it before it is stored. Code that needs it stored has to wait for
// storageWrites.applied().
KorviOmemoManagerPrivate *privateOf(void *userData)
{
    return KorviOmemoManagerPrivate::get(static_cast<KorviOmemoManager *>(userData));
}

// The length is passed on because the name need not end with a null byte.
QString jidOf(const char *name, size_t length)
{
    return QString::fromUtf8(name, qsizetype(length));
}

QString jidOf(const signal_protocol_address *address)
{
    return jidOf(address->name, address->name_len);
}

// libomemo-c keeps device IDs as signed 32-bit integers, the module as unsigned ones. The cast
// keeps the bits: -1 becomes 4294967295, and the int() cast in getSubDeviceSessionsFunc() turns it
// back.
uint32_t deviceIdOf(const signal_protocol_address *address)
{
    return uint32_t(address->device_id);
}

// Makes a deep copy, so the result stays valid after libomemo-c releases its buffer.
QByteArray bytesOf(const uint8_t *data, size_t length)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(length));
}

} // namespace

int getIdentityKeyPair(signal_buffer **publicData, signal_buffer **privateData, void *userData)
{
    auto *d = privateOf(userData);
    // The holders own the two copies until both exist. If the public key fails, the private copy
    // is released on return and neither output has been written.
    SecretBufferHolder privateKey(bufferFrom(d->ownDevice.privateIdentityKey));
    if (!privateKey) {
        d->warning(QStringLiteral("Private identity key could not be loaded"));
        return -1;
    }
    BufferHolder publicKey(bufferFrom(d->ownDevice.publicIdentityKey));
    if (!publicKey) {
        d->warning(QStringLiteral("Public identity key could not be loaded"));
        return -1;
    }
    *privateData = privateKey.release();
    *publicData = publicKey.release();
    return 0;
}

// The own device ID doubles as the registration ID.
int getLocalRegistrationId(void *userData, uint32_t *registrationId)
{
    *registrationId = privateOf(userData)->ownDevice.id;
    return 0;
}

int saveIdentity(const signal_protocol_address *, uint8_t *, size_t, void *)
{
    // The key ID of a device is written by the session code once its key is accepted.
    return 0;
}

int isTrustedIdentity(const signal_protocol_address *address, uint8_t *keyData, size_t keyLength,
                      void *userData)
{
    auto *d = privateOf(userData);
    const auto *device = d->findDevice(jidOf(address), deviceIdOf(address));
    const auto storedKey = device ? device->keyId : QByteArray();
    // An unknown device and one without an accepted key look the same here, and both let the given
    // key pass. A key is only compared once one is stored.
    if (storedKey.isEmpty()) {
        return 1;
    }
    // libomemo-c hands over the serialized (Montgomery) form; the module keeps the Ed25519 form.
    // Both are compared in the serialized form, which a key's Ed25519 form determines.
    RefHolder<ec_public_key> known;
    BufferHolder knownSerialized;
    // The order matters: serializing needs the key that decoding puts into `known`. A stored key
    // that fails either step counts as a mismatch, so the given key is refused rather than
    // accepted unchecked.
    if (curve_decode_point_ed(known.ptrRef(),
                              reinterpret_cast<const uint8_t *>(storedKey.constData()),
                              size_t(storedKey.size()), d->globalContext)
            < 0
        || ec_public_key_serialize(knownSerialized.ptrRef(), known.get()) < 0) {
        return 0;
    }
    return bufferBytes(knownSerialized.get()) == bytesOf(keyData, keyLength) ? 1 : 0;
}

// The user data is the manager, which the store context does not own, so destroying the context
// must free nothing.
void destroyFunc(void *) { }

int loadPreKey(signal_buffer **record, uint32_t preKeyId, void *userData)
{
    auto *d = privateOf(userData);
    // value() gives an empty pair for an unknown ID, so a missing record and an empty one take the
    // same way out.
    const auto pair = d->preKeyPairs.value(preKeyId);
    if (pair.isEmpty()) {
        return SG_ERR_INVALID_KEY_ID;
    }
    *record = bufferFrom(pair.byteArray());
    if (!*record) {
        d->warning(QStringLiteral("Pre key could not be loaded"));
        return SG_ERR_INVALID_KEY_ID;
    }
    return 0;
}

int storePreKey(uint32_t preKeyId, uint8_t *record, size_t recordLength, void *userData)
{
    auto *d = privateOf(userData);
    const SecureByteArray pair(reinterpret_cast<const char *>(record), qsizetype(recordLength));
    // Memory is updated without waiting for the storage, so loadPreKey() finds the pair as soon as
    // this returns.
    d->preKeyPairs.insert(preKeyId, pair);
    d->storageWrites.add(d->storage->addPreKeyPairs({{preKeyId, pair.byteArray()}}));
    return 0;
}

// Only looks for the ID, while loadPreKey() also needs the record to be non-empty.
int containsPreKey(uint32_t preKeyId, void *userData)
{
    return privateOf(userData)->preKeyPairs.contains(preKeyId) ? 1 : 0;
}

// Leaves both the removal and the replacement to renewPreKeyPairs(); its false becomes an error
// for libomemo-c.
int removePreKey(uint32_t preKeyId, void *userData)
{
    return privateOf(userData)->renewPreKeyPairs(preKeyId) ? 0 : -1;
}

int loadSignedPreKey(signal_buffer **record, uint32_t signedPreKeyId, void *userData)
{
    auto *d = privateOf(userData);
    const auto pair = d->signedPreKeyPairs.value(signedPreKeyId);
    if (pair.data.isEmpty()) {
        return SG_ERR_INVALID_KEY_ID;
    }
    *record = bufferFrom(pair.data.byteArray());
    if (!*record) {
        d->warning(QStringLiteral("Signed pre key pair could not be loaded"));
        return SG_ERR_INVALID_KEY_ID;
    }
    return 0;
}

int storeSignedPreKey(uint32_t signedPreKeyId, uint8_t *record, size_t recordLength, void *userData)
{
    auto *d = privateOf(userData);
    // The creation date is the time of this call, in UTC; it is not read from the record. Memory
    // and storage get the same date because both take it from this pair.
    SignedPreKeyPair pair {
        QDateTime::currentDateTimeUtc(),
        SecureByteArray(reinterpret_cast<const char *>(record), qsizetype(recordLength))};
    d->signedPreKeyPairs.insert(signedPreKeyId, pair);
    d->storageWrites.add(d->storage->addSignedPreKeyPair(
        signedPreKeyId, {pair.creationDate, pair.data.byteArray()}));
    return 0;
}

int containsSignedPreKey(uint32_t signedPreKeyId, void *userData)
{
    return privateOf(userData)->signedPreKeyPairs.contains(signedPreKeyId) ? 1 : 0;
}

// An unknown ID is no error: memory stays as it is, the storage is still asked to remove it, and 0
// is returned.
int removeSignedPreKey(uint32_t signedPreKeyId, void *userData)
{
    auto *d = privateOf(userData);
    d->signedPreKeyPairs.remove(signedPreKeyId);
    d->storageWrites.add(d->storage->removeSignedPreKeyPair(signedPreKeyId));
    return 0;
}

// Returns 1 with a copy of the session, 0 when the device is unknown or has no session, and -1
// when the copy fails. `record` is left untouched when there is no session.
int loadSessionFunc(signal_buffer **record, signal_buffer **,
                    const signal_protocol_address *address, void *userData)
{
    auto *d = privateOf(userData);
    const auto *device = d->findDevice(jidOf(address), deviceIdOf(address));
    const auto session = device ? device->session : QByteArray();
    if (session.isEmpty()) {
        return 0;
    }
    *record = bufferFrom(session);
    if (!*record) {
        d->warning(QStringLiteral("Session could not be loaded"));
        return -1;
    }
    return 1;
}

int getSubDeviceSessionsFunc(signal_int_list **sessions, const char *name, size_t nameLength,
                             void *userData)
{
    auto *d = privateOf(userData);
    // An unknown JID gives an empty map here, so the caller gets an empty list and a count of 0,
    // not an error.
    const auto devices = d->devices.value(jidOf(name, nameLength));
    auto *list = signal_int_list_alloc();
    if (!list) {
        d->warning(QStringLiteral("Device ID could not be added to list"));
        return -1;
    }
    for (auto it = devices.cbegin(); it != devices.cend(); ++it) {
        // Leaves out devices without a session and those that have reached the limit of unanswered
        // stanzas. With three devices, one lacking a session and one at the limit, the list holds
        // one ID and 1 is returned.
        if (it->session.isEmpty()
            || it->unansweredSentCount == KorviOmemoManagerPrivate::UnansweredStanzasLimit) {
            continue;
        }
        if (signal_int_list_push_back(list, int(it.key())) < 0) {
            // The list passes to the caller only through `sessions` below, so until then a failure
            // has to free it here.
            signal_int_list_free(list);
            d->warning(QStringLiteral("Device ID could not be added to list"));
            return -1;
        }
    }
    *sessions = list;
    return int(signal_int_list_size(list));
}

int storeSessionFunc(const signal_protocol_address *address, uint8_t *record, size_t recordLength,
                     uint8_t *, size_t, void *userData)
{
    auto *d = privateOf(userData);
    // Sessions built while a bundle is being verified are dropped, in memory and in storage.
    // Success is reported so that libomemo-c carries on.
    if (d->isVerifyingBundle) {
        return 0;
    }
    const auto jid = jidOf(address);
    const auto deviceId = deviceIdOf(address);
    // Creates the device entry when there is none yet, unlike the delete callbacks, which use
    // find() to avoid that.
    auto &device = d->devices[jid][deviceId];
    // Root and chain keys: the record replaced is wiped.
    wipeBytes(device.session);
    device.session = bytesOf(record, recordLength);
    // The storage takes whole devices, so the other fields are written again along with the new
    // session.
    d->storageWrites.add(d->storage->addDevice(jid, deviceId, device));
    return 0;
}

int containsSessionFunc(const signal_protocol_address *address, void *userData)
{
    const auto *d = privateOf(userData);
    const auto *device = d->findDevice(jidOf(address), deviceIdOf(address));
    return device && !device->session.isEmpty() ? 1 : 0;
}

int deleteSessionFunc(const signal_protocol_address *address, void *userData)
{
    auto *d = privateOf(userData);
    const auto jid = jidOf(address);
    const auto deviceId = deviceIdOf(address);
    // Unknown addresses are left alone: an empty record would count as a device.
    auto jidDevices = d->devices.find(jid);
    if (jidDevices == d->devices.end()) {
        return 1;
    }
    auto device = jidDevices->find(deviceId);
    if (device == jidDevices->end() || device->session.isEmpty()) {
        return 1;
    }
    // Only the session goes. The device stays in the map with its other fields and is written back
    // with an empty session, which the lookups here treat as no session.
    wipeBytes(device->session);
    d->storageWrites.add(d->storage->addDevice(jid, deviceId, *device));
    return 1;
}

// Counts only sessions that were there: with three devices of which two have a session, two are
// wiped, two writes are started and 2 is returned. The device entries stay.
int deleteAllSessionsFunc(const char *name, size_t nameLength, void *userData)
{
    auto *d = privateOf(userData);
    const auto jid = jidOf(name, nameLength);
    auto jidDevices = d->devices.find(jid);
    if (jidDevices == d->devices.end()) {
        return 0;
    }
    int deleted = 0;
    for (auto device = jidDevices->begin(); device != jidDevices->end(); ++device) {
        if (!device->session.isEmpty()) {
            wipeBytes(device->session);
            d->storageWrites.add(d->storage->addDevice(jid, device.key(), *device));
            ++deleted;
        }
    }
    return deleted;
}

} // namespace Korvi::Omemo::Private

// Can be called again: the tables are refilled and the old store context is replaced. Whatever
// still points to the old context must not be used afterwards.
void KorviOmemoManagerPrivate::initStores()
{
    using namespace Korvi::Omemo::Private;

    identityKeyStore.get_identity_key_pair = getIdentityKeyPair;
    identityKeyStore.get_local_registration_id = getLocalRegistrationId;
    identityKeyStore.save_identity = saveIdentity;
    identityKeyStore.is_trusted_identity = isTrustedIdentity;
    identityKeyStore.destroy_func = destroyFunc;
    // Has to be the public manager object, because privateOf() casts the pointer back to exactly
    // that type. The same holds for the other three tables.
    identityKeyStore.user_data = q;

    preKeyStore.load_pre_key = loadPreKey;
    preKeyStore.store_pre_key = storePreKey;
    preKeyStore.contains_pre_key = containsPreKey;
    preKeyStore.remove_pre_key = removePreKey;
    preKeyStore.destroy_func = destroyFunc;
    preKeyStore.user_data = q;

    signedPreKeyStore.load_signed_pre_key = loadSignedPreKey;
    signedPreKeyStore.store_signed_pre_key = storeSignedPreKey;
    signedPreKeyStore.contains_signed_pre_key = containsSignedPreKey;
    signedPreKeyStore.remove_signed_pre_key = removeSignedPreKey;
    signedPreKeyStore.destroy_func = destroyFunc;
    signedPreKeyStore.user_data = q;

    sessionStore.load_session_func = loadSessionFunc;
    sessionStore.get_sub_device_sessions_func = getSubDeviceSessionsFunc;
    sessionStore.store_session_func = storeSessionFunc;
    sessionStore.contains_session_func = containsSessionFunc;
    sessionStore.delete_session_func = deleteSessionFunc;
    sessionStore.delete_all_sessions_func = deleteAllSessionsFunc;
    sessionStore.destroy_func = destroyFunc;
    sessionStore.user_data = q;

    // Destroying the old context calls the destroy_func of its tables, which does nothing here, so
    // the manager survives.
    if (storeContext) {
        signal_protocol_store_context_destroy(storeContext);
        storeContext = nullptr;
    }
    // The new context keeps a pointer to globalContext, which therefore has to be set up before
    // this and outlive it. The tables are already filled when they are registered below.
    signal_protocol_store_context_create(&storeContext, globalContext);
    signal_protocol_store_context_set_identity_key_store(storeContext, &identityKeyStore);
    signal_protocol_store_context_set_pre_key_store(storeContext, &preKeyStore);
    signal_protocol_store_context_set_signed_pre_key_store(storeContext, &signedPreKeyStore);
    signal_protocol_store_context_set_session_store(storeContext, &sessionStore);
}
