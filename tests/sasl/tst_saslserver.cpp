// SPDX-License-Identifier: LGPL-2.1-or-later
// The SASL server mechanisms and the default digest of the password checker.

#include "korvilogger.h"
#include "korvipasswordchecker.h"
#include "korvisaslclient_p.h"
#include "korvisasldigestmd5_p.h"
#include "korvisaslserver_p.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

using Message = KorviSaslDigestMd5::Message;

namespace {

// Collects the warnings a mechanism logs.
struct WarningLog
{
    // The lambda holds the address of this log, so the log must not be copied or moved, and the
    // object must not log once it is gone. Only warnings logged after construction are collected,
    // so a test attaches the log just before the step it watches.
    explicit WarningLog(KorviLoggable *object)
    {
        QObject::connect(object, &KorviLoggable::logMessage, object,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             if (type == KorviLogger::WarningMessage) {
                                 warnings.append(text);
                             }
                         });
    }
    QList<QString> warnings;
};

QByteArray md5(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

// A DIGEST-MD5 response as a client computes it for the given fields and secret (the MD5 of
// user name, realm and password): the digest is consistent with whatever the fields say, so only
// the server's own checks can refuse it.
QByteArray digestResponseWithSecret(Message fields, const QByteArray &secret)
{
    // The fields are taken by value, so the caller's map stays as it was and any earlier response
    // is replaced. The realm enters only through the secret and qop is not passed at all, so a
    // changed qop leaves the digest as it was.
    fields["response"] = KorviSaslDigestMd5::calculateDigest(
        "AUTHENTICATE", fields.value("digest-uri"), secret, fields.value("nonce"),
        fields.value("cnonce"), fields.value("nc"));
    return KorviSaslDigestMd5::serializeMessage(fields);
}

QByteArray digestResponse(const Message &fields, const QString &password)
{
    // The password is hashed as UTF-8 here. Callers pass only ASCII passwords, for which ISO
    // 8859-1 gives the same bytes; other passwords go through digestResponseWithSecret() with a
    // secret prepared by the test.
    return digestResponseWithSecret(
        fields,
        md5(fields.value("username") + ':' + fields.value("realm") + ':' + password.toUtf8()));
}

Message validFields(const QByteArray &nonce)
{
    // A server with realm example.org accepts these fields once a matching response is added. The
    // nonce must come from the very server being tested, since each one makes its own. Refusal
    // tests change one field at a time from this base.
    return {
        {"username", "alice"},
        {"realm", "example.org"},
        {"nonce", nonce},
        {"cnonce", "OA6MHXh6VqTrRk"},
        {"nc", "00000001"},
        {"qop", "auth"},
        {"digest-uri", "xmpp/example.org"},
        {"charset", "utf-8"},
    };
}

std::unique_ptr<KorviSaslClient> digestClient(const QString &password,
                                              const QString &username = u"alice"_s)
{
    auto client = KorviSaslClient::create(SaslDigestMd5Mechanism {});
    // Host and service type have to agree with the digest URI the server accepts,
    // xmpp/example.org.
    client->setHost(u"example.org"_s);
    client->setServiceType(u"xmpp"_s);
    client->setUsername(username);
    CredentialData credentials;
    credentials.password = password;
    client->setCredentials(credentials);
    return client;
}

// User names and passwords of the accounts on example.org.
const QList<std::pair<QString, QString>> accounts = {
    {u"alice"_s, u"pencil \u00e9"_s},
    // Quoted and escaped on the way; a name ending in a backslash must read back whole.
    {u"bob\\"_s, u"pencil"_s},
    {u"\"quoted\\\""_s, u"\\\"pencil\"\\"_s},
    {u"ren\u00e9"_s, u"caf\u00e9"_s},
    {u"\u0142ukasz"_s, u"\u00e9t\u00e9"_s},
    {u"\u00e9"_s, u"gr\u00fc\u00dfe \u20ac"_s},
};

// A checker over the account list.
class AccountChecker : public KorviPasswordChecker
{
public:
    // Tells the base class that getPassword() can be used; the base class itself answers false.
    bool hasGetPassword() const override { return true; }

protected:
    KorviPasswordReply::Error getPassword(const KorviPasswordRequest &request,
                                          QString &password) override
    {
        // The name must match exactly, including case. The end iterator is ruled out before it is
        // dereferenced, and on refusal the password is left untouched.
        const auto account = std::find_if(accounts.cbegin(), accounts.cend(), [&](const auto &a) {
            return a.first == request.username();
        });
        if (request.domain() != u"example.org" || account == accounts.cend()) {
            return KorviPasswordReply::NotAuthorized;
        }
        password = account->second;
        return KorviPasswordReply::NoError;
    }
};

} // namespace

