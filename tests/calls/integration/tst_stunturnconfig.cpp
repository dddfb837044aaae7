// SPDX-License-Identifier: LGPL-2.1-or-later
// The STUN and TURN servers of calls: the fallbacks, a scripted server for every kind of answer,
// and Prosody's turn_external with coturn taking the time-limited credentials it hands out; and
// an outgoing call hung up while its set-up waits for them or for the peer's features.
#include "korvicall.h"
#include "korvicallmanager.h"
#include "korvicallmanager_p.h"
#include "korvicallstream.h"
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korvilogrecorder.h"
#include "korviprosodyserver.h"
#include "korviscriptedserver.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"
#include "korviturnallocation.h"
#include "korviturnserver.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Drives a call manager through fetching its STUN and TURN servers and checks what it holds
// afterwards. Apart from the plain fallback test and the Prosody one, a scripted server answers
// the client's requests from lambdas that also count or hold back stanzas, so a test can compare
// the number of requests with what the manager has learnt. Refreshes are coroutines: watch() turns
// one into a flag that waitUntil() polls while the event loop runs. The lambdas write to locals of
// the test by reference, so those are declared before the server that uses them.
constexpr int TimeoutMs = 15'000;

// Wraps `services` as the result of an extdisco request. The id is copied from the request because
// an XMPP client matches an answer to its request by it. Both values go into one arg() call, so a
// percent sign inside `services` is not taken for a placeholder.
QString servicesAnswer(const QDomElement &request, const QString &services)
{
    return u"<iq xmlns='jabber:client' type='result' id='%1' from='example.org'>"
           "<services xmlns='urn:xmpp:extdisco:2'>%2</services></iq>"_s
        .arg(request.attribute(u"id"_s), services);
}

// The word "error" in place of a service element selects an error answer. That answer holds
// nothing specific to credentials, so the tests also use it to refuse a services request.
QString credentialsAnswer(const QDomElement &request, const QString &service)
{
    if (service == u"error") {
        return u"<iq xmlns='jabber:client' type='error' id='%1' from='example.org'><error "
               "type='cancel'><item-not-found "
               "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s
            .arg(request.attribute(u"id"_s));
    }
    return u"<iq xmlns='jabber:client' type='result' id='%1' from='example.org'>"
           "<credentials xmlns='urn:xmpp:extdisco:2'>%2</credentials></iq>"_s
        .arg(request.attribute(u"id"_s), service);
}

// Sets the flag once the task finished.
KorviTask<void> markFinished(KorviTask<void> task, std::shared_ptr<bool> finished)
{
    // The flag is a shared pointer held by value in the coroutine, so it stays valid when a test
    // has already returned after a failed check and the task finishes later.
    co_await task;
    *finished = true;
}

// Gives a test something to poll instead of a task to await, as a test function is no coroutine.
// The task returned by markFinished() is dropped here, so this relies on the coroutine running on
// without its handle.
std::shared_ptr<bool> watch(KorviTask<void> task)
{
    auto finished = std::make_shared<bool>(false);
    markFinished(std::move(task), finished);
    return finished;
}

KorviTask<void> appendWhenFinished(KorviTask<void> task, QList<int> *order, int number)
{
    // Several tasks share one list, so the numbers end up in the order in which the tasks resumed,
    // not the order in which they were started.
    co_await task;
    order->append(number);
}

QString text(const Korvi::StunServer &server)
{
    return u"%1:%2"_s.arg(server.host.toString()).arg(server.port);
}

QString text(const std::optional<Korvi::TurnServer> &server)
{
    if (!server) {
        return u"none"_s;
    }
    return u"%1:%2 %3"_s.arg(server->host.toString()).arg(server->port).arg(server->username);
}

} // namespace

// Qt Test runs the private slots as tests and calls a slot with the suffix _data first to fill the
// rows of its namesake. Helpers such as refresh() are free functions, since as private slots they
// would be run as tests too.
class tst_StunTurnConfig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fallbacks();
    void serverAnswers_data();
    void serverAnswers();
    void oneFetchForAllCallers();
    void fetchedAgainAfterNewSession_data();
    void fetchedAgainAfterNewSession();
    void failedFetchRetriedAfterAMinute();
    void hangUpWhileSettingUp_data();
    void hangUpWhileSettingUp();
    void prosodyTurnExternal_data();
    void prosodyTurnExternal();
};

