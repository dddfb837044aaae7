// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemoglobal.h"

#include <QByteArray>

namespace Korvi::Omemo::Private {

// Overwrites the bytes when this array is their only owner, then empties it. Bytes that another
// array still shares belong to that one: they are wiped when their last owner lets go of them
// through this function or a SecureByteArray.
KORVIOMEMO_EXPORT void wipeBytes(QByteArray &bytes);

} // namespace Korvi::Omemo::Private
