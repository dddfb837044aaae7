// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvivcardiq.h"

#include "korvidom_p.h"
#include "korviiqrecognisers_p.h"
#include "korvivcard_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Korvi::Private;
using namespace Qt::StringLiterals;

namespace {

// Models the vCard payload of an IQ: a shared data block filled either by the setters or from a
// received element, and written back as XML. Parsing looks up the card, copies its simple fields
// and hands the address, e-mail, phone and organization parts to their own classes; writing
// delegates to the same classes. The photo is kept as decoded bytes, and its type is guessed from
// them only while writing. Copies share the block until one of them is modified.
constexpr QStringView ns_vcard = u"vcard-temp";
// Used for both reading and writing BDAY, so a date that is written can be read back unchanged.
constexpr auto birthdayFormat = "yyyy-MM-dd";

// Tests run in order and the first match wins. Prefix tests compare the leading bytes, while the
// XPM and SVG tests search the whole buffer, because their markers need not stand at the start.
QString detectPhotoType(const QByteArray &photo)
{
    if (photo.startsWith("\x89PNG\r\n\x1a\n")) {
        return u"image/png"_s;
    }
    if (photo.startsWith("\x8aMNG")) {
        return u"video/x-mng"_s;
    }
    // The common prefix of GIF87a and GIF89a.
    if (photo.startsWith("GIF8")) {
        return u"image/gif"_s;
    }
    if (photo.startsWith("BM")) {
        return u"image/bmp"_s;
    }
    if (photo.contains("/* XPM */")) {
        return u"image/x-xpm"_s;
    }
    // Both markers are required, since an XML declaration alone could open a document of another
    // kind.
    if (photo.contains("<?xml") && photo.contains("<svg")) {
        return u"image/svg+xml"_s;
    }
    // Every JPEG starts with the SOI marker and another marker: E0 for JFIF, E1 for the Exif
    // files of phones and cameras.
    if (photo.startsWith("\xff\xd8\xff")) {
        return u"image/jpeg"_s;
    }
    return u"image/unknown"_s;
}

} // namespace

class KorviVCardIqPrivate : public QSharedData
{
public:
    QDate birthday;
    QString description;
    QString firstName;
    QString fullName;
    QString lastName;
    QString middleName;
    QString nickName;
    QString url;
    // Raw image bytes; Base64 exists only in the XML, decoded on parsing and encoded on writing.
    QByteArray photo;
    QString photoType;
    QList<KorviVCardAddress> addresses;
    QList<KorviVCardEmail> emails;
    QList<KorviVCardPhone> phones;
    KorviVCardOrganization organization;
};

KorviVCardIq::KorviVCardIq(const QString &bareJid)
    : d(new KorviVCardIqPrivate)
{
    setTo(bareJid);
}

// With a copy constructor and no move constructor declared, std::move() on a vCard IQ also ends
// here. The source therefore keeps a valid data block.
KorviVCardIq::KorviVCardIq(const KorviVCardIq &) = default;
KorviVCardIq::~KorviVCardIq() = default;
KorviVCardIq &KorviVCardIq::operator=(const KorviVCardIq &) = default;

QDate KorviVCardIq::birthday() const
{
    return d->birthday;
}

void KorviVCardIq::setBirthday(const QDate &birthday)
{
    d->birthday = birthday;
}

QString KorviVCardIq::description() const
{
    return d->description;
}

void KorviVCardIq::setDescription(const QString &description)
{
    d->description = description;
}

// Takes the first entry whatever its flags: with a Work address first and a Pref address second,
// the Work one is returned.
QString KorviVCardIq::email() const
{
    return d->emails.isEmpty() ? QString() : d->emails.constFirst().address();
}

// An empty string does not clear the list: it leaves one Internet entry with an empty address. Use
// setEmails({}) to remove the entries.
void KorviVCardIq::setEmail(const QString &email)
{
    KorviVCardEmail entry;
    entry.setAddress(email);
    entry.setType(KorviVCardEmail::Internet);
    d->emails = {entry};
}

QString KorviVCardIq::firstName() const
{
    return d->firstName;
}

void KorviVCardIq::setFirstName(const QString &firstName)
{
    d->firstName = firstName;
}

QString KorviVCardIq::fullName() const
{
    return d->fullName;
}

void KorviVCardIq::setFullName(const QString &fullName)
{
    d->fullName = fullName;
}

QString KorviVCardIq::lastName() const
{
    return d->lastName;
}

void KorviVCardIq::setLastName(const QString &lastName)
{
    d->lastName = lastName;
}

QString KorviVCardIq::middleName() const
{
    return d->middleName;
}

void KorviVCardIq::setMiddleName(const QString &middleName)
{
    d->middleName = middleName;
}

QString KorviVCardIq::nickName() const
{
    return d->nickName;
}

void KorviVCardIq::setNickName(const QString &nickName)
{
    d->nickName = nickName;
}

QString KorviVCardIq::url() const
{
    return d->url;
}

void KorviVCardIq::setUrl(const QString &url)
{
    d->url = url;
}

QByteArray KorviVCardIq::photo() const
{
    return d->photo;
}

// Leaves photoType alone. When the new image has another format, set the type as well, or clear it
// so that the writer detects it.
void KorviVCardIq::setPhoto(const QByteArray &photo)
{
    d->photo = photo;
}

QString KorviVCardIq::photoType() const
{
    return d->photoType;
}

