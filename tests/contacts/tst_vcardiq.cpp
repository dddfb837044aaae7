// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvitestsupport.h"
#include "korvivcardiq.h"
#include "korvixmlwriter_p.h"

#include <QElapsedTimer>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::xmlToDom;

namespace {

// The card is put inside a complete result iq because parse works on the stanza element, not on
// the vCard alone. The fixed id has no effect on later comparisons, since equality between cards
// ignores it.
KorviVCardIq parseCard(const QString &cardXml)
{
    KorviVCardIq iq;
    iq.parse(xmlToDom(u"<iq xmlns='jabber:client' type='result' id='v1'>%1</iq>"_s.arg(cardXml)));
    return iq;
}

// The written vCard element alone.
QString writeCard(const KorviVCardIq &iq)
{
    // Only the child of the iq is written, so the expected strings in the tables hold no iq
    // element, address or id. The result is plain text, which makes element order and quoting part
    // of each comparison.
    return QString::fromUtf8(Korvi::Private::serializeXmlWith(
        std::function<void(QXmlStreamWriter *)>([&](QXmlStreamWriter *w) {
            iq.toXmlElementFromChild(w);
        })));
}

// Serves the address, e-mail, phone and organization records alike. The text need not have a
// single root element: an organization with only a title gives TITLE and ROLE side by side, so
// compare it as text and do not parse it as a document.
template<typename T> QString writeRecord(const T &record)
{
    return QString::fromUtf8(Korvi::Private::serializeXml(record));
}

// TITLE and ROLE are written even when nothing is set, so a default card is not an empty vCard
// element.
const QString emptyCard = u"<vCard xmlns=\"vcard-temp\"><TITLE/><ROLE/></vCard>"_s;

} // namespace

// Each slot ending in _data fills a table, and Qt Test runs the slot of the same name once per
// row; the other slots run once. The tests either compare written text with an exact string, parse
// fixed XML and check the getters, or write a card and parse it again to see what survives.
class tst_VCardIq : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writeFields_data();
    void writeFields();
    void photoType_data();
    void photoType();
    void birthday_data();
    void birthday();
    void parseFull();
    void parseNamespaces();
    void photoBase64_data();
    void photoBase64();
    void records_data();
    void records();
    void recordFlags();
    void email();
    void equality();
    void recognisers();
};

void tst_VCardIq::writeFields_data()
{
    QTest::addColumn<KorviVCardIq>("iq");
    QTest::addColumn<QString>("xml");

    // The later rows start from copies of this card, so each differs from the default only in the
    // fields it sets.
    KorviVCardIq empty;
    QTest::newRow("default") << empty << emptyCard;

    auto lastName = empty;
    lastName.setLastName(u"Capulet"_s);
    // N holds just the name parts that are set: no empty GIVEN or MIDDLE appears beside FAMILY.
    QTest::newRow("only last name")
        << lastName
        << u"<vCard xmlns=\"vcard-temp\"><N><FAMILY>Capulet</FAMILY></N><TITLE/><ROLE/></vCard>"_s;

    auto typeOnly = empty;
    typeOnly.setPhotoType(u"image/png"_s);
    // A type without bytes must not produce a PHOTO element, hence the same expected text as for
    // the default card.
    QTest::newRow("photo type without photo") << typeOnly << emptyCard;

    // The setters run in another order than the expected elements: the birthday is set first, yet
    // ADR comes before BDAY. The order is therefore fixed by the writer and not by the caller.
    auto all = empty;
    all.setBirthday(QDate(1990, 7, 16));
    all.setDescription(u"desc"_s);
    all.setFullName(u"Juliet Capulet"_s);
    all.setNickName(u"J"_s);
    all.setFirstName(u"Juliet"_s);
    all.setLastName(u"Capulet"_s);
    all.setMiddleName(u"M"_s);
    all.setUrl(u"https://example.org"_s);
    // No photo type is set here, so image/gif in the expected text is derived from the bytes. The
    // six bytes of GIF89a become the eight base64 characters R0lGODlh, without padding.
    all.setPhoto("GIF89a");
    // setEmail also marks the address as an Internet one, which is where the INTERNET element in
    // the expected text comes from.
    all.setEmail(u"juliet@example.org"_s);
    KorviVCardPhone phone;
    phone.setNumber(u"+1"_s);
    all.setPhones({phone});
    KorviVCardAddress address;
    address.setStreet(u"Via"_s);
    all.setAddresses({address});
    KorviVCardOrganization org;
    // With a unit but no name, ORG is still written and carries an empty ORGNAME.
    org.setUnit(u"Unit"_s);
    all.setOrganization(org);
    QTest::newRow("fixed order")
        << all
        << u"<vCard xmlns=\"vcard-temp\"><ADR><STREET>Via</STREET></ADR><BDAY>1990-07-16</BDAY>"
           "<DESC>desc</DESC><EMAIL><INTERNET/><USERID>juliet@example.org</USERID></EMAIL>"
           "<FN>Juliet Capulet</FN><NICKNAME>J</NICKNAME>"
           "<N><GIVEN>Juliet</GIVEN><FAMILY>Capulet</FAMILY><MIDDLE>M</MIDDLE></N>"
           "<TEL><NUMBER>+1</NUMBER></TEL>"
           "<PHOTO><TYPE>image/gif</TYPE><BINVAL>R0lGODlh</BINVAL></PHOTO>"
           "<URL>https://example.org</URL>"
           "<ORG><ORGNAME/><ORGUNIT>Unit</ORGUNIT></ORG><TITLE/><ROLE/></vCard>"_s;
}

