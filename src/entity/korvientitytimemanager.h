// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvientitytimeiq.h"
#include "korvierror.h"
#include "korvistanza.h"
#include "korvitask.h"

#include <variant>

// Entity time (XEP-0202): answers other entities' questions for the client's current time and
// offset from UTC, and asks other entities for theirs. One of the client's default managers.
class KORVICORE_EXPORT KorviEntityTimeManager : public KorviClientExtension
{
    Q_OBJECT

public:
    KorviEntityTimeManager();
    ~KorviEntityTimeManager() override;

    // Asks `jid` for its time: the answer (whose "utc" is invalid when it carried no time), or
    // the error of the request (an error answer, a failure to send, cancellation).
    KorviTask<std::variant<KorviEntityTimeIq, KorviError>> requestEntityTime(const QString &jid);
    // Asks `jid` for its time; the answer is reported through timeReceived(). The id of the
    // request, or an empty string when it could not be sent.
    QString requestTime(const QString &jid);

    // "urn:xmpp:time"
    QList<QString> discoveryFeatures() const override;
    // Answers time requests that came unencrypted. Results are not taken here: the answers to
    // requests reach the manager through the client's IQ tracking.
    bool handleStanza(const QDomElement &element) override;
    using KorviClientExtension::handleStanza;

    // The answer to a request: the current time in UTC and the local offset for a get,
    // bad-request for a set.
    std::variant<KorviEntityTimeIq, KorviStanza::Error> handleIq(KorviEntityTimeIq request);

Q_SIGNALS:
    // The result answering a request of requestTime(), with its sender and id.
    void timeReceived(const KorviEntityTimeIq &time);
};
