// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviincomingclient.h"

#include "korvibindiq.h"
#include "korvidom_p.h"
#include "korviiqrecognisers_p.h"
#include "korvilifeguard_p.h"
#include "korvilogger.h"
#include "korvipasswordchecker.h"
#include "korvipasswordcheckqueue_p.h"
#include "korviresourcepart_p.h"
#include "korvisasl2_p.h"
#include "korvisasl_p.h"
#include "korvisaslserver_p.h"
#include "korviserverstream_p.h"
#include "korvistreamelements_p.h"
#include "korvistreamfeatures.h"
#include "korviutils.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QBasicTimer>
#include <QDomElement>
#include <QElapsedTimer>
#include <QPointer>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

constexpr QStringView ClientNamespace = u"jabber:client";
constexpr QStringView PlainMechanism = u"PLAIN";
constexpr QStringView DigestMd5Mechanism = u"DIGEST-MD5";
constexpr int LateDisconnectionMs = 30;
// Failed authentication attempts a stream may make; the next failure ends it.
constexpr int MaximumFailedAttempts = 3;
// The longest localpart of a JID, in bytes of UTF-8 (RFC 7622).
constexpr qsizetype MaximumLocalpartSize = 1023;

constexpr QStringView SuccessCounter = u"incoming-client.auth.success";
constexpr QStringView NotAuthorizedCounter = u"incoming-client.auth.not-authorized";
constexpr QStringView TemporaryFailureCounter = u"incoming-client.auth.temporary-auth-failure";

// A user name that can stand as the localpart of a JID: not empty, not too long, and without the
// characters RFC 7622 keeps out of it (white space, controls, and "&'/:<>@), so that the JID
// built from it names exactly that account.
bool isLocalpart(const QString &name)
{
    if (name.isEmpty() || !name.isValidUtf16() || name.toUtf8().size() > MaximumLocalpartSize) {
        return false;
    }
    static constexpr QStringView excluded = u"\"&'/:<>@";
    return std::none_of(name.begin(), name.end(), [](QChar c) {
        return c.isSpace() || c.category() == QChar::Other_Control || excluded.contains(c);
    });
}

} // namespace

class KorviIncomingClientPrivate : public XmppSocketHandler
{
public:
    enum class Protocol {
        Sasl,
        Sasl2,
    };

    KorviIncomingClientPrivate(KorviIncomingClient *q, QSslSocket *sslSocket,
                               const QString &domain);
    virtual ~KorviIncomingClientPrivate() = default;

    void socketReadyRead() override;
    void socketStarted() override;
    void socketStanzaReceived(const QDomElement &element) override;
    void socketStreamReceived(const StreamOpen &header) override;
    void socketStreamClosed() override;
    void socketDisconnected() override;

    template<typename T> bool send(const T &element)
    {
        return socket.sendData(serializeXml(element));
    }
    void log(KorviLogger::MessageType type, const QString &text);
    QString peerDescription() const;
    bool isEncrypted() const;
    bool mayAuthenticate() const;
    void restartTimer();

    void handleStream(const StreamOpen &header);
    QByteArray header(const QString &to) const;
    void sendHeader(const QString &to);
    void sendStreamFeatures();
    void handleStanza(const QDomElement &element);
    void startTls();
    bool handleBind(const QDomElement &element);
    // Binds the resource unless the owner refuses another session of the account.
    bool bindResource(const QString &newResource);
    bool handleSession(const QDomElement &element);
    void handleClientStanza(QDomElement element);
    void onTimeout();
    void onAuthenticationTimeout();
    void onSocketDisconnected();

    // Authentication
    void handleSasl(const QDomElement &element);
    void handleSasl2(const QDomElement &element);
    bool checkerAvailable(Protocol protocol);
    void startExchange(Protocol protocol, const QString &mechanism,
                       const QByteArray &initialResponse,
                       std::optional<Sasl2::Authenticate> request);
    void continueExchange(Protocol protocol, const QByteArray &response);
    void abortExchange(Protocol protocol);
    bool refuseReauthentication(Protocol protocol);
    bool refuseUnencrypted(Protocol protocol);
    bool startMechanism(const QString &name);
    // False when the stream was closed because the abandoned exchange was one failed attempt too
    // many.
    bool abandonExchange();
    void startCredentialCheck(const QByteArray &message);
    void askChecker(const KorviPasswordRequest &request, bool digest);
    // Forgets the check of the exchange, waiting or running.
    void dropCheck();
    bool takeAwaitedReply(KorviPasswordReply *reply);
    void onPasswordReply(KorviPasswordReply *reply);
    void onDigestReply(KorviPasswordReply *reply);
    bool checkUserName();
    bool acceptAccount();
    void succeed();
    void onSasl2Authenticated();
    void sendChallenge(const QByteArray &challenge);
    void sendFailure(Protocol protocol, std::optional<Sasl::ErrorCondition> condition);
    void failExchange(std::optional<Sasl::ErrorCondition> condition);
    void refuseStep();
    void failAndClose(const QString &warning, QStringView counter, Sasl::ErrorCondition condition);
    void failAttempt(const QString &warning);
    bool countFailedAttempt();
    void close();