// Qt Test runs each private slot as a test of its own. A slot whose name ends in _data fills the
// table for the slot of the same name, which then runs once per row and reads its columns with
// QFETCH.
class tst_SaslServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void create_data();
    void create();

    void plain_data();
    void plain();
    void plainAfterEmptyInitialResponse();

    void anonymous();

    void digestChallenge_data();
    void digestChallenge();
    void digestNonces();
    void digestWithClient_data();
    void digestWithClient();
    void digestCredentialCharset_data();
    void digestCredentialCharset();
    void digestRefused_data();
    void digestRefused();
    void digestNeedsCredentialsUntilSupplied();

    void checkerDefaults();
    void checkerWithPasswords();
    void checkerFinishesLater();
};

void tst_SaslServer::create_data()
{
    QTest::addColumn<QString>("name");
    // An empty mechanism stands for a name that create() must answer with a null pointer.
    QTest::addColumn<QString>("mechanism");

    QTest::newRow("PLAIN") << u"PLAIN"_s << u"PLAIN"_s;
    QTest::newRow("DIGEST-MD5") << u"DIGEST-MD5"_s << u"DIGEST-MD5"_s;
    QTest::newRow("ANONYMOUS") << u"ANONYMOUS"_s << u"ANONYMOUS"_s;
    // Mechanism names are compared with case, so "plain" finds nothing although "PLAIN" does.
    QTest::newRow("lower case") << u"plain"_s << QString();
    QTest::newRow("client-only mechanism") << u"SCRAM-SHA-1"_s << QString();
    QTest::newRow("empty") << QString() << QString();
}

void tst_SaslServer::create()
{
    QFETCH(QString, name);
    QFETCH(QString, mechanism);

    // The parent is declared before the server and so is destroyed after it. The owning pointer
    // deletes the server first, which takes it off the parent's list of children; the other way
    // round it would be deleted twice.
    QObject parent;
    auto server = KorviSaslServer::create(name, &parent);
    if (mechanism.isEmpty()) {
        QVERIFY(!server);
        return;
    }
    QVERIFY(server);
    QCOMPARE(server->mechanism(), mechanism);
    QCOMPARE(server->parent(), &parent);
    QVERIFY(server->username().isEmpty());
    QVERIFY(server->password().isEmpty());
    QVERIFY(server->passwordDigest().isEmpty());
    QVERIFY(server->realm().isEmpty());
}

