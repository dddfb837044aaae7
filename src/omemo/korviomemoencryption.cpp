// SPDX-License-Identifier: LGPL-2.1-or-later
// Encryption of outgoing stanzas: the payload cipher, the SCE envelope, the key material per
// device and the OMEMO element of a stanza.
#include "korviomemoconstants_p.h"
#include "korviomemoencryption_p.h"
#include "korviomemolibholder_p.h"
#include "korviomemomanager_p.h"

#include "korviclient.h"
#include "korvidom_p.h"
#include "korvifallback.h"
#include "korviiq.h"
#include "korvilifeguard_p.h"
#include "korvimessage.h"
#include "korviomemoelement.h"
#include "korvitrustmanager.h"
#include "korviutils.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <protocol.h>
#include <session_cipher.h>

#include <QRandomGenerator>
#include <QXmlStreamWriter>

using namespace Korvi::Omemo::Private;
using namespace Qt::Literals::StringLiterals;
using Korvi::Private::LifeGuard;
using Korvi::Private::Crypto::SecureByteArray;

namespace Korvi::Omemo::Private {

namespace {

// Encrypts a stanza once and its key material once per recipient device. encryptStanzaOf() writes
// the SCE envelope, encrypts it with a fresh key, takes a snapshot of the recipient devices and
// starts one step for each responsive one. The steps share a StanzaEncryptionState, add their
// envelopes to its element and report to it; the last report finishes the promise. A device with a
// known key goes through encryptForKnownDevice(), one without through encryptForNewDevice().
// encryptMessageForRecipients() wraps this for messages and turns the counted failures into an
// error text.
constexpr qsizetype PayloadKeySize = 32;
// The 32 bytes of HMAC-SHA-256 are cut to the first 16.
constexpr qsizetype AuthenticationTagSize = 16;
// 32 bytes AES key, 32 bytes HMAC key and 16 bytes IV, in this order: offsets 0, 32 and 64.
constexpr int DerivedKeyMaterialSize = 80;
constexpr QStringView SceNamespace = u"urn:xmpp:sce:1";
// rpad holds 0 to 199 random bytes.
constexpr quint32 MaximumPaddingSize = 200;

struct PayloadKeys
{
    QByteArray aesKey;
    QByteArray hmacKey;
    QByteArray iv;
};

// The keys of a payload from its key; nothing when HKDF fails (the slices are wiped with the
// derived bytes' owner only when nothing else shares them, so they are taken as deep copies).
std::optional<SecureByteArray> derivePayloadKeys(const QByteArray &payloadKey)
{
    static const QByteArray salt(32, '\0');
    static const QByteArray info = QByteArrayLiteral("OMEMO Payload");
    // encryptPayload() and decryptPayload() both derive their keys here, so salt, info and length
    // cannot drift apart between the two directions.
    auto derived = Korvi::Private::Crypto::hkdfSha256(payloadKey, salt, info,
                                                      DerivedKeyMaterialSize);
    // A failed derivation shows as a wrong length; the fixed offsets used by the callers rely on
    // the full 80 bytes.
    if (derived.size() != DerivedKeyMaterialSize) {
        return std::nullopt;
    }
    return derived;
}

// The result is valid only while `bytes` lives unchanged. The callers pass it straight into a
// crypto call and do not keep it.
QByteArray slice(const SecureByteArray &bytes, qsizetype position, qsizetype length)
{
    // A view that shares nothing: QByteArray::fromRawData keeps the bytes in their wiped owner.
    return QByteArray::fromRawData(bytes.constData() + position, length);
}

QByteArray truncatedTag(const SecureByteArray &derived, const QByteArray &cipherText)
{
    // The tag covers the cipher text, not the plain text, so decryptPayload() can check it before
    // decrypting anything. The HMAC key is the middle part of the derived bytes, 32 to 63.
    return Korvi::Private::Crypto::hmacSha256(slice(derived, 32, 32), cipherText)
        .first(AuthenticationTagSize);
}

QDomElement firstChild(const QDomElement &envelope, QStringView tagName)
{
    // Compares tag names among the direct children and takes the first match; a null element is
    // the answer when there is none.
    for (auto child = envelope.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        if (child.tagName() == tagName) {
            return child;
        }
    }
    return {};
}

bool accepts(Korvi::TrustLevels acceptedTrustLevels, Korvi::TrustLevel trustLevel)
{
    return acceptedTrustLevels.testFlags(trustLevel);
}

EncryptionFailures::Cause distrustCause(Korvi::TrustLevel trustLevel)
{
    // Kept apart for EncryptionFailures::text(), which explains a distrust that was set
    // automatically by the security policy and another one by the user's own choice.
    return trustLevel == Korvi::TrustLevel::AutomaticallyDistrusted
        ? EncryptionFailures::AutomaticallyDistrusted
        : EncryptionFailures::Distrusted;
}

QString levelText(Korvi::TrustLevel trustLevel)
{
    return QString::number(int(trustLevel));
}

// Writes the parts that messages and IQs have in common and leaves the inside of "content" to
// `writeContent`. A plain function pointer is enough because the callers' lambdas capture nothing.
template<typename Stanza>
QByteArray writeSceEnvelope(const KorviOmemoManagerPrivate &d, const Stanza &stanza,
                            void (*writeContent)(QXmlStreamWriter &, const Stanza &))
{
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writer.writeStartElement(u"envelope"_s);
    writer.writeDefaultNamespace(SceNamespace.toString());
    writer.writeStartElement(u"time"_s);
    writer.writeAttribute(u"stamp"_s,
                          KorviUtils::datetimeToString(QDateTime::currentDateTimeUtc()));
    writer.writeEndElement();
    writer.writeStartElement(u"to"_s);
    // Both addresses are written without a resource: this one is cut down here, the sender's is
    // the own bare JID.
    writer.writeAttribute(u"jid"_s, KorviUtils::jidToBareJid(stanza.to()));
    writer.writeEndElement();
    writer.writeStartElement(u"from"_s);
    writer.writeAttribute(u"jid"_s, d.ownBareJid());
    writer.writeEndElement();
    // The length comes from the system generator; the bytes from OpenSSL's in one call (the
    // system generator costs a system call per four bytes, most of a one-device stanza).
    const auto paddingLength = int(QRandomGenerator::system()->bounded(MaximumPaddingSize));
    Korvi::Private::writeBase64Element(&writer, u"rpad",
                                       Korvi::Private::Crypto::randomBytes(paddingLength));
    writer.writeStartElement(u"content"_s);
    writeContent(writer, stanza);
    writer.writeEndElement();
    writer.writeEndElement();
    return bytes;
}

} // namespace

QString sceEnvelopeFrom(const QDomElement &envelope)
{
    // An envelope without the element gives an empty string: attribute() on a null element returns
    // its empty default. The same holds for sceEnvelopeTo().
    return firstChild(envelope, u"from").attribute(u"jid"_s);
}

QString sceEnvelopeTo(const QDomElement &envelope)
{
    return firstChild(envelope, u"to").attribute(u"jid"_s);
}

// A missing element or attribute gives a null date and an unreadable stamp an invalid one, so a
// caller can test isValid() for both. A readable stamp is converted to UTC whatever offset it was
// written with.
QDateTime sceEnvelopeTimestamp(const QDomElement &envelope)
{
    const auto time = firstChild(envelope, u"time");
    if (time.isNull() || !time.hasAttribute(u"stamp"_s)) {
        return {};
    }
    auto stamp = KorviUtils::datetimeFromString(time.attribute(u"stamp"_s));
    if (stamp.isValid()) {
        stamp = stamp.toUTC();
    }
    return stamp;
}

QDomElement sceEnvelopeContent(const QDomElement &envelope)
{
    return firstChild(envelope, u"content");
}

// The state of one stanza's encryption, shared by the steps of its devices.
struct StanzaEncryptionState
{
    explicit StanzaEncryptionState(KorviOmemoManagerPrivate *d)
        : d(d)
    { }

