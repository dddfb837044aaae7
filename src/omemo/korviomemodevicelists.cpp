// SPDX-License-Identifier: LGPL-2.1-or-later
// The device lists and bundles of other accounts (and of the own account's other devices):
// requests, subscriptions, the merge of received lists into the known devices, the repair of an
// unusable own devices node, and bundle requests.
#include "korviomemoconstants_p.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvilifeguard_p.h"
#include "korvipubsubmanager.h"
#include "korvistanza.h"
#include "korvitrustmanager.h"

#include <QSet>

#include <algorithm>

using namespace Korvi::Omemo::Private;
using namespace Qt::Literals::StringLiterals;
using Korvi::Private::LifeGuard;

namespace {

// Keeps the table of known devices in step with the lists that accounts publish. A requested list
// goes from requestDeviceList() through updateDevicesFromItems(), which picks the item that
// counts, to updateDevices(), which changes `devices` and queues the storage writes. Signals,
// session building and the correction of the own list come after that, because a slot may change
// the table or delete the manager; a LifeGuard tells whether it still exists. A node without a
// usable item goes to handleIrregularDeviceListItems() instead. Bundles are fetched separately, by
// device ID.
constexpr QStringView PublishOptionsFeature = u"http://jabber.org/protocol/pubsub#publish-options";
constexpr QStringView AutoCreateFeature = u"http://jabber.org/protocol/pubsub#auto-create";
constexpr QStringView CreateAndConfigureFeature
    = u"http://jabber.org/protocol/pubsub#create-and-configure";
constexpr QStringView CreateNodesFeature = u"http://jabber.org/protocol/pubsub#create-nodes";
constexpr QStringView ConfigNodeFeature = u"http://jabber.org/protocol/pubsub#config-node";

bool isItemNotFound(const KorviError &error)
{
    // An error that carries no stanza error gives false, so recoverDeviceListNode() gives up on it
    // instead of going on as if the node were gone.
    const auto stanzaError = error.value<KorviStanza::Error>();
    return stanzaError && stanzaError->type() == KorviStanza::Error::Cancel
        && stanzaError->condition() == KorviStanza::Error::ItemNotFound;
}

QString currentItemId()
{
    return KorviPubSubManager::standardItemIdToString(KorviPubSubManager::Current);
}

// What a request ends with when a slot deleted the manager on its way.
KorviError managerDeleted()
{
    return KorviError {QStringLiteral("KorviOmemoManager was deleted"), {}};
}

} // namespace

// Requests and subscriptions

KorviTask<std::variant<KorviOmemoDeviceListItem, KorviError>>
KorviOmemoManagerPrivate::requestDeviceList(QString jid)
{
    // The notifications of a list asked for count, also when they come before the answer.
    requestedDeviceLists.insert(jid);
    auto request
        = pubSubManager->requestItems<KorviOmemoDeviceListItem>(jid, DeviceListNode.toString());
    request.withContext(q);
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        warning(u"Device list for JID '"_s + jid + u"' could not be retrieved: "_s
                + errorToString(*error));
        co_return std::move(*error);
    }
    const auto &items = std::get<KorviPubSubManager::Items<KorviOmemoDeviceListItem>>(result).items;
    // An answer without items is an error for the caller and leaves the known devices as they are:
    // updateDevices() is not reached, so no device gets a removal date.
    if (items.isEmpty()) {
        const auto text = u"Device list for JID '"_s + jid
            + u"' could not be retrieved because the node does not contain any item"_s;
        warning(text);
        co_return KorviError {text, {}};
    }
    // Taken before the merge, whose signals may reach a slot that deletes the manager. After the
    // merge the code uses just its locals.
    const LifeGuard alive(q);
    auto item = updateDevicesFromItems(jid, items);
    if (!alive) {
        co_return managerDeleted();
    }
    if (item) {
        co_return std::move(*item);
    }
    co_return KorviError {u"Device list for JID '"_s + jid
                              + u"' could not be retrieved because the node does not contain an "
                                "appropriate item"_s,
                          {}};
}

