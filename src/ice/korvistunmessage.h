// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

// One STUN message (RFC 5389) with the TURN (RFC 5766) and ICE (RFC 5245) attributes the library
// uses, and its binary form. A plain value: copying copies every field.
//
// Address attributes are present when their port is not 0, ERROR-CODE when errorCode is not 0,
// ICE-CONTROLLING and ICE-CONTROLLED when their value is not empty; the attributes behind the
// setters are present once set. The text attributes (USERNAME, REALM, SOFTWARE) keep the bytes
// that were read, so that a message decoded and encoded again carries them unchanged also when
// they are not valid UTF-8.
class KORVICORE_EXPORT KorviStunMessage
{
public:
    enum ClassType : quint16 {
        Request = 0x0000,
        Indication = 0x0010,
        Response = 0x0100,
        Error = 0x0110,
    };

    enum MethodType : quint16 {
        Binding = 0x001,
        SharedSecret = 0x002,
        Allocate = 0x003,
        Refresh = 0x004,
        Send = 0x006,
        Data = 0x007,
        CreatePermission = 0x008,
        ChannelBind = 0x009,
    };

    KorviStunMessage();

    // ERROR-CODE as class × 100 + number, 300 to 699; 0 when absent.
    int errorCode = 0;
    // ERROR-CODE reason phrase; decoded and encoded up to its first 127 characters (RFC 8489:
    // fewer than 128), the rest dropped on both sides alike.
    QString errorPhrase;
    // Tie-breakers of the two roles; empty when absent. Each is written when set, both when
    // both are: a role conflict is for the agent to resolve, not for the codec.
    QByteArray iceControlling;
    QByteArray iceControlled;
    QHostAddress changedHost;
    quint16 changedPort = 0;
    QHostAddress mappedHost;
    quint16 mappedPort = 0;
    QHostAddress otherHost;
    quint16 otherPort = 0;
    QHostAddress sourceHost;
    quint16 sourcePort = 0;
    QHostAddress xorMappedHost;
    quint16 xorMappedPort = 0;
    QHostAddress xorPeerHost;
    quint16 xorPeerPort = 0;
    QHostAddress xorRelayedHost;
    quint16 xorRelayedPort = 0;
    bool useCandidate = false;

    quint32 cookie() const { return m_cookie; }
    void setCookie(quint32 cookie) { m_cookie = cookie; }
    // The 12-byte transaction id.
    QByteArray id() const { return m_id; }
    void setId(const QByteArray &id) { m_id = id; }
    quint16 type() const { return m_type; }
    void setType(quint16 type) { m_type = type; }
    // The class bits (a ClassType) and the method bits (a MethodType) of the type.
    quint16 messageClass() const { return m_type & 0x0110; }
    quint16 messageMethod() const { return m_type & 0x3EEF; }

    quint32 changeRequest() const { return m_changeRequest; }
    void setChangeRequest(quint32 changeRequest);
    quint16 channelNumber() const { return m_channelNumber; }
    void setChannelNumber(quint16 channelNumber);
    QByteArray data() const { return m_data; }
    void setData(const QByteArray &data);
    // Seconds.
    quint32 lifetime() const { return m_lifetime; }
    void setLifetime(quint32 lifetime);
    QByteArray nonce() const { return m_nonce; }
    void setNonce(const QByteArray &nonce);
    quint32 priority() const { return m_priority; }
    void setPriority(quint32 priority);
    QString realm() const { return QString::fromUtf8(m_realm); }
    void setRealm(const QString &realm);
    // An IP protocol number: 17 for UDP.
    quint8 requestedTransport() const { return m_requestedTransport; }
    void setRequestedTransport(quint8 requestedTransport);
    // Always 8 bytes: longer input is cut, shorter input padded with zero bytes.
    QByteArray reservationToken() const { return m_reservationToken; }
    void setReservationToken(const QByteArray &reservationToken);
    QString software() const { return QString::fromUtf8(m_software); }
    void setSoftware(const QString &software);
    QString username() const { return QString::fromUtf8(m_username); }
    void setUsername(const QString &username);

    // Whether the last decode met a MESSAGE-INTEGRITY and verified it with a non-empty key. A
    // message decoded with an empty key, or carrying no MESSAGE-INTEGRITY, is not verified.
    bool isIntegrityVerified() const { return m_integrityVerified; }
    // Whether the last decode met a FINGERPRINT (a wrong one fails the decode).
    bool hasFingerprint() const { return m_fingerprint; }

    // The wire form: MESSAGE-INTEGRITY keyed with `key` unless it is empty, then FINGERPRINT
    // when asked. An address whose host is neither IPv4 nor IPv6 is left out. Empty when the
    // message cannot be written: an errorCode outside 300 to 699, or attributes longer than
    // the 16-bit length fields hold.
    QByteArray encode(const QByteArray &key, bool addFingerprint) const;
    // Fills this message from `buffer`, starting from an empty message. A MESSAGE-INTEGRITY is
    // checked against `key` unless the key is empty. False for a truncated or malformed message
    // (an ERROR-CODE outside classes 3 to 6 and numbers 0 to 99 among them), a wrong
    // MESSAGE-INTEGRITY or FINGERPRINT; texts describing what was wrong or skipped go to
    // `errors` when given.
    bool decode(const QByteArray &buffer, const QByteArray &key = {},
                QList<QString> *errors = nullptr);
    // A cheap look at a datagram: its type, with `cookie` and `id` filled; 0 when it cannot be a
    // STUN message (too short, or a length field that does not match). The cookie is not
    // checked here.
    static quint16 peekType(const QByteArray &buffer, quint32 &cookie, QByteArray &id);

    // A multi-line description for logs. It holds no credential: of the authentication
    // attributes it shows USERNAME, REALM and NONCE only.
    QString toString() const;

private:
    quint32 m_cookie;
    QByteArray m_id;
    quint16 m_type = 0;
    // One bit per optional attribute that is present.
    quint32 m_attributes = 0;
    quint32 m_changeRequest = 0;
    quint16 m_channelNumber = 0;
    QByteArray m_data;
    quint32 m_lifetime = 0;
    QByteArray m_nonce;
    quint32 m_priority = 0;
    QByteArray m_realm;
    quint8 m_requestedTransport = 0;
    QByteArray m_reservationToken;
    QByteArray m_software;
    QByteArray m_username;
    bool m_integrityVerified = false;
    bool m_fingerprint = false;
};
