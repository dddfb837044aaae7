// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvierror.h"
#include "korviglobal.h"
#include "korvimessage.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <any>
#include <optional>
#include <utility>
#include <variant>

class KorviUriPrivate;

// The query actions of "xmpp:" URIs (RFC 5122 with the actions registered by XEP-0147, and the
// trust-message action). Each struct is one action; its members are the action's parameters, in
// decoded form, empty when absent.
namespace Korvi::Uri {

// "command": run an ad-hoc command.
struct Command
{
    QString node;
    QString action;
};

// "invite": invite a JID into the room.
struct Invite
{
    QString jid;
    QString password;
};

// "join": join the room.
struct Join
{
    QString password;
};

// "login": log in to the account.
struct Login
{
    QString password;
};

// "message": send a message.
struct Message
{
    QString subject;
    QString body;
    QString thread;
    QString id;
    QString from;
    // Unset when the URI has no "type" or an unknown one.
    std::optional<KorviMessage::Type> type;
};

// "register": register with the service.
struct Register
{ };

// "remove": remove the JID from the roster.
struct Remove
{ };

// "roster": add the JID to the roster.
struct Roster
{
    QString name;
    QString group;
};

// "subscribe": subscribe to the JID's presence.
struct Subscribe
{ };

// "trust-message": trust and distrust the listed keys of an end-to-end encryption.
struct TrustMessage
{
    // The encryption's namespace.
    QString encryption;
    // One "trust" parameter each.
    QList<QString> trustKeyIds;
    // One "distrust" parameter each.
    QList<QString> distrustKeyIds;
};

// "unregister": cancel the registration with the service.
struct Unregister
{ };

// "unsubscribe": end the subscription to the JID's presence.
struct Unsubscribe
{ };

// Any other action: its key and all parameters that follow it, in order.
struct CustomQuery
{
    QString query;
    QList<std::pair<QString, QString>> parameters;
};

} // namespace Korvi::Uri

// An "xmpp:" URI: a JID and at most one query action. Percent-encoding follows QUrl and
// QUrlQuery; the JID and the parameters are held decoded.
class KORVICORE_EXPORT KorviUri
{
public:
    // Empty JID, no query.
    KorviUri();
    KorviUri(const KorviUri &);
    KorviUri(KorviUri &&) noexcept;
    ~KorviUri();
    KorviUri &operator=(const KorviUri &);
    KorviUri &operator=(KorviUri &&) noexcept;

    // The target JID, decoded.
    QString jid() const;
    void setJid(const QString &jid);

    // Nothing, or one of the structs of Korvi::Uri. Any value can be stored, but only those
    // structs are written by toString().
    std::any query() const;
    void setQuery(std::any &&query);

    // Reads a URI. Fails with "Invalid URI" for text that is no URL, with "Wrong URI scheme (is
    // '<scheme>', must be xmpp)" for another scheme, and with a message about the first query
    // item when that item carries a value. Unknown actions become a Korvi::Uri::CustomQuery and
    // unknown parameters are ignored. In the authority form ("xmpp://account/target") the JID
    // is the path with its "/"; an authority without a target ("xmpp://user@host") is the JID.
    static std::variant<KorviUri, KorviError> fromString(const QString &input);

    // The fully encoded URI text. Parameters are written in a fixed order per action, each only
    // when it is not empty (a custom query writes all of its parameters, empty names included).
    // What fromString() read is written so that it reads back as the same URI.
    QString toString();

private:
    QSharedDataPointer<KorviUriPrivate> d;
};
