// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviincomingserver.h"

#include "korvidialback.h"
#include "korvilifeguard_p.h"
#include "korvilogger.h"
#include "korvioutgoingserver.h"
#include "korviserverstream_p.h"
#include "korvistreamelements_p.h"
#include "korvistreamfeatures.h"
#include "korviutils.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QBasicTimer>
#include <QDomElement>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTimerEvent>

#include <algorithm>
#include <chrono>
#include <limits>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Verifications a peer may have running at once on one stream; each is a connection of ours.
constexpr qsizetype MaximumPendingVerifications = 8;

} // namespace

// Runs one stream that another server opened to this one and lets stanzas through only for sender
// domains proved by dialback. Socket signals lead to handleStream() for each stream header and to
// handleStanza() for each element, which sorts it into STARTTLS, dialback or routable stanza. A
// dialback result starts an outgoing stream to the claimed domain; its answer returns through
// slotDialbackResponseReceived(), which fills verifiedDomains. That set decides whether the stream
// counts as connected, which element size limit holds and whether the deadline still runs. Signals
// may delete the stream, so a call that reports it gone must be followed by an immediate return.
class KorviIncomingServerPrivate
{
public:
    KorviIncomingServerPrivate(KorviIncomingServer *q, QSslSocket *sslSocket,
                               const QString &domain);

    void log(KorviLogger::MessageType type, const QString &text);
    QString peer() const;
    bool isEncrypted() const;
    bool tlsAvailable() const;

    void handleStream(const StreamOpen &header);
    void handleStanza(const QDomElement &element);
    void startTls();
    void handleDialback(const QDomElement &element);
    void startVerification(const KorviDialback &request);
    // Both false when this stream is gone: closing a verification may end it at once, and the
    // slots of its end may delete this stream or its owner.
    bool dropVerification(KorviOutgoingServer *verification);
    bool abortVerifications();
    void handleServerStanza(const QDomElement &element);
    void onSocketDisconnected();
    void onVerificationTimeout();

    KorviIncomingServer *q;
    XmppSocket socket;
    // Grows with each "valid" answer and is not emptied, not even by a new stream header. While it
    // is empty the small element limit and the verification deadline apply.
    QSet<QString> verifiedDomains;
    QString domain;
    // Replaced at each stream header. A verification carries the id that was current when it
    // began, and its answer counts only while that id is still the current one.
    QString localStreamId;
    // The verification streams still waiting for an answer, by the domain they verify.
    QHash<QString, QPointer<KorviOutgoingServer>> pendingVerifications;
    // What the accepted socket trusted, for the verification streams.
    QList<QSslCertificate> caCertificates;
    StreamLimits limits;
    // While false, dialback on a plain stream ends it with a stream error, and the features demand
    // TLS where it can be started. Verification streams are given the same setting.
    bool unencryptedAllowed = false;
    QBasicTimer verificationTimer;
    // Started in the constructor, so that changing the time-out later still counts from the accept
    // and cannot give the peer a fresh period.
    QElapsedTimer acceptTime;
    int verificationTimeoutSecs = KorviIncomingServer::DefaultVerificationTimeout;
};

KorviIncomingServerPrivate::KorviIncomingServerPrivate(KorviIncomingServer *q,
                                                       QSslSocket *sslSocket, const QString &domain)
    : q(q)
    , socket(sslSocket, q)
    , domain(domain)
    , caCertificates(sslSocket ? sslSocket->sslConfiguration().caCertificates()
                               : QList<QSslCertificate>())
{
    acceptTime.start();
    socket.setMaximumElementSize(limits.maximumUnauthenticatedElementSize);
    socket.setElementTimeout(limits.elementTimeout);
    socket.setSendQueueLimit(limits.sendQueueLimit);
    socket.setSendTimeout(limits.sendTimeout);
    // A stream error before the peer's header (bad input, the deadline) opens this side's stream.
    socket.setErrorStreamOpening([] {
        // The id made here is not kept in localStreamId: this header just gives a stream error
        // something to stand in, and no verification refers to it.
        return serializeXml(ServerStreamOpen {{}, {}, KorviUtils::generateStanzaHash(36)});
    });
    QObject::connect(&socket, &XmppSocket::stanzaReceived, q,
                     [this](const QDomElement &element) { handleStanza(element); });
    QObject::connect(&socket, &XmppSocket::streamReceived, q,
                     [this](const StreamOpen &header) { handleStream(header); });
    // The peer closing its stream makes this side close too; the deadline and the owner are dealt
    // with later, when the socket reports its disconnection.
    QObject::connect(&socket, &XmppSocket::streamClosed, q,
                     [this] { socket.disconnectFromHost(); });
    QObject::connect(&socket, &XmppSocket::disconnected, q, [this] { onSocketDisconnected(); });
    // Unverified peers are many and cheap to make: their connections move to a socket that
    // keeps no buffers between reads.
    socket.takeOverConnection();
}

