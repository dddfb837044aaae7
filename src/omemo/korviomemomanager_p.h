// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemodevicebundle.h"
#include "korviomemoglobal.h"
#include "korviomemostorage.h"

#include "korvicrypto_p.h"
#include "korvierror.h"
#include "korvilogger.h"
#include "korvitrustlevel.h"

#include <signal_protocol.h>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QPointer>
#include <QRecursiveMutex>
#include <QString>
#include <QTimer>

#include <cstdint>

class KorviOmemoManager;
class KorviPubSubManager;
class KorviTrustManager;

namespace Korvi::Omemo::Private {

// One own signed pre key pair as the module holds it: its serialized record is wiped when it
// goes.
struct SignedPreKeyPair
{
    QDateTime creationDate;
    Korvi::Private::Crypto::SecureByteArray data;
};

// The text of an error for the module's warnings: "Error('<text>', type=<n>, condition=<n>)" for
// a stanza error, the description otherwise.
KORVIOMEMO_EXPORT QString errorToString(const KorviError &error);

// The lock callbacks of the global context; the user data is the manager.
KORVIOMEMO_EXPORT void lockFunc(void *userData);
KORVIOMEMO_EXPORT void unlockFunc(void *userData);

} // namespace Korvi::Omemo::Private

// All state of the OMEMO module. Members are released in the reverse order of their declaration.
class KORVIOMEMO_EXPORT KorviOmemoManagerPrivate
{
public:
    KorviOmemoManagerPrivate(KorviOmemoManager *q, KorviOmemoStorage *storage);
    ~KorviOmemoManagerPrivate();

    KorviOmemoManagerPrivate(const KorviOmemoManagerPrivate &) = delete;
    KorviOmemoManagerPrivate &operator=(const KorviOmemoManagerPrivate &) = delete;

    // The private object of a manager, for the libomemo-c callbacks that get the manager.
    static KorviOmemoManagerPrivate *get(KorviOmemoManager *manager);

    // Sets up libomemo-c: global context, locking, crypto provider and stores. A failure is
    // logged, and isInitialized stays false.
    void init();
    bool initGlobalContext();
    bool initLocking();
    bool initCryptoProvider();

    // Re-emits the trust changes of the OMEMO keys as the manager's trustLevelsChanged() and
    // deviceChanged() of the known devices with those keys.
    void reactToTrustLevelChanges(const QHash<QString, QMultiHash<QString, QByteArray>> &modifiedKeys);

    // The bare JID of the client's configuration; empty while not registered.
    QString ownBareJid() const;

    void warning(const QString &text) const;
    void debug(const QString &text) const;

    KorviOmemoManager *q;
    // Whether libomemo-c could be set up; nothing calls into it otherwise.
    bool isInitialized = false;
    // Whether the own device was loaded or set up.
    bool isStarted = false;
    bool newDeviceAutoSessionBuilding = false;
    KorviOmemoStorage *storage;
    QPointer<KorviTrustManager> trustManager;
    QPointer<KorviPubSubManager> pubSubManager;
    QMetaObject::Connection trustLevelsChangedConnection;
    QTimer *signedPreKeyPairsRenewalTimer;
    QTimer *deviceRemovalTimer;
    Korvi::TrustLevels acceptedSessionBuildingTrustLevels = Korvi::TrustLevel::AutomaticallyTrusted
        | Korvi::TrustLevel::ManuallyTrusted | Korvi::TrustLevel::Authenticated;
    KorviOmemoStorage::OwnDevice ownDevice;
    // Serialized own pre key records by ID; wiped when they go.
    QHash<uint32_t, Korvi::Private::Crypto::SecureByteArray> preKeyPairs;
    QHash<uint32_t, Korvi::Omemo::Private::SignedPreKeyPair> signedPreKeyPairs;
    // The own bundle as it is published.
    KorviOmemoDeviceBundle deviceBundle;
    int maximumDevicesPerJid = 200;
    int maximumDevicesPerStanza = 1000;
    // Known devices by owner bare JID and device ID: contacts' devices and the own account's
    // other devices. At most maximumDevicesPerJid devices per JID come from device lists.
    QHash<QString, QHash<uint32_t, KorviOmemoStorage::Device>> devices;
    QList<QString> manuallySubscribedJids;
    signal_context *globalContext = nullptr;
    signal_protocol_store_context *storeContext = nullptr;
    QRecursiveMutex mutex;
    signal_crypto_provider cryptoProvider {};
    signal_protocol_identity_key_store identityKeyStore {};
    signal_protocol_pre_key_store preKeyStore {};
    signal_protocol_signed_pre_key_store signedPreKeyStore {};
    signal_protocol_session_store sessionStore {};
};
