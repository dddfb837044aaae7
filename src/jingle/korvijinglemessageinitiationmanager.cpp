// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvijinglemessageinitiationmanager.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvijingle_p.h"
#include "korvimessage.h"
#include "korviutils.h"
#include "korviutils_p.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

using Element = KorviJingleMessageInitiationElement;
using Jmi = KorviJingleMessageInitiation;
using JmiPointer = std::shared_ptr<KorviJingleMessageInitiation>;

namespace {

KorviError managerGoneError()
{
    return KorviError {u"The Jingle Message Initiation manager no longer exists."_s, {}};
}

KorviError notRegisteredError()
{
    return KorviError {u"The Jingle Message Initiation manager is not registered with a client."_s,
                       {}};
}

Element makeElement(Element::Type type, const QString &id)
{
    Element element;
    element.setType(type);
    element.setId(id);
    return element;
}

KorviJingleReason makeReason(KorviJingleReason::Type type, const QString &text)
{
    return KorviJingleReason(type, text, std::nullopt);
}

KorviError expiredError()
{
    return KorviError {u"The proposal was not answered in time."_s, {}};
}

// Awaits a send whose result nobody needs.
KorviTask<void> dropResult(KorviTask<Korvi::SendResult> task, const QObject *context)
{
    task.withContext(context);
    co_await task;
}

} // namespace

class KorviJingleMessageInitiationPrivate
{
public:
    QPointer<KorviJingleMessageInitiationManager> manager;
    QString id;
    QString remoteJid;
    bool isProceeded = false;
    bool isFinished = false;
    // This side sent the proposal: only such a session takes part in a tie-break, and only its
    // callee rings, proceeds and rejects; only the proposer of a received one retracts it.
    bool proposedHere = false;
    // This side proceeded with the session.
    bool answered = false;
    // When a received proposal that is still unanswered expires.
    QDeadlineTimer expires {QDeadlineTimer::Forever};
};

class KorviJingleMessageInitiationManagerPrivate
{
public:
    explicit KorviJingleMessageInitiationManagerPrivate(KorviJingleMessageInitiationManager *q)
        : q(q)
    { }

    // A carbon copy (`isCopy`: a message to another device of this account) may end a call of
    // this device, but opens none and is never answered.
    bool dispatch(Element &&element, const QString &senderJid, bool isCopy);
    // Whether the other side of `jmi` may send an element of `type` for it: the callee answers
    // (ringing, proceed, reject), the proposer withdraws (retract), either ends (finish).
    static bool mayReceive(const JmiPointer &jmi, Element::Type type);
    qsizetype sessionsOf(const QString &bareJid) const;
    // Whether `jmi` is a listed received proposal that this side has not answered.
    bool isUnanswered(const JmiPointer &jmi) const;
    // Ends a received proposal nobody answered; closed() reports the error.
    void expire(const JmiPointer &jmi);
    // Ends every unanswered proposal past its time; false when a slot deleted the manager.
    bool expireOverdue();

    KorviTask<void> migrate(JmiPointer jmi, QString newId, QString callPartnerJid);
    KorviTask<void> tieBreakRetract(JmiPointer jmi, QString newId, QString callPartnerJid);
    KorviTask<void> proceedTakenOver(JmiPointer jmi, QString newId, QString callPartnerJid);

    KorviJingleMessageInitiationManager *q;
    // The open sessions in creation order, at most MaximumCallsPerJid per remote bare JID and
    // MaximumCalls in all for incoming proposals; own proposals are the application's.
    QList<JmiPointer> jmis;
    // The ids of the last closed sessions and of the proposals a tie-break settled.
    RecentlyClosedCalls closed;
    std::chrono::milliseconds ringingTimeout = std::chrono::seconds(60);
};

bool KorviJingleMessageInitiationManagerPrivate::isUnanswered(const JmiPointer &jmi) const
{
    return !jmi->d->proposedHere && !jmi->d->answered && !jmi->isProceeded() && !jmi->isFinished()
        && jmis.contains(jmi);
}

