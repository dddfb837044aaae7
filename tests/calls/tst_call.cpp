// SPDX-License-Identifier: LGPL-2.1-or-later
// The call without a server: every codec of the two tables carried from one call's stream to
// another's over ICE on loopback and decoded by the decoder the call picks, the negotiation of
// remote payload types, and the signalling of a call whose client is offline (requests injected
// as the peer would send them, answers read from the socket's log).
#include "korvicall.h"
#include "korvicall_p.h"
#include "korvicallmanager.h"
#include "korvicallmanager_p.h"
#include "korvicallstream.h"
#include "korvicallstream_p.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviice_p.h"
#include "korviicecomponent.h"
#include "korviiceconnection.h"
#include "korvistunmessage.h"
#include "korvijinglepayloadtype.h"
#include "korvipresence.h"
#include "korvisentlog.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <atomic>
#include <thread>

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
        return u"videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! "
               "videoconvert"_s;
    }
    return u"audiotestsrc is-live=true ! audioconvert ! audioresample ! capsfilter "
           "caps=audio/x-raw,rate=%1,channels=%2"_s.arg(codec.clockRate)
        .arg(codec.channels);
}

// Two calls on loopback with one stream each: the sender's stream offers the codec with a number
// of the dynamic range other than the table's (so that the payloader must take it), and raw
// media reaches its encoder as soon as the encoder exists. Counts the pictures (or audio frames)
// leaving the encoder.
struct MediaPair
{
    MediaPair(const CodecDescription &codec, bool video)
        : codec(codec)
        , video(video)
        , number(codec.payloadType >= 96 ? 120 : codec.payloadType)
        , a(KorviCallPrivate::get(&sender))
        , b(KorviCallPrivate::get(&receiver))
    {
        for (auto *call : {&sender, &receiver}) {
            QObject::connect(call, &KorviLoggable::logMessage, call,
                             [](KorviLogger::MessageType type, const QString &text) {
                                 if (type == KorviLogger::WarningMessage
                                     || qEnvironmentVariableIsSet("KORVI_TEST_LOG")) {
                                     qWarning("%s", qPrintable(text));
                                 }
                             },
                             Qt::DirectConnection);
        }
        const auto media = video ? u"video"_s : u"audio"_s;
        sendStream = a->createStream(media, u"initiator"_s, u"m"_s);
        receiveStream = b->createStream(media, u"initiator"_s, u"m"_s);
    }

    // Builds both ends' codecs; the encoder starts encoding at once.
    bool negotiate()
    {
        if (!sendStream || !receiveStream) {
            return false;
        }
        sendStream->setSendPadCallback([this](GstPad *pad) {
            GstElement *bin = gst_pad_get_parent_element(pad);
            GstElement *encoder = findByFactory(bin, codec.encoder.data());
            GstElement *payloader = findByFactory(bin, codec.payloader.data());
            if (encoder) {
                GstPad *source = gst_element_get_static_pad(encoder, "src");
                gst_pad_add_probe(source, GST_PAD_PROBE_TYPE_BUFFER, &MediaPair::onEncoded, this, nullptr);
                gst_object_unref(source);
                gst_object_unref(encoder);
            }
            if (payloader) {
                g_object_get(payloader, "pt", &payloaderPt, nullptr);
                gst_object_unref(payloader);
            }
            gst_object_unref(bin);
            feed(sender.pipeline(), pad, rawSource(codec, video));
        });
        QObject::connect(KorviCallStreamPrivate::get(sendStream)->connection->component(1),
                         &KorviIceComponent::connected, &sender, [this] { connected = true; });
        offer = a->localContent(sendStream);
        offer.setPayloadTypes({payloadType(number, codec.name, codec.clockRate, codec.channels)});
        if (!b->negotiatePayloadTypes(receiveStream, offer)) {
            return false;
        }
        answer = b->localContent(receiveStream);
        return a->negotiatePayloadTypes(sendStream, answer);
    }
    // Gives each end the other's transport: ICE connects.
    bool connect()
    {
        return b->handleRemoteTransport(receiveStream, offer)
            && a->handleRemoteTransport(sendStream, answer);
    }
    int payloaderNumber() const { return int(payloaderPt); }

    static GstPadProbeReturn onEncoded(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        auto *self = static_cast<MediaPair *>(data);
        ++self->encoded;
        if (!GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT)) {
            ++self->keyFrames;
        }
        return GST_PAD_PROBE_OK;
    }

    const CodecDescription codec;
    const bool video;
    const int number;
    KorviCall sender {u"bob@example.org/phone"_s, u"sid"_s, KorviCall::OutgoingDirection, nullptr};
    KorviCall receiver {u"alice@example.org/desk"_s, u"sid"_s, KorviCall::IncomingDirection, nullptr};
    KorviCallPrivate *a;
    KorviCallPrivate *b;
    KorviCallStream *sendStream = nullptr;
    KorviCallStream *receiveStream = nullptr;
    KorviJingleIq::Content offer;
    KorviJingleIq::Content answer;
    guint payloaderPt = 0;
    std::atomic_int encoded = 0;
    std::atomic_int keyFrames = 0;
    // The sender's RTP component has its pair.
    bool connected = false;
};

const auto Own = u"juliet@capulet.example/balcony"_s;
const auto Peer = u"romeo@montague.example/orchard"_s;

