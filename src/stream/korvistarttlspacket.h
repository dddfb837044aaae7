// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvinonza.h"

// The STARTTLS negotiation elements (RFC 6120) of the older API: "starttls", "proceed" and
// "failure" in "urn:ietf:params:xml:ns:xmpp-tls".
class KORVICORE_EXPORT KorviStartTlsPacket : public KorviNonza
{
public:
    enum Type : int {
        // The client's request.
        StartTls,
        // The server's go-ahead.
        Proceed,
        // The server refuses; the stream ends.
        Failure,
        // Nothing; writes no element.
        NoElement,
    };

    // By default the client's request.
    explicit KorviStartTlsPacket(Type type = StartTls);
    KorviStartTlsPacket(const KorviStartTlsPacket &);
    KorviStartTlsPacket(KorviStartTlsPacket &&) noexcept;
    ~KorviStartTlsPacket() override;
    KorviStartTlsPacket &operator=(const KorviStartTlsPacket &);
    KorviStartTlsPacket &operator=(KorviStartTlsPacket &&) noexcept;

    Type type() const;
    void setType(Type type);

    // True for "starttls", "proceed" and "failure" in the TLS namespace.
    static bool isStartTlsPacket(const QDomElement &element);
    // True when the element is the one of `type` in the TLS namespace; always false for
    // NoElement (which has no element) and for values outside the enumeration.
    static bool isStartTlsPacket(const QDomElement &element, Type type);

    // Takes the type from a STARTTLS element; any other element leaves the packet unchanged.
    void parse(const QDomElement &element) override;
    // Writes the empty element of the type, nothing for NoElement.
    void toXml(QXmlStreamWriter *writer) const override;

private:
    Type m_type;
};
