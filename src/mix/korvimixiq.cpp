// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimixiq.h"

#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korvimixconfigitem_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;
using Action = KorviMixIq::Type;

// Translates MIX action elements to and from one flat set of fields. Parsing finds the action
// through this table, steps through the own server's wrapper if there is one and then reads the
// core element; writing goes the other way. isMixIq() decides beforehand whether an IQ fits and
// shares the table and isOwnServerWrapper() with the parser. The fields live in implicitly shared
// data, so copying an IQ is cheap and a setter detaches the copy it is called on.
template<> struct Korvi::Private::EnumTable<Action>
{
    static constexpr auto rows = enumRows<Action>({
        {Action::None, u""},
        {Action::ClientJoin, u"client-join"},
        {Action::ClientLeave, u"client-leave"},
        {Action::Join, u"join"},
        {Action::Leave, u"leave"},
        {Action::UpdateSubscription, u"update-subscription"},
        {Action::SetNick, u"setnick"},
        {Action::Create, u"create"},
        {Action::Destroy, u"destroy"},
    });
};

namespace {

constexpr QStringView CoreNs = u"urn:xmpp:mix:core:1";
constexpr QStringView PamNs = u"urn:xmpp:mix:pam:2";

// Tells the parser whether there is an inner element to step into. In the PAM namespace any name
// counts; in the core namespace the name decides, because a plain "join" there is the action
// itself.
bool isOwnServerWrapper(const QDomElement &element)
{
    if (element.namespaceURI() == PamNs) {
        return true;
    }
    // ejabberd writes the wrapper of its join answer in the core namespace.
    return element.namespaceURI() == CoreNs
        && (element.tagName() == u"client-join" || element.tagName() == u"client-leave");
}

} // namespace

class KorviMixIqPrivate : public QSharedData
{
public:
    QString participantId;
    QString channelId;
    QString channelJid;
    KorviMixConfigItem::Nodes subscriptions;
    QString nick;
    std::optional<KorviMixInvitation> invitation;
    Action actionType = Action::None;
};

KorviMixIq::KorviMixIq()
    : KorviIq(KorviIq::Get)
    , d(new KorviMixIqPrivate)
{ }
KorviMixIq::KorviMixIq(const KorviMixIq &) = default;
KorviMixIq::KorviMixIq(KorviMixIq &&) noexcept = default;
KorviMixIq::~KorviMixIq() = default;
KorviMixIq &KorviMixIq::operator=(const KorviMixIq &) = default;
KorviMixIq &KorviMixIq::operator=(KorviMixIq &&) noexcept = default;

QString KorviMixIq::participantId() const
{
    return d->participantId;
}

void KorviMixIq::setParticipantId(const QString &participantId)
{
    d->participantId = participantId;
}

QString KorviMixIq::channelId() const
{
    return d->channelId;
}

void KorviMixIq::setChannelId(const QString &channelId)
{
    d->channelId = channelId;
}

QString KorviMixIq::channelName() const
{
    return d->channelId;
}

void KorviMixIq::setChannelName(const QString &channelName)
{
    d->channelId = channelName;
}

QString KorviMixIq::channelJid() const
{
    return d->channelJid;
}

void KorviMixIq::setChannelJid(const QString &channelJid)
{
    d->channelJid = channelJid;
}

QString KorviMixIq::jid() const
{
    if (d->participantId.isEmpty()) {
        return d->channelJid;
    }
    // A participant id alone names nobody, so no half-built text such as "7#" comes out.
    if (d->channelJid.isEmpty()) {
        return {};
    }
    return d->participantId + u'#' + d->channelJid;
}

void KorviMixIq::setJid(const QString &jid)
{
    // The split gives one part more than there are separators: "7#c@s" becomes "7" and "c@s",
    // "c@s" stays whole, and "7#8#c@s" gives three parts, which neither branch takes.
    const auto parts = jid.split(u'#');
    if (parts.size() == 2) {
        d->participantId = parts[0];
        d->channelJid = parts[1];
    } else if (parts.size() == 1) {
        // Only the channel JID is replaced; a participant id set earlier stays and still appears
        // in jid().
        d->channelJid = jid;
    }
}

KorviMixConfigItem::Nodes KorviMixIq::subscriptions() const
{
    return d->subscriptions;
}

void KorviMixIq::setSubscriptions(KorviMixConfigItem::Nodes subscriptions)
{
    d->subscriptions = subscriptions;
}

QList<QString> KorviMixIq::nodes() const
{
    return Korvi::Private::mixNodeNames(d->subscriptions);
}

void KorviMixIq::setNodes(const QList<QString> &nodes)
{
    d->subscriptions = Korvi::Private::mixNodesFromNames(nodes);
}

QString KorviMixIq::nick() const
{
    return d->nick;
}

void KorviMixIq::setNick(const QString &nick)
{
    d->nick = nick;
}

