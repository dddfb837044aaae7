// SPDX-License-Identifier: LGPL-2.1-or-later
// The client authentication managers: the mechanism choice, the SASL and SASL 2 exchanges and the
// FAST tokens, fed scripted server elements.

#include "korviconfiguration.h"
#include "korvicredentialdata_p.h"
#include "korvilogger.h"
#include "korvisasl2manager_p.h"
#include "korvisasl_p.h"
#include "korvisasldigestmd5_p.h"
#include "korvisaslmanager_p.h"
#include "korvisaslserver_p.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QDomDocument>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;
using Type = Korvi::AuthenticationError::Type;

namespace {

// Namespace processing is switched on, because the SASL and SASL 2 elements share names such as
// "success" and differ by namespace. Text that does not parse aborts the whole test program, so a
// typo in a scripted element cannot pass for an element that the manager rejected.
QDomElement xmlToDom(const QString &xml)
{
    QDomDocument doc;
    if (!doc.setContent(xml, true)) {
        qFatal("invalid test XML");
    }
    return doc.documentElement();
}

// Turns a record into the element a peer would receive by writing it with the library's serializer
// and parsing the bytes again. Tests can so script a server answer from a record instead of from
// XML text.
template<typename T> QDomElement toDom(const T &record)
{
    return xmlToDom(QString::fromUtf8(serializeXml(record)));
}

// The stream the managers write to.
class RecordingSocket : public SendDataInterface
{
public:
    // Keeps each write as a separate entry, so the number of entries is the number of elements the
    // client sent. The result is true in each case, so a manager under test does not meet a failed
    // write here.
    bool sendData(const QByteArray &data) override
    {
        sent.append(data);
        return true;
    }

    // Parses the newest entry afresh on each call. With nothing sent it returns a null element, so
    // the tests verify the record they read from it before they use its fields.
    QDomElement last() const
    {
        return sent.isEmpty() ? QDomElement() : xmlToDom(QString::fromUtf8(sent.last()));
    }

    QList<QByteArray> sent;
};

// The stream object whose log the managers write to.
class Logger : public KorviLoggable
{
public:
    // The object listens to its own signal, so the connection ends together with the list it
    // fills. Messages are kept in the order of emission with their type, which lets tests count
    // them or search them for warnings.
    Logger()
    {
        connect(this, &KorviLoggable::logMessage, this,
                [this](KorviLogger::MessageType type, const QString &text) {
                    messages.append({type, text});
                });
    }
    QList<std::pair<KorviLogger::MessageType, QString>> messages;
};

// Looks at the task without taking the result, so it can be asked repeatedly while the scripted
// exchange goes on.
template<typename T> bool isFinished(const KorviTask<T> &task)
{
    return task.await_ready();
}

// Reads the result outside a coroutine by calling the awaiter's function directly. That has a
// meaning once the result is there, hence the hard stop for an unfinished task: the test program
// has no event loop in which it could wait for one.
template<typename T> T takeResult(KorviTask<T> &task)
{
    if (!task.await_ready()) {
        qFatal("task is not finished");
    }
    return task.await_resume();
}

// The account that the scripted servers know: ScramServer and the DIGEST-MD5 server use the same
// password, "pencil". PLAIN is on the disabled list of a fresh configuration, so tests that want
// it clear that list first.
KorviConfiguration configuration(const QString &password = u"pencil"_s)
{
    KorviConfiguration config;
    config.setUser(u"alice"_s);
    config.setDomain(u"example.org"_s);
    config.setPassword(password);
    return config;
}

// A server of SCRAM-SHA-1 for the test's account, enough to drive the client mechanism.
struct ScramServer
{
    // Must run before serverFinalFor(), which signs the two messages stored here. For
    // "n,,n=alice,r=abc" the search finds "n=" at index 3, past the "n,," header, so the bare
    // message is "n=alice,r=abc" and the nonce "abc". The reply begins "r=abc3rfc", because a
    // SCRAM client requires the server's nonce to start with its own.
    QByteArray serverFirstFor(const QByteArray &clientFirst)
    {
        clientFirstBare = clientFirst.mid(clientFirst.indexOf("n=", 1));
        const auto clientNonce = clientFirstBare.mid(clientFirstBare.indexOf("r=") + 2);
        serverFirst = "r=" + clientNonce + "3rfcNHYJY1ZVvWVs7j,s=" + salt.toBase64() + ",i=4096";
        return serverFirst;
    }
    // Computes the server signature as SCRAM defines it, over the bare first message, the server's
    // first message and the client's final message without its proof, joined by commas. The proof
    // is cut off at ",p=" because it is not part of the signed text.
    QByteArray serverFinalFor(const QByteArray &clientFinal) const
    {
        const auto withoutProof = clientFinal.left(clientFinal.indexOf(",p="));
        const auto authMessage = clientFirstBare + ',' + serverFirst + ',' + withoutProof;
        // Salt and iteration count must be those announced in serverFirstFor(), or the client
        // derives another key and refuses the signature. The 20 bytes are the length of a SHA-1
        // digest.
        const auto salted = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha1, "pencil",
                                                               salt, 4096, 20);
        // Qt's hash() takes the message first and the key second. Here the salted password is the
        // key for the fixed text, and in the next step the result is the key for the joined
        // messages.
        const auto serverKey
            = QMessageAuthenticationCode::hash("Server Key", salted, QCryptographicHash::Sha1);
        return "v="
            + QMessageAuthenticationCode::hash(authMessage, serverKey, QCryptographicHash::Sha1)
                  .toBase64();
    }

    // These are the raw salt bytes. They are encoded as base64 when sent but go into the key
    // derivation as they stand.
    QByteArray salt = "QSXCR+Q6sek8bf92";
    QByteArray clientFirstBare;
    QByteArray serverFirst;
};

// Builds a SASL element whose content is the base64 form of the data, so callers pass the raw
// mechanism message. The two-argument arg() fills both places of %1 in one pass. With no data the
// element is empty, as in a success without a final message.
QString saslElement(const QString &name, const QByteArray &data = {})
{
    return u"<%1 xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>%2</%1>"_s.arg(
        name, QString::fromLatin1(data.toBase64()));
}

// Unlike saslElement(), this one inserts the content as XML and encodes nothing. SASL 2 elements
// have children, so a caller with mechanism data passes it through base64() itself.
QString sasl2Element(const QString &name, const QString &content = {})
{
    return u"<%1 xmlns='urn:xmpp:sasl:2'>%2</%1>"_s.arg(name, content);
}

QString base64(const QByteArray &data)
{
    return QString::fromLatin1(data.toBase64());
}

// The device ID is fixed, so that a later call gives the same value and the sent request can be
// compared with it. It must not be null, since a user agent with a null ID makes authenticate()
// fail before anything is sent.
KorviSasl2UserAgent userAgent()
{
    return KorviSasl2UserAgent(QUuid::fromString(u"d4565fa7-4d72-4749-b3d3-740edbf87770"_s),
                               u"Korvi"_s, u"Laptop"_s);
}

Sasl2::StreamFeature sasl2Feature(const QList<QString> &mechanisms,
                                  const QList<QString> &fastMechanisms = {})
{
    Sasl2::StreamFeature feature;
    feature.mechanisms = mechanisms;
    // An empty list leaves the FAST part unset and does not announce an empty one. The test row
    // for a server without FAST relies on this.
    if (!fastMechanisms.isEmpty()) {
        feature.fast = FastFeature {{fastMechanisms.begin(), fastMechanisms.end()}, false};
    }
    return feature;
}

// The mechanism name has to be one that fromString() knows, because the optional is dereferenced
// without a check. The expiry is fixed so that two calls with the same arguments give equal
// tokens.
HtToken htToken(const QString &mechanism, const QString &secret = u"s3cr3t"_s)
{
    return HtToken {*SaslHtMechanism::fromString(mechanism), secret,
                    QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC)};
}

} // namespace

// Qt Test runs the private slots in their declared order and calls a test once per row of the slot
// with the same name and "_data". The tests share no fields: each builds its own socket, logger
// and manager, so a row cannot inherit a running exchange from the one before.
class tst_Authentication : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void chooseMechanism_data();
    void chooseMechanism();
    void initErrors_data();
    void initErrors();
    void initSetsUpMechanism();

    // The managers for SASL and SASL 2 get parallel tests: idle, a full exchange, failures,
    // foreign or refused elements and a second start. A rule changed in one manager probably has
    // its counterpart in the other group.
    void saslIdle();
    void saslPlain();
    void saslDigestMd5AgainstServerMechanism_data();
    void saslDigestMd5AgainstServerMechanism();
    void saslUnanswerableChallenge();
    void saslFailure_data();
    void saslFailure();
    void saslScram_data();
    void saslScram();
    void saslForeignElements_data();
    void saslForeignElements();
    void saslSecondAuthenticate();
    void saslLocalFailureKeepsRunningExchange();
    void saslDestroyedWhileRunning();

    void sasl2Idle();
    void sasl2Scram_data();
    void sasl2Scram();
    void sasl2TokenProof_data();
    void sasl2TokenProof();
    void sasl2WithoutUserAgent();
    void sasl2InvalidUserAgent();
    void sasl2NoMechanism();
    void sasl2Tasks();
    void sasl2Failure_data();
    void sasl2Failure();
    void sasl2Refusals_data();
    void sasl2Refusals();
    void sasl2SecondAuthenticate();

    void fastTokenRequest_data();
    void fastTokenRequest();
    void fastTokenUse_data();
    void fastTokenUse();
    void fastTokenRefused();
    void fastTokenStored_data();
    void fastTokenStored();
};

