// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvicallstream.h"

#include "korvicall.h"
#include "korvicall_p.h"
#include "korvicallstream_p.h"
#include "korviice_p.h"
#include "korviicecomponent.h"
#include "korviiceconnection.h"
#include "korviutils.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QSslCertificate>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Carries one media stream of a call between rtpbin and two ICE components, RTP on 1 and RTCP on
// 2. Outgoing media runs from the encoder bin through rtpbin and, with DTLS, the SRTP encoders to
// app sinks, then to the selected pair or a queue; incoming datagrams take the mirrored way to the
// decoder bin. The constructor builds the transport, and addEncoder() and addDecoder() later add
// or replace the codec parts. Streaming threads share state with the object's thread under m_mutex
// (pads, certificates, errors) and m_queueMutex (outgoing packets). Pads reach the application
// through callbacks, with DTLS after both components are verified.
constexpr guint RtcpMinIntervalNs = 100000000;
// The values of GstDtlsConnectionState that the stream acts on.
constexpr quint32 DtlsClosed = 1;
constexpr quint32 DtlsFailed = 2;
constexpr quint32 DtlsConnected = 4;

// Gives the SHA-256 of the first certificate in the text as 32 raw bytes, or an empty array for
// null or text without a certificate. handOverPads() refuses an empty expected digest, so two
// empty values do not count as a match. The caller still owns and frees the string.
QByteArray certificateDigest(const gchar *pem)
{
    if (!pem) {
        return {};
    }
    const auto certificates = QSslCertificate::fromData(QByteArray(pem), QSsl::Pem);
    return certificates.isEmpty() ? QByteArray() : certificates.first().digest(QCryptographicHash::Sha256);
}

// Puts the stream's id into a pad or bin name: "receive_%1" with id 3 gives "receive_3". The
// result is a temporary, so its constData() is valid only within the call it is passed to.
QByteArray numbered(const char *pattern, int id)
{
    return QString::fromLatin1(pattern).arg(id).toLatin1();
}

// Frees the elements of a part that could not be built and that no bin took; nulls them all.
void discardOrphans(std::initializer_list<GstElement **> elements)
{
    for (GstElement **element : elements) {
        // An element with a parent belongs to that bin and is freed with it, so here only the
        // pointer is forgotten.
        if (*element && !GST_OBJECT_PARENT(*element)) {
            // A new element has a floating reference. Sinking it first turns it into an ordinary
            // one, which the unref then releases.
            gst_object_ref_sink(*element);
            gst_object_unref(*element);
        }
        *element = nullptr;
    }
}

// A DTLS record, never dropped: its first byte is 20 to 63 (RFC 7983), RTP's and SRTP's 128 to
// 191.
bool isDtlsRecord(const QByteArray &datagram)
{
    // The cast reads the byte as 0 to 255 whatever the sign of char: a handshake record's 22
    // counts as DTLS, an RTP packet's 0x80 (128) does not.
    return !datagram.isEmpty() && quint8(datagram[0]) >= 20 && quint8(datagram[0]) <= 63;
}

} // namespace

// The private object builds the GStreamer part in its own constructor. Nobody outside can be
// connected to its failed() signal by then, so a failure while building shows in its error()
// afterwards.
KorviCallStream::KorviCallStream(GstElement *pipeline, GstElement *rtpbin, const QString &media,
                                 const QString &creator, const QString &name, int id, bool useDtls,
                                 QObject *parent)
    : KorviLoggable(parent)
    , d(new KorviCallStreamPrivate(this, pipeline, rtpbin, media, creator, name, id, useDtls))
{
}

KorviCallStream::~KorviCallStream()
{
    // The call forgets the stream before its parts go, so that no streaming thread finds it.
    if (auto *call = qobject_cast<KorviCall *>(parent())) {
        // When the call's own destruction has already reached its QObject part, the cast above
        // gives null and this step is skipped.
        KorviCallPrivate::get(call)->removeStream(this);
    }
    // The private object is also a QObject child of this one. Deleting it here takes it out of the
    // child list, so it is not deleted twice, and lets its destructor close the ICE connection
    // while that other child still exists.
    delete d;
}

QString KorviCallStream::creator() const
{
    return d->creator;
}

QString KorviCallStream::media() const
{
    return d->media;
}

QString KorviCallStream::name() const
{
    return d->name;
}

int KorviCallStream::id() const
{
    return d->id;
}

// Counts the packets that enqueueLocked() pushed out of a full queue. Packets that sendQueued()
// discards because ICE is not connected are not included. The lock is needed because streaming
// threads raise the count.
quint64 KorviCallStream::droppedPackets() const
{
    QMutexLocker locker(&d->m_queueMutex);
    return d->m_dropped;
}

// May be called before or after the pad exists. If the pad is ready and allowed, the callback runs
// before this method returns.
void KorviCallStream::setReceivePadCallback(std::function<void(GstPad *)> callback)
{
    {
        QMutexLocker locker(&d->m_mutex);
        d->receivePadCallback = std::move(callback);
        // Forgetting the earlier hand-over gives the current pad to the new callback too;
        // otherwise it would wait for the next decoder.
        d->m_handedReceivePad = nullptr;
    }
    // Called after the block has released m_mutex, since handOverPads() takes the same lock.
    d->handOverPads();
}

// Works as setReceivePadCallback() does, for the pad into which the application pushes its media.
void KorviCallStream::setSendPadCallback(std::function<void(GstPad *)> callback)
{
    {
        QMutexLocker locker(&d->m_mutex);
        d->sendPadCallback = std::move(callback);
        d->m_handedSendPad = nullptr;
    }
    d->handOverPads();
}

