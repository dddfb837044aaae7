// SPDX-License-Identifier: LGPL-2.1-or-later
// Decryption of received stanzas: the envelope for the own device, the payload, the checks of
// the SCE affixes, the unanswered-stanza counters and the trust of key-exchange senders.
#include "korviomemoconstants_p.h"
#include "korviomemoencryption_p.h"
#include "korviomemolibholder_p.h"
#include "korviomemomanager_p.h"

#include "korviclient.h"
#include "korviiq.h"
#include "korvilifeguard_p.h"
#include "korvimessage.h"
#include "korviomemoelement.h"
#include "korviomemoiq.h"
#include "korvirostermanager.h"
#include "korviutils.h"
#include "korviutils_p.h"
#include "korvixmlelement.h"

#include <protocol.h>
#include <session_cipher.h>

#include <QDomDocument>

using namespace Korvi::Omemo::Private;
using namespace Qt::Literals::StringLiterals;
using Korvi::Private::LifeGuard;
using Korvi::Private::Crypto::SecureByteArray;

namespace {

constexpr QStringView SceNamespace = u"urn:xmpp:sce:1";
// The unanswered-received count after which the next stanza is answered by an empty message.
constexpr int UnansweredReceivedLimit = 53;

QString deviceText(const QString &jid, uint32_t deviceId)
{
    return u"JID '"_s + jid + u"' and device ID '"_s + QString::number(deviceId) + u"'"_s;
}

QString keyExchangeFailure(int result, const pre_key_signal_message *message)
{
    switch (result) {
    case SG_ERR_UNTRUSTED_IDENTITY:
        return u"Identity key of OMEMO envelope data for key exchange is not trusted by OMEMO "
               "library"_s;
    case SG_ERR_LEGACY_MESSAGE:
        return u"OMEMO envelope data for key exchange format is deprecated"_s;
    case SG_ERR_INVALID_MESSAGE:
        return u"OMEMO envelope data for key exchange is not valid"_s;
    case SG_ERR_INVALID_KEY_ID:
        return u"Pre key with ID '"_s
            + QString::number(pre_key_signal_message_get_pre_key_id(message))
            + u"' of OMEMO envelope data for key exchange could not be found locally"_s;
    case SG_ERR_INVALID_KEY:
        return u"OMEMO envelope data for key exchange is incorrectly formatted"_s;
    case SG_ERR_DUPLICATE_MESSAGE:
        return u"OMEMO envelope data for key exchange is already received"_s;
    default:
        return {};
    }
}

QString ordinaryFailure(int result)
{
    switch (result) {
    case SG_ERR_NO_SESSION:
        return u"Session for OMEMO envelope data could not be found"_s;
    case SG_ERR_LEGACY_MESSAGE:
        return u"OMEMO envelope data format is deprecated"_s;
    case SG_ERR_INVALID_MESSAGE:
        return u"OMEMO envelope data is not valid"_s;
    case SG_ERR_DUPLICATE_MESSAGE:
        return u"OMEMO envelope data is already received"_s;
    default:
        return {};
    }
}

// The stamp of the delay on the message's public part (kept there as an unparsed element):
// "urn:xmpp:delay" before the older "jabber:x:delay"; invalid without one.
QDateTime outerDelayStamp(const KorviMessage &message)
{
    QDateTime legacy;
    for (const auto &item : message.extensions()) {
        const auto *element = std::any_cast<Korvi::Xml::Element>(&item);
        if (!element) {
            continue;
        }
        const auto stamp = element->attribute(u"stamp").value_or(QString());
        if (element->tag() == u"delay" && element->xmlns() == u"urn:xmpp:delay") {
            if (const auto parsed = KorviUtils::datetimeFromString(stamp); parsed.isValid()) {
                return parsed.toUTC();
            }
        } else if (element->tag() == u"x" && element->xmlns() == u"jabber:x:delay"
                   && legacy.isNull()) {
            const auto local = QDateTime::fromString(stamp, u"yyyyMMddTHH:mm:ss"_s);
            if (local.isValid()) {
                legacy = QDateTime(local.date(), local.time(), Qt::UTC);
            }
        }
    }
    return legacy;
}

} // namespace

