// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemoglobal.h"
#include "korvitask.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <cstdint>
#include <optional>

// What the OMEMO module keeps beyond a client session: the own device with its identity key
// pair, the own signed pre key pairs and pre key pairs, and what is known about every other
// device (label, identity key, session, counters, removal date). The application implements it
// to persist that state and hands it to KorviOmemoManager, which never deletes it;
// KorviOmemoMemoryStorage keeps it in memory only.
//
// The manager reads everything once, with allData() when it loads, and afterwards only writes.
// Several writes are started without their task being kept: an implementation must carry out
// every write whether or not its task is kept, and apply the writes in the order of the calls.
// Tasks may finish at once or later; they report no errors. A task should finish once its write
// is durable: the manager reports a stanza decrypted, sends one encrypted with a new step of a
// session and publishes its bundle only after the writes these depend on have finished.
//
// The private identity key, the signed pre key pairs and the pre key pairs (and the sessions)
// are handed over in the clear, as libomemo-c serializes them: a persistent implementation must
// encrypt them at rest. Callers always pass bare JIDs; JIDs are compared exactly.
class KORVIOMEMO_EXPORT KorviOmemoStorage
{
public:
    // The device of this client.
    struct OwnDevice
    {
        // Also the registration ID towards libomemo-c and the item ID of the own bundle in PEP.
        uint32_t id = 0;
        // Published in the own device list.
        QString label;
        // The private identity key as libomemo-c serializes an EC private key.
        QByteArray privateIdentityKey;
        // The public identity key in its Ed25519 form; also the own key ID for trust.
        QByteArray publicIdentityKey;
        // The IDs of the signed pre key pair and of the pre key pair generated last.
        uint32_t latestSignedPreKeyId = 1;
        uint32_t latestPreKeyId = 1;
    };

    // One signed pre key pair of the own device.
    struct SignedPreKeyPair
    {
        // When it was generated (UTC).
        QDateTime creationDate;
        // The serialized signed pre key record.
        QByteArray data;
    };

    // What is known about one device of another JID, or another device of the own account.
    struct Device
    {
        // As read from the owner's device list; empty when it gives none.
        QString label;
        // The public identity key, the device's key ID for trust; empty while unknown.
        QByteArray keyId;
        // The serialized libomemo-c session record; empty while there is no session.
        QByteArray session;
        // Stanzas encrypted for the device since one from it was last decrypted.
        int unansweredSentCount = 0;
        // Stanzas decrypted from the device since one was last encrypted for it.
        int unansweredReceivedCount = 0;
        // When the device was found missing from its owner's device list (UTC); null while it
        // is listed.
        QDateTime removalDate;
    };

    // Everything that allData() returns.
    struct OmemoData
    {
        // Empty before set-up and after a reset.
        std::optional<OwnDevice> ownDevice;
        QHash<uint32_t, SignedPreKeyPair> signedPreKeyPairs;
        // Serialized pre key records by ID.
        QHash<uint32_t, QByteArray> preKeyPairs;
        // Owner bare JID -> device ID -> device; the own account's other devices sit under the
        // account's bare JID.
        QHash<QString, QHash<uint32_t, Device>> devices;
    };

    virtual ~KorviOmemoStorage();

    // The complete stored content.
    virtual KorviTask<OmemoData> allData() = 0;

    // Stores the own device, replacing the previous one; an empty optional removes it.
    virtual KorviTask<void> setOwnDevice(const std::optional<OwnDevice> &ownDevice) = 0;

    // Stores the pair under its ID, replacing a pair stored under that ID.
    virtual KorviTask<void> addSignedPreKeyPair(uint32_t keyId, const SignedPreKeyPair &keyPair)
        = 0;
    // Removes the pair with that ID; an unknown ID changes nothing.
    virtual KorviTask<void> removeSignedPreKeyPair(uint32_t keyId) = 0;

    // Stores every entry under its ID, replacing entries with the same ID and keeping others.
    virtual KorviTask<void> addPreKeyPairs(const QHash<uint32_t, QByteArray> &keyPairs) = 0;
    // Removes the pair with that ID; an unknown ID changes nothing.
    virtual KorviTask<void> removePreKeyPair(uint32_t keyId) = 0;

    // Stores the device under its owner's bare JID and its ID, replacing what is stored there.
    // The manager passes the whole record whenever any field changes.
    virtual KorviTask<void> addDevice(const QString &jid, uint32_t deviceId, const Device &device)
        = 0;
    // Removes that device; an unknown JID or ID changes nothing.
    virtual KorviTask<void> removeDevice(const QString &jid, uint32_t deviceId) = 0;
    // Removes every device of the JID.
    virtual KorviTask<void> removeDevices(const QString &jid) = 0;

    // Removes all OMEMO data: own device, both key tables and all devices.
    virtual KorviTask<void> resetAll() = 0;
};
