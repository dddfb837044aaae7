// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipepitem_p.h"

#include "korvidom_p.h"

namespace Korvi::Private {

bool isPepItem(const QDomElement &element, QStringView tag, QStringView xmlns)
{
    if (!KorviPubSubBaseItem::isItem(element)) {
        return false;
    }
    const auto payload = firstChildElement(element);
    return payload.isNull() || (payload.tagName() == tag && payload.namespaceURI() == xmlns);
}

} // namespace Korvi::Private
