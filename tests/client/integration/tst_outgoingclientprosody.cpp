// SPDX-License-Identifier: LGPL-2.1-or-later
// The client stream against a real Prosody: connecting over STARTTLS, direct TLS and plain TCP,
// authentication with SASL, SASL 2 with Bind 2 and the older non-SASL login, resource binding,
// stream management, IQ tracking, and the errors a wrong domain or password gives.
#include "korvic2sstreammanager_p.h"
#include "korviclientrecorder.h"
#include "korviconfiguration.h"
#include "korvicsimanager_p.h"
#include "korviiq.h"
#include "korvioutgoingclient.h"
#include "korvioutgoingiqmanager_p.h"
#include "korviprosodyserver.h"
#include "korvistreammanagement_p.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"
#include "korvixmppsocket_p.h"

#include <QSslSocket>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::SessionBegin;
using Korvi::Private::SessionEnd;
using Mode = KorviConfiguration::StreamSecurityMode;

// Makes the enumeration usable as a column type of the data tables, where QTest stores and fetches
// values by their meta-type. The macro specialises a Qt template, so it stands at global scope,
// outside the unnamed namespace below.
Q_DECLARE_METATYPE(KorviConfiguration::StreamSecurityMode)

namespace {

// An upper limit, not a delay: a wait ends once its condition holds, so a generous value costs
// time only when a test is about to fail.
constexpr int TimeoutMs = 20'000;

using Recorder = KorviTest::ClientRecorder;

// Port and mode come from the caller because they have to fit together: DirectTls needs the direct
// TLS port, the other modes the ordinary c2s port. Tests that vary a setting overwrite it on
// client.configuration() after this call and before connecting.
KorviConfiguration configurationFor(const KorviTest::ProsodyServer &server, const QString &user,
                                    quint16 port, Mode mode)
{
    KorviConfiguration config;
    config.setUser(user);
    config.setDomain(server.domain());
    // Has to follow the same rule as the registration in initTestCase(): user "alice" gets the
    // password "secret-alice". Changing one side alone makes the logins fail.
    config.setPassword(u"secret-"_s + user);
    config.setHost(server.host());
    config.setPort(port);
    config.setStreamSecurityMode(mode);
    config.setCaCertificates(server.caCertificates());
    config.setResource(u"desk"_s);
    return config;
}

} // namespace

// Three servers are started once and shared by the tests, so their accounts and modules must stay
// as initTestCase() leaves them. A test builds its own client, attaches a ClientRecorder, copies
// in a configuration, connects, and then reads what the recorder collected: sessions, ends,
// errors, sent text and log. The recorder is attached before connectToHost() so that it misses
// nothing of the negotiation.
class tst_OutgoingClientProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void login_data();
    void login();
    void iqRoundTrip();
    void wrongPassword();
    void wrongDomain();
    void sasl2WithBind2();
    void nonSaslLogin();
    void serverWithoutTls();
    void clientStateAfterBinding();
    void keepAliveWithoutStreamManagement();
    void plainTextPasswordRefused_data();
    void plainTextPasswordRefused();
    void disconnectCancelsRequests();

private:
    KorviTest::ProsodyServer m_server;
    // Loads no TLS module. It serves both the logins that a plain stream is allowed to carry and
    // the ones the client has to refuse for want of encryption.
    KorviTest::ProsodyServer m_plainServer;
    KorviTest::ProsodyServer m_sasl2Server;
};

// Modules, encryption and accounts are set before start(). A failed check here keeps QTest from
// running the test functions, so none of them meets a half-prepared server.
void tst_OutgoingClientProsody::initTestCase()
{
    // A server that offers no TLS at all, for the rules of unprotected streams.
    m_plainServer.setRequireEncryption(false);
    m_plainServer.disableModule(u"tls"_s);
    m_plainServer.enableModule(u"legacyauth"_s);
    m_server.enableModule(u"legacyauth"_s);
    // mod_sasl2 of this Prosody crashes on TLS streams: this one runs without TLS.
    m_sasl2Server.setRequireEncryption(false);
    m_sasl2Server.enableModule(u"sasl2"_s);
    m_sasl2Server.enableModule(u"sasl2_bind2"_s);
    // Both accounts exist on all three servers, with passwords made from their names, so
    // configurationFor() works for any pairing of server and user used below.
    for (auto *server : {&m_server, &m_plainServer, &m_sasl2Server}) {
        for (const auto &user : {u"alice"_s, u"bob"_s}) {
            QVERIFY2(server->registerUser(user, u"secret-"_s + user),
                     qPrintable(server->errorString()));
        }
        QVERIFY2(server->start(), qPrintable(server->errorString()));
    }
}

