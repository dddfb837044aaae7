// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviextendedaddress.h"

#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QSharedData>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

// Stores one extended stanza address in implicitly shared data and maps its four fields to the
// attributes of an "address" element. Parsing and writing do not call isValid(), so an incomplete
// address passes through both and the caller has to check it.
class KorviExtendedAddressPrivate : public QSharedData
{
public:
    bool delivered = false;
    QString description;
    QString jid;
    QString type;
};

KorviExtendedAddress::KorviExtendedAddress()
    : d(new KorviExtendedAddressPrivate)
{ }

KorviExtendedAddress::KorviExtendedAddress(const KorviExtendedAddress &other) = default;
KorviExtendedAddress::KorviExtendedAddress(KorviExtendedAddress &&other) noexcept = default;
KorviExtendedAddress::~KorviExtendedAddress() = default;
KorviExtendedAddress &KorviExtendedAddress::operator=(const KorviExtendedAddress &other) = default;
KorviExtendedAddress &
KorviExtendedAddress::operator=(KorviExtendedAddress &&other) noexcept = default;

QString KorviExtendedAddress::description() const
{
    return d->description;
}

void KorviExtendedAddress::setDescription(const QString &description)
{
    d->description = description;
}

QString KorviExtendedAddress::jid() const
{
    return d->jid;
}

void KorviExtendedAddress::setJid(const QString &jid)
{
    d->jid = jid;
}

QString KorviExtendedAddress::type() const
{
    return d->type;
}

void KorviExtendedAddress::setType(const QString &type)
{
    d->type = type;
}

bool KorviExtendedAddress::isDelivered() const
{
    return d->delivered;
}

void KorviExtendedAddress::setDelivered(bool delivered)
{
    d->delivered = delivered;
}

bool KorviExtendedAddress::isValid() const
{
    // Only presence is tested; neither the form of the jid nor the type's wording is looked at.
    return !d->type.isEmpty() && !d->jid.isEmpty();
}

void KorviExtendedAddress::parse(const QDomElement &element)
{
    // Only the exact word counts: "1" and other spellings of true read as not delivered.
    d->delivered = element.attribute(u"delivered"_s) == u"true";
    // An absent attribute reads as an empty string, so parsing again replaces old values instead
    // of keeping them.
    d->description = element.attribute(u"desc"_s);
    d->jid = element.attribute(u"jid"_s);
    d->type = element.attribute(u"type"_s);
}

void KorviExtendedAddress::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    writer->writeStartElement(u"address"_s);
    // Leaving the attribute out stands for false, which parse() reads back the same way; "true" is
    // the one spelling it accepts.
    if (d->delivered) {
        w.writeAttribute(u"delivered", u"true");
    }
    if (!d->description.isEmpty()) {
        w.writeAttribute(u"desc", d->description);
    }
    // Type and jid are written even when empty, unlike the description.
    w.writeAttribute(u"jid", d->jid);
    w.writeAttribute(u"type", d->type);
    writer->writeEndElement();
}
