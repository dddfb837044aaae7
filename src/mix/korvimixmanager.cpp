// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimixmanager.h"

#include "korviaccountmigrationmanager.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korvilifeguard_p.h"
#include "korvimixaccountdata_p.h"
#include "korvimixconfigitem_p.h"
#include "korvimixinvitationiq.h"
#include "korvimixiq.h"
#include "korvimixsubscriptionupdateiq.h"
#include "korvipubsubevent.h"
#include "korvipubsubmanager.h"
#include "korvirostermanager.h"
#include "korviutils.h"
#include "korviutils_p.h"

#include <QPointer>
#include <QSet>
#include <QProperty>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::LifeGuard;
using Korvi::Private::makeReadyTask;
using EventType = KorviPubSubEventBase::EventType;
using Support = KorviMixManager::Support;
using Service = KorviMixManager::Service;
using Participation = KorviMixManager::Participation;
using Korvi::Private::MixData;
// Turns channel operations into IQs, disco queries and PubSub requests, and channel notifications
// into signals. An operation checks its prerequisites, sends, and hands the pending task to a free
// coroutine that converts the answer. Operations on an existing channel also enter its JID in a
// set of known channels, and handlePubSubEvent() ignores senders found neither there nor in the
// roster. Server support is detected anew for a new session, with a counter that discards outdated
// answers. Loops that emit signals test a LifeGuard between steps, because a slot may delete the
// manager.
template<typename T> using Result = KorviMixManager::Result<T>;

