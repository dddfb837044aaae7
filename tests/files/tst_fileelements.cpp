// SPDX-License-Identifier: LGPL-2.1-or-later
// Hashes, file metadata, thumbnails, file sources, file shares and out-of-band URLs.
#include "korvidom_p.h"
#include "korvifileshare.h"
#include "korvifilesourcesattachment.h"
#include "korvihash.h"
#include "korvihash_p.h"
#include "korvioutofbandurl.h"
#include "korvitestsupport.h"
#include "korvitransferfileinfo.h"
#include "korviutils.h"
#include "korvixmlwriter_p.h"

#include <QCryptographicHash>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

using namespace Qt::Literals::StringLiterals;
using Korvi::HashAlgorithm;

// Allows the enumeration to be used as a test data column. The macro specialises a Qt template, so
// it must stand outside the unnamed namespace below.
Q_DECLARE_METATYPE(Korvi::HashAlgorithm)
Q_DECLARE_METATYPE(Korvi::Cipher)

namespace {

// Parses with namespace processing on, as the elements under test are told apart by namespace.
// Malformed XML aborts the program, because QVERIFY returns without a value and cannot be used in
// a function that returns one. The element stays usable after the local document is gone, since
// DOM nodes are reference counted.
QDomElement dom(const QString &xml)
{
    QDomDocument document;
    const auto result = document.setContent(xml, true);
    if (!result) {
        qFatal("Test XML does not parse: %s", qPrintable(xml));
    }
    return document.documentElement();
}

// Gives the exact text Korvi writes. Comparisons with it also fix the order of attributes and the
// short form of empty elements, which a comparison through the DOM would not notice.
template<typename T> QString xmlOf(const T &element)
{
    return QString::fromUtf8(Korvi::Private::serializeXml(element));
}

// Writes and reads back through a fresh DOM, so that round trips go through real XML text.
template<typename T> QDomElement rewritten(const T &element)
{
    return dom(xmlOf(element));
}

// Lists direct children only, in document order and with duplicates. Two hashes therefore show up
// as two "hash" entries, and one comparison checks presence, number and order.
QStringList childNames(const QDomElement &element)
{
    QStringList names;
    for (auto child = element.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        names.append(child.tagName());
    }
    return names;
}

// The same bytes as CONTENT in tests/data/files/make-fixtures.py.
const QByteArray FixtureContent = "Korvi test file\n"_ba;

// The text of a fixture file.
QString fixtureText(const QString &name)
{
    QFile file(KorviTest::dataPath(u"files/"_s + name));
    if (!file.open(QIODevice::ReadOnly)) {
        // A missing fixture stops the whole program instead of failing a single row, as this
        // helper has to return a text.
        qFatal("Missing fixture %s", qPrintable(name));
    }
    return QString::fromUtf8(file.readAll());
}

// The root element of a fixture is only a wrapper; what matters are its direct children. They
// outlive the local document in the same way as the element returned by dom().
QList<QDomElement> fixtureChildren(const QString &name)
{
    QDomDocument document;
    if (!document.setContent(fixtureText(name), true)) {
        qFatal("Fixture %s does not parse", qPrintable(name));
    }
    QList<QDomElement> children;
    for (auto child = document.documentElement().firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        children.append(child);
    }
    return children;
}

KorviHash makeHash(HashAlgorithm algorithm, const QByteArray &digest)
{
    KorviHash hash;
    hash.setAlgorithm(algorithm);
    hash.setHash(digest);
    return hash;
}

// Used by encryptedSourceParse, fileShareParse and sourcesAttachment. They rely on its AES-256-GCM
// cipher and on its single nested HTTP source, so a change here alters the counts and values
// expected there.
const auto EncryptedSourceXml
    = u"<encrypted xmlns='urn:xmpp:esfs:0' cipher='urn:xmpp:ciphers:aes-256-gcm-nopadding:0'>"
      u"<key>SuRJ2agVm/pQbJQlPq/b3Q==</key>"
      u"<iv>T8RDMBaiqn6Ci4Nw</iv>"
      u"<hash xmlns='urn:xmpp:hashes:2' "
      u"algo='sha3-256'>2XarmwTlNxDAMkvymloX3S5+VbylNrJt/l5QyPa+YoU=</hash>"
      u"<sources xmlns='urn:xmpp:sfs:0'>"
      u"<url-data xmlns='http://jabber.org/protocol/url-data'"
      u" target='https://download.example.org/a8fd3a86/file.bin'/>"
      u"</sources>"
      u"</encrypted>"_s;
;

} // namespace

// Most tests here have one of three forms: a table of XML inputs with the expected fields, a
// comparison with the exact text written, or a round trip through rewritten() into a fresh object.
// Many objects are filled with values before parsing, so that a test can tell a field that was
// cleared from one that was never touched. The class has no fields, so the tests do not depend on
// their order.
class tst_FileElements : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest finds the table of a test by name: hashAlgorithmNames_data() is called first, then
    // hashAlgorithmNames() once for each of its rows. Renaming one without the other separates
    // them.
    void hashAlgorithmNames_data();
    void hashAlgorithmNames();
    void hashParse_data();
    void hashParse();
    void hashUsedParse();
    void hashWriteOutOfRange();
    void hashClassification_data();
    void hashClassification();
    void hashesFromSlixmpp();

    void metadataFromFileInfo();
    void metadataRoundTrip();
    void metadataParse_data();
    void metadataParse();
    void metadataFilename_data();
    void metadataFilename();

    void thumbnailParse_data();
    void thumbnailParse();
    void thumbnailWrite_data();
    void thumbnailWrite();

    void httpSource();
    void encryptedSourceParse_data();
    void encryptedSourceParse();
    void encryptedSourceRoundTrip_data();
    void encryptedSourceRoundTrip();
    void fileShareParse();
    void fileShareDisposition_data();
    void fileShareDisposition();
    void fileShareWrite();
    void sourcesAttachment();
    void visitAndAddSources();
    void hostileFileShares_data();
    void hostileFileShares();

    void outOfBandUrl_data();
    void outOfBandUrl();
    void outOfBandUrlsFromSlixmpp();

    void slixmppReadsKorviOutput();
};

// Names are matched exactly, including case. A name that is not in the table reads as Unknown, and
// Unknown is written as an empty name, so the original spelling is not preserved.
void tst_FileElements::hashAlgorithmNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<HashAlgorithm>("algorithm");
    // The name written back; differs from the name read for names the library does not know.
    QTest::addColumn<QString>("writtenName");

    const QList<std::pair<const char *, HashAlgorithm>> rows = {
        {"md2", HashAlgorithm::Md2},
        {"md5", HashAlgorithm::Md5},
        {"shake128", HashAlgorithm::Shake128},
        {"shake256", HashAlgorithm::Shake256},
        {"sha-1", HashAlgorithm::Sha1},
        {"sha-224", HashAlgorithm::Sha224},
        {"sha-256", HashAlgorithm::Sha256},
        {"sha-384", HashAlgorithm::Sha384},
        {"sha-512", HashAlgorithm::Sha512},
        {"sha3-256", HashAlgorithm::Sha3_256},
        {"sha3-512", HashAlgorithm::Sha3_512},
        {"blake2b-256", HashAlgorithm::Blake2b_256},
        {"blake2b-512", HashAlgorithm::Blake2b_512},
    };
    for (const auto &[name, algorithm] : rows) {
        // The name serves as row title, input and expected output, because a known algorithm must
        // be written back under the name it was read from.
        QTest::newRow(name) << QString::fromLatin1(name) << algorithm << QString::fromLatin1(name);
    }
    // The null string becomes algo='' in the test's XML, so this row covers an attribute that is
    // present but empty. The missing attribute is covered in hashParse_data().
    QTest::newRow("empty name") << QString() << HashAlgorithm::Unknown << QString();
    QTest::newRow("upper case") << u"SHA-256"_s << HashAlgorithm::Unknown << QString();
    QTest::newRow("unknown name") << u"md17"_s << HashAlgorithm::Unknown << QString();
    QTest::newRow("slixmpp's BLAKE2b name")
        << u"BLAKE2b256"_s << HashAlgorithm::Unknown << QString();
}

void tst_FileElements::hashAlgorithmNames()
{
    QFETCH(QString, name);
    QFETCH(HashAlgorithm, algorithm);
    QFETCH(QString, writtenName);

    KorviHash hash;
    // "AQID" is Base64 for the bytes 1, 2 and 3. The digest must be kept even in the rows where
    // the algorithm is unknown.
    QVERIFY(hash.parse(dom(u"<hash xmlns='urn:xmpp:hashes:2' algo='%1'>AQID</hash>"_s.arg(name))));
    QCOMPARE(hash.algorithm(), algorithm);
    QCOMPARE(hash.hash(), "\x01\x02\x03"_ba);

    const auto written = rewritten(hash);
    QCOMPARE(written.namespaceURI(), u"urn:xmpp:hashes:2"_s);
    // Needed besides the comparison below: attribute() returns an empty string for a missing
    // attribute too, so the rows for unknown names would pass without "algo" being written.
    QVERIFY(written.hasAttribute(u"algo"_s));
    QCOMPARE(written.attribute(u"algo"_s), writtenName);
    QCOMPARE(written.text(), u"AQID"_s);

    KorviHashUsed used;
    // The element without a digest shares the name rules, so the same rows are run through it.
    QVERIFY(used.parse(dom(u"<hash-used xmlns='urn:xmpp:hashes:2' algo='%1'/>"_s.arg(name))));
    QCOMPARE(used.algorithm(), algorithm);
    QCOMPARE(xmlOf(used),
             u"<hash-used xmlns=\"urn:xmpp:hashes:2\" algo=\"%1\"/>"_s.arg(writtenName));
}

