// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviomemoelement.h"

#include "korvidom_p.h"
#include "korviutils.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QMultiMap>
#include <QXmlStreamWriter>

#include <algorithm>
#include <vector>

using namespace Qt::Literals::StringLiterals;

// Holds, reads and writes the key envelopes and payload of an OMEMO 2 message. Both public classes
// keep their data in implicitly shared private objects, so copies are cheap and a setter detaches
// its own copy first. Reading goes from the element through its header and recipient groups down
// to each envelope, and writing goes the same way. Envelopes are held newest first per JID but
// written oldest first per device, so the one found by a search is the same before and after a
// round trip.
class KorviOmemoEnvelopePrivate : public QSharedData
{
public:
    uint32_t recipientDeviceId = 0;
    bool isUsedForKeyExchange = false;
    QByteArray data;
};

KorviOmemoEnvelope::KorviOmemoEnvelope()
    : d(new KorviOmemoEnvelopePrivate)
{ }
// Defaulted here rather than in the header, because QSharedDataPointer needs the complete private
// class to copy or delete it and the header only declares that class.
KorviOmemoEnvelope::KorviOmemoEnvelope(const KorviOmemoEnvelope &) = default;
KorviOmemoEnvelope::KorviOmemoEnvelope(KorviOmemoEnvelope &&) noexcept = default;
KorviOmemoEnvelope::~KorviOmemoEnvelope() = default;
KorviOmemoEnvelope &KorviOmemoEnvelope::operator=(const KorviOmemoEnvelope &) = default;
KorviOmemoEnvelope &KorviOmemoEnvelope::operator=(KorviOmemoEnvelope &&) noexcept = default;

uint32_t KorviOmemoEnvelope::recipientDeviceId() const
{
    return d->recipientDeviceId;
}

void KorviOmemoEnvelope::setRecipientDeviceId(uint32_t id)
{
    d->recipientDeviceId = id;
}

bool KorviOmemoEnvelope::isUsedForKeyExchange() const
{
    return d->isUsedForKeyExchange;
}

void KorviOmemoEnvelope::setUsedForKeyExchange(bool isUsed)
{
    d->isUsedForKeyExchange = isUsed;
}

QByteArray KorviOmemoEnvelope::data() const
{
    return d->data;
}

void KorviOmemoEnvelope::setData(const QByteArray &data)
{
    d->data = data;
}

void KorviOmemoEnvelope::parse(const QDomElement &element)
{
    // toUInt() gives 0 for a missing, malformed or too large number, so 4294967296 is read as 0,
    // the same as the default.
    d->recipientDeviceId = element.attribute(u"rid"_s).toUInt();
    // The flag is only ever set here, never cleared. An envelope that already had it would keep
    // it, which is why parsing needs a fresh object.
    if (Korvi::Private::parseBoolean(element.attribute(u"kex"_s)).value_or(false)) {
        d->isUsedForKeyExchange = true;
    }
    // Text that cannot be decoded leaves empty data and is not reported; the caller has to notice
    // that the data is empty.
    d->data = Korvi::Private::parseBase64(element.text()).value_or(QByteArray());
}

void KorviOmemoEnvelope::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    // Written without a namespace of its own, so the element takes the default namespace of the
    // element around it.
    writer->writeStartElement(u"key"_s);
    w.writeAttribute(u"rid", QString::number(d->recipientDeviceId));
    // Left out when false, since a missing attribute is read as false.
    if (d->isUsedForKeyExchange) {
        w.writeAttribute(u"kex", u"true");
    }
    w.writeCharacters(QString::fromLatin1(d->data.toBase64()));
    writer->writeEndElement();
}

bool KorviOmemoEnvelope::isOmemoEnvelope(const QDomElement &element)
{
    return element.tagName() == u"key" && element.namespaceURI() == u"urn:xmpp:omemo:2";
}

class KorviOmemoElementPrivate : public QSharedData
{
public:
    uint32_t senderDeviceId = 0;
    QByteArray payload;
    // QMultiMap::insert() puts a value ahead of those already held under its key, which keeps
    // the envelopes of one JID newest first.
    QMultiMap<QString, KorviOmemoEnvelope> envelopes;
};

KorviOmemoElement::KorviOmemoElement()
    : d(new KorviOmemoElementPrivate)
{ }
KorviOmemoElement::KorviOmemoElement(const KorviOmemoElement &) = default;
KorviOmemoElement::KorviOmemoElement(KorviOmemoElement &&) noexcept = default;
KorviOmemoElement::~KorviOmemoElement() = default;
KorviOmemoElement &KorviOmemoElement::operator=(const KorviOmemoElement &) = default;
KorviOmemoElement &KorviOmemoElement::operator=(KorviOmemoElement &&) noexcept = default;

uint32_t KorviOmemoElement::senderDeviceId() const
{
    return d->senderDeviceId;
}

