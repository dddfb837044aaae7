// SPDX-License-Identifier: LGPL-2.1-or-later
// The GStreamer helpers and the call stream: two pipelines, each with an rtpbin set up as a call
// sets it up, joined by their streams' ICE connections on loopback, with and without DTLS-SRTP.
#include "korvicallstream.h"
#include "korvicallstream_p.h"
#include "korvigstreamer_p.h"
#include "korviicecomponent.h"
#include "korviiceconnection.h"
#include "korvilogrecorder.h"
#include "korvitestcertificates.h"
#include "korvitestwait.h"
#include "korviutils.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gst/app/gstappsink.h>

#include <atomic>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// The "answer" column of mediaFlows() holds values of this enum, and Qt Test passes column values
// around by their metatype.
Q_DECLARE_METATYPE(KorviCallStreamPrivate::DtlsSetup)

namespace {

// Payload type 111 and clock rate 48000 have to agree with the caps that Side returns for
// "request-pt-map". Tests that need a codec that cannot be built copy this description and put in
// the name of an element that does not exist.
const CodecDescription Opus {111,
                             u"opus"_s,
                             2,
                             48000,
                             QLatin1StringView("rtpopuspay"),
                             QLatin1StringView("rtpopusdepay"),
                             QLatin1StringView("opusenc"),
                             QLatin1StringView("opusdec"),
                             {}};

// The certificate proofs a stream reports. They come from a streaming thread, where a signal spy
// would append while the test reads: they are queued to this thread and kept here.
struct ProofRecorder
{
    explicit ProofRecorder(KorviCallStreamPrivate *stream)
    {
        // The context object lives in the thread that made the recorder, so the lambda runs in
        // that thread's event loop and the list needs no lock. Proofs therefore show up only while
        // the test lets events run, as KorviTest::waitUntil() and QTest::qWait() do.
        QObject::connect(stream, &KorviCallStreamPrivate::peerCertificateReceived, &context,
                         [this](bool matches) { proofs.append(matches); }, Qt::QueuedConnection);
    }
    QList<bool> proofs;
    // Declared after the list so that it is destroyed first, which ends the connection before the
    // list goes away.
    QObject context;
};

// A GLib print handler gets no user data, so the captured text has to be kept in a global. It
// grows with each print; clear it before a capture.
QString printed;
void capturePrint(const gchar *text)
{
    printed += QString::fromUtf8(text);
}

// One side: a pipeline with rtpbin, an audio source for the send pad and a counting sink on the
// receive pad, and a stream with id 1 between them.
struct Side
{
    // Connects the signals of rtpbin before the stream exists, so that none of the pads the stream
    // makes there goes unnoticed. The handlers and callbacks keep the address of this object,
    // which must therefore stay where it is.
    explicit Side(bool useDtls)
    {
        pipeline = gst_pipeline_new(nullptr);
        rtpbin = gst_element_factory_make("rtpbin", nullptr);
        gst_bin_add(GST_BIN(pipeline), rtpbin);
        // rtpbin asks here what a payload type stands for, above all its clock rate, which it
        // needs to time the packets it receives. The returned caps pass to the caller; null means
        // that the type is unknown.
        g_signal_connect(rtpbin, "request-pt-map", G_CALLBACK(+[](GstElement *, guint, guint pt,
                                                                   gpointer) -> GstCaps * {
                             return pt == 111 ? gst_caps_new_simple(
                                        "application/x-rtp", "media", G_TYPE_STRING, "audio",
                                        "clock-rate", G_TYPE_INT, 48000, "encoding-name",
                                        G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT, 111, nullptr)
                                              : nullptr;
                         }),
                         nullptr);
        // Also raised for the pads that the stream requests while it is being constructed, when
        // `d` is not set yet. padAdded() touches `d` only for received media, which comes later.
        g_signal_connect(rtpbin, "pad-added", G_CALLBACK(padAdded), this);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        stream = new KorviCallStream(pipeline, rtpbin, u"audio"_s, u"initiator"_s, u"voice"_s, 1,
                                     useDtls);
        d = KorviCallStreamPrivate::get(stream);
        stream->setSendPadCallback([this](GstPad *pad) {
            ++sendPads;
            // The application's media: a test tone.
            GstElement *source = gst_parse_bin_from_description(
                "audiotestsrc is-live=true ! audioconvert ! audioresample", TRUE, nullptr);
            // Pads link only between elements that share a parent, so the source joins the
            // pipeline before it is linked.
            gst_bin_add(GST_BIN(pipeline), source);
            // The TRUE given to the parser exposes the one open pad of the chain, that of
            // audioresample, as a ghost pad of the bin with the name "src".
            GstPad *sourcePad = gst_element_get_static_pad(source, "src");
            gst_pad_link(sourcePad, pad);
            gst_object_unref(sourcePad);
            // Adding an element to a playing pipeline does not start it. It is started after the
            // link, because a source that pushes into an unlinked pad stops with an error.
            gst_element_sync_state_with_parent(source);
        });
        stream->setReceivePadCallback([this](GstPad *pad) {
            ++receivePads;
            GstElement *sink = gst_element_factory_make("appsink", nullptr);
            // An appsink emits no signals unless asked to. Without "sync" it counts the buffers as
            // they come instead of holding them until their time on the clock.
            g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, nullptr);
            g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstElement *sink, gpointer data) {
                                 // Pulling is needed although nobody looks at the sample: the sink
                                 // would otherwise keep all the decoded buffers. The sample
                                 // belongs to the caller, and it is null at the end of the stream.
                                 GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
                                 if (sample) {
                                     gst_sample_unref(sample);
                                 }
                                 ++static_cast<Side *>(data)->decoded;
                                 return GST_FLOW_OK;
                             }),
                             this);
            gst_bin_add(GST_BIN(pipeline), sink);
            GstPad *sinkPad = gst_element_get_static_pad(sink, "sink");
            gst_pad_link(pad, sinkPad);
            gst_object_unref(sinkPad);
            gst_element_sync_state_with_parent(sink);
        });
    }
    ~Side()
    {
        // The stream goes first, while the pipeline that holds its bins is still there. Setting
        // the pipeline to NULL then stops its streaming threads, which an element must have done
        // before its last reference is dropped.
        delete stream;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    // Builds the decoder once rtpbin has found a sender. Such a pad is named after session, SSRC
    // and payload type, as in "recv_rtp_src_1_12345_111"; the underscore after the 1 keeps a
    // session 10 from matching.
    static void padAdded(GstElement *, GstPad *pad, gpointer data)
    {
        gchar *name = gst_pad_get_name(pad);
        if (g_str_has_prefix(name, "recv_rtp_src_1_")) {
            static_cast<Side *>(data)->d->addDecoder(pad, Opus);
        }
        g_free(name);
    }

    GstElement *pipeline;
    GstElement *rtpbin;
    KorviCallStream *stream;
    // The private part of `stream`, valid only as long as the stream is.
    KorviCallStreamPrivate *d;
    // The counters are atomic because streaming threads raise them while the test's thread reads
    // them.
    std::atomic_int sendPads = 0;
    std::atomic_int receivePads = 0;
    std::atomic_int decoded = 0;
};