    // Called once per recipient device, whether it worked or not. The promise is finished by the
    // report that brings the count to expectedDeviceCount, so a step that ended without reporting
    // would leave the caller waiting, unless the manager itself is gone.
    void reportDeviceDone(bool successful, bool isContactDevice)
    {
        if (successful) {
            ++successfulDeviceCount;
            if (isContactDevice) {
                ++successfulContactDeviceCount;
            }
        }
        if (++processedDeviceCount != expectedDeviceCount) {
            return;
        }
        // With a contact among the recipients, only contact devices decide. If two own devices
        // succeed and the contact's single device fails, the count is 0 and no element is
        // produced; for a stanza to the own account alone, the same two successes are enough.
        const auto decidingCount =
            recipientsIncludeContacts ? successfulContactDeviceCount : successfulDeviceCount;
        if (decidingCount > 0) {
            // Sender ID and payload are the same for all recipients, so they are set once, when
            // the envelopes are complete.
            element.setSenderDeviceId(d->ownDevice.id);
            element.setPayload(payload.encryptedPayload);
            promise.finish(std::optional<KorviOmemoElement>(element));
        } else {
            d->warning(QStringLiteral(
                "OMEMO element could not be created because no recipient devices with keys having "
                "accepted trust levels could be found"));
            promise.finish(std::optional<KorviOmemoElement>());
        }
    }

    void reportDeviceFailed(const QString &jid, EncryptionFailures::Cause cause,
                            bool isContactDevice)
    {
        // Counted before the report: the last report finishes the promise, and the code waiting
        // for it reads these tallies for its error text. The pointer is null when the caller wants
        // no reasons.
        if (failures) {
            failures->count(jid, cause);
        }
        reportDeviceDone(false, isContactDevice);
    }

