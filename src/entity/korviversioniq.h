// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiq.h"
#include "korvixmltag.h"

#include <QSharedDataPointer>

class KorviVersionIqPrivate;

// Software version (XEP-0092): a request is an empty "query" in "jabber:iq:version", the answer
// names the software, its version and optionally the operating system.
class KORVICORE_EXPORT KorviVersionIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag {u"query", u"jabber:iq:version"};

    // A get request with a fresh id and empty strings.
    KorviVersionIq();
    KorviVersionIq(const KorviVersionIq &);
    KorviVersionIq(KorviVersionIq &&) noexcept;
    ~KorviVersionIq() override;
    KorviVersionIq &operator=(const KorviVersionIq &);
    KorviVersionIq &operator=(KorviVersionIq &&) noexcept;

    // The software's name.
    QString name() const;
    void setName(const QString &name);

    // The operating system; empty when not disclosed.
    QString os() const;
    void setOs(const QString &os);

    QString version() const;
    void setVersion(const QString &version);

    // True when the first child element is "query" in "jabber:iq:version"; neither the element's
    // own name nor its type is looked at.
    static bool isVersionIq(const QDomElement &element);
    // True exactly for the tag name "query" and the namespace "jabber:iq:version".
    static bool checkIqType(const QString &tagName, const QString &xmlns);

    // Reads the first "query" child in any namespace; missing texts read as empty strings.
    void parseElementFromChild(const QDomElement &element) override;
    // Writes "name", "os" and "version" in this order, each only when not empty.
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviVersionIqPrivate> d;
};
