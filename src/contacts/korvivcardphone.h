// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QFlags>
#include <QSharedDataPointer>
#include <QString>

class KorviVCardPhonePrivate;
class QDomElement;
class QXmlStreamWriter;

// A telephone number of a vCard (vcard-temp "TEL").
class KORVICORE_EXPORT KorviVCardPhone
{
public:
    // The kind of number, each an empty child element.
    enum TypeFlag : int {
        None = 0x0,
        Home = 0x1,
        Work = 0x2,
        Voice = 0x4,
        Fax = 0x8,
        Pager = 0x10,
        Msg = 0x20,
        Cell = 0x40,
        Video = 0x80,
        Bbs = 0x100,
        Modem = 0x200,
        Isdn = 0x400,
        Pcs = 0x800,
        Pref = 0x1000,
    };
    Q_DECLARE_FLAGS(Type, TypeFlag)

    KorviVCardPhone();
    KorviVCardPhone(const KorviVCardPhone &);
    KorviVCardPhone(KorviVCardPhone &&) noexcept;
    ~KorviVCardPhone();
    KorviVCardPhone &operator=(const KorviVCardPhone &);
    KorviVCardPhone &operator=(KorviVCardPhone &&) noexcept;

    QString number() const;
    void setNumber(const QString &number);

    Type type() const;
    void setType(Type type);

    // Reads a "TEL" element; flags are only added, never cleared.
    void parse(const QDomElement &element);
    // Writes "TEL": the flags in a fixed order, then "NUMBER" (empty when the text is).
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviVCardPhonePrivate> d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(KorviVCardPhone::Type)

KORVICORE_EXPORT bool operator==(const KorviVCardPhone &, const KorviVCardPhone &);
KORVICORE_EXPORT bool operator!=(const KorviVCardPhone &, const KorviVCardPhone &);
