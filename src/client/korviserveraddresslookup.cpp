// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviserveraddresslookup_p.h"

#include <QDnsLookup>

using namespace Qt::StringLiterals;

namespace Korvi::Private {

// Turns DNS SRV records into server addresses and joins the lists of two such lookups. A lookup
// starts when the function is called and its task finishes from the finished signal, with either
// the addresses or the DNS error. The merge awaits two of these tasks and picks or combines their
// results.
KorviTask<ServerAddressesResult> lookupXmppClientAddresses(const QString &domain,
                                                           const QString &service,
                                                           ServerAddress::ConnectionType type,
                                                           QObject *context)
{
    KorviPromise<ServerAddressesResult> promise;
    // Taken before the promise moves into the handler below.
    auto task = promise.task();
    auto *lookup = new QDnsLookup(QDnsLookup::SRV, u"_%1._tcp.%2"_s.arg(service, domain), context);
    // Connected before the lookup starts, so the signal cannot be missed. With `context` as
    // receiver, the handler no longer runs once that object is gone.
    QObject::connect(lookup, &QDnsLookup::finished, context,
                     [lookup, type, promise = std::move(promise)]() mutable {
                         if (lookup->error() != QDnsLookup::NoError) {
                             promise.finish(ServerAddressesResult(
                                 KorviError {lookup->errorString(), lookup->error()}));
                         } else {
                             // A lookup without an error but without records gives an empty list,
                             // not an error.
                             std::vector<ServerAddress> addresses;
                             for (const auto &record : lookup->serviceRecords()) {
                                 addresses.push_back({type, record.target(), record.port()});
                             }
                             promise.finish(ServerAddressesResult(std::move(addresses)));
                         }
                         lookup->deleteLater();
                     });
    lookup->lookup();
    return task;
}

KorviTask<ServerAddressesResult> mergeLookupResults(KorviTask<ServerAddressesResult> xmppsClient,
                                                    KorviTask<ServerAddressesResult> xmppClient)
{
    // Awaiting in turn does not delay the second lookup, as lookupXmppClientAddresses() has
    // already started it.
    auto secure = co_await xmppsClient;
    auto plain = co_await xmppClient;
    auto *secureList = std::get_if<std::vector<ServerAddress>>(&secure);
    auto *plainList = std::get_if<std::vector<ServerAddress>>(&plain);
    if (secureList && plainList) {
        // The pointer refers into `secure`, so this extends the value returned next: [a] and [b,
        // c] give [a, b, c].
        secureList->insert(secureList->end(), plainList->begin(), plainList->end());
        co_return std::move(secure);
    }
    if (secureList) {
        co_return std::move(secure);
    }
    co_return std::move(plain);
}

} // namespace Korvi::Private
