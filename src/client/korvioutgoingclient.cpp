// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvioutgoingclient.h"

#include "korvidom_p.h"
#include "korviiq.h"
#include "korvilifeguard_p.h"
#include "korvimessage.h"
#include "korvioutgoingclient_p.h"
#include "korvipacket.h"
#include "korvipresence.h"
#include "korvisaslusability_p.h"
#include "korvistreamfeatures.h"
#include "korviutils.h"
#include "korvixmlwriter_p.h"

#include <QSslConfiguration>
#include <QSslSocket>

using namespace Qt::StringLiterals;
using namespace Korvi::Private;

namespace {

constexpr QStringView ns_client = u"jabber:client";
// Redirects followed one after the other before the client gives up.
constexpr int MaximumRedirects = 5;

template<typename... Ts> struct Overloaded : Ts...
{
    using Ts::operator()...;
};
template<typename... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

QString streamErrorName(Korvi::StreamError condition)
{
    return StreamErrorElement::streamErrorToString(condition).toString();
}

// The detail of a connection refused because it would not be encrypted.
Korvi::AuthenticationError tlsRequiredError()
{
    return {Korvi::AuthenticationError::EncryptionRequired, {}, {}};
}

} // namespace

namespace Korvi::Private {

std::pair<LegacyError, KorviClient::Error>
classifyConnectionError(const KorviOutgoingClient::ConnectionError &details)
{
    using Condition = KorviStanza::Error::Condition;
    return std::visit(
        Overloaded {
            [](QAbstractSocket::SocketError error) {
                return std::pair {LegacyError(error), KorviClient::SocketError};
            },
            [](Korvi::TimeoutError error) {
                return std::pair {LegacyError(error), KorviClient::KeepAliveError};
            },
            [](Korvi::StreamError error) {
                auto condition = KorviStanza::Error::UndefinedCondition;
                if (error == Korvi::StreamError::Conflict) {
                    condition = KorviStanza::Error::Conflict;
                } else if (error == Korvi::StreamError::NotAuthorized) {
                    condition = KorviStanza::Error::NotAuthorized;
                }
                return std::pair {LegacyError(Condition(condition)), KorviClient::XmppStreamError};
            },
            [](const Korvi::AuthenticationError &) {
                return std::pair {LegacyError(Condition(KorviStanza::Error::NotAuthorized)),
                                  KorviClient::XmppStreamError};
            },
            [](const Korvi::BindError &error) {
                return std::pair {LegacyError(error.stanzaError.condition()),
                                  KorviClient::XmppStreamError};
            },
        },
        details);
}

QString negotiationStageName(const NegotiationStage &stage)
{
    static const QString names[] = {
        u"client session"_s,         u"STARTTLS"_s,
        u"Non-SASL authentication"_s, u"SASL 1 authentication"_s,
        u"SASL 2 authentication"_s,  u"stream management"_s,
        u"resource binding"_s,
    };
    return names[stage.index()];
}

} // namespace Korvi::Private

// Private object

KorviOutgoingClientPrivate::KorviOutgoingClientPrivate(KorviOutgoingClient *q)
    : q(q)
    , socket(q)
    , streamAckManager(&socket, q)
    , iqManager(q, &streamAckManager, q, [this] { return config.jid(); },
                [this] { return config.iqRequestTimeout(); })
    , stage(ClientSessionStage {q})
    , fastTokenManager(&config)
    , c2sStreamManager(q)
    , csiManager(q)
    , pingManager(q)
    , connectionTimer(new QTimer(q))
{
    connectionTimer->setSingleShot(true);
}

void KorviOutgoingClientPrivate::log(KorviLogger::MessageType type, const QString &text)
{
    Q_EMIT q->logMessage(type, text);
}

bool KorviOutgoingClientPrivate::setError(const QString &text,
                                          const KorviOutgoingClient::ConnectionError &details)
{
    auto [legacyError, oldError] = classifyConnectionError(details);
    error = OutgoingClientError {text, details, legacyError};
    log(KorviLogger::WarningMessage, text);
    // The application may delete the client from its error slot, or start another attempt
    // there (which ends this one first): either way this attempt's steps are over.
    const LifeGuard alive(q);
    const auto attempt = attemptNumber;
    Q_EMIT q->errorOccurred(error->text, error->details, oldError);
    if (!alive) {
        return false;
    }
    return attempt == attemptNumber && attemptActive;
}

void KorviOutgoingClientPrivate::endAttempt()
{
    if (!attemptActive) {
        return;
    }
    attemptActive = false;
    connectionTimer->stop();
    sessionStarted = false;
    streamAckManager.setSessionOpen(false);
    const SessionEnd end {c2sStreamManager.canResume};
    streamAckManager.disableStreamManagement();
    if (!end.smCanResume) {
        // The continuations of the cancelled requests may delete the client.
        const LifeGuard alive(q);
        iqManager.cancelAll();
        if (!alive) {
            return;
        }
    }
    Q_EMIT q->disconnected(end);
}

bool KorviOutgoingClientPrivate::disconnectionFollows() const
{
    const auto state = socket.internalSocket()->state();
    return state == QAbstractSocket::ConnectedState || state == QAbstractSocket::ClosingState;
}

void KorviOutgoingClientPrivate::closeAfterFailure()
{
    c2sStreamManager.canResume = false;
    streamAckManager.setSessionOpen(false);
    socket.disconnectFromHost();
}

void KorviOutgoingClientPrivate::failNegotiation(const QString &text,
                                                 const KorviOutgoingClient::ConnectionError &details)
{
    if (setError(text, details)) {
        closeAfterFailure();
    }
}

bool KorviOutgoingClientPrivate::plainTextPasswordAllowed() const
{
    return socket.internalSocket()->isEncrypted()
        || config.streamSecurityMode() == KorviConfiguration::NoTls;
}

namespace {

// Mechanisms that send the password or a reusable token as it is: whoever reads the stream can
// log in with it.
bool sendsSecretInPlainText(const QString &mechanism)
{
    return mechanism == u"PLAIN" || mechanism == u"X-OAUTH2" || mechanism == u"X-FACEBOOK-PLATFORM"
        || mechanism == u"X-MESSENGER-OAUTH2";
}

} // namespace

