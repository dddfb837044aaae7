// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvielement.h"

#include "korvixmlwriter_p.h"

#include <QAtomicInt>
#include <QDomDocument>
#include <QList>
#include <QMap>
#include <QXmlStreamWriter>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

using namespace Qt::Literals::StringLiterals;

class KorviElementPrivate
{
public:
    QAtomicInt ref = 1;
    KorviElementPrivate *parent = nullptr;
    QMap<QString, QString> attributes;
    QList<KorviElementPrivate *> children;
    QString name;
    QString value;

    // The received form of an element read from a DOM element. It is kept, and read into the
    // attributes, the text and the children only when one of them is first asked for, so that a
    // payload nobody looks at costs nothing beyond holding the DOM. Its namespace context is
    // taken when the node is made, since the DOM parent may be gone by the time it is read.
    QDomElement received;
    QString parentNamespace;
    // The default namespace in effect for the element in its received form written on its own.
    QString inheritedDefault;

    // Where this node was last seen in its parent's children list; keeps walking the siblings
    // linear. Only a hint: it is checked before use.
    mutable std::atomic<qsizetype> indexHint = 0;

    qsizetype indexInParent() const;
    // Reads the received form into the node, once; safe from several threads at a time, as
    // reading a tree is.
    void expand();

private:
    std::once_flag m_expanded;
};

namespace {

// Drops one reference; the holder that drops the last one frees the node and, without
// recursion, every descendant that nobody else holds. A child that is still held survives as a
// root.
void release(KorviElementPrivate *node)
{
    if (!node || node->ref.deref()) {
        return;
    }
    std::vector<KorviElementPrivate *> toFree {node};
    while (!toFree.empty()) {
        KorviElementPrivate *current = toFree.back();
        toFree.pop_back();
        for (KorviElementPrivate *child : std::as_const(current->children)) {
            child->parent = nullptr;
            if (!child->ref.deref()) {
                toFree.push_back(child);
            }
        }
        current->children.clear();
        delete current;
    }
}

bool isAncestorOrSelf(const KorviElementPrivate *candidate, const KorviElementPrivate *node)
{
    for (const auto *n = node; n; n = n->parent) {
        if (n == candidate) {
            return true;
        }
    }
    return false;
}

QString qualifiedName(const QDomNode &node)
{
    const QString prefix = node.prefix();
    if (prefix.isEmpty()) {
        return node.nodeName();
    }
    return prefix + u':' + node.localName();
}

constexpr QStringView xmlPrefixNamespace = u"http://www.w3.org/XML/1998/namespace";

// The default namespace in effect for an element's children in its received form written on its
// own (see receivedForm()).
QString defaultNamespaceBelow(const QDomElement &element, const QString &inheritedDefault)
{
    const QString ns = element.namespaceURI();
    if (!ns.isNull()) {
        return element.prefix().isEmpty() ? ns : inheritedDefault;
    }
    if (element.prefix().isEmpty() && !element.hasAttribute(u"xmlns"_s)) {
        return QString();
    }
    return inheritedDefault;
}

// The received form of an element written on its own, in a form where every element declares the
// namespaces it uses, so that it can be read back as a document.
QByteArray receivedForm(const QDomElement &element, const QString &inheritedDefault)
{
    QByteArray bytes;
    bytes.reserve(256);
    QXmlStreamWriter writer(&bytes);
    // Values of a DOM built in code may hold characters that XML cannot carry.
    Korvi::Private::XmlWriter xml(&writer);

    // Walks the DOM with an explicit stack instead of recursion: input can be nested deeply.
    struct Frame
    {
        QDomElement element;
        QDomNode nextChild;
        // The default namespace in effect for the element's children.
        QString defaultNamespace;
    };
    std::vector<Frame> stack;

    const auto open = [&](const QDomElement &domElement, const QString &inherited) {
        writer.writeStartElement(qualifiedName(domElement));
        QStringList declaredPrefixes;
        const auto declare = [&](const QString &prefix, const QString &uri) {
            if (prefix.isEmpty()) {
                xml.writeAttribute(u"xmlns", uri);
            } else if (prefix != u"xml" && !declaredPrefixes.contains(prefix)) {
                xml.writeAttribute(QString(u"xmlns:"_s + prefix), uri);
                declaredPrefixes.append(prefix);
            }
        };
        // A parser without namespace processing leaves the namespace null and keeps the
        // declarations as attributes, which are written below as they are.
        const QString ns = domElement.namespaceURI();
        if (!ns.isNull()) {
            declare(domElement.prefix(), ns);
        } else if (domElement.prefix().isEmpty() && !inherited.isEmpty()
                   && !domElement.hasAttribute(u"xmlns"_s)) {
            // An element in no namespace below a default namespace.
            xml.writeAttribute(u"xmlns", QString());
        }

        const auto attributes = domElement.attributes();
        for (int i = 0; i < attributes.count(); ++i) {
            const QDomAttr attribute = attributes.item(i).toAttr();
            const QString name = qualifiedName(attribute);
            const QString attributeNs = attribute.namespaceURI();
            if (!attributeNs.isEmpty() && !attribute.prefix().isEmpty()
                && attributeNs != xmlPrefixNamespace) {
                declare(attribute.prefix(), attributeNs);
            }
            if (name == u"xmlns") {
                // Declared above when the element has a namespace.
                if (ns.isNull()) {
                    xml.writeAttribute(name, attribute.value());
                }
            } else if (name.startsWith(u"xmlns:")) {
                declare(name.sliced(6), attribute.value());
            } else {
                xml.writeAttribute(name, attribute.value());
            }
        }

        stack.push_back(
            {domElement, domElement.firstChild(), defaultNamespaceBelow(domElement, inherited)});
    };

    open(element, inheritedDefault);
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.nextChild.isNull()) {
            writer.writeEndElement();
            stack.pop_back();
            continue;
        }

