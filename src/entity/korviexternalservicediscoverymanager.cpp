// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviexternalservicediscoverymanager.h"

#include "korviclient.h"
#include "korvientityrequests_p.h"
#include "korviexternalservicediscoveryiq.h"

// Fetches a server's external services in one coroutine: requestServices() sends a get request,
// suspends until the reply is there and turns its element into the service list. The class keeps
// no state between calls.
KorviExternalServiceDiscoveryManager::KorviExternalServiceDiscoveryManager() = default;
KorviExternalServiceDiscoveryManager::~KorviExternalServiceDiscoveryManager() = default;

QList<QString> KorviExternalServiceDiscoveryManager::discoveryFeatures() const
{
    return {QStringLiteral("urn:xmpp:extdisco:2")};
}

KorviTask<std::variant<QList<KorviExternalService>, KorviError>>
KorviExternalServiceDiscoveryManager::requestServices(const QString &jid, const QString &)
{
    if (!client()) {
        co_return Korvi::Private::notRegisteredError();
    }
    KorviExternalServiceDiscoveryIq request;
    request.setType(KorviIq::Get);
    request.setTo(jid);
    auto result = co_await client()->sendIq(std::move(request)).withContext(this);
    // Tested before the std::get below, which would throw on a variant that holds the error.
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    // parse() fills this fresh IQ, so the list can only come from the reply.
    KorviExternalServiceDiscoveryIq answer;
    answer.parse(std::get<QDomElement>(result));
    co_return answer.externalServices();
}
