// SPDX-License-Identifier: LGPL-2.1-or-later
// The demo's story on a throw-away Prosody server, the one the integration tests use: a program of
// the test support, not installed (Prosody's harness is no part of the library).
#include "demostory.h"
#include "korviprosodyserver.h"

#include <QCoreApplication>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;
using namespace KorviDemo;

namespace {

KorviTask<bool> prosodySession()
{
    KorviTest::ProsodyServer server;
    server.setLogLevel(u"info"_s);
    const auto alicePassword = freshPassword();
    const auto bobPassword = freshPassword();
    if (!server.registerUser(u"alice"_s, alicePassword) || !server.registerUser(u"bob"_s, bobPassword)
        || !server.start()) {
        err() << "Could not start the Prosody server: " << server.errorString() << Qt::endl;
        co_return false;
    }
    say(u"server"_s, u"Prosody on %1:%2 with the accounts alice@%3 and bob@%3"_s.arg(
                         server.host(), QString::number(server.c2sPort()), server.domain()));
    const bool ok = co_await exchange(server.clientConfiguration(u"alice"_s, alicePassword),
                                      server.clientConfiguration(u"bob"_s, bobPassword),
                                      server.domain());
    if (!ok) {
        err() << "The session did not go as planned; the server's log is in " << server.logPath()
              << Qt::endl;
    }
    server.stop();
    say(u"server"_s, u"stopped"_s);
    co_return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTimer::singleShot(0, &app, [] {
        []() -> KorviTask<void> {
            const bool ok = co_await prosodySession();
            QCoreApplication::exit(ok ? 0 : 1);
        }();
    });
    return app.exec();
}
