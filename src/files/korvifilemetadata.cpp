// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvifilemetadata.h"

#include "korvidom_p.h"
#include "korvifilename_p.h"
#include "korvihash_p.h"
#include "korviutils.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::safeFilename;

// Holds the description of a shared file and converts it from a local file or an XML element and
// back to XML. Values arrive through fromFileInfo(), parse() or the setters, and toXml() writes
// those that are set. All of them live in this block, which copies of a KorviFileMetadata share
// until one is changed. Names read by parse() pass through safeFilename(), while names from the
// setter or a local file are stored as given. An unset optional means that nothing is known, which
// differs from a value of 0 or an empty string.
class KorviFileMetadataPrivate : public QSharedData
{
public:
    std::optional<QDateTime> lastModified;
    std::optional<QString> description;
    QList<KorviHash> hashes;
    std::optional<uint32_t> height;
    std::optional<uint32_t> length;
    std::optional<QMimeType> mediaType;
    std::optional<QString> filename;
    std::optional<quint64> size;
    QList<KorviThumbnail> thumbnails;
    std::optional<uint32_t> width;
};

namespace Korvi::Private {

// A name from a peer must not reach outside the folder the application saves into: keep the last
// path component only (either separator counts) and drop what names no file. A colon would still
// make it a drive-relative path ("C:evil.exe") or an alternate data stream ("name:stream") on
// Windows, and control characters can hide the real name from the user: both become "_". So do
// the controls of text direction, which make "invoice\u202Efdp.exe" show as "invoiceexe.pdf".
static bool isDirectionControl(char16_t character)
{
    // The ranges cover embeddings and overrides (U+202A to U+202E) and isolates (U+2066 to
    // U+2069), and the single values are the left-to-right, right-to-left and Arabic letter marks.
    // They have the Unicode category Other_Format, so the Other_Control test in safeFilename()
    // would miss them. All lie in the Basic Multilingual Plane, so testing one UTF-16 unit is
    // enough.
    return (character >= 0x202A && character <= 0x202E)
        || (character >= 0x2066 && character <= 0x2069) || character == 0x200E
        || character == 0x200F || character == 0x061C;
}

// Cuts first and replaces afterwards, so "docs\a:b.txt" becomes "a:b.txt" and then "a_b.txt". The
// result is never an empty string: such a name gives nullopt instead.
std::optional<QString> safeFilename(const QString &name)
{
    // lastIndexOf() returns -1 for a separator that does not occur, so a plain name starts at 0
    // and is kept whole. In "../../x.txt" the last slash is at index 5, so the component starts at
    // 6 and is "x.txt".
    const auto start = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\')) + 1;
    auto component = name.mid(start);
    // Testing after the cut also catches "dir/", which leaves an empty component, and "a/..",
    // which leaves "..". The replacement below puts in nothing but "_", so it cannot bring one of
    // these names back.
    if (component.isEmpty() || component == u"." || component == u"..") {
        return std::nullopt;
    }
    // Each hit is replaced one for one in place, so the length stays the same and "C:evil.exe"
    // becomes "C_evil.exe".
    for (auto &character : component) {
        if (character == u':' || character.category() == QChar::Other_Control
            || isDirectionControl(character.unicode())) {
            character = u'_';
        }
    }
    return component;
}

} // namespace Korvi::Private

KorviFileMetadata::KorviFileMetadata()
    : d(new KorviFileMetadataPrivate)
{ }
KorviFileMetadata::KorviFileMetadata(const KorviFileMetadata &) = default;
// A moved-from object has a null d: assign to it or destroy it, but do not call its accessors.
KorviFileMetadata::KorviFileMetadata(KorviFileMetadata &&) noexcept = default;
KorviFileMetadata::~KorviFileMetadata() = default;
KorviFileMetadata &KorviFileMetadata::operator=(const KorviFileMetadata &) = default;
KorviFileMetadata &KorviFileMetadata::operator=(KorviFileMetadata &&) noexcept = default;

KorviFileMetadata KorviFileMetadata::fromFileInfo(const QFileInfo &info)
{
    KorviFileMetadata metadata;
    metadata.d->filename = info.fileName();
    // The clamp comes before the cast because a negative size would wrap to a huge unsigned one:
    // -1 would become 18446744073709551615.
    metadata.d->size = quint64(std::max<qint64>(info.size(), 0));
    // MatchDefault may open the file to look at its content, so this can cost disk access. If
    // nothing matches, Qt gives its default type, so the field is set in that case too.
    metadata.d->mediaType = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchDefault);
    metadata.d->lastModified = info.fileTime(QFileDevice::FileModificationTime);
    return metadata;
}

const std::optional<QDateTime> &KorviFileMetadata::lastModified() const
{
    return d->lastModified;
}

void KorviFileMetadata::setLastModified(const std::optional<QDateTime> &lastModified)
{
    d->lastModified = lastModified;
}

// The reference points into the shared block. Copy the value if it has to outlive this object or a
// later change to it.
const std::optional<QString> &KorviFileMetadata::description() const
{
    return d->description;
}

void KorviFileMetadata::setDescription(const std::optional<QString> &description)
{
    d->description = description;
}

const QList<KorviHash> &KorviFileMetadata::hashes() const
{
    return d->hashes;
}

void KorviFileMetadata::setHashes(const QList<KorviHash> &hashes)
{
    d->hashes = hashes;
}