std::optional<QList<QString>> KorviOutgoingClientPrivate::usableMechanisms(const QList<QString> &offered)
{
    if (plainTextPasswordAllowed()) {
        return offered;
    }
    auto usable = offered;
    usable.removeIf(sendsSecretInPlainText);
    if (!isSaslMechanismAvailable(config, usable) && isSaslMechanismAvailable(config, offered)) {
        failNegotiation(u"Authentication failed: the server offers only mechanisms that send the "
                        "password or token in plain text, and the stream is not encrypted."_s,
                        Korvi::AuthenticationError {Korvi::AuthenticationError::EncryptionRequired,
                                                    {}, {}});
        return std::nullopt;
    }
    return usable;
}

bool KorviOutgoingClientPrivate::isOwnAccount(const QString &user, const QString &domain) const
{
    const auto configuredUser = config.user();
    return domain.compare(config.domain(), Qt::CaseInsensitive) == 0 && !domain.isEmpty()
        && (configuredUser.isEmpty() ? !user.isEmpty()
                                     : user.compare(configuredUser, Qt::CaseInsensitive) == 0);
}

// Address choice and connection

void KorviOutgoingClientPrivate::connectToAddress(const ServerAddress &address)
{
    auto ssl = QSslConfiguration::defaultConfiguration();
    if (const auto certificates = config.caCertificates(); !certificates.isEmpty()) {
        ssl.setCaCertificates(certificates);
    }
    ssl.setAllowedNextProtocols({QByteArrayLiteral("xmpp-client")});
    auto *tls = socket.internalSocket();
    tls->setSslConfiguration(ssl);
    tls->setProxy(config.networkProxy());
    // Whatever host is reached, the certificate must be the one of the XMPP domain.
    tls->setPeerVerifyName(config.domain());
    socket.setMaximumElementSize(config.maximumElementSize());
    streamAckManager.setRequestWindow(config.streamManagementRequestWindow());
    streamAckManager.setRequestDelay(config.streamManagementRequestDelay());
    currentAddress = address;
    tlsVerified = true;
    certificateRefused = false;
    streamErrorReceived = false;
    socket.connectToHost(address);
}

void KorviOutgoingClientPrivate::connectToAddresses(std::vector<ServerAddress> &&addresses)
{
    serverAddresses = std::move(addresses);
    retryNextAddress = false;
    nextServerAddressIndex = 1;
    connectToAddress(serverAddresses.front());
}

void KorviOutgoingClientPrivate::connectToNextAddress()
{
    retryNextAddress = false;
    if (connectingToResumeAddress) {
        // The resumption location is out of reach: give it up for this attempt and choose the
        // address as without it.
        connectingToResumeAddress = false;
        connectByAddressChoice(false);
        return;
    }
    connectToAddress(serverAddresses.at(nextServerAddressIndex++));
}

void KorviOutgoingClientPrivate::connectByAddressChoice(bool allowResumeAddress)
{
    const auto mode = config.streamSecurityMode();
    const auto domain = config.domain();
    const auto &sm = c2sStreamManager;
    connectingToResumeAddress = false;

    if (allowResumeAddress && sm.canResume && !sm.resumeHost.isEmpty() && sm.resumePort != 0) {
        // Never weaker than the stream it resumes.
        connectingToResumeAddress = true;
        connectToAddress({sm.resumeWithDirectTls ? ServerAddress::Tls : ServerAddress::Tcp,
                          sm.resumeHost, sm.resumePort});
        return;
    }
    if (!config.host().isEmpty() && config.port16() != 0) {
        connectToAddress({mode == KorviConfiguration::DirectTls ? ServerAddress::Tls
                                                                : ServerAddress::Tcp,
                          config.host(), config.port16()});
        return;
    }
    if (mode != KorviConfiguration::DirectTls) {
        log(KorviLogger::DebugMessage, u"Looking up service records for domain %1"_s.arg(domain));
        const auto generation = lookupGeneration;
        if (QSslSocket::supportsSsl()) {
            auto secure = lookupXmppClientAddresses(domain, u"xmpps-client"_s, ServerAddress::Tls, q);
            auto plain = lookupXmppClientAddresses(domain, u"xmpp-client"_s, ServerAddress::Tcp, q);
            connectToLookedUpAddresses(mergeLookupResults(std::move(secure), std::move(plain)),
                                       domain, generation);
        } else {
            connectToLookedUpAddresses(
                lookupXmppClientAddresses(domain, u"xmpp-client"_s, ServerAddress::Tcp, q), domain,
                generation);
        }
        return;
    }
    if (!QSslSocket::supportsSsl()) {
        if (setError(u"Direct TLS is configured, but TLS support is not available locally"_s,
                     QAbstractSocket::SslInternalError)) {
            endAttempt();
        }
        return;
    }
    connectToAddresses({{ServerAddress::Tls, domain, 5223}, {ServerAddress::Tls, domain, 5222}});
}

KorviTask<void> KorviOutgoingClientPrivate::connectToLookedUpAddresses(
    KorviTask<ServerAddressesResult> lookup, QString domain, quint64 generation)
{
    lookup.withContext(q);
    auto result = co_await lookup;
    if (generation != lookupGeneration) {
        // A newer connectToHost() or a disconnectFromHost() came in meanwhile.
        co_return;
    }
    std::vector<ServerAddress> fallback {{ServerAddress::Tls, domain, 5223},
                                         {ServerAddress::Tcp, domain, 5222}};
    if (auto *failure = std::get_if<KorviError>(&result)) {
        log(KorviLogger::WarningMessage,
            u"Lookup for domain %1 failed: %2"_s.arg(domain, failure->description));
        connectToAddresses(std::move(fallback));
        co_return;
    }
    auto &addresses = std::get<std::vector<ServerAddress>>(result);
    if (addresses.empty()) {
        log(KorviLogger::WarningMessage, u"'%1' has no xmpp-client service records."_s.arg(domain));
        connectToAddresses(std::move(fallback));
        co_return;
    }
    connectToAddresses(std::move(addresses));
}

