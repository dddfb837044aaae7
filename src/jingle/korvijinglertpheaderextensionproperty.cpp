// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvijinglertpheaderextensionproperty.h"

#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korvijingle_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Maps an RTP header extension element to a value and back, with this table supplying the texts
// for the senders attribute in both directions. The specialization has to stand before the code
// that converts Senders, since a template may not be specialized after its first use. parse()
// reads DOM attributes and child parameters into the shared private data, and toXml() writes them
// out again. Both is the default on each side: it is assumed when reading and left out when
// writing.
template<> struct Korvi::Private::EnumTable<KorviJingleRtpHeaderExtensionProperty::Senders>
{
    static constexpr auto rows = enumRows<KorviJingleRtpHeaderExtensionProperty::Senders>({
        {KorviJingleRtpHeaderExtensionProperty::Both, u"both"},
        {KorviJingleRtpHeaderExtensionProperty::Initiator, u"initiator"},
        {KorviJingleRtpHeaderExtensionProperty::Responder, u"responder"},
    });
};

class KorviJingleRtpHeaderExtensionPropertyPrivate : public QSharedData
{
public:
    quint32 id = 0;
    QString uri;
    // Starting at Both means that a fresh object writes no senders attribute.
    KorviJingleRtpHeaderExtensionProperty::Senders senders
        = KorviJingleRtpHeaderExtensionProperty::Both;
    QList<KorviSdpParameter> parameters;
};

KorviJingleRtpHeaderExtensionProperty::KorviJingleRtpHeaderExtensionProperty()
    : d(new KorviJingleRtpHeaderExtensionPropertyPrivate)
{ }

KorviJingleRtpHeaderExtensionProperty::KorviJingleRtpHeaderExtensionProperty(const QString &uri,
                                                                             quint32 id)
    : d(new KorviJingleRtpHeaderExtensionPropertyPrivate)
{
    d->uri = uri;
    d->id = id;
}

// Defaulted where the private class is complete, as QSharedDataPointer requires. After a move the
// source has a null d, and the accessors do not test for that.
KorviJingleRtpHeaderExtensionProperty::KorviJingleRtpHeaderExtensionProperty(
    const KorviJingleRtpHeaderExtensionProperty &)
    = default;
KorviJingleRtpHeaderExtensionProperty::KorviJingleRtpHeaderExtensionProperty(
    KorviJingleRtpHeaderExtensionProperty &&) noexcept = default;
KorviJingleRtpHeaderExtensionProperty::~KorviJingleRtpHeaderExtensionProperty() = default;
KorviJingleRtpHeaderExtensionProperty &
KorviJingleRtpHeaderExtensionProperty::operator=(const KorviJingleRtpHeaderExtensionProperty &)
    = default;
KorviJingleRtpHeaderExtensionProperty &KorviJingleRtpHeaderExtensionProperty::operator=(
    KorviJingleRtpHeaderExtensionProperty &&) noexcept = default;

quint32 KorviJingleRtpHeaderExtensionProperty::id() const
{
    return d->id;
}

void KorviJingleRtpHeaderExtensionProperty::setId(quint32 id)
{
    // The non-const d makes its own copy of the data if it is shared, so changing the id here does
    // not reach other copies.
    d->id = id;
}

QString KorviJingleRtpHeaderExtensionProperty::uri() const
{
    return d->uri;
}

void KorviJingleRtpHeaderExtensionProperty::setUri(const QString &uri)
{
    d->uri = uri;
}

KorviJingleRtpHeaderExtensionProperty::Senders
KorviJingleRtpHeaderExtensionProperty::senders() const
{
    return d->senders;
}

void KorviJingleRtpHeaderExtensionProperty::setSenders(Senders senders)
{
    d->senders = senders;
}

QList<KorviSdpParameter> KorviJingleRtpHeaderExtensionProperty::parameters() const
{
    return d->parameters;
}

void KorviJingleRtpHeaderExtensionProperty::setParameters(
    const QList<KorviSdpParameter> &parameters)
{
    d->parameters = parameters;
}

void KorviJingleRtpHeaderExtensionProperty::parse(const QDomElement &element)
{
    // Checked before the first write through d, so a foreign element neither alters a field nor
    // detaches shared data.
    if (!isJingleRtpHeaderExtensionProperty(element)) {
        return;
    }

    // An absent or unreadable id becomes 0, which is also the default, so the two cannot be told
    // apart afterwards.
    d->id = parseInt<quint32>(element.attribute(u"id"_s)).value_or(0);
    d->uri = element.attribute(u"uri"_s);
    // An absent attribute or a text without a row in the table falls back to Both; "initiator"
    // gives Initiator.
    d->senders = enumFromString<Senders>(element.attribute(u"senders"_s)).value_or(Both);

    d->parameters
        = parseChildElements<KorviSdpParameter>(element, u"parameter", ns_jingle_rtp_hdrext);
}

void KorviJingleRtpHeaderExtensionProperty::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    w.writeStartElement(u"rtp-hdrext", ns_jingle_rtp_hdrext);
    w.writeAttribute(u"id", QString::number(d->id));
    w.writeAttribute(u"uri", d->uri);
    // Leaving out Both loses nothing, because parse() restores it from the absent attribute. This
    // has to come before the parameters: once a child is written, the start tag is closed to
    // attributes.
    if (d->senders != Both) {
        w.writeAttribute(u"senders", enumToString(d->senders));
    }
    for (const auto &parameter : d->parameters) {
        parameter.toXml(writer);
    }
    writer->writeEndElement();
}

bool KorviJingleRtpHeaderExtensionProperty::isJingleRtpHeaderExtensionProperty(
    const QDomElement &element)
{
    return element.tagName() == u"rtp-hdrext" && element.namespaceURI() == ns_jingle_rtp_hdrext;
}
