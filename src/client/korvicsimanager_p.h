// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Per-connection state of client state indication (XEP-0352) and of carbons requested inside
// Bind 2 (XEP-0280).

#include "korviglobal.h"

#include <QList>
#include <QString>

#include <vector>

class KorviOutgoingClient;

namespace Korvi::Private {

struct Bind2Request;
struct SessionBegin;

// The Bind 2 offer lists the namespace among its inline features.
KORVICORE_EXPORT bool listsFeature(const std::vector<QString> &inlineFeatures, QStringView ns);

class KORVICORE_EXPORT CsiManager
{
public:
    enum State {
        Active,
        Inactive,
    };

    explicit CsiManager(KorviOutgoingClient *client);

    State state() const { return m_state; }
    // Tells the server about a change when it can hear it.
    void setState(State state);
    void sendState();
    void addBind2Request(Bind2Request &request, const std::vector<QString> &inlineFeatures);
    void onSessionOpened(const SessionBegin &session);
    // The connection is gone: a state written on it that the server has not confirmed may have
    // been lost with it, so a resumed session tells it again.
    void onConnectionLost();

    // The server is known to hold state().
    bool synced = true;
    bool serverSupportsCsi = false;
    bool inactiveRequestedWithBind2 = false;

private:
    KorviOutgoingClient *m_client;
    State m_state = Active;
    // The acknowledgement request sent right after the state, while the server has not answered
    // it; 0 when there is none.
    quint64 m_confirmingRequest = 0;
};

class KORVICORE_EXPORT CarbonManager
{
public:
    void addBind2Request(Bind2Request &request, const std::vector<QString> &inlineFeatures);
    void onSessionOpened(const SessionBegin &session);

    // Carbons are to be asked for in Bind 2 requests.
    bool enableWithBind2 = false;
    // Bind 2 enabled carbons for the current session.
    bool enabledByBind2 = false;
    // The last Bind 2 request asked for carbons.
    bool requestedWithBind2 = false;
};

} // namespace Korvi::Private