void tst_StunTurnConfig::fallbacks()
{
    KorviCallManager manager;
    KorviTest::LogRecorder log(&manager);
    manager.setFallbackStunServers({{QHostAddress(u"192.0.2.1"_s), 3478}, {}, {}});
    // Comparing the whole list also proves that the two null entries share a single warning and
    // that the valid one causes none.
    QCOMPARE(log.warnings,
             QStringList {u"Fallback STUN servers contains 2 invalid servers with a null host address."_s});
    // A valid list adds no warning, so the count stays at 1. It also replaces the earlier list
    // instead of extending it, which the size check at the end relies on.
    manager.setFallbackStunServers({{QHostAddress(u"192.0.2.1"_s), 3478}});
    QCOMPARE(log.warnings.size(), 1);
    manager.setFallbackTurnServer(Korvi::TurnServer {});
    QCOMPARE(log.warnings.last(), u"Fallback TURN server has invalid null host address."_s);
    // Having no fallback is a valid setting, unlike a server with a null address: the count stays
    // at 2, one warning for STUN and one for TURN.
    manager.setFallbackTurnServer(std::nullopt);
    QCOMPARE(log.warnings.size(), 2);
    auto *d = KorviCallManagerPrivate::get(&manager);
    // Three entries were first passed and two were null, which leaves one; the second call set
    // that same one again. No client is involved, so the fallbacks are all there is.
    QCOMPARE(d->stunServers().size(), 3 - 2);
    QVERIFY(!d->turnServer());
}

// `services` and `credentials` are the XML put into the two answers, or "error" for a refusal. An
// empty `credentialsHost` means that no credentials request may be sent at all, and `fetchesAgain`
// tells whether a second refresh must ask the server once more.
void tst_StunTurnConfig::serverAnswers_data()
{
    QTest::addColumn<QString>("services");
    QTest::addColumn<QString>("credentials");
    QTest::addColumn<QStringList>("stun");
    QTest::addColumn<QString>("turn");
    QTest::addColumn<QString>("credentialsHost");
    QTest::addColumn<bool>("fetchesAgain");

    // Both times are taken when the rows are built, before any of them runs. An hour ahead is far
    // beyond what the rows take, so `future` cannot expire between the two refreshes of a row.
    const auto past = QDateTime::currentDateTimeUtc().addSecs(-10).toString(Qt::ISODate);
    const auto future = QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate);
    // The TURN service has no port either, so it is passed over before credentials are asked for:
    // the fallback is used and no credentials request is expected.
    QTest::newRow("STUN services first, then the fallback; no port is ignored")
        << u"<service type='stun' host='192.0.2.10' port='3478'/><service type='stun' "
           "host='192.0.2.11'/><service type='turn' host='192.0.2.12'/>"_s
        << QString() << QStringList {u"192.0.2.10:3478"_s, u"198.51.100.9:19302"_s}
        << u"198.51.100.9:3478 fallback"_s << QString() << false;
    // The services answer already carries user name and password, so no second request follows.
    // The fallback is replaced for TURN only; the STUN fallback stays in the list.
    QTest::newRow("TURN with credentials wins over the fallback")
        << u"<service type='turn' host='192.0.2.12' port='3479' username='u' password='p' "
           "expires='%1'/>"_s.arg(future)
        << QString() << QStringList {u"198.51.100.9:19302"_s} << u"192.0.2.12:3479 u"_s
        << QString() << false;
    QTest::newRow("credentials asked for the second TURN service only")
        << u"<service type='turn' host='192.0.2.12' port='3479'/><service type='turn' "
           "host='192.0.2.13' port='3480'/>"_s
        << u"<service type='turn' host='192.0.2.13' port='3480' username='u2' password='p2'/>"_s
        << QStringList {u"198.51.100.9:19302"_s} << u"192.0.2.13:3480 u2"_s
        << u"192.0.2.13"_s << false;
    // The port 3479 from the services answer does not fill the gap: credentials without a port of
    // their own are unusable as a whole.
    QTest::newRow("credentials without a port: the fallback")
        << u"<service type='turn' host='192.0.2.12' port='3479'/>"_s
        << u"<service type='turn' host='192.0.2.12' username='u' password='p'/>"_s
        << QStringList {u"198.51.100.9:19302"_s} << u"198.51.100.9:3478 fallback"_s
        << u"192.0.2.12"_s << false;
    QTest::newRow("credentials refused: the fallback")
        << u"<service type='turn' host='192.0.2.12' port='3479'/>"_s << u"error"_s
        << QStringList {u"198.51.100.9:19302"_s} << u"198.51.100.9:3478 fallback"_s
        << u"192.0.2.12"_s << false;
    // The top-level domain "invalid" is reserved and never resolves, so the second lookup fails on
    // any network. The row also needs localhost to resolve to the IPv4 address.
    QTest::newRow("host names are resolved; an unknown one is dropped")
        << u"<service type='stun' host='localhost' port='3478'/><service type='stun' "
           "host='no-such-host.invalid' port='3478'/>"_s
        << QString() << QStringList {u"127.0.0.1:3478"_s, u"198.51.100.9:19302"_s}
        << u"198.51.100.9:3478 fallback"_s << QString() << false;
    // The expired server is still in use after the first refresh; expiry only makes the next
    // refresh ask again. The server then repeats its answer, and the count ends at 2.
    QTest::newRow("expired credentials are fetched again")
        << u"<service type='turn' host='192.0.2.12' port='3479' username='u' password='p' "
           "expires='%1'/>"_s.arg(past)
        << QString() << QStringList {u"198.51.100.9:19302"_s} << u"192.0.2.12:3479 u"_s
        << QString() << true;
    // A failure counts as an outcome too: the second refresh right after it sends nothing, so
    // `fetchesAgain` is false.
    QTest::newRow("the services request fails") << u"error"_s << QString()
                                                << QStringList {u"198.51.100.9:19302"_s}
                                                << u"198.51.100.9:3478 fallback"_s << QString()
                                                << false;
}

