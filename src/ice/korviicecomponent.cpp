// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviicecomponent.h"

#include "korvihostaddresses_p.h"
#include "korviice_p.h"
#include "korvilifeguard_p.h"
#include "korvistuntransaction.h"
#include "korviturnallocation.h"
#include "korviudptransport.h"
#include "korviutils.h"

#include <QCryptographicHash>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <netinet/in.h>
#include <sys/socket.h>
#endif

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Ta (RFC 8445, 14.2): after each component's first check, the agent starts one ordinary check
// per 50 ms across all its components, each component in its own slot of the round. A pair that
// gets no answer never holds back the next, so the relayed pairs follow within a few Ta rather
// than after the host pairs' retransmissions.
constexpr int PacingMs = 50;
// Consent freshness (RFC 7675): a check every 5 s ± 20 %, and the pair is lost after 30 s
// without an answer.
constexpr int ConsentIntervalMs = 5000;
// The jitter applies both ways, so consecutive consent checks are 4000 to 6000 ms apart, and a 30
// s timeout spans several of them: a few lost answers do not end the connection.
constexpr int ConsentJitterMs = 1000;
constexpr int ConsentTimeoutMs = 30000;
// The first port of the dynamic range (49152 to 65535). It is even, so reservePorts() can try it
// without rounding up.
constexpr int FirstMediaPort = 49152;
// The STUN error code for a role conflict. handleRequest() sends it, and performCheck() reacts to
// it by switching the role and asking again.
constexpr int RoleConflict = 487;

// Indexed directly by CandidatePair::State in setState(), so the order here must follow the enum's
// values.
constexpr std::array<QStringView, 5> PairStateNames = {
    u"frozen", u"waiting", u"in-progress", u"succeeded", u"failed",
};

QString hostAndPort(const QHostAddress &host, quint16 port)
{
    return u"%1 port %2"_s.arg(host.toString()).arg(port);
}

// Reads the eight bytes as one big-endian number so that both agents compare the same values. Any
// other length gives 0, the smallest value, instead of reading past the end of the array.
quint64 tieBreakerValue(const QByteArray &tieBreaker)
{
    return tieBreaker.size() == 8 ? qFromBigEndian<quint64>(tieBreaker.constData()) : 0;
}

} // namespace

