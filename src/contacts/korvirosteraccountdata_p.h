// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The roster's share of an account export: the contacts, written as the element "roster" of the
// export document with one stand-alone roster item per contact.

#include "korvierror.h"
#include "korviglobal.h"
#include "korvirosteriq.h"
#include "korvitask.h"

#include <QList>

#include <variant>

class KorviClient;
class KorviRosterManager;
class QDomElement;
class QXmlStreamWriter;

namespace Korvi::Private {

struct RosterData
{
    QList<KorviRosterIq::Item> items;
};

// "Invalid element." unless the element is "roster" in "org.korvi.export"; else its items in
// "jabber:iq:roster", in document order.
KORVICORE_EXPORT std::variant<RosterData, KorviError> parseRosterData(const QDomElement &element);
// The "roster" element without a namespace of its own, the items declaring theirs.
KORVICORE_EXPORT void serializeRosterData(const RosterData &data, QXmlStreamWriter &writer);

// The server's roster (the manager's own when the stored version is current), without channels
// and pending requests.
KORVICORE_EXPORT KorviTask<std::variant<RosterData, KorviError>>
exportRosterData(KorviRosterManager *manager);
// Adds every contact with its JID, name and groups only; items that remove a contact are passed
// over. All roster sets go out at once; the first failure in item order is the result.
KORVICORE_EXPORT KorviTask<Korvi::EmptyResult> importRosterData(KorviClient *client,
                                                               RosterData data);

// The three steps a roster manager takes: registering the document element (constructor), and
// registering and removing its export and import with the client's account migration manager
// when the client holds one (onRegistered, onUnregistered).
KORVICORE_EXPORT void registerRosterExportElement();
KORVICORE_EXPORT void registerRosterMigration(KorviRosterManager *manager, KorviClient *client);
KORVICORE_EXPORT void unregisterRosterMigration(KorviClient *client);

} // namespace Korvi::Private
