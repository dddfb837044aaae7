// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvihttoken_p.h"

#include <optional>

#include <QString>

namespace Korvi::Private {

// The secrets of an account, as the SASL mechanisms read them.
struct CredentialData
{
    QString password;
    std::optional<HtToken> htToken;
    QString facebookAccessToken;
    QString facebookAppId;
    QString googleAccessToken;
    QString windowsLiveAccessToken;
};

} // namespace Korvi::Private
