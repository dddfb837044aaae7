// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataform.h"
#include "korviiq.h"
#include "korvipubsubaffiliation.h"
#include "korvipubsubbaseitem.h"
#include "korvipubsubsubscription.h"
#include "korviresultset.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <cstdint>
#include <optional>

namespace Korvi::Private {

class PubSubIqBasePrivate;

// The IQ of every publish-subscribe request and result (XEP-0060): one "pubsub" element in
// "http://jabber.org/protocol/pubsub" or "http://jabber.org/protocol/pubsub#owner" holding one
// query element, then, by query, a data form in a wrapper element and a result-set element.
// Everything but the items lives here; PubSubIq<T> adds the items of one item class.
//
// Unlike KorviIq, the IQ neither keeps nor writes children it does not understand.
class KORVICORE_EXPORT PubSubIqBase : public KorviIq
{
public:
    // The query element. Affiliations, Default and Subscriptions exist in both namespaces; the
    // owner variants are the ones in "http://jabber.org/protocol/pubsub#owner".
    enum class QueryType : std::uint8_t {
        Affiliations,
        OwnerAffiliations,
        Configure,
        Create,
        Default,
        OwnerDefault,
        Delete,
        Items,
        Options,
        Publish,
        Purge,
        Retract,
        Subscribe,
        Subscription,
        Subscriptions,
        OwnerSubscriptions,
        Unsubscribe,
    };

    // A "get" IQ with an items query.
    PubSubIqBase();
    PubSubIqBase(const PubSubIqBase &);
    PubSubIqBase(PubSubIqBase &&) noexcept;
    ~PubSubIqBase() override;
    PubSubIqBase &operator=(const PubSubIqBase &);
    PubSubIqBase &operator=(PubSubIqBase &&) noexcept;

    QueryType queryType() const;
    void setQueryType(QueryType type);

    // "jid" of the query element.
    QString queryJid() const;
    void setQueryJid(const QString &jid);

    // "node" of the query element.
    QString queryNode() const;
    void setQueryNode(const QString &node);

    // "subid" of items, options and unsubscribe queries.
    QString subscriptionId() const;
    void setSubscriptionId(const QString &subscriptionId);

    // The entries of subscription lists.
    QList<KorviPubSubSubscription> subscriptions() const;
    void setSubscriptions(const QList<KorviPubSubSubscription> &subscriptions);

    // The single subscription of a subscription query: the first entry of subscriptions().
    // Setting it makes the list exactly that entry, or empties it.
    std::optional<KorviPubSubSubscription> subscription() const;
    void setSubscription(const std::optional<KorviPubSubSubscription> &subscription);

    // The entries of affiliation lists.
    QList<KorviPubSubAffiliation> affiliations() const;
    void setAffiliations(const QList<KorviPubSubAffiliation> &affiliations);

    // "max_items" of an items request. Zero is stored as unset.
    std::optional<quint32> maxItems() const;
    void setMaxItems(std::optional<quint32> maxItems);

    // "notify" of a retract request; only true is written.
    bool retractNotify() const;
    void setRetractNotify(bool retractNotify);

    // The one data form of the request or result: node configuration, publish options,
    // subscribe options or a default configuration. Its type is set when it is written: result
    // in a result IQ, submit otherwise (a cancel form stays one inside a query element).
    std::optional<KorviDataForm> dataForm() const;
    void setDataForm(const std::optional<KorviDataForm> &dataForm);

    // The result-set element that comes with, or goes with, an items query.
    std::optional<KorviResultSetReply> itemsContinuation() const;
    void setItemsContinuation(const std::optional<KorviResultSetReply> &itemsContinuation);

    // The query type of a query element: its tag name, with the owner variant for elements in
    // the owner namespace. Nothing for a tag of no query.
    static std::optional<QueryType> queryTypeFromDomElement(const QDomElement &element);
    // True for the queries of the owner namespace; false for every value outside the enum.
    static bool queryTypeIsOwnerIq(QueryType type);

    // True when the IQ's first child is "pubsub" in either namespace holding a query that meets
    // the rule of its type; items must all pass `isItemValid`.
    static bool isPubSubIq(const QDomElement &iq, bool (*isItemValid)(const QDomElement &));
    // The same with an item check that accepts every item.
    static bool isPubSubIq(const QDomElement &iq);

    // Reads the "pubsub" child (any namespace) of the "iq" element. An unknown query changes
    // nothing; lists are appended to; fields the query does not carry keep their values.
    void parseElementFromChild(const QDomElement &iq) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

protected:
    // Reads the items of the query element (items, publish and retract queries).
    virtual void parseItems(const QDomElement &queryElement) = 0;
    // Writes the items into the open query element.
    virtual void serializeItems(QXmlStreamWriter *writer) const = 0;

private:
    QSharedDataPointer<PubSubIqBasePrivate> d;
};

// A publish-subscribe IQ carrying items of the item class T (KorviPubSubBaseItem or a subclass
// of it).
template<typename T = KorviPubSubBaseItem> class PubSubIq : public PubSubIqBase
{
public:
    QList<T> items() const { return m_items; }
    void setItems(const QList<T> &items) { m_items = items; }

protected:
    // Every "item" child (any namespace), read by T::parse() without an item check.
    void parseItems(const QDomElement &queryElement) override
    {
        m_items.append(parsePubSubItems<T>(queryElement));
    }
    void serializeItems(QXmlStreamWriter *writer) const override
    {
        serializePubSubItems(m_items, writer);
    }

private:
    QList<T> m_items;
};

} // namespace Korvi::Private
