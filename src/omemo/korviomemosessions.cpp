// SPDX-License-Identifier: LGPL-2.1-or-later
// Sessions with other devices: trust decisions for new keys, session building from bundles and
// the empty OMEMO messages that carry key exchanges.
#include "korviomemoconstants_p.h"
#include "korviomemoencryption_p.h"
#include "korviomemolibholder_p.h"
#include "korviomemomanager_p.h"

#include "korviclient.h"
#include "korvilifeguard_p.h"
#include "korvimessage.h"
#include "korviomemoelement.h"
#include "korvitrustmanager.h"

#include <curve.h>
#include <session_builder.h>
#include <session_pre_key.h>

#include <QRandomGenerator64>

using namespace Korvi::Omemo::Private;
using namespace Qt::Literals::StringLiterals;
using Korvi::Private::LifeGuard;
using Korvi::Private::Crypto::SecureByteArray;

namespace {

// Turns the published bundle of another device into a working session and announces it with an
// empty message. buildSessionForDevice() leads the path: it fetches the bundle, compares its key
// with the known one, tries the bundle out, settles the key's trust level, builds the session and
// calls sendEmptyMessage(). These steps are coroutines that share the device table, the queue of
// storage writes and the own device's state, all of which can change while one of them waits. That
// is why records are looked up again instead of being kept across a wait. Failures are logged and
// come back as false or as an error result.
constexpr qsizetype EmptyMessageKeyMaterialSize = 32;

QString deviceText(const QString &jid, uint32_t deviceId)
{
    return u"JID '"_s + jid + u"' and device ID '"_s + QString::number(deviceId) + u"'"_s;
}

// A uniformly drawn index in [0, count), count > 0.
qsizetype drawIndex(qsizetype count)
{
    // Setting all bits below the highest one gives the smallest mask of the form 2^n - 1 that
    // covers count - 1. For count = 100, 99 (binary 1100011) becomes 127; for count = 1 the mask
    // is 0 and the first draw already fits.
    quint64 mask = quint64(count - 1);
    for (int shift = 1; shift < 64; shift <<= 1) {
        mask |= mask >> shift;
    }
    quint64 value;
    // Values past the end are drawn again, since a modulo would favour the low indexes. With count
    // = 100, results from 100 to 127 are rejected. The mask stays below twice the count, so more
    // than half of the possible draws fit and the loop ends quickly.
    do {
        value = QRandomGenerator64::system()->generate64() & mask;
    } while (value >= quint64(count));
    return qsizetype(value);
}

} // namespace

// Empty OMEMO messages

KorviTask<Korvi::SendResult> KorviOmemoManagerPrivate::sendEmptyMessage(QString recipientJid,
                                                                        uint32_t recipientDeviceId)
{
    if (!isInitialized || !isStarted || !q->client()) {
        co_return Korvi::SendResult(KorviError {
            QStringLiteral("OMEMO manager must be initialized before encrypting: load() or "
                           "setUp() the own device first"),
            Korvi::SendError::EncryptionError});
    }
    // The address only points into this UTF-8 copy, so the copy has to live as long as the address
    // is used. Its length counts bytes, not characters.
    const auto name = recipientJid.toUtf8();
    const signal_protocol_address address {name.constData(), size_t(name.size()),
                                           int32_t(recipientDeviceId)};
    // There is no payload to protect: a block of fixed size goes through the session, and the
    // envelope made from it is all the recipient needs to advance or set up its side.
    const auto encrypted =
        encryptEnvelopeData(&address, SecureByteArray(EmptyMessageKeyMaterialSize));
    if (!encrypted) {
        warning(u"OMEMO envelope for recipient "_s + deviceText(recipientJid, recipientDeviceId)
                + u" could not be created because its data could not be encrypted"_s);
        co_return Korvi::SendResult(
            KorviError {QStringLiteral("OMEMO envelope could not be created"),
                        Korvi::SendError::EncryptionError});
    }
    KorviOmemoEnvelope envelope;
    envelope.setRecipientDeviceId(recipientDeviceId);
    // Tells the recipient whether the data also carries a key exchange, from which it can build
    // its side of the session.
    envelope.setUsedForKeyExchange(encrypted->second);
    envelope.setData(encrypted->first);
    KorviOmemoElement element;
    element.addEnvelope(recipientJid, envelope);
    element.setSenderDeviceId(ownDevice.id);

    KorviMessage message;
    message.setTo(recipientJid);
    // The message has no body, so the hint asks servers to keep it for devices that are offline.
    message.addHint(KorviMessage::Store);
    message.setOmemoElement(element);
    // The step of the session it was encrypted with is stored before it goes out: after a crash
    // the session must not encrypt with the same key again.
    auto applied = storageWrites.applied();
    applied.withContext(q);
    co_await applied;
    // Fetched again because the manager may have lost its client while the writes were finishing.
    auto *client = q->client();
    if (!client) {
        co_return Korvi::SendResult(
            KorviError {QStringLiteral("OMEMO manager is not added to a client"),
                        Korvi::SendError::Disconnected});
    }
    auto sending = client->send(std::move(message));
    sending.withContext(q);
    co_return co_await sending;
}

