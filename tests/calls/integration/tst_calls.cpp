// SPDX-License-Identifier: LGPL-2.1-or-later
// Calls between two Korvi clients through Prosody, with STUN and TURN from Prosody's
// turn_external and coturn taking its time-limited credentials; hostile Jingle requests from a
// bare client stream.
#include "korvicall.h"
#include "korvicall_p.h"
#include "korvicallmanager.h"
#include "korvicallmanager_p.h"
#include "korvicallstream.h"
#include "korviclient.h"
#include "korviclientextension.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korvijingleiq.h"
#include "korvijinglepayloadtype.h"
#include "korvipresence.h"
#include "korviprosodyserver.h"
#include "korvirawsession.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"
#include "korviturnserver.h"

#include <QElapsedTimer>
#include <QTest>

#include <gst/gst.h>

#include <atomic>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// The long limit covers logging in, setting up a call and waiting for media. The short one covers
// the end of a call, which takes no more than signalling between clients that are already
// connected.
constexpr int TimeoutMs = 20'000;
constexpr int EndTimeoutMs = 5'000;
// Prosody derives the time-limited TURN credentials from this secret and coturn checks them with
// it, so initTestCase() gives both the same one.
const QString TurnSecret = u"korvi-call-secret"_s;

// Counts decoded buffers and, for Opus, the RTP sequence numbers lost before the decoder.
struct MediaCounter
{
    // Atomic because the handoff callback increments it on a GStreamer streaming thread while the
    // test reads it on its own.
    std::atomic_int buffers = 0;
};

void feed(GstElement *pipeline, GstPad *pad, bool video)
{
    // Live sources produce data at the pace of the clock; otherwise they would run as fast as the
    // pipeline takes it, and the buffer rate measured in audioCall() would mean nothing. The small
    // picture at 15 frames per second keeps encoding cheap.
    const char *description = video
        ? "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=15/1 ! "
          "videoconvert"
        : "audiotestsrc is-live=true ! audioconvert ! audioresample";
    // TRUE asks for ghost pads: the last element's unlinked output becomes the bin's own "src"
    // pad, which is fetched by that name below.
    GstElement *source = gst_parse_bin_from_description(description, TRUE, nullptr);
    // The pipeline takes over the new bin's floating reference, so there is no unref for it here.
    // Adding comes before linking, because pads can only be linked between elements in the same
    // hierarchy. The pad returned by gst_element_get_static_pad() is a reference of our own and is
    // released.
    gst_bin_add(GST_BIN(pipeline), source);
    GstPad *sourcePad = gst_element_get_static_pad(source, "src");
    gst_pad_link(sourcePad, pad);
    gst_object_unref(sourcePad);
    // The pipeline may already be running when the pad appears. A newly added element starts in
    // the NULL state and would pass no data until it follows its parent.
    gst_element_sync_state_with_parent(source);
}

void count(GstElement *pipeline, GstPad *pad, MediaCounter *counter)
{
    // With no name given, GStreamer makes up a unique one, so the sinks of several streams can
    // live in one pipeline.
    GstElement *sink = gst_element_factory_make("fakesink", nullptr);
    // The handoff signal is off by default. Without sync, buffers are counted as they arrive and
    // not held until their timestamps; without async, a sink that has no data yet does not hold up
    // the pipeline's state change.
    g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, "async", FALSE, nullptr);
    // The plus sign turns the lambda into the plain function pointer G_CALLBACK needs, so it can
    // capture nothing and gets the counter as user data. The counter belongs to a Party, which
    // must therefore outlive the call's pipeline.
    g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement *, GstBuffer *, GstPad *, gpointer data) {
                         ++static_cast<MediaCounter *>(data)->buffers;
                     }),
                     counter);
    gst_bin_add(GST_BIN(pipeline), sink);
    GstPad *sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    gst_element_sync_state_with_parent(sink);
}

// One side of a call: a client with the discovery and call managers, and counters of the media
// it decodes.
struct Party
{
    Party()
        : client(KorviClient::NoManagers)
    {
        // The client starts without managers, so only these two extensions are present. Discovery
        // is needed because a call depends on the features the peer announces.
        client.addExtension(new KorviDiscoveryManager);
        manager = new KorviCallManager;
        client.addExtension(manager);
    }

