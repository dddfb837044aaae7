// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvidiscoitems.h"

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;

// Converts disco#items answers and their items between XML and plain values. KorviDiscoItems reads
// its "item" children as KorviDiscoItem values, leaving out those without a JID, and writes its
// items in list order inside the query element.
KorviDiscoItem::KorviDiscoItem(const QString &jid, const QString &name, const QString &node)
    : m_jid(jid)
    , m_name(name)
    , m_node(node)
{ }

std::optional<KorviDiscoItem> KorviDiscoItem::fromDom(const QDomElement &element)
{
    KorviDiscoItem item(element.attribute(u"jid"_s), element.attribute(u"name"_s),
                        element.attribute(u"node"_s));
    // A missing "jid" reads as an empty string, so both cases end here; toXml() has no such check.
    if (item.m_jid.isEmpty()) {
        return std::nullopt;
    }
    return item;
}

void KorviDiscoItem::toXml(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    XmlWriter(writer).write(Element {
        u"item",
        {},
        Attribute {u"jid", m_jid},
        OptionalAttribute {u"name", m_name},
        OptionalAttribute {u"node", m_node},
    });
}

KorviDiscoItems::KorviDiscoItems(const QList<KorviDiscoItem> &items, const QString &node)
    : m_items(items)
    , m_node(node)
{ }

std::optional<KorviDiscoItems> KorviDiscoItems::fromDom(const QDomElement &element)
{
    // When no child is usable the result is an empty list, not nullopt; KorviDiscoveryIq
    // dereferences it without a check.
    return KorviDiscoItems(
        Korvi::Private::parseChildElements<KorviDiscoItem>(element, u"item", XmlTag.xmlns),
        element.attribute(u"node"_s));
}

void KorviDiscoItems::toXml(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    XmlWriter(writer).write(Element {XmlTag, OptionalAttribute {u"node", m_node}, m_items});
}