// Trust decisions for new keys

KorviTask<Korvi::TrustLevel> KorviOmemoManagerPrivate::decideTrustLevelOfNewKey(QString keyOwnerJid,
                                                                                QByteArray keyId)
{
    auto policyRequest = q->securityPolicy();
    policyRequest.withContext(q);
    const auto policy = co_await policyRequest;
    // Distrust is the starting point and also the result without a policy. Only a policy combined
    // with an owner who has no authenticated key yet raises it.
    auto trustLevel = Korvi::TrustLevel::AutomaticallyDistrusted;
    if (policy != Korvi::TrustSecurityPolicy::NoPolicy) {
        auto authenticatedKeyRequest = trustManager->hasKey(
            OmemoNamespace.toString(), keyOwnerJid, Korvi::TrustLevel::Authenticated);
        authenticatedKeyRequest.withContext(q);
        // Once the owner has an authenticated key, further keys are no longer trusted
        // automatically. A contact's first device thus starts as AutomaticallyTrusted, but a
        // second one that appears after the first was authenticated starts as
        // AutomaticallyDistrusted.
        if (!co_await authenticatedKeyRequest) {
            trustLevel = Korvi::TrustLevel::AutomaticallyTrusted;
        }
    }
    // Storing may finish at once and emit trustLevelsChanged() before the call returns. A slot may
    // delete the manager, so q must not be used again until this is checked.
    const LifeGuard alive(q);
    auto storing = addKeyWithTrustLevel(std::move(keyOwnerJid), std::move(keyId), trustLevel);
    if (!alive) {
        co_return trustLevel;
    }
    storing.withContext(q);
    co_return co_await storing;
}

// The signal is emitted only after the trust manager has finished storing, so a slot that asks for
// the level finds the new one. The arguments are taken by value because a coroutine's reference
// parameters could dangle once it is suspended.
KorviTask<Korvi::TrustLevel> KorviOmemoManagerPrivate::addKeyWithTrustLevel(
    QString keyOwnerJid, QByteArray keyId, Korvi::TrustLevel trustLevel)
{
    const QList<QByteArray> keyIds {keyId};
    auto adding = trustManager->addKeys(OmemoNamespace.toString(), keyOwnerJid, keyIds, trustLevel);
    adding.withContext(q);
    co_await adding;
    QMultiHash<QString, QByteArray> modifiedKeys;
    modifiedKeys.insert(keyOwnerJid, keyId);
    Q_EMIT q->trustLevelsChanged(modifiedKeys);
    co_return trustLevel;
}

// Session building

