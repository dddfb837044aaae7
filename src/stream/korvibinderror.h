// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvistanza.h"

namespace Korvi {

// Why resource binding failed: the error the server returned for the bind request. The client
// reports it as the detail of its connection error.
struct KORVICORE_EXPORT BindError
{
    KorviStanza::Error stanzaError;
};

} // namespace Korvi