namespace {

constexpr auto CoreNs = u"urn:xmpp:mix:core:1";
constexpr auto PamNs = u"urn:xmpp:mix:pam:2";
constexpr auto ArchiveFeature = u"urn:xmpp:mix:pam:2#archive";
constexpr auto SearchableFeature = u"urn:xmpp:mix:core:1#searchable";
constexpr auto CreateChannelFeature = u"urn:xmpp:mix:core:1#create-channel";
// The disco#items node under which a channel lists its nodes.
constexpr auto ChannelNodesNode = u"mix";

// These names serve both directions: they address the PubSub requests and are compared with the
// node name of incoming notifications.
const auto AllowedNode = u"urn:xmpp:mix:nodes:allowed"_s;
const auto BannedNode = u"urn:xmpp:mix:nodes:banned"_s;
const auto ConfigNode = u"urn:xmpp:mix:nodes:config"_s;
const auto InfoNode = u"urn:xmpp:mix:nodes:info"_s;
const auto ParticipantsNode = u"urn:xmpp:mix:nodes:participants"_s;

KorviError notRegisteredError()
{
    return KorviError {u"The MIX manager is not registered with a client."_s, {}};
}

KorviError missingPubSubError()
{
    return KorviError {u"The MIX manager needs a KorviPubSubManager."_s, {}};
}

KorviError missingDiscoveryError()
{
    return KorviError {u"The MIX manager needs a KorviDiscoveryManager."_s, {}};
}

// Ends an export or import whose manager a slot deleted midway. A manager that is gone before the
// work starts is reported with notRegisteredError() instead.
KorviError managerGoneError()
{
    return KorviError {u"The MIX manager no longer exists."_s, {}};
}

KorviError notAJidError(const QString &jid)
{
    return KorviError {u"\"%1\" is not a JID."_s.arg(jid), {}};
}

// Whether the text has the form of a JID: [local "@"] domain ["/" resource], each part present
// where its separator is, without white space or control characters.
bool readsAsJid(const QString &jid)
{
    if (jid.isEmpty()) {
        return false;
    }
    for (const QChar c : jid) {
        if (c.isSpace() || c.category() == QChar::Other_Control) {
            return false;
        }
    }
    // The resource is cut off at the first slash, because it may itself contain "@" or "/": of
    // "a@b/c@d" only "a@b" is examined further.
    const auto slash = jid.indexOf(u'/');
    const auto bare = slash < 0 ? QStringView(jid) : QStringView(jid).left(slash);
    if (slash >= 0 && slash == jid.size() - 1) {
        return false;
    }
    const auto at = bare.indexOf(u'@');
    const auto domain = at < 0 ? bare : bare.mid(at + 1);
    // The index is -1 without a local part, which is allowed, and 0 for "@b", which is not. A
    // second "@" ends up in the domain, so "a@b@c" fails, and "a@" fails on its empty domain.
    return at != 0 && !domain.isEmpty() && !domain.contains(u'@');
}

// A channel's JID as a joined channel has it: a bare JID with a local part.
bool readsAsChannelJid(const QString &jid)
{
    // With slashes ruled out, an "@" can only be the separator after a local part: "a@b" passes,
    // while "b" and "a@b/c" do not.
    return readsAsJid(jid) && !jid.contains(u'/') && jid.contains(u'@');
}

// Tells the account migration manager, while it exists, of a channel that could not be exported
// or imported.
void reportFailure(const QPointer<KorviAccountMigrationManager> &migration, const KorviError &error)
{
    if (!migration) {
        return;
    }
    Q_EMIT migration->errorOccurred(error);
}

// Wraps the error in a task that is already finished, so callers handle a local failure in the
// same way as one sent by the server.
template<typename T> KorviTask<Result<T>> failed(KorviError &&error)
{
    return makeReadyTask(Result<T>(std::move(error)));
}

// The order of the services is kept. It matters to updateServices(), which compares whole lists:
// the same services in another order count as a change.
QList<Service> servicesOf(const QList<KorviDiscoService> &found)
{
    QList<Service> services;
    services.reserve(found.size());
    for (const auto &service : found) {
        const auto features = service.info.features();
        services.append({service.jid, features.contains(SearchableFeature),
                         features.contains(CreateChannelFeature)});
    }
    return services;
}

// The answers, read without touching the manager: they finish also when it is gone.

KorviTask<Result<QString>> readCreatedChannel(KorviTask<Korvi::IqResult> request)
{
    // The request is a parameter by value, so the coroutine's frame owns it while suspended; a
    // reference would dangle as soon as the caller returned. The other readers take theirs the
    // same way.
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    KorviMixIq answer;
    answer.parse(std::get<QDomElement>(result));
    // A JID in the answer wins. Otherwise one is put together from the identifier and the sender
    // of the answer: channel "c" from service "s" becomes "c@s".
    if (!answer.channelJid().isEmpty()) {
        co_return answer.channelJid();
    }
    if (answer.channelId().isEmpty()) {
        co_return KorviError {u"The service named no channel."_s, {}};
    }
    co_return answer.channelId() + u'@' + answer.from();
}

KorviTask<Result<QList<QString>>>
readItemJids(KorviTask<KorviDiscoveryManager::ItemsResult> request)
{
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    QList<QString> jids;
    for (const auto &item : std::get<QList<KorviDiscoItem>>(result)) {
        jids.append(item.jid());
    }
    co_return jids;
}

KorviTask<Result<KorviMixConfigItem::Nodes>>
readChannelNodes(KorviTask<KorviDiscoveryManager::ItemsResult> request)
{
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    KorviMixConfigItem::Nodes nodes;
    for (const auto &item : std::get<QList<KorviDiscoItem>>(result)) {
        // A node whose name is not a known MIX node gives no value and is skipped. An answer
        // without any known node therefore succeeds with no flags set.
        if (const auto node = Korvi::Private::mixNodeFromName(item.node())) {
            nodes |= *node;
        }
    }
    co_return nodes;
}

// For the configuration and information nodes, of which just one item is wanted. Further items are
// dropped, and an empty answer is an error because there is nothing to return, whereas readItems()
// passes an empty list on.
template<typename T>
KorviTask<Result<T>> readFirstItem(KorviTask<KorviPubSubManager::ItemsResult<T>> request)
{
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    auto &items = std::get<KorviPubSubManager::Items<T>>(result).items;
    if (items.isEmpty()) {
        co_return KorviError {u"The channel returned no item."_s, {}};
    }
    co_return std::move(items.first());
}

KorviTask<Result<Participation>> readParticipation(KorviTask<Korvi::IqResult> request)
{
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    KorviMixIq answer;
    answer.parse(std::get<QDomElement>(result));
    // Parsing has already stepped into the own server's wrapper, so these are the values of the
    // inner "join". They come from the answer and not from the request, so a nickname changed by
    // the channel or a smaller set of nodes reaches the caller.
    co_return Participation {answer.participantId(), answer.nick(), answer.subscriptions()};
}

KorviTask<Result<QString>> readNickname(KorviTask<Korvi::IqResult> request)
{
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    KorviMixIq answer;
    answer.parse(std::get<QDomElement>(result));
    // The nickname as the channel confirmed it, which may differ from the one asked for; it is
    // empty when the answer has no "nick".
    co_return answer.nick();
}

KorviTask<Result<KorviMixManager::Subscription>>
readSubscription(KorviTask<Korvi::IqResult> request)
{
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    KorviMixSubscriptionUpdateIq answer;
    answer.parse(std::get<QDomElement>(result));
    co_return KorviMixManager::Subscription {answer.additions(), answer.removals()};
}

KorviTask<Result<KorviMixInvitation>> readInvitation(KorviTask<Korvi::IqResult> request)
{
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    KorviMixInvitationResponseIq answer;
    answer.parse(std::get<QDomElement>(result));
    // An answer without an "invitation" also ends here, as a success with an empty invitation.
    co_return answer.invitation();
}

template<typename T>
KorviTask<Result<QList<T>>> readItems(KorviTask<KorviPubSubManager::ItemsResult<T>> request)
{
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    co_return std::move(std::get<KorviPubSubManager::Items<T>>(result).items);
}

KorviTask<Result<QList<QString>>>
readItemIds(KorviTask<KorviPubSubManager::ItemsResult<KorviPubSubBaseItem>> request)
{
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    QList<QString> ids;
    for (const auto &item : std::get<KorviPubSubManager::Items<KorviPubSubBaseItem>>(result).items) {
        // In the allowed and banned lists the item id is the JID itself, so the ids are all that
        // is needed.
        ids.append(item.id());
    }
    co_return ids;
}

// The task's result, or `timedOut` when it has not come within the time. The task is still
// awaited to its end, so that nothing it refers to goes away under it.
template<typename T> struct Deadline
{
    // Shared by the timer and the forwarding coroutine; the last of them to finish releases it.
    KorviPromise<T> promise;
    bool finished = false;

    // The first of result and timeout wins, and the one that comes later is dropped.
    void finish(T &&value)
    {
        if (!finished) {
            // Set before the promise is finished, so a second call made while the waiting code
            // resumes is already turned away.
            finished = true;
            promise.finish(std::move(value));
        }
    }
};

// Runs on its own: withDeadline() drops the returned task, and the coroutine's frame holds the
// awaited task and the deadline until the answer comes.
template<typename T>
KorviTask<void> forwardResult(KorviTask<T> task, std::shared_ptr<Deadline<T>> deadline)
{
    deadline->finish(co_await task);
}

template<typename T>
KorviTask<T> withDeadline(KorviTask<T> task, std::chrono::milliseconds timeout, T timedOut)
{
    auto deadline = std::make_shared<Deadline<T>>();
    auto result = deadline->promise.task();
    // The timer has no context object, so it fires even when the manager is gone. An answer in
    // time does not stop it: with a timeout of 30 s and an answer after 2 s, the result goes out
    // at 2 s, and at 30 s the timer finds the deadline finished and does nothing. The lambda is
    // mutable because it moves the captured value out.
    QTimer::singleShot(timeout, [deadline, timedOut = std::move(timedOut)]() mutable {
        deadline->finish(std::move(timedOut));
    });
    forwardResult(std::move(task), deadline);
    return result;
}

KorviTask<Result<Korvi::Success>>
readPublished(KorviTask<KorviPubSubManager::PublishItemResult> request)
{
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    // What a successful publication returned is dropped; callers learn only of success or of the
    // error.
    co_return Korvi::Success();
}

} // namespace

