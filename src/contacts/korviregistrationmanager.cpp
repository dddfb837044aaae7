// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviregistrationmanager.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korviiq_p.h"
#include "korvilifeguard_p.h"
#include "korvioutgoingclient.h"
#include "korvistreamerror.h"
#include "korvistreamfeatures.h"
#include "korviutils.h"

#include <QDomElement>

#include <functional>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::LifeGuard;

namespace {

// Registers, changes the password of and removes an account over the client's stream, and reports
// each outcome by signal. With registration on connect enabled, the stream features are taken over
// here: once the stream may carry a password, either the form is requested or the cached one is
// sent. Replies come back through one shared helper, and those that change account state are
// matched by a stored IQ id, so that a superseded reply is ignored. Removal is special, because
// the server may close the stream instead of answering: the stream error, the disconnection and
// the failed request together decide the result, which is reported once.
constexpr QStringView StreamNs = u"http://etherx.jabber.org/streams";
constexpr QStringView StreamErrorNs = u"urn:ietf:params:xml:ns:xmpp-streams";

KorviStanza::Error unencryptedError()
{
    return KorviStanza::Error(
        KorviStanza::Error::Cancel, KorviStanza::Error::PolicyViolation,
        u"The stream is not encrypted: a password is sent only over TLS (or with NoTls chosen)."_s);
}

bool formCarriesPassword(const KorviDataForm &form)
{
    // Either sign is enough: a private text field under some other key, or a field keyed
    // "password" that is declared with another type.
    const auto fields = form.fields();
    return std::any_of(fields.cbegin(), fields.cend(), [](const KorviDataForm::Field &field) {
        return field.type() == KorviDataForm::Field::TextPrivate || field.key() == u"password";
    });
}

// A stream error with which a server ends the session of an account it has just removed.
bool isRemovalClose(const QDomElement &element)
{
    if (element.localName() != u"error" || element.namespaceURI() != StreamNs) {
        return false;
    }
    // All children are searched because the condition need not come first. An error holding
    // "conflict" in the stream error namespace matches; one that holds only other conditions, or
    // the same name in another namespace, does not.
    for (auto child = element.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        if (child.namespaceURI() == StreamErrorNs
            && (child.localName() == u"not-authorized" || child.localName() == u"conflict")) {
            return true;
        }
    }
    return false;
}

} // namespace

class KorviRegistrationManagerPrivate
{
public:
    explicit KorviRegistrationManagerPrivate(KorviRegistrationManager *q)
        : q(q)
    { }

    void log(KorviLogger::MessageType type, const QString &text)
    {
        Q_EMIT q->logMessage(type, text);
    }
    void warning(const QString &text) { log(KorviLogger::WarningMessage, text); }
    void info(const QString &text) { log(KorviLogger::InformationMessage, text); }

    // A password may go out: the stream is encrypted, or the application chose to do without.
    bool passwordAllowed() const
    {
        // Needs a client, which is not checked here: callers go through checkRegistered() first or
        // are run by the client's own stream.
        auto *client = q->client();
        return client->stream()->isEncrypted()
            || client->configuration().streamSecurityMode() == KorviConfiguration::NoTls;
    }

    void handleFeatures(const QDomElement &element);
    // Registration on connect is impossible: disconnects and reports it.
    void failOnConnect(const KorviStanza::Error &error);
    KorviTask<void> updateSupport();
    void onDisconnected();
    // Sends a tracked request and hands its result to `handler` unless the manager is gone.
    void sendRequest(KorviRegisterIq &&iq, std::function<void(Korvi::IqResult &&)> handler);
    void finishRemovalOnClose();
    void accountDeleted();
    void restoreIgnoredStreamErrors();
    // Requests need a client; without one a warning is logged and nothing happens.
    bool checkRegistered();

    KorviRegistrationManager *q;
    bool registerOnConnect = false;
    bool supportedByServer = false;
    // Id of the latest password change still waiting for its reply, empty when there is none. The
    // ids for removal and registration below work the same way.
    QString changePasswordIqId;
    // The new password while the server has not answered; it moves into the configuration only
    // after a success.
    QString pendingPassword;
    QString deleteAccountIqId;
    // The server ended the stream as it does after removing the account.
    bool removalClosedByServer = false;
    QString registrationIqId;
    // What the application wants sent. It is replaced by an empty request as soon as it has been
    // sent, so the same data does not go out twice.
    KorviRegisterIq registrationIqToSend;
};

namespace {

// Task and handler are taken by value so that the coroutine owns them while it is suspended;
// sendRequest() returns at once, and references to its arguments would dangle.
KorviTask<void> awaitResponse(KorviTask<Korvi::IqResult> task, const QObject *context,
                              std::function<void(Korvi::IqResult &&)> handler)
{
    task.withContext(context);
    auto result = co_await task;
    handler(std::move(result));
}

} // namespace

