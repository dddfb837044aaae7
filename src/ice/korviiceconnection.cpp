// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviiceconnection.h"

#include "korviice_p.h"
#include "korviicecomponent.h"
#include "korvilifeguard_p.h"

#include <QTimer>
#include <QUdpSocket>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::LifeGuard;

namespace {

// The default limit. The constructor loads it into the timer, and setConnectTimeout() replaces it
// there.
constexpr int ConnectTimeoutMs = 30000;

// Gives the wording for the state change in the log. The switch has no default, so a compiler can
// warn when an enumerator is added but not named here; a value outside the enum yields an empty
// string.
QString gatheringStateName(KorviIceConnection::GatheringState state)
{
    switch (state) {
    case KorviIceConnection::NewGatheringState:
        return u"new"_s;
    case KorviIceConnection::BusyGatheringState:
        return u"gathering"_s;
    case KorviIceConnection::CompleteGatheringState:
        return u"complete"_s;
    }
    return {};
}

} // namespace

KorviIceConnection::KorviIceConnection(QObject *parent)
    : KorviLoggable(parent)
    , d(std::make_unique<KorviIceConnectionPrivate>())
{
    d->connectTimer = new QTimer(this);
    // Single shot, so the timer is inactive again once it has fired. connectToHost() relies on
    // that: it takes an active timer for a negotiation still under way.
    d->connectTimer->setSingleShot(true);
    d->connectTimer->setInterval(ConnectTimeoutMs);
    connect(d->connectTimer, &QTimer::timeout, this, &KorviIceConnection::slotTimeout);
}

// The components are also QObject children of the connection, but those are deleted in ~QObject(),
// after the member d has gone. Deleting them here avoids that, and the exchange empties the map
// first, so code that reaches the map during the deletion finds no half-destroyed component.
KorviIceConnection::~KorviIceConnection()
{
    // The components use the shared state in d: they go first.
    qDeleteAll(std::exchange(d->components, {}));
}

void KorviIceConnection::addComponent(int component)
{
    if (d->components.contains(component)) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"Already have component %1"_s.arg(component));
        return;
    }
    // The component keeps working on the shared state in d, which is why the credentials of the
    // peer and the role are only stored there. The TURN settings are different: each component has
    // its own, so the values set so far are copied into the new one.
    auto *object = new KorviIceComponent(component, d.get(), this);
    auto *state = KorviIceComponentPrivate::get(object);
    state->setTurnServer(d->turnHost, d->turnPort);
    state->setTurnUser(d->turnUser);
    state->setTurnPassword(d->turnPassword);
    connect(object, &KorviIceComponent::localCandidatesChanged, this,
            &KorviIceConnection::localCandidatesChanged);
    connect(object, &KorviIceComponent::connected, this, &KorviIceConnection::slotConnected);
    connect(object, &KorviIceComponent::consentLost, this, &KorviIceConnection::slotConsentLost);
    connect(object, &KorviIceComponent::gatheringStateChanged, this,
            &KorviIceConnection::slotGatheringStateChanged);
    d->components.insert(component, object);
}

KorviIceComponent *KorviIceConnection::component(int component)
{
    // value() returns null for an unknown number without inserting an entry. A null entry in the
    // map would crash the loops over the components.
    return d->components.value(component);
}

void KorviIceConnection::addRemoteCandidate(const KorviJingleCandidate &candidate)
{
    auto *object = d->components.value(candidate.component());
    // The candidate is dropped, not kept for later: a component must be added before its
    // candidates arrive.
    if (!object) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"Not adding candidate for unknown component %1"_s.arg(
                              candidate.component()));
        return;
    }
    KorviIceComponentPrivate::get(object)->addRemoteCandidate(candidate);
}

bool KorviIceConnection::bind(const QList<QHostAddress> &addresses)
{
    const auto sockets = KorviIceComponent::reservePorts(addresses, int(d->components.size()));
    // An empty list is a failure only if sockets were asked for. Without addresses or components
    // the loop below still runs, handing out empty lists. On failure no component has been touched
    // yet.
    if (sockets.isEmpty() && !addresses.isEmpty() && !d->components.isEmpty()) {
        return false;
    }
    int index = 0;
    for (auto *object : std::as_const(d->components)) {
        // A changed gathering state reaches the owner, which may delete the connection.
        const LifeGuard alive(this);
        // The sockets are ordered by port and then by address, so each component takes one run of
        // addresses.size() sockets that share a port. With 2 addresses and 2 components, the first
        // gets sockets 0 and 1 on port P, the second 2 and 3 on P + 1.
        KorviIceComponentPrivate::get(object)->setSockets(
            sockets.mid(index * addresses.size(), addresses.size()));
        // Once the connection is gone, so are d and the map being iterated, so the function must
        // leave without another loop step. If it went while the first of 2 components was served
        // with 2 addresses, sockets 2 and 3 are deleted here.
        if (!alive) {
            // The sockets not handed over yet have no owner left.
            qDeleteAll(sockets.mid((index + 1) * addresses.size()));
            return true;
        }
        ++index;
    }
    return true;
}

bool KorviIceConnection::isConnected() const
{
    return std::all_of(d->components.cbegin(), d->components.cend(),
                       [](KorviIceComponent *component) { return component->isConnected(); });
}

KorviIceConnection::GatheringState KorviIceConnection::gatheringState() const
{
    return d->gatheringState;
}

