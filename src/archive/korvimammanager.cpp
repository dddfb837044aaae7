// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimammanager.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidataform.h"
#include "korvidom_p.h"
#include "korvie2eeextension.h"
#include "korviiq_p.h"
#include "korvilifeguard_p.h"
#include "korviutils.h"
#include "korviutils_p.h"

#include <QDomElement>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <optional>
#include <unordered_map>
#include <utility>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::isSameBareJid;
using Korvi::Private::isSameJid;
using Korvi::Private::LifeGuard;

namespace {

constexpr QStringView MamNs = u"urn:xmpp:mam:2";
constexpr QStringView ForwardNs = u"urn:xmpp:forward:0";
constexpr QStringView DelayNs = u"urn:xmpp:delay";
constexpr QStringView ClientNs = u"jabber:client";
constexpr QStringView MixCoreNs = u"urn:xmpp:mix:core:1";

// One archived message as a result message carries it.
struct MamMessage
{
    QDomElement element;
    std::optional<QDateTime> delay;
};

// A result message: the query id it answers and the archived message.
struct MamResult
{
    QString queryId;
    MamMessage message;
};

std::optional<MamResult> parseMamMessageResult(const QDomElement &element)
{
    using namespace Korvi::Private;
    const auto result = firstChildElement(element, u"result", MamNs);
    const auto forwarded = firstChildElement(result, u"forwarded", ForwardNs);
    const auto message = firstChildElement(forwarded, u"message", ClientNs);
    if (message.isNull()) {
        return std::nullopt;
    }
    MamResult parsed {result.attribute(u"queryid"_s), {message, std::nullopt}};
    if (const auto delay = firstChildElement(forwarded, u"delay", DelayNs); !delay.isNull()) {
        parsed.message.delay = KorviUtils::datetimeFromString(delay.attribute(u"stamp"_s));
    }
    return parsed;
}

// The message of a result: only its public part when it is to be decrypted.
KorviMessage parseMamMessage(const MamMessage &mamMessage, bool encrypted)
{
    KorviMessage message;
    message.parse(mamMessage.element, encrypted ? Korvi::PublicPart : Korvi::AllParts);
    if (mamMessage.delay) {
        message.setStamp(*mamMessage.delay);
    }
    return message;
}

// Whether the archive can vouch for the sender of an archived message, which only the archive
// wrote down: the own account's archive for the account's own traffic (its server stamped every
// sender), the archive of a room or channel only for its occupants or participants, whose
// messages it relays under its own JID. Whatever else an archive claims is not decrypted: it
// would file devices and keys under any JID.
bool archiveVouchesForSender(const QString &archiveJid, const QString &ownBareJid,
                             const QDomElement &message)
{
    const auto from = message.attribute(u"from"_s);
    const auto sender = KorviUtils::jidToBareJid(from);
    if (sender.isEmpty()) {
        return false;
    }
    if (isSameJid(archiveJid, ownBareJid)) {
        return isSameJid(sender, ownBareJid)
            || isSameBareJid(message.attribute(u"to"_s), ownBareJid);
    }
    if (!isSameJid(sender, archiveJid)) {
        return false;
    }
    // An occupant's JID in the room, or a channel's message naming its participant.
    return from != sender
        || !Korvi::Private::firstChildElement(message, u"mix", MixCoreNs).isNull();
}

} // namespace

// The most result messages a query takes: the page size it asks for.
qsizetype pageLimit(const KorviResultSetQuery &query)
{
    return query.max() >= 0 ? query.max() : KorviMamManager::DefaultPageLimit;
}

KorviError timeoutError()
{
    return KorviError {u"The archive did not finish the query in time."_s, Korvi::TimeoutError()};
}

// A pending retrieveMessages() query.
struct MamRequestState
{
    KorviPromise<KorviMamManager::RetrieveResult> promise;
    KorviMamResultIq iq;
    QList<MamMessage> messages;
    QList<KorviMessage> processedMessages;
    qsizetype runningDecryptionJobs = 0;
    // The only address whose result messages count.
    QString archiveJid;
    qsizetype limit = 0;
    bool overflowReported = false;
    // Ends the query when the archive does not; gone once the final answer is there.
    QPointer<QTimer> timer;
};

// A pending retrieveArchivedMessages() query.
struct ArchivedQuery
{
    QString archiveJid;
    qsizetype limit = 0;
    qsizetype received = 0;
    QPointer<QTimer> timer;
};

class KorviMamManagerPrivate
{
public:
    explicit KorviMamManagerPrivate(KorviMamManager *manager)
        : q(manager)
    { }

