// SPDX-License-Identifier: LGPL-2.1-or-later
// The call's media side without a server: every codec of the two tables carried from one call's
// stream to another's over ICE on loopback and decoded by the decoder the call picks, and the
// negotiation of remote payload types.
#include "korvicall.h"
#include "korvicall_p.h"
#include "korvicallstream.h"
#include "korvicallstream_p.h"
#include "korviiceconnection.h"
#include "korvijinglepayloadtype.h"
#include "korvitestwait.h"

#include <QTest>

#include <atomic>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

constexpr int MediaTimeoutMs = 15'000;

KorviJinglePayloadType payloadType(int id, const QString &name, quint32 clockRate, int channels)
{
    KorviJinglePayloadType type;
    type.setId(quint8(id));
    type.setName(name);
    type.setClockrate(clockRate);
    type.setChannels(quint8(channels));
    return type;
}

// The element of a bin made by the factory, or null; the reference is the caller's.
GstElement *findByFactory(GstElement *bin, const char *factory)
{
    if (!bin) {
        return nullptr;
    }
    GstIterator *iterator = gst_bin_iterate_elements(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    GstElement *found = nullptr;
    while (!found && gst_iterator_next(iterator, &item) == GST_ITERATOR_OK) {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        if (g_str_equal(GST_OBJECT_NAME(gst_element_get_factory(element)), factory)) {
            found = GST_ELEMENT(gst_object_ref(element));
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(iterator);
    return found;
}

// Links a parsed source bin to the send pad.
void feed(GstElement *pipeline, GstPad *pad, const QString &description)
{
    GstElement *source = gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, nullptr);
    gst_bin_add(GST_BIN(pipeline), source);
    GstPad *sourcePad = gst_element_get_static_pad(source, "src");
    gst_pad_link(sourcePad, pad);
    gst_object_unref(sourcePad);
    gst_element_sync_state_with_parent(source);
}

// Counts the buffers that leave the receive pad.
void count(GstElement *pipeline, GstPad *pad, std::atomic_int *counter)
{
    GstElement *sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, "async", FALSE, nullptr);
    g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement *, GstBuffer *, GstPad *, gpointer data) {
                         ++*static_cast<std::atomic_int *>(data);
                     }),
                     counter);
    gst_bin_add(GST_BIN(pipeline), sink);
    GstPad *sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    gst_element_sync_state_with_parent(sink);
}

QString rawSource(const CodecDescription &codec, bool video)
{
    if (video) {
        return u"videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=15/1 ! "
               "videoconvert"_s;
    }
    return u"audiotestsrc is-live=true ! audioconvert ! audioresample ! capsfilter "
           "caps=audio/x-raw,rate=%1,channels=%2"_s.arg(codec.clockRate)
        .arg(codec.channels);
}

} // namespace

class tst_Call : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void codecTables();
    void codecRoundTrip_data();
    void codecRoundTrip();
    void negotiation_data();
    void negotiation();
    void callCreatedFinished();
};

void tst_Call::initTestCase()
{
    gst_init(nullptr, nullptr);
}

void tst_Call::codecTables()
{
    KorviCall call(u"bob@example.org/phone"_s, u"sid"_s, KorviCall::OutgoingDirection, nullptr);
    auto *d = KorviCallPrivate::get(&call);
    QCOMPARE(call.state(), KorviCall::ConnectingState);
    QVERIFY(call.pipeline());
    // Every element is installed here, so nothing is left out, in table order.
    QStringList video;
    for (const auto &codec : std::as_const(d->videoCodecs)) {
        video.append(codec.name);
    }
    QCOMPARE(video, (QStringList {u"H264"_s, u"VP8"_s, u"H265"_s, u"VP9"_s}));
    QCOMPARE(d->audioCodecs.size(), 6);
    QCOMPARE(d->audioCodecs.first().payloadType, 111);
    QCOMPARE(d->audioCodecs.last().name, u"PCMU"_s);

    // Stream numbers are never reused.
    auto *first = d->createStream(u"audio"_s, u"initiator"_s, u"microphone"_s);
    auto *second = d->createStream(u"video"_s, u"initiator"_s, u"webcam"_s);
    QCOMPARE(first->id(), 1);
    QCOMPARE(second->id(), 2);
    QCOMPARE(call.audioStream(), first);
    QCOMPARE(call.videoStream(), second);
    QVERIFY(!d->createStream(u"text"_s, u"initiator"_s, u"chat"_s));
}

