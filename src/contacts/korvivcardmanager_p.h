// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvivcardiq.h"

namespace Korvi::Private {

// The vCard manager's share of an account export: the account's own vCard, written as the
// element "vcard" of the export document holding the vCard payload alone.
struct VCardData
{
    KorviVCardIq vCard;
};

} // namespace Korvi::Private
