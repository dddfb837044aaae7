// SPDX-License-Identifier: LGPL-2.1-or-later
// The user location and user tune items.
#include "korvigeolocitem.h"
#include "korvitestpubsubitem.h"
#include "korvitestsupport.h"
#include "korvituneitem.h"

#include <QTest>

#include <limits>

using namespace Qt::Literals::StringLiterals;
using KorviTest::childTagNames;
using KorviTest::xmlToDom;

namespace {

// Checks the two item classes without a server, with each slot building its own items. Reading
// goes from a payload string through parsed() to the getters, writing from the setters through
// written() or writtenPayload() to a DOM element, and the round trips join both. The two classes
// treat bad numbers differently: a location field is unset by any text that gives no valid number,
// while a tune field keeps its value when the text cannot be read and a rating is unset when it is
// readable but outside 1 to 10.
const auto GeolocNs = u"http://jabber.org/protocol/geoloc"_s;
const auto TuneNs = u"http://jabber.org/protocol/tune"_s;

// Takes the item by value, so the caller's object stays as it was and can serve as the state
// before parsing. The helper puts the payload into an item element with the ID i1, which the
// reading tests expect.
template<typename T> T parsed(const QString &payload, T item = {})
{
    item.parse(KorviTest::pubSubItemElement(payload));
    return item;
}

QDomElement written(const KorviPubSubBaseItem &item)
{
    return KorviTest::writtenPubSubItem(item);
}

// Gives the first element inside the item, which is the geoloc or tune element whose children hold
// the fields.
QDomElement writtenPayload(const KorviPubSubBaseItem &item)
{
    return written(item).firstChildElement();
}

// A missing element and an empty one both give an empty string here; tests that need the
// difference use isNull() or childTagNames().
QString childText(const QDomElement &payload, const QString &tag)
{
    return payload.firstChildElement(tag).text();
}

} // namespace

// Test columns travel as QVariant, which needs these types to be known to the meta-type system.
// The macro has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(std::optional<quint16>)
Q_DECLARE_METATYPE(std::optional<quint8>)

class tst_PepItems : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void geolocNumbers_data();
    void geolocNumbers();
    void geolocRanges_data();
    void geolocRanges();
    void geolocSetters();
    void geolocWriting();
    void geolocReading();
    void isItem_data();
    void isItem();
    void tuneRating_data();
    void tuneRating();
    void tuneReadNumbers_data();
    void tuneReadNumbers();
    void tuneWriting();
    void tuneReading();
    void copiesShare();
};

// Each text is the expected form of the value in the XML. The values beyond 90 or 180 reach only
// the fields whose range holds them.
void tst_PepItems::geolocNumbers_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("eight digits") << 48.858844 << u"48.858844"_s;
    QTest::newRow("negative") << -33.86882 << u"-33.86882"_s;
    // Six significant digits would give 151.209, about 55 m away.
    QTest::newRow("three integer digits") << 151.20929 << u"151.20929"_s;
    QTest::newRow("integral") << 10.0 << u"10"_s;
    QTest::newRow("half") << 0.5 << u"0.5"_s;
    QTest::newRow("near the meridian") << 0.00001 << u"0.00001"_s;
    // The general number format would switch to an exponent for a value this small; the fixed one
    // needs eight decimal places.
    QTest::newRow("tiny") << 1.5e-7 << u"0.00000015"_s;
    // The sum is not the double closest to 0.3, so 0.3 would read back as another value. It takes
    // 17 significant digits to get this one back.
    QTest::newRow("sum with a binary tail") << 0.1 + 0.2 << u"0.30000000000000004"_s;
    QTest::newRow("pole") << -90.0 << u"-90"_s;
    // 1 followed by 21 zeros, too large for a 64-bit integer, so writing integral values through
    // an integer type would fail here.
    QTest::newRow("large accuracy") << 1e21 << u"1000000000000000000000"_s;
}

