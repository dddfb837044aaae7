// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviomemomanager.h"

#include "korviomemoconstants_p.h"
#include "korviomemoencryption_p.h"
#include "korviomemomanager_p.h"
#include "korviomemowipe_p.h"

#include "korviclient.h"
#include "korvidom_p.h"
#include "korvilifeguard_p.h"
#include "korvimessage.h"
#include "korviomemoiq.h"
#include "korvipubsubevent.h"
#include "korvipubsubmanager.h"
#include "korvitrustmanager.h"
#include "korvitrusttasks_p.h"
#include "korviutils.h"

#include <QDomElement>

using namespace Korvi::Omemo::Private;
using namespace Qt::Literals::StringLiterals;
using Korvi::Private::LifeGuard;

namespace {

// The detail Korvi::SendError::EncryptionError lets a caller tell an encryption failure from a
// failed transmission without reading the text. The IQ paths below use it for decryption failures
// too.
KorviError encryptionError(const QString &description)
{
    return KorviError {description, Korvi::SendError::EncryptionError};
}

KorviError notInitializedForEncryption()
{
    return encryptionError(QStringLiteral("OMEMO manager must be initialized before encrypting: "
                                          "load() or setUp() the own device first"));
}

KorviError notInitializedForDecryption()
{
    return encryptionError(QStringLiteral("OMEMO manager must be initialized before decrypting: "
                                          "load() or setUp() the own device first"));
}

// Wraps a result known at once, so that methods that are not coroutines can answer early. T is
// deduced from the argument, so pass a temporary: with an lvalue, T would become a reference type
// and the return type a task of a reference.
template<typename T> KorviTask<T> ready(T &&value)
{
    return Korvi::Private::makeReadyTask(std::forward<T>(value));
}

// The levels of the send parameters when they name any, else the three trusted ones.
Korvi::TrustLevels acceptedTrustLevels(const std::optional<KorviSendStanzaParams> &params)
{
    if (params) {
        // Two tests: the parameters must hold a set, and the set must not be empty. An empty set
        // falls through to the default, because as a filter it would match no key and no device
        // could be encrypted for.
        if (const auto levels = params->acceptedTrustLevels(); levels && *levels) {
            return *levels;
        }
    }
    return Korvi::TrustLevel::AutomaticallyTrusted | Korvi::TrustLevel::ManuallyTrusted
        | Korvi::TrustLevel::Authenticated;
}

// The second half of encryptIq(): waits for the encrypted element, then puts it into the prepared
// IQ. The parameters are taken by value or as owning pointers because the coroutine outlives the
// call that started it. The manager is a plain pointer, so each awaited task gets it as context
// before the wait.
KorviTask<KorviE2eeExtension::IqEncryptResult>
finishIqEncryption(KorviOmemoManager *manager,
                   KorviTask<std::optional<KorviOmemoElement>> encryption,
                   std::unique_ptr<KorviOmemoIq> omemoIq,
                   std::shared_ptr<Korvi::Omemo::Private::EncryptionFailures> failures)
{
    encryption.withContext(manager);
    auto element = co_await encryption;
    if (!element) {
        // The security policy is fetched just for the wording of the error, as the cause of a
        // failure can depend on it. The encryption has ended by now, so the failures it collected
        // are complete.
        auto policyRequest = manager->securityPolicy();
        policyRequest.withContext(manager);
        const auto policy = co_await policyRequest;
        co_return KorviE2eeExtension::IqEncryptResult(encryptionError(failures->text(policy)));
    }
    // The sessions' new steps are stored before the IQ goes out.
    auto applied = KorviOmemoManagerPrivate::get(manager)->storageWrites.applied();
    applied.withContext(manager);
    co_await applied;
    omemoIq->setOmemoElement(*element);
    co_return KorviE2eeExtension::IqEncryptResult(std::unique_ptr<KorviIq>(std::move(omemoIq)));
}

// Turns an empty result into an error and passes a message on unchanged. It uses nothing but its
// own parameter after the wait, so unlike finishIqEncryption() it needs no context. The error
// carries no detail, whereas finishIqDecryption() reports an EncryptionError.
KorviTask<KorviE2eeExtension::MessageDecryptResult>
finishMessageDecryption(KorviTask<std::optional<KorviMessage>> decryption)
{
    auto message = co_await decryption;
    if (!message) {
        co_return KorviE2eeExtension::MessageDecryptResult(
            KorviError {QStringLiteral("Couldn't decrypt message"), {}});
    }
    co_return KorviE2eeExtension::MessageDecryptResult(std::move(*message));
}

// The metadata of a decrypted response ends here: the result is the element alone.
KorviTask<KorviE2eeExtension::IqDecryptResult>
finishIqDecryption(KorviTask<std::optional<Korvi::Omemo::Private::IqDecryptionResult>> decryption)
{
    auto result = co_await decryption;
    if (!result) {
        co_return KorviE2eeExtension::IqDecryptResult(
            encryptionError(QStringLiteral("OMEMO message could not be decrypted")));
    }
    co_return KorviE2eeExtension::IqDecryptResult(result->iq);
}

} // namespace