// Joins the two streams' ICE connections on loopback and starts the checks.
void connectIce(Side &offerer, Side &answerer)
{
    auto *a = offerer.d->connection;
    auto *b = answerer.d->connection;
    // ICE needs one controlling and one controlled side; the other connection is left as it was
    // made.
    a->setIceControlling(true);
    // The credentials are crossed, so that each side checks with the user and password the other
    // one made. They are in place before any candidate is, and before the checks begin.
    a->setRemoteUser(b->localUser());
    a->setRemotePassword(b->localPassword());
    b->setRemoteUser(a->localUser());
    b->setRemotePassword(a->localPassword());
    // Local candidates exist only after binding, so both sides bind before the loops below
    // exchange them. A failed check returns from this helper alone: the test is marked as failed
    // but goes on in its own body.
    QVERIFY(a->bind({QHostAddress(QHostAddress::LocalHost)}));
    QVERIFY(b->bind({QHostAddress(QHostAddress::LocalHost)}));
    for (const auto &candidate : b->localCandidates()) {
        a->addRemoteCandidate(candidate);
    }
    for (const auto &candidate : a->localCandidates()) {
        b->addRemoteCandidate(candidate);
    }
    a->connectToHost();
    b->connectToHost();
}

} // namespace

// The queue elements alive, as GStreamer's leaks tracer counts them; -1 without the tracer.
int liveQueues()
{
    // The list and a reference to each tracer in it belong to the caller. That is why the loop
    // runs to its end, also after the leaks tracer was found, and drops one reference a turn.
    GList *tracers = gst_tracing_get_active_tracers();
    int count = -1;
    for (GList *entry = tracers; entry; entry = entry->next) {
        auto *tracer = static_cast<GstTracer *>(entry->data);
        if (count < 0 && g_str_equal(G_OBJECT_TYPE_NAME(tracer), "GstLeaksTracer")) {
            GstStructure *info = nullptr;
            g_signal_emit_by_name(tracer, "get-live-objects", &info);
            // The list belongs to `info`, so its size is read before the structure is freed. An
            // answer without a list counts as 0, which keeps -1 for a missing tracer.
            const GValue *list = info ? gst_structure_get_value(info, "live-objects-list") : nullptr;
            count = list ? int(gst_value_list_get_size(list)) : 0;
            if (info) {
                gst_structure_free(info);
            }
        }
        gst_object_unref(tracer);
    }
    g_list_free(tracers);
    return count;
}

