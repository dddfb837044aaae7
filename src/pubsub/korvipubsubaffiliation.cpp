// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipubsubaffiliation.h"

#include "korvienums_p.h"
#include "korvipubsub_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Maps affiliations to their XML strings and reads, checks and writes the "affiliation" element.
// isAffiliation() is the strict check and parse() the lenient reader, so callers that must tell a
// bad element from a real "none" run isAffiliation() first. The values live in a shared private
// object that is detached on the first write.
template<> struct Korvi::Private::EnumTable<KorviPubSubAffiliation::Affiliation>
{
    using A = KorviPubSubAffiliation::Affiliation;
    // A new enumerator needs a row here, or isAffiliation() rejects its string and parse() reads
    // it as None.
    static constexpr auto rows = enumRows<A>({
        {A::None, u"none"},
        {A::Member, u"member"},
        {A::Outcast, u"outcast"},
        {A::Owner, u"owner"},
        {A::Publisher, u"publisher"},
        {A::PublishOnly, u"publish-only"},
    });
};

// The type has no default initializer, so whoever creates this object must supply one, as the
// constructor does.
class KorviPubSubAffiliationPrivate : public QSharedData
{
public:
    KorviPubSubAffiliation::Affiliation type;
    QString node;
    QString jid;
};

// The leading {} initializes the QSharedData base and the rest follow in declaration order. Since
// node and jid are both strings, reordering those fields would swap them without a compile error.
KorviPubSubAffiliation::KorviPubSubAffiliation(Affiliation type, const QString &node,
                                               const QString &jid)
    : d(new KorviPubSubAffiliationPrivate {{}, type, node, jid})
{ }

KorviPubSubAffiliation::KorviPubSubAffiliation(const KorviPubSubAffiliation &) = default;
KorviPubSubAffiliation::KorviPubSubAffiliation(KorviPubSubAffiliation &&) noexcept = default;
KorviPubSubAffiliation::~KorviPubSubAffiliation() = default;
KorviPubSubAffiliation &KorviPubSubAffiliation::operator=(const KorviPubSubAffiliation &) = default;
KorviPubSubAffiliation &
KorviPubSubAffiliation::operator=(KorviPubSubAffiliation &&) noexcept = default;

KorviPubSubAffiliation::Affiliation KorviPubSubAffiliation::type() const
{
    return d->type;
}

void KorviPubSubAffiliation::setType(Affiliation type)
{
    d->type = type;
}

QString KorviPubSubAffiliation::node() const
{
    return d->node;
}

void KorviPubSubAffiliation::setNode(const QString &node)
{
    d->node = node;
}

QString KorviPubSubAffiliation::jid() const
{
    return d->jid;
}

void KorviPubSubAffiliation::setJid(const QString &jid)
{
    d->jid = jid;
}

bool KorviPubSubAffiliation::isAffiliation(const QDomElement &element)
{
    if (element.tagName() != u"affiliation"
        || !enumFromString<Affiliation>(element.attribute(u"affiliation"_s))
        || !element.hasAttribute(u"affiliation"_s)) {
        return false;
    }
    // The namespace decides which attribute is required. An entry with affiliation "owner" and a
    // "node" but no "jid" passes in the plain namespace and fails in the owner one.
    const auto ns = element.namespaceURI();
    if (ns == PubSubNamespace) {
        return element.hasAttribute(u"node"_s);
    }
    if (ns == PubSubOwnerNamespace) {
        return element.hasAttribute(u"jid"_s);
    }
    return false;
}

void KorviPubSubAffiliation::parse(const QDomElement &element)
{
    d->type = enumFromString<Affiliation>(element.attribute(u"affiliation"_s))
                  .value_or(Affiliation::None);
    // Both are read whatever the namespace. An absent attribute gives an empty string, so an
    // object that is parsed into again keeps no old node or JID.
    d->node = element.attribute(u"node"_s);
    d->jid = element.attribute(u"jid"_s);
}

void KorviPubSubAffiliation::toXml(QXmlStreamWriter *writer) const
{
    // The affiliation is a plain attribute, not an optional one, so None is written out as "none".
    XmlWriter(writer).write(Element {u"affiliation",
                                     {},
                                     Attribute {u"affiliation", d->type},
                                     OptionalAttribute {u"node", d->node},
                                     OptionalAttribute {u"jid", d->jid}});
}