// Numbers are written in fixed notation with the fewest digits that read back exactly.
void tst_PepItems::geolocNumbers()
{
    QFETCH(double, value);
    QFETCH(QString, text);

    KorviGeolocItem item;
    item.setAccuracy(value);
    // A value out of range would unset the field. So 151.20929 goes into the longitude and the
    // accuracy, and 1e21 into the accuracy alone.
    if (std::fabs(value) <= 90) {
        item.setLatitude(value);
    }
    if (std::fabs(value) <= 180) {
        item.setLongitude(value);
    }
    const auto payload = writtenPayload(item);
    QCOMPARE(childText(payload, u"accuracy"_s), text);

    KorviGeolocItem readBack;
    readBack.parse(written(item));
    // Exact comparison: a single digit lost in writing would show here.
    QCOMPARE(readBack.accuracy(), std::optional(value));
    if (std::fabs(value) <= 90) {
        QCOMPARE(childText(payload, u"lat"_s), text);
        QCOMPARE(readBack.latitude(), std::optional(value));
    }
    if (std::fabs(value) <= 180) {
        QCOMPARE(childText(payload, u"lon"_s), text);
        QCOMPARE(readBack.longitude(), std::optional(value));
    }
}

// The limits themselves are valid. Anything beyond them is dropped, not moved to the nearest
// limit.
void tst_PepItems::geolocRanges_data()
{
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<double>>("expected");

    const std::optional<double> unset;
    QTest::newRow("lat 90") << u"lat"_s << u"90"_s << std::optional(90.0);
    QTest::newRow("lat -90") << u"lat"_s << u"-90"_s << std::optional(-90.0);
    QTest::newRow("lat 90.0001") << u"lat"_s << u"90.0001"_s << unset;
    QTest::newRow("lat with spaces") << u"lat"_s << u" 45.5\n"_s << std::optional(45.5);
    // Exponents are accepted in reading although they are not used in writing.
    QTest::newRow("lat in exponent form") << u"lat"_s << u"4.55e1"_s << std::optional(45.5);
    QTest::newRow("lat not a number") << u"lat"_s << u"north"_s << unset;
    QTest::newRow("lat empty") << u"lat"_s << QString() << unset;
    // NaN compares false with both limits, so a test for being below or above them would let it
    // through.
    QTest::newRow("lat nan") << u"lat"_s << u"nan"_s << unset;
    QTest::newRow("lon -180") << u"lon"_s << u"-180"_s << std::optional(-180.0);
    QTest::newRow("lon 180") << u"lon"_s << u"180"_s << std::optional(180.0);
    QTest::newRow("lon 180.5") << u"lon"_s << u"180.5"_s << unset;
    QTest::newRow("lon inf") << u"lon"_s << u"-inf"_s << unset;
    // Beyond the largest double, which is about 1.8e308.
    QTest::newRow("lon overflow") << u"lon"_s << u"1e999"_s << unset;
    QTest::newRow("accuracy any size") << u"accuracy"_s << u"123456.5"_s << std::optional(123456.5);
    // The whole text has to be a number; the leading 10 is not taken on its own.
    QTest::newRow("accuracy not a number") << u"accuracy"_s << u"10m"_s << unset;
    QTest::newRow("accuracy nan") << u"accuracy"_s << u"NaN"_s << unset;
}

// Each row is read into an item whose fields were all set before: a bad number unsets the field.
void tst_PepItems::geolocRanges()
{
    QFETCH(QString, tag);
    QFETCH(QString, text);
    QFETCH(std::optional<double>, expected);

    // No row expects 5, 10 or 20, so a value that was wrongly kept cannot pass for the expected
    // one.
    KorviGeolocItem before;
    before.setAccuracy(5);
    before.setLatitude(10);
    before.setLongitude(20);
    const auto item
        = parsed(u"<geoloc xmlns='%1'><%2>%3</%2></geoloc>"_s.arg(GeolocNs, tag, text), before);
    // A tag other than lat and lon stands for the accuracy.
    const auto value = tag == u"lat" ? item.latitude()
        : tag == u"lon"              ? item.longitude()
                                     : item.accuracy();
    QCOMPARE(value, expected);
    // The item parsed into was a copy.
    QCOMPARE(before.latitude(), std::optional(10.0));
}

