// SPDX-License-Identifier: LGPL-2.1-or-later
// The authentication managers on real streams: against the test server's Prosody (SASL over
// TLS; SASL 2 with Bind 2 on plain TCP, the only way its SASL 2 module works here) and against a
// scripted server for inline stream management, inline resumption and FAST tokens, which the
// Prosody modules of this machine cannot do.

#include "korvicredentials.h"
#include "korviprosodyserver.h"
#include "korvitestwait.h"
#include "korvixmlwriter_p.h"
#include "tst_authsession/authsession.h"
#include "korviscriptedserver.h"

#include <QTest>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <array>
#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Upper limit of each single wait, in milliseconds. It bounds one wait and not a whole test, so a
// test with several waits can take a multiple of it before it fails.
constexpr int TimeoutMs = 15000;

// The identifier is fixed, so sessions that use this agent present themselves as the same device.
// A test that needs separate devices has to build its own agents, as sasl2CarbonsEnabledInline()
// does with random identifiers.
KorviSasl2UserAgent userAgent()
{
    return KorviSasl2UserAgent(QUuid::fromString(u"2f1e6a3c-8b1a-4f5e-9a53-0c7d7b8e9f10"_s),
                               u"Korvi tests"_s, u"Loopback"_s);
}

// The log of a session must never show a secret.
void verifyNoSecretLogged(const AuthSession &session, const QList<QString> &secrets)
{
    // QFAIL returns from this helper and not from the calling test. The test is marked as failed,
    // but its remaining checks still run.
    for (const auto &line : session.log) {
        for (const auto &secret : secrets) {
            // An empty secret has to be skipped because every string contains the empty string, so
            // a row without a password would otherwise fail on its first log line.
            if (!secret.isEmpty() && line.contains(secret)) {
                QFAIL(qPrintable(u"secret in the log: "_s + line));
            }
        }
    }
}

// Message for failed waits: the session's error comes first, then its log with one entry per line,
// so a timeout shows how far the login got.
QString transcript(const AuthSession &session)
{
    return session.error + u'\n' + session.log.join(u'\n');
}

// An outgoing stanza for the stream-management queue.
KorviPacket messagePacket(const QString &to, const QString &body)
{
    const auto data = serializeXmlWith(std::function<void(XmlWriter &)>([&](XmlWriter &w) {
        w.writeStartElement(u"message");
        w.writeAttribute(u"to", to);
        w.writeAttribute(u"type", u"chat");
        w.writeTextOrEmptyElement(u"body", body);
        w.writeEndElement();
    }));
    return KorviPacket(data, true, KorviPromise<Korvi::SendResult>());
}

// The stream-management queue outlives the sessions, as it outlives the client's connections:
// it writes to whichever session is current.
struct SocketRelay : SendDataInterface
{
    bool sendData(const QByteArray &data) override
    {
        // Without a current session this reports failure instead of following a null pointer.
        // Stanzas can therefore be handed to the queue before a session is attached.
        return session && session->socket().sendData(data);
    }
    // Not owned. The test that creates a session has to point this at it, and again at the next
    // session after a reconnect; otherwise the queue keeps writing to the old socket.
    AuthSession *session = nullptr;
};

// Polls a send task without blocking, so it can serve as the condition of a wait. A pending task,
// a failed send and a send that succeeded without an acknowledgement all count as false.
bool acknowledged(KorviTask<Korvi::SendResult> &task)
{
    // The result may be fetched only once the task is finished, so this check has to stay before
    // await_resume().
    if (!task.await_ready()) {
        return false;
    }
    const auto result = task.await_resume();
    const auto *success = std::get_if<Korvi::SendSuccess>(&result);
    return success && success->acknowledged;
}

} // namespace

class tst_AuthSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    // Qt Test pairs a slot with its _data slot by name: the _data slot fills the table, then the
    // test runs once per row. Renaming one without the other breaks the pair.
    void saslOverTls_data();
    void saslOverTls();
    void sasl2WithBind2_data();
    void sasl2WithBind2();
    void sasl2CarbonsEnabledInline();

    void inlineStreamManagement();
    void inlineResumption();
    void inlineResumptionOfUnknownSession();
    void fastTokenRequestAndLogin();
    void fastTamperedTokenFallsBackToPassword();
    void fastTamperedTokenWithoutPassword();
    void fastServerProof_data();
    void fastServerProof();
    void fastTokenOfMechanismNoLongerOffered();
    void tasksAreRefused();

