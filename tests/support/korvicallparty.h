// SPDX-License-Identifier: LGPL-2.1-or-later
// One side of a call in a network namespace, for the call tests and benchmarks in the relay
// network: a client with a call manager on a thread of its own inside the namespace (sockets
// belong to the namespace of the thread that makes them), a tone into its call and a counter
// behind it. Header only: its users link GStreamer, the peers' library does not.
#pragma once

#include "korvicall.h"
#include "korvicallmanager.h"
#include "korvicallstream.h"
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korviprosodyserver.h"
#include "korvirelaynetwork.h"
#include "korvitestwait.h"

#include <QElapsedTimer>
#include <QThread>

#include <gst/gst.h>

#include <atomic>
#include <memory>

namespace KorviTest {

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
struct CallParty
{
    explicit CallParty(const KorviTest::NetworkNamespace &space)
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
    ~CallParty()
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

    // Keeps a call that arrived, with the tone and the counter attached and its state followed
    // in `state` (on this party's thread).
    void takeCall(std::unique_ptr<KorviCall> &arrived)
    {
        call = std::move(arrived);
        attach();
        QObject::connect(call.get(), &KorviCall::stateChanged, call.get(),
                         [this](KorviCall::State newState) { state = newState; });
    }

    // The time of the first decoded buffer, -1 before.
    qint64 firstDecodedAt(const QElapsedTimer &clock)
    {
        if (decoded > 0 && firstDecoded < 0) {
            firstDecoded = clock.elapsed();
        }
        return firstDecoded;
    }

    NamespaceThread thread;
    QObject context;
    qint64 firstDecoded = -1;
    KorviClient *client = nullptr;
    KorviCallManager *manager = nullptr;
    std::unique_ptr<KorviCall> call;
    std::atomic_bool online = false;
    std::atomic_int decoded = 0;
    std::atomic<int> state = -1;
};

// The relay network with Prosody (turn_external, time-limited TURN credentials) beside coturn in
// t, and alice in a and bob in b online. Needs root.
struct RelayedCallNetwork
{
    static constexpr int TimeoutMs = 30'000;
    static QString alicePassword() { return QStringLiteral("alice-password"); }
    static QString bobPassword() { return QStringLiteral("bob-password"); }

    bool start()
    {
        const QString secret = QStringLiteral("korvi-relay-secret");
        TurnServer::Options turnOptions;
        turnOptions.authSecret = secret;
        if (!network.start(turnOptions)) {
            errorString = network.errorString();
            return false;
        }
        const auto relay = QString::fromLatin1(RelayNetwork::RelayAddress);
        prosody.setHost(relay);
        prosody.setNetworkNamespace(&network.t());
        prosody.setLogLevel(QStringLiteral("info"));
        prosody.enableModule(QStringLiteral("turn_external"));
        prosody.addGlobalConfig(QStringLiteral("turn_external_secret = \"%1\"\n"
                                               "turn_external_host = \"%2\"\n"
                                               "turn_external_port = %3\nturn_external_ttl = 600\n")
                                    .arg(secret, relay)
                                    .arg(RelayNetwork::RelayPort));
        if (!prosody.registerUser(QStringLiteral("alice"), alicePassword())
            || !prosody.registerUser(QStringLiteral("bob"), bobPassword()) || !prosody.start()) {
            errorString = prosody.errorString();
            return false;
        }
        return connectClients();
    }

    // New clients for alice and bob, online; the old ones go first.
    bool connectClients()
    {
        alice.reset();
        bob.reset();
        alice = std::make_unique<CallParty>(network.a());
        bob = std::make_unique<CallParty>(network.b());
        const auto aliceConfig = prosody.clientConfiguration(QStringLiteral("alice"), alicePassword());
        const auto bobConfig = prosody.clientConfiguration(QStringLiteral("bob"), bobPassword());
        alice->runThere([&] { alice->client->connectToServer(aliceConfig); });
        bob->runThere([&] { bob->client->connectToServer(bobConfig); });
        if (!waitUntil([&] { return alice->online && bob->online; }, TimeoutMs)) {
            errorString = QStringLiteral("The clients did not connect");
            return false;
        }
        bob->runThere([&] { bobJid = bob->client->configuration().jid(); });
        return true;
    }

    // Alice hangs up, bob's call is waited for (6 s at most) to finish, and both calls go.
    void endCall()
    {
        alice->runThere([&] {
            if (alice->call) {
                alice->call->hangUp();
            }
        });
        (void)waitUntil([&] { return bob->state == KorviCall::FinishedState; }, 6000);
        alice->runThere([&] { alice->call.reset(); });
        bob->runThere([&] { bob->call.reset(); });
    }

    RelayNetwork network;
    ProsodyServer prosody;
    std::unique_ptr<CallParty> alice;
    std::unique_ptr<CallParty> bob;
    QString bobJid;
    QString errorString;
};

} // namespace KorviTest
