// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemoglobal.h"

#include "korvitrustlevel.h"

#include <QByteArray>
#include <QSharedDataPointer>
#include <QString>

class KorviOmemoOwnDevicePrivate;
class KorviOmemoDevicePrivate;

// This client's own OMEMO device as KorviOmemoManager::ownDevice() shows it.
class KORVIOMEMO_EXPORT KorviOmemoOwnDevice
{
public:
    KorviOmemoOwnDevice();
    KorviOmemoOwnDevice(const KorviOmemoOwnDevice &);
    KorviOmemoOwnDevice(KorviOmemoOwnDevice &&) noexcept;
    ~KorviOmemoOwnDevice();
    KorviOmemoOwnDevice &operator=(const KorviOmemoOwnDevice &);
    KorviOmemoOwnDevice &operator=(KorviOmemoOwnDevice &&) noexcept;

    // The label published in the own device list.
    QString label() const;
    void setLabel(const QString &label);

    // The key ID: the device's public identity key; empty before set-up.
    QByteArray keyId() const;
    void setKeyId(const QByteArray &keyId);

private:
    QSharedDataPointer<KorviOmemoOwnDevicePrivate> d;
};

// A known device of another account, or another device of the own account, with the trust
// level of its key.
class KORVIOMEMO_EXPORT KorviOmemoDevice
{
public:
    KorviOmemoDevice();
    KorviOmemoDevice(const KorviOmemoDevice &);
    KorviOmemoDevice(KorviOmemoDevice &&) noexcept;
    ~KorviOmemoDevice();
    KorviOmemoDevice &operator=(const KorviOmemoDevice &);
    KorviOmemoDevice &operator=(KorviOmemoDevice &&) noexcept;

    // The bare JID of the device's owner.
    QString jid() const;
    void setJid(const QString &jid);

    // The label its owner's device list gives it.
    QString label() const;
    void setLabel(const QString &label);

    // The key ID (the device's public identity key); empty while the key is unknown.
    QByteArray keyId() const;
    void setKeyId(const QByteArray &keyId);

    // The trust level of the key; Undecided by default and while the key is unknown.
    Korvi::TrustLevel trustLevel() const;
    void setTrustLevel(Korvi::TrustLevel trustLevel);

private:
    QSharedDataPointer<KorviOmemoDevicePrivate> d;
};
