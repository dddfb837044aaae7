// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The SASL 2 exchange (XEP-0388) of the client stream and the FAST tokens (XEP-0484) it asks for
// and stores.

#include "korvisasl2_p.h"
#include "korvisaslmanager_p.h"

namespace Korvi::Private {

// The "SASL 2 authentication" stage of the client stream.
class KORVICORE_EXPORT Sasl2Manager
{
public:
    using Result = std::variant<Sasl2::Success, AuthenticationFailure>;

    explicit Sasl2Manager(SendDataInterface *socket);
    ~Sasl2Manager();

    // Completes the request the client prepared (mechanism, initial response, user agent and
    // the use of a FAST token) and sends it. The candidates are the feature's mechanisms and,
    // with FAST enabled and a user agent configured, its FAST mechanisms. A local failure
    // returns a finished task and leaves a running exchange alone; a started exchange finishes
    // one that was still running with an error.
    KorviTask<Result> authenticate(Sasl2::Authenticate &&request, const KorviConfiguration &config,
                                   const Sasl2::StreamFeature &feature, KorviLoggable *logger);
    // A received element while the stage lasts. Finishing the task resumes its awaiter at once,
    // which may destroy this object.
    HandleElementResult handleElement(const QDomElement &element);

    // The current attempt authenticates with a token mechanism of the FAST feature; the client
    // reads it when the attempt fails, to retry with a password. It is cleared when the server
    // accepted the token but failed to prove that it knows it: that is no refused token, and the
    // login ends there.
    bool fastMechanismUsed = false;

private:
    struct State
    {
        std::unique_ptr<KorviSaslClient> client;
        KorviPromise<Result> promise;
        // A continuation the client refused; the server's "aborted" failure answers it.
        std::optional<Sasl2::Continue> pendingContinue;
    };

    void finish(Result &&result);

    SendDataInterface *m_socket;
    std::optional<State> m_state;
};

// Requests FAST tokens and stores the tokens the server issues in the client's configuration.
// It lives as long as the client stream, across attempts and reconnections.
class KORVICORE_EXPORT FastTokenManager
{
public:
    // `config` is the client's own configuration; not owned.
    explicit FastTokenManager(KorviConfiguration *config);

    // The configuration's credentials hold a FAST token.
    bool hasToken() const;
    // Before each SASL 2 attempt, with the feature as the server sent it: asks for a new token
    // when none is stored, the stored one cannot be used with this feature, or the last attempt
    // with the token failed.
    void onSasl2Authenticate(Sasl2::Authenticate &request, const Sasl2::StreamFeature &feature);
    // After a failed attempt with a FAST token.
    void onFastFailed();
    // After each successful SASL 2 attempt: stores an issued token.
    void onSasl2Success(const Sasl2::Success &success);

    // The mechanism of the token requested in the current attempt.
    std::optional<SaslHtMechanism> requestedMechanism;
    // A new token was stored during the current attempt.
    bool tokenChanged = false;
    // The last attempt with a FAST token failed.
    bool fastFailed = false;

private:
    // The stored token's mechanism is offered in the feature's FAST part and can be used.
    bool isTokenUsable(const Sasl2::StreamFeature &feature) const;

    KorviConfiguration *m_config;
};

} // namespace Korvi::Private
