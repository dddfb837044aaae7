// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvidiscoverymanager.h"

#include "korviclient.h"
#include "korviclient_p.h"
#include "korviclientextension_p.h"
#include "korviconfiguration.h"
#include "korvidiscoidentity_p.h"
#include "korvidom_p.h"
#include "korviiq_p.h"
#include "korvilifeguard_p.h"
#include "korviutils.h"

#include <QCache>
#include <QCoreApplication>

using namespace Qt::StringLiterals;
using namespace Korvi::Private;

namespace {

// Answers disco#info and disco#items requests about the client itself, queries other entities, and
// keeps filtered lists of the own server's services current. A query looks in a cache first if its
// policy allows it, then joins a running request with the same JID and node, and only then sends
// an IQ; a successful answer goes into the cache before the waiting callers get it. Each new
// session clears both caches and starts a refresh, which asks the server for its items, asks each
// item for its info, and hands the results to the matching watches. Coroutines left over from an
// earlier refresh recognise themselves by a generation number and stop. Writing to a watch runs
// foreign observers, so the code checks after such a write that the manager still exists before it
// touches a member again.
constexpr QStringView ns_disco_info = u"http://jabber.org/protocol/disco#info";
// Entries are inserted with cost 1, so this maximum cost is also the number of entries: the 51st
// distinct key pushes out the least recently used one. The info and items caches each have their
// own limit.
constexpr int CacheSize = 50;

using Key = std::pair<QString, QString>;

// An application named "Chat" with version "2.1" gives "Chat 2.1", and without a version just
// "Chat". The library's name and version stand in when the application has no name.
QString defaultApplicationName()
{
    const auto name = QCoreApplication::applicationName();
    if (name.isEmpty()) {
        return u"Korvi %1.%2.%3"_s.arg(KORVI_VERSION_MAJOR).arg(KORVI_VERSION_MINOR).arg(
            KORVI_VERSION_PATCH);
    }
    const auto version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? name : name + u' ' + version;
}

KorviDiscoIdentity defaultIdentity()
{
    return KorviDiscoIdentity(u"client"_s, u"pc"_s, defaultApplicationName());
}

// Requests in flight, one per key, with the callers waiting for each.
template<typename T> class RunningRequests
{
public:
    // The request for a key is started only by its first caller; later callers just add a promise
    // to the entry. `start` is called before this function returns, so it may capture references
    // to the caller's locals.
    template<typename Start>
    KorviTask<T> joinOrStart(const Key &key, const QObject *context, Start &&start)
    {
        for (auto &entry : m_entries) {
            if (entry.key == key) {
                return entry.waiters.emplace_back().task();
            }
        }
        auto &entry = m_entries.emplace_back(Entry {key, {}});
        // The task is taken before the request starts: a request that finishes at once makes
        // finishAll() erase the entry, and `entry` would then dangle.
        auto task = entry.waiters.emplace_back().task();
        run(key, context, start(key));
        return task;
    }

private:
    struct Entry
    {
        Key key;
        std::vector<KorviPromise<T>> waiters;
    };

    // The key is taken by value because the coroutine outlives the call that started it and needs
    // the key again when the answer arrives.
    KorviTask<void> run(Key key, const QObject *context, KorviTask<T> request)
    {
        request.withContext(context);
        auto result = co_await request;
        finishAll(key, std::move(result));
    }

    // Hands one result to all callers that joined under the key. After the entry is erased only
    // local variables are used, so a continuation may freely change the list.
    void finishAll(const Key &key, T &&result)
    {
        const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                     [&](const Entry &entry) { return entry.key == key; });
        if (it == m_entries.end()) {
            return;
        }
        // Out of the list first: continuations may start the same request again.
        auto waiters = std::move(it->waiters);
        m_entries.erase(it);
        for (size_t i = 0; i < waiters.size(); ++i) {
            // Only the last waiter can take the result itself; the ones before it need copies.
            // With three waiters, indexes 0 and 1 get copies and index 2 gets the moved original.
            if (i + 1 < waiters.size()) {
                waiters[i].finish(T(result));
            } else {
                waiters[i].finish(std::move(result));
            }
        }
    }