class KorviMixManagerPrivate
{
public:
    explicit KorviMixManagerPrivate(KorviMixManager *q)
        : q(q)
    { }

    // The owner, which holds this object in its unique_ptr. When a slot deletes the manager, this
    // object goes with it, so code here must not touch its own members after that either.
    KorviMixManager *q;
    // Guarded pointers, because these managers may be deleted before this one. They turn null
    // then, and pubSubProblem() and discoveryProblem() report it to the caller.
    QPointer<KorviPubSubManager> pubSub;
    QPointer<KorviDiscoveryManager> discovery;
    Support participantSupport = Support::Unknown;
    Support messageArchivingSupport = Support::Unknown;
    // Follows the watch through the notifier on its services (not through a binding, so that a
    // slot of servicesChanged() may delete the manager while the watch notifies).
    QProperty<QList<Service>> services;
    std::optional<KorviDiscoServicesWatch> servicesWatch;
    QPropertyNotifier servicesNotifier;
    // Raised whenever the supports are reset, so that an answer to an earlier question is not
    // applied.
    quint64 detectionGeneration = 0;
    std::chrono::milliseconds importJoinTimeout {30'000};

    // Stores the support and announces a change; false when a slot deleted the manager.
    bool storeSupport(Support &stored, Support support, void (KorviMixManager::*changed)())
    {
        // Nothing has been emitted, so the manager still exists and the caller may go on.
        if (stored == support) {
            return true;
        }
        // Stored before the signal, so a slot that calls the getter sees the new value.
        stored = support;
        // The guard lives on the stack, not in this object, so it can still be asked after a slot
        // has deleted both the manager and this object.
        const LifeGuard alive(q);
        Q_EMIT(q->*changed)();
        if (!alive) {
            return false;
        }
        return true;
    }
    bool setParticipantSupport(Support support)
    {
        return storeSupport(participantSupport, support,
                            &KorviMixManager::participantSupportChanged);
    }
    bool setMessageArchivingSupport(Support support)
    {
        return storeSupport(messageArchivingSupport, support,
                            &KorviMixManager::messageArchivingSupportChanged);
    }
    bool setSupport(Support participant, Support messageArchiving)
    {
        // The short circuit is needed: when the first call returns false, this object is gone and
        // the second must not run. During the first signal the archiving support still has its old
        // value.
        return setParticipantSupport(participant) && setMessageArchivingSupport(messageArchiving);
    }
    // False when a slot deleted the manager.
    bool resetSupport()
    {
        // Raised before the signals go out, so an answer that arrives while slots run is already
        // outdated.
        ++detectionGeneration;
        return setSupport(Support::Unknown, Support::Unknown);
    }

    KorviTask<void> updateSupport();
    void onConnected();

    // Takes the services of the watch; a change is announced.
    void updateServices(QList<Service> found)
    {
        if (found == services.value()) {
            return;
        }
        // The observers of the property may delete the manager too.
        const LifeGuard alive(q);
        services = std::move(found);
        if (!alive) {
            return;
        }
        Q_EMIT q->servicesChanged();
    }

    // Channels the account has joined, is joining or asked about: only they are taken as the
    // sender of channel notifications. JIDs are held bare and in lower case.
    QSet<QString> knownChannels;
    static QString channelKey(const QString &jid)
    {
        // For example "C@s/phone" and "c@s" both become "c@s".
        return Korvi::Private::comparableJid(KorviUtils::jidToBareJid(jid));
    }
    // Entries are added but not taken out: a channel stays known after leaving it and after a
    // request that failed. An empty JID is left out, so that it cannot make a notification without
    // a sender look known.
    void knowChannel(const QString &jid)
    {
        if (!jid.isEmpty()) {
            knownChannels.insert(channelKey(jid));
        }
    }
    bool isKnownChannel(const QString &jid) const
    {
        if (knownChannels.contains(channelKey(jid))) {
            return true;
        }
        // Channels joined in earlier sessions are in the roster.
        auto *client = q->client();
        // Without a client or a roster manager only the set above counts. The roster is asked
        // again at each call, so a channel that disappears from it is no longer known on its
        // account.
        auto *roster = client ? client->findExtension<KorviRosterManager>() : nullptr;
        return roster && roster->getRosterEntry(KorviUtils::jidToBareJid(jid)).isMixChannel();
    }

    static KorviTask<Result<MixData>>
    exportChannels(QPointer<KorviMixManager> manager,
                   QPointer<KorviAccountMigrationManager> migration,
                   QPointer<KorviRosterManager> roster);
    static KorviTask<Korvi::EmptyResult> importChannels(QPointer<KorviMixManager> manager,
                                                        QPointer<KorviAccountMigrationManager> migration,
                                                        MixData data);

    // The PubSub manager when the operation can use it.
    std::optional<KorviError> pubSubProblem() const
    {
        if (!q->client()) {
            return notRegisteredError();
        }
        // A PubSub manager that exists but has been removed from its client is treated like a
        // missing one. An empty optional means the operation may go ahead.
        if (!pubSub || !pubSub->client()) {
            return missingPubSubError();
        }
        return std::nullopt;
    }
    // Removals from an access list: the retraction asks for no notification.
    KorviTask<Result<Korvi::Success>> removeJidFromNode(const QString &channelJid,
                                                        const QString &node, const QString &jid)
    {
        knowChannel(channelJid);
        if (auto problem = pubSubProblem()) {
            return failed<Korvi::Success>(std::move(*problem));
        }
        if (!readsAsJid(jid)) {
            return failed<Korvi::Success>(notAJidError(jid));
        }
        return pubSub->retractItem(channelJid, node, jid, false);
    }
    KorviTask<Result<Korvi::Success>> removeAllJidsFromNode(const QString &channelJid,
                                                            const QString &node)
    {
        knowChannel(channelJid);
        if (auto problem = pubSubProblem()) {
            return failed<Korvi::Success>(std::move(*problem));
        }
        // Purging empties the node but does not delete it. For the allowed list that makes a
        // difference: an empty list admits nobody, a missing one admits everybody.
        return pubSub->purgeItems(channelJid, node);
    }
    std::optional<KorviError> discoveryProblem() const
    {
        if (!q->client()) {
            return notRegisteredError();
        }
        if (!discovery || !discovery->client()) {
            return missingDiscoveryError();
        }
        return std::nullopt;
    }

    // Reads a notification as an event of items of T when it is one for that item type.
    template<typename T, typename Handler>
    static bool takeEvent(const QDomElement &element, Handler handler)
    {
        if (!KorviPubSubEvent<T>::isPubSubEvent(element)) {
            return false;
        }
        KorviPubSubEvent<T> event;
        event.parse(element);
        // The handler emits signals, and a slot may delete the manager. This function is static
        // and uses only its own event afterwards, so it can still report that the notification was
        // taken.
        handler(event);
        return true;
    }
};

// Asks the account's bare JID for its features and derives both supports from one answer. The
// answer is dropped when the manager has been deleted, which withContext() covers, or when the
// supports have been reset meanwhile, which the generation covers. After an error the supports
// stay as they are, which is Unknown after the reset that comes before each call.
KorviTask<void> KorviMixManagerPrivate::updateSupport()
{
    auto *client = q->client();
    if (!client || !discovery) {
        co_return;
    }
    // Remembered for the comparison after the wait. If a question goes out at generation 1 and a
    // new session raises the counter to 2 and asks again, the late first answer compares 1 with 2
    // and is ignored.
    const auto generation = detectionGeneration;
    const auto ownJid = client->configuration().jidBare();
    auto request = discovery->info(ownJid, {}, KorviDiscoveryManager::UseCache);
    // Nothing happens when the manager is gone by the answer.
    request.withContext(q);
    const auto result = co_await request;
    if (generation != detectionGeneration) {
        co_return;
    }
    if (const auto *error = std::get_if<KorviError>(&result)) {
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"Could not retrieve discovery info for %1: %2"_s.arg(
                                 ownJid, error->description));
        co_return;
    }
    const auto features = std::get<KorviDiscoInfo>(result).features();
    const auto supported = [&features](QStringView feature) {
        return features.contains(feature) ? Support::Supported : Support::Unsupported;
    };
    // Nothing may follow this call without testing its result, since a slot may delete the manager
    // here.
    setSupport(supported(PamNs), supported(ArchiveFeature));
}

