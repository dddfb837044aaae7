// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvirosteraccountdata_p.h"

#include "korviaccountmigrationmanager.h"
#include "korviclient.h"
#include "korvidom_p.h"
#include "korviexportdata_p.h"
#include "korvirostermanager.h"

#include <QDomElement>
#include <QXmlStreamWriter>

#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

namespace {

// Moves a contact list between accounts: one half turns it into an XML element and back, the other
// fetches it from the server and replays it into another account. RosterData is the value both
// halves share, so what the serializer writes can be parsed and handed to the import. The register
// functions hook these into the export document and the client's migration manager.
constexpr QStringView ExportNs = u"org.korvi.export";
constexpr QStringView ExportTag = u"roster";

// Both export sources go through this one filter. The item arrives by value, so clearing its
// pending request leaves the caller's item untouched; the contact itself is kept.
void appendExported(QList<KorviRosterIq::Item> &items, KorviRosterIq::Item item)
{
    if (item.isMixChannel()) {
        return;
    }
    item.setSubscriptionStatus({});
    items.append(std::move(item));
}

} // namespace

std::variant<RosterData, KorviError> parseRosterData(const QDomElement &element)
{
    if (element.tagName() != ExportTag || element.namespaceURI() != ExportNs) {
        return KorviError {u"Invalid element."_s, {}};
    }
    RosterData data;
    for (auto child = firstChildElement(element, u"item", KorviRosterIq::PayloadXmlTag.xmlns);
         !child.isNull();
         child = nextSiblingElement(child, u"item", KorviRosterIq::PayloadXmlTag.xmlns)) {
        KorviRosterIq::Item item;
        item.parse(child);
        data.items.append(item);
    }
    return data;
}

void serializeRosterData(const RosterData &data, QXmlStreamWriter &writer)
{
    // Only the items carry a namespace. This element takes the default one in scope, which has to
    // be ExportNs for parseRosterData() to accept it again.
    writer.writeStartElement(ExportTag.toString());
    for (const auto &item : data.items) {
        item.toXml(&writer, true);
    }
    writer.writeEndElement();
}

KorviTask<std::variant<RosterData, KorviError>> exportRosterData(KorviRosterManager *manager)
{
    auto request = manager->requestRoster();
    request.withContext(manager);
    auto result = co_await request;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    const auto &answer = std::get<KorviRosterIq>(result);
    RosterData data;
    // A query without items is an empty roster and exports no contacts; only a missing query falls
    // back to the manager's own copy.
    if (answer.hasQuery()) {
        for (const auto &item : answer.items()) {
            appendExported(data.items, item);
        }
    } else {
        // The stored version is current: the manager's roster is the server's.
        for (const auto &jid : manager->getRosterBareJids()) {
            appendExported(data.items, manager->getRosterEntry(jid));
        }
    }
    co_return data;
}

KorviTask<Korvi::EmptyResult> importRosterData(KorviClient *client, RosterData data)
{
    std::vector<KorviTask<Korvi::EmptyResult>> sets;
    for (const auto &imported : std::as_const(data.items)) {
        // The item is rebuilt below without its subscription type, so a removal let through here
        // would add the contact instead.
        if (imported.subscriptionType() == KorviRosterIq::Item::Remove) {
            continue;
        }
        // A client may not set the subscription state: only what names the contact travels.
        KorviRosterIq::Item item;
        item.setBareJid(imported.bareJid());
        item.setName(imported.name());
        item.setGroups(imported.groups());
        // A roster set carries exactly one item, so each contact needs an IQ of its own.
        KorviRosterIq iq;
        iq.setType(KorviIq::Set);
        iq.addItem(item);
        sets.push_back(client->sendGenericIq(std::move(iq)));
    }
    // Everything is already sent, so an early return undoes nothing: if the second and third of
    // three sets fail, the second's error is returned and the first contact stays added.
    for (auto &set : sets) {
        auto result = co_await set;
        if (auto *error = std::get_if<KorviError>(&result)) {
            co_return std::move(*error);
        }
    }
    co_return Korvi::Success();
}

void registerRosterExportElement()
{
    registerExportElement<RosterData, parseRosterData, serializeRosterData>(ExportTag, ExportNs);
}

void registerRosterMigration(KorviRosterManager *manager, KorviClient *client)
{
    auto *migration = client->findExtension<KorviAccountMigrationManager>();
    if (!migration) {
        return;
    }
    // Both lambdas hold raw pointers, so the entry must be removed with
    // unregisterRosterMigration() before the manager or the client goes away.
    migration->registerExportData<RosterData>(
        [client](RosterData data) { return importRosterData(client, std::move(data)); },
        [manager]() { return exportRosterData(manager); });
}

void unregisterRosterMigration(KorviClient *client)
{
    if (auto *migration = client->findExtension<KorviAccountMigrationManager>()) {
        migration->unregisterMigrationDataInternal(typeid(RosterData));
    }
}

} // namespace Korvi::Private