// Tests of three kinds: the helpers alone, one Side whose private fields are set by hand to reach
// a given state, and two Sides joined by connectIce(). In the joined tests this class plays the
// part of the call: it gives each stream the digest and DTLS role of the other before
// connectIce(), since the handshake may follow at once. The test's thread is also the client's
// thread, so queued packets and proofs move only while a test waits.
class tst_CallStream : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void gstreamerHelpers();
    void namesInThePipeline();
    void mediaFlows_data();
    void mediaFlows();
    void wrongFingerprint_data();
    void wrongFingerprint();
    void bothComponentsMustProveThePeer();
    void replacedBinsLeaveNoPad();
    void partlyBuiltPartsAreFreed();
    void outgoingQueueIsBounded();
    void outgoingPacketsKeepTheirOrder();
    void outgoingPacketsAreNotHeldToTheClock();
    void dtlsRoles_data();
    void dtlsRoles();
};

void tst_CallStream::initTestCase()
{
    // Queues are counted while they live (liveQueues()).
    qputenv("GST_TRACERS", "leaks(filters=GstQueue)");
    // GStreamer reads GST_TRACERS when it is initialised, so the variable is set before. Set
    // later, it would start no tracer and liveQueues() would return -1.
    gst_init(nullptr, nullptr);
}

void tst_CallStream::gstreamerHelpers()
{
    // Element names have to match whole and in case: a name cut short and one in capitals are both
    // unknown.
    QVERIFY(hasGstElement(u"rtpbin"_s));
    QVERIFY(!hasGstElement(u"rtpbi"_s));
    QVERIFY(!hasGstElement(u"RTPBIN"_s));
    QVERIFY(hasGstFeature("dtlssrtpenc"));
    QVERIFY(!hasGstFeature("no-such-feature"));

    // Pads whose caps cannot agree: both caps are printed and the text names both pads.
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *audio = gst_element_factory_make("audiotestsrc", "tone");
    GstElement *filter = gst_element_factory_make("capsfilter", "videoonly");
    GstCaps *video = gst_caps_from_string("video/x-raw");
    g_object_set(filter, "caps", video, nullptr);
    gst_caps_unref(video);
    gst_bin_add_many(GST_BIN(pipeline), audio, filter, nullptr);
    GstPad *source = gst_element_get_static_pad(audio, "src");
    GstPad *sink = gst_element_get_static_pad(filter, "sink");
    printed.clear();
    // The print handler is global to the process, so the previous one is put back before the
    // captured text is looked at.
    const auto previous = g_set_print_handler(capturePrint);
    QString error;
    QVERIFY(!linkPads(source, sink, &error));
    g_set_print_handler(previous);
    // The pads fail on their formats: audio/x-raw and video/x-raw have nothing in common. Neither
    // element has to run for that, as linking compares what the pads could carry.
    QCOMPARE(error, u"gst pad link error (src -> sink): %1"_s.arg(QString::fromUtf8(
                        gst_pad_link_get_name(GST_PAD_LINK_NOFORMAT))));
    QVERIFY2(printed.contains(u" src pad caps: audio/x-raw"_s), qPrintable(printed));
    QVERIFY2(printed.contains(u" sink pad caps: video/x-raw"_s), qPrintable(printed));
    gst_object_unref(source);
    gst_object_unref(sink);

    // An unset string property reads as null; a 64-bit property takes its integer.
    GstElement *file = gst_element_factory_make("filesrc", nullptr);
    // Null, unlike an empty string, tells that no location was ever set.
    QCOMPARE(getStringProperty(file, "location"), nullptr);
    gst_object_unref(file);
    GstElement *vp8 = gst_element_factory_make("vp8enc", nullptr);
    QVERIFY(setIntegerProperty(vp8, "deadline", 1));
    // g_object_get() writes a value of the property's own width, so the variable has to be 64 bits
    // wide here and a plain gint for "bitrate" below.
    gint64 deadline = 0;
    g_object_get(vp8, "deadline", &deadline, nullptr);
    QCOMPARE(deadline, gint64(1));
    // This property is a set of flags and takes its integer as well. A name the element does not
    // have gives false.
    QVERIFY(setIntegerProperty(vp8, "error-resilient", 1));
    QVERIFY(!setIntegerProperty(vp8, "no-such-property", 1));
    gst_object_unref(vp8);
    GstElement *opus = gst_element_factory_make("opusenc", nullptr);
    QVERIFY(setIntegerProperty(opus, "bitrate", 32000));
    QCOMPARE(getUIntProperty(opus, "bitrate"), 32000U);
    gint bitrate = 0;
    g_object_get(opus, "bitrate", &bitrate, nullptr);
    QCOMPARE(bitrate, 32000);
    gst_object_unref(opus);
    gst_object_unref(pipeline);
}