void KorviJingleMessageInitiationManagerPrivate::expire(const JmiPointer &jmi)
{
    Q_EMIT q->logMessage(KorviLogger::DebugMessage,
                         u"The proposal '%1' of %2 was not answered in time"_s.arg(
                             jmi->id(), jmi->remoteJid()));
    // The manager's own subscription, made first, forgets the session before the application
    // hears of it.
    Q_EMIT jmi->closed(expiredError());
}

bool KorviJingleMessageInitiationManagerPrivate::expireOverdue()
{
    return Korvi::Private::expireOverdue(
        jmis, q, [this](const JmiPointer &jmi) { return jmi->d->expires.hasExpired() && isUnanswered(jmi); },
        [this](const JmiPointer &jmi) { expire(jmi); });
}

qsizetype KorviJingleMessageInitiationManagerPrivate::sessionsOf(const QString &bareJid) const
{
    return std::count_if(jmis.cbegin(), jmis.cend(), [&](const JmiPointer &jmi) {
        return isSameBareJid(jmi->remoteJid(), bareJid);
    });
}

bool KorviJingleMessageInitiationManagerPrivate::dispatch(Element &&element,
                                                          const QString &senderJid, bool isCopy)
{
    if (element.id().isEmpty()) {
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"Received JMI element with empty ID from %1. (ignoring)"_s.arg(
                                 senderJid));
        return false;
    }

    const auto senderBareJid = KorviUtils::jidToBareJid(senderJid);
    // Late elements of a closed session (the answer to this side's finish, a repeated finish,
    // the other half of a settled tie-break) are dropped quietly.
    if (closed.contains(element.id(), senderBareJid)) {
        return true;
    }
    const auto it = std::find_if(jmis.cbegin(), jmis.cend(), [&](const JmiPointer &jmi) {
        return jmi->id() == element.id() && isSameBareJid(jmi->remoteJid(), senderBareJid);
    });
    if (it != jmis.cend()) {
        // A copy: handling the element may take the session out of the list.
        const JmiPointer jmi = *it;
        if (!mayReceive(jmi, element.type())) {
            Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                                 u"Dropped a Jingle Message Initiation element of %1 for the "
                                 "session '%2': only the other party of the call sends it."_s.arg(
                                     senderJid, jmi->id()));
            return true;
        }
        return q->handleExistingJmi(jmi, element, KorviUtils::jidToResource(senderJid), !isCopy);
    }
    if (element.type() == Element::Propose && !isCopy) {
        return q->handleProposeJmiElement(element, senderJid);
    }
    return false;
}

bool KorviJingleMessageInitiationManagerPrivate::mayReceive(const JmiPointer &jmi, Element::Type type)
{
    switch (type) {
    case Element::Ringing:
    case Element::Proceed:
    case Element::Reject:
        return jmi->d->proposedHere;
    case Element::Retract:
        return !jmi->d->proposedHere;
    case Element::Finish:
        return true;
    case Element::Propose:
    case Element::None:
        // Never taken for a session: handleExistingJmi() leaves them to the next handler.
        return true;
    }
    return false;
}

KorviTask<void> KorviJingleMessageInitiationManagerPrivate::migrate(JmiPointer jmi, QString newId,
                                                                    QString callPartnerJid)
{
    auto finished = jmi->finish(makeReason(KorviJingleReason::Expired, u"Session migrated"_s),
                                newId);
    finished.withContext(q);
    const auto result = co_await finished;
    if (std::holds_alternative<KorviError>(result)) {
        co_return;
    }
    // The session goes on under the new id: it is listed again, so that elements of the new id
    // match it, and may be finished again.
    jmi->d->isFinished = false;
    co_await proceedTakenOver(std::move(jmi), std::move(newId), std::move(callPartnerJid));
}

KorviTask<void> KorviJingleMessageInitiationManagerPrivate::tieBreakRetract(JmiPointer jmi,
                                                                            QString newId,
                                                                            QString callPartnerJid)
{
    auto retracted
        = jmi->retract(makeReason(KorviJingleReason::Expired, u"Tie-Break"_s), true);
    retracted.withContext(q);
    const auto result = co_await retracted;
    if (std::holds_alternative<KorviError>(result)) {
        co_return;
    }
    co_await proceedTakenOver(std::move(jmi), std::move(newId), std::move(callPartnerJid));
}

