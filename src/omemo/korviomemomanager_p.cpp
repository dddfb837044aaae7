// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviomemomanager_p.h"

#include "korviomemoconstants_p.h"
#include "korviomemocryptoprovider_p.h"
#include "korviomemomanager.h"
#include "korviomemowipe_p.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvilifeguard_p.h"
#include "korvistanza.h"
#include "korviutils_p.h"

using namespace Korvi::Omemo::Private;
using Korvi::Private::LifeGuard;

namespace Korvi::Omemo::Private {

QString errorToString(const KorviError &error)
{
    // Only an error that carries a stanza error has a type and a condition to show; for others the
    // description is all there is.
    if (const auto stanzaError = error.value<KorviStanza::Error>()) {
        // The three-argument arg() fills all places in one pass, so a "%2" inside the error's text
        // stays as it is instead of being replaced by the type.
        return QStringLiteral("Error('%1', type=%2, condition=%3)")
            .arg(stanzaError->text(), QString::number(int(stanzaError->type())),
                 QString::number(int(stanzaError->condition())));
    }
    return error.description;
}

// Blocks until the manager's mutex is free. The mutex is recursive, so a thread that holds it may
// lock again, as long as each lock gets its own unlock.
void lockFunc(void *userData)
{
    KorviOmemoManagerPrivate::get(static_cast<KorviOmemoManager *>(userData))->mutex.lock();
}

void unlockFunc(void *userData)
{
    KorviOmemoManagerPrivate::get(static_cast<KorviOmemoManager *>(userData))->mutex.unlock();
}

} // namespace Korvi::Omemo::Private

// Both timers are children of the manager, so Qt deletes them with it and the destructor leaves
// them alone. Neither is started here, and no library context exists before init().
KorviOmemoManagerPrivate::KorviOmemoManagerPrivate(KorviOmemoManager *q, KorviOmemoStorage *storage)
    : q(q)
    , storage(storage)
    , signedPreKeyPairsRenewalTimer(new QTimer(q))
    , deviceRemovalTimer(new QTimer(q))
{ }

KorviOmemoManagerPrivate::~KorviOmemoManagerPrivate()
{
    // The store context refers to the global context: it goes first.
    if (storeContext) {
        signal_protocol_store_context_destroy(storeContext);
    }
    if (globalContext) {
        signal_context_destroy(globalContext);
    }
    // Key material is overwritten while the members still exist; releasing them alone would leave
    // the bytes in freed memory.
    wipeBytes(ownDevice.privateIdentityKey);
    wipeSessions();
    // The pool holds raw pointers, which the vector would not release by itself.
    for (auto *context : sha512ContextPool) {
        releaseSha512Context(context);
    }
}

void KorviOmemoManagerPrivate::wipeSessions()
{
    // The references are non-const so that the wipe works on the records in the table, not on
    // copies.
    for (auto &jidDevices : devices) {
        for (auto &device : jidDevices) {
            wipeBytes(device.session);
        }
    }
}

void KorviOmemoManagerPrivate::init()
{
    // The order matters: locking and crypto provider are set on the context made first, and &&
    // stops at the first failure. The failed step logs its own warning before the general one
    // below.
    if (initGlobalContext() && initLocking() && initCryptoProvider()) {
        initStores();
        isInitialized = true;
    } else {
        warning(QStringLiteral("OMEMO library could not be initialized"));
    }
}

bool KorviOmemoManagerPrivate::initGlobalContext()
{
    if (globalContext) {
        signal_context_destroy(globalContext);
        globalContext = nullptr;
    }
    // The manager passed here is the user data that lockFunc() and unlockFunc() cast back, so it
    // must outlive the context.
    if (signal_context_create(&globalContext, q) < 0) {
        // Null keeps the destructor from destroying a context that was not created.
        globalContext = nullptr;
        warning(QStringLiteral("Signal context could not be be created"));
        return false;
    }
    return true;
}

bool KorviOmemoManagerPrivate::initLocking()
{
    if (signal_context_set_locking_functions(globalContext, lockFunc, unlockFunc) < 0) {
        warning(QStringLiteral("Locking functions could not be set"));
        return false;
    }
    return true;
}