// The setters apply the same limits as reading: a value outside them clears what was set before.
void tst_PepItems::geolocSetters()
{
    KorviGeolocItem item;
    item.setLatitude(10);
    // 120 is refused and also removes the 10; the item does not fall back to the last good value.
    item.setLatitude(120);
    QCOMPARE(item.latitude(), std::nullopt);
    item.setLatitude(-90);
    QCOMPARE(item.latitude(), std::optional(-90.0));
    item.setLatitude(std::numeric_limits<double>::quiet_NaN());
    QCOMPARE(item.latitude(), std::nullopt);

    item.setLongitude(180);
    QCOMPARE(item.longitude(), std::optional(180.0));
    item.setLongitude(-180.5);
    QCOMPARE(item.longitude(), std::nullopt);
    item.setLongitude(std::numeric_limits<double>::infinity());
    QCOMPARE(item.longitude(), std::nullopt);

    // The accuracy has no range, so even a negative number is stored.
    item.setAccuracy(-3);
    QCOMPARE(item.accuracy(), std::optional(-3.0));
    item.setAccuracy(std::nullopt);
    QCOMPARE(item.accuracy(), std::nullopt);
}

void tst_PepItems::geolocWriting()
{
    KorviGeolocItem empty;
    const auto emptyItem = written(empty);
    // With no ID set the attribute is absent, not empty, which leaves it to the PubSub service to
    // assign one.
    QVERIFY(!emptyItem.hasAttribute(u"id"_s));
    QCOMPARE(emptyItem.firstChildElement().tagName(), u"geoloc"_s);
    QCOMPARE(emptyItem.firstChildElement().namespaceURI(), GeolocNs);
    // An item without fields still writes its geoloc element, only with nothing in it.
    QVERIFY(!emptyItem.firstChildElement().hasChildNodes());

    KorviGeolocItem coordinates;
    coordinates.setLatitude(45.5);
    coordinates.setLongitude(7.25);
    const auto payload = writtenPayload(coordinates);
    QCOMPARE(childTagNames(payload), QStringList({u"lat"_s, u"lon"_s}));
    QCOMPARE(childText(payload, u"lat"_s), u"45.5"_s);
    QCOMPARE(childText(payload, u"lon"_s), u"7.25"_s);
    QCOMPARE(payload.firstChildElement().namespaceURI(), GeolocNs);

    // The setters are called in a mixed order and with zeros, to show that neither the calling
    // order nor a value of 0 affects which elements are written and where.
    KorviGeolocItem full;
    full.setId(u"loc"_s);
    full.setLongitude(0);
    full.setLocality(u"Paris"_s);
    full.setLatitude(0);
    full.setCountry(u"France"_s);
    full.setAccuracy(0);
    const auto fullItem = written(full);
    QCOMPARE(fullItem.attribute(u"id"_s), u"loc"_s);
    // The elements come in alphabetical order of their tags, whatever order the setters were
    // called in.
    QCOMPARE(childTagNames(fullItem.firstChildElement()),
             QStringList({u"accuracy"_s, u"country"_s, u"lat"_s, u"locality"_s, u"lon"_s}));
    QCOMPARE(childText(fullItem.firstChildElement(), u"lat"_s), u"0"_s);

    // A non-finite accuracy has no decimal form and is left out.
    KorviGeolocItem infinite;
    infinite.setAccuracy(std::numeric_limits<double>::infinity());
    QVERIFY(writtenPayload(infinite).firstChildElement().isNull());
}

