// SPDX-License-Identifier: LGPL-2.1-or-later
// SASL nonzas, mechanism names and their order, and the client mechanisms.

#include "korvibinderror.h"
#include "korviconfiguration.h"
#include "korvierror.h"
#include "korvilogger.h"
#include "korvisasl_p.h"
#include "korvisaslclient_p.h"
#include "korvisasldigestmd5_p.h"
#include "korvisaslscram_p.h"
#include "korvisaslusability_p.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QDomDocument>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Parses a literal from a test row and returns its root element. The local document goes away on
// return, but QDom nodes are reference counted, so the element and its children stay usable.
// Broken XML is a mistake in the test itself, so it aborts the whole run instead of failing one
// row.
QDomElement xmlToDom(const QString &xml)
{
    QDomDocument doc;
    // The second argument turns on namespace processing. Without it the elements would report no
    // namespace URI, and rows such as "auth in another namespace" could not tell a foreign element
    // from a SASL one.
    if (!doc.setContent(xml, true)) {
        qFatal("invalid test XML");
    }
    return doc.documentElement();
}

// Turns a name that the test relies on into a mechanism. An unknown name aborts the run, so
// callers can use the result without checking. Tests about rejected names must therefore call
// fromString() themselves, as unknownMechanismNames() does.
SaslMechanism mechanism(QStringView name)
{
    const auto parsed = SaslMechanism::fromString(name);
    if (!parsed) {
        qFatal("unknown test mechanism");
    }
    return *parsed;
}

// Collects the warnings a mechanism logs.
struct WarningLog
{
    // The lambda captures this, so the log must stay at its address and must still exist whenever
    // the client logs. The tests declare it after the client and keep it until the end of the
    // function. The client is also the context object, so the connection ends with it.
    explicit WarningLog(KorviSaslClient *client)
    {
        QObject::connect(client, &KorviLoggable::logMessage, client,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             // Messages of other types are dropped, so a test can compare the list
                             // with exactly the warnings it expects.
                             if (type == KorviLogger::WarningMessage) {
                                 warnings.append(text);
                             }
                         });
    }
    QList<QString> warnings;
};

// Builds a client that is ready for its first respond() call. Host and service type are fixed,
// which is why the DIGEST-MD5 tests expect the digest-uri "xmpp/example.org". Tests that need a
// fixed client nonce set it on the result before they start the exchange.
std::unique_ptr<KorviSaslClient> createClient(QStringView name, const CredentialData &credentials,
                                              const QString &username = u"alice"_s)
{
    auto client = KorviSaslClient::create(mechanism(name));
    client->setHost(u"example.org"_s);
    client->setServiceType(u"xmpp"_s);
    client->setUsername(username);
    client->setCredentials(credentials);
    return client;
}

// Fills in the password and leaves the other credentials at their defaults, so a mechanism that
// wants a token finds none here.
CredentialData passwordCredentials(const QString &password)
{
    CredentialData data;
    data.password = password;
    return data;
}

// An input of tests/data/sasl, as the fuzzing corpus has it too.
QByteArray saslData(const QString &name)
{
    QFile file(KorviTest::dataPath(u"sasl/"_s + name));
    // A missing file stops the run. If it were read as empty instead, rows that expect a refusal,
    // such as a forged proof, would pass without testing anything.
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("missing test data");
    }
    return file.readAll();
}

} // namespace

// Qt Test runs the private slots in the order of their declaration. Where a slot has a partner
// with the suffix _data, that one runs first and fills a table, and the test slot then runs once
// per row with QFETCH reading the columns. Each run creates its own clients, so rows share no
// exchange state.
class tst_Sasl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Nonzas
    void parseNonzas_data();
    void parseNonzas();
    void parseFailure_data();
    void parseFailure();
    void writeNonzas_data();
    void writeNonzas();
    void errorConditions();
    void authenticationErrorTypes_data();
    void authenticationErrorTypes();
    void errorsAsDetails();

    // Mechanism names and order
    void mechanismNames_data();
    void mechanismNames();
    void unknownMechanismNames_data();
    void unknownMechanismNames();
    void mechanismOrder();
    void hashAlgorithms();
    void mechanismUsability_data();
    void mechanismUsability();

    // Simple client mechanisms
    void createEveryMechanism();
    void singleStepMechanisms_data();
    void singleStepMechanisms();
    void facebookPlatform();
    void htMechanism_data();
    void htMechanism();
    void htServerProof_data();
    void htServerProof();

    // DIGEST-MD5
    void digestParseMessage_data();
    void digestParseMessage();
    void digestSerializeMessage_data();
    void digestSerializeMessage();
    void digestNonce();
    void digestSecret_data();
    void digestSecret();
    void digestKnownAnswer();
    void digestBackslashUser();
    void digestChallenges_data();
    void digestChallenges();
    void digestRspauth();

    // SCRAM
    void scramClientFirst();
    void scramKnownAnswers_data();
    void scramKnownAnswers();
    void scramRefusedServerFirst_data();
    void scramRefusedServerFirst();
    void scramServerFinal_data();
    void scramServerFinal();
};

void tst_Sasl::parseNonzas_data()
{
    QTest::addColumn<QString>("xml");
    // The kind names the one reader that must accept the element; "none" means that all five must
    // refuse it. The value column holds the payload after Base64 decoding.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("mechanism");
    QTest::addColumn<QByteArray>("value");

    const auto sasl = u"urn:ietf:params:xml:ns:xmpp-sasl"_s;
    QTest::newRow("auth without text") << u"<auth xmlns='%1' mechanism='PLAIN'/>"_s.arg(sasl)
                                       << u"auth"_s << u"PLAIN"_s << QByteArray();
    QTest::newRow("auth with initial response")
        << u"<auth xmlns='%1' mechanism='SCRAM-SHA-1'>biwsbj1hbGljZQ==</auth>"_s.arg(sasl)
        << u"auth"_s << u"SCRAM-SHA-1"_s << QByteArray("n,,n=alice");
    // In SASL over XMPP a lone "=" stands for a response that is present but empty. The row
    // expects it to read as an empty value and not to be handed to the Base64 decoder as data.
    // QByteArray compares null and empty as equal, so the test does not tell this case from an
    // element without text.
    QTest::newRow("auth with '=' as empty response")
        << u"<auth xmlns='%1' mechanism='ANONYMOUS'>=</auth>"_s.arg(sasl) << u"auth"_s
        << u"ANONYMOUS"_s << QByteArray();
    // A missing attribute does not make the element invalid: it is still read as auth, with an
    // empty mechanism name. Refusing the name is left to whoever looks it up.
    QTest::newRow("auth without mechanism")
        << u"<auth xmlns='%1'/>"_s.arg(sasl) << u"auth"_s << QString() << QByteArray();
    QTest::newRow("auth in another namespace")
        << u"<auth xmlns='jabber:client' mechanism='PLAIN'/>"_s << u"none"_s << QString()
        << QByteArray();
    QTest::newRow("challenge") << u"<challenge xmlns='%1'>cj1hYmM=</challenge>"_s.arg(sasl)
                               << u"challenge"_s << QString() << QByteArray("r=abc");
    QTest::newRow("empty challenge")
        << u"<challenge xmlns='%1'/>"_s.arg(sasl) << u"challenge"_s << QString() << QByteArray();
    // The length is given because the data contains NUL bytes: 1 + 5 + 1 + 6 = 13 for NUL,
    // "alice", NUL, "secret". Without it QByteArray would stop at the first NUL and hold nothing.
    QTest::newRow("response") << u"<response xmlns='%1'>AGFsaWNlAHNlY3JldA==</response>"_s.arg(sasl)
                              << u"response"_s << QString() << QByteArray("\0alice\0secret", 13);
    // The element carries Base64 data, but the value column stays empty because the test only
    // checks that a success is recognised, not what it holds.
    QTest::newRow("success with data") << u"<success xmlns='%1'>dj1hYmM=</success>"_s.arg(sasl)
                                       << u"success"_s << QString() << QByteArray();
    // SASL 2 uses the same element name in another namespace, so matching by name alone would take
    // this for a success of the older protocol.
    QTest::newRow("success of SASL 2")
        << u"<success xmlns='urn:xmpp:sasl:2'/>"_s << u"none"_s << QString() << QByteArray();
    QTest::newRow("failure") << u"<failure xmlns='%1'><not-authorized/></failure>"_s.arg(sasl)
                             << u"failure"_s << QString() << QByteArray();
    QTest::newRow("unrelated element") << u"<features xmlns='http://etherx.jabber.org/streams'/>"_s
                                       << u"none"_s << QString() << QByteArray();
}

void tst_Sasl::parseNonzas()
{
    QFETCH(QString, xml);
    QFETCH(QString, kind);
    QFETCH(QString, mechanism);
    QFETCH(QByteArray, value);

    // The same element goes through all five readers, so a row checks the four refusals as well as
    // the one acceptance. A reader that looked only at the namespace would fail here.
    const auto el = xmlToDom(xml);
    const auto auth = Sasl::Auth::fromDom(el);
    const auto challenge = Sasl::Challenge::fromDom(el);
    const auto response = Sasl::Response::fromDom(el);
    const auto success = Sasl::Success::fromDom(el);
    const auto failure = Sasl::Failure::fromDom(el);

    // Exactly the reader of the element's own kind takes it.
    QCOMPARE(auth.has_value(), kind == u"auth");
    QCOMPARE(challenge.has_value(), kind == u"challenge");
    QCOMPARE(response.has_value(), kind == u"response");
    QCOMPARE(success.has_value(), kind == u"success");
    QCOMPARE(failure.has_value(), kind == u"failure");

    if (auth) {
        QCOMPARE(auth->mechanism, mechanism);
        QCOMPARE(auth->value, value);
    }
    if (challenge) {
        QCOMPARE(challenge->value, value);
    }
    if (response) {
        QCOMPARE(response->value, value);
    }
}