    // Not owned. The state can outlive the manager in a waiting step, so steps check a LifeGuard
    // after calls that may delete it.
    KorviOmemoManagerPrivate *d;
    std::shared_ptr<EncryptionFailures> failures;
    KorviPromise<std::optional<KorviOmemoElement>> promise;
    KorviOmemoElement element;
    // The encrypted payload goes into the element once; the decryption data is encrypted anew for
    // each device.
    PayloadEncryptionResult payload;
    int successfulDeviceCount = 0;
    int successfulContactDeviceCount = 0;
    int processedDeviceCount = 0;
    // Devices skipped for not answering, counted on their own so that encryptStanzaOf() can tell
    // when nothing else is left.
    int unresponsiveDeviceCount = 0;
    // Must equal the number of RecipientDevice entries and be set before the first step starts,
    // since a step may report at once.
    int expectedDeviceCount = 0;
    bool recipientsIncludeContacts = false;
};

namespace {

// What one device's step works with besides the shared state.
struct RecipientDevice
{
    QString jid;
    // Owns the bytes that address() points to.
    QByteArray jidUtf8;
    uint32_t deviceId = 0;
    // The key known when the snapshot was taken. Empty sends the device through
    // encryptForNewDevice(), which fills it from the bundle.
    QByteArray keyId;
    bool hasSession = false;
    bool isContactDevice = false;
    // Skipped: it has not answered the most stanzas a device may leave unanswered.
    bool isUnresponsive = false;
    Korvi::TrustLevels acceptedTrustLevels;

    signal_protocol_address address() const
    {
        // Copies no text: the address points into `jidUtf8` and is valid only as long as this
        // object lives and is not moved from.
        return {jidUtf8.constData(), size_t(jidUtf8.size()), int32_t(deviceId)};
    }

