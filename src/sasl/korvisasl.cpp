// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisasl_p.h"

#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <array>
#include <type_traits>

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;

// Translates SASL between its XML and typed records, covering both the stream elements and the
// mechanism names. The four EnumTable specialisations hold the wire names that the conversions use
// in both directions. Each fromDom checks tag and namespace first and returns nothing for a
// foreign element or for Base64 it cannot decode, while toXml writes the element back. Mechanism
// names are sorted into the SCRAM and HT families by prefix and otherwise compared whole, and the
// two hash arrays turn a parsed algorithm into the one Qt computes.
template<> struct Korvi::Private::EnumTable<Korvi::Private::Sasl::ErrorCondition>
{
    using E = Korvi::Private::Sasl::ErrorCondition;
    // The names serve as the child element of a failure, both read and written. The name
    // "bad-auth" has no row because Failure::fromDom handles it apart, so it is understood but
    // never written.
    static constexpr auto rows = enumRows<E>({
        {E::Aborted, u"aborted"},
        {E::AccountDisabled, u"account-disabled"},
        {E::CredentialsExpired, u"credentials-expired"},
        {E::EncryptionRequired, u"encryption-required"},
        {E::IncorrectEncoding, u"incorrect-encoding"},
        {E::InvalidAuthzid, u"invalid-authzid"},
        {E::InvalidMechanism, u"invalid-mechanism"},
        {E::MalformedRequest, u"malformed-request"},
        {E::MechanismTooWeak, u"mechanism-too-weak"},
        {E::NotAuthorized, u"not-authorized"},
        {E::TemporaryAuthFailure, u"temporary-auth-failure"},
    });
};

template<> struct Korvi::Private::EnumTable<Korvi::Private::SaslScramMechanism::Algorithm>
{
    using E = Korvi::Private::SaslScramMechanism::Algorithm;
    // Whole mechanism names, prefix included, because scramAlgorithmFromName looks up the name
    // uncut. No row ends in "-PLUS", so SCRAM-SHA-1-PLUS is not recognised.
    static constexpr auto rows = enumRows<E>({
        {E::Sha1, u"SCRAM-SHA-1"},
        {E::Sha256, u"SCRAM-SHA-256"},
        {E::Sha512, u"SCRAM-SHA-512"},
        {E::Sha3_512, u"SCRAM-SHA3-512"},
    });
};

template<> struct Korvi::Private::EnumTable<Korvi::Private::SaslHtMechanism::HashAlgorithm>
{
    using E = Korvi::Private::SaslHtMechanism::HashAlgorithm;
    // Only the hash part of an HT name. No row may be a prefix of a later one, since
    // SaslHtMechanism::fromString stops at the first that fits: with a row "SHA3" on top,
    // HT-SHA3-512-NONE would be cut to "512-NONE", which is no channel binding, and be refused.
    static constexpr auto rows = enumRows<E>({
        {E::Sha256, u"SHA-256"},
        {E::Sha384, u"SHA-384"},
        {E::Sha512, u"SHA-512"},
        {E::Sha3_224, u"SHA3-224"},
        {E::Sha3_256, u"SHA3-256"},
        {E::Sha3_384, u"SHA3-384"},
        {E::Sha3_512, u"SHA3-512"},
        {E::Blake2s256, u"BLAKE2S-256"},
        {E::Blake2b256, u"BLAKE2B-256"},
        {E::Blake2b512, u"BLAKE2B-512"},
    });
};

template<> struct Korvi::Private::EnumTable<Korvi::Private::SaslHtMechanism::ChannelBinding>
{
    using E = Korvi::Private::SaslHtMechanism::ChannelBinding;
    // The last part of an HT name. NONE has to be spelled out as well: HT-SHA-256 alone is not a
    // mechanism.
    static constexpr auto rows = enumRows<E>({
        {E::Endp, u"ENDP"},
        {E::Uniq, u"UNIQ"},
        {E::Expr, u"EXPR"},
        {E::None, u"NONE"},
    });
};

