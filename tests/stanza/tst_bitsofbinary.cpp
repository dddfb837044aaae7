// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvibitsofbinarycontentid.h"
#include "korvibitsofbinarydata.h"
#include "korvibitsofbinaryiq.h"
#include "korvitestsupport.h"

#include <QDomDocument>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using KorviTest::xmlToDom;

namespace {

// Checks the Bits of Binary types without a server: content ids in their text and URL forms, the
// data element, lists of such elements, and the IQ that requests or returns one. Tables in the
// _data functions feed the tests of the same name. Much of the checking is done by round trip: the
// helpers here write an object to a string, xmlToDom turns that into a DOM element, and a second
// object parses it and is compared. The later tests build on the same helpers, ending with the IQ,
// which combines KorviIq with the data class.
QString serialize(const KorviBitsOfBinaryData &data)
{
    QString output;
    QXmlStreamWriter writer(&output);
    data.toXmlElementFromChild(&writer);
    return output;
}

// Has a name of its own because KorviBitsOfBinaryIq derives from both KorviIq and the data class;
// one more overload of serialize would make a call with such an object ambiguous. Taking the base
// class also lets the tests write an IQ through a KorviIq reference.
QString serializeIq(const KorviIq &iq)
{
    QString output;
    QXmlStreamWriter writer(&output);
    iq.toXml(&writer);
    return output;
}

// Writes the elements side by side without a common root, so the result has to be wrapped in a
// parent before it can be parsed as XML.
QString serialize(const KorviBitsOfBinaryDataList &list)
{
    QString output;
    QXmlStreamWriter writer(&output);
    list.toXml(&writer);
    return output;
}

// Stands for a well-formed SHA-1 value of 40 hex digits. parseData pairs it with different
// contents and expects it back unchanged, so parsing doesn't compare the hash with the data.
const auto sha1Hex = u"8f35fef110ffc5df08d579a50083ff9308fb6242"_s;

} // namespace

// Lets the enum be a column type in the test tables. It has to stand outside any namespace and
// before the first addColumn or QFETCH that uses it.
Q_DECLARE_METATYPE(QCryptographicHash::Algorithm)

class tst_BitsOfBinary : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void algorithmNames_data();
    void algorithmNames();
    void fromContentId_data();
    void fromContentId();
    void cidUrl();
    void isBitsOfBinaryContentId_data();
    void isBitsOfBinaryContentId();
    void fromByteArray();
    void parseData_data();
    void parseData();
    void writeData();
    void list();
    void iq();
};

void tst_BitsOfBinary::algorithmNames_data()
{
    QTest::addColumn<QCryptographicHash::Algorithm>("algorithm");
    QTest::addColumn<QString>("name");

    QTest::newRow("md4") << QCryptographicHash::Md4 << u"md4"_s;
    QTest::newRow("md5") << QCryptographicHash::Md5 << u"md5"_s;
    // The spelling is irregular: sha1 has no hyphen, while the SHA-2 names below do.
    // fromContentId_data checks that "sha-1" is refused.
    QTest::newRow("sha1") << QCryptographicHash::Sha1 << u"sha1"_s;
    QTest::newRow("sha-224") << QCryptographicHash::Sha224 << u"sha-224"_s;
    QTest::newRow("sha-256") << QCryptographicHash::Sha256 << u"sha-256"_s;
    QTest::newRow("sha-384") << QCryptographicHash::Sha384 << u"sha-384"_s;
    QTest::newRow("sha-512") << QCryptographicHash::Sha512 << u"sha-512"_s;
    // The RealSha3 values mean the standardized SHA-3. Keccak pads its input differently and gives
    // other digests, so it must not appear under a sha3 name; a row below checks that it has none.
    QTest::newRow("sha3-224") << QCryptographicHash::RealSha3_224 << u"sha3-224"_s;
    QTest::newRow("sha3-256") << QCryptographicHash::RealSha3_256 << u"sha3-256"_s;
    QTest::newRow("sha3-384") << QCryptographicHash::RealSha3_384 << u"sha3-384"_s;
    QTest::newRow("sha3-512") << QCryptographicHash::RealSha3_512 << u"sha3-512"_s;
    QTest::newRow("blake2b-256") << QCryptographicHash::Blake2b_256 << u"blake2b-256"_s;
    QTest::newRow("blake2b-512") << QCryptographicHash::Blake2b_512 << u"blake2b-512"_s;
    // A null name marks an algorithm that content ids can't express, and the test takes its other
    // branch for it.
    QTest::newRow("keccak has no name") << QCryptographicHash::Keccak_256 << QString();
    QTest::newRow("blake2s has no name") << QCryptographicHash::Blake2s_256 << QString();
}

