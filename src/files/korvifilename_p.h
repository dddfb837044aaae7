// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QString>

#include <optional>

namespace Korvi::Private {

// A file name from a peer reduced to what may be saved inside the application's folder: the last
// path component only (either separator counts), ":" and control characters replaced by "_";
// nothing for "", "." and "..".
KORVICORE_EXPORT std::optional<QString> safeFilename(const QString &name);

} // namespace Korvi::Private
