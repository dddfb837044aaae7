// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvihash.h"

#include "korvidom_p.h"
#include "korvihash_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

#include <array>

using namespace Qt::Literals::StringLiterals;

namespace {

// Preference by value; BLAKE2b-256 ranks below SHA3-512 although it comes later.
constexpr std::array<quint16, 14> HashPriorities = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 11, 13};

} // namespace

namespace Korvi::Private {

// Works as a range check, so it depends on the order of the enumerators: Sha224 to Blake2b_512
// pass, while Unknown to Sha1 fail. A weak algorithm added inside that range would be accepted by
// verifyHashes().
bool isStrongHashAlgorithm(Korvi::HashAlgorithm algorithm)
{
    return algorithm >= Korvi::HashAlgorithm::Sha224
        && algorithm <= Korvi::HashAlgorithm::Blake2b_512;
}

// Uses the enumerator's value as an index into the table: Sha3_512 is 11 and ranks 12, Blake2b_256
// is 12 and ranks 11. A new enumerator needs an entry of its own, or it falls past the end and
// ranks 0 like Unknown.
quint16 hashPriority(Korvi::HashAlgorithm algorithm)
{
    const auto index = std::size_t(algorithm);
    return index < HashPriorities.size() ? HashPriorities[index] : 0;
}

QList<KorviHash> parseHashes(const QDomElement &parent)
{
    return parseChildElements<KorviHash>(parent);
}

void writeHashes(QXmlStreamWriter *writer, const QList<KorviHash> &hashes)
{
    for (const auto &hash : hashes) {
        hash.toXml(writer);
    }
}

} // namespace Korvi::Private

bool KorviHash::parse(const QDomElement &element)
{
    if (Korvi::Private::elementXmlTag(element) != XmlTag) {
        return false;
    }
    // An unfamiliar name does not reject the element: the digest is kept under Unknown, which
    // verifyHashes() later drops as not strong.
    m_algorithm = Korvi::Private::enumFromString<Korvi::HashAlgorithm>(element.attribute(u"algo"_s))
                      .value_or(Korvi::HashAlgorithm::Unknown);

    // The element text must decode as Base64; otherwise the parse fails and m_hash keeps its
    // former value.
    const auto digest = Korvi::Private::parseBase64(element.text());
    if (!digest) {
        return false;
    }
    m_hash = *digest;
    return true;
}

void KorviHash::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter xml(writer);
    xml.writeStartElement(XmlTag.tag, XmlTag.xmlns);
    xml.writeAttribute(u"algo", Korvi::Private::enumToString(m_algorithm));
    Korvi::Private::writeBase64Text(xml, m_hash);
    xml.writeEndElement();
}

bool KorviHashUsed::parse(const QDomElement &element)
{
    if (Korvi::Private::elementXmlTag(element) != XmlTag) {
        return false;
    }
    // As in KorviHash::parse(), an unfamiliar name still counts as a parsed element and gives
    // Unknown.
    m_algorithm = Korvi::Private::enumFromString<Korvi::HashAlgorithm>(element.attribute(u"algo"_s))
                      .value_or(Korvi::HashAlgorithm::Unknown);
    return true;
}

void KorviHashUsed::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter xml(writer);
    xml.writeStartElement(XmlTag.tag, XmlTag.xmlns);
    xml.writeAttribute(u"algo", Korvi::Private::enumToString(m_algorithm));
    xml.writeEndElement();
}