// Socket events

void KorviOutgoingClientPrivate::handleSocketError(const QString &text,
                                                   const XmppSocket::ErrorCondition &condition)
{
    // Once the client closes the connection (its own logout, a failure already reported), what
    // the socket says while it goes (the peer closing too, a write on a broken TLS session) is
    // the expected end, not a new error.
    if (closeRequested && std::holds_alternative<QAbstractSocket::SocketError>(condition)) {
        return;
    }
    const bool addressesLeft = connectingToResumeAddress
        || nextServerAddressIndex < serverAddresses.size();
    if (sessionStarted || !addressesLeft) {
        bool alive = false;
        // Qt's text says what is wrong with the certificate, not whose it is or what to do.
        const auto *socketError = std::get_if<QAbstractSocket::SocketError>(&condition);
        const auto report = socketError && *socketError == QAbstractSocket::SslHandshakeFailedError
                && certificateRefused
            ? u"The TLS certificate of '%1' (at %2:%3) is not trusted; to trust it, set the "
              "configuration's CA certificates or handle sslErrors. %4"_s.arg(
                  config.domain(), currentAddress.host, QString::number(currentAddress.port), text)
            : text;
        std::visit([&](auto value) { alive = setError(report, value); }, condition);
        // Without a connection (refused, host not found) no disconnection follows: the attempt
        // ends here, unless the application started another one from its error slot.
        if (alive && !disconnectionFollows()) {
            endAttempt();
        }
        return;
    }
    retryNextAddress = true;
    if (!socket.isConnected()) {
        connectToNextAddress();
    }
}

void KorviOutgoingClientPrivate::handleStreamError(const StreamErrorElement &streamError)
{
    streamErrorReceived = true;
    streamAckManager.setSessionOpen(false);
    if (const auto *target = std::get_if<StreamErrorElement::SeeOtherHost>(&streamError.condition)) {
        // Only a stream that is known to come from the server may send the client elsewhere.
        if (!socket.internalSocket()->isEncrypted() || !tlsVerified) {
            failNegotiation(
                u"Refused redirect to '%1:%2' received on a stream without verified TLS"_s
                    .arg(target->host)
                    .arg(target->port),
                Korvi::StreamError::UndefinedCondition);
            return;
        }
        // A server that sends the client round in circles (to itself, or between two nodes)
        // must not keep it connecting for ever.
        if (++redirectsInARow > MaximumRedirects) {
            failNegotiation(u"Too many redirects"_s, Korvi::StreamError::UndefinedCondition);
            return;
        }
        redirect = *target;
        socket.disconnectFromHost();
        log(KorviLogger::DebugMessage,
            u"Received redirect to '%1:%2'"_s.arg(target->host).arg(target->port));
        return;
    }
    const auto condition = std::get<Korvi::StreamError>(streamError.condition);
    (void)setError(
        u"Received stream error (%1): %2"_s.arg(streamErrorName(condition), streamError.text),
        condition);
}

void KorviOutgoingClient::handleSocketDisconnected()
{
    d->log(KorviLogger::DebugMessage, u"Socket disconnected"_s);
    d->isAuthenticated = false;
    d->csiManager.onConnectionLost();
    if (d->retryNextAddress) {
        d->socket.resetInternalSocket();
        d->connectToNextAddress();
        return;
    }
    if (d->redirect) {
        const auto target = *std::exchange(d->redirect, std::nullopt);
        // The new server must be reached as securely as the one that sent the client there.
        const auto type = d->currentAddress.type;
        d->socket.resetInternalSocket();
        d->connectToAddress({type, target.host, target.port ? target.port : quint16(5222)});
        return;
    }
    d->endAttempt();
}

void KorviOutgoingClient::handleStreamClosed()
{
    if (d->closeRequested || d->streamErrorReceived) {
        // The answer to our own closing tag, or the end that follows a stream error.
        disconnectFromHost();
        return;
    }
    // The server ended the session without being asked and without saying why (a restart, an
    // administrator): as lost as a broken connection, so the client reconnects; the session
    // itself is over and cannot be resumed.
    d->c2sStreamManager.canResume = false;
    d->streamAckManager.setSessionOpen(false);
    if (d->setError(u"The server closed the stream."_s, QAbstractSocket::RemoteHostClosedError)) {
        disconnectFromHost();
    }
}

void KorviOutgoingClient::handleSocketSslErrors(const QList<QSslError> &errors)
{
    d->log(KorviLogger::WarningMessage, u"SSL errors"_s);
    for (const auto &error : errors) {
        d->log(KorviLogger::WarningMessage, error.errorString());
    }
    const LifeGuard alive(this);
    Q_EMIT sslErrors(errors);
    if (!alive) {
        return;
    }
    d->certificateRefused = !d->config.ignoreSslErrors();
    if (d->config.ignoreSslErrors()) {
        d->log(KorviLogger::WarningMessage,
               u"Ignoring the TLS errors because ignoreSslErrors is set: the server's identity is "
               "not verified"_s);
        d->tlsVerified = false;
        d->socket.internalSocket()->ignoreSslErrors();
    }
}

// Stream start and element routing

void KorviOutgoingClient::handleStart()
{
    d->streamId.clear();
    d->installClientSessionStage();
    d->c2sStreamManager.resetForNewStream();
    const auto user = d->config.user();
    d->socket.sendData(serializeXml(StreamOpen {
        d->config.domain(),
        user.isEmpty() ? QString() : d->config.jidBare(),
        {},
        u"1.0"_s,
        ns_client.toString(),
        d->config.locale(),
    }));
}

