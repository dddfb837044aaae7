// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvioutgoingiqmanager_p.h"

#include "korviiq.h"
#include "korviloggable.h"
#include "korvipacket.h"
#include "korvistreammanagement_p.h"
#include "korviutils.h"

using namespace Qt::StringLiterals;

namespace Korvi::Private {

namespace {

KorviError disconnectedError(const QString &text)
{
    return KorviError {text, Korvi::SendError::Disconnected};
}

struct JidParts
{
    QString user;
    QString domain;
    QString resource;
};

JidParts splitJid(const QString &jid)
{
    return {KorviUtils::jidToUser(jid).toLower(), KorviUtils::jidToDomain(jid).toLower(),
            KorviUtils::jidToResource(jid)};
}

} // namespace

bool isIqResponseSender(const QString &from, const QString &to, const QString &ownJid,
                        bool withoutTo)
{
    const auto target = splitJid(to);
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

OutgoingIqManager::OutgoingIqManager(KorviLoggable *logger, StreamAckManager *streamAckManager,
                                     const QObject *context, std::function<QString()> ownJid)
    : m_logger(logger)
    , m_streamAckManager(streamAckManager)
    , m_context(context)
    , m_ownJid(std::move(ownJid))
{ }

OutgoingIqManager::~OutgoingIqManager() = default;

KorviTask<Korvi::IqResult> OutgoingIqManager::sendIq(KorviIq &iq, const QString &expectedSender)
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
                iq.to().isEmpty());
}

KorviTask<Korvi::IqResult> OutgoingIqManager::send(KorviPacket &&packet, const QString &id,
                                                   const QString &expectedSender, bool withoutTo)
{
    auto task = start(id, expectedSender, withoutTo);
    if (task.await_ready()) {
        return task;
    }
    watchSendResult(m_streamAckManager->send(std::move(packet), id), id);
    return task;
}

KorviTask<Korvi::IqResult> OutgoingIqManager::start(const QString &id,
                                                    const QString &expectedSender, bool withoutTo)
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
    return entry.promise.task();
}

KorviTask<void> OutgoingIqManager::watchSendResult(KorviTask<Korvi::SendResult> task, QString id)
{
    task.withContext(m_context);
    auto result = co_await task;
    if (auto *error = std::get_if<KorviError>(&result)) {
        finish(id, std::move(*error));
    }
}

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
    const auto it = m_requests.find(id);
    if (it == m_requests.end()) {
        return false;
    }
    const auto from = stanza.attribute(u"from"_s);
    if (!isIqResponseSender(from, it->jid, m_ownJid ? m_ownJid() : QString(), it->withoutTo)) {
        warning(u"Ignored received IQ response to request '%1' because of wrong sender '%2' "
                "instead of expected sender '%3'"_s.arg(id, from, it->jid));
        return false;
    }

    auto promise = std::move(it->promise);
    m_requests.erase(it);
    if (type == u"result") {
        promise.finish(Korvi::IqResult(stanza));
        return true;
    }
    KorviIq iq;
    iq.parse(stanza);
    if (const auto error = iq.errorOptional()) {
        promise.finish(Korvi::IqResult(KorviError {error->text(), *error}));
    } else {
        promise.finish(Korvi::IqResult(KorviError {
            u"IQ error"_s,
            KorviStanza::Error(KorviStanza::Error::Cancel,
                               KorviStanza::Error::UndefinedCondition, QString())}));
    }
    return true;
}

void OutgoingIqManager::finish(const QString &id, Korvi::IqResult &&result)
{
    const auto it = m_requests.find(id);
    if (it == m_requests.end()) {
        return;
    }
    auto promise = std::move(it->promise);
    m_requests.erase(it);
    promise.finish(std::move(result));
}

void OutgoingIqManager::cancelAll(const std::function<bool(const QString &id)> &keep)
{
    auto requests = std::exchange(m_requests, {});
    if (keep) {
        for (auto it = requests.begin(); it != requests.end();) {
            if (keep(it.key())) {
                m_requests.insert(it.key(), std::move(it.value()));
                it = requests.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &request : requests) {
        request.promise.finish(Korvi::IqResult(disconnectedError(u"IQ has been cancelled."_s)));
    }
}

void OutgoingIqManager::warning(const QString &text)
{
    if (m_logger) {
        Q_EMIT m_logger->logMessage(KorviLogger::WarningMessage, text);
    }
}

} // namespace Korvi::Private