    KorviIncomingClient *q;
    // A basic timer, not a QTimer object: thousands of idle streams each hold one.
    QBasicTimer inactivityTimer;
    // The configured time-out (0: off) and the time of the last read. A read only notes the
    // time; the timer is re-armed for the rest when it fires early, so that a busy stream does
    // not register its timer anew for every read.
    std::chrono::milliseconds inactivityTimeout {0};
    QElapsedTimer lastActivity;
    // Runs from the accept until the client has authenticated; bytes do not extend it.
    QBasicTimer authenticationTimer;
    QElapsedTimer acceptTime;
    // Elements before authentication are small: an unknown peer must not hold the server's
    // memory with one it never finishes. The send limits live in the socket.
    StreamLimits limits;
    int failedAttempts = 0;
    XmppSocket socket;
    // The element that elementReceived() reports, while it does.
    QDomElement reportedElement;
    QString domain;
    QString jid;
    QString resource;
    KorviPasswordChecker *passwordChecker = nullptr;
    // Asked before a resource is bound, with the full JID it would give; the server bounds the
    // sessions of an account with it.
    std::function<bool(const QString &fullJid)> admitSession;
    std::unique_ptr<KorviSaslServer> saslServer;
    Protocol saslProtocol = Protocol::Sasl;
    std::optional<Sasl2::Authenticate> sasl2Request;
    // The checker's reply the current exchange waits for, and the client message it answers.
    QPointer<KorviPasswordReply> awaitedReply;
    QByteArray awaitedMessage;
    // The server's turns for password checks, and whether this stream's check waits for one.
    QPointer<PasswordCheckQueue> checkQueue;
    bool awaitingTurn = false;
    // The client's header of the current stream has arrived.
    bool headerReceived = false;
    bool unencryptedAuthenticationAllowed = false;
};

// Timers take milliseconds as an int: longer time-outs wait as long as one can.
static int timerInterval(std::chrono::milliseconds interval)
{
    return int(std::clamp<qint64>(interval.count(), 0, std::numeric_limits<int>::max()));
}

KorviIncomingClientPrivate::KorviIncomingClientPrivate(KorviIncomingClient *q,
                                                       QSslSocket *sslSocket, const QString &domain)
    : q(q)
    , socket(sslSocket, q)
    , domain(domain)
{
    // Direct calls rather than connections: they cost no memory per stream.
    socket.setHandler(this);
    // A stream error before the client's header (bad input, a time-out) opens this side's stream.
    socket.setErrorStreamOpening([this] { return header({}); });
    socket.setMaximumElementSize(limits.maximumUnauthenticatedElementSize);
    socket.setElementTimeout(limits.elementTimeout);
    socket.setSendQueueLimit(limits.sendQueueLimit);
    socket.setSendTimeout(limits.sendTimeout);
    acceptTime.start();
    // Thousands of idle clients are the server's normal load: their connections move to a
    // socket that keeps no buffers between reads.
    socket.takeOverConnection();
}

void KorviIncomingClientPrivate::socketStarted()
{
    // The TLS handshake has ended: a new stream begins.
    headerReceived = false;
}

void KorviIncomingClientPrivate::socketStanzaReceived(const QDomElement &element)
{
    handleStanza(element);
}

void KorviIncomingClientPrivate::socketStreamReceived(const StreamOpen &header)
{
    handleStream(header);
}

void KorviIncomingClientPrivate::socketStreamClosed()
{
    socket.disconnectFromHost();
}

void KorviIncomingClientPrivate::socketDisconnected()
{
    onSocketDisconnected();
}

// Any bytes count as activity: white space alone (a keep-alive) yields no element until the next
// markup arrives.
void KorviIncomingClientPrivate::socketReadyRead()
{
    restartTimer();
}

void KorviIncomingClientPrivate::log(KorviLogger::MessageType type, const QString &text)
{
    Q_EMIT q->logMessage(type, text);
}

QString KorviIncomingClientPrivate::peerDescription() const
{
    return socket.peerDescription();
}

bool KorviIncomingClientPrivate::isEncrypted() const
{
    return socket.isEncrypted();
}

bool KorviIncomingClientPrivate::mayAuthenticate() const
{
    return isEncrypted() || unencryptedAuthenticationAllowed;
}

void KorviIncomingClientPrivate::restartTimer()
{
    if (inactivityTimeout.count() == 0) {
        return;
    }
    lastActivity.start();
    if (!inactivityTimer.isActive()) {
        inactivityTimer.start(timerInterval(inactivityTimeout), q);
    }
}

void KorviIncomingClientPrivate::close()
{
    socket.disconnectFromHost();
}

// Stream

