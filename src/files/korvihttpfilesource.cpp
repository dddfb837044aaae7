// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvihttpfilesource.h"

#include "korvidom_p.h"
#include "korvifilesources_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

// Reads and writes the XML element that carries the web URL of a shared file, and collects such
// elements from a parent.
bool KorviHttpFileSource::parse(const QDomElement &element)
{
    if (Korvi::Private::elementXmlTag(element) != XmlTag) {
        return false;
    }
    // Any scheme is accepted here; the sharing provider checks it on download. An element with
    // another tag leaves the earlier URL untouched.
    m_url = QUrl(element.attribute(u"target"_s), QUrl::TolerantMode);
    return true;
}

void KorviHttpFileSource::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    w.writeStartElement(XmlTag.tag, XmlTag.xmlns);
    w.writeAttribute(u"target", m_url.toString(QUrl::FullyEncoded));
    writer->writeEndElement();
}

namespace Korvi::Private {

QList<KorviHttpFileSource> parseHttpFileSources(const QDomElement &parent)
{
    return parseChildElements<KorviHttpFileSource>(parent);
}

} // namespace Korvi::Private
