// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimessagecarbons_p.h"

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

namespace {

// Long enough for any JID a person would read, short enough that a hostile one cannot flood
// the log.
constexpr qsizetype MaximumLoggedLength = 100;

} // namespace

std::optional<KorviMessage> readCarbonCopy(const QDomElement &carbon,
                                           KorviE2eeExtension *encryption)
{
    // The result isn't checked here: a missing "forwarded" also leaves the inner lookup empty, so
    // one null test covers both levels.
    const auto forwarded = firstChildElement(carbon, u"forwarded", u"urn:xmpp:forward:0");
    const auto copied = firstChildElement(forwarded, u"message", u"jabber:client");
    if (copied.isNull()) {
        return std::nullopt;
    }
    KorviMessage message;
    // Without an extension, or when it doesn't find the copy encrypted, everything is read.
    message.parse(copied, encryption && encryption->isEncrypted(copied) ? Korvi::PublicPart
                                                                        : Korvi::AllParts);
    // KorviMessageReceiptManager relies on this mark to leave copies unanswered.
    message.setCarbonForwarded(true);
    return message;
}

QString senderForLog(const QString &from)
{
    QString text;
    // Cut before escaping, so the limit counts input characters and the escaped text can be
    // longer.
    const auto shown = QStringView(from).left(MaximumLoggedLength);
    text.reserve(shown.size() + 8);
    for (const QChar c : shown) {
        if (c == u'\'' || c == u'\\') {
            text += u'\\';
            text += c;
        } else if (!c.isPrint()) {
            text += u"\\u%1"_s.arg(uint(c.unicode()), 4, 16, QLatin1Char('0'));
        } else {
            text += c;
        }
    }
    if (from.size() > MaximumLoggedLength) {
        text += u"..."_s;
    }
    return text;
}

CarbonEnableIq::CarbonEnableIq()
    : KorviIq(KorviIq::Set)
{
}

CarbonEnableIq::~CarbonEnableIq() = default;

// The request has no fields to fill, so the child is ignored.
void CarbonEnableIq::parseElementFromChild(const QDomElement &)
{
}

void CarbonEnableIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    XmlWriter(writer).writeEmptyElement(u"enable", ns_carbons);
}

} // namespace Korvi::Private
