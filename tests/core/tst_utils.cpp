// SPDX-License-Identifier: LGPL-2.1-or-later
// KorviUtils and the parsing helpers: JIDs and their comparison, date-times, CRC-32 and HMAC
// against reference values, digests and HMAC against Qt's, random values and ids, progress and host
// splitting.
#include "korvidigest_p.h"
#include "korvitestsupport.h"
#include "korviutils.h"
#include "korviutils_p.h"

#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QThread>
#include <QTimeZone>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Checks the helpers behind KorviUtils and the private parsing functions by feeding them fixed
// inputs and comparing with literal, tabulated or independently computed results. Qt Test runs
// each slot whose name ends in _data before its partner; the partner then runs once per row and
// fetches its columns by name and type, so a renamed column must change in both. Assertions in a
// partner that use no column are simply repeated for each row. Random helpers are judged by range,
// coverage and inequality instead of exact output. The slots share no members, though the
// sequential id test depends on a counter that lives outside the class.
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
    void jids_data();
    void jids();
    void comparableJids_data();
    void comparableJids();
    void sameJids_data();
    void sameJids();
    void dateTimes();
    void timezoneOffsets_data();
    void timezoneOffsets();
    void crossChecks();
    void digestsMatchQt_data();
    void digestsMatchQt();
    void randomValues();
    void stanzaHashes();
    void sequentialIds();
};

// Each row parses the text as the named type; "refused" means an empty optional.
void tst_Utils::integers_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    // Values travel as qint64 whatever the parsed type is, so a u64 number above the qint64 range
    // cannot be a row here; integers() checks that one by itself.
    QTest::addColumn<qint64>("value");

    QTest::newRow("u8 127") << u"u8"_s << u"127"_s << true << 127LL;
    QTest::newRow("u8 128 refused") << u"u8"_s << u"128"_s << false << 0LL;
    QTest::newRow("u8 -1 refused") << u"u8"_s << u"-1"_s << false << 0LL;
    QTest::newRow("u16 65535") << u"u16"_s << u"65535"_s << true << 65535LL;
    QTest::newRow("u16 65536 refused") << u"u16"_s << u"65536"_s << false << 0LL;
    QTest::newRow("u32 max") << u"u32"_s << u"4294967295"_s << true << 4294967295LL;
    QTest::newRow("u32 negative refused") << u"u32"_s << u"-5"_s << false << 0LL;
    // Zero would fit the type, so this row shows that the minus sign alone is enough to refuse
    // text for an unsigned type.
    QTest::newRow("u64 negative zero refused") << u"u64"_s << u"-0"_s << false << 0LL;
    QTest::newRow("i8 -128") << u"i8"_s << u"-128"_s << true << -128LL;
    QTest::newRow("i8 128 refused") << u"i8"_s << u"128"_s << false << 0LL;
    QTest::newRow("i32 2147483648 refused") << u"i32"_s << u"2147483648"_s << false << 0LL;
    QTest::newRow("i32 -2147483648") << u"i32"_s << u"-2147483648"_s << true << -2147483648LL;
    // The minimum comes from numeric_limits because C++ reads -9223372036854775808 as a minus
    // applied to 9223372036854775808, which does not fit a signed 64-bit literal.
    QTest::newRow("i64 min") << u"i64"_s << u"-9223372036854775808"_s << true
                             << std::numeric_limits<qint64>::min();
    QTest::newRow("i64 overflow refused") << u"i64"_s << u"9223372036854775808"_s << false << 0LL;
    QTest::newRow("empty refused") << u"i32"_s << QString() << false << 0LL;
    QTest::newRow("hex refused") << u"i32"_s << u"0x10"_s << false << 0LL;
    QTest::newRow("trailing text refused") << u"i32"_s << u"12px"_s << false << 0LL;
    QTest::newRow("fraction refused") << u"u32"_s << u"1.5"_s << false << 0LL;
}

