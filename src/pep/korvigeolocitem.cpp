// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvigeolocitem.h"

#include "korvidom_p.h"
#include "korvipepitem_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QLocale>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

// Holds a user location and converts it to and from its "geoloc" XML payload. Parsing and the
// public setters share the same range check for coordinates, so the private data never holds one
// that is out of range or not a number. Accuracy has no such check in its setter; serializing
// filters it instead. Unset numbers and empty texts are left out of the written payload.
constexpr QStringView GeolocNamespace = u"http://jabber.org/protocol/geoloc";

// The value when it lies within [-limit, limit]; NaN fails the comparison and is dropped too.
std::optional<double> withinLimit(std::optional<double> value, double limit)
{
    // Both ends belong to the range: with a limit of 90, -90 and 90 are kept and 90.1 is dropped.
    if (value && !(std::fabs(*value) <= limit)) {
        return std::nullopt;
    }
    return value;
}

// Fixed notation (xs:decimal has no exponent) with the fewest digits that read back to the same
// double: six significant digits would move a longitude by up to ~55 m.
QString formatDecimal(double value)
{
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

// Drops infinities as well as text that is no number, which matters for accuracy because no range
// check follows there.
std::optional<double> parseFiniteNumber(const QDomElement &element)
{
    const auto value = Korvi::Private::parseFloat<double>(element.text());
    if (value && std::isfinite(*value)) {
        return value;
    }
    return std::nullopt;
}

} // namespace

// Shared between copies of an item; a setter's non-const access to `d` detaches first, so other
// copies keep their values.
class KorviGeolocItemPrivate : public QSharedData
{
public:
    std::optional<double> accuracy;
    QString country;
    QString locality;
    std::optional<double> latitude;
    std::optional<double> longitude;
};

KorviGeolocItem::KorviGeolocItem()
    : d(new KorviGeolocItemPrivate)
{ }

KorviGeolocItem::KorviGeolocItem(const KorviGeolocItem &) = default;
// Moving leaves the source without private data, so it may only be destroyed or assigned to
// afterwards. These members are defined here because the header only forward-declares the private
// class.
KorviGeolocItem::KorviGeolocItem(KorviGeolocItem &&) noexcept = default;
KorviGeolocItem::~KorviGeolocItem() = default;
KorviGeolocItem &KorviGeolocItem::operator=(const KorviGeolocItem &) = default;
KorviGeolocItem &KorviGeolocItem::operator=(KorviGeolocItem &&) noexcept = default;

std::optional<double> KorviGeolocItem::accuracy() const
{
    return d->accuracy;
}

void KorviGeolocItem::setAccuracy(std::optional<double> accuracy)
{
    d->accuracy = accuracy;
}

QString KorviGeolocItem::country() const
{
    return d->country;
}

void KorviGeolocItem::setCountry(const QString &country)
{
    d->country = country;
}

QString KorviGeolocItem::locality() const
{
    return d->locality;
}

void KorviGeolocItem::setLocality(const QString &locality)
{
    d->locality = locality;
}

std::optional<double> KorviGeolocItem::latitude() const
{
    return d->latitude;
}

void KorviGeolocItem::setLatitude(std::optional<double> latitude)
{
    // A rejected value does not keep the old one: setting 91 after 45 leaves the latitude unset.
    d->latitude = withinLimit(latitude, 90);
}

std::optional<double> KorviGeolocItem::longitude() const
{
    return d->longitude;
}

void KorviGeolocItem::setLongitude(std::optional<double> longitude)
{
    d->longitude = withinLimit(longitude, 180);
}

bool KorviGeolocItem::isItem(const QDomElement &element)
{
    return Korvi::Private::isPepItem(element, u"geoloc", GeolocNamespace);
}

void KorviGeolocItem::parsePayload(const QDomElement &payloadElement)
{
    using namespace Korvi::Private;
    for (auto child = firstChildElement(payloadElement); !child.isNull();
         child = nextSiblingElement(child)) {
        const auto tag = child.tagName();
        if (tag == u"accuracy") {
            d->accuracy = parseFiniteNumber(child);
        } else if (tag == u"country") {
            d->country = child.text();
        } else if (tag == u"lat") {
            // Goes through the setter to get the range check; a failed parse passes an empty
            // optional and clears the field.
            setLatitude(parseFiniteNumber(child));
        } else if (tag == u"locality") {
            d->locality = child.text();
        } else if (tag == u"lon") {
            setLongitude(parseFiniteNumber(child));
        }
    }
}

void KorviGeolocItem::serializePayload(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    // Non-finite accuracies have no decimal form; they are left out.
    const auto number = [](std::optional<double> value) {
        // Zero is a value: a latitude of 0 gives "0" and is written, while an unset one gives an
        // empty string and is left out.
        return value && std::isfinite(*value) ? formatDecimal(*value) : QString();
    };
    XmlWriter w(writer);
    w.write(Element {
        u"geoloc",
        GeolocNamespace,
        OptionalTextElement {u"accuracy", number(d->accuracy)},
        OptionalTextElement {u"country", d->country},
        OptionalTextElement {u"lat", number(d->latitude)},
        OptionalTextElement {u"locality", d->locality},
        OptionalTextElement {u"lon", number(d->longitude)},
    });
}