// The manager's d is private and this class is its friend, so free functions such as
// finishIqEncryption() reach the private part through here. The manager keeps ownership.
KorviOmemoManagerPrivate *KorviOmemoManagerPrivate::get(KorviOmemoManager *manager)
{
    return manager->d.get();
}

// No client is known yet at this point: the trust and PubSub managers are found in onRegistered().
// Many methods below therefore test for them first.
KorviOmemoManager::KorviOmemoManager(KorviOmemoStorage *omemoStorage)
    : d(std::make_unique<KorviOmemoManagerPrivate>(this, omemoStorage))
{
    // Gives ownDevice() a label to show before load() or setUp() has provided one.
    d->ownDevice.label = QStringLiteral("Korvi");
    d->init();
    d->schedulePeriodicTasks();
}

// Defined here because the unique_ptr needs the complete private class to delete it, and the
// public header just declares that class.
KorviOmemoManager::~KorviOmemoManager() = default;

KorviTask<bool> KorviOmemoManager::load()
{
    return d->load();
}

KorviTask<bool> KorviOmemoManager::setUp(const QString &deviceLabel)
{
    return d->setUp(deviceLabel);
}

KorviTask<bool> KorviOmemoManager::changeDeviceLabel(const QString &deviceLabel)
{
    // Tested before anything is touched, so a manager without its client changes neither the
    // stored label nor the published one.
    if (!d->checkManagers()) {
        return ready(false);
    }
    return d->changeDeviceLabel(deviceLabel);
}

KorviTask<void> KorviOmemoManager::resetOwnDeviceLocally()
{
    return d->resetOwnDeviceLocally();
}

KorviTask<bool> KorviOmemoManager::resetOwnDevice()
{
    return d->resetOwnDevice();
}

KorviTask<bool> KorviOmemoManager::resetAll()
{
    return d->resetAll();
}

// Without a trust manager, the getters from here to trustLevel() answer at once with a neutral
// value: no key, no policy or Undecided. A caller cannot tell this from a real answer of the same
// value, so register the manager before relying on them.
KorviTask<QByteArray> KorviOmemoManager::ownKey()
{
    if (!d->trustManager) {
        return ready(QByteArray());
    }
    return d->trustManager->ownKey(OmemoNamespace.toString());
}

KorviTask<QHash<Korvi::TrustLevel, QMultiHash<QString, QByteArray>>>
KorviOmemoManager::keys(Korvi::TrustLevels trustLevels)
{
    if (!d->trustManager) {
        return ready(QHash<Korvi::TrustLevel, QMultiHash<QString, QByteArray>>());
    }
    return d->trustManager->keys(OmemoNamespace.toString(), trustLevels);
}

KorviTask<QHash<QString, QHash<QByteArray, Korvi::TrustLevel>>>
KorviOmemoManager::keys(const QList<QString> &jids, Korvi::TrustLevels trustLevels)
{
    if (!d->trustManager) {
        return ready(QHash<QString, QHash<QByteArray, Korvi::TrustLevel>>());
    }
    return d->trustManager->keys(OmemoNamespace.toString(), jids, trustLevels);
}

KorviTask<void> KorviOmemoManager::setSecurityPolicy(Korvi::TrustSecurityPolicy securityPolicy)
{
    // Nothing is remembered for later: a policy set before registration is dropped although the
    // task finishes normally. The same holds for setTrustLevel().
    if (!d->trustManager) {
        return Korvi::Private::finishedTask();
    }
    return d->trustManager->setSecurityPolicy(OmemoNamespace.toString(), securityPolicy);
}

