// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviuploadrequestmanager.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korvihttpuploadservices_p.h"

#include <QFileInfo>
#include <QMimeDatabase>
#include <QProperty>
#include <QSet>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

class KorviUploadServicePrivate : public QSharedData
{
public:
    QString jid;
    qint64 sizeLimit = -1;
};

KorviUploadService::KorviUploadService()
    : d(new KorviUploadServicePrivate)
{ }

KorviUploadService::KorviUploadService(const KorviUploadService &) = default;
KorviUploadService::~KorviUploadService() = default;
KorviUploadService &KorviUploadService::operator=(const KorviUploadService &) = default;

QString KorviUploadService::jid() const
{
    return d->jid;
}

void KorviUploadService::setJid(const QString &jid)
{
    d->jid = jid;
}

qint64 KorviUploadService::sizeLimit() const
{
    return d->sizeLimit;
}

void KorviUploadService::setSizeLimit(qint64 sizeLimit)
{
    d->sizeLimit = sizeLimit;
}

namespace {

// Requests of requestUploadSlot() that wait for their answer are remembered up to this number;
// beyond it the oldest is forgotten (its answer is then not taken).
constexpr qsizetype MaximumPendingRequests = 1000;

const auto InsecureUrlError
    = u"The server replied with an insecure non-https url. This is forbidden by XEP-0363."_s;

bool isSecure(const KorviHttpUploadSlotIq &slot)
{
    return slot.getUrl().scheme() == u"https" && slot.putUrl().scheme() == u"https";
}

} // namespace

class KorviUploadRequestManagerPrivate
{
public:
    explicit KorviUploadRequestManagerPrivate(KorviUploadRequestManager *q)
        : q(q)
    { }

    KorviHttpUploadRequestIq buildRequest(const QString &fileName, qint64 fileSize,
                                          const QMimeType &mimeType, const QString &serviceJid) const
    {
        return slotRequest(serviceJid.isEmpty() ? uploadServices.first().jid() : serviceJid,
                           fileName, fileSize, mimeType);
    }

    void remember(const QString &id, const QString &serviceJid)
    {
        if (pending.size() >= MaximumPendingRequests) {
            pending.remove(pendingOrder.takeFirst());
        }
        pending.insert(id, serviceJid);
        pendingOrder.append(id);
    }
    // Whether the answer from `from` with `id` answers a pending request; it is forgotten then.
    bool takeAnswer(const QString &id, const QString &from)
    {
        const auto it = pending.constFind(id);
        if (it == pending.cend()) {
            return false;
        }
        // The server's own answers may come without "from".
        const bool fromService = from == *it
            || (from.isEmpty() && q->client() && *it == q->client()->configuration().domain());
        if (!fromService) {
            return false;
        }
        pending.erase(it);
        pendingOrder.removeOne(id);
        return true;
    }

    // Hands the services of the watch that were not handed in this session to handleDiscoInfo().
    void handWatchedServices()
    {
        if (!watch) {
            return;
        }
        const auto services = watch->services().value();
        for (const auto &service : services) {
            if (handedServices.contains(service.jid)) {
                continue;
            }
            handedServices.insert(service.jid);
            KorviDiscoveryIq iq;
            iq.setType(KorviIq::Result);
            iq.setFrom(service.jid);
            iq.setFeatures(service.info.features());
            iq.setIdentities(service.info.identities());
            iq.setDataForms(service.info.dataForms());
            q->handleDiscoInfo(iq);
        }
    }

    KorviUploadRequestManager *q;
    QList<KorviUploadService> uploadServices;
    // Request id -> the service it was sent to.
    QHash<QString, QString> pending;
    QList<QString> pendingOrder;
    std::optional<KorviDiscoServicesWatch> watch;
    QPropertyNotifier watchNotifier;
    // The services of the watch already handed on in this session.
    QSet<QString> handedServices;
    QList<QMetaObject::Connection> connections;
};

KorviUploadRequestManager::KorviUploadRequestManager()
    : d(std::make_unique<KorviUploadRequestManagerPrivate>(this))
{ }

KorviUploadRequestManager::~KorviUploadRequestManager() = default;

QString KorviUploadRequestManager::requestUploadSlot(const QString &fileName, qint64 fileSize,
                                                     const QMimeType &mimeType,
                                                     const QString &uploadServiceJid)
{
    if ((d->uploadServices.isEmpty() && uploadServiceJid.isEmpty()) || !client()) {
        return {};
    }
    const auto request = d->buildRequest(fileName, fileSize, mimeType, uploadServiceJid);
    if (!client()->sendPacket(request)) {
        return {};
    }
    d->remember(request.id(), request.to());
    return request.id();
}

QString KorviUploadRequestManager::requestUploadSlot(const QFileInfo &file,
                                                     const QString &uploadServiceJid)
{
    return requestUploadSlot(file, file.fileName(), uploadServiceJid);
}

QString KorviUploadRequestManager::requestUploadSlot(const QFileInfo &file,
                                                     const QString &customFileName,
                                                     const QString &uploadServiceJid)
{
    return requestUploadSlot(customFileName, file.size(), QMimeDatabase().mimeTypeForFile(file),
                             uploadServiceJid);
}

