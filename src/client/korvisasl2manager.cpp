// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisasl2manager_p.h"

#include "korviconfiguration.h"
#include "korvicredentialdata_p.h"
#include "korvisaslusability_p.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QDomElement>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

// Runs the SASL 2 login of a stream and looks after the FAST token that later logins can use.
// authenticate() picks a mechanism, sends the request and puts the mechanism client and a promise
// into m_state; handleElement() feeds the server's elements to them until finish() empties m_state
// and resolves the promise. FastTokenManager reads and replaces the token in the configuration's
// credentials. Its onSasl2Authenticate() has to see the request before authenticate() serializes
// it, and onSasl2Success() relies on the mechanism remembered there.
Sasl2Manager::Sasl2Manager(SendDataInterface *socket)
    : m_socket(socket)
{ }

Sasl2Manager::~Sasl2Manager() = default;

KorviTask<Sasl2Manager::Result> Sasl2Manager::authenticate(Sasl2::Authenticate &&request,
                                                           const KorviConfiguration &config,
                                                           const Sasl2::StreamFeature &feature,
                                                           KorviLoggable *logger)
{
    const auto userAgent = config.sasl2UserAgent();

    auto candidates = feature.mechanisms;
    // FAST takes the server's offer, the setting and a user agent together. If one is missing, the
    // FAST mechanisms stay out of the candidates and fastNames below is empty, so the attempt does
    // not count as a FAST one.
    const bool fastOffered
        = feature.fast && config.useFastTokenAuthentication() && userAgent.has_value();
    if (fastOffered) {
        candidates.append(
            QList<QString>(feature.fast->mechanisms.begin(), feature.fast->mechanisms.end()));
    }

    auto init = initSaslAuthentication(config, candidates, logger);
    if (auto *failure = std::get_if<AuthenticationFailure>(&init)) {
        return makeReadyTask(Result(std::move(*failure)));
    }
    // These names refer to the parts inside init, so the moves further down empty init. The client
    // is still needed for its mechanism name before it moves into m_state.
    auto &[client, initialResponse] = std::get<SaslInit>(init);

    request.mechanism = client->mechanism().toString();
    request.initialResponse = std::move(initialResponse);

    const auto &fastNames = fastOffered ? feature.fast->mechanisms : std::vector<QString>();
    // The chosen name alone decides: a mechanism from the feature's FAST list sets the flag, while
    // one found only in the ordinary list leaves it false.
    fastMechanismUsed
        = std::find(fastNames.begin(), fastNames.end(), request.mechanism) != fastNames.end();
    if (fastMechanismUsed) {
        request.fast = FastRequest {};
    }

    if (userAgent) {
        // This check comes before anything is sent and before m_state is replaced, so a null
        // device ID starts no exchange.
        if (userAgent->deviceId().isNull()) {
            return makeReadyTask(
                Result(authenticationFailure(u"Invalid user-agent: device ID must be set."_s,
                                             Korvi::AuthenticationError::ProcessingError)));
        }
        request.userAgent = Sasl2::UserAgent {userAgent->deviceId(), userAgent->softwareName(),
                                              userAgent->deviceName()};
    }

    m_socket->sendData(serializeXml(request));

    // An exchange that was still running is superseded; its awaiter learns so last, since it
    // may react by destroying this manager.
    auto previous = std::exchange(m_state, State {std::move(client), {}, {}});
    // Fetched before the previous awaiter runs, because m_state may be gone afterwards. From there
    // on only the locals previous and task may be used.
    auto task = m_state->promise.task();
    if (previous) {
        previous->promise.finish(
            Result(authenticationFailure(u"Authentication was restarted before it finished"_s,
                                         Korvi::AuthenticationError::ProcessingError)));
    }
    return task;
}

// Requires a running exchange, since m_state is dereferenced unchecked. Callers must return right
// after it without reading a member, and the result must not refer to the mechanism client, which
// is destroyed before the promise is finished.
void Sasl2Manager::finish(Result &&result)
{
    // Taken out first: the awaiter runs inside finish() and may destroy this manager, and with
    // the client stream the mechanism's parent, so the mechanism goes before it runs.
    auto state = std::move(*m_state);
    // Moving from an optional leaves it engaged, so it needs the reset. Without it handleElement()
    // would go on accepting elements, and an awaiter that starts a new attempt would find a stale
    // exchange to supersede.
    m_state.reset();
    state.client.reset();
    state.promise.finish(std::move(result));
}

