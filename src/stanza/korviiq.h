// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvistanza.h"

#include <QSharedDataPointer>

class KorviIqPrivate;

// The info/query stanza (RFC 6120): a request ("get", "set") or a response ("result", "error")
// around a payload. Every IQ gets a fresh sequential id when it is constructed. The base class
// keeps its payload as generic elements (extensions()); request and response classes replace the
// payload through parseElementFromChild() and toXmlElementFromChild().
class KORVICORE_EXPORT KorviIq : public KorviStanza
{
public:
    // A fixed underlying type keeps values cast into the enum well-defined; writing one that has
    // no word throws std::out_of_range.
    enum Type : int {
        Error,
        Get,
        Set,
        Result,
    };

    KorviIq(Type type = Get);
    // Copies keep the id of the original.
    KorviIq(const KorviIq &);
    KorviIq(KorviIq &&) noexcept;
    ~KorviIq() override;
    KorviIq &operator=(const KorviIq &);
    KorviIq &operator=(KorviIq &&) noexcept;

    Type type() const;
    void setType(Type type);

    bool isXmppStanza() const override;

    // Reads the envelope (addresses, id, type, error), then the payload through
    // parseElementFromChild(). A missing or unknown type reads as Get.
    void parse(const QDomElement &element) override;
    // Writes the envelope around toXmlElementFromChild() and the error; "xml:lang" and extended
    // addresses are not written for IQs.
    void toXml(QXmlStreamWriter *writer) const override;

    // Reads the payload from the whole "iq" element. By default every child element becomes one
    // of extensions().
    virtual void parseElementFromChild(const QDomElement &element);
    // Writes the payload inside the open "iq" element, without the "iq" element itself. By
    // default writes extensions().
    virtual void toXmlElementFromChild(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviIqPrivate> d;
};
