// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvicallmanager.h"

#include "korvicall.h"
#include "korvicall_p.h"
#include "korvicallmanager_p.h"
#include "korvicallstream_p.h"
#include "korviclient.h"
#include "korviclientextension_p.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korvigstreamer_p.h"
#include "korviiq_p.h"
#include "korvilifeguard_p.h"
#include "korvipresence.h"
#include "korviutils.h"
#include "korviutils_p.h"

#include <QDomElement>

#include <gst/gst.h>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::LifeGuard;

namespace {

// Time-limited credentials are fetched again this long before they end.
constexpr qint64 ExpiryMarginSeconds = 60;
// A failed fetch is not repeated sooner than this.
constexpr qint64 RetryAfterFailureSeconds = 60;

// A peer's session-initiate opens at most this many streams.
constexpr int MaxContents = KorviCallPrivate::MaxStreams;

constexpr QStringView JingleNs = u"urn:xmpp:jingle:1";
constexpr QStringView RtpFeature = u"urn:xmpp:jingle:apps:rtp:1";
constexpr QStringView AudioFeature = u"urn:xmpp:jingle:apps:rtp:audio";
constexpr QStringView VideoFeature = u"urn:xmpp:jingle:apps:rtp:video";
constexpr QStringView IceUdpFeature = u"urn:xmpp:jingle:transports:ice-udp:1";
constexpr QStringView DtlsFeature = u"urn:xmpp:jingle:apps:dtls:0";

// The wire names of the Jingle actions: a request with another one (or none) reaches no call.
constexpr QStringView JingleActions[] = {
    u"content-accept",    u"content-add",      u"content-modify",    u"content-reject",
    u"content-remove",    u"description-info", u"security-info",     u"session-accept",
    u"session-info",      u"session-initiate", u"session-terminate", u"transport-accept",
    u"transport-info",    u"transport-reject", u"transport-replace",
};

KorviJingleReason jingleReason(KorviJingleReason::Type type, const QString &text = {})
{
    return KorviJingleReason(type, text, std::nullopt);
}

KorviStanza::Error jingleError(KorviStanza::Error::Condition condition, const QString &text)
{
    return {KorviStanza::Error::Cancel, condition, text};
}

} // namespace

KorviCallManagerPrivate::KorviCallManagerPrivate(KorviCallManager *q)
    : q(q)
{
}

QList<Korvi::StunServer> KorviCallManagerPrivate::stunServers() const
{
    return stunTurnConfig ? stunTurnConfig->stunServers + fallbackStunServers
                          : fallbackStunServers;
}

std::optional<Korvi::TurnServer> KorviCallManagerPrivate::turnServer() const
{
    if (stunTurnConfig && stunTurnConfig->turnServer) {
        return stunTurnConfig->turnServer;
    }
    return fallbackTurnServer;
}

bool KorviCallManagerPrivate::needsFetch() const
{
    if (!stunTurnConfig || stale) {
        return true;
    }
    const auto now = QDateTime::currentDateTimeUtc();
    if (failedAt.isValid()) {
        return failedAt.secsTo(now) >= RetryAfterFailureSeconds;
    }
    return stunTurnConfig->expires && now.secsTo(*stunTurnConfig->expires) < ExpiryMarginSeconds;
}

KorviCallManager::KorviCallManager()
    : d(std::make_unique<KorviCallManagerPrivate>(this))
{
    if (!gst_is_initialized()) {
        gst_init(nullptr, nullptr);
    }
    d->supportsDtls = Korvi::Private::hasGstFeature("dtlsdec") && Korvi::Private::hasGstFeature("dtlsenc");
}

KorviCallManager::~KorviCallManager() = default;

void KorviCallManager::onRegistered(KorviClient *client)
{
    // A new session may come with new services or credentials.
    connect(client, &KorviClient::connected, this, [this] {
        if (this->client()
            && this->client()->streamManagementState() != KorviClient::StreamManagementResumed) {
            d->stale = true;
        }
    });
    connect(client, &KorviClient::disconnected, this, &KorviCallManager::onDisconnected);
    connect(client, &KorviClient::presenceReceived, this, &KorviCallManager::onPresenceReceived);
}