KorviTask<Korvi::TrustSecurityPolicy> KorviOmemoManager::securityPolicy()
{
    if (!d->trustManager) {
        return ready(Korvi::TrustSecurityPolicy::NoPolicy);
    }
    return d->trustManager->securityPolicy(OmemoNamespace.toString());
}

KorviTask<void> KorviOmemoManager::setTrustLevel(const QMultiHash<QString, QByteArray> &keyIds,
                                                 Korvi::TrustLevel trustLevel)
{
    if (!d->trustManager) {
        return Korvi::Private::finishedTask();
    }
    return d->trustManager->setTrustLevel(OmemoNamespace.toString(), keyIds, trustLevel);
}

KorviTask<Korvi::TrustLevel> KorviOmemoManager::trustLevel(const QString &keyOwnerJid,
                                                           const QByteArray &keyId)
{
    if (!d->trustManager) {
        return ready(Korvi::TrustLevel::Undecided);
    }
    return d->trustManager->trustLevel(OmemoNamespace.toString(), keyOwnerJid, keyId);
}

// A coroutine that takes its list by value, since the caller's list may be gone after the first
// wait. A failure for one JID is recorded and the loop goes on, so three JIDs of which the second
// fails give three results. A JID given twice is requested twice.
KorviTask<QList<KorviOmemoManager::DevicesResult>>
KorviOmemoManager::requestDeviceLists(QList<QString> jids)
{
    QList<DevicesResult> results;
    if (!d->checkManagers()) {
        co_return results;
    }
    const LifeGuard alive(this);
    for (const auto &jid : std::as_const(jids)) {
        auto request = d->requestDeviceList(jid);
        // The manager may be gone when the call returns. Neither this nor d may be used then, so
        // the results gathered so far are returned before the task is given its context.
        if (!alive) {
            co_return results;
        }
        request.withContext(this);
        auto result = co_await request;
        // Just the error is kept. What a successful request returns is reduced to Success, as the
        // devices themselves are read through devices().
        if (auto *error = std::get_if<KorviError>(&result)) {
            results.append({jid, std::move(*error)});
        } else {
            results.append({jid, Korvi::Success()});
        }
    }
    co_return results;
}

KorviTask<QList<KorviOmemoManager::DevicesResult>>
KorviOmemoManager::subscribeToDeviceLists(QList<QString> jids)
{
    QList<DevicesResult> results;
    if (!d->checkManagers()) {
        co_return results;
    }
    const LifeGuard alive(this);
    for (const auto &jid : std::as_const(jids)) {
        auto subscription = d->subscribeToDeviceList(jid);
        if (!alive) {
            co_return results;
        }
        subscription.withContext(this);
        auto result = co_await subscription;
        // The subscription's result is already free of a payload, so it is passed on whole, be it
        // success or error.
        results.append({jid, std::move(result)});
    }
    co_return results;
}

KorviTask<QList<KorviOmemoManager::DevicesResult>> KorviOmemoManager::unsubscribeFromDeviceLists()
{
    if (!d->checkManagers()) {
        return ready(QList<DevicesResult>());
    }
    return d->unsubscribeFromDeviceLists(d->manuallySubscribedJids);
}

KorviTask<QList<KorviOmemoDevice>> KorviOmemoManager::devices()
{
    // The JIDs are fixed at the time of the call. An account that becomes known while the keys are
    // being fetched is not in the answer.
    return devices(d->devices.keys());
}

