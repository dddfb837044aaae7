// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimixsubscriptionupdateiq.h"

#include "korvidom_p.h"
#include "korvimixconfigitem_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

// Carries two independent sets of nodes, one to subscribe to and one to unsubscribe from, between
// memory and an IQ payload. Parsing collects each set from the children of one name through
// mixNodesOfChildren, and writing turns the sets back into names through mixNodeNames. The sets
// are not compared with each other, so a node in both is written once under each name.
KorviMixSubscriptionUpdateIq::KorviMixSubscriptionUpdateIq()
    : KorviIq(KorviIq::Get)
{ }

KorviMixConfigItem::Nodes KorviMixSubscriptionUpdateIq::additions() const
{
    return m_additions;
}

void KorviMixSubscriptionUpdateIq::setAdditions(KorviMixConfigItem::Nodes additions)
{
    m_additions = additions;
}

KorviMixConfigItem::Nodes KorviMixSubscriptionUpdateIq::removals() const
{
    return m_removals;
}

void KorviMixSubscriptionUpdateIq::setRemovals(KorviMixConfigItem::Nodes removals)
{
    m_removals = removals;
}

bool KorviMixSubscriptionUpdateIq::isMixSubscriptionUpdateIq(const QDomElement &element)
{
    const auto payload = Korvi::Private::firstChildElement(element, PayloadXmlTag.tag);
    return !payload.isNull() && payload.namespaceURI() == PayloadXmlTag.xmlns;
}

void KorviMixSubscriptionUpdateIq::parseElementFromChild(const QDomElement &element)
{
    using namespace Korvi::Private;
    const auto payload = firstChildElement(element);
    // Both sets are replaced, so an object that is parsed into again keeps no nodes from before.
    m_additions = mixNodesOfChildren(payload, u"subscribe", PayloadXmlTag.xmlns);
    m_removals = mixNodesOfChildren(payload, u"unsubscribe", PayloadXmlTag.xmlns);
}

void KorviMixSubscriptionUpdateIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    XmlWriter w(writer);
    // If the start element is not written there is nothing to close, so the nodes and the end
    // element are skipped with it.
    if (!w.writeStartElement(PayloadXmlTag.tag, PayloadXmlTag.xmlns)) {
        return;
    }
    // Each node gets an element of its own: two additions and one removal give three children, the
    // additions first.
    for (const auto &node : mixNodeNames(m_additions)) {
        w.writeSingleAttributeElement(u"subscribe", u"node", node);
    }
    for (const auto &node : mixNodeNames(m_removals)) {
        w.writeSingleAttributeElement(u"unsubscribe", u"node", node);
    }
    w.writeEndElement();
}
