// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvibindiq.h"

#include "korvidom_p.h"
#include "korviiqrecognisers_p.h"
#include "korvistreamelements_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

// Builds, reads and writes the resource-binding IQ around two strings, the JID and the resource. A
// request from bindAddressIq() sets the resource and leaves the JID empty, while
// parseElementFromChild() fills both from a received element for the getters to return.
KorviBindIq::KorviBindIq() = default;
KorviBindIq::KorviBindIq(const KorviBindIq &) = default;
KorviBindIq::KorviBindIq(KorviBindIq &&) noexcept = default;
KorviBindIq::~KorviBindIq() = default;
KorviBindIq &KorviBindIq::operator=(const KorviBindIq &) = default;
KorviBindIq &KorviBindIq::operator=(KorviBindIq &&) noexcept = default;

KorviBindIq KorviBindIq::bindAddressIq(const QString &resource)
{
    KorviBindIq iq;
    iq.setType(KorviIq::Set);
    iq.m_resource = resource;
    return iq;
}

QString KorviBindIq::jid() const
{
    return m_jid;
}

void KorviBindIq::setJid(const QString &jid)
{
    m_jid = jid;
}

QString KorviBindIq::resource() const
{
    return m_resource;
}

void KorviBindIq::setResource(const QString &resource)
{
    m_resource = resource;
}

bool KorviBindIq::isBindIq(const QDomElement &element)
{
    return Korvi::Private::isBindIq(element);
}

// Both strings are assigned whatever the element holds, so parsing into an object that was used
// before leaves no old value behind.
void KorviBindIq::parseElementFromChild(const QDomElement &element)
{
    using Korvi::Private::firstChildElement;
    const auto bind = firstChildElement(element, u"bind");
    m_jid = firstChildElement(bind, u"jid").text();
    m_resource = firstChildElement(bind, u"resource").text();
}

void KorviBindIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    // The IQ type plays no part here: an object with both strings set writes both.
    XmlWriter(writer).write(Element {
        u"bind",
        ns_bind,
        OptionalTextElement {u"jid", m_jid},
        OptionalTextElement {u"resource", m_resource},
    });
}