std::optional<uint32_t> KorviFileMetadata::height() const
{
    return d->height;
}

void KorviFileMetadata::setHeight(std::optional<uint32_t> height)
{
    d->height = height;
}

std::optional<uint32_t> KorviFileMetadata::width() const
{
    return d->width;
}

void KorviFileMetadata::setWidth(std::optional<uint32_t> width)
{
    d->width = width;
}

std::optional<uint32_t> KorviFileMetadata::length() const
{
    return d->length;
}

void KorviFileMetadata::setLength(std::optional<uint32_t> length)
{
    d->length = length;
}

const std::optional<QMimeType> &KorviFileMetadata::mediaType() const
{
    return d->mediaType;
}

void KorviFileMetadata::setMediaType(std::optional<QMimeType> mediaType)
{
    d->mediaType = std::move(mediaType);
}

std::optional<QString> KorviFileMetadata::filename() const
{
    return d->filename;
}

// The name is not passed through safeFilename(). Callers that take it from a peer by another way
// than parse() must do that themselves.
void KorviFileMetadata::setFilename(std::optional<QString> filename)
{
    d->filename = std::move(filename);
}

std::optional<quint64> KorviFileMetadata::size() const
{
    return d->size;
}

void KorviFileMetadata::setSize(std::optional<quint64> size)
{
    d->size = size;
}

const QList<KorviThumbnail> &KorviFileMetadata::thumbnails() const
{
    return d->thumbnails;
}

void KorviFileMetadata::setThumbnails(const QList<KorviThumbnail> &thumbnails)
{
    d->thumbnails = thumbnails;
}

bool KorviFileMetadata::parse(const QDomElement &element)
{
    if (element.isNull()) {
        return false;
    }

    // Each field is taken from its first child of that name, in any namespace; a missing child
    // leaves the field alone.
    const auto childText = [&](QStringView name) -> std::optional<QString> {
        const auto child = Korvi::Private::firstChildElement(element, name);
        if (child.isNull()) {
            return std::nullopt;
        }
        // An element that is present but empty gives an empty string, not nullopt, so an empty
        // "desc" replaces an earlier description.
        return child.text();
    };
    // Text that is not a number sets the field to 0 instead of leaving it unset: a height of "abc"
    // reads as 0, and toXml() would write that 0 again. Readers should therefore not take 0 as a
    // real measure.
    const auto readDimension = [&](QStringView name, std::optional<uint32_t> &field) {
        if (const auto text = childText(name)) {
            field = Korvi::Private::parseInt<uint32_t>(*text).value_or(0);
        }
    };

    if (const auto text = childText(u"date")) {
        d->lastModified = KorviUtils::datetimeFromString(*text);
    }
    if (auto text = childText(u"desc")) {
        d->description = std::move(text);
    }
    readDimension(u"height", d->height);
    readDimension(u"length", d->length);
    readDimension(u"width", d->width);
    if (const auto text = childText(u"media-type")) {
        // For a name that the MIME database does not know this is an invalid QMimeType in a set
        // optional, so readers need isValid() besides has_value().
        d->mediaType = QMimeDatabase().mimeTypeForName(*text);
    }
    if (const auto text = childText(u"name")) {
        // A name that safeFilename() rejects, such as "photos/..", clears the field, while a
        // missing "name" element leaves it alone.
        d->filename = safeFilename(*text);
    }
    if (const auto text = childText(u"size")) {
        // Read with 64 bits, as files can exceed the 4 GiB that the 32-bit fields could count. A
        // size of 0 can mean an empty file or unreadable text.
        d->size = Korvi::Private::parseInt<uint64_t>(*text).value_or(0);
    }

    // The hashes and the thumbnails below are assigned without a check for children, so lists set
    // before the call are replaced, unlike the optional fields.
    d->hashes = Korvi::Private::parseHashes(element);

    d->thumbnails = Korvi::Private::parseChildElements<KorviThumbnail>(element);
    return true;
}

void KorviFileMetadata::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter xml(writer);
    xml.writeStartElement(u"file", u"urn:xmpp:file:metadata:0");
    // Children in alphabetical order of their names.
    if (d->lastModified) {
        xml.writeTextOrEmptyElement(u"date", Korvi::Private::formatXmlDateTime(*d->lastModified));
    }
    if (d->description) {
        xml.writeTextOrEmptyElement(u"desc", *d->description);
    }
    Korvi::Private::writeHashes(writer, d->hashes);
    // The test is whether the optional is set, not its value, so a height of 0 is written. The
    // other numbers follow the same rule.
    if (d->height) {
        xml.writeTextOrEmptyElement(u"height", QString::number(*d->height));
    }
    if (d->length) {
        xml.writeTextOrEmptyElement(u"length", QString::number(*d->length));
    }
    if (d->mediaType) {
        xml.writeTextOrEmptyElement(u"media-type", d->mediaType->name());
    }
    if (d->filename) {
        xml.writeTextOrEmptyElement(u"name", *d->filename);
    }
    if (d->size) {
        xml.writeTextOrEmptyElement(u"size", QString::number(*d->size));
    }
    for (const auto &thumbnail : d->thumbnails) {
        thumbnail.toXml(writer);
    }
    if (d->width) {
        xml.writeTextOrEmptyElement(u"width", QString::number(*d->width));
    }
    // The wrapper and the plain writer feed the same stream, so this closes the "file" element
    // that was opened through xml.
    writer->writeEndElement();
}
