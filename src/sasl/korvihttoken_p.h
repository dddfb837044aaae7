// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvisasl_p.h"

#include <optional>

#include <QDateTime>
#include <QString>

class QXmlStreamReader;

namespace Korvi::Private {

class XmlWriter;

// A FAST token (XEP-0484) as the credentials keep it.
struct KORVICORE_EXPORT HtToken
{
    // Reads an "ht-token" element of the credentials document; the reader must stand on its start
    // element and is not moved. Nothing for another element or an unknown mechanism name.
    static std::optional<HtToken> fromXml(QXmlStreamReader &reader);
    // Writes the "ht-token" element inside the credentials document, inheriting its namespace.
    void toXml(XmlWriter &writer) const;

    bool operator==(const HtToken &other) const = default;

    SaslHtMechanism mechanism;
    QString secret;
    QDateTime expiry;
};

} // namespace Korvi::Private
