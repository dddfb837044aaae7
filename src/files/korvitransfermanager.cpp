// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvitransfermanager.h"

#include "korvibytestreamiq.h"
#include "korviclient.h"
#include "korvic2sstreammanager_p.h"
#include "korviconfiguration.h"
#include "korvidom_p.h"
#include "korvihostaddresses_p.h"
#include "korviibbiq.h"
#include "korvilifeguard_p.h"
#include "korvioutgoingclient.h"
#include "korvisocks.h"
#include "korvistreaminitiationiq.h"
#include "korvitransferjob_p.h"
#include "korviutils.h"
#include "korviutils_p.h"

#include <QDomElement>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using namespace Korvi::Private;

namespace {

// These four strings do double duty: discoveryFeatures() announces them, and the first two are
// also the option values of the stream-method field that both sides compare during the
// negotiation.
constexpr QStringView IbbNs = u"http://jabber.org/protocol/ibb";
constexpr QStringView ByteStreamsNs = u"http://jabber.org/protocol/bytestreams";
constexpr QStringView SiNs = u"http://jabber.org/protocol/si";
constexpr QStringView FileTransferNs = u"http://jabber.org/protocol/si/profile/file-transfer";

// Offers from peers that wait for the user's answer at once; further offers are refused.
constexpr qsizetype MaximumOpenOffers = 32;
// The stream hosts kept of the own proxy's answer about its addresses.
constexpr qsizetype MaximumProxyAddresses = 8;

// A code of 0 leaves the numeric code off the error, so callers that name only a type and a
// condition send just those.
KorviStanza::Error stanzaError(KorviStanza::Error::Type type,
                               KorviStanza::Error::Condition condition, int code = 0)
{
    KorviStanza::Error error(type, condition);
    if (code) {
        error.setCode(code);
    }
    return error;
}

} // namespace

// Holds the manager's state and routes stanzas to jobs. Answers find their job through the id it
// waits for and the sender (handleResponse()); requests from a peer find theirs through the sender
// and the stream id (findIncomingJobBySid()). Both walk the one list in `jobs`, so a job must pass
// through addJob() before any stanza can reach it.
class KorviTransferManagerPrivate
{
public:
    explicit KorviTransferManagerPrivate(KorviTransferManager *q)
        : q(q)
    { }

    // Empty without a client. It names the own stream hosts in an offer and is the requester's
    // part of the stream hash, so both uses must see the same JID.
    QString ownJid() const { return q->client() ? q->client()->configuration().jid() : QString(); }

    // Without a client the stanza is dropped silently, which spares the callers a check of their
    // own.
    void send(KorviStanza &&stanza)
    {
        if (q->client()) {
            q->client()->send(std::move(stanza));
        }
    }

    // Copies the request's id and addresses its sender, which is how the peer matches the error to
    // what it sent.
    void replyError(const KorviIq &request, KorviStanza::Error::Type type,
                    KorviStanza::Error::Condition condition, int code = 0)
    {
        KorviIq reply(KorviIq::Error);
        reply.setTo(request.from());
        reply.setId(request.id());
        reply.setError(stanzaError(type, condition, code));
        send(std::move(reply));
    }

    // An empty result, used as the plain acknowledgement of in-band open, data and close requests.
    void replyResult(const KorviIq &request)
    {
        KorviIq reply(KorviIq::Result);
        reply.setTo(request.from());
        reply.setId(request.id());
        send(std::move(reply));
    }

    // The sender is part of the key, so two peers may use the same stream id at once and neither
    // can reach the other's job. Returns null when nothing matches; callers then refuse the
    // request.
    KorviTransferIncomingJob *findIncomingJobBySid(const QString &from, const QString &sid) const
    {
        // A finished job keeps its stream id but takes no part in routing.
        for (auto *job : jobs) {
            if (job->d->direction == KorviTransferJob::IncomingDirection
                && Korvi::Private::isSameJid(job->d->jid, from) && job->d->sid == sid
                && job->d->state != KorviTransferJob::FinishedState) {
                // The direction check above is what makes this cast valid: the manager creates its
                // incoming jobs as KorviTransferIncomingJob.
                return static_cast<KorviTransferIncomingJob *>(job);
            }
        }
        return nullptr;
    }

    // Makes the job known to the routing and ties its end to the list. The manager's own handlers
    // are connected here, before the job is handed to the application.
    void addJob(KorviTransferJob *job)
    {
        // The limit is copied, so a later setStallTimeout() changes new jobs only.
        job->d->stallTimeout = stallTimeout;
        jobs.append(job);
        // By the time destroyed() is emitted only the QObject part is left, so the pointer is
        // compared and not used for anything else. The server may have been listening just for
        // this job, hence the second step.
        QObject::connect(job, &QObject::destroyed, q, [this](QObject *object) {
            jobs.removeIf([object](KorviTransferJob *job) { return job == object; });
            updateListening();
        });
        // The list is checked before the job is reported. The server is dealt with first, because
        // a slot of jobFinished() may delete the job.
        QObject::connect(job, &KorviTransferJob::finished, q, [this, job] {
            if (jobs.contains(job)) {
                updateListening();
                Q_EMIT q->jobFinished(job);
            }
        });
    }

    // The own SOCKS5 server listens only while an outgoing job that offered it waits.
    void updateListening()
    {
        // All conditions must hold for one job: offered but not yet answered, own addresses among
        // the offered hosts, and no connection so far. Two waiting jobs share the one server, and
        // it stays open until the second is served as well.
        const bool needed = std::any_of(jobs.cbegin(), jobs.cend(), [](KorviTransferJob *job) {
            return job->d->direction == KorviTransferJob::OutgoingDirection
                && job->d->state == KorviTransferJob::StartState && job->d->waitsForConnection
                && !job->d->socket;
        });
        // Closes only; socksServerSendOffer() is the place that opens the server.
        if (!needed && server->isListening()) {
            server->close();
        }
    }