// Envelope data

bool KorviOmemoManagerPrivate::mayAddDeviceRecord(const QString &jid, uint32_t deviceId)
{
    if (findDevice(jid, deviceId)) {
        return true;
    }
    if (devices.value(jid).size() >= maximumDevicesPerJid) {
        warning(u"Stanza from "_s + deviceText(jid, deviceId)
                + u" is not decrypted because the JID has the maximum of manageable devices "_s
                + QString::number(maximumDevicesPerJid));
        return false;
    }
    return true;
}

KorviTask<std::optional<SecureByteArray>>
KorviOmemoManagerPrivate::extractPayloadDecryptionData(QString senderJid, uint32_t senderDeviceId,
                                                       KorviOmemoEnvelope envelope,
                                                       bool isMessageStanza, bool isSenderReachable)
{
    if (!mayAddDeviceRecord(senderJid, senderDeviceId)) {
        co_return std::nullopt;
    }
    const auto name = senderJid.toUtf8();
    const signal_protocol_address address {name.constData(), size_t(name.size()),
                                           int32_t(senderDeviceId)};
    SessionCipherHolder cipher;
    if (session_cipher_create(cipher.ptrRef(), storeContext, &address, globalContext) < 0) {
        warning(QStringLiteral("Session cipher could not be created"));
        co_return std::nullopt;
    }
    session_cipher_set_version(cipher.get(), 4);
    const auto data = envelope.data();
    SecretBufferHolder plaintext;

    if (envelope.isUsedForKeyExchange()) {
        RefHolder<pre_key_signal_message> message;
        if (pre_key_signal_message_deserialize_omemo(
                message.ptrRef(), reinterpret_cast<const uint8_t *>(data.constData()),
                size_t(data.size()), senderDeviceId, globalContext)
            < 0) {
            warning(QStringLiteral("OMEMO envelope data could not be deserialized"));
            co_return std::nullopt;
        }
        BufferHolder keyBuffer(
            ec_public_key_get_ed(pre_key_signal_message_get_identity_key(message.get())));
        if (!keyBuffer || signal_buffer_len(keyBuffer.get()) == 0) {
            warning(QStringLiteral("Public Identity key could not be retrieved"));
            co_return std::nullopt;
        }
        const auto senderKey = bufferBytes(keyBuffer.get());
        // A known device with another key is refused by the identity store (its key stays);
        // the key is taken over only from a key exchange that decrypted.
        const auto result = session_cipher_decrypt_pre_key_signal_message(
            cipher.get(), message.get(), nullptr, plaintext.ptrRef());
        if (result != SG_SUCCESS) {
            if (const auto text = keyExchangeFailure(result, message.get()); !text.isEmpty()) {
                warning(text);
            }
            co_return std::nullopt;
        }
        SecureByteArray decrypted(bufferBytes(plaintext.get()));
        auto &device = devices[senderJid][senderDeviceId];
        if (device.keyId != senderKey) {
            device.keyId = senderKey;
            storageWrites.add(storage->addDevice(senderJid, senderDeviceId, device));
            const LifeGuard alive(q);
            Q_EMIT q->deviceChanged(senderJid, senderDeviceId);
            if (!alive) {
                co_return std::nullopt;
            }
        }
        // The answer of a room's occupant would go to the room, which delivers it to nobody.
        if (isMessageStanza && isSenderReachable) {
            sendEmptyMessage(senderJid, senderDeviceId);
        }
        co_return decrypted;
    }

    const auto *device = findDevice(senderJid, senderDeviceId);
    if (!device || device->session.isEmpty()) {
        if (!isSenderReachable) {
            warning(u"Received OMEMO stanza cannot be decrypted because there is no session with "
                    "sending device, and no session can be built with a device known only "
                    "through the room '"_s
                    + senderJid + u"'"_s);
            co_return std::nullopt;
        }
        // A sender that is not known gets no trust decision and no record before its key is
        // accepted: a stanza that anyone can send must not make the account file keys and
        // answer.
        const bool isKnown = isKnownSender(senderJid);
        if (!isKnown && !mayRepairStrangerSession(senderJid, senderDeviceId)) {
            co_return std::nullopt;
        }
        warning(QStringLiteral("Received OMEMO stanza cannot be decrypted because there is no "
                               "session with sending device, new session is being built"));
        if (isKnown) {
            devices[senderJid].insert(senderDeviceId,
                                      device ? *device : KorviOmemoStorage::Device());
        }
        const LifeGuard alive(q);
        auto building = buildSessionForDevice(senderJid, senderDeviceId, isKnown);
        if (!alive) {
            co_return std::nullopt;
        }
        building.withContext(q);
        co_await building;
        co_return std::nullopt;
    }
    RefHolder<signal_message> message;
    if (signal_message_deserialize_omemo(message.ptrRef(),
                                         reinterpret_cast<const uint8_t *>(data.constData()),
                                         size_t(data.size()), globalContext)
        < 0) {
        warning(QStringLiteral("OMEMO envelope data could not be deserialized"));
        co_return std::nullopt;
    }
    const auto result = session_cipher_decrypt_signal_message(cipher.get(), message.get(), nullptr,
                                                              plaintext.ptrRef());
    if (result != SG_SUCCESS) {
        if (const auto text = ordinaryFailure(result); !text.isEmpty()) {
            warning(text);
        }
        co_return std::nullopt;
    }
    co_return SecureByteArray(bufferBytes(plaintext.get()));
}

