// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QFlags>
#include <QStringView>

#include <any>
#include <functional>
#include <optional>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

class QDomElement;
class QXmlStreamWriter;

namespace Korvi::Xml {

// The kinds of stanza in which a registered payload type is recognised.
enum class Scope {
    // Recognised in every kind of stanza.
    Any = 1,
    // Payloads of messages.
    Message = 2,
    // Payloads of presences.
    Presence = 4,
};
Q_DECLARE_FLAGS(Scopes, Scope)

// The process-wide registry of application-defined payload types. For each type it records the
// XML element (tag and namespace) that stands for it, the stanzas in which it is recognised and
// the functions that parse and write it. The message and presence parsers then keep matching
// payloads as values of the type in their extension list, and write them back.
//
// Each type has at most one (tag, namespace) pair and each pair belongs to at most one type:
// registering again replaces the earlier registration. The registry may be used from any thread;
// parse and write functions run without its lock, so they may use the registry themselves.
class KORVICORE_EXPORT Registry
{
public:
    using ParseFunction = std::function<std::optional<std::any>(const QDomElement &)>;
    using SerializeFunction = std::function<void(const std::any &, QXmlStreamWriter &)>;

    // Registers `T` for the element `tag` in `xmlns`. `parse` gives nothing for an element it
    // cannot use, which is then kept as a generic element.
    //
    //     Korvi::Xml::Registry::registerType<MyPayload>(
    //         Korvi::Xml::Scope::Message, u"payload", u"urn:example:payload",
    //         [](const QDomElement &el) { return MyPayload::fromDom(el); },
    //         [](const MyPayload &value, QXmlStreamWriter &w) { value.toXml(w); });
    template<typename T>
    static void registerType(Scopes scopes, QStringView tag, QStringView xmlns,
                             std::function<std::optional<T>(const QDomElement &)> parse,
                             std::function<void(const T &, QXmlStreamWriter &)> serialize)
    {
        registerInternal(
            std::type_index(typeid(T)), scopes, tag, xmlns,
            [parse = std::move(parse)](const QDomElement &element) -> std::optional<std::any> {
                if (auto value = parse(element)) {
                    return std::any(std::move(*value));
                }
                return std::nullopt;
            },
            [serialize = std::move(serialize)](const std::any &value, QXmlStreamWriter &writer) {
                if (const T *typed = std::any_cast<T>(&value)) {
                    serialize(*typed, writer);
                }
            });
    }

    // Removes the registration of `T`, if any. Values of `T` held in stanzas are no longer
    // written, and matching elements are kept as generic elements.
    template<typename T> static void unregisterType() { unregisterInternal(typeid(T)); }

    // Adds or replaces the registration of `type`. Replacing the pair of another type warns and
    // removes that type's registration.
    static void registerInternal(std::type_index type, Scopes scopes, QStringView tag,
                                 QStringView xmlns, ParseFunction parse,
                                 SerializeFunction serialize);
    // Removes the registration of `type`, if any.
    static void unregisterInternal(std::type_index type);

    // The value parsed by the type registered for the element's tag and namespace when that
    // registration applies in `scope`; nothing otherwise.
    static std::optional<std::any> tryParse(Scope scope, const QDomElement &element);
    // Writes every entry in order: generic elements themselves, other values through the write
    // function of their type. Values of unregistered types are skipped with a warning.
    static void serializeAll(QXmlStreamWriter &writer, const std::vector<std::any> &items);
};

} // namespace Korvi::Xml

Q_DECLARE_OPERATORS_FOR_FLAGS(Korvi::Xml::Scopes)
