// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvierror.h"

#include <QDir>
#include <QFileDevice>

namespace Korvi::Private {

// The error of a local file that could not be opened, naming the file.
inline KorviError openError(const QFileDevice &file)
{
    using namespace Qt::Literals::StringLiterals;
    return KorviError {
        u"Could not open %1: %2"_s.arg(QDir::toNativeSeparators(file.fileName()), file.errorString()),
        file.error()};
}

} // namespace Korvi::Private