void KorviCallManager::onUnregistered(KorviClient *client)
{
    disconnect(client, nullptr, this, nullptr);
}

bool KorviCallManager::dtlsRequired() const
{
    return d->dtlsRequired;
}

void KorviCallManager::setDtlsRequired(bool required)
{
    d->dtlsRequired = required;
}

std::chrono::milliseconds KorviCallManager::ringingTimeout() const
{
    return d->ringingTimeout;
}

void KorviCallManager::setRingingTimeout(std::chrono::milliseconds timeout)
{
    d->ringingTimeout = timeout;
}

QStringList KorviCallManager::discoveryFeatures() const
{
    QStringList features {JingleNs.toString(), RtpFeature.toString(), AudioFeature.toString(),
                          VideoFeature.toString(), IceUdpFeature.toString()};
    if (d->supportsDtls) {
        features.append(DtlsFeature.toString());
    }
    return features;
}

std::unique_ptr<KorviCall> KorviCallManager::call(const QString &jid, Media media,
                                                  const QString &sid)
{
    const auto refuse = [&](const QString &message, const QString &callSid) {
        // The application may delete the manager in its logMessage() slot.
        const LifeGuard alive(this);
        Q_EMIT logMessage(KorviLogger::WarningMessage, message);
        return std::make_unique<KorviCall>(jid, callSid, KorviCall::OutgoingDirection,
                                           KorviCall::FinishedState, KorviError {message, {}},
                                           alive ? this : nullptr);
    };
    if (jid.isEmpty()) {
        return refuse(u"Refusing to call an empty jid"_s, sid);
    }
    if (client() && Korvi::Private::isSameJid(jid, client()->configuration().jid())) {
        return refuse(u"Refusing to call self"_s, sid);
    }
    const auto callSid = sid.isEmpty() ? KorviUtils::generateStanzaUuid() : sid;
    if (d->findCall(callSid)) {
        return refuse(u"Call with the same 'sid' already in progress."_s, callSid);
    }
    if (d->dtlsRequired && !d->supportsDtls) {
        return refuse(u"DTLS encryption for calls is required, but not supported locally."_s,
                      callSid);
    }
    if (!client() || !client()->findExtension<KorviDiscoveryManager>()) {
        return refuse(u"Refusing to call without a service discovery manager"_s, callSid);
    }
    auto call = std::make_unique<KorviCall>(jid, callSid, KorviCall::OutgoingDirection, this);
    if (call->state() == KorviCall::FinishedState) {
        // The pipeline could not be built; the call carries the error.
        return call;
    }
    // With the peer's features and the STUN and TURN services cached the set-up waits for
    // nothing: it starts on the next pass, so that streamCreated() and the call's other signals
    // reach the slots the caller connects after this returns.
    QMetaObject::invokeMethod(
        call.get(),
        [call = call.get(), media] {
            auto *callPrivate = KorviCallPrivate::get(call);
            if (call->state() != KorviCall::ConnectingState) {
                return;
            }
            // The manager, or its client and discovery, may have gone meanwhile.
            const auto *manager = callPrivate->manager.data();
            if (!manager || !manager->client()
                || !manager->client()->findExtension<KorviDiscoveryManager>()) {
                call->terminated();
                return;
            }
            KorviCallManagerPrivate::get(callPrivate->manager)->setUpOutgoing(call, media);
        },
        Qt::QueuedConnection);
    return call;
}

