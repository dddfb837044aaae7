// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvixmltag.h"

#include <QSharedDataPointer>
#include <QString>

#include <optional>

class QDomElement;
class QMimeType;
class QXmlStreamWriter;
class KorviThumbnailPrivate;

// A reference to a thumbnail of a shared file (XEP-0264 "thumbnail" element): where it can be
// fetched, its media type and its size in pixels.
class KORVICORE_EXPORT KorviThumbnail
{
public:
    static constexpr KorviXmlTag XmlTag = {u"thumbnail", u"urn:xmpp:thumbs:1"};

    KorviThumbnail();
    KorviThumbnail(const KorviThumbnail &);
    KorviThumbnail(KorviThumbnail &&) noexcept;
    ~KorviThumbnail();
    KorviThumbnail &operator=(const KorviThumbnail &);
    KorviThumbnail &operator=(KorviThumbnail &&) noexcept;

    // Where the thumbnail can be fetched (for example an HTTP or a "cid:" URI).
    const QString &uri() const;
    void setUri(const QString &uri);

    // Media type of the thumbnail picture; invalid when not known.
    const QMimeType &mediaType() const;
    void setMediaType(const QMimeType &mediaType);

    // Width and height in pixels, when given.
    std::optional<uint32_t> width() const;
    void setWidth(std::optional<uint32_t> width);
    std::optional<uint32_t> height() const;
    void setHeight(std::optional<uint32_t> height);

    // Reads a "thumbnail" element. Returns false for another element, for one without "uri" and
    // for a width or height that is not a 32-bit unsigned number.
    bool parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviThumbnailPrivate> d;
};
