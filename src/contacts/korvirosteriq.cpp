// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvirosteriq.h"

#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korviiqrecognisers_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Reads and writes roster stanzas. Both directions run top down: the IQ handles the query with its
// version and annotation, then each item handles its own attributes, groups and channel. IQ and
// item keep their fields in implicitly shared data, so copies are cheap and a setter detaches
// before it writes. The enum table translates the subscription type between value and wire text.
constexpr QStringView ns_roster = u"jabber:iq:roster";
constexpr QStringView ns_mix_roster = u"urn:xmpp:mix:roster:0";

} // namespace

// The rows serve both directions, and the empty text lets a missing attribute parse to NotSet. The
// specialization has to stand before the first use of the conversion functions for this type.
template<> struct Korvi::Private::EnumTable<KorviRosterIq::Item::SubscriptionType>
{
    using Type = KorviRosterIq::Item::SubscriptionType;
    static constexpr auto rows = enumRows<Type>({
        {Type::None, u"none"},
        {Type::From, u"from"},
        {Type::To, u"to"},
        {Type::Both, u"both"},
        {Type::Remove, u"remove"},
        {Type::NotSet, u""},
    });
};

class KorviRosterIq::ItemPrivate : public QSharedData
{
public:
    QString bareJid;
    // An item built locally starts without a subscription, so a roster set made from it carries no
    // such attribute.
    KorviRosterIq::Item::SubscriptionType subscriptionType = KorviRosterIq::Item::NotSet;
    QString name;
    QString subscriptionStatus;
    QSet<QString> groups;
    bool approved = false;
    bool isMixChannel = false;
    QString mixParticipantId;
};

KorviRosterIq::Item::Item()
    : d(new ItemPrivate)
{ }

// Defaulted here and not in the header, where ItemPrivate is still incomplete and the shared
// pointer could not copy or delete it.
KorviRosterIq::Item::Item(const Item &) = default;
// A moved-from item has no data behind it; only assign to it or destroy it.
KorviRosterIq::Item::Item(Item &&) noexcept = default;
KorviRosterIq::Item::~Item() = default;
KorviRosterIq::Item &KorviRosterIq::Item::operator=(const Item &) = default;
KorviRosterIq::Item &KorviRosterIq::Item::operator=(Item &&) noexcept = default;

QString KorviRosterIq::Item::bareJid() const
{
    return d->bareJid;
}

void KorviRosterIq::Item::setBareJid(const QString &bareJid)
{
    d->bareJid = bareJid;
}

QString KorviRosterIq::Item::name() const
{
    return d->name;
}

void KorviRosterIq::Item::setName(const QString &name)
{
    d->name = name;
}

QSet<QString> KorviRosterIq::Item::groups() const
{
    return d->groups;
}

void KorviRosterIq::Item::setGroups(const QSet<QString> &groups)
{
    d->groups = groups;
}

KorviRosterIq::Item::SubscriptionType KorviRosterIq::Item::subscriptionType() const
{
    return d->subscriptionType;
}

void KorviRosterIq::Item::setSubscriptionType(SubscriptionType type)
{
    d->subscriptionType = type;
}

QString KorviRosterIq::Item::subscriptionStatus() const
{
    return d->subscriptionStatus;
}

void KorviRosterIq::Item::setSubscriptionStatus(const QString &status)
{
    d->subscriptionStatus = status;
}

bool KorviRosterIq::Item::isApproved() const
{
    return d->approved;
}

void KorviRosterIq::Item::setIsApproved(bool approved)
{
    d->approved = approved;
}

bool KorviRosterIq::Item::isMixChannel() const
{
    return d->isMixChannel;
}

void KorviRosterIq::Item::setIsMixChannel(bool isMixChannel)
{
    d->isMixChannel = isMixChannel;
}

QString KorviRosterIq::Item::mixParticipantId() const
{
    return d->mixParticipantId;
}

void KorviRosterIq::Item::setMixParticipantId(const QString &participantId)
{
    // Stored even when the item is no channel, but toXml() writes it only while isMixChannel is
    // set.
    d->mixParticipantId = participantId;
}

QString KorviRosterIq::Item::getSubscriptionTypeStr() const
{
    // Without a default case a compiler can warn when an enumerator is added but not listed. Only
    // a value cast from outside the enum, such as 5, gets past the switch.
    switch (d->subscriptionType) {
    case None:
    case From:
    case To:
    case Both:
    case Remove:
    case NotSet:
        return Korvi::Private::enumToString(d->subscriptionType).toString();
    }
    // The message names the older API's function; callers may filter on it.
    qWarning("KorviRosterIq::Item::getTypeStr(): invalid type");
    return {};
}

void KorviRosterIq::Item::setSubscriptionTypeFromStr(const QString &type)
{
    // The lookup gives no value for unknown text, so an item that was Both is still Both after
    // "foo".
    if (const auto value = Korvi::Private::enumFromString<SubscriptionType>(type)) {
        d->subscriptionType = *value;
    } else {
        qWarning("KorviRosterIq::Item::setTypeFromStr(): invalid type");
    }
}

