// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Finding the server of a domain through DNS SRV records ("xmpps-client", "xmpp-client").

#include "korvierror.h"
#include "korvitask.h"
#include "korvixmppsocket_p.h"

#include <vector>

class QObject;

namespace Korvi::Private {

using ServerAddressesResult = std::variant<std::vector<ServerAddress>, KorviError>;

// Looks up "_<service>._tcp.<domain>"; every record becomes an address of `type`, in the order the
// lookup returns them. The lookup object is a child of `context`.
KORVICORE_EXPORT KorviTask<ServerAddressesResult>
lookupXmppClientAddresses(const QString &domain, const QString &service,
                          ServerAddress::ConnectionType type, QObject *context);

// The direct-TLS records before the plain ones; a failed lookup contributes nothing, and when
// both failed the "xmpp-client" error stands.
KORVICORE_EXPORT KorviTask<ServerAddressesResult>
mergeLookupResults(KorviTask<ServerAddressesResult> xmppsClient,
                   KorviTask<ServerAddressesResult> xmppClient);

} // namespace Korvi::Private