void tst_CallStream::namesInThePipeline()
{
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *rtpbin = gst_element_factory_make("rtpbin", nullptr);
    gst_bin_add(GST_BIN(pipeline), rtpbin);
    {
        // The stream lives in a block of its own, so that the lookup after the block finds the
        // pipeline as its destructor left it.
        KorviCallStream stream(pipeline, rtpbin, u"audio"_s, u"initiator"_s, u"voice"_s, 3,
                               false);
        auto *d = KorviCallStreamPrivate::get(&stream);
        QVERIFY2(d->error().isEmpty(), qPrintable(d->error()));
        for (const char *bin : {"receive_3", "send_3"}) {
            // The lookup returns a reference of its own, dropped as soon as the name is proven; a
            // reference kept would outlive the stream's bins.
            GstElement *element = gst_bin_get_by_name(GST_BIN(pipeline), bin);
            QVERIFY2(element, bin);
            gst_object_unref(element);
        }
        // The stream's id, here 3, is the number of its rtpbin session too, so streams that share
        // an rtpbin need different ids.
        for (const char *pad :
             {"send_rtp_sink_3", "send_rtp_src_3", "send_rtcp_src_3", "recv_rtp_sink_3",
              "recv_rtcp_sink_3"}) {
            GstPad *found = gst_element_get_static_pad(rtpbin, pad);
            QVERIFY2(found, pad);
            gst_object_unref(found);
        }
        d->addEncoder(Opus);
        GstElement *encoder = gst_bin_get_by_name(GST_BIN(pipeline), "encoder_3");
        QVERIFY(encoder);
        gst_object_unref(encoder);
        // Without DTLS there is neither a decoder for it nor a certificate whose digest could be
        // announced.
        QVERIFY(!d->dtlsSrtpDecoder);
        QVERIFY(d->ownCertificateDigest.isEmpty());
        QCOMPARE(stream.id(), 3);
        QCOMPARE(stream.media(), u"audio"_s);
    }
    // The stream takes its bins with it.
    GstElement *gone = gst_bin_get_by_name(GST_BIN(pipeline), "send_3");
    QVERIFY(!gone);

    // An encoder element that is not installed ends the stream with an error naming it.
    {
        KorviCallStream stream(pipeline, rtpbin, u"audio"_s, u"initiator"_s, u"voice"_s, 4,
                               false);
        auto *d = KorviCallStreamPrivate::get(&stream);
        // A plain spy will do here, unlike for the proofs: addEncoder() fails in the test's own
        // thread, before it returns.
        QSignalSpy failed(d, &KorviCallStreamPrivate::failed);
        auto broken = Opus;
        broken.encoder = QLatin1StringView("no-such-encoder");
        d->addEncoder(broken);
        QCOMPARE(failed.size(), 1);
        QVERIFY(d->error().contains(u"no-such-encoder"_s));
    }
    gst_object_unref(pipeline);
}

void tst_CallStream::mediaFlows_data()
{
    QTest::addColumn<bool>("useDtls");
    // The role that the answerer announces. The row without DTLS has to fill the column but makes
    // no use of it.
    QTest::addColumn<KorviCallStreamPrivate::DtlsSetup>("answer");
    QTest::newRow("without DTLS") << false << KorviCallStreamPrivate::Active;
    QTest::newRow("DTLS, answerer active") << true << KorviCallStreamPrivate::Active;
    QTest::newRow("DTLS, answerer passive") << true << KorviCallStreamPrivate::Passive;
}