// The first call for a JID does the work; calls that arrive before it ends wait for its result.
// With three overlapping calls, one subscription request goes out, and the promises of the second
// and third are finished with copies of the first one's result.
KorviTask<Korvi::EmptyResult> KorviOmemoManagerPrivate::subscribeToDeviceList(QString jid)
{
    // One subscription per JID at a time: unknown senders of many stanzas ask for it each time.
    if (auto pending = pendingSubscriptions.find(jid); pending != pendingSubscriptions.end()) {
        KorviPromise<Korvi::EmptyResult> promise;
        auto task = promise.task();
        pending->append(std::move(promise));
        co_return co_await task;
    }
    // The empty entry marks the JID as in progress. It must exist before
    // subscribeToDeviceListOnce() starts, or an overlapping call would send a second request.
    pendingSubscriptions.insert(jid, {});
    const LifeGuard alive(q);
    auto subscription = subscribeToDeviceListOnce(jid);
    if (!alive) {
        co_return managerDeleted();
    }
    subscription.withContext(q);
    auto result = co_await subscription;
    // Looked up anew: the table may have changed while waiting.
    auto waiting = pendingSubscriptions.take(jid);
    // The entry is out of the table before a waiter hears the result, so a waiter that subscribes
    // again at once starts a new attempt instead of joining this finished one.
    for (auto &promise : waiting) {
        promise.finish(Korvi::EmptyResult(result));
    }
    co_return result;
}

// Success takes two steps, the subscription and a first request of the list; a failure of either
// is the result.
KorviTask<Korvi::EmptyResult> KorviOmemoManagerPrivate::subscribeToDeviceListOnce(QString jid)
{
    const auto subscriber = q->client()->configuration().jid();
    auto subscription = pubSubManager->subscribeToNode(jid, DeviceListNode.toString(), subscriber);
    subscription.withContext(q);
    const auto subscribed = co_await subscription;
    if (const auto *error = std::get_if<KorviError>(&subscribed)) {
        warning(u"Device list for JID '"_s + jid + u"' could not be subscribed: "_s
                + errorToString(*error));
        co_return *error;
    }
    // Recorded before the list is requested: if that request fails, the subscription still exists
    // on the server and has to stay known here. The check keeps a JID from being listed twice.
    if (!manuallySubscribedJids.contains(jid)) {
        manuallySubscribedJids.append(jid);
    }
    const LifeGuard alive(q);
    auto request = requestDeviceList(jid);
    if (!alive) {
        co_return managerDeleted();
    }
    request.withContext(q);
    auto list = co_await request;
    if (auto *error = std::get_if<KorviError>(&list)) {
        co_return std::move(*error);
    }
    co_return Korvi::Success();
}

KorviTask<Korvi::EmptyResult> KorviOmemoManagerPrivate::unsubscribeFromDeviceList(QString jid)
{
    const auto subscriber = q->client()->configuration().jid();
    auto unsubscription
        = pubSubManager->unsubscribeFromNode(jid, DeviceListNode.toString(), subscriber);
    unsubscription.withContext(q);
    auto result = co_await unsubscription;
    if (const auto *error = std::get_if<KorviError>(&result)) {
        warning(u"Device list for JID '"_s + jid + u"' could not be unsubscribed: "_s
                + errorToString(*error));
    } else {
        // The local records go only once the service has confirmed. After an error the JID still
        // counts as subscribed, so a later attempt can find it.
        manuallySubscribedJids.removeAll(jid);
        strangerSubscriptions.remove(jid);
    }
    co_return result;
}

