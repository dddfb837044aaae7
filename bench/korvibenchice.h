// SPDX-License-Identifier: LGPL-2.1-or-later
// What the ICE benchmarks print of a connection: the types of the selected pair, so that a figure
// says which path it measured.
#pragma once

#include "korvienums_p.h"
#include "korviice_p.h"
#include "korviicecomponent.h"
#include "korvijingle_p.h"

#include <QString>

namespace KorviBench {

// "local/remote" with the candidate types of the component's selected pair ("relay/host"), or
// "none".
inline QString selectedPairTypes(KorviIceComponent *component)
{
    const auto *pair = component ? KorviIceComponentPrivate::get(component)->activePair : nullptr;
    if (!pair) {
        return QStringLiteral("none");
    }
    return Korvi::Private::enumToString(pair->local.type()).toString() + u'/'
        + Korvi::Private::enumToString(pair->remote.type()).toString();
}

} // namespace KorviBench
