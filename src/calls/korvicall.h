// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvierror.h"
#include "korviloggable.h"

#include <QString>

#include <optional>

typedef struct _GstElement GstElement;
class KorviCallManager;
class KorviCallPrivate;
class KorviCallStream;

// One Jingle RTP session (audio, optionally video) with one peer, over ICE and, when both sides
// have it, DTLS-SRTP. The call manager creates calls; the application owns them, takes each
// stream's media pads in streamCreated(), and may delete a call from any of its signals but the
// log signals of KorviLoggable (logMessage(), setGauge(), updateCounter()), whose slots must not
// delete it. Every signal of the call and its streams comes on the client's thread.
//
// A call ends by itself: an outgoing one when the peer refuses its session-initiate (or does not
// answer it) or does not accept within KorviCallManager::ringingTimeout(), an incoming one when
// it is not accepted within that limit, and either when ICE has not connected 30 s after the
// accept or DTLS has not completed its handshake 30 s after ICE connected (or failed), each with
// error().
// Once disconnecting or finished a call takes no further content or transport from the peer,
// and an incoming call takes no added content before accept().
class KORVICORE_EXPORT KorviCall : public KorviLoggable
{
    Q_OBJECT
    Q_PROPERTY(Direction direction READ direction CONSTANT)
    Q_PROPERTY(QString jid READ jid CONSTANT)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)

public:
    enum Direction {
        IncomingDirection,
        OutgoingDirection,
    };
    Q_ENUM(Direction)

    enum State {
        ConnectingState,
        ActiveState,
        DisconnectingState,
        FinishedState,
    };
    Q_ENUM(State)

    KorviCall(const QString &jid, const QString &sid, Direction direction,
              KorviCallManager *manager);
    // A call in `state` with `error`; a call created in FinishedState has no pipeline.
    KorviCall(const QString &jid, const QString &sid, Direction direction, State state,
              KorviError &&error, KorviCallManager *manager);
    ~KorviCall() override;

    // Answers an incoming call that is still connecting; does nothing otherwise.
    void accept();
    // Ends the call with the reason "decline".
    void decline();
    // Ends the call with the reason "success".
    void hangUp();
    // Adds a video stream to an active call whose peer offered video.
    void addVideo();

    // The call's pipeline (with its rtpbin); null for a call created finished.
    GstElement *pipeline() const;
    Direction direction() const;
    // The peer's full JID.
    QString jid() const;
    QString sid() const;
    State state() const;
    // Why the call ended, when it did not end normally.
    std::optional<KorviError> error() const;
    // Whether the media is protected by DTLS-SRTP. A call with a peer that has no DTLS is not
    // encrypted unless the manager requires DTLS (KorviCallManager::setDtlsRequired()).
    bool isEncrypted() const;
    // Whether the peer has offered a video content with payload types.
    bool videoSupported() const;
    KorviCallStream *audioStream() const;
    KorviCallStream *videoStream() const;

Q_SIGNALS:
    void connected();
    void finished();
    // The callee reported that it is ringing: only on an outgoing call that is still connecting.
    void ringing();
    void stateChanged(KorviCall::State state);
    // A new stream: set its pad callbacks here.
    void streamCreated(KorviCallStream *stream);

private:
    void onLocalCandidatesChanged(KorviCallStream *stream);
    void terminated();

    friend class KorviCallPrivate;
    friend class KorviCallManager;
    friend class KorviCallManagerPrivate;
    KorviCallPrivate *d;
};