bool KorviOmemoManagerPrivate::initCryptoProvider()
{
    cryptoProvider = createCryptoProvider(this);
    if (signal_context_set_crypto_provider(globalContext, &cryptoProvider) < 0) {
        warning(QStringLiteral("Crypto provider could not be set"));
        return false;
    }
    return true;
}

// The outer hash is keyed by encryption namespace, the inner one by key owner JID. If keys K1 and
// K2 of one JID change and its devices 5 and 9 hold them, trustLevelsChanged() is emitted once
// with both keys, then deviceChanged() for 5 and for 9.
void KorviOmemoManagerPrivate::reactToTrustLevelChanges(
    const QHash<QString, QMultiHash<QString, QByteArray>> &modifiedKeys)
{
    const auto omemoKeys = modifiedKeys.find(OmemoNamespace.toString());
    if (omemoKeys == modifiedKeys.cend()) {
        return;
    }
    // The devices are collected first: a slot may change the table, or delete the manager.
    QList<std::pair<QString, uint32_t>> changedDevices;
    for (auto key = omemoKeys->cbegin(); key != omemoKeys->cend(); ++key) {
        const auto jidDevices = devices.constFind(key.key());
        if (jidDevices == devices.cend()) {
            // A key may belong to a JID without known devices; it is still part of
            // trustLevelsChanged().
            continue;
        }
        for (auto device = jidDevices->cbegin(); device != jidDevices->cend(); ++device) {
            if (device->keyId == key.value()) {
                changedDevices.append({key.key(), device.key()});
                break;
            }
        }
    }
    const LifeGuard alive(q);
    if (!omemoKeys->isEmpty()) {
        Q_EMIT q->trustLevelsChanged(*omemoKeys);
        // Once the manager is gone, neither q nor a member may be touched, so this is checked
        // after every emission.
        if (!alive) {
            return;
        }
    }
    for (const auto &[jid, deviceId] : std::as_const(changedDevices)) {
        Q_EMIT q->deviceChanged(jid, deviceId);
        if (!alive) {
            return;
        }
    }
}

const KorviOmemoStorage::Device *KorviOmemoManagerPrivate::findDevice(const QString &jid,
                                                                      uint32_t deviceId) const
{
    const auto jidDevices = devices.constFind(jid);
    if (jidDevices == devices.cend()) {
        return nullptr;
    }
    const auto device = jidDevices->constFind(deviceId);
    return device == jidDevices->cend() ? nullptr : &*device;
}

// The non-const find() detaches the table from shared copies, so writing through the pointer
// changes only this table. Adding or removing devices may leave the pointer dangling: look the
// device up again afterwards.
KorviOmemoStorage::Device *KorviOmemoManagerPrivate::findDevice(const QString &jid,
                                                                uint32_t deviceId)
{
    const auto jidDevices = devices.find(jid);
    if (jidDevices == devices.end()) {
        return nullptr;
    }
    const auto device = jidDevices->find(deviceId);
    return device == jidDevices->end() ? nullptr : &*device;
}

QString KorviOmemoManagerPrivate::ownBareJid() const
{
    const auto *client = q->client();
    return client ? Korvi::Private::comparableJid(client->configuration().jidBare()) : QString();
}

bool KorviOmemoManagerPrivate::isOwnJid(const QString &bareJid) const
{
    // Without a client ownBareJid() is empty, so the client is checked first to keep an empty JID
    // from counting as the own one.
    return q->client() && Korvi::Private::isSameJid(bareJid, ownBareJid());
}

// The table compares its keys exactly; without this mapping, two spellings of the own JID would
// lead to two separate entries.
QString KorviOmemoManagerPrivate::deviceOwnerJid(const QString &bareJid) const
{
    return isOwnJid(bareJid) ? ownBareJid() : bareJid;
}

void KorviOmemoManagerPrivate::warning(const QString &text) const
{
    // Slots connected directly run before this returns.
    Q_EMIT q->logMessage(KorviLogger::WarningMessage, text);
}

void KorviOmemoManagerPrivate::information(const QString &text) const
{
    Q_EMIT q->logMessage(KorviLogger::InformationMessage, text);
}

void KorviOmemoManagerPrivate::debug(const QString &text) const
{
    Q_EMIT q->logMessage(KorviLogger::DebugMessage, text);
}