void tst_Authentication::chooseMechanism_data()
{
    // The values of each row must follow this order of columns. An empty "chosen" means that no
    // mechanism fits, and "disabledOffered" lists the offered names that the configuration rules
    // out.
    QTest::addColumn<QList<QString>>("offered");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QList<QString>>("disabled");
    QTest::addColumn<QString>("preferred");
    QTest::addColumn<bool>("htToken");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QList<QString>>("disabledOffered");

    const QList<QString> plainDisabled {u"PLAIN"_s};
    const QList<QString> none;
    const auto pencil = u"pencil"_s;
    const auto alice = u"alice"_s;

    QTest::newRow("only PLAIN, disabled by default")
        << QList<QString> {u"PLAIN"_s} << pencil << alice << plainDisabled << QString() << false
        << QString() << plainDisabled;
    QTest::newRow("only PLAIN, enabled") << QList<QString> {u"PLAIN"_s} << pencil << alice << none
                                         << QString() << false << u"PLAIN"_s << none;
    // With a password DIGEST-MD5 comes before ANONYMOUS, whatever the order of the offer. PLAIN is
    // still reported as disabled although another mechanism was found.
    QTest::newRow("PLAIN ANONYMOUS DIGEST-MD5 with password")
        << QList<QString> {u"PLAIN"_s, u"ANONYMOUS"_s, u"DIGEST-MD5"_s} << pencil << alice
        << plainDisabled << QString() << false << u"DIGEST-MD5"_s << plainDisabled;
    QTest::newRow("PLAIN ANONYMOUS DIGEST-MD5 without account")
        << QList<QString> {u"PLAIN"_s, u"ANONYMOUS"_s, u"DIGEST-MD5"_s} << QString() << QString()
        << plainDisabled << QString() << false << u"ANONYMOUS"_s << plainDisabled;
    // An account without its password never falls back to an anonymous login.
    QTest::newRow("PLAIN ANONYMOUS DIGEST-MD5, user without password")
        << QList<QString> {u"PLAIN"_s, u"ANONYMOUS"_s, u"DIGEST-MD5"_s} << QString() << alice
        << plainDisabled << QString() << false << QString() << plainDisabled;
    // SHA-256 ranks above SHA-1 although it is offered later. The PLUS name is passed over as
    // unknown and does not show up among the disabled names.
    QTest::newRow("strongest SCRAM, PLUS names unknown")
        << QList<QString> {u"SCRAM-SHA-1"_s, u"SCRAM-SHA-256"_s, u"SCRAM-SHA-1-PLUS"_s} << pencil
        << alice << plainDisabled << QString() << false << u"SCRAM-SHA-256"_s << none;
    QTest::newRow("preferred SCRAM-SHA-1")
        << QList<QString> {u"SCRAM-SHA-1"_s, u"SCRAM-SHA-256"_s, u"SCRAM-SHA-1-PLUS"_s} << pencil
        << alice << plainDisabled << u"SCRAM-SHA-1"_s << false << u"SCRAM-SHA-1"_s << none;
    // A preference that the server does not offer has no effect and is no error: the choice falls
    // back to the usual ranking, here SHA-256 over SHA-1.
    QTest::newRow("preferred but not offered")
        << QList<QString> {u"SCRAM-SHA-1"_s, u"SCRAM-SHA-256"_s} << pencil << alice << plainDisabled
        << u"SCRAM-SHA-512"_s << false << u"SCRAM-SHA-256"_s << none;
    // The disabled list is stronger than the preference. PLAIN is preferred and offered, yet
    // DIGEST-MD5 is chosen and PLAIN is reported as disabled.
    QTest::newRow("preferred but disabled")
        << QList<QString> {u"PLAIN"_s, u"DIGEST-MD5"_s} << pencil << alice << plainDisabled
        << u"PLAIN"_s << false << u"DIGEST-MD5"_s << plainDisabled;
    // A usable preference beats a stronger offer, so DIGEST-MD5 wins over SCRAM-SHA-1. In this
    // case the list of disabled names comes back empty, even though PLAIN is offered and disabled.
    QTest::newRow("preferred clears the disabled list")
        << QList<QString> {u"PLAIN"_s, u"DIGEST-MD5"_s, u"SCRAM-SHA-1"_s} << pencil << alice
        << plainDisabled << u"DIGEST-MD5"_s << false << u"DIGEST-MD5"_s << none;
    QTest::newRow("disabled names are exact")
        << QList<QString> {u"PLAIN"_s} << pencil << alice << QList<QString> {u"plain"_s}
        << QString() << false << u"PLAIN"_s << none;
    // The reported names follow the server's offer, SCRAM-SHA-1 before PLAIN, and not the
    // configured order, which is the reverse. X-UNKNOWN is left out: it is unknown, not disabled.
    QTest::newRow("several disabled, in offered order")
        << QList<QString> {u"SCRAM-SHA-1"_s, u"X-UNKNOWN"_s, u"PLAIN"_s} << pencil << alice
        << QList<QString> {u"PLAIN"_s, u"SCRAM-SHA-1"_s} << QString() << false << QString()
        << QList<QString> {u"SCRAM-SHA-1"_s, u"PLAIN"_s};
    QTest::newRow("unknown names are skipped")
        << QList<QString> {u"X-UNKNOWN"_s, u"DIGEST-MD5"_s, u""_s} << pencil << alice
        << plainDisabled << QString() << false << u"DIGEST-MD5"_s << none;
    // SCRAM and DIGEST-MD5 both need the password, so nothing can be chosen. The list of disabled
    // names stays empty, which keeps this case apart from one where a setting is to blame.
    QTest::newRow("no password") << QList<QString> {u"SCRAM-SHA-1"_s, u"DIGEST-MD5"_s} << QString()
                                 << alice << plainDisabled << QString() << false << QString()
                                 << none;
    // A stored token is used before a password, even when a strong SCRAM mechanism is on offer.
    QTest::newRow("stored token wins")
        << QList<QString> {u"SCRAM-SHA-512"_s, u"HT-SHA-256-NONE"_s} << pencil << alice
        << plainDisabled << QString() << true << u"HT-SHA-256-NONE"_s << none;
    // The stored token belongs to HT-SHA-256-NONE. The same hash with another channel binding and
    // another hash without one both fail to match, so the password is used.
    QTest::newRow("token of another mechanism")
        << QList<QString> {u"SCRAM-SHA-1"_s, u"HT-SHA-256-ENDP"_s, u"HT-SHA-512-NONE"_s} << pencil
        << alice << plainDisabled << QString() << true << u"SCRAM-SHA-1"_s << none;
    QTest::newRow("nothing offered") << QList<QString>() << pencil << alice << plainDisabled
                                     << QString() << false << QString() << none;
}

void tst_Authentication::chooseMechanism()
{
    QFETCH(QList<QString>, offered);
    QFETCH(QString, password);
    QFETCH(QString, user);
    QFETCH(QList<QString>, disabled);
    QFETCH(QString, preferred);
    QFETCH(bool, htToken);
    QFETCH(QString, chosen);
    QFETCH(QList<QString>, disabledOffered);

    KorviConfiguration config;
    config.setUser(user);
    config.setPassword(password);
    config.setDisabledSaslMechanisms(disabled);
    config.setSaslAuthMechanism(preferred);
    // The token's expiry is left invalid. The row "stored token wins" still expects it to be
    // chosen, so the choice must not depend on a valid date.
    if (htToken) {
        config.credentialData().htToken
            = HtToken {*SaslHtMechanism::fromString(u"HT-SHA-256-NONE"), u"secret"_s, QDateTime()};
    }

    const auto choice = chooseSaslMechanism(config, offered);
    QCOMPARE(choice.mechanism ? choice.mechanism->toString() : QString(), chosen);
    QCOMPARE(choice.disabledOffered, disabledOffered);
    // The availability check must give the same answer as the choice itself for each row. If the
    // two drifted apart, a client could start a login for which no mechanism can then be chosen.
    QCOMPARE(isSaslMechanismAvailable(config, offered), !chosen.isEmpty());
}

void tst_Authentication::initErrors_data()
{
    QTest::addColumn<QList<QString>>("offered");
    QTest::addColumn<QList<QString>>("disabled");
    QTest::addColumn<QString>("message");

    QTest::newRow("one disabled") << QList<QString> {u"PLAIN"_s} << QList<QString> {u"PLAIN"_s}
                                  << u"No supported SASL mechanism available (PLAIN is disabled)"_s;
    // The names in the message follow the offer, so PLAIN comes first although the configuration
    // lists DIGEST-MD5 first. X-OAUTH2 is unsupported but not disabled and is not mentioned.
    QTest::newRow("two disabled")
        << QList<QString> {u"PLAIN"_s, u"X-OAUTH2"_s, u"DIGEST-MD5"_s}
        << QList<QString> {u"DIGEST-MD5"_s, u"PLAIN"_s}
        << u"No supported SASL mechanism available (PLAIN, DIGEST-MD5 is disabled)"_s;
    QTest::newRow("none disabled") << QList<QString> {u"X-FACEBOOK-PLATFORM"_s} << QList<QString>()
                                   << u"No supported SASL mechanism available"_s;
}

