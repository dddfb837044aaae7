// SPDX-License-Identifier: LGPL-2.1-or-later
// Parsing helpers, random bytes, progress and host splitting.
#include "korviutils_p.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Checks the parsing, random-byte, progress and host-splitting helpers against fixed expectations.
// Qt Test pairs a slot with the slot of the same name plus "_data" and runs it once per row, so
// the names and types given to addColumn must match the QFETCH calls in the partner. Slots without
// such a partner run once and hold their cases inline. The tests share no state, so they can run
// alone or in a different order.
class tst_Utils : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void integers_data();
    void integers();
    void floats();
    void booleans_data();
    void booleans();
    void base64_data();
    void base64();
    void randomBytes();
    void progress_data();
    void progress();
    void hostAddress_data();
    void hostAddress();
};

// Each row parses the text as the named type; "refused" means an empty optional.
void tst_Utils::integers_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    // Read only when the row is accepted; the 0 in refused rows is a filler.
    QTest::addColumn<qint64>("value");

    QTest::newRow("u8 127") << u"u8"_s << u"127"_s << true << 127LL;
    QTest::newRow("u8 128 refused") << u"u8"_s << u"128"_s << false << 0LL;
    QTest::newRow("u8 -1 refused") << u"u8"_s << u"-1"_s << false << 0LL;
    QTest::newRow("u16 65535") << u"u16"_s << u"65535"_s << true << 65535LL;
    QTest::newRow("u16 65536 refused") << u"u16"_s << u"65536"_s << false << 0LL;
    QTest::newRow("u32 max") << u"u32"_s << u"4294967295"_s << true << 4294967295LL;
    QTest::newRow("u32 negative refused") << u"u32"_s << u"-5"_s << false << 0LL;
    // Unsigned types refuse the sign itself: "-0" is numerically zero and would fit, yet it yields
    // nothing.
    QTest::newRow("u64 negative zero refused") << u"u64"_s << u"-0"_s << false << 0LL;
    QTest::newRow("i8 -128") << u"i8"_s << u"-128"_s << true << -128LL;
    QTest::newRow("i8 128 refused") << u"i8"_s << u"128"_s << false << 0LL;
    QTest::newRow("i32 2147483648 refused") << u"i32"_s << u"2147483648"_s << false << 0LL;
    QTest::newRow("i32 -2147483648") << u"i32"_s << u"-2147483648"_s << true << -2147483648LL;
    // The minimum comes from numeric_limits because C++ reads -9223372036854775808 as a minus
    // applied to 9223372036854775808, which does not fit a signed 64-bit literal.
    QTest::newRow("i64 min") << u"i64"_s << u"-9223372036854775808"_s << true
                             << std::numeric_limits<qint64>::min();
    // 2^63, one above the largest qint64, must be refused rather than wrap to the minimum.
    QTest::newRow("i64 overflow refused") << u"i64"_s << u"9223372036854775808"_s << false << 0LL;
    QTest::newRow("empty refused") << u"i32"_s << QString() << false << 0LL;
    QTest::newRow("hex refused") << u"i32"_s << u"0x10"_s << false << 0LL;
    QTest::newRow("trailing text refused") << u"i32"_s << u"12px"_s << false << 0LL;
    QTest::newRow("fraction refused") << u"u32"_s << u"1.5"_s << false << 0LL;
}

