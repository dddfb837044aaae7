// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviutils.h"

#include "korvidigest_p.h"
#include "korviutils_p.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <array>
#include <atomic>

using namespace Qt::Literals::StringLiterals;

namespace {

// Turns protocol text into values and back, splits and compares JIDs, and produces checksums,
// keyed digests and random identifiers. Most functions stand alone; the JID functions that need
// the bare part share bareJidView(), so they agree on where the resource begins. The mutable state
// defined here is one atomic counter, which numbers the sequential stanza ids. The CRC table is
// computed at compile time and only read afterwards.
constexpr std::array<quint32, 256> crc32Table()
{
    std::array<quint32, 256> table {};
    for (quint32 i = 0; i < 256; ++i) {
        quint32 value = i;
        for (int bit = 0; bit < 8; ++bit) {
            // The reflected polynomial goes with a right shift, so the low bit decides on the XOR.
            // For i = 128, seven plain shifts leave 1 and the eighth step makes entry 128 equal to
            // 0xEDB88320.
            value = (value & 1) ? (value >> 1) ^ 0xEDB88320U : value >> 1;
        }
        table[i] = value;
    }
    return table;
}

constexpr auto Crc32Table = crc32Table();

// 62 characters, so valid indexes are 0 to 61. generateStanzaHash() has its limit and divisor
// fitted to this count; a change here needs new numbers there.
constexpr QStringView StanzaHashAlphabet
    = u"1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The text before the first "/".
QStringView bareJidView(const QString &jid)
{
    // Only the first slash separates: "a@b/c/d" gives "a@b". The returned view points into the
    // caller's string and must not outlive it.
    const auto slash = jid.indexOf(u'/');
    return slash < 0 ? QStringView(jid) : QStringView(jid).left(slash);
}

// Whether the text reads the same case-folded.
bool isCaseFolded(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        // Among ASCII characters only A to Z change under case folding, so the range test replaces
        // the Unicode lookup.
        if (c.unicode() < 0x80) {
            return c.unicode() < u'A' || c.unicode() > u'Z';
        }
        // Surrogates fold only as pairs: those are rare enough to take the slow way.
        return !c.isSurrogate() && c.toCaseFolded() == c;
    });
}

} // namespace

namespace Korvi::Private {

// Holds the last number handed out, so the first id is kv1.
std::atomic<qint32> globalStanzaIdCounter = 0;

} // namespace Korvi::Private

QDateTime KorviUtils::datetimeFromString(QStringView text)
{
    // Text without an offset or "Z" is read as local time before the conversion to UTC.
    return QDateTime::fromString(text.toString(), Qt::ISODate).toUTC();
}

QString KorviUtils::datetimeToString(const QDateTime &dateTime)
{
    if (!dateTime.isValid()) {
        return {};
    }
    const auto utc = dateTime.toUTC();
    // The conversion to UTC comes first, so both formats end in "Z": 12:00:00.000 prints as
    // 12:00:00Z, 12:00:00.250 as 12:00:00.250Z.
    return utc.toString(utc.time().msec() == 0 ? Qt::ISODate : Qt::ISODateWithMs);
}

int KorviUtils::timezoneOffsetFromString(const QString &text)
{
    // Group 1 is the whole zone, 2 the sign, 3 the hours and 4 the minutes. The colon keeps the
    // hyphens of a date such as 2024-01-05 from matching as a sign.
    static const QRegularExpression pattern(u"(Z|([+-])([0-9]{2}):([0-9]{2}))"_s);
    const auto match = pattern.match(text);
    if (!match.hasMatch() || match.capturedView(1) == u"Z") {
        return 0;
    }
    // "-05:30" gives 5 * 3600 + 30 * 60 = 19800, returned as -19800.
    const int offset = match.capturedView(3).toInt() * 3600 + match.capturedView(4).toInt() * 60;
    return match.capturedView(2) == u"-" ? -offset : offset;
}

QString KorviUtils::timezoneOffsetToString(int seconds)
{
    if (seconds == 0) {
        return u"Z"_s;
    }
    // qAbs of the most negative int would overflow; a whole day wraps anyway.
    const int absolute = int(qAbs(qint64(seconds)) % 86400);
    // The sign is taken from the original value because the clock time is built from the absolute
    // one: -19800 becomes 05:30 and then "-05:30".
    return (seconds < 0 ? u"-"_s : u"+"_s) + QTime(0, 0).addSecs(absolute).toString(u"hh:mm"_s);
}

