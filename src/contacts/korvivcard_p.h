// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Shared by the vCard records: the empty flag elements ("HOME", "WORK", ...) that mark the kind
// of an address, e-mail address or telephone number.

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QFlags>
#include <QStringView>

#include <array>

namespace Korvi::Private {

template<typename Flag> struct VCardFlagElement
{
    Flag flag;
    QStringView tag;
};

// Adds every flag whose element is a child of `element` (any namespace, content ignored).
template<typename Flag, std::size_t N>
QFlags<Flag> parseVCardFlags(const QDomElement &element,
                             const std::array<VCardFlagElement<Flag>, N> &table)
{
    QFlags<Flag> flags;
    for (const auto &row : table) {
        if (!firstChildElement(element, row.tag).isNull()) {
            flags |= row.flag;
        }
    }
    return flags;
}

// Writes an empty element for every set flag, in table order.
template<typename Flag, std::size_t N>
void writeVCardFlags(XmlWriter w, QFlags<Flag> flags,
                     const std::array<VCardFlagElement<Flag>, N> &table)
{
    for (const auto &row : table) {
        if (flags.testFlag(row.flag)) {
            w.writer()->writeEmptyElement(xmlWriterString(row.tag));
        }
    }
}

// The text of the first child element named `tag` (any namespace); empty when there is none.
inline QString vCardChildText(const QDomElement &element, QStringView tag)
{
    return firstChildElement(element, tag).text();
}

} // namespace Korvi::Private
