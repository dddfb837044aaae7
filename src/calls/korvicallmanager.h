// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korviiceserver.h"
#include "korvitask.h"

#include <QList>

#include <memory>
#include <optional>

class KorviCallManagerPrivate;

// Audio and video calls over Jingle RTP with ICE and a GStreamer media pipeline. The STUN and
// TURN servers of a call's streams are the ones the account's server announces (external service
// discovery, with time-limited TURN credentials fetched again before they expire), then the
// application's fallbacks.
class KORVICORE_EXPORT KorviCallManager : public KorviClientExtension
{
    Q_OBJECT

public:
    KorviCallManager();
    ~KorviCallManager() override;

    // STUN servers used after the server's own; entries with a null host are kept (and warned
    // about).
    void setFallbackStunServers(const QList<Korvi::StunServer> &servers);
    // The TURN server used when the server announces none; std::nullopt clears it.
    void setFallbackTurnServer(const std::optional<Korvi::TurnServer> &server);
    // Finishes once the server's STUN and TURN services are known: at once when they are and
    // have not expired, otherwise after one fetch shared by every caller (resumed in the order
    // they asked). A fetch that failed is tried again a minute later at the earliest, and a new
    // (not resumed) session asks again. Never fails: without an answer the fallbacks are used.
    KorviTask<void> refreshStunTurnConfig();

protected:
    void setClient(KorviClient *client) override;

private:
    friend class KorviCallManagerPrivate;
    const std::unique_ptr<KorviCallManagerPrivate> d;
};