void tst_Authentication::initErrors()
{
    QFETCH(QList<QString>, offered);
    QFETCH(QList<QString>, disabled);
    QFETCH(QString, message);

    auto config = configuration();
    config.setDisabledSaslMechanisms(disabled);
    Logger logger;
    auto result = initSaslAuthentication(config, offered, &logger);
    // The result holds either a prepared mechanism or a failure, and get_if gives null for the
    // wrong one, so the check comes before the fields are read. The failure is a pair of a message
    // and an error.
    const auto *failure = std::get_if<AuthenticationFailure>(&result);
    QVERIFY(failure);
    QCOMPARE(failure->first, message);
    QCOMPARE(failure->second.type, Type::NoSupportedMechanism);
    // Text and details carry what a server said. This failure is decided locally before any
    // contact, so both stay empty, and nothing is logged either.
    QVERIFY(failure->second.text.isEmpty());
    QVERIFY(!failure->second.details.has_value());
    QVERIFY(logger.messages.isEmpty());
}

void tst_Authentication::initSetsUpMechanism()
{
    auto config = configuration();
    Logger logger;
    // SCRAM-SHA-1 is offered second and still wins over DIGEST-MD5.
    auto result = initSaslAuthentication(config, {u"DIGEST-MD5"_s, u"SCRAM-SHA-1"_s}, &logger);
    auto *init = std::get_if<SaslInit>(&result);
    QVERIFY(init);
    QCOMPARE(init->client->mechanism().toString(), u"SCRAM-SHA-1"_s);
    // The logger is the QObject parent of the mechanism. The tests therefore declare the logger
    // before the manager, so that it is destroyed after it.
    QCOMPARE(init->client->parent(), &logger);
    // The host is the domain of the configuration. Together with the service type it names the
    // service the client logs in to, which DIGEST-MD5 includes in its digest.
    QCOMPARE(init->client->host(), u"example.org"_s);
    QCOMPARE(init->client->serviceType(), u"xmpp"_s);
    QCOMPARE(init->client->username(), u"alice"_s);
    // The nonce that follows differs between exchanges, so the test compares only the part before
    // it.
    QVERIFY(init->initialResponse.startsWith("n,,n=alice,r="));
    QCOMPARE(logger.messages.size(), 1);
    QCOMPARE(logger.messages.first().first, KorviLogger::InformationMessage);
    QCOMPARE(logger.messages.first().second, u"SASL mechanism 'SCRAM-SHA-1' selected"_s);
}

// Without a call of authenticate() there is no exchange that the elements could belong to. They
// must be handed back as rejected and must not be answered.
void tst_Authentication::saslIdle()
{
    RecordingSocket socket;
    SaslManager manager(&socket);
    QCOMPARE(manager.handleElement(xmlToDom(saslElement(u"success"_s))),
             HandleElementResult::Rejected);
    QCOMPARE(manager.handleElement(xmlToDom(saslElement(u"challenge"_s, "abc"))),
             HandleElementResult::Rejected);
    QVERIFY(socket.sent.isEmpty());
}

void tst_Authentication::saslPlain()
{
    auto config = configuration();
    // An empty list replaces the default one, which would rule out PLAIN.
    config.setDisabledSaslMechanisms({});
    RecordingSocket socket;
    Logger logger;
    SaslManager manager(&socket);

    auto task = manager.authenticate(config, {u"PLAIN"_s}, &logger);
    QVERIFY(!isFinished(task));
    QCOMPARE(socket.sent.size(), 1);
    const auto auth = Sasl::Auth::fromDom(socket.last());
    QVERIFY(auth);
    QCOMPARE(auth->mechanism, u"PLAIN"_s);
    // The length is given because the first byte is a zero, at which a plain C string would
    // already end. It counts 1 + 5 + 1 + 6 = 13 bytes: an empty authorization identity, "alice"
    // and "pencil" with their separators.
    QCOMPARE(auth->value, QByteArray("\0alice\0pencil", 13));

    // PLAIN has no server proof, so a success without data is enough here. The DIGEST-MD5 and
    // SCRAM tests expect a failure for the same element.
    QCOMPARE(manager.handleElement(xmlToDom(saslElement(u"success"_s))),
             HandleElementResult::Finished);
    QVERIFY(std::holds_alternative<Korvi::Success>(takeResult(task)));

    // Idle again.
    QCOMPARE(manager.handleElement(xmlToDom(saslElement(u"success"_s))),
             HandleElementResult::Rejected);
}

void tst_Authentication::saslDigestMd5AgainstServerMechanism_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("proof");
    QTest::addColumn<bool>("succeeds");

    // Where the server's "rspauth" goes: a challenge, the success's additional data, or nowhere.
    QTest::newRow("proof in a challenge") << u"alice"_s << u"challenge"_s << true;
    QTest::newRow("proof in the success") << u"alice"_s << u"success"_s << true;
    // DIGEST-MD5 sends the user name in quotes, where a backslash escapes the next character. Left
    // unescaped, a final backslash would swallow the closing quote. The name here has four
    // characters, and the server must read back just those four.
    QTest::newRow("user name ending in a backslash") << u"bob\\"_s << u"challenge"_s << true;
    QTest::newRow("no proof") << u"alice"_s << u"none"_s << false;
    QTest::newRow("the client's digest reflected in the success")
        << u"alice"_s << u"reflected"_s << false;
    QTest::newRow("success data that is no proof") << u"alice"_s << u"garbage"_s << false;
}

// The manager's DIGEST-MD5 client against the library's DIGEST-MD5 server mechanism. A success
// counts only with the server's proof.
void tst_Authentication::saslDigestMd5AgainstServerMechanism()
{
    QFETCH(QString, username);
    QFETCH(QString, proof);
    QFETCH(bool, succeeds);

    auto config = configuration();
    config.setUser(username);
    RecordingSocket socket;
    Logger logger;
    SaslManager manager(&socket);
    KorviSaslServerDigestMd5 server;
    // Realm and password must match the domain and the password of the configuration, because both
    // go into the digest that the two sides compare.
    server.setRealm(u"example.org"_s);
    server.setPassword(u"pencil"_s);

    // PLAIN is offered first but disabled by default, so the exchange runs with DIGEST-MD5.
    auto task = manager.authenticate(config, {u"PLAIN"_s, u"DIGEST-MD5"_s}, &logger);
    const auto auth = Sasl::Auth::fromDom(socket.last());
    QVERIFY(auth);
    QCOMPARE(auth->mechanism, u"DIGEST-MD5"_s);

    // The server's first step answers with its challenge, which holds the nonce. The manager hands
    // it to the mechanism and sends the digest as its response, which is then the newest entry of
    // the socket.
    QByteArray challenge;
    QCOMPARE(server.respond(auth->value, challenge), KorviSaslServer::SendChallenge);
    QCOMPARE(manager.handleElement(xmlToDom(saslElement(u"challenge"_s, challenge))),
             HandleElementResult::Accepted);
    auto response = Sasl::Response::fromDom(socket.last());
    QVERIFY(response);

    QByteArray rspauth;
    // The second step checks the client's digest and yields the server's own proof. The server
    // still reports a challenge, since by the mechanism's rules it waits for one more, empty
    // response.
    QCOMPARE(server.respond(response->value, rspauth), KorviSaslServer::SendChallenge);
    QCOMPARE(server.username(), username);
    QByteArray successData;
    // The proof travels as a further challenge. The client checks it, answers with an empty
    // response, and that brings the server to its authenticated state. The other branches skip
    // this round trip, so the server object stays one step behind.
    if (proof == u"challenge") {
        QCOMPARE(manager.handleElement(xmlToDom(saslElement(u"challenge"_s, rspauth))),
                 HandleElementResult::Accepted);
        response = Sasl::Response::fromDom(socket.last());
        QVERIFY(response);
        QVERIFY(response->value.isEmpty());
        QByteArray last;
        QCOMPARE(server.respond(response->value, last), KorviSaslServer::Authenticated);
    } else if (proof == u"success") {
        // The proof is carried by the success itself, which saves the round trip, and the manager
        // must check it there.
        successData = rspauth;
    } else if (proof == u"reflected") {
        // The client's own digest comes back under the name of the server's proof. The mechanism
        // computes the two values over different texts, so an echo does not match and shows no
        // knowledge of the password.
        successData
            = "rspauth=" + KorviSaslDigestMd5::parseMessage(response->value).value("response");
    } else if (proof == u"garbage") {
        // A well-formed directive without "rspauth". Having some data in the success does not
        // count as a proof.
        successData = "qop=auth";
    }

    // Even when the proof has already arrived in a challenge, the task stays open until the server
    // reports success.
    QVERIFY(!isFinished(task));
    // The element ends the exchange in both outcomes, hence the same return value. Whether the
    // login counts is told by the task's result, not by this value.
    QCOMPARE(manager.handleElement(xmlToDom(saslElement(u"success"_s, successData))),
             HandleElementResult::Finished);
    auto result = takeResult(task);
    if (succeeds) {
        QVERIFY(std::holds_alternative<Korvi::Success>(result));
        return;
    }
    const auto *failure = std::get_if<AuthenticationFailure>(&result);
    QVERIFY(failure);
    // The server reported success, so this error is the client's own verdict. It has the type of a
    // processing error and names the mechanism, and it carries no text or details from the server.
    QCOMPARE(failure->first,
             u"The server did not prove that it knows the credentials (DIGEST-MD5)"_s);
    QCOMPARE(failure->second.type, Type::ProcessingError);
    QVERIFY(failure->second.text.isEmpty());
    QVERIFY(!failure->second.details.has_value());
}