    QString deviceText() const
    {
        return u"JID '"_s + jid + u"' and device ID '"_s + QString::number(deviceId) + u"'"_s;
    }
};

// Encrypts the stanza's key material for the device, adds its envelope and reports the device.
void addDeviceEnvelope(StanzaEncryptionState &state, const RecipientDevice &recipient)
{
    auto *d = state.d;
    const auto address = recipient.address();
    // `address` is a named local because the session cipher works through a pointer to it during
    // the call.
    const auto encrypted = d->encryptEnvelopeData(&address, state.payload.decryptionData);
    if (!encrypted) {
        d->warning(u"OMEMO envelope for recipient "_s + recipient.deviceText()
                   + u" could not be created because its data could not be encrypted"_s);
        state.reportDeviceFailed(recipient.jid, EncryptionFailures::Other, recipient.isContactDevice);
        return;
    }
    // Looked up after the encryption, so that the record stored reflects the table's state after
    // it. The device may have left the table; its envelope is added even so.
    if (auto *device = d->findDevice(recipient.jid, recipient.deviceId)) {
        device->unansweredReceivedCount = 0;
        // Stops at the limit instead of passing it: encryptStanzaOf() tests for equality, and a
        // larger count would make the device look responsive again.
        if (device->unansweredSentCount < KorviOmemoManagerPrivate::UnansweredStanzasLimit) {
            ++device->unansweredSentCount;
        }
        d->storageWrites.add(d->storage->addDevice(recipient.jid, recipient.deviceId, *device));
    }
    KorviOmemoEnvelope envelope;
    envelope.setRecipientDeviceId(recipient.deviceId);
    // True for a message that also carries what the receiver needs to set up the session.
    envelope.setUsedForKeyExchange(encrypted->second);
    envelope.setData(encrypted->first);
    state.element.addEnvelope(recipient.jid, envelope);
    state.reportDeviceDone(true, recipient.isContactDevice);
}

// Builds a session from the bundle when the level is accepted, then adds the envelope.
void buildSessionWithTrustCheck(StanzaEncryptionState &state, const RecipientDevice &recipient,
                                const KorviOmemoDeviceBundle &bundle, Korvi::TrustLevel trustLevel)
{
    auto *d = state.d;
    // Checked before the session is built, so a key with an unaccepted level leaves no session
    // behind.
    if (!accepts(recipient.acceptedTrustLevels, trustLevel)) {
        d->debug(u"Session could not be created for JID '"_s + recipient.jid
                 + u"' with device ID '"_s + QString::number(recipient.deviceId)
                 + u"' because its key's trust level '"_s + levelText(trustLevel)
                 + u"' is not accepted"_s);
        state.reportDeviceFailed(recipient.jid, distrustCause(trustLevel), recipient.isContactDevice);
        return;
    }
    // The session store would file a device that left meanwhile anew.
    if (!d->findDevice(recipient.jid, recipient.deviceId)
        || !d->buildSessionFromBundle(recipient.address(), bundle)) {
        d->warning(u"Session could not be created for "_s + recipient.deviceText());
        state.reportDeviceFailed(recipient.jid, EncryptionFailures::Other, recipient.isContactDevice);
        return;
    }
    addDeviceEnvelope(state, recipient);
}

void reportMissingBundle(StanzaEncryptionState &state, const RecipientDevice &recipient)
{
    // Also used when the device left the table during a wait; both cases are tallied as NoBundle.
    state.d->warning(QStringLiteral(
        "OMEMO envelope could not be created because no device bundle could be fetched"));
    state.reportDeviceFailed(recipient.jid, EncryptionFailures::NoBundle, recipient.isContactDevice);
}

// The work for a device whose key is known: its trust level, then the envelope, with a session
// built first from a fetched bundle when there is none.
KorviTask<void> encryptForKnownDevice(std::shared_ptr<StanzaEncryptionState> state,
                                      RecipientDevice recipient)
{
    // State and recipient are taken by value, so the coroutine frame keeps them alive over the
    // waits, including the bytes behind address().
    auto *d = state->d;
    auto trustLevelRequest = d->q->trustLevel(recipient.jid, recipient.keyId);
    trustLevelRequest.withContext(d->q);
    const auto trustLevel = co_await trustLevelRequest;
    if (!accepts(recipient.acceptedTrustLevels, trustLevel)) {
        d->debug(u"OMEMO envelope could not be created for "_s + recipient.deviceText()
                 + u" because the device's key has an unaccepted trust level '"_s
                 + levelText(trustLevel) + u"'"_s);
        state->reportDeviceFailed(recipient.jid, distrustCause(trustLevel), recipient.isContactDevice);
        co_return;
    }
    // Comes from the snapshot made before any step started. With a session no bundle is needed,
    // and the envelope is added without another request.
    if (recipient.hasSession) {
        addDeviceEnvelope(*state, recipient);
        co_return;
    }
    auto bundleRequest = d->requestDeviceBundle(recipient.jid, recipient.deviceId);
    bundleRequest.withContext(d->q);
    const auto bundle = co_await bundleRequest;
    if (!bundle) {
        reportMissingBundle(*state, recipient);
        co_return;
    }
    // The key whose level was accepted is the only one a session may be built with.
    if (bundle->publicIdentityKey() != recipient.keyId) {
        d->warning(u"OMEMO envelope could not be created for "_s + recipient.deviceText()
                   + u" because the bundle's identity key differs from the known key"_s);
        state->reportDeviceFailed(recipient.jid, EncryptionFailures::Other, recipient.isContactDevice);
        co_return;
    }
    // The level asked for above still applies, as the bundle's key has just been found equal to
    // the key it belongs to.
    buildSessionWithTrustCheck(*state, recipient, *bundle, trustLevel);
}

// The work for a device whose key is not known yet: its bundle, the key's trust level (decided
// now for a new key), then a session and the envelope.
KorviTask<void> encryptForNewDevice(std::shared_ptr<StanzaEncryptionState> state,
                                    RecipientDevice recipient)
{
    auto *d = state->d;
    auto bundleRequest = d->requestDeviceBundle(recipient.jid, recipient.deviceId);
    bundleRequest.withContext(d->q);
    const auto bundle = co_await bundleRequest;
    // Fetched after the wait, not before: a pointer into the table would not survive changes made
    // in between. The same reason holds for the lookups after the later waits.
    auto *device = d->findDevice(recipient.jid, recipient.deviceId);
    if (!bundle || !device) {
        reportMissingBundle(*state, recipient);
        co_return;
    }
    // Another stanza may have learned a key meanwhile: a bundle with another key is no
    // replacement for it.
    if (!device->keyId.isEmpty() && device->keyId != bundle->publicIdentityKey()) {
        d->warning(u"OMEMO envelope could not be created for "_s + recipient.deviceText()
                   + u" because the bundle's identity key differs from the known key"_s);
        state->reportDeviceFailed(recipient.jid, EncryptionFailures::Other, recipient.isContactDevice);
        co_return;
    }
    // A bundle that does not verify leaves no key, trust decision or signal behind.
    if (!d->verifyDeviceBundle(recipient.jid, recipient.deviceId, *bundle)) {
        d->warning(u"OMEMO envelope could not be created for "_s + recipient.deviceText()
                   + u" because its bundle does not verify"_s);
        state->reportDeviceFailed(recipient.jid, EncryptionFailures::NoBundle, recipient.isContactDevice);
        co_return;
    }
    // Looked up once more because checking the bundle may have changed the table.
    device = d->findDevice(recipient.jid, recipient.deviceId);
    if (!device) {
        reportMissingBundle(*state, recipient);
        co_return;
    }
    recipient.keyId = bundle->publicIdentityKey();
    // Entered before the trust level is awaited, so that a stanza encrypted meanwhile finds the
    // key and takes the path for known devices. A step already waiting for its own bundle compares
    // that bundle with this key.
    device->keyId = recipient.keyId;

    auto trustLevelRequest = d->q->trustLevel(recipient.jid, recipient.keyId);
    trustLevelRequest.withContext(d->q);
    auto trustLevel = co_await trustLevelRequest;
    // A level that exists already, for example one set by the user before the key was seen here,
    // is kept; a decision is made only for a key without one.
    if (trustLevel == Korvi::TrustLevel::Undecided) {
        // The decision may be announced before the task is returned, and a slot may then delete
        // the manager; `decision` must not be bound to it in that case.
        const LifeGuard alive(d->q);
        auto decision = d->decideTrustLevelOfNewKey(recipient.jid, recipient.keyId);
        if (!alive) {
            co_return;
        }
        decision.withContext(d->q);
        trustLevel = co_await decision;
    }
    device = d->findDevice(recipient.jid, recipient.deviceId);
    if (!device) {
        reportMissingBundle(*state, recipient);
        co_return;
    }
    // Written after the trust decision, from a fresh lookup, so a device that was dropped
    // meanwhile is not brought back into the storage.
    d->storageWrites.add(d->storage->addDevice(recipient.jid, recipient.deviceId, *device));
    const LifeGuard alive(d->q);
    Q_EMIT d->q->deviceChanged(recipient.jid, recipient.deviceId);
    if (!alive) {
        co_return;
    }
    // `device` is not used after the signal, since a slot may have changed the table; the callee
    // looks the device up again before building the session.
    buildSessionWithTrustCheck(*state, recipient, *bundle, trustLevel);
}

// Bare JIDs in their first order, each once.
QList<QString> uniqueJids(const QList<QString> &jids)
{
    QList<QString> unique;
    unique.reserve(jids.size());
    for (const auto &jid : jids) {
        if (!unique.contains(jid)) {
            unique.append(jid);
        }
    }
    return unique;
}

} // namespace

} // namespace Korvi::Omemo::Private