void tst_Utils::integers()
{
    QFETCH(QString, type);
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QFETCH(qint64, value);

    // Stays empty unless a branch below parses something. A type name without a branch therefore
    // looks like a refusal, so a new type in the table needs its own branch here.
    std::optional<qint64> result;
    // Generic, because each parseInt instantiation returns a different optional. Widening to
    // qint64 lets one comparison serve all the types.
    auto take = [&](auto parsed) {
        if (parsed) {
            result = qint64(*parsed);
        }
    };
    if (type == u"u8") {
        take(parseInt<uint8_t>(text));
    } else if (type == u"u16") {
        take(parseInt<uint16_t>(text));
    } else if (type == u"u32") {
        take(parseInt<uint32_t>(text));
    } else if (type == u"u64") {
        take(parseInt<uint64_t>(text));
    } else if (type == u"i8") {
        take(parseInt<int8_t>(text));
    } else if (type == u"i32") {
        take(parseInt<int32_t>(text));
    } else if (type == u"i64") {
        take(parseInt<int64_t>(text));
    }
    QCOMPARE(result.has_value(), accepted);
    if (accepted) {
        QCOMPARE(*result, value);
    }
    // UINT64_MAX does not fit the qint64 column, so the upper end of the unsigned 64-bit range is
    // compared directly, outside the table.
    QCOMPARE(parseInt<uint64_t>(u"18446744073709551615"), std::optional<uint64_t>(UINT64_MAX));
}

void tst_Utils::floats()
{
    // The expected values are exact in binary (2.5e1 is 25), so no rounding enters the comparison.
    // std::optional deduces its type from the literal, hence the f suffix for float.
    QCOMPARE(parseFloat<double>(u"-1.25"), std::optional(-1.25));
    QCOMPARE(parseFloat<float>(u"2.5e1"), std::optional(25.0f));
    QCOMPARE(parseFloat<double>(u"1,5"), std::nullopt); // C locale only
    QCOMPARE(parseFloat<double>(u"abc"), std::nullopt);
    QCOMPARE(parseFloat<double>(u""), std::nullopt);
}

void tst_Utils::booleans_data()
{
    QTest::addColumn<QString>("text");
    // One int carries three outcomes, since a bool column could not tell "false" from "not a
    // boolean".
    QTest::addColumn<int>("expected"); // -1 nothing, 0 false, 1 true

    QTest::newRow("true") << u"true"_s << 1;
    QTest::newRow("1") << u"1"_s << 1;
    QTest::newRow("false") << u"false"_s << 0;
    QTest::newRow("0") << u"0"_s << 0;
    QTest::newRow("upper case") << u"TRUE"_s << -1;
    QTest::newRow("blank around") << u" true"_s << -1;
    QTest::newRow("empty") << QString() << -1;
    QTest::newRow("yes") << u"yes"_s << -1;
}

void tst_Utils::booleans()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    const auto result = parseBoolean(text);
    // With expected at -1 the parser must return nothing; with 0 or 1 it must return a value,
    // which is then compared with expected == 1.
    QCOMPARE(result.has_value(), expected >= 0);
    if (result) {
        QCOMPARE(*result, expected == 1);
    }
}

void tst_Utils::base64_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");

    // "aGVs" decodes to "hel" and "bG8=" to "lo". The rows below vary this text and must still
    // give "hello" or, without any data characters, an empty array.
    QTest::newRow("padded") << u"aGVsbG8="_s << QByteArray("hello");
    QTest::newRow("no padding") << u"aGVsbG8"_s << QByteArray("hello");
    QTest::newRow("line breaks skipped") << u"aGVs\nbG8="_s << QByteArray("hello");
    QTest::newRow("junk skipped") << u"aG!V*sbG8="_s << QByteArray("hello");
    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("rfc 6120 empty response") << u"="_s << QByteArray();
    QTest::newRow("non-latin characters") << u"aGVsbG8€"_s << QByteArray("hello");
}

void tst_Utils::base64()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);
    const auto result = parseBase64(text);
    // Every row expects a value, even for empty text and a lone "=": empty data is a result here,
    // not a failure.
    QVERIFY(result.has_value());
    QCOMPARE(*result, expected);
}

