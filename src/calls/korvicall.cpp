// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvicall.h"

#include "korvicall_p.h"
#include "korvicallmanager_p.h"
#include "korvicallstream_p.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviicecomponent.h"
#include "korviiceconnection.h"
#include "korvilifeguard_p.h"

#include <QTimer>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Runs one call: the Jingle signalling with the peer and the GStreamer pipeline that carries the
// media. createStream sets up a stream, applyContent then matches the codecs and takes the peer's
// DTLS and ICE data, and connectivity checks start once the call is accepted. A failure that ends
// the call goes through terminate, which tells the peer, or terminated, which does not. GStreamer
// enters padAdded and ptMap on its own threads, so a mutex guards the stream list, codec tables
// and payload types, and streamLifetime keeps a stream from being deleted under them. Signals may
// lead the application to delete the call, hence the LifeGuard checks.
constexpr int TerminateTimeoutMs = 5000;

const QLatin1StringView Audio("audio");
const QLatin1StringView Video("video");

KorviJingleReason jingleReason(KorviJingleReason::Type type, const QString &text = {})
{
    return KorviJingleReason(type, text, std::nullopt);
}

// For an action that is not handled here or does not fit the present state of the call.
KorviStanza::Error unexpectedAction()
{
    return {KorviStanza::Error::Cancel, KorviStanza::Error::UnexpectedRequest,
            u"Unexpected jingle action."_s};
}

// The answer to a request for a call that is over: its session is gone.
KorviStanza::Error sessionEnded()
{
    KorviStanza::Error error(KorviStanza::Error::Cancel, KorviStanza::Error::ItemNotFound,
                             u"The call has ended."_s);
    error.setJingleErrorCondition(Korvi::JingleErrorCondition::UnknownSession);
    return error;
}

// Ends the call once the peer answered its session-terminate (result or error alike).
KorviTask<void> finishAfterAnswer(KorviTask<Korvi::IqResult> answer, KorviCall *call,
                                  void (KorviCall::*terminated)())
{
    // The call is the context because it is used after the wait. Its finishing method arrives as a
    // member pointer, so this free function does not need to name it.
    answer.withContext(call);
    co_await answer;
    (call->*terminated)();
}

} // namespace

namespace Korvi::Private {

// A row holds the payload number, encoding name, channels and clock rate, then the payloader,
// depayloader, encoder and decoder elements and the encoder's properties. An offer lists the
// codecs in row order. The numbers here lie in the dynamic range from 96 up, so they are only
// proposals: negotiatePayloadTypes replaces them with the peer's.
QList<CodecDescription> videoCodecTable()
{
    using L = QLatin1StringView;
    return {
        {100, u"H264"_s, 1, 90000, L("rtph264pay"), L("rtph264depay"), L("x264enc"), L("avdec_h264"),
         {{L("tune"), 4}, {L("speed-preset"), 3}, {L("byte-stream"), 1}, {L("bitrate"), 512}}},
        {99, u"VP8"_s, 1, 90000, L("rtpvp8pay"), L("rtpvp8depay"), L("vp8enc"), L("vp8dec"),
         {{L("deadline"), 20000}, {L("target-bitrate"), 512000}}},
        // rtph265depay takes only the encoding name "H265".
        {102, u"H265"_s, 1, 90000, L("rtph265pay"), L("rtph265depay"), L("x265enc"), L("avdec_h265"),
         {{L("tune"), 4}, {L("speed-preset"), 3}, {L("bitrate"), 512}}},
        {101, u"VP9"_s, 1, 90000, L("rtpvp9pay"), L("rtpvp9depay"), L("vp9enc"), L("vp9dec"),
         {{L("deadline"), 20000}, {L("target-bitrate"), 512000}}},
    };
}

QList<CodecDescription> audioCodecTable()
{
    using L = QLatin1StringView;
    // Shared by the stereo and the mono row. These are separate rows because codecMatches compares
    // the channel count, so a peer offering only one of the forms still finds its match.
    const QList<ElementProperty> opus {{L("inband-fec"), 1}, {L("frame-size"), 40}};
    // No AAC ("mpeg4-generic"): its depayloader needs the stream's mode and configuration from
    // format parameters, which the payload types here do not carry, so it would never decode.
    return {
        {111, u"opus"_s, 2, 48000, L("rtpopuspay"), L("rtpopusdepay"), L("opusenc"), L("opusdec"), opus},
        {112, u"opus"_s, 1, 48000, L("rtpopuspay"), L("rtpopusdepay"), L("opusenc"), L("opusdec"), opus},
        {96, u"speex"_s, 1, 48000, L("rtpspeexpay"), L("rtpspeexdepay"), L("speexenc"), L("speexdec"), {}},
        {97, u"speex"_s, 1, 44100, L("rtpspeexpay"), L("rtpspeexdepay"), L("speexenc"), L("speexdec"), {}},
        {8, u"PCMA"_s, 1, 8000, L("rtppcmapay"), L("rtppcmadepay"), L("alawenc"), L("alawdec"), {}},
        {0, u"PCMU"_s, 1, 8000, L("rtppcmupay"), L("rtppcmudepay"), L("mulawenc"), L("mulawdec"), {}},
    };
}

// Numbers below 96 are static and identify the codec themselves; from 96 up they are chosen per
// session and only the name counts. Number 8 with 8000 Hz and one channel matches the PCMA row
// whatever its name, and number 120 named "OPUS" with 48000 Hz and two channels matches the row
// listed as 111.
bool codecMatches(const CodecDescription &codec, const KorviJinglePayloadType &payloadType)
{
    if (codec.clockRate != payloadType.clockrate() || codec.channels != payloadType.channels()) {
        return false;
    }
    // Media subtype names are case-insensitive (RFC 4855).
    return payloadType.id() < 96 ? codec.payloadType == payloadType.id()
                                 : codec.name.compare(payloadType.name(), Qt::CaseInsensitive) == 0;
}

} // namespace Korvi::Private

KorviCall::KorviCall(const QString &jid, const QString &sid, Direction direction,
                     KorviCallManager *manager)
    : KorviCall(jid, sid, direction, ConnectingState, KorviError(), manager)
{
}

// A call can also start out finished, carrying just its error; the private constructor then builds
// no pipeline for it.
KorviCall::KorviCall(const QString &jid, const QString &sid, Direction direction, State state,
                     KorviError &&error, KorviCallManager *manager)
    : KorviLoggable(nullptr)
    , d(new KorviCallPrivate(direction, jid, sid, manager, state, std::move(error), this))
{
    if (manager) {
        connect(this, &KorviLoggable::logMessage, manager, &KorviLoggable::logMessage);
    }
}

KorviCall::~KorviCall()
{
    delete d;
}

