// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Resource binding (RFC 6120) as a stage of the client stream.

#include "korvihandleelementresult_p.h"
#include "korvistanza.h"
#include "korvitask.h"

#include <QDomElement>
#include <QString>

#include <optional>
#include <variant>

namespace Korvi::Private {

class SendDataInterface;

struct BoundAddress
{
    QString user;
    QString domain;
    QString resource;
};

struct ProtocolError
{
    QString text;
};

using BindResult = std::variant<BoundAddress, KorviStanza::Error, ProtocolError>;

class KORVICORE_EXPORT BindManager
{
public:
    explicit BindManager(SendDataInterface *socket);

    // Sends the bind request; an empty resource lets the server choose.
    KorviTask<BindResult> bindAddress(const QString &resource);
    HandleElementResult handleElement(const QDomElement &element);

    // Splits the JID the server bound; text of the failure otherwise.
    static BindResult parseBoundJid(const QString &jid);

private:
    SendDataInterface *m_socket;
    QString m_iqId;
    std::optional<KorviPromise<BindResult>> m_promise;
};

} // namespace Korvi::Private
