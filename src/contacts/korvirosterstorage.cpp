// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvirosterstorage.h"

// Anchors the storage interface by defining its virtual destructor out of line.
KorviRosterStorage::~KorviRosterStorage() = default;
