// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The ping payload (XEP-0199) for the typed IQ helpers: an empty "ping" in "urn:xmpp:ping".

#include "korvidom_p.h"
#include "korvixmltag.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

#include <optional>

namespace Korvi::Private {

struct Ping
{
    static constexpr KorviXmlTag XmlTag {u"ping", u"urn:xmpp:ping"};

    // Nothing unless the element is "ping" in "urn:xmpp:ping"; its content is not looked at.
    static std::optional<Ping> fromDom(const QDomElement &element)
    {
        if (!(XmlTag == elementXmlTag(element))) {
            return std::nullopt;
        }
        return Ping {};
    }

    void toXml(XmlWriter &w) const { w.writeEmptyElement(XmlTag.tag, XmlTag.xmlns); }
};

} // namespace Korvi::Private
