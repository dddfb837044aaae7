// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvierror.h"
#include "korviexternalservice.h"
#include "korviiceserver.h"
#include "korvitask.h"

#include <QDateTime>
#include <QList>

#include <optional>
#include <variant>

class KorviClient;
class QObject;

namespace Korvi::Private {

// The STUN and TURN servers the account's server announced.
struct StunTurnConfig
{
    QList<Korvi::StunServer> stunServers;
    std::optional<Korvi::TurnServer> turnServer;
    // The earliest end of validity of the services used (time-limited TURN credentials).
    std::optional<QDateTime> expires;
};

// One complete fetch from the account's server: its services, host names resolved, and the
// credentials of a TURN server announced without them.
KORVICORE_EXPORT KorviTask<std::variant<StunTurnConfig, KorviError>>
fetchStunTurnConfig(KorviClient *client, QObject *context);
KORVICORE_EXPORT KorviTask<std::variant<QList<KorviExternalService>, KorviError>>
requestExternalServices(KorviClient *client, const QString &jid);
KORVICORE_EXPORT KorviTask<std::variant<KorviExternalService, KorviError>>
requestCredentials(KorviClient *client, const QString &jid, const QString &type,
                   const QString &host);

} // namespace Korvi::Private
