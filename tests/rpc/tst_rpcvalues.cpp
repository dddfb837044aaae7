// SPDX-License-Identifier: LGPL-2.1-or-later
// XML-RPC values and the Jabber-RPC IQs: every value type written and read, hostile values (deep
// nesting, huge and malformed values, wrong types), slixmpp's stanzas read and Korvi's stanzas read
// by slixmpp, and the call, response and error IQs with their recognisers.

#include "korvirpciq.h"
#include "korvirpciq_p.h"
#include "korvirpcmarshaller.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrl>

#include <limits>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::RpcIqAccess;
using KorviTest::streamDom;
using KorviTest::xmlToDom;

namespace {

// Runs the marshaller alone into memory and decodes the bytes as UTF-8, so a test sees the exact
// text of one value with no IQ around it. The lambda borrows the value by reference, which must
// therefore outlive the serialising call, as it does here.
QString marshalled(const QVariant &value)
{
    return QString::fromUtf8(
        Korvi::Private::serializeXmlWith(std::function<void(QXmlStreamWriter *)>(
            [&value](QXmlStreamWriter *writer) { KorviRpcMarshaller::marshall(writer, value); })));
}

// Read from the DOM that the client's stream builds, which keeps white space between elements.
QVariant demarshalled(const QString &xml, QStringList &errors)
{
    // The list is both input and output: the reader appends to it, and entries already in it
    // change what containers return. Pass an empty list for an independent read.
    return KorviRpcMarshaller::demarshall(streamDom(xml), errors);
}

// Takes a file name relative to the rpc test data directory. A file that cannot be opened aborts
// the whole run through qFatal, so a missing fixture can never pass for an empty stanza.
QString fixture(const QString &name)
{
    QFile file(KorviTest::dataPath(u"rpc/"_s + name));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("Cannot read the fixture %s", qPrintable(name));
    }
    return QString::fromUtf8(file.readAll());
}

// Each call starts from a default-constructed IQ, so nothing is left over from an earlier parse.
// Tests of what a second parse does call parse() on a kept object instead.
template<typename Iq> Iq parsed(const QString &xml)
{
    Iq iq;
    iq.parse(streamDom(xml));
    return iq;
}

// Gives the exact text, so comparisons against it also depend on attribute order, quote style and
// self-closed empty elements.
template<typename Iq> QString written(const Iq &iq)
{
    return QString::fromUtf8(Korvi::Private::serializeXml(iq));
}

// `depth` arrays nested in each other around `innermost`, built through the DOM so that very deep
// trees take linear time.
QDomElement nestedArrays(QDomDocument &document, int depth, const QDomElement &innermost)
{
    // Builds from the inside out: each round puts the tree so far into a new value/array/data
    // chain and makes that the tree. A depth of 0 returns the innermost element unchanged, and a
    // depth of 2 gives two arrays around it. The document only creates the nodes; the result is
    // never appended to it.
    auto value = innermost;
    for (int i = 0; i < depth; ++i) {
        auto outer = document.createElement(u"value"_s);
        auto array = document.createElement(u"array"_s);
        auto data = document.createElement(u"data"_s);
        outer.appendChild(array);
        array.appendChild(data);
        data.appendChild(value);
        value = outer;
    }
    return value;
}

// Returns a fresh, unattached value element holding the i4 number 1. A DOM node has one parent at
// a time, so callers that need several must call this again rather than append one element twice.
QDomElement intValue(QDomDocument &document)
{
    auto value = document.createElement(u"value"_s);
    auto i4 = document.createElement(u"i4"_s);
    i4.appendChild(document.createTextNode(u"1"_s));
    value.appendChild(i4);
    return value;
}

// The explicit UTC specification matters because the tests run in a zone two hours ahead; without
// it the same numbers would name another instant.
QDateTime utc(int year, int month, int day, int hour, int minute, int second, int ms = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), Qt::UTC);
}

// These texts are compared with the reported errors character for character, so any change to the
// reader's wording has to be repeated here.
const QString IntegerError = u"I was looking for an integer but data was courupt"_s;
const QString DoubleError = u"I was looking for an double but data was corrupt"_s;
const QString Base64Error = u"I was looking for base64 but data was corrupt"_s;
// The number in this text belongs to the same limit as the rows of hostileValue_data() and the
// level count in hostileValue(), so all of them change together.
const QString DepthError = u"Values nest deeper than 32 levels"_s;

} // namespace

// Qt Test runs the private slots in their declared order, initTestCase() once before the others. A
// slot whose name ends in _data is not a test itself: it fills the table for the slot of the same
// name, which then runs once per row and picks up the columns by name with QFETCH.
class tst_RpcValues : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void writeValue_data();
    void writeValue();
    void readValue_data();
    void readValue();
    void roundTrip_data();
    void roundTrip();
    void hostileValue_data();
    void hostileValue();
    void errorsBeforeStopContainers();
    void largeValuesReadInLinearTime();

    void recognisers_data();
    void recognisers();
    void invokeWritten();
    void invokeRead_data();
    void invokeRead();
    void responseRead();
    void responseWritten();
    void errorIq();
    void slixmppReadsKorvi();
};

// In a POSIX zone string the sign counts westwards, so "EET-2" lies two hours ahead of UTC. It
// names no summer time, so the offset is the same in June: noon local time on 1 June 2024 must be
// written as 10:00.
void tst_RpcValues::initTestCase()
{
    // Two hours east of UTC, so that a date-time read in local time instead of UTC shows.
    KorviTest::useLocalTimeZone("EET-2");
}