void tst_FileElements::hashParse_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<HashAlgorithm>("algorithm");
    QTest::addColumn<QByteArray>("digest");

    // Refused elements leave the object as it was: Sha512 with the bytes "old".
    QTest::newRow("other namespace")
        << u"<hash xmlns='urn:xmpp:hashes:1' algo='sha-256'>AQID</hash>"_s << false
        << HashAlgorithm::Sha512 << "old"_ba;
    QTest::newRow("hash-used element") << u"<hash-used xmlns='urn:xmpp:hashes:2' algo='sha-256'/>"_s
                                       << false << HashAlgorithm::Sha512 << "old"_ba;
    // A missing algorithm does not refuse the element. It reads as Unknown and the digest is still
    // decoded.
    QTest::newRow("no algo") << u"<hash xmlns='urn:xmpp:hashes:2'>AQID</hash>"_s << true
                             << HashAlgorithm::Unknown << "\x01\x02\x03"_ba;
    // An element without text is accepted with an empty digest, which must replace the old bytes
    // instead of leaving them.
    QTest::newRow("empty text") << u"<hash xmlns='urn:xmpp:hashes:2' algo='sha-1'/>"_s << true
                                << HashAlgorithm::Sha1 << QByteArray();
    // Characters outside the Base64 alphabet are skipped while decoding: the text shrinks to
    // "AQID", which gives the bytes 1, 2 and 3.
    QTest::newRow("line breaks and stray characters")
        << u"<hash xmlns='urn:xmpp:hashes:2' algo='md5'>\n  AQ*I\nD  </hash>"_s << true
        << HashAlgorithm::Md5 << "\x01\x02\x03"_ba;
}

void tst_FileElements::hashParse()
{
    QFETCH(QString, xml);
    QFETCH(bool, accepted);
    QFETCH(HashAlgorithm, algorithm);
    QFETCH(QByteArray, digest);

    // The starting values differ from what the accepted rows expect, so a field that parse()
    // forgets to set is noticed, as is one that a refused element changes.
    auto hash = makeHash(HashAlgorithm::Sha512, "old"_ba);
    QCOMPARE(hash.parse(dom(xml)), accepted);
    QCOMPARE(hash.algorithm(), algorithm);
    QCOMPARE(hash.hash(), digest);
}

void tst_FileElements::hashUsedParse()
{
    KorviHashUsed used(HashAlgorithm::Sha256);
    // The first element has the right namespace and the wrong tag, the second the reverse. Both
    // must match, and neither attempt may change the algorithm.
    QVERIFY(!used.parse(dom(u"<hash xmlns='urn:xmpp:hashes:2' algo='md5'>AQID</hash>"_s)));
    QVERIFY(!used.parse(dom(u"<hash-used xmlns='urn:xmpp:hashes:1' algo='md5'/>"_s)));
    QCOMPARE(used.algorithm(), HashAlgorithm::Sha256);

    // An accepted element without "algo" resets the algorithm to Unknown; the earlier Sha256 must
    // not survive.
    QVERIFY(used.parse(dom(u"<hash-used xmlns='urn:xmpp:hashes:2'/>"_s)));
    QCOMPARE(used.algorithm(), HashAlgorithm::Unknown);
}

// Writing looks up the algorithm's name with a bounds check, so a value cast from outside the
// enumeration throws instead of reading past the table of names.
void tst_FileElements::hashWriteOutOfRange()
{
    const auto outside = HashAlgorithm(14);
    // Written out by hand because the message is examined as well; the macro used further down
    // only checks the type of the exception.
    try {
        (void)xmlOf(makeHash(outside, "abc"_ba));
        QFAIL("Writing an algorithm outside the enumeration must throw");
    } catch (const std::out_of_range &error) {
        // The message comes from the standard library and shows that the exception is the one of a
        // checked array access. Its wording is up to the library implementation.
        QCOMPARE(error.what(), "array::at");
    }
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, (void)xmlOf(KorviHashUsed(outside)));
}

// Strength begins at SHA-224: SHA-1, both SHAKE variants and the MD algorithms count as weak.
// Priorities run from 0 to 13 without a repeat among the known algorithms, so two different ones
// never tie.
void tst_FileElements::hashClassification_data()
{
    QTest::addColumn<HashAlgorithm>("algorithm");
    QTest::addColumn<bool>("strong");
    QTest::addColumn<int>("priority");

    QTest::newRow("unknown") << HashAlgorithm::Unknown << false << 0;
    QTest::newRow("md2") << HashAlgorithm::Md2 << false << 1;
    QTest::newRow("md5") << HashAlgorithm::Md5 << false << 2;
    QTest::newRow("shake128") << HashAlgorithm::Shake128 << false << 3;
    QTest::newRow("shake256") << HashAlgorithm::Shake256 << false << 4;
    QTest::newRow("sha-1") << HashAlgorithm::Sha1 << false << 5;
    QTest::newRow("sha-224") << HashAlgorithm::Sha224 << true << 6;
    QTest::newRow("sha-256") << HashAlgorithm::Sha256 << true << 7;
    QTest::newRow("sha-384") << HashAlgorithm::Sha384 << true << 8;
    QTest::newRow("sha-512") << HashAlgorithm::Sha512 << true << 9;
    QTest::newRow("sha3-256") << HashAlgorithm::Sha3_256 << true << 10;
    // BLAKE2b-256 ranks below SHA3-512 although its value is higher.
    QTest::newRow("sha3-512") << HashAlgorithm::Sha3_512 << true << 12;
    QTest::newRow("blake2b-256") << HashAlgorithm::Blake2b_256 << true << 11;
    QTest::newRow("blake2b-512") << HashAlgorithm::Blake2b_512 << true << 13;
    // Unlike writing, classifying a value outside the enumeration does not throw. It ranks like
    // Unknown: not strong, with priority 0.
    QTest::newRow("outside the enumeration") << HashAlgorithm(14) << false << 0;
}

void tst_FileElements::hashClassification()
{
    QFETCH(HashAlgorithm, algorithm);
    QFETCH(bool, strong);
    QFETCH(int, priority);

    QCOMPARE(Korvi::Private::isStrongHashAlgorithm(algorithm), strong);
    // The cast gives both sides of the comparison the type of the "priority" column.
    QCOMPARE(int(Korvi::Private::hashPriority(algorithm)), priority);
}

void tst_FileElements::hashesFromSlixmpp()
{
    // slixmpp computed these digests of the fixture content; each must be the one Qt computes
    // for the algorithm the name stands for.
    const QHash<QString, std::pair<HashAlgorithm, QCryptographicHash::Algorithm>> expected = {
        {u"sha-1"_s, {HashAlgorithm::Sha1, QCryptographicHash::Sha1}},
        {u"sha-256"_s, {HashAlgorithm::Sha256, QCryptographicHash::Sha256}},
        {u"sha-512"_s, {HashAlgorithm::Sha512, QCryptographicHash::Sha512}},
        {u"sha3-256"_s, {HashAlgorithm::Sha3_256, QCryptographicHash::Sha3_256}},
        {u"sha3-512"_s, {HashAlgorithm::Sha3_512, QCryptographicHash::Sha3_512}},
        // slixmpp's own names for BLAKE2b are not the XEP-0300 names: read as unknown, the
        // digest is still kept.
        {u"BLAKE2b256"_s, {HashAlgorithm::Unknown, QCryptographicHash::Blake2b_256}},
        {u"BLAKE2b512"_s, {HashAlgorithm::Unknown, QCryptographicHash::Blake2b_512}},
    };

    const auto elements = fixtureChildren(u"hashes.xml"_s);
    // A fixture with more or fewer elements than the table fails here. The loop below only checks
    // the elements it finds and would not notice a missing one.
    QCOMPARE(elements.size(), expected.size());
    for (const auto &element : elements) {
        const auto name = element.attribute(u"algo"_s);
        // Checked before the lookup, since value() on an absent key would return a default pair
        // and blur the reason for the failure.
        QVERIFY2(expected.contains(name), qPrintable(name));
        const auto [algorithm, qtAlgorithm] = expected.value(name);

        KorviHash hash;
        QVERIFY(hash.parse(element));
        QCOMPARE(hash.algorithm(), algorithm);
        // The reference digest is computed by Qt from the fixture content, so Korvi's reading of
        // slixmpp's output is compared with an independent result.
        QCOMPARE(hash.hash(), QCryptographicHash::hash(FixtureContent, qtAlgorithm));
    }
}