    bool handleResponse(const QDomElement &element);
    void streamInitiationResultReceived(KorviTransferJob *job, const KorviStreamInitiationIq &iq);
    void streamInitiationSetReceived(const KorviStreamInitiationIq &iq);
    void jobStateChanged(KorviTransferJob *job, KorviTransferJob::State state);
    void socksServerSendOffer(KorviTransferJob *job);
    void socksServerConnected(QTcpSocket *socket, const QString &hostName, quint16 port);
    void byteStreamResultReceived(KorviTransferJob *job, const KorviByteStreamIq &iq);
    void byteStreamSetReceived(const KorviByteStreamIq &iq);
    void ibbResponseReceived(KorviTransferJob *job, KorviIq::Type type);
    void ibbOpenIqReceived(const KorviIbbOpenIq &iq);
    void ibbDataIqReceived(const KorviIbbDataIq &iq);
    void ibbCloseIqReceived(const KorviIbbCloseIq &iq);
    void sendIbbClose(KorviTransferJob *job);
    void sendIbbBlock(KorviTransferOutgoingJob *job);
    void queryProxyAddresses();
    void learnProxyAddresses(const QDomElement &answer);
    void sessionEnded();
    KorviTransferOutgoingJob *createOutgoingJob(const QString &jid, QIODevice *device,
                                                const KorviTransferFileInfo &fileInfo,
                                                const QString &sid, bool &offered);

    KorviTransferManager *q;
    // Used in both directions: the size proposed when opening an own stream, and the largest size
    // accepted from a peer. With 4096, a peer's open with 4096 is accepted and one with 8192 is
    // refused.
    int inBandBlockSize = 4096;
    // In order of creation, and including finished jobs until they are deleted, so code that walks
    // the list has to look at the state. A job that fails in createOutgoingJob() before its offer
    // is not in it.
    QList<KorviTransferJob *> jobs;
    QString proxy;
    // Read when a SOCKS5 offer is put together; true leaves the own server's addresses out.
    bool proxyOnly = false;
    // One server for all outgoing jobs; the stream hash in a connection's request tells which job
    // it belongs to.
    KorviSocksServer *server = nullptr;
    // Applied three times: to the methods offered, to the method a peer picks from them, and to
    // the methods a peer offers.
    KorviTransferJob::Methods supportedMethods = KorviTransferJob::AnyMethod;
    // Kept so that onUnregistered() can cut exactly the connections made in onRegistered().
    QList<QMetaObject::Connection> clientConnections;
    // The stream hosts that the configured proxy named itself, the only ones a contact may offer
    // on loopback or link-local addresses; replaced by each answer of the proxy and bounded by
    // MaximumProxyAddresses.
    QList<KorviByteStreamIq::StreamHost> ownProxies;
    // The id of the address query still open, empty when there is none. A newer query overwrites
    // it, and the answer to the older one is then no longer taken for it.
    QString proxyQueryId;
    std::chrono::milliseconds stallTimeout = 30s;
};

// The server does not listen yet; it starts with the first offer that needs it. As a child of the
// manager it is deleted along with it.
KorviTransferManager::KorviTransferManager()
    : d(std::make_unique<KorviTransferManagerPrivate>(this))
{
    d->server = new KorviSocksServer(this);
    connect(d->server, &KorviSocksServer::newConnection, this,
            [this](QTcpSocket *socket, const QString &hostName, quint16 port) {
                d->socksServerConnected(socket, hostName, port);
            });
}

KorviTransferManager::~KorviTransferManager()
{
    // The jobs are children of the manager; they must not report back while it goes.
    for (auto *job : std::as_const(d->jobs)) {
        // Cuts every connection from the job to the manager, the destroyed() handler of addJob()
        // among them. That handler uses the private object, which is gone by the time the QObject
        // destructor deletes the child jobs.
        job->disconnect(this);
    }
}

QString KorviTransferManager::proxy() const
{
    return d->proxy;
}

// Setting the same proxy again changes nothing and keeps what was learned. For another one the
// learned addresses are dropped at once, before the new answer is there, so the former proxy's
// hosts lose their privilege immediately. An answer of the former proxy that is still on its way
// fails the sender check in handleResponse().
void KorviTransferManager::setProxy(const QString &proxyJid)
{
    if (proxyJid == d->proxy) {
        return;
    }
    d->proxy = proxyJid;
    d->ownProxies.clear();
    d->queryProxyAddresses();
}

bool KorviTransferManager::proxyOnly() const
{
    return d->proxyOnly;
}

// Takes effect with the next SOCKS5 offer; hosts already offered stay valid and the server is not
// closed here.
void KorviTransferManager::setProxyOnly(bool proxyOnly)
{
    d->proxyOnly = proxyOnly;
}

std::chrono::milliseconds KorviTransferManager::stallTimeout() const
{
    return d->stallTimeout;
}

void KorviTransferManager::setStallTimeout(std::chrono::milliseconds timeout)
{
    d->stallTimeout = timeout;
}

KorviTransferJob::Methods KorviTransferManager::supportedMethods() const
{
    return d->supportedMethods;
}

// Also affects an offer that is still open, because the peer's choice is compared with the set as
// it is when the answer arrives. A job whose method is settled keeps it.
void KorviTransferManager::setSupportedMethods(KorviTransferJob::Methods methods)
{
    d->supportedMethods = methods;
}

QList<QString> KorviTransferManager::discoveryFeatures() const
{
    return {IbbNs.toString(), ByteStreamsNs.toString(), SiNs.toString(),
            FileTransferNs.toString()};
}

// True means the stanza was taken. Stream requests that match no job are taken too, since their
// handlers send the error reply themselves.
bool KorviTransferManager::handleStanza(const QDomElement &element)
{
    if (element.tagName() != u"iq") {
        return false;
    }
    const auto type = element.attribute(u"type"_s);
    if (type == u"result" || type == u"error") {
        // Answers go to the job that waits for them, whatever they carry.
        return d->handleResponse(element);
    }
    // With results and errors handled above, only the two request types may go on to the payload
    // handlers.
    if (type != u"get" && type != u"set") {
        return false;
    }
    const auto tag = iqPayloadXmlTag(element);
    if (tag == KorviIbbCloseIq::PayloadXmlTag) {
        KorviIbbCloseIq iq;
        iq.parse(element);
        d->ibbCloseIqReceived(iq);
        return true;
    }
    if (tag == KorviIbbDataIq::PayloadXmlTag) {
        KorviIbbDataIq iq;
        iq.parse(element);
        d->ibbDataIqReceived(iq);
        return true;
    }
    if (tag == KorviIbbOpenIq::PayloadXmlTag) {
        KorviIbbOpenIq iq;
        iq.parse(element);
        d->ibbOpenIqReceived(iq);
        return true;
    }
    if (tag == KorviByteStreamIq::PayloadXmlTag && type == u"set") {
        KorviByteStreamIq iq;
        iq.parse(element);
        d->byteStreamSetReceived(iq);
        return true;
    }
    if (tag == KorviStreamInitiationIq::PayloadXmlTag && type == u"set") {
        KorviStreamInitiationIq iq;
        iq.parse(element);
        d->streamInitiationSetReceived(iq);
        return true;
    }
    // Other requests (a bytestream or stream-initiation get) are answered by the client.
    return false;
}

