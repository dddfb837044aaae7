// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvijinglepayloadtype.h"

#include "korvidom_p.h"
#include "korvijingle_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// RTP payload type numbers up to this one are statically assigned to a codec and clock rate.
constexpr quint8 highestStaticPayloadTypeId = 95;
// In milliseconds. ptime() returns this in place of a stored 0, but it is not put into the data
// and toXml() does not write it.
constexpr quint32 defaultPtime = 20;

} // namespace

// The data behind the value class. Copies share one instance, and the first write through the
// non-const d of a shared copy clones it, so setters and parse() leave other copies alone.
class KorviJinglePayloadTypePrivate : public QSharedData
{
public:
    quint8 id = 0;
    QString name;
    quint8 channels = 1;
    // In clockrate, maxptime and ptime a 0 stands for "unset": parse() stores it when the
    // attribute gives no number, and toXml() then leaves the attribute out.
    quint32 clockrate = 0;
    quint32 maxptime = 0;
    quint32 ptime = 0;
    QMap<QString, QString> parameters;
    QList<KorviJingleRtpFeedbackProperty> rtpFeedbackProperties;
    QList<KorviJingleRtpFeedbackInterval> rtpFeedbackIntervals;
};

KorviJinglePayloadType::KorviJinglePayloadType()
    : d(new KorviJinglePayloadTypePrivate)
{ }

// The copy, move and destroy members are defaulted here and not in the header, because
// QSharedDataPointer needs the complete private class, which the header only forward-declares.
KorviJinglePayloadType::KorviJinglePayloadType(const KorviJinglePayloadType &) = default;
// Moving leaves the source with a null d, so a moved-from value may only be assigned to or
// destroyed. The getters would dereference the null pointer.
KorviJinglePayloadType::KorviJinglePayloadType(KorviJinglePayloadType &&) noexcept = default;
KorviJinglePayloadType::~KorviJinglePayloadType() = default;
KorviJinglePayloadType &KorviJinglePayloadType::operator=(const KorviJinglePayloadType &) = default;
KorviJinglePayloadType &
KorviJinglePayloadType::operator=(KorviJinglePayloadType &&) noexcept = default;

quint8 KorviJinglePayloadType::id() const
{
    return d->id;
}

void KorviJinglePayloadType::setId(quint8 id)
{
    d->id = id;
}

QString KorviJinglePayloadType::name() const
{
    return d->name;
}

void KorviJinglePayloadType::setName(const QString &name)
{
    d->name = name;
}

quint8 KorviJinglePayloadType::channels() const
{
    return d->channels;
}

void KorviJinglePayloadType::setChannels(quint8 channels)
{
    d->channels = channels;
}

quint32 KorviJinglePayloadType::clockrate() const
{
    return d->clockrate;
}

void KorviJinglePayloadType::setClockrate(quint32 clockrate)
{
    d->clockrate = clockrate;
}

quint32 KorviJinglePayloadType::maxptime() const
{
    return d->maxptime;
}

void KorviJinglePayloadType::setMaxptime(quint32 maxptime)
{
    d->maxptime = maxptime;
}

// A stored 0 reads as 20 and a stored 30 as 30. Callers therefore cannot tell an unset packet time
// from an explicit 20; the stored value keeps that difference for toXml().
quint32 KorviJinglePayloadType::ptime() const
{
    return d->ptime == 0 ? defaultPtime : d->ptime;
}

void KorviJinglePayloadType::setPtime(quint32 ptime)
{
    d->ptime = ptime;
}

QMap<QString, QString> KorviJinglePayloadType::parameters() const
{
    return d->parameters;
}

void KorviJinglePayloadType::setParameters(const QMap<QString, QString> &parameters)
{
    d->parameters = parameters;
}

QList<KorviJingleRtpFeedbackProperty> KorviJinglePayloadType::rtpFeedbackProperties() const
{
    return d->rtpFeedbackProperties;
}

void KorviJinglePayloadType::setRtpFeedbackProperties(
    const QList<KorviJingleRtpFeedbackProperty> &properties)
{
    d->rtpFeedbackProperties = properties;
}

QList<KorviJingleRtpFeedbackInterval> KorviJinglePayloadType::rtpFeedbackIntervals() const
{
    return d->rtpFeedbackIntervals;
}

void KorviJinglePayloadType::setRtpFeedbackIntervals(
    const QList<KorviJingleRtpFeedbackInterval> &intervals)
{
    d->rtpFeedbackIntervals = intervals;
}

