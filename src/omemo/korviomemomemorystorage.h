// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemostorage.h"

#include <memory>

class KorviOmemoMemoryStoragePrivate;

// A KorviOmemoStorage that keeps everything in memory for the lifetime of the object: for tests
// and for applications that keep no OMEMO state across runs. Every operation is done before it
// returns, and its task is already finished. Resetting and destroying it wipes the private key
// material and the session records it held (when no copy of the bytes is still in use
// elsewhere).
//
// Nothing survives the program, so every run sets up a new own device, and each new device stays
// in the account's published device list: contacts keep encrypting for all of them (21 devices
// after 20 runs). A program that runs more than once either uses a persistent KorviOmemoStorage
// (and calls KorviOmemoManager::load() before setUp()), or ends each run with
// KorviOmemoManager::resetOwnDevice() while still logged in, which takes the device out of the
// list and its bundle out of PEP.
class KORVIOMEMO_EXPORT KorviOmemoMemoryStorage : public KorviOmemoStorage
{
public:
    // No own device, no key pairs, no devices.
    KorviOmemoMemoryStorage();
    ~KorviOmemoMemoryStorage() override;

    KorviOmemoMemoryStorage(const KorviOmemoMemoryStorage &) = delete;
    KorviOmemoMemoryStorage &operator=(const KorviOmemoMemoryStorage &) = delete;

    KorviTask<OmemoData> allData() override;

    KorviTask<void> setOwnDevice(const std::optional<OwnDevice> &ownDevice) override;

    KorviTask<void> addSignedPreKeyPair(uint32_t keyId, const SignedPreKeyPair &keyPair) override;
    KorviTask<void> removeSignedPreKeyPair(uint32_t keyId) override;

    KorviTask<void> addPreKeyPairs(const QHash<uint32_t, QByteArray> &keyPairs) override;
    KorviTask<void> removePreKeyPair(uint32_t keyId) override;

    // Removing the last device of a JID drops the JID as well.
    KorviTask<void> addDevice(const QString &jid, uint32_t deviceId, const Device &device) override;
    KorviTask<void> removeDevice(const QString &jid, uint32_t deviceId) override;
    KorviTask<void> removeDevices(const QString &jid) override;

    KorviTask<void> resetAll() override;

private:
    std::unique_ptr<KorviOmemoMemoryStoragePrivate> d;
};
