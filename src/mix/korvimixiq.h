// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korviiq.h"
#include "korvimixconfigitem.h"
#include "korvimixinvitation.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <optional>

class KorviMixIqPrivate;

// One action on a MIX channel (XEP-0369, XEP-0405): joining and leaving through the own server
// ("client-join" and "client-leave" in "urn:xmpp:mix:pam:2", wrapping the channel's "join" and
// "leave"), or directly at the channel or service ("join", "leave", "update-subscription",
// "setnick", "create" and "destroy" in "urn:xmpp:mix:core:1"). Requests and answers alike: the
// participant id is written only into result IQs.
class KORVICORE_EXPORT KorviMixIq : public KorviIq
{
public:
    // The action, named by the payload element.
    enum Type {
        None,
        ClientJoin,
        ClientLeave,
        Join,
        Leave,
        UpdateSubscription,
        SetNick,
        Create,
        Destroy,
    };

    // A get IQ without action.
    KorviMixIq();
    KorviMixIq(const KorviMixIq &);
    KorviMixIq(KorviMixIq &&) noexcept;
    ~KorviMixIq() override;
    KorviMixIq &operator=(const KorviMixIq &);
    KorviMixIq &operator=(KorviMixIq &&) noexcept;

    // The participant id the channel assigned ("id").
    QString participantId() const;
    void setParticipantId(const QString &participantId);

    // The channel's identifier as create and destroy use it ("channel" of the core element).
    QString channelId() const;
    void setChannelId(const QString &channelId);
    // The same field as channelId().
    QString channelName() const;
    void setChannelName(const QString &channelName);

    // The channel's JID ("channel" of the own server's wrapper).
    QString channelJid() const;
    void setChannelJid(const QString &channelJid);

    // The participant's JID in the channel: "<participant id>#<channel JID>"; the channel JID
    // alone without participant id, a null string without channel JID.
    QString jid() const;
    // Splits "<participant id>#<channel JID>"; a text without "#" sets only the channel JID, a
    // text with more than one "#" changes nothing.
    void setJid(const QString &jid);

    // The nodes subscribed to, or to subscribe to.
    KorviMixConfigItem::Nodes subscriptions() const;
    void setSubscriptions(KorviMixConfigItem::Nodes subscriptions);
    // Their node names, in ascending flag order; setting replaces the subscriptions by the
    // flags of the names that are node names.
    QList<QString> nodes() const;
    void setNodes(const QList<QString> &nodes);

    // The nickname ("nick").
    QString nick() const;
    void setNick(const QString &nick);

    // The invitation presented when joining.
    std::optional<KorviMixInvitation> invitation() const;
    void setInvitation(const std::optional<KorviMixInvitation> &invitation);

    Type actionType() const;
    void setActionType(Type actionType);

    // True when the first child element of the IQ names one of the actions above: "client-join"
    // or "client-leave" in "urn:xmpp:mix:pam:2" (or, as ejabberd writes them, in the core
    // namespace), the others in "urn:xmpp:mix:core:1". An unknown action is not a KorviMixIq.
    static bool isMixIq(const QDomElement &element);

    // Reads the action from the first child element. The own server's wrapper is also read in
    // the core namespace, and a core element without "id" takes the participant id from its
    // "jid" ("<participant id>#<channel JID>"), as ejabberd answers joins.
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviMixIqPrivate> d;
};
