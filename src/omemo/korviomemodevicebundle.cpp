// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviomemodevicebundle.h"

#include "korviomemoconstants_p.h"
#include "korviomemoparsing_p.h"

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

#include <algorithm>

using namespace Korvi::Omemo::Private;

// Keeps one device's public keys in an implicitly shared value and converts them from and to XML.
// parse() fills the fields from a DOM element and toXml() writes the same fields to a stream, so
// both must agree on element and attribute names. The signature is only carried along, not
// verified. Setters and parse() detach from other copies before writing, while getters and toXml()
// leave the data shared.
class KorviOmemoDeviceBundlePrivate : public QSharedData
{
public:
    QByteArray publicIdentityKey;
    QByteArray signedPublicPreKey;
    // 0 means that no ID has been set; parse() stores only nonzero ones.
    uint32_t signedPublicPreKeyId = 0;
    QByteArray signedPublicPreKeySignature;
    QHash<uint32_t, QByteArray> publicPreKeys;
};

KorviOmemoDeviceBundle::KorviOmemoDeviceBundle()
    : d(new KorviOmemoDeviceBundlePrivate)
{ }
KorviOmemoDeviceBundle::KorviOmemoDeviceBundle(const KorviOmemoDeviceBundle &) = default;
KorviOmemoDeviceBundle::KorviOmemoDeviceBundle(KorviOmemoDeviceBundle &&) noexcept = default;
KorviOmemoDeviceBundle::~KorviOmemoDeviceBundle() = default;
KorviOmemoDeviceBundle &KorviOmemoDeviceBundle::operator=(const KorviOmemoDeviceBundle &) = default;
KorviOmemoDeviceBundle &
KorviOmemoDeviceBundle::operator=(KorviOmemoDeviceBundle &&) noexcept = default;

QByteArray KorviOmemoDeviceBundle::publicIdentityKey() const
{
    return d->publicIdentityKey;
}

void KorviOmemoDeviceBundle::setPublicIdentityKey(const QByteArray &key)
{
    d->publicIdentityKey = key;
}

QByteArray KorviOmemoDeviceBundle::signedPublicPreKey() const
{
    return d->signedPublicPreKey;
}

void KorviOmemoDeviceBundle::setSignedPublicPreKey(const QByteArray &key)
{
    d->signedPublicPreKey = key;
}

uint32_t KorviOmemoDeviceBundle::signedPublicPreKeyId() const
{
    return d->signedPublicPreKeyId;
}

void KorviOmemoDeviceBundle::setSignedPublicPreKeyId(uint32_t id)
{
    d->signedPublicPreKeyId = id;
}

QByteArray KorviOmemoDeviceBundle::signedPublicPreKeySignature() const
{
    return d->signedPublicPreKeySignature;
}

void KorviOmemoDeviceBundle::setSignedPublicPreKeySignature(const QByteArray &signature)
{
    d->signedPublicPreKeySignature = signature;
}

QHash<uint32_t, QByteArray> KorviOmemoDeviceBundle::publicPreKeys() const
{
    return d->publicPreKeys;
}

// The ID is stored unchecked, so the caller must keep it within the range that parse() accepts.
void KorviOmemoDeviceBundle::addPublicPreKey(uint32_t id, const QByteArray &key)
{
    d->publicPreKeys.insert(id, key);
}

void KorviOmemoDeviceBundle::removePublicPreKey(uint32_t id)
{
    d->publicPreKeys.remove(id);
}

void KorviOmemoDeviceBundle::parse(const QDomElement &element)
{
    using Korvi::Private::firstChildElement;
    using Korvi::Private::nextSiblingElement;

    d->publicIdentityKey = parseBase64Text(firstChildElement(element, u"ik").text());
    // Keys without a valid ID (1 to 2147483647) are refused.
    if (const auto spk = firstChildElement(element, u"spk"); !spk.isNull()) {
        // parseId() yields 0 for a refused ID, which makes the condition false. ID and key are set
        // together, so a new key is never paired with an old ID.
        if (const auto id = parseId(spk.attribute(QStringLiteral("id")))) {
            d->signedPublicPreKeyId = id;
            d->signedPublicPreKey = parseBase64Text(spk.text());
        }
    }
    d->signedPublicPreKeySignature = parseBase64Text(firstChildElement(element, u"spks").text());
    if (const auto preKeys = firstChildElement(element, u"prekeys"); !preKeys.isNull()) {
        for (auto pk = firstChildElement(preKeys, u"pk"); !pk.isNull();
             pk = nextSiblingElement(pk, u"pk")) {
            if (const auto id = parseId(pk.attribute(QStringLiteral("id")))) {
                // The hash is not cleared first: reading IDs 5 and 6 into a bundle that holds 4
                // and 5 leaves 4, 5 and 6, with 5 replaced.
                d->publicPreKeys.insert(id, parseBase64Text(pk.text()));
            }
        }
    }
}

void KorviOmemoDeviceBundle::toXml(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    XmlWriter w(writer);
    if (!w.writeStartElement(u"bundle", OmemoNamespace)) {
        return;
    }
    w.write(Base64Element {u"ik", d->publicIdentityKey},
            Element {u"spk",
                     {},
                     Attribute {u"id", d->signedPublicPreKeyId},
                     Base64Text {d->signedPublicPreKey}},
            Base64Element {u"spks", d->signedPublicPreKeySignature});
    w.writeStartElement(u"prekeys");
    // By ID, so that equal bundles are written alike.
    auto ids = d->publicPreKeys.keys();
    // QHash has no fixed iteration order. The sort is numeric, so 10, 2 and 7 become 2, 7 and 10.
    std::sort(ids.begin(), ids.end());
    for (const auto id : std::as_const(ids)) {
        // The iterator needs no end check because each ID was taken from this same, unchanged
        // hash.
        w.write(Element {
            u"pk", {}, Attribute {u"id", id}, Base64Text {*d->publicPreKeys.constFind(id)}});
    }
    w.writeEndElement();
    w.writeEndElement();
}

bool KorviOmemoDeviceBundle::isOmemoDeviceBundle(const QDomElement &element)
{
    // parse() does not check this itself. The namespace is empty unless the document was read with
    // namespace processing, and the result is then false.
    return element.tagName() == u"bundle" && element.namespaceURI() == OmemoNamespace;
}
