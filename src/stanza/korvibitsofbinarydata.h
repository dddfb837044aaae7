// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvibitsofbinarycontentid.h"
#include "korviglobal.h"
#include "korvixmltag.h"

#include <QByteArray>
#include <QList>
#include <QMimeType>
#include <QSharedDataPointer>
#include <QStringView>

#include <optional>

class QDomElement;
class QXmlStreamWriter;

class KorviBitsOfBinaryDataPrivate;

// One XEP-0231 bits-of-binary object: a small piece of data named by the hash of its bytes, with
// its content type and how long it may be cached. Written as "data" in "urn:xmpp:bob".
class KORVICORE_EXPORT KorviBitsOfBinaryData
{
public:
    static constexpr KorviXmlTag XmlTag = {u"data", u"urn:xmpp:bob"};

    KorviBitsOfBinaryData();
    KorviBitsOfBinaryData(const KorviBitsOfBinaryData &);
    KorviBitsOfBinaryData(KorviBitsOfBinaryData &&) noexcept;
    ~KorviBitsOfBinaryData();
    KorviBitsOfBinaryData &operator=(const KorviBitsOfBinaryData &);
    KorviBitsOfBinaryData &operator=(KorviBitsOfBinaryData &&) noexcept;

    // A data object holding the bytes, named by their SHA-1 hash.
    static KorviBitsOfBinaryData fromByteArray(QByteArray data);

    KorviBitsOfBinaryContentId cid() const;
    void setCid(const KorviBitsOfBinaryContentId &cid);

    // Seconds the data may be cached; -1 when not given.
    int maxAge() const;
    void setMaxAge(int maxAge);

    QMimeType contentType() const;
    void setContentType(const QMimeType &contentType);

    QByteArray data() const;
    void setData(const QByteArray &data);

    // True for "data" in "urn:xmpp:bob".
    static bool isBitsOfBinaryData(const QDomElement &element);

    // Read and write the "data" element itself.
    void parseElementFromChild(const QDomElement &dataElement);
    void toXmlElementFromChild(QXmlStreamWriter *writer) const;

    bool operator==(const KorviBitsOfBinaryData &other) const;
    bool operator!=(const KorviBitsOfBinaryData &other) const { return !(*this == other); }

private:
    QSharedDataPointer<KorviBitsOfBinaryDataPrivate> d;
};

// The bits-of-binary objects of a stanza.
class KORVICORE_EXPORT KorviBitsOfBinaryDataList : public QList<KorviBitsOfBinaryData>
{
public:
    using QList<KorviBitsOfBinaryData>::QList;

    // Replaces the list by every "data" child in "urn:xmpp:bob" of the parent.
    void parse(const QDomElement &parent);
    void toXml(QXmlStreamWriter *writer) const;

    // The first object with this content id, or nothing.
    std::optional<KorviBitsOfBinaryData> find(const KorviBitsOfBinaryContentId &cid) const;
};
