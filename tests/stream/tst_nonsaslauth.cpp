// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvinonsaslauthiq.h"
#include "korvitestsupport.h"

#include <QCryptographicHash>
#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

namespace {

using KorviTest::xmlToDom;

// Checks a login IQ stanza in three ways: the digest it computes, the XML it writes and the fields
// it reads back. Qt Test runs each test slot once per row of the slot with the same name plus
// "_data", and the columns are fetched there by name. The digest and write tests set fields on a
// fresh stanza and compare the text from the helper below as an exact string, so element and
// attribute order count. The parse test goes the other way, from XML through a DOM element to the
// getters.
QString serialize(const KorviNonSASLAuthIq &iq)
{
    QString output;
    QXmlStreamWriter writer(&output);
    iq.toXml(&writer);
    return output;
}

} // namespace

class tst_NonSaslAuth : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void digest_data();
    void digest();
    void write_data();
    void write();
    void parse_data();
    void parse();
};

void tst_NonSaslAuth::digest_data()
{
    // QFETCH looks a column up by this name and needs the same type, so a rename or type change
    // here must be repeated in digest().
    QTest::addColumn<QString>("streamId");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("hex");

    // The example login of XEP-0078.
    QTest::newRow("example") << u"3EE948B0"_s << u"Calli0pe"_s
                             << QByteArray("48fc78be9ec8f86d8ce1c39c320c97c21d62334d");
    // The stream id is used exactly as received: no case change, no trimming.
    QTest::newRow("stream id case kept")
        << u"3ee948b0"_s << u"Calli0pe"_s
        << QCryptographicHash::hash("3ee948b0Calli0pe", QCryptographicHash::Sha1).toHex();
    // The input is the stream id directly followed by the password: " id " and " pw " give " id
    // pw ", with two spaces in the middle. Trimming either value would change the hash.
    QTest::newRow("spaces kept")
        << u" id "_s << u" pw "_s
        << QCryptographicHash::hash(" id  pw ", QCryptographicHash::Sha1).toHex();
    // The password is hashed as UTF-8, so U+00E4 counts as the two bytes C3 A4. Latin-1 would feed
    // the single byte E4 and give another digest.
    QTest::newRow("UTF-8")
        << u"id"_s << u"p\u00e4ss"_s
        << QCryptographicHash::hash("idp\xc3\xa4ss", QCryptographicHash::Sha1).toHex();
}

void tst_NonSaslAuth::digest()
{
    QFETCH(QString, streamId);
    QFETCH(QString, password);
    QFETCH(QByteArray, hex);

    KorviNonSASLAuthIq iq;
    iq.setDigest(streamId, password);
    // The getter returns the raw 20 bytes of SHA-1; the 40 hex digits appear only in the XML.
    QCOMPARE(iq.digest().size(), 20);
    QCOMPARE(iq.digest().toHex(), hex);

    iq.setId(u"auth2"_s);
    // Fields that were not set leave no element or attribute behind, so only the digest stands in
    // the query and there is no "to".
    QCOMPARE(serialize(iq),
             u"<iq id=\"auth2\" type=\"set\"><query xmlns=\"jabber:iq:auth\"><digest>%1</digest>"
             "</query></iq>"_s.arg(QString::fromLatin1(hex)));
}

void tst_NonSaslAuth::write_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("resource");
    QTest::addColumn<bool>("digest");
    QTest::addColumn<QString>("query");

    QTest::newRow("user and resource only")
        << u"bill"_s << QString() << u"globe"_s << false
        << u"<username>bill</username><resource>globe</resource>"_s;
    QTest::newRow("plain password")
        << u"bill"_s << u"Calli0pe"_s << u"globe"_s << false
        << u"<username>bill</username><password>Calli0pe</password><resource>globe</resource>"_s;
    // The digest comes from the fixed id and password in write(), not from this row's "x". Both
    // elements are therefore expected side by side, the digest first.
    QTest::newRow("digest before password")
        << u"bill"_s << u"x"_s << u"globe"_s << true
        << u"<username>bill</username><digest>48fc78be9ec8f86d8ce1c39c320c97c21d62334d</digest>"
           "<password>x</password><resource>globe</resource>"_s;
    // An empty query column makes write() expect the self-closed query element.
    QTest::newRow("empty query") << QString() << QString() << QString() << false << QString();
}

