// SPDX-License-Identifier: LGPL-2.1-or-later
// Korvi's demo: a real XMPP session.
//
// Without arguments it starts a KorviServer in this process on 127.0.0.1, with a certificate made
// at start and two fresh accounts, connects two KorviClients to it, lets them exchange presences
// and a message with a reaction, pings the server, logs both out and stops the server. With
// --prosody the same happens on a throw-away Prosody server (the one the integration tests use).
//
// Given a JID it logs in to that account's server instead, sends one message when a recipient
// and a text follow, and logs out. The password comes from the environment variable
// KORVI_DEMO_PASSWORD or from a prompt on the terminal; never from the command line.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviglobal.h"
#include "korviiq.h"
#include "korvimessage.h"
#include "korvimessagereaction.h"
#include "korvipingiq.h"
#include "korvipasswordchecker.h"
#include "korvipresence.h"
#include "korviprosodyserver.h"
#include "korviserver.h"
#include "korviserverextension.h"
#include "korvisslserver.h"
#include "korvitask.h"
#include "korviutils.h"
#include "throwawaycertificate.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDomElement>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <termios.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int StepTimeoutMs = 15'000;

QTextStream out(stdout);
QTextStream err(stderr);

// One line of the story: who, then what happened.
void say(const QString &who, const QString &what)
{
    out << "  " << who.leftJustified(8) << what << Qt::endl;
}

// Finishes with true when `signal` of `sender` is emitted, with false after the timeout. The
// waiting code goes on from the event loop, not inside the signal: it may then delete the sender,
// which is still busy emitting.
template<typename Sender, typename Signal>
KorviTask<bool> signalled(Sender *sender, Signal signal, int timeoutMs = StepTimeoutMs)
{
    auto promise = std::make_shared<KorviPromise<bool>>();
    auto task = promise->task();
    auto *watch = new QObject(sender);
    const auto finish = [promise, watch](bool emitted) {
        if (watch->property("done").toBool()) {
            return;
        }
        watch->setProperty("done", true);
        QTimer::singleShot(0, [promise, emitted] { promise->finish(emitted); });
        watch->deleteLater();
    };
    QObject::connect(sender, signal, watch, [finish] { finish(true); });
    QTimer::singleShot(timeoutMs, watch, [finish] { finish(false); });
    return task;
}

// Goes on from the event loop. A task may finish inside a client's own processing of what it
// received; code that then deletes the client must first leave that processing.
KorviTask<void> nextTurnOfTheEventLoop()
{
    auto promise = std::make_shared<KorviPromise<void>>();
    auto task = promise->task();
    QTimer::singleShot(0, [promise] { promise->finish(); });
    return task;
}

// Finishes with true once `condition` holds, checking whenever `sender` emits `signal`.
template<typename Sender, typename Signal, typename Condition>
KorviTask<bool> reached(Sender *sender, Signal signal, Condition condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        const auto left = StepTimeoutMs - int(timer.elapsed());
        if (left <= 0 || !co_await signalled(sender, signal, left)) {
            co_return condition();
        }
    }
    co_return true;
}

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
    return presence.statusText().isEmpty() ? show : u"%1, \"%2\""_s.arg(show, presence.statusText());
}

QString describe(const KorviError &error)
{
    return error.description.isEmpty() ? u"unknown error"_s : error.description;
}

// A password that nobody chose and that lives as long as the server.
QString freshPassword()
{
    return QString::number(QRandomGenerator::system()->generate64(), 36)
        + QString::number(QRandomGenerator::system()->generate64(), 36);
}