void tst_BitsOfBinary::algorithmNames()
{
    QFETCH(QCryptographicHash::Algorithm, algorithm);
    QFETCH(QString, name);

    KorviBitsOfBinaryContentId cid;
    cid.setAlgorithm(algorithm);
    // Hashing with the algorithm under test gives a digest of the right length, so whether the id
    // is valid depends only on the algorithm having a name.
    cid.setHash(QCryptographicHash::hash("data", algorithm));

    QCOMPARE(cid.isValid(), !name.isNull());
    if (name.isNull()) {
        // An id that can't be expressed gives empty strings, not a text with a gap where the name
        // should be.
        QVERIFY(cid.toContentId().isEmpty());
        QVERIFY(cid.toCidUrl().isEmpty());
        return;
    }

    // For SHA-1 this is "sha1+", 40 lower-case hex digits and "@bob.xmpp.org". Reading the text
    // back must give an equal id, which ties both directions to the same table of names.
    const auto expected
        = name + u'+' + QString::fromLatin1(cid.hash().toHex()) + u"@bob.xmpp.org"_s;
    QCOMPARE(cid.toContentId(), expected);
    QCOMPARE(KorviBitsOfBinaryContentId::fromContentId(expected), cid);
}

void tst_BitsOfBinary::fromContentId_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QCryptographicHash::Algorithm>("algorithm");
    QTest::addColumn<QByteArray>("hash");

    const auto hash = QByteArray::fromHex(sha1Hex.toLatin1());
    QTest::newRow("sha1") << u"sha1+%1@bob.xmpp.org"_s.arg(sha1Hex) << true
                          << QCryptographicHash::Sha1 << hash;
    // Case is ignored in the hex digits only; the rows below show that the algorithm and the
    // suffix have to be in lower case.
    QTest::newRow("upper-case hex") << u"sha1+%1@bob.xmpp.org"_s.arg(sha1Hex.toUpper()) << true
                                    << QCryptographicHash::Sha1 << hash;
    // Where the text can't be parsed, the expected values are those of an untouched object: SHA-1
    // and an empty hash.
    QTest::newRow("algorithm in capitals") << u"SHA1+%1@bob.xmpp.org"_s.arg(sha1Hex) << false
                                           << QCryptographicHash::Sha1 << QByteArray();
    QTest::newRow("url form") << u"cid:sha1+%1@bob.xmpp.org"_s.arg(sha1Hex) << false
                              << QCryptographicHash::Sha1 << QByteArray();
    QTest::newRow("other suffix") << u"sha1+%1@bob.example.org"_s.arg(sha1Hex) << false
                                  << QCryptographicHash::Sha1 << QByteArray();
    QTest::newRow("suffix in capitals") << u"sha1+%1@BOB.XMPP.ORG"_s.arg(sha1Hex) << false
                                        << QCryptographicHash::Sha1 << QByteArray();
    // Exactly one plus sign may separate algorithm and hash; none or two make the text unreadable.
    QTest::newRow("two plus signs")
        << u"sha1+ab+cd@bob.xmpp.org"_s << false << QCryptographicHash::Sha1 << QByteArray();
    QTest::newRow("no plus sign") << u"sha1@bob.xmpp.org"_s << false << QCryptographicHash::Sha1
                                  << QByteArray();
    QTest::newRow("suffix only") << u"@bob.xmpp.org"_s << false << QCryptographicHash::Sha1
                                 << QByteArray();
    QTest::newRow("unknown algorithm") << u"sha-1+%1@bob.xmpp.org"_s.arg(sha1Hex) << false
                                       << QCryptographicHash::Sha1 << QByteArray();
    // Parsed, but 19 bytes are too short for SHA-1.
    QTest::newRow("short hash") << u"sha1+%1@bob.xmpp.org"_s.arg(sha1Hex.left(38)) << false
                                << QCryptographicHash::Sha1 << hash.left(19);
    // The text parses, so algorithm and hash are kept, but SHA-256 needs 32 bytes and gets 20,
    // which makes the id invalid.
    QTest::newRow("sha-256 with a sha1 length")
        << u"sha-256+%1@bob.xmpp.org"_s.arg(sha1Hex) << false << QCryptographicHash::Sha256 << hash;
    QTest::newRow("empty") << QString() << false << QCryptographicHash::Sha1 << QByteArray();
}