private:
    // The default password is the one initTestCase() registers for alice. Passing another one
    // produces a login that the server refuses.
    KorviConfiguration prosodyConfig(const QString &password = u"wonderland"_s) const;
    // With a FAST token of the mechanism stored when one is given.
    KorviConfiguration scriptedConfig(const QString &tokenMechanism = {},
                                      const QString &tokenSecret = {}) const;
    // The configuration must be the object on which the FastTokenManager was built, and it must
    // outlive the session. Tests read the token of a login back from this same object.
    std::unique_ptr<AuthSession> tlsSession(KorviConfiguration &config, FastTokenManager &fast,
                                            AuthSession::Options options = {});
    std::unique_ptr<AuthSession> plainSession(KorviConfiguration &config, FastTokenManager &fast,
                                              quint16 port, StreamAckManager *acks = nullptr,
                                              AuthSession::Options options = {});

    // Both Prosody instances are shared by the tests that need them and run from initTestCase() to
    // cleanupTestCase(). The tests of scripted behaviour start a ScriptedServer of their own
    // instead, so no tokens or sessions carry over between them.
    KorviTest::ProsodyServer m_tlsServer;
    KorviTest::ProsodyServer m_sasl2Server;
};

void tst_AuthSession::initTestCase()
{
    // Accounts are registered on both instances before either is started.
    for (auto *server : {&m_tlsServer, &m_sasl2Server}) {
        QVERIFY2(server->registerUser(u"alice"_s, u"wonderland"_s),
                 qPrintable(server->errorString()));
        // No test logs in as bob. The account is the addressee of the message in
        // sasl2CarbonsEnabledInline().
        QVERIFY2(server->registerUser(u"bob"_s, u"builder"_s), qPrintable(server->errorString()));
    }
    QVERIFY2(m_tlsServer.start(), qPrintable(m_tlsServer.errorString()));

    // mod_sasl2 of this Prosody crashes on TLS streams: this one runs without TLS.
    m_sasl2Server.setRequireEncryption(false);
    m_sasl2Server.enableModule(u"sasl2"_s);
    m_sasl2Server.enableModule(u"sasl2_bind2"_s);
    QVERIFY2(m_sasl2Server.start(), qPrintable(m_sasl2Server.errorString()));
}

void tst_AuthSession::cleanupTestCase()
{
    m_tlsServer.stop();
    m_sasl2Server.stop();
}

KorviConfiguration tst_AuthSession::prosodyConfig(const QString &password) const
{
    KorviConfiguration config;
    config.setUser(u"alice"_s);
    config.setDomain(KorviTest::ProsodyServer::defaultDomain());
    config.setPassword(password);
    // With Bind 2 the prefix becomes the start of the resource, as in the "korvi." that
    // inlineStreamManagement() expects. Classic resource binding in saslOverTls() ends up with
    // "Korvi" instead.
    config.setResourcePrefix(u"korvi"_s);
    return config;
}

KorviConfiguration tst_AuthSession::scriptedConfig(const QString &tokenMechanism,
                                                   const QString &tokenSecret) const
{
    KorviConfiguration config;
    config.setUser(ScriptedServer::user());
    config.setDomain(ScriptedServer::domain());
    config.setPassword(ScriptedServer::password());
    config.setResourcePrefix(u"korvi"_s);
    config.setStreamSecurityMode(KorviConfiguration::NoTls);
    config.setSasl2UserAgent(userAgent());
    // An empty mechanism leaves the configuration without a token, so the first login goes by
    // password.
    if (!tokenMechanism.isEmpty()) {
        // Stores the token as if an earlier login had obtained it. The server has not issued it
        // and does not know its secret. The parsed mechanism is dereferenced unchecked, so the
        // name has to be a valid one such as HT-SHA-256-NONE.
        config.credentialData().htToken
            = HtToken {*SaslHtMechanism::fromString(tokenMechanism), tokenSecret, {}};
    }
    return config;
}

std::unique_ptr<AuthSession> tst_AuthSession::tlsSession(KorviConfiguration &config,
                                                         FastTokenManager &fast,
                                                         AuthSession::Options options)
{
    // The null pointer stands in the place of the StreamAckManager: sessions over TLS run without
    // a stanza queue.
    auto session = std::make_unique<AuthSession>(config, fast, nullptr, options);
    // Connects to the direct TLS port, where the handshake comes before any XML, so there is no
    // STARTTLS step. The login is still under way when this function returns; callers have to use
    // waitForSession() before they check anything.
    session->connectToServer(
        ServerAddress {ServerAddress::Tls, m_tlsServer.host(), m_tlsServer.c2sDirectTlsPort()},
        m_tlsServer.sslConfiguration(), m_tlsServer.domain());
    return session;
}

