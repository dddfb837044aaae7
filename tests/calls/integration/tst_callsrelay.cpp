// SPDX-License-Identifier: LGPL-2.1-or-later
// A call between two Korvi clients in a network where only the TURN relay can carry the media:
// Prosody (with turn_external) and coturn in namespace t, alice in a, bob in b, which reach t but
// not each other. Each client runs on a thread of its own inside its namespace, since sockets
// belong to the namespace of the thread that makes them. Needs root; skips without.
#include "korvicall.h"
#include "korvicallmanager.h"
#include "korvicallstream.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korviprosodyserver.h"
#include "korvirelaynetwork.h"
#include "korvitestwait.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QTest>
#include <QThread>

#include <gst/gst.h>

#include <atomic>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int TimeoutMs = 30'000;
const QString TurnSecret = u"korvi-relay-secret"_s;

// A thread whose event loop runs inside a namespace.
class NamespaceThread : public QThread
{
public:
    explicit NamespaceThread(const KorviTest::NetworkNamespace &space)
        : m_space(space)
    {
    }
    ~NamespaceThread() override
    {
        quit();
        wait();
    }

protected:
    void run() override
    {
        m_space.run([this] { return exec(); });
    }

private:
    const KorviTest::NetworkNamespace &m_space;
};

// One side: a client on its own thread, with media into and counters behind its call.
struct Party
{
    explicit Party(const KorviTest::NetworkNamespace &space)
        : thread(space)
    {
        context.moveToThread(&thread);
        thread.start();
        runThere([this] {
            client = new KorviClient(KorviClient::NoManagers);
            client->addExtension(new KorviDiscoveryManager);
            manager = new KorviCallManager;
            client->addExtension(manager);
            QObject::connect(client, &KorviClient::connected, client, [this] { online = true; });
            QObject::connect(client, &KorviClient::disconnected, client, [this] { online = false; });
        });
    }
    ~Party()
    {
        runThere([this] {
            call.reset();
            delete client;
        });
        thread.quit();
        thread.wait();
    }

    template<typename Function> void runThere(Function function)
    {
        QMetaObject::invokeMethod(&context, function, Qt::BlockingQueuedConnection);
    }

    void attach()
    {
        GstElement *pipeline = call->pipeline();
        auto *stream = call->audioStream();
        stream->setSendPadCallback([pipeline](GstPad *pad) {
            GstElement *source = gst_parse_bin_from_description(
                "audiotestsrc is-live=true ! audioconvert ! audioresample", TRUE, nullptr);
            gst_bin_add(GST_BIN(pipeline), source);
            GstPad *sourcePad = gst_element_get_static_pad(source, "src");
            gst_pad_link(sourcePad, pad);
            gst_object_unref(sourcePad);
            gst_element_sync_state_with_parent(source);
        });
        stream->setReceivePadCallback([this, pipeline](GstPad *pad) {
            GstElement *sink = gst_element_factory_make("fakesink", nullptr);
            g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, "async", FALSE, nullptr);
            g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement *, GstBuffer *, GstPad *, gpointer data) {
                                 ++*static_cast<std::atomic_int *>(data);
                             }),
                             &decoded);
            gst_bin_add(GST_BIN(pipeline), sink);
            GstPad *sinkPad = gst_element_get_static_pad(sink, "sink");
            gst_pad_link(pad, sinkPad);
            gst_object_unref(sinkPad);
            gst_element_sync_state_with_parent(sink);
        });
    }

    NamespaceThread thread;
    QObject context;
    KorviClient *client = nullptr;
    KorviCallManager *manager = nullptr;
    std::unique_ptr<KorviCall> call;
    std::atomic_bool online = false;
    std::atomic_int decoded = 0;
    std::atomic<int> state = -1;
};

} // namespace

class tst_CallsRelay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void callThroughTheRelay();
};