// Payload cipher

std::optional<PayloadEncryptionResult>
KorviOmemoManagerPrivate::encryptPayload(const QByteArray &payload) const
{
    // A fresh key per payload gives a fresh AES key, HMAC key and IV, which is why the IV need not
    // be random on its own or sent along.
    const SecureByteArray payloadKey(Korvi::Private::Crypto::randomBytes(int(PayloadKeySize)));
    // A failure of the generator shows as a wrong length; going on would encrypt with a short or
    // empty key.
    if (payloadKey.size() != PayloadKeySize) {
        warning(QStringLiteral("Payload key could not be generated"));
        return std::nullopt;
    }
    const auto derived = derivePayloadKeys(payloadKey.byteArray());
    if (!derived) {
        warning(QStringLiteral("HKDF key derivation failed"));
        return std::nullopt;
    }
    auto cipherText =
        Korvi::Private::Crypto::aesCbcEncrypt(payload, slice(*derived, 0, 32), slice(*derived, 64, 16));
    // An empty result is taken as a failure. The SCE envelope itself is not empty, as its root
    // element is written in any case.
    if (cipherText.isEmpty()) {
        warning(QStringLiteral("AES-256-CBC encryption of the OMEMO payload failed"));
        return std::nullopt;
    }
    PayloadEncryptionResult result;
    result.decryptionData = payloadKey;
    // Key first, tag second: 32 + 16 = 48 bytes. decryptPayload() takes the two apart from the
    // front and from the back.
    result.decryptionData.append(SecureByteArray(truncatedTag(*derived, cipherText)));
    result.encryptedPayload = std::move(cipherText);
    return result;
}

// Reverses encryptPayload(): key from the front, keys derived from it, tag compared, and only then
// the cipher text decrypted. Failures are logged and give an empty array.
QByteArray KorviOmemoManagerPrivate::decryptPayload(const SecureByteArray &decryptionData,
                                                    const QByteArray &encryptedPayload) const
{
    // Missing key bytes are zeros: such data cannot carry a matching tag.
    SecureByteArray payloadKey(decryptionData.byteArray().first(
        std::min(decryptionData.size(), PayloadKeySize)));
    payloadKey.resize(PayloadKeySize);
    const auto derived = derivePayloadKeys(payloadKey.byteArray());
    if (!derived) {
        warning(QStringLiteral("HKDF key derivation failed"));
        return {};
    }
    // For the regular 48 bytes this is 32 to 47. Shorter data gives what there is, so the call to
    // last() stays within its range.
    const auto expectedTag = decryptionData.byteArray().last(
        std::min(decryptionData.size(), AuthenticationTagSize));
    // The comparison takes the same time wherever the bytes differ, so its duration tells nothing
    // about the expected tag. It comes before decryption, so altered cipher text is not fed to the
    // cipher.
    if (!Korvi::Private::Crypto::constTimeEqual(truncatedTag(*derived, encryptedPayload),
                                                expectedTag)) {
        warning(QStringLiteral("Message authentication code does not match expected one"));
        return {};
    }
    auto payload = Korvi::Private::Crypto::aesCbcDecrypt(encryptedPayload, slice(*derived, 0, 32),
                                                         slice(*derived, 64, 16));
    // A payload that decrypts to nothing is treated like a failure, as the two look the same here.
    if (payload.isEmpty()) {
        // Base64: the cipher text is arbitrary bytes, not text for a log.
        warning(u"Following payload could not be decrypted: "_s
                + QString::fromLatin1(encryptedPayload.toBase64()));
        return {};
    }
    return payload;
}

// SCE envelope

QByteArray KorviOmemoManagerPrivate::createSceEnvelope(const KorviMessage &message) const
{
    // The stanza type is spelled out because a lambda does not take part in deducing a function
    // pointer parameter.
    return writeSceEnvelope<KorviMessage>(
        *this, message, [](QXmlStreamWriter &writer, const KorviMessage &message) {
            message.serializeExtensions(&writer, Korvi::SensitivePart, u"jabber:client"_s);
        });
}

QByteArray KorviOmemoManagerPrivate::createSceEnvelope(const KorviIq &iq) const
{
    return writeSceEnvelope<KorviIq>(*this, iq, [](QXmlStreamWriter &writer, const KorviIq &iq) {
        // An IQ with an error puts the error into the content, in place of its normal child
        // element.
        if (const auto error = iq.errorOptional()) {
            error->toXml(&writer);
        } else {
            iq.toXmlElementFromChild(&writer);
        }
    });
}

// Key material per device

