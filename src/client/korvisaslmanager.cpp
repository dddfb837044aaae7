// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisaslmanager_p.h"

#include "korviconfiguration.h"
#include "korvidom_p.h"
#include "korviloggable.h"
#include "korvisaslusability_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QDomElement>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

// Chooses a SASL mechanism, prepares its client and runs the SASL exchange with the server. The
// choice drops disabled and unusable names, then takes the configured mechanism if it is left,
// else the highest-ranked one. initSaslAuthentication() turns the choice into a client with its
// first response and serves both SaslManager and Sasl2Manager. SaslManager::authenticate() sends
// that response, and handleElement() passes the server's messages to m_client until finish()
// resolves m_promise. A set m_promise marks a running exchange, and m_client may be used only
// while it is set.
SaslMechanismChoice chooseSaslMechanism(const KorviConfiguration &config,
                                        const QList<QString> &offered)
{
    SaslMechanismChoice choice;
    const auto disabled = config.disabledSaslMechanisms();

    QList<SaslMechanism> usable;
    for (const auto &name : offered) {
        // Tested before the name is parsed, so a disabled name is recorded whether or not the
        // library supports it. With PLAIN and SCRAM-SHA-1 offered and PLAIN disabled, PLAIN lands
        // in disabledOffered and only SCRAM-SHA-1 is considered further.
        if (disabled.contains(name)) {
            choice.disabledOffered.append(name);
            continue;
        }
        if (auto mechanism = SaslMechanism::fromString(name);
            mechanism && isSaslMechanismUsable(*mechanism, config)) {
            usable.append(std::move(*mechanism));
        }
    }
    // The end of the function dereferences the result of max_element, which needs at least one
    // element.
    if (usable.isEmpty()) {
        return choice;
    }

    // The configured mechanism is a wish, not a demand: if it is not offered, disabled or not
    // usable, the ranking below decides.
    if (const auto preferred = SaslMechanism::fromString(config.saslAuthMechanism());
        preferred && usable.contains(*preferred)) {
        return {preferred, {}};
    }

    // max_element keeps the first of equal elements.
    choice.mechanism = *std::max_element(usable.cbegin(), usable.cend());
    return choice;
}

// Goes through the same choice as a real login, so the two agree for the same configuration and
// offer.
bool isSaslMechanismAvailable(const KorviConfiguration &config, const QList<QString> &offered)
{
    return chooseSaslMechanism(config, offered).mechanism.has_value();
}

AuthenticationFailure authenticationFailure(const QString &message,
                                            Korvi::AuthenticationError::Type type)
{
    return {message, Korvi::AuthenticationError {type, {}, {}}};
}

// The server's own text comes first, then the name of the condition. With an empty text and no
// condition the result is "Authentication failed: not-authorized".
QString authenticationFailedMessage(const QString &text,
                                    std::optional<Sasl::ErrorCondition> condition)
{
    const QString reason = !text.isEmpty() ? text
        : condition                        ? Sasl::errorConditionToString(*condition)
                                           : u"not-authorized"_s;
    return u"Authentication failed: %1"_s.arg(reason);
}

// Sends nothing and touches no manager, so a caller can return the failure while an exchange of
// its own is still running.
std::variant<SaslInit, AuthenticationFailure>
initSaslAuthentication(const KorviConfiguration &config, const QList<QString> &offered,
                       KorviLoggable *logger)
{
    using Type = Korvi::AuthenticationError::Type;

    const auto choice = chooseSaslMechanism(config, offered);
    if (!choice.mechanism) {
        // Disabled names are listed in the message so that a login blocked by the configuration
        // can be told from one where the server offers nothing usable. With only PLAIN offered and
        // disabled, it ends in "(PLAIN is disabled)".
        if (choice.disabledOffered.isEmpty()) {
            return authenticationFailure(u"No supported SASL mechanism available"_s,
                                         Type::NoSupportedMechanism);
        }
        return authenticationFailure(
            u"No supported SASL mechanism available (%1 is disabled)"_s.arg(
                choice.disabledOffered.join(u", ")),
            Type::NoSupportedMechanism);
    }

    auto client = KorviSaslClient::create(*choice.mechanism, logger);
    if (!client) {
        return authenticationFailure(u"SASL mechanism negotiation failed"_s, Type::ProcessingError);
    }
    if (logger) {
        Q_EMIT logger->logMessage(
            KorviLogger::InformationMessage,
            u"SASL mechanism '%1' selected"_s.arg(client->mechanism().toString()));
    }

    // Host, service type, user name and credentials must be set before respond(), which builds the
    // first message from them.
    client->setHost(config.domain());
    client->setServiceType(u"xmpp"_s);
    client->setUsername(config.user());
    client->setCredentials(config.credentialData());

    auto initialResponse = client->respond({});
    // Only a missing value is a failure; a response that is present but empty is passed on.
    if (!initialResponse) {
        return authenticationFailure(u"SASL initial response failed"_s, Type::ProcessingError);
    }
    return SaslInit {std::move(client), std::move(*initialResponse)};
}

