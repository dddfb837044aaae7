// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QDomElement>
#include <QString>

namespace KorviTest {

// Absolute path of a file below tests/data.
inline QString dataPath(const QString &relative)
{
    return QStringLiteral(KORVI_TEST_DATA_DIR "/") + relative;
}

// The document element of XML parsed with namespace processing; a test XML that does not parse
// ends the test run, as it is a fault of the test itself.
QDomElement xmlToDom(const QString &xml);

} // namespace KorviTest
