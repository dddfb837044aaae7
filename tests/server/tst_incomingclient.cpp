// SPDX-License-Identifier: LGPL-2.1-or-later
// The server's side of client streams over loopback: stream headers, features, STARTTLS, SASL and
// SASL 2 against a password checker, binding, the checks on stanzas, bad input and the inactivity
// time-out. The client side is the library's own socket, driven element by element.

#include "korvidom_p.h"
#include "korviincomingclient.h"
#include "korviincomingclientserver.h"
#include "korvirawsession.h"
#include "korvisasl2_p.h"
#include "korvisasl_p.h"
#include "korvisaslclient_p.h"
#include "korvistreamelements_p.h"
#include "korvistreamfeatures.h"
#include "korvistrictxml.h"
#include "korvitestcertificates.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"
#include "korviutils.h"
#include "korvixmlwriter_p.h"

#include <QFile>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;
using KorviTest::IncomingClientServer;
using KorviTest::isStreamError;
using KorviTest::RawSession;
using KorviTest::streamErrorCondition;

namespace {

// Plays XMPP clients against a server on loopback and checks both ends: the elements the client
// gets back, and the server's record of the stream with its log, counters, passed-on stanzas and
// connection counts. A test sets up the server's options, starts it, connects a RawSession and
// sends elements, often through the login helpers below. After a SASL success the client has to
// reset its stream and send a new header, while SASL 2 goes on in the same stream with new
// features. Tests for late replies let the password checker hold its answers until they are
// released.
constexpr int TimeoutMs = 10'000;
// Long enough for an answer that would come at all on loopback.
constexpr int SilenceMs = 300;

// The first account is the one the login helpers use by default. The second serves where a stream
// must not change hands or where a failing login needs another name.
const auto Alice = u"alice"_s;
const auto AlicePassword = u"secret"_s;
const auto Bob = u"bob"_s;
const auto BobPassword = u"hunter2"_s;
const auto Plain = u"PLAIN"_s;
const auto DigestMd5 = u"DIGEST-MD5"_s;

// How far a session has come, in the order in which reach() goes through the steps:
// Unauthenticated has exchanged headers and features, Authenticated has logged in and opened the
// new stream, Bound has the resource desk as well. The stanza rows store the values as int, which
// needs no metatype.
enum State {
    Unauthenticated,
    Authenticated,
    Bound,
};

// The PLAIN message is authorisation identity, zero byte, user, zero byte, password. The identity
// is left empty, hence the leading zero byte: alice with secret gives 1 + 5 + 1 + 6 = 13 bytes.
QByteArray plainMessage(const QString &user, const QString &password)
{
    return QByteArray(1, '\0') + user.toUtf8() + '\0' + password.toUtf8();
}

KorviStreamFeatures parsedFeatures(const QDomElement &element)
{
    KorviStreamFeatures features;
    features.parse(element);
    return features;
}

// The SASL or SASL 2 answers of the server.
auto saslAnswer(bool sasl2)
{
    // The flag is captured by value because the predicate is used after this function has
    // returned. The namespace is part of the test, so an answer of one protocol is never taken for
    // one of the other; the tests that mix both depend on that. Challenges count as answers, since
    // runLogin() has to react to them.
    return [sasl2](const QDomElement &element) {
        const auto name = element.localName();
        return element.namespaceURI() == (sasl2 ? ns_sasl2 : Sasl::Namespace)
            && (name == u"challenge" || name == u"success" || name == u"failure");
    };
}

// The condition of a SASL or SASL 2 failure; empty for none.
QString failureCondition(const QDomElement &failure)
{
    // The conditions of SASL 2 failures come from the SASL namespace too, so one lookup serves
    // both. An empty result alone does not prove a failure without a condition, so tests that
    // expect one compare the element's name first.
    const auto condition = firstChildElement(failure, {}, Sasl::Namespace);
    return condition.isNull() ? QString() : condition.localName();
}

// What a login needs, with defaults that let a test name only what differs: {} is alice over SASL
// PLAIN, {true} the same over SASL 2, {sasl2, DigestMd5} another mechanism. The constructor is not
// explicit, which is what makes these short forms work as arguments.
struct Login
{
    Login(bool sasl2 = false, const QString &mechanism = Plain, const QString &user = Alice,
          const QString &password = AlicePassword, std::optional<QString> bindTag = {})
        : sasl2(sasl2)
        , mechanism(mechanism)
        , user(user)
        , password(password)
        , bindTag(std::move(bindTag))
    { }

    bool sasl2;
    QString mechanism;
    QString user;
    QString password;
    // SASL 2 with a Bind 2 request carrying this tag.
    std::optional<QString> bindTag;
};

template<typename T> void sendElement(RawSession &session, const T &element)
{
    session.send(serializeXml(element));
}

// Sends the element that opens an exchange, for SASL 2 with the Bind 2 request inside it. Nothing
// is checked against the features the server offered, so tests can ask for mechanisms that were
// not on the list.
void sendStart(RawSession &session, const Login &login, const QByteArray &initial)
{
    if (login.sasl2) {
        Sasl2::Authenticate authenticate;
        authenticate.mechanism = login.mechanism;
        authenticate.initialResponse = initial;
        // Tests whether there is a tag, not whether it is empty: an empty tag still sends a bind
        // request, and the server then makes up the whole resource.
        if (login.bindTag) {
            Bind2Request bind;
            bind.tag = *login.bindTag;
            authenticate.bindRequest = bind;
        }
        sendElement(session, authenticate);
    } else {
        // SASL has no place for a bind request, so a tag in the login has no effect here.
        sendElement(session, Sasl::Auth {login.mechanism, initial});
    }
}

void sendResponse(RawSession &session, bool sasl2, const QByteArray &value)
{
    if (sasl2) {
        sendElement(session, Sasl2::Response {value});
    } else {
        sendElement(session, Sasl::Response {value});
    }
}

// Starts an exchange without waiting for anything.
void startLogin(RawSession &session, const Login &login)
{
    // PLAIN carries the credentials in the first message. Other mechanisms start with empty data,
    // which is the normal start of DIGEST-MD5 and makes no difference for a mechanism that is
    // refused by name.
    sendStart(session, login,
              login.mechanism == Plain ? plainMessage(login.user, login.password) : QByteArray());
}

// Runs the exchange with the client mechanisms of the library (PLAIN by hand, so that any user
// name can be sent) up to the server's success or failure; a null element when none came.
QDomElement runLogin(RawSession &session, const Login &login)
{
    // Stays null for anything but DIGEST-MD5, and the loop below uses that to tell which side
    // makes the responses.
    std::unique_ptr<KorviSaslClient> digest;
    if (login.mechanism == DigestMd5) {
        digest = KorviSaslClient::create(SaslDigestMd5Mechanism {});
        // DIGEST-MD5 hashes the service type and the host into its response, so both have to be
        // those of the server, and they have to be set before respond() is called.
        digest->setHost(IncomingClientServer::domain());
        digest->setServiceType(u"xmpp"_s);
        digest->setUsername(login.user);
        CredentialData credentials;
        credentials.password = login.password;
        digest->setCredentials(credentials);
        // The mechanism's first step: no initial response.
        sendStart(session, login, digest->respond({}).value_or(QByteArray()));
    } else {
        startLogin(session, login);
    }
    // DIGEST-MD5 normally takes two challenges, the second carrying the server's own proof, so
    // four rounds leave room. The bound keeps a server that goes on sending challenges from
    // holding the test for ever.
    for (int step = 0; step < 4; ++step) {
        const auto answer = session.waitFor(saslAnswer(login.sasl2), TimeoutMs);
        // A time-out ends here as well: the null element has an empty name, which is not
        // challenge, and is handed to the caller as it is.
        if (answer.localName() != u"challenge") {
            return answer;
        }
        // The optional can be dereferenced because saslAnswer() has already matched name and
        // namespace.
        const auto challenge = login.sasl2 ? Sasl2::Challenge::fromDom(answer)->value
                                           : Sasl::Challenge::fromDom(answer)->value;
        QByteArray response;
        if (digest) {
            // If the client mechanism has no response, an empty one is sent, so that the outcome
            // still comes from the server.
            response = digest->respond(challenge).value_or(QByteArray());
        } else if (login.mechanism == Plain) {
            response = plainMessage(login.user, login.password);
        }
        sendResponse(session, login.sasl2, response);
    }
    return {};
}

bool isFeatures(const QDomElement &element)
{
    return KorviStreamFeatures::isStreamFeatures(element);
}

// Brings a session on a server that allows plain streams into the state.
bool reach(RawSession &session, State state)
{
    // Connecting includes the headers and the first features, so a session in the state
    // Unauthenticated can already send a login.
    if (!session.connectToServer(TimeoutMs)) {
        return false;
    }
    if (state == Unauthenticated) {
        return true;
    }
    // The empty braces log in as alice with SASL PLAIN. This works only on a server that allows
    // logins on plain streams, as prepare() sets it up.
    if (runLogin(session, {}).localName() != u"success") {
        return false;
    }
    // After a SASL success both sides start a new stream. The reset has to come before the new
    // header, because the server's next header would otherwise arrive in the middle of the old
    // document.
    session.socket().resetStream();
    if (!session.openStream(TimeoutMs)) {
        return false;
    }
    // For Authenticated the expression ends at the first operand and nothing is bound; Bound goes
    // on to bind desk.
    return state == Authenticated || session.bind(u"desk"_s, TimeoutMs);
}

QString peerOf(const RawSession &session)
{
    // The server logs a peer as address and port, and its peer port is this socket's local port.
    // Take the text while the connection stands: a closed socket reports port 0. The cast is
    // needed because socket() cannot be called on a const session.
    auto *socket = const_cast<RawSession &>(session).socket().internalSocket();
    return u"127.0.0.1 "_s + QString::number(socket->localPort());
}

} // namespace

// Each test function starts a server of its own, so no accounts, counters or records carry over
// from one row to the next. Only the certificates are shared; they are made once before the first
// test.
class tst_IncomingClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void answeringHeader();
    void hostUnknown_data();
    void hostUnknown();
    void features_data();
    void features();

    void startTlsLogin();
    void startTlsDropsPlaintextLeftovers();
    void startTlsRefused_data();
    void startTlsRefused();
    void unencryptedAuthenticationRefused_data();
    void unencryptedAuthenticationRefused();

    void authentication_data();
    void authentication();
    void reauthenticationRefused_data();
    void reauthenticationRefused();
    void onlyTheLatestExchangeDecides_data();
    void onlyTheLatestExchangeDecides();
    void pendingCheckAfterNewHeader();
    void pendingCheckAfterStreamDeleted();
    void abort_data();
    void abort();
    void responseWithoutMechanism_data();
    void responseWithoutMechanism();
    void failedAttemptsEndTheStream_data();
    void failedAttemptsEndTheStream();
    void authenticationDeadline_data();
    void authenticationDeadline();
    void elementLimits_data();
    void elementLimits();

    void bindAndSession();
    void resources_data();
    void resources();
    void stanzas_data();
    void stanzas();

    void badInput_data();
    void badInput();
    void garbageBeforeHeader_data();
    void garbageBeforeHeader();
    void inactivityTimeout();
    void badClientBesideGoodClient_data();
    void badClientBesideGoodClient();
    void recordedStreams_data();
    void recordedStreams();

private:
    void prepare(IncomingClientServer &server);

    // Has to outlive the work with the certificates, which are created in it. It is declared
    // before them and therefore destroyed after them.
    QTemporaryDir m_dir;
    KorviTest::TestCertificates m_certificates;
};

void tst_IncomingClient::initTestCase()
{
    // Qt Test does not run the test functions when initTestCase() fails, so they can take the
    // certificates for granted.
    QVERIFY(m_dir.isValid());
    QVERIFY2(m_certificates.create(m_dir.path()), qPrintable(m_certificates.errorString()));
}