void tst_CallStream::mediaFlows()
{
    QFETCH(bool, useDtls);
    QFETCH(KorviCallStreamPrivate::DtlsSetup, answer);
    Side offerer(useDtls);
    Side answerer(useDtls);
    KorviTest::LogRecorder log(offerer.stream);
    QVERIFY2(offerer.d->error().isEmpty(), qPrintable(offerer.d->error()));
    ProofRecorder offererProof(offerer.d);
    if (useDtls) {
        QCOMPARE(offerer.d->ownCertificateDigest.size(), 32);
        // Each side expects the digest of the other's certificate. The digests are known as soon
        // as the streams are made, and they are exchanged before any packet can flow.
        offerer.d->expectedPeerCertificateDigest = answerer.d->ownCertificateDigest;
        answerer.d->expectedPeerCertificateDigest = offerer.d->ownCertificateDigest;
        offerer.d->dtlsPeerSetup = answer;
        // The offerer left the choice open, so the answerer sees "actpass" whichever role it
        // takes. One side becomes the client: with an active answerer the offerer's isDtlsClient()
        // is false and the answerer starts the handshake, with a passive one it is the other way
        // round.
        answerer.d->dtlsPeerSetup = KorviCallStreamPrivate::Actpass;
        // The answerer took the role it announced; the offerer follows the answer.
        if (answer == KorviCallStreamPrivate::Active) {
            QVERIFY(!offerer.d->isDtlsClient());
            answerer.d->enableDtlsClientMode();
        } else {
            QVERIFY(offerer.d->isDtlsClient());
            offerer.d->enableDtlsClientMode();
        }
    }
    // Packets made before ICE connects are dropped and the pipelines go on.
    offerer.d->addEncoder(Opus);
    answerer.d->addEncoder(Opus);
    QTest::qWait(200);
    // Without DTLS the pad for media is handed over at once. With it the pad waits until the
    // peer's certificate is proven, which cannot happen before ICE connects.
    QCOMPARE(offerer.sendPads.load(), useDtls ? 0 : 1);
    connectIce(offerer, answerer);

    // A receive pad takes the whole way: packets of the other side arrive, rtpbin finds their
    // sender, and padAdded() has the decoder built.
    QVERIFY(KorviTest::waitUntil(
        [&] { return offerer.receivePads > 0 && answerer.receivePads > 0; }, 10000));
    QVERIFY(KorviTest::waitUntil([&] { return offerer.decoded >= 40 && answerer.decoded >= 40; },
                                 5000));
    QCOMPARE(offerer.sendPads.load(), 1);
    if (useDtls) {
        // The proofs are queued to this thread, so they may come in later than the media that they
        // let through. Both components report theirs, hence "at least one" and a check of each.
        QVERIFY(KorviTest::waitUntil([&] { return offererProof.proofs.size() >= 1; }, 2000));
        for (const bool matches : std::as_const(offererProof.proofs)) {
            QVERIFY(matches);
        }
    }
    // The DTLS element's private key never reaches the log.
    for (const auto &message : std::as_const(log.all)) {
        QVERIFY(!message.contains(u"PRIVATE KEY"_s));
    }
    if (useDtls) {
        // Two components shake hands, but the log has a single line for the stream.
        QCOMPARE(log.all.filter(u"DTLS-SRTP handshake completed (audio)."_s).size(), 1);
    }
    // A second encoder: the new send pad is handed over again.
    offerer.d->addEncoder(Opus);
    QVERIFY(KorviTest::waitUntil([&] { return offerer.sendPads == 2; }, 2000));
    // Counted from after the change of encoder, so that buffers decoded before it cannot satisfy
    // the wait.
    const int before = answerer.decoded;
    QVERIFY(KorviTest::waitUntil([&] { return answerer.decoded >= before + 20; }, 5000));
}

void tst_CallStream::wrongFingerprint_data()
{
    QTest::addColumn<bool>("rtcpOnly");
    QTest::newRow("wrong for both components") << false;
    QTest::newRow("wrong for the RTCP component only") << true;
}

// The offerer is the side under test: the answerer expects the right digest in both rows, so a
// refusal can only come from the offerer's check.
void tst_CallStream::wrongFingerprint()
{
    QFETCH(bool, rtcpOnly);
    Side offerer(true);
    Side answerer(true);
    ProofRecorder proof(offerer.d);
    if (rtcpOnly) {
        // The answerer's RTCP component shakes hands with a certificate of its own, its RTP
        // component with the announced one.
        QTemporaryDir directory;
        KorviTest::TestCertificates certificates;
        QVERIFY2(certificates.create(directory.path()), qPrintable(certificates.errorString()));
        // The "pem" property takes the certificate and its private key as one text.
        const auto pem = certificates.certificate().toPem() + certificates.privateKey().toPem();
        const auto connectionId = KorviUtils::generateStanzaUuid().toLatin1();
        GstElement *decoder = answerer.d->dtlsSrtcpDecoder;
        GstElement *encoder = answerer.d->dtlsSrtcpEncoder;
        // Both elements are stopped before they get the other certificate. The new connection id
        // ties them to a new DTLS connection in place of the one made with the announced
        // certificate.
        gst_element_set_state(encoder, GST_STATE_NULL);
        gst_element_set_state(decoder, GST_STATE_NULL);
        g_object_set(decoder, "pem", pem.constData(), nullptr);
        g_object_set(decoder, "connection-id", connectionId.constData(), nullptr);
        g_object_set(encoder, "connection-id", connectionId.constData(), nullptr);
        // The encoder finds its connection through the decoder with the same id, so the decoder
        // comes back first.
        gst_element_sync_state_with_parent(decoder);
        gst_element_sync_state_with_parent(encoder);
        offerer.d->expectedPeerCertificateDigest = answerer.d->ownCertificateDigest;
    } else {
        // As long as a real digest, 32 bytes, so that the contents and not the size make the
        // mismatch.
        offerer.d->expectedPeerCertificateDigest = QByteArray(32, '\x42');
    }
    answerer.d->expectedPeerCertificateDigest = offerer.d->ownCertificateDigest;
    offerer.d->dtlsPeerSetup = KorviCallStreamPrivate::Active;
    answerer.d->dtlsPeerSetup = KorviCallStreamPrivate::Actpass;
    answerer.d->enableDtlsClientMode();
    offerer.d->addEncoder(Opus);
    answerer.d->addEncoder(Opus);
    connectIce(offerer, answerer);

    // The offerer is told of the mismatch and never hands a pad over.
    QVERIFY(KorviTest::waitUntil([&] { return proof.proofs.contains(false); }, 10000));
    // Nothing signals that a pad was held back. The wait gives a wrong one time to appear before
    // the counters are read.
    QTest::qWait(1000);
    if (rtcpOnly) {
        // Both handshakes were made: RTP proved the announced certificate, RTCP another one.
        QVERIFY(offerer.d->dtlsHandshakeCompleted);
        QCOMPARE(proof.proofs.count(true), 1);
        QCOMPARE(proof.proofs.count(false), 1);
        // Digests are indexed from 0, RTP before RTCP, while the ICE components count from 1.
        QCOMPARE(offerer.d->peerCertificateDigest[0], answerer.d->ownCertificateDigest);
        QVERIFY(offerer.d->peerCertificateDigest[1] != answerer.d->ownCertificateDigest);
    }
    QCOMPARE(offerer.sendPads.load(), 0);
    QCOMPARE(offerer.receivePads.load(), 0);
    QCOMPARE(offerer.decoded.load(), 0);
}

