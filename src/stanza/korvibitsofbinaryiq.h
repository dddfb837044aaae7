// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvibitsofbinarydata.h"
#include "korviiq.h"

// The IQ that fetches one bits-of-binary object (XEP-0231): a request carries a "data" element
// with only its content id, the response the whole object.
class KORVICORE_EXPORT KorviBitsOfBinaryIq : public KorviIq, public KorviBitsOfBinaryData
{
public:
    // A Get request with default data.
    KorviBitsOfBinaryIq();
    KorviBitsOfBinaryIq(const KorviBitsOfBinaryIq &);
    KorviBitsOfBinaryIq(KorviBitsOfBinaryIq &&) noexcept;
    ~KorviBitsOfBinaryIq() override;
    KorviBitsOfBinaryIq &operator=(const KorviBitsOfBinaryIq &);
    KorviBitsOfBinaryIq &operator=(KorviBitsOfBinaryIq &&) noexcept;

    // True when the first child element is "data" in "urn:xmpp:bob".
    static bool isBitsOfBinaryIq(const QDomElement &element);

    // The IQ payload hooks: they read and write the inherited data as the IQ's "data" child.
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;
};
