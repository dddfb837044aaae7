// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QString>

class QDomElement;
class QXmlStreamWriter;

// An occupant or affiliation entry of the signal-based MUC API: the "item" element of admin
// queries and of the MUC user payload of presences. Affiliation and role words are read case
// insensitively; unknown words give the unspecified value, which is never written.
class KORVICORE_EXPORT KorviMucItem
{
public:
    enum class Affiliation {
        Unspecified,
        Outcast,
        None,
        Member,
        Admin,
        Owner,
    };

    enum class Role {
        Unspecified,
        None,
        Visitor,
        Participant,
        Moderator,
    };

    KorviMucItem();

    // True when actor, jid, nick and reason are empty and affiliation and role are unspecified.
    bool isNull() const;

    // The JID of the occupant who made the change.
    QString actor() const;
    void setActor(const QString &actor);

    Affiliation affiliation() const;
    void setAffiliation(Affiliation affiliation);

    // The occupant's real JID.
    QString jid() const;
    void setJid(const QString &jid);

    // The nickname in the room.
    QString nick() const;
    void setNick(const QString &nick);

    QString reason() const;
    void setReason(const QString &reason);

    Role role() const;
    void setRole(Role role);

    // Reads an "item" element into all members; a null element gives a null item.
    void parse(const QDomElement &element);
    // Writes "item" in the namespace of the enclosing element; nothing for a null item.
    void toXml(QXmlStreamWriter *writer) const;

private:
    QString m_actor;
    Affiliation m_affiliation = Affiliation::Unspecified;
    QString m_jid;
    QString m_nick;
    QString m_reason;
    Role m_role = Role::Unspecified;
};
