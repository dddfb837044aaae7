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
#include "korvimessage.h"
#include "korviomemoelement.h"
#include "korvitrustmanager.h"
#include "korviutils.h"
#include "korviutils_p.h"

#include <protocol.h>
#include <session_cipher.h>

#include <QXmlStreamWriter>

using namespace Korvi::Omemo::Private;
using namespace Qt::Literals::StringLiterals;
using Korvi::Private::Crypto::SecureByteArray;

namespace Korvi::Omemo::Private {

namespace {

constexpr qsizetype PayloadKeySize = 32;
constexpr qsizetype AuthenticationTagSize = 16;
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
    auto derived = Korvi::Private::Crypto::hkdfSha256(payloadKey, salt, info,
                                                      DerivedKeyMaterialSize);
    if (derived.size() != DerivedKeyMaterialSize) {
        return std::nullopt;
    }
    return derived;
}

QByteArray slice(const SecureByteArray &bytes, qsizetype position, qsizetype length)
{
    // A view that shares nothing: QByteArray::fromRawData keeps the bytes in their wiped owner.
    return QByteArray::fromRawData(bytes.constData() + position, length);
}

QByteArray truncatedTag(const SecureByteArray &derived, const QByteArray &cipherText)
{
    return Korvi::Private::Crypto::hmacSha256(slice(derived, 32, 32), cipherText)
        .first(AuthenticationTagSize);
}

QDomElement firstChild(const QDomElement &envelope, QStringView tagName)
{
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

QString levelText(Korvi::TrustLevel trustLevel)
{
    return QString::number(int(trustLevel));
}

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
    writer.writeAttribute(u"jid"_s, KorviUtils::jidToBareJid(stanza.to()));
    writer.writeEndElement();
    writer.writeStartElement(u"from"_s);
    writer.writeAttribute(u"jid"_s, d.ownBareJid());
    writer.writeEndElement();
    writer.writeTextElement(
        u"rpad"_s,
        QString::fromLatin1(
            Korvi::Private::generateRandomBytes(quint32(0), MaximumPaddingSize).toBase64()));
    writer.writeStartElement(u"content"_s);
    writeContent(writer, stanza);
    writer.writeEndElement();
    writer.writeEndElement();
    return bytes;
}

} // namespace

QString sceEnvelopeFrom(const QDomElement &envelope)
{
    return firstChild(envelope, u"from").attribute(u"jid"_s);
}

QString sceEnvelopeTo(const QDomElement &envelope)
{
    return firstChild(envelope, u"to").attribute(u"jid"_s);
}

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
        const auto decidingCount =
            recipientsIncludeContacts ? successfulContactDeviceCount : successfulDeviceCount;
        if (decidingCount > 0) {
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

    KorviOmemoManagerPrivate *d;
    KorviPromise<std::optional<KorviOmemoElement>> promise;
    KorviOmemoElement element;
    PayloadEncryptionResult payload;
    int successfulDeviceCount = 0;
    int successfulContactDeviceCount = 0;
    int processedDeviceCount = 0;
    int unresponsiveDeviceCount = 0;
    int expectedDeviceCount = 0;
    bool recipientsIncludeContacts = false;
};

namespace {

// What one device's step works with besides the shared state.
struct RecipientDevice
{
    QString jid;
    QByteArray jidUtf8;
    uint32_t deviceId = 0;
    QByteArray keyId;
    bool hasSession = false;
    bool isContactDevice = false;
    // Skipped: it has not answered the most stanzas a device may leave unanswered.
    bool isUnresponsive = false;
    Korvi::TrustLevels acceptedTrustLevels;