void tst_RpcValues::writeValue_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("xml");

    // The rows give only what stands inside the value element. Empty inner text produces an open
    // and close tag pair, which writeValue() turns into the self-closed form.
    const auto row = [](const char *name, const QVariant &value, const QString &inner) {
        QTest::newRow(name) << value << u"<value>"_s + inner + u"</value>"_s;
    };
    row("true", true, u"<boolean>1</boolean>"_s);
    row("false", false, u"<boolean>0</boolean>"_s);
    row("int", 7, u"<i4>7</i4>"_s);
    row("negative int", -42, u"<i4>-42</i4>"_s);
    // The number decides between i4 and i8, not the C++ type. This is the lowest value that fits
    // i4.
    row("int minimum", std::numeric_limits<int>::min(), u"<i4>-2147483648</i4>"_s);
    row("uint in range", 5u, u"<i4>5</i4>"_s);
    // 4294967295 exceeds the int maximum of 2147483647, so it is written as i8, while the uint 5
    // in the row above stays an i4.
    row("uint above int", std::numeric_limits<uint>::max(), u"<i8>4294967295</i8>"_s);
    // A 64-bit variable holding -2147483648 still fits 32 bits and becomes i4. The row two below
    // is one less, -2147483649, and needs i8.
    row("qlonglong in range", qlonglong(-2147483648LL), u"<i4>-2147483648</i4>"_s);
    row("qlonglong above 32 bits", qlonglong(5'000'000'000LL), u"<i8>5000000000</i8>"_s);
    row("qlonglong below 32 bits", qlonglong(-2147483649LL), u"<i8>-2147483649</i8>"_s);
    row("qlonglong minimum", std::numeric_limits<qlonglong>::min(),
        u"<i8>-9223372036854775808</i8>"_s);
    // The digits are those of the unsigned number; passing it through a signed 64-bit type would
    // write -1.
    row("qulonglong maximum", std::numeric_limits<qulonglong>::max(),
        u"<i8>18446744073709551615</i8>"_s);
    row("double", 1.5, u"<double>1.5</double>"_s);
    row("double zero", 0.0, u"<double>0</double>"_s);
    // The map is filled with b first, but QVariantMap sorts its keys, so a is written first and
    // the output does not depend on insertion order.
    row("struct in key order", QVariantMap {{u"b"_s, 2}, {u"a"_s, u"x"_s}},
        u"<struct><member><name>a</name><value><string>x</string></value></member>"
        "<member><name>b</name><value><i4>2</i4></value></member></struct>"_s);
    // An empty key is still written, as an empty name element, so the member keeps its value.
    row("struct with empty key", QVariantMap {{QString(), 1}},
        u"<struct><member><name/><value><i4>1</i4></value></member></struct>"_s);
    row("empty struct", QVariantMap(), u"<struct/>"_s);
    row("array", QVariantList {1, u"two"_s, QVariantList {false}},
        u"<array><data><value><i4>1</i4></value><value><string>two</string></value>"
        "<value><array><data><value><boolean>0</boolean></value></data></array></value>"
        "</data></array>"_s);
    row("empty array", QVariantList(), u"<array><data/></array>"_s);
    row("string list", QStringList {u"a"_s, u"b"_s},
        u"<array><data><value><string>a</string></value><value><string>b</string></value>"
        "</data></array>"_s);
    // The literal is split because a hexadecimal escape takes as many hex digits as follow, and a,
    // b and c are hex digits. The explicit length of 5 is needed because the data starts with a
    // zero byte, where a C string would end.
    row("bytes",
        QByteArray("\x00\x01"
                   "abc",
                   5),
        u"<base64>AAFhYmM=</base64>"_s);
    row("empty bytes", QByteArray(), u"<base64/>"_s);
    // A date alone is written as midnight of that day with no zone mark, so a reader cannot tell
    // it from a date-time.
    row("date", QDate(2024, 1, 2), u"<dateTime.iso8601>20240102T00:00:00</dateTime.iso8601>"_s);
    row("invalid date", QDate(), u"<dateTime.iso8601/>"_s);
    row("time", QTime(13, 45), u"<dateTime.iso8601>13:45:00</dateTime.iso8601>"_s);
    row("date-time", utc(2024, 1, 2, 13, 45, 0),
        u"<dateTime.iso8601>20240102T13:45:00</dateTime.iso8601>"_s);
    row("milliseconds dropped", utc(2024, 1, 2, 13, 45, 0, 120),
        u"<dateTime.iso8601>20240102T13:45:00</dateTime.iso8601>"_s);
    // 01:30 at two hours ahead of UTC is 23:30 on the previous day, which here also changes the
    // month and the year.
    row("offset converted to UTC",
        QDateTime(QDate(2024, 1, 1), QTime(1, 30), Qt::OffsetFromUTC, 2 * 3600),
        u"<dateTime.iso8601>20231231T23:30:00</dateTime.iso8601>"_s);
    // This row holds only with the time zone that initTestCase() sets: 12:00 minus two hours is
    // 10:00.
    row("local time converted to UTC", QDateTime(QDate(2024, 6, 1), QTime(12, 0), Qt::LocalTime),
        u"<dateTime.iso8601>20240601T10:00:00</dateTime.iso8601>"_s);
    row("invalid date-time", QDateTime(), u"<dateTime.iso8601/>"_s);
    // An invalid variant, a null object pointer and nullptr are three different variants, and each
    // has to end up as nil rather than as an empty string.
    row("empty variant", QVariant(), u"<nil/>"_s);
    row("null pointer", QVariant::fromValue(static_cast<QObject *>(nullptr)), u"<nil/>"_s);
    row("nullptr", QVariant::fromValue(nullptr), u"<nil/>"_s);
    row("string", u"a b"_s, u"<string>a b</string>"_s);
    // In text content only the angle brackets and the ampersand are replaced; the apostrophes may
    // stay as they are.
    row("markup escaped", u"<a href='x'>&</a>"_s,
        u"<string>&lt;a href='x'&gt;&amp;&lt;/a&gt;</string>"_s);
    // A string made of white space alone goes out as CDATA. As plain text it would be lost in
    // readers that drop text nodes consisting only of white space.
    row("three spaces as CDATA", u"   "_s, u"<string><![CDATA[   ]]></string>"_s);
    row("line breaks as CDATA", u"\n\t\n"_s, u"<string><![CDATA[\n\t\n]]></string>"_s);
    row("no-break space as CDATA", QString(QChar(0xa0)), u"<string><![CDATA[\u00a0]]></string>"_s);
    // The empty CDATA section keeps an empty string apart from an element without any content. A
    // null QString is treated the same way as an empty one.
    row("empty string", QString(), u"<string><![CDATA[]]></string>"_s);
    // A reader takes a literal carriage return for a line feed, in CDATA too.
    row("carriage returns as references", u"a\rb\r\n"_s, u"<string>a&#13;b&#13;\n</string>"_s);
    // A character reference has no meaning inside CDATA, so the section closes before the carriage
    // return, the reference stands outside, and a new section opens for the space after it.
    row("white space with a carriage return", u" \r "_s,
        u"<string><![CDATA[ ]]>&#13;<![CDATA[ ]]></string>"_s);
    // XML 1.0 does not allow U+0001 even as a character reference, so it is dropped and its
    // neighbours close up. Strings with such characters therefore do not survive a round trip.
    row("control character left out", u"a\u0001b"_s, u"<string>ab</string>"_s);
    row("char", QChar(u'x'), u"<string>x</string>"_s);
    row("url", QUrl(u"xmpp:romeo@montague.example"_s),
        u"<string>xmpp:romeo@montague.example</string>"_s);
    // A float, like the short below, gets no numeric element of its own and is written through its
    // string form, so the receiver sees a string and not a number. Callers who need a number have
    // to pass double or int.
    row("float", 0.5f, u"<string>0.5</string>"_s);
    row("short", QVariant::fromValue(short(3)), u"<string>3</string>"_s);
    // A hash is neither handled like a map nor convertible to a string, so nothing is written
    // inside the value element.
    row("no conversion", QVariant::fromValue(QVariantHash {{u"a"_s, 1}}), QString());
}

void tst_RpcValues::writeValue()
{
    QFETCH(QVariant, value);
    QFETCH(QString, xml);
    // The writer closes an element without content as a single tag, while the row helper always
    // writes two, so the one row with empty inner text is adjusted before comparing.
    if (xml == u"<value></value>") {
        xml = u"<value/>"_s;
    }
    QCOMPARE(marshalled(value), xml);
}

void tst_RpcValues::readValue_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<QStringList>("errors");

    // Errors default to none, so a row without a fourth argument also asserts that the reader
    // reported nothing.
    const auto row
        = [](const char *name, const QString &xml, const QVariant &expected,
             const QStringList &errors = {}) { QTest::newRow(name) << xml << expected << errors; };
    // The digit 1 and the word true, in lower or upper case, give true. The other texts tried
    // here, 0, yes and an empty element, give false without an error.
    row("boolean 1", u"<value><boolean>1</boolean></value>"_s, true);
    row("boolean true", u"<value><boolean>true</boolean></value>"_s, true);
    row("boolean TRUE", u"<value><boolean>TRUE</boolean></value>"_s, true);
    row("boolean 0", u"<value><boolean>0</boolean></value>"_s, false);
    row("boolean yes", u"<value><boolean>yes</boolean></value>"_s, false);
    row("boolean empty", u"<value><boolean/></value>"_s, false);
    row("i4", u"<value><i4>7</i4></value>"_s, 7);
    row("int", u"<value><int>-3</int></value>"_s, -3);
    // Element names are matched without regard to case, unlike the type attribute of the IQ in
    // recognisers_data().
    row("upper-case tags", u"<VALUE><I4>7</I4></VALUE>"_s, 7);
    // The element name sets the range: 5000000000 is refused inside i4 rather than cut to 32 bits,
    // yet the same digits are read inside i8 a few rows below.
    row("i4 above 32 bits", u"<value><i4>5000000000</i4></value>"_s, QVariant(), {IntegerError});
    row("i4 not a number", u"<value><i4>seven</i4></value>"_s, QVariant(), {IntegerError});
    // Numbers are decimal only; a 0x prefix is not taken as a request for another base.
    row("i4 hexadecimal", u"<value><i4>0x10</i4></value>"_s, QVariant(), {IntegerError});
    row("i4 empty", u"<value><i4/></value>"_s, QVariant(), {IntegerError});
    // An i8 gives a qlonglong, where i4 and int give an int. readValue() checks this difference,
    // as callers may look at the variant's type.
    row("i8", u"<value><i8>5000000000</i8></value>"_s, qlonglong(5'000'000'000LL));
    row("i8 minimum", u"<value><i8>-9223372036854775808</i8></value>"_s,
        std::numeric_limits<qlonglong>::min());
    // One more than the signed 64-bit maximum of 9223372036854775807, the smallest positive number
    // that i8 refuses.
    row("i8 above 64 bits", u"<value><i8>9223372036854775808</i8></value>"_s, QVariant(),
        {IntegerError});
    row("double", u"<value><double>-1.25</double></value>"_s, -1.25);
    row("double with exponent", u"<value><double>1e+20</double></value>"_s, 1e20);
    row("double not a number", u"<value><double>abc</double></value>"_s, QVariant(), {DoubleError});
    row("string", u"<value><string>a &amp; b</string></value>"_s, u"a & b"_s);
    row("string CDATA", u"<value><string><![CDATA[  ]]></string></value>"_s, u"  "_s);
    row("empty string", u"<value><string/></value>"_s, QString());
    row("untyped text", u"<value>abc</value>"_s, u"abc"_s);
    // White space directly inside a value counts as its string when no element follows. Next to a
    // type element, as in the pretty-printed row, it is ignored.
    row("untyped white space", u"<value>  </value>"_s, u"  "_s);
    row("empty value", u"<value/>"_s, QString());
    // Text other than white space before the type element turns the whole value into a string: the
    // a and the 1 inside i4 join to "a1", and the type is not applied.
    row("text before a type", u"<value>a<i4>1</i4></value>"_s, u"a1"_s);
    // A nil and an unreadable value both give an invalid variant. Only the error list tells them
    // apart, so callers have to look at it.
    row("nil", u"<value><nil/></value>"_s, QVariant());
    row("base64", u"<value><base64>AAFhYmM=</base64></value>"_s,
        QByteArray("\x00\x01"
                   "abc",
                   5));
    // Line breaks within base64 data are skipped, while other characters outside the alphabet,
    // such as the asterisk in a later row, make the whole value fail.
    row("base64 in lines", u"<value><base64>\nSGVsbG8s\r\nIHdvcmxkIQ==\n</base64></value>"_s,
        QByteArray("Hello, world!"));
    row("base64 empty", u"<value><base64/></value>"_s, QByteArray());
    row("base64 bad character", u"<value><base64>SGVs*bG8=</base64></value>"_s, QVariant(),
        {Base64Error});
    row("base64 non-Latin-1", u"<value><base64>SGVs\u20acbG8=</base64></value>"_s, QVariant(),
        {Base64Error});
    // Five characters are no whole number of groups of four. The next row has three and lacks its
    // padding; both are refused instead of yielding the bytes that could be decoded.
    row("base64 truncated", u"<value><base64>SGVsb</base64></value>"_s, QVariant(), {Base64Error});
    row("base64 without padding", u"<value><base64>SGk</base64></value>"_s, QVariant(),
        {Base64Error});
    row("date-time UTC",
        u"<value><dateTime.iso8601>2024-01-02T13:45:00Z</dateTime.iso8601>"
        "</value>"_s,
        utc(2024, 1, 2, 13, 45, 0));
    // An offset is converted, not just dropped: 15:45 at two hours ahead becomes 13:45 UTC.
    row("date-time offset",
        u"<value><dateTime.iso8601>2024-01-02T15:45:00+02:00</dateTime.iso8601></value>"_s,
        utc(2024, 1, 2, 13, 45, 0));
    row("date-time XML-RPC form",
        u"<value><dateTime.iso8601>19980717T14:08:55Z</dateTime.iso8601></value>"_s,
        utc(1998, 7, 17, 14, 8, 55));
    row("dateTime tag", u"<value><datetime>2024-01-02T13:45:00Z</datetime></value>"_s,
        utc(2024, 1, 2, 13, 45, 0));
    // A time without a zone is taken as UTC, which matches what the writer produces. Read as local
    // time in the zone of this test it would be 11:45 UTC.
    row("date-time without zone",
        u"<value><dateTime.iso8601>20240102T13:45:00</dateTime.iso8601></value>"_s,
        utc(2024, 1, 2, 13, 45, 0));
    // Reading keeps the fraction that writing drops, so a date-time with milliseconds changes when
    // it is read and written again.
    row("date-time with fraction",
        u"<value><dateTime.iso8601>2024-01-02T13:45:00.250</dateTime.iso8601></value>"_s,
        utc(2024, 1, 2, 13, 45, 0, 250));
    row("date only", u"<value><dateTime.iso8601>2024-01-02</dateTime.iso8601></value>"_s,
        utc(2024, 1, 2, 0, 0, 0));
    // An unreadable date gives an invalid QDateTime and reports no error, unlike a bad integer,
    // double or base64 value. Reading therefore goes on after it, and the caller has to check
    // isValid().
    row("bad date", u"<value><dateTime.iso8601>yesterday</dateTime.iso8601></value>"_s,
        QDateTime());
    // The text has the right shape, but month 13, day 40 and hour 25 do not exist, so the fields
    // are checked and not rolled over into a later date.
    row("bad date in XML-RPC form",
        u"<value><dateTime.iso8601>20241340T25:00:00</dateTime.iso8601></value>"_s, QDateTime());
    row("unknown type", u"<value><foo>1</foo></value>"_s, QVariant(),
        {u"Cannot handle type foo"_s});
    row("unknown type lower-cased", u"<value><Complex>1</Complex></value>"_s, QVariant(),
        {u"Cannot handle type complex"_s});
    // The element passed in must itself be a value; a param around a good value is refused, not
    // unwrapped.
    row("param instead of value", u"<param><value><i4>1</i4></value></param>"_s, QVariant(),
        {u"Bad param value"_s});
    // A missing data element is accepted as an empty list without an error.
    row("array without data", u"<value><array/></value>"_s, QVariantList());
    row("array",
        u"<value><array><data><value><i4>1</i4></value><value>x</value></data></array>"
        "</value>"_s,
        QVariantList {1, u"x"_s});
    // The failed element leaves an invalid variant in the list, and reading ends there: 1 is kept,
    // foo gives the placeholder and 3 is never reached. A caller who ignores the errors would see
    // a list of two.
    row("array stops at a bad element",
        u"<value><array><data><value><i4>1</i4></value><value><foo/></value>"
        "<value><i4>3</i4></value></data></array></value>"_s,
        QVariantList {1, QVariant()}, {u"Cannot handle type foo"_s});
    // The i4 stands directly in data without a value around it. It counts as a failed element, so
    // the list holds one placeholder and the 2 after it is not read.
    row("array element that is no value",
        u"<value><array><data><i4>1</i4><value><i4>2</i4></value></data></array></value>"_s,
        QVariantList {QVariant()}, {u"Bad param value"_s});
    row("struct",
        u"<value><struct><member><name>a</name><value><i4>1</i4></value></member>"
        "<member><name>b</name><value><string>x</string></value></member>"
        "</struct></value>"_s,
        QVariantMap {{u"a"_s, 1}, {u"b"_s, u"x"_s}});
    // The last member of a name wins, and no error is reported: a is first 1 and then 2.
    row("struct with a repeated name",
        u"<value><struct><member><name>a</name><value><i4>1</i4></value></member>"
        "<member><name>a</name><value><i4>2</i4></value></member></struct></value>"_s,
        QVariantMap {{u"a"_s, 2}});
    // A member without a name is stored under the empty key, so two such members would overwrite
    // each other.
    row("member without name",
        u"<value><struct><member><value><i4>1</i4></value></member></struct></value>"_s,
        QVariantMap {{QString(), 1}});
    // The name is still entered, with an invalid variant, so the presence of a key does not show
    // that its value could be read.
    row("member without value",
        u"<value><struct><member><name>a</name></member></struct></value>"_s,
        QVariantMap {{u"a"_s, QVariant()}}, {u"Bad param value"_s});
    // The stray x is handled as if it were a member with neither name nor value. It leaves an
    // invalid variant under the empty key and an error, which keeps the real member a from being
    // read.
    row("text between members",
        u"<value><struct>x<member><name>a</name><value><i4>1</i4></value></member>"
        "</struct></value>"_s,
        QVariantMap {{QString(), QVariant()}}, {u"Bad param value"_s});
    // White space stands between the elements on every level here, even around the i4, and must
    // not be taken for text or for a bad member.
    row("pretty-printed",
        u"<value>\n  <struct>\n    <member>\n      <name>a</name>\n      <value>\n        "
        "<array>\n          <data>\n            <value> <i4>1</i4> </value>\n          </data>\n"
        "        </array>\n      </value>\n    </member>\n  </struct>\n</value>"_s,
        QVariantMap {{u"a"_s, QVariantList {1}}});
}

void tst_RpcValues::readValue()
{
    QFETCH(QString, xml);
    QFETCH(QVariant, expected);
    QFETCH(QStringList, errors);

    QStringList reported;
    const auto value = demarshalled(xml, reported);
    // Checked before the value, so that a failure shows the reported error first.
    QCOMPARE(reported, errors);
    // Comparing variants converts between number types, so an int 7 equals a qlonglong 7. The type
    // check makes a value of the wrong width or kind fail.
    QCOMPARE(value.metaType(), expected.metaType());
    QCOMPARE(value, expected);
}

void tst_RpcValues::roundTrip_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QVariant>("expected");

    // For values that must come back with both type and content unchanged; the rows written out
    // below it are those whose type or form changes on the way.
    const auto same
        = [](const char *name, const QVariant &value) { QTest::newRow(name) << value << value; };
    same("bool", true);
    same("int", -17);
    same("qlonglong beyond 32 bits", qlonglong(-5'000'000'000LL));
    same("double", 3.25);
    same("string with markup", u"<b>&amp;</b>"_s);
    same("white space", u" \t "_s);
    same("carriage returns", u"a\rb\r\nc"_s);
    same("white space with carriage returns", u"\r\n \r"_s);
    // Member names need the same care as string values: a carriage return written literally in a
    // name would come back as a line feed and change the key.
    same("member names with carriage returns", QVariantMap {{u"k\r"_s, u"v\r"_s}});
    same("bytes", QByteArray(256, '\xff'));
    same("date-time", utc(2024, 2, 29, 23, 59, 59));
    same("nested",
         QVariantMap {{u"list"_s, QVariantList {1, QVariantMap {{u"k"_s, u"v"_s}}}},
                      {u"flag"_s, false}});
    // The type on the wire follows the number, so 7 is written as i4 whether it was a uint, an int
    // or a qlonglong, and i4 is read as int.
    QTest::newRow("uint becomes int") << QVariant(7u) << QVariant(7);
    QTest::newRow("small qlonglong becomes int") << QVariant(qlonglong(7)) << QVariant(7);
    QTest::newRow("string list becomes list")
        << QVariant(QStringList {u"a"_s}) << QVariant(QVariantList {u"a"_s});
    // The date is written as midnight without a zone, and the reader takes that as UTC, so a QDate
    // returns as a QDateTime.
    QTest::newRow("date becomes date-time")
        << QVariant(QDate(2024, 1, 2)) << QVariant(utc(2024, 1, 2, 0, 0, 0));
    QTest::newRow("url becomes string")
        << QVariant(QUrl(u"https://example.org/"_s)) << QVariant(u"https://example.org/"_s);
    QTest::newRow("empty variant") << QVariant() << QVariant();
}

void tst_RpcValues::roundTrip()
{
    QFETCH(QVariant, value);
    QFETCH(QVariant, expected);

    QStringList errors;
    const auto read = demarshalled(marshalled(value), errors);
    // Joins the errors into the failure message, so a broken row tells why the reader refused what
    // the writer had produced.
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u"; ")));
    QCOMPARE(read.metaType(), expected.metaType());
    QCOMPARE(read, expected);
}

