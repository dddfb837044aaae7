// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviclient.h"

#include "korvic2sstreammanager_p.h"
#include "korviclient_p.h"
#include "korviclientextension.h"
#include "korviconfiguration.h"
#include "korvicsimanager_p.h"
#include "korvidiscoverymanager.h"
#include "korvie2eeextension.h"
#include "korvientitytimemanager.h"
#include "korviiq.h"
#include "korvilifeguard_p.h"
#include "korvimessage.h"
#include "korvimessagehandler.h"
#include "korvioutgoingclient.h"
#include "korvioutgoingclient_p.h"
#include "korvioutgoingiqmanager_p.h"
#include "korvipacket.h"
#include "korvirostermanager.h"
#include "korvistreammanagement_p.h"
#include "korvivcardmanager.h"
#include "korviversionmanager.h"
#include "korvixmppsocket_p.h"

#include <QDomElement>
#include <QPointer>
#include <QSslSocket>
#include <QXmlStreamWriter>

using namespace Qt::StringLiterals;
using namespace Korvi::Private;

namespace {

KorviError encryptionError(const QString &text)
{
    return KorviError {text, Korvi::SendError::EncryptionError};
}

KorviError noEncryptionExtensionError()
{
    return encryptionError(u"No encryption extension set."_s);
}

// What a stanza, and a request, waiting when the client goes fail with.
KorviError clientGoneError()
{
    return KorviError {u"Disconnected"_s, Korvi::SendError::Disconnected};
}

KorviError requestCancelledError()
{
    return KorviError {u"IQ has been cancelled."_s, Korvi::SendError::Disconnected};
}

// The detail of a connection error as the application reads it from a KorviError.
std::any connectionErrorDetail(const KorviOutgoingClient::ConnectionError &details)
{
    return std::visit([](const auto &value) { return std::any(value); }, details);
}

// The packet of an encrypted message: only its public part travels outside the envelope that
// the extension made.
KorviPacket encryptedPacket(const KorviMessage &message)
{
    QByteArray data;
    {
        QXmlStreamWriter writer(&data);
        message.toXml(&writer, Korvi::PublicPart);
    }
    return KorviPacket(data, true, KorviPromise<Korvi::SendResult>());
}

KorviPacket encryptedPacket(const KorviIq &iq)
{
    return KorviPacket(iq, KorviPromise<Korvi::SendResult>());
}

template<typename Stanza>
KorviTask<Korvi::SendResult>
sendEncrypted(KorviClient *client,
              KorviTask<std::variant<std::unique_ptr<Stanza>, KorviError>> encryption)
{
    encryption.withContext(client);
    auto encrypted = co_await encryption;
    if (auto *failure = std::get_if<KorviError>(&encrypted)) {
        co_return std::move(*failure);
    }
    co_return co_await client->stream()->streamAckManager().send(
        encryptedPacket(*std::get<std::unique_ptr<Stanza>>(encrypted)));
}

// How the tracker handles a request sent with `params`.
IqRequestOptions requestOptions(const std::optional<KorviSendStanzaParams> &params)
{
    IqRequestOptions options;
    if (params) {
        options.timeout = params->iqTimeout();
    }
    return options;
}

// The same for an encrypted request, whose error responses are opened before they are read.
IqRequestOptions encryptedRequestOptions(const std::optional<KorviSendStanzaParams> &params)
{
    auto options = requestOptions(params);
    options.errorsAsElements = true;
    return options;
}

KorviTask<Korvi::IqResult>
sendEncryptedIqRequest(KorviClient *client,
                       KorviTask<KorviE2eeExtension::IqEncryptResult> encryption,
                       IqRequestOptions options)
{
    encryption.withContext(client);
    auto encrypted = co_await encryption;
    if (auto *failure = std::get_if<KorviError>(&encrypted)) {
        co_return std::move(*failure);
    }
    auto request = std::get<std::unique_ptr<KorviIq>>(std::move(encrypted));
    auto sent = client->stream()->sendIq(std::move(*request), options);
    sent.withContext(client);
    auto response = co_await sent;
    if (std::holds_alternative<KorviError>(response)) {
        co_return response;
    }
    const auto element = std::get<QDomElement>(response);
    const auto type = element.attribute(u"type"_s);
    if (element.tagName() != u"iq" || (type != u"result" && type != u"error")) {
        co_return encryptionError(u"Invalid IQ response received."_s);
    }
    auto *extension = client->encryptionExtension();
    if (!extension) {
        co_return encryptionError(u"No decryption extension found."_s);
    }
    // The extension may report (and a slot delete the client) before it returns.
    const LifeGuard alive(client);
    auto decryption = extension->decryptIq(element);
    if (!alive) {
        co_return requestCancelledError();
    }
    decryption.withContext(client);
    auto decrypted = co_await decryption;
    if (auto *plain = std::get_if<QDomElement>(&decrypted)) {
        // An encrypted error carries its <error/> inside the envelope.
        if (plain->attribute(u"type"_s) == u"error") {
            co_return iqResponseError(*plain);
        }
        co_return *plain;
    }
    if (auto *failure = std::get_if<KorviError>(&decrypted)) {
        co_return std::move(*failure);
    }
    // A plain answer to an encrypted request, result or error, may be forged by anyone who saw
    // the id.
    co_return encryptionError(u"The response to an encrypted IQ request was not encrypted."_s);
}

KorviTask<Korvi::EmptyResult> toEmptyResult(KorviTask<Korvi::IqResult> request)
{
    auto response = co_await request;
    if (auto *failure = std::get_if<KorviError>(&response)) {
        co_return std::move(*failure);
    }
    co_return Korvi::Success();
}

} // namespace

