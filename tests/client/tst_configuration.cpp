// SPDX-License-Identifier: LGPL-2.1-or-later
// KorviConfiguration, KorviCredentials with their XML document, and the SASL 2 user agent.

#include "korviconfiguration.h"
#include "korvicredentialdata_p.h"
#include "korvicredentials.h"
#include "korvihttoken_p.h"
#include "korvisasl2useragent.h"
#include "korvixmlwriter_p.h"

#include <QTest>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// No document start is written, so the result is the bare element without an XML declaration and
// can be compared byte for byte.
QByteArray writeCredentials(const KorviCredentials &credentials)
{
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    credentials.toXml(writer);
    return xml;
}

// Reads credentials from a document whose root is the element to read.
std::optional<KorviCredentials> readCredentials(const QByteArray &xml)
{
    QXmlStreamReader reader(xml);
    reader.readNextStartElement();
    return KorviCredentials::fromXml(reader);
}

// The expiry is fixed and in UTC, so two calls with the same secret give equal tokens and the
// written form does not depend on the time zone of the machine. The mechanism name must be one
// that fromString() knows, because its result is dereferenced unchecked.
HtToken token(const QString &secret = u"s3cr3t"_s)
{
    return HtToken {*SaslHtMechanism::fromString(u"HT-SHA-256-NONE"), secret,
                    QDateTime({2030, 1, 2}, {3, 4, 5}, Qt::UTC)};
}

// Sets or clears an environment variable for the lifetime of the object.
class EnvironmentOverride
{
public:
    // The old state is captured in the initialisers, before the body changes the variable. The
    // name is kept as a pointer and not copied, so it must outlive the object; the string literals
    // used here do.
    EnvironmentOverride(const char *name, const QByteArray &value)
        : m_name(name)
        , m_wasSet(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        // Null and empty differ: QByteArray() removes the variable, while QByteArray("") keeps it
        // set to an empty value.
        if (value.isNull()) {
            qunsetenv(name);
        } else {
            qputenv(name, value);
        }
    }
    ~EnvironmentOverride()
    {
        // The flag is needed because the saved value alone does not clearly tell a variable that
        // was unset from one that was set but empty.
        if (m_wasSet) {
            qputenv(m_name, m_old);
        } else {
            qunsetenv(m_name);
        }
    }

private:
    const char *m_name;
    bool m_wasSet;
    QByteArray m_old;
};

} // namespace

class tst_Configuration : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaults();
    // Qt Test calls a slot ending in _data first to fill a table, then runs the slot of the same
    // name once for each row.
    void setJid_data();
    void setJid();
    void port16_data();
    void port16();
    void disabledSaslMechanisms();
    void locale_data();
    void locale();
    void copiesAreIndependent();
    void credentialDataDetaches();

    void credentialsDocument_data();
    void credentialsDocument();
    void credentialsRoundTrip();
    void credentialsNeverWriteSecrets();
    void credentialsFromOtherElement();
    void credentialsEquality();
    void restoringCredentialsClearsPassword();
    void movedCredentials();

    void userAgent();
};