    signal_protocol_address address() const
    {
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
    const auto encrypted = d->encryptEnvelopeData(&address, state.payload.decryptionData);
    if (!encrypted) {
        d->warning(u"OMEMO envelope for recipient "_s + recipient.deviceText()
                   + u" could not be created because its data could not be encrypted"_s);
        state.reportDeviceDone(false, recipient.isContactDevice);
        return;
    }
    if (auto *device = d->findDevice(recipient.jid, recipient.deviceId)) {
        device->unansweredReceivedCount = 0;
        if (device->unansweredSentCount < KorviOmemoManagerPrivate::UnansweredStanzasLimit) {
            ++device->unansweredSentCount;
        }
        d->storage->addDevice(recipient.jid, recipient.deviceId, *device);
    }
    KorviOmemoEnvelope envelope;
    envelope.setRecipientDeviceId(recipient.deviceId);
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
    if (!accepts(recipient.acceptedTrustLevels, trustLevel)) {
        d->debug(u"Session could not be created for JID '"_s + recipient.jid
                 + u"' with device ID '"_s + QString::number(recipient.deviceId)
                 + u"' because its key's trust level '"_s + levelText(trustLevel)
                 + u"' is not accepted"_s);
        state.reportDeviceDone(false, recipient.isContactDevice);
        return;
    }
    // The session store would file a device that left meanwhile anew.
    if (!d->findDevice(recipient.jid, recipient.deviceId)
        || !d->buildSessionFromBundle(recipient.address(), bundle)) {
        d->warning(u"Session could not be created for "_s + recipient.deviceText());
        state.reportDeviceDone(false, recipient.isContactDevice);
        return;
    }
    addDeviceEnvelope(state, recipient);
}

void reportMissingBundle(StanzaEncryptionState &state, const RecipientDevice &recipient)
{
    state.d->warning(QStringLiteral(
        "OMEMO envelope could not be created because no device bundle could be fetched"));
    state.reportDeviceDone(false, recipient.isContactDevice);
}

// The work for a device whose key is known: its trust level, then the envelope, with a session
// built first from a fetched bundle when there is none.
KorviTask<void> encryptForKnownDevice(std::shared_ptr<StanzaEncryptionState> state,
                                      RecipientDevice recipient)
{
    auto *d = state->d;
    auto trustLevelRequest = d->q->trustLevel(recipient.jid, recipient.keyId);
    trustLevelRequest.withContext(d->q);
    const auto trustLevel = co_await trustLevelRequest;
    if (!accepts(recipient.acceptedTrustLevels, trustLevel)) {
        d->debug(u"OMEMO envelope could not be created for "_s + recipient.deviceText()
                 + u" because the device's key has an unaccepted trust level '"_s
                 + levelText(trustLevel) + u"'"_s);
        state->reportDeviceDone(false, recipient.isContactDevice);
        co_return;
    }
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
        state->reportDeviceDone(false, recipient.isContactDevice);
        co_return;
    }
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
        state->reportDeviceDone(false, recipient.isContactDevice);
        co_return;
    }
    recipient.keyId = bundle->publicIdentityKey();
    device->keyId = recipient.keyId;

    auto trustLevelRequest = d->q->trustLevel(recipient.jid, recipient.keyId);
    trustLevelRequest.withContext(d->q);
    auto trustLevel = co_await trustLevelRequest;
    if (trustLevel == Korvi::TrustLevel::Undecided) {
        auto decision = d->decideTrustLevelOfNewKey(recipient.jid, recipient.keyId);
        decision.withContext(d->q);
        trustLevel = co_await decision;
    }
    device = d->findDevice(recipient.jid, recipient.deviceId);
    if (!device) {
        reportMissingBundle(*state, recipient);
        co_return;
    }
    d->storage->addDevice(recipient.jid, recipient.deviceId, *device);
    Q_EMIT d->q->deviceChanged(recipient.jid, recipient.deviceId);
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
    const SecureByteArray payloadKey(Korvi::Private::Crypto::randomBytes(int(PayloadKeySize)));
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
    if (cipherText.isEmpty()) {
        warning(QStringLiteral("AES-256-CBC encryption of the OMEMO payload failed"));
        return std::nullopt;
    }
    PayloadEncryptionResult result;
    result.decryptionData = payloadKey;
    result.decryptionData.append(SecureByteArray(truncatedTag(*derived, cipherText)));
    result.encryptedPayload = std::move(cipherText);
    return result;
}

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
    const auto expectedTag = decryptionData.byteArray().last(
        std::min(decryptionData.size(), AuthenticationTagSize));
    if (!Korvi::Private::Crypto::constTimeEqual(truncatedTag(*derived, encryptedPayload),
                                                expectedTag)) {
        warning(QStringLiteral("Message authentication code does not match expected one"));
        return {};
    }
    auto payload = Korvi::Private::Crypto::aesCbcDecrypt(encryptedPayload, slice(*derived, 0, 32),
                                                         slice(*derived, 64, 16));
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
    return writeSceEnvelope<KorviMessage>(
        *this, message, [](QXmlStreamWriter &writer, const KorviMessage &message) {
            message.serializeExtensions(&writer, Korvi::SensitivePart, u"jabber:client"_s);
        });
}