void tst_Sasl::parseFailure_data()
{
    QTest::addColumn<QString>("content");
    // The condition is stored as the number of the enumerator, with -1 for a failure that was read
    // but has no condition. The number goes through int so that the column needs no registered
    // metatype.
    QTest::addColumn<int>("condition");
    QTest::addColumn<QString>("text");

    using C = Sasl::ErrorCondition;
    QTest::newRow("condition and text")
        << u"<not-authorized/><text xml:lang='en'>Wrong password</text>"_s << int(C::NotAuthorized)
        << u"Wrong password"_s;
    QTest::newRow("account-disabled")
        << u"<account-disabled/>"_s << int(C::AccountDisabled) << QString();
    // Another element name for the same condition. Writing goes only one way: errorConditions()
    // expects NotAuthorized to be written as not-authorized.
    QTest::newRow("bad-auth is not-authorized")
        << u"<bad-auth/>"_s << int(C::NotAuthorized) << QString();
    // A condition that follows the text is not picked up, although "aborted" is a known name. The
    // text is still kept, so the user can be shown the server's words.
    QTest::newRow("text first: no condition")
        << u"<text>Go away</text><aborted/>"_s << -1 << u"Go away"_s;
    // An unknown name must not make the whole element unreadable. The failure is still reported,
    // just without a condition, and authenticationErrorType() has an answer for that case too.
    QTest::newRow("unknown condition") << u"<no-such-condition/>"_s << -1 << QString();
    // The namespace of the child does not matter here, unlike that of the failure element itself.
    QTest::newRow("condition in another namespace")
        << u"<temporary-auth-failure xmlns='urn:example'/>"_s << int(C::TemporaryAuthFailure)
        << QString();
    QTest::newRow("empty") << QString() << -1 << QString();
}

void tst_Sasl::parseFailure()
{
    QFETCH(QString, content);
    QFETCH(int, condition);
    QFETCH(QString, text);

    const auto failure = Sasl::Failure::fromDom(
        xmlToDom(u"<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>%1</failure>"_s.arg(content)));
    QVERIFY(failure);
    // Negative means that the optional must be empty. Casting -1 to the enumeration and comparing
    // would test something else, because an empty optional equals no enumerator.
    if (condition < 0) {
        QVERIFY(!failure->condition);
    } else {
        QCOMPARE(failure->condition, Sasl::ErrorCondition(condition));
    }
    QCOMPARE(failure->text, text);
}

void tst_Sasl::writeNonzas_data()
{
    // The nonzas are serialised while the table is built, so the columns hold plain bytes and rows
    // of different types fit in one table. The comparison is byte for byte, which also fixes the
    // order of the attributes and the self-closing form of empty elements.
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QByteArray>("expected");

    // An empty value is written as an element without text, not as "=". Reading the result back
    // gives an empty value again.
    QTest::newRow("auth without response")
        << serializeXml(Sasl::Auth {u"PLAIN"_s, {}})
        << QByteArray("<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\"/>");
    // The mechanism attribute is written even when it is empty, so the reader and the writer agree
    // on an auth without a mechanism.
    QTest::newRow("auth with empty mechanism")
        << serializeXml(Sasl::Auth {})
        << QByteArray("<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"\"/>");
    QTest::newRow("auth with response")
        << serializeXml(Sasl::Auth {u"SCRAM-SHA-1"_s, "n,,n=alice"})
        << QByteArray("<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" "
                      "mechanism=\"SCRAM-SHA-1\">biwsbj1hbGljZQ==</auth>");
    QTest::newRow("response") << serializeXml(Sasl::Response {"r=abc"})
                              << QByteArray("<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">"
                                            "cj1hYmM=</response>");
    QTest::newRow("empty response")
        << serializeXml(Sasl::Response {})
        << QByteArray("<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>");
    QTest::newRow("challenge") << serializeXml(Sasl::Challenge {"abc"})
                               << QByteArray(
                                      "<challenge xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">"
                                      "YWJj</challenge>");
    QTest::newRow("success") << serializeXml(Sasl::Success {})
                             << QByteArray("<success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>");
    // The text goes through XML escaping, here "<" to "&lt;" and ">" to "&gt;", and is labelled as
    // English whatever it says. The condition comes before the text, the order that the reader
    // needs to find it.
    QTest::newRow("failure with text")
        << serializeXml(Sasl::Failure {Sasl::ErrorCondition::MalformedRequest, u"Bad <data>"_s})
        << QByteArray("<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><malformed-request/>"
                      "<text xml:lang=\"en\">Bad &lt;data&gt;</text></failure>");
    QTest::newRow("failure without text")
        << serializeXml(Sasl::Failure {Sasl::ErrorCondition::MalformedRequest, {}})
        << QByteArray("<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">"
                      "<malformed-request/></failure>");
    // A default failure has neither condition nor text, and both child elements are left out.
    QTest::newRow("failure without condition")
        << serializeXml(Sasl::Failure {})
        << QByteArray("<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>");
}

void tst_Sasl::writeNonzas()
{
    QFETCH(QByteArray, written);
    QFETCH(QByteArray, expected);
    QCOMPARE(written, expected);
}

void tst_Sasl::errorConditions()
{
    // Every condition is written and read back under its own element name.
    const QList<QString> names = {
        u"aborted"_s,
        u"account-disabled"_s,
        u"credentials-expired"_s,
        u"encryption-required"_s,
        u"incorrect-encoding"_s,
        u"invalid-authzid"_s,
        u"invalid-mechanism"_s,
        u"malformed-request"_s,
        u"mechanism-too-weak"_s,
        u"not-authorized"_s,
        u"temporary-auth-failure"_s,
    };
    // The index doubles as the enumerator's number, so the list must keep the order of the
    // enumeration. The eleven names cover 0 to 10. A condition added to the enumeration needs its
    // name at the same place here, and the first invalid number below has to move.
    for (int i = 0; i < names.size(); ++i) {
        const auto condition = Sasl::ErrorCondition(i);
        QCOMPARE(Sasl::errorConditionToString(condition), names[i]);
        QCOMPARE(Sasl::errorConditionFromString(names[i]), condition);

        const auto written = serializeXml(Sasl::Failure {condition, {}});
        // The full round trip through XML also shows that the writer and the reader of Failure use
        // the same table as the two conversion functions.
        const auto read = Sasl::Failure::fromDom(xmlToDom(QString::fromUtf8(written)));
        QVERIFY(read);
        QCOMPARE(read->condition, condition);
    }
    // Names are compared with their case. An unknown name is an ordinary result from the network
    // and gives an empty optional, whereas an enumerator outside the range is a programming error
    // and throws.
    QVERIFY(!Sasl::errorConditionFromString(u"Not-Authorized"));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range,
                             Sasl::errorConditionToString(Sasl::ErrorCondition(11)));
}

// Maps what the server reports to the coarser error that the application sees. Conditions about a
// faulty exchange become ProcessingError, those about the account or the connection that a user
// can act on keep a type of their own, and the rest ends up as NotAuthorized.
void tst_Sasl::authenticationErrorTypes_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<int>("type");

    using T = Korvi::AuthenticationError;
    QTest::newRow("aborted") << u"aborted"_s << int(T::NotAuthorized);
    QTest::newRow("account-disabled") << u"account-disabled"_s << int(T::AccountDisabled);
    QTest::newRow("credentials-expired") << u"credentials-expired"_s << int(T::CredentialsExpired);
    QTest::newRow("encryption-required") << u"encryption-required"_s << int(T::EncryptionRequired);
    QTest::newRow("incorrect-encoding") << u"incorrect-encoding"_s << int(T::ProcessingError);
    QTest::newRow("invalid-authzid") << u"invalid-authzid"_s << int(T::ProcessingError);
    QTest::newRow("invalid-mechanism") << u"invalid-mechanism"_s << int(T::ProcessingError);
    QTest::newRow("malformed-request") << u"malformed-request"_s << int(T::ProcessingError);
    QTest::newRow("mechanism-too-weak") << u"mechanism-too-weak"_s << int(T::ProcessingError);
    QTest::newRow("not-authorized") << u"not-authorized"_s << int(T::NotAuthorized);
    QTest::newRow("temporary-auth-failure") << u"temporary-auth-failure"_s << int(T::NotAuthorized);
    // The null string is no known condition, so the lookup gives an empty optional, which is
    // passed on as it is. This is the path of a failure with a missing or unknown condition.
    QTest::newRow("no condition") << QString() << int(T::NotAuthorized);
}

void tst_Sasl::authenticationErrorTypes()
{
    QFETCH(QString, condition);
    QFETCH(int, type);
    QCOMPARE(int(Sasl::authenticationErrorType(Sasl::errorConditionFromString(condition))), type);
}

void tst_Sasl::errorsAsDetails()
{
    // The server's failure travels whole inside the error the client reports.
    const auto failure = Sasl::Failure::fromDom(
        xmlToDom(u"<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><account-disabled/>"
                 "<text>Banned</text></failure>"_s));
    QVERIFY(failure);
    const KorviError error {
        u"Authentication failed: Banned"_s,
        Korvi::AuthenticationError {Sasl::authenticationErrorType(failure->condition),
                                    failure->text, *failure},
    };
    // value() asks for one type and gives an empty result for another, as the check with BindError
    // further down shows. Callers can therefore try the types one after the other.
    const auto detail = error.value<Korvi::AuthenticationError>();
    QVERIFY(detail);
    QCOMPARE(detail->type, Korvi::AuthenticationError::AccountDisabled);
    QCOMPARE(detail->text, u"Banned"_s);
    // The pointer form of any_cast returns null when another type is stored, while the reference
    // form would throw. The type must match exactly: the details hold a Failure by value, so a
    // copy of the server's answer outlives the one parsed above.
    const auto *details = std::any_cast<Sasl::Failure>(&detail->details);
    QVERIFY(details);
    QCOMPARE(details->condition, Sasl::ErrorCondition::AccountDisabled);
    QVERIFY(!error.value<Korvi::BindError>());

    const KorviError bindError {
        u"Resource binding failed: Conflict"_s,
        Korvi::BindError {KorviStanza::Error(KorviStanza::Error::Cancel,
                                             KorviStanza::Error::Conflict, u"Conflict"_s)},
    };
    QCOMPARE(bindError.value<Korvi::BindError>()->stanzaError.text(), u"Conflict"_s);
}

