// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QFlags>
#include <QSharedDataPointer>
#include <QString>

class KorviVCardAddressPrivate;
class QDomElement;
class QXmlStreamWriter;

// A postal address of a vCard (vcard-temp "ADR").
class KORVICORE_EXPORT KorviVCardAddress
{
public:
    // The kind of address, each an empty child element ("HOME", "WORK", "POSTAL", "PREF").
    enum TypeFlag : int {
        None = 0x0,
        Home = 0x1,
        Work = 0x2,
        Postal = 0x4,
        Pref = 0x8,
    };
    Q_DECLARE_FLAGS(Type, TypeFlag)

    KorviVCardAddress();
    KorviVCardAddress(const KorviVCardAddress &);
    KorviVCardAddress(KorviVCardAddress &&) noexcept;
    ~KorviVCardAddress();
    KorviVCardAddress &operator=(const KorviVCardAddress &);
    KorviVCardAddress &operator=(KorviVCardAddress &&) noexcept;

    QString country() const;
    void setCountry(const QString &country);

    QString locality() const;
    void setLocality(const QString &locality);

    QString postcode() const;
    void setPostcode(const QString &postcode);

    QString region() const;
    void setRegion(const QString &region);

    QString street() const;
    void setStreet(const QString &street);

    Type type() const;
    void setType(Type type);

    // Reads an "ADR" element; flags are only added, never cleared.
    void parse(const QDomElement &element);
    // Writes "ADR": the flags in a fixed order, then each non-empty text field.
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviVCardAddressPrivate> d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(KorviVCardAddress::Type)

KORVICORE_EXPORT bool operator==(const KorviVCardAddress &, const KorviVCardAddress &);
KORVICORE_EXPORT bool operator!=(const KorviVCardAddress &, const KorviVCardAddress &);