void tst_RpcValues::hostileValue_data()
{
    // The number counts all arrays in the value, including an empty innermost one.
    QTest::addColumn<int>("arrays");
    QTest::addColumn<bool>("withInteger");
    QTest::addColumn<bool>("accepted");

    // The value passed in is level 1: 31 arrays around an integer put it on level 32.
    QTest::newRow("31 arrays around an integer") << 31 << true << true;
    // The integer now sits on level 33, one past the limit, although all 32 arrays are within it.
    QTest::newRow("32 arrays around an integer") << 32 << true << false;
    // With nothing inside the innermost array, its value on level 32 is the deepest one, so this
    // passes while the same count around an integer does not.
    QTest::newRow("32 empty arrays") << 32 << false << true;
    QTest::newRow("33 empty arrays") << 33 << false << false;
    // Far beyond the limit: the reader has to stop at level 33 and not follow the tree down to its
    // end.
    QTest::newRow("5000 arrays") << 5000 << true << false;
}

void tst_RpcValues::hostileValue()
{
    QFETCH(int, arrays);
    QFETCH(bool, withInteger);
    QFETCH(bool, accepted);

    QDomDocument document;
    QDomElement innermost;
    if (withInteger) {
        innermost = intValue(document);
    } else {
        // Without an integer the innermost value is itself an array, one with no data element.
        innermost = document.createElement(u"value"_s);
        innermost.appendChild(document.createElement(u"array"_s));
    }
    // The empty innermost array already counts as one, so one fewer is put around it: 32 empty
    // arrays are 31 wrappers and the innermost.
    const auto value = nestedArrays(document, withInteger ? arrays : arrays - 1, innermost);

    QStringList errors;
    auto read = KorviRpcMarshaller::demarshall(value, errors);
    // Exactly one error is expected, so the enclosing arrays must not add their own as the reader
    // returns through them.
    QCOMPARE(errors, accepted ? QStringList() : QStringList {DepthError});
    // The levels read before the limit stay.
    int levels = 0;
    // Walks down through the first elements and counts lists until something else turns up: the
    // integer, the placeholder of the refused level, or nothing. Thirty-one arrays around an
    // integer give 31; every refused row gives 32.
    while (read.metaType() == QMetaType::fromType<QVariantList>()) {
        ++levels;
        const auto list = read.toList();
        read = list.isEmpty() ? QVariant() : list.first();
    }
    QCOMPARE(levels, accepted ? arrays : 32);
}

