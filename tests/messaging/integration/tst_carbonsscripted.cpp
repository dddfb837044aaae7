// SPDX-License-Identifier: LGPL-2.1-or-later
// How the carbons managers switch carbons on over new and resumed sessions, with the scripted
// server: inside Bind 2, with a request of their own when Bind 2 cannot take it or is not used,
// and not again on a resumed stream; and the managers deleted from their signals and from the
// observers of the property they write.

#include "korvicarbonmanager.h"
#include "korvicarbonmanagerv2.h"
#include "korviclient.h"
#include "korvicsimanager_p.h"
#include "korvioutgoingclient.h"
#include "korvistreammanagement_p.h"
#include "korviscriptedserver.h"
#include "korvisignaldeleter.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QPointer>
#include <QPropertyNotifier>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Upper limit in milliseconds for connecting and for polled conditions. The short fixed pauses in
// the tests serve another purpose: they give something unwanted time to happen.
constexpr int TimeoutMs = 15'000;

// How the scripted server replies to a carbons request sent as an iq. It has no part in carbons
// enabled inside Bind 2.
enum class Answer { Result, Error };

} // namespace

// Makes the enum usable as a test data column, where values are stored as QVariant. The macro
// specializes a Qt template and so has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(Answer)

class tst_CarbonsScripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void enableSequence_data();
    void enableSequence();
    void olderManagerRenewsOnNewSessions();
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();

private:
    // Each carbons request the server received ("enable" or "disable").
    QStringList carbonsRequests(const ScriptedServer &server) const;
    static QByteArray answer(const QDomElement &stanza, Answer carbons);
    // Cuts the connection and connects again: resumed, or a new session when the server forgot
    // the old one.
    static bool reconnect(ScriptedServer &server, KorviClient &client, bool resume);
};

// Looks at the first child of each stanza the server recorded and keeps the tag names in the
// carbons namespace: an iq holding an enable element yields "enable". Requests inside Bind 2 do
// not show up here; the tests find those in server.carbonsEnabled.
QStringList tst_CarbonsScripted::carbonsRequests(const ScriptedServer &server) const
{
    QStringList requests;
    for (const auto &xml : server.stanzas) {
        const auto child = KorviTest::xmlToDom(xml).firstChildElement();
        if (child.namespaceURI() == u"urn:xmpp:carbons:2") {
            requests.append(child.tagName());
        }
    }
    return requests;
}

// Builds the reply to a carbons request, and an empty one for any other stanza. The id is copied
// from the request, since that is how the client matches a reply to what it sent.
QByteArray tst_CarbonsScripted::answer(const QDomElement &stanza, Answer carbons)
{
    const auto child = stanza.firstChildElement();
    const auto id = stanza.attribute(u"id"_s);
    if (child.namespaceURI() != u"urn:xmpp:carbons:2") {
        return {};
    }
    if (carbons == Answer::Result) {
        return u"<iq type='result' id='%1'/>"_s.arg(id).toUtf8();
    }
    // The text element is what enableSequence expects to find again at the end of the manager's
    // log message.
    return u"<iq type='error' id='%1'><error type='cancel'><not-allowed "
           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/><text "
           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>No carbons here</text></error></iq>"_s
        .arg(id)
        .toUtf8();
}

// Returns true only if the client reconnected and got the kind of session asked for. If resume is
// false but the stream was resumed after all, the last comparison is true == false and the call
// fails.
bool tst_CarbonsScripted::reconnect(ScriptedServer &server, KorviClient &client, bool resume)
{
    QSignalSpy connected(&client, &KorviClient::connected);
    server.dropConnections();
    // The client has to notice the cut before it is told to connect again.
    if (!KorviTest::waitUntil([&] { return !client.isConnected(); }, TimeoutMs)) {
        return false;
    }
    if (!resume) {
        // Without its stored sessions the server cannot resume the stream, so the client falls
        // back to a new session.
        server.smSessions.clear();
    }
    client.stream()->connectToHost();
    return KorviTest::waitUntil([&] { return connected.size() == 1; }, TimeoutMs)
        && (client.streamManagementState() == KorviClient::StreamManagementResumed) == resume;
}