void KorviOutgoingClient::handleStream(const StreamOpen &header)
{
    const auto domain = d->config.domain();
    // Domains are compared as DNS names: without regard to case.
    if (header.from.compare(domain, Qt::CaseInsensitive) != 0) {
        if (d->setError(u"Peer serves '%1' instead of '%2' as expected."_s.arg(header.from, domain),
                        Korvi::StreamError::HostUnknown)) {
            d->close(false);
        }
        return;
    }
    if (!d->config.user().isEmpty()
        && header.to.compare(d->config.jidBare(), Qt::CaseInsensitive) != 0) {
        d->log(KorviLogger::WarningMessage,
               u"Server did not include our JID in the stream 'to' attribute (violating RFC6120, "
               "allowed in RFC3920)."_s);
    }
    if (header.id.isEmpty()) {
        if (!d->setError(u"Server did not respond with a stream ID."_s,
                         Korvi::StreamError::UndefinedCondition)) {
            return;
        }
        d->socket.sendData(serializeXml(
            StreamErrorElement {Korvi::StreamError::UndefinedCondition, u"Stream ID missing."_s}));
        d->close(false);
        return;
    }
    d->streamId = header.id;
    if (header.version.isEmpty() && d->config.useNonSASLAuthentication()) {
        // Such a server sends no features, so it cannot offer STARTTLS either.
        const auto mode = d->config.streamSecurityMode();
        if (!d->socket.internalSocket()->isEncrypted()
            && (mode == KorviConfiguration::StartTlsRequired
                || mode == KorviConfiguration::DirectTls)) {
            d->failNegotiation(u"Server does not support TLS"_s, tlsRequiredError());
            return;
        }
        d->startNonSaslAuth();
    }
}

void KorviOutgoingClientPrivate::installClientSessionStage()
{
    installStage<ClientSessionStage>(ClientSessionStage {q});
}

void KorviOutgoingClient::handlePacketReceived(const QDomElement &element)
{
    d->pingManager.stopTimeout();
    if (element.isNull() || d->closeRequested) {
        // After the closing tag only the server's closing tag counts.
        return;
    }
    const auto generation = d->stageGeneration;
    // Whatever the stage reports may reach the application, which may delete the client.
    const LifeGuard alive(this);
    const auto result = std::visit(
        Overloaded {
            [&](ClientSessionStage &) { return d->handleElement(element); },
            [&](StarttlsManager &starttls) {
                if (StarttlsProceed::fromDom(element)) {
                    auto promise = std::move(starttls.promise);
                    promise.finish();
                    return HandleElementResult::Finished;
                }
                return HandleElementResult::Rejected;
            },
            [&](C2sStreamManager *manager) { return manager->handleElement(element); },
            [&](auto &manager) { return manager.handleElement(element); },
        },
        d->stage);
    if (!alive) {
        return;
    }
    switch (result) {
    case HandleElementResult::Finished:
        if (generation == d->stageGeneration
            && !std::holds_alternative<ClientSessionStage>(d->stage)) {
            d->installClientSessionStage();
        }
        break;
    case HandleElementResult::Rejected:
        if (d->setError(u"Unexpected element received while handling %1."_s.arg(
                            negotiationStageName(d->stage)),
                        Korvi::StreamError::UndefinedCondition)) {
            d->close(false);
        }
        break;
    case HandleElementResult::Accepted:
        break;
    }
}

HandleElementResult KorviOutgoingClientPrivate::handleElement(const QDomElement &element)
{
    if (streamAckManager.handleElement(element)) {
        return HandleElementResult::Accepted;
    }
    if (iqManager.handleStanza(element)) {
        return HandleElementResult::Accepted;
    }
    bool handled = false;
    const LifeGuard alive(q);
    Q_EMIT q->elementReceived(element, handled);
    if (!alive) {
        return HandleElementResult::Accepted;
    }
    if (handled) {
        if (!sessionStarted && KorviStreamFeatures::isStreamFeatures(element)) {
            // An extension negotiates this stream itself (in-band registration instead of a
            // login): what it sends is its negotiation, and it may wait for the user as long as
            // it likes. A STARTTLS upgrade that it began still waits on the server.
            streamAckManager.setSessionOpen(true);
            if (!std::holds_alternative<StarttlsManager>(stage)) {
                connectionTimer->stop();
            }
        }
        return HandleElementResult::Accepted;
    }
    if (KorviStreamFeatures::isStreamFeatures(element)) {
        KorviStreamFeatures features;
        features.parse(element);
        handleStreamFeatures(features);
        return HandleElementResult::Accepted;
    }
    if (element.namespaceURI() == ns_stream && element.localName() == u"error") {
        auto parsed = StreamErrorElement::fromDom(element);
        if (auto *streamError = std::get_if<StreamErrorElement>(&parsed)) {
            handleStreamError(*streamError);
        }
        return HandleElementResult::Accepted;
    }
    if (element.namespaceURI() == ns_client) {
        return handleStanza(element) ? HandleElementResult::Accepted
                                     : HandleElementResult::Rejected;
    }
    if (c2sStreamManager.isWaiting()) {
        return c2sStreamManager.handleElement(element) == HandleElementResult::Rejected
            ? HandleElementResult::Rejected
            : HandleElementResult::Accepted;
    }
    return HandleElementResult::Rejected;
}

bool KorviOutgoingClientPrivate::handleStanza(const QDomElement &element)
{
    const auto name = element.tagName();
    if (name == u"iq") {
        const auto type = element.attribute(u"type"_s);
        if (type == u"result" || type == u"error") {
            KorviIq iq;
            iq.parse(element);
            Q_EMIT q->iqReceived(iq);
            return true;
        }
        if (type == u"get" || type == u"set") {
            KorviIq reply(KorviIq::Error);
            reply.setId(element.attribute(u"id"_s));
            reply.setTo(element.attribute(u"from"_s));
            reply.setError(KorviStanza::Error(KorviStanza::Error::Cancel,
                                              KorviStanza::Error::FeatureNotImplemented));
            streamAckManager.send(KorviPacket(reply, KorviPromise<Korvi::SendResult>()));
            return true;
        }
        return false;
    }
    if (name == u"presence") {
        KorviPresence presence;
        presence.parse(element);
        Q_EMIT q->presenceReceived(presence);
        return true;
    }
    if (name == u"message") {
        KorviMessage message;
        message.parse(element);
        Q_EMIT q->messageReceived(message);
        return true;
    }
    return false;
}

// Stream features, STARTTLS and authentication

