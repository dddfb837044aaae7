// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviomemoiq.h"

#include "korvidom_p.h"

#include <QDomElement>

// Holds the OMEMO element of an IQ in implicitly shared data and leaves its parsing and writing to
// the element itself. Copies share one instance until a setter or the parser writes through the
// non-const d pointer, which detaches first.
class KorviOmemoIqPrivate : public QSharedData
{
public:
    KorviOmemoElement omemoElement;
};

KorviOmemoIq::KorviOmemoIq()
    : d(new KorviOmemoIqPrivate)
{ }
KorviOmemoIq::KorviOmemoIq(const KorviOmemoIq &) = default;
// Moving takes over the pointer and leaves the source's d null, so the source must be assigned to
// before its element is used again.
KorviOmemoIq::KorviOmemoIq(KorviOmemoIq &&) noexcept = default;
KorviOmemoIq::~KorviOmemoIq() = default;
KorviOmemoIq &KorviOmemoIq::operator=(const KorviOmemoIq &) = default;
KorviOmemoIq &KorviOmemoIq::operator=(KorviOmemoIq &&) noexcept = default;

KorviOmemoElement KorviOmemoIq::omemoElement() const
{
    return d->omemoElement;
}

void KorviOmemoIq::setOmemoElement(const KorviOmemoElement &omemoElement)
{
    d->omemoElement = omemoElement;
}

bool KorviOmemoIq::isOmemoIq(const QDomElement &element)
{
    const auto child = Korvi::Private::firstChildElement(element);
    return !child.isNull() && KorviOmemoElement::isOmemoElement(child);
}

void KorviOmemoIq::parseElementFromChild(const QDomElement &element)
{
    // The child is not checked here; isOmemoIq() is the test for that.
    d->omemoElement.parse(Korvi::Private::firstChildElement(element));
}

void KorviOmemoIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    d->omemoElement.toXml(writer);
}