        const QDomNode child = top.nextChild;
        top.nextChild = child.nextSibling();
        if (child.isElement()) {
            const QString inherited = top.defaultNamespace;
            open(child.toElement(), inherited);
        } else if (child.isCDATASection()) {
            xml.writeCdata(child.nodeValue());
        } else if (child.isText()) {
            xml.writeCharacters(child.nodeValue());
        } else if (child.isComment()) {
            writer.writeComment(Korvi::Private::xmlWriterText(child.nodeValue()));
        } else if (child.isProcessingInstruction()) {
            const auto instruction = child.toProcessingInstruction();
            writer.writeProcessingInstruction(instruction.target(),
                                              Korvi::Private::xmlWriterText(instruction.data()));
        }
    }
    return bytes;
}

} // namespace

qsizetype KorviElementPrivate::indexInParent() const
{
    if (!parent) {
        return -1;
    }
    qsizetype index = indexHint.load(std::memory_order_relaxed);
    if (index >= parent->children.size() || parent->children.at(index) != this) {
        index = parent->children.indexOf(const_cast<KorviElementPrivate *>(this));
        indexHint.store(index, std::memory_order_relaxed);
    }
    return index;
}

void KorviElementPrivate::expand()
{
    std::call_once(m_expanded, [this] {
        if (received.isNull()) {
            return;
        }
        const QString ns = received.namespaceURI();
        if (!ns.isEmpty() && ns != parentNamespace) {
            attributes.insert(u"xmlns"_s, ns);
        } else if (ns.isEmpty() && !ns.isNull() && !parentNamespace.isEmpty()) {
            // In no namespace below one (a DOM without namespaces leaves the namespace null
            // instead): written with an empty declaration, or it would move into the parent's.
            attributes.insert(u"xmlns"_s, QString());
        }
        const auto domAttributes = received.attributes();
        for (int i = 0; i < domAttributes.count(); ++i) {
            const QDomAttr attribute = domAttributes.item(i).toAttr();
            // A name the writer refuses (one that expat-based peers refuse) is not kept: the
            // tree holds what it writes back.
            const QString name = qualifiedName(attribute);
            if (!Korvi::Private::isXmlName(name)) {
                continue;
            }
            attributes.insert(name, attribute.value());
            const QString attributeNs = attribute.namespaceURI();
            if (!attributeNs.isEmpty() && !attribute.prefix().isEmpty()
                && attributeNs != xmlPrefixNamespace) {
                // The prefix may have been declared on an ancestor that is not kept.
                const QString declaration = u"xmlns:"_s + attribute.prefix();
                if (!attributes.contains(declaration)) {
                    attributes.insert(declaration, attributeNs);
                }
            }
        }
        const QString childDefault = defaultNamespaceBelow(received, inheritedDefault);
        for (auto child = received.firstChild(); !child.isNull(); child = child.nextSibling()) {
            if (child.isElement()) {
                auto *node = new KorviElementPrivate;
                node->parent = this;
                node->indexHint = children.size();
                node->received = child.toElement();
                node->name = node->received.tagName();
                node->parentNamespace = ns;
                node->inheritedDefault = childDefault;
                children.append(node);
            } else if (child.isText() || child.isCDATASection()) {
                value += child.nodeValue();
            }
        }
    });
}

KorviElement::KorviElement()
    : d(new KorviElementPrivate)
{ }

KorviElement::KorviElement(const QDomElement &element)
    : d(new KorviElementPrivate)
{
    if (element.isNull()) {
        return;
    }
    d->name = element.tagName();
    d->received = element;
    d->parentNamespace = element.parentNode().namespaceURI();
}