void KorviIncomingClientPrivate::handleStream(const StreamOpen &header)
{
    restartTimer();
    if (!abandonExchange()) {
        return;
    }
    if (headerReceived) {
        // A stream restarts only after TLS and after SASL, and both reset the reader first; a
        // header inside the open stream is none of them.
        socket.throwError(u"Stream header received inside an open stream."_s,
                          Korvi::StreamError::BadFormat);
        return;
    }
    headerReceived = true;

    sendHeader(header.from);
    if (header.to != domain) {
        socket.throwError(u"This server does not serve "_s + header.to,
                          Korvi::StreamError::HostUnknown);
        return;
    }
    sendStreamFeatures();
}

QByteArray KorviIncomingClientPrivate::header(const QString &to) const
{
    return serializeXml(StreamOpen {
        to, domain, KorviUtils::generateStanzaHash(36), u"1.0"_s, ClientNamespace.toString(), {}});
}

void KorviIncomingClientPrivate::sendHeader(const QString &to)
{
    socket.sendStreamHeader(header(to));
}

void KorviIncomingClientPrivate::sendStreamFeatures()
{
    KorviStreamFeatures features;
    if (socket.canStartServerEncryption()) {
        features.setTlsMode(jid.isEmpty() && !mayAuthenticate() ? KorviStreamFeatures::Required
                                                                : KorviStreamFeatures::Enabled);
    }
    if (!jid.isEmpty()) {
        if (resource.isEmpty()) {
            features.setBindMode(KorviStreamFeatures::Required);
        }
        features.setSessionMode(KorviStreamFeatures::Enabled);
    } else if (passwordChecker && mayAuthenticate()) {
        QList<QString> mechanisms {PlainMechanism.toString()};
        if (passwordChecker->hasGetPassword()) {
            mechanisms.append(DigestMd5Mechanism.toString());
        }
        features.setAuthMechanisms(mechanisms);
        Sasl2::StreamFeature sasl2;
        sasl2.mechanisms = mechanisms;
        sasl2.bind2Feature = Bind2Feature {};
        features.setSasl2Feature(sasl2);
    }
    q->sendPacket(features);
}

void KorviIncomingClientPrivate::handleStanza(const QDomElement &element)
{
    restartTimer();
    if (element.isNull()) {
        return;
    }
    if (StarttlsRequest::fromDom(element)) {
        startTls();
        return;
    }
    const auto xmlns = element.namespaceURI();
    if (xmlns == ns_sasl2) {
        handleSasl2(element);
    } else if (xmlns == Sasl::Namespace) {
        handleSasl(element);
    } else if (xmlns == ClientNamespace && !jid.isEmpty()) {
        // Before authentication the client's stanzas, bind and session requests are dropped.
        if (handleBind(element)) {
            return;
        }
        if (resource.isEmpty()) {
            // Until a resource is bound only the negotiation is taken (RFC 6120 7.1): a stanza
            // would go out under the bare JID, as no session of the account.
            socket.throwError(u"Stanza received before resource binding."_s,
                              Korvi::StreamError::NotAuthorized);
            return;
        }
        if (!handleSession(element)) {
            handleClientStanza(element);
        }
    }
}

void KorviIncomingClientPrivate::startTls()
{
    if (!socket.canStartServerEncryption()) {
        // Not offered, so a handshake could not succeed: refuse as RFC 6120 says.
        socket.sendData(serializeXmlWith(std::function<void(XmlWriter &)>(
            [](XmlWriter &writer) { writer.writeEmptyElement(u"failure", ns_tls); })));
        close();
        return;
    }
    send(StarttlsProceed {});
    // What the client sent in the clear after its request must not pass for encrypted data: it
    // is dropped, and the stream starts anew after the handshake.
    socket.resetStream();
    headerReceived = false;
    socket.startServerEncryption();
}

bool KorviIncomingClientPrivate::handleBind(const QDomElement &element)
{
    if (element.localName() != u"iq" || !isBindIq(element) || !element.hasAttribute(u"id"_s)
        || element.attribute(u"type"_s) != u"set") {
        return false;
    }
    const auto bind = BindElement::fromDom(element.firstChildElement());
    if (!bind) {
        return false;
    }
    const auto refuse = [&](KorviStanza::Error::Type type, KorviStanza::Error::Condition condition,
                            const QString &text) {
        KorviIq error(KorviIq::Error);
        error.setId(element.attribute(u"id"_s));
        error.setError(KorviStanza::Error(type, condition, text));
        q->sendPacket(error);
        return true;
    };
    auto requested = bind->resource.trimmed();
    if (requested.isEmpty()) {
        requested = KorviUtils::generateStanzaHash(36);
    }
    const auto enforced = enforcedResourcepart(requested);
    if (!enforced) {
        // Its stanzas would carry a JID that recipients refuse or read as another one.
        log(KorviLogger::WarningMessage,
            u"Refused to bind an invalid resource for '%1' from %2"_s.arg(jid, peerDescription()));
        return refuse(KorviStanza::Error::Modify, KorviStanza::Error::BadRequest,
                      u"The resource is not a valid resourcepart"_s);
    }
    if (!bindResource(*enforced)) {
        return refuse(KorviStanza::Error::Wait, KorviStanza::Error::ResourceConstraint,
                      u"The account has too many sessions"_s);
    }

    KorviBindIq result;
    result.setType(KorviIq::Result);
    result.setId(element.attribute(u"id"_s));
    result.setJid(jid);
    q->sendPacket(result);
    Q_EMIT q->connected();
    return true;
}