// Starts the requests for the JIDs without waiting in between. The results are appended in the
// order in which the requests end, not in the order of `jids`, which is why a result carries its
// JID.
KorviTask<QList<KorviOmemoManager::DevicesResult>>
KorviOmemoManagerPrivate::unsubscribeFromDeviceLists(const QList<QString> &jids)
{
    // Without a JID no collector would run and the promise would stay unfinished, so an empty list
    // is answered here.
    if (jids.isEmpty()) {
        return Korvi::Private::makeReadyTask(QList<KorviOmemoManager::DevicesResult>());
    }
    auto state = std::make_shared<UnsubscriptionState>();
    // Set before the first collector starts: a request that ends at once already compares its
    // count with this number.
    state->jidCount = int(jids.size());
    auto task = state->promise.task();
    // `jids` may refer to a member such as manuallySubscribedJids, which a successful
    // unsubscription shortens; the copy keeps the loop's iterators valid.
    const auto copy = jids;
    for (const auto &jid : copy) {
        collectUnsubscriptionResult(unsubscribeFromDeviceList(jid), jid, state);
    }
    return task;
}

KorviTask<void>
KorviOmemoManagerPrivate::collectUnsubscriptionResult(KorviTask<Korvi::EmptyResult> unsubscription,
                                                      QString jid,
                                                      std::shared_ptr<UnsubscriptionState> state)
{
    unsubscription.withContext(q);
    auto result = co_await unsubscription;
    state->results.append({jid, std::move(result)});
    // Whichever request ends last finishes the promise. With three JIDs the count goes 1, 2, 3,
    // and only the third step matches. The state is held by shared pointer, so it lives until the
    // last collector is done.
    if (++state->processedCount == state->jidCount) {
        state->promise.finish(std::move(state->results));
    }
}

// The merge of received lists

std::optional<KorviOmemoDeviceListItem>
KorviOmemoManagerPrivate::updateDevicesFromItems(const QString &jid,
                                                 const QList<KorviOmemoDeviceListItem> &items)
{
    // A sole item counts whatever its ID. With several, the one with the singleton ID wins
    // wherever it stands, and without it the whole answer is irregular and no list is returned. An
    // empty list would end up irregular too, but requestDeviceList() returns before calling with
    // one.
    if (items.size() == 1) {
        updateDevices(jid, items.first());
        // The manager may be gone after updateDevices(), so just the caller's `items` is read from
        // here on.
        return items.first();
    }
    const auto current = std::find_if(items.cbegin(), items.cend(), [](const auto &item) {
        return item.id() == currentItemId();
    });
    if (current == items.cend()) {
        warning(u"Device list for JID '"_s + jid
                + u"' could not be updated because the node contains more than one item but none "
                  "with the singleton node's specific ID '"_s
                + currentItemId() + u'\'');
        handleIrregularDeviceListItems(jid);
        return std::nullopt;
    }
    updateDevices(jid, *current);
    return *current;
}

