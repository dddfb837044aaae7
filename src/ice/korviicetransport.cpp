// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviicetransport.h"

// Hands the parent to KorviLoggable; destruction does not call disconnectFromHost() here.
KorviIceTransport::KorviIceTransport(QObject *parent)
    : KorviLoggable(parent)
{
}

KorviIceTransport::~KorviIceTransport() = default;