void tst_SaslServer::plain_data()
{
    QTest::addColumn<QByteArray>("data");
    // The expected result travels as an int, hence the casts in plain().
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("warning");

    const auto needs = int(KorviSaslServer::NeedsCredentials);
    const auto rejected = int(KorviSaslServer::Rejected);
    const auto invalid = u"KorviSaslServerPlain : Invalid input"_s;

    // The length is given because a QByteArray built from a bare pointer stops at the first zero
    // byte, which here would leave it empty. The count is 1 + 5 + 1 + 6 = 13: two zero bytes,
    // "alice" and "pencil".
    QTest::newRow("three parts") << QByteArray("\0alice\0pencil", 13) << needs << u"alice"_s
                                 << u"pencil"_s << QString();
    QTest::newRow("authorisation identity is ignored")
        << QByteArray("bob\0alice\0pencil", 16) << needs << u"alice"_s << u"pencil"_s << QString();
    // The length counts bytes, not characters: each umlaut takes two, so 1 + 7 + 1 + 5 = 14.
    QTest::newRow("UTF-8") << QByteArray("\0j\xc3\xbcrgen\0p\xc3\xa4ss", 14) << needs
                           << u"j\u00fcrgen"_s << u"p\u00e4ss"_s << QString();
    QTest::newRow("two parts") << QByteArray("alice\0pencil", 12) << rejected << QString()
                               << QString() << invalid;
    // The third zero byte splits the password into "pen" and "cil". The whole message is refused
    // rather than cut short or joined again.
    QTest::newRow("four parts: zero byte in the password")
        << QByteArray("\0alice\0pen\0cil", 14) << rejected << QString() << QString() << invalid;
    QTest::newRow("no zero byte") << QByteArray("alice") << rejected << QString() << QString()
                                  << invalid;
}

void tst_SaslServer::plain()
{
    QFETCH(QByteArray, data);
    QFETCH(int, result);
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(QString, warning);

    auto server = KorviSaslServer::create(u"PLAIN"_s);
    WarningLog log(server.get());
    // The buffer starts with old content so that the check further down shows the mechanism
    // empties it.
    QByteArray response = "stale";
    QCOMPARE(int(server->respond(data, response)), result);
    QCOMPARE(server->username(), username);
    QCOMPARE(server->password(), password);
    QCOMPARE(log.warnings, warning.isEmpty() ? QList<QString>() : QList<QString> {warning});

    // PLAIN does not judge the password itself: it hands over name and password and leaves the
    // decision to the caller. That ends its part, so even the same valid data is refused on a
    // second call, this time for the step and not for the input.
    if (result == KorviSaslServer::NeedsCredentials) {
        QVERIFY(response.isEmpty());
        // The mechanism has given its last answer.
        QCOMPARE(server->respond(data, response), KorviSaslServer::Rejected);
        QCOMPARE(log.warnings.last(), u"KorviSaslServerPlain : Invalid step"_s);
    }
}

void tst_SaslServer::plainAfterEmptyInitialResponse()
{
    auto server = KorviSaslServer::create(u"PLAIN"_s);
    QByteArray response = "stale";
    // Empty data means the client sent no initial response. It is not treated as malformed input:
    // the server replies with an empty challenge and reads the credentials from the next message.
    QCOMPARE(server->respond({}, response), KorviSaslServer::SendChallenge);
    QVERIFY(response.isEmpty());
    QCOMPARE(server->respond(QByteArray("\0alice\0pencil", 13), response),
             KorviSaslServer::NeedsCredentials);
    QCOMPARE(server->username(), u"alice"_s);
    QCOMPARE(server->password(), u"pencil"_s);
}

void tst_SaslServer::anonymous()
{
    auto server = KorviSaslServer::create(u"ANONYMOUS"_s);
    WarningLog log(server.get());
    QByteArray response = "stale";
    // Any trace text will do, and one message completes the exchange. The second call fails
    // because of the step, whatever it carries.
    QCOMPARE(server->respond("trace", response), KorviSaslServer::Authenticated);
    QVERIFY(response.isEmpty());
    QVERIFY(log.warnings.isEmpty());
    QCOMPARE(server->respond({}, response), KorviSaslServer::Rejected);
    QCOMPARE(log.warnings, QList<QString> {u"KorviSaslServerAnonymous : Invalid step"_s});
}

void tst_SaslServer::digestChallenge_data()
{
    QTest::addColumn<QString>("realm");
    QTest::addColumn<QByteArray>("suffix");

    // The keys come in alphabetical order, so qop and realm follow the nonce and can be given as a
    // fixed suffix. Without a realm the key is left out altogether instead of being sent empty.
    QTest::newRow("realm") << u"example.org"_s << QByteArray(",qop=auth,realm=example.org");
    QTest::newRow("no realm") << QString() << QByteArray(",qop=auth");
}