bool KorviIncomingClientPrivate::handleSession(const QDomElement &element)
{
    if (element.localName() != u"iq" || !isSessionIq(element)
        || element.attribute(u"type"_s) != u"set") {
        return false;
    }
    KorviIq result(KorviIq::Result);
    result.setId(element.attribute(u"id"_s));
    result.setTo(jid);
    q->sendPacket(result);
    return true;
}

void KorviIncomingClientPrivate::handleClientStanza(QDomElement element)
{
    const auto from = element.attribute(u"from"_s);
    const auto bareJid = KorviUtils::jidToBareJid(jid);
    if (!from.isEmpty() && from != jid && from != bareJid) {
        log(KorviLogger::WarningMessage, u"Received a stanza from unexpected JID %1"_s.arg(from));
        return;
    }
    const auto name = element.localName();
    if (name != u"iq" && name != u"message" && name != u"presence") {
        return;
    }
    if (from.isEmpty()) {
        const auto type = element.attribute(u"type"_s);
        const bool subscription
            = name == u"presence" && (type == u"subscribe" || type == u"subscribed");
        element.setAttribute(u"from"_s, subscription ? bareJid : jid);
    } else if (name == u"iq" && from != jid) {
        // The answer to an IQ goes to its sender, and one to a bare JID is answered for the
        // account, never delivered: under the bare JID the request would stay unanswered.
        element.setAttribute(u"from"_s, jid);
    }
    if (element.attribute(u"to"_s).isEmpty()) {
        element.setAttribute(u"to"_s, domain);
    }
    reportedElement = element;
    const LifeGuard alive(q);
    Q_EMIT q->elementReceived(element);
    if (!alive) {
        return;
    }
    reportedElement = {};
}

void KorviIncomingClientPrivate::onTimeout()
{
    log(KorviLogger::WarningMessage,
        u"Idle timeout for '%1' from %2"_s.arg(jid, peerDescription()));
    const LifeGuard alive(q);
    socket.throwError(u"Idle timeout"_s, Korvi::StreamError::ConnectionTimeout);
    if (!alive) {
        return;
    }
    QTimer::singleShot(LateDisconnectionMs, q, [this] { Q_EMIT q->disconnected(); });
}

void KorviIncomingClientPrivate::onAuthenticationTimeout()
{
    authenticationTimer.stop();
    if (!resource.isEmpty()) {
        return;
    }
    const auto seconds = QString::number(limits.authenticationTimeout);
    if (!jid.isEmpty()) {
        // An authenticated stream without a session is no use to anyone but holds its memory.
        log(KorviLogger::WarningMessage,
            u"No resource bound within %1 seconds for '%2' from %3"_s.arg(seconds, jid,
                                                                          peerDescription()));
        socket.throwError(u"Binding took too long"_s, Korvi::StreamError::ConnectionTimeout);
        return;
    }
    log(KorviLogger::WarningMessage,
        u"No authentication within %1 seconds from %2"_s.arg(seconds, peerDescription()));
    // A check still running must not let the client in once the stream is closed.
    saslServer.reset();
    dropCheck();
    socket.throwError(u"Authentication took too long"_s, Korvi::StreamError::ConnectionTimeout);
}

bool KorviIncomingClientPrivate::bindResource(const QString &newResource)
{
    const auto fullJid = KorviUtils::jidToBareJid(jid) + u'/' + newResource;
    if (admitSession && !admitSession(fullJid)) {
        log(KorviLogger::WarningMessage,
            u"Refused to bind '%1' from %2: the account has too many sessions"_s.arg(
                fullJid, peerDescription()));
        return false;
    }
    resource = newResource;
    jid = fullJid;
    authenticationTimer.stop();
    // A session's stanzas may be as large as the server allows.
    socket.setMaximumElementSize(limits.maximumElementSize);
    return true;
}

void KorviIncomingClientPrivate::onSocketDisconnected()
{
    inactivityTimer.stop();
    authenticationTimer.stop();
    // Nobody waits for the answer any more.
    dropCheck();
    log(KorviLogger::InformationMessage,
        u"Socket disconnected for '%1' from %2"_s.arg(jid, peerDescription()));
    Q_EMIT q->disconnected();
}

// Authentication

void KorviIncomingClientPrivate::handleSasl(const QDomElement &element)
{
    if (!checkerAvailable(Protocol::Sasl)) {
        return;
    }
    if (const auto auth = Sasl::Auth::fromDom(element)) {
        startExchange(Protocol::Sasl, auth->mechanism, auth->value, std::nullopt);
    } else if (const auto response = Sasl::Response::fromDom(element)) {
        continueExchange(Protocol::Sasl, response->value);
    } else if (element.localName() == u"abort") {
        // RFC 6120: an abort ends the exchange and is acknowledged with "aborted".
        abortExchange(Protocol::Sasl);
    }
}

