// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimovedmanager.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korvilifeguard_p.h"
#include "korvimoveditem.h"
#include "korvipubsubmanager.h"
#include "korvipubsubnodeconfig.h"
#include "korvirostermanager.h"
#include "korvistanza.h"
#include "korviuri.h"
#include "korviutils.h"
#include "korviutils_p.h"

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::LifeGuard;
using Korvi::Private::makeReadyTask;

namespace {

// Publishes, checks and announces the move of an account, and keeps track of whether the own
// server supports it. The three coroutines that talk to the server first look up the extension
// they need on the client, then suspend until the reply arrives. An incoming subscription request
// goes through the roster first and only then through the statement check, which asks the old
// account's node. The support flag is cleared and fetched again for each connection that is not a
// resumed stream, and cleared when the manager leaves its client.
const auto MovedNs = u"urn:xmpp:moved:1"_s;

KorviError missingPubSub()
{
    return KorviError {
        u"Account moving needs a KorviPubSubManager registered with the same client."_s, {}};
}

KorviError notRegistered()
{
    return KorviError {u"The account-moving manager is not registered with a client."_s, {}};
}

KorviError mismatch()
{
    return KorviError {u"The JID does not match the user's statement."_s, {}};
}

} // namespace

class KorviMovedManagerPrivate
{
public:
    bool supportedByServer = false;
    // Kept so that onUnregistered() can cut this one connection to the client.
    QMetaObject::Connection connected;
};

KorviMovedManager::KorviMovedManager()
    : d(std::make_unique<KorviMovedManagerPrivate>())
{ }

KorviMovedManager::~KorviMovedManager() = default;

QList<QString> KorviMovedManager::discoveryFeatures() const
{
    return {MovedNs};
}

bool KorviMovedManager::supportedByServer() const
{
    return d->supportedByServer;
}

void KorviMovedManager::setSupportedByServer(bool supported)
{
    // The new value is stored before the signal, so a slot that calls supportedByServer() already
    // sees it. Setting the same value again emits nothing.
    if (d->supportedByServer != supported) {
        d->supportedByServer = supported;
        Q_EMIT supportedByServerChanged();
    }
}

void KorviMovedManager::resetCachedData()
{
    setSupportedByServer(false);
}

void KorviMovedManager::onRegistered(KorviClient *client)
{
    d->connected = connect(client, &KorviClient::connected, this, [this] {
        // A resumed stream is the same session: what the server offers has not changed.
        if (this->client()->streamManagementState() != KorviClient::StreamManagementResumed) {
            checkServerSupport();
        }
    });
}

void KorviMovedManager::onUnregistered(KorviClient *)
{
    // Disconnecting first means that a later connection of this client can no longer start a
    // server check here.
    disconnect(d->connected);
    resetCachedData();
}

KorviTask<void> KorviMovedManager::checkServerSupport()
{
    // Clearing the flag may emit supportedByServerChanged(), and a slot may delete the manager;
    // the guard has to exist before that call, and no member may be touched after it unless the
    // guard still holds.
    const LifeGuard alive(this);
    resetCachedData();
    if (!alive) {
        co_return;
    }
    auto *discovery = client()->findExtension<KorviDiscoveryManager>();
    if (!discovery) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"MovedManager: Missing recommended KorviDiscoveryManager"_s);
        co_return;
    }
    auto task = discovery->info(client()->configuration().domain(), {},
                                KorviDiscoveryManager::UseCache);
    // Ties the reply to this object, since the code after the wait uses its members.
    task.withContext(this);
    const auto result = co_await task;
    if (const auto *error = std::get_if<KorviError>(&result)) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"MovedManager: Could not fetch server features: %1"_s.arg(
                              error->description));
        co_return;
    }
    // This emits as the last step, so nothing here depends on the manager outliving the slots.
    // When the request fails, the flag stays false from the reset above.
    setSupportedByServer(std::get<KorviDiscoInfo>(result).features().contains(MovedNs));
}

