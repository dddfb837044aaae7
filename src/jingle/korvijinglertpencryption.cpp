// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvijinglertpencryption.h"

#include "korvidom_p.h"
#include "korvijingle_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// An offer without suite or key is useless to the peer, so it is never written.
bool isComplete(const KorviJingleRtpCryptoElement &crypto)
{
    // Uses the public getters because the private class is defined only further down. The tag and
    // session parameters do not count, so an offer with tag 0 can be complete.
    return !crypto.cryptoSuite().isEmpty() && !crypto.keyParams().isEmpty();
}

} // namespace

// One encryption offer, shared between copies until one is written to. A default-constructed offer
// is incomplete and therefore not written.
class KorviJingleRtpCryptoElementPrivate : public QSharedData
{
public:
    quint32 tag = 0;
    QString cryptoSuite;
    QString keyParams;
    QString sessionParams;
};

KorviJingleRtpCryptoElement::KorviJingleRtpCryptoElement()
    : d(new KorviJingleRtpCryptoElementPrivate)
{ }

KorviJingleRtpCryptoElement::KorviJingleRtpCryptoElement(const KorviJingleRtpCryptoElement &)
    = default;
// Leaves the source with a null d; only assigning to it or destroying it is allowed afterwards.
KorviJingleRtpCryptoElement::KorviJingleRtpCryptoElement(
    KorviJingleRtpCryptoElement &&) noexcept = default;
KorviJingleRtpCryptoElement::~KorviJingleRtpCryptoElement() = default;
KorviJingleRtpCryptoElement &
KorviJingleRtpCryptoElement::operator=(const KorviJingleRtpCryptoElement &)
    = default;
KorviJingleRtpCryptoElement &
KorviJingleRtpCryptoElement::operator=(KorviJingleRtpCryptoElement &&) noexcept = default;

quint32 KorviJingleRtpCryptoElement::tag() const
{
    return d->tag;
}

void KorviJingleRtpCryptoElement::setTag(quint32 tag)
{
    d->tag = tag;
}

QString KorviJingleRtpCryptoElement::cryptoSuite() const
{
    return d->cryptoSuite;
}

void KorviJingleRtpCryptoElement::setCryptoSuite(const QString &cryptoSuite)
{
    d->cryptoSuite = cryptoSuite;
}

QString KorviJingleRtpCryptoElement::keyParams() const
{
    return d->keyParams;
}

void KorviJingleRtpCryptoElement::setKeyParams(const QString &keyParams)
{
    d->keyParams = keyParams;
}

QString KorviJingleRtpCryptoElement::sessionParams() const
{
    return d->sessionParams;
}

void KorviJingleRtpCryptoElement::setSessionParams(const QString &sessionParams)
{
    d->sessionParams = sessionParams;
}

// Overwrites all four fields and has no result, so an element lacking a suite or key is not
// reported. The caller gets an incomplete offer, which toXml() later passes over.
void KorviJingleRtpCryptoElement::parse(const QDomElement &element)
{
    // A missing tag and an explicit 0 end up the same, and both are written back as 0.
    d->tag = parseInt<quint32>(element.attribute(u"tag"_s)).value_or(0);
    d->cryptoSuite = element.attribute(u"crypto-suite"_s);
    d->keyParams = element.attribute(u"key-params"_s);
    d->sessionParams = element.attribute(u"session-params"_s);
}

void KorviJingleRtpCryptoElement::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    // Checked before anything is started, so that an incomplete offer leaves no open or empty
    // element in the stream.
    if (!isComplete(*this)) {
        return;
    }

    // Takes its namespace from the enclosing "encryption" element, so it has to be written inside
    // one.
    writer->writeStartElement(u"crypto"_s);
    w.writeAttribute(u"tag", QString::number(d->tag));
    w.writeAttribute(u"crypto-suite", d->cryptoSuite);
    w.writeAttribute(u"key-params", d->keyParams);
    // Session parameters are the one optional attribute; the tag is written whatever its value.
    if (!d->sessionParams.isEmpty()) {
        w.writeAttribute(u"session-params", d->sessionParams);
    }
    writer->writeEndElement();
}