// Builds everything that does not depend on the codec, in the order bins, DTLS elements, ICE, app
// elements, receive links, send links. Each early return follows a call of fail(), so a half-built
// stream has a non-empty error(). The destructor copes with such a stream.
KorviCallStreamPrivate::KorviCallStreamPrivate(KorviCallStream *q, GstElement *pipeline,
                                               GstElement *rtpbin, const QString &media,
                                               const QString &creator, const QString &name,
                                               int id, bool useDtls)
    : QObject(q)
    , q(q)
    , ssrc(QRandomGenerator::system()->generate())
    , pipeline(pipeline)
    , rtpbin(rtpbin)
    , media(media)
    , creator(creator)
    , name(name)
    , id(id)
    , useDtls(useDtls)
    , m_components {{this, 1}, {this, 2}}
{
    receiveBin = gst_bin_new(numbered("receive_%1", id).constData());
    sendBin = gst_bin_new(numbered("send_%1", id).constData());
    if (!add(pipeline, receiveBin) || !add(pipeline, sendBin)) {
        discardOrphans({&receiveBin, &sendBin});
        return;
    }
    // Index 0 is RTP and index 1 RTCP in the arrays here. The ghost pads start without a target,
    // as what stands behind them depends on DTLS and is made further down; they let rtpbin link to
    // elements inside the bins.
    GstPad *receiveGhost[2] = {gst_ghost_pad_new_no_target(nullptr, GST_PAD_SRC),
                               gst_ghost_pad_new_no_target(nullptr, GST_PAD_SRC)};
    GstPad *sendGhost[2] = {gst_ghost_pad_new_no_target(nullptr, GST_PAD_SINK),
                            gst_ghost_pad_new_no_target(nullptr, GST_PAD_SINK)};
    for (int i = 0; i < 2; ++i) {
        // The bin takes ownership of the pad; the array keeps a borrowed pointer.
        gst_element_add_pad(receiveBin, receiveGhost[i]);
        gst_element_add_pad(sendBin, sendGhost[i]);
    }

    if (useDtls) {
        // A decoder and an encoder with the same connection-id share one DTLS connection. RTP and
        // RTCP get different ids, so each component makes its own handshake.
        const QByteArray connectionIds[2] = {KorviUtils::generateStanzaUuid().toLatin1(),
                                             KorviUtils::generateStanzaUuid().toLatin1()};
        dtlsSrtpDecoder = makeElement("dtlssrtpdec");
        dtlsSrtcpDecoder = makeElement("dtlssrtpdec");
        dtlsSrtpEncoder = makeElement("dtlssrtpenc");
        dtlsSrtcpEncoder = makeElement("dtlssrtpenc");
        if (!dtlsSrtpDecoder || !dtlsSrtcpDecoder || !dtlsSrtpEncoder || !dtlsSrtcpEncoder) {
            discardOrphans({&dtlsSrtpDecoder, &dtlsSrtcpDecoder, &dtlsSrtpEncoder, &dtlsSrtcpEncoder});
            return;
        }
        GstElement *decoders[2] = {dtlsSrtpDecoder, dtlsSrtcpDecoder};
        GstElement *encoders[2] = {dtlsSrtpEncoder, dtlsSrtcpEncoder};
        for (int i = 0; i < 2; ++i) {
            g_object_set(decoders[i], "async-handling", TRUE, "connection-id",
                         connectionIds[i].constData(), nullptr);
            // Both encoders start as DTLS server; enableDtlsClientMode() changes the role once the
            // peer's setup calls for it.
            g_object_set(encoders[i], "async-handling", TRUE, "connection-id",
                         connectionIds[i].constData(), "is-client", FALSE, nullptr);
        }
        // The element's "pem" holds the private key too: only the digest is kept and logged.
        gchar *pem = getStringProperty(dtlsSrtpDecoder, "pem");
        ownCertificateDigest = certificateDigest(pem);
        g_free(pem);
        Q_EMIT q->logMessage(KorviLogger::DebugMessage,
                             u"DTLS-SRTP own certificate fingerprint: %1"_s.arg(
                                 QString::fromLatin1(ownCertificateDigest.toHex())));
        // Both components are watched: each must prove the announced certificate.
        for (int i = 0; i < 2; ++i) {
            // The handlers get the address of an entry of m_components, which tells them the
            // stream and the component. The entries are members, so the address holds as long as
            // this object.
            g_signal_connect(decoders[i], "notify::peer-pem", G_CALLBACK(onPeerPem),
                             &m_components[i]);
            g_signal_connect(decoders[i], "notify::connection-state",
                             G_CALLBACK(onConnectionState), &m_components[i]);
        }
        if (!add(receiveBin, dtlsSrtpDecoder) || !add(receiveBin, dtlsSrtcpDecoder)
            || !add(sendBin, dtlsSrtpEncoder) || !add(sendBin, dtlsSrtcpEncoder)) {
            discardOrphans({&dtlsSrtpDecoder, &dtlsSrtcpDecoder, &dtlsSrtpEncoder, &dtlsSrtcpEncoder});
            return;
        }
    }

    connection = new KorviIceConnection(q);
    connection->addComponent(1);
    connection->addComponent(2);
    // The components count from 1, the array from 0. These pointers let sendOutgoing() reach the
    // component from a streaming thread without going through the connection object.
    m_ice[0] = KorviIceComponentPrivate::get(connection->component(1));
    m_ice[1] = KorviIceComponentPrivate::get(connection->component(2));

    appRtpSink = makeElement("appsink");
    appRtcpSink = makeElement("appsink");
    appRtpSrc = makeElement("appsrc");
    appRtcpSrc = makeElement("appsrc");
    if (!appRtpSink || !appRtcpSink || !appRtpSrc || !appRtcpSrc) {
        discardOrphans({&appRtpSink, &appRtcpSink, &appRtpSrc, &appRtcpSrc});
        return;
    }
    GstElement *sinks[2] = {appRtpSink, appRtcpSink};
    for (int i = 0; i < 2; ++i) {
        // Not held to the clock: a live source's packets leave as they are made, as from
        // udpsink with sync=false, with no wait and wake-up per packet.
        g_object_set(sinks[i], "emit-signals", TRUE, "async", FALSE, "sync", FALSE, "drop", TRUE,
                     "wait-on-eos", FALSE, nullptr);
        // The handler runs on the sink's streaming thread, not on the thread of this object.
        g_signal_connect(sinks[i], "new-sample", G_CALLBACK(onNewSample), &m_components[i]);
    }
    // Datagrams come at the network's pace. As a live source, appsrc does not make the pipeline
    // wait for a first buffer when it goes to paused.
    g_object_set(appRtpSrc, "is-live", TRUE, nullptr);
    g_object_set(appRtcpSrc, "is-live", TRUE, nullptr);

    // What the encoder made before a pair was selected is lost, and a video decoder starts only
    // at a key frame: without a new one the peer would see nothing until the encoder's next.
    connect(connection->component(1), &KorviIceComponent::connected, q,
            [this] { requestKeyFrame(); });
    connect(connection->component(1), &KorviIceComponent::datagramReceived, q,
            [this](const QByteArray &datagram) { receiveDatagram(datagram, appRtpSrc); });
    connect(connection->component(2), &KorviIceComponent::datagramReceived, q,
            [this](const QByteArray &datagram) { receiveDatagram(datagram, appRtcpSrc); });

    // The chain stops at the first failure. Elements added by then stay with their bins, and
    // discardOrphans() frees the rest.
    if (!add(receiveBin, appRtpSrc) || !add(receiveBin, appRtcpSrc) || !add(sendBin, appRtpSink)
        || !add(sendBin, appRtcpSink)) {
        discardOrphans({&appRtpSink, &appRtcpSink, &appRtpSrc, &appRtcpSrc});
        return;
    }

    // The request makes rtpbin create "send_rtp_src_%1"; the encoder links to it by name.
    GstPad *sendRtpSink = gst_element_request_pad_simple(rtpbin, numbered("send_rtp_sink_%1", id).constData());
    if (!sendRtpSink) {
        fail(u"Could not request send_rtp_sink_%1 from rtpbin"_s.arg(id));
        return;
    }
    // This drops only the local reference. The requested pad stays on rtpbin, where addEncoder()
    // finds it again by name.
    gst_object_unref(sendRtpSink);

    // Receive side: app sources (through the DTLS decoders) to rtpbin.
    GstPad *rtpSource = gst_element_get_static_pad(appRtpSrc, "src");
    GstPad *rtcpSource = gst_element_get_static_pad(appRtcpSrc, "src");
    if (useDtls) {
        // With DTLS the app sources feed the decoders, and the two source variables then move on
        // to the decoders' outputs. The code after this block thus links the same variables with
        // or without DTLS.
        GstPad *rtpDecoderSink = gst_element_get_static_pad(dtlsSrtpDecoder, "sink");
        GstPad *rtcpDecoderSink = gst_element_get_static_pad(dtlsSrtcpDecoder, "sink");
        const bool linked = link(rtpSource, rtpDecoderSink) && link(rtcpSource, rtcpDecoderSink);
        gst_object_unref(rtpDecoderSink);
        gst_object_unref(rtcpDecoderSink);
        gst_object_unref(rtpSource);
        gst_object_unref(rtcpSource);
        rtpSource = gst_element_get_static_pad(dtlsSrtpDecoder, "rtp_src");
        rtcpSource = gst_element_get_static_pad(dtlsSrtcpDecoder, "rtcp_src");
        // Checked only after the variables were replaced, so that the old pads are released on
        // both paths and just the new ones remain to be released here.
        if (!linked) {
            gst_object_unref(rtpSource);
            gst_object_unref(rtcpSource);
            return;
        }
    }
    GstPad *recvRtpSink = gst_element_request_pad_simple(rtpbin, numbered("recv_rtp_sink_%1", id).constData());
    GstPad *recvRtcpSink = gst_element_request_pad_simple(rtpbin, numbered("recv_rtcp_sink_%1", id).constData());
    // The chain stops at a missing request pad before link() sees it, which leaves the more exact
    // message below as the first error. A failing link or target reports itself.
    bool ok = recvRtpSink && recvRtcpSink && link(receiveGhost[0], recvRtpSink)
        && link(receiveGhost[1], recvRtcpSink) && setTarget(receiveGhost[0], rtpSource)
        && setTarget(receiveGhost[1], rtcpSource);
    if (!recvRtpSink || !recvRtcpSink) {
        fail(u"Could not request the receive pads of session %1 from rtpbin"_s.arg(id));
    }
    // The references are released on success and failure alike; pads that were linked stay with
    // their elements.
    for (GstPad *pad : {recvRtpSink, recvRtcpSink, rtpSource, rtcpSource}) {
        if (pad) {
            gst_object_unref(pad);
        }
    }
    if (!ok) {
        return;
    }

    // Send side: rtpbin (through the DTLS encoders) to the app sinks.
    GstPad *rtpSink = gst_element_get_static_pad(appRtpSink, "sink");
    GstPad *rtcpSink = gst_element_get_static_pad(appRtcpSink, "sink");
    if (useDtls) {
        GstPad *rtpEncoderSource = gst_element_get_static_pad(dtlsSrtpEncoder, "src");
        GstPad *rtcpEncoderSource = gst_element_get_static_pad(dtlsSrtcpEncoder, "src");
        const bool linked = link(rtpEncoderSource, rtpSink) && link(rtcpEncoderSource, rtcpSink);
        gst_object_unref(rtpEncoderSource);
        gst_object_unref(rtcpEncoderSource);
        gst_object_unref(rtpSink);
        gst_object_unref(rtcpSink);
        // The sinks of the encoder are request pads, unlike its source. From here the variables
        // stand for the encoder's input instead of the app sink's.
        rtpSink = gst_element_request_pad_simple(dtlsSrtpEncoder, numbered("rtp_sink_%1", id).constData());
        rtcpSink = gst_element_request_pad_simple(dtlsSrtcpEncoder, numbered("rtcp_sink_%1", id).constData());
        if (!linked || !rtpSink || !rtcpSink) {
            // A failed link() has already reported its own error, so only a missing request pad is
            // reported here.
            if (linked) {
                fail(u"Could not request the DTLS-SRTP encoder pads"_s);
            }
            for (GstPad *pad : {rtpSink, rtcpSink}) {
                if (pad) {
                    gst_object_unref(pad);
                }
            }
            return;
        }
    }
    ok = setTarget(sendGhost[0], rtpSink) && setTarget(sendGhost[1], rtcpSink);
    gst_object_unref(rtpSink);
    gst_object_unref(rtcpSink);
    if (!ok) {
        return;
    }

    // The session object belongs to rtpbin, and the signal returns a new reference to it, released
    // below. The property lowers the least time between RTCP reports to 100 ms (100000000 ns), so
    // feedback need not wait for a longer interval.
    GObject *session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-session", guint(id), &session);
    if (session) {
        // The value passes through variable arguments, where no conversion takes place: it must
        // have the property's 64-bit width, hence the cast.
        g_object_set(session, "rtcp-min-interval", guint64(RtcpMinIntervalNs), nullptr);
        g_object_unref(session);
    }

    // Both bins take over the pipeline's state before rtpbin's send pads are linked below, so
    // rtpbin does not push into a bin that is still stopped.
    gst_element_sync_state_with_parent(receiveBin);
    gst_element_sync_state_with_parent(sendBin);

    // The RTP source pad exists already, made by the earlier request for send_rtp_sink, so it is
    // just looked up. The RTCP one has to be requested.
    GstPad *sendRtpSource = gst_element_get_static_pad(rtpbin, numbered("send_rtp_src_%1", id).constData());
    GstPad *sendRtcpSource = gst_element_request_pad_simple(rtpbin, numbered("send_rtcp_src_%1", id).constData());
    if (!sendRtpSource || !sendRtcpSource) {
        fail(u"Could not get the send pads of session %1 from rtpbin"_s.arg(id));
    } else {
        // The result is dropped because link() reports its own failure; the && merely skips the
        // RTCP link when the RTP link failed.
        link(sendRtpSource, sendGhost[0]) && link(sendRtcpSource, sendGhost[1]);
    }
    for (GstPad *pad : {sendRtpSource, sendRtcpSource}) {
        if (pad) {
            gst_object_unref(pad);
        }
    }
}

