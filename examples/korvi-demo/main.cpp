// SPDX-License-Identifier: LGPL-2.1-or-later
// Korvi's demo: a real XMPP session, written against the installed headers alone.
//
// Without arguments it starts a KorviServer in this process on 127.0.0.1, with a certificate made
// at start and two fresh accounts, connects two KorviClients to it, lets them exchange presences
// and a message with a reaction, pings the server, logs both out and stops the server.
//
// Given a JID it logs in to that account's server instead, sends one message when a recipient
// and a text follow, and logs out. The password comes from the environment variable
// KORVI_DEMO_PASSWORD or from a prompt on the terminal; never from the command line.
#include "demostory.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviglobal.h"
#include "korviiq.h"
#include "korvimessage.h"
#include "korvipingiq.h"
#include "korvipasswordchecker.h"
#include "korvipresence.h"
#include "korviserver.h"
#include "korviserverextension.h"
#include "korvisslserver.h"
#include "korvitask.h"
#include "throwawaycertificate.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDomElement>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QSslCertificate>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <termios.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using namespace KorviDemo;

namespace {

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
        err() << "Could not make a certificate for the server" << Qt::endl;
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
        err() << "The server could not listen on 127.0.0.1" << Qt::endl;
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
    bool allowPlain = false;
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
            err() << "No certificate in " << options.caFile << Qt::endl;
            co_return false;
        }
        config.setCaCertificates(certificates);
    }
    auto password = qEnvironmentVariable("KORVI_DEMO_PASSWORD");
    if (password.isEmpty()) {
        password = promptPassword(options.jid);
    }
    if (password.isEmpty()) {
        err() << "No password: set KORVI_DEMO_PASSWORD or run the demo on a terminal." << Qt::endl;
        co_return false;
    }
    config.setPassword(password);
    if (options.allowPlain) {
        // Only ever over TLS: the client refuses PLAIN on a stream that is not encrypted.
        auto disabled = config.disabledSaslMechanisms();
        disabled.removeAll(u"PLAIN"_s);
        config.setDisabledSaslMechanisms(disabled);
    }

    KorviClient client;
    narrate(client, u"you"_s);
    if (!co_await connectClient(client, u"you"_s, config)) {
        co_return false;
    }
    bool ok = true;
    if (!options.recipient.isEmpty()) {
        say(u"you"_s, u"→ %1: message \"%2\""_s.arg(options.recipient, options.text));
        ok = reportSent(u"you"_s, co_await client.send(KorviMessage({}, options.recipient,
                                                                     options.text)));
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
        "127.0.0.1. With a JID: logs in to that account (password from KORVI_DEMO_PASSWORD or a "
        "prompt), sends the message when a recipient and a text follow, and logs out."_s);
    parser.addHelpOption();
    const QCommandLineOption host(u"host"_s, u"Server host, instead of the domain's records."_s,
                                  u"host"_s);
    const QCommandLineOption port(u"port"_s, u"Server port with --host (5222)."_s, u"port"_s);
    const QCommandLineOption caFile(u"ca-file"_s,
                                    u"PEM file of the certificate authorities to trust."_s,
                                    u"file"_s);
    const QCommandLineOption allowPlain(
        u"allow-plain"_s,
        u"Allow the PLAIN mechanism over TLS, which sends the password itself and is off by "
        "default; servers that keep only password hashes (korvi-server) offer nothing else."_s);
    parser.addOptions({host, port, caFile, allowPlain});
    // The three arguments read "[jid [recipient text]]" together in the usage line.
    parser.addPositionalArgument(u"jid"_s, u"The account to log in to."_s, u"[jid"_s);
    parser.addPositionalArgument(u"recipient"_s, u"The JID to send a message to."_s,
                                 u"[recipient"_s);
    parser.addPositionalArgument(u"text"_s, u"The message."_s, u"text]]"_s);
    parser.process(app);
    const auto arguments = parser.positionalArguments();
    if (arguments.size() != 0 && arguments.size() != 1 && arguments.size() != 3) {
        parser.showHelp(1);
    }

    QTextStream(stdout) << "Korvi " << KORVI_VERSION_MAJOR << '.' << KORVI_VERSION_MINOR << '.'
                        << KORVI_VERSION_PATCH << " demo" << Qt::endl;
    AccountOptions options {{}, parser.value(host), parser.value(port).toInt(),
                            parser.value(caFile), {}, {}, parser.isSet(allowPlain)};
    if (!arguments.isEmpty()) {
        options.jid = arguments.at(0);
        if (arguments.size() == 3) {
            options.recipient = arguments.at(1);
            options.text = arguments.at(2);
        }
    }
    // Started from the event loop, so that the end can stop it even when it comes at once.
    QTimer::singleShot(0, &app, [options] {
        [](AccountOptions options) -> KorviTask<void> {
            const bool ok = options.jid.isEmpty() ? co_await embeddedSession()
                                                  : co_await accountSession(std::move(options));
            QCoreApplication::exit(ok ? 0 : 1);
        }(options);
    });
    return app.exec();
}

#include "main.moc"