// A challenge that cannot be answered ends the exchange on the client's side. No response goes
// out, so the socket still holds just the first element, and the task fails without waiting for
// the server.
void tst_Authentication::saslUnanswerableChallenge()
{
    auto config = configuration();
    RecordingSocket socket;
    Logger logger;
    SaslManager manager(&socket);

    auto task = manager.authenticate(config, {u"DIGEST-MD5"_s}, &logger);
    QCOMPARE(socket.sent.size(), 1);
    // No nonce: the mechanism cannot answer.
    QCOMPARE(manager.handleElement(xmlToDom(saslElement(u"challenge"_s, "realm=\"example.org\""))),
             HandleElementResult::Finished);
    QCOMPARE(socket.sent.size(), 1);

    auto result = takeResult(task);
    const auto *failure = std::get_if<AuthenticationFailure>(&result);
    QVERIFY(failure);
    QCOMPARE(failure->first, u"Could not respond to SASL challenge"_s);
    QCOMPARE(failure->second.type, Type::ProcessingError);
    QVERIFY(!failure->second.details.has_value());
}

void tst_Authentication::saslFailure_data()
{
    // The message is built from the server's text if there is one and from the name of the
    // condition otherwise. The error type depends on the condition alone, so a text never changes
    // it.
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");

    QTest::newRow("not-authorized with text")
        << u"<not-authorized/><text xml:lang='en'>Wrong password</text>"_s
        << u"Authentication failed: Wrong password"_s << int(Type::NotAuthorized)
        << u"Wrong password"_s;
    QTest::newRow("account-disabled without text")
        << u"<account-disabled/>"_s << u"Authentication failed: account-disabled"_s
        << int(Type::AccountDisabled) << QString();
    QTest::newRow("credentials-expired")
        << u"<credentials-expired/>"_s << u"Authentication failed: credentials-expired"_s
        << int(Type::CredentialsExpired) << QString();
    // A complaint about the mechanism does not say that the credentials are wrong, so it becomes a
    // processing error.
    QTest::newRow("mechanism-too-weak")
        << u"<mechanism-too-weak/>"_s << u"Authentication failed: mechanism-too-weak"_s
        << int(Type::ProcessingError) << QString();
    // A temporary failure has no type of its own and is reported as not authorized. The
    // condition's name remains in the message and the details.
    QTest::newRow("temporary-auth-failure")
        << u"<temporary-auth-failure/>"_s << u"Authentication failed: temporary-auth-failure"_s
        << int(Type::NotAuthorized) << QString();
    // A condition that is not recognised counts as not-authorized, in the type and in the message.
    // The same happens when the element has no condition.
    QTest::newRow("older bad-auth")
        << u"<bad-auth/>"_s << u"Authentication failed: not-authorized"_s
        << int(Type::NotAuthorized) << QString();
    QTest::newRow("no condition") << QString() << u"Authentication failed: not-authorized"_s
                                  << int(Type::NotAuthorized) << QString();
    // The unknown condition is replaced, but the server's text is kept and shown to the user.
    QTest::newRow("unknown condition")
        << u"<too-many-attempts/><text>Slow down</text>"_s << u"Authentication failed: Slow down"_s
        << int(Type::NotAuthorized) << u"Slow down"_s;
}

void tst_Authentication::saslFailure()
{
    QFETCH(QString, content);
    QFETCH(QString, message);
    QFETCH(int, type);
    QFETCH(QString, text);

    auto config = configuration();
    RecordingSocket socket;
    Logger logger;
    SaslManager manager(&socket);
    // The failure arrives right after the first message, before any challenge. The manager must
    // take it at this point of the exchange too.
    auto task = manager.authenticate(config, {u"SCRAM-SHA-1"_s}, &logger);

    QCOMPARE(manager.handleElement(xmlToDom(
                 u"<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>%1</failure>"_s.arg(content))),
             HandleElementResult::Finished);
    auto result = takeResult(task);
    const auto *failure = std::get_if<AuthenticationFailure>(&result);
    QVERIFY(failure);
    QCOMPARE(failure->first, message);
    QCOMPARE(int(failure->second.type), type);
    QCOMPARE(failure->second.text, text);
    // The whole parsed failure is attached to the error for callers that need more than the type.
    // The cast gives null if the stored object has another type, so the check also pins the type.
    const auto *details = std::any_cast<Sasl::Failure>(&failure->second.details);
    QVERIFY(details);
    QCOMPARE(details->text, text);
}

void tst_Authentication::saslScram_data()
{
    QTest::addColumn<bool>("finalAsChallenge");
    QTest::addColumn<QString>("successData");
    QTest::addColumn<bool>("succeeds");

    // "right" stands for the correct server-final message.
    QTest::newRow("server-final in a challenge") << true << QString() << true;
    QTest::newRow("server-final in the success") << false << u"right"_s << true;
    // Some servers may send the final message twice. Once the signature was accepted in a
    // challenge, the repetition in the success must neither fail nor disturb the result.
    QTest::newRow("server-final in both") << true << u"right"_s << true;
    // This signature has the right form but was not computed from the messages of this exchange,
    // so the client must refuse it although the server reports success.
    QTest::newRow("wrong signature in the success")
        << false << u"v=rmF9pqV8S7suAoZWja4dJRkFsKQ="_s << false;
    // SCRAM lets the client check the server too. A success that brings no signature at any point
    // is therefore treated as a failure.
    QTest::newRow("no signature at all") << false << QString() << false;
    QTest::newRow("success data that is no server-final") << false << u"garbage"_s << false;
}

void tst_Authentication::saslScram()
{
    QFETCH(bool, finalAsChallenge);
    QFETCH(QString, successData);
    QFETCH(bool, succeeds);

    auto config = configuration();
    RecordingSocket socket;
    Logger logger;
    SaslManager manager(&socket);
    ScramServer server;

    auto task = manager.authenticate(config, {u"SCRAM-SHA-1"_s}, &logger);
    const auto auth = Sasl::Auth::fromDom(socket.last());
    QVERIFY(auth);
    QCOMPARE(manager.handleElement(
                 xmlToDom(saslElement(u"challenge"_s, server.serverFirstFor(auth->value)))),
             HandleElementResult::Accepted);
    // The final message of the server can be computed only now, because its signature covers the
    // client's final message.
    const auto clientFinal = Sasl::Response::fromDom(socket.last());
    QVERIFY(clientFinal);
    const auto serverFinal = server.serverFinalFor(clientFinal->value);

    if (finalAsChallenge) {
        QCOMPARE(manager.handleElement(xmlToDom(saslElement(u"challenge"_s, serverFinal))),
                 HandleElementResult::Accepted);
        // After it has accepted the signature, the client has nothing more to say, but the
        // protocol still wants a response to the challenge. It must be present and empty.
        const auto empty = Sasl::Response::fromDom(socket.last());
        QVERIFY(empty);
        QVERIFY(empty->value.isEmpty());
    }
    // The table cannot hold the correct value, since it depends on the nonce of the running
    // exchange. The word "right" is replaced here by the value computed above.
    const auto data = successData == u"right" ? serverFinal : successData.toUtf8();
    QCOMPARE(manager.handleElement(xmlToDom(saslElement(u"success"_s, data))),
             HandleElementResult::Finished);

    auto result = takeResult(task);
    if (succeeds) {
        QVERIFY(std::holds_alternative<Korvi::Success>(result));
        // No mechanism step was run in vain.
        for (const auto &[type, text] : logger.messages) {
            // With the signature sent in both places, the mechanism has already finished when the
            // success arrives. A warning in the log would show that it was stepped once more, and
            // the check prints that warning.
            QVERIFY2(type != KorviLogger::WarningMessage, qPrintable(text));
        }
    } else {
        const auto *failure = std::get_if<AuthenticationFailure>(&result);
        QVERIFY(failure);
        QCOMPARE(failure->second.type, Type::ProcessingError);
        QVERIFY(failure->second.text.isEmpty());
    }
}

void tst_Authentication::saslForeignElements_data()
{
    QTest::addColumn<QString>("xml");

    // The names of these two elements are right and the namespace is wrong, so the manager has to
    // compare both. The last row has the right namespace but an element that the client sends and
    // does not receive.
    QTest::newRow("success of SASL 2") << u"<success xmlns='urn:xmpp:sasl:2'/>"_s;
    QTest::newRow("challenge of SASL 2")
        << u"<challenge xmlns='urn:xmpp:sasl:2'>YQ==</challenge>"_s;
    QTest::newRow("stanza") << u"<iq xmlns='jabber:client' type='get' id='1'/>"_s;
    QTest::newRow("auth echoed") << saslElement(u"auth"_s);
}

void tst_Authentication::saslForeignElements()
{
    QFETCH(QString, xml);

    auto config = configuration();
    RecordingSocket socket;
    Logger logger;
    SaslManager manager(&socket);
    auto task = manager.authenticate(config, {u"SCRAM-SHA-1"_s}, &logger);

    // Rejecting an element must leave the exchange as it was: nothing is sent and the task stays
    // open. The caller can then pass the element on to another handler.
    QCOMPARE(manager.handleElement(xmlToDom(xml)), HandleElementResult::Rejected);
    QVERIFY(!isFinished(task));
    QCOMPARE(socket.sent.size(), 1);
    // The exchange goes on.
    QCOMPARE(manager.handleElement(xmlToDom(saslElement(u"failure"_s))),
             HandleElementResult::Finished);
    QVERIFY(isFinished(task));
}