KorviCallStreamPrivate::~KorviCallStreamPrivate()
{
    {
        // Stopping closes the DTLS connections: that is no failure to report.
        QMutexLocker locker(&m_mutex);
        // connectionStateChanged() tests this flag and returns before it logs or emits anything.
        m_dtlsEnded = true;
    }
    if (connection) {
        connection->close();
    }
    // Streaming stops before the bins leave the pipeline, so no handler runs on a stream that
    // is going away.
    for (GstElement *bin : {encoderBin, decoderBin, sendBin, receiveBin}) {
        if (bin) {
            // Going to NULL stops the bin's streaming threads, whose handlers hold pointers into
            // m_components. It has to happen while this object's members still exist.
            gst_element_set_state(bin, GST_STATE_NULL);
            if (GST_OBJECT_PARENT(bin) == GST_OBJECT(pipeline)) {
                // Removing the bin drops the pipeline's reference, which frees the bin with its
                // elements and pads.
                gst_bin_remove(GST_BIN(pipeline), bin);
            }
        }
    }
}

// Returns a floating element that a bin must take or discardOrphans() must free. Null means the
// failure has been reported already.
GstElement *KorviCallStreamPrivate::makeElement(const char *factory, const char *elementName)
{
    GstElement *element = gst_element_factory_make(factory, elementName);
    if (!element) {
        fail(u"Could not create the GStreamer element %1"_s.arg(QString::fromLatin1(factory)));
    }
    return element;
}

