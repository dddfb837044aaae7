// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiq.h"

#include <QDateTime>
#include <QSharedDataPointer>

class KorviEntityTimeIqPrivate;

// Entity time (XEP-0202): a request is an empty "time" element in "urn:xmpp:time", the answer
// carries the entity's current time in UTC and its offset from UTC.
class KORVICORE_EXPORT KorviEntityTimeIq : public KorviIq
{
public:
    // A get request with a fresh id, offset 0 and no time.
    KorviEntityTimeIq();
    KorviEntityTimeIq(const KorviEntityTimeIq &);
    KorviEntityTimeIq(KorviEntityTimeIq &&) noexcept;
    ~KorviEntityTimeIq() override;
    KorviEntityTimeIq &operator=(const KorviEntityTimeIq &);
    KorviEntityTimeIq &operator=(KorviEntityTimeIq &&) noexcept;

    // The offset from UTC in seconds, positive east of UTC.
    int tzo() const;
    void setTzo(int tzo);

    // The entity's current time; invalid when not set. Only an IQ with a valid time writes the
    // offset and the time.
    QDateTime utc() const;
    void setUtc(const QDateTime &utc);

    // True when the first child element, whatever its name, is "time" in "urn:xmpp:time".
    static bool isEntityTimeIq(const QDomElement &element);
    // True exactly for the tag name "time" and the namespace "urn:xmpp:time".
    static bool checkIqType(const QString &tagName, const QString &xmlns);

    // Reads the first "time" child in any namespace: a missing or malformed "tzo" reads as 0, a
    // missing or malformed "utc" as an invalid time.
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviEntityTimeIqPrivate> d;
};
