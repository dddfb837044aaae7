// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvitrustlevel.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <chrono>
#include <optional>

class KorviSendStanzaParamsPrivate;

// Options of one send: for whom to encrypt and which trust levels to accept, which only the
// encryption extension reads, and the deadline of an IQ request. Implicitly shared; a moved-from object may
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

    // The deadline of an IQ request sent with these options, in place of
    // KorviConfiguration::iqRequestTimeout(); 0 or less waits without limit (for a manager that
    // keeps its own limit). None by default.
    std::optional<std::chrono::milliseconds> iqTimeout() const;
    void setIqTimeout(std::optional<std::chrono::milliseconds> timeout);

private:
    QSharedDataPointer<KorviSendStanzaParamsPrivate> d;
};
