// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korviiq.h"
#include "korvimixinvitation.h"
#include "korvixmltag.h"

#include <QString>

// A request to a MIX channel for an invitation of another user (XEP-0407): "invite" in
// "urn:xmpp:mix:misc:0" naming the invitee.
class KORVICORE_EXPORT KorviMixInvitationRequestIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag {u"invite", u"urn:xmpp:mix:misc:0"};

    // A get IQ with an empty invitee.
    KorviMixInvitationRequestIq();

    QString inviteeJid() const;
    void setInviteeJid(const QString &inviteeJid);

    // True when the first "invite" child (any namespace) is in "urn:xmpp:mix:misc:0"; request
    // and answer look alike, the IQ's type tells them apart.
    static bool isMixInvitationRequestIq(const QDomElement &element);

    // Reads the "invitee" of the first child element, whatever its name.
    void parseElementFromChild(const QDomElement &element) override;
    // Writes "invite" with "invitee", empty when there is no invitee.
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QString m_inviteeJid;
};

// The channel's answer to an invitation request: "invite" in "urn:xmpp:mix:misc:0" holding the
// invitation.
class KORVICORE_EXPORT KorviMixInvitationResponseIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag {u"invite", u"urn:xmpp:mix:misc:0"};

    // A get IQ with an empty invitation.
    KorviMixInvitationResponseIq();

    KorviMixInvitation invitation() const;
    void setInvitation(const KorviMixInvitation &invitation);

    // The same test as KorviMixInvitationRequestIq::isMixInvitationRequestIq().
    static bool isMixInvitationResponseIq(const QDomElement &element);

    // Reads the "invitation" (any namespace) of the first child element, whatever its name; an
    // empty invitation when there is none.
    void parseElementFromChild(const QDomElement &element) override;
    // Writes "invite" with the invitation, also when it is empty.
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    KorviMixInvitation m_invitation;
};