// Answers an incoming call with the contents negotiated so far. A repeated call does nothing,
// because the state has left ConnectingState by then.
void KorviCall::accept()
{
    if (d->direction != IncomingDirection || d->state != ConnectingState) {
        return;
    }
    auto iq = d->createIq(KorviJingleIq::SessionAccept);
    if (d->manager && d->manager->client()) {
        iq.setResponder(d->manager->client()->configuration().jid());
    }
    for (auto *stream : std::as_const(d->streams)) {
        iq.addContent(d->localContent(stream));
    }
    // Without a manager or client the peer cannot be told anything, so the call finishes at once.
    if (!d->sendRequest(std::move(iq))) {
        terminated();
        return;
    }
    // From here on, new local candidates are sent to the peer and candidates from the peer start
    // checks immediately. Those that came before were only stored, which is why the checks are
    // started explicitly next.
    d->signalled = true;
    d->startConnectivityChecks();
    d->setState(ActiveState);
}

// Declining and hanging up take the same path and differ only in the reason sent; terminate does
// nothing more than log when the call is already ending.
void KorviCall::decline()
{
    d->terminate(jingleReason(KorviJingleReason::Decline), false);
}

void KorviCall::hangUp()
{
    d->terminate(jingleReason(KorviJingleReason::Success), false);
}

// Offers a video stream within the running call. The stream exists locally at once, but its codec
// and transport are settled only when the peer's content-accept reaches handleContentAccept.
void KorviCall::addVideo()
{
    if (d->state != ActiveState) {
        Q_EMIT logMessage(KorviLogger::WarningMessage, u"Cannot add video, call is not active"_s);
        return;
    }
    // negotiatePayloadTypes sets this flag when a video content of the peer lists a payload type.
    if (!d->videoSupported) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"Cannot add video, remote does not support video."_s);
        return;
    }
    if (videoStream()) {
        Q_EMIT logMessage(KorviLogger::WarningMessage, u"Video stream already exists."_s);
        return;
    }
    const LifeGuard alive(this);
    // The creator is named by the role in the session, not by who adds the content: the caller
    // remains "initiator" throughout.
    auto *stream = d->createStream(
        Video, d->direction == OutgoingDirection ? u"initiator"_s : u"responder"_s, u"webcam"_s);
    // createStream emits signals, so the call itself may be gone; `alive` has to be tested before
    // d is used again.
    if (!alive || !stream) {
        return;
    }
    auto iq = d->createIq(KorviJingleIq::ContentAdd);
    iq.addContent(d->localContent(stream));
    // Noted before sending, since handleContentAccept refuses an accept for a name that is not
    // listed here.
    d->awaitingAccept.append(stream->name());
    if (!d->sendRequest(std::move(iq))) {
        terminated();
    }
}

GstElement *KorviCall::pipeline() const
{
    return d->pipeline;
}

KorviCall::Direction KorviCall::direction() const
{
    return d->direction;
}

QString KorviCall::jid() const
{
    return d->jid;
}

QString KorviCall::sid() const
{
    return d->sid;
}

KorviCall::State KorviCall::state() const
{
    return d->state;
}

std::optional<KorviError> KorviCall::error() const
{
    // The description decides whether there is an error. Code that stores an error has to give it
    // a text, or it stays invisible to the application.
    if (d->error.description.isEmpty()) {
        return std::nullopt;
    }
    return d->error;
}

bool KorviCall::isEncrypted() const
{
    return d->useDtls;
}

bool KorviCall::videoSupported() const
{
    return d->videoSupported;
}

KorviCallStream *KorviCall::audioStream() const
{
    for (auto *stream : std::as_const(d->streams)) {
        if (stream->media() == Audio) {
            return stream;
        }
    }
    return nullptr;
}

KorviCallStream *KorviCall::videoStream() const
{
    for (auto *stream : std::as_const(d->streams)) {
        if (stream->media() == Video) {
            return stream;
        }
    }
    return nullptr;
}

void KorviCall::onLocalCandidatesChanged(KorviCallStream *stream)
{
    // Before the offer or answer is sent, candidates need no message of their own, because
    // localContent puts them into it. A stream that has left the call is ignored too.
    if (!d->signalled || d->state == DisconnectingState || d->state == FinishedState
        || !d->streams.contains(stream)) {
        return;
    }
    auto iq = d->createIq(KorviJingleIq::TransportInfo);
    // The content holds all local candidates known by now, not only the new ones.
    iq.addContent(d->localContent(stream));
    if (!d->sendRequest(std::move(iq))) {
        terminated();
    }
}

// The local end of the call; it sends nothing to the peer. It may be reached more than once, for
// example by the answer to session-terminate and by a timer, and setState ignores the repetition.
// The application may delete the call in a slot of the last step, so callers touch nothing
// afterwards.
void KorviCall::terminated()
{
    for (auto *stream : std::as_const(d->streams)) {
        KorviCallStreamPrivate::get(stream)->connection->close();
    }
    d->setState(FinishedState);
}

// Builds the pipeline with its rtpbin and starts it; streams are added later by createStream. A
// failure leaves the object usable but finished, with the cause in its error.
KorviCallPrivate::KorviCallPrivate(KorviCall::Direction direction, const QString &jid,
                                   const QString &sid, QPointer<KorviCallManager> manager,
                                   KorviCall::State state, KorviError &&error, KorviCall *q)
    : direction(direction)
    , jid(jid)
    , manager(std::move(manager))
    , sid(sid)
    , state(state)
    , error(std::move(error))
    , videoCodecs(videoCodecTable())
    , audioCodecs(audioCodecTable())
    , q(q)
{
    if (state == KorviCall::FinishedState) {
        return;
    }
    // A codec stays only if all four of its elements are installed. Otherwise an offer could name
    // a format that this side can send but not receive, or the reverse.
    const auto installed = [](const CodecDescription &codec) {
        return hasGstElement(codec.payloader) && hasGstElement(codec.depayloader)
            && hasGstElement(codec.encoder) && hasGstElement(codec.decoder);
    };
    videoCodecs.removeIf([&](const auto &codec) { return !installed(codec); });
    audioCodecs.removeIf([&](const auto &codec) { return !installed(codec); });

    const auto fail = [this](const char *message) {
        qWarning("KorviCall: %s", message);
        // The members are set directly and not through setState: nobody can be connected to the
        // signals during construction. `this->` is needed because the constructor's parameters
        // have the same names.
        this->error = KorviError {QString::fromLatin1(message), {}};
        this->state = KorviCall::FinishedState;
    };
    pipeline = gst_pipeline_new(nullptr);
    if (!pipeline) {
        fail("Failed to create GStreamer pipeline");
        return;
    }
    // A new pipeline has a floating reference. Sinking it makes this object an owner, and the
    // destructor releases that reference.
    gst_object_ref_sink(pipeline);
    rtpbin = gst_element_factory_make("rtpbin", nullptr);
    if (!rtpbin) {
        fail("Failed to create rtpbin element: is the GStreamer 'good' plugins package installed?");
        return;
    }
    // The values pass through C varargs, so each must have exactly the property's type, hence
    // guint(25), and a null pointer ends the list. The latency is in milliseconds: packets wait up
    // to 25 ms for reordering, and the buffer drops what exceeds that.
    g_object_set(rtpbin, "drop-on-latency", TRUE, "async-handling", TRUE, "latency", guint(25),
                 "do-retransmission", TRUE, nullptr);
    if (!gst_bin_add(GST_BIN(pipeline), rtpbin)) {
        gst_object_unref(rtpbin);
        // Cleared so that the destructor and createStream do not use the element.
        rtpbin = nullptr;
        fail("Could not add rtpbin to the pipeline");
        return;
    }
    // Connected before the pipeline starts playing, so that no pad or payload type request is
    // missed. The handlers receive this object as a bare pointer, which is why the destructor
    // disconnects them.
    g_signal_connect(rtpbin, "pad-added", G_CALLBACK(onPadAdded), this);
    g_signal_connect(rtpbin, "request-pt-map", G_CALLBACK(onRequestPtMap), this);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        fail("Unable to set the pipeline to the playing state");
    }
}

