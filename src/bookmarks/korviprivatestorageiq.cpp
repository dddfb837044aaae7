// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviprivatestorageiq.h"

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Korvi::Private;

namespace {
// Carries the bookmark set in a private XML storage IQ: parsing hands the element inside "query"
// to the set, and writing wraps the set's own XML in "query" again.
constexpr QStringView ns_private = u"jabber:iq:private";
}

KorviPrivateStorageIq::KorviPrivateStorageIq() = default;
KorviPrivateStorageIq::~KorviPrivateStorageIq() = default;

bool KorviPrivateStorageIq::isPrivateStorageIq(const QDomElement &element)
{
    const auto [tag, xmlns] = iqPayloadXmlTag(element);
    return tag == u"query" && xmlns == ns_private;
}

void KorviPrivateStorageIq::parseElementFromChild(const QDomElement &element)
{
    m_bookmarks.parse(firstChildElement(firstChildElement(element, u"query")));
}

void KorviPrivateStorageIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    // Without the start tag, the content and end tag below would land in the surrounding element.
    if (!w.writeStartElement(u"query", ns_private)) {
        return;
    }
    m_bookmarks.toXml(writer);
    w.writeEndElement();
}