void tst_FileElements::metadataFromFileInfo()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The file lies in a subdirectory so that the test can see that only "cat.png" becomes the
    // file name, without any part of the path.
    QVERIFY(QDir(dir.path()).mkdir(u"photos"_s));
    const auto path = dir.filePath(u"photos/cat.png"_s);
    // Only the PNG signature and the start of an IHDR chunk; enough for content sniffing.
    const auto png
        = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452000000010000000108060000");
    {
        // The block closes the file before QFileInfo looks at it. Otherwise the data could still
        // be in the write buffer, and size, modification time and sniffed type could be wrong.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(png);
    }

    const QFileInfo info(path);
    const auto metadata = KorviFileMetadata::fromFileInfo(info);
    QCOMPARE(metadata.filename(), u"cat.png"_s);
    QCOMPARE(metadata.size(), quint64(png.size()));
    // Checks that the optional is set before the next line looks into it; reading an empty one
    // would be undefined behaviour.
    QVERIFY(metadata.mediaType());
    QCOMPARE(metadata.mediaType()->name(), u"image/png"_s);
    QCOMPARE(metadata.lastModified(), info.fileTime(QFileDevice::FileModificationTime));
    // Two invalid times would compare equal, so the comparison above only means something together
    // with this check.
    QVERIFY(metadata.lastModified()->isValid());
    // What a file's directory entry and content type do not tell stays unset. In particular, no
    // hash is calculated on the way.
    QVERIFY(!metadata.description());
    QVERIFY(metadata.hashes().isEmpty());
    QVERIFY(!metadata.height());
    QVERIFY(!metadata.width());
    QVERIFY(!metadata.length());
    QVERIFY(metadata.thumbnails().isEmpty());

    const auto written = rewritten(metadata);
    QCOMPARE(written.tagName(), u"file"_s);
    QCOMPARE(written.namespaceURI(), u"urn:xmpp:file:metadata:0"_s);
    // Unset fields leave no element behind, so the complete list of children consists of the four
    // fields that were filled in.
    QCOMPARE(childNames(written), QStringList({u"date"_s, u"media-type"_s, u"name"_s, u"size"_s}));
    QCOMPARE(written.firstChildElement(u"name"_s).text(), u"cat.png"_s);
    // The file time is local time, which is written in UTC: a peer reads the same instant.
    const auto date = written.firstChildElement(u"date"_s).text();
    QVERIFY2(date.endsWith(u'Z'), qPrintable(date));
    // QDateTime compares instants, so the UTC time read back may equal the local time of the file.
    // Milliseconds must survive the text form for this to hold.
    QCOMPARE(KorviUtils::datetimeFromString(date), *metadata.lastModified());
}

void tst_FileElements::metadataRoundTrip()
{
    // Every field of the metadata is set in this test, including a thumbnail with all of its own
    // fields, so a field dropped by writing or parsing leaves a visible gap.
    KorviThumbnail thumbnail;
    thumbnail.setUri(u"cid:sha1+ffd7c8d28e9c5e82afea41f97108c6b4@bob.xmpp.org"_s);
    thumbnail.setMediaType(QMimeDatabase().mimeTypeForName(u"image/png"_s));
    thumbnail.setWidth(128);
    thumbnail.setHeight(96);

    KorviFileMetadata metadata;
    // The 7 milliseconds check the padding: they have to be written as ".007", not as ".7".
    metadata.setLastModified(QDateTime({2024, 1, 2}, {3, 4, 5, 7}, Qt::UTC));
    // Contains "<", ">" and "&", which must be escaped on writing and restored on reading.
    metadata.setDescription(u"Holiday <photo> & more"_s);
    // Two hashes of different algorithms, each with the 32 bytes of a 256-bit digest. The second
    // is examined after parsing, which shows that neither order nor content is mixed up.
    metadata.setHashes({makeHash(HashAlgorithm::Sha256, QByteArray(32, 'a')),
                        makeHash(HashAlgorithm::Blake2b_256, QByteArray(32, 'b'))});
    metadata.setHeight(1080);
    metadata.setLength(63000);
    metadata.setMediaType(QMimeDatabase().mimeTypeForName(u"video/mp4"_s));
    metadata.setFilename(u"holiday.mp4"_s);
    // Larger than 4294967295, the highest 32-bit value, so a size narrowed to 32 bits anywhere on
    // the way would come back wrong.
    metadata.setSize(Q_UINT64_C(5000000000));
    metadata.setThumbnails({thumbnail});
    metadata.setWidth(1920);

    const auto written = rewritten(metadata);
    // Alphabetical order, hashes after "desc" and thumbnails after "size".
    QCOMPARE(childNames(written),
             QStringList({u"date"_s, u"desc"_s, u"hash"_s, u"hash"_s, u"height"_s, u"length"_s,
                          u"media-type"_s, u"name"_s, u"size"_s, u"thumbnail"_s, u"width"_s}));
    QCOMPARE(written.firstChildElement(u"date"_s).text(), u"2024-01-02T03:04:05.007Z"_s);

    // Parsing goes into a new object, so each value compared below must have come from the XML and
    // cannot be left over.
    KorviFileMetadata parsed;
    QVERIFY(parsed.parse(written));
    QCOMPARE(parsed.lastModified(), metadata.lastModified());
    QCOMPARE(parsed.description(), metadata.description());
    QCOMPARE(parsed.hashes().size(), 2);
    QCOMPARE(parsed.hashes().at(1).algorithm(), HashAlgorithm::Blake2b_256);
    QCOMPARE(parsed.hashes().at(1).hash(), QByteArray(32, 'b'));
    QCOMPARE(parsed.height(), 1080u);
    QCOMPARE(parsed.length(), 63000u);
    QCOMPARE(parsed.mediaType()->name(), u"video/mp4"_s);
    QCOMPARE(parsed.filename(), u"holiday.mp4"_s);
    QCOMPARE(parsed.size(), Q_UINT64_C(5000000000));
    QCOMPARE(parsed.width(), 1920u);
    QCOMPARE(parsed.thumbnails().size(), 1);
    QCOMPARE(parsed.thumbnails().at(0).uri(), thumbnail.uri());
    QCOMPARE(parsed.thumbnails().at(0).width(), 128u);
    QCOMPARE(parsed.thumbnails().at(0).height(), 96u);

    // Copies share until one of them is changed.
    auto copy = parsed;
    copy.setFilename(u"other.mp4"_s);
    copy.setHashes({});
    QCOMPARE(parsed.filename(), u"holiday.mp4"_s);
    QCOMPARE(parsed.hashes().size(), 2);
}

// Fields distinguish absent from unreadable: without an element the number stays unset, while an
// element whose text is no number in range yields 0. Neither case makes parse() fail.
void tst_FileElements::metadataParse_data()
{
    QTest::addColumn<QString>("children");
    QTest::addColumn<std::optional<uint32_t>>("height");
    QTest::addColumn<std::optional<quint64>>("size");
    QTest::addColumn<int>("hashCount");
    QTest::addColumn<int>("thumbnailCount");
    // The "media-type" element written back; null when no media type is set.
    QTest::addColumn<QString>("writtenMediaType");

    using Height = std::optional<uint32_t>;
    using Size = std::optional<quint64>;

    QTest::newRow("empty") << QString() << Height() << Size() << 0 << 0 << QString();
    QTest::newRow("height of letters")
        << u"<height>tall</height>"_s << Height(0) << Size() << 0 << 0 << QString();
    // 4294967296 is one more than 32 bits can hold and reads as 0. The next row shows that
    // 4294967295 is still taken as it is.
    QTest::newRow("height above 32 bits")
        << u"<height>4294967296</height>"_s << Height(0) << Size() << 0 << 0 << QString();
    QTest::newRow("largest height")
        << u"<height>4294967295</height>"_s << Height(4294967295u) << Size() << 0 << 0 << QString();
    QTest::newRow("negative size")
        << u"<size>-5</size>"_s << Height() << Size(0) << 0 << 0 << QString();
    // 18446744073709551616 is 2 to the power of 64, one above the largest size that can be stored,
    // so it reads as 0 and does not wrap or saturate.
    QTest::newRow("size above 64 bits")
        << u"<size>18446744073709551616</size>"_s << Height() << Size(0) << 0 << 0 << QString();
    // A hash from another namespace is passed over without refusing the file element around it.
    QTest::newRow("hash in another namespace")
        << u"<hash xmlns='urn:xmpp:hashes:1' algo='sha-256'>AQID</hash>"_s << Height() << Size()
        << 0 << 0 << QString();
    // The "name" element stands between the two hashes, so collecting must go on past other
    // children and not stop at the first gap.
    QTest::newRow("hash children in document order")
        << u"<hash xmlns='urn:xmpp:hashes:2' algo='sha-256'>AQID</hash><name>x</name>"
           u"<hash xmlns='urn:xmpp:hashes:2' algo='md5'>AQID</hash>"_s
        << Height() << Size() << 2 << 0 << QString();
    // The media type is set but invalid here, and it is written back as an empty element. This is
    // why the expected text is an empty string and not a null one.
    QTest::newRow("unknown media type") << u"<media-type>application/x-no-such-type</media-type>"_s
                                        << Height() << Size() << 0 << 0 << u""_s;
    QTest::newRow("known media type") << u"<media-type>image/jpeg</media-type>"_s << Height()
                                      << Size() << 0 << 0 << u"image/jpeg"_s;
    // Of the four thumbnails, the first has a negative width, the second a width above 32 bits and
    // the third no uri. Only "c" remains, and the file element is still accepted.
    QTest::newRow("invalid thumbnail left out")
        << u"<thumbnail xmlns='urn:xmpp:thumbs:1' uri='a' width='-1'/>"
           u"<thumbnail xmlns='urn:xmpp:thumbs:1' uri='b' width='4294967296'/>"
           u"<thumbnail xmlns='urn:xmpp:thumbs:1'/>"
           u"<thumbnail xmlns='urn:xmpp:thumbs:1' uri='c'/>"_s
        << Height() << Size() << 0 << 1 << QString();
    // Height and size are found by tag name alone, whatever their namespace. Hashes and
    // thumbnails, in contrast, are recognised by namespace as well.
    QTest::newRow("children in another namespace")
        << u"<height xmlns='urn:example'>7</height><size xmlns=''>9</size>"_s << Height(7)
        << Size(9) << 0 << 0 << QString();
}