void tst_CallStream::bothComponentsMustProveThePeer()
{
    // Both handshakes are done; the RTP component saw the announced certificate, the RTCP
    // component another one: no pad goes out until both match.
    Side side(true);
    const QByteArray announced(32, '\x01');
    side.d->expectedPeerCertificateDigest = announced;
    side.d->peerCertificateDigest[0] = announced;
    side.d->peerCertificateDigest[1] = QByteArray(32, '\x02');
    side.d->dtlsHandshakeCompleted = true;
    // No handshake runs in this test; the fields above put the stream in the state that it would
    // leave behind.
    side.d->addEncoder(Opus);
    QCOMPARE(side.sendPads.load(), 0);
    side.d->peerCertificateDigest[1] = announced;
    // Writing the digest by hand sets off no check. The pad is considered again when an encoder is
    // added, so one is added once more.
    side.d->addEncoder(Opus);
    QCOMPARE(side.sendPads.load(), 1);
}

// A replaced encoder or decoder takes its pad along, also when no new one can be built, and the
// next bin's pad is handed over even where it lands at the old one's address.
void tst_CallStream::replacedBinsLeaveNoPad()
{
    Side side(false);
    side.d->addEncoder(Opus);
    QVERIFY(side.d->sendPad);
    QCOMPARE(side.sendPads.load(), 1);
    auto broken = Opus;
    broken.encoder = QLatin1StringView("no-such-encoder");
    broken.decoder = QLatin1StringView("no-such-decoder");
    // The old encoder is removed before the new one is built, so the failure leaves the stream
    // with no encoder and no pad.
    side.d->addEncoder(broken);
    QVERIFY(!side.d->sendPad);
    // A callback set anew would be given a pad that the stream still held. The count staying at 1
    // shows that the pad of the removed bin is not handed out.
    side.stream->setSendPadCallback([&](GstPad *) { ++side.sendPads; });
    QCOMPARE(side.sendPads.load(), 1);

    // Idle sources stand in for the pads that rtpbin would add. They are never started, so
    // addDecoder() is tested without any media.
    GstElement *sources[2] = {gst_element_factory_make("fakesrc", nullptr),
                              gst_element_factory_make("fakesrc", nullptr)};
    GstPad *pads[2];
    for (int i = 0; i < 2; ++i) {
        gst_bin_add(GST_BIN(side.pipeline), sources[i]);
        pads[i] = gst_element_get_static_pad(sources[i], "src");
    }
    side.d->addDecoder(pads[0], Opus);
    QVERIFY(side.d->receivePad);
    QCOMPARE(side.receivePads.load(), 1);
    side.d->addDecoder(pads[1], broken);
    QVERIFY(!side.d->receivePad);
    side.stream->setReceivePadCallback([&](GstPad *) { ++side.receivePads; });
    QCOMPARE(side.receivePads.load(), 1);
    for (GstPad *pad : pads) {
        gst_object_unref(pad);
    }
}

// The elements made for an encoder or decoder that cannot be built are freed with it.
void tst_CallStream::partlyBuiltPartsAreFreed()
{
    Side side(false);
    // Taken with the Side already built, so that queues the stream or rtpbin may have made do not
    // count against the encoder and decoder.
    const int before = liveQueues();
    // Without the tracer both counts would be -1, and the comparison below would pass without
    // having counted anything.
    QVERIFY(before >= 0);
    auto broken = Opus;
    broken.encoder = QLatin1StringView("no-such-encoder");
    broken.decoder = QLatin1StringView("no-such-decoder");
    side.d->addEncoder(broken);
    GstElement *source = gst_element_factory_make("fakesrc", nullptr);
    gst_bin_add(GST_BIN(side.pipeline), source);
    GstPad *pad = gst_element_get_static_pad(source, "src");
    side.d->addDecoder(pad, broken);
    gst_object_unref(pad);
    QCOMPARE(liveQueues(), before);
    side.d->addEncoder(Opus);
    // A working encoder has one queue. This also proves that the tracer sees such queues, without
    // which the equal counts above would mean little.
    QCOMPARE(liveQueues(), before + 1);
}

