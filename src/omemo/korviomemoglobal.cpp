// SPDX-License-Identifier: LGPL-2.1-or-later
// The OMEMO module links against korvicore; its classes arrive with the OMEMO manager.
#include "korviomemoglobal.h"
#include "korviglobal.h"
