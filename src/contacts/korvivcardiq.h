// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiq.h"
#include "korvivcardaddress.h"
#include "korvivcardemail.h"
#include "korvivcardorganization.h"
#include "korvivcardphone.h"
#include "korvixmltag.h"

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QSharedDataPointer>
#include <QString>

class KorviVCardIqPrivate;

// The vcard-temp IQ (XEP-0054): a person's names, birthday, description, URL, photo and lists of
// addresses, e-mail addresses and telephone numbers, with an organization.
class KORVICORE_EXPORT KorviVCardIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag {u"vCard", u"vcard-temp"};

    // A "get" IQ to `bareJid`; an empty JID asks for the own vCard (no "to").
    explicit KorviVCardIq(const QString &bareJid = {});
    KorviVCardIq(const KorviVCardIq &);
    ~KorviVCardIq() override;
    KorviVCardIq &operator=(const KorviVCardIq &);

    // "BDAY" as yyyy-MM-dd; a null date when absent or not a real day.
    QDate birthday() const;
    void setBirthday(const QDate &birthday);

    QString description() const;
    void setDescription(const QString &description);

    QString email() const;
    // Replaces all e-mail addresses by one of type Internet.
    void setEmail(const QString &email);

    // "GIVEN", "FN", "FAMILY", "MIDDLE" and "NICKNAME".
    QString firstName() const;
    void setFirstName(const QString &firstName);
    QString fullName() const;
    void setFullName(const QString &fullName);
    QString lastName() const;
    void setLastName(const QString &lastName);
    QString middleName() const;
    void setMiddleName(const QString &middleName);
    QString nickName() const;
    void setNickName(const QString &nickName);

    QString url() const;
    void setUrl(const QString &url);

    // The decoded photo bytes and their MIME type. When the type is empty, the writer names the
    // type detected from the bytes (PNG, MNG, GIF, BMP, XPM, SVG, JPEG, else "image/unknown")
    // without storing it.
    QByteArray photo() const;
    void setPhoto(const QByteArray &photo);
    QString photoType() const;
    void setPhotoType(const QString &type);

    QList<KorviVCardAddress> addresses() const;
    void setAddresses(const QList<KorviVCardAddress> &addresses);

    QList<KorviVCardEmail> emails() const;
    void setEmails(const QList<KorviVCardEmail> &emails);

    QList<KorviVCardPhone> phones() const;
    void setPhones(const QList<KorviVCardPhone> &phones);

    KorviVCardOrganization organization() const;
    void setOrganization(const KorviVCardOrganization &organization);

    // True when the first child element is "vCard" in "vcard-temp".
    static bool isVCard(const QDomElement &element);
    // True for the tag "vCard" in "vcard-temp".
    static bool checkIqType(const QString &tagName, const QString &xmlns);

    // Reads the first "vCard" child (any namespace); every field is replaced.
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviVCardIqPrivate> d;
};

// Equal when every vCard field is equal; id, addresses and type of the IQ are not compared.
KORVICORE_EXPORT bool operator==(const KorviVCardIq &, const KorviVCardIq &);
KORVICORE_EXPORT bool operator!=(const KorviVCardIq &, const KorviVCardIq &);
