// SPDX-License-Identifier: LGPL-2.1-or-later
#include "demostory.h"

#include "korviauthenticationerror.h"
#include "korviiq.h"
#include "korvimessage.h"
#include "korvimessagereaction.h"
#include "korvipingiq.h"
#include "korvipresence.h"
#include "korviutils.h"

#include <QDomElement>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTimer>

#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace KorviDemo {

namespace {

// Runs a scripted XMPP conversation between two clients and prints it line by line, as a chain of
// coroutines driven by the Qt event loop. The exchange connects both clients, then sends
// presences, a message and a ping; each step runs only if the ones before it succeeded, while both
// logouts run in either case. Signal handlers record what arrived in local variables, and the
// waiting helpers recheck a condition on those variables or on the client's state after each
// signal. This limit, 15 seconds, bounds each such wait, so a silent server ends the step instead
// of hanging it.
constexpr int StepTimeoutMs = 15'000;

// Shared by every line that say() prints; Qt::endl flushes it each time, so the story shows up as
// it happens even when stdout is a pipe.
QTextStream out(stdout);

// Finishes with true when `signal` of `sender` is emitted, with false after the timeout. The
// waiting code goes on from the event loop, not inside the signal, so that the rest of the story
// does not run nested in the sender's processing. (Deleting the sender there would be safe: the
// client and the managers may be deleted from any of their slots.)
template<typename Sender, typename Signal>
KorviTask<bool> signalled(Sender *sender, Signal signal, int timeoutMs = StepTimeoutMs)
{
    // The lambdas below share ownership of the promise, because it has to outlive this function,
    // which returns the task at once.
    auto promise = std::make_shared<KorviPromise<bool>>();
    auto task = promise->task();
    // The context object of both the signal connection and the timeout: deleting it drops
    // whichever of the two has not fired yet.
    auto *watch = new QObject(sender);
    const auto finish = [promise, watch](bool emitted) {
        // The signal may be emitted again, or the timeout may fire, before deleteLater() takes
        // effect. The flag lets only the first caller finish the promise; an unset property reads
        // as false.
        if (watch->property("done").toBool()) {
            return;
        }
        watch->setProperty("done", true);
        // This timer has no context object, so it still fires after the watch is gone.
        QTimer::singleShot(0, [promise, emitted] { promise->finish(emitted); });
        // A plain delete would destroy the watch while one of its own slots is running.
        watch->deleteLater();
    };
    QObject::connect(sender, signal, watch, [finish] { finish(true); });
    QTimer::singleShot(timeoutMs, watch, [finish] { finish(false); });
    return task;
}

// Finishes with true once `condition` holds, checking whenever `sender` emits `signal`.
template<typename Sender, typename Signal, typename Condition>
KorviTask<bool> reached(Sender *sender, Signal signal, Condition condition)
{
    // One clock covers all rounds of the loop, so signals that do not fulfil the condition cannot
    // extend the wait. If the first comes after 4000 ms, the next round gets 15000 - 4000 = 11000
    // ms.
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        const auto left = StepTimeoutMs - int(timer.elapsed());
        if (left <= 0 || !co_await signalled(sender, signal, left)) {
            // The condition is asked once more instead of returning false, since it may have
            // become true by the time the wait ran out.
            co_return condition();
        }
    }
    co_return true;
}

// Away with the status text "Reading the demo" gives: away, "Reading the demo". Without a status
// text the availability stands alone, and NoShow and Invisible keep the initial "available".
QString describe(const KorviPresence &presence)
{
    if (presence.type() == KorviPresence::Unavailable) {
        return u"unavailable"_s;
    }
    QString show = u"available"_s;
    switch (presence.availableStatusType()) {
    case KorviPresence::Away:
        show = u"away"_s;
        break;
    case KorviPresence::Xa:
        show = u"extended away"_s;
        break;
    case KorviPresence::Dnd:
        show = u"do not disturb"_s;
        break;
    case KorviPresence::Chat:
        show = u"free for chat"_s;
        break;
    case KorviPresence::NoShow:
    case KorviPresence::Invisible:
        break;
    }
    // Passing both strings to one arg() call replaces the markers in a single pass, so a "%2"
    // inside a remote status text is not expanded.
    return presence.statusText().isEmpty() ? show : u"%1, \"%2\""_s.arg(show, presence.statusText());
}

QString sessionKind(const KorviClient &client)
{
    switch (client.streamManagementState()) {
    case KorviClient::StreamManagementEnabled:
        return u"stream management on"_s;
    case KorviClient::StreamManagementResumed:
        return u"stream resumed"_s;
    case KorviClient::StreamManagementOff:
        break;
    }
    return u"stream management off"_s;
}

