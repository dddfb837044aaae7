// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvitrustlevel.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <optional>

class KorviSendStanzaParamsPrivate;

// Options of one send that only the encryption extension reads: for whom to encrypt and which
// trust levels to accept. Plain sending ignores them. Implicitly shared; a moved-from object may
// only be assigned to or destroyed.
class KORVICORE_EXPORT KorviSendStanzaParams
{
public:
    KorviSendStanzaParams();
    KorviSendStanzaParams(const KorviSendStanzaParams &);
    KorviSendStanzaParams(KorviSendStanzaParams &&) noexcept;
    ~KorviSendStanzaParams();
    KorviSendStanzaParams &operator=(const KorviSendStanzaParams &);
    KorviSendStanzaParams &operator=(KorviSendStanzaParams &&) noexcept;

    // The bare JIDs whose devices the stanza is encrypted for; empty stands for the stanza's
    // recipient.
    QList<QString> encryptionJids() const;
    void setEncryptionJids(QList<QString> encryptionJids);

    // The trust levels of the keys to encrypt for; empty means the extension's own default. An
    // empty set reads back as no set.
    std::optional<Korvi::TrustLevels> acceptedTrustLevels() const;
    void setAcceptedTrustLevels(std::optional<Korvi::TrustLevels> trustLevels);

private:
    QSharedDataPointer<KorviSendStanzaParamsPrivate> d;
};
