// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiq.h"

// The session-establishment IQ of RFC 3921 that older servers expect after binding: an empty
// "session" in "urn:ietf:params:xml:ns:xmpp-session".
class KORVICORE_EXPORT KorviSessionIq : public KorviIq
{
public:
    // A session request is a "set" IQ.
    explicit KorviSessionIq(KorviIq::Type type = KorviIq::Set);
    KorviSessionIq(const KorviSessionIq &);
    KorviSessionIq(KorviSessionIq &&) noexcept;
    ~KorviSessionIq() override;
    KorviSessionIq &operator=(const KorviSessionIq &);
    KorviSessionIq &operator=(KorviSessionIq &&) noexcept;

    // True when the first child element is "session" in "urn:ietf:params:xml:ns:xmpp-session".
    static bool isSessionIq(const QDomElement &element);

    // Writes the empty "session" element.
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;
};
