// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvicsimanager_p.h"

#include "korvioutgoingclient.h"
#include "korvisasl2_p.h"
#include "korvistreamelements_p.h"
#include "korvistreammanagement_p.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

namespace Korvi::Private {

namespace {

// Keeps the server's view of the client's activity in step with the local state, and tracks
// whether Bind 2 enabled carbons. During a login, addBind2Request() records what was asked for
// inline; onSessionOpened() later combines that record with the kind of session to work out what
// the server holds. A CSI state that differs is then sent on its own.
constexpr QStringView ns_carbons = u"urn:xmpp:carbons:2";

} // namespace

bool listsFeature(const std::vector<QString> &inlineFeatures, QStringView ns)
{
    return std::find(inlineFeatures.begin(), inlineFeatures.end(), ns) != inlineFeatures.end();
}

CsiManager::CsiManager(KorviOutgoingClient *client)
    : m_client(client)
{ }

void CsiManager::setState(State state)
{
    if (state == m_state) {
        return;
    }
    m_state = state;
    sendState();
}

void CsiManager::sendState()
{
    // The wanted state stays in m_state, so nothing is lost here: onSessionOpened() compares or
    // sends it once a session stands.
    if (!m_client->isAuthenticated() || !serverSupportsCsi) {
        synced = false;
        return;
    }
    auto &socket = m_client->xmppSocket();
    synced = m_state == Inactive ? socket.sendData(serializeXml(CsiInactive {}))
                                 : socket.sendData(serializeXml(CsiActive {}));
    // Written is not yet received: the state is not counted in acknowledgements, but the answer
    // to a request sent after it shows that the server has handled it.
    m_confirmingRequest = 0;
    auto &acks = m_client->streamAckManager();
    if (synced && acks.isEnabled()) {
        acks.sendAcknowledgementRequest();
        // Remembers the number of the request just sent. If it is 5, the state counts as confirmed
        // once 5 acknowledgements have been received; with 4, onConnectionLost() clears synced.
        m_confirmingRequest = acks.requestsSent();
    }
}

void CsiManager::onConnectionLost()
{
    if (m_confirmingRequest != 0
        && m_client->streamAckManager().acknowledgementsReceived() < m_confirmingRequest) {
        synced = false;
    }
    m_confirmingRequest = 0;
}

void CsiManager::addBind2Request(Bind2Request &request, const std::vector<QString> &inlineFeatures)
{
    request.csiInactive = m_state == Inactive && listsFeature(inlineFeatures, ns_csi);
    inactiveRequestedWithBind2 = request.csiInactive;
}

void CsiManager::onSessionOpened(const SessionBegin &session)
{
    // A resumed session continues with the state the server already had, so only one that may not
    // have arrived is sent again.
    if (session.smResumed) {
        if (!synced) {
            sendState();
        }
        return;
    }
    // A new session starts as active unless Bind 2 asked for inactive. If the state went back to
    // Active after that request, the two differ here and the change is sent.
    const auto serverState =
        session.bind2Used && inactiveRequestedWithBind2 ? Inactive : Active;
    if (serverState == m_state) {
        synced = true;
    } else {
        sendState();
    }
}

void CarbonManager::addBind2Request(Bind2Request &request, const std::vector<QString> &inlineFeatures)
{
    request.carbonsEnable = enableWithBind2 && listsFeature(inlineFeatures, ns_carbons);
    requestedWithBind2 = request.carbonsEnable;
}

void CarbonManager::onSessionOpened(const SessionBegin &session)
{
    // A resumption without Bind 2 keeps the flag, since the session it describes goes on.
    if (!session.smResumed) {
        enabledByBind2 = false;
    }
    if (session.bind2Used) {
        enabledByBind2 = requestedWithBind2;
    }
}

} // namespace Korvi::Private
