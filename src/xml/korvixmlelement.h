// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QString>
#include <QStringView>

#include <optional>
#include <utility>
#include <vector>

class QDomElement;

namespace Korvi::Private {
class XmlWriter;
}

namespace Korvi::Xml {

// One attribute of a generic element.
struct KORVICORE_EXPORT Attribute
{
    QString name;
    QString value;
};

// A plain, deeply copied copy of an XML element that nobody modelled: stanzas keep such payloads
// in their extension list and write them back unchanged. The relative order of text and child
// elements is not kept: all text is written before the children.
//
// Building, copying, writing and destroying work without recursion, so deeply nested elements
// cannot exhaust the stack.
class KORVICORE_EXPORT Element
{
public:
    Element(QString tag, QString xmlns);
    Element(const Element &other);
    Element(Element &&other) noexcept;
    ~Element();
    Element &operator=(const Element &other);
    Element &operator=(Element &&other) noexcept;

    // Local name.
    const QString &tag() const { return m_tag; }
    void setTag(QString tag) { m_tag = std::move(tag); }
    // Namespace URI.
    const QString &xmlns() const { return m_xmlns; }
    void setXmlns(QString xmlns) { m_xmlns = std::move(xmlns); }
    // All character data of the element, concatenated.
    const QString &text() const { return m_text; }
    void setText(QString text) { m_text = std::move(text); }
    // Attributes in document order.
    const std::vector<Attribute> &attributes() const { return m_attributes; }
    void setAttributes(std::vector<Attribute> attributes) { m_attributes = std::move(attributes); }
    // Child elements in document order.
    const std::vector<Element> &children() const { return m_children; }
    void setChildren(std::vector<Element> children) { m_children = std::move(children); }

    // The value of the first attribute with exactly this name, or nothing.
    std::optional<QString> attribute(QStringView name) const;
    // Replaces the value of the first attribute with this name, or appends a new attribute.
    void setAttribute(const QString &name, const QString &value);
    // Removes every attribute with this name.
    void removeAttribute(QStringView name);
    // Appends a child element.
    void addChild(Element child);

    // A copy of a DOM element: tag, namespace, attributes, text (including CDATA sections) and
    // child elements; comments and processing instructions are dropped. A null DOM element gives
    // an element with all fields empty.
    static Element fromDom(const QDomElement &element);
    // Writes the element; it declares its default namespace, nested elements only where theirs
    // differs from their parent's.
    // An element without tag name writes nothing, and neither do its children.
    void toXml(Korvi::Private::XmlWriter &writer) const;

private:
    void copyFieldsFrom(const Element &other);

    QString m_tag;
    QString m_xmlns;
    QString m_text;
    std::vector<Attribute> m_attributes;
    std::vector<Element> m_children;
};

} // namespace Korvi::Xml