void tst_PepItems::geolocReading()
{
    // Covers repeated, unknown and foreign elements in one payload: the last country and the last
    // lat win, alt is skipped, and locality counts in spite of its namespace, since children are
    // matched by tag name.
    const auto item = parsed<KorviGeolocItem>(
        u"<geoloc xmlns='%1'><country>A</country><lat>1</lat><country>B</country>"
        "<alt>1000</alt><locality xmlns='urn:other'>Town</locality><lat>2</lat></geoloc>"_s.arg(
            GeolocNs));
    QCOMPARE(item.id(), u"i1"_s);
    QCOMPARE(item.country(), u"B"_s);
    QCOMPARE(item.locality(), u"Town"_s);
    QCOMPARE(item.latitude(), std::optional(2.0));
    QCOMPARE(item.longitude(), std::nullopt);
    QCOMPARE(item.accuracy(), std::nullopt);

    // Fields whose element is absent keep their value.
    KorviGeolocItem before;
    before.setCountry(u"Kept"_s);
    QCOMPARE(parsed(u"<geoloc xmlns='%1'><lat>3</lat></geoloc>"_s.arg(GeolocNs), before).country(),
             u"Kept"_s);

    // With no payload at all, parsing still takes the ID and leaves the fields unset.
    const auto bare = parsed<KorviGeolocItem>({});
    QCOMPARE(bare.id(), u"i1"_s);
    QCOMPARE(bare.latitude(), std::nullopt);
    QCOMPARE(bare.country(), QString());
}

// Each row gives the answer of both classes for the same element, so a payload accepted by the
// wrong class shows up too.
void tst_PepItems::isItem_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("geoloc");
    QTest::addColumn<bool>("tune");

    // An item without payload fits both classes, and the namespace of the item element itself does
    // not matter.
    QTest::newRow("no payload") << u"<item xmlns='urn:any' id='x'/>"_s << true << true;
    QTest::newRow("geoloc") << u"<item><geoloc xmlns='%1'/></item>"_s.arg(GeolocNs) << true
                            << false;
    QTest::newRow("tune") << u"<item><tune xmlns='%1'/></item>"_s.arg(TuneNs) << false << true;
    // The tag alone is not enough: this geoloc element carries the tune namespace.
    QTest::newRow("geoloc in another namespace")
        << u"<item><geoloc xmlns='%1'/></item>"_s.arg(TuneNs) << false << false;
    // The first child element decides; a matching one after it is not looked for.
    QTest::newRow("foreign payload first")
        << u"<item><x xmlns='urn:x'/><geoloc xmlns='%1'/></item>"_s.arg(GeolocNs) << false << false;
    // The payload matches, but the outer element has to be called item.
    QTest::newRow("not an item") << u"<items><geoloc xmlns='%1'/></items>"_s.arg(GeolocNs) << false
                                 << false;
}

void tst_PepItems::isItem()
{
    QFETCH(QString, xml);
    QFETCH(bool, geoloc);
    QFETCH(bool, tune);

    const auto element = xmlToDom(xml);
    QCOMPARE(KorviGeolocItem::isItem(element), geoloc);
    QCOMPARE(KorviTuneItem::isItem(element), tune);
}

// Valid ratings run from 1 to 10. The rows take both limits, their neighbours 0 and 11, and 255 as
// the largest value of the type.
void tst_PepItems::tuneRating_data()
{
    QTest::addColumn<std::optional<quint8>>("rating");
    QTest::addColumn<std::optional<quint8>>("stored");

    const std::optional<quint8> unset;
    QTest::newRow("0") << std::optional<quint8>(0) << unset;
    QTest::newRow("1") << std::optional<quint8>(1) << std::optional<quint8>(1);
    QTest::newRow("10") << std::optional<quint8>(10) << std::optional<quint8>(10);
    QTest::newRow("11") << std::optional<quint8>(11) << unset;
    QTest::newRow("255") << std::optional<quint8>(255) << unset;
    QTest::newRow("unset") << unset << unset;
}

// A rating that is out of range drops the previous one.
void tst_PepItems::tuneRating()
{
    QFETCH(std::optional<quint8>, rating);
    QFETCH(std::optional<quint8>, stored);

    KorviTuneItem item;
    // No row expects 5, so a rating that survived the second call would be noticed.
    item.setRating(5);
    item.setRating(rating);
    QCOMPARE(item.rating(), stored);

    const auto payload = writtenPayload(item);
    // An unset rating must leave out the element altogether, not write an empty one.
    QCOMPARE(payload.firstChildElement(u"rating"_s).isNull(), !stored);
    if (stored) {
        QCOMPARE(childText(payload, u"rating"_s), QString::number(*stored));
    }
}

