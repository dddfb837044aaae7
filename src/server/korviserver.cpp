// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviserver.h"

#include "korvidialback.h"
#include "korvidialbackkey_p.h"
#include "korviincomingclient.h"
#include "korviincomingserver.h"
#include "korviiq.h"
#include "korvilifeguard_p.h"
#include "korvilogger.h"
#include "korvioutgoingserver.h"
#include "korvipasswordcheckqueue_p.h"
#include "korviserverextension.h"
#include "korviserverplugin.h"
#include "korviserverstream_p.h"
#include "korvitask.h"
#include "korvisslserver.h"
#include "korviutils.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QCoreApplication>
#include <QPointer>
#include <QXmlStreamWriter>
#include <QDomElement>
#include <QFile>
#include <QHash>
#include <QList>
#include <QPluginLoader>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Runs an XMPP domain: it accepts client and server connections, keeps registries of their streams
// and routes stanzas between local sessions, extensions and remote domains. listen() opens a
// listener, and each connected socket it reports becomes a stream with the limits in force at that
// moment. A received element is offered to the extensions by priority, then goes through
// routeElement() to forwardData(), which finds local sessions by comparable JID or an outgoing
// stream by domain. Routing relies on clientBound() and the methods that end or forget streams to
// keep the JID maps and stream sets in step.
constexpr int ClientInactivityTimeoutSecs = 120;
// After a failed accept (descriptors exhausted) the listener pauses; it tries again after this.
constexpr int AcceptRetryMs = 250;

// The gauges are sent again whenever a stream enters or leaves its set, with the new size of the
// set.
constexpr QStringView ClientCountGauge = u"incoming-client.count";
constexpr QStringView IncomingServerCountGauge = u"incoming-server.count";
constexpr QStringView OutgoingServerCountGauge = u"outgoing-server.count";

// Written to the replaced stream as raw bytes. The "stream:" prefix is not declared here: it
// relies on the declaration in the opening tag of the XML stream it is sent into.
constexpr QByteArrayView ConflictError
    = "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
      "<text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>Replaced by new connection</text>"
      "</stream:error>";

// The caller opens the file. Data without a PEM certificate gives an empty list, which
// addCaCertificates() reports.
QList<QSslCertificate> readCertificates(QFile &file)
{
    return QSslCertificate::fromData(file.readAll(), QSsl::Pem);
}

} // namespace

// The state and the work behind KorviServer. Stream pointers serve as keys in several containers
// here, so a stream that goes has to leave all of them: the ending methods do this for a
// disconnection and forgetDestroyed() for a deletion.
class KorviServerPrivate
{
public:
    explicit KorviServerPrivate(KorviServer *q);

    void log(KorviLogger::MessageType type, const QString &text) const;
    // Emits the server's signal of the same name, turning the count into the double it carries.
    void setGauge(QStringView gauge, qsizetype value);

    // What an error answer to an undelivered stanza needs of it.
    struct Origin
    {
        // Copied as strings, because the answer may be written long after the element that was
        // routed is gone.
        QString tag;
        QString type;
        QString id;
        QString from;
        QString to;
    };

    // `origin` names the stanza for an error answer when a remote domain cannot be reached.
    // `to` is found in its comparable form (comparableJid()).
    bool forwardData(const QString &to, const QByteArray &data, bool isIq,
                     std::optional<Origin> origin = {});
    // Waits for the result of sending and writes an error stanza to the origin only if it is an
    // error. The stream is held weakly, since it may be deleted while this waits.
    KorviTask<void> answerUndelivered(KorviTask<Korvi::SendResult> sending,
                                      QPointer<KorviOutgoingServer> stream, Origin origin);
    // Answers only requests of type get or set; `from` is the address the answer speaks for,
    // either the domain or the address the request was sent to.
    void answerIqRequest(const QDomElement &element, const QString &from,
                         KorviStanza::Error::Condition condition);
    // The extensions first, then routing. `receivedFrom` is the client stream that reports the
    // element as it came, if any: it is passed on from its received text.
    void handleElement(const QDomElement &element, const KorviIncomingClient *receivedFrom);
    // False when nobody took the element. True for a remote domain only means that it was queued
    // there.
    bool routeElement(const QDomElement &element, const KorviIncomingClient *receivedFrom);
    // Takes the stream out of the three JID containers but leaves it in clientStreams. Does
    // nothing for a stream that has not bound a JID.
    void forgetBinding(KorviIncomingClient *stream);
    // Whether the stream may bind the full JID: it replaces a session, or the account has fewer
    // than maximumSessionsPerAccount others.
    bool admitSession(const KorviIncomingClient *stream, const QString &fullJid) const;
    // Hands the stream what it shares with the others: the session bound and the turns of
    // password checks.
    void watchSessions(KorviIncomingClient *stream);
    // Drop a stream that is being destroyed (by its owner, or with the server) from every
    // registry, without touching it.
    void forgetDestroyed(KorviIncomingClient *stream);
    void forgetDestroyed(KorviIncomingServer *stream);
    void forgetDestroyed(KorviOutgoingServer *stream);
    // Creates, configures and registers a stream without connecting it, so that the caller can
    // queue data first.
    KorviOutgoingServer *openOutgoingServer();

    // What the private slots do, for the stream that reported it. The server's own connections
    // name the stream instead of asking for the sender: sender() searches every connection into
    // the server, which made each of thousands of disconnections cost time in proportion to the
    // number of streams.
    void clientBound(KorviIncomingClient *stream);
    void clientEnded(KorviIncomingClient *stream);
    void incomingServerEnded(KorviIncomingServer *stream);
    void outgoingServerEnded(KorviOutgoingServer *stream);
    void verifyDialbackKey(KorviIncomingServer *stream, const KorviDialback &request);

    void loadPluginExtensions();
    void startAllExtensions();
    void stopAllExtensions();

