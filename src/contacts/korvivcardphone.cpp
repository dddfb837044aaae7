// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvivcardphone.h"

#include "korvivcard_p.h"

using namespace Korvi::Private;

namespace {

// Keeps a telephone number as text with a set of kind flags in implicitly shared data, and
// converts both from and to a TEL element. Reading and writing go through this one table, so a
// flag keeps the same word in both directions. The setters and parse() detach the shared data
// before they change it, so copies made earlier keep their values. A new flag needs a row here and
// a larger array size.
constexpr std::array<VCardFlagElement<KorviVCardPhone::TypeFlag>, 13> phoneFlags {{
    {KorviVCardPhone::Home, u"HOME"},
    {KorviVCardPhone::Work, u"WORK"},
    {KorviVCardPhone::Voice, u"VOICE"},
    {KorviVCardPhone::Fax, u"FAX"},
    {KorviVCardPhone::Pager, u"PAGER"},
    {KorviVCardPhone::Msg, u"MSG"},
    {KorviVCardPhone::Cell, u"CELL"},
    {KorviVCardPhone::Video, u"VIDEO"},
    {KorviVCardPhone::Bbs, u"BBS"},
    {KorviVCardPhone::Modem, u"MODEM"},
    {KorviVCardPhone::Isdn, u"ISDN"},
    {KorviVCardPhone::Pcs, u"PCS"},
    {KorviVCardPhone::Pref, u"PREF"},
}};

} // namespace

class KorviVCardPhonePrivate : public QSharedData
{
public:
    QString number;
    // QFlags starts out empty without an initialiser; parse() relies on this when it ORs into a
    // new object.
    KorviVCardPhone::Type type;
};

KorviVCardPhone::KorviVCardPhone()
    : d(new KorviVCardPhonePrivate)
{ }

// The copy, move and destroy members are defaulted here because QSharedDataPointer needs the
// complete private class, which the header only declares.
KorviVCardPhone::KorviVCardPhone(const KorviVCardPhone &) = default;
KorviVCardPhone::KorviVCardPhone(KorviVCardPhone &&) noexcept = default;
KorviVCardPhone::~KorviVCardPhone() = default;
KorviVCardPhone &KorviVCardPhone::operator=(const KorviVCardPhone &) = default;
KorviVCardPhone &KorviVCardPhone::operator=(KorviVCardPhone &&) noexcept = default;

QString KorviVCardPhone::number() const
{
    return d->number;
}

void KorviVCardPhone::setNumber(const QString &number)
{
    d->number = number;
}

KorviVCardPhone::Type KorviVCardPhone::type() const
{
    return d->type;
}

void KorviVCardPhone::setType(Type type)
{
    d->type = type;
}

void KorviVCardPhone::parse(const QDomElement &element)
{
    // On a reused object the flags add up while the number is replaced: Home (0x1) followed by an
    // element with WORK gives 0x3.
    d->type |= parseVCardFlags(element, phoneFlags);
    d->number = vCardChildText(element, u"NUMBER");
}

void KorviVCardPhone::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(u"TEL");
    writeVCardFlags(w, d->type, phoneFlags);
    w.writeTextOrEmptyElement(u"NUMBER", d->number);
    w.writeEndElement();
}

bool operator==(const KorviVCardPhone &a, const KorviVCardPhone &b)
{
    // Compares the values and not the shared pointers, so separately built objects can be equal.
    // The number is compared as plain text: "+49 1" and "+491" differ.
    return a.number() == b.number() && a.type() == b.type();
}

bool operator!=(const KorviVCardPhone &a, const KorviVCardPhone &b)
{
    return !(a == b);
}
