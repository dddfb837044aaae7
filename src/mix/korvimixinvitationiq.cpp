// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimixinvitationiq.h"

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

namespace {

// Carries one "invite" payload in two forms, an invitee JID in the request and a
// KorviMixInvitation in the answer. Both static checks use this function: it takes the first child
// named "invite" and then compares its namespace, so an "invite" of another namespace standing
// first makes the check fail. The parse functions step from the IQ to its first child and on to
// the wanted grandchild without testing the payload again, so the check has to come first.
bool isInvitePayload(const QDomElement &iq)
{
    const auto invite
        = Korvi::Private::firstChildElement(iq, KorviMixInvitationRequestIq::PayloadXmlTag.tag);
    return !invite.isNull()
        && invite.namespaceURI() == KorviMixInvitationRequestIq::PayloadXmlTag.xmlns;
}

} // namespace

KorviMixInvitationRequestIq::KorviMixInvitationRequestIq()
    : KorviIq(KorviIq::Get)
{ }

QString KorviMixInvitationRequestIq::inviteeJid() const
{
    return m_inviteeJid;
}

void KorviMixInvitationRequestIq::setInviteeJid(const QString &inviteeJid)
{
    m_inviteeJid = inviteeJid;
}

bool KorviMixInvitationRequestIq::isMixInvitationRequestIq(const QDomElement &element)
{
    return isInvitePayload(element);
}

void KorviMixInvitationRequestIq::parseElementFromChild(const QDomElement &element)
{
    using Korvi::Private::firstChildElement;
    // A missing "invitee" gives a null element, whose text is empty, so a reused object does not
    // keep its old invitee.
    m_inviteeJid = firstChildElement(firstChildElement(element), u"invitee").text();
}

void KorviMixInvitationRequestIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    XmlWriter(writer).write(Element {PayloadXmlTag, TextElement {u"invitee", m_inviteeJid}});
}

// The type starts as a get here too, so code that sends an answer sets KorviIq::Result itself.
KorviMixInvitationResponseIq::KorviMixInvitationResponseIq()
    : KorviIq(KorviIq::Get)
{ }

KorviMixInvitation KorviMixInvitationResponseIq::invitation() const
{
    return m_invitation;
}

void KorviMixInvitationResponseIq::setInvitation(const KorviMixInvitation &invitation)
{
    m_invitation = invitation;
}

bool KorviMixInvitationResponseIq::isMixInvitationResponseIq(const QDomElement &element)
{
    return isInvitePayload(element);
}

void KorviMixInvitationResponseIq::parseElementFromChild(const QDomElement &element)
{
    using Korvi::Private::firstChildElement;
    // Reset first, because parse() runs only when an "invitation" is found; otherwise a reused
    // object would keep the one read before.
    m_invitation = KorviMixInvitation();
    const auto invitation
        = firstChildElement(firstChildElement(element), KorviMixInvitation::XmlTag.tag);
    if (!invitation.isNull()) {
        m_invitation.parse(invitation);
    }
}

void KorviMixInvitationResponseIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    XmlWriter(writer).write(Element {PayloadXmlTag, m_invitation});
}