// Answers from the row's XML, refreshes twice and compares the resulting servers and the number of
// requests. The expected "stun" and "turn" values are not fetched here, as QTEST reads them from
// the row by column name.
void tst_StunTurnConfig::serverAnswers()
{
    QFETCH(QString, services);
    QFETCH(QString, credentials);
    QFETCH(QString, credentialsHost);
    QFETCH(bool, fetchesAgain);

    int serviceRequests = 0;
    QStringList credentialRequests;
    ScriptedServer::Options options;
    options.answer = [&](const QDomElement &stanza) -> QByteArray {
        const auto payload = stanza.firstChildElement();
        if (payload.namespaceURI() != u"urn:xmpp:extdisco:2") {
            return {};
        }
        if (payload.tagName() == u"services") {
            ++serviceRequests;
            if (services == u"error") {
                return credentialsAnswer(stanza, u"error"_s).toUtf8();
            }
            return servicesAnswer(stanza, services).toUtf8();
        }
        // The child of the credentials request names the service that is asked about. Its host is
        // recorded so that the test sees which service was chosen, not just that one was.
        credentialRequests.append(payload.firstChildElement().attribute(u"host"_s));
        return credentialsAnswer(stanza, credentials).toUtf8();
    };
    ScriptedServer server(options);
    QVERIFY(server.listen());
    KorviClient client(KorviClient::NoManagers);
    auto *manager = new KorviCallManager;
    QVERIFY(client.addExtension(manager));
    manager->setFallbackStunServers({{QHostAddress(u"198.51.100.9"_s), 19302}});
    manager->setFallbackTurnServer(
        Korvi::TurnServer {QHostAddress(u"198.51.100.9"_s), 3478, u"fallback"_s, u"secret"_s});
    QVERIFY(KorviTest::connectClient(client, server.clientConfiguration(), TimeoutMs));

    auto done = watch(manager->refreshStunTurnConfig());
    QVERIFY(KorviTest::waitUntil([&] { return *done; }, TimeoutMs));
    auto *d = KorviCallManagerPrivate::get(manager);
    QStringList stun;
    for (const auto &entry : d->stunServers()) {
        stun.append(text(entry));
    }
    QTEST(stun, "stun");
    QTEST(text(d->turnServer()), "turn");
    // Compares the full list, so a request for a further TURN service fails the row just as a
    // missing one does.
    QCOMPARE(credentialRequests,
             credentialsHost.isEmpty() ? QStringList() : QStringList {credentialsHost});
    QCOMPARE(serviceRequests, 1);

    // The next refresh: at once, unless what was learnt has expired.
    auto again = watch(manager->refreshStunTurnConfig());
    QVERIFY(KorviTest::waitUntil([&] { return *again; }, TimeoutMs));
    QCOMPARE(serviceRequests, fetchesAgain ? 2 : 1);
}

