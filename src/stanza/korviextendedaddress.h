// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QSharedDataPointer>
#include <QString>

class KorviExtendedAddressPrivate;
class QDomElement;
class QXmlStreamWriter;

// One address of extended stanza addressing (XEP-0033): an "address" element inside the
// "addresses" element in "http://jabber.org/protocol/address". Only the attributes "type", "jid",
// "desc" and "delivered" are kept.
class KORVICORE_EXPORT KorviExtendedAddress
{
public:
    KorviExtendedAddress();
    KorviExtendedAddress(const KorviExtendedAddress &other);
    KorviExtendedAddress(KorviExtendedAddress &&other) noexcept;
    ~KorviExtendedAddress();
    KorviExtendedAddress &operator=(const KorviExtendedAddress &other);
    KorviExtendedAddress &operator=(KorviExtendedAddress &&other) noexcept;

    // Free text describing the address ("desc").
    QString description() const;
    void setDescription(const QString &description);

    QString jid() const;
    void setJid(const QString &jid);

    // The address type, for example "to", "cc" or "bcc"; not checked.
    QString type() const;
    void setType(const QString &type);

    // Whether the stanza was already delivered to this address.
    bool isDelivered() const;
    void setDelivered(bool delivered);

    // True when both type and jid are set.
    bool isValid() const;

    // Reads one "address" element; its name and namespace are not checked.
    void parse(const QDomElement &element);
    // Writes one "address" element, without a namespace of its own.
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviExtendedAddressPrivate> d;
};