KorviTask<bool> KorviOmemoManagerPrivate::buildSessionForNewDevice(QString jid, uint32_t deviceId)
{
    // Devices seen before the start get their sessions from buildMissingSessions() or the first
    // stanza.
    if (!newDeviceAutoSessionBuilding || !isInitialized || !isStarted) {
        // Skipping is reported as success, since nothing has failed.
        return Korvi::Private::makeReadyTask(true);
    }
    return buildSessionForDevice(std::move(jid), deviceId);
}

// With decideTrust, the device must already be in the table, and an undecided key gets its level
// here. Without it, the device may be an unknown sender: an undecided level is left as it is and a
// record is made only after the level was accepted. The result is true only if the empty message
// was sent as well.
KorviTask<bool> KorviOmemoManagerPrivate::buildSessionForDevice(QString jid, uint32_t deviceId,
                                                                bool decideTrust)
{
    // Sessions need libomemo-c and the own device's keys.
    if (!isInitialized) {
        warning(u"Session could not be created for "_s + deviceText(jid, deviceId)
                + u" because the OMEMO library could not be initialized"_s);
        co_return false;
    }
    if (!isStarted) {
        warning(u"Session could not be created for "_s + deviceText(jid, deviceId)
                + u" because the own device is not loaded or set up yet: call load() or "
                  "setUp() first"_s);
        co_return false;
    }
    auto bundleRequest = requestDeviceBundle(jid, deviceId);
    bundleRequest.withContext(q);
    const auto bundle = co_await bundleRequest;
    if (!bundle) {
        warning(u"Session could not be created because no device bundle could be fetched for "_s
                + deviceText(jid, deviceId));
        co_return false;
    }
    // The record is looked up again after every wait: device list updates change the table. A
    // sender that is not known has none until its key is accepted.
    auto *device = findDevice(jid, deviceId);
    if (!device && decideTrust) {
        warning(u"Session could not be created for "_s + deviceText(jid, deviceId)
                + u" because the device is no longer known"_s);
        co_return false;
    }
    const auto keyId = bundle->publicIdentityKey();
    // A bundle never replaces a known key: that would hand the device to whoever can publish
    // there.
    if (device && !device->keyId.isEmpty() && device->keyId != keyId) {
        warning(u"Session could not be created for "_s + deviceText(jid, deviceId)
                + u" because the bundle's identity key differs from the known key"_s);
        co_return false;
    }
    // Nothing of a bundle is adopted before its keys and signature verified.
    if (!verifyDeviceBundle(jid, deviceId, *bundle)) {
        warning(u"Session could not be created for "_s + deviceText(jid, deviceId)
                + u" because its bundle does not verify"_s);
        co_return false;
    }
    const LifeGuard alive(q);
    if (decideTrust) {
        device = findDevice(jid, deviceId);
        if (!device) {
            co_return false;
        }
        // Only a missing key is filled in; a known one was already found equal to the bundle's.
        // The write is queued before the signal, so the change is on its way to the storage
        // whatever a slot does.
        if (device->keyId.isEmpty()) {
            device->keyId = keyId;
            storageWrites.add(storage->addDevice(jid, deviceId, *device));
            Q_EMIT q->deviceChanged(jid, deviceId);
            if (!alive) {
                co_return false;
            }
        }
    }

    auto trustLevelRequest = q->trustLevel(jid, keyId);
    trustLevelRequest.withContext(q);
    auto trustLevel = co_await trustLevelRequest;
    // Only an undecided key gets an automatic level; one that was set before, by the user for
    // example, is left untouched.
    if (trustLevel == Korvi::TrustLevel::Undecided && decideTrust) {
        auto decision = decideTrustLevelOfNewKey(jid, keyId);
        if (!alive) {
            co_return false;
        }
        decision.withContext(q);
        trustLevel = co_await decision;
    }
    if (!acceptedSessionBuildingTrustLevels.testFlags(trustLevel)) {
        warning(u"Session could not be created for JID '"_s + jid + u"' with device ID '"_s
                + QString::number(deviceId) + u"' because its key's trust level '"_s
                + QString::number(int(trustLevel)) + u"' is not accepted"_s);
        co_return false;
    }
    if (!decideTrust) {
        // A sender that was not known: its device is filed now that its key's level is accepted.
        if (!mayAddDeviceRecord(jid, deviceId)) {
            co_return false;
        }
        // The lookup creates a missing record, so permission to add one has to be asked first. A
        // record that gained a key during the waits is kept, and a differing key is caught by the
        // comparison below.
        auto &record = devices[jid][deviceId];
        if (record.keyId.isEmpty()) {
            record.keyId = keyId;
            storageWrites.add(storage->addDevice(jid, deviceId, record));
            Q_EMIT q->deviceChanged(jid, deviceId);
            if (!alive) {
                co_return false;
            }
        }
    }
    device = findDevice(jid, deviceId);
    const auto name = jid.toUtf8();
    const signal_protocol_address address {name.constData(), size_t(name.size()),
                                           int32_t(deviceId)};
    // The device may have been removed or given another key during the waits. Comparing again ties
    // the session to the key whose trust level was checked. Only then does the real build run,
    // this time with the session being kept.
    if (!device || device->keyId != keyId || !buildSessionFromBundle(address, *bundle)) {
        warning(u"Session could not be created for "_s + deviceText(jid, deviceId));
        co_return false;
    }
    // The other device learns of the session only through a message encrypted with it, so one is
    // sent right away instead of waiting for the first real stanza.
    auto sending = sendEmptyMessage(jid, deviceId);
    sending.withContext(q);
    const auto sendResult = co_await sending;
    // The session stays in place here; false only says that the other device was not told about
    // it.
    if (std::holds_alternative<KorviError>(sendResult)) {
        warning(u"Session could be created but empty message could not be sent to "_s
                + deviceText(jid, deviceId));
        co_return false;
    }
    co_return true;
}

