// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviibbiq.h"

#include "korvidom_p.h"
#include "korviiqrecognisers_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Converts the in-band bytestream requests open, close and data between their payload element and
// member fields. The classes share one pattern: a static check tells from a stanza's element
// whether the class fits, parseElementFromChild() fills the fields from the payload child, and
// toXmlElementFromChild() writes them back under the class's PayloadXmlTag and this namespace.
// Parsing reports no errors, so a missing attribute or bad number ends as an empty string or 0 in
// the fields.
constexpr QStringView IbbNs = u"http://jabber.org/protocol/ibb";

} // namespace

KorviIbbOpenIq::KorviIbbOpenIq()
    : KorviIq(KorviIq::Set)
{ }

bool KorviIbbOpenIq::isIbbOpenIq(const QDomElement &element)
{
    // The full qualification matters: unqualified, the name would find this member first and the
    // call would recurse without end.
    return Korvi::Private::isIbbOpenIq(element);
}

void KorviIbbOpenIq::parseElementFromChild(const QDomElement &element)
{
    const auto open = firstChildElement(element, u"open");
    m_sid = open.attribute(u"sid"_s);
    // Text that is not a number gives 0 and so replaces the 1024 that a new object starts with.
    m_blockSize = parseInt<qint64>(open.attribute(u"block-size"_s)).value_or(0);
}

void KorviIbbOpenIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(PayloadXmlTag.tag, IbbNs);
    w.writeAttribute(u"sid", m_sid);
    w.writeAttribute(u"block-size", QString::number(m_blockSize));
    w.writeEndElement();
}

KorviIbbCloseIq::KorviIbbCloseIq()
    : KorviIq(KorviIq::Set)
{ }

bool KorviIbbCloseIq::isIbbCloseIq(const QDomElement &element)
{
    return Korvi::Private::isIbbCloseIq(element);
}

void KorviIbbCloseIq::parseElementFromChild(const QDomElement &element)
{
    m_sid = firstChildElement(element, u"close").attribute(u"sid"_s);
}

void KorviIbbCloseIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(PayloadXmlTag.tag, IbbNs);
    w.writeAttribute(u"sid", m_sid);
    w.writeEndElement();
}

KorviIbbDataIq::KorviIbbDataIq()
    : KorviIq(KorviIq::Set)
{ }

bool KorviIbbDataIq::isIbbDataIq(const QDomElement &element)
{
    return Korvi::Private::isIbbDataIq(element);
}

void KorviIbbDataIq::parseElementFromChild(const QDomElement &element)
{
    const auto data = firstChildElement(element, u"data");
    m_sid = data.attribute(u"sid"_s);
    // 0 is also the first block's number, so after parsing a bad "seq" cannot be told from a first
    // block.
    m_sequence = parseInt<quint16>(data.attribute(u"seq"_s)).value_or(0);
    // Valid Base64 is pure ASCII, so the conversion to Latin-1 loses none of it.
    m_payload = QByteArray::fromBase64(data.text().toLatin1());
}

void KorviIbbDataIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(PayloadXmlTag.tag, IbbNs);
    w.writeAttribute(u"sid", m_sid);
    w.writeAttribute(u"seq", QString::number(m_sequence));
    // The text must follow the attributes: a stream writer cannot add attributes once the element
    // has content.
    writeBase64Text(w, m_payload);
    w.writeEndElement();
}
