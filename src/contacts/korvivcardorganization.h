// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QSharedDataPointer>
#include <QString>

class KorviVCardOrganizationPrivate;
class QDomElement;
class QXmlStreamWriter;

// The organization of a vCard: "ORG" with "ORGNAME" and "ORGUNIT", and the person's "TITLE" and
// "ROLE", which are children of the vCard itself.
class KORVICORE_EXPORT KorviVCardOrganization
{
public:
    KorviVCardOrganization();
    KorviVCardOrganization(const KorviVCardOrganization &);
    KorviVCardOrganization(KorviVCardOrganization &&) noexcept;
    ~KorviVCardOrganization();
    KorviVCardOrganization &operator=(const KorviVCardOrganization &);
    KorviVCardOrganization &operator=(KorviVCardOrganization &&) noexcept;

    // "ORGNAME".
    QString organization() const;
    void setOrganization(const QString &organization);

    // "ORGUNIT".
    QString unit() const;
    void setUnit(const QString &unit);

    QString role() const;
    void setRole(const QString &role);

    QString title() const;
    void setTitle(const QString &title);

    // Reads the fields from the "vCard" element itself; every field is assigned.
    void parse(const QDomElement &cardElement);
    // Writes "ORG" when the name or the unit is set, then always "TITLE" and "ROLE".
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviVCardOrganizationPrivate> d;
};

KORVICORE_EXPORT bool operator==(const KorviVCardOrganization &, const KorviVCardOrganization &);
KORVICORE_EXPORT bool operator!=(const KorviVCardOrganization &, const KorviVCardOrganization &);
