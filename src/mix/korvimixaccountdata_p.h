// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The MIX manager's share of an account export: the joined channels with the own nickname in
// each, written as the element "mix" of the export document with one "item" per channel.

#include "korvierror.h"
#include "korviglobal.h"

#include <QList>
#include <QString>

#include <variant>

class QDomElement;
class QXmlStreamWriter;

namespace Korvi::Private {

struct MixData
{
    struct Item
    {
        // The channel's bare JID.
        QString jid;
        // The own nickname there; may be empty.
        QString nick;
    };

    QList<Item> items;
};

// "Invalid element." unless the element is "mix" in "org.korvi.export"; else one entry per
// "item" child in that namespace, in document order, with its "jid" and "nick" (empty when
// missing).
KORVICORE_EXPORT std::variant<MixData, KorviError> parseMixData(const QDomElement &element);
// "mix" without a namespace of its own, one "item" per entry with "jid" and "nick" where not
// empty.
KORVICORE_EXPORT void serializeMixData(const MixData &data, QXmlStreamWriter &writer);

// Enters the element into the export document's registry (the MIX manager's constructor).
KORVICORE_EXPORT void registerMixExportElement();

} // namespace Korvi::Private