// Stanzas

QString KorviOmemoManagerPrivate::messageSenderJid(const KorviMessage &message) const
{
    // The sender is the account the server stamped; a participant JID inside the message is only
    // a claim, believed only from a channel the account has joined (it is the channel that
    // stamps the participant then).
    const auto from = deviceOwnerJid(KorviUtils::jidToBareJid(message.from()));
    if (message.type() != KorviMessage::GroupChat || message.mixUserJid().isEmpty()) {
        return from;
    }
    const auto *client = q->client();
    const auto *roster = client ? client->findExtension<KorviRosterManager>() : nullptr;
    if (!roster || !roster->getRosterEntry(from).isMixChannel()) {
        return from;
    }
    return deviceOwnerJid(KorviUtils::jidToBareJid(message.mixUserJid()));
}

bool KorviOmemoManagerPrivate::isInRoster(const QString &jid) const
{
    const auto *client = q->client();
    const auto *roster = client ? client->findExtension<KorviRosterManager>() : nullptr;
    return roster && !roster->getRosterEntry(jid).bareJid().isEmpty();
}

bool KorviOmemoManagerPrivate::isKnownSender(const QString &jid) const
{
    if (isOwnJid(jid) || isInRoster(jid)) {
        return true;
    }
    const auto jidDevices = devices.constFind(jid);
    return jidDevices != devices.cend()
        && std::any_of(jidDevices->cbegin(), jidDevices->cend(), [](const auto &device) {
               return !device.session.isEmpty() || !device.keyId.isEmpty();
           });
}

bool KorviOmemoManagerPrivate::mayRepairStrangerSession(const QString &jid, uint32_t deviceId)
{
    if (strangerRepairs.contains(jid)) {
        warning(u"Session with "_s + deviceText(jid, deviceId)
                + u" is not repaired because a session of that JID, which is neither in the "
                  "roster nor known, was repaired already"_s);
        return false;
    }
    if (strangerRepairs.size() >= MaximumStrangerRepairs) {
        warning(u"Session with "_s + deviceText(jid, deviceId)
                + u" is not repaired because the repairs for senders outside the roster are at "
                  "their maximum "_s
                + QString::number(MaximumStrangerRepairs));
        return false;
    }
    strangerRepairs.insert(jid);
    return true;
}