void KorviIncomingClientPrivate::handleSasl2(const QDomElement &element)
{
    if (!checkerAvailable(Protocol::Sasl2)) {
        return;
    }
    if (auto authenticate = Sasl2::Authenticate::fromDom(element)) {
        const auto mechanism = authenticate->mechanism;
        const auto initialResponse = authenticate->initialResponse;
        startExchange(Protocol::Sasl2, mechanism, initialResponse, std::move(authenticate));
    } else if (const auto response = Sasl2::Response::fromDom(element)) {
        continueExchange(Protocol::Sasl2, response->value);
    } else if (Sasl2::Abort::fromDom(element)) {
        abortExchange(Protocol::Sasl2);
    }
}

bool KorviIncomingClientPrivate::checkerAvailable(Protocol protocol)
{
    if (passwordChecker) {
        return true;
    }
    log(KorviLogger::WarningMessage, u"Cannot perform authentication, no password checker"_s);
    sendFailure(protocol, Sasl::ErrorCondition::TemporaryAuthFailure);
    close();
    return false;
}

void KorviIncomingClientPrivate::startExchange(Protocol protocol, const QString &mechanism,
                                               const QByteArray &initialResponse,
                                               std::optional<Sasl2::Authenticate> request)
{
    if (refuseReauthentication(protocol) || refuseUnencrypted(protocol) || !abandonExchange()) {
        return;
    }
    saslProtocol = protocol;
    sasl2Request = std::move(request);
    if (!startMechanism(mechanism)) {
        failExchange(Sasl::ErrorCondition::InvalidMechanism);
        close();
        return;
    }
    QByteArray challenge;
    switch (saslServer->respond(initialResponse, challenge)) {
    case KorviSaslServer::SendChallenge:
        sendChallenge(challenge);
        break;
    case KorviSaslServer::NeedsCredentials:
        startCredentialCheck(initialResponse);
        break;
    case KorviSaslServer::Authenticated:
    case KorviSaslServer::Rejected:
        // Nothing may get in without a check of its credentials (ANONYMOUS is never offered).
        refuseStep();
        break;
    }
}

void KorviIncomingClientPrivate::continueExchange(Protocol protocol, const QByteArray &response)
{
    if (refuseReauthentication(protocol)) {
        return;
    }
    if (!saslServer || saslProtocol != protocol) {
        log(KorviLogger::WarningMessage, u"SASL response received, but no mechanism selected"_s);
        sendFailure(protocol,
                    protocol == Protocol::Sasl2 ? std::optional(Sasl::ErrorCondition::Aborted)
                                                : std::nullopt);
        close();
        return;
    }
    QByteArray challenge;
    switch (saslServer->respond(response, challenge)) {
    case KorviSaslServer::Authenticated:
        if (acceptAccount()) {
            succeed();
        }
        break;
    case KorviSaslServer::NeedsCredentials:
        startCredentialCheck(response);
        break;
    case KorviSaslServer::SendChallenge:
    case KorviSaslServer::Rejected:
        refuseStep();
        break;
    }
}

// The exchange is over: a response after the abort finds no mechanism.
void KorviIncomingClientPrivate::abortExchange(Protocol protocol)
{
    if (abandonExchange()) {
        sendFailure(protocol, Sasl::ErrorCondition::Aborted);
    }
}

// A stream authenticates once: a new exchange after success is refused and changes nothing.
bool KorviIncomingClientPrivate::refuseReauthentication(Protocol protocol)
{
    if (jid.isEmpty()) {
        return false;
    }
    log(KorviLogger::WarningMessage,
        u"Refused to authenticate '%1' from %2 again"_s.arg(jid, peerDescription()));
    sendFailure(protocol, Sasl::ErrorCondition::NotAuthorized);
    return true;
}

// Credentials travel only over TLS unless the owner allows otherwise.
bool KorviIncomingClientPrivate::refuseUnencrypted(Protocol protocol)
{
    if (mayAuthenticate()) {
        return false;
    }
    sendFailure(protocol, Sasl::ErrorCondition::EncryptionRequired);
    close();
    return true;
}

bool KorviIncomingClientPrivate::startMechanism(const QString &name)
{
    saslServer = KorviSaslServer::create(name, q);
    if (!saslServer) {
        return false;
    }
    saslServer->setRealm(domain);
    return true;
}

// Forgets the exchange in progress: its mechanism, the SASL 2 request and the reply it awaits.
// A check of credentials that is still running counts as a failed attempt: otherwise a client
// could start check after check (each a costly hash) without ever failing one.
bool KorviIncomingClientPrivate::abandonExchange()
{
    const bool checking = awaitedReply || awaitingTurn;
    saslServer.reset();
    sasl2Request.reset();
    dropCheck();
    return !checking || countFailedAttempt();
}

