// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <any>

#include <QString>

namespace Korvi {

// Why an authentication attempt failed. The client reports it as the detail of its connection
// errors, paired with a message for the user.
struct KORVICORE_EXPORT AuthenticationError
{
    enum Type {
        // The server refused the credentials (also: aborted, temporary failure, unknown reason).
        NotAuthorized,
        AccountDisabled,
        CredentialsExpired,
        EncryptionRequired,
        // No offered mechanism can be used with the configured credentials.
        NoSupportedMechanism,
        // The exchange could not be carried out (mechanism failure, malformed data, bad set-up).
        ProcessingError,
        // The server demanded SASL 2 tasks, which the client does not perform.
        UnsupportedTasks,
    };

    Type type = NotAuthorized;
    // The human-readable text the server sent with its failure; empty for local failures.
    QString text;
    // The server's failure element as received (a SASL or SASL 2 record); empty for local
    // failures.
    std::any details;
};

} // namespace Korvi