    // A list keeps references to its other entries valid while entries are added or erased, which
    // a vector would not.
    std::list<Entry> m_entries;
};

struct WatchRecord
{
    // Weak, so that a record does not keep a watch alive. Once the last copy of the watch is gone
    // the lock fails and the record is skipped, until the next refresh removes it.
    std::weak_ptr<KorviDiscoServicesWatch::Data> data;
    QString category;
    // Without a value, an identity of any type in the category matches.
    std::optional<QString> type;
    QList<QString> requiredFeatures;

    // Category and type must be met by the same identity: an entity with conference/text and
    // store/file does not match a filter for conference/file. An empty list of required features
    // is met by any entity.
    bool matches(const KorviDiscoInfo &info) const
    {
        const auto identities = info.identities();
        const bool identityMatches =
            std::any_of(identities.begin(), identities.end(), [this](const auto &identity) {
                return identity.category() == category && (!type || identity.type() == *type);
            });
        if (!identityMatches) {
            return false;
        }
        const auto features = info.features();
        return std::all_of(requiredFeatures.begin(), requiredFeatures.end(),
                           [&](const QString &feature) { return features.contains(feature); });
    }
};

// Writes a property, removing a binding a holder may have set on it. The flag only notifies on a
// change; the service list notifies on every write.
void writeProperty(QProperty<bool> &property, bool value)
{
    property.setBinding(QPropertyBinding<bool>());
    property.setValue(value);
}

void writeProperty(QProperty<QList<KorviDiscoService>> &property, QList<KorviDiscoService> value)
{
    // KorviDiscoService has no equality, so the property notifies on every write.
    property.setBinding(QPropertyBinding<QList<KorviDiscoService>>());
    property.setValue(std::move(value));
}

} // namespace

class KorviDiscoveryManagerPrivate
{
public:
    // The default identity is built here, so the application's name and version must be set before
    // the manager is created; later changes to them do not reach it by themselves.
    explicit KorviDiscoveryManagerPrivate(KorviDiscoveryManager *q)
        : q(q)
        , identities {defaultIdentity()}
    {
        infoCache.setMaxCost(CacheSize);
        itemsCache.setMaxCost(CacheSize);
    }

    KorviTask<KorviDiscoveryManager::InfoResult> sendInfo(Key key);
    KorviTask<KorviDiscoveryManager::ItemsResult> sendItems(Key key);
    void onConnected();
    KorviTask<void> refresh();
    KorviTask<void> addService(QString jid, quint64 generation, std::shared_ptr<int> countdown);
    void finishRefresh();
    void resetSingleIdentity();

    KorviDiscoveryManager *q;
    // Serves also as the prefix by which handleStanza() recognises the nodes it answers for.
    QString capabilitiesNode = u"org.korvi.caps"_s;
    QList<KorviDiscoIdentity> identities;
    QList<KorviDataForm> infoForms;
    QCache<Key, KorviDiscoInfo> infoCache;
    QCache<Key, QList<KorviDiscoItem>> itemsCache;
    RunningRequests<KorviDiscoveryManager::InfoResult> infoRequests;
    RunningRequests<KorviDiscoveryManager::ItemsResult> itemsRequests;
    std::vector<WatchRecord> watches;
    // The services found by the current refresh, unfiltered, so that a watch created after it can
    // be filled without new requests.
    QList<KorviDiscoService> services;
    // True only after a refresh has run to its end; until then discoverServices() does not fill a
    // new watch from the list above.
    bool servicesLoaded = false;
    // Answers of an older refresh are ignored.
    quint64 refreshGeneration = 0;
    QMetaObject::Connection connectedConnection;
};

// Own information and answers

KorviDiscoveryManager::KorviDiscoveryManager()
    : d(std::make_unique<KorviDiscoveryManagerPrivate>(this))
{ }

// Defined here because the unique_ptr needs the complete private class to delete it, and the
// header only declares that class.
KorviDiscoveryManager::~KorviDiscoveryManager() = default;