void KorviOutgoingClientPrivate::handleStreamFeatures(const KorviStreamFeatures &features)
{
    if (sessionStarted) {
        // Some servers repeat their features once the session stands (after SASL 2 with Bind 2);
        // there is nothing left to negotiate.
        return;
    }
    if (handleStarttls(features)) {
        return;
    }
    if (!isAuthenticated) {
        if (const auto sasl2 = features.sasl2Feature(); sasl2 && config.useSasl2Authentication()) {
            startSasl2Auth(*sasl2);
            return;
        }
        if (!features.authMechanisms().isEmpty() && config.useSASLAuthentication()) {
            startSaslAuth(features.authMechanisms());
            return;
        }
        if (features.nonSaslAuthMode() != KorviStreamFeatures::Disabled
            && config.useNonSASLAuthentication()) {
            startNonSaslAuth();
            return;
        }
    }
    setUpSession(features);
}

void KorviOutgoingClientPrivate::setUpSession(const KorviStreamFeatures &features)
{
    bindAvailable = features.bindMode() != KorviStreamFeatures::Disabled;
    auto &sm = c2sStreamManager;
    sm.smAvailable = features.streamManagementMode() != KorviStreamFeatures::Disabled;
    csiManager.serverSupportsCsi =
        features.clientStateIndicationMode() == KorviStreamFeatures::Enabled;

    if (bind2Bound) {
        // Bound inline: the features that follow a SASL 2 success may still list binding.
        if (sm.smAvailable && !sm.enabled && !smRequestedWithBind2) {
            startSmEnable();
        } else {
            openSession();
        }
        return;
    }
    if (!sm.smAvailable || sm.enabled) {
        if (bindAvailable) {
            startResourceBinding();
        } else {
            openSession();
        }
    } else if (sm.canResume) {
        startSmResume();
    } else if (bindAvailable) {
        startResourceBinding();
    } else {
        startSmEnable();
    }
}

StarttlsDecision Korvi::Private::decideStarttls(KorviConfiguration::StreamSecurityMode mode,
                                                int offer, bool tlsAvailable)
{
    if (offer == KorviStreamFeatures::Disabled && mode == KorviConfiguration::StartTlsRequired) {
        return StarttlsDecision::CloseNotOffered;
    }
    if (tlsAvailable
        || (mode != KorviConfiguration::StartTlsRequired && offer != KorviStreamFeatures::Required)) {
        if (offer == KorviStreamFeatures::Disabled || !tlsAvailable
            || mode == KorviConfiguration::NoTls) {
            return StarttlsDecision::Continue;
        }
        return StarttlsDecision::Upgrade;
    }
    return StarttlsDecision::CloseNotAvailable;
}

bool KorviOutgoingClientPrivate::handleStarttls(const KorviStreamFeatures &features)
{
    if (socket.internalSocket()->isEncrypted()) {
        return false;
    }
    switch (decideStarttls(config.streamSecurityMode(), features.tlsMode(),
                           QSslSocket::supportsSsl())) {
    case StarttlsDecision::Continue:
        return false;
    case StarttlsDecision::Upgrade:
        startTls();
        return true;
    case StarttlsDecision::CloseNotOffered:
        failNegotiation(u"Server does not support TLS"_s, tlsRequiredError());
        return true;
    case StarttlsDecision::CloseNotAvailable:
        failNegotiation(u"TLS is required to connect but not available locally"_s,
                        tlsRequiredError());
        return true;
    }
    return true;
}

KorviTask<void> KorviOutgoingClientPrivate::startTls()
{
    if (!connectionTimer->isActive()) {
        // An extension upgrades the stream it took over: the server's part has a deadline
        // again until the extension takes the new features.
        startConnectionTimer();
    }
    socket.sendData(serializeXml(StarttlsRequest {}));
    auto &starttls = installStage<StarttlsManager>();
    auto task = starttls.promise.task();
    task.withContext(q);
    co_await task;
    socket.internalSocket()->startClientEncryption();
}

KorviTask<void> KorviOutgoingClientPrivate::startSaslAuth(QList<QString> mechanisms)
{
    // Not over a stream that nobody protects: mechanisms that send the secret itself. With none
    // left the negotiation has failed, and the client may be gone.
    if (const auto usable = usableMechanisms(mechanisms)) {
        mechanisms = *usable;
    } else {
        co_return;
    }
    auto &manager = installStage<SaslManager>(&socket);
    auto result = co_await manager.authenticate(config, mechanisms, q).withContext(q);
    if (auto *failure = std::get_if<AuthenticationFailure>(&result)) {
        failNegotiation(failure->first, failure->second);
        co_return;
    }
    log(KorviLogger::DebugMessage, u"Authenticated"_s);
    isAuthenticated = true;
    authenticationMethod = AuthenticationMethod::Sasl;
    socket.resetStream();
    q->handleStart();
}