namespace Korvi::Private {

// The result equals the ICE formula with the recommended type preferences (126 host, 110
// peer-reflexive, 100 server-reflexive, 0 for the rest) and local preference 65535. For a host
// candidate of component 1, 0x7F000000 - 1 = 0x7EFFFFFF, which is 126 << 24 | 65535 << 8 | 255.
quint32 candidatePriority(KorviJingleCandidate::Type type, int component)
{
    quint32 base = 0x01000000;
    switch (type) {
    case KorviJingleCandidate::Host:
        base = 0x7F000000;
        break;
    case KorviJingleCandidate::PeerReflexive:
        base = 0x6F000000;
        break;
    case KorviJingleCandidate::ServerReflexive:
        base = 0x65000000;
        break;
    default:
        break;
    }
    // Lower component numbers rank higher within a type. The types lie so far apart that the
    // subtraction cannot reorder them for valid component numbers, and the largest result still
    // fits a signed int, as setPriority() needs.
    return base - quint32(component);
}

// Candidates of the same type, protocol and address get the same foundation, whichever component
// or port they belong to. The hash only turns those inputs into a uniform hexadecimal identifier;
// it protects nothing.
QString computeFoundation(KorviJingleCandidate::Type type, const QString &protocol,
                          const QHostAddress &host)
{
    const auto text = QString::number(int(type)) + protocol + host.toString();
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Decides whether a transport at one address can be expected to reach the other. Families must
// match, and in IPv6 a link-local address pairs only with another link-local one; IPv4 needs no
// more than the family.
bool isCompatibleAddress(const QHostAddress &a, const QHostAddress &b)
{
    if (a.protocol() != b.protocol()) {
        return false;
    }
    return a.protocol() != QAbstractSocket::IPv6Protocol || a.isLinkLocal() == b.isLinkLocal();
}

// Tells whether checks may be sent to an address at all. It is stricter than a syntax test: the
// caller passes the local networks' directed broadcast addresses, which cannot be recognised from
// the address alone.
bool isUsablePeerAddress(const QHostAddress &host, quint16 port,
                         const QList<QHostAddress> &broadcasts)
{
    if (port == 0 || host.isNull()) {
        return false;
    }
    // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is judged as the IPv4 address.
    bool mapped = false;
    // The flag is also true for a plain IPv4 address, so the IPv4 form is used for both notations
    // below. Without it a mapped multicast or broadcast address could pass as ordinary IPv6.
    const quint32 ipv4 = host.toIPv4Address(&mapped);
    const QHostAddress plain = mapped ? QHostAddress(ipv4) : host;
    if (plain.isMulticast() || plain.isBroadcast() || broadcasts.contains(plain)) {
        return false;
    }
    if (plain.protocol() == QAbstractSocket::IPv4Protocol) {
        // 0.0.0.0/8 is "this network": unspecified as a destination.
        return (ipv4 >> 24) != 0;
    }
    // The IPv6 counterpart of the test above: "::" names no destination.
    return plain != QHostAddress(QHostAddress::AnyIPv6);
}

} // namespace Korvi::Private

// The arguments follow ICE's minimum lengths of 4 characters for the user fragment and 22 for the
// password. The tie-breaker must be eight bytes, or tieBreakerValue() reads it as 0.
KorviIcePrivate::KorviIcePrivate()
    : localUser(KorviUtils::generateStanzaHash(4))
    , localPassword(KorviUtils::generateStanzaHash(22))
    , tieBreaker(KorviUtils::generateRandomBytes(8))
{
}

KorviIcePrivate::~KorviIcePrivate() = default;

// The role is copied into each pair because priority() depends on it. switchRole() keeps these
// copies in step with the shared configuration.
CandidatePair::CandidatePair(int component, bool controlling, QObject *parent)
    : KorviLoggable(parent)
    , component(component)
    , controlling(controlling)
{
}

CandidatePair::~CandidatePair() = default;

// Both agents must rank a pair alike, so the formula works on the controlling and the controlled
// side's priorities rather than on local and remote. With 5 for the controlling and 3 for the
// controlled side the result is (3 << 32) + 10 + 1; with the two exchanged it is (3 << 32) + 10 +
// 0.
quint64 CandidatePair::priority() const
{
    // The casts keep a priority with the top bit set as a large unsigned number. Widening it
    // directly from a signed type would fill the upper 32 bits with ones.
    const auto localPriority = quint32(local.priority());
    const auto remotePriority = quint32(remote.priority());
    const quint64 g = controlling ? localPriority : remotePriority;
    const quint64 d = controlling ? remotePriority : localPriority;
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// Changes and reports the state but starts nothing: performCheck() runs the check, and
// selectPair() acts on a success.
void CandidatePair::setState(State state)
{
    m_state = state;
    Q_EMIT logMessage(KorviLogger::InformationMessage,
                      u"ICE pair changed to state %1 %2"_s.arg(PairStateNames[state], toString()));
}

QString CandidatePair::toString() const
{
    auto text = hostAndPort(remote.host(), remote.port());
    // The local candidate comes from the pair's own transport, so its type tells a direct socket
    // from a relay.
    if (local.type() != KorviJingleCandidate::Host) {
        text += u" (relayed)"_s;
    } else {
        text += u" (local %1)"_s.arg(hostAndPort(local.host(), local.port()));
    }
    // Set from the peer's answer to a check, so the text gains this part once the peer has
    // reported which address it saw.
    if (!reflexive.host().isNull() && reflexive.port() != 0) {
        text += u" (reflexive %1)"_s.arg(hostAndPort(reflexive.host(), reflexive.port()));
    }
    return text;
}

KorviIceComponentPrivate::KorviIceComponentPrivate(KorviIceComponent *q, int component,
                                                   KorviIcePrivate *config)
    : component(component)
    , config(config)
    , peerReflexivePriority(candidatePriority(KorviJingleCandidate::PeerReflexive, component))
    , q(q)
{
    // The position in this shared list is the component's slot in the pacing round, and the list's
    // length sets the check interval. The configuration must outlive the component, since the
    // destructor takes the entry out again.
    config->componentStates.append(this);
}

KorviIceComponentPrivate::~KorviIceComponentPrivate()
{
    config->componentStates.removeAll(this);
}

// Drops the outstanding STUN requests and checks but keeps the pairs and their states. It must run
// before transports are deleted, because the requests to STUN servers hold plain transport
// pointers.
void KorviIceComponentPrivate::cancelTransactions()
{
    // The member is emptied before the deletions, so code running during them finds no entry with
    // a deleted transaction.
    const auto requests = std::exchange(stunTransactions, {});
    for (const auto &request : requests) {
        delete request.transaction;
    }
    for (auto *pair : std::as_const(pairs)) {
        // The pointer is cleared first, so that nothing reached from the deletion can find the
        // dying transaction through its pair.
        delete std::exchange(pair->transaction, nullptr);
    }
}

void KorviIceComponentPrivate::clearPairs()
{
    // The published path goes first, so that sendOnSelectedPair() on another thread stops using
    // the socket before the pairs, and then the callers' sockets, are deleted.
    updateSelectedPath(nullptr);
    for (auto *pair : std::as_const(pairs)) {
        delete pair->transaction;
    }
    qDeleteAll(std::exchange(pairs, {}));
    // Both pointers refer into the list just deleted, and sendDatagram() would otherwise still
    // write through them.
    activePair = nullptr;
    fallbackPair = nullptr;
}

// Replaces the component's local side and starts gathering anew. It takes ownership of the
// sockets. The STUN and TURN servers must be configured before this call, because they are read
// here.
void KorviIceComponentPrivate::setSockets(const QList<QUdpSocket *> &newSockets)
{
    // Nothing may go on using a pair or a transport that is replaced here.
    cancelTransactions();
    clearPairs();
    localCandidates.clear();
    for (auto *transport : std::as_const(transports)) {
        // The TURN allocation lives as long as the component and is used again with the new
        // sockets, so it is only taken off the list.
        if (transport != turnAllocation) {
            delete transport;
        }
    }
    transports.clear();
    qDeleteAll(std::exchange(sockets, {}));

    // The local networks' broadcast addresses, which a peer must not make us check.
    localBroadcasts.clear();
    for (const auto &interface : QNetworkInterface::allInterfaces()) {
        for (const auto &entry : interface.addressEntries()) {
            // Several addresses on one network share a broadcast address, which is kept once.
            if (!entry.broadcast().isNull() && !localBroadcasts.contains(entry.broadcast())) {
                localBroadcasts.append(entry.broadcast());
            }
        }
    }

    for (auto *socket : newSockets) {
        // Reparenting moves a socket that reservePorts() created for some other parent under the
        // component, whose destructor deletes it.
        socket->setParent(q);
        sockets.append(socket);
        // A socket closed behind the component's back must not be written to from elsewhere.
        QObject::connect(socket, &QAbstractSocket::stateChanged, q,
                         [this] { updateSelectedPath(activePair); });
        auto *transport = new KorviUdpTransport(socket, q);
        addTransport(transport);
        localCandidates.append(transport->localCandidate(component));
    }

    // One request goes out for each pair of server and matching transport, as each local socket
    // may be seen under a different public address. With two IPv4 sockets and two IPv4 servers
    // that makes four; handleStunResponse() drops repeated results.
    for (const auto &server : std::as_const(config->stunServers)) {
        for (auto *transport : std::as_const(transports)) {
            if (!isCompatibleAddress(transport->localCandidate(component).host(), server.host)) {
                continue;
            }
            KorviStunMessage request;
            request.setType(KorviStunMessage::Binding);
            request.setId(KorviUtils::generateRandomBytes(12));
            sendStunMessage(request, transport, server.host, server.port);
        }
    }

    if (turnConfigured) {
        // Appended directly rather than through addTransport(): the constructor has already
        // connected the allocation's datagrams, and a second connection would deliver each of them
        // twice.
        transports.append(turnAllocation);
        if (turnAllocation->state() == KorviTurnAllocation::Connected) {
            // An allocation that is still up will not report connected() again, so its candidate
            // is added here. Otherwise turnConnected() adds it when the allocation succeeds.
            localCandidates.append(turnAllocation->localCandidate(component));
        } else {
            turnAllocation->connectToHost();
        }
    }

    // Candidates the peer announced before stay known and are paired with the new transports.
    const auto known = std::exchange(remoteCandidates, {});
    for (const auto &candidate : known) {
        addRemoteCandidate(candidate);
    }
    q->updateGatheringState();
}

void KorviIceComponentPrivate::addTransport(KorviIceTransport *transport)
{
    QObject::connect(transport, &KorviIceTransport::datagramReceived, q,
                     &KorviIceComponent::handleDatagram);
    transports.append(transport);
}

// Caps how much memory and check traffic a peer can cause. Candidates are counted as well as
// pairs, because a candidate without a compatible transport creates no pair and would otherwise
// never count.
bool KorviIceComponentPrivate::atPairLimit()
{
    if (pairs.size() < MaxPairs && remoteCandidates.size() < MaxPairs) {
        return false;
    }
    // Warned about once per component, since the peer can trigger this with each further candidate
    // or check.
    if (!pairLimitWarned) {
        pairLimitWarned = true;
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"Refusing further remote candidates: component %1 has %2 pairs"_s
                                 .arg(component)
                                 .arg(MaxPairs));
    }
    return true;
}

// Returns true when the candidate was new and stored, even if no transport could be paired with it
// yet. It starts no check: the timer's next tick, or connectToHost(), picks up the new pairs.
bool KorviIceComponentPrivate::addRemoteCandidate(const KorviJingleCandidate &candidate)
{
    const auto type = candidate.type();
    const auto protocol = candidate.host().protocol();
    // Peer-reflexive candidates are refused when announced, because they are learned from a
    // check's source address in handleRequest(). The address must be a literal IPv4 or IPv6 one;
    // nothing is resolved here.
    if (candidate.component() != component
        || (type != KorviJingleCandidate::Host && type != KorviJingleCandidate::ServerReflexive
            && type != KorviJingleCandidate::Relayed)
        || candidate.protocol() != u"udp"
        || (protocol != QAbstractSocket::IPv4Protocol
            && protocol != QAbstractSocket::IPv6Protocol)) {
        return false;
    }
    // Checks and their retransmissions would go to a whole group or network, or nowhere.
    if (!isUsablePeerAddress(candidate.host(), candidate.port(), localBroadcasts)) {
        Q_EMIT q->logMessage(KorviLogger::DebugMessage,
                             u"Dropping remote candidate %1: not a unicast address"_s.arg(
                                 hostAndPort(candidate.host(), candidate.port())));
        return false;
    }
    for (const auto &known : std::as_const(remoteCandidates)) {
        // Address and port identify a candidate here. The same endpoint announced under another
        // type or priority keeps its first entry and gets no second set of pairs.
        if (known.host() == candidate.host() && known.port() == candidate.port()) {
            return false;
        }
    }
    if (atPairLimit()) {
        return false;
    }
    remoteCandidates.append(candidate);
    for (auto *transport : std::as_const(transports)) {
        const auto local = transport->localCandidate(component);
        // A relay without an address yet is skipped; turnConnected() creates its pairs later from
        // the stored candidates.
        if (local.host().isNull() || local.port() == 0
            || !isCompatibleAddress(local.host(), candidate.host())) {
            continue;
        }
        // A null pair means the limit is reached, so the remaining transports would fail too. The
        // pairs made so far stay.
        if (!addPair(candidate, transport, local)) {
            break;
        }
    }
    sortPairs();
    return true;
}

// Appends without sorting, so the caller must run sortPairs() before priorities are relied on.
// Returns null at the limit. Both candidates are copied into the pair, which therefore does not
// depend on the caller's objects.
CandidatePair *KorviIceComponentPrivate::addPair(const KorviJingleCandidate &remote,
                                                 KorviIceTransport *transport,
                                                 const KorviJingleCandidate &local)
{
    if (pairs.size() >= MaxPairs) {
        // Called for its warning; the result is known already.
        atPairLimit();
        return nullptr;
    }
    auto *pair = new CandidatePair(component, config->controlling, q);
    pair->remote = remote;
    pair->transport = transport;
    pair->local = local;
    pairs.append(pair);
    return pair;
}

// The length of one pacing round. With two components each ticks every 100 ms, which together
// gives one check per 50 ms. The minimum of one keeps the interval from becoming 0.
int KorviIceComponentPrivate::checkInterval() const
{
    return PacingMs * int(std::max<qsizetype>(1, config->componentStates.size()));
}

// Highest priority first, which is the order in which checkCandidates() takes the waiting pairs.
// The stable sort leaves pairs of equal priority in order of arrival. Run it after adding pairs or
// changing the role.
void KorviIceComponentPrivate::sortPairs()
{
    std::stable_sort(pairs.begin(), pairs.end(), [](CandidatePair *a, CandidatePair *b) {
        return a->priority() > b->priority();
    });
}

// A null host or port 0 switches the relay off. setSockets() reads the flag, so a change takes
// effect with the next set of sockets.
void KorviIceComponentPrivate::setTurnServer(const QHostAddress &host, quint16 port)
{
    turnAllocation->setServer(host, port);
    turnConfigured = port != 0 && !host.isNull();
}

void KorviIceComponentPrivate::setTurnUser(const QString &user)
{
    turnAllocation->setUser(user);
}

void KorviIceComponentPrivate::setTurnPassword(const QString &password)
{
    turnAllocation->setPassword(password);
}

// Queries a STUN server about a transport's public address. The entry in stunTransactions lets
// handleDatagram() match the answer, and keeps the gathering state busy until the request ends.
void KorviIceComponentPrivate::sendStunMessage(const KorviStunMessage &request,
                                               KorviIceTransport *transport,
                                               const QHostAddress &host, quint16 port)
{
    auto *transaction = new KorviStunTransaction(
        request,
        [transport, host, port](const KorviStunMessage &message) {
            // An empty key leaves the request without message integrity, as a plain binding
            // request to a public server has no shared password.
            transport->writeDatagram(message.encode({}, true), host, port);
        },
        [this, transport](KorviStunTransaction *finished) {
            // The entry is removed before the response is handled, so that updateGatheringState()
            // below no longer counts this request as pending.
            stunTransactions.removeIf(
                [finished](const StunRequest &request) { return request.transaction == finished; });
            // Deferred because this handler is called by the transaction itself.
            finished->deleteLater();
            // A new candidate may end the call that owns this component.
            const LifeGuard alive(q);
            handleStunResponse(transport, finished->response());
            if (!alive) {
                return;
            }
            q->updateGatheringState();
        },
        q);
    stunTransactions.append({transaction, transport, host, port});
}

// Turns a server's answer into a server-reflexive candidate and announces it. The signal comes
// last, since a receiver may delete the component.
void KorviIceComponentPrivate::handleStunResponse(KorviIceTransport *transport,
                                                  const KorviStunMessage &response)
{
    if (response.messageClass() != KorviStunMessage::Response) {
        Q_EMIT q->logMessage(KorviLogger::DebugMessage,
                             u"STUN test failed (error %1)"_s.arg(response.errorPhrase));
        return;
    }
    QHostAddress host;
    quint16 port = 0;
    // The XOR form is preferred because some NATs rewrite addresses they find in the payload,
    // which falsifies the plain one. The plain form remains for servers that send nothing else.
    if (!response.xorMappedHost.isNull() && response.xorMappedPort != 0) {
        host = response.xorMappedHost;
        port = response.xorMappedPort;
    } else if (!response.mappedHost.isNull() && response.mappedPort != 0) {
        host = response.mappedHost;
        port = response.mappedPort;
    } else {
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"STUN server did not provide a reflexive address"_s);
        return;
    }
    for (const auto &candidate : std::as_const(localCandidates)) {
        // Two servers asked through the same socket usually report the same address, which is
        // announced once.
        if (candidate.type() == KorviJingleCandidate::ServerReflexive && candidate.host() == host
            && candidate.port() == port) {
            return;
        }
    }
    Q_EMIT q->logMessage(KorviLogger::DebugMessage,
                         u"Adding server-reflexive candidate %1 port %2"_s.arg(host.toString())
                             .arg(port));
    KorviJingleCandidate candidate;
    candidate.setComponent(component);
    candidate.setHost(host);
    candidate.setId(KorviUtils::generateStanzaHash(10));
    candidate.setPort(port);
    candidate.setProtocol(u"udp"_s);
    candidate.setType(KorviJingleCandidate::ServerReflexive);
    candidate.setPriority(int(candidatePriority(KorviJingleCandidate::ServerReflexive, component)));
    // The foundation uses the local address the request left from, not the public one, so
    // candidates gathered from the same base address share it.
    candidate.setFoundation(computeFoundation(KorviJingleCandidate::ServerReflexive, u"udp"_s,
                                              transport->localCandidate(component).host()));
    localCandidates.append(candidate);
    Q_EMIT q->localCandidatesChanged();
}

