// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimixmanager.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korvimixconfigitem_p.h"
#include "korvimixiq.h"
#include "korvipubsubevent.h"
#include "korvipubsubmanager.h"
#include "korviutils.h"

#include <QPointer>
#include <QProperty>

#include <optional>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::makeReadyTask;
using EventType = KorviPubSubEventBase::EventType;
using Support = KorviMixManager::Support;
using Service = KorviMixManager::Service;
template<typename T> using Result = KorviMixManager::Result<T>;

namespace {

constexpr auto CoreNs = u"urn:xmpp:mix:core:1";
constexpr auto PamNs = u"urn:xmpp:mix:pam:2";
constexpr auto ArchiveFeature = u"urn:xmpp:mix:pam:2#archive";
constexpr auto SearchableFeature = u"urn:xmpp:mix:core:1#searchable";
constexpr auto CreateChannelFeature = u"urn:xmpp:mix:core:1#create-channel";
// The disco#items node under which a channel lists its nodes.
constexpr auto ChannelNodesNode = u"mix";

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

template<typename T> KorviTask<Result<T>> failed(KorviError &&error)
{
    return makeReadyTask(Result<T>(std::move(error)));
}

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
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    KorviMixIq answer;
    answer.parse(std::get<QDomElement>(result));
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
        if (const auto node = Korvi::Private::mixNodeFromName(item.node())) {
            nodes |= *node;
        }
    }
    co_return nodes;
}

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

KorviTask<Result<Korvi::Success>>
readPublished(KorviTask<KorviPubSubManager::PublishItemResult> request)
{
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    co_return Korvi::Success();
}

} // namespace

class KorviMixManagerPrivate
{
public:
    explicit KorviMixManagerPrivate(KorviMixManager *q)
        : q(q)
    { }

    KorviMixManager *q;
    QPointer<KorviPubSubManager> pubSub;
    QPointer<KorviDiscoveryManager> discovery;
    Support participantSupport = Support::Unknown;
    Support messageArchivingSupport = Support::Unknown;
    QProperty<QList<Service>> services;
    std::optional<KorviDiscoServicesWatch> servicesWatch;
    QPropertyNotifier servicesNotifier;
    // Raised whenever the supports are reset, so that an answer to an earlier question is not
    // applied.
    quint64 detectionGeneration = 0;

    void setParticipantSupport(Support support)
    {
        if (participantSupport != support) {
            participantSupport = support;
            Q_EMIT q->participantSupportChanged();
        }
    }
    void setMessageArchivingSupport(Support support)
    {
        if (messageArchivingSupport != support) {
            messageArchivingSupport = support;
            Q_EMIT q->messageArchivingSupportChanged();
        }
    }
    void resetSupport()
    {
        ++detectionGeneration;
        setParticipantSupport(Support::Unknown);
        setMessageArchivingSupport(Support::Unknown);
    }

    KorviTask<void> updateSupport();
    void onConnected();

    // The PubSub manager when the operation can use it.
    std::optional<KorviError> pubSubProblem() const
    {
        if (!q->client()) {
            return notRegisteredError();
        }
        if (!pubSub || !pubSub->client()) {
            return missingPubSubError();
        }
        return std::nullopt;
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
        handler(event);
        return true;
    }
};

KorviTask<void> KorviMixManagerPrivate::updateSupport()
{
    auto *client = q->client();
    if (!client || !discovery) {
        co_return;
    }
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
    setParticipantSupport(features.contains(PamNs) ? Support::Supported : Support::Unsupported);
    setMessageArchivingSupport(features.contains(ArchiveFeature) ? Support::Supported
                                                                 : Support::Unsupported);
}

void KorviMixManagerPrivate::onConnected()
{
    // A resumed session is the same session: what was found holds.
    if (!q->client()
        || q->client()->streamManagementState() == KorviClient::StreamManagementResumed) {
        return;
    }
    resetSupport();
    updateSupport();
}

KorviMixManager::KorviMixManager()
    : d(std::make_unique<KorviMixManagerPrivate>(this))
{
    qRegisterMetaType<QList<KorviMixManager::Service>>("QList<KorviMixManager::Service>");
}

KorviMixManager::~KorviMixManager()
{
    // The binding reads the watch, which goes first.
    d->servicesNotifier = {};
    d->services.takeBinding();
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

void KorviMixManager::onRegistered(KorviClient *client)
{
    d->discovery = client->findExtension<KorviDiscoveryManager>();
    if (d->discovery) {
        d->servicesWatch = d->discovery->discoverServices(
            Korvi::Disco::Category::Conference, Korvi::Disco::Type::Mix, {QString::fromUtf16(CoreNs)});
        // The binding comes before the notifier: services already known are not announced.
        d->services.setBinding([found = d->servicesWatch->services()] {
            return servicesOf(found.value());
        });
        d->servicesNotifier = d->services.addNotifier([this] { Q_EMIT servicesChanged(); });
    } else {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"MixManager: Missing required KorviDiscoveryManager"_s);
    }
    connect(client, &KorviClient::connected, this, [this] { d->onConnected(); });
    d->pubSub = client->findExtension<KorviPubSubManager>();
    if (!d->pubSub) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"MixManager: Missing required KorviPubSubManager"_s);
    }
    // Added to a client in session: what the server supports is asked now, not at its next
    // session.
    if (client->isConnected()) {
        d->resetSupport();
        d->updateSupport();
    }
}

