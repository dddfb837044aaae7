// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisendstanzaparams.h"

#include <cstdint>

// Holds the options of one send behind an implicitly shared pointer. Copies of the outer class
// share one instance of this data; a setter goes through the non-const pointer, which detaches
// first, so other copies keep their values. The getters are const and never detach.
class KorviSendStanzaParamsPrivate : public QSharedData
{
public:
    // 0 stands for no set.
    std::uint32_t acceptedTrustLevels = 0;
    QList<QString> encryptionJids;
    std::optional<std::chrono::milliseconds> iqTimeout;
};

KorviSendStanzaParams::KorviSendStanzaParams()
    : d(new KorviSendStanzaParamsPrivate)
{ }

// The special members are defaulted here because the private class, only declared in the header,
// is complete at this point.
KorviSendStanzaParams::KorviSendStanzaParams(const KorviSendStanzaParams &) = default;
// Moving leaves the source without data, so its getters would dereference null.
KorviSendStanzaParams::KorviSendStanzaParams(KorviSendStanzaParams &&) noexcept = default;
KorviSendStanzaParams::~KorviSendStanzaParams() = default;
KorviSendStanzaParams &KorviSendStanzaParams::operator=(const KorviSendStanzaParams &) = default;
KorviSendStanzaParams &
KorviSendStanzaParams::operator=(KorviSendStanzaParams &&) noexcept = default;

QList<QString> KorviSendStanzaParams::encryptionJids() const
{
    return d->encryptionJids;
}

void KorviSendStanzaParams::setEncryptionJids(QList<QString> encryptionJids)
{
    d->encryptionJids = std::move(encryptionJids);
}

std::optional<Korvi::TrustLevels> KorviSendStanzaParams::acceptedTrustLevels() const
{
    if (d->acceptedTrustLevels == 0) {
        return std::nullopt;
    }
    return Korvi::TrustLevels::fromInt(int(d->acceptedTrustLevels));
}

void KorviSendStanzaParams::setAcceptedTrustLevels(std::optional<Korvi::TrustLevels> trustLevels)
{
    // No set and an empty set are both stored as 0, which acceptedTrustLevels() reads back as no
    // set.
    d->acceptedTrustLevels = trustLevels ? std::uint32_t(trustLevels->toInt()) : 0;
}

std::optional<std::chrono::milliseconds> KorviSendStanzaParams::iqTimeout() const
{
    return d->iqTimeout;
}

void KorviSendStanzaParams::setIqTimeout(std::optional<std::chrono::milliseconds> timeout)
{
    d->iqTimeout = timeout;
}