// The session takes over the other side's proposal `newId`: it answers the proposing device
// with a proceed and then counts as accepted.
KorviTask<void> KorviJingleMessageInitiationManagerPrivate::proceedTakenOver(JmiPointer jmi,
                                                                             QString newId,
                                                                             QString callPartnerJid)
{
    jmi->setId(newId);
    jmi->setRemoteJid(callPartnerJid);
    jmi->d->proposedHere = false;
    if (!jmis.contains(jmi)) {
        jmis.append(jmi);
    }
    auto proceeded = jmi->proceed();
    proceeded.withContext(q);
    const auto result = co_await proceeded;
    if (const auto *error = std::get_if<KorviError>(&result)) {
        Q_EMIT jmi->closed(*error);
        co_return;
    }
    jmi->setIsProceeded(true);
    Q_EMIT jmi->proceeded(newId, KorviUtils::jidToResource(callPartnerJid));
}

// KorviJingleMessageInitiation

KorviJingleMessageInitiation::KorviJingleMessageInitiation(
    KorviJingleMessageInitiationManager *manager, const QString &id, const QString &remoteJid)
    : d(std::make_unique<KorviJingleMessageInitiationPrivate>())
{
    d->manager = manager;
    d->id = id;
    d->remoteJid = remoteJid;
}

KorviJingleMessageInitiation::~KorviJingleMessageInitiation() = default;

QString KorviJingleMessageInitiation::id() const
{
    return d->id;
}

void KorviJingleMessageInitiation::setId(const QString &id)
{
    d->id = id;
}

QString KorviJingleMessageInitiation::remoteJid() const
{
    return d->remoteJid;
}

void KorviJingleMessageInitiation::setRemoteJid(const QString &remoteJid)
{
    d->remoteJid = remoteJid;
}

bool KorviJingleMessageInitiation::isProceeded() const
{
    return d->isProceeded;
}

void KorviJingleMessageInitiation::setIsProceeded(bool isProceeded)
{
    d->isProceeded = isProceeded;
}

bool KorviJingleMessageInitiation::isFinished() const
{
    return d->isFinished;
}

KorviTask<Korvi::SendResult> KorviJingleMessageInitiation::ring()
{
    return send(makeElement(Element::Ringing, d->id));
}

KorviTask<Korvi::SendResult> KorviJingleMessageInitiation::proceed()
{
    d->answered = true;
    return send(makeElement(Element::Proceed, d->id));
}

KorviTask<Korvi::SendResult> KorviJingleMessageInitiation::reject(
    std::optional<KorviJingleReason> reason, bool containsTieBreak)
{
    return sendDecline(Element::Reject,
                       reason ? *reason : makeReason(KorviJingleReason::Busy, u"Busy"_s),
                       containsTieBreak);
}

KorviTask<Korvi::SendResult> KorviJingleMessageInitiation::retract(
    std::optional<KorviJingleReason> reason, bool containsTieBreak)
{
    return sendDecline(Element::Retract,
                       reason ? *reason : makeReason(KorviJingleReason::Cancel, u"Retracted"_s),
                       containsTieBreak);
}

KorviTask<Korvi::SendResult>
KorviJingleMessageInitiation::sendDecline(KorviJingleMessageInitiationElement::Type type,
                                          const KorviJingleReason &reason, bool containsTieBreak)
{
    auto element = makeElement(type, d->id);
    element.setReason(reason);
    element.setContainsTieBreak(containsTieBreak);
    // A tie-break goes on with another proposal: nothing closes.
    std::optional<Result> closedResult;
    if (!containsTieBreak) {
        closedResult = type == Element::Reject ? Result(Rejected()) : Result(Retracted());
    }
    return sendClosing(std::move(element), std::move(closedResult));
}

KorviTask<Korvi::SendResult> KorviJingleMessageInitiation::finish(
    std::optional<KorviJingleReason> reason, const QString &migratedTo)
{
    d->isFinished = true;
    const auto sentReason = reason ? *reason : makeReason(KorviJingleReason::Success, u"Success"_s);
    auto element = makeElement(Element::Finish, d->id);
    element.setReason(sentReason);
    element.setMigratedTo(migratedTo);
    return sendClosing(std::move(element), Finished {sentReason, migratedTo});
}

