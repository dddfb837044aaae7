// SPDX-License-Identifier: LGPL-2.1-or-later
// The client stream against the scripted server, for what Prosody does not do on demand here:
// SASL 2 with inline stream management and resumption, FAST tokens, a resumption location,
// servers that send broken headers, redirects (in circles too), refuse TLS, name another account
// or fail the older non-SASL login; what may be written before the session stands; and clients
// deleted from their own signals or with requests pending.
#include "korvic2sstreammanager_p.h"
#include "korviclient.h"
#include "korviclient_p.h"
#include "korviclientrecorder.h"
#include "korviconfiguration.h"
#include "korvicsimanager_p.h"
#include "korviiq.h"
#include "korvimessage.h"
#include "korvioutgoingclient.h"
#include "korvioutgoingiqmanager_p.h"
#include "korvipacket.h"
#include "korvipresence.h"
#include "korviscriptedserver.h"
#include "korvisasl2useragent.h"
#include "korvistreamelements_p.h"
#include "korvistreammanagement_p.h"
#include "korvitestcertificates.h"
#include "korvitesttask.h"
#include "korvitestwait.h"
#include "korviutils.h"
#include "korvixmlwriter_p.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <functional>
#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using namespace Korvi::Private;

namespace {

// The limit for waits that are expected to succeed. Tests that measure time or expect a close use
// their own, smaller or larger, values.
constexpr int TimeoutMs = 15'000;

using Recorder = KorviTest::ClientRecorder;

// Takes address and account from the server and adds a prefix from which the resource is formed,
// so that a session's resource starts with "laptop.". The server should be listening by then, as
// it is in all callers, because its port is part of the result.
KorviConfiguration configurationFor(const ScriptedServer &server)
{
    auto config = server.clientConfiguration();
    config.setResourcePrefix(u"laptop"_s);
    return config;
}

// Builds only the opening of a stream as the server would send it. An empty id gives a header the
// client must reject, an empty version one of the older protocol, and another "from" a server for
// a different domain. Features, errors or a closing tag are appended by the caller where needed.
QByteArray header(const QString &id, const QString &version, const QString &from = u"example.org"_s)
{
    return serializeXml(StreamOpen {{}, from, id, version, u"jabber:client"_s, {}});
}

// A request to a contact that the scripted server does not answer; its result goes to `result`.
void sendUnansweredRequest(KorviOutgoingClient &client, std::optional<Korvi::IqResult> &result,
                           const QString &id = {})
{
    KorviIq request;
    request.setTo(u"bob@example.org/phone"_s);
    // Without an id the request keeps the one it would have anyway. Tests name it when they later
    // look for that id in the server's stanzas, in the IQ manager or in an answer they write
    // themselves.
    if (!id.isEmpty()) {
        request.setId(id);
    }
    KorviTest::storeResult(client.sendIq(std::move(request)), result);
}

// Sends a message through the acknowledgement queue, as the client facade does.
void sendMessage(KorviOutgoingClient &client, const QString &body)
{
    // The body is put into the XML as it stands, so callers must pass text without markup
    // characters. Nobody keeps the task of the promise: what became of the message is read from
    // the server's list of stanzas. This also goes past the checks of KorviClient::send().
    const auto xml = u"<message xmlns='jabber:client' to='bob@example.org' type='chat'>"
                     "<body>%1</body></message>"_s.arg(body);
    client.streamAckManager().send(KorviPacket(xml.toUtf8(), true, KorviPromise<Korvi::SendResult>()));
}

} // namespace

// Each test fills in ScriptedServer::Options where it needs special behaviour, starts a server,
// connects a client and compares three views of what happened: the recorder's signals and sent
// text, the requests and stanzas the server kept, and the client's own state. Tests of the bare
// stream use KorviOutgoingClient; those about reconnecting, sending through the facade or deletion
// use KorviClient. Nothing but the TLS material is shared between tests.
class tst_OutgoingClientScripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sasl2WithInlineStreamManagement();
    void fastTokenIssuedAndUsed();
    void tamperedFastTokenFallsBackToPassword();
    void resumptionLosesNothing();
    void requestDeadline_data();
    void requestDeadline();
    void newSessionSendsNoOldSender_data();
    void newSessionSendsNoOldSender();
    void unreachableResumptionLocation();
    void brokenHeaders_data();
    void brokenHeaders();
    void redirectOnPlainStreamRefused();
    void keepAliveWithStreamManagement();
    void keepAliveTimeout();
    void connectionDeadline_data();
    void connectionDeadline();
    void closeAwaitsServer_data();
    void closeAwaitsServer();
    void clientStateAndCarbonsInline();
    void redirectLoopEnds();
    void nothingWrittenBeforeTheSession();
    void resumableSessionHoldsWhatIsSent();
    void tokensNeverInClear_data();
    void tokensNeverInClear();
    void serverNamesAnotherAccount_data();
    void serverNamesAnotherAccount();
    void domainWithoutRegardToCase();
    void nonSaslFailures_data();
    void nonSaslFailures();
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();
    void deletedWithRequestPending();
    void deletedByAContinuation_data();
    void deletedByAContinuation();

private:
    // TLS material for example.org, made once.
    const KorviTest::TestCertificates *certificates();

    // Declared before the certificates so that the directory is removed after them.
    QTemporaryDir m_certificateDir;
    std::optional<KorviTest::TestCertificates> m_certificates;
};

// The material is kept in the test object and not rebuilt, so the pointer stays valid for the
// servers of later tests and rows, which hold it in their options.
const KorviTest::TestCertificates *tst_OutgoingClientScripted::certificates()
{
    if (!m_certificates) {
        m_certificates.emplace();
        if (!m_certificates->create(m_certificateDir.path(), {ScriptedServer::domain()})) {
            qWarning("%s", qPrintable(m_certificates->errorString()));
            return nullptr;
        }
    }
    return &*m_certificates;
}

// The whole login takes a single request: authentication, resource binding and the enabling of
// stream management travel together. That is why the server's request count is checked along with
// the state of the session.
void tst_OutgoingClientScripted::sasl2WithInlineStreamManagement()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(server);
    client.connectToHost();
    QVERIFY2(recorder.waitForSession() && !recorder.sessions.isEmpty(),
             qPrintable(recorder.describe()));
    const auto session = recorder.sessions.first();
    QVERIFY(session.bind2Used);
    QVERIFY(session.smEnabled);
    QVERIFY(!session.smResumed);
    QVERIFY(client.configuration().resource().startsWith(u"laptop."));
    QCOMPARE(server.requests.size(), 1);
    // Stream management was asked for inside Bind 2, with resumption.
    QVERIFY(server.requests.first().bindRequest->smEnable);
    QVERIFY(server.requests.first().bindRequest->smEnable->resume);
    QVERIFY(client.c2sStreamManager().canResume);
    QVERIFY(client.isConnected());
}

// The first client logs in with the password and receives a token; a second client, given nothing
// but that token, has to get in with it.
void tst_OutgoingClientScripted::fastTokenIssuedAndUsed()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    auto config = configurationFor(server);
    config.setUseFastTokenAuthentication(true);
    // The user agent, with its random id, is created once and stays in `config`, so both logins
    // come from the same device as far as the server can tell.
    config.setSasl2UserAgent(KorviSasl2UserAgent(QUuid::createUuid(), u"Korvi test"_s, u"desk"_s));

    KorviCredentials credentials;
    {
        KorviOutgoingClient client;
        Recorder recorder(client);
        client.configuration() = config;
        client.connectToHost();
        QVERIFY2(recorder.waitForSession() && !recorder.sessions.isEmpty(),
                 qPrintable(recorder.describe()));
        QVERIFY(recorder.sessions.first().fastTokenChanged);
        QCOMPARE(server.tokens.size(), 1);
        // Taken out before the first client is destroyed at the end of this block; the token lives
        // in the configuration that goes with it.
        credentials = client.configuration().credentials();
    }

    // The next login uses the stored token instead of the password.
    config.setCredentials(credentials);
    // With no password left, a session can only come from the token.
    config.setPassword({});
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = config;
    client.connectToHost();
    QVERIFY2(recorder.waitForSession() && !recorder.sessions.isEmpty(),
             qPrintable(recorder.describe()));
    // The token mechanisms share the prefix "HT-"; the rest of the name depends on hash and
    // channel binding, which are of no interest here.
    QVERIFY(server.requests.last().mechanism.startsWith(u"HT-"));
    // No secret reaches the log.
    for (const auto &secret : server.tokens.keys()) {
        QVERIFY(!recorder.log.join(u'\n').contains(secret));
    }
}