    QString ownBareJid() const { return q->client()->configuration().jidBare(); }
    // The sender of a stanza from the archive; none means the own account.
    QString senderOf(const QDomElement &element) const
    {
        const auto from = element.attribute(u"from"_s);
        return from.isEmpty() ? ownBareJid() : from;
    }
    QString archiveOf(const QString &to) const { return to.isEmpty() ? ownBareJid() : to; }

    static KorviMamQueryIq buildRequest(const QString &to, const QString &node, const QString &jid,
                                        const QDateTime &start, const QDateTime &end,
                                        const KorviResultSetQuery &resultSetQuery);

    bool handleResultMessage(const QDomElement &element);

    static KorviTask<void> reportArchivedResult(KorviMamManager *manager, QString queryId,
                                                KorviTask<Korvi::IqResult> task);
    static KorviTask<void> handleRetrieveResult(KorviMamManager *manager, QString queryId,
                                                KorviTask<Korvi::IqResult> task);
    static KorviTask<void>
    handleDecryptedMessage(KorviMamManager *manager, qsizetype index, QString queryId,
                           KorviTask<KorviE2eeExtension::MessageDecryptResult> task);

    void processMessages(const QString &queryId);
    void fillSlot(const QString &queryId, qsizetype index, KorviMessage &&message);
    void finishRequest(const QString &queryId);

    QTimer *startTimer(const QString &queryId);
    static void stopTimer(QPointer<QTimer> &timer);
    void timeOut(const QString &queryId);
    void warnOverflow(const QString &queryId, qsizetype limit);

    KorviMamManager *q;
    std::unordered_map<QString, MamRequestState> requests;
    // The pending retrieveArchivedMessages() queries, by query id.
    QHash<QString, ArchivedQuery> archivedQueries;
    std::chrono::milliseconds timeout {60'000};
};

QTimer *KorviMamManagerPrivate::startTimer(const QString &queryId)
{
    auto *timer = new QTimer(q);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, q, [this, queryId] { timeOut(queryId); });
    timer->start(timeout);
    return timer;
}

void KorviMamManagerPrivate::stopTimer(QPointer<QTimer> &timer)
{
    if (timer) {
        timer->stop();
        timer->deleteLater();
    }
    timer.clear();
}

void KorviMamManagerPrivate::timeOut(const QString &queryId)
{
    if (const auto it = requests.find(queryId); it != requests.end()) {
        auto promise = std::move(it->second.promise);
        stopTimer(it->second.timer);
        // Removed first: the caller's continuation may query again. Late results are dropped.
        requests.erase(it);
        promise.finish(timeoutError());
        return;
    }
    if (const auto it = archivedQueries.find(queryId); it != archivedQueries.end()) {
        stopTimer(it->timer);
        archivedQueries.erase(it);
        Q_EMIT q->retrievalFailed(queryId, timeoutError());
    }
}

void KorviMamManagerPrivate::warnOverflow(const QString &queryId, qsizetype limit)
{
    Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                         u"The archive sent more than the %1 results asked for in query '%2'; the "
                         "rest are dropped."_s.arg(limit)
                             .arg(queryId));
}

KorviMamQueryIq KorviMamManagerPrivate::buildRequest(const QString &to, const QString &node,
                                                     const QString &jid, const QDateTime &start,
                                                     const QDateTime &end,
                                                     const KorviResultSetQuery &resultSetQuery)
{
    using Field = KorviDataForm::Field;
    KorviDataForm form(KorviDataForm::Submit);
    form.appendField(Field(Field::Hidden, u"FORM_TYPE"_s, MamNs.toString()));
    if (!jid.isEmpty()) {
        form.appendField(Field(Field::TextSingle, u"with"_s, jid));
    }
    if (start.isValid()) {
        form.appendField(Field(Field::TextSingle, u"start"_s, KorviUtils::datetimeToString(start)));
    }
    if (end.isValid()) {
        form.appendField(Field(Field::TextSingle, u"end"_s, KorviUtils::datetimeToString(end)));
    }

    KorviMamQueryIq iq;
    iq.setTo(to);
    iq.setNode(node);
    iq.setQueryId(iq.id());
    iq.setForm(form);
    iq.setResultSetQuery(resultSetQuery);
    return iq;
}