// The third column is the state at the moment of connecting, the fourth the state once the
// server's reply has been handled. In the first row the reply is never used, because no separate
// request is sent.
void tst_CarbonsScripted::enableSequence_data()
{
    QTest::addColumn<bool>("carbonsInline");
    QTest::addColumn<Answer>("serverAnswer");
    QTest::addColumn<bool>("enabledByBind2");
    QTest::addColumn<bool>("enabledAfterRequest");

    QTest::newRow("Bind 2 takes carbons") << true << Answer::Result << true << true;
    QTest::newRow("Bind 2 without carbons, request succeeds")
        << false << Answer::Result << false << true;
    QTest::newRow("Bind 2 without carbons, request fails")
        << false << Answer::Error << false << false;
}

// Takes one manager through a first session, a resumed one and a new one, then unregisters it. At
// each stage the requests seen by the server are compared with the state and the log of the
// manager.
void tst_CarbonsScripted::enableSequence()
{
    QFETCH(bool, carbonsInline);
    QFETCH(Answer, serverAnswer);
    QFETCH(bool, enabledByBind2);
    QFETCH(bool, enabledAfterRequest);

    ScriptedServer::Options options;
    options.carbonsInline = carbonsInline;
    options.answer = [serverAnswer](const QDomElement &stanza) {
        return answer(stanza, serverAnswer);
    };
    ScriptedServer server(options);
    QVERIFY(server.listen());
    KorviClient client(KorviClient::NoManagers);
    auto *manager = new KorviCarbonManagerV2;
    QVERIFY(client.addExtension(manager));
    QStringList log;
    connect(manager, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType, const QString &text) { log.append(text); });
    // What the manager reports when the session starts, before any answer.
    QList<bool> atConnected;
    connect(&client, &KorviClient::connected, this,
            [&] { atConnected.append(manager->enabled().value()); });
    QList<bool> changes;
    // The notifier object must be kept, because the observer is removed when it is destroyed. It
    // records each change of the property, so a brief drop and return is seen even if the final
    // value is the same.
    const auto notifier = manager->enabled().addNotifier(
        [&] { changes.append(manager->enabled().value()); });

    // The first number counts connected signals, including that of a resumed stream, and the
    // second counts sessions that were really new. After a first session, a resumption and a new
    // session the call is therefore (3, 2).
    const auto expectSession = [&](int connections, int session) {
        const auto requests = carbonsRequests(server);
        QCOMPARE(atConnected.size(), connections);
        QCOMPARE(atConnected.last(), enabledByBind2);
        // With Bind 2 the server has noted one enabling per new session and received no iq.
        // Otherwise it has received one iq per new session and noted nothing.
        if (enabledByBind2) {
            QCOMPARE(requests.size(), 0);
            QCOMPARE(server.carbonsEnabled.size(), session);
        } else {
            QVERIFY(KorviTest::waitUntil([&] { return carbonsRequests(server).size() == session; },
                                         TimeoutMs));
            QCOMPARE(carbonsRequests(server).last(), u"enable"_s);
            QVERIFY(server.carbonsEnabled.isEmpty());
            // The log is part of the condition because the state alone proves nothing when the
            // request fails: it is false before the reply and false after it.
            QVERIFY(KorviTest::waitUntil(
                [&] { return manager->enabled().value() == enabledAfterRequest && !log.isEmpty(); },
                TimeoutMs));
            QCOMPARE(log.last(), enabledAfterRequest
                         ? u"Message Carbons enabled."_s
                         : u"Could not enable message carbons: No carbons here"_s);
        }
    };

    QVERIFY(KorviTest::connectClient(client, server.clientConfiguration(), TimeoutMs));
    expectSession(1, 1);
    // A failed check inside the lambda returns from the lambda only, so the test function has to
    // stop by itself.
    if (QTest::currentTestFailed()) {
        return;
    }
    QCOMPARE(manager->enabled().value(), enabledAfterRequest);

    // Resumed: nothing is asked, the state stays.
    const auto requestsBefore = carbonsRequests(server).size();
    const auto changesBefore = changes.size();
    QVERIFY(reconnect(server, client, true));
    // Gives a stray request time to reach the server before the count is compared.
    QTest::qWait(100);
    QCOMPARE(carbonsRequests(server).size(), requestsBefore);
    QCOMPARE(manager->enabled().value(), enabledAfterRequest);
    QCOMPARE(changes.size(), changesBefore);

    // A new session asks again.
    log.clear();
    QVERIFY(reconnect(server, client, false));
    expectSession(3, 2);
    if (QTest::currentTestFailed()) {
        return;
    }
    QCOMPARE(manager->enabled().value(), enabledAfterRequest);
    // Limited to the row whose request succeeds. There the state falls to false when the new
    // session starts and rises to true with the reply; when the request fails, it was false all
    // along.
    if (!enabledByBind2 && enabledAfterRequest) {
        // Dropped at the new session, back when the server agreed.
        QCOMPARE(changes.mid(changesBefore), (QList<bool> {false, true}));
    }

    // Unregistered: Bind 2 no longer asks.
    QVERIFY(client.removeExtension(manager));
    // The flag sits in the stream, which outlives the registration. Left set, it would go on
    // asking for carbons with no manager to handle them.
    QVERIFY(!client.stream()->carbonManager().enableWithBind2);
}