void KorviIncomingClientPrivate::startCredentialCheck(const QByteArray &message)
{
    if (!checkUserName()) {
        return;
    }
    KorviPasswordRequest request;
    request.setDomain(domain);
    request.setUsername(saslServer->username());

    const auto mechanism = saslServer->mechanism();
    const bool digest = mechanism == DigestMd5Mechanism;
    if (mechanism == PlainMechanism) {
        request.setPassword(saslServer->password());
    } else if (!digest) {
        return;
    }
    awaitedMessage = message;
    if (!checkQueue) {
        askChecker(request, digest);
        return;
    }
    // Checks take turns with those of other streams; a peer with too many waiting is refused.
    awaitingTurn = true;
    const auto refuse = [this, username = request.username()] {
        awaitingTurn = false;
        awaitedMessage.clear();
        failAndClose(u"Too many password checks wait for %1; refused the one for '%2'"_s.arg(
                         socket.peerAddress().toString(), username),
                     TemporaryFailureCounter, Sasl::ErrorCondition::TemporaryAuthFailure);
    };
    const bool queued = checkQueue->enqueue(
        q, socket.peerAddress().toString(),
        [this, request, digest] {
            awaitingTurn = false;
            askChecker(request, digest);
        },
        refuse);
    if (!queued) {
        refuse();
    }
}

void KorviIncomingClientPrivate::askChecker(const KorviPasswordRequest &request, bool digest)
{
    KorviPasswordReply *reply
        = digest ? passwordChecker->getDigest(request) : passwordChecker->checkPassword(request);
    if (!reply) {
        // A checker without an answer cannot decide now.
        reply = new KorviPasswordReply;
        reply->setError(KorviPasswordReply::TemporaryAuthFailure);
        reply->finishLater();
    }

    reply->setParent(q);
    awaitedReply = reply;
    if (checkQueue) {
        checkQueue->watch(reply);
    }
    QObject::connect(reply, &KorviPasswordReply::finished, q, [this, reply, digest] {
        if (digest) {
            onDigestReply(reply);
        } else {
            onPasswordReply(reply);
        }
    });
}

void KorviIncomingClientPrivate::dropCheck()
{
    if (checkQueue && awaitingTurn) {
        checkQueue->cancel(q);
    }
    awaitingTurn = false;
    // A checker that still works on it hears so (the reply goes) and may give up.
    if (awaitedReply) {
        awaitedReply->deleteLater();
    }
    awaitedReply = nullptr;
    awaitedMessage.clear();
}

// Whether the reply is the one the current exchange waits for; the reply goes in any case.
bool KorviIncomingClientPrivate::takeAwaitedReply(KorviPasswordReply *reply)
{
    reply->deleteLater();
    if (!awaitedReply || awaitedReply != reply || !saslServer) {
        return false;
    }
    awaitedReply = nullptr;
    return true;
}

void KorviIncomingClientPrivate::onPasswordReply(KorviPasswordReply *reply)
{
    if (!takeAwaitedReply(reply)) {
        return;
    }
    awaitedMessage.clear();
    const QString account = saslServer->username() + u'@' + domain;
    switch (reply->error()) {
    case KorviPasswordReply::NoError:
        if (acceptAccount()) {
            succeed();
        }
        break;
    case KorviPasswordReply::NotAuthorized:
        failAttempt(u"Authentication failed for '%1' from %2"_s.arg(account, peerDescription()));
        break;
    default:
        // A value the checker should not give means it could not decide either.
        failAndClose(
            u"Temporary authentication failure for '%1' from %2"_s.arg(account, peerDescription()),
            TemporaryFailureCounter, Sasl::ErrorCondition::TemporaryAuthFailure);
        break;
    }
}

void KorviIncomingClientPrivate::onDigestReply(KorviPasswordReply *reply)
{
    if (!takeAwaitedReply(reply)) {
        return;
    }
    const auto message = std::exchange(awaitedMessage, {});
    const auto username = saslServer->username();
    if (reply->error() == KorviPasswordReply::TemporaryAuthFailure) {
        failAndClose(
            u"Temporary authentication failure for '%1' from %2"_s.arg(username, peerDescription()),
            TemporaryFailureCounter, Sasl::ErrorCondition::TemporaryAuthFailure);
        return;
    }
    // Only a digest the checker vouches for may let the client in.
    saslServer->setPasswordDigest(reply->error() == KorviPasswordReply::NoError ? reply->digest()
                                                                                : QByteArray());
    QByteArray challenge;
    if (saslServer->respond(message, challenge) == KorviSaslServer::SendChallenge) {
        sendChallenge(challenge);
        return;
    }
    failAttempt(u"Authentication failed for '%1' from %2"_s.arg(username, peerDescription()));
}