    bool listen(QSet<KorviSslServer *> &listeners, const char *slot, QStringView kind,
                const QHostAddress &address, quint16 port);
    // Applies a change of certificates or key to the listeners of both kinds that are already
    // running. The function must not add or delete listeners, as the sets are being walked.
    template<typename Apply> void forEachListener(Apply apply);
    // What a server-to-server stream, incoming or outgoing, lets its peer cost.
    template<typename Stream> void applyServerStreamLimits(Stream *stream) const
    {
        stream->setMaximumUnverifiedElementSize(limits.maximumUnauthenticatedElementSize);
        stream->setMaximumElementSize(limits.maximumElementSize);
        stream->setElementTimeout(limits.elementTimeout);
        stream->setSendQueueLimit(limits.sendQueueLimit);
        stream->setSendTimeout(limits.sendTimeout);
    }

    // The domain as the application gave it, used in answers and handed to new streams. It changes
    // only together with domainKey.
    QString domain;
    // The domain as addresses are compared with it (comparableJid()).
    QString domainKey;
    // Sorted by falling priority; addExtension() keeps this order, and handleElement() offers
    // stanzas in it.
    QList<KorviServerExtension *> extensions;
    // Forgotten when the application destroys it.
    QPointer<KorviLogger> logger;
    // Not owned. Client streams are handed this pointer when they are added.
    KorviPasswordChecker *passwordChecker = nullptr;
    // The client streams that have not ended, bound or not. Leaving this set is what marks a
    // stream as ended, so that its end is handled once.
    QSet<KorviIncomingClient *> clientStreams;
    // Keyed by comparable JIDs (comparableJid()).
    QHash<QString, KorviIncomingClient *> clientsByFullJid;
    // A list, not a set: most accounts have one or two resources, and a set costs hundreds of
    // bytes even for one.
    QHash<QString, QList<KorviIncomingClient *>> clientsByBareJid;
    // The comparable full JID under which each bound stream is registered, so that a stream
    // binding again leaves no entry of its earlier JID behind.
    QHash<KorviIncomingClient *, QString> boundJids;
    QSet<KorviSslServer *> clientListeners;
    // Streams that other servers opened to this one. They carry received stanzas and requests to
    // verify keys, while stanzas to other domains leave through outgoingServerStreams.
    QSet<KorviIncomingServer *> incomingServerStreams;
    // Searched by remote domain in forwardData(), which opens a new stream only when none is
    // found.
    QSet<KorviOutgoingServer *> outgoingServerStreams;
    QSet<KorviSslServer *> serverListeners;
    // Added to the system's default certificates for outgoing streams, and handed to each
    // listener.
    QList<QSslCertificate> caCertificates;
    QSslCertificate localCertificate;
    QSslKey privateKey;
    // Why the certificate or key file last given could not be used; no listener starts while
    // either is set, since its clients would find STARTTLS gone without a word.
    QString certificateError;
    QString keyError;
    // Generated at construction, so that dialback works without a setting. Outgoing streams and
    // verifyDialbackKey() must use the same secret, or the keys this server sends out are not
    // confirmed.
    QByteArray dialbackSecret;
    // Read when a stream is set up. A later change leaves the existing streams as they are.
    StreamLimits limits;
    // A child of the server: it outlives no stream that holds a check in it.
    Korvi::Private::PasswordCheckQueue *checkQueue;
    int maximumSessionsPerAccount = KorviServer::DefaultMaximumSessionsPerAccount;
    int dialbackTimeout = KorviOutgoingServer::DefaultDialbackTimeout;
    bool unencryptedServerStreamsAllowed = false;
    // Set once and never reset, so closing and listening again does not create the plugin
    // extensions a second time.
    bool pluginsLoaded = false;
    // Unlike pluginsLoaded this is reset by stopAllExtensions(), so that listening after close()
    // starts the extensions again.
    bool extensionsStarted = false;
    KorviServer *q;
};

KorviServerPrivate::KorviServerPrivate(KorviServer *q)
    : dialbackSecret(generateDialbackSecret())
    , checkQueue(new PasswordCheckQueue(q))
    , q(q)
{ }

void KorviServerPrivate::log(KorviLogger::MessageType type, const QString &text) const
{
    // Without a logger, or after it was destroyed, messages are dropped.
    if (logger) {
        logger->log(type, text);
    }
}

void KorviServerPrivate::setGauge(QStringView gauge, qsizetype value)
{
    Q_EMIT q->setGauge(gauge.toString(), double(value));
}

bool KorviServerPrivate::forwardData(const QString &address, const QByteArray &data, bool isIq,
                                     std::optional<Origin> origin)
{
    // Normalised first, because the map keys and domainKey are stored in this form; a lookup with
    // the raw address could miss a session that differs only in spelling.
    const auto to = comparableJid(address);
    // Neither an empty address nor the domain itself has a stream to send to. The false result
    // lets the caller answer.
    if (to.isEmpty() || to == domainKey) {
        return false;
    }
    const auto toDomain = KorviUtils::jidToDomain(to);
    // The character before the suffix has to be a dot. With the domain "example.org" (11
    // characters), "a.example.org" has 13, and index 13 - 11 - 1 = 1 holds the dot: a subdomain.
    // In "myexample.org" index 1 holds "y", so it is treated as a foreign domain.
    if (toDomain.size() > domainKey.size() && toDomain.endsWith(domainKey)
        && toDomain.at(toDomain.size() - domainKey.size() - 1) == u'.') {
        // Subdomains are left to extensions.
        return false;
    }

    if (toDomain == domainKey) {
        if (const auto slash = to.indexOf(u'/'); slash < 0 || slash == to.size() - 1) {
            // An IQ to an account is answered on its behalf, never copied to its resources.
            if (isIq) {
                // The false result makes handleElement() answer a request with
                // "service-unavailable" in the account's name.
                return false;
            }
            // A copy: a stream that cannot take the data ends, and leaves the registry.
            const auto targets = clientsByBareJid.value(to);
            bool delivered = false;
            for (auto *stream : targets) {
                // sendData() stands first on purpose: with the operands swapped, the first success
                // would keep the copy from the remaining resources.
                delivered = stream->sendData(data) || delivered;
            }
            // True when at least one resource took the data; false also when the account has no
            // session.
            return delivered;
        }
        // A stream that cannot take the data (it was cut off for not reading) counts as gone.
        auto *stream = clientsByFullJid.value(to);
        // No fallback to other resources of the account: data for a full JID whose session is gone
        // is reported as undelivered.
        return stream && stream->sendData(data);
    }

    // Other domains verify this one by connecting back to it.
    if (serverListeners.isEmpty()) {
        return false;
    }
    auto *stream = [&]() -> KorviOutgoingServer * {
        for (auto *outgoing : std::as_const(outgoingServerStreams)) {
            // Compared with the comparable domain, the same form that connectToHost() is given
            // below.
            if (outgoing->remoteDomain() == toDomain) {
                return outgoing;
            }
        }
        return nullptr;
    }();
    const bool opened = !stream;
    if (opened) {
        stream = openOutgoingServer();
    }
    // Queued before the connection is started below, so that a new stream already holds its first
    // stanza when the attempt begins.
    auto sending = stream->queueData(data);
    if (origin) {
        // Arranged before connectToHost(), so that even an attempt that fails quickly finds
        // somebody waiting for the result.
        answerUndelivered(std::move(sending), stream, *std::move(origin));
    }
    if (opened) {
        // Last, and only for a stream opened here; an existing one is connected or on its way.
        stream->connectToHost(toDomain);
    }
    // Means accepted for sending, not delivered. A later failure is reported through
    // answerUndelivered(), and only if an origin was given.
    return true;
}