KorviTask<KorviMovedManager::Result> KorviMovedManager::publishStatement(QString newBareJid)
{
    if (!client()) {
        co_return notRegistered();
    }
    auto *pubSub = client()->findExtension<KorviPubSubManager>();
    if (!pubSub) {
        co_return missingPubSub();
    }
    // Contacts that only see the own presence (subscription "from") must be able to read the
    // statement: PEP's default access model ("presence") would hide it from them.
    KorviPubSubPublishOptions options;
    options.setAccessModel(KorviPubSubNodeConfig::AccessModel::Open);
    auto task = pubSub->publishItem(client()->configuration().jidBare(), MovedNs,
                                    KorviMovedItem(newBareJid), options);
    task.withContext(this);
    auto result = co_await task;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    co_return Korvi::Success();
}

KorviTask<KorviMovedManager::Result> KorviMovedManager::verifyStatement(QString oldBareJid,
                                                                       QString newBareJid)
{
    if (!client()) {
        co_return notRegistered();
    }
    auto *pubSub = client()->findExtension<KorviPubSubManager>();
    if (!pubSub) {
        co_return missingPubSub();
    }
    auto task = pubSub->requestItem<KorviMovedItem>(oldBareJid, MovedNs,
                                                    KorviPubSubManager::Current);
    task.withContext(this);
    auto result = co_await task;
    // A statement that can be read is decisive: if it names another JID the result is a mismatch,
    // and no redirection is looked at.
    if (const auto *item = std::get_if<KorviMovedItem>(&result)) {
        // The old account's user may have written the new JID in any spelling.
        if (Korvi::Private::isSameJid(item->newJid(), newBareJid)) {
            co_return Korvi::Success();
        }
        co_return mismatch();
    }
    auto error = std::get<KorviError>(std::move(result));
    // An old account that is gone may point to its successor instead.
    if (const auto stanzaError = error.value<KorviStanza::Error>();
        stanzaError && stanzaError->condition() == KorviStanza::Error::Gone) {
        // A redirection that does not parse, or that parses without a JID, is no answer either
        // way; the code then falls through and returns the error of the original request.
        const auto uri = KorviUri::fromString(stanzaError->redirectionUri());
        if (const auto *parsed = std::get_if<KorviUri>(&uri); parsed && !parsed->jid().isEmpty()) {
            if (Korvi::Private::isSameJid(parsed->jid(), newBareJid)) {
                co_return Korvi::Success();
            }
            co_return mismatch();
        }
    }
    co_return error;
}

KorviTask<Korvi::SendResult> KorviMovedManager::notifyContact(const QString &contactJid,
                                                              const QString &oldBareJid,
                                                              bool sensitive,
                                                              const QString &reason)
{
    if (!client()) {
        // This method is not a coroutine, so its reference parameters are read before it returns.
        // The early failure therefore has to be wrapped in a task that is already finished.
        return makeReadyTask(Korvi::SendResult(notRegistered()));
    }
    KorviPresence presence(KorviPresence::Subscribe);
    presence.setTo(KorviUtils::jidToBareJid(contactJid));
    presence.setStatusText(reason);
    presence.setOldJid(oldBareJid);
    return sensitive ? client()->sendSensitive(std::move(presence))
                     : client()->send(std::move(presence));
}

KorviTask<KorviPresence> KorviMovedManager::processSubscriptionRequest(KorviPresence presence)
{
    // Without a client or a roster manager the subscription counts as None, so the old JID is
    // removed below instead of being believed unchecked.
    auto *roster = client() ? client()->findExtension<KorviRosterManager>() : nullptr;
    const auto oldJid = presence.oldJid();
    const auto subscription =
        roster ? roster->getRosterEntry(oldJid).subscriptionType() : KorviRosterIq::Item::None;
    // Only an old account that could see the own presence vouches for anybody.
    if (subscription != KorviRosterIq::Item::From && subscription != KorviRosterIq::Item::Both) {
        // The request itself survives; only its claim to an old account is dropped. No statement
        // is requested in this case, so a stranger's claim causes no query to the old account.
        presence.setOldJid({});
        co_return presence;
    }
    // The sender may carry a resource while the statement names a bare JID, so "host/phone" is
    // compared as "host".
    auto task = verifyStatement(oldJid, KorviUtils::jidToBareJid(presence.from()));
    auto result = co_await task;
    // Every error ends here alike, be it a mismatch, a missing pubsub manager or a failed request:
    // the claim is removed because it could not be confirmed.
    if (std::holds_alternative<KorviError>(result)) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          presence.from()
                              + u" sent a presence subscription request with the invalid old JID "_s
                              + oldJid);
        presence.setOldJid({});
    }
    co_return presence;
}
