// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviicecomponent.h"
#include "korviiceconnection.h"
#include "korviiceserver.h"
#include "korvijinglecandidate.h"
#include "korviloggable.h"
#include "korvistunmessage.h"

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPointer>
#include <QString>

#include <chrono>

class QTimer;
class QUdpSocket;
class KorviIceComponent;
class KorviIceComponentPrivate;
class KorviIceTransport;
class KorviStunTransaction;
class KorviTurnAllocation;

namespace Korvi::Private {

constexpr quint32 StunMagicCookie = 0x2112A442;

// Priority of a local candidate: the RFC 5245 formula with type preferences 126 (host), 110
// (peer-reflexive), 100 (server-reflexive) and 0 (relayed), local preference 65535.
KORVICORE_EXPORT quint32 candidatePriority(KorviJingleCandidate::Type type, int component);
// MD5 in hexadecimal of the type number, the protocol and the host's text.
KORVICORE_EXPORT QString computeFoundation(KorviJingleCandidate::Type type, const QString &protocol,
                          const QHostAddress &host);
// Same protocol and, for IPv6, both or neither link-local.
KORVICORE_EXPORT bool isCompatibleAddress(const QHostAddress &a, const QHostAddress &b);
// Whether a peer may name this address and port as a candidate: not port 0, not an unspecified,
// multicast or broadcast address (`broadcasts` are the local networks' own). Loopback may.
KORVICORE_EXPORT bool isUsablePeerAddress(const QHostAddress &host, quint16 port,
                                          const QList<QHostAddress> &broadcasts);
// The first wait of every STUN transaction (RTO), for all transactions made from now on; the
// protocol's 500 ms by default. Tests shorten it to reach the time-outs quickly.
KORVICORE_EXPORT void setStunRetransmissionTimeout(std::chrono::milliseconds timeout);
// How long the allocation's TURN server keeps a peer's permission (300 s, RFC 8656): channels,
// and with them the permissions, are bound again within four fifths of it. Tests shorten it.
KORVICORE_EXPORT void setTurnPermissionLifetime(KorviTurnAllocation *allocation,
                                                std::chrono::milliseconds lifetime);

} // namespace Korvi::Private

// The ICE state that the components of one connection share.
class KORVICORE_EXPORT KorviIcePrivate
{
public:
    KorviIcePrivate();
    virtual ~KorviIcePrivate();

    bool controlling = false;
    QString localUser;
    QString localPassword;
    QString remoteUser;
    QString remotePassword;
    QList<Korvi::StunServer> stunServers;
    QByteArray tieBreaker;
    // The components that use this state, for a role change that concerns all of them.
    QList<KorviIceComponentPrivate *> componentStates;
};

// A local transport paired with one remote candidate.
class KORVICORE_EXPORT CandidatePair : public KorviLoggable
{
    Q_OBJECT

public:
    enum State {
        Frozen,
        Waiting,
        InProgress,
        Succeeded,
        Failed,
    };

    CandidatePair(int component, bool controlling, QObject *parent);
    ~CandidatePair() override;

    // 2^32 × min(G, D) + 2 × max(G, D) + (G > D), with G the controlling side's priority.
    quint64 priority() const;
    State state() const { return m_state; }
    void setState(State state);
    // "host port P" with the local or relayed side, for logs.
    QString toString() const;

    bool nominated = false;
    bool nominating = false;
    KorviJingleCandidate remote;
    KorviJingleCandidate reflexive;
    // The local side, as the transport offered it when the pair was made.
    KorviJingleCandidate local;
    KorviIceTransport *transport = nullptr;
    KorviStunTransaction *transaction = nullptr;
    int component;
    bool controlling;
    // An authenticated check of the peer arrived on this pair.
    bool peerChecked = false;
    // A triggered check waits for the peer's credentials or for connectToHost().
    bool triggerPending = false;

private:
    State m_state = Waiting;
};

class KORVICORE_EXPORT KorviIceComponentPrivate
{
public:
    // A pending Binding request to a STUN server.
    struct StunRequest
    {
        KorviStunTransaction *transaction;
        KorviIceTransport *transport;
        QHostAddress host;
        quint16 port;
    };

    // At most this many pairs, and remote candidates, per component.
    static constexpr int MaxPairs = 100;
    // Consent checks in flight whose answer still counts; older ones are forgotten.
    static constexpr int MaxConsentChecks = 8;
    // DTLS records held until a pair is selected; older ones are dropped.
    static constexpr int MaxHeldRecords = 4;

    KorviIceComponentPrivate(KorviIceComponent *q, int component, KorviIcePrivate *config);
    ~KorviIceComponentPrivate();

    static KorviIceComponentPrivate *get(KorviIceComponent *component)
    {
        return component->d.get();
    }

