// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvisasl_p.h"

class KorviConfiguration;

namespace Korvi::Private {

// Whether the configured account can authenticate with the mechanism: its credential is set
// (a matching FAST token without channel binding for HT-*). ANONYMOUS is usable only when the
// application asks for it through saslAuthMechanism, or when neither a user nor any credential
// is configured, so that an account with credentials never ends up logged in anonymously.
KORVICORE_EXPORT bool isSaslMechanismUsable(const SaslMechanism &mechanism,
                                            const KorviConfiguration &config);

} // namespace Korvi::Private