bool KorviOmemoManagerPrivate::isFollowed(const QString &jid) const
{
    return isOwnJid(jid) || manuallySubscribedJids.contains(jid)
        || strangerSubscriptions.contains(jid) || pendingSubscriptions.contains(jid)
        || requestedDeviceLists.contains(jid) || isInRoster(jid);
}

void KorviOmemoManagerPrivate::subscribeToNewDeviceList(const QString &jid, uint32_t deviceId)
{
    // Before anything is decrypted only for the own account and contacts in the roster: a
    // stanza that anyone can send must not subscribe the account to the sender's list.
    if (!isOwnJid(jid) && !isInRoster(jid)) {
        return;
    }
    // Once per JID: a subscription made already brings every change of the list, and a sender
    // refused by the device cap must not ask again with each stanza.
    if (!findDevice(jid, deviceId) && !manuallySubscribedJids.contains(jid)) {
        subscribeToDeviceList(jid);
    }
}

void KorviOmemoManagerPrivate::subscribeAfterDecryption(const QString &jid)
{
    // A list followed already brings its changes; one followed in an earlier run is followed
    // again, so that its notifications count in this one.
    if (isFollowed(jid)) {
        return;
    }
    // Strangers whose stanzas decrypted get a subscription each, up to a bound: many accounts
    // of one sender must not subscribe the account without end.
    if (strangerSubscriptions.size() >= MaximumStrangerSubscriptions) {
        warning(u"Device list of JID '"_s + jid
                + u"' is not subscribed to because the subscriptions to senders outside the "
                  "roster are at their maximum "_s
                + QString::number(MaximumStrangerSubscriptions));
        return;
    }
    strangerSubscriptions.insert(jid);
    subscribeToDeviceList(jid);
}

KorviTask<QByteArray>
KorviOmemoManagerPrivate::extractSceEnvelope(QString senderJid, uint32_t senderDeviceId,
                                             KorviOmemoEnvelope envelope, QByteArray payload,
                                             bool isMessageStanza, bool isSenderReachable)
{
    const LifeGuard alive(q);
    auto extraction = extractPayloadDecryptionData(senderJid, senderDeviceId, envelope,
                                                   isMessageStanza, isSenderReachable);
    if (!alive) {
        co_return QByteArray();
    }
    extraction.withContext(q);
    const auto decryptionData = co_await extraction;
    if (!decryptionData) {
        warning(QStringLiteral("Data for decrypting OMEMO payload could not be extracted"));
        co_return QByteArray();
    }
    co_return decryptPayload(*decryptionData, payload);
}

// The trust level of a sender key, decided first when the key is still undecided (a key that
// reached the module through a key exchange).
KorviTask<Korvi::TrustLevel> KorviOmemoManagerPrivate::settleSenderTrust(QString senderJid,
                                                                         QByteArray senderKey)
{
    auto levelRequest = q->trustLevel(senderJid, senderKey);
    levelRequest.withContext(q);
    auto level = co_await levelRequest;
    if (level == Korvi::TrustLevel::Undecided) {
        const LifeGuard alive(q);
        auto decision = decideTrustLevelOfNewKey(senderJid, senderKey);
        if (!alive) {
            co_return level;
        }
        decision.withContext(q);
        co_return co_await decision;
    }
    co_return level;
}