void KorviIncomingServerPrivate::log(KorviLogger::MessageType type, const QString &text)
{
    Q_EMIT q->logMessage(type, text);
}

QString KorviIncomingServerPrivate::peer() const
{
    return socket.peerDescription();
}

bool KorviIncomingServerPrivate::isEncrypted() const
{
    return socket.isEncrypted();
}

bool KorviIncomingServerPrivate::tlsAvailable() const
{
    return socket.canStartServerEncryption();
}

// Runs again whenever the peer opens a new stream on the same connection, as it does after the TLS
// handshake: running verifications are dropped, a new id is made and the features are announced
// anew. The "from" of the header is merely logged; it proves nothing about the sender.
void KorviIncomingServerPrivate::handleStream(const StreamOpen &header)
{
    if (!header.from.isEmpty()) {
        log(KorviLogger::InformationMessage,
            u"Incoming server stream from %1 on %2"_s.arg(header.from, peer()));
    }
    // Answers to verifications of an earlier stream name its id: they can no longer count.
    if (!abortVerifications()) {
        return;
    }
    // Set after the old verifications are gone and before the header leaves, so that a dialback
    // key the peer computes for this id is checked against the same id.
    localStreamId = KorviUtils::generateStanzaHash(36);
    socket.sendStreamHeader(serializeXml(ServerStreamOpen {{}, {}, localStreamId}));

    KorviStreamFeatures features;
    if (tlsAvailable()) {
        features.setTlsMode(unencryptedAllowed ? KorviStreamFeatures::Enabled
                                               : KorviStreamFeatures::Required);
    }
    q->sendPacket(features);
}

// STARTTLS and dialback elements must be picked out first, because handleServerStanza() ends the
// stream on whatever is not a message, presence or iq.
void KorviIncomingServerPrivate::handleStanza(const QDomElement &element)
{
    if (element.isNull()) {
        return;
    }
    if (StarttlsRequest::fromDom(element)) {
        startTls();
    } else if (KorviDialback::isDialback(element)) {
        handleDialback(element);
    } else if (element.localName() == u"error" && element.namespaceURI() == ns_stream) {
        log(KorviLogger::WarningMessage, u"Stream error received on %1"_s.arg(peer()));
        socket.disconnectFromHost();
    } else {
        handleServerStanza(element);
    }
}

void KorviIncomingServerPrivate::startTls()
{
    if (!tlsAvailable()) {
        // Not offered, so a handshake could not succeed: refuse as RFC 6120 says.
        socket.sendData(serializeXmlWith(std::function<void(XmlWriter &)>(
            [](XmlWriter &writer) { writer.writeEmptyElement(u"failure", ns_tls); })));
        socket.disconnectFromHost();
        return;
    }
    // This answer has to go out in plain text before the handshake starts, since the peer begins
    // TLS only after reading it.
    socket.sendData(serializeXml(StarttlsProceed {}));
    // What the peer sent in the clear after its request must not pass for encrypted data.
    socket.resetStream();
    socket.startServerEncryption();
}

void KorviIncomingServerPrivate::handleDialback(const QDomElement &element)
{
    if (!isEncrypted() && !unencryptedAllowed) {
        socket.throwError(u"TLS is required before dialback"_s,
                          Korvi::StreamError::PolicyViolation);
        return;
    }
    KorviDialback dialback;
    dialback.parse(element);
    // A dialback element with a type is an answer, and answers are expected on the outgoing
    // verification streams, not here. Such an element, like one with a bad sender, another
    // recipient or no key, is dropped with a warning while the stream stays open.
    if (!dialback.type().isEmpty() || !isDialbackDomain(dialback.from()) || dialback.to() != domain
        || dialback.key().isEmpty()) {
        log(KorviLogger::WarningMessage, u"Invalid dialback received on %1"_s.arg(peer()));
        return;
    }
    if (dialback.command() == KorviDialback::Verify) {
        log(KorviLogger::DebugMessage,
            u"Received a dialback verify from '%1' on %2"_s.arg(dialback.from(), peer()));
        // The peer asks here whether a key is genuine. No reply is written at this point: whoever
        // handles the signal has to judge the key and send the answer.
        Q_EMIT q->dialbackRequestReceived(dialback);
        return;
    }
    log(KorviLogger::DebugMessage,
        u"Received a dialback result from '%1' on %2"_s.arg(dialback.from(), peer()));
    startVerification(dialback);
}

