// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvixmltag.h"

#include <QList>
#include <QString>

#include <optional>

class QDomElement;
class QXmlStreamWriter;

// One item of a disco#items answer (XEP-0030): an entity or a node of one, with an optional
// display name. A plain value; an item read from XML always has a JID.
class KORVICORE_EXPORT KorviDiscoItem
{
public:
    KorviDiscoItem(const QString &jid = {}, const QString &name = {}, const QString &node = {});

    // The "jid" attribute.
    QString jid() const { return m_jid; }
    void setJid(const QString &jid) { m_jid = jid; }

    // The "name" attribute; may be empty.
    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }

    // The "node" attribute; may be empty.
    QString node() const { return m_node; }
    void setNode(const QString &node) { m_node = node; }

    // Reads an "item" element (its name is not checked); nothing when the JID is missing or
    // empty.
    static std::optional<KorviDiscoItem> fromDom(const QDomElement &element);
    // Writes the "item" element in the namespace of the enclosing element: "jid" always (also
    // when empty), "name" and "node" only when not empty.
    void toXml(QXmlStreamWriter *writer) const;

    friend bool operator==(const KorviDiscoItem &, const KorviDiscoItem &) = default;

private:
    QString m_jid;
    QString m_name;
    QString m_node;
};

// The answer to a disco#items query: the items of an entity or of one of its nodes. A plain
// value.
class KORVICORE_EXPORT KorviDiscoItems
{
public:
    static constexpr KorviXmlTag XmlTag {u"query", u"http://jabber.org/protocol/disco#items"};

    KorviDiscoItems(const QList<KorviDiscoItem> &items = {}, const QString &node = {});

    // The items in document order.
    QList<KorviDiscoItem> items() const { return m_items; }
    void setItems(const QList<KorviDiscoItem> &items) { m_items = items; }

    // The node that was queried; empty for the entity itself.
    QString node() const { return m_node; }
    void setNode(const QString &node) { m_node = node; }

    // Reads a query element (its name and namespace are not checked): the "node" attribute and
    // every "item" child in the disco#items namespace that has a JID. Always gives a value.
    static std::optional<KorviDiscoItems> fromDom(const QDomElement &element);
    // Writes the "query" element in the disco#items namespace.
    void toXml(QXmlStreamWriter *writer) const;

    friend bool operator==(const KorviDiscoItems &, const KorviDiscoItems &) = default;

private:
    QList<KorviDiscoItem> m_items;
    QString m_node;
};