void KorviRosterIq::Item::parse(const QDomElement &element)
{
    using namespace Korvi::Private;
    d->name = element.attribute(u"name"_s);
    d->bareJid = element.attribute(u"jid"_s);
    // A missing attribute reads as an empty string and gives NotSet. Unknown text keeps the
    // previous type, which is NotSet on a fresh item.
    setSubscriptionTypeFromStr(element.attribute(u"subscription"_s));
    d->subscriptionStatus = element.attribute(u"ask"_s);
    const auto approved = element.attribute(u"approved"_s);
    // These are the two XML Schema spellings of true; other text, such as "TRUE", and a missing
    // attribute count as false.
    d->approved = approved == u"1" || approved == u"true";

    // Emptied first so that parsing into a used item does not mix in its old groups. Repeated
    // names collapse into one, and an empty group element adds an empty name.
    d->groups.clear();
    for (auto group = firstChildElement(element, u"group", ns_roster); !group.isNull();
         group = nextSiblingElement(group, u"group", ns_roster)) {
        d->groups.insert(group.text());
    }

    if (const auto channel = firstChildElement(element, u"channel", ns_mix_roster);
        !channel.isNull()) {
        // The element's presence alone marks the channel; without the attribute the participant id
        // becomes empty.
        d->isMixChannel = true;
        d->mixParticipantId = channel.attribute(u"participant-id"_s);
    }
}

void KorviRosterIq::Item::toXml(QXmlStreamWriter *writer) const
{
    toXml(writer, false);
}

void KorviRosterIq::Item::toXml(QXmlStreamWriter *writer, bool declareNamespace) const
{
    using namespace Korvi::Private;
    XmlWriter w(writer);
    // Inside a query the item inherits the query's namespace. Standing alone it would take that of
    // its surroundings, and parseRosterData() would pass over it. The groups take theirs from the
    // item in both cases.
    if (declareNamespace) {
        w.writeStartElement(u"item", ns_roster);
    } else {
        w.writeStartElement(u"item");
    }
    const auto subscription = getSubscriptionTypeStr();
    w.write(Attribute {u"jid", d->bareJid},
            OptionalAttribute {u"name", d->name},
            OptionalAttribute {u"subscription", subscription},
            OptionalAttribute {u"ask", d->subscriptionStatus},
            BoolAttribute {u"approved", d->approved, false});
    // Sorted: a set's order changes between processes and with its history, and the same item
    // must give the same bytes.
    auto groups = d->groups.values();
    // Code unit order puts capitals first: "Work" (W is U+0057) comes before "friends" (f is
    // U+0066).
    std::sort(groups.begin(), groups.end());
    for (const auto &group : std::as_const(groups)) {
        w.writeTextOrEmptyElement(u"group", group);
    }
    if (d->isMixChannel) {
        w.writeStartElement(u"channel", ns_mix_roster);
        w.write(OptionalAttribute {u"participant-id", d->mixParticipantId});
        w.writeEndElement();
    }
    w.writeEndElement();
}

class KorviRosterIqPrivate : public QSharedData
{
public:
    QList<KorviRosterIq::Item> items;
    // Has three states: unset, set but empty, and set to some text.
    std::optional<QString> version;
    bool hasQuery = false;
    bool mixAnnotate = false;
};

KorviRosterIq::KorviRosterIq()
    : d(new KorviRosterIqPrivate)
{ }

KorviRosterIq::KorviRosterIq(const KorviRosterIq &) = default;
KorviRosterIq::KorviRosterIq(KorviRosterIq &&) noexcept = default;
KorviRosterIq::~KorviRosterIq() = default;
KorviRosterIq &KorviRosterIq::operator=(const KorviRosterIq &) = default;
KorviRosterIq &KorviRosterIq::operator=(KorviRosterIq &&) noexcept = default;

void KorviRosterIq::addItem(const Item &item)
{
    // Duplicates are not checked: adding the same JID twice gives two items.
    d->items.append(item);
}

QList<KorviRosterIq::Item> KorviRosterIq::items() const
{
    return d->items;
}

void KorviRosterIq::setItems(const QList<Item> &items)
{
    d->items = items;
}

QString KorviRosterIq::version() const
{
    return d->version.value_or(QString());
}

std::optional<QString> KorviRosterIq::versionOpt() const
{
    return d->version;
}

void KorviRosterIq::setVersion(std::optional<QString> version)
{
    d->version = std::move(version);
}

bool KorviRosterIq::hasQuery() const
{
    return d->hasQuery;
}

void KorviRosterIq::setHasQuery(bool hasQuery)
{
    // Changes only what hasQuery() returns; writing the stanza does not look at it.
    d->hasQuery = hasQuery;
}

bool KorviRosterIq::mixAnnotate() const
{
    return d->mixAnnotate;
}

void KorviRosterIq::setMixAnnotate(bool mixAnnotate)
{
    d->mixAnnotate = mixAnnotate;
}

bool KorviRosterIq::isRosterIq(const QDomElement &element)
{
    // The qualification matters: inside the class the bare name would find this method and recurse
    // without end.
    return Korvi::Private::isRosterIq(element);
}

void KorviRosterIq::parseElementFromChild(const QDomElement &element)
{
    using namespace Korvi::Private;
    const auto query = firstChildElement(element, u"query");
    d->hasQuery = !query.isNull();
    // Tests for the attribute and not for its text, because an empty "ver" has to stay apart from
    // a missing one.
    if (query.hasAttribute(u"ver"_s)) {
        d->version = query.attribute(u"ver"_s);
    }
    // The query was matched by tag alone, but its items count only in the roster namespace, so
    // hasQuery can be true with an empty list.
    d->items = parseChildElements<Item>(query, u"item", ns_roster);
    d->mixAnnotate = !firstChildElement(query, u"annotate", ns_mix_roster).isNull();
}

void KorviRosterIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    XmlWriter w(writer);
    w.writeStartElement(PayloadXmlTag.tag, PayloadXmlTag.xmlns);
    // A set but empty version is written as an empty "ver", which tells the server that the client
    // supports versioning but has no stored roster yet.
    w.write(OptionalAttribute {u"ver", d->version});
    if (d->mixAnnotate) {
        w.writeEmptyElement(u"annotate", ns_mix_roster);
    }
    w.write(d->items);
    w.writeEndElement();
}