void tst_FileElements::metadataParse()
{
    QFETCH(QString, children);
    QFETCH(std::optional<uint32_t>, height);
    QFETCH(std::optional<quint64>, size);
    QFETCH(int, hashCount);
    QFETCH(int, thumbnailCount);
    QFETCH(QString, writtenMediaType);

    KorviFileMetadata metadata;
    // Every row must be accepted: unusable numbers, hashes and thumbnails are the sender's loss
    // and do not discard the rest of the metadata.
    QVERIFY(
        metadata.parse(dom(u"<file xmlns='urn:xmpp:file:metadata:0'>%1</file>"_s.arg(children))));
    QCOMPARE(metadata.height(), height);
    QCOMPARE(metadata.size(), size);
    QCOMPARE(metadata.hashes().size(), hashCount);
    QCOMPARE(metadata.thumbnails().size(), thumbnailCount);

    const auto mediaType = rewritten(metadata).firstChildElement(u"media-type"_s);
    // Separates a missing element from an empty one. The text comparison below cannot do that,
    // since null and empty strings compare equal.
    QCOMPARE(mediaType.isNull(), writtenMediaType.isNull());
    QCOMPARE(mediaType.text(), writtenMediaType);
    if (!writtenMediaType.isNull()) {
        QVERIFY(metadata.mediaType());
        // An empty element was written for a type that the MIME database does not know, so set but
        // invalid is the expected state in that case.
        QCOMPARE(metadata.mediaType()->isValid(), !writtenMediaType.isEmpty());
    }
}

// Only the part after the last "/" or "\" is kept, on any platform. If nothing usable is left, the
// name is unset and not replaced by an invented one.
void tst_FileElements::metadataFilename_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<std::optional<QString>>("filename");

    using Name = std::optional<QString>;
    // Escapes the name because it becomes part of XML text; a "<" or "&" in a new row would
    // otherwise break the document.
    const auto named = [](const QString &name) {
        return u"<file xmlns='urn:xmpp:file:metadata:0'><name>%1</name></file>"_s.arg(
            name.toHtmlEscaped());
    };
    QTest::newRow("plain") << named(u"report.pdf"_s) << Name(u"report.pdf"_s);
    // Only the complete names "." and ".." are rejected. A name that merely starts with dots is an
    // ordinary file name.
    QTest::newRow("leading dots in a name") << named(u"..hidden"_s) << Name(u"..hidden"_s);
    QTest::newRow("spaces kept") << named(u" a b "_s) << Name(u" a b "_s);
    QTest::newRow("directories") << named(u"photos/2024/cat.png"_s) << Name(u"cat.png"_s);
    QTest::newRow("absolute path") << named(u"/etc/passwd"_s) << Name(u"passwd"_s);
    QTest::newRow("parent directories") << named(u"../../.bashrc"_s) << Name(u".bashrc"_s);
    QTest::newRow("backslashes") << named(u"..\\..\\Windows\\evil.exe"_s) << Name(u"evil.exe"_s);
    // Both separators count together and the last one wins: "a\b/c" is cut at the "/" and leaves
    // "c".
    QTest::newRow("mixed separators") << named(u"a\\b/c"_s) << Name(u"c"_s);
    // The drive disappears with the directories here, since the cut is made after the last
    // backslash. A ":" that remains in the last part is the subject of the rows further down.
    QTest::newRow("drive and directories")
        << named(u"C:\\Windows\\evil.exe"_s) << Name(u"evil.exe"_s);
    QTest::newRow("empty") << named(QString()) << Name();
    QTest::newRow("dot") << named(u"."_s) << Name();
    QTest::newRow("dot dot") << named(u".."_s) << Name();
    // The check for "." and ".." must come after the directories are cut off, or the ".." left
    // over from "a/.." would get through.
    QTest::newRow("ends in dot dot") << named(u"a/.."_s) << Name();
    QTest::newRow("ends in separator") << named(u"photos/"_s) << Name();
    // What is left must not name a drive, a stream or hide characters: ":" and controls become "_".
    QTest::newRow("drive letter") << fixtureText(u"names/drive-letter.xml"_s)
                                  << Name(u"C_evil.exe"_s);
    // Replacing ":" must likewise happen on what remains after the cut, as the drive letter here
    // only comes first once the directory is gone.
    QTest::newRow("drive letter after a directory")
        << fixtureText(u"names/drive-letter-after-directory.xml"_s) << Name(u"C_evil.exe"_s);
    QTest::newRow("alternate data stream")
        << fixtureText(u"names/alternate-data-stream.xml"_s) << Name(u"notes.txt_hidden.exe"_s);
    QTest::newRow("control characters")
        << fixtureText(u"names/control-characters.xml"_s) << Name(u"a_b_c_d_e_f_g.txt"_s);
    // Controls of text direction would show "invoice\u202Efdp.exe" as "invoiceexe.pdf".
    QTest::newRow("right-to-left override")
        << fixtureText(u"names/right-to-left-override.xml"_s) << Name(u"invoice_fdp.exe"_s);
    QTest::newRow("direction controls") << fixtureText(u"names/direction-controls.xml"_s)
                                        << Name(u"a_b_c_d_e_f_g_h_i_j_k_l_m.txt"_s);
    // U+200D, the zero-width joiner, is invisible too, but it affects how the letters beside it
    // are joined and is part of the spelling. It must not be replaced along with the direction
    // controls.
    QTest::newRow("joiners kept") << named(u"\u0645\u200D\u0645.txt"_s)
                                  << Name(u"\u0645\u200D\u0645.txt"_s);
}

void tst_FileElements::metadataFilename()
{
    QFETCH(QString, xml);
    QFETCH(std::optional<QString>, filename);

    KorviFileMetadata metadata;
    // Starting with a name shows the difference between rejecting and ignoring: a "name" element
    // with unusable content must clear "previous", not leave it in place.
    metadata.setFilename(u"previous"_s);
    QVERIFY(metadata.parse(dom(xml)));
    QCOMPARE(metadata.filename(), filename);

    // A missing "name" child keeps the name.
    QVERIFY(metadata.parse(dom(u"<file xmlns='urn:xmpp:file:metadata:0'/>"_s)));
    QCOMPARE(metadata.filename(), filename);

    // A transfer offer's name gets the same treatment.
    QDomDocument document;
    auto offered = document.createElementNS(
        u"http://jabber.org/protocol/si/profile/file-transfer"_s, u"file"_s);
    // The row's name is taken unescaped from its DOM and set as an attribute through the DOM, so
    // it reaches the transfer code unchanged without a second round of escaping.
    offered.setAttribute(u"name"_s, dom(xml).firstChildElement(u"name"_s).text());
    document.appendChild(offered);
    KorviTransferFileInfo info;
    info.parse(document.documentElement());
    // The transfer offer has a plain string for the name, so a rejected name appears as an empty
    // string where the metadata has an unset value.
    QCOMPARE(info.name(), filename.value_or(QString()));
}