// Packets for the client's thread wait in a bounded queue: the oldest media goes first, DTLS
// records stay, and the drops are counted.
void tst_CallStream::outgoingQueueIsBounded()
{
    Side side(false);
    // Copies the queue under its mutex, since the stream may use it from other threads. No events
    // run between queueing and looking, so the client's thread cannot empty it in between.
    const auto queued = [&] {
        QMutexLocker locker(&side.d->m_queueMutex);
        QList<QByteArray> datagrams;
        for (const auto &packet : side.d->m_outgoing) {
            datagrams.append(packet.datagram);
        }
        return datagrams;
    };
    // Two bytes of an RTP header, version 2 and payload type 111 (0x6f), and then a number that
    // tells the packets apart.
    const auto rtp = [](int number) { return QByteArray("\x80\x6f") + QByteArray::number(number); };
    // The first byte, 22, marks a DTLS handshake record; the stream tells the two kinds of packets
    // apart by their contents.
    const QByteArray handshake("\x16\xfe\xfd handshake");
    // Queued first, and so the oldest: if age alone decided, this would be the first packet to go.
    side.d->queueOutgoing(1, handshake);
    for (int i = 0; i < 1000; ++i) {
        side.d->queueOutgoing(i % 2 + 1, rtp(i));
    }
    const int bound = KorviCallStreamPrivate::MaxQueuedPackets;
    // 1 handshake and 1000 media packets make 1001. With a bound of 100, for example, 901 would be
    // dropped, rtp(0) to rtp(900), leaving the handshake followed by rtp(901).
    QCOMPARE(side.stream->droppedPackets(), quint64(1001 - bound));
    auto datagrams = queued();
    QCOMPARE(datagrams.size(), bound);
    QCOMPARE(datagrams.first(), handshake);
    QCOMPARE(datagrams[1], rtp(1000 - bound + 1));
    QCOMPARE(datagrams.last(), rtp(999));

    // The client's thread takes everything; DTLS alone is never dropped.
    QVERIFY(KorviTest::waitUntil([&] { return queued().isEmpty(); }, 2000));
    for (int i = 0; i < bound + 10; ++i) {
        side.d->queueOutgoing(1, handshake);
    }
    QCOMPARE(side.stream->droppedPackets(), quint64(1001 - bound));
    // With no media to drop, the queue grows past its bound.
    QCOMPARE(queued().size(), bound + 10);
}

// Once ICE has selected a pair, packets go out from the streaming thread itself, but never ahead
// of those that still wait for the client's thread; after the connection closed they wait again.
void tst_CallStream::outgoingPacketsKeepTheirOrder()
{
    Side offerer(false);
    Side answerer(false);
    connectIce(offerer, answerer);
    QVERIFY(KorviTest::waitUntil([&] {
        return offerer.d->connection->component(1)->isConnected()
            && answerer.d->connection->component(1)->isConnected();
    }, 10000));
    const auto queued = [&] {
        QMutexLocker locker(&offerer.d->m_queueMutex);
        return offerer.d->m_outgoing.size();
    };
    const auto rtp = [](int number) { return QByteArray("\x80\x6f") + QByteArray::number(number); };
    const auto send = [&](const QByteArray &datagram) {
        // The way a streaming thread sends: straight to the socket if it may, else into the queue.
        offerer.d->sendOutgoing(1, datagram.constData(), datagram.size());
    };
    QList<QByteArray> received;
    connect(answerer.d->connection->component(1), &KorviIceComponent::datagramReceived, this,
            [&](const QByteArray &datagram) {
                // The component may deliver other datagrams too; the list takes those that begin
                // like this test's own.
                if (datagram.startsWith("\x80\x6f")) {
                    received.append(datagram);
                }
            });

    // Put in the queue by hand although ICE is connected. The next packet has to line up behind
    // it, which makes two waiting.
    offerer.d->queueOutgoing(1, rtp(0));
    send(rtp(1));
    QCOMPARE(queued(), size_t(2));
    QVERIFY(KorviTest::waitUntil([&] { return queued() == 0; }, 2000));
    std::thread streaming([&] {
        for (int i = 2; i < 40; ++i) {
            send(rtp(i));
        }
    });
    // This thread is blocked until the other one is done and cannot empty the queue meanwhile. A
    // queue with nothing in it afterwards thus means that the packets went out directly.
    streaming.join();
    QCOMPARE(queued(), size_t(0));
    // Packets 0 and 1 came through the queue, 2 to 39 from the thread: 40 in all, received in the
    // order of their numbers.
    QVERIFY(KorviTest::waitUntil([&] { return received.size() == 40; }, 5000));
    for (int i = 0; i < 40; ++i) {
        QCOMPARE(received[i], rtp(i));
    }

    offerer.d->connection->close();
    send(rtp(40));
    QCOMPARE(queued(), size_t(1));
    QVERIFY(KorviTest::waitUntil([&] { return queued() == 0; }, 2000));
    QTest::qWait(100);
    // The client's thread took packet 40 from the queue, but a closed connection does not deliver
    // it.
    QCOMPARE(received.size(), 40);
    // The lambda writes to `received`, which is destroyed before the two sides are, so it must not
    // be called while they are taken down.
    answerer.d->connection->component(1)->disconnect(this);
}

