// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvihttoken_p.h"

#include "korviutils.h"
#include "korvixmlwriter_p.h"

#include <QXmlStreamReader>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

// Stores a FAST token as one element with three attributes and reads it back. The mechanism is
// written under the name that SaslHtMechanism::toString gives and fromString must recognise, so
// renaming a mechanism makes tokens stored earlier unreadable.
std::optional<HtToken> HtToken::fromXml(QXmlStreamReader &reader)
{
    if (!reader.isStartElement() || reader.name() != u"ht-token"
        || reader.namespaceUri() != u"org.korvi.credentials") {
        return std::nullopt;
    }

    const auto attributes = reader.attributes();
    const auto mechanism = SaslHtMechanism::fromString(attributes.value(u"mechanism"_s));
    if (!mechanism) {
        return std::nullopt;
    }
    // Only the mechanism name is checked here: a missing secret gives an empty string.
    return HtToken {
        *mechanism,
        attributes.value(u"secret"_s).toString(),
        KorviUtils::datetimeFromString(attributes.value(u"expiry"_s)),
    };
}

void HtToken::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"ht-token");
    writer.writeAttribute(u"mechanism", mechanism.toString());
    writer.writeAttribute(u"secret", secret);
    writeDateTimeAttribute(writer, u"expiry", expiry);
    writer.writeEndElement();
}

} // namespace Korvi::Private