std::unique_ptr<AuthSession> tst_AuthSession::plainSession(KorviConfiguration &config,
                                                           FastTokenManager &fast, quint16 port,
                                                           StreamAckManager *acks,
                                                           AuthSession::Options options)
{
    auto session = std::make_unique<AuthSession>(config, fast, acks, options);
    // Plain TCP on the loopback address, without a TLS configuration. Prosody's SASL 2 instance
    // and the scripted servers are both reached this way and differ only in the port.
    session->connectToServer(ServerAddress {ServerAddress::Tcp, u"127.0.0.1"_s, port});
    return session;
}

void tst_AuthSession::saslOverTls_data()
{
    // An empty "preferred" keeps the default choice of mechanism. The "mechanism" column is what
    // the client is expected to send, which also applies to the row whose login fails.
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("preferred");
    QTest::addColumn<QString>("mechanism");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("SCRAM-SHA-1 by default")
        << u"wonderland"_s << QString() << u"SCRAM-SHA-1"_s << true;
    QTest::newRow("PLAIN when enabled and preferred")
        << u"wonderland"_s << u"PLAIN"_s << u"PLAIN"_s << true;
    QTest::newRow("wrong password") << u"looking-glass"_s << QString() << u"SCRAM-SHA-1"_s << false;
}

// SASL, the new stream, resource binding and stream management after it.
void tst_AuthSession::saslOverTls()
{
    QFETCH(QString, password);
    QFETCH(QString, preferred);
    QFETCH(QString, mechanism);
    QFETCH(bool, succeeds);

    auto config = prosodyConfig(password);
    config.setUseSasl2Authentication(false);
    // Preferring a mechanism does not help while it is on the list of disabled ones, so the list
    // is emptied before PLAIN is selected.
    if (!preferred.isEmpty()) {
        config.setDisabledSaslMechanisms({});
        config.setSaslAuthMechanism(preferred);
    }
    FastTokenManager fast(&config);
    AuthSession::Options options;
    options.streamManagementAfterBind = true;
    auto session = tlsSession(config, fast, options);

    // The wait also ends successfully when the login is refused: the wrong password row passes
    // this line and is told apart by the stage below. A failure here means that nothing was
    // decided in time.
    QVERIFY2(session->waitForSession(TimeoutMs), qPrintable(transcript(*session)));
    // The comparison is with the complete list, so it also shows that a refused password does not
    // make the client try a second mechanism.
    QCOMPARE(session->mechanismsSent, QList<QString> {mechanism});
    QVERIFY(!session->sasl2Used);
    verifyNoSecretLogged(
        *session, {password, QString::fromLatin1(("\0alice\0" + password.toUtf8()).toBase64())});

    if (!succeeds) {
        QCOMPARE(session->stage, AuthSession::Stage::Failed);
        QVERIFY2(session->error.startsWith(u"Authentication failed: "), qPrintable(session->error));
        QVERIFY(session->authenticationError);
        QCOMPARE(session->authenticationError->type, Korvi::AuthenticationError::NotAuthorized);
        // The pointer form of any_cast gives null for a different type instead of throwing, which
        // makes this a type check. Classic SASL carries a Sasl::Failure here, while
        // sasl2WithBind2() expects a Sasl2::Failure.
        QVERIFY(std::any_cast<Sasl::Failure>(&session->authenticationError->details));
        return;
    }
    QCOMPARE(session->stage, AuthSession::Stage::Established);
    QCOMPARE(session->jid, u"alice@localhost/Korvi"_s);
    QVERIFY(session->smEnabled);
    // A later resumption needs both the server's consent to resume and an identifier to name the
    // session by, so both are checked.
    QVERIFY(session->smEnabled->resume);
    QVERIFY(!session->smEnabled->id.isEmpty());
    session->disconnectFromServer();
}

void tst_AuthSession::sasl2WithBind2_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("useSasl2");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("SASL 2") << u"wonderland"_s << true << true;
    QTest::newRow("SASL 2 wrong password") << u"looking-glass"_s << true << false;
    // The server and password are those of the first row; only the client setting differs. The
    // login then has to take the classic route, again with SCRAM-SHA-1, although the server offers
    // SASL 2.
    QTest::newRow("SASL 2 switched off") << u"wonderland"_s << false << true;
}