// A server with the accounts of these tests; plain streams allowed, TLS material not given.
void tst_IncomingClient::prepare(IncomingClientServer &server)
{
    // Set the other options of the server before calling this, since it also starts listening. The
    // behaviour of the checker can still be changed afterwards, as the tests with held replies do.
    server.checker().addAccount(Alice, AlicePassword);
    server.checker().addAccount(Bob, BobPassword);
    // An account with an empty password, there to show that an empty password does not log in even
    // where it would compare equal.
    server.checker().addAccount(u"nopass"_s, QString());
    server.setUnencryptedAuthenticationAllowed(true);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
}

void tst_IncomingClient::answeringHeader()
{
    IncomingClientServer server;
    prepare(server);
    RawSession session(server.target());
    QList<StreamOpen> headers;
    // Connected before the socket is opened, so that the first header is not missed.
    connect(&session.socket(), &XmppSocket::streamReceived, this,
            [&headers](const StreamOpen &header) { headers.append(header); });
    // Only the TCP connection is made. The header is written by hand because it needs a from and
    // an xml:lang, to see what the answer does with them: from comes back as to, the language is
    // not repeated.
    QVERIFY(session.connectOnly(TimeoutMs));
    session.send("<?xml version='1.0'?><stream:stream from='alice@localhost' to='localhost' "
                 "version='1.0' xml:lang='en' xmlns='jabber:client' "
                 "xmlns:stream='http://etherx.jabber.org/streams'>");
    const auto features = session.waitFor(isFeatures, TimeoutMs);
    QVERIFY2(!features.isNull(), qPrintable(session.errorString()));

    QCOMPARE(headers.size(), 1);
    QCOMPARE(headers[0].to, u"alice@localhost"_s);
    QCOMPARE(headers[0].from, u"localhost"_s);
    QCOMPARE(headers[0].version, u"1.0"_s);
    QCOMPARE(headers[0].xmlns, u"jabber:client"_s);
    QVERIFY(headers[0].xmlLang.isEmpty());
    // A UUID without braces: 32 hexadecimal digits and 4 hyphens make 36 characters.
    QVERIFY(QRegularExpression(u"^[0-9a-f-]{36}$"_s).match(headers[0].id).hasMatch());

    // Each new stream gets a new id.
    QVERIFY(runLogin(session, {}).localName() == u"success");
    session.socket().resetStream();
    QVERIFY(session.openStream(TimeoutMs));
    // One more header and no third: the server answers each header of the client exactly once.
    QCOMPARE(headers.size(), 2);
    QVERIFY(headers[1].id != headers[0].id);
}

void tst_IncomingClient::hostUnknown_data()
{
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<QString>("text");

    QTest::newRow("another domain")
        << QByteArray("example.org") << u"This server does not serve example.org"_s;
    // The domain is compared exactly as sent, so capitals make another name.
    QTest::newRow("letter case") << QByteArray("LOCALHOST")
                                 << u"This server does not serve LOCALHOST"_s;
    // A null value makes the test leave the attribute out altogether. The error text then ends in
    // a space where the name would be.
    QTest::newRow("no to") << QByteArray() << u"This server does not serve "_s;
    // Written back as text, never as markup.
    QTest::newRow("markup in the name")
        << QByteArray("a&lt;/text&gt;&lt;x xmlns=&apos;urn:x&apos;/&gt;")
        << u"This server does not serve a</text><x xmlns='urn:x'/>"_s;
}

void tst_IncomingClient::hostUnknown()
{
    QFETCH(QByteArray, to);
    QFETCH(QString, text);

    IncomingClientServer server;
    prepare(server);
    RawSession session(server.target());
    int headers = 0;
    connect(&session.socket(), &XmppSocket::streamReceived, this, [&headers] { ++headers; });
    QVERIFY(session.connectOnly(TimeoutMs));
    session.send("<stream:stream " + (to.isNull() ? QByteArray() : "to='" + to + "' ")
                 + "version='1.0' xmlns='jabber:client' "
                   "xmlns:stream='http://etherx.jabber.org/streams'>");

    const auto error = session.waitFor(isStreamError, TimeoutMs);
    // The server's own header has to come first, because a stream error can only be read inside an
    // open stream.
    QCOMPARE(headers, 1);
    QCOMPARE(streamErrorCondition(error), u"host-unknown"_s);
    QCOMPARE(firstChildElement(error, u"text", ns_stream_errors).text(), text);
    // The condition and the text, nothing else. Had the name been written as markup, its closing
    // tag would have ended the text early and the x element would be a third child.
    QCOMPARE(error.childNodes().size(), 2);
    // A stream for an unknown domain gets no features, so a client cannot begin a login in it.
    QVERIFY(session.waitFor(isFeatures, SilenceMs).isNull());
    QVERIFY(session.waitForDisconnected(TimeoutMs));
}

void tst_IncomingClient::features_data()
{
    // Four switches and a flag for STARTTLS decide the features. TLS is required when it is the
    // only way to log in, merely offered when plain logins are allowed too, and gone once the
    // stream is encrypted or when there is no certificate. Mechanisms appear only where a login
    // could succeed.
    QTest::addColumn<bool>("tlsMaterial");
    QTest::addColumn<bool>("unencryptedAllowed");
    QTest::addColumn<bool>("checker");
    QTest::addColumn<bool>("digest");
    QTest::addColumn<bool>("startTls");
    QTest::addColumn<int>("tlsMode");
    QTest::addColumn<QStringList>("mechanisms");

    // Stored as int, so that the enumeration needs no metatype declaration of its own.
    const auto disabled = int(KorviStreamFeatures::Disabled);
    const auto enabled = int(KorviStreamFeatures::Enabled);
    const auto required = int(KorviStreamFeatures::Required);
    // The order counts, since the lists are compared element by element: PLAIN comes before
    // DIGEST-MD5.
    const QStringList both {Plain, DigestMd5};

    QTest::newRow("plain stream") << true << false << true << true << false << required
                                  << QStringList();
    // Neither TLS nor plain logins: the stream opens but offers no way to authenticate.
    QTest::newRow("plain stream, no certificate")
        << false << false << true << true << false << disabled << QStringList();
    QTest::newRow("plain stream allowed")
        << true << true << true << true << false << enabled << both;
    QTest::newRow("after STARTTLS") << true << false << true << true << true << disabled << both;
    // DIGEST-MD5 needs a digest from the checker. One that can only compare passwords leaves
    // PLAIN.
    QTest::newRow("after STARTTLS, checker without passwords")
        << true << false << true << false << true << disabled << QStringList {Plain};
    QTest::newRow("after STARTTLS, no checker")
        << true << false << false << true << true << disabled << QStringList();
}

void tst_IncomingClient::features()
{
    QFETCH(bool, tlsMaterial);
    QFETCH(bool, unencryptedAllowed);
    QFETCH(bool, checker);
    QFETCH(bool, digest);
    QFETCH(bool, startTls);
    QFETCH(int, tlsMode);
    QFETCH(QStringList, mechanisms);

    // Set up by hand instead of with prepare(), which would always allow plain logins and so spoil
    // the rows that forbid them.
    IncomingClientServer server;
    if (tlsMaterial) {
        server.setTls(m_certificates.certificate(), m_certificates.privateKey());
    }
    server.setUnencryptedAuthenticationAllowed(unencryptedAllowed);
    server.setCheckerEnabled(checker);
    server.checker().setDigestSupported(digest);
    QVERIFY(server.start());

    RawSession session(server.target(m_certificates.clientConfiguration()));
    QVERIFY2(session.connectToServer(TimeoutMs), qPrintable(session.errorString()));
    if (startTls) {
        QVERIFY2(session.startTls(TimeoutMs), qPrintable(session.errorString()));
    }

    // session.features() holds the latest features, so after STARTTLS these are the ones of the
    // encrypted stream.
    const auto features = parsedFeatures(session.features());
    QCOMPARE(int(features.tlsMode()), tlsMode);
    QCOMPARE(features.authMechanisms(), mechanisms);
    // Binding and sessions are offered only after authentication, whatever the switches say.
    QCOMPARE(features.bindMode(), KorviStreamFeatures::Disabled);
    QCOMPARE(features.sessionMode(), KorviStreamFeatures::Disabled);
    const auto sasl2 = features.sasl2Feature();
    // With no mechanism to offer, the whole SASL 2 feature is left out instead of being sent
    // empty.
    QCOMPARE(sasl2.has_value(), !mechanisms.isEmpty());
    if (sasl2) {
        QCOMPARE(sasl2->mechanisms, mechanisms);
        // Binding inside the login is offered, while quick re-login tokens and stream resumption
        // are not.
        QVERIFY(sasl2->bind2Feature.has_value());
        QVERIFY(!sasl2->fast);
        QVERIFY(!sasl2->streamResumptionAvailable);
    }
}

// The whole way of a client: STARTTLS, SASL PLAIN, binding, and a message that comes back; the
// credentials are hidden in the stream's log.
void tst_IncomingClient::startTlsLogin()
{
    // Without prepare() plain logins stay forbidden, so the login below succeeds only because
    // STARTTLS came first.
    IncomingClientServer server;
    server.setTls(m_certificates.certificate(), m_certificates.privateKey());
    server.checker().addAccount(Alice, AlicePassword);
    server.checker().setDigestSupported(false);
    QVERIFY(server.start());

    RawSession session(server.target(m_certificates.clientConfiguration()));
    QVERIFY2(session.connectToServer(TimeoutMs), qPrintable(session.errorString()));
    QVERIFY2(session.startTls(TimeoutMs), qPrintable(session.errorString()));
    QVERIFY(session.socket().internalSocket()->isEncrypted());
    // The port does not change with the encryption, since TLS runs over the same connection.
    const auto peer = peerOf(session);
    QCOMPARE(runLogin(session, {}).localName(), u"success"_s);
    session.socket().resetStream();
    QVERIFY2(session.openStream(TimeoutMs), qPrintable(session.errorString()));
    QCOMPARE(parsedFeatures(session.features()).bindMode(), KorviStreamFeatures::Required);
    QVERIFY2(session.bind(u"desk"_s, TimeoutMs), qPrintable(session.errorString()));
    QCOMPARE(session.jid(), u"alice@localhost/desk"_s);

    // Sent without a from, to the client's own full JID. What comes back therefore shows two
    // things: the server filled in the sender, and the stanza was delivered to the bound resource.
    session.send("<message to='alice@localhost/desk' id='m1' type='chat'><body>Hello</body>"
                 "</message>");
    const auto message = session.waitFor(
        [](const QDomElement &element) { return element.localName() == u"message"; }, TimeoutMs);
    QCOMPARE(message.attribute(u"from"_s), u"alice@localhost/desk"_s);
    QCOMPARE(message.firstChildElement(u"body"_s).text(), u"Hello"_s);

    const auto record = server.records().at(0);
    QVERIFY(record->hasLog(KorviLogger::InformationMessage,
                           u"Authentication succeeded for 'alice@localhost' from "_s + peer));
    const auto log = record->log.join(u'\n');
    // PLAIN credentials travel as base64, so a search for the password alone would not find them
    // in a logged element. Both forms are looked for.
    const auto credentials = QString::fromLatin1(plainMessage(Alice, AlicePassword).toBase64());
    QVERIFY(!log.contains(credentials));
    QVERIFY(!log.contains(AlicePassword));
    // Shows that the element was logged with its content replaced, and not just left out of the
    // log.
    QVERIFY(log.contains(u"[hidden]"_s));
}