void tst_CallsRelay::callThroughTheRelay()
{
    gst_init(nullptr, nullptr);
    KorviTest::RelayNetwork network;
    KorviTest::TurnServer::Options turnOptions;
    turnOptions.authSecret = TurnSecret;
    KORVI_START_RELAY_NETWORK(network, turnOptions);

    KorviTest::ProsodyServer prosody;
    prosody.setHost(QString::fromLatin1(KorviTest::RelayNetwork::RelayAddress));
    prosody.setNetworkNamespace(&network.t());
    prosody.setLogLevel(u"info"_s);
    prosody.enableModule(u"turn_external"_s);
    prosody.addGlobalConfig(u"turn_external_secret = \"%1\"\nturn_external_host = \"%2\"\n"
                            "turn_external_port = %3\nturn_external_ttl = 600\n"_s
                                .arg(TurnSecret, QString::fromLatin1(KorviTest::RelayNetwork::RelayAddress))
                                .arg(KorviTest::RelayNetwork::RelayPort));
    QVERIFY(prosody.registerUser(u"alice"_s, u"alice-password"_s));
    QVERIFY(prosody.registerUser(u"bob"_s, u"bob-password"_s));
    QVERIFY2(prosody.start(), qPrintable(prosody.errorString()));

    Party alice(network.a());
    Party bob(network.b());
    const auto aliceConfig = prosody.clientConfiguration(u"alice"_s, u"alice-password"_s);
    const auto bobConfig = prosody.clientConfiguration(u"bob"_s, u"bob-password"_s);
    alice.runThere([&] { alice.client->connectToServer(aliceConfig); });
    bob.runThere([&] { bob.client->connectToServer(bobConfig); });
    QVERIFY(KorviTest::waitUntil([&] { return alice.online && bob.online; }, TimeoutMs));

    QString bobJid;
    bob.runThere([&] {
        bobJid = bob.client->configuration().jid();
        QObject::connect(bob.manager, &KorviCallManager::callReceived, bob.manager,
                         [&](std::unique_ptr<KorviCall> &call) {
                             bob.call = std::move(call);
                             bob.attach();
                             QObject::connect(bob.call.get(), &KorviCall::stateChanged, bob.call.get(),
                                              [&](KorviCall::State state) { bob.state = state; });
                             bob.call->accept();
                         });
    });
    // The pairs ICE selects: only the relay's address can join a and b.
    QMutex selectedMutex;
    QStringList selected;
    alice.runThere([&] {
        QObject::connect(alice.manager, &KorviLoggable::logMessage, alice.manager,
                         [&](KorviLogger::MessageType, const QString &text) {
                             if (text.startsWith(u"ICE pair selected")) {
                                 QMutexLocker locker(&selectedMutex);
                                 selected.append(text);
                             }
                         });
    });
    QElapsedTimer clock;
    clock.start();
    alice.runThere([&] {
        alice.call = alice.manager->call(bobJid, KorviCallManager::Audio);
        QObject::connect(alice.call.get(), &KorviCall::streamCreated, alice.call.get(),
                         [&](KorviCallStream *) { alice.attach(); });
        QObject::connect(alice.call.get(), &KorviCall::stateChanged, alice.call.get(),
                         [&](KorviCall::State state) { alice.state = state; });
    });
    QVERIFY2(KorviTest::waitUntil([&] { return bob.decoded > 0 && alice.decoded > 0; }, TimeoutMs),
             qPrintable(u"alice state %1, bob state %2"_s.arg(alice.state.load()).arg(bob.state.load())));
    const auto firstBuffer = clock.elapsed();
    QCOMPARE(alice.state.load(), int(KorviCall::ActiveState));
    bool encrypted = false;
    alice.runThere([&] { encrypted = alice.call->isEncrypted(); });
    QVERIFY(encrypted);
    {
        QMutexLocker locker(&selectedMutex);
        QVERIFY(!selected.isEmpty());
        for (const auto &text : std::as_const(selected)) {
            QVERIFY2(text.contains(QLatin1StringView(KorviTest::RelayNetwork::RelayAddress)), qPrintable(text));
        }
    }

    const int before = bob.decoded;
    QTest::qWait(5000);
    qInfo("through the relay: call to first decoded buffer at both %lld ms (target <= 5000); "
          "decoded buffers per second at bob %.1f (encoder: 25)",
          firstBuffer, (bob.decoded - before) / 5.0);
    QVERIFY(bob.decoded - before >= 100);

    alice.runThere([&] { alice.call->hangUp(); });
    QVERIFY(KorviTest::waitUntil([&] {
        return alice.state == KorviCall::FinishedState && bob.state == KorviCall::FinishedState;
    }, 5000));
}

QTEST_GUILESS_MAIN(tst_CallsRelay)
#include "tst_callsrelay.moc"