// A Jingle request of the peer for the session "s1", or `sid`.
QDomElement jingleRequest(const QString &action, const QString &children, const QString &id = u"j1"_s,
                          const QString &sid = u"s1"_s)
{
    return KorviTest::xmlToDom(
        u"<iq xmlns='jabber:client' type='set' id='%1' from='%2' to='%3'>"
        "<jingle xmlns='urn:xmpp:jingle:1' action='%4' sid='%6' initiator='%2'>%5</jingle></iq>"_s
            .arg(id, Peer, Own, action, children, sid));
}

// The Jingle requests among what was sent, by action.
QStringList jingleActions(const QList<QDomElement> &sent)
{
    QStringList actions;
    for (const auto &element : sent) {
        const auto jingle = element.firstChildElement(u"jingle"_s);
        if (element.attribute(u"type"_s) == u"set" && !jingle.isNull()) {
            actions.append(jingle.attribute(u"action"_s));
        }
    }
    return actions;
}

// The reason of the first session-terminate among what was sent, or empty.
QString terminateReason(const QList<QDomElement> &sent)
{
    for (const auto &element : sent) {
        const auto jingle = element.firstChildElement(u"jingle"_s);
        if (jingle.attribute(u"action"_s) == u"session-terminate") {
            return jingle.firstChildElement(u"reason"_s).firstChildElement().tagName();
        }
    }
    return {};
}

// A STUN or TURN server on loopback that answers the first request it reads with a success:
// a mapped address for a Binding, a relayed one for an Allocate.
struct ScriptedStunServer
{
    ScriptedStunServer() { socket.bind(QHostAddress::LocalHost, 0); }

    bool answerNext()
    {
        if (!KorviTest::waitUntil([this] { return socket.hasPendingDatagrams(); }, 3000)) {
            return false;
        }
        QByteArray datagram(int(socket.pendingDatagramSize()), '\0');
        QHostAddress host;
        quint16 port = 0;
        socket.readDatagram(datagram.data(), datagram.size(), &host, &port);
        KorviStunMessage request;
        if (!request.decode(datagram, {})) {
            return false;
        }
        KorviStunMessage response;
        response.setType(request.messageMethod() | KorviStunMessage::Response);
        response.setId(request.id());
        if (request.messageMethod() == KorviStunMessage::Allocate) {
            response.xorRelayedHost = QHostAddress(u"192.0.2.9"_s);
            response.xorRelayedPort = 50000;
            response.xorMappedHost = host;
            response.xorMappedPort = port;
            response.setLifetime(600);
        } else {
            // Another address than the socket's own, as behind a NAT.
            response.xorMappedHost = QHostAddress(u"192.0.2.8"_s);
            response.xorMappedPort = 40000;
        }
        socket.writeDatagram(response.encode({}, true), host, port);
        return true;
    }

    QUdpSocket socket;
};

// An audio content with Opus and one host candidate, unencrypted.
QString audioContent(const QString &name)
{
    return u"<content creator='initiator' name='%1' senders='both'>"
           "<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'>"
           "<payload-type id='111' name='opus' clockrate='48000' channels='2'/></description>"
           "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' ufrag='abcd' "
           "pwd='abcdefghijklmnopqrstuv'><candidate component='1' foundation='1' generation='0' "
           "id='c1' ip='127.0.0.1' port='9' priority='1' protocol='udp' type='host'/>"
           "</transport></content>"_s.arg(name);
}

// `audioContent` offering PCMU alone.
QString pcmuContent(const QString &name)
{
    return audioContent(name).replace(u"id='111' name='opus' clockrate='48000' channels='2'"_s,
                                      u"id='0' name='PCMU' clockrate='8000' channels='1'"_s);
}

// A video content with VP8 at payload type `id` and one host candidate.
QString videoContent(const QString &name, int id = 96)
{
    return u"<content creator='initiator' name='%1' senders='both'>"
           "<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='video'>"
           "<payload-type id='%2' name='VP8' clockrate='90000' channels='1'/></description>"
           "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' ufrag='efgh' "
           "pwd='abcdefghijklmnopqrstuv'><candidate component='1' foundation='1' generation='0' "
           "id='c3' ip='127.0.0.1' port='11' priority='1' protocol='udp' type='host'/>"
           "</transport></content>"_s.arg(name)
        .arg(id);
}

// What a request of the peer can change in a call: its state, and per stream the payload types
// and what it knows of the peer's transport.
QString callSnapshot(KorviCall *call)
{
    auto *d = KorviCallPrivate::get(call);
    QStringList parts {QString::number(call->state())};
    for (auto *stream : std::as_const(d->streams)) {
        auto *sd = KorviCallStreamPrivate::get(stream);
        QStringList types;
        for (const auto &type : std::as_const(sd->payloadTypes)) {
            types.append(QString::number(type.id()));
        }
        const auto *component = KorviIceComponentPrivate::get(sd->connection->component(1));
        parts.append(u"%1 [%2] %3 %4"_s.arg(stream->name(), types.join(u','))
                         .arg(component->remoteCandidates.size())
                         .arg(component->config->remoteUser));
    }
    return parts.join(u"; "_s);
}

// A client that is not connected with a call manager. What it sends fails at once, as after a
// connection loss; or, `logged`, it writes as in a session and the socket logs what it wrote.
struct Signalling
{
    explicit Signalling(bool logged)
        : client(KorviClient::NoManagers)
    {
        client.configuration().setJid(Own);
        manager = new KorviCallManager;
        client.addExtension(manager);
        if (logged) {
            sent = std::make_unique<KorviTest::SentLog>(client);
        }
    }

