// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvidigest_p.h"

#include <QMessageAuthenticationCode>

#include <array>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace Korvi::Private {

namespace {

using Algorithm = QCryptographicHash::Algorithm;

// OpenSSL's names of the algorithms it shares with Qt.
struct DigestName
{
    Algorithm algorithm;
    const char *name;
};

// Implementations::entries runs parallel to this table, and implementation() uses one index for
// both. An algorithm without a row here is computed by Qt.
constexpr std::array<DigestName, 12> DigestNames = {{
    {Algorithm::Md5, "MD5"},
    {Algorithm::Sha1, "SHA1"},
    {Algorithm::Sha224, "SHA2-224"},
    {Algorithm::Sha256, "SHA2-256"},
    {Algorithm::Sha384, "SHA2-384"},
    {Algorithm::Sha512, "SHA2-512"},
    {Algorithm::RealSha3_224, "SHA3-224"},
    {Algorithm::RealSha3_256, "SHA3-256"},
    {Algorithm::RealSha3_384, "SHA3-384"},
    {Algorithm::RealSha3_512, "SHA3-512"},
    {Algorithm::Blake2b_512, "BLAKE2B-512"},
    {Algorithm::Blake2s_256, "BLAKE2S-256"},
}};

struct MdContextDeleter
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

struct MacContextDeleter
{
    void operator()(EVP_MAC_CTX *context) const { EVP_MAC_CTX_free(context); }
};

// What is fetched once per algorithm: fetching by name takes a lock and a lookup, which would
// dominate the cost of small inputs. The objects live as long as the process and are only read
// after they are made, so threads share them without locking.
struct Implementation
{
    // Null when OpenSSL does not provide the digest. The HMAC template is then null too, since it
    // is made only after the digest was fetched.
    const EVP_MD *md = nullptr;
    // An HMAC context with the digest set and no key, duplicated for each computation.
    EVP_MAC_CTX *hmacTemplate = nullptr;
};

struct Implementations
{
    std::array<Implementation, DigestNames.size()> entries;

    Implementations()
    {
        // If this fetch fails, only hmac() falls back to Qt; the digests are still fetched in the
        // loop.
        EVP_MAC *mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
        for (std::size_t i = 0; i < DigestNames.size(); ++i) {
            entries[i].md = EVP_MD_fetch(nullptr, DigestNames[i].name, nullptr);
            if (!entries[i].md || !mac) {
                continue;
            }
            EVP_MAC_CTX *context = EVP_MAC_CTX_new(mac);
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                 const_cast<char *>(DigestNames[i].name), 0),
                OSSL_PARAM_construct_end(),
            };
            // The parameter's length of 0 above makes OpenSSL measure the name itself. The context
            // becomes a template only once the digest is accepted, so a non-null template is ready
            // for a key.
            if (context && EVP_MAC_CTX_set_params(context, params) == 1) {
                entries[i].hmacTemplate = context;
            } else {
                // The context may be null here, which OpenSSL's free functions accept.
                EVP_MAC_CTX_free(context);
            }
        }
        // Each context holds its own reference to the MAC.
        EVP_MAC_free(mac);
    }
};

const Implementation *implementation(Algorithm algorithm)
{
    // Built on the first call; C++ makes other threads wait until the constructor is done. The
    // pointers returned stay valid because the entries are not moved or changed afterwards.
    static const Implementations implementations;
    for (std::size_t i = 0; i < DigestNames.size(); ++i) {
        if (DigestNames[i].algorithm == algorithm) {
            return &implementations.entries[i];
        }
    }
    // Callers take null as the sign to use Qt.
    return nullptr;
}

// OpenSSL reads a null pointer as "no key" even with a length of zero; an empty key needs a real
// address.
const unsigned char *bytes(QByteArrayView view)
{
    static const unsigned char empty = 0;
    return view.data() ? reinterpret_cast<const unsigned char *>(view.data()) : &empty;
}

} // namespace

