// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvitask.h"

namespace Korvi::Omemo::Private {

// A task without a value that is finished already.
inline KorviTask<void> finishedTask()
{
    KorviPromise<void> promise;
    auto task = promise.task();
    promise.finish();
    return task;
}

} // namespace Korvi::Omemo::Private