void KorviMixManagerPrivate::onConnected()
{
    // A resumed session is the same session: what was found holds.
    if (!q->client()
        || q->client()->streamManagementState() == KorviClient::StreamManagementResumed) {
        return;
    }
    // A support that was known passes through Unknown even when the new answer is the same, so
    // listeners see Supported, Unknown, Supported over a reconnection.
    if (!resetSupport()) {
        return;
    }
    // The returned task is dropped; the coroutine continues by itself when the answer comes.
    updateSupport();
}

KorviMixManager::KorviMixManager()
    : d(std::make_unique<KorviMixManagerPrivate>(this))
{
    // Makes the list usable by name in Qt's meta-object system, for example in queued connections.
    qRegisterMetaType<QList<KorviMixManager::Service>>("QList<KorviMixManager::Service>");
    Korvi::Private::registerMixExportElement();
}

KorviMixManager::~KorviMixManager()
{
    // The notifier observes the watch, which goes first.
    d->servicesNotifier = {};
}

QList<QString> KorviMixManager::discoveryFeatures() const
{
    return {QString::fromUtf16(CoreNs)};
}

Support KorviMixManager::participantSupport() const
{
    return d->participantSupport;
}

Support KorviMixManager::messageArchivingSupport() const
{
    return d->messageArchivingSupport;
}

QList<Service> KorviMixManager::services() const
{
    return d->services.value();
}

// The discovery and PubSub managers are looked up only here, so they have to be added to the
// client before this manager. When one is missing, registration goes on with a warning, and the
// operations that need it return an error later.
void KorviMixManager::onRegistered(KorviClient *client)
{
    d->discovery = client->findExtension<KorviDiscoveryManager>();
    if (d->discovery) {
        d->servicesWatch = d->discovery->discoverServices(
            Korvi::Disco::Category::Conference, Korvi::Disco::Type::Mix, {QString::fromUtf16(CoreNs)});
        // Services already known are taken without being announced.
        auto found = d->servicesWatch->services();
        d->services = servicesOf(found.value());
        // The lambda reads the value anew at each notification, so it sees the services of that
        // moment. updateServices() then drops changes that leave the converted list equal, such as
        // a new feature that Service does not hold.
        d->servicesNotifier
            = found.addNotifier([this, found] { d->updateServices(servicesOf(found.value())); });
    } else {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"MixManager: Missing required KorviDiscoveryManager"_s);
    }
    // With this manager as context the connection also ends when the manager is deleted without
    // having been unregistered.
    connect(client, &KorviClient::connected, this, [this] { d->onConnected(); });
    d->pubSub = client->findExtension<KorviPubSubManager>();
    if (!d->pubSub) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"MixManager: Missing required KorviPubSubManager"_s);
    }
    // Without an account migration manager now, the channels take no part in exports.
    if (auto *migration = client->findExtension<KorviAccountMigrationManager>()) {
        // Guarded pointers are captured instead of this, because the migration manager keeps the
        // two functions and may call them when the objects they refer to are gone. The static
        // functions test the pointers before using them.
        const QPointer<KorviMixManager> self(this);
        const QPointer<KorviAccountMigrationManager> migrationManager(migration);
        const QPointer<KorviRosterManager> roster(client->findExtension<KorviRosterManager>());
        migration->registerExportData<MixData>(
            [self, migrationManager](MixData data) {
                return KorviMixManagerPrivate::importChannels(self, migrationManager,
                                                              std::move(data));
            },
            [self, migrationManager, roster] {
                return KorviMixManagerPrivate::exportChannels(self, migrationManager, roster);
            });
    }
    // Added to a client in session: what the server supports is asked now, not at its next
    // session. Last, as its signals may delete the manager.
    if (client->isConnected() && d->resetSupport()) {
        d->updateSupport();
    }
}

