// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvierror.h"
#include "korviexternalservice.h"
#include "korvitask.h"

#include <QList>

#include <variant>

// External service discovery (XEP-0215): asks a server which services outside XMPP (STUN and
// TURN servers, among others) the client may use, with their addresses and credentials. Adding
// the manager announces the feature.
class KORVICORE_EXPORT KorviExternalServiceDiscoveryManager : public KorviClientExtension
{
    Q_OBJECT

public:
    KorviExternalServiceDiscoveryManager();
    ~KorviExternalServiceDiscoveryManager() override;

    // "urn:xmpp:extdisco:2"
    QList<QString> discoveryFeatures() const override;

    // Asks `jid` (usually the own server) for its services: the list, empty when the answer
    // holds none, or the error of the request. The second argument takes no part in the
    // request. The task is never finished when the manager goes first.
    KorviTask<std::variant<QList<KorviExternalService>, KorviError>>
    requestServices(const QString &jid, const QString &);
};
