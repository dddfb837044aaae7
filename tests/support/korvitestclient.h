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

} // namespace KorviTest
