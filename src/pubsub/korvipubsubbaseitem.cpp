// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipubsubbaseitem.h"

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

// Keeps an item's id and publisher and frames the payload that subclasses add. parse() and toXml()
// are not virtual: they handle the "item" element themselves and call the virtual parsePayload()
// and serializePayload() for its content. The free functions at the end step through "item"
// siblings for the list templates in the header.
class KorviPubSubBaseItemPrivate : public QSharedData
{
public:
    QString id;
    QString publisher;
};

KorviPubSubBaseItem::KorviPubSubBaseItem(const QString &id, const QString &publisher)
    : d(new KorviPubSubBaseItemPrivate {{}, id, publisher})
{ }

KorviPubSubBaseItem::KorviPubSubBaseItem(const KorviPubSubBaseItem &) = default;
KorviPubSubBaseItem::KorviPubSubBaseItem(KorviPubSubBaseItem &&) noexcept = default;
KorviPubSubBaseItem::~KorviPubSubBaseItem() = default;
KorviPubSubBaseItem &KorviPubSubBaseItem::operator=(const KorviPubSubBaseItem &) = default;
KorviPubSubBaseItem &KorviPubSubBaseItem::operator=(KorviPubSubBaseItem &&) noexcept = default;

QString KorviPubSubBaseItem::id() const
{
    return d->id;
}

void KorviPubSubBaseItem::setId(const QString &id)
{
    d->id = id;
}

QString KorviPubSubBaseItem::publisher() const
{
    return d->publisher;
}

void KorviPubSubBaseItem::setPublisher(const QString &publisher)
{
    d->publisher = publisher;
}

void KorviPubSubBaseItem::parse(const QDomElement &element)
{
    // Both fields are overwritten even when the attribute is absent, so nothing is left over from
    // an earlier parse.
    d->id = element.attribute(u"id"_s);
    d->publisher = element.attribute(u"publisher"_s);
    parsePayload(Korvi::Private::firstChildElement(element));
}

void KorviPubSubBaseItem::toXml(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    XmlWriter w(writer);
    w.writeStartElement(u"item");
    // The attributes must be written before the payload, because QXmlStreamWriter accepts them
    // only directly after a start element.
    w.write(OptionalAttribute {u"id", d->id}, OptionalAttribute {u"publisher", d->publisher});
    // The payload goes to the same underlying stream, so an override must close every element it
    // opens; otherwise the end below would close the wrong one.
    serializePayload(writer);
    w.writeEndElement();
}

bool KorviPubSubBaseItem::isItem(const QDomElement &element)
{
    return element.tagName() == u"item";
}

// Empty instead of pure virtual, so that this class can be used by itself for items of which only
// the id and publisher matter.
void KorviPubSubBaseItem::parsePayload(const QDomElement &) { }

void KorviPubSubBaseItem::serializePayload(QXmlStreamWriter *) const { }

namespace Korvi::Private {

QDomElement firstPubSubItemElement(const QDomElement &parent)
{
    return firstChildElement(parent, u"item");
}

QDomElement nextPubSubItemElement(const QDomElement &item)
{
    return nextSiblingElement(item, u"item");
}

} // namespace Korvi::Private
