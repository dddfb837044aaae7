// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvistunmessage.h"

#include "korviutils.h"

#include <QStringList>
#include <QtEndian>

#include <QCryptographicHash>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

using namespace Qt::Literals::StringLiterals;

namespace {

// Converts STUN messages between their fields and their binary form, and protects them with
// HMAC-SHA1 and a CRC-32 checksum. encode() appends the attributes behind a 20-byte header, then
// MESSAGE-INTEGRITY, then FINGERPRINT, rewriting the header's length field before each of the two
// because both cover it. decode() resets the object, walks the attributes in the order they arrive
// and repeats the same length arithmetic to check both. Presence lives in the m_attributes bits
// for values behind setters and in the value itself for the public fields. hmacSha1() keeps key
// state per thread; the other helpers keep none.
constexpr quint32 MagicCookie = 0x2112A442;
constexpr quint32 FingerprintXor = 0x5354554E;
// Type (2), length (2), cookie (4) and transaction id (12); the length field counts only the bytes
// after these 20.
constexpr int HeaderSize = 20;
constexpr int IdSize = 12;
constexpr int IntegritySize = 20;

// Codes as they stand on the wire. A new one needs a write in encode() and a case in decode(), and
// also a flag in bit() when its value alone cannot show that it is present.
enum Attribute : quint16 {
    MappedAddress = 0x0001,
    ChangeRequest = 0x0003,
    SourceAddress = 0x0004,
    ChangedAddress = 0x0005,
    Username = 0x0006,
    MessageIntegrity = 0x0008,
    ErrorCode = 0x0009,
    ChannelNumber = 0x000C,
    Lifetime = 0x000D,
    XorPeerAddress = 0x0012,
    // Not "Data": inside the class that name is the Data method.
    DataAttribute = 0x0013,
    Realm = 0x0014,
    Nonce = 0x0015,
    XorRelayedAddress = 0x0016,
    RequestedTransport = 0x0019,
    XorMappedAddress = 0x0020,
    ReservationToken = 0x0022,
    Priority = 0x0024,
    UseCandidate = 0x0025,
    Software = 0x8022,
    Fingerprint = 0x8028,
    IceControlled = 0x8029,
    IceControlling = 0x802A,
    OtherAddress = 0x802C,
};

// The bit of an optional attribute in the message's set of present ones.
quint32 bit(quint16 code)
{
    switch (code) {
    case ChangeRequest:
        return 1U << 0;
    case ChannelNumber:
        return 1U << 1;
    case DataAttribute:
        return 1U << 2;
    case Lifetime:
        return 1U << 3;
    case Nonce:
        return 1U << 4;
    case Priority:
        return 1U << 5;
    case Realm:
        return 1U << 6;
    case RequestedTransport:
        return 1U << 7;
    case ReservationToken:
        return 1U << 8;
    case Software:
        return 1U << 9;
    case Username:
        return 1U << 10;
    // Attributes whose presence is read from their own value have no flag: OR-ing 0 into the set
    // changes nothing, and testing for it is false.
    default:
        return 0;
    }
}

// HMAC-SHA1 (RFC 2104) over the header (with its length field replaced) and the attribute bytes
// that follow it, without copying them. The inner and outer states of the last key are kept per
// thread: a connection signs and checks every message with the same one or two keys.
QByteArray hmacSha1(const QByteArray &key, const char *header, const char *attributes,
                    qsizetype attributesLength)
{
    // One per thread, so no lock is needed. inner and outer stay unfinished after absorbing the
    // padded key; each digest runs on a copy in work, because finalizing a context ends its use
    // for further updates.
    struct State
    {
        QByteArray key;
        EVP_MD_CTX *inner = EVP_MD_CTX_new();
        EVP_MD_CTX *outer = EVP_MD_CTX_new();
        EVP_MD_CTX *work = EVP_MD_CTX_new();
        ~State()
        {
            EVP_MD_CTX_free(inner);
            EVP_MD_CTX_free(outer);
            EVP_MD_CTX_free(work);
        }
    };
    static EVP_MD *const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    thread_local State state;
    if (!sha1 || !state.inner || !state.outer || !state.work) {
        return KorviUtils::generateHmacSha1(key, QByteArray(header, HeaderSize)
                                                    + QByteArray(attributes, attributesLength));
    }
    // A fresh state has an empty key and contexts that were never initialized, so an equal but
    // empty key must still go through the setup.
    if (state.key != key || state.key.isEmpty()) {
        std::array<unsigned char, 64> block {};
        // A key longer than the 64-byte SHA-1 block is replaced by its 20-byte hash; the rest of
        // the block stays zero, as it does for a short key.
        if (key.size() > 64) {
            const auto hashed = QCryptographicHash::hash(key, QCryptographicHash::Sha1);
            std::copy(hashed.cbegin(), hashed.cend(), block.begin());
        } else {
            std::copy(key.cbegin(), key.cend(), block.begin());
        }
        std::array<unsigned char, 64> pad {};
        for (std::size_t i = 0; i < 64; ++i) {
            pad[i] = block[i] ^ 0x36;
        }
        EVP_DigestInit_ex(state.inner, sha1, nullptr);
        EVP_DigestUpdate(state.inner, pad.data(), pad.size());
        for (std::size_t i = 0; i < 64; ++i) {
            pad[i] = block[i] ^ 0x5c;
        }
        EVP_DigestInit_ex(state.outer, sha1, nullptr);
        EVP_DigestUpdate(state.outer, pad.data(), pad.size());
        // block and pad hold the key or values that reveal it, so they are wiped once the contexts
        // have absorbed them; OPENSSL_cleanse is not optimized away as a plain memset could be.
        OPENSSL_cleanse(block.data(), block.size());
        OPENSSL_cleanse(pad.data(), pad.size());
        state.key = key;
    }
    unsigned char inner[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    QByteArray digest(IntegritySize, Qt::Uninitialized);
    // Inner hash over header and attributes first, then the outer hash over that result. The ||
    // chain stops at the first failing step, and the copying path below takes over.
    if (EVP_MD_CTX_copy_ex(state.work, state.inner) != 1
        || EVP_DigestUpdate(state.work, header, HeaderSize) != 1
        || EVP_DigestUpdate(state.work, attributes, size_t(attributesLength)) != 1
        || EVP_DigestFinal_ex(state.work, inner, &length) != 1
        || EVP_MD_CTX_copy_ex(state.work, state.outer) != 1
        || EVP_DigestUpdate(state.work, inner, length) != 1
        || EVP_DigestFinal_ex(state.work, reinterpret_cast<unsigned char *>(digest.data()),
                              &length)
            != 1) {
        return KorviUtils::generateHmacSha1(key, QByteArray(header, HeaderSize)
                                                    + QByteArray(attributes, attributesLength));
    }
    return digest;
}

// The reason phrase of an ERROR-CODE as it is read and written: fewer than 128 characters (RFC
// 8489, section 14.8; at most 508 bytes of UTF-8, within its 509 for writing and 763 for
// reading). Decoding and encoding cut a longer one alike, so that what decodes encodes to the
// phrase it decoded to.
constexpr qsizetype MaximumReasonPhraseCharacters = 127;

QString limitedReasonPhrase(const QString &phrase)
{
    // Counts code points, not UTF-16 units: a surrogate pair advances i twice but counts once, so
    // the cut never splits a pair. 130 plain letters are cut to 127; 127 surrogate pairs, 254
    // units, stay whole.
    qsizetype characters = 0;
    for (qsizetype i = 0; i < phrase.size(); ++i) {
        if (characters == MaximumReasonPhraseCharacters) {
            return phrase.left(i);
        }
        if (phrase.at(i).isHighSurrogate() && i + 1 < phrase.size()
            && phrase.at(i + 1).isLowSurrogate()) {
            ++i;
        }
        ++characters;
    }
    return phrase;
}

// Bytes missing to the next multiple of 4: 5 gives 8 - 5 = 3, and 8 gives 0.
int padding(int length)
{
    return ((length + 3) & ~3) - length;
}

void appendU16(QByteArray &buffer, quint16 value)
{
    const char bytes[2] = {char(value >> 8), char(value)};
    buffer.append(bytes, 2);
}

void appendU32(QByteArray &buffer, quint32 value)
{
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    buffer.append(bytes, 4);
}

quint16 readU16(const char *data)
{
    return qFromBigEndian<quint16>(data);
}

quint32 readU32(const char *data)
{
    return qFromBigEndian<quint32>(data);
}

// Overwrites bytes 2 and 3 of the header, so the buffer must already hold them. length excludes
// the 20 header bytes and must fit 16 bits, since the cast drops higher bits.
void setLength(QByteArray &buffer, int length)
{
    qToBigEndian<quint16>(quint16(length), buffer.data() + 2);
}

// The length field holds the size before padding: a 5-byte value is announced as 5 but takes 4 + 5
// + 3 = 12 bytes. A size above 65535 would wrap here, which is why encode() checks the total
// before it returns anything.
void appendAttribute(QByteArray &buffer, quint16 code, const QByteArray &value)
{
    appendU16(buffer, code);
    appendU16(buffer, quint16(value.size()));
    buffer.append(value);
    buffer.append(padding(value.size()), '\0');
}

// The 16 bytes an IPv6 address is XOR-ed with: the magic cookie, then the transaction id.
std::array<quint8, 16> xorMask(const QByteArray &id)
{
    std::array<quint8, 16> mask {};
    qToBigEndian<quint32>(MagicCookie, mask.data());
    for (int i = 0; i < IdSize && i < id.size(); ++i) {
        mask[4 + i] = quint8(id.at(i));
    }
    return mask;
}

// Port 0 writes nothing, which is how an unset address stays out of the message. A non-null xorId
// asks for the masked form; its bytes matter only for IPv6, as IPv4 is masked with the cookie
// alone.
void appendAddress(QByteArray &buffer, quint16 code, const QHostAddress &host, quint16 port,
                   const QByteArray *xorId)
{
    if (port == 0) {
        return;
    }
    QByteArray value;
    if (host.protocol() == QAbstractSocket::IPv4Protocol) {
        value.reserve(8);
        appendU16(value, 0x0001);
        // The port is masked with the upper half of the cookie: 3478 (0x0D96) ^ 0x2112 = 0x2C84.
        // The address takes all 32 bits: 0xC0000201 becomes 0xE112A643.
        appendU16(value, xorId ? quint16(port ^ (MagicCookie >> 16)) : port);
        appendU32(value, xorId ? host.toIPv4Address() ^ MagicCookie : host.toIPv4Address());
    } else if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        value.reserve(20);
        appendU16(value, 0x0002);
        appendU16(value, xorId ? quint16(port ^ (MagicCookie >> 16)) : port);
        const auto address = host.toIPv6Address();
        const auto mask = xorId ? xorMask(*xorId) : std::array<quint8, 16> {};
        for (int i = 0; i < 16; ++i) {
            value.append(char(address[i] ^ mask[i]));
        }
    } else {
        return;
    }
    appendAttribute(buffer, code, value);
}

// Reverses appendAddress(), as XOR with the same mask restores the value. The length must match
// the family exactly, 8 for IPv4 and 20 for IPv6. port may already be changed when the result is
// false, so it counts only after true.
bool readAddress(const char *value, int length, QHostAddress &host, quint16 &port,
                 const QByteArray *xorId)
{
    if (length < 4) {
        return false;
    }
    const auto family = quint8(value[1]);
    port = readU16(value + 2);
    if (xorId) {
        port ^= quint16(MagicCookie >> 16);
    }
    if (family == 1 && length == 8) {
        const auto address = readU32(value + 4);
        host.setAddress(xorId ? address ^ MagicCookie : address);
        return true;
    }
    if (family == 2 && length == 20) {
        Q_IPV6ADDR address;
        const auto mask = xorId ? xorMask(*xorId) : std::array<quint8, 16> {};
        for (int i = 0; i < 16; ++i) {
            address[i] = quint8(value[4 + i]) ^ mask[i];
        }
        host.setAddress(address);
        return true;
    }
    return false;
}

// Indexed by method number minus 1. The "Unknown" entry fills the gap at 5, so that Send (6) finds
// its name at index 5.
constexpr std::array<const char16_t *, 9> MethodNames = {
    u"Binding", u"Shared Secret", u"Allocate", u"Refresh", u"Unknown",
    u"Send", u"Data", u"CreatePermission", u"ChannelBind",
};

} // namespace