void KorviVCardIq::setPhotoType(const QString &type)
{
    d->photoType = type;
}

QList<KorviVCardAddress> KorviVCardIq::addresses() const
{
    return d->addresses;
}

void KorviVCardIq::setAddresses(const QList<KorviVCardAddress> &addresses)
{
    d->addresses = addresses;
}

QList<KorviVCardEmail> KorviVCardIq::emails() const
{
    return d->emails;
}

void KorviVCardIq::setEmails(const QList<KorviVCardEmail> &emails)
{
    d->emails = emails;
}

QList<KorviVCardPhone> KorviVCardIq::phones() const
{
    return d->phones;
}

void KorviVCardIq::setPhones(const QList<KorviVCardPhone> &phones)
{
    d->phones = phones;
}

KorviVCardOrganization KorviVCardIq::organization() const
{
    return d->organization;
}

void KorviVCardIq::setOrganization(const KorviVCardOrganization &organization)
{
    d->organization = organization;
}

bool KorviVCardIq::isVCard(const QDomElement &element)
{
    return isVCardIq(element);
}

bool KorviVCardIq::checkIqType(const QString &tagName, const QString &xmlns)
{
    return isVCardIqType(tagName, xmlns);
}

void KorviVCardIq::parseElementFromChild(const QDomElement &element)
{
    const auto card = firstChildElement(element, u"vCard");
    // Text that does not form a real date, such as 1990-02-30, gives a null date, which the writer
    // later leaves out.
    d->birthday = QDate::fromString(vCardChildText(card, u"BDAY"), QLatin1String(birthdayFormat));
    d->description = vCardChildText(card, u"DESC");
    d->fullName = vCardChildText(card, u"FN");
    d->nickName = vCardChildText(card, u"NICKNAME");
    // The name parts are nested in N, whereas FN and NICKNAME are read from the card itself.
    const auto name = firstChildElement(card, u"N");
    d->firstName = vCardChildText(name, u"GIVEN");
    d->lastName = vCardChildText(name, u"FAMILY");
    d->middleName = vCardChildText(name, u"MIDDLE");
    d->url = vCardChildText(card, u"URL");
    const auto photo = firstChildElement(card, u"PHOTO");
    // Lenient on purpose: line breaks and other characters outside the alphabet are skipped.
    d->photo = QByteArray::fromBase64(vCardChildText(photo, u"BINVAL").toLatin1());
    d->photoType = vCardChildText(photo, u"TYPE");
    d->addresses = parseChildElements<KorviVCardAddress>(card, u"ADR", ns_vcard);
    d->emails = parseChildElements<KorviVCardEmail>(card, u"EMAIL", ns_vcard);
    d->phones = parseChildElements<KorviVCardPhone>(card, u"TEL", ns_vcard);
    d->organization = KorviVCardOrganization();
    // Receives the whole card rather than its ORG child, because TITLE and ROLE are siblings of
    // ORG.
    d->organization.parse(card);
}

void KorviVCardIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(PayloadXmlTag.tag, PayloadXmlTag.xmlns);
    w.write(d->addresses);
    // A null date would format to an empty string, so BDAY is skipped instead of being written
    // empty.
    if (d->birthday.isValid()) {
        w.writeTextOrEmptyElement(u"BDAY", d->birthday.toString(QLatin1String(birthdayFormat)));
    }
    writeOptionalTextElement(w, u"DESC", d->description);
    w.write(d->emails);
    writeOptionalTextElements(w, {{u"FN", d->fullName}, {u"NICKNAME", d->nickName}});
    // N appears only if at least one part is set, and then holds just the parts that are: with
    // only lastName set, it contains FAMILY alone.
    w.write(OptionalContent {
        !d->firstName.isEmpty() || !d->lastName.isEmpty() || !d->middleName.isEmpty(),
        Element {u"N", {}, OptionalTextElement {u"GIVEN", d->firstName},
                 OptionalTextElement {u"FAMILY", d->lastName},
                 OptionalTextElement {u"MIDDLE", d->middleName}},
    });
    w.write(d->phones);
    // The bytes decide whether PHOTO is written; a photoType without bytes is dropped.
    if (!d->photo.isEmpty()) {
        // A type that was set wins over detection, even if the bytes say otherwise. The detected
        // one stays local, so writing leaves the object unchanged.
        const auto type = d->photoType.isEmpty() ? detectPhotoType(d->photo) : d->photoType;
        w.write(Element {u"PHOTO", {}, TextElement {u"TYPE", type},
                         Base64Element {u"BINVAL", d->photo}});
    }
    writeOptionalTextElement(w, u"URL", d->url);
    w.write(d->organization);
    w.writeEndElement();
}

bool operator==(const KorviVCardIq &a, const KorviVCardIq &b)
{
    // The stored photoType takes part. A card written with an empty type reads back with the
    // detected one, for example image/png, and then differs from its source.
    return a.birthday() == b.birthday() && a.description() == b.description()
        && a.firstName() == b.firstName() && a.fullName() == b.fullName()
        && a.lastName() == b.lastName() && a.middleName() == b.middleName()
        && a.nickName() == b.nickName() && a.url() == b.url() && a.photo() == b.photo()
        && a.photoType() == b.photoType() && a.addresses() == b.addresses()
        && a.emails() == b.emails() && a.phones() == b.phones()
        && a.organization() == b.organization();
}

bool operator!=(const KorviVCardIq &a, const KorviVCardIq &b)
{
    return !(a == b);
}