// Builds a fresh request with its own random id, by which handleResponse() finds the check again.
// The user name puts the receiver's fragment first: handleRequest() on the other side looks for
// its own fragment before the colon.
KorviStunMessage KorviIceComponentPrivate::checkRequest() const
{
    KorviStunMessage request;
    request.setType(KorviStunMessage::Binding);
    request.setId(KorviUtils::generateRandomBytes(12));
    request.setPriority(peerReflexivePriority);
    request.setUsername(config->remoteUser + u':' + config->localUser);
    if (config->controlling) {
        request.iceControlling = config->tieBreaker;
        // A controlling agent asks for nomination with each ordinary check, so the first pair to
        // succeed can be selected without a second round.
        request.useCandidate = true;
    } else {
        request.iceControlled = config->tieBreaker;
    }
    return request;
}

// Starts or restarts the check of one pair. The flag is remembered until the answer: if it is set,
// success also nominates the pair. The remote user fragment and password must be known, which the
// callers test.
void KorviIceComponentPrivate::performCheck(CandidatePair *pair, bool nominate)
{
    const auto request = checkRequest();
    pair->triggerPending = false;
    pair->nominating = nominate;
    pair->setState(CandidatePair::InProgress);

    const auto key = config->remotePassword.toUtf8();
    // Guarded because a retransmission can come due after the transport is gone. Host, port and
    // key are copied, so each retransmission goes to the same place with the same password.
    const QPointer<KorviIceTransport> transport = pair->transport;
    const auto host = pair->remote.host();
    const auto port = pair->remote.port();
    const QPointer<CandidatePair> guard = pair;
    // A pair has at most one check in flight; a restarted one replaces its predecessor.
    delete pair->transaction;
    pair->transaction = new KorviStunTransaction(
        request,
        [transport, host, port, key](const KorviStunMessage &message) {
            if (transport) {
                transport->writeDatagram(message.encode(key, true), host, port);
            }
        },
        [this, guard](KorviStunTransaction *finished) {
            finished->deleteLater();
            // Ignores a check whose pair was deleted or has been given a newer transaction, so
            // that an old result cannot overwrite a newer state.
            if (!guard || guard->transaction != finished) {
                return;
            }
            auto *pair = guard.data();
            pair->transaction = nullptr;
            const auto response = finished->response();
            if (response.messageClass() == KorviStunMessage::Response) {
                // The address the peer saw is kept for toString(); it creates no local candidate.
                if (!response.xorMappedHost.isNull() && response.xorMappedPort != 0) {
                    pair->reflexive.setHost(response.xorMappedHost);
                    pair->reflexive.setPort(response.xorMappedPort);
                }
                pair->setState(CandidatePair::Succeeded);
                // The flag is read now and not at the start, because the peer may have nominated
                // the pair while the check was running. Selection follows in handleResponse()
                // after this handler returns.
                if (pair->nominating) {
                    pair->nominated = true;
                }
            } else if (response.errorCode == RoleConflict) {
                // The peer keeps its role: take the other one and ask again.
                switchRole();
                // The new request carries the new role's attribute and a new id. A nomination
                // already asked for is kept, even when we are now controlled.
                performCheck(pair, pair->nominating || config->controlling);
            } else {
                Q_EMIT q->logMessage(KorviLogger::DebugMessage,
                                     u"ICE forward check failed %1 (error %2)"_s
                                         .arg(pair->toString(), response.errorPhrase));
                pair->setState(CandidatePair::Failed);
            }
        },
        q);
}