// Other tests build on some of these values, such as PLAIN being disabled from the start and
// STARTTLS being required, so changing a default can make them fail as well.
void tst_Configuration::defaults()
{
    const KorviConfiguration config;
    QCOMPARE(config.host(), QString());
    QCOMPARE(config.port(), 5222);
    QCOMPARE(config.port16(), quint16(5222));
    QCOMPARE(config.user(), QString());
    QCOMPARE(config.domain(), QString());
    QCOMPARE(config.resource(), u"Korvi"_s);
    QCOMPARE(config.resourcePrefix(), QString());
    QCOMPARE(config.password(), QString());
    QVERIFY(!config.credentialData().htToken);
    QCOMPARE(config.keepAliveInterval(), 60);
    QCOMPARE(config.keepAliveTimeout(), 20);
    QCOMPARE(config.iqRequestTimeout(), std::chrono::seconds(60));
    QCOMPARE(config.connectionTimeout(), std::chrono::seconds(60));
    // TLS is mandatory by default.
    QCOMPARE(config.streamSecurityMode(), KorviConfiguration::StartTlsRequired);
    QCOMPARE(config.nonSASLAuthMechanism(), KorviConfiguration::PasswordDigest);
    QCOMPARE(config.disabledSaslMechanisms(), QList<QString> {u"PLAIN"_s});
    QCOMPARE(config.saslAuthMechanism(), QString());
    QVERIFY(!config.sasl2UserAgent());
    QVERIFY(config.autoReconnectionEnabled());
    QVERIFY(config.useSasl2Authentication());
    QVERIFY(config.useFastTokenAuthentication());
    QVERIFY(config.useSASLAuthentication());
    QVERIFY(config.useNonSASLAuthentication());
    QVERIFY(!config.autoAcceptSubscriptions());
    QVERIFY(!config.ignoreSslErrors());
    QCOMPARE(config.networkProxy(), QNetworkProxy());
    QVERIFY(config.caCertificates().isEmpty());

    // The other security modes keep their values.
    QCOMPARE(int(KorviConfiguration::StartTlsWhenOffered), 0);
    QCOMPARE(int(KorviConfiguration::NoTls), 1);
    QCOMPARE(int(KorviConfiguration::StartTlsRequired), 2);
    QCOMPARE(int(KorviConfiguration::DirectTls), 3);
}

void tst_Configuration::setJid_data()
{
    QTest::addColumn<QString>("resourceBefore");
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("fullJid");
    QTest::addColumn<QString>("bareJid");

    // A resource in the JID replaces the one set before, here "Korvi" by "phone".
    QTest::newRow("full JID") << u"Korvi"_s << u"alice@example.org/phone"_s << u"alice"_s
                              << u"example.org"_s << u"alice@example.org/phone"_s
                              << u"alice@example.org"_s;
    QTest::newRow("bare JID keeps the resource")
        << u"laptop"_s << u"alice@example.org"_s << u"alice"_s << u"example.org"_s
        << u"alice@example.org/laptop"_s << u"alice@example.org"_s;
    // Without a user the full JID is just the domain, even though the resource "Korvi" is still
    // configured.
    QTest::newRow("domain only") << u"Korvi"_s << u"example.org"_s << QString() << u"example.org"_s
                                 << u"example.org"_s << u"example.org"_s;
    // With a user the slash is written even when nothing follows it, so the full JID differs from
    // the bare one by that character.
    QTest::newRow("empty resource ends in slash")
        << QString() << u"alice@example.org"_s << u"alice"_s << u"example.org"_s
        << u"alice@example.org/"_s << u"alice@example.org"_s;
}

void tst_Configuration::setJid()
{
    QFETCH(QString, resourceBefore);
    QFETCH(QString, jid);
    QFETCH(QString, user);
    QFETCH(QString, domain);
    QFETCH(QString, fullJid);
    QFETCH(QString, bareJid);

    KorviConfiguration config;
    // The resource has to be set before the JID. The other way round, it would overwrite the
    // resource taken from a full JID and the first row would fail.
    config.setResource(resourceBefore);
    config.setJid(jid);
    QCOMPARE(config.user(), user);
    QCOMPARE(config.domain(), domain);
    QCOMPARE(config.jid(), fullJid);
    QCOMPARE(config.jidBare(), bareJid);
}

void tst_Configuration::port16_data()
{
    // Both columns are int so that the table can hold ports outside the 16-bit range.
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("port16");

    QTest::newRow("usual") << 5223 << 5223;
    QTest::newRow("zero") << 0 << 0;
    QTest::newRow("largest") << 65535 << 65535;
    QTest::newRow("too large") << 65536 << 0;
    // This row tells a range check from a plain conversion: casting -1 to quint16 would give
    // 65535, not 0. The row above cannot, as 65536 wraps to 0 anyway.
    QTest::newRow("negative") << -1 << 0;
}

void tst_Configuration::port16()
{
    QFETCH(int, port);
    QFETCH(int, port16);

    KorviConfiguration config;
    config.setPort(port);
    // The value is stored as given, even when out of range; only port16() turns such a value into
    // 0.
    QCOMPARE(config.port(), port);
    QCOMPARE(int(config.port16()), port16);
}

