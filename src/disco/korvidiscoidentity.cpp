// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvidiscoidentity.h"

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;

// Converts one disco#info identity between its XML element and a value of four strings. fromDom()
// builds the value first and then rejects it when it is incomplete. toXml() makes no such check,
// so an identity built in code with an empty category is still written, with an empty attribute.
KorviDiscoIdentity::KorviDiscoIdentity(const QString &category, const QString &type,
                                       const QString &name, const QString &language)
    : m_category(category)
    , m_type(type)
    , m_name(name)
    , m_language(language)
{ }

std::optional<KorviDiscoIdentity> KorviDiscoIdentity::fromDom(const QDomElement &element)
{
    KorviDiscoIdentity identity(element.attribute(u"category"_s), element.attribute(u"type"_s),
                                element.attribute(u"name"_s),
                                Korvi::Private::xmlLangAttribute(element));
    // attribute() gives an empty string for an absent attribute, so this test covers both missing
    // and empty ones.
    if (identity.m_category.isEmpty() || identity.m_type.isEmpty()) {
        return std::nullopt;
    }
    return identity;
}

void KorviDiscoIdentity::toXml(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    XmlWriter(writer).write(Element {
        u"identity",
        {},
        OptionalAttribute {u"xml:lang", m_language},
        Attribute {u"category", m_category},
        OptionalAttribute {u"name", m_name},
        Attribute {u"type", m_type},
    });
}