// Private object

KorviClientPrivate::KorviClientPrivate(KorviClient *q)
    : q(q)
{ }

QList<QString> KorviClientPrivate::discoveryFeatures()
{
    return {
        u"jabber:x:data"_s,
        u"http://jabber.org/protocol/rsm"_s,
        u"jabber:x:oob"_s,
        u"http://jabber.org/protocol/xhtml-im"_s,
        u"http://jabber.org/protocol/chatstates"_s,
        u"http://jabber.org/protocol/caps"_s,
        u"jabber:x:conference"_s,
        u"urn:xmpp:message-correct:0"_s,
        u"urn:xmpp:chat-markers:0"_s,
        u"urn:xmpp:hints"_s,
        u"urn:xmpp:sid:0"_s,
        u"urn:xmpp:message-attaching:1"_s,
        u"urn:xmpp:eme:0"_s,
        u"urn:xmpp:spoiler:0"_s,
        u"urn:xmpp:fallback:0"_s,
        u"urn:xmpp:reactions:0"_s,
    };
}

int KorviClientPrivate::reconnectDelay(int attempts)
{
    if (attempts < 5) {
        return 10'000;
    }
    if (attempts < 10) {
        return 20'000;
    }
    if (attempts < 15) {
        return 40'000;
    }
    return 60'000;
}

bool KorviClientPrivate::handleElement(const QDomElement &element)
{
    if (offerToExtensions(element, std::nullopt)) {
        return true;
    }
    return handleMessageElement(element);
}

bool KorviClientPrivate::offerToExtensions(const QDomElement &element,
                                           const std::optional<KorviE2eeMetadata> &e2eeMetadata)
{
    // By index: an extension may change the list while it handles a stanza. The application may
    // even delete the client from a signal of an extension.
    const LifeGuard alive(q);
    for (qsizetype i = 0; i < extensions.size(); ++i) {
        const QPointer<KorviClientExtension> extension(extensions.at(i));
        if (extension->handleStanza(element, e2eeMetadata)) {
            return true;
        }
        if (!alive) {
            return true;
        }
        if (!e2eeMetadata && extension && extension->handleStanza(element)) {
            return true;
        }
        if (!alive) {
            return true;
        }
    }
    return false;
}

bool KorviClientPrivate::handleMessageElement(const QDomElement &element)
{
    if (element.tagName() != u"message") {
        return false;
    }
    // Without handlers nobody could take it: spare the parse.
    const bool anyHandler = std::any_of(extensions.cbegin(), extensions.cend(), [](auto *extension) {
        return dynamic_cast<KorviMessageHandler *>(extension) != nullptr;
    });
    if (!anyHandler) {
        return false;
    }
    KorviMessage message;
    if (auto *extension = encryption()) {
        message.parse(element,
                      extension->isEncrypted(element) ? Korvi::PublicPart : Korvi::AllParts);
    } else {
        message.parse(element);
    }
    return offerToMessageHandlers(message);
}