void tst_OutgoingClientProsody::cleanupTestCase()
{
    m_server.stop();
    m_plainServer.stop();
    m_sasl2Server.stop();
}

// The row picks the server through "requireEncryption" and its port through "directTlsPort";
// "encrypted" is what the socket must report afterwards. StartTlsWhenOffered has two rows because
// its outcome depends on the server: encrypted on m_server, plain on m_plainServer.
void tst_OutgoingClientProsody::login_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<bool>("requireEncryption");
    QTest::addColumn<bool>("directTlsPort");
    QTest::addColumn<bool>("encrypted");

    QTest::newRow("STARTTLS required") << KorviConfiguration::StartTlsRequired << true << false
                                       << true;
    QTest::newRow("STARTTLS when offered") << KorviConfiguration::StartTlsWhenOffered << true
                                           << false << true;
    QTest::newRow("direct TLS") << KorviConfiguration::DirectTls << true << true << true;
    QTest::newRow("no TLS, server allows plain") << KorviConfiguration::NoTls << false << false
                                                 << false;
    QTest::newRow("when offered, server offers none")
        << KorviConfiguration::StartTlsWhenOffered << false << false << false;
}

void tst_OutgoingClientProsody::login()
{
    QFETCH(Mode, mode);
    QFETCH(bool, requireEncryption);
    QFETCH(bool, directTlsPort);
    QFETCH(bool, encrypted);

    auto &server = requireEncryption ? m_server : m_plainServer;
    KorviOutgoingClient client;
    Recorder recorder(client);
    // Assigning the whole configuration replaces whatever the client held, so the single settings
    // that follow have to come after it. The direct TLS port is taken only for the DirectTls row,
    // since a server there expects a handshake and not a stream header as the first bytes.
    client.configuration() = configurationFor(
        server, u"alice"_s, directTlsPort ? server.c2sDirectTlsPort() : server.c2sPort(), mode);
    client.configuration().setSaslAuthMechanism(u"SCRAM-SHA-1"_s);
    client.connectToHost();
    QVERIFY2(recorder.waitForSession(), qPrintable(recorder.describe()));
    // Checked apart from the wait because waitForSession() also returns true when the attempt
    // ended without a session; serverWithoutTls() relies on exactly that. Without this line,
    // first() below could be called on an empty list.
    QVERIFY2(!recorder.sessions.isEmpty(), qPrintable(recorder.describe()));
    QVERIFY(client.isConnected());
    QVERIFY(client.isAuthenticated());
    QCOMPARE(client.xmppSocket().internalSocket()->isEncrypted(), encrypted);
    // Prosody offers stream management: the session enabled it after binding.
    QVERIFY(recorder.sessions.first().smEnabled);
    QVERIFY(!recorder.sessions.first().smResumed);
    QVERIFY(client.configuration().resource().startsWith(u"desk"));
    QVERIFY(client.c2sStreamManager().canResume);

    client.disconnectFromHost();
    QVERIFY(KorviTest::waitUntil([&] { return !recorder.ends.isEmpty(); }, TimeoutMs));
    // An explicit logout gives the session up. It could be resumed a moment earlier, as canResume
    // showed, and the end must report that it no longer can be.
    QVERIFY(!recorder.ends.first().smCanResume);
    QVERIFY(recorder.errors.isEmpty());
}

