// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvijinglertpdescription.h"

#include "korvidom_p.h"
#include "korvijingle_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Holds the description of an RTP session and converts it to and from XML. Attributes are handled
// here, while each payload type reads and writes its own element. parse() replaces all three
// members, so nothing from an earlier parse remains. Copies share this data until one of them is
// changed.
class KorviJingleRtpDescriptionPrivate : public QSharedData
{
public:
    QString media;
    quint32 ssrc = 0;
    QList<KorviJinglePayloadType> payloadTypes;
};

KorviJingleRtpDescription::KorviJingleRtpDescription()
    : d(new KorviJingleRtpDescriptionPrivate)
{ }

KorviJingleRtpDescription::KorviJingleRtpDescription(
    const QString &media, quint32 ssrc, const QList<KorviJinglePayloadType> &payloadTypes)
    : d(new KorviJingleRtpDescriptionPrivate)
{
    d->media = media;
    d->ssrc = ssrc;
    d->payloadTypes = payloadTypes;
}

KorviJingleRtpDescription::KorviJingleRtpDescription(const KorviJingleRtpDescription &) = default;
// The source is left with a null d and may only be assigned to or destroyed.
KorviJingleRtpDescription::KorviJingleRtpDescription(
    KorviJingleRtpDescription &&) noexcept = default;
KorviJingleRtpDescription::~KorviJingleRtpDescription() = default;
KorviJingleRtpDescription &KorviJingleRtpDescription::operator=(const KorviJingleRtpDescription &)
    = default;
KorviJingleRtpDescription &
KorviJingleRtpDescription::operator=(KorviJingleRtpDescription &&) noexcept = default;

QString KorviJingleRtpDescription::media() const
{
    return d->media;
}

void KorviJingleRtpDescription::setMedia(const QString &media)
{
    d->media = media;
}

quint32 KorviJingleRtpDescription::ssrc() const
{
    return d->ssrc;
}

void KorviJingleRtpDescription::setSsrc(quint32 ssrc)
{
    d->ssrc = ssrc;
}

// The reference points into the shared data. Copy the list if it must outlive this object or a
// later change to it.
const QList<KorviJinglePayloadType> &KorviJingleRtpDescription::payloadTypes() const
{
    return d->payloadTypes;
}

void KorviJingleRtpDescription::setPayloadTypes(const QList<KorviJinglePayloadType> &payloadTypes)
{
    d->payloadTypes = payloadTypes;
}

// Appends at the end, which makes it the least preferred entry. Duplicates are not filtered out.
void KorviJingleRtpDescription::addPayloadType(const KorviJinglePayloadType &payloadType)
{
    d->payloadTypes.append(payloadType);
}

void KorviJingleRtpDescription::parse(const QDomElement &element)
{
    d->media = element.attribute(u"media"_s);
    // A missing or unreadable number becomes 0, which toXml() treats as none and omits.
    d->ssrc = parseInt<quint32>(element.attribute(u"ssrc"_s)).value_or(0);
    d->payloadTypes = parsePayloadTypes(element);
}

void KorviJingleRtpDescription::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    w.writeStartElement(u"description", ns_jingle_rtp);
    if (!d->media.isEmpty()) {
        w.writeAttribute(u"media", d->media);
    }
    if (d->ssrc != 0) {
        w.writeAttribute(u"ssrc", QString::number(d->ssrc));
    }
    // List order is kept because it expresses the preference.
    for (const auto &payloadType : d->payloadTypes) {
        payloadType.toXml(writer);
    }
    writer->writeEndElement();
}

// Children for which KorviJinglePayloadType::parse() returns false are dropped: ids 111, missing
// and 0 give a list of 111 and 0.
QList<KorviJinglePayloadType> Korvi::Private::parsePayloadTypes(const QDomElement &description)
{
    return parseChildElements<KorviJinglePayloadType>(description, u"payload-type", ns_jingle_rtp);
}