// The sender's domain is so far only a claim. To test it, a separate stream is opened to that
// domain, which is asked whether it issued this key for the current stream id.
void KorviIncomingServerPrivate::startVerification(const KorviDialback &request)
{
    const auto claimed = request.from();
    // A repeated request gets no answer of its own; the verification already running for that
    // domain goes on and answers for both.
    if (pendingVerifications.contains(claimed)) {
        log(KorviLogger::WarningMessage,
            u"Verification of '%1' on %2 is already running"_s.arg(claimed, peer()));
        return;
    }
    // With eight verifications waiting, a ninth domain is turned away without a reply. A place is
    // freed when one of them is answered or disconnects.
    if (pendingVerifications.size() >= MaximumPendingVerifications) {
        log(KorviLogger::WarningMessage,
            u"Too many verifications at once on %1; '%2' is not verified"_s.arg(peer(), claimed));
        return;
    }
    auto *verification = new KorviOutgoingServer(domain, q);
    verification->setUnencryptedStreamAllowed(unencryptedAllowed);
    verification->setCaCertificates(caCertificates);
    verification->setVerify(localStreamId, request.key());
    QObject::connect(verification, &KorviOutgoingServer::dialbackResponseReceived, q,
                     &KorviIncomingServer::slotDialbackResponseReceived);
    // A verification that ends unanswered frees its place, so that the peer may try again.
    QObject::connect(verification, &KorviOutgoingServer::disconnected, q,
                     [this, verification] { (void)dropVerification(verification); });
    // Entered before connecting, so that an attempt that fails at once finds its entry and can
    // remove it.
    pendingVerifications.insert(claimed, verification);
    verification->connectToHost(claimed);
}

// Ends one verification, answered or not. After a false result the caller must return without
// touching any member, because this object no longer exists.
bool KorviIncomingServerPrivate::dropVerification(KorviOutgoingServer *verification)
{
    const auto claimed = verification->remoteDomain();
    // The entry is compared by pointer, since the domain may have no entry any more, as during
    // abortVerifications(), or belong to a newer verification that must stay.
    if (pendingVerifications.value(claimed) == verification) {
        pendingVerifications.remove(claimed);
    }
    // Cut before closing, so that the end of the verification does not call this method again and
    // a late answer does not reach the slot.
    verification->disconnect(q);
    // Deletion is deferred because this often runs inside a signal of the verification itself. It
    // is requested before closing, as closing may delete this stream and, with it, the
    // verification as its child.
    verification->deleteLater();
    const LifeGuard alive(q);
    verification->disconnectFromHost();
    return alive.alive();
}

bool KorviIncomingServerPrivate::abortVerifications()
{
    // The table is emptied first and a local copy is walked, so dropVerification() does not alter
    // the container under the loop, and the copy outlives this object should a closing
    // verification delete it.
    const auto pending = std::exchange(pendingVerifications, {});
    for (const auto &verification : pending) {
        if (verification && !dropVerification(verification)) {
            return false;
        }
    }
    return true;
}