void tst_SaslServer::digestChallenge()
{
    QFETCH(QString, realm);
    QFETCH(QByteArray, suffix);

    KorviSaslServerDigestMd5 server;
    // The realm is part of the challenge, so it has to be set before the first respond().
    server.setRealm(realm);
    QByteArray challenge;
    // Whatever the client sent first plays no part.
    QCOMPARE(server.respond("ignored", challenge), KorviSaslServer::SendChallenge);
    // The nonce differs from run to run, so the expected text is built around the one the server
    // reports. It is quoted, while the realm is not.
    QCOMPARE(challenge,
             "algorithm=md5-sess,charset=utf-8,nonce=\"" + server.nonce() + '"' + suffix);
}

void tst_SaslServer::digestNonces()
{
    KorviSaslServerDigestMd5 first;
    KorviSaslServerDigestMd5 second;
    // The length and the padding fit 32 bytes in base64: ten groups of three bytes and one of two
    // make 11 groups of four characters, 44 in all, and the last one ends in a single '='.
    QCOMPARE(first.nonce().size(), 44);
    QVERIFY(first.nonce().endsWith('='));
    QVERIFY(first.nonce() != second.nonce());
}

void tst_SaslServer::digestWithClient_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("useDigest");

    for (const auto &[username, password] : accounts) {
        // The UTF-8 copy must outlive both addRow() calls, which read it through constData(). Each
        // account gives two rows, one for each way of supplying the secret.
        const auto name = username.toUtf8();
        QTest::addRow("%s, stored password", name.constData()) << username << password << false;
        QTest::addRow("%s, digest of the password checker", name.constData())
            << username << password << true;
    }
}

// Our own client against our own server, including the proof the server sends back.
void tst_SaslServer::digestWithClient()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(bool, useDigest);

    auto server = KorviSaslServer::create(u"DIGEST-MD5"_s);
    server->setRealm(u"example.org"_s);
    auto client = digestClient(password, username);

    auto initial = client->respond({});
    QVERIFY(initial);
    QByteArray challenge;
    QCOMPARE(server->respond(*initial, challenge), KorviSaslServer::SendChallenge);

    const auto answer = client->respond(challenge);
    QVERIFY(answer);
    QByteArray rspauth;
    // No password is set yet, so the server only reads the message, makes the user name available
    // and asks for credentials. It stays at this step, which is why the very same answer is sent
    // again below.
    QCOMPARE(server->respond(*answer, rspauth), KorviSaslServer::NeedsCredentials);
    QCOMPARE(server->username(), username);

    if (useDigest) {
        AccountChecker checker;
        KorviPasswordRequest request;
        request.setUsername(server->username());
        request.setDomain(u"example.org"_s);
        // The caller owns the reply. Its error and digest can be read at once, although finished()
        // is emitted only later from the event loop.
        std::unique_ptr<KorviPasswordReply> reply(checker.getDigest(request));
        QCOMPARE(reply->error(), KorviPasswordReply::NoError);
        server->setPasswordDigest(reply->digest());
    } else {
        server->setPassword(password);
    }

    // With the secret in place the digest is checked, and the server returns its own proof. The
    // client checks that proof and answers with an empty message, and only after that message does
    // the server report Authenticated.
    QCOMPARE(server->respond(*answer, rspauth), KorviSaslServer::SendChallenge);
    QVERIFY(rspauth.startsWith("rspauth="));
    const auto last = client->respond(rspauth);
    QVERIFY(last);
    QVERIFY(last->isEmpty());
    QVERIFY(client->isServerVerified());

    QByteArray response = "stale";
    QCOMPARE(server->respond(*last, response), KorviSaslServer::Authenticated);
    QVERIFY(response.isEmpty());

    // Attached only now, so the list holds nothing but the warning for the extra call.
    WarningLog log(server.get());
    QCOMPARE(server->respond({}, response), KorviSaslServer::Rejected);
    QCOMPARE(log.warnings, QList<QString> {u"KorviSaslServerDigestMd5 : Invalid step"_s});
}