// The sender of a stanza that a remote domain never took is told so, as RFC 6120 asks: with
// "remote-server-timeout" when its server did not accept the stream in time, else with
// "remote-server-not-found". Errors and IQ results are not answered, so two servers that cannot
// reach each other do not bounce errors back and forth.
KorviTask<void> KorviServerPrivate::answerUndelivered(KorviTask<Korvi::SendResult> sending,
                                                      QPointer<KorviOutgoingServer> stream,
                                                      Origin origin)
{
    sending.withContext(q);
    const auto result = co_await sending;
    if (!std::holds_alternative<KorviError>(result)) {
        co_return;
    }
    // When the stream is already deleted its reason can no longer be asked, and the answer falls
    // back to "remote-server-not-found".
    const bool timedOut = stream && stream->hasTimedOut();
    const KorviStanza::Error error(
        timedOut ? KorviStanza::Error::Wait : KorviStanza::Error::Cancel,
        timedOut ? KorviStanza::Error::RemoteServerTimeout
                 : KorviStanza::Error::RemoteServerNotFound);
    const auto answer = serializeXmlWith(std::function<void(QXmlStreamWriter *)>(
        [&](QXmlStreamWriter *writer) {
            writer->writeStartElement(origin.tag);
            writer->writeAttribute(u"type"_s, u"error"_s);
            if (!origin.id.isEmpty()) {
                writer->writeAttribute(u"id"_s, origin.id);
            }
            // The addresses change places: the error comes from the address that could not be
            // reached and goes to the sender of the stanza.
            writer->writeAttribute(u"from"_s, origin.to);
            writer->writeAttribute(u"to"_s, origin.from);
            error.toXml(writer);
            writer->writeEndElement();
        }));
    // Passed on without an origin, so an error that cannot be delivered either causes no further
    // answer.
    forwardData(origin.from, answer, origin.tag == u"iq");
}

KorviOutgoingServer *KorviServerPrivate::openOutgoingServer()
{
    // Made without a parent, then moved, then given one: Qt does not move an object that has a
    // parent, and a parent must live in the same thread as its child.
    auto *stream = new KorviOutgoingServer(domain);
    stream->moveToThread(q->thread());
    stream->setParent(q);
    stream->setDialbackSecret(dialbackSecret);
    stream->setDialbackTimeout(dialbackTimeout);
    stream->setUnencryptedStreamAllowed(unencryptedServerStreamsAllowed);
    applyServerStreamLimits(stream);
    if (!caCertificates.isEmpty()) {
        // The list holds the system's certificates as well, so that peers with ordinary public
        // certificates can still be verified. Without extra certificates the stream keeps its own
        // default.
        stream->setCaCertificates(QSslConfiguration::defaultConfiguration().caCertificates()
                                  + caCertificates);
    }
    QObject::connect(stream, &KorviOutgoingServer::disconnected, q,
                     [this, stream] { outgoingServerEnded(stream); });
    // Covers a stream that is deleted without having reported its end. The pointer is used only as
    // a key from then on, since the object behind it is already being torn down.
    QObject::connect(stream, &QObject::destroyed, q, [this, stream] { forgetDestroyed(stream); });
    outgoingServerStreams.insert(stream);
    setGauge(OutgoingServerCountGauge, outgoingServerStreams.size());
    return stream;
}

void KorviServerPrivate::answerIqRequest(const QDomElement &element, const QString &from,
                                         KorviStanza::Error::Condition condition)
{
    KorviIq request;
    request.parse(element);
    // Results and errors must stay unanswered, or two parties could go on answering each other's
    // answers.
    if (request.type() != KorviIq::Get && request.type() != KorviIq::Set) {
        return;
    }
    KorviIq reply(KorviIq::Error);
    // The sender matches the answer to its request by this id.
    reply.setId(request.id());
    reply.setFrom(from);
    reply.setTo(request.from());
    reply.setError(KorviStanza::Error(KorviStanza::Error::Cancel, condition));
    q->sendPacket(reply);
}

void KorviServerPrivate::forgetBinding(KorviIncomingClient *stream)
{
    // Takes the key out and returns it in one step, so a second call for the same stream finds an
    // empty string and stops.
    const auto jid = boundJids.take(stream);
    if (jid.isEmpty()) {
        return;
    }
    // The entry may already belong to a newer session with the same JID. When a replaced stream
    // ends late, the newer one has to stay reachable.
    if (clientsByFullJid.value(jid) == stream) {
        clientsByFullJid.remove(jid);
    }
    const auto bareJid = KorviUtils::jidToBareJid(jid);
    if (auto found = clientsByBareJid.find(bareJid); found != clientsByBareJid.end()) {
        found->removeAll(stream);
        // An empty list is removed, so that the map does not grow with every account that ever
        // logged in.
        if (found->isEmpty()) {
            clientsByBareJid.erase(found);
        }
    }
}

