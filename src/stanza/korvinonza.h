// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

class QDomElement;
class QXmlStreamWriter;

// The root of everything that travels as one top-level element of an XMPP stream: the three
// stanza kinds and stream-level elements such as stream features.
class KORVICORE_EXPORT KorviNonza
{
public:
    KorviNonza() = default;
    KorviNonza(const KorviNonza &) = default;
    KorviNonza(KorviNonza &&) = default;
    virtual ~KorviNonza();
    KorviNonza &operator=(const KorviNonza &) = default;
    KorviNonza &operator=(KorviNonza &&) = default;

    // True for IQ, message and presence stanzas, which stream management counts; false for
    // everything else.
    virtual bool isXmppStanza() const;

    // Reads this object from its element.
    virtual void parse(const QDomElement &element) = 0;
    // Writes the whole element, its own start and end tag included.
    virtual void toXml(QXmlStreamWriter *writer) const = 0;
};