// Three logins follow one another on the same server: one with the password that brings a token,
// one whose token the server no longer knows, and one where token and password are both useless.
// The fallback must stay invisible to the application in the second and end in an error in the
// third.
void tst_OutgoingClientScripted::tamperedFastTokenFallsBackToPassword()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    auto config = configurationFor(server);
    config.setUseFastTokenAuthentication(true);
    config.setSasl2UserAgent(KorviSasl2UserAgent(QUuid::createUuid(), u"Korvi test"_s, u"desk"_s));
    {
        KorviOutgoingClient client;
        Recorder recorder(client);
        client.configuration() = config;
        client.connectToHost();
        QVERIFY(recorder.waitForSession() && !recorder.sessions.isEmpty());
        config.setCredentials(client.configuration().credentials());
    }
    // The server forgets the token: the client retries with the password and gets a new one.
    server.tokens.clear();
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = config;
    client.connectToHost();
    QVERIFY2(recorder.waitForSession() && !recorder.sessions.isEmpty(),
             qPrintable(recorder.describe()));
    QVERIFY(recorder.errors.isEmpty());
    QVERIFY(recorder.log.contains(u"FAST token authentication failed, retrying with password"_s));
    // Request 0 belongs to the first client. Request 1 is the second client's attempt with the
    // token and request 2 its retry with the password, which happens without any error being
    // reported.
    QCOMPARE(server.requests.size(), 3);
    QVERIFY(server.requests.at(1).mechanism.startsWith(u"HT-"));
    QCOMPARE(server.requests.at(2).mechanism, u"SCRAM-SHA-1"_s);
    // The retry offers no token mechanism and asks for a new token.
    QVERIFY(server.requests.at(2).tokenRequest);
    QCOMPARE(server.tokens.size(), 1);

    // Without the password as well, the second failure is reported.
    server.tokens.clear();
    auto noPassword = config;
    // These credentials hold the token issued by the retry. It was removed from the server just
    // before, so the token fails again, and this time no password is there to fall back on.
    noPassword.setCredentials(client.configuration().credentials());
    noPassword.setPassword({});
    KorviOutgoingClient failing;
    Recorder failed(failing);
    failing.configuration() = noPassword;
    failing.connectToHost();
    QVERIFY(failed.waitForEnd());
    QVERIFY(failed.sessions.isEmpty());
    QCOMPARE(failed.details.size(), 1);
    QVERIFY(std::holds_alternative<Korvi::AuthenticationError>(failed.details.first()));
}

// Follows the numbers of stream management through a broken connection: what the server has
// counted is not repeated, what is still waiting stays, and the resumed session can be used like
// the old one.
void tst_OutgoingClientScripted::resumptionLosesNothing()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(server);
    client.connectToHost();
    QVERIFY(recorder.waitForSession() && !recorder.sessions.isEmpty());

    // One stanza the server counts before the connection breaks, one it never sees, and a
    // request that waits for its answer.
    server.acknowledge = false;
    sendMessage(client, u"first"_s);
    // Both waits matter: the connection may be dropped only after the server has the stanza in
    // question, otherwise the client would rightly send it again and the final count of 3 would be
    // wrong.
    QVERIFY(KorviTest::waitUntil([&] { return server.stanzas.size() == 1; }, TimeoutMs));
    std::optional<Korvi::IqResult> requestResult;
    sendUnansweredRequest(client, requestResult);
    QVERIFY(KorviTest::waitUntil([&] { return server.stanzas.size() == 2; }, TimeoutMs));
    server.dropConnections();
    QVERIFY(recorder.waitForEnd());
    QVERIFY(recorder.ends.first().smCanResume);
    // A break that can be resumed must not cancel requests; the answer may still come on the
    // resumed stream.
    QVERIFY(!requestResult);

    client.connectToHost();
    QVERIFY2(recorder.waitForSession(2) && recorder.sessions.size() == 2,
             qPrintable(recorder.describe()));
    QVERIFY(recorder.sessions.at(1).smResumed);
    QVERIFY(server.requests.last().smResume);
    // The id is the same before and after, since resumption continues the old session instead of
    // opening another. The second number tells the server how many of its stanzas have arrived.
    QCOMPARE(server.requests.last().smResume->previd, client.c2sStreamManager().smId);
    QCOMPARE(server.requests.last().smResume->h, client.streamAckManager().lastIncomingSequenceNumber());
    // The server had counted both: nothing is sent twice, and the session goes on.
    sendMessage(client, u"after"_s);
    QVERIFY(KorviTest::waitUntil([&] { return server.stanzas.size() == 3; }, TimeoutMs));
    // Gives a wrongly repeated stanza time to arrive. Expected are "first", the request and
    // "after", three in all; a repetition of the first two would make it five.
    QTest::qWait(200);
    QCOMPARE(server.stanzas.size(), 3);
    QCOMPARE(server.stanzas.filter(u"first"_s).size(), 1);
    QVERIFY(server.stanzas.at(2).contains(u"after"));
    // The request survived the resumption.
    QVERIFY(!requestResult);
    QCOMPARE(client.iqManager().pendingCount(), 1);
}

// A limit of 0 switches the deadline off. The row with the resumption uses 1500 ms so that
// breaking and resuming the connection fit in before the deadline passes.
void tst_OutgoingClientScripted::requestDeadline_data()
{
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("resume");

    QTest::newRow("never answered") << 300 << false;
    // The deadline is not restarted by the resumption that keeps the request.
    QTest::newRow("across a resumption") << 1500 << true;
    QTest::newRow("without limit") << 0 << false;
}

void tst_OutgoingClientScripted::requestDeadline()
{
    QFETCH(int, timeoutMs);
    QFETCH(bool, resume);

    // Pins the default, which the rows below replace.
    QCOMPARE(KorviConfiguration().iqRequestTimeout(), std::chrono::seconds(60));
    ScriptedServer server({});
    QVERIFY(server.listen());
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(server);
    client.configuration().setIqRequestTimeout(std::chrono::milliseconds(timeoutMs));
    // Collects what comes out of iqReceived. An answer that belongs to a known request, even one
    // that has already timed out, must not show up here.
    QList<KorviIq> unsolicited;
    connect(&client, &KorviOutgoingClient::iqReceived, &client,
            [&](const KorviIq &iq) { unsolicited.append(iq); });
    client.connectToHost();
    QVERIFY(recorder.waitForSession() && !recorder.sessions.isEmpty());

    std::optional<Korvi::IqResult> result;
    QElapsedTimer elapsed;
    // Started before the request is sent, so the measured time can be slightly longer than the
    // deadline but not shorter on account of this line.
    elapsed.start();
    sendUnansweredRequest(client, result, u"slow"_s);
    if (resume) {
        // Without the acknowledgement the request is both queued and pending when the connection
        // breaks, and the resumption has to carry it over without giving it a new deadline.
        server.acknowledge = false;
        QVERIFY(KorviTest::waitUntil([&] { return server.stanzas.size() == 1; }, TimeoutMs));
        server.dropConnections();
        QVERIFY(recorder.waitForEnd());
        QVERIFY(!result);
        client.connectToHost();
        QVERIFY2(recorder.waitForSession(2) && recorder.sessions.size() == 2,
                 qPrintable(recorder.describe()));
        QVERIFY(recorder.sessions.at(1).smResumed);
    }
    // Waits for more than three times the shortest limit in the table. The request must still be
    // known under its id, so it is waiting and has not been dropped silently.
    if (timeoutMs == 0) {
        QTest::qWait(1000);
        QVERIFY(!result);
        QVERIFY(client.iqManager().hasId(u"slow"_s));
        return;
    }
    QVERIFY(KorviTest::waitUntil([&] { return result.has_value(); }, TimeoutMs));
    // Counted from the sending, not from the resumption (Qt's coarse timers may fire up to 5%
    // early).
    QVERIFY2(elapsed.elapsed() >= timeoutMs * 9 / 10 && elapsed.elapsed() < timeoutMs + 1000,
             qPrintable(QString::number(elapsed.elapsed())));
    const auto *error = std::get_if<KorviError>(&*result);
    QVERIFY(error);
    QCOMPARE(error->description, u"IQ request timed out."_s);
    QVERIFY(error->value<Korvi::TimeoutError>());
    QCOMPARE(client.iqManager().pendingCount(), 0);

    // The late answer changes nothing and reaches nobody.
    server.sendToSessions("<iq xmlns='jabber:client' type='result' id='slow' "
                          "from='bob@example.org/phone'><late xmlns='urn:example:late'/></iq>");
    QTest::qWait(300);
    QCOMPARE(std::get<KorviError>(*result).description, u"IQ request timed out."_s);
    QVERIFY(unsolicited.isEmpty());
    // An unrelated answer still does.
    server.sendToSessions("<iq xmlns='jabber:client' type='result' id='other' "
                          "from='bob@example.org/phone'/>");
    // The counterpart to the empty list above: it shows that the signal is connected and works, so
    // the silence after the late answer means something.
    QVERIFY(KorviTest::waitUntil([&] { return !unsolicited.isEmpty(); }, TimeoutMs));
}

// Both rows lead to a new session instead of a resumed one, but they treat the pending request
// differently: a break that looked resumable keeps it, an orderly end by the server cancels it.
void tst_OutgoingClientScripted::newSessionSendsNoOldSender_data()
{
    QTest::addColumn<bool>("resumptionRefused");
    // The connection breaks; the server has forgotten the session when the client comes back.
    QTest::newRow("resumption refused") << true;
    // The server ends the stream: the session is over, and so is the request.
    QTest::newRow("stream ended by the server") << false;
}

