// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvipubsubbaseitem.h"

#include <QMetaType>
#include <QSharedDataPointer>
#include <QString>

#include <optional>

class KorviGeolocItemPrivate;

// A user location (XEP-0080) as a PEP item: the "geoloc" payload in
// "http://jabber.org/protocol/geoloc" with the country, locality, coordinates and their accuracy.
// Other location fields of a received payload are not kept.
class KORVICORE_EXPORT KorviGeolocItem : public KorviPubSubBaseItem
{
public:
    // Empty id and publisher, every field unset or empty.
    KorviGeolocItem();
    KorviGeolocItem(const KorviGeolocItem &);
    KorviGeolocItem(KorviGeolocItem &&) noexcept;
    ~KorviGeolocItem() override;
    KorviGeolocItem &operator=(const KorviGeolocItem &);
    KorviGeolocItem &operator=(KorviGeolocItem &&) noexcept;

    // Horizontal error in metres ("accuracy"); stored as given.
    std::optional<double> accuracy() const;
    void setAccuracy(std::optional<double> accuracy);

    // The nation ("country").
    QString country() const;
    void setCountry(const QString &country);

    // Town or city ("locality").
    QString locality() const;
    void setLocality(const QString &locality);

    // Decimal degrees north ("lat"). A value whose magnitude exceeds 90, or that is not a number,
    // unsets the latitude.
    std::optional<double> latitude() const;
    void setLatitude(std::optional<double> latitude);

    // Decimal degrees east ("lon"). A value whose magnitude exceeds 180, or that is not a number,
    // unsets the longitude.
    std::optional<double> longitude() const;
    void setLongitude(std::optional<double> longitude);

    // True for an "item" without child element or whose first child element is "geoloc" in
    // "http://jabber.org/protocol/geoloc".
    static bool isItem(const QDomElement &element);

protected:
    // Reads the known children of any namespace; a later duplicate wins, text that is not a
    // finite number or a coordinate out of range leaves the field unset, a missing child keeps
    // the field's value.
    void parsePayload(const QDomElement &payloadElement) override;
    // Writes "geoloc" with the fields that are set or not empty. Numbers are written in fixed
    // notation with the fewest digits that read back to the same double.
    void serializePayload(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviGeolocItemPrivate> d;
};

Q_DECLARE_METATYPE(KorviGeolocItem)
