// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringView>

// Small stateless helpers: date-time and time-zone text, JID splitting, CRC-32, HMAC, random
// numbers, bytes and stanza ids. Everything random comes from the system's secure generator.
class KORVICORE_EXPORT KorviUtils
{
public:
    // ISO 8601 text (fractional seconds, an offset or "Z" accepted) converted to UTC; invalid
    // text gives an invalid date-time.
    static QDateTime datetimeFromString(QStringView text);
    // The value in UTC as ISO 8601 ending in "Z", with milliseconds only when they are not zero;
    // a null string for an invalid date-time.
    static QString datetimeToString(const QDateTime &dateTime);
    // Seconds east of UTC of the first "Z" or "+hh:mm"/"-hh:mm" anywhere in the text; 0 when
    // there is none.
    static int timezoneOffsetFromString(const QString &text);
    // "Z" for 0, else "+hh:mm" or "-hh:mm" (a day or more wraps around the clock).
    static QString timezoneOffsetToString(int seconds);

    // The local part: the text before the first "@" of the bare JID; empty when there is none
    // (an "@" in the resource does not count).
    static QString jidToUser(const QString &jid);
    // The domain: the bare JID's text after its last "@".
    static QString jidToDomain(const QString &jid);
    // The text after the first "/"; empty when there is none.
    static QString jidToResource(const QString &jid);
    // The text before the first "/"; the whole text when there is none.
    static QString jidToBareJid(const QString &jid);

    // CRC-32 as zlib computes it (ISO-HDLC); 0 for empty input.
    static quint32 generateCrc32(const QByteArray &data);
    // HMAC (RFC 2104) with MD5.
    static QByteArray generateHmacMd5(const QByteArray &key, const QByteArray &text);
    // HMAC (RFC 2104) with SHA-1.
    static QByteArray generateHmacSha1(const QByteArray &key, const QByteArray &text);

    // A uniformly drawn value in [0, n); 0 when n is not positive.
    static int generateRandomInteger(int n);
    // `length` random bytes; empty for a length of 0 or less.
    static QByteArray generateRandomBytes(int length);
    // A new random UUID: 36 lower-case characters without braces.
    static QString generateStanzaUuid();
    // `length` random characters from [0-9a-zA-Z]; a UUID for 36, empty for 0 or less.
    static QString generateStanzaHash(int length = 32);
};

namespace Korvi {

// "kv" followed by a process-wide counter (kv1, kv2, ...): cheap, unique within the process,
// not random. Thread-safe.
KORVICORE_EXPORT QString generateSequentialStanzaId();

} // namespace Korvi