bool KorviIncomingClientPrivate::checkUserName()
{
    if (isLocalpart(saslServer->username())) {
        return true;
    }
    failAndClose(u"Authentication failed for an invalid user name from %1"_s.arg(peerDescription()),
                 NotAuthorizedCounter, Sasl::ErrorCondition::NotAuthorized);
    return false;
}

bool KorviIncomingClientPrivate::acceptAccount()
{
    if (!checkUserName()) {
        return false;
    }
    jid = saslServer->username() + u'@' + domain;
    // Stanzas are passed on from their text as it came (routedBytes()), also those that took
    // several reads.
    socket.setKeepUnitText(true);
    log(KorviLogger::InformationMessage,
        u"Authentication succeeded for '%1' from %2"_s.arg(jid, peerDescription()));
    Q_EMIT q->updateCounter(SuccessCounter.toString(), 1);
    return true;
}

void KorviIncomingClientPrivate::succeed()
{
    if (saslProtocol == Protocol::Sasl2) {
        onSasl2Authenticated();
        return;
    }
    send(Sasl::Success {});
    // The client opens a new stream on the same connection.
    socket.resetStream();
    headerReceived = false;
}

void KorviIncomingClientPrivate::onSasl2Authenticated()
{
    Sasl2::Success success;
    bool binds = false;
    if (sasl2Request && sasl2Request->bindRequest) {
        const auto tag = sasl2Request->bindRequest->tag;
        const auto random = KorviUtils::generateStanzaHash(8);
        // A tag that cannot stand in a resourcepart is left out: the server chooses the resource.
        // Refused (too many sessions), the stream stays authenticated and may bind later.
        binds = bindResource(
            tag.isEmpty() ? random : enforcedResourcepart(tag + u'.' + random).value_or(random));
    }
    if (binds) {
        success.bound = Bind2Bound {};
    }
    success.authorizationIdentifier = jid;
    send(success);
    sasl2Request.reset();
    // No stream restart with SASL 2: the features follow at once, before anything is routed.
    sendStreamFeatures();
    if (binds) {
        Q_EMIT q->connected();
    }
}

void KorviIncomingClientPrivate::sendChallenge(const QByteArray &challenge)
{
    if (saslProtocol == Protocol::Sasl2) {
        send(Sasl2::Challenge {challenge});
    } else {
        send(Sasl::Challenge {challenge});
    }
}

// SASL may leave out the condition, SASL 2 may not.
void KorviIncomingClientPrivate::sendFailure(Protocol protocol,
                                             std::optional<Sasl::ErrorCondition> condition)
{
    if (protocol == Protocol::Sasl2) {
        send(Sasl2::Failure {condition.value_or(Sasl::ErrorCondition::NotAuthorized), {}});
    } else {
        send(Sasl::Failure {condition, {}});
    }
}

void KorviIncomingClientPrivate::failExchange(std::optional<Sasl::ErrorCondition> condition)
{
    if (saslProtocol == Protocol::Sasl2) {
        sasl2Request.reset();
    }
    sendFailure(saslProtocol, condition);
}

// The mechanism refused a step: SASL answers without a condition, SASL 2 with not-authorized.
void KorviIncomingClientPrivate::refuseStep()
{
    failExchange(std::nullopt);
    close();
}

// Wrong credentials: the client may try again, up to the limit of failed attempts.
void KorviIncomingClientPrivate::failAttempt(const QString &warning)
{
    log(KorviLogger::WarningMessage, warning);
    Q_EMIT q->updateCounter(NotAuthorizedCounter.toString(), 1);
    failExchange(Sasl::ErrorCondition::NotAuthorized);
    saslServer.reset();
    countFailedAttempt();
}

// False when that was one attempt too many: the stream is then closed with "policy-violation".
bool KorviIncomingClientPrivate::countFailedAttempt()
{
    if (++failedAttempts < MaximumFailedAttempts) {
        return true;
    }
    log(KorviLogger::WarningMessage,
        u"Closing the stream from %1 after %2 failed authentication attempts"_s.arg(
            peerDescription(), QString::number(failedAttempts)));
    socket.throwError(u"Too many failed authentication attempts"_s,
                      Korvi::StreamError::PolicyViolation);
    return false;
}

void KorviIncomingClientPrivate::failAndClose(const QString &warning, QStringView counter,
                                              Sasl::ErrorCondition condition)
{
    log(KorviLogger::WarningMessage, warning);
    Q_EMIT q->updateCounter(counter.toString(), 1);
    failExchange(condition);
    close();
}

// KorviIncomingClient

KorviIncomingClient::KorviIncomingClient(QSslSocket *socket, const QString &domain, QObject *parent)
    : KorviLoggable(parent)
    , d(std::make_unique<KorviIncomingClientPrivate>(this, socket, domain))
{
    d->log(KorviLogger::InformationMessage,
           u"Incoming client connection from %1"_s.arg(d->peerDescription()));
    setAuthenticationTimeout(DefaultAuthenticationTimeout);
}

KorviIncomingClient::~KorviIncomingClient()
{
    if (d->checkQueue && d->awaitingTurn) {
        d->checkQueue->cancel(this);
    }
}