// On success the bin owns the element. On failure the caller keeps it and has to dispose of it, as
// the calls of discardOrphans() do.
bool KorviCallStreamPrivate::add(GstElement *bin, GstElement *element)
{
    if (!element) {
        fail(u"Could not create a GStreamer bin"_s);
        return false;
    }
    if (!gst_bin_add(GST_BIN(bin), element)) {
        fail(u"Could not add %1 to its bin"_s.arg(QString::fromUtf8(GST_OBJECT_NAME(element))));
        return false;
    }
    return true;
}

// Accepts null pads and reports them as an error, so callers can pass on the result of a lookup
// unchecked. It takes no reference to either pad.
bool KorviCallStreamPrivate::link(GstPad *source, GstPad *sink)
{
    QString error;
    if (!source || !sink) {
        fail(u"gst pad link error: a pad is missing"_s);
        return false;
    }
    if (!linkPads(source, sink, &error)) {
        fail(error);
        return false;
    }
    return true;
}

bool KorviCallStreamPrivate::setTarget(GstPad *ghost, GstPad *target)
{
    if (!target || !gst_ghost_pad_set_target(GST_GHOST_PAD(ghost), target)) {
        fail(u"Could not set the target of a ghost pad of stream %1"_s.arg(id));
        return false;
    }
    return true;
}

// Records the first error of the stream, then logs and signals it. Later errors are dropped, as
// they are often consequences of the first. The lock is released before the signal, so a directly
// connected slot can call error().
void KorviCallStreamPrivate::fail(const QString &error)
{
    {
        QMutexLocker locker(&m_mutex);
        if (!m_error.isEmpty()) {
            return;
        }
        m_error = error;
    }
    logOnOwnThread(q, KorviLogger::WarningMessage, error);
    Q_EMIT failed(error);
}