void KorviTransferManager::onRegistered(KorviClient *client)
{
    // While the session can be resumed, the peers' IQs still reach the jobs.
    d->clientConnections.append(connect(client, &KorviClient::disconnected, this, [this] {
        // A resumable session leaves the jobs as they are. Whether it really was resumed shows at
        // the next connected(), which catches up on the ending if it was not.
        if (!this->client() || !this->client()->stream()->c2sStreamManager().canResume) {
            d->sessionEnded();
        }
    }));
    d->clientConnections.append(connect(client, &KorviClient::connected, this, [this] {
        // A new session instead of a resumed one: the peers' answers to earlier requests will not
        // come any more, and the proxy has to be asked again before its addresses count.
        if (this->client()->streamManagementState() != KorviClient::StreamManagementResumed) {
            d->sessionEnded();
            d->ownProxies.clear();
            d->queryProxyAddresses();
        }
    }));
    // A client that is already connected emits no connected() for this manager, so the first query
    // is made here.
    if (client->isConnected()) {
        d->queryProxyAddresses();
    }
}

// The connections are cut first, so a later disconnect of the client no longer reaches this
// manager; then the jobs that depend on the session end.
void KorviTransferManager::onUnregistered(KorviClient *)
{
    for (const auto &connection : std::as_const(d->clientConnections)) {
        disconnect(connection);
    }
    d->clientConnections.clear();
    d->sessionEnded();
}

// Asks the configured proxy for its stream hosts, which tell the own server's proxy from a
// contact's claim.
void KorviTransferManagerPrivate::queryProxyAddresses()
{
    // Returning early is no loss: the query is repeated when a new session connects and when
    // another proxy is set.
    if (proxy.isEmpty() || !q->client() || !q->client()->isConnected()) {
        return;
    }
    KorviByteStreamIq request;
    request.setType(KorviIq::Get);
    request.setTo(proxy);
    // Copied out before the request is moved into send(), as both the comparison in
    // handleResponse() and the timer below need it.
    const auto id = request.id();
    proxyQueryId = id;
    send(std::move(request));
    // Nothing waits for the answer but the list of the proxy's addresses; it is not awaited
    // longer than any request.
    if (const auto deadline = q->client()->configuration().iqRequestTimeout(); deadline > 0ms) {
        // With a deadline of 0 no timer is started and the query stays open until it is answered,
        // replaced or the session ends.
        QTimer::singleShot(deadline, q, [this, id] {
            // A second query may have started meanwhile, for instance after setProxy(); the timer
            // of the first must not cancel it.
            if (proxyQueryId == id) {
                proxyQueryId.clear();
            }
        });
    }
}

// Replaces the list as a whole: an answer without one usable host leaves it empty. Called for the
// manager's own query and for a job's query to the same proxy.
void KorviTransferManagerPrivate::learnProxyAddresses(const QDomElement &answer)
{
    KorviByteStreamIq iq;
    iq.parse(answer);
    auto hosts = iq.streamHosts();
    // Only entries under the proxy's own bare JID, with a host and a port, are kept. The proxy can
    // thus vouch for itself but not for hosts of other JIDs.
    hosts.removeIf([this](const KorviByteStreamIq::StreamHost &host) {
        return !Korvi::Private::isSameBareJid(host.jid(), proxy) || host.host().isEmpty()
            || host.port() == 0;
    });
    // The limit keeps the first entries: of 12 usable hosts 8 remain, of 3 all 3.
    ownProxies = hosts.first(std::min(hosts.size(), MaximumProxyAddresses));
}

// Without the session, negotiations and in-band transfers cannot go on; SOCKS5 data that flows
// already needs only its connection.
void KorviTransferManagerPrivate::sessionEnded()
{
    proxyQueryId.clear();
    // Iterates over a copy, so the loop does not depend on what ending a job does to the list.
    const auto current = jobs;
    for (auto *job : current) {
        // Offers that still wait for the user end here too, as do SOCKS5 jobs in StartState: their
        // offer or activation still needs an answer over the session.
        const bool flowing = job->d->method == KorviTransferJob::SocksMethod
            && job->d->state == KorviTransferJob::TransferState;
        if (!flowing) {
            job->terminate(KorviTransferJob::ProtocolError);
        }
    }
}