// Turns the type name of the row into a template argument, since parseInt needs its type at
// compile time. A new type name in the table needs a branch here too: without one, result stays
// empty, which looks the same as a refusal.
void tst_Utils::integers()
{
    QFETCH(QString, type);
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QFETCH(qint64, value);

    std::optional<qint64> result;
    // Generic because each parseInt instance returns an optional of its own type. A parsed value
    // is widened to qint64; an empty optional leaves result empty.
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
    // The largest u64 is 2^64 - 1, about twice what the qint64 column can hold, so it is compared
    // in its own type.
    QCOMPARE(parseInt<uint64_t>(u"18446744073709551615"), std::optional<uint64_t>(UINT64_MAX));
}

void tst_Utils::floats()
{
    // -1.25 and 25 have exact binary forms, so the parsed optionals can be compared for equality
    // without a tolerance.
    QCOMPARE(parseFloat<double>(u"-1.25"), std::optional(-1.25));
    QCOMPARE(parseFloat<float>(u"2.5e1"), std::optional(25.0f));
    QCOMPARE(parseFloat<double>(u"1,5"), std::nullopt); // C locale only
    QCOMPARE(parseFloat<double>(u"abc"), std::nullopt);
    QCOMPARE(parseFloat<double>(u""), std::nullopt);
}

void tst_Utils::booleans_data()
{
    QTest::addColumn<QString>("text");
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
    // One int carries three outcomes: -1 demands an empty optional, while 0 and 1 demand a value
    // and also say which. For "TRUE" the row holds -1, so the check is has_value() == false and
    // the second comparison is skipped.
    QCOMPARE(result.has_value(), expected >= 0);
    if (result) {
        QCOMPARE(*result, expected == 1);
    }
}

void tst_Utils::base64_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("padded") << u"aGVsbG8="_s << QByteArray("hello");
    QTest::newRow("no padding") << u"aGVsbG8"_s << QByteArray("hello");
    QTest::newRow("line breaks skipped") << u"aGVs\nbG8="_s << QByteArray("hello");
    QTest::newRow("junk skipped") << u"aG!V*sbG8="_s << QByteArray("hello");
    QTest::newRow("empty") << QString() << QByteArray();
    // Padding with no data decodes to nothing, but it still counts as a successful parse: base64()
    // requires a value for this row as for the others.
    QTest::newRow("rfc 6120 empty response") << u"="_s << QByteArray();
    QTest::newRow("non-latin characters") << u"aGVsbG8€"_s << QByteArray("hello");
}

void tst_Utils::base64()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);
    const auto result = parseBase64(text);
    // An empty result and a failed parse are different things. Without this check, dereferencing
    // an empty optional on the next line would be undefined behaviour.
    QVERIFY(result.has_value());
    QCOMPARE(*result, expected);
}

void tst_Utils::randomBytes()
{
    // The length is drawn from [minimum, maximum); every length in range turns up.
    QSet<qsizetype> lengths;
    // With four evenly drawn lengths, the chance that one of them is absent after 400 draws is
    // about 4 * 0.75^400, far too small to make the test flaky.
    for (int i = 0; i < 400; ++i) {
        const auto bytes = generateRandomBytes(3, 7);
        QVERIFY(bytes.size() >= 3 && bytes.size() < 7);
        lengths.insert(bytes.size());
    }
    QCOMPARE(lengths, QSet<qsizetype>({3, 4, 5, 6}));

    // Equal bounds are a special case: [16, 16) would contain no length at all, yet the call gives
    // exactly 16 bytes.
    QCOMPARE(generateRandomBytes(16, 16).size(), 16);
    QCOMPARE(generateRandomBytes(0u, 0u).size(), 0);
    QCOMPARE(generateRandomBytes(0u, 1u).size(), 0);
    // Must come before the call that warns. Qt Test matches the text exactly and fails the test if
    // the message never arrives, so this also proves that reversed bounds are reported.
    QTest::ignoreMessage(QtWarningMsg, "generateRandomBytes: maximum 2 is below minimum 5");
    QCOMPARE(generateRandomBytes(5, 2).size(), 0);

    // Odd sizes fill every byte, including the tail that is not a multiple of four.
    unsigned char buffer[7];
    bool tailChanged = false;
    // A correct fill can still leave zeros in the three tail bytes, with a chance of 1 in 2^24. Up
    // to eight tries make a false failure practically impossible, and the buffer is cleared each
    // time so that only fresh bytes count.
    for (int i = 0; i < 8 && !tailChanged; ++i) {
        std::fill(std::begin(buffer), std::end(buffer), 0);
        generateRandomBytes(buffer, 7);
        // Seven bytes are one group of four (0 to 3) and a remainder of three, so indexes 4 to 6
        // are the ones a fill by whole 32-bit words would miss.
        tailChanged = buffer[4] || buffer[5] || buffer[6];
    }
    QVERIFY(tailChanged);
    // The range [32, 33) leaves 32 as the only length, so the two arrays can differ only in
    // content, never in size.
    QVERIFY(generateRandomBytes(32, 33) != generateRandomBytes(32, 33));
}

