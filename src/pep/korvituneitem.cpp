// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvituneitem.h"

#include "korvidom_p.h"
#include "korvipepitem_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Holds the tune's fields in a shared private object and converts them to and from the "tune"
// payload element. The getters read that object, while the setters and parsePayload() write
// through the non-const pointer, which first detaches it from other copies. Ratings pass through
// ratingFrom() on both ways in, so a stored rating is in range or unset. serializePayload() turns
// unset numbers into empty strings, so that they are left out like empty texts.
constexpr QStringView TuneNamespace = u"http://jabber.org/protocol/tune";

// Ratings run from 1 to 10; anything else is no rating.
std::optional<quint8> ratingFrom(unsigned value)
{
    // The range check has to come before the narrowing: 257 cast to quint8 would become 1 and pass
    // as a valid rating.
    if (value < 1 || value > 10) {
        return std::nullopt;
    }
    return quint8(value);
}

} // namespace

// The copy constructor of this class is what a detach runs, so a new field must be copyable. The
// two numbers are optional because 0 is a possible length and must stay distinct from an unknown
// one.
class KorviTuneItemPrivate : public QSharedData
{
public:
    QString artist;
    std::optional<quint16> length;
    std::optional<quint8> rating;
    QString source;
    QString title;
    QString track;
    QUrl uri;
};

KorviTuneItem::KorviTuneItem()
    : d(new KorviTuneItemPrivate)
{ }

// The special members are defaulted here and not in the header because QSharedDataPointer needs
// the complete private class to copy or destroy it. A moved-from item has a null pointer and must
// be assigned again before a getter or setter is called.
KorviTuneItem::KorviTuneItem(const KorviTuneItem &) = default;
KorviTuneItem::KorviTuneItem(KorviTuneItem &&) noexcept = default;
KorviTuneItem::~KorviTuneItem() = default;
KorviTuneItem &KorviTuneItem::operator=(const KorviTuneItem &) = default;
KorviTuneItem &KorviTuneItem::operator=(KorviTuneItem &&) noexcept = default;

QString KorviTuneItem::artist() const
{
    return d->artist;
}

void KorviTuneItem::setArtist(const QString &artist)
{
    d->artist = artist;
}

std::optional<quint16> KorviTuneItem::length() const
{
    return d->length;
}

void KorviTuneItem::setLength(std::optional<quint16> length)
{
    d->length = length;
}

std::optional<quint8> KorviTuneItem::rating() const
{
    return d->rating;
}

void KorviTuneItem::setRating(std::optional<quint8> rating)
{
    d->rating = rating ? ratingFrom(*rating) : std::nullopt;
}

QString KorviTuneItem::source() const
{
    return d->source;
}

void KorviTuneItem::setSource(const QString &source)
{
    d->source = source;
}

QString KorviTuneItem::title() const
{
    return d->title;
}

void KorviTuneItem::setTitle(const QString &title)
{
    d->title = title;
}

QString KorviTuneItem::track() const
{
    return d->track;
}

void KorviTuneItem::setTrack(const QString &track)
{
    d->track = track;
}

QUrl KorviTuneItem::uri() const
{
    return d->uri;
}

void KorviTuneItem::setUri(const QUrl &uri)
{
    d->uri = uri;
}

bool KorviTuneItem::isItem(const QDomElement &element)
{
    return Korvi::Private::isPepItem(element, u"tune", TuneNamespace);
}

void KorviTuneItem::parsePayload(const QDomElement &payloadElement)
{
    using namespace Korvi::Private;
    for (auto child = firstChildElement(payloadElement); !child.isNull();
         child = nextSiblingElement(child)) {
        const auto tag = child.tagName();
        if (tag == u"artist") {
            d->artist = child.text();
        } else if (tag == u"length") {
            if (const auto length = parseInt<quint16>(child.text())) {
                d->length = length;
            }
        } else if (tag == u"rating") {
            // Parsed wider than the field so that a number too big for quint8 still reaches
            // ratingFrom(): "300" parses and unsets the rating, while "70000" does not fit quint16
            // and leaves the old one.
            if (const auto rating = parseInt<quint16>(child.text())) {
                d->rating = ratingFrom(*rating);
            }
        } else if (tag == u"source") {
            d->source = child.text();
        } else if (tag == u"title") {
            d->title = child.text();
        } else if (tag == u"track") {
            d->track = child.text();
        } else if (tag == u"uri") {
            // Tolerant mode accepts common mistakes in addresses, such as an unescaped space,
            // which strict mode would reject.
            d->uri = QUrl(child.text(), QUrl::TolerantMode);
        }
    }
}

void KorviTuneItem::serializePayload(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    // A set value gives its decimal digits and an unset one a null string. A length of 0 is
    // therefore still written as "0".
    const auto number
        = [](const auto &value) { return value ? QString::number(*value) : QString(); };
    XmlWriter w(writer);
    w.write(Element {
        u"tune",
        TuneNamespace,
        OptionalTextElement {u"artist", d->artist},
        OptionalTextElement {u"length", number(d->length)},
        OptionalTextElement {u"rating", number(d->rating)},
        OptionalTextElement {u"source", d->source},
        OptionalTextElement {u"title", d->title},
        OptionalTextElement {u"track", d->track},
        OptionalTextElement {u"uri", d->uri.toString(QUrl::FullyEncoded)},
    });
}
