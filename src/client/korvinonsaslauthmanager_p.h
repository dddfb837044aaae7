// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The older "jabber:iq:auth" login (XEP-0078) as a stage of the client stream.

#include "korvierror.h"
#include "korvihandleelementresult_p.h"
#include "korvitask.h"

#include <QDomElement>
#include <QString>

#include <variant>

namespace Korvi::Private {

// Declares the login stage that asks for the accepted credential forms and then authenticates with
// one of them. The caller awaits queryOptions() before calling authenticate(), and passes incoming
// elements to handleElement(), which completes the awaited task.
class SendDataInterface;

struct NonSaslAuthOptions
{
    bool plainText = false;
    bool digest = false;
};

class KORVICORE_EXPORT NonSaslAuthManager
{
public:
    using OptionsResult = std::variant<NonSaslAuthOptions, KorviError>;
    using AuthResult = std::variant<Korvi::Success, KorviError>;

    explicit NonSaslAuthManager(SendDataInterface *socket);

    KorviTask<OptionsResult> queryOptions(const QString &domain, const QString &username);
    KorviTask<AuthResult> authenticate(bool plainText, const QString &username,
                                       const QString &password, const QString &resource,
                                       const QString &streamId);
    HandleElementResult handleElement(const QDomElement &element);

private:
    struct QueryPending
    {
        KorviPromise<OptionsResult> promise;
    };
    struct AuthPending
    {
        KorviPromise<AuthResult> promise;
        // The ID of the login request, which its answer must repeat.
        QString id;
    };

    // Not owned; it has to outlive this object.
    SendDataInterface *m_socket;
    // Empty while no answer is awaited; an element arriving then is rejected.
    std::variant<std::monostate, QueryPending, AuthPending> m_state;
};

} // namespace Korvi::Private