void tst_Utils::progress_data()
{
    QTest::addColumn<qint64>("transferred");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<float>("expected");

    QTest::newRow("no total") << 5LL << 0LL << 0.0f;
    QTest::newRow("negative total") << 5LL << -1LL << 0.0f;
    QTest::newRow("more than total") << 15LL << 10LL << 1.0f;
    QTest::newRow("half") << 5LL << 10LL << 0.5f;
    // 2^40 of 2^41 bytes: both numbers are beyond 32 bits, so narrowing either one to int would
    // spoil the ratio, which is exactly 0.5.
    QTest::newRow("large") << (1LL << 40) << (1LL << 41) << 0.5f;
}

void tst_Utils::progress()
{
    QFETCH(qint64, transferred);
    QFETCH(qint64, total);
    QFETCH(float, expected);
    // QCOMPARE allows floats a small relative difference, but the tolerance shrinks to nothing at
    // zero, so the rows expecting 0.0f need an exact zero.
    QCOMPARE(calculateProgress(transferred, total), expected);
}

void tst_Utils::hostAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("host and port") << u"xmpp.example.org:5223"_s << u"xmpp.example.org"_s << 5223;
    QTest::newRow("v6 and port") << u"[2001:db8::1]:5222"_s << u"2001:db8::1"_s << 5222;
    // The brackets are removed even without a port, and the colons inside them are not taken for a
    // port separator. A port of -1 stands for none given.
    QTest::newRow("v6 alone") << u"[::1]"_s << u"::1"_s << -1;
    QTest::newRow("host alone") << u"example.org"_s << u"example.org"_s << -1;
    QTest::newRow("empty") << QString() << QString() << -1;
    QTest::newRow("port alone") << u":5222"_s << QString() << -1;
    // An unreadable port discards the host as well, so the caller gets an empty host and not a
    // half-parsed address. The row before it shows the reverse: a good port without a host is
    // dropped too.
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

void tst_Utils::jids_data()
{
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("resource");
    QTest::addColumn<QString>("bareJid");

    QTest::newRow("full") << u"local@domain/resource"_s << u"local"_s << u"domain"_s
                          << u"resource"_s << u"local@domain"_s;
    QTest::newRow("domain only") << u"domain"_s << QString() << u"domain"_s << QString()
                                 << u"domain"_s;
    // An "@" in the resource belongs to the resource.
    QTest::newRow("@ in resource")
        << u"domain/a@b"_s << QString() << u"domain"_s << u"a@b"_s << u"domain"_s;
    // The user ends at the first "@" and the domain starts after the last one, so the middle "b"
    // appears in neither. The bare JID is only cut at a slash and keeps all three parts.
    QTest::newRow("several @") << u"a@b@c"_s << u"a"_s << u"c"_s << QString() << u"a@b@c"_s;
    // The first slash is the separator; later ones stay in the resource, giving "res/2".
    QTest::newRow("slash in resource")
        << u"local@domain/res/2"_s << u"local"_s << u"domain"_s << u"res/2"_s << u"local@domain"_s;
    QTest::newRow("empty") << QString() << QString() << QString() << QString() << QString();
    QTest::newRow("empty parts") << u"@/"_s << QString() << QString() << QString() << u"@"_s;
}

