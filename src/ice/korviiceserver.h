// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QHostAddress>
#include <QString>

namespace Korvi {

// A STUN server, asked for server-reflexive candidates.
struct StunServer
{
    QHostAddress host;
    quint16 port = 0;
};

// A TURN server with the long-term credentials of the account on it.
struct TurnServer
{
    QHostAddress host;
    quint16 port = 0;
    QString username;
    QString password;
};

} // namespace Korvi