// Three refreshes start before the server has answered the first. They must share one request and
// finish in the order in which they were called.
void tst_StunTurnConfig::oneFetchForAllCallers()
{
    int serviceRequests = 0;
    QList<QDomElement> held;
    ScriptedServer::Options options;
    options.answer = [&](const QDomElement &stanza) -> QByteArray {
        if (stanza.firstChildElement().tagName() == u"services") {
            ++serviceRequests;
            // Keeps the request for its id and sends no answer, so the fetch stays open until the
            // test answers it by hand.
            held.append(stanza);
        }
        return {};
    };
    ScriptedServer server(options);
    QVERIFY(server.listen());
    KorviClient client(KorviClient::NoManagers);
    auto *manager = new KorviCallManager;
    QVERIFY(client.addExtension(manager));
    QVERIFY(KorviTest::connectClient(client, server.clientConfiguration(), TimeoutMs));

    QList<int> order;
    auto first = manager->refreshStunTurnConfig();
    auto second = manager->refreshStunTurnConfig();
    auto third = manager->refreshStunTurnConfig();
    appendWhenFinished(std::move(first), &order, 1);
    appendWhenFinished(std::move(second), &order, 2);
    appendWhenFinished(std::move(third), &order, 3);
    QVERIFY(KorviTest::waitUntil([&] { return held.size() == 1; }, TimeoutMs));
    // A second request could arrive just after the first, so the test allows 100 ms for it before
    // counting. With the answer still held back, none of the three may have finished either.
    QTest::qWait(100);
    QCOMPARE(serviceRequests, 1);
    QVERIFY(order.isEmpty());
    server.sendToSessions(servicesAnswer(held.first(),
                                         u"<service type='stun' host='192.0.2.1' port='1'/>"_s)
                              .toUtf8());
    QVERIFY(KorviTest::waitUntil([&] { return order.size() == 3; }, TimeoutMs));
    QCOMPARE(order, (QList<int> {1, 2, 3}));
}

// A server with one STUN service that counts the requests for it; `fail` answers them with an
// error instead.
struct CountingServer
{
    explicit CountingServer(bool fail = false)
    {
        ScriptedServer::Options options;
        // The lambda captures `this` to count, so the object must stay where it was constructed.
        // `fail` is captured by value because the parameter is gone by the time a request arrives.
        options.answer = [this, fail](const QDomElement &stanza) -> QByteArray {
            if (stanza.firstChildElement().namespaceURI() != u"urn:xmpp:extdisco:2") {
                return {};
            }
            ++requests;
            if (fail) {
                return credentialsAnswer(stanza, u"error"_s).toUtf8();
            }
            return servicesAnswer(stanza, u"<service type='stun' host='192.0.2.1' port='1'/>"_s).toUtf8();
        };
        server = std::make_unique<ScriptedServer>(options);
    }

    int requests = 0;
    std::unique_ptr<ScriptedServer> server;
};

// True means that the refresh ended within the time limit, not that it learnt anything: it is also
// true when the server answered with an error or when no request was sent.
bool refresh(KorviCallManager *manager)
{
    auto done = watch(manager->refreshStunTurnConfig());
    return KorviTest::waitUntil([&] { return *done; }, TimeoutMs);
}

void tst_StunTurnConfig::fetchedAgainAfterNewSession_data()
{
    // The shared rows have to provide the columns smEnabled, smResumed and newSession, which the
    // test fetches by name.
    KorviTest::addSessionStartRows();
}