const QList<KorviDiscoIdentity> &KorviDiscoveryManager::identities() const
{
    return d->identities;
}

// Only stores the list. It takes effect the next time buildClientInfo() runs, and nothing is sent
// from here.
void KorviDiscoveryManager::setIdentities(const QList<KorviDiscoIdentity> &identities)
{
    d->identities = identities;
}

const QList<KorviDataForm> &KorviDiscoveryManager::infoForms() const
{
    return d->infoForms;
}

void KorviDiscoveryManager::setInfoForms(const QList<KorviDataForm> &forms)
{
    d->infoForms = forms;
}

QString KorviDiscoveryManager::clientCapabilitiesNode() const
{
    return d->capabilitiesNode;
}

void KorviDiscoveryManager::setClientCapabilitiesNode(const QString &node)
{
    d->capabilitiesNode = node;
}

KorviDiscoInfo KorviDiscoveryManager::buildClientInfo() const
{
    auto features = KorviClientPrivate::discoveryFeatures();
    auto identities = d->identities;
    // Without a client the result still holds the client's static features, the own identities and
    // the forms.
    if (auto *c = client()) {
        for (auto *extension : c->extensions()) {
            if (!extension) {
                continue;
            }
            features += extension->discoveryFeatures();
            identities += extension->discoveryIdentities();
        }
    }
    // Sorting makes the feature order independent of the order of the extensions. Identities are
    // not sorted: the own ones come first, then those of the extensions in turn.
    std::sort(features.begin(), features.end());
    KorviDiscoInfo info;
    info.setIdentities(identities);
    info.setFeatures(features);
    info.setDataForms(d->infoForms);
    return info;
}

QList<QString> KorviDiscoveryManager::discoveryFeatures() const
{
    return {ns_disco_info.toString()};
}

// Returns true once a reply has been sent, including the error for an unknown node. Other stanzas,
// and queries that do not parse as a get request, return false and get no reply here.
bool KorviDiscoveryManager::handleStanza(const QDomElement &element)
{
    const auto [isRequest, tag, xmlns] = checkIsIqRequest(element);
    if (!isRequest || tag != u"query") {
        return false;
    }
    const auto id = element.attribute(u"id"_s);
    const auto from = element.attribute(u"from"_s);
    const auto knownNode = [this](const QString &node) {
        // A prefix test, because entity capabilities append "#" and a verification string to the
        // announced node. With the default node, "org.korvi.caps#abc" is known and "other#abc" is
        // not.
        return node.isEmpty() || node.startsWith(d->capabilitiesNode);
    };
    const auto unknownNode = [&] {
        KorviIq error(KorviIq::Error);
        error.setError(KorviStanza::Error(KorviStanza::Error::Cancel,
                                          KorviStanza::Error::ItemNotFound, u"Unknown node."_s));
        sendIqReply(client(), id, from, std::nullopt, std::move(error));
    };
    if (xmlns == KorviDiscoInfo::XmlTag.xmlns) {
        const auto request = Iq<IqType::Get, KorviDiscoInfo>::fromDom(element);
        if (!request) {
            return false;
        }
        const auto node = request->payload.node();
        if (!knownNode(node)) {
            unknownNode();
            return true;
        }
        auto info = buildClientInfo();
        // The asked node is repeated in the answer, while the content is the same for all known
        // nodes.
        info.setNode(node);
        sendIqReply(client(), id, from, std::nullopt,
                    CompatIq<KorviDiscoInfo>(Iq<IqType::Result, KorviDiscoInfo> {
                        {}, {}, {}, {}, std::move(info)}));
        return true;
    }
    if (xmlns == KorviDiscoItems::XmlTag.xmlns) {
        const auto request = Iq<IqType::Get, KorviDiscoItems>::fromDom(element);
        if (!request) {
            return false;
        }
        const auto node = request->payload.node();
        if (!knownNode(node)) {
            unknownNode();
            return true;
        }
        // The client offers no items of its own, so a known node gets an empty list instead of an
        // error.
        sendIqReply(client(), id, from, std::nullopt,
                    CompatIq<KorviDiscoItems>(Iq<IqType::Result, KorviDiscoItems> {
                        {}, {}, {}, {}, KorviDiscoItems({}, node)}));
        return true;
    }
    return false;
}

