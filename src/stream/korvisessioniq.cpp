// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisessioniq.h"

#include "korviiqrecognisers_p.h"
#include "korvixmlwriter_p.h"

// Builds and recognises session requests. The class adds no fields, so the defaulted copies and
// moves carry just the base IQ. The payload writer does not look at the type, so it writes the
// same empty element for a set as for a result.
KorviSessionIq::KorviSessionIq(KorviIq::Type type)
    : KorviIq(type)
{ }

KorviSessionIq::KorviSessionIq(const KorviSessionIq &) = default;
KorviSessionIq::KorviSessionIq(KorviSessionIq &&) noexcept = default;
KorviSessionIq::~KorviSessionIq() = default;
KorviSessionIq &KorviSessionIq::operator=(const KorviSessionIq &) = default;
KorviSessionIq &KorviSessionIq::operator=(KorviSessionIq &&) noexcept = default;

bool KorviSessionIq::isSessionIq(const QDomElement &element)
{
    return Korvi::Private::isSessionIq(element);
}

void KorviSessionIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter(writer).writeEmptyElement(u"session",
                                                        u"urn:ietf:params:xml:ns:xmpp-session");
}