std::optional<KorviMixInvitation> KorviMixIq::invitation() const
{
    return d->invitation;
}

void KorviMixIq::setInvitation(const std::optional<KorviMixInvitation> &invitation)
{
    d->invitation = invitation;
}

KorviMixIq::Type KorviMixIq::actionType() const
{
    return d->actionType;
}

void KorviMixIq::setActionType(Type actionType)
{
    d->actionType = actionType;
}

bool KorviMixIq::isMixIq(const QDomElement &element)
{
    const auto payload = Korvi::Private::firstChildElement(element);
    if (payload.isNull()) {
        return false;
    }
    // Only the actions this class reads and writes: another one would be taken as none and
    // answered, or written again, without its payload.
    const auto action = Korvi::Private::enumFromString<Action>(payload.tagName());
    if (!action || *action == Action::None) {
        return false;
    }
    // The wrapper actions pass in either namespace, while a bare "join" in the PAM namespace fails
    // the last test.
    if (*action == Action::ClientJoin || *action == Action::ClientLeave) {
        return isOwnServerWrapper(payload);
    }
    return payload.namespaceURI() == CoreNs;
}

void KorviMixIq::parseElementFromChild(const QDomElement &element)
{
    using namespace Korvi::Private;
    auto payload = firstChildElement(element);
    // Taken from the outer element before it is unwrapped, so a wrapped "join" is reported as
    // ClientJoin and not as Join.
    d->actionType = payload.isNull() ? Action::None
                                     : enumFromString<Action>(payload.tagName()).value_or(Action::None);

    // On the wrapper "channel" is a JID, on the core element further down it is the channel's
    // local identifier, so the two go into different fields.
    if (!payload.isNull() && isOwnServerWrapper(payload)) {
        if (payload.hasAttribute(u"channel"_s)) {
            d->channelJid = payload.attribute(u"channel"_s);
        }
        payload = firstChildElement(payload);
    }
    // With no core element inside, the remaining fields keep what they held before.
    if (payload.isNull() || payload.namespaceURI() != CoreNs) {
        return;
    }
    // An explicit "id" outranks the participant id inside "jid".
    const bool hasId = payload.hasAttribute(u"id"_s);
    if (hasId) {
        d->participantId = payload.attribute(u"id"_s);
    }
    if (payload.hasAttribute(u"jid"_s)) {
        const auto jid = payload.attribute(u"jid"_s);
        // Without "#" the index is -1 and mid(0) takes the whole text. So "7#c@s" gives the
        // channel "c@s" and, without "id", the participant "7", while "c@s" gives only the
        // channel.
        const auto separator = jid.lastIndexOf(u'#');
        d->channelJid = jid.mid(separator + 1);
        if (!hasId && separator >= 0) {
            d->participantId = jid.left(separator);
        }
    }
    if (payload.hasAttribute(u"channel"_s)) {
        d->channelId = payload.attribute(u"channel"_s);
    }
    // From here on absent children clear their fields, unlike the attributes above, which are
    // changed only when present.
    d->nick = firstChildElement(payload, u"nick").text();
    const auto invitation = firstChildElement(payload, KorviMixInvitation::XmlTag.tag,
                                              KorviMixInvitation::XmlTag.xmlns);
    if (invitation.isNull()) {
        d->invitation.reset();
    } else {
        KorviMixInvitation parsed;
        parsed.parse(invitation);
        d->invitation = parsed;
    }
    d->subscriptions = mixNodesOfChildren(payload, u"subscribe", CoreNs);
}

void KorviMixIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    if (d->actionType == Action::None) {
        return;
    }
    XmlWriter w(writer);
    // Writes the core element: the whole payload of a direct action, or the inner element under a
    // wrapper. Its "channel" is the local identifier, not the JID.
    const auto writeAction = [&](QStringView name) {
        // No end element follows a start that was refused, which keeps the two paired.
        if (!w.writeStartElement(name, CoreNs)) {
            return;
        }
        writeOptionalAttribute(w, u"channel", d->channelId);
        if (type() == KorviIq::Result) {
            writeOptionalAttribute(w, u"id", d->participantId);
        }
        for (const auto &node : mixNodeNames(d->subscriptions)) {
            w.writeSingleAttributeElement(u"subscribe", u"node", node);
        }
        writeOptionalTextElement(w, u"nick", d->nick);
        w.write(d->invitation);
        w.writeEndElement();
    };

    if (d->actionType == Action::ClientJoin || d->actionType == Action::ClientLeave) {
        if (!w.writeStartElement(enumToString(d->actionType), PamNs)) {
            return;
        }
        // Only the request names the channel's JID on the wrapper; other types are written without
        // it.
        if (type() == KorviIq::Set) {
            w.writeAttribute(u"channel", d->channelJid);
        }
        writeAction(d->actionType == Action::ClientJoin ? u"join" : u"leave");
        w.writeEndElement();
    } else {
        writeAction(enumToString(d->actionType));
    }
}