void KorviOmemoElement::setSenderDeviceId(uint32_t id)
{
    d->senderDeviceId = id;
}

QByteArray KorviOmemoElement::payload() const
{
    return d->payload;
}

void KorviOmemoElement::setPayload(const QByteArray &payload)
{
    d->payload = payload;
}

// Parsing stores its envelopes through this method too, so a "jid" attribute with a resource is
// reduced in the same way.
void KorviOmemoElement::addEnvelope(const QString &recipientJid, const KorviOmemoEnvelope &envelope)
{
    d->envelopes.insert(KorviUtils::jidToBareJid(recipientJid), envelope);
}

std::optional<KorviOmemoEnvelope>
KorviOmemoElement::searchEnvelope(const QString &recipientJid, uint32_t recipientDeviceId) const
{
    // The sender may spell the JID otherwise than the recipient; the envelopes of one spelling
    // are held newest first.
    for (auto it = d->envelopes.cbegin(); it != d->envelopes.cend(); ++it) {
        if (it->recipientDeviceId() == recipientDeviceId
            && Korvi::Private::isSameJid(it.key(), recipientJid)) {
            // The copy shares its data with the held envelope until one of them is changed, so the
            // caller can alter it without touching this element.
            return *it;
        }
    }
    return std::nullopt;
}

void KorviOmemoElement::parse(const QDomElement &element)
{
    const auto header = Korvi::Private::firstChildElement(element, u"header");
    // Without a header the sender id becomes 0 and the loop below finds no envelopes; the payload
    // is still read.
    d->senderDeviceId = header.attribute(u"sid"_s).toUInt();

    for (auto keys = Korvi::Private::firstChildElement(header, u"keys"); !keys.isNull();
         keys = Korvi::Private::nextSiblingElement(keys, u"keys")) {
        const auto jid = keys.attribute(u"jid"_s);
        for (auto key = Korvi::Private::firstChildElement(keys, u"key"); !key.isNull();
             key = Korvi::Private::nextSiblingElement(key, u"key")) {
            // A new envelope for each key, as a reused one would carry the key-exchange flag over
            // to the next device.
            KorviOmemoEnvelope envelope;
            envelope.parse(key);
            addEnvelope(jid, envelope);
        }
    }

    // A missing payload leaves the present value alone, while one that cannot be decoded replaces
    // it with an empty one.
    if (const auto payload = Korvi::Private::firstChildElement(element, u"payload");
        !payload.isNull()) {
        d->payload = Korvi::Private::parseBase64(payload.text()).value_or(QByteArray());
    }
}

void KorviOmemoElement::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    Korvi::Private::XmlWriter xml(writer);
    xml.writeStartElement(XmlTag.tag, XmlTag.xmlns);
    writer->writeStartElement(u"header"_s);
    w.writeAttribute(u"sid", QString::number(d->senderDeviceId));

    // No increment here: the inner loop moves the iterator past all envelopes of the current JID,
    // and the map's order keeps those together.
    for (auto it = d->envelopes.cbegin(); it != d->envelopes.cend();) {
        const auto &jid = it.key();
        writer->writeStartElement(u"keys"_s);
        // The reference stays valid while the iterator moves on, because it refers to the key in
        // the map, which this const method does not change. The same holds for the pointers
        // collected below.
        w.writeAttribute(u"jid", jid);
        // By device ID: the encrypting side adds them in the order of a hash, and each reading
        // would reverse the order they are held in. Envelopes of one device oldest first, so that
        // the one added last is again the newest when this is read.
        std::vector<const KorviOmemoEnvelope *> envelopes;
        for (; it != d->envelopes.cend() && it.key() == jid; ++it) {
            envelopes.push_back(&*it);
        }
        std::reverse(envelopes.begin(), envelopes.end());
        // The sort has to be stable to keep the age order within a device. Envelopes added as 7a,
        // 3b, 7c are held as 7c, 3b, 7a, reversed to 7a, 3b, 7c and sorted to 3b, 7a, 7c. Reading
        // inserts 7c last, so a search for device 7 finds it again.
        std::stable_sort(envelopes.begin(), envelopes.end(), [](const auto *a, const auto *b) {
            return a->recipientDeviceId() < b->recipientDeviceId();
        });
        for (const auto *envelope : envelopes) {
            envelope->toXml(writer);
        }
        writer->writeEndElement();
    }
    writer->writeEndElement();

    // An empty payload is not written; reading the result into a fresh element gives an empty
    // payload again.
    if (!d->payload.isEmpty()) {
        xml.writeTextOrEmptyElement(u"payload", QString::fromLatin1(d->payload.toBase64()));
    }
    writer->writeEndElement();
}

bool KorviOmemoElement::isOmemoElement(const QDomElement &element)
{
    return Korvi::Private::elementXmlTag(element) == XmlTag;
}