bool KorviMamManagerPrivate::handleResultMessage(const QDomElement &element)
{
    auto result = parseMamMessageResult(element);
    if (!result) {
        return false;
    }
    const auto sender = senderOf(element);
    if (const auto it = requests.find(result->queryId);
        it != requests.end() && isSameJid(it->second.archiveJid, sender)) {
        auto &state = it->second;
        if (state.messages.size() < state.limit) {
            state.messages.append(std::move(result->message));
        } else if (!std::exchange(state.overflowReported, true)) {
            warnOverflow(result->queryId, state.limit);
        }
    } else if (const auto archive = archivedQueries.find(result->queryId);
               archive != archivedQueries.end() && isSameJid(archive->archiveJid, sender)) {
        if (archive->received < archive->limit) {
            ++archive->received;
            Q_EMIT q->archivedMessageReceived(result->queryId,
                                              parseMamMessage(result->message, false));
        } else if (archive->received++ == archive->limit) {
            warnOverflow(result->queryId, archive->limit);
        }
    }
    // Anything else is a result nobody asked for, or a forgery: swallowed.
    return true;
}

KorviTask<void> KorviMamManagerPrivate::reportArchivedResult(KorviMamManager *manager,
                                                             QString queryId,
                                                             KorviTask<Korvi::IqResult> task)
{
    task.withContext(manager);
    auto result = co_await task;
    auto &queries = manager->d->archivedQueries;
    const auto it = queries.find(queryId);
    if (it == queries.end()) {
        // Ended by its own deadline already.
        co_return;
    }
    stopTimer(it->timer);
    queries.erase(it);
    if (auto *error = std::get_if<KorviError>(&result)) {
        Q_EMIT manager->retrievalFailed(queryId, *error);
        co_return;
    }
    KorviMamResultIq iq;
    iq.parse(std::get<QDomElement>(result));
    Q_EMIT manager->resultsRecieved(queryId, iq.resultSetReply(), iq.complete());
}

KorviTask<void> KorviMamManagerPrivate::handleRetrieveResult(KorviMamManager *manager,
                                                             QString queryId,
                                                             KorviTask<Korvi::IqResult> task)
{
    task.withContext(manager);
    auto result = co_await task;
    auto &d = *manager->d;
    const auto it = d.requests.find(queryId);
    if (it == d.requests.end()) {
        co_return;
    }
    // The archive has answered: what is left (decryption) is the client's own work.
    stopTimer(it->second.timer);
    if (auto *error = std::get_if<KorviError>(&result)) {
        auto promise = std::move(it->second.promise);
        d.requests.erase(it);
        promise.finish(std::move(*error));
        co_return;
    }
    it->second.iq.parse(std::get<QDomElement>(result));
    d.processMessages(queryId);
}

void KorviMamManagerPrivate::processMessages(const QString &queryId)
{
    auto *encryption = q->client()->encryptionExtension();
    auto &state = requests.at(queryId);
    const auto count = state.messages.size();
    if (!encryption) {
        state.processedMessages.reserve(count);
        for (const auto &message : std::as_const(state.messages)) {
            state.processedMessages.append(parseMamMessage(message, false));
        }
        finishRequest(queryId);
        return;
    }

    state.processedMessages = QList<KorviMessage>(count);
    state.runningDecryptionJobs = count;
    if (count == 0) {
        finishRequest(queryId);
        return;
    }
    // A decryption that finishes at once runs its continuation inside this loop, which may
    // finish the request; the extension's signals and the caller's continuation may delete the
    // extension, this manager or the client.
    const auto *extensionObject = dynamic_cast<const QObject *>(encryption);
    const LifeGuard alive(q, extensionObject ? extensionObject : q);
    for (qsizetype i = 0; i < count; ++i) {
        // The state is looked up afresh for every message: a finished request is gone.
        const auto it = requests.find(queryId);
        if (it == requests.end()) {
            return;
        }
        const auto message = it->second.messages.at(i);
        if (!encryption->isEncrypted(message.element)) {
            fillSlot(queryId, i, parseMamMessage(message, false));
        } else if (!archiveVouchesForSender(it->second.archiveJid, ownBareJid(), message.element)) {
            // As archived: its public form with the fallback body.
            Q_EMIT q->logMessage(
                KorviLogger::WarningMessage,
                u"Archived message from '%1' is not decrypted because the archive '%2' does not "
                "vouch for its sender."_s.arg(message.element.attribute(u"from"_s),
                                              it->second.archiveJid));
            fillSlot(queryId, i, parseMamMessage(message, false));
        } else {
            auto decryption = encryption->decryptMessage(parseMamMessage(message, true));
            if (!alive) {
                return;
            }
            handleDecryptedMessage(q, i, queryId, std::move(decryption));
        }
        if (!alive) {
            return;
        }
    }
}