void tst_Authentication::saslSecondAuthenticate()
{
    auto config = configuration();
    config.setDisabledSaslMechanisms({});
    RecordingSocket socket;
    Logger logger;
    SaslManager manager(&socket);

    auto first = manager.authenticate(config, {u"SCRAM-SHA-1"_s}, &logger);
    auto second = manager.authenticate(config, {u"PLAIN"_s}, &logger);
    // Both starts wrote their first message, so the second call replaced the running exchange and
    // did not queue behind it.
    QCOMPARE(socket.sent.size(), 2);

    // The first one is not left waiting forever.
    auto firstResult = takeResult(first);
    const auto *failure = std::get_if<AuthenticationFailure>(&firstResult);
    QVERIFY(failure);
    QCOMPARE(failure->second.type, Type::ProcessingError);

    QVERIFY(!isFinished(second));
    // This success has no data, which SCRAM-SHA-1 would refuse for want of a signature. That it
    // succeeds shows that the manager now judges by the second exchange's mechanism, PLAIN.
    QCOMPARE(manager.handleElement(xmlToDom(saslElement(u"success"_s))),
             HandleElementResult::Finished);
    QVERIFY(std::holds_alternative<Korvi::Success>(takeResult(second)));
}

void tst_Authentication::saslLocalFailureKeepsRunningExchange()
{
    auto config = configuration();
    config.setDisabledSaslMechanisms({});
    RecordingSocket socket;
    Logger logger;
    SaslManager manager(&socket);

    auto running = manager.authenticate(config, {u"PLAIN"_s}, &logger);
    // No mechanism fits this offer, so the call fails at once and sends nothing. The running
    // exchange is given up only for a new one that can really start, so the earlier task stays
    // open and the next success belongs to it.
    auto refused = manager.authenticate(config, {u"X-UNKNOWN"_s}, &logger);
    QVERIFY(isFinished(refused));
    QVERIFY(!isFinished(running));
    QCOMPARE(socket.sent.size(), 1);
    QCOMPARE(manager.handleElement(xmlToDom(saslElement(u"success"_s))),
             HandleElementResult::Finished);
    QVERIFY(std::holds_alternative<Korvi::Success>(takeResult(running)));
}

// The stage is left while the exchange runs: whatever awaits it is dropped, nothing dangles.
void tst_Authentication::saslDestroyedWhileRunning()
{
    auto config = configuration();
    RecordingSocket socket;
    auto logger = std::make_unique<Logger>();
    auto manager = std::make_unique<SaslManager>(&socket);

    bool resumed = false;
    // The task is passed by value, so the coroutine's own frame keeps it alive while it waits. The
    // flag is passed by reference and therefore has to outlive the outer task.
    auto awaiter = [](KorviTask<SaslManager::Result> task, bool &resumed) -> KorviTask<void> {
        co_await task;
        resumed = true;
    };
    auto outer = awaiter(manager->authenticate(config, {u"SCRAM-SHA-1"_s}, logger.get()), resumed);
    // The manager goes first and the logger after it, because the mechanism inside has the logger
    // as its parent. If destroying the manager completed the task, the coroutine would resume here
    // and set the flag.
    manager.reset();
    logger.reset();
    QVERIFY(!resumed);
    // The outer task stays unfinished for good. Code that awaits a login must therefore not count
    // on being resumed once the manager is gone.
    QVERIFY(!isFinished(outer));
}

// As with SASL 1, a success without a started exchange is handed back and not answered.
void tst_Authentication::sasl2Idle()
{
    RecordingSocket socket;
    Sasl2Manager manager(&socket);
    QCOMPARE(manager.handleElement(xmlToDom(sasl2Element(u"success"_s))),
             HandleElementResult::Rejected);
    QVERIFY(socket.sent.isEmpty());
}

void tst_Authentication::sasl2Scram_data()
{
    // The rows follow those of the SASL 1 test. What changes is the place of the final message,
    // which is the "additional-data" child here and the text of the success element there.
    QTest::addColumn<bool>("finalAsChallenge");
    QTest::addColumn<QString>("successData");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("server-final in the success") << false << u"right"_s << true;
    QTest::newRow("server-final in a challenge") << true << QString() << true;
    QTest::newRow("wrong signature") << false << u"v=rmF9pqV8S7suAoZWja4dJRkFsKQ="_s << false;
    QTest::newRow("no additional data") << false << QString() << false;
}

// The request the client prepared travels with the manager's mechanism, response and user
// agent; the success record comes back whole.
void tst_Authentication::sasl2Scram()
{
    QFETCH(bool, finalAsChallenge);
    QFETCH(QString, successData);
    QFETCH(bool, succeeds);

    auto config = configuration();
    config.setSasl2UserAgent(userAgent());
    RecordingSocket socket;
    Logger logger;
    Sasl2Manager manager(&socket);
    ScramServer server;

    Sasl2::Authenticate request;
    // The fields are given by position, and the one that is true is carbonsEnable, which is
    // checked again in the sent request below.
    request.bindRequest = Bind2Request {u"korvi"_s, false, true, {}};
    auto task = manager.authenticate(std::move(request), config,
                                     sasl2Feature({u"PLAIN"_s, u"SCRAM-SHA-1"_s}), &logger);
    QVERIFY(!isFinished(task));
    // The flag tells whether the exchange logs in with a FAST token. The feature offers no FAST
    // mechanism here, so it must be false as soon as authenticate() returns.
    QVERIFY(!manager.fastMechanismUsed);
    const auto sent = Sasl2::Authenticate::fromDom(socket.last());
    QVERIFY(sent);
    QCOMPARE(sent->mechanism, u"SCRAM-SHA-1"_s);
    QVERIFY(sent->initialResponse.startsWith("n,,n=alice,r="));
    QVERIFY(sent->userAgent);
    QCOMPARE(sent->userAgent->id, userAgent().deviceId());
    QCOMPARE(sent->userAgent->software, u"Korvi"_s);
    QCOMPARE(sent->userAgent->device, u"Laptop"_s);
    QVERIFY(sent->bindRequest);
    QVERIFY(sent->bindRequest->carbonsEnable);
    // The manager may fill in only what it is responsible for. Without a token login there is no
    // "fast" element, and a token request would have to come from the prepared request, which has
    // none.
    QVERIFY(!sent->fast);
    QVERIFY(!sent->tokenRequest);

    QCOMPARE(manager.handleElement(xmlToDom(sasl2Element(
                 u"challenge"_s, base64(server.serverFirstFor(sent->initialResponse))))),
             HandleElementResult::Accepted);
    const auto clientFinal = Sasl2::Response::fromDom(socket.last());
    QVERIFY(clientFinal);
    const auto serverFinal = server.serverFinalFor(clientFinal->value);
    if (finalAsChallenge) {
        QCOMPARE(manager.handleElement(xmlToDom(sasl2Element(u"challenge"_s, base64(serverFinal)))),
                 HandleElementResult::Accepted);
        QVERIFY(Sasl2::Response::fromDom(socket.last())->value.isEmpty());
    }

    const auto data = successData == u"right" ? serverFinal : successData.toUtf8();
    // With no data the element is left out altogether, which is not the same as sending an empty
    // one. The token test below covers both forms.
    const auto additionalData
        = data.isEmpty() ? QString() : u"<additional-data>%1</additional-data>"_s.arg(base64(data));
    QCOMPARE(
        manager.handleElement(xmlToDom(sasl2Element(
            u"success"_s,
            additionalData
                + u"<authorization-identifier>alice@example.org/korvi.1</authorization-identifier>"
                  "<bound xmlns='urn:xmpp:bind:0'/>"_s))),
        HandleElementResult::Finished);

    auto result = takeResult(task);
    if (succeeds) {
        const auto *success = std::get_if<Sasl2::Success>(&result);
        QVERIFY(success);
        // The identifier and the bound part come from the server's success and must reach the
        // caller, who learns the address of the session from them.
        QCOMPARE(success->authorizationIdentifier, u"alice@example.org/korvi.1"_s);
        QVERIFY(success->bound);
    } else {
        const auto *failure = std::get_if<AuthenticationFailure>(&result);
        QVERIFY(failure);
        QCOMPARE(failure->second.type, Type::ProcessingError);
    }
    // The exchange is over after a failed proof as well, so a second success must find the manager
    // idle.
    QCOMPARE(manager.handleElement(xmlToDom(sasl2Element(u"success"_s))),
             HandleElementResult::Rejected);
}

void tst_Authentication::sasl2TokenProof_data()
{
    QTest::addColumn<QString>("proof");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("proof in the success") << u"success"_s << true;
    QTest::newRow("proof in a challenge") << u"challenge"_s << true;
    QTest::newRow("no additional data") << u"none"_s << false;
    QTest::newRow("empty additional data") << u"empty"_s << false;
    QTest::newRow("the client's proof reflected") << u"reflected"_s << false;
    QTest::newRow("proof of another token") << u"other"_s << false;
}

