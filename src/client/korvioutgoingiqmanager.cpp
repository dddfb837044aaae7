// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvioutgoingiqmanager_p.h"

#include "korviiq.h"
#include "korviloggable.h"
#include "korvipacket.h"
#include "korvistreammanagement_p.h"
#include "korviutils.h"
#include "korviutils_p.h"

#include <algorithm>
#include <limits>
#include <vector>

using namespace Qt::StringLiterals;

namespace Korvi::Private {

namespace {

// Pairs IQ responses with the requests waiting for them, by id and sender. A request enters
// m_requests before its packet goes to the stream ack manager; with a positive timeout it also
// gets an entry in m_deadlines, whose earliest time drives one single-shot timer. It ends through
// handleStanza(), finish(), cancelAll() or expire(), and each takes it out of the table before
// finishing its promise, because the continuation may send again or delete the client. Timed-out
// ids are remembered for a while so that late answers are still recognized.
KorviError disconnectedError(const QString &text)
{
    return KorviError {text, Korvi::SendError::Disconnected};
}

KorviError timeoutError()
{
    return KorviError {u"IQ request timed out."_s, Korvi::TimeoutError()};
}

// The parts of a JID in comparable form; compare them only with parts that splitJid() made too.
struct JidParts
{
    QString user;
    QString domain;
    QString resource;
};

JidParts splitJid(const QString &jid)
{
    const auto comparable = Korvi::Private::comparableJid(jid);
    return {KorviUtils::jidToUser(comparable), KorviUtils::jidToDomain(comparable),
            KorviUtils::jidToResource(comparable)};
}

} // namespace

// Without a "from", the expected sender must be the own domain, the own bare JID or the own full
// JID; another resource of the own account does not match. With a "from", user, domain and
// resource must all be equal, so a full JID does not answer a request to the bare one.
bool isIqResponseSender(const QString &from, const QString &to, const QString &ownJid,
                        bool withoutTo)
{
    const auto target = splitJid(to);
    // A request sent without "to" may also be answered by the bare own domain. The exact
    // comparison at the end would refuse that when the expected sender is the account's bare JID.
    if (withoutTo && !from.isEmpty()) {
        const auto sender = splitJid(from);
        if (sender.user.isEmpty() && sender.resource.isEmpty() && sender.domain == target.domain
            && sender.domain == splitJid(ownJid).domain) {
            return true;
        }
    }
    if (from.isEmpty()) {
        // The server answers for the account without naming it.
        const auto own = splitJid(ownJid);
        if (target.domain != own.domain) {
            return false;
        }
        if (target.user.isEmpty()) {
            return target.resource.isEmpty();
        }
        return target.user == own.user
            && (target.resource.isEmpty() || target.resource == own.resource);
    }
    const auto sender = splitJid(from);
    return sender.user == target.user && sender.domain == target.domain
        && sender.resource == target.resource;
}

// An error response without a readable error element still yields an error, with an undefined
// condition, so the caller never takes it for a success.
KorviError iqResponseError(const QDomElement &response)
{
    KorviIq iq;
    iq.parse(response);
    if (const auto error = iq.errorOptional()) {
        return KorviError {error->text(), *error};
    }
    return KorviError {u"IQ error"_s,
                       KorviStanza::Error(KorviStanza::Error::Cancel,
                                          KorviStanza::Error::UndefinedCondition, QString())};
}

OutgoingIqManager::OutgoingIqManager(KorviLoggable *logger, StreamAckManager *streamAckManager,
                                     const QObject *context, std::function<QString()> ownJid,
                                     std::function<std::chrono::milliseconds()> defaultTimeout)
    : m_logger(logger)
    , m_streamAckManager(streamAckManager)
    , m_context(context)
    , m_ownJid(std::move(ownJid))
    , m_defaultTimeout(std::move(defaultTimeout))
    , m_timer(new QTimer(const_cast<QObject *>(context)))
{
    m_timer->setSingleShot(true);
    // The timer is also the connection's context, so deleting it in the destructor ensures that
    // expire() cannot run on a destroyed manager.
    QObject::connect(m_timer, &QTimer::timeout, m_timer, [this] { expire(); });
}

OutgoingIqManager::~OutgoingIqManager()
{
    delete m_timer.data();
}

// The id may be replaced in the caller's IQ. A clash is resolved here because start() would refuse
// the request.
KorviTask<Korvi::IqResult> OutgoingIqManager::sendIq(KorviIq &iq, const QString &expectedSender,
                                                     const IqRequestOptions &options)
{
    if (iq.id().isEmpty()) {
        warning(u"Korvi: sendIq() error: ID is empty. Using random ID."_s);
        iq.setId(KorviUtils::generateStanzaUuid());
    }
    if (hasId(iq.id())) {
        warning(u"Korvi: sendIq() error:The IQ's ID (\"%1\") is already in use. Using random ID."_s
                    .arg(iq.id()));
        iq.setId(KorviUtils::generateStanzaUuid());
    }
    const auto id = iq.id();
    return send(KorviPacket(iq, KorviPromise<Korvi::SendResult>()), id, expectedSender,
                iq.to().isEmpty(), options);
}

KorviTask<Korvi::IqResult> OutgoingIqManager::send(KorviPacket &&packet, const QString &id,
                                                   const QString &expectedSender, bool withoutTo,
                                                   const IqRequestOptions &options)
{
    // Registration comes first, so that a send that fails at once already finds the request to
    // finish. A task that is ready here was refused by start(), and its packet must not be sent.
    auto task = start(id, expectedSender, withoutTo, options);
    if (task.await_ready()) {
        return task;
    }
    watchSendResult(m_streamAckManager->send(std::move(packet), id), id);
    return task;
}

// Registers a request without sending anything. A refused one gets a finished task and leaves no
// entry behind.
KorviTask<Korvi::IqResult> OutgoingIqManager::start(const QString &id,
                                                    const QString &expectedSender, bool withoutTo,
                                                    const IqRequestOptions &options)
{
    if (!isIdValid(id)) {
        return makeReadyTask(
            Korvi::IqResult(disconnectedError(u"Invalid IQ id: empty or in use."_s)));
    }
    if (expectedSender.isEmpty()) {
        return makeReadyTask(Korvi::IqResult(disconnectedError(
            u"The 'to' address must be set so the stream can match the response."_s)));
    }
    auto &entry = m_requests[id];
    entry.jid = expectedSender;
    entry.withoutTo = withoutTo;
    entry.errorsAsElements = options.errorsAsElements;
    // A new request under the id of an expired one takes its answers.
    m_expired.remove(id);
    // Longer than a century is for ever, and keeps the deadline's arithmetic from overflowing.
    const auto timeout = std::min<std::chrono::milliseconds>(
        options.timeout ? *options.timeout
                        : (m_defaultTimeout ? m_defaultTimeout() : std::chrono::milliseconds::zero()),
        std::chrono::hours(24 * 365 * 100));
    if (timeout > std::chrono::milliseconds::zero()) {
        entry.deadline = IqClock::now() + timeout;
        // Must be worked out before the insertion. With a deadline in 10 s pending, a new one in
        // 30 s leaves the timer alone, while one in 5 s restarts it.
        const bool earliest = m_deadlines.empty() || *entry.deadline < m_deadlines.begin()->first;
        m_deadlines.emplace(*entry.deadline, id);
        if (earliest) {
            armTimer();
        }
    }
    return entry.promise.task();
}

// Only a failed send ends the request here; after a successful one it goes on waiting for its
// response. The id is a copy because the coroutine can outlive the caller's string.
KorviTask<void> OutgoingIqManager::watchSendResult(KorviTask<Korvi::SendResult> task, QString id)
{
    task.withContext(m_context);
    auto result = co_await task;
    if (auto *error = std::get_if<KorviError>(&result)) {
        finish(id, std::move(*error));
    }
}

// True means the stanza is used up, by a pending request or as a late answer; false leaves it to
// the caller.
bool OutgoingIqManager::handleStanza(const QDomElement &stanza)
{
    if (stanza.tagName() != u"iq") {
        return false;
    }
    const auto type = stanza.attribute(u"type"_s);
    if (type != u"result" && type != u"error") {
        return false;
    }
    const auto id = stanza.attribute(u"id"_s);
    const auto from = stanza.attribute(u"from"_s);
    const auto it = m_requests.find(id);
    if (it == m_requests.end()) {
        const auto expired = m_expired.constFind(id);
        if (expired != m_expired.cend()
            && isIqResponseSender(from, expired->jid, m_ownJid ? m_ownJid() : QString(),
                                  expired->withoutTo)) {
            // Forgotten after one late answer, so a second one under this id is returned as
            // unhandled.
            m_expired.erase(expired);
            warning(u"Dropped the late response to IQ request '%1', which had timed out."_s.arg(id));
            return true;
        }
        return false;
    }
    // The request stays pending, so an answer from the expected sender can still finish it.
    if (!isIqResponseSender(from, it->jid, m_ownJid ? m_ownJid() : QString(), it->withoutTo)) {
        warning(u"Ignored received IQ response to request '%1' because of wrong sender '%2' "
                "instead of expected sender '%3'"_s.arg(id, from, it->jid));
        return false;
    }

    auto request = take(it);
    if (type == u"result" || request.errorsAsElements) {
        request.promise.finish(Korvi::IqResult(stanza));
    } else {
        request.promise.finish(Korvi::IqResult(iqResponseError(stanza)));
    }
    return true;
}

// An id no longer in the table is ignored: its request has already ended.
void OutgoingIqManager::finish(const QString &id, Korvi::IqResult &&result)
{
    const auto it = m_requests.find(id);
    if (it == m_requests.end()) {
        return;
    }
    auto request = take(it);
    request.promise.finish(std::move(result));
}

void OutgoingIqManager::cancelAll(const std::function<bool(const QString &id)> &keep)
{
    // Emptying the table first means that requests started by the continuations below are not
    // cancelled with the old ones.
    auto requests = std::exchange(m_requests, {});
    if (keep) {
        for (auto it = requests.begin(); it != requests.end();) {
            if (keep(it.key())) {
                // A kept request goes back with its entry in m_deadlines untouched, so its time
                // runs on.
                m_requests.insert(it.key(), std::move(it.value()));
                it = requests.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto it = requests.cbegin(); it != requests.cend(); ++it) {
        forgetDeadline(it.key(), it.value());
    }
    armTimer();
    // Only the moved-out table is touched from here: a continuation may delete the client.
    for (auto &request : requests) {
        request.promise.finish(Korvi::IqResult(disconnectedError(u"IQ has been cancelled."_s)));
    }
}

PendingIq OutgoingIqManager::take(QHash<QString, PendingIq>::iterator it)
{
    auto request = std::move(it.value());
    // Checked before the deadline is removed, since afterwards the front entry would be another
    // one. Only the loss of the earliest deadline changes when the timer must fire.
    const bool wasEarliest = request.deadline && !m_deadlines.empty()
        && m_deadlines.begin()->first == *request.deadline;
    forgetDeadline(it.key(), request);
    m_requests.erase(it);
    if (wasEarliest) {
        armTimer();
    }
    return request;
}

void OutgoingIqManager::forgetDeadline(const QString &id, const PendingIq &request)
{
    if (!request.deadline) {
        return;
    }
    // Requests can share a deadline, so the id decides which of the equal entries goes.
    auto [first, last] = m_deadlines.equal_range(*request.deadline);
    for (auto it = first; it != last; ++it) {
        if (it->second == id) {
            m_deadlines.erase(it);
            return;
        }
    }
}

void OutgoingIqManager::rememberExpired(const QString &id, const PendingIq &request)
{
    m_expired.insert(id, ExpiredIq {request.jid, request.withoutTo});
    m_expiredOrder.push_back(id);
    // Beyond MaximumExpired the oldest ids are dropped, which bounds the memory used by requests
    // that are never answered.
    while (qsizetype(m_expiredOrder.size()) > MaximumExpired) {
        m_expired.remove(m_expiredOrder.front());
        m_expiredOrder.pop_front();
    }
}

// With deadlines at 1000, 1000 and 1500 ms and the clock at 1200, the first two requests time out
// together and the timer is set to 300 ms. If it fires before the earliest deadline, nothing
// expires and it is only set again.
void OutgoingIqManager::expire()
{
    const auto now = IqClock::now();
    std::vector<KorviPromise<Korvi::IqResult>> expired;
    while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
        const auto id = m_deadlines.begin()->second;
        m_deadlines.erase(m_deadlines.begin());
        const auto it = m_requests.find(id);
        if (it == m_requests.end()) {
            continue;
        }
        // Needs the entry's sender data, so it comes before the erase.
        rememberExpired(id, *it);
        expired.push_back(std::move(it->promise));
        m_requests.erase(it);
    }
    armTimer();
    // Only the local list is touched from here: a continuation may delete the client.
    for (auto &promise : expired) {
        promise.finish(Korvi::IqResult(timeoutError()));
    }
}

void OutgoingIqManager::armTimer()
{
    if (!m_timer) {
        return;
    }
    if (m_deadlines.empty()) {
        m_timer->stop();
        return;
    }
    // Rounded up, so that 2.3 ms left becomes 3 and the timer does not fire just short of the
    // deadline. One already past gives a negative value, which the clamp turns into zero.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(
        m_deadlines.begin()->first - IqClock::now());
    // Timers count in an int of milliseconds: a later deadline is looked at again then.
    m_timer->start(std::clamp(remaining, std::chrono::milliseconds::zero(),
                              std::chrono::milliseconds(std::numeric_limits<int>::max())));
}

void OutgoingIqManager::warning(const QString &text)
{
    if (m_logger) {
        Q_EMIT m_logger->logMessage(KorviLogger::WarningMessage, text);
    }
}

} // namespace Korvi::Private
