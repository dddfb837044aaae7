// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// What parsing a Jabber-RPC call or response met besides its values, for the RPC manager: a call
// whose arguments did not all read is refused rather than served with fewer arguments, and a
// response that did not read or that carried a fault is a failed call.

#include "korvirpciq.h"

#include <QStringList>

namespace Korvi::Private {

struct KORVICORE_EXPORT RpcIqAccess
{
    // The problems met while reading the arguments of the last parse; empty when all were read.
    static QStringList readErrors(const KorviRpcInvokeIq &iq);
    // The same for the values or the fault of a response.
    static QStringList readErrors(const KorviRpcResponseIq &iq);
    // The response holds a fault: its code is not 0, or the last parse met a "fault" element
    // (also one with code 0).
    static bool isFault(const KorviRpcResponseIq &iq);
};

} // namespace Korvi::Private