void KorviIceConnection::setConnectTimeout(std::chrono::milliseconds timeout)
{
    d->connectTimer->setInterval(timeout);
}

void KorviIceConnection::setIceControlling(bool controlling)
{
    d->controlling = controlling;
}

bool KorviIceConnection::isIceControlling() const
{
    return d->controlling;
}

QList<KorviJingleCandidate> KorviIceConnection::localCandidates() const
{
    QList<KorviJingleCandidate> candidates;
    for (auto *component : std::as_const(d->components)) {
        candidates.append(component->localCandidates());
    }
    return candidates;
}

QString KorviIceConnection::localUser() const
{
    return d->localUser;
}

QString KorviIceConnection::localPassword() const
{
    return d->localPassword;
}

void KorviIceConnection::setRemoteUser(const QString &user)
{
    d->remoteUser = user;
}

void KorviIceConnection::setRemotePassword(const QString &password)
{
    d->remotePassword = password;
}

void KorviIceConnection::setStunServers(const QList<Korvi::StunServer> &servers)
{
    d->stunServers = servers;
}

void KorviIceConnection::setStunServers(const QList<std::pair<QHostAddress, quint16>> &servers)
{
    d->stunServers.clear();
    for (const auto &[host, port] : servers) {
        d->stunServers.append({host, port});
    }
}

void KorviIceConnection::setStunServer(const QHostAddress &host, quint16 port)
{
    // Replaces the whole list, including several servers set earlier.
    d->stunServers = {{host, port}};
}

void KorviIceConnection::setTurnServer(const Korvi::TurnServer &server)
{
    setTurnServer(server.host, server.port);
    setTurnUser(server.username);
    setTurnPassword(server.password);
}

void KorviIceConnection::setTurnServer(const QHostAddress &host, quint16 port)
{
    // Kept for components added later, and passed below to those that exist, so the order of this
    // call and addComponent() does not matter. The user and password work the same way.
    d->turnHost = host;
    d->turnPort = port;
    for (auto *component : std::as_const(d->components)) {
        KorviIceComponentPrivate::get(component)->setTurnServer(host, port);
    }
}

void KorviIceConnection::setTurnUser(const QString &user)
{
    d->turnUser = user;
    for (auto *component : std::as_const(d->components)) {
        KorviIceComponentPrivate::get(component)->setTurnUser(user);
    }
}

void KorviIceConnection::setTurnPassword(const QString &password)
{
    d->turnPassword = password;
    for (auto *component : std::as_const(d->components)) {
        KorviIceComponentPrivate::get(component)->setTurnPassword(password);
    }
}

void KorviIceConnection::close()
{
    // Stopped first, so that closing during a negotiation is not followed by disconnected().
    d->connectTimer->stop();
    for (auto *component : std::as_const(d->components)) {
        component->close();
    }
}

void KorviIceConnection::connectToHost()
{
    // A repeated call during a negotiation neither restarts the checks nor extends the limit.
    // Without components isConnected() is true, so nothing starts.
    if (isConnected() || d->connectTimer->isActive()) {
        return;
    }
    for (auto *component : std::as_const(d->components)) {
        if (!component->isConnected()) {
            component->connectToHost();
        }
    }
    d->connectTimer->start();
}

void KorviIceConnection::slotConnected()
{
    // Runs for each component that connects. With two components the first call ends here and the
    // second reports the connection.
    if (!isConnected()) {
        return;
    }
    Q_EMIT logMessage(KorviLogger::InformationMessage, u"ICE negotiation completed"_s);
    d->connectTimer->stop();
    Q_EMIT connected();
}

void KorviIceConnection::slotConsentLost()
{
    Q_EMIT logMessage(KorviLogger::WarningMessage, u"ICE connection lost"_s);
    // Losing one component ends them all. This also stops the timer, which may still run if
    // another component had not yet connected, so disconnected() does not follow.
    close();
    Q_EMIT connectionLost();
}

void KorviIceConnection::slotGatheringStateChanged()
{
    const auto all = [this](GatheringState state) {
        return std::all_of(d->components.cbegin(), d->components.cend(),
                           [state](KorviIceComponent *c) { return c->gatheringState() == state; });
    };
    // Any mixture counts as busy: with one component complete and another still new, the
    // connection is gathering.
    GatheringState state = BusyGatheringState;
    if (all(NewGatheringState)) {
        state = NewGatheringState;
    } else if (all(CompleteGatheringState)) {
        state = CompleteGatheringState;
    }
    if (state == d->gatheringState) {
        return;
    }
    Q_EMIT logMessage(KorviLogger::InformationMessage,
                      u"ICE gathering state changed from '%1' to '%2'"_s.arg(
                          gatheringStateName(d->gatheringState), gatheringStateName(state)));
    // Stored before the signal, so that a slot reading gatheringState() sees the new value. The
    // signal comes last because its receiver may delete the connection.
    d->gatheringState = state;
    Q_EMIT gatheringStateChanged();
}

void KorviIceConnection::slotTimeout()
{
    Q_EMIT logMessage(KorviLogger::WarningMessage, u"ICE negotiation timed out"_s);
    // Closes components that had already selected a pair too: the negotiation succeeds or fails as
    // a whole.
    for (auto *component : std::as_const(d->components)) {
        component->close();
    }
    Q_EMIT disconnected();
}