KorviTask<void> KorviOutgoingClientPrivate::startSasl2Auth(Sasl2::StreamFeature feature)
{
    Sasl2::Authenticate request;
    smRequestedWithBind2 = false;
    if (const auto &bind2 = feature.bind2Feature) {
        Bind2Request bindRequest;
        bindRequest.tag = config.resourcePrefix();
        carbonManager.addBind2Request(bindRequest, bind2->features);
        csiManager.addBind2Request(bindRequest, bind2->features);
        c2sStreamManager.addBind2Request(bindRequest, bind2->features);
        smRequestedWithBind2 = bindRequest.smEnable.has_value();
        request.bindRequest = std::move(bindRequest);
    }
    auto attempt = feature;
    if (fastTokenManager.fastFailed) {
        attempt.fast.reset();
    }
    if (const auto usable = usableMechanisms(attempt.mechanisms)) {
        attempt.mechanisms = *usable;
    } else {
        co_return;
    }
    fastTokenManager.onSasl2Authenticate(request, feature);
    auto &sm = c2sStreamManager;
    if (feature.streamResumptionAvailable && !sm.enabled && sm.canResume) {
        request.smResume = SmResume {streamAckManager.lastIncomingSequenceNumber(), sm.smId};
    }

    auto &manager = installStage<Sasl2Manager>(&socket);
    auto result =
        co_await manager.authenticate(std::move(request), config, attempt, q).withContext(q);

    if (auto *failure = std::get_if<AuthenticationFailure>(&result)) {
        const auto *current = std::get_if<Sasl2Manager>(&stage);
        if (current && current->fastMechanismUsed
            && isSaslMechanismAvailable(config, attempt.mechanisms)) {
            log(KorviLogger::InformationMessage,
                u"FAST token authentication failed, retrying with password"_s);
            fastTokenManager.onFastFailed();
            startSasl2Auth(attempt);
            co_return;
        }
        failNegotiation(failure->first, failure->second);
        co_return;
    }

    auto &success = std::get<Sasl2::Success>(result);
    // The server speaks for the account it authenticated, never for another: a success for
    // another address (or none) would move the client's identity, and with it the next logins.
    const auto &identity = success.authorizationIdentifier;
    const auto identityUser = KorviUtils::jidToUser(identity);
    if (!isOwnAccount(identityUser, KorviUtils::jidToDomain(identity))) {
        failNegotiation(u"Authentication failed: the server authenticated '%1' instead of '%2'."_s
                            .arg(identity, config.jidBare()),
                        Korvi::AuthenticationError {Korvi::AuthenticationError::ProcessingError,
                                                    {}, {}});
        co_return;
    }
    log(KorviLogger::DebugMessage, u"Authenticated"_s);
    isAuthenticated = true;
    authenticationMethod = AuthenticationMethod::Sasl2;
    if (config.user().isEmpty()) {
        config.setUser(identityUser);
    }
    if (const auto resource = KorviUtils::jidToResource(identity); !resource.isEmpty()) {
        config.setResource(resource);
    }
    bind2Bound = success.bound;
    fastTokenManager.onSasl2Success(success);
    // What a resumption acknowledges, or a fresh enable drops, reaches its senders inside: they
    // may delete the client.
    const LifeGuard alive(q);
    c2sStreamManager.onSasl2Success(success);
    if (!alive) {
        co_return;
    }
    if (bind2Bound) {
        c2sStreamManager.onBind2Bound(*bind2Bound);
        if (!alive) {
            co_return;
        }
    }
    if (success.smResumed) {
        openSession();
    } else if (bind2Bound && smRequestedWithBind2) {
        // Bound with stream management asked for inline: nothing is left to negotiate, and a
        // server need not send features again.
        openSession();
    }
}

KorviTask<void> KorviOutgoingClientPrivate::startNonSaslAuth()
{
    auto &manager = installStage<NonSaslAuthManager>(&socket);
    // Arguments first: GCC 12 may destroy temporaries of a co_await expression twice.
    const auto domain = config.domain();
    const auto user = config.user();
    auto optionsTask = manager.queryOptions(domain, user);
    optionsTask.withContext(q);
    auto options = co_await optionsTask;
    // The failures end the login like a refused SASL authentication does, so that the
    // application hears why.
    const auto authenticationError = [](Korvi::AuthenticationError::Type type,
                                        const KorviError &error) {
        const auto stanzaError = error.value<KorviStanza::Error>();
        return Korvi::AuthenticationError {
            type, stanzaError ? stanzaError->text() : QString(),
            stanzaError ? std::any(*stanzaError) : std::any()};
    };
    if (auto *failure = std::get_if<KorviError>(&options)) {
        failNegotiation(
            u"Couldn't list Non-SASL Authentication mechanisms: "_s + failure->description,
            authenticationError(Korvi::AuthenticationError::ProcessingError, *failure));
        co_return;
    }
    const auto offer = std::get<NonSaslAuthOptions>(options);
    bool plainText = false;
    if (offer.plainText) {
        plainText = !(offer.digest
                      && config.nonSASLAuthMechanism() == KorviConfiguration::PasswordDigest);
    } else if (!offer.digest) {
        failNegotiation(u"No supported Non-SASL Authentication mechanism available"_s,
                        Korvi::AuthenticationError {
                            Korvi::AuthenticationError::NoSupportedMechanism, {}, {}});
        co_return;
    }
    if (plainText && !plainTextPasswordAllowed()) {
        // The digest keeps the password off an unprotected stream.
        if (!offer.digest) {
            failNegotiation(u"Authentication failed: the server accepts only the plain password, "
                            "and the stream is not encrypted."_s,
                            tlsRequiredError());
            co_return;
        }
        plainText = false;
    }
    // The stage may have been replaced meanwhile; the task then never finishes.
    auto *current = std::get_if<NonSaslAuthManager>(&stage);
    if (!current) {
        co_return;
    }
    const auto password = config.password();
    const auto resource = config.resource();
    auto authTask = current->authenticate(plainText, user, password, resource, streamId);
    authTask.withContext(q);
    auto result = co_await authTask;
    if (auto *failure = std::get_if<KorviError>(&result)) {
        // A stanza error is the server's refusal; a wrong id or type is a broken exchange.
        const auto type = failure->value<KorviStanza::Error>()
            ? Korvi::AuthenticationError::NotAuthorized
            : Korvi::AuthenticationError::ProcessingError;
        failNegotiation(
            u"Could not authenticate using Non-SASL Authentication: "_s + failure->description,
            authenticationError(type, *failure));
        co_return;
    }
    log(KorviLogger::DebugMessage, u"Authenticated (Non-SASL)"_s);
    isAuthenticated = true;
    authenticationMethod = AuthenticationMethod::NonSasl;
    openSession();
}

// Binding, stream management and the session