template<typename Stanza>
KorviTask<std::optional<DecryptionResult>>
KorviOmemoManagerPrivate::decryptStanza(Stanza stanza, QString senderJid, uint32_t senderDeviceId,
                                        KorviOmemoEnvelope envelope, QByteArray payload,
                                        bool isMessageStanza, bool isSenderReachable)
{
    const LifeGuard alive(q);
    auto extraction = extractSceEnvelope(senderJid, senderDeviceId, envelope, payload,
                                         isMessageStanza, isSenderReachable);
    if (!alive) {
        co_return std::nullopt;
    }
    extraction.withContext(q);
    const auto bytes = co_await extraction;
    if (bytes.isEmpty()) {
        warning(QStringLiteral("SCE envelope could not be extracted"));
        co_return std::nullopt;
    }
    // Settled before anything is delivered, so that the level is known when it is.
    const auto senderKey = findDevice(senderJid, senderDeviceId)
        ? findDevice(senderJid, senderDeviceId)->keyId
        : QByteArray();
    auto level = Korvi::TrustLevel::Undecided;
    if (!senderKey.isEmpty()) {
        auto trust = settleSenderTrust(senderJid, senderKey);
        if (!alive) {
            co_return std::nullopt;
        }
        trust.withContext(q);
        level = co_await trust;
    }

    QDomDocument document;
    document.setContent(bytes, true);
    const auto sceEnvelope = document.documentElement();
    const auto content = sceEnvelopeContent(sceEnvelope);
    if (sceEnvelope.tagName() != u"envelope" || sceEnvelope.namespaceURI() != SceNamespace
        || content.isNull()) {
        warning(u"Stanza from "_s + deviceText(senderJid, senderDeviceId)
                + u" is dropped because its payload is no SCE envelope with content"_s);
        co_return std::nullopt;
    }
    // A room relays its occupants' messages under its own JID, while each occupant names its
    // own account: that difference is only noted.
    bool isRelayedByRoom = false;
    if constexpr (std::is_same_v<Stanza, KorviMessage>) {
        isRelayedByRoom = stanza.type() == KorviMessage::GroupChat && stanza.mixUserJid().isEmpty();
    }
    const auto fromAffix = sceEnvelopeFrom(sceEnvelope);
    if (!Korvi::Private::isSameJid(fromAffix, senderJid)) {
        if (!isRelayedByRoom) {
            warning(u"Stanza from '"_s + senderJid
                    + u"' is dropped because its SCE 'from' affix names '"_s + fromAffix + u"'"_s);
            co_return std::nullopt;
        }
        information(u"Sender '"_s + senderJid
                    + u"' of stanza does not match SCE 'from' affix "
                      "element '"_s
                    + fromAffix + u"'"_s);
    }
    QString recipient = KorviUtils::jidToBareJid(stanza.to());
    if constexpr (std::is_same_v<Stanza, KorviMessage>) {
        if (stanza.type() == KorviMessage::GroupChat) {
            recipient = KorviUtils::jidToBareJid(stanza.from());
        }
    }
    if (recipient.isEmpty()) {
        recipient = ownBareJid();
    }
    const auto toAffix = sceEnvelopeTo(sceEnvelope);
    if (!Korvi::Private::isSameJid(toAffix, recipient)) {
        warning(u"Stanza from '"_s + senderJid + u"' to '"_s + recipient
                + u"' is dropped because its SCE 'to' affix names '"_s + toAffix + u"'"_s);
        co_return std::nullopt;
    }

    auto &device = devices[senderJid][senderDeviceId];
    device.unansweredSentCount = 0;
    const bool answer = device.unansweredReceivedCount >= UnansweredReceivedLimit;
    device.unansweredReceivedCount = answer ? 0 : device.unansweredReceivedCount + 1;
    storageWrites.add(storage->addDevice(senderJid, senderDeviceId, device));
    if (answer && isSenderReachable) {
        sendEmptyMessage(senderJid, senderDeviceId);
    }

    if (level == Korvi::TrustLevel::ManuallyDistrusted) {
        warning(u"Stanza from "_s + deviceText(senderJid, senderDeviceId)
                + u" is not delivered because its key is distrusted"_s);
        co_return std::nullopt;
    }

    // Nothing is reported decrypted before the state it used up is stored: the session's step,
    // the pre key of a key exchange and the counters. After a crash the same stanza must not
    // decrypt again.
    auto applied = storageWrites.applied();
    applied.withContext(q);
    co_await applied;

    KorviE2eeMetadata metadata;
    metadata.setSceTimestamp(sceEnvelopeTimestamp(sceEnvelope));
    metadata.setEncryption(Korvi::EncryptionMethod::Omemo2);
    metadata.setSenderKey(senderKey);
    co_return DecryptionResult {content, metadata};
}

