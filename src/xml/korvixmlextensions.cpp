// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvixmlextensions.h"

#include "korvixmlelement.h"

#include <QDomElement>
#include <QSharedData>

#include <algorithm>

namespace Korvi::Xml {

// Keeps an ordered list of type-erased values behind an implicitly shared pointer, so that copies
// use one vector until a non-const access to `d` detaches. Elements enter through
// tryParseAndAdd(), which asks the Registry for a typed value, and the list goes back to the
// Registry in toXml(). The removing methods search through std::as_const(d), since even a
// non-const read would copy a shared list.
class ExtensionsPrivate : public QSharedData
{
public:
    std::vector<std::any> items;
};

Extensions::Extensions()
    : d(new ExtensionsPrivate)
{ }

// Defaulted here because ExtensionsPrivate is incomplete in the header, where the shared pointer
// could not copy or delete it.
Extensions::Extensions(const Extensions &other) = default;
Extensions::Extensions(Extensions &&other) noexcept = default;
Extensions::~Extensions() = default;
Extensions &Extensions::operator=(const Extensions &other) = default;
Extensions &Extensions::operator=(Extensions &&other) noexcept = default;

const std::vector<std::any> &Extensions::items() const
{
    return d->items;
}

Extensions::const_iterator Extensions::begin() const
{
    return d->items.cbegin();
}

Extensions::const_iterator Extensions::end() const
{
    return d->items.cend();
}

size_t Extensions::size() const
{
    return d->items.size();
}

bool Extensions::isEmpty() const
{
    return d->items.empty();
}

void Extensions::push(std::any value)
{
    d->items.push_back(std::move(value));
}

bool Extensions::removeFirst(std::type_index type)
{
    // Looked up on the shared data first, so that a list without such an entry is not detached.
    const auto &items = std::as_const(d)->items;
    const auto it = std::find_if(items.cbegin(), items.cend(),
                                 [type](const std::any &a) { return a.type() == type; });
    if (it == items.cend()) {
        return false;
    }
    // Carried over as an index: the non-const access below may detach to a new vector, for which
    // `it` would be an iterator of another container.
    const auto index = it - items.cbegin();
    d->items.erase(d->items.begin() + index);
    return true;
}

size_t Extensions::removeAllOf(std::type_index type)
{
    const auto &items = std::as_const(d)->items;
    const auto count = size_t(std::count_if(
        items.cbegin(), items.cend(), [type](const std::any &a) { return a.type() == type; }));
    if (count == 0) {
        return 0;
    }
    std::erase_if(d->items, [type](const std::any &a) { return a.type() == type; });
    return count;
}

void Extensions::clear()
{
    if (!std::as_const(d)->items.empty()) {
        d->items.clear();
    }
}

bool Extensions::tryParseAndAdd(Scope scope, const QDomElement &element)
{
    if (auto value = Registry::tryParse(scope, element)) {
        push(std::move(*value));
    } else {
        // Also reached when a type is registered but its scope does not match or its parse
        // function gives nothing.
        push(Element::fromDom(element));
    }
    return true;
}

void Extensions::toXml(QXmlStreamWriter *writer) const
{
    Registry::serializeAll(*writer, d->items);
}

} // namespace Korvi::Xml