void tst_SaslServer::digestCredentialCharset_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    // The bytes that go into MD5, written out by hand, so that the encoding is checked against
    // fixed data and not against the code under test.
    QTest::addColumn<QByteArray>("hashed");

    QTest::newRow("both in ISO 8859-1")
        << u"ren\u00e9"_s << u"caf\u00e9"_s << QByteArray("ren\xe9:example.org:caf\xe9");
    // The encoding is chosen for each part separately. The first letter of the name is outside ISO
    // 8859-1, so the name is in UTF-8 (c5 82), while the password still uses single bytes (e9).
    QTest::newRow("user name beyond ISO 8859-1")
        << u"\u0142ukasz"_s << u"\u00e9t\u00e9"_s
        << QByteArray("\xc5\x82ukasz:example.org:\xe9t\xe9");
    // One character beyond ISO 8859-1, the euro sign, puts the whole password in UTF-8, including
    // the letters that would have fitted. The literal is split after \x9f because the following
    // "e" would otherwise be read as another hex digit.
    QTest::newRow("password beyond ISO 8859-1") << u"\u00e9"_s << u"gr\u00fc\u00dfe \u20ac"_s
                                                << QByteArray("\xe9:example.org:gr\xc3\xbc\xc3\x9f"
                                                              "e \xe2\x82\xac");
}

// A client that follows RFC 2831 hashes what ISO 8859-1 can hold in it; the server computes the
// same from a stored password, and the password checker's digest is the same secret.
void tst_SaslServer::digestCredentialCharset()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(QByteArray, hashed);

    KorviSaslServerDigestMd5 server;
    server.setRealm(u"example.org"_s);
    // The password is set beforehand, so the first answer is checked directly and NeedsCredentials
    // does not occur.
    server.setPassword(password);
    QByteArray response;
    QCOMPARE(server.respond({}, response), KorviSaslServer::SendChallenge);

    auto fields = validFields(server.nonce());
    // In the message the name is UTF-8, as the charset field says. Only the secret uses the
    // encoding under test, so the two differ for the same name.
    fields["username"] = username.toUtf8();
    QCOMPARE(server.respond(digestResponseWithSecret(fields, md5(hashed)), response),
             KorviSaslServer::SendChallenge);
    QCOMPARE(server.username(), username);

    KorviPasswordRequest request;
    request.setUsername(username);
    request.setDomain(u"example.org"_s);
    AccountChecker checker;
    std::unique_ptr<KorviPasswordReply> reply(checker.getDigest(request));
    QCOMPARE(reply->digest(), md5(hashed));
}

void tst_SaslServer::digestRefused_data()
{
    // An empty key leaves the fields alone, and an empty value removes the field named by the key.
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("warning");

    const auto right = u"pencil"_s;
    // A wrong password is an ordinary refusal and logs nothing, whereas the rows with a bad field
    // expect a warning that names it.
    QTest::newRow("wrong password") << QByteArray() << QByteArray() << u"pencil2"_s << QString();
    QTest::newRow("qop auth-int") << QByteArray("qop") << QByteArray("auth-int") << right
                                  << u"KorviSaslServerDigestMd5 : Invalid quality of protection"_s;
    QTest::newRow("no qop") << QByteArray("qop") << QByteArray() << right
                            << u"KorviSaslServerDigestMd5 : Invalid quality of protection"_s;
    QTest::newRow("another nonce") << QByteArray("nonce") << QByteArray("bm9uY2U=") << right
                                   << u"KorviSaslServerDigestMd5 : Invalid nonce"_s;
    QTest::newRow("nonce count 2") << QByteArray("nc") << QByteArray("00000002") << right
                                   << u"KorviSaslServerDigestMd5 : Invalid nonce count"_s;
    QTest::newRow("another realm") << QByteArray("realm") << QByteArray("example.net") << right
                                   << u"KorviSaslServerDigestMd5 : Invalid realm"_s;
    // With the field removed, the client's secret is computed over an empty realm,
    // "alice::pencil", so the digest still agrees with the message.
    QTest::newRow("no realm") << QByteArray("realm") << QByteArray() << right
                              << u"KorviSaslServerDigestMd5 : Invalid realm"_s;
    // The digest URI has to match as a whole. The three rows change the host, change the service
    // and append a third part.
    QTest::newRow("digest URI of another server")
        << QByteArray("digest-uri") << QByteArray("xmpp/example.net") << right
        << u"KorviSaslServerDigestMd5 : Invalid digest URI"_s;
    QTest::newRow("digest URI of another service")
        << QByteArray("digest-uri") << QByteArray("imap/example.org") << right
        << u"KorviSaslServerDigestMd5 : Invalid digest URI"_s;
    QTest::newRow("digest URI with a service name")
        << QByteArray("digest-uri") << QByteArray("xmpp/example.org/other") << right
        << u"KorviSaslServerDigestMd5 : Invalid digest URI"_s;
}

