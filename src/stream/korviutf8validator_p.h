// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QByteArrayView>

namespace Korvi::Private {

// Checks received bytes for well-formed UTF-8 (no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing beyond U+10FFFF), one read after the other: a sequence may be
// split between two reads.
class KORVICORE_EXPORT Utf8Validator
{
public:
    // How many bytes at the start of `data` continue well-formed text: all of them (a sequence
    // that is unfinished at the end waits for the next read), or fewer when an ill-formed sequence
    // begins there, 0 when it began in an earlier read. After an ill-formed sequence the result
    // means nothing until reset().
    qsizetype check(QByteArrayView data);
    void reset() { *this = {}; }

private:
    // Continuation bytes still expected, and the range allowed for the next one.
    int m_pending = 0;
    uchar m_low = 0x80;
    uchar m_high = 0xbf;
};

} // namespace Korvi::Private