// The unconfirmed message has to move to the new session without the old full address in it,
// because the resource in that address no longer belongs to the client. The request moves along
// only if its task is still waiting.
void tst_OutgoingClientScripted::newSessionSendsNoOldSender()
{
    QFETCH(bool, resumptionRefused);
    ScriptedServer::Options options;
    // The first "bye" ends the stream; sent again on the new session, it is an ordinary message.
    auto byes = std::make_shared<int>(0);
    // The counter sits behind a shared pointer because the function object is copied into the
    // server. The count rises only for a "bye": the first one finds 0 and gets the closing tag, a
    // repeated one finds 1 and gets no special answer.
    options.answer = [byes](const QDomElement &stanza) {
        return stanza.firstChildElement(u"body"_s).text() == u"bye" && (*byes)++ == 0
            ? QByteArray("</stream:stream>")
            : QByteArray();
    };
    ScriptedServer server(options);
    QVERIFY(server.listen());
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(server);
    client.connectToHost();
    QVERIFY(recorder.waitForSession() && !recorder.sessions.isEmpty());
    const auto oldJid = client.configuration().jid();
    // Without a resource the old address would be the bare one, which may well appear in new
    // stanzas, and the search for it below would prove nothing.
    QVERIFY(!KorviUtils::jidToResource(oldJid).isEmpty());

    // Nothing of this is acknowledged: a message stamped with the session's address, and a
    // request.
    server.acknowledge = false;
    client.streamAckManager().send(KorviPacket(
        u"<message xmlns='jabber:client' from='%1' to='bob@example.org' type='chat'>"
         "<body>stamped</body></message>"_s.arg(oldJid).toUtf8(),
        true, KorviPromise<Korvi::SendResult>()));
    std::optional<Korvi::IqResult> requestResult;
    sendUnansweredRequest(client, requestResult, u"old-request"_s);
    // The message and the request have both arrived, yet neither is confirmed, so the client must
    // treat them as possibly lost.
    QVERIFY(KorviTest::waitUntil([&] { return server.stanzas.size() == 2; }, TimeoutMs));
    if (resumptionRefused) {
        server.dropConnections();
        QVERIFY(recorder.waitForEnd());
        QVERIFY(recorder.ends.first().smCanResume);
        // Removing the stored session after the break is what makes the server refuse the
        // resumption. The client cannot know this and still reports that it could resume.
        server.smSessions.clear();
    } else {
        sendMessage(client, u"bye"_s);
        QVERIFY(recorder.waitForEnd());
        QVERIFY(!recorder.ends.first().smCanResume);
        // Cancelled with the session.
        QVERIFY(requestResult);
        QCOMPARE(std::get<KorviError>(*requestResult).description, u"IQ has been cancelled."_s);
    }
    // Empties the list so that the later counts cover the new session alone, and lets the server
    // confirm again so that the repeated stanzas can leave the queue.
    server.stanzas.clear();
    server.acknowledge = true;

    client.connectToHost();
    QVERIFY2(recorder.waitForSession(2) && recorder.sessions.size() == 2,
             qPrintable(recorder.describe()));
    QVERIFY(!recorder.sessions.at(1).smResumed);
    QVERIFY(recorder.sessions.at(1).smEnabled);
    QVERIFY(client.configuration().jid() != oldJid);
    QVERIFY(KorviTest::waitUntil([&] { return !server.stanzas.filter(u"stamped"_s).isEmpty(); },
                                 TimeoutMs));
    // The message has arrived; the pause leaves room for anything that should not follow it, such
    // as a second copy or the cancelled request.
    QTest::qWait(200);
    // The message goes on, under no address of the old session; the request only while its
    // task still waits, also without one.
    for (const auto &stanza : std::as_const(server.stanzas)) {
        QVERIFY2(!stanza.contains(oldJid), qPrintable(stanza));
    }
    QCOMPARE(server.stanzas.filter(u"stamped"_s).size(), 1);
    // After the refused resumption the request is sent once more and is still pending. After the
    // stream's orderly end it was already cancelled, so it appears neither on the wire nor in the
    // IQ manager.
    QCOMPARE(server.stanzas.filter(u"old-request"_s).size(), resumptionRefused ? 1 : 0);
    QCOMPARE(client.iqManager().hasId(u"old-request"_s), resumptionRefused);
}

// The server names another address for resuming, one where nobody listens. The detour has to cost
// nothing but a log entry: the session is resumed at the configured address.
void tst_OutgoingClientScripted::unreachableResumptionLocation()
{
    // Listening on an arbitrary free port and closing again yields a number that will very likely
    // refuse connections. It is read before close(), which resets it.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const auto closedPort = closed.serverPort();
    closed.close();

    ScriptedServer::Options options;
    options.smLocation = u"127.0.0.1:%1"_s.arg(closedPort);
    ScriptedServer server(options);
    QVERIFY(server.listen());
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(server);
    client.connectToHost();
    QVERIFY(recorder.waitForSession() && !recorder.sessions.isEmpty());
    // The single string from the server has been split into host and port and is kept for the next
    // connection.
    QCOMPARE(client.c2sStreamManager().resumeHost, u"127.0.0.1"_s);
    QCOMPARE(client.c2sStreamManager().resumePort, closedPort);

    server.dropConnections();
    QVERIFY(recorder.waitForEnd());
    // The location is refused; the client falls back to the configured server and resumes there.
    client.connectToHost();
    QVERIFY2(recorder.waitForSession(2) && recorder.sessions.size() == 2,
             qPrintable(recorder.describe()));
    QVERIFY(recorder.sessions.at(1).smResumed);
    // Only the dropped connection was an error; the refused location was not.
    QCOMPARE(recorder.errors, QStringList {u"The remote host closed the connection"_s});
    QVERIFY(recorder.log.join(u'\n').contains(u"127.0.0.1:%1"_s.arg(closedPort)));
}

// "reply" replaces what the server sends at the start of a stream; an empty one leaves its normal
// header and features in place. "notSent" is text that must not appear in what the client wrote,
// and an empty value skips that check.
void tst_OutgoingClientScripted::brokenHeaders_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("nonSasl");
    QTest::addColumn<KorviConfiguration::StreamSecurityMode>("mode");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("notSent");

    QTest::newRow("no stream id") << header({}, u"1.0"_s) << false << KorviConfiguration::NoTls
                                  << u"Server did not respond with a stream ID."_s << QString();
    QTest::newRow("another domain")
        << header(u"s1"_s, u"1.0"_s, u"evil.example"_s) << false << KorviConfiguration::NoTls
        << u"Peer serves 'evil.example' instead of 'example.org' as expected."_s << QString();
    // A server without version sends no features, so it cannot offer STARTTLS: the older login
    // must not start on a stream that has to be encrypted.
    QTest::newRow("no version, TLS required")
        << header(u"s1"_s, {}) << true << KorviConfiguration::StartTlsRequired
        << u"Server does not support TLS"_s << u"jabber:iq:auth"_s;
    // The scripted server's own features offer no STARTTLS.
    QTest::newRow("no STARTTLS offered, TLS required")
        << QByteArray() << false << KorviConfiguration::StartTlsRequired
        << u"Server does not support TLS"_s << u"urn:xmpp:sasl:2"_s;
}

// The client has to give up on each of these streams before a session exists, with one precise
// error. The comparison with a complete list also catches a second report, for instance one caused
// by the close that follows.
void tst_OutgoingClientScripted::brokenHeaders()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, nonSasl);
    QFETCH(KorviConfiguration::StreamSecurityMode, mode);
    QFETCH(QString, error);
    QFETCH(QString, notSent);

    ScriptedServer::Options options;
    options.reply = [reply](int) { return reply; };
    ScriptedServer server(options);
    QVERIFY(server.listen());
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(server);
    client.configuration().setStreamSecurityMode(mode);
    client.configuration().setUseNonSASLAuthentication(nonSasl);
    client.connectToHost();
    QVERIFY2(recorder.waitForEnd(), qPrintable(recorder.describe()));
    QVERIFY(recorder.sessions.isEmpty());
    QCOMPARE(recorder.errors, QStringList {error});
    if (error == u"Server does not support TLS") {
        // Reported as the refusal it is, which the client does not retry by itself.
        const auto *detail = std::get_if<Korvi::AuthenticationError>(&recorder.details.first());
        QVERIFY(detail);
        QCOMPARE(detail->type, Korvi::AuthenticationError::EncryptionRequired);
        QCOMPARE(recorder.kinds.first(), KorviClient::XmppStreamError);
    }
    // The error alone would not show that the client stopped in time; what it had written by then
    // has to be looked at as well.
    if (!notSent.isEmpty()) {
        QVERIFY2(!recorder.sent.join(u'\n').contains(notSent), qPrintable(recorder.describe()));
    }
}

// The target is a working server that counts its connections, so a redirect that was followed
// would be seen there. redirectLoopEnds() covers the opposite case, where the stream is encrypted
// and verified and redirects are obeyed.
void tst_OutgoingClientScripted::redirectOnPlainStreamRefused()
{
    ScriptedServer target({});
    QVERIFY(target.listen());
    ScriptedServer::Options options;
    const auto port = target.port();
    // The port is captured by value, which is possible because the target is already listening.
    // The header comes first: an error without an open stream would be a different fault.
    options.reply = [port](int) {
        return header(u"s1"_s, u"1.0"_s)
            + "<stream:error><see-other-host xmlns='urn:ietf:params:xml:ns:xmpp-streams'>127.0.0.1:"
            + QByteArray::number(port) + "</see-other-host></stream:error>";
    };
    ScriptedServer server(options);
    QVERIFY(server.listen());
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(server);
    client.connectToHost();
    QVERIFY2(recorder.waitForEnd(), qPrintable(recorder.describe()));
    QCOMPARE(recorder.errors.size(), 1);
    QVERIFY(recorder.errors.first().startsWith(u"Refused redirect"));
    // Nobody on the path can send the client elsewhere before TLS.
    QTest::qWait(300);
    QCOMPARE(target.connections, 0);
}