void tst_Sasl::mechanismNames_data()
{
    QTest::addColumn<QString>("name");
    // The index tells the kind of mechanism, not the exact one: the four SCRAM names share 6 and
    // the HT names share 7. What differs within a kind is the hash or the channel binding, so only
    // toString() shows that the right one was read.
    QTest::addColumn<int>("index");

    QTest::newRow("ANONYMOUS") << u"ANONYMOUS"_s << 0;
    QTest::newRow("X-OAUTH2") << u"X-OAUTH2"_s << 1;
    QTest::newRow("X-MESSENGER-OAUTH2") << u"X-MESSENGER-OAUTH2"_s << 2;
    QTest::newRow("X-FACEBOOK-PLATFORM") << u"X-FACEBOOK-PLATFORM"_s << 3;
    QTest::newRow("PLAIN") << u"PLAIN"_s << 4;
    QTest::newRow("DIGEST-MD5") << u"DIGEST-MD5"_s << 5;
    QTest::newRow("SCRAM-SHA-1") << u"SCRAM-SHA-1"_s << 6;
    QTest::newRow("SCRAM-SHA-256") << u"SCRAM-SHA-256"_s << 6;
    QTest::newRow("SCRAM-SHA-512") << u"SCRAM-SHA-512"_s << 6;
    QTest::newRow("SCRAM-SHA3-512") << u"SCRAM-SHA3-512"_s << 6;
    QTest::newRow("HT-SHA-256-NONE") << u"HT-SHA-256-NONE"_s << 7;
    QTest::newRow("HT-SHA-384-ENDP") << u"HT-SHA-384-ENDP"_s << 7;
    QTest::newRow("HT-SHA3-224-UNIQ") << u"HT-SHA3-224-UNIQ"_s << 7;
    QTest::newRow("HT-BLAKE2S-256-NONE") << u"HT-BLAKE2S-256-NONE"_s << 7;
    QTest::newRow("HT-BLAKE2B-512-EXPR") << u"HT-BLAKE2B-512-EXPR"_s << 7;
}

void tst_Sasl::mechanismNames()
{
    QFETCH(QString, name);
    QFETCH(int, index);

    const auto parsed = SaslMechanism::fromString(name);
    QVERIFY(parsed);
    QCOMPARE(int(parsed->index()), index);
    QCOMPARE(parsed->toString(), name);
    // HT names have a parser of their own, which the token code uses directly. Both parsers must
    // give the same value, so that a stored token can be compared with an offered mechanism.
    if (index == 7) {
        const auto ht = SaslHtMechanism::fromString(name);
        QVERIFY(ht);
        QCOMPARE(ht->toString(), name);
        QVERIFY(*parsed == SaslMechanism(*ht));
    }
}

void tst_Sasl::unknownMechanismNames_data()
{
    // Names are matched whole and with their case. A prefix, a trailing space or one more part is
    // enough to make a name unknown; "SCRAM-SHA-1-PLUS", for instance, must not be taken for
    // "SCRAM-SHA-1", because it asks for channel binding.
    QTest::addColumn<QString>("name");

    QTest::newRow("empty") << QString();
    QTest::newRow("lower case") << u"scram-sha-1"_s;
    QTest::newRow("SCRAM hash not offered") << u"SCRAM-SHA-224"_s;
    QTest::newRow("SCRAM with channel binding") << u"SCRAM-SHA-1-PLUS"_s;
    QTest::newRow("SCRAM prefix only") << u"SCRAM-"_s;
    QTest::newRow("HT without channel binding") << u"HT-SHA-256"_s;
    QTest::newRow("HT with lower-case binding") << u"HT-SHA-256-none"_s;
    QTest::newRow("HT with unknown hash") << u"HT-MD5-NONE"_s;
    QTest::newRow("HT without separator") << u"HT-SHA-256NONE"_s;
    QTest::newRow("HT with trailing text") << u"HT-SHA-256-NONE-X"_s;
    QTest::newRow("CRAM-MD5") << u"CRAM-MD5"_s;
    QTest::newRow("PLAIN with space") << u"PLAIN "_s;
}

void tst_Sasl::unknownMechanismNames()
{
    QFETCH(QString, name);
    QVERIFY(!SaslMechanism::fromString(name));
    // The HT parser has to refuse these too. That matters most for the rows starting with "HT-",
    // where the general parser's refusal alone would not show which of the two is strict.
    QVERIFY(!SaslHtMechanism::fromString(name));
}

void tst_Sasl::mechanismOrder()
{
    // Ascending preference. ANONYMOUS ranks below every mechanism that proves an identity.
    const QList<QString> ascending = {
        u"ANONYMOUS"_s,
        u"X-OAUTH2"_s,
        u"X-MESSENGER-OAUTH2"_s,
        u"X-FACEBOOK-PLATFORM"_s,
        u"PLAIN"_s,
        u"DIGEST-MD5"_s,
        u"SCRAM-SHA-1"_s,
        u"SCRAM-SHA-256"_s,
        u"SCRAM-SHA-512"_s,
        u"SCRAM-SHA3-512"_s,
        u"HT-SHA-256-ENDP"_s,
        u"HT-SHA-256-UNIQ"_s,
        u"HT-SHA-256-EXPR"_s,
        u"HT-SHA-256-NONE"_s,
        u"HT-SHA-384-NONE"_s,
        u"HT-SHA-512-NONE"_s,
        u"HT-SHA3-224-NONE"_s,
        u"HT-SHA3-256-NONE"_s,
        u"HT-SHA3-384-NONE"_s,
        u"HT-SHA3-512-NONE"_s,
        u"HT-BLAKE2S-256-NONE"_s,
        u"HT-BLAKE2B-256-NONE"_s,
        u"HT-BLAKE2B-512-NONE"_s,
    };
    for (qsizetype i = 0; i < ascending.size(); ++i) {
        // Parsed twice on purpose: equality and the three-way comparison are checked between two
        // separate values, not between an object and itself.
        const auto a = mechanism(ascending[i]);
        QVERIFY(a == mechanism(ascending[i]));
        QVERIFY((a <=> mechanism(ascending[i])) == 0);
        // Compares each name with all later ones and not just with its neighbour, because a
        // hand-written order need not be transitive. With 23 names that makes 253 pairs.
        for (qsizetype j = i + 1; j < ascending.size(); ++j) {
            const auto b = mechanism(ascending[j]);
            // Checked by hand so that the failure message can name the two mechanisms; QVERIFY
            // would only print the expression.
            if (!(a < b) || a == b) {
                QFAIL(qPrintable(ascending[i] + u" should rank below "_s + ascending[j]));
            }
        }
    }

    // The practical use of the order: the client can take the maximum of what the server offers.
    // SCRAM-SHA-1 wins here, although it is neither first nor last in the list.
    QList<SaslMechanism> offered = {mechanism(u"PLAIN"), mechanism(u"SCRAM-SHA-1"),
                                    mechanism(u"DIGEST-MD5"), mechanism(u"ANONYMOUS")};
    QCOMPARE(std::ranges::max(offered).toString(), u"SCRAM-SHA-1"_s);
}

void tst_Sasl::hashAlgorithms()
{
    using Scram = SaslScramMechanism::Algorithm;
    using Ht = SaslHtMechanism::HashAlgorithm;

    QCOMPARE(hashAlgorithm(Scram::Sha1), QCryptographicHash::Sha1);
    QCOMPARE(hashAlgorithm(Scram::Sha256), QCryptographicHash::Sha256);
    QCOMPARE(hashAlgorithm(Scram::Sha512), QCryptographicHash::Sha512);
    QCOMPARE(hashAlgorithm(Scram::Sha3_512), QCryptographicHash::Sha3_512);
    QCOMPARE(hashAlgorithm(Ht::Sha384), QCryptographicHash::Sha384);
    QCOMPARE(hashAlgorithm(Ht::Sha3_224), QCryptographicHash::Sha3_224);
    QCOMPARE(hashAlgorithm(Ht::Blake2s256), QCryptographicHash::Blake2s_256);
    QCOMPARE(hashAlgorithm(Ht::Blake2b512), QCryptographicHash::Blake2b_512);

    QCOMPARE(scramMechanismName(Scram::Sha3_512), u"SCRAM-SHA3-512"_s);
    QCOMPARE(scramAlgorithmFromName(u"SCRAM-SHA-256"), Scram::Sha256);
    // The prefix belongs to the name, so the bare hash name is not accepted as a SCRAM mechanism.
    QVERIFY(!scramAlgorithmFromName(u"SHA-256"));

    // Each number here is the first one past the last enumerator: four SCRAM hashes take 0 to 3,
    // ten HT hashes 0 to 9 and four channel bindings 0 to 3. Adding an enumerator makes the number
    // valid, so these lines have to change with it.
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, hashAlgorithm(Scram(4)));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, hashAlgorithm(Ht(10)));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, scramMechanismName(Scram(4)));
    // The extra parentheses keep the macro from splitting the argument at the comma inside the
    // braces, since the preprocessor does not treat braces as grouping.
    QVERIFY_THROWS_EXCEPTION(
        std::out_of_range,
        (SaslHtMechanism {Ht::Sha256, SaslHtMechanism::ChannelBinding(4)}.toString()));
}