// Works in phases: cut the list to the maximum, take the own device and duplicates out of an own
// list, mark devices that are missing, add or refresh the listed ones, drop the oldest removed
// ones above the bound, and then emit signals and start follow-ups. The order matters: the
// follow-ups may run foreign code, which must find the table complete.
void KorviOmemoManagerPrivate::updateDevices(const QString &listJid,
                                             const KorviOmemoDeviceListItem &item)
{
    const bool isOwnList = isOwnJid(listJid);
    // Table and storage are keyed by this form of the JID. encryptStanzaOf() converts its
    // recipients with the same function, so both reach the same entry.
    const auto jid = deviceOwnerJid(listJid);
    auto entries = item.deviceList();
    if (entries.size() > maximumDevicesPerJid) {
        warning(
            u"Received OMEMO device list of JID '"_s + jid
            + u"' could not be stored locally completely because the devices are more than "
              "the maximum of manageable devices "_s
            + QString::number(maximumDevicesPerJid)
            + u" - Use 'KorviOmemoManager::setMaximumDevicesPerJid()' to increase the maximum"_s);
        // The first entries stay. With a maximum of 2 and the IDs 5, 7, 9, the list becomes 5, 7;
        // a known device 9 then counts as missing below and gets a removal date.
        entries.resize(maximumDevicesPerJid);
    }

    bool republish = false;
    if (isOwnList) {
        // A list that lacks the own device is corrected, so that contacts keep encrypting for it.
        bool ownDeviceListed = false;
        QSet<uint32_t> seen;
        seen.reserve(entries.size());
        KorviOmemoDeviceList kept;
        for (const auto &entry : std::as_const(entries)) {
            // A repeated ID is dropped and makes the published list worth correcting. For the own
            // device 5 and the entries 5, 7, 7, `kept` holds one 7 and `republish` is true
            // although 5 is listed.
            if (seen.contains(entry.id())) {
                republish = true;
                continue;
            }
            seen.insert(entry.id());
            if (entry.id() == ownDevice.id) {
                ownDeviceListed = true;
                republish = republish || entry.label() != ownDevice.label;
                // The own device stays out of `kept` and so out of the table: it lives in
                // `ownDevice`, and encryptStanzaOf(), which walks the table, does not encrypt for
                // it.
                continue;
            }
            kept.append(entry);
        }
        republish = republish || !ownDeviceListed;
        // Without an own device there is nothing to correct the list with.
        republish = republish && isStarted;
        entries = std::move(kept);
    }

    QHash<uint32_t, QString> listed;
    listed.reserve(entries.size());
    QList<uint32_t> listOrder;
    for (const auto &entry : std::as_const(entries)) {
        // What an unreadable ID reads as is no device.
        if (entry.id() == 0) {
            continue;
        }
        if (!listed.contains(entry.id())) {
            listOrder.append(entry.id());
        }
        // A repeated ID keeps its first place in `listOrder` but takes the last label: 7 "a", 9, 7
        // "b" gives the order 7, 9 and the label "b" for 7. For an own list the duplicates are
        // gone already, with the first label kept.
        listed.insert(entry.id(), entry.label());
    }

    // Creates the entry for a JID that has none yet. The reference must not be used once foreign
    // code runs, as that may change `devices`.
    auto &jidDevices = devices[jid];
    const auto now = QDateTime::currentDateTimeUtc();
    for (auto device = jidDevices.begin(); device != jidDevices.end(); ++device) {
        // The date is when the device was first found missing: lists re-sent on every login do
        // not move it.
        if (!listed.contains(device.key()) && device->removalDate.isNull()) {
            device->removalDate = now;
            storageWrites.add(storage->addDevice(jid, device.key(), *device));
        }
    }

    jidDevices.reserve(jidDevices.size() + listOrder.size());
    QList<uint32_t> newDevices;
    QList<uint32_t> changedLabels;
    for (const auto deviceId : std::as_const(listOrder)) {
        const auto &label = listed.value(deviceId);
        auto device = jidDevices.find(deviceId);
        if (device == jidDevices.end()) {
            KorviOmemoStorage::Device record;
            record.label = label;
            jidDevices.insert(deviceId, record);
            storageWrites.add(storage->addDevice(jid, deviceId, record));
            newDevices.append(deviceId);
            continue;
        }
        // A set removal date on a listed device means that it left an earlier list and is back;
        // clearing the date makes it an ordinary listed device again, with its key and session
        // kept.
        const bool returned = !device->removalDate.isNull();
        const bool relabelled = device->label != label;
        if (returned) {
            device->removalDate = QDateTime();
        }
        if (relabelled) {
            device->label = label;
        }
        if (returned || relabelled) {
            storageWrites.add(storage->addDevice(jid, deviceId, *device));
        }
        // A device that came back with the same label is stored but not signalled; deviceChanged()
        // is emitted here for a new label only.
        if (relabelled) {
            changedLabels.append(deviceId);
        }
    }

    // Devices that left the list are kept only within the bound of the JID, the oldest removed
    // going first: a contact's lists must not grow the table without end.
    QList<std::pair<QString, uint32_t>> dropped;
    const auto maximum = qsizetype(std::max(maximumDevicesPerJid, 0));
    if (jidDevices.size() > maximum) {
        QList<std::pair<QDateTime, uint32_t>> removed;
        for (auto device = jidDevices.cbegin(); device != jidDevices.cend(); ++device) {
            if (!device->removalDate.isNull()) {
                removed.append({device->removalDate, device.key()});
            }
        }
        // Pairs sort by date first and by ID for equal dates. Devices found missing in this very
        // call carry the newest date and so go last.
        std::sort(removed.begin(), removed.end());
        // With a maximum of 3 and a table of 2 listed and 3 removed devices, the excess is min(3,
        // 5 - 3) = 2: the two that were removed first go, and the latest stays. Listed devices are
        // not candidates.
        const auto excess = std::min(removed.size(), jidDevices.size() - maximum);
        for (qsizetype i = 0; i < excess; ++i) {
            dropped.append({jid, removed.at(i).second});
        }
        // Called after the loops over the table have ended, since removing entries would
        // invalidate their iterators.
        forgetDevices(dropped);
    }

    // Signals and follow-ups once the table is consistent: a slot may change it, or delete the
    // manager.
    const LifeGuard alive(q);
    for (const auto deviceId : std::as_const(changedLabels)) {
        Q_EMIT q->deviceChanged(jid, deviceId);
        if (!alive) {
            return;
        }
    }
    for (const auto &[owner, deviceId] : std::as_const(dropped)) {
        Q_EMIT q->deviceRemoved(owner, deviceId);
        if (!alive) {
            return;
        }
    }
    for (const auto deviceId : std::as_const(newDevices)) {
        // The guard is asked twice per device, because both starting the session and announcing
        // the device can run slots before they return.
        auto sessionBuilding = buildSessionForNewDevice(jid, deviceId);
        if (!alive) {
            return;
        }
        announceDeviceAfterSessionBuilding(std::move(sessionBuilding), jid, deviceId);
        if (!alive) {
            return;
        }
    }
    if (republish) {
        // Comes last and touches no member afterwards, so no guard is needed behind it.
        reportOwnDeviceListCorrection(publishDeviceListItem(true));
    }
}