// SASL 2 with SCRAM-SHA-1, a user agent and Bind 2, then stream management after binding.
void tst_AuthSession::sasl2WithBind2()
{
    QFETCH(QString, password);
    QFETCH(bool, useSasl2);
    QFETCH(bool, succeeds);

    auto config = prosodyConfig(password);
    config.setStreamSecurityMode(KorviConfiguration::NoTls);
    config.setUseSasl2Authentication(useSasl2);
    config.setSasl2UserAgent(userAgent());
    FastTokenManager fast(&config);
    AuthSession::Options options;
    options.carbons = true;
    options.streamManagementAfterBind = true;
    auto session = plainSession(config, fast, m_sasl2Server.c2sPort(), nullptr, options);

    QVERIFY2(session->waitForSession(TimeoutMs), qPrintable(transcript(*session)));
    // Checked before the branch for refused logins, so the wrong password row proves as well that
    // the attempt went through SASL 2.
    QCOMPARE(session->sasl2Used, useSasl2);
    QCOMPARE(session->mechanismsSent, QList<QString> {u"SCRAM-SHA-1"_s});
    verifyNoSecretLogged(*session, {password});

    if (!succeeds) {
        QCOMPARE(session->stage, AuthSession::Stage::Failed);
        QVERIFY2(session->error.startsWith(u"Authentication failed: "), qPrintable(session->error));
        QCOMPARE(session->authenticationError->type, Korvi::AuthenticationError::NotAuthorized);
        // The one failing row uses SASL 2. A failing row with SASL 2 switched off would carry the
        // classic failure type and need a check of its own.
        QVERIFY(std::any_cast<Sasl2::Failure>(&session->authenticationError->details));
        return;
    }
    QCOMPARE(session->stage, AuthSession::Stage::Established);
    // Only the start is compared because the resource depends on the row: the server makes it up
    // with Bind 2, while the classic route requests it in a bind IQ.
    QVERIFY2(session->jid.startsWith(u"alice@localhost/"), qPrintable(session->jid));
    if (useSasl2) {
        // Bound inline: the identifier carries the resource and no bind IQ was sent.
        QVERIFY(session->sasl2Success);
        QVERIFY(session->sasl2Success->bound);
        QVERIFY(std::none_of(session->sent.cbegin(), session->sent.cend(),
                             [](const QByteArray &data) { return data.startsWith("<iq"); }));
    }
    QVERIFY(session->smEnabled);
    QVERIFY(!session->smEnabled->id.isEmpty());
    session->disconnectFromServer();
}

// Carbons enabled inside the Bind 2 request: a chat message that another resource of the
// account sends is copied to this one, and not to a resource that did not ask for carbons.
void tst_AuthSession::sasl2CarbonsEnabledInline()
{
    // Three devices of the account: the server derives the resource from the tag and the device.
    std::array<KorviConfiguration, 3> configs;
    // The managers point into the array of configurations, whose elements do not move. They are
    // held by pointer themselves, so the references that the sessions take stay valid while this
    // vector grows.
    std::vector<std::unique_ptr<FastTokenManager>> fasts;
    for (auto &config : configs) {
        config = prosodyConfig();
        config.setStreamSecurityMode(KorviConfiguration::NoTls);
        config.setSasl2UserAgent(
            KorviSasl2UserAgent(QUuid::createUuid(), u"Korvi tests"_s, u"Loopback"_s));
        fasts.push_back(std::make_unique<FastTokenManager>(&config));
    }

    AuthSession::Options withCarbons;
    withCarbons.carbons = true;
    auto copied
        = plainSession(configs[0], *fasts[0], m_sasl2Server.c2sPort(), nullptr, withCarbons);
    // Default options, so this session does not ask for carbons. It is the control that must stay
    // without a copy.
    auto notCopied = plainSession(configs[1], *fasts[1], m_sasl2Server.c2sPort());
    auto sender = plainSession(configs[2], *fasts[2], m_sasl2Server.c2sPort());
    for (auto *session : {copied.get(), notCopied.get(), sender.get()}) {
        QVERIFY2(session->waitForSession(TimeoutMs), qPrintable(transcript(*session)));
        QCOMPARE(session->stage, AuthSession::Stage::Established);
        QVERIFY(session->sasl2Success && session->sasl2Success->bound);
        // Carbons are sent to available resources only.
        session->socket().sendData("<presence/>");
    }
    // The three got different resources from the same tag.
    QVERIFY(copied->jid != notCopied->jid && notCopied->jid != sender->jid);

    // Matches a message that contains a "sent" element of the carbons namespace at any depth. The
    // direction matters: the message leaves from a resource of the same account, so the copy is
    // marked as sent and not as received.
    const auto isCarbon = [](const QDomElement &element) {
        return element.tagName() == u"message"
            && !element.elementsByTagNameNS(u"urn:xmpp:carbons:2"_s, u"sent"_s).isEmpty();
    };
    // Holds the message back until stanzas have reached this session. Presences and the message
    // travel on separate streams, so a message sent at once could be handled before this resource
    // is available, and no copy would be made.
    QVERIFY(KorviTest::waitUntil([&] { return copied->received.size() >= 2; }, TimeoutMs));
    sender->socket().sendData(
        "<message to='bob@localhost' type='chat' id='carbon-1'><body>Hi Bob</body></message>");
    QVERIFY2(KorviTest::waitUntil(
                 [&] {
                     return std::any_of(copied->received.cbegin(), copied->received.cend(),
                                        isCarbon);
                 },
                 TimeoutMs),
             "no carbon copy arrived");
    // Give the server the same round to copy it elsewhere.
    sender->socket().sendData("<iq type='get' id='ping-1'><ping xmlns='urn:xmpp:ping'/></iq>");
    // A stream's stanzas are handled in order, so the answer to ping-1 means that the message
    // before it has been dealt with. Only the id is compared: an error reply would serve equally
    // well as the marker.
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return std::any_of(
                sender->received.cbegin(), sender->received.cend(),
                [](const QDomElement &e) { return e.attribute(u"id"_s) == u"ping-1"; });
        },
        TimeoutMs));
    QVERIFY(std::none_of(notCopied->received.cbegin(), notCopied->received.cend(), isCarbon));
}

