// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvitrustmessageelement.h"

#include "korvidom_p.h"
#include "korviutils.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr QStringView TrustMessageNamespace = u"urn:xmpp:tm:1";

// The Base64 texts of all children with this name, in any namespace, leniently decoded.
void appendKeyIds(const QDomElement &parent, QStringView name, QList<QByteArray> &keyIds)
{
    for (auto child = Korvi::Private::firstChildElement(parent, name); !child.isNull();
         child = Korvi::Private::nextSiblingElement(child, name)) {
        // Text that cannot be decoded adds an empty id instead of being skipped, so the list gets
        // one entry per child and its users have to expect empty ids.
        keyIds.append(Korvi::Private::parseBase64(child.text()).value_or(QByteArray()));
    }
}

} // namespace

// QSharedData supplies the reference count through which copies of the value class can share one
// instance.
class KorviTrustMessageKeyOwnerPrivate : public QSharedData
{
public:
    QString jid;
    QList<QByteArray> trustedKeys;
    QList<QByteArray> distrustedKeys;
};

// The private object is allocated at once, so the getters of a newly constructed owner can read it
// without a null test.
KorviTrustMessageKeyOwner::KorviTrustMessageKeyOwner()
    : d(new KorviTrustMessageKeyOwnerPrivate)
{ }
// The copy, move and destruction members are defaulted here rather than in the header because they
// need the complete private class.
KorviTrustMessageKeyOwner::KorviTrustMessageKeyOwner(const KorviTrustMessageKeyOwner &) = default;
KorviTrustMessageKeyOwner::KorviTrustMessageKeyOwner(
    KorviTrustMessageKeyOwner &&) noexcept = default;
KorviTrustMessageKeyOwner::~KorviTrustMessageKeyOwner() = default;
KorviTrustMessageKeyOwner &KorviTrustMessageKeyOwner::operator=(const KorviTrustMessageKeyOwner &)
    = default;
KorviTrustMessageKeyOwner &
KorviTrustMessageKeyOwner::operator=(KorviTrustMessageKeyOwner &&) noexcept = default;

QString KorviTrustMessageKeyOwner::jid() const
{
    return d->jid;
}

void KorviTrustMessageKeyOwner::setJid(const QString &jid)
{
    // The conversion to a bare JID takes place in this setter alone; parse() and toXml() use the
    // text as it was received or stored.
    d->jid = KorviUtils::jidToBareJid(jid);
}

QList<QByteArray> KorviTrustMessageKeyOwner::trustedKeys() const
{
    return d->trustedKeys;
}

void KorviTrustMessageKeyOwner::setTrustedKeys(const QList<QByteArray> &keyIds)
{
    d->trustedKeys = keyIds;
}

QList<QByteArray> KorviTrustMessageKeyOwner::distrustedKeys() const
{
    return d->distrustedKeys;
}

void KorviTrustMessageKeyOwner::setDistrustedKeys(const QList<QByteArray> &keyIds)
{
    d->distrustedKeys = keyIds;
}

void KorviTrustMessageKeyOwner::parse(const QDomElement &element)
{
    d->jid = element.attribute(u"jid"_s);
    // Ids are appended to what the lists hold, whereas the JID is replaced, so parse() expects a
    // newly constructed object.
    appendKeyIds(element, u"trust", d->trustedKeys);
    appendKeyIds(element, u"distrust", d->distrustedKeys);
}

void KorviTrustMessageKeyOwner::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    Korvi::Private::XmlWriter xml(writer);
    // Written without a namespace of its own, so the element takes the one declared around it. It
    // has to be written inside the trust message element for isTrustMessageKeyOwner() to recognise
    // it when it is read back.
    writer->writeStartElement(u"key-owner"_s);
    w.writeAttribute(u"jid", d->jid);
    for (const auto &keyId : std::as_const(d->trustedKeys)) {
        // Base64 is plain ASCII, so the conversion from Latin-1 loses nothing. The bytes 1, 2, 3
        // become the text AQID, which appendKeyIds() turns back into the same bytes.
        xml.writeTextOrEmptyElement(u"trust", QString::fromLatin1(keyId.toBase64()));
    }
    for (const auto &keyId : std::as_const(d->distrustedKeys)) {
        xml.writeTextOrEmptyElement(u"distrust", QString::fromLatin1(keyId.toBase64()));
    }
    writer->writeEndElement();
}