// Sends the checks that handleRequest() had to put off. It needs both connectToHost() and the
// peer's credentials, so it does nothing until the last of them is there.
void KorviIceComponentPrivate::startPendingChecks()
{
    if (!checking || config->remoteUser.isEmpty() || config->remotePassword.isEmpty()) {
        return;
    }
    // Copied: a check can switch the role, which sorts the pairs.
    const auto waiting = pairs;
    for (auto *pair : waiting) {
        if (pair->triggerPending && pair->state() != CandidatePair::InProgress
            && pair->state() != CandidatePair::Succeeded) {
            performCheck(pair, pair->nominating || config->controlling);
        }
    }
}

// Sends one consent check on the selected pair and schedules the next. There is no transaction and
// no retransmission: a lost check is made up for by the following one, and consentDeadline decides
// when too many were lost.
void KorviIceComponentPrivate::sendConsentCheck()
{
    if (!activePair) {
        return;
    }
    auto request = checkRequest();
    // The pair is already selected, so the request only asks whether the peer still agrees to
    // receive.
    request.useCandidate = false;
    consentIds.append(request.id());
    // Drops the oldest ids, so a peer that stops answering cannot make the list grow. An answer to
    // a dropped id no longer renews consent.
    while (consentIds.size() > MaxConsentChecks) {
        consentIds.removeFirst();
    }
    activePair->transport->writeDatagram(request.encode(config->remotePassword.toUtf8(), true),
                                         activePair->remote.host(), activePair->remote.port());
    // bounded() excludes its argument, so it yields 0 to 2000 and the delay is 4000 to 6000 ms.
    // The random part keeps many connections from checking in step.
    consentTimer->start(ConsentIntervalMs - ConsentJitterMs
                        + int(QRandomGenerator::global()->bounded(2 * ConsentJitterMs + 1)));
}

// Restarts the full 30 s. It runs when the first pair is selected and on each valid answer to a
// consent check; ordinary media does not extend consent.
void KorviIceComponentPrivate::refreshConsent()
{
    consentDeadline->start(ConsentTimeoutMs);
}

// The role belongs to the whole agent, so it is changed in the shared configuration and in the
// pairs of all components together. Pair priorities depend on it, hence the new sort; callers must
// not be iterating over a pairs list in place.
void KorviIceComponentPrivate::switchRole()
{
    const bool controlling = !config->controlling;
    config->controlling = controlling;
    Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                         controlling ? u"Role conflict, switching to controlling"_s
                                     : u"Role conflict, switching to controlled"_s);
    for (auto *state : std::as_const(config->componentStates)) {
        for (auto *pair : std::as_const(state->pairs)) {
            pair->controlling = controlling;
        }
        state->sortPairs();
    }
}

// Signs with our own password, the one the peer used for its request and will use to verify the
// answer.
void KorviIceComponentPrivate::sendAnswer(KorviIceTransport *transport,
                                          const KorviStunMessage &answer, const QHostAddress &host,
                                          quint16 port)
{
    transport->writeDatagram(answer.encode(config->localPassword.toUtf8(), true), host, port);
}