KorviCallPrivate::~KorviCallPrivate()
{
    if (pipeline) {
        // Stopping the pipeline comes first: going to the null state ends its streaming threads,
        // which would otherwise still run through the streams deleted below.
        if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
            qWarning("KorviCall: Unable to set the pipeline to the null state");
        }
        if (rtpbin) {
            g_signal_handlers_disconnect_by_data(rtpbin, this);
        }
    }
    QList<KorviCallStream *> old;
    {
        // Where both locks are needed, streamLifetime is taken before the mutex, here as in
        // removeStream and padAdded. The opposite order could deadlock.
        QWriteLocker lifetime(&streamLifetime);
        QMutexLocker locker(&mutex);
        // The list is emptied under the locks, but the streams are deleted after their release, so
        // no destructor runs with a lock held.
        old = std::exchange(streams, {});
    }
    // The streams were built on the pipeline and rtpbin pointers, so they go before the pipeline's
    // reference is released.
    qDeleteAll(old);
    if (pipeline) {
        gst_object_unref(pipeline);
    }
}

// Creates a stream, binds its sockets, wires its signals and only then publishes it in the list.
// Null means that it could not be created or that the application deleted it in a slot. In the
// second case the call may be gone as well, so callers hold a LifeGuard on the call and test it
// first. streamError keeps the cause when the stream itself or its sockets failed.
KorviCallStream *KorviCallPrivate::createStream(const QString &media, const QString &creator,
                                                const QString &name)
{
    if (media != Audio && media != Video) {
        Q_EMIT q->logMessage(KorviLogger::WarningMessage, u"Unsupported media type %1"_s.arg(media));
        return nullptr;
    }
    if (!hasGstElement(u"rtpbin"_s)) {
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"The rtpbin GStreamer plugin is missing. Calls are not possible."_s);
        return nullptr;
    }
    if (!pipeline || !rtpbin) {
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"The call has no pipeline: no stream can be created."_s);
        return nullptr;
    }
    // Contents added by the peer come through here as well, so the limit holds for both sides
    // together.
    if (streams.size() >= MaxStreams) {
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"A call has at most %1 streams."_s.arg(MaxStreams));
        return nullptr;
    }
    // Doubles as the rtpbin session number by which padAdded and ptMap find the stream. The
    // counter only goes up, so a late pad of a removed stream cannot be taken for one of a newer
    // stream.
    const int id = ++nextStreamId;
    auto *stream = new KorviCallStream(pipeline, rtpbin, media, creator, name, id, useDtls, q);
    auto *sd = KorviCallStreamPrivate::get(stream);
    if (const auto failure = sd->error(); !failure.isEmpty()) {
        // The stream has warned already; it cannot carry media.
        delete stream;
        streamError = failure;
        return nullptr;
    }
    {
        QMutexLocker locker(&mutex);
        QList<KorviJinglePayloadType> payloadTypes;
        // Until the peer has answered, the stream carries every usable codec of its kind, and
        // localContent offers them all. negotiatePayloadTypes later narrows the list to what both
        // sides know.
        for (const auto &codec : std::as_const(media == Audio ? audioCodecs : videoCodecs)) {
            KorviJinglePayloadType payloadType;
            payloadType.setId(quint8(codec.payloadType));
            payloadType.setName(codec.name);
            payloadType.setChannels(quint8(codec.channels));
            payloadType.setClockrate(codec.clockRate);
            payloadTypes.append(payloadType);
        }
        sd->payloadTypes = payloadTypes;
    }

    auto *connection = sd->connection;
    // ICE needs one controlling side, which picks the final candidate pair. The caller takes that
    // role and the callee the other.
    connection->setIceControlling(direction == KorviCall::OutgoingDirection);
    if (manager) {
        const auto *managerPrivate = KorviCallManagerPrivate::get(manager);
        connection->setConnectTimeout(managerPrivate->connectTimeout);
        connection->setStunServers(managerPrivate->stunServers());
        if (const auto turn = managerPrivate->turnServer()) {
            Q_EMIT q->logMessage(KorviLogger::DebugMessage,
                                 u"Call: Using TURN server: %1/%2"_s.arg(turn->host.toString())
                                     .arg(turn->port));
            connection->setTurnServer(*turn);
        }
    }
    if (!connection->bind(KorviIceComponent::discoverAddresses())) {
        // Without sockets the stream could never connect: the call learns why.
        streamError = u"Could not bind the sockets of the %1 stream: no free ports."_s.arg(media);
        // Gone before the warning: the application may delete the call, and the stream with it,
        // in its slot.
        delete stream;
        Q_EMIT q->logMessage(KorviLogger::WarningMessage, streamError);
        return nullptr;
    }

    QObject::connect(connection, &KorviIceConnection::localCandidatesChanged, q,
                     [this, stream] { q->onLocalCandidatesChanged(stream); });
    // Losing the transport of a single stream ends the whole call.
    QObject::connect(connection, &KorviIceConnection::disconnected, q, [this] {
        terminate(jingleReason(KorviJingleReason::FailedTransport, u"ICE connection could not be established."_s),
                  false);
    });
    if (useDtls) {
        // A peer that keeps ICE up but never completes DTLS would hold a call without media.
        const auto limit = manager ? KorviCallManagerPrivate::get(manager)->dtlsHandshakeTimeout
                                   : KorviCallManagerPrivate::DefaultDtlsHandshakeTimeout;
        // The limit counts from the moment ICE connects, not from the creation of the stream. The
        // timer is not stopped when the handshake completes; it checks the flag when it fires.
        // With the stream as its context it lapses if the stream is deleted.
        QObject::connect(connection, &KorviIceConnection::connected, stream, [this, stream, limit] {
            QTimer::singleShot(limit, Qt::PreciseTimer, stream, [this, stream] {
                if (KorviCallStreamPrivate::get(stream)->dtlsHandshakeCompleted) {
                    return;
                }
                endStream(stream, KorviJingleReason::FailedTransport,
                          u"The DTLS handshake did not complete in time."_s);
            });
        });
        // Queued, so that endStream runs from the event loop and not inside the stream's own
        // signal. By then the stream may have left the call, which endStream checks.
        QObject::connect(
            sd, &KorviCallStreamPrivate::dtlsEnded, this,
            [this, stream](bool failure) {
                if (failure) {
                    endStream(stream, KorviJingleReason::SecurityError,
                              u"The DTLS handshake failed."_s);
                } else {
                    endStream(stream, KorviJingleReason::FailedTransport,
                              u"The peer closed the DTLS connection."_s);
                }
            },
            Qt::QueuedConnection);
    }
    QObject::connect(connection, &KorviIceConnection::connectionLost, q, [this] {
        const auto reason = jingleReason(KorviJingleReason::FailedTransport,
                                         u"Connection lost: the peer stopped answering."_s);
        // Set before terminate, whose signals may already lead the application to ask for the
        // error.
        error = KorviError {u"Connection lost: the peer stopped answering."_s, reason};
        terminate(reason, false);
    });
    // Both come from streaming threads: their reactions run here, queued.
    QObject::connect(sd, &KorviCallStreamPrivate::peerCertificateReceived, this,
                     [this, stream](bool matches) { onPeerCertificate(stream, matches); },
                     Qt::QueuedConnection);
    QObject::connect(sd, &KorviCallStreamPrivate::failed, this,
                     [this](const QString &text) { onStreamFailed(text); }, Qt::QueuedConnection);

    {
        QMutexLocker locker(&mutex);
        // Appended last, so that the streaming threads find only a stream that is fully set up.
        // The mutex is released again before the signal, because a slot may call back into the
        // call.
        streams.append(stream);
    }
    // The application may delete the stream (or the call) in its slot.
    const LifeGuard alive(stream);
    Q_EMIT q->streamCreated(stream);
    return alive ? stream : nullptr;
}