// Mechanisms without a server proof pass at once. For the others a success from the server is not
// enough: the client must have verified the proof, either in an earlier challenge or from the
// additional data.
bool isSuccessVerified(KorviSaslClient &client, const std::optional<QByteArray> &additionalData)
{
    if (!client.hasServerProof()) {
        return true;
    }
    // Skipped when the proof has already been verified. The return value of respond() is not
    // needed, as only the verification state it leaves behind counts.
    if (!client.isServerVerified() && additionalData) {
        client.respond(*additionalData);
    }
    return client.isServerVerified();
}

AuthenticationFailure unverifiedServerFailure(const KorviSaslClient &client)
{
    return authenticationFailure(
        u"The server did not prove that it knows the credentials (%1)"_s.arg(
            client.mechanism().toString()),
        Korvi::AuthenticationError::ProcessingError);
}

SaslManager::SaslManager(SendDataInterface *socket)
    : m_socket(socket)
{ }

SaslManager::~SaslManager() = default;

KorviTask<SaslManager::Result> SaslManager::authenticate(const KorviConfiguration &config,
                                                         const QList<QString> &offered,
                                                         KorviLoggable *logger)
{
    auto init = initSaslAuthentication(config, offered, logger);
    // Returns before m_promise and m_client are touched, so a running exchange continues after a
    // local failure.
    if (auto *failure = std::get_if<AuthenticationFailure>(&init)) {
        return makeReadyTask(Result(std::move(*failure)));
    }
    auto &[client, initialResponse] = std::get<SaslInit>(init);

    m_socket->sendData(serializeXml(Sasl::Auth {client->mechanism().toString(), initialResponse}));

    // An exchange that was still running is superseded; its awaiter learns so last, since it
    // may react by destroying this manager.
    auto previous = std::exchange(m_promise, KorviPromise<Result>());
    auto task = m_promise->task();
    // Replaces the old client before the old awaiter runs. That awaiter then meets a complete new
    // exchange, and no member is written after it has possibly destroyed this manager.
    m_client = std::move(client);
    if (previous) {
        previous->finish(
            Result(authenticationFailure(u"Authentication was restarted before it finished"_s,
                                         Korvi::AuthenticationError::ProcessingError)));
    }
    return task;
}

// Requires m_promise to be set. Callers return straight afterwards without using a member.
// m_client is kept until the next attempt replaces it.
void SaslManager::finish(Result &&result)
{
    // Taken out first: the awaiter runs inside finish() and may destroy this manager.
    auto promise = std::move(*m_promise);
    // A moved-from optional still counts as set; the reset is what makes handleElement() reject
    // later elements.
    m_promise.reset();
    promise.finish(std::move(result));
}

HandleElementResult SaslManager::handleElement(const QDomElement &element)
{
    using Type = Korvi::AuthenticationError::Type;

    // Also guards m_client, which is null until the first exchange has started.
    if (!m_promise) {
        return HandleElementResult::Rejected;
    }

    if (Sasl::Success::fromDom(element)) {
        // The server's last message may come as the success's additional data.
        const auto text = element.text();
        // An empty element counts as no additional data, so a mechanism that still owes its server
        // proof then fails the check below.
        const auto additionalData = text.isEmpty() ? std::nullopt : parseBase64(text);
        if (!isSuccessVerified(*m_client, additionalData)) {
            finish(unverifiedServerFailure(*m_client));
            return HandleElementResult::Finished;
        }
        finish(Korvi::Success());
        return HandleElementResult::Finished;
    }

    if (const auto challenge = Sasl::Challenge::fromDom(element)) {
        // An answered challenge keeps the exchange open for further rounds; a challenge without an
        // answer ends it with a local error.
        if (const auto response = m_client->respond(challenge->value)) {
            m_socket->sendData(serializeXml(Sasl::Response {*response}));
            return HandleElementResult::Accepted;
        }
        finish(
            authenticationFailure(u"Could not respond to SASL challenge"_s, Type::ProcessingError));
        return HandleElementResult::Finished;
    }

    if (auto failure = Sasl::Failure::fromDom(element)) {
        auto message = authenticationFailedMessage(failure->text, failure->condition);
        // The condition and text are read before the failure moves into the last member, as braced
        // initializers run from left to right.
        Korvi::AuthenticationError error {Sasl::authenticationErrorType(failure->condition),
                                          failure->text, std::move(*failure)};
        finish(AuthenticationFailure {std::move(message), std::move(error)});
        return HandleElementResult::Finished;
    }

    return HandleElementResult::Rejected;
}

} // namespace Korvi::Private