// Answers a peer's check and triggers our own on the same pair. It runs in this order:
// authenticate, settle the roles, find or learn the candidate and pair, answer, check back. The
// role must be settled before the peer's nomination is judged.
void KorviIceComponentPrivate::handleRequest(KorviIceTransport *transport,
                                             const KorviStunMessage &request,
                                             const QHostAddress &host, quint16 port)
{
    // Only the peer knows our password: anything else gets no answer at all, so that the
    // sockets can neither be probed nor used to reflect traffic. Our half of USERNAME and the
    // integrity are enough to answer: the peer's check may come before its user fragment does
    // (RFC 8445, 7.3).
    const auto ownPrefix = config->localUser + u':';
    const auto user = request.username();
    // The user name must be our fragment, a colon and something after it. If the peer's fragment
    // is known, the rest must equal it: with ours "abcd" and theirs "wxyz", only "abcd:wxyz"
    // passes.
    if (!request.isIntegrityVerified() || !request.hasFingerprint()
        || !user.startsWith(ownPrefix) || user.size() == ownPrefix.size()
        || (!config->remoteUser.isEmpty()
            && QStringView(user).mid(ownPrefix.size()) != config->remoteUser)) {
        Q_EMIT q->logMessage(KorviLogger::DebugMessage,
                             u"Dropping an unauthenticated check from %1"_s.arg(
                                 hostAndPort(host, port)));
        return;
    }

    KorviStunMessage answer;
    answer.setId(request.id());
    // Role conflicts (RFC 5245 7.2.1.1): the larger tie-breaker keeps its role; the peer is told
    // with 487 when that is ours.
    const auto ours = tieBreakerValue(config->tieBreaker);
    // A conflict exists when the request carries the attribute of the role we hold ourselves.
    const bool conflict = config->controlling ? !request.iceControlling.isEmpty()
                                              : !request.iceControlled.isEmpty();
    if (conflict) {
        const auto theirs = tieBreakerValue(config->controlling ? request.iceControlling
                                                                : request.iceControlled);
        // The larger value ends up controlling. If we control with 9 against 5, both sides are
        // true and the peer gets 487; if we are controlled with 9 against 5, they differ and we
        // switch. An equal value counts as ours being larger.
        if (config->controlling == (ours >= theirs)) {
            Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                                 config->controlling
                                     ? u"Role conflict, expected to be controlling"_s
                                     : u"Role conflict, expected to be controlled"_s);
            answer.setType(quint16(KorviStunMessage::Binding) | KorviStunMessage::Error);
            answer.errorCode = RoleConflict;
            answer.errorPhrase = u"Role Conflict"_s;
            sendAnswer(transport, answer, host, port);
            return;
        }
        switchRole();
    }

    // The remote candidate, learned as peer-reflexive when it is new.
    const KorviJingleCandidate *remote = nullptr;
    for (const auto &candidate : std::as_const(remoteCandidates)) {
        if (candidate.host() == host && candidate.port() == port) {
            remote = &candidate;
            break;
        }
    }
    KorviJingleCandidate learned;
    if (!remote) {
        // At the limit the check is neither stored nor answered, so it leads to no pair on our
        // side.
        if (atPairLimit()) {
            return;
        }
        learned.setComponent(component);
        learned.setHost(host);
        learned.setId(KorviUtils::generateStanzaHash(10));
        learned.setPort(port);
        // The peer states in its request which priority a candidate learned this way should have,
        // so that both sides rank the pair alike.
        learned.setPriority(int(request.priority()));
        learned.setProtocol(u"udp"_s);
        learned.setType(KorviJingleCandidate::PeerReflexive);
        learned.setFoundation(KorviUtils::generateStanzaHash(32));
        remoteCandidates.append(learned);
        // Points to the local copy, not into the list. addPair() copies it before this function
        // returns.
        remote = &learned;
    }

    CandidatePair *pair = nullptr;
    for (auto *candidatePair : std::as_const(pairs)) {
        // The transport counts too: the same peer address reached through a socket and through the
        // relay makes two separate pairs.
        if (candidatePair->transport == transport && candidatePair->remote.host() == host
            && candidatePair->remote.port() == port) {
            pair = candidatePair;
            break;
        }
    }
    if (!pair) {
        pair = addPair(*remote, transport, transport->localCandidate(component));
        if (!pair) {
            return;
        }
        sortPairs();
    }

    answer.setType(quint16(KorviStunMessage::Binding) | KorviStunMessage::Response);
    // Tells the peer under which address it arrived here; it may learn a reflexive address from
    // that.
    answer.xorMappedHost = host;
    answer.xorMappedPort = port;
    sendAnswer(transport, answer, host, port);
    // From now on handleMedia() accepts datagrams from this address, even before our own check
    // succeeds.
    pair->peerChecked = true;

    // Nomination is the controlling side's right, so the flag is ignored while we control. The
    // role is read after a possible switch above.
    const bool useCandidate = request.useCandidate && !config->controlling;
    switch (pair->state()) {
    case CandidatePair::Frozen:
    case CandidatePair::Waiting:
    // A failed pair gets another try, as the peer's check shows that the path now works in at
    // least one direction.
    case CandidatePair::Failed:
        if (checking && !config->remoteUser.isEmpty() && !config->remotePassword.isEmpty()) {
            performCheck(pair, pair->nominating || config->controlling || useCandidate);
        } else {
            // Before connectToHost() or the peer's credentials no check goes out: it follows
            // as soon as both are there.
            pair->triggerPending = true;
            // Kept until startPendingChecks(), which passes it on, so an early nomination is not
            // lost.
            pair->nominating = pair->nominating || useCandidate;
        }
        break;
    case CandidatePair::InProgress:
        if (useCandidate) {
            // The check under way was started without nomination; its handler reads this flag when
            // the answer arrives.
            pair->nominating = true;
        }
        // The peer reaches us on this pair, so our check may now get through (a relay's
        // permission, a NAT binding): repeat it now rather than at its next retransmission.
        if (pair->transaction) {
            const LifeGuard alive(q);
            pair->transaction->resendNow();
            if (!alive) {
                return;
            }
        }
        break;
    case CandidatePair::Succeeded:
        if (useCandidate) {
            // Our check has already succeeded, so the peer's nomination is all that was missing
            // and selectPair() below can take the pair.
            pair->nominated = true;
        }
        break;
    }
    // Has an effect only if the pair is both succeeded and nominated; the other cases come back
    // through handleResponse().
    selectPair(pair);
}