void tst_Configuration::disabledSaslMechanisms()
{
    KorviConfiguration config;
    // PLAIN is already in the default list, so adding it again must not create a second entry.
    config.addDisabledSaslMechanism(u"PLAIN"_s);
    QCOMPARE(config.disabledSaslMechanisms(), QList<QString> {u"PLAIN"_s});
    // Names are compared with case, so "plain" counts as a new entry and is appended after
    // "PLAIN".
    config.addDisabledSaslMechanism(u"plain"_s);
    QCOMPARE(config.disabledSaslMechanisms(), (QList<QString> {u"PLAIN"_s, u"plain"_s}));
    // Setting replaces the whole list, including the default entry, so this leaves no mechanism
    // disabled.
    config.setDisabledSaslMechanisms({});
    QVERIFY(config.disabledSaslMechanisms().isEmpty());
}

void tst_Configuration::locale_data()
{
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QByteArray>("lcAll");
    QTest::addColumn<QByteArray>("lcMessages");
    QTest::addColumn<QByteArray>("lang");
    QTest::addColumn<QString>("expected");

    // Read while no override is in force, since the table is filled before the test function
    // creates them.
    const auto system = QLocale::system().bcp47Name();
    // A configured locale wins over the environment and comes back exactly as written, underscore
    // included.
    QTest::newRow("configured") << u"de_AT"_s << QByteArray("fr_FR") << QByteArray() << QByteArray()
                                << u"de_AT"_s;
    // LC_ALL is preferred to LC_MESSAGES, and the encoding suffix is dropped: "fr_FR.UTF-8" gives
    // the same name as "fr_FR".
    QTest::newRow("LC_ALL") << QString() << QByteArray("fr_FR.UTF-8") << QByteArray("de_DE")
                            << QByteArray() << QLocale(u"fr_FR"_s).bcp47Name();
    // "C" and an empty value do not end the search, so it goes past LC_ALL and LC_MESSAGES and
    // takes pt_BR from LANG.
    QTest::newRow("C and empty skipped")
        << QString() << QByteArray("C") << QByteArray("") << QByteArray("pt_BR.UTF-8")
        << QLocale(u"pt_BR"_s).bcp47Name();
    // "POSIX" is skipped like "C", and LC_MESSAGES then comes before LANG, so sv_SE is chosen over
    // pt_BR.
    QTest::newRow("LC_MESSAGES") << QString() << QByteArray("POSIX") << QByteArray("sv_SE")
                                 << QByteArray("pt_BR") << QLocale(u"sv_SE"_s).bcp47Name();
    QTest::newRow("none set") << QString() << QByteArray() << QByteArray() << QByteArray()
                              << system;
    // When each of the three variables is skipped, the result is the same as when none is set: the
    // system locale.
    QTest::newRow("only POSIX") << QString() << QByteArray("POSIX") << QByteArray("C")
                                << QByteArray("POSIX") << system;
}

void tst_Configuration::locale()
{
    QFETCH(QString, configured);
    QFETCH(QByteArray, lcAll);
    QFETCH(QByteArray, lcMessages);
    QFETCH(QByteArray, lang);
    QFETCH(QString, expected);

    // These must be named objects that live to the end of the function. Their destructors also run
    // when a failed QCOMPARE returns early, so the environment does not leak into the next row.
    const EnvironmentOverride a("LC_ALL", lcAll);
    const EnvironmentOverride b("LC_MESSAGES", lcMessages);
    const EnvironmentOverride c("LANG", lang);

    KorviConfiguration config;
    config.setLocale(configured);
    QCOMPARE(config.locale(), expected);
    // A name taken from the environment has to be a BCP 47 tag with hyphens; an underscore is
    // accepted only when the locale was configured explicitly.
    QVERIFY(!config.locale().contains(u'_') || !configured.isEmpty());
}