// A thumbnail must have a "uri" attribute, but its value may be empty. Rows that are refused can
// still expect values, because parse() keeps what it had read before the error.
void tst_FileElements::thumbnailParse_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("mediaType");
    QTest::addColumn<std::optional<uint32_t>>("width");
    QTest::addColumn<std::optional<uint32_t>>("height");

    using Size = std::optional<uint32_t>;
    QTest::newRow("with sizes")
        << u"<thumbnail xmlns='urn:xmpp:thumbs:1' uri='cid:x@bob.xmpp.org' media-type='image/png'"
           u" width='128' height='96'/>"_s
        << true << u"cid:x@bob.xmpp.org"_s << u"image/png"_s << Size(128) << Size(96);
    QTest::newRow("without sizes")
        << u"<thumbnail xmlns='urn:xmpp:thumbs:1' uri='https://example.org/t.jpg'/>"_s << true
        << u"https://example.org/t.jpg"_s << QString() << Size() << Size();
    // An empty size attribute counts as absent and is no error.
    QTest::newRow("empty sizes") << u"<thumbnail xmlns='urn:xmpp:thumbs:1' uri='u' width=''"
                                    u" height=''/>"_s
                                 << true << u"u"_s << QString() << Size() << Size();
    QTest::newRow("empty uri") << u"<thumbnail xmlns='urn:xmpp:thumbs:1' uri=''/>"_s << true
                               << QString() << QString() << Size() << Size();
    // Refused for the missing uri before the width is looked at, so the width stays unset although
    // its attribute is valid.
    QTest::newRow("no uri") << u"<thumbnail xmlns='urn:xmpp:thumbs:1' width='1'/>"_s << false
                            << QString() << QString() << Size() << Size();
    QTest::newRow("other namespace") << u"<thumbnail xmlns='urn:xmpp:thumbs:0' uri='u'/>"_s << false
                                     << QString() << QString() << Size() << Size();
    // Stricter than the height and width of the file itself: a number out of range refuses the
    // thumbnail instead of becoming 0. The uri has already been read by then.
    QTest::newRow("negative width")
        << u"<thumbnail xmlns='urn:xmpp:thumbs:1' uri='u' width='-1'/>"_s << false << u"u"_s
        << QString() << Size() << Size();
    QTest::newRow("width above 32 bits")
        << u"<thumbnail xmlns='urn:xmpp:thumbs:1' uri='u' width='4294967296'/>"_s << false << u"u"_s
        << QString() << Size() << Size();
    // The width read before the bad height stays set.
    QTest::newRow("height of letters")
        << u"<thumbnail xmlns='urn:xmpp:thumbs:1' uri='u' width='5' height='tall'/>"_s << false
        << u"u"_s << QString() << Size(5) << Size();
}

void tst_FileElements::thumbnailParse()
{
    QFETCH(QString, xml);
    QFETCH(bool, accepted);
    QFETCH(QString, uri);
    QFETCH(QString, mediaType);
    QFETCH(std::optional<uint32_t>, width);
    QFETCH(std::optional<uint32_t>, height);

    KorviThumbnail thumbnail;
    QCOMPARE(thumbnail.parse(dom(xml)), accepted);
    QCOMPARE(thumbnail.uri(), uri);
    // A default QMimeType is invalid and has an empty name, so rows without a media type pass both
    // this check and the next.
    QCOMPARE(thumbnail.mediaType().isValid(), !mediaType.isEmpty());
    QCOMPARE(thumbnail.mediaType().name(), mediaType);
    QCOMPARE(thumbnail.width(), width);
    QCOMPARE(thumbnail.height(), height);
}

// Optional attributes are left out when unset. The expected texts are complete, so they also fix
// the order uri, media-type, width, height.
void tst_FileElements::thumbnailWrite_data()
{
    QTest::addColumn<QString>("mediaType");
    QTest::addColumn<std::optional<uint32_t>>("width");
    QTest::addColumn<std::optional<uint32_t>>("height");
    QTest::addColumn<QString>("xml");

    using Size = std::optional<uint32_t>;
    QTest::newRow("uri alone") << QString() << Size() << Size()
                               << u"<thumbnail xmlns=\"urn:xmpp:thumbs:1\" uri=\"cid:a\"/>"_s;
    // An invalid media type is omitted entirely here, whereas file metadata writes an empty
    // element for it.
    QTest::newRow("unknown media type")
        << u"image/x-no-such-type"_s << Size() << Size()
        << u"<thumbnail xmlns=\"urn:xmpp:thumbs:1\" uri=\"cid:a\"/>"_s;
    // Zero is a value and must be written; only an unset size is left out. 4294967295 is the
    // largest that fits and must not turn negative.
    QTest::newRow("everything")
        << u"image/png"_s << Size(0) << Size(4294967295u)
        << u"<thumbnail xmlns=\"urn:xmpp:thumbs:1\" uri=\"cid:a\" media-type=\"image/png\""
           u" width=\"0\" height=\"4294967295\"/>"_s;
}

void tst_FileElements::thumbnailWrite()
{
    QFETCH(QString, mediaType);
    QFETCH(std::optional<uint32_t>, width);
    QFETCH(std::optional<uint32_t>, height);
    QFETCH(QString, xml);

    KorviThumbnail thumbnail;
    thumbnail.setUri(u"cid:a"_s);
    // An empty column means that no media type is set at all. For an unknown name the lookup
    // returns an invalid type, so both ways of having no type are covered.
    if (!mediaType.isEmpty()) {
        thumbnail.setMediaType(QMimeDatabase().mimeTypeForName(mediaType));
    }
    thumbnail.setWidth(width);
    thumbnail.setHeight(height);
    QCOMPARE(xmlOf(thumbnail), xml);
}

void tst_FileElements::httpSource()
{
    KorviHttpFileSource source(QUrl(u"https://old.example.org/"_s));
    // The tag is right but the namespace is not, so the element is refused and the old URL has to
    // stay.
    QVERIFY(!source.parse(dom(u"<url-data xmlns='urn:example' target='https://a/'/>"_s)));
    QCOMPARE(source.url(), QUrl(u"https://old.example.org/"_s));

    // The target is not mandatory. Its absence is accepted and clears the URL, in contrast to the
    // refused element above.
    QVERIFY(source.parse(dom(u"<url-data xmlns='http://jabber.org/protocol/url-data'/>"_s)));
    QVERIFY(source.url().isEmpty());

    // The URL is written fully percent-encoded as UTF-8: "ü" becomes %C3%BC, "ß" becomes %C3%9F
    // and a space becomes %20, while "?" and "=" keep their meaning as delimiters.
    source.setUrl(QUrl(u"https://upload.example.org/f00/Grüße aus Köln.jpg?a=b c"_s));
    const auto written = rewritten(source);
    QCOMPARE(written.namespaceURI(), u"http://jabber.org/protocol/url-data"_s);
    QCOMPARE(written.attribute(u"target"_s),
             u"https://upload.example.org/f00/Gr%C3%BC%C3%9Fe%20aus%20K%C3%B6ln.jpg?a=b%20c"_s);

    KorviHttpFileSource parsed;
    QVERIFY(parsed.parse(written));
    // The two URLs were built from different spellings, one with plain characters and one encoded,
    // and must still be equal.
    QCOMPARE(parsed.url(), source.url());
}

// The rows show the order in which parse() works: cipher, then key, then the remaining children. A
// refused element can therefore leave a half-changed object, unlike a refused hash.
void tst_FileElements::encryptedSourceParse_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<Korvi::Cipher>("cipher");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("httpSourceCount");

    const auto element = [](const QString &cipher, const QString &children) {
        return u"<encrypted xmlns='urn:xmpp:esfs:0' cipher='%1'>%2</encrypted>"_s.arg(cipher,
                                                                                      children);
    };
    const auto cbc = u"urn:xmpp:ciphers:aes-256-cbc-pkcs7:0"_s;

    // The "sources" child is required but may be empty.
    QTest::newRow("empty sources")
        << element(cbc, u"<key>AQID</key><iv>BAUG</iv><sources xmlns='urn:xmpp:sfs:0'/>"_s) << true
        << Korvi::Cipher::Aes256CbcPkcs7 << "\x01\x02\x03"_ba << 0;
    // Refused for the missing "sources" after cipher and key have been taken over, so both already
    // hold the new values.
    QTest::newRow("no sources") << element(cbc, u"<key>AQID</key><iv>BAUG</iv>"_s) << false
                                << Korvi::Cipher::Aes256CbcPkcs7 << "\x01\x02\x03"_ba << 0;
    // The key is read before the missing "iv" is noticed.
    QTest::newRow("no iv") << element(cbc, u"<key>AQID</key><sources/>"_s) << false
                           << Korvi::Cipher::Aes256CbcPkcs7 << "\x01\x02\x03"_ba << 0;
    // The cipher has changed but the key is still "old": the missing key is noticed after the
    // cipher was stored.
    QTest::newRow("no key") << element(cbc, u"<iv>BAUG</iv><sources/>"_s) << false
                            << Korvi::Cipher::Aes256CbcPkcs7 << "old"_ba << 0;
    // Cipher names are compared with case. An unknown one is refused before anything is stored, so
    // the object keeps its default cipher and the old key.
    QTest::newRow("cipher in upper case")
        << element(u"URN:XMPP:CIPHERS:AES-256-CBC-PKCS7:0"_s,
                   u"<key>AQID</key><iv>BAUG</iv><sources/>"_s)
        << false << Korvi::Cipher::Aes128GcmNoPad << "old"_ba << 0;
    QTest::newRow("no cipher")
        << u"<encrypted xmlns='urn:xmpp:esfs:0'><key>AQID</key><iv>BAUG</iv><sources/>"
           u"</encrypted>"_s
        << false << Korvi::Cipher::Aes128GcmNoPad << "old"_ba << 0;
    QTest::newRow("full example") << EncryptedSourceXml << true << Korvi::Cipher::Aes256GcmNoPad
                                  << QByteArray::fromBase64("SuRJ2agVm/pQbJQlPq/b3Q==") << 1;
    // The first url-data inherits the namespace of "encrypted" and is skipped; only the one with
    // target "b" counts. The "sources" element itself is accepted in the inherited namespace, and
    // the empty key element replaces "old" with an empty key.
    QTest::newRow("url-data in other namespaces skipped")
        << element(cbc,
                   u"<key/><iv/><sources><url-data target='a'/>"
                   u"<url-data xmlns='http://jabber.org/protocol/url-data' target='b'/>"
                   u"</sources>"_s)
        << true << Korvi::Cipher::Aes256CbcPkcs7 << QByteArray() << 1;
}

