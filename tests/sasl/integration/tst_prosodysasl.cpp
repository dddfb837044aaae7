// SPDX-License-Identifier: LGPL-2.1-or-later
// SCRAM logins to a real Prosody over the library's XMPP socket: the SASL nonzas are written and
// read by the library's records and the exchange is answered by its mechanism objects.

#include "korvidom_p.h"
#include "korviprosodyserver.h"
#include "korvisasl_p.h"
#include "korvisaslclient_p.h"
#include "korvistreamelements_p.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QSslSocket>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

constexpr int TimeoutMs = 15000;

// Outcome of one login attempt. A timeout leaves finished false, while a socket error, a mechanism
// that is not offered, and a refusal by either side set it with succeeded still false.
struct Login
{
    // The mechanisms the server offered.
    QList<QString> offered;
    bool finished = false;
    bool succeeded = false;
    // The client has verified the server's signature.
    bool serverVerified = false;
    // Set only when the server sent a failure element, which tells its refusal apart from an
    // attempt the client or the socket ended.
    std::optional<Sasl::Failure> failure;
    QString transcript;
};

} // namespace

class tst_ProsodySasl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void scramLogin_data();
    void scramLogin();

private:
    Login login(const QString &mechanism, const QString &user, const QString &password);

    KorviTest::ProsodyServer m_server;
};

void tst_ProsodySasl::initTestCase()
{
    // scramLogin_data() repeats these names and passwords, so change both together.
    QVERIFY2(m_server.registerUser(u"alice"_s, u"wonderland"_s),
             qPrintable(m_server.errorString()));
    // SCRAM escapes "=" and "," in the user name.
    QVERIFY2(m_server.registerUser(u"bo=b,x"_s, u"p\u00e4ss, =word"_s),
             qPrintable(m_server.errorString()));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_ProsodySasl::cleanupTestCase()
{
    m_server.stop();
}

void tst_ProsodySasl::scramLogin_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("alice") << u"alice"_s << u"wonderland"_s << true;
    QTest::newRow("escaped user name") << u"bo=b,x"_s << u"p\u00e4ss, =word"_s << true;
    // The account exists, so only the password can cause the refusal.
    QTest::newRow("wrong password") << u"alice"_s << u"looking-glass"_s << false;
}

void tst_ProsodySasl::scramLogin()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, accepted);

    const auto result = login(u"SCRAM-SHA-1"_s, user, password);
    // Checked before the outcome because login() also finishes, without success, when the
    // mechanism is not offered.
    QVERIFY2(result.offered.contains(u"SCRAM-SHA-1"), qPrintable(result.transcript));
    QVERIFY2(result.finished, qPrintable(result.transcript));

    if (!accepted) {
        QVERIFY(!result.succeeded);
        // An attempt the client itself gave up has no failure and stops here, before the optional
        // is dereferenced below.
        QVERIFY(result.failure);
        QCOMPARE(result.failure->condition, Sasl::ErrorCondition::NotAuthorized);
        QCOMPARE(Sasl::authenticationErrorType(result.failure->condition),
                 Korvi::AuthenticationError::NotAuthorized);
        return;
    }
    QVERIFY2(result.succeeded, qPrintable(result.transcript));
    QVERIFY(result.serverVerified);

    // Every other SCRAM variant the server offers logs in as well.
    for (const auto &name : result.offered) {
        const auto mechanism = SaslMechanism::fromString(name);
        // The order matters: variant() is reached only for a name fromString() recognised.
        if (name == u"SCRAM-SHA-1" || !mechanism
            || !std::holds_alternative<SaslScramMechanism>(mechanism->variant())) {
            continue;
        }
        const auto other = login(name, user, password);
        QVERIFY2(other.succeeded && other.serverVerified, qPrintable(other.transcript));
    }
}