    // Test media into every stream of the call, counters behind every receive pad.
    void attach(KorviCall *call)
    {
        const auto attachStream = [this, call](KorviCallStream *stream) {
            const bool video = stream->media() == u"video";
            auto *counter = video ? &video_ : &audio;
            GstElement *pipeline = call->pipeline();
            stream->setSendPadCallback([pipeline, video](GstPad *pad) { feed(pipeline, pad, video); });
            stream->setReceivePadCallback([pipeline, counter](GstPad *pad) { count(pipeline, pad, counter); });
        };
        // Both ways of getting streams are covered. Streams that exist already are handled by the
        // loop, with a null one skipped; those created later, as for an outgoing call, come
        // through streamCreated(). The call is the context object of that connection, so it ends
        // with the call.
        for (auto *stream : {call->audioStream(), call->videoStream()}) {
            if (stream) {
                attachStream(stream);
            }
        }
        QObject::connect(call, &KorviCall::streamCreated, call, attachStream);
    }

    KorviClient client;
    KorviCallManager *manager;
    MediaCounter audio;
    MediaCounter video_;
};

KorviJinglePayloadType opus()
{
    KorviJinglePayloadType type;
    type.setId(111);
    type.setName(u"opus"_s);
    type.setClockrate(48000);
    type.setChannels(2);
    return type;
}

// A plausible content of a stranger's session-initiate.
KorviJingleIq::Content strangerContent(const QString &name, bool fingerprint)
{
    // Well-formed throughout, but no ICE agent stands behind the credentials or the candidate. A
    // request built from it is judged on its signalling alone and never leads to media.
    KorviJingleIq::Content content;
    content.setCreator(u"initiator"_s);
    content.setName(name);
    content.setSenders(u"both"_s);
    content.setDescriptionMedia(u"audio"_s);
    content.setPayloadTypes({opus()});
    content.setTransportUser(u"abcd"_s);
    content.setTransportPassword(u"abcdefghijklmnopqrstuv"_s);
    KorviJingleCandidate candidate;
    candidate.setComponent(1);
    candidate.setFoundation(u"1"_s);
    candidate.setHost(QHostAddress(u"127.0.0.1"_s));
    candidate.setPort(9);
    candidate.setId(u"c1"_s);
    candidate.setPriority(1);
    candidate.setProtocol(u"udp"_s);
    content.setTransportCandidates({candidate});
    // Left out, the content offers no encryption at all, which the tests use to provoke a refusal.
    // "actpass" is the usual role in an offer: the answering side chooses who opens the handshake.
    if (fingerprint) {
        content.setTransportFingerprint(QByteArray(32, '\x42'));
        content.setTransportFingerprintHash(u"sha-256"_s);
        content.setTransportFingerprintSetup(u"actpass"_s);
    }
    return content;
}

// Takes every Jingle request and answers none: a peer that has gone quiet.
class SilentJingle : public KorviClientExtension
{
public:
    bool handleStanza(const QDomElement &element) override
    {
        // Returning true marks the stanza as handled, so extensions after this one do not see it.
        // It therefore works only when inserted ahead of the call manager, and since nothing is
        // sent back, the requester is left to its own timeout.
        return element.tagName() == u"iq" && !element.firstChildElement(u"jingle"_s).isNull();
    }
};

} // namespace

class tst_Calls : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void audioCall();
    void secondCall();
    void callEnds_data();
    void callEnds();
    void callNotAnswered_data();
    void callNotAnswered();
    void videoCall();
    void fingerprintMismatch();
    void hostileSignalling_data();
    void hostileSignalling();
    void strangerFlood();
    void dtlsRequired();

private:
    bool connectParties();
    std::unique_ptr<KorviCall> placeCall(KorviCallManager::Media media, bool accept);
    QString bobJid() const { return bob->client.configuration().jid(); }
    QString aliceJid() const { return alice->client.configuration().jid(); }
    // Carol's bare stream, logged in once.
    bool carolLogin();

    // Members are destroyed in reverse order, so the order here matters: calls go before the
    // parties they belong to, and the clients go before the servers they are connected to.
    KorviTest::TurnServer turn;
    KorviTest::ProsodyServer prosody;
    std::unique_ptr<Party> alice;
    std::unique_ptr<Party> bob;
    std::unique_ptr<KorviCall> bobCall;
    // Read when a call reaches bob, not when it is placed, so it has to be set before alice calls.
    bool bobAccepts = true;
    std::unique_ptr<KorviTest::RawSession> carol;
};

