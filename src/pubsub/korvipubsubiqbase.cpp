// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipubsubiqbase.h"

#include "korvidataform_p.h"
#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korvipubsub_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

using QueryType = PubSubIqBase::QueryType;

// Reads, checks and writes the "pubsub" element of an IQ with one query inside it. The query's tag
// and namespace give a query type, and that type selects which attributes, lists, data form and
// result set are read into the shared private data and later written back; the items themselves go
// through parseItems and serializeItems. Bit sets over the query types group those that are
// treated alike. isPubSubIq() makes checks that parsing does not repeat, so it should be called
// first, and parsing should start from a fresh object because some lists are appended to.
template<> struct Korvi::Private::EnumTable<QueryType>
{
    // Tags are looked up from the top, so a plain query comes before its owner variant.
    static constexpr auto rows = enumRows<QueryType>({
        {QueryType::Affiliations, u"affiliations"},
        {QueryType::OwnerAffiliations, u"affiliations"},
        {QueryType::Configure, u"configure"},
        {QueryType::Create, u"create"},
        {QueryType::Default, u"default"},
        {QueryType::OwnerDefault, u"default"},
        {QueryType::Delete, u"delete"},
        {QueryType::Items, u"items"},
        {QueryType::Options, u"options"},
        {QueryType::Publish, u"publish"},
        {QueryType::Purge, u"purge"},
        {QueryType::Retract, u"retract"},
        {QueryType::Subscribe, u"subscribe"},
        {QueryType::Subscription, u"subscription"},
        {QueryType::Subscriptions, u"subscriptions"},
        {QueryType::OwnerSubscriptions, u"subscriptions"},
        {QueryType::Unsubscribe, u"unsubscribe"},
    });
};

namespace {

// The type's value must be below 32, as a wider shift of a quint32 is undefined.
constexpr quint32 bit(QueryType type)
{
    return quint32(1) << quint32(type);
}

// The queries written in the owner namespace. Create is not among them, although its form is
// wrapped in a "configure" element.
constexpr quint32 OwnerQueries = bit(QueryType::OwnerAffiliations) | bit(QueryType::Configure)
    | bit(QueryType::OwnerDefault) | bit(QueryType::Delete) | bit(QueryType::Purge)
    | bit(QueryType::OwnerSubscriptions);
// Ties the set to the enumerator values: 0x8466 has bits 1, 2, 5, 6, 10 and 15 set, so a
// reordering that moves an owner query out of these positions stops the build.
static_assert(OwnerQueries == 0x8466);

// Consulted for writing only; the parser names the same three types in its switch, so a new item
// query has to be added in both places.
constexpr quint32 ItemQueries
    = bit(QueryType::Items) | bit(QueryType::Publish) | bit(QueryType::Retract);
// Queries whose data form is a child of the query element itself. None of them has a wrapper in
// formWrapper(), so a form is written at most once.
constexpr quint32 FormInQuery = bit(QueryType::Configure) | bit(QueryType::Default)
    | bit(QueryType::OwnerDefault) | bit(QueryType::Options);
constexpr quint32 SubscriptionIdQueries
    = bit(QueryType::Items) | bit(QueryType::Options) | bit(QueryType::Unsubscribe);

bool is(quint32 set, QueryType type)
{
    return (set & bit(type)) != 0;
}

// The element that wraps the data form after the query element, for the queries that have one.
QStringView formWrapper(QueryType type)
{
    // The empty default means that no wrapper is written. The parser looks for the same three
    // names next to the query element, so a name changed here must change there too.
    switch (type) {
    case QueryType::Subscribe:
        return u"options";
    case QueryType::Create:
        return u"configure";
    case QueryType::Publish:
        return u"publish-options";
    default:
        return {};
    }
}

// Stops at the first item that fails. A query without items passes, as in a request for the items
// of a node.
bool allItemsPass(const QDomElement &query, bool (*isItemValid)(const QDomElement &))
{
    for (auto item = firstPubSubItemElement(query); !item.isNull();
         item = nextPubSubItemElement(item)) {
        if (!isItemValid(item)) {
            return false;
        }
    }
    return true;
}

// Lets the one-argument isPubSubIq() run the same checks as the other overload, with no condition
// on the items.
bool acceptAnyItem(const QDomElement &)
{
    return true;
}

} // namespace

class Korvi::Private::PubSubIqBasePrivate : public QSharedData
{
public:
    QueryType queryType = QueryType::Items;
    bool retractNotify = false;
    // Zero stands for "no limit given"; the accessors turn it into an empty optional and back.
    quint32 maxItems = 0;
    QString queryJid;
    QString queryNode;
    QString subscriptionId;
    // Also holds the single subscription of a Subscription query, as its first entry.
    QList<KorviPubSubSubscription> subscriptions;
    QList<KorviPubSubAffiliation> affiliations;
    std::optional<KorviDataForm> dataForm;
    std::optional<KorviResultSetReply> itemsContinuation;
};

