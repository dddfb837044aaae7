// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvierror.h"
#include "korvijinglemessageinitiationelement.h"
#include "korvijinglereason.h"
#include "korvijinglertpdescription.h"
#include "korvimessagehandler.h"
#include "korvitask.h"

#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

class KorviJingleMessageInitiationManager;
class KorviJingleMessageInitiationManagerPrivate;
class KorviJingleMessageInitiationPrivate;
class KorviMessage;

// One call negotiated through Jingle Message Initiation (XEP-0353): a proposal this side sent or
// received, with its session id and the JID the other side is reached at. Created by the manager
// and handed out as a shared pointer; it sends through the manager, which it does not own.
class KORVICORE_EXPORT KorviJingleMessageInitiation
    : public QObject,
      public std::enable_shared_from_this<KorviJingleMessageInitiation>
{
    Q_OBJECT

public:
    struct Rejected
    {
        std::optional<KorviJingleReason> reason;
        bool containsTieBreak = false;
    };
    struct Retracted
    {
        std::optional<KorviJingleReason> reason;
        bool containsTieBreak = false;
    };
    struct Finished
    {
        std::optional<KorviJingleReason> reason;
        // The id of the session that replaces this one; empty for none.
        QString migratedTo;
    };
    // How the session ended: the other side rejected, retracted or finished it, or a send of
    // this side failed, or a received proposal expired unanswered.
    using Result = std::variant<Rejected, Retracted, Finished, KorviError>;

    KorviJingleMessageInitiation(KorviJingleMessageInitiationManager *manager, const QString &id,
                                 const QString &remoteJid);
    ~KorviJingleMessageInitiation() override;

    // The session id every element of this session carries.
    QString id() const;
    void setId(const QString &id);

    // The JID this side sends its elements to; elements are matched by its bare JID.
    QString remoteJid() const;
    void setRemoteJid(const QString &remoteJid);

    // Whether the session was accepted: the callee's proceed for this side's proposal arrived, or
    // this side proceeded a crossing or migrated proposal itself.
    bool isProceeded() const;
    void setIsProceeded(bool isProceeded);

    // Whether this side called finish().
    bool isFinished() const;

    // Tell the other side that this device rings, or accept the proposal. No state changes; the
    // task has the send result.
    KorviTask<Korvi::SendResult> ring();
    KorviTask<Korvi::SendResult> proceed();
    // Decline the proposal (default reason "busy") or withdraw this side's own (default reason
    // "cancel"). Without tie-break closed() follows with the send result: Rejected or Retracted
    // without reason, or the send error.
    KorviTask<Korvi::SendResult> reject(std::optional<KorviJingleReason> reason = {},
                                        bool containsTieBreak = false);
    KorviTask<Korvi::SendResult> retract(std::optional<KorviJingleReason> reason = {},
                                         bool containsTieBreak = false);
    // End the session (default reason "success"), optionally naming the session that replaces
    // it. Marks it finished at once; closed() follows with Finished or the send error.
    KorviTask<Korvi::SendResult> finish(std::optional<KorviJingleReason> reason = {},
                                        const QString &migratedTo = {});

Q_SIGNALS:
    // The callee's device rings.
    void ringing();
    // The session `id` was accepted by the device with the resource `remoteResource` (empty
    // when the bare JID answered); isProceeded() is already true.
    void proceeded(const QString &id, const QString &remoteResource);
    // The session ended. The manager has already forgotten it when the application hears of it.
    void closed(const KorviJingleMessageInitiation::Result &result);

private:
    friend class KorviJingleMessageInitiationManager;
    friend class KorviJingleMessageInitiationManagerPrivate;

    KorviTask<Korvi::SendResult> send(KorviJingleMessageInitiationElement &&element);
    KorviTask<Korvi::SendResult> sendDecline(KorviJingleMessageInitiationElement::Type type,
                                             const KorviJingleReason &reason,
                                             bool containsTieBreak);
    KorviTask<Korvi::SendResult> sendClosing(KorviJingleMessageInitiationElement element,
                                             std::optional<Result> closedResult);

    std::unique_ptr<KorviJingleMessageInitiationPrivate> d;
};