// Bytes sent in the clear right after the request must not count as sent over TLS.
void tst_IncomingClient::startTlsDropsPlaintextLeftovers()
{
    IncomingClientServer server;
    server.setTls(m_certificates.certificate(), m_certificates.privateKey());
    server.checker().addAccount(Alice, AlicePassword);
    QVERIFY(server.start());

    RawSession session(server.target(m_certificates.clientConfiguration()));
    QVERIFY2(session.connectToServer(TimeoutMs), qPrintable(session.errorString()));
    // A complete login with the right password. If the server kept these bytes across the
    // handshake, alice would be logged in by data that was never encrypted.
    const auto injected = serializeXml(Sasl::Auth {Plain, plainMessage(Alice, AlicePassword)});
    QVERIFY2(session.startTls(TimeoutMs, injected), qPrintable(session.errorString()));

    // The mechanisms are still offered, so the encrypted stream begins unauthenticated.
    QCOMPARE(parsedFeatures(session.features()).authMechanisms(),
             (QList<QString> {Plain, DigestMd5}));
    QVERIFY(session.waitFor(saslAnswer(false), SilenceMs).isNull());
    // Silence alone could also mean a slow answer. That the checker was never asked proves the
    // login was thrown away.
    QVERIFY(server.checker().requests().isEmpty());
    QVERIFY(session.socket().isConnected());
}

void tst_IncomingClient::startTlsRefused_data()
{
    // The one flag gives both cases: without a certificate the first request is refused, with one
    // the first succeeds and the second, sent over TLS, is refused.
    QTest::addColumn<bool>("tlsMaterial");

    QTest::newRow("no certificate") << false;
    QTest::newRow("already encrypted") << true;
}

void tst_IncomingClient::startTlsRefused()
{
    QFETCH(bool, tlsMaterial);

    IncomingClientServer server;
    if (tlsMaterial) {
        // Comes before prepare(), which starts the server.
        server.setTls(m_certificates.certificate(), m_certificates.privateKey());
    }
    prepare(server);
    RawSession session(server.target(m_certificates.clientConfiguration()));
    QVERIFY(session.connectToServer(TimeoutMs));
    if (tlsMaterial) {
        QVERIFY2(session.startTls(TimeoutMs), qPrintable(session.errorString()));
    }

    session.sendElement(StarttlsRequest {});
    // The namespace matters, because SASL failures have the same local name.
    const auto failure = session.waitFor(
        [](const QDomElement &element) {
            return element.localName() == u"failure" && element.namespaceURI() == ns_tls;
        },
        TimeoutMs);
    QVERIFY2(!failure.isNull(), qPrintable(session.errorString()));
    QVERIFY(session.waitForDisconnected(TimeoutMs));
}

void tst_IncomingClient::unencryptedAuthenticationRefused_data()
{
    QTest::addColumn<bool>("sasl2");
    QTest::addColumn<QString>("mechanism");

    QTest::newRow("SASL PLAIN") << false << Plain;
    QTest::newRow("SASL DIGEST-MD5") << false << DigestMd5;
    QTest::newRow("SASL 2 PLAIN") << true << Plain;
}

void tst_IncomingClient::unencryptedAuthenticationRefused()
{
    QFETCH(bool, sasl2);
    QFETCH(QString, mechanism);

    IncomingClientServer server;
    // TLS is available and plain logins are not allowed, but the client stays on the unencrypted
    // stream and logs in although no mechanism was offered to it.
    server.setTls(m_certificates.certificate(), m_certificates.privateKey());
    server.checker().addAccount(Alice, AlicePassword);
    QVERIFY(server.start());
    RawSession session(server.target());
    QVERIFY(session.connectToServer(TimeoutMs));

    Login login;
    login.sasl2 = sasl2;
    login.mechanism = mechanism;
    // startLogin() is enough, because the refusal has to come as the first answer: a DIGEST-MD5
    // challenge at this point would already be wrong.
    startLogin(session, login);
    const auto failure = session.waitFor(saslAnswer(sasl2), TimeoutMs);
    QCOMPARE(failure.localName(), u"failure"_s);
    QCOMPARE(failureCondition(failure), u"encryption-required"_s);
    QVERIFY(session.waitForDisconnected(TimeoutMs));
    // The refusal happens before the credentials are looked at, so no password from an unencrypted
    // stream reaches the checker.
    QVERIFY(server.checker().requests().isEmpty());
}

void tst_IncomingClient::authentication_data()
{
    // Each row is one whole login. Besides the answer to the client it names the counter that has
    // to go up, the warning that has to be logged and how often the checker may be asked; 0
    // requests means that the server refused on its own.
    QTest::addColumn<bool>("sasl2");
    QTest::addColumn<QString>("mechanism");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    // "table", "down" (temporary failure), "odd" (a value outside the enumeration), "faulty"
    // (refuses but hands the digest), "none".
    QTest::addColumn<QString>("checker");
    // With a Bind 2 request (SASL 2) carrying this tag.
    QTest::addColumn<bool>("bind2");
    QTest::addColumn<QString>("bindTag");
    // "success", or the failure's condition ("" for a failure without one).
    QTest::addColumn<QString>("answer");
    // The JID of the stream after success, as a pattern.
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("counter");
    // The warning logged, "%1" standing for the peer.
    QTest::addColumn<QString>("warning");
    QTest::addColumn<int>("requests");

    const QString none;
    const auto success = u"success"_s;
    const auto bare = u"alice@localhost"_s;
    const auto successCounter = u"incoming-client.auth.success"_s;
    const auto notAuthorized = u"not-authorized"_s;
    const auto notAuthorizedCounter = u"incoming-client.auth.not-authorized"_s;
    const auto temporary = u"temporary-auth-failure"_s;
    const auto temporaryCounter = u"incoming-client.auth.temporary-auth-failure"_s;
    const auto noChecker = u"Cannot perform authentication, no password checker"_s;
    // The two-argument arg() replaces both places in one pass, so putting "%1" in for %1 keeps
    // that place open. For alice's JID the row holds "Authentication failed for 'alice@localhost'
    // from %1", and the test fills in the peer once it knows the port.
    const auto failedFor = u"Authentication failed for '%2' from %1"_s;
    const auto temporaryFor = u"Temporary authentication failure for '%2' from %1"_s;
    const auto invalidName = u"Authentication failed for an invalid user name from %1"_s;

    // The same rows for both protocols. The checks and counters behind them have to agree, and
    // where an answer differs the row chooses by sasl2.
    for (const bool sasl2 : {false, true}) {
        const auto p = sasl2 ? "SASL 2 "_ba : "SASL "_ba;
        // newRow() copies the tag, so the joined string may be a temporary.
        const auto row = [&](const char *name) -> QTestData & { return QTest::newRow(p + name); };
        row("PLAIN") << sasl2 << Plain << Alice << AlicePassword << u"table"_s << false << none
                     << success << bare << successCounter << none << 1;
        row("PLAIN, wrong password")
            << sasl2 << Plain << Alice << u"wrong"_s << u"table"_s << false << none << notAuthorized
            << none << notAuthorizedCounter << failedFor.arg(u"%1"_s, bare) << 1;
        // Account passwords are compared with their letter case.
        row("PLAIN, password differs in case")
            << sasl2 << Plain << Alice << u"Secret"_s << u"table"_s << false << none
            << notAuthorized << none << notAuthorizedCounter << failedFor.arg(u"%1"_s, bare) << 1;
        row("PLAIN, unknown account")
            << sasl2 << Plain << u"mallory"_s << u"secret"_s << u"table"_s << false << none
            << notAuthorized << none << notAuthorizedCounter
            << failedFor.arg(u"%1"_s, u"mallory@localhost"_s) << 1;
        row("PLAIN, empty password of an account without one")
            << sasl2 << Plain << u"nopass"_s << QString() << u"table"_s << false << none
            << notAuthorized << none << notAuthorizedCounter
            << failedFor.arg(u"%1"_s, u"nopass@localhost"_s) << 1;
        row("PLAIN, store down") << sasl2 << Plain << Alice << AlicePassword << u"down"_s << false
                                 << none << temporary << none << temporaryCounter
                                 << temporaryFor.arg(u"%1"_s, bare) << 1;
        // A checker can return a value that the server does not know. It counts as a temporary
        // failure, neither as success nor as a wrong password.
        row("PLAIN, checker answers an unknown value")
            << sasl2 << Plain << Alice << AlicePassword << u"odd"_s << false << none << temporary
            << none << temporaryCounter << temporaryFor.arg(u"%1"_s, bare) << 1;
        // Without a checker there is no verdict on the credentials, so no counter goes up; only
        // the general warning is logged.
        row("PLAIN, no checker") << sasl2 << Plain << Alice << AlicePassword << u"none"_s << false
                                 << none << temporary << none << none << noChecker << 0;
        row("PLAIN, user name with an at sign")
            << sasl2 << Plain << u"alice@example.org"_s << AlicePassword << u"table"_s << false
            << none << notAuthorized << none << notAuthorizedCounter << invalidName << 0;
        row("PLAIN, user name with a slash")
            << sasl2 << Plain << u"alice/desk"_s << AlicePassword << u"table"_s << false << none
            << notAuthorized << none << notAuthorizedCounter << invalidName << 0;
        row("PLAIN, user name with a space")
            << sasl2 << Plain << u"al ice"_s << AlicePassword << u"table"_s << false << none
            << notAuthorized << none << notAuthorizedCounter << invalidName << 0;
        row("PLAIN, user name with a control character")
            << sasl2 << Plain << u"al\u0007ice"_s << AlicePassword << u"table"_s << false << none
            << notAuthorized << none << notAuthorizedCounter << invalidName << 0;
        row("PLAIN, empty user name")
            << sasl2 << Plain << QString() << AlicePassword << u"table"_s << false << none
            << notAuthorized << none << notAuthorizedCounter << invalidName << 0;
        row("DIGEST-MD5") << sasl2 << DigestMd5 << Alice << AlicePassword << u"table"_s << false
                          << none << success << bare << successCounter << none << 1;
        // For DIGEST-MD5 the warning names the user as sent, alice, where PLAIN names the JID
        // alice@localhost.
        row("DIGEST-MD5, wrong password")
            << sasl2 << DigestMd5 << Alice << u"wrong"_s << u"table"_s << false << none
            << notAuthorized << none << notAuthorizedCounter << failedFor.arg(u"%1"_s, Alice) << 1;
        row("DIGEST-MD5, unknown account")
            << sasl2 << DigestMd5 << u"mallory"_s << u"secret"_s << u"table"_s << false << none
            << notAuthorized << none << notAuthorizedCounter << failedFor.arg(u"%1"_s, u"mallory"_s)
            << 1;
        // The checker's refusal has to win over the digest it hands along. The client uses the
        // right password here, so going by the digest alone would log it in.
        row("DIGEST-MD5, checker refuses but hands a digest")
            << sasl2 << DigestMd5 << Alice << AlicePassword << u"faulty"_s << false << none
            << notAuthorized << none << notAuthorizedCounter << failedFor.arg(u"%1"_s, Alice) << 1;
        row("DIGEST-MD5, store down")
            << sasl2 << DigestMd5 << Alice << AlicePassword << u"down"_s << false << none
            << temporary << none << temporaryCounter << temporaryFor.arg(u"%1"_s, Alice) << 1;
        // The two protocols answer differently: SASL sends a failure without a condition, SASL 2
        // sends not-authorized. As for an unknown mechanism, neither counter nor warning is
        // expected.
        row("ANONYMOUS") << sasl2 << u"ANONYMOUS"_s << Alice << AlicePassword << u"table"_s << false
                         << none << (sasl2 ? notAuthorized : QString()) << none << none << none
                         << 0;
        row("unknown mechanism") << sasl2 << u"SCRAM-SHA-1"_s << Alice << AlicePassword
                                 << u"table"_s << false << none << u"invalid-mechanism"_s << none
                                 << none << none << 0;
    }
    // The resource is the client's tag, a dot and eight random characters. The dot is escaped,
    // because the value is used as a pattern.
    QTest::newRow("SASL 2 PLAIN with Bind 2")
        << true << Plain << Alice << AlicePassword << u"table"_s << true << u"desk"_s << success
        << u"alice@localhost/desk\\.[0-9A-Za-z]{8}"_s << successCounter << QString() << 1;
    // With an empty tag the dot goes too, and the eight characters are the whole resource.
    QTest::newRow("SASL 2 PLAIN with Bind 2 without tag")
        << true << Plain << Alice << AlicePassword << u"table"_s << true << QString() << success
        << u"alice@localhost/[0-9A-Za-z]{8}"_s << successCounter << QString() << 1;
    QTest::newRow("SASL 2 DIGEST-MD5 with Bind 2")
        << true << DigestMd5 << Alice << AlicePassword << u"table"_s << true << u"desk"_s << success
        << u"alice@localhost/desk\\.[0-9A-Za-z]{8}"_s << successCounter << QString() << 1;
}