// The older manager is driven by setCarbonsEnabled(). It sends a request when the wanted state
// changes, and repeats an enable when a new session starts while carbons are wanted.
void tst_CarbonsScripted::olderManagerRenewsOnNewSessions()
{
    ScriptedServer::Options options;
    options.answer = [](const QDomElement &stanza) { return answer(stanza, Answer::Result); };
    ScriptedServer server(options);
    QVERIFY(server.listen());
    KorviClient client(KorviClient::NoManagers);
    QVERIFY(KorviTest::connectClient(client, server.clientConfiguration(), TimeoutMs));

    // Switched on before registration: registering sends nothing.
    auto *manager = new KorviCarbonManager;
    manager->setCarbonsEnabled(true);
    QVERIFY(client.addExtension(manager));
    QTest::qWait(100);
    QVERIFY(carbonsRequests(server).isEmpty());
    // The older manager never asks inside Bind 2.
    QVERIFY(server.carbonsEnabled.isEmpty());

    // A resumed session keeps the server's state, a new one has lost it.
    QVERIFY(reconnect(server, client, true));
    QTest::qWait(100);
    QVERIFY(carbonsRequests(server).isEmpty());
    QVERIFY(reconnect(server, client, false));
    QVERIFY(KorviTest::waitUntil([&] { return carbonsRequests(server).size() == 1; }, TimeoutMs));
    QCOMPARE(carbonsRequests(server), QStringList {u"enable"_s});

    // Only changes are sent.
    manager->setCarbonsEnabled(true);
    // Setting true again changes nothing, so the list of requests grows from enable to enable,
    // disable. A repeated enable would have taken the second place and failed the check of the
    // last entry.
    manager->setCarbonsEnabled(false);
    QVERIFY(KorviTest::waitUntil([&] { return carbonsRequests(server).size() == 2; }, TimeoutMs));
    QCOMPARE(carbonsRequests(server).last(), u"disable"_s);
    QVERIFY(!manager->carbonsEnabled());
    // Acknowledgements are asked for in bursts: once the server has confirmed what it handled,
    // the new session sends none of it again.
    QVERIFY(KorviTest::waitUntil([&] { return !client.stream()->streamAckManager().hasQueuedPackets(); },
                                 TimeoutMs));
    // Carbons are now switched off, so a new session must not bring an enable. The total stays at
    // the one sent earlier.
    QVERIFY(reconnect(server, client, false));
    QTest::qWait(100);
    // Stream management may send the unacknowledged disable again, but nothing enables.
    QCOMPARE(carbonsRequests(server).count(u"enable"_s), 1);
}

// A row names the manager, the signal and what triggers it. The test also fetches a victim, which
// is not given here but added by addDeletionRows().
void tst_CarbonsScripted::deletedFromItsSignals_data()
{
    KorviTest::addDeletionRows({
        // The property's observers run inside the manager's write.
        {"v2", "enabled", "enabled by its request"},
        {"v2", "enabled", "disabled by a new session"},
        {"older", "messageReceived", "carbon copies"},
        {"older", "messageSent", "carbon copies"},
    });
}