void KorviMixManager::onUnregistered(KorviClient *client)
{
    // The notifier goes first, so that dropping the watch cannot call back into updateServices().
    d->servicesNotifier = {};
    d->services.setValue({});
    d->servicesWatch.reset();
    disconnect(client, &KorviClient::connected, this, nullptr);
    if (auto *migration = client->findExtension<KorviAccountMigrationManager>()) {
        // Takes back the import and export functions of onRegistered(), which are filed under the
        // same data type.
        migration->unregisterMigrationDataInternal(typeid(MixData));
    }
    // Last: the slots may delete the manager.
    d->resetSupport();
}

// The JID of the new channel is known only from the answer, which is read without the manager. The
// channel is therefore not entered as known here; a later call that names it, such as a join, does
// that.
KorviTask<Result<QString>> KorviMixManager::createChannel(const QString &serviceJid,
                                                          const QString &channelId)
{
    if (!client()) {
        return failed<QString>(notRegisteredError());
    }
    KorviMixIq request;
    request.setType(KorviIq::Set);
    request.setTo(serviceJid);
    request.setActionType(KorviMixIq::Create);
    request.setChannelId(channelId);
    return readCreatedChannel(client()->sendIq(std::move(request)));
}

KorviTask<Result<QList<QString>>> KorviMixManager::requestChannelJids(const QString &serviceJid)
{
    if (auto problem = d->discoveryProblem()) {
        return failed<QList<QString>>(std::move(*problem));
    }
    return readItemJids(d->discovery->items(serviceJid, {}, KorviDiscoveryManager::UseCache));
}

KorviTask<Result<KorviMixConfigItem::Nodes>>
KorviMixManager::requestChannelNodes(const QString &channelJid)
{
    // Entered before the checks and before sending, because notifications may arrive ahead of the
    // answer. The channel also stays known when the request cannot be sent. The other operations
    // on a channel begin in the same way.
    d->knowChannel(channelJid);
    if (auto problem = d->discoveryProblem()) {
        return failed<KorviMixConfigItem::Nodes>(std::move(*problem));
    }
    return readChannelNodes(d->discovery->items(channelJid, QString::fromUtf16(ChannelNodesNode),
                                                KorviDiscoveryManager::UseCache));
}

KorviTask<Result<KorviMixConfigItem>>
KorviMixManager::requestChannelConfiguration(const QString &channelJid)
{
    d->knowChannel(channelJid);
    if (auto problem = d->pubSubProblem()) {
        return failed<KorviMixConfigItem>(std::move(*problem));
    }
    return readFirstItem(d->pubSub->requestItems<KorviMixConfigItem>(channelJid, ConfigNode));
}

KorviTask<Result<Korvi::Success>>
KorviMixManager::updateChannelConfiguration(const QString &channelJid,
                                            KorviMixConfigItem configuration)
{
    d->knowChannel(channelJid);
    if (auto problem = d->pubSubProblem()) {
        return failed<Korvi::Success>(std::move(*problem));
    }
    // An item read from the channel earlier may carry another form type, but what is published has
    // to be a submission. The parameter is a copy, so the caller's item keeps its type.
    configuration.setFormType(KorviDataForm::Submit);
    return readPublished(d->pubSub->publishItem(channelJid, ConfigNode, configuration));
}

KorviTask<Result<KorviMixInfoItem>>
KorviMixManager::requestChannelInformation(const QString &channelJid)
{
    d->knowChannel(channelJid);
    if (auto problem = d->pubSubProblem()) {
        return failed<KorviMixInfoItem>(std::move(*problem));
    }
    return readFirstItem(d->pubSub->requestItems<KorviMixInfoItem>(channelJid, InfoNode));
}

KorviTask<Result<Korvi::Success>>
KorviMixManager::updateChannelInformation(const QString &channelJid, KorviMixInfoItem information)
{
    d->knowChannel(channelJid);
    if (auto problem = d->pubSubProblem()) {
        return failed<Korvi::Success>(std::move(*problem));
    }
    // As with the configuration, only the local copy becomes a submission.
    information.setFormType(KorviDataForm::Submit);
    return readPublished(d->pubSub->publishItem(channelJid, InfoNode, information));
}

KorviTask<Result<Korvi::Success>> KorviMixManager::deleteChannel(const QString &channelJid)
{
    d->knowChannel(channelJid);
    if (!client()) {
        return failed<Korvi::Success>(notRegisteredError());
    }
    // The service destroys the channel, so the JID is taken apart: for "c@s" the request goes to
    // "s" and names "c". A JID without a local part leaves no channel to name and is refused
    // before anything is sent.
    const auto channelId = KorviUtils::jidToUser(channelJid);
    if (channelId.isEmpty()) {
        return failed<Korvi::Success>(
            KorviError {u"The channel JID \"%1\" names no channel."_s.arg(channelJid), {}});
    }
    KorviMixIq request;
    request.setType(KorviIq::Set);
    request.setTo(KorviUtils::jidToDomain(channelJid));
    request.setActionType(KorviMixIq::Destroy);
    request.setChannelId(channelId);
    return client()->sendGenericIq(std::move(request));
}

// The request goes to the own account, whose server joins for the user, while the channel's JID
// travels inside. Without a client the recipient stays empty; the IQ can still be prepared, and
// joinChannel() then reports the missing client.
KorviMixIq KorviMixManager::prepareJoinIq(const QString &channelJid, const QString &nickname,
                                          KorviMixConfigItem::Nodes nodes) const
{
    KorviMixIq request;
    request.setType(KorviIq::Set);
    if (client()) {
        request.setTo(client()->configuration().jidBare());
    }
    request.setActionType(KorviMixIq::ClientJoin);
    request.setChannelJid(channelJid);
    request.setNick(nickname);
    request.setSubscriptions(nodes);
    return request;
}

// The other overloads and importChannels() end here too, so a join enters its channel as known in
// one place. An IQ changed by the caller after prepareJoinIq() is sent as it is.
KorviTask<Result<Participation>> KorviMixManager::joinChannel(KorviMixIq &&iq)
{
    d->knowChannel(iq.channelJid());
    if (!client()) {
        return failed<Participation>(notRegisteredError());
    }
    return readParticipation(client()->sendIq(std::move(iq)));
}