void tst_BitsOfBinary::fromContentId()
{
    QFETCH(QString, input);
    QFETCH(bool, valid);
    QFETCH(QCryptographicHash::Algorithm, algorithm);
    QFETCH(QByteArray, hash);

    const auto cid = KorviBitsOfBinaryContentId::fromContentId(input);
    QCOMPARE(cid.isValid(), valid);
    QCOMPARE(cid.algorithm(), algorithm);
    // Tells the two kinds of invalid id apart: an unreadable text leaves the hash empty, while a
    // hash of the wrong length is still there to be inspected.
    QCOMPARE(cid.hash(), hash);
    if (valid) {
        // Output is in lower case whatever the input was, so the row with upper-case digits comes
        // back changed.
        QCOMPARE(cid.toContentId(), input.toLower());
    } else {
        QVERIFY(cid.toContentId().isEmpty());
    }
}

void tst_BitsOfBinary::cidUrl()
{
    const auto bare = u"sha1+%1@bob.xmpp.org"_s.arg(sha1Hex);
    const auto url = u"cid:"_s + bare;

    const auto cid = KorviBitsOfBinaryContentId::fromCidUrl(url);
    QVERIFY(cid.isValid());
    QCOMPARE(cid.toCidUrl(), url);
    QCOMPARE(cid.toContentId(), bare);
    QCOMPARE(cid, KorviBitsOfBinaryContentId::fromContentId(bare));

    // The prefix is required, must be in lower case and is removed once: "cid:cid:sha1+..." leaves
    // a text that still starts with "cid:", which is no content id.
    QVERIFY(!KorviBitsOfBinaryContentId::fromCidUrl(bare).isValid());
    QVERIFY(!KorviBitsOfBinaryContentId::fromCidUrl(u"CID:"_s + bare).isValid());
    QVERIFY(!KorviBitsOfBinaryContentId::fromCidUrl(u"cid:cid:"_s + bare).isValid());

    // Same hash, other algorithm: not equal.
    auto other = cid;
    // Only the algorithm changes while the 20 bytes stay, so a comparison that looked at the hash
    // alone would call the two equal.
    other.setAlgorithm(QCryptographicHash::Md5);
    QVERIFY(other != cid);
}

void tst_BitsOfBinary::isBitsOfBinaryContentId_data()
{
    QTest::addColumn<QString>("input");
    // The two result columns belong to two calls: bare is the answer with the default argument,
    // url the answer when the second argument asks for the URL form.
    QTest::addColumn<bool>("bare");
    QTest::addColumn<bool>("url");

    const auto bare = u"sha1+%1@bob.xmpp.org"_s.arg(sha1Hex);
    QTest::newRow("bare id") << bare << true << false;
    // True in both columns: by default the prefix is optional, and only the stricter call insists
    // on it.
    QTest::newRow("url") << u"cid:"_s + bare << true << true;
    // Neither the algorithm nor the hex digits are looked at, so a true answer doesn't mean that
    // fromContentId will give a valid id.
    QTest::newRow("form only is checked") << u"nonsense+zz@bob.xmpp.org"_s << true << false;
    QTest::newRow("no plus") << u"cid:sha1@bob.xmpp.org"_s << false << false;
    QTest::newRow("other domain") << u"cid:sha1+00@example.org"_s << false << false;
}