void tst_RpcValues::errorsBeforeStopContainers()
{
    // The list is shared with the caller: an error already in it stops every container at once.
    QStringList errors {u"earlier"_s};
    const auto list = demarshalled(
        u"<value><array><data><value><i4>1</i4></value></data></array></value>"_s, errors);
    // The result is an empty list and not an invalid variant, so it looks just like an array that
    // was really empty.
    QCOMPARE(list, QVariant(QVariantList()));
    const auto map = demarshalled(
        u"<value><struct><member><name>a</name><value><i4>1</i4></value></member></struct>"
        "</value>"_s,
        errors);
    QCOMPARE(map, QVariant(QVariantMap()));
    // Stopping early adds no message of its own, so the list still holds just the earlier entry
    // after both reads.
    QCOMPARE(errors, QStringList {u"earlier"_s});
}

// Asserts only the results. The time is logged and not checked, so a slower reader shows in the
// test output rather than as a failure.
void tst_RpcValues::largeValuesReadInLinearTime()
{
    QDomDocument document;
    auto array = document.createElement(u"array"_s);
    auto data = document.createElement(u"data"_s);
    array.appendChild(data);
    constexpr int Count = 20'000;
    for (int i = 0; i < Count; ++i) {
        // Structs whose members hold no name make the reader look through the whole member.
        auto value = document.createElement(u"value"_s);
        // Each of the 20000 structs has a single member that holds a value but no name, the case
        // in which a search for the name finds nothing.
        auto structElement = document.createElement(u"struct"_s);
        auto member = document.createElement(u"member"_s);
        member.appendChild(intValue(document));
        structElement.appendChild(member);
        value.appendChild(structElement);
        data.appendChild(value);
    }
    auto outer = document.createElement(u"value"_s);
    outer.appendChild(array);

    // A million digits, shared by two reads: as an i4 it must fail as out of range, and as a
    // string it must come back at full length.
    const QString huge(1'000'000, u'7');
    QElapsedTimer timer;
    // Started after the large array is built, so building that tree is not measured. Parsing the
    // two huge texts below is included.
    timer.start();
    QStringList errors;
    const auto list = KorviRpcMarshaller::demarshall(outer, errors).toList();
    QVERIFY(errors.isEmpty());
    QCOMPARE(list.size(), Count);
    // Even the last struct is complete: its value is kept under the empty key, as for any member
    // without a name.
    QCOMPARE(list.last(), QVariant(QVariantMap {{QString(), 1}}));

    const auto hugeInteger = demarshalled(u"<value><i4>"_s + huge + u"</i4></value>"_s, errors);
    QCOMPARE(hugeInteger, QVariant());
    QCOMPARE(errors, QStringList {IntegerError});
    // The refused integer left its message in the shared list, so it is emptied before the next
    // read.
    errors.clear();
    const auto hugeString
        = demarshalled(u"<value><string>"_s + huge + u"</string></value>"_s, errors);
    QCOMPARE(hugeString.toString().size(), huge.size());
    qInfo("Read %d structs, a huge integer and a huge string in %lld ms", Count, timer.elapsed());
}