// Keeps those of the peer's payload types that a codec here matches, in the peer's order, and
// sends with the first match. If the peer lists 120 as opus/48000/2 and then 8 as PCMA, the opus
// row changes from 111 to 120 and becomes the encoder, and both types are kept. False means that
// nothing matched or that the stream reports an error.
bool KorviCallPrivate::negotiatePayloadTypes(KorviCallStream *stream,
                                             const KorviJingleIq::Content &content)
{
    auto *sd = KorviCallStreamPrivate::get(stream);
    const bool video = sd->media == Video;
    std::optional<CodecDescription> encoder;
    QList<KorviJinglePayloadType> kept;
    {
        QMutexLocker locker(&mutex);
        auto &codecs = video ? videoCodecs : audioCodecs;
        for (auto payloadType : content.payloadTypes()) {
            // This records what the peer can do, so it does not depend on whether a codec matches.
            if (video) {
                videoSupported = true;
            }
            bool found = false;
            for (auto &codec : codecs) {
                if (!codecMatches(codec, payloadType)) {
                    continue;
                }
                // The row takes the peer's name or number first, so that the payloader sends
                // with the number the peer expects.
                if (payloadType.id() < 96) {
                    codec.name = payloadType.name();
                } else {
                    codec.payloadType = payloadType.id();
                }
                // A copy of the row after its renumbering, so the encoder can be added once the
                // mutex is released.
                if (!encoder) {
                    encoder = codec;
                }
                found = true;
            }
            // The kept types go back to the peer through localContent; without this, the answer
            // would repeat the feedback mechanisms the peer listed.
            payloadType.setRtpFeedbackProperties({});
            payloadType.setRtpFeedbackIntervals({});
            if (found) {
                kept.append(payloadType);
            }
        }
        sd->payloadTypes = kept;
    }
    if (kept.isEmpty()) {
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"Remote party %1 did not provide any known %2 payloads for call %3"_s
                                 .arg(jid, sd->media, sid));
        return false;
    }
    // Called with the mutex released, since ptMap and padAdded need it on the pipeline's threads.
    sd->addEncoder(*encoder);
    return sd->error().isEmpty();
}

// Takes the DTLS data first and the ICE data after it, so a content refused for its fingerprint
// leaves the connection untouched. An offer or answer in an encrypted call must bring a
// fingerprint; a transport-info may leave it out.
bool KorviCallPrivate::handleRemoteTransport(KorviCallStream *stream,
                                             const KorviJingleIq::Content &content,
                                             bool offerOrAnswer)
{
    auto *sd = KorviCallStreamPrivate::get(stream);
    const auto fingerprint = content.transportFingerprint();
    if (sd->useDtls && fingerprint.isEmpty() && offerOrAnswer) {
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"Remote content %1 of an encrypted call has no DTLS fingerprint."_s
                                 .arg(content.name()));
        return false;
    }
    if (sd->useDtls && !fingerprint.isEmpty()) {
        const auto hash = content.transportFingerprintHash();
        if (hash != u"sha-256") {
            Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                                 u"Unsupported hashing algorithm for DTLS fingerprint: %1."_s.arg(hash));
            return false;
        }
        if (sd->dtlsPeerSetup) {
            // The roles are settled; a later content may repeat the fingerprint, not change it.
            if (fingerprint != sd->expectedDigest()) {
                Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                                     u"Remote changed the DTLS fingerprint of %1."_s.arg(content.name()));
                return false;
            }
        } else {
            // The expected digest is in place before client mode is enabled below, so a handshake
            // started by it already has something to compare the peer's certificate with.
            sd->setExpectedPeerCertificateDigest(fingerprint);
            const auto setupText = content.transportFingerprintSetup();
            KorviCallStreamPrivate::DtlsSetup setup;
            if (setupText == u"actpass") {
                setup = KorviCallStreamPrivate::Actpass;
            } else if (setupText == u"active") {
                setup = KorviCallStreamPrivate::Active;
            } else if (setupText == u"passive") {
                setup = KorviCallStreamPrivate::Passive;
            } else {
                return false;
            }
            // This settles the roles. isDtlsClient is asked only afterwards, localContent now
            // announces "active" or "passive" instead of "actpass", and a later fingerprint takes
            // the branch above, which accepts no change.
            sd->dtlsPeerSetup = setup;
            const bool client = sd->isDtlsClient();
            Q_EMIT q->logMessage(KorviLogger::DebugMessage,
                                 u"Decided to be DTLS %1"_s.arg(client ? u"client (active)"_s
                                                                       : u"server (passive)"_s));
            if (client) {
                sd->enableDtlsClientMode();
            }
        }
    }
    auto *connection = sd->connection;
    // A transport that only trickles candidates keeps the credentials already known.
    if (!content.transportUser().isEmpty()) {
        connection->setRemoteUser(content.transportUser());
    }
    if (!content.transportPassword().isEmpty()) {
        connection->setRemotePassword(content.transportPassword());
    }
    const auto candidates = content.transportCandidates();
    for (const auto &candidate : candidates) {
        connection->addRemoteCandidate(candidate);
    }
    // An incoming call checks only once accepted: until then the caller learns nothing.
    if (!candidates.isEmpty() && (direction == KorviCall::OutgoingDirection || signalled)) {
        connection->connectToHost();
    }
    return true;
}

