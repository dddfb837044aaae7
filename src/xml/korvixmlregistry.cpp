// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvixmlregistry.h"

#include "korvidom_p.h"
#include "korvixmlelement.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QHash>
#include <QLoggingCategory>
#include <QReadWriteLock>
#include <QString>

#include <unordered_map>

namespace Korvi::Xml {

namespace {

// Maps XML elements to application types and back through one process-wide state guarded by a
// read-write lock. Registration and removal change its three maps together under the write lock.
// Parsing looks up a tag pair and serializing looks up a value's type; both copy the function
// under the read lock and call it after release.
Q_LOGGING_CATEGORY(KORVI_XML_REGISTRY, "korvi.xml.registry")

using TagPair = std::pair<QString, QString>;

struct TagEntry
{
    Scopes scopes;
    Registry::ParseFunction parse;
    std::type_index type;
};

// `tags` and `types` mirror each other: each pair in `types` is a key in `tags` whose entry names
// that type. A change to one map has to be matched in the other while `lock` is held for writing.
struct RegistryState
{
    QReadWriteLock lock;
    QHash<TagPair, TagEntry> tags;
    std::unordered_map<std::type_index, Registry::SerializeFunction> serializers;
    std::unordered_map<std::type_index, TagPair> types;
};

RegistryState &state()
{
    // Created on first use, thread-safely, and kept for the life of the process.
    static RegistryState *const instance = new RegistryState;
    return *instance;
}

} // namespace

void Registry::registerInternal(std::type_index type, Scopes scopes, QStringView tag,
                                QStringView xmlns, ParseFunction parse, SerializeFunction serialize)
{
    TagPair pair {tag.toString(), xmlns.toString()};
    auto &s = state();
    QWriteLocker locker(&s.lock);

    // Another type owns the pair, so its entries keyed by type go here; its entry in `tags` is
    // overwritten by the insert below.
    if (const auto existing = s.tags.constFind(pair);
        existing != s.tags.cend() && existing->type != type) {
        qCWarning(KORVI_XML_REGISTRY)
            << "Replacing existing registration for" << pair.first << "in" << pair.second;
        s.serializers.erase(existing->type);
        s.types.erase(existing->type);
    }
    // Frees the type's earlier pair. If a type moves from "a" to "b", elements "a" would otherwise
    // still be parsed as that type.
    if (const auto previous = s.types.find(type); previous != s.types.end()) {
        s.tags.remove(previous->second);
    }

    s.tags.insert(pair, TagEntry {scopes, std::move(parse), type});
    s.serializers.insert_or_assign(type, std::move(serialize));
    s.types.insert_or_assign(type, std::move(pair));
}

void Registry::unregisterInternal(std::type_index type)
{
    auto &s = state();
    QWriteLocker locker(&s.lock);
    if (const auto it = s.types.find(type); it != s.types.end()) {
        s.tags.remove(it->second);
        s.types.erase(it);
    }
    s.serializers.erase(type);
}

std::optional<std::any> Registry::tryParse(Scope scope, const QDomElement &element)
{
    const TagPair pair = Korvi::Private::elementXmlTag(element);
    ParseFunction parse;
    {
        auto &s = state();
        QReadLocker locker(&s.lock);
        const auto it = s.tags.constFind(pair);
        if (it == s.tags.cend()) {
            return std::nullopt;
        }
        // Any is added to the requested scope: Message gives 2 | 1 = 3, which meets entries
        // registered for Message (2) or Any (1) but not one for Presence alone (4).
        if (!((Scopes(scope) | Scope::Any) & it->scopes)) {
            return std::nullopt;
        }
        // A copy, because another thread may replace or remove the entry once the lock is
        // released.
        parse = it->parse;
    }
    // Runs without the lock: the parse function may use the registry itself.
    return parse(element);
}

void Registry::serializeAll(QXmlStreamWriter &writer, const std::vector<std::any> &items)
{
    for (const auto &item : items) {
        // Generic elements write themselves and need no registration.
        if (const auto *element = std::any_cast<Element>(&item)) {
            Korvi::Private::XmlWriter w(&writer);
            element->toXml(w);
            continue;
        }

        SerializeFunction serialize;
        {
            auto &s = state();
            QReadLocker locker(&s.lock);
            if (const auto it = s.serializers.find(std::type_index(item.type()));
                it != s.serializers.end()) {
                serialize = it->second;
            }
        }
        if (!serialize) {
            qCWarning(KORVI_XML_REGISTRY)
                << "Cannot serialize extension of unregistered type" << item.type().name();
            continue;
        }
        serialize(item, writer);
    }
}

} // namespace Korvi::Xml