void tst_FileElements::encryptedSourceParse()
{
    QFETCH(QString, xml);
    QFETCH(bool, accepted);
    QFETCH(Korvi::Cipher, cipher);
    QFETCH(QByteArray, key);
    QFETCH(int, httpSourceCount);

    KorviEncryptedFileSource source;
    // Marks how far parsing got: "old" in the result means that the key was never reached.
    source.setKey("old"_ba);
    QCOMPARE(source.parse(dom(xml)), accepted);
    QCOMPARE(source.cipher(), cipher);
    QCOMPARE(source.key(), key);
    QCOMPARE(source.httpSources().size(), httpSourceCount);
}

void tst_FileElements::encryptedSourceRoundTrip_data()
{
    QTest::addColumn<Korvi::Cipher>("cipher");
    QTest::addColumn<QString>("urn");

    QTest::newRow("aes-128-gcm") << Korvi::Cipher::Aes128GcmNoPad
                                 << u"urn:xmpp:ciphers:aes-128-gcm-nopadding:0"_s;
    QTest::newRow("aes-256-gcm") << Korvi::Cipher::Aes256GcmNoPad
                                 << u"urn:xmpp:ciphers:aes-256-gcm-nopadding:0"_s;
    QTest::newRow("aes-256-cbc") << Korvi::Cipher::Aes256CbcPkcs7
                                 << u"urn:xmpp:ciphers:aes-256-cbc-pkcs7:0"_s;
}

void tst_FileElements::encryptedSourceRoundTrip()
{
    QFETCH(Korvi::Cipher, cipher);
    QFETCH(QString, urn);

    KorviEncryptedFileSource source;
    source.setCipher(cipher);
    // Key and IV have the same lengths for each cipher. They are carried as plain bytes, and only
    // their unchanged return is checked.
    source.setKey(QByteArray(32, '\x7f'));
    source.setIv(QByteArray(12, '\x01'));
    source.setHashes({makeHash(HashAlgorithm::Sha256, QByteArray(32, 'h'))});
    source.setHttpSources({KorviHttpFileSource(QUrl(u"https://a.example/1"_s)),
                           KorviHttpFileSource(QUrl(u"https://b.example/2"_s))});

    const auto written = rewritten(source);
    QCOMPARE(written.attribute(u"cipher"_s), urn);
    QCOMPARE(childNames(written), QStringList({u"key"_s, u"iv"_s, u"hash"_s, u"sources"_s}));
    // The list of sources has a namespace of its own, different from the "encrypted" element
    // around it.
    QCOMPARE(written.firstChildElement(u"sources"_s).namespaceURI(), u"urn:xmpp:sfs:0"_s);

    KorviEncryptedFileSource parsed;
    QVERIFY(parsed.parse(written));
    QCOMPARE(parsed.cipher(), cipher);
    QCOMPARE(parsed.key(), source.key());
    QCOMPARE(parsed.iv(), source.iv());
    QCOMPARE(parsed.hashes().size(), 1);
    QCOMPARE(parsed.hashes().at(0).hash(), QByteArray(32, 'h'));
    QCOMPARE(parsed.httpSources().size(), 2);
    // Looking at the second source shows that the order of the list survives the round trip.
    QCOMPARE(parsed.httpSources().at(1).url(), QUrl(u"https://b.example/2"_s));

    // Empty key and IV are written as empty elements and the "sources" child is always there.
    KorviEncryptedFileSource empty;
    empty.setCipher(cipher);
    QCOMPARE(xmlOf(empty),
             u"<encrypted xmlns=\"urn:xmpp:esfs:0\" cipher=\"%1\"><key/><iv/>"
             u"<sources xmlns=\"urn:xmpp:sfs:0\"/></encrypted>"_s.arg(urn));

    // There are three ciphers, numbered from 0 as the table of names is indexed, so 3 is the first
    // value outside. Writing it throws, as it does for hash algorithms.
    empty.setCipher(Korvi::Cipher(3));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, (void)xmlOf(empty));
}

void tst_FileElements::fileShareParse()
{
    // The share lists three sources: an HTTP one, the shared encrypted example in place of %1, and
    // an encrypted one with an unknown cipher. The indentation also puts text nodes between the
    // elements, which must be passed over.
    const auto xml = u"<file-sharing xmlns='urn:xmpp:sfs:0' disposition='attachment' id='share-1'>"
                     u"  <file xmlns='urn:xmpp:file:metadata:0'>"
                     u"    <media-type>image/jpeg</media-type>"
                     u"    <name>summit.jpg</name>"
                     u"    <size>3032449</size>"
                     u"    <hash xmlns='urn:xmpp:hashes:2' "
                     u"algo='sha3-256'>2XarmwTlNxDAMkvymloX3S5+VbylNrJt/l5QyPa+YoU=</hash>"
                     u"    <desc>Photo from the summit.</desc>"
                     u"  </file>"
                     u"  <sources>"
                     u"    <url-data xmlns='http://jabber.org/protocol/url-data'"
                     u"        target='https://download.montague.lit/4a771ac1/summit.jpg'/>"
                     u"    %1"
                     u"    <encrypted xmlns='urn:xmpp:esfs:0' cipher='urn:example:unknown'>"
                     u"      <key/><iv/><sources/></encrypted>"
                     u"  </sources>"
                     u"</file-sharing>"_s.arg(EncryptedSourceXml);

    KorviFileShare share;
    QVERIFY(share.parse(dom(xml)));
    QCOMPARE(share.dispositionOpt(), KorviFileShare::Disposition::Attachment);
    QCOMPARE(share.id(), u"share-1"_s);
    QCOMPARE(share.metadata().filename(), u"summit.jpg"_s);
    QCOMPARE(share.metadata().size(), 3032449u);
    QCOMPARE(share.metadata().description(), u"Photo from the summit."_s);
    QCOMPARE(share.metadata().hashes().size(), 1);
    // Only direct sources count. The HTTP source nested in the encrypted example belongs to that
    // source and must not be added to the share's own list.
    QCOMPARE(share.httpSources().size(), 1);
    QCOMPARE(share.httpSources().at(0).url(),
             QUrl(u"https://download.montague.lit/4a771ac1/summit.jpg"_s));
    // The source with an unknown cipher is left out.
    QCOMPARE(share.encryptedSources().size(), 1);
    QCOMPARE(share.encryptedSources().at(0).cipher(), Korvi::Cipher::Aes256GcmNoPad);

    // Round trip through Korvi's own output.
    KorviFileShare reparsed;
    QVERIFY(reparsed.parse(rewritten(share)));
    QCOMPARE(reparsed.dispositionOpt(), KorviFileShare::Disposition::Attachment);
    QCOMPARE(reparsed.id(), u"share-1"_s);
    QCOMPARE(reparsed.metadata().mediaType()->name(), u"image/jpeg"_s);
    QCOMPARE(reparsed.httpSources().size(), 1);
    QCOMPARE(reparsed.encryptedSources().size(), 1);
    QCOMPARE(reparsed.encryptedSources().at(0).httpSources().at(0).url(),
             QUrl(u"https://download.example.org/a8fd3a86/file.bin"_s));

    // Without a "file" child the element is refused; without "sources" the lists stay.
    QVERIFY(!reparsed.parse(dom(u"<file-sharing xmlns='urn:xmpp:sfs:0' id='x'><sources/>"
                                u"</file-sharing>"_s)));
    // The object still holds the data of the first share, so this shows what a second parse
    // replaces. The "file" child is accepted although it only inherits the namespace of the share.
    QVERIFY(reparsed.parse(dom(u"<file-sharing xmlns='urn:xmpp:sfs:0'><file/></file-sharing>"_s)));
    QCOMPARE(reparsed.httpSources().size(), 1);
    // The old name is gone, although KorviFileMetadata::parse() keeps a name when the child is
    // missing. A share therefore takes its metadata as a whole and does not merge it with the
    // previous one.
    QVERIFY(!reparsed.metadata().filename());
    QVERIFY(!reparsed.dispositionOpt());

    KorviFileShare untouched;
    untouched.setId(u"kept"_s);
    // The namespace is checked before anything is stored, so the id set above remains.
    QVERIFY(
        !untouched.parse(dom(u"<file-sharing xmlns='urn:xmpp:sfs:1'><file/></file-sharing>"_s)));
    QCOMPARE(untouched.id(), u"kept"_s);
}

// Values are compared with case, and one that is not known leaves the disposition unset. It does
// not refuse the share.
void tst_FileElements::fileShareDisposition_data()
{
    QTest::addColumn<QString>("attribute");
    QTest::addColumn<std::optional<KorviFileShare::Disposition>>("disposition");

    using Disposition = std::optional<KorviFileShare::Disposition>;
    QTest::newRow("inline") << u"disposition='inline'"_s
                            << Disposition(KorviFileShare::Disposition::Inline);
    QTest::newRow("attachment") << u"disposition='attachment'"_s
                                << Disposition(KorviFileShare::Disposition::Attachment);
    QTest::newRow("other case") << u"disposition='Inline'"_s << Disposition();
    QTest::newRow("unknown") << u"disposition='banner'"_s << Disposition();
    QTest::newRow("absent") << QString() << Disposition();
}