void KorviRegistrationManagerPrivate::sendRequest(KorviRegisterIq &&iq,
                                                  std::function<void(Korvi::IqResult &&)> handler)
{
    awaitResponse(q->client()->sendIq(std::move(iq)), q, std::move(handler));
}

void KorviRegistrationManagerPrivate::failOnConnect(const KorviStanza::Error &error)
{
    // The disconnection may be reported at once, to slots that delete the manager.
    const LifeGuard alive(q);
    q->client()->disconnectFromServer();
    if (!alive) {
        return;
    }
    Q_EMIT q->registrationFailed(error);
}

void KorviRegistrationManagerPrivate::handleFeatures(const QDomElement &element)
{
    KorviStreamFeatures features;
    features.parse(element);
    auto *client = q->client();
    // TLS comes before everything else: while it is being negotiated, neither the password check
    // nor the register feature of the unencrypted stream may decide anything.
    if (client->stream()->handleStarttls(features)) {
        // The features after TLS come here again.
        return;
    }
    if (!passwordAllowed()) {
        const auto error = unencryptedError();
        warning(u"Could not register on connect: "_s + error.text());
        // The manager may be gone when this returns, so nothing but the return may follow. The
        // error is a local of this function and outlives the manager.
        failOnConnect(error);
        return;
    }
    if (features.registerMode() == KorviStreamFeatures::Disabled) {
        warning(u"Could not request the registration form, because the server does not "
                "advertise the register stream feature."_s);
        failOnConnect(KorviStanza::Error(
            KorviStanza::Error::Cancel, KorviStanza::Error::FeatureNotImplemented,
            u"The server does not advertise the register stream feature."_s));
        return;
    }
    // Nothing prepared means that the form has to be fetched first. A cached request with just a
    // user name, or with just a data form, counts as completed and is sent.
    if (registrationIqToSend.form().isNull() && registrationIqToSend.username().isEmpty()) {
        info(u"Requesting registration form from server."_s);
        q->requestRegistrationForm({});
    } else {
        info(u"Sending completed form."_s);
        q->sendCachedRegistrationForm();
    }
}

KorviTask<void> KorviRegistrationManagerPrivate::updateSupport()
{
    auto *client = q->client();
    auto *disco = client ? client->findExtension<KorviDiscoveryManager>() : nullptr;
    if (!disco) {
        co_return;
    }
    auto result = co_await disco
                      ->info(client->configuration().domain(), {},
                             KorviDiscoveryManager::UseCache)
                      .withContext(q);
    // On failure the flag keeps its value; onDisconnected() has cleared it at the end of the
    // previous session.
    if (auto *error = std::get_if<KorviError>(&result)) {
        warning(u"RegistrationManager: Error fetching server's features: %1"_s.arg(
            error->description));
        co_return;
    }
    q->setSupportedByServer(
        std::get<KorviDiscoInfo>(result).features().contains(KorviRegisterIq::PayloadXmlTag.xmlns));
}

void KorviRegistrationManagerPrivate::onDisconnected()
{
    q->client()->setIgnoredStreamErrors({});
    // Clearing the flag may emit a signal whose slot deletes the manager, and the members are
    // needed again below.
    const LifeGuard alive(q);
    q->setSupportedByServer(false);
    if (!alive) {
        return;
    }
    // A removal still pending now gets no reply any more, so the way the stream ended has to
    // settle it. The id is already empty if the request's handler ran first.
    if (!deleteAccountIqId.isEmpty()) {
        finishRemovalOnClose();
    }
}

void KorviRegistrationManagerPrivate::finishRemovalOnClose()
{
    // Cleared before any signal: this function is reached from the disconnection and from the
    // failed request, and whichever comes second finds no matching id and reports nothing.
    deleteAccountIqId.clear();
    if (removalClosedByServer) {
        accountDeleted();
        return;
    }
    const KorviStanza::Error error(
        KorviStanza::Error::Cancel, KorviStanza::Error::UndefinedCondition,
        u"The connection ended before the server confirmed the removal of the account."_s);
    warning(u"Failed to delete account: "_s + error.text());
    Q_EMIT q->accountDeletionFailed(error);
}

void KorviRegistrationManagerPrivate::accountDeleted()
{
    info(u"Account deleted successfully."_s);
    Q_EMIT q->accountDeleted();
}

bool KorviRegistrationManagerPrivate::checkRegistered()
{
    if (q->client()) {
        return true;
    }
    warning(u"RegistrationManager: not registered with a client"_s);
    return false;
}