void tst_NonSaslAuth::write()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(QString, resource);
    QFETCH(bool, digest);
    QFETCH(QString, query);

    KorviNonSASLAuthIq iq;
    // Checked before any setter runs: a new stanza is already of type "set", which the expected
    // XML relies on.
    QCOMPARE(iq.type(), KorviIq::Set);
    iq.setId(u"auth1"_s);
    iq.setTo(u"shakespeare.lit"_s);
    iq.setUsername(username);
    iq.setPassword(password);
    iq.setResource(resource);
    if (digest) {
        iq.setDigest(u"3EE948B0"_s, u"Calli0pe"_s);
    }

    const auto expected = query.isEmpty()
        ? u"<iq id=\"auth1\" to=\"shakespeare.lit\" type=\"set\"><query xmlns=\"jabber:iq:auth\"/>"
          "</iq>"_s
        : u"<iq id=\"auth1\" to=\"shakespeare.lit\" type=\"set\"><query xmlns=\"jabber:iq:auth\">"
          "%1</query></iq>"_s.arg(query);
    QCOMPARE(serialize(iq), expected);
}

void tst_NonSaslAuth::parse_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QByteArray>("digest");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("resource");

    // Turns the 40 hex digits into the 20 raw bytes that digest() returns.
    const auto digest = QByteArray::fromHex("48fc78be9ec8f86d8ce1c39c320c97c21d62334d");
    // Empty elements name the fields a server wants and carry no values. QCOMPARE treats null and
    // empty strings as equal, so either result passes.
    QTest::newRow("fields request")
        << u"<iq type='result' id='auth1'><query xmlns='jabber:iq:auth'><username/><password/>"
           "<digest/><resource/></query></iq>"_s
        << QString() << QByteArray() << QString() << QString();
    QTest::newRow("lower-case digest")
        << u"<iq type='set' id='auth2'><query xmlns='jabber:iq:auth'><username>bill</username>"
           "<digest>48fc78be9ec8f86d8ce1c39c320c97c21d62334d</digest><resource>globe</resource>"
           "</query></iq>"_s
        << u"bill"_s << digest << QString() << u"globe"_s;
    QTest::newRow("upper-case digest")
        << u"<iq type='set' id='auth2'><query xmlns='jabber:iq:auth'>"
           "<digest>48FC78BE9EC8F86D8CE1C39C320C97C21D62334D</digest></query></iq>"_s
        << QString() << digest << QString() << QString();
    // The spaces, hyphen and line break must be skipped: the 40 digits left over give the same 20
    // bytes as the rows above.
    QTest::newRow("digest with stray characters")
        << u"<iq type='set' id='auth2'><query xmlns='jabber:iq:auth'>"
           "<digest> 48fc78be 9ec8f86d-8ce1c39c320c97c21d62334d\n</digest></query></iq>"_s
        << QString() << digest << QString() << QString();
    QTest::newRow("plain password")
        << u"<iq type='set' id='auth3'><query xmlns='jabber:iq:auth'><username>bill</username>"
           "<password>Calli0pe</password><resource>globe</resource></query></iq>"_s
        << u"bill"_s << QByteArray() << u"Calli0pe"_s << u"globe"_s;
    // Without a query child, parsing must still succeed and leave the fields empty.
    QTest::newRow("no query") << u"<iq type='result' id='auth4'/>"_s << QString() << QByteArray()
                              << QString() << QString();
}

void tst_NonSaslAuth::parse()
{
    QFETCH(QString, xml);
    QFETCH(QString, username);
    QFETCH(QByteArray, digest);
    QFETCH(QString, password);
    QFETCH(QString, resource);

    KorviNonSASLAuthIq iq;
    // A leftover value shows that parse() overwrites the old state: rows that expect no username
    // fail if "stale" survives.
    iq.setUsername(u"stale"_s);
    iq.parse(xmlToDom(xml));
    QCOMPARE(iq.username(), username);
    QCOMPARE(iq.digest(), digest);
    QCOMPARE(iq.password(), password);
    QCOMPARE(iq.resource(), resource);
}

// Runs the slots under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_NonSaslAuth)
#include "tst_nonsaslauth.moc"
