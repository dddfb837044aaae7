// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QSharedDataPointer>
#include <QString>

class QDomElement;
class QXmlStreamWriter;
class KorviElement;
class KorviPubSubItemPrivate;

// One "item" of the older publish-subscribe IQ (KorviPubSubIq): an id and one payload element.
class KORVICORE_EXPORT KorviPubSubItem
{
public:
    // Empty id, null contents.
    KorviPubSubItem();
    KorviPubSubItem(const KorviPubSubItem &);
    KorviPubSubItem(KorviPubSubItem &&) noexcept;
    ~KorviPubSubItem();
    KorviPubSubItem &operator=(const KorviPubSubItem &);
    KorviPubSubItem &operator=(KorviPubSubItem &&) noexcept;

    QString id() const;
    void setId(const QString &id);

    // The item's payload element; null when the item has none.
    KorviElement contents() const;
    void setContents(const KorviElement &contents);

    // Reads the "id" attribute and the first child element of any name as the contents.
    void parse(const QDomElement &element);
    // Writes "item" (inheriting its parent's namespace) with the id when not empty and the
    // contents.
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviPubSubItemPrivate> d;
};