// Matches an answer to a consent check or to a pair's check by its id. Consent ids are tested
// first because they belong to no transaction.
void KorviIceComponentPrivate::handleResponse(const KorviStunMessage &response,
                                              const QHostAddress &host, quint16 port)
{
    const bool authenticated = response.isIntegrityVerified() && response.hasFingerprint();
    if (consentIds.contains(response.id())) {
        // An answer that fails a test leaves the deadline running and the id in the list, so a
        // later valid answer can still count.
        if (authenticated && activePair && host == activePair->remote.host()
            && port == activePair->remote.port()
            && response.messageClass() == KorviStunMessage::Response) {
            consentIds.removeAll(response.id());
            refreshConsent();
        }
        return;
    }
    const auto it = std::find_if(pairs.cbegin(), pairs.cend(), [&](CandidatePair *pair) {
        return pair->transaction && pair->transaction->request().id() == response.id();
    });
    if (it == pairs.cend()) {
        return;
    }
    auto *pair = *it;
    // The transaction keeps running, so the genuine answer can still complete the check.
    if (!authenticated) {
        Q_EMIT q->logMessage(KorviLogger::DebugMessage,
                             u"Dropping an unauthenticated answer from %1"_s.arg(
                                 hostAndPort(host, port)));
        return;
    }
    // An answer must come from where the request was sent, otherwise the path is not symmetric and
    // the pair cannot be used. The locally built error ends the transaction through its usual
    // handler, which marks the pair failed.
    if (host != pair->remote.host() || port != pair->remote.port()) {
        KorviStunMessage failure;
        failure.setType(quint16(KorviStunMessage::Binding) | KorviStunMessage::Error);
        failure.errorPhrase = u"Response from unexpected address %1"_s.arg(hostAndPort(host, port));
        pair->transaction->readStun(failure);
        return;
    }
    // The answer ends the check's transaction, whose handler may end what owns the component.
    const LifeGuard alive(q);
    pair->transaction->readStun(response);
    if (!alive) {
        return;
    }
    selectPair(pair);
}

// Passes on what is not STUN, if its source belongs to an accepted pair, and drops the rest
// without a reply.
void KorviIceComponentPrivate::handleMedia(const QByteArray &datagram, const QHostAddress &host,
                                           quint16 port)
{
    // Media counts only from where the peer proved itself: a pair that succeeded or that the
    // peer checked with its credentials.
    for (auto *pair : std::as_const(pairs)) {
        if (pair->remote.host() == host && pair->remote.port() == port
            && (pair->state() == CandidatePair::Succeeded || pair->peerChecked)) {
            // Until a pair is selected, sendDatagram() answers over the pair that media last came
            // in on.
            fallbackPair = pair;
            Q_EMIT q->datagramReceived(datagram);
            return;
        }
    }
}

// Makes a pair the active one if it is succeeded, nominated and better than the current one. It
// can be called after any change to a pair, as it returns when a condition is missing.
void KorviIceComponentPrivate::selectPair(CandidatePair *pair)
{
    if (pair->state() != CandidatePair::Succeeded || !pair->nominated) {
        return;
    }
    // One usable pair ends the ordinary checks. Checks already in flight go on and may still bring
    // a better pair.
    timer->stop();
    // With equal priority the current pair stays, so the path does not change without a gain.
    if (activePair && activePair->priority() >= pair->priority()) {
        return;
    }
    Q_EMIT q->logMessage(KorviLogger::InformationMessage,
                         u"ICE pair selected %1 (priority: %2)"_s.arg(pair->toString())
                             .arg(pair->priority()));
    const bool first = !activePair;
    activePair = pair;
    if (first) {
        // Consent starts with the first pair and then continues across changes: sendConsentCheck()
        // reads activePair anew each time, so a better pair needs no new timers.
        refreshConsent();
        consentTimer->start(ConsentIntervalMs);
        // The records leave in the order they were queued. The member is emptied at the same time,
        // so they cannot be sent twice.
        for (const auto &record : std::exchange(heldRecords, {})) {
            pair->transport->writeDatagram(record, pair->remote.host(), pair->remote.port());
        }
    }
    // Other threads write to the pair only after the records held for it went out.
    updateSelectedPath(pair);
    if (first) {
        // Emitted last and for the first pair only. By then the active pair and the published path
        // are set, so a receiver can send at once.
        Q_EMIT q->connected();
    }
}

// Publishes the socket and peer address that sendOnSelectedPair() uses from other threads. Null, a
// transport that is not plain UDP or an unsuitable address leaves -1, which sends callers back to
// the component's own path.
void KorviIceComponentPrivate::updateSelectedPath(CandidatePair *pair)
{
    qintptr socket = -1;
    char address[sizeof selectedAddress] = {};
    quint32 length = 0;
#ifdef Q_OS_UNIX
    static_assert(sizeof(sockaddr_in6) <= sizeof selectedAddress
                  && sizeof(sockaddr_in) <= sizeof selectedAddress);
    auto *udp = pair ? qobject_cast<KorviUdpTransport *>(pair->transport) : nullptr;
    // Only what needs nothing beyond the address: a link-local peer gets a scope id and a
    // socket of another family a mapped address on the component's own path.
    if (udp && udp->socket()->state() == QAbstractSocket::BoundState
        && udp->socket()->socketDescriptor() >= 0) {
        const auto &host = pair->remote.host();
        const auto local = udp->socket()->localAddress().protocol();
        if (host.protocol() == QAbstractSocket::IPv4Protocol
            && local == QAbstractSocket::IPv4Protocol) {
            sockaddr_in peer {};
            peer.sin_family = AF_INET;
            peer.sin_port = htons(pair->remote.port());
            // toIPv4Address() returns host byte order, while the socket structure needs network
            // byte order. The IPv6 bytes below are in network order already and are copied
            // unchanged.
            peer.sin_addr.s_addr = htonl(host.toIPv4Address());
            std::memcpy(address, &peer, sizeof peer);
            length = sizeof peer;
        } else if (host.protocol() == QAbstractSocket::IPv6Protocol
                   && local == QAbstractSocket::IPv6Protocol && !host.isLinkLocal()) {
            sockaddr_in6 peer {};
            peer.sin6_family = AF_INET6;
            peer.sin6_port = htons(pair->remote.port());
            const auto bytes = host.toIPv6Address();
            std::memcpy(&peer.sin6_addr, bytes.c, sizeof bytes.c);
            std::memcpy(address, &peer, sizeof peer);
            length = sizeof peer;
        }
        if (length) {
            socket = udp->socket()->socketDescriptor();
        }
    }
#else
    Q_UNUSED(pair)
#endif
    QMutexLocker locker(&selectedPathMutex);
    // The three values change together under the lock, so a sender cannot combine a new socket
    // with an old address. They were prepared outside it to keep the lock short.
    selectedSocket = socket;
    std::memcpy(selectedAddress, address, sizeof address);
    selectedAddressLength = length;
}

// Can be called from another thread, as it touches nothing but the published path and its mutex.
// False means that nothing was tried and the datagram has to take the component's own path.
bool KorviIceComponentPrivate::sendOnSelectedPair(const char *data, qsizetype size)
{
#ifdef Q_OS_UNIX
    if (size <= 0) {
        return false;
    }
    QMutexLocker locker(&selectedPathMutex);
    if (selectedSocket < 0) {
        return false;
    }
    // The lock keeps the socket open while this runs: the component clears the path first.
    ssize_t sent = 0;
    // MSG_DONTWAIT keeps a full send buffer from blocking while the lock is held. Only an
    // interrupted call is repeated.
    do {
        sent = ::sendto(int(selectedSocket), data, size_t(size), MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr *>(selectedAddress),
                        socklen_t(selectedAddressLength));
    } while (sent < 0 && errno == EINTR);
    // True means the path was used, not that the datagram left: an error such as a full buffer
    // counts as ordinary packet loss, and the caller does not send again.
    return true;
#else
    Q_UNUSED(data)
    Q_UNUSED(size)
    return false;
#endif
}

