// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QDomElement>
#include <QString>
#include <QStringList>

class KorviElementPrivate;
class QXmlStreamWriter;

// A small, self-contained XML element tree that outlives the DOM of a received stanza: an IQ
// keeps its payload this way, and applications build small elements with it.
//
// A KorviElement is a handle to a node. Copies share the node, without copy-on-write: a change
// made through one handle is seen through every other handle to the same node, as with a DOM
// node. A node lives as long as a handle or its parent holds it.
//
// The namespace of an element is its attribute "xmlns". Text is kept as one string that is
// written before the child elements. Building, writing and freeing work without recursion, so
// deeply nested elements cannot exhaust the stack.
//
// Nodes are shared without locking: a tree reachable from two threads must not be modified while
// another thread reads it.
class KORVICORE_EXPORT KorviElement
{
public:
    // A new null element.
    KorviElement();
    // A tree read from a DOM element, which also keeps the received form of every node (see
    // sourceDomElement()). The DOM element is kept and each node is read from it when it is first
    // looked at, so a payload that nobody reads costs nothing; the DOM must not be changed while
    // a tree read from it is in use.
    KorviElement(const QDomElement &element);
    // A handle to an existing node.
    KorviElement(KorviElementPrivate *node);
    KorviElement(const KorviElement &other);
    ~KorviElement();
    KorviElement &operator=(const KorviElement &other);

    // The received form of the element as the root of a new DOM document; a null element for an
    // element built by hand, or when the received form cannot be read back.
    QDomElement sourceDomElement() const;

    // Attribute names in ascending order.
    QStringList attributeNames() const;
    // The attribute's value, or an empty string when absent.
    QString attribute(const QString &name) const;
    // Inserts or replaces an attribute.
    void setAttribute(const QString &name, const QString &value);

    // Appends the child's node, taking it away from its previous parent. Appending the element
    // itself or one of its ancestors is refused, as it would make the tree a cycle.
    void appendChild(const KorviElement &child);
    // Removes the child's node when this element is its parent; the child becomes a root.
    void removeChild(const KorviElement &child);

    // The first child with this tag name (any child when `name` is empty), or a null element.
    KorviElement firstChildElement(const QString &name = QString()) const;
    // The next sibling with this tag name (the next one when `name` is empty), or a null element,
    // also for an element without parent.
    KorviElement nextSiblingElement(const QString &name = QString()) const;

    // True when the tag name is empty.
    bool isNull() const;

    QString tagName() const;
    void setTagName(const QString &type);

    // The element's text.
    QString value() const;
    void setValue(const QString &text);

    // Writes the element and its children; a null element writes nothing, and neither do its
    // children.
    void toXml(QXmlStreamWriter *writer) const;

private:
    KorviElementPrivate *d;
};