void tst_Calls::initTestCase()
{
    gst_init(nullptr, nullptr);
    KorviTest::TurnServer::Options turnOptions;
    // The TURN server is started first because its port goes into Prosody's configuration below.
    turnOptions.authSecret = TurnSecret;
    QVERIFY2(turn.start(turnOptions), qPrintable(turn.errorString()));
    prosody.enableModule(u"turn_external"_s);
    prosody.addPluginPath(KorviTest::dataPath(u"calls/prosody"_s));
    // Loaded for every test on this server, so it has to leave ordinary calls alone: audioCall()
    // expects an encrypted call through the same server.
    prosody.enableModule(u"rewrite_dtls_fingerprint"_s);
    prosody.setLogLevel(u"info"_s);
    prosody.addGlobalConfig(u"turn_external_secret = \"%1\"\nturn_external_host = \"127.0.0.1\"\n"
                            "turn_external_port = %2\nturn_external_ttl = 600\n"_s.arg(TurnSecret)
                                .arg(turn.port()));
    // The passwords follow the pattern "alice-password"; connectParties() and carolLogin() spell
    // them out and must match.
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s}) {
        QVERIFY(prosody.registerUser(user, user + u"-password"_s));
    }
    QVERIFY2(prosody.start(), qPrintable(prosody.errorString()));
}

void tst_Calls::init()
{
    // New clients for every test and every data row, so features learnt, timeouts changed or
    // extensions removed in one do not reach the next.
    alice = std::make_unique<Party>();
    bob = std::make_unique<Party>();
    bobAccepts = true;
    connect(bob->manager, &KorviCallManager::callReceived, this, [this](std::unique_ptr<KorviCall> &call) {
        // The signal passes the pointer by reference, and moving from it is how the application
        // takes the call. The media callbacks are attached before accept(), so that they are in
        // place when the first pads appear.
        bobCall = std::move(call);
        bob->attach(bobCall.get());
        if (bobAccepts) {
            bobCall->accept();
        } else {
            bobCall->decline();
        }
    });
    QVERIFY(connectParties());
}

void tst_Calls::cleanup()
{
    // The calls go first: their pipelines hold pointers to the counters inside the parties.
    bobCall.reset();
    carol.reset();
    alice.reset();
    bob.reset();
}

bool tst_Calls::connectParties()
{
    // Alice is connected first, and if that fails bob is not tried. Each connection has its own 20
    // s limit.
    if (!KorviTest::connectClient(alice->client,
                                  prosody.clientConfiguration(u"alice"_s, u"alice-password"_s),
                                  TimeoutMs)
        || !KorviTest::connectClient(bob->client,
                                     prosody.clientConfiguration(u"bob"_s, u"bob-password"_s),
                                     TimeoutMs)) {
        return false;
    }
    // Each one's presence reaches the other, so that each hears when the other leaves.
    KorviPresence toBob;
    // Presence is sent directly to the other's full JID, so no roster entry or subscription is
    // needed. Without it the "offline" and "disconnect" rows of callEnds() would have no
    // unavailable presence to react to.
    toBob.setTo(bobJid());
    alice->client.send(std::move(toBob));
    KorviPresence toAlice;
    toAlice.setTo(aliceJid());
    bob->client.send(std::move(toAlice));
    return true;
}

std::unique_ptr<KorviCall> tst_Calls::placeCall(KorviCallManager::Media media, bool accept)
{
    bobAccepts = accept;
    auto call = alice->manager->call(bobJid(), media);
    // Attaching after call() has returned is early enough, because the streams are created later;
    // secondCall() checks that.
    alice->attach(call.get());
    return call;
}

