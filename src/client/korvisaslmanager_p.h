// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The choice of a SASL mechanism and the SASL exchange (RFC 6120) of the client stream.

#include "korviauthenticationerror.h"
#include "korvierror.h"
#include "korvihandleelementresult_p.h"
#include "korvisasl_p.h"
#include "korvisaslclient_p.h"
#include "korvitask.h"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <QByteArray>
#include <QList>
#include <QString>

class QDomElement;
class KorviConfiguration;
class KorviLoggable;

namespace Korvi::Private {

class SendDataInterface;

// An authentication failure: the message for the user and its typed payload.
using AuthenticationFailure = std::pair<QString, Korvi::AuthenticationError>;

struct SaslMechanismChoice
{
    std::optional<SaslMechanism> mechanism;
    // The offered names that the configuration disables, in the order offered.
    QList<QString> disabledOffered;
};

// A started mechanism and its initial response.
struct SaslInit
{
    std::unique_ptr<KorviSaslClient> client;
    QByteArray initialResponse;
};

// The mechanism to use of the offered names: the configuration's preferred one when it is
// offered and usable, else the strongest usable one (the first offered of equal ones). Disabled,
// unknown and unusable names are skipped.
KORVICORE_EXPORT SaslMechanismChoice chooseSaslMechanism(const KorviConfiguration &config,
                                                         const QList<QString> &offered);
// Whether chooseSaslMechanism() finds a mechanism.
KORVICORE_EXPORT bool isSaslMechanismAvailable(const KorviConfiguration &config,
                                               const QList<QString> &offered);
// Chooses a mechanism, creates its object as a child of `logger` with the account's host, user
// and credentials, and computes the initial response.
KORVICORE_EXPORT std::variant<SaslInit, AuthenticationFailure>
initSaslAuthentication(const KorviConfiguration &config, const QList<QString> &offered,
                       KorviLoggable *logger);

// The error pair of a locally detected failure.
KORVICORE_EXPORT AuthenticationFailure authenticationFailure(const QString &message,
                                                             Korvi::AuthenticationError::Type type);
// "Authentication failed: " and the server's text, or the condition's name without a text.
KORVICORE_EXPORT QString authenticationFailedMessage(const QString &text,
                                                     std::optional<Sasl::ErrorCondition> condition);

// Whether a success may count. A mechanism that proves the server (SCRAM, DIGEST-MD5, HT-*) must
// have checked the server's proof by then: in a challenge before, or in the success's additional
// data, which is given to the mechanism here when its proof is still missing.
KORVICORE_EXPORT bool isSuccessVerified(KorviSaslClient &client,
                                        const std::optional<QByteArray> &additionalData);
// The error of a success whose server proof is missing or wrong.
KORVICORE_EXPORT AuthenticationFailure unverifiedServerFailure(const KorviSaslClient &client);

// The "SASL 1 authentication" stage of the client stream.
class KORVICORE_EXPORT SaslManager
{
public:
    using Result = std::variant<Korvi::Success, AuthenticationFailure>;

    explicit SaslManager(SendDataInterface *socket);
    ~SaslManager();

    // Starts an exchange with one of the offered mechanisms and sends "auth". A local failure
    // returns a finished task and leaves a running exchange alone; a started exchange finishes
    // one that was still running with an error.
    KorviTask<Result> authenticate(const KorviConfiguration &config, const QList<QString> &offered,
                                   KorviLoggable *logger);
    // A received element while the stage lasts. Finishing the task resumes its awaiter at once,
    // which may destroy this object.
    HandleElementResult handleElement(const QDomElement &element);

private:
    void finish(Result &&result);

    SendDataInterface *m_socket;
    std::unique_ptr<KorviSaslClient> m_client;
    std::optional<KorviPromise<Result>> m_promise;
};

} // namespace Korvi::Private