KorviTask<void> KorviOutgoingClientPrivate::startResourceBinding()
{
    auto &manager = installStage<BindManager>(&socket);
    const auto resource = config.resource();
    auto bindTask = manager.bindAddress(resource);
    bindTask.withContext(q);
    auto result = co_await bindTask;
    if (auto *address = std::get_if<BoundAddress>(&result)) {
        // Only the resource is the server's to choose: a JID of another account would move the
        // client's identity, and with it the next logins.
        if (!isOwnAccount(address->user, address->domain)) {
            failNegotiation(
                u"Resource binding failed: the server bound '%1@%2' instead of '%3'."_s.arg(
                    address->user, address->domain, config.jidBare()),
                Korvi::AuthenticationError {Korvi::AuthenticationError::ProcessingError, {}, {}});
            co_return;
        }
        if (config.user().isEmpty()) {
            config.setUser(address->user);
        }
        config.setResource(address->resource);
        if (c2sStreamManager.smAvailable && !c2sStreamManager.enabled) {
            startSmEnable();
        } else {
            openSession();
        }
    } else if (auto *stanzaError = std::get_if<KorviStanza::Error>(&result)) {
        failNegotiation(u"Resource binding failed: "_s + stanzaError->text(),
                        Korvi::BindError {*stanzaError});
    } else {
        failNegotiation(std::get<ProtocolError>(result).text,
                        Korvi::StreamError::UndefinedCondition);
    }
}

KorviTask<void> KorviOutgoingClientPrivate::startSmResume()
{
    installStage<C2sStreamManager *>(&c2sStreamManager);
    co_await c2sStreamManager.requestResume().withContext(q);
    if (c2sStreamManager.resumed || !bindAvailable) {
        openSession();
    } else {
        startResourceBinding();
    }
}

KorviTask<void> KorviOutgoingClientPrivate::startSmEnable()
{
    installClientSessionStage();
    co_await c2sStreamManager.requestEnable().withContext(q);
    openSession();
}

void KorviOutgoingClientPrivate::openSession()
{
    log(KorviLogger::InformationMessage, u"Session established"_s);
    connectionTimer->stop();
    sessionStarted = true;
    connectingToResumeAddress = false;
    const SessionBegin session {
        c2sStreamManager.enabled,
        c2sStreamManager.resumed,
        bind2Bound.has_value(),
        authenticationMethod == AuthenticationMethod::Sasl2 && fastTokenManager.tokenChanged,
    };
    bind2Bound.reset();
    redirectsInARow = 0;
    // The continuations of what fails here may delete the client.
    const LifeGuard alive(q);
    if (!session.smResumed) {
        if (session.smEnabled) {
            // The requests that the fresh enable sent again are carried out by the server and
            // answered on this session: they stay tracked. The rest never will be answered.
            iqManager.cancelAll(
                [this](const QString &id) { return streamAckManager.isRequestQueued(id); });
        } else {
            iqManager.cancelAll();
        }
        if (!alive) {
            return;
        }
    }
    if (!session.smEnabled) {
        // Stanzas kept for a resumption that did not happen are resent by a fresh enable; without
        // stream management on the new session nothing will send them: they fail, never vanish.
        streamAckManager.resetCache();
        if (!alive) {
            return;
        }
    }
    streamAckManager.setSessionOpen(true);
    carbonManager.onSessionOpened(session);
    csiManager.onSessionOpened(session);
    Q_EMIT q->connected(session);
}

// Public interface

KorviOutgoingClient::KorviOutgoingClient(QObject *parent)
    : KorviLoggable(parent)
    , d(std::make_unique<KorviOutgoingClientPrivate>(this))
{
    connect(&d->socket, &XmppSocket::started, this, &KorviOutgoingClient::handleStart);
    connect(&d->socket, &XmppSocket::disconnected, this,
            &KorviOutgoingClient::handleSocketDisconnected);
    connect(&d->socket, &XmppSocket::stanzaReceived, this,
            &KorviOutgoingClient::handlePacketReceived);
    connect(&d->socket, &XmppSocket::streamReceived, this, &KorviOutgoingClient::handleStream);
    connect(&d->socket, &XmppSocket::streamClosed, this, &KorviOutgoingClient::handleStreamClosed);
    connect(&d->socket, &XmppSocket::errorOccurred, this,
            [this](const QString &text, const XmppSocket::ErrorCondition &condition) {
                d->handleSocketError(text, condition);
            });
    connect(&d->socket, &XmppSocket::sslErrorsOccurred, this,
            &KorviOutgoingClient::handleSocketSslErrors);
    connect(d->connectionTimer, &QTimer::timeout, this, [this] { d->expireAttempt(); });
    connect(this, &KorviOutgoingClient::connected, this, [this] { d->pingManager.onConnected(); });
    connect(this, &KorviOutgoingClient::disconnected, this,
            [this] { d->pingManager.onDisconnected(); });
    // Until a session stands only the negotiation is written; stanzas sent meanwhile wait when
    // the session they belong to can be resumed (or taken over by a fresh one).
    d->streamAckManager.setSessionOpen(false);
    d->streamAckManager.setHoldWhileClosed([this] { return d->c2sStreamManager.canResume; });
}

KorviOutgoingClient::~KorviOutgoingClient()
{
    d->streamAckManager.resetCache();
    d->iqManager.cancelAll();
}

void KorviOutgoingClient::connectToHost()
{
    ++d->lookupGeneration;
    d->closeRequested = false;
    d->redirectsInARow = 0;
    d->attemptActive = true;
    ++d->attemptNumber;
    d->startConnectionTimer();
    // Every attempt on a socket of its own: one that an earlier attempt left (closed, failed in
    // its handshake) is not used again.
    if (d->socket.internalSocket()->state() != QAbstractSocket::UnconnectedState
        || d->socket.internalSocket()->error() != QAbstractSocket::UnknownSocketError) {
        d->socket.resetInternalSocket();
    }
    d->connectByAddressChoice(true);
}

void KorviOutgoingClient::disconnectFromHost()
{
    d->close(true);
}

void KorviOutgoingClientPrivate::close(bool awaitPeer)
{
    c2sStreamManager.canResume = false;
    shutDown(awaitPeer ? Shutdown::AwaitPeer : Shutdown::Disconnect);
}