bool KorviJinglePayloadType::parse(const QDomElement &element)
{
    // Reading a bad id as 0 would turn the element into PCMU.
    const auto id = parseInt<quint8>(element.attribute(u"id"_s));
    // This return has to stay ahead of the first write to d, since that is what leaves a refused
    // element without effect on the value.
    if (!id) {
        return false;
    }

    d->id = *id;
    d->name = element.attribute(u"name"_s);
    // The fallback is 1 and not 0, matching both the member's default and toXml(), which omits the
    // attribute for a single channel.
    d->channels = parseInt<quint8>(element.attribute(u"channels"_s)).value_or(1);
    d->clockrate = parseInt<quint32>(element.attribute(u"clockrate"_s)).value_or(0);
    d->maxptime = parseInt<quint32>(element.attribute(u"maxptime"_s)).value_or(0);
    // The raw 0 is kept here instead of defaultPtime, so that an element without a packet time is
    // written back without one.
    d->ptime = parseInt<quint32>(element.attribute(u"ptime"_s)).value_or(0);

    // Collected in a fresh map, so parameters from an earlier parse do not survive.
    QMap<QString, QString> parameters;
    for (auto child = firstChildElement(element, u"parameter"); !child.isNull();
         child = nextSiblingElement(child, u"parameter")) {
        // insert() replaces an existing key: of two parameters with the same name the later one
        // wins. A parameter without a name is stored under the empty key.
        parameters.insert(child.attribute(u"name"_s), child.attribute(u"value"_s));
    }
    d->parameters = parameters;

    d->rtpFeedbackProperties = parseChildElements<KorviJingleRtpFeedbackProperty>(
        element, u"rtcp-fb", ns_jingle_rtcp_fb);

    d->rtpFeedbackIntervals = parseChildElements<KorviJingleRtpFeedbackInterval>(
        element, u"rtcp-fb-trr-int", ns_jingle_rtcp_fb);

    return true;
}

// The element is started without a namespace of its own, so the caller must already have opened
// the parent that supplies it, as KorviJingleRtpDescription::toXml() does.
void KorviJinglePayloadType::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    writer->writeStartElement(u"payload-type"_s);
    // Written even when 0, because 0 is a real payload type number and parse() refuses an element
    // without an id.
    w.writeAttribute(u"id", QString::number(d->id));
    if (!d->name.isEmpty()) {
        w.writeAttribute(u"name", d->name);
    }
    if (d->channels > 1) {
        w.writeAttribute(u"channels", QString::number(d->channels));
    }
    if (d->clockrate != 0) {
        w.writeAttribute(u"clockrate", QString::number(d->clockrate));
    }
    if (d->maxptime != 0) {
        w.writeAttribute(u"maxptime", QString::number(d->maxptime));
    }
    // Tests the stored value, not ptime(), which is never 0 and would make the default explicit in
    // the output.
    if (d->ptime != 0) {
        w.writeAttribute(u"ptime", QString::number(d->ptime));
    }

    // Children come after the last attribute because QXmlStreamWriter accepts attributes only
    // directly after the start element. QMap iterates by key, so "minptime" is written before
    // "useinbandfec" whatever order they were read in.
    for (auto it = d->parameters.cbegin(); it != d->parameters.cend(); ++it) {
        writer->writeStartElement(u"parameter"_s);
        w.writeAttribute(u"name", it.key());
        w.writeAttribute(u"value", it.value());
        writer->writeEndElement();
    }
    for (const auto &property : d->rtpFeedbackProperties) {
        property.toXml(writer);
    }
    for (const auto &interval : d->rtpFeedbackIntervals) {
        interval.toXml(writer);
    }
    writer->writeEndElement();
}

bool KorviJinglePayloadType::operator==(const KorviJinglePayloadType &other) const
{
    // A static id names one codec and clock rate; a dynamic id is only a local label, so the codec
    // is compared instead. Taking the dynamic rule whenever either side is dynamic keeps the
    // comparison symmetric.
    if (d->id <= highestStaticPayloadTypeId && other.d->id <= highestStaticPayloadTypeId) {
        // Names and channels play no part here: id 0 without a name equals id 0 named "PCMU" if
        // the clock rates match. A clock rate left at 0 does not match 8000.
        return d->id == other.d->id && d->clockrate == other.d->clockrate;
    }
    // For example, id 96 "opus" and id 111 "Opus", both with 48000 and 2 channels, are equal; with
    // 1 channel on one side they are not.
    return d->channels == other.d->channels && d->clockrate == other.d->clockrate
        && d->name.toLower() == other.d->name.toLower();
}
