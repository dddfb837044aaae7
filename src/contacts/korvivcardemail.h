// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QFlags>
#include <QSharedDataPointer>
#include <QString>

class KorviVCardEmailPrivate;
class QDomElement;
class QXmlStreamWriter;

// An e-mail address of a vCard (vcard-temp "EMAIL").
class KORVICORE_EXPORT KorviVCardEmail
{
public:
    // The kind of address, each an empty child element.
    enum TypeFlag : int {
        None = 0x0,
        Home = 0x1,
        Work = 0x2,
        Internet = 0x4,
        Pref = 0x8,
        X400 = 0x10,
    };
    Q_DECLARE_FLAGS(Type, TypeFlag)

    KorviVCardEmail();
    KorviVCardEmail(const KorviVCardEmail &);
    KorviVCardEmail(KorviVCardEmail &&) noexcept;
    ~KorviVCardEmail();
    KorviVCardEmail &operator=(const KorviVCardEmail &);
    KorviVCardEmail &operator=(KorviVCardEmail &&) noexcept;

    QString address() const;
    void setAddress(const QString &address);

    Type type() const;
    void setType(Type type);

    // Reads a "EMAIL" element; flags are only added, never cleared.
    void parse(const QDomElement &element);
    // Writes "EMAIL": the flags in a fixed order, then "USERID" (empty when the text is).
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviVCardEmailPrivate> d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(KorviVCardEmail::Type)

KORVICORE_EXPORT bool operator==(const KorviVCardEmail &, const KorviVCardEmail &);
KORVICORE_EXPORT bool operator!=(const KorviVCardEmail &, const KorviVCardEmail &);
