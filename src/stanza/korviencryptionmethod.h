// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

namespace Korvi {

// The end-to-end encryption of a message or stanza.
enum EncryptionMethod : int {
    NoEncryption = 0,
    // Encrypted by a method the library does not know.
    UnknownEncryption = 1,
    Otr = 2,
    LegacyOpenPgp = 3,
    OpenPgpForXmpp = 4,
    // OMEMO in the "eu.siacs.conversations.axolotl" namespace.
    LegacyOmemo = 5,
    Omemo1 = 6,
    Omemo2 = 7,
};

} // namespace Korvi
