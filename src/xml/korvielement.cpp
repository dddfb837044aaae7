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
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// The received form of a tree built from a DOM element: the whole tree serialised once, in a
// form where every element declares the namespaces it uses, so that the bytes of any subtree can
// be read on their own. Every node keeps its own range, so a deep tree costs its size once
// instead of once per level.
struct SourceText
{
    QByteArray bytes;
};

} // namespace

class KorviElementPrivate
{
public:
    QAtomicInt ref = 1;
    KorviElementPrivate *parent = nullptr;
    QMap<QString, QString> attributes;
    QList<KorviElementPrivate *> children;
    QString name;
    QString value;

    std::shared_ptr<const SourceText> source;
    qsizetype sourceBegin = 0;
    qsizetype sourceEnd = 0;

    // Where this node was last seen in its parent's children list; keeps walking the siblings
    // linear. Only a hint: it is checked before use.
    mutable std::atomic<qsizetype> indexHint = 0;

    qsizetype indexInParent() const;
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

KorviElement::KorviElement()
    : d(new KorviElementPrivate)
{ }

KorviElement::KorviElement(const QDomElement &element)
    : d(new KorviElementPrivate)
{
    if (element.isNull()) {
        return;
    }

    auto source = std::make_shared<SourceText>();
    QXmlStreamWriter writer(&source->bytes);
    // Values of a DOM built in code may hold characters that XML cannot carry.
    Korvi::Private::XmlWriter xml(&writer);

    // Walks the DOM with an explicit stack instead of recursion: input can be nested deeply.
    struct Frame
    {
        QDomElement element;
        KorviElementPrivate *node;
        QDomNode nextChild;
        // The default namespace in effect for the element's children in the serialised source.
        QString defaultNamespace;
    };
    std::vector<Frame> stack;

    const auto open = [&](const QDomElement &domElement, KorviElementPrivate *node,
                          const QString &parentNamespace, const QString &inheritedDefault) {
        node->name = domElement.tagName();
        const QString ns = domElement.namespaceURI();
        if (!ns.isEmpty() && ns != parentNamespace) {
            node->attributes.insert(u"xmlns"_s, ns);
        } else if (ns.isEmpty() && !ns.isNull() && !parentNamespace.isEmpty()) {
            // In no namespace below one (a DOM without namespaces leaves the namespace null
            // instead): written with an empty declaration, or it would move into the parent's.
            node->attributes.insert(u"xmlns"_s, QString());
        }

        // Finishes the parent's start tag first, so that the node's range starts at its own "<".
        writer.writeCharacters(QString());
        node->sourceBegin = source->bytes.size();

        writer.writeStartElement(qualifiedName(domElement));
        QString defaultNamespace = inheritedDefault;
        QStringList declaredPrefixes;
        const auto declare = [&](const QString &prefix, const QString &uri) {
            if (prefix.isEmpty()) {
                xml.writeAttribute(u"xmlns", uri);
                defaultNamespace = uri;
            } else if (prefix != u"xml" && !declaredPrefixes.contains(prefix)) {
                xml.writeAttribute(QString(u"xmlns:"_s + prefix), uri);
                declaredPrefixes.append(prefix);
            }
        };
        // A parser without namespace processing leaves the namespace null and keeps the
        // declarations as attributes, which are written below as they are.
        if (!ns.isNull()) {
            declare(domElement.prefix(), ns);
        } else if (domElement.prefix().isEmpty() && !inheritedDefault.isEmpty()
                   && !domElement.hasAttribute(u"xmlns"_s)) {
            // An element in no namespace below a default namespace.
            xml.writeAttribute(u"xmlns", QString());
            defaultNamespace.clear();
        }

        const auto attributes = domElement.attributes();
        for (int i = 0; i < attributes.count(); ++i) {
            const QDomAttr attribute = attributes.item(i).toAttr();
            const QString name = qualifiedName(attribute);
            node->attributes.insert(name, attribute.value());
            const QString attributeNs = attribute.namespaceURI();
            if (!attributeNs.isEmpty() && !attribute.prefix().isEmpty()
                && attributeNs != xmlPrefixNamespace) {
                // The prefix may have been declared on an ancestor that is not kept.
                const QString declaration = u"xmlns:"_s + attribute.prefix();
                if (!node->attributes.contains(declaration)) {
                    node->attributes.insert(declaration, attributeNs);
                }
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

        stack.push_back({domElement, node, domElement.firstChild(), defaultNamespace});
    };

    source->bytes.reserve(256);
    open(element, d, element.parentNode().namespaceURI(), QString());

    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.nextChild.isNull()) {
            writer.writeEndElement();
            top.node->sourceEnd = source->bytes.size();
            top.node->source = source;
            stack.pop_back();
            continue;
        }

        const QDomNode child = top.nextChild;
        top.nextChild = child.nextSibling();
        if (child.isElement()) {
            auto *childNode = new KorviElementPrivate;
            childNode->parent = top.node;
            childNode->indexHint = top.node->children.size();
            top.node->children.append(childNode);
            const QString parentNamespace = top.element.namespaceURI();
            const QString inheritedDefault = top.defaultNamespace;
            open(child.toElement(), childNode, parentNamespace, inheritedDefault);
        } else if (child.isCDATASection()) {
            top.node->value += child.nodeValue();
            writer.writeCDATA(Korvi::Private::xmlWriterText(child.nodeValue()));
        } else if (child.isText()) {
            top.node->value += child.nodeValue();
            xml.writeCharacters(child.nodeValue());
        } else if (child.isComment()) {
            writer.writeComment(Korvi::Private::xmlWriterText(child.nodeValue()));
        } else if (child.isProcessingInstruction()) {
            const auto instruction = child.toProcessingInstruction();
            writer.writeProcessingInstruction(instruction.target(),
                                              Korvi::Private::xmlWriterText(instruction.data()));
        }
    }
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
    if (!d->source || d->sourceEnd <= d->sourceBegin) {
        return {};
    }
    const QByteArray bytes = QByteArray::fromRawData(d->source->bytes.constData() + d->sourceBegin,
                                                     d->sourceEnd - d->sourceBegin);
    QDomDocument document;
    if (!document.setContent(bytes, true)) {
        qWarning("[Korvi] KorviElement::sourceDomElement(): cannot parse source element");
        return {};
    }
    return document.documentElement();
}

QStringList KorviElement::attributeNames() const
{
    return d->attributes.keys();
}

QString KorviElement::attribute(const QString &name) const
{
    return d->attributes.value(name);
}

void KorviElement::setAttribute(const QString &name, const QString &value)
{
    d->attributes.insert(name, value);
}

void KorviElement::appendChild(const KorviElement &child)
{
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
    return d->value;
}

void KorviElement::setValue(const QString &text)
{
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

    const auto open = [&](const KorviElementPrivate *node) {
        // A name that is not an XML name, or a namespace that cannot be declared, leaves the
        // element out with its children.
        if (node->name.isEmpty()) {
            return;
        }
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