std::optional<std::pair<QByteArray, bool>>
KorviOmemoManagerPrivate::encryptEnvelopeData(const signal_protocol_address *address,
                                              const SecureByteArray &data)
{
    SessionCipherHolder cipher;
    // The cipher keeps the address pointer rather than a copy, so `address` must stay valid until
    // the encryption below is done. The session itself comes from the store behind `storeContext`.
    if (session_cipher_create(cipher.ptrRef(), storeContext, address, globalContext) < 0) {
        warning(QStringLiteral("Session cipher could not be created"));
        return std::nullopt;
    }
    session_cipher_set_version(cipher.get(), 4);
    // Gives the call a valid pointer to go with a length of 0.
    static const char emptyData = 0;
    RefHolder<ciphertext_message> message;
    if (session_cipher_encrypt(
            cipher.get(),
            reinterpret_cast<const uint8_t *>(data.isEmpty() ? &emptyData : data.constData()),
            size_t(data.size()), message.ptrRef())
        != 0) {
        warning(QStringLiteral("Payload decryption data could not be encrypted"));
        return std::nullopt;
    }
    // The flag is true for a pre-key message, the kind a new session sends until the other side
    // has answered. addDeviceEnvelope() passes it on in the envelope.
    return std::pair {bufferBytes(ciphertext_message_get_serialized(message.get())),
                      ciphertext_message_get_type(message.get()) == CIPHERTEXT_PREKEY_TYPE};
}

// Stanza encryption

template<typename Stanza>
KorviTask<std::optional<KorviOmemoElement>>
KorviOmemoManagerPrivate::encryptStanzaOf(const Stanza &stanza, const QList<QString> &recipientJids,
                                          Korvi::TrustLevels acceptedTrustLevels,
                                          std::shared_ptr<EncryptionFailures> failures)
{
    auto state = std::make_shared<StanzaEncryptionState>(this);
    state->failures = std::move(failures);
    // Taken before anything can finish the promise; the early exits and steps that end at once use
    // the same promise.
    auto task = state->promise.task();

    // Done once, however many devices follow; they differ only in the envelope around the
    // decryption data.
    auto payload = encryptPayload(createSceEnvelope(stanza));
    if (!payload) {
        warning(QStringLiteral("OMEMO payload could not be encrypted"));
        state->promise.finish(std::nullopt);
        return task;
    }
    state->payload = std::move(*payload);

    // The own account in whatever spelling the application used is one recipient.
    QList<QString> owners;
    owners.reserve(recipientJids.size());
    for (const auto &jid : recipientJids) {
        owners.append(deviceOwnerJid(jid));
    }
    // A JID left in twice would have its devices counted and encrypted for twice. The JIDs are
    // converted first, since two spellings of the own account become equal only then.
    const auto jids = uniqueJids(owners);
    qsizetype deviceCount = 0;
    for (const auto &jid : jids) {
        if (const auto it = devices.constFind(jid); it != devices.cend()) {
            // Counts devices with a removal date too; they are served after the listed ones if
            // there is room.
            deviceCount += it->size();
        }
    }
    if (state->failures) {
        state->failures->ownJid = ownBareJid();
        state->failures->jids = jids;
        for (const auto &jid : jids) {
            // What the table holds, as opposed to `devices` in the tally, which counts those that
            // got a place in the stanza. text() needs both to tell "unknown" from "no room".
            state->failures->tallies[jid].known = int(devices.value(jid).size());
        }
    }
    // A negative setting counts as 0 and so leads to the exit for no devices.
    const auto maximum = std::max(maximumDevicesPerStanza, 0);
    if (deviceCount > maximum) {
        warning(u"OMEMO payload could not be encrypted for all recipients because their devices "
                "are altogether more than the maximum of manageable devices "_s
                + QString::number(maximum)
                + u" - Use KorviOmemoManager::setMaximumDevicesPerStanza() to increase the "
                  "maximum"_s);
        deviceCount = maximum;
    }
    if (deviceCount == 0) {
        warning(QStringLiteral(
            "OMEMO element could not be created because no recipient devices could be found"));
        state->promise.finish(std::nullopt);
        return task;
    }
    // Has to be in place before the first step starts. The snapshot below ends with exactly this
    // many entries, because its two passes together cover the devices that were counted.
    state->expectedDeviceCount = int(deviceCount);
    const auto ownJid = ownBareJid();
    // A contact is any recipient other than the own account, even one without known devices. In
    // that case no contact device can succeed and the stanza is not encrypted.
    state->recipientsIncludeContacts =
        std::any_of(jids.cbegin(), jids.cend(), [&](const QString &jid) { return jid != ownJid; });

    // Every request goes out before any answer is awaited; the snapshot of each device is taken
    // before the first step of any can change the table.
    // The devices in their owners' lists come first: devices that left a list never take the
    // places of listed ones when the stanza cannot take all.
    std::vector<RecipientDevice> recipients;
    recipients.reserve(size_t(deviceCount));
    // The first pass takes listed devices, the second those with a removal date. With a maximum of
    // 4, a contact with 3 listed and 1 removed device and then the own account with 2 listed ones,
    // 6 devices are cut to 4: the contact's 3 and one own. The removed device gets no place.
    for (const bool removed : {false, true}) {
        for (const auto &jid : jids) {
            const auto it = devices.constFind(jid);
            if (it == devices.cend()) {
                continue;
            }
            const auto jidUtf8 = jid.toUtf8();
            for (auto device = it->cbegin();
                 device != it->cend() && qsizetype(recipients.size()) < deviceCount; ++device) {
                // In the first pass `removed` is false, so a null date (true) differs and is kept,
                // while a set date is skipped; in the second pass it is the other way round.
                if (device->removalDate.isNull() == removed) {
                    continue;
                }
                recipients.push_back({jid, jidUtf8, device.key(), device->keyId,
                                      !device->session.isEmpty(), jid != ownJid,
                                      device->unansweredSentCount == UnansweredStanzasLimit,
                                      acceptedTrustLevels});
            }
        }
    }
    // Filled before the steps start, since text() compares the failures with this number and a
    // step may fail at once.
    if (state->failures) {
        for (const auto &recipient : recipients) {
            ++state->failures->tallies[recipient.jid].devices;
        }
    }
    // A step that ends at once (a trust decision announced, a bundle request that fails) may
    // reach a slot that deletes the manager.
    const LifeGuard alive(q);
    for (auto &recipient : recipients) {
        if (recipient.isUnresponsive) {
            if (state->failures) {
                state->failures->count(recipient.jid, EncryptionFailures::Unresponsive);
            }
            // Finishes here with its own message instead of through reportDeviceDone(). For three
            // unresponsive devices, the first two are reported and the third leaves the loop
            // before its report, so the processed count stays at 2 and the promise is finished
            // once.
            if (++state->unresponsiveDeviceCount == state->expectedDeviceCount) {
                warning(u"OMEMO element could not be created because no recipient device "
                        "responded to "_s
                        + QString::number(UnansweredStanzasLimit) + u" sent stanzas"_s);
                state->promise.finish(std::nullopt);
                break;
            }
            // Still has to be reported, or the count would not reach the expected number. The
            // cause is tallied above, so the plain report is used.
            state->reportDeviceDone(false, recipient.isContactDevice);
        } else if (!recipient.keyId.isEmpty()) {
            encryptForKnownDevice(state, std::move(recipient));
        } else {
            encryptForNewDevice(state, std::move(recipient));
            if (!alive) {
                // Leaves without touching `state` or a member again; the loop's next step would
                // work with a deleted manager.
                return task;
            }
        }
    }
    return task;
}

