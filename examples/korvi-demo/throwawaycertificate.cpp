// SPDX-License-Identifier: LGPL-2.1-or-later
#include "throwawaycertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

namespace {

// Builds a self-signed certificate and its EC key in memory with OpenSSL and hands both to Qt as
// PEM text. The aliases below tie each OpenSSL object to its free function, so every early return
// releases what was made so far. Creation runs in two stages: the X509 is filled in and signed,
// then it and the key are serialised and parsed again by Qt.
template<typename T, void (*Free)(T *)> struct Deleter
{
    void operator()(T *object) const { Free(object); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Returns an empty array if the BIO can't be allocated or the callback returns anything but 1.
QByteArray pem(const std::function<int(BIO *)> &write)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) {
        return {};
    }
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The memory belongs to the BIO, so it is copied out before the BIO is freed on return.
    return QByteArray(data, qsizetype(size));
}

bool addExtension(X509 *certificate, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are the same certificate because it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // X509_add_ext stores a duplicate, so the local extension is still freed here.
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

} // namespace

ThrowawayCertificate ThrowawayCertificate::create(const QString &hostName)
{
    Key key(EVP_EC_gen("P-256"));
    Certificate certificate(X509_new());
    if (!key || !certificate) {
        return ThrowawayCertificate {QSslCertificate(), QSslKey()};
    }
    const auto name = hostName.toUtf8();
    const auto alternativeName = "DNS:" + name;
    auto *subject = X509_get_subject_name(certificate.get());
    // The chain stops at the first failure. Version 2 encodes X.509 v3, which extensions require.
    // The subject is filled before it is copied as issuer, and signing comes last because the
    // signature covers all the other fields; it returns the signature's length, hence > 0.
    const bool built = X509_set_version(certificate.get(), 2) == 1
        && ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) == 1
        && X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60)
        && X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 60 * 60)
        && X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char *>(name.constData()),
                                      int(name.size()), -1, 0)
            == 1
        && X509_set_issuer_name(certificate.get(), subject) == 1
        && X509_set_pubkey(certificate.get(), key.get()) == 1
        && addExtension(certificate.get(), NID_subject_alt_name, alternativeName.constData())
        && addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE")
        && X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
    if (!built) {
        return ThrowawayCertificate {QSslCertificate(), QSslKey()};
    }
    const auto certificatePem
        = pem([&](BIO *bio) { return PEM_write_bio_X509(bio, certificate.get()); });
    const auto keyPem = pem([&](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return {QSslCertificate(certificatePem, QSsl::Pem),
            QSslKey(keyPem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey)};
}
