// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvipubsubbaseitem.h"

#include <QString>

// The moved statement of account moving (XEP-0283): the item "current" of the old account's PEP
// node "urn:xmpp:moved:1", naming the new account's bare JID. An item without a new JID has no
// payload.
class KORVICORE_EXPORT KorviMovedItem : public KorviPubSubBaseItem
{
public:
    // Always the item "current"; an empty JID makes an item to parse into.
    explicit KorviMovedItem(const QString &newJid = {});

    QString newJid() const;
    void setNewJid(const QString &newJid);

    // An "item" without a child, or one whose first child is "moved" in "urn:xmpp:moved:1" with a
    // first child "new-jid".
    static bool isItem(const QDomElement &element);

protected:
    // The text of the first "new-jid" child; empty when there is none.
    void parsePayload(const QDomElement &payloadElement) override;
    void serializePayload(QXmlStreamWriter *writer) const override;

private:
    QString m_newJid;
};
