// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Answering IQ requests from a client extension: the reply goes to the requester with the
// request's id, end-to-end encrypted when the request came encrypted.

#include "korviclient.h"
#include "korvie2eemetadata.h"
#include "korviglobal.h"
#include "korviiq.h"
#include "korviiq_p.h"
#include "korvilifeguard_p.h"

#include <QDomElement>
#include <QString>

#include <optional>


namespace Korvi::Private {

// Sends `iq` as the answer to the request `requestId` from `requestFrom` (addressIqReply()), with
// KorviClient::reply(): encrypted when `e2eeMetadata` is given. The outcome is not reported.
KORVICORE_EXPORT void sendIqReply(KorviClient *client, const QString &requestId,
                                  const QString &requestFrom,
                                  const std::optional<KorviE2eeMetadata> &e2eeMetadata,
                                  KorviIq &&iq);

// dispatchIqRequest() whose answers go out through sendIqReply() with the given metadata. The
// handler may emit signals whose slots delete the client: then no answer goes out.
template<typename... Payloads, typename Handler>
bool dispatchIqRequest(const QDomElement &element,
                       const std::optional<KorviE2eeMetadata> &e2eeMetadata, KorviClient *client,
                       Handler &handler)
{
    const LifeGuard alive(client);
    return dispatchIqRequest<Payloads...>(
        element, handler,
        [client, &alive, &e2eeMetadata](KorviIq &&reply, const QString &requestId,
                                        const QString &requestFrom) {
            if (!alive) {
                return;
            }
            sendIqReply(client, requestId, requestFrom, e2eeMetadata, std::move(reply));
        });
}

} // namespace Korvi::Private
