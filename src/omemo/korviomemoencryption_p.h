// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemoglobal.h"

#include "korvicrypto_p.h"
#include "korvie2eemetadata.h"
#include "korvitrustlevel.h"

#include <QByteArray>
#include <QDateTime>
#include <QDomElement>
#include <QHash>
#include <QList>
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

// Why the devices of a stanza's recipients got no envelope, counted per recipient bare JID, for
// an error that names the recipient and the cause.
struct KORVIOMEMO_EXPORT EncryptionFailures
{
    enum Cause {
        // The key's level is not accepted; automatically distrusted by the security policy.
        AutomaticallyDistrusted,
        Distrusted,
        NoBundle,
        Unresponsive,
        Other,
    };
    struct Tally
    {
        // Known devices of the JID, and those of them the stanza was to be encrypted for.
        int known = 0;
        int devices = 0;
        // Every device whose key's level is not accepted, the automatically distrusted ones
        // among them.
        int distrusted = 0;
        int automaticallyDistrusted = 0;
        int withoutBundle = 0;
        int unresponsive = 0;
        int other = 0;
    };

    void count(const QString &jid, Cause cause);
    // "OMEMO element could not be created: " and the cause for each recipient JID whose devices
    // all failed (the contacts only, when there are any).
    QString text(Korvi::TrustSecurityPolicy policy) const;

    QString ownJid;
    QList<QString> jids;
    QHash<QString, Tally> tallies;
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
