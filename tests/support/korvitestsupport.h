// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QString>

namespace KorviTest {

// Absolute path of a file below tests/data.
inline QString dataPath(const QString &relative)
{
    return QStringLiteral(KORVI_TEST_DATA_DIR "/") + relative;
}

}  // namespace KorviTest