void KorviDiscoveryManager::onRegistered(KorviClient *client)
{
    d->connectedConnection =
        connect(client, &KorviClient::connected, this, [this] { d->onConnected(); });
}

void KorviDiscoveryManager::onUnregistered(KorviClient *client)
{
    // The null signal and slot act as wildcards: this drops all connections from the client to
    // this manager, not just the one made in onRegistered().
    disconnect(client, nullptr, this, nullptr);
}

// Queries

KorviTask<KorviDiscoveryManager::InfoResult> KorviDiscoveryManagerPrivate::sendInfo(Key key)
{
    // GCC 12 may destroy temporaries of a co_await expression twice: build everything first.
    KorviDiscoInfo payload;
    payload.setNode(key.second);
    CompatIq<KorviDiscoInfo> iq(Iq<IqType::Get, KorviDiscoInfo> {
        Korvi::generateSequentialStanzaId(), {}, key.first, {}, std::move(payload)});
    auto task = q->client()->sendIq(std::move(iq));
    task.withContext(q);
    auto result = co_await task;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    const auto element = std::get<QDomElement>(result);
    // An answer whose child does not parse becomes an empty info, which is cached and returned as
    // a success. Only an error from sendIq() reaches the caller as an error.
    auto info = KorviDiscoInfo::fromDom(element.firstChildElement()).value_or(KorviDiscoInfo());
    // The cache owns its own copy and may evict it on a later insert, so the caller gets a
    // separate value and never a pointer into the cache.
    infoCache.insert(key, new KorviDiscoInfo(info), 1);
    co_return info;
}

KorviTask<KorviDiscoveryManager::ItemsResult> KorviDiscoveryManagerPrivate::sendItems(Key key)
{
    CompatIq<KorviDiscoItems> iq(Iq<IqType::Get, KorviDiscoItems> {
        Korvi::generateSequentialStanzaId(), {}, key.first, {}, KorviDiscoItems({}, key.second)});
    auto task = q->client()->sendIq(std::move(iq));
    task.withContext(q);
    auto result = co_await task;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    const auto element = std::get<QDomElement>(result);
    auto items = KorviDiscoItems::fromDom(element.firstChildElement())
                     .value_or(KorviDiscoItems())
                     .items();
    itemsCache.insert(key, new QList<KorviDiscoItem>(items), 1);
    co_return items;
}

KorviTask<KorviDiscoveryManager::InfoResult>
KorviDiscoveryManager::info(const QString &jid, const QString &node, CachePolicy policy)
{
    // The node is part of the key, so the info of an entity and of one of its nodes are cached and
    // requested separately. A null and an empty node are equal as strings and share an entry.
    const Key key {jid, node};
    if (policy == UseCache) {
        if (const auto *cached = d->infoCache.object(key)) {
            // Copied right away, since the cached object may be deleted by the next insert.
            return makeReadyTask(InfoResult(*cached));
        }
    }
    // Fresh skips only the cache lookup. Its answer still replaces the cached entry, so later
    // UseCache calls see it.
    return d->infoRequests.joinOrStart(key, this, [this](const Key &key) { return d->sendInfo(key); });
}

KorviTask<KorviDiscoveryManager::ItemsResult>
KorviDiscoveryManager::items(const QString &jid, const QString &node, CachePolicy policy)
{
    const Key key {jid, node};
    if (policy == UseCache) {
        if (const auto *cached = d->itemsCache.object(key)) {
            return makeReadyTask(ItemsResult(*cached));
        }
    }
    return d->itemsRequests.joinOrStart(key, this,
                                        [this](const Key &key) { return d->sendItems(key); });
}