// A packet leaves when it reaches the app sink, whatever its time stamp says.
void tst_CallStream::outgoingPacketsAreNotHeldToTheClock()
{
    Side offerer(false);
    Side answerer(false);
    connectIce(offerer, answerer);
    QVERIFY(KorviTest::waitUntil([&] {
        return offerer.d->connection->component(1)->isConnected()
            && answerer.d->connection->component(1)->isConnected();
    }, 10000));
    QElapsedTimer clock;
    qint64 arrivedAfter = -1;
    connect(answerer.d->connection->component(1), &KorviIceComponent::datagramReceived, this,
            [&](const QByteArray &datagram) {
                if (datagram == QByteArray("\x80\x6f late")) {
                    arrivedAfter = clock.elapsed();
                }
            });

    // The packet is put straight into the app sink, past encoder and rtpbin, so that the test
    // chooses its time stamp.
    GstPad *pad = gst_element_get_static_pad(offerer.d->appRtpSink, "sink");
    QVERIFY(gst_pad_send_event(pad, gst_event_new_stream_start("held")));
    // A buffer has to follow a stream start and a segment. With this segment, starting at 0, time
    // stamps equal running time.
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    QVERIFY(gst_pad_send_event(pad, gst_event_new_segment(&segment)));
    GstClock *pipelineClock = gst_element_get_clock(offerer.pipeline);
    QVERIFY(pipelineClock);
    // Running time is the clock's time less the pipeline's base time: after 2 s of playing the
    // packet is stamped 12 s.
    const auto now = gst_clock_get_time(pipelineClock) - gst_element_get_base_time(offerer.pipeline);
    gst_object_unref(pipelineClock);
    const QByteArray data("\x80\x6f late");
    GstBuffer *buffer = gst_buffer_new_memdup(data.constData(), gsize(data.size()));
    // Due in 10 s of running time.
    GST_BUFFER_PTS(buffer) = now + 10 * GST_SECOND;
    clock.start();
    // Passes the buffer on for good. A sink that kept to the clock would block in this call until
    // the packet is due, which is why the timer starts before it.
    QCOMPARE(gst_pad_chain(pad, buffer), GST_FLOW_OK);
    gst_object_unref(pad);
    // Longer than the 10 s of the time stamp, so that a packet held to the clock would still
    // arrive and fail below with the time it took.
    QVERIFY(KorviTest::waitUntil([&] { return arrivedAfter >= 0; }, 15000));
    QVERIFY2(arrivedAfter < 3000, QByteArray::number(arrivedAfter));
    // As above, the lambda uses variables that are gone before the sides are.
    answerer.d->connection->component(1)->disconnect(this);
}

void tst_CallStream::dtlsRoles_data()
{
    // An integer rather than the enum, so that -1 can stand for a peer whose role is not known;
    // the field then keeps the value it was made with.
    QTest::addColumn<int>("setup");
    QTest::addColumn<bool>("client");
    QTest::newRow("unknown") << -1 << false;
    QTest::newRow("active") << int(KorviCallStreamPrivate::Active) << false;
    QTest::newRow("actpass") << int(KorviCallStreamPrivate::Actpass) << true;
    QTest::newRow("passive") << int(KorviCallStreamPrivate::Passive) << true;
}

void tst_CallStream::dtlsRoles()
{
    QFETCH(int, setup);
    Side side(true);
    if (setup >= 0) {
        side.d->dtlsPeerSetup = KorviCallStreamPrivate::DtlsSetup(setup);
    }
    QTEST(side.d->isDtlsClient(), "client");
    // Without a peer the pads wait, whatever the callbacks.
    side.d->addEncoder(Opus);
    // Neither a handshake nor a certificate has been seen, so the role alone releases nothing.
    QCOMPARE(side.sendPads.load(), 0);
}

// Runs with an event loop but without a GUI, so the test needs no display.
QTEST_GUILESS_MAIN(tst_CallStream)
#include "tst_callstream.moc"