void tst_Configuration::copiesAreIndependent()
{
    KorviConfiguration original;
    original.setJid(u"alice@example.org"_s);
    original.setPassword(u"one"_s);
    // Handing a configuration its own credentials keeps the password, since it is part of the
    // object even though the XML form leaves it out.
    original.setCredentials(original.credentials());

    // The copy is changed in plain fields, in the credentials and in a list, so that a setter
    // which wrote into data still shared with the original would show up in the checks below.
    KorviConfiguration copy = original;
    copy.setUser(u"bob"_s);
    copy.setPassword(u"two"_s);
    copy.setStreamSecurityMode(KorviConfiguration::DirectTls);
    copy.addDisabledSaslMechanism(u"DIGEST-MD5"_s);

    QCOMPARE(original.user(), u"alice"_s);
    QCOMPARE(original.password(), u"one"_s);
    QCOMPARE(original.credentialData().password, u"one"_s);
    QCOMPARE(original.streamSecurityMode(), KorviConfiguration::StartTlsRequired);
    QCOMPARE(original.disabledSaslMechanisms(), QList<QString> {u"PLAIN"_s});
    QCOMPARE(copy.password(), u"two"_s);

    // Assignment shares again.
    original = copy;
    QCOMPARE(original.user(), u"bob"_s);
    QCOMPARE(original.password(), u"two"_s);
}

void tst_Configuration::credentialDataDetaches()
{
    KorviConfiguration config;
    config.setPassword(u"pw"_s);
    // Both the credentials and the whole configuration are captured before the token is stored,
    // and neither may see it afterwards.
    const KorviCredentials saved = config.credentials();
    const KorviConfiguration copy = config;

    // A token stored through the writable access is seen by this configuration only.
    config.credentialData().htToken = token();
    QVERIFY(config.credentialData().htToken);
    QVERIFY(!copy.credentialData().htToken);
    // The saved credentials have no token, so they must compare unequal now; the next check makes
    // sure that two reads of the same state still match.
    QVERIFY(!(saved == config.credentials()));
    QVERIFY(config.credentials() == config.credentials());

    // Legacy tokens live in the credentials too.
    config.setFacebookAccessToken(u"fb"_s);
    config.setFacebookAppId(u"app"_s);
    config.setGoogleAccessToken(u"google"_s);
    config.setWindowsLiveAccessToken(u"live"_s);
    QCOMPARE(config.credentialData().facebookAccessToken, u"fb"_s);
    QCOMPARE(config.credentialData().facebookAppId, u"app"_s);
    QCOMPARE(config.googleAccessToken(), u"google"_s);
    QCOMPARE(config.windowsLiveAccessToken(), u"live"_s);
    QVERIFY(copy.googleAccessToken().isEmpty());
}

void tst_Configuration::credentialsDocument_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<bool>("hasToken");
    QTest::addColumn<QString>("secret");

    QTest::newRow("empty") << QByteArray("<credentials xmlns='org.korvi.credentials'/>") << false
                           << QString();
    QTest::newRow("token") << QByteArray(
        "<credentials xmlns='org.korvi.credentials'><ht-token "
        "mechanism='HT-SHA-256-NONE' secret='abc' expiry='2030-01-02T03:04:05Z'/>"
        "</credentials>") << true
                           << u"abc"_s;
    // A token that cannot be used is dropped without failing the read: the credentials are still
    // returned, only without a token. The next two rows expect the same.
    QTest::newRow("unknown mechanism") << QByteArray(
        "<credentials xmlns='org.korvi.credentials'><ht-token mechanism='HT-MD5-NONE' "
        "secret='abc'/></credentials>") << false
                                       << QString();
    QTest::newRow("token without mechanism")
        << QByteArray("<credentials xmlns='org.korvi.credentials'><ht-token secret='abc'/>"
                      "</credentials>")
        << false << QString();
    QTest::newRow("token in another namespace")
        << QByteArray("<credentials xmlns='org.korvi.credentials'><ht-token xmlns='urn:other' "
                      "mechanism='HT-SHA-256-NONE' secret='abc'/></credentials>")
        << false << QString();
    // Only direct children of the root count. The token inside the note is skipped together with
    // its parent, so the secret must be "later" and not "nested".
    QTest::newRow("other children around the token")
        << QByteArray("<credentials xmlns='org.korvi.credentials'><note><ht-token "
                      "mechanism='HT-SHA-256-NONE' secret='nested'/></note><ht-token "
                      "mechanism='HT-SHA-512-NONE' secret='later'/></credentials>")
        << true << u"later"_s;
    // The mechanism is the only attribute a token needs; a missing secret is read as an empty
    // string.
    QTest::newRow("token without secret and expiry")
        << QByteArray("<credentials xmlns='org.korvi.credentials'><ht-token "
                      "mechanism='HT-SHA-256-NONE'/></credentials>")
        << true << QString();
}