// A new session may come with other services or credentials: they are asked for again; a resumed
// one keeps what was learnt.
void tst_StunTurnConfig::fetchedAgainAfterNewSession()
{
    QFETCH(bool, smEnabled);
    QFETCH(bool, smResumed);
    QFETCH(bool, newSession);
    CountingServer counting;
    QVERIFY(counting.server->listen());
    KorviClient client(KorviClient::NoManagers);
    auto *manager = new KorviCallManager;
    QVERIFY(client.addExtension(manager));
    QVERIFY(KorviTest::connectClient(client, counting.server->clientConfiguration(), TimeoutMs));
    QVERIFY(refresh(manager));
    // Answered from what the first refresh learnt, which the count of 1 shows. Without this check,
    // a manager that asks each time would pass the rows with a new session.
    QVERIFY(refresh(manager));
    QCOMPARE(counting.requests, 1);

    // The stream management state has to be set before connected() is emitted, as the signal is
    // what tells the manager of a session start. The connection itself is never dropped; the
    // signal alone stands for the reconnect.
    KorviTest::setStreamManagement(client, smEnabled, smResumed);
    Q_EMIT client.connected();
    QVERIFY(refresh(manager));
    QCOMPARE(counting.requests, newSession ? 2 : 1);
    // Still one server after a second fetch: the new answer replaces the old one and is not added
    // to it. No fallback is set here that could count as well.
    QCOMPARE(KorviCallManagerPrivate::get(manager)->stunServers().size(), 1);
}

// A failed fetch leaves the fallbacks in use and is not repeated for a minute; after that the
// next refresh asks again.
void tst_StunTurnConfig::failedFetchRetriedAfterAMinute()
{
    CountingServer counting(true);
    QVERIFY(counting.server->listen());
    KorviClient client(KorviClient::NoManagers);
    auto *manager = new KorviCallManager;
    QVERIFY(client.addExtension(manager));
    manager->setFallbackStunServers({{QHostAddress(u"198.51.100.9"_s), 19302}});
    QVERIFY(KorviTest::connectClient(client, counting.server->clientConfiguration(), TimeoutMs));
    QVERIFY(refresh(manager));
    // Comes right after the failure, so it must finish without a request. The one server counted
    // below is the fallback, as the error answer brought none.
    QVERIFY(refresh(manager));
    QCOMPARE(counting.requests, 1);
    auto *d = KorviCallManagerPrivate::get(manager);
    QCOMPARE(d->stunServers().size(), 1);
    QVERIFY(d->failedAt.isValid());

    // 59 seconds later: still not; 60 seconds later: once more.
    d->failedAt = QDateTime::currentDateTimeUtc().addSecs(-59);
    QVERIFY(refresh(manager));
    QCOMPARE(counting.requests, 1);
    d->failedAt = QDateTime::currentDateTimeUtc().addSecs(-60);
    QVERIFY(refresh(manager));
    QCOMPARE(counting.requests, 2);
    // The second failure starts a new minute. Had the old time been kept, this refresh would send
    // a third request.
    QVERIFY(refresh(manager));
    QCOMPARE(counting.requests, 2);
}

void tst_StunTurnConfig::hangUpWhileSettingUp_data()
{
    // The namespace of the request left unanswered until after the hang-up.
    QTest::addColumn<QString>("held");
    QTest::newRow("peer's features") << u"http://jabber.org/protocol/disco#info"_s;
    QTest::newRow("STUN and TURN services") << u"urn:xmpp:extdisco:2"_s;
}

