// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvidataform.h"
#include "korvidiscoidentity.h"
#include "korvidiscoinfo.h"
#include "korvidiscoitems.h"
#include "korvidiscoveryiq.h"
#include "korvierror.h"
#include "korvitask.h"

#include <QBindable>
#include <QList>
#include <QProperty>
#include <QString>

#include <memory>
#include <optional>
#include <variant>

class KorviDiscoveryManagerPrivate;

// One service of the own server: the JID of a server item and its disco#info. It has no
// equality on purpose: a watch's service list then notifies its observers on every refresh.
struct KORVICORE_EXPORT KorviDiscoService
{
    QString jid;
    KorviDiscoInfo info;
};

// The services of the own server that match a filter, kept up to date across sessions by the
// discovery manager. Copies share their data; the manager keeps only a weak reference, so the
// watch lives as long as its holders keep a copy.
class KORVICORE_EXPORT KorviDiscoServicesWatch
{
public:
    struct Data
    {
        QProperty<bool> loaded {false};
        QProperty<QList<KorviDiscoService>> services;
    };

    explicit KorviDiscoServicesWatch(std::shared_ptr<Data> data);

    // True once the refresh of the current session has finished for this watch.
    QBindable<bool> loaded() const;
    // The matching services found so far, in the order their answers arrived.
    QBindable<QList<KorviDiscoService>> services() const;

private:
    std::shared_ptr<Data> d;
};

// Service discovery (XEP-0030) and entity capabilities (XEP-0115): what the client says about
// itself and answers to others, queries of other entities with caches and shared requests, and
// watches over the services of the own server.
class KORVICORE_EXPORT KorviDiscoveryManager : public KorviClientExtension
{
    Q_OBJECT

public:
    enum CachePolicy {
        // Always ask (a request already running for the same JID and node is joined).
        Fresh,
        // Answer from the cache when it holds the JID and node.
        UseCache,
    };
    Q_ENUM(CachePolicy)

    using InfoResult = std::variant<KorviDiscoInfo, KorviError>;
    using ItemsResult = std::variant<QList<KorviDiscoItem>, KorviError>;

    KorviDiscoveryManager();
    ~KorviDiscoveryManager() override;

    // The own identities; by default one "client"/"pc" named after the application.
    const QList<KorviDiscoIdentity> &identities() const;
    void setIdentities(const QList<KorviDiscoIdentity> &identities);
    // Extended information forms (XEP-0128) of the own disco#info.
    const QList<KorviDataForm> &infoForms() const;
    void setInfoForms(const QList<KorviDataForm> &forms);
    // The node announced in the entity capabilities; "org.korvi.caps" by default.
    QString clientCapabilitiesNode() const;
    void setClientCapabilitiesNode(const QString &node);

    // The client's own disco#info: the client's and every extension's features (sorted) and
    // identities, and the info forms. Needs the manager to be registered with a client.
    KorviDiscoInfo buildClientInfo() const;

    // The disco#info of an entity (or one of its nodes). Answers are cached (50 entries) and a
    // running request for the same JID and node is shared; errors are not cached.
    KorviTask<InfoResult> info(const QString &jid, const QString &node = {},
                               CachePolicy policy = UseCache);
    // The disco#items of an entity, the same way.
    KorviTask<ItemsResult> items(const QString &jid, const QString &node = {},
                                 CachePolicy policy = UseCache);

    // Watches the services of the own server with an identity of the category (and type) that
    // announce all required features. Filled at the start of every new session.
    KorviDiscoServicesWatch discoverServices(Korvi::Disco::Category category,
                                             std::optional<Korvi::Disco::Type> type = {},
                                             const QList<QString> &requiredFeatures = {});
    KorviDiscoServicesWatch discoverServices(const QString &category,
                                             const std::optional<QString> &type = {},
                                             const QList<QString> &requiredFeatures = {});

    // Deprecated: the client's capabilities as a disco#info result IQ.
    KorviDiscoveryIq capabilities();
    // Deprecated: the category, type and name of the first identity (the list is reset to one
    // default identity first when it does not hold exactly one).
    void setClientCategory(const QString &category);
    void setClientType(const QString &type);
    void setClientName(const QString &name);
    QString clientCategory() const;
    QString clientType() const;
    QString clientApplicationName() const;
    KorviDataForm clientInfoForm() const;
    void setClientInfoForm(const KorviDataForm &form);

    // Deprecated task queries, uncached.
    KorviTask<std::variant<KorviDiscoveryIq, KorviError>> requestDiscoInfo(const QString &jid,
                                                                         const QString &node = {});
    KorviTask<ItemsResult> requestDiscoItems(const QString &jid, const QString &node = {});
    // Deprecated: sends a disco#info or disco#items request through the IQ tracker and returns
    // its id (empty when it could not be sent); the answer is emitted through infoReceived() or
    // itemsReceived().
    QString requestInfo(const QString &jid, const QString &node = {});
    QString requestItems(const QString &jid, const QString &node = {});

    QList<QString> discoveryFeatures() const override;
    bool handleStanza(const QDomElement &element) override;
    using KorviClientExtension::handleStanza;

Q_SIGNALS:
    // Answers to requestInfo() and requestItems() only: the tracker matched them by id and sender.
    void infoReceived(const KorviDiscoveryIq &iq);
    void itemsReceived(const KorviDiscoveryIq &iq);

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    std::unique_ptr<KorviDiscoveryManagerPrivate> d;

    friend class KorviDiscoveryManagerPrivate;
};