void tst_IncomingClient::authentication()
{
    QFETCH(bool, sasl2);
    QFETCH(QString, mechanism);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, checker);
    QFETCH(bool, bind2);
    QFETCH(QString, bindTag);
    QFETCH(QString, answer);
    QFETCH(QString, jid);
    QFETCH(QString, counter);
    QFETCH(QString, warning);
    QFETCH(int, requests);

    IncomingClientServer server;
    // These options are set before prepare() because that starts the server.
    server.setCheckerEnabled(checker != u"none");
    if (checker == u"down") {
        server.checker().setForcedError(KorviPasswordReply::TemporaryAuthFailure);
    } else if (checker == u"odd") {
        // 7 is no value of the enumeration; the cast is the only way to bring it in.
        server.checker().setForcedError(KorviPasswordReply::Error(7));
    } else if (checker == u"faulty") {
        server.checker().setRefusingWithDigest(true);
    }
    prepare(server);
    RawSession session(server.target());
    QVERIFY(session.connectToServer(TimeoutMs));
    const auto record = server.records().at(0);
    const auto peer = peerOf(session);
    Login login {sasl2, mechanism, user, password, std::nullopt};
    if (bind2) {
        // Set only when the row wants a bind request, because an empty tag and no tag mean
        // different things.
        login.bindTag = bindTag;
    }
    const auto result = runLogin(session, login);
    QVERIFY2(!result.isNull(), qPrintable(session.errorString()));
    QVERIFY2(server.checker().requests().size() == requests, qPrintable(record->log.join(u'\n')));
    if (!counter.isEmpty()) {
        QCOMPARE(record->counters.value(counter), 1);
    }
    // At most one counter may have been touched, so a login that was counted twice under different
    // names fails here.
    QCOMPARE(record->counters.size(), counter.isEmpty() ? 0 : 1);
    if (!warning.isEmpty()) {
        // Only strings with a place for the peer go through arg(), which would print a Qt warning
        // for a missing place marker.
        QVERIFY2(record->hasLog(KorviLogger::WarningMessage,
                                warning.contains(u"%1") ? warning.arg(peer) : warning),
                 qPrintable(record->log.join(u'\n')));
    }

    if (answer != u"success") {
        QCOMPARE(result.localName(), u"failure"_s);
        QCOMPARE(failureCondition(result), answer);
        // Wrong credentials may be tried again on the same stream; anything else ends it.
        const bool mayRetry = counter == u"incoming-client.auth.not-authorized"_s
            && !warning.contains(u"invalid user name"_s);
        if (mayRetry) {
            // Gives a close that is on its way the time to arrive, so that the check for an open
            // connection means something.
            QTest::qWait(SilenceMs);
            QVERIFY(session.isConnected());
        } else {
            QVERIFY(session.waitForDisconnected(TimeoutMs));
        }
        // A failed login must not make the stream count as connected, whether it stays open or
        // not.
        QCOMPARE(record->connectedCount, 0);
        return;
    }

    QCOMPARE(result.localName(), u"success"_s);
    QVERIFY(record->hasLog(KorviLogger::InformationMessage,
                           u"Authentication succeeded for 'alice@localhost' from "_s + peer));
    // The pattern has to match the whole JID. Without the anchors, alice@localhost would also
    // accept a JID that already has a resource.
    QVERIFY(QRegularExpression(QRegularExpression::anchoredPattern(jid))
                .match(record->client->jid())
                .hasMatch());
    if (sasl2) {
        const auto parsed = Sasl2::Success::fromDom(result);
        QVERIFY(parsed);
        // The success element tells the client its address: the bare JID, or the full one when the
        // resource was bound in the same step.
        QCOMPARE(parsed->authorizationIdentifier, record->client->jid());
        QCOMPARE(parsed->bound.has_value(), bind2);
        QVERIFY(!parsed->additionalData && !parsed->token && !parsed->smResumed);
        // No restart: the features follow at once.
        const auto features = parsedFeatures(session.waitFor(isFeatures, TimeoutMs));
        // A stream that was bound during the login does not ask for binding again, while the
        // others now require it.
        QCOMPARE(features.bindMode(),
                 bind2 ? KorviStreamFeatures::Disabled : KorviStreamFeatures::Required);
        QCOMPARE(features.sessionMode(), KorviStreamFeatures::Enabled);
        // Once logged in, the stream offers no further way to authenticate.
        QVERIFY(features.authMechanisms().isEmpty() && !features.sasl2Feature());
        QCOMPARE(record->connectedCount, bind2 ? 1 : 0);
        QCOMPARE(record->client->isConnected(), bind2);
    } else {
        // SASL has no features after the success until the client has opened its new stream.
        session.socket().resetStream();
        QVERIFY2(session.openStream(TimeoutMs), qPrintable(session.errorString()));
        const auto features = parsedFeatures(session.features());
        QCOMPARE(features.bindMode(), KorviStreamFeatures::Required);
        QVERIFY(features.authMechanisms().isEmpty() && !features.sasl2Feature());
        // Being authenticated is not yet being connected; that takes a resource.
        QVERIFY(!record->client->isConnected());
    }
}

void tst_IncomingClient::reauthenticationRefused_data()
{
    QTest::addColumn<bool>("firstSasl2");
    QTest::addColumn<bool>("secondSasl2");

    QTest::newRow("SASL after SASL") << false << false;
    QTest::newRow("SASL 2 after SASL") << false << true;
    QTest::newRow("SASL after SASL 2") << true << false;
    QTest::newRow("SASL 2 after SASL 2") << true << true;
}

void tst_IncomingClient::reauthenticationRefused()
{
    QFETCH(bool, firstSasl2);
    QFETCH(bool, secondSasl2);

    IncomingClientServer server;
    prepare(server);
    RawSession session(server.target());
    QVERIFY(session.connectToServer(TimeoutMs));
    QCOMPARE(runLogin(session, {firstSasl2}).localName(), u"success"_s);
    if (firstSasl2) {
        // Waits for the features that follow a SASL 2 success by themselves, so that the second
        // login starts from a settled stream.
        QVERIFY(!session.waitFor(isFeatures, TimeoutMs).isNull());
    } else {
        session.socket().resetStream();
        QVERIFY(session.openStream(TimeoutMs));
    }

    // Valid credentials of another account change nothing.
    Login bob {secondSasl2, Plain, Bob, BobPassword};
    const auto refusal = runLogin(session, bob);
    QCOMPARE(refusal.localName(), u"failure"_s);
    QCOMPARE(failureCondition(refusal), u"not-authorized"_s);
    const auto record = server.records().at(0);
    QCOMPARE(record->client->jid(), u"alice@localhost"_s);
    // Still the one request of the first login: the second is refused for the state of the stream,
    // before its credentials are looked at.
    QCOMPARE(server.checker().requests().size(), 1);
    QCOMPARE(record->counters.value(u"incoming-client.auth.success"_s), 1);

    // The stream goes on as alice's.
    QVERIFY2(session.bind(u"desk"_s, TimeoutMs), qPrintable(session.errorString()));
    QCOMPARE(session.jid(), u"alice@localhost/desk"_s);
}

void tst_IncomingClient::onlyTheLatestExchangeDecides_data()
{
    // The good login is alice's in each row and the bad one bob's, so the JID at the end shows
    // which exchange decided. Two rows change the protocol between the requests, since a new SASL
    // exchange also has to replace a SASL 2 one and the other way round.
    QTest::addColumn<bool>("firstSasl2");
    QTest::addColumn<QString>("firstUser");
    QTest::addColumn<QString>("firstPassword");
    QTest::addColumn<bool>("secondSasl2");
    QTest::addColumn<QString>("secondUser");
    QTest::addColumn<QString>("secondPassword");

    QTest::newRow("good, then bad")
        << false << Alice << AlicePassword << false << Bob << u"wrong"_s;
    QTest::newRow("bad, then good")
        << false << Bob << u"wrong"_s << false << Alice << AlicePassword;
    QTest::newRow("good SASL, then bad SASL 2")
        << false << Alice << AlicePassword << true << Bob << u"wrong"_s;
    QTest::newRow("good SASL 2, then bad SASL")
        << true << Alice << AlicePassword << false << Bob << u"wrong"_s;
}

// Two requests back to back while the checker is slow: the reply to the first one is dropped, so
// a good password for the first account never lets in the second.
void tst_IncomingClient::onlyTheLatestExchangeDecides()
{
    QFETCH(bool, firstSasl2);
    QFETCH(QString, firstUser);
    QFETCH(QString, firstPassword);
    QFETCH(bool, secondSasl2);
    QFETCH(QString, secondUser);
    QFETCH(QString, secondPassword);

    IncomingClientServer server;
    // Held replies make the overlap certain. With a checker that answers at once, the first
    // exchange could be over before the second arrives.
    server.checker().setHoldingReplies(true);
    prepare(server);
    RawSession session(server.target());
    QVERIFY(session.connectToServer(TimeoutMs));
    startLogin(session, {firstSasl2, Plain, firstUser, firstPassword});
    startLogin(session, {secondSasl2, Plain, secondUser, secondPassword});
    // Both checks have to be running before any reply is let go, or there would be no stale reply
    // to drop.
    QVERIFY(
        KorviTest::waitUntil([&] { return server.checker().requests().size() == 2; }, TimeoutMs));
    server.checker().releaseReplies();

    // Only alice's right password occurs as a good one, so the password alone tells which outcome
    // to expect.
    const bool secondGood = secondPassword == AlicePassword;
    const auto answer = session.waitFor(saslAnswer(secondSasl2), TimeoutMs);
    QCOMPARE(answer.localName(), secondGood ? u"success"_s : u"failure"_s);
    // There must be no second answer. In the rows with two protocols this looks for an answer to
    // the dropped exchange in its own namespace.
    QVERIFY(session.waitFor(saslAnswer(firstSasl2), SilenceMs).isNull());
    const auto record = server.records().at(0);
    // A dropped success must not be counted either, so the figure follows the second exchange
    // alone.
    QCOMPARE(record->counters.value(u"incoming-client.auth.success"_s), secondGood ? 1 : 0);
    if (secondGood) {
        QCOMPARE(record->client->jid(), u"alice@localhost"_s);
    } else {
        // A wrong password may be tried again.
        QVERIFY(session.socket().isConnected());
        QVERIFY(record->client->jid().isEmpty());
    }
}

// A stream header while the check runs: inside an open stream it is refused, and the reply that
// comes later changes nothing.
void tst_IncomingClient::pendingCheckAfterNewHeader()
{
    IncomingClientServer server;
    server.checker().setHoldingReplies(true);
    prepare(server);
    RawSession session(server.target());
    QVERIFY(session.connectToServer(TimeoutMs));
    const auto record = server.records().at(0);
    // Guarded, because the server deletes the object after the stream has closed and the last
    // check comes later than that.
    QPointer<KorviIncomingClient> client = record->client;
    startLogin(session, {});
    // The header has to arrive while the check is running, so the test waits until the checker has
    // been asked.
    QVERIFY(
        KorviTest::waitUntil([&] { return !server.checker().requests().isEmpty(); }, TimeoutMs));
    session.send("<stream:stream to='localhost' version='1.0' xmlns='jabber:client' "
                 "xmlns:stream='http://etherx.jabber.org/streams'>");
    QCOMPARE(streamErrorCondition(session.waitFor(isStreamError, TimeoutMs)), u"bad-format"_s);
    QVERIFY(session.waitForDisconnected(TimeoutMs));

    // Released only after the disconnection, when there is no stream left that the reply could act
    // on.
    server.checker().releaseReplies();
    QVERIFY(session.waitFor(saslAnswer(false), SilenceMs).isNull());
    // Neither success nor failure is counted for a check whose stream has ended.
    QVERIFY(record->counters.isEmpty());
    QVERIFY(!client || client->jid().isEmpty());
}