void tst_FileElements::fileShareDisposition()
{
    QFETCH(QString, attribute);
    QFETCH(std::optional<KorviFileShare::Disposition>, disposition);

    KorviFileShare share;
    // The preset differs from the fallback, so a row that expects an unset value proves that
    // parsing cleared it.
    share.setDisposition(KorviFileShare::Disposition::Attachment);
    QVERIFY(share.parse(
        dom(u"<file-sharing xmlns='urn:xmpp:sfs:0' %1><file/></file-sharing>"_s.arg(attribute))));
    QCOMPARE(share.dispositionOpt(), disposition);
    // disposition() falls back to Inline, while dispositionOpt() tells whether the sender stated
    // anything.
    QCOMPARE(share.disposition(), disposition.value_or(KorviFileShare::Disposition::Inline));

    const auto written = rewritten(share);
    // The fallback must not leak into the output: a share read without a usable disposition is
    // written without one.
    QCOMPARE(written.hasAttribute(u"disposition"_s), disposition.has_value());
}

void tst_FileElements::fileShareWrite()
{
    KorviFileShare share;
    // Even an empty share writes its "file" child, without which its own parse() would refuse the
    // result.
    QCOMPARE(xmlOf(share),
             u"<file-sharing xmlns=\"urn:xmpp:sfs:0\"><file xmlns=\"urn:xmpp:file:metadata:0\"/>"
             u"<sources/></file-sharing>"_s);

    share.setId(u"abc"_s);
    share.setDisposition(KorviFileShare::Disposition::Inline);
    share.addSource(KorviHttpFileSource(QUrl(u"https://example.org/f"_s)));
    KorviEncryptedFileSource encrypted;
    share.addSource(encrypted);
    // A newly created encrypted source has the AES-128-GCM cipher and still writes its empty key,
    // IV and sources. The outer "sources" needs no namespace declaration because it inherits that
    // of the share.
    QCOMPARE(
        xmlOf(share),
        u"<file-sharing xmlns=\"urn:xmpp:sfs:0\" disposition=\"inline\" id=\"abc\">"
        u"<file xmlns=\"urn:xmpp:file:metadata:0\"/><sources>"
        u"<url-data xmlns=\"http://jabber.org/protocol/url-data\" "
        u"target=\"https://example.org/f\"/>"
        u"<encrypted xmlns=\"urn:xmpp:esfs:0\" cipher=\"urn:xmpp:ciphers:aes-128-gcm-nopadding:0\">"
        u"<key/><iv/><sources xmlns=\"urn:xmpp:sfs:0\"/></encrypted>"
        u"</sources></file-sharing>"_s);

    // Inline and Attachment are the two known values; anything outside them has no name to write
    // and throws.
    share.setDisposition(KorviFileShare::Disposition(2));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, (void)xmlOf(share));
}

void tst_FileElements::sourcesAttachment()
{
    // fromDom() returns an empty result for a wrong namespace and, in the next line, for a wrong
    // tag, so callers have to check it before use.
    QVERIFY(!KorviFileSourcesAttachment::fromDom(dom(u"<sources xmlns='urn:xmpp:sfs:1'/>"_s)));
    QVERIFY(!KorviFileSourcesAttachment::fromDom(dom(u"<file-sharing xmlns='urn:xmpp:sfs:0'/>"_s)));

    // The encrypted source stands first in this input, which makes the reordering on output
    // visible below. The url-data from the foreign namespace is dropped, leaving one HTTP source.
    const auto attachment = KorviFileSourcesAttachment::fromDom(
        dom(u"<sources xmlns='urn:xmpp:sfs:0' id='share-1'>%1"
            u"<url-data xmlns='http://jabber.org/protocol/url-data' target='https://a.example/x'/>"
            u"<url-data xmlns='urn:example' target='https://b.example/x'/></sources>"_s.arg(
                EncryptedSourceXml)));
    QVERIFY(attachment);
    QCOMPARE(attachment->id(), u"share-1"_s);
    QCOMPARE(attachment->httpSources().size(), 1);
    QCOMPARE(attachment->encryptedSources().size(), 1);

    const auto written = rewritten(*attachment);
    QCOMPARE(written.namespaceURI(), u"urn:xmpp:sfs:0"_s);
    // HTTP sources come before encrypted ones.
    QCOMPARE(childNames(written), QStringList({u"url-data"_s, u"encrypted"_s}));
    const auto reparsed = KorviFileSourcesAttachment::fromDom(written);
    QVERIFY(reparsed);
    QCOMPARE(reparsed->encryptedSources().at(0).key(), attachment->encryptedSources().at(0).key());

    // An empty id is still written.
    QCOMPARE(xmlOf(KorviFileSourcesAttachment()), u"<sources xmlns=\"urn:xmpp:sfs:0\" id=\"\"/>"_s);
    // A missing id is accepted and reads as empty, so an attachment without an id and one with an
    // empty id cannot be told apart afterwards.
    const auto withoutId
        = KorviFileSourcesAttachment::fromDom(dom(u"<sources xmlns='urn:xmpp:sfs:0'/>"_s));
    QVERIFY(withoutId);
    QVERIFY(withoutId->id().isEmpty());
}

void tst_FileElements::visitAndAddSources()
{
    KorviFileShare share;
    int calls = 0;
    // Without sources the visitor must not be called at all, not even once with an empty value.
    share.visitSources([&](const std::any &) {
        ++calls;
        return false;
    });
    QCOMPARE(calls, 0);

    // Added before the HTTP sources on purpose of the order check: visiting must group by kind and
    // not follow the order of insertion.
    KorviEncryptedFileSource encrypted;
    encrypted.setKey("k"_ba);
    share.addSource(encrypted);
    share.addSource(KorviHttpFileSource(QUrl(u"https://1.example/"_s)));
    share.addSource(KorviHttpFileSource(QUrl(u"https://2.example/"_s)));
    // addSource() takes any value but stores only the two source types. A bare QUrl has to be
    // wrapped in KorviHttpFileSource, otherwise it is ignored without an error, just like the
    // empty value in the next line.
    share.addSource(QUrl(u"https://ignored.example/"_s));
    share.addSource(std::any());
    QCOMPARE(share.httpSources().size(), 2);
    QCOMPARE(share.encryptedSources().size(), 1);

    // HTTP sources first, in order, then encrypted ones.
    QStringList seen;
    share.visitSources([&](const std::any &source) {
        // The pointer form of any_cast returns null for another type instead of throwing, so the
        // two kinds can be tried one after the other.
        if (const auto *http = std::any_cast<KorviHttpFileSource>(&source)) {
            seen.append(http->url().host());
        } else if (const auto *enc = std::any_cast<KorviEncryptedFileSource>(&source)) {
            seen.append(QString::fromLatin1(enc->key()));
        }
        // Returning false asks for the next source; returning true, as in the second visit, ends
        // the iteration.
        return false;
    });
    QCOMPARE(seen, QStringList({u"1.example"_s, u"2.example"_s, u"k"_s}));

    // A visitor that accepts the first HTTP source never sees the others.
    seen.clear();
    share.visitSources([&](const std::any &source) {
        // The text of a type name depends on the compiler, so only the number of entries is
        // compared.
        seen.append(QString::fromLatin1(source.type().name()));
        return true;
    });
    QCOMPARE(seen.size(), 1);

    // Adding detaches from copies.
    const auto copy = share;
    share.addSource(KorviHttpFileSource(QUrl(u"https://3.example/"_s)));
    QCOMPARE(copy.httpSources().size(), 2);
    QCOMPARE(share.httpSources().size(), 3);
}

void tst_FileElements::hostileFileShares_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("httpSourceCount");

    // Nests 2000 "file" elements. Only the outermost is the metadata of the share, and the depth
    // below it must not disturb parsing.
    QString deep;
    for (int i = 0; i < 2000; ++i) {
        deep += u"<file>"_s;
    }
    // As many end tags as start tags are needed, since dom() aborts the program on malformed XML.
    for (int i = 0; i < 2000; ++i) {
        deep += u"</file>"_s;
    }
    QString manySources;
    for (int i = 0; i < 5000; ++i) {
        manySources
            += u"<url-data xmlns='http://jabber.org/protocol/url-data' target='https://e/%1'/>"_s
                   .arg(i);
    }

    QTest::newRow("deeply nested metadata") << deep << true << 0;
    QTest::newRow("many sources") << u"<file/><sources>%1</sources>"_s.arg(manySources) << true
                                  << 5000;
    // Text that is no plain number or date does not refuse the share: the metadata is accepted
    // with whatever its lenient rules make of such values.
    QTest::newRow("numbers of the wrong type")
        << u"<file><size>1e10</size><width>0x10</width><height> </height><length>1.5</length>"
           u"<date>yesterday</date></file>"_s
        << true << 0;
    // Stray characters do not make the Base64 decoding fail. The row expects the share to be
    // accepted and no direct HTTP source to appear.
    QTest::newRow("bad Base64 everywhere")
        << u"<file><hash xmlns='urn:xmpp:hashes:2' algo='sha-256'>!!!%%%</hash></file><sources>"
           u"<encrypted xmlns='urn:xmpp:esfs:0' cipher='urn:xmpp:ciphers:aes-256-cbc-pkcs7:0'>"
           u"<key>***</key><iv>=</iv><sources/></encrypted></sources>"_s
        << true << 0;
    // A source is kept even if its target is not a valid URL, so code that uses the list has to
    // check the URL itself. It must also survive being written and read again.
    QTest::newRow("target that is no URL")
        << u"<file/><sources><url-data xmlns='http://jabber.org/protocol/url-data'"
           u" target='http://[::1:99999/%zz'/></sources>"_s
        << true << 1;
    // The count of 0 shows that the missing "file" is noticed before sources are stored; none of
    // the 5000 remains in the object.
    QTest::newRow("sources without file")
        << u"<sources>%1</sources>"_s.arg(manySources) << false << 0;
}