void tst_RpcValues::recognisers_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("invoke");
    QTest::addColumn<bool>("response");
    QTest::addColumn<bool>("error");

    // Both placeholders are filled in one call, so a percent sign in the children would not be
    // taken for another placeholder.
    const auto iq = [](const QString &type, const QString &children) {
        return u"<iq xmlns='jabber:client' type='%1' id='1'>%2</iq>"_s.arg(type, children);
    };
    // The query is empty on purpose: recognising looks at the IQ type and the query's name and
    // namespace, not for a method call or response inside.
    const auto query = u"<query xmlns='jabber:iq:rpc'/>"_s;
    const auto stanzaError
        = u"<error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
          "</error>"_s;
    QTest::newRow("set") << iq(u"set"_s, query) << true << false << false;
    QTest::newRow("result") << iq(u"result"_s, query) << false << true << false;
    // An error IQ is recognised only when it has both the echoed query and an error element; the
    // next two rows each leave one out.
    QTest::newRow("error echoing the call")
        << iq(u"error"_s, query + stanzaError) << false << false << true;
    QTest::newRow("error without the call")
        << iq(u"error"_s, stanzaError) << false << false << false;
    QTest::newRow("error without error element")
        << iq(u"error"_s, query) << false << false << false;
    QTest::newRow("get") << iq(u"get"_s, query) << false << false << false;
    // The IQ type is compared exactly, so upper case is refused here although value elements
    // accept it.
    QTest::newRow("type in upper case") << iq(u"SET"_s, query) << false << false << false;
    QTest::newRow("query of another namespace")
        << iq(u"set"_s, u"<query xmlns='jabber:iq:version'/>"_s) << false << false << false;
    // The query does not have to be the first child; other elements before it are passed over.
    QTest::newRow("query after another child")
        << iq(u"set"_s, u"<ping xmlns='urn:xmpp:ping'/>"_s + query) << true << false << false;
    // The first child named query decides. Its namespace is a different one, so the correct query
    // after it is not considered.
    QTest::newRow("first query of another namespace")
        << iq(u"set"_s, u"<query xmlns='urn:other'/>"_s + query) << false << false << false;
}