    // A call with the peer, listed with the manager as a placed or received call is.
    KorviCall *addCall(KorviCall::Direction direction, KorviCall::State state = KorviCall::ConnectingState)
    {
        auto *call = new KorviCall(Peer, u"s1"_s, direction, manager);
        KorviCallManagerPrivate::get(manager)->addCall(call);
        auto *d = KorviCallPrivate::get(call);
        if (state == KorviCall::ActiveState) {
            d->signalled = true;
            d->setState(state);
        } else if (state != KorviCall::ConnectingState) {
            d->setState(state);
        }
        return call;
    }

    // The answers to the peer's requests, and the requests to it, by the action or the type.
    QList<QDomElement> take() { return sent->takeAll(); }

    KorviClient client;
    QPointer<KorviCallManager> manager;
    std::unique_ptr<KorviTest::SentLog> sent;
};

// The manager has its STUN and TURN configuration: incoming set-ups run on at once.
void configured(KorviCallManager *manager)
{
    KorviCallManagerPrivate::get(manager)->stunTurnConfig = StunTurnConfig();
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
    void keyFrameOnceConnected_data();
    void keyFrameOnceConnected();
    void negotiation_data();
    void negotiation();
    void callCreatedFinished();
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();
    void endingCallRefusesRequests_data();
    void endingCallRefusesRequests();
    void contentAddBeforeAccept();
    void requestsOfTheOtherSide_data();
    void requestsOfTheOtherSide();
    void endedBeforeOffered_data();
    void endedBeforeOffered();
    void incomingCallNotAccepted();
    void acceptedWithoutCandidates();
    void transportWithoutCredentials();
    void streamingThreadLogs_data();
    void streamingThreadLogs();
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
// ptMap, and the decoder padAdded picks: decoded buffers come out, also when what the encoder
// made first was sent before ICE connected.
void tst_Call::codecRoundTrip()
{
    QFETCH(bool, video);
    QFETCH(int, row);
    MediaPair media((video ? videoCodecTable() : audioCodecTable()).at(row), video);
    std::atomic_int decoded = 0;
    media.receiveStream->setReceivePadCallback(
        [&](GstPad *pad) { count(media.receiver.pipeline(), pad, &decoded); });
    // Two pipelines under the sanitizers on a busy machine lose packets now and then: the
    // decoder is built on a streaming thread when the first packet leaves the jitter buffer, and
    // the client's thread that carries both ends stalls; with the call's 25 ms the jitter buffer
    // drops what waits or comes late meanwhile. A video decoder then waits for a key frame: the
    // jitter buffer gets more room, and the receiver asks for key frames until it decodes, as a
    // peer would with a picture loss indication (spaced beyond VP9's lag of 25 pictures).
    QTimer keyFrames;
    connect(&keyFrames, &QTimer::timeout, this, [&] {
        KorviCallStreamPrivate::get(media.sendStream)->requestKeyFrame();
    });
    if (video) {
        g_object_set(media.b->rtpbin, "latency", guint(300), "drop-on-latency", FALSE, nullptr);
    }
    QVERIFY(media.negotiate());
    QCOMPARE(media.payloaderNumber(), media.number);
    QVERIFY(KorviTest::waitUntil([&] { return media.encoded > 0; }, MediaTimeoutMs));
    QVERIFY(media.connect());
    keyFrames.start(2000);

    QVERIFY2(KorviTest::waitUntil([&] { return decoded >= 5; }, MediaTimeoutMs),
             qPrintable(u"%1 decoded buffers, ICE connected: %2 %3, receive pad: %4"_s
                            .arg(decoded.load())
                            .arg(KorviCallStreamPrivate::get(media.sendStream)->connection->isConnected())
                            .arg(KorviCallStreamPrivate::get(media.receiveStream)->connection->isConnected())
                            .arg(KorviCallStreamPrivate::get(media.receiveStream)->receivePad != nullptr)));
}

void tst_Call::keyFrameOnceConnected_data()
{
    QTest::addColumn<int>("row");
    const auto video = videoCodecTable();
    for (int i = 0; i < video.size(); ++i) {
        QTest::addRow("%s", qPrintable(video[i].name)) << i;
    }
}

// What the encoder made before ICE had a pair is lost, its first key frame among them: once ICE
// connects, a key frame follows within a few pictures (VP9's encoder lags 25 behind), long
// before the encoder's own next one (at picture 128 or later). Counted in pictures, not in
// time.
void tst_Call::keyFrameOnceConnected()
{
    QFETCH(int, row);
    MediaPair media(videoCodecTable().at(row), true);
    QVERIFY(media.negotiate());
    QVERIFY(KorviTest::waitUntil([&] { return media.encoded >= 3; }, MediaTimeoutMs));
    QCOMPARE(media.keyFrames.load(), 1);
    QVERIFY(media.connect());
    QVERIFY(KorviTest::waitUntil([&] { return media.connected; }, MediaTimeoutMs));
    const int connectedAt = media.encoded;
    QVERIFY(KorviTest::waitUntil([&] { return media.encoded >= connectedAt + 40; }, MediaTimeoutMs));
    QVERIFY2(media.encoded < 128, qPrintable(QString::number(media.encoded)));
    QVERIFY2(media.keyFrames >= 2, qPrintable(QString::number(media.keyFrames)));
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

void tst_Call::deletedFromItsSignals_data()
{
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QString>("signal");
    // "call", "stream" or "manager".
    QTest::addColumn<QString>("deleted");

    QTest::newRow("call in stateChanged, hang-up offline") << u"hang up"_s << u"stateChanged"_s << u"call"_s;
    QTest::newRow("call in finished, hang-up offline") << u"hang up"_s << u"finished"_s << u"call"_s;
    QTest::newRow("call in logMessage, hang-up offline") << u"hang up"_s << u"logMessage"_s << u"call"_s;
    QTest::newRow("call in finished, decline offline") << u"decline"_s << u"finished"_s << u"call"_s;
    QTest::newRow("call in finished, connection lost") << u"disconnected"_s << u"finished"_s << u"call"_s;
    QTest::newRow("call in finished, peer unavailable") << u"unavailable"_s << u"finished"_s << u"call"_s;
    QTest::newRow("call in finished, peer terminates") << u"terminate"_s << u"finished"_s << u"call"_s;
    QTest::newRow("call in logMessage, peer terminates") << u"terminate"_s << u"logMessage"_s << u"call"_s;
    QTest::newRow("call in stateChanged, accept") << u"accept"_s << u"stateChanged"_s << u"call"_s;
    QTest::newRow("call in connected, accept") << u"accept"_s << u"connected"_s << u"call"_s;
    QTest::newRow("call in ringing") << u"ringing"_s << u"ringing"_s << u"call"_s;
    QTest::newRow("call in streamCreated, addVideo") << u"add video"_s << u"streamCreated"_s << u"call"_s;
    QTest::newRow("call in streamCreated, content-add") << u"content-add"_s << u"streamCreated"_s << u"call"_s;
    QTest::newRow("stream in streamCreated, content-add") << u"content-add"_s << u"streamCreated"_s << u"stream"_s;
    QTest::newRow("manager in a call's finished, connection lost") << u"disconnected"_s << u"finished"_s << u"manager"_s;
    QTest::newRow("manager in callReceived") << u"session-initiate"_s << u"callReceived"_s << u"manager"_s;
    QTest::newRow("manager in logMessage, call refused") << u"refused call"_s << u"logMessage"_s << u"manager"_s;
    // A candidate found late cannot be announced once the manager is gone: the call ends inside
    // the component's emission.
    QTest::newRow("call in finished, late STUN answer") << u"late STUN answer"_s << u"finished"_s << u"call"_s;
    QTest::newRow("call in finished, late TURN allocation") << u"late TURN allocation"_s << u"finished"_s << u"call"_s;
    QTest::newRow("call in finished, ringing limit") << u"ringing limit"_s << u"finished"_s << u"call"_s;
}

// The application deletes what emitted (or the manager) from its slot; nothing of it is touched
// afterwards (ASan reports any use).
void tst_Call::deletedFromItsSignals()
{
    QFETCH(QString, trigger);
    QFETCH(QString, signal);
    QFETCH(QString, deleted);

    Signalling signalling(false);
    const bool incoming = trigger == u"decline" || trigger == u"accept";
    const bool late = trigger.startsWith(u"late ");
    const bool active = trigger == u"add video" || trigger == u"content-add" || trigger == u"terminate"
        || late;
    QPointer<KorviCall> call;
    if (trigger != u"session-initiate" && trigger != u"refused call") {
        call = signalling.addCall(incoming ? KorviCall::IncomingDirection : KorviCall::OutgoingDirection,
                                  active ? KorviCall::ActiveState : KorviCall::ConnectingState);
        KorviCallPrivate::get(call)->videoSupported = true;
    }
    bool emitted = false;
    QPointer<KorviCallStream> stream;
    const auto remove = [&] {
        emitted = true;
        if (deleted == u"call") {
            delete call.data();
        } else if (deleted == u"stream") {
            delete stream.data();
        } else if (signalling.manager) {
            signalling.client.removeExtension(signalling.manager);
        }
    };
    if (call) {
        if (signal == u"stateChanged") {
            connect(call, &KorviCall::stateChanged, this, remove);
        } else if (signal == u"finished") {
            connect(call, &KorviCall::finished, this, remove);
        } else if (signal == u"connected") {
            connect(call, &KorviCall::connected, this, remove);
        } else if (signal == u"ringing") {
            connect(call, &KorviCall::ringing, this, remove);
        } else if (signal == u"logMessage") {
            connect(call, &KorviLoggable::logMessage, this, remove);
        } else if (signal == u"streamCreated") {
            connect(call, &KorviCall::streamCreated, this, [&](KorviCallStream *created) {
                stream = created;
                remove();
            });
        }
    }
    ScriptedStunServer server;
    std::unique_ptr<KorviCall> received;
    if (signal == u"callReceived") {
        connect(signalling.manager, &KorviCallManager::callReceived, this,
                [&](std::unique_ptr<KorviCall> &) { remove(); });
    } else if (signal == u"logMessage" && !call) {
        connect(signalling.manager, &KorviLoggable::logMessage, this, remove);
    }

    if (trigger == u"hang up") {
        call->hangUp();
    } else if (trigger == u"decline") {
        call->decline();
    } else if (trigger == u"accept") {
        call->accept();
    } else if (trigger == u"add video") {
        call->addVideo();
    } else if (trigger == u"disconnected") {
        Q_EMIT signalling.client.disconnected();
    } else if (trigger == u"unavailable") {
        KorviPresence presence(KorviPresence::Unavailable);
        presence.setFrom(Peer);
        Q_EMIT signalling.client.presenceReceived(presence);
    } else if (trigger == u"terminate") {
        signalling.client.injectIq(jingleRequest(u"session-terminate"_s, u"<reason><success/></reason>"_s),
                                   std::nullopt);
    } else if (trigger == u"ringing") {
        signalling.client.injectIq(
            jingleRequest(u"session-info"_s, u"<ringing xmlns='urn:xmpp:jingle:apps:rtp:info:1'/>"_s),
            std::nullopt);
    } else if (trigger == u"content-add") {
        signalling.client.injectIq(jingleRequest(u"content-add"_s, audioContent(u"second"_s)),
                                   std::nullopt);
    } else if (trigger == u"session-initiate") {
        signalling.client.injectIq(jingleRequest(u"session-initiate"_s, audioContent(u"voice"_s)),
                                   std::nullopt);
    } else if (trigger == u"refused call") {
        received = signalling.manager->call(QString(), KorviCallManager::Audio);
        QCOMPARE(received->state(), KorviCall::FinishedState);
    } else if (late) {
        auto *stream = KorviCallPrivate::get(call)->createStream(u"audio"_s, u"initiator"_s,
                                                                 u"microphone"_s);
        QVERIFY(stream);
        auto *component = KorviIceComponentPrivate::get(
            KorviCallStreamPrivate::get(stream)->connection->component(1));
        signalling.client.removeExtension(signalling.manager);
        QVERIFY(call);
        if (trigger == u"late STUN answer") {
            component->config->stunServers = {{QHostAddress(QHostAddress::LocalHost), server.socket.localPort()}};
        } else {
            component->setTurnServer(QHostAddress(QHostAddress::LocalHost), server.socket.localPort());
        }
        component->setSockets(KorviIceComponent::reservePorts({QHostAddress(QHostAddress::LocalHost)}, 1));
        QVERIFY(server.answerNext());
    } else if (trigger == u"ringing limit") {
        KorviCallManagerPrivate::get(signalling.manager)->ringingTimeout = std::chrono::milliseconds(50);
        KorviCallPrivate::get(call)->armRingingLimit();
    }
    QVERIFY(KorviTest::waitUntil([&] { return emitted; }, 10'000));
    // Queued work of the trigger runs.
    QTest::qWait(100);
    if (deleted == u"call") {
        QVERIFY(!call);
    } else if (deleted == u"stream") {
        QVERIFY(!stream);
        // The call goes on without it and refuses the content it could not keep.
        QVERIFY(call);
        QCOMPARE(call->audioStream(), nullptr);
        QCOMPARE(KorviCallPrivate::get(call)->streams.size(), 0);
    } else {
        QVERIFY(!signalling.manager);
    }
    delete call.data();
}

void tst_Call::endingCallRefusesRequests_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("children");
    const auto content = audioContent(u"second"_s);
    for (const auto state : {KorviCall::DisconnectingState, KorviCall::FinishedState}) {
        const auto name = state == KorviCall::FinishedState ? "finished" : "disconnecting";
        QTest::addRow("%s, content-add", name) << int(state) << u"content-add"_s << content;
        QTest::addRow("%s, transport-info", name) << int(state) << u"transport-info"_s
                                                  << audioContent(u"microphone"_s);
        QTest::addRow("%s, content-accept", name) << int(state) << u"content-accept"_s
                                                  << audioContent(u"microphone"_s);
    }
}

// A call that is ending answers content and transport requests with an error and builds nothing.
void tst_Call::endingCallRefusesRequests()
{
    QFETCH(int, state);
    QFETCH(QString, action);
    QFETCH(QString, children);

    Signalling signalling(true);
    std::unique_ptr<KorviCall> call(signalling.addCall(KorviCall::OutgoingDirection, KorviCall::ActiveState));
    auto *d = KorviCallPrivate::get(call.get());
    QVERIFY(d->createStream(u"audio"_s, u"initiator"_s, u"microphone"_s));
    d->setState(KorviCall::State(state));
    signalling.take();
    int created = 0;
    connect(call.get(), &KorviCall::streamCreated, this, [&] { ++created; });

    signalling.client.injectIq(jingleRequest(action, children), std::nullopt);
    QTest::qWait(100);
    const auto sent = signalling.take();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].attribute(u"type"_s), u"error"_s);
    QCOMPARE(sent[0].attribute(u"id"_s), u"j1"_s);
    const auto error = sent[0].firstChildElement(u"error"_s);
    QVERIFY(!error.firstChildElement(u"item-not-found"_s).isNull());
    QVERIFY(!error.firstChildElement(u"unknown-session"_s).isNull());
    QCOMPARE(created, 0);
    QCOMPARE(d->streams.size(), 1);
}

// A content the peer adds to an incoming call that the application has not accepted is refused,
// not accepted on the user's behalf.
void tst_Call::contentAddBeforeAccept()
{
    Signalling signalling(true);
    std::unique_ptr<KorviCall> call(signalling.addCall(KorviCall::IncomingDirection));
    int created = 0;
    connect(call.get(), &KorviCall::streamCreated, this, [&] { ++created; });
    signalling.client.injectIq(jingleRequest(u"content-add"_s, audioContent(u"second"_s)), std::nullopt);
    QTest::qWait(100);
    const auto sent = signalling.take();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent[0].attribute(u"type"_s), u"result"_s);
    const auto jingle = sent[1].firstChildElement(u"jingle"_s);
    QCOMPARE(jingle.attribute(u"action"_s), u"content-reject"_s);
    QCOMPARE(jingle.firstChildElement(u"content"_s).attribute(u"name"_s), u"second"_s);
    QVERIFY(!jingle.firstChildElement(u"reason"_s).firstChildElement(u"decline"_s).isNull());
    QCOMPARE(created, 0);
    QVERIFY(!call->audioStream());
    QCOMPARE(call->state(), KorviCall::ConnectingState);
}