KorviTask<void> KorviMamManagerPrivate::handleDecryptedMessage(
    KorviMamManager *manager, qsizetype index, QString queryId,
    KorviTask<KorviE2eeExtension::MessageDecryptResult> task)
{
    task.withContext(manager);
    auto result = co_await task;
    auto &d = *manager->d;
    const auto it = d.requests.find(queryId);
    if (it == d.requests.end()) {
        co_return;
    }
    if (auto *message = std::get_if<KorviMessage>(&result)) {
        d.fillSlot(queryId, index, std::move(*message));
        co_return;
    }
    // Not encrypted after all, or undecryptable: delivered as archived. The slot is filled
    // before logging, since a slot of the log signal may start another query.
    auto plain = parseMamMessage(it->second.messages.at(index), false);
    const bool failed = std::holds_alternative<KorviError>(result);
    const LifeGuard alive(manager);
    d.fillSlot(queryId, index, std::move(plain));
    if (!alive) {
        co_return;
    }
    if (failed) {
        Q_EMIT manager->logMessage(KorviLogger::WarningMessage, u"Error decrypting message."_s);
    }
}

void KorviMamManagerPrivate::fillSlot(const QString &queryId, qsizetype index,
                                      KorviMessage &&message)
{
    auto &state = requests.at(queryId);
    state.processedMessages[index] = std::move(message);
    if (--state.runningDecryptionJobs == 0) {
        finishRequest(queryId);
    }
}

void KorviMamManagerPrivate::finishRequest(const QString &queryId)
{
    const auto it = requests.find(queryId);
    auto promise = std::move(it->second.promise);
    KorviMamManager::RetrievedMessages retrieved {it->second.iq,
                                                  std::move(it->second.processedMessages)};
    // Removed before the promise runs the caller's continuation, which may query again.
    requests.erase(it);
    promise.finish(std::move(retrieved));
}

KorviMamManager::KorviMamManager()
    : d(std::make_unique<KorviMamManagerPrivate>(this))
{ }

KorviMamManager::~KorviMamManager() = default;

std::chrono::milliseconds KorviMamManager::queryTimeout() const
{
    return d->timeout;
}

void KorviMamManager::setQueryTimeout(std::chrono::milliseconds timeout)
{
    d->timeout = timeout;
}

QList<QString> KorviMamManager::discoveryFeatures() const
{
    return {MamNs.toString()};
}

bool KorviMamManager::handleStanza(const QDomElement &element)
{
    if (!client()) {
        return false;
    }
    // The final answers are taken by the client's IQ tracking.
    return element.tagName() == u"message" && d->handleResultMessage(element);
}

QString KorviMamManager::retrieveArchivedMessages(const QString &to, const QString &node,
                                                  const QString &jid, const QDateTime &start,
                                                  const QDateTime &end,
                                                  const KorviResultSetQuery &resultSetQuery)
{
    auto iq = KorviMamManagerPrivate::buildRequest(to, node, jid, start, end, resultSetQuery);
    const auto queryId = iq.queryId();
    if (!client()) {
        Q_EMIT retrievalFailed(queryId,
                               KorviError {u"The manager is not added to a client."_s, {}});
        return queryId;
    }
    d->archivedQueries.insert(queryId, ArchivedQuery {d->archiveOf(to), pageLimit(resultSetQuery),
                                                      0, d->startTimer(queryId)});
    // Tracked, so that only the archive's answer counts and the query ends with the session; the
    // query's own limit governs, not the client's IQ deadline.
    KorviSendStanzaParams params;
    params.setIqTimeout(std::chrono::milliseconds::zero());
    KorviMamManagerPrivate::reportArchivedResult(this, queryId,
                                                 client()->sendIq(std::move(iq), params));
    return queryId;
}

KorviTask<KorviMamManager::RetrieveResult>
KorviMamManager::retrieveMessages(const QString &to, const QString &node, const QString &jid,
                                  const QDateTime &start, const QDateTime &end,
                                  const KorviResultSetQuery &resultSetQuery)
{
    if (!client()) {
        return Korvi::Private::makeReadyTask<RetrieveResult>(
            KorviError {u"The manager is not added to a client."_s, {}});
    }
    auto iq = KorviMamManagerPrivate::buildRequest(to, node, jid, start, end, resultSetQuery);
    const auto queryId = iq.queryId();
    auto &state = d->requests[queryId];
    state.archiveJid = d->archiveOf(to);
    state.limit = pageLimit(resultSetQuery);
    state.timer = d->startTimer(queryId);
    auto task = state.promise.task();
    // The query's own limit governs, not the client's IQ deadline.
    KorviSendStanzaParams params;
    params.setIqTimeout(std::chrono::milliseconds::zero());
    KorviMamManagerPrivate::handleRetrieveResult(this, queryId,
                                                 client()->sendIq(std::move(iq), params));
    return task;
}