KorviTask<QList<KorviOmemoDevice>> KorviOmemoManager::devices(QList<QString> jids)
{
    QList<KorviOmemoDevice> devices;
    if (!d->trustManager) {
        co_return devices;
    }
    // The empty level set asks for the keys of all levels. One request covers all JIDs, so there
    // is no wait inside the loop below and the device table cannot change while it is iterated.
    auto request = d->trustManager->keys(OmemoNamespace.toString(), jids, Korvi::TrustLevels());
    request.withContext(this);
    const auto keys = co_await request;
    for (const auto &jid : std::as_const(jids)) {
        // The table is read after the wait, so the answer shows the devices known now. A JID
        // without an entry is skipped: for two JIDs, one with two devices and one unknown, the
        // list has two elements.
        const auto jidDevices = d->devices.constFind(jid);
        if (jidDevices == d->devices.cend()) {
            continue;
        }
        const auto levels = keys.value(jid);
        for (const auto &record : *jidDevices) {
            KorviOmemoDevice device;
            device.setJid(jid);
            device.setLabel(record.label);
            // A device can be known by its ID before its key is. It is then listed without key ID
            // and trust level. A key that the trust manager does not hold counts as Undecided.
            if (!record.keyId.isEmpty()) {
                device.setKeyId(record.keyId);
                device.setTrustLevel(levels.value(record.keyId, Korvi::TrustLevel::Undecided));
            }
            devices.append(device);
        }
    }
    co_return devices;
}

// The unsubscription comes first because it is the step that can be refused. On its failure the
// method returns before the table, the storage or the trust data have been touched.
KorviTask<Korvi::EmptyResult> KorviOmemoManager::removeContactDevices(QString jid)
{
    if (!d->checkManagers()) {
        co_return KorviError {QStringLiteral("KorviOmemoManager is not registered with a client"),
                              {}};
    }
    auto unsubscription = d->unsubscribeFromDeviceList(jid);
    unsubscription.withContext(this);
    auto result = co_await unsubscription;
    if (auto *error = std::get_if<KorviError>(&result)) {
        d->warning(u"Contact '"_s + jid
                   + u"' could not be removed because the device list subscription could not be "
                     "removed"_s);
        co_return std::move(*error);
    }
    // The session bytes hold secrets and are passed to wipeBytes() before the entry goes, since
    // removing it would merely release the memory. For an unknown JID the subscript creates an
    // empty entry, which the removal below takes out again.
    for (auto &device : d->devices[jid]) {
        Korvi::Omemo::Private::wipeBytes(device.session);
    }
    d->devices.remove(jid);
    // Without this, the earlier request would still count as a reason to follow the JID's device
    // list, and the next notification could bring the devices back.
    d->requestedDeviceLists.remove(jid);
    // Both removals are started before either is awaited, so the trust keys are already being
    // removed even if the manager goes away during the first wait.
    auto storageRemoval = d->storage->removeDevices(jid);
    auto trustRemoval = d->trustManager->removeKeys(OmemoNamespace.toString(), jid);
    storageRemoval.withContext(this);
    co_await storageRemoval;
    trustRemoval.withContext(this);
    co_await trustRemoval;
    // Emitted last, so that a slot that asks for the JID's devices or keys finds the removals
    // finished.
    Q_EMIT devicesRemoved(jid);
    co_return Korvi::Success();
}

KorviTask<void> KorviOmemoManager::buildMissingSessions(QList<QString> jids)
{
    if (!d->isInitialized || !d->isStarted) {
        d->warning(QStringLiteral("Sessions could not be built because the OMEMO manager must be "
                                  "initialized first: load() or setUp() the own device"));
        co_return;
    }
    if (!d->checkManagers()) {
        co_return;
    }
    // Looks up with constFind() so that counting does not create table entries for unknown JIDs.
    // These count as 0.
    const auto countOf = [this](const QString &jid) {
        const auto it = d->devices.constFind(jid);
        return it == d->devices.cend() ? qsizetype(0) : it->size();
    };
    // Counts the known devices, including those that already have a session, so the maximum limits
    // the devices looked at and not the sessions built. A JID given twice counts twice.
    qsizetype total = 0;
    for (const auto &jid : std::as_const(jids)) {
        total += countOf(jid);
    }
    const bool tooMany = total > d->maximumDevicesPerStanza;
    if (tooMany) {
        d->warning(u"Sessions could not be built for all JIDs because their devices are "
                   "altogether more than the maximum of manageable devices "_s
                   + QString::number(d->maximumDevicesPerStanza)
                   + u" - Use KorviOmemoManager::setMaximumDevicesPerStanza() to increase the "
                     "maximum"_s);
    }
    // Over the maximum, the leading JIDs whose devices together stay within it.
    const LifeGuard alive(this);
    // With a maximum of 1000 and JIDs of 600, 300 and 200 devices, the total of 1100 is too many.
    // The first two are taken (600, then 900) and the third would make 1100, so the loop ends
    // there. Later JIDs are not tried even if they would fit, and a first JID above the maximum
    // leaves nothing to build.
    qsizetype taken = 0;
    for (const auto &jid : std::as_const(jids)) {
        const auto count = countOf(jid);
        if (tooMany && taken + count > d->maximumDevicesPerStanza) {
            break;
        }
        taken += count;
        // A copy of the IDs, because an iterator into the table could become invalid during the
        // waits below.
        const auto deviceIds = d->devices.value(jid).keys();
        for (const auto deviceId : deviceIds) {
            // Looked up anew: the table changes while sessions are built.
            const auto *device = d->findDevice(jid, deviceId);
            // The device may have been forgotten, or have got a session from an incoming message,
            // while an earlier one was being built. The pointer is not used past this test, as the
            // build can change the table.
            if (!device || !device->session.isEmpty()) {
                continue;
            }
            auto building = d->buildSessionForDevice(jid, deviceId);
            if (!alive) {
                co_return;
            }
            building.withContext(this);
            co_await building;
        }
    }
}