KorviTask<Korvi::SendResult>
KorviJingleMessageInitiation::send(KorviJingleMessageInitiationElement &&element)
{
    auto *manager = d->manager.data();
    if (!manager) {
        return makeReadyTask(Korvi::SendResult(managerGoneError()));
    }
    return manager->sendMessage(element, d->remoteJid);
}

KorviTask<Korvi::SendResult>
KorviJingleMessageInitiation::sendClosing(KorviJingleMessageInitiationElement element,
                                          std::optional<Result> closedResult)
{
    // The session must outlive the signal below, which can drop the manager's reference.
    const auto self = weak_from_this().lock();
    const QPointer<KorviJingleMessageInitiation> alive(this);
    auto result = co_await send(std::move(element));
    if (alive && closedResult) {
        if (const auto *error = std::get_if<KorviError>(&result)) {
            Q_EMIT closed(*error);
        } else {
            Q_EMIT closed(*closedResult);
        }
    }
    co_return result;
}

// KorviJingleMessageInitiationManager

KorviJingleMessageInitiationManager::KorviJingleMessageInitiationManager()
    : d(std::make_unique<KorviJingleMessageInitiationManagerPrivate>(this))
{
    qRegisterMetaType<KorviJingleMessageInitiation::Result>();
    qRegisterMetaType<std::shared_ptr<KorviJingleMessageInitiation>>();
}

KorviJingleMessageInitiationManager::~KorviJingleMessageInitiationManager() = default;

std::chrono::milliseconds KorviJingleMessageInitiationManager::ringingTimeout() const
{
    return d->ringingTimeout;
}

void KorviJingleMessageInitiationManager::setRingingTimeout(std::chrono::milliseconds timeout)
{
    d->ringingTimeout = timeout;
}

QList<QString> KorviJingleMessageInitiationManager::discoveryFeatures() const
{
    return {ns_jingle_message_initiation.toString()};
}

KorviTask<KorviJingleMessageInitiationManager::ProposeResult>
KorviJingleMessageInitiationManager::propose(const QString &jid,
                                             const KorviJingleRtpDescription &description)
{
    return propose(KorviUtils::generateStanzaUuid(), jid, {description});
}

KorviTask<KorviJingleMessageInitiationManager::ProposeResult>
KorviJingleMessageInitiationManager::propose(const QString &jid,
                                             const QList<KorviJingleRtpDescription> &descriptions)
{
    return propose(KorviUtils::generateStanzaUuid(), jid, descriptions);
}

KorviTask<KorviJingleMessageInitiationManager::ProposeResult>
KorviJingleMessageInitiationManager::propose(QString id, QString jid,
                                             QList<KorviJingleRtpDescription> descriptions)
{
    auto element = makeElement(Element::Propose, id);
    element.setDescriptions(descriptions);
    // Listed while the proposal is on its way (an acknowledgement takes a round trip): a
    // crossing proposal arriving meanwhile must meet it for the tie-break.
    auto jmi = addJmi(id, jid);
    jmi->d->proposedHere = true;
    const QPointer<KorviJingleMessageInitiationManager> alive(this);
    auto result = co_await sendMessage(element, jid);
    if (!alive) {
        co_return managerGoneError();
    }
    if (auto *error = std::get_if<KorviError>(&result)) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"Error sending Jingle Message Initiation proposal: "_s
                              + error->description);
        d->jmis.removeOne(jmi);
        co_return std::move(*error);
    }
    co_return jmi;
}

const QList<std::shared_ptr<KorviJingleMessageInitiation>> &
KorviJingleMessageInitiationManager::jmis() const
{
    return d->jmis;
}

void KorviJingleMessageInitiationManager::clear(
    const std::shared_ptr<KorviJingleMessageInitiation> &jmi)
{
    if (!jmi) {
        return;
    }
    // Copied first: `jmi` may be an entry of the list.
    const auto id = jmi->id();
    const auto remoteJid = jmi->remoteJid();
    d->jmis.removeIf([&](const JmiPointer &entry) {
        return entry->id() == id && entry->remoteJid() == remoteJid;
    });
}

void KorviJingleMessageInitiationManager::clearAll()
{
    d->jmis.clear();
}