QByteArray KorviOmemoManagerPrivate::createSceEnvelope(const KorviIq &iq) const
{
    return writeSceEnvelope<KorviIq>(*this, iq, [](QXmlStreamWriter &writer, const KorviIq &iq) {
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
    if (session_cipher_create(cipher.ptrRef(), storeContext, address, globalContext) < 0) {
        warning(QStringLiteral("Session cipher could not be created"));
        return std::nullopt;
    }
    session_cipher_set_version(cipher.get(), 4);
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
    return std::pair {bufferBytes(ciphertext_message_get_serialized(message.get())),
                      ciphertext_message_get_type(message.get()) == CIPHERTEXT_PREKEY_TYPE};
}

// Stanza encryption

template<typename Stanza>
KorviTask<std::optional<KorviOmemoElement>>
KorviOmemoManagerPrivate::encryptStanzaOf(const Stanza &stanza, const QList<QString> &recipientJids,
                                          Korvi::TrustLevels acceptedTrustLevels)
{
    auto state = std::make_shared<StanzaEncryptionState>(this);
    auto task = state->promise.task();

    auto payload = encryptPayload(createSceEnvelope(stanza));
    if (!payload) {
        warning(QStringLiteral("OMEMO payload could not be encrypted"));
        state->promise.finish(std::nullopt);
        return task;
    }
    state->payload = std::move(*payload);

    const auto jids = uniqueJids(recipientJids);
    qsizetype deviceCount = 0;
    for (const auto &jid : jids) {
        if (const auto it = devices.constFind(jid); it != devices.cend()) {
            deviceCount += it->size();
        }
    }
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
    state->expectedDeviceCount = int(deviceCount);
    const auto ownJid = ownBareJid();
    state->recipientsIncludeContacts =
        std::any_of(jids.cbegin(), jids.cend(), [&](const QString &jid) { return jid != ownJid; });

    // Every request goes out before any answer is awaited; the snapshot of each device is taken
    // before the first step of any can change the table.
    std::vector<RecipientDevice> recipients;
    recipients.reserve(size_t(deviceCount));
    for (const auto &jid : jids) {
        const auto it = devices.constFind(jid);
        if (it == devices.cend()) {
            continue;
        }
        const auto jidUtf8 = jid.toUtf8();
        for (auto device = it->cbegin();
             device != it->cend() && qsizetype(recipients.size()) < deviceCount; ++device) {
            recipients.push_back({jid, jidUtf8, device.key(), device->keyId,
                                  !device->session.isEmpty(), jid != ownJid,
                                  device->unansweredSentCount == UnansweredStanzasLimit,
                                  acceptedTrustLevels});
        }
        if (qsizetype(recipients.size()) == deviceCount) {
            break;
        }
    }
    for (auto &recipient : recipients) {
        if (recipient.isUnresponsive) {
            if (++state->unresponsiveDeviceCount == state->expectedDeviceCount) {
                warning(u"OMEMO element could not be created because no recipient device "
                        "responded to "_s
                        + QString::number(UnansweredStanzasLimit) + u" sent stanzas"_s);
                state->promise.finish(std::nullopt);
                break;
            }
            state->reportDeviceDone(false, recipient.isContactDevice);
        } else if (!recipient.keyId.isEmpty()) {
            encryptForKnownDevice(state, std::move(recipient));
        } else {
            encryptForNewDevice(state, std::move(recipient));
        }
    }
    return task;
}

KorviTask<std::optional<KorviOmemoElement>>
KorviOmemoManagerPrivate::encryptStanza(const KorviMessage &message,
                                        const QList<QString> &recipientJids,
                                        Korvi::TrustLevels acceptedTrustLevels)
{
    return encryptStanzaOf(message, recipientJids, acceptedTrustLevels);
}

KorviTask<std::optional<KorviOmemoElement>>
KorviOmemoManagerPrivate::encryptStanza(const KorviIq &iq, const QList<QString> &recipientJids,
                                        Korvi::TrustLevels acceptedTrustLevels)
{
    return encryptStanzaOf(iq, recipientJids, acceptedTrustLevels);
}

KorviTask<std::variant<std::unique_ptr<KorviMessage>, KorviError>>
KorviOmemoManagerPrivate::encryptMessageForRecipients(KorviMessage message,
                                                      QList<QString> recipientJids,
                                                      Korvi::TrustLevels acceptedTrustLevels)
{
    using Result = std::variant<std::unique_ptr<KorviMessage>, KorviError>;
    if (!isStarted) {
        co_return Result(KorviError {
            QStringLiteral("OMEMO manager must be initialized before encrypting"),
            Korvi::SendError::EncryptionError});
    }
    const auto ownJid = ownBareJid();
    if (!recipientJids.contains(ownJid)) {
        recipientJids.append(ownJid);
    }
    auto encryption = encryptStanza(message, recipientJids, acceptedTrustLevels);
    auto element = co_await encryption;
    if (!element) {
        co_return Result(KorviError {QStringLiteral("OMEMO element could not be created"),
                                     Korvi::SendError::EncryptionError});
    }
    message.setFallbackMarkers({});
    if (!message.body().isEmpty() || message.trustMessageElement()) {
        message.setEncryptionMethod(Korvi::Omemo2);
        message.setE2eeFallbackBody(
            u"This message is encrypted with %1 but could not be decrypted"_s.arg(
                message.encryptionName()));
        message.setFallbackMarkers(
            {KorviFallback(OmemoNamespace.toString(), {{KorviFallback::Body, std::nullopt}})});
    }
    message.setOmemoElement(std::move(element));
    co_return Result(std::make_unique<KorviMessage>(std::move(message)));
}
