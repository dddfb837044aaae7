// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvijinglereason.h"

#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korvijingle_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Converts the reason for ending or changing a Jingle session between its XML element and a shared
// value object. Two tables pair the enum values with element names, and both directions use them:
// parse() looks up a value by name, toXml() a name by value. parse() takes the condition from the
// first child and then searches the siblings for the text and the RTP error. toXml() writes the
// condition first for that reason, so its output can be read back.
template<> struct Korvi::Private::EnumTable<KorviJingleReason::Type>
{
    static constexpr auto rows = enumRows<KorviJingleReason::Type>({
        {KorviJingleReason::None, u""},
        {KorviJingleReason::AlternativeSession, u"alternative-session"},
        {KorviJingleReason::Busy, u"busy"},
        {KorviJingleReason::Cancel, u"cancel"},
        {KorviJingleReason::ConnectivityError, u"connectivity-error"},
        {KorviJingleReason::Decline, u"decline"},
        {KorviJingleReason::Expired, u"expired"},
        {KorviJingleReason::FailedApplication, u"failed-application"},
        {KorviJingleReason::FailedTransport, u"failed-transport"},
        {KorviJingleReason::GeneralError, u"general-error"},
        {KorviJingleReason::Gone, u"gone"},
        {KorviJingleReason::IncompatibleParameters, u"incompatible-parameters"},
        {KorviJingleReason::MediaError, u"media-error"},
        {KorviJingleReason::SecurityError, u"security-error"},
        {KorviJingleReason::Success, u"success"},
        {KorviJingleReason::Timeout, u"timeout"},
        {KorviJingleReason::UnsupportedApplications, u"unsupported-applications"},
        {KorviJingleReason::UnsupportedTransports, u"unsupported-transports"},
    });
};
// Names of the RTP error elements. They are kept apart from the conditions above because they live
// in another namespace and accompany a condition instead of replacing it.
template<> struct Korvi::Private::EnumTable<KorviJingleReason::RtpErrorCondition>
{
    static constexpr auto rows = enumRows<KorviJingleReason::RtpErrorCondition>({
        {KorviJingleReason::NoErrorCondition, u""},
        {KorviJingleReason::InvalidCrypto, u"invalid-crypto"},
        {KorviJingleReason::CryptoRequired, u"crypto-required"},
    });
};

// Shared between copies until one of them is written to. The defaults describe an absent reason,
// for which toXml() produces no output.
class KorviJingleReasonPrivate : public QSharedData
{
public:
    QString text;
    KorviJingleReason::Type type = KorviJingleReason::None;
    KorviJingleReason::RtpErrorCondition rtpErrorCondition = KorviJingleReason::NoErrorCondition;
};

KorviJingleReason::KorviJingleReason()
    : d(new KorviJingleReasonPrivate)
{ }

// The arguments are stored without checking them against each other. A text or RTP error given
// together with None is kept in the value but never reaches the XML.
KorviJingleReason::KorviJingleReason(Type type, const QString &text,
                                     std::optional<RtpErrorCondition> rtpErrorCondition)
    : d(new KorviJingleReasonPrivate)
{
    d->text = text;
    d->type = type;
    d->rtpErrorCondition = rtpErrorCondition.value_or(NoErrorCondition);
}

KorviJingleReason::KorviJingleReason(const KorviJingleReason &) = default;
// The moved-from reason has a null d and may only be assigned to or destroyed.
KorviJingleReason::KorviJingleReason(KorviJingleReason &&) noexcept = default;
KorviJingleReason::~KorviJingleReason() = default;
KorviJingleReason &KorviJingleReason::operator=(const KorviJingleReason &) = default;
KorviJingleReason &KorviJingleReason::operator=(KorviJingleReason &&) noexcept = default;

QString KorviJingleReason::text() const
{
    return d->text;
}

void KorviJingleReason::setText(const QString &text)
{
    d->text = text;
}

KorviJingleReason::Type KorviJingleReason::type() const
{
    return d->type;
}

void KorviJingleReason::setType(Type type)
{
    d->type = type;
}

KorviJingleReason::RtpErrorCondition KorviJingleReason::rtpErrorCondition() const
{
    return d->rtpErrorCondition;
}

void KorviJingleReason::setRtpErrorCondition(RtpErrorCondition rtpErrorCondition)
{
    d->rtpErrorCondition = rtpErrorCondition;
}

void KorviJingleReason::parse(const QDomElement &reasonElement)
{
    // No name is given, so this is the first child element whatever it is called. If "text" comes
    // first in the Jingle namespace, it is taken for the condition, and the type becomes None
    // while the text is still read.
    const auto condition = firstChildElement(reasonElement);
    // Returning before any write keeps the old contents, so a caller that reuses an object still
    // sees the previous reason after such an element.
    if (condition.isNull() || condition.namespaceURI() != ns_jingle) {
        return;
    }

    // Row 0 has the empty name, which no element carries.
    d->type = enumFromString<Type>(condition.tagName()).value_or(None);
    // A missing "text" child gives a null element, whose text() is empty, so an old text is
    // cleared.
    d->text = firstChildElement(reasonElement, u"text").text();
    // Found by namespace alone, with the name then looked up in the table. A missing child or an
    // unknown name both end as NoErrorCondition.
    d->rtpErrorCondition = enumFromString<RtpErrorCondition>(
                               firstChildElement(reasonElement, {}, ns_jingle_rtp_errors).tagName())
                               .value_or(NoErrorCondition);
}

void KorviJingleReason::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    // The enum is a plain int, so setType() can store a value that has no row. The check relies on
    // None being the first enumerator and UnsupportedTransports the last: 1 to 17 pass, 0 and 18
    // do not. A new condition belongs between them.
    if (d->type <= None || d->type > UnsupportedTransports) {
        return;
    }

    w.writeStartElement(u"reason", ns_jingle);
    // Must remain the first child, because parse() reads the type from there. It carries no
    // namespace of its own and relies on the one of the enclosing "reason".
    writer->writeEmptyElement(enumToString(d->type).toString());
    if (!d->text.isEmpty()) {
        w.writeTextOrEmptyElement(u"text", d->text);
    }
    if (d->rtpErrorCondition != NoErrorCondition) {
        // Needs its own namespace, since parse() finds it by that. Empty elements close
        // themselves, so the single end below closes "reason".
        w.writeEmptyElement(enumToString(d->rtpErrorCondition), ns_jingle_rtp_errors);
    }
    writer->writeEndElement();
}
