// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

namespace Korvi::Private {

// The answer of a stream negotiation stage to a received top-level element.
enum class HandleElementResult {
    // The element was consumed; the stage goes on.
    Accepted,
    // The element does not belong to the stage; the stream reports an unexpected element.
    Rejected,
    // The element ended the stage, whose task has been finished.
    Finished,
};

} // namespace Korvi::Private