// Takes an answer only if both its id and its sender fit an open request; otherwise it returns
// false. The manager's own proxy query is checked first, then the outgoing jobs, where an answer
// can come from the job's proxy or from the peer.
bool KorviTransferManagerPrivate::handleResponse(const QDomElement &element)
{
    const auto from = element.attribute(u"from"_s);
    const auto id = element.attribute(u"id"_s);
    // A job that waits for nothing has an empty pending id, so an answer without an id would match
    // it.
    if (id.isEmpty()) {
        return false;
    }
    const auto type = element.attribute(u"type"_s) == u"result" ? KorviIq::Result : KorviIq::Error;
    const auto payload = iqPayloadXmlTag(element);
    // An error also closes the query; the addresses learned before stay in that case.
    if (!proxyQueryId.isEmpty() && id == proxyQueryId && from == proxy) {
        proxyQueryId.clear();
        if (type == KorviIq::Result && payload == KorviByteStreamIq::PayloadXmlTag) {
            learnProxyAddresses(element);
        }
        return true;
    }

    for (auto *job : std::as_const(jobs)) {
        if (job->d->direction != KorviTransferJob::OutgoingDirection || job->d->pendingIqId != id) {
            continue;
        }
        auto *outgoing = static_cast<KorviTransferOutgoingJob *>(job);
        const auto &proxyJid = job->d->proxyStreamHost.jid();
        // The job's proxy answers two different requests: the query for its address before the
        // offer, and the activation after the peer chose it. The peer's own answers are handled
        // further down.
        if (!proxyJid.isEmpty() && Korvi::Private::isSameJid(proxyJid, from)) {
            job->d->answerArrived();
            // The job has ended or moved on since it asked; the answer is taken without effect.
            if (job->d->state != KorviTransferJob::StartState) {
                return true;
            }
            // The socket tells the two requests apart. The address query goes out before any
            // stream host is offered, so no connection can exist yet at that point.
            if (job->d->socket) {
                // The answer to the activation.
                if (type == KorviIq::Result) {
                    outgoing->beginSending();
                } else {
                    Q_EMIT job->logMessage(KorviLogger::WarningMessage,
                                           u"Could not activate SOCKS5 proxy bytestream"_s);
                    job->terminate(KorviTransferJob::ProtocolError);
                }
                return true;
            }
            // The answer to the address query: without a usable address the proxy is still
            // named in the offer.
            if (type == KorviIq::Result && payload == KorviByteStreamIq::PayloadXmlTag) {
                KorviByteStreamIq iq;
                iq.parse(element);
                const auto hosts = iq.streamHosts();
                if (!hosts.isEmpty()) {
                    // Only the first host is offered to the peer. Until this assignment the entry
                    // held nothing but the JID set in streamInitiationResultReceived().
                    job->d->proxyStreamHost = hosts.first();
                }
                // The setting may have changed since the job asked, so the answer updates the
                // learned addresses only if this is still the configured proxy.
                if (Korvi::Private::isSameJid(proxyJid, proxy)) {
                    learnProxyAddresses(element);
                }
            }
            // Reached after an error as well: a proxy that does not tell its address does not stop
            // the offer of the own hosts.
            socksServerSendOffer(job);
            return true;
        }
        // The right id from a wrong sender is not accepted: a third party that guesses an id
        // cannot answer in the peer's place.
        if (!Korvi::Private::isSameJid(job->d->jid, from)) {
            continue;
        }
        // Must come before the state is handled, since the next step usually sends a new request
        // and starts waiting for that one.
        job->d->answerArrived();
        switch (job->d->state) {
        case KorviTransferJob::OfferState:
            if (type == KorviIq::Result) {
                KorviStreamInitiationIq iq;
                iq.parse(element);
                streamInitiationResultReceived(job, iq);
            } else {
                // The peer refused the offer.
                job->terminate(KorviTransferJob::AbortError);
            }
            break;
        case KorviTransferJob::StartState:
        case KorviTransferJob::TransferState:
            // In-band, the same path serves the answer to the open and the acknowledgement of each
            // block; ibbResponseReceived() tells them apart by the state.
            if (job->d->method == KorviTransferJob::InBandMethod) {
                ibbResponseReceived(job, type);
            } else if (type == KorviIq::Result) {
                KorviByteStreamIq iq;
                iq.parse(element);
                byteStreamResultReceived(job, iq);
            } else {
                // A receiver that reached none of the stream hosts answers with its query.
                job->terminate(payload == KorviByteStreamIq::PayloadXmlTag
                                   ? KorviTransferJob::ProtocolError
                                   : KorviTransferJob::AbortError);
            }
            break;
        // For example the answer to a close that was sent while the job was ending; it is taken so
        // that it goes no further.
        case KorviTransferJob::FinishedState:
            break;
        }
        return true;
    }
    return false;
}

// Returns null for a bare JID or when a slot of jobStarted() deleted the job. A file that cannot
// be opened still yields a job, which ends with FileAccessError, so the caller learns of that
// through the job's signals.
KorviTransferJob *KorviTransferManager::sendFile(const QString &jid, const QString &filePath,
                                                 const QString &description)
{
    // The negotiation runs between two connected resources; a bare JID would not say which of the
    // recipient's clients is meant.
    if (KorviUtils::jidToResource(jid).isEmpty()) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"The file recipient's JID must be a full JID"_s);
        return nullptr;
    }
    const QFileInfo info(filePath);
    KorviTransferFileInfo fileInfo;
    fileInfo.setDate(info.lastModified());
    fileInfo.setName(info.fileName());
    fileInfo.setSize(info.size());
    fileInfo.setDescription(description);

    auto *file = new QFile(filePath, this);
    if (!file->open(QIODevice::ReadOnly)) {
        Q_EMIT logMessage(KorviLogger::WarningMessage, u"Could not read from %1"_s.arg(filePath));
        delete file;
        // The null device makes createOutgoingJob() end the job with FileAccessError.
        file = nullptr;
    } else if (!file->isSequential()) {
        // The digest is part of the offer, so the file is read through once before anything is
        // sent, and the call blocks for that long. A file of 40000 bytes is read in pieces of
        // 16384, 16384 and 7232. A sequential file could not be rewound afterwards and is offered
        // without a digest.
        QCryptographicHash hash(QCryptographicHash::Md5);
        QByteArray buffer(16384, Qt::Uninitialized);
        qint64 read = 0;
        while ((read = file->read(buffer.data(), buffer.size())) > 0) {
            hash.addData(QByteArrayView(buffer.constData(), read));
        }
        // Hashing left the position at the end; without this the transfer would find no data.
        file->seek(0);
        fileInfo.setHash(hash.result());
    }

    bool offered = false;
    auto *job = d->createOutgoingJob(jid, file, fileInfo, {}, offered);
    // The QFile was made here and not by the caller, unlike in the overload that takes a device.
    job->d->ownsDevice = true;
    // Nothing listens to the new job yet: no change to tell.
    job->d->localFileUrl = QUrl::fromLocalFile(filePath);
    if (file) {
        // The file goes with the job.
        connect(job, &QObject::destroyed, file, &QObject::deleteLater);
    }
    // The job ended before an offer went out. It is returned without jobStarted(), and since
    // addJob() was not reached, jobFinished() does not follow either; the job's own signals still
    // tell the outcome.
    if (!offered) {
        return job;
    }
    const LifeGuard alive(job);
    Q_EMIT jobStarted(job);
    // Null when the application deleted the job from jobStarted().
    return alive ? job : nullptr;
}

