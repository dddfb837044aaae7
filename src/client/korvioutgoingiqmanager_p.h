// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The IQ tracker of the client stream: pairs IQ requests with their responses by id and sender.

#include "korvierror.h"
#include "korviglobal.h"
#include "korvitask.h"

#include <QDomElement>
#include <QHash>
#include <QString>

#include <functional>

class KorviIq;
class KorviLoggable;
class KorviPacket;
class QObject;

namespace Korvi::Private {

class StreamAckManager;

struct PendingIq
{
    KorviPromise<Korvi::IqResult> promise;
    // The address the request went to; the response must come from there.
    QString jid;
    // Sent without "to", to the own account: the account's server may answer too.
    bool withoutTo = false;
};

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
    // `context` bounds the watches of send results; `ownJid` returns the account's full JID.
    OutgoingIqManager(KorviLoggable *logger, StreamAckManager *streamAckManager,
                      const QObject *context, std::function<QString()> ownJid);
    ~OutgoingIqManager();

    OutgoingIqManager(const OutgoingIqManager &) = delete;
    OutgoingIqManager &operator=(const OutgoingIqManager &) = delete;

    // Gives an empty or pending id a random one (with a warning), then sends. A request without
    // "to" goes to the own account (`expectedSender`, its bare JID), whose server may answer too.
    KorviTask<Korvi::IqResult> sendIq(KorviIq &iq, const QString &expectedSender);
    // Registers the request and sends the packet; a refused registration sends nothing.
    KorviTask<Korvi::IqResult> send(KorviPacket &&packet, const QString &id,
                                    const QString &expectedSender, bool withoutTo = false);
    // Registers a request without sending anything. An empty or pending id, or an empty expected
    // sender, gives a task that has already failed.
    KorviTask<Korvi::IqResult> start(const QString &id, const QString &expectedSender,
                                     bool withoutTo = false);

    // Consumes the response to a pending request (true); anything else is left alone.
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
    KorviTask<void> watchSendResult(KorviTask<Korvi::SendResult> task, QString id);
    void warning(const QString &text);

    KorviLoggable *m_logger;
    StreamAckManager *m_streamAckManager;
    const QObject *m_context;
    std::function<QString()> m_ownJid;
    QHash<QString, PendingIq> m_requests;
};

} // namespace Korvi::Private