KorviTask<std::variant<KorviDiscoveryIq, KorviError>>
KorviDiscoveryManager::requestDiscoInfo(const QString &jid, const QString &node)
{
    auto result = co_await info(jid, node, Fresh).withContext(this);
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    const auto &answer = std::get<KorviDiscoInfo>(result);
    // Only the content of the query is carried over; id, type and addresses of this IQ stay as the
    // constructor left them.
    KorviDiscoveryIq iq;
    iq.setQueryType(KorviDiscoveryIq::InfoQuery);
    iq.setQueryNode(answer.node());
    iq.setIdentities(answer.identities());
    iq.setFeatures(answer.features());
    iq.setDataForms(answer.dataForms());
    co_return iq;
}

KorviTask<KorviDiscoveryManager::ItemsResult>
KorviDiscoveryManager::requestDiscoItems(const QString &jid, const QString &node)
{
    return items(jid, node, Fresh);
}

namespace {

// Sends the deprecated request through the tracker and emits its answer; empty when not sent.
QString sendTrackedRequest(KorviDiscoveryManager *manager, KorviClient *client,
                           KorviDiscoveryIq::QueryType type, const QString &jid,
                           const QString &node)
{
    if (!client || !client->isConnected()) {
        return {};
    }
    KorviDiscoveryIq iq;
    iq.setType(KorviIq::Get);
    iq.setQueryType(type);
    iq.setTo(jid);
    iq.setQueryNode(node);
    // Read before the IQ is moved into sendIq(), because it is both the return value and the id of
    // a possible error answer.
    const auto id = iq.id();
    // The lambda captures nothing and takes its values as parameters: parameters are copied into
    // the coroutine's frame, whereas captures would vanish with the temporary lambda at the first
    // suspension. The request goes straight to sendIq(), so it neither reads nor fills the caches
    // and does not join a running request.
    [](KorviDiscoveryManager *manager, KorviTask<Korvi::IqResult> task,
       KorviDiscoveryIq::QueryType type, QString id, QString jid) -> KorviTask<void> {
        task.withContext(manager);
        auto result = co_await task;
        KorviDiscoveryIq answer;
        if (auto *element = std::get_if<QDomElement>(&result)) {
            answer.parse(*element);
        } else {
            // Without an answer element an error IQ is built with the request's id and the asked
            // JID as sender, so that a receiver of the signal can match the failure to the
            // returned id.
            answer.setType(KorviIq::Error);
            answer.setId(id);
            answer.setFrom(jid);
            answer.setQueryType(type);
            answer.setError(korviErrorToStanzaError(std::get<KorviError>(result)));
        }
        if (type == KorviDiscoveryIq::InfoQuery) {
            Q_EMIT manager->infoReceived(answer);
        } else {
            Q_EMIT manager->itemsReceived(answer);
        }
    }(manager, client->sendIq(std::move(iq)), type, id, jid);
    return id;
}

} // namespace

QString KorviDiscoveryManager::requestInfo(const QString &jid, const QString &node)
{
    return sendTrackedRequest(this, client(), KorviDiscoveryIq::InfoQuery, jid, node);
}

QString KorviDiscoveryManager::requestItems(const QString &jid, const QString &node)
{
    return sendTrackedRequest(this, client(), KorviDiscoveryIq::ItemsQuery, jid, node);
}

// Deprecated identity operations

KorviDiscoveryIq KorviDiscoveryManager::capabilities()
{
    const auto info = buildClientInfo();
    KorviDiscoveryIq iq;
    iq.setType(KorviIq::Result);
    iq.setQueryType(KorviDiscoveryIq::InfoQuery);
    iq.setFeatures(info.features());
    iq.setIdentities(info.identities());
    iq.setDataForms(info.dataForms());
    return iq;
}

// Guarantees that the setters below may call first(). A single identity is kept, so setting
// category, type and name one after another adds up. With none or several the list is replaced:
// setClientName("X") on two identities leaves one "client"/"pc" named "X".
void KorviDiscoveryManagerPrivate::resetSingleIdentity()
{
    if (identities.size() != 1) {
        identities = {defaultIdentity()};
    }
}