void tst_Call::codecRoundTrip_data()
{
    QTest::addColumn<bool>("video");
    QTest::addColumn<int>("row");
    const auto video = videoCodecTable();
    for (int i = 0; i < video.size(); ++i) {
        QTest::addRow("%s", qPrintable(video[i].name)) << true << i;
    }
    const auto audio = audioCodecTable();
    for (int i = 0; i < audio.size(); ++i) {
        QTest::addRow("%s/%u/%d", qPrintable(audio[i].name), audio[i].clockRate, audio[i].channels)
            << false << i;
    }
}

// Raw media, the row's encoder and payloader with the negotiated number, rtpbin with the caps of
// ptMap, and the decoder padAdded picks: decoded buffers come out.
void tst_Call::codecRoundTrip()
{
    QFETCH(bool, video);
    QFETCH(int, row);
    const auto codec = (video ? videoCodecTable() : audioCodecTable()).at(row);
    const auto media = video ? u"video"_s : u"audio"_s;

    KorviCall sender(u"bob@example.org/phone"_s, u"sid"_s, KorviCall::OutgoingDirection, nullptr);
    KorviCall receiver(u"alice@example.org/desk"_s, u"sid"_s, KorviCall::IncomingDirection, nullptr);
    auto *a = KorviCallPrivate::get(&sender);
    auto *b = KorviCallPrivate::get(&receiver);
    for (auto *call : {&sender, &receiver}) {
        connect(call, &KorviLoggable::logMessage, call, [](KorviLogger::MessageType type, const QString &text) {
            if (type == KorviLogger::WarningMessage || qEnvironmentVariableIsSet("KORVI_TEST_LOG")) {
                qWarning("%s", qPrintable(text));
            }
        }, Qt::DirectConnection);
    }
    auto *sendStream = a->createStream(media, u"initiator"_s, u"m"_s);
    auto *receiveStream = b->createStream(media, u"initiator"_s, u"m"_s);
    QVERIFY(sendStream && receiveStream);

    std::atomic_int decoded = 0;
    sendStream->setSendPadCallback(
        [&](GstPad *pad) { feed(sender.pipeline(), pad, rawSource(codec, video)); });
    receiveStream->setReceivePadCallback([&](GstPad *pad) { count(receiver.pipeline(), pad, &decoded); });

    // A number of the dynamic range other than the table's, so that the payloader must take it.
    const int number = codec.payloadType >= 96 ? 120 : codec.payloadType;
    auto offer = a->localContent(sendStream);
    offer.setPayloadTypes({payloadType(number, codec.name, codec.clockRate, codec.channels)});
    QVERIFY(b->negotiatePayloadTypes(receiveStream, offer));
    const auto answer = b->localContent(receiveStream);
    QVERIFY(a->negotiatePayloadTypes(sendStream, answer));
    QVERIFY(b->handleRemoteTransport(receiveStream, offer));
    QVERIFY(a->handleRemoteTransport(sendStream, answer));

    GstElement *payloader = findByFactory(KorviCallStreamPrivate::get(sendStream)->encoderBin,
                                          codec.payloader.data());
    QVERIFY(payloader);
    guint pt = 0;
    g_object_get(payloader, "pt", &pt, nullptr);
    gst_object_unref(payloader);
    QCOMPARE(int(pt), number);

    QVERIFY2(KorviTest::waitUntil([&] { return decoded >= 5; }, MediaTimeoutMs),
             qPrintable(u"%1 decoded buffers, ICE connected: %2 %3, receive pad: %4"_s
                            .arg(decoded.load())
                            .arg(KorviCallStreamPrivate::get(sendStream)->connection->isConnected())
                            .arg(KorviCallStreamPrivate::get(receiveStream)->connection->isConnected())
                            .arg(KorviCallStreamPrivate::get(receiveStream)->receivePad != nullptr)));
}