// Creates the timers and the TURN allocation but starts none of them. setSockets() begins
// gathering and connectToHost() begins the checks.
KorviIceComponent::KorviIceComponent(int component, KorviIcePrivate *config, QObject *parent)
    : KorviLoggable(parent)
    , d(std::make_unique<KorviIceComponentPrivate>(this, component, config))
{
    d->timer = new QTimer(this);
    connect(d->timer, &QTimer::timeout, this, [this] {
        // The first tick came later by this component's slot in the round.
        if (const auto interval = d->checkInterval(); d->timer->interval() != interval) {
            // Setting the interval of a running timer restarts it, so this is done only when the
            // value differs. It also adapts the pace when components were added or removed.
            d->timer->setInterval(interval);
        }
        checkCandidates();
    });
    d->consentTimer = new QTimer(this);
    d->consentTimer->setSingleShot(true);
    connect(d->consentTimer, &QTimer::timeout, this, [this] { d->sendConsentCheck(); });
    d->consentDeadline = new QTimer(this);
    d->consentDeadline->setSingleShot(true);
    // The message is built before close(), which clears the active pair. The signal comes after
    // it, so receivers find the component closed and may delete it.
    connect(d->consentDeadline, &QTimer::timeout, this, [this] {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"ICE consent lost: no answer on %1 for %2 s"_s.arg(
                              d->activePair ? d->activePair->toString() : QString())
                              .arg(ConsentTimeoutMs / 1000));
        close();
        Q_EMIT consentLost();
    });

    d->turnAllocation = new KorviTurnAllocation(this);
    connect(d->turnAllocation, &KorviTurnAllocation::connected, this,
            &KorviIceComponent::turnConnected);
    connect(d->turnAllocation, &KorviIceTransport::datagramReceived, this,
            &KorviIceComponent::handleDatagram);
    // A failed or ended allocation no longer holds up gathering, so the state is worked out again.
    connect(d->turnAllocation, &KorviTurnAllocation::disconnected, this,
            &KorviIceComponent::updateGatheringState);

    setObjectName(u"STUN(%1)"_s.arg(component));
}

KorviIceComponent::~KorviIceComponent()
{
    // Children go while the private state still exists, so that nothing they emit on the way
    // reaches a component half destroyed.
    d->cancelTransactions();
    d->clearPairs();
    for (auto *transport : std::as_const(d->transports)) {
        // Disconnected before any deletion, so a transport that emits while being destroyed does
        // not reach the slots here.
        transport->disconnect(this);
    }
    // The allocation exists even without a configured TURN server, when it is not in the
    // transports list. It is therefore handled separately, and the loop below compares its pointer
    // without using the object.
    d->turnAllocation->disconnect(this);
    delete d->turnAllocation;
    for (auto *transport : std::as_const(d->transports)) {
        if (transport != d->turnAllocation) {
            delete transport;
        }
    }
    d->transports.clear();
    // The sockets go last, after the transports that were built on them.
    qDeleteAll(std::exchange(d->sockets, {}));
}

int KorviIceComponent::component() const
{
    return d->component;
}

bool KorviIceComponent::isConnected() const
{
    return d->activePair != nullptr;
}

QList<KorviJingleCandidate> KorviIceComponent::localCandidates() const
{
    return d->localCandidates;
}

KorviIceConnection::GatheringState KorviIceComponent::gatheringState() const
{
    return d->gatheringState;
}

// Ends all traffic but keeps the sockets, pairs and remote candidates. Nothing is emitted from
// here directly; the consent timer's handler reports the loss itself.
void KorviIceComponent::close()
{
    // No other thread may write to a socket from here on.
    d->updateSelectedPath(nullptr);
    d->cancelTransactions();
    for (auto *transport : std::as_const(d->transports)) {
        // The allocation is released once below: a second call would drop its release request.
        if (transport != d->turnAllocation) {
            transport->disconnectFromHost();
        }
    }
    d->turnAllocation->disconnectFromHost();
    d->timer->stop();
    d->consentTimer->stop();
    d->consentDeadline->stop();
    d->consentIds.clear();
    d->heldRecords.clear();
    d->checking = false;
    // From now on sendDatagram() refuses DTLS records instead of holding them, until
    // connectToHost() opens the component again.
    d->closed = true;
    d->activePair = nullptr;
    d->fallbackPair = nullptr;
}

void KorviIceComponent::connectToHost()
{
    if (d->activePair) {
        return;
    }
    // Set before startPendingChecks(), which does nothing while it is false.
    d->checking = true;
    d->closed = false;
    d->startPendingChecks();
    // Every component sends its first check at once, as a lone host pair connects within a
    // round trip; after that the components share the agent's pace, each in its own slot.
    checkCandidates();
    const auto slot = std::max<qsizetype>(0, d->config->componentStates.indexOf(d.get()));
    // With two components the round is 100 ms: the first ticks at 100, 200, 300 ms and the second
    // at 150, 250, 350 ms. The timer's handler takes the slot's offset off again after the first
    // tick.
    d->timer->start(d->checkInterval() + int(slot) * PacingMs);
}

// Uses the selected pair, or before that the pair media came in on. Returns -1 if there is no
// path; a held DTLS record is reported as sent with its full size.
qint64 KorviIceComponent::sendDatagram(const QByteArray &datagram)
{
    auto *pair = d->activePair ? d->activePair : d->fallbackPair;
    if (!pair) {
        // DTLS (first byte 20 to 63, RFC 7983) waits for the pair, while the component checks
        // or may still check.
        const auto first = datagram.isEmpty() ? 0 : quint8(datagram.at(0));
        // An RTP packet begins with 128 or more and is refused, as late media is of no use. An
        // empty datagram counts as 0 and is refused too.
        if (first < 20 || first > 63 || d->closed) {
            return -1;
        }
        d->heldRecords.append(datagram);
        // The oldest record is given up when the queue is full; DTLS retransmits lost handshake
        // messages itself.
        while (d->heldRecords.size() > KorviIceComponentPrivate::MaxHeldRecords) {
            d->heldRecords.removeFirst();
        }
        return datagram.size();
    }
    return pair->transport->writeDatagram(datagram, pair->remote.host(), pair->remote.port());
}

// Starts at most one check per call, which is what keeps the pace. The list is sorted, so the
// first waiting pair is the best one; pairs in progress are passed over and do not delay it.
void KorviIceComponent::checkCandidates()
{
    if (d->config->remoteUser.isEmpty()) {
        return;
    }
    Q_EMIT logMessage(KorviLogger::DebugMessage, u"Checking remote candidates"_s);
    for (auto *pair : std::as_const(d->pairs)) {
        if (pair->state() == CandidatePair::Waiting) {
            d->performCheck(pair, d->config->controlling);
            return;
        }
    }
}

