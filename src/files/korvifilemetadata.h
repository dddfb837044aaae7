// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvihash.h"
#include "korvithumbnail.h"

#include <QDateTime>
#include <QList>
#include <QMimeType>
#include <QSharedDataPointer>
#include <QString>

#include <optional>

class QDomElement;
class QFileInfo;
class QXmlStreamWriter;
class KorviFileMetadataPrivate;

// Metadata of a shared file (XEP-0446 "file" element in "urn:xmpp:file:metadata:0"). Every field
// is optional; an unset field is not written.
class KORVICORE_EXPORT KorviFileMetadata
{
public:
    KorviFileMetadata();
    KorviFileMetadata(const KorviFileMetadata &);
    KorviFileMetadata(KorviFileMetadata &&) noexcept;
    ~KorviFileMetadata();
    KorviFileMetadata &operator=(const KorviFileMetadata &);
    KorviFileMetadata &operator=(KorviFileMetadata &&) noexcept;

    // Metadata of a local file: its name without directories, its size, its media type (from the
    // name and the content) and its last modification time. Nothing else is set.
    static KorviFileMetadata fromFileInfo(const QFileInfo &info);

    const std::optional<QDateTime> &lastModified() const;
    void setLastModified(const std::optional<QDateTime> &lastModified);

    const std::optional<QString> &description() const;
    void setDescription(const std::optional<QString> &description);

    const QList<KorviHash> &hashes() const;
    void setHashes(const QList<KorviHash> &hashes);

    // Height and width in pixels.
    std::optional<uint32_t> height() const;
    void setHeight(std::optional<uint32_t> height);
    std::optional<uint32_t> width() const;
    void setWidth(std::optional<uint32_t> width);

    // Play length of audio or video, in milliseconds.
    std::optional<uint32_t> length() const;
    void setLength(std::optional<uint32_t> length);

    const std::optional<QMimeType> &mediaType() const;
    void setMediaType(std::optional<QMimeType> mediaType);

    // The file name. A name read from a peer is always a single path component: directories are
    // stripped, ":", control characters and controls of text direction become "_", and "", "."
    // and ".." read as no name, so it is safe to build a local path from it.
    std::optional<QString> filename() const;
    void setFilename(std::optional<QString> filename);

    // Size in bytes.
    std::optional<quint64> size() const;
    void setSize(std::optional<quint64> size);

    const QList<KorviThumbnail> &thumbnails() const;
    void setThumbnails(const QList<KorviThumbnail> &thumbnails);

    // Reads a metadata element; fields whose child is missing keep their value. Returns false
    // only for a null element. The caller checks the element's name.
    bool parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviFileMetadataPrivate> d;
};
