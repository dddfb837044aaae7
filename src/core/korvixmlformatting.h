// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QString>
#include <QStringView>

namespace Korvi {

// Turns a piece of XML stream text (a stanza, a stream header, a stream's closing tag, several
// elements in a row) into readable text for a log: one element per line indented by depth in
// multi-line mode, optionally coloured with ANSI escape sequences. The input need not be a
// well-formed document; what cannot be read is returned as it came.
//
// multiLine: break lines, indent by indentStep spaces per level, and drop whitespace-only text.
// color: insert ANSI colour sequences.
KORVICORE_EXPORT QString formatXmlForDebug(QStringView xml, bool multiLine, int indentStep,
                                           bool color);

} // namespace Korvi