// Sorts incoming datagrams into media, STUN server answers, and the peer's checks and answers. It
// works as a slot only: sender() names the transport, and a direct call would find none and
// return.
void KorviIceComponent::handleDatagram(const QByteArray &datagram, const QHostAddress &host,
                                       quint16 port)
{
    auto *transport = qobject_cast<KorviIceTransport *>(sender());
    if (!transport) {
        return;
    }
    quint32 cookie = 0;
    QByteArray id;
    const auto type = KorviStunMessage::peekType(datagram, cookie, id);
    // Without a STUN type or the magic cookie the datagram is media, such as RTP or DTLS.
    if (type == 0 || cookie != StunMagicCookie) {
        d->handleMedia(datagram, host, port);
        return;
    }

    const auto server = std::find_if(
        d->stunTransactions.cbegin(), d->stunTransactions.cend(),
        [&](const KorviIceComponentPrivate::StunRequest &request) {
            // The transport is compared as well as the id, so an answer counts only on the socket
            // its request left from.
            return request.transport == transport && request.transaction->request().id() == id;
        });
    QByteArray key;
    if (server != d->stunTransactions.cend()) {
        // A STUN server's answer counts only from that server.
        if (host != server->host || port != server->port) {
            return;
        }
    } else {
        // Binding requests have type 0x0001 and answers 0x0101 or 0x0111, so the limit separates
        // them. A request is signed with our password, an answer with the peer's. While the needed
        // password is unknown nothing can be verified, and the datagram is dropped.
        key = (type < 0x0100 ? d->config->localPassword : d->config->remotePassword).toUtf8();
        if (key.isEmpty()) {
            return;
        }
    }

    KorviStunMessage message;
    QList<QString> errors;
    if (!message.decode(datagram, key, &errors)) {
        for (const auto &error : std::as_const(errors)) {
            Q_EMIT logMessage(KorviLogger::WarningMessage, error);
        }
        return;
    }
    if (message.messageMethod() != KorviStunMessage::Binding) {
        return;
    }
    if (server != d->stunTransactions.cend()) {
        // Error answers contain the success class's bit, so this test lets both through and a
        // refusal ends the request too.
        if (message.messageClass() & KorviStunMessage::Response) {
            server->transaction->readStun(message);
        }
        return;
    }
    if (message.messageClass() == KorviStunMessage::Request) {
        d->handleRequest(transport, message, host, port);
    } else if (message.messageClass() & KorviStunMessage::Response) {
        d->handleResponse(message, host, port);
    }
}

// Adds the relay's candidate and pairs it with the remote candidates that came before it. Later
// ones are paired in addRemoteCandidate().
void KorviIceComponent::turnConnected()
{
    if (!d->turnConfigured || !d->transports.contains(d->turnAllocation)) {
        return;
    }
    const auto candidate = d->turnAllocation->localCandidate(d->component);
    Q_EMIT logMessage(KorviLogger::DebugMessage,
                      u"Adding relayed candidate %1 port %2"_s.arg(candidate.host().toString())
                          .arg(candidate.port()));
    d->localCandidates.append(candidate);
    // The peer's candidates known so far get pairs with the relay too.
    for (const auto &remote : std::as_const(d->remoteCandidates)) {
        if (!isCompatibleAddress(candidate.host(), remote.host())) {
            continue;
        }
        // A check from the peer that arrived over the relay may already have created this pair in
        // handleRequest().
        const bool paired = std::any_of(d->pairs.cbegin(), d->pairs.cend(), [&](auto *pair) {
            return pair->transport == d->turnAllocation && pair->remote.host() == remote.host()
                && pair->remote.port() == remote.port();
        });
        if (!paired && !d->addPair(remote, d->turnAllocation, candidate)) {
            break;
        }
    }
    d->sortPairs();
    const LifeGuard alive(this);
    Q_EMIT localCandidatesChanged();
    if (!alive) {
        return;
    }
    updateGatheringState();
}

// Derives the state anew: new without transports, busy while a STUN request is open or the
// allocation is connecting, complete otherwise. A failed request or allocation therefore also
// leads to complete.
void KorviIceComponent::updateGatheringState()
{
    KorviIceConnection::GatheringState state = KorviIceConnection::NewGatheringState;
    if (!d->transports.isEmpty()) {
        state = d->stunTransactions.isEmpty()
                && d->turnAllocation->state() != KorviTurnAllocation::Connecting
            ? KorviIceConnection::CompleteGatheringState
            : KorviIceConnection::BusyGatheringState;
    }
    if (state != d->gatheringState) {
        // Stored before the signal, so receivers read the new value and a nested call does not
        // emit it again.
        d->gatheringState = state;
        Q_EMIT gatheringStateChanged();
    }
}

QList<QHostAddress> KorviIceComponent::discoverAddresses()
{
    return discoverHostAddresses();
}

namespace {

// Binds one port on all the addresses or on none: the first failure deletes the sockets bound so
// far. An empty result means failure, so the address list must not be empty.
QList<QUdpSocket *> reservePort(const QList<QHostAddress> &addresses, quint16 port,
                                QObject *parent)
{
    QList<QUdpSocket *> sockets;
    for (const auto &address : addresses) {
        auto *socket = new QUdpSocket(parent);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (!socket->bind(address, port)) {
            delete socket;
            qDeleteAll(sockets);
            return {};
        }
        sockets.append(socket);
    }
    return sockets;
}

} // namespace

// Finds consecutive ports, the first one even, as RTP by custom uses an even port and RTCP the
// next. The result is ordered by port and then by address: with two addresses and two ports, the
// first two sockets share the first port.
QList<QUdpSocket *> KorviIceComponent::reservePorts(const QList<QHostAddress> &addresses,
                                                   int count, QObject *parent)
{
    if (count <= 0 || addresses.isEmpty()) {
        return {};
    }
    // The highest first port that leaves room for all: with a count of 2 it is 65534, which ends
    // at 65535. A count too large for the range leaves nothing to try, and the result is empty.
    const int last = 65536 - count;
    int start = FirstMediaPort;
    while (((start + 1) & ~1) <= last) {
        // Rounds up to the next even number: 49153 becomes 49154, and 49154 stays.
        start = (start + 1) & ~1;
        QList<QUdpSocket *> sockets;
        for (; start <= last; start += 2) {
            sockets = reservePort(addresses, quint16(start), parent);
            if (!sockets.isEmpty()) {
                break;
            }
        }
        if (sockets.isEmpty()) {
            return {};
        }
        int port = start + 1;
        for (; port < start + count; ++port) {
            const auto more = reservePort(addresses, quint16(port), parent);
            if (more.isEmpty()) {
                break;
            }
            sockets.append(more);
        }
        // True when the inner loop reached the full count; a smaller number means a later port was
        // taken.
        if (sockets.size() == addresses.size() * count) {
            return sockets;
        }
        qDeleteAll(sockets);
        // Continues from the port that failed, since any range containing it would fail again. If
        // 49152 is free but 49153 is taken, start becomes 49153 and the next attempt begins at
        // 49154.
        start = port;
    }
    return {};
}