void tst_VCardIq::writeFields()
{
    // The type given to QFETCH must match the type of the column declared in the data slot, or Qt
    // Test aborts the run.
    QFETCH(KorviVCardIq, iq);
    QFETCH(QString, xml);
    QCOMPARE(writeCard(iq), xml);
}

void tst_VCardIq::photoType_data()
{
    QTest::addColumn<QByteArray>("photo");
    QTest::addColumn<QString>("type");

    // These samples hold no zero byte. QByteArray built from a plain literal stops at the first
    // zero, so a sample containing one would be cut short without notice.
    QTest::newRow("png") << QByteArray("\x89PNG\r\n\x1a\n....") << u"image/png"_s;
    QTest::newRow("mng") << QByteArray("\x8aMNG....") << u"video/x-mng"_s;
    QTest::newRow("gif") << QByteArray("GIF87a") << u"image/gif"_s;
    QTest::newRow("bmp") << QByteArray("BM....") << u"image/bmp"_s;
    QTest::newRow("xpm") << QByteArray("static char *x[] = /* XPM */") << u"image/x-xpm"_s;
    QTest::newRow("svg") << QByteArray("<?xml version='1.0'?><svg/>") << u"image/svg+xml"_s;
    // The XML declaration decides here: the row above has it and gives image/svg+xml, while the
    // bare svg element stays unknown.
    QTest::newRow("svg without declaration") << QByteArray("<svg/>") << u"image/unknown"_s;
    // The dots also end the hex escape. A character such as A or 1 right after \xe0 would be read
    // as part of the same escape.
    QTest::newRow("jpeg jfif") << QByteArray("\xff\xd8\xff\xe0..JFIF") << u"image/jpeg"_s;
    // Phones and cameras write Exif JPEGs.
    QTest::newRow("jpeg exif") << QByteArray("\xff\xd8\xff\xe1..Exif") << u"image/jpeg"_s;
    // Two matching bytes are not enough to be taken for a JPEG.
    QTest::newRow("jpeg prefix cut short") << QByteArray("\xff\xd8") << u"image/unknown"_s;
    QTest::newRow("unknown") << QByteArray("hello") << u"image/unknown"_s;
}

void tst_VCardIq::photoType()
{
    QFETCH(QByteArray, photo);
    QFETCH(QString, type);

    KorviVCardIq iq;
    iq.setPhoto(photo);
    // The type becomes visible only through this round trip: writing puts the detected type into
    // TYPE, and parsing reads it back from there.
    const auto back = parseCard(writeCard(iq));
    QCOMPARE(back.photoType(), type);
    QCOMPARE(back.photo(), photo);
    // The detected type is written, not stored.
    QCOMPARE(iq.photoType(), QString());

    // A type set by the caller wins over detection. The bytes are still those of the row, so the
    // png row would otherwise give image/png again.
    iq.setPhotoType(u"image/webp"_s);
    QCOMPARE(parseCard(writeCard(iq)).photoType(), u"image/webp"_s);
}

void tst_VCardIq::birthday_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDate>("date");

    // The year 2000 is a leap year, so the 29th of February exists. The next row has the right
    // shape but names a day that does not exist, and the two after it name the valid day in other
    // shapes.
    QTest::newRow("valid") << u"2000-02-29"_s << QDate(2000, 2, 29);
    QTest::newRow("no such day") << u"2001-02-30"_s << QDate();
    QTest::newRow("without hyphens") << u"20000229"_s << QDate();
    QTest::newRow("with time") << u"2000-02-29T10:00:00Z"_s << QDate();
    QTest::newRow("empty") << QString() << QDate();
}