void KorviOutgoingClientPrivate::shutDown(Shutdown how)
{
    ++lookupGeneration;
    closeRequested = true;
    // The close has a limit of its own.
    connectionTimer->stop();
    // Nothing may follow the closing tag.
    streamAckManager.setSessionOpen(false);
    pingManager.onDisconnected();
    if (disconnectionFollows()) {
        switch (how) {
        case Shutdown::AwaitPeer:
            // The server ends the session when it has seen the closing tag, and says so with its
            // own: dropping the connection before that looks like a lost connection to it (with
            // stream management it would keep the session for a resumption).
            socket.closeStream();
            break;
        case Shutdown::Disconnect:
            socket.disconnectFromHost();
            break;
        case Shutdown::Abort:
            socket.abort();
            break;
        }
        return;
    }
    // Still looking up or connecting: no connection to close, and none will report its end.
    socket.abort();
    endAttempt();
}

void KorviOutgoingClientPrivate::startConnectionTimer()
{
    if (const auto limit = config.connectionTimeout(); limit > std::chrono::milliseconds::zero()) {
        connectionTimer->start(limit);
    } else {
        connectionTimer->stop();
    }
}

QString KorviOutgoingClientPrivate::attemptStep() const
{
    const auto *tls = socket.internalSocket();
    const auto address = u"%1:%2"_s.arg(currentAddress.host).arg(currentAddress.port);
    switch (tls->state()) {
    case QAbstractSocket::UnconnectedState:
        return u"looking up the server's address"_s;
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
        return u"connecting to %1"_s.arg(address);
    default:
        break;
    }
    if (tls->mode() != QSslSocket::UnencryptedMode && !tls->isEncrypted()) {
        return u"in the TLS handshake with %1"_s.arg(address);
    }
    if (streamId.isEmpty()) {
        return u"waiting for the stream header of %1"_s.arg(address);
    }
    if (!std::holds_alternative<ClientSessionStage>(stage) || c2sStreamManager.isWaiting()) {
        const auto name = c2sStreamManager.isWaiting() ? u"stream management"_s
                                                       : negotiationStageName(stage);
        return u"in %1 with %2"_s.arg(name, address);
    }
    return u"waiting for the stream features of %1"_s.arg(address);
}

void KorviOutgoingClientPrivate::expireAttempt()
{
    if (!attemptActive || sessionStarted || closeRequested) {
        return;
    }
    const auto limit = std::chrono::duration<double>(config.connectionTimeout()).count();
    const auto text = u"Connection timed out: no session within %1 s, %2."_s.arg(
        QString::number(limit), attemptStep());
    // Nothing of this attempt goes on: no lookup still running connects, no further address or
    // redirect target is tried.
    ++lookupGeneration;
    retryNextAddress = false;
    redirect.reset();
    streamAckManager.setSessionOpen(false);
    if (!setError(text, QAbstractSocket::SocketTimeoutError)) {
        return;
    }
    // Without the closing tag, as a lost connection: the server may have taken a resumption
    // whose answer never came, and the session stays resumable for the next attempt.
    shutDown(Shutdown::Abort);
}

void KorviOutgoingClient::closeSession()
{
    d->attemptActive = false;
    d->connectionTimer->stop();
    d->sessionStarted = false;
    const SessionEnd end {d->c2sStreamManager.canResume};
    d->streamAckManager.disableStreamManagement();
    if (!end.smCanResume) {
        const LifeGuard alive(this);
        d->iqManager.cancelAll();
        if (!alive) {
            return;
        }
    }
    Q_EMIT disconnected(end);
}

bool KorviOutgoingClient::isConnected() const
{
    return d->socket.isConnected() && d->sessionStarted;
}

bool KorviOutgoingClient::isAuthenticated() const
{
    return d->isAuthenticated;
}

KorviConfiguration &KorviOutgoingClient::configuration()
{
    return d->config;
}

const KorviConfiguration &KorviOutgoingClient::configuration() const
{
    return d->config;
}

XmppSocket &KorviOutgoingClient::xmppSocket() const
{
    return d->socket;
}

StreamAckManager &KorviOutgoingClient::streamAckManager() const
{
    return d->streamAckManager;
}

OutgoingIqManager &KorviOutgoingClient::iqManager() const
{
    return d->iqManager;
}

C2sStreamManager &KorviOutgoingClient::c2sStreamManager() const
{
    return d->c2sStreamManager;
}

CarbonManager &KorviOutgoingClient::carbonManager() const
{
    return d->carbonManager;
}

CsiManager &KorviOutgoingClient::csiManager() const
{
    return d->csiManager;
}

int KorviOutgoingClient::xmppStreamError() const
{
    if (d->error) {
        if (const auto *condition = std::get_if<KorviStanza::Error::Condition>(&d->error->legacyError)) {
            return int(*condition);
        }
    }
    return -1;
}

void KorviOutgoingClient::enableStreamManagement(bool resetSequenceNumber)
{
    d->streamAckManager.enableStreamManagement(resetSequenceNumber);
}

KorviTask<Korvi::IqResult> KorviOutgoingClient::sendIq(KorviIq &&iq)
{
    return sendIq(std::move(iq), IqRequestOptions());
}

KorviTask<Korvi::IqResult> KorviOutgoingClient::sendIq(KorviIq &&iq,
                                                       const IqRequestOptions &options)
{
    auto expectedSender = iq.to().isEmpty() ? d->config.jidBare() : iq.to();
    return d->iqManager.sendIq(iq, expectedSender, options);
}

bool KorviOutgoingClient::handleIqResponse(const QDomElement &element)
{
    return d->iqManager.handleStanza(element);
}

bool KorviOutgoingClient::isEncrypted() const
{
    return d->socket.internalSocket()->isEncrypted();
}

bool KorviOutgoingClient::handleStarttls(const KorviStreamFeatures &features)
{
    return d->handleStarttls(features);
}

void KorviOutgoingClient::throwKeepAliveError()
{
    // A connection that no longer answers is the dead path that resumption exists for: it is
    // dropped without the closing tag, which would end the session on the server if it still
    // got through, and the next connection resumes.
    d->streamAckManager.setSessionOpen(false);
    if (d->setError(u"Ping timeout"_s, Korvi::TimeoutError())) {
        d->socket.abort();
    }
}

// Compiled here, where the session records are complete types.
#include "moc_korvioutgoingclient.cpp"
