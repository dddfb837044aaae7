// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The payloads of blocking requests and pushes (XEP-0191), for the typed IQ helpers.

#include "korvidom_p.h"
#include "korvixmltag.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QList>
#include <QString>

#include <optional>

namespace Korvi::Private {

inline constexpr QStringView ns_blocking = u"urn:xmpp:blocking";

enum class BlockingAction {
    Fetch,
    Block,
    Unblock,
};

constexpr const char16_t *blockingTag(BlockingAction action)
{
    switch (action) {
    case BlockingAction::Fetch:
        return u"blocklist";
    case BlockingAction::Block:
        return u"block";
    case BlockingAction::Unblock:
        break;
    }
    return u"unblock";
}

// "blocklist", "block" or "unblock" with one "item" per address.
template<BlockingAction Action> struct Blocking
{
    static constexpr KorviXmlTag XmlTag {blockingTag(Action), ns_blocking};

    // The addresses in document order; an item without "jid" gives an empty one.
    QList<QString> items;

    static std::optional<Blocking> fromDom(const QDomElement &element)
    {
        if (!(XmlTag == elementXmlTag(element))) {
            return std::nullopt;
        }
        return Blocking {parseSingleAttributeElements(element, u"item", ns_blocking,
                                                      QStringLiteral("jid"))};
    }

    void toXml(XmlWriter &w) const
    {
        if (!w.writeStartElement(XmlTag.tag, XmlTag.xmlns)) {
            return;
        }
        for (const auto &jid : items) {
            w.writeSingleAttributeElement(u"item", u"jid", jid);
        }
        w.writeEndElement();
    }
};

} // namespace Korvi::Private
