// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimoveditem.h"

#include "korvidom_p.h"
#include "korvipubsubmanager.h"
#include "korvixmlwriter_p.h"

namespace {

// Names the new account in a pubsub item: isItem() checks the shape of an element, parsePayload()
// takes the JID out of its payload, and serializePayload() writes the same "moved" element back,
// so reading and writing have to agree on the tag names.
constexpr QStringView ns_moved = u"urn:xmpp:moved:1";

} // namespace

KorviMovedItem::KorviMovedItem(const QString &newJid)
    : KorviPubSubBaseItem(KorviPubSubManager::standardItemIdToString(KorviPubSubManager::Current))
    , m_newJid(newJid)
{ }

QString KorviMovedItem::newJid() const
{
    return m_newJid;
}

void KorviMovedItem::setNewJid(const QString &newJid)
{
    m_newJid = newJid;
}

bool KorviMovedItem::isItem(const QDomElement &element)
{
    using namespace Korvi::Private;
    if (!KorviPubSubBaseItem::isItem(element)) {
        return false;
    }
    const auto payload = element.firstChildElement();
    if (payload.isNull()) {
        // A bare item counts as valid because serializePayload() writes no payload when the JID is
        // empty; such an item simply names no new account.
        return true;
    }
    return payload.tagName() == u"moved" && payload.namespaceURI() == ns_moved
        && payload.firstChildElement().tagName() == u"new-jid";
}

void KorviMovedItem::parsePayload(const QDomElement &payloadElement)
{
    m_newJid = Korvi::Private::firstChildElement(payloadElement, u"new-jid", {}).text();
}

void KorviMovedItem::serializePayload(QXmlStreamWriter *writer) const
{
    if (m_newJid.isEmpty()) {
        return;
    }
    Korvi::Private::XmlWriter w(writer);
    if (w.writeStartElement(u"moved", ns_moved)) {
        w.writeTextOrEmptyElement(u"new-jid", m_newJid);
        w.writeEndElement();
    }
}