KorviTask<std::optional<KorviOmemoElement>>
KorviOmemoManagerPrivate::encryptStanza(const KorviMessage &message,
                                        const QList<QString> &recipientJids,
                                        Korvi::TrustLevels acceptedTrustLevels,
                                        std::shared_ptr<EncryptionFailures> failures)
{
    return encryptStanzaOf(message, recipientJids, acceptedTrustLevels, std::move(failures));
}

KorviTask<std::optional<KorviOmemoElement>>
KorviOmemoManagerPrivate::encryptStanza(const KorviIq &iq, const QList<QString> &recipientJids,
                                        Korvi::TrustLevels acceptedTrustLevels,
                                        std::shared_ptr<EncryptionFailures> failures)
{
    return encryptStanzaOf(iq, recipientJids, acceptedTrustLevels, std::move(failures));
}

void EncryptionFailures::count(const QString &jid, Cause cause)
{
    auto &tally = tallies[jid];
    switch (cause) {
    // Raises both numbers, so `distrusted` covers both kinds and text() can add up the failures
    // without counting a device twice.
    case AutomaticallyDistrusted:
        ++tally.automaticallyDistrusted;
        ++tally.distrusted;
        break;
    case Distrusted:
        ++tally.distrusted;
        break;
    case NoBundle:
        ++tally.withoutBundle;
        break;
    case Unresponsive:
        ++tally.unresponsive;
        break;
    case Other:
        ++tally.other;
        break;
    }
}

