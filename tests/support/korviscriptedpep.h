// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QDomElement>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace KorviTest {

// A PEP service played on the scripted server (its Options::answer): it answers the service
// discovery and publish-subscribe requests of a client for its own account and for other JIDs,
// keeps the published items, and records every request. The test sets the features and nodes it
// announces and decides which requests it refuses.
//
//     KorviTest::ScriptedPep pep(ScriptedServer::bareJid());
//     options.answer = [&pep](const QDomElement &stanza) { return pep.answer(stanza); };
class ScriptedPep
{
public:
    // One received request, read for the tests' checks.
    struct Request
    {
        // "features", "nodes", "item-ids", "items", "publish", "create", "configure", "retract",
        // "delete", "subscribe", "unsubscribe" or "other"
        QString kind;
        // The PEP service: the request's "to", the account's bare JID when it has none.
        QString service;
        QString node;
        // Publications and retractions: the item's ID; item requests: the IDs asked for.
        QStringList itemIds;
        // The options sent with a publication (publish options) or a creation or configuration
        // (node configuration), by form field; empty without a form.
        QHash<QString, QString> options;
        bool hasPublishOptions = false;
        QDomElement stanza;
    };

    explicit ScriptedPep(const QString &ownBareJid);

    // Whether the account's disco#info announces a pubsub/pep identity (true).
    bool hasPepIdentity = true;
    // The features of the account's disco#info.
    QStringList features;
    // Items per service and node ("service node"), as XML of the "item" elements; publications
    // accepted for the account are added here, their nodes to `nodes` of the account.
    QHash<QString, QList<QString>> items;
    // The account's nodes (disco#items).
    QStringList nodes;
    // Whether item requests that name IDs get only those items (true), or every item of the node
    // as a careless service might send.
    bool filtersItemIds = true;
    // Decides a request before the default answer: an empty text accepts it, any other text is
    // the stanza error condition it is refused with (type cancel, or "modify" for
    // "not-acceptable" and "bad-request"); "ignore" sends no answer at all. Without a function,
    // everything is accepted.
    std::function<QString(const Request &)> decide;
    QList<Request> requests;

    // The requests of one kind, in order.
    QList<Request> requestsOf(const QString &kind) const;
    // The answer to a stanza of the client, empty for stanzas it does not answer.
    QByteArray answer(const QDomElement &stanza);

    static QString key(const QString &service, const QString &node)
    {
        return service + u' ' + node;
    }

    // The "id" of an item given as XML (as QDomElement::save writes it).
    static QString xmlToId(const QString &itemXml);

private:
    Request read(const QDomElement &stanza) const;
    QByteArray result(const QDomElement &stanza, const QString &payload) const;
    QByteArray error(const QDomElement &stanza, const QString &condition) const;

    QString m_ownBareJid;
};

} // namespace KorviTest
