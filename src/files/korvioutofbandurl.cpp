// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvioutofbandurl.h"

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

// Holds a link and its optional description in implicitly shared data and converts them from and
// to XML. Copies of the public class share one of these objects until a setter reaches it through
// the non-const pointer, which detaches first, so changing one copy leaves the others alone.
class KorviOutOfBandUrlPrivate : public QSharedData
{
public:
    QString url;
    std::optional<QString> description;
};

KorviOutOfBandUrl::KorviOutOfBandUrl()
    : d(new KorviOutOfBandUrlPrivate)
{ }
KorviOutOfBandUrl::KorviOutOfBandUrl(const KorviOutOfBandUrl &) = default;
KorviOutOfBandUrl::KorviOutOfBandUrl(KorviOutOfBandUrl &&) noexcept = default;
KorviOutOfBandUrl::~KorviOutOfBandUrl() = default;
KorviOutOfBandUrl &KorviOutOfBandUrl::operator=(const KorviOutOfBandUrl &) = default;
KorviOutOfBandUrl &KorviOutOfBandUrl::operator=(KorviOutOfBandUrl &&) noexcept = default;

const QString &KorviOutOfBandUrl::url() const
{
    return d->url;
}

void KorviOutOfBandUrl::setUrl(const QString &url)
{
    d->url = url;
}

const std::optional<QString> &KorviOutOfBandUrl::description() const
{
    return d->description;
}

void KorviOutOfBandUrl::setDescription(const std::optional<QString> &description)
{
    d->description = description;
}

bool KorviOutOfBandUrl::parse(const QDomElement &element)
{
    d->url = Korvi::Private::firstChildElement(element, u"url").text();
    // A missing "desc" leaves the description as it was, while an empty one stores an empty
    // string.
    if (const auto desc = Korvi::Private::firstChildElement(element, u"desc"); !desc.isNull()) {
        d->description = desc.text();
    }
    return true;
}

void KorviOutOfBandUrl::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter xml(writer);
    xml.writeStartElement(XmlTag.tag, XmlTag.xmlns);
    xml.writeTextOrEmptyElement(u"url", d->url);
    // Tests whether a description is set, not whether it has text, so an empty one is still
    // written and survives a round trip.
    if (d->description) {
        xml.writeTextOrEmptyElement(u"desc", *d->description);
    }
    writer->writeEndElement();
}