namespace Korvi::Private {

namespace {

// Indexed by the numeric value of the algorithm, so the entries must stay in the order of the
// enumerators. A swapped pair would compile and silently pick the wrong hash.
constexpr std::array<QCryptographicHash::Algorithm, 4> scramHashes = {
    QCryptographicHash::Sha1,
    QCryptographicHash::Sha256,
    QCryptographicHash::Sha512,
    QCryptographicHash::Sha3_512,
};

// The same rule as for scramHashes: the position is the enumerator's value, and a new algorithm
// needs both an entry and a larger array size.
constexpr std::array<QCryptographicHash::Algorithm, 10> htHashes = {
    QCryptographicHash::Sha256,      QCryptographicHash::Sha384,
    QCryptographicHash::Sha512,      QCryptographicHash::Sha3_224,
    QCryptographicHash::Sha3_256,    QCryptographicHash::Sha3_384,
    QCryptographicHash::Sha3_512,    QCryptographicHash::Blake2s_256,
    QCryptographicHash::Blake2b_256, QCryptographicHash::Blake2b_512,
};

// Gives the array index of an enumerator, which works as long as the enumerators count up from 0
// without gaps.
template<typename Enum> std::size_t row(Enum value)
{
    return static_cast<std::size_t>(static_cast<std::underlying_type_t<Enum>>(value));
}

// An element of the SASL namespace holding the Base64 of the data; an empty element for none.
void writeBase64Payload(XmlWriter &writer, QStringView tag, const QByteArray &data)
{
    writer.writeStartElement(tag, Sasl::Namespace);
    if (!data.isEmpty()) {
        writeBase64Text(writer, data);
    }
    writer.writeEndElement();
}

bool isSaslElement(const QDomElement &el, QStringView tag)
{
    // The tag alone is not enough: SASL 2 has elements of the same names, such as "challenge" and
    // "success", in a namespace of its own.
    return el.tagName() == tag && el.namespaceURI() == Sasl::Namespace;
}

} // namespace

namespace Sasl {

QString errorConditionToString(ErrorCondition condition)
{
    return enumToString(condition).toString();
}

std::optional<ErrorCondition> errorConditionFromString(QStringView name)
{
    return enumFromString<ErrorCondition>(name);
}

Korvi::AuthenticationError::Type authenticationErrorType(std::optional<ErrorCondition> condition)
{
    using Type = Korvi::AuthenticationError::Type;
    // A failure whose condition is missing or not in the table still needs a type, and counts as
    // refused credentials.
    if (!condition) {
        return Type::NotAuthorized;
    }
    // There is no default label, so compilers that warn about unhandled enumerators point here
    // when a condition is added.
    switch (*condition) {
    case ErrorCondition::AccountDisabled:
        return Type::AccountDisabled;
    case ErrorCondition::CredentialsExpired:
        return Type::CredentialsExpired;
    case ErrorCondition::EncryptionRequired:
        return Type::EncryptionRequired;
    case ErrorCondition::IncorrectEncoding:
    case ErrorCondition::InvalidAuthzid:
    case ErrorCondition::InvalidMechanism:
    case ErrorCondition::MalformedRequest:
    case ErrorCondition::MechanismTooWeak:
        return Type::ProcessingError;
    // Aborted and temporary failures end up with the same type as wrong credentials. Code that
    // wants to treat them differently has to look at the condition itself.
    case ErrorCondition::Aborted:
    case ErrorCondition::NotAuthorized:
    case ErrorCondition::TemporaryAuthFailure:
        break;
    }
    return Type::NotAuthorized;
}

std::optional<Auth> Auth::fromDom(const QDomElement &el)
{
    if (!isSaslElement(el, u"auth")) {
        return std::nullopt;
    }
    auto value = parseBase64(el.text());
    if (!value) {
        return std::nullopt;
    }
    // The mechanism stays plain text and may be empty or unknown; turning it into a type is left
    // to SaslMechanism::fromString.
    return Auth {el.attribute(u"mechanism"_s), std::move(*value)};
}

void Auth::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"auth", Namespace);
    writer.writeAttribute(u"mechanism", mechanism);
    // An empty initial response is sent as an element without text.
    if (!value.isEmpty()) {
        writeBase64Text(writer, value);
    }
    writer.writeEndElement();
}