void tst_IncomingClient::pendingCheckAfterStreamDeleted()
{
    IncomingClientServer server;
    server.checker().setHoldingReplies(true);
    prepare(server);
    RawSession session(server.target());
    QVERIFY(session.connectToServer(TimeoutMs));
    startLogin(session, {});
    QVERIFY(
        KorviTest::waitUntil([&] { return !server.checker().requests().isEmpty(); }, TimeoutMs));
    // Deletes the server's side of the stream while a reply for it is outstanding. Releasing the
    // reply afterwards must not reach the deleted object; the connection ends with that object.
    delete server.records().at(0)->client.data();
    server.checker().releaseReplies();
    QVERIFY(session.waitForDisconnected(TimeoutMs));
}

void tst_IncomingClient::abort_data()
{
    QTest::addColumn<bool>("sasl2");

    QTest::newRow("SASL") << false;
    QTest::newRow("SASL 2") << true;
}

// An abort during the check ends the exchange; the stream stays open for a new one, and the
// late reply is dropped.
void tst_IncomingClient::abort()
{
    QFETCH(bool, sasl2);

    IncomingClientServer server;
    server.checker().setHoldingReplies(true);
    prepare(server);
    RawSession session(server.target());
    QVERIFY(session.connectToServer(TimeoutMs));
    startLogin(session, {sasl2});
    QVERIFY(
        KorviTest::waitUntil([&] { return !server.checker().requests().isEmpty(); }, TimeoutMs));
    if (sasl2) {
        // The SASL abort is written out by hand, the one of SASL 2 goes through the library's
        // type.
        sendElement(session, Sasl2::Abort {});
    } else {
        session.send("<abort xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    }
    const auto aborted = session.waitFor(saslAnswer(sasl2), TimeoutMs);
    QCOMPARE(aborted.localName(), u"failure"_s);
    QCOMPARE(failureCondition(aborted), u"aborted"_s);
    server.checker().releaseReplies();
    // The released reply was a success, so an answer at this point would log in a client that had
    // already given up.
    QVERIFY(session.waitFor(saslAnswer(sasl2), SilenceMs).isNull());
    QVERIFY(session.socket().isConnected());
    QVERIFY(server.records().at(0)->counters.isEmpty());

    // Replies come at once again, and a complete login on the same stream shows that the abort
    // left nothing behind.
    server.checker().setHoldingReplies(false);
    QCOMPARE(runLogin(session, {sasl2}).localName(), u"success"_s);

    // An aborted exchange cannot be taken up again.
    RawSession other(server.target());
    QVERIFY(other.connectToServer(TimeoutMs));
    // DIGEST-MD5 waits for the client after its challenge, which gives an exchange that can be
    // aborted half-way without the checker having to hold anything.
    sendStart(other, {sasl2, DigestMd5}, {});
    QCOMPARE(other.waitFor(saslAnswer(sasl2), TimeoutMs).localName(), u"challenge"_s);
    other.send(sasl2 ? serializeXml(Sasl2::Abort {})
                     : "<abort xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"_ba);
    QCOMPARE(failureCondition(other.waitFor(saslAnswer(sasl2), TimeoutMs)), u"aborted"_s);
    // The response is not a complete one, and need not be: after the abort there is no mechanism
    // to give it to, which is what the warning has to say.
    sendResponse(other, sasl2, "username=\"alice\""_ba);
    const auto refused = other.waitFor(saslAnswer(sasl2), TimeoutMs);
    QCOMPARE(refused.localName(), u"failure"_s);
    // Index 1 because this is the second connection to the same server.
    QVERIFY(server.records().at(1)->hasLog(KorviLogger::WarningMessage,
                                           u"SASL response received, but no mechanism selected"_s));
    QVERIFY(other.waitForDisconnected(TimeoutMs));
}

void tst_IncomingClient::responseWithoutMechanism_data()
{
    QTest::addColumn<bool>("sasl2");
    QTest::addColumn<QString>("condition");

    // The same mistake has two answers: a bare failure in SASL, and one with the condition aborted
    // in SASL 2.
    QTest::newRow("SASL") << false << QString();
    QTest::newRow("SASL 2") << true << u"aborted"_s;
}

void tst_IncomingClient::responseWithoutMechanism()
{
    QFETCH(bool, sasl2);
    QFETCH(QString, condition);

    IncomingClientServer server;
    prepare(server);
    RawSession session(server.target());
    QVERIFY(session.connectToServer(TimeoutMs));
    // Right credentials in the wrong element. They must not be taken as a PLAIN login just because
    // they would fit one.
    sendResponse(session, sasl2, plainMessage(Alice, AlicePassword));
    const auto failure = session.waitFor(saslAnswer(sasl2), TimeoutMs);
    QCOMPARE(failure.localName(), u"failure"_s);
    QCOMPARE(failureCondition(failure), condition);
    QVERIFY(server.records().at(0)->hasLog(KorviLogger::WarningMessage,
                                           u"SASL response received, but no mechanism selected"_s));
    QVERIFY(session.waitForDisconnected(TimeoutMs));
    QVERIFY(server.checker().requests().isEmpty());
}

void tst_IncomingClient::failedAttemptsEndTheStream_data()
{
    QTest::addColumn<bool>("sasl2");
    QTest::addColumn<QString>("mechanism");
    // "wrong" and "right" run a whole exchange; "held" starts one whose check does not answer,
    // "abort" aborts it.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("ended");

    // Two failures stay below the limit of three, so the right password still gets in.
    const QStringList twiceWrong {u"wrong"_s, u"wrong"_s, u"right"_s};
    const QStringList thriceWrong {u"wrong"_s, u"wrong"_s, u"wrong"_s};
    QTest::newRow("SASL PLAIN, two wrong passwords, then the right one")
        << false << Plain << twiceWrong << false;
    QTest::newRow("SASL 2 PLAIN, two wrong passwords, then the right one")
        << true << Plain << twiceWrong << false;
    QTest::newRow("SASL DIGEST-MD5, two wrong passwords, then the right one")
        << false << DigestMd5 << twiceWrong << false;
    QTest::newRow("SASL PLAIN, three wrong passwords") << false << Plain << thriceWrong << true;
    QTest::newRow("SASL 2 DIGEST-MD5, three wrong passwords")
        << true << DigestMd5 << thriceWrong << true;
    // Checks cost the server a hash each: starting new ones before the old ones answer counts.
    QTest::newRow("SASL PLAIN, checks abandoned by new requests")
        << false << Plain << QStringList {u"held"_s, u"held"_s, u"held"_s, u"held"_s} << true;
    // Here each abort ends its own check, so three pairs make the three failures.
    QTest::newRow("SASL 2 PLAIN, checks aborted")
        << true << Plain
        << QStringList {u"held"_s, u"abort"_s, u"held"_s, u"abort"_s, u"held"_s, u"abort"_s}
        << true;
}

void tst_IncomingClient::failedAttemptsEndTheStream()
{
    QFETCH(bool, sasl2);
    QFETCH(QString, mechanism);
    QFETCH(QStringList, steps);
    QFETCH(bool, ended);

    IncomingClientServer server;
    prepare(server);
    RawSession session(server.target());
    QVERIFY(session.connectToServer(TimeoutMs));
    const auto record = server.records().at(0);
    const auto peer = peerOf(session);
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const auto &step = steps.at(i);
        const bool last = i == steps.size() - 1;
        if (step == u"held") {
            server.checker().setHoldingReplies(true);
            // Remembered so that the wait below looks for one more request and is not satisfied by
            // the earlier ones.
            const auto asked = server.checker().requests().size();
            startLogin(session, {sasl2, Plain, Alice, AlicePassword});
            // In a row that ends the stream, the last request may be refused before the checker
            // sees it, so waiting for it could run into the time-out.
            if (!(last && ended)) {
                QVERIFY(KorviTest::waitUntil(
                    [&] { return server.checker().requests().size() > asked; }, TimeoutMs));
            }
        } else if (step == u"abort") {
            sendElement(session, Sasl2::Abort {});
            // The last abort may be answered by the end of the stream. Which error that is gets
            // checked after the loop.
            if (!(last && ended)) {
                QCOMPARE(failureCondition(session.waitFor(saslAnswer(sasl2), TimeoutMs)),
                         u"aborted"_s);
            }
        } else {
            const bool right = step == u"right";
            // Waits for the answer of each attempt. The third wrong password is also answered with
            // not-authorized before the stream ends.
            const auto answer
                = runLogin(session, {sasl2, mechanism, Alice, right ? AlicePassword : u"x"_s});
            QCOMPARE(answer.localName(), right ? u"success"_s : u"failure"_s);
            if (!right) {
                QCOMPARE(failureCondition(answer), u"not-authorized"_s);
            }
        }
    }
    // The stream has to be alice's and open: after the third step of these rows the login is
    // complete, and the two failures before it have no effect any more.
    if (!ended) {
        QCOMPARE(record->client->jid(), u"alice@localhost"_s);
        QVERIFY(session.socket().isConnected());
        return;
    }
    // Reaching the limit ends the whole stream, not just the exchange, so a client has to connect
    // again for more attempts.
    QCOMPARE(streamErrorCondition(session.waitFor(isStreamError, TimeoutMs)),
             u"policy-violation"_s);
    QVERIFY(session.waitForDisconnected(TimeoutMs));
    QVERIFY2(record->hasLog(KorviLogger::WarningMessage,
                            u"Closing the stream from %1 after 3 failed authentication attempts"_s
                                .arg(peer)),
             qPrintable(record->log.join(u'\n')));
    // A held check that answers afterwards changes nothing.
    server.checker().releaseReplies();
    QTest::qWait(SilenceMs);
    // The held passwords were right. A late success would therefore show up in this counter.
    QVERIFY(record->counters.value(u"incoming-client.auth.success"_s) == 0);
}

void tst_IncomingClient::authenticationDeadline_data()
{
    QTest::addColumn<QString>("client");
    // The warning when the stream is cut; empty when it is not.
    QTest::addColumn<QString>("warning");

    const auto unauthenticated = u"No authentication within 2 seconds from %1"_s;
    // A client that has opened its stream and then says nothing at all.
    QTest::newRow("silent after the header") << u"silent"_s << unauthenticated;
    // Bytes keep the idle timer going, not the deadline.
    QTest::newRow("trickling white space") << u"trickle"_s << unauthenticated;
    // An exchange that was begun does not stop the clock; otherwise a client could wait after the
    // challenge without end.
    QTest::newRow("inside an exchange") << u"exchange"_s << unauthenticated;
    // A stream without a session costs memory and serves nobody.
    QTest::newRow("authenticated, never bound")
        << u"authenticated"_s
        << u"No resource bound within 2 seconds for 'alice@localhost' from %1"_s;
    // Binding ends the time limit, so this stream has to be open when the others have been cut.
    QTest::newRow("bound in time") << u"bound"_s << QString();
}

void tst_IncomingClient::authenticationDeadline()
{
    QFETCH(QString, client);
    QFETCH(QString, warning);

    IncomingClientServer server;
    // Far longer than the test runs, so that the stream cannot be closed by the inactivity timer;
    // both time-outs give the client the same condition.
    server.setInactivityTimeout(30);
    prepare(server);
    RawSession session(server.target());
    QVERIFY(session.connectToServer(TimeoutMs));
    const auto record = server.records().at(0);
    const auto peer = peerOf(session);
    // Checks the default first, since the next line replaces it with a time short enough for a
    // test.
    QCOMPARE(record->client->authenticationTimeout(),
             KorviIncomingClient::DefaultAuthenticationTimeout);
    record->client->setAuthenticationTimeout(2);
    if (client == u"exchange") {
        // Stops after the challenge and never answers it.
        sendStart(session, {false, DigestMd5}, {});
        QCOMPARE(session.waitFor(saslAnswer(false), TimeoutMs).localName(), u"challenge"_s);
    } else if (client == u"authenticated" || client == u"bound") {
        QCOMPARE(runLogin(session, {}).localName(), u"success"_s);
        session.socket().resetStream();
        QVERIFY(session.openStream(TimeoutMs));
        if (client == u"bound") {
            QVERIFY(session.bind(u"desk"_s, TimeoutMs));
        }
    }

    QElapsedTimer elapsed;
    elapsed.start();
    QDomElement error;
    // Runs past the 2 seconds of the limit, so a stream that is still open at 3.5 seconds has
    // really been spared. Each round waits up to 250 milliseconds, which makes about four bytes a
    // second for the trickling client.
    while (elapsed.elapsed() < 3500 && error.isNull()) {
        if (client == u"trickle") {
            session.send(" ");
        }
        error = session.waitFor(isStreamError, 250);
    }
    // No warning in the row means that the stream has to have stayed open over the whole time.
    if (warning.isEmpty()) {
        QVERIFY(error.isNull());
        QVERIFY(session.socket().isConnected());
        return;
    }
    QCOMPARE(streamErrorCondition(error), u"connection-timeout"_s);
    QVERIFY(session.waitForDisconnected(TimeoutMs));
    QVERIFY2(record->hasLog(KorviLogger::WarningMessage, warning.arg(peer)),
             qPrintable(record->log.join(u'\n')));
}

void tst_IncomingClient::elementLimits_data()
{
    QTest::addColumn<bool>("authenticated");
    // The size is that of the whole element with both tags. 8,500 and 7,500 lie on either side of
    // the 8,000 bytes allowed before authentication, 200,000 and 1,100,000 on either side of the
    // 1,048,576 allowed after it.
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<bool>("refused");

    // The attack: a stream header and an element that never ends.
    QTest::newRow("unauthenticated, unfinished element beyond the limit")
        << false << 8'500 << false << true;
    // The same size as above but with its end tag, so being well-formed does not help an element
    // that is too large.
    QTest::newRow("unauthenticated, element beyond the limit") << false << 8'500 << true << true;
    QTest::newRow("unauthenticated, element within the limit") << false << 7'500 << true << false;
    QTest::newRow("authenticated, element beyond the unauthenticated limit")
        << true << 200'000 << true << false;
    QTest::newRow("authenticated, element beyond the limit")
        << true << 1'100'000 << false << true;
}

void tst_IncomingClient::elementLimits()
{
    QFETCH(bool, authenticated);
    QFETCH(int, size);
    QFETCH(bool, finished);
    QFETCH(bool, refused);

    IncomingClientServer server;
    server.setUnencryptedAuthenticationAllowed(true);
    prepare(server);
    RawSession session(server.target());
    QVERIFY(reach(session, authenticated ? Bound : Unauthenticated));
    const auto record = server.records().at(0);
    // The sizes in the rows only make sense with these two defaults, so the test fails here first
    // if they change.
    QCOMPARE(record->client->maximumUnauthenticatedElementSize(), qint64(8'000));
    QCOMPARE(record->client->maximumElementSize(), qint64(1024 * 1024));

    const auto start = "<message to='alice@localhost/desk' id='big'><body>"_ba;
    const auto end = "</body></message>"_ba;
    // Fills the body so that both tags and the text add up to the size: for 8,500 that is 50 +
    // 8,433 + 17 bytes. Without the end tag 8,483 are sent, which is still over the limit.
    QByteArray element = start + QByteArray(size - start.size() - end.size(), 'a');
    if (finished) {
        element += end;
    }
    session.send(element);
    // A refusal may take its time. When none is expected, the short wait is enough to see that
    // nothing comes.
    const auto error = session.waitFor(isStreamError, refused ? TimeoutMs : SilenceMs);
    if (refused) {
        QCOMPARE(streamErrorCondition(error), u"policy-violation"_s);
        QVERIFY(session.waitForDisconnected(TimeoutMs));
        return;
    }
    QVERIFY(error.isNull());
    QVERIFY(session.socket().isConnected());
    // Before authentication a stanza is not passed on even if its size is allowed, so there the
    // open stream is all that can be checked.
    if (authenticated) {
        QVERIFY(KorviTest::waitUntil([&] { return !record->elements.isEmpty(); }, TimeoutMs));
        QCOMPARE(record->elements.last().attribute(u"id"_s), u"big"_s);
    }
}

void tst_IncomingClient::bindAndSession()
{
    IncomingClientServer server;
    prepare(server);
    RawSession session(server.target());
    QVERIFY(reach(session, Authenticated));
    const auto record = server.records().at(0);
    // The stream has an account but no resource, and does not count as connected.
    QVERIFY(!record->client->isConnected());
    QCOMPARE(parsedFeatures(session.features()).sessionMode(), KorviStreamFeatures::Enabled);

    // White space around the requested resource is removed, so the client gets desk. The answer
    // and the server's own JID have to agree on that.
    const auto result
        = session.request("<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                          "<resource>  desk  </resource></bind></iq>",
                          u"b1"_s, TimeoutMs);
    QCOMPARE(result.attribute(u"type"_s), u"result"_s);
    // The answer to a bind request carries no addresses, unlike the answer to the session request
    // below.
    QVERIFY(!result.hasAttribute(u"to"_s) && !result.hasAttribute(u"from"_s));
    const auto bind = firstChildElement(result, u"bind", ns_bind);
    QCOMPARE(firstChildElement(bind, u"jid", ns_bind).text(), u"alice@localhost/desk"_s);
    QCOMPARE(bind.childNodes().size(), 1);
    QCOMPARE(record->client->jid(), u"alice@localhost/desk"_s);
    QVERIFY(record->client->isConnected());
    QCOMPARE(record->connectedCount, 1);

    // Binding again replaces the resource; only white space asks for a random one.
    QVERIFY(session.bind(u"   "_s, TimeoutMs));
    // The random resource of a bind request is a UUID of 36 characters, not the eight characters
    // that Bind 2 uses.
    QVERIFY(
        QRegularExpression(u"^alice@localhost/[0-9a-f-]{36}$"_s).match(session.jid()).hasMatch());
    QCOMPARE(record->client->jid(), session.jid());
    // Each successful binding reports the connection again, the second one too.
    QCOMPARE(record->connectedCount, 2);

    const auto sessionResult = session.request(
        "<iq type='set' id='s1'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>",
        u"s1"_s, TimeoutMs);
    QCOMPARE(sessionResult.attribute(u"type"_s), u"result"_s);
    QCOMPARE(sessionResult.attribute(u"to"_s), session.jid());
    QVERIFY(sessionResult.firstChildElement().isNull());
    // Requests that are no bind or session requests are ordinary IQs once bound.
    session.send("<iq type='get' id='s2'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/>"
                 "</iq><iq type='get' id='g1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>");
    // The requests of type get are not answered by the stream itself. They arrive among the
    // passed-on elements in the order sent, with the sender filled in.
    QVERIFY(KorviTest::waitUntil([&] { return record->elements.size() == 2; }, TimeoutMs));
    QCOMPARE(record->elements[0].attribute(u"id"_s), u"s2"_s);
    QCOMPARE(record->elements[0].attribute(u"from"_s), session.jid());
    QCOMPARE(record->elements[1].attribute(u"id"_s), u"g1"_s);
}

void tst_IncomingClient::resources_data()
{
    QTest::addColumn<bool>("bind2");
    QTest::addColumn<QString>("requested");
    // The resource bound for a bind request (a Bind 2 tag gets "." and 8 characters), or empty
    // when the request is refused (and the tag left out).
    QTest::addColumn<QString>("bound");

    // 1,021 letters of one byte and one of two bytes in UTF-8 give 1,023 bytes but only 1,022
    // characters. The limit for a resource counts bytes, and one more x reaches 1,024.
    const auto longest = QString(1021, u'x') + u"\u00e9"_s;
    for (const bool bind2 : {false, true}) {
        // Each row applies to both ways of binding. The name is put together by addRow(), and the
        // first column is filled in here.
        const auto row = [bind2](const char *name) -> QTestData & {
            return QTest::addRow("%s, %s", bind2 ? "Bind 2 tag" : "bind", name) << bind2;
        };
        row("letters, digits and marks") << u"Schreibtisch 2 \u00fc"_s << u"Schreibtisch 2 \u00fc"_s;
        // A no-break space becomes an ordinary one, so two resources that look the same are the
        // same.
        row("non-ASCII space mapped") << u"a\u00a0b"_s << u"a b"_s;
        // The letter e and a combining accent become the single character with the accent; clients
        // that write it either way end up with one resource.
        row("normalised to NFC") << u"e\u0301"_s << u"\u00e9"_s;
        // The zero width joiner is allowed only after a virama, as here. The row with the joiner
        // after a Latin letter is refused.
        row("virama and joiner") << u"\u0915\u094d\u200d"_s << u"\u0915\u094d\u200d"_s;
        row("tab") << u"a\tb"_s << QString();
        row("next line") << u"a\u0085b"_s << QString();
        row("left-to-right mark") << u"a\u200eb"_s << QString();
        row("joiner after a letter") << u"a\u200db"_s << QString();
        row("private use") << u"a\ue000"_s << QString();
        row("unassigned") << u"a\u0378"_s << QString();
        row("line separator") << u"a\u2028b"_s << QString();
        row("non-character") << u"a\ufdd0"_s << QString();
        row("1 100 bytes") << QString(1100, u'x') << QString();
    }
    // Only for bind requests: in Bind 2 the dot and the random part are added, so the lengths
    // would not be the same.
    QTest::newRow("bind, 1 023 bytes") << false << longest << longest;
    QTest::newRow("bind, 1 024 bytes") << false << longest + u'x' << QString();
}

// Bound resources are resourceparts that any JID parser takes as they are.
void tst_IncomingClient::resources()
{
    QFETCH(bool, bind2);
    QFETCH(QString, requested);
    QFETCH(QString, bound);

    IncomingClientServer server;
    prepare(server);
    RawSession session(server.target());
    if (bind2) {
        QVERIFY(session.connectToServer(TimeoutMs));
        // A tag that cannot be used does not make the login fail. It is left out and the resource
        // consists of the random part alone.
        QCOMPARE(runLogin(session, Login(true, Plain, Alice, AlicePassword, requested)).localName(),
                 u"success"_s);
        const auto record = server.records().at(0);
        QVERIFY(KorviTest::waitUntil([&] { return record->connectedCount == 1; }, TimeoutMs));
        const auto resource = KorviUtils::jidToResource(record->client->jid());
        // The expected text is escaped, because it is data and may hold characters with a meaning
        // in patterns. The added dot and random part are not escaped with it.
        const auto pattern = bound.isEmpty()
            ? u"[0-9A-Za-z]{8}"_s
            : QRegularExpression::escape(bound) + u"\\.[0-9A-Za-z]{8}"_s;
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(pattern))
                     .match(resource)
                     .hasMatch(),
                 qPrintable(resource));
        return;
    }
    QVERIFY(reach(session, Authenticated));
    const auto record = server.records().at(0);
    QByteArray request = "<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                         "<resource>";
    // Goes through code points, not UTF-16 units, since a character reference has to name a whole
    // character: U+0378 is written as &#888;.
    for (const auto c : requested.toUcs4()) {
        // Written as character references, so that the request itself stays well-formed.
        request += "&#" + QByteArray::number(uint(c)) + ';';
    }
    request += "</resource></bind></iq>";
    const auto result = session.request(request, u"b1"_s, TimeoutMs);
    if (bound.isEmpty()) {
        // An unusable resource gets an error that invites the client to change its request. No
        // other resource is chosen for it, unlike with Bind 2.
        QCOMPARE(result.attribute(u"type"_s), u"error"_s);
        const auto error = result.firstChildElement(u"error"_s);
        QCOMPARE(error.attribute(u"type"_s), u"modify"_s);
        QCOMPARE(error.firstChildElement().localName(), u"bad-request"_s);
        // The refused request must leave the stream unbound and must not be reported as a
        // connection.
        QCOMPARE(record->connectedCount, 0);
        QVERIFY(!record->client->isConnected());
        // The stream stays, and may bind a valid resource.
        QVERIFY(session.bind(u"desk"_s, TimeoutMs));
        QCOMPARE(record->client->jid(), u"alice@localhost/desk"_s);
        return;
    }
    QCOMPARE(result.attribute(u"type"_s), u"result"_s);
    // The client and the server have to hold the same resource in its mapped and normalised form,
    // not in the form requested.
    QCOMPARE(firstChildElement(firstChildElement(result, u"bind", ns_bind), u"jid", ns_bind).text(),
             u"alice@localhost/"_s + bound);
    QCOMPARE(record->client->jid(), u"alice@localhost/"_s + bound);
    QCOMPARE(record->connectedCount, 1);
}

void tst_IncomingClient::stanzas_data()
{
    // The state decides what happens to a stanza: before authentication it is ignored, between
    // authentication and binding it ends the stream, and once bound it is passed on or dropped.
    // The addresses are those after the server has filled in or changed them.
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("stanza");
    // Whether it is passed on, and then with which addresses.
    QTest::addColumn<bool>("passed");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("warning");

    const QString none;
    const auto bare = u"alice@localhost"_s;
    const auto full = u"alice@localhost/desk"_s;
    const auto domain = u"localhost"_s;
    const auto bob = u"bob@localhost"_s;

    QTest::newRow("message before authentication")
        << int(Unauthenticated) << "<message to='bob@localhost'><body>Hi</body></message>"_ba
        << false << none << none << none;
    QTest::newRow("bind before authentication")
        << int(Unauthenticated)
        << "<iq type='set' id='b'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>"_ba << false
        << none << none << none;
    // Before binding only the negotiation is taken: a stanza ends the stream (not-authorized).
    QTest::newRow("authenticated message without from")
        << int(Authenticated) << "<message to='bob@localhost'><body>Hi</body></message>"_ba << false
        << none << none << none;
    // An iq is no exception before binding, unless it is a bind request of type set; the row of
    // type get further down is refused as well.
    QTest::newRow("iq before binding")
        << int(Authenticated) << "<iq type='get' id='v'><query xmlns='jabber:iq:version'/></iq>"_ba
        << false << none << none << none;
    QTest::newRow("presence before binding")
        << int(Authenticated) << "<presence/>"_ba << false << none << none << none;
    QTest::newRow("bind request of type get before binding")
        << int(Authenticated)
        << "<iq type='get' id='g1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>"_ba << false
        << none << none << none;
    QTest::newRow("bound message without from")
        << int(Bound) << "<message to='bob@localhost'><body>Hi</body></message>"_ba << true << full
        << bob << none;
    // A missing to becomes the server's domain, a missing from the full JID.
    QTest::newRow("bound message without to")
        << int(Bound) << "<message><body>Hi</body></message>"_ba << true << full << domain << none;
    QTest::newRow("empty from and to are filled in")
        << int(Bound) << "<message from='' to=''/>"_ba << true << full << domain << none;
    // Subscriptions belong to the account and not to one of its resources, so these two presence
    // types get the bare JID while ordinary presence gets the full one.
    QTest::newRow("subscription request from the bare JID")
        << int(Bound) << "<presence to='bob@localhost' type='subscribe'/>"_ba << true << bare << bob
        << none;
    QTest::newRow("subscription approval from the bare JID")
        << int(Bound) << "<presence to='bob@localhost' type='subscribed'/>"_ba << true << bare
        << bob << none;
    QTest::newRow("presence from the full JID")
        << int(Bound) << "<presence/>"_ba << true << full << domain << none;
    QTest::newRow("iq from the full JID")
        << int(Bound) << "<iq type='get' id='v'><query xmlns='jabber:iq:version'/></iq>"_ba << true
        << full << domain << none;
    // A client may write its bare JID itself, and for a message that is left as it is; for an iq,
    // two rows further down, the resource is added.
    QTest::newRow("bare from kept")
        << int(Bound) << "<message from='alice@localhost' to='bob@localhost'/>"_ba << true << bare
        << bob << none;
    // Its answer must be able to come back to this resource.
    QTest::newRow("iq with the bare JID as from gets the full JID")
        << int(Bound) << "<iq type='get' id='v' from='alice@localhost'><query xmlns='jabber:iq:version'/></iq>"_ba
        << true << full << domain << none;
    QTest::newRow("full from kept")
        << int(Bound) << "<message from='alice@localhost/desk' to='bob@localhost'/>"_ba << true
        << full << bob << none;
    // A sender may be the client's own bare or full JID. Another resource of the same account is
    // refused just like another account, and the stanza is dropped with a warning.
    QTest::newRow("another resource of the account")
        << int(Bound) << "<message from='alice@localhost/phone' to='bob@localhost'/>"_ba << false
        << none << none << u"Received a stanza from unexpected JID alice@localhost/phone"_s;
    QTest::newRow("another account")
        << int(Bound) << "<message from='bob@localhost/desk' to='carol@localhost'/>"_ba << false
        << none << none << u"Received a stanza from unexpected JID bob@localhost/desk"_s;
    QTest::newRow("another domain")
        << int(Bound) << "<message from='alice@example.org' to='bob@localhost'/>"_ba << false
        << none << none << u"Received a stanza from unexpected JID alice@example.org"_s;
    // Compared letter by letter: Alice@localhost is not taken for alice@localhost.
    QTest::newRow("bare JID in another letter case")
        << int(Bound) << "<message from='Alice@localhost' to='bob@localhost'/>"_ba << false << none
        << none << u"Received a stanza from unexpected JID Alice@localhost"_s;
    QTest::newRow("full JID before binding")
        << int(Authenticated) << "<message from='alice@localhost/desk' to='bob@localhost'/>"_ba
        << false << none << none << none;
    QTest::newRow("unknown element of the client namespace")
        << int(Bound) << "<foo to='bob@localhost'/>"_ba << false << none << none << none;
    // The name is right but the namespace is that of server streams, so it is no stanza here. It
    // is dropped without a warning.
    QTest::newRow("element of another namespace")
        << int(Bound) << "<message xmlns='jabber:server' to='bob@localhost'/>"_ba << false << none
        << none << none;
}

void tst_IncomingClient::stanzas()
{
    QFETCH(int, state);
    QFETCH(QByteArray, stanza);
    QFETCH(bool, passed);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, warning);

    IncomingClientServer server;
    prepare(server);
    RawSession session(server.target());
    QVERIFY2(reach(session, State(state)), qPrintable(session.errorString()));
    const auto record = server.records().at(0);

    session.send(stanza);
    // A stanza that is passed on for sure shows that the one before has been handled.
    if (state == Unauthenticated) {
        // A complete login after the stanza shows that it was ignored rather than punished.
        // Elements are handled in order, so by now it has been dealt with.
        QCOMPARE(runLogin(session, {}).localName(), u"success"_s);
        QVERIFY(record->elements.isEmpty());
        // Looks only at what has already come: the early bind request must not have been answered.
        QVERIFY(session.waitFor([](const QDomElement &e) { return e.localName() == u"iq"; }, 0)
                    .isNull());
        return;
    }
    if (state == Authenticated) {
        const auto error = session.waitFor(isStreamError, TimeoutMs);
        QCOMPARE(streamErrorCondition(error), u"not-authorized"_s);
        QVERIFY(session.waitForDisconnected(TimeoutMs));
        QVERIFY(record->elements.isEmpty());
        return;
    }
    // The probe is sent on the same stream after the stanza. Once it has been recorded, a missing
    // stanza was dropped and is not just late.
    session.send("<message id='probe'/>");
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return !record->elements.isEmpty()
                && record->elements.last().attribute(u"id"_s) == u"probe";
        },
        TimeoutMs));
    // The stanza and the probe, or the probe alone.
    QCOMPARE(record->elements.size(), passed ? 2 : 1);
    if (passed) {
        const auto element = record->elements.first();
        QCOMPARE(element.attribute(u"from"_s), from);
        QCOMPARE(element.attribute(u"to"_s), to);
    }
    if (!warning.isEmpty()) {
        QVERIFY2(record->hasLog(KorviLogger::WarningMessage, warning),
                 qPrintable(record->log.join(u'\n')));
    }
    // Dropping a stanza does not end a bound stream, not even for a false sender.
    QVERIFY(session.socket().isConnected());
}