void tst_Utils::jids()
{
    QFETCH(QString, jid);
    QFETCH(QString, user);
    QFETCH(QString, domain);
    QFETCH(QString, resource);
    QFETCH(QString, bareJid);

    QCOMPARE(KorviUtils::jidToUser(jid), user);
    QCOMPARE(KorviUtils::jidToDomain(jid), domain);
    QCOMPARE(KorviUtils::jidToResource(jid), resource);
    QCOMPARE(KorviUtils::jidToBareJid(jid), bareJid);
}

void tst_Utils::comparableJids_data()
{
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("comparable");
    // Whether the JID comes back itself, without a copy.
    QTest::addColumn<bool>("shared");

    QTest::newRow("already folded")
        << u"alice@localhost/Desk"_s << u"alice@localhost/Desk"_s << true;
    QTest::newRow("domain alone") << u"localhost"_s << u"localhost"_s << true;
    QTest::newRow("capitals in local part and domain")
        << u"Alice@LocalHost/Desk"_s << u"alice@localhost/Desk"_s << false;
    QTest::newRow("capitals in the domain alone")
        << u"Conference.Localhost"_s << u"conference.localhost"_s << false;
    // Folding stops at the first slash: "A@B" becomes "a@b", while "C/D" is a case-sensitive
    // resource and stays as it is.
    QTest::newRow("resource with a slash and capitals kept")
        << u"A@B/C/D"_s << u"a@b/C/D"_s << false;
    QTest::newRow("empty resource kept") << u"A@B/"_s << u"a@b/"_s << false;
    QTest::newRow("non-ASCII letters folded")
        << u"Ärger@Café.example"_s << u"ärger@café.example"_s << false;
    // The capital "Ä" in the resource must not count as something to fold, otherwise the string
    // would be copied for nothing.
    QTest::newRow("folded non-ASCII shared")
        << u"ärger@café.example/Ä"_s << u"ärger@café.example/Ä"_s << true;
    // U+10400 takes two UTF-16 units, and neither surrogate has a lower case of its own. The row
    // passes only if folding works on whole code points, giving U+10428.
    QTest::newRow("letter outside the basic plane folded")
        << u"\U00010400@x"_s << u"\U00010428@x"_s << false;
    QTest::newRow("empty") << QString() << QString() << true;
}

void tst_Utils::comparableJids()
{
    QFETCH(QString, jid);
    QFETCH(QString, comparable);
    QFETCH(bool, shared);

    const auto result = comparableJid(jid);
    QCOMPARE(result, comparable);
    // QString is implicitly shared, so equal data pointers mean that no new buffer was made.
    // constData() is used because data() on a non-const string could detach and change the
    // pointer.
    QCOMPARE(result.constData() == jid.constData(), shared);
}

void tst_Utils::sameJids_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    QTest::addColumn<bool>("sameBare");

    QTest::newRow("equal") << u"alice@example.org/phone"_s << u"alice@example.org/phone"_s << true
                           << true;
    QTest::newRow("local part and domain in other case")
        << u"Alice@Example.ORG/phone"_s << u"alice@example.org/phone"_s << true << true;
    QTest::newRow("resource in other case")
        << u"alice@example.org/Phone"_s << u"alice@example.org/phone"_s << false << true;
    // A missing resource differs from "phone", so the full comparison fails, while the bare one
    // ignores resources and succeeds.
    QTest::newRow("bare and full")
        << u"Alice@example.org"_s << u"alice@example.org/phone"_s << false << true;
    QTest::newRow("other account")
        << u"alice@example.org"_s << u"bob@example.org"_s << false << false;
    // "example.org" is the domain of the account but not its bare JID, so even the bare comparison
    // must say no.
    QTest::newRow("the domain for an account")
        << u"example.org"_s << u"alice@example.org"_s << false << false;
    QTest::newRow("domains in other case") << u"Example.org"_s << u"example.ORG"_s << true << true;
    QTest::newRow("non-ASCII in other case") << u"Ärger@x"_s << u"ärger@X"_s << true << true;
    QTest::newRow("one empty") << QString() << u"alice@example.org"_s << false << false;
    QTest::newRow("both empty") << QString() << QString() << true << true;
}

