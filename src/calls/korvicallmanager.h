// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korviiceserver.h"
#include "korvitask.h"

#include <QList>

#include <chrono>
#include <memory>
#include <optional>

class KorviCall;
class KorviCallManagerPrivate;
class KorviJingleIq;
class KorviPresence;

// Audio and video calls over Jingle RTP with ICE and a GStreamer media pipeline, encrypted with
// DTLS-SRTP when both sides have it. The STUN and TURN servers of a call's streams are the ones
// the account's server announces (external service discovery, with time-limited TURN credentials
// fetched again before they expire), then the application's fallbacks.
//
// Needs a KorviDiscoveryManager added to the client before calls are placed. The application may
// delete the manager, or the client, from any signal of the manager or of a call, except the log
// signals of KorviLoggable (logMessage(), setGauge(), updateCounter()), whose slots must not
// delete it. Its signals come on the client's thread.
class KORVICORE_EXPORT KorviCallManager : public KorviClientExtension
{
    Q_OBJECT

public:
    enum Media {
        Audio,
        AudioVideo,
    };
    Q_ENUM(Media)

    KorviCallManager();
    ~KorviCallManager() override;

    // Places a call to a full JID. Always returns a call: one already finished with an error
    // when it cannot be placed, else a connecting call whose set-up goes on asynchronously (an
    // empty `sid` makes a new one): none of its signals comes before this returns, and its
    // streams follow, each announced by streamCreated().
    std::unique_ptr<KorviCall> call(const QString &jid, Media media, const QString &sid = {});

    // Whether every call must be encrypted with DTLS-SRTP; false by default, so that a call
    // with a peer without DTLS is unencrypted (KorviCall::isEncrypted() tells). Calls already
    // set up keep their choice.
    bool dtlsRequired() const;
    void setDtlsRequired(bool required);

    // How long a call may wait for its answer: an outgoing call the peer has not accepted, or an
    // incoming one the application has not accepted, within it ends (FinishedState) with a
    // timeout error and a session-terminate "timeout". 60 s by default; a new value applies to
    // calls placed or received from then on.
    std::chrono::milliseconds ringingTimeout() const;
    void setRingingTimeout(std::chrono::milliseconds timeout);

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

    QStringList discoveryFeatures() const override;
    bool handleStanza(const QDomElement &element) override;
    using KorviClientExtension::handleStanza;

Q_SIGNALS:
    // A new incoming call, from any sender: the application takes it by moving the pointer out
    // of `call` during the emission, and then accepts or declines it. A call that is not taken
    // is declined.
    void callReceived(std::unique_ptr<KorviCall> &call);

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    void onCallDestroyed(QObject *object);
    void onDisconnected();
    void onPresenceReceived(const KorviPresence &presence);

    friend class KorviCallManagerPrivate;
    const std::unique_ptr<KorviCallManagerPrivate> d;
};