// A FAST token login succeeds only when the server proves that it knows the token too. A server
// that accepts the token without that proof has not refused the token: no retry by password.
void tst_Authentication::sasl2TokenProof()
{
    QFETCH(QString, proof);
    QFETCH(bool, succeeds);

    auto config = configuration();
    config.setSasl2UserAgent(userAgent());
    // The stored token and the mechanism offered in the FAST feature have the same name. With the
    // user agent set above, this makes the manager log in with the token and not with the
    // password.
    config.credentialData().htToken = htToken(u"HT-SHA-256-NONE"_s);
    RecordingSocket socket;
    Logger logger;
    Sasl2Manager manager(&socket);
    const auto feature = sasl2Feature({u"SCRAM-SHA-1"_s}, {u"HT-SHA-256-NONE"_s});

    auto task = manager.authenticate({}, config, feature, &logger);
    QVERIFY(manager.fastMechanismUsed);
    const auto sent = Sasl2::Authenticate::fromDom(socket.last());
    QVERIFY(sent);
    QCOMPARE(sent->mechanism, u"HT-SHA-256-NONE"_s);

    // The arguments are swapped here, since Qt wants the message before the key. The server's
    // proof is then the HMAC of "Responder" under the token's secret. The NONE variant binds to no
    // channel, so nothing follows that word.
    const auto hmac = [](const QByteArray &key, const QByteArray &text) {
        return QMessageAuthenticationCode::hash(text, key, QCryptographicHash::Sha256);
    };
    const auto right = hmac("s3cr3t", "Responder");
    // The optional keeps two cases apart: no value leaves the element out, and an empty value
    // sends the element without content. The client must refuse both.
    std::optional<QByteArray> additionalData;
    if (proof == u"success") {
        additionalData = right;
    } else if (proof == u"challenge") {
        QCOMPARE(manager.handleElement(xmlToDom(sasl2Element(u"challenge"_s, base64(right)))),
                 HandleElementResult::Accepted);
        QVERIFY(Sasl2::Response::fromDom(socket.last())->value.isEmpty());
    } else if (proof == u"empty") {
        additionalData = QByteArray();
    } else if (proof == u"reflected") {
        // The client's message is the user name, a zero byte and its HMAC. The first zero is the
        // separator, even if the hash contains zeros too. That HMAC is made over "Initiator", so
        // it differs from the proof expected of the server.
        additionalData = sent->initialResponse.mid(sent->initialResponse.indexOf('\0') + 1);
    } else if (proof == u"other") {
        // The right word under the wrong secret: such a server does not know the stored token.
        additionalData = hmac("another token", "Responder");
    }

    const auto content
        = (additionalData ? u"<additional-data>%1</additional-data>"_s.arg(base64(*additionalData))
                          : QString())
        + u"<authorization-identifier>alice@example.org/korvi.1</authorization-identifier>"_s;
    QCOMPARE(manager.handleElement(xmlToDom(sasl2Element(u"success"_s, content))),
             HandleElementResult::Finished);

    auto result = takeResult(task);
    if (succeeds) {
        QVERIFY(std::holds_alternative<Sasl2::Success>(result));
        QVERIFY(manager.fastMechanismUsed);
        return;
    }
    const auto *failure = std::get_if<AuthenticationFailure>(&result);
    QVERIFY(failure);
    QCOMPARE(failure->first,
             u"The server did not prove that it knows the credentials (HT-SHA-256-NONE)"_s);
    QCOMPARE(failure->second.type, Type::ProcessingError);
    // The flag was true when the exchange started and is cleared by this failure, while a success
    // leaves it set. Callers that read it afterwards see no FAST attempt that would call for
    // another try.
    QVERIFY(!manager.fastMechanismUsed);
}

void tst_Authentication::sasl2WithoutUserAgent()
{
    auto config = configuration();
    config.setDisabledSaslMechanisms({});
    RecordingSocket socket;
    Logger logger;
    Sasl2Manager manager(&socket);

    // The empty braces are a request without any prepared part. Leaving the user agent unset is
    // allowed, and the element is then missing from what is sent.
    auto task = manager.authenticate({}, config, sasl2Feature({u"PLAIN"_s}), &logger);
    const auto sent = Sasl2::Authenticate::fromDom(socket.last());
    QVERIFY(sent);
    QCOMPARE(sent->mechanism, u"PLAIN"_s);
    QCOMPARE(sent->initialResponse, QByteArray("\0alice\0pencil", 13));
    QVERIFY(!sent->userAgent);

    // PLAIN's success data is not given to the mechanism.
    QCOMPARE(manager.handleElement(xmlToDom(sasl2Element(
                 u"success"_s,
                 u"<additional-data>Zm9v</additional-data>"
                 "<authorization-identifier>alice@example.org</authorization-identifier>"_s))),
             HandleElementResult::Finished);
    QVERIFY(std::holds_alternative<Sasl2::Success>(takeResult(task)));
    // The additional data must be ignored and not fed to a mechanism that has no further step,
    // which would show as a warning in the log.
    for (const auto &[type, text] : logger.messages) {
        QVERIFY2(type != KorviLogger::WarningMessage, qPrintable(text));
    }
}

void tst_Authentication::sasl2InvalidUserAgent()
{
    auto config = configuration();
    // A null device ID differs from having no user agent at all, which is accepted. The mistake is
    // found before the first write, so the socket stays empty and the task is already finished
    // when the call returns.
    config.setSasl2UserAgent(KorviSasl2UserAgent(QUuid(), u"Korvi"_s, u"Laptop"_s));
    RecordingSocket socket;
    Logger logger;
    Sasl2Manager manager(&socket);

    auto task = manager.authenticate({}, config, sasl2Feature({u"SCRAM-SHA-1"_s}), &logger);
    QVERIFY(socket.sent.isEmpty());
    auto result = takeResult(task);
    const auto *failure = std::get_if<AuthenticationFailure>(&result);
    QVERIFY(failure);
    QCOMPARE(failure->first, u"Invalid user-agent: device ID must be set."_s);
    QCOMPARE(failure->second.type, Type::ProcessingError);
    // No exchange runs.
    QCOMPARE(manager.handleElement(xmlToDom(sasl2Element(u"success"_s))),
             HandleElementResult::Rejected);
}

void tst_Authentication::sasl2NoMechanism()
{
    auto config = configuration();
    RecordingSocket socket;
    Logger logger;
    Sasl2Manager manager(&socket);

    // The error and its message are the same as for SASL 1. Nothing was sent, so the stream is
    // still free for another attempt.
    auto task = manager.authenticate({}, config, sasl2Feature({u"PLAIN"_s}), &logger);
    QVERIFY(socket.sent.isEmpty());
    auto result = takeResult(task);
    const auto *failure = std::get_if<AuthenticationFailure>(&result);
    QVERIFY(failure);
    QCOMPARE(failure->first, u"No supported SASL mechanism available (PLAIN is disabled)"_s);
    QCOMPARE(failure->second.type, Type::NoSupportedMechanism);
}

void tst_Authentication::sasl2Tasks()
{
    auto config = configuration();
    RecordingSocket socket;
    Logger logger;
    Sasl2Manager manager(&socket);
    auto task = manager.authenticate({}, config, sasl2Feature({u"SCRAM-SHA-1"_s}), &logger);

    // The server wants a further step that the client cannot perform. The client answers with an
    // abort and keeps the exchange open, because the server still has to close it with a failure.
    QCOMPARE(manager.handleElement(xmlToDom(sasl2Element(
                 u"continue"_s, u"<tasks><task>HOTP-EXAMPLE</task></tasks><text>2FA</text>"_s))),
             HandleElementResult::Accepted);
    const auto abort = Sasl2::Abort::fromDom(socket.last());
    QVERIFY(abort);
    QCOMPARE(abort->text, u"SASL 2 tasks are not supported."_s);
    QVERIFY(!isFinished(task));

    // The failure now has a known cause, so it is reported as unsupported tasks. Without the
    // earlier "continue" the same condition gives "Authentication failed: aborted" and the type
    // NotAuthorized.
    QCOMPARE(manager.handleElement(toDom(Sasl2::Failure {Sasl::ErrorCondition::Aborted, {}})),
             HandleElementResult::Finished);
    auto result = takeResult(task);
    const auto *failure = std::get_if<AuthenticationFailure>(&result);
    QVERIFY(failure);
    QCOMPARE(failure->first, u"Required authentication tasks not supported."_s);
    QCOMPARE(failure->second.type, Type::UnsupportedTasks);
    // Text and details are taken from the "continue" element and not from the failure, which has
    // no text here. The caller can so name the tasks that the server asked for.
    QCOMPARE(failure->second.text, u"2FA"_s);
    const auto *details = std::any_cast<Sasl2::Continue>(&failure->second.details);
    QVERIFY(details);
    QCOMPARE(details->tasks, std::vector<QString> {u"HOTP-EXAMPLE"_s});
}

void tst_Authentication::sasl2Failure_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");

    // The conditions keep the namespace of SASL 1 inside a SASL 2 failure. It has to be written
    // out, because the children would otherwise inherit the namespace of the surrounding element.
    const auto ns = u"xmlns='urn:ietf:params:xml:ns:xmpp-sasl'"_s;
    QTest::newRow("aborted without continue")
        << u"<aborted %1/>"_s.arg(ns) << u"Authentication failed: aborted"_s
        << int(Type::NotAuthorized) << QString();
    QTest::newRow("not-authorized with text")
        << u"<not-authorized %1/><text>Wrong password</text>"_s.arg(ns)
        << u"Authentication failed: Wrong password"_s << int(Type::NotAuthorized)
        << u"Wrong password"_s;
    QTest::newRow("account-disabled")
        << u"<account-disabled %1/>"_s.arg(ns) << u"Authentication failed: account-disabled"_s
        << int(Type::AccountDisabled) << QString();
    // This condition has an error type of its own, unlike invalid-mechanism below, which becomes a
    // processing error.
    QTest::newRow("encryption-required")
        << u"<encryption-required %1/>"_s.arg(ns) << u"Authentication failed: encryption-required"_s
        << int(Type::EncryptionRequired) << QString();
    QTest::newRow("invalid-mechanism")
        << u"<invalid-mechanism %1/>"_s.arg(ns) << u"Authentication failed: invalid-mechanism"_s
        << int(Type::ProcessingError) << QString();
}