void KorviCallPrivate::startConnectivityChecks()
{
    // The connect limit runs from here, also while the peer's candidates are still to come.
    for (auto *stream : std::as_const(streams)) {
        KorviCallStreamPrivate::get(stream)->connection->connectToHost();
    }
}

// A snapshot of the stream as it stands, used for offers, answers and transport-infos alike.
// Before the negotiation it lists all usable codecs, afterwards only the agreed ones, so an answer
// must be built after applyContent.
KorviJingleIq::Content KorviCallPrivate::localContent(KorviCallStream *stream) const
{
    auto *sd = KorviCallStreamPrivate::get(stream);
    KorviJingleIq::Content content;
    content.setCreator(sd->creator);
    content.setName(sd->name);
    content.setSenders(u"both"_s);
    content.setDescriptionMedia(sd->media);
    content.setDescriptionSsrc(sd->ssrc);
    {
        QMutexLocker locker(&mutex);
        content.setPayloadTypes(sd->payloadTypes);
    }
    content.setTransportUser(sd->connection->localUser());
    content.setTransportPassword(sd->connection->localPassword());
    content.setTransportCandidates(sd->connection->localCandidates());
    // In an offer the peer's setup is still unknown, so "actpass" leaves the choice of role to the
    // peer. An answer names the role already decided.
    if (useDtls) {
        content.setTransportFingerprint(sd->ownCertificateDigest);
        content.setTransportFingerprintHash(u"sha-256"_s);
        content.setTransportFingerprintSetup(!sd->dtlsPeerSetup ? u"actpass"_s
                                                 : sd->isDtlsClient() ? u"active"_s
                                                                      : u"passive"_s);
    }
    return content;
}

// Fills in what the requests of this call have in common; the caller adds the contents, the reason
// or the parties' roles.
KorviJingleIq KorviCallPrivate::createIq(KorviJingleIq::Action action) const
{
    KorviJingleIq iq;
    if (manager && manager->client()) {
        iq.setFrom(manager->client()->configuration().jid());
    }
    iq.setTo(jid);
    iq.setType(KorviIq::Set);
    iq.setAction(action);
    iq.setSid(sid);
    return iq;
}

// False only means that there is no manager or client left to send with; true does not mean that
// the peer received the request. Callers for whom the call cannot go on without it finish the call
// on false.
bool KorviCallPrivate::sendRequest(KorviJingleIq &&iq)
{
    if (!manager || !manager->client()) {
        return false;
    }
    // The answer is not examined.
    manager->client()->sendIq(std::move(iq));
    return true;
}

// Sends from the event loop, so that a request handler can first return its answer to the peer and
// this request follows it. The lambda is mutable because the IQ is moved out of its capture.
void KorviCallPrivate::postRequest(KorviJingleIq &&iq)
{
    QMetaObject::invokeMethod(
        this, [this, iq = std::move(iq)]() mutable { sendRequest(std::move(iq)); },
        Qt::QueuedConnection);
}

void KorviCallPrivate::sendInvite()
{
    auto iq = createIq(KorviJingleIq::SessionInitiate);
    if (!manager || !manager->client()) {
        q->terminated();
        return;
    }
    iq.setInitiator(manager->client()->configuration().jid());
    // The offer describes the first audio and the first video stream, so these must have been
    // created before.
    if (auto *audio = q->audioStream()) {
        iq.addContent(localContent(audio));
    }
    if (auto *video = q->videoStream()) {
        iq.addContent(localContent(video));
    }
    // Tracked: an error answer, or none within the client's deadline, ends the call.
    awaitInitiateAnswer(manager->client()->sendIq(std::move(iq)), q);
    // The offer holds the candidates known up to now; later ones go out as transport-info.
    signalled = true;
    // Needed besides the wait for the IQ answer: the peer's client acknowledges the offer by
    // itself, while its user may take any time to accept.
    armRingingLimit();
}

void KorviCallPrivate::armRingingLimit()
{
    if (!manager) {
        return;
    }
    const auto limit = KorviCallManagerPrivate::get(manager)->ringingTimeout;
    QTimer::singleShot(limit, Qt::PreciseTimer, q, [this] {
        // The timer is not stopped when the call is answered or ends, so an expiry in any other
        // state is ignored.
        if (state != KorviCall::ConnectingState) {
            return;
        }
        // The error is stored first, because terminate emits signals in which the application may
        // ask for it.
        error = KorviError {direction == KorviCall::OutgoingDirection
                                ? u"The call was not answered in time."_s
                                : u"The call was not accepted in time."_s,
                            jingleReason(KorviJingleReason::Timeout)};
        terminate(jingleReason(KorviJingleReason::Timeout, u"Not answered."_s), false);
    });
}

// Ends the whole call because one of its streams cannot go on.
void KorviCallPrivate::endStream(KorviCallStream *stream, KorviJingleReason::Type type,
                                 const QString &text)
{
    // Timers and queued signals can arrive after the stream was removed. The lookup only compares
    // the pointer, so a deleted stream is not dereferenced.
    if (!streams.contains(stream) || state == KorviCall::DisconnectingState
        || state == KorviCall::FinishedState) {
        return;
    }
    const auto reason = jingleReason(type, text);
    // The first error is kept: it names the cause, and later ones are often its consequences.
    if (error.description.isEmpty()) {
        error = KorviError {text, reason};
    }
    terminate(reason, false);
}

// A successful answer only confirms that the offer arrived. Whether the call is accepted comes
// later, as a session-accept request of the peer.
KorviTask<void> KorviCallPrivate::awaitInitiateAnswer(KorviTask<Korvi::IqResult> answer,
                                                      KorviCall *call)
{
    answer.withContext(call);
    auto result = co_await answer;
    auto *d = call->d;
    auto *failure = std::get_if<KorviError>(&result);
    // A call that finished while the answer was under way keeps the error it already has.
    if (!failure || d->state == KorviCall::FinishedState) {
        co_return;
    }
    // The peer refused the session (or never answered): there is none to terminate.
    d->error = KorviError {u"The call could not be placed: %1"_s.arg(failure->description),
                           std::move(failure->error)};
    call->terminated();
}