// Stream management enabled inside the Bind 2 request: stanzas are counted and acknowledged.
void tst_AuthSession::inlineStreamManagement()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    auto config = scriptedConfig();
    FastTokenManager fast(&config);
    SocketRelay relay;
    // The queue gets the relay and not a session because it has to exist before the session that
    // is constructed with it.
    StreamAckManager acks(&relay);
    AuthSession::Options options;
    options.inlineStreamManagement = true;
    auto session = plainSession(config, fast, server.port(), &acks, options);
    relay.session = session.get();

    QVERIFY2(session->waitForSession(TimeoutMs), qPrintable(transcript(*session)));
    QCOMPARE(session->stage, AuthSession::Stage::Established);
    QVERIFY(session->smEnabled);
    QVERIFY(session->smEnabled->resume);
    // One request in total: the login, the binding and the activation of stream management all
    // travelled in it.
    QCOMPARE(server.requests.size(), 1);
    QVERIFY(server.requests.first().bindRequest->smEnable);
    QVERIFY(session->jid.startsWith(u"alice@example.org/korvi."));

    std::vector<KorviTask<Korvi::SendResult>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(acks.send(messagePacket(u"bob@example.org"_s, u"m%1"_s.arg(i))));
    }
    // The iterators are mutable because acknowledged() takes the task by non-const reference;
    // cbegin() would not compile here.
    QVERIFY(KorviTest::waitUntil(
        [&] { return std::all_of(tasks.begin(), tasks.end(), acknowledged); }, TimeoutMs));
    // Exactly three also means that no stanza was sent a second time.
    QCOMPARE(server.stanzas.size(), 3);
}

