// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvicarbonmanager.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidom_p.h"
#include "korvielement.h"
#include "korvimessagecarbons_p.h"
#include "korviutils_p.h"

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Switches message carbons on and off at the application's wish and unpacks the copies the server
// sends. The wanted state is one flag: setCarbonsEnabled() changes it, and onConnected() repeats
// the request for a new session while it is set. Incoming copies pass a sender check before they
// are read and leave through one of two signals, depending on their direction.
KorviCarbonManager::KorviCarbonManager() = default;
KorviCarbonManager::~KorviCarbonManager() = default;

bool KorviCarbonManager::carbonsEnabled() const
{
    return m_carbonsRequested;
}

void KorviCarbonManager::setCarbonsEnabled(bool enabled)
{
    if (enabled == m_carbonsRequested) {
        return;
    }
    // Stored before sendRequest(), which chooses "enable" or "disable" from it. Without a client
    // the flag just waits for onConnected().
    m_carbonsRequested = enabled;
    if (client()) {
        sendRequest();
    }
}

void KorviCarbonManager::sendRequest()
{
    KorviElement request;
    request.setTagName(m_carbonsRequested ? u"enable"_s : u"disable"_s);
    request.setAttribute(u"xmlns"_s, ns_carbons.toString());
    KorviIq iq(KorviIq::Set);
    iq.setExtensions({request});
    client()->send(std::move(iq));
}

void KorviCarbonManager::onConnected()
{
    // A new session starts without carbons on the server's side; a resumed one keeps them.
    if (m_carbonsRequested
        && client()->streamManagementState() != KorviClient::StreamManagementResumed) {
        sendRequest();
    }
}

QList<QString> KorviCarbonManager::discoveryFeatures() const
{
    return {ns_carbons.toString()};
}

bool KorviCarbonManager::handleStanza(const QDomElement &element)
{
    if (!client() || element.tagName() != u"message") {
        return false;
    }
    bool sent = true;
    // "sent" is tried first, so an element holding both wrappers counts as sent.
    auto carbon = firstChildElement(element, u"sent", ns_carbons);
    if (carbon.isNull()) {
        sent = false;
        carbon = firstChildElement(element, u"received", ns_carbons);
        if (carbon.isNull()) {
            return false;
        }
    }
    // The outer "from" is what counts here; the address inside the copy is merely content that the
    // outer sender supplied.
    if (!isSameJid(element.attribute(u"from"_s), client()->configuration().jidBare())) {
        // Dropped: the copy must not reach the application as a message of anyone.
        Q_EMIT logMessage(KorviLogger::InformationMessage,
                          u"Received carbon copy from possible attacker trying to use CVE-2017-5603."_s);
        return true;
    }
    // No encryption extension is passed, so the copied message is read with all its parts,
    // encrypted or not.
    auto message = readCarbonCopy(carbon);
    if (!message) {
        // A wrapper without a forwarded message is left unclaimed instead of being dropped.
        return false;
    }
    if (sent) {
        Q_EMIT messageSent(*message);
    } else {
        Q_EMIT messageReceived(*message);
    }
    return true;
}

void KorviCarbonManager::onRegistered(KorviClient *client)
{
    connect(client, &KorviClient::connected, this, &KorviCarbonManager::onConnected);
}

void KorviCarbonManager::onUnregistered(KorviClient *client)
{
    disconnect(client, &KorviClient::connected, this, &KorviCarbonManager::onConnected);
}
