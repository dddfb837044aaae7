// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvixmltag.h"

#include <QSharedDataPointer>
#include <QString>

class QDomElement;
class QXmlStreamWriter;
class KorviMixInvitationPrivate;

// An invitation to a MIX channel as the channel issues it (XEP-0407): who invites whom to which
// channel, with the channel's token. It travels in messages and is presented again when joining.
class KORVICORE_EXPORT KorviMixInvitation
{
public:
    static constexpr KorviXmlTag XmlTag {u"invitation", u"urn:xmpp:mix:misc:0"};

    KorviMixInvitation();
    KorviMixInvitation(const KorviMixInvitation &);
    KorviMixInvitation(KorviMixInvitation &&) noexcept;
    ~KorviMixInvitation();
    KorviMixInvitation &operator=(const KorviMixInvitation &);
    KorviMixInvitation &operator=(KorviMixInvitation &&) noexcept;

    // Who invites.
    QString inviterJid() const;
    void setInviterJid(const QString &inviterJid);

    // Who is invited.
    QString inviteeJid() const;
    void setInviteeJid(const QString &inviteeJid);

    // The channel.
    QString channelJid() const;
    void setChannelJid(const QString &channelJid);

    // The token the channel put into the invitation.
    QString token() const;
    void setToken(const QString &token);

    // Reads the "inviter", "invitee", "channel" and "token" children (in any namespace); the
    // caller checks the element itself with isMixInvitation().
    void parse(const QDomElement &element);
    // Writes "invitation" with the non-empty fields.
    void toXml(QXmlStreamWriter *writer) const;

    // True for "invitation" in "urn:xmpp:mix:misc:0".
    static bool isMixInvitation(const QDomElement &element);

private:
    QSharedDataPointer<KorviMixInvitationPrivate> d;
};