void tst_Call::requestsOfTheOtherSide_data()
{
    QTest::addColumn<int>("direction");
    QTest::addColumn<int>("state");
    // What happened before the request: "", "add video" (this side added a video content),
    // "add video, accepted" (and the peer accepted it) or "peer adds" (the peer added a
    // content "second").
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("children");
    // "result" or the condition of the error answer.
    QTest::addColumn<QString>("reply");
    // Whether the call took the request: rang or applied what it carried.
    QTest::addColumn<bool>("taken");

    const int in = KorviCall::IncomingDirection;
    const int out = KorviCall::OutgoingDirection;
    const int connecting = KorviCall::ConnectingState;
    const int active = KorviCall::ActiveState;
    const auto ringing = u"<ringing xmlns='urn:xmpp:jingle:apps:rtp:info:1'/>"_s;
    const auto unexpected = u"unexpected-request"_s;
    const auto result = u"result"_s;

    QTest::newRow("ringing to the caller, unanswered")
        << out << connecting << QString() << u"session-info"_s << ringing << result << true;
    QTest::newRow("ringing to the caller, answered")
        << out << active << QString() << u"session-info"_s << ringing << result << false;
    QTest::newRow("ringing to the callee")
        << in << connecting << QString() << u"session-info"_s << ringing << result << false;
    QTest::newRow("ringing to the callee, accepted")
        << in << active << QString() << u"session-info"_s << ringing << result << false;
    QTest::newRow("hold to the callee")
        << in << active << QString() << u"session-info"_s
        << u"<hold xmlns='urn:xmpp:jingle:apps:rtp:info:1'/>"_s << result << false;
    QTest::newRow("mute to the caller")
        << out << active << QString() << u"session-info"_s
        << u"<mute xmlns='urn:xmpp:jingle:apps:rtp:info:1' creator='responder' name='microphone'/>"_s
        << result << false;
    QTest::newRow("session-accept to the callee")
        << in << connecting << QString() << u"session-accept"_s << pcmuContent(u"microphone"_s)
        << u"bad-request"_s << false;
    QTest::newRow("session-accept to an answered caller")
        << out << active << QString() << u"session-accept"_s << pcmuContent(u"microphone"_s)
        << unexpected << false;
    QTest::newRow("content-accept of the stream the session-accept answered")
        << out << active << QString() << u"content-accept"_s << pcmuContent(u"microphone"_s)
        << unexpected << false;
    QTest::newRow("content-accept of the caller's stream, not accepted")
        << in << connecting << QString() << u"content-accept"_s << pcmuContent(u"microphone"_s)
        << unexpected << false;
    QTest::newRow("content-accept of an unknown content")
        << out << active << QString() << u"content-accept"_s << pcmuContent(u"other"_s)
        << unexpected << false;
    QTest::newRow("content-accept of the content the peer added")
        << out << active << u"peer adds"_s << u"content-accept"_s << pcmuContent(u"second"_s)
        << unexpected << false;
    QTest::newRow("content-accept of the video this side added")
        << out << active << u"add video"_s << u"content-accept"_s << videoContent(u"webcam"_s)
        << result << true;
    QTest::newRow("content-accept of the callee's added video")
        << in << active << u"add video"_s << u"content-accept"_s << videoContent(u"webcam"_s)
        << result << true;
    QTest::newRow("content-accept of the added video and of another stream")
        << out << active << u"add video"_s << u"content-accept"_s
        << videoContent(u"webcam"_s) + pcmuContent(u"microphone"_s) << unexpected << false;
    QTest::newRow("second content-accept of the added video")
        << out << active << u"add video, accepted"_s << u"content-accept"_s
        << videoContent(u"webcam"_s, 98) << unexpected << false;
    QTest::newRow("content-reject of the caller's stream")
        << in << active << QString() << u"content-reject"_s
        << u"<content creator='initiator' name='microphone'/>"_s << unexpected << false;
    QTest::newRow("transport-info for an unknown content")
        << out << active << QString() << u"transport-info"_s << pcmuContent(u"other"_s) << result
        << false;
    QTest::newRow("transport-info for a known content")
        << out << active << QString() << u"transport-info"_s << pcmuContent(u"microphone"_s)
        << result << true;
}

