// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvipubsubbaseitem.h"
#include "korvixmltag.h"

#include <QSharedDataPointer>
#include <QString>

class KorviMixParticipantItemPrivate;

// One item of a MIX channel's participants node, "urn:xmpp:mix:nodes:participants"
// (XEP-0369): a participant's nickname and JID. The item id is the participant's id.
class KORVICORE_EXPORT KorviMixParticipantItem : public KorviPubSubBaseItem
{
public:
    static constexpr KorviXmlTag PayloadXmlTag {u"participant", u"urn:xmpp:mix:core:1"};

    KorviMixParticipantItem();
    KorviMixParticipantItem(const KorviMixParticipantItem &);
    KorviMixParticipantItem(KorviMixParticipantItem &&) noexcept;
    ~KorviMixParticipantItem() override;
    KorviMixParticipantItem &operator=(const KorviMixParticipantItem &);
    KorviMixParticipantItem &operator=(KorviMixParticipantItem &&) noexcept;

    // The participant's nickname in the channel.
    const QString &nick() const;
    void setNick(QString nick);

    // The participant's JID.
    const QString &jid() const;
    void setJid(QString jid);

    // True for an "item" without payload, or whose payload is "participant" in
    // "urn:xmpp:mix:core:1" or in the older "urn:xmpp:mix:core:0" (which ejabberd sends).
    static bool isItem(const QDomElement &itemElement);

protected:
    // Reads the "nick" and "jid" children (any namespace), or the attributes of those names
    // where a child is missing; the payload's own name and namespace are not looked at.
    void parsePayload(const QDomElement &payloadElement) override;
    // Writes "participant" with the "jid" and "nick" children that are not empty.
    void serializePayload(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviMixParticipantItemPrivate> d;
};