bool KorviTrustMessageKeyOwner::isTrustMessageKeyOwner(const QDomElement &element)
{
    // The name alone is not enough, since another protocol may use the same one; the namespace has
    // to match too.
    return element.tagName() == u"key-owner" && element.namespaceURI() == TrustMessageNamespace;
}

class KorviTrustMessageElementPrivate : public QSharedData
{
public:
    QString usage;
    QString encryption;
    QList<KorviTrustMessageKeyOwner> keyOwners;
};

KorviTrustMessageElement::KorviTrustMessageElement()
    : d(new KorviTrustMessageElementPrivate)
{ }
KorviTrustMessageElement::KorviTrustMessageElement(const KorviTrustMessageElement &) = default;
KorviTrustMessageElement::KorviTrustMessageElement(KorviTrustMessageElement &&) noexcept = default;
KorviTrustMessageElement::~KorviTrustMessageElement() = default;
KorviTrustMessageElement &KorviTrustMessageElement::operator=(const KorviTrustMessageElement &)
    = default;
KorviTrustMessageElement &
KorviTrustMessageElement::operator=(KorviTrustMessageElement &&) noexcept = default;

QString KorviTrustMessageElement::usage() const
{
    return d->usage;
}

void KorviTrustMessageElement::setUsage(const QString &usage)
{
    d->usage = usage;
}

QString KorviTrustMessageElement::encryption() const
{
    return d->encryption;
}

void KorviTrustMessageElement::setEncryption(const QString &encryption)
{
    d->encryption = encryption;
}

QList<KorviTrustMessageKeyOwner> KorviTrustMessageElement::keyOwners() const
{
    return d->keyOwners;
}

void KorviTrustMessageElement::setKeyOwners(const QList<KorviTrustMessageKeyOwner> &keyOwners)
{
    d->keyOwners = keyOwners;
}

// Owners are not merged by JID: adding the same JID twice keeps two entries, and toXml() writes
// both in the order of addition.
void KorviTrustMessageElement::addKeyOwner(const KorviTrustMessageKeyOwner &keyOwner)
{
    d->keyOwners.append(keyOwner);
}

void KorviTrustMessageElement::parse(const QDomElement &element)
{
    // A missing attribute gives an empty string. parse() reports no failure, so a caller that
    // needs both values has to check them afterwards.
    d->usage = element.attribute(u"usage"_s);
    d->encryption = element.attribute(u"encryption"_s);

    // The list is assigned, so owners held before are dropped. Here the namespace is part of the
    // match, while the key ids inside each owner are found by name alone.
    d->keyOwners = Korvi::Private::parseChildElements<KorviTrustMessageKeyOwner>(
        element, u"key-owner", TrustMessageNamespace);
}

void KorviTrustMessageElement::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    Korvi::Private::XmlWriter xml(writer);
    // Uses the same constant as isTrustMessageElement(), so what is written and what is recognised
    // cannot drift apart.
    xml.writeStartElement(XmlTag.tag, XmlTag.xmlns);
    // Both attributes have to precede the key owners, because QXmlStreamWriter accepts attributes
    // only directly after a start element, before any content.
    w.writeAttribute(u"usage", d->usage);
    w.writeAttribute(u"encryption", d->encryption);
    for (const auto &keyOwner : std::as_const(d->keyOwners)) {
        // Each owner writes its own complete element, so this one must stay open until the loop is
        // done.
        keyOwner.toXml(writer);
    }
    writer->writeEndElement();
}

bool KorviTrustMessageElement::isTrustMessageElement(const QDomElement &element)
{
    return Korvi::Private::elementXmlTag(element) == XmlTag;
}