// A session cut while stanzas were unacknowledged is resumed inside the SASL 2 request: what
// the server handled is acknowledged, the rest is sent again, nothing twice.
void tst_AuthSession::inlineResumption()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    auto config = scriptedConfig();
    FastTokenManager fast(&config);

    SocketRelay relay;
    StreamAckManager acks(&relay);
    AuthSession::Options options;
    options.inlineStreamManagement = true;
    auto first = plainSession(config, fast, server.port(), &acks, options);
    relay.session = first.get();
    QVERIFY2(first->waitForSession(TimeoutMs), qPrintable(transcript(*first)));
    QVERIFY(first->smEnabled);
    // The identifier serves twice: the client names the session by it when it resumes, and the
    // server keeps its record under it in smSessions.
    const auto previd = first->smEnabled->id;

    // The stream is cut before the server acknowledges anything.
    server.acknowledge = false;
    auto handled = acks.send(messagePacket(u"bob@example.org"_s, u"one"_s));
    auto lostOnTheWay = acks.send(messagePacket(u"bob@example.org"_s, u"two"_s));
    // Both stanzas must have arrived before the connection is cut. Otherwise the cut could really
    // lose one, and the count of three at the end would not hold.
    QVERIFY(KorviTest::waitUntil([&] { return server.stanzas.size() == 2; }, TimeoutMs));
    server.dropConnections();
    // The loss is reported separately from the stage, which stays Established because the login
    // itself had succeeded. The two sends must still be pending: they belong to the queue and not
    // to the lost session.
    QVERIFY(KorviTest::waitUntil([&] { return first->connectionLost; }, TimeoutMs));
    QCOMPARE(first->stage, AuthSession::Stage::Established);
    QVERIFY(!handled.await_ready());
    QVERIFY(!lostOnTheWay.await_ready());
    // As if the second stanza had been lost on the way.
    server.smSessions[previd].inbound = 1;
    // Acknowledgements are needed again from here on, or the stanza that is sent again would stay
    // pending until the timeout.
    server.acknowledge = true;

    // Resumes with the number of stanzas the client has received and the identifier of the old
    // session. The queue has to be the same object, because it holds both that count and the
    // unacknowledged stanzas.
    options.resume = SmResume {acks.lastIncomingSequenceNumber(), previd};
    auto second = plainSession(config, fast, server.port(), &acks, options);
    // The relay must point to the new session before the wait lets the resumption proceed, as the
    // stanzas sent again go through it.
    relay.session = second.get();
    QVERIFY2(second->waitForSession(TimeoutMs), qPrintable(transcript(*second)));
    QVERIFY(second->smResumed);
    // Two stanzas were sent and the server's count was set back to 1, so it reports h = 1. That
    // settles "one" and leaves "two" to be sent again.
    QCOMPARE(second->smResumed->h, 1u);
    QCOMPARE(second->smResumed->previd, previd);
    // Resuming takes the place of binding: no new resource is bound, and the old address stays in
    // force.
    QVERIFY(!second->sasl2Success->bound);
    QCOMPARE(server.requests.last().smResume->previd, previd);
    QCOMPARE(second->jid, first->jid);

    // No wait is needed for the first stanza, as the reported h already covered it. The second
    // needs another round trip after it has been sent again.
    QVERIFY(acknowledged(handled));
    QVERIFY(KorviTest::waitUntil([&] { return acknowledged(lostOnTheWay); }, TimeoutMs));
    // The server's list holds "one", "two" and the repeated "two". Four entries would mean that
    // "one" had been sent twice.
    QCOMPARE(server.stanzas.size(), 3);
    QVERIFY(server.stanzas.last().contains(u"two"));
}

void tst_AuthSession::inlineResumptionOfUnknownSession()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    auto config = scriptedConfig();
    FastTokenManager fast(&config);
    AuthSession::Options options;
    options.inlineStreamManagement = true;
    // The server has just been started and has no sessions, so any identifier is unknown to it.
    // The refused resumption must not fail the login.
    options.resume = SmResume {4, u"gone"_s};
    auto session = plainSession(config, fast, server.port(), nullptr, options);

    QVERIFY2(session->waitForSession(TimeoutMs), qPrintable(transcript(*session)));
    QCOMPARE(session->stage, AuthSession::Stage::Established);
    QVERIFY(!session->smResumed);
    QVERIFY(session->smFailed);
    QCOMPARE(session->smFailed->error, KorviStanza::Error::ItemNotFound);
    // A new session was bound instead, with stream management enabled on it.
    QVERIFY(session->sasl2Success->bound);
    QVERIFY(session->smEnabled);
}

// A token requested at a password login, kept in the credentials document the application
// stores, and used at the next login.
void tst_AuthSession::fastTokenRequestAndLogin()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    auto config = scriptedConfig();
    FastTokenManager fast(&config);

    auto first = plainSession(config, fast, server.port());
    QVERIFY2(first->waitForSession(TimeoutMs), qPrintable(transcript(*first)));
    QCOMPARE(first->mechanismsSent, QList<QString> {u"SCRAM-SHA-1"_s});
    // A token is requested because none is stored yet. The mechanism is a NONE variant, which
    // works without channel binding, and this stream has no TLS to bind to.
    QVERIFY(server.requests.first().tokenRequest);
    QCOMPARE(server.requests.first().tokenRequest->mechanism, u"HT-SHA-256-NONE"_s);
    QVERIFY(fast.tokenChanged);
    QVERIFY(fast.hasToken());
    QCOMPARE(server.tokens.size(), 1);
    // The server keeps its tokens by secret, and there is exactly one, so the first key is the
    // token just issued.
    const auto secret = server.tokens.keys().first();
    verifyNoSecretLogged(*first, {secret});
    first->disconnectFromServer();

    // The application saves the credentials and restores them into a new configuration.
    QByteArray document;
    {
        QXmlStreamWriter writer(&document);
        config.credentials().toXml(writer);
    }
    QVERIFY(document.contains(secret.toUtf8()));
    QXmlStreamReader reader(document);
    // fromXml() reads from the current element, so the reader has to be moved to the root element
    // first.
    reader.readNextStartElement();
    const auto restored = KorviCredentials::fromXml(reader);
    QVERIFY(restored);
    auto next = scriptedConfig();
    next.setCredentials(*restored);
    // The password is present as well, so the mechanism checked below shows that a stored token
    // takes precedence over it.
    next.setPassword(ScriptedServer::password());
    FastTokenManager nextFast(&next);

    auto second = plainSession(next, nextFast, server.port());
    QVERIFY2(second->waitForSession(TimeoutMs), qPrintable(transcript(*second)));
    QCOMPARE(second->stage, AuthSession::Stage::Established);
    QCOMPARE(second->mechanismsSent, QList<QString> {u"HT-SHA-256-NONE"_s});
    const auto &request = server.requests.last();
    QVERIFY(request.fast);
    // A login by token neither asks for another token nor reports a change, so the application has
    // nothing new to save.
    QVERIFY(!request.tokenRequest);
    QVERIFY(!nextFast.tokenChanged);
    verifyNoSecretLogged(*second, {secret});
}