void KorviServerPrivate::watchSessions(KorviIncomingClient *stream)
{
    // The stream is captured so that admitSession() can leave its own session out of the count.
    stream->setSessionAdmission(
        [this, stream](const QString &fullJid) { return admitSession(stream, fullJid); });
    stream->setPasswordCheckQueue(checkQueue);
}

bool KorviServerPrivate::admitSession(const KorviIncomingClient *stream,
                                      const QString &fullJid) const
{
    // Zero means no limit.
    if (maximumSessionsPerAccount <= 0) {
        return true;
    }
    const auto key = comparableJid(fullJid);
    if (const auto *holder = clientsByFullJid.value(key); holder && holder != stream) {
        // The new session replaces the one that holds the JID.
        return true;
    }
    const auto resources = clientsByBareJid.value(KorviUtils::jidToBareJid(key));
    // The stream's own session does not count when it binds again. With a limit of 2 and a list of
    // two that includes this stream, others is 1 and it is admitted; were both entries other
    // streams, 2 < 2 would refuse it.
    const auto others = resources.size() - (resources.contains(stream) ? 1 : 0);
    return others < maximumSessionsPerAccount;
}

void KorviServerPrivate::forgetDestroyed(KorviIncomingClient *stream)
{
    forgetBinding(stream);
    // False when clientEnded() has already removed the stream. The gauge is then left alone, as
    // the count did not change.
    if (clientStreams.remove(stream)) {
        setGauge(ClientCountGauge, clientStreams.size());
    }
}

void KorviServerPrivate::forgetDestroyed(KorviIncomingServer *stream)
{
    if (incomingServerStreams.remove(stream)) {
        setGauge(IncomingServerCountGauge, incomingServerStreams.size());
    }
}

void KorviServerPrivate::forgetDestroyed(KorviOutgoingServer *stream)
{
    if (outgoingServerStreams.remove(stream)) {
        setGauge(OutgoingServerCountGauge, outgoingServerStreams.size());
    }
}

void KorviServerPrivate::loadPluginExtensions()
{
    // Called from several places on first need, so an application that never calls extensions()
    // still gets the plugins' extensions.
    if (pluginsLoaded) {
        return;
    }
    // Only plugins linked statically into the program are found; no directory is searched.
    const auto instances = QPluginLoader::staticInstances();
    for (auto *instance : instances) {
        auto *plugin = qobject_cast<KorviServerPlugin *>(instance);
        // Static plugins of other kinds are in the same list and give null here.
        if (!plugin) {
            continue;
        }
        const auto keys = plugin->extensionKeys();
        for (const auto &key : keys) {
            // addExtension() ignores null, so a plugin may return nothing for a key, and it makes
            // the server the parent of what it accepts.
            q->addExtension(plugin->createExtension(key));
        }
    }
    pluginsLoaded = true;
}

void KorviServerPrivate::startAllExtensions()
{
    if (extensionsStarted) {
        return;
    }
    // A snapshot: an extension may add another one while it starts.
    const auto snapshot = extensions;
    for (auto *extension : snapshot) {
        // A failure is only logged: the remaining extensions still start and listening goes on.
        if (!extension->start()) {
            log(KorviLogger::WarningMessage,
                u"Could not start extension %1"_s.arg(extension->extensionName()));
        }
    }
    extensionsStarted = true;
}

void KorviServerPrivate::stopAllExtensions()
{
    if (!extensionsStarted) {
        return;
    }
    // From the end of the list, so the extension with the lowest priority stops first, in reverse
    // of the starting order.
    for (auto i = extensions.size() - 1; i >= 0; --i) {
        extensions.at(i)->stop();
    }
    extensionsStarted = false;
}

template<typename Apply> void KorviServerPrivate::forEachListener(Apply apply)
{
    for (auto *listener : std::as_const(clientListeners)) {
        apply(listener);
    }
    for (auto *listener : std::as_const(serverListeners)) {
        apply(listener);
    }
}

bool KorviServerPrivate::listen(QSet<KorviSslServer *> &listeners, const char *slot,
                                QStringView kind, const QHostAddress &address, quint16 port)
{
    // Streams are created with the domain and routing compares against it, so no listener starts
    // without one.
    if (domain.isEmpty()) {
        log(KorviLogger::WarningMessage, u"No domain was specified!"_s);
        return false;
    }
    // Checked before any socket is opened. The pointers avoid copying the two strings.
    for (const auto *error : {&certificateError, &keyError}) {
        if (!error->isEmpty()) {
            log(KorviLogger::WarningMessage,
                u"Could not start listening for %1 on %2 %3: %4"_s.arg(
                    kind, address.toString(), QString::number(port), *error));
            return false;
        }
    }
    auto *listener = new KorviSslServer(q);
    // Certificates and key are set before listen(), so that the very first connection already
    // finds them.
    listener->addCaCertificates(caCertificates);
    listener->setLocalCertificate(localCertificate);
    listener->setPrivateKey(privateKey);
    // The slot arrives as text from SLOT(), which is why this uses the string form of connect():
    // one method can then serve both kinds of listener.
    QObject::connect(listener, SIGNAL(newConnection(QSslSocket *)), q, slot);
    if (!listener->listen(address, port)) {
        log(KorviLogger::WarningMessage,
            u"Could not start listening for %1 on %2 %3"_s.arg(kind, address.toString(),
                                                               QString::number(port)));
        // The listener is in no set yet, so deleting it is all the cleanup needed.
        delete listener;
        return false;
    }
    // A listener whose accept failed (no descriptors left) pauses and stays paused: it is resumed
    // after a moment, when connections may have ended.
    QObject::connect(listener, &QTcpServer::acceptError, q,
                     [this, listener, kind = kind.toString()](QAbstractSocket::SocketError) {
                         log(KorviLogger::WarningMessage,
                             u"Could not accept a %1 connection on %2 %3: %4; trying again in %5 ms"_s
                                 .arg(kind, listener->serverAddress().toString(),
                                      QString::number(listener->serverPort()),
                                      listener->errorString(), QString::number(AcceptRetryMs)));
                         // The listener is the timer's context: if it is deleted within the 250
                         // ms, the call is dropped.
                         QTimer::singleShot(AcceptRetryMs, listener,
                                            [listener] { listener->resumeAccepting(); });
                     });
    // An application may delete a listener (from its newConnection(), say): it leaves the sets.
    QObject::connect(listener, &QObject::destroyed, q, [this, listener] {
        // Removed from both sets, since this function does not know which kind it was; removing an
        // absent entry does nothing.
        clientListeners.remove(listener);
        serverListeners.remove(listener);
    });
    listeners.insert(listener);
    // Extensions are loaded and started only after a listener has succeeded. A second listener
    // finds both flags set and changes nothing.
    loadPluginExtensions();
    startAllExtensions();
    return true;
}

