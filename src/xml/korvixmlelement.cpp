// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvixmlelement.h"

#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QDomNamedNodeMap>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Xml {

Element::Element(QString tag, QString xmlns)
    : m_tag(std::move(tag))
    , m_xmlns(std::move(xmlns))
{ }

Element::Element(const Element &other)
{
    // Copies the tree level by level instead of recursing into the children's copy constructors.
    struct Job
    {
        const Element *source;
        Element *target;
    };
    std::vector<Job> jobs {{&other, this}};
    while (!jobs.empty()) {
        const auto [source, target] = jobs.back();
        jobs.pop_back();
        target->copyFieldsFrom(*source);
        // Reserved up front, so the addresses handed to later jobs stay valid.
        target->m_children.reserve(source->m_children.size());
        for (const auto &child : source->m_children) {
            target->m_children.emplace_back(QString(), QString());
            jobs.push_back({&child, &target->m_children.back()});
        }
    }
}

Element::Element(Element &&other) noexcept = default;

Element::~Element()
{
    if (m_children.empty()) {
        return;
    }
    // Flattens the tree into one list, so that every element is destroyed without children and
    // the destructors do not recurse.
    std::vector<Element> pending = std::move(m_children);
    for (size_t i = 0; i < pending.size(); ++i) {
        std::vector<Element> grandchildren = std::move(pending[i].m_children);
        for (auto &grandchild : grandchildren) {
            pending.push_back(std::move(grandchild));
        }
    }
}

Element &Element::operator=(const Element &other)
{
    if (this != &other) {
        // Copied first: `other` may be part of this element's own tree.
        Element copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Element &Element::operator=(Element &&other) noexcept
{
    if (this != &other) {
        // Taken over first: `other` may be part of this element's own tree.
        Element taken(std::move(other));
        std::swap(m_tag, taken.m_tag);
        std::swap(m_xmlns, taken.m_xmlns);
        std::swap(m_text, taken.m_text);
        std::swap(m_attributes, taken.m_attributes);
        std::swap(m_children, taken.m_children);
    }
    return *this;
}

void Element::copyFieldsFrom(const Element &other)
{
    m_tag = other.m_tag;
    m_xmlns = other.m_xmlns;
    m_text = other.m_text;
    m_attributes = other.m_attributes;
}

std::optional<QString> Element::attribute(QStringView name) const
{
    const auto it = std::find_if(m_attributes.begin(), m_attributes.end(),
                                 [name](const Attribute &a) { return a.name == name; });
    if (it == m_attributes.end()) {
        return std::nullopt;
    }
    return it->value;
}

void Element::setAttribute(const QString &name, const QString &value)
{
    const auto it = std::find_if(m_attributes.begin(), m_attributes.end(),
                                 [&name](const Attribute &a) { return a.name == name; });
    if (it == m_attributes.end()) {
        m_attributes.push_back({name, value});
    } else {
        it->value = value;
    }
}

void Element::removeAttribute(QStringView name)
{
    std::erase_if(m_attributes, [name](const Attribute &a) { return a.name == name; });
}

void Element::addChild(Element child)
{
    m_children.push_back(std::move(child));
}

Element Element::fromDom(const QDomElement &element)
{
    if (element.isNull()) {
        return Element(QString(), QString());
    }

    // An explicit stack of the open elements instead of recursion: input can be nested deeply.
    struct Frame
    {
        Element element;
        QDomNode nextChild;
    };
    std::vector<Frame> stack;

    const auto open = [&stack](const QDomElement &domElement) {
        Element opened(domElement.tagName(), domElement.namespaceURI());
        const auto attributes = domElement.attributes();
        opened.m_attributes.reserve(size_t(attributes.count()));
        for (int i = 0; i < attributes.count(); ++i) {
            const auto attribute = attributes.item(i).toAttr();
            // A name the writer refuses (one that expat-based peers refuse) is not kept: the
            // copy holds what it writes back.
            if (!Korvi::Private::isXmlName(attribute.name())) {
                continue;
            }
            const QString prefix = attribute.prefix();
            if (prefix.isEmpty()) {
                opened.m_attributes.push_back({attribute.name(), attribute.value()});
                continue;
            }
            // A namespace-aware attribute: its name keeps the prefix, and the prefix is
            // declared here, as it may have been declared on an ancestor that is not copied.
            opened.m_attributes.push_back(
                {prefix + u':' + attribute.localName(), attribute.value()});
            if (prefix != u"xml") {
                const QString declaration = u"xmlns:"_s + prefix;
                if (!domElement.hasAttribute(declaration) && !opened.attribute(declaration)) {
                    opened.m_attributes.push_back({declaration, attribute.namespaceURI()});
                }
            }
        }
        stack.push_back({std::move(opened), domElement.firstChild()});
    };

    open(element);
    while (true) {
        if (stack.back().nextChild.isNull()) {
            Element finished = std::move(stack.back().element);
            stack.pop_back();
            if (stack.empty()) {
                return finished;
            }
            stack.back().element.m_children.push_back(std::move(finished));
            continue;
        }

        const QDomNode node = stack.back().nextChild;
        stack.back().nextChild = node.nextSibling();
        if (node.isElement()) {
            open(node.toElement());
        } else if (node.isText() || node.isCDATASection()) {
            stack.back().element.m_text += node.nodeValue();
        }
        // Comments and processing instructions are dropped.
    }
}

void Element::toXml(Korvi::Private::XmlWriter &writer) const
{
    struct Frame
    {
        const Element *element;
        size_t nextChild;
    };
    std::vector<Frame> stack;

    const auto open = [&](const Element &element) {
        // An element without name, with a name that is not an XML name, or in a namespace that
        // cannot be declared is left out with its children, which keeps the output well-formed.
        // A child in its parent's namespace inherits the declaration: one per element would
        // soon be more declarations in scope than a reader accepts (ours takes 64).
        const bool inherits = !element.m_xmlns.isEmpty() && !stack.empty()
            && stack.back().element->m_xmlns == element.m_xmlns;
        if (element.m_tag.isEmpty()
            || !(inherits ? writer.writeStartElement(element.m_tag)
                          : writer.writeStartElement(element.m_tag, element.m_xmlns))) {
            return;
        }
        // The namespace is declared from the field; an attribute "xmlns" (of a DOM read without
        // namespace processing) is the declaration only when the field is empty.
        const bool declaresDefault
            = std::any_of(element.m_attributes.begin(), element.m_attributes.end(),
                          [](const Attribute &attribute) { return attribute.name == u"xmlns"; });
        if (element.m_xmlns.isEmpty() && !declaresDefault
            && (stack.empty() || !stack.back().element->m_xmlns.isEmpty())) {
            // An element in no namespace says so where the namespace around it is another
            // (around the outermost element, the stanza's), or it would move into that one.
            writer.writeDefaultNamespace(u"");
        }
        for (const auto &attribute : element.m_attributes) {
            if (attribute.name == u"xmlns" && !element.m_xmlns.isEmpty()) {
                continue;
            }
            writer.writeAttribute(attribute.name, attribute.value);
        }
        if (!element.m_text.isEmpty()) {
            writer.writeCharacters(element.m_text);
        }
        stack.push_back({&element, 0});
    };

    open(*this);
    while (!stack.empty()) {
        auto &top = stack.back();
        if (top.nextChild < top.element->m_children.size()) {
            open(top.element->m_children[top.nextChild++]);
        } else {
            writer.writeEndElement();
            stack.pop_back();
        }
    }
}

} // namespace Korvi::Xml