// With stream management enabled the keep-alive uses acknowledgement requests, while
// keepAliveWithoutStreamManagement() of the Prosody tests sees pings. The check that no ping was
// sent keeps the two ways apart.
void tst_OutgoingClientScripted::keepAliveWithStreamManagement()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(server);
    client.configuration().setKeepAliveInterval(1);
    client.configuration().setKeepAliveTimeout(1);
    client.connectToHost();
    QVERIFY(recorder.waitForSession() && !recorder.sessions.isEmpty());
    QVERIFY(recorder.sessions.first().smEnabled);
    // Each tick asks for an acknowledgement; the answers keep the session alive.
    QTest::qWait(3500);
    const auto requests = recorder.sent.filter(u"<r xmlns=\"urn:xmpp:sm:3\"/>"_s).size();
    QVERIFY2(requests >= 2, qPrintable(recorder.describe()));
    QVERIFY(recorder.sent.filter(u"urn:xmpp:ping"_s).isEmpty());
    QVERIFY(recorder.errors.isEmpty());
    QVERIFY(client.isConnected());
}

// Silence must be recognised, reported once, and leave the session resumable.
void tst_OutgoingClientScripted::keepAliveTimeout()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(server);
    // Later probes do not restart the timeout: silence is found even with a timeout as long as
    // the interval.
    client.configuration().setKeepAliveInterval(1);
    // The first probe goes out at about 1 s and its timeout ends at about 3 s. If the probe at 2 s
    // restarted the timeout it would end at 4 s, the next one would push it to 5 s, and the
    // silence would never be noticed.
    client.configuration().setKeepAliveTimeout(2);
    client.connectToHost();
    QVERIFY(recorder.waitForSession() && !recorder.sessions.isEmpty());
    QVERIFY(client.c2sStreamManager().canResume);
    // The server goes silent, with a request pending.
    server.acknowledge = false;
    std::optional<Korvi::IqResult> requestResult;
    sendUnansweredRequest(client, requestResult);
    QVERIFY(recorder.waitForEnd(1, 8'000));
    QCOMPARE(recorder.errors, QStringList {u"Ping timeout"_s});
    QVERIFY(std::holds_alternative<Korvi::TimeoutError>(recorder.details.first()));
    QCOMPARE(recorder.kinds.first(), KorviClient::KeepAliveError);
    // A dead connection is what resumption is for: dropped without the closing tag, which would
    // end the session on the server, and the request waits.
    QVERIFY(recorder.ends.first().smCanResume);
    QVERIFY(client.c2sStreamManager().canResume);
    // A closing tag would tell the server to discard the session, and the resumption further down
    // would be refused.
    QVERIFY(recorder.sent.filter(u"</stream:stream>"_s).isEmpty());
    QVERIFY(!requestResult);

    // Restored before the reconnection; otherwise the keep-alive of the resumed session would run
    // into the same silence.
    server.acknowledge = true;
    client.connectToHost();
    QVERIFY2(recorder.waitForSession(2) && recorder.sessions.size() == 2,
             qPrintable(recorder.describe()));
    QVERIFY(recorder.sessions.at(1).smResumed);
    QVERIFY(!requestResult);
    QCOMPARE(client.iqManager().pendingCount(), 1);
}

// The limit covers the attempt as a whole, so there is a row for each stage at which the peer can
// fall silent, and "step" checks that the message names that stage. The row that deletes the
// client has no step, because it ends before the text is compared. A limit of 0 means none.
void tst_OutgoingClientScripted::connectionDeadline_data()
{
    // "silent" is a socket that accepts and never answers; the others are the scripted server,
    // stopping where the row says.
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("limitMs");
    // Where the attempt stood, as its error says.
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("deleteClient");

    QTest::newRow("accepts and says nothing")
        << u"silent"_s << 1000 << u"waiting for the stream header of 127.0.0.1:"_s << false;
    QTest::newRow("direct TLS handshake never answered")
        << u"silent TLS"_s << 1000 << u"in the TLS handshake with 127.0.0.1:"_s << false;
    QTest::newRow("stream header, then nothing")
        << u"header"_s << 1000 << u"waiting for the stream features of 127.0.0.1:"_s << false;
    QTest::newRow("features, then no SASL 2 answer")
        << u"authenticate"_s << 1000 << u"in SASL 2 authentication with 127.0.0.1:"_s << false;
    QTest::newRow("SASL 2 challenge, then nothing")
        << u"response"_s << 1000 << u"in SASL 2 authentication with 127.0.0.1:"_s << false;
    QTest::newRow("no bind result")
        << u"bind"_s << 1000 << u"in resource binding with 127.0.0.1:"_s << false;
    QTest::newRow("resumption never answered")
        << u"resumption"_s << 1000 << u"in SASL 2 authentication with 127.0.0.1:"_s << false;
    QTest::newRow("client deleted from errorOccurred at the deadline")
        << u"silent"_s << 1000 << QString() << true;
    QTest::newRow("no limit") << u"silent"_s << 0 << QString() << false;
}

// An attempt that has no session in time fails as a lost connection does: reported, closed,
// retried after the reconnection delay; a session it was to resume stays resumable.
void tst_OutgoingClientScripted::connectionDeadline()
{
    QFETCH(QString, peer);
    QFETCH(int, limitMs);
    const auto limit = std::chrono::milliseconds(limitMs);
    QFETCH(QString, step);
    QFETCH(bool, deleteClient);

    // The operating system completes the connection and the bytes of the client are left
    // unanswered, so the client sees an open socket and nothing more.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    ScriptedServer::Options options;
    if (peer == u"header") {
        options.reply = [](int) { return header(u"s1"_s, u"1.0"_s); };
    }
    // Binding after the SASL 2 success instead of inline.
    options.bind2 = peer != u"bind";
    ScriptedServer server(options);
    QVERIFY(server.listen());
    auto config = configurationFor(server);
    config.setConnectionTimeout(limit);
    // Covers "silent" and "silent TLS": both go to the mute socket, and the scripted server stays
    // idle. The second also changes the mode, so that the client starts with a handshake instead
    // of a header.
    if (peer.startsWith(u"silent")) {
        config.setPort(silent.serverPort());
    }
    if (peer == u"silent TLS") {
        config.setStreamSecurityMode(KorviConfiguration::DirectTls);
    }

    // The QPointer becomes null when the client is deleted, even from inside its own signal. The
    // waits and the cleanup below rely on that to avoid touching a client that is gone.
    QPointer<KorviClient> client = new KorviClient(KorviClient::NoManagers);
    client->setLogger(nullptr);
    Recorder recorder(*client->stream());
    QList<KorviError> errors;
    QList<KorviClient::Error> kinds;
    connect(client, &KorviClient::error, this, [&](KorviClient::Error kind) { kinds.append(kind); });
    connect(client, &KorviClient::errorOccurred, this, [&](const KorviError &error) {
        errors.append(error);
        // Deletes the client while it is still emitting the signal, the harshest moment for it:
        // the code that raised the error returns into an object that no longer exists.
        if (deleteClient) {
            delete client.data();
        }
    });
    std::optional<Korvi::IqResult> pending;
    // Also when a check fails, before what its signals and tasks reach goes: nothing of the row
    // may reach the next one.
    const auto cleanUp = qScopeGuard([&] { delete client.data(); });
    // Before the attempt under test this row needs a session that was interrupted and a request
    // waiting in it. The break reports an error of its own, so both lists are emptied again;
    // otherwise the counts of 1 below would be wrong.
    if (peer == u"resumption") {
        QSignalSpy connected(client, &KorviClient::connected);
        client->connectToServer(config, KorviPresence());
        QVERIFY(connected.wait(TimeoutMs));
        sendUnansweredRequest(*client->stream(), pending);
        QVERIFY(KorviTest::waitUntil([&] { return !server.stanzas.isEmpty(); }, TimeoutMs));
        server.dropConnections();
        QVERIFY(recorder.waitForEnd());
        QVERIFY(recorder.ends.first().smCanResume);
        errors.clear();
        kinds.clear();
    }
    // Set only now, because the login that prepares the resumption row needs its answers. The
    // function picks the element to leave unanswered: "authenticate" for two rows, "response" for
    // the one that stops after the challenge, and for "bind" the request that has a bind child.
    server.options.unanswered = [peer](const QDomElement &element) {
        const auto name = element.localName();
        return ((peer == u"authenticate" || peer == u"resumption") && name == u"authenticate")
            || (peer == u"response" && name == u"response")
            || (peer == u"bind" && !element.firstChildElement(u"bind"_s).isNull());
    };
    // One in the resumption row, where the session has already ended once, and zero in the others.
    // Comparing with it makes the wait see the end of this attempt and not the earlier one.
    const auto endsBefore = recorder.ends.size();

    QElapsedTimer elapsed;
    elapsed.start();
    client->connectToServer(config, KorviPresence());
    // Waits twice as long as the limit of the other rows. The attempt must still be going on, and
    // since nothing would end it, it is broken off by hand.
    if (limit == 0ms) {
        QTest::qWait(2000);
        QVERIFY2(errors.isEmpty(), qPrintable(recorder.describe()));
        QCOMPARE(client->state(), KorviClient::ConnectingState);
        client->disconnectFromServer();
        QVERIFY(KorviTest::waitUntil(
            [&] { return client->state() == KorviClient::DisconnectedState; }, TimeoutMs));
        return;
    }
    // The client is tested first because in the deleting row the end may never reach the recorder;
    // its disappearance is then what the wait looks for.
    QVERIFY2(KorviTest::waitUntil(
                 [&] { return !client || recorder.ends.size() > endsBefore; }, TimeoutMs),
             qPrintable(recorder.describe()));
    if (deleteClient) {
        QVERIFY(!client);
        QCOMPARE(errors.size(), 1);
        // Whatever of the attempt was still on its way finds nothing of the client.
        QTest::qWait(300);
        return;
    }
    // Not before the limit (Qt's coarse timers may fire up to 5% early), and not much after it.
    QVERIFY2(elapsed.elapsed() >= 900 && elapsed.elapsed() < 8000,
             qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(errors.size(), 1);
    // The error carries the value a socket timeout of Qt would have, so the application can treat
    // it like any other lost connection, which the kind SocketError confirms.
    QCOMPARE(errors.first().value<QAbstractSocket::SocketError>(),
             QAbstractSocket::SocketTimeoutError);
    const auto &description = errors.first().description;
    QVERIFY2(description.startsWith(u"Connection timed out: no session within 1 s, "_s)
                 && description.contains(step),
             qPrintable(description));
    QCOMPARE(kinds, QList {KorviClient::SocketError});
    QCOMPARE(client->state(), KorviClient::DisconnectedState);
    QVERIFY(recorder.log.contains(u"Socket disconnected"_s));
    if (peer.startsWith(u"silent")) {
        // The server end of the client's connection. Its change to unconnected proves that the
        // client closed the socket instead of merely forgetting about the attempt.
        auto *accepted = silent.nextPendingConnection();
        QVERIFY(accepted);
        QVERIFY(KorviTest::waitUntil(
            [&] { return accepted->state() == QAbstractSocket::UnconnectedState; }, TimeoutMs));
    }
    // Retried as a lost connection: after the first delay of the reconnection table.
    auto *reconnection = KorviClientPrivate::get(client)->reconnectTimer;
    QVERIFY(reconnection->isActive());
    QCOMPARE(reconnection->interval(), 10'000);
    // One end, and nothing of the attempt goes on after it.
    const auto connections = server.connections;
    QTest::qWait(300);
    QCOMPARE(recorder.ends.size(), endsBefore + 1);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(server.connections, connections);

    if (peer == u"resumption") {
        // The server may still hold the session: it can be resumed, and the request waits for it.
        QVERIFY(recorder.ends.last().smCanResume);
        QVERIFY(!pending);
        QCOMPARE(client->stream()->iqManager().pendingCount(), 1);
        // The server answers again from here on, so the same configuration can now resume the
        // session that the deadline had interrupted.
        server.options.unanswered = {};
        client->connectToServer(config, KorviPresence());
        QVERIFY2(KorviTest::waitUntil([&] { return recorder.sessions.size() == 2; }, TimeoutMs),
                 qPrintable(recorder.describe()));
        QVERIFY(recorder.sessions.at(1).smResumed);
        QCOMPARE(client->stream()->iqManager().pendingCount(), 1);
    } else {
        QVERIFY(!recorder.ends.last().smCanResume);
    }
    client->disconnectFromServer();
    QVERIFY(KorviTest::waitUntil(
        [&] { return client->state() == KorviClient::DisconnectedState; }, TimeoutMs));
}

// The rows differ in who ends the wait after the client's closing tag: the server with its own, or
// the client's close timeout.
void tst_OutgoingClientScripted::closeAwaitsServer_data()
{
    QTest::addColumn<bool>("serverCloses");
    QTest::newRow("the server answers with its closing tag") << true;
    QTest::newRow("the server stays silent") << false;
}

// After its closing tag the client has to stay on the line for the server's, without delivering
// what still arrives and without writing anything more.
void tst_OutgoingClientScripted::closeAwaitsServer()
{
    QFETCH(bool, serverCloses);
    ScriptedServer::Options options;
    options.answerClose = serverCloses;
    ScriptedServer server(options);
    QVERIFY(server.listen());
    KorviOutgoingClient client;
    Recorder recorder(client);
    QList<KorviMessage> messages;
    connect(&client, &KorviOutgoingClient::messageReceived, &client,
            [&](const KorviMessage &message) { messages.append(message); });
    client.configuration() = configurationFor(server);
    // Long enough that an end well before it comes from the server's close alone.
    const int closeTimeout = serverCloses ? 20'000 : 1'500;
    client.xmppSocket().setStreamCloseTimeout(closeTimeout);
    client.connectToHost();
    QVERIFY(recorder.waitForSession() && !recorder.sessions.isEmpty());

    QElapsedTimer elapsed;
    elapsed.start();
    client.disconnectFromHost();
    // Checked without a wait: disconnectFromHost() writes the closing tag at once, and it may
    // appear a single time.
    QCOMPARE(recorder.sent.filter(u"</stream:stream>"_s).size(), 1);
    // Until the end, what the server sends is read and ignored, and nothing more is written.
    server.sendToSessions("<message xmlns='jabber:client' from='bob@example.org/phone' "
                          "to='alice@example.org/laptop' type='chat'><body>late</body></message>");
    // Goes directly to the acknowledgement queue, past the state checks of the facade, so the
    // stream itself has to hold it back.
    sendMessage(client, u"after the close"_s);
    if (serverCloses) {
        QVERIFY2(recorder.waitForEnd(1, 15'000), qPrintable(recorder.describe()));
        QVERIFY(elapsed.elapsed() < closeTimeout);
    } else {
        // Half of the timeout, 750 ms, has passed: the connection must still be open. The end is
        // then accepted from 1350 ms onwards, which rules out a client that closes at once.
        QTest::qWait(closeTimeout / 2);
        QVERIFY(recorder.ends.isEmpty());
        QVERIFY(client.xmppSocket().isConnected());
        QVERIFY2(recorder.waitForEnd(1, 15'000), qPrintable(recorder.describe()));
        // Qt's coarse timers may fire five per cent early.
        QVERIFY(elapsed.elapsed() >= closeTimeout * 9 / 10);
    }
    QVERIFY2(recorder.errors.isEmpty(), qPrintable(recorder.describe()));
    QVERIFY(!recorder.ends.first().smCanResume);
    QVERIFY(messages.isEmpty());
    QCOMPARE(recorder.sent.last(), u"</stream:stream>"_s);
    QVERIFY(server.stanzas.filter(u"after the close"_s).isEmpty());
}

// State and carbons are chosen before connecting, so they can be part of the binding itself.
// clientStateAfterBinding() of the Prosody tests covers the other way, where the state follows as
// an element of its own.
void tst_OutgoingClientScripted::clientStateAndCarbonsInline()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(server);
    client.csiManager().setState(CsiManager::Inactive);
    client.carbonManager().enableWithBind2 = true;
    // Nothing is sent before there is a stream to send it on.
    QVERIFY(recorder.sent.isEmpty());
    client.connectToHost();
    QVERIFY(recorder.waitForSession() && !recorder.sessions.isEmpty());
    const auto &bind = server.requests.first().bindRequest;
    QVERIFY(bind);
    QVERIFY(bind->csiInactive);
    QVERIFY(bind->carbonsEnable);
    // The client has noted that the server switched carbons on with the binding, and the server's
    // own list confirms it from the other side.
    QVERIFY(client.carbonManager().enabledByBind2);
    QCOMPARE(server.carbonsEnabled.size(), 1);
    // Asked for inline: no separate inactive element follows.
    QTest::qWait(200);
    for (const auto &sent : std::as_const(recorder.sent)) {
        QVERIFY(!sent.startsWith(u"<inactive"));
    }
    QCOMPARE(client.csiManager().state(), CsiManager::Inactive);
}

// A redirect received on a verified stream is followed, so a server that points to itself could
// keep the client busy without end. The limit on redirects has to break the circle with a single
// error.
void tst_OutgoingClientScripted::redirectLoopEnds()
{
    const auto *tls = certificates();
    QVERIFY(tls);
    // A server that is verified, and sends every client back to itself.
    ScriptedServer::Options options;
    options.certificates = tls;
    quint16 port = 0;
    // The port is captured by reference because it is known only once the server listens; the
    // value is filled in below, before the first client connects.
    options.reply = [&port](int) {
        return header(u"s1"_s, u"1.0"_s)
            + "<stream:error><see-other-host xmlns='urn:ietf:params:xml:ns:xmpp-streams'>"
              "127.0.0.1:"
            + QByteArray::number(port) + "</see-other-host></stream:error></stream:stream>";
    };
    ScriptedServer server(options);
    QVERIFY(server.listen());
    port = server.port();
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = server.clientConfiguration();
    client.connectToHost();
    QVERIFY2(recorder.waitForEnd(1, 10'000), qPrintable(recorder.describe()));
    QCOMPARE(recorder.errors, QStringList {u"Too many redirects"_s});
    QCOMPARE(recorder.kinds.first(), KorviClient::XmppStreamError);
    // The first connection and five redirects.
    QTest::qWait(300);
    // 1 connection plus 5 redirects makes 6. The pause before it would let a seventh connection
    // show up.
    QCOMPARE(server.connections, 6);
    QVERIFY(recorder.sessions.isEmpty());

    // The count starts again with the next attempt the application makes.
    client.connectToHost();
    QVERIFY2(recorder.waitForEnd(2, 10'000), qPrintable(recorder.describe()));
    QTest::qWait(300);
    // Twice 6. Had the count been carried over, the second attempt would have ended at its first
    // redirect and the total would be 7.
    QCOMPARE(server.connections, 12);
}

// Tries the three ways of sending that the facade offers, in the gap between connectToServer() and
// the session. Each has to fail at once, and nothing may be kept back and sent later.
void tst_OutgoingClientScripted::nothingWrittenBeforeTheSession()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    KorviClient client(KorviClient::NoManagers);
    QStringList sent;
    connect(&client, &KorviLoggable::logMessage, this, [&](KorviLogger::MessageType type, const QString &text) {
        if (type == KorviLogger::SentMessage) {
            sent.append(text);
        }
    });
    // Returns before the negotiation is done, and the test does not return to the event loop until
    // connected.wait(), so the calls below are certain to come before the session.
    client.connectToServer(configurationFor(server), KorviPresence());
    // Between connectToServer() and the session: nothing of this may reach the negotiation.
    const auto message = KorviTest::resultOf(
        client.send(KorviMessage({}, u"bob@example.org"_s, u"too early"_s)));
    KorviIq request(KorviIq::Set);
    request.setTo(u"example.org"_s);
    request.setId(u"early-request"_s);
    const auto response = KorviTest::resultOf(client.sendIq(std::move(request)));
    // The older interface has no task; its refusal is the return value.
    const bool written = client.sendPacket(KorviMessage({}, u"bob@example.org"_s, u"compat"_s));

    QVERIFY(message.finished());
    QVERIFY(response.finished());
    for (const auto *error : {std::get_if<KorviError>(&*message), std::get_if<KorviError>(&*response)}) {
        QVERIFY(error);
        QCOMPARE(error->description, u"Not connected"_s);
        QVERIFY(error->value<Korvi::SendError>() == Korvi::SendError::Disconnected);
    }
    QVERIFY(!written);

    // Created this late without missing the signal, since no events have been processed since
    // connectToServer().
    QSignalSpy connected(&client, &KorviClient::connected);
    QVERIFY(connected.wait(TimeoutMs));
    // Leaves time for something that had been queued after all to be written once the session
    // stands.
    QTest::qWait(200);
    const auto all = sent.join(u'\n');
    QVERIFY2(!all.contains(u"too early"_s) && !all.contains(u"early-request"_s)
                 && !all.contains(u"compat"_s),
             qPrintable(all));
    QVERIFY(server.stanzas.filter(u"too early"_s).isEmpty());
    // Once the session stands, sending works.
    client.send(KorviMessage({}, u"bob@example.org"_s, u"in time"_s));
    QVERIFY(KorviTest::waitUntil([&] { return server.stanzas.filter(u"in time"_s).size() == 1; }, TimeoutMs));
}

// The counterpart to nothingWrittenBeforeTheSession(): while a session can be resumed, sending
// does not fail but waits. Only after an orderly logout is the outcome "Not connected" again.
void tst_OutgoingClientScripted::resumableSessionHoldsWhatIsSent()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    KorviClient client(KorviClient::NoManagers);
    QSignalSpy connected(&client, &KorviClient::connected);
    QSignalSpy disconnected(&client, &KorviClient::disconnected);
    client.connectToServer(configurationFor(server), KorviPresence());
    QVERIFY(connected.wait(TimeoutMs));
    server.dropConnections();
    QVERIFY(disconnected.wait(TimeoutMs));

    // The session can still be resumed: what is sent now waits for it, and is not written into
    // the next negotiation either.
    const auto held = KorviTest::resultOf(client.send(KorviMessage({}, u"bob@example.org"_s, u"held"_s)));
    QVERIFY(!held.finished());
    // Reconnects the stream with the configuration it has, without going through connectToServer()
    // and without waiting for the reconnection timer.
    client.stream()->connectToHost();
    QVERIFY(connected.wait(TimeoutMs));
    QCOMPARE(client.streamManagementState(), KorviClient::StreamManagementResumed);
    // The task finishes when the server confirms the message on the resumed session. The count of
    // 1 after it shows that holding it back did not lead to a second copy.
    QVERIFY(held.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<Korvi::SendSuccess>(*held));
    QCOMPARE(server.stanzas.filter(u"held"_s).size(), 1);

    // After the application's own logout nothing can take it: it fails at once.
    client.disconnectFromServer();
    // The first signal came from the dropped connection, the second comes from the logout.
    QVERIFY(KorviTest::waitUntil([&] { return disconnected.size() == 2; }, TimeoutMs));
    const auto late = KorviTest::resultOf(client.send(KorviMessage({}, u"bob@example.org"_s, u"late"_s)));
    QVERIFY(late.finished());
    QCOMPARE(std::get<KorviError>(*late).description, u"Not connected"_s);
}

// One row per mechanism that would hand over a reusable secret. The secret goes into the setting
// that belongs to the mechanism.
void tst_OutgoingClientScripted::tokensNeverInClear_data()
{
    QTest::addColumn<QString>("mechanism");
    QTest::addColumn<QString>("secret");

    QTest::newRow("PLAIN") << u"PLAIN"_s << ScriptedServer::password();
    QTest::newRow("X-OAUTH2") << u"X-OAUTH2"_s << u"google-token-1"_s;
    QTest::newRow("X-MESSENGER-OAUTH2") << u"X-MESSENGER-OAUTH2"_s << u"live-token-1"_s;
    QTest::newRow("X-FACEBOOK-PLATFORM") << u"X-FACEBOOK-PLATFORM"_s << u"facebook-token-1"_s;
}

void tst_OutgoingClientScripted::tokensNeverInClear()
{
    QFETCH(QString, mechanism);
    QFETCH(QString, secret);

    // A man in the middle took STARTTLS out of the offer.
    ScriptedServer::Options options;
    // A single mechanism is offered, so the client has no better one to turn to: it can only use
    // this one or refuse.
    options.mechanisms = {mechanism};
    ScriptedServer server(options);
    QVERIFY(server.listen());
    KorviOutgoingClient client;
    Recorder recorder(client);
    auto config = configurationFor(server);
    config.setStreamSecurityMode(KorviConfiguration::StartTlsWhenOffered);
    // PLAIN is off by default; the point is what happens when the application allows it.
    config.setDisabledSaslMechanisms({});
    // In the token rows the password is removed, so that the refusal concerns the token and not a
    // password that happens to be there.
    if (mechanism != u"PLAIN") {
        config.setPassword({});
    }
    // Only the setting of the row's own mechanism is filled in; for PLAIN all of them stay empty
    // and the password is used.
    config.setGoogleAccessToken(mechanism == u"X-OAUTH2" ? secret : QString());
    config.setWindowsLiveAccessToken(mechanism == u"X-MESSENGER-OAUTH2" ? secret : QString());
    config.setFacebookAccessToken(mechanism == u"X-FACEBOOK-PLATFORM" ? secret : QString());
    config.setFacebookAppId(mechanism == u"X-FACEBOOK-PLATFORM" ? u"app-1"_s : QString());
    client.configuration() = config;
    client.connectToHost();
    QVERIFY2(recorder.waitForEnd(), qPrintable(recorder.describe()));
    QCOMPARE(recorder.errors.size(), 1);
    QVERIFY2(recorder.errors.first().contains(u"plain text"_s), qPrintable(recorder.errors.first()));
    const auto *detail = std::get_if<Korvi::AuthenticationError>(&recorder.details.first());
    QVERIFY(detail);
    QCOMPARE(detail->type, Korvi::AuthenticationError::EncryptionRequired);
    // Nothing of the secret left the client, in whatever encoding.
    QVERIFY(server.requests.isEmpty());
    const auto all = recorder.sent.join(u'\n');
    QVERIFY(!all.contains(u"authenticate"_s));
}

// With "bind2" the name comes with the SASL 2 success, without it as the result of resource
// binding. The rows differ in which part of the address departs from the account: the whole bare
// address, the domain alone, or nothing but upper and lower case.
void tst_OutgoingClientScripted::serverNamesAnotherAccount_data()
{
    QTest::addColumn<bool>("bind2");
    QTest::addColumn<QString>("named");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("resource");

    QTest::newRow("SASL 2: another account") << true << u"mallory@evil.example/laptop.1"_s << false << QString();
    QTest::newRow("SASL 2: another domain") << true << u"alice@evil.example"_s << false << QString();
    QTest::newRow("SASL 2: nobody") << true << QString() << false << QString();
    QTest::newRow("SASL 2: the account in other letters")
        << true << u"ALICE@Example.ORG/laptop.1"_s << true << u"laptop.1"_s;
    QTest::newRow("binding: another account") << false << u"mallory@evil.example/desk"_s << false << QString();
    QTest::newRow("binding: another domain") << false << u"alice@evil.example/desk"_s << false << QString();
    QTest::newRow("binding: the account in other letters")
        << false << u"Alice@EXAMPLE.org/desk"_s << true << u"desk"_s;
}

// The server decides on the resource but not on who the user is. An address that means the same
// account is accepted and only its resource is taken over; a different or missing one ends the
// attempt.
void tst_OutgoingClientScripted::serverNamesAnotherAccount()
{
    QFETCH(bool, bind2);
    QFETCH(QString, named);
    QFETCH(bool, accepted);
    QFETCH(QString, resource);

    ScriptedServer::Options options;
    options.bind2 = bind2;
    // Each option overrides the name at one of the two places, so the row's name reaches the
    // client at exactly the step it is about.
    if (bind2) {
        options.authorizationIdentifier = [named](const QString &) { return named; };
    } else {
        options.boundJid = [named](const QString &) { return named; };
    }
    ScriptedServer server(options);
    QVERIFY(server.listen());
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(server);
    if (!bind2) {
        client.configuration().setResource(u"desk"_s);
    }
    client.connectToHost();
    // Also returns when the client refused the name, so whether a session exists is checked
    // separately below.
    QVERIFY2(recorder.waitForSession(), qPrintable(recorder.describe()));
    // The account stays the configured one, whatever happens: its domain is where the next
    // connection goes and what its certificate must name.
    QCOMPARE(client.configuration().jidBare(), ScriptedServer::bareJid());
    if (accepted) {
        QCOMPARE(recorder.sessions.size(), 1);
        QVERIFY(recorder.errors.isEmpty());
        QCOMPARE(client.configuration().resource(), resource);
        QCOMPARE(client.configuration().jid(), ScriptedServer::bareJid() + u'/' + resource);
        return;
    }
    QVERIFY(recorder.sessions.isEmpty());
    QCOMPARE(recorder.errors.size(), 1);
    QVERIFY(std::holds_alternative<Korvi::AuthenticationError>(recorder.details.first()));
    QCOMPARE(recorder.kinds.first(), KorviClient::XmppStreamError);
    QVERIFY(recorder.waitForEnd());
    // A session that was refused for its name must not be picked up again by the next connection.
    QVERIFY(!client.c2sStreamManager().canResume);
}

// Domain names are compared without regard to case, so the header's "example.org" has to satisfy a
// client configured with "Example.ORG". The domain in the configuration then still has the
// spelling the application gave it. A really different name is covered by brokenHeaders().
void tst_OutgoingClientScripted::domainWithoutRegardToCase()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(server);
    // The server's header names "example.org".
    client.configuration().setDomain(u"Example.ORG"_s);
    client.connectToHost();
    QVERIFY2(recorder.waitForSession() && recorder.sessions.size() == 1,
             qPrintable(recorder.describe()));
    QVERIFY(recorder.errors.isEmpty());
    QCOMPARE(client.configuration().domain(), u"Example.ORG"_s);
}

// The older login has two steps, a query for the possible methods and the login itself, and each
// can fail. "%1" stands for the id of the request and is filled in by the test. An empty
// "authenticationAnswer" marks the rows that must not get as far as the second step.
void tst_OutgoingClientScripted::nonSaslFailures_data()
{
    QTest::addColumn<QByteArray>("queryAnswer");
    QTest::addColumn<QByteArray>("authenticationAnswer");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("type");

    const QByteArray offer = "<iq xmlns='jabber:client' type='result' id='%1'><query "
                             "xmlns='jabber:iq:auth'><username/><password/><digest/><resource/>"
                             "</query></iq>";
    QTest::newRow("listing refused")
        << QByteArray("<iq xmlns='jabber:client' type='error' id='%1'><error type='cancel'>"
                      "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                      "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>No login here</text>"
                      "</error></iq>")
        << QByteArray() << u"Couldn't list Non-SASL Authentication mechanisms: No login here"_s
        << int(Korvi::AuthenticationError::ProcessingError);
    QTest::newRow("no mechanism")
        << QByteArray("<iq xmlns='jabber:client' type='result' id='%1'><query "
                      "xmlns='jabber:iq:auth'><username/><resource/></query></iq>")
        << QByteArray() << u"No supported Non-SASL Authentication mechanism available"_s
        << int(Korvi::AuthenticationError::NoSupportedMechanism);
    QTest::newRow("refused")
        << offer
        << QByteArray("<iq xmlns='jabber:client' type='error' id='%1'><error type='auth'>"
                      "<not-authorized xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                      "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>Wrong password</text>"
                      "</error></iq>")
        << u"Could not authenticate using Non-SASL Authentication: Wrong password"_s
        << int(Korvi::AuthenticationError::NotAuthorized);
    // Contains no "%1", so the replacement changes nothing and the id stays one the client has not
    // used.
    QTest::newRow("answer with the wrong id")
        << offer << QByteArray("<iq xmlns='jabber:client' type='result' id='someone-else'/>")
        << u"Could not authenticate using Non-SASL Authentication: Received IQ response with "
           "wrong ID."_s
        << int(Korvi::AuthenticationError::ProcessingError);
    QTest::newRow("unexpected answer")
        << offer << QByteArray("<iq xmlns='jabber:client' type='set' id='%1'/>")
        << u"Could not authenticate using Non-SASL Authentication: Received unexpected IQ "
           "response."_s
        << int(Korvi::AuthenticationError::ProcessingError);
}

// Plays a server that knows only the older login and answers its two steps from the table. Every
// failure has to end the attempt with one error whose text names the step and whose type says why.
void tst_OutgoingClientScripted::nonSaslFailures()
{
    QFETCH(QByteArray, queryAnswer);
    QFETCH(QByteArray, authenticationAnswer);
    QFETCH(QString, error);
    QFETCH(int, type);

    // A server of the older protocol: no version, so no features, and the login at once.
    ScriptedServer::Options options;
    options.reply = [](int) { return header(u"s1"_s, {}); };
    int authenticationRequests = 0;
    // A query of type "get" asks for the methods, anything else is taken as the login and counted.
    // The answers are copied first because replace() changes the array it is called on.
    options.beforeAuthentication = [&](const QDomElement &element) {
        const auto id = element.attribute(u"id"_s).toUtf8();
        if (element.attribute(u"type"_s) == u"get") {
            return QByteArray(queryAnswer).replace("%1", id);
        }
        ++authenticationRequests;
        return QByteArray(authenticationAnswer).replace("%1", id);
    };
    ScriptedServer server(options);
    QVERIFY(server.listen());
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(server);
    client.configuration().setUseNonSASLAuthentication(true);
    client.connectToHost();
    QVERIFY2(recorder.waitForEnd(), qPrintable(recorder.describe()));
    QVERIFY(recorder.sessions.isEmpty());
    QCOMPARE(recorder.errors, QStringList {error});
    const auto *detail = std::get_if<Korvi::AuthenticationError>(&recorder.details.first());
    QVERIFY(detail);
    QCOMPARE(int(detail->type), type);
    QCOMPARE(recorder.kinds.first(), KorviClient::XmppStreamError);
    // Shows how far the client went: with no answer prepared for the login it must not have tried
    // one, otherwise it tried exactly once.
    QCOMPARE(authenticationRequests, authenticationAnswer.isEmpty() ? 0 : 1);
    QVERIFY(!recorder.ends.first().smCanResume);
}

// The server's answer to the initial presence decides what the client has to digest when it is
// deleted. Where the signal comes from a stanza or an error, more data is appended, so that input
// is still waiting to be handled at that moment.
void tst_OutgoingClientScripted::deletedFromItsSignals_data()
{
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QByteArray>("answer");

    // What the server answers to the client's initial presence.
    const QByteArray nothing;
    const QByteArray message = "<message xmlns='jabber:client' from='bob@example.org/phone' "
                               "type='chat'><body>Hi</body></message>";
    QTest::newRow("stateChanged") << u"stateChanged"_s << nothing;
    QTest::newRow("connected") << u"connected"_s << nothing;
    QTest::newRow("messageReceived") << u"messageReceived"_s << message;
    // Three messages arrive together; the client is deleted at the first, with the other two still
    // to be delivered.
    QTest::newRow("messageReceived, more following")
        << u"messageReceived"_s << message + message + message;
    QTest::newRow("presenceReceived")
        << u"presenceReceived"_s
        << QByteArray("<presence xmlns='jabber:client' from='bob@example.org/phone'/>") + message;
    QTest::newRow("iqReceived")
        << u"iqReceived"_s
        << QByteArray("<iq xmlns='jabber:client' type='result' id='unknown' "
                      "from='example.org'/>")
            + message;
    QTest::newRow("error and errorOccurred: stream error")
        << u"error"_s
        << QByteArray("<stream:error><system-shutdown "
                      "xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>")
            + message;
    QTest::newRow("errorOccurred: not well-formed")
        << u"errorOccurred"_s << QByteArray("<message><<") + message;
    QTest::newRow("disconnected: the server closes")
        << u"disconnected"_s << QByteArray("</stream:stream>");
    QTest::newRow("credentialsChanged") << u"credentialsChanged"_s << nothing;
    QTest::newRow("sslErrors") << u"sslErrors"_s << nothing;
}

// Deleting a client from a slot on its own signal must leave nothing behind that still uses it.
// The test succeeds if the deletion happened and the process lives through the pause at the end.
void tst_OutgoingClientScripted::deletedFromItsSignals()
{
    QFETCH(QString, signal);
    QFETCH(QByteArray, answer);

    ScriptedServer::Options options;
    const bool tls = signal == u"sslErrors";
    if (tls) {
        options.certificates = certificates();
        QVERIFY(options.certificates);
    }
    options.answer = [answer](const QDomElement &stanza) {
        return stanza.tagName() == u"presence" ? answer : QByteArray();
    };
    ScriptedServer server(options);
    QVERIFY(server.listen());
    auto config = server.clientConfiguration();
    config.setResourcePrefix(u"laptop"_s);
    if (tls) {
        // Not trusted: the handshake reports errors.
        config.setCaCertificates({});
    }
    // With tokens in use the login brings a new one, and that is what makes the client emit
    // credentialsChanged.
    if (signal == u"credentialsChanged") {
        config.setUseFastTokenAuthentication(true);
        config.setSasl2UserAgent(KorviSasl2UserAgent(QUuid::createUuid(), u"Korvi test"_s, u"desk"_s));
    }

    // Built with its default managers, unlike in most tests here, so the code of the managers also
    // has to cope with the deletion.
    QPointer<KorviClient> client = new KorviClient;
    bool deleted = false;
    const auto deleteClient = [&] {
        // The signal may be emitted again, or another delivery may already be under way, so the
        // slot checks that the client still exists.
        if (client) {
            deleted = true;
            delete client.data();
        }
    };
    const auto deleteOn = [&](auto signal) {
        // Returns a function that makes the connection later. Building the table therefore
        // connects nothing, and only the row's own signal gets the deleting slot. The signal is
        // captured by value because the parameter is gone by the time the function runs.
        return [&, signal] { connect(client, signal, this, deleteClient); };
    };
    const QHash<QString, std::function<void()>> connectDeletion {
        {u"stateChanged"_s, deleteOn(&KorviClient::stateChanged)},
        {u"connected"_s, deleteOn(&KorviClient::connected)},
        {u"messageReceived"_s, deleteOn(&KorviClient::messageReceived)},
        {u"presenceReceived"_s, deleteOn(&KorviClient::presenceReceived)},
        {u"iqReceived"_s, deleteOn(&KorviClient::iqReceived)},
        {u"error"_s, deleteOn(&KorviClient::error)},
        {u"errorOccurred"_s, deleteOn(&KorviClient::errorOccurred)},
        {u"disconnected"_s, deleteOn(&KorviClient::disconnected)},
        {u"credentialsChanged"_s, deleteOn(&KorviClient::credentialsChanged)},
        {u"sslErrors"_s, deleteOn(&KorviClient::sslErrors)},
    };
    // A name missing from the table leads to the empty function; the wait below would then run out
    // and fail the row, with the signal's name as the message.
    connectDeletion.value(signal, [] { })();
    client->connectToServer(config, KorviPresence());
    QVERIFY2(KorviTest::waitUntil([&] { return deleted; }, TimeoutMs), qPrintable(signal));
    QVERIFY(!client);
    // Whatever was still on its way finds nothing of the client.
    QTest::qWait(300);
}

// Deleting the client cancels its requests, and that resumes code which waits for them. This code
// still uses the client, so it has to find it in a usable state while the destructor is running.
void tst_OutgoingClientScripted::deletedWithRequestPending()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    auto *client = new KorviClient;
    QSignalSpy connected(client, &KorviClient::connected);
    client->connectToServer(configurationFor(server), KorviPresence());
    QVERIFY(connected.wait(TimeoutMs));

    // A request that is never answered, whose continuation uses the client.
    KorviIq request;
    request.setTo(u"bob@example.org/phone"_s);
    QString failure;
    QString jidSeen;
    std::optional<Korvi::SendResult> sent;
    // Everything the coroutine needs is passed as a parameter and nothing is captured. Parameters
    // are kept in the coroutine's frame, while the closure is a temporary that is gone at the end
    // of this statement, long before the request fails.
    [](KorviClient *client, KorviTask<Korvi::IqResult> task, QString &failure, QString &jidSeen,
       std::optional<Korvi::SendResult> &sent) -> KorviTask<void> {
        auto result = co_await task;
        if (const auto *error = std::get_if<KorviError>(&result)) {
            failure = error->description;
        }
        jidSeen = client->configuration().jidBare();
        sent = co_await client->send(KorviMessage({}, u"bob@example.org"_s, u"too late"_s));
    }(client, client->sendIq(std::move(request)), failure, jidSeen, sent);

    delete client;
    // Checked directly after the delete, so the continuation must have run inside it, including
    // the second co_await, whose task fails at once.
    QCOMPARE(failure, u"IQ has been cancelled."_s);
    QCOMPARE(jidSeen, ScriptedServer::bareJid());
    // The client is going: nothing more leaves it.
    QVERIFY(sent);
    QCOMPARE(std::get<KorviError>(*sent).description, u"Not connected"_s);
    QTest::qWait(200);
    QVERIFY(server.stanzas.filter(u"too late"_s).isEmpty());
}

// One row for each way in which a waiting task can be settled from within the client's own
// handling of a session's end or beginning.
void tst_OutgoingClientScripted::deletedByAContinuation_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("request cancelled at the logout") << u"logout"_s;
    QTest::newRow("request cancelled when the server ends the stream") << u"stream end"_s;
    QTest::newRow("request cancelled by a session that resumes nothing") << u"new session"_s;
    QTest::newRow("stanza failed when connecting with another account") << u"other account"_s;
    // Here it is the success that the continuation hears, inside the SASL 2 success.
    QTest::newRow("stanza acknowledged by the resumption") << u"resumption"_s;
}

// What waits for the session fails when it ends, and the continuation of the failure deletes the
// client: nothing of the session's end touches the client afterwards.
void tst_OutgoingClientScripted::deletedByAContinuation()
{
    QFETCH(QString, end);

    ScriptedServer server({});
    QVERIFY(server.listen());
    QPointer<KorviClient> client = new KorviClient(KorviClient::NoManagers);
    client->setLogger(nullptr);
    QSignalSpy connected(client, &KorviClient::connected);
    client->connectToServer(configurationFor(server), KorviPresence());
    QVERIFY(connected.wait(TimeoutMs));

    // A coroutine that takes the QPointer by reference, so that the test sees it turn null. The
    // task's type is left open because the rows wait for stanzas as well as for requests.
    const auto deleteOnFailure = [](QPointer<KorviClient> &client, auto task) -> KorviTask<void> {
        const auto result = co_await task;
        if (std::holds_alternative<KorviError>(result)) {
            delete client.data();
        }
    };
    if (end == u"other account") {
        // Not acknowledged: it waits in the queue for the account it was sent on.
        server.acknowledge = false;
        deleteOnFailure(client, client->send(KorviMessage({}, u"bob@example.org"_s, u"Hi"_s)));
    } else if (end == u"resumption") {
        // Counted by the server, but not acknowledged before the connection breaks.
        server.acknowledge = false;
        // Deletes on success instead, because a resumption confirms the message. The client then
        // goes while it is still handling the server's answer.
        [](QPointer<KorviClient> &client, KorviTask<Korvi::SendResult> task) -> KorviTask<void> {
            const auto result = co_await task;
            if (std::holds_alternative<Korvi::SendSuccess>(result)) {
                delete client.data();
            }
        }(client, client->send(KorviMessage({}, u"bob@example.org"_s, u"Hi"_s)));
    } else {
        KorviIq request;
        request.setTo(u"bob@example.org/phone"_s);
        request.setId(u"pending"_s);
        deleteOnFailure(client, client->sendIq(std::move(request)));
    }
    // The stanza has to be at the server before the session is ended, otherwise some rows would
    // test an item that was never sent.
    QVERIFY(KorviTest::waitUntil([&] { return !server.stanzas.isEmpty(); }, TimeoutMs));
    // The connection may be dropped only after the client has noticed the confirmation. A request
    // still in the queue would be sent again on the new session and stay pending instead of being
    // cancelled.
    if (end == u"new session") {
        // Acknowledged: a new session does not send it again, and it is never answered.
        QVERIFY(KorviTest::waitUntil(
            [&] { return !client->stream()->streamAckManager().isRequestQueued(u"pending"_s); },
            TimeoutMs));
    }

    if (end == u"logout") {
        client->disconnectFromServer();
    } else if (end == u"stream end") {
        // Closed by the server: nothing to resume.
        server.sendToSessions("</stream:stream>");
    } else if (end == u"new session" || end == u"resumption") {
        // The two rows share the break and the reconnection. Whether the server still has the
        // session decides between a fresh binding, which cancels the request, and a resumption,
        // which confirms the message.
        if (end == u"new session") {
            // The server forgets the session: the next connection binds anew.
            server.smSessions.clear();
        }
        server.dropConnections();
        QVERIFY(KorviTest::waitUntil(
            [&] { return client->state() == KorviClient::DisconnectedState; }, TimeoutMs));
        // Called on the stream, so the configuration stays the same and the client tries to
        // resume. The row with the other account goes through connectToServer() because the
        // configuration has to change.
        client->stream()->connectToHost();
    } else {
        auto other = configurationFor(server);
        other.setUser(u"bob"_s);
        client->connectToServer(other, KorviPresence());
    }
    QVERIFY2(KorviTest::waitUntil([&] { return !client; }, TimeoutMs), qPrintable(end));
    // Lets events that were already queued run, so that late access to the deleted client would
    // show up in this row and not in a later one.
    QTest::qWait(300);
}

QTEST_GUILESS_MAIN(tst_OutgoingClientScripted)
#include "tst_outgoingclientscripted.moc"
