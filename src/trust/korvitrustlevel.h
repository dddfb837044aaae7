// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QFlags>
#include <QHashFunctions>

namespace Korvi {

// How far a key of another device may be used for end-to-end encryption. The values are single
// bits so that sets of levels (TrustLevels) are bit masks.
enum class TrustLevel {
    // No decision exists; reported for keys that are not stored.
    Undecided = 1,
    // Distrusted without a decision of the user.
    AutomaticallyDistrusted = 2,
    // Distrusted by the user, or by a trust message from an authenticated device.
    ManuallyDistrusted = 4,
    // Trusted without a decision of the user.
    AutomaticallyTrusted = 8,
    // Trusted by the user.
    ManuallyTrusted = 16,
    // Verified by the user, or through a trust message from an authenticated device.
    Authenticated = 32,
};
Q_DECLARE_FLAGS(TrustLevels, TrustLevel)

// How keys of an owner are trusted when they are first seen.
enum class TrustSecurityPolicy {
    // Every new key is automatically distrusted.
    NoPolicy,
    // New keys are automatically trusted as long as their owner has no authenticated key, and
    // automatically distrusted afterwards.
    AuthenticatedOnlyAfterFirst,
};

inline size_t qHash(TrustLevel level, size_t seed = 0) noexcept
{
    return ::qHash(int(level), seed);
}

} // namespace Korvi

Q_DECLARE_OPERATORS_FOR_FLAGS(Korvi::TrustLevels)