void tst_Utils::randomBytes()
{
    // The length is drawn from [minimum, maximum); every length in range turns up.
    QSet<qsizetype> lengths;
    // If the four lengths are equally likely, the chance that one is missing after 400 draws is
    // about 4 × 0.75^400, so the set comparison below does not fail by bad luck.
    for (int i = 0; i < 400; ++i) {
        const auto bytes = generateRandomBytes(3, 7);
        QVERIFY(bytes.size() >= 3 && bytes.size() < 7);
        lengths.insert(bytes.size());
    }
    QCOMPARE(lengths, QSet<qsizetype>({3, 4, 5, 6}));

    // Equal bounds leave the half-open range empty; the result then has exactly that length. With
    // 0 and 1 the only length in range is 0.
    QCOMPARE(generateRandomBytes(16, 16).size(), 16);
    QCOMPARE(generateRandomBytes(0u, 0u).size(), 0);
    QCOMPARE(generateRandomBytes(0u, 1u).size(), 0);
    // The expected warning has to be registered before the call that prints it. Reversed bounds
    // give an empty array.
    QTest::ignoreMessage(QtWarningMsg, "generateRandomBytes: maximum 2 is below minimum 5");
    QCOMPARE(generateRandomBytes(5, 2).size(), 0);

    // Odd sizes fill every byte, including the tail that is not a multiple of four.
    unsigned char buffer[7];
    bool tailChanged = false;
    // A random tail can be all zero by chance, once in 2^24 tries, so up to eight tries are
    // allowed. The buffer is cleared each time so that a nonzero byte must come from the call.
    for (int i = 0; i < 8 && !tailChanged; ++i) {
        std::fill(std::begin(buffer), std::end(buffer), 0);
        generateRandomBytes(buffer, 7);
        tailChanged = buffer[4] || buffer[5] || buffer[6];
    }
    QVERIFY(tailChanged);
    // The range [32, 33) fixes the length at 32, so the two results can differ only in content.
    QVERIFY(generateRandomBytes(32, 33) != generateRandomBytes(32, 33));
}

void tst_Utils::progress_data()
{
    QTest::addColumn<qint64>("transferred");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<float>("expected");

    QTest::newRow("no total") << 5LL << 0LL << 0.0f;
    QTest::newRow("negative total") << 5LL << -1LL << 0.0f;
    // Ratios above one are capped: 15 of 10 gives 1.0, not 1.5.
    QTest::newRow("more than total") << 15LL << 10LL << 1.0f;
    QTest::newRow("half") << 5LL << 10LL << 0.5f;
    // 2^40 of 2^41 would be lost if either count were narrowed to 32 bits.
    QTest::newRow("large") << (1LL << 40) << (1LL << 41) << 0.5f;
}

void tst_Utils::progress()
{
    QFETCH(qint64, transferred);
    QFETCH(qint64, total);
    QFETCH(float, expected);
    QCOMPARE(calculateProgress(transferred, total), expected);
}

void tst_Utils::hostAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    // -1 means that no port was given or that the text was refused; the host tells which, as it is
    // empty on refusal.
    QTest::addColumn<int>("port");

    QTest::newRow("host and port") << u"xmpp.example.org:5223"_s << u"xmpp.example.org"_s << 5223;
    // The brackets separate the address's own colons from the one before the port, and they are
    // stripped from the returned host.
    QTest::newRow("v6 and port") << u"[2001:db8::1]:5222"_s << u"2001:db8::1"_s << 5222;
    QTest::newRow("v6 alone") << u"[::1]"_s << u"::1"_s << -1;
    QTest::newRow("host alone") << u"example.org"_s << u"example.org"_s << -1;
    QTest::newRow("empty") << QString() << QString() << -1;
    // A port without a host is dropped, and an unreadable port discards the host as well, so no
    // half-filled pair comes back.
    QTest::newRow("port alone") << u":5222"_s << QString() << -1;
    QTest::newRow("bad port") << u"example.org:http"_s << QString() << -1;
}

void tst_Utils::hostAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    const auto result = parseHostAddress(text);
    QCOMPARE(result.first, host);
    QCOMPARE(result.second, port);
}

// Runs the tests under a QCoreApplication, without a GUI. The .moc include after it is needed
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(tst_Utils)
#include "tst_utils.moc"