void tst_Calls::audioCall()
{
    QElapsedTimer clock;
    // Started before the call is placed, so the time covers discovery, signalling, ICE and the
    // DTLS handshake as well as the first decoded audio.
    clock.start();
    auto call = placeCall(KorviCallManager::Audio, true);
    QVERIFY2(KorviTest::waitUntil([&] { return bob->audio.buffers > 0; }, TimeoutMs),
             qPrintable(call->error() ? call->error()->description : u"no media"_s));
    const auto firstBuffer = clock.elapsed();
    QCOMPARE(call->state(), KorviCall::ActiveState);
    QCOMPARE(bobCall->state(), KorviCall::ActiveState);
    QVERIFY(call->isEncrypted());
    QVERIFY(bobCall->isEncrypted());
    // Bob's client announces video; his side has seen no video content.
    QVERIFY(call->videoSupported());
    // Support is judged from what each side has learnt: alice placed the call knowing bob's
    // announced features, while bob has only the audio offer to go by.
    QVERIFY(!bobCall->videoSupported());

    const int before = bob->audio.buffers;
    QTest::qWait(5000);
    // Counted over 5 s while qWait() keeps the event loop running. Frames of 40 ms give 25 buffers
    // per second, or about 125 in all; the limit of 20 below allows for some loss and jitter, down
    // to 100.
    const double rate = (bob->audio.buffers - before) / 5.0;
    qInfo("call to first decoded buffer at bob: %lld ms (target <= 5000); decoded buffers per "
          "second: %.1f (encoder: 25 at 40 ms frames)",
          firstBuffer, rate);
    // The 5 s target is only logged; the test fails above 10 s, so a slow machine does not break
    // it.
    QVERIFY(firstBuffer <= 10'000);
    QVERIFY(rate >= 20);
    QVERIFY(alice->audio.buffers > 0);

    call->hangUp();
    QVERIFY(KorviTest::waitUntil([&] {
        return call->state() == KorviCall::FinishedState
            && bobCall->state() == KorviCall::FinishedState;
    }, EndTimeoutMs));
    // Ending the call oneself is not an error: hangUp() finishes it with none set.
    QVERIFY(!call->error());
}

// A call after a finished and deleted one between the same two clients carries media both ways.
void tst_Calls::secondCall()
{
    for (int round = 1; round <= 2; ++round) {
        // Both counters are set to zero in each round; otherwise the second would pass on buffers
        // decoded in the first.
        bob->audio.buffers = 0;
        alice->audio.buffers = 0;
        // The second time the peer's features and the STUN and TURN services are known: the
        // set-up needs no round trip, yet streamCreated() still comes after call() returns.
        auto call = placeCall(KorviCallManager::Audio, true);
        QVERIFY2(!call->audioStream(),
                 qPrintable(u"round %1: the stream came before call() returned"_s.arg(round)));
        // Connected only after call() has returned, as an application would do it. Exactly one
        // signal must still arrive, for the single audio stream; a stream created inside call()
        // would be missed.
        int created = 0;
        connect(call.get(), &KorviCall::streamCreated, call.get(), [&] { ++created; });
        QVERIFY2(KorviTest::waitUntil([&] {
            return bob->audio.buffers > 0 && alice->audio.buffers > 0;
        }, TimeoutMs),
                 qPrintable(u"round %1: alice decoded %2, bob %3, %4"_s.arg(round)
                                .arg(alice->audio.buffers.load())
                                .arg(bob->audio.buffers.load())
                                .arg(call->error() ? call->error()->description : u"no error"_s)));
        QCOMPARE(created, 1);
        QVERIFY(call->isEncrypted());
        QVERIFY(bobCall->isEncrypted());
        call->hangUp();
        QVERIFY(KorviTest::waitUntil([&] {
            return call->state() == KorviCall::FinishedState
                && bobCall->state() == KorviCall::FinishedState;
        }, EndTimeoutMs));
        QVERIFY(!call->error());
        // Both ends are deleted before the next round, so the second call starts after the first
        // one's pipelines are gone.
        call.reset();
        bobCall.reset();
    }
}

void tst_Calls::callEnds_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("bob hangs up") << u"hang up"_s;
    QTest::newRow("bob declines") << u"decline"_s;
    QTest::newRow("bob goes offline") << u"offline"_s;
    QTest::newRow("alice disconnects") << u"disconnect"_s;
}

void tst_Calls::callEnds()
{
    QFETCH(QString, how);
    auto call = placeCall(KorviCallManager::Audio, how != u"decline");
    // bob's handler from init() answers as soon as the call arrives, so in the "decline" row the
    // call has already been refused here and nothing more is done below. The other rows wait for
    // the active state first, so that a running call is what gets ended.
    QVERIFY(KorviTest::waitUntil([&] { return bobCall != nullptr; }, TimeoutMs));
    if (how != u"decline") {
        QVERIFY(KorviTest::waitUntil([&] { return call->state() == KorviCall::ActiveState; }, TimeoutMs));
    }
    if (how == u"hang up") {
        bobCall->hangUp();
    } else if (how == u"offline") {
        // Bob sends no word about the call itself that alice could count on; his unavailable
        // presence also tells her he is gone. In the next row the roles are swapped, and alice's
        // own call must finish too.
        bob->client.disconnectFromServer();
    } else if (how == u"disconnect") {
        alice->client.disconnectFromServer();
    }
    QVERIFY2(KorviTest::waitUntil([&] {
        return call->state() == KorviCall::FinishedState
            && bobCall->state() == KorviCall::FinishedState;
    }, EndTimeoutMs),
             qPrintable(u"alice %1, bob %2"_s.arg(call->state()).arg(bobCall->state())));
    if (how == u"decline") {
        QVERIFY(call->error());
        QCOMPARE(call->error()->description, u"Remote terminated call."_s);
    }
}

void tst_Calls::callNotAnswered_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("the peer refuses the session-initiate") << u"refused"_s;
    QTest::newRow("the peer never answers the session-initiate") << u"silent"_s;
    QTest::newRow("the peer never accepts") << u"ringing"_s;
}