bool KorviClientPrivate::offerToMessageHandlers(const KorviMessage &message)
{
    const LifeGuard alive(q);
    for (qsizetype i = 0; i < extensions.size(); ++i) {
        if (auto *handler = dynamic_cast<KorviMessageHandler *>(extensions.at(i))) {
            if (handler->handleMessage(message) || !alive) {
                return true;
            }
        }
    }
    return false;
}

void KorviClientPrivate::startAttempt()
{
    const LifeGuard alive(q);
    setState(KorviClient::ConnectingState);
    if (!alive) {
        return;
    }
    stream->connectToHost();
}

void KorviClientPrivate::setState(KorviClient::State newState)
{
    if (state != newState) {
        state = newState;
        Q_EMIT q->stateChanged(newState);
    }
}

void KorviClientPrivate::onStreamConnected(const SessionBegin &session)
{
    conflictReceived = false;
    reconnectAttempts = 0;
    // A timer left from an earlier failure must not break into the new session.
    reconnectTimer->stop();
    // The application may delete the client from any of its slots.
    const LifeGuard alive(q);
    if (session.fastTokenChanged) {
        Q_EMIT q->credentialsChanged();
        if (!alive) {
            return;
        }
    }
    state = KorviClient::ConnectedState;
    Q_EMIT q->connected();
    if (!alive) {
        return;
    }
    Q_EMIT q->stateChanged(KorviClient::ConnectedState);
    if (!alive) {
        return;
    }
    // A resumed session keeps the presence the server already has.
    if (stream->isAuthenticated() && !(session.smEnabled && session.smResumed)) {
        sendClientPresence();
    }
}

void KorviClientPrivate::logOut()
{
    connectPending = false;
    reconnectTimer->stop();
    if (stream->isConnected()) {
        sendClientPresence();
    }
    loggingOut = true;
    stream->disconnectFromHost();
    if (state == KorviClient::DisconnectedState && std::exchange(loggingOut, false)) {
        // No attempt was going: nothing will report an end.
        dropSession();
    }
}

void KorviClientPrivate::dropSession()
{
    // Nothing of a session that the user ended may reach the next one: it would go out under
    // the old session's address, or say "Logged out" again. The continuations of what fails may
    // delete the client.
    const LifeGuard alive(q);
    stream->iqManager().cancelAll();
    if (!alive) {
        return;
    }
    stream->streamAckManager().resetCache();
}

void KorviClientPrivate::onStreamDisconnected()
{
    const LifeGuard alive(q);
    if (std::exchange(loggingOut, false)) {
        dropSession();
        if (!alive) {
            return;
        }
    }
    Q_EMIT q->disconnected();
    if (!alive) {
        return;
    }
    setState(KorviClient::DisconnectedState);
    if (!alive) {
        return;
    }
    // A connectToServer() from the slots above comes after this: it starts at once, since the
    // state is disconnected by then.
    if (state == KorviClient::DisconnectedState && std::exchange(connectPending, false)) {
        startAttempt();
    }
}

bool KorviClientPrivate::isTransient(Korvi::StreamError error)
{
    switch (error) {
    case Korvi::StreamError::SystemShutdown:
    case Korvi::StreamError::ConnectionTimeout:
    case Korvi::StreamError::Reset:
    case Korvi::StreamError::InternalServerError:
    case Korvi::StreamError::RemoteConnectionFailed:
        return true;
    default:
        return false;
    }
}

