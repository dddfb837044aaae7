// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvibindmanager_p.h"
#include "korvic2sstreammanager_p.h"
#include "korviconfiguration.h"
#include "korvicsimanager_p.h"
#include "korvinonsaslauthmanager_p.h"
#include "korvioutgoingclient.h"
#include "korvioutgoingiqmanager_p.h"
#include "korvipingmanager_p.h"
#include "korvisasl2manager_p.h"
#include "korvisaslmanager_p.h"
#include "korviserveraddresslookup_p.h"
#include "korvistreamelements_p.h"
#include "korvistreammanagement_p.h"
#include "korvixmppsocket_p.h"

#include <QTimer>

#include <optional>
#include <variant>
#include <vector>

class KorviStreamFeatures;

namespace Korvi::Private {

enum class AuthenticationMethod {
    NonSasl,
    Sasl,
    Sasl2,
};

// The older three-way classification of a connection error.
using LegacyError =
    std::variant<QAbstractSocket::SocketError, Korvi::TimeoutError, KorviStanza::Error::Condition>;

struct OutgoingClientError
{
    QString text;
    KorviOutgoingClient::ConnectionError details;
    LegacyError legacyError;
};

// The legacy error and the client error kind of a connection error.
KORVICORE_EXPORT std::pair<LegacyError, KorviClient::Error>
classifyConnectionError(const KorviOutgoingClient::ConnectionError &details);

struct ClientSessionStage
{
    KorviOutgoingClient *client;
};

struct StarttlsManager
{
    KorviPromise<void> promise;
};

// The stage that receives the elements of the stream, by negotiation step.
using NegotiationStage = std::variant<ClientSessionStage, StarttlsManager, NonSaslAuthManager,
                                      SaslManager, Sasl2Manager, C2sStreamManager *, BindManager>;

// What the stream features mean for TLS on a stream that is not encrypted yet.
enum class StarttlsDecision {
    // Go on without TLS.
    Continue,
    // Send the STARTTLS request.
    Upgrade,
    // The server offers no TLS although the configuration requires it.
    CloseNotOffered,
    // TLS is required but this build has no TLS support.
    CloseNotAvailable,
};
KORVICORE_EXPORT StarttlsDecision decideStarttls(KorviConfiguration::StreamSecurityMode mode,
                                                 int offer, bool tlsAvailable);

// The name of a stage in error texts ("client session", "SASL 2 authentication", ...).
KORVICORE_EXPORT QString negotiationStageName(const NegotiationStage &stage);

} // namespace Korvi::Private

class KorviOutgoingClientPrivate
{
public:
    explicit KorviOutgoingClientPrivate(KorviOutgoingClient *q);

    void connectToAddress(const Korvi::Private::ServerAddress &address);
    void connectToAddresses(std::vector<Korvi::Private::ServerAddress> &&addresses);
    void connectToNextAddress();
    void connectByAddressChoice(bool allowResumeAddress);
    KorviTask<void> connectToLookedUpAddresses(
        KorviTask<Korvi::Private::ServerAddressesResult> lookup, QString domain,
        quint64 generation);

    // False when a receiver of the report deleted the stream or ended the attempt (to start
    // another one): the caller must return at once.
    [[nodiscard]] bool setError(const QString &text,
                                const KorviOutgoingClient::ConnectionError &details);
    void handleSocketError(const QString &text, const Korvi::Private::XmppSocket::ErrorCondition &condition);
    void handleStreamError(const Korvi::Private::StreamErrorElement &error);

    // Installs a stage; the authentication, STARTTLS and binding stages count a generation.
    template<typename Stage, typename... Args> Stage &installStage(Args &&...args)
    {
        auto &stage = this->stage.emplace<Stage>(std::forward<Args>(args)...);
        if constexpr (!std::is_same_v<Stage, Korvi::Private::ClientSessionStage>
                      && !std::is_same_v<Stage, Korvi::Private::C2sStreamManager *>) {
            ++stageGeneration;
        }
        return stage;
    }
    void installClientSessionStage();

    Korvi::Private::HandleElementResult handleElement(const QDomElement &element);
    bool handleStanza(const QDomElement &element);

