// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviomemostorage.h"

// Defines the interface's destructor out of line, anchoring its vtable here.
KorviOmemoStorage::~KorviOmemoStorage() = default;
