// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvibitsofbinarydata.h"

#include "korvidigest_p.h"
#include "korvidom_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QMimeDatabase>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

// Holds one bits-of-binary object in implicitly shared data and converts it, alone or as a list,
// from and to "data" elements. Only fromByteArray() derives the content id from the bytes; the
// setters and the parser store each field independently, so changing the data leaves the id as it
// was. The list reads and writes through the methods of the single object and looks objects up by
// comparing ids.
class KorviBitsOfBinaryDataPrivate : public QSharedData
{
public:
    KorviBitsOfBinaryContentId cid;
    int maxAge = -1;
    QMimeType contentType;
    QByteArray data;
};

KorviBitsOfBinaryData::KorviBitsOfBinaryData()
    : d(new KorviBitsOfBinaryDataPrivate)
{ }

KorviBitsOfBinaryData::KorviBitsOfBinaryData(const KorviBitsOfBinaryData &) = default;
KorviBitsOfBinaryData::KorviBitsOfBinaryData(KorviBitsOfBinaryData &&) noexcept = default;
KorviBitsOfBinaryData::~KorviBitsOfBinaryData() = default;
KorviBitsOfBinaryData &KorviBitsOfBinaryData::operator=(const KorviBitsOfBinaryData &) = default;
KorviBitsOfBinaryData &
KorviBitsOfBinaryData::operator=(KorviBitsOfBinaryData &&) noexcept = default;

KorviBitsOfBinaryData KorviBitsOfBinaryData::fromByteArray(QByteArray data)
{
    KorviBitsOfBinaryContentId cid;
    cid.setAlgorithm(QCryptographicHash::Sha1);
    // The digest has to be taken before the bytes are moved into the result below, since a
    // moved-from array no longer holds them.
    cid.setHash(Korvi::Private::digest(QCryptographicHash::Sha1, data));

    KorviBitsOfBinaryData result;
    result.d->cid = cid;
    result.d->data = std::move(data);
    return result;
}

KorviBitsOfBinaryContentId KorviBitsOfBinaryData::cid() const
{
    return d->cid;
}

void KorviBitsOfBinaryData::setCid(const KorviBitsOfBinaryContentId &cid)
{
    d->cid = cid;
}

int KorviBitsOfBinaryData::maxAge() const
{
    return d->maxAge;
}

void KorviBitsOfBinaryData::setMaxAge(int maxAge)
{
    d->maxAge = maxAge;
}

QMimeType KorviBitsOfBinaryData::contentType() const
{
    return d->contentType;
}

void KorviBitsOfBinaryData::setContentType(const QMimeType &contentType)
{
    d->contentType = contentType;
}

QByteArray KorviBitsOfBinaryData::data() const
{
    return d->data;
}

void KorviBitsOfBinaryData::setData(const QByteArray &data)
{
    d->data = data;
}

bool KorviBitsOfBinaryData::isBitsOfBinaryData(const QDomElement &element)
{
    return element.tagName() == XmlTag.tag && element.namespaceURI() == XmlTag.xmlns;
}

void KorviBitsOfBinaryData::parseElementFromChild(const QDomElement &dataElement)
{
    // Each field is assigned even when its attribute is absent, so an object that is parsed into
    // again keeps nothing from before.
    d->cid = KorviBitsOfBinaryContentId::fromContentId(dataElement.attribute(u"cid"_s));
    // An absent attribute reads as -1, which the writer leaves out; 0 is a real value and is
    // written.
    d->maxAge = dataElement.attribute(u"max-age"_s, u"-1"_s).toInt();
    // An unknown or absent type name gives an invalid QMimeType. Its name is empty, so the writer
    // omits the attribute.
    d->contentType = QMimeDatabase().mimeTypeForName(dataElement.attribute(u"type"_s));
    // Text that cannot be decoded leaves the data empty; the other fields are still kept.
    d->data = Korvi::Private::parseBase64(dataElement.text()).value_or(QByteArray());
}

void KorviBitsOfBinaryData::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    w.writeStartElement(XmlTag.tag, XmlTag.xmlns);
    // An id that is not valid gives an empty string here, so the element is written without a
    // "cid".
    if (const auto cid = d->cid.toContentId(); !cid.isEmpty()) {
        w.writeAttribute(u"cid", cid);
    }
    if (d->maxAge >= 0) {
        w.writeAttribute(u"max-age", QString::number(d->maxAge));
    }
    if (const auto type = d->contentType.name(); !type.isEmpty()) {
        w.writeAttribute(u"type", type);
    }
    // The wrapper and the plain writer feed the same stream, so the element opened through the one
    // can be closed through the other.
    Korvi::Private::writeBase64Text(writer, d->data);
    writer->writeEndElement();
}

bool KorviBitsOfBinaryData::operator==(const KorviBitsOfBinaryData &other) const
{
    return d == other.d
        || (d->cid == other.d->cid && d->maxAge == other.d->maxAge
            && d->contentType == other.d->contentType && d->data == other.d->data);
}

void KorviBitsOfBinaryDataList::parse(const QDomElement &parent)
{
    using Korvi::Private::firstChildElement;
    using Korvi::Private::nextSiblingElement;

    // Without this, parsing a second stanza would add to the objects of the first.
    clear();
    for (auto element = firstChildElement(parent, KorviBitsOfBinaryData::XmlTag.tag,
                                          KorviBitsOfBinaryData::XmlTag.xmlns);
         !element.isNull(); element = nextSiblingElement(element, KorviBitsOfBinaryData::XmlTag.tag,
                                                         KorviBitsOfBinaryData::XmlTag.xmlns)) {
        KorviBitsOfBinaryData data;
        data.parseElementFromChild(element);
        append(std::move(data));
    }
}

void KorviBitsOfBinaryDataList::toXml(QXmlStreamWriter *writer) const
{
    for (const auto &data : *this) {
        data.toXmlElementFromChild(writer);
    }
}

std::optional<KorviBitsOfBinaryData>
KorviBitsOfBinaryDataList::find(const KorviBitsOfBinaryContentId &cid) const
{
    for (const auto &data : *this) {
        // Default ids compare equal, so searching for a default id finds the first object whose
        // "cid" was missing or malformed.
        if (data.cid() == cid) {
            return data;
        }
    }
    return {};
}