void tst_Utils::sameJids()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    QFETCH(bool, sameBare);

    QCOMPARE(isSameJid(a, b), same);
    // Both functions are called with the arguments swapped as well, because a comparison that
    // walks one string could give a different answer when the shorter one comes first.
    QCOMPARE(isSameJid(b, a), same);
    QCOMPARE(isSameBareJid(a, b), sameBare);
    QCOMPARE(isSameBareJid(b, a), sameBare);
}

void tst_Utils::dateTimes()
{
    // The offset is 7200 seconds, two hours east, so 03:04:05 local time has to be written as
    // 01:04:05Z.
    const QDateTime eastOfUtc(QDate(2024, 1, 2), QTime(3, 4, 5), QTimeZone(7200));
    QCOMPARE(KorviUtils::datetimeToString(eastOfUtc), u"2024-01-02T01:04:05Z");
    // Milliseconds are written only when there are some: the line above has no fraction, this one
    // has exactly three digits.
    QCOMPARE(KorviUtils::datetimeToString(eastOfUtc.addMSecs(250)), u"2024-01-02T01:04:05.250Z");
    // isNull() is stricter than isEmpty(): an invalid date-time must give a null string, not
    // merely one without characters.
    QVERIFY(KorviUtils::datetimeToString(QDateTime()).isNull());

    const auto parsed = KorviUtils::datetimeFromString(u"2024-01-02T03:04:05.123+02:00");
    // Checked separately because QDateTime equality compares moments in time; a result still
    // carrying the +02:00 offset would pass the next comparison.
    QCOMPARE(parsed.timeSpec(), Qt::UTC);
    QCOMPARE(parsed, QDateTime(QDate(2024, 1, 2), QTime(1, 4, 5, 123), Qt::UTC));
    QCOMPARE(KorviUtils::datetimeFromString(u"2024-01-02T03:04:05Z"),
             QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC));
    QVERIFY(!KorviUtils::datetimeFromString(u"yesterday").isValid());
    QVERIFY(!KorviUtils::datetimeFromString(u"").isValid());
}

void tst_Utils::timezoneOffsets_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("written"); // timezoneOffsetToString(seconds)

    QTest::newRow("Z") << u"Z"_s << 0 << u"Z"_s;
    // The sign covers hours and minutes together: -(5 * 3600 + 30 * 60) = -19800.
    QTest::newRow("minus five thirty") << u"-05:30"_s << -19800 << u"-05:30"_s;
    QTest::newRow("plus one") << u"+01:00"_s << 3600 << u"+01:00"_s;
    QTest::newRow("no match") << u"local time"_s << 0 << u"Z"_s;
    // The offset is searched for within the text and need not start it. Text without a match gives
    // 0, the same number as "Z", so callers cannot tell the two apart.
    QTest::newRow("after other text") << u"UTC+02:00"_s << 7200 << u"+02:00"_s;
    QTest::newRow("one digit hour") << u"+1:00"_s << 0 << u"Z"_s;
}

void tst_Utils::timezoneOffsets()
{
    QFETCH(QString, text);
    QFETCH(int, seconds);
    QFETCH(QString, written);
    QCOMPARE(KorviUtils::timezoneOffsetFromString(text), seconds);
    // Writes from the seconds, not from the text, so rows whose text did not match come back as
    // "Z" and "UTC+02:00" loses its prefix.
    QCOMPARE(KorviUtils::timezoneOffsetToString(seconds), written);

    // A whole day or more wraps around the clock; the extremes do not overflow.
    QCOMPARE(KorviUtils::timezoneOffsetToString(86400 + 60), u"+00:01");
    // The lowest int has no positive counterpart in int, so plain negation would overflow. Only
    // the sign is checked here.
    QCOMPARE(KorviUtils::timezoneOffsetToString(std::numeric_limits<int>::min()).left(1), u"-");
}