// There are three outcomes: a valid number replaces the old value, a readable rating out of range
// unsets it, and text that is no unsigned 16-bit number leaves it alone.
void tst_PepItems::tuneReadNumbers_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<std::optional<quint16>>("length");
    QTest::addColumn<std::optional<quint8>>("rating");

    // Read into an item with length 100 and rating 5.
    const std::optional<quint16> keptLength(100);
    const std::optional<quint8> keptRating(5);
    QTest::newRow("rating 10") << u"<rating>10</rating>"_s << keptLength
                               << std::optional<quint8>(10);
    QTest::newRow("rating 1") << u"<rating>1</rating>"_s << keptLength << std::optional<quint8>(1);
    QTest::newRow("rating 0") << u"<rating>0</rating>"_s << keptLength << std::optional<quint8>();
    QTest::newRow("rating 11") << u"<rating>11</rating>"_s << keptLength << std::optional<quint8>();
    // 257 would be 1 if it were cut to eight bits.
    QTest::newRow("rating 257") << u"<rating>257</rating>"_s << keptLength
                                << std::optional<quint8>();
    QTest::newRow("rating not a number") << u"<rating>good</rating>"_s << keptLength << keptRating;
    // One more than 16 bits can hold, so it counts as unreadable and the 5 stays, whereas 11 and
    // 257 can be read and unset the rating.
    QTest::newRow("rating too large") << u"<rating>65536</rating>"_s << keptLength << keptRating;
    QTest::newRow("rating empty") << u"<rating/>"_s << keptLength << keptRating;
    QTest::newRow("length 65535") << u"<length>65535</length>"_s << std::optional<quint16>(65535)
                                  << keptRating;
    // 0 is a known length and replaces the 100; it is not the same as no length.
    QTest::newRow("length 0") << u"<length>0</length>"_s << std::optional<quint16>(0) << keptRating;
    QTest::newRow("length 65536") << u"<length>65536</length>"_s << keptLength << keptRating;
    // The length is unsigned, so a sign makes the text unreadable and the old value stays.
    QTest::newRow("length -1") << u"<length>-1</length>"_s << keptLength << keptRating;
    QTest::newRow("length decimal") << u"<length>12.5</length>"_s << keptLength << keptRating;
    // Repeated elements are applied one after the other, so the 1 is overwritten by the 2.
    QTest::newRow("later wins") << u"<length>1</length><length>2</length>"_s
                                << std::optional<quint16>(2) << keptRating;
}

void tst_PepItems::tuneReadNumbers()
{
    QFETCH(QString, payload);
    QFETCH(std::optional<quint16>, length);
    QFETCH(std::optional<quint8>, rating);

    // Both fields are set although a row changes one at most, so the other one shows that it is
    // left untouched.
    KorviTuneItem before;
    before.setLength(100);
    before.setRating(5);
    const auto item = parsed(u"<tune xmlns='%1'>%2</tune>"_s.arg(TuneNs, payload), before);
    QCOMPARE(item.length(), length);
    QCOMPARE(item.rating(), rating);
}

