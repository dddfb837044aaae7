// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviuploadrequestmanager.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korvihttpuploadservices_p.h"
#include "korvilifeguard_p.h"
#include "korvioutgoingclient.h"
#include "korvioutgoingiqmanager_p.h"

#include <QFileInfo>
#include <QMimeDatabase>
#include <QProperty>
#include <QSet>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Obtains HTTP upload slots and keeps the list of upload services that discovery finds. Services
// reach handleDiscoInfo() from the discovery manager's infoReceived() and from a service watch
// whose results are repacked as disco#info. A signal request runs from requestUploadSlot() through
// awaitAnswer() to report(), while requestSlot() gives a task; both build the request in
// buildRequest() and refuse slots without https URLs. The service list lives as long as the
// stream: a disconnection empties it, and a resumption fills it again from the watch.
class KorviUploadServicePrivate : public QSharedData
{
public:
    QString jid;
    // Stays -1 when the service announced no limit or one that does not fit a qint64.
    qint64 sizeLimit = -1;
};

KorviUploadService::KorviUploadService()
    : d(new KorviUploadServicePrivate)
{ }

// Defaulted here, where the private class is complete, as QSharedDataPointer needs it to copy and
// destroy the data.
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

const auto InsecureUrlError
    = u"The server replied with an insecure non-https url. This is forbidden by XEP-0363."_s;

// Both URLs must be https: a slot with an https PUT URL but an http GET URL is refused, and so is
// one that lacks either URL, because its scheme is then empty.
bool isSecure(const KorviHttpUploadSlotIq &slot)
{
    return slot.getUrl().scheme() == u"https" && slot.putUrl().scheme() == u"https";
}

// The request as requestFailed() reports it: answered by its service with the error.
KorviHttpUploadRequestIq failedRequest(KorviHttpUploadRequestIq request, const KorviStanza::Error &error)
{
    request.setType(KorviIq::Error);
    // The sender is taken from the addressee before the next step clears it; in the other order it
    // would be empty. The id is kept, so that the application can match the failure to its
    // request.
    request.setFrom(request.to());
    request.setTo({});
    request.setError(error);
    return request;
}

// The stanza error standing for a request that got no answer: the deadline, or the end of the
// stream.
KorviStanza::Error unanswered(const KorviError &error)
{
    if (error.value<Korvi::TimeoutError>()) {
        return KorviStanza::Error(KorviStanza::Error::Wait, KorviStanza::Error::RemoteServerTimeout,
                                  error.description);
    }
    // Every error other than the timeout ends up here, whatever ended the wait; the description
    // still tells them apart.
    return KorviStanza::Error(KorviStanza::Error::Cancel, KorviStanza::Error::RecipientUnavailable,
                              error.description);
}

} // namespace

class KorviUploadRequestManagerPrivate
{
public:
    explicit KorviUploadRequestManagerPrivate(KorviUploadRequestManager *q)
        : q(q)
    { }

    // With an empty serviceJid the list of services must not be empty, as first() needs an
    // element. Both callers make sure of that before they build a request.
    KorviHttpUploadRequestIq buildRequest(const QString &fileName, qint64 fileSize,
                                          const QMimeType &mimeType, const QString &serviceJid) const
    {
        return slotRequest(serviceJid.isEmpty() ? uploadServices.first().jid() : serviceJid,
                           fileName, fileSize, mimeType);
    }

    // Awaits the answer to a request of requestUploadSlot() and reports it through one signal.
    KorviTask<void> awaitAnswer(KorviTask<Korvi::IqResult> answer, KorviHttpUploadRequestIq request);
    void report(const KorviHttpUploadRequestIq &request, Korvi::IqResult answer);

    // Hands the services of the watch that were not handed in this session to handleDiscoInfo().
    void handWatchedServices()
    {
        // Without a discovery manager there is never a watch, and a call queued by the notifier
        // may still run after onUnregistered() has dropped it.
        if (!watch) {
            return;
        }
        // A copy, because the loop emits signals, and their slots may change or drop the watch.
        const auto services = watch->services().value();
        for (const auto &service : services) {
            if (handedServices.contains(service.jid)) {
                continue;
            }
            // Marked before it is handed on, so that a nested call from a slot of
            // serviceFoundChanged() does not hand on the same service twice.
            handedServices.insert(service.jid);
            KorviDiscoveryIq iq;
            iq.setType(KorviIq::Result);
            iq.setFrom(service.jid);
            iq.setFeatures(service.info.features());
            iq.setIdentities(service.info.identities());
            iq.setDataForms(service.info.dataForms());
            // The application may delete the manager from serviceFoundChanged().
            const Korvi::Private::LifeGuard alive(q);
            q->handleDiscoInfo(iq);
            if (!alive) {
                // This object went with the manager that owns it, so not even the set of handed
                // services may be touched now.
                return;
            }
        }
    }

