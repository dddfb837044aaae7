// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvicallinvitemanager.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvijingle_p.h"
#include "korvimessage.h"
#include "korviutils.h"
#include "korviutils_p.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

using Element = KorviCallInviteElement;
using CallInvitePointer = std::shared_ptr<KorviCallInvite>;

namespace {

KorviError managerGoneError()
{
    return KorviError {u"The call invitation manager no longer exists."_s, {}};
}

KorviError notRegisteredError()
{
    return KorviError {u"The call invitation manager is not registered with a client."_s, {}};
}

Element makeElement(Element::Type type, const QString &id)
{
    Element element;
    element.setType(type);
    element.setId(id);
    return element;
}

KorviTask<void> dropResult(KorviTask<Korvi::SendResult> task, const QObject *context)
{
    task.withContext(context);
    co_await task;
}

} // namespace

class KorviCallInvitePrivate
{
public:
    // What an invitation or acceptance said of the call.
    void takeDetails(const Element &element)
    {
        if (element.type() == Element::Invite) {
            audio = element.audio();
            video = element.video();
        }
        if (element.jingle()) {
            jingle = element.jingle();
        }
        if (element.external()) {
            external = element.external();
        }
    }

    QPointer<KorviCallInviteManager> manager;
    QString id;
    QString callPartnerJid;
    bool isAccepted = false;
    bool audio = true;
    bool video = false;
    std::optional<KorviCallInviteElement::Jingle> jingle;
    std::optional<QList<KorviCallInviteElement::External>> external;
    // This side sent the invitation: only its invitee accepts and rejects it; only the inviter of a
    // received one invites again or retracts it.
    bool invitedHere = false;
    // A received invitation that this side accepted.
    bool answered = false;
    // Received and not yet answered: when it expires.
    std::optional<QDeadlineTimer> expires;
};

class KorviCallInviteManagerPrivate
{
public:
    explicit KorviCallInviteManagerPrivate(KorviCallInviteManager *q)
        : q(q)
    { }

    // A carbon copy (`isCopy`: a message to another device of this account) may end a call of
    // this device, but opens none and is never answered.
    bool dispatch(Element &&element, const QString &senderJid, bool isCopy);
    // Whether the partner of `invite` may send an element of `type` for it: the invitee accepts
    // and rejects, the inviter invites again and retracts, either leaves.
    static bool mayReceive(const CallInvitePointer &invite, Element::Type type);
    // The invitation ends on this side: it leaves the list and its late elements are dropped.
    void forget(const QString &id, const QString &callPartnerJid);
    qsizetype invitesOf(const QString &bareJid) const;
    // Whether `invite` is a listed received invitation that this side has not accepted.
    bool isUnanswered(const CallInvitePointer &invite) const;
    // Ends a received invitation nobody answered; closed() reports the error.
    void expire(const CallInvitePointer &invite);
    // Ends every unanswered invitation past its time; false when a slot deleted the manager.
    bool expireOverdue();

    KorviCallInviteManager *q;
    // The open invitations in creation order, at most MaximumCallsPerJid per partner and
    // MaximumCalls in all for incoming ones; own invitations are the application's.
    QList<CallInvitePointer> callInvites;
    RecentlyClosedCalls closed;
    std::chrono::milliseconds ringingTimeout = std::chrono::seconds(60);
};

bool KorviCallInviteManagerPrivate::isUnanswered(const CallInvitePointer &invite) const
{
    return invite->d->expires && !invite->d->answered && callInvites.contains(invite);
}

void KorviCallInviteManagerPrivate::expire(const CallInvitePointer &invite)
{
    Q_EMIT q->logMessage(KorviLogger::DebugMessage,
                         u"The call invitation '%1' of %2 was not answered in time"_s.arg(
                             invite->id(), invite->callPartnerJid()));
    forget(invite->id(), invite->callPartnerJid());
    Q_EMIT invite->closed(KorviError {u"The call invitation was not answered in time."_s, {}});
}

bool KorviCallInviteManagerPrivate::expireOverdue()
{
    return Korvi::Private::expireOverdue(
        callInvites, q,
        [this](const CallInvitePointer &invite) {
            return invite->d->expires && invite->d->expires->hasExpired() && isUnanswered(invite);
        },
        [this](const CallInvitePointer &invite) { expire(invite); });
}

