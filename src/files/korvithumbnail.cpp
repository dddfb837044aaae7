// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvithumbnail.h"

#include "korvidom_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QMimeDatabase>
#include <QMimeType>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

// Holds a thumbnail reference and converts it from and to its XML element. parse checks the
// element and its attributes and answers false for a bad one; toXml writes the same attributes
// from the stored values. The values sit in an implicitly shared object: copies share it until a
// setter or parse detaches one of them.
class KorviThumbnailPrivate : public QSharedData
{
public:
    QString uri;
    QMimeType mediaType;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
};

KorviThumbnail::KorviThumbnail()
    : d(new KorviThumbnailPrivate)
{ }
KorviThumbnail::KorviThumbnail(const KorviThumbnail &) = default;
KorviThumbnail::KorviThumbnail(KorviThumbnail &&) noexcept = default;
KorviThumbnail::~KorviThumbnail() = default;
KorviThumbnail &KorviThumbnail::operator=(const KorviThumbnail &) = default;
KorviThumbnail &KorviThumbnail::operator=(KorviThumbnail &&) noexcept = default;

// The reference points into the shared data, so copy the string to keep it beyond a change or the
// end of this object.
const QString &KorviThumbnail::uri() const
{
    return d->uri;
}

void KorviThumbnail::setUri(const QString &uri)
{
    d->uri = uri;
}

const QMimeType &KorviThumbnail::mediaType() const
{
    return d->mediaType;
}

void KorviThumbnail::setMediaType(const QMimeType &mediaType)
{
    d->mediaType = mediaType;
}

std::optional<uint32_t> KorviThumbnail::width() const
{
    return d->width;
}

void KorviThumbnail::setWidth(std::optional<uint32_t> width)
{
    d->width = width;
}

std::optional<uint32_t> KorviThumbnail::height() const
{
    return d->height;
}

void KorviThumbnail::setHeight(std::optional<uint32_t> height)
{
    d->height = height;
}

bool KorviThumbnail::parse(const QDomElement &element)
{
    if (Korvi::Private::elementXmlTag(element) != XmlTag) {
        return false;
    }
    // Tests presence, not content: an empty "uri" attribute is accepted.
    if (!element.hasAttribute(u"uri"_s)) {
        return false;
    }
    d->uri = element.attribute(u"uri"_s);

    if (element.hasAttribute(u"media-type"_s)) {
        // A name that the MIME database does not know gives an invalid type, which toXml then
        // leaves out.
        d->mediaType = QMimeDatabase().mimeTypeForName(element.attribute(u"media-type"_s));
    }

    // An empty dimension counts as absent; anything else must be a 32-bit unsigned number.
    const auto readDimension = [&](const QString &name, std::optional<uint32_t> &field) {
        const auto text = element.attribute(name);
        if (text.isEmpty()) {
            return true;
        }
        // The text "300" sets the field to 300, while "4294967296" is one above the 32-bit range
        // and fails the parse.
        const auto value = Korvi::Private::parseInt<uint32_t>(text);
        if (!value) {
            return false;
        }
        field = *value;
        return true;
    };
    // A bad width stops before the height is read. Values assigned until then stay, so use the
    // object only after true.
    return readDimension(u"width"_s, d->width) && readDimension(u"height"_s, d->height);
}

void KorviThumbnail::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter xml(writer);
    xml.writeStartElement(XmlTag.tag, XmlTag.xmlns);
    xml.writeAttribute(u"uri", d->uri);
    if (d->mediaType.isValid()) {
        xml.writeAttribute(u"media-type", d->mediaType.name());
    }
    Korvi::Private::writeOptionalAttribute(xml, u"width", d->width);
    Korvi::Private::writeOptionalAttribute(xml, u"height", d->height);
    xml.writeEndElement();
}