// Twelve zero bytes keep the header at 20 bytes even before setId() is called; a request needs its
// own id so that answers can be told apart.
KorviStunMessage::KorviStunMessage()
    : m_cookie(MagicCookie)
    , m_id(IdSize, '\0')
{
}

// Like the other setters below, marks the attribute as present, so 0 is a value that gets written.
// No setter clears the mark; only decode(), or assigning a fresh message, does.
void KorviStunMessage::setChangeRequest(quint32 changeRequest)
{
    m_changeRequest = changeRequest;
    m_attributes |= bit(ChangeRequest);
}

void KorviStunMessage::setChannelNumber(quint16 channelNumber)
{
    m_channelNumber = channelNumber;
    m_attributes |= bit(ChannelNumber);
}

// An empty array still counts as present and is written as a zero-length attribute.
void KorviStunMessage::setData(const QByteArray &data)
{
    m_data = data;
    m_attributes |= bit(DataAttribute);
}

void KorviStunMessage::setLifetime(quint32 lifetime)
{
    m_lifetime = lifetime;
    m_attributes |= bit(Lifetime);
}

void KorviStunMessage::setNonce(const QByteArray &nonce)
{
    m_nonce = nonce;
    m_attributes |= bit(Nonce);
}

void KorviStunMessage::setPriority(quint32 priority)
{
    m_priority = priority;
    m_attributes |= bit(Priority);
}