bool KorviOmemoManagerPrivate::verifyDeviceBundle(const QString &jid, uint32_t deviceId,
                                                  const KorviOmemoDeviceBundle &deviceBundle)
{
    // libomemo-c's own checks (keys, signature of the signed pre key) on a session that the
    // session store drops.
    const auto name = jid.toUtf8();
    const signal_protocol_address address {name.constData(), size_t(name.size()),
                                           int32_t(deviceId)};
    // The flag must cover this one call and nothing else. Nothing may wait between setting and
    // clearing it, or a session built meanwhile by other code would be dropped too.
    isVerifyingBundle = true;
    const bool verified = buildSessionFromBundle(address, deviceBundle);
    isVerifyingBundle = false;
    return verified;
}

// Serves both the trial run and the real build; each call draws its own pre key, so the two may
// use different ones.
bool KorviOmemoManagerPrivate::buildSessionFromBundle(const signal_protocol_address &address,
                                                      const KorviOmemoDeviceBundle &deviceBundle)
{
    const auto preKeys = deviceBundle.publicPreKeys();
    // Also upholds the precondition of drawIndex(), whose loop would never end for a count of 0.
    if (preKeys.isEmpty()) {
        warning(QStringLiteral("No public pre key could be found in device bundle"));
        return false;
    }
    const auto preKeyIds = preKeys.keys();
    // Pre key IDs may have gaps, so a position in the list is drawn rather than an ID: with the
    // IDs 5, 9 and 40, index 1 picks 9. A random choice makes it less likely that several devices
    // use up the same pre key.
    const auto preKeyId = preKeyIds.at(drawIndex(preKeyIds.size()));

    SessionBuilderHolder builder;
    if (session_builder_create(builder.ptrRef(), storeContext, &address, globalContext) < 0) {
        warning(QStringLiteral("Session builder could not be created"));
        return false;
    }
    // Version 4 selects libomemo-c's OMEMO 2 variant. It has to be set before the bundle is
    // processed, because the session is built for that version.
    session_builder_set_version(builder.get(), 4);

    RefHolder<session_pre_key_bundle> sessionBundle;
    if (!createSessionPreKeyBundle(sessionBundle.ptrRef(), deviceBundle.publicIdentityKey(),
                                   deviceBundle.signedPublicPreKey(),
                                   deviceBundle.signedPublicPreKeyId(),
                                   deviceBundle.signedPublicPreKeySignature(),
                                   preKeys.value(preKeyId), preKeyId)) {
        warning(QStringLiteral("Session bundle could not be created"));
        return false;
    }
    // Checks the signature of the signed pre key with the identity key, derives the session and
    // passes it to the session store, so no separate saving step follows.
    if (session_builder_process_pre_key_bundle(builder.get(), sessionBundle.get()) != 0) {
        warning(QStringLiteral("Session bundle could not be processed"));
        return false;
    }
    return true;
}