// Accepted means that the exchange goes on, Finished that the promise has been resolved. Rejected
// leaves the element to the caller: either no exchange is running or the element is none of those
// tried here.
HandleElementResult Sasl2Manager::handleElement(const QDomElement &element)
{
    using Type = Korvi::AuthenticationError::Type;

    if (!m_state) {
        return HandleElementResult::Rejected;
    }

    if (const auto challenge = Sasl2::Challenge::fromDom(element)) {
        if (const auto response = m_state->client->respond(challenge->value)) {
            m_socket->sendData(serializeXml(Sasl2::Response {*response}));
            return HandleElementResult::Accepted;
        }
        finish(
            authenticationFailure(u"Could not respond to SASL challenge"_s, Type::ProcessingError));
        return HandleElementResult::Finished;
    }

    if (auto success = Sasl2::Success::fromDom(element)) {
        // The server's last message may come as the success's additional data.
        if (!isSuccessVerified(*m_state->client, success->additionalData)) {
            // Cleared before finish(), because the awaiter runs inside that call and must already
            // see the final value.
            fastMechanismUsed = false;
            finish(unverifiedServerFailure(*m_state->client));
            return HandleElementResult::Finished;
        }
        finish(std::move(*success));
        return HandleElementResult::Finished;
    }

    if (auto failure = Sasl2::Failure::fromDom(element)) {
        // The expected reply to the Abort sent for a Continue. It is reported as unsupported
        // tasks, with the Continue as detail, instead of as a plain "aborted". An abort without a
        // pending Continue is handled as an ordinary failure below.
        if (failure->condition == Sasl::ErrorCondition::Aborted && m_state->pendingContinue) {
            auto pending = std::move(*m_state->pendingContinue);
            // Copied, because pending itself moves into the same error as its detail.
            auto text = pending.text;
            finish(AuthenticationFailure {u"Required authentication tasks not supported."_s,
                                          Korvi::AuthenticationError {Type::UnsupportedTasks,
                                                                      std::move(text),
                                                                      std::move(pending)}});
            return HandleElementResult::Finished;
        }
        auto message = authenticationFailedMessage(failure->text, failure->condition);
        // Braced initializers are evaluated from left to right, so the condition and text are read
        // before the failure is moved into the last member. The message above is built first for
        // the same reason.
        Korvi::AuthenticationError error {Sasl::authenticationErrorType(failure->condition),
                                          failure->text, std::move(*failure)};
        finish(AuthenticationFailure {std::move(message), std::move(error)});
        return HandleElementResult::Finished;
    }

    if (auto continuation = Sasl2::Continue::fromDom(element)) {
        // The promise stays open here: the Continue is kept until the server answers the Abort,
        // and the Failure branch then finishes the task.
        m_state->pendingContinue = std::move(*continuation);
        m_socket->sendData(serializeXml(Sasl2::Abort {u"SASL 2 tasks are not supported."_s}));
        return HandleElementResult::Accepted;
    }

    return HandleElementResult::Rejected;
}

FastTokenManager::FastTokenManager(KorviConfiguration *config)
    : m_config(config)
{ }

bool FastTokenManager::hasToken() const
{
    // as_const selects the read-only accessor; the writable one is needed only where
    // onSasl2Success() stores a token.
    return std::as_const(*m_config).credentialData().htToken.has_value();
}

void FastTokenManager::onSasl2Authenticate(Sasl2::Authenticate &request,
                                           const Sasl2::StreamFeature &feature)
{
    // Both results belong to a single attempt. A mechanism left over from an earlier one would be
    // attached to a token that the server issues unasked.
    requestedMechanism.reset();
    tokenChanged = false;
    // A stored token this attempt cannot use (its mechanism is no longer offered) is as good as
    // none: the login then goes by password, and a token that works next time is needed.
    const bool newTokenNeeded = !hasToken() || fastFailed || !isTokenUsable(feature);
    // Cleared after newTokenNeeded has read it, so one failed token login forces a new request in
    // the next attempt only.
    fastFailed = false;

    if (!feature.fast || !m_config->useFastTokenAuthentication() || !m_config->sasl2UserAgent()
        || !newTokenNeeded) {
        return;
    }

    std::optional<SaslHtMechanism> best;
    // Takes the highest-ranked mechanism; names that do not parse are skipped, and among equals
    // the first stays because the comparison is strict.
    for (const auto &name : feature.fast->mechanisms) {
        const auto mechanism = SaslHtMechanism::fromString(name);
        // The library offers no channel binding, so a token bound to a channel could never be used.
        if (mechanism && mechanism->channelBinding == SaslHtMechanism::ChannelBinding::None
            && (!best || *mechanism > *best)) {
            best = mechanism;
        }
    }
    if (!best) {
        return;
    }
    // Remembered for onSasl2Success(), which stores the issued token under this mechanism.
    requestedMechanism = best;
    request.tokenRequest = FastTokenRequest {best->toString()};
}

bool FastTokenManager::isTokenUsable(const Sasl2::StreamFeature &feature) const
{
    const auto &token = std::as_const(*m_config).credentialData().htToken;
    if (!token || !feature.fast) {
        return false;
    }
    // The names as the SASL 2 manager compares them when it picks the token.
    const auto &offered = feature.fast->mechanisms;
    // Being offered is not enough: the configuration must also allow the mechanism, or the login
    // could not pick the token and no replacement would be requested.
    return std::find(offered.begin(), offered.end(), token->mechanism.toString()) != offered.end()
        && isSaslMechanismUsable(token->mechanism, *m_config);
}

void FastTokenManager::onFastFailed()
{
    // Takes effect in the next onSasl2Authenticate(), which then asks for a new token even though
    // one is stored.
    fastFailed = true;
}

void FastTokenManager::onSasl2Success(const Sasl2::Success &success)
{
    if (!success.token) {
        return;
    }
    const auto &stored = std::as_const(*m_config).credentialData().htToken;
    // A token the client did not ask for renews the stored one.
    const auto mechanism = requestedMechanism
        ? requestedMechanism
        : (stored ? std::optional(stored->mechanism) : std::nullopt);
    // With neither a requested mechanism nor a stored token, nothing tells which mechanism the new
    // token belongs to, so it is ignored.
    if (!mechanism) {
        return;
    }
    // Replaces the stored token, so the credentials hold one at most. The mechanism was copied
    // beforehand, as stored refers to the value being overwritten.
    m_config->credentialData().htToken
        = HtToken {*mechanism, success.token->token, success.token->expiry};
    tokenChanged = true;
}

} // namespace Korvi::Private