// Applies the checks in order: kind of element, addresses, recipient domain, sender domain. The
// first that fails ends the stream with a matching error, so elementReceived() reports only
// stanzas that passed all four.
void KorviIncomingServerPrivate::handleServerStanza(const QDomElement &element)
{
    // Only stanzas travel between servers: anything else would reach a user's stream as an
    // element of the stream itself.
    const auto name = element.localName();
    if (element.namespaceURI() != ns_server
        || (name != u"message" && name != u"presence" && name != u"iq")) {
        log(KorviLogger::WarningMessage,
            u"Received an element that is no stanza on %1"_s.arg(peer()));
        socket.throwError(u"Only message, presence and iq stanzas in 'jabber:server' are "
                          "accepted"_s,
                          Korvi::StreamError::UnsupportedStanzaType);
        return;
    }
    const auto from = element.attribute(u"from"_s);
    const auto to = element.attribute(u"to"_s);
    if (from.isEmpty() || to.isEmpty()) {
        log(KorviLogger::WarningMessage,
            u"Received an element without sender or recipient on %1"_s.arg(peer()));
        socket.throwError(u"Stanzas between servers need 'from' and 'to'"_s,
                          Korvi::StreamError::ImproperAddressing);
        return;
    }
    const auto toDomain = KorviUtils::jidToDomain(to);
    // Domains are compared as routing compares them, without regard to case.
    if (comparableJid(toDomain) != comparableJid(domain)) {
        log(KorviLogger::WarningMessage,
            u"Received an element for foreign domain '%1' on %2"_s.arg(toDomain, peer()));
        socket.throwError(u"This server does not serve "_s + toDomain,
                          Korvi::StreamError::HostUnknown);
        return;
    }
    const auto fromDomain = KorviUtils::jidToDomain(from);
    // One stream may carry several domains, each proved separately. A verified "example.org" does
    // not cover "chat.example.org", because the set is searched for the exact domain.
    if (!verifiedDomains.contains(fromDomain)) {
        log(KorviLogger::WarningMessage,
            u"Received an element from unverified domain '%1' on %2"_s.arg(fromDomain, peer()));
        socket.throwError(u"The domain "_s + fromDomain + u" is not verified on this stream"_s,
                          Korvi::StreamError::ImproperAddressing);
        return;
    }
    Q_EMIT q->elementReceived(element);
}

void KorviIncomingServerPrivate::onVerificationTimeout()
{
    // A QBasicTimer keeps firing until stopped, and the deadline should strike once.
    verificationTimer.stop();
    if (!verifiedDomains.isEmpty()) {
        return;
    }
    log(KorviLogger::WarningMessage,
        u"No domain verified within %1 seconds on %2"_s.arg(
            QString::number(verificationTimeoutSecs), peer()));
    // Verifications are dropped before the error is sent, so that an answer arriving now cannot
    // verify a domain on a stream that is ending.
    if (!abortVerifications()) {
        return;
    }
    socket.throwError(u"No domain was verified in time"_s, Korvi::StreamError::ConnectionTimeout);
}

void KorviIncomingServerPrivate::onSocketDisconnected()
{
    verificationTimer.stop();
    log(KorviLogger::InformationMessage, u"Socket disconnected from %1"_s.arg(peer()));
    // Emitted last, because a slot may delete this stream.
    Q_EMIT q->disconnected();
}

// KorviIncomingServer

KorviIncomingServer::KorviIncomingServer(QSslSocket *socket, const QString &domain, QObject *parent)
    : KorviLoggable(parent)
    , d(std::make_unique<KorviIncomingServerPrivate>(this, socket, domain))
{
    d->log(KorviLogger::InformationMessage, u"Incoming server connection from %1"_s.arg(d->peer()));
    // Done here and not in the private constructor, because the setter works through d, which is
    // assigned only once that constructor has finished.
    setVerificationTimeout(DefaultVerificationTimeout);
}

// Negative values become 0, which switches the deadline off. Once a domain is verified the value
// is stored but starts no timer.
void KorviIncomingServer::setVerificationTimeout(int secs)
{
    d->verificationTimeoutSecs = std::max(secs, 0);
    d->verificationTimer.stop();
    if (d->verificationTimeoutSecs > 0 && d->verifiedDomains.isEmpty()) {
        // What remains is counted in milliseconds from the accept: a time-out of 60 set after 20
        // seconds leaves 60000 - 20000 = 40000. Lowering it to 10 at that moment gives -10000,
        // which is raised to 0 and fires as soon as the event loop runs; very long times are cut
        // to the largest int the timer takes.
        const auto left = std::chrono::seconds(d->verificationTimeoutSecs)
            - std::chrono::milliseconds(d->acceptTime.elapsed());
        d->verificationTimer.start(
            int(std::clamp<qint64>(left.count(), 0, std::numeric_limits<int>::max())), this);
    }
}

int KorviIncomingServer::verificationTimeout() const
{
    return d->verificationTimeoutSecs;
}

void KorviIncomingServer::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == d->verificationTimer.timerId()) {
        d->onVerificationTimeout();
        return;
    }
    KorviLoggable::timerEvent(event);
}

// Defined in this source file because destroying the private object needs its complete type.
KorviIncomingServer::~KorviIncomingServer() = default;

bool KorviIncomingServer::isConnected() const
{
    return d->socket.isConnected() && !d->verifiedDomains.isEmpty();
}

QString KorviIncomingServer::localStreamId() const
{
    return d->localStreamId;
}