QString KorviCallStreamPrivate::error() const
{
    QMutexLocker locker(&m_mutex);
    return m_error;
}

// The digest must be raw SHA-256 bytes, as certificateDigest() makes them, not hex text. It may
// come before or after the handshake: if it was the last condition missing, the call at the end
// hands the pads over.
void KorviCallStreamPrivate::setExpectedPeerCertificateDigest(const QByteArray &digest)
{
    {
        QMutexLocker locker(&m_mutex);
        expectedPeerCertificateDigest = digest;
    }
    handOverPads();
}

QByteArray KorviCallStreamPrivate::expectedDigest() const
{
    QMutexLocker locker(&m_mutex);
    return expectedPeerCertificateDigest;
}

// Called after each event that may fulfil a condition: a callback set, a pad built, a digest
// announced, a peer certificate seen, the handshakes completed. Whichever comes last delivers the
// pads, so the events may come in any order and on different threads. Without DTLS the check
// passes from the start.
void KorviCallStreamPrivate::handOverPads()
{
    std::function<void(GstPad *)> sendCallback;
    std::function<void(GstPad *)> receiveCallback;
    GstPad *send = nullptr;
    GstPad *receive = nullptr;
    {
        QMutexLocker locker(&m_mutex);
        // With DTLS, both components' handshakes are done and both peers proved the announced
        // certificate: nothing reaches the application from or for an unverified peer.
        const bool allowed = !useDtls
            || (dtlsHandshakeCompleted && !expectedPeerCertificateDigest.isEmpty()
                && peerCertificateDigest[0] == expectedPeerCertificateDigest
                && peerCertificateDigest[1] == expectedPeerCertificateDigest);
        if (!allowed) {
            return;
        }
        // The pad is marked as handed over under the lock, so two threads arriving together cannot
        // deliver it twice. A rebuilt encoder or a new callback resets the mark.
        if (sendPadCallback && sendPad && m_handedSendPad != sendPad) {
            m_handedSendPad = sendPad;
            sendCallback = sendPadCallback;
            send = sendPad;
        }
        if (receivePadCallback && receivePad && m_handedReceivePad != receivePad) {
            m_handedReceivePad = receivePad;
            receiveCallback = receivePadCallback;
            receive = receivePad;
        }
    }
    // The callbacks run on copies and without the lock, so they may call back into the stream, for
    // example to set another callback, without a deadlock.
    if (sendCallback) {
        sendCallback(send);
    }
    if (receiveCallback) {
        receiveCallback(receive);
    }
}

// Builds queue, encoder and payloader in a bin of their own and links it to rtpbin, replacing an
// earlier encoder. The application's media enters through the bin's ghost pad, handed over at the
// very end.
void KorviCallStreamPrivate::addEncoder(const CodecDescription &codec)
{
    Q_EMIT q->logMessage(KorviLogger::DebugMessage,
                         u"Adding encoder for %1 (channels=%2, clockrate=%3)"_s.arg(codec.name)
                             .arg(codec.channels)
                             .arg(codec.clockRate));
    // A new encoder goes on with the sequence numbers and time stamps of the old one: SRTP's
    // replay protection would drop a stream whose numbers start again lower.
    std::optional<std::pair<guint, guint>> continued;
    if (encoderBin) {
        // The pad goes with the bin: nothing may hand it over again, even when no new bin can
        // be built.
        {
            QMutexLocker locker(&m_mutex);
            sendPad = nullptr;
            m_handedSendPad = nullptr;
        }
        // Read once the bin has stopped: a packet the old payloader sends after the reading
        // would share its number with the new one's first, and SRTP refuses to protect a
        // number twice, which stops the stream.
        gst_element_set_state(encoderBin, GST_STATE_NULL);
        // There is no payloader if the earlier build failed before it joined the bin; the new one
        // then starts with numbers of its own.
        if (m_payloader) {
            guint seqnum = 0;
            guint timestamp = 0;
            g_object_get(m_payloader, "seqnum", &seqnum, "timestamp", &timestamp, nullptr);
            // RTP sequence numbers have 16 bits: after 1000 comes 1001, and after 65535 the mask
            // gives 0. The time stamp uses all 32 bits and wraps by itself.
            continued = {(seqnum + 1) & 0xFFFF, timestamp + 1};
        }
        // Removal also unlinks the old payloader from rtpbin, which frees send_rtp_sink for the
        // new one.
        gst_bin_remove(GST_BIN(pipeline), encoderBin);
        encoderBin = nullptr;
        m_payloader = nullptr;
    }
    GstElement *bin = gst_bin_new(numbered("encoder_%1", id).constData());
    if (!add(pipeline, bin)) {
        return;
    }
    // Stored at once, so that a bin left incomplete by a failure below is still removed by the
    // next addEncoder() or by the destructor.
    encoderBin = bin;
    GstPad *pad = gst_ghost_pad_new_no_target(nullptr, GST_PAD_SINK);
    gst_element_add_pad(bin, pad);

    GstElement *queue = makeElement("queue");
    GstElement *payloader = makeElement(codec.payloader.data());
    GstElement *encoder = makeElement(codec.encoder.data());
    if (!queue || !payloader || !encoder) {
        discardOrphans({&queue, &payloader, &encoder});
        return;
    }
    // The SSRC is chosen once per stream, so a replaced encoder stays the same RTP source for the
    // peer. That is why its numbers have to continue.
    g_object_set(payloader, "pt", guint(codec.payloadType), "ssrc", guint(ssrc), nullptr);
    if (continued) {
        g_object_set(payloader, "seqnum-offset", gint(continued->first), "timestamp-offset",
                     continued->second, nullptr);
    }
    m_payloader = payloader;
    for (const auto &property : codec.encoderProperties) {
        // A property that cannot be set costs tuning, not the call: it is logged and building goes
        // on.
        if (!setIntegerProperty(encoder, property.name.data(), property.value)) {
            Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                                 u"Could not set %1 of %2"_s.arg(property.name, codec.encoder));
        }
    }
    if (!add(bin, queue) || !add(bin, encoder) || !add(bin, payloader)) {
        // discardOrphans() may free the payloader, so the member must not keep pointing to it;
        // requestKeyFrame() and the next addEncoder() would use it.
        m_payloader = nullptr;
        discardOrphans({&queue, &payloader, &encoder});
        return;
    }
    // The payloader sits inside the bin and rtpbin outside. Linking by element and pad name makes
    // GStreamer add the ghost pad needed to cross the bin's edge.
    if (!gst_element_link_pads(payloader, "src", rtpbin, numbered("send_rtp_sink_%1", id).constData())
        || !gst_element_link_many(queue, encoder, payloader, nullptr)) {
        fail(u"Could not link the encoder of %1"_s.arg(codec.name));
        return;
    }
    GstPad *queueSink = gst_element_get_static_pad(queue, "sink");
    const bool targeted = setTarget(pad, queueSink);
    gst_object_unref(queueSink);
    if (!targeted) {
        return;
    }
    // The bin plays before its pad is handed over: media pushed into a bin that is not yet
    // playing is refused as flushing, and a source stops for good on that.
    gst_element_sync_state_with_parent(bin);
    {
        QMutexLocker locker(&m_mutex);
        sendPad = pad;
    }
    handOverPads();
}

