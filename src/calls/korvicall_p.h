// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvicall.h"
#include "korvicallmanager.h"
#include "korvigstreamer_p.h"
#include "korvijingleiq.h"
#include "korvistanza.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QReadWriteLock>
#include <QStringList>

#include <variant>

#include <gst/gst.h>

class KorviCallStream;

class KORVICORE_EXPORT KorviCallPrivate : public QObject
{
    Q_OBJECT

public:
    // At most this many streams in one call: a peer cannot make a call grow without bound.
    static constexpr int MaxStreams = 4;

    KorviCallPrivate(KorviCall::Direction direction, const QString &jid, const QString &sid,
                     QPointer<KorviCallManager> manager, KorviCall::State state,
                     KorviError &&error, KorviCall *q);
    ~KorviCallPrivate() override;

    static KorviCallPrivate *get(KorviCall *call) { return call->d; }

    // A new stream for one content, announced by streamCreated(); null when it cannot be made.
    KorviCallStream *createStream(const QString &media, const QString &creator,
                                  const QString &name);
    // Applies the remote payload types of a content and builds the encoder; false when none is
    // usable.
    bool negotiatePayloadTypes(KorviCallStream *stream, const KorviJingleIq::Content &content);
    // Applies the DTLS parameters and the ICE credentials and candidates of a content. With
    // `offerOrAnswer` (a content that opens or answers a stream) a DTLS stream needs the peer's
    // fingerprint: DTLS cannot be turned off by leaving it out.
    bool handleRemoteTransport(KorviCallStream *stream, const KorviJingleIq::Content &content,
                               bool offerOrAnswer = false);
    // The ICE checks of every stream and their connect limit, once the call is accepted.
    void startConnectivityChecks();
    KorviJingleIq::Content localContent(KorviCallStream *stream) const;
    KorviJingleIq createIq(KorviJingleIq::Action action) const;

    std::variant<KorviIq, KorviStanza::Error> handleRequest(const KorviJingleIq &iq);
    void terminate(const KorviJingleReason &reason, bool queued);
    void setState(KorviCall::State newState);
    // Sends the session-initiate and arms the ringing limit.
    void sendInvite();
    // Ends a call still connecting when the manager's ringing limit passes: unanswered
    // (outgoing) or not accepted (incoming), with a timeout error.
    void armRingingLimit();
    // Ends the call when the session-initiate is answered with an error or not at all.
    static KorviTask<void> awaitInitiateAnswer(KorviTask<Korvi::IqResult> answer, KorviCall *call);
    // The stream a content names, or null.
    KorviCallStream *findStream(const QString &name) const;
    // Takes a stream out of the call; once it returns no streaming thread uses the stream, and
    // it may be deleted.
    void removeStream(KorviCallStream *stream);
    // Sends a tracked request through the manager's client; false when there is none.
    bool sendRequest(KorviJingleIq &&iq);

    // rtpbin's handlers, on streaming threads.
    static void onPadAdded(GstElement *, GstPad *pad, KorviCallPrivate *d);
    static GstCaps *onRequestPtMap(GstElement *, guint session, guint payloadType,
                                   KorviCallPrivate *d);
    void padAdded(GstPad *pad);
    GstCaps *ptMap(unsigned session, unsigned payloadType);

    KorviCall::Direction direction;
    QString jid;
    bool useDtls = false;
    bool videoSupported = false;
    QPointer<KorviCallManager> manager;
    QString sid;
    KorviCall::State state;
    KorviError error;
    GstElement *pipeline = nullptr;
    GstElement *rtpbin = nullptr;
    QList<KorviCallStream *> streams;
    int nextStreamId = 0;
    QList<Korvi::Private::CodecDescription> videoCodecs;
    QList<Korvi::Private::CodecDescription> audioCodecs;
    KorviCall *q;
    // The session-initiate (outgoing) or session-accept (incoming) has gone out: changed
    // candidates go out as transport-info from now on.
    bool signalled = false;
    // Why the last stream could not be built.
    QString streamError;
    // The contents this side added whose content-accept is still to come; at most one per
    // stream.
    QStringList awaitingAccept;

    // Guards `streams`, the codec tables and the streams' payload types, which rtpbin's handlers
    // read on streaming threads; never held while calling into GStreamer.
    mutable QMutex mutex;
    // Held for reading while a streaming thread builds a decoder for a stream, for writing while
    // a stream leaves `streams`: a stream is never deleted under a decoder being built.
    QReadWriteLock streamLifetime {QReadWriteLock::Recursive};

private:
    void onPeerCertificate(KorviCallStream *stream, bool fingerprintMatches);
    void onStreamFailed(const QString &text);
    // A stream cannot carry media: the call ends with the reason, and the text as its error.
    void endStream(KorviCallStream *stream, KorviJingleReason::Type type, const QString &text);
    void postRequest(KorviJingleIq &&iq);
    bool applyContent(KorviCallStream *stream, const KorviJingleIq::Content &content);
    std::variant<KorviIq, KorviStanza::Error> handleContentAccept(const KorviJingleIq &iq);
    std::variant<KorviIq, KorviStanza::Error> handleContentAdd(const KorviJingleIq &iq);
    std::variant<KorviIq, KorviStanza::Error> handleSessionAccept(const KorviJingleIq &iq);
};

namespace Korvi::Private {

// The two codec tables of a call, in preference order, unfiltered.
KORVICORE_EXPORT QList<CodecDescription> videoCodecTable();
KORVICORE_EXPORT QList<CodecDescription> audioCodecTable();
// Whether a remote payload type stands for the codec: a static one (below 96) by number, a
// dynamic one by name (ignoring ASCII case), both by clock rate and channels.
KORVICORE_EXPORT bool codecMatches(const CodecDescription &codec,
                                   const KorviJinglePayloadType &payloadType);

} // namespace Korvi::Private
