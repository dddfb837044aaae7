// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvihttpuploadiq.h"

#include "korvidom_p.h"
#include "korviiqrecognisers_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QMimeDatabase>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Converts the two stanzas of an HTTP upload negotiation between XML and values: the request that
// describes a file, and the slot that answers with a PUT URL, its headers and a GET URL. Both
// classes keep their values in implicitly shared private data. Slot headers, whether set by a
// caller or parsed from a stanza, pass through the one filter in setPutHeaders, so the writer and
// the upload manager can use the stored ones as they are.
constexpr QStringView UploadNs = u"urn:xmpp:http:upload:0";

// The value as a header may carry it: line breaks go, as XEP-0363 asks of clients; any other
// control character leaves nothing.
std::optional<QString> headerValue(QString value)
{
    // Line breaks go before the check below, so they do not cost the header: "a", CR, LF, "b"
    // becomes "ab", while a value with a tab gives nullopt.
    value.remove(u'\r');
    value.remove(u'\n');
    const bool control = std::any_of(value.cbegin(), value.cend(), [](QChar c) {
        return c.unicode() < 0x20 || c.unicode() == 0x7f;
    });
    if (control) {
        return std::nullopt;
    }
    return value;
}

QUrl urlOf(const QDomElement &element)
{
    // The attribute holds an already encoded URL, so its escapes are kept as escapes. A missing
    // element or attribute gives an empty URL.
    return QUrl::fromEncoded(element.attribute(u"url"_s).toUtf8(), QUrl::TolerantMode);
}

} // namespace

// Copies of the request share this object until a setter writes through d, which then makes its
// own copy.
class KorviHttpUploadRequestIqPrivate : public QSharedData
{
public:
    QString fileName;
    qint64 size = 0;
    QMimeType contentType;
};

KorviHttpUploadRequestIq::KorviHttpUploadRequestIq()
    : KorviIq(KorviIq::Get)
    , d(new KorviHttpUploadRequestIqPrivate)
{ }

// The special members are defined in this file because QSharedDataPointer needs the complete
// private class. A moved-from request has a null d and may only be assigned to or destroyed.
KorviHttpUploadRequestIq::KorviHttpUploadRequestIq(const KorviHttpUploadRequestIq &) = default;
KorviHttpUploadRequestIq::KorviHttpUploadRequestIq(KorviHttpUploadRequestIq &&) noexcept = default;
KorviHttpUploadRequestIq::~KorviHttpUploadRequestIq() = default;
KorviHttpUploadRequestIq &KorviHttpUploadRequestIq::operator=(const KorviHttpUploadRequestIq &)
    = default;
KorviHttpUploadRequestIq &KorviHttpUploadRequestIq::operator=(KorviHttpUploadRequestIq &&) noexcept
    = default;

QString KorviHttpUploadRequestIq::fileName() const
{
    return d->fileName;
}

void KorviHttpUploadRequestIq::setFileName(const QString &fileName)
{
    d->fileName = fileName;
}

qint64 KorviHttpUploadRequestIq::size() const
{
    return d->size;
}

void KorviHttpUploadRequestIq::setSize(qint64 size)
{
    d->size = size;
}

QMimeType KorviHttpUploadRequestIq::contentType() const
{
    return d->contentType;
}

void KorviHttpUploadRequestIq::setContentType(const QMimeType &type)
{
    d->contentType = type;
}

bool KorviHttpUploadRequestIq::isHttpUploadRequestIq(const QDomElement &element)
{
    // The qualified name is needed: inside the class, the bare name would find this member and
    // call itself without end.
    return Korvi::Private::isHttpUploadRequestIq(element);
}

void KorviHttpUploadRequestIq::parseElementFromChild(const QDomElement &element)
{
    // Without a request child this is a null element, whose attributes read as empty: the name
    // becomes empty and the size 0.
    const auto request = element.firstChildElement(u"request"_s);
    d->fileName = request.attribute(u"filename"_s);
    d->size = parseInt<qint64>(request.attribute(u"size"_s)).value_or(0);
    if (request.hasAttribute(u"content-type"_s)) {
        QMimeDatabase database;
        // The lookup also resolves aliases, so the name written back later can differ from the one
        // received.
        const auto type = database.mimeTypeForName(request.attribute(u"content-type"_s));
        if (type.isValid() && !type.isDefault()) {
            d->contentType = type;
        }
    }
}

void KorviHttpUploadRequestIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(PayloadXmlTag.tag, UploadNs);
    w.writeAttribute(u"filename", d->fileName);
    w.writeAttribute(u"size", QString::number(d->size));
    if (d->contentType.isValid()) {
        w.writeAttribute(u"content-type", d->contentType.name());
    }
    w.writeEndElement();
}

