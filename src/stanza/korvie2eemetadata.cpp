// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvie2eemetadata.h"

#include "korvie2eemetadata_p.h"

// Keeps the encryption details of a stanza in an implicitly shared block, which can be created
// here or taken over from elsewhere. Copies share the block until a setter is called on one of
// them, which then detaches.
KorviE2eeMetadata::KorviE2eeMetadata()
    : d(new KorviE2eeMetadataPrivate)
{ }

// A null pointer is replaced by a fresh default block, because the accessors dereference it
// unchecked. Otherwise the block is shared, and a later setter here leaves the other holder's
// block unchanged.
KorviE2eeMetadata::KorviE2eeMetadata(const QSharedDataPointer<KorviE2eeMetadataPrivate> &d)
    : d(d ? d : QSharedDataPointer<KorviE2eeMetadataPrivate>(new KorviE2eeMetadataPrivate))
{ }

KorviE2eeMetadata::KorviE2eeMetadata(const KorviE2eeMetadata &other) = default;
KorviE2eeMetadata::KorviE2eeMetadata(KorviE2eeMetadata &&other) noexcept = default;
KorviE2eeMetadata::~KorviE2eeMetadata() = default;
KorviE2eeMetadata &KorviE2eeMetadata::operator=(const KorviE2eeMetadata &other) = default;
KorviE2eeMetadata &KorviE2eeMetadata::operator=(KorviE2eeMetadata &&other) noexcept = default;

Korvi::EncryptionMethod KorviE2eeMetadata::encryption() const
{
    return d->encryption;
}

void KorviE2eeMetadata::setEncryption(Korvi::EncryptionMethod encryption)
{
    d->encryption = encryption;
}

QByteArray KorviE2eeMetadata::senderKey() const
{
    return d->senderKey;
}

void KorviE2eeMetadata::setSenderKey(const QByteArray &keyId)
{
    d->senderKey = keyId;
}

QDateTime KorviE2eeMetadata::sceTimestamp() const
{
    return d->sceTimestamp;
}

void KorviE2eeMetadata::setSceTimestamp(const QDateTime &timestamp)
{
    d->sceTimestamp = timestamp;
}