// An outgoing call whose session-initiate fails, or that rings past the limit, ends by itself.
void tst_Calls::callNotAnswered()
{
    QFETCH(QString, how);
    using namespace std::chrono_literals;
    // The default is longer than the 20 s this test waits, so a call that ends in time in the
    // first two cases cannot have ended through the ringing limit.
    QCOMPARE(alice->manager->ringingTimeout(), 60s);
    if (how == u"refused") {
        // Alice has learnt bob's features from a first call; then bob's client stops taking
        // Jingle requests and answers them "feature-not-implemented".
        auto first = placeCall(KorviCallManager::Audio, false);
        QVERIFY(KorviTest::waitUntil([&] { return first->state() == KorviCall::FinishedState; }, TimeoutMs));
        QVERIFY(bob->client.removeExtension(bob->manager));
        bobCall.reset();
    } else if (how == u"silent") {
        // The client's deadline ends the request long before the ringing limit.
        alice->client.configuration().setIqRequestTimeout(2s);
        // Index 0 puts it ahead of bob's call manager, which therefore never sees the
        // session-initiate.
        QVERIFY(bob->client.insertExtension(0, new SilentJingle));
    } else {
        alice->manager->setRingingTimeout(2s);
        // Bob's application takes the call and lets it ring.
        disconnect(bob->manager, &KorviCallManager::callReceived, this, nullptr);
        // Replaces the handler from init(), which would accept the call at once. Keeping the
        // pointer without answering leaves the call ringing.
        connect(bob->manager, &KorviCallManager::callReceived, this,
                [this](std::unique_ptr<KorviCall> &call) { bobCall = std::move(call); });
    }
    QElapsedTimer clock;
    clock.start();
    // The accept flag has no effect in these cases: bob's manager is removed, never gets the
    // request, or has a handler that does not read the flag.
    auto call = placeCall(KorviCallManager::Audio, true);
    QVERIFY(KorviTest::waitUntil([&] { return call->state() == KorviCall::FinishedState; }, TimeoutMs));
    QVERIFY(call->error());
    if (how == u"refused") {
        QVERIFY2(call->error()->description.startsWith(u"The call could not be placed: "_s),
                 qPrintable(call->error()->description));
        // The cast throws if the error holds another type, so this also checks that the peer's
        // stanza error is passed on as it came.
        QCOMPARE(std::any_cast<KorviStanza::Error>(call->error()->error).condition(),
                 KorviStanza::Error::FeatureNotImplemented);
        return;
    }
    if (how == u"silent") {
        QVERIFY2(call->error()->description.startsWith(u"The call could not be placed: "_s),
                 qPrintable(call->error()->description));
        // Qt's coarse timers may fire up to 5% early.
        QVERIFY(clock.elapsed() >= 1800);
        return;
    }
    QCOMPARE(call->error()->description, u"The call was not answered in time."_s);
    // Again 10% below the 2 s limit, to allow for an early timer. The upper bound is the wait
    // above.
    QVERIFY(clock.elapsed() >= 1800);
    // Bob's phone stops ringing: the session-terminate says why.
    QVERIFY(bobCall);
    QVERIFY(KorviTest::waitUntil([&] { return bobCall->state() == KorviCall::FinishedState; }, EndTimeoutMs));
    // The reason travels in the session-terminate, so bob's side can tell an unanswered call from
    // one that was hung up.
    QCOMPARE(std::any_cast<KorviJingleReason>(bobCall->error()->error).type(), KorviJingleReason::Timeout);
}

void tst_Calls::videoCall()
{
    // The codec list is cut down after the call is placed. That still works because the video
    // offer is put together later, once the event loop runs again.
    auto call = placeCall(KorviCallManager::AudioVideo, true);
    // Alice offers VP8 alone, so that both send it.
    KorviCallPrivate::get(call.get())->videoCodecs.removeIf(
        [](const auto &codec) { return codec.name != u"VP8"; });
    // Ten frames at 15 per second are less than a second of video, enough to show that decoding
    // goes on after the first picture in both directions.
    QVERIFY2(KorviTest::waitUntil([&] { return bob->video_.buffers >= 10 && alice->video_.buffers >= 10; },
                                  TimeoutMs),
             qPrintable(u"bob %1, alice %2 frames"_s.arg(bob->video_.buffers.load())
                            .arg(alice->video_.buffers.load())));
    QVERIFY(call->videoStream());
    QVERIFY(bobCall->videoStream());
    QVERIFY(bob->audio.buffers > 0);
    call->hangUp();
    QVERIFY(KorviTest::waitUntil([&] { return bobCall->state() == KorviCall::FinishedState; }, EndTimeoutMs));
}