void tst_BitsOfBinary::isBitsOfBinaryContentId()
{
    QFETCH(QString, input);
    QFETCH(bool, bare);
    QFETCH(bool, url);
    QCOMPARE(KorviBitsOfBinaryContentId::isBitsOfBinaryContentId(input), bare);
    QCOMPARE(KorviBitsOfBinaryContentId::isBitsOfBinaryContentId(input, true), url);
}

void tst_BitsOfBinary::fromByteArray()
{
    // The length is given because the data start with a zero byte, where a plain C string would
    // end. The nine bytes are three binary ones, a space and "hello".
    const QByteArray bytes("\x00\x01\xff hello", 9);
    const auto data = KorviBitsOfBinaryData::fromByteArray(bytes);
    QCOMPARE(data.data(), bytes);
    // -1 stands for no max-age, which differs from 0; parseData_data shows how both are written.
    QCOMPARE(data.maxAge(), -1);
    QVERIFY(!data.contentType().isValid());
    QVERIFY(data.cid().isValid());
    QCOMPARE(data.cid().algorithm(), QCryptographicHash::Sha1);
    QCOMPARE(data.cid().hash(), QCryptographicHash::hash(bytes, QCryptographicHash::Sha1));

    // SHA-1 has 20 bytes, so 40 hex digits, and the anchors rule out anything before or after the
    // id.
    static const QRegularExpression form(u"^sha1\\+[0-9a-f]{40}@bob\\.xmpp\\.org$"_s);
    QVERIFY(form.match(data.cid().toContentId()).hasMatch());
    QCOMPARE(data.cid().toCidUrl(), u"cid:"_s + data.cid().toContentId());

    // Empty data still have a hash, that of zero bytes, and therefore a valid id.
    QVERIFY(KorviBitsOfBinaryData::fromByteArray({}).cid().isValid());
}

void tst_BitsOfBinary::parseData_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("maxAge");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QByteArray>("bytes");
    // Null means that no max-age attribute may be written at all, which the test checks apart from
    // the value.
    QTest::addColumn<QString>("maxAgeWritten");

    const auto cid = u"sha1+%1@bob.xmpp.org"_s.arg(sha1Hex);
    QTest::newRow("full") << u"<data xmlns='urn:xmpp:bob' cid='%1' max-age='86400' "
                             "type='image/png'>aGVsbG8=</data>"_s.arg(cid)
                          << 86400 << u"image/png"_s << QByteArray("hello") << u"86400"_s;
    QTest::newRow("no max-age") << u"<data xmlns='urn:xmpp:bob' cid='%1'/>"_s.arg(cid) << -1
                                << QString() << QByteArray() << QString();
    // A max-age that can't be read becomes 0, not -1: the attribute was there, and it is written
    // back as "0".
    QTest::newRow("max-age not a number")
        << u"<data xmlns='urn:xmpp:bob' cid='%1' max-age='soon'>aGVsbG8=</data>"_s.arg(cid) << 0
        << QString() << QByteArray("hello") << u"0"_s;
    // The number is above 2147483647, the largest value of a 32-bit int, and is treated like text
    // that is no number.
    QTest::newRow("max-age out of range")
        << u"<data xmlns='urn:xmpp:bob' cid='%1' max-age='99999999999'/>"_s.arg(cid) << 0
        << QString() << QByteArray() << u"0"_s;
    // A type that the MIME database doesn't know ends as an invalid one with an empty name, and
    // the attribute is missing when the element is written again.
    QTest::newRow("unknown content type")
        << u"<data xmlns='urn:xmpp:bob' cid='%1' type='image/x-not-known-here'/>"_s.arg(cid) << -1
        << QString() << QByteArray() << QString();
    // Line break, space and asterisk are skipped, which leaves "aGVsbG8=", the Base64 form of
    // "hello".
    QTest::newRow("base64 with line breaks and junk")
        << u"<data xmlns='urn:xmpp:bob' cid='%1'>aGVs\n bG8*=</data>"_s.arg(cid) << -1 << QString()
        << QByteArray("hello") << QString();
}