KorviTask<std::optional<KorviMessage>> KorviOmemoManagerPrivate::decryptMessage(KorviMessage stanza)
{
    const auto element = *stanza.omemoElement();
    const auto envelope = element.searchEnvelope(ownBareJid(), ownDevice.id);
    if (!envelope) {
        co_return std::nullopt;
    }
    const auto senderJid = messageSenderJid(stanza);
    const auto senderDeviceId = element.senderDeviceId();
    const auto payload = element.payload();
    // The occupants of a room are known only as the room.
    const bool isSenderReachable = stanza.type() != KorviMessage::GroupChat
        || senderJid != KorviUtils::jidToBareJid(stanza.from());
    const LifeGuard alive(q);
    subscribeToNewDeviceList(senderJid, senderDeviceId);
    if (!alive) {
        co_return std::nullopt;
    }

    if (payload.isEmpty()) {
        auto extraction = extractPayloadDecryptionData(senderJid, senderDeviceId, *envelope, true,
                                                       isSenderReachable);
        if (!alive) {
            co_return std::nullopt;
        }
        extraction.withContext(q);
        if (!co_await extraction) {
            warning(QStringLiteral("Empty OMEMO message could not be successfully processed"));
            co_return std::nullopt;
        }
        debug(QStringLiteral("Successfully processed empty OMEMO message"));
        if (isSenderReachable) {
            subscribeAfterDecryption(senderJid);
            if (!alive) {
                co_return std::nullopt;
            }
        }
        // An empty message is how a device that only reads shows that it still reads: without
        // this a device would be cut off after 106 stanzas it never answered.
        if (auto *device = findDevice(senderJid, senderDeviceId);
            device && device->unansweredSentCount != 0) {
            device->unansweredSentCount = 0;
            storageWrites.add(storage->addDevice(senderJid, senderDeviceId, *device));
        }
        // A key exchange without payload may bring a new key: it gets its decision.
        if (const auto *device = findDevice(senderJid, senderDeviceId);
            device && !device->keyId.isEmpty()) {
            auto trust = settleSenderTrust(senderJid, device->keyId);
            if (!alive) {
                co_return std::nullopt;
            }
            trust.withContext(q);
            co_await trust;
        }
        co_return std::nullopt;
    }

    auto decryption = decryptStanza(stanza, senderJid, senderDeviceId, *envelope, payload, true,
                                    isSenderReachable);
    if (!alive) {
        co_return std::nullopt;
    }
    decryption.withContext(q);
    const auto result = co_await decryption;
    if (!result) {
        co_return std::nullopt;
    }
    // A room has no device list of its occupants.
    if (isSenderReachable) {
        subscribeAfterDecryption(senderJid);
        if (!alive) {
            co_return std::nullopt;
        }
    }
    // The server's delay of a message held for an offline account is in the clear on the outer
    // message: it is kept, whatever the content says.
    const auto serverStamp = outerDelayStamp(stanza);
    // The sensitive part comes only from the decrypted content.
    stanza.setFallbackMarkers({});
    stanza.setE2eeFallbackBody({});
    stanza.setBody({});
    stanza.parseExtensions(result->sceContent, Korvi::SensitivePart);
    if (serverStamp.isValid()) {
        stanza.setStamp(serverStamp);
    }
    stanza.setOmemoElement(std::nullopt);
    stanza.setE2eeMetadata(result->e2eeMetadata);
    co_return stanza;
}

