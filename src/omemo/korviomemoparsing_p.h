// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemoglobal.h"

#include "korviutils_p.h"

#include <QString>

#include <cstdint>

namespace Korvi::Omemo::Private {

// A device or key ID: signed 32-bit decimal text, kept as the unsigned number of the same bits;
// anything else reads as 0 (so "-1" reads as 4294967295, "2147483648" as 0).
inline uint32_t parseId(QStringView text)
{
    return uint32_t(Korvi::Private::parseInt<int32_t>(text).value_or(0));
}

// Standard Base64 text, decoded leniently (characters outside the alphabet are skipped).
inline QByteArray parseBase64Text(const QString &text)
{
    return Korvi::Private::parseBase64(text).value_or(QByteArray());
}

} // namespace Korvi::Omemo::Private