// The device stays the caller's, and the file information goes into the offer as given: no digest
// is computed here. An empty stream id has one generated.
KorviTransferJob *KorviTransferManager::sendFile(const QString &jid, QIODevice *device,
                                                 const KorviTransferFileInfo &fileInfo,
                                                 const QString &sid)
{
    if (KorviUtils::jidToResource(jid).isEmpty()) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"The file recipient's JID must be a full JID"_s);
        return nullptr;
    }
    bool offered = false;
    KorviTransferJob *job = d->createOutgoingJob(jid, device, fileInfo, sid, offered);
    if (!offered) {
        return job;
    }
    const LifeGuard alive(job);
    Q_EMIT jobStarted(job);
    // Null when the application deleted the job from jobStarted().
    return alive ? job : nullptr;
}

// Returns a job in every case; `offered` becomes true only when the request was sent. A job that
// fails one of the first checks ends without the manager tracking it.
KorviTransferOutgoingJob *KorviTransferManagerPrivate::createOutgoingJob(
    const QString &jid, QIODevice *device, const KorviTransferFileInfo &fileInfo,
    const QString &sid, bool &offered)
{
    auto *job = new KorviTransferOutgoingJob(jid, q->client(), q);
    // The peer's requests and the SOCKS5 stream hash refer to this id, so it has to be set before
    // the offer and stay the same afterwards.
    job->d->sid = sid.isEmpty() ? KorviUtils::generateStanzaHash(36) : sid;
    job->d->fileInfo = fileInfo;
    job->d->device = device;

    if (!device || !device->isReadable()) {
        job->terminate(KorviTransferJob::FileAccessError);
        return job;
    }
    // AnyMethod is 3, the in-band bit 1 and the SOCKS5 bit 2 together, so the test asks whether at
    // least one method is enabled.
    if (!(supportedMethods & KorviTransferJob::AnyMethod) || !q->client()) {
        job->terminate(KorviTransferJob::ProtocolError);
        return job;
    }
    job->watchSource();

    KorviDataForm::Field field(KorviDataForm::Field::ListSingle, u"stream-method"_s);
    QList<std::pair<QString, QString>> options;
    // The form lists each enabled method as an option; the peer picks one of them in its answer.
    if (supportedMethods & KorviTransferJob::InBandMethod) {
        options.append({QString(), IbbNs.toString()});
    }
    if (supportedMethods & KorviTransferJob::SocksMethod) {
        options.append({QString(), ByteStreamsNs.toString()});
    }
    field.setOptions(options);
    KorviDataForm form(KorviDataForm::Form);
    form.appendField(std::move(field));

    addJob(job);
    // Connected before any slot of the application, which may delete the job from its own.
    QObject::connect(job, &KorviTransferJob::stateChanged, q,
                     [this, job](KorviTransferJob::State state) {
                         // The peer hears of an aborted or timed-out in-band stream.
                         const auto error = job->d->error;
                         // Limited to these two errors because the other ends of an in-band stream
                         // either sent the close already, as in sendIbbBlock(), or have no session
                         // left to send it over.
                         if (state == KorviTransferJob::FinishedState && jobs.contains(job)
                             && job->d->method == KorviTransferJob::InBandMethod
                             && (error == KorviTransferJob::AbortError
                                 || error == KorviTransferJob::TimeoutError)) {
                             sendIbbClose(job);
                         }
                     });

    KorviStreamInitiationIq request;
    request.setType(KorviIq::Set);
    request.setTo(jid);
    request.setProfile(KorviStreamInitiationIq::FileTransfer);
    request.setFileInfo(fileInfo);
    request.setFeatureForm(form);
    request.setSiId(job->d->sid);
    // The id is registered before send() takes the request over by move.
    job->d->awaitAnswer(request.id());
    send(std::move(request));
    offered = true;
    return job;
}

// Takes the peer's choice of method and sends the first request for it. For SOCKS5 with a proxy
// that is the query for the proxy's address, and the offer of stream hosts follows from
// handleResponse(); without a proxy the offer goes out at once.
void KorviTransferManagerPrivate::streamInitiationResultReceived(KorviTransferJob *job,
                                                                 const KorviStreamInitiationIq &iq)
{
    const auto fields = iq.featureForm().constFields();
    for (const auto &field : fields) {
        if (field.key() != u"stream-method") {
            continue;
        }
        const auto value = field.value().toString();
        // A choice that is not enabled here is ignored like an unknown one. The method then stays
        // NoMethod, and the last branch below ends the job.
        if (value == IbbNs && (supportedMethods & KorviTransferJob::InBandMethod)) {
            job->d->method = KorviTransferJob::InBandMethod;
        } else if (value == ByteStreamsNs && (supportedMethods & KorviTransferJob::SocksMethod)) {
            job->d->method = KorviTransferJob::SocksMethod;
        }
    }
    // The application may delete the job, or the manager, from stateChanged().
    const LifeGuard alive(q, job);
    job->setState(KorviTransferJob::StartState);
    if (!alive) {
        return;
    }
    // The job still exists, but a slot may have aborted it; nothing more must be sent for it then.
    if (job->d->state != KorviTransferJob::StartState) {
        return;
    }

    if (job->d->method == KorviTransferJob::SocksMethod) {
        if (!proxy.isEmpty()) {
            // handleResponse() recognises the proxy's answers by this JID, so it is set before the
            // query goes out.
            job->d->proxyStreamHost.setJid(proxy);
            KorviByteStreamIq request;
            request.setType(KorviIq::Get);
            request.setTo(proxy);
            request.setSid(job->d->sid);
            job->d->awaitAnswer(request.id());
            send(std::move(request));
        } else {
            socksServerSendOffer(job);
        }
    } else if (job->d->method == KorviTransferJob::InBandMethod) {
        // Sets what readBlock() is asked for later; it has to equal the size named in the open
        // request, which the peer may enforce.
        job->d->blockSize = inBandBlockSize;
        KorviIbbOpenIq request;
        request.setTo(job->d->jid);
        request.setSid(job->d->sid);
        request.setBlockSize(inBandBlockSize);
        job->d->awaitAnswer(request.id());
        send(std::move(request));
    } else {
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"KorviTransferManager received an unsupported method"_s);
        job->terminate(KorviTransferJob::ProtocolError);
    }
}

