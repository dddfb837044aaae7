// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvierror.h"
#include "korvimamiq.h"
#include "korvimessage.h"
#include "korviresultset.h"
#include "korvitask.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>
#include <variant>

class KorviMamManagerPrivate;

// Message archive management (XEP-0313, "urn:xmpp:mam:2"): pages through a message archive kept
// by the own server (no address) or by another entity such as a room.
//
// retrieveMessages() returns a task with the whole page, decrypted through the client's
// encryption extension where the extension can and the archive vouches for the sender that it
// wrote down: the own archive for the account's own traffic (messages from or to the account),
// the archive of a room or channel for its occupants and participants (messages it relays under
// its own JID). Any other encrypted message is delivered as archived, with a warning, and reaches
// the extension not at all, so that it files no device or key under the JID the archive named.
// retrieveArchivedMessages() returns the query id
// at once and reports every archived message as archivedMessageReceived, then the end of the page
// as resultsRecieved, or a failure as retrievalFailed.
//
// Only the queried archive is believed: result messages and final answers from any other address
// (for the own archive: anything but no address or the own bare JID) or for query ids that were
// not sent are dropped.
//
// An archive cannot make the client keep more than it asked for: of the result messages of one
// query at most the page size asked for (the result set's max, else DefaultPageLimit) are kept or
// reported, the rest are dropped with a warning; and every query ends after queryTimeout() with
// an error (a Korvi::TimeoutError detail) when the archive has not finished it by then.
class KORVICORE_EXPORT KorviMamManager : public KorviClientExtension
{
    Q_OBJECT

public:
    // The most result messages kept of a query that asks for no page size.
    static constexpr int DefaultPageLimit = 1000;

    // One page of an archive.
    struct RetrievedMessages
    {
        // The final answer: paging reply and whether this is the last page.
        KorviMamResultIq result;
        // The messages of the page in the order in which the archive sent them.
        QList<KorviMessage> messages;
    };
    using RetrieveResult = std::variant<RetrievedMessages, KorviError>;

    KorviMamManager();
    // Pending retrieveMessages() tasks never finish.
    ~KorviMamManager() override;

    // How long a query may take until the archive's final answer; 60 s by default. Applies to
    // the queries started afterwards.
    std::chrono::milliseconds queryTimeout() const;
    void setQueryTimeout(std::chrono::milliseconds timeout);

    // "urn:xmpp:mam:2".
    QList<QString> discoveryFeatures() const override;
    // Takes the result messages of the manager's queries (and drops forged ones); their final
    // answers go to the client's IQ tracking.
    bool handleStanza(const QDomElement &element) override;
    using KorviClientExtension::handleStanza;

    // Queries the archive at `to` (empty: the own account's) for the messages exchanged with
    // `jid` (empty: all) between `start` and `end` (invalid: unbounded), of the PubSub `node`
    // (empty: none), paged by `resultSetQuery`. Returns the query id; the answers arrive as
    // signals carrying it.
    QString retrieveArchivedMessages(const QString &to = {}, const QString &node = {},
                                     const QString &jid = {}, const QDateTime &start = {},
                                     const QDateTime &end = {},
                                     const KorviResultSetQuery &resultSetQuery = {});
    // The same query; the task finishes with the page or with the error of the request.
    KorviTask<RetrieveResult> retrieveMessages(const QString &to = {}, const QString &node = {},
                                               const QString &jid = {}, const QDateTime &start = {},
                                               const QDateTime &end = {},
                                               const KorviResultSetQuery &resultSetQuery = {});

Q_SIGNALS:
    // One archived message of a retrieveArchivedMessages() query (not decrypted).
    void archivedMessageReceived(const QString &queryId, const KorviMessage &message);
    // The end of the page of a retrieveArchivedMessages() query.
    void resultsRecieved(const QString &queryId, const KorviResultSetReply &resultSetReply,
                         bool complete);
    // A retrieveArchivedMessages() query could not be sent, the archive refused it, it did not
    // finish in time, or the session ended before the answer ("IQ has been cancelled."); no
    // further signal comes for it.
    void retrievalFailed(const QString &queryId, const KorviError &error);

private:
    friend class KorviMamManagerPrivate;
    std::unique_ptr<KorviMamManagerPrivate> d;
};
