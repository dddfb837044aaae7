// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiq.h"

// An XMPP ping (XEP-0199): a get request with an empty "ping" in "urn:xmpp:ping" that asks an
// entity to answer, to test that a stream or a peer is alive. Set the recipient before sending.
class KORVICORE_EXPORT KorviPingIq : public KorviIq
{
public:
    // A get request with a fresh id.
    KorviPingIq();
    KorviPingIq(const KorviPingIq &);
    KorviPingIq(KorviPingIq &&) noexcept;
    ~KorviPingIq() override;
    KorviPingIq &operator=(const KorviPingIq &);
    KorviPingIq &operator=(KorviPingIq &&) noexcept;

    // True when the element's "type" is exactly "get" and its first child element is "ping" in
    // "urn:xmpp:ping"; the element's own name is not looked at.
    static bool isPingIq(const QDomElement &element);

    // Writes the empty "ping" element.
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;
};