std::optional<Challenge> Challenge::fromDom(const QDomElement &el)
{
    if (!isSaslElement(el, u"challenge")) {
        return std::nullopt;
    }
    auto value = parseBase64(el.text());
    if (!value) {
        return std::nullopt;
    }
    return Challenge {std::move(*value)};
}

void Challenge::toXml(XmlWriter &writer) const
{
    writeBase64Payload(writer, u"challenge", value);
}

std::optional<Response> Response::fromDom(const QDomElement &el)
{
    if (!isSaslElement(el, u"response")) {
        return std::nullopt;
    }
    auto value = parseBase64(el.text());
    if (!value) {
        return std::nullopt;
    }
    return Response {std::move(*value)};
}

void Response::toXml(XmlWriter &writer) const
{
    writeBase64Payload(writer, u"response", value);
}

std::optional<Success> Success::fromDom(const QDomElement &el)
{
    if (!isSaslElement(el, u"success")) {
        return std::nullopt;
    }
    return Success {};
}

void Success::toXml(XmlWriter &writer) const
{
    writer.writeEmptyElement(u"success", Namespace);
}

std::optional<Failure> Failure::fromDom(const QDomElement &el)
{
    if (!isSaslElement(el, u"failure")) {
        return std::nullopt;
    }

    Failure failure;
    // Only the first child is tried as the condition, whatever its name. Without children the tag
    // name is empty, so the condition stays unset and the failure is still returned.
    const auto conditionEl = firstChildElement(el);
    failure.condition = errorConditionFromString(conditionEl.tagName());
    // "bad-auth" is read as NotAuthorized, so writing this record again produces "not-authorized".
    if (!failure.condition && conditionEl.tagName() == u"bad-auth") {
        failure.condition = ErrorCondition::NotAuthorized;
    }
    failure.text = firstChildElement(el, u"text").text();
    return failure;
}

void Failure::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"failure", Namespace);
    if (condition) {
        // Written without a namespace of its own, so that it takes the one declared by the
        // "failure" element around it.
        writer.writer()->writeEmptyElement(errorConditionToString(*condition));
    }
    // The text has to follow the condition, because fromDom takes the first child for the
    // condition.
    if (!text.isEmpty()) {
        writer.writeStartElement(u"text");
        writer.writeAttribute(u"xml:lang", u"en");
        writer.writeCharacters(text);
        writer.writeEndElement();
    }
    writer.writeEndElement();
}

} // namespace Sasl

std::optional<SaslHtMechanism> SaslHtMechanism::fromString(QStringView name)
{
    if (!name.startsWith(u"HT-")) {
        return std::nullopt;
    }
    auto rest = name.mid(3);

    // Hash names contain hyphens themselves, so the name cannot be split at them; the table is
    // matched as a prefix instead. For HT-SHA-256-ENDP the rest is "SHA-256-ENDP", the row SHA-256
    // leaves "-ENDP", and "ENDP" is looked up as the binding.
    for (const auto &hashRow : EnumTable<HashAlgorithm>::rows) {
        if (!rest.startsWith(hashRow.string)) {
            continue;
        }
        // The first hash name of the table that is a prefix decides.
        rest = rest.mid(hashRow.string.size());
        // Refuses a name that ends after the hash or goes on without a separator, such as
        // HT-SHA-256 or HT-SHA-256ENDP.
        if (!rest.startsWith(u'-')) {
            return std::nullopt;
        }
        const auto binding = enumFromString<ChannelBinding>(rest.mid(1));
        if (!binding) {
            return std::nullopt;
        }
        return SaslHtMechanism {hashRow.value, *binding};
    }
    return std::nullopt;
}

