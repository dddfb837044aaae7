// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvilogger.h"
#include "korvioutgoingclient.h"
#include "korvistreammanagement_p.h"
#include "korvitestwait.h"

#include <QStringList>

#include <optional>

namespace KorviTest {

// Everything a client stream reports, for the checks of a test.
struct ClientRecorder
{
    explicit ClientRecorder(KorviOutgoingClient &client)
    {
        // The client is the context of these connections, so they end when it is destroyed. The
        // slots write through the recorder's own pointer, so the recorder has to stay in place
        // while the client can still emit.
        QObject::connect(&client, &KorviOutgoingClient::connected, &client,
                         [this](const Korvi::Private::SessionBegin &begin) {
                             sessions.append(begin);
                         });
        QObject::connect(&client, &KorviOutgoingClient::disconnected, &client,
                         [this](const Korvi::Private::SessionEnd &end) { ends.append(end); });
        QObject::connect(&client, &KorviOutgoingClient::errorOccurred, &client,
                         [this](const QString &text, const KorviOutgoingClient::ConnectionError &d,
                                KorviClient::Error kind) {
                             // Text, details and kind are appended together, so the same index in
                             // the three lists describes one error.
                             errors.append(text);
                             details.append(d);
                             kinds.append(kind);
                         });
        QObject::connect(&client, &KorviLoggable::logMessage, &client,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             log.append(text);
                             // A sent message goes into both lists: log keeps its place among the
                             // other messages, sent holds just the outgoing traffic.
                             if (type == KorviLogger::SentMessage) {
                                 sent.append(text);
                             }
                         });
    }

    // Until the `count`th session opened or the `count`th connection ended.
    bool waitForSession(int count = 1, int timeoutMs = 20'000)
    {
        // The counts run from construction, not from this call, so a second session needs count =
        // 2. True can also mean that a connection ended without a session; the sessions list tells
        // which.
        return waitUntil([&] { return sessions.size() >= count || ends.size() >= count; },
                         timeoutMs);
    }
    bool waitForEnd(int count = 1, int timeoutMs = 20'000)
    {
        return waitUntil([&] { return ends.size() >= count; }, timeoutMs);
    }
    // The end of the story: failure messages are cut at about a thousand characters.
    QString describe() const { return (errors + log).join(u'\n').right(900); }

    QList<Korvi::Private::SessionBegin> sessions;
    QList<Korvi::Private::SessionEnd> ends;
    QStringList errors;
    QList<KorviOutgoingClient::ConnectionError> details;
    QList<KorviClient::Error> kinds;
    QStringList log;
    QStringList sent;
};

// Awaits the task and stores its result.
template<typename T> KorviTask<void> storeResult(KorviTask<T> task, std::optional<T> &result)
{
    // The optional is held by reference across the suspension, so it must outlive the coroutine.
    // It stays as it was until the task finishes.
    result = co_await task;
}

} // namespace KorviTest