// Deletes the manager or its client from within a handler the manager itself has set off, then
// lets the event loop run on. Code that touched the deleted object after the handler returned
// would show up here.
void tst_CarbonsScripted::deletedFromItsSignals()
{
    QFETCH(QString, manager);
    QFETCH(QString, signal);
    QFETCH(QString, stimulus);
    QFETCH(QString, victim);

    ScriptedServer::Options options;
    // Without carbons inside Bind 2: the manager asks with a request of its own.
    options.carbonsInline = false;
    options.answer = [](const QDomElement &stanza) { return answer(stanza, Answer::Result); };
    ScriptedServer server(options);
    QVERIFY(server.listen());
    // Allocated on the heap and watched by a QPointer, because the client itself may be the
    // victim. The pointer then becomes null, which the end of the test relies on.
    QPointer<KorviClient> client = new KorviClient(KorviClient::NoManagers);
    client->setLogger(nullptr);
    KorviClientExtension *extension = nullptr;
    KorviCarbonManagerV2 *v2 = nullptr;
    if (manager == u"v2") {
        extension = v2 = new KorviCarbonManagerV2;
    } else {
        auto *older = new KorviCarbonManager;
        older->setCarbonsEnabled(true);
        extension = older;
    }
    QVERIFY(client->addExtension(extension));
    QPointer<KorviClientExtension> target = extension;
    KorviTest::SignalDeleter deleter;
    deleter.deleteVictim(victim, client, target);
    // Optional because the observer is installed at a different time in each case and not at all
    // for the signals of the older manager.
    std::optional<QPropertyNotifier> notifier;
    const bool wanted = stimulus == u"enabled by its request";
    const auto observe = [&] {
        // The deletion is triggered only by the value under test: true for the request that
        // succeeds, false for the new session. Other changes pass without effect.
        notifier = v2->enabled().addNotifier([&, v2, wanted] {
            if (v2->enabled().value() == wanted) {
                deleter.fire();
            }
        });
    };
    // Here the observer has to be in place before connecting, since the reply may be handled while
    // the connection is still being waited for.
    if (stimulus == u"enabled by its request") {
        observe();
    } else if (signal != u"enabled") {
        QVERIFY(deleter.connectTo(extension, signal));
    }
    QVERIFY(KorviTest::connectClient(*client, server.clientConfiguration(), TimeoutMs));
    if (stimulus == u"disabled by a new session") {
        // The state has to be true first, or the new session would have nothing to reset.
        // Observing starts after that, so the next change seen is the fall to false.
        QVERIFY(KorviTest::waitUntil([&] { return v2->enabled().value(); }, TimeoutMs));
        observe();
        client->disconnectFromServer();
        QVERIFY(KorviTest::waitUntil(
            [&] { return client->state() == KorviClient::DisconnectedState; }, TimeoutMs));
        client->connectToServer(server.clientConfiguration());
    } else if (stimulus == u"carbon copies") {
        // The wrapper comes from the account's own bare address, as a genuine copy does, and the
        // inner message goes from Bob to another resource. The direction becomes the tag name,
        // sent or received.
        const auto copy = [](const QString &direction, const QString &body) {
            return u"<message from='%1' to='%1/laptop'><%2 xmlns='urn:xmpp:carbons:2'><forwarded "
                   "xmlns='urn:xmpp:forward:0'><message xmlns='jabber:client' "
                   "from='bob@example.org/phone' to='%1/phone' type='chat'><body>%3</body>"
                   "</message></forwarded></%2></message>"_s.arg(ScriptedServer::bareJid(),
                                                                direction, body);
        };
        const auto direction = signal == u"messageSent" ? u"sent"_s : u"received"_s;
        // Both copies go out in one piece. The first one triggers the deletion while the second is
        // still to be handled, which is the harder case for the client.
        server.sendToSessions((copy(direction, u"one"_s) + copy(direction, u"two"_s)).toUtf8());
    }
    QVERIFY2(KorviTest::waitUntil([&] { return deleter.deleted; }, TimeoutMs),
             QTest::currentDataTag());
    // The manager is gone whichever victim was chosen, because deleting the client takes its
    // extensions along. The client itself must survive when only the manager was deleted.
    QVERIFY(!target);
    QCOMPARE(bool(client), victim != u"client");
    // Leaves time for events still queued at the moment of the deletion, including the second
    // carbon copy.
    QTest::qWait(300);
    notifier.reset();
    // Does nothing if the client was the victim, since the pointer is null by then.
    delete client.data();
}

QTEST_GUILESS_MAIN(tst_CarbonsScripted)
#include "tst_carbonsscripted.moc"
