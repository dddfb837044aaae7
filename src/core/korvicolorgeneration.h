// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QStringView>

// Consistent colour generation (XEP-0392): every identifier gets the same colour in every client
// and on every run, without any exchange between clients.
class KORVICORE_EXPORT KorviColorGeneration
{
public:
    // An sRGB colour with 8 bits per channel.
    struct Rgb
    {
        quint8 red;
        quint8 green;
        quint8 blue;
    };

    // The colour of an identifier (a nickname, a JID, an account name). The text is hashed as it
    // is: no normalisation, case folding or trimming. Safe to call from any thread.
    static Rgb generateRgb(QStringView text);

    KorviColorGeneration() = delete;
};
