// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>

#include <memory>
#include <optional>

struct evp_md_ctx_st;

// Digests and HMAC (RFC 2104) over OpenSSL's libcrypto, which is many times faster than Qt's own
// implementations on bulk data (it uses the processor's SHA instructions). The results are those of
// QCryptographicHash and QMessageAuthenticationCode; an algorithm that OpenSSL lacks or refuses
// (MD4, the shortened BLAKE2 variants, MD5 under a FIPS configuration) goes through Qt instead.
namespace Korvi::Private {

KORVICORE_EXPORT QByteArray digest(QCryptographicHash::Algorithm algorithm, QByteArrayView data);
KORVICORE_EXPORT QByteArray hmac(QCryptographicHash::Algorithm algorithm, QByteArrayView key,
                                 QByteArrayView data);

// A digest over data given in pieces, with the same results and the same choice of OpenSSL or Qt
// as digest(). Not copyable; one object per thread at a time.
class KORVICORE_EXPORT Digest
{
public:
    explicit Digest(QCryptographicHash::Algorithm algorithm);
    ~Digest();
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    QCryptographicHash::Algorithm algorithm() const { return m_algorithm; }
    void addData(QByteArrayView data);
    // The digest of everything added; call once. Empty in the unexpected case that OpenSSL failed
    // after it took the algorithm.
    QByteArray result();

private:
    struct ContextDeleter
    {
        void operator()(evp_md_ctx_st *context) const;
    };

    QCryptographicHash::Algorithm m_algorithm;
    std::unique_ptr<evp_md_ctx_st, ContextDeleter> m_context;
    std::optional<QCryptographicHash> m_qt;
    bool m_failed = false;
};

} // namespace Korvi::Private
