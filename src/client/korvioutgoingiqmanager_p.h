// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The IQ tracker of the client stream: pairs IQ requests with their responses by id and sender.

#include "korvierror.h"
#include "korviglobal.h"
#include "korvitask.h"

#include <QDomElement>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>

class KorviIq;
class KorviLoggable;
class KorviPacket;
class QObject;

namespace Korvi::Private {

class StreamAckManager;

using IqClock = std::chrono::steady_clock;

// How one request is tracked.
struct IqRequestOptions
{
    // How long the answer may take; none takes the tracker's default, 0 or less waits without
    // limit.
    std::optional<std::chrono::milliseconds> timeout;
    // An error response finishes the task with its element, as a result does: the error of an
    // encrypted request travels inside the envelope, which the caller opens.
    bool errorsAsElements = false;
};

struct PendingIq
{
    KorviPromise<Korvi::IqResult> promise;
    // The address the request went to; the response must come from there.
    QString jid;
    // Sent without "to", to the own account: the account's server may answer too.
    bool withoutTo = false;
    bool errorsAsElements = false;
    // When the request fails unanswered; none waits without limit.
    std::optional<IqClock::time_point> deadline;
};

// The error that a type 'error' response stands for: its stanza error, or "IQ error"
// (cancel, undefined-condition) when it carries none.
KORVICORE_EXPORT KorviError iqResponseError(const QDomElement &response);

// Whether `from` may answer a request sent to `to`. JIDs are compared as JIDs: local part and
// domain without regard to case, the resource exactly. An empty `from` stands for the own account
// (RFC 6120 8.1.2.1), so it answers only requests to the own bare or full JID or the own domain.
// A request sent without "to" (`withoutTo`, `to` is then the own bare JID) may also be answered
// by the account's domain, which answers for the account (RFC 6120 10.3.3; before the login
// there is no other address to answer from).
KORVICORE_EXPORT bool isIqResponseSender(const QString &from, const QString &to,
                                         const QString &ownJid, bool withoutTo = false);

class KORVICORE_EXPORT OutgoingIqManager
{
public:
    // `context` bounds the watches of send results; `ownJid` returns the account's full JID;
    // `defaultTimeout`, read when a request starts, how long requests wait for their answers
    // (without limit when not given, or 0 or less).
    OutgoingIqManager(KorviLoggable *logger, StreamAckManager *streamAckManager,
                      const QObject *context, std::function<QString()> ownJid,
                      std::function<std::chrono::milliseconds()> defaultTimeout = {});
    ~OutgoingIqManager();

    OutgoingIqManager(const OutgoingIqManager &) = delete;
    OutgoingIqManager &operator=(const OutgoingIqManager &) = delete;

    // Gives an empty or pending id a random one (with a warning), then sends. A request without
    // "to" goes to the own account (`expectedSender`, its bare JID), whose server may answer too.
    KorviTask<Korvi::IqResult> sendIq(KorviIq &iq, const QString &expectedSender,
                                      const IqRequestOptions &options = {});
    // Registers the request and sends the packet; a refused registration sends nothing.
    KorviTask<Korvi::IqResult> send(KorviPacket &&packet, const QString &id,
                                    const QString &expectedSender, bool withoutTo = false,
                                    const IqRequestOptions &options = {});
    // Registers a request without sending anything. An empty or pending id, or an empty expected
    // sender, gives a task that has already failed. A request that is not answered by its
    // deadline fails with "IQ request timed out." (a Korvi::TimeoutError detail); its deadline
    // runs on while the stream waits for a resumption.
    KorviTask<Korvi::IqResult> start(const QString &id, const QString &expectedSender,
                                     bool withoutTo = false, const IqRequestOptions &options = {});

    // Consumes the response to a pending request (true), and drops a late response to one that
    // timed out (true); anything else is left alone.
    bool handleStanza(const QDomElement &stanza);
    // Finishes the pending request with that id, if any.
    void finish(const QString &id, Korvi::IqResult &&result);
    // Fails every pending request with "IQ has been cancelled.", except those that `keep`
    // names (by id) when it is given. Requests that continuations start meanwhile stay pending.
    void cancelAll(const std::function<bool(const QString &id)> &keep = {});

    bool hasId(const QString &id) const { return m_requests.contains(id); }
    bool isIdValid(const QString &id) const { return !id.isEmpty() && !hasId(id); }
    qsizetype pendingCount() const { return m_requests.size(); }

private:
    // A request that timed out, whose late response is dropped.
    struct ExpiredIq
    {
        QString jid;
        bool withoutTo = false;
    };

    KorviTask<void> watchSendResult(KorviTask<Korvi::SendResult> task, QString id);
    // Removes the request from the tables; its promise is left to the caller to finish.
    PendingIq take(QHash<QString, PendingIq>::iterator it);
    void forgetDeadline(const QString &id, const PendingIq &request);
    void rememberExpired(const QString &id, const PendingIq &request);
    // Fails the requests whose deadline has passed.
    void expire();
    void armTimer();
    void warning(const QString &text);

    KorviLoggable *m_logger;
    StreamAckManager *m_streamAckManager;
    const QObject *m_context;
    std::function<QString()> m_ownJid;
    std::function<std::chrono::milliseconds()> m_defaultTimeout;
    QHash<QString, PendingIq> m_requests;
    // The deadlines of the pending requests that have one, earliest first; one timer serves them
    // all.
    std::multimap<IqClock::time_point, QString> m_deadlines;
    // A child of the context, so that it follows the client to another thread.
    QPointer<QTimer> m_timer;
    // The latest requests that timed out, by id, so that their late answers are dropped instead of
    // reaching the application as unsolicited ones. Bounded by MaximumExpired; the oldest goes
    // first (`m_expiredOrder`).
    static constexpr qsizetype MaximumExpired = 256;
    QHash<QString, ExpiredIq> m_expired;
    std::deque<QString> m_expiredOrder;
};

} // namespace Korvi::Private