// Sends two requests without waiting in between, so that both are pending together and each answer
// has to find its own task. A third request, with a namespace the server does not know, then takes
// the error path on the same session.
void tst_OutgoingClientProsody::iqRoundTrip()
{
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(m_server, u"alice"_s, m_server.c2sPort(),
                                              KorviConfiguration::StartTlsRequired);
    client.connectToHost();
    QVERIFY2(recorder.waitForSession() && !recorder.sessions.isEmpty(),
             qPrintable(recorder.describe()));

    // A request to the server's domain, and one to the own account without "to".
    KorviIq ping;
    ping.setTo(m_server.domain());
    KorviElement payload;
    payload.setTagName(u"ping"_s);
    payload.setAttribute(u"xmlns"_s, u"urn:xmpp:ping"_s);
    ping.setExtensions({payload});
    // Empty until storeResult() puts the outcome there. The outcome is a variant: the answer as a
    // QDomElement, or a KorviError.
    std::optional<Korvi::IqResult> pingResult;
    auto task = client.sendIq(std::move(ping));
    KorviTest::storeResult(std::move(task), pingResult);

    KorviIq roster;
    KorviElement query;
    query.setTagName(u"query"_s);
    query.setAttribute(u"xmlns"_s, u"jabber:iq:roster"_s);
    roster.setExtensions({query});
    std::optional<Korvi::IqResult> rosterResult;
    KorviTest::storeResult(client.sendIq(std::move(roster)), rosterResult);

    // Waits for both, in whatever order the server answers.
    QVERIFY(KorviTest::waitUntil([&] { return pingResult && rosterResult; }, TimeoutMs));
    QVERIFY(std::holds_alternative<QDomElement>(*pingResult));
    QCOMPARE(std::get<QDomElement>(*pingResult).attribute(u"type"_s), u"result"_s);
    QVERIFY(std::holds_alternative<QDomElement>(*rosterResult));
    // A finished request must leave the table of pending ones; an entry left behind would be
    // cancelled later, at the end of the session.
    QCOMPARE(client.iqManager().pendingCount(), 0);

    // An error answer fails the task with the stanza error.
    KorviIq unknown;
    unknown.setTo(m_server.domain());
    KorviElement strange;
    strange.setTagName(u"query"_s);
    strange.setAttribute(u"xmlns"_s, u"urn:example:unknown"_s);
    unknown.setExtensions({strange});
    std::optional<Korvi::IqResult> errorResult;
    KorviTest::storeResult(client.sendIq(std::move(unknown)), errorResult);
    QVERIFY(KorviTest::waitUntil([&] { return errorResult.has_value(); }, TimeoutMs));
    const auto *error = std::get_if<KorviError>(&*errorResult);
    QVERIFY(error);
    // The KorviError carries the stanza error as a typed value, so the check can use the condition
    // instead of comparing description text.
    const auto stanzaError = error->value<KorviStanza::Error>();
    QVERIFY(stanzaError);
    QCOMPARE(stanzaError->condition(), KorviStanza::Error::ServiceUnavailable);
    client.disconnectFromHost();
}

// One failure has to appear consistently in three places: as an AuthenticationError in the
// details, as XmppStreamError in the coarse kind, and as NotAuthorized in the client's own
// xmppStreamError(). The test waits for the end of the attempt, since no session can come.
void tst_OutgoingClientProsody::wrongPassword()
{
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(m_server, u"alice"_s, m_server.c2sPort(),
                                              KorviConfiguration::StartTlsRequired);
    client.configuration().setPassword(u"wrong"_s);
    client.connectToHost();
    QVERIFY(KorviTest::waitUntil([&] { return !recorder.ends.isEmpty(); }, TimeoutMs));
    QVERIFY(recorder.sessions.isEmpty());
    // Exactly one report: neither the refusal nor the close that follows it may be announced a
    // second time.
    QCOMPARE(recorder.details.size(), 1);
    QVERIFY(std::holds_alternative<Korvi::AuthenticationError>(recorder.details.first()));
    QCOMPARE(recorder.kinds.first(), KorviClient::XmppStreamError);
    QCOMPARE(client.xmppStreamError(), int(KorviStanza::Error::NotAuthorized));
    QVERIFY(!recorder.ends.first().smCanResume);
}