// Runs one attempt on a new client and a new connection and blocks until it ends. The signal
// handlers below carry the exchange and fill in the result. The mechanism name must be one that
// fromString() recognises, as its result is dereferenced unchecked.
Login tst_ProsodySasl::login(const QString &mechanismName, const QString &user,
                             const QString &password)
{
    Login result;

    auto client = KorviSaslClient::create(*SaslMechanism::fromString(mechanismName));
    client->setHost(m_server.domain());
    client->setServiceType(u"xmpp"_s);
    client->setUsername(user);
    CredentialData credentials;
    credentials.password = password;
    client->setCredentials(credentials);

    XmppSocket socket(nullptr);
    // TLS starts with the connection, so both settings must be in place before connectToHost().
    // The certificate is checked against the XMPP domain, which need not equal the host name
    // connected to.
    socket.internalSocket()->setSslConfiguration(m_server.sslConfiguration());
    socket.internalSocket()->setPeerVerifyName(m_server.domain());

    const auto send = [&](const auto &element) {
        const auto data = serializeXml(element);
        result.transcript += u"C: "_s + QString::fromUtf8(data) + u'\n';
        socket.sendData(data);
    };
    const auto finish = [&](bool succeeded) {
        result.finished = true;
        result.succeeded = succeeded;
    };

    connect(&socket, &XmppSocket::started, this, [&] {
        send(StreamOpen {m_server.domain(), {}, {}, u"1.0"_s, u"jabber:client"_s, {}});
    });
    // Leaves succeeded alone, so an error reported after a verified login does not undo it.
    connect(&socket, &XmppSocket::errorOccurred, this, [&](const QString &text, auto) {
        result.transcript += u"error: "_s + text + u'\n';
        result.finished = true;
    });
    connect(&socket, &XmppSocket::stanzaReceived, this, [&](const QDomElement &el) {
        // Once the result is known, later stanzas must neither change it nor reach the mechanism
        // object again.
        if (el.isNull() || result.finished) {
            return;
        }
        QString xml;
        QTextStream stream(&xml);
        // An indent of -1 adds no whitespace, which keeps the stanza as received on one transcript
        // line.
        el.save(stream, -1);
        result.transcript += u"S: "_s + xml + u'\n';

        if (el.tagName() == u"features") {
            const auto mechanisms = firstChildElement(el, u"mechanisms", Sasl::Namespace);
            for (auto m = firstChildElement(mechanisms, u"mechanism"); !m.isNull();
                 m = nextSiblingElement(m, u"mechanism")) {
                result.offered.append(m.text());
            }
            if (!result.offered.contains(mechanismName)) {
                result.finished = true;
                return;
            }
            // There is no server data yet, so the empty argument asks for the initial response.
            // The same client object must then see the server's messages in order.
            const auto initial = client->respond({});
            if (!initial) {
                finish(false);
                return;
            }
            send(Sasl::Auth {mechanismName, *initial});
        } else if (const auto challenge = Sasl::Challenge::fromDom(el)) {
            const auto answer = client->respond(challenge->value);
            if (!answer) {
                finish(false);
                return;
            }
            send(Sasl::Response {*answer});
        } else if (Sasl::Success::fromDom(el)) {
            // The server's final message rides in the success element; it must prove that the
            // server knows the password.
            const auto serverFinal = client->respond(QByteArray::fromBase64(el.text().toLatin1()));
            // An empty answer means the client accepted the signature and has nothing left to
            // send. No answer, or one with data, makes the login count as failed despite the
            // server's success element.
            result.serverVerified = serverFinal && serverFinal->isEmpty();
            finish(result.serverVerified);
        } else if (const auto failure = Sasl::Failure::fromDom(el)) {
            result.failure = failure;
            finish(false);
        }
    });

    // The handlers are connected by now, so no signal is missed. On the direct TLS port the stream
    // is encrypted from the start and needs no STARTTLS step before SASL.
    socket.connectToHost(
        ServerAddress {ServerAddress::Tls, m_server.host(), m_server.c2sDirectTlsPort()});
    // The wait runs the event loop in which the handlers above are called. The limit covers the
    // whole attempt, not each step.
    if (!QTest::qWaitFor([&] { return result.finished; }, TimeoutMs)) {
        result.transcript += u"timed out\n"_s;
    }
    socket.disconnectFromHost();
    return result;
}

QTEST_GUILESS_MAIN(tst_ProsodySasl)
#include "tst_prosodysasl.moc"