void tst_Configuration::credentialsDocument()
{
    QFETCH(QByteArray, xml);
    QFETCH(bool, hasToken);
    QFETCH(QString, secret);

    QXmlStreamReader reader(xml);
    reader.readNextStartElement();
    const auto credentials = KorviCredentials::fromXml(reader);
    QVERIFY(credentials);
    // The reader ends on the end of the credentials element.
    QVERIFY(reader.isEndElement());
    QCOMPARE(reader.name(), u"credentials");

    KorviConfiguration config;
    config.setCredentials(*credentials);
    QCOMPARE(config.credentialData().htToken.has_value(), hasToken);
    if (hasToken) {
        QCOMPARE(config.credentialData().htToken->secret, secret);
    } else {
        // Without a token, nothing from the ignored children may remain, so the result equals a
        // default-constructed object.
        QVERIFY(*credentials == KorviCredentials());
    }
}

void tst_Configuration::credentialsRoundTrip()
{
    KorviConfiguration config;
    QCOMPARE(writeCredentials(config.credentials()),
             QByteArray("<credentials xmlns=\"org.korvi.credentials\"/>"));

    // The ampersand and the quotation mark have to be escaped inside an attribute, so a secret
    // with both checks the writing and the reading side.
    config.credentialData().htToken = token(u"a&b\"c"_s);
    const auto xml = writeCredentials(config.credentials());
    // The comparison is exact, so the order of the attributes and the form of the date are fixed
    // by this test too.
    QCOMPARE(xml,
             QByteArray("<credentials xmlns=\"org.korvi.credentials\"><ht-token "
                        "mechanism=\"HT-SHA-256-NONE\" secret=\"a&amp;b&quot;c\" "
                        "expiry=\"2030-01-02T03:04:05Z\"/></credentials>"));

    const auto read = readCredentials(xml);
    QVERIFY(read);
    QVERIFY(*read == config.credentials());

    KorviConfiguration restored;
    restored.setCredentials(*read);
    // The token is compared directly as well, so the round trip does not rest on the equality
    // operator of the credentials alone.
    QCOMPARE(restored.credentialData().htToken, token(u"a&b\"c"_s));
}

void tst_Configuration::credentialsNeverWriteSecrets()
{
    KorviConfiguration config;
    config.setPassword(u"hunter2"_s);
    config.setGoogleAccessToken(u"google-token"_s);
    config.setFacebookAccessToken(u"facebook-token"_s);
    config.setWindowsLiveAccessToken(u"live-token"_s);
    config.credentialData().htToken = token();

    const auto xml = writeCredentials(config.credentials());
    // The token's own secret is the exception: it has to be written, or a restored token would be
    // of no use. Finding it also shows that the document was not simply empty.
    QVERIFY(xml.contains("s3cr3t"));
    QVERIFY(!xml.contains("hunter2"));
    QVERIFY(!xml.contains("google-token"));
    QVERIFY(!xml.contains("facebook-token"));
    QVERIFY(!xml.contains("live-token"));
}

