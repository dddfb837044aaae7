// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvierror.h"
#include "korviiq.h"
#include "korvimessage.h"
#include "korvipresence.h"

#include <QList>
#include <QStringList>

namespace KorviTest {

class ProsodyServer;

// A client of an account of the test Prosody ("secret-<user>" as password) with everything it
// reported: sessions begun and ended, unclaimed stanzas, errors, the received data and the rest
// of its log.
struct RecordingClient
{
    static constexpr int TimeoutMs = 20'000;

    RecordingClient(const ProsodyServer &server, const QString &user, const QString &resource);
    // Stops the recording first: the client still reports while it is destroyed, after the
    // lists it records into.
    ~RecordingClient();
    RecordingClient(const RecordingClient &) = delete;
    RecordingClient &operator=(const RecordingClient &) = delete;

    // Connects with `config` and waits for a new session (true) or an error (false).
    bool connect();
    // Waits until the server has handled everything this client sent so far (a ping round trip),
    // e.g. its initial presence, before others write to its bare JID.
    bool settle();

    QString jid() const { return client.configuration().jid(); }
    // The errors and the end of the log, for failure messages.
    QString describe() const;

    KorviClient client;
    KorviConfiguration config;
    int sessions = 0;
    int ends = 0;
    QList<KorviMessage> messages;
    QList<KorviPresence> presences;
    QList<KorviIq> iqs;
    QList<KorviError> errors;
    QStringList received;
    QStringList log;

private:
    QList<QMetaObject::Connection> m_recording;
};

} // namespace KorviTest