void KorviCallInviteManagerPrivate::forget(const QString &id, const QString &callPartnerJid)
{
    const auto bareJid = KorviUtils::jidToBareJid(callPartnerJid);
    closed.add(id, bareJid);
    callInvites.removeIf([&](const CallInvitePointer &invite) {
        return invite->id() == id && isSameBareJid(invite->callPartnerJid(), bareJid);
    });
}

qsizetype KorviCallInviteManagerPrivate::invitesOf(const QString &bareJid) const
{
    return std::count_if(callInvites.cbegin(), callInvites.cend(),
                         [&](const CallInvitePointer &invite) {
                             return isSameBareJid(invite->callPartnerJid(), bareJid);
                         });
}

bool KorviCallInviteManagerPrivate::dispatch(Element &&element, const QString &senderJid,
                                             bool isCopy)
{
    const auto bareJid = KorviUtils::jidToBareJid(senderJid);
    if (closed.contains(element.id(), bareJid)) {
        return true;
    }
    const auto it = std::find_if(
        callInvites.cbegin(), callInvites.cend(), [&](const CallInvitePointer &invite) {
            return invite->id() == element.id() && isSameBareJid(invite->callPartnerJid(), bareJid);
        });
    if (it != callInvites.cend()) {
        // A copy: handling the element may take the invitation out of the list.
        const CallInvitePointer invite = *it;
        if (!mayReceive(invite, element.type())) {
            Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                                 u"Dropped a call invitation element of %1 for the invitation "
                                 "'%2': only the other party of the call sends it."_s.arg(
                                     senderJid, invite->id()));
            return true;
        }
        return q->handleExistingCallInvite(invite, element, KorviUtils::jidToResource(senderJid),
                                           !isCopy);
    }
    if (element.type() == Element::Invite && !isCopy) {
        return q->handleInviteCallInviteElement(element, bareJid);
    }
    return false;
}

bool KorviCallInviteManagerPrivate::mayReceive(const CallInvitePointer &invite, Element::Type type)
{
    switch (type) {
    case Element::Accept:
    case Element::Reject:
        return invite->d->invitedHere;
    case Element::Invite:
    case Element::Retract:
        return !invite->d->invitedHere;
    case Element::Left:
        return true;
    case Element::None:
        // Never taken for an invitation: handleExistingCallInvite() leaves it to the next handler.
        return true;
    }
    return false;
}

// KorviCallInvite

KorviCallInvite::KorviCallInvite(KorviCallInviteManager *manager)
    : d(std::make_unique<KorviCallInvitePrivate>())
{
    d->manager = manager;
}

KorviCallInvite::~KorviCallInvite() = default;

QString KorviCallInvite::id() const
{
    return d->id;
}

void KorviCallInvite::setId(const QString &id)
{
    d->id = id;
}

QString KorviCallInvite::callPartnerJid() const
{
    return d->callPartnerJid;
}

void KorviCallInvite::setCallPartnerJid(const QString &callPartnerJid)
{
    d->callPartnerJid = callPartnerJid;
}

bool KorviCallInvite::isAccepted() const
{
    return d->isAccepted;
}

void KorviCallInvite::setIsAccepted(bool isAccepted)
{
    d->isAccepted = isAccepted;
}

bool KorviCallInvite::audio() const
{
    return d->audio;
}

bool KorviCallInvite::video() const
{
    return d->video;
}

std::optional<KorviCallInviteElement::Jingle> KorviCallInvite::jingle() const
{
    return d->jingle;
}

std::optional<QList<KorviCallInviteElement::External>> KorviCallInvite::external() const
{
    return d->external;
}

KorviTask<Korvi::SendResult> KorviCallInvite::accept()
{
    d->answered = true;
    return send(makeElement(Element::Accept, d->id), false);
}

KorviTask<Korvi::SendResult> KorviCallInvite::reject()
{
    return send(makeElement(Element::Reject, d->id), true);
}

KorviTask<Korvi::SendResult> KorviCallInvite::retract()
{
    return send(makeElement(Element::Retract, d->id), true);
}

KorviTask<Korvi::SendResult> KorviCallInvite::leave()
{
    return send(makeElement(Element::Left, d->id), true);
}