bool KorviCallManager::handleStanza(const QDomElement &element)
{
    const auto [isRequest, tagName, xmlns] = Korvi::Private::checkIsIqRequest(element);
    if (!isRequest || tagName != u"jingle" || xmlns != JingleNs) {
        return false;
    }
    const auto id = element.attribute(u"id"_s);
    const auto from = element.attribute(u"from"_s);
    // Handling the request may end a call whose slot deletes the manager: the answer goes out
    // through the client all the same.
    const QPointer<KorviClient> client = this->client();
    std::variant<KorviIq, KorviStanza::Error> reply;
    const auto action = element.firstChildElement(u"jingle"_s).attribute(u"action"_s);
    if (std::find(std::begin(JingleActions), std::end(JingleActions), action)
        == std::end(JingleActions)) {
        reply = KorviStanza::Error(KorviStanza::Error::Cancel, KorviStanza::Error::BadRequest,
                                   u"Unknown or missing Jingle action."_s);
    } else {
        KorviJingleIq iq;
        iq.parse(element);
        iq.setE2eeMetadata(std::nullopt);
        reply = d->handleIq(std::move(iq));
    }
    if (!client) {
        return true;
    }
    if (auto *error = std::get_if<KorviStanza::Error>(&reply)) {
        KorviIq errorIq(KorviIq::Error);
        errorIq.setError(*error);
        Korvi::Private::sendIqReply(client, id, from, std::nullopt, std::move(errorIq));
    } else {
        Korvi::Private::sendIqReply(client, id, from, std::nullopt,
                                    std::move(std::get<KorviIq>(reply)));
    }
    return true;
}

void KorviCallManagerPrivate::addCall(KorviCall *call)
{
    calls.append(call);
    QObject::connect(call, &QObject::destroyed, q, &KorviCallManager::onCallDestroyed);
}

KorviCall *KorviCallManagerPrivate::findCall(const QString &sid) const
{
    for (auto *call : calls) {
        if (call->sid() == sid) {
            return call;
        }
    }
    return nullptr;
}

KorviTask<void> KorviCallManagerPrivate::setUpOutgoing(KorviCall *call, KorviCallManager::Media media)
{
    // Everything after a wait is bound to the call (and the manager): `this` is reached only
    // through the manager's pointer, which the call's private object guards.
    auto *manager = q;
    const auto fail = [call](const QString &message) {
        // The application may delete the call in its logMessage() slot.
        const LifeGuard alive(call);
        Q_EMIT call->logMessage(KorviLogger::WarningMessage, message);
        if (!alive) {
            return;
        }
        KorviCallPrivate::get(call)->error = KorviError {message, {}};
        // Streams made already give up their sockets (and relay allocations) now, not when the
        // application deletes the call.
        call->terminated();
    };
    auto *discovery = manager->client()->findExtension<KorviDiscoveryManager>();
    auto infoTask = discovery->info(call->jid(), {}, KorviDiscoveryManager::UseCache);
    infoTask.withContext(call);
    auto info = co_await infoTask;
    auto *callPrivate = KorviCallPrivate::get(call);
    if (!callPrivate->manager) {
        callPrivate->q->terminated();
        co_return;
    }
    // A call hung up meanwhile has ended or is ending: nothing more is built or sent for it.
    if (call->state() != KorviCall::ConnectingState) {
        co_return;
    }
    if (auto *error = std::get_if<KorviError>(&info)) {
        fail(u"Error fetching service discovery features for calling %1: %2"_s.arg(
            call->jid(), error->description));
        co_return;
    }
    const auto features = std::get<KorviDiscoInfo>(info).features();
    const std::pair<QStringView, QString> required[] = {
        {JingleNs, u"Remote does not support Jingle"_s},
        {RtpFeature, u"Remote does not support Jingle RTP"_s},
        {AudioFeature, u"Remote does not support Jingle RTP audio"_s},
        {IceUdpFeature, u"Remote does not support Jingle ICE-UDP"_s},
    };
    for (const auto &[feature, message] : required) {
        if (!features.contains(feature)) {
            fail(message);
            co_return;
        }
    }
    if (media == KorviCallManager::AudioVideo && !features.contains(VideoFeature)) {
        fail(u"Remote does not support Jingle RTP video"_s);
        co_return;
    }
    auto *self = KorviCallManagerPrivate::get(callPrivate->manager);
    callPrivate->useDtls = self->supportsDtls && features.contains(DtlsFeature);
    callPrivate->videoSupported = features.contains(VideoFeature);
    if (!callPrivate->useDtls && self->dtlsRequired) {
        fail(u"Remote does not support DTLS, but required locally."_s);
        co_return;
    }
    auto refresh = callPrivate->manager->refreshStunTurnConfig();
    refresh.withContext(call);
    co_await refresh;
    callPrivate = KorviCallPrivate::get(call);
    if (!callPrivate->manager) {
        call->terminated();
        co_return;
    }
    if (call->state() != KorviCall::ConnectingState) {
        co_return;
    }
    // streamCreated() may delete the call, or the manager.
    const LifeGuard alive(call);
    auto *audio = callPrivate->createStream(u"audio"_s, u"initiator"_s, u"microphone"_s);
    if (!alive) {
        co_return;
    }
    if (!audio) {
        fail(callPrivate->streamError.isEmpty() ? u"Could not create the audio stream"_s
                                                : callPrivate->streamError);
        co_return;
    }
    if (media == KorviCallManager::AudioVideo) {
        auto *video = callPrivate->createStream(u"video"_s, u"initiator"_s, u"webcam"_s);
        if (!alive) {
            co_return;
        }
        if (!video && !callPrivate->streamError.isEmpty()) {
            fail(callPrivate->streamError);
            co_return;
        }
    }
    if (!callPrivate->manager) {
        call->terminated();
        co_return;
    }
    self = KorviCallManagerPrivate::get(callPrivate->manager);
    self->addCall(call);
    callPrivate->sendInvite();
}