void KorviClientPrivate::onStreamError(const QString &text,
                                       const KorviOutgoingClient::ConnectionError &details,
                                       KorviClient::Error kind)
{
    if (const auto *streamError = std::get_if<Korvi::StreamError>(&details);
        streamError && ignoredStreamErrors.contains(*streamError)) {
        return;
    }
    if (stream->configuration().autoReconnectionEnabled()) {
        switch (kind) {
        case KorviClient::SocketError:
            if (!conflictReceived) {
                reconnectTimer->start(reconnectDelay(reconnectAttempts));
            }
            break;
        case KorviClient::KeepAliveError:
            reconnectTimer->start(1000);
            break;
        case KorviClient::XmppStreamError: {
            // The condition the stream records for this error (xmppStreamError()): a conflict
            // stream error, or a resource conflict at binding.
            const auto legacyError = classifyConnectionError(details).first;
            if (const auto *condition = std::get_if<KorviStanza::Error::Condition>(&legacyError);
                condition && *condition == KorviStanza::Error::Conflict) {
                conflictReceived = true;
            }
            // A server that goes down or drops the stream for a while (a restart, a node lost
            // behind it) is back later, as after a broken connection; errors about the account,
            // the address or the client's conduct would only come again.
            if (const auto *streamError = std::get_if<Korvi::StreamError>(&details);
                streamError && isTransient(*streamError) && !conflictReceived) {
                reconnectTimer->start(reconnectDelay(reconnectAttempts));
            }
            break;
        }
        case KorviClient::NoError:
            break;
        }
    }
    const LifeGuard alive(q);
    Q_EMIT q->error(kind);
    if (!alive) {
        return;
    }
    Q_EMIT q->errorOccurred(KorviError {text, connectionErrorDetail(details)});
}

void KorviClientPrivate::reconnect()
{
    if (!stream->configuration().autoReconnectionEnabled()) {
        return;
    }
    if (state != KorviClient::DisconnectedState) {
        // The application connects already.
        return;
    }
    ++reconnectAttempts;
    Q_EMIT q->logMessage(KorviLogger::DebugMessage, u"Reconnecting to server"_s);
    startAttempt();
}

void KorviClientPrivate::sendClientPresence()
{
    KorviPresence presence = clientPresence;
    // Entity capabilities of exactly what the discovery manager answers for this node.
    if (const auto *disco = q->findExtension<KorviDiscoveryManager>();
        disco && presence.type() != KorviPresence::Unavailable) {
        presence.setCapabilityHash(u"sha-1"_s);
        presence.setCapabilityNode(disco->clientCapabilitiesNode());
        presence.setCapabilityVer(disco->buildClientInfo().calculateEntityCapabilitiesHash());
    }
    q->send(std::move(presence));
}

// Construction and extensions

KorviClient::KorviClient(InitialExtensions initialExtensions, QObject *parent)
    : KorviLoggable(parent)
    , d(std::make_unique<KorviClientPrivate>(this))
{
    d->stream = new KorviOutgoingClient(this);

    connect(d->stream, &KorviOutgoingClient::elementReceived, this,
            [this](const QDomElement &element, bool &handled) {
                handled = d->handleElement(element);
            });
    connect(d->stream, &KorviOutgoingClient::messageReceived, this, &KorviClient::messageReceived);
    connect(d->stream, &KorviOutgoingClient::presenceReceived, this,
            &KorviClient::presenceReceived);
    connect(d->stream, &KorviOutgoingClient::iqReceived, this, &KorviClient::iqReceived);
    connect(d->stream, &KorviOutgoingClient::sslErrors, this, &KorviClient::sslErrors);
    connect(d->stream, &KorviOutgoingClient::connected, this,
            [this](const SessionBegin &session) { d->onStreamConnected(session); });
    connect(d->stream, &KorviOutgoingClient::disconnected, this,
            [this] { d->onStreamDisconnected(); });
    connect(d->stream, &KorviOutgoingClient::errorOccurred, this,
            [this](const QString &text, const KorviOutgoingClient::ConnectionError &details,
                   KorviClient::Error kind) { d->onStreamError(text, details, kind); });

    d->reconnectTimer = new QTimer(this);
    d->reconnectTimer->setSingleShot(true);
    connect(d->reconnectTimer, &QTimer::timeout, this, [this] { d->reconnect(); });

    setLogger(KorviLogger::getLogger());

    // DefaultManagers registers the roster, vCard, software version, entity time and service
    // discovery managers, in that order.
    if (initialExtensions == DefaultManagers) {
        addExtension(new KorviRosterManager(this));
        addExtension(new KorviVCardManager);
        addExtension(new KorviVersionManager);
        addExtension(new KorviEntityTimeManager);
        addExtension(new KorviDiscoveryManager);
    }
}

