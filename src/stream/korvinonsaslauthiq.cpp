// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvinonsaslauthiq.h"

#include "korvidom_p.h"
#include "korviiqrecognisers_p.h"
#include "korvixmlwriter_p.h"

#include <QCryptographicHash>
#include <QDomElement>

// Carries the credentials of a non-SASL login request between the program and its XML form. The
// setters or parseElementFromChild() fill the fields, and toXmlElementFromChild() writes them out.
// The password and the digest are independent fields: setting one neither fills nor clears the
// other. The digest is held as raw bytes and is hexadecimal only in the XML.
class KorviNonSASLAuthIqPrivate : public QSharedData
{
public:
    QString username;
    QByteArray digest;
    QString password;
    QString resource;
};

KorviNonSASLAuthIq::KorviNonSASLAuthIq()
    : KorviIq(KorviIq::Set)
    , d(new KorviNonSASLAuthIqPrivate)
{ }

KorviNonSASLAuthIq::KorviNonSASLAuthIq(const KorviNonSASLAuthIq &) = default;
KorviNonSASLAuthIq::KorviNonSASLAuthIq(KorviNonSASLAuthIq &&) noexcept = default;
KorviNonSASLAuthIq::~KorviNonSASLAuthIq() = default;
KorviNonSASLAuthIq &KorviNonSASLAuthIq::operator=(const KorviNonSASLAuthIq &) = default;
KorviNonSASLAuthIq &KorviNonSASLAuthIq::operator=(KorviNonSASLAuthIq &&) noexcept = default;

QString KorviNonSASLAuthIq::username() const
{
    return d->username;
}

void KorviNonSASLAuthIq::setUsername(const QString &username)
{
    d->username = username;
}

QByteArray KorviNonSASLAuthIq::digest() const
{
    return d->digest;
}

// Hashes the stream id followed by the password, both as UTF-8, into 20 raw bytes. The order
// matters, as the other side must hash the same sequence, and a digest made for one stream id does
// not fit another.
void KorviNonSASLAuthIq::setDigest(const QString &streamId, const QString &password)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(streamId.toUtf8());
    hash.addData(password.toUtf8());
    d->digest = hash.result();
}

QString KorviNonSASLAuthIq::password() const
{
    return d->password;
}

void KorviNonSASLAuthIq::setPassword(const QString &password)
{
    d->password = password;
}

QString KorviNonSASLAuthIq::resource() const
{
    return d->resource;
}

void KorviNonSASLAuthIq::setResource(const QString &resource)
{
    d->resource = resource;
}

bool KorviNonSASLAuthIq::isNonSASLAuthIq(const QDomElement &element)
{
    return Korvi::Private::isNonSASLAuthIq(element);
}

// The fields are looked up inside the "query" child, not in the IQ element itself. All four are
// assigned, so nothing set before parsing survives.
void KorviNonSASLAuthIq::parseElementFromChild(const QDomElement &element)
{
    using Korvi::Private::firstChildElement;
    const auto query = firstChildElement(element, u"query");
    d->username = firstChildElement(query, u"username").text();
    d->password = firstChildElement(query, u"password").text();
    // Characters that are not hexadecimal digits are skipped.
    d->digest = QByteArray::fromHex(firstChildElement(query, u"digest").text().toLatin1());
    d->resource = firstChildElement(query, u"resource").text();
}

void KorviNonSASLAuthIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    // Two digits per byte, so the 20 bytes from setDigest() become 40 characters; parsing reverses
    // this with fromHex().
    const auto digest = QString::fromLatin1(d->digest.toHex());
    XmlWriter(writer).write(Element {
        PayloadXmlTag,
        OptionalTextElement {u"username", d->username},
        OptionalTextElement {u"digest", digest},
        OptionalTextElement {u"password", d->password},
        OptionalTextElement {u"resource", d->resource},
    });
}