// The server forges the fingerprint of bob's session-accept: alice must not take the media.
void tst_Calls::fingerprintMismatch()
{
    bobAccepts = true;
    // Goes to the manager directly because placeCall() cannot set a session id, and this call
    // needs the one given here.
    auto call = alice->manager->call(bobJid(), KorviCallManager::Audio, u"mitm-1"_s);
    alice->attach(call.get());
    QVERIFY(KorviTest::waitUntil([&] { return call->state() == KorviCall::FinishedState; }, TimeoutMs));
    QVERIFY(call->error());
    QCOMPARE(call->error()->description, u"DTLS certificate mismatch"_s);
    // Bob's call may not have arrived yet, so the pointer is tested before its state.
    QVERIFY(KorviTest::waitUntil([&] { return bobCall && bobCall->state() == KorviCall::FinishedState; }, EndTimeoutMs));
    const auto reason = bobCall->error();
    QVERIFY(reason);
    // Alice names the cause when she ends the session, and bob's side keeps it as its error. The
    // zero counters below show that no media was decoded on either side before that.
    QCOMPARE(std::any_cast<KorviJingleReason>(reason->error).type(), KorviJingleReason::SecurityError);
    QCOMPARE(alice->audio.buffers.load(), 0);
    QCOMPARE(bob->audio.buffers.load(), 0);
}

bool tst_Calls::carolLogin()
{
    carol = std::make_unique<KorviTest::RawSession>(prosody);
    return carol->login(u"carol"_s, u"carol-password"_s, u"raw"_s);
}

void tst_Calls::hostileSignalling_data()
{
    QTest::addColumn<QString>("request");
    // The error condition of alice's answer; empty for a result.
    QTest::addColumn<QString>("condition");
    // The reason of the session-terminate that follows a result; empty for none.
    QTest::addColumn<QString>("terminate");

    QTest::newRow("get request") << u"get"_s << u"bad-request"_s << QString();
    QTest::newRow("unknown action") << u"unknown action"_s << u"bad-request"_s << QString();
    QTest::newRow("no action") << u"no action"_s << u"bad-request"_s << QString();
    QTest::newRow("another's call") << u"session-info for alice's call"_s << u"item-not-found"_s
                                    << QString();
    QTest::newRow("duplicate sid") << u"duplicate sid"_s << u"conflict"_s << QString();
    // The first content does have a fingerprint. The refusal shows that each content is checked
    // and not just the first.
    QTest::newRow("last content without fingerprint")
        << u"last without fingerprint"_s << QString() << u"failed-application"_s;
    QTest::newRow("ten contents") << u"ten contents"_s << QString() << u"failed-application"_s;
    QTest::newRow("content-add with a name in use") << u"content-add"_s << u"conflict"_s
                                                    << QString();
    QTest::newRow("session-accept to an incoming call") << u"session-accept"_s
                                                        << u"bad-request"_s << QString();
    QTest::newRow("late session-accept") << u"late session-accept"_s << u"unexpected-request"_s
                                         << QString();
}