// The OpenSSL path must give Qt's results for every algorithm, at every length that matters to
// HMAC: no key, keys shorter, as long as and longer than a block, and data across many blocks.
void tst_Utils::digestsMatchQt_data()
{
    QTest::addColumn<int>("algorithm");
    using A = QCryptographicHash::Algorithm;
    const std::pair<A, const char *> algorithms[] = {
        {A::Md4, "MD4"},
        {A::Md5, "MD5"},
        {A::Sha1, "SHA-1"},
        {A::Sha224, "SHA-224"},
        {A::Sha256, "SHA-256"},
        {A::Sha384, "SHA-384"},
        {A::Sha512, "SHA-512"},
        {A::Sha3_256, "SHA3-256"},
        {A::RealSha3_512, "SHA3-512"},
        {A::Keccak_256, "Keccak-256"},
        {A::Blake2b_256, "BLAKE2b-256"},
        {A::Blake2b_512, "BLAKE2b-512"},
        {A::Blake2s_256, "BLAKE2s-256"},
    };
    for (const auto &[algorithm, name] : algorithms) {
        QTest::newRow(name) << int(algorithm);
    }
}

void tst_Utils::digestsMatchQt()
{
    QFETCH(int, algorithm);
    const auto method = QCryptographicHash::Algorithm(algorithm);
    // One mebibyte plus three bytes is not a multiple of any block size in use, so the last block
    // is always a partial one.
    QByteArray large(1024 * 1024 + 3, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i) {
        // i * 131 alone repeats every 256 bytes once cut to a char, which would make many blocks
        // identical. Adding i >> 9 shifts the pattern every 512 bytes: index 0 gives 0, index 512
        // gives 1.
        large[i] = char(i * 131 + (i >> 9));
    }
    // Used both as data and as keys, so each algorithm gets 5 digests and 25 HMACs. 64 bytes is
    // exactly one block for MD5, SHA-1 and SHA-256.
    const QByteArray inputs[] = {QByteArray(), "a"_ba, large.left(64), large.left(200), large};
    for (const auto &data : inputs) {
        QCOMPARE(digest(method, data).toHex(), QCryptographicHash::hash(data, method).toHex());
        for (const auto &key : inputs) {
            // Only the large input is shortened by this; 300 bytes is still longer than the block
            // of any listed algorithm, so such a key has to be hashed first.
            const auto keyPart = key.left(300);
            // The argument orders differ: hmac() takes the key before the data, while Qt's
            // function takes the message first and then the key.
            QCOMPARE(hmac(method, keyPart, data).toHex(),
                     QMessageAuthenticationCode::hash(data, keyPart, method).toHex());
        }
    }
}

void tst_Utils::crossChecks()
{
    // Values computed once with openssl and Python's zlib.
    QFile file(KorviTest::dataPath(u"utils/crosscheck.tsv"_s));
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    int checked = 0;
    while (!file.atEnd()) {
        const auto line = file.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#')) {
            continue;
        }
        // split() keeps empty fields, so a line with an empty key or text still has four columns:
        // function name, key in hex, text in hex and expected value in hex.
        const auto columns = line.split('\t');
        QCOMPARE(columns.size(), 4);
        const auto key = QByteArray::fromHex(columns[1]);
        const auto text = QByteArray::fromHex(columns[2]);
        const auto expected = columns[3];
        if (columns[0] == "hmac-md5") {
            QCOMPARE(KorviUtils::generateHmacMd5(key, text).toHex(), expected);
        } else if (columns[0] == "hmac-sha1") {
            QCOMPARE(KorviUtils::generateHmacSha1(key, text).toHex(), expected);
        } else {
            // Also catches unknown names: anything that is not one of the two HMACs must be
            // "crc32", so a misspelt name fails instead of being skipped. The key column is
            // ignored for these lines.
            QCOMPARE(columns[0], "crc32");
            QCOMPARE(KorviUtils::generateCrc32(text), expected.toUInt(nullptr, 16));
        }
        ++checked;
    }
    // Without this, a data file holding only comments or blank lines would pass with nothing
    // compared.
    QVERIFY(checked > 0);
    // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits, so the test does
    // not rest on the data file alone.
    QCOMPARE(KorviUtils::generateCrc32("123456789"), 0xCBF43926U);
    QCOMPARE(KorviUtils::generateCrc32({}), 0U);
}

