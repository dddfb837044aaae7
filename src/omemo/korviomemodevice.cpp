// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviomemodevice.h"

// Holds the data behind two implicitly shared value types, so copying a device only copies a
// pointer and raises a reference count. Getters read through the const pointer and leave the data
// shared. Setters use the non-const pointer, which first clones the data if another copy still
// refers to it, so a change does not show in other copies.
class KorviOmemoOwnDevicePrivate : public QSharedData
{
public:
    QString label;
    QByteArray keyId;
};

KorviOmemoOwnDevice::KorviOmemoOwnDevice()
    : d(new KorviOmemoOwnDevicePrivate)
{ }
// Defaulted here and not in the header because QSharedDataPointer needs the complete private class
// to clone or delete it.
KorviOmemoOwnDevice::KorviOmemoOwnDevice(const KorviOmemoOwnDevice &) = default;
KorviOmemoOwnDevice::KorviOmemoOwnDevice(KorviOmemoOwnDevice &&) noexcept = default;
KorviOmemoOwnDevice::~KorviOmemoOwnDevice() = default;
KorviOmemoOwnDevice &KorviOmemoOwnDevice::operator=(const KorviOmemoOwnDevice &) = default;
KorviOmemoOwnDevice &KorviOmemoOwnDevice::operator=(KorviOmemoOwnDevice &&) noexcept = default;

QString KorviOmemoOwnDevice::label() const
{
    return d->label;
}

void KorviOmemoOwnDevice::setLabel(const QString &label)
{
    d->label = label;
}

QByteArray KorviOmemoOwnDevice::keyId() const
{
    return d->keyId;
}

void KorviOmemoOwnDevice::setKeyId(const QByteArray &keyId)
{
    d->keyId = keyId;
}

class KorviOmemoDevicePrivate : public QSharedData
{
public:
    QString jid;
    // Without this initialiser a new device would hold an indeterminate enum value.
    Korvi::TrustLevel trustLevel = Korvi::TrustLevel::Undecided;
    QString label;
    QByteArray keyId;
};

KorviOmemoDevice::KorviOmemoDevice()
    : d(new KorviOmemoDevicePrivate)
{ }
KorviOmemoDevice::KorviOmemoDevice(const KorviOmemoDevice &) = default;
// Moving leaves the source without data, so assign to it before calling its getters or setters
// again.
KorviOmemoDevice::KorviOmemoDevice(KorviOmemoDevice &&) noexcept = default;
KorviOmemoDevice::~KorviOmemoDevice() = default;
KorviOmemoDevice &KorviOmemoDevice::operator=(const KorviOmemoDevice &) = default;
KorviOmemoDevice &KorviOmemoDevice::operator=(KorviOmemoDevice &&) noexcept = default;

QString KorviOmemoDevice::jid() const
{
    return d->jid;
}

void KorviOmemoDevice::setJid(const QString &jid)
{
    d->jid = jid;
}

QString KorviOmemoDevice::label() const
{
    return d->label;
}

void KorviOmemoDevice::setLabel(const QString &label)
{
    d->label = label;
}

QByteArray KorviOmemoDevice::keyId() const
{
    return d->keyId;
}

void KorviOmemoDevice::setKeyId(const QByteArray &keyId)
{
    d->keyId = keyId;
}

Korvi::TrustLevel KorviOmemoDevice::trustLevel() const
{
    return d->trustLevel;
}

void KorviOmemoDevice::setTrustLevel(Korvi::TrustLevel trustLevel)
{
    d->trustLevel = trustLevel;
}
