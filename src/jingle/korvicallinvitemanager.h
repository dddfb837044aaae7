// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvicallinviteelement.h"
#include "korviclientextension.h"
#include "korvierror.h"
#include "korvimessagehandler.h"
#include "korvitask.h"

#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

class KorviCallInviteManager;
class KorviCallInviteManagerPrivate;
class KorviCallInvitePrivate;
class KorviMessage;

// One call invitation ("urn:xmpp:call-invites:0") sent or received: its id, the call partner and
// what the partner said of the call. Created by the manager and handed out as a shared pointer;
// it sends through the manager, which it does not own.
class KORVICORE_EXPORT KorviCallInvite : public QObject
{
    Q_OBJECT

public:
    struct Rejected
    { };
    struct Retracted
    { };
    struct Left
    { };
    // How the invitation ended: the partner rejected, retracted or left, or (the error) a
    // received invitation expired unanswered.
    using Result = std::variant<Rejected, Retracted, Left, KorviError>;

    explicit KorviCallInvite(KorviCallInviteManager *manager);
    ~KorviCallInvite() override;

    // The invitation id every element of this invitation carries.
    QString id() const;
    void setId(const QString &id);

    // The JID this side sends to: the bare JID of the sender of a received invitation, the JID
    // given to KorviCallInviteManager::invite() for an own one. Elements are matched against its
    // bare JID.
    QString callPartnerJid() const;
    void setCallPartnerJid(const QString &callPartnerJid);

    // Whether the invitee accepted this side's invitation.
    bool isAccepted() const;
    void setIsAccepted(bool isAccepted);

    // What the partner's last invitation or acceptance said of the call: audio, video, the
    // Jingle session (its target JID always belongs to the partner's account) and the external
    // URIs. For own invitations the values given to invite().
    bool audio() const;
    bool video() const;
    std::optional<KorviCallInviteElement::Jingle> jingle() const;
    std::optional<QList<KorviCallInviteElement::External>> external() const;

    // Answer the invitation, withdraw an own one, or tell the partner that this side left the
    // call. Each sends one element with this invitation's id; once it was sent, reject, retract
    // and leave end the invitation on this side (the manager forgets it, no signal).
    KorviTask<Korvi::SendResult> accept();
    KorviTask<Korvi::SendResult> reject();
    KorviTask<Korvi::SendResult> retract();
    KorviTask<Korvi::SendResult> leave();
    // Sends the invitation again with the given values.
    KorviTask<Korvi::SendResult>
    invite(bool audio, bool video,
           const std::optional<KorviCallInviteElement::Jingle> &jingle = {},
           const std::optional<QList<KorviCallInviteElement::External>> &external = {});

Q_SIGNALS:
    // The inviter sent the invitation again.
    void invited();
    // The invitee accepted this side's invitation `id` from the device with the resource
    // `callPartnerResource` (empty when the bare JID answered); isAccepted() is already true.
    void accepted(const QString &id, const QString &callPartnerResource);
    // The partner rejected, retracted or left. The manager has already forgotten the invitation
    // when the application hears of it.
    void closed(const KorviCallInvite::Result &result);

private:
    friend class KorviCallInviteManager;
    friend class KorviCallInviteManagerPrivate;

    KorviTask<Korvi::SendResult> send(KorviCallInviteElement element, bool ends);

    std::unique_ptr<KorviCallInvitePrivate> d;
};

// Call invitations ("urn:xmpp:call-invites:0"): sends invitations to Jingle or external calls,
// keeps one KorviCallInvite per invitation sent or received, and turns the call-invite elements
// of incoming chat messages into signals of the manager and of the matching invitation. It only
// exchanges messages: the call itself runs elsewhere. Not a default manager.
//
// The call partner of a received element is always the bare JID of its sender, as the server
// stamped it; an invitation whose Jingle target belongs to another account is refused (a chat
// body that came with it still reaches the application).
// Invitations are accepted from anyone, as a telephone rings for any caller: the application
// decides, for example by looking the partner's bare JID up in the roster. At most 8 open
// invitations per partner and 256 in all are kept; further ones are dropped unanswered. A received
// invitation not accepted within the ringing timeout (60 s by default) expires: it leaves the list
// and its closed() reports a KorviError, and expired ones never hold a slot a new caller needs.
// Carbon copies never open an invitation, and copies of what another device of this account sent
// never match one.
//
// Each side sends only its own elements: the invitee accepts and rejects, the inviter invites
// again and retracts, either leaves; anything else for an invitation is dropped (and logged), so
// that an inviter cannot accept her own invitation. The partner's "left" is answered with a "left"
// only by a side in the call: the inviter, or an invitee that accepted. Every send ends at the
// client's request deadline (KorviConfiguration::iqRequestTimeout()) with a Korvi::TimeoutError
// when the server has not acknowledged it by then.
//
// The application may delete an invitation's last reference, the manager or the client from any
// signal of the manager or of an invitation.
class KORVICORE_EXPORT KorviCallInviteManager : public KorviClientExtension,
                                               public KorviMessageHandler
{
    Q_OBJECT

public:
    using InviteResult = std::variant<std::shared_ptr<KorviCallInvite>, KorviError>;

    KorviCallInviteManager();
    ~KorviCallInviteManager() override;

    // "urn:xmpp:call-invites:0".
    QList<QString> discoveryFeatures() const override;

    // How long a received invitation may stay unaccepted (see above); a new value applies to
    // invitations received from then on.
    std::chrono::milliseconds ringingTimeout() const;
    void setRingingTimeout(std::chrono::milliseconds timeout);

    // Invites `jid` to a call under a new random id. The invitation is listed at once, so that a
    // quick answer finds it; when it was sent the task yields it, and a send error yields the
    // error and takes it out of the list again. No invited() signal is emitted for own
    // invitations.
    KorviTask<InviteResult>
    invite(QString jid, bool audio, bool video,
           std::optional<KorviCallInviteElement::Jingle> jingle = {},
           std::optional<QList<KorviCallInviteElement::External>> external = {});

    // The open invitations, oldest first.
    const QList<std::shared_ptr<KorviCallInvite>> &callInvites() const;
    // Forgets every invitation with the id and the call partner JID of `callInvite`.
    void clear(const std::shared_ptr<KorviCallInvite> &callInvite);
    void clearAll();

    bool handleMessage(const KorviMessage &message) override;

Q_SIGNALS:
    // An invitation from `callInvite->callPartnerJid()` (anyone, see above) that matches no known
    // one.
    void invited(const std::shared_ptr<KorviCallInvite> &callInvite, const QString &id);

private:
    friend class KorviCallInvite;
    friend class KorviCallInviteManagerPrivate;

    KorviTask<Korvi::SendResult> sendMessage(const KorviCallInviteElement &element,
                                             const QString &jid);
    std::shared_ptr<KorviCallInvite> addCallInvite(const QString &jid);
    bool handleCallInviteElement(KorviCallInviteElement &&element, const QString &jid);
    bool handleExistingCallInvite(const std::shared_ptr<KorviCallInvite> &callInvite,
                                  const KorviCallInviteElement &element,
                                  const QString &callPartnerResource, bool answering);
    bool handleInviteCallInviteElement(const KorviCallInviteElement &element,
                                       const QString &callPartnerJid);

    std::unique_ptr<KorviCallInviteManagerPrivate> d;
};

Q_DECLARE_METATYPE(KorviCallInvite::Result)
Q_DECLARE_METATYPE(std::shared_ptr<KorviCallInvite>)