// Only the domain is changed; host and port still lead to m_server. The connection is therefore
// made, and it is the server that rejects the name, which arrives as a StreamError and not as the
// AuthenticationError of a wrong password.
void tst_OutgoingClientProsody::wrongDomain()
{
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(m_server, u"alice"_s, m_server.c2sPort(),
                                              KorviConfiguration::StartTlsRequired);
    client.configuration().setDomain(u"elsewhere.example"_s);
    client.connectToHost();
    QVERIFY(KorviTest::waitUntil([&] { return !recorder.ends.isEmpty(); }, TimeoutMs));
    QVERIFY(recorder.sessions.isEmpty());
    QVERIFY2(!recorder.details.isEmpty(), qPrintable(recorder.describe()));
    const auto *streamError = std::get_if<Korvi::StreamError>(&recorder.details.first());
    QVERIFY2(streamError, qPrintable(recorder.describe()));
    QCOMPARE(*streamError, Korvi::StreamError::HostUnknown);
}

// Runs with NoTls because m_sasl2Server has to work without TLS.
void tst_OutgoingClientProsody::sasl2WithBind2()
{
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(m_sasl2Server, u"bob"_s, m_sasl2Server.c2sPort(),
                                              KorviConfiguration::NoTls);
    // configurationFor() has already set the resource "desk". That the bound resource starts with
    // "phone" shows that Bind 2 took the prefix and not the fixed resource.
    client.configuration().setResourcePrefix(u"phone"_s);
    client.configuration().setSaslAuthMechanism(u"SCRAM-SHA-1"_s);
    client.connectToHost();
    QVERIFY2(recorder.waitForSession() && !recorder.sessions.isEmpty(),
             qPrintable(recorder.describe()));
    QVERIFY(recorder.sessions.first().bind2Used);
    // Bound inline from the tag; the features repeated after the success bound nothing again.
    QVERIFY2(client.configuration().resource().startsWith(u"phone"),
             qPrintable(client.configuration().jid()));
    // Joined first, so that the words are found inside any entry; contains() on the list itself
    // would match whole entries alone.
    QVERIFY(!recorder.log.join(u'\n').contains(u"Unexpected element"));
    client.disconnectFromHost();
}

// Both SASL paths have to be switched off for the older login to be what is tested, since this
// server can do SASL as well. The log entry then proves which path was taken, and the socket check
// that STARTTLS still came before it.
void tst_OutgoingClientProsody::nonSaslLogin()
{
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(m_server, u"alice"_s, m_server.c2sPort(),
                                              KorviConfiguration::StartTlsRequired);
    client.configuration().setUseSASLAuthentication(false);
    client.configuration().setUseSasl2Authentication(false);
    client.configuration().setUseNonSASLAuthentication(true);
    client.connectToHost();
    QVERIFY2(recorder.waitForSession() && !recorder.sessions.isEmpty(),
             qPrintable(recorder.describe()));
    QVERIFY(client.xmppSocket().internalSocket()->isEncrypted());
    QVERIFY(recorder.log.contains(u"Authenticated (Non-SASL)"_s));
    client.disconnectFromHost();
}

void tst_OutgoingClientProsody::serverWithoutTls()
{
    // The default asks for TLS: a server that offers none is left without a word of the login.
    KorviOutgoingClient client;
    Recorder recorder(client);
    // The mode is read from a default-constructed configuration, so the test follows the library's
    // default; the comparison after it pins that default to StartTlsRequired.
    client.configuration() = configurationFor(m_plainServer, u"alice"_s, m_plainServer.c2sPort(),
                                              KorviConfiguration().streamSecurityMode());
    QCOMPARE(client.configuration().streamSecurityMode(), KorviConfiguration::StartTlsRequired);
    QStringList sent;
    connect(&client, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType type, const QString &text) {
                if (type == KorviLogger::SentMessage) {
                    sent.append(text);
                }
            });
    client.connectToHost();
    // Returns true here because the attempt has ended, not because a session exists; the next line
    // tells the two apart.
    QVERIFY(recorder.waitForSession());
    QVERIFY(recorder.sessions.isEmpty());
    QVERIFY(recorder.log.contains(u"Server does not support TLS"_s));
    QVERIFY(!recorder.ends.first().smCanResume);
    // "sasl" is part of the namespaces of the login elements, so its absence from the sent text
    // shows that authentication was not even begun.
    QVERIFY2(!sent.join(u'\n').contains(u"sasl"), qPrintable(sent.join(u'\n')));
}