KorviTask<Result<Participation>> KorviMixManager::joinChannel(const QString &channelJid,
                                                              const QString &nickname,
                                                              KorviMixConfigItem::Nodes nodes)
{
    return joinChannel(prepareJoinIq(channelJid, nickname, nodes));
}

KorviTask<Result<Participation>> KorviMixManager::joinChannel(const KorviMixInvitation &invitation,
                                                              const QString &nickname,
                                                              KorviMixConfigItem::Nodes nodes)
{
    auto request = prepareJoinIq(invitation.channelJid(), nickname, nodes);
    // The channel judges the invitation; one without token proves nothing.
    if (!invitation.token().isEmpty()) {
        request.setInvitation(invitation);
    }
    return joinChannel(std::move(request));
}

KorviTask<Result<QString>> KorviMixManager::updateNickname(const QString &channelJid,
                                                           const QString &nickname)
{
    d->knowChannel(channelJid);
    if (!client()) {
        return failed<QString>(notRegisteredError());
    }
    KorviMixIq request;
    request.setType(KorviIq::Set);
    // Sent to the channel itself, unlike joining and leaving, which go through the own server.
    request.setTo(channelJid);
    request.setActionType(KorviMixIq::SetNick);
    request.setNick(nickname);
    return readNickname(client()->sendIq(std::move(request)));
}

KorviTask<Result<KorviMixManager::Subscription>>
KorviMixManager::updateSubscriptions(const QString &channelJid,
                                     KorviMixConfigItem::Nodes additions,
                                     KorviMixConfigItem::Nodes removals)
{
    d->knowChannel(channelJid);
    if (!client()) {
        return failed<Subscription>(notRegisteredError());
    }
    KorviMixSubscriptionUpdateIq request;
    request.setType(KorviIq::Set);
    request.setTo(channelJid);
    // Both changes travel in one request, so a single answer tells which additions and which
    // removals the channel confirmed.
    request.setAdditions(additions);
    request.setRemovals(removals);
    return readSubscription(client()->sendIq(std::move(request)));
}

KorviTask<Result<KorviMixInvitation>> KorviMixManager::requestInvitation(const QString &channelJid,
                                                                        const QString &inviteeJid)
{
    d->knowChannel(channelJid);
    if (!client()) {
        return failed<KorviMixInvitation>(notRegisteredError());
    }
    KorviMixInvitationRequestIq request;
    // No type is set, because the request IQ is already constructed as a get.
    request.setTo(channelJid);
    request.setInviteeJid(inviteeJid);
    return readInvitation(client()->sendIq(std::move(request)));
}

KorviTask<Result<Korvi::Success>> KorviMixManager::leaveChannel(const QString &channelJid)
{
    // The channel remains known after leaving, so notifications that are still under way, such as
    // the retraction of the own participant, are delivered.
    d->knowChannel(channelJid);
    if (!client()) {
        return failed<Korvi::Success>(notRegisteredError());
    }
    KorviMixIq request;
    request.setType(KorviIq::Set);
    request.setTo(client()->configuration().jidBare());
    request.setActionType(KorviMixIq::ClientLeave);
    request.setChannelJid(channelJid);
    // Only success or failure counts here, so the answer's payload is not read.
    return client()->sendGenericIq(std::move(request));
}

KorviTask<Result<QList<KorviMixParticipantItem>>>
KorviMixManager::requestParticipants(const QString &channelJid)
{
    d->knowChannel(channelJid);
    if (auto problem = d->pubSubProblem()) {
        return failed<QList<KorviMixParticipantItem>>(std::move(*problem));
    }
    return readItems(d->pubSub->requestItems<KorviMixParticipantItem>(channelJid, ParticipantsNode));
}

KorviTask<Result<QList<QString>>> KorviMixManager::requestJids(const QString &channelJid,
                                                               const QString &node)
{
    d->knowChannel(channelJid);
    if (auto problem = d->pubSubProblem()) {
        return failed<QList<QString>>(std::move(*problem));
    }
    return readItemIds(d->pubSub->requestItems<KorviPubSubBaseItem>(channelJid, node));
}

KorviTask<Result<Korvi::Success>> KorviMixManager::addJidToNode(const QString &channelJid,
                                                                const QString &node,
                                                                const QString &jid)
{
    d->knowChannel(channelJid);
    if (auto problem = d->pubSubProblem()) {
        return failed<Korvi::Success>(std::move(*problem));
    }
    // The text becomes the item's id and thereby the list entry itself, so malformed text is
    // stopped before it is published. removeJidFromNode() makes the same test.
    if (!readsAsJid(jid)) {
        return failed<Korvi::Success>(notAJidError(jid));
    }
    return readPublished(d->pubSub->publishItem(channelJid, node, KorviPubSubBaseItem(jid)));
}

KorviTask<Result<QList<QString>>> KorviMixManager::requestAllowedJids(const QString &channelJid)
{
    return requestJids(channelJid, AllowedNode);
}

KorviTask<Result<Korvi::Success>> KorviMixManager::allowJid(const QString &channelJid,
                                                            const QString &jid)
{
    return addJidToNode(channelJid, AllowedNode, jid);
}

KorviTask<Result<Korvi::Success>> KorviMixManager::disallowJid(const QString &channelJid,
                                                               const QString &jid)
{
    return d->removeJidFromNode(channelJid, AllowedNode, jid);
}

KorviTask<Result<Korvi::Success>> KorviMixManager::disallowAllJids(const QString &channelJid)
{
    return d->removeAllJidsFromNode(channelJid, AllowedNode);
}

KorviTask<Result<QList<QString>>> KorviMixManager::requestBannedJids(const QString &channelJid)
{
    return requestJids(channelJid, BannedNode);
}

KorviTask<Result<Korvi::Success>> KorviMixManager::banJid(const QString &channelJid,
                                                          const QString &jid)
{
    return addJidToNode(channelJid, BannedNode, jid);
}

