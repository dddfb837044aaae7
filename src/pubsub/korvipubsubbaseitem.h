// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QDomElement>
#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <utility>

class QXmlStreamWriter;
class KorviPubSubBaseItemPrivate;

// One publish-subscribe item (XEP-0060): the "item" element with its id and publisher, and the
// base of every item class that carries a payload. A subclass adds its payload fields, reads and
// writes the payload element in parsePayload() and serializePayload(), and gives a static
// isItem() that calls this class's isItem() first and then checks the payload element. Item
// classes are default-constructible values: the IQ and event templates create every item by
// default construction followed by parse().
class KORVICORE_EXPORT KorviPubSubBaseItem
{
public:
    KorviPubSubBaseItem(const QString &id = {}, const QString &publisher = {});
    KorviPubSubBaseItem(const KorviPubSubBaseItem &);
    KorviPubSubBaseItem(KorviPubSubBaseItem &&) noexcept;
    virtual ~KorviPubSubBaseItem();
    KorviPubSubBaseItem &operator=(const KorviPubSubBaseItem &);
    KorviPubSubBaseItem &operator=(KorviPubSubBaseItem &&) noexcept;

    // The item id ("id").
    QString id() const;
    void setId(const QString &id);

    // The publisher's JID as the service reports it ("publisher").
    QString publisher() const;
    void setPublisher(const QString &publisher);

    // Reads "id" and "publisher" (empty when absent) whatever the element's name, then hands the
    // first child element, of any name, to parsePayload() (a null element when there is none).
    void parse(const QDomElement &element);
    // Writes "item" in the namespace of the enclosing element, with "id" and "publisher" when
    // not empty and the payload of serializePayload().
    void toXml(QXmlStreamWriter *writer) const;

    // True for an element named "item", whatever its namespace, attributes and content.
    static bool isItem(const QDomElement &element);

protected:
    // Reads the payload element, which may be null. Nothing in this class.
    virtual void parsePayload(const QDomElement &payloadElement);
    // Writes the payload element, with its own namespace, inside "item". Nothing in this class.
    virtual void serializePayload(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviPubSubBaseItemPrivate> d;
};

namespace Korvi::Private {

// The first child element named "item" (any namespace) of `parent`, and the next one after
// `item`; null when there is none.
KORVICORE_EXPORT QDomElement firstPubSubItemElement(const QDomElement &parent);
KORVICORE_EXPORT QDomElement nextPubSubItemElement(const QDomElement &item);

// Every "item" child of `parent` in document order, each a default-constructed T that has read
// it with parse(). No item check is made.
template<typename T> QList<T> parsePubSubItems(const QDomElement &parent)
{
    QList<T> items;
    for (auto element = firstPubSubItemElement(parent); !element.isNull();
         element = nextPubSubItemElement(element)) {
        T item;
        item.parse(element);
        items.append(std::move(item));
    }
    return items;
}

// toXml() of every item in list order.
template<typename T> void serializePubSubItems(const QList<T> &items, QXmlStreamWriter *writer)
{
    for (const auto &item : items) {
        item.toXml(writer);
    }
}

} // namespace Korvi::Private
