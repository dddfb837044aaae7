// SPDX-License-Identifier: LGPL-2.1-or-later
// The server mechanisms against Cyrus SASL's sample client as an independent implementation.
//
// sasl-sample-client speaks a line protocol on standard input and output: it reads "S: " lines
// with the Base64 of what the server sends (first the mechanism list) and prints "C: " lines.
// Its first line carries the mechanism name, followed by a zero byte and the initial response
// when there is one. It asks for the password with "Password: "; it is started without a
// controlling terminal, so it reads the answer from standard input.

#include "korvipasswordchecker.h"
#include "korvisaslserver_p.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr auto SampleClient = "/usr/bin/sasl-sample-client";
constexpr int TimeoutMs = 10000;

const auto Domain = u"example.org"_s;

class AccountChecker : public KorviPasswordChecker
{
public:
    bool hasGetPassword() const override { return true; }

protected:
    KorviPasswordReply::Error getPassword(const KorviPasswordRequest &request,
                                          QString &password) override
    {
        if (request.domain() != Domain) {
            return KorviPasswordReply::NotAuthorized;
        }
        if (request.username() == u"alice") {
            password = u"pencil"_s;
        } else if (request.username() == u"\u0142ukasz") {
            password = u"gr\u00fc\u00dfe \u20ac, \"quoted\""_s;
        } else if (request.username() == u"ren\u00e9") {
            password = u"caf\u00e9"_s;
        } else if (request.username() == u"bob\\") {
            password = u"pencil"_s;
        } else {
            return KorviPasswordReply::NotAuthorized;
        }
        return KorviPasswordReply::NoError;
    }
};

enum class Outcome {
    // Neither side came to an end in time.
    Unfinished,
    Authenticated,
    ServerRefused,
    // The client refused the server's proof.
    ClientRefused,
};

struct Exchange
{
    Outcome outcome = Outcome::Unfinished;
    QString username;
    QList<QString> warnings;
    QString transcript;
};

// The answer of the checker, once it has finished through the event loop.
std::unique_ptr<KorviPasswordReply> await(KorviPasswordReply *created)
{
    std::unique_ptr<KorviPasswordReply> reply(created);
    if (!reply->isFinished()
        && !QTest::qWaitFor([&reply] { return reply->isFinished(); }, TimeoutMs)) {
        qWarning("the password checker did not finish its reply");
    }
    return reply;
}

} // namespace

class tst_CyrusSaslServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void login_data();
    void login();

private:
    Exchange run(const QString &mechanism, const QString &user, const QString &password,
                 const QString &service, const QString &host);

    AccountChecker m_checker;
};

void tst_CyrusSaslServer::initTestCase()
{
    QVERIFY2(QFile::exists(QString::fromLatin1(SampleClient)),
             "sasl-sample-client is missing: install sasl2-bin and libsasl2-modules");
    QVERIFY2(!QStandardPaths::findExecutable(u"stdbuf"_s).isEmpty(), "stdbuf is missing");
    QVERIFY2(!QStandardPaths::findExecutable(u"setsid"_s).isEmpty(), "setsid is missing");
}

void tst_CyrusSaslServer::login_data()
{
    QTest::addColumn<QString>("mechanism");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("warning");

    const auto alice = u"alice"_s;
    const auto pencil = u"pencil"_s;
    const auto xmpp = u"xmpp"_s;
    const auto lukasz = u"\u0142ukasz"_s;
    const auto quoted = u"gr\u00fc\u00dfe \u20ac, \"quoted\""_s;

    for (const auto &mechanism : {u"DIGEST-MD5"_s, u"PLAIN"_s}) {
        const QByteArray nameBytes = mechanism.toUtf8();
        const char *name = nameBytes.constData();
        QTest::addRow("%s", name) << mechanism << alice << pencil << xmpp << Domain
                                  << int(Outcome::Authenticated) << QString();
        QTest::addRow("%s UTF-8 and quotes", name)
            << mechanism << lukasz << quoted << xmpp << Domain << int(Outcome::Authenticated)
            << QString();
        // DIGEST-MD5 clients hash what ISO 8859-1 can hold in it.
        QTest::addRow("%s ISO 8859-1", name)
            << mechanism << u"ren\u00e9"_s << u"caf\u00e9"_s << xmpp << Domain
            << int(Outcome::Authenticated) << QString();
        QTest::addRow("%s user name ending in a backslash", name)
            << mechanism << u"bob\\"_s << pencil << xmpp << Domain << int(Outcome::Authenticated)
            << QString();
        QTest::addRow("%s wrong password", name)
            << mechanism << alice << u"pencil2"_s << xmpp << Domain << int(Outcome::ServerRefused)
            << QString();
        QTest::addRow("%s unknown user", name)
            << mechanism << u"mallory"_s << pencil << xmpp << Domain << int(Outcome::ServerRefused)
            << QString();
    }
    // Responses that are valid for another service or server, as a relaying server would get.
    QTest::addRow("DIGEST-MD5 for another service")
        << u"DIGEST-MD5"_s << alice << pencil << u"imap"_s << Domain << int(Outcome::ServerRefused)
        << u"KorviSaslServerDigestMd5 : Invalid digest URI"_s;
    QTest::addRow("DIGEST-MD5 for another server")
        << u"DIGEST-MD5"_s << alice << pencil << xmpp << u"example.net"_s
        << int(Outcome::ServerRefused) << u"KorviSaslServerDigestMd5 : Invalid digest URI"_s;
}