KorviOmemoOwnDevice KorviOmemoManager::ownDevice()
{
    // Read from memory and therefore available at once, whereas ownKey() asks the trust manager.
    KorviOmemoOwnDevice device;
    device.setLabel(d->ownDevice.label);
    device.setKeyId(d->ownDevice.publicIdentityKey);
    return device;
}

int KorviOmemoManager::maximumDevicesPerJid() const
{
    return d->maximumDevicesPerJid;
}

void KorviOmemoManager::setMaximumDevicesPerJid(int maximum)
{
    // Just the number changes here. Devices already held are not trimmed by this call.
    d->maximumDevicesPerJid = std::max(maximum, 0);
}

int KorviOmemoManager::maximumDevicesPerStanza() const
{
    return d->maximumDevicesPerStanza;
}

void KorviOmemoManager::setMaximumDevicesPerStanza(int maximum)
{
    // With 0, buildMissingSessions() stops at the first given JID that has a known device, so it
    // builds nothing.
    d->maximumDevicesPerStanza = std::max(maximum, 0);
}

Korvi::TrustLevels KorviOmemoManager::acceptedSessionBuildingTrustLevels()
{
    return d->acceptedSessionBuildingTrustLevels;
}

void KorviOmemoManager::setAcceptedSessionBuildingTrustLevels(Korvi::TrustLevels trustLevels)
{
    d->acceptedSessionBuildingTrustLevels = trustLevels;
}

bool KorviOmemoManager::isNewDeviceAutoSessionBuildingEnabled()
{
    return d->newDeviceAutoSessionBuilding;
}

void KorviOmemoManager::setNewDeviceAutoSessionBuildingEnabled(bool isEnabled)
{
    d->newDeviceAutoSessionBuilding = isEnabled;
}

QList<QString> KorviOmemoManager::discoveryFeatures() const
{
    // Announcing a "+notify" feature makes PEP services send their notifications for that node to
    // this client. They arrive in handlePubSubEvent().
    return {DeviceListNotifyFeature.toString()};
}

bool KorviOmemoManager::handleStanza(const QDomElement &stanza)
{
    // False leaves the stanza to the client's further handling. This covers stanzas other than IQs
    // and IQs without an OMEMO element.
    if (stanza.tagName() != u"iq" || !KorviOmemoIq::isOmemoIq(stanza)) {
        return false;
    }
    if (!d->isStarted) {
        d->warning(QStringLiteral(
            "Couldn't decrypt incoming IQ because the manager isn't initialized yet."));
        return false;
    }
    // Encrypted responses reach decryptIq() through the client's request tracking.
    const auto type = stanza.attribute(QStringLiteral("type"));
    if (type != u"get" && type != u"set") {
        return false;
    }
    // The request counts as taken from here on, before it is known whether it decrypts. The
    // outcome follows later, as an injected request or as an error answer.
    d->handleIqRequest(stanza);
    return true;
}