KorviServer::KorviServer(QObject *parent)
    : KorviLoggable(parent)
    , d(std::make_unique<KorviServerPrivate>(this))
{
    // Lets elements travel as arguments of queued signals and of calls by name.
    qRegisterMetaType<QDomElement>("QDomElement");
}

KorviServer::~KorviServer()
{
    // Done here while the private part still exists, because the ending of streams works on its
    // registries. Remaining streams are children and go with the base class.
    close();
}

QString KorviServer::domain() const
{
    return d->domain;
}

void KorviServer::setDomain(const QString &domain)
{
    d->domain = domain;
    // The comparable form is computed once here, since forwardData() and handleElement() compare
    // with it for every stanza.
    d->domainKey = comparableJid(domain);
}

KorviLogger *KorviServer::logger() const
{
    return d->logger;
}

void KorviServer::setLogger(KorviLogger *logger)
{
    if (logger == d->logger) {
        return;
    }
    // Needs the previous logger as well, so it runs before the pointer is replaced.
    switchLogger(d->logger, logger);
    d->logger = logger;
    Q_EMIT loggerChanged(logger);
}

KorviPasswordChecker *KorviServer::passwordChecker() const
{
    return d->passwordChecker;
}

void KorviServer::setPasswordChecker(KorviPasswordChecker *checker)
{
    // Reaches streams added from now on. Those already added keep the checker they were given,
    // which therefore has to stay alive as long as they do.
    d->passwordChecker = checker;
}

QList<KorviServerExtension *> KorviServer::extensions()
{
    // Loads the plugins first, so that the caller sees their extensions even before the server
    // listens.
    d->loadPluginExtensions();
    return d->extensions;
}

void KorviServer::addExtension(KorviServerExtension *extension)
{
    // The same extension twice would see every stanza twice.
    if (!extension || d->extensions.contains(extension)) {
        return;
    }
    d->log(KorviLogger::InformationMessage,
           u"Added extension %1"_s.arg(extension->extensionName()));
    // The server takes ownership: the extension is deleted with it.
    extension->setParent(this);
    extension->setServer(this);
    const auto priority = extension->extensionPriority();
    // Finds the first extension with a lower priority and inserts before it, so equals keep the
    // order in which they were added. A new 5 in a list of 10, 5, 0 goes in front of the 0.
    const auto lower = std::find_if(
        d->extensions.begin(), d->extensions.end(),
        [priority](KorviServerExtension *other) { return other->extensionPriority() < priority; });
    d->extensions.insert(lower, extension);
}

QByteArray KorviServer::dialbackSecret() const
{
    return d->dialbackSecret;
}

void KorviServer::setDialbackSecret(const QByteArray &secret)
{
    // Best set before any outgoing stream opens: an open stream was handed the earlier secret,
    // while verifyDialbackKey() answers with this one at once.
    d->dialbackSecret = secret;
}

void KorviServer::setAuthenticationTimeout(int secs)
{
    // Negative values become 0. Besides client logins, the value also bounds the verification of
    // incoming server streams.
    d->limits.authenticationTimeout = std::max(secs, 0);
}

int KorviServer::authenticationTimeout() const
{
    return d->limits.authenticationTimeout;
}

void KorviServer::setMaximumUnauthenticatedElementSize(qint64 size)
{
    // At least 1, so neither zero nor a negative size gets through. Server streams use the same
    // value until their peer is verified.
    d->limits.maximumUnauthenticatedElementSize = std::max<qint64>(size, 1);
}

qint64 KorviServer::maximumUnauthenticatedElementSize() const
{
    return d->limits.maximumUnauthenticatedElementSize;
}

void KorviServer::setMaximumElementSize(qint64 size)
{
    d->limits.maximumElementSize = std::max<qint64>(size, 1);
}

qint64 KorviServer::maximumElementSize() const
{
    return d->limits.maximumElementSize;
}

void KorviServer::setSendQueueLimit(qint64 bytes)
{
    d->limits.sendQueueLimit = std::max<qint64>(bytes, 0);
}

qint64 KorviServer::sendQueueLimit() const
{
    return d->limits.sendQueueLimit;
}

void KorviServer::setSendTimeout(int secs)
{
    d->limits.sendTimeout = std::max(secs, 0);
}

int KorviServer::sendTimeout() const
{
    return d->limits.sendTimeout;
}

void KorviServer::setElementTimeout(int secs)
{
    d->limits.elementTimeout = std::max(secs, 0);
}

int KorviServer::elementTimeout() const
{
    return d->limits.elementTimeout;
}

void KorviServer::setPasswordCheckConcurrency(int count)
{
    // Takes effect at once. With 4 checks running and others waiting, raising the limit to 6
    // starts two more within this call; lowering it stops nothing that runs. Values below 1 count
    // as 1.
    d->checkQueue->setConcurrency(count);
}

int KorviServer::passwordCheckConcurrency() const
{
    return d->checkQueue->concurrency();
}

void KorviServer::setMaximumWaitingPasswordChecksPerAddress(int count)
{
    // With 0 nothing waits: a check either finds a free place at once or is refused.
    d->checkQueue->setMaximumWaitingPerAddress(count);
}

int KorviServer::maximumWaitingPasswordChecksPerAddress() const
{
    return d->checkQueue->maximumWaitingPerAddress();
}

void KorviServer::setMaximumWaitingPasswordChecks(int count)
{
    // Applied when the next check arrives; checks that already wait keep their places after the
    // bound is lowered.
    d->checkQueue->setMaximumWaiting(count);
}