bool KorviJingleMessageInitiationManager::handleMessage(const KorviMessage &message)
{
    if (message.type() != KorviMessage::Chat && message.type() != KorviMessage::Normal) {
        return false;
    }
    auto element = message.jingleMessageInitiationElement();
    if (!element || !client()) {
        return false;
    }
    bool isCopy = false;
    if (message.isCarbonForwarded()) {
        // What another device of this account sent belongs to that device's sessions.
        if (isSameBareJid(message.from(), client()->configuration().jidBare())) {
            return false;
        }
        isCopy = true;
    }
    const bool handled = d->dispatch(std::move(*element), message.from(), isCopy);
    // A body that came with the element still reaches the application.
    return handled && message.body().isEmpty();
}

KorviTask<Korvi::SendResult>
KorviJingleMessageInitiationManager::sendMessage(const KorviJingleMessageInitiationElement &element,
                                                 const QString &jid)
{
    if (!client()) {
        return makeReadyTask(Korvi::SendResult(notRegisteredError()));
    }
    KorviMessage message;
    message.setTo(jid);
    message.addHint(KorviMessage::Store);
    message.setJingleMessageInitiationElement(element);
    return sendWithin(client()->send(std::move(message)),
                      client()->configuration().iqRequestTimeout());
}

std::shared_ptr<KorviJingleMessageInitiation>
KorviJingleMessageInitiationManager::addJmi(const QString &id, const QString &remoteJid)
{
    auto jmi = std::make_shared<KorviJingleMessageInitiation>(this, id, remoteJid);
    // A weak reference: the subscription must not keep a forgotten session alive.
    const std::weak_ptr<KorviJingleMessageInitiation> weak = jmi;
    connect(jmi.get(), &KorviJingleMessageInitiation::closed, this,
            [this, weak](const KorviJingleMessageInitiation::Result &result) {
                const auto jmi = weak.lock();
                if (!jmi) {
                    return;
                }
                const auto isTieBreak = std::visit(
                    [](const auto &value) {
                        using T = std::decay_t<decltype(value)>;
                        if constexpr (std::is_same_v<T, Jmi::Rejected>
                                      || std::is_same_v<T, Jmi::Retracted>) {
                            return value.containsTieBreak;
                        } else {
                            return false;
                        }
                    },
                    result);
                if (isTieBreak) {
                    return;
                }
                Q_EMIT logMessage(
                    KorviLogger::DebugMessage,
                    u"JMI with ID '%1' for remote JID '%2' is closed and thus being removed"_s.arg(
                        jmi->id(), jmi->remoteJid()));
                d->closed.add(jmi->id(), KorviUtils::jidToBareJid(jmi->remoteJid()));
                clear(jmi);
            });
    // An id used again is no longer a closed one.
    d->closed.remove(id, KorviUtils::jidToBareJid(remoteJid));
    d->jmis.append(jmi);
    return jmi;
}

bool KorviJingleMessageInitiationManager::handleJmiElement(
    KorviJingleMessageInitiationElement &&element, const QString &senderJid)
{
    return d->dispatch(std::move(element), senderJid, false);
}

bool KorviJingleMessageInitiationManager::handleExistingJmi(
    const std::shared_ptr<KorviJingleMessageInitiation> &existingJmi,
    const KorviJingleMessageInitiationElement &element, const QString &callPartnerResource,
    bool answering)
{
    // Held here: a closing session leaves the list while it is being handled. Each case emits
    // last: any slot may delete the manager or the client.
    const auto jmi = existingJmi;
    switch (element.type()) {
    case Element::Ringing:
        Q_EMIT jmi->ringing();
        return true;
    case Element::Proceed:
        jmi->setIsProceeded(true);
        Q_EMIT jmi->proceeded(element.id(), callPartnerResource);
        return true;
    case Element::Reject:
        Q_EMIT jmi->closed(Jmi::Rejected {element.reason(), element.containsTieBreak()});
        return true;
    case Element::Retract:
        Q_EMIT jmi->closed(Jmi::Retracted {element.reason(), element.containsTieBreak()});
        return true;
    case Element::Finish: {
        if (jmi->isFinished()) {
            return true;
        }
        // Answered only in a call that was accepted: before, an answer would tell anyone who
        // proposes which device of this account is online.
        if (answering && (jmi->isProceeded() || jmi->d->answered)) {
            auto reply = makeElement(Element::Finish, jmi->id());
            reply.setReason(makeReason(KorviJingleReason::Success, {}));
            dropResult(sendMessage(reply, jmi->remoteJid()), this);
        }
        Q_EMIT jmi->closed(Jmi::Finished {element.reason(), element.migratedTo()});
        return true;
    }
    case Element::Propose:
    case Element::None:
        break;
    }
    return false;
}