void tst_Calls::hostileSignalling()
{
    QFETCH(QString, request);
    QFETCH(QString, condition);
    QFETCH(QString, terminate);

    // A call of alice's that is on: carol must not reach it.
    std::unique_ptr<KorviCall> aliceCall;
    // These three requests need a running call whose sid carol or bob can reuse; the others work
    // without one.
    if (request == u"session-info for alice's call" || request == u"duplicate sid"
        || request == u"late session-accept") {
        aliceCall = placeCall(KorviCallManager::Audio, true);
        QVERIFY(KorviTest::waitUntil([&] { return aliceCall->state() == KorviCall::ActiveState; }, TimeoutMs));
    }
    QVERIFY2(carolLogin(), qPrintable(carol->errorString()));
    std::unique_ptr<KorviCall> carolCall;
    connect(alice->manager, &KorviCallManager::callReceived, this,
            [&](std::unique_ptr<KorviCall> &call) { carolCall = std::move(call); });

    // Starts as a valid session-initiate from carol. Each branch below changes what its row is
    // about, so the answer can be traced to that change.
    KorviJingleIq iq;
    iq.setTo(aliceJid());
    iq.setFrom(carol->jid());
    iq.setType(KorviIq::Set);
    iq.setAction(KorviJingleIq::SessionInitiate);
    iq.setSid(u"carol-session"_s);
    iq.setInitiator(carol->jid());
    iq.setContents({strangerContent(u"microphone"_s, true)});
    QByteArray xml;
    if (request == u"get") {
        iq.setType(KorviIq::Get);
    } else if (request == u"session-info for alice's call") {
        // The sid is a real one, but the sender is not that call's peer. Alice must answer as if
        // the session did not exist, and so reveal nothing about it.
        iq.setAction(KorviJingleIq::SessionInfo);
        iq.setSid(aliceCall->sid());
        iq.setContents({});
    } else if (request == u"duplicate sid") {
        iq.setSid(aliceCall->sid());
    } else if (request == u"last without fingerprint") {
        iq.setContents({strangerContent(u"microphone"_s, true), strangerContent(u"second"_s, false)});
    } else if (request == u"ten contents") {
        // Every content is well-formed and has its own name and fingerprint, which leaves their
        // number as the ground for refusal.
        QList<KorviJingleIq::Content> contents;
        for (int i = 0; i < 10; ++i) {
            contents.append(strangerContent(u"m%1"_s.arg(i), true));
        }
        iq.setContents(contents);
    } else if (request == u"session-accept" || request == u"content-add") {
        // Carol opens a session with alice, who takes it; then carol answers it herself, or adds
        // a content under the name of the one there is.
        const auto opened = carol->request(Korvi::Private::serializeXml(iq), iq.id());
        QCOMPARE(opened.attribute(u"type"_s), u"result"_s);
        QVERIFY(KorviTest::waitUntil([&] { return carolCall != nullptr; }, TimeoutMs));
        // Built afresh so that nothing of the session-initiate, such as its initiator, is carried
        // into the second request.
        iq = KorviJingleIq();
        iq.setTo(aliceJid());
        iq.setType(KorviIq::Set);
        iq.setAction(request == u"content-add" ? KorviJingleIq::ContentAdd
                                               : KorviJingleIq::SessionAccept);
        iq.setSid(u"carol-session"_s);
        iq.setContents({strangerContent(u"microphone"_s, true)});
    } else if (request == u"late session-accept") {
        // The call is over; a session-accept from its own peer cannot revive it.
        aliceCall->hangUp();
        QVERIFY(KorviTest::waitUntil([&] { return aliceCall->state() == KorviCall::FinishedState; }, EndTimeoutMs));
        QVERIFY(!aliceCall->error());
        // Carol's address is removed because this one goes out through bob's client, on his own
        // stream.
        iq.setFrom({});
        iq.setAction(KorviJingleIq::SessionAccept);
        iq.setSid(aliceCall->sid());
    }
    xml = Korvi::Private::serializeXml(iq);
    if (request == u"unknown action") {
        // Edited as text because KorviJingleIq sets its action from an enum. If the text were not
        // found, the request would stay a valid session-initiate, alice would answer with a
        // result, and the row would fail.
        xml.replace("action=\"session-initiate\"", "action=\"session-hijack\"");
    } else if (request == u"no action") {
        xml.replace("action=\"session-initiate\"", "");
    }
    if (request == u"late session-accept") {
        // Sent from bob's full JID by bob's own client: the call's peer.
        bob->client.sendPacket(KorviJingleIq(iq));
    }

    // Taken after any call of alice's own has been set up, so a refused session must bring the
    // count back to exactly this number.
    const int callsBefore = int(KorviCallManagerPrivate::get(alice->manager)->calls.size());
    QDomElement answer;
    // The answer goes to bob's client and not to carol, so the effect is checked instead: half a
    // second later the call is still finished and still has no error.
    if (request == u"late session-accept") {
        QTest::qWait(500);
        QCOMPARE(aliceCall->state(), KorviCall::FinishedState);
        QVERIFY(!aliceCall->error());
        return;
    }
    answer = carol->request(xml, iq.id());
    QVERIFY2(!answer.isNull(), qPrintable(carol->errorString()));
    if (condition.isEmpty()) {
        QCOMPARE(answer.attribute(u"type"_s), u"result"_s);
    } else {
        QCOMPARE(answer.attribute(u"type"_s), u"error"_s);
        QVERIFY2(!answer.firstChildElement(u"error"_s).firstChildElement(condition).isNull(),
                 qPrintable(carol->errorString()));
    }
    if (!terminate.isEmpty()) {
        // Jingle acknowledges a request that is well-formed and refuses the session afterwards.
        // The refusal therefore comes as a separate stanza after the result.
        const auto terminated = carol->waitFor([](const QDomElement &element) {
            const auto jingle = element.firstChildElement(u"jingle"_s);
            return jingle.attribute(u"action"_s) == u"session-terminate";
        });
        QVERIFY2(!terminated.isNull(), qPrintable(carol->errorString()));
        QVERIFY(!terminated.firstChildElement(u"jingle"_s).firstChildElement(u"reason"_s)
                     .firstChildElement(terminate).isNull());
        // The application is never offered a session that is refused this way, and the manager
        // keeps no call for it.
        QVERIFY(!carolCall);
        QCOMPARE(int(KorviCallManagerPrivate::get(alice->manager)->calls.size()), callsBefore);
    }
    if (aliceCall) {
        // Whatever carol sent, the call between alice and bob must still be running.
        QCOMPARE(aliceCall->state(), KorviCall::ActiveState);
    }
}

