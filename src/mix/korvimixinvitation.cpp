// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimixinvitation.h"

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Korvi::Private;

// Holds a MIX invitation as four strings, the inviter, the invitee, the channel and a token, and
// converts it to and from XML. The strings sit in a private object that copies share until a
// setter or parse changes one of them. parse does not check the element it is given, so callers
// use isMixInvitation first to tell whether it is an invitation.
class KorviMixInvitationPrivate : public QSharedData
{
public:
    QString inviterJid;
    QString inviteeJid;
    QString channelJid;
    QString token;
};

KorviMixInvitation::KorviMixInvitation()
    : d(new KorviMixInvitationPrivate)
{ }
KorviMixInvitation::KorviMixInvitation(const KorviMixInvitation &) = default;
KorviMixInvitation::KorviMixInvitation(KorviMixInvitation &&) noexcept = default;
KorviMixInvitation::~KorviMixInvitation() = default;
KorviMixInvitation &KorviMixInvitation::operator=(const KorviMixInvitation &) = default;
KorviMixInvitation &KorviMixInvitation::operator=(KorviMixInvitation &&) noexcept = default;

QString KorviMixInvitation::inviterJid() const
{
    return d->inviterJid;
}

void KorviMixInvitation::setInviterJid(const QString &inviterJid)
{
    d->inviterJid = inviterJid;
}

QString KorviMixInvitation::inviteeJid() const
{
    return d->inviteeJid;
}

void KorviMixInvitation::setInviteeJid(const QString &inviteeJid)
{
    d->inviteeJid = inviteeJid;
}

QString KorviMixInvitation::channelJid() const
{
    return d->channelJid;
}

void KorviMixInvitation::setChannelJid(const QString &channelJid)
{
    d->channelJid = channelJid;
}

QString KorviMixInvitation::token() const
{
    return d->token;
}

void KorviMixInvitation::setToken(const QString &token)
{
    d->token = token;
}

void KorviMixInvitation::parse(const QDomElement &element)
{
    // Children are found by name, so their order does not matter. A missing child gives a null
    // element whose text is empty, so each of the four members is overwritten and no reset is
    // needed before parsing again.
    d->inviterJid = firstChildElement(element, u"inviter").text();
    d->inviteeJid = firstChildElement(element, u"invitee").text();
    d->channelJid = firstChildElement(element, u"channel").text();
    d->token = firstChildElement(element, u"token").text();
}

void KorviMixInvitation::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter(writer).write(Element {
        XmlTag,
        OptionalTextElement {u"inviter", d->inviterJid},
        OptionalTextElement {u"invitee", d->inviteeJid},
        OptionalTextElement {u"channel", d->channelJid},
        OptionalTextElement {u"token", d->token},
    });
}

bool KorviMixInvitation::isMixInvitation(const QDomElement &element)
{
    // Compares with the same XmlTag that toXml writes. The children are not looked at, so an
    // invitation without a token is accepted too.
    return elementXmlTag(element) == XmlTag;
}