// Jingle Message Initiation (XEP-0353, "urn:xmpp:jingle-message:0"): proposes calls, keeps one
// KorviJingleMessageInitiation per proposal sent or received, turns the elements of incoming
// chat and normal messages into signals of the manager and of the matching session, and settles
// crossing proposals (tie-break) and the migration of an accepted session to a new proposal. It
// only exchanges messages: the call itself runs elsewhere. Not a default manager.
//
// Proposals are accepted from anyone, as a telephone rings for any caller: the application
// decides whether to ring, for example by looking the caller's bare JID up in the roster. At most
// 8 open sessions per remote bare JID and 256 in all are kept; further proposals are dropped
// unanswered. A received proposal that this side has not proceeded with within the ringing
// timeout (60 s by default) expires: it leaves the list and its closed() reports a KorviError;
// expired proposals never hold a slot that a new caller needs. Carbon copies never open a
// session, and copies of what another device of this account sent never match one.
//
// Each side sends only its own elements: the callee rings, proceeds and rejects, the proposer
// retracts, either finishes; anything else for a session is dropped (and logged), so that a
// caller cannot accept her own proposal. A new proposal of the partner migrates only a session
// that was accepted (see isProceeded()). The other side's finish is answered with a finish only
// once the call was accepted. Every send ends at the client's request deadline
// (KorviConfiguration::iqRequestTimeout()) with a Korvi::TimeoutError when the server has not
// acknowledged it by then.
//
// The application may delete a session's last reference, the manager or the client from any
// signal of the manager or of a session.
class KORVICORE_EXPORT KorviJingleMessageInitiationManager : public KorviClientExtension,
                                                            public KorviMessageHandler
{
    Q_OBJECT

public:
    using ProposeResult = std::variant<std::shared_ptr<KorviJingleMessageInitiation>, KorviError>;

    KorviJingleMessageInitiationManager();
    ~KorviJingleMessageInitiationManager() override;

    // "urn:xmpp:jingle-message:0".
    QList<QString> discoveryFeatures() const override;

    // How long a received proposal may stay unanswered (see above); a new value applies to
    // proposals received from then on.
    std::chrono::milliseconds ringingTimeout() const;
    void setRingingTimeout(std::chrono::milliseconds timeout);

    // Proposes a call with one or several media to `jid` under a new random id. The session is
    // listed at once, so that a crossing proposal meets it; when the proposal was sent the task
    // yields it, and a send error yields the error and takes the session out of the list again.
    // No proposed() signal is emitted for own proposals.
    KorviTask<ProposeResult> propose(const QString &jid,
                                     const KorviJingleRtpDescription &description);
    KorviTask<ProposeResult> propose(const QString &jid,
                                     const QList<KorviJingleRtpDescription> &descriptions);
    // The same with a given session id.
    KorviTask<ProposeResult> propose(QString id, QString jid,
                                     QList<KorviJingleRtpDescription> descriptions);

    // The open sessions, oldest first.
    const QList<std::shared_ptr<KorviJingleMessageInitiation>> &jmis() const;
    // Forgets every session with the id and the remote JID of `jmi`.
    void clear(const std::shared_ptr<KorviJingleMessageInitiation> &jmi);
    void clearAll();

    bool handleMessage(const KorviMessage &message) override;

Q_SIGNALS:
    // A proposal from `jmi->remoteJid()` (anyone, see above) opened a new session; `description`
    // is its first medium. proposeReceived() follows with all media.
    void proposed(const std::shared_ptr<KorviJingleMessageInitiation> &jmi, const QString &id,
                  const std::optional<KorviJingleRtpDescription> &description);
    void proposeReceived(const std::shared_ptr<KorviJingleMessageInitiation> &jmi,
                         const QString &id, const QList<KorviJingleRtpDescription> &descriptions);

private:
    friend class KorviJingleMessageInitiation;
    friend class KorviJingleMessageInitiationManagerPrivate;

    KorviTask<Korvi::SendResult> sendMessage(const KorviJingleMessageInitiationElement &element,
                                             const QString &jid);
    std::shared_ptr<KorviJingleMessageInitiation> addJmi(const QString &id,
                                                        const QString &remoteJid);
    bool handleJmiElement(KorviJingleMessageInitiationElement &&element, const QString &senderJid);
    bool handleExistingJmi(const std::shared_ptr<KorviJingleMessageInitiation> &existingJmi,
                           const KorviJingleMessageInitiationElement &element,
                           const QString &callPartnerResource, bool answering);
    bool handleProposeJmiElement(const KorviJingleMessageInitiationElement &element,
                                 const QString &callPartnerJid);
    bool handleTieBreak(const std::shared_ptr<KorviJingleMessageInitiation> &existingJmi,
                        const KorviJingleMessageInitiationElement &element,
                        const QString &callPartnerJid);
    bool handleExistingSession(const std::shared_ptr<KorviJingleMessageInitiation> &existingJmi,
                               const QString &newId, const QString &callPartnerJid);
    bool handleNonExistingSession(const std::shared_ptr<KorviJingleMessageInitiation> &existingJmi,
                                  const QString &newId, const QString &callPartnerJid);

    std::unique_ptr<KorviJingleMessageInitiationManagerPrivate> d;
};

Q_DECLARE_METATYPE(KorviJingleMessageInitiation::Result)
Q_DECLARE_METATYPE(std::shared_ptr<KorviJingleMessageInitiation>)
