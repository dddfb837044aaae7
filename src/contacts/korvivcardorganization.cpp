// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvivcardorganization.h"

#include "korvivcard_p.h"

using namespace Korvi::Private;

// Holds the organization name, unit, role and title of a vCard and converts them from and to XML.
// Although they form one value here, the XML splits them: name and unit sit inside ORG, while
// title and role are direct children of the card. parse() therefore expects the card element, and
// toXml() must run while the card element is open. Copies share this data until one of them is
// written to.
class KorviVCardOrganizationPrivate : public QSharedData
{
public:
    QString organization;
    QString unit;
    QString role;
    QString title;
};

KorviVCardOrganization::KorviVCardOrganization()
    : d(new KorviVCardOrganizationPrivate)
{ }

KorviVCardOrganization::KorviVCardOrganization(const KorviVCardOrganization &) = default;
// Leaves the source without data, so it may only be destroyed or assigned to before further use.
KorviVCardOrganization::KorviVCardOrganization(KorviVCardOrganization &&) noexcept = default;
KorviVCardOrganization::~KorviVCardOrganization() = default;
KorviVCardOrganization &KorviVCardOrganization::operator=(const KorviVCardOrganization &) = default;
KorviVCardOrganization &
KorviVCardOrganization::operator=(KorviVCardOrganization &&) noexcept = default;

QString KorviVCardOrganization::organization() const
{
    return d->organization;
}

void KorviVCardOrganization::setOrganization(const QString &organization)
{
    d->organization = organization;
}

QString KorviVCardOrganization::unit() const
{
    return d->unit;
}

void KorviVCardOrganization::setUnit(const QString &unit)
{
    d->unit = unit;
}

QString KorviVCardOrganization::role() const
{
    return d->role;
}

void KorviVCardOrganization::setRole(const QString &role)
{
    d->role = role;
}

QString KorviVCardOrganization::title() const
{
    return d->title;
}

void KorviVCardOrganization::setTitle(const QString &title)
{
    d->title = title;
}

void KorviVCardOrganization::parse(const QDomElement &cardElement)
{
    d->title = vCardChildText(cardElement, u"TITLE");
    d->role = vCardChildText(cardElement, u"ROLE");
    // The name and unit come from the first ORG only; further ones are ignored.
    const auto org = firstChildElement(cardElement, u"ORG");
    d->organization = vCardChildText(org, u"ORGNAME");
    d->unit = vCardChildText(org, u"ORGUNIT");
}

void KorviVCardOrganization::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    // One filled field is enough for ORG, and then both children are written: with only the unit
    // set, ORGNAME is present but empty.
    w.write(OptionalContent {
                !d->organization.isEmpty() || !d->unit.isEmpty(),
                Element {u"ORG", {}, TextElement {u"ORGNAME", d->organization},
                         TextElement {u"ORGUNIT", d->unit}},
            },
            TextElement {u"TITLE", d->title},
            TextElement {u"ROLE", d->role});
}

bool operator==(const KorviVCardOrganization &a, const KorviVCardOrganization &b)
{
    return a.organization() == b.organization() && a.unit() == b.unit() && a.role() == b.role()
        && a.title() == b.title();
}

bool operator!=(const KorviVCardOrganization &a, const KorviVCardOrganization &b)
{
    return !(a == b);
}
