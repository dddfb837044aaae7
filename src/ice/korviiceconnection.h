// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiceserver.h"
#include "korvijinglecandidate.h"
#include "korviloggable.h"

#include <QList>

#include <chrono>
#include <memory>
#include <utility>

class KorviIceComponent;
class KorviIceConnectionPrivate;

// The ICE agent (RFC 5245) of one media stream: it holds the credentials and the role shared by
// its components, binds their sockets, gathers host, server-reflexive and relayed candidates,
// takes the peer's candidates, runs the connectivity checks and reports when every component has
// selected a pair. A negotiation that has not connected 30 s (setConnectTimeout()) after
// connectToHost() ends with disconnected(); a connection whose peer stops answering the consent
// checks of a component for 30 s ends with connectionLost(). No check goes out before
// connectToHost().
//
// The owner may delete the connection from any of its signals but the log signals of
// KorviLoggable (logMessage(), setGauge(), updateCounter()), whose slots must not delete it.
//
// Checks are authenticated both ways with the ICE credentials: requests and responses that do not
// carry a valid MESSAGE-INTEGRITY and FINGERPRINT get no answer and change nothing.
class KORVICORE_EXPORT KorviIceConnection : public KorviLoggable
{
    Q_OBJECT
    Q_PROPERTY(GatheringState gatheringState READ gatheringState NOTIFY gatheringStateChanged)

public:
    enum GatheringState {
        NewGatheringState,
        BusyGatheringState,
        CompleteGatheringState,
    };
    Q_ENUM(GatheringState)

    explicit KorviIceConnection(QObject *parent = nullptr);
    ~KorviIceConnection() override;

    // Adds component 1 (RTP), 2 (RTCP), ...; a number that exists is refused with a warning.
    void addComponent(int component);
    // The component, or null.
    KorviIceComponent *component(int component);
    // Hands a candidate from the peer to its component; one for a component that does not exist
    // is ignored with a warning.
    void addRemoteCandidate(const KorviJingleCandidate &candidate);

    // Binds every component to these addresses on consecutive UDP ports from 49152 (component 1
    // on an even port P, component 2 on P + 1, ...) and starts gathering. False when no ports are
    // free. With no address the components get no sockets; a TURN server is still used.
    bool bind(const QList<QHostAddress> &addresses);
    // True when every component has selected a pair (also with no components).
    bool isConnected() const;
    GatheringState gatheringState() const;
    // How long connectToHost() waits for every component to select a pair; 30 s by default. A
    // new value applies from the next connectToHost().
    void setConnectTimeout(std::chrono::milliseconds timeout);

    // The role; checks started from now on use it. A role conflict with the peer may change it.
    void setIceControlling(bool controlling);
    bool isIceControlling() const;

    // Every component's local candidates, in ascending component number.
    QList<KorviJingleCandidate> localCandidates() const;
    // The local user fragment (4 characters) and password (22), fixed for the connection's life.
    QString localUser() const;
    QString localPassword() const;
    // The peer's credentials: no check starts before the user fragment is known, and no answer
    // to a check is taken before the password is.
    void setRemoteUser(const QString &user);
    void setRemotePassword(const QString &password);

    // STUN servers take effect at the next bind().
    void setStunServers(const QList<Korvi::StunServer> &servers);
    void setStunServers(const QList<std::pair<QHostAddress, quint16>> &servers);
    void setStunServer(const QHostAddress &host, quint16 port);
    // The TURN server of every component, from now on and at the next bind(). It is used when
    // its host is not null and its port not 0.
    void setTurnServer(const Korvi::TurnServer &server);
    void setTurnServer(const QHostAddress &host, quint16 port);
    void setTurnUser(const QString &user);
    void setTurnPassword(const QString &password);

Q_SIGNALS:
    void connected();
    void disconnected();
    // A component lost the peer's consent: every component is closed.
    void connectionLost();
    void gatheringStateChanged();
    void localCandidatesChanged();

public Q_SLOTS:
    // Ends every component's traffic; no signal.
    void close();
    // Starts the checks of every component that has not selected a pair, and the 30 s limit.
    void connectToHost();

private Q_SLOTS:
    void slotConnected();
    void slotConsentLost();
    void slotGatheringStateChanged();
    void slotTimeout();

private:
    const std::unique_ptr<KorviIceConnectionPrivate> d;
};