void KorviRegistrationManagerPrivate::restoreIgnoredStreamErrors()
{
    if (!q->client()) {
        return;
    }
    // Rebuilds the set from the current mode, since deleteAccount() replaces it. With registration
    // on connect enabled, a failed removal thus goes from Conflict and NotAuthorized back to
    // ConnectionTimeout.
    if (registerOnConnect) {
        q->client()->setIgnoredStreamErrors({Korvi::StreamError::ConnectionTimeout});
    } else {
        q->client()->setIgnoredStreamErrors({});
    }
}

KorviRegistrationManager::KorviRegistrationManager()
    : d(std::make_unique<KorviRegistrationManagerPrivate>(this))
{ }

KorviRegistrationManager::~KorviRegistrationManager() = default;

QList<QString> KorviRegistrationManager::discoveryFeatures() const
{
    return {KorviRegisterIq::PayloadXmlTag.xmlns.toString()};
}

bool KorviRegistrationManager::supportedByServer() const
{
    return d->supportedByServer;
}

void KorviRegistrationManager::setSupportedByServer(bool supportedByServer)
{
    if (d->supportedByServer != supportedByServer) {
        d->supportedByServer = supportedByServer;
        Q_EMIT supportedByServerChanged();
    }
}

bool KorviRegistrationManager::registerOnConnectEnabled() const
{
    return d->registerOnConnect;
}

void KorviRegistrationManager::setRegisterOnConnectEnabled(bool enabled)
{
    d->registerOnConnect = enabled;
    d->restoreIgnoredStreamErrors();
}

void KorviRegistrationManager::setRegistrationFormToSend(const KorviRegisterIq &iq)
{
    d->registrationIqToSend = iq;
}

void KorviRegistrationManager::setRegistrationFormToSend(const KorviDataForm &form)
{
    // Starting from a new request drops a user name or password cached earlier, so only the form
    // is sent.
    d->registrationIqToSend = KorviRegisterIq();
    d->registrationIqToSend.setForm(form);
}

void KorviRegistrationManager::sendCachedRegistrationForm()
{
    if (!d->checkRegistered()) {
        return;
    }
    // Works on a copy, so that a refusal below leaves the cached request as the application set it
    // and it can be sent again later.
    auto iq = d->registrationIqToSend;
    if (!iq.form().isNull()) {
        auto form = iq.form();
        // A form received from the server is of another type; the answer has to be marked as
        // submitted.
        form.setType(KorviDataForm::Submit);
        iq.setForm(form);
    }
    iq.setType(KorviIq::Set);
    // Checks both places a password can be in, the fixed field and the data form. A request
    // without a password may go out unencrypted.
    if ((!iq.password().isEmpty() || formCarriesPassword(iq.form())) && !d->passwordAllowed()) {
        const auto error = unencryptedError();
        d->warning(u"Registering with the service failed: "_s + error.text());
        Q_EMIT registrationFailed(error);
        return;
    }
    if (iq.id().isEmpty()) {
        iq.setId(Korvi::generateSequentialStanzaId());
    }
    // Taken before the request is moved away, both for the member and for the handler.
    const auto id = iq.id();
    d->registrationIqId = id;
    d->registrationIqToSend = KorviRegisterIq();
    d->sendRequest(std::move(iq), [this, id](Korvi::IqResult &&result) {
        // Only the latest submission counts: if "a" is followed by "b" before the reply to "a"
        // arrives, the stored id is "b" and the reply to "a" is dropped without a signal.
        if (d->registrationIqId != id) {
            return;
        }
        d->registrationIqId.clear();
        if (auto *failure = std::get_if<KorviError>(&result)) {
            const auto error = Korvi::Private::korviErrorToStanzaError(*failure);
            d->warning(u"Registering with the service failed: "_s + error.text());
            Q_EMIT registrationFailed(error);
            return;
        }
        d->info(u"Successfully registered with the service."_s);
        Q_EMIT registrationSucceeded();
    });
}

void KorviRegistrationManager::requestRegistrationForm(const QString &service)
{
    if (!d->checkRegistered()) {
        return;
    }
    KorviRegisterIq iq;
    iq.setType(KorviIq::Get);
    iq.setTo(service);
    // No id is kept here, so each request reports its own reply, even when several overlap. A
    // failure uses the same signal as a failed submission.
    d->sendRequest(std::move(iq), [this](Korvi::IqResult &&result) {
        if (auto *failure = std::get_if<KorviError>(&result)) {
            const auto error = Korvi::Private::korviErrorToStanzaError(*failure);
            d->warning(u"Registration form could not be received: "_s + error.text());
            Q_EMIT registrationFailed(error);
            return;
        }
        KorviRegisterIq form;
        form.parse(std::get<QDomElement>(result));
        d->info(u"Received registration form."_s);
        Q_EMIT registrationFormReceived(form);
    });
}