void tst_Sasl::mechanismUsability_data()
{
    QTest::addColumn<QString>("mechanism");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("usable");

    // Settings: "" nothing, "user" a user only, "password", "google", "windows", "facebook",
    // "facebook-token" (without app id), "token <name>" a stored FAST token of that mechanism,
    // "ask-anonymous" a password and saslAuthMechanism ANONYMOUS.
    QTest::newRow("PLAIN with password") << u"PLAIN"_s << u"password"_s << true;
    QTest::newRow("PLAIN without password") << u"PLAIN"_s << u"user"_s << false;
    QTest::newRow("DIGEST-MD5 with password") << u"DIGEST-MD5"_s << u"password"_s << true;
    QTest::newRow("SCRAM-SHA3-512 with password") << u"SCRAM-SHA3-512"_s << u"password"_s << true;
    // A token for one service is no password, so a mechanism based on a password stays unusable
    // even though some credential is present.
    QTest::newRow("SCRAM-SHA-1 with Google token") << u"SCRAM-SHA-1"_s << u"google"_s << false;
    QTest::newRow("X-OAUTH2 with Google token") << u"X-OAUTH2"_s << u"google"_s << true;
    QTest::newRow("X-OAUTH2 with password") << u"X-OAUTH2"_s << u"password"_s << false;
    QTest::newRow("X-MESSENGER-OAUTH2 with token")
        << u"X-MESSENGER-OAUTH2"_s << u"windows"_s << true;
    QTest::newRow("X-FACEBOOK-PLATFORM with token and app id")
        << u"X-FACEBOOK-PLATFORM"_s << u"facebook"_s << true;
    QTest::newRow("X-FACEBOOK-PLATFORM without app id")
        << u"X-FACEBOOK-PLATFORM"_s << u"facebook-token"_s << false;
    QTest::newRow("HT with matching token")
        << u"HT-SHA-256-NONE"_s << u"token HT-SHA-256-NONE"_s << true;
    // The stored token is bound to one mechanism. Its hash has to match exactly, and a token for a
    // stronger hash is no substitute.
    QTest::newRow("HT with token of another hash")
        << u"HT-SHA-256-NONE"_s << u"token HT-SHA-512-NONE"_s << false;
    // Even a token of exactly this mechanism does not help: the variants with channel binding
    // count as not usable by this client, though their names are parsed and ranked.
    QTest::newRow("HT with channel binding")
        << u"HT-SHA-256-ENDP"_s << u"token HT-SHA-256-ENDP"_s << false;
    QTest::newRow("HT without token") << u"HT-SHA-256-NONE"_s << u"password"_s << false;
    // ANONYMOUS is a fallback for a configuration without any identity. As soon as a user, a
    // password or a token is set it is refused, so a failed or missing login mechanism cannot
    // silently turn into an anonymous session. The one exception is the last row, where it is
    // named explicitly.
    QTest::newRow("ANONYMOUS with nothing configured") << u"ANONYMOUS"_s << QString() << true;
    QTest::newRow("ANONYMOUS with a user") << u"ANONYMOUS"_s << u"user"_s << false;
    QTest::newRow("ANONYMOUS with password") << u"ANONYMOUS"_s << u"password"_s << false;
    QTest::newRow("ANONYMOUS with Google token") << u"ANONYMOUS"_s << u"google"_s << false;
    QTest::newRow("ANONYMOUS with FAST token")
        << u"ANONYMOUS"_s << u"token HT-SHA-256-NONE"_s << false;
    QTest::newRow("ANONYMOUS asked for") << u"ANONYMOUS"_s << u"ask-anonymous"_s << true;
}

void tst_Sasl::mechanismUsability()
{
    QFETCH(QString, mechanism);
    QFETCH(QString, setting);
    QFETCH(bool, usable);

    // Starts from a default configuration with only the domain set, which is also what the empty
    // setting tests. The password row sets no user, so usability depends on the credential there
    // and not on the user name.
    KorviConfiguration config;
    config.setDomain(u"example.org"_s);
    if (setting == u"user") {
        config.setUser(u"alice"_s);
    } else if (setting == u"password") {
        config.setPassword(u"secret"_s);
    } else if (setting == u"google") {
        config.setGoogleAccessToken(u"token"_s);
    } else if (setting == u"windows") {
        config.setWindowsLiveAccessToken(u"dG9rZW4="_s);
    } else if (setting == u"facebook") {
        config.setFacebookAccessToken(u"token"_s);
        config.setFacebookAppId(u"app"_s);
    } else if (setting == u"facebook-token") {
        config.setFacebookAccessToken(u"token"_s);
    } else if (setting.startsWith(u"token ")) {
        // Skips the six characters of "token ", which leaves the mechanism name: "token
        // HT-SHA-256-NONE" gives "HT-SHA-256-NONE".
        const auto ht = SaslHtMechanism::fromString(setting.mid(6));
        QVERIFY(ht);
        config.credentialData().htToken = HtToken {*ht, u"secret"_s, {}};
    } else if (setting == u"ask-anonymous") {
        config.setUser(u"alice"_s);
        config.setPassword(u"secret"_s);
        config.setSaslAuthMechanism(u"ANONYMOUS"_s);
    }

    // The leading :: is needed because the local string called mechanism hides the helper function
    // of that name.
    QCOMPARE(isSaslMechanismUsable(::mechanism(mechanism), config), usable);
}

void tst_Sasl::createEveryMechanism()
{
    const QList<QString> names = {
        u"ANONYMOUS"_s,     u"X-OAUTH2"_s,       u"X-MESSENGER-OAUTH2"_s, u"X-FACEBOOK-PLATFORM"_s,
        u"PLAIN"_s,         u"DIGEST-MD5"_s,     u"SCRAM-SHA-1"_s,        u"SCRAM-SHA-256"_s,
        u"SCRAM-SHA-512"_s, u"SCRAM-SHA3-512"_s, u"HT-SHA-256-NONE"_s,    u"HT-BLAKE2B-512-ENDP"_s,
    };
    QObject parent;
    for (const auto &name : names) {
        // The client has two owners here, the smart pointer and the parent. It is deleted at the
        // end of each turn, and a QObject removes itself from its parent when destroyed, so the
        // parent finds nothing left to delete. The parent must therefore be declared outside the
        // loop, so that it goes last.
        auto client = KorviSaslClient::create(mechanism(name), &parent);
        QVERIFY(client);
        QCOMPARE(client->mechanism().toString(), name);
        QCOMPARE(client->parent(), &parent);
        // Only these mechanisms prove the server; none has done so before the exchange.
        const bool proves
            = name == u"DIGEST-MD5" || name.startsWith(u"SCRAM-") || name.startsWith(u"HT-");
        QCOMPARE(client->hasServerProof(), proves);
        QVERIFY(!client->isServerVerified());
    }
}

void tst_Sasl::singleStepMechanisms_data()
{
    QTest::addColumn<QString>("mechanism");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("initialResponse");
    QTest::addColumn<QString>("warning");

    // The message is an empty authorization identity, NUL, the user name, NUL and the password in
    // UTF-8. That makes 1 + 5 + 1 + 7 = 14 bytes, because the accented letter takes two.
    QTest::newRow("PLAIN") << u"PLAIN"_s << u"alice"_s << u"s3cr\u00e9t"_s << QString()
                           << QByteArray("\0alice\0s3cr\xc3\xa9t", 14)
                           << u"KorviSaslClientPlain : Invalid step"_s;
    // An empty password still produces a message that ends in the second NUL: 1 + 5 + 1 = 7 bytes.
    // Whether such a password is worth trying is decided by isSaslMechanismUsable(), not by the
    // client.
    QTest::newRow("PLAIN with empty password")
        << u"PLAIN"_s << u"alice"_s << QString() << QString() << QByteArray("\0alice\0", 7)
        << u"KorviSaslClientPlain : Invalid step"_s;
    QTest::newRow("X-OAUTH2 uses the token, not the password")
        << u"X-OAUTH2"_s << u"alice"_s << u"password"_s << u"ya29.token"_s
        << QByteArray("\0alice\0ya29.token", 17) << u"KorviSaslClientGoogle : Invalid step"_s;
    // The empty literal is an empty initial response. The test checks first that the optional
    // holds a value, since a refusal would also carry no bytes.
    QTest::newRow("ANONYMOUS") << u"ANONYMOUS"_s << QString() << QString() << QString()
                               << QByteArray("") << u"KorviSaslClientAnonymous : Invalid step"_s;
    QTest::newRow("X-MESSENGER-OAUTH2")
        << u"X-MESSENGER-OAUTH2"_s << u"alice"_s << QString() << u"dG9rZW4="_s
        << QByteArray("token") << u"KorviSaslClientWindowsLive : Invalid step"_s;
    // QByteArray::fromBase64() skips characters outside its alphabet by default and does not
    // insist on padding, so the "*" disappears and the rest decodes to the same "token" as in the
    // row above.
    QTest::newRow("X-MESSENGER-OAUTH2 with invalid Base64")
        << u"X-MESSENGER-OAUTH2"_s << u"alice"_s << QString() << u"dG9r*ZW4"_s
        << QByteArray("token") << u"KorviSaslClientWindowsLive : Invalid step"_s;
}

void tst_Sasl::singleStepMechanisms()
{
    QFETCH(QString, mechanism);
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(QString, token);
    QFETCH(QByteArray, initialResponse);
    QFETCH(QString, warning);

    CredentialData credentials;
    credentials.password = password;
    // The one token goes into both fields, as each mechanism reads only its own. For PLAIN it
    // stays empty. The password is set beside it, so the X-OAUTH2 row would show a mechanism that
    // picked the wrong one.
    credentials.googleAccessToken = token;
    credentials.windowsLiveAccessToken = token;
    auto client = createClient(mechanism, credentials, username);
    WarningLog log(client.get());

    const auto first = client->respond({});
    QVERIFY(first);
    // An empty initial response is a present value, not a failure.
    QCOMPARE(*first, initialResponse);
    QVERIFY(log.warnings.isEmpty());

    // After the single message the exchange is over. Further input gives an empty optional and
    // exactly one warning, which names the class that logged it.
    QVERIFY(!client->respond(QByteArray("more")));
    QCOMPARE(log.warnings, QList<QString> {warning});
}