void tst_Authentication::sasl2Failure()
{
    QFETCH(QString, content);
    QFETCH(QString, message);
    QFETCH(int, type);
    QFETCH(QString, text);

    auto config = configuration();
    RecordingSocket socket;
    Logger logger;
    Sasl2Manager manager(&socket);
    auto task = manager.authenticate({}, config, sasl2Feature({u"SCRAM-SHA-1"_s}), &logger);

    QCOMPARE(manager.handleElement(xmlToDom(sasl2Element(u"failure"_s, content))),
             HandleElementResult::Finished);
    auto result = takeResult(task);
    const auto *failure = std::get_if<AuthenticationFailure>(&result);
    QVERIFY(failure);
    QCOMPARE(failure->first, message);
    QCOMPARE(int(failure->second.type), type);
    QCOMPARE(failure->second.text, text);
    QVERIFY(std::any_cast<Sasl2::Failure>(&failure->second.details));
}

void tst_Authentication::sasl2Refusals_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("result");

    // The message is unusable in several ways at once: a negative iteration count, an empty salt
    // and a nonce that does not start with the client's. The mechanism must give up on it, which
    // ends the exchange.
    QTest::newRow("challenge the mechanism cannot answer")
        << sasl2Element(u"challenge"_s, base64("i=-5,s=,r=other"))
        << int(HandleElementResult::Finished);
    QTest::newRow("SASL 1 success")
        << saslElement(u"success"_s) << int(HandleElementResult::Rejected);
    // A "continue" must name at least one task. Without one it is not taken as a valid element, so
    // no abort is sent and the exchange keeps waiting.
    QTest::newRow("continue without tasks")
        << sasl2Element(u"continue"_s, u"<tasks/>"_s) << int(HandleElementResult::Rejected);
    // SASL 2 is stricter here than SASL 1, where a failure without a condition is read as
    // not-authorized and finishes the exchange.
    QTest::newRow("failure without condition")
        << sasl2Element(u"failure"_s, u"<text>?</text>"_s) << int(HandleElementResult::Rejected);
}

void tst_Authentication::sasl2Refusals()
{
    QFETCH(QString, xml);
    QFETCH(int, result);

    auto config = configuration();
    RecordingSocket socket;
    Logger logger;
    Sasl2Manager manager(&socket);
    auto task = manager.authenticate({}, config, sasl2Feature({u"SCRAM-SHA-1"_s}), &logger);

    QCOMPARE(int(manager.handleElement(xmlToDom(xml))), result);
    // The count stays at the client's first message in each row: neither a response nor an abort
    // goes out.
    QCOMPARE(socket.sent.size(), 1);
    if (result == int(HandleElementResult::Finished)) {
        auto value = takeResult(task);
        const auto *failure = std::get_if<AuthenticationFailure>(&value);
        QVERIFY(failure);
        QCOMPARE(failure->first, u"Could not respond to SASL challenge"_s);
        QCOMPARE(failure->second.type, Type::ProcessingError);
    } else {
        QVERIFY(!isFinished(task));
    }
}

void tst_Authentication::sasl2SecondAuthenticate()
{
    auto config = configuration();
    RecordingSocket socket;
    Logger logger;
    Sasl2Manager manager(&socket);

    auto first = manager.authenticate({}, config, sasl2Feature({u"SCRAM-SHA-1"_s}), &logger);
    // The manager now remembers the requested tasks, and its abort is on the way. The second start
    // has to drop that memory together with the first task.
    QCOMPARE(manager.handleElement(
                 xmlToDom(sasl2Element(u"continue"_s, u"<tasks><task>HOTP</task></tasks>"_s))),
             HandleElementResult::Accepted);
    auto second = manager.authenticate({}, config, sasl2Feature({u"DIGEST-MD5"_s}), &logger);
    auto firstResult = takeResult(first);
    const auto *failure = std::get_if<AuthenticationFailure>(&firstResult);
    QVERIFY(failure);
    QCOMPARE(failure->second.type, Type::ProcessingError);

    // The continuation belonged to the first exchange.
    QCOMPARE(manager.handleElement(xmlToDom(sasl2Element(
                 u"failure"_s, u"<aborted xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"_s))),
             HandleElementResult::Finished);
    auto secondResult = takeResult(second);
    failure = std::get_if<AuthenticationFailure>(&secondResult);
    QVERIFY(failure);
    // A leftover "continue" would turn this into the type UnsupportedTasks. NotAuthorized shows
    // that the second exchange began without it.
    QCOMPARE(failure->second.type, Type::NotAuthorized);
}

void tst_Authentication::fastTokenRequest_data()
{
    QTest::addColumn<QList<QString>>("fastMechanisms");
    QTest::addColumn<bool>("useFast");
    QTest::addColumn<bool>("withUserAgent");
    QTest::addColumn<bool>("tokenStored");
    QTest::addColumn<bool>("fastFailed");
    // An empty value means that no token is asked for. Rows with a stored token use
    // HT-SHA-256-NONE, so whether a request is made depends on whether the server still offers
    // that name.
    QTest::addColumn<QString>("requested");

    const QList<QString> sha256 {u"HT-SHA-256-NONE"_s, u"HT-SHA-256-ENDP"_s};
    const QList<QString> withSha3 {u"HT-SHA-256-NONE"_s, u"HT-SHA3-512-NONE"_s,
                                   u"HT-SHA-256-ENDP"_s};
    QTest::newRow("no token") << sha256 << true << true << false << false << u"HT-SHA-256-NONE"_s;
    // The chosen mechanism stands in the middle of the offer, so neither taking the first nor
    // taking the last name would pass.
    QTest::newRow("greatest offered")
        << withSha3 << true << true << false << false << u"HT-SHA3-512-NONE"_s;
    // Mechanisms bound to the channel are not requested, even when nothing else is on offer. The
    // login then goes on without asking for a token.
    QTest::newRow("channel binding only")
        << QList<QString> {u"HT-SHA-256-ENDP"_s, u"HT-SHA-512-UNIQ"_s} << true << true << false
        << false << QString();
    QTest::newRow("unknown names") << QList<QString> {u"HT-MD5-NONE"_s, u"FOO"_s} << true << true
                                   << false << false << QString();
    QTest::newRow("no user agent") << sha256 << true << false << false << false << QString();
    QTest::newRow("FAST switched off") << sha256 << false << true << false << false << QString();
    QTest::newRow("token stored") << sha256 << true << true << true << false << QString();
    // After a failed attempt the stored token no longer counts, so a new one is requested although
    // the old one is still in the configuration.
    QTest::newRow("token stored but failed")
        << sha256 << true << true << true << true << u"HT-SHA-256-NONE"_s;
    // The stored token is for HT-SHA-256-NONE: the login goes by password and needs a new one.
    QTest::newRow("stored token's mechanism no longer offered")
        << QList<QString> {u"HT-SHA-256-ENDP"_s, u"HT-SHA-512-NONE"_s} << true << true << true
        << false << u"HT-SHA-512-NONE"_s;
    QTest::newRow("stored token's mechanism gone, nothing else to ask for")
        << QList<QString> {u"HT-SHA-256-ENDP"_s} << true << true << true << false << QString();
    QTest::newRow("no FAST feature")
        << QList<QString>() << true << true << false << false << QString();
}

void tst_Authentication::fastTokenRequest()
{
    QFETCH(QList<QString>, fastMechanisms);
    QFETCH(bool, useFast);
    QFETCH(bool, withUserAgent);
    QFETCH(bool, tokenStored);
    QFETCH(bool, fastFailed);
    QFETCH(QString, requested);

    auto config = configuration();
    config.setUseFastTokenAuthentication(useFast);
    if (withUserAgent) {
        config.setSasl2UserAgent(userAgent());
    }
    if (tokenStored) {
        config.credentialData().htToken = htToken(u"HT-SHA-256-NONE"_s);
    }
    FastTokenManager fast(&config);
    QCOMPARE(fast.hasToken(), tokenStored);
    // Both flags are set from outside so that the checks at the end show the reset. The first
    // tells of a token change in the previous login, the second of a token refused just before,
    // and neither may leak into the next login.
    fast.tokenChanged = true;
    fast.fastFailed = fastFailed;

    Sasl2::Authenticate request;
    fast.onSasl2Authenticate(request, sasl2Feature({u"SCRAM-SHA-1"_s}, fastMechanisms));
    QCOMPARE(request.tokenRequest ? request.tokenRequest->mechanism : QString(), requested);
    // The chosen mechanism is remembered as well as sent. The server's token brings just a secret
    // and an expiry, so onSasl2Success() needs this value to know which mechanism the new token is
    // for.
    QCOMPARE(fast.requestedMechanism ? fast.requestedMechanism->toString() : QString(), requested);
    QVERIFY(!fast.tokenChanged);
    QVERIFY(!fast.fastFailed);
}