KorviTask<KorviE2eeExtension::MessageEncryptResult>
KorviOmemoManager::encryptMessage(KorviMessage &&message,
                                  const std::optional<KorviSendStanzaParams> &params)
{
    QList<QString> recipientJids;
    if (params) {
        recipientJids = params->encryptionJids();
    }
    // Encryption JIDs that are given replace the recipient and are not added to it. In a group
    // chat "to" is the room, so the occupants' accounts have to come from the parameters. Without
    // any, the bare JID is used, since devices are filed under bare JIDs.
    if (recipientJids.isEmpty()) {
        recipientJids.append(KorviUtils::jidToBareJid(message.to()));
    }
    // The recipient has been read from the message above because the message is moved from here.
    return d->encryptMessageForRecipients(std::move(message), std::move(recipientJids),
                                          acceptedTrustLevels(params));
}

KorviTask<KorviE2eeExtension::MessageDecryptResult>
KorviOmemoManager::decryptMessage(KorviMessage &&message)
{
    // Tested before the element is looked for, so until the own device is loaded or set up even a
    // plain message gets this error and not NotEncrypted.
    if (!d->isStarted) {
        return ready(MessageDecryptResult(notInitializedForDecryption()));
    }
    if (!message.omemoElement()) {
        return ready(MessageDecryptResult(NotEncrypted()));
    }
    const LifeGuard alive(this);
    // The message is moved on before this method returns, so the coroutine that finishes the work
    // does not depend on the caller's object.
    auto decryption = d->decryptMessage(std::move(message));
    if (!alive) {
        return ready(
            MessageDecryptResult(KorviError {QStringLiteral("Couldn't decrypt message"), {}}));
    }
    return finishMessageDecryption(std::move(decryption));
}

KorviTask<KorviE2eeExtension::IqEncryptResult>
KorviOmemoManager::encryptIq(KorviIq &&iq, const std::optional<KorviSendStanzaParams> &params)
{
    if (!d->isStarted) {
        return ready(IqEncryptResult(notInitializedForEncryption()));
    }
    // Everything of the given IQ is read now: its payload goes into the envelope at once.
    auto omemoIq = std::make_unique<KorviOmemoIq>();
    // These attributes stay readable outside the encryption: the server routes by the addresses,
    // and the response is matched to the request by the ID. The payload is not copied, as it
    // belongs in the encrypted envelope.
    omemoIq->setId(iq.id());
    omemoIq->setType(iq.type());
    omemoIq->setLang(iq.lang());
    omemoIq->setFrom(iq.from());
    omemoIq->setTo(iq.to());
    // Shared by both halves: the encryption records here why devices were left out, and
    // finishIqEncryption() makes the error text from it when no element results.
    auto failures = std::make_shared<Korvi::Omemo::Private::EncryptionFailures>();
    auto encryption = d->encryptStanza(iq, {KorviUtils::jidToBareJid(iq.to())},
                                       acceptedTrustLevels(params), failures);
    return finishIqEncryption(this, std::move(encryption), std::move(omemoIq),
                              std::move(failures));
}

KorviTask<KorviE2eeExtension::IqDecryptResult>
KorviOmemoManager::decryptIq(const QDomElement &element)
{
    // The same order of tests as in decryptMessage(): not started first, then not encrypted, and
    // decryption after both.
    if (!d->isStarted) {
        return ready(IqDecryptResult(notInitializedForDecryption()));
    }
    if (!KorviOmemoIq::isOmemoIq(element)) {
        return ready(IqDecryptResult(NotEncrypted()));
    }
    const LifeGuard alive(this);
    auto decryption = d->decryptIq(element);
    if (!alive) {
        return ready(IqDecryptResult(
            encryptionError(QStringLiteral("OMEMO message could not be decrypted"))));
    }
    return finishIqDecryption(std::move(decryption));
}

bool KorviOmemoManager::isEncrypted(const QDomElement &element)
{
    // Tests for presence only. A true answer does not say that the element can be decrypted.
    return !Korvi::Private::firstChildElement(element, KorviOmemoElement::XmlTag.tag,
                                              KorviOmemoElement::XmlTag.xmlns)
                .isNull();
}

bool KorviOmemoManager::isEncrypted(const KorviMessage &message)
{
    return message.omemoElement().has_value();
}

bool KorviOmemoManager::handleMessage(const KorviMessage &message)
{
    // False hands the message back to the client as it came, which includes encrypted messages
    // that arrive before the own device is loaded or set up.
    if (!d->isStarted || !message.omemoElement()) {
        return false;
    }
    // The message is taken before its decryption is known to succeed, so a failure has to be
    // reported from there and not by the return value.
    d->handleIncomingMessage(message);
    return true;
}

