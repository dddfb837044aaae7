// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisasl2useragent.h"

#include <QSharedData>

// Implements the public user agent value class on top of an implicitly shared private object.
// Copies share that object through the pointer d. A setter reaches it through non-const access,
// which detaches first, so a change in one copy does not show in the others.
class KorviSasl2UserAgentPrivate : public QSharedData
{
public:
    QUuid deviceId;
    QString softwareName;
    QString deviceName;
};

KorviSasl2UserAgent::KorviSasl2UserAgent()
    : d(new KorviSasl2UserAgentPrivate)
{ }

// The leading empty braces initialise the QSharedData base of the aggregate.
KorviSasl2UserAgent::KorviSasl2UserAgent(QUuid deviceId, const QString &softwareName,
                                         const QString &deviceName)
    : d(new KorviSasl2UserAgentPrivate {{}, deviceId, softwareName, deviceName})
{ }

KorviSasl2UserAgent::KorviSasl2UserAgent(const KorviSasl2UserAgent &) = default;
// A moved-from object has no private data left, so it may only be assigned to or destroyed.
KorviSasl2UserAgent::KorviSasl2UserAgent(KorviSasl2UserAgent &&) = default;
KorviSasl2UserAgent::~KorviSasl2UserAgent() = default;
KorviSasl2UserAgent &KorviSasl2UserAgent::operator=(const KorviSasl2UserAgent &) = default;
KorviSasl2UserAgent &KorviSasl2UserAgent::operator=(KorviSasl2UserAgent &&) = default;

QUuid KorviSasl2UserAgent::deviceId() const
{
    return d->deviceId;
}

void KorviSasl2UserAgent::setDeviceId(QUuid deviceId)
{
    d->deviceId = deviceId;
}

QString KorviSasl2UserAgent::softwareName() const
{
    return d->softwareName;
}

void KorviSasl2UserAgent::setSoftwareName(const QString &softwareName)
{
    d->softwareName = softwareName;
}

QString KorviSasl2UserAgent::deviceName() const
{
    return d->deviceName;
}

void KorviSasl2UserAgent::setDeviceName(const QString &deviceName)
{
    d->deviceName = deviceName;
}
