// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QHostAddress>
#include <QList>

namespace Korvi::Private {

// The host's addresses that a peer elsewhere may reach: those of running interfaces other than
// loopback, IPv4 and IPv6 entries that have a netmask, without 127.0.0.0/8 and without IPv6
// link-local (fe80::/10) addresses, in interface order and then entry order. Never fails; the
// list is empty on a host with nothing but loopback and link-local addresses. Media ports and
// SOCKS5 stream hosts are offered on these.
KORVICORE_EXPORT QList<QHostAddress> discoverHostAddresses();

} // namespace Korvi::Private