// Mirrors addEncoder() for a source pad of incoming RTP: depayloader, decoder and queue go into a
// bin whose ghost source is given to the application. The incoming pad stays the caller's; no
// reference to it is released here.
void KorviCallStreamPrivate::addDecoder(GstPad *pad, const CodecDescription &codec)
{
    if (decoderBin) {
        {
            QMutexLocker locker(&m_mutex);
            // Cleared before the old bin goes, so that handOverPads() on another thread cannot
            // deliver a pad about to be freed.
            receivePad = nullptr;
            m_handedReceivePad = nullptr;
        }
        gst_element_set_state(decoderBin, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(pipeline), decoderBin);
        decoderBin = nullptr;
    }
    GstElement *bin = gst_bin_new(numbered("decoder_%1", id).constData());
    if (!add(pipeline, bin)) {
        return;
    }
    decoderBin = bin;
    GstPad *source = gst_ghost_pad_new_no_target(nullptr, GST_PAD_SRC);
    GstPad *sink = gst_ghost_pad_new_no_target(nullptr, GST_PAD_SINK);
    gst_element_add_pad(bin, source);
    gst_element_add_pad(bin, sink);

    GstElement *depayloader = makeElement(codec.depayloader.data());
    GstElement *decoder = makeElement(codec.decoder.data());
    GstElement *queue = makeElement("queue");
    if (!depayloader || !decoder || !queue || !add(bin, depayloader) || !add(bin, decoder)
        || !add(bin, queue)) {
        discardOrphans({&depayloader, &decoder, &queue});
        return;
    }
    GstPad *depayloaderSink = gst_element_get_static_pad(depayloader, "sink");
    GstPad *queueSource = gst_element_get_static_pad(queue, "src");
    const bool targeted = setTarget(sink, depayloaderSink) && setTarget(source, queueSource);
    gst_object_unref(depayloaderSink);
    gst_object_unref(queueSource);
    if (!targeted || !link(pad, sink)) {
        return;
    }
    // H.264 and H.265 go to the decoder as a byte stream: the parameter sets stay in band, and
    // the decoder starts at any key frame that brings them, also when an earlier set was lost.
    const QByteArray byteStream = codec.name == u"H264" ? "video/x-h264"
        : codec.name == u"H265"                        ? "video/x-h265"
                                                        : QByteArray();
    // Null caps link without a filter, as for codecs other than these two. The link takes its own
    // reference to the caps, so the local one is released below in both outcomes.
    GstCaps *caps = byteStream.isEmpty()
        ? nullptr
        : gst_caps_new_simple(byteStream.constData(), "stream-format", G_TYPE_STRING, "byte-stream",
                              nullptr);
    const bool linked = gst_element_link_filtered(depayloader, decoder, caps)
        && gst_element_link(decoder, queue);
    if (caps) {
        gst_caps_unref(caps);
    }
    if (!linked) {
        fail(u"Could not link the decoder of %1"_s.arg(codec.name));
        return;
    }
    gst_element_sync_state_with_parent(bin);
    {
        QMutexLocker locker(&m_mutex);
        receivePad = source;
    }
    handOverPads();
}

// The passive side waits for the handshake, so this side must start it when the peer is passive,
// and it chooses to when the peer leaves the choice open with actpass. For an active peer, or
// before its setup is known, it stays the server.
bool KorviCallStreamPrivate::isDtlsClient() const
{
    return dtlsPeerSetup && (*dtlsPeerSetup == Actpass || *dtlsPeerSetup == Passive);
}

// Makes both encoders start the handshake. This has to come before the handshake: stepping down to
// READY can close the connection, which connectionStateChanged() ignores only for a component that
// has not connected yet.
void KorviCallStreamPrivate::enableDtlsClientMode()
{
    for (GstElement *encoder : {dtlsSrtpEncoder, dtlsSrtcpEncoder}) {
        if (encoder) {
            // The role is set while the encoder is stopped, and it takes effect as the encoder
            // starts again.
            gst_element_set_state(encoder, GST_STATE_READY);
            g_object_set(encoder, "is-client", TRUE, nullptr);
            gst_element_set_state(encoder, GST_STATE_PLAYING);
        }
    }
}

