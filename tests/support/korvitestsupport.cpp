// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared helpers of the test executables.
#include "korvitestsupport.h"