PubSubIqBase::PubSubIqBase()
    : KorviIq(KorviIq::Get)
    , d(new PubSubIqBasePrivate)
{ }

PubSubIqBase::PubSubIqBase(const PubSubIqBase &) = default;
// Moving leaves the source without private data, so its accessors must not be used until it has
// been assigned a new value.
PubSubIqBase::PubSubIqBase(PubSubIqBase &&) noexcept = default;
PubSubIqBase::~PubSubIqBase() = default;
PubSubIqBase &PubSubIqBase::operator=(const PubSubIqBase &) = default;
PubSubIqBase &PubSubIqBase::operator=(PubSubIqBase &&) noexcept = default;

QueryType PubSubIqBase::queryType() const
{
    return d->queryType;
}

void PubSubIqBase::setQueryType(QueryType type)
{
    d->queryType = type;
}

QString PubSubIqBase::queryJid() const
{
    return d->queryJid;
}

void PubSubIqBase::setQueryJid(const QString &jid)
{
    d->queryJid = jid;
}

QString PubSubIqBase::queryNode() const
{
    return d->queryNode;
}

void PubSubIqBase::setQueryNode(const QString &node)
{
    d->queryNode = node;
}

QString PubSubIqBase::subscriptionId() const
{
    return d->subscriptionId;
}

void PubSubIqBase::setSubscriptionId(const QString &subscriptionId)
{
    d->subscriptionId = subscriptionId;
}

QList<KorviPubSubSubscription> PubSubIqBase::subscriptions() const
{
    return d->subscriptions;
}

void PubSubIqBase::setSubscriptions(const QList<KorviPubSubSubscription> &subscriptions)
{
    d->subscriptions = subscriptions;
}

// A view of the first list entry; further subscriptions are ignored.
std::optional<KorviPubSubSubscription> PubSubIqBase::subscription() const
{
    if (d->subscriptions.isEmpty()) {
        return std::nullopt;
    }
    return d->subscriptions.constFirst();
}

// Replaces the whole list, so subscriptions set earlier through setSubscriptions() are lost; an
// empty optional leaves the list empty.
void PubSubIqBase::setSubscription(const std::optional<KorviPubSubSubscription> &subscription)
{
    d->subscriptions.clear();
    if (subscription) {
        d->subscriptions.append(*subscription);
    }
}

QList<KorviPubSubAffiliation> PubSubIqBase::affiliations() const
{
    return d->affiliations;
}

void PubSubIqBase::setAffiliations(const QList<KorviPubSubAffiliation> &affiliations)
{
    d->affiliations = affiliations;
}

std::optional<quint32> PubSubIqBase::maxItems() const
{
    if (d->maxItems == 0) {
        return std::nullopt;
    }
    return d->maxItems;
}

// A limit of 0 is stored like no limit: maxItems() then returns nothing and no "max_items" is
// written.
void PubSubIqBase::setMaxItems(std::optional<quint32> maxItems)
{
    d->maxItems = maxItems.value_or(0);
}

bool PubSubIqBase::retractNotify() const
{
    return d->retractNotify;
}

void PubSubIqBase::setRetractNotify(bool retractNotify)
{
    d->retractNotify = retractNotify;
}

std::optional<KorviDataForm> PubSubIqBase::dataForm() const
{
    return d->dataForm;
}

void PubSubIqBase::setDataForm(const std::optional<KorviDataForm> &dataForm)
{
    d->dataForm = dataForm;
}

std::optional<KorviResultSetReply> PubSubIqBase::itemsContinuation() const
{
    return d->itemsContinuation;
}

void PubSubIqBase::setItemsContinuation(const std::optional<KorviResultSetReply> &itemsContinuation)
{
    d->itemsContinuation = itemsContinuation;
}

// The table lookup knows tags only and yields the plain type, which the owner namespace then turns
// into its owner variant: "affiliations" becomes OwnerAffiliations there. Tags with a single type,
// such as "delete", return the same type in either namespace, so callers that care must check the
// namespace themselves.
std::optional<QueryType> PubSubIqBase::queryTypeFromDomElement(const QDomElement &element)
{
    auto type = enumFromString<QueryType>(element.tagName());
    if (type && element.namespaceURI() == PubSubOwnerNamespace) {
        switch (*type) {
        case QueryType::Affiliations:
            return QueryType::OwnerAffiliations;
        case QueryType::Default:
            return QueryType::OwnerDefault;
        case QueryType::Subscriptions:
            return QueryType::OwnerSubscriptions;
        default:
            break;
        }
    }
    return type;
}

