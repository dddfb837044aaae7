// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvilogger.h"

namespace Korvi::Private {

// Tells every loggable that who receives log messages may have changed (a logger was attached,
// detached or reconfigured, a connection made or cut), so that isLogging() looks again.
KORVICORE_EXPORT void logReceiversChanged();

} // namespace Korvi::Private
