// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korviiq.h"
#include "korvimixconfigitem.h"
#include "korvixmltag.h"

// A change of the own subscriptions to a MIX channel's nodes (XEP-0369): "update-subscription"
// in "urn:xmpp:mix:core:1" with the nodes to subscribe to and to unsubscribe from, and the
// channel's answer with those it did subscribe to and unsubscribe from.
class KORVICORE_EXPORT KorviMixSubscriptionUpdateIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag {u"update-subscription", u"urn:xmpp:mix:core:1"};

    // A get IQ without nodes.
    KorviMixSubscriptionUpdateIq();

    // The nodes to subscribe to ("subscribe"), or that were subscribed to.
    KorviMixConfigItem::Nodes additions() const;
    void setAdditions(KorviMixConfigItem::Nodes additions);

    // The nodes to unsubscribe from ("unsubscribe"), or that were unsubscribed from.
    KorviMixConfigItem::Nodes removals() const;
    void setRemovals(KorviMixConfigItem::Nodes removals);

    // True when the first "update-subscription" child (any namespace) is in
    // "urn:xmpp:mix:core:1".
    static bool isMixSubscriptionUpdateIq(const QDomElement &element);

    // Reads the "subscribe" and "unsubscribe" children of the first child element, whatever its
    // name; names that are no node names are passed over.
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    KorviMixConfigItem::Nodes m_additions;
    KorviMixConfigItem::Nodes m_removals;
};