// Which names the SASL 2 manager considers: the FAST ones only with FAST on and a user agent.
void tst_Authentication::fastTokenUse_data()
{
    QTest::addColumn<bool>("useFast");
    QTest::addColumn<bool>("withUserAgent");
    QTest::addColumn<QString>("mechanism");

    QTest::newRow("token used") << true << true << u"HT-SHA-256-NONE"_s;
    QTest::newRow("no user agent") << true << false << u"SCRAM-SHA-1"_s;
    QTest::newRow("FAST switched off") << false << true << u"SCRAM-SHA-1"_s;
}

void tst_Authentication::fastTokenUse()
{
    QFETCH(bool, useFast);
    QFETCH(bool, withUserAgent);
    QFETCH(QString, mechanism);

    auto config = configuration();
    config.setUseFastTokenAuthentication(useFast);
    if (withUserAgent) {
        config.setSasl2UserAgent(userAgent());
    }
    config.credentialData().htToken = htToken(u"HT-SHA-256-NONE"_s);
    FastTokenManager fast(&config);
    RecordingSocket socket;
    Logger logger;
    Sasl2Manager manager(&socket);

    const auto feature = sasl2Feature({u"SCRAM-SHA-1"_s}, {u"HT-SHA-256-NONE"_s});
    Sasl2::Authenticate request;
    // The FAST manager completes the request before it is moved into authenticate(). It decides
    // about asking for a token, while the SASL 2 manager decides on its own whether to log in with
    // the stored one.
    fast.onSasl2Authenticate(request, feature);
    // The stored token fits the offered mechanism in the first row, and FAST is not usable in the
    // other two. No row therefore has a reason to ask for a new token.
    QVERIFY(!request.tokenRequest);
    auto task = manager.authenticate(std::move(request), config, feature, &logger);

    const auto sent = Sasl2::Authenticate::fromDom(socket.last());
    QVERIFY(sent);
    QCOMPARE(sent->mechanism, mechanism);
    const bool usesToken = mechanism.startsWith(u"HT-");
    QCOMPARE(manager.fastMechanismUsed, usesToken);
    // The "fast" element marks a login by token. It must be there exactly when an HT mechanism was
    // chosen and missing from a login by password.
    QCOMPARE(sent->fast.has_value(), usesToken);
    if (usesToken) {
        QVERIFY(!sent->fast->count);
        QVERIFY(!sent->fast->invalidate);
        // The client's message is the user name, a zero byte and the HMAC of "Initiator" under the
        // secret. The zero is added as a byte array of its own, since a zero inside the literal
        // would end the string.
        QCOMPARE(sent->initialResponse,
                 "alice" + QByteArray(1, '\0')
                     + QMessageAuthenticationCode::hash("Initiator", "s3cr3t",
                                                        QCryptographicHash::Sha256));
        // Compares the raw bytes, because parsing them would hide a superfluous attribute. With
        // neither a count nor an invalidation set, the element has to be bare.
        QVERIFY(socket.sent.last().contains("<fast xmlns=\"urn:xmpp:fast:0\"/>"));
    }
}

// A token that the server refuses: the client retries with its password on the same stream,
// leaves FAST out and asks for a new token, which replaces the refused one.
void tst_Authentication::fastTokenRefused()
{
    auto config = configuration();
    config.setSasl2UserAgent(userAgent());
    // The client cannot see that the secret is wrong, so the first attempt uses the token in the
    // normal way and learns of the problem from the server.
    config.credentialData().htToken = htToken(u"HT-SHA-256-NONE"_s, u"tampered"_s);
    FastTokenManager fast(&config);
    RecordingSocket socket;
    Logger logger;
    Sasl2Manager manager(&socket);
    const auto feature = sasl2Feature({u"SCRAM-SHA-1"_s}, {u"HT-SHA-256-NONE"_s});

    Sasl2::Authenticate request;
    fast.onSasl2Authenticate(request, feature);
    auto task = manager.authenticate(std::move(request), config, feature, &logger);
    QVERIFY(manager.fastMechanismUsed);
    QCOMPARE(manager.handleElement(xmlToDom(sasl2Element(
                 u"failure"_s, u"<not-authorized xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"_s))),
             HandleElementResult::Finished);
    QVERIFY(std::holds_alternative<AuthenticationFailure>(takeResult(task)));
    // This check passes the ordinary mechanisms without the FAST ones. It tells whether the
    // password can still be used after the token was refused, here through SCRAM-SHA-1.
    QVERIFY(isSaslMechanismAvailable(config, feature.mechanisms));

    // What the client does next.
    fast.onFastFailed();
    QVERIFY(fast.fastFailed);
    // The retry needs two views of the feature. The FAST manager gets the full one, or it would
    // find no mechanism to request a token for. The SASL 2 manager gets the one without FAST, or
    // it would choose the refused token again.
    auto withoutFast = feature;
    withoutFast.fast.reset();
    Sasl2::Authenticate retry;
    fast.onSasl2Authenticate(retry, feature);
    // The mark of the failure is used up by this call. It has to be set before the retry is
    // prepared, since otherwise the stored token would count and no new one would be requested.
    QVERIFY(!fast.fastFailed);
    QVERIFY(retry.tokenRequest);
    QCOMPARE(retry.tokenRequest->mechanism, u"HT-SHA-256-NONE"_s);
    auto retryTask = manager.authenticate(std::move(retry), config, withoutFast, &logger);
    QVERIFY(!manager.fastMechanismUsed);
    const auto sent = Sasl2::Authenticate::fromDom(socket.last());
    QCOMPARE(sent->mechanism, u"SCRAM-SHA-1"_s);
    QVERIFY(sent->tokenRequest);
    QVERIFY(!sent->fast);

    // The stored token stays until a new one replaces it.
    QCOMPARE(config.credentialData().htToken->secret, u"tampered"_s);
    Sasl2::Success success;
    // The new token has no mechanism name. It is stored under HT-SHA-256-NONE, which the retry
    // requested.
    success.token = FastToken {QDateTime(QDate(2031, 2, 3), QTime(4, 5), Qt::UTC), u"fresh"_s};
    fast.onSasl2Success(success);
    QVERIFY(fast.tokenChanged);
    // The extra parentheses around the expected value are needed, because the preprocessor would
    // split the macro's arguments at the commas inside the braces.
    QCOMPARE(*std::as_const(config).credentialData().htToken,
             (HtToken {*SaslHtMechanism::fromString(u"HT-SHA-256-NONE"), u"fresh"_s,
                       QDateTime(QDate(2031, 2, 3), QTime(4, 5), Qt::UTC)}));
}

void tst_Authentication::fastTokenStored_data()
{
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("result");

    QTest::newRow("requested") << u"HT-SHA3-512-NONE"_s << QString() << u"HT-SHA3-512-NONE"_s;
    // A server may renew a token without being asked. With no request pending, the new secret
    // keeps the mechanism of the token it replaces.
    QTest::newRow("renewal of the stored token")
        << QString() << u"HT-SHA-256-NONE"_s << u"HT-SHA-256-NONE"_s;
    QTest::newRow("requested replaces stored")
        << u"HT-SHA-512-NONE"_s << u"HT-SHA-256-NONE"_s << u"HT-SHA-512-NONE"_s;
    // With neither a request nor a stored token there is no mechanism to file the secret under, so
    // the token is dropped and no change is reported.
    QTest::newRow("neither") << QString() << QString() << QString();
}

void tst_Authentication::fastTokenStored()
{
    QFETCH(QString, requested);
    QFETCH(QString, stored);
    QFETCH(QString, result);

    auto config = configuration();
    if (!stored.isEmpty()) {
        config.credentialData().htToken = htToken(stored, u"old"_s);
    }
    // Taken before the token arrives, so that the last check can tell whether storing it reaches
    // into copies of the configuration.
    const auto before = config;
    FastTokenManager fast(&config);
    if (!requested.isEmpty()) {
        fast.requestedMechanism = SaslHtMechanism::fromString(requested);
    }

    Sasl2::Success success;
    // A success without a token is the normal case. It must leave the stored token and the flag
    // alone, and it must not use up the requested mechanism, which the second call below still
    // needs.
    fast.onSasl2Success(success);
    QVERIFY(!fast.tokenChanged);

    const QDateTime expiry(QDate(2031, 2, 3), QTime(4, 5), Qt::UTC);
    success.token = FastToken {expiry, u"WXZzciBwYmFm"_s};
    fast.onSasl2Success(success);
    QCOMPARE(fast.tokenChanged, !result.isEmpty());
    // The const view picks the reading accessor, so looking at the token does not go through the
    // one that hands out changeable data.
    const auto &token = std::as_const(config).credentialData().htToken;
    if (result.isEmpty()) {
        QVERIFY(!token);
        return;
    }
    QVERIFY(token);
    QCOMPARE(token->mechanism.toString(), result);
    QCOMPARE(token->secret, u"WXZzciBwYmFm"_s);
    QCOMPARE(token->expiry, expiry);
    // Copies made before keep their own credentials.
    QCOMPARE(before.credentialData().htToken.has_value(), !stored.isEmpty());
}

// Runs the tests with a core application and without a display. The class is declared in a source
// file, so the generated meta-object code is included after it, where the class is already
// complete.
QTEST_GUILESS_MAIN(tst_Authentication)
#include "tst_authentication.moc"