QByteArray digest(Algorithm algorithm, QByteArrayView data)
{
    const Implementation *openSsl = implementation(algorithm);
    if (openSsl && openSsl->md) {
        std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
        // The buffer has the digest's exact size, such as 32 bytes for SHA-256, and its contents
        // are undefined until the final call fills it. It is returned only if the length written
        // matches.
        QByteArray result(EVP_MD_get_size(openSsl->md), Qt::Uninitialized);
        unsigned int length = 0;
        if (context && EVP_DigestInit_ex(context.get(), openSsl->md, nullptr) == 1
            && EVP_DigestUpdate(context.get(), bytes(data), size_t(data.size())) == 1
            && EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char *>(result.data()),
                                  &length)
                == 1
            && qsizetype(length) == result.size()) {
            return result;
        }
    }
    // Reached without an OpenSSL digest and also after a failure at any step above. The whole
    // input is still at hand, so Qt can start from the beginning.
    return QCryptographicHash::hash(data, algorithm);
}

QByteArray hmac(Algorithm algorithm, QByteArrayView key, QByteArrayView data)
{
    const Implementation *openSsl = implementation(algorithm);
    if (openSsl && openSsl->hmacTemplate) {
        // Setting a key changes the context, so each call works on its own duplicate and the
        // shared template stays without a key.
        std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context(
            EVP_MAC_CTX_dup(openSsl->hmacTemplate));
        // An HMAC is as long as the digest beneath it, so the size comes from the digest, which is
        // set whenever the template is.
        QByteArray result(EVP_MD_get_size(openSsl->md), Qt::Uninitialized);
        size_t length = 0;
        if (context && EVP_MAC_init(context.get(), bytes(key), size_t(key.size()), nullptr) == 1
            && EVP_MAC_update(context.get(), bytes(data), size_t(data.size())) == 1
            && EVP_MAC_final(context.get(), reinterpret_cast<unsigned char *>(result.data()),
                             &length, size_t(result.size()))
                == 1
            && qsizetype(length) == result.size()) {
            return result;
        }
    }
    return QMessageAuthenticationCode::hash(data.toByteArray(), key.toByteArray(), algorithm);
}

// Defined here because the header only declares the OpenSSL type and does not include its headers.
void Digest::ContextDeleter::operator()(evp_md_ctx_st *context) const
{
    EVP_MD_CTX_free(context);
}

// Chooses the backend once for the object's lifetime: afterwards exactly one of m_context and m_qt
// is set, and addData() and result() tell which by testing m_context.
Digest::Digest(Algorithm algorithm)
    : m_algorithm(algorithm)
{
    const Implementation *openSsl = implementation(algorithm);
    if (openSsl && openSsl->md) {
        m_context.reset(EVP_MD_CTX_new());
        if (m_context && EVP_DigestInit_ex(m_context.get(), openSsl->md, nullptr) == 1) {
            return;
        }
        // A context that failed to start must go, or the later calls would take it for the chosen
        // backend.
        m_context.reset();
    }
    m_qt.emplace(algorithm);
}

Digest::~Digest() = default;

void Digest::addData(QByteArrayView data)
{
    if (m_failed) {
        return;
    }
    if (m_context) {
        // Unlike digest(), this cannot switch to Qt after a failure, because the earlier pieces
        // are gone. The failure is remembered, further data is ignored and result() returns an
        // empty array.
        m_failed = EVP_DigestUpdate(m_context.get(), bytes(data), size_t(data.size())) != 1;
        return;
    }
    // No context means that the constructor filled m_qt, so the dereference is valid.
    m_qt->addData(data);
}

QByteArray Digest::result()
{
    if (m_failed) {
        return {};
    }
    if (m_context) {
        QByteArray result(EVP_MD_CTX_get_size(m_context.get()), Qt::Uninitialized);
        unsigned int length = 0;
        // Finishing ends the OpenSSL context; it would have to be initialised again before taking
        // more data.
        if (EVP_DigestFinal_ex(m_context.get(), reinterpret_cast<unsigned char *>(result.data()),
                               &length)
                == 1
            && qsizetype(length) == result.size()) {
            return result;
        }
        return {};
    }
    return m_qt->result();
}

} // namespace Korvi::Private
