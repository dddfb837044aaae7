// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Helpers that element parsers use to read numbers, booleans and Base64 text, plus secure random
// bytes, transfer progress, host/port splitting and JID comparison. Parse results are
// std::optional: an empty optional means absent or malformed, and parsers treat both alike.

#include "korviglobal.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace Korvi::Private {

KORVICORE_EXPORT std::optional<qint64> parseSignedDecimal(QStringView text);
KORVICORE_EXPORT std::optional<quint64> parseUnsignedDecimal(QStringView text);

// Decimal text (Qt's C-locale conversion, base 10) whose value fits T. Signed types accept a
// sign; unsigned types refuse negative text. uint8_t accepts only 0 to 127 (RTP payload-type ids
// and channel counts are 7-bit).
template<std::integral T>
requires(!std::same_as<T, bool>) std::optional<T> parseInt(QStringView text)
{
    if constexpr (std::is_signed_v<T>) {
        const auto value = parseSignedDecimal(text);
        if (value && *value >= std::numeric_limits<T>::min()
            && *value <= std::numeric_limits<T>::max()) {
            return T(*value);
        }
    } else {
        constexpr quint64 maximum = std::same_as<T, uint8_t> ? 127 : std::numeric_limits<T>::max();
        const auto value = parseUnsignedDecimal(text);
        if (value && *value <= maximum) {
            return T(*value);
        }
    }
    return std::nullopt;
}

// Floating-point text (Qt's C-locale conversion, QStringView::toFloat / toDouble).
template<std::floating_point T> std::optional<T> parseFloat(QStringView text)
{
    bool ok = false;
    T value;
    if constexpr (std::same_as<T, float>) {
        value = text.toFloat(&ok);
    } else {
        value = T(text.toDouble(&ok));
    }
    if (ok) {
        return value;
    }
    return std::nullopt;
}

// Exactly "1" or "true" give true, exactly "0" or "false" give false; anything else nothing.
KORVICORE_EXPORT std::optional<bool> parseBoolean(QStringView text);

// "true" or "false", the texts every writer uses for booleans.
constexpr QStringView serializeBoolean(bool value)
{
    return value ? QStringView(u"true") : QStringView(u"false");
}

// Standard Base64, decoded leniently: characters outside the alphabet are skipped and padding is
// optional, so every text yields a value.
KORVICORE_EXPORT std::optional<QByteArray> parseBase64(const QString &text);

// Random bytes from the system's secure generator; their count is drawn uniformly from
// [minimum, maximum). maximum == minimum gives exactly `minimum` bytes; maximum < minimum is
// refused with an empty array.
KORVICORE_EXPORT QByteArray generateRandomBytes(quint32 minimum, quint32 maximum);
// Fills the buffer with bytes from the system's secure generator.
KORVICORE_EXPORT void generateRandomBytes(unsigned char *bytes, quint32 size);

// Transfer progress in [0, 1]: 0 when total <= 0, 1 when transferred exceeds total.
KORVICORE_EXPORT float calculateProgress(qint64 transferred, qint64 total);

// Splits "host", "host:port", "[v6]" or "[v6]:port" into the decoded host and the port (-1 when
// there is none). Invalid text or an empty host give an empty host and -1.
KORVICORE_EXPORT std::pair<QString, int> parseHostAddress(const QString &address);

// A JID as accounts, servers and rooms are told apart: servers compare the local part and the
// domain without regard to letter case and stamp addresses in their own spelling, so both are
// case-folded; the resource (a nickname in a room) counts exactly as it is. The JID itself,
// shared and not copied, when it is in that form already, as nearly every stamped address is.
// For matching and for keys only: what goes back to the application or onto the wire keeps the
// spelling it came in.
KORVICORE_EXPORT QString comparableJid(const QString &jid);
// Whether the two name one address (comparableJid()).
KORVICORE_EXPORT bool isSameJid(const QString &a, const QString &b);
// Whether the bare JIDs of the two name one account, whatever their resources.
KORVICORE_EXPORT bool isSameBareJid(const QString &a, const QString &b);

} // namespace Korvi::Private