void tst_Configuration::credentialsFromOtherElement()
{
    QXmlStreamReader reader(QByteArray("<credentials xmlns='urn:other'><ht-token/></credentials>"));
    reader.readNextStartElement();
    // On a refused element the reader must stay where it was, so that the caller can still handle
    // or skip the element itself.
    QVERIFY(!KorviCredentials::fromXml(reader));
    // Unmoved.
    QVERIFY(reader.isStartElement());
    QCOMPARE(reader.name(), u"credentials");

    // The namespace matches here but the name does not; both are required.
    QVERIFY(!readCredentials("<tokens xmlns='org.korvi.credentials'/>"));

    // The reader has not been advanced to any element yet, so there is nothing to read, even
    // though the document itself would be accepted.
    QXmlStreamReader atStart(QByteArray("<credentials xmlns='org.korvi.credentials'/>"));
    QVERIFY(!KorviCredentials::fromXml(atStart));
}

void tst_Configuration::credentialsEquality()
{
    KorviConfiguration a;
    KorviConfiguration b;
    a.setPassword(u"one"_s);
    b.setPassword(u"two"_s);
    // Passwords take no part in the comparison: "one" and "two" differ, yet the credentials count
    // as equal.
    QVERIFY(a.credentials() == b.credentials());

    a.credentialData().htToken = token();
    QVERIFY(!(a.credentials() == b.credentials()));
    b.credentialData().htToken = token();
    QVERIFY(a.credentials() == b.credentials());

    // One second of difference in the expiry is enough to make the tokens unequal.
    b.credentialData().htToken->expiry = b.credentialData().htToken->expiry.addSecs(1);
    QVERIFY(!(a.credentials() == b.credentials()));
    // The new token has the original expiry again, so the secret is the only remaining difference.
    b.credentialData().htToken = token(u"other"_s);
    QVERIFY(!(a.credentials() == b.credentials()));
}

void tst_Configuration::restoringCredentialsClearsPassword()
{
    KorviConfiguration config;
    config.setPassword(u"pw"_s);
    // The document holds no password, and setting credentials replaces the old ones as a whole, so
    // the password ends up empty. Code that restores credentials and also needs a password has to
    // set it afterwards.
    config.setCredentials(*readCredentials("<credentials xmlns='org.korvi.credentials'/>"));
    QCOMPARE(config.password(), QString());
    config.setPassword(u"pw"_s);
    QCOMPARE(config.password(), u"pw"_s);
}

void tst_Configuration::movedCredentials()
{
    KorviConfiguration config;
    // A token is stored first because passwords are not compared; without it, the check after the
    // move would also pass for credentials that had lost their content.
    config.credentialData().htToken = token();
    KorviCredentials source = config.credentials();
    KorviCredentials moved = std::move(source);
    QVERIFY(moved == config.credentials());

    // A moved-from object can be assigned again.
    source = moved;
    QVERIFY(source == moved);
}

void tst_Configuration::userAgent()
{
    // A created UUID is never null, so it can be told apart from the null id that the copy gets
    // below.
    const auto id = QUuid::createUuid();
    KorviSasl2UserAgent agent(id, u"Korvi test"_s, u"laptop"_s);
    QCOMPARE(agent.deviceId(), id);
    QCOMPARE(agent.softwareName(), u"Korvi test"_s);
    QCOMPARE(agent.deviceName(), u"laptop"_s);

    KorviSasl2UserAgent copy = agent;
    copy.setDeviceName(u"phone"_s);
    copy.setSoftwareName(u"other"_s);
    // An empty initialiser gives a null UUID, which is also what a default-constructed agent
    // holds.
    copy.setDeviceId({});
    QCOMPARE(agent.deviceName(), u"laptop"_s);
    QCOMPARE(agent.deviceId(), id);
    QVERIFY(copy.deviceId().isNull());

    QVERIFY(KorviSasl2UserAgent().deviceId().isNull());
    QVERIFY(KorviSasl2UserAgent().softwareName().isEmpty());

    KorviConfiguration config;
    config.setSasl2UserAgent(agent);
    QCOMPARE(config.sasl2UserAgent()->deviceName(), u"laptop"_s);
    // The agent is optional, so passing no value removes it and brings back the default state.
    config.setSasl2UserAgent(std::nullopt);
    QVERIFY(!config.sasl2UserAgent());
}

QTEST_GUILESS_MAIN(tst_Configuration)
#include "tst_configuration.moc"
