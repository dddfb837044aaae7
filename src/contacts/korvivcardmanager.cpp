// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvivcardmanager.h"

#include "korviaccountmigrationmanager.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidom_p.h"
#include "korviexportdata.h"
#include "korvivcardmanager_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::VCardData;

namespace {

constexpr QStringView ExportNs = u"org.korvi.export";
constexpr QStringView ExportTag = u"vcard";

std::variant<std::any, KorviError> parseVCardData(const QDomElement &element)
{
    const auto &tag = KorviVCardIq::PayloadXmlTag;
    if (Korvi::Private::firstChildElement(element, tag.tag, tag.xmlns).isNull()) {
        return KorviError {u"Missing required <vCard/> element."_s, {}};
    }
    KorviVCardIq vCard;
    vCard.parseElementFromChild(element);
    return std::any(VCardData {vCard});
}

void serializeVCardData(const std::any &value, QXmlStreamWriter &writer)
{
    const auto &data = std::any_cast<const VCardData &>(value);
    // Unqualified: the element takes the namespace of the document's root.
    writer.writeStartElement(ExportTag.toString());
    data.vCard.toXmlElementFromChild(&writer);
    writer.writeEndElement();
}

KorviTask<KorviVCardManager::VCardResult> fetch(KorviClient *client, KorviVCardIq request)
{
    // Not bound to the manager: the client's tracking finishes the request either way.
    auto response = co_await client->sendIq(std::move(request));
    if (auto *error = std::get_if<KorviError>(&response)) {
        co_return std::move(*error);
    }
    KorviVCardIq vCard;
    vCard.parse(std::get<QDomElement>(response));
    co_return vCard;
}

KorviTask<std::variant<VCardData, KorviError>> exportVCard(KorviVCardManager *manager,
                                                           QString ownJid)
{
    auto result = co_await manager->fetchVCard(ownJid);
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    co_return VCardData {std::get<KorviVCardIq>(std::move(result))};
}

KorviError notRegistered()
{
    return KorviError {u"The vCard manager is not registered with a client."_s, {}};
}

} // namespace

class KorviVCardManagerPrivate
{
public:
    KorviVCardIq clientVCard;
    bool isClientVCardReceived = false;
};

KorviVCardManager::KorviVCardManager()
    : d(std::make_unique<KorviVCardManagerPrivate>())
{
    KorviExportData::registerExtensionInternal(typeid(VCardData), parseVCardData,
                                               serializeVCardData, ExportTag, ExportNs);
}

KorviVCardManager::~KorviVCardManager() = default;

KorviTask<KorviVCardManager::VCardResult> KorviVCardManager::fetchVCard(const QString &bareJid)
{
    if (!client()) {
        return Korvi::Private::makeReadyTask(VCardResult(notRegistered()));
    }
    return fetch(client(), KorviVCardIq(bareJid));
}

KorviTask<KorviVCardManager::SetResult> KorviVCardManager::setVCard(const KorviVCardIq &vCard)
{
    if (!client()) {
        return Korvi::Private::makeReadyTask(SetResult(notRegistered()));
    }
    auto request = vCard;
    request.setTo(client()->configuration().jidBare());
    request.setFrom({});
    request.setType(KorviIq::Set);
    return client()->sendGenericIq(std::move(request));
}

QString KorviVCardManager::requestVCard(const QString &bareJid)
{
    if (!client()) {
        return {};
    }
    KorviVCardIq request(bareJid);
    return client()->sendPacket(request) ? request.id() : QString();
}

QString KorviVCardManager::requestClientVCard()
{
    return requestVCard({});
}

const KorviVCardIq &KorviVCardManager::clientVCard() const
{
    return d->clientVCard;
}

void KorviVCardManager::setClientVCard(const KorviVCardIq &vCard)
{
    d->clientVCard = vCard;
    d->clientVCard.setTo({});
    d->clientVCard.setFrom({});
    d->clientVCard.setType(KorviIq::Set);
    if (client()) {
        auto copy = d->clientVCard;
        client()->send(std::move(copy));
    }
}

bool KorviVCardManager::isClientVCardReceived() const
{
    return d->isClientVCardReceived;
}

QList<QString> KorviVCardManager::discoveryFeatures() const
{
    return {KorviVCardIq::PayloadXmlTag.xmlns.toString()};
}

bool KorviVCardManager::handleStanza(const QDomElement &element)
{
    if (!(KorviVCardIq::PayloadXmlTag == Korvi::Private::iqPayloadXmlTag(element))) {
        return false;
    }
    // Requests are left to the client, which refuses them: the manager has nothing to answer
    // with on the user's behalf.
    const auto type = element.attribute(u"type"_s);
    if (type != u"result" && type != u"error") {
        return false;
    }
    KorviVCardIq vCard;
    vCard.parse(element);
    if (vCard.from().isEmpty() || (client() && vCard.from() == client()->configuration().jidBare())) {
        d->clientVCard = vCard;
        d->isClientVCardReceived = true;
        Q_EMIT clientVCardReceived();
    }
    Q_EMIT vCardReceived(vCard);
    return true;
}

void KorviVCardManager::onRegistered(KorviClient *client)
{
    auto *migration = client->findExtension<KorviAccountMigrationManager>();
    if (!migration) {
        return;
    }
    migration->registerExportData<VCardData>(
        [this](VCardData data) { return setVCard(data.vCard); },
        [this]() { return exportVCard(this, this->client()->configuration().jidBare()); });
}

void KorviVCardManager::onUnregistered(KorviClient *client)
{
    if (auto *migration = client->findExtension<KorviAccountMigrationManager>()) {
        migration->unregisterMigrationDataInternal(typeid(VCardData));
    }
}
