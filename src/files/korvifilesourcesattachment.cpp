// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvifilesourcesattachment.h"

#include "korvidom_p.h"
#include "korvifilesources_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

// Holds the two lists of file sources and the announcement id of one attachment, and converts them
// from and to XML. The data sits in an implicitly shared block: copying an attachment shares the
// block, and a setter detaches a private copy first, so other copies keep their values. fromDom()
// fills a fresh object and toXml() writes the same three fields back.
class KorviFileSourcesAttachmentPrivate : public QSharedData
{
public:
    QString id;
    QList<KorviHttpFileSource> httpSources;
    QList<KorviEncryptedFileSource> encryptedSources;
};

KorviFileSourcesAttachment::KorviFileSourcesAttachment()
    : d(new KorviFileSourcesAttachmentPrivate)
{ }
KorviFileSourcesAttachment::KorviFileSourcesAttachment(const KorviFileSourcesAttachment &)
    = default;
// A moved-from attachment holds no data block, so it may only be assigned to or destroyed; the
// accessors would dereference null.
KorviFileSourcesAttachment::KorviFileSourcesAttachment(
    KorviFileSourcesAttachment &&) noexcept = default;
KorviFileSourcesAttachment::~KorviFileSourcesAttachment() = default;
KorviFileSourcesAttachment &
KorviFileSourcesAttachment::operator=(const KorviFileSourcesAttachment &)
    = default;
KorviFileSourcesAttachment &
KorviFileSourcesAttachment::operator=(KorviFileSourcesAttachment &&) noexcept = default;

// The reference points into the shared block: take a copy if it must outlive this object or a
// later change to it.
const QString &KorviFileSourcesAttachment::id() const
{
    return d->id;
}

void KorviFileSourcesAttachment::setId(const QString &id)
{
    d->id = id;
}

const QList<KorviHttpFileSource> &KorviFileSourcesAttachment::httpSources() const
{
    return d->httpSources;
}

void KorviFileSourcesAttachment::setHttpSources(const QList<KorviHttpFileSource> &httpSources)
{
    d->httpSources = httpSources;
}

const QList<KorviEncryptedFileSource> &KorviFileSourcesAttachment::encryptedSources() const
{
    return d->encryptedSources;
}

void KorviFileSourcesAttachment::setEncryptedSources(
    const QList<KorviEncryptedFileSource> &encryptedSources)
{
    d->encryptedSources = encryptedSources;
}

std::optional<KorviFileSourcesAttachment>
KorviFileSourcesAttachment::fromDom(const QDomElement &element)
{
    if (element.tagName() != u"sources" || element.namespaceURI() != u"urn:xmpp:sfs:0") {
        return std::nullopt;
    }
    KorviFileSourcesAttachment attachment;
    // A missing "id" attribute is not an error and leaves the id empty, so callers that need one
    // must check.
    attachment.d->id = element.attribute(u"id"_s);
    // Sorting the children into two lists keeps the order within each kind but loses the order
    // between a "url-data" and an "encrypted" child.
    attachment.d->httpSources = Korvi::Private::parseHttpFileSources(element);
    attachment.d->encryptedSources = Korvi::Private::parseEncryptedFileSources(element);
    return attachment;
}

void KorviFileSourcesAttachment::toXml(Korvi::Private::XmlWriter &writer) const
{
    writer.writeStartElement(u"sources", u"urn:xmpp:sfs:0");
    writer.writeAttribute(u"id", d->id);
    writer.write(d->httpSources, d->encryptedSources);
    writer.writeEndElement();
}
