// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviomemomemorystorage.h"

#include "korviomemowipe_p.h"

#include "korvitrusttasks_p.h"

using Korvi::Omemo::Private::wipeBytes;

// Keeps the own device, both kinds of key pairs and the devices of each JID in hash tables behind
// a pointer, and hands out copies of them through allData(). The writers change the tables in
// place. Secret bytes pass through wipeBytes() before their entry is replaced or erased, and the
// destructor does the same for what is left at the end, so a new field with secrets needs both.
// There is no locking: calls must not overlap between threads.
class KorviOmemoMemoryStoragePrivate
{
public:
    ~KorviOmemoMemoryStoragePrivate()
    {
        if (ownDevice) {
            wipeBytes(ownDevice->privateIdentityKey);
        }
        for (auto &pair : signedPreKeyPairs) {
            wipeBytes(pair.data);
        }
        for (auto &pair : preKeyPairs) {
            wipeBytes(pair);
        }
        for (auto &jidDevices : devices) {
            for (auto &device : jidDevices) {
                wipeBytes(device.session);
            }
        }
    }

    std::optional<KorviOmemoStorage::OwnDevice> ownDevice;
    QHash<uint32_t, QByteArray> preKeyPairs;
    QHash<uint32_t, KorviOmemoStorage::SignedPreKeyPair> signedPreKeyPairs;
    QHash<QString, QHash<uint32_t, KorviOmemoStorage::Device>> devices;
};

KorviOmemoMemoryStorage::KorviOmemoMemoryStorage()
    : d(std::make_unique<KorviOmemoMemoryStoragePrivate>())
{ }

KorviOmemoMemoryStorage::~KorviOmemoMemoryStorage() = default;

KorviTask<KorviOmemoStorage::OmemoData> KorviOmemoMemoryStorage::allData()
{
    // Qt containers share their data, so these copies are cheap. As long as the caller holds the
    // result, the key bytes count as in use and a wipe of the stored entry does not reach them.
    OmemoData data;
    data.ownDevice = d->ownDevice;
    data.signedPreKeyPairs = d->signedPreKeyPairs;
    data.preKeyPairs = d->preKeyPairs;
    data.devices = d->devices;
    return Korvi::Private::makeReadyTask(std::move(data));
}

KorviTask<void> KorviOmemoMemoryStorage::setOwnDevice(const std::optional<OwnDevice> &ownDevice)
{
    // The private key replaced is wiped once nothing else shares it.
    if (d->ownDevice) {
        wipeBytes(d->ownDevice->privateIdentityKey);
    }
    // An empty optional is valid too and leaves the storage without an own device.
    d->ownDevice = ownDevice;
    return Korvi::Private::finishedTask();
}

KorviTask<void> KorviOmemoMemoryStorage::addSignedPreKeyPair(uint32_t keyId,
                                                             const SignedPreKeyPair &keyPair)
{
    // For an ID already stored, the old bytes are wiped before the new pair is assigned; a plain
    // insert() would release them unwiped.
    if (auto known = d->signedPreKeyPairs.find(keyId); known != d->signedPreKeyPairs.end()) {
        wipeBytes(known->data);
        *known = keyPair;
    } else {
        d->signedPreKeyPairs.insert(keyId, keyPair);
    }
    return Korvi::Private::finishedTask();
}

KorviTask<void> KorviOmemoMemoryStorage::removeSignedPreKeyPair(uint32_t keyId)
{
    if (auto known = d->signedPreKeyPairs.find(keyId); known != d->signedPreKeyPairs.end()) {
        // Wiping comes first because erase() invalidates the iterator. An unknown ID is ignored.
        wipeBytes(known->data);
        d->signedPreKeyPairs.erase(known);
    }
    return Korvi::Private::finishedTask();
}

KorviTask<void> KorviOmemoMemoryStorage::addPreKeyPairs(const QHash<uint32_t, QByteArray> &keyPairs)
{
    // With nothing stored there is nothing to wipe, so the whole table is taken over. Otherwise
    // the pairs are merged: with 1 and 2 stored, adding 2 and 3 leaves 1, 2 and 3, with 2
    // replaced.
    if (d->preKeyPairs.isEmpty()) {
        d->preKeyPairs = keyPairs;
        return Korvi::Private::finishedTask();
    }
    for (auto pair = keyPairs.cbegin(); pair != keyPairs.cend(); ++pair) {
        // operator[] creates an empty entry for a new ID, so new and replaced pairs take the same
        // path.
        auto &stored = d->preKeyPairs[pair.key()];
        wipeBytes(stored);
        stored = pair.value();
    }
    return Korvi::Private::finishedTask();
}

KorviTask<void> KorviOmemoMemoryStorage::removePreKeyPair(uint32_t keyId)
{
    // A consumed pre key: its private half goes for good.
    if (auto known = d->preKeyPairs.find(keyId); known != d->preKeyPairs.end()) {
        wipeBytes(*known);
        d->preKeyPairs.erase(known);
    }
    return Korvi::Private::finishedTask();
}

KorviTask<void> KorviOmemoMemoryStorage::addDevice(const QString &jid, uint32_t deviceId,
                                                   const Device &device)
{
    // Creates the table of a JID when its first device is added.
    auto &jidDevices = d->devices[jid];
    // The session record replaced is wiped once nothing else shares it.
    if (auto known = jidDevices.find(deviceId); known != jidDevices.end()) {
        wipeBytes(known->session);
        *known = device;
    } else {
        jidDevices.insert(deviceId, device);
    }
    return Korvi::Private::finishedTask();
}

KorviTask<void> KorviOmemoMemoryStorage::removeDevice(const QString &jid, uint32_t deviceId)
{
    if (auto it = d->devices.find(jid); it != d->devices.end()) {
        if (auto known = it->find(deviceId); known != it->end()) {
            wipeBytes(known->session);
        }
        // Does nothing for an unknown device ID, but invalidates the iterator used above, so the
        // session has to be wiped before.
        it->remove(deviceId);
        if (it->isEmpty()) {
            d->devices.erase(it);
        }
    }
    return Korvi::Private::finishedTask();
}

KorviTask<void> KorviOmemoMemoryStorage::removeDevices(const QString &jid)
{
    if (auto it = d->devices.find(jid); it != d->devices.end()) {
        for (auto &device : *it) {
            wipeBytes(device.session);
        }
        d->devices.erase(it);
    }
    return Korvi::Private::finishedTask();
}

KorviTask<void> KorviOmemoMemoryStorage::resetAll()
{
    // The new, empty object is built first; assigning it destroys the old one, whose destructor
    // does the wiping. Clearing the tables one by one would skip that.
    d = std::make_unique<KorviOmemoMemoryStoragePrivate>();
    return Korvi::Private::finishedTask();
}
