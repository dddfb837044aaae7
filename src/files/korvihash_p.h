// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvienums_p.h"
#include "korvihash.h"

#include <QList>
#include <QString>

namespace Korvi::Private {

// Whether verifying a digest of this algorithm is worth trusting (SHA-2, SHA-3 and BLAKE2b).
KORVICORE_EXPORT bool isStrongHashAlgorithm(Korvi::HashAlgorithm algorithm);
// Preference rank of an algorithm when several digests of one file are at hand; higher is better,
// 0 for Unknown and for values outside the enumeration.
KORVICORE_EXPORT quint16 hashPriority(Korvi::HashAlgorithm algorithm);

// The "hash" children of an element that parse, in document order.
QList<KorviHash> parseHashes(const QDomElement &parent);
void writeHashes(QXmlStreamWriter *writer, const QList<KorviHash> &hashes);

// XEP-0300 names, in enumerator order.
template<> struct EnumTable<Korvi::HashAlgorithm>
{
    static constexpr auto rows = enumRows<Korvi::HashAlgorithm>({
        {Korvi::HashAlgorithm::Unknown, u""},
        {Korvi::HashAlgorithm::Md2, u"md2"},
        {Korvi::HashAlgorithm::Md5, u"md5"},
        {Korvi::HashAlgorithm::Shake128, u"shake128"},
        {Korvi::HashAlgorithm::Shake256, u"shake256"},
        {Korvi::HashAlgorithm::Sha1, u"sha-1"},
        {Korvi::HashAlgorithm::Sha224, u"sha-224"},
        {Korvi::HashAlgorithm::Sha256, u"sha-256"},
        {Korvi::HashAlgorithm::Sha384, u"sha-384"},
        {Korvi::HashAlgorithm::Sha512, u"sha-512"},
        {Korvi::HashAlgorithm::Sha3_256, u"sha3-256"},
        {Korvi::HashAlgorithm::Sha3_512, u"sha3-512"},
        {Korvi::HashAlgorithm::Blake2b_256, u"blake2b-256"},
        {Korvi::HashAlgorithm::Blake2b_512, u"blake2b-512"},
    });
};

} // namespace Korvi::Private
