// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QString>

#include <optional>

class QDomElement;
class QXmlStreamWriter;

namespace Korvi::Disco {

// Identity categories of service discovery that service lookups ask for.
enum class Category {
    Account,
    Auth,
    Automation,
    Client,
    Collaboration,
    Component,
    Conference,
    Directory,
    Gateway,
    Headline,
    Hierarchy,
    Proxy,
    Pubsub,
    Server,
    Store,
};

// Identity types of service discovery that service lookups ask for.
enum class Type {
    Bot,
    Console,
    Game,
    Handheld,
    Pc,
    Phone,
    Sms,
    Tablet,
    Web,
    Irc,
    Mix,
    Text,
    Collection,
    Leaf,
    Pep,
    Service,
    File,
};

} // namespace Korvi::Disco

// One identity of an entity in a disco#info answer (XEP-0030): what kind of entity it is
// (category and type, e.g. "client"/"pc", "conference"/"text"), with an optional name and the
// language of that name. A plain value; an identity read from XML always has a category and a
// type.
class KORVICORE_EXPORT KorviDiscoIdentity
{
public:
    KorviDiscoIdentity(const QString &category = {}, const QString &type = {},
                       const QString &name = {}, const QString &language = {});

    // The "category" attribute.
    QString category() const { return m_category; }
    void setCategory(const QString &category) { m_category = category; }

    // The "type" attribute.
    QString type() const { return m_type; }
    void setType(const QString &type) { m_type = type; }

    // The "name" attribute; may be empty.
    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }

    // The "xml:lang" attribute; may be empty.
    QString language() const { return m_language; }
    void setLanguage(const QString &language) { m_language = language; }

    // Reads an "identity" element (its name is not checked); nothing when the category or the
    // type is missing or empty.
    static std::optional<KorviDiscoIdentity> fromDom(const QDomElement &element);
    // Writes the "identity" element in the namespace of the enclosing element: "xml:lang" and
    // "name" only when not empty, "category" and "type" always.
    void toXml(QXmlStreamWriter *writer) const;

    friend bool operator==(const KorviDiscoIdentity &, const KorviDiscoIdentity &) = default;

private:
    QString m_category;
    QString m_type;
    QString m_name;
    QString m_language;
};