void tst_BitsOfBinary::parseData()
{
    QFETCH(QString, xml);
    QFETCH(int, maxAge);
    QFETCH(QString, contentType);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, maxAgeWritten);

    const auto element = xmlToDom(xml);
    QVERIFY(KorviBitsOfBinaryData::isBitsOfBinaryData(element));

    KorviBitsOfBinaryData data;
    data.parseElementFromChild(element);
    QCOMPARE(data.cid().toContentId(), u"sha1+%1@bob.xmpp.org"_s.arg(sha1Hex));
    QCOMPARE(data.maxAge(), maxAge);
    QCOMPARE(data.contentType().name(), contentType);
    QCOMPARE(data.data(), bytes);

    const auto written = xmlToDom(serialize(data));
    QCOMPARE(written.attribute(u"max-age"_s), maxAgeWritten);
    QCOMPARE(written.hasAttribute(u"max-age"_s), !maxAgeWritten.isNull());
    QCOMPARE(written.hasAttribute(u"type"_s), !contentType.isEmpty());

    KorviBitsOfBinaryData again;
    again.parseElementFromChild(written);
    // One pass through the parser settles the values, and a second must not change them: "soon" is
    // read as 0, written as "0" and read as 0 again.
    QCOMPARE(again, data);
}

void tst_BitsOfBinary::writeData()
{
    KorviBitsOfBinaryData data;
    // An invalid content id writes no "cid".
    const auto empty = xmlToDom(serialize(data));
    QVERIFY(KorviBitsOfBinaryData::isBitsOfBinaryData(empty));
    QVERIFY(empty.attributes().isEmpty());
    QVERIFY(empty.text().isEmpty());

    // In bits, ff 00 10 splits into the 6-bit groups 63, 48, 0 and 16, which Base64 writes as
    // "/wAQ".
    data = KorviBitsOfBinaryData::fromByteArray(QByteArray("\xff\x00\x10", 3));
    // 0 is a real value and must be written; only the -1 of an unset max-age leaves the attribute
    // out.
    data.setMaxAge(0);
    data.setContentType(QMimeDatabase().mimeTypeForName(u"image/png"_s));
    // Comparing the raw string also pins down the order of the attributes, which a DOM comparison
    // would miss.
    QCOMPARE(serialize(data),
             u"<data xmlns=\"urn:xmpp:bob\" cid=\"%1\" max-age=\"0\" "
             "type=\"image/png\">/wAQ</data>"_s.arg(data.cid().toContentId()));

    // Both the namespace and the tag name have to match, so each is wrong once here.
    QVERIFY(!KorviBitsOfBinaryData::isBitsOfBinaryData(xmlToDom(u"<data xmlns='urn:other'/>"_s)));
    QVERIFY(
        !KorviBitsOfBinaryData::isBitsOfBinaryData(xmlToDom(u"<blob xmlns='urn:xmpp:bob'/>"_s)));
}

void tst_BitsOfBinary::list()
{
    KorviBitsOfBinaryDataList list;
    // Looking in an empty list gives an empty result, so callers have to test it before use.
    QVERIFY(!list.find(KorviBitsOfBinaryData::fromByteArray("a").cid()));

    auto first = KorviBitsOfBinaryData::fromByteArray("a");
    first.setMaxAge(1);
    // The same bytes as first, so the same content id; only max-age tells them apart. The list
    // keeps both, and find returns the one added first.
    auto second = KorviBitsOfBinaryData::fromByteArray("a");
    second.setMaxAge(2);
    list << first << second << KorviBitsOfBinaryData::fromByteArray("b");
    QCOMPARE(list.find(first.cid())->maxAge(), 1);

    // Parsing replaces the list with the parent's data children, in order.
    const auto parent = xmlToDom(u"<message xmlns='jabber:client'>"_s + serialize(list)
                                 + u"<data xmlns='urn:other'/><body>x</body></message>"_s);
    // Starts with an entry that isn't in the XML, so a parser that appended would end with four
    // entries instead of three.
    KorviBitsOfBinaryDataList parsed {KorviBitsOfBinaryData::fromByteArray("stale")};
    parsed.parse(parent);
    // Both entries with the same id survive, while the data element from the other namespace and
    // the body are passed over.
    QCOMPARE(parsed.size(), 3);
    QCOMPARE(parsed, list);

    // A parent without data children empties the list; earlier entries don't stay behind.
    parsed.parse(xmlToDom(u"<message xmlns='jabber:client'/>"_s));
    QVERIFY(parsed.isEmpty());
}