KorviTask<Result<Korvi::Success>> KorviMixManager::unbanJid(const QString &channelJid,
                                                            const QString &jid)
{
    return d->removeJidFromNode(channelJid, BannedNode, jid);
}

KorviTask<Result<Korvi::Success>> KorviMixManager::unbanAllJids(const QString &channelJid)
{
    return d->removeAllJidsFromNode(channelJid, BannedNode);
}

std::chrono::milliseconds KorviMixManager::importJoinTimeout() const
{
    return d->importJoinTimeout;
}

void KorviMixManager::setImportJoinTimeout(std::chrono::milliseconds timeout)
{
    // An import reads this once at its start, so a change applies to the next import and not to
    // one under way.
    d->importJoinTimeout = timeout;
}

// Collects the roster's MIX channels, each with the account's nickname in it. The requests for the
// participant items are sent first and awaited afterwards in the same order, so their waiting
// times overlap. A channel whose request fails is reported and left out, while the export itself
// goes on.
KorviTask<Result<MixData>>
KorviMixManagerPrivate::exportChannels(QPointer<KorviMixManager> manager,
                                       QPointer<KorviAccountMigrationManager> migration,
                                       QPointer<KorviRosterManager> roster)
{
    if (!manager) {
        co_return notRegisteredError();
    }
    if (!roster) {
        co_return KorviError {u"The MIX manager needs a KorviRosterManager."_s, {}};
    }
    // A guarded copy of its own, because the manager may be deleted during the waits below, and
    // its private data could not be read then.
    const QPointer<KorviPubSubManager> pubSub = manager->d->pubSub;
    if (auto problem = manager->d->pubSubProblem()) {
        co_return std::move(*problem);
    }
    // A slot of a failure report may delete the manager, or the client with it.
    const LifeGuard alive(manager.data());

    // The roster manager's entries are the server's once it has applied the roster of this
    // session, or when the server says that the stored version is current.
    QList<KorviRosterIq::Item> items;
    // Shared by both paths below; it reads the roster manager's entries at the moment of the call,
    // so it must run only while that manager exists.
    const auto entries = [&] {
        for (const auto &jid : roster->getRosterBareJids()) {
            items.append(roster->getRosterEntry(jid));
        }
    };
    if (roster->isRosterReceived()) {
        entries();
    } else {
        auto answer = co_await roster->requestRoster();
        if (auto *error = std::get_if<KorviError>(&answer)) {
            co_return std::move(*error);
        }
        // An answer without a query carries no items, so the local entries are used. The roster
        // manager is tested again first, as it may have been deleted during the wait; the list
        // then stays empty.
        const auto &rosterIq = std::get<KorviRosterIq>(answer);
        if (rosterIq.hasQuery()) {
            items = rosterIq.items();
        } else if (roster) {
            entries();
        }
    }

    struct Channel
    {
        QString jid;
        QString participantId;
        // The pending request for the own participant item; empty when the roster names no
        // participant id or the PubSub manager is gone.
        std::optional<KorviTask<KorviPubSubManager::ItemsResult<KorviMixParticipantItem>>> own;
    };
    std::vector<Channel> channels;
    for (const auto &item : std::as_const(items)) {
        if (!item.isMixChannel()) {
            continue;
        }
        Channel channel {item.bareJid(), item.mixParticipantId(), std::nullopt};
        // Only the own participant item is asked for: its id is the roster's participant id.
        if (!channel.participantId.isEmpty() && pubSub) {
            channel.own = pubSub->requestItems<KorviMixParticipantItem>(
                channel.jid, ParticipantsNode, {channel.participantId});
        }
        channels.push_back(std::move(channel));
    }

    MixData data;
    for (auto &channel : channels) {
        QString nick;
        if (channel.own) {
            auto result = co_await std::move(*channel.own);
            if (auto *error = std::get_if<KorviError>(&result)) {
                reportFailure(migration, *error);
                if (!alive) {
                    co_return managerGoneError();
                }
                // A failed request leaves the channel out altogether, unlike an answer that merely
                // lacks the own item, after which the channel is exported without a nickname.
                continue;
            }
            for (const auto &participant :
                 std::get<KorviPubSubManager::Items<KorviMixParticipantItem>>(result).items) {
                // The id is compared although only one item was asked for, so other items in the
                // answer cannot lend their nickname.
                if (participant.id() == channel.participantId) {
                    nick = participant.nick();
                    break;
                }
            }
        }
        // Without the own nickname the channel is still exported: the import then joins with
        // the account's user name.
        data.items.append({channel.jid, nick});
    }
    co_return data;
}

// Starts the joins together, each with its own deadline, and collects the results afterwards.
// Single failures are reported to the migration manager. Apart from a missing manager or client,
// the import as a whole fails only when it had entries and none of them led to a join.
KorviTask<Korvi::EmptyResult>
KorviMixManagerPrivate::importChannels(QPointer<KorviMixManager> manager,
                                       QPointer<KorviAccountMigrationManager> migration,
                                       MixData data)
{
    if (!manager || !manager->client()) {
        co_return notRegisteredError();
    }
    // A slot of a failure report may delete the manager, or the client with it.
    const LifeGuard alive(manager.data());
    // Copied before the first report, while the client is known to exist.
    const auto user = manager->client()->configuration().user();
    const auto timeout = manager->d->importJoinTimeout;
    // Every node that has a name.
    const auto allNodes = KorviMixConfigItem::Nodes(QFlag(~0));

    std::vector<KorviTask<Result<Participation>>> joins;
    for (const auto &item : std::as_const(data.items)) {
        if (!readsAsChannelJid(item.jid)) {
            reportFailure(
                migration,
                KorviError {
                    u"The account data names \"%1\", which is not a channel's JID."_s.arg(item.jid),
                    {}});
            if (!alive) {
                co_return managerGoneError();
            }
            continue;
        }
        // The data holds only a JID and a nickname for a channel, so no earlier choice of nodes is
        // known and all of them are requested. An entry without nickname joins under the local
        // part of the account's JID.
        auto request = manager->prepareJoinIq(item.jid, item.nick.isEmpty() ? user : item.nick,
                                              allNodes);
        // The time runs from sending, not from the moment the result is awaited. Three silent
        // channels with a timeout of 30 s thus hold up the import for about 30 s and not for 90 s.
        // A join confirmed later still takes effect at the channel, but the import has already
        // counted it as failed.
        joins.push_back(withDeadline(
            manager->joinChannel(std::move(request)), timeout,
            Result<Participation>(KorviError {u"Joining the channel timed out."_s, {}})));
    }

    bool joined = false;
    for (auto &join : joins) {
        auto result = co_await std::move(join);
        if (auto *error = std::get_if<KorviError>(&result)) {
            reportFailure(migration, *error);
            if (!alive) {
                co_return managerGoneError();
            }
        } else {
            joined = true;
        }
    }
    // One join out of three is enough for success, and data without entries succeeds because there
    // was nothing to do. When the entries were all malformed, no join was started and this is an
    // error.
    if (!data.items.isEmpty() && !joined) {
        co_return KorviError {u"No channel could be joined."_s, {}};
    }
    co_return Korvi::Success();
}