KorviTask<Korvi::SendResult>
KorviCallInvite::invite(bool audio, bool video,
                       const std::optional<KorviCallInviteElement::Jingle> &jingle,
                       const std::optional<QList<KorviCallInviteElement::External>> &external)
{
    auto element = makeElement(Element::Invite, d->id);
    element.setAudio(audio);
    element.setVideo(video);
    element.setJingle(jingle);
    element.setExternal(external);
    d->takeDetails(element);
    return send(std::move(element), false);
}

KorviTask<Korvi::SendResult> KorviCallInvite::send(KorviCallInviteElement element, bool ends)
{
    const QPointer<KorviCallInviteManager> manager = d->manager;
    if (!manager) {
        co_return Korvi::SendResult(managerGoneError());
    }
    // Copied before the wait: the invitation may be gone when the result arrives.
    const auto id = d->id;
    const auto callPartnerJid = d->callPartnerJid;
    auto result = co_await manager->sendMessage(element, callPartnerJid);
    if (ends && manager && std::holds_alternative<Korvi::SendSuccess>(result)) {
        manager->d->forget(id, callPartnerJid);
    }
    co_return result;
}

// KorviCallInviteManager

KorviCallInviteManager::KorviCallInviteManager()
    : d(std::make_unique<KorviCallInviteManagerPrivate>(this))
{
    qRegisterMetaType<KorviCallInvite::Result>();
    qRegisterMetaType<std::shared_ptr<KorviCallInvite>>();
}

KorviCallInviteManager::~KorviCallInviteManager() = default;

std::chrono::milliseconds KorviCallInviteManager::ringingTimeout() const
{
    return d->ringingTimeout;
}

void KorviCallInviteManager::setRingingTimeout(std::chrono::milliseconds timeout)
{
    d->ringingTimeout = timeout;
}

QList<QString> KorviCallInviteManager::discoveryFeatures() const
{
    return {ns_call_invites.toString()};
}

KorviTask<KorviCallInviteManager::InviteResult>
KorviCallInviteManager::invite(QString jid, bool audio, bool video,
                               std::optional<KorviCallInviteElement::Jingle> jingle,
                               std::optional<QList<KorviCallInviteElement::External>> external)
{
    auto element = makeElement(Element::Invite, KorviUtils::generateStanzaUuid());
    element.setAudio(audio);
    element.setVideo(video);
    element.setJingle(jingle);
    element.setExternal(external);
    // Listed while the invitation is on its way, so that a quick answer finds it.
    auto callInvite = addCallInvite(jid);
    callInvite->setId(element.id());
    callInvite->d->takeDetails(element);
    callInvite->d->invitedHere = true;
    const QPointer<KorviCallInviteManager> alive(this);
    auto result = co_await sendMessage(element, jid);
    if (!alive) {
        co_return managerGoneError();
    }
    if (auto *error = std::get_if<KorviError>(&result)) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"Error sending Call Invite proposal: "_s + error->description);
        d->callInvites.removeOne(callInvite);
        co_return std::move(*error);
    }
    co_return callInvite;
}

const QList<std::shared_ptr<KorviCallInvite>> &KorviCallInviteManager::callInvites() const
{
    return d->callInvites;
}

void KorviCallInviteManager::clear(const std::shared_ptr<KorviCallInvite> &callInvite)
{
    if (!callInvite) {
        return;
    }
    const auto id = callInvite->id();
    const auto callPartnerJid = callInvite->callPartnerJid();
    d->callInvites.removeIf([&](const CallInvitePointer &entry) {
        return entry->id() == id && entry->callPartnerJid() == callPartnerJid;
    });
}

void KorviCallInviteManager::clearAll()
{
    d->callInvites.clear();
}

bool KorviCallInviteManager::handleMessage(const KorviMessage &message)
{
    if (message.type() != KorviMessage::Chat || !client()) {
        return false;
    }
    auto element = message.callInviteElement();
    if (!element) {
        return false;
    }
    // The partner is the sender the server stamped, never what the payload claims.
    const auto senderJid = message.from();
    const auto senderBareJid = KorviUtils::jidToBareJid(senderJid);
    if (senderBareJid.isEmpty()) {
        return false;
    }
    bool isCopy = false;
    if (message.isCarbonForwarded()) {
        // What another device of this account sent belongs to that device's invitations.
        if (isSameJid(senderBareJid, client()->configuration().jidBare())) {
            return false;
        }
        isCopy = true;
    }
    if (const auto jingle = element->jingle();
        jingle && jingle->jid && !isSameBareJid(*jingle->jid, senderBareJid)) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"Refused a call invitation from %1 whose Jingle session names %2."_s.arg(
                              senderJid, *jingle->jid));
        // The invitation is refused; a body that came with it still reaches the application.
        return message.body().isEmpty();
    }
    const bool handled = d->dispatch(std::move(*element), senderJid, isCopy);
    // A body that came with the element still reaches the application.
    return handled && message.body().isEmpty();
}

