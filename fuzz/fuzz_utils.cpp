// SPDX-License-Identifier: LGPL-2.1-or-later
// The helpers that read text from peers: date-times, time-zone offsets, integers, Base64, JIDs,
// host addresses, the debug XML formatter and the masking of credentials in the log. Values that
// are read must be written so that they read back the same.
//
// Input: one byte choosing the helper (and the formatter's options), then the text.
#include "korvifuzz.h"
#include "korviutils.h"
#include "korviutils_p.h"
#include "korvixmlformatting.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QRegularExpression>

#include <ctime>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;
using KorviFuzz::fail;

namespace {

void checkDateTime(const QString &text)
{
    const auto value = KorviUtils::datetimeFromString(text);
    if (!value.isValid()) {
        return;
    }
    const auto written = KorviUtils::datetimeToString(value);
    if (!written.endsWith(u'Z') || KorviUtils::datetimeFromString(written) != value) {
        fail("a date-time does not read back as the same instant", written);
    }
    // In UTC, in local time (a zone with daylight saving time, see testOne) and in a fixed
    // offset, the written text names the same instant.
    static const QRegularExpression offset(u"(Z|[+-][0-9]{2}:[0-9]{2})$"_s);
    for (const auto &inZone : {value, value.toLocalTime(), value.toOffsetFromUtc(-34200)}) {
        const auto xml = formatXmlDateTime(inZone);
        // Without an offset every reader would take it for its own local time.
        if (!offset.match(xml).hasMatch()) {
            fail("formatXmlDateTime writes a date-time without its offset", xml);
        }
        if (KorviUtils::datetimeFromString(xml) != value) {
            fail("formatXmlDateTime does not read back as the same instant", xml);
        }
    }
}

void checkTimezoneOffset(const QString &text)
{
    const int offset = KorviUtils::timezoneOffsetFromString(text);
    if (qAbs(offset) >= 86400 || offset % 60 != 0) {
        return;
    }
    const auto written = KorviUtils::timezoneOffsetToString(offset);
    if (KorviUtils::timezoneOffsetFromString(written) != offset) {
        fail("a time-zone offset does not read back the same", written);
    }
}

template<typename T> void checkInteger(const QString &text)
{
    const auto value = parseInt<T>(text);
    if (!value) {
        return;
    }
    const auto written = QString::number(*value);
    if (parseInt<T>(written) != value) {
        fail("an integer does not read back the same", written);
    }
}

void checkIntegers(const QString &text)
{
    checkInteger<int8_t>(text);
    checkInteger<int16_t>(text);
    checkInteger<int32_t>(text);
    checkInteger<int64_t>(text);
    checkInteger<uint8_t>(text);
    checkInteger<uint16_t>(text);
    checkInteger<uint32_t>(text);
    checkInteger<uint64_t>(text);
    parseFloat<float>(text);
    parseFloat<double>(text);
    parseBoolean(text);
}

void checkBase64(const QString &text)
{
    const auto bytes = parseBase64(text);
    if (!bytes) {
        return;
    }
    if (bytes->size() > text.size()) {
        fail("Base64 decodes to more bytes than it has characters");
    }
    if (parseBase64(QString::fromLatin1(bytes->toBase64())) != bytes) {
        fail("decoded Base64 does not survive encoding and decoding");
    }
}

void checkJid(const QString &jid)
{
    const auto bare = KorviUtils::jidToBareJid(jid);
    const auto resource = KorviUtils::jidToResource(jid);
    const bool hasResource = jid.contains(u'/');
    if ((hasResource ? bare + u'/' + resource : bare) != jid
        || (!hasResource && !resource.isEmpty())) {
        fail("bare JID and resource do not make up the JID", bare + u" | "_s + resource);
    }
    const auto user = KorviUtils::jidToUser(jid);
    const auto domain = KorviUtils::jidToDomain(jid);
    if (bare.count(u'@') <= 1 && (user.isEmpty() ? domain : user + u'@' + domain) != bare
        && !(bare.startsWith(u'@') && user.isEmpty())) {
        fail("local part and domain do not make up the bare JID", user + u" | "_s + domain);
    }
    parseHostAddress(jid);
}

void checkFormatter(const QString &text, uint8_t options)
{
    const bool multiLine = options & 1;
    const bool color = options & 2;
    const int indent = (options >> 2) % 8;
    const auto formatted = Korvi::formatXmlForDebug(text, multiLine, indent, color);
    // Colour codes, line breaks and capped indentation: at most a constant factor larger.
    if (formatted.size() > 1024 + 700 * qsizetype(text.size())) {
        fail("the debug formatter's output grows out of proportion",
             QString::number(formatted.size()));
    }
    maskCredentials(text);
}

void testOne(const QByteArray &input)
{
    // Local time must not be UTC, or a date-time written without its offset would pass.
    static const bool zoneSet = [] {
        qputenv("TZ", "Europe/Berlin");
        tzset();
        return true;
    }();
    Q_UNUSED(zoneSet);
    if (input.isEmpty()) {
        return;
    }
    const auto selector = uint8_t(input.at(0));
    const auto text = QString::fromUtf8(input.mid(1));
    switch (selector % 6) {
    case 0:
        checkDateTime(text);
        break;
    case 1:
        checkTimezoneOffset(text);
        break;
    case 2:
        checkIntegers(text);
        break;
    case 3:
        checkBase64(text);
        break;
    case 4:
        checkJid(text);
        break;
    default:
        checkFormatter(text, selector / 6);
        break;
    }
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)