// A call hung up before its set-up got its answers builds no stream and places no call once they
// come.
void tst_StunTurnConfig::hangUpWhileSettingUp()
{
    QFETCH(QString, held);
    const auto peer = u"romeo@montague.example/orchard"_s;
    QList<QDomElement> waiting;
    QStringList jingleActions;
    // Builds the answer to a request, both while the call is being set up and later for the one
    // held back. It is kept apart from the server's own callback, which would only put a held
    // request aside again.
    const auto answer = [&](const QDomElement &stanza) -> QByteArray {
        const auto payload = stanza.firstChildElement();
        const auto id = stanza.attribute(u"id"_s);
        if (payload.namespaceURI() == u"urn:xmpp:extdisco:2") {
            // An empty list of services is a valid answer: the set-up can go on without any STUN
            // or TURN server.
            return servicesAnswer(stanza, {}).toUtf8();
        }
        QString child;
        if (payload.namespaceURI() == u"http://jabber.org/protocol/disco#info") {
            child = u"<query xmlns='http://jabber.org/protocol/disco#info'>"
                    "<identity category='client' type='pc'/>"_s;
            // The peer announces Jingle, RTP, audio and ICE, so missing features cannot be the
            // reason why no call is placed.
            for (const auto *feature :
                 {"urn:xmpp:jingle:1", "urn:xmpp:jingle:apps:rtp:1",
                  "urn:xmpp:jingle:apps:rtp:audio", "urn:xmpp:jingle:transports:ice-udp:1"}) {
                child += u"<feature var='%1'/>"_s.arg(QLatin1StringView(feature));
            }
            child += u"</query>"_s;
        } else if (payload.namespaceURI() == u"urn:xmpp:jingle:1") {
            // The action is recorded and `child` stays empty, which makes the answer a plain
            // acknowledgement.
            jingleActions.append(payload.attribute(u"action"_s));
        } else {
            return {};
        }
        return u"<iq xmlns='jabber:client' type='result' id='%1' from='%2'>%3</iq>"_s
            .arg(id, peer, child)
            .toUtf8();
    };
    ScriptedServer::Options options;
    options.answer = [&](const QDomElement &stanza) -> QByteArray {
        const auto type = stanza.attribute(u"type"_s);
        // Only requests get an answer. In XMPP, a result or an error must not be answered, and
        // other stanzas are of no interest here.
        if (stanza.tagName() != u"iq" || type == u"result" || type == u"error") {
            return {};
        }
        // Has to come before answer(), which would otherwise reply to the held namespace at once
        // and let the set-up run on.
        if (stanza.firstChildElement().namespaceURI() == held) {
            waiting.append(stanza);
            return {};
        }
        return answer(stanza);
    };
    ScriptedServer server(options);
    QVERIFY(server.listen());
    KorviClient client(KorviClient::NoManagers);
    client.addExtension(new KorviDiscoveryManager);
    auto *manager = new KorviCallManager;
    QVERIFY(client.addExtension(manager));
    QVERIFY(KorviTest::connectClient(client, server.clientConfiguration(), TimeoutMs));

    auto call = manager->call(peer, KorviCallManager::Audio);
    QVERIFY(call);
    int created = 0;
    // Connected right after call() returns, before the event loop runs again, so a stream created
    // later in the set-up is counted.
    connect(call.get(), &KorviCall::streamCreated, this, [&] { ++created; });
    // Makes sure that the set-up has reached the held request. Hanging up earlier would test a
    // call that has asked for nothing yet.
    QVERIFY(KorviTest::waitUntil([&] { return waiting.size() == 1; }, TimeoutMs));
    call->hangUp();
    // The late answer is a successful one, so it would let the set-up continue if the hang-up had
    // not ended it.
    server.sendToSessions(answer(waiting.first()));
    QVERIFY(KorviTest::waitUntil([&] { return call->state() == KorviCall::FinishedState; },
                                 TimeoutMs));
    // The call may be finished before the late answer is handled, so reaching that state proves
    // little. The extra 200 ms give a set-up that wrongly goes on time to create a stream or send
    // something.
    QTest::qWait(200);
    QCOMPARE(created, 0);
    QVERIFY(!call->audioStream());
    // Looks for session-initiate alone, so other Jingle actions do not fail the test, but the
    // message lists all that were seen.
    QVERIFY2(!jingleActions.contains(u"session-initiate"_s), qPrintable(jingleActions.join(u' ')));
}

void tst_StunTurnConfig::prosodyTurnExternal_data()
{
    // Prosody passes the configured host on to the client, so the second row has the client
    // resolve a name before it can use the server.
    QTest::addColumn<QString>("turnHost");
    QTest::newRow("address") << u"127.0.0.1"_s;
    QTest::newRow("host name") << u"localhost"_s;
}

