// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvicallmanager.h"
#include "korvijingleiq.h"
#include "korvijinglereason.h"
#include "korvistanza.h"
#include "korvistunturnconfig_p.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>
#include <variant>
#include <vector>

class KorviCall;

class KORVICORE_EXPORT KorviCallManagerPrivate
{
public:
    // At most this many incoming calls that the application has not taken exist at once (being
    // set up, ringing, or being declined); a session-initiate beyond that is answered "busy".
    static constexpr int MaxPendingIncomingCalls = 4;
    // How long a stream's DTLS handshake may take from its selected pairs on, also for a call
    // without a manager.
    static constexpr std::chrono::milliseconds DefaultDtlsHandshakeTimeout
        = std::chrono::seconds(30);

    explicit KorviCallManagerPrivate(KorviCallManager *q);

    static KorviCallManagerPrivate *get(KorviCallManager *manager) { return manager->d.get(); }

    // The STUN servers for a new stream: the server's, then the fallbacks.
    QList<Korvi::StunServer> stunServers() const;
    // The TURN server for a new stream: the server's, else the fallback.
    std::optional<Korvi::TurnServer> turnServer() const;
    void addCall(KorviCall *call);
    KorviCall *findCall(const QString &sid) const;
    // The outgoing set-up after call(): features, STUN/TURN, streams, session-initiate.
    KorviTask<void> setUpOutgoing(KorviCall *call, KorviCallManager::Media media);
    // The incoming set-up after the session-initiate was answered.
    KorviTask<void> setUpIncoming(std::unique_ptr<KorviCall> call, QList<KorviJingleIq::Content> contents);
    std::variant<KorviIq, KorviStanza::Error> handleIq(KorviJingleIq &&iq);
    // Ends a session that has no call, after the reply to its request.
    void postTerminate(const QString &to, const QString &sid, const KorviJingleReason &reason);

    // Whether the configuration must be fetched (again) before it is used.
    bool needsFetch() const;
    // Runs one fetch and then resumes every waiting caller in order.
    KorviTask<void> fetch(KorviCallManager *q);

    // The callers waiting for the running fetch, in the order they asked; at most one per call
    // being set up, which the call manager bounds.
    std::optional<std::vector<KorviPromise<void>>> pendingRefresh;
    std::optional<Korvi::Private::StunTurnConfig> stunTurnConfig;
    QList<Korvi::StunServer> fallbackStunServers;
    std::optional<Korvi::TurnServer> fallbackTurnServer;
    // When the last fetch failed; null after a success.
    QDateTime failedAt;
    // A new session began since the configuration was fetched.
    bool stale = false;

    // The registered live calls, not owned.
    QList<KorviCall *> calls;
    // Shared with the incoming set-ups, which may outlive the manager's private object.
    std::shared_ptr<int> pendingIncomingCalls = std::make_shared<int>(0);
    std::chrono::milliseconds ringingTimeout = std::chrono::seconds(60);
    // How long a stream's ICE checks may take, from the accept on; and its DTLS handshake, from
    // the selected pairs on.
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds dtlsHandshakeTimeout = DefaultDtlsHandshakeTimeout;
    bool dtlsRequired = false;
    bool supportsDtls = false;
    KorviCallManager *q;
};
