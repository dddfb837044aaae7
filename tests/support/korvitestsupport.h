// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QString>

namespace KorviTest {

// Absolute path of a file below tests/data.
inline QString dataPath(const QString &relative)
{
    return QStringLiteral(KORVI_TEST_DATA_DIR "/") + relative;
}

// The bytes of a file below tests/data; a missing file ends the test run, as it is a fault of the
// test itself.
QByteArray readData(const QString &relative);

// The document element of XML parsed with namespace processing; a test XML that does not parse
// ends the test run, as it is a fault of the test itself.
QDomElement xmlToDom(const QString &xml);

// Hostile nesting: `depth` nested "n" elements in "urn:deep", numbered by the attribute "i", the
// innermost holding the text "bottom", as XML text.
QString deepXml(int depth);
// The same tree built through the DOM from the innermost element outwards, which is linear in the
// depth, unlike Qt's parser.
QDomDocument deepDocument(int depth);

} // namespace KorviTest