void tst_IncomingClient::badInput_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("condition");

    QTest::newRow("text at the top level") << "garbage<message/>"_ba << u"bad-format"_s;
    QTest::newRow("not well-formed") << "<message><</message>"_ba << u"not-well-formed"_s;
    // 1,126,400 letters, which is above the limit for either state, although the stream is not
    // authenticated here.
    QTest::newRow("over-long element") << "<message><body>"_ba + QByteArray(1100 * 1024, 'a')
            + "</body></message>"_ba << u"policy-violation"_s;
    // 300 levels in only 900 bytes: the size is within the limit, so it is the depth that gets
    // refused.
    QTest::newRow("deep nesting") << QByteArray("<a>").repeated(300) << u"policy-violation"_s;
    QTest::newRow("comment") << "<!-- note -->"_ba << u"restricted-xml"_s;
    // The header is valid in itself, and wrong only because the stream is already open.
    QTest::newRow("second stream header")
        << "<stream:stream to='localhost' version='1.0' xmlns='jabber:client' "
           "xmlns:stream='http://etherx.jabber.org/streams'>"_ba
        << u"bad-format"_s;
}

void tst_IncomingClient::badInput()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, condition);

    IncomingClientServer server;
    prepare(server);
    RawSession session(server.target());
    QVERIFY(session.connectToServer(TimeoutMs));
    session.send(input);
    const auto error = session.waitFor(isStreamError, TimeoutMs);
    QCOMPARE(streamErrorCondition(error), condition);
    QVERIFY(session.waitForDisconnected(TimeoutMs));
    // The stream object is deleted after the connection has ended, while the record stays. The end
    // has to be reported exactly once, although both the error and the closed socket lead to it.
    QVERIFY(KorviTest::waitUntil([&] { return !server.records().at(0)->client; }, TimeoutMs));
    QCOMPARE(server.records().at(0)->disconnectedCount, 1);
}