void tst_VCardIq::birthday()
{
    QFETCH(QString, text);
    QFETCH(QDate, date);

    const auto iq = parseCard(u"<vCard xmlns='vcard-temp'><BDAY>%1</BDAY></vCard>"_s.arg(text));
    QCOMPARE(iq.birthday(), date);
    const auto written = writeCard(iq);
    // An invalid date leaves out the whole element, so rejected input is not passed on when the
    // card is written again.
    QCOMPARE(written.contains(u"<BDAY>"), date.isValid());
    if (date.isValid()) {
        QVERIFY(written.contains(u"<BDAY>%1</BDAY>"_s.arg(text)));
    }
}

void tst_VCardIq::parseFull()
{
    // TITLE and ROLE are siblings of ORG in the XML but are read into the organization record. The
    // line break inside BINVAL must be skipped for aGVsbG8= to decode to hello.
    const auto iq = parseCard(
        u"<vCard xmlns='vcard-temp'><FN>Peter Saint-Andre</FN>"
        "<N><FAMILY>Saint-Andre</FAMILY><GIVEN>Peter</GIVEN><MIDDLE/></N>"
        "<NICKNAME>stpeter</NICKNAME><URL>http://www.xmpp.org/xsf/people/stpeter.shtml</URL>"
        "<BDAY>1966-08-06</BDAY><ORG><ORGNAME>XMPP Standards Foundation</ORGNAME>"
        "<ORGUNIT/></ORG><TITLE>Executive Director</TITLE><ROLE>Patron Saint</ROLE>"
        "<TEL><WORK/><VOICE/><NUMBER>303-308-3282</NUMBER></TEL>"
        "<ADR><WORK/><EXTADD>Suite 600</EXTADD><STREET>1899 Wynkoop Street</STREET>"
        "<LOCALITY>Denver</LOCALITY><REGION>CO</REGION><PCODE>80202</PCODE><CTRY>USA</CTRY></ADR>"
        "<EMAIL><INTERNET/><PREF/><USERID>stpeter@jabber.org</USERID></EMAIL>"
        "<DESC>More information about me is located on my personal website.</DESC>"
        "<PHOTO><TYPE>image/png</TYPE><BINVAL>aGVs\nbG8=</BINVAL></PHOTO></vCard>"_s);
    QCOMPARE(iq.fullName(), u"Peter Saint-Andre"_s);
    QCOMPARE(iq.lastName(), u"Saint-Andre"_s);
    QCOMPARE(iq.firstName(), u"Peter"_s);
    // An empty MIDDLE element reads the same as a missing one, because a null and an empty QString
    // compare equal.
    QCOMPARE(iq.middleName(), QString());
    QCOMPARE(iq.nickName(), u"stpeter"_s);
    QCOMPARE(iq.url(), u"http://www.xmpp.org/xsf/people/stpeter.shtml"_s);
    QCOMPARE(iq.birthday(), QDate(1966, 8, 6));
    QCOMPARE(iq.organization().organization(), u"XMPP Standards Foundation"_s);
    QCOMPARE(iq.organization().title(), u"Executive Director"_s);
    QCOMPARE(iq.organization().role(), u"Patron Saint"_s);
    QCOMPARE(iq.phones().size(), 1);
    QCOMPARE(iq.phones().constFirst().number(), u"303-308-3282"_s);
    QCOMPARE(iq.phones().constFirst().type(),
             KorviVCardPhone::Type(KorviVCardPhone::Work | KorviVCardPhone::Voice));
    QCOMPARE(iq.addresses().size(), 1);
    const auto address = iq.addresses().constFirst();
    QCOMPARE(address.street(), u"1899 Wynkoop Street"_s);
    QCOMPARE(address.locality(), u"Denver"_s);
    QCOMPARE(address.region(), u"CO"_s);
    QCOMPARE(address.postcode(), u"80202"_s);
    QCOMPARE(address.country(), u"USA"_s);
    QCOMPARE(address.type(), KorviVCardAddress::Type(KorviVCardAddress::Work));
    QCOMPARE(iq.email(), u"stpeter@jabber.org"_s);
    QCOMPARE(iq.emails().constFirst().type(),
             KorviVCardEmail::Type(KorviVCardEmail::Internet | KorviVCardEmail::Pref));
    QCOMPARE(iq.description(), u"More information about me is located on my personal website."_s);
    QCOMPARE(iq.photo(), QByteArray("hello"));
    QCOMPARE(iq.photoType(), u"image/png"_s);

    // Written and read again, every field survives.
    QCOMPARE(parseCard(writeCard(iq)), iq);

    // A second parse replaces everything.
    auto again = iq;
    // This iq has no vCard child, so no new value could overwrite an old one. Equality with a
    // fresh card shows that parse clears the fields itself, the lists included.
    again.parse(xmlToDom(u"<iq xmlns='jabber:client' type='result'/>"_s));
    QCOMPARE(again, KorviVCardIq());
}

