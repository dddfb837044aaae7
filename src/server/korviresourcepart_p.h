// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QString>

#include <optional>

namespace Korvi::Private {

// The longest resourcepart of a JID, in bytes of UTF-8 (RFC 7622).
inline constexpr qsizetype MaximumResourcepartSize = 1023;

// The text as a resourcepart of a JID, enforced by the PRECIS OpaqueString profile (RFC 8265):
// non-ASCII spaces mapped to the ASCII space, normalised to NFC, and then only characters of the
// Freeform class (letters, digits, marks, symbols, punctuation and spaces; no controls, format
// or ignorable characters, no private use, unassigned or non-characters), at most 1 023 bytes of
// UTF-8 and not empty. Nothing when the text cannot be one: another party's JID parser would
// refuse it, or read it as another resource.
KORVICORE_EXPORT std::optional<QString> enforcedResourcepart(const QString &text);

} // namespace Korvi::Private
