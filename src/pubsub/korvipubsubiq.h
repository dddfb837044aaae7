// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiq.h"
#include "korvipubsubitem.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

class KorviPubSubIqPrivate;

// A publish-subscribe request of the older API (XEP-0060, "http://jabber.org/protocol/pubsub"):
// one "pubsub" element holding one query element with a target JID, a node, and either items or
// a subscription id. Kept for applications written against that API.
class KORVICORE_EXPORT KorviPubSubIq : public KorviIq
{
public:
    // The query element; the value indexes the fixed list of element names.
    enum QueryType : int {
        AffiliationsQuery,
        DefaultQuery,
        ItemsQuery,
        PublishQuery,
        RetractQuery,
        SubscribeQuery,
        SubscriptionQuery,
        SubscriptionsQuery,
        UnsubscribeQuery,
    };

    // A "get" IQ with an items query.
    KorviPubSubIq();
    KorviPubSubIq(const KorviPubSubIq &);
    KorviPubSubIq(KorviPubSubIq &&) noexcept;
    ~KorviPubSubIq() override;
    KorviPubSubIq &operator=(const KorviPubSubIq &);
    KorviPubSubIq &operator=(KorviPubSubIq &&) noexcept;

    QueryType queryType() const;
    void setQueryType(QueryType type);

    // The "jid" attribute of the query element.
    QString queryJid() const;
    void setQueryJid(const QString &jid);

    // The "node" attribute of the query element.
    QString queryNode() const;
    void setQueryNode(const QString &node);

    // The items of items, publish and retract queries.
    QList<KorviPubSubItem> items() const;
    void setItems(const QList<KorviPubSubItem> &items);

    // The "subid" attribute of a subscription query.
    QString subscriptionId() const;
    void setSubscriptionId(const QString &id);

    // True when the first child named "pubsub" (in any namespace) is in
    // "http://jabber.org/protocol/pubsub"; the owner namespace does not count.
    static bool isPubSubIq(const QDomElement &element);

    // Reads the query. An unknown query element keeps the current query type, and items are
    // appended to the current list.
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviPubSubIqPrivate> d;
};
