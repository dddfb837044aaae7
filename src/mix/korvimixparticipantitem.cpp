// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimixparticipantitem.h"

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;

namespace {

// Keeps a participant's two text fields in an implicitly shared block and converts them from and
// to payload XML. isItem decides whether an element qualifies, parsePayload fills both fields and
// serializePayload writes them back. Reading accepts two namespaces, but writing uses only that of
// PayloadXmlTag, so an item read in the older namespace goes out in the newer one.
constexpr QStringView OlderCoreNs = u"urn:xmpp:mix:core:0";

// The text of the child of that name, or else the attribute of that name.
QString childOrAttribute(const QDomElement &payload, QStringView name)
{
    // A child that exists wins even when it is empty: an empty nick child beside the attribute
    // nick="a" gives an empty text, not "a".
    const auto child = Korvi::Private::firstChildElement(payload, name);
    if (!child.isNull()) {
        return child.text();
    }
    return payload.attribute(name.toString());
}

} // namespace

class KorviMixParticipantItemPrivate : public QSharedData
{
public:
    QString nick;
    QString jid;
};

KorviMixParticipantItem::KorviMixParticipantItem()
    : d(new KorviMixParticipantItemPrivate)
{ }
// Defaulted here and not in the header, because the shared pointer needs the complete private
// class to copy or delete the block.
KorviMixParticipantItem::KorviMixParticipantItem(const KorviMixParticipantItem &) = default;
KorviMixParticipantItem::KorviMixParticipantItem(KorviMixParticipantItem &&) noexcept = default;
KorviMixParticipantItem::~KorviMixParticipantItem() = default;
KorviMixParticipantItem &
KorviMixParticipantItem::operator=(const KorviMixParticipantItem &) = default;
KorviMixParticipantItem &
KorviMixParticipantItem::operator=(KorviMixParticipantItem &&) noexcept = default;

const QString &KorviMixParticipantItem::nick() const
{
    return d->nick;
}

void KorviMixParticipantItem::setNick(QString nick)
{
    // Non-const access to d detaches first, so copies that shared the block keep their old
    // nickname.
    d->nick = std::move(nick);
}

const QString &KorviMixParticipantItem::jid() const
{
    return d->jid;
}

void KorviMixParticipantItem::setJid(QString jid)
{
    d->jid = std::move(jid);
}

bool KorviMixParticipantItem::isItem(const QDomElement &itemElement)
{
    if (!KorviPubSubBaseItem::isItem(itemElement)) {
        return false;
    }
    const auto payload = Korvi::Private::firstChildElement(itemElement);
    if (payload.isNull()) {
        return true;
    }
    return payload.tagName() == PayloadXmlTag.tag
        && (payload.namespaceURI() == PayloadXmlTag.xmlns
            || payload.namespaceURI() == OlderCoreNs);
}

void KorviMixParticipantItem::parsePayload(const QDomElement &payloadElement)
{
    // Both fields are assigned on every parse, so a value missing from the payload clears the one
    // held before.
    d->nick = childOrAttribute(payloadElement, u"nick");
    d->jid = childOrAttribute(payloadElement, u"jid");
}

void KorviMixParticipantItem::serializePayload(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    XmlWriter(writer).write(Element {
        PayloadXmlTag,
        OptionalTextElement {u"jid", d->jid},
        OptionalTextElement {u"nick", d->nick},
    });
}