// The single place that changes the state after construction. A repeated state is ignored, so
// finished() is emitted once even if several paths end the call. The member is set before the
// signals, so slots read the new state. The call may be deleted when this returns, and callers
// that go on need a LifeGuard of their own.
void KorviCallPrivate::setState(KorviCall::State newState)
{
    if (state == newState) {
        return;
    }
    state = newState;
    const LifeGuard alive(q);
    Q_EMIT q->stateChanged(newState);
    if (!alive) {
        return;
    }
    // The parameter is compared and not the member, which a slot of stateChanged may have moved on
    // already.
    if (newState == KorviCall::ActiveState) {
        Q_EMIT q->connected();
    } else if (newState == KorviCall::FinishedState) {
        Q_EMIT q->finished();
    }
}

// Ends the call in order: state disconnecting, session-terminate to the peer, and finished when
// the peer answers or after TerminateTimeoutMs (5 seconds), whichever comes first. `queued` is for
// request handlers, which have to return their answer before the session-terminate leaves. A call
// that is already ending only logs.
void KorviCallPrivate::terminate(const KorviJingleReason &reason, bool queued)
{
    // Every step below may end the call, and the application may delete it from its signals.
    const LifeGuard alive(q);
    Q_EMIT q->logMessage(KorviLogger::DebugMessage,
                         u"Call(sid=%1): Terminating: %2"_s.arg(sid, reason.text()));
    if (!alive || state == KorviCall::DisconnectingState || state == KorviCall::FinishedState) {
        return;
    }
    auto iq = createIq(KorviJingleIq::SessionTerminate);
    iq.setActionReason(reason);
    setState(KorviCall::DisconnectingState);
    if (!alive) {
        return;
    }
    if (!manager || !manager->client()) {
        // Nothing can be sent without the manager: the call ends here.
        q->terminated();
        return;
    }
    // Armed first: a send that fails at once finishes the call, which may be deleted then.
    QTimer::singleShot(TerminateTimeoutMs, Qt::CoarseTimer, q, [call = q] { call->terminated(); });
    auto send = [this, iq = std::move(iq)]() mutable {
        // Checked again because a queued send runs later, when the manager or its client may be
        // gone.
        if (!manager || !manager->client()) {
            q->terminated();
            return;
        }
        finishAfterAnswer(manager->client()->sendIq(std::move(iq)), q, &KorviCall::terminated);
    };
    if (queued) {
        QMetaObject::invokeMethod(this, std::move(send), Qt::QueuedConnection);
    } else {
        send();
    }
}

KorviCallStream *KorviCallPrivate::findStream(const QString &name) const
{
    for (auto *stream : std::as_const(streams)) {
        if (stream->name() == name) {
            return stream;
        }
    }
    return nullptr;
}

// The codecs come first: if none matches, the transport is not touched and no connection is
// started. `true` marks a full offer or answer, for which an encrypted call requires a
// fingerprint.
bool KorviCallPrivate::applyContent(KorviCallStream *stream, const KorviJingleIq::Content &content)
{
    return negotiatePayloadTypes(stream, content) && handleRemoteTransport(stream, content, true);
}

// The return value is the direct answer to the peer's IQ: an empty result or an error. Whatever
// the call has to say beyond that, such as accepting or rejecting a content, is sent as a separate
// request afterwards.
std::variant<KorviIq, KorviStanza::Error> KorviCallPrivate::handleRequest(const KorviJingleIq &iq)
{
    // A call that is ending takes nothing new: no stream, no candidate, no answer to a content.
    if (state == KorviCall::DisconnectingState || state == KorviCall::FinishedState) {
        // Both sides may hang up at the same moment. The peer's session-terminate is still taken,
        // and it finishes a disconnecting call without waiting for the answer to its own.
        if (iq.action() != KorviJingleIq::SessionTerminate) {
            return sessionEnded();
        }
    }
    switch (iq.action()) {
    case KorviJingleIq::ContentAccept:
        return handleContentAccept(iq);
    case KorviJingleIq::ContentAdd:
        return handleContentAdd(iq);
    case KorviJingleIq::SessionAccept:
        return handleSessionAccept(iq);
    case KorviJingleIq::SessionInfo:
        // Only the callee rings, and only until the call is answered: the caller cannot make
        // her own call ring on the callee's side.
        if (const auto rtpState = iq.rtpSessionState();
            rtpState && std::holds_alternative<KorviJingleIq::RtpSessionStateRinging>(*rtpState)
            && direction == KorviCall::OutgoingDirection && state == KorviCall::ConnectingState) {
            // Queued, so that the slot runs after this function has returned its answer; a slot
            // that deletes the call then does not pull it away from under the handler.
            QMetaObject::invokeMethod(q, &KorviCall::ringing, Qt::QueuedConnection);
        }
        // Other session-infos are acknowledged too, without any effect.
        return KorviIq();
    case KorviJingleIq::SessionTerminate: {
        const LifeGuard alive(q);
        Q_EMIT q->logMessage(KorviLogger::InformationMessage,
                             u"Remote party %1 terminated call %2"_s.arg(iq.from(), iq.sid()));
        if (!alive) {
            return KorviIq();
        }
        // Without a reason, or with success, the peer simply hung up and no error is recorded.
        // With decline, for instance, the application finds "Remote terminated call." and the
        // reason in error().
        if (const auto reason = iq.actionReason(); reason && reason->type() != KorviJingleReason::None
            && reason->type() != KorviJingleReason::Success) {
            error = KorviError {u"Remote terminated call."_s, *reason};
        }
        // The peer has ended the session itself, so no session-terminate is sent back.
        q->terminated();
        return KorviIq();
    }
    case KorviJingleIq::TransportInfo:
        for (const auto &content : iq.contents()) {
            auto *stream = findStream(content.name());
            // The first content that names no stream or is refused ends the loop. Contents before
            // it stay applied, and the request is acknowledged either way.
            if (!stream || !handleRemoteTransport(stream, content)) {
                break;
            }
        }
        return KorviIq();
    default:
        return unexpectedAction();
    }
}

std::variant<KorviIq, KorviStanza::Error>
KorviCallPrivate::handleContentAccept(const KorviJingleIq &iq)
{
    // Only the answer to a content this side added, and only once: the peer cannot renegotiate
    // a stream by accepting it.
    const auto contents = iq.contents();
    // All names are checked before anything is applied, so a request with one unexpected name
    // changes nothing.
    if (contents.isEmpty() || std::any_of(contents.cbegin(), contents.cend(), [this](const auto &c) {
            return !awaitingAccept.contains(c.name());
        })) {
        return unexpectedAction();
    }
    for (const auto &content : contents) {
        auto *stream = findStream(content.name());
        // The name is used up first, even if the content then turns out not to fit. A name
        // repeated within the request therefore stops the loop at its second occurrence.
        if (!awaitingAccept.removeOne(content.name()) || !stream || !applyContent(stream, content)) {
            break;
        }
    }
    return KorviIq();
}