void tst_PepItems::tuneWriting()
{
    // The stopped tune: nothing known, nothing written.
    KorviTuneItem stopped;
    QCOMPARE(stopped.length(), std::nullopt);
    QCOMPARE(stopped.rating(), std::nullopt);
    const auto stoppedPayload = writtenPayload(stopped);
    QCOMPARE(stoppedPayload.tagName(), u"tune"_s);
    QCOMPARE(stoppedPayload.namespaceURI(), TuneNs);
    QVERIFY(!stoppedPayload.hasChildNodes());

    KorviTuneItem tune;
    // The space and the ü are there to test the encoding of the written address.
    tune.setUri(QUrl(u"http://music.example/a b?x=ü"_s));
    tune.setTrack(u"3"_s);
    tune.setTitle(u"Heart of the Sunrise"_s);
    tune.setSource(u"Yessongs"_s);
    tune.setRating(8);
    tune.setLength(686);
    tune.setArtist(u"Yes"_s);
    const auto payload = writtenPayload(tune);
    // Alphabetical again, although the setters were called in the reverse order.
    QCOMPARE(childTagNames(payload),
             QStringList({u"artist"_s, u"length"_s, u"rating"_s, u"source"_s, u"title"_s,
                          u"track"_s, u"uri"_s}));
    QCOMPARE(childText(payload, u"length"_s), u"686"_s);
    // Written fully encoded: the space becomes %20 and ü its two UTF-8 bytes, %C3%BC.
    QCOMPARE(childText(payload, u"uri"_s), u"http://music.example/a%20b?x=%C3%BC"_s);
    QCOMPARE(payload.firstChildElement(u"title"_s).namespaceURI(), TuneNs);

    // Empty texts are left out, not written as empty elements.
    KorviTuneItem titleOnly;
    titleOnly.setTitle(u"Untitled"_s);
    // A length of 0 is a value and gets written, unlike the texts that were not set.
    titleOnly.setLength(0);
    QCOMPARE(childTagNames(writtenPayload(titleOnly)), QStringList({u"length"_s, u"title"_s}));

    KorviTuneItem readBack;
    readBack.parse(written(tune));
    QCOMPARE(readBack.artist(), u"Yes"_s);
    QCOMPARE(readBack.length(), std::optional<quint16>(686));
    QCOMPARE(readBack.rating(), std::optional<quint8>(8));
    QCOMPARE(readBack.source(), u"Yessongs"_s);
    QCOMPARE(readBack.title(), u"Heart of the Sunrise"_s);
    QCOMPARE(readBack.track(), u"3"_s);
    // The encoded text has to read back as an equal QUrl.
    QCOMPARE(readBack.uri(), tune.uri());
}

void tst_PepItems::tuneReading()
{
    // A received tune without a length has an unknown length, not 0.
    const auto item = parsed<KorviTuneItem>(
        u"<tune xmlns='%1'><artist>A</artist><title>T</title><uri>not a url at all</uri>"
        "<artist xmlns='urn:other'>B</artist><mood>calm</mood></tune>"_s.arg(TuneNs));
    // The second artist wins although its namespace is another one, as with the locality of a
    // location; the unknown mood element is passed over.
    QCOMPARE(item.artist(), u"B"_s);
    QCOMPARE(item.title(), u"T"_s);
    QCOMPARE(item.length(), std::nullopt);
    QCOMPARE(item.rating(), std::nullopt);
    // Text with spaces is parsed in tolerant mode and kept, not dropped as a malformed address.
    QCOMPARE(item.uri(), QUrl(u"not a url at all"_s, QUrl::TolerantMode));
    QCOMPARE(item.source(), QString());
}

// Changing a copy must not reach the item it was made from. Without a separation on the first
// write, the original would change along with the copy.
void tst_PepItems::copiesShare()
{
    KorviTuneItem tune;
    tune.setTitle(u"One"_s);
    auto tuneCopy = tune;
    tuneCopy.setTitle(u"Two"_s);
    // The ID is checked next to the title because it belongs to every kind of PubSub item, not to
    // the tune's own fields.
    tuneCopy.setId(u"id"_s);
    QCOMPARE(tune.title(), u"One"_s);
    QCOMPARE(tune.id(), QString());

    KorviGeolocItem location;
    location.setLatitude(1);
    auto locationCopy = location;
    locationCopy.setLatitude(2);
    // Both sides are checked: the original keeps 1 and the copy really took the 2.
    QCOMPARE(location.latitude(), std::optional(1.0));
    QCOMPARE(locationCopy.latitude(), std::optional(2.0));
}

QTEST_GUILESS_MAIN(tst_PepItems)
#include "tst_pepitems.moc"