// Returns true when the notification was read as one of the MIX nodes below, even if its event
// type leads to no signal. It returns false when the sender, the node or the item format does not
// fit.
bool KorviMixManager::handlePubSubEvent(const QDomElement &element, const QString &pubSubService,
                                        const QString &nodeName)
{
    // Channels notify from their bare JID, and only channels the account knows count: a
    // contact's PEP node of the same name says nothing about a channel.
    if (!KorviUtils::jidToResource(pubSubService).isEmpty() || !d->isKnownChannel(pubSubService)) {
        return false;
    }
    // A copy: the slots may delete whoever holds the caller's.
    const QString channel = pubSubService;
    // Any slot may delete the manager: per-item signals stop then.
    const LifeGuard alive(this);

    if (nodeName == AllowedNode) {
        return KorviMixManagerPrivate::takeEvent<KorviPubSubBaseItem>(element, [&](const auto &event) {
            switch (event.eventType()) {
            case EventType::Items:
                for (const auto &item : event.items()) {
                    Q_EMIT jidAllowed(channel, item.id());
                    // The guard is a local of the outer function and the event belongs to
                    // takeEvent(), so both outlive the manager and the loop can be left without
                    // touching it.
                    if (!alive) {
                        return;
                    }
                }
                return;
            case EventType::Retract:
                for (const auto &id : event.retractIds()) {
                    Q_EMIT jidDisallowed(channel, id);
                    if (!alive) {
                        return;
                    }
                }
                return;
            // Without the list everybody may join; an empty list lets nobody in.
            case EventType::Delete:
                Q_EMIT allJidsAllowed(channel);
                return;
            case EventType::Purge:
                Q_EMIT allJidsDisallowed(channel);
                return;
            // These leave the list as it is. They are named instead of being covered by a default,
            // so the compiler can point out an event type added later.
            case EventType::Configuration:
            case EventType::Subscription:
                return;
            }
        });
    }
    if (nodeName == BannedNode) {
        return KorviMixManagerPrivate::takeEvent<KorviPubSubBaseItem>(element, [&](const auto &event) {
            switch (event.eventType()) {
            case EventType::Items:
                for (const auto &item : event.items()) {
                    Q_EMIT jidBanned(channel, item.id());
                    if (!alive) {
                        return;
                    }
                }
                return;
            case EventType::Retract:
                for (const auto &id : event.retractIds()) {
                    Q_EMIT jidUnbanned(channel, id);
                    if (!alive) {
                        return;
                    }
                }
                return;
            // Unlike with the allowed list, a missing and an empty ban list mean the same: nobody
            // is banned.
            case EventType::Delete:
            case EventType::Purge:
                Q_EMIT allJidsUnbanned(channel);
                return;
            case EventType::Configuration:
            case EventType::Subscription:
                return;
            }
        });
    }
    if (nodeName == ConfigNode) {
        return KorviMixManagerPrivate::takeEvent<KorviMixConfigItem>(element, [&](const auto &event) {
            // The node stands for one current state, so the first item is enough. A retraction,
            // purge or deletion and an event without items send no signal, but the notification
            // still counts as taken.
            if (event.eventType() == EventType::Items && !event.items().isEmpty()) {
                Q_EMIT channelConfigurationUpdated(channel, event.items().constFirst());
            }
        });
    }
    if (nodeName == InfoNode) {
        return KorviMixManagerPrivate::takeEvent<KorviMixInfoItem>(element, [&](const auto &event) {
            // Treated like the configuration: the first item is the current information, and other
            // events are taken silently.
            if (event.eventType() == EventType::Items && !event.items().isEmpty()) {
                Q_EMIT channelInformationUpdated(channel, event.items().constFirst());
            }
        });
    }
    if (nodeName == ParticipantsNode) {
        return KorviMixManagerPrivate::takeEvent<KorviMixParticipantItem>(
            element, [&](const auto &event) {
                switch (event.eventType()) {
                case EventType::Items:
                    // A new participant and a changed one arrive in the same form, so the signal
                    // does not tell them apart; receivers compare the item's id with those they
                    // already have.
                    for (const auto &item : event.items()) {
                        Q_EMIT participantReceived(channel, item);
                        if (!alive) {
                            return;
                        }
                    }
                    return;
                case EventType::Retract:
                    // A retraction carries only ids, so receivers need the participants received
                    // earlier to find out who left.
                    for (const auto &id : event.retractIds()) {
                        Q_EMIT participantLeft(channel, id);
                        if (!alive) {
                            return;
                        }
                    }
                    return;
                // Losing the whole participant list is taken as the end of the channel, so a
                // single signal is sent and not one for each participant.
                case EventType::Delete:
                case EventType::Purge:
                    Q_EMIT channelDeleted(channel);
                    return;
                case EventType::Configuration:
                case EventType::Subscription:
                    return;
                }
            });
    }
    return false;
}