// Offers the own server's addresses first and the proxy last. With two local addresses and a proxy
// the peer gets three hosts, in that order. Ends the job with ProtocolError when there is none to
// offer.
void KorviTransferManagerPrivate::socksServerSendOffer(KorviTransferJob *job)
{
    QList<KorviByteStreamIq::StreamHost> hosts;
    if (!proxyOnly) {
        const auto addresses = discoverHostAddresses();
        // Port 0 lets the system pick a free one. A server that already listens for another job is
        // used as it is, with its port.
        if (!addresses.isEmpty() && !server->isListening() && !server->listen(0)) {
            qWarning("KorviSocksServer could not start listening");
        }
        if (server->isListening()) {
            for (const auto &address : addresses) {
                KorviByteStreamIq::StreamHost host;
                host.setJid(ownJid());
                host.setHost(address.toString());
                host.setPort(server->serverPort());
                hosts.append(host);
            }
            // Has to be set before updateListening() at the end, which would otherwise see no
            // waiting job and close the server just opened.
            job->d->waitsForConnection = !hosts.isEmpty();
        }
    }
    if (!job->d->proxyStreamHost.jid().isEmpty()) {
        hosts.append(job->d->proxyStreamHost);
    }
    if (hosts.isEmpty()) {
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"Could not determine local stream hosts"_s);
        job->terminate(KorviTransferJob::ProtocolError);
        // Closes a server that was left open but that no job waits for.
        updateListening();
        return;
    }
    KorviByteStreamIq request;
    request.setType(KorviIq::Set);
    request.setTo(job->d->jid);
    request.setSid(job->d->sid);
    request.setStreamHosts(hosts);
    job->d->awaitAnswer(request.id());
    send(std::move(request));
    updateListening();
}

// Gives a connection to the job whose stream hash the client asked for. Data does not flow yet:
// that starts in byteStreamResultReceived(), once the peer has confirmed which host it uses.
void KorviTransferManagerPrivate::socksServerConnected(QTcpSocket *socket, const QString &hostName,
                                                       quint16 port)
{
    const auto own = ownJid();
    for (auto *job : std::as_const(jobs)) {
        const auto &p = *job->d;
        // A job takes one connection only, as the flag is cleared below. The port has to be 0, the
        // value the SOCKS5 bytestream protocol prescribes, and the hash covers the stream id and
        // both JIDs, so a connection cannot be matched to another peer's job.
        if (p.direction == KorviTransferJob::OutgoingDirection
            && p.method == KorviTransferJob::SocksMethod && p.state == KorviTransferJob::StartState
            && p.waitsForConnection && !p.socket && port == 0
            && hostName == streamHash(p.sid, own, p.jid)) {
            auto *outgoing = static_cast<KorviTransferOutgoingJob *>(job);
            // The socket now belongs to the job and is deleted with it.
            socket->setParent(job);
            job->d->socket = socket;
            job->d->waitsForConnection = false;
            QObject::connect(socket, &QTcpSocket::disconnected, outgoing,
                             &KorviTransferOutgoingJob::disconnected);
            outgoing->discardIncoming();
            updateListening();
            return;
        }
    }
    Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                         u"KorviSocksServer got a connection for a unknown stream"_s);
    socket->close();
}

// The peer names the stream host it reached. If that is the proxy, the job connects there itself
// and activates the stream; otherwise the connection that came in at the own server is used.
void KorviTransferManagerPrivate::byteStreamResultReceived(KorviTransferJob *job,
                                                           const KorviByteStreamIq &iq)
{
    if (job->d->method != KorviTransferJob::SocksMethod
        || job->d->state != KorviTransferJob::StartState) {
        return;
    }
    auto *outgoing = static_cast<KorviTransferOutgoingJob *>(job);
    const auto &proxyJid = job->d->proxyStreamHost.jid();
    // The peer has made its choice, so later connections for this stream are no longer wanted and
    // the server may close.
    job->d->waitsForConnection = false;
    if (!proxyJid.isEmpty() && Korvi::Private::isSameJid(iq.streamHostUsed(), proxyJid)) {
        // Activated once connected.
        if (job->d->socket) {
            // The peer may have connected directly and still chosen the proxy. The signals are cut
            // first, so that closing the spare socket is not taken for the end of the job's
            // stream.
            job->d->socket->disconnect(job);
            job->d->socket->close();
            job->d->socket->deleteLater();
            job->d->socket = nullptr;
        }
        updateListening();
        outgoing->openProxyConnection();
        return;
    }
    updateListening();
    // The host's JID in the answer is not decisive here: what counts is a connection that is still
    // up.
    if (job->d->socket && job->d->socket->state() == QAbstractSocket::ConnectedState) {
        outgoing->beginSending();
        return;
    }
    Q_EMIT job->logMessage(KorviLogger::WarningMessage,
                           u"Client says they connected to our SOCKS server, but they did not"_s);
    job->terminate(KorviTransferJob::ProtocolError);
}

// On success nothing is answered here, because the job itself answers the offer after trying the
// hosts. A second offer for the same stream makes useStreamHosts() return false and is refused
// like one for an unknown stream.
void KorviTransferManagerPrivate::byteStreamSetReceived(const KorviByteStreamIq &iq)
{
    auto *job = findIncomingJobBySid(iq.from(), iq.sid());
    if (job && job->d->method == KorviTransferJob::SocksMethod
        && job->d->state == KorviTransferJob::StartState && !job->d->socket
        && job->useStreamHosts(iq, ownProxies)) {
        return;
    }
    replyError(iq, KorviStanza::Error::Auth, KorviStanza::Error::NotAcceptable, 406);
}

// Does not touch the job's state. Callers that are about to end the job call terminate() right
// after it.
void KorviTransferManagerPrivate::sendIbbClose(KorviTransferJob *job)
{
    KorviIbbCloseIq request;
    request.setTo(job->d->jid);
    request.setSid(job->d->sid);
    job->d->awaitAnswer(request.id());
    send(std::move(request));
}

