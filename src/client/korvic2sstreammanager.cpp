// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvic2sstreammanager_p.h"

#include "korvicsimanager_p.h"
#include "korvilifeguard_p.h"
#include "korvioutgoingclient_p.h"
#include "korvioutgoingiqmanager_p.h"
#include "korvisasl2_p.h"
#include "korviutils.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

using namespace Qt::StringLiterals;

namespace Korvi::Private {

C2sStreamManager::C2sStreamManager(KorviOutgoingClient *client)
    : m_client(client)
{ }

void C2sStreamManager::log(bool warning, const QString &text)
{
    Q_EMIT m_client->logMessage(warning ? KorviLogger::WarningMessage : KorviLogger::DebugMessage,
                                text);
}

KorviTask<void> C2sStreamManager::requestResume()
{
    auto &pending = m_state.emplace<ResumePending>();
    auto task = pending.promise.task();
    m_client->xmppSocket().sendData(serializeXml(
        SmResume {m_client->streamAckManager().lastIncomingSequenceNumber(), smId}));
    return task;
}

KorviTask<void> C2sStreamManager::requestEnable()
{
    auto &pending = m_state.emplace<EnablePending>();
    auto task = pending.promise.task();
    m_client->xmppSocket().sendData(serializeXml(SmEnable {true, 0}));
    return task;
}

void C2sStreamManager::resetForNewStream()
{
    enabled = false;
    resumed = false;
    m_state = std::monostate();
}

HandleElementResult C2sStreamManager::handleElement(const QDomElement &element)
{
    if (auto *pending = std::get_if<ResumePending>(&m_state)) {
        auto promise = std::move(pending->promise);
        m_state = std::monostate();
        if (const auto answer = SmResumed::fromDom(element)) {
            onResumed(*answer);
        } else if (const auto failed = SmFailed::fromDom(element)) {
            onResumeFailed(*failed);
        } else {
            return HandleElementResult::Rejected;
        }
        promise.finish();
        return HandleElementResult::Finished;
    }
    if (auto *pending = std::get_if<EnablePending>(&m_state)) {
        auto promise = std::move(pending->promise);
        m_state = std::monostate();
        if (const auto answer = SmEnabled::fromDom(element)) {
            onEnabled(*answer);
        } else if (SmFailed::fromDom(element)) {
            log(true, u"Failed to enable stream management"_s);
        } else {
            return HandleElementResult::Rejected;
        }
        promise.finish();
        return HandleElementResult::Finished;
    }
    return HandleElementResult::Rejected;
}

void C2sStreamManager::onResumed(const SmResumed &answer)
{
    log(false, u"Stream resumed"_s);
    auto &acks = m_client->streamAckManager();
    // The senders of what it acknowledges resume inside, and may delete the client.
    const LifeGuard alive(m_client);
    acks.handleAcknowledgement(answer.h);
    if (!alive) {
        return;
    }
    enabled = true;
    resumed = true;
    acks.enableStreamManagement(false);
}

void C2sStreamManager::onResumeFailed(const SmFailed &answer)
{
    log(false, u"Stream resumption failed"_s);
    // A server that still knows the old session (after a restart, or when it expired) says how
    // many of its stanzas it handled: those are done and must not reach their recipients twice
    // when the fresh session sends the rest again.
    if (answer.h) {
        m_client->streamAckManager().handleAcknowledgement(*answer.h);
    }
}

void C2sStreamManager::onEnabled(const SmEnabled &answer)
{
    log(false, u"Stream management enabled"_s);
    smId = answer.id;
    canResume = answer.resume;
    // The location belongs to this session alone: without one, the next resumption goes where
    // the client connects anyway, not to a node that an earlier session named.
    if (canResume && !answer.location.isEmpty()) {
        setResumeAddress(answer.location);
    } else {
        resumeHost.clear();
        resumePort = 0;
    }
    // A resumption is reached as securely as the stream that allowed it.
    resumeWithDirectTls = m_client->d->currentAddress.type == ServerAddress::Tls;
    enabled = true;
    // What the queue kept from an earlier session goes to this one: not the requests whose tasks
    // have ended (cancelled with that session), and not under that session's address, which a
    // server refuses as the sender on this one ("invalid-from").
    const auto bareJid = m_client->configuration().jidBare();
    const auto &requests = m_client->iqManager();
    // The senders of what it drops hear of it inside, and may delete the client.
    const LifeGuard alive(m_client);
    m_client->streamAckManager().prepareForNewSession(
        [&](const QString &id) { return requests.hasId(id); },
        [&](const QString &from) { return Korvi::Private::isSameBareJid(from, bareJid); });
    if (!alive) {
        return;
    }
    m_client->streamAckManager().enableStreamManagement(true);
}

void C2sStreamManager::onSasl2Success(const Sasl2::Success &success)
{
    if (success.smResumed) {
        onResumed(*success.smResumed);
    } else if (success.smFailed) {
        onResumeFailed(*success.smFailed);
    }
}

void C2sStreamManager::onBind2Bound(const Bind2Bound &bound)
{
    if (bound.smEnabled) {
        onEnabled(*bound.smEnabled);
    } else if (bound.smFailed) {
        log(true, u"Failed to enable stream management"_s);
    }
}

void C2sStreamManager::addBind2Request(Bind2Request &request, const std::vector<QString> &inlineFeatures)
{
    if (listsFeature(inlineFeatures, ns_stream_management)) {
        request.smEnable = SmEnable {true, 0};
    }
}

bool C2sStreamManager::setResumeAddress(const QString &location)
{
    const auto [host, port] = parseHostAddress(location);
    if (host.isEmpty()) {
        resumeHost.clear();
        resumePort = 0;
        return false;
    }
    resumeHost = host;
    resumePort = port < 1 || port > 65535 ? quint16(5222) : quint16(port);
    return true;
}

} // namespace Korvi::Private
