// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korviloggable.h"

// The application's XMPP client. Its connection state and error kinds are shared with the
// client stream, which reports every error with its kind.
class KORVICORE_EXPORT KorviClient : public KorviLoggable
{
    Q_OBJECT

public:
    // The connection state.
    enum State {
        DisconnectedState,
        ConnectingState,
        ConnectedState,
    };
    Q_ENUM(State)

    // The kind of a connection error.
    enum Error {
        NoError,
        // The socket failed or could not connect.
        SocketError,
        // The server did not answer a keep-alive in time.
        KeepAliveError,
        // The stream failed: a stream error, or authentication or resource binding failed.
        XmppStreamError,
    };
    Q_ENUM(Error)

    explicit KorviClient(QObject *parent = nullptr);
    ~KorviClient() override;
};