void KorviDiscoveryManager::setClientCategory(const QString &category)
{
    d->resetSingleIdentity();
    d->identities.first().setCategory(category);
}

void KorviDiscoveryManager::setClientType(const QString &type)
{
    d->resetSingleIdentity();
    d->identities.first().setType(type);
}

void KorviDiscoveryManager::setClientName(const QString &name)
{
    d->resetSingleIdentity();
    d->identities.first().setName(name);
}

QString KorviDiscoveryManager::clientCategory() const
{
    return d->identities.isEmpty() ? QString() : d->identities.constFirst().category();
}

QString KorviDiscoveryManager::clientType() const
{
    return d->identities.isEmpty() ? QString() : d->identities.constFirst().type();
}

QString KorviDiscoveryManager::clientApplicationName() const
{
    return d->identities.isEmpty() ? QString() : d->identities.constFirst().name();
}

KorviDataForm KorviDiscoveryManager::clientInfoForm() const
{
    return d->infoForms.isEmpty() ? KorviDataForm() : d->infoForms.constFirst();
}

void KorviDiscoveryManager::setClientInfoForm(const KorviDataForm &form)
{
    // Replaces the whole list, so forms set through setInfoForms() are dropped.
    d->infoForms = {form};
}

// Service watches

KorviDiscoServicesWatch::KorviDiscoServicesWatch(std::shared_ptr<Data> data)
    : d(std::move(data))
{ }

QBindable<bool> KorviDiscoServicesWatch::loaded() const
{
    // The bindable points into the shared data without owning it, so a copy of the watch must
    // outlive its use. It also lets a holder set a binding, which writeProperty() removes before
    // the manager writes.
    return QBindable<bool>(&d->loaded);
}

QBindable<QList<KorviDiscoService>> KorviDiscoServicesWatch::services() const
{
    return QBindable<QList<KorviDiscoService>>(&d->services);
}

KorviDiscoServicesWatch KorviDiscoveryManager::discoverServices(
    Korvi::Disco::Category category, std::optional<Korvi::Disco::Type> type,
    const QList<QString> &requiredFeatures)
{
    // Stays without a value when no type is given, which the string overload takes as any type; an
    // empty string would demand an identity with an empty type.
    std::optional<QString> typeString;
    if (type) {
        typeString = enumToString(*type).toString();
    }
    return discoverServices(enumToString(category).toString(), typeString, requiredFeatures);
}

KorviDiscoServicesWatch KorviDiscoveryManager::discoverServices(
    const QString &category, const std::optional<QString> &type,
    const QList<QString> &requiredFeatures)
{
    // The record stores this as a weak pointer, so after the return only the watch handed out
    // keeps the data alive.
    auto data = std::make_shared<KorviDiscoServicesWatch::Data>();
    WatchRecord record {data, category, type, requiredFeatures};
    // After a finished refresh the watch is filled before the caller sees it. Otherwise it starts
    // empty and not loaded, and depends on a refresh to fill it.
    if (d->servicesLoaded) {
        QList<KorviDiscoService> matching;
        for (const auto &service : std::as_const(d->services)) {
            if (record.matches(service.info)) {
                matching.append(service);
            }
        }
        writeProperty(data->services, std::move(matching));
        writeProperty(data->loaded, true);
    }
    d->watches.push_back(std::move(record));
    return KorviDiscoServicesWatch(data);
}

void KorviDiscoveryManagerPrivate::onConnected()
{
    // A resumed stream continues the same session, so the caches and the found services stay in
    // use.
    if (q->client()->streamManagementState() == KorviClient::StreamManagementResumed) {
        return;
    }
    // Must come before refresh(), which reads through the caches and would otherwise rebuild the
    // services from answers of the previous session.
    itemsCache.clear();
    infoCache.clear();
    refresh();
}