// Prints what happens to one client.
void narrate(KorviClient &client, const QString &name)
{
    QObject::connect(&client, &KorviClient::presenceReceived, &client,
                     [name](const KorviPresence &presence) {
                         say(name, u"presence from %1: %2"_s.arg(presence.from(), describe(presence)));
                     });
    QObject::connect(&client, &KorviClient::messageReceived, &client,
                     [name](const KorviMessage &message) {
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

KorviTask<bool> connectClient(KorviClient &client, const QString &name,
                              const KorviConfiguration &config)
{
    client.connectToServer(config);
    const bool connected = co_await reached(&client, &KorviClient::stateChanged, [&] {
        return client.isConnected() || client.state() == KorviClient::DisconnectedState;
    });
    if (!connected || !client.isConnected()) {
        say(name, u"could not connect"_s);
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
    co_return client.state() == KorviClient::DisconnectedState;
}

// Bob reacts to every message with a body.
void reactToMessages(KorviClient &bob)
{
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

// The story of the two clients: presences, a message with a reaction, a ping to the server.
KorviTask<bool> exchange(KorviConfiguration aliceConfig, KorviConfiguration bobConfig,
                         QString domain)
{
    KorviClient alice;
    KorviClient bob;
    narrate(alice, u"alice"_s);
    narrate(bob, u"bob"_s);
    reactToMessages(bob);
    for (auto *config : {&aliceConfig, &bobConfig}) {
        config->setResource(u"demo"_s);
        config->setAutoReconnectionEnabled(false);
    }

    bool ok = co_await connectClient(alice, u"alice"_s, aliceConfig)
        && co_await connectClient(bob, u"bob"_s, bobConfig);
    const auto aliceJid = alice.configuration().jid();
    const auto bobJid = bob.configuration().jid();

    // Presences straight to each other: the accounts are not in each other's roster.
    int bobSawAlice = 0;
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
    QObject::connect(&alice, &KorviClient::messageReceived, &alice,
                     [&](const KorviMessage &message) { reacted = reacted || message.reaction(); });
    if (ok) {
        KorviMessage message({}, bobJid, u"Hello Bob, this went through a real XMPP server."_s);
        // Reactions name the message they answer by its id.
        message.setId(KorviUtils::generateStanzaUuid());
        say(u"alice"_s, u"→ %1: message \"%2\""_s.arg(bobJid, message.body()));
        const auto sent = co_await alice.send(std::move(message));
        if (const auto *error = std::get_if<KorviError>(&sent)) {
            say(u"alice"_s, u"the message was not sent: "_s + describe(*error));
            ok = false;
        } else {
            say(u"alice"_s, std::get<Korvi::SendSuccess>(sent).acknowledged
                                ? u"the server acknowledged the message"_s
                                : u"the message was written"_s);
            ok = co_await reached(&alice, &KorviClient::messageReceived, [&] { return reacted; });
        }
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
            say(u"alice"_s, u"pong from %1 after %2 ms"_s.arg(
                                std::get<QDomElement>(pong).attribute(u"from"_s),
                                QString::number(timer.nsecsElapsed() / 1e6, 'f', 1)));
        }
    }
    ok = co_await disconnectClient(alice, u"alice"_s) && ok;
    ok = co_await disconnectClient(bob, u"bob"_s) && ok;
    co_await nextTurnOfTheEventLoop();
    co_return ok;
}

// The server's own accounts: a table of user names and passwords.
class DemoPasswordChecker : public KorviPasswordChecker
{
public:
    QHash<QString, QString> passwords;

    bool hasGetPassword() const override { return true; }

protected:
    KorviPasswordReply::Error getPassword(const KorviPasswordRequest &request,
                                          QString &password) override
    {
        if (!passwords.contains(request.username())) {
            return KorviPasswordReply::NotAuthorized;
        }
        password = passwords.value(request.username());
        return KorviPasswordReply::NoError;
    }
};

// Answers XEP-0199 pings to the server's domain: what the server does beyond routing, it does
// through extensions like this one.
class PingExtension : public KorviServerExtension
{
    Q_OBJECT
    Q_CLASSINFO("ExtensionName", "ping")

public:
    bool handleStanza(const QDomElement &stanza) override
    {
        if (stanza.tagName() != u"iq" || stanza.attribute(u"to"_s) != server()->domain()
            || !KorviPingIq::isPingIq(stanza)) {
            return false;
        }
        KorviIq pong(KorviIq::Result);
        pong.setId(stanza.attribute(u"id"_s));
        pong.setFrom(server()->domain());
        pong.setTo(stanza.attribute(u"from"_s));
        server()->sendPacket(pong);
        return true;
    }
};

// A KorviServer in this process on 127.0.0.1, with a certificate made for the occasion.
KorviTask<bool> embeddedSession()
{
    const auto domain = u"localhost"_s;
    const auto tls = ThrowawayCertificate::create(domain);
    if (tls.certificate.isNull() || tls.privateKey.isNull()) {
        err << "Could not make a certificate for the server" << Qt::endl;
        co_return false;
    }
    DemoPasswordChecker checker;
    checker.passwords = {{u"alice"_s, freshPassword()}, {u"bob"_s, freshPassword()}};
    KorviServer server;
    server.setDomain(domain);
    server.setPasswordChecker(&checker);
    server.setLocalCertificate(tls.certificate);
    server.setPrivateKey(tls.privateKey);
    server.addExtension(new PingExtension);
    if (!server.listenForClients(QHostAddress::LocalHost, 0)) {
        err << "The server could not listen on 127.0.0.1" << Qt::endl;
        co_return false;
    }
    // The listeners are the server's children; port 0 let the system choose.
    const auto port = server.findChildren<KorviSslServer *>().constFirst()->serverPort();
    say(u"server"_s, u"KorviServer on 127.0.0.1:%1 with the accounts alice@%2 and bob@%2"_s.arg(
                         QString::number(port), domain));

    const auto configuration = [&](const QString &user) {
        KorviConfiguration config;
        config.setUser(user);
        config.setDomain(domain);
        config.setPassword(checker.passwords.value(user));
        config.setHost(u"127.0.0.1"_s);
        config.setPort(port);
        config.setStreamSecurityMode(KorviConfiguration::StartTlsRequired);
        // The clients trust this one certificate, and nothing else.
        config.setCaCertificates({tls.certificate});
        return config;
    };
    const bool ok = co_await exchange(configuration(u"alice"_s), configuration(u"bob"_s), domain);
    server.close();
    co_await nextTurnOfTheEventLoop();
    say(u"server"_s, u"stopped"_s);
    co_return ok;
}

// The same story on a throw-away Prosody server, the one the integration tests use.
KorviTask<bool> prosodySession()
{
    KorviTest::ProsodyServer server;
    server.setLogLevel(u"info"_s);
    const auto alicePassword = freshPassword();
    const auto bobPassword = freshPassword();
    if (!server.registerUser(u"alice"_s, alicePassword) || !server.registerUser(u"bob"_s, bobPassword)
        || !server.start()) {
        err << "Could not start the Prosody server: " << server.errorString() << Qt::endl;
        co_return false;
    }
    say(u"server"_s, u"Prosody on %1:%2 with the accounts alice@%3 and bob@%3"_s.arg(
                         server.host(), QString::number(server.c2sPort()), server.domain()));
    const bool ok = co_await exchange(server.clientConfiguration(u"alice"_s, alicePassword),
                                      server.clientConfiguration(u"bob"_s, bobPassword),
                                      server.domain());
    if (!ok) {
        err << "The session did not go as planned; the server's log is in " << server.logPath()
            << Qt::endl;
    }
    server.stop();
    say(u"server"_s, u"stopped"_s);
    co_return ok;
}

// The password without echo from the terminal.
QString promptPassword(const QString &jid)
{
    QFile tty(u"/dev/tty"_s);
    if (!tty.open(QIODevice::ReadWrite)) {
        return {};
    }
    tty.write(u"Password for %1: "_s.arg(jid).toUtf8());
    tty.flush();
    termios saved {};
    const bool terminal = ::tcgetattr(tty.handle(), &saved) == 0;
    if (terminal) {
        auto silent = saved;
        silent.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(tty.handle(), TCSAFLUSH, &silent);
    }
    auto line = QString::fromUtf8(tty.readLine()).chopped(1);
    if (terminal) {
        ::tcsetattr(tty.handle(), TCSAFLUSH, &saved);
    }
    tty.write("\n");
    return line;
}

struct AccountOptions
{
    QString jid;
    QString host;
    int port = 0;
    QString caFile;
    QString recipient;
    QString text;
};

KorviTask<bool> accountSession(AccountOptions options)
{
    KorviConfiguration config;
    config.setJid(options.jid);
    config.setAutoReconnectionEnabled(false);
    if (!options.host.isEmpty()) {
        config.setHost(options.host);
        config.setPort(options.port > 0 ? options.port : 5222);
    }
    if (!options.caFile.isEmpty()) {
        const auto certificates = QSslCertificate::fromPath(options.caFile, QSsl::Pem);
        if (certificates.isEmpty()) {
            err << "No certificate in " << options.caFile << Qt::endl;
            co_return false;
        }
        config.setCaCertificates(certificates);
    }
    auto password = qEnvironmentVariable("KORVI_DEMO_PASSWORD");
    if (password.isEmpty()) {
        password = promptPassword(options.jid);
    }
    if (password.isEmpty()) {
        err << "No password: set KORVI_DEMO_PASSWORD or run the demo on a terminal." << Qt::endl;
        co_return false;
    }
    config.setPassword(password);

    KorviClient client;
    narrate(client, u"you"_s);
    if (!co_await connectClient(client, u"you"_s, config)) {
        co_return false;
    }
    bool ok = true;
    if (!options.recipient.isEmpty()) {
        say(u"you"_s, u"→ %1: message \"%2\""_s.arg(options.recipient, options.text));
        const auto sent = co_await client.send(KorviMessage({}, options.recipient, options.text));
        if (const auto *error = std::get_if<KorviError>(&sent)) {
            say(u"you"_s, u"the message was not sent: "_s + describe(*error));
            ok = false;
        } else {
            say(u"you"_s, std::get<Korvi::SendSuccess>(sent).acknowledged
                              ? u"the server acknowledged the message"_s
                              : u"the message was written"_s);
        }
    }
    ok = co_await disconnectClient(client, u"you"_s) && ok;
    co_await nextTurnOfTheEventLoop();
    co_return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"korvi-demo"_s);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        u"Without arguments: a session between two clients on a Korvi server in this process on "
        "127.0.0.1 (with --prosody: on a throw-away Prosody server). With a JID: logs in to that account (password from KORVI_DEMO_PASSWORD or a "
        "prompt), sends the message when a recipient and a text follow, and logs out."_s);
    parser.addHelpOption();
    const QCommandLineOption host(u"host"_s, u"Server host, instead of the domain's records."_s,
                                  u"host"_s);
    const QCommandLineOption port(u"port"_s, u"Server port with --host (5222)."_s, u"port"_s);
    const QCommandLineOption caFile(u"ca-file"_s,
                                    u"PEM file of the certificate authorities to trust."_s,
                                    u"file"_s);
    const QCommandLineOption prosody(u"prosody"_s,
                                     u"Without a JID: run the session on a throw-away Prosody "
                                     "server instead of the embedded Korvi server."_s);
    parser.addOptions({host, port, caFile, prosody});
    parser.addPositionalArgument(u"jid"_s, u"The account to log in to."_s, u"[jid"_s);
    parser.addPositionalArgument(u"recipient"_s, u"The JID to send a message to."_s,
                                 u"[recipient text]]"_s);
    parser.addPositionalArgument(u"text"_s, u"The message."_s);
    parser.process(app);
    const auto arguments = parser.positionalArguments();
    if (arguments.size() != 0 && arguments.size() != 1 && arguments.size() != 3) {
        parser.showHelp(1);
    }

    out << "Korvi " << KORVI_VERSION_MAJOR << '.' << KORVI_VERSION_MINOR << '.'
        << KORVI_VERSION_PATCH << " demo" << Qt::endl;
    AccountOptions options {{}, parser.value(host), parser.value(port).toInt(),
                            parser.value(caFile), {}, {}};
    if (!arguments.isEmpty()) {
        options.jid = arguments.at(0);
        if (arguments.size() == 3) {
            options.recipient = arguments.at(1);
            options.text = arguments.at(2);
        }
    }
    // Started from the event loop, so that the end can stop it even when it comes at once.
    const bool onProsody = parser.isSet(prosody);
    QTimer::singleShot(0, &app, [options, onProsody] {
        [](AccountOptions options, bool onProsody) -> KorviTask<void> {
            bool ok = false;
            if (!options.jid.isEmpty()) {
                ok = co_await accountSession(std::move(options));
            } else if (onProsody) {
                ok = co_await prosodySession();
            } else {
                ok = co_await embeddedSession();
            }
            QCoreApplication::exit(ok ? 0 : 1);
        }(options, onProsody);
    });
    return app.exec();
}

#include "main.moc"
