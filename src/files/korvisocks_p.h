// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace Korvi::Private {

// The SOCKS5 messages of a bytestream handshake, read whole from what has arrived so far. Both
// ends of the handshake keep their bytes in the socket until a message is complete, so that a
// message split over several TCP segments is read like one in a single segment.
struct SocksRead
{
    enum Outcome {
        // The message is not complete yet; nothing is consumed.
        NeedMore,
        // The bytes are not a valid message; `warning` says why and the connection is closed.
        Invalid,
        // The message is complete and takes the first `length` bytes.
        Complete,
    };
    Outcome outcome = NeedMore;
    qsizetype length = 0;
    const char *warning = nullptr;
    // The greeting's answer (server), or the address of a request or reply.
    QByteArray answer;
    QByteArray host;
    quint16 port = 0;
};

// The longest message of the handshake: a request or reply with a 255-byte host name.
constexpr qsizetype MaximumSocksMessage = 5 + 255 + 2;

// The server reads the client's greeting (version, method count, methods); `Complete` carries
// the method selection in `answer`, 0x05 0x00, or 0x05 0xFF when no method is 0x00 (which also
// closes the connection: `warning` is set then).
KORVICORE_EXPORT SocksRead readSocksGreeting(QByteArrayView buffer);
// The server reads the CONNECT request; `Complete` carries the host bytes and port, and the
// reply to write in `answer`.
KORVICORE_EXPORT SocksRead readSocksRequest(QByteArrayView buffer);
// The client reads the method selection: exactly 0x05 0x00, nothing after it.
KORVICORE_EXPORT SocksRead readSocksMethodSelection(QByteArrayView buffer);
// The client reads the CONNECT reply.
KORVICORE_EXPORT SocksRead readSocksReply(QByteArrayView buffer);

// A request (command 0x01) or a successful reply (0x00) for the address (type 0x03).
KORVICORE_EXPORT QByteArray socksMessage(char command, const QByteArray &host, quint16 port);

} // namespace Korvi::Private