std::variant<KorviIq, KorviStanza::Error> KorviCallManagerPrivate::handleIq(KorviJingleIq &&iq)
{
    if (iq.type() != KorviIq::Set) {
        return jingleError(KorviStanza::Error::BadRequest, u"Jingle IQ only supports type 'set'."_s);
    }
    if (iq.action() != KorviJingleIq::SessionInitiate) {
        auto *call = findCall(iq.sid());
        // Only the call's own peer may speak for its session.
        if (call && Korvi::Private::isSameJid(call->jid(), iq.from())) {
            return KorviCallPrivate::get(call)->handleRequest(iq);
        }
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"Remote party %1 sent a request for an unknown call %2"_s.arg(
                                 iq.from(), iq.sid()));
        return jingleError(KorviStanza::Error::ItemNotFound, u"Unknown call."_s);
    }

    if (iq.sid().isEmpty() || findCall(iq.sid())) {
        return jingleError(KorviStanza::Error::Conflict, u"Invalid 'sid' value."_s);
    }
    const auto contents = iq.contents();
    const auto reject = [&](const QString &text) {
        postTerminate(iq.from(), iq.sid(),
                      jingleReason(KorviJingleReason::FailedApplication, text));
        return KorviIq();
    };
    // Nothing is built for a session that cannot be taken: no pipeline, no socket.
    if (*pendingIncomingCalls >= MaxPendingIncomingCalls) {
        postTerminate(iq.from(), iq.sid(), jingleReason(KorviJingleReason::Busy));
        return KorviIq();
    }
    if (contents.isEmpty() || contents.size() > MaxContents) {
        return reject(u"Unsupported number of contents."_s);
    }
    // DTLS cannot be turned off by one content without a fingerprint: any fingerprint makes the
    // call encrypted, and then every content needs one.
    const bool offered = std::any_of(contents.cbegin(), contents.cend(), [](const auto &content) {
        return !content.transportFingerprint().isEmpty();
    });
    if (offered && !supportsDtls) {
        return reject(u"DTLS is not supported."_s);
    }
    if ((offered || dtlsRequired)
        && std::any_of(contents.cbegin(), contents.cend(), [](const auto &content) {
               return content.transportFingerprint().isEmpty();
           })) {
        return reject(u"DTLS required."_s);
    }

    auto call = std::make_unique<KorviCall>(iq.from(), iq.sid(), KorviCall::IncomingDirection, q);
    if (call->state() == KorviCall::FinishedState) {
        return reject(call->error() ? call->error()->description : QString());
    }
    auto *callPrivate = KorviCallPrivate::get(call.get());
    callPrivate->useDtls = offered;
    // A caller that vanishes without a terminate does not keep the call ringing.
    callPrivate->armRingingLimit();
    addCall(call.get());
    ++*pendingIncomingCalls;
    QMetaObject::invokeMethod(
        q,
        [this, call = std::move(call), contents]() mutable {
            setUpIncoming(std::move(call), contents);
        },
        Qt::QueuedConnection);
    Q_EMIT q->logMessage(KorviLogger::DebugMessage,
                         u"Adding new incoming call (sid=%1)"_s.arg(iq.sid()));
    return KorviIq();
}