KorviElement::KorviElement(KorviElementPrivate *node)
    : d(node)
{
    d->ref.ref();
}

KorviElement::KorviElement(const KorviElement &other)
    : d(other.d)
{
    d->ref.ref();
}

KorviElement::~KorviElement()
{
    release(d);
}

KorviElement &KorviElement::operator=(const KorviElement &other)
{
    // Referenced before the old node is released: both may be the same node.
    other.d->ref.ref();
    release(d);
    d = other.d;
    return *this;
}

QDomElement KorviElement::sourceDomElement() const
{
    if (d->received.isNull()) {
        return {};
    }
    const QByteArray bytes = receivedForm(d->received, d->inheritedDefault);
    QDomDocument document;
    if (!document.setContent(bytes, true)) {
        qWarning("[Korvi] KorviElement::sourceDomElement(): cannot parse source element");
        return {};
    }
    return document.documentElement();
}

QStringList KorviElement::attributeNames() const
{
    d->expand();
    return d->attributes.keys();
}

QString KorviElement::attribute(const QString &name) const
{
    d->expand();
    return d->attributes.value(name);
}

void KorviElement::setAttribute(const QString &name, const QString &value)
{
    d->expand();
    d->attributes.insert(name, value);
}

void KorviElement::appendChild(const KorviElement &child)
{
    d->expand();
    KorviElementPrivate *node = child.d;
    if (node->parent == d) {
        return;
    }
    if (isAncestorOrSelf(node, d)) {
        qWarning("[Korvi] KorviElement::appendChild(): an element cannot become its own "
                 "descendant");
        return;
    }
    if (node->parent) {
        // The old parent's reference moves with the node.
        node->parent->children.removeAt(node->indexInParent());
    } else {
        node->ref.ref();
    }
    node->parent = d;
    node->indexHint.store(d->children.size(), std::memory_order_relaxed);
    d->children.append(node);
}

void KorviElement::removeChild(const KorviElement &child)
{
    d->expand();
    KorviElementPrivate *node = child.d;
    if (node->parent != d) {
        return;
    }
    d->children.removeAt(node->indexInParent());
    node->parent = nullptr;
    release(node);
}

KorviElement KorviElement::firstChildElement(const QString &name) const
{
    d->expand();
    for (qsizetype i = 0; i < d->children.size(); ++i) {
        KorviElementPrivate *child = d->children.at(i);
        if (name.isEmpty() || child->name == name) {
            child->indexHint.store(i, std::memory_order_relaxed);
            return KorviElement(child);
        }
    }
    return KorviElement();
}

KorviElement KorviElement::nextSiblingElement(const QString &name) const
{
    if (!d->parent) {
        return KorviElement();
    }
    const auto &siblings = d->parent->children;
    for (qsizetype i = d->indexInParent() + 1; i < siblings.size(); ++i) {
        KorviElementPrivate *sibling = siblings.at(i);
        if (name.isEmpty() || sibling->name == name) {
            sibling->indexHint.store(i, std::memory_order_relaxed);
            return KorviElement(sibling);
        }
    }
    return KorviElement();
}

bool KorviElement::isNull() const
{
    return d->name.isEmpty();
}

QString KorviElement::tagName() const
{
    return d->name;
}

void KorviElement::setTagName(const QString &type)
{
    d->name = type;
}

QString KorviElement::value() const
{
    d->expand();
    return d->value;
}

void KorviElement::setValue(const QString &text)
{
    d->expand();
    d->value = text;
}

void KorviElement::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter xml(writer);
    struct Frame
    {
        const KorviElementPrivate *node;
        qsizetype nextChild;
    };
    std::vector<Frame> stack;

    const auto open = [&](KorviElementPrivate *node) {
        // A name that is not an XML name, or a namespace that cannot be declared, leaves the
        // element out with its children.
        if (node->name.isEmpty()) {
            return;
        }
        node->expand();
        if (const auto ns = node->attributes.constFind(u"xmlns"_s);
            ns != node->attributes.cend() && !Korvi::Private::canBeDefaultNamespace(*ns)) {
            return;
        }
        if (!xml.writeStartElement(node->name)) {
            return;
        }
        for (auto it = node->attributes.cbegin(); it != node->attributes.cend(); ++it) {
            xml.writeAttribute(it.key(), it.value());
        }
        if (!node->value.isEmpty()) {
            xml.writeCharacters(node->value);
        }
        stack.push_back({node, 0});
    };

    open(d);
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.nextChild < top.node->children.size()) {
            open(top.node->children.at(top.nextChild++));
        } else {
            writer->writeEndElement();
            stack.pop_back();
        }
    }
}