// Stored as UTF-8 bytes, the form in which decode() keeps them; realm() converts back.
void KorviStunMessage::setRealm(const QString &realm)
{
    m_realm = realm.toUtf8();
    m_attributes |= bit(Realm);
}

void KorviStunMessage::setRequestedTransport(quint8 requestedTransport)
{
    m_requestedTransport = requestedTransport;
    m_attributes |= bit(RequestedTransport);
}

void KorviStunMessage::setReservationToken(const QByteArray &reservationToken)
{
    // Cutting first keeps the fill count from going negative: 5 bytes get 3 zeros, 10 bytes are
    // cut to 8 and get none. decode() accepts no other size.
    m_reservationToken = reservationToken.left(8);
    m_reservationToken.append(8 - m_reservationToken.size(), '\0');
    m_attributes |= bit(ReservationToken);
}

void KorviStunMessage::setSoftware(const QString &software)
{
    m_software = software.toUtf8();
    m_attributes |= bit(Software);
}

void KorviStunMessage::setUsername(const QString &username)
{
    m_username = username.toUtf8();
    m_attributes |= bit(Username);
}

// Attributes go out in a fixed order that does not depend on the order of the setter calls. The
// two trailers come last because each covers everything before it.
QByteArray KorviStunMessage::encode(const QByteArray &key, bool addFingerprint) const
{
    if (errorCode != 0 && (errorCode < 300 || errorCode > 699)) {
        return {};
    }
    QByteArray buffer;
    buffer.reserve(128 + m_data.size());
    appendU16(buffer, m_type);
    appendU16(buffer, 0);
    appendU32(buffer, m_cookie);
    buffer.append(m_id);

    const QByteArray *xorId = m_id.isEmpty() ? nullptr : &m_id;
    appendAddress(buffer, MappedAddress, mappedHost, mappedPort, nullptr);
    if ((m_attributes & bit(ChangeRequest))) {
        appendU16(buffer, ChangeRequest);
        appendU16(buffer, 4);
        appendU32(buffer, m_changeRequest);
    }
    appendAddress(buffer, SourceAddress, sourceHost, sourcePort, nullptr);
    appendAddress(buffer, ChangedAddress, changedHost, changedPort, nullptr);
    appendAddress(buffer, OtherAddress, otherHost, otherPort, nullptr);
    appendAddress(buffer, XorMappedAddress, xorMappedHost, xorMappedPort, xorId);
    appendAddress(buffer, XorPeerAddress, xorPeerHost, xorPeerPort, xorId);
    appendAddress(buffer, XorRelayedAddress, xorRelayedHost, xorRelayedPort, xorId);

    if (errorCode != 0) {
        QByteArray value;
        appendU16(value, 0);
        // 438 is written as the bytes 4 and 38.
        value.append(char(errorCode / 100));
        value.append(char(errorCode % 100));
        value.append(limitedReasonPhrase(errorPhrase).toUtf8());
        appendAttribute(buffer, ErrorCode, value);
    }
    if ((m_attributes & bit(Priority))) {
        appendU16(buffer, Priority);
        appendU16(buffer, 4);
        appendU32(buffer, m_priority);
    }
    if (useCandidate) {
        appendU16(buffer, UseCandidate);
        appendU16(buffer, 0);
    }
    if ((m_attributes & bit(ChannelNumber))) {
        appendU16(buffer, ChannelNumber);
        appendU16(buffer, 4);
        // The number takes the first two of the four value bytes; the other two are written as
        // zero and ignored by decode().
        appendU16(buffer, m_channelNumber);
        appendU16(buffer, 0);
    }
    if ((m_attributes & bit(DataAttribute))) {
        appendAttribute(buffer, DataAttribute, m_data);
    }
    if ((m_attributes & bit(Lifetime))) {
        appendU16(buffer, Lifetime);
        appendU16(buffer, 4);
        appendU32(buffer, m_lifetime);
    }
    if ((m_attributes & bit(Nonce))) {
        appendAttribute(buffer, Nonce, m_nonce);
    }
    if ((m_attributes & bit(Realm))) {
        appendAttribute(buffer, Realm, m_realm);
    }
    if ((m_attributes & bit(RequestedTransport))) {
        appendU16(buffer, RequestedTransport);
        appendU16(buffer, 4);
        // The protocol number sits in the first of four bytes: 17 becomes 0x11000000, and decode()
        // reads it back from value[0].
        appendU32(buffer, quint32(m_requestedTransport) << 24);
    }
    if ((m_attributes & bit(ReservationToken))) {
        appendAttribute(buffer, ReservationToken, m_reservationToken);
    }
    if ((m_attributes & bit(Software))) {
        appendAttribute(buffer, Software, m_software);
    }
    if ((m_attributes & bit(Username))) {
        appendAttribute(buffer, Username, m_username);
    }
    // Raw bytes written with whatever length they have; decode() accepts only 8, so that is what
    // the caller must set.
    if (!iceControlling.isEmpty()) {
        appendAttribute(buffer, IceControlling, iceControlling);
    }
    if (!iceControlled.isEmpty()) {
        appendAttribute(buffer, IceControlled, iceControlled);
    }
    // Every length field is 16 bits wide: the message's covers all attributes, and each
    // attribute's lies inside it.
    const qsizetype trailer = (key.isEmpty() ? 0 : 4 + IntegritySize) + (addFingerprint ? 8 : 0);
    // 24 bytes for MESSAGE-INTEGRITY and 8 for FINGERPRINT are counted before they exist, so the
    // later length updates cannot wrap. With both, the attributes above may take up to 65535 - 32
    // = 65503 bytes.
    if (buffer.size() - HeaderSize + trailer > 0xFFFF) {
        return {};
    }

    setLength(buffer, int(buffer.size()) - HeaderSize);
    if (!key.isEmpty()) {
        // The HMAC must see the length as if MESSAGE-INTEGRITY were already there and FINGERPRINT
        // not. With 40 bytes of attributes the length field says 40 + 24 = 64, while the hash
        // covers the 20-byte header and those 40 bytes.
        setLength(buffer, int(buffer.size()) - HeaderSize + 4 + IntegritySize);
        const auto digest = hmacSha1(key, buffer.constData(), buffer.constData() + HeaderSize,
                                     buffer.size() - HeaderSize);
        appendAttribute(buffer, MessageIntegrity, digest);
    }
    if (addFingerprint) {
        // The same for FINGERPRINT: continuing the example, 64 + 8 = 72 is set first and the CRC
        // runs over the 84 bytes written so far. This value stays as the message's final length.
        setLength(buffer, int(buffer.size()) - HeaderSize + 8);
        const auto crc = KorviUtils::generateCrc32(buffer) ^ FingerprintXor;
        appendU16(buffer, Fingerprint);
        appendU16(buffer, 4);
        appendU32(buffer, crc);
    }
    return buffer;
}