// The state is set while there is no stream, so the client has to remember it and send it once the
// session is bound.
void tst_OutgoingClientProsody::clientStateAfterBinding()
{
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(m_server, u"bob"_s, m_server.c2sPort(),
                                              KorviConfiguration::StartTlsRequired);
    client.csiManager().setState(Korvi::Private::CsiManager::Inactive);
    client.connectToHost();
    QVERIFY2(recorder.waitForSession() && !recorder.sessions.isEmpty(),
             qPrintable(recorder.describe()));
    // Prosody announces client state indication: the inactive state is sent once, after binding.
    QVERIFY(KorviTest::waitUntil(
        [&] { return !recorder.sent.filter(u"<inactive xmlns=\"urn:xmpp:csi:0\"/>"_s).isEmpty(); },
        TimeoutMs));
    QCOMPARE(recorder.sent.filter(u"urn:xmpp:csi:0"_s).size(), 1);
    QVERIFY(client.csiManager().synced);
    // The same state again sends nothing; a change is sent at once.
    client.csiManager().setState(Korvi::Private::CsiManager::Inactive);
    client.csiManager().setState(Korvi::Private::CsiManager::Active);
    // Counted without a wait, so setState() must write at once. The count goes from 1 after
    // binding to 2: the repeated Inactive adds nothing and Active adds one.
    QCOMPARE(recorder.sent.filter(u"urn:xmpp:csi:0"_s).size(), 2);
    QVERIFY(recorder.sent.filter(u"urn:xmpp:csi:0"_s).last().contains(u"<active"));
    // Each state is followed by an acknowledgement request, whose answer confirms it.
    QCOMPARE(recorder.sent.last(), u"<r xmlns=\"urn:xmpp:sm:3\"/>"_s);
    const auto &acks = client.streamAckManager();
    QVERIFY(KorviTest::waitUntil([&] { return acks.acknowledgementsReceived() == acks.requestsSent(); },
                                 TimeoutMs));
    client.disconnectFromHost();
}

// Uses a server of its own, because switching off the stream management module on a shared one
// would change what the other tests expect of it.
void tst_OutgoingClientProsody::keepAliveWithoutStreamManagement()
{
    // Without stream management the keep-alive pings the server.
    KorviTest::ProsodyServer server;
    server.disableModule(u"smacks"_s);
    QVERIFY2(server.registerUser(u"alice"_s, u"secret-alice"_s), qPrintable(server.errorString()));
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(server, u"alice"_s, server.c2sPort(),
                                              KorviConfiguration::StartTlsRequired);
    client.configuration().setKeepAliveInterval(1);
    client.configuration().setKeepAliveTimeout(2);
    client.connectToHost();
    QVERIFY2(recorder.waitForSession() && !recorder.sessions.isEmpty(),
             qPrintable(recorder.describe()));
    QVERIFY(!recorder.sessions.first().smEnabled);
    // With an interval of 1 s, pings are due at about 1, 2 and 3 s; two are demanded to leave room
    // for timer drift. An unanswered first ping would time out at about 3 s, within this wait, so
    // the empty error list also shows that the answers were noticed.
    QTest::qWait(3500);
    const auto pings = recorder.sent.filter(u"urn:xmpp:ping"_s);
    QVERIFY2(pings.size() >= 2, qPrintable(recorder.describe()));
    QVERIFY(pings.first().contains(u"to=\"localhost\""));
    QVERIFY(recorder.errors.isEmpty());
    QVERIFY(client.isConnected());
    client.disconnectFromHost();
    server.stop();
}

void tst_OutgoingClientProsody::plainTextPasswordRefused_data()
{
    QTest::addColumn<bool>("nonSasl");
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<bool>("refused");

    // Prosody's legacy login takes only the plain password, and PLAIN is the only SASL
    // mechanism left here: neither may cross a stream nobody protects...
    QTest::newRow("non-SASL, when offered") << true << KorviConfiguration::StartTlsWhenOffered
                                            << true;
    QTest::newRow("PLAIN, when offered") << false << KorviConfiguration::StartTlsWhenOffered
                                         << true;
    // ...unless the application chose a plain stream itself.
    QTest::newRow("non-SASL, no TLS") << true << KorviConfiguration::NoTls << false;
    QTest::newRow("PLAIN, no TLS") << false << KorviConfiguration::NoTls << false;
}

