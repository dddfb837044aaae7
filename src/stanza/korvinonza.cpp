// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvinonza.h"

// Gives stream elements a default of not being stanzas, which stanza classes override.
KorviNonza::~KorviNonza() = default;

bool KorviNonza::isXmppStanza() const
{
    return false;
}