bool PubSubIqBase::queryTypeIsOwnerIq(QueryType type)
{
    const auto value = quint32(type);
    // The range test comes first because shifting by 32 or more is undefined. A value of 2 tests
    // 0x8466 against 0x4 and gives true; 7 tests it against 0x80 and gives false.
    return value < 32 && (OwnerQueries & (quint32(1) << value)) != 0;
}

bool PubSubIqBase::isPubSubIq(const QDomElement &iq)
{
    return isPubSubIq(iq, acceptAnyItem);
}

bool PubSubIqBase::isPubSubIq(const QDomElement &iq, bool (*isItemValid)(const QDomElement &))
{
    // The very first child element has to be "pubsub"; another element in front of it makes the
    // check fail.
    const auto pubSub = firstChildElement(iq);
    const auto ns = pubSub.namespaceURI();
    if (pubSub.tagName() != u"pubsub" || (ns != PubSubNamespace && ns != PubSubOwnerNamespace)) {
        return false;
    }
    const bool owner = ns == PubSubOwnerNamespace;
    const auto query = firstChildElement(pubSub);
    const auto type = queryTypeFromDomElement(query);
    if (!type) {
        return false;
    }
    const bool hasNode = query.hasAttribute(u"node"_s);
    switch (*type) {
    case QueryType::Affiliations:
    case QueryType::Create:
    case QueryType::Default:
    case QueryType::OwnerDefault:
    case QueryType::Subscriptions:
        return true;
    case QueryType::OwnerAffiliations:
    case QueryType::OwnerSubscriptions:
        // No owner test is needed, since these types arise only from a query element in the owner
        // namespace.
        return hasNode;
    case QueryType::Configure:
        return owner;
    case QueryType::Delete:
    case QueryType::Purge:
        // The tag alone leads to these types, so the owner namespace has to be required here
        // explicitly.
        return hasNode && owner;
    case QueryType::Items:
    case QueryType::Publish:
    case QueryType::Retract:
        return hasNode && allItemsPass(query, isItemValid);
    case QueryType::Options:
    case QueryType::Subscribe:
    case QueryType::Unsubscribe:
        return query.hasAttribute(u"jid"_s);
    case QueryType::Subscription:
        return KorviPubSubSubscription::isSubscription(query);
    }
    return false;
}

void PubSubIqBase::parseElementFromChild(const QDomElement &iq)
{
    const auto pubSub = firstChildElement(iq, u"pubsub");
    const auto query = firstChildElement(pubSub);
    const auto type = queryTypeFromDomElement(query);
    if (!type) {
        // An unknown or absent query element leaves the object as it was.
        return;
    }
    // Dereferencing the non-const pointer detaches once, so everything stored through this
    // reference stays out of other copies of the IQ.
    auto &p = *d;
    p.queryType = *type;

    // Here the query element is itself the subscription, so its attributes go into the
    // subscription object, and queryJid and queryNode keep their earlier values.
    if (*type == QueryType::Subscription) {
        KorviPubSubSubscription subscription;
        subscription.parse(query);
        p.subscriptions = {subscription};
        p.dataForm = parseDataFormChild(firstChildElement(pubSub, u"options"));
        return;
    }

    p.queryJid = query.attribute(u"jid"_s);
    p.queryNode = query.attribute(u"node"_s);
    if (*type == QueryType::Retract) {
        // A missing or unreadable "notify" counts as false.
        p.retractNotify = parseBoolean(query.attribute(u"notify"_s)).value_or(false);
    }
    if (is(SubscriptionIdQueries, *type)) {
        p.subscriptionId = query.attribute(u"subid"_s);
    }

    switch (*type) {
    case QueryType::Affiliations:
    case QueryType::OwnerAffiliations:
        for (auto child = firstChildElement(query, u"affiliation"); !child.isNull();
             child = nextSiblingElement(child, u"affiliation")) {
            // Invalid entries are skipped without failing the parse, so the list can be shorter
            // than the number of children.
            if (KorviPubSubAffiliation::isAffiliation(child)) {
                KorviPubSubAffiliation affiliation;
                affiliation.parse(child);
                p.affiliations.append(std::move(affiliation));
            }
        }
        break;
    case QueryType::Configure:
    case QueryType::Default:
    case QueryType::OwnerDefault:
    case QueryType::Options:
        p.dataForm = parseDataFormChild(query);
        break;
    case QueryType::Create:
        p.dataForm = parseDataFormChild(firstChildElement(pubSub, u"configure"));
        break;
    case QueryType::Items:
        // The result set stands beside the query element, not inside it. When there is none, the
        // continuation of an earlier parse is cleared.
        if (const auto set = firstChildElement(pubSub, u"set", u"http://jabber.org/protocol/rsm");
            !set.isNull()) {
            KorviResultSetReply reply;
            reply.parse(set);
            p.itemsContinuation = reply;
        } else {
            p.itemsContinuation.reset();
        }
        parseItems(query);
        // Text that is not a quint32 becomes 0, which reads back as no limit: "10" gives 10, "abc"
        // gives nothing.
        p.maxItems = parseInt<quint32>(query.attribute(u"max_items"_s)).value_or(0);
        break;
    case QueryType::Publish:
        parseItems(query);
        p.dataForm = parseDataFormChild(firstChildElement(pubSub, u"publish-options"));
        break;
    case QueryType::Retract:
        parseItems(query);
        break;
    case QueryType::Subscribe:
        p.dataForm = parseDataFormChild(firstChildElement(pubSub, u"options"));
        break;
    case QueryType::Subscriptions:
    case QueryType::OwnerSubscriptions:
        // Goes through children of any name and leaves the choice to isSubscription().
        for (auto child = firstChildElement(query); !child.isNull();
             child = nextSiblingElement(child)) {
            if (KorviPubSubSubscription::isSubscription(child)) {
                KorviPubSubSubscription subscription;
                subscription.parse(child);
                p.subscriptions.append(std::move(subscription));
            }
        }
        break;
    // Nothing is left to read for these: the attributes were taken above, and Subscription has
    // already returned. Naming them instead of using a default lets the compiler warn about an
    // unhandled new type.
    case QueryType::Delete:
    case QueryType::Purge:
    case QueryType::Unsubscribe:
    case QueryType::Subscription:
        break;
    }
}