// Returns OK also when the packet was dropped, because an error would stop the flow of the whole
// branch over one packet.
GstFlowReturn KorviCallStreamPrivate::onNewSample(GstElement *sink, gpointer data)
{
    const auto *component = static_cast<DtlsComponent *>(data);
    component->stream->sendSample(sink, component->index);
    return GST_FLOW_OK;
}

// Runs on the streaming thread of the given sink and passes the packet on as one datagram. The
// sample may be null, for instance when the sink is stopping.
void KorviCallStreamPrivate::sendSample(GstElement *sink, int component)
{
    GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    GstBuffer *buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        if (sample) {
            gst_sample_unref(sample);
        }
        // At most one message a second: a broken buffer source would flood the log.
        const auto now = QDateTime::currentMSecsSinceEpoch();
        if (now - m_lastDropLog >= 1000) {
            m_lastDropLog = now;
            logOnOwnThread(q, KorviLogger::DebugMessage,
                           u"Dropping an outgoing packet that could not be read"_s);
        }
        return;
    }
    // The bytes are valid only while the buffer is mapped. sendOutgoing() either sends them before
    // it returns or copies them into the queue, so unmapping afterwards is right.
    sendOutgoing(component, reinterpret_cast<const char *>(map.data), qsizetype(map.size));
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
}

void KorviCallStreamPrivate::sendOutgoing(int component, const char *data, qsizetype size)
{
    bool post = false;
    {
        QMutexLocker locker(&m_queueMutex);
        // Straight to the socket, from this thread, once ICE has selected a pair: no wake-up of
        // the client's thread and no copy per packet. The lock keeps the order with what waits.
        auto *ice = component == 1 || component == 2 ? m_ice[component - 1] : nullptr;
        // The queue can be empty while sendQueued() is still sending what it took out.
        // m_sendingQueued covers that gap; without it a new packet would overtake older ones.
        if (m_outgoing.empty() && !m_sendingQueued && ice && ice->sendOnSelectedPair(data, size)) {
            return;
        }
        post = enqueueLocked(component, QByteArray(data, size));
    }
    // Posted after the lock is released. Only the packet that found the queue empty posts, so a
    // burst of 50 packets wakes the other thread once if no pass runs in between.
    if (post) {
        QMetaObject::invokeMethod(this, [this] { sendQueued(); }, Qt::QueuedConnection);
    }
}

// Takes a datagram without trying the direct way, so it leaves in order with the packets already
// waiting.
void KorviCallStreamPrivate::queueOutgoing(int component, QByteArray datagram)
{
    bool post = false;
    {
        QMutexLocker locker(&m_queueMutex);
        post = enqueueLocked(component, std::move(datagram));
    }
    if (post) {
        QMetaObject::invokeMethod(this, [this] { sendQueued(); }, Qt::QueuedConnection);
    }
}

// The caller must hold m_queueMutex and, on true, must post sendQueued(). A queue that was not
// empty has such a pass on its way already; ignoring a true would leave its packets waiting for
// good.
bool KorviCallStreamPrivate::enqueueLocked(int component, QByteArray datagram)
{
    // One pass of the client's thread takes everything queued until then.
    const bool post = m_outgoing.empty();
    // Determined before the datagram is moved into the queue, as its bytes are gone from here
    // afterwards.
    const bool dtls = isDtlsRecord(datagram);
    m_outgoing.push_back({component, std::move(datagram), dtls});
    // One packet above the limit evicts the oldest media packet, which may be the new one if all
    // others are DTLS records. If only DTLS records wait, nothing is evicted and the queue grows
    // past the limit.
    if (m_outgoing.size() > MaxQueuedPackets) {
        // Old media is worth less than new; a lost DTLS record would stall the handshake.
        const auto oldest = std::find_if(m_outgoing.begin(), m_outgoing.end(),
                                         [](const OutgoingPacket &packet) { return !packet.dtls; });
        if (oldest != m_outgoing.end()) {
            m_outgoing.erase(oldest);
            ++m_dropped;
        }
    }
    return post;
}

void KorviCallStreamPrivate::requestKeyFrame()
{
    // Audio has no key frames to ask for, and without a payloader there is no encoder that could
    // answer.
    if (media != u"video" || !m_payloader) {
        return;
    }
    GstPad *pad = gst_element_get_static_pad(m_payloader, "src");
    if (!pad) {
        return;
    }
    // The upstream force-key-unit event: the payloader sends its parameter sets again with the
    // key frame, and passes the event on to the encoder.
    GstStructure *request = gst_structure_new("GstForceKeyUnit", "running-time", GST_TYPE_CLOCK_TIME,
                                              GST_CLOCK_TIME_NONE, "all-headers", G_TYPE_BOOLEAN,
                                              TRUE, "count", G_TYPE_UINT, 0U, nullptr);
    // Sent to the payloader's source pad, an upstream event travels back through the payloader to
    // the encoder. The event takes over the structure and the call takes over the event, so only
    // the pad is released here.
    gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, request));
    gst_object_unref(pad);
}