// Bob reacts to every message with a body.
void reactToMessages(KorviClient &bob)
{
    // The empty-body check also skips messages that only carry a reaction, such as the answers
    // built here, so reactions do not trigger further reactions.
    QObject::connect(&bob, &KorviClient::messageReceived, &bob, [&bob](const KorviMessage &message) {
        if (message.body().isEmpty()) {
            return;
        }
        KorviMessageReaction reaction;
        reaction.setMessageId(message.id());
        reaction.setEmojis({u"👍"_s});
        KorviMessage answer({}, message.from());
        answer.setReaction(reaction);
        say(u"bob"_s, u"→ %1: reaction 👍"_s.arg(message.from()));
        bob.send(std::move(answer));
    });
}

} // namespace

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

void say(const QString &who, const QString &what)
{
    // Names are padded to 8 characters after the two-space indent, so the text starts in the same
    // column for "bob" and "alice". A longer name is not cut; it pushes its text to the right.
    out << "  " << who.leftJustified(8) << what << Qt::endl;
}

KorviTask<void> nextTurnOfTheEventLoop()
{
    auto promise = std::make_shared<KorviPromise<void>>();
    auto task = promise->task();
    QTimer::singleShot(0, [promise] { promise->finish(); });
    return task;
}

QString describe(const KorviError &error)
{
    return error.description.isEmpty() ? u"unknown error"_s : error.description;
}

QString freshPassword()
{
    // Each half is a 64-bit number from the system's generator in base 36, at most 13 characters,
    // so the password has up to 26. Leading zeros are not padded, so the length varies.
    return QString::number(QRandomGenerator::system()->generate64(), 36)
        + QString::number(QRandomGenerator::system()->generate64(), 36);
}

void narrate(KorviClient &client, const QString &name)
{
    // The client is the context object, so the connections end with it. The name is captured by
    // value because they outlast this call.
    QObject::connect(&client, &KorviClient::presenceReceived, &client,
                     [name](const KorviPresence &presence) {
                         say(name, u"presence from %1: %2"_s.arg(presence.from(), describe(presence)));
                     });
    QObject::connect(&client, &KorviClient::messageReceived, &client,
                     [name](const KorviMessage &message) {
                         // A reaction takes precedence: a message with both a reaction and a body
                         // is reported only as a reaction, and one with neither prints nothing.
                         if (const auto reaction = message.reaction()) {
                             say(name, u"reaction from %1: %2 to message %3"_s.arg(
                                           message.from(), reaction->emojis().join(u' '),
                                           reaction->messageId()));
                         } else if (!message.body().isEmpty()) {
                             say(name, u"message from %1: \"%2\""_s.arg(message.from(), message.body()));
                         }
                     });
    QObject::connect(&client, &KorviClient::errorOccurred, &client,
                     [name](const KorviError &error) { say(name, u"error: "_s + describe(error)); });
}

bool reportSent(const QString &who, const Korvi::SendResult &sent)
{
    // The result holds either an error or a success. Both kinds of success return true; the
    // acknowledged flag only changes the wording.
    if (const auto *error = std::get_if<KorviError>(&sent)) {
        say(who, u"the message was not sent: "_s + describe(*error));
        return false;
    }
    say(who, std::get<Korvi::SendSuccess>(sent).acknowledged
                 ? u"the server acknowledged the message"_s
                 : u"the message was written"_s);
    return true;
}

KorviTask<bool> connectClient(KorviClient &client, const QString &name,
                              const KorviConfiguration &config)
{
    // Declared before the context object and therefore destroyed after it, so the handler is
    // disconnected before the variable it writes to goes away.
    std::optional<KorviError> lastError;
    QObject context;
    QObject::connect(&client, &KorviClient::errorOccurred, &context,
                     [&](const KorviError &error) { lastError = error; });
    // The wait below tests the state before it waits for a signal, so an attempt that ends during
    // this call is noticed too.
    client.connectToServer(config);
    // The state stays Connecting while the server's addresses are tried, and becomes
    // Disconnected only after the attempt's error has been reported.
    const bool connected = co_await reached(&client, &KorviClient::stateChanged, [&] {
        return client.state() != KorviClient::ConnectingState;
    });
    // Leaving the Connecting state can also mean Disconnected, so a fulfilled wait alone does not
    // prove that there is a session.
    if (!connected || !client.isConnected()) {
        say(name, u"could not connect"_s);
        if (const auto detail = lastError ? lastError->value<Korvi::AuthenticationError>()
                                          : std::nullopt;
            detail && detail->type == Korvi::AuthenticationError::NoSupportedMechanism
            && lastError->description.contains(u"PLAIN")) {
            say(name, u"PLAIN sends the password itself and is off by default; --allow-plain "
                      "allows it over TLS"_s);
        }
        co_return false;
    }
    say(name, u"connected as %1 (%2)"_s.arg(client.configuration().jid(), sessionKind(client)));
    co_return true;
}

KorviTask<bool> disconnectClient(KorviClient &client, const QString &name)
{
    if (client.state() != KorviClient::DisconnectedState) {
        client.disconnectFromServer();
        co_await reached(&client, &KorviClient::stateChanged,
                         [&] { return client.state() == KorviClient::DisconnectedState; });
    }
    say(name, u"logged out"_s);
    // The result comes from the state itself, so a logout that ran into the time limit returns
    // false.
    co_return client.state() == KorviClient::DisconnectedState;
}

