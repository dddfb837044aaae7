// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiq.h"

#include <QString>

// The resource-binding IQ (RFC 6120) of the older API: a request carries the wanted resource, the
// result the bound JID.
class KORVICORE_EXPORT KorviBindIq : public KorviIq
{
public:
    // A "get" IQ with empty JID and resource; bindAddressIq() makes a request.
    KorviBindIq();
    KorviBindIq(const KorviBindIq &);
    KorviBindIq(KorviBindIq &&) noexcept;
    ~KorviBindIq() override;
    KorviBindIq &operator=(const KorviBindIq &);
    KorviBindIq &operator=(KorviBindIq &&) noexcept;

    // A "set" request (with the next sequential id) for the resource; an empty resource lets the
    // server choose one.
    static KorviBindIq bindAddressIq(const QString &resource);

    // The bound full JID of a result.
    QString jid() const;
    void setJid(const QString &jid);

    QString resource() const;
    void setResource(const QString &resource);

    // True when the first child element is "bind" in "urn:ietf:params:xml:ns:xmpp-bind".
    static bool isBindIq(const QDomElement &element);

    // Reads "jid" and "resource" of the "bind" child (by tag name in any namespace); a missing
    // element gives an empty string.
    void parseElementFromChild(const QDomElement &element) override;
    // Writes "bind" with "jid" and "resource", each only when not empty.
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QString m_jid;
    QString m_resource;
};