void tst_FileElements::hostileFileShares()
{
    QFETCH(QString, content);
    QFETCH(bool, accepted);
    QFETCH(int, httpSourceCount);

    KorviFileShare share;
    // The content is inserted as an argument, so percent signs in it, as in "%zz", are not taken
    // for place markers.
    QCOMPARE(
        share.parse(dom(u"<file-sharing xmlns='urn:xmpp:sfs:0'>%1</file-sharing>"_s.arg(content))),
        accepted);
    QCOMPARE(share.httpSources().size(), httpSourceCount);
    // Whatever was read can be written and read again.
    KorviFileShare again;
    // This holds for the refused row as well: the share is then still empty, and an empty share
    // writes the "file" child that parsing requires.
    QVERIFY(again.parse(rewritten(share)));
    QCOMPARE(again.httpSources().size(), httpSourceCount);
}

void tst_FileElements::outOfBandUrl_data()
{
    QTest::addColumn<QString>("children");
    QTest::addColumn<QString>("url");
    QTest::addColumn<std::optional<QString>>("description");
    QTest::addColumn<QString>("written");

    using Desc = std::optional<QString>;
    // The entities are decoded on reading, giving "A <cat>", and encoded again on writing.
    QTest::newRow("url and description")
        << u"<url>https://example.org/a.png</url><desc>A &lt;cat&gt;</desc>"_s
        << u"https://example.org/a.png"_s << Desc(u"A <cat>"_s)
        << u"<x xmlns=\"jabber:x:oob\"><url>https://example.org/a.png</url>"
           u"<desc>A &lt;cat&gt;</desc></x>"_s;
    // The element is accepted without a url, and an empty "url" child is written all the same.
    QTest::newRow("no url") << QString() << QString() << Desc()
                            << u"<x xmlns=\"jabber:x:oob\"><url/></x>"_s;
    // An empty description is different from none: it is kept as an empty string and written as an
    // empty element.
    QTest::newRow("empty description") << u"<url>u</url><desc/>"_s << u"u"_s << Desc(u""_s)
                                       << u"<x xmlns=\"jabber:x:oob\"><url>u</url><desc/></x>"_s;
    // Children are found by tag name alone. On writing they take the namespace of the surrounding
    // element, so the foreign one is lost.
    QTest::newRow("children in other namespaces")
        << u"<url xmlns='urn:example'>u</url><desc xmlns=''>d</desc>"_s << u"u"_s << Desc(u"d"_s)
        << u"<x xmlns=\"jabber:x:oob\"><url>u</url><desc>d</desc></x>"_s;
}

void tst_FileElements::outOfBandUrl()
{
    QFETCH(QString, children);
    QFETCH(QString, url);
    QFETCH(std::optional<QString>, description);
    QFETCH(QString, written);

    KorviOutOfBandUrl oob;
    QVERIFY(oob.parse(dom(u"<x xmlns='jabber:x:oob'>%1</x>"_s.arg(children))));
    QCOMPARE(oob.url(), url);
    // Comparing the optionals keeps "empty" and "not set" apart, which the row with the empty
    // description depends on.
    QCOMPARE(oob.description(), description);
    QCOMPARE(xmlOf(oob), written);

    // Copies are independent once changed.
    auto copy = oob;
    copy.setUrl(u"changed"_s);
    copy.setDescription(std::nullopt);
    QCOMPARE(oob.url(), url);
    QCOMPARE(oob.description(), description);
}

void tst_FileElements::outOfBandUrlsFromSlixmpp()
{
    const auto messages = fixtureChildren(u"oob.xml"_s);
    // Checked first because urls.at(0) and urls.at(1) below need both entries to exist.
    QCOMPARE(messages.size(), 2);

    QList<KorviOutOfBandUrl> urls;
    for (const auto &message : messages) {
        const auto x = message.firstChildElement(u"x"_s);
        // Tag and namespace are compared on their own, so a fixture whose "x" child is missing or
        // of another kind fails here and not with odd values later.
        QVERIFY(Korvi::Private::elementXmlTag(x) == KorviOutOfBandUrl::XmlTag);
        KorviOutOfBandUrl oob;
        QVERIFY(oob.parse(x));
        urls.append(oob);
    }

    const auto &withDescription = urls.at(0);
    // The URL is kept as plain text: the spaces and the "é" stay as they are, where
    // KorviHttpFileSource would write them percent-encoded.
    QCOMPARE(withDescription.url(), u"https://upload.example.org/f00/Report 2024 été.pdf"_s);
    QCOMPARE(withDescription.description(), u"Quarterly <report> & notes"_s);

    const auto &urlOnly = urls.at(1);
    QCOMPARE(urlOnly.url(), u"https://upload.example.org/cat.png?size=large&x=1"_s);
    QVERIFY(!urlOnly.description());
}

void tst_FileElements::slixmppReadsKorviOutput()
{
    // Korvi writes, slixmpp reads, and what slixmpp makes of it must be what Korvi meant.
    const auto sha256 = QCryptographicHash::hash(FixtureContent, QCryptographicHash::Sha256);
    const auto sha3 = QCryptographicHash::hash(FixtureContent, QCryptographicHash::Sha3_512);

    KorviOutOfBandUrl withDescription;
    // Mixes characters that XML must escape with letters outside ASCII, to test escaping and
    // encoding together.
    withDescription.setUrl(u"https://upload.example.org/a&b/Grüße <1>.png"_s);
    withDescription.setDescription(u"Tom & \"Jerry\" <3"_s);
    KorviOutOfBandUrl urlOnly;
    urlOnly.setUrl(u"https://upload.example.org/x"_s);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const auto path = dir.filePath(u"korvi.xml"_s);
    {
        // The block closes the file before the reader is started, so that all of the buffered text
        // is on disk by then.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The four elements need a common root to form one document. Their order here is the order
        // of the results, which are read by index from 0 to 3 below.
        file.write("<fixtures>");
        file.write(Korvi::Private::serializeXml(makeHash(HashAlgorithm::Sha256, sha256)));
        file.write(Korvi::Private::serializeXml(makeHash(HashAlgorithm::Sha3_512, sha3)));
        file.write(Korvi::Private::serializeXml(withDescription));
        file.write(Korvi::Private::serializeXml(urlOnly));
        file.write("</fixtures>");
    }

    QProcess python;
    // Runs the system's interpreter by its full path, so slixmpp has to be installed for that one;
    // a virtual environment in the search path is not used.
    python.start(u"/usr/bin/python3"_s,
                 {KorviTest::dataPath(u"files/read-with-slixmpp.py"_s), path});
    QVERIFY2(python.waitForFinished(60000), "slixmpp reader did not finish");
    // A script that crashed or reported an error fails the test here, with its error output as the
    // message.
    QVERIFY2(python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0,
             python.readAllStandardError().constData());

    const auto result = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    // Output that is not a JSON array gives an empty array, which this check catches before the
    // entries are accessed.
    QCOMPARE(result.size(), 4);
    const auto object = [&](int index) { return result.at(index).toObject(); };

    QCOMPARE(object(0).value(u"kind"_s).toString(), u"hash"_s);
    QCOMPARE(object(0).value(u"algo"_s).toString(), u"sha-256"_s);
    // The digests are compared as bytes after decoding, so the form of the Base64 text plays no
    // part.
    QCOMPARE(QByteArray::fromBase64(object(0).value(u"value"_s).toString().toLatin1()), sha256);
    QCOMPARE(object(1).value(u"algo"_s).toString(), u"sha3-512"_s);
    QCOMPARE(QByteArray::fromBase64(object(1).value(u"value"_s).toString().toLatin1()), sha3);

    QCOMPARE(object(2).value(u"kind"_s).toString(), u"oob"_s);
    QCOMPARE(object(2).value(u"url"_s).toString(), withDescription.url());
    QCOMPARE(object(2).value(u"desc"_s).toString(), *withDescription.description());
    QCOMPARE(object(3).value(u"url"_s).toString(), urlOnly.url());
    // toString() gives an empty string for a missing or null value too, so the reader may report
    // the absent description in any of these ways.
    QCOMPARE(object(3).value(u"desc"_s).toString(), QString());
}

QTEST_GUILESS_MAIN(tst_FileElements)
#include "tst_fileelements.moc"