bool KorviJingleMessageInitiationManager::handleProposeJmiElement(
    const KorviJingleMessageInitiationElement &element, const QString &callPartnerJid)
{
    const auto bareJid = KorviUtils::jidToBareJid(callPartnerJid);
    // Crossing proposals meet an own proposal to the same account (whichever of its JIDs was
    // used); a proposal of an accepted session's partner replaces it. Another proposal of a
    // caller whose earlier one is still ringing opens a session of its own.
    const auto it = std::find_if(d->jmis.cbegin(), d->jmis.cend(), [&](const JmiPointer &jmi) {
        return isSameBareJid(jmi->remoteJid(), bareJid)
            && (jmi->isProceeded() || jmi->d->proposedHere);
    });
    if (it != d->jmis.cend()) {
        const JmiPointer existing = *it;
        return handleTieBreak(existing, element, callPartnerJid);
    }

    // Proposals past their time leave first: they never keep a new caller out.
    if (!d->expireOverdue()) {
        return true;
    }
    if (d->sessionsOf(bareJid) >= MaximumCallsPerJid || d->jmis.size() >= MaximumCalls) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"Dropped a Jingle Message Initiation proposal from %1: too many "
                          "open sessions."_s.arg(callPartnerJid));
        return true;
    }

    const auto jmi = addJmi(element.id(), callPartnerJid);
    jmi->d->expires = QDeadlineTimer(d->ringingTimeout);
    const std::weak_ptr<KorviJingleMessageInitiation> weak = jmi;
    const QPointer<KorviJingleMessageInitiationManager> manager(this);
    QTimer::singleShot(d->ringingTimeout, jmi.get(), [manager, weak] {
        const auto jmi = weak.lock();
        if (manager && jmi && manager->d->isUnanswered(jmi)) {
            manager->d->expire(jmi);
        }
    });
    const LifeGuard alive(this);
    Q_EMIT proposed(jmi, element.id(), element.description());
    if (!alive) {
        return true;
    }
    Q_EMIT proposeReceived(jmi, element.id(), element.descriptions());
    return true;
}

bool KorviJingleMessageInitiationManager::handleTieBreak(
    const std::shared_ptr<KorviJingleMessageInitiation> &existingJmi,
    const KorviJingleMessageInitiationElement &element, const QString &callPartnerJid)
{
    if (existingJmi->isProceeded()) {
        return handleExistingSession(existingJmi, element.id(), callPartnerJid);
    }
    return handleNonExistingSession(existingJmi, element.id(), callPartnerJid);
}

bool KorviJingleMessageInitiationManager::handleExistingSession(
    const std::shared_ptr<KorviJingleMessageInitiation> &existingJmi, const QString &newId,
    const QString &callPartnerJid)
{
    d->migrate(existingJmi, newId, callPartnerJid);
    return true;
}

bool KorviJingleMessageInitiationManager::handleNonExistingSession(
    const std::shared_ptr<KorviJingleMessageInitiation> &existingJmi, const QString &newId,
    const QString &callPartnerJid)
{
    const auto bareJid = KorviUtils::jidToBareJid(callPartnerJid);
    // Both sides compare the same two ids: the session of the lower one goes on.
    if (QUuid(existingJmi->id()) < QUuid(newId)) {
        auto reject = makeElement(Element::Reject, newId);
        reject.setReason(makeReason(KorviJingleReason::Expired, u"Tie-Break"_s));
        reject.setContainsTieBreak(true);
        d->closed.add(newId, bareJid);
        dropResult(sendMessage(reject, callPartnerJid), this);
        return true;
    }
    d->closed.add(existingJmi->id(), bareJid);
    d->tieBreakRetract(existingJmi, newId, callPartnerJid);
    return true;
}