// A request that only the other side of the call may send, or only in another state, changes
// nothing and sends nothing on the user's behalf; its answer is the one for a request that does
// not fit.
void tst_Call::requestsOfTheOtherSide()
{
    QFETCH(int, direction);
    QFETCH(int, state);
    QFETCH(QString, before);
    QFETCH(QString, action);
    QFETCH(QString, children);
    QFETCH(QString, reply);
    QFETCH(bool, taken);

    Signalling signalling(true);
    std::unique_ptr<KorviCall> call(
        signalling.addCall(KorviCall::Direction(direction), KorviCall::State(state)));
    auto *d = KorviCallPrivate::get(call.get());
    d->videoSupported = true;
    QVERIFY(d->createStream(u"audio"_s, u"initiator"_s, u"microphone"_s));
    if (before.startsWith(u"add video")) {
        call->addVideo();
        QVERIFY(call->videoStream());
    }
    if (before == u"add video, accepted") {
        signalling.client.injectIq(jingleRequest(u"content-accept"_s, videoContent(u"webcam"_s),
                                                 u"j0"_s),
                                   std::nullopt);
    } else if (before == u"peer adds") {
        signalling.client.injectIq(jingleRequest(u"content-add"_s, audioContent(u"second"_s),
                                                 u"j0"_s),
                                   std::nullopt);
        QVERIFY(d->findStream(u"second"_s));
    }
    // The queued requests of what came before leave now.
    QTest::qWait(50);
    signalling.take();
    int rang = 0;
    connect(call.get(), &KorviCall::ringing, this, [&] { ++rang; });
    const auto snapshot = callSnapshot(call.get());

    signalling.client.injectIq(jingleRequest(action, children), std::nullopt);
    // ringing() is queued after the answer.
    QTest::qWait(50);
    const auto sent = signalling.take();
    // The answer first; a request that is not taken sends nothing besides.
    QVERIFY(!sent.isEmpty());
    if (!taken) {
        QCOMPARE(sent.size(), 1);
    }
    QCOMPARE(sent[0].attribute(u"id"_s), u"j1"_s);
    if (reply == u"result") {
        QCOMPARE(sent[0].attribute(u"type"_s), u"result"_s);
    } else {
        QCOMPARE(sent[0].attribute(u"type"_s), u"error"_s);
        QVERIFY2(!sent[0].firstChildElement(u"error"_s).firstChildElement(reply).isNull(),
                 qPrintable(KorviTest::canonicalXml(sent[0])));
    }
    QCOMPARE(bool(rang) || callSnapshot(call.get()) != snapshot, taken);
    QCOMPARE(rang, action == u"session-info" && taken ? 1 : 0);
}