QString EncryptionFailures::text(Korvi::TrustSecurityPolicy policy) const
{
    // The same rule as in reportDeviceDone(): when a contact is among the recipients, the own
    // devices do not decide and are left out of the text.
    const bool hasContacts
        = std::any_of(jids.cbegin(), jids.cend(), [&](const QString &jid) { return jid != ownJid; });
    QStringList causes;
    for (const auto &jid : jids) {
        // Only the contacts decide when there are any: the own devices are a bonus.
        if (hasContacts && jid == ownJid) {
            continue;
        }
        const auto tally = tallies.value(jid);
        // `automaticallyDistrusted` is left out, being part of `distrusted`. Two devices
        // distrusted automatically and one without a bundle give 2 + 1 = 3.
        const auto failed = tally.distrusted + tally.withoutBundle + tally.unresponsive + tally.other;
        // The JID has devices, but the maximum per stanza was used up before its turn.
        if (tally.devices == 0 && tally.known > 0) {
            causes.append(u"no device of "_s + jid
                          + u" fits in the stanza beside the other recipients' devices "
                            "(KorviOmemoManager::maximumDevicesPerStanza())"_s);
            continue;
        }
        if (tally.devices == 0) {
            causes.append(u"no device of "_s + jid
                          + u" is known: request its device list "
                            "(KorviOmemoManager::requestDeviceLists())"_s);
            continue;
        }
        // At least one device did not fail, so this JID is not a reason. With 3 devices and 2
        // failures it is passed over.
        if (failed < tally.devices) {
            continue;
        }
        const auto all = tally.devices == 1
            ? u"the device of "_s + jid + u" is"_s
            : u"all "_s + QString::number(tally.devices) + u" devices of "_s + jid + u" are"_s;
        // The branches go from a single cause for the whole JID to a mixture. Here no distrust
        // came from the policy, so the advice is to trust the keys.
        if (tally.distrusted == tally.devices && tally.automaticallyDistrusted == 0) {
            causes.append(all
                          + u" distrusted (trust its keys with "
                            "KorviOmemoManager::setTrustLevel())"_s);
        } else if (tally.distrusted == tally.devices) {
            const auto policyText = policy == Korvi::TrustSecurityPolicy::NoPolicy
                ? u"policy NoPolicy: new keys are distrusted until KorviOmemoManager::"
                  "setTrustLevel() trusts them or KorviOmemoManager::setSecurityPolicy() sets "
                  "another policy"_s
                : u"policy AuthenticatedOnlyAfterFirst: new keys of a JID with an authenticated "
                  "key are distrusted until KorviOmemoManager::setTrustLevel() trusts them"_s;
            causes.append(all + u" distrusted ("_s + policyText + u")"_s);
        } else if (tally.withoutBundle == tally.devices) {
            causes.append(all + u" without a bundle that could be fetched and verified"_s);
        } else if (tally.unresponsive == tally.devices) {
            causes.append(all + u" left "_s
                          + QString::number(KorviOmemoManagerPrivate::UnansweredStanzasLimit)
                          + u" stanzas unanswered"_s);
        } else {
            // Mixed causes, or failures of the kind Other alone. For 3 devices with one distrusted
            // and two without a bundle, the text reads 1, 2, 0 and 0.
            causes.append(u"no device of "_s + jid + u" could be encrypted for ("_s
                          + QString::number(tally.distrusted) + u" distrusted, "_s
                          + QString::number(tally.withoutBundle) + u" without bundle, "_s
                          + QString::number(tally.unresponsive) + u" unresponsive, "_s
                          + QString::number(tally.other) + u" failed)"_s);
        }
    }
    // Happens when no JID qualifies as a reason, for instance when the payload itself could not be
    // encrypted before the devices were counted.
    if (causes.isEmpty()) {
        return QStringLiteral("OMEMO element could not be created");
    }
    return u"OMEMO element could not be created: "_s + causes.join(u"; "_s);
}

KorviTask<std::variant<std::unique_ptr<KorviMessage>, KorviError>>
KorviOmemoManagerPrivate::encryptMessageForRecipients(KorviMessage message,
                                                      QList<QString> recipientJids,
                                                      Korvi::TrustLevels acceptedTrustLevels)
{
    using Result = std::variant<std::unique_ptr<KorviMessage>, KorviError>;
    if (!isStarted) {
        co_return Result(KorviError {
            QStringLiteral("OMEMO manager must be initialized before encrypting: load() or "
                           "setUp() the own device first"),
            Korvi::SendError::EncryptionError});
    }
    const auto ownJid = ownBareJid();
    // Adds the own account, so that its other devices can read the message too. encryptStanzaOf()
    // sorts out other spellings of the same account.
    if (!recipientJids.contains(ownJid)) {
        recipientJids.append(ownJid);
    }
    // Shared with the steps, which fill it while this coroutine waits; it is read only when no
    // element came out.
    auto failures = std::make_shared<EncryptionFailures>();
    auto encryption = encryptStanza(message, recipientJids, acceptedTrustLevels, failures);
    encryption.withContext(q);
    auto element = co_await encryption;
    if (!element) {
        // Asked for only after a failure, as the policy matters just for the wording of the error.
        auto policyRequest = q->securityPolicy();
        policyRequest.withContext(q);
        const auto policy = co_await policyRequest;
        co_return Result(KorviError {failures->text(policy), Korvi::SendError::EncryptionError});
    }
    // The sessions' new steps are stored before the message goes out: after a crash a session
    // must not encrypt with the same key again.
    auto applied = storageWrites.applied();
    applied.withContext(q);
    co_await applied;
    // The encrypted envelope was made from the message before this point, so the changes from here
    // on affect only the outer stanza.
    message.setFallbackMarkers({});
    // A message with neither a body nor a trust message gets no encryption hint and no fallback
    // text, because there would be nothing for a reader to miss.
    if (!message.body().isEmpty() || message.trustMessageElement()) {
        message.setEncryptionMethod(Korvi::Omemo2);
        message.setE2eeFallbackBody(
            u"This message is encrypted with %1 but could not be decrypted"_s.arg(
                message.encryptionName()));
        // Marks the whole body as fallback text for the OMEMO namespace: no range is given. A
        // client that decrypts the message can then ignore the hint.
        message.setFallbackMarkers(
            {KorviFallback(OmemoNamespace.toString(), {{KorviFallback::Body, std::nullopt}})});
    }
    message.setOmemoElement(std::move(element));
    co_return Result(std::make_unique<KorviMessage>(std::move(message)));
}