int KorviServer::maximumWaitingPasswordChecks() const
{
    return d->checkQueue->maximumWaiting();
}

void KorviServer::setMaximumSessionsPerAccount(int count)
{
    // Negative values become 0, which admitSession() reads as no limit. Sessions already bound
    // stay when the limit is lowered.
    d->maximumSessionsPerAccount = std::max(count, 0);
}

int KorviServer::maximumSessionsPerAccount() const
{
    return d->maximumSessionsPerAccount;
}

void KorviServer::setDialbackTimeout(int secs)
{
    // Given to outgoing streams as they are opened; streams already open keep their earlier value.
    d->dialbackTimeout = std::max(secs, 0);
}

int KorviServer::dialbackTimeout() const
{
    return d->dialbackTimeout;
}

bool KorviServer::isUnencryptedServerStreamsAllowed() const
{
    return d->unencryptedServerStreamsAllowed;
}

void KorviServer::setUnencryptedServerStreamsAllowed(bool allowed)
{
    // Holds for both directions: read when a server connects to this one and when a stream to
    // another server is opened.
    d->unencryptedServerStreamsAllowed = allowed;
}

void KorviServer::addCaCertificates(const QString &path)
{
    // Despite the name, each call replaces the earlier list. An empty path or a file that cannot
    // be read therefore leaves no extra certificates.
    d->caCertificates.clear();
    if (!path.isEmpty()) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            d->caCertificates = readCertificates(file);
            if (d->caCertificates.isEmpty()) {
                d->log(KorviLogger::WarningMessage,
                       u"SSL CA certificates file %1 holds no PEM certificate"_s.arg(path));
            }
        } else {
            d->log(KorviLogger::WarningMessage,
                   u"SSL CA certificates are not readable %1"_s.arg(path));
        }
    }
    // Runs after a failure too, so that running listeners hold the same list as later ones. Unlike
    // a bad local certificate, this does not keep new listeners from starting.
    d->forEachListener(
        [this](KorviSslServer *listener) { listener->addCaCertificates(d->caCertificates); });
}

void KorviServer::setLocalCertificate(const QString &path)
{
    QByteArray data;
    QString error;
    if (!path.isEmpty()) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            data = file.readAll();
        } else {
            error = u"SSL certificate is not readable %1"_s.arg(path);
        }
    }
    // With an empty path or an unreadable file the data is empty and the certificate null, so an
    // empty path removes the certificate without an error.
    const QSslCertificate certificate(data, QSsl::Pem);
    if (error.isEmpty() && !path.isEmpty() && certificate.isNull()) {
        error = u"SSL certificate %1 holds no PEM certificate"_s.arg(path);
    }
    // Called before the error is stored, because this overload clears certificateError; the other
    // way round, the failure would be lost and listen() would go ahead.
    setLocalCertificate(certificate);
    if (!error.isEmpty()) {
        d->log(KorviLogger::WarningMessage, error);
        d->certificateError = error;
    }
}

void KorviServer::setLocalCertificate(const QSslCertificate &certificate)
{
    // A certificate given as an object lifts the block that an earlier bad file put on listen().
    d->certificateError.clear();
    d->localCertificate = certificate;
    d->forEachListener(
        [&certificate](KorviSslServer *listener) { listener->setLocalCertificate(certificate); });
}

void KorviServer::setPrivateKey(const QString &path)
{
    QSslKey key;
    QString error;
    if (!path.isEmpty()) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            // Only an RSA key in PEM form is accepted, and no pass phrase is supplied, so a
            // protected key comes out null.
            key = QSslKey(file.readAll(), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
            if (key.isNull()) {
                error = u"SSL key %1 holds no PEM RSA private key without pass phrase"_s.arg(path);
            }
        } else {
            error = u"SSL key is not readable %1"_s.arg(path);
        }
    }
    setPrivateKey(key);
    if (!error.isEmpty()) {
        d->log(KorviLogger::WarningMessage, error);
        // Stored after setPrivateKey(), which clears it. From here on listen() refuses to start
        // until another key is set.
        d->keyError = error;
    }
}

void KorviServer::setPrivateKey(const QSslKey &key)
{
    d->keyError.clear();
    d->privateKey = key;
    // Running listeners take the new key at once. Certificate and key are set by separate calls,
    // so between the two a listener may hold a pair that does not match.
    d->forEachListener([&key](KorviSslServer *listener) { listener->setPrivateKey(key); });
}

bool KorviServer::listenForClients(const QHostAddress &address, quint16 port)
{
    return d->listen(d->clientListeners, SLOT(_q_clientConnection(QSslSocket *)), u"C2S", address,
                     port);
}

bool KorviServer::listenForServers(const QHostAddress &address, quint16 port)
{
    // Having a listener in this set also opens the way out: forwardData() sends nothing to other
    // domains while the set is empty.
    return d->listen(d->serverListeners, SLOT(_q_serverConnection(QSslSocket *)), u"S2S", address,
                     port);
}

// Shuts down in order: first the listeners, so that no new stream appears, then the extensions,
// then the streams.
void KorviServer::close()
{
    // Taken first: a listener that goes deletes itself from the sets.
    const auto clientListeners = std::exchange(d->clientListeners, {});
    const auto serverListeners = std::exchange(d->serverListeners, {});
    for (const auto *listeners : {&clientListeners, &serverListeners}) {
        for (auto *listener : *listeners) {
            listener->close();
            delete listener;
        }
    }

    // Before the streams are disconnected, so an extension can still send something while it
    // stops.
    d->stopAllExtensions();

    // A stream may end at once, and the slots of its end (clientDisconnected()) may delete this
    // server or other streams: the sets know which are left.
    const LifeGuard alive(this);
    const auto disconnectAll = [&alive](const auto &streams, const auto &current) {
        for (auto *stream : streams) {
            // The copy being walked may hold pointers to streams deleted by an earlier round.
            // Membership in the live set is tested before the pointer is followed.
            if (current.contains(stream)) {
                stream->disconnectFromHost();
                // If the server itself was deleted, its sets are gone too, and the loop must not
                // touch them again.
                if (!alive) {
                    return false;
                }
            }
        }
        return true;
    };
    if (!disconnectAll(QSet(d->clientStreams), d->clientStreams)
        || !disconnectAll(QSet(d->incomingServerStreams), d->incomingServerStreams)) {
        return;
    }
    // The result is not needed, as nothing after this uses the server.
    disconnectAll(QSet(d->outgoingServerStreams), d->outgoingServerStreams);
}

