// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvivcardemail.h"

#include "korvivcard_p.h"

using namespace Korvi::Private;

namespace {

// Holds one e-mail entry of a vCard and converts it from and to its XML element. The table below
// ties each flag to its child element name and serves both directions, so a flag missing from it
// would be neither read nor written. Values share their data until a setter or parse() writes
// through the pointer, which first detaches it from other copies.
constexpr std::array<VCardFlagElement<KorviVCardEmail::TypeFlag>, 5> emailFlags {{
    {KorviVCardEmail::Home, u"HOME"},
    {KorviVCardEmail::Work, u"WORK"},
    {KorviVCardEmail::Internet, u"INTERNET"},
    {KorviVCardEmail::Pref, u"PREF"},
    {KorviVCardEmail::X400, u"X400"},
}};

} // namespace

class KorviVCardEmailPrivate : public QSharedData
{
public:
    QString address;
    KorviVCardEmail::Type type;
};

KorviVCardEmail::KorviVCardEmail()
    : d(new KorviVCardEmailPrivate)
{ }

KorviVCardEmail::KorviVCardEmail(const KorviVCardEmail &) = default;
KorviVCardEmail::KorviVCardEmail(KorviVCardEmail &&) noexcept = default;
KorviVCardEmail::~KorviVCardEmail() = default;
KorviVCardEmail &KorviVCardEmail::operator=(const KorviVCardEmail &) = default;
KorviVCardEmail &KorviVCardEmail::operator=(KorviVCardEmail &&) noexcept = default;

QString KorviVCardEmail::address() const
{
    return d->address;
}

void KorviVCardEmail::setAddress(const QString &address)
{
    d->address = address;
}

KorviVCardEmail::Type KorviVCardEmail::type() const
{
    return d->type;
}

void KorviVCardEmail::setType(Type type)
{
    d->type = type;
}

void KorviVCardEmail::parse(const QDomElement &element)
{
    // Flags merge while the address is replaced: an entry holding Home (0x1) that reads a WORK
    // child ends as Home|Work (0x3). Parse into a fresh object to get the element's flags alone.
    d->type |= parseVCardFlags(element, emailFlags);
    d->address = vCardChildText(element, u"USERID");
}

void KorviVCardEmail::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(u"EMAIL");
    writeVCardFlags(w, d->type, emailFlags);
    w.writeTextOrEmptyElement(u"USERID", d->address);
    w.writeEndElement();
}

bool operator==(const KorviVCardEmail &a, const KorviVCardEmail &b)
{
    // Compares values through the getters, so two separately built entries can be equal.
    return a.address() == b.address() && a.type() == b.type();
}

bool operator!=(const KorviVCardEmail &a, const KorviVCardEmail &b)
{
    return !(a == b);
}
