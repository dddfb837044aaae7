// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvitask.h"

namespace Korvi::Private {

// A KorviTask<void> that is already finished, as the memory storages answer.
inline KorviTask<void> finishedTask()
{
    KorviPromise<void> promise;
    auto task = promise.task();
    promise.finish();
    return task;
}

} // namespace Korvi::Private
