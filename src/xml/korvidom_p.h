// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Reading XML: walking a DOM element's children by tag name and namespace, and identifying
// elements by their (tag name, namespace) pair.
//
// Repeated children are iterated as
//     for (auto child = firstChildElement(el, u"item", ns); !child.isNull();
//          child = nextSiblingElement(child, u"item", ns)) { ... }

#include "korviglobal.h"

#include <QDomElement>
#include <QList>
#include <QString>
#include <QStringView>

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

namespace Korvi::Private {

// The first child element of `parent` whose namespace URI equals `xmlns` and whose tag name
// equals `tagName` (exact, case-sensitive); an empty filter matches any. A null element when none.
KORVICORE_EXPORT QDomElement firstChildElement(const QDomElement &parent, QStringView tagName = {},
                                               QStringView xmlns = {});

// The next sibling element after `element` matching as in firstChildElement; null when none.
KORVICORE_EXPORT QDomElement nextSiblingElement(const QDomElement &element,
                                                QStringView tagName = {}, QStringView xmlns = {});

// (tag name, namespace URI) of an element; compare it with a class's XmlTag.
KORVICORE_EXPORT std::pair<QString, QString> elementXmlTag(const QDomElement &element);

// For an element named "iq": the (tag name, namespace URI) of its first child element, empty
// strings when it has none. For any other element a pair of empty strings.
KORVICORE_EXPORT std::pair<QString, QString> iqPayloadXmlTag(const QDomElement &element);

// The element's "xml:lang" attribute, empty when it has none. The stream reader keeps it under its
// qualified name, a namespace-aware DOM in the XML namespace; both are found.
KORVICORE_EXPORT QString xmlLangAttribute(const QDomElement &element);

// The value of `attribute` of every child element with that tag name and namespace, in document
// order; a missing attribute gives an empty string.
KORVICORE_EXPORT QList<QString> parseSingleAttributeElements(const QDomElement &parent,
                                                             QStringView tagName, QStringView xmlns,
                                                             const QString &attribute);

// Every child element with that tag name and namespace read by T's static fromDom() (keeping the
// values it gives) or else by a fresh T's parse(), in document order. Where parse() returns a
// bool, only the children it accepts are kept.
template<typename T>
QList<T> parseChildElements(const QDomElement &parent, QStringView tagName, QStringView xmlns)
{
    constexpr bool readsFromDom = requires
    {
        {
            T::fromDom(std::declval<const QDomElement &>())
            } -> std::same_as<std::optional<T>>;
    };
    QList<T> values;
    for (auto child = firstChildElement(parent, tagName, xmlns); !child.isNull();
         child = nextSiblingElement(child, tagName, xmlns)) {
        if constexpr (readsFromDom) {
            if (auto value = T::fromDom(child)) {
                values.append(std::move(*value));
            }
        } else {
            T value;
            if constexpr (std::is_void_v<decltype(value.parse(child))>) {
                value.parse(child);
            } else if (!value.parse(child)) {
                continue;
            }
            values.append(std::move(value));
        }
    }
    return values;
}

// The same for the children named by T's XmlTag.
template<typename T> QList<T> parseChildElements(const QDomElement &parent)
{
    return parseChildElements<T>(parent, T::XmlTag.tag, T::XmlTag.xmlns);
}

} // namespace Korvi::Private
