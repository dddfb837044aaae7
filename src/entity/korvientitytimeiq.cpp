// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvientitytimeiq.h"

#include "korvidom_p.h"
#include "korviiqrecognisers_p.h"
#include "korviutils.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

// Holds a moment in UTC with an offset and converts the pair to and from the "time" child of an
// IQ. The validity of the moment decides what is written: without a valid one the element stays
// empty, which is the form of a request. Parsing runs the same way for requests and answers, and
// an empty element gives back the defaults of a new object.
class KorviEntityTimeIqPrivate : public QSharedData
{
public:
    int tzo = 0;
    // A default-constructed QDateTime is invalid, so a new object writes a request.
    QDateTime utc;
};

KorviEntityTimeIq::KorviEntityTimeIq()
    : KorviIq(KorviIq::Get)
    , d(new KorviEntityTimeIqPrivate)
{ }

KorviEntityTimeIq::KorviEntityTimeIq(const KorviEntityTimeIq &) = default;
KorviEntityTimeIq::KorviEntityTimeIq(KorviEntityTimeIq &&) noexcept = default;
KorviEntityTimeIq::~KorviEntityTimeIq() = default;
KorviEntityTimeIq &KorviEntityTimeIq::operator=(const KorviEntityTimeIq &) = default;
KorviEntityTimeIq &KorviEntityTimeIq::operator=(KorviEntityTimeIq &&) noexcept = default;

int KorviEntityTimeIq::tzo() const
{
    return d->tzo;
}

void KorviEntityTimeIq::setTzo(int tzo)
{
    d->tzo = tzo;
}

QDateTime KorviEntityTimeIq::utc() const
{
    return d->utc;
}

void KorviEntityTimeIq::setUtc(const QDateTime &utc)
{
    d->utc = utc;
}

bool KorviEntityTimeIq::isEntityTimeIq(const QDomElement &element)
{
    return Korvi::Private::isEntityTimeIq(element);
}

bool KorviEntityTimeIq::checkIqType(const QString &tagName, const QString &xmlns)
{
    return Korvi::Private::isEntityTimeIqType(tagName, xmlns);
}

void KorviEntityTimeIq::parseElementFromChild(const QDomElement &element)
{
    using Korvi::Private::firstChildElement;
    const auto time = firstChildElement(element, u"time");
    // Both members are assigned whatever the element holds, so nothing of an earlier parse
    // remains.
    d->tzo = KorviUtils::timezoneOffsetFromString(firstChildElement(time, u"tzo").text());
    d->utc = KorviUtils::datetimeFromString(firstChildElement(time, u"utc").text());
}

void KorviEntityTimeIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    XmlWriter w(writer);
    w.writeStartElement(u"time", u"urn:xmpp:time");
    // The offset depends on the time too: setTzo(3600) without setUtc() still writes an empty
    // "time" element.
    if (d->utc.isValid()) {
        w.writeTextOrEmptyElement(u"tzo", KorviUtils::timezoneOffsetToString(d->tzo));
        w.writeTextOrEmptyElement(u"utc", formatXmlDateTime(d->utc));
    }
    w.writeEndElement();
}