KorviTask<void> KorviDiscoveryManagerPrivate::refresh()
{
    // The only place where records of abandoned watches are removed. If none remain, no request is
    // sent for the services.
    std::erase_if(watches, [](const WatchRecord &record) { return record.data.expired(); });
    if (watches.empty()) {
        co_return;
    }
    // If a reconnect starts generation 2 while generation 1 still waits for an answer, the older
    // coroutine compares 1 with 2 when it resumes and leaves the new lists alone.
    const auto generation = ++refreshGeneration;
    servicesLoaded = false;
    services.clear();
    // The properties' observers run inside each write: they may delete the manager, and create
    // watches (the list grows, so it is walked by index).
    const LifeGuard alive(q);
    for (size_t i = 0; i < watches.size(); ++i) {
        // The locked pointer keeps the data alive through both writes, even if an observer drops
        // the last copy of the watch.
        if (auto data = watches[i].data.lock()) {
            // Cleared before the list, so an observer does not see an emptied list that still
            // counts as loaded.
            writeProperty(data->loaded, false);
            if (!alive) {
                co_return;
            }
            writeProperty(data->services, QList<KorviDiscoService>());
            if (!alive) {
                co_return;
            }
        }
    }
    const auto domain = q->client()->configuration().domain();
    auto itemsTask = q->items(domain, QString(), KorviDiscoveryManager::UseCache);
    itemsTask.withContext(q);
    auto items = co_await itemsTask;
    if (generation != refreshGeneration) {
        co_return;
    }
    const auto *list = std::get_if<QList<KorviDiscoItem>>(&items);
    // A failed or empty item list ends the refresh here, so watches still become loaded. With no
    // items no addService() would run, and nothing would count down to the end.
    if (!list || list->isEmpty()) {
        finishRefresh();
        co_return;
    }
    // Shared by the addService() coroutines, which may outlive this one. With three items it goes
    // 3, 2, 1, 0, and whichever answer arrives last finishes the refresh. Each refresh has its own
    // counter, so late answers of an older one cannot disturb it.
    auto countdown = std::make_shared<int>(int(list->size()));
    // An answer that is cached already is handled at once, and its watches' observers may
    // delete the manager.
    for (const auto &item : *list) {
        addService(item.jid(), generation, countdown);
        if (!alive) {
            co_return;
        }
    }
}

KorviTask<void> KorviDiscoveryManagerPrivate::addService(QString jid, quint64 generation,
                                                         std::shared_ptr<int> countdown)
{
    // Asks for the info of the JID itself, without a node.
    auto task = q->info(jid, QString(), KorviDiscoveryManager::UseCache);
    task.withContext(q);
    auto result = co_await task;
    if (generation != refreshGeneration) {
        co_return;
    }
    // Counted down first: the observers below may delete the manager.
    const bool last = --*countdown == 0;
    if (auto *info = std::get_if<KorviDiscoInfo>(&result)) {
        const KorviDiscoService service {jid, *info};
        // Stored before the watches are written, so the list is complete when the last answer
        // calls finishRefresh().
        services.append(service);
        // A watch that an observer creates meanwhile gets only the services found after it.
        const auto count = watches.size();
        const LifeGuard alive(q);
        for (size_t i = 0; i < count; ++i) {
            if (auto data = watches[i].data.lock(); data && watches[i].matches(*info)) {
                // The value is copied, extended and written back, because only a write to the
                // property notifies its observers.
                auto list = data->services.value();
                list.append(service);
                writeProperty(data->services, std::move(list));
                if (!alive) {
                    co_return;
                }
            }
        }
    }
    // Runs after the last service has been delivered, so a watch turns loaded only once its list
    // is complete.
    if (last) {
        finishRefresh();
    }
}

void KorviDiscoveryManagerPrivate::finishRefresh()
{
    // Set before the observers run: a watch that one of them creates is then filled at once by
    // discoverServices(). The loop reaches that watch as well, but writing true again does not
    // notify.
    servicesLoaded = true;
    const LifeGuard alive(q);
    for (size_t i = 0; i < watches.size(); ++i) {
        if (auto data = watches[i].data.lock()) {
            writeProperty(data->loaded, true);
            if (!alive) {
                return;
            }
        }
    }
}