void tst_VCardIq::parseNamespaces()
{
    // Single fields are read in any namespace, the repeated records only in vcard-temp.
    const auto iq = parseCard(u"<vCard xmlns='urn:other'><FN>Name</FN><BDAY>2000-01-01</BDAY>"
                              "<ADR><STREET>S</STREET></ADR><EMAIL><USERID>u</USERID></EMAIL>"
                              "<TEL><NUMBER>1</NUMBER></TEL></vCard>"_s);
    QCOMPARE(iq.fullName(), u"Name"_s);
    QCOMPARE(iq.birthday(), QDate(2000, 1, 1));
    // ADR, EMAIL and TEL inherit urn:other from the default namespace of the vCard, which is why
    // they are passed over.
    QVERIFY(iq.addresses().isEmpty());
    QVERIFY(iq.emails().isEmpty());
    QVERIFY(iq.phones().isEmpty());
}

void tst_VCardIq::photoBase64_data()
{
    QTest::addColumn<QString>("binval");
    QTest::addColumn<QByteArray>("photo");

    QTest::newRow("one line") << u"aGVsbG8gd29ybGQ="_s << QByteArray("hello world");
    QTest::newRow("broken over lines") << u"aGVsbG8g\r\nd29y\nbGQ="_s << QByteArray("hello world");
    // Four characters repeated 500,000 times give two million characters that must all be dropped.
    // The time limit in the test catches filtering whose cost grows much faster than the input.
    QTest::newRow("nothing of the alphabet") << u"!!!!"_s.repeated(500'000) << QByteArray();
    QTest::newRow("empty") << QString() << QByteArray();
}

void tst_VCardIq::photoBase64()
{
    QFETCH(QString, binval);
    QFETCH(QByteArray, photo);

    QElapsedTimer timer;
    timer.start();
    const auto iq = parseCard(
        u"<vCard xmlns='vcard-temp'><PHOTO><BINVAL>%1</BINVAL></PHOTO></vCard>"_s.arg(binval));
    QCOMPARE(iq.photo(), photo);
    QVERIFY(timer.elapsed() < 5'000);
    // Without bytes nothing of the photo is written.
    QCOMPARE(writeCard(iq).contains(u"PHOTO"), !photo.isEmpty());
}

void tst_VCardIq::records_data()
{
    // The column holds text that is already written, not the record, so one table can cover four
    // record types.
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("xml");

    KorviVCardAddress homePref;
    homePref.setType(KorviVCardAddress::Pref | KorviVCardAddress::Home);
    QTest::newRow("address flags in table order") << writeRecord(homePref)
                                                  << u"<ADR><HOME/><PREF/></ADR>"_s;
    KorviVCardAddress street;
    street.setStreet(u"Main"_s);
    QTest::newRow("address with a street") << writeRecord(street)
                                           << u"<ADR><STREET>Main</STREET></ADR>"_s;
    // USERID and NUMBER are written even when empty, whereas the address above leaves out its
    // unset STREET.
    QTest::newRow("empty e-mail") << writeRecord(KorviVCardEmail())
                                  << u"<EMAIL><USERID/></EMAIL>"_s;
    QTest::newRow("empty phone") << writeRecord(KorviVCardPhone()) << u"<TEL><NUMBER/></TEL>"_s;
    KorviVCardPhone cellPref;
    // The raw number has two bits set, 0x1000 and 0x40, and the row ties them to CELL and PREF.
    // Renumbering the flags would break it.
    cellPref.setType(KorviVCardPhone::Type(0x1040));
    QTest::newRow("phone cell and pref") << writeRecord(cellPref)
                                         << u"<TEL><CELL/><PREF/><NUMBER/></TEL>"_s;
    KorviVCardOrganization title;
    title.setTitle(u"Boss"_s);
    QTest::newRow("organization with only a title") << writeRecord(title)
                                                    << u"<TITLE>Boss</TITLE><ROLE/>"_s;
    KorviVCardOrganization unit;
    unit.setUnit(u"Dev"_s);
    QTest::newRow("organization with only a unit")
        << writeRecord(unit) << u"<ORG><ORGNAME/><ORGUNIT>Dev</ORGUNIT></ORG><TITLE/><ROLE/>"_s;
}

void tst_VCardIq::records()
{
    QFETCH(QString, record);
    QFETCH(QString, xml);
    QCOMPARE(record, xml);
}

void tst_VCardIq::recordFlags()
{
    // Input order does not matter, a flag with text still counts, unknown children are ignored.
    KorviVCardAddress address;
    // The element has no namespace and is still read: the record does not ask for vcard-temp
    // itself, the card does that when it collects its records.
    address.parse(xmlToDom(u"<ADR><PREF/><WORK>yes</WORK><HOME/><DOM/></ADR>"_s));
    // 0xb is 8 + 2 + 1, one bit for each of HOME, WORK and PREF; DOM adds none.
    QCOMPARE(int(address.type()), 0xb);
    QCOMPARE(writeRecord(address), u"<ADR><HOME/><WORK/><PREF/></ADR>"_s);

    // Parsing only adds flags.
    KorviVCardPhone phone;
    // A record that is parsed into twice keeps its earlier flags, so use a fresh one where only
    // the flags of the XML should count.
    phone.setType(KorviVCardPhone::Fax);
    phone.parse(xmlToDom(u"<TEL><ISDN/><NUMBER>9</NUMBER></TEL>"_s));
    QCOMPARE(phone.type(), KorviVCardPhone::Type(KorviVCardPhone::Fax | KorviVCardPhone::Isdn));

    KorviVCardAddress other = address;
    // Only the type differs from the copied address, so the comparison must take the flags into
    // account.
    other.setType(KorviVCardAddress::Home);
    QVERIFY(other != address);
}

void tst_VCardIq::email()
{
    KorviVCardIq iq;
    QCOMPARE(iq.email(), QString());
    KorviVCardEmail work;
    work.setAddress(u"w@example.org"_s);
    work.setType(KorviVCardEmail::Work);
    iq.setEmails({work, work, work});
    // setEmail replaces the whole list: three entries become one, and the Work flag of the old
    // ones is not carried over.
    iq.setEmail(u"only@example.org"_s);
    QCOMPARE(iq.emails().size(), 1);
    QCOMPARE(iq.emails().constFirst().type(), KorviVCardEmail::Type(KorviVCardEmail::Internet));
    QCOMPARE(iq.email(), u"only@example.org"_s);
}

void tst_VCardIq::equality()
{
    KorviVCardPhone a;
    a.setNumber(u"1"_s);
    KorviVCardPhone b;
    b.setNumber(u"2"_s);

    // The two cards differ in recipient and id and still compare equal: only the card's contents
    // count.
    KorviVCardIq first(u"alice@example.org"_s);
    first.setFullName(u"Alice"_s);
    first.setPhones({a, b});
    KorviVCardIq second;
    second.setId(u"other"_s);
    second.setFullName(u"Alice"_s);
    second.setPhones({a, b});
    QCOMPARE(first.to(), u"alice@example.org"_s);
    QVERIFY(first == second);
    // The same two phones in reverse order make the cards unequal, so the lists are compared in
    // order.
    second.setPhones({b, a});
    QVERIFY(first != second);
}

void tst_VCardIq::recognisers()
{
    QVERIFY(KorviVCardIq::isVCard(xmlToDom(u"<iq><vCard xmlns='vcard-temp'/></iq>"_s)));
    // The namespace must match as a whole; beginning with vcard-temp is not enough.
    QVERIFY(!KorviVCardIq::isVCard(xmlToDom(u"<iq><vCard xmlns='vcard-temp:x'/></iq>"_s)));
    QVERIFY(KorviVCardIq::checkIqType(u"vCard"_s, u"vcard-temp"_s));
    QVERIFY(!KorviVCardIq::checkIqType(u"vcard"_s, u"vcard-temp"_s));
}

// The guiless main creates a QCoreApplication, so the test runs without a display. The moc output
// is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_VCardIq)
#include "tst_vcardiq.moc"