// Each response carries a digest that is consistent with its own fields.
void tst_SaslServer::digestRefused()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QFETCH(QString, password);
    QFETCH(QString, warning);

    KorviSaslServerDigestMd5 server;
    server.setRealm(u"example.org"_s);
    server.setPassword(u"pencil"_s);
    QByteArray response;
    QCOMPARE(server.respond({}, response), KorviSaslServer::SendChallenge);

    auto fields = validFields(server.nonce());
    if (!key.isEmpty()) {
        if (value.isEmpty()) {
            fields.remove(key);
        } else {
            fields[key] = value;
        }
    }

    // Attached after the challenge, so only warnings from judging the response count.
    WarningLog log(&server);
    QCOMPARE(server.respond(digestResponse(fields, password), response), KorviSaslServer::Rejected);
    QCOMPARE(log.warnings, warning.isEmpty() ? QList<QString>() : QList<QString> {warning});

    // The same fields with the right password and nothing changed pass.
    KorviSaslServerDigestMd5 control;
    control.setRealm(u"example.org"_s);
    control.setPassword(u"pencil"_s);
    QCOMPARE(control.respond({}, response), KorviSaslServer::SendChallenge);
    QCOMPARE(control.respond(digestResponse(validFields(control.nonce()), u"pencil"_s), response),
             KorviSaslServer::SendChallenge);
}

void tst_SaslServer::digestNeedsCredentialsUntilSupplied()
{
    KorviSaslServerDigestMd5 server;
    server.setRealm(u"example.org"_s);
    QByteArray response;
    QCOMPARE(server.respond({}, response), KorviSaslServer::SendChallenge);

    const auto answer = digestResponse(validFields(server.nonce()), u"pencil"_s);
    QCOMPARE(server.respond(answer, response), KorviSaslServer::NeedsCredentials);
    // Asking again without credentials changes nothing: the server neither moves on nor gives up,
    // so the caller may take as long as it needs to fetch them.
    QCOMPARE(server.respond(answer, response), KorviSaslServer::NeedsCredentials);

    // The digest stands in for the password and is the raw MD5 of user name, realm and password
    // joined by colons. Its realm must be the one the client used.
    server.setPasswordDigest(md5("alice:example.org:pencil"));
    QCOMPARE(server.respond(answer, response), KorviSaslServer::SendChallenge);
    const auto rspauth = KorviSaslDigestMd5::parseMessage(response).value("rspauth");
    // The server's proof uses the same inputs as the client's response, except that the method is
    // empty instead of AUTHENTICATE. The two values therefore differ, and the client's response
    // cannot simply be sent back as proof.
    QCOMPARE(rspauth,
             KorviSaslDigestMd5::calculateDigest({}, "xmpp/example.org",
                                                 md5("alice:example.org:pencil"), server.nonce(),
                                                 "OA6MHXh6VqTrRk", "00000001"));
}

