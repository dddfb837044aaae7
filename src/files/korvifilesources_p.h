// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviencryptedfilesource.h"
#include "korvihttpfilesource.h"

#include <QList>

class QDomElement;

namespace Korvi::Private {

// The "url-data" children of an element that parse, in document order.
QList<KorviHttpFileSource> parseHttpFileSources(const QDomElement &parent);
// The "encrypted" children of an element that parse, in document order.
QList<KorviEncryptedFileSource> parseEncryptedFileSources(const QDomElement &parent);

} // namespace Korvi::Private
