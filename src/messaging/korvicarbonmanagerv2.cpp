// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvicarbonmanagerv2.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvicsimanager_p.h"
#include "korvidom_p.h"
#include "korvilifeguard_p.h"
#include "korvimessagecarbons_p.h"
#include "korvioutgoingclient.h"
#include "korviutils_p.h"

#include <QProperty>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Keeps message carbons on for each new session and feeds the copies into the client's normal
// message path. Registration asks for carbons within resource binding; once connected,
// enableCarbons() checks whether that worked and otherwise sends an IQ. The outcome lands in one
// observable property, whose observers run during the write and may delete the manager, so code
// after a write must not touch the object unchecked.
class KorviCarbonManagerV2Private
{
public:
    QProperty<bool> enabledProperty {false};
};

namespace {

// The result of a request whose answer carries nothing.
Korvi::EmptyResult readEmptyResult(Korvi::IqResult &&result)
{
    // An error here means there is no answer element to look at, so it is passed on as it is.
    if (auto *error = std::get_if<KorviError>(&result)) {
        return std::move(*error);
    }
    const auto &element = std::get<QDomElement>(result);
    if (element.attribute(u"type"_s) == u"result") {
        return Korvi::Success();
    }
    // Any type other than "result" is parsed as an IQ to get at the error it carries; an answer
    // without one still ends as a failure below.
    KorviIq iq;
    iq.parse(element);
    if (const auto error = iq.errorOptional()) {
        return KorviError {error->text(), *error};
    }
    return KorviError {u"Unknown error received."_s, KorviStanza::Error()};
}

} // namespace

KorviCarbonManagerV2::KorviCarbonManagerV2()
    : d(std::make_unique<KorviCarbonManagerV2Private>())
{
}

KorviCarbonManagerV2::~KorviCarbonManagerV2() = default;

QBindable<bool> KorviCarbonManagerV2::enabled() const
{
    // From a const property: observers can read and watch it, but neither set nor bind it.
    return QBindable<bool>(static_cast<const QProperty<bool> *>(&d->enabledProperty));
}

bool KorviCarbonManagerV2::handleStanza(const QDomElement &element,
                                        const std::optional<KorviE2eeMetadata> &)
{
    if (!client() || element.tagName() != u"message") {
        return false;
    }
    // One lookup by namespace serves both directions. The name is checked afterwards because the
    // namespace has other elements too, such as "enable".
    const auto carbon = firstChildElement(element, {}, ns_carbons);
    if (carbon.isNull() || (carbon.tagName() != u"sent" && carbon.tagName() != u"received")) {
        return false;
    }
    const auto from = element.attribute(u"from"_s);
    if (!isSameJid(from, client()->configuration().jidBare())) {
        // Dropped: the copy must not reach the application as a message of anyone.
        Q_EMIT logMessage(KorviLogger::InformationMessage,
                          u"Received carbon copy from attacker or buggy client '"_s
                              + senderForLog(from) + u"' trying to use CVE-2017-5603."_s);
        return true;
    }
    // With the encryption extension given, a copy it recognises as encrypted is read for its
    // public part only.
    auto message = readCarbonCopy(carbon, client()->encryptionExtension());
    if (!message) {
        return false;
    }
    injectMessage(std::move(*message));
    return true;
}

void KorviCarbonManagerV2::onRegistered(KorviClient *client)
{
    // Has to be set before the session binds its resource to have an effect there; enableCarbons()
    // later reads the outcome from enabledByBind2.
    client->stream()->carbonManager().enableWithBind2 = true;
    connect(client, &KorviClient::connected, this, &KorviCarbonManagerV2::enableCarbons);
}

void KorviCarbonManagerV2::onUnregistered(KorviClient *client)
{
    // Later sessions of this client then no longer ask for carbons while binding.
    client->stream()->carbonManager().enableWithBind2 = false;
    disconnect(client, &KorviClient::connected, this, &KorviCarbonManagerV2::enableCarbons);
}

namespace {

KorviTask<void> requestCarbons(KorviClient *client, KorviCarbonManagerV2 *manager,
                               QProperty<bool> *enabled)
{
    auto task = client->sendIq(CarbonEnableIq());
    // Ties the wait to the manager, because the code after it uses both the manager and a property
    // that the manager owns.
    task.withContext(manager);
    auto response = co_await task;
    const auto result = readEmptyResult(std::move(response));
    if (const auto *error = std::get_if<KorviError>(&result)) {
        Q_EMIT manager->logMessage(KorviLogger::WarningMessage,
                                   u"Could not enable message carbons: "_s + error->description);
        // The property stays false, as enableCarbons() left it before the request.
        co_return;
    }
    Q_EMIT manager->logMessage(KorviLogger::InformationMessage, u"Message Carbons enabled."_s);
    // Last: the property's observers may delete the manager.
    *enabled = true;
}

} // namespace

void KorviCarbonManagerV2::enableCarbons()
{
    // The property is left alone too, as the resumed session still has the state it describes.
    if (client()->streamManagementState() == KorviClient::StreamManagementResumed) {
        return;
    }
    // Setting a value removes any binding.
    if (client()->stream()->carbonManager().enabledByBind2) {
        d->enabledProperty = true;
        return;
    }
    // The property's observers run inside the write, and may delete the manager.
    const LifeGuard alive(this);
    // Clears a true left from the previous session, so that observers don't see carbons as on
    // while the new request is pending.
    d->enabledProperty = false;
    if (!alive) {
        return;
    }
    // Client and property are fetched only after the check above, since both are reached through
    // the manager.
    requestCarbons(client(), this, &d->enabledProperty);
}
