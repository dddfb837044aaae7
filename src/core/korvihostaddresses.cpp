// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvihostaddresses_p.h"

#include <QNetworkInterface>

namespace Korvi::Private {

// Collects addresses in two stages: interfaces are dropped as a whole by their flags, then single
// entries by protocol, netmask and range. What passes is appended in the order found, without
// removing duplicates.
QList<QHostAddress> discoverHostAddresses()
{
    QList<QHostAddress> addresses;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const auto &interface : interfaces) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsRunning)
            || flags.testFlag(QNetworkInterface::IsLoopBack)) {
            continue;
        }
        const auto entries = interface.addressEntries();
        for (const auto &entry : entries) {
            const auto address = entry.ip();
            const auto protocol = address.protocol();
            if (protocol != QAbstractSocket::IPv4Protocol
                && protocol != QAbstractSocket::IPv6Protocol) {
                continue;
            }
            if (entry.netmask().isNull()) {
                continue;
            }
            bool isIpv4 = false;
            const auto ipv4 = address.toIPv4Address(&isIpv4);
            if (isIpv4 && (ipv4 >> 24) == 127) {
                continue;
            }
            if (protocol == QAbstractSocket::IPv6Protocol && address.isLinkLocal()) {
                continue;
            }
            addresses.append(address);
        }
    }
    return addresses;
}

} // namespace Korvi::Private
