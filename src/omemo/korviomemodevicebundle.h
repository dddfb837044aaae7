// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemoglobal.h"

#include <QByteArray>
#include <QHash>
#include <QSharedDataPointer>

#include <cstdint>

class QDomElement;
class QXmlStreamWriter;
class KorviOmemoDeviceBundlePrivate;

// The "bundle" element of "urn:xmpp:omemo:2": the public keys another device needs to build a
// session with one device, published as that device's item in the PEP node
// "urn:xmpp:omemo:2:bundles". Keys are kept as opaque bytes: the identity key in its Ed25519
// form, the signed pre key and the pre keys as X25519 (Montgomery) public keys.
class KORVIOMEMO_EXPORT KorviOmemoDeviceBundle
{
public:
    KorviOmemoDeviceBundle();
    KorviOmemoDeviceBundle(const KorviOmemoDeviceBundle &);
    KorviOmemoDeviceBundle(KorviOmemoDeviceBundle &&) noexcept;
    ~KorviOmemoDeviceBundle();
    KorviOmemoDeviceBundle &operator=(const KorviOmemoDeviceBundle &);
    KorviOmemoDeviceBundle &operator=(KorviOmemoDeviceBundle &&) noexcept;

    // "ik"
    QByteArray publicIdentityKey() const;
    void setPublicIdentityKey(const QByteArray &key);

    // "spk"
    QByteArray signedPublicPreKey() const;
    void setSignedPublicPreKey(const QByteArray &key);

    // "id" of "spk"
    uint32_t signedPublicPreKeyId() const;
    void setSignedPublicPreKeyId(uint32_t id);

    // "spks"
    QByteArray signedPublicPreKeySignature() const;
    void setSignedPublicPreKeySignature(const QByteArray &signature);

    // The "pk" entries of "prekeys" by their "id".
    QHash<uint32_t, QByteArray> publicPreKeys() const;
    // Inserts or replaces one key.
    void addPublicPreKey(uint32_t id, const QByteArray &key);
    void removePublicPreKey(uint32_t id);

    // Reads the children of any namespace whatever the element's own name, into a freshly
    // constructed bundle: a missing "ik" or "spks" gives an empty key, a missing "spk" keeps ID
    // and key, and of two "pk" with one ID the later stays. IDs are unsigned decimal numbers of
    // 1 to 2147483647: an "spk" or "pk" with any other ID is skipped.
    void parse(const QDomElement &element);
    // Writes "ik", "spk", "spks" and "prekeys" (its "pk" by ID) in that order, empty ones
    // included.
    void toXml(QXmlStreamWriter *writer) const;

    // True for "bundle" in "urn:xmpp:omemo:2".
    static bool isOmemoDeviceBundle(const QDomElement &element);

private:
    QSharedDataPointer<KorviOmemoDeviceBundlePrivate> d;
};
