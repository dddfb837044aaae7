// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvie2eemetadata.h"

#include <QSharedData>

// Reference-counted storage for the metadata; a fresh block means no encryption, key or time
// stamp.
class KorviE2eeMetadataPrivate : public QSharedData
{
public:
    Korvi::EncryptionMethod encryption = Korvi::NoEncryption;
    QByteArray senderKey;
    QDateTime sceTimestamp;
};
