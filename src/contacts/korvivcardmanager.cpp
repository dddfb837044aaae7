// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvivcardmanager.h"

#include "korviaccountmigrationmanager.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidom_p.h"
#include "korviexportdata.h"
#include "korviiq_p.h"
#include "korvilifeguard_p.h"
#include "korviutils_p.h"
#include "korvivcardmanager_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::LifeGuard;
using Korvi::Private::VCardData;

namespace {

// Fetches and publishes vCards for a client and caches the account's own one. fetchVCard() and
// setVCard() hand their result back as a task, while requestVCard() and unsolicited answers reach
// report(), which updates the cache and emits the signals. For account migration, the constructor
// registers how the data is parsed and serialized, and onRegistered() adds the callbacks that
// import and export it. Network operations need a registered client; without one they return an
// error or a null id, or just store the vCard.
constexpr QStringView ExportNs = u"org.korvi.export";
constexpr QStringView ExportTag = u"vcard";

std::variant<std::any, KorviError> parseVCardData(const QDomElement &element)
{
    const auto &tag = KorviVCardIq::PayloadXmlTag;
    // The namespace is checked here because parseElementFromChild() accepts a vCard child of any
    // namespace.
    if (Korvi::Private::firstChildElement(element, tag.tag, tag.xmlns).isNull()) {
        return KorviError {u"Missing required <vCard/> element."_s, {}};
    }
    KorviVCardIq vCard;
    vCard.parseElementFromChild(element);
    return std::any(VCardData {vCard});
}

void serializeVCardData(const std::any &value, QXmlStreamWriter &writer)
{
    // The cast throws std::bad_any_cast for another type, so this function must stay registered
    // under typeid(VCardData).
    const auto &data = std::any_cast<const VCardData &>(value);
    // Unqualified: the element takes the namespace of the document's root.
    writer.writeStartElement(ExportTag.toString());
    data.vCard.toXmlElementFromChild(&writer);
    writer.writeEndElement();
}

// Takes the request by value, so that it lives in the coroutine frame and not in the caller's
// scope, which may be gone after the first suspension.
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
    // Asks the server for the current vCard instead of using the cached clientVCard, which may
    // never have been filled.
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
    explicit KorviVCardManagerPrivate(KorviVCardManager *q)
        : q(q)
    { }

    // Reports an answer (or a vCard IQ that reached the manager): the own vCard is stored first.
    void report(const KorviVCardIq &vCard);
    // Reports the answer to requestVCard(), or the failure of the request as an error IQ.
    KorviTask<void> reportAnswer(KorviTask<Korvi::IqResult> task, QString id, QString jid);

    KorviVCardManager *q;
    KorviVCardIq clientVCard;
    // Set in report() and not reset afterwards; setClientVCard() fills the cache without touching
    // it.
    bool isClientVCardReceived = false;
};

void KorviVCardManagerPrivate::report(const KorviVCardIq &vCard)
{
    auto *client = q->client();
    // An answer without a sender comes from the account's own server and counts as the own vCard.
    // Once the manager has no client, this is the only test left.
    if (vCard.from().isEmpty()
        || (client && Korvi::Private::isSameJid(vCard.from(), client->configuration().jidBare()))) {
        clientVCard = vCard;
        isClientVCardReceived = true;
        // A slot may delete the manager, and this object with it. The guard has to exist before
        // the signal, and q must not be used once it reports the manager gone.
        const LifeGuard alive(q);
        Q_EMIT q->clientVCardReceived();
        if (!alive) {
            return;
        }
    }
    Q_EMIT q->vCardReceived(vCard);
}

// The id and the JID are taken by value because they are needed after the suspension, when
// requestVCard() has long returned.
KorviTask<void> KorviVCardManagerPrivate::reportAnswer(KorviTask<Korvi::IqResult> task, QString id,
                                                       QString jid)
{
    // Bound to the manager, which owns this object.
    task.withContext(q);
    auto result = co_await task;
    if (auto *element = std::get_if<QDomElement>(&result)) {
        KorviVCardIq vCard;
        vCard.parse(*element);
        report(vCard);
        co_return;
    }
    // Not the own vCard, whoever was asked: nothing is stored.
    KorviVCardIq failure(jid);
    failure.setType(KorviIq::Error);
    failure.setId(id);
    // The constructor put the JID into "to". The failure must look like a reply from that entity,
    // so the address moves to "from".
    failure.setTo({});
    failure.setFrom(jid);
    failure.setError(Korvi::Private::korviErrorToStanzaError(std::get<KorviError>(result)));
    // Emitted directly and not through report(): for a request with an empty JID the sender is
    // empty too, and report() would overwrite the cached own vCard with this empty one.
    Q_EMIT q->vCardReceived(failure);
}

KorviVCardManager::KorviVCardManager()
    : d(std::make_unique<KorviVCardManagerPrivate>(this))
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
    // Works on a copy, so the addresses and type of the caller's object stay as they were.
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
    // Read before the request is handed over, since the caller needs it to match the later signal.
    const auto id = request.id();
    // Tracked, so that the request ends: answered, failed, timed out or cancelled with the
    // session.
    auto task = client()->sendIq(std::move(request));
    // A task that is finished already means that no signal will follow; the null id is the
    // caller's only notice.
    if (task.await_ready()) {
        // Not written.
        return {};
    }
    d->reportAnswer(std::move(task), id, bareJid);
    return id;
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
    // Stored first, so the cache changes even without a client or if publishing fails. No signal
    // is emitted.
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
    // Takes the same path as an answer to requestVCard(), so a vCard from the own account also
    // refreshes the cache.
    d->report(vCard);
    return true;
}

void KorviVCardManager::onRegistered(KorviClient *client)
{
    auto *migration = client->findExtension<KorviAccountMigrationManager>();
    if (!migration) {
        return;
    }
    // Both callbacks capture this, so onUnregistered() has to remove them. The own JID is looked
    // up when an export runs, not at registration.
    migration->registerExportData<VCardData>(
        [this](VCardData data) { return setVCard(data.vCard); },
        [this]() { return exportVCard(this, this->client()->configuration().jidBare()); });
}

void KorviVCardManager::onUnregistered(KorviClient *client)
{
    if (auto *migration = client->findExtension<KorviAccountMigrationManager>()) {
        // Must name the same type as registerExportData() above, as the type is the key of the
        // entry.
        migration->unregisterMigrationDataInternal(typeid(VCardData));
    }
}