// On success the caller owns the new bundle and must release it. The bundle takes its own
// references to the three keys, so the holders here can let go of theirs on return.
bool KorviOmemoManagerPrivate::createSessionPreKeyBundle(
    session_pre_key_bundle **sessionBundle, const QByteArray &publicIdentityKey,
    const QByteArray &signedPublicPreKey, uint32_t signedPublicPreKeyId,
    const QByteArray &signedPublicPreKeySignature, const QByteArray &publicPreKey,
    uint32_t publicPreKeyId)
{
    RefHolder<ec_public_key> identityKey;
    RefHolder<ec_public_key> signedPreKey;
    RefHolder<ec_public_key> preKey;
    // Evaluation stops at the first failing part. The signature is only tested for presence at
    // this point; whether it matches is found out when the bundle is processed.
    if (!deserializePublicIdentityKey(identityKey.ptrRef(), publicIdentityKey)
        || !deserializeSignedPublicPreKey(signedPreKey.ptrRef(), signedPublicPreKey)
        || signedPublicPreKeySignature.isEmpty()
        || !deserializePublicPreKey(preKey.ptrRef(), publicPreKey)) {
        warning(QStringLiteral("Session bundle data could not be deserialized"));
        return false;
    }
    return session_pre_key_bundle_create(
               sessionBundle, ownDevice.id, 0, publicPreKeyId, preKey.get(), signedPublicPreKeyId,
               signedPreKey.get(),
               reinterpret_cast<const uint8_t *>(signedPublicPreKeySignature.constData()),
               size_t(signedPublicPreKeySignature.size()), identityKey.get())
        >= 0;
}

// Expects the bare Montgomery form of the key, without a type byte in front. The identity key is
// decoded by a different function. On success the caller owns the resulting key.
bool KorviOmemoManagerPrivate::deserializeSignedPublicPreKey(ec_public_key **signedPublicPreKey,
                                                             const QByteArray &serializedKey)
{
    BufferHolder buffer(bufferFrom(serializedKey));
    if (!buffer) {
        warning(QStringLiteral("Buffer for serialized signed public pre key could not be created"));
        return false;
    }
    if (curve_decode_point_mont(signedPublicPreKey, signal_buffer_data(buffer.get()),
                                signal_buffer_len(buffer.get()), globalContext)
        < 0) {
        warning(QStringLiteral("Signed public pre key could not be deserialized"));
        return false;
    }
    return true;
}

// Decodes exactly like the signed pre key; only the log texts differ, so that the log shows which
// of the two keys was unusable.
bool KorviOmemoManagerPrivate::deserializePublicPreKey(ec_public_key **publicPreKey,
                                                       const QByteArray &serializedKey)
{
    BufferHolder buffer(bufferFrom(serializedKey));
    if (!buffer) {
        warning(QStringLiteral("Buffer for serialized public pre key could not be created"));
        return false;
    }
    if (curve_decode_point_mont(publicPreKey, signal_buffer_data(buffer.get()),
                                signal_buffer_len(buffer.get()), globalContext)
        < 0) {
        warning(QStringLiteral("Public pre key could not be deserialized"));
        return false;
    }
    return true;
}