QVariantMap KorviServer::statistics() const
{
    return {
        {u"version"_s, QCoreApplication::applicationVersion()},
        {u"incoming-clients"_s, qint64(d->clientStreams.size())},
        {u"incoming-servers"_s, qint64(d->incomingServerStreams.size())},
        {u"outgoing-servers"_s, qint64(d->outgoingServerStreams.size())},
    };
}

void KorviServer::addIncomingClient(KorviIncomingClient *stream)
{
    if (!stream) {
        return;
    }
    // Checker, session limit and check queue are handed over before the stream is registered, so
    // that a login finds them in place.
    stream->setPasswordChecker(d->passwordChecker);
    d->watchSessions(stream);
    if (stream->parent() != this) {
        stream->setParent(this);
    }
    connect(stream, &KorviIncomingClient::connected, this, [this, stream] { d->clientBound(stream); });
    connect(stream, &KorviIncomingClient::disconnected, this,
            [this, stream] { d->clientEnded(stream); });
    // Passes the stream along, so that an element can be forwarded from the text it was received
    // as.
    connect(stream, &KorviIncomingClient::elementReceived, this,
            [this, stream](const QDomElement &element) { d->handleElement(element, stream); });
    connect(stream, &QObject::destroyed, this, [this, stream] { d->forgetDestroyed(stream); });
    // Entered as not yet bound: the stream is counted here, but can be reached by a JID only after
    // clientBound().
    d->clientStreams.insert(stream);
    d->setGauge(ClientCountGauge, d->clientStreams.size());
}

bool KorviServer::sendElement(const QDomElement &element)
{
    // No receiving stream is named, so the bytes are written anew from the element.
    return d->routeElement(element, nullptr);
}

bool KorviServerPrivate::routeElement(const QDomElement &element,
                                      const KorviIncomingClient *receivedFrom)
{
    const auto tag = element.tagName();
    const auto type = element.attribute(u"type"_s);
    const bool isIq = tag == u"iq";
    std::optional<KorviServerPrivate::Origin> origin;
    // Decides whether a failure may be reported to the sender. A message without a type qualifies,
    // and so does an IQ of type get; an IQ result or anything of type error does not.
    const bool answerable = (tag == u"message" || tag == u"presence" || isIq)
        && type != u"error" && (!isIq || type == u"get" || type == u"set");
    // Without a sender there is nobody to send the error to.
    if (answerable && !element.attribute(u"from"_s).isEmpty()) {
        origin = Origin {tag, type, element.attribute(u"id"_s),
                                             element.attribute(u"from"_s),
                                             element.attribute(u"to"_s)};
    }
    return forwardData(element.attribute(u"to"_s),
                       receivedFrom ? receivedFrom->routedBytes(element)
                                    : serializeRoutedElement(element),
                       isIq, std::move(origin));
}

bool KorviServer::sendPacket(const KorviStanza &stanza)
{
    const auto data = serializeXmlWith(std::function<void(QXmlStreamWriter *)>(
        [&stanza](QXmlStreamWriter *w) { stanza.toXml(w); }));
    // The class tells whether this is an IQ, as the stanza has no element to look at. No origin is
    // given, so a failure at a remote domain is not answered with an error stanza.
    return d->forwardData(stanza.to(), data, dynamic_cast<const KorviIq *>(&stanza) != nullptr);
}

void KorviServer::handleElement(const QDomElement &element)
{
    d->handleElement(element, nullptr);
}

void KorviServerPrivate::handleElement(const QDomElement &element,
                                       const KorviIncomingClient *receivedFrom)
{
    // A stanza can arrive on a stream the application added itself, without any call to listen(),
    // so the plugins are loaded here as well.
    loadPluginExtensions();
    // A copy: an extension may add another one while it handles the stanza.
    const auto extensions = this->extensions;
    for (auto *extension : extensions) {
        // The first extension that returns true has dealt with the stanza; those after it do not
        // see it and it is not routed.
        if (extension->handleStanza(element)) {
            return;
        }
    }

    const auto to = element.attribute(u"to"_s);
    const bool isIq = element.tagName() == u"iq";
    if (comparableJid(to) == domainKey) {
        if (isIq) {
            // Nobody implements the request, and its sender is waiting for an answer. Messages and
            // presences to the domain itself end here without one.
            answerIqRequest(element, domain, KorviStanza::Error::FeatureNotImplemented);
        }
        return;
    }
    // Only an IQ gets an answer when routing fails at once. It comes from the address the request
    // was sent to, such as an account without that session.
    if (!routeElement(element, receivedFrom) && isIq) {
        answerIqRequest(element, to, KorviStanza::Error::ServiceUnavailable);
    }
}

void KorviServer::_q_clientConnection(QSslSocket *socket)
{
    // The peer may have gone before this slot runs. Such a socket gets no stream and is deleted
    // here.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        delete socket;
        return;
    }
    auto *stream = new KorviIncomingClient(socket, d->domain, this);
    stream->setInactivityTimeout(ClientInactivityTimeoutSecs);
    stream->setAuthenticationTimeout(d->limits.authenticationTimeout);
    stream->setMaximumUnauthenticatedElementSize(d->limits.maximumUnauthenticatedElementSize);
    stream->setMaximumElementSize(d->limits.maximumElementSize);
    stream->setSendQueueLimit(d->limits.sendQueueLimit);
    stream->setSendTimeout(d->limits.sendTimeout);
    stream->setElementTimeout(d->limits.elementTimeout);
    // The socket becomes a child of the stream, so that the two are deleted together.
    socket->setParent(stream);
    // Last, when all limits are set: from here on the stream is registered and its signals are
    // connected.
    addIncomingClient(stream);
}

