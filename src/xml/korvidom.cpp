// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvidom_p.h"

namespace Korvi::Private {

namespace {

// An empty filter switches its test off, so an empty `xmlns` also accepts namespaced elements and
// cannot be used to ask for elements in no namespace.
bool matches(const QDomElement &element, QStringView tagName, QStringView xmlns)
{
    return (xmlns.isEmpty() || element.namespaceURI() == xmlns)
        && (tagName.isEmpty() || element.tagName() == tagName);
}

// Tests `node` itself first, then its later siblings, passing over text and comments. A null
// `node` skips the loop and gives a null element, which ends the callers' loops.
QDomElement firstMatchFrom(QDomNode node, QStringView tagName, QStringView xmlns)
{
    for (; !node.isNull(); node = node.nextSibling()) {
        if (node.isElement()) {
            auto element = node.toElement();
            if (matches(element, tagName, xmlns)) {
                return element;
            }
        }
    }
    return {};
}

} // namespace

QDomElement firstChildElement(const QDomElement &parent, QStringView tagName, QStringView xmlns)
{
    return firstMatchFrom(parent.firstChild(), tagName, xmlns);
}

QDomElement nextSiblingElement(const QDomElement &element, QStringView tagName, QStringView xmlns)
{
    // Starts one past `element`; starting at `element` would find it again and an iteration would
    // never advance.
    return firstMatchFrom(element.nextSibling(), tagName, xmlns);
}

std::pair<QString, QString> elementXmlTag(const QDomElement &element)
{
    return {element.tagName(), element.namespaceURI()};
}

std::pair<QString, QString> iqPayloadXmlTag(const QDomElement &element)
{
    // Only the tag name is compared, so an "iq" in any namespace qualifies.
    if (element.tagName() == u"iq") {
        const auto payload = element.firstChildElement();
        if (!payload.isNull()) {
            return elementXmlTag(payload);
        }
    }
    return {};
}

QString xmlLangAttribute(const QDomElement &element)
{
    auto lang = element.attribute(QStringLiteral("xml:lang"));
    // An attribute that is present but empty also leads to the second lookup.
    if (lang.isEmpty()) {
        lang = element.attributeNS(QStringLiteral("http://www.w3.org/XML/1998/namespace"),
                                   QStringLiteral("lang"));
    }
    return lang;
}

QList<QString> parseSingleAttributeElements(const QDomElement &parent, QStringView tagName,
                                            QStringView xmlns, const QString &attribute)
{
    QList<QString> values;
    for (auto child = firstChildElement(parent, tagName, xmlns); !child.isNull();
         child = nextSiblingElement(child, tagName, xmlns)) {
        // Appended even when empty, so entries line up with the matching children: ids "a",
        // missing, "c" give {"a", "", "c"}.
        values.append(child.attribute(attribute));
    }
    return values;
}

} // namespace Korvi::Private
