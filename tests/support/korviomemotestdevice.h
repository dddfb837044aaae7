// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemodevicebundle.h"

#include <signal_protocol.h>

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <memory>

namespace KorviTest {

// An OMEMO 2 device made directly with libomemo-c, beside the module under test: its own
// identity, signed pre key and pre keys, stores in memory that trust every identity, and sessions
// with other devices. Tests use it as the other side of a session (and build stanzas with it whose
// every field can be wrong).
//
// It runs on a global context that the test supplies, typically the one of an OMEMO manager under
// test, so that the manager's crypto provider does the work.
class OmemoTestDevice
{
public:
    // A message of a session: the serialized OMEMOKeyExchange (key exchange) or
    // OMEMOAuthenticatedMessage, or the libomemo-c error.
    struct Message
    {
        int result = 0;
        bool isKeyExchange = false;
        QByteArray data;
    };

    OmemoTestDevice(signal_context *globalContext, uint32_t deviceId, uint32_t preKeyCount = 5);
    ~OmemoTestDevice();
    OmemoTestDevice(const OmemoTestDevice &) = delete;
    OmemoTestDevice &operator=(const OmemoTestDevice &) = delete;

    // 0 when the keys could be made.
    int status() const { return m_status; }
    uint32_t deviceId() const { return m_deviceId; }
    // The public identity key in its Ed25519 form, as OMEMO 2 publishes it.
    QByteArray publicIdentityKey() const;
    // The bundle as OMEMO 2 publishes it: the identity key in its Ed25519 form, the signed pre
    // key and the pre keys in their Montgomery forms, the OMEMO signature.
    KorviOmemoDeviceBundle bundle() const;

    // Builds a session with the device of the bundle, using the pre key with that ID; the
    // libomemo-c result.
    int buildSession(const QString &jid, uint32_t deviceId, const KorviOmemoDeviceBundle &bundle,
                     uint32_t preKeyId);
    bool hasSession(const QString &jid, uint32_t deviceId) const;

    Message encrypt(const QString &jid, uint32_t deviceId, const QByteArray &plaintext);
    // The plain text, or the libomemo-c error in `result`.
    QByteArray decrypt(const QString &jid, uint32_t deviceId, const Message &message, int *result);

    // What the stores hold, for tests that look at it.
    QHash<uint32_t, QByteArray> preKeys;
    QHash<uint32_t, QByteArray> signedPreKeys;
    QHash<QString, QByteArray> sessions;

private:
    struct Keys;

    signal_context *m_globalContext;
    signal_protocol_store_context *m_storeContext = nullptr;
    uint32_t m_deviceId;
    int m_status = 0;
    std::unique_ptr<Keys> m_keys;
};

// Decrypts the data of an envelope from the device (jid, deviceId) with the sessions of a store
// context, as a receiving OMEMO 2 device does: the plain text, or the libomemo-c error in
// `result`.
QByteArray decryptEnvelope(signal_protocol_store_context *storeContext,
                           signal_context *globalContext, const QString &jid, uint32_t deviceId,
                           const OmemoTestDevice::Message &message, int *result);

} // namespace KorviTest
