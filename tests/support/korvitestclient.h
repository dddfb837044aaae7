// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QStringList>

class KorviClient;
class KorviConfiguration;

namespace KorviTest {

// Connects the client and runs the event loop until a new session stands (true) or an error is
// reported or `timeoutMs` passed (false); the texts of reported errors are appended to `errors`.
bool connectClient(KorviClient &client, const KorviConfiguration &configuration, int timeoutMs,
                   QStringList *errors = nullptr);

// Lets the client write as in a standing session although it has none: its socket is not
// connected, so every write fails, but the attempt is logged, which unit tests read to see what
// the client sends. Without a session the client would write nothing at all.
void writeWithoutSession(KorviClient &client);

// The ways a session starts, as rows of a QTest table with the columns "smEnabled", "smResumed"
// and "newSession" (false for a resumed stream only), for tests that emit connected() themselves.
void addSessionStartRows();
// What the client reports as its stream management state from now on.
void setStreamManagement(KorviClient &client, bool enabled, bool resumed);

} // namespace KorviTest