// Uses m_plainServer for all rows, so only the chosen mode decides: StartTlsWhenOffered on a
// server without TLS must refuse to hand over the password, NoTls may do so.
void tst_OutgoingClientProsody::plainTextPasswordRefused()
{
    QFETCH(bool, nonSasl);
    QFETCH(Mode, mode);
    QFETCH(bool, refused);

    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() =
        configurationFor(m_plainServer, u"alice"_s, m_plainServer.c2sPort(), mode);
    if (nonSasl) {
        client.configuration().setUseSASLAuthentication(false);
        client.configuration().setUseSasl2Authentication(false);
        client.configuration().setUseNonSASLAuthentication(true);
    } else {
        // Leaves PLAIN as the mechanism the client can still choose. The list replaces the default
        // one, so PLAIN is no longer disabled by it.
        client.configuration().setDisabledSaslMechanisms({u"SCRAM-SHA-1"_s, u"SCRAM-SHA-256"_s,
                                                          u"SCRAM-SHA-512"_s, u"DIGEST-MD5"_s});
    }
    // Kept as UTF-8 bytes so that a failing check can print the offending data directly.
    QList<QByteArray> sent;
    connect(&client, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType type, const QString &text) {
                if (type == KorviLogger::SentMessage) {
                    sent.append(text.toUtf8());
                }
            });
    client.connectToHost();
    QVERIFY(recorder.waitForSession());
    // waitForSession() returns for a session and for a refusal alike; the row says which of the
    // two it has to be.
    QCOMPARE(recorder.sessions.isEmpty(), refused);
    if (refused) {
        QCOMPARE(recorder.details.size(), 1);
        const auto *error = std::get_if<Korvi::AuthenticationError>(&recorder.details.first());
        QVERIFY2(error, qPrintable(recorder.describe()));
        QCOMPARE(error->type, Korvi::AuthenticationError::EncryptionRequired);
        // Nothing that carries the password was written.
        for (const auto &data : std::as_const(sent)) {
            QVERIFY2(!data.contains("<password") && !data.contains("mechanism=\"PLAIN\""),
                     data.constData());
        }
    } else {
        client.disconnectFromHost();
    }
}

// The request is followed by the disconnect without a return to the event loop in between, so it
// is still pending when the stream is closed. Only the presence of a result is checked, not its
// kind.
void tst_OutgoingClientProsody::disconnectCancelsRequests()
{
    KorviOutgoingClient client;
    Recorder recorder(client);
    client.configuration() = configurationFor(m_server, u"alice"_s, m_server.c2sPort(),
                                              KorviConfiguration::StartTlsRequired);
    client.connectToHost();
    QVERIFY2(recorder.waitForSession() && !recorder.sessions.isEmpty(),
             qPrintable(recorder.describe()));

    // A request to an account that never answers stays pending until the stream ends.
    KorviIq silent;
    silent.setTo(u"nobody@localhost/none"_s);
    std::optional<Korvi::IqResult> result;
    KorviTest::storeResult(client.sendIq(std::move(silent)), result);
    // Prosody answers for a missing resource of an existing account... or not at all: either way
    // the explicit disconnect must finish the task.
    client.disconnectFromHost();
    QVERIFY(KorviTest::waitUntil([&] { return result.has_value(); }, TimeoutMs));
    QVERIFY(KorviTest::waitUntil([&] { return !recorder.ends.isEmpty(); }, TimeoutMs));
    QVERIFY(!recorder.ends.first().smCanResume);
}

// These tests need an event loop for sockets and timers but no display, so a QCoreApplication is
// enough. The include after it is needed because a class with Q_OBJECT is defined in this source
// file.
QTEST_GUILESS_MAIN(tst_OutgoingClientProsody)
#include "tst_outgoingclientprosody.moc"
