// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipingiq.h"

#include "korviiqrecognisers_p.h"
#include "korvixmlwriter_p.h"

// Builds and recognises ping requests: the constructor fixes the IQ type to get, and the payload
// is one empty element. The class adds no fields, so the defaulted copies and moves carry just the
// base IQ.
KorviPingIq::KorviPingIq()
    : KorviIq(KorviIq::Get)
{ }

KorviPingIq::KorviPingIq(const KorviPingIq &) = default;
KorviPingIq::KorviPingIq(KorviPingIq &&) noexcept = default;
KorviPingIq::~KorviPingIq() = default;
KorviPingIq &KorviPingIq::operator=(const KorviPingIq &) = default;
KorviPingIq &KorviPingIq::operator=(KorviPingIq &&) noexcept = default;

bool KorviPingIq::isPingIq(const QDomElement &element)
{
    return Korvi::Private::isPingIq(element);
}

void KorviPingIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter(writer).writeEmptyElement(u"ping", u"urn:xmpp:ping");
}
