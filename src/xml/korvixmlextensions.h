// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvixmlregistry.h"

#include <QSharedDataPointer>

#include <any>
#include <typeindex>
#include <vector>

class QDomElement;
class QXmlStreamWriter;

namespace Korvi::Xml {

class ExtensionsPrivate;

// The payloads of a stanza that the library does not model itself, in document order. Each entry
// holds a value of a type registered with Korvi::Xml::Registry or, for an element nobody
// registered, a Korvi::Xml::Element copy that is written back unchanged.
//
// Implicitly shared: copies share the list until one of them is modified.
class KORVICORE_EXPORT Extensions
{
public:
    using const_iterator = std::vector<std::any>::const_iterator;

    Extensions();
    Extensions(const Extensions &other);
    Extensions(Extensions &&other) noexcept;
    ~Extensions();
    Extensions &operator=(const Extensions &other);
    Extensions &operator=(Extensions &&other) noexcept;

    const std::vector<std::any> &items() const;
    const_iterator begin() const;
    const_iterator end() const;
    size_t size() const;
    bool isEmpty() const;

    // Appends an entry.
    void push(std::any value);
    // Removes the first entry holding a value of `type`; returns whether there was one.
    bool removeFirst(std::type_index type);
    // Removes every entry holding a value of `type`; returns how many were removed.
    size_t removeAllOf(std::type_index type);
    void clear();

    // Appends the element as a value of the type registered for it in `scope`, or else as a
    // Korvi::Xml::Element. Always returns true: every element is kept one way or the other.
    bool tryParseAndAdd(Scope scope, const QDomElement &element);
    // Writes every entry in list order.
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<ExtensionsPrivate> d;
};

} // namespace Korvi::Xml