void tst_Sasl::facebookPlatform()
{
    CredentialData credentials;
    credentials.facebookAccessToken = u"fb-token"_s;
    credentials.facebookAppId = u"12345"_s;
    auto client = createClient(u"X-FACEBOOK-PLATFORM", credentials);
    WarningLog log(client.get());

    // The client has nothing to say before the challenge, so the first step gives an empty
    // response. Comparing the optional with a byte array also fails if it holds no value.
    QCOMPARE(client->respond({}), QByteArray(""));

    // A challenge without nonce is refused and leaves the exchange where it was.
    QVERIFY(!client->respond("version=1&method=auth.xmpp_login"));
    QCOMPARE(
        log.warnings,
        QList<QString> {u"KorviSaslClientFacebook : Invalid challenge, nonce or method missing"_s});

    // Items in any order, unknown items ignored; the answer has a fixed order.
    QCOMPARE(client->respond("nonce=AB12&version=1&method=auth.xmpp_login"),
             QByteArray("access_token=fb-token&api_key=12345&call_id=&method=auth.xmpp_login"
                        "&nonce=AB12&v=1.0"));

    // The warning count goes from one to two, so the accepted challenge in between logged nothing.
    // Only a successful answer moves the exchange forward.
    QVERIFY(!client->respond("nonce=AB12&method=auth.xmpp_login"));
    QCOMPARE(log.warnings.size(), 2);
    QCOMPARE(log.warnings.last(), u"KorviSaslClientFacebook : Invalid step"_s);
}

void tst_Sasl::htMechanism_data()
{
    QTest::addColumn<QString>("mechanism");
    QTest::addColumn<QString>("tokenMechanism");
    QTest::addColumn<QByteArray>("challenge");
    // An empty column means that the client must refuse. Otherwise it holds the raw HMAC, 32 bytes
    // for SHA-256 and 28 for SHA3-224.
    QTest::addColumn<QByteArray>("hmac");

    // HMAC over "Initiator" with the key "secret-token", computed with openssl dgst.
    QTest::newRow("HT-SHA-256-NONE")
        << u"HT-SHA-256-NONE"_s << u"HT-SHA-256-NONE"_s << QByteArray()
        << QByteArray::fromBase64("P23pK0XN3FDGAa0WZFj3tYdFZeOZ8wBrGvsD8LsD/4g=");
    QTest::newRow("HT-SHA3-224-NONE")
        << u"HT-SHA3-224-NONE"_s << u"HT-SHA3-224-NONE"_s << QByteArray()
        << QByteArray::fromBase64("wknPPv52WhgYmsTu+26FZKpy2TlbwNxJeNLycg==");
    // The token has to match the client's mechanism in both parts, hash and channel binding. This
    // row differs in the binding only, the next one in the hash only.
    QTest::newRow("token with channel binding")
        << u"HT-SHA-256-NONE"_s << u"HT-SHA-256-ENDP"_s << QByteArray() << QByteArray();
    QTest::newRow("token of another hash")
        << u"HT-SHA-256-NONE"_s << u"HT-SHA-512-NONE"_s << QByteArray() << QByteArray();
    QTest::newRow("no token") << u"HT-SHA-256-NONE"_s << QString() << QByteArray() << QByteArray();
    // The client speaks first in these mechanisms, so its first call must come with empty input.
    // Data at that point means that the exchange is out of step.
    QTest::newRow("non-empty challenge")
        << u"HT-SHA-256-NONE"_s << u"HT-SHA-256-NONE"_s << QByteArray("x") << QByteArray();
}

void tst_Sasl::htMechanism()
{
    QFETCH(QString, mechanism);
    QFETCH(QString, tokenMechanism);
    QFETCH(QByteArray, challenge);
    QFETCH(QByteArray, hmac);

    CredentialData credentials;
    if (!tokenMechanism.isEmpty()) {
        // The optional is dereferenced without a check because the rows hold only valid names. The
        // row without a token leaves htToken unset, which is different from a token with an empty
        // secret.
        credentials.htToken = HtToken {*SaslHtMechanism::fromString(tokenMechanism),
                                       u"secret-token"_s, QDateTime::currentDateTimeUtc()};
    }
    auto client = createClient(mechanism, credentials);
    WarningLog log(client.get());

    const auto response = client->respond(challenge);
    if (hmac.isEmpty()) {
        QVERIFY(!response);
    } else {
        // The message is the user name, one NUL and then the HMAC as raw bytes. The length 6 keeps
        // the NUL, which the literal alone would lose. The HMAC covers a fixed word and not the
        // name, so the same bytes would follow any other user name.
        QCOMPARE(response, QByteArray("alice\0", 6) + hmac);
        // One proof per object.
        QVERIFY(!client->respond({}));
    }
    // These refusals are silent, unlike the "Invalid step" warnings of the single-step mechanisms.
    // A caller has to look at the result, not at the log.
    QVERIFY(log.warnings.isEmpty());
}

void tst_Sasl::htServerProof_data()
{
    QTest::addColumn<QByteArray>("proof");
    QTest::addColumn<bool>("verified");

    // HMAC over "Responder" with the key "secret-token", computed with openssl dgst.
    const auto right = QByteArray::fromBase64("VXKmPgSWGVYJJzwjvopQub7mTgNpMkB55zJFv0RypbE=");
    QTest::newRow("right proof") << right << true;
    // The two sides use different words, "Initiator" and "Responder", under the same key. A server
    // that does not know the token can only send back what it received, and that is an HMAC over
    // the wrong word.
    QTest::newRow("the client's own proof reflected")
        << saslData(u"ht-sha-256-forged-proof.bin"_s) << false;
    QTest::newRow("no proof") << QByteArray() << false;
    // The proof must match in its whole length. This row has 31 bytes and the next one 33, so a
    // comparison that stopped at the shorter of the two would accept one of them.
    QTest::newRow("proof cut short") << right.chopped(1) << false;
    QTest::newRow("proof with a byte more") << right + '\0' << false;
}

// The server answers the token with its own proof, as the data of its success.
void tst_Sasl::htServerProof()
{
    QFETCH(QByteArray, proof);
    QFETCH(bool, verified);

    CredentialData credentials;
    credentials.htToken = HtToken {*SaslHtMechanism::fromString(u"HT-SHA-256-NONE"),
                                   u"secret-token"_s, QDateTime::currentDateTimeUtc()};
    auto client = createClient(u"HT-SHA-256-NONE", credentials);
    WarningLog log(client.get());
    // The client's own message has to go out first, because the second call is the one that takes
    // the server's proof.
    QVERIFY(client->respond({}));
    QVERIFY(!client->isServerVerified());

    const auto answer = client->respond(proof);
    // A right proof gives a value that is empty, because there is nothing left to send. A wrong
    // one gives no value. Both look the same to code that only tests for empty bytes.
    QCOMPARE(answer.has_value(), verified);
    if (verified) {
        QVERIFY(answer->isEmpty());
    }
    QCOMPARE(client->isServerVerified(), verified);
    QVERIFY(log.warnings.isEmpty());

    // One proof is checked: the right one afterwards is too late, and changes nothing.
    QVERIFY(
        !client->respond(QByteArray::fromBase64("VXKmPgSWGVYJJzwjvopQub7mTgNpMkB55zJFv0RypbE=")));
    QCOMPARE(client->isServerVerified(), verified);
}

