// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviencryptionmethod.h"
#include "korviglobal.h"

#include <QByteArray>
#include <QDateTime>
#include <QSharedDataPointer>

class KorviE2eeMetadataPrivate;

// How a received stanza was protected end to end: the encryption method, the key of the sending
// device and the time stamp of the stanza content encryption envelope. The encryption module
// attaches it when it decrypts a stanza, so that handlers can protect their answers the same way.
// It never appears in XML.
class KORVICORE_EXPORT KorviE2eeMetadata
{
public:
    KorviE2eeMetadata();
    // Adopts shared metadata, as stanzas store it.
    explicit KorviE2eeMetadata(const QSharedDataPointer<KorviE2eeMetadataPrivate> &d);
    KorviE2eeMetadata(const KorviE2eeMetadata &other);
    KorviE2eeMetadata(KorviE2eeMetadata &&other) noexcept;
    ~KorviE2eeMetadata();
    KorviE2eeMetadata &operator=(const KorviE2eeMetadata &other);
    KorviE2eeMetadata &operator=(KorviE2eeMetadata &&other) noexcept;

    // The method the stanza was encrypted with; NoEncryption by default.
    Korvi::EncryptionMethod encryption() const;
    void setEncryption(Korvi::EncryptionMethod encryption);

    // Identifier of the sending device's key, as the encryption module reports it.
    QByteArray senderKey() const;
    void setSenderKey(const QByteArray &keyId);

    // The time stamp of the stanza content encryption envelope; invalid when there was none.
    QDateTime sceTimestamp() const;
    void setSceTimestamp(const QDateTime &timestamp);

private:
    friend class KorviStanza;
    QSharedDataPointer<KorviE2eeMetadataPrivate> d;
};
