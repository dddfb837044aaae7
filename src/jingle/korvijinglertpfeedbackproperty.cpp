// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvijinglertpfeedbackproperty.h"

#include "korvidom_p.h"
#include "korvijingle_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Turns two RTCP feedback elements into values and back: parse() fills the fields from a DOM
// element, and toXml() streams them out again. The property keeps its fields in this shared block,
// so copies are cheap and split only when one is changed; the interval is a plain number without
// shared data. Neither parse() looks at the element's name, so a caller that is unsure what it
// holds has to ask the matching static check first.
class KorviJingleRtpFeedbackPropertyPrivate : public QSharedData
{
public:
    QString type;
    QString subtype;
    QList<KorviSdpParameter> parameters;
};

KorviJingleRtpFeedbackProperty::KorviJingleRtpFeedbackProperty()
    : d(new KorviJingleRtpFeedbackPropertyPrivate)
{ }

KorviJingleRtpFeedbackProperty::KorviJingleRtpFeedbackProperty(const QString &type,
                                                               const QString &subtype)
    : d(new KorviJingleRtpFeedbackPropertyPrivate)
{
    d->type = type;
    d->subtype = subtype;
}

// The copy, move and destroy members are defaulted here and not in the header because
// QSharedDataPointer needs the complete private class to copy or delete it. A moved-from object
// holds a null pointer, so only destroy it or assign to it.
KorviJingleRtpFeedbackProperty::KorviJingleRtpFeedbackProperty(
    const KorviJingleRtpFeedbackProperty &)
    = default;
KorviJingleRtpFeedbackProperty::KorviJingleRtpFeedbackProperty(
    KorviJingleRtpFeedbackProperty &&) noexcept = default;
KorviJingleRtpFeedbackProperty::~KorviJingleRtpFeedbackProperty() = default;
KorviJingleRtpFeedbackProperty &
KorviJingleRtpFeedbackProperty::operator=(const KorviJingleRtpFeedbackProperty &)
    = default;
KorviJingleRtpFeedbackProperty &
KorviJingleRtpFeedbackProperty::operator=(KorviJingleRtpFeedbackProperty &&) noexcept = default;

QString KorviJingleRtpFeedbackProperty::type() const
{
    return d->type;
}

void KorviJingleRtpFeedbackProperty::setType(const QString &type)
{
    // Access through the non-const d detaches first, so other copies keep their old type.
    d->type = type;
}

QString KorviJingleRtpFeedbackProperty::subtype() const
{
    return d->subtype;
}

void KorviJingleRtpFeedbackProperty::setSubtype(const QString &subtype)
{
    d->subtype = subtype;
}

QList<KorviSdpParameter> KorviJingleRtpFeedbackProperty::parameters() const
{
    return d->parameters;
}

void KorviJingleRtpFeedbackProperty::setParameters(const QList<KorviSdpParameter> &parameters)
{
    d->parameters = parameters;
}

void KorviJingleRtpFeedbackProperty::parse(const QDomElement &element)
{
    d->type = element.attribute(u"type"_s);
    d->subtype = element.attribute(u"subtype"_s);

    // The list is replaced, not extended, so parsing into a used object leaves no old parameters
    // behind.
    d->parameters = parseChildElements<KorviSdpParameter>(element, u"parameter", ns_jingle_rtcp_fb);
}

void KorviJingleRtpFeedbackProperty::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    w.writeStartElement(u"rtcp-fb", ns_jingle_rtcp_fb);
    w.writeAttribute(u"type", d->type);
    // A subtype and parameters exclude each other on the wire.
    if (d->subtype.isEmpty()) {
        for (const auto &parameter : d->parameters) {
            parameter.toXml(writer);
        }
    } else {
        // QXmlStreamWriter takes attributes only before the element's first child; this branch
        // writes no children, so the subtype can still be added.
        w.writeAttribute(u"subtype", d->subtype);
    }
    writer->writeEndElement();
}

bool KorviJingleRtpFeedbackProperty::isJingleRtpFeedbackProperty(const QDomElement &element)
{
    return element.tagName() == u"rtcp-fb" && element.namespaceURI() == ns_jingle_rtcp_fb;
}

void KorviJingleRtpFeedbackInterval::parse(const QDomElement &element)
{
    // The old value is always overwritten: "100" gives 100, while an absent attribute or
    // "4294967296", one above the 32-bit maximum, gives 0.
    m_value = parseInt<quint32>(element.attribute(u"value"_s)).value_or(0);
}

void KorviJingleRtpFeedbackInterval::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    w.writeStartElement(u"rtcp-fb-trr-int", ns_jingle_rtcp_fb);
    w.writeAttribute(u"value", QString::number(m_value));
    writer->writeEndElement();
}

bool KorviJingleRtpFeedbackInterval::isJingleRtpFeedbackInterval(const QDomElement &element)
{
    return element.tagName() == u"rtcp-fb-trr-int" && element.namespaceURI() == ns_jingle_rtcp_fb;
}
