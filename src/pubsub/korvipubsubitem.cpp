// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipubsubitem.h"

#include "korvielement.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;

// Keeps an item's id and payload in shared data and reads them from, or writes them to, an "item"
// element. Copies share one private object until a setter or parse() writes through the pointer,
// which detaches that copy first.
class KorviPubSubItemPrivate : public QSharedData
{
public:
    QString id;
    KorviElement contents;
};

KorviPubSubItem::KorviPubSubItem()
    : d(new KorviPubSubItemPrivate)
{ }

KorviPubSubItem::KorviPubSubItem(const KorviPubSubItem &) = default;
// A moved-from item has no private object left, so it may only be assigned to or destroyed.
KorviPubSubItem::KorviPubSubItem(KorviPubSubItem &&) noexcept = default;
KorviPubSubItem::~KorviPubSubItem() = default;
KorviPubSubItem &KorviPubSubItem::operator=(const KorviPubSubItem &) = default;
KorviPubSubItem &KorviPubSubItem::operator=(KorviPubSubItem &&) noexcept = default;

QString KorviPubSubItem::id() const
{
    return d->id;
}

void KorviPubSubItem::setId(const QString &id)
{
    d->id = id;
}

KorviElement KorviPubSubItem::contents() const
{
    return d->contents;
}

void KorviPubSubItem::setContents(const KorviElement &contents)
{
    d->contents = contents;
}

void KorviPubSubItem::parse(const QDomElement &element)
{
    // A missing attribute gives an empty id, so parsing into a used item leaves none of its former
    // values.
    d->id = element.attribute(u"id"_s);
    d->contents = KorviElement(element.firstChildElement());
}

void KorviPubSubItem::toXml(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    XmlWriter(writer).write(Element {
        u"item",
        {},
        OptionalAttribute {u"id", d->id},
        d->contents,
    });
}
