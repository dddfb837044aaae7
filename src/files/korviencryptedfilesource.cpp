// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviencryptedfilesource.h"

#include "korvidom_p.h"
#include "korvifilesources_p.h"
#include "korvihash_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

// XEP-0448 cipher URNs.
template<> struct Korvi::Private::EnumTable<Korvi::Cipher>
{
    // parse() and toXml() both go through these rows, so a cipher needs a row here to be read or
    // written. A "cipher" attribute that matches none of them makes parse() fail.
    static constexpr auto rows = enumRows<Korvi::Cipher>({
        {Korvi::Cipher::Aes128GcmNoPad, u"urn:xmpp:ciphers:aes-128-gcm-nopadding:0"},
        {Korvi::Cipher::Aes256GcmNoPad, u"urn:xmpp:ciphers:aes-256-gcm-nopadding:0"},
        {Korvi::Cipher::Aes256CbcPkcs7, u"urn:xmpp:ciphers:aes-256-cbc-pkcs7:0"},
    });
};

// Copies of a source share one of these blocks. A setter's non-const access through d detaches
// first, so changing one copy leaves the others as they were.
class KorviEncryptedFileSourcePrivate : public QSharedData
{
public:
    // A new source names this cipher while key and IV are still empty. Nothing in this class
    // checks their lengths against the cipher, so whoever sets the three must keep them matching.
    Korvi::Cipher cipher = Korvi::Cipher::Aes128GcmNoPad;
    QByteArray key;
    QByteArray iv;
    QList<KorviHash> hashes;
    QList<KorviHttpFileSource> httpSources;
};

KorviEncryptedFileSource::KorviEncryptedFileSource()
    : d(new KorviEncryptedFileSourcePrivate)
{ }
KorviEncryptedFileSource::KorviEncryptedFileSource(const KorviEncryptedFileSource &) = default;
// Moving leaves the other object's d null, so a moved-from source may be destroyed or assigned to,
// but its accessors must not be called.
KorviEncryptedFileSource::KorviEncryptedFileSource(KorviEncryptedFileSource &&) noexcept = default;
KorviEncryptedFileSource::~KorviEncryptedFileSource() = default;
KorviEncryptedFileSource &KorviEncryptedFileSource::operator=(const KorviEncryptedFileSource &)
    = default;
KorviEncryptedFileSource &
KorviEncryptedFileSource::operator=(KorviEncryptedFileSource &&) noexcept = default;

Korvi::Cipher KorviEncryptedFileSource::cipher() const
{
    return d->cipher;
}

void KorviEncryptedFileSource::setCipher(Korvi::Cipher cipher)
{
    d->cipher = cipher;
}

const QByteArray &KorviEncryptedFileSource::key() const
{
    return d->key;
}

void KorviEncryptedFileSource::setKey(const QByteArray &key)
{
    d->key = key;
}

const QByteArray &KorviEncryptedFileSource::iv() const
{
    return d->iv;
}

void KorviEncryptedFileSource::setIv(const QByteArray &iv)
{
    d->iv = iv;
}

const QList<KorviHash> &KorviEncryptedFileSource::hashes() const
{
    return d->hashes;
}

void KorviEncryptedFileSource::setHashes(const QList<KorviHash> &hashes)
{
    d->hashes = hashes;
}

const QList<KorviHttpFileSource> &KorviEncryptedFileSource::httpSources() const
{
    return d->httpSources;
}

void KorviEncryptedFileSource::setHttpSources(const QList<KorviHttpFileSource> &httpSources)
{
    d->httpSources = httpSources;
}

bool KorviEncryptedFileSource::parse(const QDomElement &element)
{
    // The cipher is checked before any field is written, so an unknown one leaves the whole object
    // unchanged.
    const auto cipher
        = Korvi::Private::enumFromString<Korvi::Cipher>(element.attribute(u"cipher"_s));
    if (!cipher) {
        return false;
    }
    d->cipher = *cipher;

    // The field is assigned after the child was found and its Base64 decoded, so a failed read
    // keeps the old bytes.
    const auto readBytes = [&](QStringView name, QByteArray &field) {
        const auto child = Korvi::Private::firstChildElement(element, name);
        if (child.isNull()) {
            return false;
        }
        const auto bytes = Korvi::Private::parseBase64(child.text());
        if (!bytes) {
            return false;
        }
        field = *bytes;
        return true;
    };
    // The key is read first. If it is good but "iv" is missing, the call fails with the new cipher
    // and key next to the old IV, so a source that failed to parse must not be used.
    if (!readBytes(u"key", d->key) || !readBytes(u"iv", d->iv)) {
        return false;
    }

    d->hashes = Korvi::Private::parseHashes(element);

    // The element must be present, but its content is not checked: parse() succeeds even if no
    // HTTP source is found in it.
    const auto sources = Korvi::Private::firstChildElement(element, u"sources");
    if (sources.isNull()) {
        return false;
    }
    d->httpSources = Korvi::Private::parseHttpFileSources(sources);
    return true;
}

void KorviEncryptedFileSource::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter xml(writer);
    xml.writeStartElement(XmlTag.tag, XmlTag.xmlns);
    xml.writeAttribute(u"cipher", Korvi::Private::enumToString(d->cipher));
    Korvi::Private::writeBase64Element(xml, u"key", d->key);
    Korvi::Private::writeBase64Element(xml, u"iv", d->iv);
    Korvi::Private::writeHashes(writer, d->hashes);
    // "sources" belongs to another namespace than "encrypted" and has to name it, or it would
    // inherit "urn:xmpp:esfs:0".
    xml.writeStartElement(u"sources", u"urn:xmpp:sfs:0");
    xml.write(d->httpSources);
    xml.writeEndElement();
    xml.writeEndElement();
}

namespace Korvi::Private {

// KorviFileShare::parse() calls this with its "sources" element as the parent.
QList<KorviEncryptedFileSource> parseEncryptedFileSources(const QDomElement &parent)
{
    return parseChildElements<KorviEncryptedFileSource>(parent);
}

} // namespace Korvi::Private
