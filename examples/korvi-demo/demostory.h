// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The demo's story, with the public API of Korvi only: two clients on one server exchange
// presences, a message with a reaction and a ping; and the steps of it that the other modes use.

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvierror.h"
#include "korvitask.h"

#include <QString>
#include <QTextStream>

namespace KorviDemo {

// Standard error, for what goes wrong around the story.
QTextStream &err();
// One line of the story: who, then what happened.
void say(const QString &who, const QString &what);
QString describe(const KorviError &error);
// A password that nobody chose, for accounts that live as long as their server.
QString freshPassword();
// Prints what happens to one client: presences, messages, reactions, errors.
void narrate(KorviClient &client, const QString &name);
// Goes on from the event loop. A task may finish inside a client's own processing of what it
// received; code that then deletes the client must first leave that processing.
KorviTask<void> nextTurnOfTheEventLoop();

// Says whether a message went out (and was acknowledged); true when it did.
bool reportSent(const QString &who, const Korvi::SendResult &sent);

// Connects and waits until the session stands (true) or the attempt has ended (false, the
// reason printed).
KorviTask<bool> connectClient(KorviClient &client, const QString &name,
                              const KorviConfiguration &config);
KorviTask<bool> disconnectClient(KorviClient &client, const QString &name);

// The story of two clients of `domain`: presences, a message with a reaction, a ping to the
// server, and both logged out. True when everything went as planned.
KorviTask<bool> exchange(KorviConfiguration aliceConfig, KorviConfiguration bobConfig,
                         QString domain);

} // namespace KorviDemo