bool KorviIncomingClient::isConnected() const
{
    return d->socket.isConnected() && !d->jid.isEmpty() && !d->resource.isEmpty();
}

QString KorviIncomingClient::jid() const
{
    return d->jid;
}

bool KorviIncomingClient::sendPacket(const KorviNonza &packet)
{
    return d->socket.sendData(serializeXml(packet));
}

void KorviIncomingClient::disconnectFromHost()
{
    d->socket.disconnectFromHost();
}

void KorviIncomingClient::setInactivityTimeout(int secs)
{
    d->inactivityTimer.stop();
    d->inactivityTimeout = std::chrono::seconds(std::max(secs, 0));
    if (d->inactivityTimeout.count() != 0) {
        d->lastActivity.start();
        d->inactivityTimer.start(timerInterval(d->inactivityTimeout), this);
    }
}

void KorviIncomingClient::setAuthenticationTimeout(int secs)
{
    d->limits.authenticationTimeout = std::max(secs, 0);
    d->authenticationTimer.stop();
    if (d->limits.authenticationTimeout > 0 && d->resource.isEmpty()) {
        // From the accept, whenever the time-out is set.
        const std::chrono::milliseconds elapsed(d->acceptTime.elapsed());
        const auto left = std::chrono::seconds(d->limits.authenticationTimeout) - elapsed;
        d->authenticationTimer.start(timerInterval(std::max(left, std::chrono::milliseconds(0))),
                                     this);
    }
}

int KorviIncomingClient::authenticationTimeout() const
{
    return d->limits.authenticationTimeout;
}

void KorviIncomingClient::setMaximumUnauthenticatedElementSize(qint64 size)
{
    d->limits.maximumUnauthenticatedElementSize = std::max<qint64>(size, 1);
    if (d->resource.isEmpty()) {
        d->socket.setMaximumElementSize(d->limits.maximumUnauthenticatedElementSize);
    }
}

qint64 KorviIncomingClient::maximumUnauthenticatedElementSize() const
{
    return d->limits.maximumUnauthenticatedElementSize;
}

void KorviIncomingClient::setMaximumElementSize(qint64 size)
{
    d->limits.maximumElementSize = std::max<qint64>(size, 1);
    if (!d->resource.isEmpty()) {
        d->socket.setMaximumElementSize(d->limits.maximumElementSize);
    }
}

qint64 KorviIncomingClient::maximumElementSize() const
{
    return d->limits.maximumElementSize;
}

void KorviIncomingClient::setElementTimeout(int secs)
{
    d->limits.elementTimeout = std::max(secs, 0);
    d->socket.setElementTimeout(d->limits.elementTimeout);
}

int KorviIncomingClient::elementTimeout() const
{
    return d->limits.elementTimeout;
}

void KorviIncomingClient::setSendQueueLimit(qint64 bytes)
{
    d->socket.setSendQueueLimit(bytes);
}

qint64 KorviIncomingClient::sendQueueLimit() const
{
    return d->socket.sendQueueLimit();
}

void KorviIncomingClient::setSendTimeout(int secs)
{
    d->socket.setSendTimeout(secs);
}

int KorviIncomingClient::sendTimeout() const
{
    return d->socket.sendTimeout();
}

void KorviIncomingClient::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == d->authenticationTimer.timerId()) {
        d->onAuthenticationTimeout();
        return;
    }
    if (event->timerId() != d->inactivityTimer.timerId()) {
        KorviLoggable::timerEvent(event);
        return;
    }
    d->inactivityTimer.stop();
    const std::chrono::milliseconds idle(d->lastActivity.elapsed());
    if (d->lastActivity.isValid() && idle < d->inactivityTimeout) {
        d->inactivityTimer.start(timerInterval(d->inactivityTimeout - idle), this);
        return;
    }
    d->onTimeout();
}

void KorviIncomingClient::setPasswordChecker(KorviPasswordChecker *checker)
{
    d->passwordChecker = checker;
}

bool KorviIncomingClient::isUnencryptedAuthenticationAllowed() const
{
    return d->unencryptedAuthenticationAllowed;
}

void KorviIncomingClient::setUnencryptedAuthenticationAllowed(bool allowed)
{
    d->unencryptedAuthenticationAllowed = allowed;
}

bool KorviIncomingClient::sendData(const QByteArray &data)
{
    return d->socket.sendData(data);
}

QByteArray KorviIncomingClient::routedBytes(const QDomElement &element) const
{
    if (!d->reportedElement.isNull() && element == d->reportedElement) {
        return serializeRoutedElement(element, d->socket.reportedUnitText());
    }
    return serializeRoutedElement(element);
}

void KorviIncomingClient::setSessionAdmission(std::function<bool(const QString &fullJid)> admit)
{
    d->admitSession = std::move(admit);
}

void KorviIncomingClient::setPasswordCheckQueue(Korvi::Private::PasswordCheckQueue *queue)
{
    d->checkQueue = queue;
}