void tst_Call::endedBeforeOffered_data()
{
    QTest::addColumn<bool>("duringFetch");
    QTest::newRow("terminated before the set-up runs") << false;
    QTest::newRow("terminated while the STUN/TURN services are fetched") << true;
}

// A caller that terminates before the call is offered leaves nothing behind: no stream, no
// ringing, no offer, no slot among the pending calls. More such sessions than there are slots
// leave the next call free to ring.
void tst_Call::endedBeforeOffered()
{
    QFETCH(bool, duringFetch);
    Signalling signalling(true);
    auto *managerPrivate = KorviCallManagerPrivate::get(signalling.manager);
    if (!duringFetch) {
        configured(signalling.manager);
    }
    std::unique_ptr<KorviCall> offered;
    QStringList offeredSids;
    connect(signalling.manager, &KorviCallManager::callReceived, this,
            [&](std::unique_ptr<KorviCall> &call) {
                offeredSids.append(call->sid());
                offered = std::move(call);
            });
    const auto sessions = KorviCallManagerPrivate::MaxPendingIncomingCalls + 2;
    for (int i = 0; i < sessions; ++i) {
        const auto sid = u"ended%1"_s.arg(i);
        if (duringFetch) {
            // A fetch is under way: the set-up waits for it.
            managerPrivate->pendingRefresh.emplace();
        }
        signalling.client.injectIq(jingleRequest(u"session-initiate"_s, audioContent(u"voice"_s),
                                                 u"i%1"_s.arg(i), sid),
                                   std::nullopt);
        if (duringFetch) {
            QTest::qWait(20);
        }
        signalling.client.injectIq(jingleRequest(u"session-terminate"_s,
                                                 u"<reason><success/></reason>"_s, u"t%1"_s.arg(i), sid),
                                   std::nullopt);
        if (duringFetch) {
            auto waiting = std::move(*managerPrivate->pendingRefresh);
            managerPrivate->pendingRefresh.reset();
            for (auto &promise : waiting) {
                promise.finish();
            }
        }
        QTest::qWait(20);
    }
    QCOMPARE(offeredSids, QStringList());
    const auto sent = signalling.take();
    // Each request got its result; nothing was sent for the ended sessions.
    QCOMPARE(jingleActions(sent), QStringList());
    QCOMPARE(*managerPrivate->pendingIncomingCalls, 0);
    QCOMPARE(managerPrivate->calls.size(), 0);
    QCOMPARE(signalling.manager->findChildren<KorviCall *>().size(), 0);

    // The next caller is not refused as busy.
    configured(signalling.manager);
    signalling.client.injectIq(jingleRequest(u"session-initiate"_s, audioContent(u"voice"_s), u"n"_s,
                                             u"next"_s),
                               std::nullopt);
    QVERIFY(KorviTest::waitUntil([&] { return offeredSids == QStringList {u"next"_s}; }, 5000));
    const auto afterwards = signalling.take();
    QCOMPARE(terminateReason(afterwards), QString());
    QVERIFY(jingleActions(afterwards).contains(u"session-info"_s));
}