KorviTask<void> KorviCallManagerPrivate::setUpIncoming(std::unique_ptr<KorviCall> call,
                                                       QList<KorviJingleIq::Content> contents)
{
    auto *manager = q;
    // The call counts against the bound until the application takes it or, when the manager
    // keeps it to end it, until it is gone.
    struct Pending
    {
        std::shared_ptr<int> counter;
        bool counting = true;
        ~Pending()
        {
            if (counting) {
                --*counter;
            }
        }
        void handOver(KorviCall *call)
        {
            counting = false;
            QObject::connect(call, &QObject::destroyed, [counter = counter] { --*counter; });
        }
    } pending {pendingIncomingCalls};

    auto refresh = manager->refreshStunTurnConfig();
    refresh.withContext(manager);
    co_await refresh;

    // Ended before it was offered (the caller's terminate, the ringing limit): nothing is built
    // or sent for it, and it goes now.
    if (call->state() != KorviCall::ConnectingState) {
        co_return;
    }
    auto *callPrivate = KorviCallPrivate::get(call.get());
    const auto giveUp = [&] {
        callPrivate->terminate(jingleReason(KorviJingleReason::FailedApplication), true);
        // Deleted once its session-terminate went out (or the time for it is over).
        auto *released = call.release();
        released->setParent(manager);
        pending.handOver(released);
        // Finished by the answer (or the time limit), not here: a deletion queued now could run
        // before the queued session-terminate and drop it.
        QObject::connect(released, &KorviCall::finished, released, &QObject::deleteLater);
        // Without a manager or client terminate() has finished it already.
        if (released->state() == KorviCall::FinishedState) {
            released->deleteLater();
        }
    };
    for (const auto &content : std::as_const(contents)) {
        auto *stream = callPrivate->createStream(content.descriptionMedia(), content.creator(),
                                                 content.name());
        if (!stream || !callPrivate->negotiatePayloadTypes(stream, content)
            || !callPrivate->handleRemoteTransport(stream, content, true)) {
            giveUp();
            co_return;
        }
    }
    if (call->state() != KorviCall::ConnectingState) {
        co_return;
    }
    auto ringing = callPrivate->createIq(KorviJingleIq::SessionInfo);
    ringing.setRtpSessionState(KorviJingleIq::RtpSessionStateRinging());
    callPrivate->sendRequest(std::move(ringing));

    // The application may delete the manager in its slot; an untaken call then ends with it.
    const LifeGuard managerAlive(manager);
    Q_EMIT manager->callReceived(call);
    if (!managerAlive || !call) {
        co_return;
    }
    auto *released = call.release();
    released->setParent(manager);
    pending.handOver(released);
    QObject::connect(released, &KorviCall::finished, released, &QObject::deleteLater);
    // Its signals may still reach a slot the application connected in callReceived().
    const LifeGuard alive(released);
    released->decline();
    if (!alive) {
        co_return;
    }
    // A call that finished meanwhile emits finished() no more.
    if (released->state() == KorviCall::FinishedState) {
        released->deleteLater();
    }
}

