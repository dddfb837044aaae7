// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviutils_p.h"

#include <QRandomGenerator>
#include <QUrl>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

// Small helpers that read typed values from text, produce random bytes and compute a transfer's
// progress. The number and boolean parsers report unusable text as an empty optional instead of a
// default, so the caller picks the fallback, as the bookmark readers do with value_or(false). They
// keep no state between calls.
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
    // Text whose first non-blank character is a minus sign is refused before the conversion, so
    // "-0" gives no value just as "-5" does.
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
    // The maximum itself is not reached: with 5 and 10 the range is 5, extra is 0 to 4 and the
    // length 5 to 9. Bounds that are equal or one apart give the minimum without a draw.
    const quint64 range = quint64(maximum) - minimum;
    quint64 extra = 0;
    if (range > 1) {
        // Smallest all-ones mask that covers range - 1; redraw until the value is in range, so
        // that every length is equally likely.
        quint64 mask = range - 1;
        // Doubling the shift copies the top bit into every lower one. For a range of 6, 5 (binary
        // 101) becomes 7, and draws of 6 and 7 are repeated.
        for (int shift = 1; shift < 64; shift <<= 1) {
            mask |= mask >> shift;
        }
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
    // One 32-bit draw fills four bytes, lowest first; the one to three bytes left over take a draw
    // each. Six bytes therefore cost three draws.
    for (; offset + 4 <= size; offset += 4) {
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
    // Tested first, so that a zero or negative total gives 0 whatever was transferred and never
    // becomes the divisor.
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
    // The leading slashes make QUrl read the text as host and port; without them
    // "example.org:5222" would parse with "example.org" as the scheme.
    const QUrl url(u"//"_s + address);
    if (!url.isValid() || url.host().isEmpty()) {
        return {QString(), -1};
    }
    return {url.host(QUrl::FullyDecoded), url.port(-1)};
}

} // namespace Korvi::Private
