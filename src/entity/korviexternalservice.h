// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QDateTime>
#include <QSharedDataPointer>
#include <QString>

#include <optional>

class KorviExternalServicePrivate;
class QDomElement;
class QXmlStreamWriter;

// One service outside XMPP that a server advertises through external service discovery
// (XEP-0215), such as a STUN or TURN server, with its address and, for TURN, time-limited
// credentials. Implicitly shared.
class KORVICORE_EXPORT KorviExternalService
{
public:
    enum class Action {
        Add,
        Delete,
        Modify,
    };

    enum class Transport {
        Tcp,
        Udp,
    };

    // Empty host and type, every optional member unset.
    KorviExternalService();
    KorviExternalService(const KorviExternalService &);
    KorviExternalService(KorviExternalService &&) noexcept;
    ~KorviExternalService();
    KorviExternalService &operator=(const KorviExternalService &);
    KorviExternalService &operator=(KorviExternalService &&) noexcept;

    // The host name or address of the service.
    QString host() const;
    void setHost(const QString &host);

    // The kind of service, e.g. "stun" or "turn".
    QString type() const;
    void setType(const QString &type);

    // What a pushed update does with the service.
    std::optional<Action> action() const;
    void setAction(std::optional<Action> action);

    // When the credentials stop being valid.
    std::optional<QDateTime> expires() const;
    void setExpires(const std::optional<QDateTime> &expires);

    // A name for people.
    std::optional<QString> name() const;
    void setName(const std::optional<QString> &name);

    std::optional<QString> password() const;
    void setPassword(const std::optional<QString> &password);

    // The port; a value outside 0..65535 on the wire leaves it unset.
    std::optional<quint16> port() const;
    void setPort(std::optional<quint16> port);

    // Whether the service needs credentials.
    std::optional<bool> restricted() const;
    void setRestricted(std::optional<bool> restricted);

    std::optional<Transport> transport() const;
    void setTransport(std::optional<Transport> transport);

    std::optional<QString> username() const;
    void setUsername(const std::optional<QString> &username);

    // True for an element named "service" (in any namespace) with a non-empty "host" and a
    // non-empty "type".
    static bool isExternalService(const QDomElement &element);

    // Reads the attributes of a "service" element. Malformed values never fail: an unknown action
    // or transport stays unset, a port that is no number reads as 0, a "restricted" other than
    // "true" or "1" as false, an unreadable "expires" as an invalid date-time.
    void parse(const QDomElement &element);
    // Writes the "service" element in the namespace of its parent: "host" and "type" always, the
    // others when set.
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviExternalServicePrivate> d;
};