void PubSubIqBase::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    const auto &p = *d;
    const bool result = type() == KorviIq::Result;

    if (p.queryType == QueryType::Subscription) {
        w.writeStartElement(u"pubsub", PubSubNamespace);
        // With an empty list, value(0) supplies a default-constructed subscription, so this
        // neither fails nor reads out of range.
        p.subscriptions.value(0).toXml(writer);
        w.writeEndElement();
        return;
    }

    w.writeStartElement(u"pubsub",
                        queryTypeIsOwnerIq(p.queryType) ? PubSubOwnerNamespace : PubSubNamespace);
    // A plain query and its owner variant share one tag; the namespace of the enclosing "pubsub"
    // tells them apart.
    w.writeStartElement(enumToString(p.queryType));
    // A limit stored on an object of another query type is kept but not written.
    const auto limit = p.queryType == QueryType::Items ? maxItems() : std::nullopt;
    w.write(OptionalAttribute {u"jid", p.queryJid}, OptionalAttribute {u"node", p.queryNode});
    if (p.queryType == QueryType::Retract && p.retractNotify) {
        w.writeAttribute(u"notify", u"true");
    }
    if (is(SubscriptionIdQueries, p.queryType)) {
        w.write(OptionalAttribute {u"subid", p.subscriptionId});
    }
    // The last attribute of the query element. All attributes must be written before the content
    // below, because QXmlStreamWriter accepts none once a child has started.
    w.write(OptionalAttribute {u"max_items", limit});

    if (p.queryType == QueryType::Affiliations || p.queryType == QueryType::OwnerAffiliations) {
        w.write(p.affiliations);
    } else if (is(FormInQuery, p.queryType) && p.dataForm) {
        // Works on a copy, so the stored form keeps its own type.
        auto form = *p.dataForm;
        if (result) {
            form.setType(KorviDataForm::Result);
        } else if (form.type() != KorviDataForm::Cancel) {
            form.setType(KorviDataForm::Submit);
        }
        form.toXml(writer);
    } else if (is(ItemQueries, p.queryType)) {
        serializeItems(writer);
    } else if (p.queryType == QueryType::Subscriptions
               || p.queryType == QueryType::OwnerSubscriptions) {
        w.write(p.subscriptions);
    }
    // Closes the query element first, which makes the wrapper and the result set below its
    // siblings, where the parser looks for them.
    w.writeEndElement();

    if (const auto wrapper = formWrapper(p.queryType); !wrapper.isEmpty() && p.dataForm) {
        auto form = *p.dataForm;
        // Unlike the forms inside a query, a wrapped form has just two outcomes, Result or Submit,
        // whatever type was stored.
        form.setType(result ? KorviDataForm::Result : KorviDataForm::Submit);
        w.writeStartElement(wrapper);
        form.toXml(writer);
        w.writeEndElement();
    }
    if (p.queryType == QueryType::Items && p.itemsContinuation) {
        p.itemsContinuation->toXml(writer);
    }
    w.writeEndElement();
}