    void handleStreamFeatures(const KorviStreamFeatures &features);
    bool handleStarttls(const KorviStreamFeatures &features);
    KorviTask<void> startTls();
    KorviTask<void> startSaslAuth(QList<QString> mechanisms);
    KorviTask<void> startSasl2Auth(Korvi::Private::Sasl2::StreamFeature feature);
    KorviTask<void> startNonSaslAuth();
    KorviTask<void> startResourceBinding();
    KorviTask<void> startSmResume();
    KorviTask<void> startSmEnable();
    void setUpSession(const KorviStreamFeatures &features);
    void openSession();
    // The end of a connection attempt, connected or not: disconnected() once.
    void endAttempt();
    // Whether the socket will still report its disconnection.
    bool disconnectionFollows() const;
    // Ends the attempt from this side (disconnectFromHost(), or a failure): clears the resumption
    // permission and closes, after the server's closing tag when `awaitPeer` is set.
    void close(bool awaitPeer);
    // How close() and the connection deadline end the connection.
    enum class Shutdown {
        AwaitPeer,
        Disconnect,
        // Drops the connection without the closing tag.
        Abort,
    };
    // Ends the attempt from this side, leaving the resumption permission as it is.
    void shutDown(Shutdown how);
    // Arms the deadline of the attempt with the configured time; none when it is not positive.
    void startConnectionTimer();
    // The attempt has no session within the configured time: it fails and ends.
    void expireAttempt();
    // Where the attempt stands, for the text of its timeout.
    QString attemptStep() const;
    // Clears the resumption permission and closes the socket after a negotiation failure.
    void closeAfterFailure();
    // Reports the failure, then closes as closeAfterFailure() does.
    void failNegotiation(const QString &text, const KorviOutgoingClient::ConnectionError &details);
    // Whether a password or a token may be sent in plain text on the current stream.
    bool plainTextPasswordAllowed() const;
    // The offered mechanisms that may be used on the current stream: those that send a reusable
    // secret in plain text only when it is protected. Empty with the failure reported when the
    // only usable mechanisms are such ones.
    std::optional<QList<QString>> usableMechanisms(const QList<QString> &offered);
    // Whether the server named the configured account (local part and domain compared without
    // regard to case; any local part when none is configured, for anonymous logins).
    bool isOwnAccount(const QString &user, const QString &domain) const;

    void log(KorviLogger::MessageType type, const QString &text);

    KorviOutgoingClient *q;
    KorviConfiguration config;
    std::optional<Korvi::Private::OutgoingClientError> error;
    Korvi::Private::XmppSocket socket;
    Korvi::Private::StreamAckManager streamAckManager;
    Korvi::Private::OutgoingIqManager iqManager;
    std::vector<Korvi::Private::ServerAddress> serverAddresses;
    size_t nextServerAddressIndex = 0;
    bool retryNextAddress = false;
    QString streamId;
    std::optional<Korvi::Private::StreamErrorElement::SeeOtherHost> redirect;
    bool isAuthenticated = false;
    bool bindAvailable = false;
    bool sessionStarted = false;
    Korvi::Private::AuthenticationMethod authenticationMethod =
        Korvi::Private::AuthenticationMethod::Sasl;
    std::optional<Korvi::Private::Bind2Bound> bind2Bound;
    // Bind 2 asked the server to enable stream management.
    bool smRequestedWithBind2 = false;
    Korvi::Private::NegotiationStage stage;
    quint32 stageGeneration = 0;
    Korvi::Private::FastTokenManager fastTokenManager;
    Korvi::Private::C2sStreamManager c2sStreamManager;
    Korvi::Private::CarbonManager carbonManager;
    Korvi::Private::CsiManager csiManager;
    Korvi::Private::PingManager pingManager;

    // Lookups of an older connectToHost() or of a closed stream are ignored.
    quint64 lookupGeneration = 0;
    // disconnectFromHost() was called and no connection attempt followed: the peer closing the
    // connection too is the expected end, not an error.
    bool closeRequested = false;
    // The address of the current connection attempt.
    Korvi::Private::ServerAddress currentAddress;
    bool connectingToResumeAddress = false;
    // The TLS handshake of this connection succeeded without ignored certificate errors.
    bool tlsVerified = true;
    // The certificate of this connection was refused (sslErrors, not ignored).
    bool certificateRefused = false;
    // The server sent a stream error on this connection: its closing the stream is expected.
    bool streamErrorReceived = false;
    // Redirects followed since the last session or the application's last connectToHost().
    int redirectsInARow = 0;
    // From connectToHost() until disconnected(); the number tells attempts apart, so that a step
    // of an attempt that ended meanwhile (a new one may have begun) does no more.
    bool attemptActive = false;
    quint64 attemptNumber = 0;
    // The deadline of the attempt: from connectToHost() until the session stands, the attempt
    // ends, or an extension takes the negotiation over (its requests have deadlines of their
    // own); a STARTTLS upgrade that such an extension starts has it again.
    QTimer *connectionTimer;
};