void tst_RpcValues::recognisers()
{
    QFETCH(QString, xml);
    QFETCH(bool, invoke);
    QFETCH(bool, response);
    QFETCH(bool, error);

    const auto element = streamDom(xml);
    // All three recognisers see the same element, and no row expects more than one to accept it,
    // so a dispatcher may try them in any order for these stanzas.
    QCOMPARE(KorviRpcInvokeIq::isRpcInvokeIq(element), invoke);
    QCOMPARE(KorviRpcResponseIq::isRpcResponseIq(element), response);
    QCOMPARE(KorviRpcErrorIq::isRpcErrorIq(element), error);
}

void tst_RpcValues::invokeWritten()
{
    KorviRpcInvokeIq call;
    QCOMPARE(call.type(), KorviIq::Set);
    call.setId(u"c1"_s);
    call.setTo(u"responder@localhost/service"_s);
    call.setMethod(u"Calculator.now"_s);
    // Without arguments the params element is left out altogether instead of being written empty.
    QCOMPARE(written(call),
             u"<iq id=\"c1\" to=\"responder@localhost/service\" type=\"set\">"
             "<query xmlns=\"jabber:iq:rpc\"><methodCall><methodName>Calculator.now</methodName>"
             "</methodCall></query></iq>"_s);

    call.setArguments({1, u"x"_s});
    QCOMPARE(written(call),
             u"<iq id=\"c1\" to=\"responder@localhost/service\" type=\"set\">"
             "<query xmlns=\"jabber:iq:rpc\"><methodCall><methodName>Calculator.now</methodName>"
             "<params><param><value><i4>1</i4></value></param><param><value><string>x</string>"
             "</value></param></params></methodCall></query></iq>"_s);

    // Reads the written text back into a new object, so the method name and the arguments with
    // their order are shown to survive.
    const auto back = parsed<KorviRpcInvokeIq>(written(call));
    QCOMPARE(back.method(), u"Calculator.now"_s);
    QCOMPARE(back.arguments(), (QList<QVariant> {1, u"x"_s}));

    // A call without a method name still gets a methodName element, so the structure of the stanza
    // stays the same.
    KorviRpcInvokeIq unnamed;
    QVERIFY(written(unnamed).contains(u"<methodName/>"_s));
}