// Stops at the first malformed attribute. Fields read before that keep their values, so the result
// must be checked before any of them is used. errors is appended to, not cleared. The cookie is
// stored but not compared with MagicCookie.
bool KorviStunMessage::decode(const QByteArray &buffer, const QByteArray &key,
                              QList<QString> *errors)
{
    QList<QString> ownErrors;
    if (!errors) {
        errors = &ownErrors;
    }
    // Nothing of an earlier datagram stays.
    *this = KorviStunMessage();

    if (buffer.size() < HeaderSize) {
        errors->append(u"Received a truncated STUN packet"_s);
        return false;
    }
    const char *bytes = buffer.constData();
    m_type = readU16(bytes);
    const int length = readU16(bytes + 2);
    m_cookie = readU32(bytes + 4);
    m_id = buffer.mid(8, IdSize);
    // The datagram must be exactly one message: missing bytes and trailing bytes both fail.
    if (length != buffer.size() - HeaderSize) {
        errors->append(u"Received an invalid STUN packet"_s);
        return false;
    }

    bool afterIntegrity = false;
    int offset = 0;
    while (offset < length) {
        // Every value must lie inside the declared length: nothing is read past the buffer.
        if (offset + 4 > length) {
            errors->append(u"Received an invalid STUN packet"_s);
            return false;
        }
        const char *header = bytes + HeaderSize + offset;
        const quint16 code = readU16(header);
        const int valueLength = readU16(header + 2);
        if (offset + 4 + valueLength > length) {
            errors->append(u"Received an invalid STUN packet"_s);
            return false;
        }
        const char *value = header + 4;
        const int attributeStart = offset;
        // Moves on before the value is handled, so continue and break both land on the next
        // attribute. Padding may carry offset past length when the last value is unpadded; the
        // loop then just ends.
        offset += 4 + valueLength + padding(valueLength);

        // What follows MESSAGE-INTEGRITY is not covered by its digest, so it must not set or
        // replace a field. This also skips a second MESSAGE-INTEGRITY, whether or not a key was
        // given.
        if (afterIntegrity && code != Fingerprint) {
            errors->append(u"Skipping attribute %1 after MESSAGE-INTEGRITY"_s.arg(code));
            continue;
        }

        const auto readNumber = [&](quint32 &target) {
            if (valueLength != 4) {
                return false;
            }
            target = readU32(value);
            m_attributes |= bit(code);
            return true;
        };
        // For the XOR forms port 0 is judged after unmasking, so the bytes 0x2112 on the wire mean
        // absent.
        const auto readAddressAttribute = [&](QHostAddress &host, quint16 &port, bool xored,
                                              const char *name) {
            if (!readAddress(value, valueLength, host, port, xored ? &m_id : nullptr)) {
                errors->append(u"Bad %1"_s.arg(QLatin1StringView(name)));
                return false;
            }
            // Port 0 is no transport address: the attribute reads as absent, as it is written.
            if (port == 0) {
                host.clear();
            }
            return true;
        };

        switch (code) {
        case MappedAddress:
            if (!readAddressAttribute(mappedHost, mappedPort, false, "MAPPED-ADDRESS")) {
                return false;
            }
            break;
        case SourceAddress:
            if (!readAddressAttribute(sourceHost, sourcePort, false, "SOURCE-ADDRESS")) {
                return false;
            }
            break;
        case ChangedAddress:
            if (!readAddressAttribute(changedHost, changedPort, false, "CHANGED-ADDRESS")) {
                return false;
            }
            break;
        case OtherAddress:
            if (!readAddressAttribute(otherHost, otherPort, false, "OTHER-ADDRESS")) {
                return false;
            }
            break;
        case XorMappedAddress:
            if (!readAddressAttribute(xorMappedHost, xorMappedPort, true, "XOR-MAPPED-ADDRESS")) {
                return false;
            }
            break;
        case XorPeerAddress:
            if (!readAddressAttribute(xorPeerHost, xorPeerPort, true, "XOR-PEER-ADDRESS")) {
                return false;
            }
            break;
        case XorRelayedAddress:
            if (!readAddressAttribute(xorRelayedHost, xorRelayedPort, true,
                                      "XOR-RELAYED-ADDRESS")) {
                return false;
            }
            break;
        case ChangeRequest:
            if (!readNumber(m_changeRequest)) {
                return false;
            }
            break;
        case Lifetime:
            if (!readNumber(m_lifetime)) {
                return false;
            }
            break;
        case Priority:
            if (!readNumber(m_priority)) {
                return false;
            }
            break;
        case ChannelNumber:
            if (valueLength != 4) {
                return false;
            }
            m_channelNumber = readU16(value);
            m_attributes |= bit(code);
            break;
        case RequestedTransport:
            if (valueLength != 4) {
                return false;
            }
            m_requestedTransport = quint8(value[0]);
            m_attributes |= bit(code);
            break;
        case ReservationToken:
            if (valueLength != 8) {
                return false;
            }
            m_reservationToken = QByteArray(value, 8);
            m_attributes |= bit(code);
            break;
        case IceControlled:
        case IceControlling:
            if (valueLength != 8) {
                return false;
            }
            (code == IceControlled ? iceControlled : iceControlling) = QByteArray(value, 8);
            break;
        case UseCandidate:
            if (valueLength != 0) {
                return false;
            }
            useCandidate = true;
            break;
        case ErrorCode:
            // Classes 3 to 6 and numbers 0 to 99 (RFC 8489, section 14.8): anything else
            // would be written back as another code.
            if (valueLength < 4 || quint8(value[2]) < 3 || quint8(value[2]) > 6
                || quint8(value[3]) > 99) {
                errors->append(u"Bad ERROR-CODE"_s);
                return false;
            }
            // Bytes 4 and 1 give 401. The first two bytes are ignored, and with a value of exactly
            // 4 bytes the phrase is empty.
            errorCode = int(quint8(value[2])) * 100 + int(quint8(value[3]));
            errorPhrase = limitedReasonPhrase(QString::fromUtf8(value + 4, valueLength - 4));
            break;
        case Username:
            m_username = QByteArray(value, valueLength);
            m_attributes |= bit(code);
            break;
        case Realm:
            m_realm = QByteArray(value, valueLength);
            m_attributes |= bit(code);
            break;
        case Software:
            m_software = QByteArray(value, valueLength);
            m_attributes |= bit(code);
            break;
        case Nonce:
            m_nonce = QByteArray(value, valueLength);
            m_attributes |= bit(code);
            break;
        case DataAttribute:
            m_data = QByteArray(value, valueLength);
            m_attributes |= bit(code);
            break;
        case MessageIntegrity: {
            if (valueLength != IntegritySize) {
                return false;
            }
            // Without a key the digest is left unchecked and m_integrityVerified stays false, but
            // the attributes after it are skipped all the same.
            if (!key.isEmpty()) {
                char header[HeaderSize];
                std::copy(bytes, bytes + HeaderSize, header);
                // Rebuilds the length the sender hashed, before FINGERPRINT was added: with 40
                // bytes in front of this attribute it is 40 + 24 = 64, even if the datagram says
                // 72. The header is copied because the caller's buffer must not change.
                qToBigEndian<quint16>(quint16(attributeStart + 4 + IntegritySize), header + 2);
                const auto digest = hmacSha1(key, header, bytes + HeaderSize, attributeStart);
                // The size check guards the 20-byte comparison. CRYPTO_memcmp takes the same time
                // wherever the bytes differ, so timing does not tell how much of a digest matched.
                if (digest.size() != IntegritySize
                    || CRYPTO_memcmp(digest.constData(), value, IntegritySize) != 0) {
                    errors->append(u"Bad message integrity"_s);
                    return false;
                }
                m_integrityVerified = true;
            }
            afterIntegrity = true;
            break;
        }
        case Fingerprint: {
            if (valueLength != 4) {
                return false;
            }
            QByteArray covered = buffer.left(HeaderSize + attributeStart);
            setLength(covered, attributeStart + 8);
            const auto crc = KorviUtils::generateCrc32(covered) ^ FingerprintXor;
            if (crc != readU32(value)) {
                errors->append(u"Bad fingerprint"_s);
                // A digest that matched earlier must not leave the message marked as verified once
                // its fingerprint is wrong.
                m_integrityVerified = false;
                return false;
            }
            m_fingerprint = true;
            // FINGERPRINT ends the walk: bytes after it are not looked at.
            return true;
        }
        default:
            errors->append(u"Skipping unknown attribute %1"_s.arg(code));
            break;
        }
    }
    return true;
}