void KorviServer::_q_serverConnection(QSslSocket *socket)
{
    if (socket->state() != QAbstractSocket::ConnectedState) {
        delete socket;
        return;
    }
    auto *stream = new KorviIncomingServer(socket, d->domain, this);
    socket->setParent(stream);
    stream->setUnencryptedStreamAllowed(d->unencryptedServerStreamsAllowed);
    // A peer server has no login, so the authentication timeout bounds the time it may take to be
    // verified.
    stream->setVerificationTimeout(d->limits.authenticationTimeout);
    d->applyServerStreamLimits(stream);
    connect(stream, &KorviIncomingServer::disconnected, this,
            [this, stream] { d->incomingServerEnded(stream); });
    connect(stream, &KorviIncomingServer::dialbackRequestReceived, this,
            [this, stream](const KorviDialback &request) { d->verifyDialbackKey(stream, request); });
    // Goes through the public slot, which names no client stream: elements from other servers are
    // written anew when they are passed on.
    connect(stream, &KorviIncomingServer::elementReceived, this, &KorviServer::handleElement);
    connect(stream, &QObject::destroyed, this, [this, stream] { d->forgetDestroyed(stream); });
    d->incomingServerStreams.insert(stream);
    d->setGauge(IncomingServerCountGauge, d->incomingServerStreams.size());
}

void KorviServer::_q_clientConnected()
{
    // Called directly, not through a signal, sender() is null and so is the cast; clientBound()
    // then returns without doing anything.
    d->clientBound(qobject_cast<KorviIncomingClient *>(sender()));
}

void KorviServer::_q_clientDisconnected()
{
    d->clientEnded(qobject_cast<KorviIncomingClient *>(sender()));
}

void KorviServer::_q_serverDisconnected()
{
    d->incomingServerEnded(qobject_cast<KorviIncomingServer *>(sender()));
}

void KorviServer::_q_outgoingServerDisconnected()
{
    d->outgoingServerEnded(qobject_cast<KorviOutgoingServer *>(sender()));
}

void KorviServer::_q_dialbackRequestReceived(const KorviDialback &request)
{
    d->verifyDialbackKey(qobject_cast<KorviIncomingServer *>(sender()), request);
}

void KorviServerPrivate::clientBound(KorviIncomingClient *stream)
{
    if (!stream) {
        return;
    }
    // Registers a session under its JID: the stream's earlier binding goes first, then another
    // stream holding the same JID is ended, and only then are the three containers filled.
    const auto jid = stream->jid();
    // Kept with the stream, so that routing to it normalises only the address it is given.
    const auto key = comparableJid(jid);
    // Binding again on the same stream replaces its earlier registration.
    forgetBinding(stream);
    if (auto *older = clientsByFullJid.value(key); older && older != stream) {
        // Sent before the disconnection, so that the old client learns why it is cut off and need
        // not take it for a network failure.
        older->sendData(ConflictError.toByteArray());
        // The older stream may end at once, and the slots of its end delete what they like.
        const LifeGuard alive(q, stream);
        older->disconnectFromHost();
        if (!alive) {
            return;
        }
    }
    // After the old stream was told to go: should it end within that call, it removes its own
    // entry, not the new one. Should it end later, forgetBinding() sees that the entry is no
    // longer its own.
    clientsByFullJid.insert(key, stream);
    auto &resources = clientsByBareJid[KorviUtils::jidToBareJid(key)];
    if (!resources.contains(stream)) {
        resources.append(stream);
    }
    // The key is kept as it was registered, so that forgetBinding() finds the entries even if the
    // stream's JID has changed since.
    boundJids.insert(stream, key);
    // Emitted when the session is fully registered, so that a slot can already send to it.
    Q_EMIT q->clientConnected(jid);
}

void KorviServerPrivate::clientEnded(KorviIncomingClient *stream)
{
    // Leaving the set decides: a second report of the same end, or one from a stream never added,
    // stops here.
    if (!stream || !clientStreams.remove(stream)) {
        return;
    }
    const auto jid = stream->jid();
    forgetBinding(stream);
    // Not deleted directly, because this runs inside a signal of the stream, which still returns
    // into its code.
    stream->deleteLater();
    setGauge(ClientCountGauge, clientStreams.size());
    // A client that left before it bound a resource was never announced by clientConnected(), so
    // its end is not announced either.
    if (!jid.isEmpty()) {
        Q_EMIT q->clientDisconnected(jid);
    }
}

void KorviServerPrivate::incomingServerEnded(KorviIncomingServer *stream)
{
    if (!stream || !incomingServerStreams.remove(stream)) {
        return;
    }
    // Deferred until control is back in the event loop, since the stream is still emitting the
    // signal that led here.
    stream->deleteLater();
    setGauge(IncomingServerCountGauge, incomingServerStreams.size());
}

void KorviServerPrivate::outgoingServerEnded(KorviOutgoingServer *stream)
{
    // Once out of the set the stream is no longer found by forwardData(), so the next stanza for
    // that domain opens a new one.
    if (!stream || !outgoingServerStreams.remove(stream)) {
        return;
    }
    stream->deleteLater();
    setGauge(OutgoingServerCountGauge, outgoingServerStreams.size());
}

void KorviServerPrivate::verifyDialbackKey(KorviIncomingServer *stream,
                                           const KorviDialback &request)
{
    // Only requests to verify a key are answered here; other dialback commands are left alone.
    if (!stream || request.command() != KorviDialback::Verify) {
        return;
    }
    // Only keys of streams this server has open are vouched for.
    const bool known = std::any_of(outgoingServerStreams.cbegin(), outgoingServerStreams.cend(),
                                   [&request](KorviOutgoingServer *outgoing) {
                                       return outgoing->remoteDomain() == request.from();
                                   });
    if (!known) {
        // No answer is sent at all, so the asking server gets neither a yes nor a no from this
        // one.
        return;
    }
    // The answer is worked out from the request and the secret alone, so no record of the keys
    // sent out is needed.
    auto answer = answerDialbackVerify(request, dialbackSecret);
    answer.setFrom(domain);
    stream->sendPacket(answer);
}
