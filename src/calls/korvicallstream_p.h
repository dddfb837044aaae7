// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvicallstream.h"
#include "korvigstreamer_p.h"
#include "korvijinglepayloadtype.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>

#include <atomic>
#include <deque>
#include <optional>

#include <gst/gst.h>

class KorviIceComponentPrivate;
class KorviIceConnection;

class KORVICORE_EXPORT KorviCallStreamPrivate : public QObject
{
    Q_OBJECT

public:
    enum DtlsSetup {
        Actpass,
        Active,
        Passive,
    };

    // At most this many outgoing packets wait for the client's thread; beyond it the oldest
    // media packet is dropped (DTLS records never are).
    static constexpr int MaxQueuedPackets = 256;

    KorviCallStreamPrivate(KorviCallStream *q, GstElement *pipeline, GstElement *rtpbin,
                           const QString &media, const QString &creator, const QString &name,
                           int id, bool useDtls);
    ~KorviCallStreamPrivate() override;

    static KorviCallStreamPrivate *get(KorviCallStream *stream) { return stream->d; }

    // Replaces the encoder bin (client's thread).
    void addEncoder(const Korvi::Private::CodecDescription &codec);
    // Replaces the decoder bin for an rtpbin pad of this session (any thread).
    void addDecoder(GstPad *pad, const Korvi::Private::CodecDescription &codec);
    bool isDtlsClient() const;
    void enableDtlsClientMode();
    // Asks the video encoder for a key frame with its parameter sets, sent with the next
    // picture; nothing for audio.
    void requestKeyFrame();
    // The error that stopped the stream from being built, or empty.
    QString error() const;
    // Queues a packet of component 1 or 2 for the client's thread, which sends it (any thread).
    void queueOutgoing(int component, QByteArray datagram);
    // Sends a packet of component 1 or 2 at once over the selected pair of its ICE component
    // when nothing waits before it and that pair can be written from any thread; else queues
    // it as queueOutgoing() does (any thread).
    void sendOutgoing(int component, const char *data, qsizetype size);
    // The digest the peer announced (client's thread); pads withheld for it may go out now.
    void setExpectedPeerCertificateDigest(const QByteArray &digest);
    QByteArray expectedDigest() const;

    KorviCallStream *q;
    quint32 ssrc;
    GstElement *pipeline;
    GstElement *rtpbin;
    GstPad *sendPad = nullptr;
    GstPad *receivePad = nullptr;
    GstElement *encoderBin = nullptr;
    GstElement *decoderBin = nullptr;
    GstElement *receiveBin = nullptr;
    GstElement *sendBin = nullptr;
    GstElement *appRtpSrc = nullptr;
    GstElement *appRtcpSrc = nullptr;
    GstElement *appRtpSink = nullptr;
    GstElement *appRtcpSink = nullptr;
    GstElement *dtlsSrtpEncoder = nullptr;
    GstElement *dtlsSrtcpEncoder = nullptr;
    GstElement *dtlsSrtpDecoder = nullptr;
    GstElement *dtlsSrtcpDecoder = nullptr;
    std::function<void(GstPad *)> sendPadCallback;
    std::function<void(GstPad *)> receivePadCallback;
    KorviIceConnection *connection = nullptr;
    QString media;
    QString creator;
    QString name;
    int id;
    bool useDtls;
    std::optional<DtlsSetup> dtlsPeerSetup;
    QByteArray ownCertificateDigest;
    // Of component 1 (RTP) and component 2 (RTCP).
    QByteArray peerCertificateDigest[2];
    QByteArray expectedPeerCertificateDigest;
    std::atomic_bool dtlsHandshakeCompleted = false;
    QList<KorviJinglePayloadType> payloadTypes;

    struct OutgoingPacket
    {
        int component;
        QByteArray datagram;
        bool dtls;
    };
    // The packets on their way to the client's thread, oldest first; bounded by
    // MaxQueuedPackets (see queueOutgoing()).
    mutable QMutex m_queueMutex;
    std::deque<OutgoingPacket> m_outgoing;
    quint64 m_dropped = 0;
    // The client's thread is sending what it took from m_outgoing: nothing may overtake it.
    bool m_sendingQueued = false;

Q_SIGNALS:
    // A DTLS peer presented a certificate new on its component; emitted on a GStreamer thread.
    void peerCertificateReceived(bool fingerprintMatches);
    // A part of the stream could not be built or linked: the stream cannot carry media. Emitted
    // on whichever thread found it.
    void failed(const QString &error);
    // The DTLS connection of a component failed, or closed after its handshake (`failure`
    // false): the stream carries no more media. Once per stream, on a GStreamer thread.
    void dtlsEnded(bool failure);

private:
    friend class KorviCallStream;

    struct DtlsComponent
    {
        KorviCallStreamPrivate *stream;
        int index;
    };

    GstElement *makeElement(const char *factory, const char *name = nullptr);
    bool add(GstElement *bin, GstElement *element);
    bool link(GstPad *source, GstPad *sink);
    bool setTarget(GstPad *ghost, GstPad *target);
    void fail(const QString &error);
    void handOverPads();
    void sendSample(GstElement *sink, int component);
    void sendQueued();
    // queueOutgoing() with m_queueMutex held; true when the client's thread must be woken.
    bool enqueueLocked(int component, QByteArray datagram);
    void receiveDatagram(const QByteArray &datagram, GstElement *source);
    void peerPemChanged(int index);
    void connectionStateChanged(int index);

    static GstFlowReturn onNewSample(GstElement *sink, gpointer data);
    static void onPeerPem(GObject *decoder, GParamSpec *, gpointer data);
    static void onConnectionState(GObject *decoder, GParamSpec *, gpointer data);

    // Guards the pads, the callbacks, what was handed over and the DTLS state of both
    // components; never held while a callback or GStreamer runs.
    mutable QMutex m_mutex;
    GstPad *m_handedSendPad = nullptr;
    GstPad *m_handedReceivePad = nullptr;
    bool m_connected[2] = {false, false};
    bool m_dtlsEnded = false;
    DtlsComponent m_components[2];
    // The ICE components of `connection`, 1 and 2, for the streaming threads' direct sends.
    KorviIceComponentPrivate *m_ice[2] = {nullptr, nullptr};
    QString m_error;
    // The payloader of the current encoder bin.
    GstElement *m_payloader = nullptr;
    qint64 m_lastDropLog = 0;
    // Client's thread only.
    quint64 m_droppedReported = 0;
    qint64 m_lastQueueLog = 0;
};