// Fills its outputs step by step: a datagram under 20 bytes changes neither, while a length
// mismatch has already set cookie but not id. Use both only when the result is not 0; a message
// whose type field is 0 also yields 0.
quint16 KorviStunMessage::peekType(const QByteArray &buffer, quint32 &cookie, QByteArray &id)
{
    if (buffer.size() < HeaderSize) {
        return 0;
    }
    const char *bytes = buffer.constData();
    const auto type = readU16(bytes);
    const int length = readU16(bytes + 2);
    cookie = readU32(bytes + 4);
    if (length != buffer.size() - HeaderSize) {
        return 0;
    }
    id = buffer.mid(8, IdSize);
    return type;
}

// Lists only what is present, one attribute per line. DATA is left out, and so are
// MESSAGE-INTEGRITY and FINGERPRINT.
QString KorviStunMessage::toString() const
{
    const int method = messageMethod();
    // Bounds check before the table lookup: messageMethod() can yield values far above 9, and 0
    // would index -1.
    const QString methodName = method >= 1 && method <= 9
        ? QString::fromUtf16(MethodNames[method - 1])
        : u"Unknown"_s;
    QString className;
    switch (messageClass()) {
    case Request:
        className = u" Request"_s;
        break;
    case Indication:
        className = u" Indication"_s;
        break;
    case Response:
        className = u" Response"_s;
        break;
    // messageClass() keeps two bits, so after the three cases above only Error (0x0110) is left.
    default:
        className = u" Error"_s;
        break;
    }
    QStringList lines;
    lines << u" type %1 (%2)"_s.arg(methodName + className).arg(m_type);
    lines << u" id %1"_s.arg(QString::fromLatin1(m_id.toHex()));
    const auto address = [&](const char *name, const QHostAddress &host, quint16 port) {
        if (port != 0) {
            lines << u" * %1 %2 %3"_s.arg(QLatin1StringView(name), host.toString()).arg(port);
        }
    };
    if ((m_attributes & bit(ChannelNumber))) {
        lines << u" * CHANNEL-NUMBER %1"_s.arg(m_channelNumber);
    }
    if (errorCode != 0) {
        lines << u" * ERROR-CODE %1 %2"_s.arg(errorCode).arg(errorPhrase);
    }
    if ((m_attributes & bit(Lifetime))) {
        lines << u" * LIFETIME %1"_s.arg(m_lifetime);
    }
    if ((m_attributes & bit(Nonce))) {
        lines << u" * NONCE %1"_s.arg(QString::fromLatin1(m_nonce));
    }
    if ((m_attributes & bit(Realm))) {
        lines << u" * REALM %1"_s.arg(realm());
    }
    if ((m_attributes & bit(RequestedTransport))) {
        lines << u" * REQUESTED-TRANSPORT 0x%1"_s.arg(m_requestedTransport, 0, 16);
    }
    if ((m_attributes & bit(ReservationToken))) {
        lines << u" * RESERVATION-TOKEN %1"_s.arg(QString::fromLatin1(m_reservationToken.toHex()));
    }
    if ((m_attributes & bit(Software))) {
        lines << u" * SOFTWARE %1"_s.arg(software());
    }
    if ((m_attributes & bit(Username))) {
        lines << u" * USERNAME %1"_s.arg(username());
    }
    address("MAPPED-ADDRESS", mappedHost, mappedPort);
    if ((m_attributes & bit(ChangeRequest))) {
        lines << u" * CHANGE-REQUEST %1"_s.arg(m_changeRequest);
    }
    address("SOURCE-ADDRESS", sourceHost, sourcePort);
    address("CHANGED-ADDRESS", changedHost, changedPort);
    address("OTHER-ADDRESS", otherHost, otherPort);
    address("XOR-MAPPED-ADDRESS", xorMappedHost, xorMappedPort);
    address("XOR-PEER-ADDRESS", xorPeerHost, xorPeerPort);
    address("XOR-RELAYED-ADDRESS", xorRelayedHost, xorRelayedPort);
    if ((m_attributes & bit(Priority))) {
        lines << u" * PRIORITY %1"_s.arg(m_priority);
    }
    if (!iceControlling.isEmpty()) {
        lines << u" * ICE-CONTROLLING %1"_s.arg(QString::fromLatin1(iceControlling.toHex()));
    }
    if (!iceControlled.isEmpty()) {
        lines << u" * ICE-CONTROLLED %1"_s.arg(QString::fromLatin1(iceControlled.toHex()));
    }
    if (useCandidate) {
        lines << u" * USE-CANDIDATE"_s;
    }
    return lines.join(u'\n');
}
