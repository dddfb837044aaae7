// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvibitsofbinaryiq.h"

#include "korvidom_p.h"
#include "korviiqrecognisers_p.h"

#include <QDomElement>

// Joins the IQ stanza with the bits-of-binary object it carries, both as base classes. A new
// object is a Get request; code that answers one has to change the IQ type itself. The payload
// hooks find the "data" child and leave its content to the inherited data class.
KorviBitsOfBinaryIq::KorviBitsOfBinaryIq()
    : KorviIq(KorviIq::Get)
{ }

KorviBitsOfBinaryIq::KorviBitsOfBinaryIq(const KorviBitsOfBinaryIq &) = default;
KorviBitsOfBinaryIq::KorviBitsOfBinaryIq(KorviBitsOfBinaryIq &&) noexcept = default;
KorviBitsOfBinaryIq::~KorviBitsOfBinaryIq() = default;
KorviBitsOfBinaryIq &KorviBitsOfBinaryIq::operator=(const KorviBitsOfBinaryIq &) = default;
KorviBitsOfBinaryIq &KorviBitsOfBinaryIq::operator=(KorviBitsOfBinaryIq &&) noexcept = default;

bool KorviBitsOfBinaryIq::isBitsOfBinaryIq(const QDomElement &element)
{
    return Korvi::Private::isBitsOfBinaryIq(element);
}

void KorviBitsOfBinaryIq::parseElementFromChild(const QDomElement &element)
{
    const auto data = Korvi::Private::firstChildElement(element, KorviBitsOfBinaryData::XmlTag.tag,
                                                        KorviBitsOfBinaryData::XmlTag.xmlns);
    // Without a "data" child the inherited fields keep the values they had.
    if (!data.isNull()) {
        // The qualified name is needed: an unqualified call would pick this override again and
        // recurse.
        KorviBitsOfBinaryData::parseElementFromChild(data);
    }
}

void KorviBitsOfBinaryIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    KorviBitsOfBinaryData::toXmlElementFromChild(writer);
}