void tst_StunTurnConfig::prosodyTurnExternal()
{
    QFETCH(QString, turnHost);
    const QString secret = u"korvi-turn-secret"_s;
    KorviTest::TurnServer turn;
    KorviTest::TurnServer::Options turnOptions;
    turnOptions.authSecret = secret;
    // coturn starts first because its port goes into Prosody's configuration below. Both get the
    // same secret, which is their only link: coturn checks the credentials without asking Prosody.
    QVERIFY2(turn.start(turnOptions), qPrintable(turn.errorString()));

    KorviTest::ProsodyServer prosody;
    prosody.enableModule(u"turn_external"_s);
    // The first arg() call fills the secret and the host, the second the port, which is then the
    // lowest placeholder left. The credentials last 600 seconds, well beyond the test's own time
    // limits.
    prosody.addGlobalConfig(u"turn_external_secret = \"%1\"\nturn_external_host = \"%2\"\n"
                            "turn_external_port = %3\nturn_external_ttl = 600\n"_s
                                .arg(secret, turnHost)
                                .arg(turn.port()));
    QVERIFY(prosody.registerUser(u"alice"_s, u"alice-password"_s));
    QVERIFY2(prosody.start(), qPrintable(prosody.errorString()));

    KorviClient client(KorviClient::NoManagers);
    auto *manager = new KorviCallManager;
    QVERIFY(client.addExtension(manager));
    QStringList messages;
    // Connected before the client logs in, so the messages searched at the end include those of
    // the login and the fetch.
    connect(&client, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType, const QString &text) { messages.append(text); });
    QVERIFY(KorviTest::connectClient(
        client, prosody.clientConfiguration(u"alice"_s, u"alice-password"_s), TimeoutMs));
    auto done = watch(manager->refreshStunTurnConfig());
    QVERIFY(KorviTest::waitUntil([&] { return *done; }, TimeoutMs));

    auto *d = KorviCallManagerPrivate::get(manager);
    const auto server = d->turnServer();
    QVERIFY2(server, qPrintable(messages.join(u'\n')));
    QCOMPARE(server->port, turn.port());
    // Checks for loopback rather than for one address, as the name in the second row may resolve
    // to IPv4 or IPv6.
    QVERIFY(server->host.isLoopback());
    // Also needed for the log check at the end: every string contains the empty one, so with an
    // empty password that check would fail on the first message.
    QVERIFY(!server->password.isEmpty());
    QCOMPARE(d->stunServers().size(), 1);

    // coturn takes the credentials Prosody made from the shared secret, and refuses others.
    KorviTurnAllocation allocation;
    connect(&allocation, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType, const QString &text) { messages.append(text); });
    allocation.setServer(server->host, server->port);
    allocation.setUser(server->username);
    allocation.setPassword(server->password);
    // The spy has to exist before connectToHost(), or a signal sent early would be missed.
    QSignalSpy connected(&allocation, &KorviTurnAllocation::connected);
    allocation.connectToHost();
    QVERIFY2(connected.wait(TimeoutMs), qPrintable(turn.log()));

    KorviTurnAllocation refused;
    refused.setServer(server->host, server->port);
    refused.setUser(server->username);
    // Same server and user name, with one character added to the password, so the refusal can only
    // come from the password.
    refused.setPassword(server->password + u"x"_s);
    QSignalSpy disconnected(&refused, &KorviTurnAllocation::disconnected);
    refused.connectToHost();
    QVERIFY(disconnected.wait(TimeoutMs));

    // No credential reached a log.
    for (const auto &message : std::as_const(messages)) {
        // A plain QVERIFY prints just the expression when it fails. Passing the message along, as
        // QVERIFY2 does elsewhere, would write the credential into the test's output.
        QVERIFY(!message.contains(server->password));
        QVERIFY(!message.contains(secret));
    }
}

// Runs the tests with a QCoreApplication: sockets and coroutines get their event loop, and no
// display is needed.
QTEST_GUILESS_MAIN(tst_StunTurnConfig)
#include "tst_stunturnconfig.moc"