// Acknowledges the request as a whole and then answers each content on its own, with a queued
// content-accept or content-reject. One unsuitable content does not keep the others from being
// accepted.
std::variant<KorviIq, KorviStanza::Error> KorviCallPrivate::handleContentAdd(const KorviJingleIq &iq)
{
    const auto contents = iq.contents();
    // Checked for all contents before the first stream is created, so a conflict leaves the call
    // as it was.
    for (const auto &content : contents) {
        if (findStream(content.name())) {
            return KorviStanza::Error(KorviStanza::Error::Cancel, KorviStanza::Error::Conflict,
                                      u"Media stream '%1' already exists."_s.arg(content.name()));
        }
    }
    const auto reject = [this](const KorviJingleIq::Content &refused, const KorviJingleReason &reason) {
        auto rejection = createIq(KorviJingleIq::ContentReject);
        // A content is written only with its creator and name.
        KorviJingleIq::Content content;
        content.setCreator(refused.creator());
        content.setName(refused.name());
        rejection.addContent(content);
        rejection.setActionReason(reason);
        postRequest(std::move(rejection));
    };
    const auto failed = jingleReason(KorviJingleReason::FailedApplication);
    // Nothing is accepted on the user's behalf: an incoming call that the application has not
    // answered takes no new content.
    if (direction == KorviCall::IncomingDirection && !signalled) {
        for (const auto &content : contents) {
            reject(content, jingleReason(KorviJingleReason::Decline, u"The call has not been accepted."_s));
        }
        return KorviIq();
    }
    const LifeGuard alive(q);
    for (const auto &content : contents) {
        auto *stream = createStream(content.descriptionMedia(), content.creator(), content.name());
        if (!alive) {
            return KorviIq();
        }
        if (!stream) {
            reject(content, failed);
        } else if (applyContent(stream, content)) {
            // Built after applyContent, so the answer names the agreed payload types and the
            // decided DTLS role.
            auto accept = createIq(KorviJingleIq::ContentAccept);
            accept.addContent(localContent(stream));
            postRequest(std::move(accept));
        } else {
            reject(content, failed);
            // Taken out of the list before it is deleted, so that the streaming threads can no
            // longer find it.
            removeStream(stream);
            delete stream;
        }
    }
    return KorviIq();
}

// The peer's answer to the offer. Each of its contents must fit a stream, and each stream must be
// covered by a content; otherwise the call ends. Both failures terminate queued, so that the
// acknowledgement returned here goes out first.
std::variant<KorviIq, KorviStanza::Error>
KorviCallPrivate::handleSessionAccept(const KorviJingleIq &iq)
{
    if (direction == KorviCall::IncomingDirection) {
        return KorviStanza::Error(KorviStanza::Error::Cancel, KorviStanza::Error::BadRequest,
                                  u"'session-accept' for outgoing call"_s);
    }
    // Only a call still waiting for its answer takes one: a late answer cannot revive it.
    if (state != KorviCall::ConnectingState) {
        return unexpectedAction();
    }
    const auto contents = iq.contents();
    for (const auto &content : contents) {
        auto *stream = findStream(content.name());
        if (!stream || !applyContent(stream, content)) {
            error = KorviError {u"Remote formats or transport unsupported"_s, {}};
            terminate(jingleReason(KorviJingleReason::FailedApplication, u"Formats or transport not supported."_s),
                      true);
            return KorviIq();
        }
    }
    // An offered content cannot be dropped by leaving it out: if audio and video were offered and
    // only audio is accepted, the call ends.
    for (auto *stream : std::as_const(streams)) {
        const bool included = std::any_of(contents.cbegin(), contents.cend(), [&](const auto &c) {
            return c.name() == stream->name();
        });
        if (!included) {
            error = KorviError {u"Remote did not include all contents in session-accept."_s, {}};
            terminate(jingleReason(KorviJingleReason::FailedApplication, u"One or more contents are missing in session-accept."_s),
                      true);
            return KorviIq();
        }
    }
    // The connect limit runs from the answer, whether or not it brought candidates.
    startConnectivityChecks();
    // Comes last, because its signals may lead the application to delete the call; no member is
    // used after it.
    setState(KorviCall::ActiveState);
    return KorviIq();
}

// Takes the stream out of the call but leaves deleting it to the caller. The write lock waits
// until a padAdded on a streaming thread has finished with its stream, so the caller may delete it
// afterwards.
void KorviCallPrivate::removeStream(KorviCallStream *stream)
{
    QWriteLocker lifetime(&streamLifetime);
    awaitingAccept.removeAll(stream->name());
    QMutexLocker locker(&mutex);
    streams.removeAll(stream);
}

void KorviCallPrivate::onPeerCertificate(KorviCallStream *stream, bool fingerprintMatches)
{
    // The signal was queued, so the stream may have been removed in the meantime.
    if (!streams.contains(stream)) {
        return;
    }
    if (fingerprintMatches) {
        Q_EMIT q->logMessage(KorviLogger::DebugMessage,
                             u"DTLS handshake returned certificate with expected fingerprint."_s);
        return;
    }
    const auto reason = jingleReason(KorviJingleReason::SecurityError, u"DTLS certificate fingerprint mismatch"_s);
    // Tells whether this side added the content. In an outgoing call those are the streams created
    // by "initiator", in an incoming call the others.
    const bool ownStream = (direction == KorviCall::OutgoingDirection)
        ? stream->creator() == u"initiator"
        : stream->creator() != u"initiator";
    const LifeGuard alive(q);
    // If this side added the stream and the call has another one, only this stream is given up. In
    // any other case the mismatch ends the whole call.
    if (streams.size() >= 2 && ownStream) {
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"DTLS handshake returned unexpected certificate fingerprint."_s);
        if (!alive) {
            return;
        }
        auto iq = createIq(KorviJingleIq::ContentRemove);
        // The content is described while the stream still belongs to the call; it is removed only
        // after the request has been handed over.
        iq.addContent(localContent(stream));
        iq.setActionReason(reason);
        sendRequest(std::move(iq));
        removeStream(stream);
        // Deleted from the event loop. Signals still queued for the stream until then find it
        // missing from the list and do nothing.
        stream->deleteLater();
        return;
    }
    Q_EMIT q->logMessage(
        KorviLogger::WarningMessage,
        u"DTLS handshake returned unexpected certificate fingerprint. Terminating call."_s);
    if (!alive) {
        return;
    }
    error = KorviError {u"DTLS certificate mismatch"_s, {}};
    terminate(reason, false);
}