void tst_IncomingClient::garbageBeforeHeader_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("condition");

    // An HTTP client that has found the wrong port: plain text before any element.
    QTest::newRow("HTTP request") << "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"_ba
                                  << u"not-well-formed"_s;
    // A valid stanza, but there is no stream yet that it could belong to.
    QTest::newRow("element") << "<message to='bob@localhost'/>"_ba << u"bad-format"_s;
    QTest::newRow("comment") << "<!-- hello -->"_ba << u"restricted-xml"_s;
    QTest::newRow("processing instruction") << "<?php echo 1; ?>"_ba << u"restricted-xml"_s;
    // The namespace is the right one, and only the prefix differs from stream.
    QTest::newRow("header with another prefix")
        << "<s:stream xmlns:s='http://etherx.jabber.org/streams' xmlns='jabber:client' "
           "to='localhost' version='1.0'>"_ba
        << u"bad-namespace-prefix"_s;
    // These two bytes cannot occur in UTF-8.
    QTest::newRow("not UTF-8") << "\xff\xfe<"_ba << u"unsupported-encoding"_s;
}

// Before any header the socket answers on its own, opening this side's stream for the error
// (RFC 6120 4.9.1.3), so that the client reads the error instead of a syntax error; the
// connection ends all the same.
void tst_IncomingClient::garbageBeforeHeader()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, condition);

    IncomingClientServer server;
    prepare(server);
    // Sends the raw input without a RawSession, since no client header may come before it.
    QCOMPARE(KorviTest::strictStreamErrorAnswer(server.serverAddress().toString(),
                                                server.serverPort(), input),
             condition);
    // Waits for the server to delete its object, which shows that the refused connection does not
    // stay behind.
    QVERIFY(KorviTest::waitUntil([&] { return !server.records().at(0)->client; }, TimeoutMs));
}