// Builds the name from the same tables fromString reads, so the result parses back to an equal
// mechanism.
QString SaslHtMechanism::toString() const
{
    QString name = u"HT-"_s;
    name.append(enumToString(hashAlgorithm));
    name.append(u'-');
    name.append(enumToString(channelBinding));
    return name;
}

std::optional<SaslMechanism> SaslMechanism::fromString(QStringView name)
{
    // The prefix settles the family: a SCRAM or HT name that its family does not know is refused
    // here and never reaches the comparisons below.
    if (name.startsWith(u"SCRAM-")) {
        if (const auto algorithm = scramAlgorithmFromName(name)) {
            return SaslScramMechanism {*algorithm};
        }
        return std::nullopt;
    }
    if (name.startsWith(u"HT-")) {
        if (const auto ht = SaslHtMechanism::fromString(name)) {
            return *ht;
        }
        return std::nullopt;
    }
    // The remaining names are compared whole and with regard to case, so "plain" is not accepted.
    // Each must match the text that toString returns for the same type.
    if (name == u"PLAIN") {
        return SaslPlainMechanism {};
    }
    if (name == u"X-OAUTH2") {
        return SaslXOAuth2Mechanism {};
    }
    if (name == u"ANONYMOUS") {
        return SaslAnonymousMechanism {};
    }
    if (name == u"DIGEST-MD5") {
        return SaslDigestMd5Mechanism {};
    }
    if (name == u"X-MESSENGER-OAUTH2") {
        return SaslXMessengerOAuth2Mechanism {};
    }
    if (name == u"X-FACEBOOK-PLATFORM") {
        return SaslXFacebookPlatformMechanism {};
    }
    return std::nullopt;
}

QString SaslMechanism::toString() const
{
    // One overload for each mechanism type. A new alternative that converts to none of these types
    // fails to compile at std::visit until it gets an overload.
    struct Printer
    {
        QString operator()(SaslAnonymousMechanism) const { return u"ANONYMOUS"_s; }
        QString operator()(SaslXOAuth2Mechanism) const { return u"X-OAUTH2"_s; }
        QString operator()(SaslXMessengerOAuth2Mechanism) const { return u"X-MESSENGER-OAUTH2"_s; }
        QString operator()(SaslXFacebookPlatformMechanism) const
        {
            return u"X-FACEBOOK-PLATFORM"_s;
        }
        QString operator()(SaslPlainMechanism) const { return u"PLAIN"_s; }
        QString operator()(SaslDigestMd5Mechanism) const { return u"DIGEST-MD5"_s; }
        QString operator()(SaslScramMechanism scram) const
        {
            return scramMechanismName(scram.algorithm);
        }
        QString operator()(SaslHtMechanism ht) const { return ht.toString(); }
    };
    return std::visit(Printer {}, variant());
}

QCryptographicHash::Algorithm hashAlgorithm(SaslScramMechanism::Algorithm algorithm)
{
    // The bounds check of at() turns an algorithm without an entry into a std::out_of_range
    // exception instead of a read past the array.
    return scramHashes.at(row(algorithm));
}

QCryptographicHash::Algorithm hashAlgorithm(SaslHtMechanism::HashAlgorithm algorithm)
{
    return htHashes.at(row(algorithm));
}

QString scramMechanismName(SaslScramMechanism::Algorithm algorithm)
{
    return enumToString(algorithm).toString();
}

std::optional<SaslScramMechanism::Algorithm> scramAlgorithmFromName(QStringView name)
{
    return enumFromString<SaslScramMechanism::Algorithm>(name);
}

} // namespace Korvi::Private
