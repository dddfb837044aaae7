// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviarchiveiq.h"
#include "korviclientextension.h"
#include "korvierror.h"
#include "korvitask.h"

#include <QDateTime>
#include <QList>
#include <QString>

// The older server-side message archiving (XEP-0136, "urn:xmpp:archive"): lists, retrieves and
// removes the collections of the own account's archive. Requests return at once; the answers
// arrive as archiveListReceived and archiveChatReceived, a refused request as requestFailed.
//
// Only answers of the own server (no "from", or the own bare JID) to requests this manager sent
// are believed, and only results; a "pref" set that the server pushes is acknowledged.
class KORVICORE_EXPORT KorviArchiveManager : public KorviClientExtension
{
    Q_OBJECT

public:
    KorviArchiveManager();
    ~KorviArchiveManager() override;

    // "urn:xmpp:archive".
    QList<QString> discoveryFeatures() const override;
    // Takes the answers to the manager's requests and the server's preference pushes.
    bool handleStanza(const QDomElement &element) override;
    using KorviClientExtension::handleStanza;

    // Lists the collections with `jid` (empty: all peers) that began between `start` and `end`
    // (invalid: unbounded), paged by `rsm` or at most `max` of them.
    // Each request returns the id of the IQ sent, which requestFailed names; an empty string when
    // the manager is not added to a client.
    QString listCollections(const QString &jid, const QDateTime &start, const QDateTime &end,
                            const KorviResultSetQuery &rsm);
    QString listCollections(const QString &jid, const QDateTime &start, const QDateTime &end,
                            int max);
    // Removes the collections with `jid` that began between `start` and `end`; its answer
    // produces no signal.
    QString removeCollections(const QString &jid, const QDateTime &start, const QDateTime &end);
    // Retrieves the collection with `jid` that began at `start`, paged by `rsm` or at most `max`
    // messages.
    QString retrieveCollection(const QString &jid, const QDateTime &start,
                               const KorviResultSetQuery &rsm);
    QString retrieveCollection(const QString &jid, const QDateTime &start, int max);

Q_SIGNALS:
    // The collections of a list request (without their messages).
    void archiveListReceived(const QList<KorviArchiveChat> &chats,
                             const KorviResultSetReply &resultSetReply);
    // The collection of a retrieve request.
    void archiveChatReceived(const KorviArchiveChat &chat,
                             const KorviResultSetReply &resultSetReply);
    // The request with this id failed: the server refused it, it could not be sent, the session
    // ended before the answer, or no answer came within the client's IQ deadline
    // (KorviConfiguration::iqRequestTimeout(), a Korvi::TimeoutError detail). Every request ends
    // with exactly one of the signals (a removal's success with none); a late answer is dropped.
    void requestFailed(const QString &id, const KorviError &error);

private:
    QString sendRequest(KorviIq &&iq);
    KorviTask<void> reportAnswer(QString id, KorviTask<Korvi::IqResult> task);
};