void tst_IncomingClient::inactivityTimeout()
{
    IncomingClientServer server;
    // One second, so each wait in this test has to be read against that.
    server.setInactivityTimeout(1);
    prepare(server);

    // White space keeps a stream alive.
    RawSession lively(server.target());
    QVERIFY(lively.connectToServer(TimeoutMs));
    const auto peer = peerOf(lively);
    QElapsedTimer elapsed;
    elapsed.start();
    // 2.5 seconds is more than twice the limit, and a line feed is sent about every 300
    // milliseconds. The stream survives only if bytes that carry no element restart the timer.
    while (elapsed.elapsed() < 2500) {
        lively.send("\n");
        QTest::qWait(300);
        QVERIFY(lively.socket().isConnected());
    }
    QVERIFY(lively.waitFor(isStreamError, 0).isNull());
    const auto livelyRecord = server.records().at(0);

    // Silence does not.
    const auto error = lively.waitFor(isStreamError, 3000);
    QCOMPARE(streamErrorCondition(error), u"connection-timeout"_s);
    QVERIFY(lively.waitForDisconnected(TimeoutMs));
    // The name is empty because the client never logged in.
    QVERIFY(
        livelyRecord->hasLog(KorviLogger::WarningMessage, u"Idle timeout for '' from "_s + peer));
    QVERIFY(livelyRecord->disconnectedCount >= 1);

    // A client that never sends its header gets one before the error.
    RawSession silent(server.target());
    int headers = 0;
    connect(&silent.socket(), &XmppSocket::streamReceived, this, [&headers] { ++headers; });
    QVERIFY(silent.connectOnly(TimeoutMs));
    // connectOnly() sent nothing, so the server has to open its own stream before it can report
    // the time-out; the header count below confirms it.
    QCOMPARE(streamErrorCondition(silent.waitFor(isStreamError, 3000)), u"connection-timeout"_s);
    QCOMPARE(headers, 1);
    QVERIFY(silent.waitForDisconnected(TimeoutMs));

    // Switched off, the timer stays off whatever arrives.
    RawSession untimed(server.target());
    QVERIFY(untimed.connectToServer(TimeoutMs));
    // The third connection of this test, hence index 2. The timer is switched off on the live
    // stream, after it was started with one second.
    server.records().at(2)->client->setInactivityTimeout(0);
    // Incoming bytes restart the timer normally. With the value 0 they must not start it again,
    // which the wait of 1.5 seconds would reveal.
    untimed.send("\n");
    QTest::qWait(1500);
    QVERIFY(untimed.socket().isConnected());
}

void tst_IncomingClient::badClientBesideGoodClient_data()
{
    QTest::addColumn<QByteArray>("input");
    // Whether the bad client opens its stream properly first. The last row sends nothing at all
    // and has to run into the inactivity time-out.
    QTest::addColumn<bool>("header");
    QTest::addColumn<QString>("condition");

    QTest::newRow("garbage") << "\x01garbage<<>"_ba << true << u"not-well-formed"_s;
    QTest::newRow("over-long element")
        << "<message><body>"_ba + QByteArray(1100 * 1024, 'a') << true << u"policy-violation"_s;
    QTest::newRow("second stream header") << "<stream:stream to='localhost' xmlns='jabber:client' "
                                             "xmlns:stream='http://etherx.jabber.org/streams'>"_ba
                                          << true << u"bad-format"_s;
    QTest::newRow("nothing at all") << QByteArray() << false << u"connection-timeout"_s;
}

// One client misbehaves while another logs in over TLS: the first is closed with its stream
// error, the second is served throughout.
void tst_IncomingClient::badClientBesideGoodClient()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, header);
    QFETCH(QString, condition);

    IncomingClientServer server;
    server.setTls(m_certificates.certificate(), m_certificates.privateKey());
    server.setInactivityTimeout(1);
    server.checker().addAccount(Alice, AlicePassword);
    QVERIFY(server.start());

    // The good client connects first, so its record has index 0; the last check relies on this.
    RawSession good(server.target(m_certificates.clientConfiguration()));
    QVERIFY2(good.connectToServer(TimeoutMs), qPrintable(good.errorString()));
    RawSession bad(server.target());
    QVERIFY(header ? bad.connectToServer(TimeoutMs) : bad.connectOnly(TimeoutMs));
    // Sent before the good client starts TLS, so the handshake and the login happen while the
    // server is dealing with the bad input.
    if (!input.isEmpty()) {
        bad.send(input);
    }
    QVERIFY2(good.startTls(TimeoutMs), qPrintable(good.errorString()));
    QVERIFY2(good.authenticate(Alice, AlicePassword, TimeoutMs), qPrintable(good.errorString()));

    // The good client keeps its stream alive while the bad one runs into its end.
    QDomElement error;
    QVERIFY(KorviTest::waitUntil(
        [&] {
            // The inactivity limit of one second holds for both clients. Each round waits up to
            // 200 milliseconds for the bad one, so the good one sends a line feed often enough to
            // stay.
            good.send("\n");
            error = bad.waitFor(isStreamError, 200);
            return !error.isNull();
        },
        TimeoutMs));
    QCOMPARE(streamErrorCondition(error), condition);
    QVERIFY(bad.waitForDisconnected(TimeoutMs));

    // Binding and a message after the other stream has ended show that the good stream still
    // works, not merely that it is open.
    QVERIFY2(good.bind(u"desk"_s, TimeoutMs), qPrintable(good.errorString()));
    good.send("<message to='alice@localhost/desk' id='m1'><body>still here</body></message>");
    const auto echo = good.waitFor(
        [](const QDomElement &element) { return element.localName() == u"message"; }, TimeoutMs);
    QVERIFY2(!echo.isNull(), qPrintable(good.errorString()));
    QCOMPARE(echo.firstChildElement(u"body"_s).text(), u"still here"_s);
    QCOMPARE(server.records().at(0)->disconnectedCount, 0);
}

void tst_IncomingClient::recordedStreams_data()
{
    QTest::addColumn<QString>("file");
    // What the stream passes on, as patterns of "name id from".
    QTest::addColumn<QStringList>("passed");
    QTest::addColumn<QString>("streamError");
    QTest::addColumn<QString>("counter");

    const auto success = u"incoming-client.auth.success"_s;
    // An element without an id leaves its place empty, hence the two spaces in the presence rows.
    QTest::newRow("SASL PLAIN, binding, session and stanzas")
        << u"client-sasl-plain-bind.xml"_s
        << QStringList {u"presence  alice@localhost/desk"_s, u"presence  alice@localhost"_s,
                        u"message m1 alice@localhost/desk"_s}
        << QString() << success;
    QTest::newRow("SASL 2 with Bind 2")
        << u"client-sasl2-bind2.xml"_s
        << QStringList {u"message m1 alice@localhost/Korvi\\.[0-9A-Za-z]{8}"_s} << QString()
        << success;
    QTest::newRow("sender checks and a second login")
        << u"client-sender-checks.xml"_s
        << QStringList {u"message bare alice@localhost"_s, u"message after alice@localhost/desk"_s}
        << QString() << success;
    // Nothing is passed on and no stream error is expected; the counter is what shows the refusal.
    QTest::newRow("user name that is no localpart")
        << u"client-bad-user-name.xml"_s << QStringList() << QString()
        << u"incoming-client.auth.not-authorized"_s;
    QTest::newRow("second header")
        << u"client-second-header.xml"_s << QStringList() << u"bad-format"_s << QString();
}

// Client streams kept in tests/data/server (also seeds for fuzzing), played turn by turn: the
// turns are separated by empty lines, and each waits for the server to settle.
void tst_IncomingClient::recordedStreams()
{
    QFETCH(QString, file);
    QFETCH(QStringList, passed);
    QFETCH(QString, streamError);
    QFETCH(QString, counter);

    QFile input(KorviTest::dataPath(u"server/"_s + file));
    QVERIFY(input.open(QIODevice::ReadOnly));
    // Each line that is not empty is sent as one turn, so an element in these files has to stay on
    // one line.
    const auto turns = input.readAll().split('\n');

    IncomingClientServer server;
    prepare(server);
    RawSession session(server.target());
    int received = 0;
    // After a SASL success the client's next header starts a new stream on its side too.
    bool restart = false;
    // Counts incoming elements for the settling below and notes a SASL success. A SASL 2 success
    // does not set the flag, because that protocol has no new stream.
    connect(&session.socket(), &XmppSocket::stanzaReceived, this, [&](const QDomElement &element) {
        ++received;
        restart = restart || Sasl::Success::fromDom(element).has_value();
    });
    QVERIFY(session.connectOnly(TimeoutMs));
    // Only the TCP connection is certain at this point, and the server may not have made its
    // record yet.
    const auto record = server.waitForRecord(0);

    for (const auto &line : turns) {
        if (line.isEmpty()) {
            continue;
        }
        // The reset waits until the header is about to be sent, so answers that belong to the old
        // stream are still read as part of it. A second header without a success gets no reset,
        // which is what the row with bad-format needs.
        if (restart && line.startsWith("<stream:stream")) {
            session.socket().resetStream();
            restart = false;
        }
        session.send(line);
        // Settled: nothing new for a while.
        int lastReceived = -1;
        // Neither count can be -1, so the first poll always differs and starts the timer before
        // elapsed() is asked.
        qsizetype lastPassed = -1;
        QElapsedTimer quiet;
        (void)KorviTest::waitUntil(
            [&] {
                // Anything new on either side starts the quiet time again: an answer to the client
                // or a stanza passed on by the server. A turn is over after more than 100
                // milliseconds without either, or after 2 seconds at the latest; the result is not
                // used, since the checks below decide.
                if (received != lastReceived || record->elements.size() != lastPassed) {
                    lastReceived = received;
                    lastPassed = record->elements.size();
                    quiet.start();
                }
                return quiet.elapsed() > 100;
            },
            2000);
    }

    QStringList actual;
    for (const auto &element : std::as_const(record->elements)) {
        actual.append(element.localName() + u' ' + element.attribute(u"id"_s) + u' '
                      + element.attribute(u"from"_s));
    }
    // Compared first, so that the loop below cannot read past the end of the shorter list.
    QCOMPARE(actual.size(), passed.size());
    for (qsizetype i = 0; i < passed.size(); ++i) {
        // The whole line has to match, so alice@localhost does not also accept a sender with a
        // resource.
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(passed[i]))
                     .match(actual[i])
                     .hasMatch(),
                 qPrintable(actual[i]));
    }
    // The last turn has already settled, so only what has arrived is looked at. Rows without a
    // stream error expect an empty condition here.
    const auto error = session.waitFor(isStreamError, 0);
    QCOMPARE(streamErrorCondition(error), streamError);
    if (!counter.isEmpty()) {
        QCOMPARE(record->counters.value(counter), 1);
    }
}

QTEST_GUILESS_MAIN(tst_IncomingClient)
#include "tst_incomingclient.moc"