// A failure in the media path of one stream ends the whole call; an error recorded earlier is kept
// as the cause.
void KorviCallPrivate::onStreamFailed(const QString &text)
{
    if (state == KorviCall::FinishedState) {
        return;
    }
    if (error.description.isEmpty()) {
        error = KorviError {text, {}};
    }
    terminate(jingleReason(KorviJingleReason::FailedApplication, text), false);
}

// GStreamer calls plain functions, so this one only leads back to the object that was given as
// user data to g_signal_connect.
void KorviCallPrivate::onPadAdded(GstElement *, GstPad *pad, KorviCallPrivate *d)
{
    d->padAdded(pad);
}

// The returned caps belong to rtpbin afterwards; null tells it that the payload type is unknown.
GstCaps *KorviCallPrivate::onRequestPtMap(GstElement *, guint session, guint payloadType,
                                          KorviCallPrivate *d)
{
    return d->ptMap(session, payloadType);
}

// Runs on a streaming thread when rtpbin has a new incoming RTP stream. It finds the call's stream
// and the negotiated codec from the pad's name and attaches a decoder.
void KorviCallPrivate::padAdded(GstPad *pad)
{
    gchar *rawName = gst_pad_get_name(pad);
    const auto padName = QString::fromLatin1(rawName);
    // gst_pad_get_name returns a copy that the caller has to free.
    g_free(rawName);
    const auto parts = padName.split(u'_');
    // rtpbin names these pads by session, SSRC and payload type. "recv_rtp_src_1_12345_111" gives
    // six parts, of which session 1 and payload type 111 are used. Pads for sending have other
    // names and are passed over.
    if (parts.size() != 6 || parts[0] != u"recv" || parts[1] != u"rtp" || parts[2] != u"src") {
        return;
    }
    bool sessionOk = false;
    bool typeOk = false;
    const int session = parts[3].toInt(&sessionOk);
    const int payloadNumber = parts[5].toInt(&typeOk);
    if (!sessionOk || !typeOk) {
        return;
    }
    KorviCallStream *stream = nullptr;
    std::optional<CodecDescription> codec;
    QStringList available;
    // The stream found stays alive until its decoder is built: the client's thread may be
    // removing it meanwhile.
    QReadLocker lifetime(&streamLifetime);
    {
        // The mutex covers only the lookup. The read lock above is held to the end of the
        // function, so the stream stays valid while its decoder is built without the mutex.
        QMutexLocker locker(&mutex);
        for (auto *candidate : std::as_const(streams)) {
            if (candidate->id() == session) {
                stream = candidate;
                break;
            }
        }
        if (!stream) {
            return;
        }
        auto *sd = KorviCallStreamPrivate::get(stream);
        const auto &codecs = sd->media == Video ? videoCodecs : audioCodecs;
        // The codec of what was negotiated for this number on this stream: renumbering can leave
        // two rows of the call's table with one number.
        for (const auto &payloadType : std::as_const(sd->payloadTypes)) {
            if (payloadType.id() != payloadNumber) {
                continue;
            }
            for (const auto &row : codecs) {
                if (codecMatches(row, payloadType)) {
                    // Copied, because the rows may be renumbered by another thread once the mutex
                    // is released.
                    codec = row;
                    break;
                }
            }
            break;
        }
        // The lines are collected while the mutex is held and logged after its release, since the
        // table must not be read without it.
        if (!codec && sd->media == Audio) {
            for (const auto &row : codecs) {
                available.append(u"  %1 %2"_s.arg(row.payloadType).arg(row.name));
            }
        }
    }
    // On a streaming thread: the messages go to the client's thread.
    auto *sd = KorviCallStreamPrivate::get(stream);
    if (!codec) {
        if (sd->media == Audio) {
            logOnOwnThread(q, KorviLogger::WarningMessage,
                           u"Error no decoder found for: %1 pt=%2"_s.arg(padName).arg(payloadNumber));
            logOnOwnThread(q, KorviLogger::WarningMessage, u"Available:"_s);
            for (const auto &line : std::as_const(available)) {
                logOnOwnThread(q, KorviLogger::WarningMessage, line);
            }
        }
        return;
    }
    if (sd->media == Video) {
        logOnOwnThread(q, KorviLogger::DebugMessage,
                       u"Receiving video from %1 using %2"_s.arg(padName, codec->name));
    } else {
        logOnOwnThread(q, KorviLogger::DebugMessage,
                       u"Receiving audio from %1 using %2 (%3 channels, %4)"_s.arg(padName, codec->name)
                           .arg(codec->channels)
                           .arg(codec->clockRate));
    }
    // Still under the read lock: removeStream and the destructor wait for this to finish before
    // the stream can be deleted.
    sd->addDecoder(pad, *codec);
}

// Tells rtpbin what a payload number means in a session. It answers from the stream's own list and
// not from the call's codec table, because a number is only valid for the stream on which it was
// negotiated.
GstCaps *KorviCallPrivate::ptMap(unsigned session, unsigned payloadType)
{
    QByteArray media;
    QByteArray encodingName;
    quint32 clockRate = 0;
    {
        QMutexLocker locker(&mutex);
        KorviCallStream *stream = nullptr;
        for (auto *candidate : std::as_const(streams)) {
            if (unsigned(candidate->id()) == session) {
                stream = candidate;
                break;
            }
        }
        if (!stream) {
            return nullptr;
        }
        auto *sd = KorviCallStreamPrivate::get(stream);
        // Media, name and clock rate are copied out, so the caps can be built after the mutex is
        // released.
        media = sd->media.toLatin1();
        for (const auto &entry : std::as_const(sd->payloadTypes)) {
            if (entry.id() == payloadType) {
                // RTP caps carry the encoding name in upper case, so "opus" becomes "OPUS"; a peer
                // may write it in any case.
                encodingName = entry.name().toUpper().toLatin1();
                clockRate = entry.clockrate();
                break;
            }
        }
    }
    if (encodingName.isEmpty()) {
        // Any packet with an unknown payload type gets here, on a streaming thread.
        logOnOwnThread(q, KorviLogger::WarningMessage,
                       u"Remote party %1 transmits wrong %2 payload for call %3"_s.arg(
                           jid, QString::fromLatin1(media), sid));
        return nullptr;
    }
    // For number 111 negotiated as opus at 48000 Hz, the caps state media "audio", clock rate
    // 48000, encoding name "OPUS" and payload 111. The values pass through varargs that are read
    // as int, hence the casts from the unsigned types.
    return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, media.constData(),
                               "clock-rate", G_TYPE_INT, int(clockRate), "encoding-name",
                               G_TYPE_STRING, encodingName.constData(), "payload", G_TYPE_INT,
                               int(payloadType), nullptr);
}

#include "moc_korvicall_p.cpp"
