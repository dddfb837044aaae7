// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korviloggable.h"

#include <memory>

#include <QSet>
#include <QString>
#include <QStringList>

class QDomElement;
class KorviServer;
class KorviServerExtensionPrivate;

// The base of everything a KorviServer does beyond routing: answering queries to its domain,
// presence, rosters, discovery, components. The server offers every incoming stanza to its
// extensions, highest priority first, before it routes it; it starts them when it first listens
// and stops them when it closes.
//
// An extension is created without a parent; addExtension() makes the server its parent, so it
// lives as long as the server and its log messages travel through it. A class names itself with
// the class information "ExtensionName":
//
//     class PingExtension : public KorviServerExtension
//     {
//         Q_OBJECT
//         Q_CLASSINFO("ExtensionName", "ping")
//         ...
//     };
class KORVICORE_EXPORT KorviServerExtension : public KorviLoggable
{
    Q_OBJECT

public:
    KorviServerExtension();
    ~KorviServerExtension() override;

    // The "ExtensionName" class information of the most derived class that declares it; empty
    // when none does.
    virtual QString extensionName() const;
    // Extensions of higher priority see stanzas first; 0 by default.
    virtual int extensionPriority() const;

    // Queries that extensions put to one another through KorviServer::extensions(); the server
    // itself never asks them. Empty by default.
    virtual QStringList discoveryFeatures() const;
    virtual QStringList discoveryItems() const;

    // Offered every stanza the server receives; true when the extension has taken it, which ends
    // its road. False by default. The stanza is read, not changed: one that the extension
    // declines is passed on as it was received. To pass on a changed stanza, take it and route
    // the changed copy with KorviServer::sendElement().
    virtual bool handleStanza(const QDomElement &stanza);

    // The JIDs subscribed to the presence of the account, and those whose presence it is
    // subscribed to. Empty by default.
    virtual QSet<QString> presenceSubscribers(const QString &jid);
    virtual QSet<QString> presenceSubscriptions(const QString &jid);

    // Called when the server starts listening; false says the extension could not start (it is
    // logged, and the extension still receives stanzas). True by default.
    virtual bool start();
    // Called when the server closes. Does nothing by default.
    virtual void stop();

    // The server the extension belongs to; null until it is added.
    KorviServer *server() const;
    // Set by KorviServer::addExtension().
    void setServer(KorviServer *server);

private:
    std::unique_ptr<KorviServerExtensionPrivate> d;
};