// Drives an in-band transfer one answer at a time: the accepted open sends block 0, and each
// acknowledgement sends the next, so at most one block is in flight.
void KorviTransferManagerPrivate::ibbResponseReceived(KorviTransferJob *job, KorviIq::Type type)
{
    auto &p = *job->d;
    if (p.method != KorviTransferJob::InBandMethod || p.state == KorviTransferJob::FinishedState) {
        return;
    }
    if (type == KorviIq::Error) {
        // The peer refused the open or a block; the stream is closed for it as well, and the job
        // ends.
        sendIbbClose(job);
        job->terminate(KorviTransferJob::ProtocolError);
        return;
    }
    auto *outgoing = static_cast<KorviTransferOutgoingJob *>(job);
    if (p.state == KorviTransferJob::StartState) {
        // The open was accepted: a sequential source may have its next block later.
        const auto resume = [this, outgoing] {
            // While a block is in flight the flag is false and new data from the source is
            // ignored, as the acknowledgement will fetch it. Sending here as well would put two
            // blocks on the way.
            if (jobs.contains(outgoing) && outgoing->d->awaitingData) {
                sendIbbBlock(outgoing);
            }
        };
        if (p.device) {
            QObject::connect(p.device, &QIODevice::readyRead, outgoing, resume);
            // Queued, so the end of the data is handled from the event loop and not inside the
            // device's own emission.
            QObject::connect(p.device, &QIODevice::readChannelFinished, outgoing, resume,
                             Qt::QueuedConnection);
        }
        outgoing->wakeOnSourceLoss(resume);
        const LifeGuard alive(q, job);
        job->setState(KorviTransferJob::TransferState);
        // `p` refers into the job, so this check has to come before it is read again.
        if (!alive) {
            return;
        }
        // A slot may have aborted the job from stateChanged().
        if (p.state != KorviTransferJob::TransferState) {
            return;
        }
    }
    sendIbbBlock(outgoing);
}

// Sends the next block of an in-band transfer whose previous block was acknowledged, or its end.
void KorviTransferManagerPrivate::sendIbbBlock(KorviTransferOutgoingJob *job)
{
    auto &p = *job->d;
    // Cleared before reading; only the Wait case sets it again, which allows one wake-up per wait.
    p.awaitingData = false;
    QByteArray block;
    switch (job->readBlock(p.blockSize, block)) {
    case KorviTransferOutgoingJob::Read::Block:
        break;
    case KorviTransferOutgoingJob::Read::Wait:
        p.awaitingData = true;
        return;
    case KorviTransferOutgoingJob::Read::End:
        // The previous block was acknowledged before this call, so the peer has answered for all
        // the data by now. The job does not wait for the answer to the close.
        sendIbbClose(job);
        job->terminate(KorviTransferJob::NoError);
        return;
    case KorviTransferOutgoingJob::Read::Short:
        Q_EMIT job->logMessage(KorviLogger::WarningMessage,
                               u"The source ended after %1 of the announced %2 bytes"_s.arg(
                                   QString::number(p.done), QString::number(p.fileInfo.size())));
        [[fallthrough]];
    case KorviTransferOutgoingJob::Read::Failed:
        sendIbbClose(job);
        job->terminate(KorviTransferJob::FileAccessError);
        return;
    }
    KorviIbbDataIq request;
    request.setTo(p.jid);
    request.setSid(p.sid);
    request.setSequence(quint16(p.nextSequence));
    request.setPayload(block);
    // The number has 16 bits: after 65535 comes 0. With blocks of 4096, a file of 10000 bytes goes
    // out as numbers 0, 1 and 2 with 4096, 4096 and 1808 bytes, and the call after that finds the
    // end.
    p.nextSequence = (p.nextSequence + 1) & 0xFFFF;
    p.awaitAnswer(request.id());
    send(std::move(request));
    // Counts what was handed to the client, which may be one block ahead of what the peer
    // acknowledged.
    p.done += block.size();
    // Last on purpose of order: a slot may delete the job, and nothing here uses it afterwards.
    Q_EMIT job->progress(p.done, p.fileInfo.size());
}

// Checks an offer, picks the method and creates the job, then leaves the decision to the
// application. The offer is not accepted here; jobStateChanged() answers it when the job leaves
// OfferState.
void KorviTransferManagerPrivate::streamInitiationSetReceived(const KorviStreamInitiationIq &iq)
{
    using Error = KorviStanza::Error;
    if (iq.profile() != KorviStreamInitiationIq::FileTransfer) {
        replyError(iq, Error::Cancel, Error::BadRequest, 400);
        return;
    }
    // With nobody connected to fileReceived() there is no one who could accept, and the offer
    // would stay open for good.
    if (!q->isSignalConnected(QMetaMethod::fromSignal(&KorviTransferManager::fileReceived))) {
        replyError(iq, Error::Cancel, Error::Forbidden, 403);
        return;
    }
    const auto openOffers = std::count_if(jobs.cbegin(), jobs.cend(), [](KorviTransferJob *job) {
        return job->d->direction == KorviTransferJob::IncomingDirection
            && job->d->state == KorviTransferJob::OfferState;
    });
    auto *existing = findIncomingJobBySid(iq.from(), iq.siId());
    // The count covers the offers of all peers together: with 32 waiting, the next one is refused
    // whoever sends it. A second offer with the stream id of a running job is refused too, since
    // later requests could not be told apart.
    if (openOffers >= MaximumOpenOffers
        || (existing && existing->d->state != KorviTransferJob::FinishedState)) {
        replyError(iq, Error::Wait, Error::ResourceConstraint);
        return;
    }

    KorviTransferJob::Methods offered;
    const auto fields = iq.featureForm().constFields();
    for (const auto &field : fields) {
        if (field.key() != u"stream-method") {
            continue;
        }
        const auto options = field.options();
        for (const auto &option : options) {
            if (option.second == ByteStreamsNs) {
                offered |= KorviTransferJob::SocksMethod;
            } else if (option.second == IbbNs) {
                offered |= KorviTransferJob::InBandMethod;
            }
        }
    }
    // If a peer offers both methods (3) and only in-band (1) is enabled, 3 & 1 leaves 1 and the
    // stream runs in-band.
    offered &= supportedMethods;
    KorviTransferJob::Method method = KorviTransferJob::NoMethod;
    // SOCKS5 is preferred when both sides have both methods.
    if (offered & KorviTransferJob::SocksMethod) {
        method = KorviTransferJob::SocksMethod;
    } else if (offered & KorviTransferJob::InBandMethod) {
        method = KorviTransferJob::InBandMethod;
    } else {
        replyError(iq, Error::Cancel, Error::BadRequest, 400);
        return;
    }

    auto *job = new KorviTransferIncomingJob(iq.from(), q->client(), q);
    // Kept because the offer's request is answered much later, when only the job is at hand.
    job->d->offerIqId = iq.id();
    job->d->sid = iq.siId();
    job->d->fileInfo = iq.fileInfo();
    job->d->method = method;
    addJob(job);
    // Connected before fileReceived(), so that a slot that accepts at once is noticed.
    // Single-shot, because the first change of state is the decision about the offer and later
    // ones must not answer it again.
    QObject::connect(job, &KorviTransferJob::stateChanged, q,
                     [this, job](KorviTransferJob::State state) { jobStateChanged(job, state); },
                     Qt::SingleShotConnection);
    Q_EMIT q->fileReceived(job);
}

