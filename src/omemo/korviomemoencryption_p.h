// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemoglobal.h"

#include "korvicrypto_p.h"
#include "korvie2eemetadata.h"

#include <QByteArray>
#include <QDateTime>
#include <QDomElement>
#include <QString>

namespace Korvi::Omemo::Private {

// A payload encrypted once for all devices of a stanza.
struct PayloadEncryptionResult
{
    // The payload key (32 bytes) followed by the first 16 bytes of the HMAC-SHA-256 of the
    // cipher text: what every recipient device gets, encrypted with its session.
    Korvi::Private::Crypto::SecureByteArray decryptionData;
    // The AES-256-CBC cipher text of the payload.
    QByteArray encryptedPayload;
};

// The protected content of a decrypted stanza with its end-to-end metadata.
struct DecryptionResult
{
    // The "content" element of the SCE envelope; it keeps its document alive.
    QDomElement sceContent;
    KorviE2eeMetadata e2eeMetadata;
};

// A decrypted IQ: the received element with the protected payload as its children.
struct IqDecryptionResult
{
    QDomElement iq;
    KorviE2eeMetadata e2eeMetadata;
};

// Readers of a stanza content encryption envelope ("urn:xmpp:sce:1"). Each takes the first
// direct child of the tag name in any namespace; a null envelope gives empty values.

// The "jid" of "from"; empty when there is none.
KORVIOMEMO_EXPORT QString sceEnvelopeFrom(const QDomElement &envelope);
// The "jid" of "to"; empty when there is none.
KORVIOMEMO_EXPORT QString sceEnvelopeTo(const QDomElement &envelope);
// The "stamp" of "time" in UTC; invalid when it is missing or cannot be read.
KORVIOMEMO_EXPORT QDateTime sceEnvelopeTimestamp(const QDomElement &envelope);
// The "content" element; null when there is none.
KORVIOMEMO_EXPORT QDomElement sceEnvelopeContent(const QDomElement &envelope);

} // namespace Korvi::Omemo::Private
