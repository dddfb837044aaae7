// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvipubsubbaseitem.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

namespace KorviTest {

// The "item" element that `item` writes inside a publish request, read back with namespaces.
inline QDomElement writtenPubSubItem(const KorviPubSubBaseItem &item)
{
    const auto bytes = Korvi::Private::serializeXmlWith(
        std::function<void(QXmlStreamWriter *)>([&](QXmlStreamWriter *writer) {
            writer->writeStartElement(QStringLiteral("publish"));
            writer->writeDefaultNamespace(QStringLiteral("http://jabber.org/protocol/pubsub"));
            item.toXml(writer);
            writer->writeEndElement();
        }));
    return xmlToDom(QString::fromUtf8(bytes)).firstChildElement(QStringLiteral("item"));
}

// A received "item" element in the pubsub namespace with the id "i1" around `payload`.
inline QDomElement pubSubItemElement(const QString &payload,
                                     const QString &id = QStringLiteral("i1"))
{
    return xmlToDom(
        QStringLiteral("<item xmlns='http://jabber.org/protocol/pubsub' id='%1'>%2</item>")
            .arg(id, payload));
}

} // namespace KorviTest
