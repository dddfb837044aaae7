// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvicallmanager.h"

#include "korvicallmanager_p.h"
#include "korviclient.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Time-limited credentials are fetched again this long before they end.
constexpr qint64 ExpiryMarginSeconds = 60;
// A failed fetch is not repeated sooner than this.
constexpr qint64 RetryAfterFailureSeconds = 60;

} // namespace

QList<Korvi::StunServer> KorviCallManagerPrivate::stunServers() const
{
    return stunTurnConfig ? stunTurnConfig->stunServers + fallbackStunServers
                          : fallbackStunServers;
}

std::optional<Korvi::TurnServer> KorviCallManagerPrivate::turnServer() const
{
    if (stunTurnConfig && stunTurnConfig->turnServer) {
        return stunTurnConfig->turnServer;
    }
    return fallbackTurnServer;
}

bool KorviCallManagerPrivate::needsFetch() const
{
    if (!stunTurnConfig || stale) {
        return true;
    }
    const auto now = QDateTime::currentDateTimeUtc();
    if (failedAt.isValid()) {
        return failedAt.secsTo(now) >= RetryAfterFailureSeconds;
    }
    return stunTurnConfig->expires && now.secsTo(*stunTurnConfig->expires) < ExpiryMarginSeconds;
}

KorviCallManager::KorviCallManager()
    : d(std::make_unique<KorviCallManagerPrivate>())
{
}

KorviCallManager::~KorviCallManager() = default;

void KorviCallManager::setClient(KorviClient *client)
{
    KorviClientExtension::setClient(client);
    // A new session may come with new services or credentials.
    connect(client, &KorviClient::connected, this, [this] {
        if (this->client()
            && this->client()->streamManagementState() != KorviClient::StreamManagementResumed) {
            d->stale = true;
        }
    });
}

void KorviCallManager::setFallbackStunServers(const QList<Korvi::StunServer> &servers)
{
    const auto invalid = std::count_if(servers.cbegin(), servers.cend(),
                                       [](const auto &server) { return server.host.isNull(); });
    if (invalid > 0) {
        Q_EMIT logMessage(
            KorviLogger::WarningMessage,
            u"Fallback STUN servers contains %1 invalid servers with a null host address."_s.arg(
                invalid));
    }
    d->fallbackStunServers = servers;
}

void KorviCallManager::setFallbackTurnServer(const std::optional<Korvi::TurnServer> &server)
{
    if (server && server->host.isNull()) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"Fallback TURN server has invalid null host address."_s);
    }
    d->fallbackTurnServer = server;
}

KorviTask<void> KorviCallManager::refreshStunTurnConfig()
{
    if (d->pendingRefresh) {
        d->pendingRefresh->emplace_back();
        return d->pendingRefresh->back().task();
    }
    if (!d->needsFetch() || !client()) {
        KorviPromise<void> ready;
        auto task = ready.task();
        ready.finish();
        return task;
    }
    d->pendingRefresh.emplace(1);
    auto task = d->pendingRefresh->front().task();
    d->stale = false;
    d->fetch(this);
    return task;
}

KorviTask<void> KorviCallManagerPrivate::fetch(KorviCallManager *q)
{
    auto running = Korvi::Private::fetchStunTurnConfig(q->client(), q);
    running.withContext(q);
    auto result = co_await running;
    if (auto *config = std::get_if<Korvi::Private::StunTurnConfig>(&result)) {
        stunTurnConfig = std::move(*config);
        failedAt = {};
    } else {
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"Could not fetch STUN/TURN servers: %1"_s.arg(
                                 std::get<KorviError>(result).description));
        // What an earlier fetch found stays; without it only the fallbacks are used.
        if (!stunTurnConfig) {
            stunTurnConfig = Korvi::Private::StunTurnConfig();
        }
        failedAt = QDateTime::currentDateTimeUtc();
    }
    auto waiting = std::move(*pendingRefresh);
    pendingRefresh.reset();
    for (auto &promise : waiting) {
        promise.finish();
    }
}