void tst_BitsOfBinary::iq()
{
    // A request carries the content id only.
    KorviBitsOfBinaryIq request;
    // A new object is ready to be sent as a request: it is of type get and already has a generated
    // id.
    QCOMPARE(request.type(), KorviIq::Get);
    QVERIFY(request.id().startsWith(u"kv"_s));
    request.setTo(u"ladymacbeth@shakespeare.lit/castle"_s);
    request.setCid(KorviBitsOfBinaryData::fromByteArray("image bytes").cid());
    const auto requestDom = xmlToDom(serializeIq(request));
    const auto requestData = requestDom.firstChildElement();
    QVERIFY(KorviBitsOfBinaryData::isBitsOfBinaryData(requestData));
    QCOMPARE(requestData.attribute(u"cid"_s), request.cid().toContentId());
    // Setting the id alone doesn't bring the data along, so the element stays empty.
    QVERIFY(requestData.text().isEmpty());

    // The response carries the whole object, and the IQ's own payload hooks read it back.
    KorviBitsOfBinaryIq response;
    // The cast picks the assignment of the data part, so type and id of the IQ aren't touched. It
    // also replaces max-age and content type, which is why these are set only afterwards.
    static_cast<KorviBitsOfBinaryData &>(response)
        = KorviBitsOfBinaryData::fromByteArray("image bytes");
    response.setType(KorviIq::Result);
    response.setId(u"bob1"_s);
    response.setMaxAge(86400);
    response.setContentType(QMimeDatabase().mimeTypeForName(u"image/png"_s));

    KorviBitsOfBinaryIq parsed;
    parsed.parse(xmlToDom(serializeIq(response)));
    QCOMPARE(parsed.id(), u"bob1"_s);
    QCOMPARE(parsed.type(), KorviIq::Result);
    QCOMPARE(parsed.data(), QByteArray("image bytes"));
    QCOMPARE(parsed.cid(), response.cid());
    QCOMPARE(parsed.maxAge(), 86400);
    QCOMPARE(parsed.contentType().name(), u"image/png"_s);
    // The data element was taken by the payload hook and must not show up a second time as an
    // unknown extension.
    QVERIFY(parsed.extensions().isEmpty());

    // Through a KorviIq reference the overriding hooks run as well.
    KorviBitsOfBinaryIq viaBase;
    KorviIq &base = viaBase;
    // Base and derived reference name the same object, so the bytes read through base are visible
    // in viaBase. This works only while the hooks are virtual.
    base.parse(xmlToDom(serializeIq(response)));
    QCOMPARE(viaBase.data(), QByteArray("image bytes"));
    QCOMPARE(xmlToDom(serializeIq(base)).firstChildElement().text(),
             QString::fromLatin1(QByteArray("image bytes").toBase64()));

    // Without a data child the data stay as they were.
    parsed.parse(xmlToDom(u"<iq xmlns='jabber:client' type='result' id='x'>"
                          "<data xmlns='urn:other'>AAAA</data></iq>"_s));
    // Unlike the list above, the IQ isn't cleared by parsing. An object that is used again keeps
    // its old bytes when the new stanza has no data element in the right namespace, while the
    // foreign "AAAA" is ignored.
    QCOMPARE(parsed.data(), QByteArray("image bytes"));
}

// Runs without a GUI application, which is enough for the MIME database and the XML classes used
// here.
QTEST_GUILESS_MAIN(tst_BitsOfBinary)
#include "tst_bitsofbinary.moc"