KorviTask<std::optional<IqDecryptionResult>>
KorviOmemoManagerPrivate::decryptIq(QDomElement iqElement)
{
    KorviOmemoIq iq;
    iq.parse(iqElement);
    const auto element = iq.omemoElement();
    const auto envelope = element.searchEnvelope(ownBareJid(), ownDevice.id);
    if (!envelope) {
        co_return std::nullopt;
    }
    const auto senderJid = deviceOwnerJid(KorviUtils::jidToBareJid(iq.from()));
    const auto senderDeviceId = element.senderDeviceId();
    const LifeGuard alive(q);
    subscribeToNewDeviceList(senderJid, senderDeviceId);
    if (!alive) {
        co_return std::nullopt;
    }
    auto decryption = decryptStanza(KorviIq(iq), senderJid, senderDeviceId, *envelope,
                                    element.payload(), false, true);
    if (!alive) {
        co_return std::nullopt;
    }
    decryption.withContext(q);
    const auto result = co_await decryption;
    if (!result) {
        co_return std::nullopt;
    }
    subscribeAfterDecryption(senderJid);
    if (!alive) {
        co_return std::nullopt;
    }
    auto decrypted = iqElement.cloneNode(true).toElement();
    for (auto child = decrypted.firstChildElement(); !child.isNull();
         child = decrypted.firstChildElement()) {
        decrypted.removeChild(child);
    }
    auto content = result->sceContent;
    auto document = decrypted.ownerDocument();
    for (auto child = content.firstChildElement(); !child.isNull();
         child = content.firstChildElement()) {
        auto imported = document.importNode(child, true).toElement();
        // The error of an error response: in the stanza's namespace, or in the envelope's when
        // the sender wrote it without one. It becomes the stanza's own error either way.
        if (iq.type() == KorviIq::Error && imported.localName() == u"error"
            && (imported.namespaceURI() == SceNamespace
                || imported.namespaceURI() == decrypted.namespaceURI())) {
            auto error = document.createElementNS(decrypted.namespaceURI(), u"error"_s);
            const auto attributes = imported.attributes();
            for (int i = 0; i < attributes.count(); ++i) {
                const auto attribute = attributes.item(i).toAttr();
                error.setAttribute(attribute.name(), attribute.value());
            }
            while (!imported.firstChild().isNull()) {
                error.appendChild(imported.removeChild(imported.firstChild()));
            }
            imported = error;
        }
        decrypted.appendChild(imported);
        content.removeChild(child);
    }
    co_return IqDecryptionResult {decrypted, result->e2eeMetadata};
}

// The manager's hooks

KorviTask<void> KorviOmemoManagerPrivate::handleIqRequest(QDomElement request)
{
    const LifeGuard alive(q);
    auto decryption = decryptIq(request);
    if (!alive) {
        co_return;
    }
    decryption.withContext(q);
    auto result = co_await decryption;
    if (result) {
        q->injectIq(result->iq, result->e2eeMetadata);
        co_return;
    }
    warning(QStringLiteral("Could not decrypt incoming OMEMO IQ."));
    // In the clear: there may be no session to encrypt the answer with.
    if (auto *client = q->client()) {
        KorviIq answer(KorviIq::Error);
        answer.setTo(request.attribute(u"from"_s));
        answer.setId(request.attribute(u"id"_s));
        answer.setError(KorviStanza::Error(KorviStanza::Error::Modify,
                                           KorviStanza::Error::NotAcceptable,
                                           u"OMEMO message could not be decrypted"_s));
        client->send(std::move(answer));
    }
}

KorviTask<void> KorviOmemoManagerPrivate::handleIncomingMessage(KorviMessage received)
{
    const LifeGuard alive(q);
    auto decryption = decryptMessage(received);
    if (!alive) {
        co_return;
    }
    decryption.withContext(q);
    auto decrypted = co_await decryption;
    if (decrypted) {
        q->injectMessage(std::move(*decrypted));
    } else if (auto *client = q->client()) {
        // Delivered as it came: the public form with its fallback body.
        Q_EMIT client->messageReceived(received);
    }
}
