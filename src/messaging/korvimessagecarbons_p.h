// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Reading carbon copies (XEP-0280) for the two carbons managers, and the enable request.

#include "korvie2eeextension.h"
#include "korviiq.h"
#include "korvimessage.h"

#include <QDomElement>
#include <QString>

#include <optional>

namespace Korvi::Private {

inline constexpr QStringView ns_carbons = u"urn:xmpp:carbons:2";

// The copied message of a "sent" or "received" element: its "forwarded" child in
// "urn:xmpp:forward:0" holding a "message" in "jabber:client", read and marked as forwarded by
// carbons; nothing when either is missing. A copy that the encryption extension finds
// encrypted is read without what belongs inside the encryption: that comes from decrypting it.
KORVICORE_EXPORT std::optional<KorviMessage>
readCarbonCopy(const QDomElement &carbon, KorviE2eeExtension *encryption = nullptr);

// A sender address from a peer, fit for a log line: control and other unprintable characters,
// quotes and backslashes escaped, and cut to a length that keeps the line readable.
KORVICORE_EXPORT QString senderForLog(const QString &from);

// Asks the own server to send carbon copies to this resource.
class KORVICORE_EXPORT CarbonEnableIq : public KorviIq
{
public:
    CarbonEnableIq();
    ~CarbonEnableIq() override;

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;
};

} // namespace Korvi::Private
