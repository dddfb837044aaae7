// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvibookmarks2conferenceitem_p.h"

#include "korvidom_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

namespace Korvi::Private {

namespace {

// Converts the payload of a PEP bookmark item to a Bookmarks2Conference and back. Parsing takes
// out the fields it knows and keeps the remaining child elements in generic form; serializing
// writes both, so changing one field does not lose what other clients added.
constexpr QStringView BookmarksNamespace = u"urn:xmpp:bookmarks:1";

} // namespace

void Bookmarks2ConferenceItem::parsePayload(const QDomElement &payloadElement)
{
    // Reset first, because the extra elements are appended below: an item parsed twice would
    // otherwise collect those of both payloads.
    conference = {};
    if (payloadElement.isNull()) {
        return;
    }
    // A missing attribute, or a value such as "yes" that parseBoolean does not know, reads as
    // false.
    conference.autojoin
        = parseBoolean(payloadElement.attribute(QStringLiteral("autojoin"))).value_or(false);
    conference.name = payloadElement.attribute(QStringLiteral("name"));
    conference.nick = firstChildElement(payloadElement, u"nick", BookmarksNamespace).text();
    conference.password = firstChildElement(payloadElement, u"password", BookmarksNamespace).text();
    for (auto child = firstChildElement(payloadElement); !child.isNull();
         child = nextSiblingElement(child)) {
        // Name and namespace must both match, so a "nick" from another namespace is kept as an
        // extra element. A second "nick" in this namespace is neither read nor kept.
        const bool modelled = child.namespaceURI() == BookmarksNamespace
            && (child.tagName() == u"nick" || child.tagName() == u"password");
        if (!modelled) {
            conference.extraElements.append(Korvi::Xml::Element::fromDom(child));
        }
    }
}

void Bookmarks2ConferenceItem::serializePayload(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    // A false autojoin is left out, which parsePayload reads back as false.
    w.write(Element {
        u"conference",
        BookmarksNamespace,
        OptionalContent {conference.autojoin, Attribute {u"autojoin", conference.autojoin}},
        OptionalAttribute {u"name", conference.name},
        OptionalTextElement {u"nick", conference.nick},
        OptionalTextElement {u"password", conference.password},
        conference.extraElements,
    });
}

} // namespace Korvi::Private