KorviTask<void>
KorviOmemoManagerPrivate::announceDeviceAfterSessionBuilding(KorviTask<bool> sessionBuilding,
                                                             QString jid, uint32_t deviceId)
{
    sessionBuilding.withContext(q);
    // The result is not looked at: a device is announced even when no session could be built.
    // Encryption builds one later if it is still lacking.
    co_await sessionBuilding;
    // A reset or a removal of the contact may have taken the device meanwhile.
    if (findDevice(jid, deviceId)) {
        Q_EMIT q->deviceAdded(jid, deviceId);
    }
}

KorviTask<void> KorviOmemoManagerPrivate::reportOwnDeviceListCorrection(KorviTask<bool> publication)
{
    publication.withContext(q);
    // Into a local: awaited inside the condition, the parameter's task resumed a lost frame when
    // it failed with the client (GCC 12).
    const bool published = co_await publication;
    if (!published) {
        warning(QStringLiteral("Own device list item could not be published in order to correct "
                               "the PEP service's one"));
    }
}

void KorviOmemoManagerPrivate::handleIrregularDeviceListItems(const QString &jid)
{
    if (isOwnJid(jid)) {
        // The own node is rebuilt with the own device's entry: not before there is one.
        if (pubSubManager && isStarted) {
            const auto ownJid = ownBareJid();
            recoverDeviceListNode(pubSubManager->deleteNode(ownJid, DeviceListNode.toString()),
                                  ownJid);
        }
        return;
    }
    // For another account, the devices without a removal date get one but stay in the table with
    // their keys and sessions. encryptStanzaOf() still takes them, after listed devices, and a
    // later usable list brings them back. A date set earlier is left alone.
    auto &jidDevices = devices[jid];
    const auto now = QDateTime::currentDateTimeUtc();
    for (auto device = jidDevices.begin(); device != jidDevices.end(); ++device) {
        if (device->removalDate.isNull()) {
            device->removalDate = now;
            storageWrites.add(storage->addDevice(jid, device.key(), *device));
        }
    }
}

