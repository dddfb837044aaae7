// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipubsubiq.h"

#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

// Translates between one "pubsub" element with a single query child and the fields of a shared
// private object. The query's tag selects the query type, and the type then decides whether items
// or the subscription attributes are read; writing applies the same table and the same tests in
// the other direction. Parsing adds to what the object already holds, so a fresh object should be
// used for each element.
template<> struct Korvi::Private::EnumTable<KorviPubSubIq::QueryType>
{
    static constexpr auto rows = enumRows<KorviPubSubIq::QueryType>({
        {KorviPubSubIq::AffiliationsQuery, u"affiliations"},
        {KorviPubSubIq::DefaultQuery, u"default"},
        {KorviPubSubIq::ItemsQuery, u"items"},
        {KorviPubSubIq::PublishQuery, u"publish"},
        {KorviPubSubIq::RetractQuery, u"retract"},
        {KorviPubSubIq::SubscribeQuery, u"subscribe"},
        {KorviPubSubIq::SubscriptionQuery, u"subscription"},
        {KorviPubSubIq::SubscriptionsQuery, u"subscriptions"},
        {KorviPubSubIq::UnsubscribeQuery, u"unsubscribe"},
    });
};

namespace {

constexpr QStringView pubSubNs = u"http://jabber.org/protocol/pubsub";

// Used by both parsing and writing, so the two agree on which query types have "item" children.
// Items set on an object of another type stay in it and do not reach the XML.
bool carriesItems(KorviPubSubIq::QueryType type)
{
    return type == KorviPubSubIq::ItemsQuery || type == KorviPubSubIq::PublishQuery
        || type == KorviPubSubIq::RetractQuery;
}

} // namespace

class KorviPubSubIqPrivate : public QSharedData
{
public:
    KorviPubSubIq::QueryType queryType = KorviPubSubIq::ItemsQuery;
    QString queryJid;
    QString queryNode;
    QList<KorviPubSubItem> items;
    QString subscriptionId;
    // The "subscription" attribute of a subscription query, kept for writing it back.
    QString subscriptionType;
};

KorviPubSubIq::KorviPubSubIq()
    : KorviIq(KorviIq::Get)
    , d(new KorviPubSubIqPrivate)
{ }

// Copies share the private object until a setter on one of them detaches it. The special members
// are defaulted here because QSharedDataPointer needs the complete private class to copy or delete
// it.
KorviPubSubIq::KorviPubSubIq(const KorviPubSubIq &) = default;
KorviPubSubIq::KorviPubSubIq(KorviPubSubIq &&) noexcept = default;
KorviPubSubIq::~KorviPubSubIq() = default;
KorviPubSubIq &KorviPubSubIq::operator=(const KorviPubSubIq &) = default;
KorviPubSubIq &KorviPubSubIq::operator=(KorviPubSubIq &&) noexcept = default;

KorviPubSubIq::QueryType KorviPubSubIq::queryType() const
{
    return d->queryType;
}

// Changes the query element alone. The IQ type is separate and stays Get after construction until
// it is set as well.
void KorviPubSubIq::setQueryType(QueryType type)
{
    d->queryType = type;
}

QString KorviPubSubIq::queryJid() const
{
    return d->queryJid;
}

void KorviPubSubIq::setQueryJid(const QString &jid)
{
    d->queryJid = jid;
}

QString KorviPubSubIq::queryNode() const
{
    return d->queryNode;
}

void KorviPubSubIq::setQueryNode(const QString &node)
{
    d->queryNode = node;
}

QList<KorviPubSubItem> KorviPubSubIq::items() const
{
    return d->items;
}

void KorviPubSubIq::setItems(const QList<KorviPubSubItem> &items)
{
    d->items = items;
}

QString KorviPubSubIq::subscriptionId() const
{
    return d->subscriptionId;
}

void KorviPubSubIq::setSubscriptionId(const QString &id)
{
    d->subscriptionId = id;
}

bool KorviPubSubIq::isPubSubIq(const QDomElement &element)
{
    const auto pubSub = Korvi::Private::firstChildElement(element, u"pubsub");
    return !pubSub.isNull() && pubSub.namespaceURI() == pubSubNs;
}

void KorviPubSubIq::parseElementFromChild(const QDomElement &element)
{
    using namespace Korvi::Private;

    const auto query = firstChildElement(firstChildElement(element, u"pubsub"));
    // An unknown tag leaves the earlier type in force, and that type steers the branches below. On
    // a default-constructed object, a query element of unknown name is therefore treated as an
    // items query and its "item" children are read.
    if (const auto type = enumFromString<QueryType>(query.tagName())) {
        d->queryType = *type;
    }
    d->queryJid = query.attribute(u"jid"_s);
    d->queryNode = query.attribute(u"node"_s);

    if (carriesItems(d->queryType)) {
        for (auto itemElement = firstChildElement(query, u"item"); !itemElement.isNull();
             itemElement = nextSiblingElement(itemElement, u"item")) {
            KorviPubSubItem item;
            item.parse(itemElement);
            // Appends without clearing: parsing an element with two items twice into the same
            // object leaves four.
            d->items.append(std::move(item));
        }
    } else if (d->queryType == SubscriptionQuery) {
        d->subscriptionId = query.attribute(u"subid"_s);
        d->subscriptionType = query.attribute(u"subscription"_s);
    }
}

void KorviPubSubIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;

    // Subscription queries carry no items, so at most one of the conditions below holds. That
    // matters for the order: QXmlStreamWriter takes attributes only right after a start element,
    // so "subid" could not follow a written item.
    const bool subscription = d->queryType == SubscriptionQuery;
    XmlWriter(writer).write(Element {
        u"pubsub",
        pubSubNs,
        Element {
            enumToString(d->queryType),
            {},
            OptionalAttribute {u"jid", d->queryJid},
            OptionalAttribute {u"node", d->queryNode},
            OptionalContent {carriesItems(d->queryType), d->items},
            OptionalContent {subscription, OptionalAttribute {u"subid", d->subscriptionId}},
            OptionalContent {subscription,
                             OptionalAttribute {u"subscription", d->subscriptionType}},
        },
    });
}