void tst_Sasl::digestParseMessage_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<KorviSaslDigestMd5::Message>("expected");
    // Tells whether the parser is expected to warn about a quoted value without an end. Malformed
    // text without an open quote, such as "garbage", is ignored without a message.
    QTest::addColumn<bool>("unfinished");

    // The commas inside quotes belong to the value, so "auth,auth-int" stays in one piece, and the
    // escaped quote after abc does not end the nonce.
    QTest::newRow("server challenge") << QByteArray(
        R"(realm="example.org",nonce="abc\"def",qop="auth,auth-int",charset=utf-8,algorithm=md5-sess)")
                                      << KorviSaslDigestMd5::Message {{"realm", "example.org"},
                                                                      {"nonce", "abc\"def"},
                                                                      {"qop", "auth,auth-int"},
                                                                      {"charset", "utf-8"},
                                                                      {"algorithm", "md5-sess"}}
                                      << false;
    QTest::newRow("escaped backslash")
        << QByteArray(R"(a="x\\y",b=z)") << KorviSaslDigestMd5::Message {{"a", "x\\y"}, {"b", "z"}}
        << false;
    QTest::newRow("white space around pairs")
        << QByteArray(" realm=\"r\" , nonce=n, qop=auth")
        << KorviSaslDigestMd5::Message {{"realm", "r"}, {"nonce", "n"}, {"qop", "auth"}} << false;
    QTest::newRow("key without value at the end")
        << QByteArray("nonce=abc,rspauth=")
        << KorviSaslDigestMd5::Message {{"nonce", "abc"}, {"rspauth", ""}} << false;
    // The message is a map, so a key occurs once and the last value wins. It also means that the
    // order of the pairs in the input is lost.
    QTest::newRow("repeated key replaces")
        << QByteArray("realm=a,realm=b") << KorviSaslDigestMd5::Message {{"realm", "b"}} << false;
    QTest::newRow("no equals sign")
        << QByteArray("garbage") << KorviSaslDigestMd5::Message {} << false;
    QTest::newRow("empty") << QByteArray() << KorviSaslDigestMd5::Message {} << false;
    // The pairs before the broken one are kept and the broken one is dropped, so a caller that
    // needs the realm finds it missing and does not see half of it.
    QTest::newRow("unfinished quoted value")
        << QByteArray(R"(nonce=abc,realm="exam)") << KorviSaslDigestMd5::Message {{"nonce", "abc"}}
        << true;
    // The backslash takes the quote with it, so the value never ends and the result is the same as
    // without a closing quote.
    QTest::newRow("quote escaped up to the end")
        << QByteArray(R"(realm="\")") << KorviSaslDigestMd5::Message {} << true;
    // The two backslashes form one escaped backslash, and the quote after them really ends the
    // value. A parser that only looked at the byte before the quote would take it for an escaped
    // one and run on into the realm. Escapes have to be consumed in pairs from the left.
    QTest::newRow("value ending in a backslash")
        << QByteArray(R"(username="bob\\",realm=r)")
        << KorviSaslDigestMd5::Message {{"username", "bob\\"}, {"realm", "r"}} << false;
    // Read from the left this is an escaped backslash, then an escaped quote, then "y", which
    // gives the four characters x, backslash, quote and y.
    QTest::newRow("escaped backslash before a quote")
        << QByteArray(R"(a="x\\\"y")") << KorviSaslDigestMd5::Message {{"a", "x\\\"y"}} << false;
    // A backslash makes the next byte literal whatever it is and disappears itself, so "\x" is
    // just "x".
    QTest::newRow("backslash before another byte")
        << QByteArray(R"(a="\x")") << KorviSaslDigestMd5::Message {{"a", "x"}} << false;
    QTest::newRow("backslash at the end")
        << QByteArray(R"(a=b,c="d\)") << KorviSaslDigestMd5::Message {{"a", "b"}} << true;
    QTest::newRow("values ending in backslashes (file)")
        << saslData(u"digest-md5-backslash-values.txt"_s)
        << KorviSaslDigestMd5::Message {{"a", "\\"},
                                        {"b", "x\\\\"},
                                        {"c", "\"\\"},
                                        {"d", "\\\""},
                                        {"e", "plain"}}
        << false;
}

void tst_Sasl::digestParseMessage()
{
    QFETCH(QByteArray, text);
    QFETCH(KorviSaslDigestMd5::Message, expected);
    QFETCH(bool, unfinished);

    if (unfinished) {
        // Has to come before the call that logs. It also makes the test fail if the warning does
        // not appear, so it checks the message as well as hiding it.
        QTest::ignoreMessage(QtWarningMsg, "Unfinished quoted string");
    }
    QCOMPARE(KorviSaslDigestMd5::parseMessage(text), expected);
}

void tst_Sasl::digestSerializeMessage_data()
{
    QTest::addColumn<KorviSaslDigestMd5::Message>("message");
    QTest::addColumn<QByteArray>("expected");

    // A slash is not allowed in a bare token, so the URI is quoted while "auth" is not. The keys
    // come out sorted, digest-uri before qop, whatever order the map was written in.
    QTest::newRow("quoted only where needed")
        << KorviSaslDigestMd5::Message {{"qop", "auth"}, {"digest-uri", "xmpp/example.org"}}
        << QByteArray(R"(digest-uri="xmpp/example.org",qop=auth)");
    QTest::newRow("escapes") << KorviSaslDigestMd5::Message {{"a", "x\"y\\z"}}
                             << QByteArray(R"(a="x\"y\\z")");
    // An empty value is written bare, with nothing after the equals sign, and the parser accepts
    // that form.
    QTest::newRow("empty value") << KorviSaslDigestMd5::Message {{"a", ""}, {"b", "c d"}}
                                 << QByteArray(R"(a=,b="c d")");
    // The equals sign is not a token character either. Base64 text with padding therefore needs
    // quotes, and without padding it may go bare, as the nonces in digestKnownAnswer() show.
    QTest::newRow("Base64 nonce ends in '='")
        << KorviSaslDigestMd5::Message {{"cnonce", "YWJjZA=="}}
        << QByteArray(R"(cnonce="YWJjZA==")");
    QTest::newRow("ends in a backslash")
        << KorviSaslDigestMd5::Message {{"username", "bob\\"}} << QByteArray(R"(username="bob\\")");
    QTest::newRow("backslashes and quotes only")
        << KorviSaslDigestMd5::Message {{"a", "\\"}, {"b", "\"\\"}, {"c", "\\\\\""}}
        << QByteArray(R"(a="\\",b="\"\\",c="\\\\\"")");
    // A bare value is a token, which is US-ASCII without control characters.
    QTest::newRow("UTF-8 user name") << KorviSaslDigestMd5::Message {{"username", "ren\xc3\xa9"}}
                                     << QByteArray("username=\"ren\xc3\xa9\"");
    QTest::newRow("control character")
        << KorviSaslDigestMd5::Message {{"a", "x\x01y"}} << QByteArray("a=\"x\x01y\"");
    QTest::newRow("DEL") << KorviSaslDigestMd5::Message {{"a", "x\x7f"}}
                         << QByteArray("a=\"x\x7f\"");
}

void tst_Sasl::digestSerializeMessage()
{
    QFETCH(KorviSaslDigestMd5::Message, message);
    QFETCH(QByteArray, expected);

    const auto text = KorviSaslDigestMd5::serializeMessage(message);
    QCOMPARE(text, expected);
    // Every row is read back as well, which proves that the escaping loses nothing. A change to
    // the quoting rules has to be made in both functions.
    QCOMPARE(KorviSaslDigestMd5::parseMessage(text), message);
}

void tst_Sasl::digestNonce()
{
    const auto a = KorviSaslDigestMd5::generateNonce();
    const auto b = KorviSaslDigestMd5::generateNonce();
    // 32 random bytes make 11 groups of three, the last one short by a byte, so the Base64 text
    // has 11 * 4 = 44 characters and ends in one "=". That sign is what forces the quotes checked
    // below.
    QCOMPARE(a.size(), 44);
    QVERIFY(a.endsWith('='));
    QCOMPARE(QByteArray::fromBase64(a).size(), 32);
    QVERIFY(a != b);
    QVERIFY(KorviSaslDigestMd5::serializeMessage({{"cnonce", a}}).endsWith("\""));
}

void tst_Sasl::digestSecret_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    // Holds the exact bytes that go into MD5, joined with colons, so that a failure points to the
    // character encoding and not to the digest.
    QTest::addColumn<QByteArray>("hashed");

    // With charset=utf-8, each of user name and password that ISO 8859-1 can hold is hashed in
    // it; the realm goes in as sent.
    QTest::newRow("US-ASCII") << u"alice"_s << u"pencil"_s
                              << QByteArray("alice:example.org:pencil");
    QTest::newRow("both in ISO 8859-1")
        << u"\u00e9"_s << u"\u00e9"_s << QByteArray("\xe9:example.org:\xe9");
    QTest::newRow("password in ISO 8859-1")
        << u"alice"_s << u"caf\u00e9 \u00ff"_s << QByteArray("alice:example.org:caf\xe9 \xff");
    // The choice is made for each part on its own: the first letter of the name has no place in
    // ISO 8859-1, so the name goes in as UTF-8, while the password still uses one byte per
    // accented letter.
    QTest::newRow("user name beyond ISO 8859-1")
        << u"\u0142ukasz"_s << u"\u00e9t\u00e9"_s
        << QByteArray("\xc5\x82ukasz:example.org:\xe9t\xe9");
    // One character outside the range, the euro sign, switches the whole password to UTF-8, so the
    // letters before it take two bytes too. The literal is split because a hexadecimal escape
    // would otherwise take the following "e" as one more digit.
    QTest::newRow("password beyond ISO 8859-1")
        << u"ren\u00e9"_s << u"gr\u00fc\u00dfe \u20ac"_s
        << QByteArray("ren\xe9:example.org:gr\xc3\xbc\xc3\x9f"
                      "e \xe2\x82\xac");
    QTest::newRow("character outside the BMP")
        << u"alice"_s << u"\U0001F511"_s << QByteArray("alice:example.org:\xf0\x9f\x94\x91");
}

void tst_Sasl::digestSecret()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(QByteArray, hashed);

    // The secret is the raw 16-byte MD5 result, not its hexadecimal form, and calculateDigest()
    // expects it that way.
    const auto secret = QCryptographicHash::hash(hashed, QCryptographicHash::Md5);
    QCOMPARE(KorviSaslDigestMd5::calculateSecret(username, "example.org", password), secret);

    // The client's response digest is taken over that secret; its user name goes out in UTF-8.
    auto client = createClient(u"DIGEST-MD5", passwordCredentials(password), username);
    QVERIFY(client->respond({}));
    const auto response = client->respond(R"(nonce="n1",realm="example.org",charset=utf-8)");
    QVERIFY(response);
    const auto message = KorviSaslDigestMd5::parseMessage(*response);
    QCOMPARE(message.value("username"), username.toUtf8());
    // The client nonce is random here, so it is read from the response before the expected digest
    // is computed. "00000001" is the nonce count of a first use.
    QCOMPARE(message.value("response"),
             KorviSaslDigestMd5::calculateDigest("AUTHENTICATE", "xmpp/example.org", secret, "n1",
                                                 message.value("cnonce"), "00000001"));
}