// Runs on this object's thread, posted by sendOutgoing() or queueOutgoing(), and sends everything
// queued so far in order.
void KorviCallStreamPrivate::sendQueued()
{
    std::deque<OutgoingPacket> packets;
    quint64 dropped = 0;
    {
        QMutexLocker locker(&m_queueMutex);
        // The swap empties the queue in one step, so streaming threads wait for the lock only
        // briefly and not while datagrams are sent.
        packets.swap(m_outgoing);
        dropped = m_dropped;
        m_sendingQueued = true;
    }
    if (dropped != m_droppedReported) {
        // At most one message a second.
        const auto now = QDateTime::currentMSecsSinceEpoch();
        if (now - m_lastQueueLog >= 1000) {
            m_lastQueueLog = now;
            Q_EMIT q->logMessage(KorviLogger::DebugMessage,
                                 u"Dropped %1 outgoing packets of the %2 stream: sending fell behind"_s
                                     .arg(dropped - m_droppedReported)
                                     .arg(media));
            // Updated only when a message was written. Drops kept back by the limit stay in the
            // difference: if 3 were reported and 5 more follow within the second, the next message
            // counts those 5 and whatever came since.
            m_droppedReported = dropped;
        }
    }
    // The ICE component belongs to this thread and takes no lock. Before ICE connected only
    // the DTLS handshake goes there: the component keeps it for its pair. Other packets then,
    // and those the socket does not take, are lost.
    for (const auto &packet : packets) {
        auto *ice = connection ? connection->component(packet.component) : nullptr;
        if (ice && (ice->isConnected() || packet.dtls)) {
            ice->sendDatagram(packet.datagram);
        }
    }
    // Cleared only after the last packet went out, which reopens the direct way. Packets queued in
    // the meantime found an empty queue and so posted a pass of their own.
    QMutexLocker locker(&m_queueMutex);
    m_sendingQueued = false;
}

// Copies the datagram into a buffer of its own, since the caller's bytes need not outlive the
// call. If none can be allocated the datagram is lost, as on a lossy network.
void KorviCallStreamPrivate::receiveDatagram(const QByteArray &datagram, GstElement *source)
{
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, gsize(datagram.size()), nullptr);
    if (!buffer) {
        return;
    }
    gst_buffer_fill(buffer, 0, datagram.constData(), gsize(datagram.size()));
    // The push takes over the buffer whatever it returns, so there is no unref here.
    gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
}

void KorviCallStreamPrivate::onPeerPem(GObject *, GParamSpec *, gpointer data)
{
    const auto *component = static_cast<DtlsComponent *>(data);
    component->stream->peerPemChanged(component->index - 1);
}

// Stores the digest of the certificate that the peer showed on one component, 0 for RTP and 1 for
// RTCP, and checks again whether the pads may go out.
void KorviCallStreamPrivate::peerPemChanged(int index)
{
    gchar *pem = getStringProperty(index == 0 ? dtlsSrtpDecoder : dtlsSrtcpDecoder, "peer-pem");
    const auto digest = certificateDigest(pem);
    g_free(pem);
    bool matches = false;
    {
        QMutexLocker locker(&m_mutex);
        // A notification without a new certificate ends here, including a first one that brings
        // none, as the stored digest starts empty.
        if (digest == peerCertificateDigest[index]) {
            return;
        }
        peerCertificateDigest[index] = digest;
        // False can also mean that no digest is expected yet. handOverPads() compares again by
        // itself when setExpectedPeerCertificateDigest() brings one.
        matches = !expectedPeerCertificateDigest.isEmpty()
            && digest == expectedPeerCertificateDigest;
    }
    logOnOwnThread(q, KorviLogger::DebugMessage,
                   u"DTLS-SRTP remote peer fingerprint received: %1"_s.arg(
                       QString::fromLatin1(digest.toHex())));
    handOverPads();
    Q_EMIT peerCertificateReceived(matches);
}

void KorviCallStreamPrivate::onConnectionState(GObject *, GParamSpec *, gpointer data)
{
    const auto *component = static_cast<DtlsComponent *>(data);
    component->stream->connectionStateChanged(component->index - 1);
}

// Follows one component's DTLS connection. The first failure or late close ends the media path,
// and the second completed handshake of the two opens it; other states are ignored.
void KorviCallStreamPrivate::connectionStateChanged(int index)
{
    const auto state
        = getUIntProperty(index == 0 ? dtlsSrtpDecoder : dtlsSrtcpDecoder, "connection-state");
    if (state == DtlsFailed || state == DtlsClosed) {
        // The call stopping its pipeline closes the connections too.
        if (GST_STATE_TARGET(pipeline) < GST_STATE_PAUSED) {
            // A pipeline whose target state is below paused is being shut down, so the close is
            // expected and not reported.
            return;
        }
        {
            QMutexLocker locker(&m_mutex);
            // A connection is closed on the way to its first handshake when the role changes;
            // only a failure, or a close after the handshake, ends the media path.
            if (state == DtlsClosed && !m_connected[index]) {
                return;
            }
            // Both components usually go down together; the flag makes the stream report the end
            // once, for whichever comes first.
            if (m_dtlsEnded) {
                return;
            }
            m_dtlsEnded = true;
        }
        const bool failure = state == DtlsFailed;
        logOnOwnThread(q, KorviLogger::WarningMessage,
                       failure ? u"DTLS-SRTP handshake failed (%1)."_s.arg(media)
                               : u"DTLS-SRTP connection closed by the peer (%1)."_s.arg(media));
        Q_EMIT dtlsEnded(failure);
        return;
    }
    if (state != DtlsConnected) {
        return;
    }
    {
        QMutexLocker locker(&m_mutex);
        // A repeated notification of the connected state must not log or hand over again.
        if (m_connected[index]) {
            return;
        }
        m_connected[index] = true;
        // One finished handshake is not enough: with RTP connected and RTCP still under way the
        // method stops here, and the later of the two goes on.
        if (!m_connected[0] || !m_connected[1] || dtlsHandshakeCompleted) {
            return;
        }
        dtlsHandshakeCompleted = true;
    }
    logOnOwnThread(q, KorviLogger::InformationMessage,
                   u"DTLS-SRTP handshake completed (%1)."_s.arg(media));
    // The handshake may have been the last condition missing; if a certificate or digest is still
    // outstanding, this call does nothing and a later one delivers the pads.
    handOverPads();
}

#include "moc_korvicallstream_p.cpp"