    KorviUploadRequestManager *q;
    QList<KorviUploadService> uploadServices;
    std::optional<KorviDiscoServicesWatch> watch;
    // Declared after the watch and thus destroyed before it, the order that onUnregistered() keeps
    // as well.
    QPropertyNotifier watchNotifier;
    // The services of the watch already handed on in this session.
    QSet<QString> handedServices;
    // The connections made in onRegistered(), kept so that onUnregistered() cuts exactly these.
    QList<QMetaObject::Connection> connections;
};

// Takes both parameters by value: they live in the coroutine's frame during the wait, while
// references would dangle once requestUploadSlot() has returned.
KorviTask<void> KorviUploadRequestManagerPrivate::awaitAnswer(KorviTask<Korvi::IqResult> answer,
                                                              KorviHttpUploadRequestIq request)
{
    // A manager that goes drops the wait.
    answer.withContext(q);
    // Asked before the co_await, since afterwards a result that was ready cannot be told from one
    // that was waited for.
    const bool atOnce = answer.await_ready();
    auto result = co_await answer;
    // The plain pointer holds in the queued call too: Qt drops the call if its context object q is
    // destroyed first, and q owns this object.
    auto *self = this;
    if (atOnce) {
        // Not before requestUploadSlot() returned the id.
        QMetaObject::invokeMethod(
            q,
            [self, request = std::move(request), result = std::move(result)]() mutable {
                self->report(request, std::move(result));
            },
            Qt::QueuedConnection);
        co_return;
    }
    self->report(request, std::move(result));
}

// Each path emits exactly one of requestFailed() and slotReceived(). A KorviError means that no
// answer came; an element is an answer of the service, which can still be an error or carry no
// slot.
void KorviUploadRequestManagerPrivate::report(const KorviHttpUploadRequestIq &request,
                                              Korvi::IqResult answer)
{
    using Error = KorviStanza::Error;
    if (auto *failure = std::get_if<KorviError>(&answer)) {
        Q_EMIT q->requestFailed(failedRequest(request, unanswered(*failure)));
        return;
    }
    const auto &element = std::get<QDomElement>(answer);
    // Error answers arrive as elements only because requestUploadSlot() sets errorsAsElements.
    if (element.attribute(u"type"_s) == u"error") {
        // The stanza error with the service's details (a file too large, its limit).
        KorviIq iq;
        iq.parse(element);
        // An answer of type "error" from which no error can be read is still reported, as
        // undefined-condition.
        Q_EMIT q->requestFailed(failedRequest(
            request, iq.errorOptional().value_or(Error(Error::Cancel, Error::UndefinedCondition, {}))));
        return;
    }
    // Checked before parsing, so that a result with another payload is not taken for a slot with
    // empty fields.
    if (!KorviHttpUploadSlotIq::isHttpUploadSlotIq(element)) {
        Q_EMIT q->requestFailed(failedRequest(
            request, Error(Error::Cancel, Error::UndefinedCondition,
                           u"The upload service answered without a slot."_s)));
        return;
    }
    KorviHttpUploadSlotIq slot;
    slot.parse(element);
    if (!isSecure(slot)) {
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"Refused the upload slot '"_s + slot.id() + u"': "_s + InsecureUrlError);
        Q_EMIT q->requestFailed(
            failedRequest(request, Error(Error::Cancel, Error::NotAcceptable, InsecureUrlError)));
        return;
    }
    Q_EMIT q->slotReceived(slot);
}

KorviUploadRequestManager::KorviUploadRequestManager()
    : d(std::make_unique<KorviUploadRequestManagerPrivate>(this))
{ }

KorviUploadRequestManager::~KorviUploadRequestManager() = default;

QString KorviUploadRequestManager::requestUploadSlot(const QString &fileName, qint64 fileSize,
                                                     const QMimeType &mimeType,
                                                     const QString &uploadServiceJid)
{
    // Nothing is sent without a session.
    if ((d->uploadServices.isEmpty() && uploadServiceJid.isEmpty()) || !client()
        || !client()->isConnected()) {
        return {};
    }
    auto request = d->buildRequest(fileName, fileSize, mimeType, uploadServiceJid);
    // Read now, because the request is moved away before the return.
    const auto id = request.id();
    // One object goes to the stream and the other stays with the waiting coroutine for a failure
    // report. Both are moved from in the same statement, so they must be separate.
    auto sent = request;
    // The client's tracking takes the answer (from the service only) and bounds the wait; the
    // error answers come whole, with their upload details.
    Korvi::Private::IqRequestOptions options;
    options.errorsAsElements = true;
    d->awaitAnswer(client()->stream()->sendIq(std::move(sent), options), std::move(request));
    return id;
}