void tst_Sasl::digestKnownAnswer()
{
    // The example exchange of RFC 2831, section 4.
    KorviSaslClientDigestMd5 client;
    client.setHost(u"elwood.innosoft.com"_s);
    client.setServiceType(u"imap"_s);
    client.setUsername(u"chris"_s);
    client.setCredentials(passwordCredentials(u"secret"_s));
    // Replaces the random nonce, without which the response could not be compared with fixed text.
    // It has to be set before the challenge is answered.
    client.setClientNonce("OA6MHXh6VqTrRk");
    WarningLog log(&client);

    QCOMPARE(client.respond({}), QByteArray(""));

    const auto response = client.respond(
        R"(realm="elwood.innosoft.com",nonce="OA6MG9tEQGm2hh",qop="auth",algorithm=md5-sess,charset=utf-8)");
    QVERIFY(response);
    // The pairs are in the order of the sorted map and quoted only where needed, so the text
    // differs from the one printed in the RFC while the digest value is the same.
    QCOMPARE(
        *response,
        QByteArray(R"(charset=utf-8,cnonce=OA6MHXh6VqTrRk,digest-uri="imap/elwood.innosoft.com",)"
                   R"(nc=00000001,nonce=OA6MG9tEQGm2hh,qop=auth,realm=elwood.innosoft.com,)"
                   R"(response=d388dad90d4bbd760a152321f2143af7,username=chris)"));

    // The client's own digest sent back is no proof of the server.
    QVERIFY(!client.respond(saslData(u"digest-md5-forged-rspauth.txt"_s)));
    QVERIFY(!client.isServerVerified());
    QCOMPARE(log.warnings,
             QList<QString> {u"KorviSaslClientDigestMd5 : Invalid challenge on step 2"_s});
    log.warnings.clear();

    // The server's digest differs from the client's because it is taken over an empty method in
    // place of AUTHENTICATE. This call succeeds after a refused one, so the client was still
    // waiting for the proof.
    QCOMPARE(client.respond("rspauth=ea40f60335c427b5527b84dbabcdfffd"), QByteArray(""));
    QVERIFY(client.isServerVerified());
    QVERIFY(log.warnings.isEmpty());

    QVERIFY(!client.respond({}));
    QCOMPARE(log.warnings, QList<QString> {u"KorviSaslClientDigestMd5 : Invalid step"_s});
}

// A user name ending in a backslash is quoted and escaped, and reads back whole.
void tst_Sasl::digestBackslashUser()
{
    auto client = createClient(u"DIGEST-MD5", passwordCredentials(u"pencil"_s), u"bob\\"_s);
    // The cast is valid because create() was asked for DIGEST-MD5, and setClientNonce() belongs to
    // that class.
    static_cast<KorviSaslClientDigestMd5 *>(client.get())->setClientNonce("OA6MHXh6VqTrRk");

    QVERIFY(client->respond({}));
    const auto response
        = client->respond(R"(nonce="OA6MG9tEQGm2hh",realm="example.org",qop="auth")");
    QVERIFY(response);
    const auto expected = saslData(u"digest-md5-backslash-response.txt"_s);
    QCOMPARE(*response, expected);

    const auto message = KorviSaslDigestMd5::parseMessage(expected);
    QCOMPARE(message.value("username"), QByteArray("bob\\"));
    // The nine pairs are charset, cnonce, digest-uri, nc, nonce, qop, realm, response and
    // username. A misread backslash would swallow the quote after the name and leave fewer of
    // them.
    QCOMPARE(message.size(), 9);
    QCOMPARE(KorviSaslDigestMd5::serializeMessage(message), expected);
}

void tst_Sasl::digestChallenges_data()
{
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("warning");

    const auto badQop = u"KorviSaslClientDigestMd5 : Invalid quality of protection"_s;
    QTest::newRow("auth after another value")
        << QByteArray(R"(nonce="n1",qop="auth-int,auth")") << true << QString();
    QTest::newRow("white space in qop list")
        << QByteArray(R"(nonce="n1",qop="auth-int, auth")") << true << QString();
    QTest::newRow("no qop means auth")
        << QByteArray(R"(nonce="n1",realm="r")") << true << QString();
    QTest::newRow("auth not offered")
        << QByteArray(R"(nonce="n1",qop="auth-int,auth-conf")") << false << badQop;
    // The list has to be split and compared item by item. Searching the text for "auth" would
    // accept this row, and the one before it as well.
    QTest::newRow("auth only as part of a word")
        << QByteArray(R"(nonce="n1",qop="authx")") << false << badQop;
    QTest::newRow("no nonce") << QByteArray(R"(realm="r",qop="auth")") << false
                              << u"KorviSaslClientDigestMd5 : Invalid input on step 1"_s;
    // No pair can be read from these bytes, so the message is empty and the client stops at the
    // missing nonce, with the same warning as the row above.
    QTest::newRow("garbage") << QByteArray("\x01\x02\xff") << false
                             << u"KorviSaslClientDigestMd5 : Invalid input on step 1"_s;
}

void tst_Sasl::digestChallenges()
{
    QFETCH(QByteArray, challenge);
    QFETCH(bool, accepted);
    QFETCH(QString, warning);

    auto client = createClient(u"DIGEST-MD5", passwordCredentials(u"pass"_s));
    WarningLog log(client.get());
    QCOMPARE(client->respond({}), QByteArray(""));

    const auto response = client->respond(challenge);
    QCOMPARE(response.has_value(), accepted);
    if (!accepted) {
        QCOMPARE(log.warnings, QList<QString> {warning});
        return;
    }
    QVERIFY(log.warnings.isEmpty());
    const auto message = KorviSaslDigestMd5::parseMessage(*response);
    QCOMPARE(message.value("qop"), QByteArray("auth"));
    QCOMPARE(message.value("nonce"), QByteArray("n1"));
    QCOMPARE(message.value("digest-uri"), QByteArray("xmpp/example.org"));
    QCOMPARE(message.value("username"), QByteArray("alice"));
    QCOMPARE(message.value("charset"), QByteArray("utf-8"));
    // No nonce was set by the test, so this is a generated one with its full 44 characters.
    QCOMPARE(message.value("cnonce").size(), 44);
    QVERIFY(!message.contains("authzid"));

    // Without a realm, none is sent and the secret is taken over an empty realm.
    const auto realm = KorviSaslDigestMd5::parseMessage(challenge).value("realm");
    // With realm "r" the secret is the MD5 of "alice:r:pass"; without one it is that of
    // "alice::pass", where the two colons must both stay.
    QCOMPARE(message.contains("realm"), !realm.isEmpty());
    const auto secret
        = QCryptographicHash::hash("alice:" + realm + ":pass", QCryptographicHash::Md5);
    QCOMPARE(message.value("response"),
             KorviSaslDigestMd5::calculateDigest("AUTHENTICATE", "xmpp/example.org", secret, "n1",
                                                 message.value("cnonce"), "00000001"));
}

void tst_Sasl::digestRspauth()
{
    auto client = createClient(u"DIGEST-MD5", passwordCredentials(u"pass"_s));
    WarningLog log(client.get());
    QVERIFY(client->respond({}));
    const auto response = client->respond(R"(nonce="n1",realm="example.org")");
    QVERIFY(response);
    const auto cnonce = KorviSaslDigestMd5::parseMessage(*response).value("cnonce");
    const auto secret = QCryptographicHash::hash("alice:example.org:pass", QCryptographicHash::Md5);

    // The client's own response digest (method AUTHENTICATE) is not the server's proof.
    const auto clientDigest = KorviSaslDigestMd5::calculateDigest(
        "AUTHENTICATE", "xmpp/example.org", secret, "n1", cnonce, "00000001");
    QVERIFY(!client->respond("rspauth=" + clientDigest));
    // A message without rspauth is refused like a wrong one. Together with the line before it
    // accounts for the two warnings.
    QVERIFY(!client->respond("qop=auth"));
    QCOMPARE(log.warnings.size(), 2);
    QCOMPARE(log.warnings.first(), u"KorviSaslClientDigestMd5 : Invalid challenge on step 2"_s);

    // A refused proof leaves the step, so the right one is still taken.
    const auto rspauth = KorviSaslDigestMd5::calculateDigest({}, "xmpp/example.org", secret, "n1",
                                                             cnonce, "00000001");
    QVERIFY(!client->isServerVerified());
    QCOMPARE(client->respond("rspauth=" + rspauth), QByteArray(""));
    QVERIFY(client->isServerVerified());
}

void tst_Sasl::scramClientFirst()
{
    auto client = createClient(u"SCRAM-SHA-1", passwordCredentials(u"pencil"_s));
    const auto first = client->respond({});
    QVERIFY(first);
    // "n,,n=alice,r=" has 13 characters and the generated nonce 44, which makes 57. The "n,," says
    // that the client uses no channel binding and sends no separate authorization identity.
    QCOMPARE(first->size(), 57);
    QVERIFY(first->startsWith("n,,n=alice,r="));

    // The user name is escaped as RFC 5802 requires.
    auto escaped = createClient(u"SCRAM-SHA-256", passwordCredentials(u"pencil"_s), u"a=b,c=2C"_s);
    // The equals sign becomes "=3D" and the comma "=2C". The equals sign has to be handled first
    // or in the same pass, otherwise the one in a new "=2C" would be escaped again. The text "=2C"
    // inside the name turns into "=3D2C", so the server gets back the name and not a comma.
    QVERIFY(escaped->respond({})->startsWith("n,,n=a=3Db=2Cc=3D2C,r="));
    QCOMPARE(KorviSaslClientScram::escapeUsername(u"j\u00fcrgen"_s), QByteArray("j\xc3\xbcrgen"));
}