void tst_Call::negotiation_data()
{
    using Types = QList<KorviJinglePayloadType>;
    QTest::addColumn<QString>("media");
    QTest::addColumn<Types>("remote");
    QTest::addColumn<QList<int>>("kept");
    // The encoder's factory and payload type number; empty when nothing matched.
    QTest::addColumn<QString>("encoder");
    QTest::addColumn<int>("sentNumber");

    QTest::newRow("opus at 109") << u"audio"_s << Types {payloadType(109, u"opus"_s, 48000, 2)}
                                 << QList<int> {109} << u"opusenc"_s << 109;
    QTest::newRow("upper-case OPUS") << u"audio"_s << Types {payloadType(109, u"OPUS"_s, 48000, 2)}
                                     << QList<int> {109} << u"opusenc"_s << 109;
    QTest::newRow("opus mono") << u"audio"_s << Types {payloadType(112, u"opus"_s, 48000, 1)}
                               << QList<int> {112} << u"opusenc"_s << 112;
    QTest::newRow("pcmu by number") << u"audio"_s << Types {payloadType(0, u"pcmu"_s, 8000, 1)}
                                    << QList<int> {0} << u"mulawenc"_s << 0;
    QTest::newRow("speex first")
        << u"audio"_s
        << Types {payloadType(98, u"speex"_s, 44100, 1), payloadType(111, u"opus"_s, 48000, 2)}
        << QList<int> {98, 111} << u"speexenc"_s << 98;
    QTest::newRow("unknown and known")
        << u"audio"_s
        << Types {payloadType(100, u"G7221"_s, 16000, 1), payloadType(8, u"PCMA"_s, 8000, 1)}
        << QList<int> {8} << u"alawenc"_s << 8;
    QTest::newRow("unknown only") << u"audio"_s << Types {payloadType(100, u"G7221"_s, 16000, 1)}
                                  << QList<int> {} << QString() << 0;
    QTest::newRow("vp8 at 96") << u"video"_s << Types {payloadType(96, u"vp8"_s, 90000, 1)}
                               << QList<int> {96} << u"vp8enc"_s << 96;
}

void tst_Call::negotiation()
{
    QFETCH(QString, media);
    QFETCH(QList<KorviJinglePayloadType>, remote);
    QFETCH(QList<int>, kept);
    QFETCH(QString, encoder);
    QFETCH(int, sentNumber);

    KorviCall call(u"bob@example.org/phone"_s, u"sid"_s, KorviCall::IncomingDirection, nullptr);
    auto *d = KorviCallPrivate::get(&call);
    auto *stream = d->createStream(media, u"initiator"_s, u"m"_s);
    auto *sd = KorviCallStreamPrivate::get(stream);
    // Feedback is not taken over.
    for (auto &type : remote) {
        type.setRtpFeedbackIntervals({KorviJingleRtpFeedbackInterval()});
    }
    KorviJingleIq::Content content;
    content.setName(u"m"_s);
    content.setDescriptionMedia(media);
    content.setPayloadTypes(remote);

    QCOMPARE(d->negotiatePayloadTypes(stream, content), !kept.isEmpty());
    QList<int> numbers;
    for (const auto &type : std::as_const(sd->payloadTypes)) {
        numbers.append(type.id());
        QVERIFY(type.rtpFeedbackIntervals().isEmpty());
    }
    QCOMPARE(numbers, kept);
    QCOMPARE(call.videoSupported(), media == u"video");
    if (encoder.isEmpty()) {
        QVERIFY(!sd->encoderBin);
        return;
    }
    GstElement *element = findByFactory(sd->encoderBin, encoder.toLatin1().constData());
    QVERIFY(element);
    gst_object_unref(element);
    // The payloader sends with the number the peer announced, and a later stream offers it.
    const auto &codecs = media == u"video" ? d->videoCodecs : d->audioCodecs;
    QVERIFY(std::any_of(codecs.cbegin(), codecs.cend(),
                        [&](const auto &codec) { return codec.payloadType == sentNumber; }));
    auto *later = d->createStream(media, u"initiator"_s, u"later"_s);
    const auto offered = KorviCallStreamPrivate::get(later)->payloadTypes;
    QVERIFY(std::any_of(offered.cbegin(), offered.cend(),
                        [&](const auto &type) { return type.id() == sentNumber; }));
}

void tst_Call::callCreatedFinished()
{
    KorviCall call(u"bob@example.org/phone"_s, u"sid"_s, KorviCall::OutgoingDirection,
                   KorviCall::FinishedState, KorviError {u"refused"_s, {}}, nullptr);
    QVERIFY(!call.pipeline());
    QCOMPARE(call.error()->description, u"refused"_s);
    QVERIFY(!KorviCallPrivate::get(&call)->createStream(u"audio"_s, u"initiator"_s, u"m"_s));
}

QTEST_GUILESS_MAIN(tst_Call)
#include "tst_call.moc"
