// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvifileshare.h"

#include "korvidom_p.h"
#include "korvifilesources_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

// Holds one announced file, its metadata plus two typed lists of sources, and converts it from and
// to XML. parse() hands the "file" child to KorviFileMetadata and the "sources" child to the
// parser of each source type, and toXml() writes the same structure back. visitSources() and
// addSource() wrap the two lists in std::any, so code that handles sources need not know which
// list one belongs to. This table supplies the texts of the disposition attribute for both
// directions.
template<> struct Korvi::Private::EnumTable<KorviFileShare::Disposition>
{
    static constexpr auto rows = enumRows<KorviFileShare::Disposition>({
        {KorviFileShare::Disposition::Inline, u"inline"},
        {KorviFileShare::Disposition::Attachment, u"attachment"},
    });
};

class KorviFileSharePrivate : public QSharedData
{
public:
    KorviFileMetadata metadata;
    QString id;
    QList<KorviHttpFileSource> httpSources;
    QList<KorviEncryptedFileSource> encryptedSources;
    // Kept optional so that "not given" stays distinct from an explicit Inline: toXml() leaves the
    // attribute out for the first and writes it for the second.
    std::optional<KorviFileShare::Disposition> disposition;
};

KorviFileShare::KorviFileShare()
    : d(new KorviFileSharePrivate)
{ }
KorviFileShare::KorviFileShare(const KorviFileShare &) = default;
KorviFileShare::KorviFileShare(KorviFileShare &&) noexcept = default;
KorviFileShare::~KorviFileShare() = default;
KorviFileShare &KorviFileShare::operator=(const KorviFileShare &) = default;
KorviFileShare &KorviFileShare::operator=(KorviFileShare &&) noexcept = default;

KorviFileShare::Disposition KorviFileShare::disposition() const
{
    return d->disposition.value_or(Disposition::Inline);
}

std::optional<KorviFileShare::Disposition> KorviFileShare::dispositionOpt() const
{
    return d->disposition;
}

void KorviFileShare::setDisposition(std::optional<Disposition> disposition)
{
    d->disposition = disposition;
}

const QString &KorviFileShare::id() const
{
    return d->id;
}

void KorviFileShare::setId(const QString &id)
{
    d->id = id;
}

const KorviFileMetadata &KorviFileShare::metadata() const
{
    return d->metadata;
}

void KorviFileShare::setMetadata(const KorviFileMetadata &metadata)
{
    d->metadata = metadata;
}

const QList<KorviHttpFileSource> &KorviFileShare::httpSources() const
{
    return d->httpSources;
}

void KorviFileShare::setHttpSources(const QList<KorviHttpFileSource> &httpSources)
{
    d->httpSources = httpSources;
}

const QList<KorviEncryptedFileSource> &KorviFileShare::encryptedSources() const
{
    return d->encryptedSources;
}

void KorviFileShare::setEncryptedSources(const QList<KorviEncryptedFileSource> &encryptedSources)
{
    d->encryptedSources = encryptedSources;
}

// The visitor runs before this call returns and gets a copy of each source, so it may keep the
// std::any. If it accepts an HTTP source, the encrypted ones are not offered at all.
void KorviFileShare::visitSources(std::function<bool(const std::any &)> &&visitor) const
{
    for (const auto &source : d->httpSources) {
        if (visitor(std::any(source))) {
            return;
        }
    }
    for (const auto &source : d->encryptedSources) {
        if (visitor(std::any(source))) {
            return;
        }
    }
}

void KorviFileShare::addSource(const std::any &source)
{
    // The pointer form of any_cast gives null for another type or an empty std::any, where the
    // reference form would throw.
    if (const auto *http = std::any_cast<KorviHttpFileSource>(&source)) {
        d->httpSources.append(*http);
    } else if (const auto *encrypted = std::any_cast<KorviEncryptedFileSource>(&source)) {
        d->encryptedSources.append(*encrypted);
    }
}

bool KorviFileShare::parse(const QDomElement &element)
{
    if (Korvi::Private::elementXmlTag(element) != XmlTag) {
        return false;
    }
    // An absent or unknown value does not fail the parse. It resets the field to nullopt, which
    // disposition() reports as Inline.
    d->disposition
        = Korvi::Private::enumFromString<Disposition>(element.attribute(u"disposition"_s));
    d->id = element.attribute(u"id"_s);

    const auto file = Korvi::Private::firstChildElement(element, u"file");
    // By now the disposition and id are already replaced, so a share that failed to parse can mix
    // new and old values.
    if (file.isNull()) {
        return false;
    }
    // KorviFileMetadata::parse() keeps fields whose child is missing. Without this reset, a reused
    // share could show the size or name of the previous file.
    d->metadata = KorviFileMetadata();
    d->metadata.parse(file);

    // The element is optional here, unlike in KorviEncryptedFileSource::parse(). Without it the
    // call succeeds and both lists keep what they held.
    if (const auto sources = Korvi::Private::firstChildElement(element, u"sources", XmlTag.xmlns);
        !sources.isNull()) {
        d->httpSources = Korvi::Private::parseHttpFileSources(sources);
        d->encryptedSources = Korvi::Private::parseEncryptedFileSources(sources);
    }
    return true;
}

void KorviFileShare::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter xml(writer);
    xml.writeStartElement(XmlTag.tag, XmlTag.xmlns);
    if (d->disposition) {
        xml.writeAttribute(u"disposition", Korvi::Private::enumToString(*d->disposition));
    }
    // Attributes have to be written before the metadata opens a child element, since
    // QXmlStreamWriter accepts them only right after a start element.
    Korvi::Private::writeOptionalAttribute(xml, u"id", d->id);
    d->metadata.toXml(writer);
    // Inherits the namespace of "file-sharing".
    xml.writeStartElement(u"sources");
    // Sources are grouped by type, so a share that listed an encrypted source before an HTTP one
    // is written back with the HTTP one first.
    xml.write(d->httpSources, d->encryptedSources);
    xml.writeEndElement();
    xml.writeEndElement();
}
