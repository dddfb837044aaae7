// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisdpparameter.h"

#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

// Holds one name/value pair and converts it to and from a "parameter" element. The pair sits in
// implicitly shared data: copies point to one block until a setter or parse() writes through the
// non-const pointer, which detaches first. A moved-from object has no block, so it may only be
// assigned to or destroyed.
class KorviSdpParameterPrivate : public QSharedData
{
public:
    QString name;
    QString value;
};

KorviSdpParameter::KorviSdpParameter()
    : d(new KorviSdpParameterPrivate)
{ }

KorviSdpParameter::KorviSdpParameter(const KorviSdpParameter &) = default;
KorviSdpParameter::KorviSdpParameter(KorviSdpParameter &&) noexcept = default;
KorviSdpParameter::~KorviSdpParameter() = default;
KorviSdpParameter &KorviSdpParameter::operator=(const KorviSdpParameter &) = default;
KorviSdpParameter &KorviSdpParameter::operator=(KorviSdpParameter &&) noexcept = default;

QString KorviSdpParameter::name() const
{
    return d->name;
}

void KorviSdpParameter::setName(const QString &name)
{
    d->name = name;
}

QString KorviSdpParameter::value() const
{
    return d->value;
}

void KorviSdpParameter::setValue(const QString &value)
{
    d->value = value;
}

void KorviSdpParameter::parse(const QDomElement &element)
{
    // attribute() yields an empty string when the attribute is missing, so parsing into a used
    // object leaves nothing of its old pair.
    d->name = element.attribute(u"name"_s);
    d->value = element.attribute(u"value"_s);
}

void KorviSdpParameter::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    writer->writeStartElement(u"parameter"_s);
    w.writeAttribute(u"name", d->name);
    // An element read with an empty value is therefore written back without the attribute.
    if (!d->value.isEmpty()) {
        w.writeAttribute(u"value", d->value);
    }
    writer->writeEndElement();
}

bool KorviSdpParameter::isSdpParameter(const QDomElement &element)
{
    return element.tagName() == u"parameter";
}