namespace {

// A slot only with https URLs.
KorviTask<KorviUploadRequestManager::SlotResult> sendSecureSlotRequest(KorviClient *client,
                                                                      KorviHttpUploadRequestIq request)
{
    auto result = co_await sendSlotRequest(client, std::move(request));
    if (const auto *slot = std::get_if<KorviHttpUploadSlotIq>(&result); slot && !isSecure(*slot)) {
        co_return KorviError {InsecureUrlError, {}};
    }
    co_return result;
}

} // namespace

KorviTask<KorviUploadRequestManager::SlotResult>
KorviUploadRequestManager::requestSlot(const QString &fileName, qint64 fileSize,
                                       const QMimeType &mimeType, const QString &uploadServiceJid)
{
    if (auto refusal
        = slotRequestRefusal(!d->uploadServices.isEmpty() || !uploadServiceJid.isEmpty(), client())) {
        return makeReadyTask(SlotResult(std::move(*refusal)));
    }
    return sendSecureSlotRequest(client(),
                                 d->buildRequest(fileName, fileSize, mimeType, uploadServiceJid));
}

KorviTask<KorviUploadRequestManager::SlotResult>
KorviUploadRequestManager::requestSlot(const QFileInfo &file, const QString &uploadServiceJid)
{
    return requestSlot(file, file.fileName(), uploadServiceJid);
}

KorviTask<KorviUploadRequestManager::SlotResult>
KorviUploadRequestManager::requestSlot(const QFileInfo &file, const QString &customFileName,
                                       const QString &uploadServiceJid)
{
    return requestSlot(customFileName, file.size(), QMimeDatabase().mimeTypeForFile(file),
                       uploadServiceJid);
}

bool KorviUploadRequestManager::serviceFound() const
{
    return !d->uploadServices.isEmpty();
}

QList<KorviUploadService> KorviUploadRequestManager::uploadServices() const
{
    return d->uploadServices;
}

void KorviUploadRequestManager::handleDiscoInfo(const KorviDiscoveryIq &iq)
{
    if (!iq.features().contains(HttpUploadNs)) {
        return;
    }
    const auto identities = iq.identities();
    const bool store = std::any_of(identities.cbegin(), identities.cend(), [](const auto &identity) {
        return identity.category() == u"store" && identity.type() == u"file";
    });
    if (!store) {
        return;
    }
    KorviUploadService service;
    service.setJid(iq.from());
    if (const auto limit = uploadSizeLimit(iq.dataForm(HttpUploadNs));
        limit && *limit <= quint64(std::numeric_limits<qint64>::max())) {
        service.setSizeLimit(qint64(*limit));
    }
    d->uploadServices.append(service);
    Q_EMIT serviceFoundChanged();
}

bool KorviUploadRequestManager::handleStanza(const QDomElement &element)
{
    if (element.tagName() != u"iq") {
        return false;
    }
    const auto type = element.attribute(u"type"_s);
    const bool slotAnswer = type == u"result" && KorviHttpUploadSlotIq::isHttpUploadSlotIq(element);
    if ((!slotAnswer && type != u"error")
        || !d->takeAnswer(element.attribute(u"id"_s), element.attribute(u"from"_s))) {
        return false;
    }
    if (slotAnswer) {
        KorviHttpUploadSlotIq slot;
        slot.parse(element);
        if (!isSecure(slot)) {
            Q_EMIT logMessage(KorviLogger::WarningMessage,
                              u"Dropped the upload slot '"_s + slot.id() + u"': "_s + InsecureUrlError);
            return true;
        }
        Q_EMIT slotReceived(slot);
        return true;
    }
    KorviHttpUploadRequestIq request;
    request.parse(element);
    Q_EMIT requestFailed(request);
    return true;
}

void KorviUploadRequestManager::onRegistered(KorviClient *client)
{
    auto *discovery = client->findExtension<KorviDiscoveryManager>();
    if (!discovery) {
        return;
    }
    d->connections.append(connect(discovery, &KorviDiscoveryManager::infoReceived, this,
                                  &KorviUploadRequestManager::handleDiscoInfo));
    d->connections.append(connect(client, &KorviClient::disconnected, this, [this] {
        d->uploadServices.clear();
        d->handedServices.clear();
        Q_EMIT serviceFoundChanged();
    }));
    // A resumed session brings no new discovery: the services found before count again.
    d->connections.append(connect(client, &KorviClient::connected, this, [this, client] {
        if (client->streamManagementState() == KorviClient::StreamManagementResumed) {
            d->handWatchedServices();
        }
    }));
    d->watch = discovery->discoverServices(u"store"_s, u"file"_s, {HttpUploadNs.toString()});
    d->watchNotifier = d->watch->services().addNotifier([this] { d->handWatchedServices(); });
    d->handWatchedServices();
}

void KorviUploadRequestManager::onUnregistered(KorviClient *)
{
    for (const auto &connection : std::as_const(d->connections)) {
        disconnect(connection);
    }
    d->connections.clear();
    d->watchNotifier = {};
    d->watch.reset();
    d->handedServices.clear();
}