// An incoming call the application holds but does not accept ends at the ringing limit, with an
// error it can read and a session-terminate "timeout" to the caller.
void tst_Call::incomingCallNotAccepted()
{
    Signalling signalling(true);
    configured(signalling.manager);
    // Long enough for the set-up (a pipeline under the sanitizers, on a busy machine) to offer
    // the call before it.
    KorviCallManagerPrivate::get(signalling.manager)->ringingTimeout = std::chrono::seconds(2);
    std::unique_ptr<KorviCall> call;
    KorviCall::State offeredIn = KorviCall::FinishedState;
    connect(signalling.manager, &KorviCallManager::callReceived, this,
            [&](std::unique_ptr<KorviCall> &received) {
                offeredIn = received->state();
                call = std::move(received);
            });
    signalling.client.injectIq(jingleRequest(u"session-initiate"_s, audioContent(u"voice"_s)),
                               std::nullopt);
    QVERIFY(KorviTest::waitUntil([&] { return bool(call); }, 5000));
    QCOMPARE(offeredIn, KorviCall::ConnectingState);
    QVERIFY(KorviTest::waitUntil([&] { return call->state() != KorviCall::ConnectingState; }, 5000));
    QVERIFY(call->error());
    QCOMPARE(call->error()->description, u"The call was not accepted in time."_s);
    QCOMPARE(terminateReason(signalling.take()), u"timeout"_s);
}