KorviClient::KorviClient(QObject *parent)
    : KorviClient(DefaultManagers, parent)
{ }

KorviClient::~KorviClient()
{
    // What waits for the stream fails while the client is whole, so that the continuations may
    // still use it; requests that they start meanwhile fail in the next round.
    auto &acks = d->stream->streamAckManager();
    auto &requests = d->stream->iqManager();
    acks.setSessionOpen(false);
    acks.setHoldWhileClosed({});
    for (int round = 0; round < 8 && (acks.hasQueuedPackets() || requests.pendingCount() > 0);
         ++round) {
        requests.cancelAll();
        acks.resetCache();
    }
    // The stream outlives the private state by a moment (it is deleted as a child): nothing it
    // reports while it goes may reach the client any more.
    disconnect(d->stream, nullptr, this, nullptr);
    disconnect(&d->stream->xmppSocket(), nullptr, this, nullptr);
    // The extensions go with the children, after the private state: none may look for it.
    for (auto *extension : std::as_const(d->extensions)) {
        extension->m_client = nullptr;
    }
}

bool KorviClient::addExtension(KorviClientExtension *extension)
{
    return insertExtension(int(d->extensions.size()), extension);
}

bool KorviClient::insertExtension(int index, KorviClientExtension *extension)
{
    if (d->extensions.contains(extension)) {
        qWarning("Cannot add extension, it has already been added");
        return false;
    }
    extension->setParent(this);
    d->extensions.insert(std::clamp<qsizetype>(index, 0, d->extensions.size()), extension);
    extension->setClient(this);
    return true;
}

bool KorviClient::removeExtension(KorviClientExtension *extension)
{
    if (!d->extensions.contains(extension)) {
        qWarning("Cannot remove extension, it was never added");
        return false;
    }
    d->extensions.removeAll(extension);
    extension->setClient(nullptr);
    delete extension;
    return true;
}

KorviRosterManager *KorviClient::rosterManager() const
{
    return findExtension<KorviRosterManager>();
}

KorviVCardManager *KorviClient::vCardManager() const
{
    return findExtension<KorviVCardManager>();
}

KorviVersionManager *KorviClient::versionManager() const
{
    return findExtension<KorviVersionManager>();
}

QList<KorviClientExtension *> KorviClient::extensions() const
{
    return d->extensions;
}

KorviE2eeExtension *KorviClient::encryptionExtension() const
{
    return d->encryption();
}

void KorviClient::setEncryptionExtension(KorviE2eeExtension *extension)
{
    d->encryptionExtension = extension;
    // Every extension of the library is a Qt object; one that an application destroys without
    // unsetting it first must not be used afterwards.
    auto *object = dynamic_cast<QObject *>(extension);
    d->encryptionObject = object;
    d->encryptionIsObject = object != nullptr;
}

// Connection and state

void KorviClient::connectToServer(const KorviConfiguration &configuration,
                                  const KorviPresence &initialPresence)
{
    // Stanzas queued for another account must not reach this one. Their senders learn of it at
    // once, and may delete the client.
    if (d->stream->configuration().jidBare() != configuration.jidBare()) {
        const LifeGuard alive(this);
        d->stream->streamAckManager().resetCache();
        if (!alive) {
            return;
        }
    }
    // The application's own attempt replaces a scheduled one.
    d->reconnectTimer->stop();
    d->stream->configuration() = configuration;
    d->clientPresence = initialPresence;
    if (d->state != DisconnectedState) {
        // The attempt that is still going ends first (disconnected()); then this one starts.
        d->connectPending = true;
        d->stream->disconnectFromHost();
        return;
    }
    d->startAttempt();
}

void KorviClient::connectToServer(const QString &jid, const QString &password)
{
    KorviConfiguration configuration;
    configuration.setJid(jid);
    configuration.setPassword(password);
    connectToServer(configuration, KorviPresence());
}