void tst_AuthSession::fastTamperedTokenFallsBackToPassword()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    auto config = scriptedConfig(u"HT-SHA-256-NONE"_s, u"tampered"_s);
    FastTokenManager fast(&config);

    auto session = plainSession(config, fast, server.port());
    QVERIFY2(session->waitForSession(TimeoutMs), qPrintable(transcript(*session)));
    QCOMPARE(session->stage, AuthSession::Stage::Established);
    // The order matters: the token is tried first, and the password follows after the refusal.
    QCOMPARE(session->mechanismsSent, (QList<QString> {u"HT-SHA-256-NONE"_s, u"SCRAM-SHA-1"_s}));
    QVERIFY(session->log.contains(u"FAST token authentication failed, retrying with password"_s));
    // One stream for both attempts.
    QCOMPARE(server.connections, 1);
    QVERIFY(!server.requests.last().fast);
    QVERIFY(server.requests.last().tokenRequest);

    QVERIFY(fast.tokenChanged);
    // as_const selects the read-only accessor; the writable one is what scriptedConfig() stores
    // tokens through.
    const auto &token = std::as_const(config).credentialData().htToken;
    QVERIFY(token);
    QVERIFY(token->secret != u"tampered");
    QVERIFY(server.tokens.contains(token->secret));
    verifyNoSecretLogged(*session, {token->secret, u"tampered"_s});
}

void tst_AuthSession::fastTamperedTokenWithoutPassword()
{
    ScriptedServer server({});
    QVERIFY(server.listen());
    auto config = scriptedConfig(u"HT-SHA-256-NONE"_s, u"tampered"_s);
    // Takes away the fallback, so the refusal of the token has to surface as the final error.
    config.setPassword({});
    FastTokenManager fast(&config);

    auto session = plainSession(config, fast, server.port());
    QVERIFY2(session->waitForSession(TimeoutMs), qPrintable(transcript(*session)));
    QCOMPARE(session->stage, AuthSession::Stage::Failed);
    QCOMPARE(session->mechanismsSent, QList<QString> {u"HT-SHA-256-NONE"_s});
    QCOMPARE(session->error, u"Authentication failed: Invalid token"_s);
    // The token stays until a new one replaces it.
    QCOMPARE(std::as_const(config).credentialData().htToken->secret, u"tampered"_s);
}

void tst_AuthSession::fastServerProof_data()
{
    using TokenProof = ScriptedServer::Options::TokenProof;
    // The enum value travels through the table as an int and is cast back where the server option
    // is set.
    QTest::addColumn<int>("proof");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("right proof") << int(TokenProof::Right) << true;
    QTest::newRow("the client's own proof sent back") << int(TokenProof::Wrong) << false;
    QTest::newRow("no proof") << int(TokenProof::Missing) << false;
}

