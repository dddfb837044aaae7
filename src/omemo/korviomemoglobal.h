// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QtGlobal>

// Export macro of the korviomemo module.
#if defined(KORVIOMEMO_BUILD)
#define KORVIOMEMO_EXPORT Q_DECL_EXPORT
#else
#define KORVIOMEMO_EXPORT Q_DECL_IMPORT
#endif