bool KorviOmemoManager::handlePubSubEvent(const QDomElement &element, const QString &pubSubService,
                                          const QString &nodeName)
{
    // A device list comes from a PEP service, a bare JID: what a full JID sends is no
    // notification, and no client may file devices under it or pose as the own account.
    if (nodeName != DeviceListNode || pubSubService.contains(u'/')
        || !KorviPubSubEvent<KorviOmemoDeviceListItem>::isPubSubEvent(element)) {
        return false;
    }
    // Only lists the account follows count: a notification that any JID of any server can send
    // must not fill the device table, nor cost a bundle request per device it names.
    if (!d->isFollowed(pubSubService)) {
        d->debug(u"Device list notification of JID '"_s + pubSubService
                 + u"' is ignored because the list is neither the account's own, nor of a roster "
                   "contact, nor subscribed to or requested"_s);
        // The event is taken although nothing is done with it, so it is not offered on as an
        // unhandled one.
        return true;
    }
    KorviPubSubEvent<KorviOmemoDeviceListItem> event;
    event.parse(element);
    switch (event.eventType()) {
    case KorviPubSubEventBase::EventType::Items: {
        const auto items = event.items();
        // A notification without items says nothing about the devices, so it does not count as an
        // emptied list.
        if (items.isEmpty()) {
            break;
        }
        // The own account's list is held to a stricter form than that of others: its first item
        // must have the ID "current", and any other ID is handled like a list that was removed.
        // For other accounts all items are passed on, and the choice among them is made there.
        if (d->isOwnJid(pubSubService)) {
            if (items.first().id()
                == KorviPubSubManager::standardItemIdToString(KorviPubSubManager::Current)) {
                d->updateDevices(pubSubService, items.first());
            } else {
                d->handleIrregularDeviceListItems(pubSubService);
            }
        } else {
            d->updateDevicesFromItems(pubSubService, items);
        }
        break;
    }
    // Removing the item, deleting the node and emptying it have the same effect: the list is no
    // longer there. They share one path for the own account and for others.
    case KorviPubSubEventBase::EventType::Retract:
    case KorviPubSubEventBase::EventType::Delete:
    case KorviPubSubEventBase::EventType::Purge:
        d->handleIrregularDeviceListItems(pubSubService);
        break;
    // Other event types of this node do not change a device list. They are still taken.
    default:
        break;
    }
    return true;
}

// Runs when the client adds the manager. Both lookups come before the connections because the
// connected handlers need the managers found here. A missing one ends the program at once, so the
// code after the tests can rely on both pointers.
void KorviOmemoManager::onRegistered(KorviClient *client)
{
    d->trustManager = client->findExtension<KorviTrustManager>();
    if (!d->trustManager) {
        qFatal("KorviTrustManager is not available, it must be added to the client before adding "
               "KorviOmemoManager");
    }
    d->pubSubManager = client->findExtension<KorviPubSubManager>();
    if (!d->pubSubManager) {
        qFatal("KorviPubSubManager is not available, it must be added to the client before adding "
               "KorviOmemoManager");
    }
    // One connection per registration: re-adding the manager must not double the signals.
    disconnect(d->trustLevelsChangedConnection);
    // The manager is the context object of this connection and the next, so Qt ends both when it
    // is destroyed and the lambdas do not run with a dangling this. On the first registration the
    // disconnect before each has nothing to do.
    d->trustLevelsChangedConnection
        = connect(d->trustManager.data(), &KorviTrustManager::trustLevelsChanged, this,
                  [this](const QHash<QString, QMultiHash<QString, QByteArray>> &modifiedKeys) {
                      d->reactToTrustLevelChanges(modifiedKeys);
                  });
    disconnect(d->connectedConnection);
    d->connectedConnection
        = connect(client, &KorviClient::connected, this, [this] { d->onSessionStarted(); });
}

// Ends the two connections and leaves the own device, the device table and the settings as they
// are. Adding the manager again makes onRegistered() look the managers up anew and connect again.
void KorviOmemoManager::onUnregistered(KorviClient *)
{
    disconnect(d->trustLevelsChangedConnection);
    disconnect(d->connectedConnection);
}