void KorviCallManagerPrivate::postTerminate(const QString &to, const QString &sid,
                                            const KorviJingleReason &reason)
{
    KorviJingleIq iq;
    if (q->client()) {
        iq.setFrom(q->client()->configuration().jid());
    }
    iq.setTo(to);
    iq.setType(KorviIq::Set);
    iq.setAction(KorviJingleIq::SessionTerminate);
    iq.setSid(sid);
    iq.setActionReason(reason);
    QMetaObject::invokeMethod(
        q,
        [manager = q, iq = std::move(iq)]() mutable {
            if (manager->client()) {
                manager->client()->sendIq(std::move(iq));
            }
        },
        Qt::QueuedConnection);
}

void KorviCallManager::onCallDestroyed(QObject *object)
{
    // The call is half destroyed: compared by address only.
    d->calls.removeIf([object](KorviCall *call) {
        return static_cast<const void *>(call) == static_cast<const void *>(object);
    });
}

void KorviCallManager::onDisconnected()
{
    const auto calls = d->calls;
    for (const QPointer<KorviCall> call : calls) {
        if (call) {
            KorviCallPrivate::get(call)->terminate(jingleReason(KorviJingleReason::Gone),
                                                   false);
        }
    }
}

void KorviCallManager::onPresenceReceived(const KorviPresence &presence)
{
    if (presence.type() != KorviPresence::Unavailable) {
        return;
    }
    for (auto *call : std::as_const(d->calls)) {
        if (Korvi::Private::isSameJid(call->jid(), presence.from())) {
            auto *callPrivate = KorviCallPrivate::get(call);
            callPrivate->error = KorviError {u"Received unavailable presence"_s, {}};
            callPrivate->terminate(jingleReason(KorviJingleReason::Gone), false);
            return;
        }
    }
}

void KorviCallManager::setFallbackStunServers(const QList<Korvi::StunServer> &servers)
{
    const auto invalid = std::count_if(servers.cbegin(), servers.cend(),
                                       [](const auto &server) { return server.host.isNull(); });
    if (invalid > 0) {
        Q_EMIT logMessage(
            KorviLogger::WarningMessage,
            u"Fallback STUN servers contains %1 invalid servers with a null host address."_s.arg(
                invalid));
    }
    d->fallbackStunServers = servers;
}

void KorviCallManager::setFallbackTurnServer(const std::optional<Korvi::TurnServer> &server)
{
    if (server && server->host.isNull()) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"Fallback TURN server has invalid null host address."_s);
    }
    d->fallbackTurnServer = server;
}

KorviTask<void> KorviCallManager::refreshStunTurnConfig()
{
    if (d->pendingRefresh) {
        d->pendingRefresh->emplace_back();
        return d->pendingRefresh->back().task();
    }
    if (!d->needsFetch() || !client()) {
        KorviPromise<void> ready;
        auto task = ready.task();
        ready.finish();
        return task;
    }
    d->pendingRefresh.emplace(1);
    auto task = d->pendingRefresh->front().task();
    d->stale = false;
    d->fetch(this);
    return task;
}

KorviTask<void> KorviCallManagerPrivate::fetch(KorviCallManager *q)
{
    auto running = Korvi::Private::fetchStunTurnConfig(q->client(), q);
    running.withContext(q);
    auto result = co_await running;
    if (auto *config = std::get_if<Korvi::Private::StunTurnConfig>(&result)) {
        stunTurnConfig = std::move(*config);
        failedAt = {};
    } else {
        Q_EMIT q->logMessage(KorviLogger::WarningMessage,
                             u"Could not fetch STUN/TURN servers: %1"_s.arg(
                                 std::get<KorviError>(result).description));
        // What an earlier fetch found stays; without it only the fallbacks are used.
        if (!stunTurnConfig) {
            stunTurnConfig = Korvi::Private::StunTurnConfig();
        }
        failedAt = QDateTime::currentDateTimeUtc();
    }
    auto waiting = std::move(*pendingRefresh);
    pendingRefresh.reset();
    for (auto &promise : waiting) {
        promise.finish();
    }
}
