// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviresultset.h"

#include "korvidom_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

namespace {

// Reads and writes the result set element used for paging, as a query and as a reply. Both parse
// methods locate the element through setElement and leave the object unchanged if there is none;
// both toXml methods write nothing for a null object. Numbers use -1 for absent and strings use
// null.
constexpr QStringView rsmNs = u"http://jabber.org/protocol/rsm";

// The "set" element itself or its first "set" child; null unless it is in the RSM namespace.
QDomElement setElement(const QDomElement &element)
{
    auto set = element.tagName() == u"set" ? element
                                           : Korvi::Private::firstChildElement(element, u"set");
    // A missing child is a null element with no namespace, so this test covers that case too.
    if (set.namespaceURI() != rsmNs) {
        return {};
    }
    return set;
}

// Empty or non-numeric text gives -1, the value that isNull and toXml treat as absent.
int parseNumber(const QString &text)
{
    return Korvi::Private::parseInt<int32_t>(text).value_or(-1);
}

// A missing child gives a null string, an empty one a non-null empty string; the isNull tests rely
// on that difference.
QString childText(const QDomElement &parent, QStringView tag)
{
    return Korvi::Private::firstChildElement(parent, tag).text();
}

} // namespace

KorviResultSetQuery::KorviResultSetQuery() = default;

bool KorviResultSetQuery::isNull() const
{
    return m_index == -1 && m_max == -1 && m_after.isNull() && m_before.isNull();
}

void KorviResultSetQuery::parse(const QDomElement &element)
{
    const auto set = setElement(element);
    if (set.isNull()) {
        return;
    }
    m_max = parseNumber(childText(set, u"max"));
    m_after = childText(set, u"after");
    m_before = childText(set, u"before");
    m_index = parseNumber(childText(set, u"index"));
}

void KorviResultSetQuery::toXml(QXmlStreamWriter *writer) const
{
    if (isNull()) {
        return;
    }
    Korvi::Private::XmlWriter w(writer);
    w.writeStartElement(u"set", rsmNs);
    // Zero counts as set: in RSM a max of 0 asks for the count without any items.
    if (m_max >= 0) {
        w.writeTextOrEmptyElement(u"max", QString::number(m_max));
    }
    if (!m_after.isNull()) {
        w.writeTextOrEmptyElement(u"after", m_after);
    }
    // Tests for null, not empty, because an empty before element asks for the last page.
    if (!m_before.isNull()) {
        w.writeTextOrEmptyElement(u"before", m_before);
    }
    if (m_index >= 0) {
        w.writeTextOrEmptyElement(u"index", QString::number(m_index));
    }
    writer->writeEndElement();
}

KorviResultSetReply::KorviResultSetReply() = default;

bool KorviResultSetReply::isNull() const
{
    return m_count == -1 && m_index == -1 && m_first.isNull() && m_last.isNull();
}

void KorviResultSetReply::parse(const QDomElement &element)
{
    const auto set = setElement(element);
    if (set.isNull()) {
        return;
    }
    m_count = parseNumber(childText(set, u"count"));
    const auto first = Korvi::Private::firstChildElement(set, u"first");
    m_first = first.text();
    // The index is an attribute of first, so without that child it becomes -1.
    m_index = parseNumber(first.attribute(u"index"_s));
    m_last = childText(set, u"last");
}

void KorviResultSetReply::toXml(QXmlStreamWriter *writer) const
{
    if (isNull()) {
        return;
    }
    Korvi::Private::XmlWriter w(writer);
    w.writeStartElement(XmlTag.tag, XmlTag.xmlns);
    // An index alone also opens first, since it has no other place to go.
    if (!m_first.isNull() || m_index >= 0) {
        writer->writeStartElement(u"first"_s);
        // Must precede the text: QXmlStreamWriter accepts attributes only directly after the start
        // tag.
        if (m_index >= 0) {
            w.writeAttribute(u"index", QString::number(m_index));
        }
        if (!m_first.isEmpty()) {
            w.writeCharacters(m_first);
        }
        writer->writeEndElement();
    }
    if (!m_last.isNull()) {
        w.writeTextOrEmptyElement(u"last", m_last);
    }
    if (m_count >= 0) {
        w.writeTextOrEmptyElement(u"count", QString::number(m_count));
    }
    writer->writeEndElement();
}