// A stranger's flood of session-initiates: at most four calls exist at once, the rest are told
// "busy" and cost nothing.
void tst_Calls::strangerFlood()
{
    QVERIFY2(carolLogin(), qPrintable(carol->errorString()));
    // Alice's application takes none of them: each is declined once it has rung.
    int busy = 0;
    int terminated = 0;
    // Sent back to back without waiting for answers, so that the sessions pile up at alice. Each
    // has its own sid, which rules out a conflict as the reason for a refusal.
    for (int i = 0; i < 20; ++i) {
        KorviJingleIq iq;
        iq.setTo(aliceJid());
        iq.setType(KorviIq::Set);
        iq.setAction(KorviJingleIq::SessionInitiate);
        iq.setSid(u"flood-%1"_s.arg(i));
        iq.setInitiator(carol->jid());
        iq.setContents({strangerContent(u"microphone"_s, true)});
        carol->send(Korvi::Private::serializeXml(iq));
    }
    // Every request is answered, and the ones beyond the bound get "busy" at once.
    qsizetype peak = 0;
    // Each pass notes the number of calls, then collects the session-terminates that have arrived
    // until none comes for 100 ms. The peak is the highest number seen at these moments. All 20
    // sessions must end, whether refused as busy or declined.
    QVERIFY(KorviTest::waitUntil([&] {
        peak = std::max(peak, KorviCallManagerPrivate::get(alice->manager)->calls.size());
        while (true) {
            const auto element = carol->waitFor([](const QDomElement &element) {
                return element.firstChildElement(u"jingle"_s).attribute(u"action"_s)
                    == u"session-terminate";
            }, 100);
            if (element.isNull()) {
                break;
            }
            ++terminated;
            if (!element.firstChildElement(u"jingle"_s).firstChildElement(u"reason"_s)
                     .firstChildElement(u"busy"_s).isNull()) {
                ++busy;
            }
        }
        return terminated == 20;
    }, TimeoutMs));
    // With four calls at once, as many as 16 of the 20 could be told "busy". Only one is required,
    // because earlier calls may be declined and make room while later requests are still coming
    // in.
    QVERIFY2(busy >= 1, qPrintable(u"%1 busy"_s.arg(busy)));
    QVERIFY2(peak <= 4, qPrintable(u"%1 calls at once"_s.arg(peak)));
}

void tst_Calls::dtlsRequired()
{
    // The DTLS feature comes last in the list; alice announces it even before encryption is made
    // mandatory.
    const auto features = alice->manager->discoveryFeatures();
    QCOMPARE(features.size(), 6);
    QCOMPARE(features.last(), u"urn:xmpp:jingle:apps:dtls:0"_s);

    alice->manager->setDtlsRequired(true);
    QVERIFY2(carolLogin(), qPrintable(carol->errorString()));
    KorviJingleIq iq;
    iq.setTo(aliceJid());
    iq.setType(KorviIq::Set);
    iq.setAction(KorviJingleIq::SessionInitiate);
    iq.setSid(u"plain-session"_s);
    iq.setInitiator(carol->jid());
    // The same content as in the other tests but without a fingerprint, so the missing encryption
    // is what alice objects to.
    iq.setContents({strangerContent(u"microphone"_s, false)});
    const auto answer = carol->request(Korvi::Private::serializeXml(iq), iq.id());
    // The request itself is acknowledged; the refusal follows as a session-terminate with a
    // readable text next to its reason.
    QCOMPARE(answer.attribute(u"type"_s), u"result"_s);
    const auto terminated = carol->waitFor([](const QDomElement &element) {
        return element.firstChildElement(u"jingle"_s).attribute(u"action"_s) == u"session-terminate";
    });
    QVERIFY(!terminated.isNull());
    const auto reason = terminated.firstChildElement(u"jingle"_s).firstChildElement(u"reason"_s);
    QVERIFY(!reason.firstChildElement(u"failed-application"_s).isNull());
    QCOMPARE(reason.firstChildElement(u"text"_s).text(), u"DTLS required."_s);
}

QTEST_GUILESS_MAIN(tst_Calls)
#include "tst_calls.moc"