// At least 1. Reaches the socket at once while no domain is verified; afterwards the larger limit
// is in force and this value is merely stored.
void KorviIncomingServer::setMaximumUnverifiedElementSize(qint64 size)
{
    d->limits.maximumUnauthenticatedElementSize = std::max<qint64>(size, 1);
    if (d->verifiedDomains.isEmpty()) {
        d->socket.setMaximumElementSize(d->limits.maximumUnauthenticatedElementSize);
    }
}

qint64 KorviIncomingServer::maximumUnverifiedElementSize() const
{
    return d->limits.maximumUnauthenticatedElementSize;
}

// The counterpart for a verified stream: before that the value waits in limits until the first
// "valid" answer applies it.
void KorviIncomingServer::setMaximumElementSize(qint64 size)
{
    d->limits.maximumElementSize = std::max<qint64>(size, 1);
    if (!d->verifiedDomains.isEmpty()) {
        d->socket.setMaximumElementSize(d->limits.maximumElementSize);
    }
}

qint64 KorviIncomingServer::maximumElementSize() const
{
    return d->limits.maximumElementSize;
}

void KorviIncomingServer::setElementTimeout(int secs)
{
    d->limits.elementTimeout = std::max(secs, 0);
    d->socket.setElementTimeout(d->limits.elementTimeout);
}

int KorviIncomingServer::elementTimeout() const
{
    return d->limits.elementTimeout;
}

// Goes straight to the socket, which holds the value from then on; limits supplied just the
// starting value, so the getter asks the socket too.
void KorviIncomingServer::setSendQueueLimit(qint64 bytes)
{
    d->socket.setSendQueueLimit(bytes);
}

qint64 KorviIncomingServer::sendQueueLimit() const
{
    return d->socket.sendQueueLimit();
}

void KorviIncomingServer::setSendTimeout(int secs)
{
    d->socket.setSendTimeout(secs);
}

int KorviIncomingServer::sendTimeout() const
{
    return d->socket.sendTimeout();
}

bool KorviIncomingServer::isUnencryptedStreamAllowed() const
{
    return d->unencryptedAllowed;
}

// Affects later decisions only: features already sent are not announced again, and verifications
// already running keep the setting they began with.
void KorviIncomingServer::setUnencryptedStreamAllowed(bool allowed)
{
    d->unencryptedAllowed = allowed;
}

bool KorviIncomingServer::sendPacket(const KorviNonza &packet)
{
    return d->socket.sendData(serializeXml(packet));
}

void KorviIncomingServer::disconnectFromHost()
{
    d->socket.disconnectFromHost();
}

// Must be reached through a signal of the verification stream, as sender() identifies which one
// answered; a direct call finds no sender and does nothing.
void KorviIncomingServer::slotDialbackResponseReceived(const KorviDialback &dialback)
{
    auto *verification = qobject_cast<KorviOutgoingServer *>(sender());
    if (!verification || dialback.command() != KorviDialback::Verify) {
        return;
    }
    const auto verified = dialback.from();
    // The answer must name the current stream id, speak for the very domain that was contacted and
    // come from the verification still waiting for it. Without the second test a server could
    // vouch for a domain that is not its own.
    if (dialback.id() != d->localStreamId || verified != verification->remoteDomain()
        || d->pendingVerifications.value(verified) != verification) {
        return;
    }
    if (!d->dropVerification(verification)) {
        return;
    }

    KorviDialback answer;
    answer.setCommand(KorviDialback::Result);
    answer.setFrom(d->domain);
    answer.setTo(verified);
    // The type is passed on as received, so the peer learns the result even when it is a failure
    // and the stream is closed right after.
    answer.setType(dialback.type());
    sendPacket(answer);

    if (dialback.type() == u"valid") {
        d->log(KorviLogger::InformationMessage,
               u"Verified incoming domain '%1' on %2"_s.arg(verified, d->peer()));
        // Read before the insertion, after which the set is no longer empty. connected() thus
        // comes once, for the first domain; further ones are added without a signal.
        const bool first = d->verifiedDomains.isEmpty();
        d->verifiedDomains.insert(verified);
        d->verificationTimer.stop();
        d->socket.setMaximumElementSize(d->limits.maximumElementSize);
        if (first) {
            Q_EMIT connected();
        }
        return;
    }
    d->log(KorviLogger::WarningMessage,
           u"Failed to verify incoming domain '%1' on %2"_s.arg(verified, d->peer()));
    // Any answer other than "valid" ends the whole stream, including for domains verified on it
    // earlier.
    disconnectFromHost();
}

bool KorviIncomingServer::sendData(const QByteArray &data)
{
    return d->socket.sendData(data);
}