KorviTask<Korvi::SendResult> KorviCallInviteManager::sendMessage(const KorviCallInviteElement &element,
                                                                const QString &jid)
{
    if (!client()) {
        return makeReadyTask(Korvi::SendResult(notRegisteredError()));
    }
    KorviMessage message;
    message.setTo(jid);
    message.setCallInviteElement(element);
    return sendWithin(client()->send(std::move(message)),
                      client()->configuration().iqRequestTimeout());
}

std::shared_ptr<KorviCallInvite> KorviCallInviteManager::addCallInvite(const QString &jid)
{
    auto callInvite = std::make_shared<KorviCallInvite>(this);
    callInvite->setCallPartnerJid(jid);
    d->callInvites.append(callInvite);
    return callInvite;
}

bool KorviCallInviteManager::handleCallInviteElement(KorviCallInviteElement &&element,
                                                     const QString &jid)
{
    return d->dispatch(std::move(element), jid, false);
}

bool KorviCallInviteManager::handleExistingCallInvite(
    const std::shared_ptr<KorviCallInvite> &callInvite, const KorviCallInviteElement &element,
    const QString &callPartnerResource, bool answering)
{
    // Held here: a closing invitation leaves the list while it is being handled. Each case emits
    // last: any slot may delete the manager or the client.
    const auto invite = callInvite;
    switch (element.type()) {
    case Element::Invite:
        invite->d->takeDetails(element);
        Q_EMIT invite->invited();
        return true;
    case Element::Accept:
        invite->d->takeDetails(element);
        invite->setIsAccepted(true);
        Q_EMIT invite->accepted(element.id(), callPartnerResource);
        return true;
    case Element::Retract:
        d->forget(invite->id(), invite->callPartnerJid());
        Q_EMIT invite->closed(KorviCallInvite::Retracted());
        return true;
    case Element::Reject:
        d->forget(invite->id(), invite->callPartnerJid());
        Q_EMIT invite->closed(KorviCallInvite::Rejected());
        return true;
    case Element::Left:
        // Forgotten before the answer goes out: a "left" coming back finds nothing to answer.
        // Answered only by a side that is in the call: the inviter, or an invitee that accepted;
        // an answer to anyone else's invitation would tell which device of this account is online.
        d->forget(invite->id(), invite->callPartnerJid());
        if (answering && (invite->d->invitedHere || invite->d->answered)) {
            dropResult(
                sendMessage(makeElement(Element::Left, invite->id()), invite->callPartnerJid()),
                this);
        }
        Q_EMIT invite->closed(KorviCallInvite::Left());
        return true;
    case Element::None:
        break;
    }
    return false;
}

bool KorviCallInviteManager::handleInviteCallInviteElement(const KorviCallInviteElement &element,
                                                           const QString &callPartnerJid)
{
    // Invitations past their time leave first: they never keep a new caller out.
    if (!d->expireOverdue()) {
        return true;
    }
    if (d->invitesOf(callPartnerJid) >= MaximumCallsPerJid
        || d->callInvites.size() >= MaximumCalls) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"Dropped a call invitation from %1: too many open invitations."_s.arg(
                              callPartnerJid));
        return true;
    }
    auto callInvite = addCallInvite(callPartnerJid);
    callInvite->setId(element.id());
    callInvite->d->takeDetails(element);
    callInvite->d->expires = QDeadlineTimer(d->ringingTimeout);
    const std::weak_ptr<KorviCallInvite> weak = callInvite;
    const QPointer<KorviCallInviteManager> manager(this);
    QTimer::singleShot(d->ringingTimeout, callInvite.get(), [manager, weak] {
        const auto invite = weak.lock();
        if (manager && invite && manager->d->isUnanswered(invite)) {
            manager->d->expire(invite);
        }
    });
    Q_EMIT invited(callInvite, element.id());
    return true;
}