void KorviClient::disconnectFromServer()
{
    d->clientPresence.setType(KorviPresence::Unavailable);
    d->clientPresence.setStatusText(u"Logged out"_s);
    d->logOut();
}

bool KorviClient::isConnected() const
{
    return d->stream->isConnected();
}

bool KorviClient::isAuthenticated() const
{
    return d->stream->isAuthenticated();
}

KorviClient::State KorviClient::state() const
{
    return d->state;
}

KorviClient::StreamManagementStatus KorviClient::streamManagementState() const
{
    const auto &sm = d->stream->c2sStreamManager();
    if (!sm.enabled) {
        return StreamManagementOff;
    }
    return sm.resumed ? StreamManagementResumed : StreamManagementEnabled;
}

KorviPresence KorviClient::clientPresence() const
{
    return d->clientPresence;
}

void KorviClient::setClientPresence(const KorviPresence &presence)
{
    d->clientPresence = presence;
    if (presence.type() == KorviPresence::Unavailable) {
        d->logOut();
    } else if (d->stream->isConnected()) {
        d->sendClientPresence();
    } else if (d->state == DisconnectedState) {
        connectToServer(configuration(), presence);
    }
    // While connecting, the session announces the presence when it stands.
}

KorviConfiguration &KorviClient::configuration()
{
    return d->stream->configuration();
}

const KorviConfiguration &KorviClient::configuration() const
{
    return d->stream->configuration();
}

KorviOutgoingClient *KorviClient::stream() const
{
    return d->stream;
}

bool KorviClient::isActive() const
{
    return d->stream->csiManager().state() == CsiManager::Active;
}

void KorviClient::setActive(bool active)
{
    d->stream->csiManager().setState(active ? CsiManager::Active : CsiManager::Inactive);
}

KorviLogger *KorviClient::logger() const
{
    return d->logger;
}

void KorviClient::setLogger(KorviLogger *logger)
{
    if (logger == d->logger) {
        return;
    }
    switchLogger(d->logger, logger);
    d->logger = logger;
    Q_EMIT loggerChanged(d->logger);
}

QAbstractSocket::SocketError KorviClient::socketError()
{
    return d->stream->xmppSocket().internalSocket()->error();
}

QString KorviClient::socketErrorString() const
{
    return d->stream->xmppSocket().internalSocket()->errorString();
}

int KorviClient::xmppStreamError()
{
    return d->stream->xmppStreamError();
}

void KorviClient::setIgnoredStreamErrors(const QList<Korvi::StreamError> &errors)
{
    d->ignoredStreamErrors = errors;
}

// Sending

namespace {

// A shared file with an encrypted source carries the key of the file.
bool carriesEncryptedFileSource(const KorviStanza &stanza)
{
    const auto *message = dynamic_cast<const KorviMessage *>(&stanza);
    if (!message) {
        return false;
    }
    const auto &shares = message->sharedFiles();
    const auto attachments = message->fileSourcesAttachments();
    return std::any_of(shares.cbegin(), shares.cend(),
                       [](const KorviFileShare &share) { return !share.encryptedSources().isEmpty(); })
        || std::any_of(attachments.cbegin(), attachments.cend(), [](const auto &attachment) {
               return !attachment.encryptedSources().isEmpty();
           });
}

} // namespace

KorviTask<Korvi::SendResult> KorviClient::send(KorviStanza &&stanza,
                                               const std::optional<KorviSendStanzaParams> &)
{
    if (carriesEncryptedFileSource(stanza)) {
        return makeReadyTask(Korvi::SendResult(KorviError {
            u"A file share with an encrypted source must be sent end-to-end encrypted."_s,
            Korvi::SendError::EncryptionError}));
    }
    return d->stream->streamAckManager().send(
        KorviPacket(stanza, KorviPromise<Korvi::SendResult>()));
}