void tst_RpcValues::invokeRead_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QList<QVariant>>("arguments");
    QTest::addColumn<QStringList>("errors");

    // The nil at the end is a real argument: the list has eleven entries, the last an invalid
    // variant, with no error. The binary data again needs an explicit length because it starts
    // with a zero byte.
    QTest::newRow("slixmpp's call with every type")
        << u"slixmpp-call.xml"_s << u"Echo.all"_s
        << QList<QVariant> {7,
                            std::numeric_limits<int>::min(),
                            true,
                            false,
                            u"text & <markup>"_s,
                            1.25,
                            QByteArray("\x00\x01"
                                       "binary",
                                       8),
                            utc(2024, 1, 2, 13, 45, 0),
                            QVariantMap {
                                {u"count"_s, 1},
                                {u"name"_s, u"x"_s},
                                {u"nested"_s, QVariantMap {{u"list"_s, QVariantList {1, 2}}}}},
                            QVariantList {1, u"two"_s, QVariantList {3.5}},
                            QVariant()}
        << QStringList();
    QTest::newRow("pretty-printed")
        << u"call-pretty.xml"_s << u"Weather.forecast"_s
        << QList<QVariant> {QVariantMap {{u"city"_s, u"Helsinki"_s}, {u"days"_s, 3}},
                            QVariantList {utc(1998, 7, 17, 14, 8, 55), QByteArray("Hello, world!")}}
        << QStringList();
    // The first two numbers come back as qlonglong and the third as int, which the type check in
    // invokeRead() tells apart.
    QTest::newRow("i8") << u"call-i8.xml"_s << u"Counter.add"_s
                        << QList<QVariant> {qlonglong(5'000'000'000LL),
                                            std::numeric_limits<qlonglong>::min(), 12}
                        << QStringList();
    // Unlike an array, the argument list gets no placeholder for the value that failed. It holds
    // just the arguments before it, so the count alone shows a shorter call, and the error list
    // has to be consulted.
    QTest::newRow("bad base64 ends the arguments")
        << u"call-bad-base64.xml"_s << u"Files.store"_s << QList<QVariant> {u"name.txt"_s}
        << QStringList {Base64Error};
    QTest::newRow("an i4 beyond 32 bits ends the arguments")
        << u"call-wrong-types.xml"_s << u"Calculator.add"_s << QList<QVariant> {1}
        << QStringList {IntegerError};
    // The first argument already fails, which leaves none, but the method name is still read.
    QTest::newRow("deep nesting ends the arguments")
        << u"call-deep.xml"_s << u"Echo.value"_s << QList<QVariant>() << QStringList {DepthError};
}

void tst_RpcValues::invokeRead()
{
    QFETCH(QString, file);
    QFETCH(QString, method);
    QFETCH(QList<QVariant>, arguments);
    QFETCH(QStringList, errors);

    const auto element = streamDom(fixture(file));
    QVERIFY(KorviRpcInvokeIq::isRpcInvokeIq(element));
    KorviRpcInvokeIq call;
    call.parse(element);
    QCOMPARE(call.method(), method);
    // Has to come before the loop, which indexes the arguments read by the number expected.
    QCOMPARE(call.arguments().size(), arguments.size());
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        // The lists are compared one by one so that the type can be checked too; comparing them
        // whole would let an int pass for a qlonglong.
        QCOMPARE(call.arguments()[i].metaType(), arguments[i].metaType());
        QCOMPARE(call.arguments()[i], arguments[i]);
    }
    QCOMPARE(RpcIqAccess::readErrors(call), errors);
    QCOMPARE(call.from(), element.attribute(u"from"_s));
    QCOMPARE(call.id(), element.attribute(u"id"_s));

    // Parsing again starts afresh.
    call.parse(streamDom(fixture(u"call-i8.xml"_s)));
    // The same object is used again. The three arguments of the new stanza replace the old ones,
    // and errors of the first parse are gone, so one IQ object can be reused for several calls.
    QCOMPARE(call.arguments().size(), 3);
    QVERIFY(RpcIqAccess::readErrors(call).isEmpty());
}

void tst_RpcValues::responseRead()
{
    // Not const, because the same object parses a second stanza below.
    auto response = parsed<KorviRpcResponseIq>(fixture(u"slixmpp-response.xml"_s));
    QCOMPARE(response.values(), (QList<QVariant> {42, u"second"_s}));
    QCOMPARE(response.faultCode(), 0);
    QVERIFY(!RpcIqAccess::isFault(response));

    // A second parse appends.
    response.parse(streamDom(fixture(u"response-uppercase.xml"_s)));
    // The values 7 and true follow the 42 and "second" of the first parse. Code that reuses a
    // response object therefore gets both sets, unlike a call, which starts afresh.
    QCOMPARE(response.values(), (QList<QVariant> {42, u"second"_s, 7, true}));

    const auto fault = parsed<KorviRpcResponseIq>(fixture(u"slixmpp-fault.xml"_s));
    // A fault fills the code and text and leaves the values empty, so an empty value list alone
    // does not mean that the call succeeded without a result.
    QCOMPARE(fault.faultCode(), 4);
    QCOMPARE(fault.faultString(), u"Too many parameters"_s);
    QVERIFY(fault.values().isEmpty());
    QVERIFY(RpcIqAccess::isFault(fault));

    // Wraps the content in a complete result IQ, so each case below differs only in what stands
    // inside methodResponse.
    const auto responseXml = [](const QString &content) {
        return u"<iq type='result' id='r'><query xmlns='jabber:iq:rpc'><methodResponse>%1"
               "</methodResponse></query></iq>"_s.arg(content);
    };
    // Code 0 is still a fault.
    const auto zero = parsed<KorviRpcResponseIq>(responseXml(
        u"<fault><value><struct><member><name>faultCode</name><value><i4>0</i4></value></member>"
        "</struct></value></fault>"_s));
    QCOMPARE(zero.faultCode(), 0);
    // The code cannot tell this fault from a normal response, which also reports 0; the separate
    // flag can.
    QVERIFY(RpcIqAccess::isFault(zero));
    // A fault that is no struct gives code 0 and no text.
    const auto notStruct = parsed<KorviRpcResponseIq>(
        responseXml(u"<fault><value><string>broken</string></value></fault>"_s));
    QCOMPARE(notStruct.faultCode(), 0);
    QCOMPARE(notStruct.faultString(), QString());
    // An unreadable value ends the values and is reported.
    const auto bad = parsed<KorviRpcResponseIq>(responseXml(
        u"<params><param><value><i4>1</i4></value></param><param><value><double>x</double>"
        "</value></param><param><value><i4>3</i4></value></param></params>"_s));
    // The 1 before the bad double stays, the double leaves no placeholder, and the 3 after it is
    // not read, the same rule as for the arguments of a call.
    QCOMPARE(bad.values(), QList<QVariant> {1});
    QCOMPARE(RpcIqAccess::readErrors(bad), QStringList {DoubleError});
    // Nothing or something else inside methodResponse.
    QVERIFY(parsed<KorviRpcResponseIq>(responseXml({})).values().isEmpty());
    // An unknown child of methodResponse is ignored and gives no values, just like an empty
    // methodResponse.
    QVERIFY(parsed<KorviRpcResponseIq>(responseXml(u"<other/>"_s)).values().isEmpty());
}