// Sends the answer to the offer. StartState with a writable device means accepted; anything else
// is refused with a Forbidden error, including an accept() into a device that cannot be written.
void KorviTransferManagerPrivate::jobStateChanged(KorviTransferJob *job,
                                                  KorviTransferJob::State state)
{
    if (!jobs.contains(job)) {
        return;
    }
    const auto &p = *job->d;
    if (state == KorviTransferJob::StartState && p.device && p.device->isWritable()) {
        KorviDataForm::Field field(KorviDataForm::Field::ListSingle, u"stream-method"_s);
        field.setValue(p.method == KorviTransferJob::SocksMethod ? ByteStreamsNs.toString()
                                                                 : IbbNs.toString());
        KorviDataForm form(KorviDataForm::Submit);
        form.appendField(std::move(field));

        KorviStreamInitiationIq answer;
        answer.setType(KorviIq::Result);
        answer.setTo(p.jid);
        answer.setId(p.offerIqId);
        answer.setProfile(KorviStreamInitiationIq::FileTransfer);
        answer.setFeatureForm(form);
        // The acceptance goes out before jobStarted(), whose slots may abort or delete the job.
        send(std::move(answer));
        Q_EMIT q->jobStarted(job);
        return;
    }
    KorviIq answer(KorviIq::Error);
    answer.setTo(p.jid);
    answer.setId(p.offerIqId);
    answer.setError(stanzaError(KorviStanza::Error::Cancel, KorviStanza::Error::Forbidden, 403));
    send(std::move(answer));
    job->terminate(KorviTransferJob::AbortError);
}

// Opens the in-band stream of an accepted offer. The checks before the state change refuse the
// request but leave the job as it is, so a peer may try again with another block size.
void KorviTransferManagerPrivate::ibbOpenIqReceived(const KorviIbbOpenIq &iq)
{
    using Error = KorviStanza::Error;
    auto *job = findIncomingJobBySid(iq.from(), iq.sid());
    if (!job || job->d->method != KorviTransferJob::InBandMethod) {
        replyError(iq, Error::Cancel, Error::ItemNotFound);
        return;
    }
    // The Modify type tells the peer that a changed request can succeed, here one with a smaller
    // block.
    if (iq.blockSize() > inBandBlockSize) {
        replyError(iq, Error::Modify, Error::ResourceConstraint);
        return;
    }
    if (iq.blockSize() < 1) {
        replyError(iq, Error::Modify, Error::BadRequest);
        return;
    }
    // Only a stream the user accepted, into a device that takes the data.
    const auto &p = *job->d;
    if (p.state != KorviTransferJob::StartState || !p.device || !p.device->isWritable()) {
        replyError(iq, Error::Cancel, Error::NotAcceptable);
        return;
    }
    // From now on each block is measured against the peer's size, which may be smaller than the
    // own limit: after an open with 1024, a block of 2000 bytes ends the job.
    job->d->blockSize = int(iq.blockSize());
    // Answered before the change of state, whose slots may delete the job.
    replyResult(iq);
    job->setState(KorviTransferJob::TransferState);
}

// Stores one block and acknowledges it afterwards, which is the peer's sign to send the next. A
// block is thus confirmed only once storeData() has taken it.
void KorviTransferManagerPrivate::ibbDataIqReceived(const KorviIbbDataIq &iq)
{
    using Error = KorviStanza::Error;
    auto *job = findIncomingJobBySid(iq.from(), iq.sid());
    if (!job || job->d->method != KorviTransferJob::InBandMethod
        || job->d->state != KorviTransferJob::TransferState) {
        replyError(iq, Error::Cancel, Error::ItemNotFound);
        return;
    }
    // The size is checked before the sequence number, and unlike a wrong number it ends the job.
    if (iq.payload().size() > job->d->blockSize) {
        Q_EMIT job->logMessage(KorviLogger::WarningMessage,
                               u"In-band data block larger than the negotiated block size"_s);
        replyError(iq, Error::Cancel, Error::NotAcceptable);
        job->terminate(KorviTransferJob::ProtocolError);
        return;
    }
    // The block is refused and not stored; the expected number stays the same and the job goes on.
    if (iq.sequence() != quint16(job->d->nextSequence)) {
        replyError(iq, Error::Cancel, Error::UnexpectedRequest);
        return;
    }
    // A refused block ends the job without a signal on the spot; the application may delete
    // the job, or the manager, from progress().
    const LifeGuard managerAlive(q);
    const LifeGuard jobAlive(job);
    // On failure storeData() has already ended the job, and its error selects the condition sent
    // back: ResourceConstraint for a failed write, NotAcceptable for too much data.
    if (!job->storeData(iq.payload())) {
        // More than the announced size, or the data could not be written.
        replyError(iq, Error::Cancel,
                   job->d->error == KorviTransferJob::FileAccessError ? Error::ResourceConstraint
                                                                      : Error::NotAcceptable);
        return;
    }
    if (!managerAlive) {
        return;
    }
    if (jobAlive) {
        // Wraps like the sender's counter: 65535 + 1 is 65536, and the mask makes it 0.
        job->d->nextSequence = (job->d->nextSequence + 1) & 0xFFFF;
    }
    // Sent even if a slot deleted the job, because the block itself was stored; only `iq` is used
    // here.
    replyResult(iq);
}

// The close is the peer's claim that the data is complete. It is acknowledged either way, and
// verifyAndFinish() then decides by size and digest whether the job succeeded, so a close that
// comes too early does not pass for success.
void KorviTransferManagerPrivate::ibbCloseIqReceived(const KorviIbbCloseIq &iq)
{
    auto *job = findIncomingJobBySid(iq.from(), iq.sid());
    if (!job || job->d->method != KorviTransferJob::InBandMethod) {
        replyError(iq, KorviStanza::Error::Cancel, KorviStanza::Error::ItemNotFound);
        return;
    }
    replyResult(iq);
    if (job->d->state != KorviTransferJob::FinishedState) {
        job->verifyAndFinish();
    }
}
