// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipepitem_p.h"

#include "korvidom_p.h"

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

// Provides the untemplated helpers behind the PEP item templates: the payload check, the manager
// lookup and the errors for a missing manager or an empty node.
bool isPepItem(const QDomElement &element, QStringView tag, QStringView xmlns)
{
    if (!KorviPubSubBaseItem::isItem(element)) {
        return false;
    }
    const auto payload = firstChildElement(element);
    // The null test comes first so that an item without payload passes before any tag is compared.
    return payload.isNull() || (payload.tagName() == tag && payload.namespaceURI() == xmlns);
}

KorviPubSubManager *findPubSubManager(KorviClient *client)
{
    return client ? client->findExtension<KorviPubSubManager>() : nullptr;
}

// Returned by requestPepItem() and publishPepItem() when they get a null manager.
KorviError noPubSubManagerError()
{
    return KorviError {u"The client has no PubSub manager."_s, {}};
}

KorviError noPublishedItemsError()
{
    return KorviError {u"User has no published items."_s, {}};
}

} // namespace Korvi::Private