// With two arguments the string is the service's JID, not a file name. A custom name needs the
// overload with three, where an empty JID picks the first service found.
QString KorviUploadRequestManager::requestUploadSlot(const QFileInfo &file,
                                                     const QString &uploadServiceJid)
{
    return requestUploadSlot(file, file.fileName(), uploadServiceJid);
}

QString KorviUploadRequestManager::requestUploadSlot(const QFileInfo &file,
                                                     const QString &customFileName,
                                                     const QString &uploadServiceJid)
{
    // Size and MIME type come from the local file at this moment, whatever the custom name's
    // extension says. The file should not change before the upload, or it no longer matches the
    // announced size.
    return requestUploadSlot(customFileName, file.size(), QMimeDatabase().mimeTypeForFile(file),
                             uploadServiceJid);
}

namespace {

// A slot only with https URLs.
KorviTask<KorviUploadRequestManager::SlotResult> sendSecureSlotRequest(KorviClient *client,
                                                                      KorviHttpUploadRequestIq request)
{
    auto result = co_await sendSlotRequest(client, std::move(request));
    // Only a slot is checked; an error passes through unchanged.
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
    // A refusal comes back as a finished task, so callers handle it like any other error. The
    // first argument tells whether a service is known or named, which buildRequest() depends on.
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

// Sees every answer the discovery manager reports, so entities that are no upload service are
// passed over silently.
void KorviUploadRequestManager::handleDiscoInfo(const KorviDiscoveryIq &iq)
{
    if (!iq.features().contains(HttpUploadNs)) {
        return;
    }
    const auto identities = iq.identities();
    // Category and type must match within one identity: "store"/"other" next to "other"/"file"
    // does not count.
    const bool store = std::any_of(identities.cbegin(), identities.cend(), [](const auto &identity) {
        return identity.category() == u"store" && identity.type() == u"file";
    });
    if (!store) {
        return;
    }
    KorviUploadService service;
    service.setJid(iq.from());
    // The limit is unsigned. One above the qint64 maximum, such as 9223372036854775808, would turn
    // negative in the cast, so it is treated as not announced.
    if (const auto limit = uploadSizeLimit(iq.dataForm(HttpUploadNs));
        limit && *limit <= quint64(std::numeric_limits<qint64>::max())) {
        service.setSizeLimit(qint64(*limit));
    }
    d->uploadServices.append(service);
    // Emitted last: slots find the service already listed, and one that deletes the manager does
    // no harm to this method.
    Q_EMIT serviceFoundChanged();
}

void KorviUploadRequestManager::onRegistered(KorviClient *client)
{
    auto *discovery = client->findExtension<KorviDiscoveryManager>();
    // Without discovery nothing is watched or connected, and requests then need an explicit
    // service JID.
    if (!discovery) {
        return;
    }
    d->connections.append(connect(discovery, &KorviDiscoveryManager::infoReceived, this,
                                  &KorviUploadRequestManager::handleDiscoInfo));
    d->connections.append(connect(client, &KorviClient::disconnected, this, [this] {
        d->uploadServices.clear();
        // Cleared along with the list. If the JIDs stayed marked, handWatchedServices() would skip
        // them after a resumption and the list would remain empty.
        d->handedServices.clear();
        Q_EMIT serviceFoundChanged();
    }));
    // A resumed session brings no new discovery: the services found before count again.
    d->connections.append(connect(client, &KorviClient::connected, this, [this, client] {
        // In a new session the services come through the watch's notifier or infoReceived()
        // instead.
        if (client->streamManagementState() == KorviClient::StreamManagementResumed) {
            d->handWatchedServices();
        }
    }));
    d->watch = discovery->discoverServices(u"store"_s, u"file"_s, {HttpUploadNs.toString()});
    // From the event loop: a manager deleted from serviceFoundChanged() must not take the watch
    // away while it notifies.
    d->watchNotifier = d->watch->services().addNotifier([this] {
        QMetaObject::invokeMethod(this, [this] { d->handWatchedServices(); }, Qt::QueuedConnection);
    });
    // The notifier reports later changes only, so services that the watch knows already are handed
    // on here.
    d->handWatchedServices();
}

void KorviUploadRequestManager::onUnregistered(KorviClient *)
{
    for (const auto &connection : std::as_const(d->connections)) {
        disconnect(connection);
    }
    d->connections.clear();
    // The notifier observes a property of the watch, so it has to go first.
    d->watchNotifier = {};
    d->watch.reset();
    d->handedServices.clear();
}