void tst_CyrusSaslServer::login()
{
    QFETCH(QString, mechanism);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, service);
    QFETCH(QString, host);
    QFETCH(int, outcome);
    QFETCH(QString, warning);

    const auto exchange = run(mechanism, user, password, service, host);
    QVERIFY2(int(exchange.outcome) == outcome, qPrintable(exchange.transcript));
    QCOMPARE(exchange.warnings, warning.isEmpty() ? QList<QString>() : QList<QString> {warning});
    if (outcome == int(Outcome::Authenticated)) {
        QCOMPARE(exchange.username, user);
    }
}

Exchange tst_CyrusSaslServer::run(const QString &mechanism, const QString &user,
                                  const QString &password, const QString &service,
                                  const QString &host)
{
    Exchange exchange;

    auto server = KorviSaslServer::create(mechanism);
    server->setRealm(Domain);
    QObject::connect(server.get(), &KorviLoggable::logMessage, server.get(),
                     [&exchange](KorviLogger::MessageType type, const QString &text) {
                         if (type == KorviLogger::WarningMessage) {
                             exchange.warnings.append(text);
                         }
                     });

    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(u"setsid"_s,
                 {u"stdbuf"_s, u"-o0"_s, QString::fromLatin1(SampleClient), u"-m"_s, mechanism,
                  u"-s"_s, service, u"-n"_s, host, u"-u"_s, user, u"-a"_s, user});
    if (!client.waitForStarted(TimeoutMs)) {
        exchange.transcript = u"could not start the client"_s;
        return exchange;
    }

    const auto send = [&](const QByteArray &data) {
        exchange.transcript += u"S: "_s + QString::fromLatin1(data.toBase64()) + u'\n';
        client.write("S: " + data.toBase64() + '\n');
    };
    // Asks the checker as the server does and gives the mechanism what it needs; the result of
    // the mechanism's next step, or Rejected.
    const auto supplyCredentials = [&](const QByteArray &data, QByteArray &response) {
        KorviPasswordRequest request;
        request.setDomain(Domain);
        request.setUsername(server->username());
        if (server->mechanism() == u"PLAIN") {
            request.setPassword(server->password());
            const auto reply = await(m_checker.checkPassword(request));
            return reply->error() == KorviPasswordReply::NoError ? KorviSaslServer::Authenticated
                                                                 : KorviSaslServer::Rejected;
        }
        const auto reply = await(m_checker.getDigest(request));
        if (reply->error() != KorviPasswordReply::NoError) {
            return KorviSaslServer::Rejected;
        }
        server->setPasswordDigest(reply->digest());
        return server->respond(data, response);
    };

    send("DIGEST-MD5 PLAIN");

    QByteArray pending;
    bool started = false;
    bool serverDone = false;
    bool clientDone = false;
    QElapsedTimer timer;
    timer.start();

    while (timer.elapsed() < TimeoutMs && !(serverDone && clientDone)) {
        if (!client.waitForReadyRead(200)) {
            if (client.state() == QProcess::NotRunning) {
                break;
            }
            continue;
        }
        pending += client.readAll();
        // The prompt has no line end.
        if (pending.contains("Password: ")) {
            exchange.transcript += u"Password: (given)\n"_s;
            pending.replace("Password: ", "");
            client.write(password.toUtf8() + '\n');
        }
        while (pending.contains('\n')) {
            const auto end = pending.indexOf('\n');
            const auto line = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            exchange.transcript += QString::fromUtf8(line) + u'\n';

            if (line == "Negotiation complete") {
                // The client has accepted the server's proof (DIGEST-MD5) or has nothing more
                // to check (PLAIN).
                clientDone = true;
            } else if (line.contains("mutual authentication")) {
                exchange.outcome = Outcome::ClientRefused;
                serverDone = clientDone = true;
            } else if (line.startsWith("C: ") && !serverDone) {
                auto data = QByteArray::fromBase64(line.mid(3));
                if (!started) {
                    // The mechanism name, then the initial response after a zero byte.
                    started = true;
                    const auto zero = data.indexOf('\0');
                    data = zero < 0 ? QByteArray() : data.mid(zero + 1);
                }
                QByteArray response;
                auto result = server->respond(data, response);
                if (result == KorviSaslServer::NeedsCredentials) {
                    result = supplyCredentials(data, response);
                }
                switch (result) {
                case KorviSaslServer::SendChallenge:
                    send(response);
                    break;
                case KorviSaslServer::Authenticated:
                    exchange.outcome = Outcome::Authenticated;
                    exchange.username = server->username();
                    serverDone = true;
                    break;
                case KorviSaslServer::Rejected:
                case KorviSaslServer::NeedsCredentials:
                    exchange.outcome = Outcome::ServerRefused;
                    serverDone = clientDone = true;
                    break;
                }
            }
        }
        // DIGEST-MD5: the client answers the proof with an empty message only when asked for
        // more; the step the server waits for is that empty answer.
        if (clientDone && !serverDone && server->mechanism() == u"DIGEST-MD5") {
            QByteArray response;
            if (server->respond({}, response) == KorviSaslServer::Authenticated) {
                exchange.outcome = Outcome::Authenticated;
                exchange.username = server->username();
            } else {
                exchange.outcome = Outcome::ServerRefused;
            }
            serverDone = true;
        }
    }

    client.kill();
    client.waitForFinished(TimeoutMs);
    return exchange;
}

QTEST_GUILESS_MAIN(tst_CyrusSaslServer)
#include "tst_cyrussaslserver.moc"