    // Replaces the sockets (and with them the host candidates) and starts gathering.
    void setSockets(const QList<QUdpSocket *> &sockets);
    // Takes a transport for datagrams: it is checked through and its datagrams are read.
    void addTransport(KorviIceTransport *transport);
    bool addRemoteCandidate(const KorviJingleCandidate &candidate);
    void setTurnServer(const QHostAddress &host, quint16 port);
    void setTurnUser(const QString &user);
    void setTurnPassword(const QString &password);

    void sendStunMessage(const KorviStunMessage &request, KorviIceTransport *transport,
                         const QHostAddress &host, quint16 port);
    void handleStunResponse(KorviIceTransport *transport, const KorviStunMessage &response);
    // A Binding request of a check from us, with our role and the peer's credentials.
    KorviStunMessage checkRequest() const;
    void performCheck(CandidatePair *pair, bool nominate);
    // The triggered checks that waited for connectToHost() or the peer's credentials.
    void startPendingChecks();
    // A Binding request on the selected pair, sent once (RFC 7675).
    void sendConsentCheck();
    void refreshConsent();
    void handleRequest(KorviIceTransport *transport, const KorviStunMessage &request,
                       const QHostAddress &host, quint16 port);
    void handleResponse(const KorviStunMessage &response, const QHostAddress &host, quint16 port);
    void handleMedia(const QByteArray &datagram, const QHostAddress &host, quint16 port);
    void sendAnswer(KorviIceTransport *transport, const KorviStunMessage &answer,
                    const QHostAddress &host, quint16 port);
    // A new pair, or null when the component has as many as it may.
    CandidatePair *addPair(const KorviJingleCandidate &remote, KorviIceTransport *transport,
                           const KorviJingleCandidate &local);
    // Ta times the number of components: how often this component starts an ordinary check.
    int checkInterval() const;
    void sortPairs();
    void selectPair(CandidatePair *pair);
    // The role changes for every component of the connection.
    void switchRole();
    void cancelTransactions();
    void clearPairs();
    bool atPairLimit();
    // Sends over the selected pair from any thread when that pair runs over one of the
    // component's own UDP sockets; false, with nothing sent, when there is no such pair (the
    // caller then hands the datagram to the component's thread). Once the pair took it, a
    // datagram that the socket refuses is lost, as on the component's own path.
    bool sendOnSelectedPair(const char *data, qsizetype size);
    // Takes the pair's socket and peer address for sendOnSelectedPair(), or clears them for
    // null; called on the component's thread whenever the selected pair or a socket changes, and
    // before any socket is closed.
    void updateSelectedPath(CandidatePair *pair);

    CandidatePair *activePair = nullptr;
    int component;
    KorviIcePrivate *config;
    CandidatePair *fallbackPair = nullptr;
    KorviIceConnection::GatheringState gatheringState = KorviIceConnection::NewGatheringState;
    QList<KorviJingleCandidate> localCandidates;
    quint32 peerReflexivePriority;
    // At most MaxPairs.
    QList<KorviJingleCandidate> remoteCandidates;
    // At most MaxPairs, sorted by pair priority, highest first.
    QList<CandidatePair *> pairs;
    QList<KorviIceTransport *> transports;
    QList<QUdpSocket *> sockets;
    // The broadcast addresses of the host's networks, found when the sockets are set.
    QList<QHostAddress> localBroadcasts;
    QTimer *timer = nullptr;
    // Next consent check, every 4 to 6 s while a pair is selected.
    QTimer *consentTimer = nullptr;
    // Fires when the peer has answered no check on the selected pair for 30 s.
    QTimer *consentDeadline = nullptr;
    // Transaction ids of consent checks, at most MaxConsentChecks, oldest first.
    QList<QByteArray> consentIds;
    // connectToHost() was called: checks, triggered ones too, may go out.
    bool checking = false;
    // close() was called and no connectToHost() since.
    bool closed = false;
    // DTLS records written while no pair could carry them, at most MaxHeldRecords, oldest
    // first: a handshake started long before the checks would otherwise wait for its next
    // retransmission, which backs off to a minute.
    QList<QByteArray> heldRecords;
    QList<StunRequest> stunTransactions;
    KorviTurnAllocation *turnAllocation = nullptr;
    bool turnConfigured = false;
    bool pairLimitWarned = false;
    KorviIceComponent *q;

    // What sendOnSelectedPair() uses, under selectedPathMutex: the native socket of the selected
    // pair (-1 for none) and the peer's socket address.
    QMutex selectedPathMutex;
    qintptr selectedSocket = -1;
    alignas(8) char selectedAddress[32] = {};
    quint32 selectedAddressLength = 0;
};

class KorviIceConnectionPrivate : public KorviIcePrivate
{
public:
    QMap<int, KorviIceComponent *> components;
    QTimer *connectTimer = nullptr;
    KorviIceConnection::GatheringState gatheringState = KorviIceConnection::NewGatheringState;
    QHostAddress turnHost;
    quint16 turnPort = 0;
    QString turnUser;
    QString turnPassword;
};
