// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QJsonDocument>
#include <QStringList>
#include <QString>

namespace KorviTest {

// Absolute path of a file below tests/data.
inline QString dataPath(const QString &relative)
{
    return QStringLiteral(KORVI_TEST_DATA_DIR "/") + relative;
}

// Sets the process's local time zone from a POSIX TZ text ("EET-2" is two hours east of UTC, with
// no daylight saving), so that tests of local date-times do not depend on the machine's zone.
void useLocalTimeZone(const char *posixZone);

// The document element of XML parsed with namespace processing; a test XML that does not parse
// ends the test run, as it is a fault of the test itself.
QDomElement xmlToDom(const QString &xml);

// Hostile nesting: `depth` nested "n" elements in "urn:deep", numbered by the attribute "i", the
// innermost holding the text "bottom", as XML text.
QString deepXml(int depth);
// The same tree built through the DOM from the innermost element outwards, which is linear in the
// depth, unlike Qt's parser.
QDomDocument deepDocument(int depth);

// Debian's interpreter, which holds python3-slixmpp (the first python3 on PATH may not).
inline constexpr auto DebianPython = "/usr/bin/python3";

// Runs a script of tests/data with Debian's python3, feeding `input` on standard input, and
// returns the JSON it prints. A failure (no interpreter, exit code, no JSON) is logged with the
// script's error output and gives a null document.
QJsonDocument runPythonScript(const QString &script, const QStringList &arguments,
                              const QByteArray &input = {});

} // namespace KorviTest