// Rebuilds the own node in three steps that must run in this order: wait for the deletion, ask the
// service for its features, publish the device element in the way those features allow. A failure
// in one step ends the recovery with a warning.
KorviTask<void>
KorviOmemoManagerPrivate::recoverDeviceListNode(KorviTask<Korvi::EmptyResult> deletion, QString jid)
{
    deletion.withContext(q);
    const auto deleted = co_await deletion;
    // A node that another own client deleted already is gone all the same.
    if (const auto *error = std::get_if<KorviError>(&deleted); error && !isItemNotFound(*error)) {
        warning(u"Node '"_s + DeviceListNode.toString() + u"' of JID '"_s + jid
                + u"' could not be deleted in order to recover from an inconsistent node: "_s
                + errorToString(*error));
        co_return;
    }
    // Checked again, because the member may have been cleared while the deletion was awaited.
    if (!pubSubManager) {
        co_return;
    }
    auto features = pubSubManager->requestFeatures(jid, KorviPubSubManager::PepService);
    features.withContext(q);
    const auto result = co_await features;
    if (const auto *error = std::get_if<KorviError>(&result)) {
        warning(u"Features of PEP service '"_s + jid + u"' could not be retrieved: "_s
                + errorToString(*error));
        warning(QStringLiteral("Device list could not be published"));
        co_return;
    }
    if (std::holds_alternative<KorviPubSubManager::InvalidServiceType>(result)) {
        warning(u"Features of PEP service '"_s + jid + u"' could not be retrieved: "_s
                + u"The JID offers no PEP service"_s);
        warning(QStringLiteral("Device list could not be published"));
        co_return;
    }
    // std::get() throws for another alternative, hence the two returns before it.
    const auto &featureList = std::get<QList<QString>>(result);
    const LifeGuard alive(q);
    auto publication = publishDeviceElement(
        false, featureList.contains(PublishOptionsFeature), featureList.contains(AutoCreateFeature),
        featureList.contains(CreateAndConfigureFeature), featureList.contains(CreateNodesFeature),
        featureList.contains(ConfigNodeFeature));
    if (!alive) {
        co_return;
    }
    publication.withContext(q);
    if (!co_await publication) {
        warning(QStringLiteral("Device element could not be published"));
    }
}

// Bundles

KorviTask<std::optional<KorviOmemoDeviceBundle>>
KorviOmemoManagerPrivate::requestDeviceBundle(QString deviceOwnerJid, uint32_t deviceId)
{
    // Items in the bundles node are named by the decimal device ID, so device 42 is the item "42".
    // The answer is still compared with this ID below. A failure is logged and returned as an
    // empty optional, which the encryption steps count as a missing bundle.
    const auto itemId = QString::number(deviceId);
    const QList<QString> itemIds {itemId};
    auto request = pubSubManager->requestItems<KorviOmemoDeviceBundleItem>(
        deviceOwnerJid, DeviceBundlesNode.toString(), itemIds);
    request.withContext(q);
    auto result = co_await request;
    const auto failure = [&](const QString &text) {
        warning(u"Device bundle for JID '"_s + deviceOwnerJid + u"' and device ID '"_s + itemId
                + u"' could not be retrieved: "_s + text);
    };
    if (const auto *error = std::get_if<KorviError>(&result)) {
        failure(errorToString(*error));
        co_return std::nullopt;
    }
    // Only the item of the device: a bundle of another device would bind the session to
    // another key.
    const auto &items
        = std::get<KorviPubSubManager::Items<KorviOmemoDeviceBundleItem>>(result).items;
    for (const auto &item : items) {
        if (item.id() == itemId) {
            co_return item.deviceBundle();
        }
    }
    failure(u"No such item has been found."_s);
    co_return std::nullopt;
}
