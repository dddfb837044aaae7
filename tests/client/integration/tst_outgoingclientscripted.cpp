// SPDX-License-Identifier: LGPL-2.1-or-later
// The client stream against the scripted server, for what Prosody does not do on demand here:
// SASL 2 with inline stream management and resumption, FAST tokens, a resumption location, and
// servers that send broken headers or redirects.
#include "korvic2sstreammanager_p.h"
#include "korviclientrecorder.h"
#include "korviconfiguration.h"
#include "korvicsimanager_p.h"
#include "korviiq.h"
#include "korvioutgoingclient.h"
#include "korvioutgoingiqmanager_p.h"
#include "korvipacket.h"
#include "korviscriptedserver.h"
#include "korvisasl2useragent.h"
#include "korvistreamelements_p.h"
#include "korvistreammanagement_p.h"
#include "korvitestwait.h"
#include "korvixmlwriter_p.h"

#include <QTcpServer>
#include <QTest>
#include <QUuid>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

constexpr int TimeoutMs = 15'000;

using Recorder = KorviTest::ClientRecorder;

KorviConfiguration configurationFor(const ScriptedServer &server)
{
    auto config = server.clientConfiguration();
    config.setResourcePrefix(u"laptop"_s);
    return config;
}

QByteArray header(const QString &id, const QString &version, const QString &from = u"example.org"_s)
{
    return serializeXml(StreamOpen {{}, from, id, version, u"jabber:client"_s, {}});
}

// Sends a message through the acknowledgement queue, as the client facade does.
void sendMessage(KorviOutgoingClient &client, const QString &body)
{
    const auto xml = u"<message xmlns='jabber:client' to='bob@example.org' type='chat'>"
                     "<body>%1</body></message>"_s.arg(body);
    client.streamAckManager().send(KorviPacket(xml.toUtf8(), true, KorviPromise<Korvi::SendResult>()));
}

} // namespace

class tst_OutgoingClientScripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sasl2WithInlineStreamManagement();
    void fastTokenIssuedAndUsed();
    void tamperedFastTokenFallsBackToPassword();
    void resumptionLosesNothing();
    void unreachableResumptionLocation();
    void brokenHeaders_data();
    void brokenHeaders();
    void redirectOnPlainStreamRefused();
    void keepAliveWithStreamManagement();
    void keepAliveTimeout();
    void clientStateAndCarbonsInline();
};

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

void tst_OutgoingClientScripted::fastTokenIssuedAndUsed()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    auto config = configurationFor(server);
    config.setUseFastTokenAuthentication(true);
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
        credentials = client.configuration().credentials();
    }

    // The next login uses the stored token instead of the password.
    config.setCredentials(credentials);
    config.setPassword({});
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = config;
    client.connectToHost();
    QVERIFY2(recorder.waitForSession() && !recorder.sessions.isEmpty(),
             qPrintable(recorder.describe()));
    QVERIFY(server.requests.last().mechanism.startsWith(u"HT-"));
    // No secret reaches the log.
    for (const auto &secret : server.tokens.keys()) {
        QVERIFY(!recorder.log.join(u'\n').contains(secret));
    }
}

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
    QCOMPARE(server.requests.size(), 3);
    QVERIFY(server.requests.at(1).mechanism.startsWith(u"HT-"));
    QCOMPARE(server.requests.at(2).mechanism, u"SCRAM-SHA-1"_s);
    // The retry offers no token mechanism and asks for a new token.
    QVERIFY(server.requests.at(2).tokenRequest);
    QCOMPARE(server.tokens.size(), 1);

    // Without the password as well, the second failure is reported.
    server.tokens.clear();
    auto noPassword = config;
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
    QVERIFY(KorviTest::waitUntil([&] { return server.stanzas.size() == 1; }, TimeoutMs));
    KorviIq request;
    request.setTo(u"bob@example.org/phone"_s);
    std::optional<Korvi::IqResult> requestResult;
    KorviTest::storeResult(client.sendIq(std::move(request)), requestResult);
    QVERIFY(KorviTest::waitUntil([&] { return server.stanzas.size() == 2; }, TimeoutMs));
    server.dropConnections();
    QVERIFY(recorder.waitForEnd());
    QVERIFY(recorder.ends.first().smCanResume);
    QVERIFY(!requestResult);

    client.connectToHost();
    QVERIFY2(recorder.waitForSession(2) && recorder.sessions.size() == 2,
             qPrintable(recorder.describe()));
    QVERIFY(recorder.sessions.at(1).smResumed);
    QVERIFY(server.requests.last().smResume);
    QCOMPARE(server.requests.last().smResume->previd, client.c2sStreamManager().smId);
    QCOMPARE(server.requests.last().smResume->h, client.streamAckManager().lastIncomingSequenceNumber());
    // The server had counted both: nothing is sent twice, and the session goes on.
    sendMessage(client, u"after"_s);
    QVERIFY(KorviTest::waitUntil([&] { return server.stanzas.size() == 3; }, TimeoutMs));
    QTest::qWait(200);
    QCOMPARE(server.stanzas.size(), 3);
    QCOMPARE(server.stanzas.filter(u"first"_s).size(), 1);
    QVERIFY(server.stanzas.at(2).contains(u"after"));
    // The request survived the resumption.
    QVERIFY(!requestResult);
    QCOMPARE(client.iqManager().pendingCount(), 1);
}

void tst_OutgoingClientScripted::unreachableResumptionLocation()
{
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
        << header(u"s1"_s, {}) << true << KorviConfiguration::StartTlsRequired << QString()
        << u"jabber:iq:auth"_s;
}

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
    if (error.isEmpty()) {
        QVERIFY(recorder.errors.isEmpty());
        QVERIFY(recorder.log.contains(u"Server does not support TLS"_s));
    } else {
        QCOMPARE(recorder.errors, QStringList {error});
    }
    if (!notSent.isEmpty()) {
        QVERIFY2(!recorder.sent.join(u'\n').contains(notSent), qPrintable(recorder.describe()));
    }
}

void tst_OutgoingClientScripted::redirectOnPlainStreamRefused()
{
    ScriptedServer target({});
    QVERIFY(target.listen());
    ScriptedServer::Options options;
    const auto port = target.port();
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
    client.configuration().setKeepAliveTimeout(2);
    client.connectToHost();
    QVERIFY(recorder.waitForSession() && !recorder.sessions.isEmpty());
    QVERIFY(client.c2sStreamManager().canResume);
    // The server goes silent.
    server.acknowledge = false;
    QVERIFY(recorder.waitForEnd(1, 8'000));
    QCOMPARE(recorder.errors, QStringList {u"Ping timeout"_s});
    QVERIFY(std::holds_alternative<Korvi::TimeoutError>(recorder.details.first()));
    QCOMPARE(recorder.kinds.first(), KorviClient::KeepAliveError);
    // A timed-out session is not resumed.
    QVERIFY(!recorder.ends.first().smCanResume);
    QVERIFY(!client.c2sStreamManager().canResume);
}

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
    QVERIFY(client.carbonManager().enabledByBind2);
    QCOMPARE(server.carbonsEnabled.size(), 1);
    // Asked for inline: no separate inactive element follows.
    QTest::qWait(200);
    for (const auto &sent : std::as_const(recorder.sent)) {
        QVERIFY(!sent.startsWith(u"<inactive"));
    }
    QCOMPARE(client.csiManager().state(), CsiManager::Inactive);
}

QTEST_GUILESS_MAIN(tst_OutgoingClientScripted)
#include "tst_outgoingclientscripted.moc"