void KorviMixManager::onUnregistered(KorviClient *client)
{
    d->servicesNotifier = {};
    d->services.setValue({});
    d->servicesWatch.reset();
    d->resetSupport();
    disconnect(client, &KorviClient::connected, this, nullptr);
}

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
    if (auto problem = d->discoveryProblem()) {
        return failed<KorviMixConfigItem::Nodes>(std::move(*problem));
    }
    return readChannelNodes(d->discovery->items(channelJid, QString::fromUtf16(ChannelNodesNode),
                                                KorviDiscoveryManager::UseCache));
}

KorviTask<Result<KorviMixConfigItem>>
KorviMixManager::requestChannelConfiguration(const QString &channelJid)
{
    if (auto problem = d->pubSubProblem()) {
        return failed<KorviMixConfigItem>(std::move(*problem));
    }
    return readFirstItem(d->pubSub->requestItems<KorviMixConfigItem>(channelJid, ConfigNode));
}

KorviTask<Result<Korvi::Success>>
KorviMixManager::updateChannelConfiguration(const QString &channelJid,
                                            KorviMixConfigItem configuration)
{
    if (auto problem = d->pubSubProblem()) {
        return failed<Korvi::Success>(std::move(*problem));
    }
    configuration.setFormType(KorviDataForm::Submit);
    return readPublished(d->pubSub->publishItem(channelJid, ConfigNode, configuration));
}

KorviTask<Result<KorviMixInfoItem>>
KorviMixManager::requestChannelInformation(const QString &channelJid)
{
    if (auto problem = d->pubSubProblem()) {
        return failed<KorviMixInfoItem>(std::move(*problem));
    }
    return readFirstItem(d->pubSub->requestItems<KorviMixInfoItem>(channelJid, InfoNode));
}

KorviTask<Result<Korvi::Success>>
KorviMixManager::updateChannelInformation(const QString &channelJid, KorviMixInfoItem information)
{
    if (auto problem = d->pubSubProblem()) {
        return failed<Korvi::Success>(std::move(*problem));
    }
    information.setFormType(KorviDataForm::Submit);
    return readPublished(d->pubSub->publishItem(channelJid, InfoNode, information));
}

KorviTask<Result<Korvi::Success>> KorviMixManager::deleteChannel(const QString &channelJid)
{
    if (!client()) {
        return failed<Korvi::Success>(notRegisteredError());
    }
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

bool KorviMixManager::handlePubSubEvent(const QDomElement &element, const QString &pubSubService,
                                        const QString &nodeName)
{
    // Channels notify from their bare JID.
    if (!KorviUtils::jidToResource(pubSubService).isEmpty()) {
        return false;
    }
    const auto &channel = pubSubService;

    if (nodeName == AllowedNode) {
        return KorviMixManagerPrivate::takeEvent<KorviPubSubBaseItem>(element, [&](const auto &event) {
            switch (event.eventType()) {
            case EventType::Items:
                for (const auto &item : event.items()) {
                    Q_EMIT jidAllowed(channel, item.id());
                }
                break;
            case EventType::Retract:
                for (const auto &id : event.retractIds()) {
                    Q_EMIT jidDisallowed(channel, id);
                }
                break;
            // Without the list everybody may join; an empty list lets nobody in.
            case EventType::Delete:
                Q_EMIT allJidsAllowed(channel);
                break;
            case EventType::Purge:
                Q_EMIT allJidsDisallowed(channel);
                break;
            case EventType::Configuration:
            case EventType::Subscription:
                break;
            }
        });
    }
    if (nodeName == BannedNode) {
        return KorviMixManagerPrivate::takeEvent<KorviPubSubBaseItem>(element, [&](const auto &event) {
            switch (event.eventType()) {
            case EventType::Items:
                for (const auto &item : event.items()) {
                    Q_EMIT jidBanned(channel, item.id());
                }
                break;
            case EventType::Retract:
                for (const auto &id : event.retractIds()) {
                    Q_EMIT jidUnbanned(channel, id);
                }
                break;
            case EventType::Delete:
            case EventType::Purge:
                Q_EMIT allJidsUnbanned(channel);
                break;
            case EventType::Configuration:
            case EventType::Subscription:
                break;
            }
        });
    }
    if (nodeName == ConfigNode) {
        return KorviMixManagerPrivate::takeEvent<KorviMixConfigItem>(element, [&](const auto &event) {
            if (event.eventType() == EventType::Items && !event.items().isEmpty()) {
                Q_EMIT channelConfigurationUpdated(channel, event.items().constFirst());
            }
        });
    }
    if (nodeName == InfoNode) {
        return KorviMixManagerPrivate::takeEvent<KorviMixInfoItem>(element, [&](const auto &event) {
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
                    for (const auto &item : event.items()) {
                        Q_EMIT participantReceived(channel, item);
                    }
                    break;
                case EventType::Retract:
                    for (const auto &id : event.retractIds()) {
                        Q_EMIT participantLeft(channel, id);
                    }
                    break;
                case EventType::Delete:
                case EventType::Purge:
                    Q_EMIT channelDeleted(channel);
                    break;
                case EventType::Configuration:
                case EventType::Subscription:
                    break;
                }
            });
    }
    return false;
}