// The peer accepts without a single candidate and then says nothing: the connect limit runs from
// the accept and ends the call with failed-transport.
void tst_Call::acceptedWithoutCandidates()
{
    Signalling signalling(true);
    KorviCallManagerPrivate::get(signalling.manager)->connectTimeout = std::chrono::milliseconds(300);
    std::unique_ptr<KorviCall> call(signalling.addCall(KorviCall::OutgoingDirection));
    auto *d = KorviCallPrivate::get(call.get());
    QVERIFY(d->createStream(u"audio"_s, u"initiator"_s, u"microphone"_s));
    d->signalled = true;
    signalling.take();
    auto accept = audioContent(u"microphone"_s);
    accept.replace(QRegularExpression(u"<candidate [^>]*/>"_s), QString());
    signalling.client.injectIq(jingleRequest(u"session-accept"_s, accept), std::nullopt);
    QCOMPARE(call->state(), KorviCall::ActiveState);
    QVERIFY(KorviTest::waitUntil([&] { return call->state() != KorviCall::ActiveState; }, 3000));
    QCOMPARE(terminateReason(signalling.take()), u"failed-transport"_s);
}

// Candidates trickled in a transport without ufrag and pwd keep the peer's credentials.
void tst_Call::transportWithoutCredentials()
{
    Signalling signalling(true);
    std::unique_ptr<KorviCall> call(signalling.addCall(KorviCall::OutgoingDirection));
    auto *d = KorviCallPrivate::get(call.get());
    auto *stream = d->createStream(u"audio"_s, u"initiator"_s, u"microphone"_s);
    d->signalled = true;
    signalling.client.injectIq(jingleRequest(u"session-accept"_s, audioContent(u"microphone"_s)),
                               std::nullopt);
    QCOMPARE(call->state(), KorviCall::ActiveState);
    const auto trickle = u"<content creator='initiator' name='microphone'>"
                         "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1'>"
                         "<candidate component='1' foundation='2' generation='0' id='c2' "
                         "ip='127.0.0.1' port='10' priority='2' protocol='udp' type='host'/>"
                         "</transport></content>"_s;
    signalling.client.injectIq(jingleRequest(u"transport-info"_s, trickle, u"j2"_s), std::nullopt);
    auto *connection = KorviCallStreamPrivate::get(stream)->connection;
    const auto *config = KorviIceComponentPrivate::get(connection->component(1))->config;
    QCOMPARE(config->remoteUser, u"abcd"_s);
    QCOMPARE(config->remotePassword, u"abcdefghijklmnopqrstuv"_s);
    // The trickled candidate was taken all the same.
    QCOMPARE(KorviIceComponentPrivate::get(connection->component(1))->remoteCandidates.size(), 2);
}

void tst_Call::streamingThreadLogs_data()
{
    QTest::addColumn<QString>("handler");
    QTest::newRow("payload type map, unknown payload type") << u"ptMap"_s;
    QTest::newRow("pad added, no decoder") << u"padAdded"_s;
}

// What rtpbin's handlers report on a streaming thread reaches the call's receivers on the
// call's own thread, where they may act on the call.
void tst_Call::streamingThreadLogs()
{
    QFETCH(QString, handler);
    KorviCall call(Peer, u"sid"_s, KorviCall::OutgoingDirection, nullptr);
    auto *d = KorviCallPrivate::get(&call);
    auto *stream = d->createStream(u"audio"_s, u"initiator"_s, u"microphone"_s);
    QVERIFY(stream);
    QList<QThread *> threads;
    QStringList texts;
    connect(&call, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType, const QString &text) {
                threads.append(QThread::currentThread());
                texts.append(text);
            },
            Qt::DirectConnection);
    GstCaps *caps = nullptr;
    std::thread streaming([&] {
        if (handler == u"ptMap") {
            caps = d->ptMap(unsigned(stream->id()), 77);
        } else {
            GstPad *pad = gst_pad_new(qPrintable(u"recv_rtp_src_%1_1234_77"_s.arg(stream->id())),
                                      GST_PAD_SRC);
            d->padAdded(pad);
            gst_object_unref(pad);
        }
    });
    streaming.join();
    QVERIFY(!caps);
    QVERIFY(KorviTest::waitUntil([&] { return !threads.isEmpty(); }, 3000));
    QCoreApplication::processEvents();
    for (auto *thread : std::as_const(threads)) {
        QCOMPARE(thread, QThread::currentThread());
    }
    QVERIFY(!texts.filter(handler == u"ptMap" ? u"wrong audio payload"_s : u"no decoder found"_s).isEmpty());
}

QTEST_GUILESS_MAIN(tst_Call)
#include "tst_call.moc"
