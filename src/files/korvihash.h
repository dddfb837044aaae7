// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvixmltag.h"

#include <QByteArray>

class QDomElement;
class QXmlStreamWriter;

namespace Korvi {

// Hash algorithms of XEP-0300, as named in "urn:xmpp:hashes:2".
enum class HashAlgorithm : uint32_t {
    Unknown,
    Md2,
    Md5,
    Shake128,
    Shake256,
    Sha1,
    Sha224,
    Sha256,
    Sha384,
    Sha512,
    Sha3_256,
    Sha3_512,
    Blake2b_256,
    Blake2b_512,
};

} // namespace Korvi

// A digest together with the algorithm that produced it (XEP-0300 "hash" element).
class KORVICORE_EXPORT KorviHash
{
public:
    static constexpr KorviXmlTag XmlTag = {u"hash", u"urn:xmpp:hashes:2"};

    KorviHash() = default;

    // The algorithm named by the "algo" attribute; Unknown for names this library does not know.
    Korvi::HashAlgorithm algorithm() const { return m_algorithm; }
    void setAlgorithm(Korvi::HashAlgorithm algorithm) { m_algorithm = algorithm; }

    // The raw digest bytes (not encoded).
    QByteArray hash() const { return m_hash; }
    void setHash(const QByteArray &hash) { m_hash = hash; }

    // Reads a "hash" element. Returns false, leaving the object unchanged, for any other element.
    bool parse(const QDomElement &element);
    // Writes the "hash" element. Throws std::out_of_range for an algorithm outside the enumeration.
    void toXml(QXmlStreamWriter *writer) const;

private:
    Korvi::HashAlgorithm m_algorithm = Korvi::HashAlgorithm::Unknown;
    QByteArray m_hash;
};

// Names a hash algorithm without a digest (XEP-0300 "hash-used" element).
class KORVICORE_EXPORT KorviHashUsed
{
public:
    static constexpr KorviXmlTag XmlTag = {u"hash-used", u"urn:xmpp:hashes:2"};

    KorviHashUsed() = default;
    explicit KorviHashUsed(Korvi::HashAlgorithm algorithm)
        : m_algorithm(algorithm)
    { }

    Korvi::HashAlgorithm algorithm() const { return m_algorithm; }
    void setAlgorithm(Korvi::HashAlgorithm algorithm) { m_algorithm = algorithm; }

    // Reads a "hash-used" element. Returns false, leaving the object unchanged, for any other
    // element.
    bool parse(const QDomElement &element);
    // Throws std::out_of_range for an algorithm outside the enumeration.
    void toXml(QXmlStreamWriter *writer) const;

private:
    Korvi::HashAlgorithm m_algorithm = Korvi::HashAlgorithm::Unknown;
};
