// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared helpers of the test executables.
#include "korvitestsupport.h"

#include <QDomDocument>

namespace KorviTest {

QDomElement xmlToDom(const QString &xml)
{
    QDomDocument document;
    if (!document.setContent(xml, true)) {
        qFatal("Test XML does not parse: %s", qPrintable(xml));
    }
    return document.documentElement();
}

} // namespace KorviTest