class KorviHttpUploadSlotIqPrivate : public QSharedData
{
public:
    QUrl putUrl;
    QUrl getUrl;
    // Filled only by setPutHeaders, which keeps the filter in force; do not insert into it
    // elsewhere.
    QMap<QString, QString> putHeaders;
};

KorviHttpUploadSlotIq::KorviHttpUploadSlotIq()
    : KorviIq(KorviIq::Get)
    , d(new KorviHttpUploadSlotIqPrivate)
{ }

KorviHttpUploadSlotIq::KorviHttpUploadSlotIq(const KorviHttpUploadSlotIq &) = default;
KorviHttpUploadSlotIq::KorviHttpUploadSlotIq(KorviHttpUploadSlotIq &&) noexcept = default;
KorviHttpUploadSlotIq::~KorviHttpUploadSlotIq() = default;
KorviHttpUploadSlotIq &KorviHttpUploadSlotIq::operator=(const KorviHttpUploadSlotIq &) = default;
KorviHttpUploadSlotIq &KorviHttpUploadSlotIq::operator=(KorviHttpUploadSlotIq &&) noexcept = default;

QUrl KorviHttpUploadSlotIq::putUrl() const
{
    return d->putUrl;
}

void KorviHttpUploadSlotIq::setPutUrl(const QUrl &url)
{
    d->putUrl = url;
}

QUrl KorviHttpUploadSlotIq::getUrl() const
{
    return d->getUrl;
}

void KorviHttpUploadSlotIq::setGetUrl(const QUrl &url)
{
    d->getUrl = url;
}

QMap<QString, QString> KorviHttpUploadSlotIq::putHeaders() const
{
    return d->putHeaders;
}

void KorviHttpUploadSlotIq::setPutHeaders(const QMap<QString, QString> &headers)
{
    // The new headers replace the old ones and are not merged with them.
    d->putHeaders.clear();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        // The comparison is case-sensitive: "Cookie" stays, "cookie" is skipped.
        if (it.key() != u"Authorization" && it.key() != u"Cookie" && it.key() != u"Expires") {
            continue;
        }
        // Only nullopt drops the header; a value left empty by the removal of line breaks is still
        // stored.
        if (auto value = headerValue(it.value())) {
            d->putHeaders.insert(it.key(), *value);
        }
    }
}

bool KorviHttpUploadSlotIq::isHttpUploadSlotIq(const QDomElement &element)
{
    return Korvi::Private::isHttpUploadSlotIq(element);
}

void KorviHttpUploadSlotIq::parseElementFromChild(const QDomElement &element)
{
    // Missing elements are no error here: they lead to empty URLs, which the upload manager later
    // refuses because their scheme is not https.
    const auto slot = element.firstChildElement(u"slot"_s);
    const auto put = slot.firstChildElement(u"put"_s);
    d->getUrl = urlOf(slot.firstChildElement(u"get"_s));
    d->putUrl = urlOf(put);
    if (put.hasChildNodes()) {
        QMap<QString, QString> headers;
        for (auto header = firstChildElement(put, u"header"); !header.isNull();
             header = nextSiblingElement(header, u"header")) {
            // A name that occurs twice keeps its last value, as insert replaces the earlier one.
            headers.insert(header.attribute(u"name"_s), header.text());
        }
        // Goes through the setter so that headers from the server meet the same filter as those
        // set by a caller.
        setPutHeaders(headers);
    }
}

void KorviHttpUploadSlotIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(PayloadXmlTag.tag, UploadNs);
    w.writeStartElement(u"put");
    w.writeAttribute(u"url", QString::fromUtf8(d->putUrl.toEncoded(QUrl::FullyEncoded)));
    // The map is sorted by name, so the output order is Authorization, Cookie, Expires, whatever
    // order they arrived in.
    for (auto it = d->putHeaders.cbegin(); it != d->putHeaders.cend(); ++it) {
        w.writeStartElement(u"header");
        w.writeAttribute(u"name", it.key());
        w.writeCharacters(it.value());
        w.writeEndElement();
    }
    // Closes put before get is opened, so that the two are siblings inside slot, where the parser
    // looks for them.
    w.writeEndElement();
    w.writeStartElement(u"get");
    w.writeAttribute(u"url", QString::fromUtf8(d->getUrl.toEncoded(QUrl::FullyEncoded)));
    w.writeEndElement();
    w.writeEndElement();
}