void tst_SaslServer::checkerDefaults()
{
    KorviPasswordChecker checker;
    QVERIFY(!checker.hasGetPassword());

    KorviPasswordRequest request;
    request.setUsername(u"alice"_s);
    request.setDomain(u"example.org"_s);
    request.setPassword(u"pencil"_s);
    QCOMPARE(request.username(), u"alice"_s);
    QCOMPARE(request.domain(), u"example.org"_s);
    QCOMPARE(request.password(), u"pencil"_s);

    std::unique_ptr<KorviPasswordReply> check(checker.checkPassword(request));
    std::unique_ptr<KorviPasswordReply> digest(checker.getDigest(request));
    // The reply has no parent, so the caller must delete it; the tests do so through unique_ptr.
    QCOMPARE(check->parent(), nullptr);
    // A checker that cannot look up passwords reports a temporary failure, not NotAuthorized,
    // because it has no grounds to call the credentials wrong.
    QCOMPARE(check->error(), KorviPasswordReply::TemporaryAuthFailure);
    QCOMPARE(digest->error(), KorviPasswordReply::TemporaryAuthFailure);
    QVERIFY(digest->digest().isEmpty());
}

void tst_SaslServer::checkerWithPasswords()
{
    AccountChecker checker;
    KorviPasswordRequest request;
    request.setUsername(u"alice"_s);
    request.setDomain(u"example.org"_s);

    request.setPassword(u"pencil \u00e9"_s);
    std::unique_ptr<KorviPasswordReply> right(checker.checkPassword(request));
    QCOMPARE(right->error(), KorviPasswordReply::NoError);

    request.setPassword(u"Pencil \u00e9"_s);
    std::unique_ptr<KorviPasswordReply> wrong(checker.checkPassword(request));
    QCOMPARE(wrong->error(), KorviPasswordReply::NotAuthorized);

    // The request still carries the wrong password from above. getDigest() ignores it and hashes
    // the one stored for the account.
    std::unique_ptr<KorviPasswordReply> digest(checker.getDigest(request));
    QCOMPARE(digest->error(), KorviPasswordReply::NoError);
    // A password that ISO 8859-1 can hold is hashed in it, as DIGEST-MD5 clients do.
    QCOMPARE(digest->digest(), md5("alice:example.org:pencil \xe9"));
    // Raw bytes, not the 32 characters of the hexadecimal form.
    QCOMPARE(digest->digest().size(), 16);

    request.setUsername(u"mallory"_s);
    std::unique_ptr<KorviPasswordReply> unknown(checker.getDigest(request));
    QCOMPARE(unknown->error(), KorviPasswordReply::NotAuthorized);
    QVERIFY(unknown->digest().isEmpty());
}

// Replies are finished from the event loop, after the caller has connected to them.
void tst_SaslServer::checkerFinishesLater()
{
    AccountChecker checker;
    KorviPasswordRequest request;
    request.setUsername(u"alice"_s);
    request.setDomain(u"example.org"_s);

    std::unique_ptr<KorviPasswordReply> reply(checker.getDigest(request));
    // The spy is in place before the event loop runs again, so it cannot miss the signal. wait()
    // then runs the loop for up to a second.
    QSignalSpy finished(reply.get(), &KorviPasswordReply::finished);
    QVERIFY(!reply->isFinished());
    QVERIFY(finished.wait(1000));
    QVERIFY(reply->isFinished());
    QCOMPARE(finished.size(), 1);

    // A reply deleted before the event loop runs emits nothing.
    auto *dropped = checker.checkPassword(request);
    bool emitted = false;
    connect(dropped, &KorviPasswordReply::finished, this, [&emitted] { emitted = true; });
    // Deleting the reply must also cancel whatever was going to finish it. processEvents() gives
    // any pending call its chance to run, and the flag is still in scope if one does.
    delete dropped;
    QCoreApplication::processEvents();
    QVERIFY(!emitted);
}

// Creates a QCoreApplication without any GUI, which provides the event loop the replies need. The
// moc file is included below because the class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(tst_SaslServer)
#include "tst_saslserver.moc"
