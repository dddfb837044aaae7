// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvirecordingclient.h"

#include "korvipingiq.h"
#include "korviprosodyserver.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

// Plugs a client into plain counters and lists, so that a test can look at what happened after the
// fact. The constructor prepares the configuration and ties a lambda to each signal of interest;
// connect() and settle() then wait until the counters, or the reply to a ping, show that a step is
// done. The destructor unties the lambdas, and describe() joins the collected texts for a failure
// message.
RecordingClient::RecordingClient(const ProsodyServer &server, const QString &user,
                                 const QString &resource)
    : client(KorviClient::NoManagers)
{
    config = server.clientConfiguration(user, u"secret-"_s + user);
    config.setResource(resource);
    m_recording << QObject::connect(&client, &KorviClient::connected, &client,
                                    [this] { ++sessions; });
    m_recording << QObject::connect(&client, &KorviClient::disconnected, &client,
                                    [this] { ++ends; });
    m_recording << QObject::connect(
        &client, &KorviClient::messageReceived, &client,
        [this](const KorviMessage &message) { messages.append(message); });
    m_recording << QObject::connect(
        &client, &KorviClient::presenceReceived, &client,
        [this](const KorviPresence &presence) { presences.append(presence); });
    m_recording << QObject::connect(&client, &KorviClient::iqReceived, &client,
                                    [this](const KorviIq &iq) { iqs.append(iq); });
    m_recording << QObject::connect(&client, &KorviClient::errorOccurred, &client,
                                    [this](const KorviError &error) { errors.append(error); });
    m_recording << QObject::connect(
        &client, &KorviLoggable::logMessage, &client,
        [this](KorviLogger::MessageType type, const QString &text) {
            (type == KorviLogger::ReceivedMessage ? received : log).append(text);
        });
}

RecordingClient::~RecordingClient()
{
    // The lambdas have `client` itself as context object, and it is declared first and so
    // destroyed last: nothing else would cut these connections in time.
    for (const auto &connection : std::as_const(m_recording)) {
        QObject::disconnect(connection);
    }
}

bool RecordingClient::connect()
{
    // Compares with the counts from before, so a repeated call needs a fresh session: after one
    // earlier session, `sessions` has to reach 2.
    const int before = sessions;
    const auto errorsBefore = errors.size();
    client.connectToServer(config);
    return waitUntil([&] { return sessions > before || errors.size() > errorsBefore; },
                     TimeoutMs)
        && sessions > before;
}

bool RecordingClient::settle()
{
    KorviPingIq ping;
    ping.setTo(config.domain());
    const auto result = resultOf(client.sendGenericIq(std::move(ping)));
    // `*result` is read only once wait() has returned true; a timeout and an error reply both give
    // false.
    return result.wait(TimeoutMs) && std::holds_alternative<Korvi::Success>(*result);
}

QString RecordingClient::describe() const
{
    QStringList lines;
    for (const auto &error : errors) {
        lines.append(error.description);
    }
    // Cuts from the front, so the newest log lines are the ones that stay.
    return (lines + log).join(u'\n').right(1500);
}

} // namespace KorviTest
