// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QtGlobal>

// Export macro of korvicore. Classes that applications, the OMEMO module or the tests use carry it;
// everything else stays hidden.
#if defined(KORVICORE_BUILD)
#define KORVICORE_EXPORT Q_DECL_EXPORT
#else
#define KORVICORE_EXPORT Q_DECL_IMPORT
#endif

#define KORVI_VERSION_MAJOR 0
#define KORVI_VERSION_MINOR 1
#define KORVI_VERSION_PATCH 0
#define KORVI_VERSION                                                                              \
    QT_VERSION_CHECK(KORVI_VERSION_MAJOR, KORVI_VERSION_MINOR, KORVI_VERSION_PATCH)