KorviTask<Korvi::SendResult>
KorviClient::sendSensitive(KorviStanza &&stanza, const std::optional<KorviSendStanzaParams> &params)
{
    auto *message = dynamic_cast<KorviMessage *>(&stanza);
    auto *iq = dynamic_cast<KorviIq *>(&stanza);
    if (!message && !iq) {
        // Presences are never encrypted.
        return send(std::move(stanza));
    }
    auto *extension = d->encryption();
    if (!extension) {
        return makeReadyTask(Korvi::SendResult(noEncryptionExtensionError()));
    }
    // The extension may report (and a slot delete the client) before it returns; the stanza then
    // fails as those do that wait when the client goes.
    const LifeGuard alive(this);
    const auto sendWhenEncrypted = [&](auto encryption) -> KorviTask<Korvi::SendResult> {
        if (!alive) {
            return makeReadyTask(Korvi::SendResult(clientGoneError()));
        }
        return sendEncrypted(this, std::move(encryption));
    };
    if (message) {
        return sendWhenEncrypted(extension->encryptMessage(std::move(*message), params));
    }
    return sendWhenEncrypted(extension->encryptIq(std::move(*iq), params));
}

KorviTask<Korvi::SendResult> KorviClient::reply(KorviStanza &&stanza,
                                                const std::optional<KorviE2eeMetadata> &e2eeMetadata,
                                                const std::optional<KorviSendStanzaParams> &params)
{
    if (e2eeMetadata) {
        return sendSensitive(std::move(stanza), params);
    }
    return send(std::move(stanza));
}

KorviTask<Korvi::IqResult> KorviClient::sendIq(KorviIq &&iq,
                                               const std::optional<KorviSendStanzaParams> &params)
{
    return d->stream->sendIq(std::move(iq), requestOptions(params));
}

KorviTask<Korvi::IqResult>
KorviClient::sendSensitiveIq(KorviIq &&iq, const std::optional<KorviSendStanzaParams> &params)
{
    auto *extension = d->encryption();
    if (!extension) {
        return makeReadyTask(Korvi::IqResult(noEncryptionExtensionError()));
    }
    const LifeGuard alive(this);
    auto encryption = extension->encryptIq(std::move(iq), params);
    if (!alive) {
        return makeReadyTask(Korvi::IqResult(requestCancelledError()));
    }
    return sendEncryptedIqRequest(this, std::move(encryption), encryptedRequestOptions(params));
}

KorviTask<Korvi::EmptyResult>
KorviClient::sendGenericIq(KorviIq &&iq, const std::optional<KorviSendStanzaParams> &params)
{
    return toEmptyResult(d->stream->sendIq(std::move(iq), requestOptions(params)));
}

bool KorviClient::sendPacket(const KorviNonza &packet)
{
    return d->stream->streamAckManager().sendPacketCompat(
        KorviPacket(packet, KorviPromise<Korvi::SendResult>()));
}

void KorviClient::sendMessage(const QString &bareJid, const QString &message)
{
    const auto *roster = rosterManager();
    const auto resources = roster ? roster->getResources(bareJid) : QStringList();
    if (resources.isEmpty()) {
        send(KorviMessage({}, bareJid, message));
        return;
    }
    for (const auto &resource : resources) {
        send(KorviMessage({}, bareJid + u'/' + resource, message));
    }
}

// Stanzas fed back by extensions

void KorviClient::injectIq(const QDomElement &element,
                           const std::optional<KorviE2eeMetadata> &e2eeMetadata)
{
    if (element.tagName() != u"iq") {
        return;
    }
    if (d->offerToExtensions(element, e2eeMetadata)) {
        return;
    }
    const auto type = element.attribute(u"type"_s);
    if (type != u"get" && type != u"set") {
        return;
    }
    KorviIq answer(KorviIq::Error);
    answer.setTo(element.attribute(u"from"_s));
    answer.setId(element.attribute(u"id"_s));
    answer.setError(KorviStanza::Error(
        KorviStanza::Error::Cancel, KorviStanza::Error::FeatureNotImplemented,
        e2eeMetadata ? u"Feature not implemented or not supported with end-to-end encryption."_s
                     : u"Feature not implemented."_s));
    if (e2eeMetadata) {
        sendSensitive(std::move(answer));
    } else {
        send(std::move(answer));
    }
}

bool KorviClient::injectMessage(KorviMessage &&message)
{
    if (d->offerToMessageHandlers(message)) {
        return true;
    }
    Q_EMIT messageReceived(message);
    return false;
}