void tst_RpcValues::responseWritten()
{
    KorviRpcResponseIq response;
    QCOMPARE(response.type(), KorviIq::Result);
    response.setId(u"r1"_s);
    response.setValues({1, 2});
    response.setFaultCode(7);
    response.setFaultString(u"Division by zero"_s);
    // A fault code other than 0 takes precedence: the values 1 and 2 set above do not appear in
    // the output at all.
    QCOMPARE(written(response),
             u"<iq id=\"r1\" type=\"result\"><query xmlns=\"jabber:iq:rpc\"><methodResponse>"
             "<fault><value><struct><member><name>faultCode</name><value><i4>7</i4></value>"
             "</member><member><name>faultString</name><value><string>Division by zero</string>"
             "</value></member></struct></value></fault></methodResponse></query></iq>"_s);
    const auto fault = parsed<KorviRpcResponseIq>(written(response));
    QCOMPARE(fault.faultCode(), 7);
    QCOMPARE(fault.faultString(), u"Division by zero"_s);

    // The faultString member is written even when the text is empty, as a string with an empty
    // CDATA section.
    response.setFaultString({});
    QVERIFY(written(response).contains(u"<string><![CDATA[]]></string>"_s));

    // With code 0 the writer produces no fault, whatever the fault text says. With no values
    // either, methodResponse stays empty and no params element is written.
    response.setFaultCode(0);
    response.setFaultString(u"not written"_s);
    response.setValues({});
    QCOMPARE(written(response),
             u"<iq id=\"r1\" type=\"result\"><query xmlns=\"jabber:iq:rpc\"><methodResponse/>"
             "</query></iq>"_s);

    // The fault text set above is still there, but with code 0 it does not stop the values from
    // being written.
    response.setValues({true});
    QCOMPARE(written(response),
             u"<iq id=\"r1\" type=\"result\"><query xmlns=\"jabber:iq:rpc\"><methodResponse>"
             "<params><param><value><boolean>1</boolean></value></param></params>"
             "</methodResponse></query></iq>"_s);
}

void tst_RpcValues::errorIq()
{
    const auto element = streamDom(fixture(u"error-echo.xml"_s));
    QVERIFY(KorviRpcErrorIq::isRpcErrorIq(element));
    const auto error = parsed<KorviRpcErrorIq>(fixture(u"error-echo.xml"_s));
    QCOMPARE(error.type(), KorviIq::Error);
    // The echoed call is available as a complete invoke IQ, so the receiver can see which method
    // and arguments the error belongs to.
    QCOMPARE(error.query().method(), u"Calculator.divide"_s);
    QCOMPARE(error.query().arguments(), (QList<QVariant> {1, 0}));
    QCOMPARE(error.error().type(), KorviStanza::Error::Cancel);
    QCOMPARE(error.error().condition(), KorviStanza::Error::ItemNotFound);

    KorviRpcInvokeIq call;
    call.setId(u"c9"_s);
    call.setFrom(u"requester@localhost/client"_s);
    call.setMethod(u"Calculator.add"_s);
    call.setArguments({1, 2.5});
    KorviRpcErrorIq answer;
    // The answer takes its id and recipient from the call: the id lets the requester match it, and
    // the call's sender becomes the addressee.
    answer.setId(call.id());
    answer.setTo(call.from());
    answer.setQuery(call);
    answer.setError(KorviStanza::Error(KorviStanza::Error::Auth, KorviStanza::Error::Forbidden));
    // The stored query keeps the sender of the call, but only its methodCall is written; the
    // expected stanza below carries no from attribute.
    QCOMPARE(answer.query().from(), call.from());
    // Both sides are turned into DOM trees first, so the single quotes in the expected text do not
    // matter as they would when comparing with written() directly.
    QCOMPARE(KorviTest::canonicalXml(xmlToDom(written(answer))),
             KorviTest::canonicalXml(xmlToDom(
                 u"<iq id='c9' to='requester@localhost/client' type='error'>"
                 "<query xmlns='jabber:iq:rpc'><methodCall><methodName>Calculator.add</methodName>"
                 "<params><param><value><i4>1</i4></value></param><param><value>"
                 "<double>2.5</double></value></param></params></methodCall></query>"
                 "<error type='auth'><forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                 "</error></iq>"_s)));
}

void tst_RpcValues::slixmppReadsKorvi()
{
    KorviRpcInvokeIq call;
    call.setMethod(u"Echo.all"_s);
    // Covers the choices the writer makes: the qlonglong -5 fits i4, the string list becomes an
    // array, and the two spaces are written as CDATA and must reach the other side intact.
    call.setArguments({7, qlonglong(-5), true, false, u"a & <b>"_s, u"  "_s, 2.5,
                       QByteArray("\x00\xff", 2), QVariantMap {{u"k"_s, QVariantList {1, u"x"_s}}},
                       QStringList {u"s"_s}, QVariant(), utc(2024, 1, 2, 13, 45, 0)});
    const auto document = KorviTest::runPythonScript(u"rpc/read_with_slixmpp.py"_s, {},
                                                     Korvi::Private::serializeXml(call));
    // Makes sure that the script delivered a JSON object before any member is looked up, since a
    // lookup in anything else would just give empty values.
    QVERIFY(document.isObject());
    const auto read = document.object();
    QCOMPARE(read[u"method"_s].toString(), u"Echo.all"_s);
    // Each value is a pair of type name and content, so a boolean cannot pass for an integer or a
    // string for base64. Bytes are shown as characters of the same code, which is why 0x00 and
    // 0xff appear as escapes; in the raw literal the JSON parser resolves them.
    const auto expected = QJsonDocument::fromJson(
        R"([["int", 7], ["int", -5], ["bool", true], ["bool", false], ["str", "a & <b>"],
            ["str", "  "], ["float", 2.5], ["base64", "\u0000\u00ff"],
            ["struct", {"k": ["array", [["int", 1], ["str", "x"]]]}],
            ["array", [["str", "s"]]], ["nil", null], ["dateTime", "20240102T13:45:00"]])");
    QCOMPARE(read[u"values"_s].toArray(), expected.array());

    KorviRpcResponseIq fault;
    // A negative code also counts as a fault, since anything but 0 selects the fault form when the
    // response is written.
    fault.setFaultCode(-32602);
    fault.setFaultString(u"Wrong arguments"_s);
    const auto faultRead = KorviTest::runPythonScript(u"rpc/read_with_slixmpp.py"_s, {},
                                                      Korvi::Private::serializeXml(fault));
    QCOMPARE(faultRead.object()[u"fault"_s].toObject(),
             (QJsonObject {{u"code"_s, -32602}, {u"string"_s, u"Wrong arguments"_s}}));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_RpcValues)
#include "tst_rpcvalues.moc"
