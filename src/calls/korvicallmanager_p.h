// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvicallmanager.h"
#include "korvistunturnconfig_p.h"

#include <QDateTime>

#include <vector>

class KORVICORE_EXPORT KorviCallManagerPrivate
{
public:
    static KorviCallManagerPrivate *get(KorviCallManager *manager) { return manager->d.get(); }

    // The STUN servers for a new stream: the server's, then the fallbacks.
    QList<Korvi::StunServer> stunServers() const;
    // The TURN server for a new stream: the server's, else the fallback.
    std::optional<Korvi::TurnServer> turnServer() const;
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
};
