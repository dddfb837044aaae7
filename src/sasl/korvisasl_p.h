// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviauthenticationerror.h"
#include "korviglobal.h"

#include <compare>
#include <optional>
#include <variant>

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <QStringView>

class QDomElement;

namespace Korvi::Private {

class XmlWriter;

namespace Sasl {

inline constexpr QStringView Namespace = u"urn:ietf:params:xml:ns:xmpp-sasl";

// SASL failure conditions (RFC 6120, 6.5), in the alphabetical order of their element names.
enum class ErrorCondition {
    Aborted,
    AccountDisabled,
    CredentialsExpired,
    EncryptionRequired,
    IncorrectEncoding,
    InvalidAuthzid,
    InvalidMechanism,
    MalformedRequest,
    MechanismTooWeak,
    NotAuthorized,
    TemporaryAuthFailure,
};

// Element name of a condition; throws std::out_of_range for a value outside the enumeration.
KORVICORE_EXPORT QString errorConditionToString(ErrorCondition condition);
// Condition of an element name (exact, case-sensitive); nothing for an unknown name.
KORVICORE_EXPORT std::optional<ErrorCondition> errorConditionFromString(QStringView name);

// The kind of authentication error that a server's failure condition stands for. No condition
// counts as not-authorized.
KORVICORE_EXPORT Korvi::AuthenticationError::Type
authenticationErrorType(std::optional<ErrorCondition> condition);

struct KORVICORE_EXPORT Auth
{
    static std::optional<Auth> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    QString mechanism;
    QByteArray value;
};

struct KORVICORE_EXPORT Challenge
{
    static std::optional<Challenge> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    QByteArray value;
};

struct KORVICORE_EXPORT Response
{
    static std::optional<Response> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    QByteArray value;
};

struct KORVICORE_EXPORT Success
{
    static std::optional<Success> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;
};

struct KORVICORE_EXPORT Failure
{
    static std::optional<Failure> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    std::optional<ErrorCondition> condition;
    QString text;
};

} // namespace Sasl

// Mechanisms without parameters.
struct SaslAnonymousMechanism
{
    auto operator<=>(const SaslAnonymousMechanism &) const = default;
};
struct SaslXOAuth2Mechanism
{
    auto operator<=>(const SaslXOAuth2Mechanism &) const = default;
};
struct SaslXMessengerOAuth2Mechanism
{
    auto operator<=>(const SaslXMessengerOAuth2Mechanism &) const = default;
};
struct SaslXFacebookPlatformMechanism
{
    auto operator<=>(const SaslXFacebookPlatformMechanism &) const = default;
};
struct SaslPlainMechanism
{
    auto operator<=>(const SaslPlainMechanism &) const = default;
};
struct SaslDigestMd5Mechanism
{
    auto operator<=>(const SaslDigestMd5Mechanism &) const = default;
};

// SCRAM (RFC 5802) with one of its hash functions; a stronger hash compares greater.
struct KORVICORE_EXPORT SaslScramMechanism
{
    enum class Algorithm {
        Sha1,
        Sha256,
        Sha512,
        Sha3_512,
    };

    auto operator<=>(const SaslScramMechanism &) const = default;

    Algorithm algorithm = Algorithm::Sha1;
};

// FAST token mechanisms (XEP-0484): "HT-" hash "-" channel binding.
struct KORVICORE_EXPORT SaslHtMechanism
{
    enum class HashAlgorithm : quint32 {
        Sha256,
        Sha384,
        Sha512,
        Sha3_224,
        Sha3_256,
        Sha3_384,
        Sha3_512,
        Blake2s256,
        Blake2b256,
        Blake2b512,
    };
    enum class ChannelBinding : quint32 {
        Endp,
        Uniq,
        Expr,
        None,
    };

    static std::optional<SaslHtMechanism> fromString(QStringView name);
    QString toString() const;

    // By hash algorithm first, then by channel binding.
    auto operator<=>(const SaslHtMechanism &) const = default;

    HashAlgorithm hashAlgorithm = HashAlgorithm::Sha256;
    ChannelBinding channelBinding = ChannelBinding::None;
};

// The alternatives are ordered by preference: a mechanism with a greater index is preferred.
// ANONYMOUS comes first so that it never wins against a mechanism that proves an identity.
using SaslMechanismVariant
    = std::variant<SaslAnonymousMechanism, SaslXOAuth2Mechanism, SaslXMessengerOAuth2Mechanism,
                   SaslXFacebookPlatformMechanism, SaslPlainMechanism, SaslDigestMd5Mechanism,
                   SaslScramMechanism, SaslHtMechanism>;

// A SASL client mechanism, identified by its wire name.
struct KORVICORE_EXPORT SaslMechanism : SaslMechanismVariant
{
    using SaslMechanismVariant::SaslMechanismVariant;
    using SaslMechanismVariant::operator=;

    // Nothing for a name the library does not speak (exact, case-sensitive).
    static std::optional<SaslMechanism> fromString(QStringView name);
    QString toString() const;

    const SaslMechanismVariant &variant() const { return *this; }

    friend bool operator==(const SaslMechanism &a, const SaslMechanism &b)
    {
        return a.variant() == b.variant();
    }
    friend std::strong_ordering operator<=>(const SaslMechanism &a, const SaslMechanism &b)
    {
        return a.variant() <=> b.variant();
    }
};

// Hash functions of the mechanisms; bounds-checked (std::out_of_range outside the tables).
KORVICORE_EXPORT QCryptographicHash::Algorithm
hashAlgorithm(SaslScramMechanism::Algorithm algorithm);
KORVICORE_EXPORT QCryptographicHash::Algorithm
hashAlgorithm(SaslHtMechanism::HashAlgorithm algorithm);
// "SCRAM-SHA-1" and so on.
KORVICORE_EXPORT QString scramMechanismName(SaslScramMechanism::Algorithm algorithm);
KORVICORE_EXPORT std::optional<SaslScramMechanism::Algorithm>
scramAlgorithmFromName(QStringView name);

} // namespace Korvi::Private
