// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviexternalservicediscoveryiq.h"

#include "korvidom_p.h"
#include "korviiqrecognisers_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

namespace {

// Carries a list of external services in the "services" child of an IQ, for the request as well as
// the answer. A new object is a get request with an empty list; parsing replaces the list with the
// services found in the child element, and writing puts the list back into one. This namespace is
// used for recognising, reading and writing alike, so the three have to change together.
constexpr QStringView ExtDiscoNs = u"urn:xmpp:extdisco:2";

} // namespace

class KorviExternalServiceDiscoveryIqPrivate : public QSharedData
{
public:
    // May hold duplicates: neither the setter nor addExternalService() compares entries.
    QList<KorviExternalService> services;
};

KorviExternalServiceDiscoveryIq::KorviExternalServiceDiscoveryIq()
    : KorviIq(KorviIq::Get)
    , d(new KorviExternalServiceDiscoveryIqPrivate)
{ }

// Defaulted here, with the other copy, move and destroy members, because QSharedDataPointer needs
// the complete private class.
KorviExternalServiceDiscoveryIq::KorviExternalServiceDiscoveryIq(
    const KorviExternalServiceDiscoveryIq &)
    = default;
KorviExternalServiceDiscoveryIq::KorviExternalServiceDiscoveryIq(
    KorviExternalServiceDiscoveryIq &&) noexcept = default;
KorviExternalServiceDiscoveryIq::~KorviExternalServiceDiscoveryIq() = default;
KorviExternalServiceDiscoveryIq &
KorviExternalServiceDiscoveryIq::operator=(const KorviExternalServiceDiscoveryIq &)
    = default;
KorviExternalServiceDiscoveryIq &
KorviExternalServiceDiscoveryIq::operator=(KorviExternalServiceDiscoveryIq &&) noexcept = default;

QList<KorviExternalService> KorviExternalServiceDiscoveryIq::externalServices() const
{
    return d->services;
}

void KorviExternalServiceDiscoveryIq::setExternalServices(
    const QList<KorviExternalService> &services)
{
    d->services = services;
}

void KorviExternalServiceDiscoveryIq::addExternalService(const KorviExternalService &service)
{
    // Detaches first when the data is shared, so a copy made earlier does not gain the service.
    d->services.append(service);
}

bool KorviExternalServiceDiscoveryIq::isExternalServiceDiscoveryIq(const QDomElement &element)
{
    return Korvi::Private::isExternalServiceDiscoveryIq(element);
}

bool KorviExternalServiceDiscoveryIq::checkIqType(const QString &tagName, const QString &xmlns)
{
    return tagName == u"services" && xmlns == ExtDiscoNs;
}

void KorviExternalServiceDiscoveryIq::parseElementFromChild(const QDomElement &element)
{
    // Takes the first child element of the IQ whatever its name; telling whether it is "services"
    // is left to the type checks above. Only the entries inside are selected by name and
    // namespace.
    d->services = Korvi::Private::parseChildElements<KorviExternalService>(
        element.firstChildElement(), u"service", ExtDiscoNs);
}

void KorviExternalServiceDiscoveryIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    // The services name no namespace of their own in toXml(), so they take the one given here,
    // which is the one parsing looks for.
    XmlWriter(writer).write(Element {u"services", ExtDiscoNs, d->services});
}