// Compares the tag name alone, unlike isJingleRtpEncryption(), so a "crypto" element of any
// namespace passes. Callers that care must check the namespace themselves.
bool KorviJingleRtpCryptoElement::isJingleRtpCryptoElement(const QDomElement &element)
{
    return element.tagName() == u"crypto";
}

// The set of offers together with the flag that makes encryption mandatory. The flag has no effect
// on the XML unless at least one offer is complete.
class KorviJingleRtpEncryptionPrivate : public QSharedData
{
public:
    bool required = false;
    QList<KorviJingleRtpCryptoElement> cryptoElements;
};

KorviJingleRtpEncryption::KorviJingleRtpEncryption()
    : d(new KorviJingleRtpEncryptionPrivate)
{ }

KorviJingleRtpEncryption::KorviJingleRtpEncryption(const KorviJingleRtpEncryption &) = default;
// As with the offers, a moved-from value has a null d and may only be assigned to or destroyed.
KorviJingleRtpEncryption::KorviJingleRtpEncryption(KorviJingleRtpEncryption &&) noexcept = default;
KorviJingleRtpEncryption::~KorviJingleRtpEncryption() = default;
KorviJingleRtpEncryption &KorviJingleRtpEncryption::operator=(const KorviJingleRtpEncryption &)
    = default;
KorviJingleRtpEncryption &
KorviJingleRtpEncryption::operator=(KorviJingleRtpEncryption &&) noexcept = default;

bool KorviJingleRtpEncryption::isRequired() const
{
    return d->required;
}

void KorviJingleRtpEncryption::setRequired(bool required)
{
    d->required = required;
}

QList<KorviJingleRtpCryptoElement> KorviJingleRtpEncryption::cryptoElements() const
{
    return d->cryptoElements;
}

void KorviJingleRtpEncryption::setCryptoElements(
    const QList<KorviJingleRtpCryptoElement> &cryptoElements)
{
    d->cryptoElements = cryptoElements;
}

void KorviJingleRtpEncryption::parse(const QDomElement &element)
{
    // A missing or unreadable attribute counts as not required, which is why toXml() can leave out
    // a false value.
    d->required = parseBoolean(element.attribute(u"required"_s)).value_or(false);

    // Assigning the result replaces the list, so offers set or parsed earlier are gone afterwards.
    d->cryptoElements
        = parseChildElements<KorviJingleRtpCryptoElement>(element, u"crypto", ns_jingle_rtp);
}

void KorviJingleRtpEncryption::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    // Incomplete offers are not written (see KorviJingleRtpCryptoElement::toXml); an encryption
    // element without any offer would be invalid and read back as no encryption at all.
    if (std::none_of(d->cryptoElements.cbegin(), d->cryptoElements.cend(), isComplete)) {
        // none_of is also true for an empty list, so nothing is written even when required is set.
        // With one complete offer out of three the element is written and holds just that one.
        return;
    }

    w.writeStartElement(u"encryption", ns_jingle_rtp);
    if (d->required) {
        w.writeAttribute(u"required", u"true");
    }
    // Incomplete offers skip themselves inside toXml(), so the loop needs no filter. Both places
    // use isComplete(), and they must keep agreeing, or an "encryption" element without offers
    // could result.
    for (const auto &cryptoElement : d->cryptoElements) {
        cryptoElement.toXml(writer);
    }
    writer->writeEndElement();
}

// Both name and namespace must match. A null element has an empty tag name and gives false.
bool KorviJingleRtpEncryption::isJingleRtpEncryption(const QDomElement &element)
{
    return element.tagName() == u"encryption" && element.namespaceURI() == ns_jingle_rtp;
}
