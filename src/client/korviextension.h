// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

// The common base of the client extension base and the interfaces through which the client
// offers further work to extensions (KorviMessageHandler, KorviE2eeExtension). It holds nothing.
class KORVICORE_EXPORT KorviExtension
{ };