void KorviRegistrationManager::changePassword(const QString &newPassword)
{
    if (!d->checkRegistered()) {
        return;
    }
    auto iq = KorviRegisterIq::createChangePasswordRequest(client()->configuration().user(),
                                                           newPassword);
    // Checked before any state is stored, so a refusal leaves a change that is already under way
    // untouched.
    if (!d->passwordAllowed()) {
        const auto error = unencryptedError();
        d->warning(u"Failed to change password: "_s + error.text());
        Q_EMIT passwordChangeFailed(error);
        return;
    }
    const auto id = iq.id();
    d->changePasswordIqId = id;
    d->pendingPassword = newPassword;
    d->sendRequest(std::move(iq), [this, id](Korvi::IqResult &&result) {
        // A newer change has replaced both the id and the pending password; going on would pair
        // this reply with the wrong password.
        if (d->changePasswordIqId != id) {
            return;
        }
        d->changePasswordIqId.clear();
        // Takes the password out whatever the result, so it does not stay in memory here after a
        // failure. The local copy also serves the signal below.
        const auto password = std::exchange(d->pendingPassword, {});
        if (auto *failure = std::get_if<KorviError>(&result)) {
            const auto error = Korvi::Private::korviErrorToStanzaError(*failure);
            d->warning(u"Failed to change password: "_s + error.text());
            Q_EMIT passwordChangeFailed(error);
            return;
        }
        d->info(u"Changed password successfully."_s);
        // The manager may have been removed from its client while the request was out. The
        // configuration is updated before the signal, so slots already find the new password
        // there.
        if (client()) {
            client()->configuration().setPassword(password);
        }
        Q_EMIT passwordChanged(password);
    });
}

void KorviRegistrationManager::deleteAccount()
{
    if (!d->checkRegistered()) {
        return;
    }
    auto iq = KorviRegisterIq::createUnregistrationRequest();
    const auto id = iq.id();
    d->deleteAccountIqId = id;
    // Reset for each attempt, so that a stream error noted during an earlier removal cannot make
    // this one look successful.
    d->removalClosedByServer = false;
    // The server ends the session of the removed account with one of these.
    client()->setIgnoredStreamErrors(
        {Korvi::StreamError::Conflict, Korvi::StreamError::NotAuthorized});
    d->sendRequest(std::move(iq), [this, id](Korvi::IqResult &&result) {
        // The disconnection has already settled this removal, or a newer one has taken its place.
        if (d->deleteAccountIqId != id) {
            return;
        }
        if (auto *failure = std::get_if<KorviError>(&result)) {
            // A stanza error or a timeout is a real failure of the request. Any other error says
            // nothing about the account, which the server may have removed before closing the
            // stream.
            if (!failure->value<KorviStanza::Error>() && !failure->value<Korvi::TimeoutError>()) {
                // Not written, or cancelled with the stream: how the stream ended decides.
                d->finishRemovalOnClose();
                return;
            }
            d->deleteAccountIqId.clear();
            d->restoreIgnoredStreamErrors();
            const auto error = Korvi::Private::korviErrorToStanzaError(*failure);
            d->warning(u"Failed to delete account: "_s + error.text());
            Q_EMIT accountDeletionFailed(error);
            return;
        }
        // Cleared before disconnecting below, or onDisconnected() would take the removal for
        // unfinished and report a second result.
        d->deleteAccountIqId.clear();
        // The client is disconnected even when a slot deleted the manager; not when it deleted
        // the client.
        auto *client = this->client();
        const LifeGuard clientAlive(client);
        d->accountDeleted();
        if (!clientAlive) {
            return;
        }
        client->disconnectFromServer();
    });
}

bool KorviRegistrationManager::handleStanza(const QDomElement &element)
{
    // With registration on connect enabled, the features are claimed here and the result is true
    // even when registration fails. The call may delete the manager, so no member is used after
    // it.
    if (d->registerOnConnect && KorviStreamFeatures::isStreamFeatures(element)) {
        d->handleFeatures(element);
        return true;
    }
    // Looked at only while a removal is pending; at other times the same errors mean something
    // else, such as a second login with the same resource. The note is read by
    // finishRemovalOnClose() once the stream has ended.
    if (!d->deleteAccountIqId.isEmpty() && isRemovalClose(element)) {
        // Noted only: the stream handles its error as usual.
        d->removalClosedByServer = true;
    }
    return false;
}

void KorviRegistrationManager::onRegistered(KorviClient *client)
{
    connect(client, &KorviClient::connected, this, [this] { d->updateSupport(); });
    connect(client, &KorviClient::disconnected, this, [this] { d->onDisconnected(); });
}

void KorviRegistrationManager::onUnregistered(KorviClient *client)
{
    // Cuts all connections from this client to the manager, both lambdas included; otherwise
    // registering again would run each of them twice.
    disconnect(client, nullptr, this, nullptr);
}
