// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Multi-user chat payloads (XEP-0045, with direct invitations of XEP-0249) as plain structs:
// affiliations and roles, the history request of a join, room destruction, occupant items,
// mediated invitations and declines, the MUC user payload of messages and direct invitations.
//
// Readers (`fromDom`) take the element the struct stands for and never fail on content: what
// they cannot use stays unset or empty. Writers (`toXml`) write that element.

#include "korviglobal.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

class QDomElement;
class QXmlStreamWriter;

namespace Korvi::Muc {

// The long-lived relation of a user to a room ("affiliation" attribute).
enum class Affiliation {
    Outcast,
    None,
    Member,
    Admin,
    Owner,
};

// The role of an occupant while it is in the room ("role" attribute).
enum class Role {
    None,
    Visitor,
    Participant,
    Moderator,
};

// How much of the room's history a join asks for: the "history" element inside the join "x"
// element. Unset limits are not sent.
struct KORVICORE_EXPORT HistoryOptions
{
    std::optional<int32_t> maxChars;
    std::optional<int32_t> maxStanzas;
    std::optional<int32_t> seconds;
    std::optional<QDateTime> since;

    // Always holds a value. A limit attribute that is not a 32-bit number reads as 0; an
    // unreadable "since" gives an invalid date-time.
    static std::optional<HistoryOptions> fromDom(const QDomElement &element);
    // Writes "history" in the namespace of the enclosing element.
    void toXml(QXmlStreamWriter *writer) const;

    bool operator==(const HistoryOptions &) const = default;
};

// A room destruction request or notice, with an optional alternate venue.
struct KORVICORE_EXPORT Destroy
{
    // The alternate venue.
    QString jid;
    QString reason;

    // Always holds a value.
    static std::optional<Destroy> fromDom(const QDomElement &element);
    // Writes "destroy" in the namespace of the enclosing element.
    void toXml(QXmlStreamWriter *writer) const;

    bool operator==(const Destroy &) const = default;
};

// One occupant or affiliation entry ("item"). Affiliation and role words are matched exactly;
// an unknown word leaves the optional empty.
struct KORVICORE_EXPORT Item
{
    QString jid;
    QString nick;
    std::optional<Affiliation> affiliation;
    std::optional<Role> role;
    QString reason;
    // The JID of the occupant who made the change.
    QString actor;

    // Always holds a value.
    static std::optional<Item> fromDom(const QDomElement &element);
    // Writes "item" in the namespace of the enclosing element.
    void toXml(QXmlStreamWriter *writer) const;

    bool operator==(const Item &) const = default;
};

// A mediated invitation sent through the room ("invite" in the MUC user payload).
struct KORVICORE_EXPORT Invite
{
    QString to;
    QString from;
    QString reason;

    // Always holds a value.
    static std::optional<Invite> fromDom(const QDomElement &element);
    // Writes "invite" in the namespace of the enclosing element.
    void toXml(QXmlStreamWriter *writer) const;

    bool operator==(const Invite &) const = default;
};

// A declined mediated invitation ("decline" in the MUC user payload).
struct KORVICORE_EXPORT Decline
{
    QString to;
    QString from;
    QString reason;

    // Always holds a value.
    static std::optional<Decline> fromDom(const QDomElement &element);
    // Writes "decline" in the namespace of the enclosing element.
    void toXml(QXmlStreamWriter *writer) const;

    bool operator==(const Decline &) const = default;
};

// The MUC user payload of a message: "x" in "http://jabber.org/protocol/muc#user" with status
// codes, a mediated invitation or decline and the room password.
struct KORVICORE_EXPORT UserQuery
{
    // In document order, duplicates kept.
    QList<uint32_t> statusCodes;
    std::optional<Invite> invite;
    QString password;
    std::optional<Decline> decline;

    // Always holds a value. Status codes that are not unsigned 32-bit numbers are skipped.
    static std::optional<UserQuery> fromDom(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

    bool operator==(const UserQuery &) const = default;
};

// A direct invitation to a room (XEP-0249): "x" in "jabber:x:conference".
struct KORVICORE_EXPORT DirectInvitation
{
    DirectInvitation() = default;
    DirectInvitation(QString jid, QString password = {}, QString reason = {},
                     bool isContinuation = false, QString thread = {});

    // The room's JID.
    QString jid;
    QString password;
    QString reason;
    // The invitation continues a one-to-one chat ("continue").
    bool isContinuation = false;
    // The thread of that chat.
    QString thread;

    // Nothing unless the element is "x" in "jabber:x:conference".
    static std::optional<DirectInvitation> fromDom(const QDomElement &element);
    // The "jid" attribute is always written.
    void toXml(QXmlStreamWriter *writer) const;

    bool operator==(const DirectInvitation &) const = default;
};

} // namespace Korvi::Muc
