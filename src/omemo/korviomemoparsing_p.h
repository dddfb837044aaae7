// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemoglobal.h"

#include "korviutils_p.h"

#include <QString>

#include <cstdint>

namespace Korvi::Omemo::Private {

// The largest device or key ID: IDs are positive 31-bit numbers.
inline constexpr uint32_t LargestId = 2147483647;

// A device or key ID: unsigned decimal text of 1 to 2147483647. Anything else (a negative
// number, 0, a number above the range, text that is no number) reads as 0, which no device or
// key has: the element that carries it is refused.
inline uint32_t parseId(QStringView text)
{
    const auto id = Korvi::Private::parseInt<uint32_t>(text).value_or(0);
    return id <= LargestId ? id : 0;
}

// Standard Base64 text, decoded leniently (characters outside the alphabet are skipped).
inline QByteArray parseBase64Text(const QString &text)
{
    return Korvi::Private::parseBase64(text).value_or(QByteArray());
}

} // namespace Korvi::Omemo::Private
