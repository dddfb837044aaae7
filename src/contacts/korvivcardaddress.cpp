// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvivcardaddress.h"

#include "korvivcard_p.h"

using namespace Korvi::Private;

namespace {

// Holds a postal address of a vCard as a value with five text fields and a set of type flags, and
// converts it from and to an ADR element. This table pairs each flag with its element name and
// serves both parse() and toXml(), so a flag added here is read and written alike. Its order is
// the order in which the flags are written.
constexpr std::array<VCardFlagElement<KorviVCardAddress::TypeFlag>, 4> addressFlags {{
    {KorviVCardAddress::Home, u"HOME"},
    {KorviVCardAddress::Work, u"WORK"},
    {KorviVCardAddress::Postal, u"POSTAL"},
    {KorviVCardAddress::Pref, u"PREF"},
}};

} // namespace

// QSharedData supplies the reference count that lets several address objects refer to one block of
// data.
class KorviVCardAddressPrivate : public QSharedData
{
public:
    QString country;
    QString locality;
    QString postcode;
    QString region;
    QString street;
    // Starts with no flag set, as QFlags initialises itself to zero.
    KorviVCardAddress::Type type;
};

KorviVCardAddress::KorviVCardAddress()
    : d(new KorviVCardAddressPrivate)
{ }

// Copying, moving and destruction are defaulted here, where the private class is complete.
KorviVCardAddress::KorviVCardAddress(const KorviVCardAddress &) = default;
KorviVCardAddress::KorviVCardAddress(KorviVCardAddress &&) noexcept = default;
KorviVCardAddress::~KorviVCardAddress() = default;
KorviVCardAddress &KorviVCardAddress::operator=(const KorviVCardAddress &) = default;
KorviVCardAddress &KorviVCardAddress::operator=(KorviVCardAddress &&) noexcept = default;

QString KorviVCardAddress::country() const
{
    return d->country;
}

void KorviVCardAddress::setCountry(const QString &country)
{
    d->country = country;
}

QString KorviVCardAddress::locality() const
{
    return d->locality;
}

void KorviVCardAddress::setLocality(const QString &locality)
{
    d->locality = locality;
}

QString KorviVCardAddress::postcode() const
{
    return d->postcode;
}

void KorviVCardAddress::setPostcode(const QString &postcode)
{
    d->postcode = postcode;
}

QString KorviVCardAddress::region() const
{
    return d->region;
}

void KorviVCardAddress::setRegion(const QString &region)
{
    d->region = region;
}

QString KorviVCardAddress::street() const
{
    return d->street;
}

void KorviVCardAddress::setStreet(const QString &street)
{
    d->street = street;
}

KorviVCardAddress::Type KorviVCardAddress::type() const
{
    return d->type;
}

void KorviVCardAddress::setType(Type type)
{
    d->type = type;
}

void KorviVCardAddress::parse(const QDomElement &element)
{
    // Adds the flags found to those already set, while each text below is overwritten. An element
    // with WORK and PCODE but no CTRY sets Work and the postcode and leaves the country empty.
    d->type |= parseVCardFlags(element, addressFlags);
    d->country = vCardChildText(element, u"CTRY");
    d->locality = vCardChildText(element, u"LOCALITY");
    d->postcode = vCardChildText(element, u"PCODE");
    d->region = vCardChildText(element, u"REGION");
    d->street = vCardChildText(element, u"STREET");
}

void KorviVCardAddress::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(u"ADR");
    // Flags come before the texts. An address with Home and Pref set gets an empty HOME element,
    // then an empty PREF.
    writeVCardFlags(w, d->type, addressFlags);
    writeOptionalTextElements(w, {
                                     {u"CTRY", d->country},
                                     {u"LOCALITY", d->locality},
                                     {u"PCODE", d->postcode},
                                     {u"REGION", d->region},
                                     {u"STREET", d->street},
                                 });
    w.writeEndElement();
}

// Compares contents, so separately built addresses can be equal. QString treats null and empty as
// equal, so a field never set matches one parsed from a missing child. A new field has to be added
// here as well as in parse() and toXml().
bool operator==(const KorviVCardAddress &a, const KorviVCardAddress &b)
{
    return a.country() == b.country() && a.locality() == b.locality()
        && a.postcode() == b.postcode() && a.region() == b.region() && a.street() == b.street()
        && a.type() == b.type();
}

bool operator!=(const KorviVCardAddress &a, const KorviVCardAddress &b)
{
    return !(a == b);
}