QString KorviUtils::jidToUser(const QString &jid)
{
    const auto bareJid = bareJidView(jid);
    const auto at = bareJid.indexOf(u'@');
    if (at < 0) {
        return {};
    }
    return bareJid.left(at).toString();
}

QString KorviUtils::jidToDomain(const QString &jid)
{
    const auto bareJid = bareJidView(jid);
    // Without an "@" lastIndexOf() gives -1, so mid(0) returns the whole bare JID.
    return bareJid.mid(bareJid.lastIndexOf(u'@') + 1).toString();
}

QString KorviUtils::jidToResource(const QString &jid)
{
    const auto slash = jid.indexOf(u'/');
    if (slash < 0) {
        return {};
    }
    return jid.mid(slash + 1);
}

QString KorviUtils::jidToBareJid(const QString &jid)
{
    return bareJidView(jid).toString();
}

quint32 KorviUtils::generateCrc32(const QByteArray &data)
{
    // The register starts as all ones and is inverted at the end, so empty input gives 0.
    quint32 crc = 0xFFFFFFFFU;
    for (const char byte : data) {
        // One table lookup replaces eight single-bit steps.
        crc = Crc32Table[(crc ^ quint8(byte)) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFU;
}

QByteArray KorviUtils::generateHmacMd5(const QByteArray &key, const QByteArray &text)
{
    return Korvi::Private::hmac(QCryptographicHash::Md5, key, text);
}

QByteArray KorviUtils::generateHmacSha1(const QByteArray &key, const QByteArray &text)
{
    return Korvi::Private::hmac(QCryptographicHash::Sha1, key, text);
}

int KorviUtils::generateRandomInteger(int n)
{
    if (n <= 0) {
        return 0;
    }
    // Rejection sampling keeps every value equally likely.
    const quint32 bucket = quint32(2147483647 / n);
    quint32 value;
    // For n = 10 a bucket holds 214748364 draws, so quotients 0 to 9 are kept and draws from
    // 2147483640 upwards are repeated.
    do {
        value = QRandomGenerator::system()->generate() / bucket;
    } while (value >= quint32(n));
    return int(value);
}

QByteArray KorviUtils::generateRandomBytes(int length)
{
    if (length <= 0) {
        return {};
    }
    QByteArray bytes(length, Qt::Uninitialized);
    for (auto &byte : bytes) {
        quint32 value;
        do {
            value = QRandomGenerator::system()->generate();
        } while (value > 2147483391U);
        // Accepted draws are 0 to 2147483391, which is 256 * 8388607 values, so each byte value
        // from 0 to 255 owns equally many.
        byte = char(value / 8388607U);
    }
    return bytes;
}

QString KorviUtils::generateStanzaUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString KorviUtils::generateStanzaHash(int length)
{
    // 36 is the length of a UUID's text, so this length yields hyphens and hexadecimal digits
    // instead of the alphabet's characters.
    if (length == 36) {
        return generateStanzaUuid();
    }
    if (length <= 0) {
        return {};
    }
    QString hash(length, Qt::Uninitialized);
    for (auto &character : hash) {
        quint32 value;
        do {
            value = QRandomGenerator::system()->generate();
        } while (value > 2147483645U);
        // Accepted draws number 62 * 34636833 = 2147483646, so the index stays within 0 to 61 and
        // each character is equally likely.
        character = StanzaHashAlphabet[value / 34636833U];
    }
    return hash;
}

QString Korvi::generateSequentialStanzaId()
{
    // Wraps like a signed 32-bit integer; computed unsigned so that the wrap is well defined.
    const auto previous
        = Korvi::Private::globalStanzaIdCounter.fetch_add(1, std::memory_order_relaxed);
    // After 2147483647 comes "kv-2147483648". Relaxed ordering is enough because the counter
    // guards no other data.
    return u"kv"_s + QString::number(qint32(quint32(previous) + 1U));
}

namespace Korvi::Private {

std::optional<qint64> parseSignedDecimal(QStringView text)
{
    bool ok = false;
    const auto value = text.toLongLong(&ok, 10);
    if (ok) {
        return value;
    }
    return std::nullopt;
}

std::optional<quint64> parseUnsignedDecimal(QStringView text)
{
    // Tested before the conversion so that a minus sign never reaches it; trimming also finds one
    // behind leading spaces. "-0" is refused too.
    if (text.trimmed().startsWith(u'-')) {
        return std::nullopt;
    }
    bool ok = false;
    const auto value = text.toULongLong(&ok, 10);
    if (ok) {
        return value;
    }
    return std::nullopt;
}

std::optional<bool> parseBoolean(QStringView text)
{
    if (text == u"1" || text == u"true") {
        return true;
    }
    if (text == u"0" || text == u"false") {
        return false;
    }
    return std::nullopt;
}

std::optional<QByteArray> parseBase64(const QString &text)
{
    return QByteArray::fromBase64(text.toLatin1());
}

QByteArray generateRandomBytes(quint32 minimum, quint32 maximum)
{
    if (maximum < minimum) {
        qWarning("generateRandomBytes: maximum %u is below minimum %u", maximum, minimum);
        return {};
    }
    // Ranges 0 and 1 both leave extra at 0, since the maximum itself is excluded.
    const quint64 range = quint64(maximum) - minimum;
    quint64 extra = 0;
    if (range > 1) {
        // Smallest all-ones mask that covers range - 1; redraw until the value is in range, so
        // that every length is equally likely.
        quint64 mask = range - 1;
        for (int shift = 1; shift < 64; shift <<= 1) {
            mask |= mask >> shift;
        }
        // For lengths 10 to 15 the range is 6 and the mask 7; draws of 6 and 7 are repeated.
        do {
            extra = QRandomGenerator::system()->generate64() & mask;
        } while (extra >= range);
    }
    QByteArray bytes(qsizetype(minimum + extra), Qt::Uninitialized);
    generateRandomBytes(reinterpret_cast<unsigned char *>(bytes.data()), quint32(bytes.size()));
    return bytes;
}

void generateRandomBytes(unsigned char *bytes, quint32 size)
{
    auto *generator = QRandomGenerator::system();
    quint32 offset = 0;
    for (; offset + 4 <= size; offset += 4) {
        // One draw fills four bytes, lowest byte first whatever the host's byte order; the one to
        // three bytes left over take a draw each.
        const quint32 value = generator->generate();
        bytes[offset] = uchar(value);
        bytes[offset + 1] = uchar(value >> 8);
        bytes[offset + 2] = uchar(value >> 16);
        bytes[offset + 3] = uchar(value >> 24);
    }
    for (; offset < size; ++offset) {
        bytes[offset] = uchar(generator->generate() >> 24);
    }
}

float calculateProgress(qint64 transferred, qint64 total)
{
    if (total <= 0) {
        return 0;
    }
    if (transferred > total) {
        return 1;
    }
    return float(double(transferred) / double(total));
}

std::pair<QString, int> parseHostAddress(const QString &address)
{
    // The leading "//" makes QUrl read the text as host and port; without it "host:5222" would
    // look like a scheme.
    const QUrl url(u"//"_s + address);
    if (!url.isValid() || url.host().isEmpty()) {
        return {QString(), -1};
    }
    return {url.host(QUrl::FullyDecoded), url.port(-1)};
}

QString comparableJid(const QString &jid)
{
    const auto bare = bareJidView(jid);
    if (isCaseFolded(bare)) {
        return jid;
    }
    auto comparable = bare.toString().toCaseFolded();
    // The cut uses the length before folding, so a fold that changes the length cannot shift it.
    // "User@Host/Nick" becomes "user@host/Nick".
    comparable.append(QStringView(jid).sliced(bare.size()));
    return comparable;
}

bool isSameJid(const QString &a, const QString &b)
{
    // Identical spellings are settled first, without folding either string.
    return a == b || comparableJid(a) == comparableJid(b);
}

bool isSameBareJid(const QString &a, const QString &b)
{
    return isSameJid(KorviUtils::jidToBareJid(a), KorviUtils::jidToBareJid(b));
}

} // namespace Korvi::Private