void tst_Sasl::scramKnownAnswers_data()
{
    QTest::addColumn<QString>("mechanism");
    QTest::addColumn<QByteArray>("clientNonce");
    QTest::addColumn<QByteArray>("serverFirst");
    QTest::addColumn<QByteArray>("clientFinal");
    QTest::addColumn<QByteArray>("serverFinal");

    // The server's nonce begins with the client's and adds its own part, and the final message
    // repeats the whole. "biws" is the Base64 form of the "n,," that opened the exchange.
    QTest::newRow("RFC 5802 SCRAM-SHA-1")
        << u"SCRAM-SHA-1"_s << QByteArray("fyko+d2lbbFgONRv9qkxdawL")
        << QByteArray("r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096")
        << QByteArray("c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,"
                      "p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=")
        << QByteArray("v=rmF9pqV8S7suAoZWja4dJRkFsKQ=");
    QTest::newRow("RFC 7677 SCRAM-SHA-256")
        << u"SCRAM-SHA-256"_s << QByteArray("rOprNGfwEbeRWgbNEkqO")
        << QByteArray("r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                      "s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096")
        << QByteArray("c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                      "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=")
        << QByteArray("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
    // The next two were computed with Python's hashlib and hmac.
    QTest::newRow("SCRAM-SHA-512")
        << u"SCRAM-SHA-512"_s << QByteArray("rOprNGfwEbeRWgbNEkqO")
        << QByteArray("r=rOprNGfwEbeRWgbNEkqOserver,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096")
        << QByteArray(
               "c=biws,r=rOprNGfwEbeRWgbNEkqOserver,p=CZ7JApHTPokc4WrCBHou42smHcLHmUe0MLyYkfq"
               "iJYzxHYfusVjcCfh4GwP/bcmRFItExPjW8zjmBnq4FmVPZg==")
        << QByteArray("v=N3oCzpEcItTOw34BuFx7ZxcZouHjy+jqFtSWPqVKQDPJnQ+v+loHtxwhn3s31CT2qK34Vluv"
                      "22R21LxJTH2/kQ==");
    QTest::newRow("SCRAM-SHA3-512")
        << u"SCRAM-SHA3-512"_s << QByteArray("rOprNGfwEbeRWgbNEkqO")
        << QByteArray("r=rOprNGfwEbeRWgbNEkqOserver,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096")
        << QByteArray(
               "c=biws,r=rOprNGfwEbeRWgbNEkqOserver,p=Nimn7KP+pXLXbLdwBqImFQhI7oiCjCPyHaLpiem"
               "29KEcr28OjidvH+Uqt+nhnYUpgFhQMc/UHVnoPI9UJW5jqw==")
        << QByteArray(
               "v=n10bNrTtwK7zjoWwq2piJtrcht1s/QMlMRqmWkZfdInrh5OJRAa2bcsoO6dHOqp7FLPtPNJq9hT"
               "YF+J3IRKVyg==");
}

void tst_Sasl::scramKnownAnswers()
{
    QFETCH(QString, mechanism);
    QFETCH(QByteArray, clientNonce);
    QFETCH(QByteArray, serverFirst);
    QFETCH(QByteArray, clientFinal);
    QFETCH(QByteArray, serverFinal);

    auto client = createClient(mechanism, passwordCredentials(u"pencil"_s), u"user"_s);
    // A known nonce makes the proof depend only on the row's data. It must be set before the first
    // respond() call, since that message already contains it.
    static_cast<KorviSaslClientScram *>(client.get())->setClientNonce(clientNonce);
    WarningLog log(client.get());

    QCOMPARE(client->respond({}), "n,,n=user,r=" + clientNonce);
    // The proof covers the earlier messages as well as the password, so this comparison would also
    // fail if the client changed the first message or rebuilt the server's text instead of using
    // it as received.
    QCOMPARE(client->respond(serverFirst), clientFinal);
    QVERIFY(!client->isServerVerified());
    QCOMPARE(client->respond(serverFinal), QByteArray(""));
    QVERIFY(client->isServerVerified());
    QVERIFY(log.warnings.isEmpty());

    QVERIFY(!client->respond(serverFinal));
    QCOMPARE(log.warnings.size(), 1);
}

void tst_Sasl::scramRefusedServerFirst_data()
{
    QTest::addColumn<QByteArray>("serverFirst");
    // Only an iteration count above the limit is worth a warning. Malformed messages are refused
    // without one.
    QTest::addColumn<bool>("warns");

    // The server must return the client's nonce with or without an addition at its end. "other"
    // does not begin with "NONCE", so the message may belong to another exchange.
    QTest::newRow("nonce not extended") << QByteArray("r=other,s=QSXCR+Q6sek8bf92,i=4096") << false;
    QTest::newRow("nonce missing") << QByteArray("s=QSXCR+Q6sek8bf92,i=4096") << false;
    QTest::newRow("salt missing") << QByteArray("r=NONCEabc,i=4096") << false;
    QTest::newRow("salt decodes to nothing") << QByteArray("r=NONCEabc,s=,i=4096") << false;
    // Base64 decoding skips the four foreign characters, so nothing remains and this ends like the
    // empty salt above.
    QTest::newRow("salt not Base64") << QByteArray("r=NONCEabc,s=*&^%,i=4096") << false;
    QTest::newRow("iteration count zero")
        << QByteArray("r=NONCEabc,s=QSXCR+Q6sek8bf92,i=0") << false;
    QTest::newRow("negative iteration count")
        << QByteArray("r=NONCEabc,s=QSXCR+Q6sek8bf92,i=-1") << false;
    QTest::newRow("iteration count not a number")
        << QByteArray("r=NONCEabc,s=QSXCR+Q6sek8bf92,i=many") << false;
    QTest::newRow("iteration count missing")
        << QByteArray("r=NONCEabc,s=QSXCR+Q6sek8bf92") << false;
    // 99999999999 does not fit into an int, so the conversion fails and the value counts as no
    // number. 2147483647, further down, still fits and is caught by the limit, hence the warning
    // there.
    QTest::newRow("iteration count beyond int")
        << QByteArray("r=NONCEabc,s=QSXCR+Q6sek8bf92,i=99999999999") << false;
    // The count decides how many HMAC rounds the client computes, and it is the server that
    // chooses it. Without an upper limit a single message could keep the client busy for a very
    // long time.
    QTest::newRow("iteration count above the limit")
        << QByteArray("r=NONCEabc,s=QSXCR+Q6sek8bf92,i=1000001") << true;
    QTest::newRow("largest int as iteration count")
        << QByteArray("r=NONCEabc,s=QSXCR+Q6sek8bf92,i=2147483647") << true;
    QTest::newRow("empty") << QByteArray() << false;
    // RFC 5802 reserves "m" for extensions the client must understand; it knows none.
    QTest::newRow("mandatory extension (file)")
        << saslData(u"scram-sha-1-mandatory-extension.txt"_s) << false;
    // The mere presence of the attribute is enough, whatever its value and wherever it stands, as
    // the next row shows.
    QTest::newRow("empty mandatory extension")
        << QByteArray("m=,r=NONCEabc,s=QSXCR+Q6sek8bf92,i=4096") << false;
    QTest::newRow("mandatory extension after the others")
        << QByteArray("r=NONCEabc,s=QSXCR+Q6sek8bf92,i=4096,m=ext") << false;
}

void tst_Sasl::scramRefusedServerFirst()
{
    QFETCH(QByteArray, serverFirst);
    QFETCH(bool, warns);

    auto client = createClient(u"SCRAM-SHA-1", passwordCredentials(u"pencil"_s), u"user"_s);
    static_cast<KorviSaslClientScram *>(client.get())->setClientNonce("NONCE");
    WarningLog log(client.get());
    QVERIFY(client->respond({}));

    QVERIFY(!client->respond(serverFirst));
    QCOMPARE(log.warnings.size(), warns ? 1 : 0);
    // No secret reaches the log.
    for (const auto &warning : std::as_const(log.warnings)) {
        QVERIFY(!warning.contains(u"pencil"));
    }

    // The refusal leaves the exchange at the server-first step. The server nonce may equal the
    // client nonce; the lowest iteration count is accepted.
    const auto clientFinal = client->respond("r=NONCE,s=QSXCR+Q6sek8bf92,i=1");
    QVERIFY(clientFinal);
    QVERIFY(clientFinal->startsWith("c=biws,r=NONCE,p="));
}

void tst_Sasl::scramServerFinal_data()
{
    QTest::addColumn<QByteArray>("serverFinal");

    // Differs from the right signature of the RFC example in its first character only.
    QTest::newRow("wrong signature") << QByteArray("v=smF9pqV8S7suAoZWja4dJRkFsKQ=");
    // 24 of the 28 Base64 characters decode to the first 18 of 20 bytes. All of them are right, so
    // a comparison limited to the received length would accept them.
    QTest::newRow("signature cut short") << QByteArray("v=rmF9pqV8S7suAoZWja4dJRkF");
    QTest::newRow("server error") << QByteArray("e=invalid-proof");
    QTest::newRow("no signature") << QByteArray();
    // Decodes to no bytes at all, which must not count as a match with nothing left to compare.
    QTest::newRow("empty signature") << QByteArray("v=");
}

void tst_Sasl::scramServerFinal()
{
    QFETCH(QByteArray, serverFinal);

    auto client = createClient(u"SCRAM-SHA-1", passwordCredentials(u"pencil"_s), u"user"_s);
    static_cast<KorviSaslClientScram *>(client.get())->setClientNonce("fyko+d2lbbFgONRv9qkxdawL");
    WarningLog log(client.get());
    QVERIFY(client->respond({}));
    QVERIFY(
        client->respond("r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096"));

    QVERIFY(!client->respond(serverFinal));
    QVERIFY(!client->isServerVerified());
    // The wrong signature itself is not logged. The one warning counted below comes from the
    // second call, which arrives after the exchange has ended.
    QVERIFY(log.warnings.isEmpty());

    // Only one signature is checked: the right one afterwards is too late.
    QVERIFY(!client->respond("v=rmF9pqV8S7suAoZWja4dJRkFsKQ="));
    QCOMPARE(log.warnings.size(), 1);
}

// Generates a main() with a QCoreApplication, so the tests run without a display. The class with
// Q_OBJECT is defined in a source file, so the moc output has to be included after it.
QTEST_GUILESS_MAIN(tst_Sasl)
#include "tst_sasl.moc"
