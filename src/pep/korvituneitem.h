// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvipubsubbaseitem.h"

#include <QMetaType>
#include <QSharedDataPointer>
#include <QString>
#include <QUrl>

#include <optional>

class KorviTuneItemPrivate;

// A user tune (XEP-0118) as a PEP item: the "tune" payload in "http://jabber.org/protocol/tune",
// what the user is listening to. An item with every field empty or unset is the "stopped" tune.
class KORVICORE_EXPORT KorviTuneItem : public KorviPubSubBaseItem
{
public:
    // Empty id and publisher, every field empty or unset.
    KorviTuneItem();
    KorviTuneItem(const KorviTuneItem &);
    KorviTuneItem(KorviTuneItem &&) noexcept;
    ~KorviTuneItem() override;
    KorviTuneItem &operator=(const KorviTuneItem &);
    KorviTuneItem &operator=(KorviTuneItem &&) noexcept;

    // The artist or performer ("artist").
    QString artist() const;
    void setArtist(const QString &artist);

    // The duration in seconds ("length"); unset when unknown.
    std::optional<quint16> length() const;
    void setLength(std::optional<quint16> length);

    // The user's rating from 1 to 10 ("rating"); any other value unsets it.
    std::optional<quint8> rating() const;
    void setRating(std::optional<quint8> rating);

    // The album or other collection ("source").
    QString source() const;
    void setSource(const QString &source);

    // The title ("title").
    QString title() const;
    void setTitle(const QString &title);

    // The track number or other position in the source ("track").
    QString track() const;
    void setTrack(const QString &track);

    // A URL or URI pointing to information about the piece ("uri").
    QUrl uri() const;
    void setUri(const QUrl &uri);

    // True for an "item" without child element or whose first child element is "tune" in
    // "http://jabber.org/protocol/tune".
    static bool isItem(const QDomElement &element);

protected:
    // Reads the known children of any namespace; a later duplicate wins, a missing child keeps
    // the field's value. A "length" or "rating" that is not a decimal number up to 65535 keeps
    // the field's value; a rating outside 1 to 10 unsets it.
    void parsePayload(const QDomElement &payloadElement) override;
    // Writes "tune" with the fields that are set or not empty, in the order artist, length,
    // rating, source, title, track, uri (fully percent-encoded); nothing set gives "<tune/>".
    void serializePayload(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviTuneItemPrivate> d;
};

Q_DECLARE_METATYPE(KorviTuneItem)