// A server that accepts the token must prove that it knows it. Without the proof the login
// fails on the spot: the token was not refused, so there is no retry by password either.
void tst_AuthSession::fastServerProof()
{
    QFETCH(int, proof);
    QFETCH(bool, succeeds);

    ScriptedServer server({});
    QVERIFY(server.listen());
    auto config = scriptedConfig();
    FastTokenManager fast(&config);
    // A first login by password obtains a token that the server really knows. The later failures
    // are then due to the missing or wrong proof and not to the token.
    auto first = plainSession(config, fast, server.port());
    QVERIFY2(first->waitForSession(TimeoutMs), qPrintable(transcript(*first)));
    QVERIFY(fast.hasToken());
    first->disconnectFromServer();

    // Changed on the running server between the two logins, so it affects the second one only.
    server.options.tokenProof = ScriptedServer::Options::TokenProof(proof);
    auto session = plainSession(config, fast, server.port());
    QVERIFY2(session->waitForSession(TimeoutMs), qPrintable(transcript(*session)));
    QCOMPARE(session->mechanismsSent, QList<QString> {u"HT-SHA-256-NONE"_s});
    const auto secret = std::as_const(config).credentialData().htToken->secret;
    verifyNoSecretLogged(*session, {secret});
    if (succeeds) {
        QCOMPARE(session->stage, AuthSession::Stage::Established);
        return;
    }
    QCOMPARE(session->stage, AuthSession::Stage::Failed);
    QCOMPARE(session->error,
             u"The server did not prove that it knows the credentials (HT-SHA-256-NONE)"_s);
    QCOMPARE(session->authenticationError->type, Korvi::AuthenticationError::ProcessingError);
    QVERIFY(!session->log.contains(u"FAST token authentication failed, retrying with password"_s));
}

// The server no longer offers the mechanism of the stored token: the login goes by password and
// asks for a token of a mechanism on offer, which the next login uses.
void tst_AuthSession::fastTokenOfMechanismNoLongerOffered()
{
    ScriptedServer::Options options;
    // The stored token is for SHA-256 and the server offers only SHA-512. Of the two on offer the
    // client has to request the NONE variant, since ENDP binds to a TLS certificate and this
    // stream has none.
    options.fastMechanisms = {u"HT-SHA-512-NONE"_s, u"HT-SHA-512-ENDP"_s};
    ScriptedServer server(options);
    QVERIFY(server.listen());
    auto config = scriptedConfig(u"HT-SHA-256-NONE"_s, u"old-token"_s);
    FastTokenManager fast(&config);

    auto first = plainSession(config, fast, server.port());
    QVERIFY2(first->waitForSession(TimeoutMs), qPrintable(transcript(*first)));
    QCOMPARE(first->stage, AuthSession::Stage::Established);
    // The old token is not even tried, unlike a refused one, which would appear in this list ahead
    // of SCRAM-SHA-1.
    QCOMPARE(first->mechanismsSent, QList<QString> {u"SCRAM-SHA-1"_s});
    QVERIFY(server.requests.first().tokenRequest);
    QCOMPARE(server.requests.first().tokenRequest->mechanism, u"HT-SHA-512-NONE"_s);
    QVERIFY(fast.tokenChanged);
    // A copy and not a reference, so the values used for the later checks do not change with the
    // configuration during the second login.
    const auto token = std::as_const(config).credentialData().htToken;
    QCOMPARE(token->mechanism.toString(), u"HT-SHA-512-NONE"_s);
    QVERIFY(server.tokens.contains(token->secret));
    first->disconnectFromServer();

    auto second = plainSession(config, fast, server.port());
    QVERIFY2(second->waitForSession(TimeoutMs), qPrintable(transcript(*second)));
    QCOMPARE(second->stage, AuthSession::Stage::Established);
    QCOMPARE(second->mechanismsSent, QList<QString> {u"HT-SHA-512-NONE"_s});
    QVERIFY(!server.requests.last().tokenRequest);
    verifyNoSecretLogged(*second, {token->secret, u"old-token"_s});
}

void tst_AuthSession::tasksAreRefused()
{
    ScriptedServer::Options options;
    // The server asks for a further step in addition to the password. The client supports no such
    // tasks, so it has to end the login with an error of its own.
    options.demandTasks = true;
    ScriptedServer server(options);
    QVERIFY(server.listen());
    auto config = scriptedConfig();
    FastTokenManager fast(&config);

    auto session = plainSession(config, fast, server.port());
    QVERIFY2(session->waitForSession(TimeoutMs), qPrintable(transcript(*session)));
    QCOMPARE(session->stage, AuthSession::Stage::Failed);
    QCOMPARE(session->error, u"Required authentication tasks not supported."_s);
    QCOMPARE(session->authenticationError->type, Korvi::AuthenticationError::UnsupportedTasks);
    QCOMPARE(session->authenticationError->text, u"Second factor"_s);
}

// Runs the tests on a QCoreApplication: sockets get their event loop, and no display is needed.
QTEST_GUILESS_MAIN(tst_AuthSession)
#include "tst_authsession.moc"
