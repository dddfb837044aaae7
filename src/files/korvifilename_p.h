// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QString>

#include <optional>

namespace Korvi::Private {

// A file name from a peer reduced to what may be saved inside the application's folder: the last
// path component only (either separator counts), ":", control characters and the controls of
// text direction (U+200E/U+200F, U+202A–U+202E, U+2066–U+2069, U+061C) replaced by "_"; nothing
// for "", "." and "..".
KORVICORE_EXPORT std::optional<QString> safeFilename(const QString &name);

} // namespace Korvi::Private
