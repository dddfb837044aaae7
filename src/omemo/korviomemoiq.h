// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemoglobal.h"

#include "korviiq.h"
#include "korviomemoelement.h"

#include <QSharedDataPointer>

class KorviOmemoIqPrivate;

// An IQ whose only child is an OMEMO 2 "encrypted" element: the form in which the payload of an
// encrypted IQ request or response travels.
class KORVIOMEMO_EXPORT KorviOmemoIq : public KorviIq
{
public:
    // A get request with a fresh ID and an empty OMEMO element.
    KorviOmemoIq();
    KorviOmemoIq(const KorviOmemoIq &);
    KorviOmemoIq(KorviOmemoIq &&) noexcept;
    ~KorviOmemoIq() override;
    KorviOmemoIq &operator=(const KorviOmemoIq &);
    KorviOmemoIq &operator=(KorviOmemoIq &&) noexcept;

    KorviOmemoElement omemoElement() const;
    void setOmemoElement(const KorviOmemoElement &omemoElement);

    // True when the IQ's first child element, of any name, is "encrypted" in "urn:xmpp:omemo:2";
    // the type is not looked at.
    static bool isOmemoIq(const QDomElement &element);

    // Reads the first child element, whatever its name, as the OMEMO element.
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviOmemoIqPrivate> d;
};