// The story of the two clients: presences, a message with a reaction, a ping to the server.
KorviTask<bool> exchange(KorviConfiguration aliceConfig, KorviConfiguration bobConfig,
                         QString domain)
{
    KorviClient alice;
    KorviClient bob;
    narrate(alice, u"alice"_s);
    narrate(bob, u"bob"_s);
    reactToMessages(bob);
    // The configurations are this coroutine's own copies, so these settings do not reach the
    // caller's objects.
    for (auto *config : {&aliceConfig, &bobConfig}) {
        config->setResource(u"demo"_s);
        config->setAutoReconnectionEnabled(false);
    }

    // The second connection is attempted only when the first one stands.
    bool ok = co_await connectClient(alice, u"alice"_s, aliceConfig)
        && co_await connectClient(bob, u"bob"_s, bobConfig);
    const auto aliceJid = alice.configuration().jid();
    const auto bobJid = bob.configuration().jid();

    // Presences straight to each other: the accounts are not in each other's roster.
    int bobSawAlice = 0;
    // The comparison adds 1 for a presence from exactly Alice's JID and 0 for any other sender. It
    // is connected before she sends, so her presence cannot slip by uncounted.
    QObject::connect(&bob, &KorviClient::presenceReceived, &bob,
                     [&](const KorviPresence &presence) { bobSawAlice += presence.from() == aliceJid; });
    int aliceSawBob = 0;
    QObject::connect(&alice, &KorviClient::presenceReceived, &alice,
                     [&](const KorviPresence &presence) { aliceSawBob += presence.from() == bobJid; });
    if (ok) {
        KorviPresence presence;
        presence.setTo(bobJid);
        presence.setStatusText(u"Trying out Korvi"_s);
        say(u"alice"_s, u"→ %1: presence \"Trying out Korvi\""_s.arg(bobJid));
        alice.send(std::move(presence));
        ok = co_await reached(&bob, &KorviClient::presenceReceived, [&] { return bobSawAlice > 0; });
    }
    if (ok) {
        KorviPresence presence;
        presence.setTo(aliceJid);
        presence.setAvailableStatusType(KorviPresence::Away);
        presence.setStatusText(u"Reading the demo"_s);
        say(u"bob"_s, u"→ %1: presence away, \"Reading the demo\""_s.arg(aliceJid));
        bob.send(std::move(presence));
        ok = co_await reached(&alice, &KorviClient::presenceReceived, [&] { return aliceSawBob > 0; });
    }

    // A message, and Bob's reaction to it.
    bool reacted = false;
    // Once true, the flag stays true. A reaction that arrives while the send below is still being
    // awaited is thus kept, and the later wait returns at once.
    QObject::connect(&alice, &KorviClient::messageReceived, &alice,
                     [&](const KorviMessage &message) { reacted = reacted || message.reaction(); });
    if (ok) {
        KorviMessage message({}, bobJid, u"Hello Bob, this went through a real XMPP server."_s);
        // Reactions name the message they answer by its id.
        message.setId(KorviUtils::generateStanzaUuid());
        // The body has to be read here, before the message is moved into send().
        say(u"alice"_s, u"→ %1: message \"%2\""_s.arg(bobJid, message.body()));
        ok = reportSent(u"alice"_s, co_await alice.send(std::move(message)))
            && co_await reached(&alice, &KorviClient::messageReceived, [&] { return reacted; });
    }

    // A ping to the server, timed.
    if (ok) {
        KorviPingIq ping;
        ping.setTo(domain);
        say(u"alice"_s, u"→ %1: ping"_s.arg(domain));
        QElapsedTimer timer;
        timer.start();
        const auto pong = co_await alice.sendIq(std::move(ping)).withContext(&alice);
        if (const auto *error = std::get_if<KorviError>(&pong)) {
            say(u"alice"_s, u"no pong: "_s + describe(*error));
            ok = false;
        } else {
            // Nanoseconds divided by 1e6 give milliseconds, shown with one decimal: 2345678 ns
            // prints as 2.3.
            say(u"alice"_s, u"pong from %1 after %2 ms"_s.arg(
                                std::get<QDomElement>(pong).attribute(u"from"_s),
                                QString::number(timer.nsecsElapsed() / 1e6, 'f', 1)));
        }
    }
    // The logout stands left of && so that it runs even when an earlier step failed; the other
    // order would skip it.
    ok = co_await disconnectClient(alice, u"alice"_s) && ok;
    ok = co_await disconnectClient(bob, u"bob"_s) && ok;
    // Both clients are locals and are destroyed when this coroutine returns, which must not happen
    // inside their own signal processing.
    co_await nextTurnOfTheEventLoop();
    co_return ok;
}

} // namespace KorviDemo