void tst_Utils::randomValues()
{
    QSet<int> seen;
    // The bound is exclusive, so 4 allows 0 to 3. With even draws, 200 rounds miss one of the four
    // values with a chance of about 4 * 0.75^200.
    for (int i = 0; i < 200; ++i) {
        const int value = KorviUtils::generateRandomInteger(4);
        QVERIFY(value >= 0 && value < 4);
        seen.insert(value);
    }
    QCOMPARE(seen.size(), 4);
    QCOMPARE(KorviUtils::generateRandomInteger(1), 0);
    // Zero and negative bounds leave no valid result; the function answers 0 for them, so a caller
    // cannot assume that the result is below the bound.
    QCOMPARE(KorviUtils::generateRandomInteger(0), 0);
    QCOMPARE(KorviUtils::generateRandomInteger(-3), 0);
    QVERIFY(KorviUtils::generateRandomInteger(std::numeric_limits<int>::max()) >= 0);

    QCOMPARE(KorviUtils::generateRandomBytes(33).size(), 33);
    QVERIFY(KorviUtils::generateRandomBytes(0).isEmpty());
    QVERIFY(KorviUtils::generateRandomBytes(-1).isEmpty());
    QVERIFY(KorviUtils::generateRandomBytes(16) != KorviUtils::generateRandomBytes(16));
}

void tst_Utils::stanzaHashes()
{
    const QRegularExpression uuid(
        u"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"_s);
    // A length of 36 selects the UUID form: 32 hex digits (8 + 4 + 4 + 4 + 12) and four dashes.
    // Other lengths give letters and digits without dashes, as the next pattern requires.
    QVERIFY(uuid.match(KorviUtils::generateStanzaHash(36)).hasMatch());
    QVERIFY(uuid.match(KorviUtils::generateStanzaUuid()).hasMatch());

    const QRegularExpression alphabet(u"^[0-9a-zA-Z]{10}$"_s);
    for (int i = 0; i < 20; ++i) {
        QVERIFY(alphabet.match(KorviUtils::generateStanzaHash(10)).hasMatch());
    }
    // The default length is 32, which is the size of a UUID without its dashes.
    QCOMPARE(KorviUtils::generateStanzaHash().size(), 32);
    QVERIFY(KorviUtils::generateStanzaHash(0).isEmpty());
    QVERIFY(KorviUtils::generateStanzaHash(-4).isEmpty());
    QVERIFY(KorviUtils::generateStanzaHash(22) != KorviUtils::generateStanzaHash(22));
}

void tst_Utils::sequentialIds()
{
    // The starting number is read from the first id and not assumed, because the counter is shared
    // by the whole process. Nothing may draw an id between this call and the comparison below, or
    // the step would not be one.
    const auto first = Korvi::generateSequentialStanzaId();
    QVERIFY(first.startsWith(u"kv"));
    const auto number = first.mid(2).toInt();
    QCOMPARE(Korvi::generateSequentialStanzaId(), u"kv"_s + QString::number(number + 1));

    // Threads never get the same id.
    QList<QStringList> perThread(4);
    QList<QThread *> threads;
    for (auto &ids : perThread) {
        // Each thread appends to its own list, so the lists need no lock and the id counter is the
        // only thing contended. The captured reference stays valid because perThread has its final
        // size of four before the first thread starts.
        threads.append(QThread::create([&ids] {
            for (int i = 0; i < 500; ++i) {
                ids.append(Korvi::generateSequentialStanzaId());
            }
        }));
        threads.last()->start();
    }
    QSet<QString> all;
    for (auto *thread : threads) {
        // Waiting comes before both the delete and the reading of the lists: a running QThread
        // must not be destroyed, and its list may still be growing. wait() returns false after ten
        // seconds, which fails the test instead of hanging it.
        QVERIFY(thread->wait(10000));
        delete thread;
    }
    for (const auto &ids : perThread) {
        for (const auto &id : ids) {
            all.insert(id);
        }
    }
    // Four threads with 500 ids each make 2000; a set drops duplicates, so a single repeated id
    // would leave 1999.
    QCOMPARE(all.size(), 2000);
}

// Creates a QCoreApplication, so the test runs without a display. The moc output is included after
// it because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(tst_Utils)
#include "tst_utils.moc"
