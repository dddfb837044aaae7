// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QSharedDataPointer>
#include <QString>
#include <QUuid>

class KorviSasl2UserAgentPrivate;

// The user agent a client announces with SASL 2 authentication (XEP-0388): a stable device id,
// the software's name and the device's name. The server uses the id to recognise the device
// across logins, for example for its FAST tokens.
class KORVICORE_EXPORT KorviSasl2UserAgent
{
public:
    KorviSasl2UserAgent();
    KorviSasl2UserAgent(QUuid deviceId, const QString &softwareName, const QString &deviceName);
    KorviSasl2UserAgent(const KorviSasl2UserAgent &);
    KorviSasl2UserAgent(KorviSasl2UserAgent &&);
    ~KorviSasl2UserAgent();
    KorviSasl2UserAgent &operator=(const KorviSasl2UserAgent &);
    KorviSasl2UserAgent &operator=(KorviSasl2UserAgent &&);

    // Null by default; SASL 2 authentication refuses a user agent without device id.
    QUuid deviceId() const;
    void setDeviceId(QUuid deviceId);

    QString softwareName() const;
    void setSoftwareName(const QString &softwareName);

    QString deviceName() const;
    void setDeviceName(const QString &deviceName);

private:
    QSharedDataPointer<KorviSasl2UserAgentPrivate> d;
};
