// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvibitsofbinarycontentid.h"

#include <QList>

#include <array>
#include <optional>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

// Converts between the text form of a bits-of-binary content id and a hash algorithm with its raw
// hash bytes. Parsing strips the prefix and suffix, splits at "+" and looks the algorithm up by
// name; writing reads the same table the other way. The parsers check the form and the name but
// leave the hash length to isValid(), which both writers consult first. The value sits in
// implicitly shared data, so copies are cheap and a setter detaches before it writes.
constexpr QStringView cidUrlPrefix = u"cid:";
constexpr QStringView bobSuffix = u"@bob.xmpp.org";

// The first match wins in both directions, so values and names must stay unique. The size must
// equal the number of rows: a spare row would be zero-filled, and its empty name would match an
// empty algorithm name.
constexpr std::array<std::pair<QCryptographicHash::Algorithm, QStringView>, 13> algorithmNames {{
    {QCryptographicHash::Md4, u"md4"},
    {QCryptographicHash::Md5, u"md5"},
    {QCryptographicHash::Sha1, u"sha1"},
    {QCryptographicHash::Sha224, u"sha-224"},
    {QCryptographicHash::Sha256, u"sha-256"},
    {QCryptographicHash::Sha384, u"sha-384"},
    {QCryptographicHash::Sha512, u"sha-512"},
    {QCryptographicHash::RealSha3_224, u"sha3-224"},
    {QCryptographicHash::RealSha3_256, u"sha3-256"},
    {QCryptographicHash::RealSha3_384, u"sha3-384"},
    {QCryptographicHash::RealSha3_512, u"sha3-512"},
    {QCryptographicHash::Blake2b_256, u"blake2b-256"},
    {QCryptographicHash::Blake2b_512, u"blake2b-512"},
}};

std::optional<QStringView> algorithmName(QCryptographicHash::Algorithm algorithm)
{
    for (const auto &[value, name] : algorithmNames) {
        if (value == algorithm) {
            return name;
        }
    }
    return {};
}

std::optional<QCryptographicHash::Algorithm> algorithmFromName(QStringView name)
{
    // The comparison is exact and case-sensitive: "sha-256" is found, "SHA-256" and "sha256" are
    // not.
    for (const auto &[value, algorithmName] : algorithmNames) {
        if (algorithmName == name) {
            return value;
        }
    }
    return {};
}

} // namespace

class KorviBitsOfBinaryContentIdPrivate : public QSharedData
{
public:
    QCryptographicHash::Algorithm algorithm = QCryptographicHash::Sha1;
    QByteArray hash;
};

KorviBitsOfBinaryContentId::KorviBitsOfBinaryContentId()
    : d(new KorviBitsOfBinaryContentIdPrivate)
{ }

KorviBitsOfBinaryContentId::KorviBitsOfBinaryContentId(const KorviBitsOfBinaryContentId &)
    = default;
KorviBitsOfBinaryContentId::KorviBitsOfBinaryContentId(
    KorviBitsOfBinaryContentId &&) noexcept = default;
KorviBitsOfBinaryContentId::~KorviBitsOfBinaryContentId() = default;
KorviBitsOfBinaryContentId &
KorviBitsOfBinaryContentId::operator=(const KorviBitsOfBinaryContentId &)
    = default;
KorviBitsOfBinaryContentId &
KorviBitsOfBinaryContentId::operator=(KorviBitsOfBinaryContentId &&) noexcept = default;

KorviBitsOfBinaryContentId KorviBitsOfBinaryContentId::fromContentId(const QString &input)
{
    if (input.startsWith(cidUrlPrefix) || !input.endsWith(bobSuffix)) {
        return {};
    }

    const auto parts = QStringView(input).chopped(bobSuffix.size()).split(u'+');
    if (parts.size() != 2) {
        return {};
    }

    const auto algorithm = algorithmFromName(parts.first());
    if (!algorithm) {
        return {};
    }

    KorviBitsOfBinaryContentId cid;
    cid.d->algorithm = *algorithm;
    // fromHex() skips characters that are not hex digits, so bad text shows up only as a hash of
    // the wrong length, which isValid() reports.
    cid.d->hash = QByteArray::fromHex(parts.last().toUtf8());
    return cid;
}

KorviBitsOfBinaryContentId KorviBitsOfBinaryContentId::fromCidUrl(const QString &input)
{
    if (!input.startsWith(cidUrlPrefix)) {
        return {};
    }
    return fromContentId(input.mid(cidUrlPrefix.size()));
}

QString KorviBitsOfBinaryContentId::toContentId() const
{
    if (!isValid()) {
        return {};
    }
    // The optional can be dereferenced because isValid() has just shown that the algorithm has a
    // name.
    return algorithmName(d->algorithm)->toString() + u'+' + QString::fromLatin1(d->hash.toHex())
        + bobSuffix.toString();
}

QString KorviBitsOfBinaryContentId::toCidUrl() const
{
    if (!isValid()) {
        return {};
    }
    return cidUrlPrefix.toString() + toContentId();
}

QCryptographicHash::Algorithm KorviBitsOfBinaryContentId::algorithm() const
{
    return d->algorithm;
}

void KorviBitsOfBinaryContentId::setAlgorithm(QCryptographicHash::Algorithm algorithm)
{
    d->algorithm = algorithm;
}

QByteArray KorviBitsOfBinaryContentId::hash() const
{
    return d->hash;
}

void KorviBitsOfBinaryContentId::setHash(const QByteArray &hash)
{
    d->hash = hash;
}

bool KorviBitsOfBinaryContentId::isValid() const
{
    // SHA-1, for example, needs exactly 20 bytes, which are written as 40 hex digits.
    return !d->hash.isEmpty() && algorithmName(d->algorithm).has_value()
        && d->hash.size() == QCryptographicHash::hashLength(d->algorithm);
}

bool KorviBitsOfBinaryContentId::isBitsOfBinaryContentId(const QString &input, bool checkIsCidUrl)
{
    return input.endsWith(bobSuffix) && input.contains(u'+')
        && (!checkIsCidUrl || input.startsWith(cidUrlPrefix));
}

bool KorviBitsOfBinaryContentId::operator==(const KorviBitsOfBinaryContentId &other) const
{
    return d == other.d || (d->algorithm == other.d->algorithm && d->hash == other.d->hash);
}
